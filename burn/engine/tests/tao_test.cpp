// Track-at-once writing on the simulated drive: what reaches the disc, the parameters sent, the
// refusals and the faults a drive can throw in.
#include <fstream>
#include <thread>

#include "mmc_fixture.h"
#include "scsi_helpers.h"

namespace talmo::burn {
namespace {

using namespace test;

// Adds the pattern, the read-back and a whole track write to the Mmc fixture. Tests attach a
// medium first and then create drive_, which WriteTrack needs.
class Tao : public Mmc {
  protected:
    // Sectors of a recognisable pattern: byte i of sector n is (n * 7 + i) & 0xFF.
    static std::vector<std::uint8_t> Pattern(std::uint32_t count, std::uint32_t size) {
        // Sector 1 starts with 7 and sector 2 with 14, so lost or swapped neighbours show. The
        // values wrap at 256, which makes sector 256 look like sector 0 again.
        std::vector<std::uint8_t> out(std::size_t(count) * size);
        for (std::uint32_t n = 0; n < count; ++n)
            for (std::uint32_t i = 0; i < size; ++i)
                out[std::size_t(n) * size + i] = static_cast<std::uint8_t>(n * 7 + i);
        return out;
    }
    // Reads what the simulator stored for a track, from track01.bin for number 1. A missing file
    // gives an empty vector, which the callers' size checks catch.
    std::vector<std::uint8_t> TrackFile(int number) {
        char name[32];
        std::snprintf(name, sizeof name, "track%02d.bin", number);
        std::ifstream in(std::filesystem::path(disc_) / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    int WriteTrack(int type, std::uint32_t size, std::uint32_t count, std::uint32_t options = 0,
                   const char* isrc = nullptr, const std::uint8_t* sub = nullptr) {
        // A refused start is returned at once. A failed write merely stops the feeding, and the
        // result is then FinishTAO's, which can be 0 all the same; callers have to ask GetError as
        // well. 75 sectors go out as seven writes of ten and one of five.
        int r = drive_->StartTAO(0xFF, type, options, isrc, sub);
        if (r != 0) return r;
        auto data = Pattern(count, size);
        for (std::uint32_t done = 0; done < count; done += 10) {
            std::uint32_t n = std::min<std::uint32_t>(10, count - done);
            if (drive_->WriteTAO(static_cast<int>(size), n, data.data() + std::size_t(done) * size))
                break;
        }
        return drive_->FinishTAO();
    }
};

TEST_F(Tao, EachDataTypeReachesTheDiscAsGiven) {
    // b3, b4 and b8 are the bytes expected at those offsets of the write parameters page: track
    // mode, data block type and session format. sub tells whether a sub-header is passed at the
    // start; without one, the 2056-byte sectors of type 4 carry their own 8 bytes in front.
    struct Case {
        int type;
        std::uint32_t size;
        bool sub;
        std::uint8_t b3, b4, b8;
        std::uint32_t stored;
    };
    const std::uint8_t subheader[8] = {0, 0, 8, 0, 0, 0, 8, 0};
    const Case cases[] = {
        {1, 2352, false, 0x00, 0x00, 0x00, 2352}, {2, 2048, false, 0x04, 0x08, 0x00, 2048},
        {4, 2056, false, 0x04, 0x0B, 0x20, 2056}, {4, 2048, true, 0x04, 0x0A, 0x20, 2048},
        {5, 2332, false, 0x04, 0x0D, 0x20, 2332},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.size));
        Attach("mmc3", "--medium cdr74");
        drive_ = new MmcClass(0, nullptr);
        // Drops the commands recorded while the drive object was set up, so that the later Take
        // holds those of the write.
        Take();
        ASSERT_EQ(WriteTrack(c.type, c.size, 75, 0, nullptr, c.sub ? subheader : nullptr), 0);
        EXPECT_EQ(drive_->GetError(nullptr), nullptr);
        auto pages = ModeSelect05(Take());
        ASSERT_FALSE(pages.empty());
        const Bytes& p = pages.back();
        EXPECT_EQ(p[2], 0x01);
        EXPECT_EQ(p[3], c.b3);
        EXPECT_EQ(p[4], c.b4);
        EXPECT_EQ(p[8], c.b8);
        // 0x96 is 150 sectors, the two-second pause in the page's audio pause length.
        EXPECT_EQ(p[15], 0x96);
        // The page has room for four bytes, so just the first copy of the doubled sub-header is
        // sent.
        EXPECT_EQ(Bytes(p.begin() + 48, p.begin() + 52),
                  c.sub ? Bytes(subheader, subheader + 4) : Bytes(4, 0));
        auto stored = TrackFile(1);
        auto want = Pattern(75, c.size);
        EXPECT_EQ(stored.size(), want.size());
        EXPECT_TRUE(stored == want);
        // The drive object goes before the transport, and the disc's directory last, so that the
        // next case can attach a new medium.
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearRecords(disc_);
        std::filesystem::remove_all(disc_);
    }
}

TEST_F(Tao, RefusalsLeaveTheDriveIdle) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    Take();
    // An unknown type has a code of its own, 6; the other refusals here return 1, and GetError
    // tells them apart.
    EXPECT_EQ(drive_->StartTAO(0xFF, 3, 0, nullptr, nullptr), 6);
    EXPECT_STREQ(drive_->GetError(nullptr), "Track mode not supported.");
    EXPECT_EQ(drive_->FinishTAO(), 1);  // nothing runs
    EXPECT_EQ(drive_->WriteTAO(2048, 1, Pattern(1, 2048).data()), 1);
    EXPECT_EQ(drive_->StartTAO(7, 2, 0, nullptr, nullptr), 1);
    EXPECT_STREQ(drive_->GetError(nullptr), "Invalid track number.");

    ASSERT_EQ(drive_->StartTAO(0xFF, 1, 0, nullptr, nullptr), 0);
    // Neither this second start nor the write of a wrong size below may disturb the running track:
    // the three good sectors must still arrive and make up the whole file.
    EXPECT_EQ(drive_->StartTAO(0xFF, 1, 0, nullptr, nullptr), 1);
    EXPECT_STREQ(drive_->GetError(nullptr), "Already in write mode.");
    StartLog();
    EXPECT_EQ(drive_->WriteTAO(2048, 1, Pattern(1, 2048).data()), 1);  // an audio track
    auto lines = StopLog();
    EXPECT_GE(At(lines, "WriteTAO: -------- INVALID SECTOR SIZE -----------"), 0);
    EXPECT_EQ(drive_->WriteTAO(2352, 3, Pattern(3, 2352).data()), 0);
    EXPECT_EQ(drive_->FinishTAO(), 0);
    EXPECT_EQ(TrackFile(1).size(), 3u * 2352);
}

TEST_F(Tao, FixedPacketTrackIsRefused) {
    Attach("mmc3", "--medium cdrw");
    drive_ = new MmcClass(0, nullptr);
    // A track the drive reports with the packet and fixed-packet bits.
    ASSERT_EQ(drive_->SetTAOWriteMode(2, 0, nullptr), 1);
    std::uint8_t page[128];
    ASSERT_TRUE(ModeSense10(0, 5, 128, page));
    page[2] = 0x00;  // packet
    // 0x20 is the fixed-packet bit, and the packet size of 32 goes into bytes 10 to 13. The write
    // below is exactly one such packet.
    page[3] = 0x25;
    WriteBe32(page + 10, 32);
    // The page length doesn't count the page's first two bytes, hence the 2.
    ASSERT_TRUE(ModeSelect10(0, page[1] + 2u, page));
    ASSERT_TRUE(drive_->Write(0, 32, 2048, Pattern(32, 2048).data()));
    EXPECT_EQ(drive_->StartTAO(0xFF, 2, 0, nullptr, nullptr), 1);
    EXPECT_STREQ(drive_->GetError(nullptr), "Track is not blank or is in packet mode.");
}

TEST_F(Tao, IsrcGoesIntoTheWriteParameters) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    Take();
    ASSERT_EQ(WriteTrack(1, 2352, 20, CDR_ISRC, "USTAL2600007"), 0);
    auto pages = ModeSelect05(Take());
    ASSERT_FALSE(pages.empty());
    // The top bit of byte 32 marks the ISRC as valid; its 12 characters follow in bytes 33 to 44.
    EXPECT_EQ(pages.back()[32], 0x80);
    EXPECT_EQ(std::string(pages.back().begin() + 33, pages.back().begin() + 45), "USTAL2600007");
}

TEST_F(Tao, DriveRefusingBlockTypeElevenTakesTheTwoKilobytePath) {
    std::string profile = Profile("TALMOSIM", "SIM NO 0B");
    const std::string all = "block-types 0 1 2 3 8 10 11 12 13";
    // The profile must contain the list word for word: if find failed, replace would throw for a
    // position out of range.
    profile.replace(profile.find(all), all.size(), "block-types 0 1 2 3 8 10 12 13");
    Attach(profile, "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    Take();
    StartLog();
    auto sectors = Pattern(40, 2056);
    // The length is given as 8 because the literal has zero bytes inside. All sectors get the same
    // sub-header, as the page expected below can hold just one for the whole track.
    for (int n = 0; n < 40; ++n)  // sub-headers of form 1 data
        std::memcpy(&sectors[std::size_t(n) * 2056], "\0\0\x08\0\0\0\x08\0", 8);
    ASSERT_EQ(drive_->StartTAO(0xFF, 4, 0, nullptr, nullptr), 0);
    ASSERT_EQ(drive_->WriteTAO(2056, 40, sectors.data()), 0);
    ASSERT_EQ(drive_->FinishTAO(), 0);
    auto lines = StopLog();
    EXPECT_GE(At(lines, "DoTAOWrite: Will try alt write mode"), 0);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr);
    auto pages = ModeSelect05(Take());
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back()[4], 0x0A);
    EXPECT_EQ(Bytes(pages.back().begin() + 48, pages.back().begin() + 52), (Bytes{0, 0, 8, 0}));
    auto stored = TrackFile(1);
    // On this path the sub-header travels in the write parameters, so each sector is stored as the
    // 2048 bytes that follow its first 8.
    ASSERT_EQ(stored.size(), 40u * 2048);
    for (int n = 0; n < 40; ++n)
        EXPECT_EQ(
            std::memcmp(&stored[std::size_t(n) * 2048], &sectors[std::size_t(n) * 2056 + 8], 2048),
            0)
            << n;
}

TEST_F(Tao, DriveFaultsEndTheTrackWithTheDrivesError) {
    // arm is a function because a fault is attached to disc_, which is set up anew in each round
    // by Attach.
    struct Case {
        const char* name;
        std::function<void(Mmc&)> arm;
        const char* error;
    };
    const Case cases[] = {
        {"loss of streaming",
         [](Mmc& m) {
             sim::Fault f;
             f.operationCode = 0x2A;
             f.first = 100;
             f.key = 3, f.asc = 0x0C, f.ascq = 0x09;
             sim::addFault(m.disc_, f);
         },
         "Write failed: WRITE ERROR \xE2\x80\x93 LOSS OF STREAMING"},
        {"medium pulled",
         [](Mmc& m) {
             sim::Fault f;
             f.first = 64;
             f.last = 1 << 30;
             f.times = 0;
             f.key = 2, f.asc = 0x3A, f.ascq = 0x00;
             sim::addFault(m.disc_, f);
         },
         "Write failed: MEDIUM NOT PRESENT"},
        {"sync busy past its bound", [](Mmc& m) { m.Fault(0x35, 0x02, 0x04, 0x08, 0); },
         "Flush failed: LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS"},
    };
    // Shortens the waits to 300 ms, so the case that stays busy reaches its limit quickly. The
    // limits belong to the class and not to one drive object.
    MmcClass::SetBusyLimits(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attach("mmc3", "--medium cdr74");
        drive_ = new MmcClass(0, nullptr);
        c.arm(*this);
        // 0 doesn't mean that the track is good: the write error is kept and has to be fetched
        // through GetError.
        EXPECT_EQ(WriteTrack(2, 2048, 300), 0);  // the finish itself succeeds
        const char* error = drive_->GetError(nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error, c.error);
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearFaults(disc_);
        sim::clearRecords(disc_);
        std::filesystem::remove_all(disc_);
    }
}

TEST_F(Tao, BusyForAFewPollsThenReadySucceeds) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    // The same busy answer as in the test above, but for three polls and not without end, so the
    // flush must wait it out and leave no error behind.
    Fault(0x35, 0x02, 0x04, 0x08, 3);
    ASSERT_EQ(WriteTrack(2, 2048, 64), 0);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr);
    EXPECT_EQ(TrackFile(1).size(), 64u * 2048);
}

}  // namespace
}  // namespace talmo::burn
