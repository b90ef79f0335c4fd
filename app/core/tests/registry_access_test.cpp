/*
 * Checks the free functions that keep the program's settings in the registry and tie it to the
 * desktop: product values, the local identifier, device settings, file types, the audio CD command
 * and autostart. Every test has its own registry in a temporary folder, fills it with .reg text,
 * calls the functions and compares what they return or what an export shows. Functions that take
 * something over from another program are called twice and then undone, since the earlier owner
 * must be kept and come back. The desktop tests point the XDG variables at the temporary folder
 * and compare the functions with what xdg-mime answers, and they are skipped where that tool is
 * missing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "registry_access.h"
#include "support.h"
#include "utils.h"

using shelltest::n;

namespace {

// dir comes first because reg is built from it; members are destroyed in reverse, so the folder
// outlives the registry kept in it.
class RegistryAccess : public ::testing::Test {
  protected:
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    std::u16string exportOf(HKEY root, const std::u16string& key) {
        return reg.exportKey(root, key);
    }
    std::u16string productValue(const char16_t* name) { return GetProductRegString(name); }
};

// A complete device setup. The first key holds the company and product, and these two names form
// the path Software\Talmo\Talmo Hub Devices under which the rest is found. The values carry traps
// for the readers: blanks around the ProductID, and a TCON width stored as binary, not as a DWORD.
// 0x1f40 is 8000 and 0x50 is 80.
const char16_t* kDevices =
    u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
    u"\"company\"=\"Talmo\"\r\n\"product\"=\"Talmo Hub Devices\"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub Devices\\MusicDB]\r\n"
    u"\"DatabasePath\"=\"C:\\\\lib.mdb\"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub Devices\\PortableDevice\\Devices\\Dev4]\r\n"
    u"\"ProductID\"=\"  Q5 20XA  \"\r\n\"DBName\"=\"X\"\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub "
    u"Devices\\PortableDevice\\Devices\\Dev4\\DB]\r\n"
    u"\"MAX_DATABASE_RECORDS\"=dword:00001f40\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub Devices\\PortableDevice\\Devices\\Dev4\\DB\\"
    u"Columns\\TIT2]\r\n\"ColumnWidth\"=dword:00000050\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub Devices\\PortableDevice\\Devices\\Dev4\\DB\\"
    u"Columns\\TCON]\r\n\"ColumnWidth\"=hex:20,00,00,00\r\n"
    u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub Devices\\PortableDevice\\Devices\\Dev4\\DB\\"
    u"Columns\\TRCK]\r\n\"ColumnIndexed\"=dword:00000001\r\n";

// ^0X[0-9A-F]{8}-0X[0-9A-F]{4}-0X[0-9A-F]{4}-0X[0-9A-F]{16}$
bool guidShaped(const std::u16string& s) {
    // A hash stands for one digit or capital letter A to F, and the other characters must match
    // exactly. The shape is 43 characters long, the same length GetLocalGUID cuts to.
    const char* shape = "0X########-0X####-0X####-0X################";
    if (s.size() != std::char_traits<char>::length(shape)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        // Both arms of the choice answer whether the character is wrong: the first for a hash
        // position, the second for a fixed one.
        if (shape[i] == '#' ? !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))
                            : c != static_cast<char16_t>(shape[i]))
            return false;
    }
    return true;
}

}  // namespace

TEST_F(RegistryAccess, ProductKeyValues) {
    // The check changes what it checks: the first call answers TRUE and leaves a mark, so the next
    // answers FALSE. A stored text of false brings the TRUE back for one more call. Calling it a
    // second time in the program would therefore lose the signal.
    EXPECT_TRUE(CheckResetFlag());
    EXPECT_FALSE(CheckResetFlag());
    reg.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"reset\"=\"false\"\r\n");
    EXPECT_TRUE(CheckResetFlag());
    EXPECT_FALSE(CheckResetFlag());

    EXPECT_EQ(GetProductID(), u"TALMO Q5");
    // An empty ID is stored without complaint, but reading it gives the default again, just as if
    // nothing were stored.
    EXPECT_TRUE(SetProductID(u""));
    EXPECT_EQ(GetProductID(), u"TALMO Q5");
    EXPECT_TRUE(SetProductID(u"Q5 20XB"));
    EXPECT_EQ(GetProductID(), u"Q5 20XB");

    EXPECT_EQ(GetDeviceLetter(), u"");
    EXPECT_TRUE(SetDeviceLetter(u"E:"));
    EXPECT_TRUE(SetDeviceMode(u"UMS"));
    EXPECT_TRUE(SetDeviceLanguage(u"kor"));
    EXPECT_TRUE(SetProductRegString(u"LastSync", u"today"));
    EXPECT_EQ(GetDeviceLetter(), u"E:");
    EXPECT_EQ(productValue(u"devicemode"), u"UMS");
    EXPECT_EQ(productValue(u"devicelanguage"), u"kor");
    EXPECT_EQ(productValue(u"LastSync"), u"today");

    // The language is stored in capitals and must be returned in lower case, while the agent's
    // path keeps its case.
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"KOR\"\r\n"
        u"\"AgentPath\"=\"C:\\\\bin\\\\tHubSentry\"\r\n");
    EXPECT_EQ(GetUILanguage(), u"kor");
    EXPECT_EQ(GetAgentPath(), u"C:\\bin\\tHubSentry");

    // A missing flag reads as 0, so a caller cannot tell it from a stored 0.
    EXPECT_EQ(GetPlaylistOrderFlag(), 0u);
    EXPECT_TRUE(SetPlaylistOrderFlag(1));
    EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
    EXPECT_NE(exportOf(HKEY_CURRENT_USER, kProductKey).find(u"\"playlistorder\"=dword:00000001"),
              std::u16string::npos);
    // Only a REG_DWORD counts.
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n"
        u"\"playlistorder\"=hex:01,00,00,00\r\n");
    EXPECT_EQ(GetPlaylistOrderFlag(), 0u);
}

TEST_F(RegistryAccess, LocalIdentifier) {
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(guidShaped(NewGuidText()));
    // Length and digits are right here; only the small x in the first group breaks the shape,
    // which shows that the helper does tell case apart.
    EXPECT_FALSE(guidShaped(u"0x12345678-0X1234-0X1234-0X1234567890ABCDEF"));
    EXPECT_NE(NewGuidText(), NewGuidText());
    // Starts with old content to show that a failed read clears the caller's string and does not
    // leave a stale identifier behind.
    std::u16string id = u"stale";
    EXPECT_FALSE(HasLocalGUID());
    EXPECT_FALSE(GetLocalGUID(id));
    EXPECT_EQ(id, u"");
    // Creating stores the identifier, and the two readers must agree that it is there.
    EXPECT_TRUE(CreateLocalGUID());
    EXPECT_TRUE(HasLocalGUID());
    EXPECT_TRUE(GetLocalGUID(id));
    EXPECT_TRUE(guidShaped(id));
    // Only the first 43 characters are taken.
    SetProductRegString(u"GUID", id + u"EXTRA");
    // The stored text now has 43 + 5 = 48 characters, and the read drops the last five.
    EXPECT_TRUE(GetLocalGUID(id));
    EXPECT_EQ(id.size(), 43u);
}

TEST_F(RegistryAccess, DeviceComponentReaders) {
    // Without company and product, or for an unknown model, the defaults.
    EXPECT_EQ(GetDatabasePath(), u"");
    // Read before the import, so neither the company nor the product is known and the limit is the
    // default of 4000.
    EXPECT_EQ(GetDeviceMaxRecords(u"Q5 20XA"), 4000u);
    reg.import(kDevices);
    EXPECT_EQ(GetDeviceCompany(), u"Talmo");
    EXPECT_EQ(GetDeviceProduct(), u"Talmo Hub Devices");
    EXPECT_EQ(GetDatabasePath(), u"C:\\lib.mdb");
    // The new path contains an apostrophe, which must come back unchanged from the store.
    EXPECT_TRUE(SetDatabasePath(u"C:\\it's.mdb"));
    EXPECT_EQ(GetDatabasePath(), u"C:\\it's.mdb");

    // Model names are compared exactly: the small-letter form q5 20xa finds no key, and neither
    // does an empty name. An empty key name is the answer for an unknown model.
    struct Model {
        const char16_t* name;
        const char16_t* key;
    } models[] = {{u"Q5 6X lite", u"Dev6"}, {u"Q5 20XB", u"Dev5"}, {u"Q5 20XA", u"Dev4"},
                  {u"TALMO Q5", u"Dev3"},   {u"q5 20xa", u""},     {u"", u""}};
    for (const auto& m : models)
        EXPECT_EQ(GetDeviceKeyForModel(m.name), m.key) << n(m.name);

    // The blanks around the stored ID are removed on reading.
    EXPECT_EQ(GetDeviceProductID(u"Q5 20XA"), u"Q5 20XA");
    EXPECT_EQ(GetDeviceMaxRecords(u"Q5 20XA"), 8000u);
    EXPECT_EQ(GetDeviceColumnWidth(u"Q5 20XA", u"TIT2"), 80u);
    EXPECT_EQ(GetDeviceColumnWidth(u"Q5 20XA", u"TCON"), 19u);  // not a REG_DWORD
    EXPECT_EQ(IsDeviceTrackIndexed(u"Q5 20XA"), 1u);
    // The index name is put together from the device's DBName, X in the import, and the track
    // column, and it is given because that column is marked as indexed.
    EXPECT_EQ(GetDeviceTrackIndexName(u"Q5 20XA"), u"X_TRCK.idx");

    // Other models: the defaults.
    for (const char16_t* model : {u"q5 20xa", u"TALMO Q5"}) {
        SCOPED_TRACE(n(model));
        EXPECT_EQ(GetDeviceProductID(model), u"");
        EXPECT_EQ(GetDeviceMaxRecords(model), 4000u);
        EXPECT_EQ(GetDeviceColumnWidth(model, u"TIT2"), 39u);
        EXPECT_EQ(GetDeviceColumnWidth(model, u"TPE1"), 39u);
        EXPECT_EQ(GetDeviceColumnWidth(model, u"TALB"), 39u);
        EXPECT_EQ(GetDeviceColumnWidth(model, u"TCON"), 19u);
        EXPECT_EQ(GetDeviceColumnWidth(model, u"TYER"), 0u);
        EXPECT_EQ(IsDeviceTrackIndexed(model), 0u);
        EXPECT_EQ(GetDeviceTrackIndexName(model), u"");
    }
}

TEST_F(RegistryAccess, FileTypesKeepTheirBackup) {
    // The type belongs to another program first, so there is something to back up.
    reg.import(u"[HKEY_CLASSES_ROOT\\.mp3]\r\n@=\"Other.File\"\r\n");
    const std::u16string cmd = GetOpenCommand(), icon = GetQuotedProgramPath();
    // Registering twice is the point: on the second call the current owner is already
    // talmohub.File, and storing that as the backup would lose Other.File for good.
    RegisterFileType(icon, u".mp3", u"talmohub.File", u"Talmo Hub Media File", cmd);
    RegisterFileType(icon, u".mp3", u"talmohub.File", u"Talmo Hub Media File", cmd);
    EXPECT_TRUE(IsClassesRootValue(u".mp3", u"talmohub.File"));
    // The comparison takes case into account, although the text differs in nothing else.
    EXPECT_FALSE(IsClassesRootValue(u".mp3", u"TALMOHUB.FILE"));
    EXPECT_EQ(exportOf(HKEY_CLASSES_ROOT, u".mp3"),
              u"Windows Registry Editor Version 5.00\r\n\r\n"
              u"[HKEY_CLASSES_ROOT\\.mp3]\r\n@=\"talmohub.File\"\r\n"
              u"\"talmohub.bak\"=\"Other.File\"\r\n");
    const std::u16string prog = GetProgramPath();
    // An export doubles each backslash and puts one before each quote, so C:\bin\tHub appears as
    // C:\\bin\\tHub. The expected text has to be built the same way because the program's path
    // depends on where the test runs.
    std::u16string esc;
    for (char16_t c : prog)
        esc += c == u'\\' ? u"\\\\" : std::u16string(1, c);
    const std::u16string quotedCmd = u"\\\"" + esc + u"\\\" \\\"%1\\\"";
    // Compares the whole subtree, so an extra key or value fails the test as well as a missing
    // one. The open and Play commands are the same, and the icon is the quoted program path
    // followed by index 0.
    EXPECT_EQ(exportOf(HKEY_CLASSES_ROOT, u"talmohub.File"),
              u"Windows Registry Editor Version 5.00\r\n\r\n"
              u"[HKEY_CLASSES_ROOT\\talmohub.File]\r\n@=\"Talmo Hub Media File\"\r\n\r\n"
              u"[HKEY_CLASSES_ROOT\\talmohub.File\\DefaultIcon]\r\n@=\"\\\"" +
                  esc +
                  u"\\\",0\"\r\n\r\n"
                  u"[HKEY_CLASSES_ROOT\\talmohub.File\\Shell]\r\n@=\"Play\"\r\n\r\n"
                  u"[HKEY_CLASSES_ROOT\\talmohub.File\\Shell\\open]\r\n\r\n"
                  u"[HKEY_CLASSES_ROOT\\talmohub.File\\Shell\\open\\command]\r\n@=\"" +
                  quotedCmd +
                  u"\"\r\n\r\n"
                  u"[HKEY_CLASSES_ROOT\\talmohub.File\\Shell\\Play]\r\n@=\"&Play\"\r\n\r\n"
                  u"[HKEY_CLASSES_ROOT\\talmohub.File\\Shell\\Play\\command]\r\n@=\"" +
                  quotedCmd + u"\"\r\n");

    // Restoring puts the backup into the default value and deletes the backup. The deletion
    // matters: without a backup a second restore finds nothing to do and leaves the owner alone.
    RestoreFileType(u".mp3");
    EXPECT_TRUE(IsClassesRootValue(u".mp3", u"Other.File"));
    EXPECT_EQ(exportOf(HKEY_CLASSES_ROOT, u".mp3").find(u"talmohub.bak"), std::u16string::npos);
    RestoreFileType(u".mp3");  // nothing to restore: unchanged
    EXPECT_TRUE(IsClassesRootValue(u".mp3", u"Other.File"));
}

TEST_F(RegistryAccess, AudioCdCommandIsReplacedAndRestored) {
    // The command is written below HKEY_LOCAL_MACHINE and read below HKEY_CLASSES_ROOT, which
    // shows the keys under Software\Classes without that prefix.
    const char16_t* key = u"Software\\Classes\\AudioCD\\shell\\play\\command";
    const std::u16string quoted = GetQuotedProgramPath();
    // No backup yet: disabling changes nothing.
    reg.import(
        u"[HKEY_LOCAL_MACHINE\\Software\\Classes\\AudioCD\\shell\\play\\command]\r\n"
        u"@=\"other.exe %1\"\r\n");
    // Switching off before ever switching on must not touch the other program's command, because
    // only a backup proves that the command was taken over.
    SetAudioCDAutoplay(quoted, FALSE);
    EXPECT_TRUE(IsClassesRootValue(u"AudioCD\\shell\\play\\command", u"other.exe %1"));
    // As with file types, the second call must not replace the backup with the program's own
    // command.
    SetAudioCDAutoplay(quoted, TRUE);
    SetAudioCDAutoplay(quoted, TRUE);
    EXPECT_TRUE(IsClassesRootValue(u"AudioCD\\shell\\play\\command", GetOpenCommand()));
    EXPECT_NE(exportOf(HKEY_LOCAL_MACHINE, key).find(u"\"talmohub.bak\"=\"other.exe %1\""),
              std::u16string::npos);
    // After the restore the backup is gone too, so the next takeover can save whatever command is
    // current by then.
    SetAudioCDAutoplay(quoted, FALSE);
    EXPECT_TRUE(IsClassesRootValue(u"AudioCD\\shell\\play\\command", u"other.exe %1"));
    EXPECT_EQ(exportOf(HKEY_LOCAL_MACHINE, key).find(u"talmohub.bak"), std::u16string::npos);
}

TEST_F(RegistryAccess, AutostartValueAndDesktopEntry) {
    // The desktop entry goes below XDG_CONFIG_HOME; without the override the test would write into
    // the real user's autostart folder.
    shelltest::EnvOverride config("XDG_CONFIG_HOME", dir.path("config"));
    const std::string entry = dir.path("config/autostart/talmohub.desktop");
    EXPECT_FALSE(IsAutoStartSet());
    // One call has two effects that are checked separately: a value under the Run key in the
    // registry and a desktop entry on disk.
    SetAutoStart(1);
    EXPECT_TRUE(IsAutoStartSet());
    // The expected value is the program's path in quotes. The small function called in place
    // doubles the backslashes, as the exported text does.
    EXPECT_NE(exportOf(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run")
                  .find(u"\"TalmoHub\"=\"\\\"" +
                        [] {
                            std::u16string esc;
                            for (char16_t c : GetProgramPath())
                                esc += c == u'\\' ? u"\\\\" : std::u16string(1, c);
                            return esc;
                        }() +
                        u"\\\"\""),
              std::u16string::npos);
    auto valid = shelltest::run("desktop-file-validate " + shelltest::quote(entry));
    EXPECT_EQ(valid.status, 0) << valid.out;
    // The entry names the program by its native path, with forward slashes, and the closing quote
    // ends the line, so no argument follows it.
    EXPECT_NE(dir.read("config/autostart/talmohub.desktop").find("/bin/tHub\"\n"),
              std::string::npos);
    // Switching off undoes both effects; the folder itself may stay, but it has to be empty.
    SetAutoStart(0);
    EXPECT_FALSE(IsAutoStartSet());
    EXPECT_EQ(shelltest::run("ls -A " + shelltest::quote(dir.path("config/autostart"))).out, "");
}

namespace {

// Chosen types become the desktop's defaults, judged by the desktop's own tool in folders of the
// test's own; unchosen, each gets back the default it had, or none.
TEST_F(RegistryAccess, ChosenFileTypesBecomeTheDesktopsDefaultsAndUnchosenOnesGoBack) {
    if (shelltest::run("command -v xdg-mime").status != 0) GTEST_SKIP() << "xdg-utils missing";
    shelltest::EnvOverride config("XDG_CONFIG_HOME", dir.path("xdg-config"));
    shelltest::EnvOverride data("XDG_DATA_HOME", dir.path("xdg-data"));
    shelltest::EnvOverride home("HOME", dir.path("home"));
    // Both entries must be installed before a default is set, since the desktop resolves a default
    // to an entry it can find.
    for (const char* entry : {"talmo-hub.desktop", "other.desktop"})
        dir.write(std::string("xdg-data/applications/") + entry,
                  "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    dir.write("home/.keep", "");
    // Returns the bare entry name, or an empty string if the type has no default, which is the
    // form the before column uses.
    const auto query = [](const std::string& type) {
        std::string out = shelltest::run("xdg-mime query default " + type + " 2>/dev/null").out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    ASSERT_EQ(shelltest::run("xdg-mime default other.desktop audio/mpeg").status, 0);
    struct Case {
        const char16_t* extension;
        std::vector<std::string> types;
        std::string before;  // the default the desktop had
    };
    // .wav and .M3U stand for two MIME types each, and both must follow the choice. The capitals
    // in .M3U show that the extension's case does not matter. Only audio/mpeg had a default
    // earlier, so the other rows expect none at the end.
    const Case cases[] = {
        {u".mp3", {"audio/mpeg"}, "other.desktop"},
        {u".wav", {"audio/x-wav", "audio/wav"}, ""},
        {u".pls", {"audio/x-scpls"}, ""},
        {u".M3U", {"audio/x-mpegurl", "audio/mpegurl"}, ""},
    };
    // All types are chosen before the first is given up, so the second loop also shows that giving
    // up one type leaves the others' saved defaults intact.
    for (const Case& c : cases) {
        SCOPED_TRACE(n(c.extension));
        EXPECT_TRUE(SetDesktopFileType(c.extension, TRUE));
        for (const std::string& type : c.types)
            EXPECT_EQ(query(type), "talmo-hub.desktop") << type;
        // On this call the default is already talmo-hub.desktop; if that were saved as the earlier
        // one, other.desktop could not come back below.
        EXPECT_TRUE(SetDesktopFileType(c.extension, TRUE)) << "twice: the first default is kept";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(n(c.extension));
        EXPECT_TRUE(SetDesktopFileType(c.extension, FALSE));
        for (const std::string& type : c.types)
            EXPECT_EQ(query(type), c.before) << type;
    }
    // A type never made ours is left alone when unchosen.
    ASSERT_EQ(shelltest::run("xdg-mime default other.desktop audio/x-ms-wma").status, 0);
    // No earlier default was saved for this type, so unchoosing it succeeds without a change.
    EXPECT_TRUE(SetDesktopFileType(u".wma", FALSE));
    EXPECT_EQ(query("audio/x-ms-wma"), "other.desktop");
    EXPECT_TRUE(SetDesktopFileType(u".cda", TRUE)) << "no MIME type: nothing to do";
}

// How many of an extension's types are the program's is read as the desktop reads the user's
// lists: the lists of the desktops the session names first, in its order, then the user's own;
// the first naming a default for a type decides it. The desktop's tool, asked type by type, agrees.
TEST_F(RegistryAccess, AnExtensionsShareOfItsTypesIsReadInTheDesktopsOrder) {
    if (shelltest::run("command -v xdg-mime").status != 0) GTEST_SKIP() << "xdg-utils missing";
    shelltest::EnvOverride config("XDG_CONFIG_HOME", dir.path("xdg-config"));
    shelltest::EnvOverride data("XDG_DATA_HOME", dir.path("xdg-data"));
    shelltest::EnvOverride home("HOME", dir.path("home"));
    // The system-wide folders are pointed at a place that does not exist, so that neither the
    // function nor the tool finds defaults of the machine the test runs on.
    shelltest::EnvOverride dataDirs("XDG_DATA_DIRS", dir.path("none"));
    shelltest::EnvOverride configDirs("XDG_CONFIG_DIRS", dir.path("none"));
    // Each name between the colons gives one list, in lower case and in this order:
    // ubuntu-mimeapps.list before gnome-mimeapps.list.
    shelltest::EnvOverride desktops("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    for (const char* entry : {"talmo-hub.desktop", "other.desktop"})
        dir.write(std::string("xdg-data/applications/") + entry,
                  "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    const std::string ours = "talmo-hub.desktop;", other = "other.desktop;";
    // The share counts two types, audio/x-wav and audio/wav. In the last row gnome's list names
    // another program first for audio/x-wav, which settles that type even though the program
    // stands second; audio/wav is found only in the user's list and is the program's, so one of
    // two makes Part. In the row with the empty line ubuntu's list settles nothing, gnome's gives
    // audio/x-wav, and audio/wav is named nowhere: Part again.
    const struct {
        const char* name;
        // The [Default Applications] lines of ubuntu-, gnome- and the user's own mimeapps.list.
        std::string ubuntu, gnome, own;
        DesktopShare share;
    } cases[] = {
        {"named nowhere", "", "", "", DesktopShare::None},
        {"one type in the user's list", "", "", "audio/x-wav=" + ours, DesktopShare::Part},
        {"both in the user's list", "", "", "audio/x-wav=" + ours + "\naudio/wav=talmo-hub.desktop",
         DesktopShare::All},
        {"a desktop's list names another", "", "audio/wav=" + other,
         "audio/x-wav=" + ours + "\naudio/wav=" + ours, DesktopShare::Part},
        {"a desktop's list names the program", "", "audio/x-wav=" + ours + "\naudio/wav=" + ours,
         "audio/x-wav=" + other, DesktopShare::All},
        {"the first desktop's list wins", "audio/x-wav=" + other + "\naudio/wav=" + other,
         "audio/x-wav=" + ours + "\naudio/wav=" + ours, "", DesktopShare::None},
        {"an empty line decides nothing", "audio/x-wav=", "audio/x-wav=" + ours, "",
         DesktopShare::Part},
        {"the program second is not the default", "", "audio/x-wav=other.desktop;" + ours,
         "audio/x-wav=" + ours + "\naudio/wav=" + ours, DesktopShare::Part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three lists are written in every round, empty ones included, so no line of the row
        // before can linger.
        for (const auto& [name, lines] :
             {std::pair{"ubuntu-mimeapps.list", &c.ubuntu},
              std::pair{"gnome-mimeapps.list", &c.gnome}, std::pair{"mimeapps.list", &c.own}})
            dir.write(std::string("xdg-config/") + name,
                      "[Default Applications]\n" + *lines + "\n");
        EXPECT_EQ(GetDesktopFileTypeShare(u".wav"), c.share);
        // Counts how many of the two types the tool gives to the program: 0 is None, 2 is All and
        // 1 is Part. This checks the expected column of the table itself, apart from the function.
        int asked = 0;
        for (const char* type : {"audio/x-wav", "audio/wav"})
            asked += shelltest::run(std::string("xdg-mime query default ") + type).out ==
                     "talmo-hub.desktop\n";
        EXPECT_EQ(c.share, asked == 0   ? DesktopShare::None
                           : asked == 2 ? DesktopShare::All
                                        : DesktopShare::Part)
            << "the desktop's tool tells another share";
        // The yes-or-no form is strict: a part of the types is not enough for TRUE.
        EXPECT_EQ(IsDesktopFileType(u".wav"), c.share == DesktopShare::All ? TRUE : FALSE);
    }
    // .cda has no MIME type, so there is nothing to own and the answer is None, not All.
    EXPECT_EQ(GetDesktopFileTypeShare(u".cda"), DesktopShare::None);
}

// An installed entry may quote its program (its path holds a character the format reserves),
// which the desktop's tool cannot start: the tool then answers another default (or one from the
// system's lists). Quoted or bare, every type the program was given is taken back when unchosen,
// the one its entry does not list among them. Without the entry installed, no type is given to it.
TEST_F(RegistryAccess, UnchosenFileTypesAreTakenBackEvenWhenTheDesktopCannotStartTheEntry) {
    if (shelltest::run("command -v xdg-mime").status != 0) GTEST_SKIP() << "xdg-utils missing";
    shelltest::EnvOverride config("XDG_CONFIG_HOME", dir.path("xdg-config"));
    shelltest::EnvOverride data("XDG_DATA_HOME", dir.path("xdg-data"));
    shelltest::EnvOverride home("HOME", dir.path("home"));
    dir.write("home/.keep", "");
    // A real executable file is needed, because the bare entry below counts as startable only if
    // its program exists and may be run.
    dir.write("bin/tHub", "#!/bin/sh\n");
    ASSERT_EQ(shelltest::run("chmod +x " + shelltest::quote(dir.path("bin/tHub"))).status, 0);
    // No entry yet: nothing is written.
    EXPECT_FALSE(IsDesktopEntryInstalled());
    // Without the entry the call reports failure and must not even create the user's list; a
    // default naming an entry that is not there would lead nowhere.
    EXPECT_FALSE(SetDesktopFileType(u".mp3", TRUE));
    EXPECT_FALSE(std::filesystem::exists(dir.path("xdg-config/mimeapps.list")));
    dir.write("xdg-data/applications/other.desktop",
              "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    // What the user's list gives the program, read by Python's own reader of the format.
    const auto ours = [&] {
        return shelltest::run(
                   "/usr/bin/python3 -c \"import configparser, sys\n"
                   "c = configparser.ConfigParser(interpolation=None, strict=False)\n"
                   "c.optionxform = str\n"
                   "c.read(sys.argv[1])\n"
                   "d = c['Default Applications'] if c.has_section('Default Applications') "
                   "else {}\n"
                   "print(' '.join(sorted(k for k in d if 'talmo-hub.desktop' in d[k])))\" " +
                   shelltest::quote(dir.path("xdg-config/mimeapps.list")))
            .out;
    };
    const struct {
        const char* name;
        std::string exec;
        bool started;  // whether the desktop's tool can start it, and so answers it
    } entries[] = {
        {"quoted", "\"" + dir.path("bin/tHub") + "\"", false},
        {"bare", dir.path("bin/tHub"), true},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // Each round starts without the list of the round before; removing a file that does not
        // exist is no error.
        std::filesystem::remove(dir.path("xdg-config/mimeapps.list"));
        // MimeType names five types and leaves out audio/mpegurl, the second type of .m3u. It must
        // still be given and taken back like the rest.
        dir.write("xdg-data/applications/talmo-hub.desktop",
                  "[Desktop Entry]\nType=Application\nName=Talmo Hub\nExec=" + e.exec +
                      " %f\nMimeType=audio/mpeg;audio/x-wav;audio/wav;audio/x-mpegurl;"
                      "audio/x-scpls;\n");
        // Refreshes the desktop's index of types after the entry has changed; its result is not
        // checked.
        shelltest::run("update-desktop-database " +
                       shelltest::quote(dir.path("xdg-data/applications")) + " 2>/dev/null");
        EXPECT_TRUE(IsDesktopEntryInstalled());
        // Has to happen before the program takes audio/mpeg, so that there is an earlier default
        // to save and bring back.
        ASSERT_EQ(shelltest::run("xdg-mime default other.desktop audio/mpeg").status, 0);
        for (const char16_t* ext : {u".mp3", u".wav", u".m3u", u".pls"})
            EXPECT_TRUE(SetDesktopFileType(ext, TRUE)) << n(ext);
        // Four extensions give six types, as .wav and .m3u have two each. The names are sorted, so
        // the order of the calls does not matter.
        EXPECT_EQ(ours(),
                  "audio/mpeg audio/mpegurl audio/wav audio/x-mpegurl audio/x-scpls audio/x-wav\n");
        if (e.started)
            EXPECT_EQ(shelltest::run("xdg-mime query default audio/mpeg").out,
                      "talmo-hub.desktop\n");
        // Includes .wma and .cda, which were not chosen in this round; unchoosing them must
        // succeed all the same.
        for (const char16_t* ext : {u".mp3", u".wma", u".wav", u".cda", u".m3u", u".pls"})
            EXPECT_TRUE(SetDesktopFileType(ext, FALSE)) << n(ext);
        // A lone line feed means that no key names the program any more, even for the quoted
        // entry, where xdg-mime alone would not have shown it as the owner.
        EXPECT_EQ(ours(), "\n");
        const std::string mpeg = shelltest::run("xdg-mime query default audio/mpeg").out;
        EXPECT_EQ(mpeg, "other.desktop\n") << "the other program's default is back";
    }
}

}  // namespace
