// The debug log, judged by a reader written from the file layout alone (debuglog_reader.py).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_log.h"
#include "peer.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::burn {
namespace {

namespace fsys = std::filesystem;
using talmo::iso::test::Lines;
using talmo::iso::test::Quote;

// Drives the debug log through its public calls and judges the file it leaves, mostly through a
// separate Python reader. A test starts the log on a temporary file, queues lines, lets the
// background flush or COMS_DebugStop write them, and then compares batches and messages. Time
// comes from this counter, which stands still until a test moves it, so time stamps and the
// five-second silence do not depend on the machine's speed. It is atomic because other threads
// read it while a test changes it.
std::atomic<std::uint64_t> g_now{0};
std::uint64_t FakeCounter() {
    return g_now;
}

std::string ReadFile(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own folder and log file and puts the fake clock in place. The log is global
// to the process, so TearDown has to undo the hold, the running log and the clock, or they would
// carry over into the next test.
class BurnDebugLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random seed and the test's name keep the folders of different tests apart;
        // remove_all then clears what an earlier run with the same seed may have left.
        dir_ = fsys::temp_directory_path() /
               ("burnlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(dir_);
        fsys::create_directories(dir_);
        file_ = dir_ / "engine.log";
        // The log is opened by a Windows-style name, while the tests read the same file through
        // its native path, so both forms are kept.
        auto win = talmo::fs::toWindows(file_.string());
        ASSERT_TRUE(win.has_value());
        logName_ = talmo::toUtf8(*win);
        g_now = 1000;  // the counter need not start at 0
        // At 1000 counts a second one count is one millisecond, so tests can add milliseconds
        // straight to g_now.
        SetDebugClock(FakeCounter, 1000.0);
    }
    void TearDown() override {
        // The hold is released here because a test may end with it still on, as the batch-by-batch
        // stop test does. The log is stopped before the real clock returns and before its folder
        // is deleted.
        HoldDebugFlush(false);
        COMS_DebugStop();
        SetDebugClock(nullptr, 0);
        fsys::remove_all(dir_);
    }
    // The reader's view: "B n", "M text", "T", "S", "E fault".
    std::vector<std::string> Reader() {
        auto r = talmo::iso::test::Run(
            "/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/debuglog_reader.py") +
            " " + Quote(file_.string()));
        EXPECT_EQ(r.exitCode, 0);
        return Lines(r.out);
    }
    // Keeps the logged texts only, without the two-character "M " prefix, in file order.
    static std::vector<std::string> Messages(const std::vector<std::string>& items) {
        std::vector<std::string> out;
        for (const auto& s : items)
            if (s.rfind("M ", 0) == 0) out.push_back(s.substr(2));
        return out;
    }
    // The complement of Messages: batch headers, timeout marks, closing lines and faults, which
    // show how the lines were grouped without their text.
    static std::vector<std::string> Shape(const std::vector<std::string>& items) {
        std::vector<std::string> out;
        for (const auto& s : items)
            if (s[0] != 'M') out.push_back(s);
        return out;
    }

    fsys::path dir_, file_;
    std::string logName_;
};

// A line is a fixed 80 bytes: 9 for the time stamp, 70 for the message and 1 for the newline. Of
// the 75 characters sent, 60 x's and ten digits stay and "abcde" is lost. The closing line adds 19
// bytes, which makes 99.
TEST_F(BurnDebugLog, LongMessageIsCutToSeventyCharacters) {
    COMS_DebugStart(logName_.c_str(), 0);
    const std::string msg(75, 'x');
    COMS_DebugPrintf((msg.substr(0, 60) + "0123456789abcde").c_str());
    COMS_DebugStop();
    auto items = Reader();
    EXPECT_EQ(Shape(items), (std::vector<std::string>{"B 1", "S"}));
    EXPECT_EQ(Messages(items), (std::vector<std::string>{msg.substr(0, 60) + "0123456789"}));
    std::string raw = ReadFile(file_);
    ASSERT_EQ(raw.size(), 80u + 19u);
    EXPECT_EQ(raw.substr(0, 9), "F000.000 ");  // the batch's last line carries the mark
    EXPECT_EQ(raw[79], '\n');
}

// The message always begins at index 9, whatever the width of the time stamp.
TEST_F(BurnDebugLog, TimeStampWidths) {
    // The stamp is seconds with three decimals in a nine-character field. 1234 ms gives "0001.234"
    // and a space; 10000500 ms gives "10000.500", which fills the field; 123456789 ms would give
    // "123456.789", so its last digit is cut and the "F" then replaces the leading 1.
    struct Case {
        std::uint64_t elapsedMs;
        const char* head;  // the first 12 bytes of the line
    };
    const Case cases[] = {
        {1234, "0001.234 abc"},
        {10000500, "10000.500abc"},
        {123456789, "F23456.78abc"},  // the batch's last line carries the "F" mark
    };
    COMS_DebugStart(logName_.c_str(), 0);
    for (const auto& c : cases) {
        // Stamps count from the start of the log, where the counter stood at 1000, hence the
        // offset.
        g_now = 1000 + c.elapsedMs;
        COMS_DebugPrintf("abc");
    }
    COMS_DebugStop();
    std::string raw = ReadFile(file_);
    ASSERT_EQ(raw.size(), 3 * 80u + 19u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(raw.substr(i * 80, 12), cases[i].head) << i;
}

TEST_F(BurnDebugLog, FullRingCountsMissedLinesAndReportsThem) {
    // Holding the flush before the log starts keeps the ring from draining while it is filled.
    // Otherwise the number of lost lines would depend on thread timing.
    HoldDebugFlush(true);
    COMS_DebugStart(logName_.c_str(), 0);
    for (int i = 0; i < 3000; ++i)
        COMS_DebugPrintf(("line " + std::to_string(i)).c_str());
    HoldDebugFlush(false);
    COMS_DebugStop();
    auto items = Reader();
    auto messages = Messages(items);
    // The ring takes 2048 lines and drops the newer ones: 3000 - 2048 = 952 are missed. The report
    // about them is one more message, the 2049th.
    ASSERT_EQ(messages.size(), 2049u);
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(messages[i], "line " + std::to_string(i));
    EXPECT_EQ(messages[2048], "Flush missed 0952 lines of data");
    // Batch sizes are only bounded here, not fixed: no batch may exceed 512 lines, and the reader
    // must find no fault.
    for (const auto& s : Shape(items)) {
        EXPECT_NE(s[0], 'E') << s;
        if (s[0] == 'B') {
            EXPECT_LE(std::stoi(s.substr(2)), 512);
        }
    }
    EXPECT_EQ(Shape(items).back(), "S");
}

TEST_F(BurnDebugLog, SilenceOfFiveSecondsFlushesByTimeout) {
    COMS_DebugStart(logName_.c_str(), 0);
    for (int i = 0; i < 10; ++i)
        COMS_DebugPrintf("quiet");
    g_now = 1000 + 4900;  // not yet
    // Real time has to pass so that the flushing thread gets a chance to look at the clock and
    // decide that 4.9 seconds are not enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(file_), "");
    g_now = 1000 + 5100;
    // Waits up to 30 real seconds for the timeout text itself. Stopping earlier could let
    // COMS_DebugStop write the ten lines, and the expected "T" would be missing.
    for (int i = 0; i < 1500 && ReadFile(file_).find("timeout") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    COMS_DebugStop();
    EXPECT_EQ(Shape(Reader()), (std::vector<std::string>{"B 10", "T", "S"}));
}

// A line keeps pushing the deadline: a trickle stays in memory until it pauses.
TEST_F(BurnDebugLog, TrickleWaitsForFiveSecondsOfSilence) {
    COMS_DebugStart(logName_.c_str(), 0);
    // The ticks come at 1 to 8 seconds, so by the last one the first is 7 seconds old and still
    // unwritten. The short real sleep lets the flushing thread see each step of the clock.
    for (int s = 1; s <= 8; ++s) {
        g_now = 1000 + s * 1000;
        COMS_DebugPrintf("tick");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(ReadFile(file_), "");
    // 13.1 seconds is 5.1 after the last tick at 8 seconds, just past the limit.
    g_now = 1000 + 13100;
    for (int i = 0; i < 1500 && ReadFile(file_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    COMS_DebugStop();
    EXPECT_EQ(Shape(Reader()), (std::vector<std::string>{"B 8", "T", "S"}));
}

TEST_F(BurnDebugLog, StopWritesEveryPendingLineBatchByBatch) {
    // The hold stays on through COMS_DebugStop, so the stop itself has to write the lines: 1500 =
    // 512 + 512 + 476.
    HoldDebugFlush(true);
    COMS_DebugStart(logName_.c_str(), 0);
    for (int i = 0; i < 1500; ++i)
        COMS_DebugPrintf(("p" + std::to_string(i)).c_str());
    COMS_DebugStop();
    auto items = Reader();
    EXPECT_EQ(Shape(items), (std::vector<std::string>{"B 512", "B 512", "B 476", "S"}));
    auto messages = Messages(items);
    ASSERT_EQ(messages.size(), 1500u);
    EXPECT_EQ(messages.back(), "p1499");
}

TEST_F(BurnDebugLog, StopWithNothingPendingWritesOnlyTheClosingLine) {
    COMS_DebugStart(logName_.c_str(), 0);
    COMS_DebugStop();
    EXPECT_EQ(ReadFile(file_), "Debug log stopped.\n");
    COMS_DebugStop();  // not running: nothing
    EXPECT_EQ(ReadFile(file_), "Debug log stopped.\n");
}

TEST_F(BurnDebugLog, AppendKeepsAndTruncateDropsTheOldFile) {
    COMS_DebugStart(logName_.c_str(), 0);
    COMS_DebugPrintf("first");
    COMS_DebugStop();
    // A second argument of 1 appends and 0 truncates. Messages from both runs are therefore found
    // in one file, until the last start with 0 leaves nothing but a new closing line.
    COMS_DebugStart(logName_.c_str(), 1);
    COMS_DebugPrintf("second");
    COMS_DebugStop();
    EXPECT_EQ(Messages(Reader()), (std::vector<std::string>{"first", "second"}));
    COMS_DebugStart(logName_.c_str(), 0);
    COMS_DebugStop();
    EXPECT_EQ(ReadFile(file_), "Debug log stopped.\n");
}

TEST_F(BurnDebugLog, StoppedLogDiscardsLinesAndBadFileLeavesItStopped) {
    EXPECT_EQ(COMS_DebugPrintf("nobody listens"), 1000u);  // the counter comes back anyway
    // The log file's own name is used as a folder here, so the path cannot be opened.
    COMS_DebugStart((logName_ + "\\no\\such\\folder.log").c_str(), 0);
    EXPECT_FALSE(DebugLogRunning());
    COMS_DebugStart(nullptr, 0);
    EXPECT_FALSE(DebugLogRunning());
}

// Threads keep logging while the log starts and stops under them (ASan watches the ring).
TEST_F(BurnDebugLog, LoggingDuringStopIsSafe) {
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&] {
            while (!done)
                COMS_DebugPrintf("busy writer");
        });
    for (int round = 0; round < 5; ++round) {
        // Each round truncates the file, so the reader sees that round alone. Once stopped, the
        // log discards what the writers still send, and the file can be read while they run.
        COMS_DebugStart(logName_.c_str(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        COMS_DebugStop();
        // The check must not be a fatal one: returning early would destroy threads that were never
        // joined, which ends the program.
        for (const auto& s : Shape(Reader()))
            EXPECT_NE(s[0], 'E') << s;
    }
    done = true;
    for (auto& w : writers)
        w.join();
}

// Start lines show the command's bytes padded to one column, then the word field and the byte
// count in hex: 2352 appears as B0930. Seven calls give six lines, because the 16-byte command
// gets no start line, though its call still returns the start time used for the results.
TEST_F(BurnDebugLog, CommandTraceLines) {
    COMS_DebugStart(logName_.c_str(), 0);
    CommandBlock six{};
    six.length = 6;
    six.cdb[0] = 0x12;
    six.cdb[4] = 0x40;
    DebugCommandStart(0, six, 0x40, "IN  ");
    CommandBlock ten{};
    ten.length = 10;
    ten.word = 0x1234;
    ten.cdb[0] = 0x5a;
    ten.cdb[2] = 0x2a;
    ten.cdb[8] = 0x40;
    DebugCommandStart(1, ten, 0, " -  ");
    CommandBlock twelve{};
    twelve.length = 12;
    twelve.cdb[0] = 0xbe;
    DebugCommandStart(2, twelve, 2352, "OUT ");
    CommandBlock sixteen{};
    sixteen.length = 16;
    sixteen.cdb[0] = 0x8a;
    std::uint64_t start = DebugCommandStart(3, sixteen, 0, " -  ");  // no start line
    g_now = 1000 + 7;
    DebugCommandResult(3, sixteen, true, start, nullptr, 0, 0);
    // Fixed-format sense data: byte 2 holds the sense key and bytes 12 and 13 the additional code
    // and qualifier. The trace sets these apart in angle brackets, as <05> and <2400>.
    std::uint8_t sense[32] = {0x70, 0, 5, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0};
    DebugCommandResult(1, ten, false, start, sense, 2, 0);
    DebugCommandResult(1, ten, false, start, nullptr, 2, 0);
    COMS_DebugStop();
    EXPECT_EQ(Messages(Reader()),
              (std::vector<std::string>{
                  "00 IN  06[12\\00\\00\\00\\40\\00]                   T0000 B0040 START",
                  "01  -  10[5a\\00\\2a\\00\\00\\00\\00\\00\\40\\00]       T1234 B0000 START",
                  "02 OUT 12[be\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00] T0000 B0930 START",
                  "03 8a SUCCESS 7.0ms elapsed",
                  "01 5a FAILED 7.0ms elap 7000<05>000000000a00000000<2400> 02 00",
                  "01 5a FAILED 7.0ms elapsed NO SENSE AVAILABLE",
              }));
}

// Each byte takes two characters after the label and "<". Sixteen bytes fit on one line; of the
// forty, 32 go on the first line and the other 8 follow under a repeated label. The values wrap at
// 256, so byte 37 (259) reads 03.
TEST_F(BurnDebugLog, HexDumpSplitsPastSixtySixCharacters) {
    COMS_DebugStart(logName_.c_str(), 0);
    std::uint8_t bytes[40];
    for (int i = 0; i < 40; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    DebugHexDump("CKAT", bytes, 16);
    DebugHexDump("CDT", bytes, 40);
    COMS_DebugStop();
    auto messages = Messages(Reader());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "CKAT<00070e151c232a31383f464d545b6269>");
    // "CDT<" and 32 bytes make 68 characters, past 66: the line closes there.
    EXPECT_EQ(messages[1].size(), 69u);
    EXPECT_EQ(messages[1].substr(0, 12), "CDT<00070e15");
    EXPECT_EQ(messages[1].back(), '>');
    EXPECT_EQ(messages[2], "CDT<e0e7eef5fc030a11>");
}

}  // namespace
}  // namespace talmo::burn
