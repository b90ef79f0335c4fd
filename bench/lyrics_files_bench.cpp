// 2,000 MP3s (constant and variable bit rate, ID3v2 tags of 1 KB to 300 KB): the duration scan
// against avformat_open_input + avformat_find_stream_info in the same run (target >= 10x), then
// the wide writer on 1,000 files whose tags have room and 1,000 whose tags must grow.
//   lyrics_files_bench [SCRATCH]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "byte_source.h"
#include "lyrics_file.h"
#include "mpeg_duration.h"
#include "record.h"
#include "win/path.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talmo;

static double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads to the end of the stream; a file that cannot be opened gives an empty vector.
static std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A tag of `body` bytes: one TIT2 frame and padding.
static std::vector<char> tag(std::size_t body) {
    std::vector<char> t(10 + body, 0);
    t[0] = 'I', t[1] = 'D', t[2] = '3', t[3] = 3;
    // The tag size is stored seven bits to a byte, highest first, and leaves out the 10-byte
    // header: a body of 8192 becomes 0, 0, 64, 0. Four such bytes hold 28 bits, far more than the
    // 300 KB used here.
    for (int i = 0; i < 4; ++i)
        t[6 + i] = static_cast<char>((body >> (21 - 7 * i)) & 0x7F);
    // The frame's size field, 6, covers the encoding byte and the five letters. With its 10-byte
    // header the frame takes 16 bytes, so body must be at least 16; the zeros after it are the
    // padding.
    const char frame[] = {'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 0, 'T', 'i', 't', 'l', 'e'};
    std::copy(frame, frame + sizeof frame, t.begin() + 10);
    return t;
}

// Bytes written through the platform's files.
class Counting final : public tags::FileSystem {
  public:
    // The files opened for writing hold a reference to this counter, so this object must outlive
    // them.
    std::uint64_t written = 0;
    class File final : public tags::WritableFile {
      public:
        // Takes ownership of the platform's file and keeps a reference to the owner's counter.
        File(std::unique_ptr<tags::WritableFile> inner, std::uint64_t& count)
            : inner_(std::move(inner)), count_(count) {}
        std::int64_t size() override { return inner_->size(); }
        std::size_t read(std::int64_t o, void* b, std::size_t n) override {
            return inner_->read(o, b, n);
        }
        bool write(std::int64_t o, const void* d, std::size_t n) override {
            // Bytes are counted as requested, before the inner write, so a failed write counts
            // too. Truncation and flushing add nothing.
            count_ += n;
            return inner_->write(o, d, n);
        }
        bool truncate(std::int64_t s) override { return inner_->truncate(s); }
        bool flush() override { return inner_->flush(); }

      private:
        std::unique_ptr<tags::WritableFile> inner_;
        std::uint64_t& count_;
    };
    // Sources opened for reading are passed on unwrapped, since they have no writes to count.
    std::unique_ptr<tags::ByteSource> openRead(const std::u16string& p) override {
        return base().openRead(p);
    }
    std::unique_ptr<tags::WritableFile> openReadWrite(const std::u16string& p) override {
        auto f = base().openReadWrite(p);
        // A null from the platform is passed on as null, so the writer sees the same failure as it
        // would without the counter.
        return f ? std::make_unique<File>(std::move(f), written) : nullptr;
    }
    std::unique_ptr<tags::WritableFile> createBeside(const std::u16string& p,
                                                     std::u16string& t) override {
        // A file created beside the target shares the same counter, so a rewrite into a second
        // file is counted as well as one in place.
        auto f = base().createBeside(p, t);
        return f ? std::make_unique<File>(std::move(f), written) : nullptr;
    }
    bool replace(const std::u16string& a, const std::u16string& b) override {
        return base().replace(a, b);
    }
    void remove(const std::u16string& p) override { base().remove(p); }

  private:
    static tags::FileSystem& base() { return tags::platformFileSystem(); }
};

// Makes two short audio streams with ffmpeg, puts generated tags in front of them, and times first
// the duration scan against libavformat, then the wide writer on roomy and on tight tags.
// Everything is written below one scratch folder.
int main(int argc, char** argv) {
    const sfs::path scratch =
        argc > 1 ? sfs::path(argv[1]) : sfs::temp_directory_path() / "lyrics-files-bench";
    // The scratch folder is emptied here and removed at the end, so a path given as the argument
    // loses whatever it held.
    sfs::remove_all(scratch);
    sfs::create_directories(scratch / "scan");
    const std::string cbr = (scratch / "cbr.mp3").string(), vbr = (scratch / "vbr.mp3").string();
    // Version 0 makes ffmpeg write no ID3v2 tag, which leaves the one from tag() as the only tag
    // at the front of the test files.
    std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=30 -c:a libmp3lame -b:a 128k "
                 "-id3v2_version 0 '" +
                 cbr + "'")
                    .c_str());
    std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=30 -ac 2 -c:a libmp3lame -q:a 4 "
                 "-id3v2_version 0 '" +
                 vbr + "'")
                    .c_str());
    const std::vector<char> audio[2] = {readAll(cbr), readAll(vbr)};
    // The fixed seed repeats the same tag sizes from run to run.
    std::mt19937 rng(11);
    std::vector<std::string> files;
    for (int i = 0; i < 2000; ++i) {
        // Sizes are spread evenly on a logarithmic scale: a draw of 0 gives 1 KB, 0.5 about 17 KB,
        // and one near 1 about 300 KB. Small tags are therefore as well represented as large ones.
        const std::size_t body = static_cast<std::size_t>(
            1024 * std::pow(300.0, std::uniform_real_distribution<>(0, 1)(rng)));
        std::vector<char> bytes = tag(body);
        bytes.insert(bytes.end(), audio[i % 2].begin(), audio[i % 2].end());
        const std::string path = (scratch / "scan" / ("f" + std::to_string(i) + ".mp3")).string();
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        files.push_back(path);
    }
    std::vector<std::u16string> windows;
    // Paths are converted before the clock starts, so the conversion is not charged to the scan.
    for (const auto& f : files)
        windows.push_back(fs::toWindows(f).value_or(u""));

    double best = 1e9, bestAv = 1e9;
    // The smallest of three rounds is kept for both sides, which drops rounds slowed by a cold
    // cache or other load.
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        // Both loops add their results here and the sum is tested below, so the compiler cannot
        // discard the work as unused.
        long long sum = 0;
        for (const auto& w : windows) {
            auto f = tags::platformFileSystem().openRead(w);
            if (f) sum += lyrics::scanMpegDuration(*f, 0).durationCs;
        }
        best = std::min(best, since(t0));
        t0 = Clock::now();
        for (const auto& p : files) {
            AVFormatContext* ctx = nullptr;
            // On failure libavformat frees the context itself, so it is closed only after a
            // successful open.
            if (avformat_open_input(&ctx, p.c_str(), nullptr, nullptr) == 0) {
                avformat_find_stream_info(ctx, nullptr);
                sum += ctx->duration;
                avformat_close_input(&ctx);
            }
        }
        bestAv = std::min(bestAv, since(t0));
        if (sum == 42) std::puts("");
    }
    std::printf(
        "scan of 2,000 MP3s: ours %.3f s, libavformat %.3f s, ratio %.1fx (target >= 10x)\n", best,
        bestAv, bestAv / best);
    auto t0 = Clock::now();
    // The pattern matches f100 to f199. Each file gets an ffprobe process of its own, so this time
    // includes 100 program starts and is not comparable with the loops above.
    std::system(("for f in '" + (scratch / "scan").string() +
                 "'/f1??.mp3; do ffprobe -v error -show_entries format=duration -of csv=p=0 "
                 "\"$f\"; done > /dev/null")
                    .c_str());
    std::printf("for scale: ffprobe over the 100 files named f1??: %.2f s\n", since(t0));

    // The wide writer: 1,000 tags with room, 1,000 that must grow.
    lyrics::PlayerTable players;
    lyrics::CurrentPlayer player;
    player.markType = "BENCH";
    std::vector<lyrics::LyricPiece> pieces;
    // Forty lines of 30 characters, at times 0 to 11,700 in steps of 300.
    for (int i = 0; i < 40; ++i)
        pieces.push_back({lyrics::kFirstPiece, i * 300, u"a line of lyrics for the bench"});
    // Built once, outside the timing, so the same bytes go into all the targets.
    const std::vector<std::uint8_t> record = lyrics::buildLyricRecord(player, pieces, 128, rng);
    // The round with room comes first. A body of 8192 leaves 8,176 bytes of padding after the
    // title frame; a body of 64 leaves just 48, against 1,200 characters of lyrics.
    for (int room = 1; room >= 0; --room) {
        std::vector<std::u16string> targets;
        for (int i = 0; i < 1000; ++i) {
            std::vector<char> bytes = tag(room ? 8192 : 64);
            bytes.insert(bytes.end(), audio[0].begin(), audio[0].end());
            const std::string path =
                (scratch / ((room ? "room" : "grow") + std::to_string(i) + ".mp3")).string();
            std::ofstream(path, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            targets.push_back(fs::toWindows(path).value_or(u""));
        }
        // A new counter for each round keeps the bytes of the roomy tags out of the figure for the
        // growing ones.
        Counting counting;
        t0 = Clock::now();
        // Counts the files for which the writer returned kWriteOk; other results add nothing.
        int ok = 0;
        for (const auto& t : targets)
            ok += lyrics::writeMp3Wide(counting, t, record, players) == lyrics::kWriteOk;
        const double s = since(t0);
        // Rates and bytes per file are taken over the 1,000 targets, whatever ok says. Comparing
        // the bytes written with the audio size shows whether the audio was rewritten: a tag
        // updated in place should cost far less than the audio, a moved one at least as much.
        std::printf(
            "wide writer, tags %s: %d files in %.3f s, %.0f files/s, %.1f KB written per file "
            "(audio %.1f KB)\n",
            room ? "with room" : "that grow", ok, s, 1000 / s, counting.written / 1000.0 / 1024.0,
            audio[0].size() / 1024.0);
    }
    sfs::remove_all(scratch);
    return 0;
}
