#include "talmo/testkit/uml_fat.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "talmo/testkit/command.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::DiskState;
using talmo::testkit::shellQuote;
using talmo::testkit::UmlBootOptions;
using talmo::testkit::UmlDisk;
using talmo::testkit::UmlFat;
using talmo::testkit::WriteLog;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UmlFatKit : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
        root_ = fs::path(::testing::TempDir()) / ("uml-kit-" + std::to_string(getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }
    fs::path root_;
};

// A boot runs its steps on the kernel's own driver with the variables given, tells each step's
// output and exit code, and leaves a sound volume that the image's reader sees: a folder renamed
// with a file in it keeps the file (a FUSE driver's fault that the player's database met).
TEST_F(UmlFatKit, StepsRunOnTheKernelsDriverAndTheVolumeIsReadBack) {
    UmlFat fat((root_ / "vol").string());
    ASSERT_TRUE(fat.usable()) << fat.why();
    const std::string v = shellQuote(fat.mountPoint());
    UmlBootOptions options;
    options.environment = {"KIT_WORD=two words"};
    const auto boot = fat.boot({"mkdir " + v + "/d1 && printf '%s' \"$KIT_WORD\" > " + v +
                                    "/d1/f && mv " + v + "/d1 " + v + "/D2 && cat " + v + "/d2/F",
                                "exit 3"},
                               options);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
    EXPECT_FALSE(boot.cut);
    ASSERT_EQ(boot.steps.size(), 2u) << boot.console;
    EXPECT_EQ(boot.steps[0].exitCode, 0);
    EXPECT_EQ(boot.steps[0].out, "two words");
    EXPECT_EQ(boot.steps[1].exitCode, 3);
    EXPECT_FALSE(boot.ok());
    const auto fsck = fat.fsck();
    EXPECT_TRUE(fsck.clean()) << fsck.out;
    EXPECT_EQ(fat.list(""), std::vector<std::string>{"D2"});
    ASSERT_TRUE(fat.copyOut("D2/f", (root_ / "f").string()));
    EXPECT_EQ(contentOf(root_ / "f"), "two words");
    EXPECT_FALSE(fat.copyOut("D2/missing", (root_ / "missing").string()));
}

// A variable of this process (and so of the kernel's) for the scope; unset when empty.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        const char* before = std::getenv(name);
        had_ = before != nullptr;
        if (had_) before_ = before;
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (had_)
            setenv(name_, before_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string before_;
};

// The kernel's processes compute what they compute here, on the vector units too: a 55 MB file's
// SHA-256 and its xz and gzip decompressions inside equal this machine's. The kernel moves its
// processes' vector registers at a size of its own; shown fewer bytes of them than the host's
// whole state (as on a host whose XSAVE area is larger than the kernel's buffer), without and
// with the header, its processes still lose none of them, not even across the signal handler
// that each page fault runs, which starts on cleared registers.
TEST_F(UmlFatKit, ProgramsInsideComputeWhatTheyComputeHere) {
    const std::string data = (root_ / "data").string();
    const auto made =
        talmo::testkit::runCommand("seq 1 7000000 > " + shellQuote(data) + " && xz -0 -T1 -k " +
                                       shellQuote(data) + " && gzip -1 -k " + shellQuote(data),
                                   {true});
    ASSERT_TRUE(made.ok()) << made.out;
    const std::string sum = talmo::testkit::run("sha256sum < " + shellQuote(data));
    ASSERT_EQ(sum.size(), 64u + 4u) << sum;
    struct Case {
        const char* view;
        const char* bytes;  // TALMO_UML_XSTATE_SHORT
    };
    for (const Case& c :
         {Case{"the kernel's whole buffer", ""}, Case{"the legacy area alone", "512"},
          Case{"the legacy area and the header", "576"}}) {
        SCOPED_TRACE(c.view);
        const ScopedVariable view("TALMO_UML_XSTATE_SHORT", c.bytes);
        UmlFat fat((root_ / (std::string("vol") + c.bytes)).string(), 40);
        ASSERT_TRUE(fat.usable()) << fat.why();
        UmlBootOptions options;
        options.mount = false;
        options.environment = {"D=" + data};
        const auto boot = fat.boot({"sha256sum < \"$D\"", "xz -dc \"$D.xz\" | sha256sum",
                                    "gzip -dc \"$D.gz\" | sha256sum"},
                                   options);
        ASSERT_TRUE(boot.booted) << boot.why;
        ASSERT_EQ(boot.steps.size(), 3u) << boot.console;
        for (const auto& step : boot.steps)
            EXPECT_EQ(step.out + "\n", sum);
        if (*c.bytes) {
            EXPECT_NE(boot.console.find(std::string("is shown ") + c.bytes + " of the host's"),
                      std::string::npos)
                << boot.console;
        }
    }
}

// Locks taken in the user-mode kernel do not reach this machine's processes: the steps get a
// home, cache, configuration, data and runtime folder of their own (one given to the boot
// wins), never the ones this process shares with the others of a test run, and the folders go
// with the image.
TEST_F(UmlFatKit, StepsGetFoldersOfTheirOwnForWhatOtherProcessesLock) {
    const fs::path shared = root_ / "shared-cache", given = root_ / "given-data";
    fs::create_directories(shared);
    fs::create_directories(given);
    std::ofstream(shared / "held") << "a live process's";
    const char* before = std::getenv("XDG_CACHE_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_CACHE_HOME", shared.c_str(), 1);
    {
        UmlFat fat((root_ / "vol").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        UmlBootOptions options;
        options.environment = {"XDG_DATA_HOME=" + given.string()};
        const auto boot = fat.boot(
            {"for v in HOME XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR; do "
             "eval d=\\$$v; echo \"$v=$d\"; touch \"$d/written\" || echo \"$v unusable\"; done; "
             "test -e \"$XDG_CACHE_HOME/held\" && echo 'the shared cache'; true"},
            options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        const std::string out = boot.steps[0].out;
        EXPECT_EQ(out.find("unusable"), std::string::npos) << out;
        EXPECT_EQ(out.find("the shared cache"), std::string::npos) << out;
        EXPECT_NE(out.find("XDG_DATA_HOME=" + given.string() + "\n"), std::string::npos) << out;
        const std::string own = (root_ / "vol.uml" / "home").string();
        for (const char* v : {"HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="})
            EXPECT_NE(out.find(v + own), std::string::npos) << v << "\n" << out;
        EXPECT_TRUE(fs::exists(given / "written"));
    }
    if (before)
        setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
    EXPECT_FALSE(fs::exists(root_ / "vol.uml"));
    EXPECT_TRUE(fs::exists(shared / "held"));
}

// The power cut loses what the kernel had not written: a file renamed over another, its folder
// forced and then another file forced, is left on freed clusters; forcing the moved file itself
// leaves none. fsck.fat names the first and not the second.
TEST_F(UmlFatKit, APowerCutAfterAReplacingRenameShowsWhatWasNotForced) {
    struct Case {
        const char* what;
        const char* forceMoved;
        bool broken;
    };
    for (const Case& c : {Case{"the folder forced", "", true},
                          Case{"the moved file forced", "sync \"$V/A\"; ", false}}) {
        SCOPED_TRACE(c.what);
        UmlFat fat((root_ / (c.broken ? "folder" : "file")).string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        UmlBootOptions options;
        options.environment = {"V=" + fat.mountPoint()};
        options.cutAtLine = "cut here";
        const auto boot =
            fat.boot({std::string("head -c 300000 /dev/urandom > \"$V/A\"; sync; "
                                  "head -c 200000 /dev/urandom > \"$V/A.new\"; sync \"$V/A.new\"; "
                                  "mv \"$V/A.new\" \"$V/A\"; sync \"$V\"; ") +
                      c.forceMoved + "echo b > \"$V/B\"; sync \"$V/B\"; echo cut here; sleep 600"},
                     options);
        ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
        EXPECT_TRUE(boot.cut);
        EXPECT_FALSE(boot.timedOut);
        const auto fsck = fat.fsck();
        EXPECT_FALSE(fsck.clean()) << fsck.out;  // the dirty bit at least
        EXPECT_EQ(!fsck.brokenFiles().empty(), c.broken) << fsck.out;
        if (!c.broken) {
            ASSERT_TRUE(fat.copyOut("A", (root_ / "A").string()));
            EXPECT_EQ(fs::file_size(root_ / "A"), 200000u);
        }
    }
}

// A write log made here in the documented layout, one sector of 512 bytes per entry block.
class HandMadeLog {
  public:
    void write(std::uint64_t sector, char fill, std::uint64_t flags = 0) {
        add(sector, 1, flags, std::string(512, fill));
    }
    void flush() { add(0, 0, WriteLog::kFlush, ""); }
    void mark(const std::string& name) { add(0, 0, WriteLog::kMark, "", name); }
    // The log with `count` entries in its super block (all of them by default).
    std::string bytes(long long count = -1) const {
        std::string super(512, '\0');
        put64(super, 0, WriteLog::kMagic);
        put64(super, 8, 1);
        put64(super, 16, count < 0 ? entries_ : static_cast<std::uint64_t>(count));
        super[24] = 0;
        super[25] = 2;  // 512
        return super + body_;
    }

  private:
    static void put64(std::string& to, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            to[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    void add(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags,
             const std::string& data, const std::string& mark = "") {
        std::string block(512, '\0');
        put64(block, 0, sector);
        put64(block, 8, sectors);
        put64(block, 16, flags);
        put64(block, 24, mark.size());
        std::memcpy(block.data() + 32, mark.data(), mark.size());
        body_ += block + data;
        ++entries_;
    }
    std::string body_;
    std::uint64_t entries_ = 0;
};

// The replayer on a log written here: each kind of state gives the image it should (the disk of
// 16 sectors starts all 'S'; one letter a sector after the replay).
TEST(UmlFatWriteLog, EachKindOfStateGivesItsImage) {
    const fs::path root =
        fs::path(::testing::TempDir()) / ("write-log-" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string start = (root / "start.img").string(), out = (root / "out.img").string(),
                      logPath = (root / "log").string();
    std::ofstream(start, std::ios::binary) << std::string(16 * 512, 'S');
    HandMadeLog made;
    made.write(1, 'a');                  // 0
    made.write(5, 'b');                  // 1
    made.flush();                        // 2
    made.mark("m1");                     // 3
    made.write(9, 'c');                  // 4
    made.write(3, 'd', WriteLog::kFua);  // 5: durable once it answered
    made.write(2, 'e');                  // 6
    made.flush();                        // 7
    made.write(1, 'f');                  // 8: a later write of sector 1, still cached
    std::ofstream(logPath, std::ios::binary) << made.bytes();

    std::string why;
    const auto log = WriteLog::read(logPath, &why);
    ASSERT_TRUE(log) << why;
    ASSERT_EQ(log->entries().size(), 9u);
    EXPECT_EQ(log->mark("m1"), 3u);
    EXPECT_FALSE(log->mark("m2"));
    EXPECT_EQ(log->lastFlushBefore(3), 2u);
    EXPECT_FALSE(log->lastFlushBefore(2));
    const auto flushes = log->flushes();
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[0].entry, 2u);
    EXPECT_TRUE(flushes[0].marksBefore.empty());
    EXPECT_EQ(flushes[0].cachedAfter, 3u);
    EXPECT_EQ(flushes[1].entry, 7u);
    EXPECT_EQ(flushes[1].marksBefore, std::vector<std::string>{"m1"});
    EXPECT_EQ(flushes[1].cachedAfter, 1u);

    // The image's sectors as letters.
    auto sectors = [&](const DiskState& state) {
        std::string why;
        if (!log->replay(start, state, out, &why)) return "failed: " + why;
        const std::string image = contentOf(out);
        std::string letters;
        for (std::size_t i = 0; i < image.size(); i += 512)
            letters += std::string(512, image[i]) == image.substr(i, 512) ? image[i] : '?';
        return letters;
    };
    const DiskState::Cache lost = DiskState::Cache::lost, bySector = DiskState::Cache::bySector,
                           allBut = DiskState::Cache::allBut;
    struct Case {
        DiskState state;
        const char* image;
    };
    for (const Case& c : {
             Case{{-1, lost}, "SSSSSSSSSSSSSSSS"},
             Case{{1, lost}, "SaSSSbSSSSSSSSSS"},  // any entry, not only a flush
             Case{{2, lost}, "SaSSSbSSSSSSSSSS"},
             Case{{2, bySector, 0}, "SaSSSbSSSSSSSSSS"},
             // Sector 2 first; the FUA write of sector 3, logged before it, had answered.
             Case{{2, bySector, 1}, "SaedSbSSSSSSSSSS"},
             Case{{2, bySector, 2}, "SaedSbSSSSSSSSSS"},
             Case{{2, bySector, 3}, "SaedSbSSScSSSSSS"},
             Case{{2, bySector, 99}, "SaedSbSSScSSSSSS"},
             Case{{7, lost}, "SaedSbSSScSSSSSS"},
             Case{{7, bySector, 1}, "SfedSbSSScSSSSSS"},
             Case{{8, lost}, "SfedSbSSScSSSSSS"},
             // Every cached write but one, in the order sent: the FUA write comes back with a
             // write logged after it.
             Case{{2, allBut, 0}, "SaedSbSSSSSSSSSS"},
             Case{{2, allBut, 1}, "SaedSbSSScSSSSSS"},
             Case{{2, allBut, 2}, "SaSdSbSSScSSSSSS"},
             Case{{7, allBut, 0}, "SaedSbSSScSSSSSS"},
         }) {
        SCOPED_TRACE(c.state.describe());
        EXPECT_EQ(sectors(c.state), c.image);
    }
    // A part chosen by seed: each cached write is there or not, the FUA one whenever a write
    // logged after it is; the seeds give more than one part, each the same every time.
    std::map<std::string, int> parts;
    for (std::uint32_t seed = 0; seed < 24; ++seed) {
        const DiskState state{2, DiskState::Cache::random, 0, seed};
        const std::string image = sectors(state);
        EXPECT_EQ(image, sectors(state));
        ASSERT_EQ(image.size(), 16u) << image;
        EXPECT_EQ(image.substr(0, 2) + image.substr(4, 5) + image.substr(10), "SaSbSSSSSSSSS");
        EXPECT_TRUE(image[2] == 'S' || image[2] == 'e') << image;
        EXPECT_TRUE(image[9] == 'S' || image[9] == 'c') << image;
        EXPECT_EQ(image[3], image[2] == 'e' ? 'd' : image[3]) << image;
        EXPECT_TRUE(image[3] == 'S' || image[3] == 'd') << image;
        ++parts[image];
    }
    EXPECT_GE(parts.size(), 3u);

    // Not a log, a log cut short, a write past the image's end: told, nothing made up.
    std::ofstream(logPath, std::ios::binary) << std::string(4096, 'x');
    EXPECT_FALSE(WriteLog::read(logPath, &why));
    EXPECT_NE(why.find("magic"), std::string::npos) << why;
    std::ofstream(logPath, std::ios::binary) << made.bytes(10);
    EXPECT_FALSE(WriteLog::read(logPath, &why));
    EXPECT_NE(why.find("entry 9"), std::string::npos) << why;
    HandMadeLog past;
    past.write(16, 'z');
    std::ofstream(logPath, std::ios::binary) << past.bytes();
    const auto pastLog = WriteLog::read(logPath, &why);
    ASSERT_TRUE(pastLog) << why;
    EXPECT_FALSE(pastLog->replay(start, {0, lost}, out, &why));
    EXPECT_NE(why.find("past the image's end"), std::string::npos) << why;
    fs::remove_all(root);
}

// A boot with the image under a log-writes target: the whole log replayed gives the image the
// boot left, byte for byte; a file written and forced (fsync) is on the disk at the flush after
// it and the replayed image boots with it; a file written and only synced by its file system
// (syncfs: vfat sends its disk no cache flush) is not on the disk at the last flush, and its
// step made the disk flush nothing.
TEST_F(UmlFatKit, AWriteLogShowsWhatTheDisksCacheFlushesMadeDurable) {
    UmlFat fat((root_ / "vol").string());
    ASSERT_TRUE(fat.usable()) << fat.why();
    const std::string a = (root_ / "a").string(), b = (root_ / "b").string();
    {
        std::ofstream(a, std::ios::binary) << std::string(150000, 'A') << "end of a";
        std::ofstream(b, std::ios::binary) << std::string(90000, 'B') << "end of b";
    }
    UmlBootOptions options;
    options.disk = UmlDisk::logWrites;
    options.environment = {"V=" + fat.mountPoint()};
    const auto boot = fat.boot(
        {UmlFat::countingDiskFlushes("cp " + shellQuote(a) + " \"$V/A\" && sync \"$V/A\""),
         UmlFat::countingDiskFlushes("cp " + shellQuote(b) + " \"$V/B\" && sync -f \"$V/B\""),
         fat.markStep("after-b")},
        options);
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    EXPECT_GE(UmlFat::diskFlushes(boot.steps[0]).value_or(-1), 1) << boot.steps[0].out;
    EXPECT_EQ(UmlFat::diskFlushes(boot.steps[1]).value_or(-1), 0) << boot.steps[1].out;

    std::string why;
    const auto log = fat.writeLog(&why);
    ASSERT_TRUE(log) << why;
    for (const char* m : {"step-0-begin", "step-0-end", "step-1-end", "after-b"})
        EXPECT_TRUE(log->mark(m)) << m;
    ASSERT_TRUE(log->mark("step-0-end") && log->mark("step-1-end"));
    EXPECT_LT(*log->mark("step-0-end"), *log->mark("step-1-end"));

    const std::string whole = (root_ / "whole.img").string();
    ASSERT_TRUE(fat.replayTo({static_cast<long long>(log->entries().size()) - 1}, whole, &why))
        << why;
    EXPECT_TRUE(contentOf(whole) == contentOf(fat.image()));

    const auto atA = log->lastFlushBefore(*log->mark("step-0-end"));
    const auto atB = log->lastFlushBefore(*log->mark("step-1-end"));
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(*atA, *atB) << "syncfs flushed the disk";
    ASSERT_TRUE(fat.replayTo({static_cast<long long>(*atB)}, fat.image(), &why)) << why;
    EXPECT_TRUE(fat.fsck().brokenFiles().empty()) << fat.fsck().out;
    ASSERT_TRUE(fat.copyOut("A", (root_ / "A").string()));
    EXPECT_TRUE(contentOf(root_ / "A") == contentOf(a));
    EXPECT_FALSE(fat.copyOut("B", (root_ / "B").string()) && contentOf(root_ / "B") == contentOf(b))
        << "B is on the disk at the last flush";

    // The replayed image boots; the log of the first boot stays for other states.
    UmlBootOptions plain;
    plain.environment = options.environment;
    const auto again = fat.boot({"cmp \"$V/A\" " + shellQuote(a) + " && echo same"}, plain);
    ASSERT_TRUE(again.ok()) << again.why << again.console;
    EXPECT_EQ(again.steps[0].out, "same");
    EXPECT_TRUE(fat.writeLog());
}

// A boot with the image under a delay target mounts it, and a forced write's cache flush goes
// through it to the disk.
TEST_F(UmlFatKit, ABootOnSlowFlushesMountsAndForcedWritesReachTheDisk) {
    UmlFat fat((root_ / "vol").string());
    ASSERT_TRUE(fat.usable()) << fat.why();
    UmlBootOptions options;
    options.disk = UmlDisk::slowFlushes;
    options.flushDelayMs = 20;
    options.environment = {"V=" + fat.mountPoint()};
    const auto boot =
        fat.boot({UmlFat::countingDiskFlushes("echo x > \"$V/x\" && sync \"$V/x\" && sync \"$V\"")},
                 options);
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    EXPECT_GE(UmlFat::diskFlushes(boot.steps[0]).value_or(-1), 2) << boot.steps[0].out;
    EXPECT_EQ(fat.list(""), std::vector<std::string>{"x"});
    EXPECT_FALSE(fat.writeLog());
}

}  // namespace
