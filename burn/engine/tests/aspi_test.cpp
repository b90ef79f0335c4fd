// The ASPI transport: COMS_Open falls back to it when the first transport finds no drive; its
// device scan, request checks, failures and the filter commands, on simulated drives behind the
// ASPI layer.
#include <cstring>

#include "engine_fixture.h"
#include "win/scsi.h"

namespace talmo::burn {
namespace {

using test::EngineTest;
namespace sim = talmo::scsi::sim;
namespace fsys = std::filesystem;

// Fixture for drives listed with bus=aspi. It remembers the media it makes, because faults and
// command records are kept per disc path and TearDown has to clear them by that path.
class Aspi : public EngineTest {
  protected:
    void TearDown() override {
        // The environment outlives a test within the process, so the Windows folder set by the
        // blocking test must not reach the next one.
        unsetenv("TALMO_WINDOWS_DIR");
        for (const auto& d : discs_) {
            sim::clearFaults(d);
            sim::clearRecords(d);
        }
        EngineTest::TearDown();
    }
    std::string Disc(const std::string& name) {
        discs_.push_back(Medium(name, "--medium cdr74"));
        return discs_.back();
    }
    // Index of the first line that begins with prefix, or -1. A prefix is enough because some log
    // lines go on with values such as a buffer address, and the index lets a test compare the
    // order of two lines.
    static int Find(const std::vector<std::string>& lines, const std::string& prefix) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> discs_;
};

TEST_F(Aspi, OpensWhenTheFirstTransportFindsNothing) {
    std::string a = Disc("a.disc");
    Drives(a + ":bus=aspi:letter=S");
    StartLog();
    ASSERT_EQ(COMS_Open(), 0u);
    auto lines = StopLog();
    int loading = Find(lines, "COMS_Open: Loading WNASPI32.DLL");
    int opened = Find(lines, "COMS_Open: aspi opened");
    EXPECT_GE(loading, 0);
    // Since loading is at least 0, this also fails when the second line is missing and opened is
    // -1.
    EXPECT_GT(opened, loading);
    EXPECT_EQ(COMS_GetDeviceCount(), 1u);
    EXPECT_EQ(COMS_GetDeviceType(0), 5u);
    // Only device 0 exists; an index past the last one answers 255.
    EXPECT_EQ(COMS_GetDeviceType(1), 255u);
    char id[29] = {};
    ASSERT_EQ(COMS_Inquiry(0, id), 1u);
    EXPECT_EQ(std::string(id, 8), "TALMOSIM");
    EXPECT_EQ(COMS_GetDriveLetter(0), static_cast<std::uint32_t>('S'));
    // All ones stands for no letter, here because device 5 does not exist.
    EXPECT_EQ(COMS_GetDriveLetter(5), 0xFFFFFFFFu);
    const BusInfo* bus = COMS_GetBusInfo(0);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->port, 0u);
    EXPECT_EQ(bus->target, 0u);
    EXPECT_EQ(bus->filterVersion, 130u);
    EXPECT_EQ(bus->transportVersion, 400u);
    EXPECT_STREQ(bus->busName, "mmcsim");
    // The drive did not see the filter's commands: no TEST UNIT READY with a code reached it.
    for (const auto& r : sim::records(a))
        EXPECT_FALSE(r.cdb[0] == 0x00 && (r.cdb[1] || r.cdb[2]));
}

TEST_F(Aspi, TheScanKeepsWriteOnceAndCdDevicesOnly) {
    std::string a = Disc("a.disc"), b = Disc("b.disc"), c = Disc("c.disc");
    // Drives are separated by semicolons and their options by colons. The third has no type and is
    // expected to report 5, the CD type.
    Drives(a + ":bus=aspi:type=1;" + b + ":bus=aspi:type=4;" + c + ":bus=aspi");
    ASSERT_EQ(COMS_Open(), 0u);
    ASSERT_EQ(COMS_GetDeviceCount(), 2u);
    EXPECT_EQ(COMS_GetDeviceType(0), 4u);
    // Kept devices are numbered without gaps while the target keeps the place on the bus, so
    // device 0 is the drive at target 1.
    EXPECT_EQ(COMS_GetDeviceType(1), 5u);
    EXPECT_EQ(COMS_GetBusInfo(0)->target, 1u);  // target 0 is the sequential device
}

TEST_F(Aspi, TheFirstTransportWinsWhenItFindsADrive) {
    std::string a = Disc("a.disc"), b = Disc("b.disc");
    Drives(a + ";" + b + ":bus=aspi");
    StartLog();
    ASSERT_EQ(COMS_Open(), 0u);
    auto lines = StopLog();
    EXPECT_GE(Find(lines, "COMS_Open: Afs opened"), 0);
    EXPECT_EQ(Find(lines, "COMS_Open: Loading WNASPI32.DLL"), -1);
    // Two drives are configured, but the one behind ASPI is not added to the first transport's.
    EXPECT_EQ(COMS_GetDeviceCount(), 1u);
}

TEST_F(Aspi, RequestChecksAndFailures) {
    std::string a = Disc("a.disc");
    Drives(a + ":bus=aspi");
    ASSERT_EQ(COMS_Open(), 0u);
    // A READ(10) for one block, so the only fitting data length is 2048 bytes.
    CommandBlock read{};
    read.length = 10;
    read.cdb[0] = 0x28;
    read.cdb[8] = 1;
    // Eight spare bytes leave room for a full 2048-byte block at buffer + 2, which is then
    // misaligned but still inside the array.
    alignas(8) std::uint8_t buffer[2048 + 8];
    std::uint32_t length = 2048;
    StartLog();
    // The length is right here, so only the alignment can cause the refusal; the next call uses
    // the aligned buffer with a wrong length.
    EXPECT_EQ(COMS_CmdIn(0, &read, nullptr, nullptr, buffer + 2, &length), 0u);
    length = 2047;
    EXPECT_EQ(COMS_CmdIn(0, &read, nullptr, nullptr, buffer, &length), 0u);
    auto lines = StopLog();
    EXPECT_GE(Find(lines, "COMS_Cmd 28 bad alignment device 0 buf"), 0);
    EXPECT_GE(Find(lines, "COMS_Cmd 28 bad buffer size device 0 size 07ff"), 0);

    // A failed command: status 2 and the drive's 32 sense bytes.
    sim::Fault f;
    f.operationCode = 0x28;
    f.key = 0x03, f.asc = 0x11, f.ascq = 0x05;
    sim::addFault(a, f);
    CommandResult result{};
    // A correct length again, so the request passes the checks and the failure comes from the
    // drive.
    length = 2048;
    EXPECT_EQ(COMS_CmdIn(0, &read, &result, nullptr, buffer, &length), 0u);
    EXPECT_EQ(result.status, 2u);
    // In fixed-format sense data the key is in byte 2, and the two additional codes are in bytes
    // 12 and 13.
    EXPECT_EQ(result.sense[2], 0x03);
    EXPECT_EQ(result.sense[12], 0x11);
    EXPECT_EQ(result.sense[13], 0x05);
    // A command without data goes through.
    CommandBlock ready{};
    // The zeroed block is a TEST UNIT READY, whose operation code is 0. Reusing result shows that
    // the earlier status 2 is overwritten.
    ready.length = 6;
    EXPECT_EQ(COMS_Cmd(0, &ready, &result, nullptr), 1u);
    EXPECT_EQ(result.status, 0u);
}

TEST_F(Aspi, FilterFlagAndBlocking) {
    std::string a = Disc("a.disc");
    Drives(a + ":bus=aspi");
    ASSERT_EQ(COMS_Open(), 0u);
    // The query answers the inverse of the flag: 1 while it is clear, 0 after SetFilterFlag with
    // 1.
    EXPECT_EQ(COMS_IsFilterFlagClear(0), 1u);
    EXPECT_EQ(COMS_SetFilterFlag(0, 1), 1u);
    EXPECT_EQ(COMS_IsFilterFlagClear(0), 0u);
    EXPECT_EQ(COMS_SetFilterFlag(0, 0), 1u);
    EXPECT_EQ(COMS_IsFilterFlagClear(0), 1u);
    // Only 0 and 1 are accepted as the blocking value, and the device must exist.
    EXPECT_EQ(COMS_BlockDevice(0, 2), 0u);
    EXPECT_EQ(COMS_BlockDevice(3, 1), 0u);

    // Without the VOB file, normal blocking; with it, VOB blocking.
    auto windows = root_ / "windows";
    // The folders exist from the start, so the file written later is the only difference between
    // the two rounds.
    fsys::create_directories(windows / "system" / "iosubsys");
    setenv("TALMO_WINDOWS_DIR", windows.c_str(), 1);
    StartLog();
    EXPECT_EQ(COMS_BlockDevice(0, 1), 1u);
    EXPECT_EQ(COMS_BlockDevice(0, 0), 1u);
    // Created while the transport stays open, so the second round passes only if the file is
    // looked for at the time of blocking and not just when opening.
    std::ofstream(windows / "system" / "iosubsys" / "vobiw.vxd") << "x";
    EXPECT_EQ(COMS_BlockDevice(0, 1), 1u);
    EXPECT_EQ(COMS_BlockDevice(0, 0), 1u);
    auto lines = StopLog();
    int normal = Find(lines, "COMS_AspiBlockDevice: Set normal blocking");
    int vob = Find(lines, "COMS_AspiBlockDevice: Set VOB blocking");
    EXPECT_GE(normal, 0);
    EXPECT_GT(vob, normal);
}

}  // namespace
}  // namespace talmo::burn
