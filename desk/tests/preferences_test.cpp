// The preferences object and the file-type and CD autoplay registration behind it, judged by the
// registry layer's text export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "desk/desk_api.h"
#include "desk_ui.h"
#include "preferences.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::desk::CPCPreferences;

// A value as the text export writes it: "name"="text" (or @= for the default value).
std::string regLine(const std::string& name, const std::string& text) {
    // An empty name stands for a key's default value, which the export writes as @ without quotes.
    // Backslashes and quotes are doubled up or escaped in the text but not in the name, so
    // regLine("Path", "C:\a") yields "Path"="C:\\a".
    std::string out = name.empty() ? "@=\"" : "\"" + name + "\"=\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Fixture shared by the tests here: a folder of its own from the base, COM started after the base
// is ready and stopped before the base is taken down. Its helpers look at a value from two sides,
// through the object's properties with get() and through the registry's exported text with
// holds(), so a property that merely remembers what it was given does not pass.
class Preferences : public catalogtest::CatalogFolder {
  protected:
    Preferences() : CatalogFolder("desk_prefs_") {}
    void SetUp() override {
        CatalogFolder::SetUp();
        CoInitialize(nullptr);
    }
    void TearDown() override {
        // The picker and the drive table are process-wide, so what one test put there would
        // otherwise still be in force for the next.
        talmo::desk::installDeskUi(nullptr);
        unsetenv("TALMO_DRIVES");
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    ComPtr<IPCPreferences6_CE001> make() {
        ComPtr<IPCPreferences6_CE001> out;
        // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void
        // and this one hands the object back.
        EXPECT_EQ(
            talmo::com::createObject<CPCPreferences>(IID_IPCPreferences6_CE001, out.putVoid()),
            S_OK);
        return out;
    }
    // The tests take an empty text as the sign that the key does not exist.
    static std::string exported(HKEY hive, const std::u16string& key) {
        return talmo::toUtf8(talmo::registry::exportText(hive, key));
    }
    // The export of the key holds the value.
    static ::testing::AssertionResult holds(HKEY hive, const std::u16string& key,
                                            const std::string& name, const std::string& text) {
        const std::string all = exported(hive, key);
        const std::string keyText = talmo::toUtf8(key);
        // The leading backslash and the closing bracket tie the match to the end of the header
        // line, so the header of a subkey such as ...\CDWriter\E does not count as that of
        // ...\CDWriter.
        const std::string header = "\\" + keyText + "]\r\n";
        const std::size_t at = all.find(header);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "no key " << talmo::toUtf8(key) << "\n" << all;
        // The key's own part ends where the next bracketed header starts. Without this cut a value
        // of a subkey, which the export may list further down, would be taken for a value of this
        // key.
        const std::size_t end = all.find("\r\n[", at);
        const std::string own = all.substr(at, end == std::string::npos ? end : end - at);
        // The value has to fill a whole line. The header's own line break is part of the cut text,
        // so the first value is framed as well, and the second test covers a value that ends the
        // text with no line break after it.
        if (own.find("\r\n" + regLine(name, text) + "\r\n") == std::string::npos &&
            !own.ends_with("\r\n" + regLine(name, text)))
            return ::testing::AssertionFailure() << regLine(name, text) << " not in\n" << own;
        return ::testing::AssertionSuccess();
    }
    // Reads a property by its number through IDispatch. The HRESULT is checked here, so a caller
    // that expects a failure passes it as the third argument and gets an empty text to compare.
    static std::u16string get(IDispatch* prefs, DISPID id, HRESULT expected = S_OK) {
        Variant out;
        EXPECT_EQ(talmo::com::getProperty(prefs, id, &out), expected) << id;
        // A failed Invoke hands no value back; the vtable's empty text is checked on its own.
        return out.vt == VT_BSTR ? out.toString() : u"";
    }
    const std::u16string root_ = catalogtest::kRoot;
};

// Takes each writable text property through put, get and export, then the read-only ones from
// values placed in the registry. The numbers are the dispatch ids, so a changed id shows up as a
// wrong key or value.
TEST_F(Preferences, EveryPropertyHasItsKeyAndValue) {
    auto prefs = make();
    IDispatch* disp = prefs.get();
    // Drive F: is this test's folder, so the download location F:\Down\Loads comes out as
    // Down/Loads beneath dir_, which is what the directory check after the loop looks for.
    setenv("TALMO_DRIVES", ("F=" + dir_ + ":fixed").c_str(), 1);
    // The current CD writer and encoder plug-in the per-drive and plug-in values go to.
    const std::u16string writer = root_ + u"\\Preferences\\CDWriter";
    const std::u16string encode = root_ + u"\\Plugins\\Encode";
    // The drive letter must be there before properties 11 and 14 are put, because their values
    // live in a key named after it: letter E leads to CDWriter\E.
    setText(writer, u"CurrentCDWDriveLetter", u"E");
    setText(root_ + u"\\Preferences\\Encoder", u"CurrentEncoder", u"wma");
    // Completes the chain for the bitrate: CurrentEncoder is wma, the key Encode\.wma has Current
    // set to WmaPlugin, and so the value belongs to Encode\.wma\WmaPlugin. Each link decides the
    // name of the next key.
    setText(encode + u"\\.wma", u"Current", u"WmaPlugin");
    struct Property {
        DISPID id;
        const char16_t* key;  // below the root
        const char* value;
        const char16_t* text;
    } properties[] = {
        {1, u"\\Preferences\\General", "AutoCDPlay", u"false"},
        {6, u"\\Preferences\\CDWriter", "CurrentCDWDriveLetter", u"E"},
        {11, u"\\Preferences\\CDWriter\\E", "CurrentCDWSpeed", u"16"},
        {14, u"\\Preferences\\CDWriter\\E", "CurrentCDWMode", u"TAO"},
        {16, u"\\Plugins\\Encode\\.wma\\WmaPlugin", "CurrentBitrate", u"128"},
        {18, u"\\Preferences\\Encoder", "CurrentEncoder", u"wma"},
        {20, u"\\Preferences\\Lockbox", "ProxyAuthentication", u"basic"},
        {21, u"\\Preferences\\Lockbox", "ProxyPort", u"8080"},
        {22, u"\\Preferences\\Lockbox", "ProxyServer", u"proxy.lan"},
        {23, u"\\Preferences\\Lockbox", "Quality", u"high"},
        {25, u"\\Preferences\\Lockbox", "LockboxEMailID", u"me@lan"},
        {31, u"\\Preferences\\ContentSync", "PCContentSyncDefaultDir", u"F:\\Sync"},
        {32, u"\\Preferences\\ContentSync", "PortableContentSyncDefaultDir", u"Sync\\"},
        {33, u"\\Preferences\\ContentSync", "EnableAutoContentSync", u"true"},
        {34, u"\\Preferences\\Location", "DownloadLocation", u"F:\\Down\\Loads"},
        {36, u"\\Preferences\\SlideShows", "PCContentSlideShowDefaultDir", u"F:\\Shows"},
    };
    // The order of the table matters little here because rows 6 and 18 put the same E and wma that
    // were set above. Another letter or format in those rows would move the per-drive or plug-in
    // values that later rows and readings expect.
    for (const Property& p : properties) {
        SCOPED_TRACE(p.value);
        EXPECT_EQ(talmo::com::putProperty(disp, p.id, Bstr(p.text)), S_OK);
        EXPECT_EQ(get(disp, p.id), p.text);
        EXPECT_TRUE(holds(HKEY_CURRENT_USER, root_ + p.key, p.value, talmo::toUtf8(p.text)));
    }
    // The download folder is made, level by level.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/Down/Loads"));

    // Read-only values.
    setText(writer, u"CDWSpeedUnits", u"x");
    setText(writer + u"\\E", u"CDWDriveName", u"Writer E");
    setText(writer + u"\\E", u"AvailableCDWSpeeds", u"4, 8, 16");
    setText(writer + u"\\E", u"AvailableCDWModes", u"TAO, DAO");
    setText(encode + u"\\.wma\\WmaPlugin", u"AvailableBitrates", u"64, 128");
    setText(encode + u"\\.mp3", u"Current", u"Mp3Plugin");
    // Drive D is added after E, yet the lists must read "D, E" and "Writer D, Writer E": they come
    // in key order, not in the order of creation. The encoder formats likewise read "mp3, wma",
    // without their dots.
    setText(writer + u"\\D", u"CDWDriveName", u"Writer D");
    struct Reading {
        DISPID id;
        const char16_t* text;
    } readings[] = {
        {12, u"x"},       {9, u"Writer E"}, {10, u"4, 8, 16"},          {13, u"TAO, DAO"},
        {17, u"64, 128"}, {7, u"D, E"},     {8, u"Writer D, Writer E"}, {19, u"mp3, wma"}};
    for (const Reading& r : readings)
        EXPECT_EQ(get(disp, r.id), r.text) << r.id;

    // The encoder chain takes the format with or without its dot.
    setText(root_ + u"\\Preferences\\Encoder", u"CurrentEncoder", u".wma");
    EXPECT_EQ(get(disp, 16), u"128");
    // A drive without a name ends the list of names, with an error.
    setText(writer + u"\\A", u"CurrentCDWSpeed", u"1");
    EXPECT_EQ(get(disp, 8, E_FAIL), u"");
    // Stored as TRUE, read as "true".
    setText(root_ + u"\\Preferences\\ContentSync", u"EnableAutoContentSync", u"TRUE");
    EXPECT_EQ(get(disp, 33), u"true");
}

// Walks the chains while links are still missing. The registry starts without the preferences, and
// the keys are added one by one so that each failure has one known cause.
TEST_F(Preferences, MissingValuesAndBrokenChains) {
    auto prefs = make();
    IDispatch* disp = prefs.get();
    // No current drive: every per-drive member fails and writes nothing.
    for (DISPID id : {9, 10, 11, 13, 14})
        EXPECT_EQ(get(disp, id, E_FAIL), u"");
    // Called on the interface itself, because a failed Invoke hands no value back. The caller
    // still receives an allocated empty text here, not a null pointer.
    Bstr speed;
    EXPECT_EQ(prefs->get_currentCDRWWriteSpeed(speed.put()), E_FAIL);
    EXPECT_NE(speed.get(), nullptr);
    EXPECT_EQ(speed.str(), u"");
    EXPECT_EQ(prefs->put_currentCDRWWriteSpeed(Bstr(u"8")), E_FAIL);
    // The refused put must not leave an empty CDWriter key or a value under a nameless drive, so
    // the whole Preferences key has to be absent still.
    EXPECT_EQ(exported(HKEY_CURRENT_USER, root_ + u"\\Preferences"), "");
    // No encoder keys: the plug-in members fail; the lists fail only without their key.
    for (DISPID id : {16, 17, 18, 19, 7, 12})
        EXPECT_EQ(get(disp, id, E_FAIL), u"");
    EXPECT_EQ(prefs->put_currentEncoderBitrate(Bstr(u"96")), E_FAIL);
    setText(root_ + u"\\Preferences\\Encoder", u"CurrentEncoder", u"ogg");
    EXPECT_EQ(get(disp, 16, E_FAIL), u"");  // no .ogg format key
    // A per-drive write answers the write's own result: a text too long is no success.
    setText(root_ + u"\\Preferences\\CDWriter", u"CurrentCDWDriveLetter", u"E");
    EXPECT_EQ(prefs->put_currentCDDriveWriteMode(Bstr(std::u16string(300, u'x'))), E_FAIL);
    EXPECT_EQ(prefs->put_currentCDDriveWriteMode(Bstr(u"DAO")), S_OK);
    EXPECT_EQ(get(disp, 14), u"DAO");
}

// The general registry calls by dispatch id: 26 and 28 write a text and a number, 27 and 29 read
// them, 37 asks whether a text exists and 38 deletes one. Reading is open to any key under a full
// root name, while writing and deleting stop at the component's own root.
TEST_F(Preferences, GenericRegistryAccess) {
    auto prefs = make();
    IDispatch* disp = prefs.get();
    setText(u"Software\\X", u"name", u"value");
    // A key below the component root, where the writes are accepted; Software\X above lies outside
    // it and may only be read.
    const std::u16string own = u"HKEY_CURRENT_USER\\" + root_ + u"\\Custom";
    struct Call {
        const char* what;
        DISPID id;
        std::vector<Variant> args;
        HRESULT result;
        const char16_t* answer;  // null: not looked at
    } calls[] = {
        {"full root name",
         27,
         {Variant(u"HKEY_CURRENT_USER\\Software\\X"), Variant(u"name")},
         S_OK,
         u"value"},
        {"short root name", 27, {Variant(u"HKCU\\Software\\X"), Variant(u"name")}, E_FAIL, u""},
        {"missing text",
         27,
         {Variant(u"HKEY_CURRENT_USER\\Software\\X"), Variant(u"none")},
         E_FAIL,
         u""},
        {"text is there",
         37,
         {Variant(u"HKEY_CURRENT_USER\\Software\\X"), Variant(u"name")},
         S_OK,
         u"1"},
        {"text is not", 37, {Variant(u"HKCU\\Software\\X"), Variant(u"name")}, S_OK, u"0"},
        {"missing number",
         29,
         {Variant(u"HKEY_CURRENT_USER\\Software\\X"), Variant(u"n")},
         E_FAIL,
         nullptr},
        // Writes reach the component root only.
        {"own text", 26, {Variant(own), Variant(u"t"), Variant(u"kept")}, S_OK, nullptr},
        {"own number", 28, {Variant(own), Variant(u"n"), Variant(LONG(7))}, S_OK, nullptr},
        {"own number read", 29, {Variant(own), Variant(u"n")}, S_OK, u"7"},
        {"foreign text",
         26,
         {Variant(u"HKEY_CURRENT_USER\\Software\\X"), Variant(u"name"), Variant(u"changed")},
         E_FAIL,
         nullptr},
        {"autostart",
         26,
         {Variant(u"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
          Variant(u"evil"), Variant(u"C:\\evil.exe")},
         E_FAIL,
         nullptr},
        {"file type",
         26,
         {Variant(u"HKEY_CLASSES_ROOT\\.mp3"), Variant(u""), Variant(u"Evil.File")},
         E_FAIL,
         nullptr},
        {"foreign number",
         28,
         {Variant(u"HKEY_LOCAL_MACHINE\\Software\\X"), Variant(u"n"), Variant(LONG(1))},
         E_FAIL,
         nullptr},
        {"root look-alike",
         26,
         {Variant(u"HKEY_CURRENT_USER\\" + root_ + u"Evil"), Variant(u"n"), Variant(u"x")},
         E_FAIL,
         nullptr},
        {"foreign delete",
         38,
         {Variant(u"HKEY_CURRENT_USER\\Software\\X"), Variant(u"name")},
         E_FAIL,
         nullptr},
        {"own delete", 38, {Variant(own), Variant(u"t")}, S_OK, u"1"},
        {"own delete again", 38, {Variant(own), Variant(u"t")}, S_OK, u"0"},
        {"no root name", 38, {Variant(u"Software\\X"), Variant(u"name")}, S_OK, u"0"},
    };
    // The rows depend on their order: "own text" creates the value t, "own delete" removes it and
    // answers 1, and "own delete again" finds nothing and answers 0. The look-alike row has a key
    // that begins with the root's text but goes on without a backslash, so a plain prefix
    // comparison would let it through.
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        Variant result;
        EXPECT_EQ(talmo::com::invoke(disp, c.id, DISPATCH_METHOD, &result,
                                     std::span<const Variant>(c.args)),
                  c.result);
        if (c.answer) {
            // Numbers are compared as text, so the stored 7 is expected as "7". A result left at
            // VT_EMPTY counts as an empty text, which suits the rows that fail.
            EXPECT_EQ(result.vt == VT_EMPTY ? u"" : result.toString(), c.answer);
        }
    }
    // Starts at 5 so that the 0 checked below must have been written by the failing call.
    LONG number = 5;
    EXPECT_EQ(prefs->getRegLongValue(Bstr(u"HKEY_CURRENT_USER\\Software\\X"), Bstr(u"n"), &number),
              E_FAIL);
    EXPECT_EQ(number, 0);
    // Looks at the registry itself after all rows have run: a refused write that returned E_FAIL
    // but still changed something would be caught here.
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, u"Software\\X", "name", "value"));
    EXPECT_EQ(exported(HKEY_CURRENT_USER, u"Software\\Microsoft"), "");
    EXPECT_EQ(exported(HKEY_CLASSES_ROOT, u".mp3"), "");
    EXPECT_NE(exported(HKEY_CURRENT_USER, root_ + u"\\Custom").find("\"n\"=dword:00000007"),
              std::string::npos);

    // Subkey names: an array of texts, an empty array, or VT_EMPTY.
    setText(u"Software\\X\\b", u"v", u"1");
    setText(u"Software\\X\\a", u"v", u"1");
    Variant names;
    EXPECT_EQ(prefs->getSubKeyNames(Bstr(u"HKEY_CURRENT_USER\\Software\\X"), names.put()), S_OK);
    ASSERT_EQ(names.vt, VT_ARRAY | VT_VARIANT);
    LONG upper = -1;
    // The upper bound is the last index, not the count: two names give 1, and the empty array
    // further down gives -1.
    SafeArrayGetUBound(names.parray, 1, &upper);
    ASSERT_EQ(upper, 1);
    std::vector<std::u16string> got;
    for (LONG i = 0; i <= upper; ++i) {
        Variant item;
        SafeArrayGetElement(names.parray, &i, item.put());
        got.push_back(item.toString());
    }
    EXPECT_EQ(got, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(prefs->getSubKeyNames(Bstr(u"HKEY_CURRENT_USER\\Software\\X\\a"), names.put()), S_OK);
    ASSERT_EQ(names.vt, VT_ARRAY | VT_VARIANT);
    // upper still holds 1 from the first array, so the -1 expected next comes from this call.
    SafeArrayGetUBound(names.parray, 1, &upper);
    EXPECT_EQ(upper, -1);
    // A key without subkeys gives an empty array, but a key that does not exist, or a root name
    // that is not spelled out in full, gives VT_EMPTY. The call returns S_OK in each case, so a
    // caller has to look at the type.
    EXPECT_EQ(prefs->getSubKeyNames(Bstr(u"HKEY_CURRENT_USER\\Software\\None"), names.put()), S_OK);
    EXPECT_EQ(names.vt, VT_EMPTY);
    EXPECT_EQ(prefs->getSubKeyNames(Bstr(u"HKCU\\Software\\X"), names.put()), S_OK);
    EXPECT_EQ(names.vt, VT_EMPTY);
}

// The password lives in the object alone. A value already on disk is neither handed out nor kept,
// and a new object starts without one.
TEST_F(Preferences, ThePasswordStaysInMemory) {
    const std::u16string lockbox = root_ + u"\\Preferences\\Lockbox";
    setText(lockbox, u"LockboxEMailPassword", u"old-secret");
    {
        // The block ends the object's life before the export is taken, so a write made on its
        // destruction would be seen too.
        auto prefs = make();
        Bstr none;
        EXPECT_EQ(prefs->get_LockboxEmailPasswd(none.put()), E_FAIL);  // never read from disk
        EXPECT_EQ(none.str(), u"");
        EXPECT_EQ(talmo::com::putProperty(prefs.get(), 24, Bstr(u"s3cret")), S_OK);
        EXPECT_EQ(get(prefs.get(), 24), u"s3cret");
    }
    const std::string text = exported(HKEY_CURRENT_USER, root_);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("old-secret"), std::string::npos) << text;
    EXPECT_EQ(get(make().get(), 24, E_FAIL), u"");
}

// A stored recording folder that does not exist is replaced by the user's music folder: reading
// the property creates that folder, stores its path and returns it.
TEST_F(Preferences, RecordingLocationFallsBackToTheMusicFolder) {
    const std::string music = dir_ + "/home/Music Files";
    std::filesystem::create_directories(dir_ + "/config");
    // Names the music folder without creating it, so its presence after the read shows that the
    // property made it.
    std::ofstream(dir_ + "/config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music << "\"\n";
    const std::u16string encoder = root_ + u"\\Preferences\\Encoder";
    setText(encoder, u"RecordingLocation", talmo::com::windowsPath(dir_ + "/gone") + u"\\");
    auto prefs = make();
    const std::u16string expected = talmo::com::windowsPath(music) + u"\\";
    EXPECT_EQ(get(prefs.get(), 15), expected);
    EXPECT_TRUE(std::filesystem::is_directory(music));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, encoder, "RecordingLocation", talmo::toUtf8(expected)));
    // The lost folder must not be made again; only the fallback is.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/gone"));
    // A folder that exists is the answer as it stands.
    std::filesystem::create_directories(dir_ + "/rips");
    const std::u16string rips = talmo::com::windowsPath(dir_ + "/rips");
    EXPECT_EQ(prefs->put_recordingLocation(Bstr(rips)), S_OK);
    // The fallback path ends in a backslash, but a stored folder that exists comes back as it was
    // put, here without one.
    EXPECT_EQ(get(prefs.get(), 15), rips);
}

TEST_F(Preferences, BrowseForFolderUsesThePicker) {
    // An answer left unset plays the user who cancels the dialog, which has to reach the caller as
    // S_OK with a null text.
    struct Picker : talmo::desk::DeskUi {
        std::optional<std::u16string> answer;
        std::optional<std::u16string> pickFolder() override { return answer; }
    };
    auto picker = std::make_shared<Picker>();
    talmo::desk::installDeskUi(picker);
    auto prefs = make();
    BSTR chosen = const_cast<BSTR>(u"untouched");  // an out parameter: overwritten, not freed
    EXPECT_EQ(prefs->browseForFolder(Bstr(u"C:\\"), &chosen), S_OK);
    EXPECT_EQ(chosen, nullptr);  // cancelled
    // The installed picker and this pointer share one object, so the new answer holds for the next
    // call without installing it again.
    picker->answer = u"C:\\Music";
    Variant result;
    EXPECT_EQ(talmo::com::callMethod(prefs.get(), 35, &result, Bstr(u"")), S_OK);
    EXPECT_EQ(result.toString(), u"C:\\Music");
}

// ---- File types and CD autoplay ----

class FileTypes : public Preferences {
  protected:
    // Two decodable types with their flags off. The .mp3 extension already belongs to another
    // program and .wma to none, so both kinds of backup, a name and an empty text, come up in the
    // tests.
    void SetUp() override {
        Preferences::SetUp();
        setText(root_ + u"\\Misc", u"AppDir", u"C:\\opt\\talmo\\bin\\");
        for (const char16_t* ext : {u".mp3", u".wma"})
            setText(root_ + u"\\Plugins\\Decode\\" + ext, u"Reclaim", u"false");
        setClass(u".mp3", u"", u"Other.mp3");
    }
    static void setClass(const std::u16string& key, const char16_t* name, const std::u16string& v) {
        // The size is in bytes and includes the terminating zero, two bytes a character: "abc" is
        // stored with (3 + 1) * 2 = 8.
        RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }
    static std::u16string classText(const std::u16string& key, const char16_t* name = u"") {
        std::u16string out;
        talmo::desk::PreferencePaths::readText(HKEY_CLASSES_ROOT, key, name, out);
        return out;
    }
    // Both calls return S_OK even when nothing could be registered; the outcome is in the out
    // parameter, 1 or 0. It starts at -1 so that a call which leaves it alone matches neither.
    LONG reclaim(IPCPreferences6_CE001* prefs, const char16_t* types, bool revert = false) {
        LONG ok = -1;
        EXPECT_EQ(revert ? prefs->revertFileTypes(Bstr(types), &ok)
                         : prefs->reclaimFileTypes(Bstr(types), &ok),
                  S_OK);
        return ok;
    }
    // The folder from AppDir followed by the program's name. The icon value uses it bare, while
    // the commands put it in quotes.
    const std::string program_ = "C:\\opt\\talmo\\bin\\tHub";
    const std::string open_ = "\"" + program_ + "\" \"%1\"";
    const std::string play_ = "\"" + program_ + "\" \"play\" \"%1\"";
};

// Property 2 lists the decodable types and property 4 those reclaimed. Reclaiming moves the old
// association to Quill.bak and sets the flag; reverting copies it back.
TEST_F(FileTypes, ReclaimAndRevert) {
    auto prefs = make();
    IDispatch* disp = prefs.get();
    EXPECT_EQ(get(disp, 2), u"mp3, wma");
    EXPECT_EQ(get(disp, 4), u"");

    EXPECT_EQ(reclaim(prefs.get(), u"mp3, wma"), 1);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u".mp3", "", "Quill.File"));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u".mp3", "Quill.bak", "Other.mp3"));
    // .wma had no association, and the backup records that as an empty text instead of being left
    // out.
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u".wma", "Quill.bak", ""));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u"Quill.File\\DefaultIcon", "", program_ + ",0"));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u"Quill.File\\shell\\open\\command", "", open_));
    // For files the play verb runs the same command as open; the form with the "play" argument
    // belongs to the audio CD.
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u"Quill.File\\shell\\play\\command", "", open_));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, root_ + u"\\Plugins\\Decode\\.mp3", "Reclaim", "true"));
    EXPECT_EQ(get(disp, 4), u"mp3, wma");

    // Reclaimed again: the first backup stays.
    EXPECT_EQ(reclaim(prefs.get(), u"mp3"), 1);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u".mp3", "Quill.bak", "Other.mp3"));

    // Reverted: the backup comes back and stays; the flag reads false.
    EXPECT_EQ(reclaim(prefs.get(), u"mp3", true), 1);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u".mp3", "", "Other.mp3"));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u".mp3", "Quill.bak", "Other.mp3"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, root_ + u"\\Plugins\\Decode\\.mp3", "Reclaim", "false"));
    EXPECT_EQ(get(disp, 4), u"wma");

    // Without a backup the association stays.
    setClass(u".ogg", u"", u"Quill.File");
    EXPECT_EQ(reclaim(prefs.get(), u"ogg", true), 1);
    EXPECT_EQ(classText(u".ogg"), u"Quill.File");
}

// The class key is written with the token's own spelling, but the token does not match the
// lower-case .mp3 entry, so the call answers 1 while that entry's flag stays false.
TEST_F(FileTypes, AnUpperCaseTokenSetsNoFlag) {
    auto prefs = make();
    EXPECT_EQ(reclaim(prefs.get(), u"MP3"), 1);
    EXPECT_EQ(classText(u".MP3"), u"Quill.File");
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, root_ + u"\\Plugins\\Decode\\.mp3", "Reclaim", "false"));
}

TEST_F(FileTypes, WithoutAppDirNothingIsRegistered) {
    // Without the program's folder no command line can be built, so the call must answer 0 and
    // leave the open command unwritten.
    talmo::desk::PreferencePaths::deleteValue(HKEY_CURRENT_USER, root_ + u"\\Misc", u"AppDir");
    auto prefs = make();
    EXPECT_EQ(reclaim(prefs.get(), u"mp3"), 0);
    EXPECT_EQ(classText(u"Quill.File\\shell\\open\\command"), u"");
}

TEST_F(FileTypes, ANewObjectReclaimsEveryTypeWhenOneIsReclaimed) {
    // Set before the object is made, because it is the making itself that acts: no reclaim call
    // follows, yet .mp3, whose flag was false, is taken over along with .wma.
    setText(root_ + u"\\Plugins\\Decode\\.wma", u"Reclaim", u"True");
    auto prefs = make();
    EXPECT_EQ(classText(u".mp3"), u"Quill.File");
    EXPECT_EQ(classText(u".wma"), u"Quill.File");
    EXPECT_EQ(get(prefs.get(), 4), u"mp3, wma");
}

// Switching autoplay on stores the present CD command as a backup and puts ours in its place;
// switching it off brings the backup back. Only "true", in whatever case, turns it on, and the
// preference keeps the text as it was given.
TEST_F(FileTypes, CdAutoplay) {
    const std::u16string command = u"AudioCD\\shell\\play\\command";
    setClass(command, u"", u"C:\\old\\player.exe play");
    auto prefs = make();
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"True")), S_OK);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, command, "", play_));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, command, "Quill.bak", "C:\\old\\player.exe play"));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u"AudioCD\\shell\\play", "", "&Play"));
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, u"AudioCD\\DefaultIcon", "", program_ + ",0"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, root_ + u"\\Preferences\\General", "AutoCDPlay", "True"));
    // On twice: one backup, still the old command.
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"true")), S_OK);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, command, "Quill.bak", "C:\\old\\player.exe play"));
    // "yes" is off: the old command comes back.
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"yes")), S_OK);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, command, "", "C:\\old\\player.exe play"));

    // A command of three characters is not kept; a backup equal to ours gives an empty command.
    setClass(command, u"", u"abc");
    // The backup already equals our own command. Switching on does not replace it with the short
    // "abc", and switching off must not restore our own command as if it were another program's,
    // so the command ends up empty.
    setClass(command, u"Quill.bak", talmo::toUtf16(play_));
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"true")), S_OK);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, command, "Quill.bak", play_));
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"false")), S_OK);
    EXPECT_TRUE(holds(HKEY_CLASSES_ROOT, command, "", ""));

    // Without the other detector only AudioCD changed.
    EXPECT_EQ(exported(HKEY_CURRENT_USER, u"Software\\Creative Tech"), "");
    EXPECT_EQ(exported(HKEY_CURRENT_USER, root_ + u"\\Misc\\AutoCDBackup"), "");
}

// When the other detector's key exists, its four values are moved to a backup, replaced by ours
// and restored on switching off.
TEST_F(FileTypes, TheOtherDiscDetectorIsTakenOverAndGivenBack) {
    const std::u16string detector = u"Software\\Creative Tech\\Disc Detector\\Audio\\Default";
    setText(detector, u"Name", u"Their Player");
    setText(detector, u"Path", u"C:\\Their\\player.exe");
    setText(detector, u"Parameters", u"/cd %1");
    const BYTE one = 1;
    // Run is one binary byte, not a text, and must survive the round trip with its type: 01 here,
    // 00 while ours is in place, 01 again at the end.
    RegSetKeyValueW(HKEY_CURRENT_USER, detector.c_str(), u"Run", REG_BINARY, &one, 1);
    auto prefs = make();
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"true")), S_OK);
    const std::u16string backup = root_ + u"\\Misc\\AutoCDBackup";
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, backup, "Name", "Their Player"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, backup, "Path", "C:\\Their\\player.exe"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, backup, "Parameters", "/cd %1"));
    EXPECT_NE(exported(HKEY_CURRENT_USER, backup).find("\"Run\"=hex:01"), std::string::npos);
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, detector, "Name", "Talmo Hub"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, detector, "Path", program_));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, detector, "Parameters", "\"play\" %1"));
    EXPECT_NE(exported(HKEY_CURRENT_USER, detector).find("\"Run\"=hex:00"), std::string::npos);
    // On again: ours already, the backup is not overwritten.
    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"true")), S_OK);
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, backup, "Path", "C:\\Their\\player.exe"));

    EXPECT_EQ(prefs->put_autoCDPlay(Bstr(u"false")), S_OK);
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, detector, "Name", "Their Player"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, detector, "Path", "C:\\Their\\player.exe"));
    EXPECT_TRUE(holds(HKEY_CURRENT_USER, detector, "Parameters", "/cd %1"));
    EXPECT_NE(exported(HKEY_CURRENT_USER, detector).find("\"Run\"=hex:01"), std::string::npos);
}

}  // namespace
