// The lyrics plug-in's menu entries and commands: the frame started with fakes, the test
// plug-ins of lib/Plugins/TestVerses, and (for the commands) the real lyrics library with a
// library database built by the catalogue, checked with sqlite3 and mutagen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include "catalogue_library.h"
#include "frame_fixture.h"
#include "plugin_manager.h"

using namespace frametest;
using shelltest::quote;
using shelltest::run;
using shelltest::win;

namespace {

// The test plug-in of a variant, in the Windows form.
std::u16string testPlugin(const char* variant) {
    return GetProgramFolder() + u"\\..\\lib\\Plugins\\TestVerses\\" + talmo::toUtf16(variant) +
           u"\\tHubVerses.dll";
}

class LyricPlugin : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        setenv("TALMO_TEST_VERSES_LOG", dir_.path("verses.log").c_str(), 1);
        unsetenv("TALMO_TEST_VERSES_IDS");
        unsetenv("TALMO_TEST_VERSES_SWAP");
    }
    void TearDown() override {
        unsetenv("TALMO_TEST_VERSES_IDS");
        unsetenv("TALMO_TEST_VERSES_SWAP");
        Frame::TearDown();
    }
    void language(const char16_t* code) {
        reg_.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"" +
                    std::u16string(code) + u"\"\r\n");
    }
    std::map<UINT, std::string> entries() {
        std::map<UINT, std::string> out;
        for (const auto& [key, info] : frame().m_mapPlugins)
            out[key] = std::to_string(info.m_nID) + " " + talmo::toUtf8(info.m_strMenu) + " / " +
                       talmo::toUtf8(info.m_strDescription);
        return out;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_.path("verses.log"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

TEST_F(LyricPlugin, MenuEntriesOnlyForTheKoreanInterface) {
    ASSERT_TRUE(start());
    // The module layer knows a loaded plug-in by its file (so "freed again" below means it).
    HMODULE held = LoadLibraryW(testPlugin("full").c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(GetModuleHandleW(testPlugin("full").c_str()), held);
    FreeLibrary(held);
    frame().m_strLyricPluginPath = testPlugin("full");
    frame().LoadPlugins();
    EXPECT_TRUE(frame().m_mapPlugins.empty()) << "English interface";

    language(u"kor");
    frame().LoadPlugins();
    const std::map<UINT, std::string> three = {{36001, "1 Lyrics 1 / About 1"},
                                               {36002, "2 Lyrics 2 / About 2"},
                                               {36003, "3 Lyrics 3 / About 3"}};
    EXPECT_EQ(entries(), three);
    for (const auto& [key, info] : frame().m_mapPlugins)
        EXPECT_EQ(info.m_strPath, testPlugin("full"));
    EXPECT_EQ(GetModuleHandleW(testPlugin("full").c_str()), nullptr) << "freed again";
    // Only the plug-in's binding calls: no Init without a command.
    EXPECT_TRUE(calls().empty());

    // A duplicate identifier leaves one entry; the map is rebuilt every time.
    setenv("TALMO_TEST_VERSES_IDS", "2,5,2", 1);
    frame().LoadPlugins();
    EXPECT_EQ(entries(), (std::map<UINT, std::string>{{36002, "2 Lyrics 2 / About 2"},
                                                      {36005, "5 Lyrics 5 / About 5"}}));

    // Without GetDescription, or without the file: no entries.
    frame().m_strLyricPluginPath = testPlugin("nodesc");
    frame().LoadPlugins();
    EXPECT_TRUE(frame().m_mapPlugins.empty());
    // The program folder's own: the shipped lyrics plug-in.
    frame().m_strLyricPluginPath.clear();
    frame().LoadPlugins();
    EXPECT_EQ(entries(), (std::map<UINT, std::string>{
                             {36001, "1 가사 찾기...  / Talmo Hub 가사 플러그인 모듈"},
                             {36002, "2 자동 가사 입력... / Talmo Hub 가사 플러그인 모듈"},
                             {36003, "3 가사 지우기 / Talmo Hub 가사 플러그인 모듈"}}));

    language(u"eng");
    frame().m_strLyricPluginPath = testPlugin("full");
    frame().LoadPlugins();
    EXPECT_TRUE(frame().m_mapPlugins.empty());
}

// Commands with the lyrics library loaded at start-up (Korean interface) and a song of the
// library database whose MP3 holds a lyrics record for the players the library knows.
class LyricCommands : public LyricPlugin {
  protected:
    void SetUp() override {
        LyricPlugin::SetUp();
        language(u"kor");
        const std::u16string database = win(dir_.path("library.mdb"));
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg_, database));
        script_.database = database;
        // A 1 s MP3 with a lyrics record marked for the "TALMO Q5", and a copy without it.
        const std::string py =
            "import subprocess, sys, shutil\n"
            "from mutagen.id3 import ID3, TIT2, USLT\n"
            "song, plain = sys.argv[1], sys.argv[2]\n"
            "subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',"
            " 'sine=frequency=440:duration=1', '-c:a', 'libmp3lame', '-b:a', '128k', song],"
            " check=True)\n"
            "t = ID3()\n"
            "t.add(TIT2(encoding=3, text='Title'))\n"
            "t.add(USLT(encoding=0, lang='\\0\\0\\0', desc=')', text='[TALMOQ5 ' + 'x' * 40))\n"
            "t.save(song, v2_version=3)\n"
            "shutil.copy(song, plain)\n"
            "t = ID3(plain)\n"
            "t.delall('USLT')\n"
            "t.save(plain, v2_version=3)\n";
        ASSERT_EQ(run("/usr/bin/python3 -c " + quote(py) + " " + quote(dir_.path("song.mp3")) +
                      " " + quote(dir_.path("plain.mp3")))
                      .status,
                  0);
        ASSERT_EQ(sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, "
                      "Comments, FilePath, FileVolume, FileSizeBytes, SourceTypeEnum, "
                      "FileMediaTypeEnum, CodecType, DRM, TrackNumber, PlayCount, ArtistOrder, "
                      "AlbumOrder, GenreOrder, TitleOrder, ContentSourceFlag, AvailabilityFlag)"
                      " VALUES (7, 0, 0, 0, 0, 0, '', '" +
                      talmo::toUtf8(win(dir_.path("song.mp3"))) +
                      "', '', 10, 1, 1, 'mp3', '', 1, 0, 0, 0, 0, 0, 1, 0);"),
                  "");
        setenv("TALMO_TEST_VERSES_SWAP", talmo::toUtf8(win(dir_.path("plain.mp3"))).c_str(), 1);
        ASSERT_TRUE(start());
        ASSERT_TRUE(frame().m_bLyricsDBLoaded);
        song_.m_nSongID = 7;
        song_.m_strPath = win(dir_.path("song.mp3"));
        song_.m_strTitle = u"Title";
        song_.m_strArtist = u"Artist";
        song_.m_nDurationSeconds = 61;
        song_.m_nContentSourceFlag = 1;
        ASSERT_EQ(g_pluginManager.IsLyrics(song_.m_strPath), 100);
        entry_.m_nID = 3;
        entry_.m_strPath = testPlugin("full");
        log_.clear();
    }
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir_.path("library.mdb")) + " " + quote(statement)).out;
    }
    std::string flags() { return sql("SELECT ContentSourceFlag, AvailabilityFlag FROM Songs"); }
    std::string usltFrames() {
        return run("/usr/bin/python3 -c " +
                   quote("import sys\nfrom mutagen.id3 import ID3\n"
                         "print(len(ID3(sys.argv[1]).getall('USLT')))") +
                   " " + quote(dir_.path("song.mp3")))
            .out;
    }

    CSongItem song_;
    PLUGIN_INFO entry_;
};

TEST_F(LyricCommands, DeletingLyricsClearsTheSongsFlagInMemoryAndInTheDatabase) {
    ASSERT_EQ(flags(), "1|0\n");
    frame().RunLyricPlugin(entry_, 3, nullptr, {&song_});
    const std::vector<std::string> expected = {
        "Init", "ReleaseSongInfos",
        "AddSongInfo " + talmo::toUtf8(song_.m_strPath) + "|Title|Artist|61", "DeleteLyric",
        "Quit"};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(usltFrames(), "0\n") << "the plug-in swapped the file";
    EXPECT_EQ(song_.m_nContentSourceFlag, 0);
    EXPECT_EQ(song_.m_nAvailabilityFlag, 1);
    EXPECT_EQ(flags(), "0|1\n");
    EXPECT_EQ(log_, Log{"library.RedrawSongRows 7"});
    EXPECT_EQ(GetModuleHandleW(entry_.m_strPath.c_str()), nullptr) << "freed again";
}

// The shipped plug-in in tHub's process: it uses tHub's loaded lyrics library, asks before
// deleting and runs its delete dialog, whose button is pressed once the work is done.
TEST_F(LyricCommands, TheShippedPluginDeletesLyricsAndTheSongsFlagFollows) {
    QApplication& app = shelltest::qtApp();
    PLUGIN_INFO shipped = entry_;
    shipped.m_strPath = GetProgramFolder() + u"\\..\\lib\\Plugins\\tHubVerses.dll";
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    bool closed = false;
    auto* timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, [timer, &closed] {
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!modal) return;
        for (QPushButton* b : modal->findChildren<QPushButton*>()) {
            if (b->text() != QString::fromUtf8("확인(&O)")) continue;
            timer->stop();
            timer->deleteLater();
            closed = true;
            b->click();
        }
    });
    timer->start(10);
    frame().RunLyricPlugin(shipped, 3, frame().GetSafeHwnd(), {&song_});
    unsetenv("TALMO_MESSAGE_ANSWER");
    EXPECT_TRUE(closed);
    EXPECT_EQ(usltFrames(), "0\n");
    EXPECT_EQ(song_.m_nContentSourceFlag, 0);
    EXPECT_EQ(song_.m_nAvailabilityFlag, 1);
    EXPECT_EQ(flags(), "0|1\n");
    EXPECT_EQ(log_, Log{"library.RedrawSongRows 7"});
    EXPECT_EQ(GetModuleHandleW(shipped.m_strPath.c_str()), nullptr) << "freed again";
    EXPECT_TRUE(frame().m_bLyricsDBLoaded);
    // A library that was freed would answer 0; the loaded one tells "no record" apart.
    EXPECT_NE(g_pluginManager.IsLyrics(win(dir_.path("plain.mp3"))), 0);
}

TEST_F(LyricCommands, WithoutTheLyricsLibraryNeitherFlagChanges) {
    frame().m_bLyricsDBLoaded = FALSE;
    frame().RunLyricPlugin(entry_, 3, nullptr, {&song_});
    EXPECT_EQ(usltFrames(), "0\n");
    EXPECT_EQ(song_.m_nContentSourceFlag, 1);
    EXPECT_EQ(song_.m_nAvailabilityFlag, 0);
    EXPECT_EQ(flags(), "1|0\n");
    EXPECT_TRUE(log_.empty());
}

TEST_F(LyricCommands, EachCommandRunsItsDialog) {
    const struct {
        int command;
        const char* call;
    } cases[] = {{1, "LoadLyricDialog 1"}, {2, "GetAutoLyric"}, {7, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove(dir_.path("verses.log"));
        log_.clear();
        frame().RunLyricPlugin(entry_, c.command, nullptr, {&song_});
        std::vector<std::string> expected = {
            "Init", "ReleaseSongInfos",
            "AddSongInfo " + talmo::toUtf8(song_.m_strPath) + "|Title|Artist|61"};
        if (c.call) expected.push_back(c.call);
        expected.push_back("Quit");
        EXPECT_EQ(calls(), expected);
        // The lyrics stayed: the flag is written again, the song not marked as changed.
        EXPECT_EQ(song_.m_nContentSourceFlag, 1);
        EXPECT_EQ(song_.m_nAvailabilityFlag, 0);
        EXPECT_EQ(log_, Log{"library.RedrawSongRows 7"});
    }
    // A plug-in file that is not there runs nothing.
    fs::remove(dir_.path("verses.log"));
    PLUGIN_INFO missing = entry_;
    missing.m_strPath = testPlugin("nodesc") + u"x";
    frame().RunLyricPlugin(missing, 1, nullptr, {&song_});
    EXPECT_TRUE(calls().empty());
}

}  // namespace
