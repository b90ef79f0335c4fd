#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/worker_thread.h"
#include "win/path.h"
#include "win/text.h"
#include "win/thread.h"

namespace fs = std::filesystem;

namespace {

// A routine's shared state, owned by the test (the worker's owner).
struct Shared {
    std::atomic<int> runs{0};
    std::atomic<bool> sawStop{false};
    std::atomic<bool> finished{false};
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Shared() { CloseHandle(release); }
};

void count(void* p) {
    ++static_cast<Shared*>(p)->runs;
}

// Waits for the test to let it go.
void blockUntilReleased(void* p) {
    auto* s = static_cast<Shared*>(p);
    WaitForSingleObject(s->release, INFINITE);
    s->finished = true;
}

// Works until its run is asked to stop, as a cooperative routine does.
void untilStopped(void* p) {
    auto* s = static_cast<Shared*>(p);
    ++s->runs;
    HANDLE events[] = {PCWorkerThread::currentStopEvent(), s->release};
    WaitForMultipleObjects(2, events, FALSE, INFINITE);
    s->sawStop = PCWorkerThread::currentStopRequested();
    s->finished = true;
}

// Still busy a while after its owner let go of the worker.
void slowWrite(void* p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    static_cast<Shared*>(p)->finished = true;
}

}  // namespace

TEST(WorkerThread, PriorityLevels) {
    struct {
        DWORD level;
        int priority;
    } table[] = {
        {0, THREAD_PRIORITY_IDLE},           {9, THREAD_PRIORITY_IDLE},
        {10, THREAD_PRIORITY_LOWEST},        {19, THREAD_PRIORITY_LOWEST},
        {20, THREAD_PRIORITY_BELOW_NORMAL},  {39, THREAD_PRIORITY_BELOW_NORMAL},
        {40, THREAD_PRIORITY_NORMAL},        {49, THREAD_PRIORITY_NORMAL},
        {50, THREAD_PRIORITY_ABOVE_NORMAL},  {59, THREAD_PRIORITY_ABOVE_NORMAL},
        {60, THREAD_PRIORITY_HIGHEST},       {69, THREAD_PRIORITY_HIGHEST},
        {70, THREAD_PRIORITY_TIME_CRITICAL}, {100, THREAD_PRIORITY_TIME_CRITICAL},
    };
    Shared s;
    PCWorkerThread w;
    ASSERT_EQ(w.create(count, &s, TRUE), PCWT_OK);
    for (const auto& t : table) {
        SCOPED_TRACE(t.level);
        EXPECT_EQ(PCWorkerThread::priorityForLevel(t.level), t.priority);
        EXPECT_EQ(w.setPriority(&t.level), PCWT_OK);
        EXPECT_EQ(GetThreadPriority(w.handle()), t.priority);
        EXPECT_EQ(w.getPriority(), 35);
    }
    // Above 100: refused, the thread keeps its priority.
    for (DWORD level : {101u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(w.setPriority(&level), PCWT_BAD_PRIORITY);
        EXPECT_EQ(GetThreadPriority(w.handle()), THREAD_PRIORITY_TIME_CRITICAL);
    }
    EXPECT_EQ(w.setPriority(nullptr), PCWT_BAD_PRIORITY);
    EXPECT_EQ(w.resume(), PCWT_OK);
    EXPECT_EQ(w.wait(10000), PCWT_OK);
    EXPECT_EQ(s.runs, 1);
}

TEST(WorkerThread, EveryOperationWithoutAThreadSaysSo) {
    PCWorkerThread w;
    DWORD level = 40;
    EXPECT_EQ(w.getPriority(), 35);
    EXPECT_EQ(w.setPriority(&level), PCWT_NO_THREAD);
    EXPECT_EQ(w.wait(0), PCWT_NO_THREAD);
    EXPECT_EQ(w.terminate(), PCWT_NO_THREAD);
    EXPECT_EQ(w.suspend(), PCWT_NO_THREAD);
    EXPECT_EQ(w.resume(), PCWT_NO_THREAD);
    EXPECT_EQ(PCWT_NO_THREAD, 0xCFF70001u);
    EXPECT_EQ(PCWT_BAD_PRIORITY, 0xCFF70002u);
    // A run without a routine does not start.
    EXPECT_EQ(w.create(nullptr, nullptr, FALSE) & 0xFFFF0000u, 0xCFFE0000u);
    EXPECT_EQ(w.wait(0), PCWT_NO_THREAD);
}

TEST(WorkerThread, WaitTellsATimeOutFromAnEndedThread) {
    Shared s;
    PCWorkerThread w;
    ASSERT_EQ(w.create(blockUntilReleased, &s, FALSE), PCWT_OK);
    EXPECT_NE(w.threadId(), 0u);
    EXPECT_EQ(w.wait(50), PCWT_TIMEOUT);
    EXPECT_FALSE(s.finished);
    SetEvent(s.release);
    EXPECT_EQ(w.wait(10000), PCWT_OK);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(w.wait(0), PCWT_OK);
}

TEST(WorkerThread, TerminateAsksTheRoutineToStop) {
    Shared s;
    PCWorkerThread w;
    ASSERT_EQ(w.create(untilStopped, &s, FALSE), PCWT_OK);
    while (s.runs == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(w.stopRequested());
    EXPECT_EQ(w.terminate(), PCWT_OK);
    EXPECT_TRUE(s.finished);
    EXPECT_TRUE(s.sawStop);
    EXPECT_TRUE(w.stopRequested());
}

TEST(WorkerThread, TheWorkerOutlivesItsRoutine) {
    // The owner drops the worker at once: the routine still finishes before the owner's state
    // (s) goes away, so it never writes into freed memory.
    auto s = std::make_unique<Shared>();
    {
        PCWorkerThread w;
        ASSERT_EQ(w.create(slowWrite, s.get(), FALSE), PCWT_OK);
    }
    EXPECT_TRUE(s->finished);
    s.reset();
}

TEST(WorkerThread, SuspendedStartWaitsForResume) {
    Shared s;
    {
        PCWorkerThread w;
        ASSERT_EQ(w.create(count, &s, TRUE), PCWT_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(s.runs, 0);
        EXPECT_EQ(w.resume(), PCWT_OK);
        EXPECT_EQ(w.wait(10000), PCWT_OK);
        EXPECT_EQ(s.runs, 1);
    }
    // Never resumed: dropping the worker neither hangs nor runs the routine.
    {
        PCWorkerThread w;
        ASSERT_EQ(w.create(count, &s, TRUE), PCWT_OK);
    }
    EXPECT_EQ(s.runs, 1);
    // Terminated while held: let go without its routine.
    {
        PCWorkerThread w;
        ASSERT_EQ(w.create(count, &s, TRUE), PCWT_OK);
        EXPECT_EQ(w.terminate(), PCWT_OK);
    }
    EXPECT_EQ(s.runs, 1);
    // A running thread cannot be held at an arbitrary point.
    Shared busy;
    PCWorkerThread w;
    ASSERT_EQ(w.create(blockUntilReleased, &busy, FALSE), PCWT_OK);
    EXPECT_EQ(w.suspend(), PCWT_SYSTEM_BASE | static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetEvent(busy.release);
    EXPECT_EQ(w.wait(10000), PCWT_OK);
}

TEST(WorkerThread, ANewRunKeepsTrackOfTheLastOne) {
    Shared first, second;
    {
        PCWorkerThread w;
        ASSERT_EQ(w.create(untilStopped, &first, FALSE), PCWT_OK);
        HANDLE firstHandle = w.handle();
        ASSERT_EQ(w.create(count, &second, FALSE), PCWT_OK);
        EXPECT_NE(w.handle(), firstHandle);
        EXPECT_EQ(w.wait(10000), PCWT_OK);
        EXPECT_EQ(second.runs, 1);
        EXPECT_FALSE(first.finished);
    }
    // The destructor asked the first run to stop and waited for it.
    EXPECT_TRUE(first.finished);
    EXPECT_TRUE(first.sawStop);
}

// ---- Helpers ----------------------------------------------------------------------------------

TEST(WorkerHelpers, AnsiConversions) {
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN), SORT_DEFAULT));
    std::string ansi;
    toAnsi(u"음악.mp3", ansi);
    EXPECT_EQ(ansi, "\xC0\xBD\xBE\xC7.mp3");
    std::u16string wide;
    toWide(ansi.c_str(), wide);
    EXPECT_EQ(wide, u"음악.mp3");
    toWide(nullptr, wide);
    EXPECT_EQ(wide, u"");
    toAnsi(nullptr, ansi);
    EXPECT_EQ(ansi, "");
    EXPECT_FALSE(isWindows9x());
    SetThreadLocale(LOCALE_USER_DEFAULT);
}

class LeadingBlanks : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("talmo-blanks-" + std::to_string(rd()));
        fs::create_directories(dir_);
        auto w = talmo::fs::toWindows(dir_.string());
        ASSERT_TRUE(w.has_value());
        win_ = *w + u"\\";
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "  song.mp3", fs::perms::owner_all, ec);
        fs::permissions(dir_ / "song.mp3", fs::perms::owner_all, ec);
        fs::permissions(dir_ / " kept.mp3", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    void make(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name) << content;
    }
    fs::path dir_;
    std::u16string win_;
};

TEST_F(LeadingBlanks, RenamesTheFileWithoutItsBlanks) {
    make("  song.mp3", "music");
    fs::permissions(dir_ / "  song.mp3", fs::perms::owner_read);  // read-only
    std::u16string out;
    EXPECT_TRUE(removeLeadingBlanks(win_ + u"  song.mp3", out));
    EXPECT_EQ(out, win_ + u"song.mp3");
    EXPECT_FALSE(fs::exists(dir_ / "  song.mp3"));
    std::ifstream in(dir_ / "song.mp3");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "music");
    // The user's read-only mark comes back after the rename.
    EXPECT_EQ(fs::status(dir_ / "song.mp3").permissions() & fs::perms::owner_write,
              fs::perms::none);
    // Opened through the same Windows-form path.
    FILE* f = openFile(out.c_str(), u"rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(openFile((win_ + u"missing.mp3").c_str(), u"rb"), nullptr);
}

TEST_F(LeadingBlanks, LeavesOtherNamesAlone) {
    make("plain.mp3", "a");
    make("   ", "blank");
    make(" taken.mp3", "new");
    make("taken.mp3", "old");
    std::u16string out = u"x";
    EXPECT_TRUE(removeLeadingBlanks(win_ + u"plain.mp3", out));
    EXPECT_EQ(out, win_ + u"plain.mp3");
    out = std::u16string(u"x");
    EXPECT_FALSE(removeLeadingBlanks(u"plain.mp3", out));
    EXPECT_EQ(out, u"x");
    EXPECT_FALSE(removeLeadingBlanks(win_ + u"   ", out));
    EXPECT_TRUE(fs::exists(dir_ / "   "));
    // An existing file of the new name is never replaced.
    EXPECT_FALSE(removeLeadingBlanks(win_ + u" taken.mp3", out));
    std::string a, b;
    std::ifstream(dir_ / " taken.mp3") >> a;
    std::ifstream(dir_ / "taken.mp3") >> b;
    EXPECT_EQ(a, "new");
    EXPECT_EQ(b, "old");
    // A file that is not there.
    EXPECT_FALSE(removeLeadingBlanks(win_ + u" gone.mp3", out));
    // A failed rename leaves the file's marks as they were.
    make(" kept.mp3", "x");
    make("kept.mp3", "y");
    fs::permissions(dir_ / " kept.mp3", fs::perms::owner_read);
    EXPECT_FALSE(removeLeadingBlanks(win_ + u" kept.mp3", out));
    EXPECT_EQ(fs::status(dir_ / " kept.mp3").permissions() & fs::perms::owner_write,
              fs::perms::none);
}
