// The transport, the named tables and the inquiry checks on simulated drives.
#include <cstring>

#include "engine_fixture.h"
#include "lib_frame.h"
#include "win/scsi.h"

namespace talmo::burn {
namespace {

using test::EngineTest;
namespace fsys = std::filesystem;

// The length is the number of bytes listed, and the rest of the block stays zero, so {0x12, 0, 0,
// 0, 0x40, 0} gives a 6-byte command. The loop stores without a bound, so the list must fit the
// cdb array.
CommandBlock Block(std::initializer_list<int> cdb) {
    CommandBlock b{};
    b.length = static_cast<std::uint8_t>(cdb.size());
    int i = 0;
    for (int v : cdb)
        b.cdb[i++] = static_cast<std::uint8_t>(v);
    return b;
}

class Transport : public EngineTest {
  protected:
    // The options are appended directly to the medium's path, so they must bring their own leading
    // colon, as in ":letter=T". disc_ keeps the bare path, because the fault and record calls look
    // the drive up by it. The transport is not opened here; each test does that itself.
    void OneDrive(const std::string& options = "") {
        disc_ = Medium("a.disc", "--medium cdr74");
        Drives(disc_ + options);
    }
    // Faults are registered by medium path outside the fixture object, so they are removed before
    // the base class takes the rest down. An empty disc_ means that the test never made a medium
    // through OneDrive.
    void TearDown() override {
        if (!disc_.empty()) scsi::sim::clearFaults(disc_);
        EngineTest::TearDown();
    }
    // Makes the drive answer the given operation with this sense. The three values come back
    // packed by ErrorCode: key 5, asc 0x24, ascq 0 reads as 0x052400.
    void Fault(int op, int key, int asc, int ascq) {
        scsi::sim::Fault f;
        f.operationCode = op;
        f.key = static_cast<std::uint8_t>(key);
        f.asc = static_cast<std::uint8_t>(asc);
        f.ascq = static_cast<std::uint8_t>(ascq);
        scsi::sim::addFault(disc_, f);
    }
    std::string disc_;
};

TEST_F(Transport, RefusalsAreLoggedInCheckOrder) {
    OneDrive();
    StartLog();
    ASSERT_EQ(COMS_Open(), 0u);
    int event = 0;
    auto inquiry = Block({0x12, 0, 0, 0, 0x40, 0});
    auto read = Block({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    std::uint8_t buf[4096];
    // 0x801 is 2049: it fits the buffer, so only its low bit can cause the refusal. The event is
    // null in that call, because an event would be refused before the size is looked at.
    std::uint32_t odd = 0x801;
    EXPECT_EQ(COMS_Cmd(3, &inquiry, nullptr, &event), 0u);  // the index is checked first
    EXPECT_EQ(COMS_Cmd(0, &inquiry, nullptr, &event), 0u);
    EXPECT_EQ(COMS_CmdIn(0, &read, nullptr, nullptr, buf, &odd), 0u);
    EXPECT_EQ(odd, 0x801u);
    auto lines = StopLog();
    // The log was started before the open, so the scan's own lines come first and only the last
    // three belong to the refused commands.
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"COMS_Cmd 12 invalid device 3",
                                              "COMS_Cmd 12 event not supported",
                                              "COMS_Cmd 28 bad buffer size device 0 size 0801"}));
    EXPECT_TRUE(scsi::sim::records(disc_).size() == 1u);  // only the scan's inquiry reached it
    scsi::sim::clearRecords(disc_);
}

TEST_F(Transport, CommandLinesOnTheSimulatedDrive) {
    OneDrive();
    ASSERT_EQ(COMS_Open(), 0u);
    // The mode sense is the only command here with an armed fault. The refusal of 0xBE further
    // down is the simulated drive's own answer.
    Fault(0x5A, 5, 0x24, 0);
    StartLog();
    std::uint8_t buf[64];
    std::uint32_t len = 64;
    auto inquiry = Block({0x12, 0, 0, 0, 0x40, 0});
    EXPECT_EQ(COMS_CmdIn(0, &inquiry, nullptr, nullptr, buf, &len), 1u);
    auto sense = Block({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0x40, 0});
    CommandResult result;
    // The fill proves that the status and sense checked below were written by the call and are not
    // left over from a zeroed struct.
    std::memset(&result, 0xEE, sizeof result);
    len = 64;
    EXPECT_EQ(COMS_CmdIn(0, &sense, &result, nullptr, buf, &len), 0u);
    auto readCd = Block({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0});
    len = 2048;
    std::uint8_t sector[2048];
    COMS_CmdIn(0, &readCd, nullptr, nullptr, sector, &len);
    auto sixteen = Block({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(COMS_Cmd(0, &sixteen, nullptr, nullptr), 1u);
    auto lines = StopLog();
    // Three data commands log a start and a result line each, and the 16-byte block logs one line:
    // 3 * 2 + 1 = 7.
    ASSERT_EQ(lines.size(), 7u);
    // The bracketed bytes are padded to the width of a 12-byte block so that the T column lines
    // up: 6 bytes take 17 characters and 19 spaces, 12 bytes take 35 and one space. B is the data
    // length in hex, 0040 for 64.
    EXPECT_EQ(lines[0], "00 IN  06[12\\00\\00\\00\\40\\00]                   T0000 B0040 START");
    EXPECT_EQ(lines[1], "00 12 SUCCESS 0.0ms elapsed");
    EXPECT_EQ(lines[2],
              "00 IN  10[5a\\00\\2a\\00\\00\\00\\00\\00\\40\\00]       T0000 B0040 START");
    // The angle brackets pick out the sense key at byte 2 and the asc and ascq at bytes 12 and 13.
    // The 0a between them is byte 7, the additional length that is checked as 10 below.
    EXPECT_EQ(lines[3], "00 5a FAILED 0.0ms elap 7000<05>000000000a00000000<2400> 02 00");
    EXPECT_EQ(lines[4],
              "00 IN  12[be\\00\\00\\00\\00\\00\\00\\00\\01\\10\\00\\00] T0000 B0800 START");
    // A 16-byte block has no start line, only its result.
    EXPECT_EQ(lines.back(), "00 00 SUCCESS 0.0ms elapsed");
    EXPECT_EQ(lines[5], "00 be FAILED 0.0ms elap 7000<05>000000000a00000000<2100> 02 00");
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(ErrorCode(result), 0x052400u);
    EXPECT_EQ(result.sense[0], 0x70);
    EXPECT_EQ(result.sense[7], 10);
}

TEST_F(Transport, ReadsCopyOnlyWhatCameAndFailuresLeaveTheBuffer) {
    OneDrive();
    ASSERT_EQ(COMS_Open(), 0u);
    std::uint8_t buf[64];
    // A fill that differs from the answer shows how far the copy went. The length is both input
    // and output: 64 bytes are offered, 36 come back, so bytes 36 to 63 must still hold 0xFF.
    std::memset(buf, 0xFF, sizeof buf);
    std::uint32_t len = sizeof buf;
    auto inquiry = Block({0x12, 0, 0, 0, 0x40, 0});
    ASSERT_EQ(COMS_CmdIn(0, &inquiry, nullptr, nullptr, buf, &len), 1u);
    EXPECT_EQ(len, 36u);
    EXPECT_EQ(buf[8], 'T');
    EXPECT_EQ(buf[36], 0xFF);  // beyond the answer: untouched
    EXPECT_EQ(buf[63], 0xFF);

    Fault(0x12, 6, 0x29, 0);
    std::memset(buf, 0xAB, sizeof buf);
    // The first call lowered the length to 36, so it has to be set again before the buffer is
    // offered a second time.
    len = sizeof buf;
    CommandResult result{};
    EXPECT_EQ(COMS_CmdIn(0, &inquiry, &result, nullptr, buf, &len), 0u);
    // A failed read leaves the length as the caller set it, so the length alone does not tell
    // whether data came; the return value does.
    EXPECT_EQ(len, 64u);
    EXPECT_TRUE(std::all_of(buf, buf + 64, [](std::uint8_t b) { return b == 0xAB; }));
    EXPECT_EQ(ErrorCode(result), 0x062900u);
}

TEST_F(Transport, CommandThatNeverCompletesFailsWithStatus255) {
    OneDrive();
    ASSERT_EQ(COMS_Open(), 0u);
    scsi::sim::Fault hang;
    hang.kind = scsi::sim::Fault::Hang;
    hang.operationCode = 0x35;
    scsi::sim::addFault(disc_, hang);
    StartLog();
    CommandResult result;
    // The fill makes the zero check on the sense meaningful: without a drive answer the call has
    // to clear those 32 bytes itself.
    std::memset(&result, 0x5A, sizeof result);
    auto sync = Block({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(COMS_Cmd(0, &sync, &result, nullptr), 0u);
    // 255 stands in the status field when the drive gave no status at all, unlike the 2 of a
    // command that was refused with sense.
    EXPECT_EQ(result.status, 255u);
    EXPECT_TRUE(
        std::all_of(result.sense, result.sense + 32, [](std::uint8_t b) { return b == 0; }));
    auto lines = StopLog();
    EXPECT_TRUE(
        Has(lines, "COMS_Cmd 35 device 0 not completed: time-out: the drive did not answer"));
    EXPECT_TRUE(Has(lines, "00 35 FAILED 0.0ms elapsed NO SENSE AVAILABLE"));
    // The limits depend on the operation code: ten minutes for the cache flush 0x35, two for the
    // write 0x2A and one for the inquiry. The log above still shows 0.0ms, so the simulated hang
    // does not wait them out.
    EXPECT_EQ(scsi::commandTimeoutMs(0x35), 600000u);
    EXPECT_EQ(scsi::commandTimeoutMs(0x2A), 120000u);
    EXPECT_EQ(scsi::commandTimeoutMs(0x12), 60000u);
}

TEST_F(Transport, InquiryAtapiCheckAndBusInformation) {
    OneDrive();
    ASSERT_EQ(COMS_Open(), 0u);
    StartLog();
    char text[29];
    // With no zero byte left in the array, the comparison below holds only if the inquiry
    // terminates its text. The 28 characters are the vendor (8), product (16) and revision (4)
    // fields, and the 29th byte is the terminator.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(COMS_Inquiry(0, text), 1u);
    EXPECT_STREQ(text, "TALMOSIMSIM CD/DVD-RW   3.10");
    const BusInfo* bus = COMS_GetBusInfo(0);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->filterVersion, 130u);
    EXPECT_EQ(bus->transportVersion, 130u);
    EXPECT_EQ(bus->scsi, 0u);
    EXPECT_STREQ(bus->busName, "IDE//USB");
    EXPECT_EQ(bus->port, 1u);
    EXPECT_EQ(COMS_GetBusInfo(1), nullptr);

    // The bus name follows the ATAPI check, which is made anew on each of these requests: once the
    // mode sense is refused, the same drive changes from "IDE//USB" to "SCSI".
    Fault(0x5A, 5, 0x24, 0);
    bus = COMS_GetBusInfo(0);
    EXPECT_STREQ(bus->busName, "SCSI");
    EXPECT_EQ(bus->scsi, 1u);
    auto lines = StopLog();
    EXPECT_TRUE(Has(lines, "INQ device 00 <TALMOSIMSIM CD/DVD-RW   3.10>"));
    EXPECT_TRUE(Has(lines, "COMS_CheckATAPI: 00"));
    // In this dump bytes 4 to 7 are zero and byte 8 is 2a, so the page is found behind an 8-byte
    // header and the check gives 1.
    EXPECT_TRUE(Has(lines, "CKAT<003e0000000000002a363f37f1772923>"));
    EXPECT_TRUE(Has(lines, "COMS_CheckATAPI: 00 result 1"));
    EXPECT_TRUE(Has(lines, "COMS_CheckATAPI: 00 result 0"));
}

// Four drives are configured but two are counted: Z lies outside the scanned letters and the
// profile for G cannot be read. A drive left out takes no index, so E and T get 0 and 1 although T
// is listed first.
TEST_F(Transport, LetterScanTypesAndDrivesLeftOut) {
    std::string a = Medium("a.disc", "--medium cdr74");
    std::string b = Medium("b.disc", "--medium cdrw");
    std::string z = Medium("z.disc", "--medium cdr74");
    std::string bad = (root_ / "bad.disc").string();
    Drives(a + ":letter=T;" + b + ":letter=E;" + z + ":letter=Z;" + bad +
           ":letter=G:drive=@/no/such/profile");
    StartLog();
    ASSERT_EQ(COMS_Open(), 0u);
    EXPECT_EQ(COMS_GetDeviceCount(), 2u);
    EXPECT_EQ(COMS_GetDriveLetter(0), static_cast<std::uint32_t>('E'));  // scanned by letter
    EXPECT_EQ(COMS_GetDriveLetter(1), static_cast<std::uint32_t>('T'));
    // An index past the last drive gives 0xFFFFFFFF as its letter but 255 as its type, so callers
    // must test for different values.
    EXPECT_EQ(COMS_GetDriveLetter(2), 0xFFFFFFFFu);
    EXPECT_EQ(COMS_GetDeviceType(0), 5u);
    EXPECT_EQ(COMS_GetDeviceType(1), 5u);
    EXPECT_EQ(COMS_GetDeviceType(2), 255u);
    auto lines = StopLog();
    EXPECT_TRUE(Has(lines, "COMS_Open: entered"));
    EXPECT_TRUE(Has(lines, "COMS_AfsOpen: Drive D: is type 1"));
    EXPECT_TRUE(Has(lines, "Drive E: scsi address 1 0 1 0"));
    EXPECT_TRUE(Has(lines, "COMS_AfsOpen: Drive G: cannot read drive profile /no/such/profile"));
    EXPECT_TRUE(Has(lines, "COMS_OpenAfs: Done"));
    EXPECT_TRUE(Has(lines, "COMS_Open: Afs opened"));
}

// The first transport scans C: to Y: only; the ASPI transport then finds the drive.
TEST_F(Transport, OnlyDriveAtZIsLeftToTheAspiTransport) {
    std::string z = Medium("z.disc", "--medium cdr74");
    Drives(z + ":letter=Z");
    StartLog();
    EXPECT_EQ(COMS_Open(), 0u);
    auto lines = StopLog();
    // The missing line shows that the first scan never reached Z. COMS_Open goes on to ASPI
    // because the first transport, left without a drive, reports failure.
    EXPECT_FALSE(Has(lines, "Drive Z: scsi address 1 0 0 0"));
    EXPECT_TRUE(Has(lines, "COMS_Open: Loading WNASPI32.DLL"));
    EXPECT_EQ(lines.back(), "COMS_Open: aspi opened");
    EXPECT_EQ(COMS_GetDriveLetter(0), static_cast<std::uint32_t>('Z'));
}

TEST_F(Transport, DriveThatFailsInquiryKeepsItsIndexWithoutLetter) {
    OneDrive();
    // The fault has to be in place before the open, since it is meant for the scan's own inquiry;
    // times=1 lets later inquiries through.
    std::ofstream(fsys::path(disc_) / "faults") << "sense 12 05 24 00 times=1\n";
    StartLog();
    ASSERT_EQ(COMS_Open(), 0u);
    EXPECT_EQ(COMS_GetDeviceCount(), 1u);
    // Letter 0 marks a drive that is counted but has no known letter, which differs from the
    // 0xFFFFFFFF of an index out of range.
    EXPECT_EQ(COMS_GetDriveLetter(0), 0u);
    EXPECT_TRUE(Has(StopLog(), "COMS_AfsOpen: error reading inquiry 0"));
}

// Modes 0 and 1 are accepted; mode 2 and an index without a drive are refused. The filter query
// has inverted sense: it gives 1 while the flag is off and 0 once it is set.
TEST_F(Transport, BlockingAndFilterFlag) {
    OneDrive();
    ASSERT_EQ(COMS_Open(), 0u);
    StartLog();
    EXPECT_EQ(COMS_BlockDevice(0, 2), 0u);
    EXPECT_EQ(COMS_BlockDevice(0, 1), 1u);
    EXPECT_EQ(COMS_BlockDevice(0, 0), 1u);
    EXPECT_EQ(COMS_BlockDevice(4, 1), 0u);
    EXPECT_EQ(COMS_IsFilterFlagClear(0), 1u);
    EXPECT_EQ(COMS_SetFilterFlag(0, 1), 1u);
    EXPECT_EQ(COMS_IsFilterFlagClear(0), 0u);
    EXPECT_EQ(COMS_SetFilterFlag(0, 0), 1u);
    EXPECT_EQ(COMS_IsFilterFlagClear(0), 1u);
    EXPECT_EQ(COMS_SetFilterFlag(9, 1), 0u);
    auto lines = StopLog();
    // Four block calls leave two version lines, matching the two that were accepted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AfsBlockDevice: Afs Version 130"), 2);
}

// Relies on the stand-by table being in place when the test starts. The command is well formed and
// its length is even, so the 0 comes from the stand-by entry and not from a failed argument check.
TEST_F(Transport, StandbyEntriesBeforeAnyTransport) {
    std::uint8_t buf[8];
    std::uint32_t len = 8;
    auto b = Block({0x12, 0, 0, 0, 8, 0});
    EXPECT_EQ(COMS_GetDeviceCount(), 0u);
    EXPECT_EQ(COMS_GetDeviceType(0), 255u);
    EXPECT_EQ(COMS_CmdIn(0, &b, nullptr, nullptr, buf, &len), 0u);
    EXPECT_EQ(COMS_GetBusInfo(0), nullptr);
    EXPECT_EQ(COMS_Reserved(), 0u);
}

// The named tables: one address per table, counted references, names compared exactly.
TEST_F(Transport, NamedTables) {
    Drives("");  // no drives: the transport's open fails and the table keeps stand-by entries
    auto* t1 = static_cast<Cdr4ComsTable*>(DLL_LL_GetLibObject("CDR4COMS"));
    ASSERT_NE(t1, nullptr);
    auto* t2 = DLL_LL_GetLibObject("CDR4COMS");
    // Both requests give one address and raise its count to 2, so each has to be matched by a
    // release.
    EXPECT_EQ(t2, t1);
    auto stats = GetLibObjectStats("CDR4COMS");
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(t1->version[0], 104u);
    EXPECT_EQ(t1->version[1], 104u);
    EXPECT_EQ(t1->GetDeviceType(0), 255u);

    for (const char* name : {"cdr4coms", "CDR4COM", "CDR4COMSX", ""})
        EXPECT_EQ(DLL_LL_GetLibObject(name), nullptr) << name;
    EXPECT_EQ(DLL_LL_GetLibObject(nullptr), nullptr);
    for (const char* name : {"QSI4BASE", "WAF", "YELLOWBW"}) {
        void* table = DLL_LL_GetLibObject(name);
        EXPECT_NE(table, nullptr) << name;
        DLL_LL_ReleaseObject(table);
    }

    // A pointer that was never handed out, like null, is ignored by the release and must not lower
    // any table's count.
    int stranger = 0;
    DLL_LL_ReleaseObject(nullptr);
    DLL_LL_ReleaseObject(&stranger);
    EXPECT_EQ(GetLibObjectStats("CDR4COMS").count, 2);

    // A drive appears; the open table keeps the entries copied when it was made.
    OneDrive();
    // The open replaces the shared transport behind the COMS_ functions, which now see the drive.
    // The pointers copied into t1 still lead to the stand-by functions, hence 255 beside 5.
    EXPECT_EQ(t1->Open(), 0u);
    EXPECT_EQ(COMS_GetDeviceType(0), 5u);
    EXPECT_EQ(t1->GetDeviceType(0), 255u);

    // Only the release that brings the count to zero is counted as one: two calls follow, 2 to 1
    // to 0, and the figure rises by 1.
    int releasesBefore = GetLibObjectStats("CDR4COMS").releases;
    DLL_LL_ReleaseObject(t1);
    EXPECT_EQ(GetLibObjectStats("CDR4COMS").count, 1);
    DLL_LL_ReleaseObject(t1);
    stats = GetLibObjectStats("CDR4COMS");
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.releases, releasesBefore + 1);
    DLL_LL_ReleaseObject(t1);  // no longer handed out: nothing changes
    EXPECT_EQ(GetLibObjectStats("CDR4COMS").releases, releasesBefore + 1);

    // Created again: the open runs again and the table takes the transport as it is now.
    int creations = GetLibObjectStats("CDR4COMS").creations;
    auto* t3 = static_cast<Cdr4ComsTable*>(DLL_LL_GetLibObject("CDR4COMS"));
    EXPECT_EQ(t3, t1);
    EXPECT_EQ(GetLibObjectStats("CDR4COMS").creations, creations + 1);
    EXPECT_EQ(t3->GetDeviceType(0), 5u);
    DLL_LL_ReleaseObject(t3);
}

}  // namespace
}  // namespace talmo::burn
