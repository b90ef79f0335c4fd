// Duration and bit rate from the first MPEG audio frame: synthetic headers for the edge cases,
// files made by ffmpeg judged by ffprobe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "byte_source.h"
#include "mpeg_duration.h"
#include "zip_test_support.h"

namespace talmo::lyrics {
namespace {

std::vector<std::uint8_t> frameAt(std::size_t offset, std::size_t size, std::uint8_t b,
                                  std::uint8_t c, std::uint8_t d = 0x00) {
    std::vector<std::uint8_t> f(size, 0);
    f[offset] = 0xFF;
    f[offset + 1] = b;
    f[offset + 2] = c;
    f[offset + 3] = d;
    return f;
}

void putXing(std::vector<std::uint8_t>& f, std::size_t frame, std::size_t at, std::uint32_t frames,
             std::uint32_t bytes) {
    const char* x = "Xing";
    for (int i = 0; i < 4; ++i)
        f[frame + at + i] = static_cast<std::uint8_t>(x[i]);
    const std::uint32_t v[3] = {3, frames, bytes};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 4; ++i)
            f[frame + at + 4 + 4 * k + i] = static_cast<std::uint8_t>(v[k] >> (24 - 8 * i));
}

MpegDuration scan(const std::vector<std::uint8_t>& bytes, std::uint32_t tag = 0) {
    tags::MemorySource source(bytes);
    return scanMpegDuration(source, tag);
}

TEST(MpegDuration, ConstantBitRate) {
    // 128 kbit/s MPEG-1 layer III, 4,800,000 bytes of audio.
    MpegDuration d = scan(frameAt(0, 4'800'000, 0xFB, 0x90));
    EXPECT_EQ(d.bitRate, 128000);
    EXPECT_EQ(d.durationCs, 30000);
    // MPEG-2 layer III at 22,050 Hz, 64 kbit/s (index 8).
    d = scan(frameAt(0, 800'000, 0xF3, 0x80));
    EXPECT_EQ(d.bitRate, 64000);
    EXPECT_EQ(d.durationCs, 10000);
    // Layer II, MPEG-1, 192 kbit/s.
    d = scan(frameAt(0, 240'000, 0xFD, 0xA0));
    EXPECT_EQ(d.bitRate, 192000);
    EXPECT_EQ(d.durationCs, 1000);
}

TEST(MpegDuration, XingAtThirtySixIsVariable) {
    auto f = frameAt(0, 1'000'000, 0xFB, 0x90, 0x00);
    putXing(f, 0, 36, 1000, 417 * 1000);
    MpegDuration d = scan(f);
    EXPECT_EQ(d.bitRate, kVariableBitRate);
    // average frame 417 bytes at 44,100 Hz: 127.8 kbit/s.
    const double expected = 1'000'000.0 * 8 / (417.0 * 44100 / 144000 * 10);
    EXPECT_NEAR(d.durationCs, expected, 1.0);
    // A mono file's Xing header sits at 21: constant bit rate.
    auto mono = frameAt(0, 1'000'000, 0xFB, 0x90, 0xC0);
    putXing(mono, 0, 21, 1000, 417 * 1000);
    EXPECT_EQ(scan(mono).bitRate, 128000);
    // Zero counts: no division, duration 0.
    auto zero = frameAt(0, 1'000'000, 0xFB, 0x90);
    putXing(zero, 0, 36, 0, 0);
    d = scan(zero);
    EXPECT_EQ(d.bitRate, kVariableBitRate);
    EXPECT_EQ(d.durationCs, 0);
}

TEST(MpegDuration, SearchRules) {
    // Bit-rate index 1 is no frame start: the later frame is found.
    auto f = frameAt(100, 1'000'100, 0xFB, 0x10);
    f[600] = 0xFF;
    f[601] = 0xFB;
    f[602] = 0x90;
    EXPECT_EQ(scan(f).bitRate, 128000);
    // No frame at all, a 3-byte file, an empty one: 0 and 0.
    for (const auto& bytes : {std::vector<std::uint8_t>(5000, 0x11),
                              std::vector<std::uint8_t>{0xFF, 0xFB}, std::vector<std::uint8_t>{}}) {
        MpegDuration d = scan(bytes);
        EXPECT_EQ(d.bitRate, 0);
        EXPECT_EQ(d.durationCs, 0);
    }
    // A lone header is a frame, with no audio after it.
    MpegDuration lone = scan({0xFF, 0xFB, 0x90});
    EXPECT_EQ(lone.bitRate, 128000);
    EXPECT_EQ(lone.durationCs, 0);
    // A tag over 262,176 bytes: searched from the start, where this file has its frame.
    auto big = frameAt(0, 600'000, 0xFB, 0x90);
    EXPECT_EQ(scan(big, 300'000).bitRate, 128000);
    // A tag body of 1000 bytes: the search starts 32 bytes before its end.
    auto tagged = frameAt(1000 - 32 + 10, 200'000, 0xFB, 0xA0);
    tagged[0] = 0xFF;  // a frame before the start is not seen
    tagged[1] = 0xFB;
    tagged[2] = 0x90;
    EXPECT_EQ(scan(tagged, 1000).bitRate, 160000);
}

double probeDuration(const std::string& path) {
    return std::atof(ziptest::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                  ziptest::quote(path))
                         .c_str());
}

MpegDuration scanFile(const std::string& path) {
    std::string bytes = ziptest::readText(path);
    return scan(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void encode(const std::string& path, int seconds, int channels, int rate,
            const std::string& quality, bool tagged) {
    int status = 0;
    ziptest::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:duration=" +
                     std::to_string(seconds) + "' -ac " + std::to_string(channels) + " -ar " +
                     std::to_string(rate) + " -c:a libmp3lame " + quality +
                     (tagged ? " -id3v2_version 3 -metadata title=T" : " -id3v2_version 0") + " " +
                     ziptest::quote(path),
                 &status);
    ASSERT_EQ(status, 0);
}

// Index 1 (32 kbit/s) is never a frame start, and below 64 kbit/s the encoder writes its first
// (Info) frame at a higher rate than the rest: the rates start at 64.
TEST(MpegDuration, TwentyConstantBitRateFilesAgreeWithFfprobe) {
    const std::string folder = ziptest::scratch("mpeg-duration-cbr");
    const int rates[] = {64, 96, 112, 128, 160, 192, 256, 320};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const bool mpeg2 = i % 4 == 1;
        const std::string path = folder + "/cbr" + std::to_string(i) + ".mp3";
        const int kbps = mpeg2 ? 64 : rates[i % 8];
        encode(path, 3 + i, i % 3 ? 2 : 1, mpeg2 ? 22050 : 44100,
               "-b:a " + std::to_string(kbps) + "k", i % 2);
        const MpegDuration d = scanFile(path);
        EXPECT_EQ(d.bitRate, kbps * 1000);
        EXPECT_NEAR(d.durationCs / 100.0, probeDuration(path), 1.0);
    }
}

TEST(MpegDuration, VariableBitRateFilesWithXingAtThirtySix) {
    const std::string folder = ziptest::scratch("mpeg-duration-vbr");
    for (int q : {0, 4, 7}) {
        const std::string path = folder + "/vbr" + std::to_string(q) + ".mp3";
        encode(path, 20, 2, 44100, "-q:a " + std::to_string(q), q == 4);
        const MpegDuration d = scanFile(path);
        const double probe = probeDuration(path);
        EXPECT_EQ(d.bitRate, kVariableBitRate) << q;
        EXPECT_NEAR(d.durationCs / 100.0, probe, probe * 0.02) << q;
    }
}

}  // namespace
}  // namespace talmo::lyrics
