// The agent's frame in this process on Qt's offscreen platform, with a tray of the test's own, a
// drive table the tests rewrite, a stand-in main program window and the stand-in UDisks2 daemon:
// detection brings the main program up only for the brand's detected models, the tray menu and
// double click run their commands, the credits open once, and the eject reaches only the player.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "agent_app.h"
#include "agent_ids.h"
#include "bundle_texts.h"
#include "common/resource_module.h"
#include "control_wrappers.h"
#include "credit_dlg.h"
#include "download_dlg.h"
#include "fake_udisks.h"
#include "link_select_dlg.h"
#include "qt_message_pump.h"
#include "utils.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/tray.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using namespace agent;
using namespace talmo::tray;
namespace fs = std::filesystem;

class TestTray : public ITrayHost {
  public:
    bool NotifyIcon(DWORD message, const NotifyIconRecord& r) override {
        if (message == NIM_ADD) {
            if (!available || shown) return false;
            shown = true;
            record = r;
            return true;
        }
        if (message == NIM_DELETE && shown) {
            shown = false;
            return true;
        }
        return false;
    }
    UINT TrackPopupMenu(const PopupMenu& menu) override {
        menus.push_back(menu);
        return onMenu ? onMenu() : 0;
    }
    bool available = true;
    bool shown = false;
    NotifyIconRecord record;
    std::vector<PopupMenu> menus;
    std::function<UINT()> onMenu;
};

// The main program's hidden window, as far as the agent sees it: it counts the show requests.
int g_shows = 0;
LRESULT CALLBACK mainProgramProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == UWM_MAIN_SHOW) ++g_shows;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const char kMenu[] =
    "popup\tTray\n\titem\t32772\t&Open Talmo Hub\n\tseparator\n\titem\t32797\tCheck\n"
    "\titem\t32778\t&Eject\n\tseparator\n\titem\t32771\t&Credits\n\titem\t32779\tE&xit\nend\n";

class Agent : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "agent_ui_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        qApp->setQuitOnLastWindowClosed(false);
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        char tmpl[] = "/tmp/talmo-agent-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* folder : {"/e", "/f", "/g", "/cache", "/run"})
            fs::create_directories(dir + folder);
        fs::permissions(dir + "/run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        setenv("TALMO_TRACE", (dir + "/trace.txt").c_str(), 1);
        const std::u16string cache = *talmo::fs::toWindows(dir + "/cache");
        std::u16string escaped;
        for (char16_t c : cache) {
            if (c == u'\\') escaped += u'\\';
            escaped += c;
        }
        ASSERT_EQ(talmo::registry::importText(
                      u"Windows Registry Editor Version 5.00\n\n"
                      u"[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                      u"Explorer\\Shell Folders]\n\"cache\"=\"" +
                      escaped + u"\"\n"),
                  ERROR_SUCCESS);
        setenv("TALMO_DRIVES", ("@" + dir + "/drives.txt").c_str(), 1);
        useDrives({});
        ASSERT_TRUE(bus.start());
        auto bundle = std::make_shared<talmo::resources::Bundle>();
        bundle->strings = {{104, u"Talmo Hub"},
                           {148, u"Version %d.%d.%d.%d"},
                           {57344, u"Talmo Hub Agent"},
                           {157, u"S157"},
                           {196, u"S196"},
                           {197, u"S197 %s"},
                           {198, u"S198"},
                           {199, u"S199"},
                           {200, u"S200"},
                           {201, u"S201"}};
        bundle->raw = {{u"#200", u"#4", kMenu},
                       {u"#174", u"#23", "<html><body><p>Made by the team.</p></body></html>"},
                       {u"#100", u"#5", "0\tCredits\n"}};
        talmo::resources::install(bundle);
        g_shows = 0;
    }
    void TearDown() override {
        frame.reset();
        if (mainWindow) DestroyWindow(mainWindow);
        talmo::resources::install(nullptr);
        pump.reset();
        unsetenv("TALMO_DRIVES");
        unsetenv("TALMO_TRACE");
        talmo::fs::refreshDrives();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void useDrives(const std::vector<std::string>& entries) {
        std::ofstream file(dir + "/drives.txt", std::ios::trunc);
        for (const std::string& e : entries)
            file << e << "\n";
        file.close();
        talmo::fs::refreshDrives();
        settle();
    }
    static void settle() {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            if (talmo::thread::pumpPendingMessages().handled == 0) break;
        }
    }
    void start() {
        frame = std::make_unique<CMainFrame>(tray);
        ASSERT_TRUE(frame->CreateAgentWindow());
        settle();
    }
    // The stand-in main program.
    void runMainProgram() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &mainProgramProc;
        wc.lpszClassName = kMainProgramClass;
        RegisterClassW(&wc);
        mainWindow = CreateWindowExW(0, kMainProgramClass, u"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr);
        ASSERT_NE(mainWindow, nullptr);
    }
    void click(LPARAM mouse) {
        PostMessageW(frame->GetSafeHwnd(), UWM_AGENT_TRAY_NOTIFY, IDR_TRAY_MENU, mouse);
        settle();
    }
    std::string trace() const { return readAll(dir + "/trace.txt"); }
    QStringList actions() {
        QStringList out;
        for (const QString& call : bus.fake.taken())
            if (!call.contains("ResolveDevice") && !call.contains("GetManagedObjects")) out << call;
        return out;
    }
    std::string drive(char letter, const char* type, const char* vendor, const char* product,
                      const char* dev = "") const {
        std::string e = std::string(1, letter) + "=" + dir + "/" + char(letter - 'A' + 'a') + ":" +
                        type + ":vendor=" + vendor + ":product=" + product;
        if (*dev) e += std::string(":dev=") + dev;
        return e;
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    talmo::testkit::PrivateUDisksBus bus;
    TestTray tray;
    std::unique_ptr<CMainFrame> frame;
    HWND mainWindow = nullptr;
    std::string dir;
};

TEST_F(Agent, PluggedDrivesBringTheMainProgramUpOnlyForTheDetectedModels) {
    const struct {
        const char* what;
        const char* type;
        const char* vendor;
        const char* product;
        const char16_t* autodevice;  // null: missing
        int shows;
    } cases[] = {
        {"padded product", "removable", "Talmo", "Q5 20XB         ", nullptr, 1},
        {"first model, autodevice missing", "removable", "Talmo", "TALMO Q5", nullptr, 1},
        {"first model, autodevice 1", "removable", "TALMO", "TALMO Q5", u"00000001", 1},
        {"autodevice 0", "removable", "Talmo", "TALMO Q5", u"00000000", 0},
        {"autodevice 2", "removable", "Talmo", "TALMO Q5", u"00000002", 0},
        {"another vendor", "removable", "Generic", "Q5 20XB", nullptr, 0},
        {"a model not detected", "removable", "Talmo", "Q5 20XA", nullptr, 0},
        {"a fixed drive", "fixed", "Talmo", "Q5 20XB", nullptr, 0},
    };
    runMainProgram();
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        talmo::registry::importText(
            std::u16string(u"Windows Registry Editor Version 5.00\n\n"
                           u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n") +
            (c.autodevice ? u"\"autodevice\"=dword:" + std::u16string(c.autodevice)
                          : std::u16string(u"\"autodevice\"=-")) +
            u"\n");
        g_shows = 0;
        useDrives({drive('E', c.type, c.vendor, c.product)});
        EXPECT_EQ(g_shows, c.shows);
        // Its removal does nothing.
        useDrives({});
        EXPECT_EQ(g_shows, c.shows);
    }
}

TEST_F(Agent, OnlyTheLowestLetterOfAnArrivalIsAsked) {
    runMainProgram();
    start();
    useDrives(
        {drive('E', "removable", "Generic", "Stick"), drive('F', "removable", "Talmo", "Q5 20XB")});
    g_shows = 0;
    const auto arrive = [&](DWORD mask) {
        DEV_BROADCAST_VOLUME record{};
        record.dbcv_size = sizeof record;
        record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
        record.dbcv_unitmask = mask;
        SendMessageW(frame->GetSafeHwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                     reinterpret_cast<LPARAM>(&record));
        settle();
    };
    arrive((1u << 4) | (1u << 5));  // E and F: E is asked
    EXPECT_EQ(g_shows, 0);
    arrive(1u << 5);
    EXPECT_EQ(g_shows, 1);
    arrive((1u << 5) | (1u << 4) | (1u << 20));  // F, E, U: still E
    EXPECT_EQ(g_shows, 1);
    // Other events and records are passed over.
    SendMessageW(frame->GetSafeHwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    SendMessageW(frame->GetSafeHwnd(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_EQ(g_shows, 1);
}

TEST_F(Agent, OpenMainProgramShowsTheRunningOneOrStartsProgramPath) {
    start();
    // No main program, no ProgramPath: nothing.
    SendMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_OPEN_MAIN, 0);
    // ProgramPath names a script that leaves a mark each time it runs.
    const std::string script = dir + "/start-hub";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho started >> '" << dir << "/marks'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    std::u16string path = *talmo::fs::toWindows(script), escaped;
    for (char16_t c : path) {
        if (c == u'\\') escaped += u'\\';
        escaped += c;
    }
    ASSERT_EQ(talmo::registry::importText(u"Windows Registry Editor Version 5.00\n\n"
                                          u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n"
                                          u"\"ProgramPath\"=\"" +
                                          escaped + u"\"\n"),
              ERROR_SUCCESS);
    SendMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_OPEN_MAIN, 0);
    for (int i = 0; i < 1500 && readAll(dir + "/marks").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readAll(dir + "/marks"), "started\n");
    // With the main program running it is shown, and nothing is started.
    runMainProgram();
    SendMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_OPEN_MAIN, 0);
    settle();
    EXPECT_EQ(g_shows, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readAll(dir + "/marks"), "started\n");
}

TEST_F(Agent, TheTrayMenuAndTheDoubleClick) {
    runMainProgram();
    start();
    ASSERT_TRUE(tray.shown);
    EXPECT_EQ(tray.record.tip, u"Talmo Hub");
    EXPECT_EQ(tray.record.uID, IDR_TRAY_MENU);
    EXPECT_EQ(tray.record.uCallbackMessage, UWM_AGENT_TRAY_NOTIFY);

    // A right click shows submenu 0 with 32772 the default; the command picked reaches the frame.
    tray.onMenu = [] { return ID_TRAY_OPEN_MAIN; };
    click(WM_RBUTTONUP);
    ASSERT_EQ(tray.menus.size(), 1u);
    const PopupMenu& menu = tray.menus[0];
    ASSERT_EQ(menu.items.size(), 7u);
    EXPECT_EQ(menu.items[menu.defaultPosition].command, ID_TRAY_OPEN_MAIN);
    EXPECT_EQ(menu.items[0].text, u"&Open Talmo Hub");
    EXPECT_EQ(menu.items[1].command, 0u);
    EXPECT_EQ(g_shows, 1);

    // A double click sends the default: by command ...
    click(WM_LBUTTONDBLCLK);
    EXPECT_EQ(g_shows, 2);
    // ... or by position: the update check, which reports (no update host here: not fetched).
    ASSERT_TRUE(frame->Tray()->SetMenuDefaultItem(2, TRUE));
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    click(WM_LBUTTONDBLCLK);
    unsetenv("TALMO_MESSAGE_ANSWER");
    EXPECT_EQ(g_shows, 2);
    EXPECT_NE(trace().find("Program update check: installed"), std::string::npos);
    EXPECT_NE(trace().find("AgentMessageBox: "), std::string::npos);
    // Another icon's clicks are not ours.
    PostMessageW(frame->GetSafeHwnd(), UWM_AGENT_TRAY_NOTIFY, 201, WM_RBUTTONUP);
    settle();
    EXPECT_EQ(tray.menus.size(), 1u);

    // Without the menu the right click does nothing, and the double click still sends the
    // default set by command.
    talmo::resources::install(std::make_shared<talmo::resources::Bundle>());
    frame->Tray()->SetMenuDefaultItem(ID_TRAY_OPEN_MAIN, FALSE);
    click(WM_RBUTTONUP);
    EXPECT_EQ(tray.menus.size(), 1u);
    click(WM_LBUTTONDBLCLK);
    EXPECT_EQ(g_shows, 3);
}

TEST_F(Agent, WithoutATrayHostTheIconComesWhenOneAppears) {
    tray.available = false;
    start();
    EXPECT_FALSE(tray.shown);
    EXPECT_FALSE(frame->Tray()->IsShown());
    tray.available = true;
    // The icon is tried again each second: whole seconds of room for a busy machine.
    for (int i = 0; i < 1000 && !tray.shown; ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(tray.shown);
}

TEST_F(Agent, TheCreditsOpenOnceWithTheMainProgramsVersion) {
    start();
    // Every dialog seen, and the most shown at once; each is closed once it has been up a while
    // (a second one opened after the first closed would be counted, not left hanging).
    std::set<QWidget*> seen;
    std::size_t mostAtOnce = 0;
    int ticks = 0;
    QString caption, page;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        ++ticks;
        std::vector<CCreditDlg*> open;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<CCreditDlg*>(w); d && d->isVisible()) open.push_back(d);
        mostAtOnce = std::max(mostAtOnce, open.size());
        for (CCreditDlg* d : open) {
            if (seen.insert(d).second) {
                caption = d->windowTitle();
                page = d->Page()->view()->toPlainText();
                EXPECT_EQ(d->Page()->size(), QSize(554, 280));
            }
            if (ticks % 8 == 0) d->reject();
        }
    });
    watch.start(50);
    PostMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_CREDITS, 0);
    PostMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_CREDITS, 0);
    for (int i = 0; i < 150; ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watch.stop();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(mostAtOnce, 1u);
    // tHub beside the agent (the build's bin/) carries the project's version.
    EXPECT_EQ(caption.toStdString(), "Credits - Version " TALMO_TEST_VERSION " (UNICODE)");
    EXPECT_TRUE(page.contains("Made by the team."));
    EXPECT_FALSE(frame->CreditsOpen());
    EXPECT_TRUE(fs::is_empty(dir + "/cache"));
}

// The agent's dialogs in Korean keep no English label of the bundles (the credits caption and the
// download dialog's button once did).
TEST_F(Agent, InKoreanNoDialogKeepsAnEnglishLabel) {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    const std::string path = std::string(build ? build : ".") + "/bin/tHubKor.lang";
    CResourceModule korean;
    ASSERT_TRUE(korean.Load(*talmo::fs::toWindows(path))) << path;
    const std::set<QString> english = bundletexts::BundleTexts("tHubEng.lang");
    const std::set<QString> other = bundletexts::BundleTexts("tHubKor.lang");
    ASSERT_FALSE(english.empty());
    auto leftovers = [&](const QWidget& window) {
        std::string text;
        for (const QString& t :
             bundletexts::EnglishLeftovers(bundletexts::ShownTexts(window), english, other))
            text += "\"" + t.toStdString() + "\" ";
        return text;
    };
    CCreditDlg credits;
    EXPECT_EQ(leftovers(credits), "");
    CProgramDownloadDlg program(u"http://127.0.0.1:9/setup.run", u"setup.run", u"");
    EXPECT_EQ(leftovers(program), "");
    CFirmwareDownloadDlg firmware(u"http://127.0.0.1:9/image.bin", u"image.bin", u"");
    EXPECT_EQ(leftovers(firmware), "");
    // The toolkit's standard buttons too: the mirror choice and the questions' boxes.
    agent::CLinkSelectDlg mirrors({{u"", u"http://127.0.0.1:9/a", u"Seoul"}});
    EXPECT_EQ(leftovers(mirrors), "");
    std::string boxes;
    for (const QString& t :
         bundletexts::EnglishLeftovers(bundletexts::MessageBoxTexts(), english, other))
        boxes += "\"" + t.toStdString() + "\" ";
    EXPECT_EQ(boxes, "");
    // Every button has a text to show.
    for (QWidget* dialog : {static_cast<QWidget*>(&program), static_cast<QWidget*>(&firmware)})
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            EXPECT_FALSE(button->text().isEmpty()) << button->objectName().toStdString();
}

// Every eject ends with a message: no player, the player stopped, or why it was not.
TEST_F(Agent, TheEjectStopsOnlyTheBrandsPlayer) {
    start();
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    // No player: no call.
    useDrives({drive('F', "removable", "Generic", "Stick", "/dev/sdy1")});
    SendMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_EJECT, 0);
    settle();
    EXPECT_TRUE(actions().isEmpty()) << actions().join("\n").toStdString();
    EXPECT_NE(trace().find("AgentMessageBox: S157\n"), std::string::npos) << trace();

    // E is the player (any model of the brand's), F another vendor's stick, G a fixed disk
    // answering the player's identity.
    useDrives({drive('E', "removable", "Talmo", "Q5 20XA", "/dev/sdz1"),
               drive('F', "removable", "Generic", "Stick", "/dev/sdy1"),
               drive('G', "fixed", "Talmo", "Q5 20XB", "/dev/sdy1")});
    SendMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_EJECT, 0);
    settle();
    const QStringList calls = actions();
    const QString blocks = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
    EXPECT_TRUE(calls.contains(blocks + "sdz1 Filesystem.Unmount {}"))
        << calls.join("\n").toStdString();
    EXPECT_TRUE(
        calls.contains(QStringLiteral("/org/freedesktop/UDisks2/drives/Q5 Drive.PowerOff {}")))
        << calls.join("\n").toStdString();
    for (const QString& call : calls)
        EXPECT_FALSE(call.contains("sdy") || call.contains("Other")) << call.toStdString();
    EXPECT_NE(trace().find("AgentMessageBox: S196\n"), std::string::npos) << trace();

    // The daemon refuses the power-off: the user is told why.
    bus.fake.blocks[1].mountPoints = {"/media/user/Q5"};
    bus.fake.failOn = {{"PowerOff", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"}};
    SendMessageW(frame->GetSafeHwnd(), WM_COMMAND, ID_TRAY_EJECT, 0);
    settle();
    EXPECT_NE(trace().find("AgentMessageBox: S197 S199\n"), std::string::npos) << trace();
    unsetenv("TALMO_MESSAGE_ANSWER");
}

}  // namespace
