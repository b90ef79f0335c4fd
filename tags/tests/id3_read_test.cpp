// The ID3 readers and the MPEG scan on fixtures made by mutagen, ffmpeg and by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures.h"
#include "id3.h"
#include "mpeg_header.h"
#include "win/utf.h"

namespace talmo::tags {
namespace {

using test::fixture;

std::vector<std::uint8_t> bytesOf(const std::string& name) {
    return test::readFile(fixture(name));
}

TagRecord tagsOf(const std::string& name) {
    std::vector<std::uint8_t> bytes = bytesOf(name);
    MemorySource source(bytes);
    return readTags(source);
}

struct TagCase {
    const char* file;
    const char16_t* title;
    const char16_t* artist;
    const char16_t* album;
    const char16_t* genre;
    int year;
    int track;
    const char16_t* comments;
    const char16_t* lyrics;
    int contentSource;
};

std::ostream& operator<<(std::ostream& os, const TagCase& c) {
    return os << c.file;
}

class TagTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTable, GivesTheExpectedRecord) {
    const TagCase& c = GetParam();
    TagRecord r = tagsOf(c.file);
    EXPECT_EQ(toUtf8(r.title), toUtf8(c.title));
    EXPECT_EQ(toUtf8(r.artist), toUtf8(c.artist));
    EXPECT_EQ(toUtf8(r.album), toUtf8(c.album));
    EXPECT_EQ(toUtf8(r.genre), toUtf8(c.genre));
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(r.track, c.track);
    EXPECT_EQ(toUtf8(r.comments), toUtf8(c.comments));
    EXPECT_EQ(toUtf8(r.lyrics), toUtf8(c.lyrics));
    EXPECT_EQ(r.contentSource, c.contentSource);
}

// Encoding 0 is read in the ANSI code page (1252 in the tests' English locale).
INSTANTIATE_TEST_SUITE_P(
    Fixtures, TagTable,
    ::testing::Values(
        TagCase{"plain.mp3", u"", u"", u"", u"", 0, 0, u"", u"", 0},
        TagCase{"v1.mp3", u"V1 Title", u"V1 Artist", u"V1 Album", u"Rock", 1999, 0,
                u"CCCCCCCCCCCCCCCCCCCCCCCCCCCCC!", u"", 0},
        TagCase{"v11.mp3", u"Track Seven", u"Someone", u"", u"", 2001, 7, u"short comment", u"", 0},
        TagCase{"v1_spaces.mp3", u"", u"Artist", u"Album", u"Blues", 19, 0, u"", u"", 0},
        TagCase{"v22.mp3", u"Two Two", u"Artist 22", u"Album 22", u"Blues", 1987, 4, u"", u"", 0},
        TagCase{"v22_tco_rx.mp3", u"", u"", u"", u"(RX)", 0, 0, u"", u"", 0},
        TagCase{"v23_latin1.mp3", u"Café Ünïcode", u"Artíst", u"Albüm", u"Rock", 2004, 3, u"",
                u"La la la", 0},
        TagCase{"v23_utf16.mp3", u"노래 제목", u"가수", u"Albüm", u"Rock", 2004, 3, u"",
                u"La la la", 0},
        TagCase{"v24_utf8.mp3", u"노래 제목", u"가수", u"Albüm", u"Rock", 2004, 3, u"", u"La la la",
                0},
        TagCase{"v24_utf16.mp3", u"노래 제목", u"가수", u"Albüm", u"Rock", 2004, 3, u"",
                u"La la la", 0},
        TagCase{"v24_utf16be.mp3", u"노래 제목", u"가수", u"Albüm", u"Rock", 2004, 3, u"",
                u"La la la", 0},
        TagCase{"v23_utf16be_bom.mp3", u"Big Endian", u"Little Endian", u"", u"", 0, 0, u"", u"",
                0},
        TagCase{"v23_tcon0.mp3", u"Blues", u"", u"", u"Blues", 0, 0, u"", u"", 0},
        TagCase{"v23_ext.mp3", u"Extended 3", u"", u"", u"", 0, 5, u"", u"", 0},
        TagCase{"v24_ext.mp3", u"Extended 4", u"", u"", u"", 0, 6, u"", u"", 0},
        TagCase{"v23_unsync.mp3", u"ÿÿ Ünsync", u"ÿ가수", u"After", u"", 0, 0, u"", u"", 0},
        TagCase{"v24_unsync.mp3", u"Plain", u"ÿ가수 4", u"After 4", u"", 0, 0, u"", u"", 0},
        TagCase{"v23_xsrc.mp3", u"", u"", u"", u"", 0, 0, u"", u"Lyrics line", 42},
        TagCase{"both.mp3", u"V1 Title", u"V2 Artist", u"V1 Album", u"Pop", 1990, 2, u"v1 comment",
                u"", 0},
        TagCase{"damaged_frame.mp3", u"Before damage", u"", u"", u"", 0, 0, u"", u"", 0},
        TagCase{"damaged_utf16.mp3", u"A", u"", u"", u"", 0, 0, u"", u"", 0},
        TagCase{"huge_tag_size.mp3", u"Huge", u"", u"", u"", 0, 0, u"", u"", 0}),
    [](const ::testing::TestParamInfo<TagCase>& info) {
        std::string name = info.param.file;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(Genre, FrameTextForms) {
    struct {
        const char16_t* text;
        const char16_t* genre;
    } cases[] = {{u"(17)", u"Rock"},
                 {u"(17)Rock", u"Rock"},
                 {u"Rock", u"Rock"},
                 {u"(0)", u"Blues"},
                 {u"(200)", u""},
                 {u"(148)", u""},
                 {u"(147)", u"Synthpop"},
                 {u"(-3)", u""},
                 {u"(RX)", u"(RX)"},
                 {u"()", u"()"},
                 {u")(", u")("},
                 {u"", u""},
                 {u"(67)", u"Psychadelic"},
                 {u"(85)", u"Bebob"}};
    for (const auto& c : cases)
        EXPECT_EQ(toUtf8(genreFromFrameText(c.text)), toUtf8(c.genre)) << toUtf8(c.text);
    EXPECT_EQ(genreIndex(u"rock"), 17);
    EXPECT_EQ(genreIndex(u"Nu Metal"), -1);
    EXPECT_EQ(genreIndex(u""), -1);
}

// ---- damaged tags --------------------------------------------------------------------------

std::vector<std::uint8_t> id3v23(std::vector<std::uint8_t> body, std::uint32_t declared) {
    std::vector<std::uint8_t> t = {'I',
                                   'D',
                                   '3',
                                   3,
                                   0,
                                   0,
                                   static_cast<std::uint8_t>((declared >> 21) & 0x7F),
                                   static_cast<std::uint8_t>((declared >> 14) & 0x7F),
                                   static_cast<std::uint8_t>((declared >> 7) & 0x7F),
                                   static_cast<std::uint8_t>(declared & 0x7F)};
    t.reserve(t.size() + body.size());
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

TEST(Id3v2Reader, DamagedSizesFailWithoutReadingPastTheData) {
    // A frame whose size runs past the tag.
    std::vector<std::uint8_t> a = id3v23({'T', 'I', 'T', '2', 0x10, 0, 0, 0, 0, 0, 0, 'x'}, 12);
    TagRecord r;
    MemorySource sa(a);
    EXPECT_EQ(readId3v2(sa, r), kTagFailed);
    // An extended header larger than the tag.
    std::vector<std::uint8_t> b = id3v23({0x7F, 0xFF, 0xFF, 0xFF, 0, 0}, 6);
    b[5] = 0x40;
    MemorySource sb(b);
    EXPECT_EQ(readId3v2(sb, r), kTagFailed);
    // A header alone.
    std::vector<std::uint8_t> c = id3v23({}, 1000);
    MemorySource sc(c);
    EXPECT_EQ(readId3v2(sc, r), kTagOk);
    // Too short to be a tag; not a tag; an unknown major version.
    std::vector<std::uint8_t> d = {'I', 'D', '3', 3};
    MemorySource sd(d);
    EXPECT_EQ(readId3v2(sd, r), kTagFailed);
    std::vector<std::uint8_t> e = id3v23({}, 0);
    e[3] = 5;
    MemorySource se(e);
    EXPECT_EQ(readId3v2(se, r), kTagFailed);
    // An unsynchronised tag of size 0 before the audio: nothing to read, no frame.
    std::vector<std::uint8_t> f = id3v23({0xFF, 0xFB, 0x90, 0x00}, 0);
    f[5] = 0x80;
    MemorySource sf(f);
    EXPECT_EQ(readId3v2(sf, r), kTagOk);
    std::uint8_t byte = 0;
    EXPECT_EQ(sf.read(4, nullptr, 0), 0u);
    EXPECT_EQ(sf.read(4, &byte, 1), 1u);
    MemorySource empty(nullptr, 0);
    EXPECT_EQ(readId3v1(empty, r), kTagFailed);
    EXPECT_EQ(readId3v2(empty, r), kTagFailed);
}

TEST(Id3v2Reader, TextIsCutTo255Characters) {
    std::vector<std::uint8_t> body = {'T', 'I', 'T', '2', 0, 0, 0x01, 0xF5, 0, 0, 0};
    body.insert(body.end(), 500, 'a');
    std::vector<std::uint8_t> t = id3v23(body, static_cast<std::uint32_t>(body.size()));
    MemorySource s(t);
    TagRecord r;
    ASSERT_EQ(readId3v2(s, r), kTagOk);
    EXPECT_EQ(r.title.size(), 255u);
}

// The cover of a tag: the front cover wherever it stands, else the first picture, whole and of
// any size; mutagen wrote the tags of versions 2.3 and 2.4.
TEST(Id3v2Reader, PictureIsTheFrontCoverElseTheFirst) {
    std::string gif = "GIF89a";
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 256; ++b)
            gif += static_cast<char>(b);
    std::string v22 = "\xff\xd8";
    for (int b = 0; b < 256; ++b)
        v22 += static_cast<char>(b);
    std::string front;
    for (int i = 0; i < 60; ++i)
        front += "FRONT";
    const struct {
        const char* file;
        bool found;
        std::string data;
    } cases[] = {
        {"pictures_v23.mp3", true, front},
        {"picture_other_v24.mp3", true, gif},
        {"picture_v22.mp3", true, v22},
        {"write_v24.mp3", true,
         [] {
             std::string s;
             for (int i = 0; i < 500; ++i)
                 s += "\xff\xd8";
             return s;
         }()},
        {"plain.mp3", false, ""},
        {"v1.mp3", false, ""},
        {"picture_cut.mp3", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::uint8_t> bytes = bytesOf(c.file);
        MemorySource source(bytes);
        std::string data = "stale";
        EXPECT_EQ(readId3v2Picture(source, data), c.found);
        EXPECT_EQ(data, c.data);
    }
    // A picture larger than any text frame comes whole (mutagen counts its bytes).
    std::vector<std::uint8_t> bytes = bytesOf("bench.mp3");
    MemorySource source(bytes);
    std::string data;
    ASSERT_TRUE(readId3v2Picture(source, data));
    EXPECT_EQ(test::mutagenTags(fixture("bench.mp3")).at("APIC:cover"),
              "<" + std::to_string(data.size()) + " bytes image/jpeg>");
}

TEST(Id3v1Reader, GenreOutsideTheListIsEmpty) {
    std::vector<std::uint8_t> t(128, 0);
    t[0] = 'T', t[1] = 'A', t[2] = 'G', t[127] = 148;
    MemorySource s(t);
    TagRecord r;
    ASSERT_EQ(readId3v1(s, r), kTagOk);
    EXPECT_TRUE(r.genre.empty());
    t[127] = 147;
    ASSERT_EQ(readId3v1(s, r), kTagOk);
    EXPECT_EQ(toUtf8(r.genre), "Synthpop");
}

// ---- the MPEG audio scan ---------------------------------------------------------------------

TEST(MpegScan, FrameLengths) {
    std::uint8_t mpeg1[4] = {0xFF, 0xFB, 0x90, 0x00};  // 128 kbit/s, 44100 Hz
    EXPECT_EQ(mpegFrameLength(mpeg1), 417u);
    mpeg1[2] |= 0x02;  // padding
    EXPECT_EQ(mpegFrameLength(mpeg1), 418u);
    std::uint8_t mpeg2[4] = {0xFF, 0xF3, 0x80, 0x00};  // MPEG-2, 64 kbit/s, 22050 Hz
    EXPECT_EQ(mpegFrameLength(mpeg2), 208u);
    std::uint8_t bad[4] = {0xFF, 0xFB, 0xF0, 0x00};  // bit-rate index 15
    EXPECT_EQ(mpegFrameLength(bad), 0u);
}

TEST(MpegScan, HeadersOfEveryLayerAndVersion) {
    struct Row {
        std::uint32_t value;
        bool valid;
        int version = 0, layer = 0;
        std::uint32_t bitRate = 0, sampleRate = 0, bytes = 0;
    } rows[] = {
        {0xFFFB9000, true, 1, 3, 128000, 44100, 417},  // MPEG-1 layer III
        {0xFFFB9200, true, 1, 3, 128000, 44100, 418},  // with padding
        {0xFFFD8000, true, 1, 2, 128000, 44100, 417},  // layer II: 144 x rate / sample rate
        {0xFFFF9000, true, 1, 1, 288000, 44100, 312},  // layer I: (12 x 288000 / 44100) x 4
        {0xFFFF9200, true, 1, 1, 288000, 44100, 316},  // layer I padding is one slot of 4 bytes
        {0xFFF38000, true, 2, 3, 64000, 22050, 208},   // MPEG-2 layer III: 72 x rate
        {0xFFF58000, true, 2, 2, 64000, 22050, 417},   // MPEG-2 layer II: 144 x rate
        {0xFFE38000, true, 25, 3, 64000, 11025, 417},  // MPEG 2.5
        {0xFFFBF000, false},
        {0xFFFB0000, false},  // bit-rate index 1111, free format
        {0xFFFB9C00, false},
        {0xFFEB9000, false},  // sample-rate index 11, reserved version
        {0xFFF99000, false},
        {0xFFFB9002, false},  // layer 00, emphasis 10
        {0xFFDB9000, false},  // a sync bit missing
    };
    for (const Row& row : rows) {
        MpegFrameHeader h;
        ASSERT_EQ(decodeMpegHeader(row.value, h), row.valid) << std::hex << row.value;
        if (!row.valid) continue;
        EXPECT_EQ(h.version, row.version) << std::hex << row.value;
        EXPECT_EQ(h.layer, row.layer) << std::hex << row.value;
        EXPECT_EQ(h.bitRate, row.bitRate) << std::hex << row.value;
        EXPECT_EQ(h.sampleRate, row.sampleRate) << std::hex << row.value;
        EXPECT_EQ(mpegFrameBytes(h), row.bytes) << std::hex << row.value;
    }
}

struct ScanCase {
    const char* file;
    bool xing;
    bool variable;
    std::uint32_t channels;
};
std::ostream& operator<<(std::ostream& os, const ScanCase& c) {
    return os << c.file;
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

// ffprobe is the judge: the same bit rate, the duration within a second.
TEST_P(ScanTable, AgreesWithFfprobe) {
    const ScanCase& c = GetParam();
    std::vector<std::uint8_t> bytes = bytesOf(c.file);
    MemorySource source(bytes);
    AudioProperties p;
    ASSERT_TRUE(scanMpegAudio(source, p));
    test::Probe probe = test::ffprobe(fixture(c.file));
    EXPECT_EQ(p.bitRate, probe.bitRate);
    EXPECT_NEAR(static_cast<double>(p.duration), probe.duration, 1.0);
    EXPECT_EQ(p.sampleRate, probe.sampleRate);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.xingHeader, c.xing);
    EXPECT_EQ(p.variableBitRate, c.variable);
    EXPECT_EQ(p.fileSize, static_cast<std::int64_t>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, ScanTable,
                         ::testing::Values(ScanCase{"cbr128.mp3", true, false, 1},
                                           ScanCase{"cbr128_plain.mp3", false, false, 2},
                                           ScanCase{"vbr.mp3", true, true, 2},
                                           ScanCase{"mpeg2_mono.mp3", true, false, 1},
                                           ScanCase{"long_vbr.mp3", true, true, 1}),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(MpegScan, VariableBitRateWithoutXingAveragesTheWalkedFrames) {
    std::vector<std::uint8_t> bytes = bytesOf("vbr_plain.mp3");
    MemorySource source(bytes);
    AudioProperties p;
    ASSERT_TRUE(scanMpegAudio(source, p));
    EXPECT_FALSE(p.xingHeader);
    EXPECT_TRUE(p.variableBitRate);
    EXPECT_GT(p.bitRate, 32000u);
    EXPECT_LT(p.bitRate, 320000u);
}

TEST(MpegScan, NoiseAndJunkAreNotTakenForAudio) {
    for (const char* name : {"noise.bin", "junk_after_tag.mp3"}) {
        std::vector<std::uint8_t> bytes = bytesOf(name);
        MemorySource source(bytes);
        AudioProperties p;
        EXPECT_FALSE(scanMpegAudio(source, p)) << name;
    }
    std::vector<std::uint8_t> tiny = {0xFF, 0xFB, 0x90, 0x00};
    MemorySource source(tiny);
    AudioProperties p;
    EXPECT_FALSE(scanMpegAudio(source, p));
}

TEST(MpegScan, AnIsolatedHeaderIsSkipped) {
    std::vector<std::uint8_t> audio = bytesOf("plain.mp3");
    // A lone valid-looking header before the real stream.
    std::vector<std::uint8_t> bytes = {0xFF, 0xFB, 0x90, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    bytes.insert(bytes.end(), audio.begin(), audio.end());
    MemorySource source(bytes);
    AudioProperties p;
    ASSERT_TRUE(scanMpegAudio(source, p));
    EXPECT_EQ(p.audioStart, 13);
    EXPECT_EQ(p.bitRate, 128000u);
}

TEST(MpegScan, ConstantBitRateDurationFollowsTheFileSize) {
    std::vector<std::uint8_t> bytes = bytesOf("cbr128_plain.mp3");
    MemorySource source(bytes);
    AudioProperties p;
    ASSERT_TRUE(scanMpegAudio(source, p));
    EXPECT_EQ(p.duration, static_cast<std::uint32_t>((bytes.size() - p.audioStart) * 8 / 128000));
}

// A source that counts the reads reaching it.
class CountingSource final : public ByteSource {
  public:
    explicit CountingSource(const std::vector<std::uint8_t>& bytes) : inner_(bytes) {}
    std::int64_t size() override { return inner_.size(); }
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count) override {
        ++reads;
        return inner_.read(offset, buffer, count);
    }
    int reads = 0;

  private:
    MemorySource inner_;
};

// A parser going from the tag to the audio and back gets the right bytes from every position,
// reads each window once while it is one of the last two, and reads that straddle two windows or
// pass the end come out whole.
TEST(CachedSource, ServesReadsAcrossTwoWindowsWithoutReadingAWindowTwice) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    CountingSource inner(bytes);
    CachedSource cached(inner, 100);
    struct Step {
        std::int64_t offset;
        std::size_t count;
        std::size_t expected;
        int reads;  // the reads that reached the file so far
    };
    const Step steps[] = {
        {0, 10, 10, 1},     // the head
        {500, 20, 20, 2},   // the audio
        {5, 30, 30, 2},     // back to the head: still held
        {510, 10, 10, 2},   // and the audio again
        {90, 20, 20, 3},    // straddles the head's end: one more window
        {0, 4, 4, 3},       // the head is still held: the audio was the older window
        {500, 4, 4, 4},     // so the audio is read again
        {950, 100, 50, 5},  // a read as large as the window goes straight through
        {995, 10, 5, 6},    // the end of the file
        {1000, 1, 0, 7},    // past it: nothing
    };
    for (const Step& s : steps) {
        std::vector<std::uint8_t> out(s.count, 0xEE);
        EXPECT_EQ(cached.read(s.offset, out.data(), s.count), s.expected) << s.offset;
        for (std::size_t i = 0; i < s.expected; ++i)
            ASSERT_EQ(out[i], bytes[static_cast<std::size_t>(s.offset) + i])
                << s.offset << "+" << i;
        EXPECT_EQ(inner.reads, s.reads) << s.offset;
    }
}

// The windows' room is kept by the thread for its next source: a shorter file read after a
// longer one on the same thread gets its own bytes only, never the former file's beyond its end.
TEST(CachedSource, ASourceAfterAnotherOnTheThreadServesOnlyItsOwnBytes) {
    std::vector<std::uint8_t> longer(3 * CachedSource::kDefaultWindow, 0xAA);
    {
        MemorySource inner(longer);
        CachedSource cached(inner);
        std::uint8_t b[16];
        ASSERT_EQ(cached.read(0, b, sizeof b), sizeof b);
        ASSERT_EQ(cached.read(2 * CachedSource::kDefaultWindow, b, sizeof b), sizeof b);
    }
    std::vector<std::uint8_t> shorter(1000);
    for (std::size_t i = 0; i < shorter.size(); ++i)
        shorter[i] = static_cast<std::uint8_t>(i * 13);
    MemorySource inner(shorter);
    CachedSource cached(inner);
    std::vector<std::uint8_t> out(100, 0x55);
    EXPECT_EQ(cached.read(990, out.data(), out.size()), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], shorter[990 + i]);
    EXPECT_EQ(out[10], 0x55);
    EXPECT_EQ(cached.read(1000, out.data(), 4), 0u);
    EXPECT_EQ(cached.read(0, out.data(), out.size()), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), shorter.begin()));
}

}  // namespace
}  // namespace talmo::tags
