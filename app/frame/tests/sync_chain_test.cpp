// The device link on the real chain: the application control with the real content manager, the
// device tracker and the mass-storage manager, a folder mapped as the removable drive E: standing
// for the player (the installation's player node, a SCSI identity answered as that player). Songs
// are sent by the device client, the frame synchronises in automatic mode, and a simulated MTP
// player shows what the link makes of a device without a drive. Judged by the player database's
// independent reader, cmp, ls and sqlite3.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_services.h"
#include "common/time_size_format.h"
#include "content_manager_api.h"
#include "contract/portable_device_mgr.h"
#include "device_client.h"
#include "fixtures.h"
#include "frame_fixture.h"
#include "gate_reader.h"
#include "id_texts.h"
#include "keeping_factory.h"
#include "library_messages.h"
#include "library_test_wnd.h"
#include "main_frame.h"
#include "media_library_edit_send.h"
#include "media_library_views_util.h"
#include "player_cleanup.h"
#include "player_fixture.h"
#include "qt_message_pump.h"
#include "status_thread.h"
#include "support.h"
#include "talmo/testkit/gate.h"
#include "talmo/testkit/read_only.h"
#include "thub_app.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;
using shelltest::quote;
using shelltest::run;
using talmo::com::Variant;

constexpr int kCapacity = 40;
constexpr int kColumns = 24;  // the installation's player node

// Handles this thread's messages until `done` holds (90 s at most: the machine may be loaded).
bool pumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done() && std::chrono::steady_clock::now() < end) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return done();
}

void pumpFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pumpUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

// Every file and folder below `root`: its relative path, its size, its bytes and its time.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            tree[relative] = "folder";
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        tree[relative] = std::to_string(bytes.size()) + " " +
                         std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) +
                         " " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return tree;
}

// The player's folder on a volume of its own: a tmpfs bound over the folder, whose superblock
// the test turns read-only while the folder's mount stays writable, as a file system's driver
// does when it meets damage.
class DriverTurnedVolume {
  public:
    DriverTurnedVolume(std::string folder, std::string volume)
        : folder_(std::move(folder)), volume_(std::move(volume)) {
        fs::create_directories(volume_);
        if (!step("mount -t tmpfs none " + quote(volume_))) return;
        mounted_ = true;
        if (!step("cp -a " + quote(folder_ + "/.") + " " + quote(volume_)) ||
            !step("mount --bind " + quote(volume_) + " " + quote(folder_)))
            return;
        bound_ = true;
    }
    ~DriverTurnedVolume() {
        if (bound_) run("umount -l " + quote(folder_));
        if (mounted_) run("umount -l " + quote(volume_));
    }
    DriverTurnedVolume(const DriverTurnedVolume&) = delete;
    DriverTurnedVolume& operator=(const DriverTurnedVolume&) = delete;
    bool holds() const { return bound_; }
    const std::string& why() const { return why_; }
    bool turnReadOnly() { return step("mount -o remount,ro " + quote(volume_)); }

  private:
    bool step(const std::string& command) {
        const auto r = run(command + " 2>&1");
        if (r.status != 0) why_ = command + ": " + r.out;
        return r.status == 0;
    }
    std::string folder_, volume_, why_;
    bool mounted_ = false, bound_ = false;
};

// What the link asked of the program; the frame's part goes on to the running frame when there
// is one.
class ChainHost : public IDeviceLinkHost {
  public:
    std::vector<std::u16string> statusTexts;
    std::vector<std::u16string> messages;  // the link's own message boxes
    std::vector<std::pair<int, int>> connections;
    int syncs = 0;
    CTHubApp* app = nullptr;

    void SetStatusText(const std::u16string& text) override {
        statusTexts.push_back(text);
        if (app) app->SetStatusText(text);
    }
    void OnPortableConnection(int connected, int needs) override {
        connections.emplace_back(connected, needs);
        if (app && app->Frame()) app->Frame()->OnPortableConnection(connected, needs);
    }
    void RefreshDevicePlaylists() override {
        if (app && app->Frame()) app->Frame()->RefreshDevicePlaylists();
    }
    bool IsClosing() override { return app && app->m_option.m_bClosing != 0; }
    int MessageBox(const std::u16string& text, UINT style) override {
        messages.push_back(text);
        return AppMessageBox(text, style, nullptr);
    }
    void StartSync() override {
        ++syncs;
        if (app && app->m_pMainWnd)
            PostMessageW(app->m_pMainWnd->GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0);
    }
    // The clean-up runs here and now, without its dialog or its pauses.
    void RunCleanupDialog(CDeviceClient& client, int mode,
                          const std::vector<std::uint32_t>& playlists) override {
        CPlayerCleanup cleanup(client, mode, playlists);
        cleanup.m_nStepPauseMs = 0;
        cleanup.m_nRemoveWaitMs = 0;
        cleanup.Run(nullptr);
        ++cleanups;
    }
    int count(const std::u16string& text) const {
        return static_cast<int>(std::count(statusTexts.begin(), statusTexts.end(), text));
    }
    int cleanups = 0;
    // With the program's windows as real windows: the link's progress is the program's own
    // dialog, which disables and enables the frame's windows.
    bool windowed = false;
    void EnableMainWindows(int flags, BOOL enable) override {
        if (windowed && app && app->Frame()) app->Frame()->EnableMainWindows(flags, enable);
    }
    std::unique_ptr<IStatusThread> CreateStatusThread(int mode) override {
        if (!windowed) return nullptr;
        return std::make_unique<CStatusThreadHost>(nullptr, mode, *this);
    }
};

// The device client with the test's host and without the pauses meant for a real player.
class ChainClient : public CDeviceClient {
  public:
    ChainClient(OPTION_INFO& options, ChainHost& host) : CDeviceClient(options) {
        SetHost(&host);
        m_nFirmwareReadDelayMs = 0;
        m_nRebuildWaitMs = 0;
        m_nCompletionWaitMs = 0;
        m_nDisconnectWaitMs = 0;
        m_nRetryWaitMs = 1;
        GetMusicDB().m_nLoadWaitMs = 0;
    }
    ~ChainClient() override { SetHost(nullptr); }
    // The id lists of the transfers asked for.
    std::vector<std::u16string> transfers;
    // The status of each queue's end.
    std::vector<ULONG> runEnds;
    // Runs after each transfer report has been handled (the test's unplug).
    std::function<void()> afterProgress;
    std::int32_t onTransferFileProgress(LONG error, LONG command, BSTR source, BSTR destination,
                                        LONG currentData, LONG currentSize, LONG totalData,
                                        LONG totalSize) override {
        CDeviceClient::onTransferFileProgress(error, command, source, destination, currentData,
                                              currentSize, totalData, totalSize);
        if (command == 9990) runEnds.push_back(static_cast<ULONG>(error));
        if (afterProgress) afterProgress();
        return 0;
    }
    HRESULT transPortableFromPC(const std::u16string& ids, int sourceType, int destinationType,
                                int overwrite, int kind) override {
        transfers.push_back(ids);
        return CDeviceClient::transPortableFromPC(ids, sourceType, destinationType, overwrite,
                                                  kind);
    }
};

// The library window's message window: it adds each sent song's player copy to the playlists of
// its transfer entry, as the library window does.
struct PlaylistAdder {
    static inline CDeviceClient* client = nullptr;
    static inline std::vector<std::pair<std::uint32_t, std::int32_t>> added;
    HWND hwnd = nullptr;
    PlaylistAdder() {
        added.clear();
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m != UWM_ADD_PLAYLIST_ITEMS) return DefWindowProcW(h, m, w, l);
            auto* entry = reinterpret_cast<CSongListEntry*>(l);
            if (!entry || !entry->m_pSong || !client) return 0;
            for (std::uint32_t playlist : entry->m_arPlaylistIDs) {
                LONG item = 0;
                if (auto utils = client->GetContentUtils())
                    utils->addPlaylistItem(static_cast<LONG>(playlist),
                                           entry->m_pSong->m_nMatchedSongID, &item);
                added.emplace_back(playlist, entry->m_pSong->m_nMatchedSongID);
            }
            entry->m_arPlaylistIDs.clear();
            return 0;
        };
        wc.lpszClassName = u"SyncChainLibrary";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(u"SyncChainLibrary", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
    }
    ~PlaylistAdder() {
        DestroyWindow(hwnd);
        client = nullptr;
    }
};

// A window of the test's own on the window thread: counts the messages posted to it and its
// timer's ticks (each timer ticks once).
struct WindowProbe {
    static constexpr UINT kPing = WM_APP + 1;
    static inline int pings = 0, ticks = 0;
    HWND hwnd = nullptr;
    WindowProbe() {
        pings = ticks = 0;
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == kPing) {
                ++pings;
                return 0;
            }
            if (m == WM_TIMER) {
                KillTimer(h, w);
                ++ticks;
                return 0;
            }
            return DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = u"SyncChainProbe";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(u"SyncChainProbe", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
    }
    ~WindowProbe() { DestroyWindow(hwnd); }
};

// The frame's seams as the frame tests make them, but with the real device client.
class ChainFactory : public frametest::FakeFactory {
  public:
    ChainFactory(frametest::Log& log, frametest::Script& script, std::unique_ptr<CTHubApp>& app,
                 ChainHost& host, ChainClient*& made)
        : FakeFactory(log, script), app_(app), host_(host), made_(made) {}
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override {
        host_.app = app_.get();
        auto client = std::make_unique<ChainClient>(app_->m_option, host_);
        client->trace = [](std::u16string_view line) { ShellTrace(line); };
        made_ = client.get();
        return client;
    }

  private:
    std::unique_ptr<CTHubApp>& app_;
    ChainHost& host_;
    ChainClient*& made_;
};

// The chain's set-up on top of the frame's: the installation's registry, the modules, the drive
// table with the player that can be plugged and unplugged.
class SyncChain : public frametest::Frame {
  protected:
    // Starts the client, its listings of the player counted. The client outlives the test's
    // body: the count is shared with its trace.
    const int& startCountingListings() {
        client_ = std::make_unique<ChainClient>(options_, host_);
        auto asked = std::make_shared<int>(0);
        client_->trace = [asked](std::u16string_view line) {
            if (line == u"Player listing asked") ++*asked;
        };
        EXPECT_EQ(client_->CreateControl(), S_OK);
        EXPECT_NE(client_->OpenMusicDB(), 0);
        client_->NotifyUILoaded();
        return *asked;
    }
    // After a listing whose song list could not be saved was told: no listing starts by itself
    // after it (none within three times the client's own pause before one), and it was told once.
    void expectToldOnceAndNotListedAgain(const int& listings) {
        pumpFor(1500);
        EXPECT_EQ(listings, 1);
        EXPECT_EQ(client_->IsPortableCrawlTimerSet(), 0);
        EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"song list not saved"});
    }

    // The player with a song and a file whose tags the gate holds, connected to a client that
    // counts its listings, its listing held at that file (the gate opens at the test's end).
    void connectWithItsListingHeld(const int*& listings) {
        ASSERT_NO_FATAL_FAILURE(registerGateReader(gateCookie_));
        fs::copy_file(tagged("old/old.mp3", "Old", "Old Artist"), player_ + "/Media/Music/p0.mp3");
        std::ofstream(player_ + "/Media/Music/held.stg") << "stub";
        GateReader::hold(0);
        auto listingHeld = [] {
            std::lock_guard lock(GateReader::mutex);
            return GateReader::gated == 0 && GateReader::waiting > 0;
        };
        listings = &startCountingListings();
        ASSERT_FALSE(HasFailure()) << "the client did not start";
        // The player without a database is listed once connected (or read by the user's
        // command).
        plug(true);
        ASSERT_TRUE(pumpUntil([&] { return connected() && (listingHeld() || host_.syncs > 0); }));
        if (!listingHeld()) {
            ASSERT_EQ(client_->CrawlPortable(1), 1);
        }
        ASSERT_TRUE(pumpUntil(listingHeld)) << "the listing never reached the gate";
    }

    void SetUp() override {
        Frame::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        const std::string runtime = dir_.path("runtime");
        ::mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir_.path("cache").c_str(), 1);
        setenv("TALMO_MTP_USB", "0", 1);
        player_ = dir_.path("player");
        music_ = dir_.path("music");
        for (const char* folder : {"System/Data", "Media/Music", "Media/Playlist"})
            fs::create_directories(player_ + "/" + folder);
        fs::create_directories(music_);
        drivesFile_ = dir_.path("drives.txt");
        plug(false);
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES", ("@" + drivesFile_).c_str(), 1);
        talmo::fs::refreshDrives();
        desktest::answerAsTestPlayerOnE();

        // The installation's settings: the player nodes and their databases' columns.
        std::ifstream installation(std::string(getenv("TALMO_SOURCE_DIR")) + "/data/talmo-hub.reg");
        std::stringstream text;
        text << installation.rdbuf();
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text.str())), ERROR_SUCCESS);
        reg_.import(
            u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\MusicDB]\r\n"
            u"\"DatabasePath\"=\"F:\\\\library.mdb\"\r\n");
        // A small player database keeps its reader quick: every node of the model gets the
        // limit, whichever the tracker names.
        for (char16_t node : {u'0', u'1', u'2', u'3'})
            reg_.import(
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\"
                u"Dev" +
                std::u16string(1, node) + u"\\DB]\r\n\"MAX_DATABASE_RECORDS\"=dword:00000028\r\n");
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher",
                                       u"QsStorageLink", u"Id3Tagger", u"QsDeskView"})
            call(module);
        install(u"Id3Tagger");
        install(u"MirrorBook6");
    }
    void TearDown() override {
        if (gateCookie_) {
            GateReader::open();  // a failed step leaves no listing held
            CoRevokeClassObject(gateCookie_);
        }
        // No copy stays held, and none is held again, while the program goes.
        holdSong_ = 0;
        gate_.open();
        if (copies_) copies_->unadvise();
        copies_ = nullptr;
        if (keeping_) keeping_->made = nullptr;
        if (cookie_) CoRevokeClassObject(cookie_);
        keeping_ = nullptr;
        app_.reset();
        host_.app = nullptr;
        linked_ = nullptr;
        client_.reset();
        talmo::mediadev::drainNotifications();
        pumpFor(0);
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        Frame::TearDown();
    }
    static void call(const char16_t* module) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), S_OK);
        FreeLibrary(m);
    }
    static void install(const char16_t* module) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
                      TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(m);
    }
    // The drive table: F: the test's folder, E: the player when attached. `held` is a gate
    // that holds a copy: it opens once the table has changed, before any message is handled
    // (the departure waits for the copies to end).
    void plug(bool player, talmo::testkit::Gate* held = nullptr) {
        std::string drives = "F=" + dir_.path() + ":fixed;";
        if (player) drives += "E=" + player_ + ":removable;";
        std::ofstream(drivesFile_ + ".new") << drives;
        fs::rename(drivesFile_ + ".new", drivesFile_);
        talmo::fs::refreshDrives();
        if (held) held->open();
        pumpFor(0);
    }
    // A tagged MP3 of the music folder; answers its path below music/.
    std::string tagged(const std::string& relative, const std::string& title,
                       const std::string& artist) {
        const std::string file = music_ + "/" + relative;
        fs::create_directories(fs::path(file).parent_path());
        fs::copy_file(talmo::tags::test::fixture("plain.mp3"), file,
                      fs::copy_options::overwrite_existing);
        EXPECT_EQ(run("mid3v2 -t " + quote(title) + " -a " + quote(artist) + " " + quote(file) +
                      " && echo ok")
                      .out,
                  "ok\n");
        return file;
    }
    // Adds the file to the library through the control; answers its SongID.
    LONG addToLibrary(CDeviceClient& client, const std::string& file) {
        LONG id = 0;
        auto utils = client.GetContentUtils();
        EXPECT_TRUE(utils);
        if (utils) {
            EXPECT_EQ(utils->addMusicItem(Variant(shelltest::win(file)), 1, 1, &id), S_OK);
        }
        EXPECT_GT(id, 0);
        return id;
    }
    // Waits for the program's own writes to the library (a busy machine holds them longer).
    std::string sql(const std::string& statement) {
        return run("sqlite3 -cmd '.timeout 120000' " + quote(dir_.path("library.mdb")) + " " +
                   quote(statement))
            .out;
    }
    // The live records of the player's database by the independent reader: "FNAM|TIT2|TPE1|FPTH".
    std::multiset<std::string> playerRecords() {
        const std::string out =
            run("/usr/bin/python3 " +
                quote(std::string(getenv("TALMO_SOURCE_DIR")) +
                      "/devicedb/tests/peer/playerdb.py") +
                " dump " + quote(player_ + "/System/Data") + " DB " + std::to_string(kCapacity) +
                " " + std::to_string(kColumns) + " 2>&1")
                .out;
        std::multiset<std::string> records;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("record ", 0) != 0 || line.find(" deleted=0 ") == std::string::npos)
                continue;
            // A text value is a JSON string: its escapes are undone.
            auto field = [&](const std::string& tag) {
                const std::size_t at = line.find(" " + tag + "=");
                if (at == std::string::npos) return std::string("?");
                std::size_t from = at + tag.size() + 2;
                std::string value;
                if (line[from] != '"') {
                    const std::size_t to = line.find(' ', from);
                    return line.substr(from, to == std::string::npos ? to : to - from);
                }
                for (std::size_t i = from + 1; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] == '\\' && i + 1 < line.size()) ++i;
                    value += line[i];
                }
                return value;
            };
            records.insert(field("FNAM") + "|" + field("TIT2") + "|" + field("TPE1") + "|" +
                           field("FPTH"));
        }
        if (records.empty()) ADD_FAILURE() << out;
        return records;
    }
    bool connected() {
        CDeviceClient* client = client_ ? client_.get() : linked_;
        return client && client->m_bConnected == 1;
    }
    // The library window's way of sending: the songs on the transfer list with the playlist,
    // then the transfer; waits for the closing status text.
    void send(CDeviceClient& client, const std::vector<LONG>& ids, std::uint32_t playlist,
              const std::u16string& closing) {
        CSongManager& songs = client.Songs();
        songs.ReleaseAllTransferlistItems();
        std::vector<std::uint32_t> queued;
        for (LONG id : ids) {
            songs.AddTransferItem(static_cast<std::uint32_t>(id), playlist);
            queued.push_back(static_cast<std::uint32_t>(id));
        }
        songs.IndexTransferItemsByPath();
        const int before = host_.count(closing);
        ASSERT_EQ(client.transPortableFromPC(CDeviceClient::JoinSongIDs(queued), 1, 4, 1, 2), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return host_.count(closing) > before; }));
        pumpFor(50);
    }

    // The library's Send to Player of one library song.
    static void sendToPlayer(CDeviceClient& client, OPTION_INFO& options, LONG id) {
        libraryedit::SendContext context;
        context.client = &client;
        context.options = &options;
        std::vector<CSongItem*> songs{
            client.Songs().GetSongItemByID(static_cast<std::uint32_t>(id))};
        libraryedit::SendSongsToPlayer(context, songs, nullptr, 0);
    }

    // Plugs the player in, which the running program connects and whose database it makes at
    // that first connection; `header` gets the path of the database's header file.
    void connectMakingItsDatabase(std::string& header) {
        plug(true);
        auto made = [&] {
            for (const auto& e : fs::directory_iterator(player_ + "/System/Data"))
                if (e.path().extension() == ".hdr") return e.path().string();
            return std::string();
        };
        ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0 && !made().empty(); }))
            << traced();
        header = made();
    }

    // Keeps the content manager the control will drive (before start()), so that its copies
    // can be held at the gate.
    void keepContentManager() {
        ASSERT_EQ(desktest::KeepingFactory::install(keeping_, cookie_), S_OK);
    }
    // From now on the copy of song `song` ("s<song>.mp3") waits at the gate at its report of
    // `kind` (its begin: nothing made or named yet; its end: copied and named), on the copying
    // side, until the test opens it.
    void holdCopyOf(int song, UINT kind) {
        ASSERT_NE(keeping_, nullptr);
        ASSERT_NE(keeping_->made, nullptr);
        if (!copies_) {
            copies_ = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
            copies_->on(DISPID_cmOperationProgressStatus, [this](talmo::com::DispatchArgs& a) {
                const auto* r = talmo::devices::operationStatusOf(a[1]);
                const int song = holdSong_;
                if (a.toLong(0) != kOperationTransferToDevice || !r || song == 0 ||
                    r->kind != holdKind_)
                    return S_OK;
                const std::u16string source(r->source, SysStringLen(r->source));
                if (source.ends_with(talmo::toUtf16("\\s" + std::to_string(song) + ".mp3")))
                    gate_.pass();
                return S_OK;
            });
            ASSERT_EQ(copies_->advise(keeping_->made.get()), S_OK);
        }
        holdKind_ = kind;
        holdSong_ = song;
        gate_.arm();
    }
    // The player goes while the held copy waits: the copy goes on once the drive has gone.
    void unplugHeld() {
        holdSong_ = 0;
        plug(false, &gate_);
        EXPECT_FALSE(gate_.timedOut());
    }

    std::string player_, music_, drivesFile_;
    ChainHost host_;
    OPTION_INFO options_;
    std::unique_ptr<ChainClient> client_;
    ChainClient* linked_ = nullptr;  // the client the running program made
    talmo::testkit::Gate gate_{std::chrono::seconds(60)};
    std::atomic<int> holdSong_{0};
    std::atomic<UINT> holdKind_{0};
    talmo::com::ComPtr<desktest::KeepingFactory> keeping_;
    DWORD cookie_ = 0;
    DWORD gateCookie_ = 0;  // the gate's reader of connectWithItsListingHeld
    talmo::com::ComPtr<talmo::com::DispatchSink> copies_;
};

TEST_F(SyncChain, SongsSentToAFolderPlayerReplaceTheirOldCopyAndFillAPlayerPlaylist) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{451, u"synced"}, {452, u"%d/%d %s %d%% %d%%"}, {453, u"sent"}});
    // The player is there before the client: its arrival is read all the same.
    plug(true);
    client_ = std::make_unique<ChainClient>(options_, host_);
    PlaylistAdder library;
    PlaylistAdder::client = client_.get();
    client_->m_hLibraryWnd = library.hwnd;
    ASSERT_EQ(client_->CreateControl(), S_OK);
    ASSERT_NE(client_->OpenMusicDB(), 0);
    // The windows are up: the control replays the arrival of the player it found attached.
    client_->NotifyUILoaded();
    ASSERT_TRUE(pumpUntil([&] { return !host_.connections.empty() && host_.syncs > 0; }))
        << host_.connections.size() << " " << host_.syncs;
    EXPECT_EQ(client_->m_bConnected, 1);
    EXPECT_EQ(client_->GetDeviceRoot(), u"E:\\");
    EXPECT_EQ(host_.connections.back().first, 1);

    const std::string oldB = tagged("old/b.mp3", "Old B", "Old Artist");
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const std::string newB = tagged("new/b.mp3", "Song B", "New Artist");
    const std::string c = tagged("c.mp3", "Song C", "Artist C");
    const LONG oldBId = addToLibrary(*client_, oldB);
    const LONG aId = addToLibrary(*client_, a), bId = addToLibrary(*client_, newB),
               cId = addToLibrary(*client_, c);
    client_->GetMusicDB().LoadAll(0);
    CSongManager& songs = client_->Songs();

    // An older copy of b, by another artist, is on the player first.
    send(*client_, {oldBId}, 0, u"sent");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fs::exists(player_ + "/Media/Music/Old Artist/b.mp3"));
    EXPECT_EQ(playerRecords(),
              (std::multiset<std::string>{"b.mp3|Old B|Old Artist|Media\\Music\\Old Artist\\"}));

    LONG playlist = 0;
    ASSERT_EQ(client_->GetContentUtils()->addPlaylist(Variant(u"Road"), 4, Variant(u"Road.plp"), 2,
                                                      Variant(u""), Variant(u""), 1, &playlist),
              S_OK);
    ASSERT_GT(playlist, 0);
    send(*client_, {aId, bId, cId}, static_cast<std::uint32_t>(playlist), u"sent");
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(host_.statusTexts.back(), u"sent");
    EXPECT_EQ(playerRecords(),
              (std::multiset<std::string>{"a.mp3|Song A|Artist A|Media\\Music\\Artist A\\",
                                          "b.mp3|Song B|New Artist|Media\\Music\\New Artist\\",
                                          "c.mp3|Song C|Artist C|Media\\Music\\Artist C\\"}));
    EXPECT_TRUE(shelltest::same(a, player_ + "/Media/Music/Artist A/a.mp3"));
    EXPECT_TRUE(shelltest::same(newB, player_ + "/Media/Music/New Artist/b.mp3"));
    EXPECT_TRUE(shelltest::same(c, player_ + "/Media/Music/Artist C/c.mp3"));
    // The replaced copy and its emptied artist folder are gone; the music folder stays.
    EXPECT_EQ(run("ls " + quote(player_ + "/Media/Music")).out, "Artist A\nArtist C\nNew Artist\n");

    // The player songs in the library, each linked to the library song it copies (a copy's own
    // link goes to the library's first song of its file name: the older b for b).
    EXPECT_EQ(sql("SELECT s.FilePath, t.Title FROM Songs s JOIN Titles t ON t.TitleID = s.TitleID "
                  "WHERE s.SourceTypeEnum = 4 ORDER BY s.FilePath"),
              "E:\\Media\\Music\\Artist A\\a.mp3|Song A\n"
              "E:\\Media\\Music\\Artist C\\c.mp3|Song C\n"
              "E:\\Media\\Music\\New Artist\\b.mp3|Song B\n");
    for (LONG id : {aId, bId, cId}) {
        const CSongItem* library = songs.GetSongItemByID(static_cast<std::uint32_t>(id));
        ASSERT_NE(library, nullptr);
        const CSongItem* copy =
            songs.GetSongItemByID(static_cast<std::uint32_t>(library->m_nMatchedSongID));
        ASSERT_NE(copy, nullptr) << id;
        EXPECT_EQ(copy->m_nSourceType, 4);
        EXPECT_EQ(copy->m_strFileName, library->m_strFileName);
        EXPECT_EQ(copy->m_nMatchedSongID, id == bId ? oldBId : id);
        EXPECT_EQ(sql("SELECT SourceTypeEnum FROM Songs WHERE SongID = " +
                      std::to_string(copy->m_nSongID)),
                  "4\n");
    }
    // The playlist went with them: a player playlist of the three copies, its file on the player.
    EXPECT_EQ(sql("SELECT PlaylistName, PlaylistSourceTypeEnum, ExternalLocation FROM Playlists "
                  "WHERE PlaylistID = " +
                  std::to_string(playlist)),
              "Road|4|E:\\Media\\Playlist\\Road.plp\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM PlaylistItems i JOIN Songs s ON s.SongID = i.SongID "
                  "WHERE i.PlaylistID = " +
                  std::to_string(playlist) + " AND s.SourceTypeEnum = 4"),
              "3\n");
    EXPECT_TRUE(fs::is_regular_file(player_ + "/Media/Playlist/Road.plp"));
    EXPECT_EQ(PlaylistAdder::added.size(), 3u);  // one request per song reaching the player
    client_->DestroyControl();
}

// A song whose older copy (by another artist) is on the player is sent again, and its new copy
// fails: its artist's folder on the player refuses writes. The player keeps the older copy, its
// file and its record, and nothing of the new one stands under a name: it is never left without
// the song.
TEST_F(SyncChain, AReplacementWhoseCopyFailsKeepsTheOlderCopyAndItsRecord) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{451, u"synced"}, {452, u"%d/%d %s %d%% %d%%"}, {453, u"sent"}});
    plug(true);
    client_ = std::make_unique<ChainClient>(options_, host_);
    ASSERT_EQ(client_->CreateControl(), S_OK);
    ASSERT_NE(client_->OpenMusicDB(), 0);
    client_->NotifyUILoaded();
    ASSERT_TRUE(pumpUntil([&] { return !host_.connections.empty() && host_.syncs > 0; }))
        << host_.connections.size() << " " << host_.syncs;
    const std::string oldB = tagged("old/b.mp3", "Old B", "Old Artist");
    const std::string newB = tagged("new/b.mp3", "Song B", "New Artist");
    const LONG oldBId = addToLibrary(*client_, oldB), bId = addToLibrary(*client_, newB);
    client_->GetMusicDB().LoadAll(0);
    send(*client_, {oldBId}, 0, u"sent");
    ASSERT_FALSE(HasFatalFailure());
    const std::string older = player_ + "/Media/Music/Old Artist/b.mp3";
    ASSERT_TRUE(shelltest::same(oldB, older));
    const std::multiset<std::string> records{"b.mp3|Old B|Old Artist|Media\\Music\\Old Artist\\"};
    ASSERT_EQ(playerRecords(), records);

    const std::string folder = player_ + "/Media/Music/New Artist";
    fs::create_directories(folder);
    talmo::testkit::ReadOnlyFolder refusing(folder);
    ASSERT_TRUE(refusing.holds()) << refusing.why();
    CSongManager& songs = client_->Songs();
    // The new song's partner is the older copy: its send replaces it.
    const CSongItem* song = songs.GetSongItemByID(static_cast<std::uint32_t>(bId));
    ASSERT_NE(song, nullptr);
    const CSongItem* partner =
        songs.GetSongItemByID(static_cast<std::uint32_t>(song->m_nMatchedSongID));
    ASSERT_NE(partner, nullptr);
    EXPECT_EQ(partner->m_strPath, u"E:\\Media\\Music\\Old Artist\\b.mp3");
    songs.ReleaseAllTransferlistItems();
    songs.AddTransferItem(static_cast<std::uint32_t>(bId), 0);
    songs.IndexTransferItemsByPath();
    const std::size_t told = host_.messages.size();
    ASSERT_EQ(client_->transPortableFromPC(
                  CDeviceClient::JoinSongIDs({static_cast<std::uint32_t>(bId)}), 1, 4, 1, 2),
              S_OK);
    // The send ends and tells the song it did not send.
    ASSERT_TRUE(pumpUntil([&] {
        return host_.messages.size() > told && client_->m_bTransferring == 0 &&
               !client_->GetMusicDB().IsLoadPending();
    })) << traced();
    pumpFor(50);
    const CSongListEntry* entry = songs.GetTransferItem(static_cast<std::uint32_t>(bId));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_nState, 3);

    EXPECT_TRUE(shelltest::same(oldB, older));
    EXPECT_EQ(playerRecords(), records);
    EXPECT_EQ(run("find " + quote(folder) + " -type f").out, "");
    EXPECT_EQ(sql("SELECT FilePath FROM Songs WHERE SourceTypeEnum = 4"),
              "E:\\Media\\Music\\Old Artist\\b.mp3\n");
    client_->DestroyControl();
}

// A player two songs short of its record limit, without a database, is being listed (the
// listing held at a song's tags) when five songs are sent from the library: the room check
// cannot count the listing's songs and answers at once, leaving the limit to the writing of the
// rows; the queue starts and its first copy waits for the listing's end, while the window thread
// stays free. The two songs that fit are sent; the three the player's song list has no room to
// record are not copied, each named in the Transfers list, and the run ends as a failure that
// tells the user once that the song list is full and three songs were not sent. The player's
// database holds its listed songs and the two sent; nothing of the three others is on the
// player, and the next connection has nothing to tell.
TEST_F(SyncChain, ASendPastThePlayersRecordLimitDuringAListingSendsWhatFitsAndTellsTheRest) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{624, u"limit %s %d"},
                                {792, u"%d songs unlisted"},
                                {793, u"%d song unlisted"},
                                {794, u"%d songs not shown"},
                                {795, u"%d song not shown"},
                                {802, u"%d songs had no room"},
                                {803, u"%d song had no room"},
                                {804, u"%d songs: no room"},
                                {805, u"%d song: no room"}});
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    struct Revoke {
        DWORD cookie;
        ~Revoke() {
            GateReader::open();  // a failed step leaves no listing held
            CoRevokeClassObject(cookie);
        }
    } revoke{cookie};
    const std::string old = tagged("old/old.mp3", "Old", "Old Artist");
    for (int i = 0; i < kCapacity - 3; ++i)
        fs::copy_file(old, player_ + "/Media/Music/p" + std::to_string(i) + ".mp3");
    std::ofstream(player_ + "/Media/Music/held.stg") << "stub";
    GateReader::hold(0);
    auto listingHeld = [] {
        std::lock_guard lock(GateReader::mutex);
        return GateReader::gated == 0 && GateReader::waiting > 0;
    };

    options_.m_nMaxDBRecords = kCapacity;
    client_ = std::make_unique<ChainClient>(options_, host_);
    ASSERT_EQ(client_->CreateControl(), S_OK);
    ASSERT_NE(client_->OpenMusicDB(), 0);
    client_->NotifyUILoaded();
    std::vector<LONG> ids;
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        ids.push_back(addToLibrary(*client_, tagged("s" + n + ".mp3", "Song " + n, "Artist " + n)));
    }
    client_->GetMusicDB().LoadAll(0);
    // The player without a database is listed once connected (or read by the user's command).
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && (listingHeld() || host_.syncs > 0); }));
    if (!listingHeld()) {
        ASSERT_EQ(client_->CrawlPortable(1), 1);
    }
    ASSERT_TRUE(pumpUntil(listingHeld)) << "the listing never reached the gate";

    // The library window's send on the window thread, with the listing held: the room check
    // answers at once and the queue starts; its first hand-over is answered busy by the player,
    // and the entry waits for its turn while the window thread goes on. Were the window thread
    // kept waiting for the listing, the guard would let the listing go after its limit.
    talmo::testkit::Gate guard(std::chrono::seconds(60));
    std::thread letGo([&] {
        guard.pass();
        if (guard.timedOut()) GateReader::open();
    });
    guard.waitHeld();
    libraryedit::SendContext context;
    context.client = client_.get();
    context.options = &options_;
    std::vector<CSongItem*> songs;
    for (LONG id : ids)
        songs.push_back(client_->Songs().GetSongItemByID(static_cast<std::uint32_t>(id)));
    const libraryedit::SendResult sent = libraryedit::SendSongsToPlayer(context, songs, nullptr, 0);
    // The window thread handles a message posted to it, and timers: these come earliest due
    // first, so by the probe's tick (set after the queue's and due later) the queue has handed
    // its entry over again at least once, and was answered at once again.
    WindowProbe probe;
    PostMessageW(probe.hwnd, WindowProbe::kPing, 0, 0);
    SetTimer(probe.hwnd, 1, 1000, nullptr);
    const bool answered =
        pumpUntil([] { return WindowProbe::pings == 1 && WindowProbe::ticks == 1; });
    const bool answeredWhileHeld = listingHeld();
    guard.open();
    letGo.join();
    EXPECT_FALSE(guard.timedOut()) << "the window thread waited for the listing";
    EXPECT_TRUE(answered) << "the window thread did not handle its messages";
    EXPECT_TRUE(answeredWhileHeld) << "the listing was not held while the window thread answered";
    ASSERT_EQ(sent, libraryedit::SendResult::Started) << traced();
    EXPECT_TRUE(client_->runEnds.empty()) << "the run ended while the player was being listed";
    EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist 1/s1.mp3"))
        << "a song was copied while the player was being listed";

    // The listing ends (the player's songs are in the library; no synchronisation is offered
    // while a send runs), and the waiting send goes.
    GateReader::open();
    ASSERT_TRUE(pumpUntil([&] { return !client_->m_bReadingPlayer; })) << "the listing did not end";
    ASSERT_TRUE(pumpUntil([&] { return !client_->runEnds.empty(); })) << traced();
    pumpFor(100);

    // The run's own status is the failure, told once with the count of the songs not sent,
    // each of which the Transfers list names with its reason.
    ASSERT_EQ(client_->runEnds.size(), 1u);
    EXPECT_EQ(client_->runEnds[0], static_cast<ULONG>(kPlayerSongListFull));
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"3 songs had no room"});
    ASSERT_FALSE(host_.statusTexts.empty());
    std::string allTexts;
    for (const auto& t : host_.statusTexts)
        allTexts += "[" + talmo::toUtf8(t) + "]";
    EXPECT_EQ(host_.statusTexts.back(), u"3 songs: no room") << allTexts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const CSongListEntry* entry =
            client_->Songs().GetTransferItem(static_cast<std::uint32_t>(ids[i]));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->m_nState, i < 2 ? 2 : 3) << i;
        EXPECT_EQ(entry->m_nFailReason, i < 2 ? 0 : 15) << i;
    }

    // The player's database by the independent reader: the listed songs, and the first two sent.
    const std::multiset<std::string> records = playerRecords();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kCapacity));
    auto rowsNamed = [&](const std::string& name) {
        return std::count_if(records.begin(), records.end(),
                             [&](const std::string& r) { return r.rfind(name + "|", 0) == 0; });
    };
    for (int i = 0; i < kCapacity - 3; ++i) {
        const std::string name = "p" + std::to_string(i) + ".mp3";
        EXPECT_EQ(records.count(name + "|Old|Old Artist|Media\\Music\\"), 1u) << name;
    }
    EXPECT_EQ(rowsNamed("held.stg"), 1);
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(records.count("s" + n + ".mp3|Song " + n + "|Artist " + n +
                                "|Media\\Music\\Artist " + n + "\\"),
                  1u)
            << n;
    }
    // Nothing of the three not sent is on the player, and none waits for a row.
    for (int i = 3; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(rowsNamed("s" + n + ".mp3"), 0) << n;
        EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist " + n)) << n;
    }
    EXPECT_FALSE(fs::exists(player_ + "/System/Data.pending"));

    // Connected again: nothing waits, nothing is told, and no song gets a second row.
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); })) << traced();
    host_.messages.clear();
    const int syncs = host_.syncs;
    plug(true);
    // The read ends with the model loaded, which offers the synchronisation.
    ASSERT_TRUE(pumpUntil([&] {
        return connected() && host_.syncs > syncs && !client_->GetMusicDB().IsLoadPending();
    })) << traced();
    EXPECT_TRUE(host_.messages.empty());
    EXPECT_EQ(playerRecords(), records);
    EXPECT_FALSE(fs::exists(player_ + "/System/Data.pending"));
    client_->DestroyControl();
}

// A player whose listing cannot save its song list on the player (the folder of its new database
// taken read-only while the listing is held at a song's tags) is listed once on the real chain:
// the content manager answers the listing's failure after its end, the user is told once, and no
// further listing starts while the player stays attached. Plugged in again and writable, it is
// listed again and its database is made, with nothing told.
TEST_F(SyncChain, AListingThatCannotSaveItsSongListIsToldOnceAndNotRepeated) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{796, u"song list not saved"}});
    const int* counted = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectWithItsListingHeld(counted));
    const int& listings = *counted;
    ASSERT_EQ(listings, 1);
    const std::string fresh = player_ + "/System/Data.new";
    ASSERT_TRUE(fs::is_directory(fresh)) << "the listing builds its database elsewhere";
    auto readOnly = std::make_unique<talmo::testkit::ReadOnlyFolder>(fresh);
    if (!readOnly->holds()) GTEST_SKIP() << readOnly->why();
    GateReader::open();
    ASSERT_TRUE(pumpUntil([&] { return !host_.messages.empty(); }))
        << "the failed listing was never told; listings: " << listings << "\n"
        << traced();
    expectToldOnceAndNotListedAgain(listings);

    // Plugged in again, writable: listed again, its database made, nothing told.
    readOnly.reset();
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); })) << traced();
    host_.messages.clear();
    plug(true);
    ASSERT_TRUE(pumpUntil([&] {
        return connected() && listings == 2 && !client_->m_bReadingPlayer &&
               !client_->GetMusicDB().IsLoadPending();
    })) << "listings: "
        << listings << "\n"
        << traced();
    pumpFor(100);
    EXPECT_TRUE(host_.messages.empty());
    const std::multiset<std::string> records = playerRecords();
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records.count("p0.mp3|Old|Old Artist|Media\\Music\\"), 1u);
    client_->DestroyControl();
}

// A player whose volume goes while its listing runs (unmounted, even lazily: its drive has no
// medium any more) cannot take the song list: the user is told it was disconnected, not that it
// may be full or write-protected.
TEST_F(SyncChain, AListingWhosePlayerWentIsToldAsTheDisconnect) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{796, u"song list not saved"}, {464, u"disconnected"}});
    const int* counted = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectWithItsListingHeld(counted));
    const int& listings = *counted;
    // The volume goes: the drive's folder is no longer there.
    const std::string away = dir_.path("away");
    fs::rename(player_, away);
    GateReader::open();
    ASSERT_TRUE(pumpUntil([&] { return !host_.messages.empty(); }))
        << "the failed listing was never told; listings: " << listings << "\n"
        << traced();
    pumpFor(100);
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"disconnected"});
    fs::rename(away, player_);
    client_->DestroyControl();
}

// A message window of the test's own on the window thread: its handler runs when the thread
// answers the message posted to it.
class Answerer {
  public:
    static constexpr UINT kPing = WM_APP + 2;
    explicit Answerer(std::function<void()> onAnswer) : onAnswer_(std::move(onAnswer)) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            auto* self = reinterpret_cast<Answerer*>(GetWindowLongPtrW(h, GWLP_USERDATA));
            if (m != kPing || !self) return DefWindowProcW(h, m, w, l);
            ++self->answered;
            self->onAnswer_();
            return 0;
        };
        wc.lpszClassName = u"SyncChainAnswerer";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowW(u"SyncChainAnswerer", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, nullptr);
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Answerer() {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    bool post() { return PostMessageW(hwnd_, kPing, 0, 0) != FALSE; }
    int answered = 0;

  private:
    std::function<void()> onAnswer_;
    HWND hwnd_ = nullptr;
};

// The program is closed while its listing of the player is held at a file's tags. The close asks
// the listing to stop and waits for it, the window thread answering its messages meanwhile (one
// of them lets the listing go on, the close under way); the listing stops at that file, and the
// program goes whole once it has ended.
TEST_F(SyncChain, TheProgramClosedDuringThePlayersListingStopsItAndGoesWhole) {
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    app_->m_option.m_nSyncMode = 1;  // the connection starts no synchronisation of its own
    ASSERT_NO_FATAL_FAILURE(registerGateReader(gateCookie_));
    fs::copy_file(tagged("old/old.mp3", "Old", "Old Artist"), player_ + "/Media/Music/p0.mp3");
    for (const char* name : {"held1.stg", "held2.stg", "held3.stg"})
        std::ofstream(player_ + "/Media/Music/" + name) << "stub";
    GateReader::hold(0);
    auto listingHeld = [] {
        std::lock_guard lock(GateReader::mutex);
        return GateReader::gated == 0 && GateReader::waiting > 0;
    };
    // The player without a database is listed once connected (or read by the user's command).
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && (listingHeld() || host_.syncs > 0); }))
        << traced();
    if (!listingHeld()) {
        ASSERT_EQ(linked_->CrawlPortable(1), 1);
    }
    ASSERT_TRUE(pumpUntil(listingHeld)) << "the listing never reached the gate";

    bool closing = false, heldWhileClosing = false;
    Answerer answerer([&] {
        heldWhileClosing = closing && listingHeld();
        GateReader::open();
    });
    ASSERT_TRUE(answerer.post());
    closing = true;
    SendMessageW(frame().GetSafeHwnd(), WM_CLOSE, 0, 0);
    closing = false;
    EXPECT_EQ(answerer.answered, 1);
    EXPECT_TRUE(heldWhileClosing) << "the close did not answer the window thread's messages";
    EXPECT_EQ(frame().GetSafeHwnd(), nullptr) << "the frame is still there";
    {
        std::lock_guard lock(GateReader::mutex);
        EXPECT_EQ(GateReader::waiting, 0) << "the close ended with the listing still held";
        EXPECT_LE(GateReader::answered, 1) << "tags were read after the close asked the stop";
    }
}

// A write-protected player (its system folder read-only before it is plugged in) cannot take the
// database its listing makes: each listing fails alike. It is listed once while attached, and the
// user is told once, where it was listed again every half second for as long as it stayed
// attached, with nothing told.
TEST_F(SyncChain, AWriteProtectedPlayerIsListedOnceAndTold) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{796, u"song list not saved"}});
    fs::copy_file(tagged("old/old.mp3", "Old", "Old Artist"), player_ + "/Media/Music/p0.mp3");
    talmo::testkit::ReadOnlyFolder readOnly(player_ + "/System");
    if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
    const int& listings = startCountingListings();
    ASSERT_FALSE(HasFailure()) << "the client did not start";
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && !host_.messages.empty(); }))
        << "the failed listing was never told; listings: " << listings << "\n"
        << traced();
    expectToldOnceAndNotListedAgain(listings);
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); })) << traced();
    client_->DestroyControl();
}

// A player write-protected after an earlier connection made its database, which stays readable:
// the connection reads its rows from that database, a listing fails and is told once, and the
// library's rows of the player (its All Songs in the library window) are those its database
// holds, read back, never none.
TEST_F(SyncChain, AWriteProtectedPlayersRowsAreThoseItsDatabaseHolds) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{796, u"song list not saved"}});
    fs::copy_file(tagged("old/old.mp3", "Old", "Old Artist"), player_ + "/Media/Music/p0.mp3");
    fs::copy_file(tagged("old/two.mp3", "Two", "Old Artist"), player_ + "/Media/Music/p1.mp3");
    const int& listings = startCountingListings();
    ASSERT_FALSE(HasFailure()) << "the client did not start";
    const std::string count = "SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4";
    auto listedOnce = [&](int n) {
        return pumpUntil([&] {
            return connected() && listings == n && !client_->m_bReadingPlayer &&
                   !client_->GetMusicDB().IsLoadPending();
        });
    };
    // The model's rows of the player: their SongIDs, in order.
    auto heldRows = [&] {
        std::set<long long> ids;
        for (const auto& [id, song] : client_->Songs().GetSongMap())
            if (song->m_nSourceType == 4) ids.insert(static_cast<long long>(id));
        std::string held;
        for (long long id : ids)
            held += std::to_string(id) + "\n";
        return held;
    };
    plug(true);
    ASSERT_TRUE(listedOnce(1)) << "listings: " << listings << "\n" << traced();
    if (sql(count) != "2\n") {
        ASSERT_NE(client_->CrawlPortable(1), 0);
        ASSERT_TRUE(listedOnce(2)) << traced();
    }
    const int before = listings;
    const std::multiset<std::string> records = playerRecords();
    ASSERT_EQ(records.size(), 2u);
    const std::string rows =
        "SELECT s.FilePath, t.Title FROM Songs s JOIN Titles t ON t.TitleID = s.TitleID WHERE "
        "s.SourceTypeEnum = 4 ORDER BY 1";
    const std::string read = sql(rows);
    ASSERT_EQ(std::count(read.begin(), read.end(), '\n'), 2) << read;
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); })) << traced();
    host_.messages.clear();

    talmo::testkit::ReadOnlyFolder readOnly(player_ + "/System");
    if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
    plug(true);
    // Read from its database at the connection; the listing (the user's, when none starts by
    // itself) cannot save its song list. Not reading is no sign that the connection's read-back
    // has stored its rows (it may not have begun): the wait is for the rows themselves.
    ASSERT_TRUE(pumpUntil([&] {
        return connected() &&
               (listings > before || (!client_->m_bReadingPlayer &&
                                      !client_->GetMusicDB().IsLoadPending() && sql(rows) == read));
    })) << "the connection's read-back never stored the rows its database holds: "
        << sql(rows) << "\n"
        << traced();
    if (listings == before) ASSERT_NE(client_->CrawlPortable(1), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return connected() && !host_.messages.empty() && listings > before &&
               !client_->m_bReadingPlayer && !client_->GetMusicDB().IsLoadPending();
    })) << "the failed listing was never told; listings: "
        << listings << "\n"
        << traced();
    pumpFor(100);
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"song list not saved"});
    EXPECT_EQ(playerRecords(), records);
    EXPECT_EQ(sql(rows), read);
    EXPECT_EQ(heldRows(), sql("SELECT SongID FROM Songs WHERE SourceTypeEnum = 4 ORDER BY 1"))
        << "the model holds the player's rows, no more";
    EXPECT_EQ(sql(count), "2\n");
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); })) << traced();
    client_->DestroyControl();
}

// A send to a player that takes no writes (its volume mounted read-only while it is attached)
// is refused before anything is queued: the user is told once why nothing was sent, the
// transfer fails, and no copy is tried. Once the player takes writes the same songs go.
TEST_F(SyncChain, ASendToAWriteProtectedPlayerIsToldOnceAndSendsNothing) {
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{451, u"synced"},
                                {452, u"%d/%d %s %d%% %d%%"},
                                {453, u"sent"},
                                {798, u"takes no writes"}});
    plug(true);
    client_ = std::make_unique<ChainClient>(options_, host_);
    ASSERT_EQ(client_->CreateControl(), S_OK);
    ASSERT_NE(client_->OpenMusicDB(), 0);
    client_->NotifyUILoaded();
    ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0; })) << traced();
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const std::string b = tagged("b.mp3", "Song B", "Artist B");
    const LONG aId = addToLibrary(*client_, a), bId = addToLibrary(*client_, b);
    client_->GetMusicDB().LoadAll(0);
    host_.messages.clear();
    if (::geteuid() != 0) GTEST_SKIP() << "only a read-only mount makes a read-only volume";
    {
        talmo::testkit::ReadOnlyFolder readOnly(player_);
        if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
        CSongManager& songs = client_->Songs();
        songs.ReleaseAllTransferlistItems();
        for (LONG id : {aId, bId})
            songs.AddTransferItem(static_cast<std::uint32_t>(id), 0);
        songs.IndexTransferItemsByPath();
        const HRESULT hr = client_->transPortableFromPC(
            CDeviceClient::JoinSongIDs(
                {static_cast<std::uint32_t>(aId), static_cast<std::uint32_t>(bId)}),
            1, 4, 1, 2);
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT));
        pumpFor(100);
        EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"takes no writes"});
        EXPECT_EQ(client_->m_bTransferring, 0);
        EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist A"));
        // The Transfers list shows both songs refused, with the reason: none is waiting.
        for (const std::string& file : {a, b}) {
            SCOPED_TRACE(file);
            const std::int32_t key = songs.FindTransferKeyByPath(shelltest::win(file));
            CSongListEntry* entry =
                key >= 0 ? songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(talmo::library::TransferStateText(entry->m_nState, entry->m_nFailReason),
                      LoadResString(410) + u" (" + LoadResString(799) + u")");
        }
    }
    send(*client_, {aId, bId}, 0, u"sent");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(shelltest::same(a, player_ + "/Media/Music/Artist A/a.mp3"));
    EXPECT_TRUE(shelltest::same(b, player_ + "/Media/Music/Artist B/b.mp3"));
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"takes no writes"});
    client_->DestroyControl();
}

// The library window with its tree, list and transfer strip, on the running program's state;
// its song model is the device client's.
class ChainLibraryWnd : public LibraryTestWnd {
  public:
    using CMediaLibraryWnd::m_hTransferNode;
    using LibraryTestWnd::LibraryTestWnd;
};

// The Transfers list opened as the user opens it: each row's song and the reason it shows.
void openTransfers(ChainLibraryWnd& library, CSongManager& songs,
                   std::map<std::u16string, std::u16string>& shown) {
    library.BuildLibraryNodes();
    library.InsertDeviceNodes();
    ASSERT_NE(library.m_hTransferNode, nullptr);
    library.Tree()->setCurrentIndex(library.m_hTransferNode->index());
    library.OnTreeSelChanged(library.m_hTransferNode->index());
    ASSERT_EQ(library.ViewType(), 10);
    for (int row = 0; row < library.List()->GetItemCount(); ++row) {
        const CSongListEntry* entry =
            songs.GetTransferItem(static_cast<std::uint32_t>(library.List()->GetItemData(row)));
        ASSERT_NE(entry, nullptr);
        shown[entry->m_pSong->m_strPath] =
            library.List()->Model().Row(row)->texts[5].toStdU16String();
    }
}

// A send from the library while a listing of the player is held at the gate waits for the
// listing; the transfer strip's Cancel then cancels the send only. Once the gate opens the listing
// goes on whole: its rows are the player's database, and the cancelled song is not sent.
TEST_F(SyncChain, CancelOfASendWaitingForAListingLeavesTheListingWhole) {
    DWORD cookie = 0;
    ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie));
    struct Revoke {
        DWORD cookie;
        ~Revoke() {
            GateReader::open();  // a failed step leaves no listing held
            CoRevokeClassObject(cookie);
        }
    } revoke{cookie};
    const std::string old = tagged("old/old.mp3", "Old", "Old Artist");
    for (int i = 0; i < 2; ++i)
        fs::copy_file(old, player_ + "/Media/Music/p" + std::to_string(i) + ".mp3");
    std::ofstream(player_ + "/Media/Music/held.stg") << "stub";
    GateReader::hold(0);
    auto listingHeld = [] {
        std::lock_guard lock(GateReader::mutex);
        return GateReader::gated == 0 && GateReader::waiting > 0;
    };

    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 1;  // by hand: the transfer strip's button cancels the send
    options.m_nAutoMode = 0;
    const LONG id = addToLibrary(client, tagged("s1.mp3", "Song 1", "Artist 1"));
    client.GetMusicDB().LoadAll(0);
    // The player without a database is listed once connected (or read by the user's command).
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && (listingHeld() || host_.syncs > 0); }));
    if (!listingHeld()) {
        ASSERT_EQ(client.CrawlPortable(1), 1);
    }
    ASSERT_TRUE(pumpUntil(listingHeld)) << "the listing never reached the gate";

    // The library's send: its hand-over is answered busy, and the entry waits for the listing.
    libraryedit::SendContext context;
    context.client = &client;
    context.options = &options;
    std::vector<CSongItem*> songs{client.Songs().GetSongItemByID(static_cast<std::uint32_t>(id))};
    ASSERT_EQ(libraryedit::SendSongsToPlayer(context, songs, nullptr, 0),
              libraryedit::SendResult::Started)
        << traced();
    ASSERT_EQ(client.m_bTransferring, 1);
    ASSERT_TRUE(client.runEnds.empty());
    ASSERT_TRUE(listingHeld());

    // The transfer list shown in the library window; its strip's button is Cancel while the
    // send runs, and the user clicks it.
    ChainLibraryWnd library(*app_, &client.Songs());
    library.BuildLibraryNodes();
    library.InsertDeviceNodes();
    ASSERT_NE(library.m_hTransferNode, nullptr);
    library.Tree()->setCurrentIndex(library.m_hTransferNode->index());
    library.OnTreeSelChanged(library.m_hTransferNode->index());
    ASSERT_EQ(library.ViewType(), 10);
    // The strip's button pictures, from the skin the program started with.
    const std::u16string unpacked = GetSkinUnpackFolder() + u"\\StripButtons";
    ASSERT_TRUE(frame().LoadSkinPackage(
        GetProgramFolder() + u"\\Skins\\" + options.m_strSkinName + u".skin", unpacked, u""));
    CTransferBar& strip = *library.TransferBar();
    strip.setGeometry(0, 0, 600, 24);
    strip.LoadSkinFolder(unpacked);
    frame().DeleteSkinFolder(unpacked);
    strip.grab();  // drawn: the button shows
    ASSERT_TRUE(strip.AreButtonsShown());
    const QPointF at = strip.GetZone(TB_ZONE_BUTTON).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, at, strip.mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&strip, &click);
    }
    EXPECT_EQ(client.m_bTransferring, 0) << "the strip's Cancel did not cancel the send";
    EXPECT_TRUE(listingHeld());

    // The gate opens: the listing ends, and so does the cancelled run. A retry still due would
    // hand the song over before the probe's timer, which is set later and due later.
    GateReader::open();
    ASSERT_TRUE(pumpUntil([&] { return !client.m_bReadingPlayer; })) << "the listing did not end";
    ASSERT_TRUE(pumpUntil([&] { return !client.runEnds.empty(); })) << traced();
    WindowProbe probe;
    SetTimer(probe.hwnd, 1, 1000, nullptr);
    ASSERT_TRUE(pumpUntil([] { return WindowProbe::ticks == 1; }));
    EXPECT_EQ(client.runEnds, std::vector<ULONG>{static_cast<ULONG>(PDM_E_CANCELLED)});
    EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist 1/s1.mp3"))
        << "the cancelled song was sent";

    // The player's database by the independent reader: the listing's rows, whole.
    EXPECT_EQ(playerRecords(),
              (std::multiset<std::string>{"held.stg|held.stg|Artist he|Media\\Music\\",
                                          "p0.mp3|Old|Old Artist|Media\\Music\\",
                                          "p1.mp3|Old|Old Artist|Media\\Music\\"}));
}

TEST_F(SyncChain, ThePlayersCrawlStartsTheFramesSyncWhichCopiesTheSongThePlayerLacks) {
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    // The player is claimed for this PC when the frame asks.
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 1;  // by hand, until the player holds its first song
    options.m_nAutoMode = 0;  // every library song
    const LONG aId = addToLibrary(client, tagged("a.mp3", "Song A", "Artist A"));
    addToLibrary(client, tagged("b.mp3", "Song B", "Artist B"));
    client.GetMusicDB().LoadAll(0);

    // The tracker reports the player; its crawl asks for a sync, which manual mode declines.
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0; }));
    ASSERT_FALSE(host_.connections.empty());
    EXPECT_EQ(host_.connections.back().first, 1);
    pumpFor(100);
    EXPECT_NE(traced().find("Manual sync mode."), std::string::npos);
    EXPECT_TRUE(fs::is_empty(player_ + "/Media/Music"));
    send(client, {aId}, 0, LoadResString(453));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fs::exists(player_ + "/Media/Music/Artist A/a.mp3"));

    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); }));
    EXPECT_EQ(host_.connections.back(), std::make_pair(0, 0));

    // Automatic mode: the player's crawl posts the frame's sync, which sends b only.
    options.m_nSyncMode = 0;
    const int synced = host_.count(LoadResString(451));
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return host_.count(LoadResString(451)) > synced; })) << traced();
    EXPECT_TRUE(shelltest::same(music_ + "/b.mp3", player_ + "/Media/Music/Artist B/b.mp3"));
    EXPECT_EQ(playerRecords(),
              (std::multiset<std::string>{"a.mp3|Song A|Artist A|Media\\Music\\Artist A\\",
                                          "b.mp3|Song B|Artist B|Media\\Music\\Artist B\\"}));
    EXPECT_EQ(sql("SELECT s.FilePath, t.Title FROM Songs s JOIN Titles t ON t.TitleID = s.TitleID "
                  "WHERE s.SourceTypeEnum = 4 ORDER BY s.FilePath"),
              "E:\\Media\\Music\\Artist A\\a.mp3|Song A\n"
              "E:\\Media\\Music\\Artist B\\b.mp3|Song B\n");
    // The player now carries this PC's identity.
    std::u16string local, device;
    ASSERT_TRUE(GetLocalGUID(local));
    ASSERT_NE(client.GetDeviceGUID(device), 0);
    EXPECT_EQ(device, local);
}

// Synchronise Now (the frame's synchronisation, which the player's menu, F5 and the send button
// run) to a player that takes no writes tells the user once why nothing was sent and starts no
// transfer; once the player takes writes, the next one sends the song.
TEST_F(SyncChain, SynchroniseNowToAWriteProtectedPlayerIsToldOnceAndSendsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a read-only mount makes a read-only volume";
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 1;  // by hand: the test asks for the synchronisation
    options.m_nAutoMode = 0;  // every library song
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    addToLibrary(client, a);
    client.GetMusicDB().LoadAll(0);
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0; })) << traced();
    pumpFor(100);
    host_.messages.clear();
    {
        talmo::testkit::ReadOnlyFolder readOnly(player_);
        if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
        EXPECT_EQ(frame().SyncWithDevice(), 0);
        pumpFor(100);
        EXPECT_EQ(host_.messages, std::vector<std::u16string>{LoadResString(798)});
        EXPECT_EQ(client.m_bTransferring, 0);
        EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist A"));
    }
    EXPECT_EQ(frame().SyncWithDevice(), 1);
    ASSERT_TRUE(pumpUntil([&] {
        return client.m_bTransferring == 0 && fs::exists(player_ + "/Media/Music/Artist A/a.mp3");
    })) << traced();
    EXPECT_TRUE(shelltest::same(a, player_ + "/Media/Music/Artist A/a.mp3"));
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{LoadResString(798)});
}

// A player whose volume must be checked (a second name standing beside its database's files)
// takes no song: a send by Synchronise Now (its menu item and F5) or by Send to Player is told with
// the volume-check message each time, starts no transfer, and the Transfers list shows the song
// refused with the reason; nothing reaches the player. With nothing to copy, Synchronise Now (F5,
// its menu item and the send button) would write the player's playlists only: that too is told
// once each time and writes nothing, and the status does not call the playlists up to date.
TEST_F(SyncChain, ASendToAPlayerWhoseVolumeMustBeCheckedIsToldAndSendsNothing) {
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 0;  // automatic: where the menus, F5 and the send button synchronise
    options.m_nAutoMode = 0;  // every library song
    std::string header;
    ASSERT_NO_FATAL_FAILURE(connectMakingItsDatabase(header));
    plug(false);
    ASSERT_TRUE(pumpUntil([&] { return !connected(); }));
    std::ofstream(header + ".shared") << "a second name";
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const LONG aId = addToLibrary(client, a);
    client.GetMusicDB().LoadAll(0);
    const std::u16string told = LoadResString(797);
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && !host_.messages.empty(); })) << traced();
    pumpFor(300);

    ChainLibraryWnd library(*app_, &client.Songs());
    library.BuildLibraryNodes();
    library.InsertDeviceNodes();
    // A library playlist without songs: synchronised alone, nothing is to be copied and only the
    // playlist would be written to the player.
    std::uint32_t road = 0;
    ASSERT_EQ(libraryedit::AddPlaylistThroughControl(client, u"Road", 1, road), S_OK);
    client.GetMusicDB().LoadAll(0);
    struct Way {
        const char* what;
        bool copies;  // song a is to be copied; else only the playlists are synchronised
        std::function<void()> act;
    };
    const Way ways[] = {
        // F5 is this command by the window's key table (the library's tests press it).
        {"Synchronise Now and F5", true, [&] { library.OnCommand(32844); }},
        {"Send to Player", true, [&] { sendToPlayer(client, options, aId); }},
        {"F5, nothing to copy", false, [&] { library.OnCommand(32844); }},
        // The menu item's command, which the send button posts in automatic mode.
        {"Synchronise Now's menu item and the send button, nothing to copy", false,
         [&] { library.OnCommand(32882); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        options.m_nAutoMode = way.copies ? 0 : 1;
        options.m_strSyncList = way.copies ? u"" : devicelink::JoinIdText({road});
        host_.messages.clear();
        app_->m_strStatusText.clear();
        client.transfers.clear();
        way.act();
        pumpFor(100);
        EXPECT_EQ(host_.messages, std::vector<std::u16string>{told});
        EXPECT_EQ(client.m_bTransferring, 0);
        if (!way.copies) {
            EXPECT_TRUE(client.transfers.empty());
            EXPECT_TRUE(fs::is_empty(player_ + "/Media/Playlist"));
            EXPECT_EQ(sql("SELECT COUNT(*) FROM Playlists WHERE PlaylistSourceTypeEnum = 4"),
                      "0\n");
            EXPECT_NE(app_->GetStatusText(), LoadResString(451)) << "told as up to date";
            continue;
        }
        EXPECT_EQ(client.transfers.size(), 1u) << "the send was not asked for";
        CSongManager& songs = client.Songs();
        const std::int32_t key = songs.FindTransferKeyByPath(shelltest::win(a));
        CSongListEntry* entry =
            key >= 0 ? songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(talmo::library::TransferStateText(entry->m_nState, entry->m_nFailReason),
                  LoadResString(410) + u" (" + LoadResString(800) + u")");
    }
    EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist A"));
    // Claiming the player for this computer (the answer to the new-player question) writes its
    // identity file: not while its volume must be checked.
    const std::string guid = player_ + "/System/Data/guid.dat";
    const bool hadGuid = fs::exists(guid);
    const auto guidBefore = hadGuid ? fs::last_write_time(guid) : fs::file_time_type{};
    EXPECT_EQ(client.SaveDeviceGUID(u"{00000000-0000-0000-0000-000000000001}"), 0);
    EXPECT_EQ(fs::exists(guid), hadGuid);
    if (hadGuid) EXPECT_EQ(fs::last_write_time(guid), guidBefore);
    EXPECT_FALSE(fs::exists(guid + ".new"));
}

// A player attached as the program starts, whose volume must be checked: its connection runs
// while the windows are made (the splash's event passes deliver the link's events), and the
// volume-check message is told once the windows are made, never over the splash, where a box
// would hold the start-up until answered.
TEST_F(SyncChain, AVolumeCheckAtStartUpIsToldOnceTheWindowsAreMade) {
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    // The program's Qt loop delivers posted messages, the splash's event passes included.
    talmo::thread::QtMessagePump qtPump;
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    const std::u16string told = LoadResString(797);
    ASSERT_FALSE(told.empty());
    std::string header;
    ASSERT_NO_FATAL_FAILURE(connectMakingItsDatabase(header));
    pumpFor(300);
    app_.reset();
    linked_ = nullptr;
    std::ofstream(header + ".shared") << "a second name";
    host_.messages.clear();
    fs::remove(dir_.path("trace.txt"));

    ASSERT_TRUE(start());
    ASSERT_TRUE(pumpUntil([&] { return !host_.messages.empty(); })) << traced();
    pumpFor(300);
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{told});
    const std::string trace = traced();
    const auto box = trace.find("AppMessageBox: " + talmo::toUtf8(told));
    ASSERT_NE(box, std::string::npos) << trace;
    EXPECT_LT(trace.find("Create 12 done"), box) << "the windows are made first\n" << trace;
}

// A player attached as the program starts, whose volume must be checked: the listing's verdict
// comes before the connection is handled, and the connection keeps it. Nothing on the player
// changes (no system folder restored, no copy temporary removed, no identity file written for
// the unclaimed player, no automatic synchronisation), and each command that would write is
// told with the volume-check message: F5, Synchronise Now's menu item, Send to Player, the
// clean-up, and a synchronisation that asks the new-player question first.
TEST_F(SyncChain, APlayerAttachedAtStartWhoseVolumeMustBeCheckedTakesNothingAndEachRefusalIsTold) {
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    talmo::thread::QtMessagePump qtPump;
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);  // the new-player question is answered Yes
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    std::string header;
    ASSERT_NO_FATAL_FAILURE(connectMakingItsDatabase(header));
    pumpFor(300);
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const LONG aId = addToLibrary(*linked_, a);
    app_.reset();
    linked_ = nullptr;
    std::ofstream(header + ".shared") << "a second name";
    // Unclaimed, one of its system folders gone, and a temporary a cut copy left.
    fs::remove(player_ + "/System/Data/guid.dat");
    fs::remove_all(player_ + "/Media/Text");
    std::ofstream(player_ + "/Media/Music/~tq1a.tmp") << "a copy cut short";
    const auto before = treeOf(player_);
    host_.messages.clear();

    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    const std::u16string told = LoadResString(797);
    ASSERT_TRUE(pumpUntil([&] { return connected() && !host_.messages.empty(); })) << traced();
    // What the connection and a listing's end would start has had its time.
    pumpFor(1500);
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{told});
    EXPECT_TRUE(client.transfers.empty()) << "the automatic synchronisation sent";
    client.GetMusicDB().LoadAll(0);

    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 0;
    options.m_nAutoMode = 0;
    ChainLibraryWnd library(*app_, &client.Songs());
    library.BuildLibraryNodes();
    library.InsertDeviceNodes();
    const struct {
        const char* what;
        std::function<void()> act;
    } ways[] = {
        {"F5", [&] { library.OnCommand(32844); }},
        {"Synchronise Now's menu item", [&] { library.OnCommand(32882); }},
        {"Send to Player", [&] { sendToPlayer(client, options, aId); }},
        {"the clean-up", [&] { library.OnCommand(32819); }},
        // The synchronisation a listing's end starts asks the new-player question first (Yes).
        {"the automatic synchronisation of an unclaimed player",
         [&] { PostMessageW(app_->m_pMainWnd->GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        host_.messages.clear();
        client.transfers.clear();
        way.act();
        pumpFor(300);
        EXPECT_EQ(host_.messages, std::vector<std::u16string>{told});
        EXPECT_EQ(client.m_bTransferring, 0);
    }
    EXPECT_FALSE(fs::exists(player_ + "/System/Data/guid.dat"));
    EXPECT_EQ(treeOf(player_), before) << "the player's files changed";
}

// The driver turns the player's volume read-only during a connection (as the kernel's FAT driver
// does when it meets a broken chain): a send is refused and told as a volume to check, not as a
// write-protected player, in words of its own (the player was never unplugged during a save),
// and the Transfers list gives that reason.
TEST_F(SyncChain, TheDriversReadOnlyTurnDuringAConnectionIsToldAsTheVolumeCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts a volume of the player's own";
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{451, u"synced"},
                                {452, u"%d/%d %s %d%% %d%%"},
                                {453, u"sent"},
                                {797, u"must be checked"},
                                {798, u"takes no writes"},
                                {841, u"turned read-only by its driver"}});
    DriverTurnedVolume volume(player_, dir_.path("volume"));
    if (!volume.holds()) GTEST_SKIP() << volume.why();
    plug(true);
    client_ = std::make_unique<ChainClient>(options_, host_);
    ASSERT_EQ(client_->CreateControl(), S_OK);
    ASSERT_NE(client_->OpenMusicDB(), 0);
    client_->NotifyUILoaded();
    ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0; })) << traced();
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const LONG aId = addToLibrary(*client_, a);
    client_->GetMusicDB().LoadAll(0);
    pumpFor(100);
    host_.messages.clear();
    ASSERT_TRUE(volume.turnReadOnly()) << volume.why();
    CSongManager& songs = client_->Songs();
    songs.ReleaseAllTransferlistItems();
    songs.AddTransferItem(static_cast<std::uint32_t>(aId), 0);
    songs.IndexTransferItemsByPath();
    const HRESULT hr = client_->transPortableFromPC(
        CDeviceClient::JoinSongIDs({static_cast<std::uint32_t>(aId)}), 1, 4, 1, 2);
    EXPECT_EQ(hr, CDeviceClient::kVolumeNeedsCheck);
    pumpFor(100);
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{u"turned read-only by its driver"});
    EXPECT_EQ(client_->m_bTransferring, 0);
    const std::int32_t key = songs.FindTransferKeyByPath(shelltest::win(a));
    CSongListEntry* entry =
        key >= 0 ? songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_nFailReason, CDeviceClient::TransferFailReason(static_cast<std::uint32_t>(
                                        CDeviceClient::kVolumeNeedsCheck)));
    client_->DestroyControl();
}

// Songs the automatic synchronisation could not send: one the player's disk refuses (its artist's
// folder takes no new file) and one whose library file is gone. The others are sent; each of the
// two is noted in the trace and stays on the Transfers list with its reason whole when the user
// opens it after the send; the send's end tells once how many were not sent and why, and the
// status line does not call the player up to date.
TEST_F(SyncChain, SongsASyncCouldNotSendAreListedWithTheirReasonsAndToldOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a read-only mount refuses the superuser a file";
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);  // the player is claimed for this computer
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 0;
    options.m_nAutoMode = 0;
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const std::string b = tagged("b.mp3", "Song B", "Artist B");
    const std::string c = tagged("c.mp3", "Song C", "Artist C");
    for (const std::string& file : {a, b, c})
        addToLibrary(client, file);
    client.GetMusicDB().LoadAll(0);
    fs::remove(c);
    fs::create_directories(player_ + "/Media/Music/Artist B");
    talmo::testkit::ReadOnlyFolder refusing(player_ + "/Media/Music/Artist B");
    if (!refusing.holds()) GTEST_SKIP() << refusing.why();
    host_.messages.clear();

    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return !client.runEnds.empty() && !host_.messages.empty(); }))
        << traced();
    // What the send's end and the reload after it would still tell has had its time.
    pumpFor(1500);
    EXPECT_TRUE(shelltest::same(a, player_ + "/Media/Music/Artist A/a.mp3"));
    EXPECT_FALSE(fs::exists(player_ + "/Media/Music/Artist C"));

    CSongManager& songs = client.Songs();
    std::map<std::uint8_t, int> reasons;
    for (const std::string& file : {b, c}) {
        SCOPED_TRACE(file);
        const std::int32_t key = songs.FindTransferKeyByPath(shelltest::win(file));
        CSongListEntry* entry =
            key >= 0 ? songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
        ASSERT_NE(entry, nullptr) << "dropped from the Transfers list";
        EXPECT_EQ(entry->m_nState, 3);
        EXPECT_NE(TransferFailReasonStringId(entry->m_nFailReason), 0u) << "no reason named";
        ++reasons[entry->m_nFailReason];
        EXPECT_NE(traced().find("Not sent to the player: " + talmo::toUtf8(shelltest::win(file))),
                  std::string::npos)
            << traced();
    }
    EXPECT_EQ(songs
                  .GetTransferItem(
                      static_cast<std::uint32_t>(songs.FindTransferKeyByPath(shelltest::win(c))))
                  ->m_nFailReason,
              CDeviceClient::TransferFailReason(0xCFF90020u))
        << "the missing file is not told as such";
    std::u16string why;
    for (const auto& [reason, count] : reasons)
        why += (why.empty() ? u"" : u"\n") + LoadResString(TransferFailReasonStringId(reason)) +
               u": " + talmo::toUtf16(std::to_string(count));
    EXPECT_EQ(host_.messages,
              std::vector<std::u16string>{devicelink::FillPlaces(LoadResString(842), {u"2", why})});
    EXPECT_NE(app_->GetStatusText(), LoadResString(451)) << "told as up to date";

    // The user opens the Transfers list after the send: the two songs are there, their reasons
    // whole.
    ChainLibraryWnd library(*app_, &songs);
    std::map<std::u16string, std::u16string> shown;
    ASSERT_NO_FATAL_FAILURE(openTransfers(library, songs, shown));
    for (const std::string& file : {b, c}) {
        SCOPED_TRACE(file);
        const CSongListEntry* entry = songs.GetTransferItem(
            static_cast<std::uint32_t>(songs.FindTransferKeyByPath(shelltest::win(file))));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(shown[shelltest::win(file)],
                  talmo::library::TransferStateText(entry->m_nState, entry->m_nFailReason));
    }
}

// A synchronisation the player's disk has no room for sends nothing and says how many songs were
// not sent and why, with sizes that count what they say (the songs, the room the player keeps
// for its song list, the free space as the file system reports it, what must be freed); the
// status line keeps the count, and the Transfers list names each song with that reason, its
// reason whole inside the list, when the user opens it afterwards.
TEST_F(SyncChain, ASyncThePlayersDiskHasNoRoomForListsItsSongsWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts a small volume for the player";
    // The player's folder on a volume of 2 MB: less than the room its song list keeps free.
    struct SmallVolume {
        std::string folder;
        bool mounted = false;
        ~SmallVolume() {
            if (mounted) run("umount -l " + quote(folder));
        }
    } volume{player_};
    const auto mounted = run("mount -t tmpfs -o size=2m none " + quote(player_) + " 2>&1");
    if (mounted.status != 0) GTEST_SKIP() << mounted.out;
    volume.mounted = true;
    for (const char* folder : {"System/Data", "Media/Music", "Media/Playlist"})
        fs::create_directories(player_ + "/" + folder);
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);  // the player is claimed for this computer
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 0;
    options.m_nAutoMode = 0;
    const std::string a = tagged("a.mp3", "Song A", "Artist A");
    const std::string b = tagged("b.mp3", "Song B", "Artist B");
    for (const std::string& file : {a, b})
        addToLibrary(client, file);
    client.GetMusicDB().LoadAll(0);

    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return !host_.messages.empty(); })) << traced();
    pumpFor(300);
    EXPECT_TRUE(client.transfers.empty()) << "a send was asked for";
    EXPECT_TRUE(fs::is_empty(player_ + "/Media/Music"));
    const DWORD needKB = static_cast<DWORD>((fs::file_size(a) + fs::file_size(b)) / 1024);
    const DWORD reserveKB = CDeviceClient::FreeSpaceReserveKB(options.m_nMaxDBRecords);
    const DWORD freeKB = static_cast<DWORD>(fs::space(player_ + "/Media/Music").available / 1024);
    ASSERT_LT(freeKB, reserveKB + needKB);
    const std::u16string sizes = devicelink::FillPlaces(
        LoadResString(882), {FormatSizeKB(needKB), FormatSizeKB(reserveKB), FormatSizeKB(freeKB),
                             FormatSizeKB(reserveKB + needKB - freeKB)});
    EXPECT_EQ(host_.messages, std::vector<std::u16string>{
                                  devicelink::FillPlaces(LoadResString(880), {u"2", sizes})});
    EXPECT_EQ(app_->GetStatusText(), devicelink::FillPlaces(LoadResString(884), {u"2"}));

    CSongManager& songs = client.Songs();
    ChainLibraryWnd library(*app_, &songs);
    std::map<std::u16string, std::u16string> shown;
    ASSERT_NO_FATAL_FAILURE(openTransfers(library, songs, shown));
    const std::u16string reason = talmo::library::TransferStateText(
        3, CDeviceClient::TransferFailReason(
               static_cast<std::uint32_t>(CDeviceClient::kNoRoomOnPlayer)));
    EXPECT_EQ(reason, LoadResString(410) + u" (" + LoadResString(844) + u")");
    EXPECT_EQ(shown, (std::map<std::u16string, std::u16string>{{shelltest::win(a), reason},
                                                               {shelltest::win(b), reason}}));
    QHeaderView* header = library.List()->horizontalHeader();
    EXPECT_LE(header->sectionViewportPosition(5) + header->sectionSize(5),
              library.List()->viewport()->width());
    EXPECT_NE(traced().find("Not sent to the player: " + talmo::toUtf8(shelltest::win(a))),
              std::string::npos);
}

TEST_F(SyncChain, AnUnplugDuringASendIsToldOnceAndTheNextSyncSendsTheRest) {
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 1;  // the songs are sent by hand first
    options.m_nAutoMode = 0;
    std::vector<LONG> ids;
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        ids.push_back(addToLibrary(client, tagged("s" + n + ".mp3", "Song " + n, "Artist " + n)));
    }
    client.GetMusicDB().LoadAll(0);
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0; }));
    pumpFor(100);

    // The player goes as soon as the first song has landed in its place (its row may or may not
    // have reached the player's list of rows to write).
    const std::string first = player_ + "/Media/Music/Artist 1/s1.mp3";
    bool unplugged = false;
    client.afterProgress = [&] {
        if (unplugged || !fs::exists(first)) return;
        unplugged = true;
        plug(false);
    };
    CSongManager& songs = client.Songs();
    songs.ReleaseAllTransferlistItems();
    std::vector<std::uint32_t> queued;
    for (LONG id : ids) {
        songs.AddTransferItem(static_cast<std::uint32_t>(id), 0);
        queued.push_back(static_cast<std::uint32_t>(id));
    }
    songs.IndexTransferItemsByPath();
    ASSERT_EQ(client.transPortableFromPC(CDeviceClient::JoinSongIDs(queued), 1, 4, 1, 2), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return unplugged && !connected(); })) << traced();
    client.afterProgress = nullptr;
    // Whatever order the failed copies and the departure come in, one message counts the songs
    // that did not reach the player: four, or five when the unplug came after the first song's
    // file landed and before its send ended (a busy machine), which sends it again.
    auto toldTimes = [&](const char16_t* count) {
        const std::string told =
            "AppMessageBox: " + talmo::toUtf8(devicelink::FillPlaces(LoadResString(722), {count}));
        const std::string trace = traced();
        std::size_t n = 0;
        for (std::size_t at = trace.find(told); at != std::string::npos;
             at = trace.find(told, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] { return toldTimes(u"4") + toldTimes(u"5") > 0; })) << traced();
    pumpFor(300);
    EXPECT_EQ(toldTimes(u"4") + toldTimes(u"5"), 1u) << traced();
    const bool firstUnsent = toldTimes(u"5") > 0;
    // The status line says so too, not that the songs were sent.
    ASSERT_FALSE(host_.statusTexts.empty());
    EXPECT_EQ(host_.statusTexts.back(),
              devicelink::FillPlaces(LoadResString(789), {firstUnsent ? u"5" : u"4"}))
        << talmo::toUtf8(host_.statusTexts.back());

    // Temporaries an earlier unplug left where the queue writes: in an artist folder, the music
    // folder itself and the pictures' folder.
    for (const char* stale :
         {"Media/Music/Artist 3/~tq1A2B.tmp", "Media/Music/~tqFF.tmp", "Media/Photo/~tq00C1.tmp"}) {
        fs::create_directories(fs::path(player_ + "/" + stale).parent_path());
        std::ofstream(player_ + "/" + stale) << std::string(4096, 'x');
    }

    // Plugged in again, in automatic mode: the next synchronisation sends the four others.
    options.m_nSyncMode = 0;
    const int synced = host_.count(LoadResString(451));
    const std::size_t sends = client.transfers.size();
    plug(true);
    ASSERT_TRUE(pumpUntil([&] { return host_.count(LoadResString(451)) > synced; })) << traced();
    // The four that did not get there go (the first again only if its row never reached the
    // player).
    ASSERT_EQ(client.transfers.size(), sends + 1);
    const std::vector<std::uint32_t> rest(queued.begin() + 1, queued.end());
    const std::u16string sent = client.transfers.back();
    EXPECT_TRUE(sent == CDeviceClient::JoinSongIDs(rest) ||
                sent == CDeviceClient::JoinSongIDs(queued))
        << talmo::toUtf8(sent);
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(shelltest::same(music_ + "/s" + n + ".mp3",
                                    player_ + "/Media/Music/Artist " + n + "/s" + n + ".mp3"))
            << n;
    }
    EXPECT_EQ(run("find " + quote(player_) + " -name '~tq*'").out, "");
    const std::string trace = traced();
    for (const char* stale : {"~tq1A2B.tmp", "~tqFF.tmp", "~tq00C1.tmp"})
        EXPECT_NE(trace.find(stale), std::string::npos) << stale;
    std::multiset<std::string> expected;
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        expected.insert("s" + n + ".mp3|Song " + n + "|Artist " + n + "|Media\\Music\\Artist " + n +
                        "\\");
    }
    EXPECT_EQ(playerRecords(), expected);
}

TEST_F(SyncChain, CopiesWhoseRowsAKilledSyncLeftWaitingAreNotSentAgain) {
    // The program was killed during a synchronisation after two copies: their files are on the
    // player, their rows only in the list the queue's end would have written them from. The
    // player, this PC's, is still attached when the program starts again.
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    std::u16string local;
    ASSERT_TRUE(CreateLocalGUID());
    ASSERT_TRUE(GetLocalGUID(local));
    std::string guid(520, '\0');
    for (std::size_t i = 0; i < local.size(); ++i)
        guid[2 * i] = static_cast<char>(local[i]);
    std::ofstream(player_ + "/System/Data/guid.dat", std::ios::binary) << guid;
    std::string list = "talmo pending rows 1\n";
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        const std::string file = tagged("k" + n + ".mp3", "Kept " + n, "Artist " + n);
        const std::string to = player_ + "/Media/Music/Artist " + n + "/k" + n + ".mp3";
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(file, to);
        list +=
            std::to_string(fs::file_size(to)) + " Media\\Music\\Artist " + n + "\\k" + n + ".mp3\n";
    }
    tagged("k3.mp3", "Kept 3", "Artist 3");
    std::ofstream(player_ + "/System/Data.pending", std::ios::binary) << list;
    plug(true);
    // By hand at first, so that the library is filled before the synchronisation compares.
    reg_.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"syncmode\"=dword:00000001\r\n");

    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    ASSERT_TRUE(pumpUntil([&] { return connected() && host_.syncs > 0; })) << traced();
    std::vector<std::uint32_t> ids;
    for (int i = 1; i <= 3; ++i)
        ids.push_back(static_cast<std::uint32_t>(
            addToLibrary(client, music_ + "/k" + std::to_string(i) + ".mp3")));
    client.GetMusicDB().LoadAll(0);
    app_->m_option.m_nSyncMode = 0;
    app_->m_option.m_nAutoMode = 0;
    app_->SetStatusText(u"");
    PostMessageW(frame().GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0);
    ASSERT_TRUE(pumpUntil([&] { return app_->GetStatusText() == LoadResString(451); })) << traced();
    // The rows were written back first: only the third song was copied.
    ASSERT_FALSE(client.transfers.empty());
    EXPECT_EQ(client.transfers.back(), CDeviceClient::JoinSongIDs({ids[2]}));
    std::multiset<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        expected.insert("k" + n + ".mp3|Kept " + n + "|Artist " + n + "|Media\\Music\\Artist " + n +
                        "\\");
    }
    EXPECT_EQ(playerRecords(), expected);
    EXPECT_FALSE(fs::exists(player_ + "/System/Data.pending"));
}

// Synchronisations cut off by the player's departure, one after another: the copies each one
// made get their rows back at the next connection, as the library's records give them (the files'
// own tags say otherwise), so that no synchronisation sends a song that is already on the player
// and the player's database holds one record per song.
TEST_F(SyncChain, SyncsCutOffAgainAndAgainNeverSendASongTwice) {
    keepContentManager();
    ASSERT_FALSE(HasFatalFailure());
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 1;  // by hand until the library is filled
    options.m_nAutoMode = 0;
    constexpr int kSongs = 7;
    std::vector<std::uint32_t> ids;
    for (int i = 1; i <= kSongs; ++i) {
        const std::string n = std::to_string(i);
        const std::string file = tagged("s" + n + ".mp3", "Song " + n, "Artist " + n);
        ids.push_back(static_cast<std::uint32_t>(addToLibrary(client, file)));
        // The file's own tags are not the library's.
        ASSERT_EQ(
            run("mid3v2 -t 'Source 0' --delete-frames=TPE1 " + quote(file) + " && echo ok").out,
            "ok\n");
    }
    client.GetMusicDB().LoadAll(0);
    auto landed = [&] {
        std::set<int> on;
        for (int i = 1; i <= kSongs; ++i) {
            const std::string n = std::to_string(i);
            if (fs::exists(player_ + "/Media/Music/Artist " + n + "/s" + n + ".mp3")) on.insert(i);
        }
        return on;
    };
    options.m_nSyncMode = 0;
    // Each synchronisation but the last is cut off once two more songs have landed: the copy of
    // the next one waits as it begins until the player has gone. The copies run ahead of the
    // reports the window thread reads, so that a cut made from those reports could come after the
    // last copy.
    for (std::size_t cutAt : {2u, 4u, 6u, 0u}) {
        SCOPED_TRACE(cutAt);
        const std::set<int> before = landed();
        if (cutAt != 0) holdCopyOf(static_cast<int>(cutAt) + 1, kOperationBegin);
        ASSERT_FALSE(HasFatalFailure());
        const int synced = host_.count(LoadResString(451));
        const std::size_t sends = client.transfers.size();
        plug(true);
        if (cutAt != 0) {
            ASSERT_TRUE(pumpUntil([&] { return gate_.held(); })) << traced();
            EXPECT_EQ(landed().size(), cutAt);
            unplugHeld();
            ASSERT_TRUE(pumpUntil([&] { return !connected(); })) << traced();
        } else {
            ASSERT_TRUE(pumpUntil([&] { return host_.count(LoadResString(451)) > synced; }))
                << traced();
        }
        ASSERT_EQ(client.transfers.size(), sends + 1) << traced();
        // What was sent is exactly what the player lacked.
        std::vector<std::uint32_t> lacking;
        for (int i = 1; i <= kSongs; ++i)
            if (!before.count(i)) lacking.push_back(ids[static_cast<std::size_t>(i - 1)]);
        EXPECT_EQ(client.transfers.back(), CDeviceClient::JoinSongIDs(lacking));
        pumpFor(200);
    }
    EXPECT_EQ(landed().size(), static_cast<std::size_t>(kSongs));
    std::multiset<std::string> expected;
    for (int i = 1; i <= kSongs; ++i) {
        const std::string n = std::to_string(i);
        expected.insert("s" + n + ".mp3|Song " + n + "|Artist " + n + "|Media\\Music\\Artist " + n +
                        "\\");
    }
    EXPECT_EQ(playerRecords(), expected);
    // One record per song: none was ever written twice.
    const std::string dump =
        run("/usr/bin/python3 " +
            quote(std::string(getenv("TALMO_SOURCE_DIR")) + "/devicedb/tests/peer/playerdb.py") +
            " dump " + quote(player_ + "/System/Data") + " DB " + std::to_string(kCapacity) + " " +
            std::to_string(kColumns))
            .out;
    EXPECT_EQ(dump.substr(0, dump.find(' ', dump.find("used="))),
              "header used=" + std::to_string(kSongs))
        << dump;
}

// An MTP node beside the installation's mass-storage nodes, and the MTP manager registered;
// false where the manager is not built.
bool addMtpNode(shelltest::OwnRegistry& reg) {
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices]\r\n"
        u"\"MaxDeviceCount\"=dword:00000008\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev7]"
        u"\r\n\"DeviceID\"=\"vid_04e8&pid_5a0f\"\r\n\"DeviceType\"=dword:00000002\r\n"
        u"\"MusicFolder\"=\"Media\\\\Music\\\\\"\r\n"
        u"\"PlaylistFolder\"=\"Media\\\\Playlist\\\\\"\r\n");
    HMODULE manager = LoadLibraryW(u"ObjectTransferLink");
    if (!manager) return false;
    auto registerServer =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(manager, "DllRegisterServer"));
    const bool registered = registerServer && registerServer() == S_OK;
    FreeLibrary(manager);
    return registered;
}

constexpr char16_t kMtpName[] =
    u"\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";

TEST_F(SyncChain, ASimulatedMtpPlayerConnectsUnderItsDeviceKey) {
    if (!addMtpNode(reg_)) GTEST_SKIP() << "no MTP manager here";
    shelltest::RecordingHost shell;
    shelltest::Strings strings({{451, u"synced"}, {453, u"sent"}});
    client_ = std::make_unique<ChainClient>(options_, host_);
    ASSERT_EQ(client_->CreateControl(), S_OK);
    ASSERT_NE(client_->OpenMusicDB(), 0);
    client_->NotifyUILoaded();
    fs::create_directories(dir_.path("mtp/Media/Music"));
    talmo::mediadev::addSimulatedDevice({dir_.path("mtp"), 0x04E8, 0x5A0F, u"R0001", u"Phone"});
    ASSERT_TRUE(pumpUntil([&] { return !host_.connections.empty() && host_.syncs > 0; }))
        << host_.connections.size() << " " << host_.syncs;
    pumpFor(200);
    // The control's root of an MTP player is the tracker's device key, not a drive: the link
    // goes on with it, finds no file under it and reads no product (so no old-database flag).
    EXPECT_EQ(client_->GetDeviceRoot(), u"\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#\\");
    EXPECT_EQ(client_->m_bConnected, 1);
    EXPECT_EQ(host_.connections.back(), std::make_pair(1, 0));
    EXPECT_EQ(client_->m_bOldDeviceDB, 0);
    EXPECT_EQ(options_.m_strProductID, u"");
    // Its contents were read (nothing: the simulation is empty) and a sync was asked for.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "0\n");
    // A song sent to it.
    const LONG id = addToLibrary(*client_, tagged("m.mp3", "Song M", "Artist M"));
    client_->GetMusicDB().LoadAll(0);
    client_->Songs().ReleaseAllTransferlistItems();
    client_->Songs().AddTransferItem(static_cast<std::uint32_t>(id), 0);
    client_->Songs().IndexTransferItemsByPath();
    const HRESULT sent = client_->transPortableFromPC(
        CDeviceClient::JoinSongIDs({static_cast<std::uint32_t>(id)}), 1, 4, 1, 2);
    const bool ended = pumpUntil([&] { return host_.count(u"sent") > 0; });
    pumpFor(100);
    // It goes out and ends with the closing text; the MTP manager puts it straight into the
    // music folder (no artist folder), where the library finds it as a player song.
    EXPECT_EQ(sent, S_OK);
    EXPECT_TRUE(ended);
    EXPECT_EQ(host_.statusTexts.back(), u"sent");
    EXPECT_TRUE(shelltest::same(music_ + "/m.mp3", dir_.path("mtp/Media/Music/m.mp3")));
    EXPECT_EQ(sql("SELECT FilePath FROM Songs WHERE SourceTypeEnum = 4"),
              "\\\\?\\mtp#vid_04E8&pid_5A0F#R0001#\\Media\\Music\\m.mp3\n");
    talmo::mediadev::removeSimulatedDevice(kMtpName);
    talmo::mediadev::drainNotifications();
    ASSERT_TRUE(pumpUntil([&] { return host_.connections.back().first == 0; }));
    client_->DestroyControl();
}

TEST_F(SyncChain, AnMtpPlayerSyncedOnceIsNeitherEmptiedNorSentToAgain) {
    if (!addMtpNode(reg_)) GTEST_SKIP() << "no MTP manager here";
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 0;  // automatic, every library song
    options.m_nAutoMode = 0;
    addToLibrary(client, tagged("a.mp3", "Song A", "Artist A"));
    addToLibrary(client, tagged("b.mp3", "Song B", "Artist B"));
    client.GetMusicDB().LoadAll(0);
    const std::string mtp = dir_.path("mtp");
    fs::create_directories(mtp + "/Media/Music");
    const std::u16string synced = LoadResString(451);
    // Attached, read and synchronised: the sync ends with its closing status text, whether it
    // sent something or found nothing to send.
    auto attach = [&] {
        app_->SetStatusText(u"");
        talmo::mediadev::addSimulatedDevice({mtp, 0x04E8, 0x5A0F, u"R0001", u"Phone"});
        return pumpUntil([&] { return connected() && app_->GetStatusText() == synced; });
    };
    auto detach = [&] {
        talmo::mediadev::removeSimulatedDevice(kMtpName);
        talmo::mediadev::drainNotifications();
        return pumpUntil([&] { return !connected(); });
    };

    // The first attach: the player is claimed and both songs go out.
    ASSERT_TRUE(attach()) << traced();
    ASSERT_EQ(client.transfers.size(), 1u);
    EXPECT_TRUE(shelltest::same(music_ + "/a.mp3", mtp + "/Media/Music/a.mp3"));
    EXPECT_TRUE(shelltest::same(music_ + "/b.mp3", mtp + "/Media/Music/b.mp3"));
    const std::string players = "SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4";
    EXPECT_EQ(sql(players), "2\n");

    // Unplugged and plugged again: the player is read anew, the claim holds, nothing is sent.
    ASSERT_TRUE(detach());
    ASSERT_TRUE(attach()) << traced();
    EXPECT_EQ(client.transfers.size(), 1u) << talmo::toUtf8(client.transfers.back());
    EXPECT_EQ(sql(players), "2\n");
    const std::string trace = traced();
    std::size_t questions = 0;
    for (std::size_t at = trace.find("AppMessageBox: "); at != std::string::npos;
         at = trace.find("AppMessageBox: ", at + 1))
        ++questions;
    EXPECT_EQ(questions, 1u) << trace;

    // "Start Synchronising": the clean-up finds nothing to remove; the sync after it sends
    // nothing.
    ASSERT_EQ(frame().StartSync(), 1);
    EXPECT_EQ(host_.cleanups, 1);
    pumpFor(100);
    EXPECT_EQ(run("ls " + quote(mtp + "/Media/Music")).out, "a.mp3\nb.mp3\n");
    EXPECT_EQ(sql(players), "2\n");
    EXPECT_EQ(frame().SyncWithDevice(), 0);
    EXPECT_EQ(client.transfers.size(), 1u);
    ASSERT_TRUE(detach());
}

}  // namespace

namespace {

TEST_F(SyncChain, ASongDeletedOnAnMtpPlayerIsSentAgainAfterThePlayerIsReadAgain) {
    if (!addMtpNode(reg_)) GTEST_SKIP() << "no MTP manager here";
    ChainFactory factory(log_, script_, app_, host_, linked_);
    InstallShellFactory(&factory);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    ASSERT_TRUE(start());
    ASSERT_NE(linked_, nullptr);
    ChainClient& client = *linked_;
    OPTION_INFO& options = app_->m_option;
    options.m_nSyncMode = 0;  // automatic, every library song
    options.m_nAutoMode = 0;
    addToLibrary(client, tagged("a.mp3", "Song A", "Artist A"));
    addToLibrary(client, tagged("b.mp3", "Song B", "Artist B"));
    client.GetMusicDB().LoadAll(0);
    const std::string mtp = dir_.path("mtp");
    fs::create_directories(mtp + "/Media/Music");
    const std::u16string synced = LoadResString(451);
    app_->SetStatusText(u"");
    talmo::mediadev::addSimulatedDevice({mtp, 0x04E8, 0x5A0F, u"R0001", u"Phone"});
    ASSERT_TRUE(pumpUntil([&] { return connected() && app_->GetStatusText() == synced; }))
        << traced();
    ASSERT_TRUE(pumpUntil([&] { return !client.GetMusicDB().IsLoadPending(); }));
    ASSERT_EQ(client.transfers.size(), 1u);
    ASSERT_TRUE(fs::exists(mtp + "/Media/Music/a.mp3"));

    // a goes on the player; the player is read again, by hand, its rows made anew.
    options.m_nSyncMode = 1;
    fs::remove(mtp + "/Media/Music/a.mp3");
    const std::string crawled = traced();
    ASSERT_NE(client.CrawlPortable(1), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return traced().size() > crawled.size() &&
               traced().find("Player library loaded", crawled.size()) != std::string::npos &&
               !client.GetMusicDB().IsLoadPending();
    })) << traced();
    const std::string rows = "SELECT SongID FROM Songs WHERE SourceTypeEnum = 4 ORDER BY 1";
    ASSERT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "1\n");
    std::string held;
    for (const auto& [id, song] : client.Songs().GetSongMap())
        if (song->m_nSourceType == 4) held += std::to_string(id) + "\n";
    EXPECT_EQ(held, sql(rows)) << "the model holds the player's rows, no more";

    // The next synchronisation sends a again, and only a.
    options.m_nSyncMode = 0;
    app_->SetStatusText(u"");
    PostMessageW(frame().GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0);
    ASSERT_TRUE(pumpUntil([&] { return app_->GetStatusText() == synced; })) << traced();
    ASSERT_EQ(client.transfers.size(), 2u);
    EXPECT_TRUE(shelltest::same(music_ + "/a.mp3", mtp + "/Media/Music/a.mp3"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 4"), "2\n");
    talmo::mediadev::removeSimulatedDevice(kMtpName);
    talmo::mediadev::drainNotifications();
    ASSERT_TRUE(pumpUntil([&] { return !connected(); }));
}

// ---- Boxes the user must be able to answer whatever starts under them.

// A window of the program as a real top-level window over the frame's fake: disabled, it disables
// what it owns (a box opened over it among them), as the program's windows do. Its button's
// clicks tell whether it takes input.
template <class Fake>
class RealWindow : public Fake {
  public:
    RealWindow(frametest::Log& log, frametest::Script& script)
        : Fake(log, script), button(QStringLiteral("Play"), &widget) {
        QObject::connect(&button, &QPushButton::clicked, [this] { ++clicks; });
        widget.resize(320, 240);
    }
    // Shown, it is the active window, as a window the program brings up is.
    void Show(bool show) override {
        Fake::Show(show);
        widget.setVisible(show);
        if (show) QApplication::setActiveWindow(&widget);
    }
    void Enable(bool enable) override {
        Fake::Enable(enable);
        widget.setEnabled(enable);
    }
    bool IsEnabled() override { return widget.isEnabled(); }
    QWidget widget;
    QPushButton button;
    int clicks = 0;
};

// The player window: asked to show the library window, it shows it, as the program's does.
class RealPlayer : public RealWindow<frametest::FakePlayer> {
  public:
    RealPlayer(frametest::Log& log, frametest::Script& script,
               RealWindow<frametest::FakeLibrary>*& library)
        : RealWindow(log, script), library_(library) {}
    void ShowMediaLibrary(int show) override {
        RealWindow::ShowMediaLibrary(show);
        if (library_ && library_->IsVisible() != (show != 0)) library_->Show(show != 0);
    }

  private:
    RealWindow<frametest::FakeLibrary>*& library_;
};

class WindowedFactory : public ChainFactory {
  public:
    WindowedFactory(frametest::Log& log, frametest::Script& script, std::unique_ptr<CTHubApp>& app,
                    ChainHost& host, ChainClient*& made)
        : ChainFactory(log, script, app, host, made), log_(log), script_(script) {
        host.windowed = true;
    }
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override {
        auto window = std::make_unique<RealPlayer>(log_, script_, library);
        player = window.get();
        return window;
    }
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override {
        auto window = std::make_unique<RealWindow<frametest::FakeLibrary>>(log_, script_);
        library = window.get();
        return window;
    }
    RealPlayer* player = nullptr;
    RealWindow<frametest::FakeLibrary>* library = nullptr;

  private:
    frametest::Log& log_;
    frametest::Script& script_;
};

// How the user answers a box.
enum class Answer { click, enter, escape };

// A box the user meets: its text's number, what starts under it (run from the box's own loop), what
// must come about while it is open before the user answers, and the answer.
struct BoxStep {
    UINT text = 0;
    std::function<void()> under;
    std::function<bool()> ready;
    Answer answer = Answer::click;
    QMessageBox::StandardButton button = QMessageBox::Ok;  // the one clicked
    // What was met: the box showed, `ready` came about while it was open, the box could be
    // answered with all that under it, and the answer closed it.
    bool seen = false, readyUnder = false, enabled = false, answered = false;
};

// Handles the thread's messages and the Qt events until `done` holds (90 s at most).
bool qtPumpUntil(const std::function<bool()>& done) {
    return pumpUntil([&] {
        QCoreApplication::processEvents();
        return done();
    });
}

// The boxes' tests: the frame with real windows, the library window the active one (the owner
// of a box), the program's boxes shown (no scripted answer while the boxes are met) and its loop
// delivering the link's messages.
class Boxes : public SyncChain {
  protected:
    void SetUp() override {
        SyncChain::SetUp();
        pump_ = std::make_unique<talmo::thread::QtMessagePump>();
        QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
    }
    void TearDown() override {
        poll_.stop();
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        SyncChain::TearDown();
        pump_.reset();
    }
    bool startWindowed() {
        factory_ = std::make_unique<WindowedFactory>(log_, script_, app_, host_, linked_);
        InstallShellFactory(factory_.get());
        return start() && linked_ != nullptr && factory_->library && factory_->player;
    }
    // Brings the library window to the front, as the user working in it has it.
    void activateLibrary() {
        QWidget& library = factory_->library->widget;
        factory_->player->widget.show();
        library.show();
        library.activateWindow();
        QApplication::setActiveWindow(&library);
        ASSERT_EQ(QApplication::activeWindow(), &library);
    }
    // Meets the boxes of `steps` in order, as the user would, from the program's own loop while
    // `act` runs and after it: once a box shows, what is to start under it starts from its loop,
    // the box stays up until `ready` comes about (a minute at most) and is then answered. A box
    // that takes no answer is closed by the test, so that its failure is reported, not waited
    // for; any other box is closed and noted in `others_`.
    void meetBoxes(std::vector<BoxStep> steps, const std::function<void()>& act) {
        steps_ = std::move(steps);
        at_ = 0;
        others_.clear();
        unsetenv("TALMO_MESSAGE_ANSWER");
        poll_.start(5);
        act();
        EXPECT_TRUE(qtPumpUntil([&] { return at_ >= steps_.size(); }))
            << "not met: " << steps_[at_].text << "\n"
            << traced();
        for (const BoxStep& step : steps_) {
            SCOPED_TRACE(talmo::toUtf8(LoadResString(step.text)));
            EXPECT_TRUE(step.seen);
            EXPECT_TRUE(step.readyUnder) << "it did not come about under the box";
            EXPECT_TRUE(step.enabled) << "the box was disabled under what started";
            EXPECT_TRUE(step.answered) << "the box took no answer";
        }
    }
    // One pass of the user's look at the screen.
    void look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (inStep_ || !box || !box->isVisible()) return;
        if (at_ >= steps_.size() ||
            box->text().toStdU16String() != LoadResString(steps_[at_].text)) {
            others_.push_back(box->text().toStdU16String());
            box->done(QMessageBox::Ok);
            return;
        }
        BoxStep& step = steps_[at_];
        inStep_ = true;
        if (!step.seen) {
            step.seen = true;
            deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            if (step.under) step.under();
        }
        step.readyUnder = !step.ready || step.ready();
        if (step.readyUnder || std::chrono::steady_clock::now() >= deadline_) {
            step.enabled = box->isEnabled();
            switch (step.answer) {
                case Answer::click:
                    if (QAbstractButton* b = box->button(step.button))
                        QTest::mouseClick(b, Qt::LeftButton);
                    break;
                case Answer::enter:
                    QTest::keyClick(box, Qt::Key_Return);
                    break;
                case Answer::escape:
                    QTest::keyClick(box, Qt::Key_Escape);
                    break;
            }
            step.answered = !box->isVisible();
            if (!step.answered) box->done(QMessageBox::Cancel);
            ++at_;
        }
        inStep_ = false;
    }
    // The listing of the player, as its timer starts it: its progress shows.
    std::function<void()> listing() {
        return [this] { EXPECT_EQ(linked_->CrawlPortable(0), 1); };
    }
    // Once the link's work is over, the windows take input: both enabled, and a click on the
    // library window reaches it. No other box came.
    void expectTheWindowsTakeInput() {
        ChainClient& client = *linked_;
        // The listings are over, and none is about to start: none is left running when the
        // player goes or the program ends.
        ASSERT_TRUE(qtPumpUntil([&] {
            return client.m_bBusy == 0 && !client.m_hStatusDlg && !client.m_bReadingPlayer &&
                   client.IsPortableCrawlTimerSet() == 0;
        })) << traced();
        qtPumpUntil([] { return !QApplication::activeModalWidget(); });
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(factory_->player->widget.isEnabled());
        EXPECT_TRUE(factory_->library->widget.isEnabled());
        const int clicks = factory_->library->clicks;
        QTest::mouseClick(&factory_->library->button, Qt::LeftButton);
        EXPECT_EQ(factory_->library->clicks, clicks + 1);
        std::string others;
        for (const auto& text : others_)
            others += talmo::toUtf8(text) + "\n";
        EXPECT_TRUE(others_.empty()) << others;
        poll_.stop();
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    }
    // A player whose volume must be checked, unplugged: its database made at a first connection,
    // then a second name standing beside its header.
    void makeAPlayerThatMustBeChecked() {
        std::string header;
        ASSERT_NO_FATAL_FAILURE(connectMakingItsDatabase(header));
        qtPumpUntil([&] { return !linked_->m_bBusy; });
        plug(false);
        ASSERT_TRUE(qtPumpUntil([&] { return !connected(); }));
        std::ofstream(header + ".shared") << "a second name";
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump_;
    std::unique_ptr<WindowedFactory> factory_;
    QTimer poll_;
    std::vector<BoxStep> steps_;
    std::size_t at_ = 0;
    bool inStep_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<std::u16string> others_;
};

// A player whose volume must be checked, plugged while the user works in the library window: the
// volume-check box shows, the player's listing starts under it (its progress disables the
// windows), and the box still takes a click on OK; after it the windows take input.
TEST_F(Boxes, TheVolumeCheckAtAPlugIsAnsweredWhateverStartsUnderIt) {
    ASSERT_TRUE(startWindowed());
    ASSERT_NO_FATAL_FAILURE(makeAPlayerThatMustBeChecked());
    ASSERT_NO_FATAL_FAILURE(activateLibrary());
    std::vector<BoxStep> steps{{797, listing()}};
    meetBoxes(steps, [&] { plug(true); });
    expectTheWindowsTakeInput();
}

// Synchronise Now to a player that takes no writes: the box that says so takes its answer with
// the player's listing started under it.
TEST_F(Boxes, TheNoWritesBoxIsAnsweredWhateverStartsUnderIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a read-only mount makes a read-only volume";
    ASSERT_TRUE(startWindowed());
    app_->m_option.m_nSyncMode = 1;  // by hand: the test asks for the synchronisation
    app_->m_option.m_nAutoMode = 0;
    addToLibrary(*linked_, tagged("a.mp3", "Song A", "Artist A"));
    linked_->GetMusicDB().LoadAll(0);
    plug(true);
    ASSERT_TRUE(qtPumpUntil([&] { return connected() && host_.syncs > 0 && !linked_->m_bBusy; }))
        << traced();
    talmo::testkit::ReadOnlyFolder readOnly(player_);
    if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
    ASSERT_NO_FATAL_FAILURE(activateLibrary());
    // The listing ends unable to save the player's song list: told after the first box.
    std::vector<BoxStep> steps{{798, listing()}, {796}};
    meetBoxes(steps, [&] { EXPECT_EQ(frame().SyncWithDevice(), 0); });
    expectTheWindowsTakeInput();
}

// A player nobody claimed: the synchronisation's new-player question takes its answer (No) with
// the player's listing started under it, and the player is not claimed.
TEST_F(Boxes, TheNewPlayerQuestionIsAnsweredWhateverStartsUnderIt) {
    ASSERT_TRUE(startWindowed());
    app_->m_option.m_nSyncMode = 1;  // the connection starts no synchronisation of its own
    plug(true);
    ASSERT_TRUE(qtPumpUntil([&] { return connected() && !linked_->m_bBusy; })) << traced();
    fs::remove(player_ + "/System/Data/guid.dat");
    app_->m_option.m_nSyncMode = 0;
    ASSERT_NO_FATAL_FAILURE(activateLibrary());
    std::vector<BoxStep> steps{{721, listing(), nullptr, Answer::click, QMessageBox::No}};
    meetBoxes(steps, [&] { SendMessageW(frame().GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0); });
    expectTheWindowsTakeInput();
    EXPECT_EQ(app_->m_option.m_nSyncMode, 1);  // the "No"
    EXPECT_FALSE(fs::exists(player_ + "/System/Data/guid.dat"));
}

// The box that says the program has no sound is up when a player whose volume must be checked is
// plugged: the connection goes on under it (the frame hears of the player before the box is
// answered), and its listing's progress starts under it; the box takes its click, the volume-check
// box follows and takes Return, and the windows take input.
TEST_F(Boxes, TheConnectionGoesOnUnderTheSoundBox) {
    ASSERT_TRUE(startWindowed());
    ASSERT_NO_FATAL_FAILURE(makeAPlayerThatMustBeChecked());
    ASSERT_NO_FATAL_FAILURE(activateLibrary());
    const std::pair<int, int> mustBeChecked{1, kVolumeMustBeCheckedBit};
    std::vector<BoxStep> steps{
        {592, [&] { plug(true); },
         [&] {
             return connected() && !host_.connections.empty() &&
                    host_.connections.back() == mustBeChecked;
         }},
        {797, listing(), nullptr, Answer::enter},
    };
    // The frame tells that the engine found no sound output by this message (its start posts it).
    constexpr UINT kTellNoSound = 0x0400 + 10010;
    meetBoxes(steps, [&] { PostMessageW(frame().GetSafeHwnd(), kTellNoSound, 592, 0); });
    expectTheWindowsTakeInput();
}

}  // namespace
