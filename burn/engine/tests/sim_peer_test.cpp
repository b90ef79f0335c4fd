// The simulated drive judged by independent peers (genisoimage, sox, cd-info, cmp, sg_inq), and
// burntool's drive list.
#include <cstring>

#include "engine_fixture.h"
#include "mmc_class.h"

namespace talmo::burn {
namespace {

using talmo::iso::test::Lines;
using talmo::iso::test::Quote;
using test::EngineTest;
using test::Sh;
namespace fsys = std::filesystem;

// The common form that cd-info's listing and the drive's TOC are both reduced to, so that whole
// lists compare with ==. The lead-out sits in the list as an entry of its own, numbered 170.
struct TocTrack {
    int number;
    std::int64_t lba;
    bool data;
    bool operator==(const TocTrack&) const = default;
};

// Lets gtest print a list that doesn't match: track 2, audio, at sector 450 comes out as 2@450a.
std::ostream& operator<<(std::ostream& o, const TocTrack& t) {
    return o << t.number << "@" << t.lba << (t.data ? "d" : "a");
}

// cd-info's track list ("  2: 00:08:00  000450 audio ..."); the lead-out comes as track 170.
std::vector<TocTrack> CdInfoTracks(const std::string& cue) {
    // The exit code isn't looked at: a cd-info that fails gives no track lines and so a short or
    // empty list. Callers therefore assert the size before they compare, or two empty lists would
    // pass as equal.
    auto r =
        Sh("cd-info --no-header --no-device-info --no-cddb --no-analyze --cue-file " + Quote(cue));
    std::vector<TocTrack> out;
    for (const auto& line : Lines(r.out)) {
        int number, m, s, f;
        long long lsn;
        char type[16];
        // A line counts as a track when all six fields convert, which drops headings and other
        // text. The time is read just to get past it; the sector number is what is kept. 00:08:00
        // is 600 frames, less the 150 before sector 0, hence 450. %15s leaves room for the
        // terminator in type.
        if (std::sscanf(line.c_str(), " %d: %d:%d:%d %lld %15s", &number, &m, &s, &f, &lsn, type) ==
            6)
            out.push_back({number, lsn, std::string(type) == "data"});
    }
    return out;
}

// READ TOC format 0 in LBA form through the engine's transport.
std::vector<TocTrack> EngineToc() {
    CommandBlock b{};
    b.length = 10;
    b.cdb[0] = 0x43;
    // Bytes 7 and 8 give the allocation length, 0x0324 = 804: a 4-byte header and 100 descriptors
    // of 8 bytes, enough for 99 tracks and the lead-out. Byte 1 stays zero, so the addresses come
    // as LBAs and not as minutes, seconds and frames.
    b.cdb[7] = 0x03;
    b.cdb[8] = 0x24;
    std::uint8_t toc[804] = {};
    std::uint32_t len = sizeof toc;
    std::vector<TocTrack> out;
    if (!COMS_CmdIn(0, &b, nullptr, nullptr, toc, &len)) return out;
    // The length field doesn't count its own two bytes, hence the 2. Two tracks and a lead-out
    // report 2 + 3 * 8 = 26, so total is 28 and the loop stops at offsets 4, 12 and 20. The
    // minimum with len keeps a large reported length from running past the buffer.
    std::size_t total = std::min<std::size_t>(((toc[0] << 8) | toc[1]) + 2u, len);
    for (std::size_t at = 4; at + 8 <= total; at += 8) {
        const std::uint8_t* d = toc + at;
        std::int32_t lba = static_cast<std::int32_t>((std::uint32_t(d[4]) << 24) | (d[5] << 16) |
                                                     (d[6] << 8) | d[7]);
        // The lead-out's number 0xAA is 170 in decimal, the number cd-info prints. Bit 2 of the
        // control nibble marks a data track; it is taken for the lead-out as well, so this reader
        // matches cd-info where the lead-out's control has that bit clear.
        out.push_back({d[2] == 0xAA ? 170 : d[2], lba, (d[1] & 0x04) != 0});
    }
    return out;
}

class SimPeers : public EngineTest {};

// Takes an image through the simulator and back out: genisoimage makes it, the disc is pressed
// from it, the flat export must equal it byte for byte, and the engine then reads one sector of
// the same disc.
TEST_F(SimPeers, PressedFromAnImageExportsTheSameBytes) {
    fsys::create_directories(root_ / "tree" / "docs");
    std::ofstream(root_ / "tree" / "a.txt") << "alpha";
    // 5000 bytes fill two sectors of 2048 and part of a third, so the padding of a last sector is
    // compared too.
    std::ofstream(root_ / "tree" / "docs" / "b.bin") << std::string(5000, 'b');
    std::string image = (root_ / "in.iso").string();
    auto r =
        Sh("genisoimage -quiet -J -R -o " + Quote(image) + " " + Quote((root_ / "tree").string()),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string disc = Medium("pressed.disc", "--from " + Quote(image));
    std::string flat = (root_ / "out.iso").string();
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --flat " + Quote(flat),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Sh("cmp " + Quote(image) + " " + Quote(flat), true).exitCode, 0);

    // The engine reads the volume descriptor through the transport.
    Drives(disc);
    ASSERT_EQ(COMS_Open(), 0u);
    CommandBlock b{};
    b.length = 10;
    // READ(10): bytes 2 to 5 hold the address and bytes 7 and 8 the sector count, high byte first.
    // Sector 16 is where ISO 9660 puts its first volume descriptor, after 16 sectors of system
    // area.
    b.cdb[0] = 0x28;
    b.cdb[5] = 16;
    b.cdb[8] = 1;
    std::uint8_t sector[2048];
    std::uint32_t len = sizeof sector;
    // Success is 1 here, while COMS_Open above returns 0 for it.
    ASSERT_EQ(COMS_CmdIn(0, &b, nullptr, nullptr, sector, &len), 1u);
    EXPECT_EQ(len, 2048u);
    // Type 1 marks the primary volume descriptor, followed by the standard's identifier. The
    // literal is in two pieces because a hex escape takes in as many hex digits as follow: in one
    // piece, the C and D of CD001 would become part of the number.
    EXPECT_EQ(std::memcmp(sector,
                          "\x01"
                          "CD001",
                          6),
              0);
}

TEST_F(SimPeers, PressedFromACueSheetShowsCdInfosTracks) {
    // A data track of raw sectors, then two audio tracks made by sox, the second with a pause
    // held in the file (INDEX 00).
    std::string bin = (root_ / "mixed.bin").string();
    {
        // The enclosing block closes the stream, and so flushes it, before sox appends to the same
        // file from another process.
        std::ofstream out(bin, std::ios::binary);
        std::string sector(2352, '\0');
        for (int i = 0; i < 300; ++i) {
            // User data starts at byte 16 of a raw Mode 1 sector, after 12 bytes of sync and 4 of
            // header. Those and the bytes after the user data stay zero here.
            std::memset(&sector[16], 'A' + i % 26, 2048);
            out.write(sector.data(), 2352);
        }
    }
    // The order matters, since both runs append. At 2352 bytes a sector, 2 seconds of stereo
    // 16-bit sound are 352800 bytes or 150 sectors, and 3.6 seconds are 270. With the 300 data
    // sectors the file ends at sector 720.
    for (const char* tone : {"synth 2 sine 440", "synth 3.6 sine 660"}) {
        auto r = Sh("sox -n -r 44100 -c 2 -b 16 -e signed -t raw - " + std::string(tone) + " >> " +
                        Quote(bin),
                    true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }
    std::string cue = (root_ / "mixed.cue").string();
    // At 75 frames a second, track 2 has its pause at 300 and its start at 450, and track 3 starts
    // at 6 * 75 + 50 = 500. These are positions in the one file, so moving them means checking
    // them against the lengths made above.
    std::ofstream(cue) << "FILE \"mixed.bin\" BINARY\n"
                          "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                          "  TRACK 02 AUDIO\n    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n"
                          "  TRACK 03 AUDIO\n    INDEX 01 00:06:50\n";
    auto expected = CdInfoTracks(cue);
    // Three tracks and the lead-out. The assertion also makes sure that cd-info really read the
    // sheet before its answer is used as the measure.
    ASSERT_EQ(expected.size(), 4u);
    std::string disc = Medium("mixed.disc", "--from " + Quote(cue));
    Drives(disc);
    ASSERT_EQ(COMS_Open(), 0u);
    EXPECT_EQ(EngineToc(), expected);

    // The exported sheet is read by cd-info as the original was.
    COMS_Close();
    // The engine lets go of the disc before the tool, a separate process, works on the same
    // directory.
    ResetTransport();
    std::string exported = (root_ / "export" / "again.cue").string();
    fsys::create_directories(root_ / "export");
    auto r =
        Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --cue " + Quote(exported),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Compares with cd-info's reading of the first sheet and not with its text, so the exported
    // sheet may be worded or laid out differently as long as the track starts and types agree.
    EXPECT_EQ(CdInfoTracks(exported), expected);
}

TEST_F(SimPeers, BadCueSheetIsRefusedByLine) {
    std::string cue = (root_ / "bad.cue").string();
    // The data file exists and holds four whole raw sectors, which leaves the unknown mode on the
    // sheet's second line as the thing to refuse.
    std::ofstream(root_ / "x.bin") << std::string(2352 * 4, '\0');
    std::ofstream(cue) << "FILE \"x.bin\" BINARY\n  TRACK 01 MODE9/2352\n";
    auto r = Sh(std::string(TALMO_MMCSIM_TOOL) + " new " + Quote((root_ / "bad.disc").string()) +
                    " --from " + Quote(cue),
                true);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("line 2"), std::string::npos) << r.out;
    // state is the file that describes a medium in its directory; its absence shows that the
    // refusal left no half-made disc behind.
    EXPECT_FALSE(fsys::exists(root_ / "bad.disc" / "state"));
}

TEST_F(SimPeers, BurntoolListsTheDrives) {
    std::string a = Medium("a.disc", "--medium cdr74");
    std::string b = Medium("b.disc", "--medium cdrw");
    std::string log = (root_ / "tool.log").string();
    // Entries are parted by semicolons and carry their options after colons. The whole value is
    // quoted as one word, because a bare semicolon would end the shell command.
    auto r = Sh("TALMO_MMCSIM=" + Quote(a + ";" + b + ":drive=reader:letter=E") + " " +
                    TALMO_BURNTOOL + " drives --log " + Quote(log),
                true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The numbers don't follow the order in the variable: the recorder is named first there, yet
    // is listed as 1 with letter R, after the reader that was given letter E.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "0 E: type 5 <TALMOSIMSIM CD-ROM      1.00> IDE//USB",
                                "1 R: type 5 <TALMOSIMSIM CD/DVD-RW   3.10> IDE//USB",
                            }));
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("COMS_Open: Afs opened"), std::string::npos);
    EXPECT_NE(text.find("INQ device 01 <TALMOSIMSIM CD/DVD-RW   3.10>"), std::string::npos);
    // The expected line is 19 characters long with its newline. Finding it at the very end shows
    // that the log was closed in order and that nothing was written after it.
    EXPECT_EQ(text.substr(text.size() - 19), "Debug log stopped.\n");

    r = Sh("TALMO_MMCSIM= " + std::string(TALMO_BURNTOOL) + " drives", true);
    EXPECT_EQ(r.out, "no drives\n");
}

// READ TOC format 0 and 1 through the drive class, addresses in host order.
std::vector<TocTrack> DriveToc(MmcClass& drive, std::int64_t* lastSessionStart = nullptr) {
    std::uint8_t toc[804];
    std::vector<TocTrack> out;
    // ReadToc returns 0 on success, unlike COMS_CmdIn. The buffer isn't cleared beforehand, so it
    // must not be looked at after a failure; the empty list then fails the caller's comparison.
    if (drive.ReadToc(toc) != 0) return out;
    std::uint16_t length;
    // Length and addresses are already in host order here, so they are copied as they stand, where
    // EngineToc has to assemble them from big-endian bytes.
    std::memcpy(&length, toc, 2);
    for (std::size_t at = 4; at + 8 <= std::min<std::size_t>(length + 2u, 804); at += 8) {
        std::int32_t lba;
        std::memcpy(&lba, toc + at + 4, 4);
        // cd-info gives the lead-out no track type.
        bool leadOut = toc[at + 2] == 0xAA;
        // The data bit has to be masked for the lead-out: after a data track its control is 4 as
        // well, and the entry would then differ from cd-info's, whose type isn't "data".
        out.push_back({leadOut ? 170 : toc[at + 2], lba, !leadOut && (toc[at + 1] & 0x04)});
    }
    // A 4-byte header and one 8-byte descriptor. The address is in the descriptor's last four
    // bytes, at 4 + 4 = 8. When the call fails the caller's value is left alone, so a preset of -1
    // shows it.
    std::uint8_t session[12];
    if (lastSessionStart && drive.ReadSessionInfo(session) == 0) {
        std::int32_t lba;
        std::memcpy(&lba, session + 8, 4);
        *lastSessionStart = lba;
    }
    return out;
}

// Checks the drive class's TOC against cd-info, then burntool's read against the image. The disc
// is pressed from raw sectors but read back as 2048-byte user data, so the comparison also shows
// that the 16 bytes in front and the bytes after are taken off.
TEST_F(SimPeers, DriveClassTocAndBurntoolReadMatchThePeers) {
    std::ofstream(root_ / "a.txt") << std::string(70000, 'a');
    std::string image = (root_ / "in.iso").string();
    auto r = Sh(
        "genisoimage -quiet -J -o " + Quote(image) + " " + Quote((root_ / "a.txt").string()), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::uintmax_t sectors = fsys::file_size(image) / 2048;
    // The image as raw Mode 1 sectors (cd-info reads 2352-byte blocks only), user data at 16.
    std::string bin = (root_ / "in.bin").string();
    {
        std::ifstream in(image, std::ios::binary);
        std::ofstream out(bin, std::ios::binary);
        std::string raw(2352, '\0');
        for (std::uintmax_t i = 0; i < sectors; ++i) {
            in.read(&raw[16], 2048);
            out.write(raw.data(), 2352);
        }
    }
    std::string cue = (root_ / "in.cue").string();
    std::ofstream(cue) << "FILE \"in.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    auto expected = CdInfoTracks(cue);
    // One data track and the lead-out.
    ASSERT_EQ(expected.size(), 2u);
    std::string disc = Medium("pressed.disc", "--from " + Quote(cue));
    Drives(disc);
    ASSERT_EQ(COMS_Open(), 0u);
    {
        // The block ends the drive object before COMS_Close takes the transport away.
        MmcClass drive(0, nullptr);
        std::int64_t sessionStart = -1;
        EXPECT_EQ(DriveToc(drive, &sessionStart), expected);
        EXPECT_EQ(sessionStart, 0);
    }
    COMS_Close();
    ResetTransport();

    std::string out = (root_ / "back.iso").string();
    // burntool runs as its own process and learns of the simulated drive through the environment,
    // so this goes in front of each command.
    std::string env = "TALMO_MMCSIM=" + Quote(disc) + " ";
    r = Sh(env + TALMO_BURNTOOL + " read 0 " + std::to_string(sectors) + " " + Quote(out), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Sh("cmp " + Quote(image) + " " + Quote(out), true).exitCode, 0);
    // A read past the end of the disc fails and leaves no partial file.
    std::string past = (root_ / "past.iso").string();
    r = Sh(env + TALMO_BURNTOOL + " read 0 " + std::to_string(sectors + 100) + " " + Quote(past),
           true);
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_FALSE(fsys::exists(past));
    // Audio reads of a data track fail, and an unlisted size is refused before any command.
    r = Sh(env + TALMO_BURNTOOL + " read 0 4 " + Quote(out) + " --kind 1 --size 2352", true);
    EXPECT_NE(r.exitCode, 0);
    r = Sh(env + TALMO_BURNTOOL + " read 0 4 " + Quote(out) + " --kind 2 --size 2340", true);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("not supported"), std::string::npos) << r.out;

    r = Sh(env + TALMO_BURNTOOL + " info", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Profile 0008 is MMC's number for a read-only CD, which fits a pressed disc: complete, one
    // session, not erasable.
    for (const char* line :
         {"current profile: 0008", "toc: tracks 1..1", "  track 01 control 4 lba 0",
          "disc: complete, last session complete, not erasable, sessions 1, tracks 1..1"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The single track starts at 0, so the lead-out's address equals the number of sectors in the
    // image.
    EXPECT_NE(r.out.find("lead-out aa control 4 lba " + std::to_string(sectors)), std::string::npos)
        << r.out;
}

// The same comparison for audio with a pause. The 4-second tone is 300 sectors; track 2 has INDEX
// 00 at 150 and INDEX 01 at 2 * 75 + 40 = 190. The TOC must give 190, the start of the music and
// not of the pause, and the lead-out at 300.
TEST_F(SimPeers, PressedCueSheetTocThroughTheDriveClass) {
    std::string bin = (root_ / "two.bin").string();
    auto r =
        Sh("sox -n -r 44100 -c 2 -b 16 -e signed -t raw " + Quote(bin) + " synth 4 sine 440", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string cue = (root_ / "two.cue").string();
    std::ofstream(cue) << "FILE \"two.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                          "  TRACK 02 AUDIO\n    INDEX 00 00:02:00\n    INDEX 01 00:02:40\n";
    auto expected = CdInfoTracks(cue);
    ASSERT_EQ(expected.size(), 3u);
    Drives(Medium("two.disc", "--from " + Quote(cue)));
    ASSERT_EQ(COMS_Open(), 0u);
    MmcClass drive(0, nullptr);
    EXPECT_EQ(DriveToc(drive), expected);
}

TEST_F(SimPeers, BurntoolBlanksEjectsAndLoads) {
    std::string disc = Medium("rw.disc", "--medium cdrw");
    std::string env = "TALMO_MMCSIM=" + Quote(disc) + " ";
    auto r = Sh(env + TALMO_BURNTOOL + " blank --minimal", true);
    // The Sh calls in this test each start a new process, so what passes from one command to the
    // next is what the disc directory holds.
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "blanked (minimal)\n");
    // The tray's state lives in the drive, not on the medium: each run finds it closed.
    EXPECT_EQ(Sh(env + TALMO_BURNTOOL + " eject", true).exitCode, 0);
    EXPECT_EQ(Sh(env + TALMO_BURNTOOL + " load", true).exitCode, 0);
    r = Sh(env + TALMO_BURNTOOL + " info", true);
    EXPECT_NE(r.out.find("unit: ready"), std::string::npos) << r.out;
    // A CD-R cannot be blanked.
    std::string once = Medium("r.disc", "--medium cdr74");
    r = Sh("TALMO_MMCSIM=" + Quote(once) + " " + TALMO_BURNTOOL + " blank", true);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(Sh("TALMO_MMCSIM= " + std::string(TALMO_BURNTOOL) + " info", true).exitCode, 1);
}

// Shares one image and one way to start a burn among the tests below, which judge the result by
// exporting the disc and giving it to other programs.
class BurnImage : public EngineTest {
  protected:
    // A genisoimage image of a few files.
    std::string Image() {
        fsys::create_directories(root_ / "tree" / "sub");
        std::ofstream(root_ / "tree" / "one.txt") << "one";
        std::string big(300000, '\0');
        // The i / 7 term keeps sectors from looking alike. i * 31 alone repeats after 256 bytes
        // and so would be the same in each sector; over 2048 bytes i / 7 grows by 292 or 293,
        // which shifts the values by 36 or 37. Swapped or repeated sectors thus show up in cmp.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 31 + i / 7);
        std::ofstream(root_ / "tree" / "sub" / "big.bin", std::ios::binary) << big;
        std::string image = (root_ / "in.iso").string();
        auto r = Sh(
            "genisoimage -quiet -J -R -o " + Quote(image) + " " + Quote((root_ / "tree").string()),
            true);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
        // used in a function that returns a string.
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return image;
    }
    // args goes to the shell as given, so callers quote their paths. Nothing is checked here: some
    // tests want the burn to fail.
    talmo::iso::test::RunResult Burn(const std::string& disc, const std::string& args) {
        return Sh("TALMO_MMCSIM=" + Quote(disc) + " " + TALMO_BURNTOOL + " burn " + args, true);
    }
};

TEST_F(BurnImage, CdRecordableReadsBackAsTheImage) {
    std::string image = Image();
    std::string disc = Medium("cdr.disc", "--medium cdr74");
    // --verify is burntool's own check; the export and cmp below repeat it without relying on
    // burntool.
    auto r = Burn(disc, Quote(image) + " --verify --speed 16 --burnproof");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("verified"), std::string::npos) << r.out;
    std::string flat = (root_ / "out.iso").string();
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --flat " + Quote(flat),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Sh("cmp " + Quote(image) + " " + Quote(flat), true).exitCode, 0);
    r = Sh("isoinfo -d -i " + Quote(flat), true);
    EXPECT_NE(r.out.find("CD-ROM is in ISO 9660 format"), std::string::npos) << r.out;
    r = Sh("xorriso -indev " + Quote(flat) + " -find / 2>/dev/null", false);
    // The lower-case name comes from the Rock Ridge data that -R wrote, so finding it shows that
    // this tree survived as well.
    EXPECT_NE(r.out.find("'/sub/big.bin'"), std::string::npos) << r.out;
    // The session is closed for good: a second burn finds no blank track.
    r = Burn(disc, Quote(image));
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(BurnImage, PacketCdRwAndDvdsReadBackAsTheImage) {
    std::string image = Image();
    auto size = fsys::file_size(image);
    std::string profile = (root_ / "dvd.profile").string();
    // The first drive lists profile 0011 (DVD-R), the second just the CD profiles and 001a
    // (DVD+RW). The burn command is the same for all cases, so the drive and medium decide how the
    // disc is written.
    std::ofstream(profile) << "vendor TALMOSIM\nproduct SIM DVD WRITER\nrevision 1.00\nmmc 3\n"
                              "profiles 0008 0009 000a 0011 0013 0014 001a\n"
                              "feature 002f 42 00 00 00\n";
    std::string plus = (root_ / "plus.profile").string();
    std::ofstream(plus) << "vendor TALMOSIM\nproduct SIM DVD+RW\nrevision 1.00\nmmc 3\n"
                           "profiles 0008 0009 000a 001a\nfeature 002a 01 00 00 00\n";
    // drive is appended to the disc's path in TALMO_MMCSIM and is empty for the default drive.
    // packets asks for a packet format before the burn. says is the part of the output that tells
    // which way of writing was taken.
    struct Case {
        const char* medium;
        std::string drive;
        bool packets;
        const char* says;
    };
    const Case cases[] = {
        {"cdrw", "", true, "in packets of 16"},
        {"dvdr", ":drive=@" + profile, false, "DVD-R/RW"},
        {"dvd+rw", ":drive=@" + plus, false, "DVD+RW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.medium);
        std::string disc = Medium(c.medium, std::string("--medium ") + c.medium);
        std::string env = "TALMO_MMCSIM=" + Quote(disc + c.drive) + " ";
        if (c.packets) {
            // A small disc, so that formatting the whole of it stays quick.
            auto r = Sh("sed -i 's/^capacity .*/capacity 3000/' " + Quote(disc + "/state"), true);
            ASSERT_EQ(r.exitCode, 0) << r.out;
            r = Sh(env + TALMO_BURNTOOL + " format-packets --packet 16", true);
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }
        auto r = Sh(env + TALMO_BURNTOOL + " burn " + Quote(image) + " --verify", true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        std::string flat = (root_ / (std::string(c.medium) + ".iso")).string();
        r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --flat " + Quote(flat),
               true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // A packet track runs on past the image: the image is its start.
        EXPECT_EQ(
            Sh("cmp -n " + std::to_string(size) + " " + Quote(image) + " " + Quote(flat), true)
                .exitCode,
            0);
        r = Sh("isoinfo -d -i " + Quote(flat), true);
        EXPECT_NE(r.out.find("ISO 9660"), std::string::npos) << r.out;
        r = Sh("xorriso -indev " + Quote(flat) + " -find / 2>/dev/null", false);
        EXPECT_NE(r.out.find("'/sub/big.bin'"), std::string::npos) << r.out;
    }
}

TEST_F(BurnImage, FolderBecomesADataSessionAndVerifies) {
    auto tree = root_ / "folder";
    fsys::create_directories(tree / "docs");
    std::ofstream(tree / "a.txt") << "alpha";
    std::ofstream(tree / "docs" / "b.bin", std::ios::binary) << std::string(70000, 'b');
    // A link is neither followed nor stored: the tool must say that it skips it, count two files
    // and not three, and leave the name off the disc.
    fsys::create_symlink(tree / "a.txt", tree / "link.txt");
    std::string disc = Medium("data.disc", "--medium cdr74");
    std::string env = "TALMO_MMCSIM=" + Quote(disc) + " ";
    auto r = Sh(env + TALMO_BURNTOOL + " burn " + Quote(tree.string()) + " --verify", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("skipping"), std::string::npos) << r.out;  // the link
    EXPECT_NE(r.out.find("2 files written, verified"), std::string::npos) << r.out;
    std::string flat = (root_ / "data.iso").string();
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --flat " + Quote(flat),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // -J reads the Joliet tree and -f prints whole paths, so the names appear as they were in the
    // folder.
    r = Sh("isoinfo -J -f -i " + Quote(flat), true);
    EXPECT_NE(r.out.find("/docs/b.bin"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("link.txt"), std::string::npos) << r.out;

    // A second run carries the first session's files over.
    std::ofstream(tree / "c.txt") << "gamma";
    fsys::remove(tree / "link.txt");
    fsys::remove(tree / "a.txt");
    fsys::remove_all(tree / "docs");
    r = Sh(env + TALMO_BURNTOOL + " burn " + Quote(tree.string()) + " --verify", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("carrying over"), std::string::npos) << r.out;
}

// A folder's disc is named after the folder: ISO 9660 d-characters in the primary volume
// descriptor, the name itself (16 characters at most) in the Joliet one, as isoinfo and pycdlib
// read them. A name longer than Joliet's 64 characters keeps its extension, is said, and the
// file verifies under it.
TEST_F(BurnImage, FolderNamesTheVolumeAndSaysItsShortenedNames) {
    const std::string longName =
        "An extremely long file name written by someone who likes to "
        "describe every single thing in full.txt";
    ASSERT_GT(longName.size(), 64u);
    struct Case {
        const char* folder;
        const char* primary;
        const char* joliet;
    };
    // The primary name is in capitals, with an underscore for each character that isn't allowed,
    // cut at 32: the second case ends in THE_LONG at exactly that length. The last folder name is
    // two characters of three UTF-8 bytes each and gives two underscores, so the replacement goes
    // by character and not by byte.
    const Case cases[] = {
        {"My Music 2026", "MY_MUSIC_2026", "My Music 2026"},
        {"Rock & Roll (Best Of) - the long folder name", "ROCK___ROLL__BEST_OF____THE_LONG",
         "Rock & Roll (Bes"},
        {"\xEC\x9D\x8C\xEC\x95\x85", "__", "\xEC\x9D\x8C\xEC\x95\x85"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto tree = root_ / c.folder;
        fsys::create_directories(tree);
        std::ofstream(tree / longName) << "long";
        std::ofstream(tree / "short.txt") << "short";
        std::string disc = Medium("v.disc", "--medium cdr74");
        // The slash at the end is deliberate: the volume must still get the folder's name and not
        // an empty last path component.
        auto r = Burn(disc, Quote(tree.string() + "/") + " --verify");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("2 files written, verified"), std::string::npos) << r.out;
        // 60 characters and the 4 of the extension make 64. The cut falls right after "likes to ",
        // so the shortened name has a blank before .txt.
        const std::string cut = longName.substr(0, 60) + ".txt";
        EXPECT_NE(r.out.find("shortened in the Joliet tree (64 characters at most): /" + longName +
                             " -> /" + cut),
                  std::string::npos)
            << r.out;
        // A name that fits must not be mentioned at all.
        EXPECT_EQ(r.out.find("short.txt"), std::string::npos) << r.out;
        std::string flat = (root_ / "v.iso").string();
        r = Sh(std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc) + " --flat " + Quote(flat),
               true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        r = Sh("isoinfo -d -i " + Quote(flat), true);
        EXPECT_NE(r.out.find("Volume id: " + std::string(c.primary) + "\n"), std::string::npos)
            << r.out;
        // pycdlib gives the raw fields: Joliet text is UTF-16 with the high byte first, and rstrip
        // takes off the padding. The listing starts with the two dot entries, then the files in
        // code order, each with its version ;1.
        r = Sh(
            "/usr/bin/python3 -c \"import pycdlib,sys; i=pycdlib.PyCdlib(); i.open(sys.argv[1]); "
            "print(i.pvd.volume_identifier.decode('ascii').rstrip()); "
            "print(i.joliet_vd.volume_identifier.decode('utf-16-be').rstrip()); "
            "[print(c.file_identifier().decode('utf-16-be')) for c in "
            "i.list_children(joliet_path='/')]\" " +
                Quote(flat),
            true);
        EXPECT_EQ(r.out, std::string(c.primary) + "\n" + c.joliet + "\n.\n..\n" + cut + ";1\n" +
                             "short.txt;1\n");
        // The next case makes a disc of the same name, so this one has to go first.
        fsys::remove_all(disc);
        fsys::remove_all(tree);
    }
}

// A finished disc takes nothing more: every kind of burn says so before it sends anything, and
// the disc stays as it was.
TEST_F(BurnImage, AClosedDiscIsSaidToTakeNoMore) {
    std::string image = Image();
    fsys::create_directories(root_ / "folder");
    std::ofstream(root_ / "folder" / "a.txt") << "a";
    std::string raw = (root_ / "a.bin").string();
    // 150 raw sectors of zeros, two seconds of silence, enough for the audio sheet.
    ASSERT_EQ(Sh("head -c " + std::to_string(150 * 2352) + " /dev/zero > " + Quote(raw)).exitCode,
              0);
    std::ofstream(root_ / "a.cue") << "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n"
                                      "    INDEX 01 00:00:00\n";
    // The advice depends on the medium: a CD-R has to be replaced, while a CD-RW can be blanked.
    struct Case {
        const char* medium;
        const char* says;
    };
    const Case cases[] = {
        {"cdr74",
         "the disc in the drive is closed (finalised) and takes no more: put in a blank "
         "disc"},
        {"cdrw", "the disc in the drive is closed (finalised) and takes no more: blank it first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.medium);
        std::string disc = Medium("closed.disc", std::string("--medium ") + c.medium);
        auto r = Burn(disc, Quote(image));
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // The simulator's own description of the disc, taken after the burn that closes it; the
        // refused burns must leave it word for word the same.
        std::string before = Sh(std::string(TALMO_MMCSIM_TOOL) + " show " + Quote(disc)).out;
        for (const std::string& what : {Quote(image), Quote((root_ / "folder").string()),
                                        Quote((root_ / "a.cue").string())}) {
            SCOPED_TRACE(what);
            r = Burn(disc, what);
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            // The refusal has to carry its own reason and not be reported as a failure for which
            // the drive gave no error.
            EXPECT_EQ(r.out.find("no drive error recorded"), std::string::npos) << r.out;
        }
        EXPECT_EQ(Sh(std::string(TALMO_MMCSIM_TOOL) + " show " + Quote(disc)).out, before);
        fsys::remove_all(disc);
    }
}

TEST_F(BurnImage, TestWriteStoresNothingAndSaysSo) {
    std::string image = Image();
    std::string disc = Medium("cdr.disc", "--medium cdr74");
    // Asking for --verify together with --test must not turn into an error, though there is
    // nothing on the disc to compare with.
    auto r = Burn(disc, Quote(image) + " --test --verify");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("nothing was stored"), std::string::npos) << r.out;
    r = Sh(std::string(TALMO_MMCSIM_TOOL) + " show " + Quote(disc), true);
    EXPECT_NE(r.out.find("disc empty"), std::string::npos) << r.out;
}

TEST_F(BurnImage, DriveFaultsExitNonZeroWithTheDrivesError) {
    std::string image = Image();
    struct Case {
        const char* faults;
        const char* text;
    };
    // A sense line gives the operation code, then key, ASC and ASCQ: the first case makes
    // WRITE(10), 2a, fail with 03/0C/09. The second has a star in place of the code. The bytes E2
    // 80 93 are the dash in the message, in UTF-8.
    const Case cases[] = {
        {"sense 2a 03 0c 09 from=60", "Write failed: WRITE ERROR \xE2\x80\x93 LOSS OF STREAMING"},
        {"sense * 02 3a 00 from=40 to=100000000 times=0", "MEDIUM NOT PRESENT"},
        {"powerloss 50", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        std::string disc = Medium("f.disc", "--medium cdr74");
        // The faults file must be in the disc's directory before burntool starts.
        std::ofstream(fsys::path(disc) / "faults") << c.faults << "\n";
        auto r = Burn(disc, Quote(image) + " --verify");
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        // A failed burn must not print either of the words that report success.
        EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("burnt "), std::string::npos) << r.out;
        fsys::remove_all(disc);
    }
}

// Opt-in: TALMO_REAL_DRIVE=/dev/sr0 with a CD-RW or DVD+RW in it (never in CI). Writes the disc.
TEST_F(BurnImage, RealDriveBurnsVerifiesAndBlanks) {
    const char* dev = std::getenv("TALMO_REAL_DRIVE");
    if (!dev || !*dev) GTEST_SKIP() << "TALMO_REAL_DRIVE is not set";
    std::string image = Image();
    // The device path goes to isoinfo alone; burntool is just told to use the system's drives. The
    // test therefore relies on burntool picking that same device.
    std::string env = "TALMO_SYSTEM_DRIVES=1 ";
    auto r = Sh(env + TALMO_BURNTOOL + " burn " + Quote(image) + " --verify", true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Sh("isoinfo -d -i " + Quote(dev), true);
    EXPECT_NE(r.out.find("ISO 9660"), std::string::npos) << r.out;
    r = Sh(env + TALMO_BURNTOOL + " info", true);
    // 000a is the CD-RW profile. Other media, DVD+RW among them, keep the image.
    if (r.out.find("current profile: 000a") != std::string::npos) {
        EXPECT_EQ(Sh(env + TALMO_BURNTOOL + " blank --minimal", true).exitCode, 0);
    }
}

// Opt-in: TALMO_REAL_DRIVE=/dev/sr0 (never in CI).
TEST_F(SimPeers, RealDriveInfoMatchesSgGetConfig) {
    const char* dev = std::getenv("TALMO_REAL_DRIVE");
    if (!dev || !*dev) GTEST_SKIP() << "TALMO_REAL_DRIVE is not set";
    auto config = Sh("sg_get_config --brief " + Quote(dev), true);
    ASSERT_EQ(config.exitCode, 0) << config.out;
    auto tool = Sh("TALMO_SYSTEM_DRIVES=1 " + std::string(TALMO_BURNTOOL) + " info", true);
    ASSERT_EQ(tool.exitCode, 0) << tool.out;
    // "Current profile: CD-RW" by name in sg_get_config; ours gives the number, so compare the
    // feature numbers it lists ("    Core [0x1]").
    for (const auto& line : Lines(config.out)) {
        auto open = line.find("[0x");
        if (open == std::string::npos || line.find("profile") != std::string::npos) continue;
        // Conversion starts after "[0x" and stops at the closing bracket: "[0x1]" gives 1, which
        // is then looked for as " 0001". Lines that speak of a profile were passed over above,
        // since their numbers aren't features.
        unsigned code = std::stoul(line.substr(open + 3), nullptr, 16);
        char text[8];
        std::snprintf(text, sizeof text, " %04x", code);
        EXPECT_NE(tool.out.find(text), std::string::npos) << line;
    }
}

// Opt-in: TALMO_REAL_DRIVE=/dev/sr0 (never in CI).
TEST_F(SimPeers, RealDriveMatchesSgInq) {
    const char* dev = std::getenv("TALMO_REAL_DRIVE");
    if (!dev || !*dev) GTEST_SKIP() << "TALMO_REAL_DRIVE is not set";
    auto inq = Sh("sg_inq " + Quote(dev), true);
    ASSERT_EQ(inq.exitCode, 0) << inq.out;
    auto tool = Sh("TALMO_SYSTEM_DRIVES=1 " + std::string(TALMO_BURNTOOL) + " drives", true);
    ASSERT_EQ(tool.exitCode, 0) << tool.out;
    // "        Vendor identification: TEXT" and the product and revision lines.
    for (const char* field :
         {"Vendor identification:", "Product identification:", "Product revision level:"}) {
        for (const auto& line : Lines(inq.out)) {
            auto at = line.find(field);
            if (at == std::string::npos) continue;
            std::string value = line.substr(at + std::strlen(field));
            // Trims the blanks on both sides. A field of blanks becomes empty, and an empty string
            // is found in any text, so such a field passes.
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(' ') + 1);
            EXPECT_NE(tool.out.find(value), std::string::npos) << field << " " << tool.out;
        }
    }
}

}  // namespace
}  // namespace talmo::burn
