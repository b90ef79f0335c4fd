#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/registry_utils.h"
#include "win/utf.h"

namespace {

const std::u16string kRoot = u"Software\\Talmo\\Talmo Hub Devices";

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-common-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Lays down the settings as the installation does, from .reg text below the root.
    void install(const std::u16string& body, bool withPointer = true) {
        std::u16string text = u"Windows Registry Editor Version 5.00\r\n";
        if (withPointer)
            text +=
                u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
                u"\"company\"=\"Talmo\"\r\n\"product\"=\"Talmo Hub Devices\"\r\n";
        std::u16string rooted;
        for (std::size_t pos = 0; pos < body.size();) {
            std::size_t nl = body.find(u'\n', pos);
            if (nl == std::u16string::npos) nl = body.size();
            std::u16string line = body.substr(pos, nl - pos);
            if (line.size() > 1 && line[0] == u'[') {
                bool deletion = line[1] == u'-';
                std::u16string rest = line.substr(deletion ? 2 : 1);
                line = std::u16string(deletion ? u"[-" : u"[") + u"HKEY_CURRENT_USER\\" + kRoot +
                       (rest[0] == u']' ? u"" : u"\\") + rest;
            }
            rooted += line + u"\r\n";
            pos = nl + 1;
        }
        ASSERT_EQ(talmo::registry::importText(text + rooted), ERROR_SUCCESS);
    }

    void setText(const std::u16string& sub, const std::u16string& name, const std::u16string& value,
                 bool terminated = true) {
        std::u16string key = kRoot + u"\\" + sub;
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + (terminated ? 1 : 0)) * 2)),
            ERROR_SUCCESS);
    }

    std::string dir_;
};

}  // namespace

TEST_F(Settings, RootComesFromCompanyAndProduct) {
    install(u"[Misc]\n\"AppDir\"=\"C:\\\\Program Files\\\\Talmo\\\\\"\n");
    PCRegistryUtils reg;
    EXPECT_EQ(reg.root(), kRoot);
    std::u16string s;
    EXPECT_TRUE(reg.getCompany(s));
    EXPECT_EQ(s, u"Talmo");
    EXPECT_TRUE(reg.getProduct(s));
    EXPECT_EQ(s, u"Talmo Hub Devices");
    EXPECT_TRUE(reg.getAppDir(s));
    EXPECT_EQ(s, u"C:\\Program Files\\Talmo\\");
}

TEST_F(Settings, WithoutCompanyAndProductNothingIsFound) {
    // The values exist, but under no root that can be formed.
    install(u"[Misc]\n\"AppDir\"=\"C:\\\\x\\\\\"\n[SupportedFormats\\Audio\\.mp3]\n", false);
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Misc", u"AppDir", REG_SZ, u"wrong", 12),
        ERROR_SUCCESS);
    PCRegistryUtils reg;
    EXPECT_EQ(reg.root(), u"Software\\\\");
    std::u16string s = u"unchanged";
    EXPECT_FALSE(reg.getAppDir(s));
    EXPECT_EQ(s, u"unchanged");
    EXPECT_FALSE(reg.getDatabasePath(s));
    EXPECT_EQ(s, u"");
    EXPECT_FALSE(reg.setDatabasePath(u"C:\\lib.mdb"));
    EXPECT_FALSE(reg.getSupportedFormats(s));
    EXPECT_FALSE(reg.getMusicFolder(u"Dev0", s));
    DWORD flag = 7;
    reg.getGenreEQLink(flag);
    EXPECT_EQ(flag, 0u);
    PCPreferencePaths prefs;
    EXPECT_EQ(prefs.root(), u"Software\\\\");
    EXPECT_FALSE(prefs.getMonitorFolder(s));
}

// Texts of up to 259 characters are read; longer ones count as missing, for the catalogue's
// values and the player node's alike.
TEST_F(Settings, TextsLongerThan259CharactersAreMissing) {
    install(u"[MusicDB]\n[PortableDevice\\Devices\\Dev0]\n");
    const std::u16string c259(259, u'p'), c260(260, u'q'), c300(300, u'r');
    struct Case {
        std::u16string value;
        bool terminated;
        bool read;
    } cases[] = {
        {c259, true, true},   {c259, false, true}, {c260, true, false},
        {c260, false, false}, {c300, true, false}, {u"", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value.size()) + (c.terminated ? " terminated" : " raw"));
        setText(u"MusicDB", u"DatabasePath", c.value, c.terminated);
        setText(u"PortableDevice\\Devices\\Dev0", u"MusicFolder", c.value, c.terminated);
        setText(u"PortableDevice\\Devices\\Dev0", u"DeviceID", c.value, c.terminated);
        PCRegistryUtils reg;
        std::u16string path = u"old";
        EXPECT_EQ(reg.getDatabasePath(path), c.read);
        EXPECT_EQ(path, c.read ? c.value : u"");
        std::u16string folder = u"old";
        EXPECT_EQ(reg.getMusicFolder(u"Dev0", folder), c.read);
        EXPECT_EQ(folder, c.read ? c.value : u"old");
        std::u16string raw = u"old";
        EXPECT_EQ(reg.readString(HKEY_CURRENT_USER, kRoot + u"\\PortableDevice\\Devices\\Dev0",
                                 u"DeviceID", raw),
                  c.read);
        EXPECT_EQ(raw, c.read ? c.value : u"old");
    }
    // What is written is held to the same limit, so that it can be read back.
    PCRegistryUtils reg;
    EXPECT_TRUE(reg.setDatabasePath(c259));
    EXPECT_FALSE(reg.setDatabasePath(c260));
    std::u16string back;
    EXPECT_TRUE(reg.getDatabasePath(back));
    EXPECT_EQ(back, c259);
}

TEST_F(Settings, DatabaseValuesCreateTheirKey) {
    install(u"");
    PCRegistryUtils reg;
    std::u16string s = u"x";
    EXPECT_FALSE(reg.getDatabaseVersion(s));
    EXPECT_EQ(s, u"");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (kRoot + u"\\MusicDB").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(reg.setDatabaseVersion(u"0.42"));
    EXPECT_TRUE(reg.getDatabaseVersion(s));
    EXPECT_EQ(s, u"0.42");
    // Stored as REG_SZ with its terminator.
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, (kRoot + u"\\MusicDB").c_str(), u"DatabaseVersion",
                           RRF_RT_ANY, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 10u);
}

TEST_F(Settings, NumbersAndFlags) {
    install(
        u"[Misc]\n\"GenreEQLink\"=dword:00000005\n\"5BandEQ\"=dword:00000000\n"
        u"\"DefaultGenreEQLink\"=dword:00000003\n\"Binary\"=hex:01,02,00,00\n"
        u"\"Text\"=\"long text\"\n");
    PCRegistryUtils reg;
    DWORD v = 9;
    reg.getGenreEQLink(v);
    EXPECT_EQ(v, 1u);
    reg.get5BandEQ(v);
    EXPECT_EQ(v, 0u);
    reg.getDefaultGenreEQLink(v);
    EXPECT_EQ(v, 3u);
    EXPECT_FALSE(reg.getCRCFrmImgCheck(v));
    EXPECT_EQ(v, 0u);
    // Four bytes of any type are a number; a longer value is not.
    EXPECT_TRUE(reg.readDWord(HKEY_CURRENT_USER, kRoot + u"\\Misc", u"Binary", v));
    EXPECT_EQ(v, 0x0201u);
    v = 5;
    EXPECT_FALSE(reg.readDWord(HKEY_CURRENT_USER, kRoot + u"\\Misc", u"Text", v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(reg.readDWord(nullptr, kRoot + u"\\Misc", u"Binary", v));

    install(u"[Misc]\n\"DefaultGenreEQLink\"=-\n\"CRCFrmImgCheck\"=dword:00000002\n");
    PCRegistryUtils again;
    v = 9;
    again.getDefaultGenreEQLink(v);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(again.getCRCFrmImgCheck(v));
    EXPECT_EQ(v, 1u);
}

TEST_F(Settings, AppDirJoinsFileNamesWithoutASeparator) {
    install(
        u"[Misc]\n\"AppDir\"=\"C:\\\\Talmo\\\\\"\n\"EQDeviceSettingsLnkFile\"=\"eq.lnk\"\n"
        u"\"ImageFilePath\"=\"Firmware\\\\fw.img\"\n");
    PCRegistryUtils reg;
    std::u16string s = u">";
    EXPECT_TRUE(reg.getEQDeviceSettingsLnkFile(s));
    EXPECT_EQ(s, u">C:\\Talmo\\eq.lnk");
    EXPECT_TRUE(reg.getFirmwareImageSource(s));
    EXPECT_EQ(s, u"C:\\Talmo\\Firmware\\fw.img");
    install(u"[Misc]\n\"AppDir\"=\"C:\\\\Talmo\"\n\"ImageFilePath\"=-\n");
    PCRegistryUtils without;
    s.clear();
    EXPECT_TRUE(without.getEQDeviceSettingsLnkFile(s));
    EXPECT_EQ(s, u"C:\\Talmoeq.lnk");
    s = u"kept";
    EXPECT_FALSE(without.getFirmwareImageSource(s));
    EXPECT_EQ(s, u"kept");
}

TEST_F(Settings, TagServerByExtension) {
    install(
        u"[Plugins\\MetaDataRW\\.MP3]\n\"Current\"=\"Id3\"\n"
        u"[Plugins\\MetaDataRW\\.MP3\\Id3]\n\"ProgID\"=\"Id3Tagger.Id3Tagger6_CE001\"\n"
        u"\"IID\"=\"{237D7B88-1CCF-46C5-8451-A73E62209065}\"\n\"Type\"=\"Audio\"\n"
        u"[Plugins\\MetaDataRW\\.wma]\n\"Current\"=\"Asf\"\n"
        u"[Plugins\\MetaDataRW\\.wma\\Asf]\n\"ProgID\"=\"AsfTagger.AsfTagger6_CE001\"\n"
        u"\"IID\"=\"{11111111-2222-3333-4444-555555555555}\"\n"
        u"[Plugins\\MetaDataRW\\.wav]\n\"Current\"=\"Riff\"\n"
        u"[Plugins\\MetaDataRW\\.wav\\Riff]\n\"ProgID\"=\"RiffTagger.RiffTagger6_CE001\"\n"
        u"[Plugins\\MetaDataRW\\.ogg]\n"
        u"[Plugins\\MetaDataRW\\.ogg\\Vorbis]\n\"ProgID\"=\"X\"\n"
        u"[Plugins\\MetaDataRW\\.flac]\n\"Current\"=\"Gone\"\n"
        u"[Plugins\\MetaDataRW\\.aac]\n\"Current\"=\"NoProg\"\n"
        u"[Plugins\\MetaDataRW\\.aac\\NoProg]\n\"IID\"=\"{x}\"\n"
        u"[Plugins\\MetaDataRW\\.jpg]\n\"Current\"=\"Pic\"\n"
        u"[Plugins\\MetaDataRW\\.jpg\\Pic]\n\"ProgID\"=\"Pic.Reader\"\n\"Type\"=\"Image\"\n");
    struct Case {
        const char16_t* path;
        bool found;
        const char16_t* progId;
        const char16_t* iid;
    } cases[] = {
        {u"C:\\Music\\Song.mp3", true, u"Id3Tagger.Id3Tagger6_CE001",
         u"{237D7B88-1CCF-46C5-8451-A73E62209065}"},
        {u"C:\\Music\\SONG.MP3", true, u"Id3Tagger.Id3Tagger6_CE001",
         u"{237D7B88-1CCF-46C5-8451-A73E62209065}"},
        {u"E:\\My Music\\a b.WMA", true, u"AsfTagger.AsfTagger6_CE001",
         u"{11111111-2222-3333-4444-555555555555}"},
        {u"x.wav", true, u"RiffTagger.RiffTagger6_CE001", u""},  // no IID: empty
        {u"x.ogg", false, nullptr, nullptr},                     // no Current
        {u"x.flac", false, nullptr, nullptr},                    // Current names nothing
        {u"x.aac", false, nullptr, nullptr},                     // no ProgID
        {u"C:\\Music\\noextension", false, nullptr, nullptr},
        {u"C:\\dir.mp3\\file", false, nullptr, nullptr},  // the dot is the folder's
        {u"C:\\song.mp3 copy", false, nullptr, nullptr},  // a blank after the dot
        {u"C:\\x.mp4", false, nullptr, nullptr},
    };
    PCRegistryUtils reg;
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.path));
        std::u16string prog = u"p", iid = u"i";
        EXPECT_EQ(reg.getMetaDataRWPlugin(c.path, prog, iid), c.found);
        EXPECT_EQ(prog, c.found ? c.progId : u"p");
        EXPECT_EQ(iid, c.found ? c.iid : u"i");
    }
    std::u16string type;
    EXPECT_TRUE(reg.getMetaDataRWType(u"D:\\pic.JPG", type));
    EXPECT_EQ(type, u"Image");
    EXPECT_TRUE(reg.getMetaDataRWType(u"D:\\a.mp3", type));
    EXPECT_EQ(type, u"Audio");
    EXPECT_FALSE(reg.getMetaDataRWType(u"D:\\a.wma", type));  // no Type value
    EXPECT_EQ(PCRegistryUtils::extensionOf(u"C:\\a.b\\c.tar.GZ"), u".GZ");
    EXPECT_EQ(PCRegistryUtils::extensionOf(u"C:\\a.b\\c"), u"");
}

TEST_F(Settings, SupportedFormatsAreListedInSmallLetters) {
    install(
        u"[SupportedFormats\\Audio\\.MP3]\n[SupportedFormats\\Audio\\.WMA]\n"
        u"[SupportedFormats\\Image\\.JPG]\n");
    PCRegistryUtils reg;
    std::u16string s;
    EXPECT_TRUE(reg.getSupportedFormats(s));
    EXPECT_EQ(s, u".mp3;.wma;.jpg");
    s = u"PRE:";
    EXPECT_TRUE(reg.getSupportedFormats(s));
    EXPECT_EQ(s, u"pre:.mp3;.wma;.jpg");
    EXPECT_TRUE(reg.getSupportedAudioFormats(s));
    EXPECT_EQ(s, u".mp3;.wma");
    EXPECT_TRUE(reg.getSupportedImageFormats(s));
    EXPECT_EQ(s, u".jpg");

    // No picture kinds: the list ends with its separator.
    install(u"[-SupportedFormats\\Image\\.JPG]\n");
    s.clear();
    EXPECT_TRUE(reg.getSupportedFormats(s));
    EXPECT_EQ(s, u".mp3;.wma;");
    // No Image key at all: a failure, with the music part already there.
    install(u"[-SupportedFormats\\Image]\n");
    s.clear();
    EXPECT_FALSE(reg.getSupportedFormats(s));
    EXPECT_EQ(s, u".MP3;.WMA;");
    s = u"kept";
    EXPECT_FALSE(reg.getSupportedImageFormats(s));
    EXPECT_EQ(s, u"kept");
}

TEST_F(Settings, PlayerNodeValues) {
    install(
        u"[PortableDevice]\n\"RegionalFilePaths\"=\"System\\\\a.bin;System\\\\b.bin\"\n"
        u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"talmo q5\"\n\"VendorID\"=\"TALMO\"\n"
        u"\"ProductID\"=\"Q5\"\n\"DBFolder\"=\"System\\\\DB\\\\\"\n\"DBName\"=\"mirror\"\n"
        u"\"MusicFolder\"=\"Music\\\\\"\n\"PlaylistFolder\"=\"Playlists\\\\\"\n"
        u"\"FirmwareImagePath\"=\"System\\\\fw.img\"\n\"FirmwareOffset\"=dword:00000200\n"
        u"\"FontPath\"=\"System\\\\font.bin\"\n"
        u"[PortableDevice\\Devices\\Dev0\\DB]\n\"MAX_DATABASE_RECORDS\"=dword:00004e20\n"
        u"[PortableDevice\\Devices\\Dev1]\n\"DeviceID\"=\"other\"\n"
        u"[Misc]\n\"FontFilePath\"=\"font.bin\"\n\"RegionalFiles\"=\"a.bin;b.bin\"\n"
        u"[Plugins\\MirrorBook]\n\"Module\"=\"MirrorBook6\"\n");
    PCRegistryUtils reg;
    std::u16string s;
    struct {
        bool (PCRegistryUtils::*get)(std::u16string_view, std::u16string&);
        const char16_t* expected;  // null: missing
    } texts[] = {
        {&PCRegistryUtils::getDeviceID, u"talmo q5"},
        {&PCRegistryUtils::getVendorID, u"TALMO"},
        {&PCRegistryUtils::getProductID, u"Q5"},
        {&PCRegistryUtils::getDBFolder, u"System\\DB\\"},
        {&PCRegistryUtils::getDBName, u"mirror"},
        {&PCRegistryUtils::getMusicFolder, u"Music\\"},
        {&PCRegistryUtils::getPlaylistFolder, u"Playlists\\"},
        {&PCRegistryUtils::getFirmwareImagePath, u"System\\fw.img"},
        {&PCRegistryUtils::getFontPath, u"System\\font.bin"},
        {&PCRegistryUtils::getRecordingsFolder, nullptr},
        {&PCRegistryUtils::getAudibleFolder, nullptr},
        {&PCRegistryUtils::getPlaylistVoiceFolder, nullptr},
        {&PCRegistryUtils::getPhotosFolder, nullptr},
        {&PCRegistryUtils::getTextFolder, nullptr},
        {&PCRegistryUtils::getVoiceRecFolder, nullptr},
        {&PCRegistryUtils::getTunerRecFolder, nullptr},
        {&PCRegistryUtils::getLineInRecFolder, nullptr},
        {&PCRegistryUtils::getActivationRecFolder, nullptr},
        {&PCRegistryUtils::getSystemFolder, nullptr},
    };
    for (const auto& t : texts) {
        // The empty node name is Dev0.
        for (const char16_t* node : {u"Dev0", u""}) {
            s = u"untouched";
            EXPECT_EQ((reg.*t.get)(node, s), t.expected != nullptr);
            EXPECT_EQ(s, t.expected ? t.expected : u"untouched");
        }
    }
    EXPECT_TRUE(reg.getDeviceID(u"Dev1", s));
    EXPECT_EQ(s, u"other");
    DWORD n = 77;
    EXPECT_TRUE(reg.getFirmwareOffset(u"Dev0", n));
    EXPECT_EQ(n, 0x200u);
    n = 77;
    EXPECT_FALSE(reg.getFirmwareOffset(u"Dev1", n));
    EXPECT_EQ(n, 77u);
    EXPECT_TRUE(reg.getMaxDatabaseRecords(u"", n));
    EXPECT_EQ(n, 20000u);
    n = 77;
    EXPECT_FALSE(reg.getMaxDatabaseRecords(u"Dev1", n));
    EXPECT_EQ(n, 77u);
    EXPECT_TRUE(reg.getFontFilePath(s));
    EXPECT_EQ(s, u"font.bin");
    EXPECT_TRUE(reg.getRegionalFiles(s));
    EXPECT_EQ(s, u"a.bin;b.bin");
    EXPECT_TRUE(reg.getRegionalFilePaths(s));
    EXPECT_EQ(s, u"System\\a.bin;System\\b.bin");
    EXPECT_TRUE(reg.getMirrorBookModule(s));
    EXPECT_EQ(s, u"MirrorBook6");
    EXPECT_FALSE(reg.getImageFilePath(s));
}

TEST_F(Settings, NodeListOfTheTracker) {
    struct Case {
        const char16_t* body;
        bool result;
        std::map<std::u16string, std::u16string> nodes;
    } cases[] = {
        // No count: no node is scanned.
        {u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"q5\"\n", true, {}},
        {u"[PortableDevice\\Devices]\n\"MaxDeviceCount\"=dword:0\n"
         u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"q5\"\n",
         true,
         {}},
        // A gap ends the scan.
        {u"[PortableDevice\\Devices]\n\"MaxDeviceCount\"=dword:3\n"
         u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"q5\"\n"
         u"[PortableDevice\\Devices\\Dev2]\n\"DeviceID\"=\"q7\"\n",
         true,
         {{u"q5", u"Dev0"}}},
        // A node without DeviceID fails the reading; what was read stays.
        {u"[PortableDevice\\Devices]\n\"MaxDeviceCount\"=dword:3\n"
         u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"q5\"\n"
         u"[PortableDevice\\Devices\\Dev1]\n"
         u"[PortableDevice\\Devices\\Dev2]\n\"DeviceID\"=\"q7\"\n",
         false,
         {{u"q5", u"Dev0"}}},
        // The same DeviceID twice: the later node wins.
        {u"[PortableDevice\\Devices]\n\"MaxDeviceCount\"=dword:3\n"
         u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"q5\"\n"
         u"[PortableDevice\\Devices\\Dev1]\n\"DeviceID\"=\"q5\"\n"
         u"[PortableDevice\\Devices\\Dev2]\n\"DeviceID\"=\"mtp q9\"\n",
         true,
         {{u"q5", u"Dev1"}, {u"mtp q9", u"Dev2"}}},
        // Only the counted nodes.
        {u"[PortableDevice\\Devices]\n\"MaxDeviceCount\"=dword:1\n"
         u"[PortableDevice\\Devices\\Dev0]\n\"DeviceID\"=\"q5\"\n"
         u"[PortableDevice\\Devices\\Dev1]\n\"DeviceID\"=\"q7\"\n",
         true,
         {{u"q5", u"Dev0"}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        install(u"[-PortableDevice]\n");
        install(cases[i].body);
        DeviceRegistry devices;
        std::map<std::u16string, std::u16string> nodes;
        EXPECT_EQ(devices.readDeviceIds(nodes), cases[i].result);
        EXPECT_EQ(nodes, cases[i].nodes);
    }
}

TEST_F(Settings, DeviceTypePassesOnlyKnownKinds) {
    install(
        u"[PortableDevice\\Devices\\Dev0]\n\"DeviceType\"=dword:1\n"
        u"[PortableDevice\\Devices\\Dev1]\n\"DeviceType\"=dword:2\n"
        u"[PortableDevice\\Devices\\Dev2]\n\"DeviceType\"=dword:7\n"
        u"[PortableDevice\\Devices\\Dev3]\n");
    DeviceRegistry devices;
    const struct {
        const char16_t* node;
        bool read;
        DWORD type;
    } cases[] = {{u"Dev0", true, 1},
                 {u"Dev1", true, 2},
                 {u"Dev2", true, 0},
                 {u"Dev3", false, 0},
                 {u"", true, 1}};
    for (const auto& c : cases) {
        DWORD type = 99;
        EXPECT_EQ(devices.readDeviceType(c.node, type), c.read);
        EXPECT_EQ(type, c.type);
    }
    DWORD count = 5;
    EXPECT_FALSE(devices.readMaxDeviceCount(count));
    EXPECT_EQ(count, 0u);
}

TEST_F(Settings, PreferencePaths) {
    install(u"[Preferences\\ContentSync]\n\"PCMoniterFolder\"=\"C:\\\\Users\\\\Music\"\n");
    PCPreferencePaths prefs;
    EXPECT_EQ(prefs.root(), kRoot);
    EXPECT_EQ(prefs.misc(), kRoot + u"\\Misc");
    EXPECT_EQ(prefs.preferences(), kRoot + u"\\Preferences");
    EXPECT_EQ(prefs.general(), kRoot + u"\\Preferences\\General");
    EXPECT_EQ(prefs.fileTypes(), kRoot + u"\\Preferences\\FileTypes");
    EXPECT_EQ(prefs.location(), kRoot + u"\\Preferences\\Location");
    EXPECT_EQ(prefs.lockbox(), kRoot + u"\\Preferences\\Lockbox");
    EXPECT_EQ(prefs.contentSync(), kRoot + u"\\Preferences\\ContentSync");
    EXPECT_EQ(prefs.slideShows(), kRoot + u"\\Preferences\\SlideShows");
    std::u16string s;
    EXPECT_TRUE(prefs.getMonitorFolder(s));
    EXPECT_EQ(s, u"C:\\Users\\Music");
    EXPECT_FALSE(PCPreferencePaths::readText(HKEY_CURRENT_USER, nullptr, u"x", &s));
    EXPECT_FALSE(PCPreferencePaths::readText(HKEY_CURRENT_USER, u"Software", u"x", nullptr));
    s = u"x";
    EXPECT_FALSE(PCPreferencePaths::readText(HKEY_CURRENT_USER, u"Software", u"none", &s));
    EXPECT_EQ(s, u"");
}
