// The tray program against a drive table the tests rewrite, player nodes from a registry fixture
// and the stand-in UDisks2 daemon on a private bus: the icon follows the player, Stop unmounts and
// powers the player off (or says why not), and Exit ends the program. The tray and the message
// boxes are the tests' own, so that the icon, its menu and every box can be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_udisks.h"
#include "qt_message_pump.h"
#include "shelf_app.h"
#include "tray_host.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using namespace shelf;
using talmo::testkit::FakeUDisks;

const QString kBlocks = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
const QString kDrives = QStringLiteral("/org/freedesktop/UDisks2/drives/");

// The notification area as the tests see it.
class TestTray : public ITrayHost {
  public:
    bool NotifyIcon(DWORD message, const NotifyIconRecord& r) override {
        if (message == NIM_ADD) {
            if (!available || shown) return false;
            shown = true;
            ++adds;
            record = r;
            return true;
        }
        if (message == NIM_DELETE && shown) {
            shown = false;
            ++deletes;
            return true;
        }
        return false;
    }
    UINT TrackPopupMenu(const PopupMenu& menu) override {
        menus.push_back(menu);
        return onMenu ? onMenu() : 0;
    }

    bool available = true;  // a tray host is there
    bool shown = false;
    int adds = 0, deletes = 0;
    NotifyIconRecord record;
    std::vector<PopupMenu> menus;
    std::function<UINT()> onMenu;  // what the user does while the menu is open
};

struct Box {
    std::u16string text, caption;
    UINT style;
    bool operator==(const Box&) const = default;
};

class TestMessages : public IMessageSink {
  public:
    int MessageBox(std::u16string_view text, std::u16string_view caption, UINT style) override {
        boxes.push_back({std::u16string(text), std::u16string(caption), style});
        return IDOK;
    }
    std::vector<Box> boxes;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Shelf : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "shelf_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        qApp->setQuitOnLastWindowClosed(false);
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        char tmpl[] = "/tmp/talmo-shelf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* folder : {"/e", "/f", "/g"})
            std::filesystem::create_directories(dir + folder);
        // Windows found by name are this test's alone.
        std::filesystem::create_directories(dir + "/run");
        std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        const std::string nodes = readAll(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                          "/shelf/tests/fixtures/player_nodes.reg");
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(nodes)), ERROR_SUCCESS);
        setenv("TALMO_DRIVES", ("@" + dir + "/drives.txt").c_str(), 1);
        useDrives({});
        ASSERT_TRUE(bus.start());
        out = open_memstream(&outBuffer, &outSize);
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        app.reset();
        pump.reset();
        std::fclose(out);
        std::free(outBuffer);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The player (its volume the first partition of the stand-in's drive Q5), a card reader, and a
    // fixed disk that answers the player's identity.
    std::string player() const {
        return "E=" + dir +
               "/e:removable:vendor=TALMO:product=Q5 Player:serial=SN0001:dev=/dev/sdz1";
    }
    std::string cardReader() const {
        return "F=" + dir +
               "/f:removable:vendor=Generic:product=Card Reader:serial=CR01:dev=/dev/sdy1";
    }
    std::string fixedPlayer() const {
        return "G=" + dir + "/g:fixed:vendor=TALMO:product=Q5 Player:serial=SN0002:dev=/dev/sdz1";
    }

    // Rewrites the drive table's file; the table's device-change messages are handled before this
    // returns.
    void useDrives(const std::vector<std::string>& entries) {
        std::ofstream file(dir + "/drives.txt", std::ios::trunc);
        for (const std::string& e : entries)
            file << e << "\n";
        file.close();
        talmo::fs::refreshDrives();
        settle();
    }
    // Handles what the windows have waiting, and what that posts in turn.
    static void settle() {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            if (talmo::thread::pumpPendingMessages().handled == 0) break;
        }
    }

    void start() {
        app = std::make_unique<CQsShelfApp>(tray, messages, out);
        ASSERT_TRUE(app->InitInstance());
        settle();
    }
    HWND trayWindow() const { return app->MainFrame()->TrayIcon()->GetSafeHwnd(); }
    void click(LPARAM mouse) {
        PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, mouse);
        settle();
        finishStop();
    }
    // Lets a stop under way answer (for a bounded time) and handles its answer.
    void finishStop() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (app && app->MainFrame() && app->MainFrame()->StopRunning() &&
               std::chrono::steady_clock::now() < until) {
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        settle();
    }
    // A right click on the icon, picking `command` from its menu.
    void pick(UINT command) {
        tray.onMenu = [command] { return command; };
        click(WM_RBUTTONUP);
    }

    std::string output() {
        std::fflush(out);
        return std::string(outBuffer, outSize);
    }
    // The daemon's calls that act on a disk, in order (look-ups left out).
    QStringList actions() {
        QStringList out;
        for (const QString& call : bus.fake.taken())
            if (!call.contains("ResolveDevice") && !call.contains("GetManagedObjects")) out << call;
        return out;
    }
    void remount() {
        bus.fake.blocks[1].mountPoints = {"/media/user/Q5"};
        bus.fake.blocks[2].mountPoints = {"/media/user/Q5b"};
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    talmo::testkit::PrivateUDisksBus bus;
    TestTray tray;
    TestMessages messages;
    std::unique_ptr<CQsShelfApp> app;
    std::string dir;
    std::FILE* out = nullptr;
    char* outBuffer = nullptr;
    std::size_t outSize = 0;
};

const Box kStopped{std::u16string(kStoppedText), u"Quillsound", MB_OK};
const Box kCannotStop{std::u16string(kCannotStopText), u"Quillsound", MB_ICONWARNING};
const Box kDisconnected{std::u16string(kDisconnectedText), u"Quillsound", MB_ICONWARNING};

TEST_F(Shelf, TheIconShowsAtStartOnlyWithThePlayer) {
    struct Case {
        const char* name;
        std::vector<std::string> drives;
        bool shown;
    };
    const Case cases[] = {
        {"nothing", {}, false},
        {"the player", {player()}, true},
        {"the player beside a card reader", {cardReader(), player()}, true},
        {"a card reader", {cardReader()}, false},
        {"a fixed disk with the player's identity", {fixedPlayer()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useDrives(c.drives);
        tray = TestTray();
        start();
        EXPECT_EQ(tray.shown, c.shown);
        EXPECT_EQ(tray.adds, c.shown ? 1 : 0);
        app.reset();
        EXPECT_FALSE(tray.shown);  // the program's end takes the icon away
    }

    useDrives({player()});
    tray = TestTray();
    start();
    const NotifyIconRecord& r = tray.record;
    EXPECT_EQ(r.hWnd, trayWindow());
    EXPECT_EQ(r.uID, 130u);
    EXPECT_EQ(r.uFlags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    EXPECT_EQ(r.uCallbackMessage, 0x800Au);
    EXPECT_EQ(r.icon, IDI_INFORMATION);
    EXPECT_EQ(r.tip, u"Quillsound device is plugged in");
    EXPECT_TRUE(messages.boxes.empty());
    EXPECT_TRUE(actions().isEmpty());
}

TEST_F(Shelf, PluggingShowsTheIconOnceAndUnpluggingHidesIt) {
    start();
    EXPECT_FALSE(tray.shown);
    useDrives({player()});
    EXPECT_TRUE(tray.shown);
    useDrives({player(), cardReader()});  // another arrival while the icon is shown
    EXPECT_EQ(tray.adds, 1);
    useDrives({cardReader()});
    EXPECT_FALSE(tray.shown);
    EXPECT_EQ(tray.deletes, 1);
    useDrives({cardReader(), fixedPlayer()});
    EXPECT_FALSE(tray.shown);
    useDrives({player()});
    EXPECT_TRUE(tray.shown);
    EXPECT_EQ(tray.adds, 2);
    // Watching the player asks the daemon nothing.
    EXPECT_TRUE(actions().isEmpty());
    EXPECT_TRUE(bus.fake.taken().isEmpty());
}

// The menu as the right click shows it, and Stop from it: every mounted file system of the
// player's drive is unmounted, then the drive is powered off; the icon goes and stays away while
// the stopped player is still listed, until it comes back.
TEST_F(Shelf, StopUnmountsEveryFileSystemThenPowersThePlayerOff) {
    useDrives({cardReader(), player()});
    start();
    ASSERT_TRUE(tray.shown);
    pick(ID_STOP);

    ASSERT_EQ(tray.menus.size(), 1u);
    const PopupMenu& menu = tray.menus[0];
    ASSERT_EQ(menu.items.size(), 5u);
    const std::pair<UINT, std::u16string> want[] = {{ID_APP_ABOUT, u"About Quillsound..."},
                                                    {0, u""},
                                                    {ID_STOP, u"Stop"},
                                                    {0, u""},
                                                    {ID_APP_EXIT, u"Exit"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(menu.items[i].command, want[i].first);
        EXPECT_EQ(menu.items[i].text, want[i].second);
        EXPECT_EQ(menu.items[i].enabled, want[i].first != 0);
    }
    EXPECT_EQ(menu.defaultPosition, 2u);

    EXPECT_EQ(actions(), (QStringList{kBlocks + "sdz1 Filesystem.Unmount {}",
                                      kBlocks + "sdz2 Filesystem.Unmount {}",
                                      kDrives + "Q5 Drive.PowerOff {}"}));
    EXPECT_FALSE(tray.shown);
    EXPECT_EQ(messages.boxes, std::vector<Box>{kStopped});
    EXPECT_EQ(output(), "Attempting to open /dev/sdz\nDeviceName = (/dev/sdz)\n");

    useDrives({player()});  // the card reader leaves; the stopped player is still listed
    EXPECT_FALSE(tray.shown);
    useDrives({});
    useDrives({player()});
    EXPECT_TRUE(tray.shown);
    EXPECT_EQ(tray.adds, 2);
}

// The daemon takes its time over the unmount (as when polkit asks the user): the program's thread
// goes on meanwhile, the menu opens with Stop greyed, a second Stop adds nothing, and the result
// is shown once the daemon answers.
TEST_F(Shelf, AStopThatTakesItsTimeLeavesTheIconAndMenuAlive) {
    useDrives({player()});
    start();
    std::mutex mu;
    std::condition_variable changed;
    bool held = false, released = false;
    bus.fake.beforeAnswer = [&](const QString& member) {
        if (member != "Unmount") return;
        std::unique_lock lock(mu);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    };
    tray.onMenu = [] { return ID_STOP; };
    PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_RBUTTONUP);
    settle();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
    }
    EXPECT_TRUE(messages.boxes.empty());
    EXPECT_TRUE(app->MainFrame()->StopRunning());
    tray.onMenu = [] { return ID_STOP; };
    PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_RBUTTONUP);
    PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_LBUTTONDBLCLK);
    settle();
    ASSERT_EQ(tray.menus.size(), 2u);
    EXPECT_FALSE(tray.menus[1].items[2].enabled);
    EXPECT_TRUE(tray.menus[1].items[0].enabled);
    EXPECT_TRUE(tray.shown);
    EXPECT_TRUE(messages.boxes.empty());
    {
        std::lock_guard lock(mu);
        released = true;
    }
    changed.notify_all();
    finishStop();
    EXPECT_EQ(messages.boxes, std::vector<Box>{kStopped});
    EXPECT_FALSE(tray.shown);
    EXPECT_EQ(actions(), (QStringList{kBlocks + "sdz1 Filesystem.Unmount {}",
                                      kBlocks + "sdz2 Filesystem.Unmount {}",
                                      kDrives + "Q5 Drive.PowerOff {}"}));
    // Stop is offered again.
    tray.onMenu = [] { return 0u; };
    click(WM_RBUTTONUP);
    EXPECT_TRUE(tray.menus.back().items[2].enabled);
}

// Exit while the daemon still holds a stop (the user has not answered its question yet): the
// program ends after the frame's short wait, and the stop ends on its own afterwards, its answer
// reaching no one.
TEST_F(Shelf, ExitWithAStopPendingEndsAfterAShortWaitAndTheStopEndsAlone) {
    useDrives({player()});
    start();
    std::mutex mu;
    std::condition_variable changed;
    bool held = false, released = false, answered = false;
    bus.fake.beforeAnswer = [&](const QString& member) {
        if (member != "Unmount") return;
        std::unique_lock lock(mu);
        if (held) return;
        held = true;
        changed.notify_all();
        // Far longer than the frame's wait: an exit that waits for the stop outlasts it.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        answered = true;
    };
    tray.onMenu = [] { return ID_STOP; };
    PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_RBUTTONUP);
    settle();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
    }
    ASSERT_TRUE(app->MainFrame()->StopRunning());
    const HWND frame = app->MainFrame()->GetSafeHwnd();
    tray.onMenu = [] { return ID_APP_EXIT; };
    PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_RBUTTONUP);
    settle();
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_FALSE(tray.shown);
    app.reset();
    {
        std::lock_guard lock(mu);
        EXPECT_FALSE(answered) << "the exit waited for the daemon's answer";
        released = true;
    }
    changed.notify_all();
    for (int i = 0; i < 3000 && CMainFrame::StopsOutstanding() > 0; ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CMainFrame::StopsOutstanding(), 0);
    settle();
    EXPECT_TRUE(messages.boxes.empty());
    EXPECT_TRUE(actions().contains(kDrives + "Q5 Drive.PowerOff {}")) << "the stop ended alone";
}

TEST_F(Shelf, ADoubleClickRunsStop) {
    useDrives({player()});
    start();
    click(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(tray.menus.empty());
    EXPECT_EQ(actions().value(2), kDrives + "Q5 Drive.PowerOff {}");
    EXPECT_EQ(messages.boxes, std::vector<Box>{kStopped});
    EXPECT_FALSE(tray.shown);
}

// What the drive and the daemon allow: a busy file system stops everything before the drive is
// touched, a drive that cannot power off is ejected, and one that can do neither is not stopped.
TEST_F(Shelf, AStopTheDriveOrTheDaemonRefusesKeepsTheIcon) {
    struct Case {
        const char* name;
        bool canPowerOff, ejectable;
        QMap<QString, QString> failOn;
        QStringList actions;
        bool stopped;
    };
    const QString unmount1 = kBlocks + "sdz1 Filesystem.Unmount {}";
    const QString unmount2 = kBlocks + "sdz2 Filesystem.Unmount {}";
    const Case cases[] = {
        {"busy",
         true,
         true,
         {{"Unmount", "org.freedesktop.UDisks2.Error.DeviceBusy"}},
         {unmount1},
         false},
        {"eject only", false, true, {}, {unmount1, unmount2, kDrives + "Q5 Drive.Eject {}"}, true},
        {"neither", false, false, {}, {unmount1, unmount2}, false},
        {"power-off not authorised",
         true,
         true,
         {{"PowerOff", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"}},
         {unmount1, unmount2, kDrives + "Q5 Drive.PowerOff {}"},
         false},
    };
    useDrives({player()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.fake.drives[0].canPowerOff = c.canPowerOff;
        bus.fake.drives[0].ejectable = c.ejectable;
        bus.fake.failOn = c.failOn;
        remount();
        tray = TestTray();
        messages.boxes.clear();
        start();
        pick(ID_STOP);
        EXPECT_EQ(actions(), c.actions);
        EXPECT_EQ(tray.shown, !c.stopped);
        EXPECT_EQ(messages.boxes, std::vector<Box>{c.stopped ? kStopped : kCannotStop});
        app.reset();
    }
}

// The player leaves while its menu is open: nothing is asked of the daemon.
TEST_F(Shelf, ThePlayerUnpluggedBetweenTheMenuAndTheCommandIsDisconnected) {
    useDrives({player()});
    start();
    tray.onMenu = [this] {
        useDrives({cardReader()});
        return ID_STOP;
    };
    click(WM_RBUTTONUP);
    EXPECT_EQ(messages.boxes, std::vector<Box>{kDisconnected});
    EXPECT_TRUE(bus.fake.taken().isEmpty());
    EXPECT_FALSE(tray.shown);
    EXPECT_EQ(output(), "Failed to open () = 259");

    // A fixed disk with the player's identity is never stopped either.
    useDrives({fixedPlayer()});
    messages.boxes.clear();
    PostMessageW(app->MainFrame()->GetSafeHwnd(), WM_COMMAND, ID_STOP, 0);
    settle();
    EXPECT_EQ(messages.boxes, std::vector<Box>{kDisconnected});
    EXPECT_TRUE(bus.fake.taken().isEmpty());
}

// The first player leaves while its disk is being named: it fails to open, and the next player is
// the one stopped.
TEST_F(Shelf, AMemberThatNoLongerOpensIsPassedOver) {
    const std::string second =
        "K=" + dir + "/f:removable:vendor=TALMO:product=Q5 Player:serial=SN0009:dev=/dev/sdy1";
    useDrives({player(), second});
    start();
    bool unplugged = false;
    bus.fake.beforeAnswer = [&](const QString& member) {
        if (member != "ResolveDevice" || unplugged) return;
        unplugged = true;
        std::ofstream(dir + "/drives.txt", std::ios::trunc) << second << "\n";
    };
    pick(ID_STOP);
    EXPECT_EQ(output(),
              "Attempting to open /dev/sdz\nFAILED to open /dev/sdz\n"
              "Attempting to open /dev/sdy1\nDeviceName = (/dev/sdy1)\n");
    EXPECT_EQ(actions(), (QStringList{kBlocks + "sdy1 Filesystem.Unmount {}",
                                      kDrives + "Other Drive.PowerOff {}"}));
    EXPECT_EQ(messages.boxes, std::vector<Box>{kStopped});
}

// Every member gone by the time it is opened: the last one tried and the error are printed.
TEST_F(Shelf, NoMemberOpensIsDisconnected) {
    useDrives({player()});
    start();
    bus.fake.beforeAnswer = [&](const QString& member) {
        if (member == "ResolveDevice") std::ofstream(dir + "/drives.txt", std::ios::trunc);
    };
    pick(ID_STOP);
    EXPECT_EQ(
        output(),
        "Attempting to open /dev/sdz\nFAILED to open /dev/sdz\nFailed to open (/dev/sdz) = 2");
    EXPECT_EQ(messages.boxes, std::vector<Box>{kDisconnected});
    EXPECT_TRUE(actions().isEmpty());
}

// A drive the volume layer will not stop (a folder with no device) still opens as the player's
// interface: the lines name its folder, and the stop is refused without a call.
TEST_F(Shelf, APlayerWithoutADeviceCannotBeStopped) {
    useDrives({"E=" + dir + "/e:removable:vendor=TALMO:product=Q5 Player:serial=SN0001"});
    start();
    pick(ID_STOP);
    EXPECT_EQ(messages.boxes, std::vector<Box>{kCannotStop});
    EXPECT_EQ(output(), "Attempting to open " + dir + "/e\nDeviceName = (" + dir + "/e)\n");
    EXPECT_TRUE(bus.fake.taken().isEmpty());
    EXPECT_TRUE(tray.shown);
}

TEST_F(Shelf, WithoutATrayHostTheIconAppearsWhenOneDoes) {
    tray.available = false;
    useDrives({player()});
    start();
    EXPECT_FALSE(tray.shown);
    tray.available = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!tray.shown && std::chrono::steady_clock::now() < until) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(tray.shown);
    EXPECT_EQ(tray.adds, 1);

    // A player gone before a tray appears leaves nothing to show.
    app.reset();
    tray = TestTray();
    tray.available = false;
    start();
    useDrives({});
    tray.available = true;
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < later) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(tray.shown);
}

// Exit from the menu, and Quit from the About box (after OK has closed it once), remove the icon
// and end the event loop with 0.
TEST_F(Shelf, ExitFromTheMenuOrTheAboutBoxEndsTheProgram) {
    enum class Way { Menu, AboutQuit };
    for (Way way : {Way::Menu, Way::AboutQuit}) {
        SCOPED_TRACE(way == Way::Menu ? "menu" : "about box");
        useDrives({player()});
        tray = TestTray();
        start();
        ASSERT_TRUE(tray.shown);
        const HWND frame = app->MainFrame()->GetSafeHwnd();
        std::vector<QString> seen;  // the About box's title and text, each time it opened
        int aboutsShown = 0;
        QTimer watcher;
        watcher.setInterval(20);
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) return;
            seen.push_back(box->windowTitle());
            for (QLabel* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    seen.push_back(label->text());
                else
                    EXPECT_FALSE(label->pixmap().isNull());
            // OK the first time, which keeps the program; Quit the second.
            const QString button = ++aboutsShown == 1 ? "OK" : "Quit";
            for (QPushButton* b : box->findChildren<QPushButton*>())
                if (b->text() == button) b->click();
        });
        if (way == Way::Menu) {
            tray.onMenu = [] { return ID_APP_EXIT; };
        } else {
            watcher.start();
            tray.onMenu = [&] { return tray.menus.size() <= 2 ? ID_APP_ABOUT : ID_APP_EXIT; };
        }
        QTimer::singleShot(0, [&] {
            PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_RBUTTONUP);
            if (way == Way::AboutQuit)
                // A second About box after the first was closed with OK.
                QTimer::singleShot(300, [&] {
                    if (IsWindow(frame))
                        PostMessageW(trayWindow(), WM_TRAY_NOTIFY, IDR_TRAYMENU, WM_RBUTTONUP);
                });
        });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(10000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        watcher.stop();
        guard.stop();
        EXPECT_FALSE(tray.shown);
        EXPECT_EQ(tray.deletes, 1);
        EXPECT_FALSE(IsWindow(frame));
        EXPECT_EQ(FindWindowW(nullptr, u"QuillsoundTrayWnd"), nullptr);
        if (way == Way::AboutQuit) {
            EXPECT_EQ(aboutsShown, 2);
            ASSERT_EQ(seen.size(), 4u);
            EXPECT_EQ(seen[0], "About Quillsound");
            EXPECT_EQ(seen[1], "Quillsound Version 1.0");
        }
        EXPECT_TRUE(messages.boxes.empty());
        app.reset();
    }
}

// Starts a program with its standard output on a pipe; its process id, or -1.
pid_t spawnWithOutput(const std::string& program, int& outFd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    outFd = fds[0];
    return pid;
}

std::string drain(int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// One copy at a time: a second one, in this process or another, ends at once with 0 and makes no
// window.
TEST_F(Shelf, ASecondCopyEndsAtOnce) {
    useDrives({player()});
    start();
    CQsShelfApp second(tray, messages, out);
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_EQ(second.MainFrame(), nullptr);
    EXPECT_EQ(tray.adds, 1);
    app.reset();

    const std::string program = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/QsShelfApp";
    int firstOut = -1;
    const pid_t first = spawnWithOutput(program, firstOut);
    ASSERT_GT(first, 0);
    // Its tray window answers once it runs.
    bool found = false;
    for (int i = 0; i < 500 && !found; ++i) {
        found = FindWindowW(nullptr, u"QuillsoundTrayWnd") != nullptr;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(found);

    int secondOut = -1;
    const auto began = std::chrono::steady_clock::now();
    const pid_t copy = spawnWithOutput(program, secondOut);
    ASSERT_GT(copy, 0);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(copy, &status, 0, &usage), copy);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Within a second of its own time; the clock on the wall also counts the waits a busy test
    // machine adds, so it only shows that nothing kept the copy alive.
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(seconds, 1.0);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(drain(secondOut), "");

    // The first one still runs, without a tray host to show its icon in.
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);
    kill(first, SIGTERM);
    waitpid(first, &status, 0);
    drain(firstOut);
}

// The desktop's tray without a tray host (the offscreen platform has none): an add fails quietly.
TEST_F(Shelf, TheDesktopsTrayWithoutAHostRefusesTheIcon) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray host is running here";
    QtTrayHost host;
    NotifyIconRecord record;
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.icon = IDI_INFORMATION;
    record.tip = u"Quillsound device is plugged in";
    EXPECT_FALSE(host.NotifyIcon(NIM_ADD, record));
    EXPECT_FALSE(host.NotifyIcon(NIM_DELETE, record));
}

}  // namespace
