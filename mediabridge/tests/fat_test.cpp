// Sends, listings and the player's database on the kernel's own FAT driver, with power cuts
// (talmo/testkit/uml_fat.h): what a player unplugged at a chosen moment keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "object_fixture.h"
#include "talmo/testkit/uml_fat.h"

namespace bridgetest {
namespace {

using talmo::testkit::DiskState;
using talmo::testkit::UmlDisk;
using talmo::testkit::umlProgram;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class SendsOnKernelFat : public MediaBridgeObjects {
  protected:
    void SetUp() override {
        std::string why;
        if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
        MediaBridgeObjects::SetUp();
        fat_ = std::make_unique<talmo::testkit::UmlFat>(dir_ + "/fat", megabytes_, clusterBytes_);
        if (!fat_->usable()) GTEST_SKIP() << fat_->why();
        player_ = fat_->mountPoint();
        mapDrives();
        // The boots' own registry, this one's copy: the programs inside register the modules of
        // the tree they run from there (a sanitized test tree's modules cannot load inside).
        registry_ = dir_ + "/uml-registry.db";
        int status = -1;
        const std::string out = run("sqlite3 " + shellQuote(dir_ + "/registry.db") + " " +
                                        shellQuote(".backup " + registry_) + " 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override {
        fat_.reset();
        MediaBridgeObjects::TearDown();
    }
    static std::string program(const std::string& name) { return shellQuote(umlProgram(name)); }
    std::string put(const std::string& song, bool replace = false) {
        return putAll({song}, replace);
    }
    // One put of several songs (paths below the source folder).
    std::string putAll(const std::vector<std::string>& songs, bool replace = false) {
        std::string command =
            program("mediatool") + " put " + (replace ? "--replace " : "") + "'TALMO Q5 Player'";
        for (const std::string& song : songs)
            command += " " + shellQuote(dir_ + "/src/" + song);
        return command;
    }
    std::string ls() { return program("mediatool") + " ls 'TALMO Q5 Player'"; }
    // The windows' device manager of the player (QsStorageLink) doing one thing, as
    // devices_compact_probe says: "delete", "delete1" or "read", with songs of the music folder.
    std::string windows(const std::string& what, const std::vector<std::string>& songs = {}) {
        std::string command = program("devices_compact_probe") + " " + what;
        for (const std::string& song : songs)
            command += " " + shellQuote("E:\\Music\\" + song);
        return command;
    }
    // The songs a read of the windows' device manager lists (its "song" lines), by name.
    static std::vector<std::string> songsRead(const std::string& out) {
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("song E:\\Music\\", 0) == 0) names.push_back(line.substr(14));
        std::sort(names.begin(), names.end());
        return names;
    }
    // One boot: the modules registered and the player's music folder made first (step 0), then
    // `steps` (counted from 1 in the result); the power cut after the step `cutAfter` of them.
    talmo::testkit::UmlBootResult boot(const std::vector<std::string>& steps, int cutAfter = -1,
                                       const std::string& cutAtLine = "",
                                       UmlDisk disk = UmlDisk::plain,
                                       const std::string& mountOptions = "") {
        const std::string lib =
            std::filesystem::path(umlProgram("mediatool")).parent_path().parent_path().string() +
            "/lib/";
        std::string setup = program("talmo-regsvr") + " --install --quiet";
        for (const char* m : {"MirrorBook6", "Id3Tagger", "RiffTagger", "QsMediaBridge",
                              "TraceLogger", "DiskMender", "QsStorageLink"})
            setup += " " + shellQuote(lib + m + ".so");
        // Installing sets the database's defaults: the size the test chose goes back.
        const std::string settings = dir_ + "/uml-settings.reg";
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", capacity_);
        std::ofstream(settings) << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\"
                                << talmo::toUtf8(kNode)
                                << "\\DB]\n\"MAX_DATABASE_RECORDS\"=dword:" << hex << "\n";
        setup += " && " + program("devicedb_probe") + " import " + shellQuote(settings) +
                 " && mkdir -p " + shellQuote(player_ + "/Music");
        std::vector<std::string> all = {setup};
        all.insert(all.end(), steps.begin(), steps.end());
        talmo::testkit::UmlBootOptions options;
        options.environment = {"TALMO_REGISTRY=" + registry_};
        options.cutAfterStep = cutAfter < 0 ? -1 : cutAfter;
        options.cutAtLine = cutAtLine;
        options.disk = disk;
        if (!mountOptions.empty()) options.mountOptions = mountOptions;
        auto result = fat_->boot(all, options);
        EXPECT_TRUE(result.booted && result.mounted) << result.why;
        EXPECT_FALSE(result.timedOut) << result.console;
        EXPECT_TRUE(!result.steps.empty() && result.steps[0].exitCode == 0)
            << (result.steps.empty() ? result.console : result.steps[0].out);
        return result;
    }
    // fsck.fat finds no file on a freed cluster and no size past its chain.
    void expectNoBrokenFile() {
        const auto fsck = fat_->fsck();
        EXPECT_TRUE(fsck.brokenFiles().empty()) << fsck.out;
    }
    // fsck.fat finds nothing broken, and the player's database holds one record a song of
    // `songs` (with the three songs of the source folder by default), each song whole.
    void expectWholeWith(const std::vector<std::string>& songs = {"a.mp3", "b.mp3", "c.mp3"}) {
        expectNoBrokenFile();
        const auto rows = records();
        ASSERT_TRUE(rows) << "the player's database cannot be read whole: " << listing();
        EXPECT_EQ(rows->size(), songs.size()) << listing();
        for (const std::string& song : songs)
            EXPECT_TRUE(whole(song)) << song;
    }
    // The live records of the player's database as its independent reader finds them in the
    // image ("FPTH|FNAM"), or nullopt when it cannot read the set whole (`inCommit`: read as a
    // set a commit was cut in, judgeCopies).
    std::optional<std::vector<std::string>> records(bool inCommit = false) {
        const std::string copy = dir_ + "/db-" + std::to_string(++copies_);
        if (!fat_->copyOut("System/DB", copy)) return std::nullopt;
        const auto judged = judgeCopies({copy}, inCommit);
        if (judged.size() != 1 || !(inCommit ? judged[0].opened : judged[0].clean))
            return std::nullopt;
        auto rows = judged[0].live;
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The player's folders and files as the image holds them, for a failure's message.
    std::string listing() {
        std::string text;
        for (const char* folder : {"", "System", "System/DB", "Music"}) {
            text += std::string("\n") + folder + ":";
            for (const std::string& name : fat_->list(folder))
                text += " " + name;
        }
        return text;
    }
    // The name of one of the player's database's index files, as the image lists it ("" when
    // there is none).
    std::string anIndexFile() const {
        for (const std::string& name : fat_->list("System/DB"))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0) return name;
        return "";
    }
    // A test script of this folder (a path for the shell).
    static std::string script(const std::string& name) {
        return shellQuote(std::string(std::getenv("TALMO_SOURCE_DIR")) + "/mediabridge/tests/" +
                          name);
    }
    // Whether the song on the player's image is the source (below the source folder; the
    // song's own name by default), byte for byte.
    bool whole(const std::string& song, const std::string& source = "") {
        const std::string out = dir_ + "/out-" + song;
        std::filesystem::remove(out);
        return fat_->copyOut("Music/" + song, out) &&
               cmp(dir_ + "/src/" + (source.empty() ? song : source), out) == 0;
    }
    // The image as `saved` holds it, then `steps` booted on it (no boot for none).
    void startFrom(const std::string& saved, const std::vector<std::string>& steps) {
        std::filesystem::copy_file(saved, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        if (!steps.empty()) {
            ASSERT_TRUE(boot(steps).ok());
        }
    }
    // An image's bytes but those its driver keeps while it is mounted: FAT32's state byte (its
    // dirty bit), and the information sector's free count and next free hint (it counts the free
    // clusters again when asked the volume's space, and writes the hint it found).
    static std::string imageBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (image.size() > 0x41) image[0x41] = static_cast<char>(image[0x41] & ~1);
        if (image.size() > 512 + 496) std::fill_n(image.begin() + 512 + 488, 8, '\0');
        return image;
    }
    // `before` with `after`'s access dates taken in, where a folder entry's access date is all
    // that differs and `after`'s is a day about now: the driver stamps the day a file is read
    // into its entry, which changes the image when a case runs across midnight. Any 32-byte
    // slot of the clusters is taken for an entry: a command's own write that changes two bytes
    // of a slot, and nothing else, to such a date is not to be feared.
    static std::string withoutAccessDates(std::string before, const std::string& after) {
        if (before.size() != after.size() || before.size() < 512) return before;
        const auto u16 = [&](const std::string& image, std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(image[at]) |
                                         static_cast<unsigned char>(image[at + 1]) << 8);
        };
        const std::size_t sector = u16(before, 11) ? u16(before, 11) : 512;
        const std::size_t clusters =
            u16(before, 14) * sector + static_cast<unsigned char>(before[16]) *
                                           (u16(before, 36) | std::size_t{u16(before, 38)} << 16) *
                                           sector;
        std::vector<unsigned> days;  // FAT dates from two days ago to tomorrow
        const std::time_t now = std::time(nullptr);
        for (int d = -2; d <= 1; ++d) {
            const std::time_t t = now + d * 86400;
            std::tm utc{};
            gmtime_r(&t, &utc);
            days.push_back(static_cast<unsigned>((utc.tm_year - 80) << 9 | (utc.tm_mon + 1) << 5 |
                                                 utc.tm_mday));
        }
        for (std::size_t at = clusters; at + 32 <= before.size(); at += 32) {
            if (before.compare(at, 32, after, at, 32) == 0 ||
                before.compare(at, 18, after, at, 18) != 0 ||
                before.compare(at + 20, 12, after, at + 20, 12) != 0 ||
                std::find(days.begin(), days.end(), u16(after, at + 18)) == days.end())
                continue;
            before[at + 18] = after[at + 18];
            before[at + 19] = after[at + 19];
        }
        return before;
    }
    // Where two images differ ("" when they do not), access dates stamped about now aside.
    static std::string firstDifference(const std::string& before, const std::string& b) {
        const std::string a = withoutAccessDates(before, b);
        if (a.size() != b.size())
            return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
        const auto at = std::mismatch(a.begin(), a.end(), b.begin());
        return at.first == a.end() ? "" : "byte " + std::to_string(at.first - a.begin());
    }
    // Boots `command` alone on the image and expects it refused with the volume-check message,
    // the image as `before` (imageBytes). With `damageFound`, the refusal is told as damage
    // (0x80070571), never as a read that failed this time (0x8007001E).
    void expectRefusedWritingNothing(const std::string& command, const std::string& before,
                                     bool damageFound = false) {
        const auto first = boot({command});
        ASSERT_EQ(first.steps.size(), 2u) << first.console;
        EXPECT_NE(first.steps[1].exitCode, 0) << first.steps[1].out;
        EXPECT_NE(first.steps[1].out.find("volume must be checked"), std::string::npos)
            << first.steps[1].out;
        if (damageFound) {
            EXPECT_NE(first.steps[1].out.find("0x80070571"), std::string::npos)
                << first.steps[1].out;
            EXPECT_EQ(first.steps[1].out.find("0x8007001E"), std::string::npos)
                << first.steps[1].out;
        }
        EXPECT_EQ(firstDifference(before, imageBytes(fat_->image())), "")
            << "written: " << listing() << "\n"
            << first.steps[1].out;
    }
    // Boots each of `commands` alone, as a connection's first, on a copy of the image as it
    // stands: each refused with the volume-check message, writing nothing.
    void expectEachRefusedWritingNothing(const std::vector<std::string>& commands,
                                         bool damageFound = false) {
        const std::string saved = dir_ + "/first-commands.img";
        std::filesystem::copy_file(fat_->image(), saved,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string before = imageBytes(saved);
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            std::filesystem::copy_file(saved, fat_->image(),
                                       std::filesystem::copy_options::overwrite_existing);
            expectRefusedWritingNothing(command, before, damageFound);
        }
    }
    // Where `after` differs from `before` (two images as imageBytes gives them): ""
    // where nowhere, else the sectors written and where the first lies (the FAT, a cluster).
    static std::string written(const std::string& original, const std::string& after) {
        const std::string before = withoutAccessDates(original, after);
        if (before == after) return "";
        if (before.size() != after.size() || before.size() < 512) return "the image's size";
        const auto u16 = [&](std::size_t at) {
            return static_cast<unsigned char>(before[at]) |
                   static_cast<unsigned char>(before[at + 1]) << 8;
        };
        const std::size_t sector = u16(11) ? u16(11) : 512, reserved = u16(14) * sector,
                          fats = static_cast<unsigned char>(before[16]) *
                                 (u16(36) | static_cast<std::size_t>(u16(38)) << 16) * sector,
                          cluster =
                              std::max<std::size_t>(1, static_cast<unsigned char>(before[13])) *
                              sector;
        std::size_t sectors = 0, first = std::string::npos;
        for (std::size_t at = 0; at < before.size(); at += sector)
            if (before.compare(at, sector, after, at, sector) != 0) {
                ++sectors;
                if (first == std::string::npos) first = at;
            }
        std::string where =
            first < reserved ? "the reserved sectors"
            : first < reserved + fats
                ? "the FAT"
                : "cluster " + std::to_string((first - reserved - fats) / cluster + 2);
        return std::to_string(sectors) + " sectors, the first at byte " + std::to_string(first) +
               " (" + where + ")";
    }
    std::unique_ptr<talmo::testkit::UmlFat> fat_;
    std::string registry_;
    int copies_ = 0;
    // The image a case's SetUp makes (UmlFat's defaults unless a fixture sets them first).
    int megabytes_ = 64, clusterBytes_ = 0;
};

// Three songs sent to a fresh player, each put answering success, and the player unplugged at
// once after the last: no file of the volume on freed clusters, the database whole with the
// three songs, the three songs whole.
TEST_F(SendsOnKernelFat, APowerCutJustAfterThreeSendsKeepsTheDatabaseAndTheSongs) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    std::vector<std::string> steps;
    for (const std::string& s : songs)
        steps.push_back(put(s));
    const auto result = boot(steps, 3);
    ASSERT_EQ(result.steps.size(), 4u) << result.console;
    EXPECT_TRUE(result.cut);
    for (std::size_t i = 0; i < songs.size(); ++i) {
        SCOPED_TRACE(songs[i]);
        EXPECT_EQ(result.steps[i + 1].exitCode, 0) << result.steps[i + 1].out;
        EXPECT_NE(result.steps[i + 1].out.find(songs[i] + "\t0x00000000\t" + songs[i]),
                  std::string::npos)
            << result.steps[i + 1].out;
    }
    expectNoBrokenFile();
    const auto rows = records();
    ASSERT_TRUE(rows) << "the player's database cannot be read whole: " << listing();
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t i = 0; i < songs.size(); ++i)
        EXPECT_NE((*rows)[i].find(songs[i]), std::string::npos) << (*rows)[i];
    for (const std::string& s : songs)
        EXPECT_TRUE(whole(s)) << s;
}

// The keeper of a removal's files killed alone inside the removal (at its next word from the
// command: strace's injection into its own calls), before the commit that follows: the commit's
// first step that needs it finds it gone, the removal fails and says so (0x8007042B, the helper
// ended from outside), and the next listing works.
TEST_F(SendsOnKernelFat, ARemovalWhoseKeeperIsKilledAloneSaysSo) {
    source("a.mp3", "A", "Band");
    source("b.mp3", "B", "Band");
    const std::string rm = program("mediatool") + " rm 'TALMO Q5 Player' a.mp3";
    const auto result = boot({putAll({"a.mp3", "b.mp3"}),
                              "strace -f -qq -o /dev/null -e trace=recvmsg -e "
                              "inject=recvmsg:signal=SIGKILL:when=2 " +
                                  rm + "; echo \"exit $?\"",
                              ls()});
    ASSERT_TRUE(result.ok() && result.steps.size() == 4u) << result.why << result.console;
    const std::string& out = result.steps[2].out;
    EXPECT_NE(out.find("exit 1"), std::string::npos) << out;
    EXPECT_NE(out.find("0x8007042B"), std::string::npos) << out;
    EXPECT_NE(out.find("talmo-keeper) was ended from outside"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x8007001D"), std::string::npos) << out;
    EXPECT_EQ(result.steps[3].exitCode, 0) << result.steps[3].out;
    EXPECT_NE(result.steps[3].out.find("b.mp3\t"), std::string::npos) << result.steps[3].out;
    expectNoBrokenFile();
}

// The player unplugged while the database takes a send's record (the cut comes as the put's
// result is printed, as its listing and the database's commit begin), three times, each on the
// volume the last left: no file on freed clusters, the database read whole each time with every
// song whose send had been listed, the next listing working, and every song that landed whole.
TEST_F(SendsOnKernelFat, PowerCutsDuringTheDatabasesCommitLeaveItWholeWithEveryListedSong) {
    std::vector<std::string> listed;  // the songs whose put printed its listing
    std::vector<std::string> landed;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string first = "r" + std::to_string(round) + "a.mp3",
                          second = "r" + std::to_string(round) + "b.mp3";
        source(first, first, "Band");
        source(second, second, "Band");
        const auto result = boot({ls(), put(first), put(second)}, -1, second + "\t0x00000000");
        ASSERT_EQ(result.steps.size(), 4u) << result.console;
        EXPECT_TRUE(result.cut);
        EXPECT_EQ(result.steps[1].exitCode, 0) << result.steps[1].out;
        EXPECT_EQ(result.steps[2].exitCode, 0) << result.steps[2].out;
        if (result.steps[2].out.find("listed ") != std::string::npos) listed.push_back(first);
        landed.push_back(first);
        landed.push_back(second);
        expectNoBrokenFile();
        const auto rows = records();
        ASSERT_TRUE(rows) << "the player's database cannot be read whole: " << listing();
        for (const std::string& song : listed)
            EXPECT_TRUE(std::any_of(
                rows->begin(), rows->end(),
                [&](const std::string& r) { return r.find(song) != std::string::npos; }))
                << song << " is not in the database";
    }
    EXPECT_FALSE(listed.empty());
    for (const std::string& s : landed)
        EXPECT_TRUE(whole(s)) << s;
}

// The same runs on a disk that has a volatile write cache, as a player's hard disk behind USB
// has: the image under a log-writes target, and the power cut replayed from its log. What the
// disk keeps is what a cache flush made durable, and what it had written of its cache, in an
// order of its own, when the power went.
class SendsOnKernelFatWithACache : public SendsOnKernelFat {
  protected:
    // The seed that draws the states (TALMO_CUT_SEED draws others).
    static std::uint32_t seed(std::uint32_t fallback) {
        const char* given = std::getenv("TALMO_CUT_SEED");
        return given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : fallback;
    }
    // One boot on the logged disk; its log read.
    std::optional<talmo::testkit::WriteLog> loggedBoot(const std::vector<std::string>& steps) {
        const auto result = boot(steps, -1, "", UmlDisk::logWrites);
        EXPECT_TRUE(result.ok()) << result.why << result.console;
        if (!result.ok()) return std::nullopt;
        std::string why;
        auto log = fat_->writeLog(&why);
        EXPECT_TRUE(log) << why;
        return log;
    }
    // Three states of a cut after the flush `flush` (a log index): the disk's cache lost whole;
    // its writes by sector up to a point; a part of them. Drawn by `draw`.
    static std::vector<DiskState> cutsAfter(const talmo::testkit::WriteLog& log, std::size_t flush,
                                            std::mt19937& draw) {
        const auto at = static_cast<long long>(flush);
        const std::size_t cached = log.cachedAfter(at).size();
        const std::size_t point = cached < 2 ? cached : 1 + draw() % (cached - 1);
        return {DiskState{at, DiskState::Cache::lost},
                DiskState{at, DiskState::Cache::bySector, point},
                DiskState{at, DiskState::Cache::random, 0, static_cast<std::uint32_t>(draw())}};
    }
    // The states of a cut as boot step `step` (counted as boot() counts them) ends: at the last
    // flush before its end, as the program told its result.
    std::vector<DiskState> cutsAtEndOf(const talmo::testkit::WriteLog& log, int step,
                                       std::uint32_t seed) {
        std::mt19937 draw(seed);
        const auto end = log.mark("step-" + std::to_string(step) + "-end");
        EXPECT_TRUE(end) << "no end mark of step " << step;
        const auto flush = end ? log.lastFlushBefore(*end) : std::nullopt;
        EXPECT_TRUE(flush) << "no flush before the end of step " << step;
        return flush ? cutsAfter(log, *flush, draw) : std::vector<DiskState>{};
    }
    // The states of cuts inside boot step `step`, from the last flush before its begin mark to
    // the last before its end: after each such flush the cache lost, written by sector up to
    // its first few points and a few more spread over the rest (the FAT's sectors come before
    // the folders', so a short prefix is the disk that wrote a cluster's freeing and not yet
    // the entry that named it), and a part drawn by `seed`.
    static std::vector<DiskState> cutsInside(const talmo::testkit::WriteLog& log, int step,
                                             std::uint32_t seed) {
        constexpr std::size_t kFirst = 6, kSpread = 3;
        std::vector<DiskState> states;
        const auto begin = log.mark("step-" + std::to_string(step) + "-begin");
        const auto end = log.mark("step-" + std::to_string(step) + "-end");
        EXPECT_TRUE(begin && end) << "no marks of step " << step;
        if (!begin || !end) return states;
        std::vector<long long> flushes;
        if (const auto before = log.lastFlushBefore(*begin))
            flushes.push_back(static_cast<long long>(*before));
        for (const auto& f : log.flushes())
            if (f.entry > *begin && f.entry < *end)
                flushes.push_back(static_cast<long long>(f.entry));
        std::mt19937 draw(seed);
        for (const long long at : flushes) {
            const std::size_t cached = log.cachedAfter(at).size();
            if (cached == 0) continue;
            states.push_back(DiskState{at, DiskState::Cache::lost});
            const std::size_t first = std::min(cached - 1, kFirst);
            for (std::size_t i = 1; i <= first; ++i)
                states.push_back(DiskState{at, DiskState::Cache::bySector, i});
            const std::size_t rest = cached - 1 - first;
            for (std::size_t i = 1; rest > 0 && i <= kSpread; ++i)
                states.push_back(DiskState{at, DiskState::Cache::bySector,
                                           first + (i * rest + kSpread - 1) / kSpread});
            states.push_back(
                DiskState{at, DiskState::Cache::random, 0, static_cast<std::uint32_t>(draw())});
        }
        return states;
    }
    using Findings = std::vector<std::pair<DiskState, std::vector<std::string>>>;
    // Each state replayed and checked by fsck.fat alone: the states where a file that `watched`
    // takes (by its path on the volume, as fsck names it) is on a freed cluster, shares clusters
    // or has a size past its chain, each with those findings; `clean` gets the states where fsck
    // finds no file so at all.
    Findings damaged(const std::vector<DiskState>& states,
                     const std::function<bool(const std::string&)>& watched,
                     std::vector<DiskState>* clean = nullptr) {
        Findings found;
        for (const DiskState& state : states) {
            std::string why;
            EXPECT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
            const auto broken = fat_->fsck().brokenFiles();
            if (broken.empty() && clean) clean->push_back(state);
            std::vector<std::string> mine;
            for (const std::string& line : broken)
                if (watched(line.substr(0, line.find(": ")))) mine.push_back(line);
            if (!mine.empty()) found.emplace_back(state, std::move(mine));
        }
        return found;
    }
    static std::string describe(const Findings& d) {
        std::string text;
        for (const auto& [state, lines] : d) {
            text += "\n" + state.describe() + ":";
            for (const std::string& line : lines)
                text += "\n  " + line;
        }
        return text;
    }
    // Repairs the image as it stands (fsck.fat -a on it).
    void repair() {
        int status = -1;
        const std::string out =
            run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                &status);
        EXPECT_LE(status, 1) << out;
    }
    // The states of cuts inside step `step` of `log`: no song that stood before the step and no
    // live file of the player's database (its header and index files) on freed clusters, sharing
    // them or past its chain; then the full judgement (judgeCut) of one state drawn among those
    // fsck finds clean. The files a step grows (new files, lists, the data file) are not watched
    // here: their size may reach the disk before their chain, which the kernel's driver does.
    void judgeCutsInside(const talmo::testkit::WriteLog& log, int step, std::uint32_t seed,
                         const std::vector<std::string>& songs,
                         const std::map<std::string, std::vector<std::string>>& alternatives = {}) {
        const auto states = cutsInside(log, step, seed);
        ASSERT_FALSE(states.empty());
        const auto watched = [&](const std::string& path) {
            const std::string name = lower(path);
            for (const std::string& song : songs)
                if (name == "/music/" + lower(song)) return true;
            return name == "/system/db/db.hdr" ||
                   (name.rfind("/system/db/", 0) == 0 && name.size() > 4 &&
                    name.compare(name.size() - 4, 4, ".idx") == 0);
        };
        std::vector<DiskState> clean;
        const auto bad = damaged(states, watched, &clean);
        EXPECT_TRUE(bad.empty()) << bad.size() << " of " << states.size() << " states inside step "
                                 << step << " damaged:" << describe(bad);
        ASSERT_FALSE(clean.empty());
        std::mt19937 draw(seed);
        judgeCut(clean[draw() % clean.size()], songs, alternatives);
    }
    // The image replaced by `state`, judged: no file on a freed cluster or sharing clusters, the
    // player's database read whole by the peer reader, each song whole or absent, never cut
    // short (a song replaced, named in `alternatives` with its new sources, stands whole, old
    // or new); then the next listing
    // runs on it: it answers success, and the database is whole with one row a song that
    // stands.
    void judgeCut(const DiskState& state, const std::vector<std::string>& songs,
                  const std::map<std::string, std::vector<std::string>>& alternatives = {}) {
        SCOPED_TRACE(state.describe());
        std::string why;
        ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
        // Two names on one chain of the database's files (a rename whose two entries lie in
        // different sectors of the set's folder, cut between them) is the kind the kernel's
        // driver cannot be kept from: the next listing keeps both names, tells the volume must
        // be checked and writes nothing.
        const auto atCut = fat_->fsck();
        bool twoNamesOfTheSet = atCut.out.find("share clusters") != std::string::npos;
        for (const std::string& broken : atCut.brokenFiles())
            twoNamesOfTheSet = twoNamesOfTheSet && broken.rfind("/System/DB/", 0) == 0;
        twoNamesOfTheSet = twoNamesOfTheSet && !atCut.brokenFiles().empty();
        auto judgeSongs = [&](const char* when) {
            SCOPED_TRACE(when);
            if (!twoNamesOfTheSet) expectNoBrokenFile();
            const auto names = fat_->list("Music");
            std::vector<std::string> standing;
            for (const std::string& song : songs) {
                const auto other = alternatives.find(song);
                if (std::find(names.begin(), names.end(), song) == names.end()) {
                    EXPECT_TRUE(other == alternatives.end())
                        << song << " is lost, neither the old one nor the new: " << listing();
                    continue;
                }
                standing.push_back(song);
                bool any = whole(song);
                if (other != alternatives.end())
                    for (const std::string& source : other->second)
                        any = any || whole(song, source);
                EXPECT_TRUE(any) << song << " stands and is not whole: " << listing();
            }
            return standing;
        };
        judgeSongs("the cut");
        // The window a commit leaves (a data file longer than its header counts, index files
        // not the header's) is the player's next connection's to undo: read as it reads it.
        EXPECT_TRUE(records(true))
            << "the player's database cannot be read after the cut: " << listing();
        const auto next = boot({ls()});
        ASSERT_EQ(next.steps.size(), 2u) << next.console;
        if (twoNamesOfTheSet) {
            std::printf("%s: two names on the set's files; the next listing told\n",
                        state.describe().c_str());
            EXPECT_NE(next.steps[1].exitCode, 0) << next.steps[1].out;
            EXPECT_NE(next.steps[1].out.find("must be checked"), std::string::npos)
                << next.steps[1].out;
            // The second names are kept aside under ".shared": renamed, never freed.
            EXPECT_LE(fat_->fsck().brokenFiles().size(), atCut.brokenFiles().size())
                << fat_->fsck().out;
            judgeSongs("the next listing");
            return;
        }
        EXPECT_EQ(next.steps[1].exitCode, 0) << next.steps[1].out;
        const auto standing = judgeSongs("the next listing");
        for (const std::string& name : fat_->list("Music"))
            EXPECT_EQ(name.find(".new"), std::string::npos)
                << name << " is left after the next listing: " << listing();
        const auto rows = records();
        ASSERT_TRUE(rows) << "the player's database cannot be read whole after the next listing: "
                          << listing() << "\nlisting:\n"
                          << next.steps[1].out;
        for (const std::string& song : standing)
            EXPECT_EQ(std::count_if(
                          rows->begin(), rows->end(),
                          [&](const std::string& r) { return r.find(song) != std::string::npos; }),
                      1)
                << song << " has not one row; listing:\n"
                << next.steps[1].out;
        EXPECT_EQ(rows->size(), standing.size()) << listing();
    }
};

// A put of three songs onto a listed player: the cut as it prints its result (the disk's cache
// lost, written by sector up to a point, written in part): 3 states.
TEST_F(SendsOnKernelFatWithACache, APutsCommit) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    const auto log = loggedBoot({ls(), putAll(songs)});
    ASSERT_TRUE(log);
    for (const DiskState& state : cutsAtEndOf(*log, 2, seed(1291)))
        judgeCut(state, songs);
}

// A put --replace of a song onto a player that has it: each state keeps the old song or the new
// one, whole: 3 states.
TEST_F(SendsOnKernelFatWithACache, APutReplacesCommit) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    std::filesystem::create_directories(dir_ + "/src/new");
    source("new/a.mp3", "a again", "Band");
    const auto log = loggedBoot({ls(), putAll(songs), put("new/a.mp3", true)});
    ASSERT_TRUE(log);
    for (const DiskState& state : cutsAtEndOf(*log, 3, seed(1292)))
        judgeCut(state, songs, {{"a.mp3", {"new/a.mp3"}}});
}

// A song removed (mediatool rm): 3 states.
TEST_F(SendsOnKernelFatWithACache, ARemoval) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    const auto log =
        loggedBoot({ls(), putAll(songs), program("mediatool") + " rm 'TALMO Q5 Player' a.mp3"});
    ASSERT_TRUE(log);
    for (const DiskState& state : cutsAtEndOf(*log, 3, seed(1293)))
        judgeCut(state, songs);
}

// The cuts inside a removal (mediatool rm): the song's file unlinked, the waiting list of
// removals written and removed, the commit that marks its record (its index files emptied):
// after every flush of the step, each prefix by sector of the writes cached after it. No state
// has a file on freed clusters; two drawn states are listed again and judged whole.
TEST_F(SendsOnKernelFatWithACache, CutsInsideARemoval) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    const auto log =
        loggedBoot({ls(), putAll(songs), program("mediatool") + " rm 'TALMO Q5 Player' a.mp3"});
    ASSERT_TRUE(log);
    judgeCutsInside(*log, 3, seed(1301), songs);
}

// The cuts inside a put --replace (its commit replacing the song's record, its index files
// emptied, the replaced files held until their renames are on the disk), as above.
TEST_F(SendsOnKernelFatWithACache, CutsInsideAReplacement) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    std::filesystem::create_directories(dir_ + "/src/new");
    source("new/a.mp3", "a again", "Band");
    const auto log = loggedBoot({ls(), putAll(songs), put("new/a.mp3", true)});
    ASSERT_TRUE(log);
    judgeCutsInside(*log, 3, seed(1302), songs, {{"a.mp3", {"new/a.mp3"}}});
}

// Commands killed at their volume flushes (syncfs, strace's injection), the database's commit
// inside them: a kill lets go at once of every file the process held, and the files the commit
// replaced must keep their clusters until the entries that replace them are on the disk. One
// logged boot: songs put; a removal's volume flushes counted (one removal traced), then a removal
// killed at its 1st volume flush and a listing, one killed at its 2nd and a listing, and so on to
// its last; the same with puts at their last two (the listing's commit that records the song).
// After each kill the power cut comes at each of the step's last flush intervals (the kill's and
// the ones after it, the last reaching into the next command's first), the disk's cache lost,
// written by sector up to a point and in part in an order drawn by a seed: no
// song and no live file of the database on freed clusters. The listing after each kill answers
// success with the songs listed before the command or after it; one state drawn among the
// removals' and one among the puts' is judged whole (judgeCut: the set read whole, the next
// listing's rows one a song).
TEST_F(SendsOnKernelFatWithACache,
       CommandsKilledAtEachVolumeFlushThenCutLeaveNothingOnFreedClusters) {
    constexpr int kRemovals = 4;           // a removal makes 3 volume flushes: room for one more
    constexpr int kPuts = 2;               // a put's last ones: its listing's commit
    constexpr std::size_t kIntervals = 4;  // the step's last flushes cut after
    constexpr std::size_t kPrefixes = 6;   // the cache's first writes by sector, at most
    std::vector<std::string> listed = {"a.mp3", "r0.mp3"}, everySong;
    for (int n = 1; n <= kRemovals; ++n)
        listed.push_back("r" + std::to_string(n) + ".mp3");
    for (int n = 0; n <= kPuts; ++n)
        everySong.push_back("k" + std::to_string(n) + ".mp3");
    for (const std::string& s : listed)
        everySong.push_back(s);
    for (const std::string& s : everySong)
        source(s, s.substr(0, 2), "Band");
    const auto rm = [&](const std::string& song) {
        return program("mediatool") + " rm 'TALMO Q5 Player' " + song;
    };
    // The volume flushes of one command, counted into `file`.
    const auto counted = [&](const std::string& command, const std::string& file) {
        return "strace -f -qq -e trace=syncfs -o " + shellQuote(file + ".trace") + " " + command +
               " && grep -c 'syncfs(' " + shellQuote(file + ".trace") + " > " + shellQuote(file);
    };
    struct Killed {
        bool removal;
        std::string song;
        std::size_t step;  // the boot's (its step 0 is the setup)
    };
    std::vector<Killed> killed;
    std::vector<std::string> steps = {ls(), putAll(listed)};
    // `at`: the shell's arithmetic for the flush, of `c` (the counted flushes).
    const auto killedAt = [&](bool removal, const std::string& at, const std::string& song) {
        const std::string count = "c=$(cat " + shellQuote(dir_ + (removal ? "/rm" : "/put")) +
                                  "); n=$((" + at + ")); [ $n -ge 1 ] && [ $n -le $c ]" +
                                  " || { echo skipped; exit 0; }; ";
        steps.push_back(count +
                        "strace -f -qq -o /dev/null -e trace=syncfs -e "
                        "inject=syncfs:signal=SIGKILL:when=$n " +
                        (removal ? rm(song) : put(song)) + "; echo \"exit $?\"");
        killed.push_back({removal, song, steps.size()});
        steps.push_back(count + ls());
    };
    steps.push_back(counted(rm("r0.mp3"), dir_ + "/rm"));
    for (int n = 1; n <= kRemovals; ++n)
        killedAt(true, std::to_string(n), "r" + std::to_string(n) + ".mp3");
    const std::size_t putCounted = steps.size() + 1;
    steps.push_back(counted(put("k0.mp3"), dir_ + "/put"));
    for (int n = 1; n <= kPuts; ++n)
        killedAt(false, "c - " + std::to_string(kPuts - n), "k" + std::to_string(n) + ".mp3");
    const auto result = boot(steps, -1, "", UmlDisk::logWrites);
    ASSERT_TRUE(result.ok() && result.steps.size() == steps.size() + 1)
        << result.why << result.console;
    for (std::size_t i = 1; i < result.steps.size(); ++i)
        ASSERT_EQ(result.steps[i].exitCode, 0) << "step " << i << ": " << result.steps[i].out;
    std::string why;
    const auto log = fat_->writeLog(&why);
    ASSERT_TRUE(log) << why;
    std::mt19937 draw(seed(1311));
    std::vector<DiskState> removalStates, putStates;
    int removalsKilled = 0, putsKilled = 0;
    listed.erase(std::remove(listed.begin(), listed.end(), "r0.mp3"), listed.end());
    for (const Killed& c : killed) {
        SCOPED_TRACE(std::string(c.removal ? "removal of " : "put of ") + c.song + " (step " +
                     std::to_string(c.step) + ")");
        if (c.step > putCounted &&
            std::find(listed.begin(), listed.end(), "k0.mp3") == listed.end())
            listed.push_back("k0.mp3");
        const auto& out = result.steps[c.step].out;
        if (out.find("skipped") != std::string::npos) continue;  // it made fewer
        EXPECT_NE(out.find("exit 137"), std::string::npos) << out;
        ++(c.removal ? removalsKilled : putsKilled);
        // The listing after it: the songs of before the command or of after it.
        const auto& next = result.steps[c.step + 1].out;
        std::vector<std::string> now;
        for (const std::string& song : everySong)
            if (next.find(song + "\t") != std::string::npos) now.push_back(song);
        std::vector<std::string> after = listed;
        if (c.removal)
            after.erase(std::remove(after.begin(), after.end(), c.song), after.end());
        else
            after.push_back(c.song);
        std::sort(now.begin(), now.end());
        std::sort(after.begin(), after.end());
        std::sort(listed.begin(), listed.end());
        EXPECT_TRUE(now == listed || now == after) << next;
        listed = now;
        // The cuts.
        const auto begin = log->mark("step-" + std::to_string(c.step) + "-begin");
        const auto end = log->mark("step-" + std::to_string(c.step) + "-end");
        ASSERT_TRUE(begin && end);
        std::vector<long long> flushes;
        for (const auto& f : log->flushes())
            if (f.entry > *begin && f.entry < *end)
                flushes.push_back(static_cast<long long>(f.entry));
        if (flushes.size() > kIntervals) flushes.erase(flushes.begin(), flushes.end() - kIntervals);
        std::vector<DiskState> states;
        for (const long long at : flushes) {
            states.push_back(DiskState{at, DiskState::Cache::lost});
            // The first writes by sector: the table's sectors come before the folders', so a
            // short prefix is the disk that wrote a cluster's freeing and not the entry naming it.
            const std::size_t cached = log->cachedAfter(at).size();
            for (std::size_t i = 1; i < cached && i <= kPrefixes; ++i)
                states.push_back(DiskState{at, DiskState::Cache::bySector, i});
            if (cached > 0)
                states.push_back(
                    DiskState{at, DiskState::Cache::random, 0, static_cast<std::uint32_t>(draw())});
        }
        const auto watched = [&](const std::string& path) {
            const std::string name = lower(path);
            return name.rfind("/music/", 0) == 0 || name == "/system/db/db.hdr" ||
                   (name.rfind("/system/db/", 0) == 0 && name.size() > 4 &&
                    name.compare(name.size() - 4, 4, ".idx") == 0);
        };
        const auto bad = damaged(states, watched);
        EXPECT_TRUE(bad.empty()) << bad.size() << " of " << states.size()
                                 << " states damaged:" << describe(bad);
        std::printf("%s of %s killed, then cut: %zu of %zu states damaged\n",
                    c.removal ? "removal" : "put", c.song.c_str(), bad.size(), states.size());
        auto& pool = c.removal ? removalStates : putStates;
        pool.insert(pool.end(), states.begin(), states.end());
    }
    EXPECT_GE(removalsKilled, 2) << "a removal made fewer volume flushes than its commit has";
    EXPECT_EQ(putsKilled, kPuts);
    for (const auto* pool : {&removalStates, &putStates})
        if (!pool->empty()) judgeCut((*pool)[draw() % pool->size()], everySong);
}

// A folder that takes a cluster for a command's new names (a song's new file and its name at a
// send), with the cuts inside each step that grew it: a cut that finds the folder's new cluster
// free in the volume's table cuts off every entry in it at the repair, so no name may go into that
// cluster before the folder's growth is on the disk. Judged by fsck.fat and mtools: each state
// where fsck finds the folder on a freed cluster is repaired (fsck.fat -a), and every name the
// folder held on the disk when the cut's interval began still stands, or the name its file was to
// take (a send's ".new" file, the song's). The folder's room is filled by songs with long names
// until a send's names need a new cluster; besides the kit's cuts, a dozen more disk orders a
// flush.
TEST_F(SendsOnKernelFatWithACache, CutsInsideASendThatGrowsItsFolderLoseNoName) {
    struct Case {
        const char* what;
        std::string folder;  // on the volume
        std::function<std::vector<std::string>()> steps;
    };
    // Sizes of the folder around a command: "folder <before> <after>" in the step's output.
    const auto measured = [&](const std::string& folder, const std::string& command) {
        const std::string path = shellQuote(player_ + "/" + folder);
        return "b=$(stat -c %s " + path + "); " + command +
               "; rc=$?; echo \"folder $b $(stat -c %s " + path + ")\"; exit $rc";
    };
    const std::vector<Case> cases = {
        {"the music folder at a song's send", "Music",
         [&] {
             std::vector<std::string> steps = {ls()};
             for (int k = 0; k < 4; ++k) {
                 const std::string name = "a song with a name long enough for several entries " +
                                          std::to_string(k) + ".mp3";
                 source(name, name, "Band");
                 steps.push_back(measured("Music", put(name)));
             }
             return steps;
         }},
    };
    std::uint32_t caseSeed = seed(1310);
    const std::string fresh = dir_ + "/fresh.img";
    std::filesystem::copy_file(fat_->image(), fresh);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(fresh, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto steps = c.steps();
        const auto result = boot(steps, -1, "", UmlDisk::logWrites);
        ASSERT_TRUE(result.ok()) << result.why << result.console;
        ASSERT_EQ(result.steps.size(), steps.size() + 1) << result.console;
        std::string why;
        const auto log = fat_->writeLog(&why);
        ASSERT_TRUE(log) << why;
        std::vector<int> growing;
        for (std::size_t i = 1; i < result.steps.size(); ++i) {
            const std::string& out = result.steps[i].out;
            EXPECT_EQ(result.steps[i].exitCode, 0) << out;
            const auto at = out.rfind("folder ");
            long before = 0, after = 0;
            if (at != std::string::npos &&
                std::sscanf(out.c_str() + at, "folder %ld %ld", &before, &after) == 2 &&
                after > before)
                growing.push_back(static_cast<int>(i));
        }
        ASSERT_FALSE(growing.empty()) << "no command grew the folder";
        const std::string folderName = "/" + lower(c.folder);
        int cut = 0, onFreed = 0;
        std::vector<std::string> lost;
        for (const int step : growing) {
            auto states = cutsInside(*log, step, caseSeed++);
            std::mt19937 draw(caseSeed++);
            std::vector<long long> flushes;
            for (const DiskState& state : states)
                if (std::find(flushes.begin(), flushes.end(), state.upTo) == flushes.end())
                    flushes.push_back(state.upTo);
            for (const long long at : flushes)
                for (int i = 0; i < 12; ++i)
                    states.push_back(DiskState{at, DiskState::Cache::random, 0,
                                               static_cast<std::uint32_t>(draw())});
            std::map<long long, std::vector<std::string>> held;  // by the interval's start
            for (const DiskState& state : states) {
                ++cut;
                if (!held.count(state.upTo)) {
                    ASSERT_TRUE(fat_->replayTo(DiskState{state.upTo, DiskState::Cache::lost},
                                               fat_->image(), &why))
                        << why;
                    held[state.upTo] = fat_->list(c.folder);
                }
                ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
                bool folderFreed = false;
                for (const std::string& line : fat_->fsck().brokenFiles())
                    folderFreed =
                        folderFreed || lower(line.substr(0, line.find(": "))) == folderName;
                if (!folderFreed) continue;
                ++onFreed;
                repair();
                const auto names = fat_->list(c.folder);
                const auto stands = [&](const std::string& name) {
                    return std::find(names.begin(), names.end(), name) != names.end();
                };
                for (const std::string& name : held[state.upTo]) {
                    const bool renamed = name.size() > 4 &&
                                         name.compare(name.size() - 4, 4, ".new") == 0 &&
                                         stands(name.substr(0, name.size() - 4));
                    if (!stands(name) && !renamed)
                        lost.push_back("step " + std::to_string(step) + ", " + state.describe() +
                                       ": " + name);
                }
            }
        }
        std::printf("%s: %zu steps grew it, %d states, %d with the folder on a freed cluster\n",
                    c.what, growing.size(), cut, onFreed);
        std::string text;
        for (const std::string& l : lost)
            text += l + "\n";
        EXPECT_TRUE(lost.empty()) << lost.size() << " names lost at the repair:\n" << text;
    }
}

// Figures, not a check (run by hand: --gtest_also_run_disabled_tests): the cuts inside a put
// of three songs onto a listed player, where the files it writes grow (the songs' new files, its
// lists, the database's data file) and the size of each may reach the disk before its chain,
// which the kernel's driver does: the states with any file so, and those with the data file.
TEST_F(SendsOnKernelFatWithACache, DISABLED_PrintsCutsInsideAPut) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    const auto log = loggedBoot({ls(), putAll(songs)});
    ASSERT_TRUE(log);
    const auto states = cutsInside(*log, 2, seed(1303));
    const auto any = damaged(states, [](const std::string&) { return true; });
    const auto data =
        damaged(states, [](const std::string& path) { return lower(path) == "/system/db/db.dat"; });
    std::printf(
        "cuts inside a put of 3 songs: %zu of %zu states with a file past its chain or on "
        "a freed cluster, %zu with the data file so%s\n",
        any.size(), states.size(), data.size(), describe(any).c_str());
}

// Songs whose sends ended (a kill) after they took their names and before their records, then
// a listing that records them: 3 states.
TEST_F(SendsOnKernelFatWithACache, AListingThatRecordsSongs) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    std::vector<std::string> steps = {ls(), putAll({"a.mp3"})};
    for (const char* s : {"b.mp3", "c.mp3"})
        steps.push_back("TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                        " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + s) +
                        "; test $? -eq 137");
    steps.push_back(ls());
    const auto log = loggedBoot(steps);
    ASSERT_TRUE(log);
    for (const DiskState& state : cutsAtEndOf(*log, 5, seed(1294)))
        judgeCut(state, songs);
}

// A run of sends (one put of four songs) cut at a flush drawn among those of the run, the cache
// then lost, written by sector up to a point, written in part: 3 states.
TEST_F(SendsOnKernelFatWithACache, ARunOfSendsCutBetweenSongs) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3", "d.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    const auto log = loggedBoot({ls(), putAll(songs)});
    ASSERT_TRUE(log);
    const auto begin = log->mark("step-2-begin"), end = log->mark("step-2-end");
    ASSERT_TRUE(begin && end);
    std::vector<std::size_t> flushes;
    for (const auto& f : log->flushes())
        if (f.entry > *begin && f.entry < *end) flushes.push_back(f.entry);
    ASSERT_GE(flushes.size(), 3u);
    std::mt19937 draw(seed(1295));
    for (int i = 0; i < 3; ++i) {
        const std::size_t flush = flushes[draw() % flushes.size()];
        judgeCut(cutsAfter(*log, flush, draw)[i], songs);
    }
}

// An unplug inside a rename whose two folder entries lie in different sectors (the new one
// written, the old one not yet removed) leaves a file of the player's database with a second
// name on its clusters: made here directly in the image (tests/second_name.py), after a put of
// two songs, for an index file's and the header's new file, under its long name or only its
// short one. The program never removes, carries or writes over the second name, and does not
// replace the live file while it stands: after the next listing and after a following put, the
// volume without the second name has no file on freed clusters, the second name and the live
// file keep their bytes, and both commands say that the volume must be checked and fail. Once
// the user's repair (fsck.fat -a) has cut one of them, the next listing finds the volume whole,
// the database with both songs, and a put works again.
TEST_F(SendsOnKernelFat, ASecondNameOnADatabaseFilesClustersIsKeptUntilTheVolumeIsRepaired) {
    for (const char* s : {"a.mp3", "b.mp3", "c.mp3"})
        source(s, s, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"})}).ok());
    const std::string index = anIndexFile();
    ASSERT_FALSE(index.empty()) << listing();
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string patcher = script("second_name.py");
    const struct {
        const char* what;
        std::string live;
        bool shortOnly;
    } cases[] = {{"an index file's new file", index, false},
                 {"an index file's new file, its long name lost", index, true},
                 {"the header's new file", "DB.hdr", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(listed, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        int status = -1;
        std::string out =
            run("python3 " + patcher + " " + shellQuote(fat_->image()) + " System/DB " +
                    shellQuote(c.live) + " " + shellQuote(c.live + ".new") +
                    (c.shortOnly ? " --short-only" : ""),
                &status);
        ASSERT_EQ(status, 0) << out;
        const std::string liveBytes = dir_ + "/live.bytes";
        std::filesystem::remove(liveBytes);
        ASSERT_TRUE(fat_->copyOut("System/DB/" + c.live, liveBytes));
        // The second names in the database folder (the new file, or where it was kept aside).
        auto secondNames = [&] {
            std::vector<std::string> names;
            for (const std::string& name : fat_->list("System/DB")) {
                std::string folded = name;
                for (char& ch : folded)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (folded.find(".shared") != std::string::npos ||
                    folded.compare(folded.size() - 4, 4, ".new") == 0)
                    names.push_back(name);
            }
            return names;
        };
        auto judge = [&](const char* when, const talmo::testkit::UmlStepResult& step) {
            SCOPED_TRACE(when);
            EXPECT_NE(step.exitCode, 0) << step.out;
            EXPECT_NE(step.out.find("volume must be checked"), std::string::npos) << step.out;
            const auto names = secondNames();
            ASSERT_EQ(names.size(), 1u) << listing();
            for (const std::string& file : {c.live, names[0]}) {
                const std::string copy = dir_ + "/now.bytes";
                std::filesystem::remove(copy);
                EXPECT_TRUE(fat_->copyOut("System/DB/" + file, copy) && cmp(liveBytes, copy) == 0)
                    << file << " changed: " << listing();
            }
            // The volume as it would be without the second name: whole.
            const std::string image = fat_->image(), saved = dir_ + "/saved.img";
            std::filesystem::copy_file(image, saved,
                                       std::filesystem::copy_options::overwrite_existing);
            const std::string dropped = run("python3 " + patcher + " " + shellQuote(image) +
                                                " System/DB --drop " + shellQuote(names[0]),
                                            &status);
            EXPECT_EQ(status, 0) << dropped;
            expectNoBrokenFile();
            std::filesystem::copy_file(saved, image,
                                       std::filesystem::copy_options::overwrite_existing);
        };
        const auto listing1 = boot({ls()});
        ASSERT_EQ(listing1.steps.size(), 2u) << listing1.console;
        judge("the next listing", listing1.steps[1]);
        const auto put1 = boot({put("c.mp3")});
        ASSERT_EQ(put1.steps.size(), 2u) << put1.console;
        judge("a following put", put1.steps[1]);
        EXPECT_FALSE(whole("c.mp3")) << "a song was sent to a volume that must be checked";

        // The user's repair, then the next listing and a put.
        out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                  &status);
        ASSERT_TRUE(status == 0 || status == 1) << out;
        const auto repaired = boot({ls(), put("c.mp3")});
        ASSERT_EQ(repaired.steps.size(), 3u) << repaired.console;
        EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out;
        EXPECT_EQ(repaired.steps[2].exitCode, 0) << repaired.steps[2].out;
        EXPECT_TRUE(secondNames().empty()) << listing();
        expectNoBrokenFile();
        const auto rows = records();
        ASSERT_TRUE(rows) << "the player's database cannot be read whole: " << listing();
        EXPECT_EQ(rows->size(), 3u);
        for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
            EXPECT_TRUE(whole(song)) << song;
    }
}

// A second name the last version kept aside ("<file>.shared") as long as the live file but of
// other bytes: it lay on clusters a removal freed, and another file took them since (made here in
// the image: a file of the live index's length and other bytes beside it, whose clusters
// tests/second_name.py gives the kept name). The next listing neither removes nor writes it: it
// fails with the volume-check message, the other file keeps its bytes, and without the kept name
// fsck.fat finds the volume whole. After the user's repair a listing works again.
TEST_F(SendsOnKernelFat, AKeptSecondNameOfOtherBytesIsNeitherRemovedNorWritten) {
    source("a.mp3", "a.mp3", "Band");
    const std::string made =
        "cd " + shellQuote(player_ + "/System/DB") +
        " && f=$(ls *.idx | head -n 1) && n=$(stat -c %s \"$f\") && test \"$n\" -gt 0 && "
        "yes o | head -c \"$n\" > other.bin && sync && echo \"$f\"";
    const auto first = boot({ls(), putAll({"a.mp3"}), made});
    ASSERT_TRUE(first.ok()) << first.console;
    ASSERT_EQ(first.steps.size(), 4u) << first.console;
    std::string index = first.steps[3].out;
    index.erase(index.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(index.empty()) << listing();
    const std::string patcher = script("second_name.py");
    int status = -1;
    const std::string kept = index + ".shared";
    std::string out = run("python3 " + patcher + " " + shellQuote(fat_->image()) +
                              " System/DB other.bin " + shellQuote(kept),
                          &status);
    ASSERT_EQ(status, 0) << out;
    const std::string before = dir_ + "/other.before", after = dir_ + "/other.after";
    ASSERT_TRUE(fat_->copyOut("System/DB/other.bin", before));

    const auto listed = boot({ls()});
    ASSERT_EQ(listed.steps.size(), 2u) << listed.console;
    EXPECT_NE(listed.steps[1].exitCode, 0) << listed.steps[1].out;
    EXPECT_NE(listed.steps[1].out.find("volume must be checked"), std::string::npos)
        << listed.steps[1].out;
    const auto names = fat_->list("System/DB");
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << listing();
    EXPECT_TRUE(fat_->copyOut("System/DB/other.bin", after) && cmp(before, after) == 0)
        << "the other file's data changed: " << listing();
    EXPECT_TRUE(whole("a.mp3"));
    // The volume as it would be without the kept name: whole.
    const std::string image = fat_->image(), saved = dir_ + "/saved.img";
    std::filesystem::copy_file(image, saved, std::filesystem::copy_options::overwrite_existing);
    out = run(
        "python3 " + patcher + " " + shellQuote(image) + " System/DB --drop " + shellQuote(kept),
        &status);
    EXPECT_EQ(status, 0) << out;
    expectNoBrokenFile();
    std::filesystem::copy_file(saved, image, std::filesystem::copy_options::overwrite_existing);

    // The user's repair, then a listing.
    out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(image) + " 2>&1", &status);
    ASSERT_TRUE(status == 0 || status == 1) << out;
    const auto repaired = boot({ls()});
    ASSERT_EQ(repaired.steps.size(), 2u) << repaired.console;
    EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out << "\n" << out;
    expectNoBrokenFile();
    EXPECT_TRUE(whole("a.mp3"));
}

// A volume a power cut damaged, made here directly in the image after a put of ten songs: a file
// of the player's or the new file a killed send left on freed clusters or past its chain
// (tests/free_cluster.py, the driver's next allocation pointed at the freed clusters; the next
// listing would remove the send's file, or leave one its note no longer proves without a word),
// or a second name inside an unfinished new set of the database (tests/second_name.py in a copy
// of the set as "<DB folder>.new", which the next command's recovery removes). The next listing and
// a put: each fails with the volume-check message and sends nothing, and fsck.fat -n finds nothing
// it did not find before them (nothing written onto, freed from or removed from what is damaged).
// After the user's repair (fsck.fat -a) a listing and a put work, with one record a song.
TEST_F(SendsOnKernelFat, ADamagedVolumeIsToldAndNeverMadeWorseUntilItIsRepaired) {
    // Enough songs for a data file of several clusters.
    std::vector<std::string> songs;
    for (char c = 'a'; c <= 'j'; ++c)
        songs.push_back(std::string(1, c) + ".mp3");
    for (const std::string& song : songs)
        source(song, song, "Band");
    source("new.mp3", "new.mp3", "Band");
    source("k.mp3", "k.mp3", "Band");
    source("l.mp3", "l.mp3", "Band");
    ASSERT_TRUE(boot({ls(), putAll(songs)}).ok());
    songs.push_back("new.mp3");
    std::sort(songs.begin(), songs.end());
    const std::string index = anIndexFile();
    ASSERT_FALSE(index.empty()) << listing();
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string image = shellQuote(fat_->image());
    const struct {
        const char* what;
        std::vector<std::string> steps;  // booted first, on the listed player
        std::string patch;               // then run on the image
    } cases[] = {
        {"the data file on freed clusters",
         {},
         script("free_cluster.py") + " " + image + " System/DB/DB.dat"},
        {"the data file past its chain",
         {},
         script("free_cluster.py") + " " + image + " System/DB/DB.dat --past-chain"},
        {"a killed send's new file on freed clusters",
         {"TALMO_SEND_HALT_AT=unmarked " + program("mediatool_stops") + " put 'TALMO Q5 Player' " +
          shellQuote(dir_ + "/src/k.mp3") + "; test $? -eq 137"},
         script("free_cluster.py") + " " + image + " Music/k.mp3.new"},
        {"a killed send's new file its note does not prove, on freed clusters",
         {"TALMO_SEND_HALT_AT=unmarked " + program("mediatool_stops") + " put 'TALMO Q5 Player' " +
              shellQuote(dir_ + "/src/l.mp3") + "; test $? -eq 137",
          // Another file by its birth and first bytes: nothing of the note proves it.
          "cd " + shellQuote(player_ + "/Music") +
              " && cp l.mp3.new l.tmp && printf 'not the song head' | dd of=l.tmp bs=16 count=1 "
              "conv=notrunc 2>/dev/null && mv -f l.tmp l.mp3.new"},
         script("free_cluster.py") + " " + image + " Music/l.mp3.new --whole-chain"},
        {"a second name in the unfinished new set",
         {"cp -r " + shellQuote(player_ + "/System/DB") + " " +
          shellQuote(player_ + "/System/DB.new")},
         script("second_name.py") + " " + image + " System/DB.new " + shellQuote(index) + " " +
             shellQuote(index + ".new")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, c.steps));
        int status = -1;
        std::string out = run("python3 " + c.patch + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out << listing();
        const auto before = fat_->fsck().brokenFiles();
        ASSERT_FALSE(before.empty()) << "no damage made: " << listing();
        const auto namesBefore = fat_->list("Music");

        const auto damaged = boot({ls(), put("new.mp3")});
        ASSERT_EQ(damaged.steps.size(), 3u) << damaged.console;
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_NE(damaged.steps[i].exitCode, 0) << damaged.steps[i].out;
            EXPECT_NE(damaged.steps[i].out.find("volume must be checked"), std::string::npos)
                << damaged.steps[i].out;
        }
        const auto fsck = fat_->fsck();
        for (const std::string& finding : fsck.brokenFiles())
            EXPECT_NE(std::find(before.begin(), before.end(), finding), before.end())
                << "made worse: " << finding << "\n"
                << fsck.out;
        EXPECT_FALSE(whole("new.mp3")) << "a song was sent to a volume that must be checked";
        EXPECT_EQ(fat_->list("Music"), namesBefore) << "a name added or removed: " << listing();

        // The user's repair, then the next listing and a put.
        out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + image + " 2>&1", &status);
        ASSERT_TRUE(status == 0 || status == 1) << out;
        const auto repaired = boot({ls(), put("new.mp3")});
        ASSERT_EQ(repaired.steps.size(), 3u) << repaired.console;
        EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out;
        EXPECT_EQ(repaired.steps[2].exitCode, 0) << repaired.steps[2].out;
        expectNoBrokenFile();
        const auto rows = records();
        ASSERT_TRUE(rows) << "the player's database cannot be read whole: " << listing();
        ASSERT_EQ(rows->size(), songs.size()) << listing();
        for (std::size_t i = 0; i < songs.size(); ++i) {
            EXPECT_NE((*rows)[i].find(songs[i]), std::string::npos) << (*rows)[i];
            EXPECT_TRUE(whole(songs[i])) << songs[i];
        }
    }
}

// The data file's chain running on past its size onto a freed cluster (tests/free_cluster.py
// --past-size: a growth cut with its link on the disk and not its new cluster's entry, noted as
// the engine notes its growths), which no read of the file to its size meets. A put as the
// connection's first command meets it before it copies anything: the connection's read ends the
// chain of the file whose growth is noted at its size, and the driver, meeting the free cluster
// there, sets the volume read-only. No song is sent, the set's
// files are as they were (no new file of a commit left behind), and the put says the volume must
// be checked. fsck.fat -n finds nothing it did not find before; after the repair the next listing
// and the put work.
TEST_F(SendsOnKernelFat, ADataFileFreedPastItsSizeIsMetBeforeThePutWritesAnything) {
    std::vector<std::string> songs;
    for (char c = 'a'; c <= 'j'; ++c)
        songs.push_back(std::string(1, c) + ".mp3");
    for (const std::string& song : songs)
        source(song, song, "Band");
    // Records enough that their growth of the data file takes a cluster more.
    const std::vector<std::string> sent = {"n1.mp3", "n2.mp3", "n3.mp3", "n4.mp3", "n5.mp3"};
    for (const std::string& song : sent)
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll(songs)}).ok());
    int status = -1;
    std::string out = run("python3 " + script("free_cluster.py") + " " + shellQuote(fat_->image()) +
                              " System/DB/DB.dat --past-size --noted 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out << listing();
    const auto before = fat_->fsck().brokenFiles();
    ASSERT_FALSE(before.empty()) << "no damage made: " << listing();
    const auto set = [&] {
        std::map<std::string, std::string> files;
        for (const std::string& name : fat_->list("System/DB")) {
            const std::string copy = dir_ + "/set-file";
            std::filesystem::remove(copy);
            std::string bytes = "(unreadable)";
            if (fat_->copyOut("System/DB/" + name, copy)) {
                std::ifstream in(copy, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            files[name] = bytes;
        }
        return files;
    };
    const auto setBefore = set();

    const auto put1 = boot({putAll(sent)});
    ASSERT_EQ(put1.steps.size(), 2u) << put1.console;
    const std::string& said = put1.steps[1].out;
    EXPECT_NE(put1.steps[1].exitCode, 0) << said;
    EXPECT_NE(said.find("0x80070571"), std::string::npos) << said;
    EXPECT_NE(said.find("volume must be checked"), std::string::npos) << said;
    const auto names = fat_->list("Music");
    for (const std::string& song : sent) {
        EXPECT_EQ(said.find(song + "\t0x00000000"), std::string::npos) << said;
        EXPECT_EQ(std::count(names.begin(), names.end(), song), 0) << song << listing();
    }
    const auto setAfter = set();
    for (const auto& [name, bytes] : setAfter) {
        const auto was = setBefore.find(name);
        EXPECT_TRUE(was != setBefore.end()) << name << " left by the commit: " << listing();
        if (was != setBefore.end()) {
            EXPECT_TRUE(bytes == was->second) << name << " written";
        }
    }
    const auto fsck = fat_->fsck();
    for (const std::string& finding : fsck.brokenFiles())
        EXPECT_NE(std::find(before.begin(), before.end(), finding), before.end())
            << "made worse: " << finding << "\n"
            << fsck.out;

    out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
              &status);
    ASSERT_TRUE(status == 0 || status == 1) << out;
    const auto repaired = boot({ls(), putAll(sent)});
    ASSERT_EQ(repaired.steps.size(), 3u) << repaired.console;
    EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out;
    EXPECT_EQ(repaired.steps[2].exitCode, 0) << repaired.steps[2].out;
    songs.insert(songs.end(), sent.begin(), sent.end());
    std::sort(songs.begin(), songs.end());
    expectWholeWith(songs);
}

// A killed put's new file on clusters a cut freed (tests/free_cluster.py --whole-chain), then a
// put or a removal as the connection's first command, with no listing before it: the first write
// of the connection reads the volume first, meets the broken chain, and nothing is written (the
// image byte for byte as it was, but for the driver's dirty flag in the boot sector); the command
// fails with the volume-check message.
TEST_F(SendsOnKernelFat, TheFirstCommandOfAConnectionWritesNothingOnADamagedVolume) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"}),
                      "TALMO_SEND_HALT_AT=unmarked " + program("mediatool_stops") +
                          " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/c.mp3") +
                          "; test $? -eq 137"})
                    .ok());
    int status = -1;
    std::string out = run("python3 " + script("free_cluster.py") + " " + shellQuote(fat_->image()) +
                              " Music/c.mp3.new --whole-chain 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out << listing();
    const std::string damaged = dir_ + "/damaged.img";
    std::filesystem::copy_file(fat_->image(), damaged,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string before = imageBytes(damaged);
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"a put", put("d.mp3")},
        {"a removal", program("mediatool") + " rm 'TALMO Q5 Player' a.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(damaged, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        expectRefusedWritingNothing(c.command, before);
    }
}

// A file of the player's database that a removal's commit replaces, with a cluster past its size
// marked free (tests/free_cluster.py --past-size: a growth a cut left half on the disk): the
// volume's read before the first write reads each file to its size and does not see it; the
// commit frees the replaced file's chain, meets the free cluster, and the driver sets the volume
// read-only. The removal, the connection's first command, fails, says the volume must be checked
// and that the song's file stays, never that it was removed; the song is on the player byte for
// byte and fsck.fat -n finds nothing it did not find before. After the user's repair the removal
// of the same name works, and the player keeps the other song and its record.
TEST_F(SendsOnKernelFat, ARemovalThatMeetsDamageInItsCommitLeavesTheSongsFile) {
    for (const char* song : {"a.mp3", "b.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"})}).ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string rm = program("mediatool") + " rm 'TALMO Q5 Player' a.mp3";
    const struct {
        const char* what;
        std::string file;  // its path from the volume's root
    } cases[] = {
        {"the header", "System/DB/DB.hdr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, {}));
        int status = -1;
        std::string out = run("python3 " + script("free_cluster.py") + " " +
                                  shellQuote(fat_->image()) + " " + c.file + " --past-size 2>&1",
                              &status);
        ASSERT_EQ(status, 0) << out << listing();
        const auto before = fat_->fsck().brokenFiles();
        ASSERT_FALSE(before.empty()) << "no damage made: " << listing();

        const auto damaged = boot({rm});
        ASSERT_EQ(damaged.steps.size(), 2u) << damaged.console;
        const std::string& said = damaged.steps[1].out;
        EXPECT_NE(damaged.steps[1].exitCode, 0) << said;
        EXPECT_NE(said.find("volume must be checked"), std::string::npos) << said;
        EXPECT_NE(said.find("file was not removed and stays on the player"), std::string::npos)
            << said;
        EXPECT_EQ(said.find("were removed"), std::string::npos) << said;
        EXPECT_TRUE(whole("a.mp3"))
            << "the song's file went with a removal that failed: " << listing();
        EXPECT_TRUE(whole("b.mp3"));
        const auto fsck = fat_->fsck();
        for (const std::string& finding : fsck.brokenFiles())
            EXPECT_NE(std::find(before.begin(), before.end(), finding), before.end())
                << "made worse: " << finding << "\n"
                << fsck.out;

        // The user's repair, then the removal again and a listing.
        out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                  &status);
        ASSERT_TRUE(status == 0 || status == 1) << out;
        const auto repaired = boot({rm, ls()});
        ASSERT_EQ(repaired.steps.size(), 3u) << repaired.console;
        EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out;
        EXPECT_EQ(repaired.steps[2].exitCode, 0) << repaired.steps[2].out;
        EXPECT_NE(repaired.steps[2].out.find("b.mp3\t"), std::string::npos)
            << repaired.steps[2].out;
        EXPECT_EQ(repaired.steps[2].out.find("a.mp3"), std::string::npos) << repaired.steps[2].out;
        const auto names = fat_->list("Music");
        EXPECT_EQ(std::count(names.begin(), names.end(), "a.mp3"), 0) << listing();
        expectWholeWith({"b.mp3"});
    }
}

// A removal killed, or cut off by a power cut, between its record's removal (on the disk) and
// its file's (mediatool_stops at "unrecorded"): fsck.fat -n finds nothing broken, the song's file
// stays whole, and the next listing works and records it again (no song is left on the player
// without its record); the next removal of the name takes it, and the other song keeps its
// record.
TEST_F(SendsOnKernelFat, ARemovalStoppedBetweenItsRecordAndItsFileLeavesNoSongWithoutItsRecord) {
    for (const char* song : {"a.mp3", "b.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"})}).ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string stops = program("mediatool_stops") + " rm 'TALMO Q5 Player' a.mp3";
    const struct {
        const char* what;
        std::string step;
        std::string cutAtLine;
    } cases[] = {
        {"a kill", "TALMO_SEND_HALT_AT=unrecorded " + stops + "; test $? -eq 137", ""},
        {"a power cut", "TALMO_SEND_SAY_AT=unrecorded " + stops, "at unrecorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, {}));
        const auto stopped = boot({c.step}, -1, c.cutAtLine);
        ASSERT_EQ(stopped.steps.size(), 2u) << stopped.console;
        if (c.cutAtLine.empty())
            EXPECT_EQ(stopped.steps[1].exitCode, 0) << stopped.steps[1].out;
        else
            EXPECT_TRUE(stopped.cut) << stopped.console;
        EXPECT_TRUE(fat_->fsck().brokenFiles().empty()) << fat_->fsck().out;
        EXPECT_TRUE(whole("a.mp3")) << listing();

        const auto next = boot({ls(), program("mediatool") + " rm 'TALMO Q5 Player' a.mp3", ls()});
        ASSERT_EQ(next.steps.size(), 4u) << next.console;
        for (std::size_t i = 1; i < 4; ++i)
            EXPECT_EQ(next.steps[i].exitCode, 0) << next.steps[i].out;
        EXPECT_NE(next.steps[1].out.find("a.mp3\t"), std::string::npos) << next.steps[1].out;
        EXPECT_EQ(next.steps[3].out.find("a.mp3"), std::string::npos) << next.steps[3].out;
        EXPECT_NE(next.steps[3].out.find("b.mp3\t"), std::string::npos) << next.steps[3].out;
        const auto names = fat_->list("Music");
        EXPECT_EQ(std::count(names.begin(), names.end(), "a.mp3"), 0) << listing();
        expectWholeWith({"b.mp3"});
    }
}

// The windows' removal of songs from the player (the storage link's: one song with its own commit,
// or a run of them ended together, as the library window's Delete and the sync's clean-up make
// it) whose commit meets damage the volume's read could not see (DB.hdr on a freed cluster past
// its size, tests/free_cluster.py --past-size): it fails, told as damage, and every song's file
// stays whole; fsck.fat -n finds nothing it did not find before. After the user's repair the next
// connection lists every song on the player (a record the commit took before it met the damage
// is given back from the song's note), and the removal works.
TEST_F(SendsOnKernelFat, AWindowsRemovalThatMeetsDamageInItsCommitLeavesTheSongsFiles) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3", "c.mp3"})}).ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const struct {
        const char* what;
        std::string way;
        std::vector<std::string> songs;
    } cases[] = {
        {"one song", "delete1", {"a.mp3"}},
        {"a run", "delete", {"a.mp3", "b.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, {}));
        int status = -1;
        std::string out = run("python3 " + script("free_cluster.py") + " " +
                                  shellQuote(fat_->image()) + " System/DB/DB.hdr --past-size 2>&1",
                              &status);
        ASSERT_EQ(status, 0) << out << listing();
        const auto before = fat_->fsck().brokenFiles();
        ASSERT_FALSE(before.empty()) << "no damage made: " << listing();

        const auto damaged = boot({windows(c.way, c.songs)});
        ASSERT_EQ(damaged.steps.size(), 2u) << damaged.console;
        const std::string& said = damaged.steps[1].out;
        EXPECT_NE(said.find("done 80070571"), std::string::npos) << said;
        for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
            EXPECT_TRUE(whole(song)) << song << ": gone with a removal that failed\n" << listing();
        const auto fsck = fat_->fsck();
        for (const std::string& finding : fsck.brokenFiles())
            EXPECT_NE(std::find(before.begin(), before.end(), finding), before.end())
                << "made worse: " << finding << "\n"
                << fsck.out;

        // The user's repair, then the next connection, the removal again and a read.
        out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                  &status);
        ASSERT_TRUE(status == 0 || status == 1) << out;
        const auto repaired = boot({windows("read"), windows(c.way, c.songs), windows("read")});
        ASSERT_EQ(repaired.steps.size(), 4u) << repaired.console;
        EXPECT_EQ(songsRead(repaired.steps[1].out),
                  (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}))
            << repaired.steps[1].out;
        EXPECT_NE(repaired.steps[2].out.find("done 00000000"), std::string::npos)
            << repaired.steps[2].out;
        std::vector<std::string> left = {"b.mp3", "c.mp3"};
        if (c.songs.size() == 2) left = {"c.mp3"};
        EXPECT_EQ(songsRead(repaired.steps[3].out), left) << repaired.steps[3].out;
        const auto names = fat_->list("Music");
        for (const std::string& song : c.songs)
            EXPECT_EQ(std::count(names.begin(), names.end(), song), 0) << listing();
        expectWholeWith(left);
    }
}

// The windows' removal of a run of songs killed, or cut off by a power cut, between its records'
// removal (on the disk) and its files' (devices_compact_probe at "unrecorded"): fsck.fat -n finds
// nothing broken, the songs' files stay whole, and the next connection lists them again (each
// record given back from its song's note: no song on the player without its record); the next
// removal takes them, and the other song keeps its record.
TEST_F(SendsOnKernelFat,
       AWindowsRemovalStoppedBetweenItsRecordsAndItsFilesLeavesNoSongWithoutItsRecord) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3", "c.mp3"})}).ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const std::vector<std::string> gone = {"a.mp3", "b.mp3"};
    const struct {
        const char* what;
        std::string step;
        std::string cutAtLine;
    } cases[] = {
        {"a kill", "TALMO_SEND_HALT_AT=unrecorded " + windows("delete", gone) + "; test $? -eq 137",
         ""},
        {"a power cut", "TALMO_SEND_SAY_AT=unrecorded " + windows("delete", gone), "at unrecorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, {}));
        const auto stopped = boot({c.step}, -1, c.cutAtLine);
        ASSERT_EQ(stopped.steps.size(), 2u) << stopped.console;
        if (c.cutAtLine.empty())
            EXPECT_EQ(stopped.steps[1].exitCode, 0) << stopped.steps[1].out;
        else
            EXPECT_TRUE(stopped.cut) << stopped.console;
        EXPECT_TRUE(fat_->fsck().brokenFiles().empty()) << fat_->fsck().out;
        for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
            EXPECT_TRUE(whole(song)) << song << "\n" << listing();

        const auto next = boot({windows("read"), windows("delete", gone), windows("read")});
        ASSERT_EQ(next.steps.size(), 4u) << next.console;
        for (std::size_t i = 1; i < 4; ++i)
            EXPECT_EQ(next.steps[i].exitCode, 0) << next.steps[i].out;
        EXPECT_EQ(songsRead(next.steps[1].out),
                  (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}))
            << next.steps[1].out;
        EXPECT_NE(next.steps[2].out.find("done 00000000"), std::string::npos) << next.steps[2].out;
        EXPECT_EQ(songsRead(next.steps[3].out), std::vector<std::string>{"c.mp3"})
            << next.steps[3].out;
        const auto names = fat_->list("Music");
        for (const std::string& song : gone)
            EXPECT_EQ(std::count(names.begin(), names.end(), song), 0) << listing();
        expectWholeWith({"c.mp3"});
    }
}

// The windows' removal of a run killed, or cut off by a power cut, between its records' removal
// (on the disk) and its files' (devices_compact_probe at "unrecorded"), then the media bridge
// first, before the windows read the player again: its listing lists every song whose file
// stands (each record given back from the note every program reads), and a put of a removed song
// is made beside a song the listing shows; the windows' read then lists what the bridge lists:
// no song hidden from one program and shown by the other.
TEST_F(SendsOnKernelFat, AWindowsRemovalStoppedBeforeItsFilesHidesNoSongFromTheBridge) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3", "c.mp3"})}).ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const std::vector<std::string> gone = {"a.mp3", "b.mp3"};
    const struct {
        const char* what;
        std::string step;
        std::string cutAtLine;
    } cases[] = {
        {"a kill", "TALMO_SEND_HALT_AT=unrecorded " + windows("delete", gone) + "; test $? -eq 137",
         ""},
        {"a power cut", "TALMO_SEND_SAY_AT=unrecorded " + windows("delete", gone), "at unrecorded"},
    };
    // The names a listing of the media bridge prints, in order.
    auto listedNames = [](const std::string& out) {
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t tab = line.find('\t');
            if (tab != std::string::npos && line.find(".mp3") < tab)
                names.push_back(line.substr(0, tab));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, {}));
        const auto stopped = boot({c.step}, -1, c.cutAtLine);
        ASSERT_EQ(stopped.steps.size(), 2u) << stopped.console;
        if (c.cutAtLine.empty())
            EXPECT_EQ(stopped.steps[1].exitCode, 0) << stopped.steps[1].out;
        else
            EXPECT_TRUE(stopped.cut) << stopped.console;
        for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
            EXPECT_TRUE(whole(song)) << song << "\n" << listing();

        const auto next = boot({ls(), put("a.mp3"), ls(), windows("read")});
        ASSERT_EQ(next.steps.size(), 5u) << next.console;
        for (std::size_t i = 1; i < 5; ++i)
            EXPECT_EQ(next.steps[i].exitCode, 0) << next.steps[i].out;
        EXPECT_EQ(listedNames(next.steps[1].out),
                  (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}))
            << next.steps[1].out;
        const std::vector<std::string> after = listedNames(next.steps[3].out);
        EXPECT_EQ(after, (std::vector<std::string>{"a.mp3", "a_1.mp3", "b.mp3", "c.mp3"}))
            << next.steps[2].out << next.steps[3].out;
        EXPECT_EQ(songsRead(next.steps[4].out), after) << next.steps[4].out;
        expectNoBrokenFile();
    }
}

// The windows' removal of a run whose files' forced write fails (EIO on the music folder's
// force, as a failing player answers, injected by strace) after the commit that dropped their
// records: the songs are gone with their records, and the removal says so (done in part,
// PDM_E_REMOVED_IN_PART), never that everything stays; the next read lists the song that was
// kept alone, and fsck.fat -n finds nothing broken.
TEST_F(SendsOnKernelFat, AWindowsRemovalWhoseFilesForceFailsSaysTheSongsAreGone) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3", "c.mp3"})}).ok());
    const std::vector<std::string> gone = {"a.mp3", "b.mp3"};
    const std::string failing =
        "strace -f -qq -o /dev/null -e trace=fsync,fdatasync "
        "-e inject=fsync,fdatasync:error=EIO -P " +
        shellQuote(player_ + "/Music") + " ";
    const auto result = boot({failing + windows("delete", gone), windows("read")});
    ASSERT_EQ(result.steps.size(), 3u) << result.console;
    EXPECT_NE(result.steps[1].out.find("done cff90031"), std::string::npos) << result.steps[1].out;
    EXPECT_EQ(songsRead(result.steps[2].out), std::vector<std::string>{"c.mp3"})
        << result.steps[2].out;
    const auto names = fat_->list("Music");
    for (const std::string& song : gone)
        EXPECT_EQ(std::count(names.begin(), names.end(), song), 0) << listing();
    expectWholeWith({"c.mp3"});
}

// A second entry of the database's own folder in its parent (tests/second_name.py), as a cut
// inside the swap's rename of the folder leaves it when the two entries lie in two sectors of
// "System": "DB.new" naming it (taken for a rebuild that never reached its swap), or "DB.old"
// with the swap's journal (taken for the set the swap moved aside). The next listing and a put
// each fail with the volume-check message and write nothing (the image byte for byte as it was,
// but for what its driver keeps): removing the second name's files would remove the live set's.
// After the user's repair (fsck.fat -a) a listing and a put work, the songs and their records
// whole.
TEST_F(SendsOnKernelFat, ASecondNameOfTheDatabasesOwnFolderIsNeverRemovedAsAnotherSet) {
    for (const char* s : {"a.mp3", "b.mp3", "c.mp3"})
        source(s, s, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"})}).ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    const auto liveFiles = fat_->list("System/DB");
    ASSERT_FALSE(liveFiles.empty()) << listing();
    const struct {
        const char* what;
        std::vector<std::string> steps;  // booted first, on the listed player
        const char* name;
    } cases[] = {
        {"a new set's name", {}, "DB.new"},
        {"the swap's journal and an old set's name",
         {"printf 'compaction: live -> .old, .new -> live\\n' > " +
          shellQuote(player_ + "/System/DB.swap")},
         "DB.old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startFrom(listed, c.steps));
        int status = -1;
        std::string out = run("python3 " + script("second_name.py") + " " +
                                  shellQuote(fat_->image()) + " System DB " + c.name + " 2>&1",
                              &status);
        ASSERT_EQ(status, 0) << out;
        const std::string before = imageBytes(fat_->image());

        const auto damaged = boot({ls(), put("c.mp3")});
        ASSERT_EQ(damaged.steps.size(), 3u) << damaged.console;
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_NE(damaged.steps[i].exitCode, 0) << damaged.steps[i].out;
            EXPECT_NE(damaged.steps[i].out.find("volume must be checked"), std::string::npos)
                << damaged.steps[i].out;
        }
        EXPECT_EQ(fat_->list("System/DB"), liveFiles) << listing();
        const std::string wrote = firstDifference(before, imageBytes(fat_->image()));
        EXPECT_EQ(wrote, "") << listing() << "\n" << fat_->fsck().out;

        // The user's repair, then the next listing and a put. fsck.fat's first pass truncates the
        // second name to no cluster, which leaves it pointing at the root folder (the driver
        // refuses it): the repair goes on until fsck.fat finds nothing more.
        for (int pass = 0; pass < 3 && !fat_->fsck().clean(); ++pass) {
            out +=
                run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                    &status);
            ASSERT_TRUE(status == 0 || status == 1) << out;
        }
        const auto repaired = boot({ls(), put("c.mp3")});
        ASSERT_EQ(repaired.steps.size(), 3u) << repaired.console;
        EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out << "\n" << out;
        EXPECT_EQ(repaired.steps[2].exitCode, 0) << repaired.steps[2].out;
        expectWholeWith();
    }
}

// A send halted just after its rename, its new file's entry left standing on the song's clusters
// (tests/second_name.py, as an unplug inside the rename leaves it): a put, a removal or a
// listing as the connection's first command is refused with the volume-check message and writes
// nothing. Then the user's repair (fsck.fat -a), which cuts the song's own name to nothing and
// keeps the bytes under the new file's: the next listing puts the song back from the new file
// its note proves whole, and lists it once.
TEST_F(SendsOnKernelFat, ASongWithTwoNamesIsRefusedThenPutBackOnceTheRepairEmptiedIt) {
    for (const char* s : {"a.mp3", "s.mp3", "d.mp3"})
        source(s, s, "Band");
    const std::string halted = "TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                               " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/s.mp3") +
                               "; test $? -eq 137";
    ASSERT_TRUE(boot({ls(), put("a.mp3"), halted}).ok());
    int status = -1;
    std::string out = run("python3 " + script("second_name.py") + " " + shellQuote(fat_->image()) +
                              " Music s.mp3 s.mp3.new",
                          &status);
    ASSERT_EQ(status, 0) << out;
    // Damage found (two names the repair must part), told as such by each command.
    expectEachRefusedWritingNothing(
        {put("d.mp3"), program("mediatool") + " rm 'TALMO Q5 Player' a.mp3", ls()}, true);
    out = run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
              &status);
    ASSERT_TRUE(status == 0 || status == 1) << out;
    // The state meant: the repair emptied the song's name and kept the new file's.
    const std::string emptied = dir_ + "/emptied.mp3";
    ASSERT_TRUE(fat_->copyOut("Music/s.mp3", emptied) && std::filesystem::file_size(emptied) == 0)
        << out << listing();

    const auto next = boot({ls()});
    ASSERT_EQ(next.steps.size(), 2u) << next.console;
    EXPECT_EQ(next.steps[1].exitCode, 0) << next.steps[1].out;
    EXPECT_TRUE(whole("s.mp3")) << listing();
    const auto music = fat_->list("Music");
    EXPECT_EQ(std::count(music.begin(), music.end(), "s.mp3.new"), 0) << listing();
    expectNoBrokenFile();
    const auto rows = records();
    ASSERT_TRUE(rows) << "the player's database cannot be read whole: " << listing();
    ASSERT_EQ(rows->size(), 2u) << listing();
    EXPECT_NE((*rows)[0].find("a.mp3"), std::string::npos) << (*rows)[0];
    EXPECT_NE((*rows)[1].find("s.mp3"), std::string::npos) << (*rows)[1];
}

// The same two names of one song's chain (a send halted just after its rename, its new file's
// entry left on the song's clusters), met by the windows' connection first: its read of the
// player meets the sends' notes as the media bridge's does, so the removal of another song is
// refused as damage and nothing is written. On main the windows' read read no note: the removal
// went through, its commit writing on the damaged volume.
TEST_F(SendsOnKernelFat, TheWindowsReadMeetsTheSendsNotesBeforeItsFirstWrite) {
    for (const char* s : {"a.mp3", "s.mp3"})
        source(s, s, "Band");
    const std::string halted = "TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                               " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/s.mp3") +
                               "; test $? -eq 137";
    ASSERT_TRUE(boot({ls(), put("a.mp3"), halted}).ok());
    int status = -1;
    const std::string out = run("python3 " + script("second_name.py") + " " +
                                    shellQuote(fat_->image()) + " Music s.mp3 s.mp3.new",
                                &status);
    ASSERT_EQ(status, 0) << out;
    const std::string saved = dir_ + "/two-names.img";
    std::filesystem::copy_file(fat_->image(), saved,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string before = imageBytes(saved);
    const auto first = boot({windows("delete1", {"a.mp3"})});
    ASSERT_EQ(first.steps.size(), 2u) << first.console;
    const std::string& said = first.steps[1].out;
    EXPECT_NE(said.find("removed 80070571"), std::string::npos) << said;
    EXPECT_EQ(firstDifference(before, imageBytes(fat_->image())), "")
        << "written: " << listing() << "\n"
        << said;
}

// A cut inside a commit's renames of its new files over the database's index files, on the
// kernel's driver: the target's entry takes the new chain first and the new file's entry goes
// later, and the two may lie in different sectors, so "<x>.idx" and "<x>.idx.new" may be left
// naming one chain. Made here in the image (tests/second_name.py) after a put of two songs.
class TwoNamesAmongTheDatabasesNewFiles : public SendsOnKernelFat {
  protected:
    // The player after a listing and a put of two songs, with its index files (at least three).
    void SetUp() override {
        SendsOnKernelFat::SetUp();
        if (IsSkipped()) return;
        for (const char* s : {"a.mp3", "b.mp3", "c.mp3"})
            source(s, s, "Band");
        ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"})}).ok());
        for (const std::string& name : fat_->list("System/DB"))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0)
                indexes_.push_back(name);
        ASSERT_GE(indexes_.size(), 3u) << listing();
        listed_ = dir_ + "/listed.img";
        std::filesystem::copy_file(fat_->image(), listed_,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Runs tests/second_name.py on the image with `args` after its folder.
    void secondName(const std::string& args) {
        int status = -1;
        const std::string out = run("python3 " + script("second_name.py") + " " +
                                        shellQuote(fat_->image()) + " System/DB " + args + " 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << out << listing();
    }
    // A commit's new file left beside the live one, of other bytes (the commit's own, never put
    // in place): written into the image with mtools.
    void leftBeside(const std::string& live) {
        const std::string bytes = dir_ + "/left.bytes";
        std::filesystem::remove(bytes);
        ASSERT_TRUE(fat_->copyOut("System/DB/" + live, bytes));
        std::fstream f(bytes, std::ios::in | std::ios::out | std::ios::binary);
        char first = 0;
        f.read(&first, 1);
        f.seekp(0);
        f.put(static_cast<char>(first ^ 1));
        f.close();
        int status = -1;
        const std::string out =
            run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + shellQuote(fat_->image()) + " " +
                    shellQuote(bytes) + " " + shellQuote("::/System/DB/" + live + ".new") + " 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
    }
    // The listed player with `twoNames` each given its new file's name on its own chain, and a
    // new file of other bytes left beside each of `leftBesides`.
    void make(const std::vector<std::string>& twoNames,
              const std::vector<std::string>& leftBesides) {
        std::filesystem::copy_file(listed_, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        for (const std::string& live : twoNames)
            ASSERT_NO_FATAL_FAILURE(secondName(shellQuote(live) + " " + shellQuote(live + ".new")));
        for (const std::string& live : leftBesides)
            ASSERT_NO_FATAL_FAILURE(leftBeside(live));
    }
    // The names of the database's folder a commit's new files or the engine's second names take.
    std::vector<std::string> secondNames() {
        std::vector<std::string> names;
        for (const std::string& name : fat_->list("System/DB")) {
            const std::string folded = lower(name);
            if (folded.find(".shared") != std::string::npos ||
                (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ".new") == 0))
                names.push_back(name);
        }
        return names;
    }
    // A copy of the live file `of` written into the set's folder as `name` (on clusters of its
    // own: fsck.fat -n finds the volume clean), with the times of `of`'s entry (what a second name
    // on its chain shows). An upper-case 8.3 name gets no long name, as a commit's new file
    // whose long name never reached the disk.
    void copyAs(const std::string& of, const std::string& name) {
        const std::string bytes = dir_ + "/copy.bytes";
        std::filesystem::remove(bytes);
        ASSERT_TRUE(fat_->copyOut("System/DB/" + of, bytes));
        int status = -1;
        const std::string out =
            run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + shellQuote(fat_->image()) + " " +
                    shellQuote(bytes) + " " + shellQuote("::/System/DB/" + name) + " 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_NO_FATAL_FAILURE(
            secondName("--times-of " + shellQuote(of) + " " + shellQuote(name)));
    }
    // The short name the kernel's driver gives "<live>.new" when it has no other of that stem:
    // the part before its last dot, dots dropped, upper case, cut to six, "~1", "NEW".
    static std::string shortNameOfNew(const std::string& live) {
        std::string stem;
        for (char c : live)
            if (c != '.') stem += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return stem.substr(0, 6) + "~1.NEW";
    }
    std::string bytesOf(const std::string& name) {
        const std::string out = dir_ + "/bytes-of";
        std::filesystem::remove(out);
        if (!fat_->copyOut("System/DB/" + name, out)) return "";
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> indexes_;
    std::string listed_;
};

// A commit's new index file under its short name only (its long name never reached the disk),
// on clusters of its own, holding the same bytes as another live file of the set (index files
// of a few records often do): the driver's short name tells which file's new file it is, and it
// is no second name of any other. The volume is clean: the first listing and a put work, the
// leftover goes, the set whole with every song.
TEST_F(TwoNamesAmongTheDatabasesNewFiles, AShortNamedNewFileIsNoSecondNameOfAFileItWasNotMadeFor) {
    // The new file of indexes_[0], holding the bytes of a file of other bytes than its own.
    const std::string own = bytesOf(indexes_[0]);
    std::string other = "DB.hdr";
    for (std::size_t i = 1; i < indexes_.size(); ++i)
        if (bytesOf(indexes_[i]) != own && !bytesOf(indexes_[i]).empty()) other = indexes_[i];
    const std::string left = shortNameOfNew(indexes_[0]);
    ASSERT_NO_FATAL_FAILURE(copyAs(other, left));
    ASSERT_TRUE(fat_->fsck().clean()) << fat_->fsck().out << listing();
    const auto next = boot({ls(), put("c.mp3")});
    ASSERT_EQ(next.steps.size(), 3u) << next.console;
    EXPECT_EQ(next.steps[1].exitCode, 0) << left << " as " << other << "'s copy\n"
                                         << next.steps[1].out;
    EXPECT_EQ(next.steps[2].exitCode, 0) << next.steps[2].out;
    EXPECT_TRUE(secondNames().empty()) << listing();
    expectWholeWith();
}

// The same, its bytes its own live file's: nothing tells the copy from a second name on the live
// file's chain, and the volume is refused. Every refusal names the file and says what to do once
// the repair finds the volume clean (remove it by hand); removed, the next listing works.
TEST_F(TwoNamesAmongTheDatabasesNewFiles, ACopyNothingTellsFromASecondNameIsNamedWithTheWayOut) {
    const std::string left = shortNameOfNew(indexes_[0]);
    ASSERT_NO_FATAL_FAILURE(copyAs(indexes_[0], left));
    ASSERT_TRUE(fat_->fsck().clean()) << fat_->fsck().out << listing();
    const auto refused = boot({ls()});
    ASSERT_EQ(refused.steps.size(), 2u) << refused.console;
    EXPECT_NE(refused.steps[1].exitCode, 0) << refused.steps[1].out;
    const std::string& said = refused.steps[1].out;
    EXPECT_NE(said.find("must be checked"), std::string::npos) << said;
    const auto named = said.find("/System/DB/" + left);
    EXPECT_NE(named, std::string::npos) << said;
    EXPECT_NE(said.find("remove " + player_ + "/System/DB/" + left + " by hand"), std::string::npos)
        << said;
    int status = -1;
    const std::string out = run("MTOOLS_SKIP_CHECK=1 mdel -i " + shellQuote(fat_->image()) + " " +
                                    shellQuote("::/System/DB/" + left) + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << out;
    const auto next = boot({ls(), put("c.mp3")});
    ASSERT_EQ(next.steps.size(), 3u) << next.console;
    EXPECT_EQ(next.steps[1].exitCode, 0) << next.steps[1].out;
    EXPECT_EQ(next.steps[2].exitCode, 0) << next.steps[2].out;
    expectWholeWith();
}

// Two names on one chain among the database's new files, as one index file's rename leaves
// them, and as the cut sweep found them (two index files' renames cut so, the third index file's
// and the header's new files of the same commit left beside their live files). A put, a removal
// or a listing as the connection's first command is refused with the volume-check message and
// writes nothing (the image byte for byte but the driver's own bytes): the engine's open would
// have removed the leftovers and moved the second names aside before the set was found damaged.
TEST_F(TwoNamesAmongTheDatabasesNewFiles, TheFirstCommandIsRefusedWritingNothing) {
    const struct {
        const char* what;
        std::vector<std::string> twoNames, leftBesides;
    } shapes[] = {
        {"an index file's rename", {indexes_[0]}, {}},
        {"two index files' renames, the others' new files beside",
         {indexes_[0], indexes_[1]},
         {indexes_[2], "DB.hdr"}},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.what);
        ASSERT_NO_FATAL_FAILURE(make(shape.twoNames, shape.leftBesides));
        expectEachRefusedWritingNothing(
            {put("c.mp3"), program("mediatool") + " rm 'TALMO Q5 Player' a.mp3", ls()});
    }
}

// The same states once the user's repair has cut one of the two names to nothing: fsck.fat -a
// itself (it cuts the second of the two in folder order), or the live file cut (its entry
// emptied in the image, as the repair leaves it when the live entry comes second): an
// index file, which the engine makes again from the records, or the header, which nothing else
// can give back and whose new file was forced whole before its rename. The next listing and a
// put work: the set whole with every song's record, no new file or second name left, fsck.fat -n
// clean.
TEST_F(TwoNamesAmongTheDatabasesNewFiles, AfterTheRepairTheSetIsWholeWhicheverNameItEmptied) {
    const struct {
        const char* what;
        std::vector<std::string> twoNames, leftBesides;
        std::string emptied;  // the live file cut to nothing ("": fsck.fat -a decides)
    } cases[] = {
        {"fsck.fat -a on two index files' renames, the others' new files beside",
         {indexes_[0], indexes_[1]},
         {indexes_[2], "DB.hdr"},
         ""},
        {"the live index file cut to nothing", {indexes_[0]}, {}, indexes_[0]},
        {"the live header cut to nothing", {"DB.hdr"}, {}, "DB.hdr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(make(c.twoNames, c.leftBesides));
        int status = -1;
        std::string out;
        if (c.emptied.empty()) {
            out =
                run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                    &status);
            ASSERT_TRUE(status == 0 || status == 1) << out;
        } else {
            ASSERT_NO_FATAL_FAILURE(secondName("--empty " + shellQuote(c.emptied)));
        }
        ASSERT_TRUE(fat_->fsck().clean()) << fat_->fsck().out << listing();

        const auto repaired = boot({ls(), put("c.mp3")});
        ASSERT_EQ(repaired.steps.size(), 3u) << repaired.console;
        EXPECT_EQ(repaired.steps[1].exitCode, 0) << repaired.steps[1].out << "\n" << out;
        EXPECT_EQ(repaired.steps[2].exitCode, 0) << repaired.steps[2].out;
        EXPECT_TRUE(secondNames().empty()) << listing();
        // The set opened as it stood, not made again from the songs with the old one set aside.
        for (const std::string& name : fat_->list("System"))
            EXPECT_EQ(lower(name).find(".damaged"), std::string::npos) << listing();
        expectWholeWith();
    }
}

// A run of sends (one put of three songs onto a listed player) cut at every flush from its
// start to its printed result, the disk's cache then lost, written by sector up to a quarter, a
// half, all but one of its writes, and written in part four ways: in each state every song is
// whole or absent (never cut short, never empty, its own entry never on freed clusters), and at
// the flush the put's result was printed after, every song is whole. The states where a new file
// of a send stands beside its song (a cut inside a send) are spread over and six run the next
// listing: it answers success and records each song that stands (and only those; a send's file it
// cannot prove its own stays, counted). (What a cut inside the lists' or the database's own writes
// leaves is counted and printed.)
TEST_F(SendsOnKernelFatWithACache, EveryFlushAndOrderOfARunOfSends) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    const auto log = loggedBoot({ls(), putAll(songs)});
    ASSERT_TRUE(log);
    const auto begin = log->mark("step-2-begin"), end = log->mark("step-2-end");
    ASSERT_TRUE(begin && end);
    const auto done = log->lastFlushBefore(*end);
    ASSERT_TRUE(done);
    std::vector<std::size_t> flushes;
    if (const auto before = log->lastFlushBefore(*begin)) flushes.push_back(*before);
    for (const auto& f : log->flushes())
        if (f.entry > *begin && f.entry <= *done) flushes.push_back(f.entry);
    ASSERT_GE(flushes.size(), 2u * songs.size());
    std::mt19937 draw(seed(1296));
    std::vector<DiskState> withASendsFile;
    int states = 0, othersBroken = 0, leftAfterListing = 0;
    std::map<std::string, int> brokenByName;
    auto standingSongs = [&] {
        const auto names = fat_->list("Music");
        std::vector<std::string> standing;
        for (const std::string& song : songs)
            if (std::find(names.begin(), names.end(), song) != names.end()) {
                standing.push_back(song);
                EXPECT_TRUE(whole(song)) << song << " stands and is not whole: " << listing();
            }
        return standing;
    };
    for (const std::size_t flush : flushes) {
        const auto at = static_cast<long long>(flush);
        const std::size_t cached = log->cachedAfter(at).size();
        std::vector<DiskState> cuts = {DiskState{at, DiskState::Cache::lost}};
        for (const std::size_t point : {cached / 4, cached / 2, cached > 0 ? cached - 1 : 0})
            if (point > 0) cuts.push_back(DiskState{at, DiskState::Cache::bySector, point});
        for (int i = 0; i < 4 && cached > 0; ++i)
            cuts.push_back(
                DiskState{at, DiskState::Cache::random, 0, static_cast<std::uint32_t>(draw())});
        for (const DiskState& state : cuts) {
            SCOPED_TRACE(state.describe());
            ++states;
            std::string why;
            ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
            const auto fsck = fat_->fsck();
            bool other = false;
            for (const std::string& broken : fsck.brokenFiles()) {
                const std::string name = broken.substr(0, broken.find(':'));
                bool song = false;
                for (const std::string& s : songs)
                    song = song || name == "/Music/" + s;
                EXPECT_FALSE(song) << broken << "\n" << fsck.out;
                if (!song && !other) ++brokenByName[name];
                other = other || !song;
            }
            othersBroken += other ? 1 : 0;
            const auto standing = standingSongs();
            if (flush == *done) {
                EXPECT_EQ(standing.size(), songs.size())
                    << "a song is not on the disk when the put's result is printed: " << listing();
            }
            bool sendsFile = false;
            for (const std::string& name : fat_->list("Music"))
                sendsFile = sendsFile || name.find(".new") != std::string::npos;
            if (sendsFile) withASendsFile.push_back(state);
        }
    }
    std::printf(
        "%d states at %zu flushes, %zu with a send's file standing, %d with another file "
        "broken:",
        states, flushes.size(), withASendsFile.size(), othersBroken);
    for (const auto& [name, n] : brokenByName)
        std::printf(" %s %d", name.c_str(), n);
    std::printf("\n");
    // The next listing on six of them, spread over the run.
    const std::size_t listed = std::min<std::size_t>(6, withASendsFile.size());
    for (std::size_t i = 0; i < listed; ++i) {
        const DiskState& state = withASendsFile[i * withASendsFile.size() / listed];
        SCOPED_TRACE(state.describe() + ", then the next listing");
        std::string why;
        ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
        const std::size_t brokenBefore = fat_->fsck().brokenFiles().size();
        const auto next = boot({ls()});
        ASSERT_EQ(next.steps.size(), 2u) << next.console;
        if (next.steps[1].exitCode != 0) {
            // Only a damaged volume fails the listing: told as one to check, made no worse.
            EXPECT_GT(brokenBefore, 0u) << next.steps[1].out;
            EXPECT_NE(next.steps[1].out.find("must be checked"), std::string::npos)
                << next.steps[1].out;
            EXPECT_LE(fat_->fsck().brokenFiles().size(), brokenBefore) << fat_->fsck().out;
            continue;
        }
        EXPECT_EQ(next.steps[1].exitCode, 0) << next.steps[1].out;
        const auto standing = standingSongs();
        // A send's file the listing could not prove its own stays (counted: a cut that kept the
        // file's entry and not what proves it, inside the first steps of its send).
        for (const std::string& name : fat_->list("Music"))
            if (name.find(".new") != std::string::npos) {
                ++leftAfterListing;
                std::printf("%s: %s is left after the next listing\n", state.describe().c_str(),
                            name.c_str());
            }
        const auto rows = records();
        ASSERT_TRUE(rows) << "the player's database cannot be read whole after the next listing: "
                          << listing() << "\nlisting:\n"
                          << next.steps[1].out;
        EXPECT_EQ(rows->size(), standing.size()) << listing();
    }
    std::printf("%zu listings, %d files of sends left after them\n", listed, leftAfterListing);
}

// The lists beside the player's database that a run writes at its steps (the notes of sends,
// the songs awaiting their records, the copies awaiting their rows), and any of them made aside
// under its ".new" name, as fsck.fat finds them in the image of `fat`: each finding about one of
// them that holds a byte. A list with nothing in it (a size of 0: no data on any cluster) or
// whose chain is longer than its size (the kernel reads and writes it as any other; a repair only
// frees the clusters past its size) loses nothing.
std::vector<std::string> brokenLists(const talmo::testkit::FsckResult& fsck,
                                     const talmo::testkit::UmlFat& fat, const std::string& dir) {
    std::map<std::string, std::vector<std::string>> byList;
    for (const std::string& finding : fsck.brokenFiles()) {
        const std::string name = finding.substr(0, finding.find(": "));
        for (const char* list : {"/System/DB.sends", "/System/DB.added", "/System/DB.pending"})
            if (name == list || name == std::string(list) + ".new") byList[name].push_back(finding);
    }
    std::vector<std::string> lists;
    for (const auto& [name, findings] : byList) {
        bool pastItsSize = true;
        for (const std::string& f : findings)
            pastItsSize =
                pastItsSize && (f.find("cluster chain length is >") != std::string::npos ||
                                f.find("Truncating file to") != std::string::npos);
        const std::string out = dir + "/list-copy";
        std::filesystem::remove(out);
        const bool empty = fat.copyOut(name.substr(1), out) && std::filesystem::file_size(out) == 0;
        if (!pastItsSize && !empty) lists.insert(lists.end(), findings.begin(), findings.end());
    }
    return lists;
}

// The songs of the volume that fsck.fat finds on one chain with their sends' new files (its
// "<a> and / <b> / share clusters" findings): the new files' names, below /Music.
std::set<std::string> newFilesSharingASong(const std::string& fsckOut) {
    std::vector<std::string> lines;
    std::istringstream in(fsckOut);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::set<std::string> names;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("share clusters") == std::string::npos) continue;
        for (std::size_t back = 1; back <= 2 && back <= i; ++back) {
            std::string name = lines[i - back];
            name.erase(0, name.find_first_not_of(' '));
            if (name.size() > 4 && name.compare(name.size() - 4, 4, " and") == 0)
                name.resize(name.size() - 4);
            name.erase(name.find_last_not_of(' ') + 1);
            if (name.rfind("/Music/", 0) == 0 && lower(name).find(".mp3.new") != std::string::npos)
                names.insert(name.substr(7));
        }
    }
    return names;
}

// A put of five songs, each renamed into place without a disk flush of its own: within each
// flush interval of the put, every write the disk's cache held but one (the old name's removal,
// the new name's entry, the list of notes rewritten, ...). Wherever a song and its send's new
// file are left on one chain of clusters, the list of notes still names the new file: the next
// connection tells the volume must be checked, and after the repair puts the song back from it.
TEST_F(SendsOnKernelFatWithACache, ASongAndItsNewFileOnOneChainAreNeverLeftWithoutTheirNote) {
    std::vector<std::string> songs;
    for (int i = 1; i <= 5; ++i) {
        songs.push_back("a-song-with-a-long-name-" + std::to_string(i) + ".mp3");
        source(songs.back(), "s" + std::to_string(i), "Band");
    }
    const auto log = loggedBoot({ls(), putAll(songs)});
    ASSERT_TRUE(log);
    const auto begin = log->mark("step-2-begin"), end = log->mark("step-2-end");
    ASSERT_TRUE(begin && end);
    std::vector<long long> flushes;
    if (const auto before = log->lastFlushBefore(*begin))
        flushes.push_back(static_cast<long long>(*before));
    for (const auto& f : log->flushes())
        if (f.entry > *begin && f.entry < *end) flushes.push_back(static_cast<long long>(f.entry));
    int states = 0, twoNames = 0;
    for (const long long at : flushes) {
        const std::size_t cached = log->cachedAfter(at).size();
        for (std::size_t left = 0; cached > 1 && left < cached; ++left) {
            const DiskState state{at, DiskState::Cache::allBut, left};
            SCOPED_TRACE(state.describe());
            ++states;
            std::string why;
            ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
            const auto fsck = fat_->fsck();
            const auto shared = newFilesSharingASong(fsck.out);
            if (shared.empty()) continue;
            ++twoNames;
            const std::string notes = dir_ + "/notes-copy";
            std::filesystem::remove(notes);
            std::string noted;
            if (fat_->copyOut("System/DB.sends", notes)) {
                std::ifstream in(notes, std::ios::binary);
                noted = lower(std::string(std::istreambuf_iterator<char>(in), {}));
                std::erase(noted, '\0');  // the list's padding
            }
            for (const std::string& name : shared)
                EXPECT_NE(noted.find(lower(name)), std::string::npos)
                    << name << " and its song share their clusters, and no note names it:\n"
                    << fsck.out << "\nnotes:\n"
                    << noted;
        }
    }
    std::printf("%d states of %zu flush intervals, %d with a song and its new file on one chain\n",
                states, flushes.size(), twoNames);
    EXPECT_GE(states, 10);
}

// The database's data file grown by a put's records on a volume of 512-byte clusters (each
// growth takes clusters), the put cut at every flush interval of it: the disk's cache lost, every
// cached write but one, written by sector up to its first points. The driver writes a growth's
// link, its new cluster's entry and the file's size in any order within one flush, so a cut
// inside the growth may leave the data file on a freed cluster or its size and chain apart
// (fsck.fat -n): every such state lies in the growth's own interval, where nothing else of the
// commit is written (the header, the index files and their new files as before the put). A
// state where the data file is longer than its header counts (the growth on the disk, the commit
// not) reads as the set before the put, and the next listing answers success with the set whole.
class DataFileGrowthOnKernelFat : public SendsOnKernelFatWithACache {
  protected:
    DataFileGrowthOnKernelFat() { clusterBytes_ = 512; }
};

TEST_F(DataFileGrowthOnKernelFat, ACutInsideAPutMeetsTheDataFilesGrowthOnlyInItsOwnStep) {
    const std::vector<std::string> listed = {"a.mp3", "b.mp3"};
    const std::vector<std::string> sent = {"c.mp3", "d.mp3", "e.mp3"};
    for (const std::string& s : listed)
        source(s, s.substr(0, 1), "Band");
    for (const std::string& s : sent)
        source(s, s.substr(0, 1), "Band");
    const auto log = loggedBoot({ls(), putAll(listed), putAll(sent)});
    ASSERT_TRUE(log);
    const auto begin = log->mark("step-3-begin"), end = log->mark("step-3-end");
    ASSERT_TRUE(begin && end);
    std::vector<long long> flushes;
    if (const auto before = log->lastFlushBefore(*begin))
        flushes.push_back(static_cast<long long>(*before));
    for (const auto& f : log->flushes())
        if (f.entry > *begin && f.entry < *end) flushes.push_back(static_cast<long long>(f.entry));
    const auto bytesOf = [&](const std::string& path) {
        const std::string copy = dir_ + "/growth-copy";
        std::filesystem::remove(copy);
        std::string bytes;
        if (fat_->copyOut(path, copy)) {
            std::ifstream in(copy, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        return bytes;
    };
    std::vector<DiskState> states;
    for (const long long at : flushes) {
        const std::size_t cached = log->cachedAfter(at).size();
        states.push_back(DiskState{at, DiskState::Cache::lost});
        for (std::size_t left = 0; cached > 1 && left < cached; ++left)
            states.push_back(DiskState{at, DiskState::Cache::allBut, left});
        for (std::size_t point = 1; point < cached && point <= 6; ++point)
            states.push_back(DiskState{at, DiskState::Cache::bySector, point});
    }
    // The set as the put found it: every file of it but the data file, and the data file's size.
    ASSERT_TRUE(
        fat_->replayTo(DiskState{static_cast<long long>(flushes.front()), DiskState::Cache::lost},
                       fat_->image(), nullptr));
    const auto setBytes = [&] {
        std::map<std::string, std::string> files;
        for (const std::string& name : fat_->list("System/DB"))
            if (lower(name) != "db.dat") files[name] = bytesOf("System/DB/" + name);
        return files;
    };
    const auto setBefore = setBytes();
    const std::string headerBefore = bytesOf("System/DB/DB.hdr");
    const std::size_t dataBefore = bytesOf("System/DB/DB.dat").size();
    ASSERT_FALSE(headerBefore.empty());
    std::set<long long> intervals;
    std::vector<std::string> found;
    std::optional<DiskState> grownOnly;
    for (const DiskState& state : states) {
        SCOPED_TRACE(state.describe());
        std::string why;
        ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
        const auto fsck = fat_->fsck();
        std::vector<std::string> data;
        for (const std::string& line : fsck.brokenFiles())
            if (lower(line.substr(0, line.find(": "))) == "/system/db/db.dat") data.push_back(line);
        if (!data.empty()) {
            intervals.insert(state.upTo);
            for (const std::string& line : data)
                found.push_back(state.describe() + ": " + line);
            EXPECT_TRUE(setBytes() == setBefore)
                << "the data file's chain is broken where the commit wrote more than its growth: "
                << listing() << "\n"
                << fsck.out;
        }
        if (!grownOnly && state.cache == DiskState::Cache::lost && fsck.brokenFiles().empty() &&
            bytesOf("System/DB/DB.hdr") == headerBefore &&
            bytesOf("System/DB/DB.dat").size() > dataBefore)
            grownOnly = state;
    }
    std::string text;
    for (const std::string& line : found)
        text += "\n  " + line;
    EXPECT_LE(intervals.size(), 1u)
        << "the data file's chain is broken at the cut of more than one "
           "flush interval:"
        << text;
    // The growth stands on the disk alone: the set reads as before, the next listing works.
    ASSERT_TRUE(grownOnly) << "no state has the data file grown and the header as before";
    std::vector<std::string> songs = listed;
    songs.insert(songs.end(), sent.begin(), sent.end());
    judgeCut(*grownOnly, songs);
    std::printf(
        "%zu states of %zu flush intervals; %zu findings of the data file in %zu of "
        "them%s\nthe growth alone: %s\n",
        states.size(), flushes.size(), found.size(), intervals.size(), text.c_str(),
        grownOnly->describe().c_str());
}

// The data file's growth cut by a power cut that kept some of the driver's writes and lost
// others (tests/free_cluster.py): its chain running on past its size onto the cluster the
// volume's next allocation hands out, or its size past its chain. A player of ten songs and one
// more sent and awaiting its record (a send stopped after its rename), then on each state a put, a
// removal and a listing booted as the connection's first command: the driver meets the state
// before anything of the command is allocated (no song's copy, no list's growth takes the
// cluster the chain runs onto), nothing the command printed done is damaged, no song that stood
// is changed, fsck.fat -n finds no file broken that it did not find before, and a failure says
// the volume must be checked (or was found damaged); after fsck.fat -a the volume is served (a
// listing and a put), every song whole and recorded. On main the put's song took the cluster
// the chain ran onto and was printed sent and damaged, and the removal's and the listing's first
// allocation left an index file on a free cluster.
class ACutDataFileGrowth : public DataFileGrowthOnKernelFat {
  protected:
    // A player of ten songs and one more sent and awaiting its record, its image saved as
    // `sent`; `songs` the songs it holds.
    void setUpPlayer(std::vector<std::string>& songs, const std::string& sent) {
        for (char c = 'a'; c <= 'j'; ++c)
            songs.push_back(std::string(1, c) + ".mp3");
        for (const std::string& song : songs)
            source(song, song, "Band");
        for (const char* song : {"n1.mp3", "p.mp3", "q.mp3"})
            source(song, song, "Band");
        ASSERT_TRUE(boot({ls(), putAll(songs),
                          "TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                              " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/n1.mp3") +
                              "; test $? -eq 137"})
                        .ok());
        songs.push_back("n1.mp3");
        ASSERT_TRUE(whole("n1.mp3")) << listing();
        std::filesystem::copy_file(fat_->image(), sent,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The image made the state free_cluster.py `patch` draws of the data file's growth, with
    // the growth's note as the engine leaves it on the disk before the growth (--noted).
    void cutTheGrowth(const char* patch) {
        int status = -1;
        const std::string out =
            run("python3 " + script("free_cluster.py") + " " + shellQuote(fat_->image()) +
                    " System/DB/DB.dat " + patch + " --noted 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out << listing();
    }
    // The player set up, the state made by free_cluster.py `patch` on it, then each first
    // command booted on its own copy and judged as above.
    void eachFirstCommandOn(const char* what, const char* patch) {
        std::vector<std::string> songs;
        const std::string sent = dir_ + "/sent.img";
        ASSERT_NO_FATAL_FAILURE(setUpPlayer(songs, sent));
        const auto musicNow = [&] {
            std::map<std::string, std::string> bytes;
            for (const std::string& name : fat_->list("Music")) {
                const std::string out = dir_ + "/music-copy";
                std::filesystem::remove(out);
                std::ifstream in;
                if (fat_->copyOut("Music/" + name, out)) in.open(out, std::ios::binary);
                bytes[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
            return bytes;
        };
        const auto brokenPaths = [&] {
            std::set<std::string> paths;
            for (const std::string& line : fat_->fsck().brokenFiles())
                paths.insert(lower(line.substr(0, line.find(": "))));
            return paths;
        };
        const struct {
            const char* name;
            std::string command;
        } commands[] = {
            {"put", put("p.mp3")},
            {"rm", program("mediatool") + " rm 'TALMO Q5 Player' a.mp3"},
            {"ls", ls()},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(command.name) + " first on " + what);
            std::filesystem::copy_file(sent, fat_->image(),
                                       std::filesystem::copy_options::overwrite_existing);
            ASSERT_NO_FATAL_FAILURE(cutTheGrowth(patch));
            int status = -1;
            std::string out;
            const auto before = brokenPaths();
            ASSERT_FALSE(before.empty()) << "no damage made: " << listing();
            const auto songsBefore = musicNow();

            const auto first = boot({command.command});
            ASSERT_EQ(first.steps.size(), 2u) << first.console;
            const std::string& said = first.steps[1].out;
            const bool done = first.steps[1].exitCode == 0;
            if (!done) {
                EXPECT_TRUE(said.find("volume must be checked") != std::string::npos ||
                            said.find("volume was found damaged") != std::string::npos)
                    << said;
            }
            // What it printed done is whole; what it did not name is as it was.
            const auto songsAfter = musicNow();
            if (said.find("p.mp3\t0x00000000") != std::string::npos) {
                EXPECT_TRUE(whole("p.mp3")) << "printed sent, not whole: " << said << listing();
            }
            for (const auto& [name, bytes] : songsBefore) {
                if (std::string(command.name) == "rm" && name == "a.mp3" && done) continue;
                const auto now = songsAfter.find(name);
                EXPECT_TRUE(now != songsAfter.end() && now->second == bytes)
                    << name << " changed or gone: " << said << listing();
            }
            const auto fsck = fat_->fsck();
            for (const std::string& line : fsck.brokenFiles())
                EXPECT_TRUE(before.count(lower(line.substr(0, line.find(": ")))))
                    << "made worse: " << line << "\n"
                    << fsck.out << said;

            // The user's repair, then the volume served.
            out =
                run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
                    &status);
            ASSERT_TRUE(status == 0 || status == 1) << out;
            const auto served = boot({ls(), put("q.mp3")});
            ASSERT_EQ(served.steps.size(), 3u) << served.console;
            for (std::size_t i = 1; i < 3; ++i)
                EXPECT_EQ(served.steps[i].exitCode, 0) << served.steps[i].out;
            std::vector<std::string> standing;
            for (const std::string& song : songs)
                if (!(std::string(command.name) == "rm" && song == "a.mp3" && done))
                    standing.push_back(song);
            if (said.find("p.mp3\t0x00000000") != std::string::npos) standing.push_back("p.mp3");
            standing.push_back("q.mp3");
            std::sort(standing.begin(), standing.end());
            expectWholeWith(standing);
        }
    }
};

TEST_F(ACutDataFileGrowth, ItsChainOnTheNextFreeClusterPastItsSize) {
    eachFirstCommandOn("the data file's chain on the next free cluster past its size",
                       "--past-size-next");
}

TEST_F(ACutDataFileGrowth, ItsSizePastItsChain) {
    eachFirstCommandOn("the data file's size past its chain", "--size-past-chain");
}

// The data file's growth cut with its chain on the next free cluster past its size, then the
// user plugs the player and copies a file onto it (cp, as root): the driver hands the copy the
// very cluster the chain runs onto. Then a put, a removal and a listing, each as the connection's
// first command on its own copy: the connection's read ends the noted growth at the data file's
// size, which frees the copy's clusters, more than the growth took: none answers success, none
// writes anything after that cut (the clusters as the copy left them, access dates aside), and
// the user is told that a file written onto the player since it was last unplugged lost its
// space, naming the copy. Then the repair told (fsck.fat -a): the listing and a put work, every
// song whole and recorded. On main the same cut freed the copy's clusters (every one of them),
// silently, and the put and the listing answered success.
TEST_F(ACutDataFileGrowth,
       AFileCopiedOntoThePlayerSinceThatTheCutFreesIsToldAndNothingMoreWritten) {
    std::vector<std::string> songs;
    const std::string sent = dir_ + "/sent.img";
    ASSERT_NO_FATAL_FAILURE(setUpPlayer(songs, sent));
    ASSERT_NO_FATAL_FAILURE(cutTheGrowth("--past-size-next"));
    const std::string users = dir_ + "/users.bin";
    {
        std::string bytes(40 * 512, '\0');
        std::mt19937 draw(159);
        for (char& c : bytes)
            c = static_cast<char>(draw());
        std::ofstream(users, std::ios::binary) << bytes;
    }
    ASSERT_TRUE(boot({"cp " + shellQuote(users) + " " + shellQuote(player_ + "/Music/users.bin") +
                      " && sync"})
                    .ok());
    const auto usersWhole = [&] {
        const std::string out = dir_ + "/users-out.bin";
        std::filesystem::remove(out);
        return fat_->copyOut("Music/users.bin", out) && cmp(users, out) == 0;
    };
    ASSERT_TRUE(usersWhole());
    const std::string copied = dir_ + "/copied.img";
    std::filesystem::copy_file(fat_->image(), copied,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string before = imageBytes(copied);
    const struct {
        const char* name;
        std::string command;
    } commands[] = {
        {"put", put("p.mp3")},
        {"rm", program("mediatool") + " rm 'TALMO Q5 Player' a.mp3"},
        {"ls", ls()},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(std::string(command.name) + " first");
        std::filesystem::copy_file(copied, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto first = boot({command.command});
        ASSERT_EQ(first.steps.size(), 2u) << first.console;
        const std::string& said = first.steps[1].out;
        EXPECT_NE(first.steps[1].exitCode, 0) << said;
        EXPECT_NE(said.find("written onto the player since it was last unplugged lost its space"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(player_ + "/Music/users.bin"), std::string::npos) << said;
        EXPECT_NE(said.find("fsck.fat -a"), std::string::npos) << said;
        // The cut itself writes the volume's table (and the data file's entry, its time put
        // back); no cluster is written after it.
        const std::string now = imageBytes(fat_->image());
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(before[at]) |
                                            static_cast<unsigned char>(before[at + 1]) << 8);
        };
        const std::size_t clusters = u16(14) * u16(11) + static_cast<unsigned char>(before[16]) *
                                                             (u16(36) | u16(38) << 16) * u16(11);
        EXPECT_EQ(firstDifference(before.substr(clusters), now.substr(clusters)), "")
            << "written after the cut: " << listing() << "\n"
            << said;
    }
    // The repair the user was told.
    int status = -1;
    const std::string out = run(
        "PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1", &status);
    ASSERT_TRUE(status == 0 || status == 1) << out;
    const auto served = boot({ls(), put("q.mp3")});
    ASSERT_EQ(served.steps.size(), 3u) << served.console;
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_EQ(served.steps[i].exitCode, 0) << served.steps[i].out;
    songs.push_back("q.mp3");
    std::sort(songs.begin(), songs.end());
    expectWholeWith(songs);
}

// A player whose set grew whole (no growth noted), two set files given FAT's read-only attribute
// (mattrib +r on the header and an index file), mounted with its owner's uid and the commands run
// as that user, not root: the connection's read refuses nothing (no file's chain is cut where no
// growth of the program's own may have been cut, so truncate(2)'s need of write permission does
// not come in): the listings list the songs, and no command is told the player could not be read.
// On main each was refused with 0x8007001E, the player taken for unreadable.
TEST_F(SendsOnKernelFat, ASetFileReadOnlyForItsOwnerRefusesNothingWhereNoGrowthWasCut) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3"})
        source(song, song, "Band");
    ASSERT_TRUE(boot({ls(), putAll({"a.mp3", "b.mp3"})}).ok());
    for (const char* file : {"DB.hdr", "DB_FNAM.idx"}) {
        int status = -1;
        const std::string out =
            run("MTOOLS_SKIP_CHECK=1 mattrib -i " + shellQuote(fat_->image()) + " +r " +
                    shellQuote(std::string("::/System/DB/") + file) + " 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
    }
    // The user's own folders, the boot's registry and the test's files made the user's, then
    // each command run as that user.
    const std::string asUser =
        "chown -R 1000:1000 \"$HOME\" \"$XDG_CONFIG_HOME\" \"$XDG_CACHE_HOME\" "
        "\"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\" " +
        shellQuote(dir_) + " && setpriv --reuid=1000 --regid=1000 --clear-groups -- ";
    const auto served = boot({asUser + ls(), asUser + ls(), asUser + put("c.mp3")}, -1, "",
                             UmlDisk::plain, "utf8,shortname=mixed,flush,uid=1000,gid=1000");
    ASSERT_EQ(served.steps.size(), 4u) << served.console;
    for (std::size_t i = 1; i < 4; ++i) {
        const std::string& said = served.steps[i].out;
        if (i < 3) {
            EXPECT_EQ(served.steps[i].exitCode, 0) << said;
            EXPECT_NE(said.find("a.mp3"), std::string::npos) << said;
            EXPECT_NE(said.find("b.mp3"), std::string::npos) << said;
        }
        EXPECT_EQ(said.find("0x8007001E"), std::string::npos) << said;
    }
    expectNoBrokenFile();
}

// A put of one song, two sends ended by a kill just after their renames, then the listing that
// records them and drops their notes: the lists the run writes (the notes of sends, one line
// added at each step of a send and the ended ones' dropped; the songs awaiting their records)
// keep their chains whole at every flush of the run, the cache lost, written by sector up to a
// point or in part: fsck.fat -n finds neither on a freed cluster nor past its chain. Two of the
// states that fsck finds whole, drawn, then boot: the next listing records and lists every song
// that stands, and a put after it leaves the volume clean.
TEST_F(SendsOnKernelFatWithACache, TheListsOfARunKeepTheirChainsAtEveryFlush) {
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    for (const std::string& s : songs)
        source(s, s.substr(0, 1), "Band");
    source("d.mp3", "d", "Band");
    std::vector<std::string> steps = {ls(), putAll({"a.mp3"})};
    for (const char* s : {"b.mp3", "c.mp3"})
        steps.push_back("TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                        " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + s) +
                        "; test $? -eq 137");
    steps.push_back(ls());
    const auto log = loggedBoot(steps);
    ASSERT_TRUE(log);
    const auto begin = log->mark("step-2-begin"), end = log->mark("step-5-end");
    ASSERT_TRUE(begin && end);
    std::mt19937 draw(seed(1296));
    std::vector<DiskState> clean;
    int states = 0;
    for (const auto& f : log->flushes()) {
        if (f.entry < *begin || f.entry > *end) continue;
        auto cuts = cutsAfter(*log, f.entry, draw);
        if (f.cachedAfter == 0) cuts.resize(1);
        for (const DiskState& state : cuts) {
            SCOPED_TRACE(state.describe());
            std::string why;
            ASSERT_TRUE(fat_->replayTo(state, fat_->image(), &why)) << why;
            const auto fsck = fat_->fsck();
            EXPECT_EQ(brokenLists(fsck, *fat_, dir_), std::vector<std::string>{}) << fsck.out;
            if (fsck.brokenFiles().empty()) clean.push_back(state);
            ++states;
        }
    }
    EXPECT_GE(states, 10);
    ASSERT_FALSE(clean.empty());
    for (int i = 0; i < 2; ++i) {
        const DiskState state = clean[draw() % clean.size()];
        judgeCut(state, songs);
        SCOPED_TRACE(state.describe() + ", then a put");
        const auto after = boot({putAll({"d.mp3"})});
        ASSERT_EQ(after.steps.size(), 2u) << after.console;
        EXPECT_EQ(after.steps[1].exitCode, 0) << after.steps[1].out;
        expectNoBrokenFile();
        EXPECT_TRUE(whole("d.mp3")) << listing();
    }
}

// A put onto a music folder of a few hundred files, traced (strace): every name the program
// looks up there (the stat family, access, an open that makes nothing) and finds not there, by
// name. On FAT each such look-up walks the whole folder; a name the program is about to make
// (the song's own, its new file, the stand-ins, the name a clean-up moves a file to) is asked
// once at most, the kernel's own search at its making aside. Songs with long names and with
// short ones (a short name may also be another file's second name, so it is always asked).
TEST_F(SendsOnKernelFat, APutAsksNoNameThatIsNotThereTwice) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    const std::vector<std::string> songs = {"The first song of the put.mp3", "b.mp3",
                                            "The third song of the put.mp3", "d 4.mp3"};
    for (const std::string& song : songs)
        source(song, song, "Band");
    const std::string trace = dir_ + "/lookups.trace";
    const std::string fill =
        "for i in $(seq 300); do : > " + shellQuote(player_) + "/Music/\"Kept file $i.txt\"; done";
    const auto r =
        boot({fill, ls(),
              "strace -f -qq -e trace=stat,lstat,newfstatat,statx,access,faccessat,faccessat2,"
              "open,openat -e signal=none -o " +
                  shellQuote(trace) + " " + putAll(songs)});
    ASSERT_TRUE(r.ok()) << r.why << r.console;
    ASSERT_EQ(r.steps.size(), 4u) << r.console;
    ASSERT_EQ(r.steps[3].exitCode, 0) << r.steps[3].out;
    for (const std::string& song : songs)
        EXPECT_TRUE(whole(song)) << song;

    std::ifstream in(trace);
    ASSERT_TRUE(in) << trace;
    const std::string music = player_ + "/Music/";
    std::map<std::string, std::vector<std::string>> asked;  // not there, by name: the calls
    int total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("ENOENT") == std::string::npos || line.find("O_CREAT") != std::string::npos)
            continue;
        const std::size_t at = line.find(music);
        if (at == std::string::npos) continue;
        const std::size_t end = line.find('"', at);
        const std::string name = line.substr(at + music.size(), end - at - music.size());
        if (name.find('/') != std::string::npos) continue;
        asked[name].push_back(line);
        ++total;
    }
    std::string again;
    for (const auto& [name, calls] : asked)
        if (calls.size() > 1)
            for (const std::string& call : calls)
                again += "\n  " + call;
    EXPECT_EQ(again, "") << "names not there asked again, of " << total << " look-ups";
    std::printf("look-ups of names not there in the music folder: %d for %zu songs\n", total,
                songs.size());
}

// Figures, not a check (run by hand: --gtest_also_run_disabled_tests): the cache flushes the
// disk answered and the forced writes the program made (fsync, fdatasync, syncfs, counted by
// strace) for a fresh put of one song, a put --replace of it, a put of 20 songs, a removal and a
// listing that records 3 songs (whose sends ended after their renames); then the time of a put
// of the same 20 songs (about 1 MB each) against cp + sync of them, on the disk with each cache
// flush made to wait 10 ms and on the plain disk, one boot each from the same image, in one run.
TEST_F(SendsOnKernelFat, DISABLED_PrintsDiskFlushesAndTheCostOfSlowFlushes) {
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%02d.mp3", i);
        twenty.push_back(name);
        source(name, name, "Band");
        std::filesystem::resize_file(dir_ + "/src/" + name,
                                     std::filesystem::file_size(dir_ + "/src/" + name) + (1 << 20));
    }
    for (const char* s : {"one.mp3", "x.mp3", "y.mp3", "z.mp3"})
        source(s, s, "Band");
    std::filesystem::create_directories(dir_ + "/src/new");
    source("new/one.mp3", "one again", "Band");
    const std::string traces = dir_ + "/traces";
    std::filesystem::create_directories(traces);
    int traced = 0;
    auto counted = [&](const std::string& command) {
        const std::string t = shellQuote(traces + "/" + std::to_string(++traced));
        return talmo::testkit::UmlFat::countingDiskFlushes(
            "( strace -f -qq -e trace=fsync,fdatasync,syncfs -o " + t + " " + command +
            "; rc=$?; for c in fsync fdatasync syncfs; do printf '%s=%s ' $c $(grep -c \"$c(\" " +
            t + "); done; exit $rc )");
    };
    std::string halted = "true";  // each send ends as a kill would (exit code 137)
    for (const char* s : {"x.mp3", "y.mp3", "z.mp3"})
        halted += "; TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                  " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + s) + "; test $? -eq 137";
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"listing of an empty player", counted(ls())},
        {"fresh put of 1 song", counted(put("one.mp3"))},
        {"put --replace of 1 song", counted(put("new/one.mp3", true))},
        {"put of 20 songs", counted(putAll(twenty))},
        {"removal of 1 song", counted(program("mediatool") + " rm 'TALMO Q5 Player' s00.mp3")},
        {"3 sends ended after their renames", halted},
        {"listing that records 3 songs", counted(ls())},
    };
    std::vector<std::string> steps;
    for (const auto& r : runs)
        steps.push_back(r.second);
    const auto counts = boot(steps);
    ASSERT_TRUE(counts.ok()) << counts.why << counts.console;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string& out = counts.steps[i + 1].out;
        const auto forced = out.rfind("fsync=");
        std::printf("%-45s disk flushes %ld, forced writes %s\n", runs[i].first.c_str(),
                    talmo::testkit::UmlFat::diskFlushes(counts.steps[i + 1]).value_or(-1),
                    forced == std::string::npos
                        ? "-"
                        : out.substr(forced, out.find('\n', forced) - forced).c_str());
    }

    // The 20-song put against cp + sync of the same songs, from a player listed empty.
    ASSERT_TRUE(boot({"rm -rf " + shellQuote(player_) + "/* && mkdir " +
                      shellQuote(player_ + "/Music") + " && " + ls()})
                    .ok());
    const std::string listed = dir_ + "/listed.img";
    std::filesystem::copy_file(fat_->image(), listed,
                               std::filesystem::copy_options::overwrite_existing);
    auto timed = [](const std::string& command) {
        return "( s=$(date +%s%N); " + command +
               "; rc=$?; echo \"ms $(( ($(date +%s%N) - s) / 1000000 ))\"; exit $rc )";
    };
    std::string copy = "mkdir -p " + shellQuote(player_ + "/Copy") + " && cp";
    for (const std::string& s : twenty)
        copy += " " + shellQuote(dir_ + "/src/" + s);
    copy += " " + shellQuote(player_ + "/Copy") + " && sync";
    auto ms = [](const talmo::testkit::UmlStepResult& step) {
        const auto at = step.out.rfind("ms ");
        return at == std::string::npos ? -1L : std::strtol(step.out.c_str() + at + 3, nullptr, 10);
    };
    for (int pair = 0; pair < 2; ++pair) {
        for (const UmlDisk disk : {UmlDisk::slowFlushes, UmlDisk::plain}) {
            std::filesystem::copy_file(listed, fat_->image(),
                                       std::filesystem::copy_options::overwrite_existing);
            // Ours first in the first pair, the copy first in the second.
            std::vector<std::string> order = {
                timed(talmo::testkit::UmlFat::countingDiskFlushes(putAll(twenty))),
                timed(talmo::testkit::UmlFat::countingDiskFlushes(copy))};
            if (pair == 1) std::swap(order[0], order[1]);
            const auto r = boot(order, -1, "", disk);
            ASSERT_TRUE(r.ok()) << r.why << r.console;
            const auto& put20 = r.steps[pair == 0 ? 1 : 2];
            const auto& cp20 = r.steps[pair == 0 ? 2 : 1];
            const long a = ms(put20), b = ms(cp20);
            std::printf(
                "%s, pair %d: put of 20 songs %ld ms (%ld disk flushes), cp + sync %ld ms "
                "(%ld disk flushes), ratio %.2f\n",
                disk == UmlDisk::plain ? "plain disk" : "flushes 10 ms", pair, a,
                talmo::testkit::UmlFat::diskFlushes(put20).value_or(-1), b,
                talmo::testkit::UmlFat::diskFlushes(cp20).value_or(-1),
                b > 0 ? static_cast<double>(a) / b : 0.0);
        }
    }
}

// The kinds of damage a cut leaves, as fsck.fat -n and the songs' own bytes find it: where the
// damage sits (a folder, a song, a list, the database's files), not which step made it. A file
// whose only finding is a chain longer than its size is no damage: the kernel's driver reads and
// writes it as any other, and fsck.fat -a only frees the extra clusters.
namespace damage {
const std::string folder = "a folder on a freed cluster";
const std::string songFreed = "a song's entry on freed clusters or past its chain";
const std::string songTwoNames = "a song and its .new on one chain";
const std::string songWrong = "a song that stands and is not whole";
const std::string songLost = "a song whose put was printed is lost";
const std::string list = "a list of the program's on freed clusters or past its chain";
const std::string songNew = "a send's .new past its chain or on freed clusters";
const std::string data = "DB.dat past its chain or on freed clusters";
const std::string dbNew = "a database file's .new past its chain or on freed clusters";
const std::string dbLive = "a live database file (header, index) on freed clusters";
const std::string dbTwoNames = "two names on one chain, the database's files";
const std::string newSet = "a file of the unfinished new set (DB.new) damaged";
const std::string other = "another file damaged";

// Finer kinds the bench's sweep tells apart, each also counted under its kind above (or, the
// last, found only once the volume is repaired): what the next connection meets differs.
const std::string songTwoNamesNoNote = "a song and its .new on one chain, no note names the .new";
const std::string dataFreedPast = "DB.dat on a freed cluster past its size";
const std::string dataFreedWithin = "DB.dat on a freed cluster within its size";
const std::string shortNamedNew =
    "a short-named new index file holding a live file's bytes after fsck.fat -a";
const std::set<std::string> finer = {songTwoNamesNoNote, dataFreedPast, dataFreedWithin,
                                     shortNamedNew};

// What the in-suite sweep may still meet: counted and printed, not failed on. Every other kind
// fails the sweep where it is met. Tighten by taking a kind out once the product no longer
// leaves it. Each is the kernel's driver's own ordering within one flush interval; the counts
// are of the whole sweep (bench/cut_sweep.sh: 16 orders an interval without the compaction,
// 2,199 states; 8 with it, 1,381 states).
const std::set<std::string> notYet = {
    // A folder grown ahead in a step of its own: its new cluster's table entry and the link to
    // it reach the disk in either order; no name is in that cluster (10; 14).
    folder,
    // A list made afresh or grown ahead (DB.sends.new, DB.added): its size, its clusters and
    // their links in either order (6; 8).
    list,
    // A song's new file: its size and its clusters in either order (49; 23).
    songNew,
    // DB.dat grown by a commit: the same (13; 3).
    data,
    // An index file's .new a commit writes: the same (0; 1, in the replacement).
    dbNew,
    // A rename's new entry in another sector of the folder than the old name's: the two sector
    // writes in either order (75; 33).
    dbTwoNames,
    // The new set a first listing or a compaction builds in DB.new: its files grow as a
    // commit's do (11; 22).
    newSet};
// The kinds on which the next listing may still answer success (printed, not failed on; it may
// never leave more broken than it found): a state whose every kind is one of these. A list's
// chain past its size with a freed cluster in it (the in-suite draw of seed 1401: DB.added)
// is not met by the listing's read of its files first, which reads each to its size.
const std::set<std::string> listingMayPassOn = {list};
// Whether the next listing on a state of these kinds must refuse it.
bool listingMustRefuse(const std::set<std::string>& kinds) {
    for (const std::string& k : kinds)
        if (!listingMayPassOn.count(k)) return true;
    return false;
}
}  // namespace damage

// One file of the volume as fsck.fat -n names it, and what it found of it.
struct Finding {
    std::string path;
    std::vector<std::string> lines;
};

// fsck.fat's findings by file, the chains only longer than their files' sizes left out.
std::vector<Finding> findingsOf(const talmo::testkit::FsckResult& fsck) {
    std::map<std::string, std::vector<std::string>> byPath;
    for (const std::string& line : fsck.brokenFiles()) {
        const auto sep = line.find(": ");
        if (!line.empty() && line[0] == '/' && sep != std::string::npos)
            byPath[line.substr(0, sep)].push_back(line.substr(sep + 2));
        else
            byPath[""].push_back(line);
    }
    std::vector<Finding> found;
    for (auto& [path, lines] : byPath) {
        bool longer = false, other = false;
        for (const std::string& line : lines) {
            if (line.find("cluster chain length is >") != std::string::npos)
                longer = true;
            else if (line.find("Truncating file") == std::string::npos)
                other = true;
        }
        if (longer && !other) continue;
        found.push_back({path, lines});
    }
    return found;
}

std::string kindOf(const Finding& f) {
    const std::string path = lower(f.path);
    bool shares = false;
    for (const std::string& line : f.lines)
        shares = shares || line.find("share clusters") != std::string::npos;
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
    };
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path == "/music" || path == "/system" || path == "/system/db" || path == "/system/db.new" ||
        (!path.empty() && name.find('.') == std::string::npos))
        return damage::folder;
    if (path.rfind("/music/", 0) == 0) {
        if (shares) return damage::songTwoNames;
        return endsWith(".new") ? damage::songNew : damage::songFreed;
    }
    if (path.rfind("/system/db.new/", 0) == 0) return damage::newSet;
    if (path.rfind("/system/db/", 0) == 0) {
        if (shares) return damage::dbTwoNames;
        if (name == "db.dat") return damage::data;
        if (endsWith(".new")) return damage::dbNew;
        return damage::dbLive;
    }
    if (path.rfind("/system/", 0) == 0 && path.find('/', 8) == std::string::npos)
        return damage::list;
    return damage::other;
}

bool sameBytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// A cut inside every flush interval of one logged run on a FAT32 volume of 512-byte clusters
// (folders fill every 16 entries, files grow a cluster every 512 bytes: every growth the run
// makes is drawn): a listed player, a put of 5 songs, a put --replace, a removal, a listing that
// compacts the set, two sends ended by a kill after their renames, the listing that records
// them. Each state (the disk's cache lost, or written in part in orders drawn by a seed) is
// judged by fsck.fat -n and the songs against their sources, and classified by kind; then the
// next listing boots on one state of each damaged kind: what fsck finds before and after, its
// exit code and its message.
class CutSweepOnKernelFat : public SendsOnKernelFatWithACache {
  protected:
    CutSweepOnKernelFat() {
        megabytes_ = 128;
        // 512 bytes: every growth the run makes is drawn; TALMO_SWEEP_CLUSTER_BYTES sweeps another
        // size (4096: the player's own).
        clusterBytes_ = number("TALMO_SWEEP_CLUSTER_BYTES", 512);
        // FAT32 wants 65,525 clusters at least: fewer and mtools, which judges the states, reads
        // none of the volume's folders.
        megabytes_ = std::max(megabytes_, static_cast<int>(65600LL * clusterBytes_ >> 20) + 16);
        // A set of ten records: the replacement and the removal leave two of them deleted, a
        // quarter, and the listing after them compacts the set.
        capacity_ = 10;
    }
    struct Options {
        int orders = 1;       // orders drawn an interval (twice in the replacement, the removal)
        int jobs = 2;         // states judged side by side
        bool repair = false;  // after the next listing: fsck.fat -a, a listing and a put
        // A put and a removal as a connection's first command on each state the next listing
        // boots on, and the three on the set's folder given a second name: what each wrote.
        bool firstCommands = false;
        // Only the run and the first commands on the set's folder given a second name.
        bool setNamesOnly = false;
        int killedFlushes = 0;  // a removal killed at each of its first N volume flushes, cut
        std::uint32_t seed = 1401;
        // States an interval of every cached write but one (-1: each one left out in turn).
        int allBut = 0;
        // The finer kinds (damage::finer) told apart, then up to N states of each kind booted
        // with a put, a removal and a listing as the connection's first command, each judged
        // and repaired; in place of the next listing on one state a kind.
        int bootsPerKind = 0;
        bool bootFinerOnly = false;  // only states of the finer kinds booted
        // Only the intervals in which a put's or a replacement's commit grows the data file (the
        // run's steps 2 and 3), drawn in `orders` orders for each of `seeds` seeds from `seed` on.
        bool growthOnly = false;
        int seeds = 1;
    };
    static int number(const char* name, int fallback) {
        const char* given = std::getenv(name);
        return given && *given ? std::atoi(given) : fallback;
    }
    // A song of the run: its sources (any of them whole is right), the log index after which its
    // put had printed it (none: never printed), and the index from which it may be gone (its
    // removal began).
    struct Song {
        std::string name;
        std::vector<std::string> sources;
        std::size_t printedAt = std::string::npos, mayGoAt = std::string::npos;
    };
    struct Verdict {
        std::set<std::string> kinds;
        std::vector<std::string> why;
    };
    // The log index of the flush that ends the interval after `upTo` (the log's size: none).
    static std::size_t intervalEnd(const talmo::testkit::WriteLog& log, long long upTo) {
        for (auto i = static_cast<std::size_t>(upTo + 1); i < log.entries().size(); ++i)
            if (log.entries()[i].flags & talmo::testkit::WriteLog::kFlush) return i;
        return log.entries().size();
    }
    // One state judged on its own image (`image`, `scratch`: the worker's own).
    Verdict judge(const talmo::testkit::WriteLog& log, const DiskState& state,
                  const std::vector<Song>& songs, const std::string& image,
                  const std::string& scratch, bool finer = false) {
        Verdict v;
        std::string why;
        if (!log.replay(fat_->startImage(), state, image, &why)) {
            v.kinds.insert("replay failed");
            v.why.push_back(why);
            return v;
        }
        const auto fsck = talmo::testkit::UmlFat::fsckOf(image);
        std::set<std::string> broken;  // the paths fsck names, folded
        for (const Finding& f : findingsOf(fsck)) {
            v.kinds.insert(kindOf(f));
            broken.insert(lower(f.path));
            for (const std::string& line : f.lines)
                v.why.push_back(f.path + ": " + line);
        }
        // The music folder copied out whole in one go; where that fails (a broken file), its
        // names listed and each song copied on its own.
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        const bool copied = talmo::testkit::UmlFat::copyOutOf(image, "Music", scratch);
        std::vector<std::string> names;
        if (copied) {
            for (const auto& entry : std::filesystem::directory_iterator(scratch + "/Music"))
                names.push_back(entry.path().filename().string());
        } else {
            names = talmo::testkit::UmlFat::listOf(image, "Music");
        }
        for (const Song& song : songs) {
            // The writes of the cut's interval may reach past the song's marks.
            const auto upTo = static_cast<std::size_t>(state.upTo);
            const std::size_t reach = intervalEnd(log, state.upTo);
            if (std::find(names.begin(), names.end(), song.name) == names.end()) {
                // (Lost with its folder: counted as the folder's kind.)
                if (song.printedAt != std::string::npos && upTo >= song.printedAt &&
                    !broken.count("/music") &&
                    (song.mayGoAt == std::string::npos || reach < song.mayGoAt)) {
                    v.kinds.insert(damage::songLost);
                    v.why.push_back(song.name + " is lost");
                }
                continue;
            }
            std::string out = scratch + "/Music/" + song.name;
            bool whole = copied || talmo::testkit::UmlFat::copyOutOf(image, "Music/" + song.name,
                                                                     scratch + "/" + song.name);
            if (!copied) out = scratch + "/" + song.name;
            if (whole) {
                whole = false;
                for (const std::string& source : song.sources)
                    whole = whole || sameBytes(dir_ + "/src/" + source, out);
            }
            // A song whose own entry or folder fsck finds broken is counted as that kind.
            if (!whole && !broken.count("/music/" + lower(song.name)) && !broken.count("/music")) {
                v.kinds.insert(damage::songWrong);
                v.why.push_back(song.name + " stands and is not whole");
            }
        }
        if (finer) finerKinds(fsck, image, scratch + "/finer", v);
        return v;
    }
    static std::string fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The finer kinds of a state judged (damage::finer), added to its verdict.
    static void finerKinds(const talmo::testkit::FsckResult& fsck, const std::string& image,
                           const std::string& scratch, Verdict& v) {
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        // A song and its send's new file on one chain that no note of a send names: the next
        // connection's read has nothing to find it by.
        if (v.kinds.count(damage::songTwoNames)) {
            std::string noted;
            if (talmo::testkit::UmlFat::copyOutOf(image, "System/DB.sends", scratch + "/notes")) {
                noted = lower(fileBytes(scratch + "/notes"));
                std::erase(noted, '\0');  // the list's padding
            }
            for (const std::string& name : newFilesSharingASong(fsck.out))
                if (noted.find(lower(name)) == std::string::npos) {
                    v.kinds.insert(damage::songTwoNamesNoNote);
                    v.why.push_back(name + ": no note of a send names it");
                }
        }
        // DB.dat on a freed cluster: fsck.fat takes the freed cluster for the chain's end and
        // finds the chain shorter than the size only where the cluster lies within it.
        for (const Finding& f : findingsOf(fsck)) {
            if (lower(f.path) != "/system/db/db.dat") continue;
            bool freed = false, shorter = false;
            for (const std::string& line : f.lines) {
                freed = freed || line.find("free cluster") != std::string::npos;
                shorter = shorter || (line.find("cluster chain length is ") != std::string::npos &&
                                      line.find("cluster chain length is >") == std::string::npos);
            }
            if (freed) v.kinds.insert(shorter ? damage::dataFreedWithin : damage::dataFreedPast);
        }
        // A commit's new index file under its short name alone (its long name never reached
        // the disk): once fsck.fat -a repaired the volume, does it hold a live file's bytes?
        bool shortNamed = false;
        for (const std::string& name : talmo::testkit::UmlFat::listOf(image, "System/DB")) {
            const std::string l = lower(name);
            shortNamed = shortNamed || (l.find('~') != std::string::npos && l.ends_with(".new"));
        }
        if (!shortNamed) return;
        const std::string repaired = scratch + "/repaired.img", db = scratch + "/db";
        std::filesystem::copy_file(image, repaired,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto repair = talmo::testkit::runCommand(
            "PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(repaired), {true});
        std::filesystem::create_directories(db);
        if (talmo::testkit::UmlFat::copyOutOf(repaired, "System/DB", db)) {
            std::map<std::string, std::string> files;  // name: bytes
            for (const auto& entry : std::filesystem::directory_iterator(db + "/DB"))
                if (entry.is_regular_file())
                    files[entry.path().filename().string()] = fileBytes(entry.path().string());
            for (const auto& [name, bytes] : files) {
                const std::string l = lower(name);
                if (l.find('~') == std::string::npos || !l.ends_with(".new") || bytes.empty())
                    continue;
                for (const auto& [live, liveBytes] : files)
                    if (live != name && liveBytes == bytes) {
                        v.kinds.insert(damage::shortNamedNew);
                        v.why.push_back("after fsck.fat -a (exit " +
                                        std::to_string(repair.exitCode) + "): System/DB/" + name +
                                        " holds the bytes of " + live);
                        break;
                    }
            }
        }
        std::filesystem::remove(repaired);
        std::filesystem::remove_all(db);
    }
    static constexpr const char* kRunSteps =
        "1 listing, 2 put of 5, 3 put --replace, 4 rm, 5 listing (compacts), 6 and 7 sends "
        "halted after their renames, 8 listing";
    // The steps of the run (boot step 1 on, as kRunSteps names them); the songs it sends.
    std::vector<std::string> runSteps() {
        std::vector<std::string> five;
        for (int i = 1; i <= 7; ++i) {
            const std::string name = "s" + std::to_string(i) + ".mp3";
            source(name, name, "Band");
            if (i <= 5) five.push_back(name);
        }
        std::filesystem::create_directories(dir_ + "/src/new");
        source("new/s1.mp3", "s1 again", "Band");
        std::vector<std::string> steps = {ls(), putAll(five), put("new/s1.mp3", true),
                                          program("mediatool") + " rm 'TALMO Q5 Player' s2.mp3",
                                          ls()};
        for (const char* s : {"s6.mp3", "s7.mp3"})
            steps.push_back("TALMO_SEND_HALT_AT=renamed " + program("mediatool_stops") +
                            " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + s) +
                            "; test $? -eq 137");
        steps.push_back(ls());
        return steps;
    }
    std::vector<Song> runSongs(const talmo::testkit::WriteLog& log) {
        auto at = [&](const std::string& mark) {
            const auto i = log.mark(mark);
            EXPECT_TRUE(i) << "no mark " << mark;
            return i ? *i : std::string::npos;
        };
        std::vector<Song> songs;
        for (int i = 1; i <= 7; ++i) {
            Song s;
            s.name = "s" + std::to_string(i) + ".mp3";
            s.sources = {s.name};
            if (i <= 5) s.printedAt = at("step-2-end");
            if (i == 1) s.sources.push_back("new/s1.mp3");
            if (i == 2) s.mayGoAt = at("step-4-begin");
            songs.push_back(s);
        }
        return songs;
    }

    // The volume as the whole logged run left it, replayed into `image`: "" or why it could not be.
    std::string replayRunEnd(const talmo::testkit::WriteLog& log, const std::string& image) {
        std::string why;
        if (log.replay(fat_->startImage(),
                       DiskState{static_cast<long long>(log.entries().size()) - 1}, image, &why))
            return "";
        return why.empty() ? "the replay failed" : why;
    }

    // The set the run leaves holds no deleted record and the six songs that stand: the listing
    // after the removal compacted it.
    void expectTheRunCompacted(const talmo::testkit::WriteLog& log) {
        const std::string left = dir_ + "/compacted.img", db = dir_ + "/compacted-db";
        ASSERT_EQ(replayRunEnd(log, left), "");
        ASSERT_TRUE(talmo::testkit::UmlFat::copyOutOf(left, "System/DB", db));
        const auto judged = judgeCopies({db});
        ASSERT_EQ(judged.size(), 1u);
        EXPECT_TRUE(judged[0].clean);
        EXPECT_EQ(judged[0].deleted, 0) << "the run's listing after the removal did not compact";
        EXPECT_EQ(judged[0].live.size(), 6u);
        std::filesystem::remove(left);
        std::filesystem::remove_all(db);
    }

    struct Sweep {
        int states = 0, damagedStates = 0, flushes = 0;
        std::map<std::string, int> byKind;  // states a kind, a state counted once a kind
        std::map<std::string, std::map<int, int>> byKindAndStep;  // the same by the run's step
        std::map<std::string, DiskState> example;                 // the first state of each kind
        std::map<std::string, std::string> exampleWhy;
        std::map<std::string, std::set<std::string>> exampleKinds;  // all the example's kinds
        // Every damaged state and its kinds (with Options::bootsPerKind).
        std::vector<std::pair<DiskState, std::set<std::string>>> damaged;
    };
    // The flushes of the run's put (step 2) and replacement (step 3) whose next interval grows
    // the data file: its size after the interval's writes, all of them on the disk, is larger
    // than with none of them.
    std::vector<std::size_t> growthFlushes(const talmo::testkit::WriteLog& log) {
        std::vector<std::size_t> found;
        const auto begin = log.mark("step-2-begin"), end = log.mark("step-3-end");
        EXPECT_TRUE(begin && end);
        if (!begin || !end) return found;
        std::vector<std::size_t> flushes;
        if (const auto before = log.lastFlushBefore(*begin)) flushes.push_back(*before);
        for (const auto& f : log.flushes())
            if (f.entry > *begin && f.entry < *end) flushes.push_back(f.entry);
        const std::string image = dir_ + "/growth.img", copy = dir_ + "/growth-data";
        const auto dataSize = [&](long long upTo) -> std::int64_t {
            std::string why;
            std::filesystem::remove(copy);
            if (!log.replay(fat_->startImage(), DiskState{upTo, DiskState::Cache::lost}, image,
                            &why) ||
                !talmo::testkit::UmlFat::copyOutOf(image, "System/DB/DB.dat", copy))
                return -1;
            std::error_code error;
            const auto size = std::filesystem::file_size(copy, error);
            return error ? -1 : static_cast<std::int64_t>(size);
        };
        for (const std::size_t flush : flushes) {
            const auto at = static_cast<long long>(flush);
            if (log.cachedAfter(at).empty()) continue;
            const auto next = static_cast<long long>(intervalEnd(log, at));
            if (next >= static_cast<long long>(log.entries().size())) continue;
            const std::int64_t before = dataSize(at), after = dataSize(next);
            if (before >= 0 && after > before) found.push_back(flush);
        }
        std::filesystem::remove(image);
        std::filesystem::remove(copy);
        return found;
    }
    Sweep sweep(const talmo::testkit::WriteLog& log, const std::vector<Song>& songs,
                const Options& o, int lastStep) {
        Sweep result;
        const auto begin = log.mark("step-1-begin"),
                   end = log.mark("step-" + std::to_string(lastStep) + "-end");
        EXPECT_TRUE(begin && end);
        if (!begin || !end) return result;
        const auto doubled = [&](std::size_t entry) {
            const auto b3 = log.mark("step-3-begin"), e4 = log.mark("step-4-end");
            return b3 && e4 && entry > *b3 && entry < *e4;
        };
        std::vector<DiskState> states;
        std::mt19937 draw(o.seed);
        std::vector<std::size_t> flushes;
        if (const auto before = log.lastFlushBefore(*begin)) flushes.push_back(*before);
        for (const auto& f : log.flushes())
            if (f.entry > *begin && f.entry < *end) flushes.push_back(f.entry);
        if (o.growthOnly) {
            flushes = growthFlushes(log);
            std::printf("the data file grows in %zu intervals of the put and the replacement:",
                        flushes.size());
            for (const std::size_t flush : flushes)
                std::printf(" after %zu", flush);
            std::printf("\n");
            std::fflush(stdout);
        }
        result.flushes = static_cast<int>(flushes.size());
        for (const std::size_t flush : o.growthOnly ? flushes : std::vector<std::size_t>{}) {
            const auto at = static_cast<long long>(flush);
            states.push_back(DiskState{at, DiskState::Cache::lost});
            for (int k = 0; k < o.seeds; ++k) {
                std::mt19937 seeded(o.seed + static_cast<std::uint32_t>(k));
                for (int i = 0; i < o.orders; ++i)
                    states.push_back(DiskState{at, DiskState::Cache::random, 0,
                                               static_cast<std::uint32_t>(seeded())});
            }
            const std::size_t cached = log.cachedAfter(at).size();
            const std::size_t butOnes =
                o.allBut < 0 ? cached : std::min<std::size_t>(cached, o.allBut);
            for (std::size_t i = 0; cached > 1 && i < butOnes; ++i)
                states.push_back(DiskState{at, DiskState::Cache::allBut, i * cached / butOnes});
        }
        for (const std::size_t flush : o.growthOnly ? std::vector<std::size_t>{} : flushes) {
            const auto at = static_cast<long long>(flush);
            states.push_back(DiskState{at, DiskState::Cache::lost});
            if (log.cachedAfter(at).empty()) continue;
            const int orders = doubled(flush) ? 2 * o.orders : o.orders;
            for (int i = 0; i < orders; ++i)
                states.push_back(
                    DiskState{at, DiskState::Cache::random, 0, static_cast<std::uint32_t>(draw())});
            // Every cached write but one: each left out in turn, or N of them spread evenly.
            const std::size_t cached = log.cachedAfter(at).size();
            const std::size_t butOnes =
                o.allBut < 0 ? cached : std::min<std::size_t>(cached, o.allBut);
            for (std::size_t i = 0; cached > 1 && i < butOnes; ++i)
                states.push_back(DiskState{at, DiskState::Cache::allBut, i * cached / butOnes});
        }
        std::vector<Verdict> verdicts(states.size());
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < std::max(1, o.jobs); ++w)
            workers.emplace_back([&, w] {
                const std::string image = dir_ + "/sweep-" + std::to_string(w) + ".img",
                                  scratch = dir_ + "/sweep-" + std::to_string(w);
                for (std::size_t i = next++; i < states.size(); i = next++)
                    verdicts[i] = judge(log, states[i], songs, image, scratch, o.bootsPerKind > 0);
                std::filesystem::remove(image);
                std::filesystem::remove_all(scratch);
            });
        for (auto& t : workers)
            t.join();
        for (std::size_t i = 0; i < states.size(); ++i) {
            ++result.states;
            if (!verdicts[i].kinds.empty()) ++result.damagedStates;
            if (!verdicts[i].kinds.empty() && o.bootsPerKind > 0)
                result.damaged.emplace_back(states[i], verdicts[i].kinds);
            // The step the cut fell in: the last one begun by the state's flush.
            int step = 0;
            for (int n = 1; n <= lastStep; ++n)
                if (const auto b = log.mark("step-" + std::to_string(n) + "-begin");
                    b && static_cast<long long>(*b) <= states[i].upTo)
                    step = n;
            for (const std::string& k : verdicts[i].kinds) {
                ++result.byKind[k];
                ++result.byKindAndStep[k][step];
                if (!result.example.count(k)) {
                    result.example.emplace(k, states[i]);
                    std::string why;
                    for (const std::string& line : verdicts[i].why)
                        why += "\n    " + line;
                    result.exampleWhy[k] = why;
                    result.exampleKinds[k] = verdicts[i].kinds;
                }
            }
        }
        return result;
    }

    // The broken files fsck.fat -n finds in the image now, by path, with their kinds.
    std::map<std::string, std::string> brokenFiles() {
        std::map<std::string, std::string> files;
        for (const Finding& f : findingsOf(fat_->fsck()))
            files[f.path] = kindOf(f);
        return files;
    }
    // What a command said: its last line of its own (the kernel's messages share its output).
    static std::string said(const std::string& out) {
        std::istringstream in(out);
        std::string line, last;
        while (std::getline(in, line))
            if (line.rfind("mediatool", 0) == 0) last = line;
        return last.empty() ? "(nothing; last line: " + lastLine(out) + ")" : last;
    }
    static std::string lastLine(const std::string& out) {
        std::string text = out;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        const auto nl = text.find_last_of('\n');
        return nl == std::string::npos ? text : text.substr(nl + 1);
    }
    // A command booted as a connection's first on a state: its exit code, whether it told the
    // volume-check error (0x80070571), its last line, what it wrote (written(): the image but
    // the driver's own bytes), and the files fsck.fat -n finds broken before and after it.
    struct FirstCommand {
        std::string state, kinds, command;
        int exitCode = -1;
        bool told = false;
        std::string said, wrote;
        std::size_t brokenBefore = 0, brokenAfter = 0;
        std::size_t setBefore = 0, setAfter = 0;  // the files System/DB lists
    };
    // The put and the removal the sweep boots first on a damaged image: a song the run never
    // sent; a song that stands in the image. A state cut before the run's first song reached
    // the player has none: the removal then asks for a song that is not there, which fails
    // before anything is read for writing ("no storage"), and its row says so.
    static constexpr char kNoSongStands[] = " (no song on the player)";
    std::vector<std::pair<std::string, std::string>> firstWrites(const std::string& image) {
        std::string standing;
        for (const std::string& name : talmo::testkit::UmlFat::listOf(image, "Music"))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) {
                standing = name;
                break;
            }
        const std::string removed = standing.empty() ? "s3.mp3" : standing;
        return {{"put", putAll({"s8.mp3"})},
                {"rm " + removed + (standing.empty() ? kNoSongStands : ""),
                 program("mediatool") + " rm 'TALMO Q5 Player' " + removed}};
    }
    // Each of `commands` booted first on a fresh copy of the image `damaged`.
    std::vector<FirstCommand> firstCommandsOn(
        const std::string& damaged, const std::string& state, const std::string& kinds,
        const std::vector<std::pair<std::string, std::string>>& commands) {
        const std::string before = imageBytes(damaged);
        const std::size_t broken = findingsOf(talmo::testkit::UmlFat::fsckOf(damaged)).size(),
                          set = talmo::testkit::UmlFat::listOf(damaged, "System/DB").size();
        std::vector<FirstCommand> done;
        for (const auto& [name, command] : commands) {
            FirstCommand c;
            c.state = state;
            c.kinds = kinds;
            c.command = name;
            std::filesystem::copy_file(damaged, fat_->image(),
                                       std::filesystem::copy_options::overwrite_existing);
            const auto booted = boot({command});
            if (booted.steps.size() == 2) {
                c.exitCode = booted.steps[1].exitCode;
                c.told = booted.steps[1].out.find("0x80070571") != std::string::npos;
                c.said = said(booted.steps[1].out);
            }
            c.wrote = written(before, imageBytes(fat_->image()));
            c.brokenBefore = broken;
            c.brokenAfter = brokenFiles().size();
            c.setBefore = set;
            c.setAfter = fat_->list("System/DB").size();
            std::printf("first %s on %s: exit %d, %s, %s; \"%s\"\n", name.c_str(), state.c_str(),
                        c.exitCode, c.told ? "told" : "not told",
                        c.wrote.empty() ? "nothing written" : ("wrote " + c.wrote).c_str(),
                        c.said.c_str());
            std::fflush(stdout);
            done.push_back(c);
        }
        return done;
    }
    // The set's folder given a second name on the volume the run left (tests/second_name.py),
    // as a cut inside a compaction's folder renames leaves it when the two entries lie in two
    // sectors of System: its name and image each.
    std::vector<std::pair<std::string, std::string>> secondNamesOfTheSet(
        const talmo::testkit::WriteLog& log) {
        const std::string left = dir_ + "/second-left.img", journal = dir_ + "/second-journal.img";
        EXPECT_EQ(replayRunEnd(log, left), "");
        // The swap's journal, as a compaction writes it before its renames.
        std::filesystem::copy_file(left, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto wrote = boot({"printf 'compaction: live -> .old, .new -> live\\n' > " +
                                 shellQuote(player_ + "/System/DB.swap")});
        EXPECT_TRUE(wrote.ok() && wrote.steps.size() == 2 && wrote.steps[1].exitCode == 0)
            << wrote.console;
        std::filesystem::copy_file(fat_->image(), journal,
                                   std::filesystem::copy_options::overwrite_existing);
        const struct {
            const char *what, *base, *name;
        } cases[] = {
            {"System/DB.new a second name of System/DB", "left", "DB.new"},
            {"System/DB.new a second name of System/DB, the swap's journal", "journal", "DB.new"},
            {"System/DB.old a second name of System/DB, the swap's journal", "journal", "DB.old"},
        };
        std::vector<std::pair<std::string, std::string>> made;
        for (const auto& c : cases) {
            const std::string image = dir_ + "/second-" + std::to_string(made.size()) + ".img";
            std::filesystem::copy_file(std::string(c.base) == "left" ? left : journal, image,
                                       std::filesystem::copy_options::overwrite_existing);
            int status = -1;
            const std::string out = run("python3 " + script("second_name.py") + " " +
                                            shellQuote(image) + " System DB " + c.name + " 2>&1",
                                        &status);
            EXPECT_EQ(status, 0) << c.what << ": " << out;
            if (status == 0) made.emplace_back(c.what, image);
        }
        return made;
    }
    // A listing, a put and a removal booted first on each state of the set's folder given a
    // second name: the rows, each refused.
    void firstCommandsOnTheSetNames(const talmo::testkit::WriteLog& log,
                                    std::vector<FirstCommand>& rows) {
        for (const auto& [what, image] : secondNamesOfTheSet(log)) {
            auto commands = firstWrites(image);
            commands.insert(commands.begin(), {"ls", ls()});
            for (const FirstCommand& c : firstCommandsOn(image, what, "", commands)) {
                expectRefusedFirst(c);
                rows.push_back(c);
            }
            std::filesystem::remove(image);
        }
    }
    // The first commands' table, and how many of each command failed, told the volume-check
    // error and wrote nothing.
    static void printFirstCommands(const std::vector<FirstCommand>& rows) {
        std::printf(
            "first commands of a connection (written: the image byte for byte but the "
            "driver's dirty flag and free-cluster hints)\n"
            "| state | kinds | command | exit | 0x80070571 | written | fsck broken "
            "before, after | System/DB files before, after |\n|---|---|---|---|---|---|---|---|\n");
        std::map<std::string, std::array<int, 4>> tally;  // rows, non-zero, told, nothing written
        for (const FirstCommand& r : rows) {
            std::printf("| %s | %s | %s | %d | %s | %s | %zu, %zu | %zu, %zu |\n", r.state.c_str(),
                        r.kinds.c_str(), r.command.c_str(), r.exitCode, r.told ? "yes" : "no",
                        r.wrote.empty() ? "nothing" : r.wrote.c_str(), r.brokenBefore,
                        r.brokenAfter, r.setBefore, r.setAfter);
            auto& t = tally[r.command];
            ++t[0];
            t[1] += r.exitCode != 0 ? 1 : 0;
            t[2] += r.told ? 1 : 0;
            t[3] += r.wrote.empty() ? 1 : 0;
        }
        for (const auto& [command, t] : tally)
            std::printf(
                "%s first: %d states; exit non-zero %d, the message %d, nothing written %d\n",
                command.c_str(), t[0], t[1], t[2], t[3]);
    }
    // A first command on a damaged volume fails, tells the volume-check error, writes nothing.
    // A removal of a song not on the player fails at its look-up and says so instead.
    static void expectRefusedFirst(const FirstCommand& c) {
        SCOPED_TRACE(c.command + " first on " + c.state + " (" + c.kinds + ")");
        EXPECT_NE(c.exitCode, 0) << c.said;
        if (c.command.ends_with(kNoSongStands))
            EXPECT_NE(c.said.find("no storage"), std::string::npos) << c.said;
        else
            EXPECT_TRUE(c.told) << c.said;
        EXPECT_EQ(c.wrote, "") << c.said;
    }

    // The next listing on `state`: whether it left no file broken that was whole before it, its
    // exit code and its last line; with `repair`, then fsck.fat -a, a listing and a put, and
    // whether every song printed before the cut is whole after.
    struct NextListing {
        bool worse = false;
        int exitCode = -1;
        std::string said, newlyBroken, afterRepair;
    };
    NextListing nextListing(const talmo::testkit::WriteLog& log, const DiskState& state,
                            const std::vector<Song>& songs, bool repair,
                            FirstCommand* first = nullptr) {
        NextListing n;
        std::string why;
        EXPECT_TRUE(log.replay(fat_->startImage(), state, fat_->image(), &why)) << why;
        const auto before = brokenFiles();
        const std::string bytes = first ? imageBytes(fat_->image()) : "";
        const std::size_t set = first ? fat_->list("System/DB").size() : 0;
        const auto booted = boot({ls()});
        if (first) {
            first->command = "ls";
            first->brokenBefore = before.size();
            first->brokenAfter = brokenFiles().size();
            first->setBefore = set;
            first->setAfter = fat_->list("System/DB").size();
            first->wrote = written(bytes, imageBytes(fat_->image()));
            if (booted.steps.size() == 2) {
                first->exitCode = booted.steps[1].exitCode;
                first->told = booted.steps[1].out.find("0x80070571") != std::string::npos;
                first->said = said(booted.steps[1].out);
            }
        }
        if (booted.steps.size() == 2) {
            n.exitCode = booted.steps[1].exitCode;
            n.said = said(booted.steps[1].out);
        }
        // Worse: more files broken, or one broken in a kind the cut had not left (a second
        // name kept aside under another name is the same damage).
        std::set<std::string> kindsBefore;
        for (const auto& [path, kind] : before)
            kindsBefore.insert(kind);
        const auto after = brokenFiles();
        for (const auto& [path, kind] : after)
            if (!kindsBefore.count(kind) || after.size() > before.size()) {
                n.worse = true;
                n.newlyBroken += " " + path + " (" + kind + ")";
            }
        if (!repair) return n;
        int status = -1;
        run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
            &status);
        const auto again = boot({ls(), putAll({"s8.mp3"})});
        n.afterRepair = "fsck.fat -a " + std::to_string(status);
        if (again.steps.size() == 3)
            n.afterRepair += ", listing " + std::to_string(again.steps[1].exitCode) + ", put " +
                             std::to_string(again.steps[2].exitCode) + " (" +
                             said(again.steps[2].out) + ")";
        const auto names = fat_->list("Music");
        for (const Song& song : songs) {
            if (song.printedAt == std::string::npos ||
                static_cast<std::size_t>(state.upTo) < song.printedAt ||
                (song.mayGoAt != std::string::npos && intervalEnd(log, state.upTo) >= song.mayGoAt))
                continue;
            if (!whole(song.name) &&
                (song.sources.size() < 2 || !whole(song.name, song.sources[1])))
                n.afterRepair += ", " + song.name + " lost or not whole";
        }
        if (std::find(names.begin(), names.end(), "s8.mp3") == names.end() || !whole("s8.mp3"))
            n.afterRepair += ", the put's song is not there whole";
        return n;
    }

    // The next listing on a damaged volume makes nothing worse and (`mustRefuse`) fails and
    // tells that the volume must be checked (not that it takes no writes, nor nothing).
    static void expectRefused(const NextListing& n, bool mustRefuse) {
        EXPECT_FALSE(n.worse) << n.newlyBroken;
        if (!mustRefuse) return;
        EXPECT_NE(n.exitCode, 0) << n.said;
        EXPECT_NE(
            n.said.find("0x80070571: the listing failed: the player's volume must be checked"),
            std::string::npos)
            << n.said;
    }

    // A removal killed at its Nth volume flush (syncfs; strace's injection), N from 1 until the
    // removal ends before it, each in a logged boot from the volume the run left; then the cut:
    // the cache lost and written in part in `orders` orders, each state judged as the sweep's,
    // and the next listing on the first damaged one.
    void killsThenCuts(const Options& o, const talmo::testkit::WriteLog& run,
                       const std::vector<Song>& runSongs) {
        // The volume as the run left it, unmounted.
        const std::string left = dir_ + "/run-end.img";
        std::string made;
        ASSERT_TRUE(run.replay(fat_->startImage(),
                               DiskState{static_cast<long long>(run.entries().size()) - 1}, left,
                               &made))
            << made;
        source("k.mp3", "k", "Band");
        std::mt19937 draw(o.seed);
        for (int n = 1; n <= o.killedFlushes; ++n) {
            SCOPED_TRACE("killed at volume flush " + std::to_string(n));
            std::filesystem::copy_file(left, fat_->image(),
                                       std::filesystem::copy_options::overwrite_existing);
            const auto result = boot({putAll({"k.mp3"}),
                                      "strace -f -qq -o /dev/null -e trace=syncfs -e "
                                      "inject=syncfs:signal=SIGKILL:when=" +
                                          std::to_string(n) + " " + program("mediatool") +
                                          " rm 'TALMO Q5 Player' k.mp3; echo \"exit $?\""},
                                     -1, "", UmlDisk::logWrites);
            ASSERT_TRUE(result.ok()) << result.why << result.console;
            const std::string& out = result.steps[2].out;
            if (out.find("exit 137") == std::string::npos) {
                std::printf("removal with no volume flush %d: %s\n", n, said(out).c_str());
                break;
            }
            std::string why;
            const auto log = fat_->writeLog(&why);
            ASSERT_TRUE(log) << why;
            std::vector<Song> songs;
            for (Song s : runSongs)
                if (s.name != "s2.mp3") {
                    s.printedAt = 0;
                    s.mayGoAt = std::string::npos;
                    songs.push_back(s);
                }
            Song k;
            k.name = "k.mp3";
            k.sources = {"k.mp3"};
            k.printedAt = log->mark("step-1-end").value_or(std::string::npos);
            k.mayGoAt = log->mark("step-2-begin").value_or(std::string::npos);
            songs.push_back(k);
            const auto end = log->mark("step-2-end");
            const auto flush = end ? log->lastFlushBefore(*end) : std::nullopt;
            ASSERT_TRUE(flush);
            const auto at = static_cast<long long>(*flush);
            std::vector<DiskState> states = {DiskState{at, DiskState::Cache::lost}};
            for (int i = 0; i < o.orders && !log->cachedAfter(at).empty(); ++i)
                states.push_back(
                    DiskState{at, DiskState::Cache::random, 0, static_cast<std::uint32_t>(draw())});
            std::map<std::string, int> kinds;
            std::optional<DiskState> first;
            std::set<std::string> firstKinds;
            std::string firstWhy;
            int damaged = 0;
            for (const DiskState& state : states) {
                const Verdict v = judge(*log, state, songs, dir_ + "/kill.img", dir_ + "/kill");
                damaged += v.kinds.empty() ? 0 : 1;
                for (const std::string& kind : v.kinds)
                    ++kinds[kind];
                if (!v.kinds.empty() && !first) {
                    first = state;
                    firstKinds = v.kinds;
                    for (const std::string& line : v.why)
                        firstWhy += "\n    " + line;
                }
            }
            std::printf("killed at volume flush %d, then cut: %d of %zu states damaged", n, damaged,
                        states.size());
            for (const auto& [kind, count] : kinds)
                std::printf("; %s %d", kind.c_str(), count);
            std::printf("\n");
            if (first) {
                const NextListing next = nextListing(*log, *first, songs, false);
                std::printf("  e.g. %s:%s\n  next listing: exit %d, worse %s%s; \"%s\"\n",
                            first->describe().c_str(), firstWhy.c_str(), next.exitCode,
                            next.worse ? "yes:" : "no", next.newlyBroken.c_str(),
                            next.said.c_str());
                std::fflush(stdout);
                expectRefused(next, damage::listingMustRefuse(firstKinds));
            }
        }
        std::filesystem::remove(dir_ + "/kill.img");
        std::filesystem::remove_all(dir_ + "/kill");
    }

    // The songs of the music folder in `image` by name, with their bytes ("" where a song cannot
    // be copied out): what a command did to them is told by these before and after it.
    static std::map<std::string, std::string> musicOf(const std::string& image,
                                                      const std::string& scratch) {
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        std::map<std::string, std::string> songs;
        for (const std::string& name : talmo::testkit::UmlFat::listOf(image, "Music")) {
            if (lower(name).ends_with(".new")) continue;  // a send's file, not a song yet
            const std::string out = scratch + "/song";
            std::filesystem::remove(out);
            songs[name] = talmo::testkit::UmlFat::copyOutOf(image, "Music/" + name, out)
                              ? fileBytes(out)
                              : "";
        }
        return songs;
    }
    // One command booted as the connection's first on a damaged state, judged, then the volume
    // repaired (fsck.fat -a) and served (a listing, a put, a listing).
    struct Boot {
        std::string state, kinds, command, said, wrote, notes, repair;
        int exitCode = -1;
        bool printedNotDone = false;        // it printed a song sent or removed that was not
        bool doneNotPrinted = false;        // a song removed or changed that it did not print
        bool writtenBeforeRefusal = false;  // it failed and the image changed
        bool worse = false;                 // fsck.fat -n finds more broken, or a new kind
        bool served = false;                // after the repair: each command answered success
    };
    Boot bootFirst(const std::string& damaged, const std::string& state, const std::string& kinds,
                   const std::string& name, const std::string& command,
                   const std::vector<Song>& songs) {
        Boot b;
        b.state = state;
        b.kinds = kinds;
        b.command = name;
        const std::string scratch = dir_ + "/boot-songs";
        const std::string before = imageBytes(damaged);
        std::map<std::string, std::string> brokenBefore;
        for (const Finding& f : findingsOf(talmo::testkit::UmlFat::fsckOf(damaged)))
            brokenBefore[f.path] = kindOf(f);
        const auto songsBefore = musicOf(damaged, scratch);
        std::filesystem::copy_file(damaged, fat_->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto booted = boot({command});
        std::string out;
        if (booted.steps.size() == 2) {
            b.exitCode = booted.steps[1].exitCode;
            out = booted.steps[1].out;
            b.said = said(out);
        } else {
            b.notes += " the boot did not run the command: " + booted.why;
        }
        b.wrote = written(before, imageBytes(fat_->image()));
        b.writtenBeforeRefusal = b.exitCode != 0 && !b.wrote.empty();
        // Worse: more files broken, or one broken in a kind the cut had not left.
        std::set<std::string> kindsBefore;
        for (const auto& [path, kind] : brokenBefore)
            kindsBefore.insert(kind);
        const auto brokenAfter = brokenFiles();
        for (const auto& [path, kind] : brokenAfter)
            if (!kindsBefore.count(kind) || brokenAfter.size() > brokenBefore.size()) {
                b.worse = true;
                b.notes += " broken after: " + path + " (" + kind + ");";
            }
        // What it printed against what it did to the songs.
        const auto songsAfter = musicOf(fat_->image(), scratch);
        std::string target;  // the song the command says it sent or removed
        bool printed = false;
        if (name == "put") {
            target = "s8.mp3";
            printed = out.find("s8.mp3\t0x00000000") != std::string::npos;
            const auto sent = songsAfter.find(target);
            const bool done =
                sent != songsAfter.end() && sent->second == fileBytes(dir_ + "/src/s8.mp3");
            if (printed && !done) {
                b.printedNotDone = true;
                b.notes += " printed s8.mp3 sent, it is not there whole;";
            }
            if (!printed && sent != songsAfter.end()) {
                b.doneNotPrinted = true;
                b.notes += " s8.mp3 stands, the put did not print it sent;";
            }
        } else if (name.rfind("rm ", 0) == 0) {
            target = name.substr(3, name.find(' ', 3) - 3);
            printed = b.exitCode == 0;
            const bool there = songsBefore.count(target) > 0, gone = !songsAfter.count(target);
            if (printed && !gone) {
                b.printedNotDone = true;
                b.notes += " printed " + target + " removed, it stands;";
            }
            if (!printed && there && gone) {
                b.doneNotPrinted = true;
                b.notes += " " + target + " removed, the removal said it failed;";
            }
        } else {
            // A listing tells an index file rewritten from the data: it must hold bytes.
            std::set<std::string> rewritten;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                const auto at = line.find(": rewritten from the data");
                if (at == std::string::npos) continue;
                std::string file = line.substr(0, at);
                file = file.substr(file.find_last_of("/\\ \t") + 1);
                rewritten.insert(file);
            }
            const std::string db = scratch + "/db";
            std::filesystem::create_directories(db);
            talmo::testkit::UmlFat::copyOutOf(fat_->image(), "System/DB", db);
            for (const std::string& file : rewritten) {
                std::error_code error;
                const auto size = std::filesystem::file_size(db + "/DB/" + file, error);
                if (error || size == 0) {
                    b.printedNotDone = true;
                    b.notes += " printed " + file + " rewritten, it is " +
                               (error ? "not there" : "0 bytes") + ";";
                }
            }
        }
        for (const auto& [song, bytes] : songsBefore) {
            if (song == target) continue;
            const auto now = songsAfter.find(song);
            if (now == songsAfter.end() || now->second != bytes) {
                b.doneNotPrinted = true;
                b.notes += " " + song + (now == songsAfter.end() ? " removed;" : " changed;");
            }
        }
        // Repaired, then served: a listing, a put of a song not yet sent, a listing; every song
        // standing after them whole (one of its sources).
        int status = -1;
        run("PATH=$PATH:/sbin:/usr/sbin fsck.fat -a " + shellQuote(fat_->image()) + " 2>&1",
            &status);
        const auto again = boot({ls(), putAll({"s9.mp3"}), ls()});
        b.repair = "fsck.fat -a " + std::to_string(status);
        b.served = again.steps.size() == 4;
        for (std::size_t i = 1; i < again.steps.size(); ++i) {
            b.repair += std::string(i == 2 ? ", put " : ", listing ") +
                        std::to_string(again.steps[i].exitCode);
            if (again.steps[i].exitCode != 0) {
                b.served = false;
                b.repair += " (" + said(again.steps[i].out) + ")";
            }
        }
        std::vector<Song> known = songs;
        for (const char* extra : {"s8.mp3", "s9.mp3"})
            known.push_back(Song{extra, {extra}});
        const auto served = musicOf(fat_->image(), scratch);
        for (const Song& song : known) {
            const auto at = served.find(song.name);
            if (at == served.end()) {
                if (song.name == "s9.mp3") {
                    b.served = false;
                    b.repair += ", s9.mp3 not there";
                }
                continue;
            }
            bool whole = false;
            for (const std::string& source : song.sources)
                whole = whole || at->second == fileBytes(dir_ + "/src/" + source);
            if (!whole) {
                b.served = false;
                b.repair += ", " + song.name + " stands not whole (" +
                            std::to_string(at->second.size()) + " bytes)";
            }
        }
        std::filesystem::remove_all(scratch);
        return b;
    }
    // Up to Options::bootsPerKind damaged states of each kind (the finer kinds chosen first),
    // each booted with a put, a removal and a listing as the connection's first command; then
    // the table by kind.
    void bootTheKinds(const Options& o, const talmo::testkit::WriteLog& log, const Sweep& s,
                      const std::vector<Song>& songs) {
        std::vector<std::string> kinds(damage::finer.begin(), damage::finer.end());
        for (const auto& [k, n] : s.byKind)
            if (!damage::finer.count(k)) kinds.push_back(k);
        const std::size_t bootedKinds = o.bootFinerOnly ? damage::finer.size() : kinds.size();
        std::vector<std::size_t> chosen;
        std::set<std::size_t> taken;
        for (std::size_t kind = 0; kind < bootedKinds; ++kind) {
            const std::string& k = kinds[kind];
            std::vector<std::size_t> of;
            for (std::size_t i = 0; i < s.damaged.size(); ++i)
                if (s.damaged[i].second.count(k)) of.push_back(i);
            int have = 0;
            for (const std::size_t i : of)
                have += taken.count(i) ? 1 : 0;
            // Spread over the kind's states (they come in the run's order).
            const std::size_t want = std::min<std::size_t>(of.size(), o.bootsPerKind);
            for (std::size_t t = 0; t < of.size() && have < o.bootsPerKind; ++t) {
                const std::size_t i = t < want ? of[t * of.size() / want] : of[t];
                if (!taken.insert(i).second) continue;
                chosen.push_back(i);
                ++have;
            }
        }
        std::printf("booting %zu damaged states, 3 first commands each (%d a kind at most)\n",
                    chosen.size(), o.bootsPerKind);
        std::fflush(stdout);
        std::vector<std::pair<std::set<std::string>, Boot>> boots;
        // The table by kind, printed after each state: a run stopped early still gives one.
        const auto table = [&](std::size_t done) {
            std::printf(
                "\nfirst commands (put, rm, ls) on %zu of %zu damaged states chosen, by kind (a "
                "state counted under each of its kinds; repaired-served: fsck.fat -a, then "
                "listing, put, listing each answered success, every song standing whole)\n"
                "| kind | states | boots | printed-done-not-done | done-not-printed | "
                "written-before-refusal | worse-after | repaired-served |\n"
                "|---|---|---|---|---|---|---|---|\n",
                done, chosen.size());
            for (const std::string& k : kinds) {
                const auto count = s.byKind.find(k);
                int n = 0, printedNotDone = 0, doneNotPrinted = 0, written = 0, worse = 0,
                    served = 0;
                for (const auto& [stateKinds, b] : boots) {
                    if (!stateKinds.count(k)) continue;
                    ++n;
                    printedNotDone += b.printedNotDone;
                    doneNotPrinted += b.doneNotPrinted;
                    written += b.writtenBeforeRefusal;
                    worse += b.worse;
                    served += b.served;
                }
                std::printf("| %s | %d | %d | %d | %d | %d | %d | %d of %d |\n", k.c_str(),
                            count == s.byKind.end() ? 0 : count->second, n, printedNotDone,
                            doneNotPrinted, written, worse, served, n);
            }
            // The same by the first command, every damaged state booted counted once.
            std::printf(
                "\n%zu damaged states booted of %d (%d states judged)\n"
                "| first command | boots | printed-done-not-done | done-not-printed | "
                "written-before-refusal | worse-after | repaired-served |\n"
                "|---|---|---|---|---|---|---|\n",
                done, s.damagedStates, s.states);
            for (const char* command : {"put", "rm", "ls"}) {
                int n = 0, printedNotDone = 0, doneNotPrinted = 0, written = 0, worse = 0,
                    served = 0;
                for (const auto& [stateKinds, b] : boots) {
                    if (b.command.rfind(command, 0) != 0) continue;
                    ++n;
                    printedNotDone += b.printedNotDone;
                    doneNotPrinted += b.doneNotPrinted;
                    written += b.writtenBeforeRefusal;
                    worse += b.worse;
                    served += b.served;
                }
                std::printf("| %s | %d | %d | %d | %d | %d | %d of %d |\n", command, n,
                            printedNotDone, doneNotPrinted, written, worse, served, n);
            }
            std::fflush(stdout);
        };
        const std::string damaged = dir_ + "/boot-state.img";
        std::size_t done = 0;
        for (const std::size_t i : chosen) {
            const auto& [state, stateKinds] = s.damaged[i];
            std::string why;
            if (!log.replay(fat_->startImage(), state, damaged, &why)) {
                ADD_FAILURE() << state.describe() << ": " << why;
                continue;
            }
            std::string named;
            for (const std::string& k : stateKinds)
                named += (named.empty() ? "" : "; ") + k;
            auto commands = firstWrites(damaged);
            commands.emplace_back("ls", ls());
            for (const auto& [name, command] : commands) {
                Boot b = bootFirst(damaged, state.describe(), named, name, command, songs);
                std::printf(
                    "%s first on %s (%s): exit %d, wrote %s; \"%s\";%s%s%s%s%s%s repair: "
                    "%s%s\n",
                    name.c_str(), b.state.c_str(), b.kinds.c_str(), b.exitCode,
                    b.wrote.empty() ? "nothing" : b.wrote.c_str(), b.said.c_str(),
                    b.printedNotDone ? " PRINTED-NOT-DONE" : "",
                    b.doneNotPrinted ? " DONE-NOT-PRINTED" : "",
                    b.writtenBeforeRefusal ? " WRITTEN-BEFORE-REFUSAL" : "",
                    b.worse ? " WORSE" : "", b.notes.empty() ? "" : " notes:", b.notes.c_str(),
                    b.repair.c_str(), b.served ? " served" : " NOT SERVED");
                std::fflush(stdout);
                boots.emplace_back(stateKinds, b);
            }
            table(++done);
        }
        std::filesystem::remove(damaged);
        if (chosen.empty()) table(0);
    }

    // The whole sweep: the run logged, every interval judged, the next listing on each damaged
    // kind; printed as a table. In-suite, fails on what must hold now (damage::notYet).
    void runSweep(const Options& o) {
        const auto steps = runSteps();
        source("s8.mp3", "s8", "Band");
        source("s9.mp3", "s9", "Band");
        const auto started = std::chrono::steady_clock::now();
        const auto log = loggedBoot(steps);
        ASSERT_TRUE(log);
        const auto songs = runSongs(*log);
        expectTheRunCompacted(*log);
        const auto seconds = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                .count();
        };
        std::printf("the run logged in %.0f s\n", seconds());
        std::fflush(stdout);
        if (o.setNamesOnly) {
            std::vector<FirstCommand> rows;
            firstCommandsOnTheSetNames(*log, rows);
            printFirstCommands(rows);
            std::printf("the first commands done by %.0f s\n", seconds());
            return;
        }
        const Sweep s = sweep(*log, songs, o, static_cast<int>(steps.size()));
        std::printf("its states judged by %.0f s\n", seconds());
        std::fflush(stdout);
        std::printf(
            "sweep: %d states at %d flushes (%d orders an interval, seed %u%s), %d damaged\n",
            s.states, s.flushes, o.orders, o.seed,
            o.seeds > 1 ? (" and the " + std::to_string(o.seeds - 1) + " after it, each").c_str()
                        : "",
            s.damagedStates);
        std::printf("steps: %s\n| kind | states | by step |\n|---|---|---|\n", kRunSteps);
        for (const auto& [k, n] : s.byKind) {
            std::string bySteps;
            for (const auto& [step, count] : s.byKindAndStep.at(k))
                bySteps += (bySteps.empty() ? "" : ", ") + std::to_string(step) + ": " +
                           std::to_string(count);
            std::printf("| %s | %d | %s |\n", k.c_str(), n, bySteps.c_str());
        }
        for (const auto& [k, n] : s.byKind) {
            const bool held = !damage::notYet.count(k) && !damage::finer.count(k);
            EXPECT_FALSE(held) << k << ": " << n << " states, e.g. " << s.example.at(k).describe()
                               << s.exampleWhy.at(k);
            std::printf("%s, e.g. %s:%s\n", k.c_str(), s.example.at(k).describe().c_str(),
                        s.exampleWhy.at(k).c_str());
        }
        if (o.bootsPerKind > 0) {
            bootTheKinds(o, *log, s, songs);
            std::printf("the first commands done by %.0f s\n", seconds());
            if (o.killedFlushes > 0) killsThenCuts(o, *log, songs);
            std::printf("sweep took %.0f s\n", seconds());
            return;
        }
        // The next listing on one state of each damaged kind (and the first commands).
        std::set<std::string> booted;
        std::vector<FirstCommand> firstRows;
        for (const auto& [k, state] : s.example) {
            const std::string key = state.describe();
            if (booted.count(key)) continue;
            booted.insert(key);
            SCOPED_TRACE(k + ": " + key);
            std::string kinds;
            for (const std::string& kind : s.exampleKinds.at(k))
                kinds += (kinds.empty() ? "" : "; ") + kind;
            FirstCommand listed;
            listed.state = key;
            listed.kinds = kinds;
            if (o.firstCommands) {
                const std::string damaged = dir_ + "/first.img";
                std::string why;
                EXPECT_TRUE(log->replay(fat_->startImage(), state, damaged, &why)) << why;
                for (const FirstCommand& c :
                     firstCommandsOn(damaged, key, kinds, firstWrites(damaged))) {
                    expectRefusedFirst(c);
                    firstRows.push_back(c);
                }
                std::filesystem::remove(damaged);
            }
            const NextListing n =
                nextListing(*log, state, songs, o.repair, o.firstCommands ? &listed : nullptr);
            if (o.firstCommands) firstRows.push_back(listed);
            std::printf("next listing on %s (%s): exit %d, worse %s%s; \"%s\"%s%s\n", key.c_str(),
                        k.c_str(), n.exitCode, n.worse ? "yes:" : "no", n.newlyBroken.c_str(),
                        n.said.c_str(),
                        n.afterRepair.empty() ? "" : "; after repair: ", n.afterRepair.c_str());
            std::fflush(stdout);
            expectRefused(n, damage::listingMustRefuse(s.exampleKinds.at(k)));
        }
        std::printf("the next listings done by %.0f s\n", seconds());
        if (o.firstCommands) {
            firstCommandsOnTheSetNames(*log, firstRows);
            printFirstCommands(firstRows);
            std::printf("the first commands done by %.0f s\n", seconds());
            std::fflush(stdout);
        }
        if (o.killedFlushes > 0) killsThenCuts(o, *log, songs);
        std::printf("sweep took %.0f s\n", seconds());
    }
};

// In-suite, seeded: the run's every flush interval, the cache lost and written in part in one
// order an interval (two in the replacement and the removal), each state judged by fsck.fat -n
// and the songs' bytes; the next listing booted on one state of each damaged kind. Fails on a
// kind outside damage::notYet, and on a next listing that breaks a file, or (outside
// damage::listingMayPassOn) answers success or does not tell that the volume must be checked.
// TALMO_SWEEP_ORDERS, TALMO_CUT_SEED draw more or others.
TEST_F(CutSweepOnKernelFat, EveryFlushIntervalOfARunJudgedByKind) {
    Options o;
    o.orders = number("TALMO_SWEEP_ORDERS", 1);
    o.jobs = number("TALMO_SWEEP_JOBS", 2);
    // A boot a kind, as the bench does.
    o.seed = seed(1401);
    runSweep(o);
}

// The whole sweep, for bench/cut_sweep.sh (run by hand): 80 orders an interval by default, the
// repair after each next listing.
TEST_F(CutSweepOnKernelFat, DISABLED_TheWholeSweep) {
    Options o;
    o.orders = number("TALMO_SWEEP_ORDERS", 80);
    o.jobs = number("TALMO_SWEEP_JOBS", 3);
    o.repair = true;
    o.firstCommands = true;
    o.setNamesOnly = number("TALMO_SWEEP_SET_NAMES_ONLY", 0) != 0;
    o.killedFlushes = number("TALMO_SWEEP_KILLS", 8);
    o.allBut = number("TALMO_SWEEP_ALL_BUT", 0);
    o.bootsPerKind = number("TALMO_SWEEP_BOOTS", 0);
    o.bootFinerOnly = number("TALMO_SWEEP_BOOT_FINER_ONLY", 0) != 0;
    o.growthOnly = number("TALMO_SWEEP_GROWTH_ONLY", 0) != 0;
    o.seeds = std::max(1, number("TALMO_SWEEP_SEEDS", 1));
    o.seed = seed(1401);
    runSweep(o);
}

}  // namespace
}  // namespace bridgetest
