// The ripper through the real CDRip.so over make_disc.py images (judged by cd-info and dd) and
// through a scripted ripping library (the rip loop's table), with an encoder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cd_ripper.h"
#include "disc_peer.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/window.h"
#include "zip_test_support.h"

namespace talmo::ripping {
namespace {

namespace sfs = std::filesystem;

// The test's encoder: keeps every sample, fails on request, may be slow.
struct Record {
    // Guards the fields the encoder writes while a rip runs, so a test can look at them in
    // mid-rip. EncodeChunk reads slowMs before it takes the lock, so set slowMs before StartRip.
    std::mutex lock;
    std::vector<std::int16_t> samples;
    std::vector<int> blocks;  // sample counts
    int inits = 0, opens = 0, deinits = 0;
    // The argument of each Close call in order: {0} is a track that ran to its end, {1} a stopped
    // one, and an empty list means Close was not called.
    std::vector<int> closes;
    int failInit = 0, failOpen = 0;
    int failAtBlock = 0;  // 1-based; 0 never
    int failLast = 0;     // fail on the block of this size... (0: never)
    int slowMs = 0;
    int bitRate = 0;
    std::u16string path;
};
// The encoder factory takes no arguments, so the encoder finds the running test's record through
// this pointer. It is valid from SetUp to TearDown, and a ripper must not outlive it.
Record* g_record = nullptr;

class TestEncoder final : public CEncoder {
  public:
    int Init(const CRipJob&) override {
        std::lock_guard<std::mutex> hold(g_record->lock);
        ++g_record->inits;
        return g_record->failInit;
    }
    // Counted in 16-bit samples over both channels, not in stereo pairs. The block sizes expected
    // in TheRipLoopTable depend on this value.
    int blockSize() const override { return 1024; }
    int Open(const std::u16string& path, int rate, int channels) override {
        std::lock_guard<std::mutex> hold(g_record->lock);
        ++g_record->opens;
        g_record->path = path;
        g_record->bitRate = bitRate_;
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(channels, 2);
        return g_record->failOpen;
    }
    // The delay comes before the lock, so a test can read the record while a slow block is
    // pending. A block is recorded before the failure checks, so a refused block still appears in
    // blocks and samples.
    int EncodeChunk(const std::int16_t* samples, int count) override {
        if (g_record->slowMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(g_record->slowMs));
        std::lock_guard<std::mutex> hold(g_record->lock);
        g_record->blocks.push_back(count);
        g_record->samples.insert(g_record->samples.end(), samples, samples + count);
        // The count includes the block just added, which makes failAtBlock 1-based: with
        // failAtBlock 5 four blocks succeed and the fifth returns 7.
        const int n = static_cast<int>(g_record->blocks.size());
        if (g_record->failAtBlock && n == g_record->failAtBlock) return 7;
        // failLast works as a flag: any non-zero value refuses a block shorter than 1024 samples,
        // which is the remainder at the end of a track.
        if (g_record->failLast && count < 1024) return 7;
        return 0;
    }
    int Close(int stopped) override {
        std::lock_guard<std::mutex> hold(g_record->lock);
        g_record->closes.push_back(stopped);
        return 0;
    }
    void DeInit() override {
        std::lock_guard<std::mutex> hold(g_record->lock);
        ++g_record->deinits;
    }
};

class Ripping : public ::testing::Test {
  protected:
    // Each test gets a scratch folder named after itself. The registry path must be in the
    // environment before reopenStore, so that the store opens there and settings do not leak
    // between tests.
    void SetUp() override {
        folder = ziptest::scratch(
            "ripping-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        registry::reopenStore();
        g_record = &record;
        // The test encoder takes the place of the WMA one, which is why the expected file names
        // end in .wma.
        registerEncoder(kEncoderWma, [] { return std::make_unique<TestEncoder>(); });
        // A message-only window: it is not shown, and serves as the target of the track-done
        // messages that waitDone takes out of the queue.
        window = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                 nullptr);
    }
    // The ripper goes first, because it holds the window and its encoder writes through g_record.
    // Its progress callback also uses progressLock and progress, which are declared after ripper
    // and would otherwise be destroyed before it.
    void TearDown() override {
        ripper.reset();
        if (window) DestroyWindow(window);
        g_record = nullptr;
    }
    // An installation root of the test's own whose lib/CDRip.so is the given library.
    void install(const std::string& library) {
        // With an empty library name the lib folder is made but nothing is copied into it. The
        // copy gets the name CDRip.so whichever library is chosen, so the ripper loads the real
        // and the scripted one in the same way.
        const std::string root = folder + "/root";
        sfs::create_directories(root + "/lib");
        if (!library.empty())
            sfs::copy_file(std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/" + library,
                           root + "/lib/CDRip.so", sfs::copy_options::overwrite_existing);
        setenv("TALMO_HOME", root.c_str(), 1);
    }
    // Takes effect through the environment, so call it before the SetUp that should see the
    // script.
    void script(const std::string& text) {
        ziptest::writeText(folder + "/script", text);
        setenv("TALMO_CDRIP_SCRIPT", (folder + "/script").c_str(), 1);
        setenv("TALMO_CDRIP_LOG", (folder + "/log").c_str(), 1);
    }
    std::vector<std::string> log() {
        std::vector<std::string> out;
        std::istringstream in(ziptest::readText(folder + "/log"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // A failed ASSERT in a helper leaves just the helper; the calling test goes on with its
    // failure recorded.
    void disc(const std::string& args) { ASSERT_TRUE(cdtest::makeDisc(args)); }
    // Makes the image or device drive D, the drive at index 0 that rip() uses. The drive list is
    // refreshed because the variable has changed.
    void useDrive(const std::string& cue) {
        setenv("TALMO_DRIVES", ("D=" + cue + ":cdrom").c_str(), 1);
        fs::refreshDrives();
    }
    void makeRipper() {
        ripper = std::make_unique<CCDRipper>();
        ripper->setHiddenWindow(window);
        ripper->setSaveFolder(ziptest::windows(folder));
        // Keeps just the percentage. The lock is there because the callback may come from a thread
        // other than the test's.
        ripper->setProgress([this](int, int, int p) {
            std::lock_guard<std::mutex> hold(progressLock);
            progress.push_back(p);
        });
    }
    // Waits for the end of the track; its result (-1 when none came). The rip-finished event is
    // signalled before the message comes (unless a Stop already took it: it resets itself).
    int waitDone(bool eventSignalled = true, int timeoutMs = 60000) {
        MSG msg;
        // The steady clock keeps the time limit right even if the system time is changed during a
        // rip.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            // Removing the message matters: left in the queue, it would be taken for the end of
            // the next rip.
            if (PeekMessageW(&msg, window, UWM_RIP_TRACK_DONE, UWM_RIP_TRACK_DONE, PM_REMOVE)) {
                if (eventSignalled) {
                    // A zero timeout tests the event without waiting. A successful wait also
                    // resets it, so the next track has to signal it again.
                    EXPECT_EQ(WaitForSingleObject(ripper->finishedEvent(), 0), WAIT_OBJECT_0);
                }
                return static_cast<int>(msg.wParam);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    std::u16string rip(int track, const std::u16string& title = u"t") {
        return ripper->StartRip(0, track, title, u"", u"", u"", u"", u"", u"");
    }
    // Scripted disc: three audio tracks.
    static std::string toc3() {
        // An entry is start sector, flags and track number. Number 170 is the lead-out and is not
        // part of the count, so "toc 3" has four entries and each track is 1000 sectors long.
        return "toc 3\nentry 0 0 1\nentry 1000 0 2\nentry 2000 0 3\nentry 3000 0 170\n";
    }

    std::string folder;
    HWND window = nullptr;
    Record record;
    std::unique_ptr<CCDRipper> ripper;
    std::mutex progressLock;
    std::vector<int> progress;
};

struct CdInfoTrack {
    long lsn;
    bool data;
};
// Maps a track number to its start sector and type as cd-info reports them, independently of the
// ripper. The lead-out is found under 170.
std::map<int, CdInfoTrack> cdInfoTracks(const std::string& cue) {
    const std::string text = testkit::run("cd-info --no-header --no-device-info --cue-file " +
                                          testkit::shellQuote(cue) + " 2>/dev/null");
    std::map<int, CdInfoTrack> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        int number = 0, m = 0, s = 0, f = 0;
        long lsn = 0;
        char type[16] = {};
        // All six fields must match, which skips the lines of the output that are not track rows.
        // The minute, second and frame fields are read just to get past them. %15s leaves room for
        // the terminating zero in type[16].
        if (std::sscanf(l.c_str(), " %d: %d:%d:%d %ld %15s", &number, &m, &s, &f, &lsn, type) == 6)
            out[number] = {lsn, std::string(type) == "data"};
    }
    return out;
}

TEST_F(Ripping, TablesOfContentsAgreeWithCdInfo) {
    install("CDRip.so");
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "audio");
        const std::string cue = folder + (mixed ? "/mixed.cue" : "/twelve.cue");
        std::string lengths;
        // Every track has a different length (200, 237, 274 and so on), so an entry shifted by one
        // cannot agree with cd-info by chance.
        for (int i = 0; i < (mixed ? 11 : 12); ++i)
            lengths += " " + std::to_string(200 + 37 * i);
        disc((mixed ? "--data-last " : "") + ziptest::quote(cue) + lengths);
        useDrive(cue);
        makeRipper();
        ASSERT_TRUE(ripper->SetUp());
        EXPECT_EQ(rip(1), ziptest::windows(folder) + u"\\01 t.wma");
        // Any result will do here, since the table is what is tested; -1 means that no message
        // came in time.
        ASSERT_GE(waitDone(), 0);
        const CCDInfo& info = ripper->info();
        const auto peer = cdInfoTracks(cue);
        const int n = mixed ? 11 : 12;
        ASSERT_EQ(info.trackCount(), n);
        for (int i = 0; i < n; ++i) {
            // record() counts from 0, while GetTrackStart, GetTrackEnd and IsAudioTrack take track
            // numbers from 1. The lead-out therefore sits in record(n), just after the last track.
            EXPECT_EQ(info.record(i).trackNumber, i + 1);
            EXPECT_EQ(static_cast<long>(info.record(i).startSector), peer.at(i + 1).lsn);
            EXPECT_EQ((info.record(i).flags & kDataFlag) != 0, peer.at(i + 1).data);
        }
        EXPECT_EQ(info.record(n).trackNumber, kLeadOut);
        EXPECT_EQ(static_cast<long>(info.record(n).startSector), peer.at(170).lsn);
        if (!mixed) {
            // Track ends are inclusive: the last track ends one sector before the lead-out.
            EXPECT_EQ(info.GetTrackEnd(12), static_cast<std::int32_t>(peer.at(170).lsn) - 1);
        } else {
            EXPECT_EQ(info.IsAudioTrack(11), 0);
            EXPECT_EQ(info.IsAudioTrack(10), 1);
            // An audio track followed by a data track ends 11261 sectors before the data track's
            // start, not one sector before it as between audio tracks.
            EXPECT_EQ(info.GetTrackEnd(10), static_cast<std::int32_t>(peer.at(11).lsn) - 11261);
            // A data track is refused at the start: the empty string means that no rip began.
            EXPECT_EQ(rip(11), u"");
        }
        EXPECT_EQ(info.GetTrackStart(13), -1);
        EXPECT_EQ(info.GetTrackEnd(13), -1);
        // Ends this ripper before the next one is built. Assigning over it in makeRipper would
        // construct the new one while the old still lived.
        ripper.reset();
    }
}

TEST_F(Ripping, SamplesAreTheImageBytesInEveryParanoiaMode) {
    install("CDRip.so");
    const std::string cue = folder + "/three.cue";
    disc(ziptest::quote(cue) + " 300 451 377");
    useDrive(cue);
    const auto peer = cdInfoTracks(cue);
    for (int mode : {0, 2}) {
        // The settings file lies beside the library and is written before SetUp, so each new
        // ripper starts with the mode of this round.
        ziptest::writeText(folder + "/root/lib/CDRip.ini",
                           "[CDRip]\nParanoia=" + std::to_string(mode) + "\nRetries=3\n");
        makeRipper();
        ASSERT_TRUE(ripper->SetUp());
        for (int track = 1; track <= 3; ++track) {
            SCOPED_TRACE(std::to_string(mode) + " track " + std::to_string(track));
            record.samples.clear();
            ASSERT_FALSE(rip(track).empty());
            ASSERT_EQ(waitDone(), kRipFinished);
            const long start = peer.at(track).lsn;
            // One past the track's last sector: the start of the next track or, for track 3, the
            // lead-out.
            const long end = peer.at(track == 3 ? 170 : track + 1).lsn;
            // A raw audio sector is 2352 bytes, so dd cuts exactly this track out of the image. A
            // track of 300 sectors gives 705,600 bytes, or 352,800 samples.
            const std::string expected =
                testkit::run("dd if=" + testkit::shellQuote(folder + "/three.bin") +
                             " bs=2352 skip=" + std::to_string(start) +
                             " count=" + std::to_string(end - start) + " 2>/dev/null");
            // Sizes are compared first, and the test ends if they differ, because memcmp reads
            // expected.size() bytes from both buffers.
            ASSERT_EQ(record.samples.size() * 2, expected.size());
            EXPECT_EQ(std::memcmp(record.samples.data(), expected.data(), expected.size()), 0);
            ripper->Stop();
        }
        ripper.reset();
    }
}

// Each row runs track 2 of the scripted disc and states the result, the Close calls and, where it
// matters, the blocks the encoder got.
TEST_F(Ripping, TheRipLoopTable) {
    install("CDRipScript.so");
    struct Row {
        const char* name;
        std::string script;
        int result;
        // Close is expected only after a successful Open: rows where Init or Open fails have an
        // empty list, while the row whose range fails comes after Open and has {1}.
        std::vector<int> closes;
        std::function<void(Record&)> setUp = {};
        std::function<void(Record&)> check = {};
    };
    // Three reads of 10,000 bytes are 15,000 samples. Each read gives 5000 samples, four blocks
    // and 904 over, so block 5 joins those 904 with the first 120 of the second read.
    const std::string reads = "chunk 10000\nread 10000 0\nread 10000 0\nread 10000 0\n";
    const std::vector<Row> rows = {
        {"chunks carry 904 samples",
         toc3() + reads,
         kRipFinished,
         {0},
         nullptr,
         [](Record& r) {
             // 15,000 samples: 14 blocks of 1024 and the last 664 as a short block.
             ASSERT_EQ(r.blocks.size(), 15u);
             EXPECT_EQ(r.blocks.back(), 15000 - 14 * 1024);
             // The scripted data is a byte counter modulo 251 that runs on across reads. A block
             // is 2048 bytes, not a multiple of 251, so a lost, repeated or swapped block breaks
             // the pattern.
             for (std::size_t i = 0; i < r.samples.size() * 2; ++i)
                 ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(r.samples.data())[i], i % 251);
         }},
        {"one read: 4 blocks and 904 after status 4",
         toc3() + "chunk 10000\nread 10000 0\n",
         kRipFinished,
         {0},
         nullptr,
         [](Record& r) {
             // 10,000 bytes are 5000 samples: 4 * 1024 = 4096, and the remaining 904 must still
             // reach the encoder as a short block.
             EXPECT_EQ(r.blocks, (std::vector<int>{1024, 1024, 1024, 1024, 904}));
         }},
        {"status 1 mid-track",
         toc3() + "chunk 10000\nread 10000 0\nread 10000 1\nread 10000 0\n",
         kRipStopped,
         {1}},
        {"encoder fails at block 5",
         toc3() + reads,
         kRipStopped,
         {1},
         [](Record& r) { r.failAtBlock = 5; }},
        {"encoder fails on the last block",
         toc3() + reads,
         kRipStopped,
         {1},
         [](Record& r) { r.failLast = 1; }},
        {"Init fails", toc3() + reads, kRipNotStarted, {}, [](Record& r) { r.failInit = 1; }},
        {"Open fails", toc3() + reads, kRipNotStarted, {}, [](Record& r) { r.failOpen = 1; }},
        {"range fails", toc3() + "openfail\n" + reads, kRipNotStarted, {1}},
        {"a library claiming more than its chunk",
         toc3() + "chunk 100\nread 200 0\n",
         kRipStopped,
         {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One Record serves all rows, so its lists and failure switches are cleared before the
        // row's own setUp sets what it needs.
        record.samples.clear();
        record.blocks.clear();
        record.closes.clear();
        record.failAtBlock = record.failLast = record.failInit = record.failOpen = 0;
        progress.clear();
        if (row.setUp) row.setUp(record);
        script(row.script);
        makeRipper();
        ASSERT_TRUE(ripper->SetUp());
        // StartRip returns the path in every row, even where Init, Open or the range fails; those
        // failures arrive as kRipNotStarted in the message.
        ASSERT_EQ(rip(2), ziptest::windows(folder) + u"\\02 t.wma");
        EXPECT_EQ(waitDone(), row.result);
        EXPECT_EQ(record.closes, row.closes);
        if (row.check) row.check(record);
        // Percentages strictly increase from 0.
        ASSERT_FALSE(progress.empty());
        // The 0 is reported even for a rip that fails before its first read.
        EXPECT_EQ(progress.front(), 0);
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_LT(progress[i - 1], progress[i]);
        ripper.reset();
    }
}

TEST_F(Ripping, StopWithBlocksQueuedEncodesNoMore) {
    install("CDRipScript.so");
    // 75,264 bytes are 32 sectors or 37,632 samples, so 400 reads make 14,700 blocks. At 20 ms
    // each that is 294 seconds, far longer than the waits here, so the rip cannot end by itself.
    std::string text = toc3() + "chunk 75264\n";
    for (int i = 0; i < 400; ++i)
        text += "read 75264 0\n";
    script(text);
    record.slowMs = 20;
    makeRipper();
    ASSERT_TRUE(ripper->SetUp());
    ASSERT_FALSE(rip(1).empty());
    // Three finished blocks show that the encoder is at work when Stop is called; an earlier Stop
    // might meet a rip that has encoded nothing.
    while (true) {
        std::lock_guard<std::mutex> hold(record.lock);
        if (record.blocks.size() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ripper->Stop(30000));
    // The event is not checked, because Stop may have used it up while waiting for the end.
    EXPECT_EQ(waitDone(false), kRipStopped);
    EXPECT_EQ(record.closes, std::vector<int>{1});
    EXPECT_LT(record.blocks.size(), 400u * 75264 / 2 / 1024);
    // This must be the library's last logged call: nothing more may be asked of it after the stop.
    EXPECT_EQ(log().back(), "20 0");
}

TEST_F(Ripping, NamesAndTracksThatStartNothing) {
    install("CDRipScript.so");
    // Track 4 carries flag 4, which marks it as data; tracks 1 to 3 are audio.
    script(
        "toc 4\nentry 0 0 1\nentry 1000 0 2\nentry 2000 0 3\nentry 3000 4 4\nentry 9000 0 170\n"
        "chunk 10000\nread 10000 0\n");
    makeRipper();
    ASSERT_TRUE(ripper->SetUp());
    const std::u16string base = ziptest::windows(folder);
    // The slash is dropped from the file name only. The track record keeps the title as given,
    // which the check of record(2), track 3, shows further down.
    EXPECT_EQ(ripper->StartRip(0, 3, u"AC/DC Live", u"", u"", u"", u"", u"", u""),
              base + u"\\03 ACDC Live.wma");
    EXPECT_EQ(waitDone(), kRipFinished);
    // The encoder gets the path without an extension, while StartRip returns it with one.
    EXPECT_EQ(record.path, base + u"\\03 ACDC Live");
    // Unknown texts stay empty: no placeholder becomes tag data.
    EXPECT_EQ(ripper->currentJob().artist, u"");
    EXPECT_EQ(ripper->currentJob().album, u"");
    EXPECT_EQ(ripper->currentJob().genre, u"");
    EXPECT_EQ(ripper->info().record(2).name, u"AC/DC Live");
    ripper->Stop();
    // An empty title falls back to a name built from the two-digit track number.
    EXPECT_EQ(ripper->StartRip(0, 2, u"", u"", u"", u"", u"", u"", u""),
              base + u"\\02 AudioTrack 02.wma");
    EXPECT_EQ(waitDone(), kRipFinished);
    ripper->Stop();
    // 4 is the data track; the others are outside the disc's 1 to 4, with 5 just past the end.
    // None may leave the ripper marked as busy.
    for (int track : {4, 0, -1, 100, 255, 5}) {
        EXPECT_EQ(rip(track), u"") << track;
        EXPECT_FALSE(ripper->ripping());
    }
    MSG msg;
    // Gives a message posted by mistake time to arrive before the queue is checked for being
    // empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(PeekMessageW(&msg, window, UWM_RIP_TRACK_DONE, UWM_RIP_TRACK_DONE, PM_REMOVE));
    // In a path that begins with a drive, colons and backslashes stay, even the colon in a:b; the
    // wildcards, bar, quotes, angle brackets and slash go.
    EXPECT_EQ(cleanFileName(u"C:\\a:b\\x?y*z|\"<>'/.wma"), u"C:\\a:b\\xyz.wma");
    // Without a drive at the front the text counts as a bare name, so the backslash and the colon
    // go too.
    EXPECT_EQ(cleanFileName(u"\\a:b"), u"ab");
}

TEST_F(Ripping, SetUpTwiceAndAMissingLibrary) {
    install("CDRipScript.so");
    script(toc3());
    makeRipper();
    ASSERT_TRUE(ripper->SetUp());
    ASSERT_TRUE(ripper->SetUp());
    // The second SetUp adds just one entry, the settings file again; the entry "23" is not
    // repeated.
    EXPECT_EQ(log(), (std::vector<std::string>{"13 CDRip.ini", "23", "13 CDRip.ini"}));
    ripper.reset();

    std::vector<std::u16string> shown;
    // The sink holds a reference to the local list, so it has to be cleared before the test
    // returns.
    CCDRipper::setLoadFailureSink([&](const std::u16string& text) { shown.push_back(text); });
    sfs::remove(folder + "/root/lib/CDRip.so");
    makeRipper();
    EXPECT_FALSE(ripper->SetUp());
    EXPECT_EQ(rip(1), u"");
    // Just one message: SetUp reports the failure, and the rip attempted afterwards returns empty
    // without reporting it again.
    ASSERT_EQ(shown.size(), 1u);
    // The 38 characters reach one past the line break; the rest of the message is not compared.
    // The text says CDRip.dll although the file is CDRip.so.
    EXPECT_EQ(shown[0].substr(0, 38), u"Could not load the encoder CDRip.dll\nM");
    CCDRipper::setLoadFailureSink(nullptr);
}

TEST_F(Ripping, FirstEntryPastEightyMinutesStartsAtZero) {
    install("CDRipScript.so");
    // At 75 sectors a second, 80 minutes are 360,000 sectors, so a first start of 400,000 is past
    // the limit and becomes 0. The lead-out is left alone, so track 1 ends at 500,000 - 1 =
    // 499,999.
    script("toc 1\nentry 400000 0 1\nentry 500000 0 170\nchunk 10000\nread 10000 0\n");
    makeRipper();
    ASSERT_TRUE(ripper->SetUp());
    ASSERT_FALSE(rip(1).empty());
    EXPECT_EQ(waitDone(), kRipFinished);
    EXPECT_EQ(ripper->info().record(0).startSector, 0u);
    EXPECT_EQ(ripper->info().GetTrackEnd(1), 499999);
    // A count past the table's 99 tracks is no disc.
    script("toc 100\nentry 0 0 1\n");
    // The same ripper is set up again, so the count of 0 also shows that the earlier one-track
    // table is not kept.
    ASSERT_TRUE(ripper->SetUp());
    EXPECT_EQ(rip(1), u"");
    EXPECT_EQ(ripper->info().trackCount(), 0);
}

TEST_F(Ripping, StopStartCyclesLeaveNoThread) {
    install("CDRipScript.so");
    std::string text = toc3() + "chunk 10000\nslow 2\n";
    for (int i = 0; i < 200; ++i)
        text += "read 10000 0\n";
    script(text);
    makeRipper();
    ASSERT_TRUE(ripper->SetUp());
    // Linux lists each thread of the process as an entry in this directory, so the number of
    // entries is the number of threads.
    auto threads = [] {
        std::size_t n = 0;
        for (const auto& e : sfs::directory_iterator("/proc/self/task"))
            (void)e, ++n;
        return n;
    };
    // One cycle first: the thread layer may keep a helper thread of its own from then on.
    ASSERT_FALSE(rip(1).empty());
    ASSERT_TRUE(ripper->Stop(30000));
    EXPECT_GE(waitDone(false), 0);
    // A thread joined just now may still be leaving the kernel's list: the baseline is the
    // lowest count seen over a short while, not one reading.
    std::size_t before = threads();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        before = std::min(before, threads());
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(rip(1 + i % 3).empty());
        // Pauses of 0 to 3 ms let Stop arrive at different moments of a rip that has just begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        ASSERT_TRUE(ripper->Stop(30000));
        // Takes this cycle's message out of the queue, so the next cycle cannot mistake it for its
        // own. Whether the rip finished or was stopped does not matter here.
        EXPECT_GE(waitDone(false), 0);
    }
    // A joined thread may still be leaving the kernel's list for a moment.
    for (int i = 0; i < 3000 && threads() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A count below the baseline is fine; a thread left behind by any of the 20 cycles would raise
    // it.
    EXPECT_LE(threads(), before);
}

}  // namespace
}  // namespace talmo::ripping

namespace talmo::ripping {
namespace {

// Opt-in: an audio CD in a real drive (TALMO_REAL_DRIVE=/dev/sr0); track 1 through CDRip.so equals
// cd-paranoia's rip byte for byte.
TEST_F(Ripping, RealDriveTrackOneEqualsCdParanoia) {
    // Without the variable the test is skipped, not failed, so the suite runs on machines with no
    // drive.
    const char* device = std::getenv("TALMO_REAL_DRIVE");
    if (!device) GTEST_SKIP() << "set TALMO_REAL_DRIVE to a drive holding an audio CD";
    install("CDRip.so");
    useDrive(device);
    makeRipper();
    ASSERT_TRUE(ripper->SetUp());
    ASSERT_FALSE(rip(1).empty());
    // A real drive may be slow, so the wait is 30 minutes (1,800,000 ms) in place of the usual
    // one.
    ASSERT_EQ(waitDone(true, 30 * 60 * 1000), kRipFinished);
    const std::string theirs = folder + "/track1.raw";
    // -r writes raw little-endian samples with no file header, so the output can be compared
    // directly with the recorded ones; the 1 is the track.
    ASSERT_TRUE(testkit::runCommand("cd-paranoia -q -d " + testkit::shellQuote(device) + " -r 1 " +
                                    testkit::shellQuote(theirs))
                    .ok());
    const std::string expected = ziptest::readText(theirs);
    ASSERT_EQ(record.samples.size() * 2, expected.size());
    EXPECT_EQ(std::memcmp(record.samples.data(), expected.data(), expected.size()), 0);
}

}  // namespace
}  // namespace talmo::ripping
