// The MMC drive class on the simulated drive: detection, operations, the error record and the
// QSI4BASE table, judged by the drive's recorded commands and the engine's log.
#include <cstring>
#include <functional>

#include "lib_frame.h"
#include "mmc_fixture.h"
#include "qsi4base.h"

namespace talmo::burn {
namespace {

using namespace test;

// The drive's own feature answers settle what it can write, so this test looks at the
// constructor's result in two ways: the final flags and the order of the log lines that led to
// them.
TEST_F(Mmc, Mmc3WriterTakesSessionAtOnceAndRawFromItsFeatures) {
    Attach("mmc3");
    auto lines = Create();
    // Page 2Ah: bytes 2 = 3f, 3 = 37, 4 = f1, 5 = 77.
    std::uint32_t expected = CDRF_METHOD2 | CDRF_CDR | CDRF_CDRW | CDRF_DVDR | CDRF_READCDDA |
                             CDRF_CDDAACCURATE | CDRF_SUBCODE | CDRF_RAWSUBCODE | CDRF_READC2 |
                             CDRF_ISRC | CDRF_UPC | CDRF_WRITETAO | CDRF_CDTEXT | CDRF_WRITESAO |
                             CDRF_WRITECDTEXT | CDRF_WRITERAW | CDRF_BURNPROOF | CDRF_MMC3;
    // The flags are compared as a whole, so a capability that is wrongly added fails the test just
    // like one that is lost.
    EXPECT_EQ(drive_->GetFeatures(), expected);
    EXPECT_EQ(drive_->GetQuirks(), MMCF_WRITERAW3);
    std::vector<std::string> order = {
        "MmcClass: Created device on id 0",
        "MMC3: Profile (8) CD-ROM",
        "MMC3: Feature(02e) CD session-at-once",
        "MMC3 CDSAO: maxcue0 rwsub1 cdrw1 test1 raw1 rawmulti1 sao1 BUF1",
        "MMC3 CDSAO: Enabled BURNPROOF",
        "MMC3 CDSAO: Enabled SAO/CDTEXT write",
        "MMC3 CDSAO: Enabled RAW/RAW3/CDTEXT write",
        "MMC3: number of write speeds 6",
        "MMC3: write speed 8467(48) CLV",
        "MMC3: buffer underrun protection 1",
        "MmcClass: Enabled burnproof write mode by MMC3 flag",
        "MmcClass: Drive is MMC3",
        "MmcClass: Testing for Round Rock support",
        "MmcClass: Failed to get FFDE configuration page",
        "MmcClass: MMCF_WRITERAW3",
        "MmcClass: CDRF_METHOD2",
        "MmcClass: CDRF_CDR",
        "MmcClass: CDRF_DVDR",
    };
    // The listed lines must appear in this order, with other lines allowed between them. A missing
    // line gives -1 and fails its own check, while std::max keeps the last good position, so the
    // order of the remaining lines is still tested.
    int last = -1;
    for (const auto& line : order) {
        int at = At(lines, line);
        EXPECT_GT(at, last) << line;
        last = std::max(last, at);
    }
    // Every pending trial was settled by the features: no trial ran.
    EXPECT_EQ(At(lines, "MmcClass: Testing for SAO write mode"), -1);
    EXPECT_EQ(At(lines, "MmcClass: Testing for RAW write mode 3"), -1);
    EXPECT_EQ(At(lines, "MmcClass: Testing for burnproof"), -1);
    // METHOD2 is listed twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MmcClass: CDRF_METHOD2"), 2);
}

// With no features to rely on, the constructor learns the write modes by sending mode page 05h and
// seeing whether the drive takes it. The profile's block types leave out 3, which forces the raw
// trial to go on to type 1.
TEST_F(Mmc, Mmc2WriterRunsTheThreeTrialsInOrder) {
    // An MMC-2 writer without GET CONFIGURATION that refuses raw data block type 3.
    Attach(
        "vendor TALMOSIM\nproduct SIM CD-RW MMC2\nrevision 2.00\nmmc 2\nread-flags 3b\n"
        "write-flags 03\nflags4 71 67 29 23\nread-speeds 32 24 16 8\nwrite-speeds 8 4 2\n"
        "write-types 0 1 2 3\nblock-types 0 1 8 10\n");
    auto lines = Create();
    // Attach cleared the record, so these are exactly the write parameter pages sent during
    // construction. Each begins at its page code, as ModeSelect05 cuts off the 8-byte header.
    auto pages = ModeSelect05(Take());
    std::vector<std::string> order = {
        "MmcClass: Testing for SAO write mode",
        "SetSAOWriteMode: leave session open",
        "SetSAOWriteMode: session type 20",
        "MmcClass: Enabled SAO write mode by TEST",
        "MmcClass: Enabled CD-Text writing by TEST",
        "MmcClass: Testing for RAW write mode 3",
        "SetRAWWriteMode: session type 00",
        "MmcClass: Testing for RAW write mode 1",
        "MmcClass: Enabled RAW write mode by TEST",
        "MmcClass: Testing for burnproof",
        "SetTAOWriteMode: Sending mode page",
        "MmcClass: Enabled burnproof write mode by TEST",
    };
    int last = -1;
    for (const auto& line : order) {
        int at = At(lines, line);
        EXPECT_GT(at, last) << line;
        last = std::max(last, at);
    }
    // Bytes 2, 3, 4, 8 and 15 of each page 05h sent: SAO, raw (type 1 only reaches the drive
    // after 3 is refused), burnproof trial, plain track-at-once.
    struct Sent {
        std::uint8_t b2, b3, b4, b8;
    };
    // Byte 2 holds the write type in its low bits: 2 for session-at-once, 3 for raw, 1 for
    // track-at-once. The burnproof trial adds 40h to type 1, giving 41h, and the last page sends
    // plain 01h so that the drive is not left with the trial setting.
    const Sent want[] = {{0x02, 0xC4, 0x08, 0x20}, {0x03, 0x04, 0x03, 0x00},
                         {0x03, 0x04, 0x03, 0x00},  // sent twice before giving up
                         {0x03, 0x04, 0x01, 0x00}, {0x41, 0x00, 0x00, 0x00},
                         {0x01, 0x00, 0x00, 0x00}};
    ASSERT_EQ(pages.size(), std::size(want));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i][2], want[i].b2);
        EXPECT_EQ(pages[i][3], want[i].b3);
        EXPECT_EQ(pages[i][4], want[i].b4);
        EXPECT_EQ(pages[i][8], want[i].b8);
        EXPECT_EQ(pages[i][15], 0x96);
    }
    std::uint32_t f = drive_->GetFeatures();
    EXPECT_TRUE(f & CDRF_WRITESAO);
    EXPECT_TRUE(f & CDRF_WRITERAW);
    EXPECT_TRUE(f & CDRF_BURNPROOF);
    EXPECT_FALSE(f & CDRF_MMC3);
    EXPECT_FALSE(drive_->GetQuirks() & MMCF_WRITERAW3);
    // The refused trial is not the object's error.
    EXPECT_EQ(drive_->GetError(nullptr), nullptr);
}

TEST_F(Mmc, PageTwoAFailingFallsBackToTheDatabaseOrToAudioReads) {
    Attach("mmc3");
    // Both faults have no limit, so they still hold for the second drive object and for the
    // factory call at the end of the test.
    Fault(0x5A, 0x05, 0x24, 0x00, 0);
    Fault(0x46, 0x05, 0x20, 0x00, 0);  // and no features to scan
    auto lines = Create();
    EXPECT_EQ(drive_->GetFeatures(), CDRF_READCDDA);
    EXPECT_GE(At(lines, "MmcClass: Device failed read of mode page 2a."), 0);
    EXPECT_GE(At(lines, "MmcClass: No database entry found"), 0);
    EXPECT_EQ(IsMmcDevice(0), 0);
    // Create overwrites drive_ without deleting what it held, so the old object has to go first.
    // The pointer is cleared because TearDown deletes whatever it finds there.
    delete drive_;
    drive_ = nullptr;

    char id[29] = {};
    COMS_Inquiry(0, id);
    // Records are stored under the first 24 characters of the identification, the vendor (8) and
    // product (16), without the 4-character revision. Value 1002h supplies the feature flags
    // themselves, and the 4 in value 1001h adds CDRF_WRITESAO to them.
    Import(std::string(id, 24), "flags=0x1001:0x4,0x1002:0x1234");
    lines = Create(true);
    EXPECT_EQ(drive_->GetFeatures(), 0x1234u | CDRF_WRITESAO);
    EXPECT_EQ(At(lines, "MmcClass: No database entry found"), -1);
    // The factory serves the drive by its record although the MMC test fails.
    I_CDRClass* made = CreateDevice(0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetFeatures(), 0x1234u | CDRF_WRITESAO);
    // The object from CreateDevice belongs to the caller and is not tracked by the fixture, so it
    // is deleted here.
    delete made;
}

TEST_F(Mmc, DatabaseRecordSkipsTheScanAndRejectC2TurnsOffC2) {
    Attach("mmc3");
    char id[29] = {};
    COMS_Inquiry(0, id);
    // The record gives no feature flags at all, only the two quirks. CDRF_MMC3 can then be
    // expected from the quirk alone, even though the scan that would otherwise find it is skipped.
    Import(std::string(id, 24),
           "flags=0x1001:" + std::to_string(MMCF_REJECTC2 | MMCF_MMC3) + ",0x1002:0");
    auto lines = Create(true);
    std::uint32_t f = drive_->GetFeatures();
    EXPECT_FALSE(f & CDRF_READC2);
    EXPECT_TRUE(f & CDRF_MMC3);
    EXPECT_FALSE(f & CDRF_WRITESAO);  // only MMCF_WRITESAO would give it
    EXPECT_GE(At(lines, "MmcClass: CDRF_READC2 turned off by MMCF_REJECTC2"), 0);
    // rfind with position 0 matches only at the start of a line, so this finds the lines of the
    // feature scan and not a message that merely mentions MMC3 further on.
    for (const auto& l : lines)
        EXPECT_EQ(l.rfind("MMC3:", 0), std::string::npos) << l;
}

TEST_F(Mmc, IdentificationQuirks) {
    struct Case {
        const char* vendor;
        const char* product;
        std::uint32_t quirks, features;
        const char* line;
    };
    const Case cases[] = {
        {"SONY", "CD-RW CRX100E", MMCF_BCD2368, 0,
         "MmcClass: will force BCD conversion on q-subcode"},
        {"LG", "CD-RW CED-8080B", MMCF_BCD2368 | MMCF_LGERASE, 0,
         "MmcClass: forcing LG erase handling on"},
        {"TEAC", "CD-532E-B", MMCF_BCD2368, 0, "MmcClass: MMCF_BCD2368"},
        {"PLEXTOR", "CD-R   PX-W1210A", MMCF_WRITERAW3, CDRF_READC2 | CDRF_RAWSUBCODE,
         "MmcClass: MMCF_WRITERAW3"},
        {"PLEXTOR", "CD-R   PX-W124TS", MMCF_SIMPLECUE, CDRF_WRITERSCODE | CDRF_WRITECSCODE,
         "MmcClass: MMCF_SIMPLECUE"},
        {"HP", "CD-Writer+ 9500", MMCF_HP9500CUE, 0, "MmcClass: Enabled HP 9500 CUE sheet support"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        Attach(Profile(c.vendor, c.product));
        auto lines = Create();
        // The shared profile offers feature 2Eh, from which MMCF_WRITERAW3 can come whatever the
        // identification. It is masked here, so this line proves that no other quirk slipped in,
        // and the next line proves that each expected one is set, that flag included.
        EXPECT_EQ(drive_->GetQuirks() & ~MMCF_WRITERAW3, c.quirks & ~MMCF_WRITERAW3);
        EXPECT_EQ(drive_->GetQuirks() & c.quirks, c.quirks);
        EXPECT_EQ(drive_->GetFeatures() & c.features, c.features);
        EXPECT_GE(At(lines, c.line), 0);
        // Each round reuses the same disc folder and device id. The drive object goes before the
        // transport it uses is closed, and the folder last, so the next Attach starts from
        // nothing.
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        std::filesystem::remove_all(disc_);
    }
}

TEST_F(Mmc, VendorConfigurationFeatureAndItsSpeedQuery) {
    // FFDEh: flags 85h, disc id, CLV 24x current, two write speeds and one audio speed.
    Attach(Profile("TALMOSIM", "SIM RR WRITER",
                   "feature ffde 85 01 02 03 00 00 12 9a 00 02 00 00 12 9a 00 00 0d c8 00 01 "
                   "00 01 1b 90\n"));
    // The payload is 1 flag byte, 3 disc id bytes, a 4-byte current speed, a 2-byte count with two
    // 4-byte write speeds, and a count with one audio speed: 24 bytes in all. In a speed entry
    // 129Ah is 4762 kB/s, which is 27x, and the 1 before 1B90h marks CAV.
    auto lines = Create();
    std::vector<std::string> order = {
        "MmcClass: Testing for Round Rock support",
        "RR: additional length 24",
        "RR: flags 85",
        "RR: mmc3 compatible 2a write speed 1",
        "RR: high-speed rw 1",
        "RR: bufe disable 0",
        "RR: write strategy known 1",
        "RR: OSJ disc id 01 02 03",
        "RR: current write speed 4762(27) CLV",
        "RR: number of write speeds 2",
        "RR: write speed 4762(27) CLV",
        "RR: write speed 3528(20) CLV",
        "RR: number of cdda speeds 1",
        "RR: cdda speed 7056(40) CAV",
        "MmcClass: Drive is round rock",
    };
    int last = -1;
    for (const auto& line : order) {
        int at = At(lines, line);
        EXPECT_GT(at, last) << line;
        last = std::max(last, at);
    }
    // The query answers the speed itself when the vendor list has it. 3528 kB/s is 20x and is
    // listed; 16x is not, although the profile's ordinary write speeds contain it.
    EXPECT_EQ(drive_->VendorWriteSpeedQuery(20), 20);
    EXPECT_EQ(drive_->VendorWriteSpeedQuery(16), kSpeedUnknown);
    delete drive_;
    drive_ = nullptr;

    // With a record the drive is not probed; its round-rock flag sends speed queries there.
    char id[29] = {};
    COMS_Inquiry(0, id);
    Import(std::string(id, 24), "flags=0x1001:" + std::to_string(MMCF_ROUNDROCK));
    lines = Create(true);
    EXPECT_EQ(At(lines, "MmcClass: Testing for Round Rock support"), -1);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedQuery + 27), 27);
    // The ordinary speed list of this profile does offer 48x. The unknown answer therefore shows
    // that the query went to the vendor feature, whose list has only 27x and 20x.
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedQuery + 48), kSpeedUnknown);
}

TEST_F(Mmc, UnitStates) {
    Attach();
    drive_ = new MmcClass(0, nullptr);
    struct Case {
        int key, asc, ascq;
        int state;
    };
    // Each fault is served once. A medium change (06/28/00) ends as state 0 because a second TEST
    // UNIT READY succeeds, while the medium error in the next row stays at 5. The row with key 0
    // sets no fault and shows the plain ready drive.
    const Case cases[] = {
        {0x02, 0x3A, 0x02, 5}, {0x02, 0x04, 0x04, 4}, {0x02, 0x04, 0x01, 3},
        {0x06, 0x28, 0x00, 0}, {0x03, 0x11, 0x00, 5}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asc * 256 + c.ascq);
        if (c.key) Fault(0x00, c.key, c.asc, c.ascq);
        EXPECT_EQ(drive_->GetUnitState(), c.state);
        // A fault the call did not use up would otherwise spoil the next row.
        sim::clearFaults(disc_);
    }
    Fault(0x00, 0x06, 0x29, 0x00, 2);  // the second TEST UNIT READY fails too
    EXPECT_EQ(drive_->GetUnitState(), 5);
}

TEST_F(Mmc, QueryDiscAndReadCdSelections) {
    auto image = root_ / "zero.iso";
    std::ofstream(image, std::ios::binary) << std::string(300 * 2048, '\0');
    Attach("mmc3", "--from " + Quote(image.string()));
    drive_ = new MmcClass(0, nullptr);
    std::uint8_t buffer[8196];
    std::uint32_t size = 8;
    Take();
    EXPECT_EQ(drive_->QueryDisc(1, &size, buffer), 0);
    EXPECT_EQ(size, 8u);
    size = 99;
    // An unknown query answers 6 without sending anything and leaves the caller's size as it was,
    // which is why just one command is on record below.
    EXPECT_EQ(drive_->QueryDisc(6, &size, buffer), 6);
    EXPECT_EQ(size, 99u);
    auto recs = Take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cdb, (Bytes{0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}));

    struct Case {
        int kind, size, result;
        std::uint8_t b9, b10;
    };
    // The size decides what is asked for beside the sector. For audio, 2368 is 2352 + 16 bytes of
    // Q, 2448 is 2352 + 96 bytes of raw sub-channel, and 2646 is 2352 + 294 bytes of C2 flags,
    // selected in byte 9 instead of byte 10. A size that does not fit the kind, such as 2048 with
    // kind 5, gives 6.
    const Case cases[] = {
        {2, 2048, 0, 0x10, 0}, {0, 2052, 1, 0x30, 0}, {2, 2340, 6, 0, 0},    {3, 2340, 1, 0x30, 0},
        {1, 2368, 1, 0xF8, 2}, {1, 2448, 1, 0xF8, 1}, {1, 2646, 1, 0xFA, 0}, {4, 2056, 1, 0x50, 0},
        {4, 2340, 1, 0x78, 0}, {5, 2328, 1, 0x10, 0}, {5, 2048, 6, 0, 0},    {7, 2352, 6, 0, 0},
    };
    static std::uint8_t data[2646 * 4];
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.size));
        int answer = drive_->ReadCd(7, 2, data, c.kind, c.size, nullptr);
        recs = Take();
        // Only the refusals have their answer checked. For the other rows the command block is
        // what counts, as the disc need not hold sectors of the kind asked for.
        if (c.result == 6) {
            EXPECT_EQ(answer, 6);
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        Bytes want = {0xBE, static_cast<std::uint8_t>(c.kind * 4), 0, 0, 0, 7, 0, 0, 2, c.b9, c.b10,
                      0};
        EXPECT_EQ(recs[0].cdb, want);
    }
    // Without raw sub-channel reads the packed R-W data is asked for.
    drive_->ReadCd(7, 1, data, 1, 2448, nullptr);
    EXPECT_TRUE(drive_->GetFeatures() & CDRF_RAWSUBCODE);
    // ReadCdNext goes on after the last read.
    Take();
    drive_->ReadCd(100, 3, data, 2, 2048, nullptr);
    // The next read takes over kind and size from the last ReadCd and starts where it ended: 100 +
    // 3 = 103.
    drive_->ReadCdNext(1, data, nullptr);
    recs = Take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].cdb[5], 103);
    EXPECT_EQ(recs[1].cdb[8], 1);
    // The ISRC of a track: READ SUB-CHANNEL format 3 for the track given as start.
    drive_->ReadCd(2, 0, data, 9, 16, nullptr);
    recs = Take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cdb, (Bytes{0x42, 0, 0x40, 3, 0, 0, 2, 0, 24, 0}));
}

TEST_F(Mmc, CatalogueNumberIsrcAndCdText) {
    auto image = root_ / "zero.iso";
    std::ofstream(image, std::ios::binary) << std::string(300 * 2048, '\0');
    // Attach is not used here because the catalogue number, ISRC and CD-Text have to be in the
    // disc folder before the drive is opened.
    disc_ = Medium("a.disc", "--from " + Quote(image.string()));
    std::ofstream(std::filesystem::path(disc_) / "state", std::ios::app)
        << "mcn 0123456789012\nisrc 1 USTAL2600001\n";
    // 500 packs: more than the 8194 bytes a reply may carry.
    std::string packs;
    // Each pack has 18 bytes, so 500 make 9000. Byte 2 is a running number that wraps after 127,
    // and the changing letter makes neighbouring packs differ, so shifted data would fail the
    // comparison below.
    for (int i = 0; i < 500; ++i) {
        std::string pack(18, '\0');
        pack[0] = static_cast<char>(0x80);
        pack[2] = static_cast<char>(i & 0x7F);
        pack[4] = static_cast<char>('A' + i % 26);
        packs += pack;
    }
    std::ofstream(std::filesystem::path(disc_) / "cdtext.bin", std::ios::binary) << packs;
    Drives(disc_);
    ASSERT_EQ(COMS_Open(), 0u);
    drive_ = new MmcClass(0, nullptr);

    std::uint8_t mcn[16];
    ASSERT_EQ(drive_->ReadMcn(mcn), 0);
    EXPECT_EQ(mcn[4] & 0x80, 0x80);
    // The 16 bytes after the reply header end two digits before the number does.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mcn + 5), 11), "01234567890");
    std::uint8_t isrc[16];
    // Here the reply starts at the byte with the valid bit, so the 12 characters begin at index 1.
    // ReadMcn keeps four more leading bytes, which puts its valid bit at index 4 and its digits at
    // index 5.
    ASSERT_EQ(drive_->ReadCd(1, 0, isrc, 9, 16, nullptr), 0);
    EXPECT_EQ(isrc[0] & 0x80, 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(isrc + 1), 12), "USTAL2600001");

    Take();
    StartLog();
    static std::uint8_t text[8196];
    std::uint32_t size = sizeof text;
    ASSERT_EQ(drive_->QueryDisc(3, &size, text), 0);
    auto lines = StopLog();
    EXPECT_EQ(size, 8196u);
    // The second READ TOC asks for 8196 bytes; the packs arrive as far as they fit.
    auto recs = Take();
    ASSERT_EQ(recs.size(), 2u);
    // The first command reads only the 2-byte length, and the second asks for the data with the
    // length capped at 2004h = 8196.
    EXPECT_EQ(recs[0].cdb, (Bytes{0x43, 0, 5, 0, 0, 0, 0, 0, 2, 0}));
    EXPECT_EQ(recs[1].cdb, (Bytes{0x43, 0, 5, 0, 0, 0, 0, 0x20, 0x04, 0}));
    // After the 4-byte header 8192 bytes are left, which is 455 whole packs and the first 2 bytes
    // of another.
    EXPECT_EQ(std::memcmp(text + 4, packs.data(), 8192), 0);
    EXPECT_GE(At(lines, "CDRQ_CDTEXT"), 0);
    EXPECT_GE(At(lines, "QueryDisc::tCDCDTEXT"), 0);
    bool dumped = false;
    for (const auto& l : lines)
        dumped = dumped || l.rfind("CDT", 0) == 0;
    EXPECT_TRUE(dumped);
}

TEST_F(Mmc, DiscAndTrackInformationSendTrackAtOnceParametersFirst) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    Take();
    std::uint8_t info[36];
    ASSERT_EQ(drive_->ReadDiscInfo(info), 0);
    // The drive object sends track-at-once parameters before its first information request, and
    // write type 1 in byte 2 identifies them. The second request below must not send them again.
    auto pages = ModeSelect05(Take());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0][2], 0x01);
    std::uint16_t length;
    std::memcpy(&length, info, 2);
    EXPECT_EQ(length, 32u);  // host order
    ASSERT_EQ(drive_->ReadTrackInfo(1, info), 0);
    EXPECT_TRUE(ModeSelect05(Take()).empty());  // once only
    std::uint32_t nwa, free;
    std::memcpy(&nwa, info + 12, 4);
    std::memcpy(&free, info + 16, 4);
    EXPECT_EQ(nwa, 0u);
    // 74 minutes × 60 seconds × 75 blocks = 333000. Like the length above, the number is copied
    // straight into an integer, so the drive object must have turned it into host order already.
    EXPECT_EQ(free, 333000u);  // 74 minutes
    // RESERVE TRACK sends the track mode's parameters, then the size.
    ASSERT_EQ(drive_->ReserveTrack(1000, 2), 0);
    // Take empties the record, so it is kept in a variable: the mode page and the final command
    // are both judged from it. The size 1000 is 03E8h in the last two length bytes.
    auto recs = Take();
    pages = ModeSelect05(recs);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0][4], 0x08);
    EXPECT_EQ(recs.back().cdb, (Bytes{0x53, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0}));
}

TEST_F(Mmc, VendorAudioReadAndBcdQ) {
    Attach("mmc3", "--medium cdr74");
    char id[29] = {};
    COMS_Inquiry(0, id);
    // MMCF_ALTREAD switches audio reads to the vendor command D8h, and it comes from the record,
    // so the drive object has to be created after the import.
    Import(std::string(id, 24), "flags=0x1001:" + std::to_string(MMCF_ALTREAD) + ",0x1002:1");
    drive_ = new MmcClass(0, Record());
    static std::uint8_t data[2646];
    Take();
    const std::pair<int, int> sizes[] = {{2352, 0}, {2368, 1}, {2448, 2}, {96, 3}, {2646, 4}};
    for (auto [size, code] : sizes) {
        // The block size picks the code in byte 10, and the address 300 is sent as 012Ch. The
        // simulated drive refuses the command, hence the answer 1, but the block it received is
        // still recorded.
        EXPECT_EQ(drive_->ReadCd(300, 1, data, 1, size, nullptr), 1);  // D8h is not offered
        auto recs = Take();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].cdb, (Bytes{0xD8, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 1,
                                      static_cast<std::uint8_t>(code), 0}));
    }
    // No code belongs to 2446 bytes, so the read is refused with 6 before a command goes out.
    EXPECT_EQ(drive_->ReadCd(300, 1, data, 1, 2446, nullptr), 6);
    EXPECT_TRUE(Take().empty());
}

TEST_F(Mmc, SpeedCodes) {
    Attach("mmc3");
    drive_ = new MmcClass(0, nullptr);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedCurrent), 48);
    EXPECT_EQ(drive_->SetWriteSpeed(16), 16);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedCurrent), 16);
    EXPECT_EQ(drive_->SetReadSpeed(24), 24);
    // The MMC-3 query reads the page's descriptors and leaves the speed alone.
    Take();
    // A query is the speed added to kSpeedQuery. For writing it is answered from the listed speeds
    // alone, so no SET CD SPEED (BBh) may appear, and the current speed must still be 16x
    // afterwards.
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedQuery + 32), 32);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedQuery + 20), kSpeedUnknown);
    for (const auto& r : Take())
        EXPECT_NE(r.cdb[0], 0xBB);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedCurrent), 16);
    // The read query tries the speed and sets the old one back.
    EXPECT_EQ(drive_->SetReadSpeed(kSpeedQuery + 40), 40);
    EXPECT_EQ(drive_->SetReadSpeed(kSpeedCurrent), 24);
    // One step slower from 24x asks for 23x: the drive keeps its nearest offered speed.
    EXPECT_EQ(drive_->SetReadSpeed(kSpeedSlower), 24);
    auto recs = Take();
    Bytes setSpeed;
    // The read queries above also sent BBh commands, so the loop runs to the end and keeps the
    // last one, which belongs to kSpeedSlower. Its write speed repeats the current 16x, as the
    // command sets both speeds at once.
    for (const auto& r : recs)
        if (r.cdb[0] == 0xBB) setSpeed = r.cdb;
    ASSERT_FALSE(setSpeed.empty());
    EXPECT_EQ(setSpeed[2] * 256 + setSpeed[3], 4057);  // 23 × 176.4
    EXPECT_EQ(setSpeed[4] * 256 + setSpeed[5], 2822);  // 16 × 176.4
}

TEST_F(Mmc, SpeedQueriesFromTheDatabaseLists) {
    // Page 2Ah without write speed descriptors (an MMC-2 page), so the lists decide.
    Attach("mmc2");
    char id[29] = {};
    COMS_Inquiry(0, id);
    // Import passes these arguments to the shell unquoted, so the single quotes are needed: a bare
    // semicolon would end the command. list1 then serves the read queries with 40x and 24x, and
    // list2 the write queries with 12x.
    Import(std::string(id, 24), "'list1=0,40,0,a;0,24,0,b' 'list2=0,12,0,c' flags=0x1002:0x41");
    drive_ = new MmcClass(0, Record());
    EXPECT_EQ(drive_->SetReadSpeed(kSpeedQuery + 24), 24);
    EXPECT_EQ(drive_->SetReadSpeed(kSpeedQuery + 32), kSpeedUnknown);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedQuery + 12), 12);
    EXPECT_EQ(drive_->SetWriteSpeed(kSpeedQuery + 8), kSpeedUnknown);
}

TEST_F(Mmc, CloseSessionRetriesANormalSessionAndKeepsTheFirstError) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    static const std::uint8_t zeros[16 * 2048] = {};
    // Closing needs a session with something in it, so 16 blocks are written track-at-once and
    // flushed before the record is cleared.
    ASSERT_EQ(drive_->SetTAOWriteMode(2, 0, nullptr), 1);
    ASSERT_EQ(drive_->Write(0, 16, 2048, zeros), 1);
    ASSERT_EQ(drive_->Flush(), 1);
    Take();
    StartLog();
    // The fault is served once, so the close with type 20h fails and the second try with type 00h
    // succeeds. The call then counts as a success and leaves no error behind.
    Fault(0x5B, 0x05, 0x24, 0x00, 1);
    EXPECT_EQ(drive_->CloseSession(0x20, 0), 1);
    auto lines = StopLog();
    EXPECT_GE(At(lines, "CloseSession: try normal session type"), 0);
    auto pages = ModeSelect05(Take());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0][8], 0x20);
    EXPECT_EQ(pages[0][3] >> 6, 3);  // next session allowed
    EXPECT_EQ(pages[1][8], 0x00);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr);

    // Two faults make the retry fail as well, and only now is an error recorded. Its code joins
    // key, code and qualifier: 05, 64 and 00 give 056400h.
    Fault(0x5B, 0x05, 0x64, 0x00, 2);
    EXPECT_EQ(drive_->CloseSession(0x20, 1), 0);
    CommandResult r{};
    ASSERT_NE(drive_->GetError(&r), nullptr);
    EXPECT_STREQ(drive_->GetError(&r), "Close session failed: ILLEGAL MODE FOR THIS TRACK");
    EXPECT_EQ(ErrorCode(r), 0x056400u);
    EXPECT_EQ(drive_->CloseSession(0x30, 1), 0);  // refused before any command

    // A second failure keeps the first text.
    Fault(0x35, 0x03, 0x0C, 0x09, 1);
    EXPECT_EQ(drive_->Flush(), 0);
    EXPECT_STREQ(drive_->GetError(nullptr), "Close session failed: ILLEGAL MODE FOR THIS TRACK");
    // The first error stays until it is cleared, so a caller that skips this would go on reading
    // the old text.
    drive_->ClearError();
    Fault(0x35, 0x03, 0x0C, 0x09, 1);
    EXPECT_EQ(drive_->Flush(), 0);
    EXPECT_STREQ(drive_->GetError(nullptr),
                 "Flush failed: WRITE ERROR \xE2\x80\x93 LOSS OF STREAMING");
    drive_->ClearError();
    // This sense has no text in the engine, so the message shows the three bytes in hex instead.
    Fault(0x35, 0x03, 0x99, 0x01, 1);
    EXPECT_EQ(drive_->Flush(), 0);
    EXPECT_STREQ(drive_->GetError(nullptr), "Flush failed: UNKNOWN ERROR (039901)");
}

TEST_F(Mmc, BusyWaitsEndOrGiveUp) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    // A long write for three answers, then done. The wait's limit is far beyond the few polls
    // this takes, so that a slow, loaded machine cannot turn the end of the wait into giving up.
    MmcClass::SetBusyLimits(std::chrono::minutes(2), std::chrono::minutes(2));
    Fault(0x35, 0x02, 0x04, 0x08, 4);
    EXPECT_EQ(drive_->Flush(), 1);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr);
    // A drive that stays busy: the wait gives up with the busy sense recorded.
    MmcClass::SetBusyLimits(std::chrono::milliseconds(400), std::chrono::milliseconds(200));
    Fault(0x35, 0x02, 0x04, 0x08, 0);
    EXPECT_EQ(drive_->Flush(), 0);
    EXPECT_STREQ(drive_->GetError(nullptr),
                 "Flush failed: LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS");
    drive_->ClearError();
    Fault(0x2A, 0x02, 0x04, 0x08, 0);
    std::uint8_t block[2048] = {};
    EXPECT_EQ(drive_->Write(0, 1, 2048, block), 0);
    EXPECT_STREQ(drive_->GetError(nullptr),
                 "Write failed: LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS");
    // The fault on WRITE(10) is still in force, so the answer 1 is possible only because no
    // command is sent for zero blocks.
    EXPECT_EQ(drive_->Write(0, 0, 2048, block), 1);  // nothing to send
}

TEST_F(Mmc, BlankAndIdle) {
    Attach("mmc3", "--medium cdrw");
    drive_ = new MmcClass(0, nullptr);
    Take();
    // 0 means the blanking was started. Byte 1 of the command is 11h, the immediate bit 10h with
    // blanking type 1, so the call does not wait for the end and IsDriveIdle is there to ask for
    // it.
    EXPECT_EQ(drive_->BlankDisc(0), 0);
    auto recs = Take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cdb, (Bytes{0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Fault(0xA1, 0x05, 0x30, 0x05, 1);
    EXPECT_EQ(drive_->BlankDisc(1), 1);  // refused: not started
    EXPECT_EQ(drive_->IsDriveIdle(), 1);
    Fault(0x00, 0x02, 0x04, 0x07, 1);
    EXPECT_EQ(drive_->IsDriveIdle(), 0);

    // A writer without the erasable flag sends nothing.
    delete drive_;
    drive_ = nullptr;
    COMS_Close();
    ResetTransport();
    std::filesystem::remove_all(disc_);
    std::string cdrOnly = Profile("TALMOSIM", "SIM CD-R ONLY");
    // The 14 characters are the whole text "write-flags 37". 31h lacks bit 02h, the one for
    // writing CD-RW. The medium is still a CD-RW, so the refusal can come only from the drive's
    // own flags.
    cdrOnly.replace(cdrOnly.find("write-flags 37"), 14, "write-flags 31");
    Attach(cdrOnly, "--medium cdrw");
    drive_ = new MmcClass(0, nullptr);
    Take();
    EXPECT_EQ(drive_->BlankDisc(1), 6);
    EXPECT_TRUE(Take().empty());
}

TEST_F(Mmc, IdleByDiscInformationWithLgErase) {
    Attach(Profile("LG", "CD-RW CED-8080B"), "--medium cdrw");
    drive_ = new MmcClass(0, nullptr);
    ASSERT_TRUE(drive_->GetQuirks() & MMCF_LGERASE);
    Take();
    // With MMCF_LGERASE set the idle test asks READ DISC INFORMATION (51h) instead of TEST UNIT
    // READY. Only a busy sense means not idle: the illegal request further down still answers 1.
    EXPECT_EQ(drive_->IsDriveIdle(), 1);
    auto recs = Take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cdb[0], 0x51);
    Fault(0x51, 0x02, 0x04, 0x08, 1);
    EXPECT_EQ(drive_->IsDriveIdle(), 0);
    Fault(0x51, 0x05, 0x24, 0x00, 1);
    EXPECT_EQ(drive_->IsDriveIdle(), 1);
}

TEST_F(Mmc, TheQsi4BaseTable) {
    Attach("mmc3", "--medium cdrw");
    auto* t = static_cast<Qsi4BaseTable*>(DLL_LL_GetLibObject("QSI4BASE"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version[0], 107u);
    EXPECT_EQ(t->version[1], 130u);
    // This table entry is empty, so a caller has to check the pointer before using it.
    EXPECT_EQ(t->StartSAO, nullptr);
    t->Destroy(nullptr);  // nothing happens
    // Just one drive is attached, so id 1 does not exist and the table answers with a null device.
    EXPECT_EQ(t->CreateDevice(1), nullptr);
    I_CDRClass* d = t->CreateDevice(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(t->GetDeviceIndex(d), 0u);
    Take();
    EXPECT_EQ(t->Eject(d), 1);
    EXPECT_EQ(t->Load(d), 1);
    auto recs = Take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].cdb, (Bytes{0x1B, 1, 0, 0, 2, 0}));  // IMMED: no waiting for the tray
    EXPECT_EQ(recs[1].cdb, (Bytes{0x1B, 1, 0, 0, 3, 0}));
    t->Eject(d);
    EXPECT_EQ(t->GetUnitState(d), 5);  // tray open
    // The tray is still open at this point. The lock takes effect once the disc is loaded, and the
    // next Eject fails until UnlockTray is called.
    t->LockTray(d);
    t->Load(d);
    EXPECT_EQ(t->GetUnitState(d), 0);
    EXPECT_EQ(t->Eject(d), 0);  // removal prevented
    t->UnlockTray(d);
    EXPECT_EQ(t->Eject(d), 1);
    // Entry 8 has no command result; the answer still tells the failure.
    std::uint8_t data[2048];
    EXPECT_EQ(t->ReadCd(d, 0, 1, data, 2, 2048), 1);
    EXPECT_EQ(t->FinishSAO(d), 1);  // no session-at-once write running
    EXPECT_EQ(t->GetDriveDb(d), nullptr);
    // The device is destroyed while the table it came from is still held, and the table is
    // released last.
    t->Destroy(d);
    DLL_LL_ReleaseObject(t);
}

// A drive whose answers claim more than they carry: the page lists 200 write speeds in 40
// bytes, FFDEh counts 32767 speeds in a short descriptor.
TEST_F(Mmc, HostileAnswersStayInsideWhatArrived) {
    // The page length 26h gives 40 bytes in all. The count 00C8h claims 200 write speeds, but only
    // two 4-byte entries, with 2112h and 1109h, follow it before the page ends.
    std::string page =
        "page2a 2a 26 3f 37 f1 77 29 23 21 12 01 00 08 00 21 12 00 00 21 12 21 12 "
        "00 00 00 00 00 00 21 12 00 c8 00 00 21 12 00 00 11 09\n";
    Attach(Profile("TALMOSIM", "SIM HOSTILE",
                   page + "feature ffde 85 01 02 03 00 00 12 9a 7f ff 00 00 12 9a\n"
                          "feature 0021 00 00 01 ff 08\nfeature 0108 41 42\n"));
    auto lines = Create();
    EXPECT_GE(At(lines, "MMC3: disabled speed check because of overflow!"), 0);
    EXPECT_GE(At(lines, "RR: number of write speeds 32767"), 0);
    // One speed, 129Ah or 27x, really follows the count of 32767. It is found, and the search for
    // 4x must end with the data that arrived and not run on to the claimed count.
    EXPECT_EQ(drive_->VendorWriteSpeedQuery(27), 27);
    EXPECT_EQ(drive_->VendorWriteSpeedQuery(4), kSpeedUnknown);
    // The page does carry an entry of 2112h, which is 48x. Since the false count switched the
    // speed check off, even that speed is answered as unknown.
    EXPECT_EQ(drive_->Mmc3WriteSpeedQuery(48), kSpeedUnknown);
    std::uint8_t text[8196];
    EXPECT_EQ(drive_->ReadCdText(text), 0);  // a blank disc: a header and no packs
    std::uint16_t length;
    std::memcpy(&length, text, 2);
    EXPECT_EQ(length, 2u);
}

}  // namespace
}  // namespace talmo::burn
