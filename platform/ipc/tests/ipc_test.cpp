#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "win/file.h"
#include "win/ipc.h"
#include "win/mutex.h"
#include "win/utf.h"
#include "win/window.h"
#include "wire.h"

using fstest::Peer;
using fstest::u;

namespace {

std::string uniqueClass(const char* what) {
    return std::string("TalmoIpcTest") + what + std::to_string(getpid());
}

struct Received {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    ULONG_PTR code;
    std::vector<unsigned char> bytes;
};
std::vector<Received> g_received;

LRESULT recordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
        const auto* p = static_cast<const unsigned char*>(cds->lpData);
        g_received.push_back({msg, wp, 0, cds->dwData, {p, p + cds->cbData}});
        return 500 + static_cast<LRESULT>(cds->cbData);
    }
    if (msg >= WM_USER) {
        g_received.push_back({msg, wp, lp, 0, {}});
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A window of this process that the other process finds by its class.
HWND makeWindow(const std::string& cls) {
    const std::u16string c = u(cls);
    talmo::ipc::exportWindowClass(c);
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = c.c_str();
    RegisterClassW(&wc);
    return CreateWindowExW(0, c.c_str(), u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr);
}

void pump(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (std::chrono::steady_clock::now() < end);
}

// Pumps this thread's queue while waiting for the peer's next line.
std::string pumpForLine(Peer& peer, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pump(10);
        std::string line = peer.readLine(10);
        if (!line.empty()) return line;
    }
    return {};
}

class Ipc : public ::testing::Test {
  protected:
    void SetUp() override {
        g_received.clear();
        talmo::ipc::start();
    }
    void TearDown() override { talmo::fs::setNamedWaitLimit(INFINITE); }
};

TEST_F(Ipc, AnotherProcessSendsCopyDataAndPosts) {
    const std::string cls = uniqueClass("Main");
    HWND hwnd = makeWindow(cls);
    ASSERT_NE(hwnd, nullptr);
    // An odd number of bytes, as the agent's hand-off sends (2 x characters + 1).
    Peer peer("ipc_test_peer", {"call", cls, "0x5220", "43003a005c0061", "0x13A0", "7", "-3"});
    EXPECT_EQ(pumpForLine(peer), "result 507 0");
    EXPECT_EQ(pumpForLine(peer), "posted 1");
    pump(200);
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].msg, static_cast<UINT>(WM_COPYDATA));
    EXPECT_EQ(g_received[0].code, 0x5220u);
    EXPECT_EQ(g_received[0].bytes,
              (std::vector<unsigned char>{0x43, 0x00, 0x3a, 0x00, 0x5c, 0x00, 0x61}));
    EXPECT_EQ(g_received[1].msg, 0x13A0u);
    EXPECT_EQ(g_received[1].wParam, 7u);
    EXPECT_EQ(g_received[1].lParam, -3);
    int status = peer.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DestroyWindow(hwnd);
}

TEST_F(Ipc, FindsSendsAndPostsToAnotherProcessesWindow) {
    const std::string cls = uniqueClass("Agent");
    Peer peer("ipc_test_peer", {"serve", cls, "Agent Title"});
    std::string ready = peer.readLine();
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;

    EXPECT_EQ(FindWindowW(u(cls).c_str(), u"Other Title"), nullptr);
    HWND h = FindWindowW(u(cls).c_str(), u"agent title");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FindWindowW(u(cls).c_str(), nullptr), h);  // the same handle again
    EXPECT_EQ(FindWindowW(nullptr, u"Agent Title"), h);
    EXPECT_TRUE(IsWindow(h));
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    EXPECT_EQ(static_cast<int>(pid), peer.pid());

    const char16_t path[] = u"C:\\Music\\\uB178\uB798.mp3";
    COPYDATASTRUCT cds{0x5220, sizeof path - 2, const_cast<char16_t*>(path)};
    EXPECT_EQ(SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)),
              static_cast<LRESULT>(1000 + sizeof path - 2));
    std::string hex;
    for (std::size_t i = 0; i < cds.cbData; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", reinterpret_cast<const unsigned char*>(path)[i]);
        hex += b;
    }
    EXPECT_EQ(hex,
              "43003a005c004d007500730069006300"
              "5c0078b198b72e006d0070003300");
    EXPECT_EQ(peer.readLine(), "copydata 21024 " + hex);
    COPYDATASTRUCT empty{7, 0, nullptr};
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty),
                                    SMTO_NORMAL, 5000, &result));
    EXPECT_EQ(result, 1000u);
    EXPECT_EQ(peer.readLine(), "copydata 7 ");

    EXPECT_TRUE(PostMessageW(h, WM_USER + 4002, 0, 0x10000));
    EXPECT_EQ(peer.readLine(), "post 5026 0 65536");
    EXPECT_FALSE(PostMessageW(h, WM_COPYDATA, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));

    // The window goes with its process.
    EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
    int status = peer.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
    EXPECT_EQ(FindWindowW(u(cls).c_str(), nullptr), nullptr);
}

// A window's socket gets the name finders look for only once it listens: a finder that met the
// name while it still refused connections would take it for a program's that ended and remove it,
// and the window could never be found. strace shows the order of the calls.
TEST_F(Ipc, AWindowsSocketIsNamedOnlyOnceItListens) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const std::string cls = uniqueClass("Order");
    char folder[] = "/tmp/talmo-ipc-order-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/calls.txt";
    const char* build = std::getenv("TALMO_BUILD_DIR");
    {
        Peer peer("/usr/bin/strace",
                  {"-f", "-qq", "-e", "trace=bind,listen,rename,renameat,renameat2", "-o", log,
                   std::string(build ? build : ".") + "/bin/ipc_test_peer", "serve", cls, "T"});
        const std::string ready = peer.readLine(30000);
        ASSERT_TRUE(ready.starts_with("ready ")) << ready;
        HWND h = FindWindowW(u(cls).c_str(), nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
        peer.wait();
    }
    std::ifstream in(log);
    std::string tag = cls;
    for (char& c : tag)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> calls;  // the window's: "bind <path>", "listen", "rename <to>"
    for (std::string line; std::getline(in, line);) {
        const auto quoted = [&](std::size_t from) {
            const std::size_t a = line.find('"', from), b = line.find('"', a + 1);
            return a == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
        };
        if (line.find(" bind(") != std::string::npos &&
            line.find("wnd-" + tag) != std::string::npos)
            calls.push_back("bind " + quoted(line.find("sun_path")));
        else if (line.find(" listen(") != std::string::npos && !calls.empty())
            calls.push_back("listen");
        else if (line.find(" rename") != std::string::npos &&
                 line.find("wnd-" + tag) != std::string::npos)
            calls.push_back("rename " + quoted(line.find('"', line.find('"') + 1) + 1));
    }
    std::filesystem::remove_all(folder);
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_FALSE(calls[0].ends_with(".sock")) << calls[0];
    EXPECT_EQ(calls[1], "listen");
    EXPECT_TRUE(calls[2].starts_with("rename ") && calls[2].ends_with(".sock")) << calls[2];
}

TEST_F(Ipc, ASlowReceiverTimesOutAndLateAnswersAreDropped) {
    const std::string cls = uniqueClass("Slow");
    // The peer answers each record this long after it came: whole seconds, so that a 150 ms
    // time-out ends well before even on a machine three times oversubscribed.
    const int answerMs = 2000;
    Peer peer("ipc_test_peer", {"serve", cls, "", std::to_string(answerMs)});
    ASSERT_TRUE(peer.readLine().starts_with("ready "));
    HWND h = FindWindowW(u(cls).c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    COPYDATASTRUCT cds{1, 3, const_cast<char*>("abc")};
    DWORD_PTR result = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendMessageTimeoutW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL,
                                     150, &result));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // Ended by its own time-out: before the answer could have come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(answerMs / 1000));
    // An endless send is bounded too.
    talmo::fs::setNamedWaitLimit(300);
    EXPECT_EQ(SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    talmo::fs::setNamedWaitLimit(INFINITE);
    // The answers that came too late are not taken for this one's.
    COPYDATASTRUCT four{2, 4, const_cast<char*>("abcd")};
    // Answered after the two before it: three answer times, and room for a busy machine.
    EXPECT_TRUE(SendMessageTimeoutW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&four), SMTO_NORMAL,
                                    30000, &result));
    EXPECT_EQ(result, 1004u);
    PostMessageW(h, WM_CLOSE, 0, 0);
    peer.wait();
}

TEST_F(Ipc, TwoProgramsSendingToEachOtherDoNotWaitForEver) {
    const std::string mine = uniqueClass("Here");
    const std::string theirs = uniqueClass("There");
    HWND hwnd = makeWindow(mine);
    ASSERT_NE(hwnd, nullptr);
    // The peer answers a record by sending one back to us first.
    Peer peer("ipc_test_peer", {"serve", theirs, "", "0", mine});
    ASSERT_TRUE(peer.readLine().starts_with("ready "));
    HWND h = FindWindowW(u(theirs).c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    COPYDATASTRUCT cds{9, 5, const_cast<char*>("hello")};
    EXPECT_EQ(SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 506);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, 9u);
    EXPECT_EQ(std::string(g_received[0].bytes.begin(), g_received[0].bytes.end()), "hello");
    PostMessageW(h, WM_CLOSE, 0, 0);
    peer.wait();
    DestroyWindow(hwnd);
}

TEST_F(Ipc, OnlyExportedClassesAndLiveWindowsAreFound) {
    const std::string cls = uniqueClass("Private");
    Peer peer("ipc_test_peer", {"serve-private", cls, "t"});
    ASSERT_TRUE(peer.readLine().starts_with("ready "));
    EXPECT_EQ(FindWindowW(u(cls).c_str(), nullptr), nullptr);

    // A socket left by a program that died: nobody answers, it is cleared away.
    const std::string stale = uniqueClass("Stale");
    const std::string path = talmo::fs::runtimeFolder() + "/wnd-" +
                             talmo::ipc::detail::classTag(u(stale)) + ".999999.1.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    socklen_t len;
    int dirFd;
    ASSERT_TRUE(talmo::ipc::detail::socketAddress(path, addr, len, dirFd));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    if (dirFd >= 0) close(dirFd);
    close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(FindWindowW(u(stale).c_str(), nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));

    // The sockets are the user's alone.
    struct stat st;
    ASSERT_EQ(stat(talmo::fs::runtimeFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(talmo::ipc::isExportedClass(u"talmohubhidewnd"));
    EXPECT_TRUE(talmo::ipc::isExportedClass(u"TalmoAgentWnd"));
}

TEST(IpcWire, FramesAndLongPaths) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    talmo::ipc::detail::Writer w('S');
    w.u64(42).u32(7).text(u"\uB178x").bytes("\x01\x02", 2);
    ASSERT_TRUE(talmo::ipc::detail::sendFrame(sv[0], w.data()));
    auto frame = talmo::ipc::detail::readFrame(sv[1], 1000);
    ASSERT_TRUE(frame);
    talmo::ipc::detail::Reader r(*frame);
    EXPECT_EQ(r.type(), 'S');
    EXPECT_EQ(r.u64(), 42u);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.text(), u"\uB178x");
    EXPECT_EQ(r.rest(), (std::vector<unsigned char>{1, 2}));
    EXPECT_EQ(r.u32(), 0u);  // past the end
    EXPECT_FALSE(r.ok());
    // A length beyond the limit ends the conversation.
    const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
    ASSERT_EQ(write(sv[0], huge, 4), 4);
    EXPECT_FALSE(talmo::ipc::detail::readFrame(sv[1], 1000));
    bool timedOut = false;
    EXPECT_FALSE(talmo::ipc::detail::readFrame(sv[1], 50, &timedOut));
    EXPECT_TRUE(timedOut);
    close(sv[0]);
    close(sv[1]);

    // Paths longer than a socket address still bind, through the folder's descriptor.
    fstest::TempTree tree;
    std::string deep = tree.path(std::string(60, 'd') + "/" + std::string(60, 'e'));
    std::filesystem::create_directories(deep);
    const std::string path = deep + "/wnd-long.1.1.sock";
    ASSERT_GT(path.size(), sizeof(sockaddr_un::sun_path));
    sockaddr_un addr;
    socklen_t len;
    int dirFd;
    ASSERT_TRUE(talmo::ipc::detail::socketAddress(path, addr, len, dirFd));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    close(fd);
    if (dirFd >= 0) close(dirFd);
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
