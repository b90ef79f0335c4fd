#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support.h"
#include "utils.h"

using shelltest::quote;
using shelltest::run;

namespace {

class FolderWalks : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::useDrives("E=" + dir.path() + ":removable");
        // Twelve of these seventeen files are media, in mixed case; skip.mp3x shows that an
        // extension must match whole, not just by its start.
        for (const char* f :
             {"a.mp3", "B.MP3", "c.Wma", "d.wav", "e.cda", "list.m3u", "LIST2.PLS", "skip.mp3x",
              "skip.ogg", "noext", "sub/x.mp3", "sub/deeper/y.WMA", "sub/deeper/z.txt",
              ".hidden/h.mp3", "ro/r.mp3", "ro/in/q.wav", "empty/.keep"})
            dir.write(std::string("music/") + f, "x");
        // A link back to an ancestor would loop for ever; a read-only folder is still walked.
        EXPECT_EQ(run("ln -s .. " + quote(dir.path("music/sub/deeper/loop")) + " && chmod 555 " +
                      quote(dir.path("music/ro/in")) + " " + quote(dir.path("music/ro")))
                      .status,
                  0);
    }

    // The native paths of the walk's Windows-form answer, sorted.
    std::vector<std::string> native(const std::vector<std::u16string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) {
            std::string s = shelltest::n(p);
            EXPECT_EQ(s.rfind("E:\\", 0), 0u) << s;
            // substr(3) drops the drive prefix, so E:\music\a.mp3 becomes music/a.mp3 below the
            // temporary directory.
            s = dir.path() + "/" + s.substr(3);
            std::replace(s.begin(), s.end(), '\\', '/');
            out.push_back(s);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> lines(const std::string& command) {
        std::vector<std::string> out;
        std::istringstream in(run(command).out);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        std::sort(out.begin(), out.end());
        return out;
    }

    shelltest::TempDir dir;
};

}  // namespace

TEST_F(FolderWalks, MediaFilesEqualFindsAnswer) {
    const auto expected =
        lines("find " + quote(dir.path("music")) +
              " -type f \\( -iname '*.mp3' -o -iname '*.wma' -o -iname '*.wav' -o -iname '*.cda'"
              " -o -iname '*.m3u' -o -iname '*.pls' \\)");
    ASSERT_EQ(expected.size(), 12u);
    shelltest::RecordingHost host;
    std::vector<std::u16string> files{u"E:\\kept.mp3"};
    // The walk appends and returns the size of the whole list: the one entry already there plus
    // twelve found.
    EXPECT_EQ(CollectMediaFiles(u"E:\\music\\", files), 13);
    EXPECT_EQ(files[0], u"E:\\kept.mp3");
    files.erase(files.begin());
    EXPECT_EQ(native(files), expected);
    EXPECT_GE(host.paints, 20);  // after every entry

    // The folder walk sees the same files and paints nothing.
    host.paints = 0;
    std::vector<std::u16string> files2, folders;
    EXPECT_EQ(CollectFolderFiles(u"E:\\music", files2, folders), 12);
    EXPECT_EQ(native(files2), expected);
    EXPECT_EQ(host.paints, 0);
    // One parent entry per sub-folder.
    auto parents =
        lines("find " + quote(dir.path("music")) + " -mindepth 1 -type d -printf '%h\\n'");
    // Parents repeat: music stands four times (for sub, .hidden, ro and empty), music/sub and
    // music/ro once each. The loop link adds none, as -type d passes over links.
    EXPECT_EQ(native(folders), parents);
}

TEST_F(FolderWalks, NothingToWalk) {
    std::vector<std::u16string> files, folders;
    EXPECT_EQ(CollectMediaFiles(u"", files), 0);
    // A final dot yields nothing, though a final backslash is accepted above.
    EXPECT_EQ(CollectMediaFiles(u"E:\\music\\.", files), 0);
    EXPECT_EQ(CollectMediaFiles(u"E:\\missing", files), 0);
    EXPECT_EQ(CollectFolderFiles(u"E:\\music\\empty", files, folders), 0);
    EXPECT_TRUE(folders.empty());
}

// The folder walk feeds the player's clean-up, which deletes what it finds: a link out of the
// player (to a folder or to a song) is none of the player's. The library's walk still follows it.
TEST_F(FolderWalks, TheFolderWalkNeverGoesThroughALink) {
    dir.write("outside/o.mp3", "x");
    dir.write("outside/inner/p.mp3", "x");
    ASSERT_EQ(run("ln -s " + quote(dir.path("outside")) + " " + quote(dir.path("music/away")) +
                  " && ln -s " + quote(dir.path("outside/o.mp3")) + " " +
                  quote(dir.path("music/sub/linked.mp3")))
                  .status,
              0);
    std::vector<std::u16string> files, folders;
    // Following the two links would add three songs and give 15.
    EXPECT_EQ(CollectFolderFiles(u"E:\\music", files, folders), 12);
    for (const std::string& path : native(files))
        EXPECT_EQ(path.find("outside"), std::string::npos) << path;
    for (const std::u16string& f : files)
        EXPECT_EQ(f.find(u"linked"), std::u16string::npos);
    // Entries are parents, so "away" would show up here through outside/inner, whose parent would
    // be music\away.
    for (const std::string& path : native(folders))
        EXPECT_EQ(path.find("away"), std::string::npos) << path;

    shelltest::RecordingHost host;
    std::vector<std::u16string> media;
    // The twelve, plus o.mp3 and inner/p.mp3 through the folder link and linked.mp3 itself.
    EXPECT_EQ(CollectMediaFiles(u"E:\\music", media), 15);
}
