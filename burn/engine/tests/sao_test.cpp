// Session-at-once writing on the simulated drive: the cue sheets sent (against golden bytes made
// in Python from the MMC layout), the fallbacks, CD-TEXT in the lead-in, the queue's contract,
// and burntool's cue sheets judged by cd-info, bchunk and an ECMA-130 sector check.
#include <fstream>
#include <sstream>

#include "cdr_qsheet.h"
#include "mmc_fixture.h"

namespace talmo::burn {
namespace {

using namespace test;
using talmo::iso::test::Lines;

// "type,datatype,track,index,start;..." as the Python reference takes it.
void Fill(QSheet& sheet, const std::string& entries) {
    // An item that does not yield five integers is skipped without a failure, so a typo in an
    // entry string shows up later as a missing sheet entry. The last item needs no closing
    // semicolon, since getline also returns the text before the end of the string.
    std::istringstream in(entries);
    std::string item;
    while (std::getline(in, item, ';')) {
        int t, d, tr, ix, st;
        // The start is signed: the first pause lies before address 0, as in "2,1,1,0,-150", which
        // becomes type 2, data type 1, track 1, index 0, start -150. The other four values must
        // fit a byte, because Add takes them as such.
        if (std::sscanf(item.c_str(), "%d,%d,%d,%d,%d", &t, &d, &tr, &ix, &st) == 5)
            sheet.Add(static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(d),
                      static_cast<std::uint8_t>(tr), static_cast<std::uint8_t>(ix), st);
    }
}

// Sets the bytes out as the reference script prints them, eight to a line, because a cue sheet is
// made of eight-byte lines. The result is compared as text, so the case of the digits and the line
// ends count.
std::string Hex(const Bytes& b) {
    std::string out;
    // Two digits and the closing zero that snprintf writes.
    char h[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(h, sizeof h, "%02x", b[i]);
        out += h;
        // The break follows bytes 7, 15, 23 and so on; a last line shorter than eight bytes would
        // end without one, and an empty block gives an empty string.
        if (i % 8 == 7) out += "\n";
    }
    return out;
}

// Index 0 of the tracks stands at -150, 1000 and 1500 and index 1 at 0, 1150 and 1650, so each
// pause is exactly 150 sectors. The closing entry of type 3 is the lead-out at 2000.
const char* kThreeAudio =
    "2,1,1,0,-150;2,1,1,1,0;2,1,2,0,1000;2,1,2,1,1150;2,1,3,0,1500;2,1,3,1,1650;3,0,0,0,2000";

// Fixture for one simulated drive and its medium at a time. A test that calls Start again must
// first delete drive_, close and reset the transport and remove the disc, as the loops below do at
// the end of each round.
class Sao : public Mmc {
  protected:
    void Start(const std::string& extra = "", const std::string& medium = "--medium cdr74") {
        Attach(Profile("TALMOSIM", "SAO WRITER", extra), medium);
        drive_ = new MmcClass(0, nullptr);
        // Drains the commands recorded while the drive object was being made, so that a later Take
        // or Sheets sees just what the test itself caused.
        Take();
    }
    // The cue sheets the drive was sent, as hex lines.
    std::vector<std::string> Sheets() {
        // Take hands over the records and empties them, so a second call lists only sheets sent
        // since the first, and the other commands recorded up to then are lost to the caller.
        std::vector<std::string> out;
        // 0x5D is SEND CUE SHEET; its parameter data is the sheet exactly as the drive received
        // it.
        for (const auto& r : Take())
            if (r.cdb[0] == 0x5D) out.push_back(Hex(r.parameters));
        return out;
    }
    // The entries are quoted for the shell but the flags are not, so one string can carry several
    // options, such as "--gap150 --simple".
    std::string Golden(const std::string& entries, const std::string& flags) {
        auto r =
            Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cue_golden.py") +
                   " " + Quote(entries) + " " + flags,
               true);
        // A script that fails is noted here and the test goes on; its output then goes back to the
        // caller as the text to compare with.
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return r.out;
    }
    // Every sector from the sheet's first address to its lead-out, each audio sector numbered
    // in its first bytes; data sectors of the entry's type.
    void FeedAll(QSheet& sheet, std::uint32_t options = 0) {
        // An entry covers the sectors from its own start up to the next entry's start, so the loop
        // stops one short of the end: the lead-out closes the last range and gets no sectors
        // itself. For kThreeAudio that makes 2150 sectors, from -150 to 1999.
        const int count = sheet.GetEntryCount();
        for (int i = 0; i + 1 < count; ++i) {
            const QSheetEntry* e = sheet.GetEntry(i);
            const QSheetEntry* n = sheet.GetEntry(i + 1);
            // UPC or MCN entries take no room on the disc.
            if (e->entryType != QSHEET_INDEX) continue;
            for (std::int32_t a = e->start; a < n->start; ++a) {
                // Sized for the largest form, 2352 bytes of audio plus 96 of sub-channel, and
                // cleared for each sector so that nothing of the previous one remains.
                std::uint8_t s[2448] = {};
                // The address in the first user bytes (after a mode 2 sub-header).
                std::memcpy(s + (e->dataType == 4 ? 8 : 0), &a, 4);
                s[100] = e->track;
                // What WriteSAO expects for the data type: 2352 bytes of audio, or 2448 with the
                // raw sub-channel; 2048 bytes of user data for mode 1; and 2056 for mode 2 form 1,
                // which is the 8-byte sub-header plus 2048. The size has to match the options
                // given to StartSAO.
                int size = e->dataType == 1   ? ((options & CDR_SUBCODE40) ? 2448 : 2352)
                           : e->dataType == 2 ? 2048
                           : e->dataType == 4 ? 2056
                                              : 2352;
                // The sub-header is four bytes written twice, with the submode as the third byte
                // of each copy, hence 2 and 6. Bit 0x08 marks data; bit 0x20, which would make it
                // form 2, stays clear.
                if (e->dataType == 4) s[2] = s[6] = 0x08;  // form 1 sub-header
                // A failed assertion leaves this helper but not the calling test, which still goes
                // on to FinishSAO and so ends the running write.
                ASSERT_EQ(drive_->WriteSAO(e->dataType, size, 1, s), 0) << "address " << a;
            }
        }
    }
};

// Starts a write and ends it at once: the cue sheet goes out before any sector is needed, so no
// data has to be fed to see it. The bytes are then compared with what the script builds from the
// same entry string.
TEST_F(Sao, CueSheetsEqualTheMmcLayout) {
    struct Case {
        const char* name;
        const char* entries;
        // What the drive is told; the flags below say the same to the reference script, and the
        // two must be changed together.
        std::uint32_t quirks, options;
        const char* flags;
    };
    const Case cases[] = {
        {"three audio tracks with pauses", kThreeAudio, 0, 0, ""},
        {"a short pause moved back to 150 sectors",
         "2,1,1,0,-150;2,1,1,1,0;2,1,2,0,1000;2,1,2,1,1100;3,0,0,0,1300", MMCF_FORCE150GAP, 0,
         "--gap150"},
        {"simple data forms",
         "2,2,1,0,-150;2,2,1,1,0;2,4,2,0,300;2,4,2,1,450;2,1,3,0,600;2,1,3,1,750;3,0,0,0,900",
         MMCF_SIMPLECUE, 0, "--simple"},
        {"lead-in and lead-out forms of the data", "2,2,1,0,-150;2,2,1,1,0;2,4,2,1,300;3,0,0,0,600",
         MMCF_HP9500CUE, 0, "--hp"},
        {"audio with raw sub-channel", "2,1,1,0,-150;2,1,1,1,0;3,0,0,0,300", 0, CDR_SUBCODE40,
         "--audio-form 40"},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSheet sheet;
        Fill(sheet, c.entries);
        // Replaces the whole set, including what was detected when the drive was made, so a case
        // runs with its own flags alone and one drive can serve the whole table.
        drive_->SetQuirks(c.quirks);
        ASSERT_EQ(drive_->StartSAO(&sheet, c.options), 0);
        ASSERT_EQ(drive_->FinishSAO(), 0);
        auto sent = Sheets();
        // A second sheet would mean that the first was refused and a fallback ran, and then the
        // comparison below would be with the wrong set of flags.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], Golden(c.entries, c.flags));
        // Finished before any sector came: the write must not read as a success.
        ASSERT_NE(drive_->GetError(nullptr), nullptr);
        EXPECT_STREQ(drive_->GetError(nullptr),
                     "Write aborted: the session's sectors ended early.");
    }
    // With the 150-sector quirk, index 0 at 1000 before index 1 at 1100 is sent as 950.
    EXPECT_NE(Golden(cases[1].entries, "--gap150").find("0102000000000e32"), std::string::npos);
}

// None of these sheets can be built under any combination of flags, so the writer has to walk its
// whole list of fallbacks and give up before the drive is sent anything.
TEST_F(Sao, SheetsThatCannotBeMadeTryEveryFallbackInOrder) {
    std::string many = "2,1,1,0,-150";
    // Builds 998 index entries which, with the first pause and the lead-out, make 1000. The number
    // is split so that the index stays below 100: k = 250 becomes track 3, index 50, start 2500.
    // The starts keep rising, up to 9980, and stay below the lead-out at 20000.
    for (int k = 1; k < 999; ++k)
        many += ";2,1," + std::to_string(1 + k / 100) + "," + std::to_string(k % 100) + "," +
                std::to_string(k * 10);
    many += ";3,0,0,0,20000";
    struct Case {
        std::string entries;
        const char* why;
        bool wholeLog;  // a thousand cue lines a try overrun the log: only the first try shows
    };
    // The first two put a UPC or an MCN entry in front of a good sheet, the third has no lead-out
    // entry, the fourth uses data type 3, and the last is simply too long.
    const Case cases[] = {
        {std::string("0,0,0,0,0;") + kThreeAudio, "UPC not supported by SAO cue sheet", true},
        {std::string("1,0,0,0,0;") + kThreeAudio, "MCN not supported by SAO cue sheet", true},
        {"2,1,1,0,-150;2,1,1,1,0;2,1,2,1,500", "Error setting leadout cueline", true},
        {"2,1,1,0,-150;2,3,1,1,0;3,0,0,0,500", "Unknown track data type in SAO cue", true},
        {many, "Maximum number of cue lines exceeded", false},
    };
    Start();
    // Kept for two checks: the first expected log line prints these flags, and the same value must
    // be back after the write has failed.
    const std::uint32_t detected = drive_->GetQuirks();
    char flagsLine[40];
    std::snprintf(flagsLine, sizeof flagsLine, "MMCFLAGS == %lx", static_cast<long>(detected));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        QSheet sheet;
        Fill(sheet, c.entries);
        StartLog();
        // Starting succeeds although the sheet cannot be built: the sheet is made once the write
        // is under way, and the failure is read from GetError after FinishSAO.
        ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
        ASSERT_EQ(drive_->FinishSAO(), 0);
        auto lines = StopLog();
        EXPECT_GE(At(lines, c.why), 0);
        EXPECT_GE(At(lines, "Error setting leadout cueline"), 0);
        // The tries in the order they must appear in the log: the detected flags, each of the
        // three flags alone, the three pairs, all together, and then the line that gives up.
        const char* order[] = {flagsLine,
                               "DoSAOWrite: Enabling MMCF_SIMPLECUE",
                               "DoSAOWrite: Enabling MMCF_HP9500CUE",
                               "DoSAOWrite: Enabling MMCF_FORCE150GAP",
                               "DoSAOWrite: Enabling MMCF_SIMPLECUE|MMCF_FORCE150GAP",
                               "DoSAOWrite: Enabling MMCF_SIMPLECUE|MMCF_HP9500CUE",
                               "DoSAOWrite: Enabling MMCF_FORCE150GAP|MMCF_HP9500CUE",
                               "DoSAOWrite: Enabling ALL",
                               "DoSAOWrite: Could not generate valid cue sheet"};
        int last = -1;
        // Each line must stand later in the log than the one before. At answers -1 for a line that
        // is absent, and since last starts at -1 a missing line fails as well as a misplaced one.
        for (const char* line : order) {
            if (!c.wholeLog) break;
            int at = At(lines, line);
            EXPECT_GT(at, last) << line;
            last = at;
        }
        EXPECT_STREQ(drive_->GetError(nullptr), "Error starting SAO mode.");
        EXPECT_EQ(drive_->GetQuirks(), detected);  // a failed combination is taken back
        // The sheet failed while being built, so no SEND CUE SHEET was issued for any of the
        // tries.
        EXPECT_TRUE(Sheets().empty());
    }
}

// The simulated drive refuses cue sheets that lack the form its profile names. The write must find
// the flag that satisfies it, finish without an error and keep that flag.
TEST_F(Sao, DrivesThatRefuseASheetAreWonByTheRightFallback) {
    struct Case {
        const char* needs;
        const char* entries;
        // Flags set before the write, as if already known for the drive; `kept` lists what must be
        // set afterwards on top of the detected ones.
        std::uint32_t preset;
        const char* wins;
        std::uint32_t kept;
        const char* flags;
    };
    // The gap150 sheets have a pause of 100 sectors, from 300 to 400, which the drive refuses; the
    // fallback sends index 0 at 250 instead. In the last case the first try already uses the
    // simple forms, so that flag is passed over and the gap flag is added to it.
    const Case cases[] = {
        {"simple", "2,2,1,0,-150;2,2,1,1,0;3,0,0,0,400", 0, "DoSAOWrite: Enabling MMCF_SIMPLECUE",
         MMCF_SIMPLECUE, "--simple"},
        {"gap150", "2,1,1,0,-150;2,1,1,1,0;2,1,2,0,300;2,1,2,1,400;3,0,0,0,600", 0,
         "DoSAOWrite: Enabling MMCF_FORCE150GAP", MMCF_FORCE150GAP, "--gap150"},
        {"edge-forms", "2,2,1,0,-150;2,2,1,1,0;3,0,0,0,400", 0,
         "DoSAOWrite: Enabling MMCF_HP9500CUE", MMCF_HP9500CUE, "--hp"},
        // A combination holding a flag already set is not tried again.
        {"gap150", "2,1,1,0,-150;2,1,1,1,0;2,1,2,0,300;2,1,2,1,400;3,0,0,0,600", MMCF_SIMPLECUE,
         "DoSAOWrite: Enabling MMCF_FORCE150GAP", MMCF_SIMPLECUE | MMCF_FORCE150GAP,
         "--gap150 --simple"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.needs) + " " + c.wins);
        Start(std::string("cue-needs ") + c.needs + "\n");
        const std::uint32_t detected = drive_->GetQuirks();
        // Added to the detected flags and not put in their place, so the drive behaves otherwise
        // as it was recognised.
        drive_->SetQuirks(detected | c.preset);
        QSheet sheet;
        Fill(sheet, c.entries);
        StartLog();
        ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
        // Sectors follow the caller's sheet even where the sheet sent has a pause moved: the run
        // from -150 to the lead-out is unbroken in both, so the number of sectors is the same.
        FeedAll(sheet);
        ASSERT_EQ(drive_->FinishSAO(), 0);
        auto lines = StopLog();
        EXPECT_EQ(drive_->GetError(nullptr), nullptr) << drive_->GetError(nullptr);
        EXPECT_GE(At(lines, c.wins), 0);
        // The search stops at the first flag that works and does not go on to the combined ones.
        EXPECT_EQ(At(lines, "DoSAOWrite: Enabling ALL"), -1);
        if (c.preset) {
            EXPECT_EQ(At(lines, "DoSAOWrite: Enabling MMCF_SIMPLECUE"), -1);
        }
        EXPECT_EQ(drive_->GetQuirks(), detected | c.kept);  // the winner stays for the drive's life
        auto sent = Sheets();
        ASSERT_FALSE(sent.empty());
        // The refused sheets were sent too, so the accepted one is the last of them.
        EXPECT_EQ(sent.back(), Golden(c.entries, c.flags));
        // The drive goes before the transport it talks through is closed, and the medium and its
        // records are removed so that the next round's Start begins afresh.
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearRecords(disc_);
        fsys::remove_all(disc_);
    }
}

TEST_F(Sao, WrittenSessionReadsBackTrackByTrack) {
    // Mode 1, mode 2 form 1 and audio: the data sectors carry host-made sync, header, EDC and
    // parity (the drive checks the EDC), judged again by an ECMA-130 check of the export.
    Start();
    // Track 1 is mode 1 from -150, track 2 mode 2 form 1 from 200, and track 3 audio from 500 up
    // to the lead-out at 900.
    QSheet sheet;
    Fill(sheet,
         "2,2,1,0,-150;2,2,1,1,0;2,4,2,0,200;2,4,2,1,350;2,1,3,0,500;2,1,3,1,650;"
         "3,0,0,0,900");
    ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
    // Refused sizes queue nothing: the session below still lines up.
    std::uint8_t s[2448] = {};
    // Each of the first three calls gives a known data type a size that belongs to another: mode 1
    // takes 2048 bytes, audio 2352 and mode 2 form 1 2056. A refusal is answered with 1 straight
    // away.
    EXPECT_EQ(drive_->WriteSAO(2, 2352, 1, s), 1);
    EXPECT_EQ(drive_->WriteSAO(1, 2048, 1, s), 1);
    EXPECT_EQ(drive_->WriteSAO(4, 2048, 1, s), 1);
    // Data types 5 and 3 are turned down here although 2056 and 2352 are sizes that other types
    // accept.
    EXPECT_EQ(drive_->WriteSAO(5, 2056, 1, s), 1);
    EXPECT_EQ(drive_->WriteSAO(3, 2352, 1, s), 1);
    FeedAll(sheet);
    ASSERT_EQ(drive_->FinishSAO(), 0);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr) << drive_->GetError(nullptr);
    EXPECT_EQ(drive_->FinishSAO(), 1);  // nothing running any more

    std::uint8_t got[2352];
    // The first and last sector of each kind, where a slip by one sector at a change of type would
    // show: 0 and 199 are mode 1, 200 and 499 mode 2, 500 and 899 audio.
    for (std::int32_t a : {0, 199, 200, 499, 500, 899}) {
        SCOPED_TRACE(a);
        bool audio = a >= 500;
        // Both data tracks are read as 2048 bytes of user data, without the mode 2 sub-header, so
        // the number FeedAll stored is in the first four bytes for all three kinds.
        ASSERT_EQ(drive_->ReadCd(static_cast<std::uint32_t>(a), 1, got, audio ? 1 : 0,
                                 audio ? 2352 : 2048, nullptr),
                  0);
        std::int32_t number;
        std::memcpy(&number, got, 4);
        EXPECT_EQ(number, a);
    }
    auto cue = (root_ / "out.cue").string();
    auto r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc_) + " --cue " + Quote(cue),
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Checks the 500 sectors of the two data tracks, 0 to 499; the audio from 500 on has no EDC to
    // check.
    r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cd_sector.py") + " " +
               Quote((root_ / "out.bin").string()) + " 0 500 0",
           true);
    EXPECT_EQ(r.out, "ok 500\n");
    r = Sh("cd-info --no-header --no-device-info --no-cddb --cue-file " + Quote(cue), true);
    EXPECT_NE(r.out.find("  1: 00:02:00  000000 data"), std::string::npos) << r.out;
    // cd-info prints the address plus the 150 sectors before address 0: 350 + 150 = 500 sectors,
    // which is 6 seconds and 50 frames.
    EXPECT_NE(r.out.find("  2: 00:06:50  000350 XA"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  3: 00:10:50  000650 audio"), std::string::npos) << r.out;
}

// Writes the same sheet to two media that differ in their lead-in start. With a usable start the
// packs must come back from the lead-in; with an impossible one the audio must still be written,
// without them.
TEST_F(Sao, CdTextGoesIntoTheLeadInOrTheSheetGoesWithoutIt) {
    std::string packs = (root_ / "packs.cdt").string();
    auto r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
                    " make " + Quote(packs) + " Album Artist One Two Three",
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::ifstream in(packs, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    struct Case {
        const char* leadIn;  // ATIP lead-in start written into the medium
        bool inLeadIn;
    };
    // A lead-in time is counted back from 450150: 97:26:66 is 438516 frames, so the lead-in starts
    // at -11634. By the same sum 00:00:00 gives -450150, which no lead-in can start at.
    for (const Case& c : {Case{"97:26:66", true}, Case{"00:00:00", false}}) {
        SCOPED_TRACE(c.leadIn);
        Start();
        // Start was needed to create the medium. The drive and the transport are closed again
        // before the medium's state file is edited, and reopened below so that the new lead-in
        // start is the one read.
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        ASSERT_EQ(Sh("sed -i 's/^leadin .*/leadin " + std::string(c.leadIn) + "/' " +
                     Quote(disc_ + "/state"))
                      .exitCode,
                  0);
        ASSERT_EQ(COMS_Open(), 0u);
        drive_ = new MmcClass(0, nullptr);
        Take();
        QSheet sheet;
        Fill(sheet, kThreeAudio);
        sheet.SetCDTEXT(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        StartLog();
        ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
        FeedAll(sheet);
        ASSERT_EQ(drive_->FinishSAO(), 0);
        auto lines = StopLog();
        EXPECT_EQ(drive_->GetError(nullptr), nullptr) << drive_->GetError(nullptr);
        EXPECT_GE(At(lines, "DoSAOWrite: CDTEXT present"), 0);
        auto sent = Sheets();
        std::string rw = (root_ / "rw.bin").string();
        // The exit code is not judged here, because the export must succeed in the first case and
        // fail in the second, where the lead-in holds no packs.
        auto exported = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc_) +
                               " --leadin-rw " + Quote(rw),
                           true);
        if (c.inLeadIn) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], Golden(kThreeAudio, "--cdtext"));
            EXPECT_GE(At(lines, "SendSAOCDText: lead-in start -11634"), 0);
            ASSERT_EQ(exported.exitCode, 0) << exported.out;
            r = Sh("/usr/bin/python3 " +
                       Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") + " check " +
                       Quote(rw) + " " + Quote(packs),
                   true);
            // Finding the text at position 0 makes this a test of how the output begins; whatever
            // follows on the line is left open.
            EXPECT_EQ(r.out.rfind("ok 8 ", 0), 0u) << r.out;
            std::vector<std::uint8_t> text(8196);
            ASSERT_EQ(drive_->ReadCdText(text.data()), 0);
            // The block read back has a header before the packs and may have unused room after
            // them, so the packs are looked for as one unbroken run.
            EXPECT_TRUE(std::search(text.begin(), text.end(), bytes.begin(), bytes.end()) !=
                        text.end());
        } else {
            // An impossible lead-in start: the sheet is sent again without CD-TEXT.
            EXPECT_GE(At(lines, "SendSAOCDText: lead-in start -450150"), 0);
            EXPECT_GE(At(lines, "DoSAOWrite: trying non-cdtext cue sheet"), 0);
            // The sheet with CD-TEXT was sent first and then the plain one, and both must equal
            // the reference, so the retry may change nothing but the CD-TEXT.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0], Golden(kThreeAudio, "--cdtext"));
            EXPECT_EQ(sent[1], Golden(kThreeAudio, ""));
            EXPECT_NE(exported.exitCode, 0);
        }
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearRecords(disc_);
        fsys::remove_all(disc_);
    }
}

// The calls must come in the order StartSAO, WriteSAO, FinishSAO; out of that order each of them
// answers 1.
TEST_F(Sao, OneWriteAtATime) {
    Start();
    QSheet sheet;
    Fill(sheet, kThreeAudio);
    EXPECT_EQ(drive_->FinishSAO(), 1);  // nothing running
    std::uint8_t s[2352] = {};
    EXPECT_EQ(drive_->WriteSAO(1, 2352, 1, s), 1);
    ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
    // The second start is turned away without disturbing the write that is running, which
    // FinishSAO can still end below.
    EXPECT_EQ(drive_->StartSAO(&sheet, 0), 1);
    EXPECT_STREQ(drive_->GetError(nullptr), "Already in write mode.");
    // The answer 0 says that a write was running and has been ended, not that it went well: no
    // sector was fed here, and such a failure is read from GetError.
    EXPECT_EQ(drive_->FinishSAO(), 0);
    EXPECT_EQ(drive_->FinishSAO(), 1);
}

// A caller's own sheet whose CD-TEXT block says it holds `length` - 2 bytes of packs.
class ClaimingSheet final : public CdrQSheet {
  public:
    // The entries come from an ordinary QSheet, so the track layout is valid and the CD-TEXT
    // length is the one thing that can cause a refusal.
    const QSheetEntry* GetEntry(int index) override { return entries.GetEntry(index); }
    int GetOpenState() override { return 0; }
    int GetSessionType() override { return 0; }
    int GetEntryCount() override { return entries.GetEntryCount(); }
    void AddEntry(const QSheetEntry& entry) override { entries.AddEntry(entry); }
    void SetCDTEXT(const std::uint8_t*, std::uint32_t) override {}
    void GetCDTEXT(std::uint8_t* block) override {
        // Fills just the one block the caller provides, whatever the length claims, so the length
        // has to be checked before any packs are read by it.
        std::memset(block, 0x11, kCdTextBlock);
        // The length is stored in the first two bytes in the machine's own byte order.
        std::memcpy(block, &length, 2);
    }
    QSheet entries;
    std::uint16_t length = 0;
};

// More CD-TEXT than the one block a lead-in carries is refused when the write starts, whichever
// writer would run and whoever made the sheet: an error, and no command reaches the blank disc.
// A whole block is written.
TEST_F(Sao, CdTextPastOneBlockIsRefusedAndTheDiscStaysBlank) {
    // A long title's 239 packs, four times over: more than two blocks.
    std::string block = (root_ / "block.cdt").string(), packs = (root_ / "big.cdt").string();
    // One block of 239 packs of 18 bytes is 4302 bytes, so the four copies make 17208. The
    // commands are joined with && so that a failure to make the packs shows in the exit code.
    auto r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
                    " make " + Quote(block) + " Album Artist " + std::string(2800, 'x') +
                    " && cat " + Quote(block) + " " + Quote(block) + " " + Quote(block) + " " +
                    Quote(block) + " > " + Quote(packs),
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::ifstream in(packs, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // The room after the block's 4-byte header, cut down to whole 18-byte packs.
    constexpr std::uint32_t kBlockPacks = (kCdTextBlock - 4) / 18 * 18;
    // Guards the setup: with a smaller file the sheets below would not be past the limit they are
    // meant to pass.
    ASSERT_GT(bytes.size(), 2 * kBlockPacks);
    struct Case {
        const char* name;
        std::uint32_t options;
        bool ownSheet;
    };
    const Case cases[] = {
        {"session-at-once", 0, false},
        {"raw", CDR_FORCERAW, false},
        {"the caller's own sheet", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        QSheet sheet;
        Fill(sheet, kThreeAudio);
        sheet.SetCDTEXT(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        ClaimingSheet own;
        Fill(own.entries, kThreeAudio);
        // The length also counts the two header bytes that follow it, so 2 is added to the bytes
        // of the packs claimed, which are two full blocks.
        own.length = static_cast<std::uint16_t>(2 * kBlockPacks + 2);
        CdrQSheet* given = c.ownSheet ? static_cast<CdrQSheet*>(&own) : &sheet;
        // Not asserted at once, so that a write started by mistake can still be finished before
        // the test judges the answer.
        const int started = drive_->StartSAO(given, c.options);
        const char* error = drive_->GetError(nullptr);
        // Copied now, because FinishSAO below may change the text that the pointer refers to.
        const std::string why = error ? error : "";
        if (started == 0) drive_->FinishSAO();  // ends a writer that should not have run
        EXPECT_EQ(started, 1);
        EXPECT_NE(why.find("more than one block"), std::string::npos) << why;
        // 0x2A is WRITE(10), 0x5D SEND CUE SHEET and 0x55 MODE SELECT(10): none of the commands
        // that prepare or carry out a write may have reached the drive.
        for (const auto& rec : Take())
            EXPECT_TRUE(rec.cdb[0] != 0x2A && rec.cdb[0] != 0x5D && rec.cdb[0] != 0x55)
                << "command " << int(rec.cdb[0]);
        std::uint8_t s[2352] = {};
        EXPECT_EQ(drive_->WriteSAO(1, 2352, 1, s), 1) << "no write is running";
        std::uint8_t info[32] = {};
        ASSERT_EQ(drive_->ReadDiscInfo(info), 0);
        // The low two bits of byte 2 are the disc status in the drive's answer; 0 means empty.
        EXPECT_EQ(info[2] & 3, 0) << "the disc is blank";
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearRecords(disc_);
        fsys::remove_all(disc_);
    }
    Start();
    QSheet sheet;
    Fill(sheet, "2,1,1,0,-150;2,1,1,1,0;3,0,0,0,300");
    // Exactly at the limit: the largest number of whole packs that fits one block must be accepted
    // and written without an error.
    sheet.SetCDTEXT(bytes.data(), kBlockPacks);
    ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
    FeedAll(sheet);
    ASSERT_EQ(drive_->FinishSAO(), 0);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr) << drive_->GetError(nullptr);
}

TEST_F(Sao, AudioSubChannelFormsTakeOnlyWholeSectors) {
    Start();
    QSheet sheet;
    Fill(sheet, "2,1,1,0,-150;2,1,1,1,0;3,0,0,0,200");
    ASSERT_EQ(drive_->StartSAO(&sheet, CDR_SUBCODE40), 0);
    std::uint8_t s[2448] = {};
    // With the raw sub-channel chosen, an audio sector without its 96 extra bytes is refused.
    // Nothing of it is queued, so the session fed next still has the right number of sectors.
    EXPECT_EQ(drive_->WriteSAO(1, 2352, 1, s), 1);
    FeedAll(sheet, CDR_SUBCODE40);
    ASSERT_EQ(drive_->FinishSAO(), 0);
    EXPECT_EQ(drive_->GetError(nullptr), nullptr) << drive_->GetError(nullptr);
    // Written as 2448-byte blocks.
    int writes = 0;
    // 0x2A is WRITE(10); the count shows that sectors did go to the drive.
    for (const auto& rec : Take())
        if (rec.cdb[0] == 0x2A) ++writes;
    EXPECT_GT(writes, 0);
}

TEST_F(Sao, AWriteErrorEndsTheSessionWithTheDrivesError) {
    Start();
    sim::Fault f;
    // Makes a WRITE(10) fail with sense 03/0C/09, a write error through loss of streaming.
    f.operationCode = 0x2A;
    f.first = 300;
    f.key = 0x03, f.asc = 0x0C, f.ascq = 0x09;
    sim::addFault(disc_, f);
    QSheet sheet;
    Fill(sheet, "2,1,1,0,-150;2,1,1,1,0;3,0,0,0,6000");  // longer than the queue
    ASSERT_EQ(drive_->StartSAO(&sheet, 0), 0);
    // The writer ends: at some point WriteSAO says so.
    std::uint8_t s[2352] = {};
    int refused = 0;
    // Sectors are queued before the drive sees them, so the refusal comes some way after the
    // sector that failed. The loop therefore stops at the first refusal and the test does not tie
    // it to an address.
    for (int a = -150; a < 6000 && !refused; ++a)
        refused = drive_->WriteSAO(1, 2352, 1, s);
    EXPECT_EQ(refused, 1);
    // Ending the write still answers 0 after the writer has failed; the drive's error is kept for
    // GetError.
    EXPECT_EQ(drive_->FinishSAO(), 0);
    ASSERT_NE(drive_->GetError(nullptr), nullptr);
    EXPECT_EQ(std::string(drive_->GetError(nullptr)).rfind("Write failed", 0), 0u)
        << drive_->GetError(nullptr);
}

// Raw writing: the Q of every sector (lead-in, program area, lead-out) against a Red Book
// reference in Python, the data sectors by an ECMA-130 check after the drive descrambled them,
// and the lead-in's R-W symbols regrouped into the CD-TEXT packs given.
TEST_F(Sao, RawSessionsCarryTheRedBookSubChannel) {
    std::string packs = (root_ / "packs.cdt").string();
    auto r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
                    " make " + Quote(packs) + " Album Artist One Two Three",
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::ifstream in(packs, std::ios::binary);
    std::vector<std::uint8_t> cdtext((std::istreambuf_iterator<char>(in)), {});
    // Track 1 is data from 0 to 299; track 2 is audio with its pause from 300 and its index 1 at
    // 450, up to the lead-out at 700.
    const char* mixed = "2,2,1,0,-150;2,2,1,1,0;2,1,2,0,300;2,1,2,1,450;3,0,0,0,700";
    struct Case {
        const char* name;
        const char* profile;
        bool dropRaw3;  // the drive database does not ask for P-W first
        int type;       // the data block type the session must be written with
        std::uint32_t options;
        const char* entries;
        bool withCdText;
    };
    // The first two cases force raw writing and differ in whether the drive asks for P-W. The
    // third forces nothing: its drive lacks write type 2, session-at-once, so raw writing has to
    // be chosen, and it lacks block type 1, so the P-Q form must give way to type 3.
    const Case cases[] = {
        {"P-W asked for, with CD-TEXT", "", false, 3, CDR_FORCERAW, kThreeAudio, true},
        {"P-Q only", "", true, 1, CDR_FORCERAW, kThreeAudio, false},
        {"no session-at-once, P-Q refused", "write-types 0 1 3\nblock-types 0 2 3 8 10 11 12 13\n",
         true, 3, 0, mixed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.profile);
        // Clears this one flag and leaves the rest as detected.
        if (c.dropRaw3) drive_->SetQuirks(drive_->GetQuirks() & ~MMCF_WRITERAW3);
        QSheet sheet;
        Fill(sheet, c.entries);
        if (c.withCdText) sheet.SetCDTEXT(cdtext.data(), static_cast<std::uint32_t>(cdtext.size()));
        StartLog();
        ASSERT_EQ(drive_->StartSAO(&sheet, c.options), 0);
        FeedAll(sheet);
        ASSERT_EQ(drive_->FinishSAO(), 0);
        auto lines = StopLog();
        ASSERT_EQ(drive_->GetError(nullptr), nullptr) << drive_->GetError(nullptr);
        EXPECT_GE(At(lines, c.type == 1 ? "USING P and Q only RAW WRITE MODE"
                                        : "USING P-W (ALL SUBCODE//CDTEXT) RAW WRITE MODE"),
                  0);
        std::string sub = (root_ / "sub.bin").string();
        r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc_) + " --subchannel " +
                   Quote(sub),
               true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // The script is given the block type, the lead-in start at -11634 and the same entry
        // string the sheet was filled from, so it works out the expected Q of each sector by
        // itself.
        r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/raw_q.py") + " " +
                   Quote(sub) + " " + std::to_string(c.type) + " -11634 0 " + Quote(c.entries),
               true);
        EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out;
        std::string cue = (root_ / "raw.cue").string();
        r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc_) + " --cue " + Quote(cue),
               true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // Compares pointers, not text: it holds because the case stores this very pointer, and a
        // case with its own copy of the string would skip these checks.
        if (c.entries == mixed) {
            r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cd_sector.py") +
                       " " + Quote((root_ / "raw.bin").string()) + " 0 300 0",
                   true);
            EXPECT_EQ(r.out, "ok 300\n");
            std::uint8_t got[2048];
            // Address 123 lies inside the data track, where FeedAll stored the address itself in
            // the first user bytes.
            ASSERT_EQ(drive_->ReadCd(123, 1, got, 0, 2048, nullptr), 0);
            std::int32_t number;
            std::memcpy(&number, got, 4);
            EXPECT_EQ(number, 123);
            r = Sh("cd-info --no-header --no-device-info --no-cddb --cue-file " + Quote(cue), true);
            EXPECT_NE(r.out.find("  1: 00:02:00  000000 data"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  2: 00:08:00  000450 audio"), std::string::npos) << r.out;
        }
        if (c.withCdText) {
            std::string rw = (root_ / "rw.bin").string();
            r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc_) + " --leadin-rw " +
                       Quote(rw) + " && /usr/bin/python3 " +
                       Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") + " check " +
                       Quote(rw) + " " + Quote(packs),
                   true);
            EXPECT_EQ(r.out.rfind("ok 8 ", 0), 0u) << r.out;
        }
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearRecords(disc_);
        fsys::remove_all(disc_);
    }
}

// ---- burntool burn DISC.cue ----

class BurnCue : public EngineTest {
  protected:
    // sox tones of the given seconds, one after another in `bin` (raw CD audio).
    std::vector<std::string> Tones(const std::string& bin, std::initializer_list<double> seconds) {
        // Each tone has its own pitch, 300 Hz times its number, so tracks that change places do
        // not compare equal. The part files are numbered from t1 in each call, so a second call in
        // the same test overwrites the parts of the first.
        std::vector<std::string> parts;
        int n = 0;
        std::string cat = "cat";
        for (double s : seconds) {
            std::string part = (root_ / ("t" + std::to_string(++n) + ".raw")).string();
            // This is CD audio: 44100 samples of 2 channels of 2 bytes make 176400 bytes a second,
            // which is 75 sectors of 2352.
            auto r = Sh("sox -n -r 44100 -c 2 -b 16 -e signed -L -t raw " + Quote(part) +
                            " synth " + std::to_string(s) + " sine " + std::to_string(300 * n),
                        true);
            EXPECT_EQ(r.exitCode, 0) << r.out;
            parts.push_back(part);
            cat += " " + Quote(part);
        }
        EXPECT_EQ(Sh(cat + " > " + Quote(bin)).exitCode, 0);
        return parts;
    }
    talmo::iso::test::RunResult Burn(const std::string& disc, const std::string& args) {
        // The variable is set for this one command and points burntool at the simulated disc. The
        // arguments go in unquoted, so callers must quote the paths themselves.
        return Sh("TALMO_MMCSIM=" + Quote(disc) + " " + TALMO_BURNTOOL + " burn " + args, true);
    }
    std::string Export(const std::string& disc, const std::string& name) {
        // The export leaves the sectors in a .bin beside the sheet under the same base name, so
        // "out.cue" comes with the "out.bin" that later checks read.
        std::string cue = (root_ / name).string();
        auto r =
            Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --cue " + Quote(cue),
               true);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return cue;
    }
};

TEST_F(BurnCue, AudioSheetWithPausesAndCdTextReadsBackThroughThePeers) {
    std::string bin = (root_ / "disc.bin").string();
    auto parts = Tones(bin, {3, 2, 2.5});  // 225, 150 and 187 sectors
    std::string packs = (root_ / "disc.cdt").string();
    auto r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
                    " make " + Quote(packs) + " Album Artist One Two Three",
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The sheet cuts the image differently from the tones: track 1 is 150 sectors, and the last 75
    // of the first tone become the pause of track 2. Track 2 starts at 225 and track 3 at 375,
    // where the other two tones begin.
    std::ofstream(root_ / "disc.cue") << "CDTEXTFILE \"disc.cdt\"\n"
                                         "FILE \"disc.bin\" BINARY\n"
                                         "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                         "  TRACK 02 AUDIO\n    INDEX 00 00:02:00\n"
                                         "    INDEX 01 00:03:00\n"
                                         "  TRACK 03 AUDIO\n    PREGAP 00:01:00\n"
                                         "    INDEX 01 00:05:00\n";
    std::string disc = Medium("a.disc", "--medium cdr74");
    r = Burn(disc, Quote((root_ / "disc.cue").string()) + " --verify");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("verified"), std::string::npos) << r.out;

    std::string cue = Export(disc, "out.cue");
    r = Sh("cd-info --no-header --no-device-info --no-cddb --cue-file " + Quote(cue), true);
    // Track 2's pause (75) lies inside the file; track 3's (75) is made of silence.
    EXPECT_NE(r.out.find("  1: 00:02:00  000000 audio"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  2: 00:05:00  000225 audio"), std::string::npos) << r.out;
    // Track 3 starts at 375 in the file and moves to 450 on the disc, because its PREGAP adds 75
    // sectors that the file does not hold.
    EXPECT_NE(r.out.find("  3: 00:08:00  000450 audio"), std::string::npos) << r.out;
    // The image is 562 whole sectors, as 7.5 seconds make 562.5 and the half is dropped. With the
    // added pause of 75 the lead-out stands at 637, or 787 sectors with the 150 before address 0:
    // 10 seconds and 37 frames.
    EXPECT_NE(r.out.find("170: 00:10:37  000637 leadout"), std::string::npos) << r.out;
    // libcdio reads the CD-TEXT the lead-in carried.
    EXPECT_NE(r.out.find("TITLE: Two"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PERFORMER: Artist"), std::string::npos) << r.out;
    std::string rw = (root_ / "rw.bin").string();
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --leadin-rw " + Quote(rw),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
               " check " + Quote(rw) + " " + Quote(packs),
           true);
    EXPECT_EQ(r.out.rfind("ok 8 ", 0), 0u) << r.out;

    // bchunk's WAVs hold the source's samples: each runs from its INDEX 01 to the next track's
    // first index (pauses are left out).
    r = Sh("cd " + Quote(root_.string()) + " && bchunk -w out.bin out.cue wav", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto samples = [&](const std::string& wav) {
        return Sh("/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                  "sys.stdout.write(w.readframes(w.getnframes()).hex())\" " +
                  Quote((root_ / wav).string()))
            .out;
    };
    auto hexOf = [&](const std::string& file, long bytes) {
        return Sh("/usr/bin/python3 -c \"import sys; d=open(sys.argv[1],'rb').read(); "
                  "sys.stdout.write(d[:" +
                  std::to_string(bytes) + "].hex())\" " + Quote(file))
            .out;
    };
    // Compared as a plain truth value, since a failed string comparison would print both sides,
    // about 700000 hex digits each.
    EXPECT_TRUE(samples("wav01.wav") == hexOf(parts[0], 150 * 2352));
    EXPECT_TRUE(samples("wav02.wav") == hexOf(parts[1], 150 * 2352));
    // The last tone is 187.5 sectors long, so just its first 187 can be on the disc.
    EXPECT_TRUE(samples("wav03.wav") == hexOf(parts[2], 187 * 2352));
}

// More CD-TEXT than one block holds would lose its closing size information: the sheet is
// refused by its line before the drive is touched, and the disc stays blank.
TEST_F(BurnCue, CdTextOfMoreThanOneBlockIsRefusedAndTheDiscStaysBlank) {
    Tones((root_ / "disc.bin").string(), {2});
    // Two blocks of 239 packs each (a long title's), one after the other.
    std::string block = (root_ / "block.cdt").string(), packs = (root_ / "big.cdt").string();
    auto r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
                    " make " + Quote(block) + " Album Artist " + std::string(2800, 'x') +
                    " && cat " + Quote(block) + " " + Quote(block) + " > " + Quote(packs),
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Two blocks of 239 packs of 18 bytes are 8604 bytes, so the file is over the limit by a wide
    // margin.
    ASSERT_GT(fsys::file_size(packs), 8192u);
    std::ofstream(root_ / "big.cue") << "FILE \"disc.bin\" BINARY\n"
                                        "CDTEXTFILE \"big.cdt\"\n"
                                        "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    std::string disc = Medium("a.disc", "--medium cdr74");
    r = Burn(disc, Quote((root_ / "big.cue").string()));
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("line 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CD-TEXT holds more than one block"), std::string::npos) << r.out;
    // Nothing was written: the same sheet without its CD-TEXT still finds a blank disc.
    std::ofstream(root_ / "plain.cue") << "FILE \"disc.bin\" BINARY\n"
                                          "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    r = Burn(disc, Quote((root_ / "plain.cue").string()));
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

// The sheet a ripper writes: comments, the disc's and the tracks' titles and performers. Its
// texts go into the lead-in as CD-TEXT; libcdio reads them from the exported disc, and the packs
// the drive answers READ TOC format 5 with are judged by a reader of the pack format.
TEST_F(BurnCue, SheetTitlesAndPerformersBecomeTheDiscsCdText) {
    Tones((root_ / "disc.bin").string(), {2, 2, 2});
    std::ofstream(root_ / "disc.cue") << "REM GENRE Rock\n"
                                         "REM DATE 2024\n"
                                         "PERFORMER \"Sim Band\"\n"
                                         "TITLE \"Sim Album\"\n"
                                         "FILE \"disc.bin\" BINARY\n"
                                         "  TRACK 01 AUDIO\n"
                                         "    TITLE \"First Song\"\n"
                                         "    PERFORMER \"Sim Band\"\n"
                                         "    SONGWRITER \"A. Writer\"\n"
                                         "    INDEX 01 00:00:00\n"
                                         "  TRACK 02 AUDIO\n"
                                         "    TITLE \"Caf\xC3\xA9 \"Zwei\"\"\n"
                                         "    PERFORMER Sim Band\n"
                                         "    INDEX 01 00:02:00\n"
                                         "  TRACK 03 AUDIO\n"
                                         "    TITLE \"\xEC\x84\xB8\xEB\xB2\x88\xEC\xA7\xB8\"\n"
                                         "    PERFORMER \"Sim Band feat. A Guest Who Has A Rather "
                                         "Long Name\"\n"
                                         "    INDEX 01 00:04:00\n";
    std::string disc = Medium("a.disc", "--medium cdr74");
    auto r = Burn(disc, Quote((root_ / "disc.cue").string()) + " --verify");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("burnt 3 track(s) session-at-once with CD-TEXT"), std::string::npos)
        << r.out;
    // The Korean title is beyond ISO 8859-1: left out, and said by its line.
    EXPECT_NE(r.out.find("disc.cue line 16: CD-TEXT holds ISO 8859-1 characters only: this TITLE "
                         "is left out"),
              std::string::npos)
        << r.out;

    std::string cue = Export(disc, "out.cue");
    r = Sh("cd-info --no-header --no-device-info --no-cddb --cue-file " + Quote(cue), true);
    // The accented title is UTF-8 in the sheet, goes onto the disc as ISO 8859-1 and is expected
    // as UTF-8 again in cd-info's output.
    for (const char* line : {"TITLE: Sim Album", "PERFORMER: Sim Band", "TITLE: First Song",
                             "SONGWRITER: A. Writer", "TITLE: Caf\xC3\xA9 \"Zwei\"",
                             "PERFORMER: Sim Band feat. A Guest Who Has A Rather Long Name"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // burntool ran as a process of its own; from here the test opens the same disc itself, to ask
    // the drive for the packs directly.
    Drives(disc);
    ASSERT_EQ(COMS_Open(), 0u);
    std::vector<std::uint8_t> block(kCdTextBlock);
    {
        MmcClass drive(0, nullptr);
        ASSERT_EQ(drive.ReadCdText(block.data()), 0);
    }
    std::uint16_t length;
    std::memcpy(&length, block.data(), 2);
    // The length does not count its own two bytes but does count the two that follow, so 2 would
    // mean no packs at all. Eight packs, for example, would give 8 * 18 + 2 = 146.
    ASSERT_GT(length, 2u);
    std::string packs = (root_ / "read.cdt").string();
    // The packs begin after the 4-byte header and are length - 2 bytes long. The stream is a
    // temporary, so the file is closed before the script opens it.
    std::ofstream(packs, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data() + 4), length - 2);
    r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
               " read " + Quote(packs),
           true);
    // A kind of text used at all has an entry for the disc and for each track. The title left out
    // of track 3 and the missing songwriters are therefore empty entries, which keep the others on
    // their own track.
    EXPECT_EQ(r.out,
              "TITLE 0 Sim Album\nTITLE 1 First Song\nTITLE 2 Caf\xC3\xA9 \"Zwei\"\nTITLE 3 \n"
              "PERFORMER 0 Sim Band\nPERFORMER 1 Sim Band\nPERFORMER 2 Sim Band\n"
              "PERFORMER 3 Sim Band feat. A Guest Who Has A Rather Long Name\n"
              "SONGWRITER 0 \nSONGWRITER 1 A. Writer\nSONGWRITER 2 \nSONGWRITER 3 \n");
    // The lead-in's R-W sub-channel repeats the same packs.
    std::string rw = (root_ / "rw.bin").string();
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --leadin-rw " + Quote(rw),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
               " check " + Quote(rw) + " " + Quote(packs),
           true);
    EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out;
}

// Where the texts cannot go as the sheet gives them, the user is told what the disc holds.
TEST_F(BurnCue, SheetTextsThatCannotGoAreSaid) {
    Tones((root_ / "disc.bin").string(), {2});
    auto r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cdtext_packs.py") +
                    " make " + Quote((root_ / "file.cdt").string()) + " FromFile Artist One",
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string track = "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    struct Case {
        std::string sheet;
        const char* leadIn;  // the medium's ATIP lead-in start ("" as made)
        bool burns;
        const char* says;
        const char* cdInfo;  // what libcdio reads back, "" for no CD-TEXT
    };
    // The first two sheets burn and differ in what is left out. The last is refused: a pack
    // carries 12 bytes of text, so a title of 3200 characters needs 267 packs by itself.
    const Case cases[] = {
        // A CD-TEXT file and title lines: the file is the CD-TEXT, the lines are left out.
        {"CDTEXTFILE \"file.cdt\"\nTITLE \"Lines\"\n" + track, "", true,
         "the CD-TEXT comes from the CDTEXTFILE of line 1", "TITLE: FromFile"},
        // A drive that takes the sheet only without CD-TEXT (an impossible lead-in start).
        {"TITLE \"Album\"\n" + track, "00:00:00", true,
         "the drive wrote the session without its CD-TEXT", ""},
        // More text than one block's 256 packs: refused before the drive is touched.
        {"TITLE \"" + std::string(3200, 'x') + "\"\n" + track, "", false,
         "CD-TEXT packs, a disc holds 256: shorten them", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::ofstream(root_ / "disc.cue") << c.sheet;
        std::string disc = Medium("c.disc", "--medium cdr74");
        // An empty string leaves the medium's lead-in start as it was made.
        if (*c.leadIn) {
            ASSERT_EQ(Sh("sed -i 's/^leadin .*/leadin " + std::string(c.leadIn) + "/' " +
                         Quote(disc + "/state"))
                          .exitCode,
                      0);
        }
        r = Burn(disc, Quote((root_ / "disc.cue").string()) + " --verify");
        // Leaving texts out is reported but is not a failure: burntool still exits with 0 in the
        // first two cases.
        EXPECT_EQ(r.exitCode == 0, c.burns) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // This branch has to come first: the refused case has a null cdInfo, which the next
        // condition would read through.
        if (!c.burns) {
            r = Sh(std::string(TALMO_MMCSIM_TOOL) + " show " + Quote(disc), true);
            EXPECT_NE(r.out.find("disc empty"), std::string::npos) << r.out;
        } else if (*c.cdInfo) {
            EXPECT_NE(r.out.find("with CD-TEXT"), std::string::npos) << r.out;
            r = Sh("cd-info --no-header --no-device-info --no-cddb --cue-file " +
                       Quote(Export(disc, "out.cue")),
                   true);
            EXPECT_NE(r.out.find(c.cdInfo), std::string::npos) << r.out;
            // The title from the sheet's own lines must not appear beside the one from the file.
            EXPECT_EQ(r.out.find("TITLE: Lines"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("with CD-TEXT"), std::string::npos) << r.out;
        }
        fsys::remove_all(disc);
    }
}

TEST_F(BurnCue, DataAndAudioSheetGivesBackTheImage) {
    fsys::create_directories(root_ / "tree");
    std::string big(200000, '\0');
    // The second term keeps neighbouring sectors different. With i * 13 alone the low byte would
    // repeat every 256 bytes and all sectors would be alike, so a swapped or repeated sector would
    // go unseen.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 13 + i / 5);
    std::ofstream(root_ / "tree" / "big.bin", std::ios::binary) << big;
    std::string iso = (root_ / "data.iso").string();
    ASSERT_EQ(
        Sh("genisoimage -quiet -J -o " + Quote(iso) + " " + Quote((root_ / "tree").string()), true)
            .exitCode,
        0);
    Tones((root_ / "audio.bin").string(), {2});
    // Times count from the start of the FILE they stand under, so track 2 also begins at 00:00:00.
    // Its two seconds of PREGAP are in neither file.
    std::ofstream(root_ / "mixed.cue") << "FILE \"data.iso\" BINARY\n"
                                          "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                          "FILE \"audio.bin\" BINARY\n"
                                          "  TRACK 02 AUDIO\n    PREGAP 00:02:00\n"
                                          "    INDEX 01 00:00:00\n";
    std::string disc = Medium("m.disc", "--medium cdr74");
    auto r = Burn(disc, Quote((root_ / "mixed.cue").string()) + " --verify");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string cue = Export(disc, "out.cue");
    // The image's length in sectors, which is also the length of the data track that the sector
    // check below goes through.
    auto sectors = static_cast<long>(fsys::file_size(iso) / 2048);
    r = Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/cd_sector.py") + " " +
               Quote((root_ / "out.bin").string()) + " 0 " + std::to_string(sectors) + " 0",
           true);
    EXPECT_EQ(r.out, "ok " + std::to_string(sectors) + "\n");
    r = Sh("cd " + Quote(root_.string()) + " && bchunk out.bin out.cue chunk", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // cmp also fails when one file is longer, so the data track must hold the image exactly, with
    // no pause sectors at its end.
    EXPECT_EQ(
        Sh("cmp " + Quote(iso) + " " + Quote((root_ / "chunk01.iso").string()), true).exitCode, 0);
    r = Sh("cd-info --no-header --no-device-info --no-cddb --cue-file " + Quote(cue), true);
    EXPECT_NE(r.out.find("  1: 00:02:00  000000 data"), std::string::npos) << r.out;
    // The start of the audio depends on the size genisoimage gave the image, so just the presence
    // of an audio track is checked.
    EXPECT_NE(r.out.find(" audio "), std::string::npos) << r.out;
}

TEST_F(BurnCue, SheetLinesItCannotTakeAreRefusedByName) {
    Tones((root_ / "a.bin").string(), {1});
    struct Case {
        const char* sheet;
        const char* says;
    };
    // The first message repeats the refused line with its indentation, hence the run of spaces.
    // The last fault is something missing from the whole track, so the message names the track and
    // no line.
    const Case cases[] = {
        {"FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    FLAGS DCP\n    INDEX 01 00:00:00\n",
         "line 3: not supported:     FLAGS DCP"},
        {"FILE \"a.bin\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "line 1: only BINARY files are supported"},
        {"FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n",
         "line 2: track type not supported"},
        {"FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n", "track 1 has no INDEX 01"},
    };
    // One disc serves all the cases, because none of them may write to it; the check after the
    // loop then covers them all.
    std::string disc = Medium("r.disc", "--medium cdr74");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::ofstream(root_ / "r.cue") << c.sheet;
        auto r = Burn(disc, Quote((root_ / "r.cue").string()));
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    auto r = Sh(std::string(TALMO_MMCSIM_TOOL) + " show " + Quote(disc), true);
    EXPECT_NE(r.out.find("disc empty"), std::string::npos) << r.out;
}

TEST_F(BurnCue, DriveFaultsExitNonZeroAndTestWritesStoreNothing) {
    Tones((root_ / "a.bin").string(), {4});
    std::ofstream(root_ / "a.cue") << "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n"
                                      "    INDEX 01 00:00:00\n";
    std::string sheet = Quote((root_ / "a.cue").string());
    struct Case {
        const char* faults;
        const char* says;
        bool ok;
    };
    // The first three faults must end the burn with a failure. The last is a drive that is busy
    // for a while, which burntool has to wait out and then finish as usual.
    const Case cases[] = {
        {"sense 2a 03 0c 09 from=100", "Write failed: WRITE ERROR \xE2\x80\x93 LOSS OF STREAMING",
         false},
        {"sense * 02 3a 00 from=40 to=100000000 times=0", "MEDIUM NOT PRESENT", false},
        {"powerloss 120", "failed", false},
        {"busy 3", "verified", true},
    };
    // The second mode begins with a space because it is appended directly to the other arguments.
    const char* modes[] = {"", " --raw"};
    for (const char* mode : modes)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.faults) + mode);
            std::string disc = Medium("f.disc", "--medium cdr74");
            // The faults are read from a file in the medium's directory, so it has to be in place
            // before burntool opens the disc.
            std::ofstream(fsys::path(disc) / "faults") << c.faults << "\n";
            auto r = Burn(disc, sheet + " --verify" + mode);
            EXPECT_EQ(r.exitCode == 0, c.ok) << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            // A failed burn must not also print a message of success for the writing or the
            // verifying.
            if (!c.ok) {
                EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("burnt "), std::string::npos) << r.out;
            }
            fsys::remove_all(disc);
        }
    std::string disc = Medium("t.disc", "--medium cdr74");
    // A test write goes through the whole session and exits with 0, yet the disc must still be
    // empty afterwards.
    auto r = Burn(disc, sheet + " --test");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("nothing was stored"), std::string::npos) << r.out;
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " show " + Quote(disc), true);
    EXPECT_NE(r.out.find("disc empty"), std::string::npos) << r.out;
}

// Opt-in: TALMO_REAL_DRIVE=/dev/sr0 with a CD-RW in it (never in CI). Writes and blanks the disc.
TEST_F(BurnCue, RealDriveFolderSessionsThenBlank) {
    const char* dev = std::getenv("TALMO_REAL_DRIVE");
    if (!dev) GTEST_SKIP() << "TALMO_REAL_DRIVE is not set";
    // Takes away the simulated disc that burntool would otherwise be pointed at, since the child
    // processes inherit this environment.
    unsetenv("TALMO_MMCSIM");
    auto tree = root_ / "folder";
    fsys::create_directories(tree);
    std::ofstream(tree / "first.txt") << "first session";
    auto r = Sh(std::string(TALMO_BURNTOOL) + " burn " + Quote(tree.string()) + " --verify", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The folder now holds both files, and the second burn has to go onto the disc after the first
    // session without losing it.
    std::ofstream(tree / "second.txt") << "second session";
    r = Sh(std::string(TALMO_BURNTOOL) + " burn " + Quote(tree.string()) + " --verify", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Sh("isoinfo -J -f -i " + Quote(dev), true);
    EXPECT_NE(r.out.find("/first.txt"), std::string::npos) << r.out;
    // The listing is read from the device itself and must show the files of both sessions
    // together.
    EXPECT_NE(r.out.find("/second.txt"), std::string::npos) << r.out;
    r = Sh(std::string(TALMO_BURNTOOL) + " blank", true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
}  // namespace talmo::burn
