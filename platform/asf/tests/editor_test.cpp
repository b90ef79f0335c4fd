// The metadata editor: attributes written by mutagen read back through IWMHeaderInfo, ours read
// back by mutagen, the header's own attributes, safe saving and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "peer.h"
#include "win/comutil.h"
#include "win/drives.h"
#include "win/volume_guard.h"
#include "win/wmsdk.h"

namespace talmo::asf {
namespace {

using com::ComPtr;
using test::quote;

// One attribute as a test reads it: the result code, the type and the raw bytes. hr starts as
// E_FAIL, so a Value that no read has filled does not look like a success.
struct Value {
    HRESULT hr = E_FAIL;
    WMT_ATTR_DATATYPE type = WMT_TYPE_BINARY;
    std::vector<BYTE> bytes;

    // Joins the bytes in pairs, low byte first, into UTF-16 units and stops at the first zero unit
    // or at the end of the data. An odd last byte is ignored and an empty value gives an empty
    // text. The terminator is not part of the result, so tests that care about it look at
    // bytes.size().
    std::u16string text() const {
        std::u16string out;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (!c) break;
            out += c;
        }
        return out;
    }
    // Reads the bytes as a little-endian integer of whatever width came back, so the same call
    // serves WORD, BOOL, DWORD and QWORD. The bytes 01 02 give 0x0201 = 513. Bytes past the eighth
    // are ignored, and an empty value gives 0, so hr has to be checked first.
    std::uint64_t number() const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
            v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        return v;
    }
};

// Reads in two steps: a call with a null buffer asks for the length, then a second call fills a
// buffer of that size. If the first call fails, its code is returned with no bytes, which is how
// tests see ASF_E_NOTFOUND. The stream number is a by-value parameter because the interface takes
// its address.
Value get(IWMHeaderInfo* info, const char16_t* name, WORD stream = 0) {
    Value v;
    WORD length = 0;
    v.hr = info->GetAttributeByName(&stream, name, &v.type, nullptr, &length);
    if (FAILED(v.hr)) return v;
    v.bytes.resize(length);
    v.hr = info->GetAttributeByName(&stream, name, &v.type, v.bytes.data(), &length);
    // The second call may change the length, so the buffer is cut to what it reported.
    v.bytes.resize(length);
    return v;
}

// Sets a string with its terminator counted in the length. The view is copied first because a
// string_view need not end in a zero. The byte length has to fit a WORD, so the text may have at
// most 0x7FFE units: (0x7FFE + 1) * 2 = 0xFFFE.
HRESULT setText(IWMHeaderInfo* info, const char16_t* name, std::u16string_view text,
                WORD stream = 0) {
    std::u16string terminated(text);
    return info->SetAttribute(stream, name, WMT_TYPE_STRING,
                              reinterpret_cast<const BYTE*>(terminated.c_str()),
                              static_cast<WORD>((terminated.size() + 1) * 2));
}

// The length passed is the size of T, so T has to have the width that the attribute type calls
// for: BOOL and DWORD are 4 bytes, WORD is 2, QWORD is 8. Callers name T explicitly, since a plain
// literal such as 9 would be deduced as a 4-byte int.
template <class T>
HRESULT setNumber(IWMHeaderInfo* info, const char16_t* name, WMT_ATTR_DATATYPE type, T value) {
    return info->SetAttribute(0, name, type, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// An editor with its header interface. info stays empty unless Open succeeded, so tests assert hr
// before they use it. The two pointers hold the references, and both are released when the struct
// goes out of scope.
struct Opened {
    ComPtr<IWMMetadataEditor> editor;
    ComPtr<IWMHeaderInfo> info;
    HRESULT hr = E_FAIL;
};

// Opens a native path through its Windows form. The checks are EXPECT and not ASSERT because
// gtest's ASSERT macros return without a value, which a function returning Opened cannot do. The
// result of Open is handed back unchecked, as some callers expect it to fail.
Opened open(const std::string& native) {
    Opened o;
    EXPECT_EQ(WMCreateEditor(&o.editor), S_OK);
    o.hr = o.editor->Open(test::windowsPath(native).c_str());
    if (SUCCEEDED(o.hr)) {
        EXPECT_EQ(o.editor.queryInterface(o.info), S_OK);
    }
    return o;
}

// gtest builds a new fixture for each test, and SetUp puts a new copy of the fixture song in
// place, so the tests may rewrite it freely. folder has to be declared before file, whose
// initialiser uses it. Several tests expect a listing of the folder to show song.wma alone, so a
// further file made here would break them.
class Editor : public ::testing::Test {
  protected:
    std::string folder = test::scratch();
    std::string file = folder + "/song.wma";
    void SetUp() override { test::copyFile(test::wmaFixture("3.5", 2, 44100, "128k"), file); }
};

// ---- reading -----------------------------------------------------------------------------------

TEST_F(Editor, ReadsWhatMutagenWrote) {
    // The letter after the equals sign picks the type that mutagen writes: s string, d DWORD, q
    // QWORD, w WORD, b BOOL and x binary in hex.
    test::peer("tag " + quote(file) + " 'Title=s:Ünïcødé 제목' 'Author=s:The Artist' " +
               "'WM/AlbumTitle=s:Album' 'WM/Year=d:2004' 'WM/TrackNumber=s:7/12' " +
               "'WM/Track=d:6' 'WM/Q=q:123456789012' 'WM/W=w:513' 'WM/B=b:1' 'WM/X=x:00ff10'");
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    // Strings are compared by text and the other types by number; the field that does not apply
    // stays empty or 0. The binary value is compared as a number too: the bytes 00 ff 10 read low
    // byte first give 0x10ff00.
    struct Case {
        const char16_t* name;
        WMT_ATTR_DATATYPE type;
        std::u16string text;
        std::uint64_t number;
    } cases[] = {
        {u"Title", WMT_TYPE_STRING, u"Ünïcødé 제목", 0},
        {u"Author", WMT_TYPE_STRING, u"The Artist", 0},
        {u"WM/AlbumTitle", WMT_TYPE_STRING, u"Album", 0},
        {u"WM/TrackNumber", WMT_TYPE_STRING, u"7/12", 0},
        {u"WM/Year", WMT_TYPE_DWORD, u"", 2004},
        {u"WM/Track", WMT_TYPE_DWORD, u"", 6},
        {u"WM/Q", WMT_TYPE_QWORD, u"", 123456789012ull},
        {u"WM/W", WMT_TYPE_WORD, u"", 513},
        {u"WM/B", WMT_TYPE_BOOL, u"", 1},
        {u"WM/X", WMT_TYPE_BINARY, u"", 0x10ff00},
    };
    for (const Case& c : cases) {
        Value v = get(o.info.get(), c.name);
        // Stops at the first attribute that cannot be read, since its type and bytes would mean
        // nothing.
        ASSERT_EQ(v.hr, S_OK) << toUtf8(c.name);
        EXPECT_EQ(v.type, c.type) << toUtf8(c.name);
        if (c.type == WMT_TYPE_STRING) {
            EXPECT_EQ(v.text(), c.text);
            // "The Artist" has 10 units, so 22 bytes are expected. text() alone would not notice a
            // missing terminator.
            EXPECT_EQ(v.bytes.size(), (c.text.size() + 1) * 2) << "length counts the terminator";
        } else {
            EXPECT_EQ(v.number(), c.number) << toUtf8(c.name);
        }
    }
    // number() hides the width, so the widths are checked apart. A BOOL comes back as 4 bytes,
    // like the Win32 type, not as 2 like a WORD.
    EXPECT_EQ(get(o.info.get(), u"WM/Q").bytes.size(), 8u);
    EXPECT_EQ(get(o.info.get(), u"WM/W").bytes.size(), 2u);
    EXPECT_EQ(get(o.info.get(), u"WM/B").bytes.size(), 4u);
    EXPECT_EQ(get(o.info.get(), u"WM/Genre").hr, ASF_E_NOTFOUND);
    EXPECT_EQ(get(o.info.get(), u"Title", 1).hr, ASF_E_NOTFOUND) << "stream 1 has no title";
}

TEST_F(Editor, TheHeaderGivesDurationBitrateAndProtection) {
    // mutagen parses the same untouched file on its own, so the expected length and bitrate need
    // not be written into the test.
    test::Info mutagen = test::mutagenInfo(file);
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    Value duration = get(o.info.get(), u"Duration");
    ASSERT_EQ(duration.hr, S_OK);
    EXPECT_EQ(duration.type, WMT_TYPE_QWORD);
    // Duration counts units of 100 ns, hence the division by 1e7: 3.5 seconds is 35000000. The
    // tolerance of 0.001 s allows for rounding in mutagen's figure.
    EXPECT_NEAR(static_cast<double>(duration.number()) / 1e7, mutagen.length, 0.001);
    Value bitrate = get(o.info.get(), u"Bitrate");
    ASSERT_EQ(bitrate.hr, S_OK);
    EXPECT_EQ(bitrate.type, WMT_TYPE_DWORD);
    EXPECT_EQ(static_cast<long>(bitrate.number()), mutagen.bitrate);
    Value prot = get(o.info.get(), u"Is_Protected");
    ASSERT_EQ(prot.hr, S_OK);
    EXPECT_EQ(prot.type, WMT_TYPE_BOOL);
    EXPECT_EQ(prot.number(), 0u);
    // Seekable: the file properties' flag bit 1, as the bytes of the file say.
    const std::string flags =
        test::run("/usr/bin/python3 -c " +
                  quote("import sys; d=open(sys.argv[1],'rb').read(); "
                        "g=bytes.fromhex('a1dcab8c47a9cf118ee400c00c205365'); i=d.index(g); "
                        "print(int.from_bytes(d[i+88:i+92],'little') >> 1 & 1)") +
                  " " + quote(file));
    // The script above finds the object by its identifier and reads the 4 flag bytes at offset 88
    // from there: 24 bytes of object header, a 16-byte file identifier and six 8-byte fields come
    // first.
    Value seekable = get(o.info.get(), u"Seekable");
    ASSERT_EQ(seekable.hr, S_OK);
    EXPECT_EQ(seekable.type, WMT_TYPE_BOOL);
    // Python's print ends the line, so the newline is added to the number before comparing.
    EXPECT_EQ(std::to_string(seekable.number()) + "\n", flags);
    // Read-only.
    EXPECT_EQ(setNumber<QWORD>(o.info.get(), u"Duration", WMT_TYPE_QWORD, 1), E_ACCESSDENIED);
    // A DWORD has the 4 bytes that a BOOL value needs, so the length is right and the refusal
    // comes from the name.
    EXPECT_EQ(setNumber<DWORD>(o.info.get(), u"Seekable", WMT_TYPE_BOOL, 0), E_ACCESSDENIED);

    // The peer writes the protected song to a second file, so Is_Protected is seen as 0 on the
    // original above and as 1 here.
    std::string locked = folder + "/locked.wma";
    test::peer("protect " + quote(file) + " " + quote(locked));
    Opened p = open(locked);
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_EQ(get(p.info.get(), u"Is_Protected").number(), 1u);
}

TEST_F(Editor, BuffersLengthsAndIndexes) {
    test::peer("tag " + quote(file) + " 'Title=s:Twelve chars'");
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    WORD stream = 0, length = 10;
    WMT_ATTR_DATATYPE type;
    BYTE small[10];
    // The buffer holds 10 bytes, but the title needs 12 characters and a terminator, 13 * 2 = 26
    // bytes. The call has to fail and still report that length, so that a caller can allocate and
    // try again.
    EXPECT_EQ(o.info->GetAttributeByName(&stream, u"Title", &type, small, &length),
              ASF_E_BUFFERTOOSMALL);
    EXPECT_EQ(length, 26) << "the needed length";

    WORD count = 0;
    ASSERT_EQ(o.info->GetAttributeCount(0, &count), S_OK);
    bool sawTitle = false;
    // Walks the attributes of stream 0 the way a caller without names does: first a call with null
    // buffers for both lengths, then one that fills them.
    for (WORD i = 0; i < count; ++i) {
        WORD nameLength = 0, valueLength = 0;
        ASSERT_EQ(o.info->GetAttributeByIndex(i, &stream, nullptr, &nameLength, &type, nullptr,
                                              &valueLength),
                  S_OK);
        // The name length counts UTF-16 units including the terminator, while the value length
        // counts bytes. The terminator is cut off below, since a u16string that kept it would not
        // equal u"Title".
        std::u16string name(nameLength, u'\0');
        std::vector<BYTE> value(valueLength);
        ASSERT_EQ(o.info->GetAttributeByIndex(i, &stream, name.data(), &nameLength, &type,
                                              value.data(), &valueLength),
                  S_OK);
        name.resize(nameLength - 1);
        if (name == u"Title") sawTitle = true;
    }
    EXPECT_TRUE(sawTitle);
    WORD nameLength = 0, valueLength = 0;
    // Indexes run from 0 to count - 1, so count itself is the first one refused.
    EXPECT_EQ(o.info->GetAttributeByIndex(count, &stream, nullptr, &nameLength, &type, nullptr,
                                          &valueLength),
              E_INVALIDARG);
    // A stream without attributes is no error: the call succeeds and the count is 0.
    EXPECT_EQ(o.info->GetAttributeCount(5, &count), S_OK);
    EXPECT_EQ(count, 0);
}

// ---- writing -----------------------------------------------------------------------------------

// A save on a player's volume that must be checked (or whose read failed) is refused by the file
// layer's guard before anything is written: the song keeps its bytes and no temporary is left.
TEST_F(Editor, ASaveOnAGuardedPlayerVolumeIsRefusedAndWritesNothing) {
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    // Makes the scratch folder a removable drive P:, so that a guard on P: covers the song. The
    // variables take effect through refreshDrives, so they are set before it is called.
    setenv("TALMO_DRIVES", ("P=" + folder + ":removable").c_str(), 1);
    fs::refreshDrives();
    const auto readFile = [&] { return test::run("sha256sum " + quote(file)); };
    const std::string before = readFile();
    const struct {
        const char* what;
        fs::VolumeRead::Kind read;
        HRESULT refused;
    } rows[] = {
        {"must be checked", fs::VolumeRead::Damaged, HRESULT_FROM_WIN32(ERROR_DISK_CORRUPT)},
        {"its read failed", fs::VolumeRead::Failed, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Takes away the guard of the row before, so that the new one starts afresh. The lambda
        // copies the kind of read and keeps no reference to the row.
        fs::unguardVolume(u"P:\\");
        fs::guardVolume(u"P:\\", [read = row.read] { return fs::VolumeRead(read); });
        Opened o = open(file);
        // Opening and setting succeed under the guard, as they change nothing on the volume; the
        // refusal comes with Flush.
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(setText(o.info.get(), u"Title", u"Not written"), S_OK);
        EXPECT_EQ(o.editor->Flush(), row.refused);
        EXPECT_EQ(readFile(), before);
        // ls -A lists names that begin with a dot as well, so a hidden temporary file would show
        // up too.
        EXPECT_EQ(test::run("ls -A " + quote(folder)), "song.wma\n");
    }
    // Sound: the same save goes through.
    fs::unguardVolume(u"P:\\");
    fs::guardVolume(u"P:\\", [] { return fs::VolumeRead(true); });
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Title", u"Written"), S_OK);
    EXPECT_EQ(o.editor->Flush(), S_OK);
    EXPECT_EQ(test::mutagenAttributes(file)["Title"], std::vector<std::string>{"STRING:Written"});
    // The guard and the drive variable belong to the process and not to the fixture, so they are
    // taken back here; otherwise later tests would still see P: mapped to this folder.
    fs::unguardVolume(u"P:\\");
    unsetenv("TALMO_DRIVES");
    fs::refreshDrives();
}

TEST_F(Editor, WrittenAttributesReadBackInMutagen) {
    // Two values under one name show that setting WM/Genre replaces both and does not add a third.
    // WM/Keep is not touched below and has to survive the save.
    test::peer("tag " + quote(file) + " 'WM/Genre=s:Old' 'WM/Genre=s:Older' 'WM/Keep=s:kept'");
    ::chmod(file.c_str(), 0640);
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Title", u"새 제목 ✓"), S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Author", u"Someone"), S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Description", u"A comment"), S_OK);
    EXPECT_EQ(setText(o.info.get(), u"WM/Genre", u"Rock"), S_OK);
    EXPECT_EQ(setText(o.info.get(), u"WM/TrackNumber", u"3"), S_OK);
    EXPECT_EQ(setNumber<DWORD>(o.info.get(), u"WM/Track", WMT_TYPE_DWORD, 2), S_OK);
    // 1 << 40 does not fit 32 bits, so a value cut to a DWORD on the way would come out as 0.
    EXPECT_EQ(setNumber<QWORD>(o.info.get(), u"WM/Big", WMT_TYPE_QWORD, 1ull << 40), S_OK);
    EXPECT_EQ(setNumber<WORD>(o.info.get(), u"WM/Small", WMT_TYPE_WORD, 9), S_OK);
    EXPECT_EQ(setNumber<BOOL>(o.info.get(), u"WM/Flag", WMT_TYPE_BOOL, TRUE), S_OK);
    // The blob starts with a zero byte, so code that handled it as text would lose it.
    const BYTE blob[] = {0, 1, 2, 0xfe};
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Blob", WMT_TYPE_BINARY, blob, sizeof blob), S_OK);
    // Set on stream 1 and not on the file as a whole; mutagen's output shows that as the suffix
    // ":s1".
    EXPECT_EQ(setText(o.info.get(), u"WM/PerStream", u"two", 1), S_OK);
    // Read back before saving.
    EXPECT_EQ(get(o.info.get(), u"WM/Genre").text(), u"Rock");
    ASSERT_EQ(o.editor->Flush(), S_OK);
    EXPECT_EQ(o.editor->Close(), E_UNEXPECTED) << "Flush closed the editor";

    auto tags = test::mutagenAttributes(file);
    using V = std::vector<std::string>;
    EXPECT_EQ(tags["Title"], V{"STRING:새 제목 ✓"});
    EXPECT_EQ(tags["Author"], V{"STRING:Someone"});
    EXPECT_EQ(tags["Description"], V{"STRING:A comment"});
    EXPECT_EQ(tags["WM/Genre"], V{"STRING:Rock"}) << "both old values replaced";
    EXPECT_EQ(tags["WM/TrackNumber"], V{"STRING:3"});
    EXPECT_EQ(tags["WM/Track"], V{"DWORD:2"});
    EXPECT_EQ(tags["WM/Big"], V{"QWORD:1099511627776"});
    EXPECT_EQ(tags["WM/Small"], V{"WORD:9"});
    EXPECT_EQ(tags["WM/Flag"], V{"BOOL:1"});
    EXPECT_EQ(tags["WM/Blob"], V{"BINARY:000102fe"});
    EXPECT_EQ(tags["WM/PerStream"], V{"STRING:two:s1"});
    EXPECT_EQ(tags["WM/Keep"], V{"STRING:kept"});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also carries. The mode was set to 0640
    // before the save, so that it can be told from the 0644 that a new file often gets.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replacement keeps the permissions";
    EXPECT_EQ(test::run("ls -A " + quote(folder)), "song.wma\n") << "no temporary file left";
    // Still a playable file of the same length.
    EXPECT_NEAR(test::mutagenInfo(file).length, 3.5, 0.1);
}

TEST_F(Editor, AttributesDeletedByIndexAreGoneAfterFlush) {
    test::peer("tag " + quote(file) + " 'Title=s:Old' 'WM/Genre=s:One' 'WM/Genre=s:Two' " +
               "'WM/Track=d:4' 'WM/Keep=s:kept'");
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    ComPtr<IWMHeaderInfo3> info3;
    // IWMHeaderInfo3 comes from the same editor object, so deletions made through it are seen by
    // o.info and saved by the same Flush.
    ASSERT_EQ(o.editor.queryInterface(info3), S_OK);
    WORD count = 0;
    // With no index buffer the call reports how many attributes carry the name. The count is then
    // passed back in as the capacity of the array.
    ASSERT_EQ(info3->GetAttributeIndices(0, u"WM/Genre", nullptr, nullptr, &count), S_OK);
    ASSERT_EQ(count, 2);
    WORD indexes[2] = {};
    WORD tooFew = 1;
    // One slot for two matches has to be refused; a caller given a partial list would delete one
    // value and leave the other.
    EXPECT_EQ(info3->GetAttributeIndices(0, u"WM/Genre", nullptr, indexes, &tooFew),
              ASF_E_BUFFERTOOSMALL);
    ASSERT_EQ(info3->GetAttributeIndices(0, u"WM/Genre", nullptr, indexes, &count), S_OK);
    // The last first: the indexes before it stay valid.
    EXPECT_EQ(info3->DeleteAttribute(0, indexes[1]), S_OK);
    EXPECT_EQ(info3->DeleteAttribute(0, indexes[0]), S_OK);
    // Each index is looked up just before it is used, because the deletion before it may have
    // moved the ones behind. Duration has an index like the rest, but it belongs to the header and
    // cannot be deleted.
    for (const char16_t* name : {u"WM/Track", u"Title", u"Duration"}) {
        WORD one = 1, at = 0;
        ASSERT_EQ(info3->GetAttributeIndices(0, name, nullptr, &at, &one), S_OK);
        ASSERT_EQ(one, 1);
        EXPECT_EQ(info3->DeleteAttribute(0, at),
                  std::u16string_view(name) == u"Duration" ? E_ACCESSDENIED : S_OK);
    }
    EXPECT_EQ(info3->DeleteAttribute(0, 0xFFF0), E_INVALIDARG);
    EXPECT_EQ(get(o.info.get(), u"WM/Genre").hr, ASF_E_NOTFOUND);
    ASSERT_EQ(o.editor->Flush(), S_OK);
    EXPECT_EQ(info3->DeleteAttribute(0, 0), E_UNEXPECTED) << "Flush closed the editor";

    auto tags = test::mutagenAttributes(file);
    EXPECT_EQ(tags.count("WM/Genre"), 0u);
    EXPECT_EQ(tags.count("WM/Track"), 0u);
    // A deleted title may be absent or be left as an empty text; both count as deleted.
    EXPECT_TRUE(tags.count("Title") == 0 || tags["Title"] == std::vector<std::string>{"STRING:"});
    EXPECT_EQ(tags["WM/Keep"], std::vector<std::string>{"STRING:kept"});
}

// Reads 8 bytes from the highest down, so that the first byte in the file ends up lowest. at()
// throws when the data is too short, which fails the test instead of reading past the end.
std::uint64_t le64At(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return v;
}

// Whatever the save does to the header, the bytes after it are the old file's, unchanged.
TEST_F(Editor, ASaveKeepsTheDataAfterTheHeader) {
    // 20000 units and a terminator make 40002 bytes, a large value that still fits the 16-bit
    // length used by setText.
    const std::u16string lyrics(20000, u'x');
    struct Case {
        const char* what;
        const char16_t* name;
        std::u16string text;
    } cases[] = {
        {"a text that grows the header", u"Title", u"A longer title than the fixture had"},
        {"an empty text the file did not have", u"Description", u""},
        {"a value of tens of KB", u"WM/Lyrics", lyrics},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from the fixture, so that a case does not see the header the case before it
        // left behind.
        test::copyFile(test::wmaFixture("3.5", 2, 44100, "128k"), file);
        const std::vector<unsigned char> before = test::readBytes(file);
        // The size follows the 16-byte identifier of the header object and covers the whole
        // object, so it is also the offset of the first byte after the header.
        const std::uint64_t oldHeader = le64At(before, 16);
        Opened o = open(file);
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(setText(o.info.get(), c.name, c.text), S_OK);
        ASSERT_EQ(o.editor->Flush(), S_OK);

        const std::vector<unsigned char> after = test::readBytes(file);
        const std::uint64_t newHeader = le64At(after, 16);
        ASSERT_LE(newHeader, after.size());
        // A header that grows by n bytes moves the data by n. The tails are therefore measured and
        // compared from each file's own header size, not at equal offsets.
        EXPECT_EQ(after.size() - newHeader, before.size() - oldHeader);
        EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(oldHeader),
                               before.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(newHeader)))
            << "the data after the header changed";
        EXPECT_NEAR(test::mutagenInfo(file).length, 3.5, 0.1);
        EXPECT_EQ(test::run("ls -A " + quote(folder)), "song.wma\n") << "no temporary file left";
    }
}

TEST_F(Editor, CloseDropsChangesAndFlushKeepsOthersChanges) {
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Title", u"Dropped"), S_OK);
    EXPECT_EQ(o.editor->Close(), S_OK);
    EXPECT_EQ(test::mutagenAttributes(file).count("Title"), 0u);

    // Another program changes the file after our Open: only our names are rewritten.
    Opened p = open(file);
    ASSERT_EQ(p.hr, S_OK);
    test::peer("tag " + quote(file) + " 'WM/Composer=s:Other program'");
    EXPECT_EQ(setText(p.info.get(), u"WM/AlbumTitle", u"Mine"), S_OK);
    // Flush has to apply the changes to the file as it is on disk now. Writing back the header
    // that was read at Open would lose WM/Composer.
    ASSERT_EQ(p.editor->Flush(), S_OK);
    auto tags = test::mutagenAttributes(file);
    EXPECT_EQ(tags["WM/Composer"], std::vector<std::string>{"STRING:Other program"});
    EXPECT_EQ(tags["WM/AlbumTitle"], std::vector<std::string>{"STRING:Mine"});
}

TEST_F(Editor, RefusedValues) {
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    DWORD d = 1;
    const auto* p = reinterpret_cast<const BYTE*>(&d);
    // The length has to match the type: a DWORD of 2 bytes is refused here and a QWORD of 4 bytes
    // on the next line.
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Track", WMT_TYPE_DWORD, p, 2), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Track", WMT_TYPE_QWORD, p, 4), E_INVALIDARG);
    // Title takes text, so a well-formed DWORD is refused because of the name.
    EXPECT_EQ(o.info->SetAttribute(0, u"Title", WMT_TYPE_DWORD, p, 4), E_INVALIDARG);
    // Three bytes cannot be a whole number of UTF-16 units.
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Odd", WMT_TYPE_STRING, p, 3), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, nullptr, WMT_TYPE_DWORD, p, 4), E_INVALIDARG);
    // The value is well formed; the different code tells a read-only attribute apart from a bad
    // argument.
    EXPECT_EQ(o.info->SetAttribute(0, u"Bitrate", WMT_TYPE_DWORD, p, 4), E_ACCESSDENIED);
    // Stream numbers in ASF have 7 bits, so 127 is the highest and 200 cannot be stored.
    EXPECT_EQ(o.info->SetAttribute(200, u"WM/X", WMT_TYPE_DWORD, p, 4), E_INVALIDARG);
    // A string without a terminator inside its length is taken as it stands.
    const char16_t raw[] = {u'a', u'b'};
    EXPECT_EQ(
        o.info->SetAttribute(0, u"WM/Raw", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(raw), 4),
        S_OK);
    EXPECT_EQ(get(o.info.get(), u"WM/Raw").text(), u"ab");
    // Four bytes went in and six come back: a terminator was added, so readers can rely on finding
    // one.
    EXPECT_EQ(get(o.info.get(), u"WM/Raw").bytes.size(), 6u);
}

// A string whose terminator no longer fits the 16-bit length: refused, so that no value is kept
// that could not be read back, nor a title whose length field wraps to 0 when saved.
TEST_F(Editor, AStringMustLeaveRoomForItsTerminator) {
    test::peer("tag " + quote(file) + " 'Title=s:Old' 'Author=s:Someone'");
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    std::u16string longest(0x7FFF, u'a');  // 0xFFFE bytes without a terminator
    // ASF keeps the title in a fixed field of the content description and the album title as a
    // named record, so the limit is tried on both kinds.
    for (const char16_t* name : {u"Title", u"WM/AlbumTitle"}) {
        EXPECT_EQ(o.info->SetAttribute(0, name, WMT_TYPE_STRING,
                                       reinterpret_cast<const BYTE*>(longest.data()), 0xFFFE),
                  E_INVALIDARG)
            << toUtf8(name);
    }
    // With its terminator inside the length, the longest text that fits is taken.
    std::u16string fits(0x7FFE, u'b');
    EXPECT_EQ(setText(o.info.get(), u"Title", fits), S_OK);
    ASSERT_EQ(o.editor->Flush(), S_OK);
    auto tags = test::mutagenAttributes(file);
    ASSERT_EQ(tags["Title"].size(), 1u);
    EXPECT_EQ(tags["Title"][0], "STRING:" + std::string(0x7FFE, 'b'));
    // The author is stored beside the title, so its survival shows that the very long title did
    // not upset the fields around it.
    EXPECT_EQ(tags["Author"], std::vector<std::string>{"STRING:Someone"});
}

// A file that cannot be written: the Flush fails and the file stays as it was.
TEST_F(Editor, AReadOnlyFileIsLeftAlone) {
    std::string sub = folder + "/ro";
    test::run("mkdir -p " + quote(sub));
    std::string path = sub + "/song.wma";
    test::copyFile(file, path);
    // A read-only mount made for the test goes again however the test ends.
    struct Mount {
        std::string folder;
        bool mounted = false;
        ~Mount() {
            if (mounted) test::run("umount " + quote(folder) + " 2>/dev/null");
        }
    } mount{sub};
    // Root may write to a file whatever its mode, so for root the refusal has to come from a
    // read-only mount. The folder is bound onto itself first, so that the remount affects this
    // folder and not the file system it lies on.
    if (::geteuid() == 0) {
        int status = 0;
        test::run("mount --bind " + quote(sub) + " " + quote(sub) + " 2>/dev/null && mount -o " +
                      "remount,ro,bind " + quote(sub) + " " + quote(sub) + " 2>/dev/null",
                  &status);
        mount.mounted = true;  // the bind mount may stand even when the remount failed
        if (status != 0)
            GTEST_SKIP() << "permissions do not apply to root and mounting is not allowed";
    } else {
        ::chmod(path.c_str(), 0444);
    }
    std::vector<unsigned char> before = test::readBytes(path);
    Opened o = open(path);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Title", u"Never"), S_OK);
    // Without root the folder itself stays writable, so replacing the song by a rename would work
    // even though its mode is 0444. Flush has to respect the file's own mode and not just the
    // folder's.
    EXPECT_EQ(o.editor->Flush(), E_ACCESSDENIED);
    EXPECT_EQ(test::readBytes(path), before);
    EXPECT_EQ(test::run("ls -A " + quote(sub)), "song.wma\n");
}

// ---- damaged and missing files -----------------------------------------------------------------

TEST_F(Editor, MissingDamagedAndForeignFiles) {
    ComPtr<IWMMetadataEditor> editor;
    ASSERT_EQ(WMCreateEditor(&editor), S_OK);
    EXPECT_EQ(editor->Open(test::windowsPath(folder + "/none.wma").c_str()), NS_E_FILE_NOT_FOUND);
    EXPECT_EQ(editor->Open(test::windowsPath(folder).c_str()), NS_E_FILE_OPEN_FAILED);
    EXPECT_EQ(editor->Open(nullptr), E_INVALIDARG);
    // None of the three Opens succeeded, so the editor holds no file and Close and Flush have
    // nothing to act on.
    EXPECT_EQ(editor->Close(), E_UNEXPECTED);
    EXPECT_EQ(editor->Flush(), E_UNEXPECTED);

    std::vector<unsigned char> bytes = test::readBytes(file);
    std::string damaged = folder + "/damaged.wma";
    struct Damage {
        const char* what;
        std::vector<unsigned char> data;
    };
    std::vector<Damage> damages;
    damages.push_back({"empty", {}});
    damages.push_back({"text", {'h', 'e', 'l', 'l', 'o'}});
    // The cut falls inside the header, after its size field, so the stated size is larger than the
    // file.
    damages.push_back({"first 100 bytes", {bytes.begin(), bytes.begin() + 100}});
    {
        // Bytes 16 to 23 hold the header size; filled with 0xff they say 2^64 - 1, which also
        // overflows once an offset is added to it.
        auto huge = bytes;  // header size far beyond the file
        for (int i = 16; i < 24; ++i)
            huge[i] = 0xff;
        damages.push_back({"header size", huge});
    }
    {
        // Bytes 24 and 25 are the low half of the 32-bit object count, so the header now claims at
        // least 65535 objects.
        auto count = bytes;  // more objects than the header holds
        count[24] = 0xff;
        count[25] = 0xff;
        damages.push_back({"object count", count});
    }
    for (const Damage& d : damages) {
        test::writeBytes(damaged, d.data);
        ComPtr<IWMMetadataEditor> e;
        ASSERT_EQ(WMCreateEditor(&e), S_OK);
        HRESULT hr = e->Open(test::windowsPath(damaged).c_str());
        // A failure or a plain S_OK is accepted, as a parser may still make sense of some of
        // these. Another success code, such as S_FALSE, is not.
        EXPECT_TRUE(FAILED(hr) || hr == S_OK) << d.what;  // never a crash
        if (SUCCEEDED(hr)) e->Close();
    }
    // Reads the header size so that the last case can cut the file 4 bytes before the header ends.
    // For these three the exact code matters: the file opens, but its header does not hold.
    std::size_t header = 0;
    for (int i = 0; i < 8; ++i)
        header |= static_cast<std::size_t>(bytes[16 + i]) << (8 * i);
    for (const char* what : {"empty", "text", "header cut short"}) {
        std::string w = what;
        test::writeBytes(damaged, w == "empty"  ? std::vector<unsigned char>{}
                                  : w == "text" ? std::vector<unsigned char>{'h', 'i'}
                                                : std::vector<unsigned char>(
                                                      bytes.begin(), bytes.begin() + header - 4));
        ComPtr<IWMMetadataEditor> e;
        ASSERT_EQ(WMCreateEditor(&e), S_OK);
        EXPECT_EQ(e->Open(test::windowsPath(damaged).c_str()), ASF_E_INVALIDHEADER) << what;
    }
}

// ---- headers whose counts and lengths do not hold ----------------------------------------------

using Bytes = std::vector<unsigned char>;

// Appends the low bytes of v, lowest first: 300 in 2 bytes becomes 2C 01. Higher bits are dropped,
// so the width has to fit the value.
void putLe(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An object: its identifier, its size (24 + the body unless stated) and the body.
Bytes object(const unsigned char (&guid)[16], const Bytes& body, std::int64_t statedSize = -1) {
    Bytes b(guid, guid + 16);
    putLe(b, statedSize >= 0 ? static_cast<std::uint64_t>(statedSize) : 24 + body.size(), 8);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The identifiers are kept in the byte order of the file, so object() can copy them as they are.
constexpr unsigned char kEcd[16] = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                    0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr unsigned char kHeaderExtension[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char kMetadataLibrary[16] = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49,
                                                0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};

// An extended content description: a count, then that many records (or `present` of them) of a
// name "N<i>" and a string value "v".
Bytes ecd(unsigned count, unsigned present) {
    Bytes body;
    putLe(body, count, 2);
    for (unsigned i = 0; i < present; ++i) {
        std::string name = "N";
        name += std::to_string(i);
        // The name length is in bytes and includes the terminator: "N0" gives (2 + 1) * 2 = 6.
        putLe(body, (name.size() + 1) * 2, 2);
        for (char c : name)
            putLe(body, static_cast<unsigned char>(c), 2);
        putLe(body, 0, 2);
        putLe(body, 0, 2);  // string
        putLe(body, 4, 2);
        putLe(body, 'v', 2);
        putLe(body, 0, 2);
    }
    return body;
}

// The header extension holding a metadata library whose count says `count`, with one record.
Bytes headerExtension(unsigned count) {
    Bytes record;
    putLe(record, 0, 2);  // language
    putLe(record, 0, 2);  // stream
    putLe(record, 4, 2);  // name length
    putLe(record, 3, 2);  // DWORD
    putLe(record, 4, 4);
    putLe(record, 'X', 2);
    putLe(record, 0, 2);
    putLe(record, 7, 4);
    Bytes library;
    putLe(library, count, 2);
    library.insert(library.end(), record.begin(), record.end());
    Bytes data = object(kMetadataLibrary, library);
    Bytes body(16, 0x11);  // reserved identifier
    putLe(body, 6, 2);
    // The size of the enclosed objects, which ends the fixed fields; the objects follow directly.
    putLe(body, data.size(), 4);
    body.insert(body.end(), data.begin(), data.end());
    return object(kHeaderExtension, body);
}

// The file with the objects put first into its header (header size and object count follow).
Bytes withObjects(Bytes file, const std::vector<Bytes>& objects) {
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= static_cast<std::uint64_t>(file[16 + i]) << (8 * i);
    std::uint32_t count = file[24] | file[25] << 8 | file[26] << 16 | file[27] << 24;
    Bytes added;
    for (const Bytes& o : objects)
        added.insert(added.end(), o.begin(), o.end());
    // The header's own fields end at offset 30: 16 bytes of identifier, 8 of size, 4 of count and
    // 2 reserved. Its first object starts there.
    file.insert(file.begin() + 30, added.begin(), added.end());
    Bytes fields;
    // The size grows by the bytes really added, not by the sizes the objects state, so a wrong
    // size inside an object is not hidden by a wrong header. The 12 bytes replace offsets 16 to
    // 27.
    putLe(fields, size + added.size(), 8);
    putLe(fields, count + objects.size(), 4);
    std::copy(fields.begin(), fields.end(), file.begin() + 16);
    return file;
}

// TagLib's parser creates every record a count declares, past the end of its object and of the
// file: a file of a few kilobytes could take gigabytes. Such headers are damaged.
TEST_F(Editor, HeadersWhoseCountsOrLengthsDoNotHoldAreDamaged) {
    Bytes bytes = test::readBytes(file);
    // The numbers behind some rows: two objects of 40000 records make 80000, more than the 65535 a
    // WORD can count, although each object alone is sound. ecd(2, 2) makes an object of 24 + 34 =
    // 58 bytes that states 66, so 8 bytes are left over. A stated size of 8 is less than the 24
    // bytes of identifier and size.
    struct Case {
        const char* what;
        std::vector<Bytes> objects;
        HRESULT expected;
    } cases[] = {
        {"records that fill their object", {object(kEcd, ecd(300, 300))}, S_OK},
        {"a metadata library that its records fill", {headerExtension(1)}, S_OK},
        {"a count of 65535 with one record", {object(kEcd, ecd(0xFFFF, 1))}, ASF_E_INVALIDHEADER},
        {"a metadata library count of 65535 with one record",
         {headerExtension(0xFFFF)},
         ASF_E_INVALIDHEADER},
        {"more records than one stream can count",
         {object(kEcd, ecd(40000, 40000)), object(kEcd, ecd(40000, 40000))},
         ASF_E_INVALIDHEADER},
        {"room left after the last record",
         {object(kEcd, ecd(2, 2), 24 + static_cast<std::int64_t>(ecd(2, 2).size()) + 8)},
         ASF_E_INVALIDHEADER},
        {"an object larger than the header",
         {object(kEcd, ecd(1, 1), 1 << 20)},
         ASF_E_INVALIDHEADER},
        {"an object smaller than its own fields", {object(kEcd, {}, 8)}, ASF_E_INVALIDHEADER},
    };
    std::string damaged = folder + "/counts.wma";
    for (const Case& c : cases) {
        Bytes data = withObjects(bytes, c.objects);
        test::writeBytes(damaged, data);
        Opened o = open(damaged);
        EXPECT_EQ(o.hr, c.expected) << c.what;
        ComPtr<IWMMetadataEditor> memory;
        // The same bytes are opened from memory, so both ways in have to reach the same verdict.
        EXPECT_EQ(createEditorOnMemory(data.data(), data.size(), &memory), c.expected) << c.what;
        if (SUCCEEDED(o.hr)) {
            // For the sound headers, an attribute of the header itself has to be readable after
            // the added objects have been parsed.
            EXPECT_EQ(get(o.info.get(), u"Is_Protected").hr, S_OK) << c.what;
            WORD count = 0;
            ASSERT_EQ(o.info->GetAttributeCount(0, &count), S_OK);
            EXPECT_GE(count, 1u) << c.what;
        }
    }
    // The records of the first case are all there.
    test::writeBytes(damaged, withObjects(bytes, {object(kEcd, ecd(300, 300))}));
    Opened o = open(damaged);
    ASSERT_EQ(o.hr, S_OK);
    // N299 is the last of the 300 records, so finding it shows that parsing did not stop early;
    // mutagen reads the same record as a second opinion.
    EXPECT_EQ(get(o.info.get(), u"N299").text(), u"v");
    EXPECT_EQ(test::mutagenAttributes(damaged)["N299"], std::vector<std::string>{"STRING:v"});
}

TEST_F(Editor, OnMemory) {
    std::vector<unsigned char> bytes = test::readBytes(file);
    ComPtr<IWMMetadataEditor> editor;
    // bytes is declared before the editor and so outlives it.
    ASSERT_EQ(createEditorOnMemory(bytes.data(), bytes.size(), &editor), S_OK);
    ComPtr<IWMHeaderInfo> info;
    ASSERT_EQ(editor.queryInterface(info), S_OK);
    EXPECT_EQ(get(info.get(), u"Is_Protected").hr, S_OK);
    // Reading works as with a file, but there is no file to save to, so Flush is refused.
    EXPECT_EQ(editor->Flush(), E_NOTIMPL);
    ComPtr<IWMMetadataEditor> none;
    EXPECT_EQ(createEditorOnMemory("xx", 2, &none), ASF_E_INVALIDHEADER);
    // A failed creation leaves the output pointer null, so a caller has nothing to release.
    EXPECT_EQ(none.get(), nullptr);
}

}  // namespace
}  // namespace talmo::asf
