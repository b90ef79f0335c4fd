// The manager stays answerable while the player's disk is slow to force a copy's bookkeeping:
// this process's own fsync holds the flush of the list of copies awaiting their rows until the
// test lets it go, and the next call into the manager must not wait for it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "manager_events.h"
#include "storage_fixture.h"
#include "win/window.h"

namespace {

// The flushes of files whose path holds `held`: the n-th of them waits until `let` reaches n.
struct FlushHold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string held;
    int entered = 0, let = 0;
};
FlushHold g_hold;

}  // namespace

// Every fsync of this process (the libraries' too) comes here first.
extern "C" int fsync(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        std::unique_lock lock(g_hold.mutex);
        if (!g_hold.held.empty() &&
            std::string_view(target).find(g_hold.held) != std::string::npos) {
            const int mine = ++g_hold.entered;
            g_hold.changed.notify_all();
            // Bounded: a test that fails midway still ends.
            g_hold.changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return g_hold.held.empty() || g_hold.let >= mine; });
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using devtest::Recorder;

class SlowFlush : public devtest::StorageLink {
  protected:
    void TearDown() override {
        release();
        devtest::StorageLink::TearDown();
    }
    void hold(const std::string& part) {
        std::lock_guard lock(g_hold.mutex);
        g_hold.held = part;
        g_hold.entered = g_hold.let = 0;
    }
    // Lets the held flushes through, all of them or the next one.
    void release() {
        {
            std::lock_guard lock(g_hold.mutex);
            g_hold.held.clear();
        }
        g_hold.changed.notify_all();
    }
    void letOne() {
        {
            std::lock_guard lock(g_hold.mutex);
            ++g_hold.let;
        }
        g_hold.changed.notify_all();
    }
    // Waits until the n-th flush is held.
    bool flushHeld(int n) {
        std::unique_lock lock(g_hold.mutex);
        return g_hold.changed.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return g_hold.entered >= n; });
    }
    std::string source(const std::string& name) {
        std::filesystem::create_directories(dir_ + "/pc");
        const std::string path = dir_ + "/pc/" + name;
        std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
        return path;
    }
    HRESULT copy(const std::string& from, const std::u16string& to) {
        std::u16string source = u"C:" + talmo::toUtf16(from);
        for (char16_t& c : source)
            if (c == u'/') c = u'\\';
        return mgr_->addContentToDevice(nullptr, talmo::com::Bstr(source), talmo::com::Bstr(to), 0);
    }
};

// The window thread sends the next file while the last one's entry in the list is forced (and
// asks the player's state meanwhile): neither waits for the disk.
TEST_F(SlowFlush, CallsDoNotWaitForTheListOfWaitingCopiesToReachTheDisk) {
    Recorder rec(mgr_);
    const std::string first = source("first.mp3"), second = source("second.mp3");
    // The list exists from an earlier copy: each further entry is appended and forced.
    ASSERT_EQ(copy(source("zero.mp3"), u"E:\\Music\\zero.mp3"), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    hold("DB.pending");
    ASSERT_EQ(copy(first, u"E:\\Music\\first.mp3"), S_OK);

    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    };
    const Case cases[] = {
        {"the next file", [&] { return copy(second, u"E:\\Music\\second.mp3"); }},
        {"the player's state",
         [&] {
             _DeviceParameters p{};
             const HRESULT hr = mgr_->getDeviceParameters(&p);
             SysFreeString(p.friendlyName);
             SysFreeString(p.deviceModelName);
             SysFreeString(p.deviceFirmwareVersion);
             SysFreeString(p.deviceVendorExtension);
             CoTaskMemFree(p.pformatsSupported);
             return hr;
         }},
    };
    int flush = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(flushHeld(++flush));
        auto answer = std::async(std::launch::async, [&] {
            CoInitialize(nullptr);
            const HRESULT hr = c.call();
            CoUninitialize();
            return hr;
        });
        // Generous: the call's own work is a few file look-ups.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the call waited for the held flush";
        letOne();
        EXPECT_EQ(answer.get(), S_OK);
    }
    release();
    ASSERT_TRUE(rec.waitDone(3));
    // Every copy is listed, in the order of their ends.
    std::ifstream list(player_ + "/System/DB.pending");
    std::string text((std::istreambuf_iterator<char>(list)), {});
    // The list's room on the disk (NULs) is no text.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    EXPECT_EQ(text,
              "talmo pending rows 3\n5000 Music\\\\zero.mp3\n5000 Music\\\\first.mp3\n"
              "5000 Music\\\\second.mp3\n");
}

// The player goes while the list's first entry is being forced: the copy is then either listed
// (its row comes at the next connection) or reported failed and not under its name (the next
// send copies it again), never a file reported done that nothing will give a row.
TEST_F(SlowFlush, AnUnplugWhileACopyIsListedLeavesNoCopyDoneWithoutItsEntry) {
    Recorder rec(mgr_);
    hold("DB.pending");
    ASSERT_EQ(copy(source("first.mp3"), u"E:\\Music\\first.mp3"), S_OK);
    ASSERT_TRUE(flushHeld(1));
    setenv("TALMO_DRIVES", "", 1);
    talmo::fs::refreshDrives();
    release();
    ASSERT_TRUE(rec.waitDone(1));
    setenv("TALMO_DRIVES", ("E=" + player_ + ":removable").c_str(), 1);
    talmo::fs::refreshDrives();

    UINT ended = 0;
    bool hasEnd = false;
    for (const devtest::Status& s : rec.records())
        if (s.kind == kOperationEnd) {
            hasEnd = true;
            ended = s.status;
        }
    ASSERT_TRUE(hasEnd);
    std::ifstream in(player_ + "/System/DB.pending");
    const std::string list((std::istreambuf_iterator<char>(in)), {});
    const bool listed = list.find("5000 Music\\\\first.mp3\n") != std::string::npos;
    const bool named = std::filesystem::exists(player_ + "/Music/first.mp3");
    EXPECT_TRUE(listed || ended != 0) << "reported done but not listed";
    EXPECT_TRUE(listed || !named) << "under its name but not listed";
}

// The player plugged in again with a copy whose row an unplug cut off: the connect (the tracker's,
// on the window thread) hands the row's commit to a thread of its own. While the commit's flush
// is held the window thread answers a message posted to it, and a copy handed over meanwhile is
// answered busy; the connection's read (on its own worker, list lock before object lock) waits
// for the commit and then finds the row. Once let go the row is written once and the list of
// waiting copies goes.
TEST_F(SlowFlush, AConnectDoesNotWaitForTheRowsAnUnplugLeftWaitingToBeCommitted) {
    mgr_ = nullptr;  // unplugged: the next connect makes a new manager
    std::filesystem::create_directories(player_ + "/System");
    std::ofstream(player_ + "/Music/Song.mp3", std::ios::binary) << std::string(5000, 'x');
    std::ofstream(player_ + "/System/DB.pending", std::ios::binary)
        << "talmo pending rows 3\n5000 Music\\\\Song.mp3\tFPTH=TMusic\\\\\tFNAM=TSong.mp3"
           "\tTIT2=TLibrary\n";

    // A window of the test's own on this thread, which stands for the window thread.
    static std::atomic<bool> answered, answeredWhileHeld;
    answered = answeredWhileHeld = false;
    constexpr UINT kPing = WM_APP + 1;
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m != kPing) return DefWindowProcW(h, m, w, l);
        std::lock_guard lock(g_hold.mutex);
        answered = true;
        answeredWhileHeld = !g_hold.held.empty() && g_hold.entered > 0;
        g_hold.changed.notify_all();
        return 0;
    };
    wc.lpszClassName = u"SlowFlushProbe";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(u"SlowFlushProbe", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(window, nullptr);

    hold("/System/DB/");
    // Lets the commit go once the message is answered; a connect that waits for the commit never
    // lets the message be answered, and is let go after a while so that the case ends.
    std::thread letGo([&] {
        if (flushHeld(1)) {
            std::unique_lock lock(g_hold.mutex);
            g_hold.changed.wait_for(lock, std::chrono::seconds(30), [] { return answered.load(); });
        }
        release();
    });
    mgr_ = create(true, false);
    // The message comes once the commit is at its flush.
    const bool reached = flushHeld(1);
    HRESULT handedOver = E_UNEXPECTED;
    std::future<HRESULT> read;
    if (!answered) {
        handedOver = copy(source("next.mp3"), u"E:\\Music\\next.mp3");
        // The connection's read, as the content manager's worker makes it.
        read = std::async(std::launch::async, [&] {
            CoInitialize(nullptr);
            VARIANT ids;
            VariantInit(&ids);
            const HRESULT hr = mgr_->updateDeviceDB(nullptr, 1, &ids);
            if (ids.vt == (VT_BYREF | VT_I1) && ids.byref) CoTaskMemFree(ids.byref);
            CoUninitialize();
            return hr;
        });
    }
    PostMessageW(window, kPing, 0, 0);
    // The ping is in this thread's queue: waiting for messages ends once it is answered.
    MSG m;
    while (!answered && GetMessageW(&m, nullptr, 0, 0) > 0)
        DispatchMessageW(&m);
    letGo.join();
    DestroyWindow(window);
    EXPECT_TRUE(reached) << "the commit never reached its flush";
    EXPECT_TRUE(answered);
    EXPECT_TRUE(answeredWhileHeld) << "the connect waited for the commit's flush";
    EXPECT_EQ(handedOver, PDM_E_BUSY) << "a copy was taken while the rows were being committed";
    if (read.valid()) {
        ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the connection's read never got the database";
        // The rows were the connect's: none is left for the read to write.
        EXPECT_EQ(read.get(), E_FAIL);
    }

    settled(mgr_);
    devtest::PeerSet set = peer({"FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"Song.mp3", "Library"}}));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB.pending"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/next.mp3"));
}

}  // namespace
