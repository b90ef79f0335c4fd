/*
 * Checks that registry trees survive the trip to text and back. Keys are set up through the
 * helpers and the Win32 calls, turned into text by exportText, fed to importText, and compared as
 * text or value by value. buildTree supplies the shared tree for the round trip and for the damage
 * test; the other tests lay down their own few keys. The damage test compares exports to show that
 * nothing changed, so it depends on exportText giving the same text for the same tree.
 */
#include "reg_helpers.h"

using namespace regtest;
using talmo::registry::exportText;
using talmo::registry::importText;

namespace {

// A tree with every value form the text must carry.
void buildTree() {
    // An ASSERT that fails in this helper returns from the helper alone; the calling test goes on
    // with a partly built tree.
    const std::u16string root = u"Software\\Talmo";
    // An empty value name means the key's default value, which the text writes as "@=".
    ASSERT_EQ(setString(HKEY_CURRENT_USER, root, u"", u"default text"), ERROR_SUCCESS);
    // Quotes and backslashes stand in both the name and the data, so escaping is tried on both
    // sides of the "=". The data also ends in a backslash, which must not swallow the closing
    // quote.
    ASSERT_EQ(
        setString(HKEY_CURRENT_USER, root, u"Quote \"and\" back\\slash", u"C:\\Music\\\"x\"\\"),
        ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, root, u"Korean", u"음악 파일"), ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, root, u"Empty", u""), ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, root, u"Count", 0xDEADBEEF), ERROR_SUCCESS);
    const std::u16string unterminated = u"no end";
    // Twelve bytes are the six UTF-16 units of "no end" without a terminating zero. The import
    // must not add one.
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root, u"Unterminated", REG_SZ, unterminated.data(), 12),
              ERROR_SUCCESS);
    // A line break inside a string would end the text's own line if it were written as it is.
    const std::u16string lines = u"one\r\ntwo";
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root, u"Lines", REG_SZ, lines.c_str(),
                       static_cast<DWORD>((lines.size() + 1) * 2)),
              ERROR_SUCCESS);
    // 300 bytes in steps of 7, taken modulo 256, run through every byte value, and they are too
    // many for one line of the text.
    std::string blob;
    for (int i = 0; i < 300; ++i)
        blob.push_back(static_cast<char>(i * 7));
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root + u"\\Sub", u"Blob", REG_BINARY, blob.data(),
                       static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
    const std::u16string expand = u"%HOME%\\x";
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root + u"\\Sub", u"Expand", REG_EXPAND_SZ, expand.c_str(),
                       static_cast<DWORD>((expand.size() + 1) * 2)),
              ERROR_SUCCESS);
    // The literal's own closing zero counts here: a, 0, b, c, 0, 0 are six units, 12 bytes, ending
    // in the double zero of a REG_MULTI_SZ.
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root + u"\\Sub", u"Multi", REG_MULTI_SZ, u"a\0bc\0", 12),
              ERROR_SUCCESS);
    ULONGLONG q = 0x0102030405060708ULL;
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root + u"\\Sub", u"Q", REG_QWORD, &q, 8), ERROR_SUCCESS);
    // One byte under a type that normally has four: the text must keep both the type and the odd
    // length.
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root + u"\\Sub", u"Short dword", REG_DWORD, "\x01", 1),
              ERROR_SUCCESS);
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, root + u"\\Sub", u"None", REG_NONE, nullptr, 0),
              ERROR_SUCCESS);
    HKEY h = nullptr;
    // Creating "Deeper" also creates "Empty key" above it. Neither holds a value, so the export
    // has to list keys for their own sake.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (root + u"\\Sub\\Empty key\\Deeper").c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

}  // namespace

TEST_F(RegistryTest, ExportReimportedGivesTheSameTree) {
    buildTree();
    std::u16string text = exportText(HKEY_CURRENT_USER, u"Software\\Talmo");
    ASSERT_FALSE(text.empty());
    // The header is exactly 36 characters long, so this also shows that the returned text has no
    // byte order mark in front.
    EXPECT_EQ(text.substr(0, 36), u"Windows Registry Editor Version 5.00");
    EXPECT_NE(text.find(u"\"Count\"=dword:deadbeef\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"@=\"default text\""), std::u16string::npos);
    EXPECT_NE(text.find(u"\"Quote \\\"and\\\" back\\\\slash\"=\"C:\\\\Music\\\\\\\"x\\\"\\\\\""),
              std::u16string::npos);
    EXPECT_NE(text.find(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Sub\\Empty key\\Deeper]"),
              std::u16string::npos);
    // Long lines are continued as the editor does.
    EXPECT_NE(text.find(u",\\\r\n  "), std::u16string::npos);

    // The tree must be gone before the import, or the comparison below would pass on what was
    // still there.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Talmo"), ERROR_SUCCESS);
    EXPECT_TRUE(exportText(HKEY_CURRENT_USER, u"Software\\Talmo").empty());
    ASSERT_EQ(importText(text), ERROR_SUCCESS);
    EXPECT_EQ(exportText(HKEY_CURRENT_USER, u"Software\\Talmo"), text);

    // The bytes themselves came back, including a string stored without its terminator.
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo", 0, KEY_READ, &h), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null data pointer asks for type and size without the bytes; a size of 14 would mean that a
    // terminator was added.
    ASSERT_EQ(RegQueryValueExW(h, u"Unterminated", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 12u);
    RegCloseKey(h);
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Talmo", u"Korean"), u"음악 파일");
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Talmo", u"Lines"), u"one\r\ntwo");
}

TEST_F(RegistryTest, ImportsEditorTextWithDeletionsAndContinuations) {
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Old\\Branch", u"x", u"1"), ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Keep", u"drop", u"1"), ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Keep", u"stay", u"1"), ERROR_SUCCESS);
    // The text mixes what an importer meets: a byte order mark, a comment, the short root name
    // HKCU, deletion of a key that does not exist, a continued hex line, and bare line feeds in
    // the last part. The \xFEFF escape ends at the "W", which is no hex digit.
    const std::u16string text =
        u"\xFEFFWindows Registry Editor Version 5.00\r\n"
        u"\r\n"
        u"; a comment\r\n"
        u"[-HKEY_CURRENT_USER\\Software\\Old]\r\n"
        u"[-HKEY_CURRENT_USER\\Software\\NeverThere]\r\n"
        u"\r\n"
        u"[HKCU\\Software\\Keep]\r\n"
        u"\"drop\"=-\r\n"
        u"\"Dw\"=dword:0000002a\r\n"
        u"\"Bin\"=hex:01,02,\\\r\n"
        u"  03,04\r\n"
        u"\"Exp\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\r\n"
        u"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        u"\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        u"@=\"def\"\r\n"
        u"\n"
        u"[HKEY_CLASSES_ROOT\\Talmo.File]\n"
        u"@=\"Talmo file\"\n";
    ASSERT_EQ(importText(text), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Old"));
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Keep", 0, KEY_READ, &h), ERROR_SUCCESS);
    // The list is compared in order, default value first. "drop" must be missing and "stay", which
    // the text does not mention, must still be there.
    EXPECT_EQ(valueNames(h),
              (std::vector<std::u16string>{u"", u"Bin", u"Dw", u"Exp", u"Multi", u"Q", u"stay"}));
    BYTE buf[32];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(h, u"Bin", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string("\x01\x02\x03\x04"));
    // RegQueryValueExW overwrote the size with the length of the last value, so the buffer's full
    // size is set again before each query.
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(h, u"Q", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_QWORD);
    EXPECT_EQ(size, 8u);
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(h, u"Exp", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    RegCloseKey(h);
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Keep", u""), u"def");
    // What was imported under HKEY_CLASSES_ROOT is found in the machine's Software\Classes.
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Talmo.File", u""), u"Talmo file");
}

TEST_F(RegistryTest, KeepingImportAddsOnlyWhatIsMissing) {
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Inst", u"Folder", u"Mine\\"), ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\Inst", u"Count", 7), ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Inst\\Old", u"x", u"1"), ERROR_SUCCESS);
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[-HKEY_CURRENT_USER\\Software\\Inst\\Old]\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Inst]\r\n"
        u"\"Folder\"=\"Media\\\\Music\\\\\"\r\n"
        u"\"Count\"=dword:00000001\r\n"
        u"\"New\"=\"n\"\r\n"
        u"\"x\"=-\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Inst\\Sub]\r\n"
        u"\"Deep\"=dword:00000002\r\n";
    // In this mode the two deletions in the text, a key and a value, are passed over and still
    // count as success.
    ASSERT_EQ(importText(text, talmo::registry::ImportMode::KeepExisting), ERROR_SUCCESS);
    // What the user set stays; what was missing is added; nothing is deleted.
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Inst", u"Folder"), u"Mine\\");
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Inst", u"New"), u"n");
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Inst\\Old", u"x"), u"1");
    DWORD count = 0, deep = 0, size = 4;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Inst", u"Count", RRF_RT_REG_DWORD,
                           nullptr, &count, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 7u);
    size = 4;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Inst\\Sub", u"Deep", RRF_RT_REG_DWORD,
                           nullptr, &deep, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(deep, 2u);
    // Damaged text is refused in this mode too.
    EXPECT_EQ(importText(text + u"garbage\r\n", talmo::registry::ImportMode::KeepExisting),
              ERROR_INVALID_DATA);
}

TEST_F(RegistryTest, DamagedTextChangesNothing) {
    buildTree();
    const std::u16string before = exportText(HKEY_CURRENT_USER, u"Software\\Talmo");
    // Each text starts with valid changes; the damage comes after them.
    const std::u16string good =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[-HKEY_CURRENT_USER\\Software\\Talmo\\Sub]\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo]\r\n\"Count\"=dword:00000001\r\n\"New\"=\"n\"\r\n";
    // Each entry breaks one rule: an unclosed name or string, text after the value, nine dword
    // digits, bad or empty hex bytes, an unknown type or root, an open bracket, an empty key name,
    // deletion of a whole root, or a value after a deleted key.
    const char16_t* damage[] = {
        u"\"Unclosed=\"x\"\r\n",
        u"\"v\"=\"unterminated\r\n",
        u"\"v\"=\"x\" trailing\r\n",
        u"\"v\"=dword:123456789\r\n",
        u"\"v\"=dword:xyz\r\n",
        u"\"v\"=hex:0g\r\n",
        u"\"v\"=hex:01,,02\r\n",
        u"\"v\"=hex(zz):01\r\n",
        u"\"v\"=unknown:1\r\n",
        u"\"v\"\r\n",
        u"[HKEY_NOWHERE\\Software]\r\n",
        u"[HKEY_CURRENT_USER\\Software\r\n",
        u"[HKEY_CURRENT_USER\\\\Software]\r\n",
        u"[-HKEY_CURRENT_USER]\r\n",
        u"[-HKEY_CURRENT_USER\\Software\\Talmo]\r\n\"after deletion\"=\"x\"\r\n",
        u"garbage line\r\n",
    };
    for (const char16_t* d : damage) {
        // Names the damaged text in the message when one of the checks in the loop fails.
        SCOPED_TRACE(talmo::toUtf8(d));
        EXPECT_EQ(importText(good + d), ERROR_INVALID_DATA);
        EXPECT_EQ(exportText(HKEY_CURRENT_USER, u"Software\\Talmo"), before);
    }
    // Without the header nothing is taken either.
    EXPECT_EQ(importText(u"[HKEY_CURRENT_USER\\Software\\X]\r\n"), ERROR_INVALID_DATA);
    EXPECT_EQ(importText(u""), ERROR_INVALID_DATA);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\X"));
    // The good part alone goes through.
    EXPECT_EQ(importText(good), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Talmo\\Sub"));
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Talmo", u"New"), u"n");
}

TEST_F(RegistryTest, ExportOfClassesRootShowsTheMergedView) {
    // One class lies in the machine's branch and one in the user's; the export must show both
    // under HKEY_CLASSES_ROOT.
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}", u"", u"a"),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{B}", u"", u"b"),
              ERROR_SUCCESS);
    std::u16string text = exportText(HKEY_CLASSES_ROOT, u"CLSID");
    EXPECT_NE(text.find(u"[HKEY_CLASSES_ROOT\\CLSID\\{A}]\r\n@=\"a\""), std::u16string::npos);
    EXPECT_NE(text.find(u"[HKEY_CLASSES_ROOT\\CLSID\\{B}]\r\n@=\"b\""), std::u16string::npos);
    EXPECT_TRUE(exportText(HKEY_CURRENT_USER, u"Software\\Nothing").empty());
}
