// The keeper of the holds over a kill (keepOverKill): a process of the caller's that outlives
// whatever kills the caller's group or session, and whose loss is told.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
