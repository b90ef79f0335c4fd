// Sends, listings and the player's database on the kernel's own FAT driver, with power cuts
// (talmo/testkit/uml_fat.h): what a player unplugged at a chosen moment keeps.
#include <gtest/gtest.h>

#include "object_fixture.h"
#include "talmo/testkit/uml_fat.h"

namespace bridgetest {
namespace {

using talmo::testkit::umlProgram;

class SendsOnKernelFat : public MediaBridgeObjects {
  protected:
    void SetUp() override {
        std::string why;
        if (!talmo::testkit::umlUsable(&why)) GTEST_SKIP() << why;
        MediaBridgeObjects::SetUp();
        fat_ = std::make_unique<talmo::testkit::UmlFat>(dir_ + "/fat");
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
        return program("mediatool") + " put " + (replace ? "--replace " : "") +
               "'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + song);
    }
    std::string ls() { return program("mediatool") + " ls 'TALMO Q5 Player'"; }
    // One boot: the modules registered and the player's music folder made first (step 0), then
    // `steps` (counted from 1 in the result); the power cut after the step `cutAfter` of them.
    talmo::testkit::UmlBootResult boot(const std::vector<std::string>& steps, int cutAfter = -1,
                                       const std::string& cutAtLine = "") {
        const std::string lib =
            std::filesystem::path(umlProgram("mediatool")).parent_path().parent_path().string() +
            "/lib/";
        std::string setup = program("talmo-regsvr") + " --install --quiet";
        for (const char* m : {"MirrorBook6", "Id3Tagger", "RiffTagger", "QsMediaBridge",
                              "TraceLogger", "DiskMender"})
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
    // The live records of the player's database as its independent reader finds them in the
    // image ("FPTH|FNAM"), or nullopt when it cannot read the set whole.
    std::optional<std::vector<std::string>> records() {
        const std::string copy = dir_ + "/db-" + std::to_string(++copies_);
        if (!fat_->copyOut("System/DB", copy)) return std::nullopt;
        const auto judged = judgeCopies({copy});
        if (judged.size() != 1 || !judged[0].clean) return std::nullopt;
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
    // Whether the song on the player's image is the source, byte for byte.
    bool whole(const std::string& song) {
        const std::string out = dir_ + "/out-" + song;
        std::filesystem::remove(out);
        return fat_->copyOut("Music/" + song, out) && cmp(dir_ + "/src/" + song, out) == 0;
    }
    std::unique_ptr<talmo::testkit::UmlFat> fat_;
    std::string registry_;
    int copies_ = 0;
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

}  // namespace
}  // namespace bridgetest
