#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "win/drives.h"
#include "win/window.h"

namespace {

struct Seen {
    WPARAM event;
    DWORD unitMask;  // 0 without a volume record
    WORD flags;
};
std::vector<Seen> g_seen;

LRESULT onMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DEVICECHANGE) {
        Seen s{wp, 0, 0};
        auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lp);
        if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_VOLUME) {
            auto* vol = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lp);
            s.unitMask = vol->dbcv_unitmask;
            s.flags = vol->dbcv_flags;
        }
        g_seen.push_back(s);
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class DeviceChange : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen.clear();
        tree.dir("player");
        list = tree.path("drives.txt");
        write("");
        fstest::useDrives("@" + list);
        WNDCLASSW wc{};
        wc.lpfnWndProc = onMessage;
        wc.lpszClassName = u"TalmoFsDeviceChangeTest";
        RegisterClassW(&wc);
        // A top-level hidden window, as the device trackers make.
        hwnd = CreateWindowExW(0, u"TalmoFsDeviceChangeTest", u"", WS_POPUP, 0, 0, 0, 0, nullptr,
                               nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
    }
    void TearDown() override { DestroyWindow(hwnd); }

    void write(const std::string& text) {
        // Replaced at once, as a test plugging a drive would do it.
        std::ofstream(list + ".new") << text;
        std::filesystem::rename(list + ".new", list);
    }
    // Pumps the thread's queue until `count` device messages arrived or the time is up.
    void pumpUntil(std::size_t count, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (g_seen.size() < count && std::chrono::steady_clock::now() < end) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            if (g_seen.size() >= count) break;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        }
    }

    fstest::TempTree tree;
    std::string list;
    HWND hwnd = nullptr;
};

TEST_F(DeviceChange, WatcherReportsArrivalAndRemovalOfATestDrive) {
    write("E=" + tree.path("player") + ":removable\n");
    pumpUntil(2, 5000);  // no refresh asked for: the watcher sees the list change
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].event, static_cast<WPARAM>(DBT_DEVNODES_CHANGED));
    EXPECT_EQ(g_seen[0].unitMask, 0u);
    EXPECT_EQ(g_seen[1].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(g_seen[1].unitMask, 1u << 4);
    EXPECT_EQ(g_seen[1].flags, 0);
    EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_REMOVABLE);

    g_seen.clear();
    write("");
    pumpUntil(2, 5000);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(g_seen[1].unitMask, 1u << 4);
    EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(DeviceChange, DiscsComeAndGoWithTheMediaFlag) {
    tree.file("disc.cue", "FILE x");
    write("D=" + tree.path("disc.cue") + ":cdrom\nF=" + tree.path("player") + ":removable\n");
    talmo::fs::refreshDrives();
    pumpUntil(3, 2000);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1].unitMask | g_seen[2].unitMask, (1u << 3) | (1u << 5));

    // Taking the disc out: the drive stays, its medium goes.
    g_seen.clear();
    std::filesystem::remove(tree.path("disc.cue"));
    talmo::fs::refreshDrives();
    pumpUntil(2, 2000);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(g_seen[1].unitMask, 1u << 3);
    EXPECT_EQ(g_seen[1].flags, DBTF_MEDIA);
    EXPECT_EQ(GetDriveTypeW(u"D:\\"), DRIVE_CDROM);

    g_seen.clear();
    tree.file("disc.cue", "FILE y");
    talmo::fs::refreshDrives();
    pumpUntil(2, 2000);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(g_seen[1].flags, DBTF_MEDIA);
}

TEST_F(DeviceChange, MessageOnlyWindowsAreLeftOut) {
    HWND quiet = CreateWindowExW(0, u"TalmoFsDeviceChangeTest", u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(quiet, nullptr);
    write("E=" + tree.path("player") + "\n");
    talmo::fs::refreshDrives();
    pumpUntil(2, 2000);
    DestroyWindow(quiet);
    EXPECT_EQ(g_seen.size(), 2u);  // only the top-level window's two
}

// Listeners hear each change once, after the messages went out, and the generation grows with
// each change only; a removed listener hears nothing more.
TEST_F(DeviceChange, ListenersAndTheGenerationFollowChangesOnly) {
    std::atomic<int> calls{0};
    const int token = talmo::fs::addDriveChangeListener([&] { ++calls; });
    const std::uint64_t before = talmo::fs::driveTableGeneration();
    talmo::fs::refreshDrives();  // nothing changed
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(talmo::fs::driveTableGeneration(), before);

    write("E=" + tree.path("player") + ":removable\n");
    talmo::fs::refreshDrives();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(talmo::fs::driveTableGeneration(), before + 1);

    talmo::fs::removeDriveChangeListener(token);
    write("");
    talmo::fs::refreshDrives();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(talmo::fs::driveTableGeneration(), before + 2);
}

// A refresh that finds nothing new still returns only once the change the watcher found just
// before is out: its messages queued here and the listeners called (a slow listener stands for a
// watcher held up between finding and posting).
TEST_F(DeviceChange, ARefreshWaitsForTheChangeTheWatcherIsStillPosting) {
    const auto testThread = std::this_thread::get_id();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    std::atomic<bool> done{false};
    const int token = talmo::fs::addDriveChangeListener([&] {
        if (std::this_thread::get_id() == testThread) return;
        {
            std::lock_guard lock(mu);
            entered = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        done = true;
    });
    write("E=" + tree.path("player") + ":removable\n");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    talmo::fs::refreshDrives();
    const bool doneAtReturn = done.load();
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    talmo::fs::removeDriveChangeListener(token);
    EXPECT_TRUE(doneAtReturn);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(g_seen[1].unitMask, 1u << 4);
}

}  // namespace
