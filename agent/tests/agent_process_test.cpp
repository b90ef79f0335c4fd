// tHubSentry as a program: one running copy (a second hands its command line over and ends), the
// ways it ends, the main program found by its window, and the language bundle chosen. Each test has
// its own runtime folder (so windows and the mutex are its alone), registry and trace file; this
// process plays the main program where one is needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qt_message_pump.h"
#include "talmo/testkit/command.h"
#include "win/ipc.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr UINT kMainShow = WM_USER + 20000;
constexpr UINT kMainClose = WM_USER + 20001;
constexpr UINT kMainExit = WM_USER + 20002;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

int g_shows = 0;
LRESULT CALLBACK mainProgramProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMainShow) ++g_shows;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class AgentProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "agent_process_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        char tmpl[] = "/tmp/talmo-agentp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir + "/run");
        fs::permissions(dir + "/run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        setenv("TALMO_TRACE", (dir + "/trace.txt").c_str(), 1);
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const char* build = std::getenv("TALMO_BUILD_DIR");
        bin = std::string(build ? build : ".") + "/bin";
        g_shows = 0;
    }
    void TearDown() override {
        // Each child leads a process group of its own, so that what it started (an X server, the
        // agent under it) goes with it and holds no output pipe of the test runner open.
        for (pid_t pid : children) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (mainWindow) DestroyWindow(mainWindow);
        pump.reset();
        unsetenv("TALMO_TRACE");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    pid_t spawn(const std::string& program, std::vector<std::string> args = {},
                const std::string& output = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (!output.empty()) {
                if (FILE* out = std::fopen(output.c_str(), "w")) {
                    dup2(fileno(out), 1);
                    dup2(fileno(out), 2);
                }
            }
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        setpgid(pid, pid);  // also here: the group must exist before anyone signals it
        children.push_back(pid);
        return pid;
    }
    // The exit code, or -1 when it did not end in time.
    int waitExit(pid_t pid, int seconds = 20) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(children, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool waitTrace(const std::string& what, std::size_t times = 1, int seconds = 20) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (count(trace(), what) >= times) return true;
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static void settle() {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            if (talmo::thread::pumpPendingMessages().handled == 0) break;
        }
    }
    std::string trace() const { return readAll(dir + "/trace.txt"); }
    // The agent's window, waiting a while for it to be made.
    HWND agentWindow() const {
        for (int i = 0; i < 200; ++i) {
            if (HWND w = FindWindowW(u"TalmoAgentWnd", nullptr)) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    void runMainProgram() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &mainProgramProc;
        wc.lpszClassName = u"TalmoHubHideWnd";
        RegisterClassW(&wc);
        mainWindow = CreateWindowExW(0, u"TalmoHubHideWnd", u"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                     nullptr, nullptr, nullptr);
        ASSERT_NE(mainWindow, nullptr);
    }
    // A folder of its own holding the agent and the bundles named (the libraries beside it).
    std::string ownInstallation(const std::vector<std::string>& bundles) {
        const std::string root = dir + "/inst";
        fs::create_directories(root + "/bin");
        fs::create_symlink(fs::canonical(bin + "/../lib"), root + "/lib");
        fs::copy_file(bin + "/tHubSentry", root + "/bin/tHubSentry");
        for (const std::string& b : bundles)
            fs::copy_file(bin + "/" + b, root + "/bin/" + b);
        return root + "/bin/tHubSentry";
    }

    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    std::string dir, bin;
    std::vector<pid_t> children;
    HWND mainWindow = nullptr;
};

TEST_F(AgentProgram, ASecondAgentHandsItsCommandLineOverAndEnds) {
    const pid_t first = spawn(bin + "/tHubSentry");
    ASSERT_TRUE(waitTrace("Language bundle: tHubKor.lang"));
    ASSERT_NE(agentWindow(), nullptr);
    const pid_t second = spawn(bin + "/tHubSentry", {"--check", "two words"});
    EXPECT_EQ(waitExit(second), 1);
    ASSERT_TRUE(waitTrace("WM_COPYDATA"));
    // "<path> --check \"two words\"": twice the characters plus one byte.
    const std::u16string path = *talmo::fs::toWindows(fs::canonical(bin + "/tHubSentry").string());
    const std::size_t chars = path.size() + std::string(" --check \"two words\"").size();
    EXPECT_NE(trace().find("WM_COPYDATA 21024, " + std::to_string(2 * chars + 1) + " bytes"),
              std::string::npos)
        << trace();
    EXPECT_EQ(count(trace(), "WM_COPYDATA"), 1u);
    // The first runs on, unchanged.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
    EXPECT_NE(agentWindow(), nullptr);
    EXPECT_EQ(count(trace(), "Language bundle"), 1u);

    // Killed outright, it leaves the mutex to the next start.
    kill(first, SIGKILL);
    EXPECT_EQ(waitExit(first), 128 + SIGKILL);
    const pid_t third = spawn(bin + "/tHubSentry");
    ASSERT_TRUE(waitTrace("Language bundle: tHubKor.lang", 2));
    EXPECT_EQ(count(trace(), "Second agent"), 1u);
    kill(third, SIGKILL);
    waitExit(third);
}

TEST_F(AgentProgram, TheMainProgramClosesItInOrderOrEndsItAtOnce) {
    runMainProgram();
    pid_t agent = spawn(bin + "/tHubSentry");
    ASSERT_TRUE(waitTrace("Language bundle"));
    HWND window = agentWindow();
    ASSERT_NE(window, nullptr);
    // Open Talmo Hub while the main program runs: it is shown, nothing started.
    PostMessageW(window, WM_COMMAND, 32772, 0);
    const auto shown = Clock::now() + std::chrono::seconds(30);
    while (g_shows == 0 && Clock::now() < shown) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_shows, 1);
    PostMessageW(window, kMainClose, 0, 0);
    EXPECT_EQ(waitExit(agent), 0);
    EXPECT_NE(trace().find("Closing"), std::string::npos);

    // It can start again; with the credits open, the exit request ends it at once.
    agent = spawn(bin + "/tHubSentry");
    ASSERT_TRUE(waitTrace("Language bundle", 2));
    window = agentWindow();
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_COMMAND, 32771, 0);
    ASSERT_TRUE(waitTrace("Credits"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = Clock::now();
    PostMessageW(window, kMainExit, 0, 0);
    EXPECT_EQ(waitExit(agent), 0);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(count(trace(), "Closing"), 1u);  // nothing closed in order the second time
}

TEST_F(AgentProgram, TheLanguageBundleIsChosenBySetting) {
    const struct {
        const char* what;
        std::vector<std::string> bundles;
        const char16_t* language;  // null: missing
        const char* loaded;        // null: the agent ends with 1
        bool box;
    } cases[] = {
        {"ger", {"tHubKor.lang", "tHubGer.lang"}, u"Ger", "tHubGer.lang", false},
        {"unknown", {"tHubKor.lang", "tHubGer.lang"}, u"xyz", "tHubKor.lang", false},
        {"missing", {"tHubKor.lang", "tHubEng.lang"}, nullptr, "tHubKor.lang", false},
        {"only English", {"tHubEng.lang"}, nullptr, nullptr, true},
        {"none", {}, u"eng", nullptr, false},
    };
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir + "/inst");
        fs::remove(dir + "/trace.txt");
        talmo::registry::importText(
            std::u16string(u"Windows Registry Editor Version 5.00\n\n"
                           u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n\"language\"=") +
            (c.language ? u"\"" + std::u16string(c.language) + u"\"" : std::u16string(u"-")) +
            u"\n");
        const pid_t agent = spawn(ownInstallation(c.bundles));
        if (c.loaded) {
            EXPECT_TRUE(waitTrace(std::string("Language bundle: ") + c.loaded)) << trace();
            PostMessageW(agentWindow(), kMainClose, 0, 0);
            EXPECT_EQ(waitExit(agent), 0);
        } else {
            EXPECT_EQ(waitExit(agent), 1);
            EXPECT_EQ(count(trace(), "Language bundle:"), 0u);
        }
        EXPECT_EQ(trace().find("AgentMessageBox: Required resource file cannot be loaded.") !=
                      std::string::npos,
                  c.box)
            << trace();
    }
    unsetenv("TALMO_MESSAGE_ANSWER");
}

// On an X display (Xvfb) with trayer as the tray host: the icon shows inside the tray whether the
// agent starts after trayer or before it; the screen shot of trayer alone is the reference.
TEST_F(AgentProgram, OnAnXDisplayTheIconShowsInTheTray) {
    if (std::system("command -v xvfb-run trayer import compare >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run, trayer or ImageMagick missing";
    const std::string script = dir + "/tray.sh";
    {
        std::ofstream out(script);
        out << "set -e\ncd '" << dir << "'\nunset QT_QPA_PLATFORM\n"
            << "export ASAN_OPTIONS=detect_leaks=0\n"
            << "tray() { trayer --edge top --align right --widthtype pixel --width 64 "
               "--height 32 --transparent false --tint 0x000000 & T=$!; }\n"
            << "agent() { '" << bin
            << "/tHubSentry' & A=$!; }\n"
            // A shot is taken once the tray's corner differs from the reference (the icon is
            // drawn), or after a minute, however long a loaded machine takes to draw it.
            << "shot() { for i in $(seq 120); do import -window root \"$1\"\n"
            << "  n=$(compare -metric AE -crop 64x32+576+0 alone.png \"$1\" null: 2>&1 || true)\n"
            << "  [ \"${n%%.*}\" -gt 20 ] 2>/dev/null && return 0; sleep 0.5; done; }\n"
            << "tray; sleep 2; import -window root alone.png; kill $T; wait $T || true\n"
            << "tray; sleep 2; agent; shot after.png\n"
            << "kill $A $T; wait $A $T || true\n"
            << "agent; sleep 3; tray; shot before.png\n"
            << "kill $A $T; wait $A $T || true\n";
    }
    const int rc = std::system(("timeout 400 xvfb-run -a -s '-screen 0 640x480x24' bash " + script +
                                " >'" + dir + "/x.log' 2>&1")
                                   .c_str());
    ASSERT_EQ(rc, 0) << readAll(dir + "/x.log");
    // Differing pixels: in the tray's corner, and on the whole screen.
    const auto differing = [&](const std::string& shot, const std::string& crop) {
        const std::string command =
            "cd '" + dir + "' && compare -metric AE " + crop + " alone.png " + shot + " null: 2>&1";
        return std::atol(talmo::testkit::run(command).c_str());
    };
    for (const char* shot : {"after.png", "before.png"}) {
        SCOPED_TRACE(shot);
        const long inTray = differing(shot, "-crop 64x32+576+0");
        EXPECT_GT(inTray, 20);
        EXPECT_EQ(differing(shot, ""), inTray);
    }
}

// With no tray host at all the agent still runs and answers its commands.
TEST_F(AgentProgram, WithoutATrayHostTheAgentStillAnswers) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run missing";
    runMainProgram();
    // The X keyboard library reads past a buffer (outside this project) under the tests' strict
    // string checks; the program under test is judged by what it does.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // No session bus either: a desktop without a tray host often has none. The bus helper found
    // first on the path records its start and never answers, as one stuck in a child forked off a
    // running thread does: the agent starts no bus of its own, so it never waits for one.
    const std::string helpers = dir + "/helpers";
    fs::create_directories(helpers);
    {
        std::ofstream out(helpers + "/dbus-launch");
        out << "#!/bin/sh\necho \"$@\" >> '" << dir << "/bus-helper.log'\nexec sleep 600\n";
    }
    fs::permissions(helpers + "/dbus-launch", fs::perms::owner_all);
    const std::string path = helpers + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    const std::string output = dir + "/x.log";
    const pid_t x =
        spawn("/usr/bin/env",
              {"-u", "QT_QPA_PLATFORM", "-u", "DBUS_SESSION_BUS_ADDRESS", "PATH=" + path,
               "xvfb-run", "-a", "-s", "-screen 0 640x480x24", bin + "/tHubSentry"},
              output);
    // A loaded two-core machine under the sanitizers starts an X server slowly: wait generously.
    ASSERT_TRUE(waitTrace("Language bundle", 1, 60)) << trace() << readAll(output);
    HWND agent = agentWindow();
    ASSERT_NE(agent, nullptr) << trace() << readAll(output);
    PostMessageW(agent, WM_COMMAND, 32772, 0);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (g_shows == 0 && Clock::now() < end) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_shows, 1) << trace() << readAll(output);
    PostMessageW(agent, kMainClose, 0, 0);
    EXPECT_EQ(waitExit(x, 60), 0) << trace() << readAll(output);
    EXPECT_EQ(readAll(dir + "/bus-helper.log"), "");
}

// The real main program in an installation of the test's own (hard links of the build's files),
// with the agent beside it named by AgentPath: tHub starts it, its update request reaches it a
// second after start-up, and the agent's Open command brings tHub to the front.
TEST_F(AgentProgram, TheMainProgramStartsTheAgentAndTheAgentShowsIt) {
    // Inside the build tree, so that hard links reach the build's files.
    fs::create_directories(bin + "/../Testing/agent");
    std::string root = bin + "/../Testing/agent/hub-XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{root};
    for (const char* d : {"config", "data", "cache", "home", "bin/Skins"})
        fs::create_directories(root + "/" + d);
    for (const char* f : {"tHub", "tHubSentry", "talmo-regsvr"})
        fs::create_hard_link(bin + "/" + f, root + "/bin/" + f);
    for (auto& e : fs::directory_iterator(bin))
        if (e.path().extension() == ".lang")
            fs::copy_file(e.path(), root + "/bin/" + e.path().filename().string());
    fs::copy_file(bin + "/Skins/Default.skin", root + "/bin/Skins/Default.skin");
    ASSERT_EQ(std::system(("cp -al " + bin + "/../lib " + root + "/lib").c_str()), 0);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("TALMO_HOME");
    talmo::registry::reopenStore();
    ASSERT_EQ(std::system(("cd " + root +
                           " && bin/talmo-regsvr --install --only-components lib/*.so >/dev/null")
                              .c_str()),
              0);
    const std::u16string agentPath = *talmo::fs::toWindows(root + "/bin/tHubSentry");
    std::u16string escaped;
    for (char16_t c : agentPath) {
        if (c == u'\\') escaped += u'\\';
        escaped += c;
    }
    ASSERT_EQ(talmo::registry::importText(u"Windows Registry Editor Version 5.00\n\n"
                                          u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n"
                                          u"\"AgentPath\"=\"" +
                                          escaped + u"\"\n"),
              ERROR_SUCCESS);
    const pid_t hub = spawn(root + "/bin/tHub");
    ASSERT_TRUE(waitTrace("Create 12 done", 1, 90)) << trace();
    ASSERT_TRUE(waitTrace("Agent InitInstance", 1, 30)) << trace();
    // The update request, about a second after start-up.
    ASSERT_TRUE(waitTrace("Request 0x13A0", 1, 30)) << trace();
    const std::string t = trace();
    const auto at = [&](const std::string& what) {
        const std::size_t pos = t.find(what);
        const std::size_t start =
            t.rfind('\n', pos) == std::string::npos ? 0 : t.rfind('\n', pos) + 1;
        return std::atoll(t.c_str() + start);
    };
    EXPECT_GE(at("Request 0x13A0") - at("Create 12 done"), 900);
    // The agent's Open brings the running tHub to the front, starting nothing.
    const std::size_t fronts = count(trace(), "BringToFront");
    HWND agent = agentWindow();
    ASSERT_NE(agent, nullptr);
    PostMessageW(agent, WM_COMMAND, 32772, 0);
    EXPECT_TRUE(waitTrace("BringToFront", fronts + 1, 20)) << trace();
    EXPECT_EQ(count(trace(), "OpenMainProgram: show"), 1u);
    EXPECT_EQ(count(trace(), "OpenMainProgram: start"), 0u);
    PostMessageW(agent, kMainClose, 0, 0);
    kill(hub, SIGKILL);
    waitExit(hub);
    // The agent tHub started is not this test's child: it ends by the close request.
    for (int i = 0; i < 1500 && FindWindowW(u"TalmoAgentWnd", nullptr); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(FindWindowW(u"TalmoAgentWnd", nullptr), nullptr);
}

}  // namespace
