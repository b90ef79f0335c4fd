/*
 * Exercises the Win32-style find calls over a Linux disk: which entries a folder or pattern gives,
 * in what order, with what attributes and errors. Each test builds a temporary tree, relies on a
 * drive letter mapped to part of it, and gathers what a find handle yields into plain records.
 * Those are held against fixed lists, against the calls that list a folder or look up one name, or
 * against find(1) run on the same tree. The drive map has to be set before a path with its letter
 * is asked for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "win/file.h"
#include "win/folder_entries.h"
#include "win/path.h"
#include "win/utf.h"

using fstest::n;
using fstest::u;

namespace {

// One find record cut down to what the tests compare. list() fills it by position, so the order of
// the fields matters.
struct Found {
    std::string name;
    DWORD attributes;
    std::uint64_t size;
};

// Every entry FindFirstFileW/FindNextFileW give for a pattern, or the error.
std::vector<Found> list(const std::u16string& pattern, DWORD* error = nullptr) {
    std::vector<Found> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    // The error is read at once, before another call can replace it. The empty list returned here
    // looks like a listing without entries, so a caller who must tell the two apart passes
    // `error`.
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return out;
    }
    // FindFirstFileW has already put the first entry in `fd`, so the body runs before
    // FindNextFileW overwrites it. The high half of the size is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    do {
        out.push_back({n(fd.cFileName), fd.dwFileAttributes,
                       (std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow});
    } while (FindNextFileW(h, &fd));
    // Checked before FindClose, which may set a last error of its own. Any other code would mean
    // the listing broke off instead of reaching its end.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    if (error) *error = 0;
    return out;
}

std::vector<std::string> names(const std::vector<Found>& found) {
    std::vector<std::string> out;
    for (const auto& f : found)
        out.push_back(f.name);
    return out;
}

// The walk a crawler makes: every entry below a folder, depth first.
void walk(const std::u16string& folder, const std::string& rel, std::vector<std::string>& out) {
    for (const auto& f : list(folder + u"\\*.*")) {
        // Following "." would list the same folder again without end, and ".." would climb out of
        // the tree.
        if (f.name == "." || f.name == "..") continue;
        std::string path = rel.empty() ? f.name : rel + "/" + f.name;
        out.push_back(path);
        // A link to a folder carries the directory attribute too, so the walk goes through it.
        // Nothing here counts depth: the walk ends only because the listing leaves out links that
        // loop back.
        if (f.attributes & FILE_ATTRIBUTE_DIRECTORY) walk(folder + u"\\" + u(f.name), path, out);
    }
}

class Listing : public ::testing::Test {
  protected:
    // The names mix case, a leading dot and a missing extension, so that order, hidden entries and
    // patterns can all be told apart. Sizes differ as well: "bb" is 2 bytes, "ccc" is 3.
    void SetUp() override {
        tree.file("player/Music/b.mp3", "bb");
        tree.file("player/Music/A.MP3", "a");
        tree.file("player/Music/c.wma", "ccc");
        tree.file("player/Music/noext", "");
        tree.file("player/Music/.hidden.mp3", "");
        tree.file("player/Music/Album/t1.mp3", "1");
        tree.file("player/Music/Album/t2.mp3", "22");
        tree.dir("player/Empty");
        // Only the player folder becomes E:, so a test can put files elsewhere in the tree and
        // have them lie outside the drive.
        fstest::useDrives("E=" + tree.path("player") + ":removable");
    }
    fstest::TempTree tree;
};

TEST_F(Listing, FoldersGiveDotsSortedEntriesAndAttributes) {
    auto found = list(u"E:\\Music\\*.*");
    // The dot sorts below the letters, which puts A.MP3 before Album: the two first differ at '.'
    // against 'l'.
    EXPECT_EQ(names(found), (std::vector<std::string>{".", "..", ".hidden.mp3", "A.MP3", "Album",
                                                      "b.mp3", "c.wma", "noext"}));
    for (const auto& f : found) {
        SCOPED_TRACE(f.name);
        // Compared for equality, not by mask: an extra bit fails the test. FILE_ATTRIBUTE_NORMAL
        // is valid only when it stands alone, so the hidden file must not carry it.
        if (f.name == "." || f.name == ".." || f.name == "Album")
            EXPECT_EQ(f.attributes, FILE_ATTRIBUTE_DIRECTORY);
        else if (f.name == ".hidden.mp3")
            EXPECT_EQ(f.attributes, FILE_ATTRIBUTE_HIDDEN);
        else
            EXPECT_EQ(f.attributes, FILE_ATTRIBUTE_NORMAL);
    }
    // Index 5 is b.mp3, after the two dots, .hidden.mp3, A.MP3 and Album.
    EXPECT_EQ(found[5].size, 2u);
    // A drive's root has no "." and "..", as on Windows.
    EXPECT_EQ(names(list(u"E:\\*")), (std::vector<std::string>{"Empty", "Music"}));
    EXPECT_EQ(names(list(u"E:\\Empty\\*")), (std::vector<std::string>{".", ".."}));
}

// Entries come in the order of their names without regard to case (the name itself between two
// that fold alike), "." and ".." first, whatever the names hold.
TEST_F(Listing, EntriesComeInTheOrderOfTheirNamesWithoutRegardToCase) {
    // Some pairs differ only in case and so reach the tie-break. The clef and the private-use name
    // tell UTF-16 order from byte order: the clef begins with the unit D834, below E000, while in
    // UTF-8 its first byte F0 is above EE.
    const std::vector<std::string> made = {"-dash.mp3",
                                           "_under.mp3",
                                           "Zed.mp3",
                                           "zed.MP3",
                                           "\xC3\x89t\xC3\xA9.mp3" /* Été */,
                                           "\xC3\xA9t\xC3\xA9.mp3" /* été */,
                                           "etc.mp3",
                                           "\xC3\x84pfel.mp3" /* Äpfel */,
                                           "\xF0\x9D\x84\x9E clef.mp3" /* beyond the first plane */,
                                           "\xEE\x80\x80 private.mp3",
                                           "\xCE\xA3\xCE\xBF.mp3" /* Σο */,
                                           "\xCF\x83\xCE\xBF.mp3" /* σο */,
                                           "1.mp3",
                                           "~.mp3"};
    for (const auto& name : made)
        tree.file("player/Order/" + name, "x");
    std::vector<std::u16string> want;
    for (const auto& name : made)
        want.push_back(u(name));
    // Names that fold alike are settled by their own units, so Zed.mp3 comes before zed.MP3 ('Z'
    // is 5A, 'z' is 7A). Without that tie-break std::sort, which is not stable, could leave such
    // pairs either way round.
    std::sort(want.begin(), want.end(), [](const std::u16string& a, const std::u16string& b) {
        const std::u16string x = talmo::foldCase(a), y = talmo::foldCase(b);
        return x != y ? x < y : a < b;
    });
    std::vector<std::string> expected = {".", ".."};
    for (const auto& name : want)
        expected.push_back(n(name));
    EXPECT_EQ(names(list(u"E:\\Order\\*")), expected);
    std::vector<talmo::fs::FolderEntry> listed;
    ASSERT_TRUE(talmo::fs::listFolderEntries(u"E:\\Order\\*", listed));
    std::vector<std::string> got;
    for (const auto& e : listed)
        got.push_back(n(e.name));
    EXPECT_EQ(got, expected);
}

TEST_F(Listing, PatternsFollowWindowsRules) {
    struct Case {
        const char16_t* pattern;
        std::vector<std::string> want;
        DWORD error;
    };
    // "*." takes names without an extension, and "no*.*" finds noext though it has no dot. A
    // missing last name gives ERROR_FILE_NOT_FOUND, as does an empty one after a trailing
    // backslash. A missing folder, a file used as a folder or an unmapped drive gives
    // ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {u"E:\\Music\\*.mp3", {".hidden.mp3", "A.MP3", "b.mp3"}, 0},
        {u"E:\\Music\\*.MP3", {".hidden.mp3", "A.MP3", "b.mp3"}, 0},
        {u"E:\\Music\\?.mp3", {"A.MP3", "b.mp3"}, 0},
        {u"E:\\Music\\*.", {".", "..", "Album", "noext"}, 0},
        {u"E:\\Music\\no*.*", {"noext"}, 0},
        {u"E:\\music\\ALBUM\\t*", {"t1.mp3", "t2.mp3"}, 0},
        // Without wildcards the one entry is found with its real case.
        {u"E:\\Music\\a.mp3", {"A.MP3"}, 0},
        {u"E:\\Music\\album", {"Album"}, 0},
        {u"E:\\Music\\Album\\.", {"."}, 0},
        {u"E:\\Music\\*.ogg", {}, ERROR_FILE_NOT_FOUND},
        {u"E:\\Music\\missing.mp3", {}, ERROR_FILE_NOT_FOUND},
        {u"E:\\Music\\", {}, ERROR_FILE_NOT_FOUND},
        {u"E:\\Nowhere\\*.*", {}, ERROR_PATH_NOT_FOUND},
        {u"E:\\Music\\b.mp3\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"Q:\\*", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.pattern));
        // A value no case expects, so an error that was never written cannot pass for success.
        DWORD err = 0xFFFF;
        auto found = list(c.pattern, &err);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(names(found), c.want);
    }
}

TEST_F(Listing, BadHandlesAreRefused) {
    WIN32_FIND_DATAW fd;
    // The address is neither null nor INVALID_HANDLE_VALUE, so refusing it takes more than a check
    // for those two values.
    int bogus = 0;
    EXPECT_FALSE(FindNextFileW(&bogus, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindClose(&bogus));
    EXPECT_EQ(FindFirstFileW(nullptr, &fd), INVALID_HANDLE_VALUE);
}

TEST_F(Listing, TreeWalkMatchesFind) {
    // A tree with what a Linux disk holds and Windows would not: links (one looping back), names
    // that cannot be represented, a fifo.
    tree.file("walk/a/b/c/deep.mp3", "d");
    tree.file("walk/a/File One.mp3", "1");
    tree.file("walk/a/\xEC\x9D\x8C\xEC\x95\x85.mp3", "k");
    tree.file("walk/z/.dot", "");
    // The folder's Linux name holds a real backslash, which a Windows path would read as a
    // separator. Neither the folder nor the file in it may appear.
    tree.file("walk/bad\\name/inside.mp3", "");
    tree.file("walk/q?.mp3", "");
    tree.dir("walk/empty");
    ASSERT_EQ(symlink("..", tree.path("walk/a/b/up").c_str()), 0);
    ASSERT_EQ(symlink("../../a", tree.path("walk/a/b/c/loop").c_str()), 0);
    // Leads to walk/z beside it, so .dot is expected twice: as z/.dot and as a/toz/.dot.
    ASSERT_EQ(symlink("../z", tree.path("walk/a/toz").c_str()), 0);
    ASSERT_EQ(symlink("File One.mp3", tree.path("walk/a/link.mp3").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", tree.path("walk/a/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.path("walk/a/fifo").c_str(), 0600), 0);

    // The tree lies beside the player folder, not under E:, so its Windows path has to be asked
    // for.
    auto walkRoot = talmo::fs::toWindows(tree.path("walk"));
    ASSERT_TRUE(walkRoot);
    std::vector<std::string> ours;
    walk(*walkRoot, "", ours);
    // The walk gives depth-first order without regard to case. Both sides are sorted by bytes so
    // that only the sets of paths are compared.
    std::sort(ours.begin(), ours.end());

    // find follows links, skips loops and dangling links; names with \ : * ? " < > | are pruned
    // with their subtrees.
    std::string out = fstest::run(
        "cd '" + tree.path("walk") +
        "' && find -L . -mindepth 1 \\( -name '*\\\\*' -o -name '*[:*?\"<>|]*' \\) -prune -o "
        "\\( -type f -o -type d \\) -print 2>/dev/null | sed 's|^\\./||' | LC_ALL=C sort");
    std::vector<std::string> theirs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        theirs.push_back(line);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    // Equal lists alone would also pass if both were empty or both left links out. This path shows
    // that links are followed, and the next check that one leading back to its parent folder is
    // not listed.
    EXPECT_NE(std::find(ours.begin(), ours.end(), "a/toz/.dot"), ours.end());
    EXPECT_EQ(std::find(ours.begin(), ours.end(), "a/b/up"), ours.end());
}

TEST_F(Listing, LinksAreReportedAsReparsePointsWithWhatTheyLeadTo) {
    // A link out of the player, to a folder and to a file: a walk that deletes must be able to
    // tell them from the player's own entries.
    tree.file("outside/~tq0A1B.tmp", "theirs");
    tree.file("outside/song.mp3", "12345");
    ASSERT_EQ(symlink(tree.path("outside").c_str(), tree.path("player/Music/away").c_str()), 0);
    ASSERT_EQ(symlink(tree.path("outside/song.mp3").c_str(),
                      tree.path("player/Music/linked.mp3").c_str()),
              0);
    // Bits in `set` must all be on and bits in `clear` all off; others are left open. The size is
    // that of the target: linked.mp3 gives 5 for "12345", not the length of the link's path.
    struct Case {
        const char* name;
        DWORD set, clear;
        std::uint64_t size;
        DWORD tag;
    } cases[] = {
        {"away", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_NORMAL, 0,
         IO_REPARSE_TAG_SYMLINK},
        {"linked.mp3", FILE_ATTRIBUTE_REPARSE_POINT,
         FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL, 5, IO_REPARSE_TAG_SYMLINK},
        {"Album", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT, 0, 0},
        {"b.mp3", 0, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 2, 0},
    };
    // Whole records are copied, since each FindNextFileW writes over `fd`.
    std::vector<WIN32_FIND_DATAW> listed;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"E:\\Music\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do
        listed.push_back(fd);
    while (FindNextFileW(h, &fd));
    FindClose(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto at = std::find_if(listed.begin(), listed.end(),
                               [&](const WIN32_FIND_DATAW& e) { return n(e.cFileName) == c.name; });
        ASSERT_NE(at, listed.end());
        // The same answer from the folder's listing and from a look-up of the one name.
        WIN32_FIND_DATAW one;
        HANDLE single = FindFirstFileW((u"E:\\Music\\" + u(c.name)).c_str(), &one);
        ASSERT_NE(single, INVALID_HANDLE_VALUE);
        // The handle is not needed for the checks: the one record is already in `one`.
        FindClose(single);
        for (const WIN32_FIND_DATAW* e : {&*at, &one}) {
            EXPECT_EQ(e->dwFileAttributes & c.set, c.set);
            EXPECT_EQ(e->dwFileAttributes & c.clear, 0u);
            EXPECT_EQ((std::uint64_t(e->nFileSizeHigh) << 32) | e->nFileSizeLow, c.size);
            // For an entry marked as a reparse point this field holds the tag that says which kind
            // it is; the plain entries are expected to have zero.
            EXPECT_EQ(e->dwReserved0, c.tag);
        }
    }
}

// A folder's names alone are the names FindFirstFileW finds (less "." and ".."): links count as
// what they lead to, a dangling link, a pipe and the folder's own dots do not.
TEST_F(Listing, FolderNamesAreTheNamesFindFirstFileFinds) {
    tree.file("outside/song.mp3", "12345");
    ASSERT_EQ(symlink(tree.path("outside").c_str(), tree.path("player/Music/away").c_str()), 0);
    ASSERT_EQ(symlink(tree.path("outside/song.mp3").c_str(),
                      tree.path("player/Music/linked.mp3").c_str()),
              0);
    ASSERT_EQ(symlink(tree.path("outside/gone.mp3").c_str(),
                      tree.path("player/Music/dangling.mp3").c_str()),
              0);
    ASSERT_EQ(mkfifo(tree.path("player/Music/pipe").c_str(), 0600), 0);
    std::vector<std::string> found;
    for (const auto& f : list(u"E:\\Music\\*"))
        if (f.name != "." && f.name != "..") found.push_back(f.name);
    // A trailing backslash must make no difference here, whereas as a find pattern the same path
    // finds nothing.
    for (const std::u16string folder : {u"E:\\Music", u"E:\\Music\\"}) {
        std::vector<std::u16string> listed;
        ASSERT_TRUE(talmo::fs::listFolderNames(folder, listed));
        std::vector<std::string> names;
        for (const auto& name : listed)
            names.push_back(n(name));
        // Sorted on both sides, so this test asks nothing of the order listFolderNames gives.
        std::sort(names.begin(), names.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(names, found);
        // Six entries from SetUp, with Album counted as one, plus away and linked.mp3. The fixed
        // number catches an entry lost from both lists alike.
        EXPECT_EQ(names.size(), 8u);
    }
    // The leftover name shows that the call replaces what the vector held instead of adding to it,
    // even when the folder is empty.
    std::vector<std::u16string> listed{u"stale"};
    EXPECT_TRUE(talmo::fs::listFolderNames(u"E:\\Empty", listed));
    EXPECT_TRUE(listed.empty());
    EXPECT_FALSE(talmo::fs::listFolderNames(u"E:\\Nowhere", listed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Listing, WalkOfTheWholeComputerSkipsSystemTreesAndLetteredDrives) {
    // The checks ask only that these names are absent, so they hold as well on a machine that
    // lacks one of them.
    auto root = names(list(u"C:\\*"));
    for (const char* skipped : {"proc", "sys", "dev", "usr", "etc", "tmp", "var", "lib", "bin"})
        EXPECT_EQ(std::find(root.begin(), root.end(), skipped), root.end()) << skipped;
    // The player's folder is drive E: and no part of C:'s walk, though its neighbours are.
    tree.dir("other");
    auto parent = talmo::fs::toWindows(tree.root());
    ASSERT_TRUE(parent);
    auto here = names(list(*parent + u"\\*"));
    // An exact list: it proves that player is left out and also that its neighbour is still there.
    EXPECT_EQ(here, (std::vector<std::string>{".", "..", "other"}));
    // A direct look still finds it.
    EXPECT_EQ(names(list(*parent + u"\\player")), (std::vector<std::string>{"player"}));
}

}  // namespace

TEST(NameLookup, AnswersAsFindFirstFileWithFoldersResolvedOnce) {
    fstest::TempTree t;
    t.file("Music/Song One.MP3", "x");
    t.file("Music/lower.mp3", "x");
    t.file("Music/a*b.mp3", "x");
    t.dir("Music/Sub");
    ASSERT_EQ(::symlink("nowhere", t.path("Music/dangling.mp3").c_str()), 0);
    fstest::useDrives("E=" + t.root() + ":fixed");
    // One object serves both rounds. A new one for each round would start without known folders
    // and leave the repeated answers untested.
    talmo::fs::NameLookup lookup;
    struct Case {
        const char16_t* path;
        const char* found;  // nullptr: not found
    } cases[] = {
        {u"E:\\Music\\Song One.MP3", "Song One.MP3"},
        {u"E:\\music\\song one.mp3", "Song One.MP3"},  // the disk's case
        {u"E:/Music/LOWER.MP3", "lower.mp3"},
        {u"E:\\Music\\Sub", "Sub"},
        {u"E:\\Music\\*.mp3", nullptr},  // a name, never a pattern
        {u"E:\\Music\\lowe?.mp3", nullptr},
        {u"E:\\Music\\missing.mp3", nullptr},
        {u"E:\\Music\\dangling.mp3", nullptr},
        {u"E:\\Nowhere\\lower.mp3", nullptr},
        {u"E:\\Music\\", nullptr},
        {u"Q:\\Music\\lower.mp3", nullptr},
    };
    for (int round = 0; round < 2; ++round) {  // the second round answers from known folders
        for (const Case& c : cases) {
            SCOPED_TRACE(n(c.path));
            std::optional<std::u16string> found = lookup.find(c.path);
            // Not compared with FindFirstFileW, which would treat "*.mp3" as a pattern and find
            // songs where the look-up must find none.
            if (!c.found) {
                EXPECT_FALSE(found.has_value());
                continue;
            }
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(n(*found), c.found);
            // The same answer as FindFirstFileW gives.
            EXPECT_EQ(names(list(c.path)), std::vector<std::string>{c.found});
        }
    }
}
