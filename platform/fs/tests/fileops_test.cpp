#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fixture.h"
#include "win/file.h"
#include "win/path.h"
#include "win/rename_order.h"
#include "win/utf.h"

using fstest::n;
using fstest::u;

namespace {

class FileOps : public ::testing::Test {
  protected:
    // Runs before each test on a fresh fixture object, so files made by one test are not seen by
    // the next. Setting the drives here also undoes the map of a test that added a drive of its
    // own.
    void SetUp() override {
        tree.file("player/Music/song.mp3", "song data");
        tree.dir("player/Empty");
        fstest::useDrives("E=" + tree.path("player") + ":removable");
    }
    // Names in the folder that are not the given ones (left-over temporary files).
    std::vector<std::string> extras(const std::string& rel, std::vector<std::string> known) {
        // Names are compared exactly, case included, so a file that came out as COPY.mp3 counts as
        // extra when copy.mp3 is known. A known name that is absent is not reported; callers check
        // for that separately.
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tree.path(rel))) {
            auto name = e.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
        }
        return out;
    }
    // Tells a file replaced by a rename (new inode) from one rewritten in place (same inode). The
    // struct starts zeroed, so a path that stat cannot find gives 0.
    ino_t inode(const std::string& rel) {
        struct stat st {};
        stat(tree.path(rel).c_str(), &st);
        return st.st_ino;
    }
    // Paths given to it are relative to its root. E: covers the player subfolder alone, so names
    // such as cache, state or target lie beside the drive, not on it.
    fstest::TempTree tree;
};

TEST_F(FileOps, AttributesFollowPermissionsAndNames) {
    tree.file("player/.config", "");
    // Attributes are compared as whole values, so an extra flag fails the check as surely as a
    // missing one.
    EXPECT_EQ(GetFileAttributesW(u"E:\\Music"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"E:\\"), FILE_ATTRIBUTE_DIRECTORY);
    // The file on disk is Music/song.mp3; both the folder and the leaf must be found despite the
    // different case.
    EXPECT_EQ(GetFileAttributesW(u"E:\\music\\SONG.mp3"), FILE_ATTRIBUTE_NORMAL);
    // The leading dot is what makes the file hidden; its permissions are ordinary.
    EXPECT_EQ(GetFileAttributesW(u"E:\\.config"), FILE_ATTRIBUTE_HIDDEN);

    // The two failures differ by which part is missing: the last one gives file not found, a
    // folder on the way gives path not found. Callers can use this to decide whether to create the
    // folder.
    EXPECT_EQ(GetFileAttributesW(u"E:\\Music\\none.mp3"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"E:\\None\\none.mp3"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // Read-only is the absence of every write permission.
    ASSERT_TRUE(SetFileAttributesW(u"E:\\Music\\song.mp3", FILE_ATTRIBUTE_READONLY));
    struct stat st;
    ASSERT_EQ(stat(tree.path("player/Music/song.mp3").c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others; all three must be gone.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(GetFileAttributesW(u"E:\\Music\\song.mp3"), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesW(u"E:\\Music\\song.mp3", FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(stat(tree.path("player/Music/song.mp3").c_str(), &st), 0);
    // Going back to normal must return at least the owner's write bit; what group and others get
    // is left open.
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    // Hidden and system cannot be kept outside FAT volumes; asking is not an error.
    EXPECT_TRUE(SetFileAttributesW(u"E:\\Music", FILE_ATTRIBUTE_HIDDEN));

    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(u"E:\\Music\\song.mp3", GetFileExInfoStandard, &data));
    // "song data" is 9 bytes long, which fits in the low half of the size.
    EXPECT_EQ(data.nFileSizeLow, 9u);
    // FILETIME counts steps of 100 ns, so the nanoseconds of stat are cut to that step before
    // comparing: 123456789 becomes 123456700.
    EXPECT_EQ(talmo::fs::unixNanosFromFileTime(data.ftLastWriteTime),
              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec / 100 * 100);
}

TEST_F(FileOps, DeleteFollowsWindowsRules) {
    tree.file("player/Music/ro.mp3", "r");
    // POSIX unlink looks at the folder's permissions and would remove a file of mode 0444. The
    // refusal expected below therefore has to come from a check of the file's own write bits.
    chmod(tree.path("player/Music/ro.mp3").c_str(), 0444);
    EXPECT_FALSE(DeleteFileW(u"E:\\Music\\ro.mp3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A folder is refused with access denied and not with an error about its type;
    // RemoveDirectoryW is the call for folders.
    EXPECT_FALSE(DeleteFileW(u"E:\\Music"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"E:\\Music\\none"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(u"E:\\None\\none"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(DeleteFileW(u"E:\\MUSIC\\Song.MP3"));
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/Music/song.mp3")));
}

TEST_F(FileOps, FoldersAreMadeAndRemoved) {
    EXPECT_TRUE(CreateDirectoryW(u"E:\\New", nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("player/New")));
    // On a case-sensitive file system mkdir would gladly make a second folder called new, so the
    // clash with New must be found by a lookup that ignores case.
    EXPECT_FALSE(CreateDirectoryW(u"E:\\new", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Just the last level is created. A does not exist, so the call fails instead of making both.
    EXPECT_FALSE(CreateDirectoryW(u"E:\\A\\B", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(RemoveDirectoryW(u"E:\\Music"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryW(u"E:\\Music\\song.mp3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // Removes the folder made as New at the top of the test, which also shows that the failed
    // calls between left it alone.
    EXPECT_TRUE(RemoveDirectoryW(u"E:\\NEW"));
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/New")));
}

TEST_F(FileOps, CopyKeepsDataTimeAndNeverLosesTheOldFile) {
    // The last argument TRUE means fail if the target exists; FALSE, used further down, allows
    // replacing it.
    ASSERT_TRUE(CopyFileW(u"E:\\Music\\song.mp3", u"E:\\Empty\\copy.mp3", TRUE));
    // cmp prints nothing when the files are equal, so the echo supplies the one output that counts
    // as success.
    EXPECT_EQ(fstest::run("cmp '" + tree.path("player/Music/song.mp3") + "' '" +
                          tree.path("player/Empty/copy.mp3") + "' && echo same"),
              "same\n");
    struct stat a, b;
    stat(tree.path("player/Music/song.mp3").c_str(), &a);
    stat(tree.path("player/Empty/copy.mp3").c_str(), &b);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);

    tree.file("player/Empty/other.mp3", "other");
    // COPY.mp3 names the existing copy.mp3. Without the lookup ignoring case, this would make a
    // second file instead of failing.
    EXPECT_FALSE(CopyFileW(u"E:\\Empty\\other.mp3", u"E:\\Empty\\COPY.mp3", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(tree.read("player/Empty/copy.mp3"), "song data");

    // Replacing: a new file renamed over the old one, in the old one's name.
    const ino_t before = inode("player/Empty/copy.mp3");
    ASSERT_TRUE(CopyFileW(u"E:\\Empty\\other.mp3", u"E:\\Empty\\COPY.mp3", FALSE));
    EXPECT_EQ(tree.read("player/Empty/copy.mp3"), "other");
    // A truncate and rewrite would keep the inode, and a failure halfway would then cost the old
    // data. A new inode shows that the finished file took the old one's place.
    EXPECT_NE(inode("player/Empty/copy.mp3"), before);
    // Covers two things at once: no temporary file is left, and no entry spelled COPY.mp3 has
    // appeared.
    EXPECT_TRUE(extras("player/Empty", {"copy.mp3", "other.mp3"}).empty());

    // Permission to replace does not extend to a read-only target. A POSIX rename over it would
    // succeed, so the mode has to be checked beforehand.
    chmod(tree.path("player/Empty/copy.mp3").c_str(), 0444);
    EXPECT_FALSE(CopyFileW(u"E:\\Music\\song.mp3", u"E:\\Empty\\copy.mp3", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Source and target are the same file. The copy is refused as a sharing violation, before
    // anything is replaced.
    EXPECT_FALSE(CopyFileW(u"E:\\Empty\\other.mp3", u"E:\\Empty\\other.mp3", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(CopyFileW(u"E:\\Music\\none.mp3", u"E:\\Empty\\x.mp3", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyFileW(u"E:\\Music\\song.mp3", u"E:\\None\\x.mp3", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CopyFileW(u"E:\\Music", u"E:\\Empty\\x", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Records what a copy reports to its callback, and can stop the copy after a set number of calls.
// The copy hands the object back as the untyped data pointer, so the pointer passed with
// CALLBACK_FN must be a Progress that outlives the copy.
struct Progress {
    std::vector<DWORD> reasons;
    std::vector<LONGLONG> done;
    LONGLONG total = 0;
    // Number of calls allowed to continue; the one after them cancels. With 2, the third call
    // finds three reasons recorded and answers cancel. A negative value lets the copy run to its
    // end.
    int cancelAfter = -1;
    static DWORD CALLBACK_FN(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER,
                             LARGE_INTEGER, DWORD, DWORD reason, HANDLE, HANDLE, LPVOID data) {
        auto* p = static_cast<Progress*>(data);
        // Recorded before the decision below, so the call that cancels is counted too.
        p->reasons.push_back(reason);
        p->done.push_back(transferred.QuadPart);
        p->total = total.QuadPart;
        if (p->cancelAfter >= 0 && static_cast<int>(p->reasons.size()) > p->cancelAfter)
            return PROGRESS_CANCEL;
        return PROGRESS_CONTINUE;
    }
};

TEST_F(FileOps, CopyReportsProgressAndCanBeCancelled) {
    // 3.5 MiB, which is 3670016 bytes. Pieces of at most 1 MiB need four calls for this, the last
    // one for the remaining half.
    const std::string big(3 * 1024 * 1024 + 512 * 1024, 'x');
    tree.file("player/big.bin", big);
    Progress p;
    ASSERT_TRUE(CopyFileExW(u"E:\\big.bin", u"E:\\Empty\\big.bin", Progress::CALLBACK_FN, &p,
                            nullptr, COPY_FILE_FAIL_IF_EXISTS));
    ASSERT_GE(p.reasons.size(), 5u);  // the start, then one call per MiB at least
    EXPECT_EQ(p.reasons[0], CALLBACK_STREAM_SWITCH);
    // All calls but the first must report a finished chunk, hence the size less one.
    EXPECT_EQ(std::count(p.reasons.begin(), p.reasons.end(), CALLBACK_CHUNK_FINISHED),
              static_cast<long>(p.reasons.size() - 1));
    EXPECT_EQ(p.done.front(), 0);
    EXPECT_EQ(p.done.back(), static_cast<LONGLONG>(big.size()));
    EXPECT_EQ(p.total, static_cast<LONGLONG>(big.size()));
    // The transferred count may never step back. Together with the first value 0 and the last
    // value equal to the size, this covers the whole course of the copy.
    EXPECT_TRUE(std::is_sorted(p.done.begin(), p.done.end()));

    // A cancelled copy leaves the old destination as it was and no partial file.
    tree.file("player/Empty/keep.bin", "old");
    Progress c;
    // The start call and the first chunk pass, the third call cancels. By then data has been
    // written, so the checks below also cover clearing away a partial file.
    c.cancelAfter = 2;
    EXPECT_FALSE(
        CopyFileExW(u"E:\\big.bin", u"E:\\Empty\\keep.bin", Progress::CALLBACK_FN, &c, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_ABORTED));
    EXPECT_EQ(tree.read("player/Empty/keep.bin"), "old");
    EXPECT_TRUE(extras("player/Empty", {"big.bin", "keep.bin"}).empty());

    // The flag is already set when the copy starts and there is no callback, so the flag alone
    // must stop it.
    BOOL cancel = TRUE;
    EXPECT_FALSE(CopyFileExW(u"E:\\big.bin", u"E:\\Empty\\keep.bin", nullptr, nullptr, &cancel, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_ABORTED));
    EXPECT_EQ(tree.read("player/Empty/keep.bin"), "old");
}

TEST_F(FileOps, AFailedWriteKeepsTheOldFile) {
    // A file-size limit stands in for a full disk: the write fails halfway.
    tree.file("player/big.bin", std::string(256 * 1024, 'y'));
    tree.file("player/Empty/keep.bin", "old contents");
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is the error the copy has to handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered, to 64 KiB against a source of 256 KiB. The hard limit stays,
    // so the old value can be set again without special rights.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    BOOL ok = CopyFileW(u"E:\\big.bin", u"E:\\Empty\\keep.bin", FALSE);
    // Taken before the limit is restored and before any check runs, so that nothing in between can
    // alter it. The limit goes back first because it would also apply to files the test program
    // itself writes.
    DWORD err = GetLastError();
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(tree.read("player/Empty/keep.bin"), "old contents");
    EXPECT_TRUE(extras("player/Empty", {"keep.bin"}).empty());
}

// Files that must change together are renamed one right after another: each pair is checked
// when it is added, and one that could not be renamed is not.
TEST_F(FileOps, OrderedRenamesCheckEachPairWhenItIsAdded) {
    tree.file("player/DB/DB.hdr", "old header");
    tree.file("player/DB/DB_A.idx", "old a");
    tree.file("player/Aside/DB.hdr", "new header");
    tree.file("player/Aside/DB_A.idx", "new a");
    tree.file("player/Aside/DB_B.idx", "new b");
    tree.file("player/DB/locked.idx", "locked");
    chmod(tree.path("player/DB/locked.idx").c_str(), 0444);
    talmo::fs::OrderedRenames renames;
    // Each row is a pair that Add must refuse, with the error it must leave. The text in what
    // appears in the failure message through SCOPED_TRACE.
    const struct {
        const char* what;
        const char16_t* from;
        const char16_t* to;
        DWORD error;
    } refused[] = {
        {"a source missing", u"E:\\Aside\\none.idx", u"E:\\DB\\DB_A.idx", ERROR_FILE_NOT_FOUND},
        {"a read-only target", u"E:\\Aside\\DB_A.idx", u"E:\\DB\\locked.idx", ERROR_ACCESS_DENIED},
        {"a folder as target", u"E:\\Aside\\DB_A.idx", u"E:\\Music", ERROR_ACCESS_DENIED},
        {"a folder as source", u"E:\\Aside", u"E:\\DB\\DB_A.idx", ERROR_ACCESS_DENIED},
        {"a missing target folder", u"E:\\Aside\\DB_A.idx", u"E:\\None\\DB_A.idx",
         ERROR_PATH_NOT_FOUND},
    };
    // All refused pairs go to the same object that is used afterwards. A refused pair that stayed
    // in it would show up in the counts returned by Run.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(renames.Add(r.from, r.to));
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(renames.Run(), 0u);  // nothing was added
    EXPECT_EQ(tree.read("player/Aside/DB_A.idx"), "new a");
    // The header first, then the index files, whose targets need not exist yet.
    EXPECT_TRUE(renames.Add(u"E:\\Aside\\DB.hdr", u"E:\\DB\\db.HDR"));
    EXPECT_TRUE(renames.Add(u"E:\\Aside\\DB_A.idx", u"E:\\DB\\DB_A.idx"));
    // DB_B.idx has no counterpart in DB, unlike the two before it, so this pair covers a target
    // that is yet to appear.
    EXPECT_TRUE(renames.Add(u"E:\\Aside\\DB_B.idx", u"E:\\DB\\DB_B.idx"));
    EXPECT_EQ(tree.read("player/DB/DB.hdr"), "old header");  // nothing renamed before Run
    EXPECT_EQ(renames.Run(), 3u);
    EXPECT_EQ(tree.read("player/DB/DB.hdr"), "new header");  // the name keeps its case
    EXPECT_EQ(tree.read("player/DB/DB_A.idx"), "new a");
    EXPECT_EQ(tree.read("player/DB/DB_B.idx"), "new b");
    EXPECT_TRUE(extras("player/Aside", {}).empty());
    EXPECT_EQ(renames.Run(), 0u);  // each pair runs once
    // A source gone between its check and the renames stops the run there.
    tree.file("player/Aside/one", "1");
    tree.file("player/Aside/two", "2");
    EXPECT_TRUE(renames.Add(u"E:\\Aside\\one", u"E:\\DB\\one"));
    EXPECT_TRUE(renames.Add(u"E:\\Aside\\two", u"E:\\DB\\two"));
    // Removed after Add has checked it, so the rename inside Run is the first step that can
    // notice.
    std::filesystem::remove(tree.path("player/Aside/one"));
    // Run returns how many renames were done. The first pair fails, so the count is 0 and the
    // error is that of the failed rename.
    EXPECT_EQ(renames.Run(), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The second pair was fine by itself but comes after the failed one, so its source must still
    // be in place.
    EXPECT_EQ(tree.read("player/Aside/two"), "2");
}

TEST_F(FileOps, MoveRenamesReplacesAndCrossesVolumes) {
    tree.file("player/Music/other.mp3", "other");
    // MoveFileW never replaces a file; replacing needs the flag passed in the next call.
    EXPECT_FALSE(MoveFileW(u"E:\\Music\\song.mp3", u"E:\\Music\\other.mp3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The target is spelled OTHER.mp3, but the file on disk is other.mp3 and keeps that name, as
    // the read below shows.
    EXPECT_TRUE(
        MoveFileExW(u"E:\\Music\\song.mp3", u"E:\\Music\\OTHER.mp3", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(tree.read("player/Music/other.mp3"), "song data");
    // A change of case only renames.
    EXPECT_TRUE(MoveFileW(u"E:\\Music\\other.mp3", u"E:\\Music\\Other.MP3"));
    // Both spellings are tested natively: the new one must exist and the old one must be gone. If
    // the target were taken for an existing file because case is ignored, this move would be
    // refused.
    EXPECT_TRUE(std::filesystem::exists(tree.path("player/Music/Other.MP3")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/Music/other.mp3")));
    EXPECT_TRUE(MoveFileW(u"E:\\Music", u"E:\\Songs"));
    EXPECT_TRUE(std::filesystem::exists(tree.path("player/Songs/Other.MP3")));
    EXPECT_FALSE(MoveFileExW(u"E:\\Songs\\Other.MP3", u"E:\\x", MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Another volume: /dev/shm is a file system of its own on most machines.
    struct stat a, b;
    // The order of the tests matters: the device numbers are read only once both stat calls have
    // succeeded. Without a second file system the rest is skipped, while failures noted above
    // still count.
    if (stat("/dev/shm", &b) != 0 || stat(tree.root().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    fstest::useDrives("E=" + tree.path("player") + ":removable;R=/dev/shm:ramdisk");
    // The process id keeps runs at the same time from using one name in the shared folder.
    std::string name = "talmo-move-" + std::to_string(getpid());
    std::u16string target = u"R:\\" + u(name);
    // Without the flag that allows copying, a move to another volume is refused. MoveFileW further
    // down does the same move by copying and then deleting the source.
    EXPECT_FALSE(MoveFileExW(u"E:\\Songs\\Other.MP3", target.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    // Even MoveFileW does not take a folder across volumes; files alone can be carried over by a
    // copy.
    EXPECT_FALSE(MoveFileW(u"E:\\Songs", target.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_TRUE(MoveFileW(u"E:\\Songs\\Other.MP3", target.c_str()));
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/Songs/Other.MP3")));
    std::error_code ec;
    // 9 bytes is "song data", which followed the file through the replacement and the renames
    // above.
    EXPECT_EQ(std::filesystem::file_size("/dev/shm/" + name, ec), 9u);
    std::filesystem::remove("/dev/shm/" + name, ec);
}

TEST_F(FileOps, ReplaceKeepsTheReplacedFilesAttributes) {
    tree.file("player/Music/new.tmp", "new data");
    // The two files get different modes, 0640 and 0600, so the check below can tell whose mode the
    // result carries.
    ASSERT_EQ(chmod(tree.path("player/Music/song.mp3").c_str(), 0640), 0);
    ASSERT_EQ(chmod(tree.path("player/Music/new.tmp").c_str(), 0600), 0);
    // The arguments are the file to replace, the replacement and the backup. Afterwards the first
    // name holds the new data, the backup holds the old, and the replacement's name is gone.
    ASSERT_TRUE(ReplaceFileW(u"E:\\Music\\song.mp3", u"E:\\Music\\new.tmp", u"E:\\Music\\song.bak",
                             0, nullptr, nullptr));
    struct stat st {};
    ASSERT_EQ(stat(tree.path("player/Music/song.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(tree.read("player/Music/song.mp3"), "new data");
    EXPECT_EQ(tree.read("player/Music/song.bak"), "song data");
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/Music/new.tmp")));

    // Nothing to replace, or a replacement that is missing: both files stay as they are.
    EXPECT_FALSE(
        ReplaceFileW(u"E:\\Music\\none.mp3", u"E:\\Music\\song.bak", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(
        ReplaceFileW(u"E:\\Music\\song.mp3", u"E:\\Music\\none.tmp", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(tree.read("player/Music/song.mp3"), "new data");
}

TEST_F(FileOps, TemporaryNamesAreUniqueAndNew) {
    char16_t tmp[MAX_PATH];
    DWORD len = GetTempPathW(MAX_PATH, tmp);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(tmp[len - 1], u'\\');
    // On success the length leaves out the terminating null; when the buffer is too short the
    // result includes it, hence len + 1.
    EXPECT_EQ(GetTempPathW(2, tmp), len + 1);  // too short: the size needed

    char16_t a[MAX_PATH], b[MAX_PATH];
    // With 0 as the number the function picks one itself and creates the file, so two calls in a
    // row cannot get the same name. Of the prefix tlmx, three characters are used, as the check
    // for tlm below expects.
    UINT na = GetTempFileNameW(u"E:\\Empty", u"tlmx", 0, a);
    UINT nb = GetTempFileNameW(u"E:\\Empty", u"tlmx", 0, b);
    ASSERT_NE(na, 0u);
    ASSERT_NE(nb, 0u);
    EXPECT_NE(std::u16string(a), std::u16string(b));
    EXPECT_TRUE(std::u16string(a).starts_with(u"E:\\Empty\\tlm"));
    EXPECT_TRUE(std::u16string(a).ends_with(u".tmp"));
    EXPECT_EQ(GetFileAttributesW(a), FILE_ATTRIBUTE_NORMAL);
    // With a number given only the name is formed.
    EXPECT_EQ(GetTempFileNameW(u"E:\\Empty", u"ab", 0x1F, a), 0x1Fu);
    EXPECT_EQ(std::u16string(a), u"E:\\Empty\\ab1F.tmp");
    EXPECT_EQ(GetFileAttributesW(a), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetTempFileNameW(u"E:\\None", u"ab", 0, a), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // A folder named in another case: the file is made in the real folder, and the name
    // returned opens it.
    char16_t c[MAX_PATH];
    // The folder is given with a trailing backslash here, which must not be doubled in the result.
    ASSERT_NE(GetTempFileNameW(u"E:\\EMPTY\\", u"cs", 0, c), 0u);
    std::u16string name(c);
    EXPECT_TRUE(name.starts_with(u"E:\\EMPTY\\cs")) << talmo::toUtf8(name);
    EXPECT_EQ(GetFileAttributesW(c), FILE_ATTRIBUTE_NORMAL);
    // The returned name keeps the caller's spelling EMPTY, so the leaf is cut off and looked for
    // in the real folder Empty.
    const std::string leaf = talmo::toUtf8(name.substr(name.rfind(u'\\') + 1));
    struct stat st;
    EXPECT_EQ(stat(tree.path("player/Empty/" + leaf).c_str(), &st), 0) << leaf;
    // A prefix holding a separator still names a file under the folder.
    char16_t d[MAX_PATH];
    tree.dir("player/Empty/sub");
    ASSERT_NE(GetTempFileNameW(u"E:\\Empty", u"SUB\\x", 0, d), 0u);
    EXPECT_EQ(GetFileAttributesW(d), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileOps, CRuntimeStreamsUseTheSamePaths) {
    FILE* f = _wfopen(u"E:\\Music\\new.bin", u"wb");
    ASSERT_NE(f, nullptr);
    fwrite("abcdef", 1, 6, f);
    fclose(f);
    f = _wfopen(u"E:\\MUSIC\\NEW.BIN", u"rt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(_filelengthi64(_fileno(f)), 6);
    EXPECT_EQ(_fseeki64(f, 0, SEEK_END), 0);
    EXPECT_EQ(_ftelli64(f), 6);
    EXPECT_EQ(_filelengthi64(_fileno(f)), 6) << "the length does not move the position";
    EXPECT_EQ(_ftelli64(f), 6);
    fclose(f);
    // errno is cleared before the calls that must set it, since a successful call need not reset
    // it and an old value could pass for the expected one.
    errno = 0;
    EXPECT_EQ(_filelengthi64(-1), -1);
    EXPECT_EQ(errno, EBADF);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_EQ(_filelengthi64(pipeEnds[0]), -1) << "a pipe has no length";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    errno = 0;
    EXPECT_EQ(_wfopen(u"E:\\Music\\none.bin", u"rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Q: is not in the drive map, so the path leads nowhere and the open must fail instead of
    // making up a native path.
    EXPECT_EQ(_wfopen(u"Q:\\x", u"rb"), nullptr);
    FILE* g = nullptr;
    // This form returns an error number, with 0 for success, and hands the stream back through its
    // first argument.
    EXPECT_EQ(_wfopen_s(&g, u"E:\\Music\\new.bin", u"rb"), 0);
    ASSERT_NE(g, nullptr);
    fclose(g);
    EXPECT_EQ(_wrename(u"E:\\Music\\new.bin", u"E:\\Music\\song.mp3"), -1);  // no replacing
    // Succeeds only if the refused rename above left new.bin where it was.
    EXPECT_EQ(_wremove(u"E:\\Music\\new.bin"), 0);
}

TEST_F(FileOps, CRuntimeRewritesReplaceTheFileWhenClosed) {
    FILE* f = _wfopen(u"E:\\Music\\song.mp3", u"wb");
    ASSERT_NE(f, nullptr);
    fputs("rewritten", f);
    fflush(f);
    // The flush has pushed the text out of the stream's buffer, yet the name still shows the old
    // data: writing goes to another file until fclose puts it in place.
    EXPECT_EQ(tree.read("player/Music/song.mp3"), "song data");  // still the old one
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    // Overwrites the first letter, turning rewritten into Rewritten. This shows that the stream
    // can seek back and change data before the file is put in place.
    fputs("R", f);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(tree.read("player/Music/song.mp3"), "Rewritten");
    EXPECT_TRUE(extras("player/Music", {"song.mp3"}).empty());

    // A stream that could not write everything leaves the old file.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Opened while the old limit still holds, so it is the writing that fails and not the opening.
    f = _wfopen(u"E:\\Music\\song.mp3", u"w");
    ASSERT_NE(f, nullptr);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string big(65536, 'q');
    // The result is not checked, because buffering decides whether the error shows here or later.
    // What counts is that fclose reports it and does not replace the file.
    fwrite(big.data(), 1, big.size(), f);
    int rc = fclose(f);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(tree.read("player/Music/song.mp3"), "Rewritten");
    EXPECT_TRUE(extras("player/Music", {"song.mp3"}).empty());
}

TEST_F(FileOps, ErrnoValuesMapToWin32) {
    struct Map {
        int err;
        DWORD win;
    };
    // A wrong mapping would surface as a wrong GetLastError far from its cause; here each pair is
    // checked directly, with the errno value printed on failure.
    const Map cases[] = {{ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},
                         {EACCES, ERROR_ACCESS_DENIED},    {EEXIST, ERROR_ALREADY_EXISTS},
                         {ENOSPC, ERROR_DISK_FULL},        {EROFS, ERROR_WRITE_PROTECT},
                         {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}, {EXDEV, ERROR_NOT_SAME_DEVICE},
                         {ENOMEDIUM, ERROR_NOT_READY},     {EFBIG, ERROR_FILE_TOO_LARGE}};
    for (const auto& m : cases)
        EXPECT_EQ(talmo::fs::win32FromErrno(m.err), m.win) << m.err;
    // The Unix epoch lies 11644473600 seconds after the start of 1601, where FILETIME begins. In
    // steps of 100 ns that is 116444736000000000, put together below from the two 32-bit halves.
    const FILETIME ft = talmo::fs::fileTimeFromUnix(0, 0);
    EXPECT_EQ((std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);
}

}  // namespace

namespace {

TEST_F(FileOps, PseudoFileSystemsAreTold) {
    EXPECT_FALSE(talmo::fs::isVirtualFileSystem(*talmo::fs::toWindows(tree.path("player"))));
    // Looks for an entry inside /proc, since the bare folder can exist with nothing mounted on it.
    // The same goes for /sys below.
    if (std::filesystem::exists("/proc/self")) {
        EXPECT_TRUE(talmo::fs::isVirtualFileSystem(u"C:\\proc"));
    }
    if (std::filesystem::exists("/sys/kernel")) {
        EXPECT_TRUE(talmo::fs::isVirtualFileSystem(u"C:\\sys"));
    }
    // A path that does not exist answers false, so the result alone does not prove that the folder
    // is there.
    EXPECT_FALSE(talmo::fs::isVirtualFileSystem(u"C:\\no such folder"));
}

TEST_F(FileOps, CacheFilesAreNewPrivateAndFewInAPrivateFolder) {
    const std::string cache = tree.path("cache");
    const char* old = getenv("XDG_CACHE_HOME");
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    const std::string saved = old ? old : "";
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    std::vector<std::u16string> made;
    for (char c : {'a', 'b', 'c'}) {
        // One byte of data each, with 2 as the number of files to keep. The third call therefore
        // has to remove one of the earlier two.
        made.push_back(talmo::fs::writeCacheFile("pic-", "png", &c, 1, 2));
        ASSERT_FALSE(made.back().empty());
    }
    EXPECT_NE(made[0], made[1]);
    struct stat st {};
    ASSERT_EQ(stat((cache + "/talmo").c_str(), &st), 0);
    // The cache folder did not exist before, so this is the mode given by the code that made it:
    // the owner alone may enter. The file inside is checked for 0600 in the same way.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto last = talmo::fs::toNative(made[2]);
    ASSERT_TRUE(last);
    ASSERT_EQ(stat(last->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 1);
    // At most two of the prefix remain, the newest among them.
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(cache + "/talmo")) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(std::filesystem::exists(*last));
    // Names with a separator are refused.
    char c = 'x';
    EXPECT_TRUE(talmo::fs::writeCacheFile("pic-", "../png", &c, 1, 2).empty());
    EXPECT_TRUE(talmo::fs::writeCacheFile("../pic-", "png", &c, 1, 2).empty());
    // An unset variable and an empty one were both saved as an empty string, and both are restored
    // as unset.
    if (saved.empty())
        unsetenv("XDG_CACHE_HOME");
    else
        setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

TEST_F(FileOps, PrivateFoldersAreNewAndTheCallersAlone) {
    tree.dir("player/cache");
    // The parent is given once with a trailing backslash and once without; both must lead to a
    // folder directly inside it.
    const std::u16string a = talmo::fs::createPrivateFolder(u"E:\\cache\\", "thub-");
    const std::u16string b = talmo::fs::createPrivateFolder(u"E:\\cache", "thub-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    // rfind with position 0 looks at the very start of the string and nowhere else, so a result of
    // 0 means that a begins with this text.
    EXPECT_EQ(a.rfind(u"E:\\cache\\thub-", 0), 0u) << fstest::n(a);
    const auto native = talmo::fs::toNative(a);
    ASSERT_TRUE(native);
    struct stat st {};
    // lstat does not follow links, so a link to a folder would fail the check that follows.
    ASSERT_EQ(lstat(native->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Failure is told by an empty string, both for a prefix that would climb out of the parent and
    // for a parent that does not exist.
    EXPECT_TRUE(talmo::fs::createPrivateFolder(u"E:\\cache", "../x").empty());
    EXPECT_TRUE(talmo::fs::createPrivateFolder(u"E:\\missing", "thub-").empty());
    EXPECT_TRUE(talmo::fs::removeTree(a));
    EXPECT_FALSE(std::filesystem::exists(*native));
}

// Each per-user folder follows its variable, falls back below HOME, and is made the user's alone
// even where an older program left it open to others.
TEST_F(FileOps, PerUserFoldersArePrivateAndFollowTheirVariables) {
    // One per-user folder: the variable that names its base, the path below HOME used when that is
    // unset, and the function under test.
    struct Case {
        const char* variable;
        const char* fallback;
        std::string (*folder)();
    };
    const Case cases[] = {{"XDG_DATA_HOME", ".local/share", &talmo::fs::dataFolder},
                          {"XDG_CACHE_HOME", ".cache", &talmo::fs::cacheFolder},
                          {"XDG_STATE_HOME", ".local/state", &talmo::fs::stateFolder}};
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const char* old = getenv(c.variable);
        const std::string saved = old ? old : "";
        const std::string set = tree.path(std::string("set-") + c.variable);
        setenv(c.variable, set.c_str(), 1);
        std::filesystem::create_directories(set + "/talmo");
        // The folder is made beforehand with 0755, open to others, so the function has to tighten
        // an existing folder and not merely create a new one correctly.
        std::filesystem::permissions(set + "/talmo", std::filesystem::perms(0755));
        // Must come before the stat below, because it is this call that changes the mode to 0700.
        EXPECT_EQ(c.folder(), set + "/talmo");
        struct stat st {};
        ASSERT_EQ(stat((set + "/talmo").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        unsetenv(c.variable);
        // HOME points into the tree while the fallback is tested, so the user's real folders are
        // not touched. It is put back in each round, before the next variable is tried.
        setenv("HOME", tree.path("home").c_str(), 1);
        EXPECT_EQ(c.folder(), tree.path("home") + "/" + c.fallback + "/talmo");
        setenv("HOME", savedHome.c_str(), 1);
        if (saved.empty())
            unsetenv(c.variable);
        else
            setenv(c.variable, saved.c_str(), 1);
    }
}

TEST_F(FileOps, StateFilesAppendPrivatelyAndNeverFollowALink) {
    const std::string state = tree.path("state");
    const char* old = getenv("XDG_STATE_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    ASSERT_TRUE(talmo::fs::appendStateFile("x.log", "ab", 2));
    // Two bytes after two bytes: a size of 4 below shows that the second call appended, where
    // rewriting would have left 2.
    ASSERT_TRUE(talmo::fs::appendStateFile("x.log", "c\n", 2));
    struct stat st {};
    ASSERT_EQ(stat((state + "/talmo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((state + "/talmo/x.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4);
    // A link put where the log goes is not written through; the target stays as it was.
    tree.file("target", "keep");
    // The folder state/talmo exists by now because the first append created it; the link could not
    // be made earlier.
    std::filesystem::create_symlink(tree.path("target"), state + "/talmo/y.log");
    EXPECT_FALSE(talmo::fs::appendStateFile("y.log", "zz", 2));
    // The target holds the 4 bytes of "keep"; writing through the link would have made it 6.
    EXPECT_EQ(std::filesystem::file_size(tree.path("target")), 4u);
    EXPECT_FALSE(talmo::fs::appendStateFile("../x.log", "zz", 2));
    if (saved.empty())
        unsetenv("XDG_STATE_HOME");
    else
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace

namespace {

// Opens one end of a copy. For writing the file must be new, so a leftover target makes the open
// fail; for reading it must exist. Sharing for reading lets the same file be opened for reading
// twice, which the test below relies on. The caller closes the handle.
HANDLE openForCopy(const std::u16string& path, bool write) {
    return CreateFileW(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ, nullptr, write ? CREATE_NEW : OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The kernel copy and the buffered one (another file system) give the same bytes, in pieces
// that follow each other, and stop at the source's end.
TEST_F(FileOps, FileDataIsCopiedInPiecesAndForcedToTheDisk) {
    // 3 MiB and 5 bytes, so that the size is no multiple of the 1 MiB asked for per call and the
    // copy has to deal with a short last piece.
    std::string data((3u << 20) + 5, '\0');
    // Neighbouring bytes differ (7, 138, 13 and so on), so a piece shifted by a byte or left as
    // zeros shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    tree.file("player/source.bin", data);
    // Another file system where there is one (a tmpfs), for the buffered path.
    std::string shm = "/dev/shm/talmo-copy-" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::create_directories(shm, ec);
    // Without /dev/shm the second target is a folder in the tree. The bytes are still checked, but
    // then both targets may be on one file system.
    if (ec) {
        shm = tree.path("other");
        std::filesystem::create_directories(shm);
    }
    fstest::useDrives("E=" + tree.path("player") + ":removable;F=" + shm + ":removable");
    struct Case {
        const char16_t* target;
        std::string native;
    };
    const Case cases[] = {{u"E:\\copy.bin", tree.path("player/copy.bin")},
                          {u"F:\\copy.bin", shm + "/copy.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(n(c.target));
        HANDLE in = openForCopy(u"E:\\source.bin", false);
        HANDLE out = openForCopy(c.target, true);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        std::uint64_t copied = 0;
        // Each call continues where the last one stopped and returns the number of bytes copied, 0
        // at the source's end or -1 on failure. Both end the loop; after a failure the total
        // checked below falls short.
        for (long long got; (got = talmo::fs::copyFileData(in, out, 1u << 20)) > 0;) {
            // copied is still the offset at which this piece begins, so it must be raised only
            // after the call.
            EXPECT_TRUE(
                talmo::fs::startFileWriteback(out, copied, static_cast<std::uint64_t>(got)));
            copied += static_cast<std::uint64_t>(got);
        }
        EXPECT_EQ(copied, data.size());
        // Asking again at the end gives 0 once more and is not an error.
        EXPECT_EQ(talmo::fs::copyFileData(in, out, 10), 0);
        EXPECT_TRUE(talmo::fs::flushFileData(out));
        CloseHandle(in);
        CloseHandle(out);
        std::ifstream f(c.native, std::ios::binary);
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == data);
    }
    std::filesystem::remove_all(shm);
    // A handle opened for reading only is refused as the copy's target.
    HANDLE in = openForCopy(u"E:\\source.bin", false);
    HANDLE again = openForCopy(u"E:\\source.bin", false);
    EXPECT_EQ(talmo::fs::copyFileData(in, again, 10), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(in);
    CloseHandle(again);
    EXPECT_FALSE(talmo::fs::flushFileData(INVALID_HANDLE_VALUE));
}

// A full volume is told as such (the transfer reports its cause from it).
TEST_F(FileOps, AFullVolumeStopsTheCopyWithDiskFull) {
    // 256 KiB for a volume of 64 KiB, so the copy cannot fit whatever the size of its pieces.
    tree.file("player/big.bin", std::string(256 * 1024, 'z'));
    tree.dir("small");
    int status = -1;
    // Mounting needs rights that a normal user lacks. The shell's error text is dropped, and the
    // exit status decides whether the test is skipped.
    fstest::run("mount -t tmpfs -o size=64k tmpfs '" + tree.path("small") + "' 2>/dev/null",
                &status);
    if (status != 0) GTEST_SKIP() << "no tmpfs mount here";
    fstest::useDrives("E=" + tree.path("player") + ":removable;F=" + tree.path("small") +
                      ":removable");
    HANDLE in = openForCopy(u"E:\\big.bin", false);
    HANDLE out = openForCopy(u"F:\\big.bin", true);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    // The volume may take part of the data first, but the call must still end in -1 with the
    // cause, not in a short count that looks like progress.
    EXPECT_EQ(talmo::fs::copyFileData(in, out, 256 * 1024), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // Both handles are closed before the unmount, which would fail as busy while a file on the
    // volume is open.
    CloseHandle(in);
    CloseHandle(out);
    fstest::run("umount '" + tree.path("small") + "'", &status);
}
