#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/ioctl.h"
#include "win/whole_reads.h"

using fstest::n;
using fstest::u;

namespace {

// Begins each test with a player holding one 12-byte file and one empty folder; several tests
// compare the folder's listing with exactly these two names.
class FileHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("player/old.dat", "old contents");
        tree.dir("player/Folder");
        fstest::useDrives("E=" + tree.path("player") + ":removable");
    }
    // Passes no security attributes and no template file. Access, sharing and disposition stay
    // explicit at each call because they are what most of the tests vary.
    HANDLE open(const char16_t* path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    }
    // Directory order is unspecified, so the names are sorted before they are compared. Since the
    // listing includes hidden names, a temporary file left behind by a replacement makes the
    // comparison fail.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tree.path("player")))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fstest::TempTree tree;
};

// Bytes one reader kept of a file serve the next reader of that very file once, and never a
// reader of the file written to since, nor of another file put under its name.
TEST_F(FileHandles, AWholeReadKeptServesTheNextReaderOfTheSameFileOnly) {
    const auto bytesOf = [](const std::string& text) {
        return std::make_shared<const talmo::fs::ByteBuffer>(text.begin(), text.end());
    };
    const auto reader = [&] {
        return open(u"E:\\old.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    OPEN_EXISTING);
    };
    // What happens to the file between the reader that keeps its bytes and the reader that asks
    // for them.
    enum Then { Nothing, Written, Replaced };
    struct Case {
        const char* what;
        Then then;
        bool given;
    } cases[] = {{"unchanged", Nothing, true},
                 {"written since", Written, false},
                 {"another file under its name", Replaced, false}};
    // The rows run on one file in order. The second leaves "OLD contents" on the disk, still 12
    // bytes, so the third can keep the 12-byte text again without being turned away for its
    // length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier row kept would otherwise still be there to be handed out in this one.
        talmo::fs::forgetWholeReads();
        HANDLE first = reader();
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        talmo::fs::keepWholeRead(first, bytesOf("old contents"));
        CloseHandle(first);
        if (c.then == Written) {
            HANDLE w = open(u"E:\\old.dat", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
            ASSERT_NE(w, INVALID_HANDLE_VALUE);
            DWORD done = 0;
            ASSERT_TRUE(WriteFile(w, "OLD", 3, &done, nullptr));  // the same size
            CloseHandle(w);
        } else if (c.then == Replaced) {
            // "new contents" is 12 bytes long as well, so the size cannot tell the two files
            // apart; the change has to be noticed by some other property of the file.
            tree.file("player/other.dat", "new contents");
            ASSERT_TRUE(MoveFileExW(u"E:\\other.dat", u"E:\\old.dat", MOVEFILE_REPLACE_EXISTING));
        }
        HANDLE next = reader();
        ASSERT_NE(next, INVALID_HANDLE_VALUE);
        // The bytes are asked for through a new handle, opened after the change, so the match has
        // to be made on the file and not on the handle value that kept them.
        const talmo::fs::WholeBytes given = talmo::fs::takeWholeRead(next);
        EXPECT_EQ(given != nullptr, c.given);
        if (given) EXPECT_EQ(std::string(given->begin(), given->end()), "old contents");
        // Taking the bytes uses them up: even where the first call gave them, a second call on the
        // same handle gets null.
        EXPECT_EQ(talmo::fs::takeWholeRead(next), nullptr) << "given twice";
        CloseHandle(next);
    }
    // Bytes of another length than the file's are not kept.
    HANDLE h = reader();
    // Five bytes are offered for a 12-byte file. Keeping them would give the next reader a
    // truncated file.
    talmo::fs::keepWholeRead(h, bytesOf("short"));
    EXPECT_EQ(talmo::fs::takeWholeRead(h), nullptr);
    CloseHandle(h);
}

// Runs the dispositions against present, missing and unreachable names, and checks the last error
// on success too, since callers of OPEN_ALWAYS learn from it whether the file was there before.
TEST_F(FileHandles, DispositionsFollowWindows) {
    struct Case {
        const char16_t* path;
        DWORD disposition;
        DWORD access;
        DWORD error;  // the last error after the call (also on success)
        bool ok;
    };
    // The rows share one folder, so each new file has its own name. OLD.DAT must find old.dat, as
    // names ignore case on Windows. TRUNCATE_EXISTING without write access is a bad parameter, a
    // folder opened without backup semantics is denied, and a missing parent folder or drive gives
    // "path not found" instead of "file not found".
    const Case cases[] = {
        {u"E:\\old.dat", CREATE_NEW, GENERIC_WRITE, ERROR_FILE_EXISTS, false},
        {u"E:\\none.dat", OPEN_EXISTING, GENERIC_READ, ERROR_FILE_NOT_FOUND, false},
        {u"E:\\None\\x.dat", CREATE_ALWAYS, GENERIC_WRITE, ERROR_PATH_NOT_FOUND, false},
        {u"E:\\OLD.DAT", OPEN_EXISTING, GENERIC_READ, ERROR_SUCCESS, true},
        {u"E:\\old.dat", OPEN_ALWAYS, GENERIC_READ, ERROR_ALREADY_EXISTS, true},
        {u"E:\\new1.dat", OPEN_ALWAYS, GENERIC_WRITE, ERROR_SUCCESS, true},
        {u"E:\\new2.dat", CREATE_NEW, GENERIC_WRITE, ERROR_SUCCESS, true},
        {u"E:\\new3.dat", CREATE_ALWAYS, GENERIC_WRITE, ERROR_SUCCESS, true},
        {u"E:\\old.dat", TRUNCATE_EXISTING, GENERIC_READ, ERROR_INVALID_PARAMETER, false},
        {u"E:\\Folder", OPEN_EXISTING, GENERIC_READ, ERROR_ACCESS_DENIED, false},
        {u"Q:\\x", OPEN_EXISTING, GENERIC_READ, ERROR_PATH_NOT_FOUND, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(n(c.path));
        // A marker no row expects. Rows that want ERROR_SUCCESS therefore pass only if the call
        // itself clears the last error, not if it merely leaves it alone.
        SetLastError(0xDEAD);
        HANDLE h = open(c.path, c.access, FILE_SHARE_READ, c.disposition);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
    EXPECT_TRUE(std::filesystem::exists(tree.path("player/new2.dat")));
}

// Follows a file from private to shared: created with narrow bits, checked after closing, then
// opened up with setFileMode.
TEST_F(FileHandles, AModeGivenAtCreationKeepsOthersOutUntilTheFileIsShared) {
    auto modeOf = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(stat(tree.path(std::string("player/") + name).c_str(), &st), 0) << name;
        return st.st_mode & 0777;
    };
    // A fixed umask makes the expected bits predictable: 0666 less 022 gives 0644. The umask
    // belongs to the process, so the earlier one is kept and restored at the end.
    const mode_t mask = umask(022);
    const mode_t oldBits = modeOf("old.dat");
    HANDLE h = talmo::fs::createFileWithMode(u"E:\\private.dat", GENERIC_WRITE, 0, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, 0600);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(modeOf("private.dat"), 0600u);
    h = talmo::fs::createFileWithMode(u"E:\\private-ro.dat", GENERIC_WRITE, 0, CREATE_NEW,
                                      FILE_ATTRIBUTE_READONLY, 0600);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    // The read-only attribute takes the write bits out of the mode asked for: 0600 becomes 0400.
    EXPECT_EQ(modeOf("private-ro.dat"), 0400u);
    // An existing file keeps its bits, as with CreateFileW.
    h = talmo::fs::createFileWithMode(u"E:\\old.dat", GENERIC_WRITE, 0, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, 0600);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(modeOf("old.dat"), oldBits);

    // Shared: the bits of any new file, less the umask; read-only stays read-only.
    EXPECT_TRUE(talmo::fs::setFileMode(u"E:\\PRIVATE.DAT", 0666));
    EXPECT_EQ(modeOf("private.dat"), 0644u);
    EXPECT_TRUE(talmo::fs::setFileMode(u"E:\\private-ro.dat", 0666));
    // Sharing a read-only file widens who may read it but gives no write bit back: 0666 without
    // its write bits is 0444, and the umask 022 takes nothing more away.
    EXPECT_EQ(modeOf("private-ro.dat"), 0444u);
    EXPECT_FALSE(talmo::fs::setFileMode(u"E:\\none.dat", 0666));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    umask(mask);
}

TEST_F(FileHandles, OpeningTheEntryItselfNeverWritesThroughALink) {
    // A list the program keeps on the player, replaced by a link to a file of the computer: an
    // open that asks for the entry itself must not reach the file the link leads to.
    tree.file("outside/victim.txt", "victim");
    // The control case: an ordinary file must still open and take writes when the flag is given.
    tree.file("player/plain.txt", "plain");
    ASSERT_EQ(symlink(tree.path("outside/victim.txt").c_str(), tree.path("player/list").c_str()),
              0);
    // A FIFO with no writer blocks a plain open for reading, so a wrong implementation would hang
    // here instead of failing.
    ASSERT_EQ(mkfifo(tree.path("player/fifo").c_str(), 0600), 0);
    struct Case {
        const char16_t* path;
        DWORD access, disposition;
        DWORD error;  // 0: opens
    } cases[] = {
        {u"E:\\list", GENERIC_WRITE, OPEN_EXISTING, ERROR_STOPPED_ON_SYMLINK},
        {u"E:\\list", GENERIC_READ, OPEN_EXISTING, ERROR_STOPPED_ON_SYMLINK},
        {u"E:\\list", GENERIC_WRITE, OPEN_ALWAYS, ERROR_STOPPED_ON_SYMLINK},
        {u"E:\\list", GENERIC_WRITE, CREATE_ALWAYS, ERROR_STOPPED_ON_SYMLINK},
        {u"E:\\list", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_STOPPED_ON_SYMLINK},
        {u"E:\\fifo", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},  // and never blocks
        {u"E:\\plain.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0},
    };
    // Every row passes FILE_FLAG_OPEN_REPARSE_POINT. The link rows cover the dispositions that
    // could create or empty a file, because a followed link would do its damage at the open,
    // before any write.
    for (const Case& c : cases) {
        SCOPED_TRACE(n(c.path) + " " + std::to_string(c.disposition));
        HANDLE h = open(c.path, c.access, FILE_SHARE_READ, c.disposition,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (c.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            // A distance of zero from FILE_END puts the position after the last byte, so "plain"
            // becomes "plain+" and nothing is overwritten.
            LARGE_INTEGER end{};
            ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_END));
            DWORD put = 0;
            EXPECT_TRUE(WriteFile(h, "+", 1, &put, nullptr));
            CloseHandle(h);
        }
        // Reached with a valid handle when a refused open succeeded after all; closing it keeps
        // one failed row from disturbing the next.
        if (h != INVALID_HANDLE_VALUE && c.error) CloseHandle(h);
    }
    // CREATE_ALWAYS or TRUNCATE_EXISTING through the link would have emptied this file even though
    // no row writes to it.
    EXPECT_EQ(tree.read("outside/victim.txt"), "victim");
    EXPECT_EQ(tree.read("player/plain.txt"), "plain+");
    // The link is still a link; without the flag the open goes where it leads, as before.
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("player/list")));
    HANDLE followed = open(u"E:\\list", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    CloseHandle(followed);
}

TEST_F(FileHandles, AFileIsOwnedWhileItsOwnersHandleLives) {
    tree.file("player/song.mp3.new", "part");
    // A handle opened for reading alone can own the file too.
    auto openNew = [&] {
        // Reading and writing are both shared, so the sharing rules refuse none of these opens and
        // the refusals below come from ownership alone.
        return open(u"E:\\song.mp3.new", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    OPEN_EXISTING);
    };
    // Two handles on one file in one process: ownership has to belong to the handle, not to the
    // process, for the second to be refused.
    HANDLE mine = openNew(), other = openNew();
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(talmo::fs::lockFileOwner(mine));
    // Another handle of this process is told the file is taken...
    EXPECT_FALSE(talmo::fs::lockFileOwner(other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    // ...the data are not locked...
    HANDLE writer =
        open(u"E:\\song.mp3.new", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(writer, "x", 1, &put, nullptr));
    CloseHandle(writer);
    // ...and once the owner's handle is closed the file is free.
    CloseHandle(mine);
    // The same handle that was refused before now succeeds, so a failed attempt leaves it usable
    // for another try.
    EXPECT_TRUE(talmo::fs::lockFileOwner(other));
    CloseHandle(other);

    // Another process: owned while it lives, free the moment it is killed.
    {
        fstest::Peer peer("fs_test_peer", {"own-file", tree.path("player/song.mp3.new")});
        ASSERT_EQ(peer.readLine(), "owned");
        HANDLE h = openNew();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(talmo::fs::lockFileOwner(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        // SIGKILL cannot be caught, so the peer has no chance to release anything itself. The wait
        // that follows makes sure the process has ended before the lock is tried again.
        peer.kill(SIGKILL);
        peer.wait();
        EXPECT_TRUE(talmo::fs::lockFileOwner(h));
        CloseHandle(h);
    }
}

TEST_F(FileHandles, ReadWriteSeekAndSize) {
    HANDLE h = open(u"E:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    // Ten bytes were written, so the position is 10; four back is 6, which leaves "6789" for the
    // read. The 16-byte buffer is larger on purpose: a read cut short by the end of the file still
    // succeeds.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_CURRENT), 6u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, done), "6789");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));  // the end: TRUE and nothing
    EXPECT_EQ(done, 0u);

    // A target before the start of the file is refused. INVALID_SET_FILE_POINTER can also be the
    // low half of a valid position, which is why the last error is checked with it.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    // Beyond 4 GiB through the high part (a sparse file).
    LONG high = 1;
    // The two halves form one 64-bit position: 1 * 4294967296 + 16 = 4294967312. The call also
    // writes the high half of the new position back into the variable.
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    // The file takes the current position as its size, so it grows past 4 GiB without a byte being
    // written.
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 16u);
    EXPECT_EQ(sizeHigh, 1u);
    LARGE_INTEGER size, to{}, pos;
    // Going back to 5 and setting the end there cuts the file to "01234", the content checked
    // after the close.
    to.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    FILETIME written;
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    FILETIME when = talmo::fs::fileTimeFromUnix(1000000000, 0);
    // Set before the flush and the close, then compared with st_mtim afterwards, so neither step
    // may stamp the file with the current time.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    ASSERT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    struct stat st;
    ASSERT_EQ(stat(tree.path("player/data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(tree.read("player/data.bin"), "01234");

    // Uses the handle value after its CloseHandle. It has to be recognised as closed and reported,
    // with no read attempted on whatever descriptor it once had.
    EXPECT_FALSE(ReadFile(h, buf, 1, &done, nullptr));  // closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileHandles, AccessAndSharingAreChecked) {
    // Shares reading but neither writing nor deletion; the refusals up to its CloseHandle follow
    // from that.
    HANDLE r = open(u"E:\\old.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    DWORD done;
    EXPECT_FALSE(WriteFile(r, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A writer is refused while the reader does not share writing, and the other way round.
    EXPECT_EQ(
        open(u"E:\\old.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE r2 = open(u"E:\\old.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(r2, INVALID_HANDLE_VALUE);
    CloseHandle(r2);
    // Sharing is checked both ways: this open wants only to read, which the first handle allows,
    // but it shares nothing, which conflicts with the read access already held.
    EXPECT_EQ(open(u"E:\\old.dat", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(u"E:\\old.dat"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(r);
    // The same deletion that failed above succeeds once the reader is closed, which shows the open
    // handle was what held it back.
    EXPECT_TRUE(DeleteFileW(u"E:\\old.dat"));

    HANDLE w = open(u"E:\\w.dat", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    char c;
    EXPECT_FALSE(ReadFile(w, &c, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(w);

    // The earlier handle is closed, so no sharing conflict is left. The refusal has to come from
    // the missing write bits, and the error says so.
    chmod(tree.path("player/w.dat").c_str(), 0444);
    EXPECT_EQ(open(u"E:\\w.dat", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileHandles, ReplacingAFileKeepsTheOldOneUntilTheNewIsComplete) {
    // An unusual mode, so that the check after the replacement can tell whether the new content
    // took over the old file's permissions or got default ones.
    chmod(tree.path("player/old.dat").c_str(), 0640);
    HANDLE h = open(u"E:\\old.dat", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    DWORD done;
    ASSERT_TRUE(WriteFile(h, "new", 3, &done, nullptr));
    EXPECT_EQ(tree.read("player/old.dat"), "old contents");  // not yet
    CloseHandle(h);
    EXPECT_EQ(tree.read("player/old.dat"), "new");
    struct stat st;
    ASSERT_EQ(stat(tree.path("player/old.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The new content waited somewhere while the old file kept its name; nothing of that may
    // remain once the handle is closed.
    EXPECT_EQ(names(), (std::vector<std::string>{"Folder", "old.dat"}));

    // A write that fails on the way leaves the old file.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Lowers the soft limit only, because an ordinary process can raise that again up to the hard
    // limit. The 8192-byte write then goes past the 4096 bytes allowed.
    small.rlim_cur = 4096;
    h = open(u"E:\\old.dat", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<char> big(8192, 'z');
    BOOL ok = WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &done, nullptr);
    // The error is saved at once, and the limit restored before any expectation runs, since a
    // failure message or trace written to a file would fall under the small limit too.
    DWORD err = GetLastError();
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    // Closing is the moment a replacement normally takes its name. After a failed write it must
    // not, so the old "new" stays and no partial file is left.
    CloseHandle(h);
    EXPECT_EQ(tree.read("player/old.dat"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"Folder", "old.dat"}));
}

// Files replaced inside a batch keep their old contents under their names until the batch puts
// them in place together; a reopen on the thread sees the new contents; a given-up one stays old.
TEST_F(FileHandles, ABatchPutsItsReplacementsInPlaceTogether) {
    tree.file("player/a.dat", "old a");
    tree.file("player/b.dat", "old b");
    tree.file("player/Folder/c.dat", "old c");
    // Writes a whole file through CREATE_ALWAYS, the disposition that makes it a replacement. With
    // `discard` the content is given up before the close, so the old file should stay.
    auto replace = [&](const char16_t* path, const std::string& text, bool discard = false) {
        HANDLE h = open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done;
        ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
        if (discard) {
            EXPECT_TRUE(talmo::fs::discardNewContent(h));
        }
        CloseHandle(h);
    };
    // Counts waiting replacements by the ".~talmo-" prefix of their names. The search goes into
    // subfolders because the one for c.dat may lie in Folder.
    auto temporaries = [&] {
        int count = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(tree.path("player")))
            if (e.path().filename().string().rfind(".~talmo-", 0) == 0) ++count;
        return count;
    };
    {
        talmo::fs::ReplacementBatch batch;
        replace(u"E:\\a.dat", "new a");
        replace(u"E:\\Folder\\c.dat", "new c");
        // Given up inside the batch, so it must neither wait with the others nor be put in place
        // at the end.
        replace(u"E:\\old.dat", "never", true);
        // A stream replacing a file waits too.
        FILE* f = _wfopen(u"E:\\b.dat", u"wb");
        ASSERT_TRUE(f);
        std::fputs("new b", f);
        std::fclose(f);
        EXPECT_EQ(tree.read("player/a.dat"), "old a");
        EXPECT_EQ(tree.read("player/b.dat"), "old b");
        EXPECT_EQ(tree.read("player/Folder/c.dat"), "old c");
        // Three are waiting: a.dat, Folder\c.dat and b.dat from the stream. The discarded one for
        // old.dat has left nothing behind.
        EXPECT_EQ(temporaries(), 3);
        // Opening a waiting file on this thread puts the waiting ones in place first.
        HANDLE h = open(u"E:\\a.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char buf[16] = {};
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
        CloseHandle(h);
        EXPECT_EQ(std::string(buf, got), "new a");
        // Only a.dat was opened, but b.dat is new as well: the open puts the whole batch in place,
        // not just the file asked for.
        EXPECT_EQ(tree.read("player/b.dat"), "new b");
        EXPECT_EQ(temporaries(), 0);
        // The batch stays usable after it was emptied early. This second replacement of b.dat
        // waits again, until the batch goes out of scope.
        replace(u"E:\\b.dat", "newer b");
        EXPECT_EQ(tree.read("player/b.dat"), "new b");
    }
    EXPECT_EQ(tree.read("player/b.dat"), "newer b");
    EXPECT_EQ(tree.read("player/Folder/c.dat"), "new c");
    EXPECT_EQ(tree.read("player/old.dat"), "old contents");
    EXPECT_EQ(temporaries(), 0);

    // At most maxPending wait: the next replacement puts them in place. Outside a batch a
    // replacement is in place when its handle closes.
    {
        // With a limit of 2, a.dat and b.dat wait. The third replacement first puts those two in
        // place and then waits itself, so c.dat still reads "new c" until Flush.
        talmo::fs::ReplacementBatch batch(2);
        replace(u"E:\\a.dat", "1");
        replace(u"E:\\b.dat", "2");
        EXPECT_EQ(tree.read("player/a.dat"), "new a");
        replace(u"E:\\Folder\\c.dat", "3");
        EXPECT_EQ(tree.read("player/a.dat"), "1");
        EXPECT_EQ(tree.read("player/b.dat"), "2");
        EXPECT_EQ(tree.read("player/Folder/c.dat"), "new c");
        EXPECT_TRUE(batch.Flush());
        EXPECT_EQ(tree.read("player/Folder/c.dat"), "3");
    }
    replace(u"E:\\a.dat", "alone");
    EXPECT_EQ(tree.read("player/a.dat"), "alone");

    // A file put over another by ReplaceFileW waits in the batch too.
    {
        talmo::fs::ReplacementBatch batch;
        // A new name replaces nothing, so this file exists as soon as it is made and can serve as
        // the source for ReplaceFileW.
        HANDLE h = open(u"E:\\made.tmp", GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done;
        ASSERT_TRUE(WriteFile(h, "replaced", 8, &done, nullptr));
        CloseHandle(h);
        ASSERT_TRUE(ReplaceFileW(u"E:\\a.dat", u"E:\\made.tmp", nullptr, 0, nullptr, nullptr));
        // ReplaceFileW has reported success, yet the old content stays visible until the batch
        // ends; by then made.tmp must be gone too.
        EXPECT_EQ(tree.read("player/a.dat"), "alone");
    }
    EXPECT_EQ(tree.read("player/a.dat"), "replaced");
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/made.tmp")));
}

// Covers the three kinds of handle discardNewContent can meet: a replacement, a newly created
// file, and an existing file opened in place.
TEST_F(FileHandles, DiscardedContentLeavesTheFolderAsItWas) {
    DWORD done;
    // A replacement given up: the old file stays.
    HANDLE h = open(u"E:\\old.dat", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "new", 3, &done, nullptr));
    EXPECT_TRUE(talmo::fs::discardNewContent(h));
    CloseHandle(h);
    EXPECT_EQ(tree.read("player/old.dat"), "old contents");
    // A new file given up is removed.
    h = open(u"E:\\made.dat", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "x", 1, &done, nullptr));
    EXPECT_TRUE(talmo::fs::discardNewContent(h));
    CloseHandle(h);
    EXPECT_EQ(names(), (std::vector<std::string>{"Folder", "old.dat"}));
    // Writes into an existing file in place cannot be taken back.
    h = open(u"E:\\old.dat", GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(talmo::fs::discardNewContent(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(h);
    EXPECT_EQ(tree.read("player/old.dat"), "old contents");
}

TEST_F(FileHandles, FoldersVolumesAndDeleteOnClose) {
    EXPECT_EQ(open(u"E:\\Folder", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    // Backup semantics is what Windows asks for to open a folder. The handle serves for times and
    // flushing, while reading bytes from it is an invalid function.
    HANDLE d = open(u"E:\\Folder", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(d, INVALID_HANDLE_VALUE);
    FILETIME ft;
    EXPECT_TRUE(GetFileTime(d, nullptr, nullptr, &ft));
    char c;
    DWORD done;
    EXPECT_FALSE(ReadFile(d, &c, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // Flushing a folder forces its entries to the disk, for a rename that must survive an unplug.
    EXPECT_TRUE(FlushFileBuffers(d));
    CloseHandle(d);

    // Names the volume itself, not a folder on it. This kind of handle is what the control
    // requests further down are sent to.
    HANDLE v = open(u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(v), FILE_TYPE_DISK);
    CloseHandle(v);
    EXPECT_EQ(open(u"\\\\.\\Q:", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);

    // The file must be visible under its name while the handle is open and gone right after the
    // close, with no DeleteFileW call.
    HANDLE t = open(u"E:\\temp.dat", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(t, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(tree.path("player/temp.dat")));
    CloseHandle(t);
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/temp.dat")));
}

TEST_F(FileHandles, MappingsExtendAndWriteTheFile) {
    // The device database's way of writing a table: a new file, a mapping of its final size, a
    // write view.
    const DWORD size = 200000;
    HANDLE f = open(u"E:\\table.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The file is empty at this point. Creating a writable mapping larger than the file extends
    // it, so the size on the disk is already 200000 before a view exists.
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, size, nullptr);
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_EQ(std::filesystem::file_size(tree.path("player/table.dat")), size);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, size));
    ASSERT_NE(view, nullptr);
    // The low byte of i * 7 gives neighbouring bytes different values, so bytes that land at a
    // wrong offset are likely to be noticed.
    for (DWORD i = 0; i < size; ++i)
        view[i] = static_cast<unsigned char>(i * 7);
    // 70000 is 17 * 4096 + 368, so the range begins inside a 4096-byte page. Callers may pass any
    // address within the view and need not align it themselves.
    EXPECT_TRUE(FlushViewOfFile(view + 70000, 100));
    EXPECT_TRUE(talmo::fs::startViewWriteback(view + 70000, 100));
    // An empty range is accepted as nothing to do, while an address outside any view is refused.
    EXPECT_TRUE(talmo::fs::startViewWriteback(view, 0));
    int notAView = 0;
    EXPECT_FALSE(talmo::fs::startViewWriteback(&notAView, 4));
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The address no longer belongs to a view, so a second unmap has to fail cleanly with an
    // invalid address.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    // A second view at an offset.
    auto* part = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 16));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part[0], static_cast<unsigned char>(65536 * 7));
    UnmapViewOfFile(part);
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 100, 16), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
    CloseHandle(m);
    CloseHandle(f);
    std::string data = tree.read("player/table.dat");
    ASSERT_EQ(data.size(), size);
    // Samples about 200 positions. The step of 997 is no multiple of 256, so the expected byte
    // changes from one sample to the next.
    for (DWORD i = 0; i < size; i += 997)
        ASSERT_EQ(static_cast<unsigned char>(data[i]), static_cast<unsigned char>(i * 7)) << i;

    // An empty file cannot be mapped whole; a read-only handle gives no writable mapping.
    HANDLE e = open(u"E:\\empty.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    // A maximum size of 0 means the current size of the file, which is 0 here, and an empty
    // mapping is not allowed.
    EXPECT_EQ(CreateFileMappingW(e, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
    CloseHandle(e);
    HANDLE r = open(u"E:\\old.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(CreateFileMappingW(r, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE rm = CreateFileMappingW(r, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(rm, nullptr);
    // The protection chosen for the mapping limits its views: a PAGE_READONLY mapping gives no
    // write view, though a read view of the same range works.
    EXPECT_EQ(MapViewOfFile(rm, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    auto* ro = static_cast<const char*>(MapViewOfFile(rm, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(ro, nullptr);
    // The length is passed explicitly because a mapped file has no terminating zero to stop at.
    EXPECT_EQ(std::string(ro, 12), "old contents");
    UnmapViewOfFile(ro);
    CloseHandle(rm);
    CloseHandle(r);
}

// Bytes written into a view through writeView are the view's bytes at once and the file's: a
// shared write view at an offset, its last byte, a range past its end; a private view keeps
// its changes to itself.
TEST_F(FileHandles, WritesIntoAViewShowInTheViewAndTheFile) {
    const DWORD size = 3 * 65536;
    HANDLE f = open(u"E:\\song.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, size, nullptr);
    ASSERT_NE(m, nullptr);
    // A length of 0 maps from the offset to the end: 196608 - 65536 = 131072 bytes. View offset x
    // is therefore file offset 65536 + x, which the checks on the file below rely on.
    auto* view = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 65536, 0));
    ASSERT_NE(view, nullptr);
    std::vector<unsigned char> bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 13 + 5);
    // Starts 10 bytes into the view and spans 100000 bytes, so neither the start nor the end falls
    // on a page boundary.
    EXPECT_TRUE(talmo::fs::writeView(view + 10, bytes.data(), bytes.size()));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), view + 10)) << "the view shows them";
    const unsigned char last = 0xAB;
    // The last valid index of the view is 2 * 65536 - 1 = 131071, which is the last byte of the
    // file, 196607.
    EXPECT_TRUE(talmo::fs::writeView(view + 2 * 65536 - 1, &last, 1));
    EXPECT_EQ(view[2 * 65536 - 1], 0xAB);
    // A null source is fine while the length is zero; the same pointer with a length of 1 is
    // refused further down.
    EXPECT_TRUE(talmo::fs::writeView(view, nullptr, 0));
    EXPECT_TRUE(talmo::fs::startViewWriteback(view, 0));
    // Starts on the last byte but asks for two, so the range ends one byte past the view. The
    // whole write is refused, and the 0xAB written before must survive to the end.
    EXPECT_FALSE(talmo::fs::writeView(view + 2 * 65536 - 1, bytes.data(), 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    int notAView = 0;
    EXPECT_FALSE(talmo::fs::writeView(&notAView, bytes.data(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_FALSE(talmo::fs::writeView(view, nullptr, 1));
    // A private view takes the bytes in memory only.
    auto* own = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_COPY, 0, 0, 16));
    ASSERT_NE(own, nullptr);
    // The view is copy-on-write at file offset 0. The bytes show in memory at once, but the file
    // must keep its zeros there, which is checked after everything is closed.
    EXPECT_TRUE(talmo::fs::writeView(own, "private", 7));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(own), 7), "private");
    EXPECT_TRUE(UnmapViewOfFile(own));
    EXPECT_TRUE(UnmapViewOfFile(view));
    CloseHandle(m);
    ASSERT_TRUE(FlushFileBuffers(f));
    CloseHandle(f);
    std::string data = tree.read("player/song.dat");
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(data.substr(0, 7), std::string(7, '\0'));
    EXPECT_EQ(data.substr(65536 + 10, bytes.size()), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(static_cast<unsigned char>(data[3 * 65536 - 1]), 0xAB);
    // The byte just before the written range is still zero, so the write began exactly at 65536 +
    // 10.
    EXPECT_EQ(data[65536 + 9], '\0');
}

// The new content may not take its name while something can still change it. Here that is the
// mapping, which stays open after the file handle is closed.
TEST_F(FileHandles, AReplacementWaitsForItsMapping) {
    HANDLE f = open(u"E:\\old.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 5, nullptr);
    ASSERT_NE(m, nullptr);
    CloseHandle(f);  // Windows lets the mapping outlive the file handle
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "fresh", 5);
    UnmapViewOfFile(view);
    // File handle and view are gone, but the mapping is still open and could give out another
    // view, so the old content stays in place.
    EXPECT_EQ(tree.read("player/old.dat"), "old contents");
    // Closes the last thing that holds the new content, and so completes the replacement. Code
    // that leaks a mapping would leave the old file under the name.
    CloseHandle(m);
    EXPECT_EQ(tree.read("player/old.dat"), "fresh");

    // INVALID_HANDLE_VALUE in place of a file asks for plain memory. With no file to take a size
    // from, the size must be given; writing byte 4095 checks that the full 4096 are usable.
    HANDLE anon =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(anon, nullptr);
    auto* mem = static_cast<char*>(MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(mem, nullptr);
    mem[4095] = 1;
    UnmapViewOfFile(mem);
    CloseHandle(anon);
}

}  // namespace

namespace {

// Gives the drive an identity in the drive list and reads it back two ways, by a storage property
// query and by a SCSI INQUIRY. Both must report the same vendor and product.
TEST(VolumeControls, TheDevicesIdentityAnswersStorageAndInquiryRequests) {
    fstest::TempTree tree;
    tree.dir("player");
    fstest::useDrives("E=" + tree.path("player") +
                      ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001");
    // "\\?\E:\" is the drive's root folder; "\\?\E:" and "\\.\E:" its volume.
    HANDLE v = CreateFileW(u"\\\\?\\E:\\", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // The trailing backslash makes this the root folder, and a folder does not open without backup
    // semantics.
    ASSERT_EQ(v, INVALID_HANDLE_VALUE);
    v = CreateFileW(u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);
    CloseHandle(v);
    v = CreateFileW(u"\\\\?\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);

    // The tray agent's question: a 12-byte query, a 551-byte answer.
    unsigned char query[12] = {};
    std::vector<unsigned char> answer(551);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(v, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, answer.data(),
                                551, &got, nullptr));
    STORAGE_DEVICE_DESCRIPTOR desc;
    // Copied out instead of cast, because a byte buffer promises neither the alignment nor the
    // type of the structure.
    std::memcpy(&desc, answer.data(), sizeof desc);
    EXPECT_EQ(got, desc.Size);
    EXPECT_EQ(answer[10], 1);  // RemovableMedia
    // The strings lie behind the fixed part of the answer, at offsets counted from its start. Zero
    // means there is no such string, so it has to be ruled out before the offset is used.
    ASSERT_NE(desc.VendorIdOffset, 0u);
    // Identity strings are padded with spaces to the field width of an INQUIRY answer: "TALMO"
    // gets 3 to make 8, "Q5 Player" gets 7 to make 16.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&answer[desc.VendorIdOffset])), "TALMO   ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&answer[desc.ProductIdOffset])),
              "Q5 Player       ");
    // A short buffer gets what fits and learns the full size.
    unsigned char small[8];
    ASSERT_TRUE(DeviceIoControl(v, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, small, 8,
                                &got, nullptr));
    DWORD fullSize;
    // Size is the second 4-byte field of the descriptor. An 8-byte buffer just holds it, so a
    // caller can ask briefly and then allocate; a 4-byte buffer cannot, and the call fails.
    std::memcpy(&fullSize, small + 4, 4);
    EXPECT_EQ(fullSize, desc.Size);
    EXPECT_FALSE(DeviceIoControl(v, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, small, 4,
                                 &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // The device tracker's identity query: one 124-byte pass-through block.
    unsigned char block[124] = {};
    // The block carries the request and receives the answer. The command goes in at offset 28 and
    // the answer is read at 66, the value stored in block[20]; with 56 bytes asked for it ends at
    // 122, inside the 124.
    block[0] = 44;
    block[6] = 6;
    block[7] = 18;
    block[8] = 1;
    block[12] = 56;
    block[16] = 20;
    block[20] = 66;
    block[24] = 48;
    const unsigned char cdb[6] = {0x12, 0x20, 0xCD, 0x00, 0x38, 0x00};
    std::memcpy(block + 28, cdb, 6);
    block[44] = 124;
    ASSERT_TRUE(DeviceIoControl(v, IOCTL_SCSI_PASS_THROUGH, block, 124, block, 124, &got, nullptr));
    // Offsets within the answer: vendor at 8, product at 16, serial at 36. The serial field is 20
    // wide, so "SN0001" is followed by 14 spaces.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 66 + 8), 8), "TALMO   ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 66 + 16), 16), "Q5 Player       ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 66 + 36), 20), "SN0001              ");
    EXPECT_EQ(block[66] & 0x1F, 0);  // a direct-access device
    EXPECT_EQ(block[66 + 1], 0x80);  // removable

    // Changes the operation code alone and sends the rest of the block again, so the refusal can
    // only be about the command.
    block[28] = 0x28;  // anything but INQUIRY
    EXPECT_FALSE(
        DeviceIoControl(v, IOCTL_SCSI_PASS_THROUGH, block, 124, block, 124, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(DeviceIoControl(v, 0x12345678, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(v);
}

// Where an identity came from is traced to the TALMO_TRACE file only, never to standard error.
TEST(VolumeControls, TheIdentitySourceGoesToTheTraceFileOnly) {
    fstest::TempTree tree;
    tree.dir("player");
    fstest::useDrives("E=" + tree.path("player") + ":removable:vendor=TALMO:product=Q5 Player");
    // Opens the volume anew for each question and closes it before returning, so the two questions
    // below share no handle.
    auto inquire = [] {
        HANDLE v = CreateFileW(u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (v == INVALID_HANDLE_VALUE) return false;
        talmo::fs::ScsiAnswer answer;
        const BOOL ok = talmo::fs::sendScsiCommand(v, {{0x12, 0, 0, 0, 56, 0}, 56}, answer);
        CloseHandle(v);
        return ok == TRUE && answer.completed;
    };
    const std::string trace = tree.path("trace.txt");
    // A value inherited from the environment would send the trace to a file and make the check of
    // standard error pass for the wrong reason.
    unsetenv("TALMO_TRACE");
    testing::internal::CaptureStderr();
    const bool asked = inquire();
    // The capture is ended before the first assertion, which may leave the test and would
    // otherwise leave standard error redirected for the tests that follow.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(asked);
    EXPECT_EQ(err.find("SCSI identity"), std::string::npos) << err;

    // Set while the process is running and after one question was already answered, so tracing has
    // to notice the change and not settle on what it saw first.
    setenv("TALMO_TRACE", trace.c_str(), 1);
    ASSERT_TRUE(inquire());
    unsetenv("TALMO_TRACE");
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("drive E: SCSI identity from the drive table"), std::string::npos)
        << text.str();
}

// The transport seam stands for the device: what a command carries reaches it unchanged, and
// what comes back is never longer than asked, whatever the device claims.
TEST(VolumeControls, CommandsReachTheTransportAndAnswersStayWithinWhatWasAsked) {
    fstest::TempTree tree;
    tree.dir("player");
    fstest::useDrives("E=" + tree.path("player") + ":removable:vendor=TALMO");
    talmo::fs::ScsiCommand seen;
    char16_t seenLetter = 0;
    // Longer than the 56 bytes the command asks for, so the cut to the asked length can be seen.
    std::vector<std::uint8_t> reply(80, 'x');
    std::uint8_t status = 0;
    // The transport captures this test's locals by reference. It has to be taken out again before
    // the test ends, or a later command would reach variables that no longer exist.
    talmo::fs::setScsiTransport([&](const talmo::fs::DriveInfo& d, const talmo::fs::ScsiCommand& c,
                                    talmo::fs::ScsiAnswer& a) -> BOOL {
        seen = c;
        seenLetter = d.letter;
        // 0xEE is this test's own signal for a transport that fails: it returns without filling in
        // the answer.
        if (status == 0xEE) return FALSE;
        a.completed = true;
        a.status = status;
        a.data = reply;
        // Forty bytes of sense data against the 18 the command allows.
        a.sense.assign(40, 0x70);
        return TRUE;
    });
    HANDLE v = CreateFileW(u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);

    // Command bytes, then 56 bytes of data, 18 of sense and a timeout of 20 seconds. The checks on
    // `seen` confirm that each arrives at the transport as given.
    talmo::fs::ScsiCommand c{{0x12, 0x20, 0xCD, 0x00, 0x38, 0x00}, 56, 18, 20};
    talmo::fs::ScsiAnswer a;
    ASSERT_TRUE(talmo::fs::sendScsiCommand(v, c, a));
    EXPECT_EQ(seenLetter, u'E');
    EXPECT_EQ(seen.cdb, c.cdb);
    EXPECT_EQ(seen.transferLength, 56u);
    EXPECT_EQ(seen.senseLength, 18);
    EXPECT_EQ(seen.timeoutSeconds, 20u);
    EXPECT_EQ(a.data.size(), 56u);
    EXPECT_EQ(a.sense.size(), 18u);

    // Through the pass-through block: status and the bytes received are written back.
    reply.assign(30, 'y');
    status = 0x02;
    unsigned char block[124] = {};
    // Holds the same command as `c`, with its 56, 18 and 20 in block[12], block[7] and block[16].
    block[0] = 44;
    block[6] = 6;
    block[7] = 18;
    block[8] = 1;
    block[12] = 56;
    block[16] = 20;
    block[20] = 66;
    block[24] = 48;
    std::memcpy(block + 28, c.cdb.data(), 6);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(v, IOCTL_SCSI_PASS_THROUGH, block, 124, block, 124, &got, nullptr));
    EXPECT_EQ(block[2], 0x02);
    // The length field comes back as the count received, 30 in place of 56, while the sense length
    // stays 18 because the 40 bytes offered are cut to that.
    EXPECT_EQ(block[12], 30);
    EXPECT_EQ(block[7], 18);
    EXPECT_EQ(block[66 + 29], 'y');
    EXPECT_EQ(block[66 + 30], 0);  // nothing past what the device sent

    status = 0xEE;  // the transport itself fails
    EXPECT_FALSE(talmo::fs::sendScsiCommand(v, c, a));
    // `a` still held 56 bytes from the first command. A failed command must empty it, or a caller
    // could take the old answer for a new one.
    EXPECT_TRUE(a.data.empty());
    // A command with no bytes set is refused as a bad parameter. The transport is still in its
    // failing state, so the error code is what tells the two failures apart.
    talmo::fs::ScsiCommand empty;
    EXPECT_FALSE(talmo::fs::sendScsiCommand(v, empty, a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(talmo::fs::sendScsiCommand(INVALID_HANDLE_VALUE, c, a));
    // Removes the transport while the variables it refers to still exist.
    talmo::fs::setScsiTransport(nullptr);
    CloseHandle(v);
}

}  // namespace
