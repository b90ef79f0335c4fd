// The download dialogs and the program update in this process on Qt's offscreen platform, with
// the loopback server as the update service, a stand-in main program window, scripted answers
// and an installer script that records its arguments.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent_ids.h"
#include "agent_settings.h"
#include "app_services.h"
#include "common/resources.h"
#include "common/skin_progress_ctrl.h"
#include "download_dlg.h"
#include "link_select_dlg.h"
#include "loopback_server.h"
#include "main_frame.h"
#include "qt_message_pump.h"
#include "talmo/testkit/command.h"
#include "update_info.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/tray.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using namespace agent;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talmo::testkit::run;

// Accepts every icon call, so the frame's icon counts as placed, and answers each menu with 0, no
// command picked. These tests drive the frame through its handlers and messages, not through the
// tray.
class QuietTray : public talmo::tray::ITrayHost {
  public:
    bool NotifyIcon(DWORD, const talmo::tray::NotifyIconRecord&) override { return true; }
    UINT TrackPopupMenu(const talmo::tray::PopupMenu&) override { return 0; }
};

// A window procedure is a plain function and cannot reach the fixture, so the count is a global.
// SetUp puts it back to 0 for each test.
int g_closes = 0;
LRESULT CALLBACK mainProgramProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == UWM_MAIN_CLOSE) ++g_closes;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A file that is not there reads as an empty string. The polling loops depend on this: they read
// the installer's log and the server's request list before either may exist.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The term i * 7 repeats every 256 bytes, and i / 1013 shifts it by one in each further block of
// 1013. Byte 1013 is (7091 + 1) & 0xFF = 180, where the first term alone would give 179. A
// dropped, doubled or swapped piece of a download therefore shows up when compared.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 1013) & 0xFF);
    return s;
}

// The search goes on one character after each hit, so overlapping hits count too. `what` is
// matched as plain text anywhere: "S171" is found whatever follows it, and tests that care about
// the end of a message add the "\n".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Gives each test a folder of its own holding the registry, cache, temporary files, trace and
// server data. A test sets the routes and the scripted answers, runs a dialog or a check, and then
// reads the outcome from the trace, the cache folder, the server's request list and the
// installer's log.
class Update : public ::testing::Test {
  protected:
    void SetUp() override {
        // One QApplication serves every test that runs in the process and is left in place at the
        // end. It keeps references to argc and argv, so both are static and outlive this call.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "agent_update_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        // Tests close one dialog and open the next; without this, closing the last visible window
        // would ask the application to quit and end later event loops.
        qApp->setQuitOnLastWindowClosed(false);
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/talmo-agentu-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* folder : {"/cache", "/run", "/tmp", "/bin"})
            fs::create_directories(dir + folder);
        fs::permissions(dir + "/run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        // Comes after TALMO_REGISTRY is set and before the first values() call, so that the
        // settings below land in this test's own store.
        talmo::registry::reopenStore();
        setenv("TALMO_TRACE", (dir + "/trace.txt").c_str(), 1);
        // An answer inherited from the environment would answer the message boxes that some tests
        // want to see and click themselves.
        unsetenv("TALMO_MESSAGE_ANSWER");
        // The server keeps its files under this folder; the tests read its "requests" file to
        // learn what was asked for and when. It has to stand before the settings below, which need
        // its host.
        server = std::make_unique<talmo::httptest::LoopbackServer>(dir + "/server");
        values(u"\"cache\"=\"" + escaped(win(dir + "/cache")) + u"\"\n",
               u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
        values(u"\"updatehost\"=\"" + talmo::toUtf16(server->host()) +
               u"\"\n\"language\"=\"eng\"\n");
        // Most texts are just "S" and their own id, so a line such as "AgentMessageBox: S163" in
        // the trace tells which string was shown. Those with %s also reveal the values filled in.
        auto bundle = std::make_shared<talmo::resources::Bundle>();
        bundle->strings = {{104, u"Talmo Hub"}, {545, u"ENG"},        {168, u""},
                           {169, u""},          {161, u"S161"},       {162, u"S162"},
                           {163, u"S163"},      {164, u"S164"},       {165, u"S165"},
                           {167, u"S167"},      {171, u"S171 %s %s"}, {172, u"S172"},
                           {173, u"S173 %s"},   {179, u"S179"},       {180, u"S180 %s"},
                           {174, u"S174"},      {191, u"S191"},       {192, u"S192 %s"}};
        talmo::resources::install(bundle);
        // The limits are global to the process: first the connection's, then the stall's, in
        // seconds. Tests change them, so each one starts again from 5 and 5.
        SetTransferTimeouts(5, 5);
        g_closes = 0;
    }
    void TearDown() override {
        frame.reset();
        if (mainWindow) DestroyWindow(mainWindow);
        talmo::resources::install(nullptr);
        server.reset();
        pump.reset();
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        unsetenv("TMPDIR");
        std::error_code ec;
        // remove_all cannot empty a folder its owner may not write to, so full access is given
        // back first. With the error code, a failed clean-up does not throw.
        fs::permissions(dir + "/tmp", fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }

    static std::u16string win(const std::string& native) { return *talmo::fs::toWindows(native); }
    // Inside a quoted string of registry text a backslash and a quote each need a backslash before
    // them: C:\a becomes C:\\a.
    static std::u16string escaped(const std::u16string& text) {
        std::u16string out;
        for (char16_t c : text) {
            if (c == u'\\' || c == u'"') out += u'\\';
            out += c;
        }
        return out;
    }
    // Imports `lines` under one key of the current user. Each must be a whole line of registry
    // text ending in a newline; "name"=- deletes a value. Values not named keep what they had, so
    // a test changes one setting without repeating the others.
    void values(const std::u16string& lines,
                const std::u16string& key = u"Software\\Talmo\\Talmo Hub") const {
        ASSERT_EQ(talmo::registry::importText(
                      u"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + key +
                      u"]\n" + lines),
                  ERROR_SUCCESS);
    }
    // Handling a Qt event can post a window message and the other way round, so both queues are
    // drained in turn until a pass handles no message. The limit of 20 passes keeps messages that
    // post themselves again from hanging the test.
    static void settle() {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            if (talmo::thread::pumpPendingMessages().handled == 0) break;
        }
    }
    std::string trace() const { return readAll(dir + "/trace.txt"); }
    std::string url(const std::string& path) const { return "http://" + server->host() + path; }
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir + "/cache"))
            names.push_back(e.path().filename().string());
        // A directory is listed in no particular order; sorting lets the result be compared with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs `action` on the first modal dialog named `name` that shows (polled every 20 ms).
    static void whenShown(const char* name, std::function<void(QWidget*)> action) {
        // The timer has to outlive this call, since the dialog usually opens later, inside a modal
        // loop. It deletes itself after its one shot. `name` is kept as a bare pointer, so pass a
        // literal; null takes whichever modal dialog comes first.
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, name, action] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || (name && w->objectName() != QLatin1String(name))) return;
            // Stopped before the action, because the action may itself process events, and a
            // running timer would then call it a second time on the same dialog.
            timer->stop();
            timer->deleteLater();
            action(w);
        });
        timer->start(20);
    }

    void start() {
        frame = std::make_unique<CMainFrame>(tray);
        ASSERT_TRUE(frame->CreateAgentWindow());
        settle();
    }
    void runMainProgram() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &mainProgramProc;
        wc.lpszClassName = kMainProgramClass;
        // When an earlier test in the process has registered the class, this call may fail. The
        // result is ignored because the class then already has the same window procedure.
        RegisterClassW(&wc);
        mainWindow = CreateWindowExW(0, kMainProgramClass, u"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr);
        ASSERT_NE(mainWindow, nullptr);
    }
    // A program carrying a version note, as the installed main program.
    void installedVersion(std::initializer_list<unsigned> parts) {
        // Builds an ELF note: name size 6 ("Talmo" and its NUL), data size 16, type 1, the name
        // padded to 8 bytes, then the data. The stated 16 bytes hold four numbers of 4 bytes, so
        // `parts` must have exactly four.
        std::string bytes;
        const auto put = [&](unsigned n) {
            // Low byte first: 10 is written as 0A 00 00 00.
            for (int i = 0; i < 4; ++i)
                bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
        };
        put(6);
        put(16);
        put(1);
        // The length is given because the constructor without it would stop at the first NUL and
        // lose the padding.
        bytes += std::string("Talmo\0\0\0", 8);
        for (unsigned n : parts)
            put(n);
        std::ofstream(dir + "/bin/note", std::ios::binary) << bytes;
        // With the former file gone, the check below proves that objcopy made a new one, not that
        // an older version was left behind.
        fs::remove(dir + "/bin/tHub");
        run("objcopy --add-section .note.talmo.version=" + dir + "/bin/note /bin/true " + dir +
            "/bin/tHub 2>&1");
        ASSERT_TRUE(fs::exists(dir + "/bin/tHub"));
        values(u"\"ProgramPath\"=\"" + escaped(win(dir + "/bin/tHub")) + u"\"\n");
    }
    // The installer: a script that records its arguments.
    std::string installer() const {
        // Without arguments the line is just "run:". Lines are appended, so a second run would
        // leave a second one for acceptedUpdate to count.
        return "#!/bin/sh\nprintf 'run:%s\\n' \"$*\" >> " + dir + "/installer.log\n";
    }
    std::string digest(const std::string& bytes) const {
        std::ofstream(dir + "/digest.bin", std::ios::binary) << bytes;
        // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
        return run("sha256sum " + dir + "/digest.bin").substr(0, 64);
    }
    // `extra` is added at the end of the same section and must bring its own newline, for instance
    // "beta = 1\n". Without a sha256 line there, the description carries no digest.
    std::string updateInf(const std::string& version, const std::string& extra = "") const {
        return "[TALMO_HUB]\nversion = " + version + "\ninfo = Talmo Hub\ntarget = setup.run\n" +
               "url = " + url("/dl/setup.run") + "\nhistory = " + url("/dl/notes.txt") + "\n" +
               extra;
    }
    // Runs the check and lets queued work finish.
    void check(BOOL report) {
        // The handler is called directly, not through the message queue, so its boxes and dialogs
        // run inside this call. It returns once they are answered, and the tests can look at the
        // outcome straight away.
        frame->OnCheckProgramUpdate(nullptr, report);
        settle();
    }
    bool frameAlive() const { return frame->GetSafeHwnd() != nullptr; }

    // An accepted update whose installer matches its digest: the main program is asked to close,
    // the installer runs once, with the notes' path when `notes`, and the agent closes.
    void acceptedUpdate(const char16_t* language, bool notes) {
        start();
        runMainProgram();
        installedVersion({1, 0, 0, 0});
        const std::string script = installer();
        // Only the language differs between the callers. The description is served under /q5/eng/
        // for both, while the release notes depend on the language.
        values(u"\"language\"=\"" + std::u16string(language) + u"\"\n");
        server->setRoutes(
            {{"/q5/eng/update.inf", updateInf("1.2.0.0", "sha256 = " + digest(script) + "\n")},
             {"/dl/setup.run", script},
             {"/dl/notes.txt", "release notes"}});
        setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
        check(FALSE);
        // The installer's line is whole once it ends; a loaded machine may take seconds to it.
        for (int i = 0; i < 3000; ++i) {
            const std::string line = readAll(dir + "/installer.log");
            // The log can be seen before its line is complete; the closing newline marks it as
            // whole. The loop gives up after 3000 waits of 10 ms, about 30 seconds, and the checks
            // below then fail.
            if (!line.empty() && line.back() == '\n') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The close was posted before the installer ran; it reaches the main program's window.
        for (int i = 0; i < 3000 && g_closes == 0; ++i) {
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        settle();
        EXPECT_EQ(g_closes, 1);
        const std::string log = readAll(dir + "/installer.log");
        EXPECT_EQ(count(log, "run:"), 1u) << log << trace();
        if (notes) {
            // The installer gets the notes' path in its native form, as its single argument.
            EXPECT_EQ(log, "run:" + dir + "/cache/history(plus).txt\n");
            EXPECT_EQ(readAll(dir + "/cache/history(plus).txt"), "release notes");
        } else {
            EXPECT_EQ(log, "run:\n");
        }
        EXPECT_FALSE(frameAlive());  // the agent closes for the installer
        EXPECT_FALSE(fs::exists(dir + "/cache/setup.run"));
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    std::unique_ptr<talmo::httptest::LoopbackServer> server;
    // The frame is built on this object, so it is declared before the frame and outlives it.
    QuietTray tray;
    std::unique_ptr<CMainFrame> frame;
    HWND mainWindow = nullptr;
    std::string dir;
};

// ---- The dialogs -------------------------------------------------------------------------

TEST_F(Update, CompleteDownloadsEqualTheSource) {
    // 3 MiB and 5 bytes is 3145733, no multiple of a usual buffer size, so the last piece is a
    // short one.
    const std::string data = pattern(3 * 1024 * 1024 + 5);
    server->setRoutes({{"/dl/plain.bin", data}, {"/dl/chunked.bin", data, "chunked"}});
    for (const char* name : {"plain.bin", "chunked.bin"}) {
        CProgramDownloadDlg dialog(talmo::toUtf16(url(std::string("/dl/") + name)),
                                   talmo::toUtf16(name), u"");
        EXPECT_EQ(dialog.DoModal(), IDOK) << name;
        EXPECT_EQ(dialog.m_nStatus, 0) << name;
        std::ofstream(dir + "/source.bin", std::ios::binary) << data;
        // cmp prints nothing when files are equal, so the echo is what tells success from a
        // command that never ran.
        EXPECT_EQ(run("cmp " + dir + "/source.bin " + dir + "/cache/" + name + " && echo same"),
                  "same\n");
        EXPECT_EQ(dialog.m_strSha256, run("sha256sum " + dir + "/cache/" + name).substr(0, 64));
        if (std::string(name) == "chunked.bin") continue;  // no length: no range to span
        // The bar spanned the file; the size line ends with both sizes equal.
        EXPECT_EQ(dialog.Progress()->GetRange(FALSE, nullptr), static_cast<int>(data.size()));
        const std::u16string sizes = dialog.SizesText();
        const std::size_t slash = sizes.find(u" / ");
        ASSERT_NE(slash, std::u16string::npos) << talmo::toUtf8(sizes);
        // Skips the three characters of " / ", so that the text before it is compared with the
        // text after it.
        EXPECT_EQ(sizes.substr(0, slash), sizes.substr(slash + 3));
    }
}

// The kinds of failure differ in status: 2 when the server answers 404, which also shows box 163,
// and 3 when the body falls short of its length or is empty. For "huge" the server announces
// 2000000000 bytes and has 600000 to send.
TEST_F(Update, FailuresKeepNothingAndLeaveTheOlderFile) {
    const std::string data = pattern(600000);
    server->setRoutes({{"/dl/cut", data, "partial"},
                       {"/dl/huge", data, "nolength", 200, {{"Content-Length", "2000000000"}}},
                       {"/dl/missing", "<html>404</html>", "normal", 404},
                       {"/dl/empty", ""}});
    const struct {
        const char* path;
        int status;
        bool box163;
    } rows[] = {{"/dl/cut", 3, false},
                {"/dl/huge", 3, false},
                {"/dl/missing", 2, true},
                {"/dl/empty", 3, false}};
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    for (const auto& row : rows) {
        // Written anew for each row, so that every failure is tested against an older file of the
        // same name.
        std::ofstream(dir + "/cache/image.bin") << "older file";
        // The trace grows through the whole loop, so the boxes of earlier rows are subtracted.
        const std::size_t boxes = count(trace(), "AgentMessageBox: S163");
        CFirmwareDownloadDlg dialog(talmo::toUtf16(url(row.path)), u"image.bin", u"");
        EXPECT_EQ(dialog.DoModal(), IDCANCEL) << row.path;
        EXPECT_EQ(dialog.m_nStatus, row.status) << row.path;
        EXPECT_EQ(readAll(dir + "/cache/image.bin"), "older file") << row.path;
        // Nothing but the older file may be left, which also rules out a partial download under
        // another name.
        EXPECT_EQ(cacheFiles(), std::vector<std::string>{"image.bin"}) << row.path;
        EXPECT_LE(dialog.Progress()->GetPos(), 600000) << row.path;
        EXPECT_EQ(count(trace(), "AgentMessageBox: S163") - boxes, row.box163 ? 1u : 0u)
            << row.path;
    }
}

TEST_F(Update, AStallFailsWithinItsTime) {
    server->setRoutes({{"/dl/stall", pattern(400000), "stall"}});
    // A 1 s stall limit beside a minute's connection limit: the stall ends the download, not
    // before its second, and within whole seconds of the request (room for a busy machine) -
    // long before the connection limit or a library's default stall limit (30 s) could.
    SetTransferTimeouts(60, 1);
    const auto start = Clock::now();
    CFirmwareDownloadDlg dialog(talmo::toUtf16(url("/dl/stall")), u"image.bin", u"");
    // The clock's zero point stands for "not asked yet". The check after the dialog stops the test
    // in that case, since a duration counted from zero would mean nothing.
    Clock::time_point asked{};
    QTimer seen;
    // Runs inside the dialog's own event loop, which DoModal keeps going, and notes when the
    // request first appears at the server.
    QObject::connect(&seen, &QTimer::timeout, [&] {
        if (count(readAll(dir + "/server/requests"), "/dl/stall") == 0) return;
        seen.stop();
        asked = Clock::now();
    });
    seen.start(20);
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    const auto ended = Clock::now();
    EXPECT_EQ(dialog.m_nStatus, 3);
    EXPECT_GE(ended - start, std::chrono::seconds(1));
    ASSERT_NE(asked, Clock::time_point{}) << "the request never reached the server";
    // Measured from the request, so a slow start of the dialog does not count against the limit.
    EXPECT_LT(ended - asked, std::chrono::seconds(10));
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(Update, CancelYesEndsAStallQuicklyAndNoLetsTheFileComplete) {
    const std::string data = pattern(400000);
    server->setRoutes({{"/dl/stall", data, "stall"}, {"/dl/hold", data, "hold"}});
    // A stall limit far beyond the cancel's time, even on a busy machine.
    SetTransferTimeouts(5, 20);
    {
        setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
        CProgramDownloadDlg dialog(talmo::toUtf16(url("/dl/stall")), u"setup.run", u"");
        Clock::time_point asked{};
        // reject() on a running download does not simply close the dialog: it asks box 161 first,
        // and the scripted "yes" confirms it. It fires during DoModal.
        QTimer::singleShot(700, &dialog, [&] {
            asked = Clock::now();
            dialog.reject();
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        // Cancelled (status 1), not failed by the stall limit (status 3), which it comes before.
        long connect = 0, stall = 0;
        GetTransferTimeouts(connect, stall);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(stall));
        EXPECT_EQ(dialog.m_nStatus, 1);
        EXPECT_EQ(dialog.StatusText(), u"S165");
        EXPECT_TRUE(cacheFiles().empty());
    }
    {
        setenv("TALMO_MESSAGE_ANSWER", "no", 1);
        CProgramDownloadDlg dialog(talmo::toUtf16(url("/dl/hold")), u"setup.run", u"");
        // Cancel asked while the download is held half-way, answered No, and then let go on.
        QTimer held;
        QObject::connect(&held, &QTimer::timeout, [&] {
            if (count(readAll(dir + "/server/requests"), "/dl/hold") == 0) return;
            held.stop();
            // The cancel is asked and refused before the server may go on. Released first, the
            // download could finish before the question came up.
            dialog.reject();
            server->release();
        });
        held.start(20);
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(dialog.m_nStatus, 0);
        EXPECT_EQ(readAll(dir + "/cache/setup.run"), data);
    }
    // One question for each block; the trace covers the whole test.
    EXPECT_EQ(count(trace(), "AgentMessageBox: S161"), 2u);
}

// A Cancel confirmed once the whole file is in, while the release notes are fetched: the notes'
// fetch stops at once and the download is reported as complete (the file kept), not cancelled.
TEST_F(Update, ACancelDuringTheReleaseNotesKeepsTheCompleteDownload) {
    const std::string data = pattern(300000);
    server->setRoutes({{"/dl/file", data}, {"/dl/notes", "release notes", "stall"}});
    const long notesStall = 20;
    SetTransferTimeouts(5, notesStall);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    CFirmwareDownloadDlg dialog(talmo::toUtf16(url("/dl/file")), u"image.bin",
                                talmo::toUtf16(url("/dl/notes")));
    // Neither 0 nor 1, so the 0 expected below proves that the dialog wrote the flag itself.
    dialog.m_bHistoryReady = 7;
    Clock::time_point asked{};
    QTimer notesAsked;
    QObject::connect(&notesAsked, &QTimer::timeout, [&] {
        if (count(readAll(dir + "/server/requests"), "/dl/notes") == 0) return;
        notesAsked.stop();
        asked = Clock::now();
        dialog.reject();
    });
    notesAsked.start(20);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The notes' fetch is given up, not run to its stall limit.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(notesStall));
    EXPECT_EQ(dialog.m_nStatus, 0);
    EXPECT_EQ(dialog.m_bHistoryReady, 0);
    EXPECT_EQ(readAll(dir + "/cache/image.bin"), data);
    EXPECT_EQ(cacheFiles(), std::vector<std::string>{"image.bin"});
    // The firmware dialog asks its cancel question with 174, where the program dialog uses 161.
    // The 191 that follows reports the finished download, in a box and in the status line.
    EXPECT_EQ(count(trace(), "AgentMessageBox: S174"), 1u);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S191"), 1u);
    EXPECT_EQ(dialog.StatusText(), u"S191");
}

// The flag starts at 7 in each row. A fetch of the notes turns it into 1; French leaves the 7,
// which shows that the notes were not even tried.
TEST_F(Update, ReleaseNotesOnlyForKoreanEnglishAndJapanese) {
    server->setRoutes({{"/dl/file", "payload"}, {"/dl/notes", "notes"}});
    const struct {
        const char16_t* language;
        int flag;
    } rows[] = {{u"kor", 1}, {u"eng", 1}, {u"jpn", 1}, {u"fre", 7}};
    for (const auto& row : rows) {
        values(u"\"language\"=\"" + std::u16string(row.language) + u"\"\n");
        // The notes of the row before would otherwise make the last check of this row see a file
        // it did not fetch.
        fs::remove(dir + "/cache/history(firmware).txt");
        CFirmwareDownloadDlg dialog(talmo::toUtf16(url("/dl/file")), u"file.bin",
                                    talmo::toUtf16(url("/dl/notes")));
        dialog.m_bHistoryReady = 7;
        ASSERT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(dialog.m_bHistoryReady, row.flag) << talmo::toUtf8(row.language);
        EXPECT_EQ(fs::exists(dir + "/cache/history(firmware).txt"), row.flag == 1);
    }
    EXPECT_EQ(count(readAll(dir + "/server/requests"), "/dl/notes"), 3u);
}

// ---- The program update --------------------------------------------------------------------

TEST_F(Update, OffersOnlyANewerVersion) {
    start();
    installedVersion({1, 2, 0, 1});
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    const struct {
        const char* published;
        BOOL report;
        bool offered;
        bool upToDate;
    } rows[] = {{"1.2.0.1", TRUE, false, true},
                {"1.2.0.1", FALSE, false, false},
                {"1.2.0.2", FALSE, true, false},
                {"1.1.9.9", TRUE, false, true},
                {"1,2,0,2", TRUE, true, false}};
    for (const auto& row : rows) {
        server->setRoutes({{"/q5/eng/update.inf", updateInf(row.published)}});
        const std::string before = trace();
        check(row.report);
        // The trace is only added to, so what follows its former length belongs to this row.
        const std::string added = trace().substr(before.size());
        EXPECT_EQ(added.find("AgentMessageBox: S171") != std::string::npos, row.offered)
            << row.published;
        EXPECT_EQ(added.find("AgentMessageBox: S173 Talmo Hub") != std::string::npos, row.upToDate)
            << row.published;
        EXPECT_EQ(frame->m_bProgramUpdateBusy, 0);
    }
    // 2.0.0.0 is newer than 1.10.0.0 (whose old number, 2000, equalled it).
    installedVersion({1, 10, 0, 0});
    server->setRoutes({{"/q5/eng/update.inf", updateInf("2.0.0.0")}});
    check(FALSE);
    EXPECT_NE(trace().find("AgentMessageBox: S171 Talmo Hub 2.0.0.0"), std::string::npos);
    // No main program: anything is offered.
    values(u"\"ProgramPath\"=\"" + escaped(win(dir + "/bin/none")) + u"\"\n");
    server->setRoutes({{"/q5/eng/update.inf", updateInf("0.0.0.1")}});
    check(FALSE);
    EXPECT_NE(trace().find("AgentMessageBox: S171 Talmo Hub 0.0.0.1"), std::string::npos);
    // A beta other than 1 shows the plain version.
    server->setRoutes({{"/q5/eng/update.inf", updateInf("3.0.0.0", "beta = 2\n")}});
    check(FALSE);
    // The newline matters: it proves that nothing follows the version, whereas the beta below puts
    // " (S172)" there.
    EXPECT_NE(trace().find("AgentMessageBox: S171 Talmo Hub 3.0.0.0\n"), std::string::npos);
    server->setRoutes({{"/q5/eng/update.inf", updateInf("3.0.0.0", "beta = 1\n")}});
    check(FALSE);
    EXPECT_NE(trace().find("AgentMessageBox: S171 Talmo Hub 3.0.0.0 (S172)"), std::string::npos);
    // Nothing was downloaded on a No.
    EXPECT_EQ(count(readAll(dir + "/server/requests"), "/dl/"), 0u);
}

// Junk where the version belongs is no update, even with Yes as the answer to any offer.
TEST_F(Update, AVersionThatIsNoVersionIsNoUpdate) {
    start();
    runMainProgram();
    installedVersion({1, 0, 0, 0});
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    // Each has its own trap: no number at all, a number with letters behind it, a proper version
    // with a word after it, and a number beyond 32 bits (the largest is 4294967295).
    for (const char* published : {"junk", "9junk", "2.0.0.0 beta", "99999999999"}) {
        SCOPED_TRACE(published);
        server->setRoutes(
            {{"/q5/eng/update.inf", updateInf(published)}, {"/dl/setup.run", installer()}});
        // Each row has to add exactly one failure box to those of the rows before it.
        const std::size_t failures = count(trace(), "AgentMessageBox: S167");
        check(TRUE);
        EXPECT_EQ(count(trace(), "AgentMessageBox: S171"), 0u);
        EXPECT_EQ(count(trace(), "AgentMessageBox: S167"), failures + 1);
        EXPECT_EQ(frame->m_bProgramUpdateBusy, 0);
    }
    EXPECT_EQ(g_closes, 0);
    EXPECT_EQ(count(readAll(dir + "/server/requests"), "/dl/"), 0u);
    EXPECT_FALSE(fs::exists(dir + "/installer.log"));
    EXPECT_TRUE(frameAlive());
}

// A description that drips in a byte at a time holds the agent's messages only as long as the
// time-outs allow, and fails as not fetched.
TEST_F(Update, ADrippingDescriptionFailsWithinTheTimeouts) {
    start();
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    talmo::httptest::Route drip{"/q5/eng/update.inf", updateInf("9.0.0.0"), "drip"};
    server->setRoutes({drip});
    SetTransferTimeouts(2, 1);
    const auto begun = Clock::now();
    // The check runs to its end inside this call, so the time measured is the time the agent
    // cannot handle its messages.
    check(TRUE);
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(count(trace(), "AgentMessageBox: S167"), 1u);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S171"), 0u);
    EXPECT_FALSE(fs::exists(dir + "/cache/update.inf"));
}

// No description: "not fetched" when the user asked. No update server set: the user who asked is
// told that none is set and which setting names it (not to check the connection); nothing is
// sent, and automatic checks stay quiet.
TEST_F(Update, NoDescriptionFailsAsNotFetchedAndNoHostNamesTheSettingToSet) {
    start();
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    server->setRoutes({{"/q5/eng/update.inf", "gone", "normal", 404}});
    check(TRUE);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S167"), 1u);
    check(FALSE);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S167"), 1u);
    const std::size_t requests = server->requests().size();
    // Takes the update host away again. The firmware host needs no such step, as SetUp never sets
    // one.
    values(u"\"updatehost\"=-\n\"FirmwareVersion\"=\"1.10\"\n");
    const struct {
        const char* what;
        std::function<void(BOOL)> check;
        const char* setting;
    } rows[] = {
        {"program", [&](BOOL report) { frame->OnCheckProgramUpdate(nullptr, report); },
         "updatehost"},
        {"firmware", [&](BOOL report) { frame->OnCheckFirmwareUpdate(nullptr, report); },
         "firmwarehost"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string told = std::string("AgentMessageBox: S192 ") + row.setting + "\n";
        // The silent check goes first because the trace is counted from the start of the test: 0
        // after this one and 1 after the asked one show which of them spoke.
        row.check(FALSE);
        settle();
        EXPECT_EQ(count(trace(), told), 0u);
        row.check(TRUE);
        settle();
        EXPECT_EQ(count(trace(), told), 1u) << trace();
    }
    EXPECT_EQ(count(trace(), "AgentMessageBox: S167"), 1u);
    EXPECT_EQ(server->requests().size(), requests);  // nothing was sent
    EXPECT_EQ(frame->m_bProgramUpdateBusy, 0);
    EXPECT_EQ(frame->m_bFirmwareUpdateBusy, 0);
}

TEST_F(Update, ASecondRequestDuringTheOfferIsIgnored) {
    start();
    installedVersion({1, 0, 0, 0});
    server->setRoutes({{"/q5/eng/update.inf", updateInf("1.2.0.0")}});
    bool answered = false;
    whenShown(nullptr, [&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        // Posted and handled while the first check still waits in its offer box, so the frame
        // meets a second request in the middle of the first. A single check line and a single
        // request then prove it was dropped.
        PostMessageW(frame->GetSafeHwnd(), UWM_AGENT_CHECK_PROGRAM_UPDATE, 0, 0x10001);
        settle();
        answered = true;
        box->button(QMessageBox::No)->click();
    });
    check(TRUE);
    // Without this, a test in which the offer never appeared would pass the two counts as well.
    EXPECT_TRUE(answered);
    EXPECT_EQ(count(trace(), "Program update check:"), 1u);
    EXPECT_EQ(count(readAll(dir + "/server/requests"), "update.inf"), 1u);
}

// Closing the frame ends the application's event loops for good, so each language runs in a
// test (a process) of its own.
TEST_F(Update, AcceptedUpdateRunsTheVerifiedInstallerWithKoreanNotes) {
    acceptedUpdate(u"kor", true);
}

TEST_F(Update, AcceptedUpdateRunsTheVerifiedInstallerWithoutFrenchNotes) {
    // The description still names notes and the server still has them; the French setting alone
    // leaves the installer without an argument.
    acceptedUpdate(u"fre", false);
}

// Three rounds on the same frame: a digest that does not match, no digest with a scripted No, and
// no digest with the real boxes. The last checks cover all of them: no installer ran, the agent is
// still there and the cache holds no installer.
TEST_F(Update, UnverifiedOrMismatchedInstallersNeverRun) {
    start();
    installedVersion({1, 0, 0, 0});
    const std::string script = installer();
    // A wrong digest: 179, nothing runs, the agent stays.
    server->setRoutes(
        {{"/q5/eng/update.inf", updateInf("1.2.0.0", "sha256 = " + std::string(64, 'b') + "\n")},
         {"/dl/setup.run", script}});
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    check(FALSE);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S179"), 1u);
    // No digest: the question; No runs nothing.
    server->setRoutes({{"/q5/eng/update.inf", updateInf("1.2.0.0")}, {"/dl/setup.run", script}});
    // The answers are used up in order: "yes" accepts the offer, "no" refuses the installer
    // without a digest.
    setenv("TALMO_MESSAGE_ANSWER", "yes,no", 1);
    check(FALSE);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S180 http://" + server->host()), 1u);
    // The question's default is No: Enter on the real box runs nothing either.
    unsetenv("TALMO_MESSAGE_ANSWER");
    int boxes = 0;
    // Each whenShown serves one dialog, so this function sets up the next watch itself. It is
    // captured by reference and has to live until check() has returned and the boxes are done.
    std::function<void(QWidget*)> answer = [&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {  // the download dialog
            // The download dialog is modal as well and takes up the watch. It is left to finish by
            // itself, and the search starts again 20 ms later.
            QTimer::singleShot(20, [&] { whenShown(nullptr, answer); });
            return;
        }
        if (++boxes == 1) {
            whenShown(nullptr, answer);
            box->button(QMessageBox::Yes)->click();  // the offer
            return;
        }
        if (!box->text().startsWith("S180")) {
            ADD_FAILURE() << box->text().toStdString();
            // An unexpected box must still be answered, or check() would wait in its loop for
            // ever.
            box->defaultButton()->click();
            return;
        }
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        box->defaultButton()->click();
    };
    whenShown(nullptr, answer);
    check(FALSE);
    // The offer and the question about the missing digest; the download dialog is passed over
    // before the count.
    EXPECT_EQ(boxes, 2);
    settle();
    // Time for an installer started by mistake to write its line, which would otherwise appear
    // only after the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(dir + "/installer.log"));
    EXPECT_TRUE(frameAlive());
    EXPECT_FALSE(fs::exists(dir + "/cache/setup.run"));
    EXPECT_EQ(frame->m_bProgramUpdateBusy, 0);
}

// The path runs from the first address (404, box 163) to the mirror list, then to the chosen
// mirror's own description and its file. That file matches the digest the mirror gives but not the
// first one, so it ends in box 179 and nothing runs.
TEST_F(Update, AnUnreachableAddressOffersTheMirrors) {
    start();
    installedVersion({1, 0, 0, 0});
    values(u"\"linkindex\"=dword:00000001\n");
    const std::string script = installer();
    // Writes to the same log as the proper installer, so a run of either one is noticed.
    const std::string other = "#!/bin/sh\nprintf other >> " + dir + "/installer.log\n";
    const std::string mirror = server->host() + "/m3";
    server->setRoutes(
        {// The mirror names another file and another digest: the first digest still holds.
         {"/m3/q5/eng/update.inf", "[TALMO_HUB]\nversion = 1.2.0.0\ntarget = setup.run\nurl = " +
                                       url("/m3/other.run") + "\nsha256 = " + digest(other) + "\n"},
         {"/q5/eng/update.inf",
          "[TALMO_HUB]\nversion = 1.2.0.0\ninfo = Talmo Hub\ntarget = setup.run\nurl = " +
              url("/gone/setup.run") + "\nsha256 = " + digest(script) + "\n"},
         {"/gone/", "", "normal", 404},
         {"/q5/eng/links.inf",
          "[LINK_1]\ninfo = a\nurl = one.invalid\nlocation = One\n"
          "[LINK_2]\ninfo = b\nurl = two.invalid\nlocation = Two\n"
          "[LINK_3]\ninfo = c\nurl = " +
              mirror + "\nlocation = Three\n"},
         {"/m3/other.run", other}});
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    // A combo box without a choice has index -1, so -2 can only mean that the dialog never came
    // up.
    int preselected = -2;
    whenShown("133", [&](QWidget* w) {
        auto* combo = w->findChild<QComboBox*>("1000");
        ASSERT_NE(combo, nullptr);
        preselected = combo->currentIndex();
        EXPECT_EQ(combo->count(), 3);
        // Rows count from 0: the stored linkindex 1 preselects the second mirror, and 2 picks
        // LINK_3, the only one that leads to this server. The choice is stored as the new
        // linkindex.
        combo->setCurrentIndex(2);
        static_cast<QDialog*>(w)->accept();
    });
    check(FALSE);
    EXPECT_EQ(preselected, 1);
    EXPECT_EQ(GetLinkIndex(), 2);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S163"), 1u);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S179"), 1u);
    EXPECT_FALSE(fs::exists(dir + "/installer.log"));
    const std::string requests = readAll(dir + "/server/requests");
    EXPECT_NE(requests.find("/m3/q5/eng/update.inf"), std::string::npos);
    EXPECT_NE(requests.find("/m3/other.run"), std::string::npos);
}

TEST_F(Update, AnInstallerThatCannotBeCopiedLeavesTheAgentRunning) {
    start();
    installedVersion({1, 0, 0, 0});
    const std::string script = installer();
    server->setRoutes(
        {{"/q5/eng/update.inf", updateInf("1.2.0.0", "sha256 = " + digest(script) + "\n")},
         {"/dl/setup.run", script}});
    // A temporary folder that cannot hold a folder (a file stands at its name).
    std::ofstream(dir + "/notafolder") << "x";
    // Set only now, so that the frame and the digest above still had a usable temporary folder.
    // The download and its digest are good; only the copying fails, and the user gets box 179 for
    // that as well.
    setenv("TMPDIR", (dir + "/notafolder").c_str(), 1);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    check(FALSE);
    EXPECT_EQ(count(trace(), "AgentMessageBox: S179"), 1u);
    EXPECT_TRUE(frameAlive());
    EXPECT_FALSE(fs::exists(dir + "/installer.log"));
    EXPECT_FALSE(fs::exists(dir + "/cache/setup.run"));
}

// ---- Restoring the player's files ---------------------------------------------------------

TEST_F(Update, ACancelledRestorePlacesAndShowsNothing) {
    fs::create_directories(dir + "/e/System");
    // Puts drive E on a folder of the test. The table is read again by refreshDrives, so each
    // change of the variable is followed by that call, here and at the end.
    setenv("TALMO_DRIVES", ("E=" + dir + "/e:removable").c_str(), 1);
    talmo::fs::refreshDrives();
    // Two layers of escaping: the four backslashes in the source are two in the registry text and
    // one in the stored value, E:\.
    values(u"\"firmwarehost\"=\"" + talmo::toUtf16(server->host()) +
           u"\"\n\"deviceletter\"=\"E:\\\\\"\n");
    server->setRoutes({{"/q5/kor/firmware.inf",
                        "[]\nversion = 1.11\nname = cancel-test.img\nfirmware_size = 400000\n"
                        "url_name = " +
                            url("/dl/img") + "\n"},
                       {"/dl/img", pattern(400000), "stall"}});
    start();
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    // Cancels the firmware download, which the server leaves stalled; the scripted "yes" then
    // confirms it in box 174.
    whenShown("132", [](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    frame->OnRestoreDeviceFiles(1);
    settle();
    const std::string t = trace();
    EXPECT_EQ(count(t, "AgentMessageBox:"), 1u) << t;  // the cancel question alone
    EXPECT_EQ(count(t, "AgentMessageBox: S174"), 1u) << t;
    EXPECT_TRUE(fs::is_empty(dir + "/e/System"));
    // The description may stay in the cache or not; the image, whole or partial, may not.
    EXPECT_TRUE(cacheFiles().empty() || cacheFiles() == std::vector<std::string>{"firmware.inf"});
    // The drive table belongs to the process and would otherwise point later tests at a folder
    // that TearDown removes.
    unsetenv("TALMO_DRIVES");
    talmo::fs::refreshDrives();
}

}  // namespace
