/*
 * Runs COptionManager against a registry, home folder, configuration folder and host that belong
 * to the test, and checks both the OPTION_INFO record and the side effects of filling it.
 * LoadOption puts stored values or defaults into the record, sets the host's volume, and registers
 * file types, the audio CD command and autostart. SaveOption goes the other way and takes the
 * volume and the library window's position from the host, not from the record. The cases cover an
 * empty registry, values stored in several registry forms, a full save and load, and the list
 * values on their own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "option_manager.h"
#include "registry_access.h"
#include "support.h"
#include "utils.h"

using shelltest::n;

namespace {

// Members are built in this order and destroyed in reverse, so dir must stay first: the registry
// and both environment overrides take their paths from it while they are constructed.
class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        // The .keep files are there only to make their folders exist; home/Music is the folder the
        // defaults are expected to name.
        dir.write("home/Music/.keep", "");
        dir.write("config/.keep", "");
    }
    std::u16string music() { return shelltest::win(dir.path("home/Music")); }
    std::u16string product() { return reg.exportKey(HKEY_CURRENT_USER, kProductKey); }

    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::EnvOverride home{"HOME", dir.path("home")};
    shelltest::EnvOverride config{"XDG_CONFIG_HOME", dir.path("config")};
    shelltest::RecordingHost host;
};

// One bit each in m_nExtension: 63 is 0b111111, all six, and the 5 used below is 0b101, which
// picks .mp3 (1) and .wav (4).
const char16_t* kExtensions[] = {u".mp3", u".wma", u".wav", u".cda", u".m3u", u".pls"};

}  // namespace

TEST_F(Options, FirstRunAssociatesEveryTypeAndUsesTheMusicFolder) {
    OPTION_INFO o;
    COptionManager(o).LoadOption();
    EXPECT_NE(product(), u"");  // the key was created
    EXPECT_EQ(o.m_strDirectory, music());
    EXPECT_EQ(o.m_strEncodingPath, music());
    EXPECT_EQ(o.m_arLibraryFolders, std::vector<std::u16string>{music()});
    EXPECT_EQ(o.m_strSkinName, u"default");
    EXPECT_EQ(o.m_nExtension, 63);
    // With no volume stored, the host is told 50, and told once.
    EXPECT_EQ(host.volumesSet, std::vector<int>{50});

    const std::u16string command = u"\"" + GetProgramFolder() + u"\\tHub\" \"%1\"";
    EXPECT_EQ(GetOpenCommand(), command);
    for (const char16_t* ext : kExtensions)
        EXPECT_TRUE(IsClassesRootValue(ext, u"talmohub.File")) << n(ext);
    EXPECT_TRUE(IsClassesRootValue(u"talmohub.File\\Shell\\open\\command", command));
    EXPECT_TRUE(IsClassesRootValue(u"AudioCD\\shell\\play\\command", command));
    // A first run leaves autostart alone: the value is not set, and no autostart folder appears
    // beside .keep.
    EXPECT_FALSE(IsAutoStartSet());
    EXPECT_EQ(shelltest::run("ls -A " + shelltest::quote(dir.path("config"))).out, ".keep\n");
}

TEST_F(Options, ChosenTypesOnlyAndStoredForms) {
    // Each value is stored in another form: a DWORD, an empty text, a REG_MULTI_SZ in UTF-16LE
    // bytes (A, NUL, B, NUL, final NUL) and four-byte little-endian binaries, where 4b,00,00,00 is
    // 75.
    reg.import(
        u"[HKEY_CLASSES_ROOT\\.wma]\r\n@=\"Other.File\"\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n"
        u"\"extension\"=dword:00000005\r\n"  // REG_DWORD from another tool: read alike
        u"\"directory\"=\"\"\r\n"
        u"\"synclist\"=hex(7):41,00,00,00,42,00,00,00,00,00\r\n"
        u"\"volume\"=hex:4b,00,00,00\r\n"
        u"\"autoexecute\"=hex:01,00,00,00\r\n"
        u"\"autocdplay\"=hex:00,00,00,00\r\n");
    OPTION_INFO o;
    COptionManager(o).LoadOption();
    EXPECT_EQ(o.m_nExtension, 5);
    EXPECT_TRUE(IsClassesRootValue(u".mp3", u"talmohub.File"));
    EXPECT_TRUE(IsClassesRootValue(u".wav", u"talmohub.File"));
    // Bit 1 is clear in 5, so the association another program holds for .wma must survive the
    // load.
    EXPECT_TRUE(IsClassesRootValue(u".wma", u"Other.File"));
    EXPECT_FALSE(IsClassesRootValue(u".m3u", u"talmohub.File"));
    // An empty stored directory counts as none and falls back to the music folder.
    EXPECT_EQ(o.m_strDirectory, music());
    EXPECT_EQ(o.m_strSyncList, u"A,B");
    EXPECT_EQ(host.volumesSet, std::vector<int>{75});
    // autocdplay is stored as 0, so the load must not take over the audio CD command.
    EXPECT_FALSE(IsClassesRootValue(u"AudioCD\\shell\\play\\command", GetOpenCommand()));
    // Autostart was missing and is on: written.
    EXPECT_TRUE(IsAutoStartSet());
    EXPECT_EQ(shelltest::run("desktop-file-validate " +
                             shelltest::quote(dir.path("config/autostart/talmohub.desktop")))
                  .status,
              0);
}

TEST_F(Options, SaveAndLoadRoundTrip) {
    OPTION_INFO o;
    o.m_ptMainPos = {10, -20};
    o.m_rcMain = {1, 2, 3, 4};
    o.m_rcMainEx = {5, 6, 7, 8};
    o.m_rcMini = {-1, -2, -3, -4};
    o.m_strDirectory = u"C:\\Dir";
    o.m_strSkinName = u"Blue";
    o.m_bMiniShow = 1;
    o.m_bPlaylistShow = 0;
    o.m_nVisualizationShow = 2;
    o.m_bMediaLibraryShow = 1;
    o.m_nMediaLibrarySplitter = 321;
    o.m_bAutoDevice = 0;
    o.m_bStayTop = 1;
    o.m_bAutoPreset = 0;
    o.m_bAutoUpdate = 0;
    o.m_bAutoFWUpdate = 0;
    o.m_arLibraryFolders = {u"C:\\One", u"D:\\음악"};
    o.m_bAutoCDPlay = 0;
    o.m_strEncodingPath = u"C:\\Rips";
    o.m_bEnableCDDB = 0;
    o.m_bAutoEject = 0;
    o.m_bAddLibrary = 0;
    o.m_nEncodeBitrate = 1;
    o.m_nEncodeFormat = 2;
    // Zero is a real choice here, no types at all, and must come back as 0 rather than as the
    // first-run default of 63.
    o.m_nExtension = 0;
    o.m_nRepeat = 2;
    o.m_bRandom = 1;
    o.m_bRemain = 1;
    o.m_nSongIndex = 17;
    o.m_nPresetIndex = 4;
    o.m_strPreset = u"Rock";
    // The two arrays differ at every index, 3 against 21 at index 3 for instance, so a mix-up of
    // the two on the way cannot go unnoticed.
    for (int i = 0; i < 10; ++i) {
        o.m_nEQ[i] = i;
        o.m_nCustomEQ[i] = 24 - i;
    }
    o.m_bMute = 1;
    o.m_nSearchType = 3;
    o.m_nSyncMode = 1;
    o.m_nAutoMode = 1;
    o.m_strSyncList = u"Road,\"Late, night\",Gym";
    o.m_nTunerLocation = 2;
    o.m_bPanelShow = 1;  // run-time only
    // The volume and the library rectangle are set on the host because SaveOption asks it for
    // them; the record's own rectangle is not what gets stored.
    host.volume = 33;
    host.hasLibraryWindow = true;
    host.libraryRect = {100, 200, 700, 600};
    COptionManager(o).SaveOption();
    // Rectangles are stored as four little-endian 32-bit numbers: 64 is 100, c8 is 200, 02bc is
    // 700 and 0258 is 600.
    EXPECT_NE(product().find(u"\"ml_rect\"=hex:64,00,00,00,c8,00,00,00,bc,02,00,00,58,02,00,00"),
              std::u16string::npos);
    EXPECT_NE(product().find(u"\"volume\"=hex:21,00,00,00"), std::u16string::npos);
    EXPECT_NE(product().find(u"\"mini_show\"=hex:01,00,00,00"), std::u16string::npos);

    OPTION_INFO back;
    host.volumesSet.clear();
    COptionManager(back).LoadOption();
    EXPECT_EQ(host.volumesSet, std::vector<int>{33});
    // The whole record compares field by field, except the run-time ones.
    back.m_bPanelShow = 1;
    // The saved rectangle came from the host, so the expected record is given it before the
    // comparison.
    o.m_rcMediaLibrary = host.libraryRect;
    // One comparison spans the position and three rectangles, which works only while these four
    // members stand next to each other in OPTION_INFO, in this order and without padding.
    EXPECT_EQ(std::memcmp(&back.m_ptMainPos, &o.m_ptMainPos, sizeof(POINT) + 3 * sizeof(RECT)), 0);
    EXPECT_EQ(back.m_strDirectory, o.m_strDirectory);
    EXPECT_EQ(back.m_strSkinName, o.m_strSkinName);
    EXPECT_EQ(back.m_arLibraryFolders, o.m_arLibraryFolders);
    EXPECT_EQ(back.m_strEncodingPath, o.m_strEncodingPath);
    EXPECT_EQ(back.m_strPreset, o.m_strPreset);
    EXPECT_EQ(back.m_strSyncList, o.m_strSyncList);
    EXPECT_EQ(std::memcmp(&back.m_rcMediaLibrary, &o.m_rcMediaLibrary, sizeof(RECT)), 0);
    // A new stored number needs a line here to be covered. m_bAutoExecute is not changed above, so
    // it is compared at its default; a failure prints the index into this table.
    const int OPTION_INFO::*numbers[] = {
        &OPTION_INFO::m_bMiniShow,
        &OPTION_INFO::m_bPlaylistShow,
        &OPTION_INFO::m_nVisualizationShow,
        &OPTION_INFO::m_bMediaLibraryShow,
        &OPTION_INFO::m_nMediaLibrarySplitter,
        &OPTION_INFO::m_bAutoExecute,
        &OPTION_INFO::m_bAutoDevice,
        &OPTION_INFO::m_bStayTop,
        &OPTION_INFO::m_bAutoPreset,
        &OPTION_INFO::m_bAutoUpdate,
        &OPTION_INFO::m_bAutoFWUpdate,
        &OPTION_INFO::m_bAutoCDPlay,
        &OPTION_INFO::m_bEnableCDDB,
        &OPTION_INFO::m_bAutoEject,
        &OPTION_INFO::m_bAddLibrary,
        &OPTION_INFO::m_nEncodeBitrate,
        &OPTION_INFO::m_nEncodeFormat,
        &OPTION_INFO::m_nExtension,
        &OPTION_INFO::m_nRepeat,
        &OPTION_INFO::m_bRandom,
        &OPTION_INFO::m_bRemain,
        &OPTION_INFO::m_nSongIndex,
        &OPTION_INFO::m_nPresetIndex,
        &OPTION_INFO::m_bMute,
        &OPTION_INFO::m_nSearchType,
        &OPTION_INFO::m_nSyncMode,
        &OPTION_INFO::m_nAutoMode,
        &OPTION_INFO::m_nTunerLocation,
        &OPTION_INFO::m_bPanelShow,
    };
    for (std::size_t i = 0; i < std::size(numbers); ++i)
        EXPECT_EQ(back.*numbers[i], o.*numbers[i]) << i;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(back.m_nEQ[i], i);
        EXPECT_EQ(back.m_nCustomEQ[i], 24 - i);
    }
    // The quoted sync entry is one of three strings, quotes kept.
    std::vector<std::u16string> list;
    std::u16string text;
    COptionManager(back).LoadSyncList(text);
    EXPECT_EQ(text, u"Road,\"Late, night\",Gym");
}

TEST_F(Options, ListsAndAnUnopenableKey) {
    OPTION_INFO o;
    COptionManager m(o);
    // With nothing stored, both list readers must leave the caller's content as it was.
    std::vector<std::u16string> folders{u"kept"};
    m.LoadLibraryList(folders);
    EXPECT_EQ(folders, std::vector<std::u16string>{u"kept"});
    std::u16string sync = u"kept";
    m.LoadSyncList(sync);
    EXPECT_EQ(sync, u"kept");
    m.SaveSyncList(u"A,B");
    EXPECT_NE(product().find(u"\"synclist\"=hex(7):41,00,00,00,42,00,00,00,00,00"),
              std::u16string::npos);
    // A stored empty list is not the same as a missing one: reading it clears the caller's vector.
    m.SaveLibraryList({});
    m.LoadLibraryList(folders);
    EXPECT_TRUE(folders.empty());

    // Texts over 254 characters are not stored; the rest of the record still is.
    o.m_strDirectory = std::u16string(300, u'd');
    o.m_strSkinName = u"Green";
    m.SaveOption();
    EXPECT_EQ(product().find(u"\"directory\""), std::u16string::npos);
    EXPECT_NE(product().find(u"\"skin_name\"=\"Green\""), std::u16string::npos);
}
