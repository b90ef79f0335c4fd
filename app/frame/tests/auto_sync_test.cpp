// Automatic synchronisation with the player: the frame started with fakes, a folder standing
// for the player's disk (its System/Data/guid.dat) and a fake application control.
#include <gtest/gtest.h>

#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "app_services.h"
#include "common/time_size_format.h"
#include "frame_fixture.h"
#include "qt_message_pump.h"
#include "registry_access.h"

#ifdef TALMO_WITH_XCB
#include "window_manager_close.h"
#endif

using namespace frametest;

namespace {

class AutoSync : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        script_.playerRoot = dir_.path("player");
        fs::create_directories(script_.playerRoot + "/System/Data");
        ASSERT_EQ(talmo::com::createObject<shelltest::FakeAppCtrl>(script_.ctrl), S_OK);
        ASSERT_TRUE(start());
        ASSERT_TRUE(GetLocalGUID(local_));
        ASSERT_FALSE(local_.empty());
        script_.connected = 1;
        fs::remove(dir_.path("trace.txt"));
        log_.clear();
    }
    LRESULT startSync() { return SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0); }
    std::string guidBytes() const { return dir_.read("player/System/Data/guid.dat"); }
    // The identity file as the device link writes it: the text in UTF-16LE, zeros to 520 bytes.
    static std::string guidFile(const std::u16string& text) {
        std::string bytes(520, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
        return bytes;
    }
    bool logged(const std::string& line) const {
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    std::size_t count(const std::string& prefix) const {
        return std::count_if(log_.begin(), log_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    bool tracedText(UINT id) const {
        return traced().find("AppMessageBox: " + talmo::toUtf8(LoadResString(id)).substr(0, 20)) !=
               std::string::npos;
    }
    // A player that already belongs to this PC, and songs to copy.
    void ownPlayerWithSongs() {
        dir_.write("player/System/Data/guid.dat", guidFile(local_));
        script_.copyList = u"3,5";
        script_.copyKB = 9000;
        script_.deleteKB = 1000;
        script_.copyCount = 2;
    }

    std::u16string local_;
};

TEST_F(AutoSync, NothingHappensWithoutAPlayerOrInManualMode) {
    script_.connected = 0;
    startSync();
    EXPECT_EQ(log_, Log{"link.IsAnyConnected"});
    script_.connected = 1;
    app_->m_option.m_nSyncMode = 1;
    log_.clear();
    startSync();
    EXPECT_EQ(log_, Log{"link.IsAnyConnected"});
    EXPECT_NE(traced().find("Manual sync mode."), std::string::npos);
    EXPECT_FALSE(fs::exists(script_.playerRoot + "/System/Data/guid.dat"));
}

TEST_F(AutoSync, AGuidEqualApartFromCaseSynchronisesWithoutAQuestion) {
    // The same identity with every letter's case turned over.
    std::u16string flipped = local_;
    for (char16_t& c : flipped) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        else if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    ASSERT_NE(flipped, local_) << "the identity text holds letters";
    dir_.write("player/System/Data/guid.dat", guidFile(flipped));
    script_.copyList = u"3,5";
    script_.copyCount = 2;
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    startSync();
    EXPECT_EQ(traced().find("AppMessageBox"), std::string::npos) << traced();
    EXPECT_FALSE(logged("link.SaveDeviceGUID"));
    EXPECT_TRUE(logged("link.transPortableFromPC 3,5 1410"));
    EXPECT_EQ(guidBytes(), guidFile(flipped));
}

TEST_F(AutoSync, AnotherPCsPlayerIsClaimedOnlyAfterYes) {
    const std::u16string other = u"{00000000-1111-2222-3333-444444444444}";
    struct Case {
        const char* answer;
        bool withFile;
    } cases[] = {{"no", true}, {"no", false}, {"yes", true}, {"yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.withFile ? " file" : " no file"));
        fs::remove(script_.playerRoot + "/System/Data/guid.dat");
        if (c.withFile) dir_.write("player/System/Data/guid.dat", guidFile(other));
        fs::remove(dir_.path("trace.txt"));
        log_.clear();
        app_->m_option.m_nSyncMode = 0;
        SetPlaylistOrderFlag(0);
        setenv("TALMO_MESSAGE_ANSWER", c.answer, 1);
        script_.copyList = u"8";
        script_.copyCount = 1;
        startSync();
        // A player without an identity is asked about as a new one, not as another PC's.
        EXPECT_EQ(tracedText(158), c.withFile);
        EXPECT_EQ(tracedText(721), !c.withFile);
        const bool yes = std::string(c.answer) == "yes";
        if (yes) {
            EXPECT_EQ(guidBytes(), guidFile(local_));
            EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
            EXPECT_EQ(app_->m_option.m_nSyncMode, 0);
            EXPECT_TRUE(logged("link.transPortableFromPC 8 1410"));
            // Asked once: the next connection synchronises without a question.
            fs::remove(dir_.path("trace.txt"));
            startSync();
            EXPECT_FALSE(tracedText(158));
            EXPECT_FALSE(tracedText(721));
        } else {
            // Nothing written: another PC's claim stays, and a player without one gets none.
            EXPECT_FALSE(logged("link.SaveDeviceGUID"));
            if (c.withFile)
                EXPECT_EQ(guidBytes(), guidFile(other));
            else
                EXPECT_FALSE(fs::exists(script_.playerRoot + "/System/Data/guid.dat"));
            EXPECT_EQ(app_->m_option.m_nSyncMode, 1);
            EXPECT_EQ(GetPlaylistOrderFlag(), 0u);
            EXPECT_TRUE(logged("library.UpdatePlaylistSyncMarks"));
            EXPECT_EQ(count("songs."), 0u);
        }
    }
    // The "No" is kept with the options.
    app_->m_option.m_nSyncMode = 1;
    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    auto saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"syncmode\"=hex:01,00,00,00"), std::u16string::npos)
        << talmo::toUtf8(saved);
}

TEST_F(AutoSync, AllSongsOrTheChosenPlaylistsAreCompared) {
    ownPlayerWithSongs();
    startSync();
    const Log all = {"link.IsAnyConnected",
                     "link.IsAnyConnected",
                     "songs.ReleaseAllTransferlistItems",
                     "library.OnDeviceSyncDone 1",
                     "songs.ReleaseSyncPlaylists",
                     "songs.SetSyncPlaylists 1 ",
                     "songs.BuildSyncLists all",
                     "link.GetMusicFreeSpace 9000 1000",
                     "songs.SetTransferList 3,5",
                     "link.transPortableFromPC 3,5 1410",
                     "library.OnDeviceSyncDone 0"};
    EXPECT_EQ(log_, all);

    log_.clear();
    app_->m_option.m_nAutoMode = 1;
    app_->m_option.m_strSyncList = u"Road,Home";
    script_.syncPlaylistIDs = {7, 9};
    script_.playlistSongIDs = u"3,5,5";
    frame().SyncWithDevice();
    EXPECT_TRUE(logged("songs.SetSyncPlaylists 0 Road,Home"));
    EXPECT_TRUE(logged("link.GetPlaylistsSongIDs 7,9"));
    EXPECT_TRUE(logged("songs.BuildSyncLists 3,5,5"));
}

TEST_F(AutoSync, TheClaimQuestionComesAboveAProgressBoxThatIsShowing) {
    // A progress box of the player's reading is up, raised, when the question comes.
    QDialog progress;
    progress.setWindowTitle(QStringLiteral("Reading the player"));
    progress.show();
    progress.raise();
    unsetenv("TALMO_MESSAGE_ANSWER");
    bool asked = false, onTop = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        asked = true;
        // Kept above the other windows, the progress box included.
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        box->button(QMessageBox::No)->click();
    });
    poll.start(20);
    startSync();
    poll.stop();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(onTop);
    EXPECT_TRUE(tracedText(721));
    EXPECT_EQ(app_->m_option.m_nSyncMode, 1);  // the "No"
}

// With nothing to copy the player's playlists are written; a player that takes none (the link
// told the user why) is not said to be up to date.
TEST_F(AutoSync, NothingToCopyRewritesThePlayersPlaylists) {
    dir_.write("player/System/Data/guid.dat", guidFile(local_));
    for (int written : {0, 1, -1}) {
        SCOPED_TRACE(written);
        log_.clear();
        app_->SetStatusText(u"");
        script_.playlistsWritten = written;
        EXPECT_EQ(frame().SyncWithDevice(), 0);
        EXPECT_TRUE(logged("link.SyncDevicePlaylists 1"));
        EXPECT_EQ(logged("library.RefreshDevicePlaylists"), written >= 0);
        EXPECT_EQ(app_->GetStatusText(), written >= 0 ? LoadResString(451) : u"");
        EXPECT_EQ(count("link.GetMusicFreeSpace"), 0u);
        EXPECT_EQ(count("link.transPortableFromPC"), 0u);
    }
}

// A shortfall of space sends nothing: the link lists the songs as not sent and tells why, with
// the sizes the check weighed (the frame shows no box of its own).
TEST_F(AutoSync, ASpaceShortfallIsToldByTheLinkWithTheSizesWeighed) {
    ownPlayerWithSongs();
    script_.room = 0;
    for (DWORD shortKB : {DWORD{5 * 1024}, DWORD{0}}) {
        SCOPED_TRACE(shortKB);
        fs::remove(dir_.path("trace.txt"));
        log_.clear();
        script_.shortKB = shortKB;
        EXPECT_EQ(frame().SyncWithDevice(), 0);
        EXPECT_TRUE(logged("link.TellNoRoomForSongs 3,5 9000 1000 " + std::to_string(shortKB)))
            << ::testing::PrintToString(log_);
        EXPECT_EQ(traced().find("AppMessageBox"), std::string::npos) << traced();
        // Nothing goes; the songs are listed, for the Transfers list to name them.
        EXPECT_EQ(count("songs.SetTransferList"), 1u);
        EXPECT_EQ(count("link.transPortableFromPC"), 0u);
    }
}

TEST_F(AutoSync, TheRecordCountMayReachTheMaximumButNotPassIt) {
    ownPlayerWithSongs();
    reg_.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"productID\"=\"Q5 20XB\"\r\n");
    app_->m_option.m_nMaxDBRecords = 4000;
    struct Case {
        LONG records;
        int result;
        HRESULT counted = S_OK;
    } cases[] = {{3998, 1},
                 {3999, 0},
                 {0, 1},
                 // Counts from before a listing that still runs: the writing of the rows decides.
                 {3999, 1, kRecordCountBeforeListing}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        fs::remove(dir_.path("trace.txt"));
        log_.clear();
        script_.ctrl->recordCount = c.records;
        script_.ctrl->recordCountResult = c.counted;
        EXPECT_EQ(frame().SyncWithDevice(), c.result);
        EXPECT_EQ(count("link.transPortableFromPC"), c.result ? 1u : 0u);
        const bool refused =
            traced().find("AppMessageBox: " + talmo::toUtf8(LoadResString(624)).substr(0, 10)) !=
            std::string::npos;
        EXPECT_EQ(refused, c.result == 0);
        if (refused) {
            EXPECT_NE(traced().find("Q5 20XB"), std::string::npos) << traced();
            EXPECT_NE(traced().find("4000"), std::string::npos) << traced();
        }
    }
}

TEST_F(AutoSync, AFailedTransferStartIsNoSynchronisation) {
    ownPlayerWithSongs();
    script_.transferStart = E_FAIL;
    EXPECT_EQ(frame().SyncWithDevice(), 0);
    EXPECT_TRUE(logged("link.transPortableFromPC 3,5 1410"));
    EXPECT_FALSE(logged("library.OnDeviceSyncDone 0"));
    script_.transferStart = S_OK;
    EXPECT_EQ(frame().SyncWithDevice(), 1);
    EXPECT_TRUE(logged("library.OnDeviceSyncDone 0"));
}

// A synchronisation asked for while a send runs leaves that send alone: nothing is compared and
// nothing sent again; once the send has ended, the same request sends.
TEST_F(AutoSync, NoSynchronisationStartsOverARunningSend) {
    ownPlayerWithSongs();
    script_.transfer = 1;
    EXPECT_EQ(frame().SyncWithDevice(), 0);
    EXPECT_EQ(count("songs."), 0u);
    EXPECT_EQ(count("link.transPortableFromPC"), 0u);
    script_.transfer = 0;
    EXPECT_EQ(frame().SyncWithDevice(), 1);
    EXPECT_TRUE(logged("link.transPortableFromPC 3,5 1410"));
}

TEST_F(AutoSync, ASecondStartDuringTheWaitIsIgnored) {
    dir_.write("player/System/Data/guid.dat", guidFile(local_));
    script_.playlistsWritten = 1;
    HWND hwnd = frame().GetSafeHwnd();
    script_.onSyncDevicePlaylists = [&] { PostMessageW(hwnd, UWM_MAIN_START_SYNC, 0, 0); };
    startSync();
    EXPECT_EQ(count("songs.BuildSyncLists"), 1u);
    EXPECT_NE(traced().find("Sync already running."), std::string::npos) << traced();
    // Once the run ended, a start is taken again.
    script_.onSyncDevicePlaylists = nullptr;
    script_.playlistsWritten = 0;
    startSync();
    EXPECT_EQ(count("songs.BuildSyncLists"), 2u);
}

TEST_F(AutoSync, TheSynchroniseCommandRunsTheCleanUpDialog) {
    script_.connected = 0;
    EXPECT_EQ(frame().StartSync(), 0);
    EXPECT_TRUE(tracedText(157));
    EXPECT_EQ(frame().SyncWithDevice(), 0);
    EXPECT_EQ(count("songs."), 0u);

    script_.connected = 1;
    log_.clear();
    EXPECT_EQ(frame().StartSync(), 1);
    EXPECT_EQ(log_, (Log{"link.IsAnyConnected", "songs.ReleaseAllTransferlistItems",
                         "library.OnDeviceSyncDone 1", "songs.ReleaseSyncPlaylists",
                         "songs.SetSyncPlaylists 1 ", "link.RunCleanupAll"}));
    log_.clear();
    app_->m_option.m_nAutoMode = 2;
    app_->m_option.m_strSyncList = u"Road";
    script_.syncPlaylistIDs = {7};
    EXPECT_EQ(frame().StartSync(), 1);
    EXPECT_TRUE(logged("songs.SetSyncPlaylists 0 Road"));
    EXPECT_TRUE(logged("link.RunCleanupPlaylists 7"));
    EXPECT_FALSE(logged("link.RunCleanupAll"));
}

#ifdef TALMO_WITH_XCB
// The player window as it passes its close on: to the frame, which closes the program in order.
class PlayerStandIn : public QWidget {
  public:
    explicit PlayerStandIn(HWND frame) : frame_(frame) { resize(200, 100); }

  protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        PostMessageW(frame_, WM_CLOSE, 0, 0);
    }

  private:
    HWND frame_;
};

// The user closes the program as the player's listing ends (the close comes in behind the
// question's start) or while the question is up (the window manager's close of the player
// window, which the question blocks): the program ends, and nobody answered the question, so
// the player is asked again at its next connection.
TEST_F(AutoSync, TheProgramsCloseAroundTheQuestionEndsTheProgramWithTheQuestionUnanswered) {
    if (!xclose::OnXDisplay())
        return xclose::RunOnXDisplay(
            "AutoSync.TheProgramsCloseAroundTheQuestionEndsTheProgramWithTheQuestionUnanswered");
    struct Case {
        const char* what;
        bool whileUp;
    } const cases[] = {{"while the question is up", true},
                       {"as the listing's end is handled", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!app_) {
            setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
            ASSERT_TRUE(start());
            script_.connected = 1;
        }
        app_->m_option.m_nSyncMode = 0;
        unsetenv("TALMO_MESSAGE_ANSWER");
        log_.clear();
        const HWND hwnd = frame().GetSafeHwnd();
        KillTimer(hwnd, TIMER_AGENT_PROGRAM_UPDATE);  // no timer wakes the program meanwhile
        talmo::thread::QtMessagePump pump;  // the program's loop takes the frame's messages
        PlayerStandIn player(hwnd);
        player.show();
        xclose::WindowManager manager;
        bool closeLost = false, asked = false;
        // The close never reached the program, or waits where nothing will deliver it: the
        // question is ended here, the failure told below.
        auto lost = [&] {
            closeLost = true;
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->done(0);
            QCoreApplication::exit(1);
        };
        manager.onMark = [&] {
            MSG close{};
            if (IsWindow(hwnd) && !PeekMessageW(&close, hwnd, WM_CLOSE, WM_CLOSE, PM_NOREMOVE))
                lost();
        };
        // The question's loop is about to wait with the close queued, no timer due and the
        // queue's descriptor quiet: it would wait for good.
        auto watch = QObject::connect(
            QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&] {
                MSG close{};
                pollfd queue{talmo::thread::messageQueueFd(), POLLIN, 0};
                if (QApplication::activeModalWidget() && IsWindow(hwnd) &&
                    PeekMessageW(&close, hwnd, WM_CLOSE, WM_CLOSE, PM_NOREMOVE) &&
                    ::poll(&queue, 1, 0) == 0 && talmo::thread::msUntilNextTimer() < 0)
                    lost();
            });
        QTimer user;
        user.setInterval(10);
        QObject::connect(&user, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            user.stop();
            asked = true;
            if (c.whileUp) manager.Close(player);
        });
        user.start();
        PostMessageW(hwnd, UWM_MAIN_START_SYNC, 0, 0);
        if (!c.whileUp) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the program's loop ends with the frame";
        QObject::disconnect(watch);
        EXPECT_FALSE(closeLost);
        if (c.whileUp) {
            EXPECT_TRUE(asked);
        }
        EXPECT_TRUE(logged("link.DestroyControl"));
        EXPECT_FALSE(IsWindow(hwnd));
        EXPECT_FALSE(logged("link.SaveDeviceGUID"));
        EXPECT_EQ(app_->m_option.m_nSyncMode, 0);
        const auto saved = reg_.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
        EXPECT_NE(saved.find(u"\"syncmode\"=hex:00,00,00,00"), std::u16string::npos)
            << talmo::toUtf8(saved);
        app_.reset();
    }
}
#endif

}  // namespace
