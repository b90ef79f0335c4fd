// The AsfTagger module through COM: items read from WMA files tagged by mutagen, items written and
// read back by mutagen, registration, lookup by extension and damaged input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "asf_item.h"
#include "common/registry_utils.h"
#include "fixtures.h"
#include "music_item.h"
#include "server_fixture.h"
#include "talmo/testkit/process.h"
#include "win/com.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::tags {
namespace {

using com::ComPtr;
using test::windowsPath;

// mutagen and ffmpeg through the format layer's test peer.
std::string peer(const std::string& arguments) {
    // The arguments go out as one command string, so callers quote paths with test::shellQuote and
    // put tag arguments in single quotes. The returned text is what mutagen() and the sscanf calls
    // below take apart.
    return test::runPeer("platform/asf/tests/asf_peer.py", arguments);
}

// A WMA file of the build tree shared by the test processes.
std::string wma(const std::string& seconds, int channels, int rate, const std::string& bitrate) {
    // The name carries each setting, so two settings never share a file: wma("3.5", 2, 44100,
    // "128k") is sine-3.5s-2ch-44100-128k.wma. Since other test processes use the same file, a
    // test may read it in place but must copy it before changing it.
    return test::sharedFile("asf-fixtures",
                            "sine-" + seconds + "s-" + std::to_string(channels) + "ch-" +
                                std::to_string(rate) + "-" + bitrate + ".wma",
                            [&](const std::string& path) {
                                peer("make " + test::shellQuote(path) + " " + seconds + " " +
                                     std::to_string(channels) + " " + std::to_string(rate) + " " +
                                     bitrate);
                            });
}

// mutagen's attributes: name -> "TYPE:value" list (strings as text, numbers in decimal).
std::map<std::string, std::vector<std::string>> mutagen(const std::string& path) {
    // The peer prints one attribute per line as tab-separated name, type, a third field that is
    // not used here, and the value in hex. A line ending in 4142 with the type STRING becomes
    // "STRING:AB". Hex keeps tabs and line breaks inside a value from upsetting the split.
    std::map<std::string, std::vector<std::string>> out;
    std::string text = peer("dump " + test::shellQuote(path));
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // When the last line has no line break, end is the text's size, so pos goes one past it
        // and the loop stops.
        pos = end + 1;
        std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1),
                    t3 = line.find('\t', t2 + 1);
        if (t3 == std::string::npos) continue;
        std::string hex = line.substr(t3 + 1), bytes;
        // Two hex digits make one byte. The i + 1 bound also drops a single digit left at the end,
        // which stoi would otherwise take as a byte of its own.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        std::string name = line.substr(0, t1);
        // The content description's empty fields are no attributes.
        if (bytes.empty() && (name == "Copyright" || name == "Rating")) continue;
        // Repeated attributes are kept in file order, so a comparison with a one-element list also
        // shows that a write left no second copy behind.
        out[name].push_back(line.substr(t1 + 1, t2 - t1 - 1) + ":" + bytes);
    }
    return out;
}

using DllInstallFn = HRESULT (*)(BOOL, LPCWSTR);

// A null name reads the key's default value. A missing key, a value that is not REG_SZ and a text
// too long for the buffer all come back as "<missing>", so a test can compare the result directly.
// The size passed in is in bytes, not characters.
std::u16string readText(HKEY root, const std::u16string& key, const char16_t* name) {
    char16_t buffer[512] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return u"<missing>";
    return buffer;
}

// Each test works on its own song.wma, copied from the shared fixture, and may tag or damage it
// freely. The server is created through COM by its ProgID, so the registration is exercised along
// with the tagger itself.
class AsfTaggerModule : public test::ServerModuleTest {
  protected:
    std::string file;

    void SetUp() override {
        loadServer("asf-", u"AsfTagger");
        // A fatal assertion inside loadServer returns from that function alone. Without this check
        // SetUp would go on and build paths from a folder that may not have been set up.
        if (HasFatalFailure()) return;
        file = folder + "/song.wma";
        test::copyFile(wma("3.5", 2, 44100, "128k"), file);
    }

    // Goes through the version-independent ProgID to the CLSID and then to the class object. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value; a test
    // that needs the pointer to be there asserts it itself.
    ComPtr<IPCAsfTagger6_CE001> create() {
        ComPtr<IPCAsfTagger6_CE001> server;
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"AsfTagger.PCAsfTagger6_CE001", &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCAsfTagger6_CE001,
                                   reinterpret_cast<void**>(&server)),
                  S_OK);
        return server;
    }
    // Each read creates a new server, so nothing an earlier call left in the object can influence
    // the result. The path stays in a named string because the BSTR argument points into its
    // buffer.
    HRESULT read(const std::string& native, com::Variant& item) {
        std::u16string path = windowsPath(native);
        return create()->readMetaData(const_cast<BSTR>(path.c_str()), &item);
    }
};

using test::at;
using test::i4;
using test::text;
using test::ui4;

// ---- reading -----------------------------------------------------------------------------------

TEST_F(AsfTaggerModule, TagsWrittenByMutagenBecomeTheItem) {
    // The tags text is put into the peer's shell command as it stands, hence the single quotes
    // around each argument. An s: value is stored as text and a d: value as a DWORD. The remaining
    // members are what the item must hold, with "" and 0 for an absent attribute.
    struct Case {
        const char* what;
        std::string tags;  // asf_peer.py tag arguments
        std::string artist, album, genre, title;
        ULONG year, track;
    } cases[] = {
        {"no tags", "", "", "", "", "", 0, 0},
        {"year as DWORD, track as text", "'WM/Year=d:2004' 'WM/TrackNumber=s:7/12'", "", "", "", "",
         2004, 7},
        {"year as text", "'WM/Year=s:2004-05-01'", "", "", "", "", 2004, 0},
        {"year text of zeros", "'WM/Year=s:0000'", "", "", "", "", 0, 0},
        {"track as DWORD only", "'WM/Track=d:6'", "", "", "", "", 0, 6},
        {"TrackNumber wins over Track", "'WM/TrackNumber=s:3' 'WM/Track=d:9'", "", "", "", "", 0,
         3},
        {"TrackNumber as DWORD", "'WM/TrackNumber=d:11'", "", "", "", "", 0, 11},
        {"negative track text", "'WM/TrackNumber=s:-4'", "", "", "", "", 0, 0},
        {"unicode texts",
         "'Title=s:노래 ✓ Ünïcødé' 'Author=s:가수' 'WM/AlbumTitle=s:Albüm' 'WM/Genre=s:Jazz'",
         "가수", "Albüm", "Jazz", "노래 ✓ Ünïcødé", 0, 0},
        {"a text of 600 characters reads as absent", "'Title=s:" + std::string(600, 'x') + "'", "",
         "", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        // All cases reuse one path. Copying the untagged song over it first keeps the tags of one
        // case out of the next.
        std::string path = folder + "/case.wma";
        test::copyFile(file, path);
        if (!c.tags.empty()) peer("tag " + test::shellQuote(path) + " " + c.tags);
        com::Variant item;
        // This and the type check are fatal because the helpers below look inside the array, which
        // a failed read does not deliver.
        ASSERT_EQ(read(path, item), S_OK) << c.what;
        ASSERT_EQ(item.vt, VT_ARRAY | VT_VARIANT);
        using namespace MusicItem;
        EXPECT_EQ(text(item, artist), c.artist) << c.what;
        EXPECT_EQ(text(item, album), c.album) << c.what;
        EXPECT_EQ(text(item, genre), c.genre) << c.what;
        EXPECT_EQ(text(item, title), c.title) << c.what;
        EXPECT_EQ(ui4(item, year), c.year) << c.what;
        EXPECT_EQ(ui4(item, track), c.track) << c.what;
    }
}

// Checks the shape of the array first and then the positions that do not come from tags. The
// expected values come from independent tools: mutagen for bit rate and length, ffprobe for
// sampling rate and channels.
TEST_F(AsfTaggerModule, TheItemHas26PositionsOfTheirTypes) {
    com::Variant item;
    ASSERT_EQ(read(file, item), S_OK);
    ASSERT_EQ(SafeArrayGetDim(item.parray), 1u);
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(item.parray, 1, &lower);
    SafeArrayGetUBound(item.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    // Bounds 0 to 25 give the 26 positions. The check is fatal since the position lookups below
    // rely on them.
    ASSERT_EQ(upper, 25);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(item.parray, &vt);
    EXPECT_EQ(vt, VT_VARIANT);

    std::string info = peer("info " + test::shellQuote(file));
    double length = 0;
    long bitrateValue = 0, rate = 0, channelCount = 0;
    std::sscanf(info.c_str(), "%lf %ld %ld %ld", &length, &bitrateValue, &rate, &channelCount);
    test::Probe probe = test::ffprobe(file);
    using namespace MusicItem;
    EXPECT_EQ(ui4(item, bitrate), static_cast<ULONG>(bitrateValue));
    EXPECT_EQ(ui4(item, samplerate), static_cast<ULONG>(probe.sampleRate));
    EXPECT_EQ(ui4(item, channels), static_cast<ULONG>(probe.channels));
    // The cast drops the fraction, so the item is expected to hold whole seconds rounded down: a
    // length of 3.5 is compared as 3.
    EXPECT_EQ(ui4(item, duration), static_cast<ULONG>(length));
    EXPECT_EQ(ui4(item, fileSize), test::readFile(file).size());
    EXPECT_EQ(text(item, fileVolume), "C:");
    EXPECT_EQ(text(item, comments), "");
    EXPECT_EQ(text(item, credits), "");
    EXPECT_EQ(text(item, notes), "");
    EXPECT_EQ(text(item, filePath), toUtf8(windowsPath(file)));
    EXPECT_EQ(ui4(item, reserved15), 0u);
    EXPECT_EQ(ui4(item, variableBitRate), 0u);
    EXPECT_EQ(ui4(item, sampleSize), 0u);
    EXPECT_EQ(text(item, drm), "FALSE");
    EXPECT_EQ(i4(item, contentSourceFlag), 0);
    EXPECT_EQ(ui4(item, protectedValue), 0u);
    EXPECT_EQ(i4(item, du1), 0);
    EXPECT_EQ(text(item, du2), "");
    EXPECT_EQ(text(item, prid), "");
    EXPECT_EQ(i4(item, coid), 0);
}

TEST_F(AsfTaggerModule, OtherFormatsAndProtection) {
    struct Case {
        const char* seconds;
        int channels, rate;
        const char* bitrate;
    } cases[] = {{"2", 1, 22050, "32k"}, {"1.5", 2, 32000, "64k"}};
    for (const Case& c : cases) {
        std::string path = wma(c.seconds, c.channels, c.rate, c.bitrate);
        com::Variant item;
        ASSERT_EQ(read(path, item), S_OK);
        EXPECT_EQ(ui4(item, MusicItem::samplerate), static_cast<ULONG>(c.rate));
        EXPECT_EQ(ui4(item, MusicItem::channels), static_cast<ULONG>(c.channels));
        // atoi stops at the letter, so "32k" gives 32 and the expected rate is 32000 bits per
        // second.
        EXPECT_EQ(ui4(item, MusicItem::bitrate), static_cast<ULONG>(std::atoi(c.bitrate)) * 1000u);
    }
    // The protected variant goes into a second file and song.wma stays as it was. Protection must
    // show in two positions: as the text "TRUE" and as the number 1. The unprotected song gives
    // "FALSE" and 0 in the test above.
    std::string locked = folder + "/locked.wma";
    peer("protect " + test::shellQuote(file) + " " + test::shellQuote(locked));
    com::Variant item;
    ASSERT_EQ(read(locked, item), S_OK);
    EXPECT_EQ(text(item, MusicItem::drm), "TRUE");
    EXPECT_EQ(ui4(item, MusicItem::protectedValue), 1u);
}

// A header that states no playing time and no bit rate: positions 3 and 0 are 0, as mutagen
// finds no length and no bit rate either.
TEST_F(AsfTaggerModule, WithoutDurationAndBitrateThosePositionsAreZero) {
    std::vector<std::uint8_t> bytes = test::readFile(file);
    // Reads n bytes, lowest first, as ASF stores its numbers: the bytes 02 01 give 0x0102, which
    // is 258. The caller must keep at + n within the file.
    auto le = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
        return v;
    };
    // File properties {8CABDCA1-A947-11CF-8EE4-00C00C205365}: play duration at 64 of the object,
    // preroll at 80. Stream properties {B7DC0791-A9B7-11CF-8EE6-00C00C205365}: the format block
    // at 78, its average bytes per second at 86.
    const std::uint8_t fileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    const std::uint8_t streamProperties[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    int patched = 0;
    // The header object begins with its 16-byte id, an 8-byte size, a 4-byte count of the objects
    // inside and 2 more bytes, so the count is at 24 and the first inner object at 16 + 8 + 4 + 2
    // = 30.
    for (std::size_t at = 30, n = 0; n < le(24, 4); ++n) {
        if (std::memcmp(&bytes[at], fileProperties, 16) == 0) {
            // The play duration of an ASF file includes the preroll, and the playing time is the
            // difference of the two. Both are cleared so that the difference is 0 as well.
            std::fill(bytes.begin() + at + 64, bytes.begin() + at + 72, 0);
            std::fill(bytes.begin() + at + 80, bytes.begin() + at + 88, 0);
            ++patched;
        } else if (std::memcmp(&bytes[at], streamProperties, 16) == 0) {
            // The format block is a WAVEFORMATEX, whose average bytes per second come 8 bytes in:
            // 78 + 8 = 86. The sampling rate just before it, at 82, is left as it was, which is
            // why the test can still expect 44100 at its end.
            std::fill(bytes.begin() + at + 86, bytes.begin() + at + 90, 0);
            ++patched;
        }
        // An object's size covers its own id and size field, so adding it leads straight to the
        // next object.
        at += le(at + 16, 8);
    }
    // The fixture holds one object of each kind. Any other count means that the walk missed one,
    // and the zeros checked below would then prove nothing.
    ASSERT_EQ(patched, 2);
    std::string path = folder + "/timeless.wma";
    test::writeFile(path, bytes);
    std::string info = peer("info " + test::shellQuote(path));
    // Starting from -1 keeps output that cannot be parsed from passing as the expected 0.
    double length = -1;
    long bitrateValue = -1;
    std::sscanf(info.c_str(), "%lf %ld", &length, &bitrateValue);
    EXPECT_EQ(length, 0.0);
    EXPECT_EQ(bitrateValue, 0);
    com::Variant item;
    ASSERT_EQ(read(path, item), S_OK);
    EXPECT_EQ(ui4(item, MusicItem::duration), 0u);
    EXPECT_EQ(ui4(item, MusicItem::bitrate), 0u);
    EXPECT_EQ(ui4(item, MusicItem::samplerate), 44100u) << "the reader still decodes it";
}

// A file whose header the editor reads but which has no audio for the reader: the item still
// comes, with no sampling rate and channels.
TEST_F(AsfTaggerModule, WithoutAudioTheFormatPositionsAreZero) {
    std::string video = folder + "/video.wma";
    // The test picture source has no sound, so the file gets a video stream alone. The editor can
    // still read its header, while the format query finds no audio output and leaves both numbers
    // at 0.
    test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v wmv2 -f asf " +
              test::shellQuote(video));
    peer("tag " + test::shellQuote(video) + " 'Title=s:Pictures'");
    com::Variant item;
    ASSERT_EQ(read(video, item), S_OK);
    EXPECT_EQ(ui4(item, MusicItem::samplerate), 0u);
    EXPECT_EQ(ui4(item, MusicItem::channels), 0u);
    EXPECT_EQ(text(item, MusicItem::title), "Pictures");
}

// A failed read must return an error and leave the caller's variant untouched. readMetaData keeps
// to this by handing over the finished array as its very last step.
TEST_F(AsfTaggerModule, MissingAndDamagedFilesFailAndLeaveTheVariantAlone) {
    std::vector<std::uint8_t> bytes = test::readFile(file);
    ASSERT_GT(bytes.size(), 1000u);
    // The header object's size: bytes 16-23.
    std::size_t header = 0;
    for (int i = 0; i < 8; ++i)
        header |= static_cast<std::size_t>(bytes[16 + i]) << (8 * i);
    // Makes sure that a good deal of data follows the header. The cut at header + 6 below then
    // really ends after the whole header and inside what comes next.
    ASSERT_LT(header + 50, bytes.size());
    std::string damaged = folder + "/damaged.wma";
    // The cuts get gradually closer to a whole header: no bytes, bytes that are not ASF, the
    // header's first 30 bytes with 10 of its first inner object, and the header without its last
    // 20 bytes.
    std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {'n', 'o', 't', ' ', 'w', 'm', 'a'},
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40),
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + header - 20),  // inside the header
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].empty())
            test::run(": > " + test::shellQuote(damaged));
        else
            test::writeFile(damaged, inputs[i]);
        // The variant is filled with a known number beforehand, so any write by the failing call
        // would show. A plain VARIANT does for this, as an integer has nothing to release.
        VARIANT item;
        item.vt = VT_I4;
        item.lVal = 77;
        std::u16string path = windowsPath(damaged);
        HRESULT hr = create()->readMetaData(const_cast<BSTR>(path.c_str()), &item);
        EXPECT_TRUE(FAILED(hr)) << i;
        EXPECT_EQ(item.vt, VT_I4) << i;
        EXPECT_EQ(item.lVal, 77) << i;
    }
    // The whole header but no audio: the header's attributes still read.
    test::writeFile(damaged, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + header + 6));
    com::Variant cut;
    EXPECT_EQ(read(damaged, cut), S_OK);
    com::Variant item;
    // The editor's own error comes through unchanged, so a caller can tell a missing file from a
    // damaged one.
    EXPECT_EQ(read(folder + "/none.wma", item), NS_E_FILE_NOT_FOUND);
    EXPECT_EQ(item.vt, VT_EMPTY);
    // The null result pointer is refused before the path is looked at, so it does not matter that
    // no such file was made.
    EXPECT_EQ(create()->readMetaData(const_cast<BSTR>(u"C:\\x.wma"), nullptr), E_POINTER);
}

// ---- writing -----------------------------------------------------------------------------------

VARIANT writeItem(std::initializer_list<std::pair<LONG, const char16_t*>> texts, ULONG year,
                  ULONG track) {
    // Builds the array that writeMetaData expects: an empty text in each of the seven text
    // positions, then the given texts over them, and the two numbers as VT_UI4. The result is a
    // plain VARIANT with no owner. The server destroys the array, so each item is good for one
    // call.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, MusicItem::kWriteCount);
    VARIANT* data = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    for (LONG i : {MusicItem::artist, MusicItem::album, MusicItem::genre, MusicItem::title,
                   MusicItem::comments, MusicItem::credits, MusicItem::notes}) {
        data[i].vt = VT_BSTR;
        data[i].bstrVal = SysAllocString(u"");
    }
    for (const auto& [i, s] : texts) {
        // The position already holds the empty text from the loop above, which would leak if it
        // were simply replaced.
        SysFreeString(data[i].bstrVal);
        data[i].bstrVal = SysAllocString(s);
    }
    data[MusicItem::year].vt = VT_UI4;
    data[MusicItem::year].ulVal = year;
    data[MusicItem::track].vt = VT_UI4;
    data[MusicItem::track].ulVal = track;
    SafeArrayUnaccessData(array);
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = array;
    return v;
}

TEST_F(AsfTaggerModule, AWrittenItemReadsBackInMutagenAndInOurReader) {
    // The file starts with both track attributes and a composer. The write has to replace the
    // first two and leave the third, which an item has no position for.
    peer("tag " + test::shellQuote(file) +
         " 'WM/TrackNumber=s:1/10' 'WM/Track=d:0' 'WM/Composer=s:Kept'");
    std::u16string path = windowsPath(file);
    using namespace MusicItem;
    // The server takes over the array: the test never frees it.
    ASSERT_EQ(create()->writeMetaData(const_cast<BSTR>(path.c_str()),
                                      writeItem({{artist, u"가수 Kim"},
                                                 {album, u"The Album"},
                                                 {genre, u"Pop"},
                                                 {title, u"제목 ✓"},
                                                 {comments, u"A comment"},
                                                 {credits, u"Not written"},
                                                 {notes, u"Not written either"}},
                                                1999, 9)),
              S_OK);
    auto t = mutagen(file);
    using V = std::vector<std::string>;
    EXPECT_EQ(t["Author"], V{"STRING:가수 Kim"});
    EXPECT_EQ(t["WM/AlbumTitle"], V{"STRING:The Album"});
    EXPECT_EQ(t["WM/Genre"], V{"STRING:Pop"});
    EXPECT_EQ(t["Title"], V{"STRING:제목 ✓"});
    EXPECT_EQ(t["Description"], V{"STRING:A comment"});
    EXPECT_EQ(t["WM/Year"], V{"STRING:1999"});
    // The old "1/10" is replaced as a whole: the item carries no total, so the new text is just
    // the number.
    EXPECT_EQ(t["WM/TrackNumber"], V{"STRING:9"});
    EXPECT_EQ(t["WM/Track"], V{"DWORD:8"}) << "0-based";
    EXPECT_EQ(t["WM/Composer"], V{"STRING:Kept"});
    // Eight attributes come from the item (author, album, genre, title, description, year and the
    // two track forms) and the ninth is the composer kept from before.
    EXPECT_EQ(t.size(), 9u) << "credits and notes are not written";

    com::Variant item;
    ASSERT_EQ(read(file, item), S_OK);
    EXPECT_EQ(text(item, artist), "가수 Kim");
    EXPECT_EQ(text(item, title), "제목 ✓");
    EXPECT_EQ(ui4(item, year), 1999u);
    // The file now holds "9" in WM/TrackNumber and 8 in WM/Track. The read gives 9 because
    // WM/TrackNumber takes precedence, as the reading cases above also require.
    EXPECT_EQ(ui4(item, track), 9u) << "the written track reads back";
}

// An empty text or a 0 means "not given", not "delete". Only the title is set here, so the other
// attributes must keep both value and type: the year stays a DWORD, although a written year would
// be text.
TEST_F(AsfTaggerModule, EmptyTextsAndZeroNumbersLeaveTheFileAlone) {
    peer("tag " + test::shellQuote(file) +
         " 'WM/Genre=s:Rock' 'Title=s:Old' 'WM/Year=d:2004' 'WM/TrackNumber=s:5'");
    std::u16string path = windowsPath(file);
    using namespace MusicItem;
    ASSERT_EQ(
        create()->writeMetaData(const_cast<BSTR>(path.c_str()), writeItem({{title, u"New"}}, 0, 0)),
        S_OK);
    auto t = mutagen(file);
    using V = std::vector<std::string>;
    EXPECT_EQ(t["Title"], V{"STRING:New"});
    EXPECT_EQ(t["WM/Genre"], V{"STRING:Rock"});
    EXPECT_EQ(t["WM/Year"], V{"DWORD:2004"});
    EXPECT_EQ(t["WM/TrackNumber"], V{"STRING:5"});
    // Uses count because operator[] would add the missing name to the map. A track of 0 must not
    // create the attribute either; as a 0-based number it would have no valid value.
    EXPECT_EQ(t.count("WM/Track"), 0u);
}

// Copyright, rating and description share one header object with title and author: writing the
// title must not bring the others into the file, empty.
TEST_F(AsfTaggerModule, EmptyTextsAddNoAttributeToAFileThatHadNone) {
    peer("tag " + test::shellQuote(file) + " 'WM/Composer=s:Kept'");
    auto before = mutagen(file);
    // Taken before the write so that the length and format mutagen reports can be compared once
    // the header has changed size.
    const std::string infoBefore = peer("info " + test::shellQuote(file));
    ASSERT_EQ(before.count("Description"), 0u);
    ASSERT_EQ(before.count("Copyright"), 0u);
    std::u16string path = windowsPath(file);
    ASSERT_EQ(create()->writeMetaData(const_cast<BSTR>(path.c_str()),
                                      writeItem({{MusicItem::title, u"New"}}, 0, 0)),
              S_OK);
    auto after = mutagen(file);
    EXPECT_EQ(after["Title"], std::vector<std::string>{"STRING:New"});
    // The title is the one intended difference. With it gone from both maps the rest must agree
    // exactly, so an added empty Description would be noticed, and so would a changed composer.
    after.erase("Title");
    before.erase("Title");
    EXPECT_EQ(after, before);
    // The audio after the shorter header is whole.
    EXPECT_EQ(peer("info " + test::shellQuote(file)), infoBefore);
    // Decodes the file to its end and discards the sound. ffmpeg is limited to errors and its
    // error stream is merged into the output, so an empty text means that each packet was still
    // found and readable.
    EXPECT_EQ(test::run("ffmpeg -v error -i " + test::shellQuote(file) + " -f null - 2>&1"), "");
}

// Read-only is the lack of write permission, also for root: nothing is written.
TEST_F(AsfTaggerModule, AReadOnlyFileIsNotWritten) {
    std::u16string path = windowsPath(file);
    // None of these modes has a write bit for anyone. They differ in who may read, and 0555 adds
    // execution, which must not be taken for permission to write.
    for (mode_t mode : {0444, 0400, 0555}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        const std::vector<std::uint8_t> before = test::readFile(file);
        // Made here: the registry that names the server is not the other user's to read.
        auto server = create();
        // Builds a new item for each call, because the server destroys the array it is given even
        // when it then refuses the file.
        auto write = [&] {
            return server->writeMetaData(const_cast<BSTR>(path.c_str()),
                                         writeItem({{MusicItem::title, u"New"}}, 2001, 2));
        };
        EXPECT_EQ(write(), E_FAIL);
        // Root may write in spite of the mode bits, so the check above shows that the server goes
        // by the mode itself. The second try runs as an ordinary user, who under 0400 cannot even
        // read the file. The error may then come from the open instead, so any failure counts; the
        // callback returns 0 for it.
        if (::geteuid() == 0) {
            EXPECT_EQ(talmo::testkit::runAsUnprivileged([&] { return FAILED(write()) ? 0 : 1; }),
                      0);
        }
        EXPECT_EQ(test::readFile(file), before);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The refused write must not have changed the permissions either. The mask removes the
        // file type bits from st_mode.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    ::chmod(file.c_str(), 0644);
}

// Items are checked before the file is opened, so a wrong item gives E_FAIL or E_INVALIDARG even
// for a good file. With a good item the error is the one from opening the file.
TEST_F(AsfTaggerModule, WrongItemsAndFilesAreRefused) {
    std::vector<std::uint8_t> before = test::readFile(file);
    std::u16string path = windowsPath(file);
    BSTR dest = const_cast<BSTR>(path.c_str());
    ComPtr<IPCAsfTagger6_CE001> server = create();

    VARIANT notArray;
    notArray.vt = VT_I4;
    notArray.lVal = 1;
    EXPECT_EQ(server->writeMetaData(dest, notArray), E_FAIL);

    // The type is right this time, but ten positions are too few for a write item, which gives the
    // other error code.
    VARIANT shortItem;
    shortItem.vt = VT_ARRAY | VT_VARIANT;
    shortItem.parray = SafeArrayCreateVector(VT_VARIANT, 0, 10);
    EXPECT_EQ(server->writeMetaData(dest, shortItem), E_INVALIDARG);

    VARIANT wrongType = writeItem({{MusicItem::title, u"T"}}, 0, 0);
    // Alters one position of an otherwise good item. The text has to be freed before the type
    // changes, since afterwards nothing would recognise the position as a string.
    VARIANT* data = static_cast<VARIANT*>(wrongType.parray->pvData);
    SysFreeString(data[MusicItem::artist].bstrVal);
    data[MusicItem::artist].vt = VT_R8;
    data[MusicItem::artist].dblVal = 1.5;
    EXPECT_EQ(server->writeMetaData(dest, wrongType), E_INVALIDARG);
    EXPECT_EQ(test::readFile(file), before);

    // From here on the items are valid, so the result comes from openEditor. The server has
    // already taken over the array by then, so it is released although no file was opened.
    std::u16string missing = windowsPath(folder + "/none.wma");
    EXPECT_EQ(server->writeMetaData(const_cast<BSTR>(missing.c_str()),
                                    writeItem({{MusicItem::title, u"T"}}, 0, 0)),
              NS_E_FILE_NOT_FOUND);
    std::string text = folder + "/text.wma";
    test::writeFile(text, {'a', 'b', 'c'});
    std::u16string textPath = windowsPath(text);
    EXPECT_EQ(server->writeMetaData(const_cast<BSTR>(textPath.c_str()),
                                    writeItem({{MusicItem::title, u"T"}}, 0, 0)),
              ASF_E_INVALIDHEADER);
    EXPECT_EQ(test::readFile(text), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// ---- the object, registration and lookup -------------------------------------------------------

TEST_F(AsfTaggerModule, AnswersItsDefaultInterfaceAndIDispatch) {
    ComPtr<IPCAsfTagger6_CE001> server = create();
    ASSERT_TRUE(server);
    void* p = nullptr;
    // The class does not list this interface among its own. Callers who want it get it through
    // createTagServer, as the lookup test below does.
    EXPECT_EQ(server->QueryInterface(IID_IMetaDataRW6_CE001, &p), E_NOINTERFACE);
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(server->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)),
              S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPCAsfTagger6_CE001), S_OK);
    // Extended error information is offered for the tagger's own interface and not for the
    // IDispatch it also answers to.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(
        server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
        S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID__IPCAsfTaggerEvents6_CE001,
                                             reinterpret_cast<IConnectionPoint**>(&point)),
              S_OK);

    peer("tag " + test::shellQuote(file) + " 'Title=s:By dispatch'");
    com::Variant arg(com::Bstr(windowsPath(file)));
    com::Variant result;
    // One positional argument and no named ones. The item that readMetaData returns through its
    // pointer arrives here as the call's result, so a script sees a function of the path.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    ASSERT_EQ(server->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(text(result, MusicItem::title), "By dispatch");
}

TEST_F(AsfTaggerModule, DllInstallAndTheLookupByExtension) {
    auto install = reinterpret_cast<DllInstallFn>(GetProcAddress(module, "DllInstall"));
    ASSERT_NE(install, nullptr);
    // The command line has to name a company and a product separated by a semicolon. A text
    // without one is refused.
    EXPECT_EQ(install(TRUE, u"XY"), E_FAIL);
    ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
    // The key is built from the two names given to DllInstall. Its Current value names the tagger
    // in use for the extension, and the subkey of that name holds the ProgID to create.
    const std::u16string ext = u"Software\\Talmo\\Talmo Hub\\Plugins\\MetaDataRW\\.wma";
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext, u"Current"), u"AsfTagger");
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext + u"\\AsfTagger", u"ProgID"),
              u"AsfTagger.PCAsfTagger6_CE001");
    EXPECT_EQ(readText(HKEY_CLASSES_ROOT,
                       u"CLSID\\{6CDF9450-6F76-4DB6-BB77-A4E31C138CDA}\\InprocServer32",
                       u"ThreadingModel"),
              u"Apartment");
    EXPECT_EQ(readText(HKEY_CLASSES_ROOT, u"AsfTagger.PCAsfTagger6_CE001\\CurVer", nullptr),
              u"AsfTagger.PCAsfTagger6_CE001.1");
    // The sizes are in bytes and include the final zero: "Talmo" is (5 + 1) * 2 = 12 and "Talmo
    // Hub" is (9 + 1) * 2 = 20. Both names must match those of the installation above.
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", REG_SZ, u"Talmo",
                    12);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", REG_SZ,
                    u"Talmo Hub", 20);
    peer("tag " + test::shellQuote(file) + " 'Title=s:Found'");
    // The registered key is .wma in small letters, so finding a server for SONG.WMA shows that the
    // case of the extension does not matter.
    std::string upper = folder + "/SONG.WMA";
    test::copyFile(file, upper);
    ComPtr<IMetaDataRW6_CE001> server;
    ASSERT_EQ(createTagServer(windowsPath(upper), server), S_OK);
    std::u16string path = windowsPath(upper);
    com::Variant item;
    ASSERT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), S_OK);
    EXPECT_EQ(text(item, MusicItem::title), "Found");
    ASSERT_EQ(install(FALSE, u"Talmo;Talmo Hub"), S_OK);
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext + u"\\AsfTagger", u"ProgID"), u"<missing>");
}

// ---- the format query --------------------------------------------------------------------------

// A reader that answers the open as told: never, with a status, or first asking for a second wait.
class FakeReader final : public IWMReader, public IWMOutputMediaProps {
  public:
    enum class Mode { silent, opened, failed, waitAgain };
    explicit FakeReader(Mode mode) : mode_(mode) {}

    HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The fake lives on the test's stack, so Release counts and never deletes. The count starts at
    // 0 and must be back at 0 once the query has let go of the reader and its output properties.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }

    // Any status is delivered before Open returns and on the caller's thread, whereas the real
    // reader reports from its own. A query therefore has to be ready for the status before it
    // calls Open, and must not lose one that comes before the wait begins.
    HRESULT Open(const WCHAR*, IWMReaderCallback* callback, void* context) override {
        switch (mode_) {
            case Mode::silent:
                break;
            case Mode::opened:
                callback->OnStatus(WMT_OPENED, S_OK, WMT_TYPE_DWORD, nullptr, context);
                break;
            case Mode::failed:
                callback->OnStatus(WMT_OPENED, E_FAIL, WMT_TYPE_DWORD, nullptr, context);
                break;
            case Mode::waitAgain:
                callback->OnStatus(WMT_OPENED, asf::kWaitAgainStatus, WMT_TYPE_DWORD, nullptr,
                                   context);
                break;
        }
        return S_OK;
    }
    HRESULT Close() override {
        ++closes;
        return S_OK;
    }
    HRESULT GetOutputCount(DWORD* n) override {
        *n = 1;
        return S_OK;
    }
    // The fake serves as its own output properties. The reference added here belongs to the
    // caller, and a missing Release would show up in refs.
    HRESULT GetOutputProps(DWORD, IWMOutputMediaProps** props) override {
        AddRef();
        *props = this;
        return S_OK;
    }
    HRESULT SetOutputProps(DWORD, IWMOutputMediaProps*) override { return E_NOTIMPL; }
    HRESULT GetOutputFormatCount(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetOutputFormat(DWORD, DWORD, IWMOutputMediaProps**) override { return E_NOTIMPL; }
    HRESULT Start(QWORD, QWORD, float, void*) override { return E_NOTIMPL; }
    HRESULT Stop() override { return E_NOTIMPL; }
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Resume() override { return E_NOTIMPL; }
    HRESULT GetType(GUID*) override { return E_NOTIMPL; }
    // Puts the media type and, right behind it, the wave format into the caller's block. The block
    // must have room for both; the incoming size is not looked at.
    HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) override {
        // The numbers agree with each other: 6 channels of 16 bits make 12 bytes per sample frame,
        // and 48000 * 12 = 576000 bytes per second.
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 6, 48000, 576000, 12, 16, 0};
        std::memset(type, 0, sizeof *type);
        type->formattype = WMFORMAT_WaveFormatEx;
        type->cbFormat = sizeof format;
        type->pbFormat = reinterpret_cast<BYTE*>(type) + sizeof *type;
        std::memcpy(type->pbFormat, &format, sizeof format);
        *size = sizeof *type + sizeof format;
        return S_OK;
    }
    HRESULT SetMediaType(WM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT GetStreamGroupName(WCHAR*, WORD*) override { return E_NOTIMPL; }
    HRESULT GetConnectionName(WCHAR*, WORD*) override { return E_NOTIMPL; }

    int refs = 0;
    int closes = 0;

  private:
    Mode mode_;
};

TEST(AsfFormatQuery, TheWaitForTheOpenIsBounded) {
    struct Case {
        FakeReader::Mode mode;
        ULONG rate, channels;
    } cases[] = {
        {FakeReader::Mode::opened, 48000, 6},
        {FakeReader::Mode::failed, 0, 0},
        {FakeReader::Mode::waitAgain, 0, 0},  // the status stays the same: a failure
        {FakeReader::Mode::silent, 0, 0},
    };
    for (const Case& c : cases) {
        FakeReader reader(c.mode);
        // Starting from 1 shows that the query itself writes the zeros of the failing cases and
        // does not just leave the variables alone.
        ULONG rate = 1, channels = 1;
        auto start = std::chrono::steady_clock::now();
        // A wait of 300 ms stands in for the 30 seconds of kOpenWaitMs, so the silent case ends
        // quickly.
        asf::queryFormat(&reader, u"C:\\x.wma", 300, rate, channels);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(reader.closes, 1) << "the reader is closed whatever happened";
        EXPECT_EQ(reader.refs, 0);
        if (c.mode == FakeReader::Mode::silent) {
            // The silent reader has to use up the whole wait, but the call must still return. The
            // upper bound is generous because a busy machine may wake the thread late.
            EXPECT_GE(waited, std::chrono::milliseconds(300));
            EXPECT_LT(waited, std::chrono::seconds(5));
        }
        // A query left unfinished (the header could not be read) still closes its reader, once.
        FakeReader left(c.mode);
        { asf::FormatQuery query(&left, u"C:\\x.wma"); }
        EXPECT_EQ(left.closes, 1);
        EXPECT_EQ(left.refs, 0);
        FakeReader twice(c.mode);
        {
            asf::FormatQuery query(&twice, u"C:\\x.wma");
            query.finish(300, rate, channels);
            // Even for the reader that opened, where the first call gives 48000, the second gives
            // 0. The destructor then finds the query finished, so closes stays at 1.
            query.finish(300, rate, channels);
            EXPECT_EQ(rate, 0u) << "a second finish has nothing to tell";
        }
        EXPECT_EQ(twice.closes, 1);
    }
}

// ---- numbers from texts ------------------------------------------------------------------------

TEST(AsfNumbers, YearsAndTracksFromTexts) {
    // The two columns differ where the four-character limit matters. " 1999" is cut to " 199" for
    // the year and gives 199, while the track reads the whole text. "12345" gives 1234 and 12345.
    // Reading stops at the first character that is not a digit, so "7/12" is 7 for both, and a
    // track too large for 32 bits becomes the largest value, 0xFFFFFFFF.
    struct Case {
        const char16_t* text;
        ULONG year, track;
    } cases[] = {
        {u"2004", 2004, 2004},
        {u"2004-05-01", 2004, 2004},
        {u"7/12", 7, 7},
        {u" 1999", 199, 1999},
        {u"-5", 0, 0},
        {u"abc", 0, 0},
        {u"", 0, 0},
        {u"0000", 0, 0},
        {u"12345", 1234, 12345},
        {u"99999999999", 9999, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asf::yearFromText(c.text), c.year) << toUtf8(c.text);
        EXPECT_EQ(asf::trackFromText(c.text), c.track) << toUtf8(c.text);
    }
}

}  // namespace
}  // namespace talmo::tags
