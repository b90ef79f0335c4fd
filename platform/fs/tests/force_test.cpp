// Moves written through, and the other ways a file takes a name on the player, when the forced
// writes that make them last fail: each fails with the error, never reports success. The faults
// are made in this process (talmo_force_faults): a failing flush as a failing player gives it, a
// link put under the moved name right after its rename, a file this thread may not read.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fixture.h"
#include "talmo/testkit/force_faults.h"
#include "win/file.h"
#include "win/rename_order.h"

namespace {

using talmo::testkit::AfterRename;
using talmo::testkit::FailingForces;
using talmo::testkit::RefusedRenameFlags;

class ForcedMoves : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh();
        fstest::useDrives("E=" + tree.path("player") + ":removable");
    }
    // The folder's files as every case begins with them.
    void fresh() {
        std::filesystem::remove_all(tree.path("player/Music"));
        tree.file("player/Music/A", "old");
        tree.file("player/Music/A.new", "new");
        tree.file("player/Music/N.new", "named");
        tree.file("player/Music/D.new/f", "in a folder");
    }
    fstest::TempTree tree;
};

struct Way {
    const char* name;
    std::function<bool()> place;
    const char* failing;  // the path (below the tree) whose forces fail
    const char* moved;    // where the new content stands once the rename is made
    bool renamed;         // whether the rename is made before the failing force
};

const Way kWays[] = {
    {"a move over a file, written through",
     [] {
         return MoveFileExW(u"E:\\Music\\A.new", u"E:\\Music\\A",
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
     },
     "player/Music/A", "player/Music/A", true},
    {"a move to a new name, written through",
     [] {
         return MoveFileExW(u"E:\\Music\\N.new", u"E:\\Music\\N", MOVEFILE_WRITE_THROUGH) != FALSE;
     },
     "player/Music/N", "player/Music/N", true},
    {"a move whose folder alone fails to be forced",
     [] {
         return MoveFileExW(u"E:\\Music\\N.new", u"E:\\Music\\N", MOVEFILE_WRITE_THROUGH) != FALSE;
     },
     "player/Music", "player/Music/N", true},
    {"a folder moved, written through (its files flushed first)",
     [] {
         return MoveFileExW(u"E:\\Music\\D.new", u"E:\\Music\\D", MOVEFILE_WRITE_THROUGH) != FALSE;
     },
     "player", "player/Music/D.new/f", false},
    {"ordered renames, written through",
     [] {
         talmo::fs::OrderedRenames renames;
         return renames.Add(u"E:\\Music\\A.new", u"E:\\Music\\A") &&
                renames.Add(u"E:\\Music\\N.new", u"E:\\Music\\N") &&
                renames.Run(MOVEFILE_WRITE_THROUGH) == 2;
     },
     "player/Music/A", "player/Music/A", true},
    {"ordered renames, one volume flush",
     [] {
         talmo::fs::OrderedRenames renames;
         return renames.Add(u"E:\\Music\\A.new", u"E:\\Music\\A") &&
                renames.Add(u"E:\\Music\\N.new", u"E:\\Music\\N") &&
                renames.RunFlushingVolume() == 2;
     },
     "player/Music", "player/Music/A", true},
    {"a file replaced (its bytes forced before the rename)",
     [] {
         return ReplaceFileW(u"E:\\Music\\A", u"E:\\Music\\A.new", nullptr, 0, nullptr, nullptr) !=
                FALSE;
     },
     "player/Music/A.new", "player/Music/A.new", false},
};

// With every force working each way succeeds; with the one it needs failing (EIO, what a failing
// player answers), it fails with that error: a rename already made stands, but is not reported
// as lasting.
TEST_F(ForcedMoves, AForceThatFailsFailsTheMove) {
    for (const bool failing : {false, true}) {
        for (const Way& w : kWays) {
            SCOPED_TRACE(std::string(w.name) + (failing ? ", its force failing" : ""));
            fresh();
            std::optional<FailingForces> faults;
            if (failing) faults.emplace(tree.path(w.failing));
            SetLastError(0);
            const bool ok = w.place();
            const DWORD error = GetLastError();
            if (!failing) {
                EXPECT_TRUE(ok) << error;
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
            EXPECT_GT(faults->failed(), 0);
            // Where the new bytes are: moved when the failing force came after the rename, else
            // where they were (the old file keeps its name).
            EXPECT_TRUE(std::filesystem::exists(tree.path(w.moved)));
            if (!w.renamed && std::string(w.failing).ends_with("A.new")) {
                EXPECT_EQ(tree.read("player/Music/A"), "old");
            }
        }
    }
}

// What stands under the moved name is forced as the moved file: a link put there right after the
// rename (another process between the two steps) is not followed and fails the move, as does a
// file this thread may not read. A link moved as itself has nothing of its own to force: its
// folder is, and the move succeeds.
TEST_F(ForcedMoves, ANameThatCannotBeForcedFailsTheMove) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        DWORD flags;
    } cases[] = {
        {"over a file", "A.new", "A", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH},
        {"to a new name", "N.new", "N", MOVEFILE_WRITE_THROUGH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string from = fstest::u(std::string("E:\\Music\\") + c.from);
        const std::u16string to = fstest::u(std::string("E:\\Music\\") + c.to);
        fresh();
        {
            // A link under the name once the rename is made.
            AfterRename swap(tree.path("player/Music/"), [&](const std::string& target) {
                std::filesystem::remove(target);
                std::filesystem::create_symlink(tree.path("player/Music/D.new/f"), target);
            });
            EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), c.flags));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
        }
        fresh();
        {
            // A file the thread cannot read: the thread gives up the power to read any file.
            ASSERT_EQ(chmod(tree.path(std::string("player/Music/") + c.from).c_str(), 0200), 0);
            BOOL ok = TRUE;
            DWORD error = 0;
            int dropped = -1;
            std::thread([&] {
                __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct data[2]{};
                dropped = static_cast<int>(syscall(SYS_capget, &header, data));
                if (dropped != 0) return;
                for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                    data[0].effective &= ~(1u << cap);
                dropped = static_cast<int>(syscall(SYS_capset, &header, data));
                if (dropped != 0) return;
                ok = MoveFileExW(from.c_str(), to.c_str(), c.flags);
                error = GetLastError();
            }).join();
            ASSERT_EQ(dropped, 0);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
    }
    // A link moved as itself: its folder forced, the move done.
    fresh();
    std::filesystem::create_symlink(tree.path("player/Music/A"), tree.path("player/Music/L"));
    EXPECT_TRUE(MoveFileExW(u"E:\\Music\\L", u"E:\\Music\\L.damaged",
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        << GetLastError();
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("player/Music/L.damaged")));
}

// Files replaced together (a batch of this thread) report a failure when the folder their renames
// are in cannot be forced after them: the new files stand under their names, but are not known
// to be on the disk.
TEST_F(ForcedMoves, ABatchOfReplacementsWhoseFolderCannotBeForcedFails) {
    const auto replace = [](const char16_t* path, const std::string& text) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD done = 0;
        const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        return CloseHandle(h) && ok && done == text.size();
    };
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the folder's force failing" : "every force working");
        fresh();
        talmo::fs::ReplacementBatch batch;
        ASSERT_TRUE(replace(u"E:\\Music\\A", "batched"));
        EXPECT_EQ(tree.read("player/Music/A"), "old");  // waiting for the batch
        std::optional<FailingForces> faults;
        if (failing)
            faults.emplace(tree.path("player/Music"), EIO, talmo::testkit::kEveryForce, true);
        EXPECT_EQ(batch.Flush(), !failing);
        EXPECT_EQ(tree.read("player/Music/A"), "batched");
        if (failing) {
            EXPECT_EQ(faults->failed(), 1);
        }
    }
}

// A deletion written through forces its folder: the file is gone when it answers; a folder that
// cannot be forced fails it with the error (the file is gone all the same), and a missing file
// answers that it is missing.
TEST_F(ForcedMoves, ADeletionWrittenThroughForcesItsFolder) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the folder's force failing" : "every force working");
        fresh();
        std::optional<FailingForces> faults;
        if (failing)
            faults.emplace(tree.path("player/Music"), EIO, talmo::testkit::kEveryForce, true);
        EXPECT_EQ(talmo::fs::deleteFileThrough(u"E:\\Music\\A") != FALSE, !failing);
        if (failing) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
            EXPECT_EQ(faults->failed(), 1);
        }
        EXPECT_FALSE(std::filesystem::exists(tree.path("player/Music/A")));
        EXPECT_EQ(tree.read("player/Music/A.new"), "new");
    }
    EXPECT_FALSE(talmo::fs::deleteFileThrough(u"E:\\Music\\A"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Removals written through inside a batch force nothing until its end, then their folder once;
// a failing force fails the batch's Flush with the error (the files gone all the same).
TEST_F(ForcedMoves, RemovalsInABatchAreForcedOnceAtItsEnd) {
    const char16_t* const paths[] = {u"E:\\Music\\A", u"E:\\Music\\A.new", u"E:\\Music\\N.new"};
    {
        talmo::testkit::ForceCount count;
        {
            talmo::fs::DeletionBatch batch;
            for (const char16_t* path : paths)
                EXPECT_TRUE(talmo::fs::deleteFileThrough(path));
            EXPECT_EQ(count.total(), 0);
        }
        EXPECT_EQ(count.total(), 1);
        fresh();
        for (const char16_t* path : paths)
            EXPECT_TRUE(talmo::fs::deleteFileThrough(path));
        EXPECT_EQ(count.total(), 1 + 3) << "outside a batch each removal forces its folder";
    }
    fresh();
    FailingForces faults(tree.path("player/Music"), EIO, talmo::testkit::kEveryForce, true);
    talmo::fs::DeletionBatch batch;
    EXPECT_TRUE(talmo::fs::deleteFileThrough(paths[0]));
    EXPECT_FALSE(batch.Flush());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(faults.failed(), 1);
    EXPECT_FALSE(std::filesystem::exists(tree.path("player/Music/A")));
    EXPECT_TRUE(batch.Flush()) << "nothing is left to force";
}

// On a volume that refuses rename flags (FUSE mounts and network shares answer EINVAL, older
// kernels ENOSYS), each way that must not replace a name still never does: an existing name
// keeps its file and the call fails with the error that says so; a free name is taken.
TEST_F(ForcedMoves, AVolumeRefusingRenameFlagsStillNeverReplacesAName) {
    struct Way {
        const char* name;
        std::function<bool(const char16_t* to)> place;
        DWORD exists;  // the error for a name that stands
        const char* from;
    };
    const Way ways[] = {
        {"a move",
         [](const char16_t* to) { return MoveFileExW(u"E:\\Music\\A.new", to, 0) != FALSE; },
         ERROR_ALREADY_EXISTS, "player/Music/A.new"},
        {"a move written through",
         [](const char16_t* to) {
             return MoveFileExW(u"E:\\Music\\A.new", to, MOVEFILE_WRITE_THROUGH) != FALSE;
         },
         ERROR_ALREADY_EXISTS, "player/Music/A.new"},
        {"a copy that must not replace",
         [](const char16_t* to) { return CopyFileW(u"E:\\Music\\A.new", to, TRUE) != FALSE; },
         ERROR_FILE_EXISTS, "player/Music/A.new"},
        {"the C runtime's rename",
         [](const char16_t* to) {
             const bool ok = _wrename(u"E:\\Music\\A.new", to) == 0;
             SetLastError(!ok && errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_GEN_FAILURE);
             return ok;
         },
         ERROR_ALREADY_EXISTS, "player/Music/A.new"},
    };
    for (const int refusal : {EINVAL, ENOSYS}) {
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(w.name) + (refusal == EINVAL ? ", EINVAL" : ", ENOSYS"));
            fresh();
            RefusedRenameFlags refused(refusal);
            SetLastError(0);
            EXPECT_FALSE(w.place(u"E:\\Music\\A"));
            EXPECT_EQ(GetLastError(), w.exists);
            EXPECT_EQ(tree.read("player/Music/A"), "old");
            EXPECT_EQ(tree.read(w.from), "new");
            EXPECT_TRUE(w.place(u"E:\\Music\\B")) << GetLastError();
            EXPECT_EQ(tree.read("player/Music/B"), "new");
            EXPECT_GT(refused.refused(), 0);
        }
    }
    // A folder moved to a free name, then onto a name that stands.
    fresh();
    RefusedRenameFlags refused;
    EXPECT_TRUE(MoveFileExW(u"E:\\Music\\D.new", u"E:\\Music\\D", MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(tree.read("player/Music/D/f"), "in a folder");
    EXPECT_FALSE(MoveFileExW(u"E:\\Music\\D", u"E:\\Music\\A", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(tree.read("player/Music/A"), "old");
}

}  // namespace
