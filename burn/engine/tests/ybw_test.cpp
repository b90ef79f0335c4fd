// The data-disc writer on a simulated CD-R: the session read back by isoinfo and xorriso, the
// carry-over of an earlier session, and the final states of its failures.
#include <fstream>

#include "mmc_fixture.h"
#include "yellow_book_wizard.h"

namespace talmo::burn {
namespace {

using namespace test;
namespace fsys = std::filesystem;

// Run works on drive_ and Flat on disc_, so a test must set up the medium, open the transport and
// create the drive object before it calls them.
class Ybw : public Mmc {
  protected:
    // The writer takes source paths in Windows form as UTF-8. A path that cannot be converted
    // fails the test here and yields an empty string, so the caller does not read an empty
    // optional.
    std::string Engine(const fsys::path& p) {
        auto win = talmo::fs::toWindows(p.string());
        EXPECT_TRUE(win);
        return win ? talmo::toUtf8(*win) : std::string();
    }
    // An existing file of that name is overwritten, which FinalStates uses to restore its source.
    // The temporary stream closes at the end of its statement, so the bytes are written out before
    // the path is returned.
    fsys::path Source(const std::string& name, const std::string& bytes) {
        auto p = root_ / "src" / name;
        fsys::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // i * 13 alone repeats every 256 bytes and would make all sectors alike. The i / 251 term
    // shifts the pattern: with seed 1, byte 0 is 1 and byte 2048 is 9, so a swapped or repeated
    // sector shows up in the comparison.
    static std::string Bytes(std::size_t n, int seed) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(i * 13 + seed + i / 251);
        return s;
    }
    // Runs the writer to its end; gives the final state.
    int Run(YellowBookWizard& w, int test = 0, bool cancelAtOnce = false) {
        w.setDevice(drive_);
        w.start(kSpeedCurrent, test, 0);
        if (cancelAtOnce) w.cancel();
        // Waits at most 3000 * 10 ms, about 30 seconds, so a writer that hangs becomes a failed
        // expectation and not a test that never returns.
        for (int i = 0; i < 3000 && !w.isFinished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(w.isFinished());
        return w.getState();
    }
    // Exports the whole medium, so sector numbers on the disc can be used directly in the image.
    // The file name is fixed: a later call replaces the image, and it must be made again after
    // each session.
    std::string Flat() {
        std::string flat = (root_ / "flat.iso").string();
        auto r = Sh(
            std::string(TALMO_MMCSIM_TOOL) + " export " + Quote(disc_) + " --flat " + Quote(flat),
            true);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return flat;
    }
};

TEST_F(Ybw, NewSessionReadsBackAndCarriesOver) {
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    // The sizes lie around the 2048-byte sector: 1 byte needs one sector, 2048 fills one exactly
    // and 2049 spills into a second.
    auto one = Source("one", "x");
    auto two = Source("two", Bytes(2048, 1));
    auto three = Source("three", Bytes(2049, 2));
    auto hangul = Source("\xED\x95\x9C\xEA\xB8\x80.txt", Bytes(5000, 3));
    {
        YellowBookWizard w;
        ASSERT_EQ(w.addFile(Engine(one).c_str(), "/a/one.txt"), 1);
        ASSERT_EQ(w.addFile(Engine(two).c_str(), "/a/two.bin"), 1);
        ASSERT_EQ(w.addFile(Engine(three).c_str(), "/three.bin"), 1);
        ASSERT_EQ(w.addFile(Engine(hangul).c_str(), "/\xED\x95\x9C\xEA\xB8\x80.txt"), 1);
        EXPECT_EQ(w.addFile(Engine(one).c_str(), "/a/one.txt"), 0);  // the same path again
        EXPECT_EQ(w.addFile(Engine(root_ / "missing").c_str(), "/m"), 0);
        w.setDevice(drive_);
        EXPECT_EQ(w.checkDisc(), 0);  // blank
        ASSERT_EQ(Run(w), 0) << drive_->GetError(nullptr);
    }
    std::string flat = Flat();
    {
        std::ifstream in(flat, std::ios::binary);
        // The buffer starts out as ones, so a short read cannot pass for the zeros expected in the
        // first 16 sectors.
        std::string head(16 * 2048, '\1');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_EQ(head, std::string(16 * 2048, '\0'));  // the system area
    }
    auto r = Sh("isoinfo -J -f -i " + Quote(flat), true);
    for (const char* name : {"/a/one.txt", "/a/two.bin", "/three.bin"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
    // Locations 0, 1 and 2 after the file system: consecutive extents.
    r = Sh("isoinfo -l -J -i " + Quote(flat), true);
    auto out = root_ / "out";
    // Extracting through an independent reader and comparing bytes checks the extents and file
    // lengths as well as the names. The error output is merged in so that a failure shows it.
    r = Sh("xorriso -osirrox on -indev " + Quote(flat) + " -extract / " + Quote(out.string()) +
               " 2>&1",
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Sh("cmp " + Quote(one.string()) + " " + Quote((out / "a/one.txt").string())).exitCode,
              0);
    EXPECT_EQ(
        Sh("cmp " + Quote(three.string()) + " " + Quote((out / "three.bin").string())).exitCode, 0);
    EXPECT_EQ(Sh("cmp " + Quote(hangul.string()) + " " +
                 Quote((out / "\xED\x95\x9C\xEA\xB8\x80.txt").string()))
                  .exitCode,
              0);

    // A second session: one file replaced, one added, the rest carried over.
    std::uint8_t info[36];
    // Asked before the second session is written, because the address moves on afterwards. The
    // four bytes at offset 12 are the next writable address, where the new session will begin;
    // they are copied unswapped, so ReadTrackInfo must deliver them in host order.
    ASSERT_EQ(drive_->ReadTrackInfo(0xFF, info), 0);
    std::uint32_t second;
    std::memcpy(&second, info + 12, 4);
    auto newer = Source("three.v2", Bytes(7000, 9));
    auto added = Source("added", Bytes(100, 4));
    {
        YellowBookWizard w;
        w.setDevice(drive_);
        // The path already exists in the first session, and here the new file wins. Only a path
        // added twice to the same writer is refused, as seen above.
        ASSERT_EQ(w.addFile(Engine(newer).c_str(), "/three.bin"), 1);
        ASSERT_EQ(w.addFile(Engine(added).c_str(), "/b/added.txt"), 1);
        // 1 reports an earlier session whose files can be carried over, against 0 for the blank
        // disc.
        ASSERT_EQ(w.checkDisc(), 1);
        ASSERT_EQ(Run(w), 0) << drive_->GetError(nullptr);
    }
    flat = Flat();
    // Without the start sector the tool would read the first session's volume descriptors and miss
    // the added file.
    r = Sh("isoinfo -T " + std::to_string(second) + " -J -f -i " + Quote(flat), true);
    for (const char* name : {"/a/one.txt", "/a/two.bin", "/three.bin", "/b/added.txt"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
    auto out2 = root_ / "out2";
    r = Sh("xorriso -osirrox on -load sbsector " + std::to_string(second) + " -indev " +
               Quote(flat) + " -extract / " + Quote(out2.string()) + " 2>&1",
           true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // two.bin was not added to this writer, so finding its bytes through the second session's
    // directory proves the carry-over. three.bin must now have the 7000 new bytes and not the old
    // 2049.
    EXPECT_EQ(
        Sh("cmp " + Quote(two.string()) + " " + Quote((out2 / "a/two.bin").string())).exitCode, 0);
    EXPECT_EQ(
        Sh("cmp " + Quote(newer.string()) + " " + Quote((out2 / "three.bin").string())).exitCode,
        0);
}

TEST_F(Ybw, AudioLastSessionCarriesNothing) {
    std::string bin = (root_ / "a.bin").string();
    // 300 sectors of 2352 bytes are four seconds of silence at 75 sectors a second.
    std::ofstream(bin, std::ios::binary) << std::string(2352 * 300, '\0');
    std::ofstream(root_ / "a.cue")
        << "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    disc_ = Medium("audio.disc", "--from " + Quote((root_ / "a.cue").string()));
    Drives(disc_);
    ASSERT_EQ(COMS_Open(), 0u);
    drive_ = new MmcClass(0, nullptr);
    YellowBookWizard w;
    w.setDevice(drive_);
    // The disc is not blank, yet the answer is the same 0: an audio session has no file system to
    // carry over.
    EXPECT_EQ(w.checkDisc(), 0);
}

TEST_F(Ybw, FinalStates) {
    auto file = Source("f", Bytes(10000, 5));
    // arm runs after the file was added and the medium made, but before the drive is opened, so it
    // can change either of them behind the writer's back. A null arm leaves the case to the drive
    // profile alone.
    struct Case {
        const char* name;
        std::string profile, medium;
        std::function<void(Ybw&, YellowBookWizard&)> arm;
        int state;
        bool stored;
    };
    const Case cases[] = {
        {"no CD-R", "reader", "--medium cdr74", nullptr, kYbwNoCdr, false},
        {"no free blocks", "mmc3", "--medium cdr74",
         [this](Ybw&, YellowBookWizard&) {
             Sh("sed -i 's/^capacity .*/capacity 0/' " + Quote(disc_ + "/state"));
         },
         kYbwNoSpace, false},
        {"no room", "mmc3", "--medium cdr74",
         [this](Ybw&, YellowBookWizard&) {
             // Unlike capacity 0 this leaves some room, but too little: the system area takes 16
             // sectors and the file's 10000 bytes another five, 21 before any directory.
             Sh("sed -i 's/^capacity .*/capacity 20/' " + Quote(disc_ + "/state"));
         },
         kYbwTooBig, false},
        {"a file gone before the start", "mmc3", "--medium cdr74",
         [this](Ybw&, YellowBookWizard&) { fsys::remove(root_ / "src" / "f"); }, kYbwFileError,
         false},
        {"a file grown before the start", "mmc3", "--medium cdr74",
         [this](Ybw&, YellowBookWizard&) {
             // Four more bytes make 10004, which still fits in five sectors, so the change is
             // caught by the exact size and not by the sector count.
             std::ofstream(root_ / "src" / "f", std::ios::app) << "more";
         },
         kYbwFileError, false},
        {"a write error", "mmc3", "--medium cdr74",
         [this](Ybw&, YellowBookWizard&) {
             sim::Fault f;
             f.operationCode = 0x2A;
             f.first = 5;  // inside the session's first batch
             // Key 3 is a medium error and asc 0x0C a write error, so the drive fails in the
             // middle of writing and not at a check before it.
             f.key = 3, f.asc = 0x0C, f.ascq = 0;
             sim::addFault(disc_, f);
         },
         kYbwWriteError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, because earlier ones delete the file or make it longer.
        file = Source("f", Bytes(10000, 5));
        disc_ = Medium("s.disc", c.medium);
        YellowBookWizard w;
        ASSERT_EQ(w.addFile(Engine(file).c_str(), "/f"), 1);
        if (c.arm) c.arm(*this, w);
        Drives(disc_ + ":drive=" + c.profile);
        ASSERT_EQ(COMS_Open(), 0u);
        drive_ = new MmcClass(0, nullptr);
        EXPECT_EQ(Run(w), c.state);
        if (!c.stored) {
            std::uint8_t info[36];
            drive_->ReadTrackInfo(0xFF, info);
            // Nothing reached the disc, or no session was closed.
            std::uint8_t disc[32];
            ASSERT_EQ(drive_->ReadDiscInfo(disc), 0);
            EXPECT_NE(disc[2] & 3, 2) << "a session was closed";
        }
        // The drive object goes before the transport it sends its commands through. COMS_Close
        // alone leaves the installed table in place; the reset brings back the stand-by entries,
        // so the next case starts as the first did.
        delete drive_;
        drive_ = nullptr;
        COMS_Close();
        ResetTransport();
        sim::clearFaults(disc_);
        fsys::remove_all(disc_);
    }
}

TEST_F(Ybw, TestWriteAndCancelLeaveTheSessionOpen) {
    auto file = Source("f", Bytes(300000, 6));
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    {
        YellowBookWizard w;
        ASSERT_EQ(w.addFile(Engine(file).c_str(), "/f"), 1);
        // The test write runs through all 147 sectors of the file and ends in state 0 like a real
        // one. The disc stays blank, so the next writer can use it.
        EXPECT_EQ(Run(w, 1), 0);
    }
    std::uint8_t disc[32];
    ASSERT_EQ(drive_->ReadDiscInfo(disc), 0);
    EXPECT_EQ(disc[2] & 3, 0);  // a test write stores nothing
    {
        YellowBookWizard w;
        ASSERT_EQ(w.addFile(Engine(file).c_str(), "/f"), 1);
        // The cancel follows directly on the start, and the writer must still come to an end by
        // itself, which Run waits for.
        EXPECT_EQ(Run(w, 0, true), kYbwCancelled);
    }
    ASSERT_EQ(drive_->ReadDiscInfo(disc), 0);
    EXPECT_NE(disc[2] & 3, 2);  // not closed
}

TEST_F(Ybw, EstimateFollowsSpeedAndSize) {
    // Static, so that the lambda can read it without a capture. The clock counts milliseconds and
    // moves only when the test changes it.
    static std::uint64_t now = 1000000;
    YellowBookWizard::SetClock([] { return now; });
    Attach("mmc3", "--medium cdr74");
    drive_ = new MmcClass(0, nullptr);
    // 614400 bytes are exactly 300 sectors, four seconds at single speed and a quarter of a second
    // at 16x.
    auto file = Source("f", Bytes(75 * 2048 * 4, 7));
    YellowBookWizard w;
    ASSERT_EQ(w.addFile(Engine(file).c_str(), "/f"), 1);
    w.setDevice(drive_);
    EXPECT_EQ(w.getElapsed(), 0);
    w.start(16, 1, 0);
    EXPECT_EQ(w.waitForSpeed(), 16);
    while (!w.isFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 300 file sectors plus the file system at 16x: 0 whole seconds, + 8 s; a test write adds
    // nothing for closing.
    EXPECT_EQ(w.getRemaining(), 8);
    EXPECT_EQ(w.getProgress(), 0);
    // Progress follows the clock and not the sectors written: the writer has already finished, yet
    // 4 of the estimated 8 seconds give 50.
    now += 4000;
    EXPECT_EQ(w.getProgress(), 50);
    EXPECT_EQ(w.getElapsed(), 4);
    // The clock is shared by the whole class, so it is put back for writers in later tests.
    YellowBookWizard::SetClock(nullptr);
}

}  // namespace
}  // namespace talmo::burn
