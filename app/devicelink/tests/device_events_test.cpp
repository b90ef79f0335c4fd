// The device events on the folder-player: transfer progress, the database check, the player's
// arrival and departure, the replacement of a copy and the audio CD's songs, judged by the
// fake's call log, a recording library window, sqlite3, the registry and ls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "common/resource_module.h"
#include "common/resources.h"
#include "copy_temporaries.h"
#include "id_texts.h"
#include "library_messages.h"
#include "link_fixture.h"
#include "registry_access.h"
#include "song_model.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/thread.h"
#include "win/volume_guard.h"
#include "win/window.h"

using namespace devicelinktest;
using shelltest::n;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

// The library window's message window: every message with its parameters.
struct LibraryWindow {
    static inline std::vector<std::pair<UINT, WPARAM>> seen;
    HWND hwnd = nullptr;
    LibraryWindow() {
        seen.clear();
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m >= WM_USER) {
                seen.emplace_back(m, w);
                return 0;
            }
            return DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = u"DeviceEventsLibrary";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(u"DeviceEventsLibrary", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
    }
    ~LibraryWindow() { DestroyWindow(hwnd); }
    static int count(UINT msg) {
        talmo::thread::pumpPendingMessages();
        return static_cast<int>(
            std::count_if(seen.begin(), seen.end(), [&](auto& p) { return p.first == msg; }));
    }
};

// A status dialog as a message window: how many are open, and the kinds of the progress
// records sent to them.
class RecordingStatus : public IStatusThread {
  public:
    static inline int open = 0;
    static inline std::vector<std::uint32_t> kinds;
    RecordingStatus() {
        ++open;
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
            if (m != WM_COPYDATA || !cds || cds->cbData < sizeof(DEVICE_PROGRESS_DATA))
                return DefWindowProcW(h, m, w, l);
            kinds.push_back(static_cast<const DEVICE_PROGRESS_DATA*>(cds->lpData)->m_nKind);
            return TRUE;
        };
        wc.lpszClassName = u"DeviceEventsStatus";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowW(u"DeviceEventsStatus", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, nullptr);
    }
    ~RecordingStatus() override {
        DestroyWindow(hwnd_);
        --open;
    }
    HWND GetDialog() override { return hwnd_; }

  private:
    HWND hwnd_ = nullptr;
};

class RecordingFrameHost : public RecordingLinkHost {
  public:
    std::vector<std::pair<int, int>> connections;
    // The status dialogs open when each message box showed.
    std::vector<int> statusOpenAtMessage;
    std::unique_ptr<IStatusThread> CreateStatusThread(int) override {
        return std::make_unique<RecordingStatus>();
    }
    int MessageBox(const std::u16string& t, UINT style) override {
        statusOpenAtMessage.push_back(RecordingStatus::open);
        return RecordingLinkHost::MessageBox(t, style);
    }
    int syncs = 0, updateChecks = 0, views = 0;
    void OnPortableConnection(int c, int bits) override { connections.emplace_back(c, bits); }
    void RefreshCurrentView() override { ++views; }
    void StartSync() override { ++syncs; }
    void ArmUpdateCheckTimer() override { ++updateChecks; }
};

class DeviceEvents : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        client.SetHost(&frame);
        client.m_hLibraryWnd = library.hwnd;
        client.m_nCompletionWaitMs = 0;
        client.m_nDisconnectWaitMs = 0;
        client.m_nRetryWaitMs = 1;
        strings = std::make_unique<shelltest::Strings>(
            std::vector<std::pair<unsigned, std::u16string>>{{452, u"%d/%d %s %d%% %d%%"},
                                                             {451, u"synced"},
                                                             {453, u"sent"},
                                                             {625, u"FwName"},
                                                             {629, u"player.img"},
                                                             {632, u"events-missing.fnt"},
                                                             {636, u"events-missing.img"},
                                                             {722, u"%d songs not sent"},
                                                             {786, u"%d song not sent"},
                                                             {789, u"%d songs left"},
                                                             {790, u"%d song left"},
                                                             {792, u"%d songs unlisted"},
                                                             {793, u"%d song unlisted"},
                                                             {794, u"%d songs not shown"},
                                                             {795, u"%d song not shown"},
                                                             {796, u"song list not saved"},
                                                             {797, u"volume must be checked"},
                                                             {802, u"%d songs had no room"},
                                                             {803, u"%d song had no room"},
                                                             {804, u"%d songs: no room"},
                                                             {805, u"%d song: no room"},
                                                             {845, u"%d items not deleted"},
                                                             {846, u"%d item not deleted"},
                                                             {847, u"gone: %s; stay: %s"},
                                                             {848, u"gone, unsure: %s"},
                                                             {849, u"refused"},
                                                             {909, u"space freed: %s"},
                                                             {910, u"space freed, none named"},
                                                             {907, u"%d older copies stay: %s"},
                                                             {908, u"%d older copy stays: %s"}});
    }
    void progress(LONG error, LONG command, const std::u16string& source, LONG current, LONG size,
                  LONG total, LONG totalSize) {
        talmo::com::Bstr s(source), d(u"E:\\Media\\Music\\A\\x.mp3");
        client.onTransferFileProgress(error, command, s.get(), d.get(), current, size, total,
                                      totalSize);
    }
    RecordingFrameHost frame;
    LibraryWindow library;
    std::unique_ptr<shelltest::Strings> strings;
};

TEST_F(DeviceEvents, TransferProgressSteps) {
    song(1, "music/a.mp3", "A", 1);
    song(2, "music/b.mp3", "A", 1);
    load();
    client.Songs().SetTransferList(u"1,2");
    client.Songs().IndexTransferItemsByPath();
    const std::u16string a = shelltest::win(dir.path("music/a.mp3"));
    client.m_nQueuedBytes = 2048 * 1024;

    // A current size of 0: no progress step.
    progress(0, 21, a, 0, 0, 0, 0);
    EXPECT_EQ(LibraryWindow::count(UWM_TRANSFER_ITEM_STATE), 0);
    EXPECT_EQ(client.m_bTransferring, 1);

    // A total of 0 uses the queued KB (2048): 512 of it is 25 %.
    progress(0, 21, a, 50, 100, 512, 0);
    EXPECT_EQ(LibraryWindow::count(UWM_TRANSFER_ITEM_STATE), 1);
    ASSERT_FALSE(frame.statusTexts.empty());
    EXPECT_EQ(frame.statusTexts.back(), u"1/2 a.mp3 50% 25%");
    progress(0, 21, a, 50, 100, 512, 0);  // the same path and percent
    EXPECT_EQ(LibraryWindow::count(UWM_TRANSFER_ITEM_STATE), 1);
    EXPECT_EQ(client.Songs().GetTransferItem(1)->m_nState, 1);

    progress(0, 21, a, 100, 100, 1024, 2048);
    EXPECT_EQ(LibraryWindow::count(UWM_TRANSFER_BAR_REDRAW), 1);
    EXPECT_EQ(client.Songs().GetFinishedTransferCount(), 1);
    EXPECT_EQ(client.Songs().GetTransferItem(1)->m_nState, 2);
    progress(0, 21, a, 100, 100, 1024, 2048);  // again at 100: nothing more counted
    EXPECT_EQ(LibraryWindow::count(UWM_TRANSFER_BAR_REDRAW), 1);
    EXPECT_EQ(client.Songs().GetFinishedTransferCount(), 1);

    // An unknown source path aborts and clears the flag; 9990 resets.
    progress(0, 21, u"C:\\unknown.mp3", 1, 10, 0, 0);
    EXPECT_EQ(LibraryWindow::count(UWM_TRANSFER_ABORT), 1);
    EXPECT_EQ(client.m_bTransferring, 0);
    progress(0, 9990, u"", 0, 0, 0, 0);
    EXPECT_EQ(client.m_strLastProgressFile, u"");
    EXPECT_EQ(client.m_nLastProgressPercent, -1);
}

// The status line of a send, in every shipped language, reads its five values where its words
// put them: the song's number, the count, the file's name, the song's percent, then the whole
// send's. A wording whose places come in another order read "Sending 94 (200 of Extra 094.mp3,
// 100 of 47)". Every language folder of the sources needs its reading here.
TEST_F(DeviceEvents, TheSendsStatusLineReadsItsValuesInTheirPlacesInEveryLanguage) {
    for (int i = 1; i <= 20; ++i)
        song(i, i == 3 ? "music/Extra 094.mp3" : "music/s" + std::to_string(i) + ".mp3", "A", 1);
    load();
    std::u16string list;
    for (int i = 1; i <= 20; ++i)
        list += (i > 1 ? u"," : u"") + u(std::to_string(i));
    client.Songs().SetTransferList(list);
    client.Songs().IndexTransferItemsByPath();
    const auto file = [this](int i) {
        return shelltest::win(
            dir.path(i == 3 ? "music/Extra 094.mp3" : "music/s" + std::to_string(i) + ".mp3"));
    };
    // Songs 1 and 2 are sent; song 3 is 40 % sent, the whole send 12 %.
    progress(0, 21, file(1), 100, 100, 5, 100);
    progress(0, 21, file(2), 100, 100, 10, 100);
    ASSERT_EQ(client.Songs().GetFinishedTransferCount(), 2);

    const std::u16string english = u"Sending song 3 of 20: Extra 094.mp3 (40%, 12% of all)";
    const struct {
        const char* folder;  // the sources' folder; null for a bundle copied from English
        const char* bundle;
        std::u16string reads;
    } languages[] = {
        {"eng", "tHubEng.lang", english},
        {"kor", "tHubKor.lang", u"3/20곡 보내는 중: Extra 094.mp3 (40%, 전체 12%)"},
        {nullptr, "tHubJpn.lang", english},
        {nullptr, "tHubFre.lang", english},
        {nullptr, "tHubGer.lang", english},
        {nullptr, "tHubChs.lang", english},
        {nullptr, "tHubCht.lang", english},
    };
    strings.reset();  // the real bundles below, not the fixture's texts
    for (const auto& language : languages) {
        SCOPED_TRACE(language.bundle);
        CResourceModule bundle;
        const std::string path =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/" + language.bundle;
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(path))) << path;
        client.m_strLastProgressFile.clear();  // the same report again makes a status line
        frame.statusTexts.clear();
        progress(0, 21, file(3), 40, 100, 12, 100);
        ASSERT_FALSE(frame.statusTexts.empty());
        EXPECT_EQ(n(frame.statusTexts.back()), n(language.reads));
        bundle.Free();
    }
    std::set<std::string> folders, covered;
    for (const auto& entry :
         fs::directory_iterator(std::string(std::getenv("TALMO_SOURCE_DIR")) + "/app/lang"))
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    for (const auto& language : languages)
        if (language.folder) covered.insert(language.folder);
    EXPECT_EQ(folders, covered) << "each language's status line needs its reading above";
}

TEST_F(DeviceEvents, AFileCopiedInOneChunkKeepsItsDestination) {
    song(1, "music/a.mp3", "A", 1);
    song(2, "music/b.mp3", "A", 1);
    load();
    client.Songs().SetTransferList(u"1,2");
    client.Songs().IndexTransferItemsByPath();
    // The begin report carries no size; the only progress report is the last, at 100 %.
    progress(0, 20, shelltest::win(dir.path("music/a.mp3")), 0, 0, 0, 64);
    progress(0, 21, shelltest::win(dir.path("music/a.mp3")), 32, 32, 32, 64);
    EXPECT_EQ(client.Songs().GetTransferItem(1)->m_nState, 2);
    EXPECT_EQ(client.Songs().GetSongItemByID(1)->m_strReserved1, u"E:\\Media\\Music\\A\\x.mp3");
    // A destination once taken is kept.
    client.Songs().GetSongItemByID(2)->m_strReserved1 = u"E:\\Media\\Music\\A\\first.mp3";
    progress(0, 21, shelltest::win(dir.path("music/b.mp3")), 16, 32, 48, 64);
    EXPECT_EQ(client.Songs().GetSongItemByID(2)->m_strReserved1, u"E:\\Media\\Music\\A\\first.mp3");
}

TEST_F(DeviceEvents, FailureReasons) {
    const struct {
        std::uint32_t code;
        int reason;
    } cases[] = {{0xCFF90018, 1},  {0xCFF90019, 2},  {0xCFF9001A, 3},  {0xCFF9001B, 4},
                 {0xCFF9001C, 5},  {0xCFF9001D, 6},  {0xCFF9001E, 7},  {0xCFF9001F, 11},
                 {0xCFF90020, 10}, {0xCFF9000A, 9},  {0xCFF9000D, 8},  {0xCFF90028, 8},
                 {0xCFF90030, 15}, {0x80070070, 16}, {0x80004005, 12}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CDeviceClient::TransferFailReason(c.code), c.reason) << std::hex << c.code;
    song(1, "music/a.mp3", "A", 1);
    load();
    client.Songs().SetTransferList(u"1");
    client.Songs().IndexTransferItemsByPath();
    progress(static_cast<LONG>(0xCFF90028), 20, shelltest::win(dir.path("music/a.mp3")), 0, 0, 0,
             0);
    EXPECT_EQ(client.Songs().GetTransferItem(1)->m_nState, 3);
    EXPECT_EQ(client.Songs().GetTransferItem(1)->m_nFailReason, 8);
}

TEST_F(DeviceEvents, DatabaseCheck) {
    const struct {
        const char* data;
        int old;
        int changed;
        bool timer;
    } cases[] = {{"1", 0, 1, true},
                 {"0", 1, 1, true},
                 {"0", 0, 0, false},
                 {"2", 1, 0, false},
                 {"x", 1, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        client.KillPortableCrawlTimer();
        client.m_bOldDeviceDB = c.old;
        client.m_bDeviceDBChanged = 7;
        talmo::com::Bstr data(u(c.data));
        client.onContentChanged(4, 13, data.get());
        EXPECT_EQ(client.m_bDeviceDBChanged, c.changed);
        EXPECT_EQ(client.IsPortableCrawlTimerSet() != 0, c.timer);
    }
    client.KillPortableCrawlTimer();
    // The player whose volume must be checked ("2") goes; another connects.
    g_desk.connected = 0;
    client.onDisconnect(0, 0);
    settle();
    g_desk.connected = 1;
    client.onConnect(0, 0, 0);
    settle();
    // The next portable crawl-done only clears the flag.
    client.m_bDeviceDBChanged = 1;
    client.onPortableCrawlDone();
    settle();
    EXPECT_EQ(client.m_bDeviceDBChanged, 0);
    EXPECT_EQ(frame.syncs, 0);
    // A complete one starts the synchronisation, unless a transfer runs or is being prepared.
    client.onPortableCrawlDone();
    settle();
    EXPECT_EQ(frame.syncs, 1);
    client.m_bTransferring = 1;
    client.onPortableCrawlDone();
    settle();
    EXPECT_EQ(frame.syncs, 1);
    client.m_bTransferring = 0;
}

// A player whose volume must be checked (its database only read until the repair) answers the
// connection's read, and any listing, with "2": told once a connection, and no listing starts.
TEST_F(DeviceEvents, APlayerWhoseVolumeMustBeCheckedIsToldOnceAConnection) {
    const std::u16string told = u"volume must be checked";
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        frame.messages.clear();
        client.onConnect(0, 0, 0);
        client.KillPortableCrawlTimer();
        settle();
        for (int read = 0; read < 2; ++read) {
            talmo::com::Bstr result(u"2");
            client.onContentChanged(4, 13, result.get());
            settle();
        }
        EXPECT_EQ(frame.messages, std::vector<std::u16string>{told});
        EXPECT_EQ(client.IsPortableCrawlTimerSet(), 0);
        EXPECT_EQ(client.m_bDeviceDBChanged, 0);
        g_desk.connected = 0;
        client.onDisconnect(0, 0);
        settle();
        g_desk.connected = 1;
    }
}

// A player whose read freed the space of a file written onto it since (a cut growth's chain ran
// onto it) is told so with the files written since, newest first, not as damage an unplug left
// alone; where no file's times tell, it says so. Any other damage keeps the general text.
TEST_F(DeviceEvents, APlayerWhoseReadFreedAFilesSpaceNamesTheFilesWrittenSince) {
    client.GetDeviceRoot();
    const struct {
        const char* what;
        bool spaceFreed;
        std::vector<std::u16string> written;
        std::u16string told;
    } cases[] = {
        {"two files written since",
         true,
         {u"E:\\Music\\b.mp3", u"E:\\a.txt"},
         u"space freed: E:\\Music\\b.mp3\nE:\\a.txt"},
        {"none told by its times", true, {}, u"space freed, none named"},
        {"another damage", false, {}, u"volume must be checked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        talmo::fs::forgetVolumeState(u"E:\\");
        talmo::fs::guardVolume(
            u"E:\\",
            [&] {
                talmo::fs::VolumeRead read = talmo::fs::VolumeRead::Damaged;
                read.spaceFreed = c.spaceFreed;
                read.writtenSince = c.written;
                return read;
            },
            true);
        ASSERT_EQ(talmo::fs::guardedVolumeState(u"E:\\"), talmo::fs::VolumeState::MustBeChecked);
        frame.messages.clear();
        client.TellVolumeCheckRefusal();
        EXPECT_EQ(frame.messages, std::vector<std::u16string>{c.told});
    }
    talmo::fs::unguardVolume(u"E:\\");
}

// A run of removals whose items could not all be deleted (the player's database refused their
// removal, its disk to be checked, a read-only file) ends with their count: the user is told, so
// that no deletion fails unseen; a run that deleted everything tells nothing.
TEST_F(DeviceEvents, ARunOfRemovalsThatCouldNotDeleteEverythingIsTold) {
    const struct {
        const char16_t* failures;
        std::vector<std::u16string> told;
    } cases[] = {
        {u"0", {}},
        {u"1", {u"1 item not deleted"}},
        {u"3", {u"3 items not deleted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.failures));
        frame.messages.clear();
        client.m_bRemovePending = 1;
        talmo::com::Bstr failures(c.failures);
        client.onContentChanged(7, 17, failures.get());
        ASSERT_TRUE(shelltest::pumpUntil([&] { return client.m_bRemovePending == 0; }));
        settle();
        EXPECT_EQ(frame.messages, c.told);
    }
}

// A run whose player dropped the songs' records but not every file names each song as gone or
// staying, never "everything stays"; one whose files all went while the player's disk answered
// an error names them as gone and says the error; a player that refused to write at all says so
// before the count of what stays; an end that failed whole is told with its count.
TEST_F(DeviceEvents, ARunOfRemovalsNamesTheSongsGoneAndThoseThatStay) {
    const struct {
        const char16_t* end;
        std::vector<std::u16string> told;
    } cases[] = {
        {u"1\n0xCFF90031\ngone\tE:\\Media\\Music\\a.mp3\ngone\tE:\\Media\\Music\\b.mp3\nstays\t"
         u"E:\\Media\\Music\\c.mp3",
         {u"gone: a.mp3\nb.mp3; stay: c.mp3"}},
        {u"0\n0xCFF90031\ngone\tE:\\Media\\Music\\a.mp3", {u"gone, unsure: a.mp3"}},
        {u"3\n0x80070005", {u"refused\n3 items not deleted"}},
        {u"2\n0x8007001D\nstays\tE:\\Media\\Music\\a.mp3\nstays\tE:\\Media\\Music\\b.mp3",
         {u"2 items not deleted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(talmo::toUtf8(c.end));
        frame.messages.clear();
        client.m_bRemovePending = 1;
        talmo::com::Bstr end(c.end);
        client.onContentChanged(7, 17, end.get());
        ASSERT_TRUE(shelltest::pumpUntil([&] { return client.m_bRemovePending == 0; }));
        settle();
        EXPECT_EQ(frame.messages, c.told);
    }
}

// The connection reads the player's volume before anything of it is checked for a repair: the
// check of its system folders, which has the content manager restore a missing one, runs only on
// a volume found sound. A player that must be checked (a second name of its set's header stands)
// is told so, whatever it misses, and nothing of it is restored; repaired and plugged again, its
// missing folder is.
TEST_F(DeviceEvents, TheSystemFoldersAreCheckedOnlyOnceTheVolumeWasFoundSound) {
    fs::remove_all(player("Media/Photo"));
    std::ofstream(player("System/Data/DB.hdr"), std::ios::binary) << std::string(512, 'H');
    std::ofstream(player("System/Data/DB.hdr.shared"), std::ios::binary) << std::string(512, 'H');
    const auto tree = [&] {
        return shelltest::run("cd " + shelltest::quote(player()) + " && find . | sort").out;
    };
    const std::string before = tree();
    client.onConnect(0, 0, 0);
    client.KillPortableCrawlTimer();
    settle();
    EXPECT_TRUE(calls("RecoverMBX").empty());
    EXPECT_EQ(frame.messages, std::vector<std::u16string>{u"volume must be checked"});
    EXPECT_EQ(tree(), before);
    // The frame is told, so that it asks the tray agent nothing that would write.
    ASSERT_FALSE(frame.connections.empty());
    EXPECT_EQ(frame.connections.back(), std::make_pair(1, kVolumeMustBeCheckedBit));
    g_desk.connected = 0;
    client.onDisconnect(0, 0);
    settle();
    g_desk.connected = 1;
    fs::remove(player("System/Data/DB.hdr.shared"));
    client.onConnect(0, 0, 0);
    client.KillPortableCrawlTimer();
    settle();
    EXPECT_EQ(calls("RecoverMBX").size(), 1u);
    EXPECT_EQ(frame.connections.back().second & kVolumeMustBeCheckedBit, 0);
}

TEST_F(DeviceEvents, TheReadResultAfterACrawlOfAnOldDatabaseStartsNoSecondCrawl) {
    // A player whose database lacks its track index is crawled; the crawl's own result ("0")
    // arrives while the crawl's end reloads the library. It must not start another crawl, which
    // would run behind the synchronisation that the end starts.
    client.onConnect(0, 0, 0);
    client.KillPortableCrawlTimer();
    settle();
    client.m_bOldDeviceDB = 1;
    client.m_bDeviceDBChanged = 0;
    client.onPortableCrawlDone();
    ASSERT_TRUE(client.GetMusicDB().IsLoadPending());
    // The result comes before the reload lands.
    talmo::com::Bstr read(u"0");
    client.onContentChanged(4, 13, read.get());
    EXPECT_EQ(client.IsPortableCrawlTimerSet(), 0);
    EXPECT_EQ(client.m_bDeviceDBChanged, 0);
    EXPECT_EQ(client.m_bOldDeviceDB, 0);
    settle();
    EXPECT_EQ(frame.syncs, 1);
    client.KillPortableCrawlTimer();
}

namespace {

// The content manager's answers, fired from a thread of their own as its workers fire them: they
// reach the client through its window's messages. A connection's read of the player's database
// gives its result, then its end; a listing of the player's folders gives its end, then its
// result.
void fromManager(bool endFirst, const std::u16string& result) {
    auto& events = FakeDeskView::last->utils->events;
    std::thread([&] {
        if (endFirst) events.fire(4);
        events.fire(5, LONG(4), LONG(13), result.c_str());
        if (!endFirst) events.fire(4);
    }).join();
}
void connectionRead(const std::u16string& result) {
    fromManager(false, result);
}
void listingEnd(const std::u16string& result) {
    fromManager(true, result);
}

}  // namespace

// A player whose listing cannot save its song list on the player (a full or write-protected
// one) answers the listing with "1", as a connection's read answers a database that needs a
// listing. The listing's own "1" starts no further listing (the player was listed every half
// second for as long as it stayed attached, and the user never heard why): it is told, once. A
// listing that saves is told nothing, and a later connection still lists the player.
TEST_F(DeviceEvents, AListingThatCannotSaveItsSongListIsToldAndNotRepeated) {
    const std::u16string told = u"song list not saved";
    std::u16string listingResult;
    g_desk.onCrawlPortable = [&] { listingEnd(listingResult); };
    const auto listings = [] { return calls("crawlPortable").size(); };
    const struct {
        const char* what;
        const char16_t* connection;  // the connection's read result
        bool reread;                 // the user asks for the listing
        const char16_t* listing;     // the listing's result
        std::vector<std::u16string> messages;
    } cases[] = {
        {"a connection's listing that cannot save", u"1", false, u"1", {told}},
        {"a connection's listing that saves", u"1", false, u"0", {}},
        {"the user's listing that cannot save", u"0", true, u"1", {told}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_desk.calls.clear();
        frame.messages.clear();
        frame.statusOpenAtMessage.clear();
        listingResult = c.listing;
        client.onConnect(0, 0, 0);
        connectionRead(c.connection);
        if (c.reread) {
            // The connection's read was handled and asked for no listing.
            talmo::thread::pumpPendingMessages();
            settle();
            ASSERT_EQ(client.IsPortableCrawlTimerSet(), 0);
            EXPECT_EQ(client.CrawlPortable(1), 1);
        }
        ASSERT_TRUE(shelltest::pumpUntil([&] { return listings() == 1; }));
        // The listing's end and result were posted before its call returned: handled here.
        talmo::thread::pumpPendingMessages();
        settle();
        EXPECT_EQ(client.IsPortableCrawlTimerSet(), 0);
        EXPECT_EQ(frame.messages, c.messages);
        // Nothing lists the player again by itself: not after three times the listing's delay.
        shelltest::pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
        EXPECT_EQ(listings(), 1u);
        EXPECT_EQ(frame.messages, c.messages);
        // The listing's status closed before the message was shown.
        EXPECT_EQ(frame.statusOpenAtMessage, std::vector<int>(c.messages.size(), 0));
        g_desk.connected = 0;
        client.onDisconnect(0, 0);
        settle();
        g_desk.connected = 1;
    }

    // A later connection whose read fails still lists the player, once, and tells it again.
    g_desk.calls.clear();
    frame.messages.clear();
    listingResult = u"1";
    client.onConnect(0, 0, 0);
    connectionRead(u"1");
    ASSERT_TRUE(shelltest::pumpUntil([&] { return listings() == 1; }));
    talmo::thread::pumpPendingMessages();
    settle();
    EXPECT_EQ(frame.messages, std::vector<std::u16string>{told});
    EXPECT_EQ(client.IsPortableCrawlTimerSet(), 0);
    g_desk.onCrawlPortable = nullptr;
}

// A player attached at start-up is read by the content manager while the windows are being made:
// its crawl-done comes before the player's own connect and must not be lost (the player's
// playlists stayed out of the tree and no synchronisation ran).
TEST_F(DeviceEvents, ACrawlDoneBeforeTheConnectWaitsForIt) {
    client.onPortableCrawlDone();
    settle();
    EXPECT_EQ(frame.syncs, 0);
    EXPECT_EQ(frame.refreshes, 0);
    client.onConnect(0, 0, 0);
    settle();
    ASSERT_EQ(frame.connections.size(), 1u);
    EXPECT_EQ(frame.syncs, 1);
    EXPECT_EQ(frame.refreshes, 1);
    // Once: a further connect of the same player does not repeat it.
    client.onConnect(0, 0, 0);
    settle();
    EXPECT_EQ(frame.syncs, 1);
    // After the player has gone, a crawl-done waits for the next connect again.
    g_desk.connected = 0;
    client.onDisconnect(0, 0);
    g_desk.connected = 1;
    client.onPortableCrawlDone();
    settle();
    EXPECT_EQ(frame.syncs, 1);
    client.onConnect(0, 0, 0);
    settle();
    EXPECT_EQ(frame.syncs, 2);
    EXPECT_EQ(frame.refreshes, 2);
}

namespace {

// A 10 ms timer of this thread that counts its ticks until `until` answers true: how often the
// thread answered its timer before something happened.
struct TimerTicks {
    static inline int ticks = 0;
    static inline std::function<bool()> until;
    HWND hwnd = nullptr;
    TimerTicks() {
        ticks = 0;
        until = nullptr;
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_TIMER) {
                if (!until || !until()) ++ticks;
                return 0;
            }
            return DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = u"DeviceEventsTimer";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(u"DeviceEventsTimer", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
        SetTimer(hwnd, 1, 10, nullptr);
    }
    ~TimerTicks() {
        KillTimer(hwnd, 1);
        DestroyWindow(hwnd);
        until = nullptr;
    }
};

// The program's wait holds its window thread: here a plain sleep stands for it.
class HoldingHost : public shelltest::RecordingHost {
  public:
    void WaitWithMessages(DWORD ms) override { Sleep(ms); }
};

}  // namespace

// A player's arrival and departure and the library reloads after a crawl or a removal do not hold
// the window thread: during the player's pauses, the pause before a reload and the reload, this
// thread's timer keeps firing, and what follows (the connection's steps, the windows losing the
// player; the view, the playlist nodes and the synchronisation, the end of the removals) comes
// only after them.
TEST_F(DeviceEvents, TheConnectionAndTheReloadsDoNotHoldTheWindowThread) {
    for (int i = 1; i <= 20; ++i)
        song(100 + i, "player/Media/Music/A/" + std::to_string(i) + ".mp3", "A", 4, false);
    HoldingHost holding;
    client.GetMusicDB().m_nLoadWaitMs = 1500;
    const struct {
        const char* what;
        std::function<void()> event;
        std::function<bool()> followed;
        bool reloads = true;
    } cases[] = {
        {"a connection: the player's pause before its firmware text is read",
         [&] {
             client.m_nFirmwareReadDelayMs = 1500;
             client.onConnect(0, 0, 0);
         },
         [&] { return frame.connections.size() == 1; }, false},
        {"the player's contents read",
         [&] {
             client.onConnect(0, 0, 0);
             client.onPortableCrawlDone();
         },
         [&] { return frame.syncs == 1 && frame.refreshes == 1; }},
        {"a local crawl done", [&] { client.onLocalCrawlDone(); },
         [&] { return frame.views == 1; }},
        {"the removals done",
         [&] {
             client.m_bRemovePending = 1;
             talmo::com::Bstr none(u"");
             client.onContentChanged(7, 17, none.get());
         },
         [&] { return client.m_bRemovePending == 0; }},
        {"the player leaving: its settling pause",
         [&] {
             client.m_nDisconnectWaitMs = 1500;
             g_desk.connected = 0;
             client.onDisconnect(0, 0);
             g_desk.connected = 1;
         },
         [&] { return !frame.connections.empty() && frame.connections.back().first == 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client.Songs().RemoveDeviceSongs();
        TimerTicks timer;
        ASSERT_TRUE(shelltest::pumpUntil([] { return TimerTicks::ticks >= 3; }));
        TimerTicks::ticks = 0;
        TimerTicks::until = c.followed;
        const auto asked = std::chrono::steady_clock::now();
        c.event();
        EXPECT_FALSE(c.followed()) << "what follows waits for the pause and the reload";
        ASSERT_TRUE(shelltest::pumpUntil(c.followed));
        // Timers count whole milliseconds: one may come up to a millisecond before 1.5 s.
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1499));
        // A held thread answers its timer once at most after the hold, before what follows.
        EXPECT_GE(TimerTicks::ticks, 3) << "the window thread was held during the pause";
        client.m_nFirmwareReadDelayMs = client.m_nDisconnectWaitMs = 0;
        if (c.reloads) EXPECT_EQ(client.Songs().GetSongMap().size(), 20u);
    }
}

TEST_F(DeviceEvents, ConnectReadsThePlayersValues) {
    const struct {
        std::u16string firmware, product;
        int tunerBefore, tuner;
        const char16_t* mode;
    } cases[] = {
        {u"1.20-KOR-MT", u"  TALMO Q5 ", 0, 1, u"MTP"},
        {u"2.01-ENG-UM", u"q5 6X LITE", 1, 0, u"UMS"},
        {u"3.0", u"Other Model", 1, 1, u"UMS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.product));
        g_desk.firmware = c.firmware;
        g_desk.portableID = c.product;
        options.m_bDeviceModelFlag = c.tunerBefore;
        client.m_bConnected = 0;
        client.onConnect(0, 0, 0);
        EXPECT_EQ(client.m_bConnected, 1);
        EXPECT_EQ(options.m_bDeviceModelFlag, c.tuner);
        EXPECT_EQ(GetProductRegString(u"devicemode"), c.mode);
        EXPECT_EQ(GetProductRegString(u"productID"), options.m_strProductID);
        EXPECT_EQ(options.m_strProductID.front() != u' ', true);
        EXPECT_EQ(options.m_nTitleColumnWidth, 39);
        EXPECT_EQ(options.m_nGenreColumnWidth, 19);
    }
    EXPECT_EQ(GetProductRegString(u"FirmwareVersion"), u"3.0");
    EXPECT_EQ(GetProductRegString(u"devicelanguage"), u"eng");
    // The first player (a known model) has no firmware image and no font on the PC: both bits;
    // an unknown model has no such files to miss.
    ASSERT_EQ(frame.connections.size(), 3u);
    EXPECT_EQ(frame.connections[0], std::make_pair(1, 3));
    EXPECT_EQ(frame.connections[2], std::make_pair(1, 0));

    // A failing root read does nothing more.
    frame.connections.clear();
    g_desk.rootResult = E_FAIL;
    client.m_bConnected = 0;
    client.onConnect(0, 0, 0);
    EXPECT_TRUE(frame.connections.empty());
    EXPECT_EQ(client.m_bConnected, 0);
}

// A player whose model indexes the track number has an up-to-date database when its track index
// file is there under the one name the database is created with, "<DBName>_TRCK.idx"; a file under
// any other name (such as "X-TRCK.idx") is not it, and the player's songs are read afresh.
TEST_F(DeviceEvents, TheTrackIndexIsLookedForUnderItsCreatedName) {
    const std::u16string devices =
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices";
    reg.import(devices + u"\\Dev4]\r\n\"ProductID\"=\"Q5 20XA\"\r\n\"DBName\"=\"X\"\r\n" + devices +
               u"\\Dev4\\DB\\Columns\\TRCK]\r\n\"ColumnIndexed\"=dword:00000001\r\n");
    g_desk.portableID = u"Q5 20XA";
    const struct {
        const char* file;
        int old;
    } cases[] = {{"X_TRCK.idx", 0}, {"X-TRCK.idx", 1}, {nullptr, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "none");
        for (const char* name : {"X_TRCK.idx", "X-TRCK.idx"})
            fs::remove(dir.path(std::string("player/System/Data/") + name));
        if (c.file) std::ofstream(dir.path(std::string("player/System/Data/") + c.file));
        client.m_bOldDeviceDB = 0;
        client.m_bDeviceDBChanged = 0;
        client.m_bConnected = 0;
        client.onConnect(0, 0, 0);
        EXPECT_EQ(client.m_bConnected, 1);
        EXPECT_EQ(client.m_bOldDeviceDB, c.old);
    }
}

TEST_F(DeviceEvents, DisconnectCancelsEmptiesAndRemovesThePlayersSongs) {
    song(1, "music/a.mp3", "A", 1);
    song(11, "player/Media/Music/A/a.mp3", "A", 4);
    load();
    client.Songs().SetTransferList(u"1");
    client.m_bTransferring = 1;
    g_desk.connected = 0;
    g_desk.calls.clear();
    client.onDisconnect(0, 0);
    EXPECT_EQ(calls("transferCancel").size(), 1u);
    EXPECT_EQ(client.Songs().GetTransferCount(), 0u);
    EXPECT_EQ(client.Songs().GetSongItemByID(11), nullptr);
    EXPECT_NE(client.Songs().GetSongItemByID(1), nullptr);
    EXPECT_EQ(client.m_bConnected, 0);
    EXPECT_EQ(client.m_bTransferring, 0);
    EXPECT_EQ(frame.connections.back(), std::make_pair(0, 0));
}

// The songs a departure during a send left behind are counted in the message and in the status
// line, one song in the words for one.
TEST_F(DeviceEvents, ADepartureDuringASendCountsTheSongsNotSent) {
    for (int id : {1, 2, 3})
        song(id, "music/s" + std::to_string(id) + ".mp3", "S", 1);
    load();
    const struct {
        const char16_t* list;
        UINT message, status;
        const char16_t* count;
    } cases[] = {{u"2", 786, 790, u"1"}, {u"1,2,3", 722, 789, u"3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        client.Songs().SetTransferList(c.list);
        client.m_bTransferring = 1;
        client.m_bConnected = 1;
        g_desk.connected = 0;
        frame.messages.clear();
        client.onDisconnect(0, 0);
        ASSERT_EQ(frame.messages.size(), 1u);
        EXPECT_EQ(frame.messages[0],
                  devicelink::FillPlaces(talmo::resources::loadString(c.message), {c.count}));
        ASSERT_FALSE(frame.statusTexts.empty());
        EXPECT_EQ(frame.statusTexts.back(),
                  devicelink::FillPlaces(talmo::resources::loadString(c.status), {c.count}));
    }
}

// A departure in the middle of a send counts the songs not on the player: a copy written whole
// (100 %) whose end had not come may lack its name and is counted, even where an older song
// stands under that name (a copy that replaces it); one whose next copy began has ended, and is
// not.
TEST_F(DeviceEvents, ADepartureCountsACopyWrittenWholeButNotEndedAsNotSent) {
    for (int id : {1, 2, 3, 4})
        song(id, "music/s" + std::to_string(id) + ".mp3", "S", 1);
    load();
    auto path = [&](int id) {
        return shelltest::win(dir.path("music/s" + std::to_string(id) + ".mp3"));
    };
    const struct {
        const char* what;
        int whole;       // copies written whole, in order
        bool nextBegun;  // the copy after the last whole one began
        bool overASong;  // a song stands under the copies' destination
        const char16_t* count;
    } cases[] = {
        {"the second copy written whole, not ended", 2, false, false, u"3"},
        {"the second copy ended: the third began", 2, true, false, u"2"},
        {"nothing written whole", 0, false, false, u"4"},
        {"the second copy written whole over a song, not ended", 2, false, true, u"3"},
    };
    const std::string destination = dir.path("player/Media/Music/A/x.mp3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(destination);
        if (c.overASong) {
            std::filesystem::create_directories(dir.path("player/Media/Music/A"));
            std::ofstream(destination) << "the older song";
        }
        client.Songs().SetTransferList(u"1,2,3,4");
        client.Songs().IndexTransferItemsByPath();
        client.m_nQueuedBytes = 4096 * 1024;
        client.m_bTransferring = 1;
        client.m_bConnected = 1;
        client.m_strCopyBegun.clear();
        for (int id = 1; id <= c.whole; ++id) {
            progress(0, 20, path(id), 0, 100, 0, 400);
            progress(0, 21, path(id), 100, 100, 100 * id, 400);
        }
        if (c.nextBegun) progress(0, 20, path(c.whole + 1), 0, 100, 100 * c.whole, 400);
        g_desk.connected = 0;
        frame.messages.clear();
        client.onDisconnect(0, 0);
        ASSERT_EQ(frame.messages.size(), 1u);
        EXPECT_EQ(frame.messages[0],
                  devicelink::FillPlaces(talmo::resources::loadString(722), {c.count}));
    }
}

// A send whose songs the player's full song list refused ends as a failure that says how many
// songs the player does not show, in the message and in the status line (one song in the words
// for one), also when the run's status is an earlier failure of its own. A send that ends well,
// or fails otherwise, says nothing of the kind. Songs refused again outside a send (those left
// waiting, tried again as the player connects) are told the same way, at once and once.
TEST_F(DeviceEvents, ASendWhoseRowsThePlayersFullSongListRefusedIsToldWithTheirCount) {
    const struct {
        const char16_t* refused;
        ULONG status;
        UINT message, line;  // 0: nothing told
        bool send = true;    // false: no send runs, and none ends
    } cases[] = {{u"3", static_cast<ULONG>(kPlayerSongListFull), 792, 794},
                 {u"1", static_cast<ULONG>(kPlayerSongListFull), 793, 795},
                 {u"2", 0xCFF9000Au, 792, 794},  // a copy whose source had gone failed first
                 {nullptr, 0, 0, 0},
                 {nullptr, static_cast<ULONG>(E_FAIL), 0, 0},
                 {u"2", 0, 792, 794, false},
                 {u"1", 0, 793, 795, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        frame.messages.clear();
        frame.statusTexts.clear();
        client.m_nUnlistedSongs = 0;
        client.m_bSendRunOpen = c.send;
        client.m_bTransferring = 0;
        client.m_bConnected = 1;
        if (c.refused) {
            talmo::com::Bstr count(c.refused);
            client.onContentChanged(7, 20, count.get());
        }
        // A send is told at its end, not before.
        if (c.send) EXPECT_TRUE(frame.messages.empty());
        if (c.send) progress(static_cast<LONG>(c.status), 9990, u"", 0, 0, 0, 0);
        if (c.message == 0) {
            EXPECT_TRUE(frame.messages.empty());
            continue;
        }
        ASSERT_EQ(frame.messages.size(), 1u);
        EXPECT_EQ(frame.messages[0],
                  devicelink::FillPlaces(talmo::resources::loadString(c.message), {c.refused}));
        ASSERT_FALSE(frame.statusTexts.empty());
        EXPECT_EQ(frame.statusTexts.back(),
                  devicelink::FillPlaces(talmo::resources::loadString(c.line), {c.refused}));
    }
}

// Songs the player's song list had no room for were not sent: each is failed in the Transfers
// list with that reason, and the send's end tells how many, once, in the message and in the
// status line (one song in the words for one).
TEST_F(DeviceEvents, SongsTheSongListHadNoRoomForAreNamedAndToldOnceASend) {
    for (int id : {1, 2, 3})
        song(id, "music/s" + std::to_string(id) + ".mp3", "S", 1);
    load();
    const struct {
        std::vector<int> refused;
        const char16_t* count;
        UINT message, line;
    } cases[] = {{{2, 3}, u"2", 802, 804}, {{3}, u"1", 803, 805}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        client.Songs().SetTransferList(u"1,2,3");
        client.Songs().IndexTransferItemsByPath();
        client.m_bSendRunOpen = true;
        client.m_bTransferring = 1;
        client.m_bConnected = 1;
        frame.messages.clear();
        frame.statusTexts.clear();
        const auto code = static_cast<LONG>(kPlayerSongListFull);
        for (int id : c.refused)
            progress(code, 20, shelltest::win(dir.path("music/s" + std::to_string(id) + ".mp3")), 0,
                     0, 0, 0);
        EXPECT_TRUE(frame.messages.empty());
        progress(code, 9990, u"", 0, 0, 0, 0);
        for (int id : c.refused) {
            const CSongListEntry* entry = client.Songs().GetTransferItem(id);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->m_nState, 3);
            EXPECT_EQ(entry->m_nFailReason, 15);
        }
        ASSERT_EQ(frame.messages.size(), 1u);
        EXPECT_EQ(frame.messages[0],
                  devicelink::FillPlaces(talmo::resources::loadString(c.message), {c.count}));
        ASSERT_FALSE(frame.statusTexts.empty());
        EXPECT_EQ(frame.statusTexts.back(),
                  devicelink::FillPlaces(talmo::resources::loadString(c.line), {c.count}));
        // Told for that send alone.
        frame.messages.clear();
        progress(0, 9990, u"", 0, 0, 0, 0);
        EXPECT_TRUE(frame.messages.empty());
    }
}

// A departure that ends a send takes the status of the send's copies away before it tells what
// was not sent, and the rows of those copies that the library still stores open no status over
// that message; a crawl of the computer started afterwards shows its own as ever.
TEST_F(DeviceEvents, ASendEndedByADepartureLeavesNoStatusOverItsMessage) {
    for (int id : {1, 2})
        song(id, "music/s" + std::to_string(id) + ".mp3", "S", 1);
    load();
    RecordingStatus::kinds.clear();
    client.Songs().SetTransferList(u"1,2");
    client.m_bTransferring = 1;
    client.m_bSendRunOpen = true;
    client.m_bConnected = 1;
    talmo::com::Bstr row(u"E:\\Media\\Music\\S\\s1.mp3");
    client.onLocalCrawlStatus(3, row.get(), 50);
    EXPECT_EQ(RecordingStatus::open, 1);
    g_desk.connected = 0;
    client.onDisconnect(0, 0);
    ASSERT_EQ(frame.messages.size(), 1u);
    EXPECT_EQ(frame.statusOpenAtMessage, std::vector<int>{0}) << "a status over the message";
    EXPECT_EQ(RecordingStatus::open, 0);
    client.onLocalCrawlStatus(3, row.get(), 100);
    EXPECT_EQ(RecordingStatus::open, 0) << "the ended send's rows opened a status";
    EXPECT_EQ(RecordingStatus::kinds, std::vector<std::uint32_t>{12});

    ASSERT_EQ(client.CrawlLocalDrive(shelltest::win(dir.path("music")), 0), 1);
    talmo::com::Bstr own(shelltest::win(dir.path("music/s2.mp3")));
    client.onLocalCrawlStatus(3, own.get(), 100);
    EXPECT_EQ(RecordingStatus::open, 1);
    EXPECT_EQ(RecordingStatus::kinds, (std::vector<std::uint32_t>{12, 1}));
    client.onLocalCrawlDone();
    EXPECT_EQ(RecordingStatus::open, 0);
}

// A song sent while its older copy (11, by another artist) is on the player, beside a third
// artist's song of the same name (12). The copy's begin only takes note of the partner; it
// leaves the player once the copy has ended well (its data forced and its name taken), asked
// of the player's manager, which takes the record off the song list before it deletes the file.
// A copy that fails leaves the partner, its file and its record where they were.
class Replacement;
struct ReplacementCase {
    const char* name;
    bool begins;                              // the copy's begin is reported without a failure
    std::function<void(Replacement&)> after;  // what follows the copy's begin
    bool replaced;
};

void PrintTo(const ReplacementCase& c, std::ostream* out) {
    *out << c.name;
}

class Replacement : public DeviceEvents, public ::testing::WithParamInterface<ReplacementCase> {
  public:
    void SetUp() override {
        DeviceEvents::SetUp();
        song(1, "music/song.mp3", "New Artist", 1);
        song(2, "music/next.mp3", "New Artist", 1);
        song(11, "player/Media/Music/Old Artist/song.mp3", "Old Artist", 4);  // the partner
        song(12, "player/Media/Music/Other/song.mp3", "Other", 4);  // same name, other song
        load();
        client.Songs().GetSongItemByID(1)->m_nMatchedSongID = 11;
        client.Songs().SetTransferList(u"1,2");
        client.Songs().IndexTransferItemsByPath();
        client.GetDeviceRoot();
        client.Songs().GetTransferItem(1)->m_nReplacePending = 1;
        // The content manager's removal: the songs' rows leave the library with them.
        g_desk.onRemove = [this](const std::string& ids) {
            filesAtRemoval = playerFiles();
            sql("DELETE FROM Songs WHERE SongID IN (" + ids + ");");
        };
    }
    // A report of the control for song 1 ("song") or song 2 ("next"), or the queue's end ("").
    void report(LONG error, LONG command, const std::string& source, LONG current, LONG size) {
        const std::u16string from =
            source.empty() ? u"" : shelltest::win(dir.path("music/" + source + ".mp3"));
        const std::u16string to =
            source.empty() ? u""
                           : shelltest::win(player("Media/Music/New Artist/" + source + ".mp3"));
        talmo::com::Bstr s(from), d(to);
        client.onTransferFileProgress(error, command, s.get(), d.get(), current, size, 0, 0);
    }
    // The copy's data are written (its last report at 100 %); its end, when it ends well, is
    // told by what follows it.
    void copyWritten() {
        dir.write("player/Media/Music/New Artist/song.mp3", "new copy");
        report(0, 21, "song", 100, 100);
    }
    // The send's end lists the copy's row on the player (as SongID 21).
    void rowListed() {
        song(21, "player/Media/Music/New Artist/song.mp3", "New Artist", 4, false);
        talmo::com::Bstr data(u"21");
        client.onContentChanged(7, 19, data.get());
        settle();
    }
    void unplug() {
        g_desk.connected = 0;
        client.onDisconnect(0, 0);
    }
    // A send by the user, the partner in the player playlist 300 and another song (12) in 301.
    void sentByTheUser() {
        client.m_nTransferKind = 2;
        playlist(300, "Road", 4, 1, 0, {11});
        playlist(301, "Home", 4, 1, 1, {12});
    }
    static std::vector<std::string> playlistsRebuilt() { return calls("removePlaylist"); }
    const std::vector<std::u16string>& told() const { return frame.messages; }
    std::string playerFiles() {
        return run("cd " + quote(player("Media/Music")) + " && find . -type f | sort").out;
    }
    std::string filesAtRemoval;
};

TEST_P(Replacement, ThePartnerLeavesRecordFirstOnlyOnceTheCopyEndedWell) {
    const std::string before = playerFiles();
    ASSERT_EQ(before, "./Old Artist/song.mp3\n./Other/song.mp3\n");
    const ReplacementCase& c = GetParam();
    report(c.begins ? 0 : CDeviceClient::kNoRoomOnPlayer, 20, "song", 0, 0);
    // The begin deletes nothing.
    EXPECT_EQ(playerFiles(), before);
    EXPECT_TRUE(calls("removeMusicItems").empty());
    c.after(*this);
    if (c.replaced) {
        // The partner alone, asked once, record first: its file is still there as it is asked.
        EXPECT_EQ(calls("removeMusicItems"), std::vector<std::string>{"removeMusicItems 11 1"});
        EXPECT_NE(filesAtRemoval.find("./Old Artist/song.mp3"), std::string::npos)
            << filesAtRemoval;
        EXPECT_EQ(client.Songs().GetSongItemByID(11), nullptr);
    } else {
        EXPECT_EQ(calls("removeMusicItems"), std::vector<std::string>{});
        // (A departed player's songs leave the model with it.)
        if (g_desk.connected) {
            EXPECT_NE(client.Songs().GetSongItemByID(11), nullptr);
        }
    }
    // The link itself deletes no file: the partner's goes with its record, the other artist's
    // song stays.
    const std::string after = playerFiles();
    EXPECT_NE(after.find("./Old Artist/song.mp3"), std::string::npos) << after;
    EXPECT_NE(after.find("./Other/song.mp3"), std::string::npos) << after;
    if (g_desk.connected) {
        EXPECT_NE(client.Songs().GetSongItemByID(12), nullptr);
    }
    EXPECT_EQ(client.Songs().GetReplacedSongIDs(), u"");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Replacement,
    ::testing::Values(
        ReplacementCase{"EndedWellThenTheNextCopyBegins", true,
                        [](Replacement& t) {
                            t.copyWritten();
                            t.report(0, 20, "next", 0, 0);
                        },
                        true},
        ReplacementCase{"EndedWellThenTheQueueEnds", true,
                        [](Replacement& t) {
                            t.copyWritten();
                            t.report(0, 9990, "", 0, 0);
                        },
                        true},
        // The last copy's end is told by the queue's end, after the send's rows.
        ReplacementCase{"EndedWellItsRowListedAtTheSendsEndThenTheQueueEnds", true,
                        [](Replacement& t) {
                            t.copyWritten();
                            t.rowListed();
                            t.report(0, 9990, "", 0, 0);
                        },
                        true},
        // The playlist that held the partner is written again at the send's end, the copy in its
        // place; the other one is left alone.
        ReplacementCase{"EndedWellInASendByTheUser", true,
                        [](Replacement& t) {
                            t.sentByTheUser();
                            t.copyWritten();
                            t.report(0, 20, "next", 0, 0);
                            EXPECT_EQ(Replacement::playlistsRebuilt(), std::vector<std::string>{});
                            t.rowListed();
                            EXPECT_EQ(Replacement::playlistsRebuilt(),
                                      std::vector<std::string>{"removePlaylist 300"});
                        },
                        true},
        ReplacementCase{"NoRoomOnThePlayerHalfway", true,
                        [](Replacement& t) {
                            t.report(0, 21, "song", 50, 100);
                            t.report(CDeviceClient::kNoRoomOnPlayer, 21, "song", 50, 100);
                            t.report(0, 20, "next", 0, 0);
                        },
                        false},
        // The data written, their force (or the name's) failed.
        ReplacementCase{"TheForceFailed", true,
                        [](Replacement& t) {
                            t.copyWritten();
                            t.report(static_cast<LONG>(0xCFF9000Du), 21, "song", 100, 100);
                            t.report(0, 20, "next", 0, 0);
                        },
                        false},
        ReplacementCase{"TheVolumeMustBeChecked", true,
                        [](Replacement& t) {
                            t.report(0, 21, "song", 50, 100);
                            t.report(CDeviceClient::kVolumeNeedsCheck, 21, "song", 50, 100);
                            t.report(CDeviceClient::kVolumeNeedsCheck, 9990, "", 0, 0);
                        },
                        false},
        ReplacementCase{"Cancelled", true,
                        [](Replacement& t) {
                            t.report(0, 21, "song", 50, 100);
                            t.report(static_cast<LONG>(0xCFF9000Eu), 21, "song", 50, 100);
                            t.report(static_cast<LONG>(0xCFF9000Eu), 9990, "", 0, 0);
                        },
                        false},
        ReplacementCase{"UnpluggedAfterTheDataWereWritten", true,
                        [](Replacement& t) {
                            t.copyWritten();
                            t.unplug();
                            t.report(static_cast<LONG>(0xCFF9000Du), 9990, "", 0, 0);
                        },
                        false},
        ReplacementCase{
            "RefusedAtItsBegin", false,
            [](Replacement& t) { t.report(CDeviceClient::kNoRoomOnPlayer, 9990, "", 0, 0); },
            false}),
    [](const ::testing::TestParamInfo<ReplacementCase>& info) { return info.param.name; });

// The partner's removal itself fails (the player unplugged, its disk answering an error): both
// copies stay on the player, and the user is told so once, at the send's end, with the older
// copy's path, never as a send that ended well.
class ReplacementNotRemoved : public Replacement {};

TEST_P(ReplacementNotRemoved, TheDoubleIsToldOnceAtTheSendsEnd) {
    g_desk.removeResult = E_FAIL;
    g_desk.onRemove = nullptr;
    report(0, 20, "song", 0, 0);
    GetParam().after(*this);
    EXPECT_EQ(calls("removeMusicItems"), std::vector<std::string>{"removeMusicItems 11 1"});
    const std::u16string older = shelltest::win(player("Media/Music/Old Artist/song.mp3"));
    EXPECT_EQ(frame.messages, std::vector<std::u16string>{u"1 older copy stays: " + older});
    EXPECT_NE(client.Songs().GetSongItemByID(11), nullptr);
    EXPECT_NE(playerFiles().find("./Old Artist/song.mp3"), std::string::npos);
    // Told once: a later end says nothing more of it.
    report(0, 9990, "", 0, 0);
    EXPECT_EQ(frame.messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReplacementNotRemoved,
    ::testing::Values(ReplacementCase{"AsTheNextCopyBegins", true,
                                      [](Replacement& t) {
                                          t.copyWritten();
                                          t.report(0, 20, "next", 0, 0);
                                          EXPECT_EQ(t.told(), std::vector<std::u16string>{})
                                              << "told before the send's end";
                                          t.report(0, 9990, "", 0, 0);
                                      },
                                      true},
                      ReplacementCase{"AtTheQueuesEnd", true,
                                      [](Replacement& t) {
                                          t.copyWritten();
                                          t.report(0, 9990, "", 0, 0);
                                      },
                                      true}),
    [](const ::testing::TestParamInfo<ReplacementCase>& info) { return info.param.name; });

class Completion : public DeviceEvents {
  protected:
    void SetUp() override {
        DeviceEvents::SetUp();
        song(1, "music/same.mp3", "Abba", 1);
        song(2, "music/differs.mp3", "Cher", 1);
        song(11, "player/Media/Music/Abba/same.mp3", "Abba", 4);
        song(12, "player/Media/Music/Cher/differs.mp3", "Someone Else", 4);
        sql("UPDATE Songs SET AvailabilityFlag = 1 WHERE SongID IN (1, 2);");
        load();
        client.Songs().SetTransferList(u"1,2");
        client.Songs().GetSongItemByID(1)->m_strReserved1 = u"E:\\Media\\Music\\Abba\\same.mp3";
        client.Songs().GetSongItemByID(2)->m_strReserved1 = u"e:\\media\\music\\cher\\DIFFERS.mp3";
        client.m_bTransferring = 1;
    }
    void filesCopied(const std::u16string& ids) {
        talmo::com::Bstr data(ids);
        client.onContentChanged(7, 19, data.get());
    }
};

TEST_F(Completion, PartnersLinkedTagsWrittenOnlyWhereTheyDifferAndFlagsCleared) {
    client.m_nTransferKind = 0;
    filesCopied(u"11,12,99");
    // The transfer is over at once; the reload after it does not hold the window thread, and the
    // closing text waits for it.
    EXPECT_EQ(client.m_bTransferring, 0);
    EXPECT_TRUE(client.GetMusicDB().IsLoadPending());
    EXPECT_TRUE(frame.statusTexts.empty() || frame.statusTexts.back() != u"synced");
    ASSERT_TRUE(shelltest::pumpUntil([&] { return !client.GetMusicDB().IsLoadPending(); }));
    EXPECT_EQ(client.Songs().GetSongItemByID(1)->m_nMatchedSongID, 11);
    EXPECT_EQ(client.Songs().GetSongItemByID(11)->m_nMatchedSongID, 1);
    EXPECT_EQ(client.Songs().GetSongItemByID(2)->m_nMatchedSongID, 12);
    EXPECT_EQ(client.Songs().GetSongItemByID(12)->m_nMatchedSongID, 2);
    // The player's row of song 12 took the library's artist; song 11's was already equal.
    EXPECT_EQ(sql("SELECT s.SongID, a.Artist FROM Songs s JOIN Artists a ON a.ArtistID = "
                  "s.ArtistID WHERE s.SongID IN (11, 12) ORDER BY s.SongID"),
              "11|Abba\n12|Cher\n");
    EXPECT_EQ(sql("SELECT SongID, AvailabilityFlag FROM Songs WHERE SongID IN (1, 2) ORDER BY "
                  "SongID"),
              "1|0\n2|0\n");
    EXPECT_EQ(frame.statusTexts.back(), u"synced");
    EXPECT_EQ(client.m_bTransferring, 0);
    EXPECT_EQ(calls("RecoverMBX").size(), 1u);
}

// A player that leaves and comes back before the reload after a send lands is not told it is up
// to date: that send was cut short, and the new connection makes its own synchronisation.
TEST_F(Completion, ASendsEndLandingAfterTheUnplugAndTheReplugSaysNothingOfTheNewConnection) {
    client.m_nTransferKind = 0;
    client.m_bConnected = 1;
    filesCopied(u"11,12");
    ASSERT_TRUE(client.GetMusicDB().IsLoadPending());
    g_desk.connected = 0;
    client.onDisconnect(0, 0);
    client.m_bConnected = 1;  // plugged in again
    const std::size_t before = frame.statusTexts.size();
    ASSERT_TRUE(shelltest::pumpUntil([&] { return !client.GetMusicDB().IsLoadPending(); }));
    for (std::size_t i = before; i < frame.statusTexts.size(); ++i)
        EXPECT_NE(frame.statusTexts[i], u"synced");
}

TEST_F(Completion, SongsSentByTheUserAndACancel) {
    client.m_nTransferKind = 2;
    client.m_bCancelRequested = 1;
    filesCopied(u"11,12");
    ASSERT_TRUE(shelltest::pumpUntil([&] { return !client.GetMusicDB().IsLoadPending(); }));
    // Every id skipped, the closing steps still ran.
    EXPECT_EQ(sql("SELECT a.Artist FROM Songs s JOIN Artists a ON a.ArtistID = s.ArtistID "
                  "WHERE s.SongID = 12"),
              "Someone Else\n");
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Songs WHERE SongID = 1"), "1\n");
    EXPECT_EQ(frame.statusTexts.back(), u"sent");
    EXPECT_EQ(client.m_bTransferring, 0);
    // An empty list does nothing.
    frame.statusTexts.clear();
    filesCopied(u"");
    EXPECT_TRUE(frame.statusTexts.empty());
}

TEST_F(DeviceEvents, AudioCdSongsAreWaitedForUpToElevenRetries) {
    std::atomic<bool> stop{false};
    // Song 41 appears a little later (after a few retries); song 42 never does.
    std::thread writer([&] { song(41, "music/track1.mp3", "CD", 1); });
    talmo::com::Bstr ids(u"41,42");
    client.m_nRetryWaitMs = 100;
    client.interProcessSongIDs(3, 10, ids.get());
    writer.join();
    EXPECT_NE(client.Songs().GetSongItemByID(41), nullptr);
    EXPECT_EQ(client.Songs().GetSongItemByID(42), nullptr);
    (void)stop;
}

// Stale temporaries on the folder-player: those the transfers make, beside the user's own files
// of similar names, a link out of the player and a temporary where no transfer writes.
class StaleTemporaries : public DeviceEvents {
  protected:
    static constexpr const char* kOurs[] = {"Media/Music/~tqFF.tmp",
                                            "Media/Music/Artist 3/~tq1A2B.tmp",
                                            "Media/Music/Artist 3/Disc/~tq00c1.TMP"};
    static constexpr const char* kTheirs[] = {
        "Media/Music/~tqNote.tmp", "Media/Music/~tqG.tmp",          "Media/Music/~tq12345.tmp",
        "Media/Music/~tq.tmp",     "Media/Music/Artist 3/song.mp3", "Media/Music/~tq1A2B.tmp.txt",
        "System/Data/~tq1.tmp",  // no transfer writes there
    };
    void SetUp() override {
        DeviceEvents::SetUp();
        dir.write("outside/~tq0A1B.tmp", "theirs");
        dir.write("outside/keep.txt", "keep");
        // The same player twice: E: connects, G: is walked in one go for the judge.
        for (const std::string base : {player(), dir.path("copy")}) {
            for (const char* rel : kOurs)
                write(base + "/" + rel, "partial copy");
            for (const char* rel : kTheirs)
                write(base + "/" + rel, "the user's");
            fs::create_directory_symlink(dir.path("outside"), base + "/Media/Music/Away");
            fs::create_symlink(dir.path("outside/keep.txt"), base + "/Media/Music/~tqBEEF.tmp");
        }
        shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + player() +
                             ":removable;G=" + dir.path("copy") + ":removable");
        client.trace = [this](std::u16string_view line) {
            std::lock_guard lock(mutex);
            lines.push_back(n(std::u16string(line)));
        };
    }
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // The paths the client traced as removed, below E:\ and with forward slashes.
    std::set<std::string> removed() {
        std::lock_guard lock(mutex);
        std::set<std::string> out;
        const std::string head = "Removed the temporary of an unfinished copy: E:\\";
        for (const std::string& line : lines)
            if (line.rfind(head, 0) == 0) out.insert(slashes(line.substr(head.size())));
        return out;
    }
    static std::string slashes(std::string s) {
        std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }
    void expectTheirsKept(const std::string& base) {
        for (const char* rel : kTheirs)
            EXPECT_TRUE(fs::exists(base + "/" + rel)) << rel;
        EXPECT_EQ(dir.read("outside/~tq0A1B.tmp"), "theirs");
        EXPECT_EQ(dir.read("outside/keep.txt"), "keep");
        EXPECT_TRUE(fs::is_symlink(base + "/Media/Music/~tqBEEF.tmp"));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(StaleTemporaries, TheConnectReturnsBeforeTheWalkWhichRemovesWhatTheWalkInOneGoRemoves) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    client.beforeTemporariesWalk = [open](const std::atomic<bool>&) { open.wait(); };
    client.onConnect(0, 0, 0);
    // The connect is over while the walk is still held: nothing is gone yet.
    for (const char* rel : kOurs)
        EXPECT_TRUE(fs::exists(player(rel))) << rel;
    EXPECT_TRUE(removed().empty());
    gate.set_value();
    const std::set<std::string> ours(std::begin(kOurs), std::end(kOurs));
    ASSERT_TRUE(shelltest::pumpUntil([&] { return removed().size() >= ours.size(); }));
    settle();
    EXPECT_EQ(removed(), ours);
    for (const char* rel : kOurs)
        EXPECT_FALSE(fs::exists(player(rel))) << rel;
    expectTheirsKept(player());

    // The same folders walked in one go on the window thread remove the same files.
    std::atomic<bool> stop{false};
    std::set<std::string> inOneGo;
    for (const std::u16string& path :
         devicelink::RemoveCopyTemporaries(u"G:\\", {u"G:\\Media\\Music"}, stop))
        inOneGo.insert(slashes(n(path.substr(3))));
    EXPECT_EQ(inOneGo, ours);
    expectTheirsKept(dir.path("copy"));
}

TEST_F(StaleTemporaries, ADepartureStopsTheWalkAndTheNextConnectDoesItsWork) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    client.beforeTemporariesWalk = [open](const std::atomic<bool>&) { open.wait(); };
    client.onConnect(0, 0, 0);
    // The player goes while the walk is held: the walk removes nothing of the departed player.
    g_desk.connected = 0;
    client.onDisconnect(0, 0);
    gate.set_value();
    client.WaitForTemporariesSweep();
    for (const char* rel : kOurs)
        EXPECT_TRUE(fs::exists(player(rel))) << rel;
    EXPECT_TRUE(removed().empty());
    // Back again: this connect's walk removes them.
    g_desk.connected = 1;
    client.beforeTemporariesWalk = nullptr;
    client.onConnect(0, 0, 0);
    client.WaitForTemporariesSweep();
    settle();
    EXPECT_EQ(removed(), std::set<std::string>(std::begin(kOurs), std::end(kOurs)));
    expectTheirsKept(player());
}

// A send right after the plug (the automatic synchronisation) while the walk of a player with
// thousands of folders runs: the walk is asked to stop and the window thread goes on with the
// send; what the walk did not reach goes at the next connection.
TEST_F(StaleTemporaries, ASendDuringTheWalkStopsItAndTheNextConnectDoesItsWork) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // A long walk, held until the gate opens; it hears a stop between its entries, as the walk
    // does.
    client.beforeTemporariesWalk = [open](const std::atomic<bool>& stop) {
        while (!stop.load() &&
               open.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        }
    };
    client.onConnect(0, 0, 0);
    // Should the send wait for the walk, the gate opens in the end: the test then fails instead
    // of hanging.
    std::promise<void> answered;
    std::atomic<bool> openedByGuard{false};
    std::thread guard([&, done = answered.get_future()]() mutable {
        if (done.wait_for(std::chrono::seconds(120)) == std::future_status::timeout) {
            openedByGuard = true;
            gate.set_value();
        }
    });
    client.transPortableFromPC(u"3", 1, 4, 1, 0);
    EXPECT_FALSE(openedByGuard.load()) << "the send waited for the walk to end";
    answered.set_value();
    guard.join();
    if (!openedByGuard.load()) gate.set_value();
    // Stopped before it reached them: the temporaries are still there.
    settle();
    EXPECT_TRUE(removed().empty());
    for (const char* rel : kOurs)
        EXPECT_TRUE(fs::exists(player(rel))) << rel;
    // The next connection's walk removes them.
    client.beforeTemporariesWalk = nullptr;
    client.onConnect(0, 0, 0);
    client.WaitForTemporariesSweep();
    settle();
    EXPECT_EQ(removed(), std::set<std::string>(std::begin(kOurs), std::end(kOurs)));
    expectTheirsKept(player());
}

TEST_F(StaleTemporaries, AMusicFolderThatIsALinkOutOfThePlayerIsNotWalked) {
    fs::remove_all(player("Media/Music"));
    fs::create_directory_symlink(dir.path("outside"), player("Media/Music"));
    client.onConnect(0, 0, 0);
    client.WaitForTemporariesSweep();
    settle();
    EXPECT_TRUE(removed().empty());
    EXPECT_EQ(dir.read("outside/~tq0A1B.tmp"), "theirs");
}

}  // namespace
