#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "reg_helpers.h"

using namespace regtest;

namespace {

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    operator HKEY() const { return h; }
    PHKEY operator&() { return &h; }
};

LSTATUS create(HKEY root, const char16_t* path, Key& out, DWORD* disposition = nullptr,
               DWORD options = 0) {
    return RegCreateKeyExW(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &out.h,
                           disposition);
}

}  // namespace

TEST_F(RegistryTest, CreateOpensExistingAndMakesParents) {
    Key a, b, c;
    DWORD disp = 0;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Talmo\\Deep\\Leaf", a, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Talmo\\Deep\\Leaf", b, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Talmo\\Deep"));
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &c),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(c.h, nullptr);
    // A trailing backslash is ignored; hives are separate trees.
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Talmo\\"));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Talmo"));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCase) {
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Talmo\\MixedCase", u"DatabasePath", u"x"),
              ERROR_SUCCESS);
    Key h;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\talmo\\mixedcase", 0, KEY_ALL_ACCESS, &h),
        ERROR_SUCCESS);
    EXPECT_EQ(getString(h, u"", u"databasepath"), u"x");
    // Writing under another spelling replaces the data and keeps the first spelling.
    std::u16string y = u"y";
    ASSERT_EQ(
        RegSetValueExW(h, u"DATABASEPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(y.c_str()), 4),
        ERROR_SUCCESS);
    EXPECT_EQ(valueNames(h), std::vector<std::u16string>{u"DatabasePath"});
    EXPECT_EQ(getString(h, u"", u"DatabasePath"), u"y");
    Key parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\TALMO", 0, KEY_READ, &parent),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys(parent), std::vector<std::u16string>{u"MixedCase"});
    // Beyond ASCII too.
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Ärger", u"Größe", u"1"), ERROR_SUCCESS);
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"software\\äRGER", u"GRÖSSE"), std::nullopt);
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"software\\äRGER", u"gRÖße"), u"1");
}

TEST_F(RegistryTest, StringSizesIncludeTheStoredTerminator) {
    const std::u16string text = u"C:\\Music\\lib.mdb";  // 16 characters
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\T", u"Path", text), ERROR_SUCCESS);
    Key h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\T", 0, KEY_READ, &h), ERROR_SUCCESS);

    // Size and type first.
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(h, u"Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 34u);
    // Too small: ERROR_MORE_DATA with the size needed.
    char16_t buf[64];
    size = 32;
    EXPECT_EQ(RegQueryValueExW(h, u"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 34u);
    size = 34;
    ASSERT_EQ(RegQueryValueExW(h, u"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), text);
    // Data without size is a caller's mistake.
    EXPECT_EQ(RegQueryValueExW(h, u"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(h, u"Nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // The independent reader sees the terminator in the stored bytes.
    std::string hex =
        run("sqlite3 '" + path_ + "' \"SELECT hex(data) FROM vals WHERE name='Path'\"");
    EXPECT_EQ(hex.size(), 68u);
    EXPECT_EQ(hex.substr(64), "0000");
}

TEST_F(RegistryTest, StringWrittenWithoutTerminatorReadsBackAsStored) {
    const std::u16string text = u"abc";
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, u"Software\\T", u"Raw", REG_SZ, text.data(), 6),
              ERROR_SUCCESS);
    Key h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\T", 0, KEY_READ, &h), ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(h, u"Raw", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    // An exact buffer gets the bytes alone; a larger one also gets a terminator after them.
    char16_t buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    size = 6;
    ASSERT_EQ(RegQueryValueExW(h, u"Raw", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf, 4), u"abc#");
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(h, u"Raw", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // RegGetValueW always terminates and counts the terminator.
    size = 0;
    ASSERT_EQ(RegGetValueW(h, nullptr, u"Raw", RRF_RT_REG_SZ, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
}

TEST_F(RegistryTest, TypedValuesRoundTrip) {
    struct Case {
        const char16_t* name;
        DWORD type;
        std::string bytes;
    };
    const std::string multi("a\0\0\0b\0\0\0\0\0", 10);
    const Case cases[] = {
        {u"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {u"bigendian", REG_DWORD_BIG_ENDIAN, std::string("\x12\x34\x56\x78", 4)},
        {u"qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {u"binary", REG_BINARY, std::string("\x00\xff\x10", 3)},
        {u"empty binary", REG_BINARY, std::string()},
        {u"none", REG_NONE, std::string("\x01", 1)},
        {u"multi", REG_MULTI_SZ, multi},
        {u"", REG_SZ, std::string("d\0\0\0", 4)},  // the default value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.name));
        ASSERT_EQ(setBytes(HKEY_CURRENT_USER, u"Software\\Types", c.name, c.type, c.bytes.data(),
                           static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
        Key h;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Types", 0, KEY_READ, &h),
                  ERROR_SUCCESS);
        BYTE buf[64] = {};
        DWORD type = 0, size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), c.bytes);
    }
    // A null value name is the default value too.
    Key h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Types", 0, KEY_READ, &h), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, GetValueRestrictsTypesAndExpands) {
    setenv("TALMO_TEST_FOLDER", "/music", 1);
    const std::u16string expand = u"%TALMO_TEST_FOLDER%\\a;%NOT_SET_ANYWHERE%";
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, u"Software\\G", u"exp", REG_EXPAND_SZ, expand.c_str(),
                       static_cast<DWORD>((expand.size() + 1) * 2)),
              ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\G", u"num", 7), ERROR_SUCCESS);
    ASSERT_EQ(setBytes(HKEY_CURRENT_USER, u"Software\\G", u"short", REG_DWORD, "\x01\x02", 2),
              ERROR_SUCCESS);

    char16_t buf[128];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(
        RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"exp", RRF_RT_REG_SZ, &type, buf, &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(buf), u"/music\\a;%NOT_SET_ANYWHERE%");
    size = sizeof buf;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"exp", RRF_RT_ANY | RRF_NOEXPAND,
                           &type, buf, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::u16string(buf), expand);
    // Expanding while asking for REG_EXPAND_SZ alone is contradictory.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"exp", RRF_RT_REG_EXPAND_SZ, &type,
                           buf, &size),
              ERROR_INVALID_PARAMETER);

    DWORD n = 0;
    size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"num", RRF_RT_REG_DWORD, nullptr, &n,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(n, 7u);
    size = sizeof buf;
    EXPECT_EQ(
        RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"num", RRF_RT_REG_SZ, nullptr, buf, &size),
        ERROR_UNSUPPORTED_TYPE);
    size = 4;
    EXPECT_EQ(
        RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"short", RRF_RT_DWORD, nullptr, &n, &size),
        ERROR_DATATYPE_MISMATCH);
    // Zero on failure clears the caller's buffer.
    n = 0xAAAAAAAA;
    size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\G", u"missing",
                           RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr, &n, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(n, 0u);
}

TEST_F(RegistryTest, EnumerationIsSortedWithoutRegardToCaseAndStable) {
    const char16_t* names[] = {u"b", u"A", u"c", u"B2", u"a1", u"_x", u"Z", u"é"};
    for (auto* n : names) {
        Key k;
        ASSERT_EQ(create(HKEY_CURRENT_USER, (std::u16string(u"Software\\E\\") + n).c_str(), k),
                  ERROR_SUCCESS);
        ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\E", n, 1), ERROR_SUCCESS);
    }
    const std::vector<std::u16string> expected = {u"_x", u"A", u"a1", u"b",
                                                  u"B2", u"c", u"Z",  u"é"};
    Key h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\E", 0, KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(h), expected);
    EXPECT_EQ(valueNames(h), expected);

    // Index by index while another handle writes: the order stays put, the new key takes its
    // sorted place.
    char16_t name[256];
    DWORD cch = 256;
    ASSERT_EQ(RegEnumKeyExW(h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"a1");
    Key other;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\E\\0first", other), ERROR_SUCCESS);
    cch = 256;
    ASSERT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"0first");
    cch = 256;
    EXPECT_EQ(RegEnumKeyExW(h, 9, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // A short name buffer: ERROR_MORE_DATA.
    cch = 2;
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKeyW(h, 0, name, 7), ERROR_SUCCESS);
    // Value data too large for the buffer: its size comes back.
    DWORD data = 0, size = 2;
    cch = 256;
    EXPECT_EQ(
        RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, QueryInfoReportsCountsAndLongestLengths) {
    Key h;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Info", 0, const_cast<LPWSTR>(u"MyClass"), 0,
                        KEY_ALL_ACCESS, nullptr, &h.h, nullptr),
        ERROR_SUCCESS);
    for (const char16_t* sub : {u"a", u"Longest", u"mid"}) {
        Key k;
        ASSERT_EQ(create(h, sub, k), ERROR_SUCCESS);
    }
    ASSERT_EQ(setString(h, u"", u"x", u"0123456789"), ERROR_SUCCESS);  // 22 bytes
    ASSERT_EQ(setDword(h, u"", u"LongerName", 1), ERROR_SUCCESS);
    DWORD subKeys = 0, maxSub = 0, maxClass = 9, values = 0, maxName = 0, maxData = 0,
          cchClass = 16;
    char16_t cls[16];
    FILETIME ft{};
    ASSERT_EQ(RegQueryInfoKeyW(h, cls, &cchClass, nullptr, &subKeys, &maxSub, &maxClass, &values,
                               &maxName, &maxData, nullptr, &ft),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(cls), u"MyClass");
    EXPECT_EQ(cchClass, 7u);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSub, 7u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 10u);
    EXPECT_EQ(maxData, 22u);
    EXPECT_GT(ft.dwHighDateTime, 0x01D00000u);  // after 2015
}

TEST_F(RegistryTest, DeleteKeyTakesLeavesOnlyAndDeleteTreeTakesAll) {
    Key a;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\D\\child\\grandchild", a), ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\D\\child", u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\D", u"top", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\D\\child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\D\\child\\grandchild"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\D\\nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);  // the hive itself

    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\D\\child\\again\\deeper", a), ERROR_SUCCESS);
    Key d;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\D", 0, KEY_ALL_ACCESS, &d),
              ERROR_SUCCESS);
    // No subkey: the key stays, emptied.
    EXPECT_EQ(RegDeleteTreeW(d, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\D"));
    EXPECT_TRUE(subkeys(d).empty());
    EXPECT_TRUE(valueNames(d).empty());
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\D\\x\\y", a), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\D"), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\D"));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software"));
    // Nothing of the tree is left behind in the store.
    EXPECT_EQ(run("sqlite3 '" + path_ + "' \"SELECT count(*) FROM vals\""), "0");
}

TEST_F(RegistryTest, HandleOfADeletedKeyReportsKeyDeleted) {
    Key h;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Gone", h), ERROR_SUCCESS);
    ASSERT_EQ(setDword(h, u"", u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Gone"), ERROR_SUCCESS);
    // The same path made again is another key: the old handle does not follow it.
    Key again;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Gone", again), ERROR_SUCCESS);
    DWORD size = 0, n = 1;
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4),
              ERROR_KEY_DELETED);
    Key sub;
    EXPECT_EQ(create(h, u"sub", sub), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(h, u"sub", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
    char16_t name[16];
    DWORD cch = 16;
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(h, u"v"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    h.h = nullptr;
}

TEST_F(RegistryTest, ClassesRootMergesUserAndMachineClasses) {
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.mp3", u"", u"machine"),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Classes\\.mp3", u"", u"user"),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}\\InprocServer32", u"",
                        u"/lib/a.so"),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{B}\\InprocServer32", u"",
                        u"/lib/b.so"),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{C}", u"", u"m"),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, u"Software\\Classes\\clsid\\{c}", u"", u"u"),
              ERROR_SUCCESS);

    // The user's key wins; both sides' subkeys show, each once.
    EXPECT_EQ(getString(HKEY_CLASSES_ROOT, u".mp3", u""), u"user");
    EXPECT_EQ(getString(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32", u""), u"/lib/a.so");
    EXPECT_EQ(getString(HKEY_CLASSES_ROOT, u"CLSID\\{B}\\InprocServer32", u""), u"/lib/b.so");
    Key clsid;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(clsid), (std::vector<std::u16string>{u"{A}", u"{B}", u"{c}"}));
    EXPECT_EQ(getString(clsid, u"{C}", u""), u"u");
    EXPECT_EQ(subkeys(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u".mp3", u"CLSID"}));
    DWORD count = 0;
    ASSERT_EQ(RegQueryInfoKeyW(clsid, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 3u);

    // New registrations land in the machine's classes, unless the parent is the user's.
    Key prog;
    ASSERT_EQ(create(HKEY_CLASSES_ROOT, u"Talmo.Thing\\CurVer", prog), ERROR_SUCCESS);
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Talmo.Thing\\CurVer"));
    Key mp3;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".mp3", 0, KEY_ALL_ACCESS, &mp3), ERROR_SUCCESS);
    Key shell;
    ASSERT_EQ(create(mp3, u"shell", shell), ERROR_SUCCESS);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Classes\\.mp3\\shell"));
    ASSERT_EQ(setString(HKEY_CLASSES_ROOT, u"Talmo.Thing", u"", u"A thing"), ERROR_SUCCESS);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Talmo.Thing", u""), u"A thing");

    // Removal through the merged view removes the key from both sides.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{C}"), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C}"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{A}"), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}"));
    EXPECT_EQ(subkeys(clsid), std::vector<std::u16string>{u"{B}"});
}

TEST_F(RegistryTest, ClassesRootWorksOnAnEmptyStore) {
    Key h;
    EXPECT_TRUE(subkeys(HKEY_CLASSES_ROOT).empty());
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(setString(HKEY_CLASSES_ROOT, u"", u"", u"root default"), ERROR_SUCCESS);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, u"Software\\Classes", u""), u"root default");
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreChecked) {
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\R", u"v", 1), ERROR_SUCCESS);
    Key ro;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\R", 0, KEY_READ, &ro), ERROR_SUCCESS);
    DWORD n = 2, size = 4;
    EXPECT_EQ(RegSetValueExW(ro, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(ro, u"v"), ERROR_ACCESS_DENIED);
    Key sub;
    EXPECT_EQ(create(ro, u"sub", sub), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(ro, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(n, 1u);
    Key wo;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\R", 0, KEY_SET_VALUE, &wo),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(wo, u"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, BadHandlesAndPathsAreRefused) {
    Key h;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\P", h), ERROR_SUCCESS);
    HKEY raw = h.h;
    h.h = nullptr;
    EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(raw, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(nullptr, u"v", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
    // An empty path component (an empty name formatted into a path) names no key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\P", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(create(HKEY_CURRENT_USER, u"Software\\\\MusicDB", k), ERROR_BAD_PATHNAME);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\MusicDB"));
}

TEST_F(RegistryTest, OldStyleCallsReturnTheSameHandleForAnEmptyPath) {
    Key h;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Old", h), ERROR_SUCCESS);
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyW(h, u"", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, h.h);
    EXPECT_EQ(RegCreateKeyW(h, nullptr, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, h.h);
    Key sub;
    EXPECT_EQ(RegCreateKeyW(h, u"New", &sub.h), ERROR_SUCCESS);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Old\\New"));
}

TEST_F(RegistryTest, SetKeyValueCreatesTheSubkey) {
    DWORD n = 5;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\S\\T", u"n", REG_DWORD, &n, 4),
              ERROR_SUCCESS);
    DWORD out = 0, size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\S\\T", u"n", RRF_RT_REG_DWORD, nullptr,
                           &out, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, u"nothing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, VolatileKeysTakeOnlyVolatileChildren) {
    Key v, c, d;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Vol", v, nullptr, REG_OPTION_VOLATILE),
              ERROR_SUCCESS);
    EXPECT_EQ(create(v, u"durable", c), ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(create(v, u"passing", d, nullptr, REG_OPTION_VOLATILE), ERROR_SUCCESS);
    EXPECT_EQ(run("sqlite3 '" + path_ + "' \"SELECT count(*) FROM keys WHERE volatile <> 0\""),
              "2");
}

TEST_F(RegistryTest, StoreFileIsPrivateAndFollowsTheEnvironment) {
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, u"Software\\F", u"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(talmo::registry::storePath(), path_);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without TALMO_REGISTRY the store is the user's file under XDG_CONFIG_HOME.
    std::string config = dir_ + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    unsetenv("TALMO_REGISTRY");
    talmo::registry::reopenStore();
    EXPECT_EQ(talmo::registry::storePath(), config + "/talmo/registry.db");
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\F"));
    ASSERT_EQ(stat((config + "/talmo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A handle keeps its store when the store in use changes.
    setenv("TALMO_REGISTRY", path_.c_str(), 1);
    talmo::registry::reopenStore();
    Key h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\F", 0, KEY_READ, &h), ERROR_SUCCESS);
    setenv("TALMO_REGISTRY", (dir_ + "/other.db").c_str(), 1);
    talmo::registry::reopenStore();
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\F"));
}

TEST_F(RegistryTest, DamagedStoreFileGivesErrorsNotCrashes) {
    std::string bad = dir_ + "/damaged.db";
    {
        std::ofstream out(bad, std::ios::binary);
        out << std::string(8192, '\x5a');
    }
    setenv("TALMO_REGISTRY", bad.c_str(), 1);
    talmo::registry::reopenStore();
    Key h;
    LSTATUS st = create(HKEY_CURRENT_USER, u"Software\\X", h);
    EXPECT_EQ(st, ERROR_REGISTRY_CORRUPT);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software"));
    // The damaged file is left as it was.
    std::ifstream in(bad, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string(8192, '\x5a'));
}
