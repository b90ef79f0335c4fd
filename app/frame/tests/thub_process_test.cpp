// tHub as a program: each test runs it from an installation of its own (the build's programs,
// bundles and modules hard-linked), with its own registry, runtime folder and trace, offscreen,
// and a fake tray agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "support.h"
#include "talmo/testkit/command.h"
#include "talmo/testkit/engine_lock.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::u;

struct Line {
    long long ms = 0;
    std::string text;
};

class THubProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* build = std::getenv("TALMO_BUILD_DIR");
        ASSERT_TRUE(build);
        build_ = build;
        // Inside the build tree, so that hard links reach the build's files.
        fs::create_directories(build_ + "/Testing/thub");
        std::string tmpl = build_ + "/Testing/thub/run-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        root_ = tmpl;
        for (const char* d : {"config", "data", "cache", "runtime", "home", "bin/Skins"})
            fs::create_directories(root_ + "/" + d);
        fs::permissions(root_ + "/runtime", fs::perms::owner_all);
        for (const char* f : {"tHub", "talmo-regsvr", "fake_agent"})
            fs::create_hard_link(build_ + "/bin/" + f, root_ + "/bin/" + f);
        for (auto& e : fs::directory_iterator(build_ + "/bin"))
            if (e.path().extension() == ".lang")
                fs::copy_file(e.path(), root_ + "/bin/" + e.path().filename().string());
        fs::copy_file(build_ + "/bin/Skins/Default.skin", root_ + "/bin/Skins/Default.skin");
        auto r =
            talmo::testkit::runCommand("cp -al " + talmo::testkit::shellQuote(build_ + "/lib") +
                                       " " + talmo::testkit::shellQuote(root_ + "/lib"));
        ASSERT_TRUE(r.ok()) << r.out;

        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("TALMO_REGISTRY", (root_ + "/config/registry.db").c_str(), 1);
        setenv("TALMO_TRACE", trace().c_str(), 1);
        setenv("TALMO_FAKE_AGENT_LOG", agentLog().c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("TALMO_HOME");
        // The program ends by _Exit or by its loop; its leak report is not what these judge.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        talmo::registry::reopenStore();
        r = talmo::testkit::runCommand("cd " + talmo::testkit::shellQuote(root_) +
                                       " && bin/talmo-regsvr --install --only-components lib/*.so");
        ASSERT_TRUE(r.ok()) << r.out;
    }

    void TearDown() override {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        // Agents the program started: their log says who they are.
        for (const auto& l : lines(agentLog()))
            if (l.text.rfind("ready ", 0) == 0) {
                pid_t p = std::atoi(l.text.c_str() + 6);
                if (p > 0) kill(p, SIGKILL);
            }
        if (!HasFailure()) fs::remove_all(root_);
    }

    std::string trace() const { return root_ + "/trace.txt"; }
    std::string agentLog() const { return root_ + "/agent.txt"; }
    std::string bin(const std::string& f) const { return root_ + "/bin/" + f; }

    pid_t start(const std::string& program, const std::vector<std::string>& args = {}) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        children_.push_back(pid);
        return pid;
    }
    // The exit code, or nothing when the program did not end in time.
    std::optional<int> wait(pid_t pid, std::chrono::milliseconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(children_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    static std::vector<Line> lines(const std::string& file) {
        std::vector<Line> out;
        std::ifstream in(file);
        std::string l;
        while (std::getline(in, l)) {
            auto sp = l.find(' ');
            if (sp == std::string::npos) continue;
            out.push_back({std::atoll(l.substr(0, sp).c_str()), l.substr(sp + 1)});
        }
        return out;
    }
    static std::optional<Line> find(const std::vector<Line>& ls, const std::string& prefix) {
        for (const auto& l : ls)
            if (l.text.rfind(prefix, 0) == 0) return l;
        return std::nullopt;
    }
    // Waits for a line starting with `prefix` in a file.
    std::optional<Line> waitFor(const std::string& file, const std::string& prefix,
                                std::chrono::milliseconds limit = 90s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto l = find(lines(file), prefix)) return l;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // The steps of one phase ("OnCreate", ...) in the order traced.
    static std::vector<int> steps(const std::vector<Line>& ls, const std::string& phase) {
        std::vector<int> out;
        for (const auto& l : ls)
            if (l.text.rfind(phase + " ", 0) == 0)
                out.push_back(std::atoi(l.text.c_str() + phase.size() + 1));
        return out;
    }
    static std::vector<int> oneTo(int n) {
        std::vector<int> v;
        for (int i = 1; i <= n; ++i)
            v.push_back(i);
        return v;
    }
    void setProduct(const std::u16string& values) {
        ASSERT_EQ(
            talmo::registry::importText(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n" +
                                        values),
            ERROR_SUCCESS);
    }
    // Starts tHub and waits until its start-up is over.
    pid_t startReady(const std::vector<std::string>& args = {}) {
        pid_t pid = start(bin("tHub"), args);
        EXPECT_TRUE(waitFor(trace(), "Create 12 done")) << "start-up did not finish";
        return pid;
    }

    std::string build_, root_;
    std::vector<pid_t> children_;
};

TEST_F(THubProgram, StartsInOrderAndTheAgentsCloseEndsItInOrderWithOptionsSaved) {
    pid_t agent = start(bin("fake_agent"));
    ASSERT_TRUE(waitFor(agentLog(), "ready"));
    pid_t hub = startReady();
    auto ls = lines(trace());
    EXPECT_EQ(steps(ls, "OnCreate"), oneTo(18));
    EXPECT_EQ(steps(ls, "Create"), oneTo(12));
    // OnCreate runs inside the window's creation (Create's step 2), the splash closes at step 7.
    auto created = find(ls, "Create 2 window"), onCreateDone = find(ls, "OnCreate 18"),
         skin = find(ls, "Create 3 ");
    ASSERT_TRUE(created && onCreateDone && skin);
    EXPECT_LE(created->ms, onCreateDone->ms);
    EXPECT_LE(onCreateDone->ms, skin->ms);
    EXPECT_TRUE(find(ls, "CloseSplash"));
    EXPECT_TRUE(find(ls, "LoadSkin default Default")) << "the Default skin's description was read";
    EXPECT_FALSE(fs::exists(bin("Skins/Default"))) << "the unpacked skin folder is deleted again";
    // The library file is the one the application control names, and the same the catalogue
    // keeps in its setting.
    auto opened = find(ls, "OpenMusicDB ");
    ASSERT_TRUE(opened) << "the library database was not opened";
    std::string file = opened->text.substr(std::string("OpenMusicDB ").size()), escaped;
    EXPECT_NE(file.find(".mdb"), std::string::npos) << file;
    for (char c : file)
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string settings =
        talmo::toUtf8(talmo::registry::exportText(HKEY_CURRENT_USER, u"Software\\Talmo"));
    EXPECT_NE(settings.find("\"DatabasePath\"=\"" + escaped + "\""), std::string::npos)
        << file << "\n"
        << settings;

    ASSERT_EQ(
        talmo::testkit::runCommand(bin("fake_agent") + " --post " + std::to_string(0x0400 + 20001))
            .exitCode,
        0);
    EXPECT_EQ(wait(hub), 0);
    ls = lines(trace());
    EXPECT_EQ(steps(ls, "OnClose"), oneTo(8));
    EXPECT_EQ(steps(ls, "OnDestroy"), oneTo(7));
    auto saved = talmo::registry::exportText(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    EXPECT_NE(saved.find(u"\"skin_name\""), std::u16string::npos) << talmo::toUtf8(saved);
    kill(agent, SIGTERM);
}

TEST_F(THubProgram, ASecondStartHandsItsFileOverAndEnds) {
    pid_t hub = startReady();
    shelltest::TempDir music;
    music.write("song.mp3", "ID3");
    const std::string native = music.path("song.mp3");
    const std::u16string windows = talmo::fs::internalPath(u(native));
    ASSERT_FALSE(windows.empty());

    EXPECT_EQ(wait(start(bin("tHub"), {native})), 0);
    auto opened = waitFor(trace(), "OpenFile: ");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text, "OpenFile: " + talmo::toUtf8(windows));
    auto played = waitFor(trace(), "PlayIndex 0", 10s);
    ASSERT_TRUE(played);
    EXPECT_GE(played->ms - opened->ms, 500);

    // Without an argument: only to the front.
    const auto before = lines(trace()).size();
    EXPECT_EQ(wait(start(bin("tHub"))), 0);
    auto after = lines(trace());
    std::vector<Line> fresh(after.begin() + static_cast<long>(before), after.end());
    EXPECT_TRUE(find(fresh, "BringToFront"));
    EXPECT_FALSE(find(fresh, "OpenFile"));

    // An address sends nothing: the running program hears nothing of it.
    const auto beforeUrl = lines(trace()).size();
    EXPECT_EQ(wait(start(bin("tHub"), {"http://example.invalid/a.mp3"})), 0);
    after = lines(trace());
    fresh.assign(after.begin() + static_cast<long>(beforeUrl), after.end());
    EXPECT_TRUE(find(fresh, "HandOffCommandLine refused"));
    EXPECT_FALSE(find(fresh, "OnCopyData"));
    EXPECT_FALSE(find(fresh, "BringToFront"));

    // A 519-character path arrives whole: a file below folders whose names fill it up.
    std::string folder = music.path();
    std::string longPath = talmo::toUtf8(talmo::fs::internalPath(u(folder)));
    while (!longPath.empty() && longPath.back() == '\\')
        longPath.pop_back();
    while (longPath.size() + 1 + 5 < 519) {
        const std::size_t name = std::min<std::size_t>(200, 519 - 5 - 1 - longPath.size() - 1);
        const std::string part(std::max<std::size_t>(name, 1), 'a');
        folder += "/" + part;
        longPath += "\\" + part;
    }
    fs::create_directories(folder);
    std::ofstream(folder + "/x.mp3") << "ID3";
    longPath += "\\x.mp3";
    ASSERT_EQ(longPath.size(), 519u);
    EXPECT_EQ(wait(start(bin("tHub"), {longPath})), 0);
    auto longOpened = waitFor(trace(), "OpenFile: " + longPath);
    ASSERT_TRUE(longOpened);
    EXPECT_EQ(longOpened->text, "OpenFile: " + longPath);
    (void)hub;
}

// Only a readable file is handed over and listed: an option, a missing file and a folder are
// traced and otherwise ignored, on the first start and on a later one.
TEST_F(THubProgram, WhatNamesNoReadableFileIsNotListed) {
    shelltest::TempDir music;
    music.write("song.mp3", "ID3");
    pid_t hub = startReady({"--help"});
    EXPECT_TRUE(waitFor(trace(), "HandOffCommandLine refused, not a readable file: --help", 10s));
    for (const std::string& arg :
         {music.path("missing.mp3"), music.path(""), std::string("--help")}) {
        SCOPED_TRACE(arg);
        const auto before = lines(trace()).size();
        EXPECT_EQ(wait(start(bin("tHub"), {arg})), 0);
        const auto after = lines(trace());
        std::vector<Line> fresh(after.begin() + static_cast<long>(before), after.end());
        EXPECT_TRUE(find(fresh, "HandOffCommandLine refused, not a readable file: "));
        EXPECT_FALSE(find(fresh, "OnCopyData"));
    }
    EXPECT_FALSE(find(lines(trace()), "OpenFile: "));
    (void)hub;
}

TEST_F(THubProgram, TheNextStartOwnsTheMutexOfAKilledHolder) {
    pid_t first = startReady();
    kill(first, SIGKILL);
    EXPECT_EQ(wait(first), 128 + SIGKILL);
    fs::remove(trace());
    pid_t second = startReady();
    EXPECT_FALSE(find(lines(trace()), "Second instance"));
    kill(second, SIGKILL);
}

TEST_F(THubProgram, LanguageBundles) {
    // None at all: ends silently.
    for (auto& e : fs::directory_iterator(root_ + "/bin"))
        if (e.path().extension() == ".lang")
            fs::rename(e.path(), root_ + "/" + e.path().filename().string());
    EXPECT_EQ(wait(start(bin("tHub"))), 1);
    EXPECT_FALSE(find(lines(trace()), "AppMessageBox"));
    EXPECT_TRUE(find(lines(trace()), "No language bundle"));

    // English only, no language chosen (Korean): 587.
    fs::copy_file(root_ + "/tHubEng.lang", bin("tHubEng.lang"));
    fs::remove(trace());
    EXPECT_EQ(wait(start(bin("tHub"))), 1);
    auto box = find(lines(trace()), "AppMessageBox: ");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "AppMessageBox: Required resource file cannot be loaded.");

    // A damaged Korean bundle: 587 too.
    { std::ofstream(bin("tHubKor.lang")) << "PK\x03\x04 not really"; }
    fs::remove(trace());
    EXPECT_EQ(wait(start(bin("tHub"))), 1);
    EXPECT_TRUE(find(lines(trace()), "AppMessageBox: Required resource file"));

    // "KOR" chooses Korean.
    fs::copy_file(root_ + "/tHubKor.lang", bin("tHubKor.lang"),
                  fs::copy_options::overwrite_existing);
    setProduct(u"\"language\"=\"KOR\"\r\n");
    fs::remove(trace());
    pid_t hub = startReady();
    EXPECT_TRUE(find(lines(trace()), "Language bundle: tHubKor.lang"));
    kill(hub, SIGKILL);
}

TEST_F(THubProgram, TheUpdateCheckReachesTheAgentASecondAfterStartUp) {
    pid_t agent = start(bin("fake_agent"));
    ASSERT_TRUE(waitFor(agentLog(), "ready"));
    pid_t hub = startReady();
    auto done = find(lines(trace()), "Create 12 done");
    auto request = waitFor(agentLog(), std::to_string(0x0400 + 4000) + " ", 20s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text.substr(request->text.rfind(' ') + 1), "1");
    EXPECT_GE(request->ms - done->ms, 900);
    kill(hub, SIGKILL);
    kill(agent, SIGKILL);
}

TEST_F(THubProgram, NoUpdateCheckWhenItIsOff) {
    pid_t agent = start(bin("fake_agent"));
    ASSERT_TRUE(waitFor(agentLog(), "ready"));
    setProduct(u"\"autoupdate\"=hex:00,00,00,00\r\n");
    pid_t hub = startReady();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(find(lines(agentLog()), std::to_string(0x0400 + 4000)));
    kill(hub, SIGKILL);
    kill(agent, SIGKILL);
}

TEST_F(THubProgram, AnAgentPathNamingTheAgentStartsIt) {
    auto agentWindows = talmo::fs::toWindows(bin("fake_agent"));
    ASSERT_TRUE(agentWindows);
    std::u16string escaped;
    for (char16_t c : *agentWindows) {
        if (c == u'\\') escaped += u'\\';
        escaped += c;
    }
    setProduct(u"\"AgentPath\"=\"" + escaped + u"\"\r\n");
    pid_t hub = startReady();
    EXPECT_TRUE(waitFor(agentLog(), "ready", 20s)) << "the agent was started";
    EXPECT_TRUE(waitFor(agentLog(), std::to_string(0x0400 + 4000) + " ", 20s));
    kill(hub, SIGKILL);
}

TEST_F(THubProgram, KoreanLoadsTheLyricsLibraryAndWritesTheIntroduction) {
    setProduct(u"\"language\"=\"kor\"\r\n");
    pid_t agent = start(bin("fake_agent"));
    ASSERT_TRUE(waitFor(agentLog(), "ready"));
    pid_t hub = startReady();
    auto ls = lines(trace());
    EXPECT_TRUE(find(ls, "LyricStore loaded"));
    EXPECT_FALSE(find(ls, "LyricStore: no player information"));
    for (auto [entry, file] :
         {std::pair{"#23/#104", "introduce.html"}, {"GIF/#105", "intro_sundrop.gif"}}) {
        auto r = talmo::testkit::runCommand(
            "unzip -p " + talmo::testkit::shellQuote(bin("tHubKor.lang")) + " " +
            talmo::testkit::shellQuote(entry) + " > " +
            talmo::testkit::shellQuote(root_ + "/entry") + " && cmp " +
            talmo::testkit::shellQuote(root_ + "/entry") + " " +
            talmo::testkit::shellQuote(root_ + "/cache/talmo/" + file));
        EXPECT_TRUE(r.ok()) << file << ": " << r.out;
        EXPECT_FALSE(fs::exists(bin(file))) << "the installation holds no page of the user's";
    }
    talmo::testkit::runCommand(bin("fake_agent") + " --post " + std::to_string(0x0400 + 20001));
    EXPECT_EQ(wait(hub), 0);
    EXPECT_TRUE(find(lines(trace()), "LyricStore freed"));
    kill(agent, SIGKILL);
}

// The installation is read-only while the program runs (here a read-only mount of its folders
// in a mount namespace of its own, which even root cannot write through): it starts, unpacks its
// skin, writes the introduction and keeps its play list in the user's folders.
TEST_F(THubProgram, AReadOnlyInstallationRunsAndKeepsTheUsersFilesInTheUsersFolders) {
    const std::string readOnly =
        "for d in bin lib; do mount --bind \"$0/$d\" \"$0/$d\" && "
        "mount -o remount,ro,bind \"$0/$d\" \"$0/$d\" || exit 99; done; ";
    auto probe = talmo::testkit::runCommand(
        "unshare -m /bin/sh -c " +
        talmo::testkit::shellQuote(readOnly + "touch \"$0/bin/probe\" 2>/dev/null && exit 98; "
                                              "exit 0") +
        " " + talmo::testkit::shellQuote(root_));
    if (!probe.ok()) GTEST_SKIP() << "no read-only mount in a namespace here: " << probe.out;
    setProduct(u"\"language\"=\"kor\"\r\n");
    pid_t agent = start(bin("fake_agent"));
    ASSERT_TRUE(waitFor(agentLog(), "ready"));
    pid_t hub = start("/usr/bin/unshare",
                      {"-m", "/bin/sh", "-c", readOnly + "exec \"$0/bin/tHub\"", root_});
    ASSERT_TRUE(waitFor(trace(), "Create 12 done")) << "start-up did not finish";
    EXPECT_TRUE(fs::exists(root_ + "/cache/talmo/introduce.html"));
    EXPECT_TRUE(fs::exists(root_ + "/cache/talmo/intro_sundrop.gif"));
    shelltest::TempDir music;
    music.write("song.mp3", "ID3");
    EXPECT_EQ(wait(start(bin("tHub"), {music.path("song.mp3")})), 0);
    ASSERT_TRUE(waitFor(trace(), "OpenFile: "));
    talmo::testkit::runCommand(bin("fake_agent") + " --post " + std::to_string(0x0400 + 20001));
    EXPECT_EQ(wait(hub), 0);
    auto list =
        talmo::testkit::runCommand("xmllint --xpath 'string(//mPath)' " +
                                   talmo::testkit::shellQuote(root_ + "/data/talmo/default.xml"));
    EXPECT_TRUE(list.ok()) << list.out;
    while (!list.out.empty() && list.out.back() == '\n')
        list.out.pop_back();
    EXPECT_EQ(list.out, talmo::toUtf8(talmo::fs::internalPath(u(music.path("song.mp3")))));
    for (const char* name : {"default.xml", "introduce.html", "intro_sundrop.gif", "Presets"})
        EXPECT_FALSE(fs::exists(bin(name))) << name;
    kill(agent, SIGKILL);
}

// The tones of `tones` the null output's WAV holds (each tone's share by zero crossings of 50 ms
// windows), asked again for up to 30 s while the sound is still being written.
std::vector<int> heardTones(const std::string& wav, const std::vector<int>& tones) {
    const std::string judge =
        "import array, sys, wave\n"
        "w = wave.open(sys.argv[1]); n = w.getnframes(); rate = w.getframerate()\n"
        "a = array.array('h', w.readframes(n))[0::2]\n"
        "tones = [int(t) for t in sys.argv[2:]]; seen = {t: 0 for t in tones}\n"
        "step = rate // 20\n"
        "for s in range(0, len(a) - step, step):\n"
        "    b = a[s:s + step]\n"
        "    if max(abs(x) for x in b) < 500: continue\n"
        "    z = sum(1 for i in range(1, len(b)) if (b[i - 1] < 0) != (b[i] < 0))\n"
        "    f = z * 10\n"
        "    for t in tones:\n"
        "        if abs(f - t) < t * 0.08: seen[t] += 1\n"
        "print(' '.join(str(t) for t in tones if seen[t] >= 3))\n";
    std::string all;
    for (int t : tones)
        all += (all.empty() ? "" : " ") + std::to_string(t);
    std::string heard;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1s)) {
        auto r =
            talmo::testkit::runCommand("/usr/bin/python3 -c " + talmo::testkit::shellQuote(judge) +
                                       " " + talmo::testkit::shellQuote(wav) + " " + all);
        heard = r.out;
        if (heard == all + "\n") break;
    }
    std::vector<int> found;
    std::istringstream in(heard);
    for (int t; in >> t;)
        found.push_back(t);
    return found;
}

// Lists other Linux programs write, handed over one after the other: an M3U of absolute UTF-8
// paths and a PLS of UTF-8 titles and relative paths. Every row plays: the null output's sound
// holds each song's own tone.
TEST_F(THubProgram, HandedOverListsWrittenOnLinuxPlayEveryRow) {
    const std::string out = root_ + "/out.wav";
    setenv("TALMO_AUDIO_OUTPUT", ("null:" + out).c_str(), 1);
    shelltest::TempDir music;
    const int tones[] = {300, 450, 600, 800, 1000, 1300};
    const std::string names[] = {"Über/eins.mp3",     "Über/zwei ü.mp3",  "夜明け/三.mp3",
                                 "夜明け/夜明け.mp3", "夜明け/Ärger.mp3", "rel/última.mp3"};
    for (int i = 0; i < 6; ++i) {
        const std::string path = music.path(names[i]);
        fs::create_directories(fs::path(path).parent_path());
        auto r = talmo::testkit::runCommand(
            "ffmpeg -loglevel error -nostdin -y -f lavfi -i sine=frequency=" +
            std::to_string(tones[i]) + ":duration=0.6 -ac 2 -b:a 128k " +
            talmo::testkit::shellQuote(path));
        ASSERT_TRUE(r.ok()) << r.out;
    }
    std::ofstream(music.path("list.m3u")) << "#EXTM3U\n#EXTINF:1,Über eins\n"
                                          << music.path(names[0]) << "\n#EXTINF:1,Zwei\n"
                                          << music.path(names[1]) << "\n"
                                          << music.path(names[2]) << "\n";
    std::ofstream(music.path("夜明け/list.pls"))
        << "[playlist]\nFile1=夜明け.mp3\nTitle1=夜明け\nFile2=" << music.path(names[4])
        << "\nTitle2=Ärger\nFile3=../rel/última.mp3\nTitle3=Última\nNumberOfEntries=3\n"
           "Version=2\n";
    pid_t hub = startReady();
    EXPECT_EQ(wait(start(bin("tHub"), {music.path("list.m3u")})), 0);
    ASSERT_TRUE(waitFor(trace(), "PlayIndex 2", 60s)) << "the list's last row did not start";
    EXPECT_EQ(wait(start(bin("tHub"), {music.path("夜明け/list.pls")})), 0);
    ASSERT_TRUE(waitFor(trace(), "PlayIndex 5", 60s)) << "the list's last row did not start";
    std::vector<int> all(std::begin(tones), std::end(tones));
    const std::vector<int> heard = heardTones(out, all);
    EXPECT_EQ(heard, all) << "tones heard of each row's song";
    kill(hub, SIGKILL);
}

// A handed-over list whose middle entry names a file that is gone: the song before it plays, the
// gone one is skipped to the song after it, and the user is told once which file and why, in
// this computer's path form.
TEST_F(THubProgram, AMissingSongOfAListIsSkippedAndToldOnce) {
    const std::string out = root_ + "/out.wav";
    setenv("TALMO_AUDIO_OUTPUT", ("null:" + out).c_str(), 1);
    shelltest::TempDir music;
    for (auto [name, tone] : {std::pair{"eins.mp3", 300}, {"drei.mp3", 800}}) {
        auto r = talmo::testkit::runCommand(
            "ffmpeg -loglevel error -nostdin -y -f lavfi -i sine=frequency=" +
            std::to_string(tone) + ":duration=0.6 -ac 2 -b:a 128k " +
            talmo::testkit::shellQuote(music.path(name)));
        ASSERT_TRUE(r.ok()) << r.out;
    }
    std::ofstream(music.path("list.m3u"))
        << "#EXTM3U\n#EXTINF:1,Eins\neins.mp3\n#EXTINF:1,Zwei\nzwei.mp3\ndrei.mp3\n";
    setProduct(u"\"language\"=\"eng\"\r\n");  // the message's words are read below
    pid_t hub = startReady();
    EXPECT_EQ(wait(start(bin("tHub"), {music.path("list.m3u")})), 0);
    ASSERT_TRUE(waitFor(trace(), "PlayIndex 2", 60s))
        << "the song after the gone one did not start";
    EXPECT_EQ(heardTones(out, {300, 800}), (std::vector<int>{300, 800}));
    std::vector<std::string> told;
    for (const auto& l : lines(trace()))
        if (l.text.rfind("AppMessageBox: ", 0) == 0) told.push_back(l.text);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(music.path("zwei.mp3") + " cannot be played: the file does not exist"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(told[0].find(":\\"), std::string::npos) << told[0];
    kill(hub, SIGKILL);
}

TEST_F(THubProgram, EnglishLoadsNoLyricsLibraryAndWritesNoIntroduction) {
    setProduct(u"\"language\"=\"eng\"\r\n");
    pid_t hub = startReady();
    EXPECT_FALSE(find(lines(trace()), "LyricStore"));
    for (const std::string& folder : {bin(""), root_ + "/cache/talmo/"}) {
        EXPECT_FALSE(fs::exists(folder + "introduce.html")) << folder;
        EXPECT_FALSE(fs::exists(folder + "intro_sundrop.gif")) << folder;
    }
    kill(hub, SIGKILL);
}

}  // namespace

namespace {

TEST_F(THubProgram, WithoutTheChosenSkinAndWithoutDefaultTheProgramEndsSilently) {
    fs::remove(bin("Skins/Default.skin"));
    setProduct(u"\"skin_name\"=\"Gone\"\r\n");
    EXPECT_EQ(wait(start(bin("tHub"))), 1);
    auto ls = lines(trace());
    EXPECT_TRUE(find(ls, "Create 3 skin package"));
    EXPECT_FALSE(find(ls, "Create 4"));
    EXPECT_FALSE(find(ls, "AppMessageBox"));
}

}  // namespace

namespace {

// On a real (virtual) X display the player window is drawn: a shot of the screen differs from an
// empty screen by at least the window's area (400 x 300).
TEST_F(THubProgram, OnAnXDisplayThePlayerWindowIsDrawn) {
    if (talmo::testkit::runCommand("command -v xvfb-run && command -v import").exitCode != 0)
        GTEST_SKIP() << "xvfb-run or ImageMagick missing";
    const std::string script =
        "unset QT_QPA_PLATFORM; cd " + talmo::testkit::shellQuote(root_) +
        " && import -window root empty.png"
        " && { bin/tHub & pid=$!; "
        "for i in $(seq 1 600); do grep -q 'Create 12 done' trace.txt 2>/dev/null && break; "
        "sleep 0.1; done; sleep 1; import -window root shot.png; kill -9 $pid; wait $pid; "
        "compare -metric AE empty.png shot.png null: 2>&1; echo; }";
    auto r =
        // Wide enough for the player and the library's default width side by side.
        talmo::testkit::runCommand("timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' sh -c " +
                                       talmo::testkit::shellQuote(script),
                                   {.withStderr = true});
    ASSERT_TRUE(find(lines(trace()), "Create 12 done")) << r.out;
    std::istringstream out(r.out);
    std::string line, last;
    while (std::getline(out, line))
        if (!line.empty()) last = line;
    // The player and, on a first start, the library beside it, each shaped by its skin, are all
    // that differs from the empty screen.
    double player = 0, library = 0;
    for (const auto& l : lines(trace())) {
        const double shape = std::atof(l.text.substr(l.text.rfind(' ') + 1).c_str());
        if (l.text.rfind("Player region ", 0) == 0) player = shape;
        if (l.text.rfind("Library region ", 0) == 0) library = shape;
    }
    ASSERT_GT(player, 0) << "no region traced";
    ASSERT_GT(library, 0) << "no library region traced";
    const double area = player + library;
    EXPECT_NEAR(std::atof(last.c_str()), area, area * 0.005) << r.out;
}

}  // namespace

// Another process holding the player database engine's lock (that of this run's runtime folder)
// until released: a listing of the player, which takes the lock for its whole run, waits
// meanwhile.
class EngineLockHolder : public talmo::testkit::EngineLockHolder {
  public:
    EngineLockHolder(const std::string& build, const std::string& release)
        : talmo::testkit::EngineLockHolder(build + "/bin/devicedb_probe", release, 180) {}
};

// A folder-player with a few thousand folders and no database yet, plugged when the program starts
// or once it runs beside a library of 5,000 songs, is listed while another process holds the
// engine's lock: the start-up ends and the window thread answers a second start's hand-over while
// the listing is held, and the player's contents reach the model once the lock is let go. How long
// the window thread is held by a plug is measured by bench_thub_start --plug.
TEST_F(THubProgram, APlayerPluggedAtStartOrLaterDoesNotHoldTheWindows) {
    ASSERT_TRUE(talmo::testkit::runCommand(
                    "cd " + talmo::testkit::shellQuote(root_) + " && " +
                    talmo::testkit::shellQuote(build_ + "/bin/talmo-install-data") + " " +
                    talmo::testkit::shellQuote(build_ + "/share/talmo-hub.reg"))
                    .ok());
    constexpr int kPlayerFolders = 3000, kLibrarySongs = 5000;
    // A bound on a failure only: the listing of the player's folders, once let go, takes minutes
    // in a sanitized build at several times the cores' load.
    constexpr auto kListingBound = 600s;
    const auto makePlayer = [&](const std::string& name) {
        fs::create_directories(root_ + "/" + name + "/System/Data");
        for (int i = 0; i < kPlayerFolders; ++i)
            fs::create_directories(root_ + "/" + name + "/Media/Music/Artist " +
                                   std::to_string(i / 30) + "/Album " + std::to_string(i));
    };
    const std::string drives = root_ + "/drives.txt";
    const auto plug = [&](const std::string& player) {
        std::ofstream(drives + ".new")
            << (player.empty()
                    ? ""
                    : "E=" + root_ + "/" + player + ":removable:vendor=TALMO:product=Q5 Player;");
        fs::rename(drives + ".new", drives);
    };
    // The window thread answers a second start, which hands its (empty) command line over and
    // waits for the answer.
    const auto windowThreadAnswers = [&] {
        const auto before = lines(trace()).size();
        if (wait(start(bin("tHub")), 60s) != 0) return false;
        const auto after = lines(trace());
        return before <= after.size() &&
               find(std::vector<Line>(after.begin() + static_cast<long>(before), after.end()),
                    "OnCopyData");
    };
    const auto loaded = [&] { return find(lines(trace()), "Player library loaded").has_value(); };

    // The program's wait for the engine's lock lasts as long as the gate (bounded by default).
    setenv("TALMO_NAMED_WAIT_MS", "240000", 1);
    makePlayer("q5");
    plug("q5");
    setenv("TALMO_DRIVES", ("@" + drives).c_str(), 1);
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);  // the claim's question
    pid_t hub = 0;
    {
        EngineLockHolder held(build_, root_ + "/release-at-start");
        ASSERT_TRUE(held.locked());
        hub = startReady();
        unsetenv("TALMO_DRIVES");
        ASSERT_TRUE(waitFor(trace(), "Player listing asked")) << "the player was never listed";
        EXPECT_TRUE(windowThreadAnswers()) << "the window thread waited for the player's listing";
        EXPECT_FALSE(loaded()) << "the listing was not held";
    }
    EXPECT_TRUE(waitFor(trace(), "Player library loaded", kListingBound))
        << "the player's contents never reached the model";
    kill(hub, SIGKILL);
    EXPECT_EQ(wait(hub), 128 + SIGKILL);

    // The library the program made gets its songs, written by sqlite3.
    std::string library;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/data"))
        if (e.path().extension() == ".mdb") library = e.path().string();
    ASSERT_FALSE(library.empty()) << "no library was made";
    const auto filled = talmo::testkit::runCommand(
        "sqlite3 " + talmo::testkit::shellQuote(library) +
        " \"INSERT INTO Artists (Artist) VALUES ('Filler'); INSERT INTO Albums (Album) VALUES "
        "('Filler'); INSERT INTO Titles (Title) VALUES ('Filler'); WITH RECURSIVE n(i) AS "
        "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kLibrarySongs) +
        ") INSERT INTO Songs (TitleID, ArtistID, AlbumID, GenreID, FilePath, SourceTypeEnum, "
        "ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) SELECT (SELECT MAX(TitleID) FROM "
        "Titles), (SELECT MAX(ArtistID) FROM Artists), (SELECT MAX(AlbumID) FROM Albums), "
        "(SELECT MIN(GenreID) FROM Genres), 'C:\\Filler\\' || i || '.mp3', 1, 0, 0, 0, 0 "
        "FROM n; SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 1;\" 2>&1");
    ASSERT_EQ(filled.out, std::to_string(kLibrarySongs) + "\n");

    // Started without a player, then plugged with another that has no database yet.
    makePlayer("q5b");
    plug("");
    fs::remove(trace());
    setenv("TALMO_DRIVES", ("@" + drives).c_str(), 1);
    hub = startReady();
    unsetenv("TALMO_DRIVES");
    auto landed = waitFor(trace(), "Library loaded ");
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->text, "Library loaded " + std::to_string(kLibrarySongs));
    {
        EngineLockHolder held(build_, root_ + "/release-later");
        ASSERT_TRUE(held.locked());
        plug("q5b");
        ASSERT_TRUE(waitFor(trace(), "OnPortableConnection 1"))
            << "the player plugged later was never connected";
        ASSERT_TRUE(waitFor(trace(), "Player listing asked")) << "the player was never listed";
        EXPECT_TRUE(windowThreadAnswers()) << "the window thread waited for the player's listing";
        EXPECT_FALSE(loaded()) << "the listing was not held";
    }
    EXPECT_TRUE(waitFor(trace(), "Player library loaded", kListingBound))
        << "the player plugged later never reached the model";
    kill(hub, SIGKILL);
    unsetenv("TALMO_NAMED_WAIT_MS");
}

// The real agent beside the real program: the update check tHub asks for a second after its
// start finds a newer version on the loopback server; the offer answered Yes closes tHub in
// order, the installer (a script recording its arguments) runs once, and the agent ends.
class THubAndAgent : public THubProgram {
  protected:
    void run(const std::u16string& language, bool notes) {
        fs::create_hard_link(build_ + "/bin/tHubSentry", bin("tHubSentry"));
        fs::create_directories(root_ + "/downloads");
        talmo::httptest::LoopbackServer server(root_ + "/server");
        const std::string script =
            "#!/bin/sh\nprintf 'run:%s\\n' \"$*\" >> " + root_ + "/installer.log\n";
        std::ofstream(root_ + "/script.bin") << script;
        const std::string digest =
            talmo::testkit::runCommand("sha256sum " + root_ + "/script.bin").out.substr(0, 64);
        const std::string base = "http://" + server.host();
        server.setRoutes({{"/q5/" + std::string(language == u"kor" ? "kor" : "eng") + "/update.inf",
                           "[TALMO_HUB]\nversion = 999.0.0.0\ninfo = Talmo Hub\ntarget = "
                           "setup.run\nurl = " +
                               base + "/dl/setup.run\nhistory = " + base +
                               "/dl/notes.txt\nsha256 = " + digest + "\n"},
                          {"/dl/setup.run", script},
                          {"/dl/notes.txt", "notes"}});
        const auto escaped = [](const std::u16string& text) {
            std::u16string out;
            for (char16_t c : text) {
                if (c == u'\\') out += u'\\';
                out += c;
            }
            return out;
        };
        setProduct(u"\"language\"=\"" + language + u"\"\r\n\"updatehost\"=\"" +
                   talmo::toUtf16(server.host()) + u"\"\r\n\"ProgramPath\"=\"" +
                   escaped(*talmo::fs::toWindows(bin("tHub"))) + u"\"\r\n");
        ASSERT_EQ(talmo::registry::importText(
                      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\"
                      u"Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\r\n"
                      u"\"cache\"=\"" +
                      escaped(*talmo::fs::toWindows(root_ + "/downloads")) + u"\"\r\n"),
                  ERROR_SUCCESS);
        setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
        pid_t agent = start(bin("tHubSentry"));
        ASSERT_TRUE(waitFor(trace(), "Language bundle", 30s));
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        pid_t hub = startReady();
        EXPECT_TRUE(waitFor(trace(), "Request 0x13A0", 30s));
        EXPECT_EQ(wait(hub), 0) << "tHub closes in order";
        EXPECT_EQ(wait(agent), 0) << "the agent ends for the installer";
        // The installer's line is whole once it ends; a loaded machine may take seconds to it.
        const auto installerLog = [&] {
            std::ifstream in(root_ + "/installer.log");
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        for (int i = 0; i < 1500; ++i) {
            const std::string line = installerLog();
            if (!line.empty() && line.back() == '\n') break;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(200ms);
        std::stringstream log;
        log << installerLog();
        if (notes)
            EXPECT_EQ(log.str(), "run:" + root_ + "/downloads/history(plus).txt\n");
        else
            EXPECT_EQ(log.str(), "run:\n");
    }
};

TEST_F(THubAndAgent, AnAcceptedUpdateClosesTheProgramAndRunsTheInstallerWithKoreanNotes) {
    run(u"kor", true);
}

TEST_F(THubAndAgent, AnAcceptedUpdateRunsTheInstallerWithoutNotesInFrench) {
    run(u"fre", false);
}
