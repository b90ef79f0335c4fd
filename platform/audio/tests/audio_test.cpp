// The decoding layer against ffmpeg's command-line decoder: by path and from a caller's stream.
#include <gtest/gtest.h>

#include <cstring>

#include "win/audio.h"
#include "win/file.h"
#include "zip_test_support.h"

namespace talmo::audio {
namespace {

// A caller's stream held in memory, to feed the decoder without a file. The position stays between
// 0 and the size, which read() relies on when it works out what is left.
class MemoryStream final : public ByteStream {
  public:
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
    std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t read(void* buffer, std::int64_t count) override {
        // Reads may be short: with 10 bytes, position 8 and a count of 4, this returns 2 and the
        // next call returns 0 for the end.
        const std::int64_t n = std::min<std::int64_t>(count, size() - position_);
        if (n <= 0) return 0;
        std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
        position_ += n;
        return n;
    }
    bool seek(std::int64_t position) override {
        // The end itself is a valid target. A refused seek leaves the position where it was.
        if (position < 0 || position > size()) return false;
        position_ = position;
        return true;
    }

  private:
    std::string bytes_;
    std::int64_t position_ = 0;
};

std::string decodeAll(Decoder& d) {
    std::string all;
    std::vector<std::uint8_t> block;
    // next() returning false ends the loop on an error as well as at the end, so failed() is
    // checked afterwards to keep a broken decode from passing as a short one.
    while (d.next(block))
        all.append(block.begin(), block.end());
    EXPECT_FALSE(d.failed());
    return all;
}

// Compares whole decoded byte strings, so one differing sample fails the test. The MP3 is made
// without a Xing frame, leaving no encoder delay data by which one decoder could trim samples and
// the other not.
TEST(AudioDecoder, PathsAndStreamsDecodeAsFfmpegDoes) {
    const std::string folder = ziptest::scratch("audio-decoder");
    const std::string wav = folder + "/a.wav", mp3 = folder + "/a.mp3";
    int status = 0;
    // Each command reads what an earlier one wrote, and && stops at the first failure, so a single
    // status covers the chain. One second of 44100 Hz stereo at 16 bits makes a raw file of 176400
    // bytes for the WAV.
    ziptest::run(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=300:duration=1 -ac 2 -c:a pcm_s16le " +
            ziptest::quote(wav) + " && ffmpeg -v error -y -i " + ziptest::quote(wav) +
            " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " + ziptest::quote(mp3) +
            " && ffmpeg -v error -y -i " + ziptest::quote(mp3) + " -f s16le " +
            ziptest::quote(mp3 + ".raw") + " && ffmpeg -v error -y -i " + ziptest::quote(wav) +
            " -f s16le " + ziptest::quote(wav + ".raw"),
        &status);
    ASSERT_EQ(status, 0);

    OpenResult r;
    auto byPath = Decoder::openPath(ziptest::windows(wav), r);
    ASSERT_TRUE(byPath);
    // ffmpeg's sine source runs at 44100 Hz by default, and -ac 2 turns its mono signal into
    // stereo.
    EXPECT_EQ(byPath->format().sampleRate, 44100u);
    EXPECT_EQ(byPath->format().channels, 2u);
    EXPECT_EQ(decodeAll(*byPath), ziptest::readText(wav + ".raw"));

    auto byStream =
        Decoder::openStream(std::make_unique<MemoryStream>(ziptest::readText(mp3)), "mp3", r);
    ASSERT_TRUE(byStream);
    EXPECT_EQ(decodeAll(*byStream), ziptest::readText(mp3 + ".raw"));

    // The same result object serves all the calls, so its fields must be checked before the next
    // open.
    EXPECT_FALSE(Decoder::openPath(ziptest::windows(folder) + u"\\absent.wav", r));
    EXPECT_EQ(r.status, OpenStatus::fileError);
    EXPECT_EQ(r.win32Error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    // An unknown format name has to be told apart from a file error.
    EXPECT_FALSE(Decoder::openStream(std::make_unique<MemoryStream>("x"), "no-such-format", r));
    EXPECT_EQ(r.status, OpenStatus::unknownFormat);
    EXPECT_FALSE(Decoder::openStream(std::make_unique<MemoryStream>(""), "mp3", r));
}

// The headers' answer agrees with the opened decoder's for each container (with and without
// the MP3 length header), also for a file whose ending names another container; a missing
// file and a file of no audio are refused.
TEST(AudioDecoder, ProbingTheHeadersAgreesWithTheDecoder) {
    const std::string folder = ziptest::scratch("audio-probe");
    const char* rows[][2] = {
        {"cbr.mp3", "-c:a libmp3lame -b:a 128k -ac 2"},
        {"noxing.mp3", "-c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0"},
        {"vbr.mp3", "-c:a libmp3lame -q:a 4 -ac 1"},
        {"a.wma", "-c:a wmav2 -b:a 64k"},
        {"a.wav", "-c:a pcm_s16le -ac 2"},
        {"wave.mp3", "-c:a pcm_s16le -f wav"},  // a WAV file named as MP3
    };
    for (const auto& row : rows) {
        // Names the row in failure messages, as the checks below are the same for all containers.
        SCOPED_TRACE(row[0]);
        const std::string path = folder + "/" + row[0];
        int status = 0;
        // A length of 6.3 seconds lies well away from a whole second, so the small padding a codec
        // adds does not change the seconds compared below: 277830 frames at 44100 Hz are still 6.
        ziptest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=6.3 " +
                         std::string(row[1]) + " " + ziptest::quote(path),
                     &status);
        ASSERT_EQ(status, 0);
        OpenResult r;
        auto decoder = Decoder::openPath(ziptest::windows(path), r);
        ASSERT_TRUE(decoder);
        StreamHeader header;
        ASSERT_TRUE(Decoder::probePath(ziptest::windows(path), header, r));
        // The probe was the last call given this result, so the status is the probe's, not the
        // decoder's.
        EXPECT_EQ(r.status, OpenStatus::ok);
        EXPECT_EQ(header.channelType, decoder->channelType());
        EXPECT_EQ(header.format.sampleRate, decoder->format().sampleRate);
        EXPECT_EQ(header.format.channels, decoder->format().channels);
        EXPECT_EQ(header.fileBytes, decoder->fileBytes());
        // Whole seconds as the engine shows them.
        EXPECT_EQ(header.lengthFrames / header.format.sampleRate,
                  decoder->lengthFrames() / decoder->format().sampleRate);
    }
    StreamHeader header;
    OpenResult r;
    EXPECT_FALSE(Decoder::probePath(ziptest::windows(folder) + u"\\absent.mp3", header, r));
    EXPECT_EQ(r.status, OpenStatus::fileError);
    // The MP3 ending alone must not be enough for the probe to accept a file.
    const std::string text = folder + "/notes.mp3";
    ziptest::run("printf 'not audio at all' > " + ziptest::quote(text), nullptr);
    EXPECT_FALSE(Decoder::probePath(ziptest::windows(text), header, r));
}

// A length of 7.6 seconds tells cutting off from rounding: the expected answer is 7, where
// rounding would give 8.
TEST(AudioDecoder, DurationIsTheContainersInWholeSeconds) {
    const std::string folder = ziptest::scratch("audio-duration");
    const char* rows[][2] = {
        {"a.mp3", "-c:a libmp3lame -b:a 64k"},
        {"a.wma", "-c:a wmav2 -b:a 64k"},
        {"a.wav", "-c:a pcm_s16le"},
    };
    for (const auto& row : rows) {
        const std::string path = folder + "/" + row[0];
        int status = 0;
        ziptest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=7.6 -ac 1 " +
                         std::string(row[1]) + " " + ziptest::quote(path),
                     &status);
        ASSERT_EQ(status, 0) << row[0];
        // The reference is what ffprobe reads from the finished file, not the 7.6 seconds asked
        // for, since encoding can lengthen the audio slightly.
        const std::string probed = ziptest::run(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 " + ziptest::quote(path),
            &status);
        ASSERT_EQ(status, 0) << row[0];
        OpenResult r;
        auto decoder = Decoder::openPath(ziptest::windows(path), r);
        ASSERT_TRUE(decoder) << row[0];
        // The output is a bare number with a line end, which stod ignores; the cast then drops the
        // fraction.
        EXPECT_EQ(decoder->durationSeconds(), static_cast<std::int64_t>(std::stod(probed)))
            << row[0] << " " << probed;
    }
}

}  // namespace
}  // namespace talmo::audio
