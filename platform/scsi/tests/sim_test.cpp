// The simulated MMC drive through the layer's own interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "medium.h"
#include "win/scsi.h"

namespace talmo::scsi {
namespace {

namespace fsys = std::filesystem;

// Gives each test its own folder, with the disc in a.disc below it. The usual order is NewMedium,
// Open, then SelectTao before the first Write, since the drive needs write parameters. The drive
// is reached through listDevices and openDevice, so the environment variable is the only way in.
class SimDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fsys::temp_directory_path() /
                ("scsisim-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run of the same test may have left, since the
        // folder's name does not change between runs.
        fsys::remove_all(root_);
        fsys::create_directories(root_);
        disc_ = (root_ / "a.disc").string();
    }
    void TearDown() override {
        // The clock, faults and records are kept outside the fixture, so they are put back here to
        // keep one test from affecting the next. The device is closed before its folder goes.
        sim::holdClock(false);
        dev_.reset();
        sim::clearFaults(disc_);
        sim::clearRecords(disc_);
        unsetenv("TALMO_MMCSIM");
        fsys::remove_all(root_);
    }
    void NewMedium(const std::string& kind) {
        sim::Medium m;
        ASSERT_TRUE(sim::newMedium(kind, m));
        ASSERT_TRUE(sim::saveMedium(disc_, m, nullptr));
    }
    void Open(const std::string& options = "") {
        // Closes the previous drive before the variable changes, so that a test can call Open
        // again with other options for the same disc.
        dev_.reset();
        setenv("TALMO_MMCSIM", (disc_ + options).c_str(), 1);
        auto list = listDevices();
        ASSERT_EQ(list.size(), 1u);
        std::string error;
        dev_ = openDevice(list[0], &error);
        ASSERT_TRUE(dev_) << error;
    }
    // Each int of the list becomes one CDB byte, and the list's length becomes the CDB length, so
    // a CDB must be written out in full.
    Reply Send(std::initializer_list<int> cdb, Direction dir = Direction::None,
               void* data = nullptr, std::uint32_t length = 0) {
        std::vector<std::uint8_t> c(cdb.begin(), cdb.end());
        Request r;
        r.cdb = c.data();
        r.cdbLength = static_cast<std::uint8_t>(c.size());
        r.direction = dir;
        r.data = data;
        r.length = length;
        return dev_->execute(r);
    }
    // Formats key, ASC and ASCQ from their fixed-format offsets, so that a failed comparison
    // prints the codes. Status 0 gives "good" whatever the sense bytes hold.
    static std::string Sense(const Reply& r) {
        char s[16];
        std::snprintf(s, sizeof s, "%02X/%02X/%02X", r.sense[2], r.sense[12], r.sense[13]);
        return r.status == 0 ? "good" : s;
    }
    // Track-at-once, mode 1, 2048-byte blocks; multi-session allowed.
    void SelectTao(int blockType = 8, bool test = false) {
        // An 8-byte mode parameter header, then the write parameters page of 52 bytes. The page's
        // length byte 32h is 50, as it leaves out itself and the page code.
        std::uint8_t p[8 + 52] = {};
        p[8] = 0x05;
        p[9] = 0x32;
        p[10] = static_cast<std::uint8_t>(0x01 | (test ? 0x10 : 0));
        p[11] = 0xC4;
        p[12] = static_cast<std::uint8_t>(blockType);
        p[21] = 150;
        ASSERT_EQ(Sense(Send({0x55, 0x10, 0, 0, 0, 0, 0, 0, sizeof p, 0}, Direction::ToDevice, p,
                             sizeof p)),
                  "good");
    }
    // The address and count are sent high byte first: LBA 11410 is 2C92h, so CDB bytes 4 and 5 are
    // 2Ch and 92h. The count is given apart from the data, so the two must agree.
    Reply Write(std::int32_t lba, std::uint16_t count, std::vector<std::uint8_t>& data) {
        return Send({0x2A, 0, (lba >> 24) & 0xFF, (lba >> 16) & 0xFF, (lba >> 8) & 0xFF, lba & 0xFF,
                     0, count >> 8, count & 0xFF, 0},
                    Direction::ToDevice, data.data(), static_cast<std::uint32_t>(data.size()));
    }
    static std::vector<std::uint8_t> Pattern(std::uint32_t blocks, std::uint8_t seed) {
        std::vector<std::uint8_t> v(blocks * 2048);
        // Across a whole block i * 7 grows by 14336, a multiple of 256, so that term alone would
        // make every block alike. The block number tells neighbours apart: with seed 1, block 0
        // starts with 1 and block 3 with 4.
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<std::uint8_t>(seed + i / 2048 + i * 7);
        return v;
    }
    // Asks by track number, where FFh stands for the track not yet started. EXPECT is used since
    // ASSERT needs a function returning void.
    std::vector<std::uint8_t> TrackInfo(int track) {
        std::vector<std::uint8_t> b(36);
        auto r = Send({0x52, 1, 0, 0, 0, track, 0, 0, 36, 0}, Direction::FromDevice, b.data(), 36);
        EXPECT_EQ(Sense(r), "good");
        return b;
    }
    static std::uint32_t Be32(const std::uint8_t* p) {
        // The top byte is widened first, because shifting a promoted int by 24 could reach its
        // sign bit.
        return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }
    // A drive at 1x (75 blocks a second) with a buffer of 64 blocks of 2048 bytes, in
    // track-at-once. With the drives' clock held (sim::holdClock), the test alone says how much
    // time passes between two commands: the buffer's fill and drain follow from the commands and
    // the time given, not from the machine's load.
    void OpenSlow() {
        NewMedium("cdr74");
        auto profile = root_ / "large-buffer.profile";
        // The temporary stream closes at the end of the statement, so the file is complete when
        // Open has it read. 128 KB hold 64 blocks of 2 KB.
        std::ofstream(profile) << "buffer 128\n";
        Open(":drive=@" + profile.string() + ":speed=1");
        SelectTao();
    }
    static std::chrono::duration<double> Blocks(double n) {
        return std::chrono::duration<double>(n / 75);
    }
    static std::chrono::nanoseconds Ns(std::chrono::duration<double> d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }
    // A missing log reads as no lines, so a drive that never ran dry needs no file.
    std::vector<std::string> Underruns() {
        std::ifstream in(root_ / "a.disc" / "underruns");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    Reply Sync() { return Send({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }

    fsys::path root_;
    std::string disc_;
    std::unique_ptr<Device> dev_;
};

TEST_F(SimDrive, ListsDrivesWithLettersAndRefusesUnknownProfiles) {
    // Semicolons separate drives and colons their options. No medium is made: listing works with
    // folders that do not exist.
    setenv("TALMO_MMCSIM",
           (disc_ + ";" + (root_ / "b.disc").string() + ":drive=reader:letter=k;" +
            (root_ / "c.disc").string() + ":drive=nosuch")
               .c_str(),
           1);
    auto list = listDevices();
    ASSERT_EQ(list.size(), 3u);
    // Letters are handed out from R on. The one asked for in lower case comes back as K and uses
    // up none of the sequence, so the third drive gets S.
    EXPECT_EQ(list[0].letter, u'R');
    EXPECT_EQ(list[1].letter, u'K');
    EXPECT_EQ(list[2].letter, u'S');
    EXPECT_EQ(list[1].address.target, 1);
    EXPECT_TRUE(list[0].openError.empty());
    // A drive with a bad profile stays in the list with its reason, and the open below must then
    // fail.
    EXPECT_NE(list[2].openError.find("unknown drive profile nosuch"), std::string::npos);
    std::string error;
    EXPECT_FALSE(openDevice(list[2], &error));
    setenv("TALMO_MMCSIM", "", 1);
    EXPECT_TRUE(listDevices().empty());  // set but empty: no drives, not the machine's
}

TEST_F(SimDrive, InquiryModeSenseAndShortHeaderProfile) {
    NewMedium("cdr74");
    Open(":drive=mmc2");
    std::uint8_t inq[96] = {};
    auto r = Send({0x12, 0, 0, 0, 96, 0}, Direction::FromDevice, inq, sizeof inq);
    // 96 bytes are offered, but the answer is 36 long, and the transferred count must say so.
    EXPECT_EQ(r.transferred, 36u);
    // Vendor, product and revision fill 8, 16 and 4 characters. The product has 14, hence the two
    // spaces before 2.00.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 28), "TALMOSIMSIM CD-RW MMC2  2.00");
    std::uint8_t ms[64] = {};
    r = Send({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0}, Direction::FromDevice, ms, 64);
    // The page follows an 8-byte header here; the short-header profile below puts it at byte 4.
    EXPECT_EQ(ms[8], 0x2A);
    EXPECT_EQ(ms[9], 0x18);  // the older, shorter page
    // EAh is page 2Ah with the two top bits asking for saved values, which this drive does not
    // keep.
    EXPECT_EQ(Sense(Send({0x5A, 0, 0xEA, 0, 0, 0, 0, 0, 64, 0}, Direction::FromDevice, ms, 64)),
              "05/39/00");
    // GET CONFIGURATION is unknown to a drive of level 2, so it is refused as an invalid command.
    EXPECT_EQ(Sense(Send({0x46, 0, 0, 0, 0, 0, 0, 0, 64, 0}, Direction::FromDevice, ms, 64)),
              "05/20/00");

    std::ofstream(root_ / "short.profile")
        << "vendor ODD\nproduct SHORT HEADER\nmmc 3\nshort-header 1\n";
    Open(":drive=@" + (root_ / "short.profile").string());
    // Cleared so that bytes of the earlier answers cannot satisfy the check at byte 4.
    std::fill(std::begin(ms), std::end(ms), 0);
    Send({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0}, Direction::FromDevice, ms, 64);
    EXPECT_EQ(ms[4], 0x2A);
}

TEST_F(SimDrive, TrackAtOnceSessionsAndFlatExport) {
    NewMedium("cdr74");
    Open();
    SelectTao();
    auto first = Pattern(10, 1);
    EXPECT_EQ(Sense(Write(5, 10, first)), "05/21/02");  // not the next writable address
    ASSERT_EQ(Sense(Write(0, 10, first)), "good");
    auto info = TrackInfo(1);
    EXPECT_EQ(info[7] & 1, 1);        // NWA valid while open
    EXPECT_EQ(Be32(&info[12]), 10u);  // next writable address
    ASSERT_EQ(Sense(Send({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0})), "good");
    // Function 1 closes track 1, and function 2 on the next line closes its session; the cache is
    // flushed before both.
    ASSERT_EQ(Sense(Send({0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0})), "good");
    ASSERT_EQ(Sense(Send({0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0})), "good");
    info = TrackInfo(1);
    // Bytes 8 to 11 hold the track's start and bytes 24 to 27 its size.
    EXPECT_EQ(Be32(&info[8]), 0u);
    EXPECT_EQ(Be32(&info[24]), 10u);

    // The next session starts after the first lead-out and the next lead-in.
    info = TrackInfo(0xFF);
    EXPECT_EQ(Be32(&info[8]), 10u + 11400u);
    auto second = Pattern(3, 9);
    ASSERT_EQ(Sense(Write(11410, 3, second)), "good");
    ASSERT_EQ(Sense(Send({0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0})), "good");
    info = TrackInfo(0xFF);
    // The first gap of 11400 blocks is a lead-out of 6750, a lead-in of 4500 and a pre-gap of 150.
    // Later lead-outs take only 2250, which makes 6900 and puts the third session's start at
    // 18313.
    EXPECT_EQ(Be32(&info[8]), 11413u + 6900u);

    std::uint8_t disc[34] = {};
    Send({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, Direction::FromDevice, disc, 34);
    EXPECT_EQ(disc[2] & 3, 1);         // appendable
    EXPECT_EQ((disc[2] >> 2) & 3, 3);  // last session complete
    EXPECT_EQ(disc[6], 3);             // the next track would be 3

    // The drive is closed before the export reads the folder, so the export sees the finished
    // state.
    dev_.reset();
    std::string error;
    auto flat = (root_ / "flat.bin").string();
    ASSERT_TRUE(sim::exportFlat(disc_, flat, &error)) << error;
    std::ifstream in(flat, std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    // The flat image runs from LBA 0 to the last written block, 11410 + 3 in all, and includes the
    // gap between the sessions, which must be zeros.
    ASSERT_EQ(got.size(), 11413u * 2048);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 10 * 2048, got.begin() + 11410 * 2048,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + 11410 * 2048));
}

TEST_F(SimDrive, TestWriteStoresNothing) {
    NewMedium("cdr74");
    Open();
    SelectTao(8, true);
    auto data = Pattern(4, 3);
    ASSERT_EQ(Sense(Write(0, 4, data)), "good");
    // Closed first, so that anything the drive might store on closing would be seen too. The write
    // itself must succeed, yet leave neither a track in the state nor a track file.
    dev_.reset();
    sim::Medium m;
    ASSERT_TRUE(sim::loadMedium(disc_, m, nullptr));
    EXPECT_TRUE(m.tracks.empty());
    EXPECT_FALSE(fsys::exists(root_ / "a.disc" / "track01.bin"));
}

// `:speed=` makes writes take real time through the profile's buffer: a write past the buffer's
// room waits at least for the blocks above it to be written (a lower bound only: a loaded machine
// only lengthens it), and the first write of a track is no underrun.
TEST_F(SimDrive, SpeedMakesWritesTakeRealTime) {
    OpenSlow();
    auto data = Pattern(72, 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Sense(Write(0, 72, data)), "good");
    // Eight blocks at 75 a second take about 107 ms, so the bound of 100 leaves a little room.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(100));  // 8 blocks past the buffer at 75/s
    EXPECT_TRUE(Underruns().empty());
}

// A buffer run dry between two writes of a track is an underrun before the second one's block;
// after SYNCHRONIZE CACHE the track rests and a pause is none.
TEST_F(SimDrive, SpeedThrottlesWritesAndLogsUnderruns) {
    // Held before the drive opens, so that no real time enters the buffer's reckoning.
    sim::holdClock(true);
    OpenSlow();
    auto data = Pattern(72, 1);
    auto before = sim::clockNow();
    ASSERT_EQ(Sense(Write(0, 72, data)), "good");
    // The write waited for the 8 blocks above the buffer's room, on the drive's clock.
    EXPECT_NEAR(std::chrono::duration<double>(sim::clockNow() - before).count(), Blocks(8).count(),
                1e-6);
    EXPECT_TRUE(Underruns().empty());

    // Almost all of the buffer written out: the next block still finds some left.
    sim::advanceClock(Ns(Blocks(63)));
    auto more = Pattern(1, 2);
    ASSERT_EQ(Sense(Write(72, 1, more)), "good");
    EXPECT_TRUE(Underruns().empty());

    // Two blocks in the buffer; three blocks' time: it runs dry before block 73.
    sim::advanceClock(Ns(Blocks(3)));
    ASSERT_EQ(Sense(Write(73, 1, more)), "good");
    EXPECT_EQ(Underruns(), std::vector<std::string>{"buffer underrun before block 73"});

    ASSERT_EQ(Sense(Sync()), "good");
    sim::advanceClock(std::chrono::seconds(5));
    ASSERT_EQ(Sense(Write(74, 1, more)), "good");  // a new start after the rest
    ASSERT_EQ(Sense(Sync()), "good");
    // Time after a flush, with no write following, must add nothing to the log either.
    sim::advanceClock(std::chrono::seconds(5));
    ASSERT_EQ(Sense(Sync()), "good");
    EXPECT_EQ(Underruns(), std::vector<std::string>{"buffer underrun before block 73"});
}

// A buffer run dry after the last block came, before SYNCHRONIZE CACHE or CLOSE asks for the
// track's end, has lost nothing: no underrun, and no line naming a block that never comes.
TEST_F(SimDrive, ABufferEmptiedBeforeTheTracksEndIsNoUnderrun) {
    sim::holdClock(true);
    // Both ways of ending a track are tried on a new disc. SetUp runs once per test, not per pass,
    // so the loop closes the drive and removes the folder itself.
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "CLOSE TRACK" : "SYNCHRONIZE CACHE");
        OpenSlow();
        auto data = Pattern(4, 1);
        ASSERT_EQ(Sense(Write(0, 4, data)), "good");
        sim::advanceClock(std::chrono::seconds(1));  // 75 blocks' time for 4
        if (close)
            ASSERT_EQ(Sense(Send({0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0})), "good");
        else
            ASSERT_EQ(Sense(Sync()), "good");
        EXPECT_TRUE(Underruns().empty()) << ::testing::PrintToString(Underruns());
        dev_.reset();
        fsys::remove_all(root_ / "a.disc");
    }
}

TEST_F(SimDrive, WriteParametersRefusedByProfile) {
    NewMedium("cdr74");
    Open(":drive=reader");
    // Bytes 8 to 12 match what SelectTao sends, so the refusal comes from the reader profile's
    // empty lists and not from the page.
    std::uint8_t p[8 + 52] = {0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x32, 0x01, 0x04, 0x08};
    EXPECT_EQ(
        Sense(Send({0x55, 0x10, 0, 0, 0, 0, 0, 0, sizeof p, 0}, Direction::ToDevice, p, sizeof p)),
        "05/26/00");
    Open(":drive=mmc2");
    // Write type 1 is in the mmc2 profile's list, while block type 2 is not (0 1 3 8 10), so this
    // byte alone causes the refusal.
    p[12] = 2;  // raw with P-W: not offered by this writer
    EXPECT_EQ(
        Sense(Send({0x55, 0x10, 0, 0, 0, 0, 0, 0, sizeof p, 0}, Direction::ToDevice, p, sizeof p)),
        "05/26/00");
}

TEST_F(SimDrive, SenseCodesOfCommonRefusals) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        const char* sense;
    };
    NewMedium("cdr74");
    Open();
    std::uint8_t buf[4096];
    // The last entry must stay last: the REQUEST SENSE after the loop expects the codes of the
    // most recent failure.
    const Case cases[] = {
        {"unknown command", {0xFF, 0, 0, 0, 0, 0}, "05/20/00"},
        {"read of a blank disc", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "05/21/00"},
        {"toc of a blank disc", {0x43, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0}, "05/24/00"},
        {"close without a track", {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}, "05/2C/00"},
        {"blank of a CD-R", {0xA1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "05/30/05"},
    };
    for (const auto& c : cases) {
        Request r;
        r.cdb = c.cdb.data();
        r.cdbLength = static_cast<std::uint8_t>(c.cdb.size());
        r.direction = Direction::FromDevice;
        r.data = buf;
        r.length = sizeof buf;
        EXPECT_EQ(Sense(dev_->execute(r)), c.sense) << c.name;
    }
    std::uint8_t sense[18] = {};
    // The sense of the refused BLANK, 05/30/05, must still be there to fetch by command after it
    // came with the reply.
    Send({0x03, 0, 0, 0, 18, 0}, Direction::FromDevice, sense, 18);
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x30);
}

TEST_F(SimDrive, TrayAndPrevent) {
    NewMedium("cdr74");
    Open();
    // Byte 4 of this command locks the tray with 1 and frees it with 0. In START STOP UNIT below,
    // 2 ejects and 3 loads.
    EXPECT_EQ(Sense(Send({0x1E, 0, 0, 0, 1, 0})), "good");
    EXPECT_EQ(Sense(Send({0x1B, 0, 0, 0, 2, 0})), "05/53/02");
    Send({0x1E, 0, 0, 0, 0, 0});
    EXPECT_EQ(Sense(Send({0x1B, 0, 0, 0, 2, 0})), "good");
    // ASCQ 02 tells an open tray from a closed one without a disc, which gives 01 at the end of
    // this test.
    EXPECT_EQ(Sense(Send({0x00, 0, 0, 0, 0, 0})), "02/3A/02");
    Send({0x1B, 0, 0, 0, 3, 0});
    EXPECT_EQ(Sense(Send({0x00, 0, 0, 0, 0, 0})), "good");
    dev_.reset();
    // A folder without a state file acts as a drive with its tray closed and no medium in it.
    fsys::remove(root_ / "a.disc" / "state");
    Open();
    EXPECT_EQ(Sense(Send({0x00, 0, 0, 0, 0, 0})), "02/3A/01");
}

TEST_F(SimDrive, ScriptedFaults) {
    NewMedium("cdr74");
    // Written before Open, so that the drive finds it. With after=1 the first MODE SENSE passes,
    // and with times=2 the next two fail; the fourth is good again.
    std::ofstream(root_ / "a.disc" / "faults")
        << "# from the folder\nsense 5a 05 24 00 after=1 times=2\n";
    Open();
    std::uint8_t ms[64];
    auto modeSense = [&] {
        return Sense(Send({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0}, Direction::FromDevice, ms, 64));
    };
    EXPECT_EQ(modeSense(), "good");
    EXPECT_EQ(modeSense(), "05/24/00");
    EXPECT_EQ(modeSense(), "05/24/00");
    EXPECT_EQ(modeSense(), "good");

    // No operation code is set, and the fault is added while the drive is open, so it must act on
    // the very next commands.
    sim::Fault busy;
    busy.kind = sim::Fault::Busy;
    busy.times = 2;
    sim::addFault(disc_, busy);
    EXPECT_EQ(Sense(Send({0x00, 0, 0, 0, 0, 0})), "02/04/07");
    EXPECT_EQ(Sense(Send({0x00, 0, 0, 0, 0, 0})), "02/04/07");
    EXPECT_EQ(Sense(Send({0x00, 0, 0, 0, 0, 0})), "good");

    SelectTao();
    sim::Fault ranged;
    ranged.operationCode = 0x2A;
    ranged.first = 20;
    ranged.last = 29;
    ranged.key = 3;
    ranged.asc = 0x0C;
    ranged.ascq = 0x09;
    sim::addFault(disc_, ranged);
    auto data = Pattern(16, 0);
    // Blocks 0 to 15 miss the faulty range of 20 to 29, while the next write, 16 to 31, covers it.
    // A range fault thus goes by the blocks touched, not by the start address.
    EXPECT_EQ(Sense(Write(0, 16, data)), "good");
    EXPECT_EQ(Sense(Write(16, 16, data)), "03/0C/09");

    sim::Fault hang;
    hang.kind = sim::Fault::Hang;
    hang.operationCode = 0x35;
    sim::addFault(disc_, hang);
    auto r = Send({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // A hang is reported like a time-out of a real drive: not completed, with the reason in the
    // cause and no sense to rely on.
    EXPECT_FALSE(r.completed);
    EXPECT_NE(r.cause.find("time-out"), std::string::npos);
}

TEST_F(SimDrive, PowerLossKeepsWhatCameBeforeIt) {
    NewMedium("cdr74");
    // The power fails after six blocks: the first write stores four, and the second gets two of
    // its four onto the disc before the drive is lost.
    std::ofstream(root_ / "a.disc" / "faults") << "powerloss 6\n";
    Open();
    SelectTao();
    auto data = Pattern(4, 5);
    ASSERT_EQ(Sense(Write(0, 4, data)), "good");
    auto r = Write(4, 4, data);
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(Send({0x00, 0, 0, 0, 0, 0}).completed);  // the drive is gone
    dev_.reset();
    sim::Medium m;
    ASSERT_TRUE(sim::loadMedium(disc_, m, nullptr));
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].written, 6u);
    // With no close, the track stays incomplete in the saved state.
    EXPECT_TRUE(m.tracks[0].open);
}

TEST_F(SimDrive, RecordsCommandsAndParameterLists) {
    NewMedium("cdr74");
    Open();
    SelectTao(10);
    Send({0x00, 0, 0, 0, 0, 0});
    auto recs = sim::records(disc_);
    // Exactly two: the commands sent here in their order, with none added by opening the drive.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].cdb[0], 0x55);
    // The whole parameter list is kept, 8 header bytes and the 52 of the page, so the block type
    // chosen above is found at byte 12.
    ASSERT_EQ(recs[0].parameters.size(), 60u);
    EXPECT_EQ(recs[0].parameters[8], 0x05);
    EXPECT_EQ(recs[0].parameters[12], 10);
    EXPECT_EQ(recs[1].cdb, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(recs[1].parameters.empty());
}

TEST_F(SimDrive, SpeedFollowsSetCdSpeedToTheNearestOffered) {
    NewMedium("cdr74");
    Open();
    // 20x read asked (3528 kB/s): 24x is nearest of 48 40 32 24 16 8; write 10x: 8x.
    Send({0xBB, 0, 0x0D, 0xC8, 0x06, 0xE4, 0, 0, 0, 0, 0, 0});
    std::uint8_t ms[80] = {};
    Send({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 80, 0}, Direction::FromDevice, ms, 80);
    // 3528 kB/s lies 706 from both 24x (4234) and 16x (2822), so this also fixes that a tie goes
    // to the faster speed. Page bytes 14 and 15 hold the read speed, 28 and 29 the write speed.
    EXPECT_EQ((ms[8 + 14] << 8) | ms[8 + 15], 4234);  // 24 x 176.4
    EXPECT_EQ((ms[8 + 28] << 8) | ms[8 + 29], 1411);  // 8 x 176.4
}

TEST_F(SimDrive, ConfigurationFollowsTheMedium) {
    struct Case {
        const char* kind;
        int profile;
    };
    const Case cases[] = {{"cdr74", 0x09}, {"cdrw", 0x0A}, {"dvdr", 0x11}, {"dvd+rw", 0x1A}};
    for (const auto& c : cases) {
        // The folder is emptied for each kind, so no state of the previous medium remains.
        fsys::remove_all(disc_);
        NewMedium(c.kind);
        Open();
        std::uint8_t cfg[256] = {};
        ASSERT_EQ(
            Sense(Send({0x46, 2, 0, 0x2E, 0, 0, 0, 0, 255, 0}, Direction::FromDevice, cfg, 255)),
            "good");
        EXPECT_EQ((cfg[6] << 8) | cfg[7], c.profile) << c.kind;
        EXPECT_EQ((cfg[8] << 8) | cfg[9], 0x2E) << c.kind;  // only the feature asked for
        // The length leaves out its own four bytes: the rest of the header, the feature's header
        // and its data, four bytes each, make 12.
        EXPECT_EQ(Be32(cfg), 4u + 4u + 4u) << c.kind;
    }
}

TEST_F(SimDrive, DamagedStateIsAClearError) {
    fsys::create_directories(disc_);
    std::ofstream(root_ / "a.disc" / "state") << "kind cdr74\ntrack 1 1 0 banana\n";
    sim::Medium m;
    std::string error;
    EXPECT_FALSE(sim::loadMedium(disc_, m, &error));
    EXPECT_NE(error.find("state line 2"), std::string::npos) << error;
    // TALMO_MMCSIM here is a macro with the tool's path, not the environment variable of the same
    // name. The tool must turn the same load error into a non-zero exit status.
    std::string cmd = std::string(TALMO_MMCSIM) + " show " + disc_ + " 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace talmo::scsi
