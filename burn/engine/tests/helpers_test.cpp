// The command builders, judged by the command blocks the simulated drive recorded.
#include <cstring>
#include <functional>

#include "engine_fixture.h"
#include "scsi_helpers.h"
#include "win/scsi.h"

namespace talmo::burn {
namespace {

using test::EngineTest;
using Bytes = std::vector<std::uint8_t>;
namespace fsys = std::filesystem;

// Each test that needs a drive calls Open first, which puts one simulated drive at id 0, and then
// calls Take after an engine call to see which commands reached that drive. BusySenses opens none,
// as it only judges sense bytes.
class Helpers : public EngineTest {
  protected:
    // The options are appended straight to the disc path in the drive list, so they bring their
    // own colon, as in ":drive=@file". The record is cleared last, so commands sent while opening
    // do not count against a test. A failed ASSERT_EQ leaves this function only, and the test body
    // goes on.
    void Open(const std::string& medium = "--medium cdr74", const std::string& options = "") {
        disc_ = Medium("a.disc", medium);
        Drives(disc_ + options);
        ASSERT_EQ(COMS_Open(), 0u);
        scsi::sim::clearRecords(disc_);
    }
    // disc_ stays empty when a test never called Open. The clearing comes before the base class's
    // TearDown, which deletes the scratch folder holding the disc.
    void TearDown() override {
        if (!disc_.empty()) {
            scsi::sim::clearRecords(disc_);
            scsi::sim::clearFaults(disc_);
        }
        EngineTest::TearDown();
    }
    // Reading also empties the record, so a call gives just the commands sent since the last one.
    std::vector<scsi::sim::Record> Take() {
        auto r = scsi::sim::records(disc_);
        scsi::sim::clearRecords(disc_);
        return r;
    }
    std::string disc_;
};

TEST_F(Helpers, EachBuilderSendsItsCommandBlock) {
    Open();
    std::uint8_t out[800];
    CommandResult result{};
    struct Case {
        const char* name;
        std::function<int()> call;
        Bytes cdb;
    };
    // The allocation lengths include the headers. MODE SENSE(6) adds 12 bytes, 40 + 12 = 52, and
    // MODE SENSE(10) adds 16, so 121 gives 137 and is rounded to 138. GET PERFORMANCE sends a
    // count of 16-byte descriptors after an 8-byte header: (512 - 8) / 16 gives 31, (40 - 8) / 16
    // gives 2. The track number 5 is sent for the ISRC but becomes 0 for the MCN.
    const std::vector<Case> cases = {
        {"TEST UNIT READY", [&] { return TestUnitReady(0, &result); }, {0, 0, 0, 0, 0, 0}},
        {"REQUEST SENSE", [&] { return RequestSense(0, &result); }, {0x03, 0, 0, 0, 32, 0}},
        {"MODE SENSE(6)", [&] { return ModeSense6(0, 0x2A, 40, out); }, {0x1A, 0, 0x2A, 0, 52, 0}},
        {"MODE SENSE(10) of 120",
         [&] { return ModeSense10(0, 0x2A, 120, out); },
         {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 136, 0}},
        {"MODE SENSE(10) of 121 rounds up to even",
         [&] { return ModeSense10(0, 0x05, 121, out); },
         {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 138, 0}},
        {"READ TOC",
         [&] { return ReadTocPmaAtip(0, 4, 32, out); },
         {0x43, 0, 4, 0, 0, 0, 0, 0, 32, 0}},
        {"READ SUB-CHANNEL ISRC",
         [&] { return ReadSubChannel(0, 5, 3, 24, out); },
         {0x42, 0, 0x40, 3, 0, 0, 5, 0, 24, 0}},
        {"READ SUB-CHANNEL MCN",
         [&] { return ReadSubChannel(0, 5, 2, 20, out); },
         {0x42, 0, 0x40, 2, 0, 0, 0, 0, 20, 0}},
        {"PREVENT", [&] { return PreventAllowRemoval(0, 1); }, {0x1E, 0, 0, 0, 1, 0}},
        {"ALLOW", [&] { return PreventAllowRemoval(0, 0); }, {0x1E, 0, 0, 0, 0, 0}},
        {"EJECT, immediate", [&] { return StartStopUnit(0, 1, 1, 0); }, {0x1B, 1, 0, 0, 2, 0}},
        {"LOAD, waiting", [&] { return StartStopUnit(0, 0, 1, 1); }, {0x1B, 0, 0, 0, 3, 0}},
        {"GET PERFORMANCE, write",
         [&] { return GetPerformance(0, 1, out, 512); },
         {0xAC, 0x14, 0, 0, 0, 0, 0, 0, 0, 31, 0, 0}},
        {"GET PERFORMANCE, read",
         [&] { return GetPerformance(0, 0, out, 40); },
         {0xAC, 0x10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
        {"MODE SENSE page 31h",
         [&] { return static_cast<int>(SCSI2_GetBlockSize(0)); },
         {0x1A, 0, 0x31, 0, 128, 0}},
        {"MODE SELECT block size",
         [&] { return SCSI2_SetBlockSize(0, 2048); },
         {0x15, 0, 0, 0, 12, 0}},
    };
    // The return values are ignored, so a command the drive refuses still passes if its block is
    // right. The count of one catches a builder that retries or sends something extra.
    for (const auto& c : cases) {
        c.call();
        auto recs = Take();
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].cdb, c.cdb) << c.name;
    }
}

TEST_F(Helpers, ModeSelectParameterListsAndRefusals) {
    Open();
    std::uint8_t page[52] = {0x05, 0x32, 0x01, 0x04, 0x08};
    page[13] = 150;
    // The caller passes the bare page and the builder puts the zeroed header before it: 8 bytes
    // here, 52 + 8 = 60, and 4 bytes in ModeSelect6 below, 52 + 4 = 56.
    ASSERT_EQ(ModeSelect10(0, 52, page), 1);
    auto recs = Take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cdb, (Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, 60, 0}));
    Bytes expected(8, 0);
    expected.insert(expected.end(), page, page + 52);
    EXPECT_EQ(recs[0].parameters, expected);

    EXPECT_EQ(ModeSelect10(0, 51, page), 0);   // odd
    EXPECT_EQ(ModeSelect10(0, 770, page), 0);  // too long
    std::uint8_t big[800] = {};
    EXPECT_EQ(ModeSense10(0, 0x2A, 753, big), 0);  // 769 rounds to 770 > 768
    EXPECT_EQ(ModeSense6(0, 0x2A, 244, big), 0);   // 256 > 255
    // With its 4-byte header the list would be 256 bytes, one more than the single length byte of
    // the command can hold.
    EXPECT_EQ(ModeSelect6(0, 252, big), 0);
    // The 8-byte reply header is added to the caller's length, and 761 + 8 = 769 is just past 768.
    std::uint32_t len = 761;
    EXPECT_EQ(GetConfigurationFeature(0, 0x2E, big, &len, nullptr, 2), 0);
    EXPECT_TRUE(Take().empty());  // nothing reached the drive

    ASSERT_EQ(ModeSelect6(0, 52, page), 1);
    recs = Take();
    EXPECT_EQ(recs[0].cdb, (Bytes{0x15, 0x10, 0, 0, 56, 0}));
    EXPECT_EQ(recs[0].parameters.size(), 56u);
    // The list is a 4-byte header, whose last byte gives the descriptor length 8, and one block
    // descriptor ending in the block size: 2352 is 0930h.
    EXPECT_EQ(SCSI2_SetBlockSize(0, 2352), 1);
    recs = Take();
    EXPECT_EQ(recs[0].parameters, (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x09, 0x30}));
}

TEST_F(Helpers, ModeSenseTakesBothReplyShapes) {
    // The usual 8-byte header, and a drive that puts the page right after a 4-byte header.
    for (const char* profile : {"", "short"}) {
        const int pageLength = *profile ? 0x32 : 0x36;  // 30 + 4 per write speed (5 or 6)
        std::string options;
        if (*profile) {
            std::ofstream(root_ / "short.profile") << "mmc 3\nshort-header 1\n";
            options = ":drive=@" + (root_ / "short.profile").string();
        }
        // Open makes a.disc again under the same name, so the folder of the previous round has to
        // go first.
        fsys::remove_all(root_ / "a.disc");
        COMS_Close();
        Open("--medium cdr74", options);
        std::uint8_t page[32] = {};
        ASSERT_EQ(ModeSense10(0, 0x2A, 32, page), 1) << profile;
        EXPECT_EQ(page[0], 0x2A) << profile;
        EXPECT_EQ(page[1], pageLength) << profile;
        EXPECT_EQ(page[2], 0x3F) << profile;
        // Without this the bytes left by ModeSense10 would satisfy the check on ModeSense6.
        std::memset(page, 0, sizeof page);
        ASSERT_EQ(ModeSense6(0, 0x2A, 32, page), 1) << profile;
        EXPECT_EQ(page[0], 0x2A) << profile;
    }
}

TEST_F(Helpers, GetConfigurationMatchesTheFirstDescriptorOnly) {
    Open("--medium cdrw");
    std::uint8_t out[64];
    // The length goes in as the buffer's size and comes back as the bytes stored. Here 64 becomes
    // 8, a 4-byte descriptor head and 4 bytes of feature data; the command asks for 64 + 8 = 72 to
    // make room for the reply header.
    std::uint32_t len = sizeof out;
    std::uint16_t profile = 0;
    ASSERT_EQ(GetConfigurationFeature(0, 0x2E, out, &len, &profile, 2), 1);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(profile, 0x0A);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x2E);
    auto recs = Take();
    EXPECT_EQ(recs[0].cdb, (Bytes{0x46, 2, 0, 0x2E, 0, 0, 0, 0, 72, 0}));
    // A feature the drive lacks: its answer is the header alone, and the FFh pre-fill where a
    // descriptor would be does not match.
    len = sizeof out;
    EXPECT_EQ(GetConfigurationFeature(0, 0x0031, out, &len, &profile, 2), 0);
    // With request type 0 the drive answers from the feature on: the first is a higher one.
    len = sizeof out;
    EXPECT_EQ(GetConfigurationFeature(0, 0x0030, out, &len, &profile, 0), 0);
    len = 4;  // a caller buffer shorter than the descriptor gets what fits
    ASSERT_EQ(GetConfigurationFeature(0, 0x0021, out, &len, &profile, 2), 1);
    EXPECT_EQ(len, 4u);
}

TEST_F(Helpers, BusySenses) {
    struct Case {
        std::uint8_t key, asc, ascq;
        bool busy;
    };
    // The key byte is compared whole: FEh counts like 02h, while 12h does not, although its low
    // four bits are 2. Code 04h alone is not enough either, since qualifier 00h is not busy.
    const Case cases[] = {
        {0x02, 0x04, 0x08, true},  {0x02, 0x04, 0x04, true},  {0x02, 0x04, 0x01, true},
        {0x02, 0x04, 0x07, true},  {0xFE, 0x04, 0x08, true},  {0x02, 0x04, 0x00, false},
        {0x02, 0x3A, 0x00, false}, {0x06, 0x28, 0x00, false}, {0x03, 0x04, 0x08, false},
        {0x00, 0x00, 0x00, false}, {0x12, 0x04, 0x08, false},
    };
    for (const auto& c : cases) {
        CommandResult r{};
        r.sense[2] = c.key;
        r.sense[12] = c.asc;
        r.sense[13] = c.ascq;
        EXPECT_EQ(IsBusySense(r), c.busy) << int(c.key) << "/" << int(c.asc) << "/" << int(c.ascq);
    }
}

TEST_F(Helpers, BlockSizeAnswersZeroWhenTheCommandFails) {
    Open();
    scsi::sim::Fault f;
    f.operationCode = 0x1A;
    f.key = 5;
    f.asc = 0x24;
    // A count of 0 keeps the fault in force for every matching command instead of using it up.
    f.times = 0;
    scsi::sim::addFault(disc_, f);
    StartLog();
    EXPECT_EQ(SCSI2_GetBlockSize(0), 0u);
    auto lines = StopLog();
    EXPECT_TRUE(Has(lines, "SCSI2_GetBlockSize: command failed"));
    EXPECT_TRUE(Has(lines, "SCSI2_GetBlockSize: 0"));
}

}  // namespace
}  // namespace talmo::burn
