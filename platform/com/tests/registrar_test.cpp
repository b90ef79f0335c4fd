// The registrar: grammar, replacements, register and unregister semantics, files, the COM class.
#include <fstream>

#include "com_test_util.h"
#include "win/registrar.h"

using namespace talmo::com;
using comtest::keyExists;
using comtest::readString;

namespace {

class Registrar : public comtest::RegistryFixture {
  protected:
    std::u16string exported(HKEY root, const char16_t* path) {
        return talmo::registry::exportText(root, path);
    }
    DWORD readDword(HKEY root, const std::u16string& path, const std::u16string& name) {
        HKEY key = nullptr;
        DWORD v = 0, size = 4, type = 0;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xDEAD;
        RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(key);
        return type == REG_DWORD ? v : 0xBEEF;
    }
    RegistryScript rs;
};

constexpr std::u16string_view kFullScript =
    uR"(HKCU
{
    NoRemove Software
    {
        ForceRemove 'Talmo Test' = s 'default text'
        {
            val Text = s 'it''s %NAME%'
            val Count = d 42
            val Hex = d '0x10'
            val Neg = d -1
            val Path = e '%%APPDATA%%\x'
            val Blob = b '0A0bFF'
            val List = m 'one\0two'
            Sub\Deeper = s '%name%'
            Empty
        }
    }
}
HKLM
{
    NoRemove Software
    {
        'Machine Test'
        {
            val A = s 'a'
        }
    }
})";

}  // namespace

TEST_F(Registrar, RegistersEveryValueKind) {
    rs.addReplacement(u"Name", u"Talmo");
    ASSERT_EQ(rs.registerText(kFullScript), S_OK) << talmo::toUtf8(rs.lastError());
    const std::u16string key = u"Software\\Talmo Test";
    EXPECT_EQ(readString(HKEY_CURRENT_USER, key, u""), u"default text");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, key, u"Text"), u"it's Talmo");
    EXPECT_EQ(readDword(HKEY_CURRENT_USER, key, u"Count"), 42u);
    EXPECT_EQ(readDword(HKEY_CURRENT_USER, key, u"Hex"), 16u);
    EXPECT_EQ(readDword(HKEY_CURRENT_USER, key, u"Neg"), 0xFFFFFFFFu);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, key + u"\\Sub\\Deeper", u""), u"Talmo");
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, key + u"\\Empty"));
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Machine Test", u"A"), u"a");
    // The .reg export shows the typed values as regedit would.
    std::u16string text = exported(HKEY_CURRENT_USER, u"Software\\Talmo Test");
    EXPECT_NE(text.find(u"\"Blob\"=hex:0a,0b,ff"), std::u16string::npos) << talmo::toUtf8(text);
    EXPECT_NE(text.find(u"\"Path\"=hex(2):25,00,41,00"), std::u16string::npos);
    EXPECT_NE(text.find(u"\"List\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00"),
              std::u16string::npos);
}

TEST_F(Registrar, UnregisterRemovesWhatTheScriptOwns) {
    rs.addReplacement(u"NAME", u"x");
    ASSERT_EQ(rs.registerText(kFullScript), S_OK);
    comtest::setString(HKEY_CURRENT_USER, u"Software\\Other", u"keep", u"me");
    comtest::setString(HKEY_LOCAL_MACHINE, u"Software\\Machine Test\\Foreign", u"v", u"w");
    ASSERT_EQ(rs.unregisterText(kFullScript), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Talmo Test"));  // ForceRemove: the tree
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software"));               // NoRemove
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\Other", u"keep"), u"me");
    // A plain key that still has a subkey the script does not name stays, its values go.
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Machine Test\\Foreign"));
    bool found = true;
    readString(HKEY_LOCAL_MACHINE, u"Software\\Machine Test", u"A", &found);
    EXPECT_FALSE(found);
    // Unregistering twice is harmless.
    EXPECT_EQ(rs.unregisterText(kFullScript), S_OK);
}

TEST_F(Registrar, ForceRemoveReplacesAndDeleteDeletes) {
    comtest::setString(HKEY_CURRENT_USER, u"Software\\Stale\\Old", u"x", u"y");
    comtest::setString(HKEY_CURRENT_USER, u"Software\\Doomed\\Child", u"x", u"y");
    constexpr std::u16string_view script =
        uR"(HKCU
{
    NoRemove Software
    {
        ForceRemove Stale
        {
            New = s 'fresh'
        }
        Delete Doomed
    }
})";
    ASSERT_EQ(rs.registerText(script), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Stale\\Old"));
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\Stale\\New", u""), u"fresh");
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Doomed"));
}

TEST_F(Registrar, MalformedScriptsChangeNothing) {
    struct Case {
        const char16_t* script;
        const char* reason;
    } cases[] = {
        {u"HKCU { Software { val X = s 'x' }", "'}' expected"},
        {u"HKXX { A }", "unknown root key"},
        {u"HKCU { A = q 'x' }", "unknown value type"},
        {u"HKCU { A { val N = d 12x } }", "not a number"},
        {u"HKCU { A { val N = d 99999999999 } }", "out of range"},
        {u"HKCU { A { val B = b 'ABC' } }", "odd number"},
        {u"HKCU { A { val B = b 'GG' } }", "non-hexadecimal"},
        {u"HKCU { A = s 'unterminated }", "closing quote"},
        {u"HKCU { A = s '%MISSING%' }", "unknown replacement"},
        {u"HKCU { A = s '50%' }", "without its closing"},
        {u"HKCU { val X = s 'x' }", "directly under a root"},
        {u"HKCU { A { val X s 'x' } }", "'=' expected"},
        {u"HKCU", "'{' expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.script));
        // A valid part before the error must not be written either.
        std::u16string script = u"HKCU { Written = s 'no' }\n" + std::u16string(c.script);
        EXPECT_EQ(rs.registerText(script), DISP_E_EXCEPTION);
        EXPECT_NE(talmo::toUtf8(rs.lastError()).find(c.reason), std::string::npos)
            << talmo::toUtf8(rs.lastError());
        EXPECT_EQ(talmo::toUtf8(rs.lastError()).rfind("line ", 0), 0u);
        EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Written"));
        ErrorDetails d;
        ASSERT_TRUE(takeErrorInfo(&d));
        EXPECT_NE(d.description.find(rs.lastError()), std::u16string::npos);
        EXPECT_EQ(rs.check(c.script), DISP_E_EXCEPTION);
        takeErrorInfo(nullptr);
    }
    EXPECT_EQ(rs.check(u"HKCU { A }"), S_OK);
    EXPECT_TRUE(rs.lastError().empty());
    EXPECT_EQ(rs.check(u""), S_OK);  // nothing to do
}

TEST_F(Registrar, ReplacementsAreTextualAndCaseInsensitive) {
    rs.addReplacement(u"module", u"C:\\it''s\\lib");
    rs.addReplacement(u"MODULE", u"C:\\its\\lib");  // same name: replaces
    rs.addReplacement(u"key", u"Dyn");
    ASSERT_EQ(rs.registerText(u"HKCU { %KEY% = s '%Module% 100%%' }"), S_OK);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Dyn", u""), u"C:\\its\\lib 100%");
    rs.clearReplacements();
    EXPECT_EQ(rs.registerText(u"HKCU { %KEY% }"), DISP_E_EXCEPTION);
    takeErrorInfo(nullptr);
}

TEST_F(Registrar, FilesInEveryEncodingAndPathForm) {
    std::string path = dir_ + "/script.rgs";
    auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
    write("\xEF\xBB\xBFHKCU { 'K\xC3\xA4y' = s 'utf8' }");
    ASSERT_EQ(rs.registerFile(talmo::toUtf16(path)), S_OK) << talmo::toUtf8(rs.lastError());
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Käy", u""), u"utf8");

    std::u16string text = u"HKCU { Wide = s 'utf16 한' }";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    write(bytes);
    ASSERT_EQ(rs.registerFile(windowsPath(path)), S_OK);  // the C:\ form
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Wide", u""), u"utf16 한");
    ASSERT_EQ(rs.unregisterFile(talmo::toUtf16(path)), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Wide"));

    EXPECT_EQ(rs.registerFile(talmo::toUtf16(dir_ + "/missing.rgs")),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(rs.registerFile(u"D:\\elsewhere.rgs"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    takeErrorInfo(nullptr);
}

TEST_F(Registrar, ComClassThroughCoCreateInstance) {
    ComPtr<IRegistrar> r;
    ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_ALL, IID_IRegistrar, r.putVoid()),
              S_OK);
    ASSERT_EQ(r->AddReplacement(u"company", u"Acme"), S_OK);
    ASSERT_EQ(r->StringRegister(u"HKCU { Software { '%company%' { val V = s 'v' } } }"), S_OK);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\Acme", u"V"), u"v");
    ASSERT_EQ(r->StringUnregister(u"HKCU { NoRemove Software { '%company%' { val V = s 'v' } } }"),
              S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Acme"));
    EXPECT_EQ(r->ClearReplacements(), S_OK);
    EXPECT_EQ(r->StringRegister(u"HKCU { '%company%' }"), DISP_E_EXCEPTION);
    EXPECT_EQ(r->ResourceRegister(u"x", 101, u"REGISTRY"), E_NOTIMPL);
    EXPECT_EQ(r->FileRegister(nullptr), E_INVALIDARG);
    takeErrorInfo(nullptr);
}
