// The keeper of the holds over a kill (keepOverKill): a process of the caller's that outlives
// whatever kills the caller's group or session, and whose loss is told.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "internal.h"

namespace {

// The first child of `parent` found in /proc, or -1.
pid_t childOf(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Another process may end while it is read (the read then fails: ESRCH).
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent) return std::stoi(name);
    }
    return -1;
}

std::string linkOf(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Waits (with no bound: the test's own timeout is the judge) until process `pid` has ended.
void awaitEnd(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    close(fd);
}

// While one lives, the orphans of this process's descendants become its children, so that a
// keeper left by its caller can be waited for and its end read.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// A supervisor's kill of the job's group, a terminal's interrupt, the end of a login session,
// a stop asked of the group: the keeper stays, forces what it was given, lets go and ends well.
// It holds nothing else of its caller's: its working folder is "/", its output /dev/null, its
// descriptors those it keeps and its socket.
TEST(Keeper, OutlivesEverySignalToItsCallersGroupAndSessionAndLetsGoOnItsOwn) {
    for (const int sig : {SIGKILL, SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        fstest::TempTree tree;
        tree.file("player/song.mp3", "song");
        const std::string song = tree.path("player/song.mp3"), folder = tree.path("player");
        Subreaper reaper;
        fstest::Peer caller("fs_test_peer", {"keep", song, folder});
        ASSERT_EQ(caller.readLine(), "kept 0");
        const pid_t keeper = childOf(caller.pid());
        ASSERT_GT(keeper, 0);
        const std::string proc = "/proc/" + std::to_string(keeper);
        EXPECT_EQ(linkOf(proc + "/cwd"), "/");
        EXPECT_NE(getsid(keeper), getsid(caller.pid()));
        EXPECT_NE(getpgid(keeper), caller.pid());
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            const std::string name = fd.path().filename(), to = linkOf(fd.path());
            if (name == "0" || name == "1" || name == "2")
                EXPECT_EQ(to, "/dev/null") << name;
            else
                EXPECT_TRUE(to.starts_with("socket:") || to == song || to == folder)
                    << name << " -> " << to;
        }
        ASSERT_EQ(kill(-caller.pid(), sig), 0);
        const int status = caller.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        // Its caller gone, it forces and ends of itself (an orphan: waited for here).
        int ended = 0;
        ASSERT_EQ(waitpid(keeper, &ended, 0), keeper);
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0)
            << (WIFSIGNALED(ended) ? strsignal(WTERMSIG(ended)) : "exit") << " " << ended;
    }
}

// A keeper killed on its own leaves nothing held over a kill of its caller: the next call that
// hands it work is told (ECHILD, which the calls of the layer answer as the process aborted), and
// the one after it starts another keeper.
TEST(Keeper, OneKilledOnItsOwnIsToldToTheNextCallAndAnotherIsStarted) {
    fstest::TempTree tree;
    tree.file("player/song.mp3", "song");
    fstest::Peer caller("fs_test_peer",
                        {"keep", tree.path("player/song.mp3"), tree.path("player")});
    ASSERT_EQ(caller.readLine(), "kept 0");
    const pid_t keeper = childOf(caller.pid());
    ASSERT_GT(keeper, 0);
    ASSERT_EQ(kill(keeper, SIGKILL), 0);
    awaitEnd(keeper);
    caller.kill(SIGUSR1);
    EXPECT_EQ(caller.readLine(), "kept " + std::to_string(ECHILD));
    caller.kill(SIGUSR1);
    EXPECT_EQ(caller.readLine(), "kept 0");
    const pid_t next = childOf(caller.pid());
    EXPECT_GT(next, 0);
    EXPECT_NE(next, keeper);
}

// A keeper the system refuses (here its socket, at the limit of open files) is told to the call
// that needed it, which must not make its step: nothing would hold the files over a kill. The
// next call, the descriptors given back, starts one.
TEST(Keeper, OneThatCannotBeStartedIsToldAndTheNextCallStartsIt) {
    fstest::TempTree tree;
    tree.file("player/song.mp3", "song");
    Subreaper reaper;
    fstest::Peer caller("fs_test_peer",
                        {"keep-starved", tree.path("player/song.mp3"), tree.path("player")});
    EXPECT_EQ(caller.readLine(), "kept " + std::to_string(talmo::fs::detail::kNoKeeper));
    EXPECT_EQ(childOf(caller.pid()), -1);
    caller.kill(SIGUSR1);
    EXPECT_EQ(caller.readLine(), "kept 0");
    const pid_t keeper = childOf(caller.pid());
    ASSERT_GT(keeper, 0);
    caller.kill(SIGKILL);
    caller.wait();
    EXPECT_EQ(waitpid(keeper, nullptr, 0), keeper);  // its caller gone, it ends of itself
    EXPECT_EQ(talmo::fs::win32FromErrno(talmo::fs::detail::kNoKeeper), 89u);  // no process slot
}

// A variable of this process (and so of the peers it starts) set for a while.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (had_)
            setenv(name_, was_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::string was_;
    bool had_ = false;
};

std::string fileOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the user's service manager answers, the keeper is started in a scope of its own
// (systemd-run --user --scope running the program again as the keeper), so that a stop of its
// caller's whole control group leaves it; where none is there, none answers, or none in time,
// it is started as the caller's own child as before, and the command goes on untold. Each
// runner here is a stand-in on PATH that writes down how it was asked; the one that answers
// runs what it is given in its own place, as a scope's runner does once the scope is made. Every
// keeper, either way, holds its caller's file over a kill of the caller's group and ends well.
TEST(Keeper, IsStartedInAScopeWhereTheServiceManagerGivesOneAndAsAChildWhereNot) {
    struct Case {
        const char* what;
        const char* runner;  // the stand-in's script after its record ("" for none on PATH)
        bool bus;            // a user manager's socket in the runtime folder
        bool asked;          // the runner is asked
        bool scope;          // the keeper runs as the runner's command
    };
    const Case cases[] = {
        {"no runner on PATH", "", true, false, false},
        {"a runner, but no service manager to ask", "exec \"$@\"", false, false, false},
        {"a manager that does not answer",
         "echo 'Failed to connect to bus: No medium found' >&2; exit 1", true, true, false},
        {"a manager that never answers", "exec tail -f /dev/null", true, true, false},
        {"a manager that gives a scope", "exec \"$@\"", true, true, true},
        {"this system's own runner, no user manager running", nullptr, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fstest::TempTree tree;
        tree.file("player/song.mp3", "song");
        tree.dir("runtime");
        tree.dir("bin");
        const std::string record = tree.path("asked");
        if (c.runner && *c.runner)
            tree.file("bin/systemd-run", "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + record +
                                             "'\nwhile [ \"$1\" != -- ]; do shift; done\nshift\n" +
                                             c.runner + "\n");
        ASSERT_EQ(chmod(tree.path("bin/systemd-run").c_str(), 0755) == 0, c.runner && *c.runner);
        if (c.bus) {
            const int bus = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = tree.path("runtime/bus");
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            close(bus);
        }
        // The stand-in before the system's folders (its script needs them); only an empty
        // folder where there is no runner; the system's folders alone for the system's own
        // runner, where there is one (with no manager to connect to, it fails).
        ScopedVariable path("PATH", !c.runner   ? "/usr/local/bin:/usr/bin:/bin"
                                    : *c.runner ? tree.path("bin") + ":/usr/bin:/bin"
                                                : tree.path("bin"));
        ScopedVariable runtime("XDG_RUNTIME_DIR", tree.path("runtime"));
        ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "");
        Subreaper reaper;
        fstest::Peer caller("fs_test_peer",
                            {"keep", tree.path("player/song.mp3"), tree.path("player")});
        ASSERT_EQ(caller.readLine(), "kept 0");
        const pid_t keeper = childOf(caller.pid());
        ASSERT_GT(keeper, 0);
        const std::string proc = "/proc/" + std::to_string(keeper);
        const std::string command = fileOf(proc + "/cmdline");
        EXPECT_EQ(command.find("--talmo-keeper-socket") != std::string::npos, c.scope) << command;
        EXPECT_EQ(fileOf(proc + "/comm"), "talmo-keeper\n");
        EXPECT_EQ(linkOf(proc + "/exe"), linkOf("/proc/" + std::to_string(caller.pid()) + "/exe"));
        EXPECT_EQ(linkOf(proc + "/cwd"), "/");
        EXPECT_NE(getsid(keeper), getsid(caller.pid()));
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            const std::string name = fd.path().filename(), to = linkOf(fd.path());
            if (name == "0" || name == "1" || name == "2")
                EXPECT_EQ(to, "/dev/null") << name;
            else
                EXPECT_TRUE(to.starts_with("socket:") || to == tree.path("player/song.mp3") ||
                            to == tree.path("player"))
                    << name << " -> " << to;
        }
        const std::string asked = fileOf(record);
        if (c.runner && *c.runner) {
            EXPECT_EQ(!asked.empty(), c.asked) << asked;
        }
        if (!asked.empty()) {
            // How it was asked, and that a runner that did not answer is gone.
            std::istringstream lines(asked);
            std::string runnerPid, line;
            std::vector<std::string> arguments;
            std::getline(lines, runnerPid);
            while (std::getline(lines, line))
                arguments.push_back(line);
            const std::vector<std::string> expected = {"--user",
                                                       "--scope",
                                                       "--quiet",
                                                       "--collect",
                                                       "--description=talmo-keeper",
                                                       "--",
                                                       "/proc/self/fd/4",
                                                       "--talmo-keeper-socket",
                                                       "3"};
            EXPECT_EQ(arguments, expected);
            if (!c.scope) {
                EXPECT_NE(std::to_string(keeper), runnerPid);
                EXPECT_EQ(kill(std::stoi(runnerPid), 0), -1);
            }
        }
        ASSERT_EQ(kill(-caller.pid(), SIGKILL), 0);
        caller.wait();
        int ended = 0;
        ASSERT_EQ(waitpid(keeper, &ended, 0), keeper);
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
    }
}

// The start time of process `pid` as its mark carries it (/proc/<pid>/stat's 22nd field), "".
std::string startOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return field;
}

struct SweepCase {
    const char* name;
    // The group's name and mark for a keeper gone (`gone`), this live process (`live`) and this
    // boot and pid numbering (`boot`, `pidns`); an empty mark is none.
    std::function<std::pair<std::string, std::string>(
        pid_t gone, pid_t live, const std::string& goneStart, const std::string& liveStart,
        const std::string& boot, const std::string& pidns)>
        group;
    bool holdsAFile;
    bool removed;
};

std::string markOf(const std::string& boot, const std::string& pidns, pid_t pid,
                   const std::string& start) {
    return "boot=" + boot + " pidns=" + pidns + " pid=" + std::to_string(pid) + " start=" + start;
}

std::string keeperGroup(pid_t pid) {
    return "talmo-keeper-" + std::to_string(pid);
}

const SweepCase kSweeps[] = {
    {"its keeper gone",
     [](pid_t gone, pid_t, auto& goneStart, auto&, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(gone), markOf(boot, pidns, gone, goneStart)};
     },
     false, true},
    {"its keeper running",
     [](pid_t, pid_t live, auto&, auto& liveStart, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(live), markOf(boot, pidns, live, liveStart)};
     },
     false, false},
    {"its pid taken by another process since",
     [](pid_t, pid_t live, auto&, auto& liveStart, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(live),
                          markOf(boot, pidns, live, std::to_string(std::stoull(liveStart) + 1))};
     },
     false, true},
    {"made in a boot before this one",
     [](pid_t, pid_t live, auto&, auto& liveStart, auto&, auto& pidns) {
         return std::pair{keeperGroup(live),
                          markOf("00000000-0000-0000-0000-000000000000", pidns, live, liveStart)};
     },
     false, true},
    {"no mark: a name alone",
     [](pid_t gone, pid_t, auto&, auto&, auto&, auto&) {
         return std::pair{keeperGroup(gone), std::string()};
     },
     false, false},
    {"a mark of another pid than its name's",
     [](pid_t gone, pid_t live, auto& goneStart, auto&, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(live), markOf(boot, pidns, gone, goneStart)};
     },
     false, false},
    {"counted in another pid numbering",
     [](pid_t gone, pid_t, auto& goneStart, auto&, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(gone), markOf(boot, pidns + "1", gone, goneStart)};
     },
     false, false},
    {"a mark without its start",
     [](pid_t gone, pid_t, auto&, auto&, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(gone), markOf(boot, pidns, gone, "")};
     },
     false, false},
    {"its keeper gone, not empty",
     [](pid_t gone, pid_t, auto& goneStart, auto&, auto& boot, auto& pidns) {
         return std::pair{keeperGroup(gone), markOf(boot, pidns, gone, goneStart)};
     },
     true, false},
    {"another name with a keeper's mark",
     [](pid_t gone, pid_t, auto& goneStart, auto&, auto& boot, auto& pidns) {
         return std::pair{"other-" + std::to_string(gone), markOf(boot, pidns, gone, goneStart)};
     },
     false, false},
};

// The sweep every keeper's start makes of its parent group: a group goes only where its mark, in
// the form a keeper's start gives it, proves its keeper gone in this boot and pid numbering (gone,
// or its pid taken by a process started at another time, or a boot before this one) and it is
// empty. Made in a plain folder with the same attribute: the rules alone, on any host whose
// folders take extended attributes of the user.
TEST(Keeper, TheSweepRemovesOnlyTheEmptyGroupsWhoseMarkProvesTheirKeeperGone) {
    fstest::TempTree tree;
    {
        const std::string probe = tree.path("probe");
        std::filesystem::create_directory(probe);
        if (setxattr(probe.c_str(), "user.talmo-keeper", "x", 1, 0) != 0)
            GTEST_SKIP() << "this folder takes no extended attribute of the user: "
                         << std::strerror(errno);
        std::filesystem::remove(probe);
    }
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(bootFile, boot);
    struct stat ns {};
    ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
    const std::string pidns = std::to_string(ns.st_ino);
    // A keeper gone: a child read while it ran, then reaped.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        // Runs until the test has read its start: the pipe's end, once the test closes it.
        close(ready[1]);
        char c;
        (void)!read(ready[0], &c, 1);
        _exit(0);
    }
    const std::string goneStart = startOf(gone);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const pid_t live = getpid();
    const std::string liveStart = startOf(live);
    ASSERT_FALSE(goneStart.empty());
    ASSERT_FALSE(liveStart.empty());

    for (const SweepCase& c : kSweeps) {
        SCOPED_TRACE(c.name);
        const std::string parent = tree.path(std::string("groups-") + c.name);
        std::filesystem::create_directory(parent);
        const auto [name, mark] = c.group(gone, live, goneStart, liveStart, boot, pidns);
        const std::string group = parent + "/" + name;
        std::filesystem::create_directory(group);
        if (!mark.empty())
            ASSERT_EQ(setxattr(group.c_str(), "user.talmo-keeper", mark.data(), mark.size(), 0), 0);
        if (c.holdsAFile) std::ofstream(group + "/cgroup.procs") << "";
        // A group beside it with no keeper's name at all stays whatever happens.
        std::filesystem::create_directory(parent + "/app.slice");
        talmo::fs::detail::sweepLeftGroups(parent);
        EXPECT_EQ(!std::filesystem::exists(group), c.removed);
        EXPECT_TRUE(std::filesystem::exists(parent + "/app.slice"));
    }
}

}  // namespace
