// Audio extraction on the simulated drive: the C2-watching stream, the "WAF" table's WAV files
// (judged by Python's wave module, a Python reference of the conversion and ffprobe), and
// burntool rip.
#include <fstream>
#include <thread>

#include "audio_extraction.h"
#include "lib_frame.h"
#include "mmc_fixture.h"
#include "system_helpers.h"

namespace talmo::burn {
namespace {

using namespace test;

// Fixture for extraction tests. Press builds the disc, opens the transport and fetches the table,
// so a test calls it before it uses drive_ or waf_.
class Audio : public Mmc {
  protected:
    // A pressed audio disc of `sectors` sectors whose bytes are numbered; the source kept.
    void Press(std::uint32_t sectors, const std::string& profile = "mmc3") {
        source_ = (root_ / "src.bin").string();
        {
            std::ofstream out(source_, std::ios::binary);
            // Sector n starts at 7n, so a read that is off by a sector shows up: sector 10 begins
            // with 70. The i / 97 term breaks the 256-byte period that i * 13 alone would have.
            // Sectors 256 apart are equal.
            std::vector<char> s(2352);
            for (std::uint32_t n = 0; n < sectors; ++n) {
                for (std::size_t i = 0; i < s.size(); ++i)
                    s[i] = static_cast<char>((n * 7 + i * 13 + i / 97) & 0xFF);
                out.write(s.data(), static_cast<std::streamsize>(s.size()));
            }
        }
        // The cue sheet names the image without a folder, so both files have to sit side by side
        // in root_.
        std::ofstream(root_ / "src.cue") << "FILE \"src.bin\" BINARY\n  TRACK 01 AUDIO\n"
                                            "    INDEX 01 00:00:00\n";
        disc_ = Medium("a.disc", "--from " + Quote((root_ / "src.cue").string()));
        std::string drive = profile;
        // A line break marks the text of a whole profile rather than the name of one; it goes to a
        // file that the drive option refers to with @.
        if (profile.find('\n') != std::string::npos) {
            std::ofstream(root_ / "drive.profile") << profile;
            drive = "@" + (root_ / "drive.profile").string();
        }
        Drives(disc_ + ":drive=" + drive);
        ASSERT_EQ(COMS_Open(), 0u);
        drive_ = new MmcClass(0, nullptr);
        // Discards the commands recorded while the drive was opened.
        Take();
        // The table is a counted library object, so a successful get needs one release.
        waf_ = static_cast<WafTable*>(DLL_LL_GetLibObject("WAF"));
        ASSERT_NE(waf_, nullptr);
    }
    void TearDown() override {
        // Null when Press never got this far or when a test has already released the table itself.
        if (waf_) DLL_LL_ReleaseObject(waf_);
        Mmc::TearDown();
    }
    // The extraction takes Windows paths, so a host path is mapped and turned into UTF-8. A path
    // that cannot be mapped gives an empty string.
    std::string Win(const std::string& name) {
        auto w = talmo::fs::toWindows((root_ / name).string());
        return w ? talmo::toUtf8(*w) : "";
    }
    // Waits for the extraction; the progress values seen, in order.
    std::vector<std::uint32_t> Wait(WafHandle* h, std::uint32_t* error) {
        std::vector<std::uint32_t> seen;
        for (int i = 0; i < 30000; ++i) {
            std::uint32_t p, d, e;
            waf_->GetStatus(h, &p, &d, &e);
            // Recorded before the done flag is tested, so the final progress value is part of the
            // result.
            if (seen.empty() || seen.back() != p) seen.push_back(p);
            if (d) {
                *error = e;
                return seen;
            }
            SleepMs(1);
        }
        ADD_FAILURE() << "the extraction did not end";
        return seen;
    }
    std::string Py(const std::string& code, const std::string& args) {
        return Sh("/usr/bin/python3 -c " + Quote(code) + " " + args, true).out;
    }
    // The two length fields and the file's size.
    std::string Lengths(const std::string& wav) {
        return Py(
            "import struct,sys,os; d=open(sys.argv[1],'rb').read(); "
            "print(struct.unpack('<I',d[4:8])[0]+8, struct.unpack('<I',d[40:44])[0]+44, "
            "len(d))",
            Quote(wav));
    }

    std::string source_;
    WafTable* waf_ = nullptr;
};

TEST_F(Audio, StreamReadsBlocksOfSixteenAndBuffersTheRest) {
    Press(100);
    AccurateCDDAStream stream(drive_, 0, 20, 2352);
    std::uint32_t bytes = 0;
    EXPECT_EQ(stream.GetSize(&bytes), 0u);
    EXPECT_EQ(bytes, 47040u);
    // 20 sectors at 75 a second are 266.67 ms, cut to whole milliseconds.
    EXPECT_EQ(stream.GetDurationMs(), 266u);
    EXPECT_EQ(stream.GetFormat()->sampleRate, 44100u);
    ASSERT_EQ(stream.Open(), 1);
    // Drops the commands sent by opening, so the counts below come from the reads alone.
    Take();
    std::vector<std::uint8_t> got(47040 + 100);
    // The first 1000 bytes already fetch a block of 16 sectors. The second call takes the rest of
    // that block from the buffer and reads the last 4 sectors, giving 47040 - 1000 = 46040 bytes
    // although more was asked for.
    EXPECT_EQ(stream.Read(got.data(), 1000), 1000u);
    EXPECT_EQ(stream.Read(got.data() + 1000, 100000), 46040u);
    // The end of the stream answers 0 and must leave the buffer alone, since its start is compared
    // with the source below.
    EXPECT_EQ(stream.Read(got.data(), 10), 0u);
    std::vector<int> counts;
    for (const auto& r : Take())
        if (r.cdb[0] == 0xBE) counts.push_back(r.cdb[8]);
    EXPECT_EQ(counts, (std::vector<int>{16, 4}));
    std::ifstream in(source_, std::ios::binary);
    std::vector<std::uint8_t> want(47040);
    in.read(reinterpret_cast<char*>(want.data()), 47040);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    stream.Close();
}

TEST_F(Audio, WavFilesOfEveryFormat) {
    Press(150);
    // Refused formats, and the status of a fresh handle.
    EXPECT_EQ(waf_->Create(48000, 2, 16), nullptr);
    EXPECT_EQ(waf_->Create(44100, 3, 16), nullptr);
    EXPECT_EQ(waf_->Create(44100, 2, 24), nullptr);
    struct Case {
        std::uint32_t rate, channels, bits, dataBytes;
    };
    // 75 sectors are one second, 176400 bytes at 44100 Hz, stereo, 16 bits. Half the rate halves
    // that. A quarter of the rate, one channel and 8 bits divide it by 16, which gives 11025.
    const Case cases[] = {{44100, 2, 16, 176400}, {22050, 2, 16, 88200}, {11025, 1, 8, 11025}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        WafHandle* h = waf_->Create(c.rate, c.channels, c.bits);
        ASSERT_NE(h, nullptr);
        std::uint32_t p = 0, d = 0, e = 9;
        // A handle that has not extracted anything reads as finished, at 100 percent and without
        // error.
        waf_->GetStatus(h, &p, &d, &e);
        EXPECT_EQ(p, 100u);
        EXPECT_EQ(d, 1u);
        EXPECT_EQ(e, 0u);
        std::string wav = (root_ / "out.wav").string();
        // Sectors 10 to 84 are read; the final argument is the C2 limit, and at 2352 no checking
        // takes place.
        ASSERT_EQ(waf_->Extract(h, drive_, Win("out.wav").c_str(), 10, 75, 2352), 1);
        std::uint32_t error = 9;
        auto seen = Wait(h, &error);
        EXPECT_EQ(error, 0u);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100u);  // reached exactly at the end
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        waf_->Destroy(h);
        EXPECT_EQ(fsys::file_size(wav), 44u + c.dataBytes);
        EXPECT_EQ(Lengths(wav), std::to_string(44 + c.dataBytes) + " " +
                                    std::to_string(44 + c.dataBytes) + " " +
                                    std::to_string(44 + c.dataBytes) + "\n");
        // The clip lasts exactly one second, so the number of frames equals the sample rate.
        EXPECT_EQ(Py("import wave,sys; w=wave.open(sys.argv[1]); print(w.getnchannels(), "
                     "w.getframerate(), w.getsampwidth()*8, w.getnframes())",
                     Quote(wav)),
                  std::to_string(c.channels) + " " + std::to_string(c.rate) + " " +
                      std::to_string(c.bits) + " " + std::to_string(c.rate) + "\n");
        // The samples against the Python reference of the conversion.
        std::string part = (root_ / "part.raw").string(), ref = (root_ / "ref.raw").string();
        // Cuts the same 75 sectors straight out of the source image, so the reference works on
        // input that never passed through the drive.
        ASSERT_EQ(Sh("dd if=" + Quote(source_) + " of=" + Quote(part) +
                     " bs=2352 skip=10 count=75 status=none")
                      .exitCode,
                  0);
        auto r =
            Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/waf_ref.py") + " " +
                   Quote(part) + " " + std::to_string(c.rate) + " " + std::to_string(c.channels) +
                   " " + std::to_string(c.bits) + " " + Quote(ref),
               true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // tail counts from 1, so +45 skips the 44 header bytes and only the samples are compared.
        EXPECT_EQ(Sh("tail -c +45 " + Quote(wav) + " | cmp - " + Quote(ref), true).exitCode, 0);
        r = Sh(
            "ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " + Quote(wav),
            true);
        EXPECT_EQ(r.out, std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
    }
}

TEST_F(Audio, AbortAndASecondExtractLeaveConsistentFiles) {
    // 30000 sectors are 400 seconds of audio, so the extraction is likely to be still running when
    // the second one is tried.
    Press(30000);
    WafHandle* h = waf_->Create(44100, 2, 16);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(waf_->Extract(h, drive_, Win("long.wav").c_str(), 0, 30000, 2352), 1);
    // While it runs, a second extraction is refused and changes nothing.
    std::uint32_t p, d, e;
    waf_->GetStatus(h, &p, &d, &e);
    // The first extraction may already have ended on a fast machine, and then a second one would
    // be allowed; it is tried only while the done flag is clear.
    if (!d) {
        EXPECT_EQ(waf_->Extract(h, drive_, Win("other.wav").c_str(), 0, 10, 2352), 0);
    }
    EXPECT_FALSE(fsys::exists(root_ / "other.wav"));
    waf_->Abort(h);
    // Read straight after Abort without waiting, so Abort has to return only once the extraction
    // is finished and the header is up to date.
    waf_->GetStatus(h, &p, &d, &e);
    EXPECT_EQ(d, 1u);
    std::string wav = (root_ / "long.wav").string();
    // How far the extraction got is not known, so the lengths are checked against the size the
    // file really has.
    auto size = std::to_string(fsys::file_size(wav));
    EXPECT_EQ(Lengths(wav), size + " " + size + " " + size + "\n");
    waf_->Destroy(h);
    // A bad path: nothing starts.
    h = waf_->Create(44100, 2, 16);
    // The failure shows in the return value of Extract itself, so there is nothing to wait for.
    EXPECT_EQ(waf_->Extract(h, drive_, "Q:\\no\\such\\folder\\x.wav", 0, 10, 2352), 0);
    waf_->Destroy(h);
}

// Sets a constant C2 fault and checks in the log how the stream reacts for three combinations of
// drive and limit. The limit is the C2 count accepted without lowering the speed.
TEST_F(Audio, C2CountsLowerTheReadSpeed) {
    struct Case {
        const char* name;
        std::string profile;
        std::uint32_t limit;
        std::vector<std::string> lines;  // in order
        std::vector<std::string> absent;
    };
    // With a single read speed there is no lower one to drop to.
    std::string oneSpeed = Profile("TALMOSIM", "ONE SPEED", "read-speeds 48\n");
    const Case cases[] = {
        {"lowered until the count fits",
         "mmc3",
         300,
         {"Max C2 errors 1200", "C2 level exceeded", "Speed dropped to 40", "Max C2 errors 1000",
          "Speed dropped to 32", "Max C2 errors 800", "Speed dropped to 24", "Max C2 errors 600",
          "Speed dropped to 16", "Max C2 errors 400", "Speed dropped to 8", "Max C2 errors 200"},
         {"Could not drop speed"}},
        {"a drive of one speed",
         oneSpeed,
         300,
         {"Max C2 errors 1200", "C2 level exceeded", "Could not drop speed"},
         {"Speed dropped to 40"}},
        {"checking off", "mmc3", 2352, {}, {"Max C2 errors 1200", "C2 level exceeded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Press(40, c.profile);
        sim::Fault f;
        f.kind = sim::Fault::C2;
        f.first = 5;
        f.last = 6;
        // The fault has to outlast the repeated reads, because the first case expects it to be
        // counted at six speeds.
        f.times = 0;
        f.c2Bits = 1200;
        sim::addFault(disc_, f);
        WafHandle* h = waf_->Create(44100, 2, 16);
        StartLog();
        ASSERT_EQ(waf_->Extract(h, drive_, Win("c2.wav").c_str(), 0, 40, c.limit), 1);
        std::uint32_t error = 9;
        Wait(h, &error);
        auto lines = StopLog();
        EXPECT_EQ(error, 0u);
        int last = -1;
        for (const auto& l : c.lines) {
            // Searching from behind the previous match enforces the order while other log lines
            // may lie between.
            auto it = std::find(lines.begin() + (last + 1), lines.end(), l);
            ASSERT_NE(it, lines.end()) << l;
            last = static_cast<int>(it - lines.begin());
        }
        for (const auto& l : c.absent)
            EXPECT_EQ(At(lines, l), -1) << l;
        // The file is complete in all three cases, also when the speed could not be lowered: a
        // high C2 count alone neither shortens the file nor sets the error.
        EXPECT_EQ(fsys::file_size(root_ / "c2.wav"), 44u + 40 * 2352);
        waf_->Destroy(h);
        // The next round calls Press again, so the drive, the table, the transport and the disc
        // are taken down here. The pointers are set to null so that TearDown does not release the
        // table a second time.
        delete drive_;
        drive_ = nullptr;
        DLL_LL_ReleaseObject(waf_);
        waf_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearFaults(disc_);
        fsys::remove_all(disc_);
    }
}

TEST_F(Audio, AnUnreadableBlockEndsAShorterValidFileWithAnError) {
    Press(100);
    // Makes READ CD fail from sector 40 on two attempts, so repeating the command once does not
    // get past it.
    std::ofstream(fsys::path(disc_) / "faults") << "sense be 03 11 00 from=40 times=2\n";
    // The drive was already open when the faults file was written, so the transport is opened
    // again and the drive object built anew.
    COMS_Close();
    ResetTransport();
    delete drive_;
    Drives(disc_);
    ASSERT_EQ(COMS_Open(), 0u);
    drive_ = new MmcClass(0, nullptr);
    WafHandle* h = waf_->Create(44100, 2, 16);
    ASSERT_EQ(waf_->Extract(h, drive_, Win("short.wav").c_str(), 0, 100, 2352), 1);
    // Preset to 0 because 1 is expected here.
    std::uint32_t error = 0;
    auto seen = Wait(h, &error);
    EXPECT_EQ(error, 1u);
    EXPECT_LT(seen.back(), 100u);
    waf_->Destroy(h);
    std::string wav = (root_ / "short.wav").string();
    auto size = fsys::file_size(wav);
    // Reads go in blocks of 16, so sector 40 falls into the block 32-47. Sectors 0-31 are kept,
    // and the eight good sectors in front of the bad one are lost with their block.
    EXPECT_EQ(size, 44u + 32 * 2352);  // the two blocks before the bad one
    EXPECT_EQ(Py("import wave,sys; w=wave.open(sys.argv[1]); print(w.getnframes())", Quote(wav)),
              std::to_string(32 * 2352 / 4) + "\n");
}

TEST_F(Audio, BurntoolRipsTracksAndFailsLoudly) {
    Press(300);
    // burntool runs as its own process and gets the simulated disc through this variable.
    std::string env = "TALMO_MMCSIM=" + Quote(disc_) + " ";
    std::string tool = TALMO_BURNTOOL;
    auto r =
        Sh(env + tool + " rip --start 0 --count 75 " + Quote((root_ / "a.wav").string()), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // 75 * 2352 = 176400 bytes of samples plus the 44-byte header.
    EXPECT_EQ(fsys::file_size(root_ / "a.wav"), 176444u);
    r = Sh(env + tool + " rip --track 1 --rate 11025 --mono --8bit " +
               Quote((root_ / "b.wav").string()),
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("100 %"), std::string::npos) << r.out;
    // A quarter of the rate, one channel of two and one byte of two leave a sixteenth of the 300
    // sectors, 44100 bytes.
    EXPECT_EQ(fsys::file_size(root_ / "b.wav"), 44u + 300 * 2352 / 16);
    // The library refuses this rate, and the tool has to turn that into a failing exit code.
    r = Sh(env + tool + " rip --track 1 --rate 48000 " + Quote((root_ / "c.wav").string()), true);
    EXPECT_NE(r.exitCode, 0);
    r = Sh(env + tool + " rip --track 2 " + Quote((root_ / "c.wav").string()), true);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("no track 2"), std::string::npos) << r.out;
    // The next run is a new process that opens the disc afresh, so nothing has to be reopened
    // here.
    std::ofstream(fsys::path(disc_) / "faults") << "sense be 03 11 00 from=100 times=2\n";
    r = Sh(env + tool + " rip --track 1 " + Quote((root_ / "d.wav").string()), true);
    EXPECT_NE(r.exitCode, 0);
    // A shortened file is still written as a valid WAV, so the tool must say so in its output as
    // well as in its exit code.
    EXPECT_NE(r.out.find("is shorter"), std::string::npos) << r.out;
}

// Opt-in: TALMO_REAL_DRIVE=/dev/sr0 with an audio CD (never in CI): track 1 equals cd-paranoia's.
TEST_F(Audio, RealDriveRipEqualsCdParanoia) {
    const char* dev = std::getenv("TALMO_REAL_DRIVE");
    if (!dev) GTEST_SKIP() << "TALMO_REAL_DRIVE is not set";
    // The child process inherits the environment; without this it could be pointed at the
    // simulator rather than the real drive.
    unsetenv("TALMO_MMCSIM");
    std::string ours = (root_ / "ours.wav").string(), theirs = (root_ / "theirs.wav").string();
    auto r = Sh(std::string(TALMO_BURNTOOL) + " rip --track 1 " + Quote(ours), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Sh("cd-paranoia -d " + Quote(dev) + " 1 " + Quote(theirs), true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Only the samples behind the 44-byte headers are compared, and the exit code of the shell
    // line is that of cmp.
    EXPECT_EQ(Sh("tail -c +45 " + Quote(ours) + " > " + Quote(ours + ".pcm") + " && tail -c +45 " +
                 Quote(theirs) + " | cmp - " + Quote(ours + ".pcm"))
                  .exitCode,
              0);
}

}  // namespace
}  // namespace talmo::burn
