// AudioPrint judged by FFmpeg's own command-line decoder and ffprobe: the PCM that reaches a
// test builder, where the MPEG source starts and ends, and the HRESULT of every way a call ends.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "fingerprint_builder.h"
#include "harness.h"
#include "mpeg_header.h"
#include "mpeg_source.h"
#include "zip_test_support.h"

namespace talmo::fingerprint {
namespace {

// The result object: counts its references.
struct TestResult final : IUnknown {
    // Starts at 1 for the owner, the builder it is a member of. Release only counts and deletes
    // nothing, so a test can read the number after the call.
    std::atomic<ULONG> refs{1};
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

// A builder of the test's own: keeps every byte, finishes at a given block (0: never), and notes
// any call that arrives after the export returned.
struct TestBuilder final : IFingerprintBuilder {
    // Counts without deleting, like the result's: the builder lives on the test's stack, and a
    // count back at 1 shows that the renderer gave up its reference.
    std::atomic<ULONG> refs{1};
    // What SetFormat answers; a failure code plays a builder that refuses the format.
    HRESULT formatAnswer = S_OK;
    int finishAt = 0;
    // Delay in each AddSamples call, which slows the decoding enough for an abort or a poll limit
    // to strike mid-file.
    int sleepMs = 0;
    std::mutex lock;
    std::string pcm;
    std::uint32_t rate = 0, bits = 0, channels = 0;
    std::atomic<int> formats{0}, blocks{0}, results{0};
    // call() sets returned once the export is back; a builder method entered after that sets
    // lateCall, which would mean the worker outlived the call.
    std::atomic<bool> returned{false}, lateCall{false};
    TestResult result;

    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT SetFormat(std::uint32_t r, std::uint32_t b, std::uint32_t c) override {
        if (returned) lateCall = true;
        rate = r;
        bits = b;
        channels = c;
        ++formats;
        return formatAnswer;
    }
    std::int32_t AddSamples(const void* data, std::int32_t bytes) override {
        if (returned) lateCall = true;
        {
            // Blocks arrive on the worker while a test may read pcm. The lock is dropped before
            // the sleep, so a reader is not held up by it.
            std::lock_guard<std::mutex> hold(lock);
            pcm.append(static_cast<const char*>(data), static_cast<std::size_t>(bytes));
        }
        const int n = ++blocks;
        if (sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        return finishAt && n >= finishAt ? 1 : 0;
    }
    HRESULT GetResult(IUnknown** out) override {
        if (returned) lateCall = true;
        ++results;
        // The reference handed over with the result, which the renderer keeps and releases in its
        // destructor.
        result.AddRef();
        *out = &result;
        return S_OK;
    }
};

// Gives each test a scratch folder, makes the audio files in it with ffmpeg, and asks ffmpeg and
// ffprobe for the expected answers, so the decoder under test is not measured against itself.
class AudioPrint : public ::testing::Test {
  public:
    void SetUp() override {
        folder = ziptest::scratch(
            "fingerprint-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    std::string sh(const std::string& command) {
        int status = 0;
        std::string out = ziptest::run(command, &status);
        // A failing tool marks the test as failed but does not stop it; the command is printed
        // with the failure.
        EXPECT_EQ(status, 0) << command;
        return out;
    }
    std::string path(const std::string& name) { return folder + "/" + name; }
    std::u16string win(const std::string& name) { return ziptest::windows(path(name)); }
    // A file made by ffmpeg from a tone.
    std::string make(const std::string& name, const std::string& args, double seconds = 2) {
        sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
           " " + args + " " + ziptest::quote(path(name)));
        return path(name);
    }
    // What ffmpeg's command-line decoder makes of a file (or of the bytes from `skip` on).
    std::string ffmpegPcm(const std::string& file, long long skip = -1) {
        const std::string out = file + ".raw";
        // tail counts bytes from 1, so skipping 1034 bytes means "+1035". That branch pipes the
        // rest in without a file name, so the format is stated.
        if (skip < 0)
            sh("ffmpeg -v error -y -i " + ziptest::quote(file) + " -f s16le " +
               ziptest::quote(out));
        else
            sh("tail -c +" + std::to_string(skip + 1) + " " + ziptest::quote(file) +
               " | ffmpeg -v error -y -f mp3 -i - -f s16le " + ziptest::quote(out));
        return ziptest::readText(out);
    }
    std::string probe(const std::string& file, const std::string& entries) {
        std::string out = sh("ffprobe -v error -select_streams a:0 -show_entries " + entries +
                             " -of csv=p=0 " + ziptest::quote(file));
        // The csv output ends in a newline and may carry a trailing comma; without them the text
        // compares equal to a plain number such as "44100".
        while (!out.empty() && (out.back() == '\n' || out.back() == ','))
            out.pop_back();
        return out;
    }
    // File offset of the first packet ffprobe reports; the read interval stops it after one
    // packet. stoll ignores whatever follows the digits.
    long long firstPacket(const std::string& file) {
        const std::string out =
            sh("ffprobe -v error -select_streams a:0 -show_entries packet=pos "
               "-read_intervals %+#1 -of csv=p=0 " +
               ziptest::quote(file));
        return std::stoll(out);
    }
    HRESULT call(const std::u16string& file, TestBuilder& b, IUnknown** out,
                 const std::int32_t* abort = nullptr, int polls = 1000, int interval = 10) {
        const HRESULT hr = getFingerprint(file.c_str(), &b, out, abort, polls, interval);
        // Set as soon as the export is back, so any builder call from here on counts as late.
        b.returned = true;
        return hr;
    }
    std::string folder;
};

// An MP3 without a Xing frame, with a 1034-byte ID3v2 tag (size field 1024) and an ID3v1 tag.
std::string taggedMp3(AudioPrint& t, const std::string& name) {
    // Written without a Xing frame or ffmpeg's own ID3v2 tag, so the file begins with an audio
    // frame and the tags added below are the only ones.
    const std::string bare = t.make(name + ".bare",
                                    "-c:a libmp3lame -b:a 128k -write_xing 0 "
                                    "-id3v2_version 0 -f mp3");
    // Size bytes 0, 0, 8, 0 hold seven bits each: 8 * 128 = 1024. The title frame takes 16 bytes
    // (4 name, 4 size, 2 flags, 1 encoding, 5 text) and zeros fill the other 1008. The closing tag
    // is 3 + 30 + 95 = 128 bytes.
    t.sh(
        "/usr/bin/python3 -c \"import sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "frame=b'TIT2'+(6).to_bytes(4,'big')+b'\\0\\0\\0Title'\n"
        "tag=b'ID3\\3\\0\\0'+bytes([0,0,8,0])+frame+bytes(1024-len(frame))\n"
        "v1=b'TAG'+b'Title'.ljust(30,b'\\0')+bytes(95)\n"
        "open(sys.argv[2],'wb').write(tag+b+v1)\" " +
        ziptest::quote(bare) + " " + ziptest::quote(t.path(name)));
    return t.path(name);
}

// Compares the complete PCM, so the builder never says it has enough and each call ends in E_FAIL
// at the end of the stream. The formats cover both ways of opening: by path for wav and wma,
// through the MPEG source for mp2 and mp3.
TEST_F(AudioPrint, EveryByteIsWhatFfmpegDecodes) {
    struct Row {
        const char* name;
        const char* args;
        const char* rate;
        const char* channels;
    } rows[] = {
        {"s16.wav", "-ac 2 -ar 44100 -c:a pcm_s16le", "44100", "2"},
        {"u8.wav", "-ac 1 -ar 11025 -c:a pcm_u8", "11025", "1"},
        {"song.wma", "-ac 2 -ar 44100 -c:a wmav2 -b:a 128k", "44100", "2"},
        {"song.mp2", "-ac 2 -ar 48000 -c:a mp2 -b:a 192k", "48000", "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = make(row.name, row.args);
        TestBuilder b;
        IUnknown* out = nullptr;
        EXPECT_EQ(call(win(row.name), b, &out), E_FAIL);  // never finishes: the stream ends
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(std::to_string(b.rate), row.rate);
        EXPECT_EQ(std::to_string(b.channels), row.channels);
        // Holds for the 8-bit file as well: the decoder delivers 16-bit samples, which is also
        // what ffmpeg is asked to write.
        EXPECT_EQ(b.bits, 16u);
        EXPECT_EQ(b.pcm, ffmpegPcm(file));
        EXPECT_EQ(b.refs, 1u);
    }
    const std::string mp3 = taggedMp3(*this, "tagged.mp3");
    TestBuilder b;
    IUnknown* out = nullptr;
    EXPECT_EQ(call(win("tagged.mp3"), b, &out), E_FAIL);
    EXPECT_EQ(std::to_string(b.rate), probe(mp3, "stream=sample_rate"));
    EXPECT_EQ(std::to_string(b.channels), probe(mp3, "stream=channels"));
    // ffmpeg gets the whole file with its tags, the builder only the audio between them; equal PCM
    // shows that no audio was cut off and no tag was decoded.
    EXPECT_EQ(b.pcm, ffmpegPcm(mp3));
}

TEST_F(AudioPrint, MpegSourceStartsAtTheAudioAndEndsBeforeId3v1) {
    const std::string tagged = taggedMp3(*this, "tagged.mp3");
    CMpegAudioScanner scan;
    ASSERT_EQ(scan.Open(win("tagged.mp3")), kScanFound);
    // 1024 bytes of tag body plus its 10-byte header.
    EXPECT_EQ(scan.audioStart, 1034);
    EXPECT_EQ(scan.audioStart, firstPacket(tagged));
    EXPECT_FALSE(scan.vbrFound);
    bool ok = false;
    CMpegAudioFileStream stream(win("tagged.mp3"), ok);
    ASSERT_TRUE(ok);
    const std::string bytes = ziptest::readText(tagged);
    EXPECT_EQ(stream.size(), static_cast<std::int64_t>(bytes.size()) - 1034 - 128);
    // Reading to the end never serves the ID3v1 tag.
    std::string served(bytes.size(), '\0');
    ASSERT_TRUE(stream.seek(0));
    std::int64_t total = 0, n;
    // As large as the whole file, the buffer has room for bytes served beyond the audio, so they
    // would show up in the comparison instead of overrunning it.
    while ((n = stream.read(served.data() + total, 5000)) > 0)
        total += n;
    served.resize(static_cast<std::size_t>(total));
    EXPECT_EQ(served, bytes.substr(1034, bytes.size() - 1034 - 128));
    // One past the end is refused; the end itself would be accepted.
    EXPECT_FALSE(stream.seek(stream.size() + 1));

    // A Xing frame is skipped; the PCM is ffmpeg's decode of the bytes from there.
    const std::string vbr = make("vbr.mp3", "-ac 2 -c:a libmp3lame -q:a 4");
    ASSERT_EQ(scan.Open(win("vbr.mp3")), kScanFound);
    EXPECT_TRUE(scan.vbrFound);
    EXPECT_EQ(scan.audioStart, firstPacket(vbr));
    TestBuilder b;
    IUnknown* out = nullptr;
    EXPECT_EQ(call(win("vbr.mp3"), b, &out), E_FAIL);
    // ffmpeg decodes from audioStart as well, because the first frames of an MP3 decode
    // differently when the frame before them is missing.
    EXPECT_EQ(b.pcm, ffmpegPcm(vbr, scan.audioStart));

    // An Info frame (constant bit rate) stays in the audio.
    const std::string info = make("info.mp3", "-ac 2 -c:a libmp3lame -b:a 128k");
    ASSERT_EQ(scan.Open(win("info.mp3")), kScanFound);
    EXPECT_FALSE(scan.vbrFound);
    tags::MpegFrameHeader first;
    ASSERT_TRUE(tags::decodeMpegHeader(scan.header, first));
    // ffprobe passes over the Info frame and the scanner does not, so ffprobe's first packet lies
    // exactly one frame after audioStart.
    EXPECT_EQ(scan.audioStart + tags::mpegFrameBytes(first), firstPacket(info));
}

TEST_F(AudioPrint, FramesAreFoundByTheirHeaderAndTheNextOne) {
    // Builds a file of zeros with 4-byte headers, highest byte first, at the given offsets. Zeros
    // never look like a header, so only the placed ones can match.
    auto write = [&](const std::string& name,
                     const std::vector<std::pair<std::size_t, std::uint32_t>>& headers,
                     std::size_t size) {
        std::string bytes(size, '\0');
        for (auto [at, value] : headers)
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
        ziptest::writeText(path(name), bytes);
        return win(name);
    };
    // Frame lengths decide the rows. 0xFFFB9000 is 128 kbit/s at 44100 Hz: 144 * 128000 / 44100 =
    // 417 bytes, and 418 with the padding bit (0xFFFB9200). 0xFFF38000 is MPEG-2, 64 kbit/s at
    // 22050 Hz: 72 * 64000 / 22050 = 208, so 5 leads to 213. Bit rate index 1111 and sample rate
    // index 11 are not valid, and the scan moves on to 417, confirmed by 834.
    struct Row {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint32_t>> headers;
        std::size_t size;
        // In "block edge" the first header begins two bytes before the block's end and is not
        // tested; the second is read but has no successor, so nothing is found.
        int answer;
        std::int64_t start;
    } rows[] = {
        {"tiny", {}, 3, kScanNoAudio, 0},
        {"one", {{0, 0xFFFB9000}}, 2000, kScanNoAudio, 0},
        {"417", {{10, 0xFFFB9000}, {427, 0xFFFB9000}}, 2000, kScanFound, 10},
        {"418", {{10, 0xFFFB9200}, {428, 0xFFFB9000}}, 2000, kScanFound, 10},
        {"417 wrong", {{10, 0xFFFB9200}, {427, 0xFFFB9000}}, 2000, kScanNoAudio, 0},
        {"index 1111",
         {{0, 0xFFFBF000}, {417, 0xFFFB9000}, {834, 0xFFFB9000}},
         2000,
         kScanFound,
         417},
        {"rate 11", {{0, 0xFFFB9C00}, {417, 0xFFFB9000}, {834, 0xFFFB9000}}, 2000, kScanFound, 417},
        {"MPEG-2 22050", {{5, 0xFFF38000}, {213, 0xFFF38000}}, 1000, kScanFound, 5},
        {"block edge",
         {{kScanBlock - 2, 0xFFFB9000}, {kScanBlock - 2 + 417, 0xFFFB9000}},
         2 * kScanBlock,
         kScanNoAudio,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMpegAudioScanner scan;
        ASSERT_EQ(scan.Open(write(std::string(row.name) + ".mp3", row.headers, row.size)),
                  row.answer);
        if (row.answer == kScanFound) {
            EXPECT_EQ(scan.audioStart, row.start);
        }
    }
    CMpegAudioScanner scan;
    // A missing file is told apart from one without audio.
    EXPECT_EQ(scan.Open(win("absent.mp3")), kScanUnreadable);

    EXPECT_TRUE(isMpegAudioName(u"C:\\a\\SONG.Mp3"));
    EXPECT_TRUE(isMpegAudioName(u"x.mp1"));
    EXPECT_TRUE(isMpegAudioName(u"x.MP2"));
    // The last dot belongs to the folder, and what follows it is too long for an extension.
    EXPECT_FALSE(isMpegAudioName(u"C:\\music.old\\track"));
    EXPECT_FALSE(isMpegAudioName(u"C:\\music\\track"));
    EXPECT_FALSE(isMpegAudioName(u"x.mp4"));
    EXPECT_FALSE(isMpegAudioName(u"x.mp3x"));
}

TEST_F(AudioPrint, ResultsOfEveryEnding) {
    // A minute of audio, so that an abort or a poll limit can come well before the end of the
    // file.
    make("long.wav", "-ac 2 -ar 44100 -c:a pcm_s16le", 60);
    make("short.mp3", "-ac 2 -c:a libmp3lame -b:a 128k", 1);
    TestBuilder b;
    IUnknown* out = nullptr;
    // Arguments: nothing is called.
    EXPECT_EQ(getFingerprint(nullptr, &b, &out, nullptr, 5, 1), E_INVALIDARG);
    EXPECT_EQ(getFingerprint(u"", &b, &out, nullptr, 5, 1), E_INVALIDARG);
    EXPECT_EQ(getFingerprint(win("long.wav").c_str(), nullptr, &out, nullptr, 5, 1), E_INVALIDARG);
    EXPECT_EQ(getFingerprint(win("long.wav").c_str(), &b, nullptr, nullptr, 5, 1), E_INVALIDARG);
    // The arguments are checked before the builder is touched: no method was called and no
    // reference was left behind.
    EXPECT_EQ(b.formats + b.blocks + b.results, 0);
    EXPECT_EQ(b.refs, 1u);

    // Files that give no result.
    sh("head -c 100000 /dev/urandom > " + ziptest::quote(path("noise.mp3")));
    sh("head -c 100000 /dev/urandom > " + ziptest::quote(path("noise.wav")));
    // A missing file gives E_FAIL under an MPEG name and the Windows error code under another,
    // because only files opened by path report why they failed.
    struct Row {
        const char* name;
        HRESULT hr;
    } rows[] = {{"short.mp3", E_FAIL},
                {"noise.mp3", E_FAIL},
                {"absent.mp3", E_FAIL},
                {"absent.wav", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
                {"noise.wav", VFW_E_UNKNOWN_FILE_TYPE}};
    for (const Row& row : rows) {
        TestBuilder t;
        // Out of reach for these short files, so the builder never ends a call itself.
        t.finishAt = 1 << 30;
        EXPECT_EQ(call(win(row.name), t, &out), row.hr) << row.name;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(t.refs, 1u);
    }

    // The builder refuses the format: its code, and nothing is fed.
    {
        TestBuilder t;
        t.formatAnswer = E_OUTOFMEMORY;
        // The refusal is returned before the worker is created, so no block can follow.
        EXPECT_EQ(call(win("long.wav"), t, &out), E_OUTOFMEMORY);
        EXPECT_EQ(t.blocks, 0);
    }
    // Abort set before the call: E_ABORT after one poll.
    {
        TestBuilder t;
        const std::int32_t abort = 1;
        // The wait sleeps one interval before it reads the flag, so the worker may have fed some
        // blocks by then.
        EXPECT_EQ(call(win("long.wav"), t, &out, &abort), E_ABORT);
    }
    // Abort set from another thread mid-file: the decoding stops there rather than going on to
    // the end of the minute. The poll limit is out of reach (hours), so only the abort can end
    // the call before the file's end, whatever the machine's load.
    {
        TestBuilder t;
        t.sleepMs = 5;
        std::int32_t abort = 0;
        std::thread setter([&] {
            // Three blocks prove that decoding is under way before the abort is set.
            while (t.blocks < 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // An atomic store, to match the atomic load with which the wait reads the flag from
            // the other thread.
            std::atomic_ref<std::int32_t>(abort).store(1);
        });
        // A million polls of 10 ms are 10,000 seconds, nearly three hours.
        EXPECT_EQ(call(win("long.wav"), t, &out, &abort, 1000000, 10), E_ABORT);
        setter.join();
        std::lock_guard<std::mutex> hold(t.lock);
        // Half of the minute: 60 s * 44100 frames * 4 bytes is 10,584,000 bytes, so the limit is
        // 5,292,000.
        EXPECT_LT(t.pcm.size(), 60u * 44100 * 4 / 2) << "decoded on after the abort";
    }
    // A builder that never finishes, with a short limit.
    {
        TestBuilder t;
        t.sleepMs = 20;
        // Gives up after about 60 ms, at 20 ms or more a block, and then joins the worker, which
        // first finishes the block it is in.
        EXPECT_EQ(call(win("long.wav"), t, &out, nullptr, 5, 10), E_ABORT);
    }
    // Success: one reference for the caller, the builder released.
    {
        TestBuilder t;
        t.finishAt = 1;
        out = nullptr;
        ASSERT_EQ(call(win("long.wav"), t, &out), S_OK);
        EXPECT_EQ(out, &t.result);
        // GetResult raised the count to 2 and WaitForResult to 3; the renderer's destructor
        // brought it back to 2.
        EXPECT_EQ(t.result.refs, 2u);  // its own and the caller's
        EXPECT_EQ(t.refs, 1u);
        EXPECT_EQ(t.blocks, 1);
        EXPECT_EQ(t.results, 1);
        // Leaves a worker that had outlived the call time to reach the builder and set lateCall.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(t.lateCall);
        out->Release();
    }
}

// Loads the built library as a client would and calls the export through its name, which checks
// the visibility and the C linkage that the direct calls above do not touch.
TEST_F(AudioPrint, ExportBoundByName) {
    make("song.wav", "-ac 2 -ar 44100 -c:a pcm_s16le", 1);
    // Needs TALMO_BUILD_DIR in the environment, naming the folder that holds lib/AudioPrint.so.
    const std::string lib = std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/AudioPrint.so";
    // RTLD_NOW resolves all functions at load time, so a missing one fails here and not in the
    // middle of a call.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // The type comes from the header's declaration, so the pointer follows any change to the
    // signature.
    auto* get = reinterpret_cast<decltype(&GNGetFingerprint)>(dlsym(h, "GNGetFingerprint"));
    ASSERT_NE(get, nullptr);
    TestBuilder b;
    b.finishAt = 2;
    IUnknown* out = nullptr;
    EXPECT_EQ(get(win("song.wav").c_str(), &b, &out, nullptr), S_OK);
    // The second block completes the result, and the renderer feeds nothing after it.
    EXPECT_EQ(b.blocks, 2);
    EXPECT_EQ(out, &b.result);
    // The refused call leaves out alone, so it still holds the first call's reference, released
    // next.
    EXPECT_EQ(get(u"", &b, &out, nullptr), E_INVALIDARG);
    out->Release();
    dlclose(h);
}

}  // namespace
}  // namespace talmo::fingerprint
