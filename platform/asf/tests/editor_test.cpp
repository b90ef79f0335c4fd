// The metadata editor: attributes written by mutagen read back through IWMHeaderInfo, ours read
// back by mutagen, the header's own attributes, safe saving and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "peer.h"
#include "win/comutil.h"
#include "win/wmsdk.h"

namespace talmo::asf {
namespace {

using com::ComPtr;
using test::quote;

struct Value {
    HRESULT hr = E_FAIL;
    WMT_ATTR_DATATYPE type = WMT_TYPE_BINARY;
    std::vector<BYTE> bytes;

    std::u16string text() const {
        std::u16string out;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (!c) break;
            out += c;
        }
        return out;
    }
    std::uint64_t number() const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
            v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        return v;
    }
};

Value get(IWMHeaderInfo* info, const char16_t* name, WORD stream = 0) {
    Value v;
    WORD length = 0;
    v.hr = info->GetAttributeByName(&stream, name, &v.type, nullptr, &length);
    if (FAILED(v.hr)) return v;
    v.bytes.resize(length);
    v.hr = info->GetAttributeByName(&stream, name, &v.type, v.bytes.data(), &length);
    v.bytes.resize(length);
    return v;
}

HRESULT setText(IWMHeaderInfo* info, const char16_t* name, std::u16string_view text,
                WORD stream = 0) {
    std::u16string terminated(text);
    return info->SetAttribute(stream, name, WMT_TYPE_STRING,
                              reinterpret_cast<const BYTE*>(terminated.c_str()),
                              static_cast<WORD>((terminated.size() + 1) * 2));
}

template <class T>
HRESULT setNumber(IWMHeaderInfo* info, const char16_t* name, WMT_ATTR_DATATYPE type, T value) {
    return info->SetAttribute(0, name, type, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

struct Opened {
    ComPtr<IWMMetadataEditor> editor;
    ComPtr<IWMHeaderInfo> info;
    HRESULT hr = E_FAIL;
};

Opened open(const std::string& native) {
    Opened o;
    EXPECT_EQ(WMCreateEditor(&o.editor), S_OK);
    o.hr = o.editor->Open(test::windowsPath(native).c_str());
    if (SUCCEEDED(o.hr)) {
        EXPECT_EQ(o.editor.queryInterface(o.info), S_OK);
    }
    return o;
}

class Editor : public ::testing::Test {
  protected:
    std::string folder = test::scratch();
    std::string file = folder + "/song.wma";
    void SetUp() override { test::copyFile(test::wmaFixture("3.5", 2, 44100, "128k"), file); }
};

// ---- reading -----------------------------------------------------------------------------------

TEST_F(Editor, ReadsWhatMutagenWrote) {
    test::peer("tag " + quote(file) + " 'Title=s:Ünïcødé 제목' 'Author=s:The Artist' " +
               "'WM/AlbumTitle=s:Album' 'WM/Year=d:2004' 'WM/TrackNumber=s:7/12' " +
               "'WM/Track=d:6' 'WM/Q=q:123456789012' 'WM/W=w:513' 'WM/B=b:1' 'WM/X=x:00ff10'");
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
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
        ASSERT_EQ(v.hr, S_OK) << toUtf8(c.name);
        EXPECT_EQ(v.type, c.type) << toUtf8(c.name);
        if (c.type == WMT_TYPE_STRING) {
            EXPECT_EQ(v.text(), c.text);
            EXPECT_EQ(v.bytes.size(), (c.text.size() + 1) * 2) << "length counts the terminator";
        } else {
            EXPECT_EQ(v.number(), c.number) << toUtf8(c.name);
        }
    }
    EXPECT_EQ(get(o.info.get(), u"WM/Q").bytes.size(), 8u);
    EXPECT_EQ(get(o.info.get(), u"WM/W").bytes.size(), 2u);
    EXPECT_EQ(get(o.info.get(), u"WM/B").bytes.size(), 4u);
    EXPECT_EQ(get(o.info.get(), u"WM/Genre").hr, ASF_E_NOTFOUND);
    EXPECT_EQ(get(o.info.get(), u"Title", 1).hr, ASF_E_NOTFOUND) << "stream 1 has no title";
}

TEST_F(Editor, TheHeaderGivesDurationBitrateAndProtection) {
    test::Info mutagen = test::mutagenInfo(file);
    Opened o = open(file);
    ASSERT_EQ(o.hr, S_OK);
    Value duration = get(o.info.get(), u"Duration");
    ASSERT_EQ(duration.hr, S_OK);
    EXPECT_EQ(duration.type, WMT_TYPE_QWORD);
    EXPECT_NEAR(static_cast<double>(duration.number()) / 1e7, mutagen.length, 0.001);
    Value bitrate = get(o.info.get(), u"Bitrate");
    ASSERT_EQ(bitrate.hr, S_OK);
    EXPECT_EQ(bitrate.type, WMT_TYPE_DWORD);
    EXPECT_EQ(static_cast<long>(bitrate.number()), mutagen.bitrate);
    Value prot = get(o.info.get(), u"Is_Protected");
    ASSERT_EQ(prot.hr, S_OK);
    EXPECT_EQ(prot.type, WMT_TYPE_BOOL);
    EXPECT_EQ(prot.number(), 0u);
    // Read-only.
    EXPECT_EQ(setNumber<QWORD>(o.info.get(), u"Duration", WMT_TYPE_QWORD, 1), E_ACCESSDENIED);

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
    EXPECT_EQ(o.info->GetAttributeByName(&stream, u"Title", &type, small, &length),
              ASF_E_BUFFERTOOSMALL);
    EXPECT_EQ(length, 26) << "the needed length";

    WORD count = 0;
    ASSERT_EQ(o.info->GetAttributeCount(0, &count), S_OK);
    bool sawTitle = false;
    for (WORD i = 0; i < count; ++i) {
        WORD nameLength = 0, valueLength = 0;
        ASSERT_EQ(o.info->GetAttributeByIndex(i, &stream, nullptr, &nameLength, &type, nullptr,
                                              &valueLength),
                  S_OK);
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
    EXPECT_EQ(o.info->GetAttributeByIndex(count, &stream, nullptr, &nameLength, &type, nullptr,
                                          &valueLength),
              E_INVALIDARG);
    EXPECT_EQ(o.info->GetAttributeCount(5, &count), S_OK);
    EXPECT_EQ(count, 0);
}

// ---- writing -----------------------------------------------------------------------------------

TEST_F(Editor, WrittenAttributesReadBackInMutagen) {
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
    EXPECT_EQ(setNumber<QWORD>(o.info.get(), u"WM/Big", WMT_TYPE_QWORD, 1ull << 40), S_OK);
    EXPECT_EQ(setNumber<WORD>(o.info.get(), u"WM/Small", WMT_TYPE_WORD, 9), S_OK);
    EXPECT_EQ(setNumber<BOOL>(o.info.get(), u"WM/Flag", WMT_TYPE_BOOL, TRUE), S_OK);
    const BYTE blob[] = {0, 1, 2, 0xfe};
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Blob", WMT_TYPE_BINARY, blob, sizeof blob), S_OK);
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
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replacement keeps the permissions";
    EXPECT_EQ(test::run("ls -A " + quote(folder)), "song.wma\n") << "no temporary file left";
    // Still a playable file of the same length.
    EXPECT_NEAR(test::mutagenInfo(file).length, 3.5, 0.1);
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
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Track", WMT_TYPE_DWORD, p, 2), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Track", WMT_TYPE_QWORD, p, 4), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, u"Title", WMT_TYPE_DWORD, p, 4), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, u"WM/Odd", WMT_TYPE_STRING, p, 3), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, nullptr, WMT_TYPE_DWORD, p, 4), E_INVALIDARG);
    EXPECT_EQ(o.info->SetAttribute(0, u"Bitrate", WMT_TYPE_DWORD, p, 4), E_ACCESSDENIED);
    EXPECT_EQ(o.info->SetAttribute(200, u"WM/X", WMT_TYPE_DWORD, p, 4), E_INVALIDARG);
    // A string without a terminator inside its length is taken as it stands.
    const char16_t raw[] = {u'a', u'b'};
    EXPECT_EQ(
        o.info->SetAttribute(0, u"WM/Raw", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(raw), 4),
        S_OK);
    EXPECT_EQ(get(o.info.get(), u"WM/Raw").text(), u"ab");
    EXPECT_EQ(get(o.info.get(), u"WM/Raw").bytes.size(), 6u);
}

// A file that cannot be written: the Flush fails and the file stays as it was.
TEST_F(Editor, AReadOnlyFileIsLeftAlone) {
    std::string sub = folder + "/ro";
    test::run("mkdir -p " + quote(sub));
    std::string path = sub + "/song.wma";
    test::copyFile(file, path);
    bool mounted = false;
    if (::geteuid() == 0) {
        int status = 0;
        test::run("mount --bind " + quote(sub) + " " + quote(sub) + " 2>/dev/null && mount -o " +
                      "remount,ro,bind " + quote(sub) + " " + quote(sub) + " 2>/dev/null",
                  &status);
        mounted = status == 0;
        if (!mounted) {
            test::run("umount " + quote(sub) + " 2>/dev/null");
            GTEST_SKIP() << "permissions do not apply to root and mounting is not allowed";
        }
    } else {
        ::chmod(path.c_str(), 0444);
    }
    std::vector<unsigned char> before = test::readBytes(path);
    Opened o = open(path);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(setText(o.info.get(), u"Title", u"Never"), S_OK);
    EXPECT_EQ(o.editor->Flush(), E_ACCESSDENIED);
    if (mounted) test::run("umount " + quote(sub));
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
    damages.push_back({"first 100 bytes", {bytes.begin(), bytes.begin() + 100}});
    {
        auto huge = bytes;  // header size far beyond the file
        for (int i = 16; i < 24; ++i)
            huge[i] = 0xff;
        damages.push_back({"header size", huge});
    }
    {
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
        EXPECT_TRUE(FAILED(hr) || hr == S_OK) << d.what;  // never a crash
        if (SUCCEEDED(hr)) e->Close();
    }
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

TEST_F(Editor, OnMemory) {
    std::vector<unsigned char> bytes = test::readBytes(file);
    ComPtr<IWMMetadataEditor> editor;
    ASSERT_EQ(createEditorOnMemory(bytes.data(), bytes.size(), &editor), S_OK);
    ComPtr<IWMHeaderInfo> info;
    ASSERT_EQ(editor.queryInterface(info), S_OK);
    EXPECT_EQ(get(info.get(), u"Is_Protected").hr, S_OK);
    EXPECT_EQ(editor->Flush(), E_NOTIMPL);
    ComPtr<IWMMetadataEditor> none;
    EXPECT_EQ(createEditorOnMemory("xx", 2, &none), ASF_E_INVALIDHEADER);
    EXPECT_EQ(none.get(), nullptr);
}

}  // namespace
}  // namespace talmo::asf
