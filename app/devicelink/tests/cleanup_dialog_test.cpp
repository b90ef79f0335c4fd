// The player clean-up behind its progress dialog on a folder-player, the Qt host's message boxes
// (answered and traced) and the player's folder reaching the desktop's URL handler.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <fstream>

#include "device_link_ui_host.h"
#include "device_progress_dlg.h"
#include "link_fixture.h"
#include "qt_message_pump.h"
#include "ui_support.h"

using namespace devicelinktest;
using shelltest::n;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

// Receives the URLs the desktop would open.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

// The Qt host with what tHub's frame would do recorded instead.
class TestUiHost : public CDeviceLinkUiHost {
  public:
    std::vector<std::u16string> statusTexts;
    std::vector<std::pair<int, BOOL>> enables;
    int refreshes = 0;
    void SetStatusText(const std::u16string& t) override { statusTexts.push_back(t); }
    void EnableMainWindows(int flags, BOOL enable) override { enables.emplace_back(flags, enable); }
    void RefreshDevicePlaylists() override { ++refreshes; }
};

class Cleanup : public LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        LinkFixture::SetUp();
        strings = std::make_unique<shelltest::Strings>(
            std::vector<std::pair<unsigned, std::u16string>>{{458, u"step 4"},
                                                             {459, u"step 3"},
                                                             {460, u"step 2"},
                                                             {461, u"step 1"},
                                                             {462, u"step 0"},
                                                             {690, u"nothing removed"},
                                                             {720, u"no playlist chosen"},
                                                             {157, u"No player here"}});
        uiHost.m_nStepPauseMs = 20;
        uiHost.m_nRemoveWaitMs = 0;
        client.SetHost(&uiHost);

        song(1, "music/Abba/a.mp3", "Abba", 1);
        song(2, "music/Cher/b.mp3", "Cher", 1);
        song(3, "music/x/dup.mp3", "First", 1);
        song(4, "music/y/dup.mp3", "Second", 1);
        song(5, "music/Dido/d.mp3", "Dido", 1);
        song(11, "player/Media/Music/Abba/a.mp3", "Abba", 4);
        song(12, "player/Media/Music/Wrong/b.mp3", "Cher", 4);             // in another folder
        song(13, "player/Media/Music/Ghost/gone.mp3", "Ghost", 4, false);  // no file
        song(14, "player/Media/Music/First/dup.mp3", "First", 4);
        song(15, "player/Media/Music/Dido/d.mp3", "Dido", 4);
        dir.write("player/Media/Music/Stray/junk.mp3", "stray");  // no record at all
        fs::permissions(player("Media/Music/Stray/junk.mp3"), fs::perms::owner_read);
        dir.write("player/Media/Music/Second/dup.mp3", "copy");  // the higher SongID's folder
        playlist(21, "Keep", 1, 2, 0, {1, 2});
        playlist(22, "Other", 1, 2, 1, {5});
        playlist(31, "Keep", 4, 0, 0, {11, 12});
        playlist(32, "Gone", 4, 0, 0, {11});
        playlist(33, "Other", 4, 0, 0, {15});
        load();
        g_desk.calls.clear();
        g_desk.threads.clear();
    }
    void TearDown() override {
        LinkFixture::TearDown();
        pump.reset();
    }
    std::string music() {
        return run("cd " + quote(player("Media/Music")) + " && find . -type f | sort").out;
    }
    // The files of the folder-player and the music folder.
    std::string files() {
        return run("cd " + quote(dir.path()) + " && find player music -type f | sort").out;
    }
    std::string folders() {
        return run("cd " + quote(player("Media/Music")) + " && find . -mindepth 1 -type d | sort")
            .out;
    }
    // Runs the dialog as the host does, with a look at it while it works.
    void runDialog(int mode, std::vector<std::uint32_t> ids,
                   const std::function<void(CDeviceProgressDlg&)>& meanwhile = nullptr) {
        CDeviceProgressDlg dialog(client);
        dialog.m_nMode = mode;
        dialog.m_arPlaylistIDs = std::move(ids);
        dialog.m_nStepPauseMs = stepPause;
        dialog.m_nRemoveWaitMs = 0;
        if (meanwhile) QTimer::singleShot(120, &dialog, [&] { meanwhile(dialog); });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        marks = dialog.ShownMarks();
        refused = dialog.RefusedCloses();
        swallowed = dialog.SwallowedKeys();
    }

    // Runs the dialog and checks that the player, the control and the model were left alone,
    // with `why` among the status texts.
    void expectNothingRemoved(int mode, std::vector<std::uint32_t> ids, const std::u16string& why) {
        fs::permissions(player("Media/Music/Stray/junk.mp3"), fs::perms::owner_all);
        const std::string before = dir.path("before");
        ASSERT_EQ(run("cp -a " + quote(player()) + " " + quote(before)).status, 0);
        runDialog(mode, std::move(ids));
        EXPECT_EQ(run("diff -r " + quote(before) + " " + quote(player())).out, "");
        EXPECT_TRUE(calls("removeMusicItems").empty());
        EXPECT_TRUE(calls("removePlaylist").empty());
        EXPECT_NE(client.Songs().GetSongItemByID(12), nullptr);
        EXPECT_NE(std::find(uiHost.statusTexts.begin(), uiHost.statusTexts.end(), why),
                  uiHost.statusTexts.end());
        EXPECT_EQ(marks.size(), 5u);
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    std::unique_ptr<shelltest::Strings> strings;
    TestUiHost uiHost;
    DWORD stepPause = 20;
    std::vector<int> marks;
    int refused = 0, swallowed = 0;
};

TEST_F(Cleanup, EverythingTheLibraryLacksGoesAndTheRestStays) {
    runDialog(0, {});
    EXPECT_EQ(music(), "./Abba/a.mp3\n./Dido/d.mp3\n./First/dup.mp3\n");
    // Emptied folders went; the music folder itself stays.
    EXPECT_EQ(folders(), "./Abba\n./Dido\n./First\n");
    EXPECT_TRUE(fs::is_directory(player("Media/Music")));
    EXPECT_EQ(calls("removeMusicItems"), std::vector<std::string>{"removeMusicItems 12,13 1"});
    EXPECT_EQ(calls("removePlaylist"), std::vector<std::string>{"removePlaylist 32"});
    EXPECT_EQ(calls("RecoverMBX").size(), 1u);
    EXPECT_EQ(client.Songs().GetSongItemByID(12), nullptr);
    EXPECT_EQ(client.Songs().GetSongItemByID(13), nullptr);
    EXPECT_NE(client.Songs().GetSongItemByID(14), nullptr);
    EXPECT_EQ(marks, (std::vector<int>{1019, 1020, 1021, 1022, 1023}));
    EXPECT_EQ(uiHost.statusTexts,
              (std::vector<std::u16string>{u"step 0", u"step 1", u"step 2", u"step 3", u"step 4"}));
    EXPECT_EQ(uiHost.enables, (std::vector<std::pair<int, BOOL>>{{3, FALSE}, {3, TRUE}}));
    EXPECT_EQ(uiHost.refreshes, 1);
    // Every call the worker made reached the control (and the model) on this thread.
    ASSERT_FALSE(g_desk.threads.empty());
    for (DWORD t : g_desk.threads)
        EXPECT_EQ(t, GetCurrentThreadId());
}

TEST_F(Cleanup, PlaylistModeKeepsOnlyTheChosenPlaylistsSongs) {
    runDialog(1, {21});
    EXPECT_EQ(music(), "./Abba/a.mp3\n");
    EXPECT_EQ(folders(), "./Abba\n");
    EXPECT_EQ(calls("removeMusicItems"),
              std::vector<std::string>{"removeMusicItems 12,13,14,15 1"});
    EXPECT_EQ(calls("removePlaylist"),
              (std::vector<std::string>{"removePlaylist 32", "removePlaylist 33"}));
}

TEST_F(Cleanup, AnEmptyLibraryRemovesNothing) {
    // As after a failed or empty load: the model holds the player's songs only.
    client.Songs().RemoveSongs({1, 2, 3, 4, 5});
    expectNothingRemoved(0, {}, u"nothing removed");
    // The model follows the player by a reload that holds no wait on the window thread; it
    // lands with every row and the playlist nodes follow it.
    EXPECT_EQ(std::count(host.waitsMs.begin(), host.waitsMs.end(), 4500u), 0);
    settle();
    for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u, 11u})
        EXPECT_NE(client.Songs().GetSongItemByID(id), nullptr) << id;
    EXPECT_EQ(uiHost.refreshes, 1);
}

TEST_F(Cleanup, APlaylistCleanUpWithoutAChosenPlaylistRemovesNothing) {
    // No playlist is chosen (or none of the chosen names is left in the library): the player
    // keeps everything, and the status says why.
    expectNothingRemoved(1, {}, u"no playlist chosen");
}

TEST_F(Cleanup, AnMtpPlayerLosesOnlyWhatTheLibraryLacksOrHoldsElsewhere) {
    // A player the control reaches by its device key: the link sees it as the control listed it
    // (its songs in the library), never through the files layer.
    const std::u16string key = u"\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#\\";
    g_desk.root = key;
    const std::string music = talmo::toUtf8(key) + "Media\\Music\\";
    const struct {
        int id;
        std::string path;
    } listed[] = {
        {41, music + "a.mp3"},       // a library song in its place
        {42, music + "zzz.mp3"},     // no library song of that name
        {43, music + "Sub\\b.mp3"},  // a library song, but not where the control puts songs
        {44, music + "d.mp3"},       // in its place
    };
    for (const auto& p : listed)
        sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath, "
            "SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) VALUES (" +
            std::to_string(p.id) + ", 1, 1, 1, (SELECT MIN(GenreID) FROM Genres), '" + p.path +
            "', 4, 0, 0, 0, 0);");
    sql("DELETE FROM PlaylistItems WHERE PlaylistID IN (31, 32, 33); DELETE FROM Playlists WHERE "
        "PlaylistSourceTypeEnum = 4; DELETE FROM Songs WHERE SourceTypeEnum = 4 AND SongID < 40;");
    client.Songs().RemoveSongs({11, 12, 13, 14, 15});
    load();
    g_desk.calls.clear();
    const std::string before = files();
    runDialog(0, {});
    EXPECT_EQ(calls("removeMusicItems"), std::vector<std::string>{"removeMusicItems 42,43 1"});
    EXPECT_EQ(files(), before);  // the link itself deleted nothing
    EXPECT_NE(client.Songs().GetSongItemByID(41), nullptr);
    EXPECT_NE(client.Songs().GetSongItemByID(44), nullptr);
    EXPECT_EQ(client.Songs().GetSongItemByID(42), nullptr);
}

TEST_F(Cleanup, KeysAndClosingDoNothingWhileTheWorkerRuns) {
    stepPause = 150;  // long enough to be caught at work
    bool stillRunning = false;
    runDialog(0, {}, [&](CDeviceProgressDlg& dialog) {
        for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_A}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(&dialog, &press);
        }
        dialog.close();
        dialog.reject();
        SendMessageW(dialog.GetSafeHwnd(), WM_CLOSE, 0, 0);
        stillRunning = dialog.isVisible() && !dialog.IsDone();
    });
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(swallowed, 3);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(marks.size(), 5u);
}

TEST_F(Cleanup, TheClientRunsTheDialogThroughItsHost) {
    client.RunCleanupAll();
    EXPECT_EQ(music(), "./Abba/a.mp3\n./Dido/d.mp3\n./First/dup.mp3\n");
    EXPECT_EQ(uiHost.enables.size(), 2u);
}

TEST_F(Cleanup, MessagesAreTracedAndPropertiesAreAMessageNotTheFileManager) {
    const std::string trace = dir.path("trace.log");
    shelltest::EnvOverride traceFile("TALMO_TRACE", trace);
    shelltest::EnvOverride answer("TALMO_MESSAGE_ANSWER", "ok");
    g_desk.connected = 0;
    client.EjectDevice();
    EXPECT_NE(dir.read("trace.log").find("AppMessageBox: No player here"), std::string::npos);

    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    g_desk.connected = 1;
    client.ShowDeviceProperties();
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_TRUE(recorder.urls.empty());
    EXPECT_NE(dir.read("trace.log").find("AppMessageBox: No player here"),
              dir.read("trace.log").rfind("AppMessageBox: "))
        << "one more box: the properties";
}

}  // namespace

#include "cleanup_dialog_test.moc"
