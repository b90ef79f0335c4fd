// The device factory and the classes below the MMC class on the simulated drive: the vendor-level
// recorder, the DVD recorders, fixed-packet writing and the old reader class.
#include <fstream>

#include "device_classes.h"
#include "mmc_fixture.h"
#include "qsi4base.h"
#include "scsi_helpers.h"

namespace talmo::burn {
namespace {

using namespace test;

// A DVD writer: DVD-R/RW (002Fh) and DVD+RW (002Ah) features as asked.
std::string DvdProfile(bool dash, bool plus, const std::string& extra = "") {
    return Profile("TALMOSIM", "SIM DVD WRITER",
                   "profiles 0008 0009 000a 0011 0013 0014 001a\n" +
                       std::string(dash ? "feature 002f 42 00 00 00\n" : "") +
                       (plus ? "feature 002a 01 00 00 00\n" : "") + extra);
}

class Classes : public Mmc {
  protected:
    std::string Id() {
        char id[29] = {};
        COMS_Inquiry(0, id);
        return std::string(id, 24);
    }
    void Reset() {
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearFaults(disc_);
        sim::clearRecords(disc_);
        std::filesystem::remove_all(disc_);
    }
    // Cuts the medium's capacity so that a whole-disc format stays small.
    void Capacity(std::uint32_t blocks) {
        auto state = std::filesystem::path(disc_) / "state";
        std::ifstream in(state);
        std::string text((std::istreambuf_iterator<char>(in)), {}), out, line;
        std::istringstream lines(text);
        while (std::getline(lines, line))
            out += (line.rfind("capacity ", 0) == 0 ? "capacity " + std::to_string(blocks) : line) +
                   "\n";
        std::ofstream(state) << out;
    }
    void AttachSmall(const std::string& profile, const std::string& medium, std::uint32_t blocks) {
        disc_ = Medium("a.disc", medium);
        Capacity(blocks);
        std::string drive = profile;
        if (profile.find('\n') != std::string::npos) {
            auto file = root_ / "drive.profile";
            std::ofstream(file) << profile;
            drive = "@" + file.string();
        }
        Drives(disc_ + ":drive=" + drive);
        ASSERT_EQ(COMS_Open(), 0u);
        sim::clearRecords(disc_);
    }
};

TEST_F(Classes, TheFactoryChoosesByRecordFeaturesAndIdentification) {
    // A vendor-query record wins even on a DVD writer.
    Attach(DvdProfile(true, true));
    Import(Id(), "flags=0x1001:" + std::to_string(MMCF_VENDORQUERY));
    I_CDRClass* d = CreateDevice(0);
    EXPECT_NE(dynamic_cast<PlextorRwClass*>(d), nullptr);
    delete d;
    talmo::registry::importText(
        talmo::toUtf16("Windows Registry Editor Version 5.00\r\n\r\n"
                       "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Dravel Technology\\KVRT\\DriveDB]\r\n"));
    Reset();

    // DVD-R/RW comes before DVD+RW.
    Attach(DvdProfile(true, true));
    StartLog();
    d = CreateDevice(0);
    auto lines = StopLog();
    EXPECT_NE(dynamic_cast<DvdRwClass*>(d), nullptr);
    EXPECT_GE(At(lines, "Device 0 is an DVD-RW device."), 0);
    EXPECT_GE(At(lines, "DvdRwClass: Created with CDRF_DVDR, CDRF_DVDRW"), 0);
    EXPECT_TRUE(d->GetFeatures() & CDRF_DVDRW);
    delete d;
    Reset();

    Attach(DvdProfile(false, true));
    d = CreateDevice(0);
    EXPECT_NE(dynamic_cast<DvdPrwClass*>(d), nullptr);
    EXPECT_TRUE(d->GetFeatures() & CDRF_DvdPrw);
    delete d;
    Reset();

    // Page 2Ah whose first byte carries the PS bit fails both DVD tests.
    std::string ps = "page2a aa 12 3f 37 f1 77 29 23 21 12 01 00 08 00 21 12 00 00 21 12\n";
    Attach(DvdProfile(true, true, ps));
    StartLog();
    d = CreateDevice(0);
    lines = StopLog();
    EXPECT_GE(At(lines, "Device 0 not an DVD-RW device."), 0);
    EXPECT_GE(At(lines, "Device 0 not an DVD+RW device."), 0);
    EXPECT_EQ(dynamic_cast<MmcDvdClass*>(d), nullptr);
    delete d;
    Reset();

    // An old reader failing the MMC test.
    Attach(Profile("PLEXTOR", "CD-ROM PX-40TS"), "--medium cdr74");
    Fault(0x5A, 0x05, 0x20, 0x00, 0);
    d = CreateDevice(0);
    EXPECT_NE(dynamic_cast<PlextorClass*>(d), nullptr);
    if (d) {
        EXPECT_TRUE(d->GetFeatures() & CDRF_CDTEXT);
    }
    delete d;
    Reset();

    // A record whose feature word is 0 on a drive failing every test: none.
    Attach(Profile("TALMOSIM", "SIM DEAD"), "--medium cdr74");
    Fault(0x5A, 0x05, 0x20, 0x00, 0);
    Import(Id(), "flags=0x1002:0");
    EXPECT_EQ(CreateDevice(0), nullptr);
}

TEST_F(Classes, VendorLevelsAndTheWriteSpeedTheyFix) {
    Attach(Profile("TALMOSIM", "SIM LEVELS", "vendor-level 1\n"));
    Import(Id(), "flags=0x1001:" + std::to_string(MMCF_VENDORLEVEL | MMCF_VENDORQUERY));
    auto* d = dynamic_cast<PlextorRwClass*>(CreateDevice(0));
    ASSERT_NE(d, nullptr);
    Take();
    const std::pair<int, std::uint8_t> levels[] = {{-2, 0x82}, {-1, 0x81}, {0, 0}, {1, 1}, {2, 2}};
    for (auto [level, code] : levels) {
        SCOPED_TRACE(level);
        EXPECT_EQ(d->SetVendorLevel(level), 1);
        auto recs = Take();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].cdb, (Bytes{0xE9, 1, 2, 1, code, 0, 0, 0, 0, 0, 8, 0}));
    }
    EXPECT_EQ(d->SetVendorLevel(3), 0);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(d->SetWriteSpeed(16), 4);
    EXPECT_EQ(d->ClearVendorLevel(), 1);
    EXPECT_EQ(d->SetWriteSpeed(16), 16);
    std::uint8_t state[8];
    EXPECT_EQ(d->QueryVendorState(state), 1);
    delete d;
}

TEST_F(Classes, DvdRecordableReservesAndWritesInOrder) {
    Attach(DvdProfile(true, false), "--medium dvdr");
    auto* d = dynamic_cast<DvdRwClass*>(CreateDevice(0));
    ASSERT_NE(d, nullptr);
    Take();
    ASSERT_EQ(d->StartDVD(0xFF, CDR_TESTWRITE, 0x12345), 0);
    auto recs = Take();
    auto pages = ModeSelect05(recs);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0][2], 0x12);  // session-at-once, test write
    EXPECT_EQ(recs.back().cdb, (Bytes{0x53, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0}));
    delete d;
    Reset();

    Attach(DvdProfile(true, false), "--medium dvdr");
    d = dynamic_cast<DvdRwClass*>(CreateDevice(0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->StartDVD(0xFF, 0, 64), 0);
    std::vector<std::uint8_t> blocks(16 * 2048, 0x5A);
    Take();
    ASSERT_EQ(d->WriteDVD(16, blocks.data()), 0);
    ASSERT_EQ(d->WriteDVD(16, blocks.data()), 0);
    recs = Take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].cdb[5], 0);
    EXPECT_EQ(recs[1].cdb[5], 16);  // the next address after 16 blocks
    StartLog();
    EXPECT_EQ(d->FinishDVD(), 0);
    auto lines = StopLog();
    EXPECT_GE(At(lines, "FinishDVD: Finished"), 0);
    delete d;
}

TEST_F(Classes, DvdPlusRwFormatsAndIgnoresTestWrites) {
    Attach(DvdProfile(false, true), "--medium dvd+rw");
    auto* d = dynamic_cast<DvdPrwClass*>(CreateDevice(0));
    ASSERT_NE(d, nullptr);
    Take();
    EXPECT_EQ(d->StartDVD(0, 0, 5), 6);
    ASSERT_EQ(d->StartDVD(0, CDR_TESTWRITE, 0), 0);
    auto recs = Take();
    auto pages = ModeSelect05(recs);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0][2], 0x01);  // no test write
    ASSERT_EQ(recs.back().cdb, (Bytes{0x04, 0x11, 0, 0, 0, 0}));
    EXPECT_EQ(recs.back().parameters,
              (Bytes{0x00, 0x00, 0x00, 0x08, 0x00, 0x23, 0x05, 0x40, 0x98, 0x00, 0x00, 0x01}));
    std::vector<std::uint8_t> blocks(32 * 2048, 0x33);
    ASSERT_EQ(d->WriteDVD(32, blocks.data()), 0);
    ASSERT_EQ(d->FinishDVD(), 0);
    // Read back through the DVD read path.
    std::vector<std::uint8_t> back(32 * 2048);
    ASSERT_EQ(d->ReadCd(0, 32, back.data(), 6, 2048, nullptr), 0);
    EXPECT_TRUE(back == blocks);
    delete d;
}

// The background format's progress comes from the sense-key specific bytes of the drive's
// "format in progress" answer: 8000h is half-way; once the drive is ready it reads 0.
TEST_F(Classes, DvdPlusRwFormatProgressFromSenseBytes) {
    Attach(DvdProfile(false, true, "format-polls 1\n"), "--medium dvd+rw");
    auto* d = dynamic_cast<DvdPrwClass*>(CreateDevice(0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->StartDVD(0, 0, 0), 0);
    EXPECT_DOUBLE_EQ(d->GetFormatProgress(), 0.5);
    EXPECT_DOUBLE_EQ(d->GetFormatProgress(), 0.0);
    ASSERT_EQ(d->FinishDVD(), 0);
    delete d;
}

TEST_F(Classes, FixedPacketFormatAndWrites) {
    AttachSmall("mmc3", "--medium cdrw", 1000);
    drive_ = new MmcClass(0, nullptr);
    Take();
    StartLog();
    EXPECT_EQ(drive_->FormatDiscFP(33), 1);
    EXPECT_EQ(drive_->FormatDiscFP(0), 1);
    auto lines = StopLog();
    EXPECT_GE(At(lines, "FormatDiscFP: packet size too large"), 0);
    auto recs = Take();
    std::vector<Bytes> pages;
    for (const auto& p : ModeSelect05(recs))
        if (p[3] == 0x25) pages.push_back(p);
    ASSERT_EQ(pages.size(), 1u);  // the size-33 parameters went out, the size-0 ones never did
    EXPECT_EQ(ReadBe32(&pages[0][10]), 33u);
    for (const auto& r : recs)
        EXPECT_NE(r.cdb[0], 0x2A);

    // 1000 blocks in packets of 32: 31 packets, 8 blocks left over, then closed.
    StartLog();
    ASSERT_EQ(drive_->FormatDiscFP(32), 0);
    lines = StopLog();
    EXPECT_GE(At(lines, "FormatDiscFP: 8 blocks left after the last packet"), 0);
    std::uint32_t packet = 0, start = 0, size = 0;
    ASSERT_EQ(drive_->StartFP(1, &packet, &start, &size), 0);
    EXPECT_EQ(packet, 32u);
    EXPECT_EQ(size, 992u);
    std::vector<std::uint8_t> data(64 * 2048, 0x77);
    EXPECT_EQ(drive_->WriteFP(33, 32, data.data()), 1);   // off a packet boundary
    EXPECT_EQ(drive_->WriteFP(960, 64, data.data()), 1);  // past the track's end
    EXPECT_EQ(drive_->WriteFP(64, 64, data.data()), 0);
    EXPECT_EQ(drive_->WriteFP(64, 32, data.data()), 0);  // rewritten
    Fault(0x2A, 0x03, 0x0C, 0x00, 1);
    EXPECT_EQ(drive_->WriteFP(128, 32, data.data()), 1);
    EXPECT_EQ(drive_->GetFPErrorAddress(), 128u);
    EXPECT_EQ(drive_->FinishFP(), 0);
    EXPECT_EQ(drive_->FinishFP(), 1);  // no longer open
    std::vector<std::uint8_t> back(64 * 2048);
    ASSERT_EQ(drive_->ReadCd(64, 64, back.data(), 2, 2048, nullptr), 0);
    EXPECT_TRUE(back == data);
}

TEST_F(Classes, TheOldReaderClass) {
    auto image = root_ / "zero.iso";
    std::ofstream(image, std::ios::binary) << std::string(300 * 2048, '\x11');
    Attach(Profile("PLEXTOR", "CD-ROM PX-40TS"), "--from " + Quote(image.string()));
    Import(Id(), "'list1=0,4,1,a;0,8,2,b;0,16,3,c;0,24,4,d'");
    auto* d = new PlextorClass(0, Record());
    Take();
    static std::uint8_t buffer[2646 * 2];
    EXPECT_EQ(d->ReadCd(0, 1, buffer, 2, 2048, nullptr), 0);
    EXPECT_EQ(d->ReadCd(1, 1, buffer, 2, 2048, nullptr), 0);
    auto recs = Take();
    auto selects = [](const std::vector<sim::Record>& r) {
        return std::count_if(r.begin(), r.end(), [](const auto& x) { return x.cdb[0] == 0x15; });
    };
    EXPECT_EQ(selects(recs), 1);  // only when the size or kind changes
    d->ReadCd(2, 1, buffer, 2, 2336, nullptr);
    EXPECT_EQ(selects(Take()), 1);
    const std::pair<int, std::uint8_t> audio[] = {{2352, 0}, {2368, 1}, {2448, 2}, {2646, 4}};
    for (auto [size, code] : audio) {
        d->ReadCd(300, 1, buffer, 1, size, nullptr);
        recs = Take();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].cdb[0], 0xD8);
        EXPECT_EQ(recs[0].cdb[10], code);
    }
    EXPECT_EQ(d->ReadCd(300, 1, buffer, 1, 2446, nullptr), 6);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(d->SetReadSpeed(kSpeedQuery + 8), 8);
    // 2048 is the current-speed code; the page's code 0 is in no entry and not above them all.
    EXPECT_EQ(d->SetReadSpeed(2048), 1024);
    EXPECT_EQ(d->SetReadSpeed(20), 16);             // the first of two equally near entries
    EXPECT_EQ(d->SetReadSpeed(1500), 1024);         // no entry within 1024
    EXPECT_EQ(d->SetReadSpeed(kSpeedCurrent), 16);  // code 3 in the vendor page
    EXPECT_EQ(d->SetReadSpeed(kSpeedSlower), 8);
    EXPECT_EQ(d->SetReadSpeed(kSpeedFaster), 16);
    EXPECT_EQ(d->SetWriteSpeed(16), 1024);
    EXPECT_EQ(d->StartTAO(0xFF, 2, 0, nullptr, nullptr), 6);
    Take();
    delete d;  // the length set for 2336-byte reads goes back
    recs = Take();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().cdb[0], 0x15);
}

TEST_F(Classes, ReaderWhoseLengthReadFailedRestoresTwoKilobytes) {
    auto image = root_ / "zero.iso";
    std::ofstream(image, std::ios::binary) << std::string(300 * 2048, '\x11');
    Attach(Profile("PLEXTOR", "CD-ROM PX-20"), "--from " + Quote(image.string()));
    Fault(0x1A, 0x05, 0x24, 0x00, 1);  // the length read at construction fails
    auto* d = new PlextorClass(0, nullptr);
    static std::uint8_t buffer[2352];
    d->ReadCd(0, 1, buffer, 2, 2352, nullptr);
    Take();
    delete d;
    auto recs = Take();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].cdb[0], 0x15);
    // The block descriptor carries 2048, never the 0 the failed read gave.
    ASSERT_EQ(recs[0].parameters.size(), 12u);
    EXPECT_EQ(ReadBe32(&recs[0].parameters[8]) & 0xFFFFFF, 2048u);

    // Nothing changed, nothing sent.
    d = new PlextorClass(0, nullptr);
    Take();
    delete d;
    for (const auto& r : Take())
        EXPECT_NE(r.cdb[0], 0x15);
}

}  // namespace
}  // namespace talmo::burn
