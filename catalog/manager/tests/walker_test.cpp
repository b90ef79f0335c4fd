// The file-system walker on a fixture tree, judged against find filtered by the walker's rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "talmo/testkit/command.h"
#include "walker.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/path.h"
#include "win/utf.h"

namespace {

using talmo::catalog::PCLocalDiskCrawler;
using talmo::testkit::run;

class Owner : public talmo::catalog::PCCrawlerOwner {
  public:
    void reportStatus(LONG phase, std::u16string_view path, LONG percent) override {
        std::lock_guard lock(mutex);
        reports.emplace_back(path);
        EXPECT_EQ(phase, 0);
        EXPECT_EQ(percent, 0);
        if (onReport) onReport();
    }
    void crawlFinished() override {
        std::lock_guard lock(mutex);
        ++finished;
    }
    std::mutex mutex;
    std::vector<std::u16string> reports;
    int finished = 0;
    std::function<void()> onReport;
};

class Walker : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talmo-walker-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* f : {"Music/a.mp3", "Music/Sub/song one.WMA", "Music/Sub/Deeper/c.mp3",
                              "Music/.hidden.mp3", "Music/ok.mp3", "Other/y.mp3"})
            write(f, 100);
        std::filesystem::create_directories(dir_ + "/removable");
        std::ofstream(dir_ + "/removable/x.mp3") << "removable";
        write(".dotfolder/in.mp3", 100);
        write("Music/empty.mp3", 0);
        write("Music/empty.wav", 0);
        write("Music/b.mp", 100);  // 4 characters
        write("Music/.mp3", 100);  // 4 characters
        write("Music/z.mp3x", 100);
        // An ACELP.net WAV: a 46-byte RIFF file, format tag 0x0130, no data.
        run("/usr/bin/python3 -c \"import struct,sys; fmt=struct.pack('<HHIIHHH',0x130,1,8000,"
            "1000,20,0,0); sys.stdout.buffer.write(b'RIFF'+struct.pack('<I',38)+b'WAVE'+b'fmt '+"
            "struct.pack('<I',len(fmt))+fmt+b'data'+struct.pack('<I',0))\" > '" +
            root() + "/Music/acelp.wav'");
        std::filesystem::create_directory_symlink(root() + "/Music", root() + "/Music/Sub/loop");
        setenv("TALMO_DRIVES",
               ("F=" + root() + ":fixed;G=" + dir_ + "/removable:removable").c_str(), 1);
        talmo::fs::refreshDrives();
    }
    void TearDown() override {
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The fixed drive F:.
    std::string root() const { return dir_ + "/fixed"; }
    void write(const std::string& rel, std::size_t size) {
        std::filesystem::create_directories(
            std::filesystem::path(root() + "/" + rel).parent_path());
        std::ofstream(root() + "/" + rel) << std::string(size, 'x');
    }
    // Windows paths below F: as Linux paths, sorted.
    std::vector<std::string> native(const std::vector<std::u16string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) {
            EXPECT_EQ(p.substr(0, 3), u"F:\\");
            std::string n = root() + "/" + talmo::toUtf8(p.substr(3));
            std::replace(n.begin(), n.end(), '\\', '/');
            out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir_;
};

TEST_F(Walker, CollectsWhatFindSeesThroughTheWalkersRules) {
    Owner owner;
    PCLocalDiskCrawler walker(&owner);
    walker.setStopped(false);
    walker.setExtensions(u".mp3;;.wma;.wav;x");  // the trailing one-character piece is dropped
    std::vector<std::u16string> extensions;
    walker.getExtensions(extensions);
    EXPECT_EQ(extensions, (std::vector<std::u16string>{u".mp3", u"", u".wma", u".wav"}));
    walker.setTargets(u"F:\\");
    walker.setSourceType(1);
    PCLocalDiskCrawler::crawlRun(&walker);
    EXPECT_EQ(owner.finished, 1);
    const auto found = walker.takeFoundFiles();
    EXPECT_EQ(found, owner.reports);
    for (const auto& p : found)
        EXPECT_EQ(p.find(u"\\\\"), std::u16string::npos) << talmo::toUtf8(p);
    // find: no dot names on the way, names of 5 or more characters, the extensions, not empty
    // (an ACELP WAV whatever its size); the loop is not followed.
    const std::string expected =
        run("cd '" + root() +
            "' && find \"$PWD\" -path '*/.*' -prune -o -type f -name '?????*' "
            "\\( -iname '*.mp3' -o -iname '*.wma' -o -iname '*.wav' \\) \\( -size +0 -o -name "
            "acelp.wav \\) -print");
    EXPECT_EQ(native(found), lines(expected));
    EXPECT_NE(std::find(found.begin(), found.end(), u"F:\\Music\\acelp.wav"), found.end());
}

TEST_F(Walker, TheWholeComputerSkipsExcludedRemovableAndStopsWhenAsked) {
    Owner owner;
    PCLocalDiskCrawler walker(&owner);
    walker.setStopped(false);
    walker.setExtensions(u".mp3;");
    walker.setSourceType(1);
    walker.setMediaType(0);
    // C: is the computer's root: left out here so that the walk stays in the fixture.
    walker.setExcludedRoots({u"C:\\"});
    PCLocalDiskCrawler::crawlRun(&walker);
    const auto found = walker.takeFoundFiles();
    // G: is removable: its x.mp3 is never seen.
    EXPECT_EQ(std::count(found.begin(), found.end(), u"F:\\Other\\y.mp3"), 1);
    for (const auto& p : found)
        EXPECT_NE(p.substr(0, 2), u"G:");
    EXPECT_EQ(owner.finished, 1);

    // A stop during the walk: nothing more is collected, the end is still told.
    Owner stopping;
    PCLocalDiskCrawler second(&stopping);
    second.setStopped(false);
    second.setExtensions(u".mp3");
    second.setTargets(u"F:\\Music");
    stopping.onReport = [&] { second.setStopped(true); };
    PCLocalDiskCrawler::crawlRun(&second);
    EXPECT_EQ(second.takeFoundFiles().size(), 1u);
    EXPECT_EQ(stopping.finished, 1);
}

TEST_F(Walker, ThePurgeTakesOnlySongsWhoseFilesAreGoneFromCoveredDrives) {
    // G: is removable: its song stays although its file is not found by the walk.
    const std::vector<talmo::catalog::StoredSong> songs = {
        {1, u"F:\\Music\\a.mp3"},               // found
        {2, u"F:\\MUSIC\\OK.MP3"},              // found in other letter case
        {3, u"F:\\Music\\deleted.mp3"},         // gone
        {4, u"G:\\x.mp3"},                      // on a removable drive
        {5, u"F:\\Music\\Sub\\Deeper\\c.mp3"},  // not found by this walk, but there
        {6, u"\\\\server\\share\\n.mp3"},       // a network path
        {7, u"H:\\lost.mp3"},                   // excluded root
    };
    setenv(
        "TALMO_DRIVES",
        ("F=" + root() + ":fixed;G=" + dir_ + "/removable:removable;H=" + dir_ + ":fixed").c_str(),
        1);
    talmo::fs::refreshDrives();
    const std::vector<std::u16string> found = {u"F:\\Music\\a.mp3", u"F:\\Music\\ok.mp3"};
    EXPECT_EQ(talmo::catalog::songsToPurge(songs, found, {u"H:\\"}),
              (std::vector<std::int32_t>{3}));
    EXPECT_EQ(talmo::catalog::songsToPurge(songs, found, {}), (std::vector<std::int32_t>{3, 7}));
}

TEST(WalkerPaths, ExtensionTitleAndParent) {
    std::u16string out;
    talmo::catalog::getFileExtension(u"C:\\Music\\Song.MP3", out);
    EXPECT_EQ(out, u".mp3");
    talmo::catalog::getFileExtension(u"C:\\Music.d\\noext", out);
    EXPECT_EQ(out, u"");
    talmo::catalog::getFileTitle(u"C:\\Music\\Song.name.mp3", out);
    EXPECT_EQ(out, u"Song.name");
    talmo::catalog::getParentFolder(u"C:\\Music\\Song.mp3", out);
    EXPECT_EQ(out, u"C:\\Music");
    EXPECT_EQ(PCLocalDiskCrawler(nullptr).isSkippedAttribute(FILE_ATTRIBUTE_SYSTEM), 0);
    EXPECT_EQ(PCLocalDiskCrawler(nullptr).isSkippedAttribute(FILE_ATTRIBUTE_HIDDEN), 3);
}

}  // namespace
