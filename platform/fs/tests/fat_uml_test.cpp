#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"
#include "talmo/testkit/uml_fat.h"

namespace {

namespace fs = std::filesystem;
using talmo::testkit::shellQuote;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The states of a power cut at each flush between the marks `begin` and `end` of `log`: the
// disk's cache lost whole, each of its first writes by sector (the table's sectors come before
// the folders', so a short one is the disk that wrote a cluster's freeing and not the entry
// naming it), and drawn orders of it from `seed`.
std::vector<talmo::testkit::DiskState> cutStatesInside(const talmo::testkit::WriteLog& log,
                                                       std::size_t begin, std::size_t end,
                                                       std::uint32_t seed) {
    constexpr int kOrders = 12;            // drawn orders of the cache an interval
    constexpr std::size_t kPrefixes = 32;  // its first writes by sector, at most
    std::mt19937 draw(seed);
    std::vector<talmo::testkit::DiskState> states;
    for (const auto& f : log.flushes()) {
        if (f.entry < begin || f.entry > end) continue;
        const auto at = static_cast<long long>(f.entry);
        states.push_back({at, talmo::testkit::DiskState::Cache::lost});
        const std::size_t cached = log.cachedAfter(at).size();
        for (std::size_t i = 1; i < cached && i <= kPrefixes; ++i)
            states.push_back({at, talmo::testkit::DiskState::Cache::bySector, i});
        for (int i = 0; i < kOrders && cached > 0; ++i)
            states.push_back({at, talmo::testkit::DiskState::Cache::random, 0,
                              static_cast<std::uint32_t>(draw())});
    }
    return states;
}

struct Placed {
    const char* way;
    const char* name;
    bool newOnly;  // written through: the new file, never the old one
};

// One boot running the peer's ways in the order given, then a save elsewhere forced and the
// power cut; fsck.fat finds no name on freed clusters, and each name holds a whole file, the new
// one where the move was written through.
void placeThenCut(const fs::path& root, const std::string& image, const std::string& ways,
                  const std::vector<Placed>& expected) {
    talmo::testkit::UmlFat fat((root / image).string());
    ASSERT_TRUE(fat.usable()) << fat.why();
    talmo::testkit::UmlBootOptions options;
    options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
    options.cutAtLine = "placed";
    const auto boot = fat.boot({shellQuote(talmo::testkit::umlProgram("fs_test_peer")) +
                                " replace-all " + shellQuote(fat.mountPoint()) + " " + ways},
                               options);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
    ASSERT_EQ(boot.steps.size(), 1u) << boot.console;
    ASSERT_TRUE(boot.cut) << boot.steps[0].out;
    ASSERT_NE(boot.steps[0].out.find("placed"), std::string::npos) << boot.steps[0].out;

    const auto fsck = fat.fsck();
    EXPECT_TRUE(fsck.brokenFiles().empty()) << fsck.out;
    const std::string made(200000, 'n'), old(300000, 'o');
    for (const Placed& c : expected) {
        SCOPED_TRACE(std::string(c.way) + "/" + c.name);
        const fs::path out = root / (std::string(c.way) + "-" + c.name[0] + ".out");
        if (!fat.copyOut(std::string(c.way) + "/" + c.name, out.string())) {
            ADD_FAILURE() << "not on the volume";
            continue;
        }
        const std::string got = contentOf(out);
        EXPECT_TRUE(got == made || (!c.newOnly && got == old))
            << got.size() << " bytes, starting " << got.substr(0, 8);
    }
}

// Each way the layer puts a file in place on the player (a move over a file, with and without
// write-through, ReplaceFileW, CopyFileW over a file, a file made anew over an old one, ordered
// renames, a move to a new name, a folder renamed into place, ordered renames with one flush of
// the volume), then a save elsewhere forced and the power cut, on the kernel's own FAT driver.
// What the cut judges is each way's own forcing: a way that flushes the whole volume would force
// every way placed before it, so the folder renamed through (its files flushed with the volume
// before its rename) goes first, and the ordered renames flushing the volume have a boot and a
// volume of their own.
TEST(PlacingFilesOnFat, APowerCutAfterwardsLeavesEveryNameOnAWholeFile) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root = fs::path(::testing::TempDir()) / ("fs-uml-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        SCOPED_TRACE("each way forcing its own files");
        placeThenCut(root, "player",
                     "folder-through,move,move-through,replace,copy,create-always,ordered,"
                     "ordered-through,new-name-through",
                     {{"folder-through", "D/f", true},
                      {"move", "A", false},
                      {"move-through", "A", true},
                      {"replace", "A", false},
                      {"copy", "A", false},
                      {"create-always", "A", false},
                      {"ordered", "A", false},
                      {"ordered-through", "A", true},
                      {"new-name-through", "N", true}});
    }
    {
        SCOPED_TRACE("one flush of the volume");
        placeThenCut(root, "volume", "ordered-volume",
                     {{"ordered-volume", "A", true}, {"ordered-volume", "N", true}});
    }
    fs::remove_all(root);
}

// A file put in place over another by ordered renames, the process killed at their flush of the
// volume (strace's injection at syncfs): the kill lets go at once of the process's hold on the
// replaced file, whose clusters the kernel then frees while the entry on the disk still names
// them. The power cut comes at every flush interval from the kill to the step's end, the disk's
// cache lost, written by sector up to a point and in part in orders drawn by a seed: fsck.fat finds
// no name on freed clusters, and the name holds the old file or the new one, whole.
TEST(PlacingFilesOnFat, RenamesKilledAtTheirVolumeFlushThenCutLeaveTheNameOnAWholeFile) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-kill-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        options.disk = talmo::testkit::UmlDisk::logWrites;
        const auto boot = fat.boot(
            {"strace -f -qq -o /dev/null -e trace=syncfs -e inject=syncfs:signal=SIGKILL:when=1 " +
             shellQuote(talmo::testkit::umlProgram("fs_test_peer")) + " replace-all " +
             shellQuote(fat.mountPoint()) + " ordered-over; echo \"exit $?\""},
            options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        ASSERT_NE(boot.steps[0].out.find("exit 137"), std::string::npos) << boot.steps[0].out;
        const auto log = fat.writeLog(&why);
        ASSERT_TRUE(log) << why;
        const auto begin = log->mark("step-0-begin"), end = log->mark("step-0-end");
        ASSERT_TRUE(begin && end);
        const auto states = cutStatesInside(*log, *begin, *end, 1321);
        ASSERT_FALSE(states.empty());
        const std::string made(200000, 'n'), old(300000, 'o');
        int damaged = 0;
        bool stood = false;
        for (const auto& state : states) {
            SCOPED_TRACE(state.describe());
            ASSERT_TRUE(fat.replayTo(state, fat.image(), &why)) << why;
            const auto fsck = fat.fsck();
            EXPECT_TRUE(fsck.brokenFiles().empty()) << fsck.out;
            damaged += fsck.brokenFiles().empty() ? 0 : 1;
            // From the first flush that made the old file lasting (its making is the peer's),
            // every state holds it or the new one.
            const fs::path out = root / "A.out";
            fs::remove(out);
            const bool there = fat.copyOut("ordered-over/A", out.string());
            const std::string got = there ? contentOf(out) : "";
            stood = stood || (got == old && state.cache == talmo::testkit::DiskState::Cache::lost);
            if (stood)
                EXPECT_TRUE(got == made || got == old) << (there ? "" : "no A: ") << got.size()
                                                       << " bytes, starting " << got.substr(0, 8);
        }
        EXPECT_TRUE(stood) << "the old file was never on the disk";
        std::printf("killed at the renames' flush, then cut: %d of %zu states damaged\n", damaged,
                    states.size());
    }
    fs::remove_all(root);
}

// A flush of the volume on FAT reaches past the disk's own write cache: the disk is sent exactly
// one cache flush (counted at the disk by the kernel), where syncfs alone sends it none and the
// writes would wait in the disk's volatile cache, lost at an unplug.
TEST(PlacingFilesOnFat, AVolumeFlushSendsTheDiskOneCacheFlush) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-flush-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        const std::string mp = shellQuote(fat.mountPoint());
        // Field 16 of the disk's statistics: the flush requests it completed.
        const std::string count = "f() { awk '{print $16}' /sys/block/ubda/stat; }; ";
        const auto boot =
            fat.boot({count + "head -c 300000 /dev/urandom > " + mp + "/x && a=$(f) && sync -f " +
                          mp + "/x && b=$(f) && echo \"syncfs $((b - a))\"",
                      count + "head -c 300000 /dev/urandom > " + mp + "/y && a=$(f) && " +
                          shellQuote(talmo::testkit::umlProgram("fs_test_peer")) +
                          " flush-volume " + mp + " && b=$(f) && echo \"volume $((b - a))\""},
                     options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        EXPECT_NE(boot.steps[0].out.find("syncfs "), std::string::npos) << boot.steps[0].out;
        EXPECT_NE(boot.steps[1].out.find("flushed\nvolume 1"), std::string::npos)
            << boot.steps[1].out << "\n(syncfs alone: " << boot.steps[0].out << ")";
    }
    fs::remove_all(root);
}

// Writing the volume out hands the disk a moved file's new entry whole (its size and clusters)
// and the data before it without a cache flush: the disk counts none, and a kill right after it
// (a disk with no cache of its own keeps what it was handed) finds the moved file whole under its
// new name, where without it the kernel still holds the entry.
TEST(PlacingFilesOnFat, WritingTheVolumeOutHandsTheDiskAMoveWithoutACacheFlush) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-write-" + std::to_string(getpid()));
    fs::create_directories(root);
    for (const bool writeOut : {true, false}) {
        SCOPED_TRACE(writeOut ? "written out" : "not written out");
        talmo::testkit::UmlFat fat((root / (writeOut ? "out" : "held")).string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        options.cutAtLine = "moved";
        const std::string mp = shellQuote(fat.mountPoint());
        const std::string count = "f() { awk '{print $16}' /sys/block/ubda/stat; }; ";
        // The file's data forced first, as a send's are before its rename.
        const std::string writeStep = writeOut
                                          ? shellQuote(talmo::testkit::umlProgram("fs_test_peer")) +
                                                " write-volume " + mp + " && "
                                          : std::string();
        const auto boot =
            fat.boot({count + "head -c 300000 /dev/urandom > " + mp + "/x.new && sync " + mp +
                      "/x.new && cp " + mp + "/x.new " + mp + "/copy && sync -f " + mp +
                      "/copy && a=$(f) && mv " + mp + "/x.new " + mp + "/x && " + writeStep +
                      "b=$(f) && echo \"flushes $((b - a))\" && echo moved && sleep 60"},
                     options);
        ASSERT_TRUE(boot.booted && boot.mounted) << boot.why;
        ASSERT_EQ(boot.steps.size(), 1u) << boot.console;
        ASSERT_TRUE(boot.cut) << boot.steps[0].out;
        EXPECT_NE(boot.steps[0].out.find("flushes 0\n"), std::string::npos) << boot.steps[0].out;
        EXPECT_TRUE(fat.fsck().brokenFiles().empty()) << fat.fsck().out;
        const fs::path out = root / (writeOut ? "x.out" : "x-held.out");
        const bool moved = fat.copyOut("x", out.string());
        if (writeOut) {
            ASSERT_TRUE(moved) << "the moved file is not under its new name";
            const fs::path copy = root / "copy.out";
            ASSERT_TRUE(fat.copyOut("copy", copy.string()));
            EXPECT_EQ(contentOf(out), contentOf(copy));
        } else {
            // The kernel's own write-out came first: not a fault, the case shows nothing then.
            if (moved) std::printf("the kernel wrote the move out on its own\n");
        }
    }
    fs::remove_all(root);
}

// The mount table's id of each "ran" line of the peer's "guarded" output, in order.
std::vector<std::string> mountIds(const std::string& out) {
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string ran, rc, id;
        if (words >> ran >> rc >> id && ran == "ran") ids.push_back(id);
    }
    return ids;
}

// A long-lived host of the player (one process through every step) on the kernel's own FAT
// driver: the volume unmounted and mounted again at the same folder comes back with the same
// mount id, device and root, also after another mount of it came and went, and each such plug is
// a new connection, read before its first write: a volume damaged while it was away is refused,
// one repaired while it was away is served, one plugged again unchanged is read again. A volume
// mounted read-only takes no read (nothing of that connection can write), and its remount to
// take writes is read before it takes one.
TEST(PlacingFilesOnFat, EachPlugAtTheSameFolderIsReadBeforeItsFirstWrite) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-replug-" + std::to_string(getpid()));
    fs::create_directories(root / "other");
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        const std::string mp = shellQuote(fat.mountPoint());
        const std::string other = shellQuote((root / "other").string());
        const auto mountAt = [&](const std::string& folder, const std::string& extra = "") {
            return "mount -t vfat -o " + options.mountOptions + extra + " /dev/ubda " + folder;
        };
        // Unplugged, changed by `change` through a mount of its own elsewhere, plugged again.
        const auto replug = [&](const std::string& change, const std::string& extra = "") {
            return "umount " + mp + " && " + mountAt(other) + " && " + change + " && umount " +
                   other + " && " + mountAt(mp, extra);
        };
        const std::vector<std::pair<std::string, std::string>> steps = {
            {"write", "write 0 1"},
            {replug("touch " + other + "/damaged"), ""},
            {"write", "write 1393 2"},  // ERROR_DISK_CORRUPT
            {replug("rm " + other + "/damaged"), ""},
            {"write", "write 0 3"},
            {"umount " + mp + " && " + mountAt(mp), ""},
            {"write", "write 0 4"},
            {replug("touch " + other + "/damaged", ",ro"), ""},
            {"mount -o remount,rw " + mp, ""},
            {"write", "write 1393 5"},
        };
        std::string command = shellQuote(talmo::testkit::umlProgram("fs_test_peer")) + " guarded " +
                              shellQuote(fat.mountPoint());
        for (const auto& step : steps)
            command += " " + shellQuote(step.first);
        const auto boot = fat.boot({command}, options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        const std::string& out = boot.steps[0].out;
        // The peer's answers, a shell step's as its exit code alone.
        std::vector<std::string> answers, expected;
        std::istringstream lines(boot.steps[0].out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("write ")) answers.push_back(line);
            if (line.starts_with("ran ")) answers.push_back(line.substr(0, line.find(' ', 4)));
        }
        for (const auto& step : steps)
            expected.push_back(step.second.empty() ? "ran 0" : step.second);
        EXPECT_EQ(answers, expected) << out;
        // What makes the case: the mount table tells none of these mounts from the first.
        const auto ids = mountIds(out);
        ASSERT_EQ(ids.size(), 5u) << out;
        for (const std::string& id : ids)
            EXPECT_EQ(id, ids[0]) << out;
    }
    fs::remove_all(root);
}

// A file's chain ended at its size through the layer, on the kernel's own FAT driver (512-byte
// clusters). A sound file keeps its size, bytes and last-write time, the bytes a read of it kept
// are still handed to the next reader, nothing is allocated (the volume's free space as before)
// and the volume takes writes after. A file whose chain runs on
// past its size onto the free cluster the volume's next allocation hands out (a growth a cut left
// half on the disk; tests/free_cluster.py --past-size-next): the driver meets it, nothing is
// allocated, the call answers ERROR_DISK_CORRUPT with the volume read-only, and fsck.fat -n finds
// no file on a freed cluster after it.
TEST(PlacingFilesOnFat, AChainEndedAtItsSizeAllocatesNothingAndMeetsAChainRunningPastIt) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-chain-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string(), 64, 512);
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        const std::string mp = shellQuote(fat.mountPoint());
        const std::string peer = shellQuote(talmo::testkit::umlProgram("fs_test_peer"));
        const std::string file = shellQuote(fat.mountPoint() + "/f.bin");
        const std::string look =
            "stat -c '%s %Y' " + file + " && md5sum < " + file + " && stat -f -c '%f' " + mp;
        const auto sound = fat.boot({"head -c 3000 /dev/urandom > " + file + " && sync && " + look,
                                     peer + " end-chain " + file + " && sync && " + look,
                                     "echo more > " + mp + "/g.txt && sync && echo wrote"},
                                    options);
        ASSERT_TRUE(sound.ok()) << sound.why << sound.console;
        ASSERT_EQ(sound.steps.size(), 3u) << sound.console;
        const std::string& before = sound.steps[0].out;
        const std::string& after = sound.steps[1].out;
        EXPECT_NE(after.find("kept\n"), std::string::npos)
            << "the bytes a read kept were dropped by the cut:\n"
            << after;
        EXPECT_NE(after.find("read after a write\nended"), std::string::npos)
            << "the bytes a read kept were handed on after this process wrote the file:\n"
            << after;
        EXPECT_EQ(after.substr(after.find("ended") + 6), before) << "before:\n" << before;
        EXPECT_NE(sound.steps[2].out.find("wrote"), std::string::npos) << sound.steps[2].out;
        EXPECT_TRUE(fat.fsck().brokenFiles().empty()) << fat.fsck().out;

        const std::string patch =
            std::string(std::getenv("TALMO_SOURCE_DIR")) + "/mediabridge/tests/free_cluster.py";
        const auto patched =
            talmo::testkit::runCommand("python3 " + shellQuote(patch) + " " +
                                           shellQuote(fat.image()) + " f.bin --past-size-next 2>&1",
                                       {true});
        ASSERT_EQ(patched.exitCode, 0) << patched.out;
        ASSERT_FALSE(fat.fsck().brokenFiles().empty()) << "no damage made";
        const auto damaged = fat.boot(
            {"stat -f -c '%f' " + mp, peer + " end-chain " + file + "; echo \"exit $?\"",
             "stat -f -c '%f' " + mp + " && grep ' " + fat.mountPoint() + " ' /proc/mounts"},
            options);
        ASSERT_TRUE(damaged.booted && damaged.mounted) << damaged.why << damaged.console;
        ASSERT_EQ(damaged.steps.size(), 3u) << damaged.console;
        EXPECT_NE(damaged.steps[1].out.find("failed 1393"), std::string::npos)
            << damaged.steps[1].out;
        EXPECT_EQ(damaged.steps[2].out.substr(0, damaged.steps[2].out.find('\n')),
                  damaged.steps[0].out.substr(0, damaged.steps[0].out.find('\n')))
            << "something was allocated:\n"
            << damaged.steps[0].out << damaged.steps[2].out;
        EXPECT_NE(damaged.steps[2].out.find(" ro,"), std::string::npos) << damaged.steps[2].out;
        const auto fsck = fat.fsck();
        EXPECT_TRUE(fsck.brokenFiles().empty()) << fsck.out;
    }
    fs::remove_all(root);
}

// The volume's free units as the layer reads them follow what the driver allocates (a file of
// 3000 bytes on clusters of 512 takes 6 of them), and a growth noted through the layer is in its
// note, under its path and sizes, until it is settled: the reader's measure of what a cut freed,
// and what it cuts, rest on both.
TEST(PlacingFilesOnFat, TheFreeCountFollowsTheDriverAndANotedGrowthStaysNotedUntilSettled) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-noted-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string(), 64, 512);
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        const std::string mp = shellQuote(fat.mountPoint());
        const std::string peer = shellQuote(talmo::testkit::umlProgram("fs_test_peer"));
        const auto boot = fat.boot(
            {peer + " free-units " + mp,
             "head -c 3000 /dev/urandom > " + mp + "/f.bin && sync && " + peer + " free-units " +
                 mp,
             "mkdir " + mp + "/DB && " + peer + " grow-noted " + mp + "/DB/g.dat 5000 " + mp +
                 "/DB.growth && stat -c '%s' " + mp + "/DB.growth " + mp + "/DB/g.dat"},
            options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        ASSERT_EQ(boot.steps.size(), 3u) << boot.console;
        unsigned long long before = 0, after = 0, unit = 0, unitAfter = 0;
        ASSERT_EQ(std::sscanf(boot.steps[0].out.c_str(), "%llu %llu", &before, &unit), 2)
            << boot.steps[0].out;
        ASSERT_EQ(std::sscanf(boot.steps[1].out.c_str(), "%llu %llu", &after, &unitAfter), 2)
            << boot.steps[1].out;
        EXPECT_EQ(unit, 512u);
        EXPECT_EQ(before - after, 6u) << boot.steps[0].out << boot.steps[1].out;
        EXPECT_EQ(boot.steps[2].out, "noted E:\\DB\\g.dat 0 5000\nsettled\n4096\n5000")
            << boot.steps[2].out;
        const auto fsck = fat.fsck();
        EXPECT_TRUE(fsck.brokenFiles().empty()) << fsck.out;
    }
    fs::remove_all(root);
}

// The note of growths is made at the first growth it notes. A power cut at any flush of that
// making, the disk's cache lost or written in part in any order, never leaves the note on a free
// cluster: its clusters' entries in the volume's table reach the disk before the entry that
// names the first of them (forced together, either may come first).
TEST(PlacingFilesOnFat, TheNoteOfGrowthsIsNeverOnAFreeClusterAtAnyCutOfItsMaking) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-note-made-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string(), 64, 512);
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        options.disk = talmo::testkit::UmlDisk::logWrites;
        const std::string mp = shellQuote(fat.mountPoint());
        const auto boot = fat.boot({"mkdir " + mp + "/DB && sync && " +
                                    shellQuote(talmo::testkit::umlProgram("fs_test_peer")) +
                                    " grow-noted " + mp + "/DB/g.dat 5000 " + mp + "/DB.growth"},
                                   options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        const auto log = fat.writeLog(&why);
        ASSERT_TRUE(log) << why;
        const auto begin = log->mark("step-0-begin"), end = log->mark("step-0-end");
        ASSERT_TRUE(begin && end);
        const auto states = cutStatesInside(*log, *begin, *end, 1322);
        ASSERT_FALSE(states.empty());
        int onFree = 0;
        for (const auto& state : states) {
            SCOPED_TRACE(state.describe());
            ASSERT_TRUE(fat.replayTo(state, fat.image(), &why)) << why;
            const auto fsck = fat.fsck();
            for (const std::string& line : fsck.brokenFiles())
                if (line.rfind("/DB.growth", 0) == 0) {
                    ++onFree;
                    ADD_FAILURE() << line << "\n" << fsck.out;
                }
        }
        std::printf("the note's making cut: %d of %zu states with the note broken\n", onFree,
                    states.size());
    }
    fs::remove_all(root);
}

// A stop that kills the whole control group of the program that handed the keeper its files (a
// service manager's stop, cgroup.kill), where a group can be made beside the program's: the
// keeper runs in a group of its own there, so the stop leaves it; it ends of itself once its
// caller is gone (having forced what it was given) and removes its group as it goes.
TEST(PlacingFilesOnFat, TheKeeperOutlivesAStopOfItsCallersWholeControlGroup) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-group-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        const std::string mp = shellQuote(fat.mountPoint());
        const std::string peer = shellQuote(talmo::testkit::umlProgram("fs_test_peer"));
        // The service's group "svc"; the peer's first answer read through a fifo (the read
        // waits for it), the keeper found by its name, the group killed, then both waited for.
        // The hierarchy is mounted, and the fifo made, in this case's own folder.
        const std::string groups = shellQuote((root / "groups").string());
        const std::string said = shellQuote((root / "said").string());
        const std::string script =
            "g=" + groups +
            " && mkdir -p $g && mount -t cgroup2 none $g && mkdir $g/svc && "
            "echo song > " +
            mp + "/song && mkfifo " + said +
            " && "
            "{ sh -c 'echo $$ > \"$3\"/svc/cgroup.procs && exec \"$0\" keep \"$1\" \"$2\"' " +
            peer + " " + mp + "/song " + mp + " $g > " + said +
            " & } && "
            "read line < " +
            said +
            " && echo \"peer $line\" && k=$(pgrep -x talmo-keeper) && "
            "echo \"keeper in $(grep '^0::' /proc/$k/cgroup)\" && "
            "echo 1 > $g/svc/cgroup.kill && wait; tail --pid=$k -f /dev/null && "
            "echo \"groups left: $(ls $g | grep -c talmo-keeper)\"; umount $g";
        const auto boot = fat.boot({script}, options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        const std::string& out = boot.steps[0].out;
        EXPECT_NE(out.find("peer kept 0"), std::string::npos) << out;
        EXPECT_NE(out.find("keeper in 0::/talmo-keeper-"), std::string::npos) << out;
        EXPECT_NE(out.find("groups left: 0"), std::string::npos) << out;
        EXPECT_EQ(boot.steps[0].exitCode, 0) << out;
    }
    fs::remove_all(root);
}

// Where the user's service manager gives the keeper a scope of its own (systemd-run --user
// --scope: here a stand-in that makes the scope's group, moves itself into it and runs what it
// is given, as the manager's runner does), the keeper runs there, so a stop that kills its
// caller's whole control group leaves it: it forces what it was given and ends of itself.
TEST(PlacingFilesOnFat, TheKeeperInAScopeOfItsOwnOutlivesAStopOfItsCallersWholeControlGroup) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-scope-" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        std::ofstream(root / "bin" / "systemd-run")
            << "#!/bin/sh\n"
               "mkdir \"$SCOPES/run-keeper.scope\" &&\n"
               "  echo $$ > \"$SCOPES/run-keeper.scope/cgroup.procs\" || exit 1\n"
               "while [ \"$1\" != -- ]; do shift; done\n"
               "shift\n"
               "exec \"$@\"\n";
        fs::permissions(root / "bin" / "systemd-run", fs::perms::owner_all);
        // The caller in the service's group "svc", its first answer read through a fifo, the
        // group killed, everything it leaves reaped by the peer.
        std::ofstream(root / "stop.sh")
            << "{ sh -c 'echo $$ > \"$3\"/svc/cgroup.procs && exec \"$0\" keep \"$1\" \"$2\"' "
               "$p $mp/song $mp $SCOPES > $d/said & }\n"
               "read line < $d/said && k=$(pgrep -x -P $! talmo-keeper) && echo \"peer $line\" "
               "&& echo \"keeper $k in $(grep '^0::' /proc/$k/cgroup)\" && "
               "echo 1 > $SCOPES/svc/cgroup.kill; wait\n";
        talmo::testkit::UmlBootOptions options;
        options.environment = {
            "TALMO_DRIVES=E=" + fat.mountPoint() + ":removable",
            "SCOPES=" + (root / "groups").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "bus").string(),
            "d=" + root.string(),
            "p=" + talmo::testkit::umlProgram("fs_test_peer"),
            "mp=" + fat.mountPoint(),
        };
        const std::string script =
            "export PATH=" + shellQuote((root / "bin").string()) +
            ":$PATH; mkdir -p $SCOPES && mount -t cgroup2 none $SCOPES && mkdir $SCOPES/svc || "
            "{ echo 'no control-group tree'; exit 0; }; "
            "echo song > $mp/song && mkfifo $d/said && $p reap \"sh $d/stop.sh\"; umount $SCOPES";
        const auto boot = fat.boot({script}, options);
        ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
        const std::string& out = boot.steps[0].out;
        if (out.find("no control-group tree") != std::string::npos)
            GTEST_SKIP() << "the user-mode kernel gives no writable control-group (v2) tree to "
                            "make a scope in: "
                         << out;
        EXPECT_NE(out.find("peer kept 0"), std::string::npos) << out;
        std::string keeper;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("keeper ")) keeper = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_NE(out.find("keeper " + keeper + " in 0::/run-keeper.scope"), std::string::npos)
            << out;
        EXPECT_NE(out.find("reaped " + keeper + " exited 0"), std::string::npos) << out;
    }
    fs::remove_all(root);
}

// A keeper killed alone cannot remove the group of its own it was given: the next keeper's start
// removes it, proven left over by the mark it was made with (this boot, this pid numbering, a
// keeper's pid and start time that no running process has). A group of that name it cannot prove
// so is left: a live keeper's, one with no mark, one whose mark names another pid than its name,
// one counted in another pid namespace. A mark of an earlier boot, or of a pid that another
// process (here a running caller) has now, is proof.
TEST(PlacingFilesOnFat, TheNextKeeperRemovesTheGroupAKeeperKilledAloneLeftAndNoOther) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("fs-uml-sweep-" + std::to_string(getpid()));
    fs::create_directories(root);
    {
        talmo::testkit::UmlFat fat((root / "player").string());
        ASSERT_TRUE(fat.usable()) << fat.why();
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
        // Each caller in the service's group "svc", its first answer read through a fifo of its
        // own, its keeper found as its child by name. A group is judged by its name's pid:
        // "talmo-keeper-<pid>" with a mark made from the killed keeper's, changed as each needs.
        const std::string script =
            "g=" + shellQuote((root / "groups").string()) + "; d=" + shellQuote(root.string()) +
            "; p=" + shellQuote(talmo::testkit::umlProgram("fs_test_peer")) +
            "; mp=" + shellQuote(fat.mountPoint()) +
            "\n"
            "mkdir -p $g && mount -t cgroup2 none $g && mkdir $g/svc || "
            "{ echo 'no control-group tree'; exit 0; }\n"
            "echo song > $mp/song || exit 1\n"
            "$p mark $g/svc user.probe 1 || { echo 'no extended attributes'; exit 0; }\n"
            "start() {\n"
            "  mkfifo $d/$1 && { sh -c 'echo $$ > \"$3\"/svc/cgroup.procs && "
            "exec \"$0\" keep \"$1\" \"$2\"' $p $mp/song $mp $g > $d/$1 & } &&\n"
            "  read line < $d/$1 && k=$(pgrep -x -P $! talmo-keeper) &&\n"
            "  echo \"$1 $line $k in $(grep '^0::' /proc/$k/cgroup)\"\n"
            "}\n"
            "forge() { mkdir $g/talmo-keeper-$1 && $p mark $g/talmo-keeper-$1 user.talmo-keeper "
            "\"$(echo \"$mark\" | sed \"$2\")\"; }\n"
            "start live && live=$k && caller=$! && start killed && killed=$k || exit 1\n"
            "mark=$($p mark $g/talmo-keeper-$killed user.talmo-keeper); echo \"mark $mark\"\n"
            "kill -9 $killed && $p await $killed && "
            "echo \"after the kill: $(ls $g | grep -c \"^talmo-keeper-$killed\\$\")\"\n"
            "mkdir $g/talmo-keeper-999999\n"
            "forge 1 ''\n"
            "forge 777777 \"s/pid=$killed/pid=777777/; s/pidns=[0-9]*/pidns=1/\"\n"
            "forge 888888 \"s/pid=$killed/pid=888888/; s/boot=[^ ]*/boot=0-0-0/\"\n"
            "forge $caller \"s/pid=$killed/pid=$caller/\"\n"
            "start next || exit 1\n"
            "echo \"groups: $(ls $g | grep '^talmo-keeper-' | sed \"s/^talmo-keeper-//; "
            "s/^$live\\$/live/; s/^$killed\\$/killed/; s/^$k\\$/next/; s/^$caller\\$/reused/\" | "
            "sort | tr '\\n' ' ')\"\n"
            "echo 1 > $g/svc/cgroup.kill; wait\n";
        const auto boot = fat.boot({script}, options);
        ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
        const std::string& out = boot.steps.at(0).out;
        if (out.find("no control-group tree") != std::string::npos)
            GTEST_SKIP() << "the user-mode kernel gives no writable control-group (v2) tree to "
                            "make a keeper's group in: "
                         << out;
        if (out.find("no extended attributes") != std::string::npos)
            GTEST_SKIP() << "this kernel keeps no extended attributes on its control groups, so "
                            "no keeper's group can be proven left over: "
                         << out;
        EXPECT_NE(out.find("killed kept 0"), std::string::npos) << out;
        EXPECT_NE(out.find("mark boot="), std::string::npos) << out;
        EXPECT_NE(out.find("after the kill: 1"), std::string::npos) << out;
        EXPECT_NE(out.find("next kept 0"), std::string::npos) << out;
        // The groups left after the next start, by name (a keeper's by whose it is).
        std::string groups;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("groups: ")) groups = line.substr(8);
        groups.erase(groups.find_last_not_of(" \r") + 1);
        EXPECT_EQ(groups, "1 777777 999999 live next") << out;
    }
    fs::remove_all(root);
}

// On the kernel's FAT a big folder's names are kept, and a name they do not hold is answered
// not there without a search of the folder: every change another process makes there is found at
// once, and so are the names the driver finds otherwise than by a long name (a short name of a
// long-named file, a name made with a trailing dot, which the driver drops).
TEST(NamesOnFat, ABigFoldersKeptNamesAnswerAsTheDriverDoes) {
    std::string why;
    if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
    const fs::path root =
        fs::temp_directory_path() / ("talmo-fat-names-" + std::to_string(getpid()));
    fs::create_directories(root);
    talmo::testkit::UmlFat fat((root / "fat.img").string());
    ASSERT_TRUE(fat.usable()) << fat.why();
    talmo::testkit::UmlBootOptions options;
    options.environment = {"TALMO_DRIVES=E=" + fat.mountPoint() + ":removable"};
    const std::string music = fat.mountPoint() + "/Music/";
    // Each look-up, and what it must answer.
    const std::vector<std::pair<std::string, bool>> asked = {
        {"E:\\Music\\A new song of a long name.mp3", false},
        {"E:\\Music\\A NEW SONG OF A LONG NAME.MP3", true},
        {"E:\\Music\\Kept song 7.mp3", false},
        {"E:\\Music\\Moved song seven.mp3", true},
        {"E:\\Music\\Kept song 8.mp3", false},
        {"E:\\Music\\A made dotted name", true},
        {"E:\\Music\\ANEWSO~1.MP3", true},
        {"E:\\Music\\A new song of a long name.mp3", false},
    };
    std::string command =
        shellQuote(talmo::testkit::umlProgram("fs_test_peer")) + " names " +
        shellQuote("?" + asked[0].first) + " " +
        shellQuote("touch " + shellQuote(music + "A new song of a long name.mp3")) + " " +
        shellQuote("?" + asked[1].first) + " " +
        shellQuote("mv " + shellQuote(music + "Kept song 7.mp3") + " " +
                   shellQuote(music + "Moved song seven.mp3")) +
        " " + shellQuote("?" + asked[2].first) + " " + shellQuote("?" + asked[3].first) + " " +
        shellQuote("rm " + shellQuote(music + "Kept song 8.mp3")) + " " +
        shellQuote("?" + asked[4].first) + " " +
        shellQuote("touch " + shellQuote(music + "A made dotted name.")) + " " +
        shellQuote("?" + asked[5].first) + " " + shellQuote("?" + asked[6].first) + " " +
        shellQuote("rm " + shellQuote(music + "A new song of a long name.mp3")) + " " +
        shellQuote("?" + asked[7].first);
    const auto boot = fat.boot({"mkdir " + shellQuote(music) + " && cd " + shellQuote(music) +
                                    " && for i in $(seq 300); do : > \"Kept song $i.mp3\"; done",
                                command},
                               options);
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    ASSERT_EQ(boot.steps.size(), 2u) << boot.console;
    std::istringstream out(boot.steps[1].out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), asked.size()) << boot.steps[1].out;
    for (std::size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(lines[i], asked[i].first + (asked[i].second ? " there" : " not there"));
    fs::remove_all(root);
}

}  // namespace
