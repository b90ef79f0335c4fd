// The guard over a player's volume: every write-mode operation of the layer reads the volume
// first, once a connection, and is refused while the volume must be checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "drive_table.h"
#include "fixture.h"
#include "talmo/testkit/fat_image.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/rename_order.h"
#include "win/tree_writer.h"
#include "win/volume_guard.h"

extern "C" FILE* _wfopen(const char16_t* filename, const char16_t* mode);
extern "C" int _wremove(const char16_t* path);
extern "C" int _wrename(const char16_t* oldname, const char16_t* newname);

namespace {

namespace sfs = std::filesystem;
using talmo::fs::VolumeState;

constexpr char16_t kRoot[] = u"P:\\";
// statx's answer of the kernel's unique mount id (Linux 6.8).
constexpr unsigned kUniqueMountId = 0x4000U;

// Names and sizes of everything below a folder.
std::map<std::string, std::uintmax_t> snapshot(const std::string& folder) {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : sfs::recursive_directory_iterator(folder))
        out[e.path().lexically_relative(folder).string()] =
            e.is_regular_file() ? e.file_size() : static_cast<std::uintmax_t>(-1);
    return out;
}

class VolumeGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("player/Music/a.mp3", "song a");
        tree.file("player/Music/old.txt", "old");
        tree.dir("player/Music/dir");
        tree.file("outside/c.mp3", "song c");
        plug();
        before = snapshot(player());
    }
    void TearDown() override {
        talmo::fs::detail::setVolumeStateSourceForTests({});
        talmo::fs::unguardVolume(kRoot);
    }
    std::string player() const { return tree.path("player"); }
    void plug() { fstest::useDrives("P=" + player() + ":removable"); }
    // The guard with a read that counts its runs, notes what the volume held then, and answers
    // `sound`.
    void guard(bool sound) {
        talmo::fs::guardVolume(
            kRoot,
            [this, sound] {
                ++reads;
                seen = snapshot(player());
                return sound;
            },
            true);
    }

    // From now on the volume looks as its driver leaves it when it meets a broken chain: the
    // mount still takes writes, its file system's own state says read-only.
    static void driverSetsReadOnly() {
        std::string table;
        std::FILE* f = std::fopen("/proc/self/mountinfo", "r");
        ASSERT_NE(f, nullptr);
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            std::string l = line;
            const std::size_t dash = l.find(" - ");
            const std::size_t super = dash == std::string::npos ? dash : l.find(' ', dash + 3);
            const std::size_t options = super == std::string::npos ? super : l.find(' ', super + 1);
            if (options != std::string::npos && l.compare(options + 1, 2, "rw") == 0)
                l.replace(options + 1, 2, "ro");
            table += l;
        }
        std::fclose(f);
        talmo::fs::detail::setVolumeStateSourceForTests(
            {[table] { return table; }, [](const std::string&) { return true; }, nullptr});
    }

    fstest::TempTree tree;
    std::map<std::string, std::uintmax_t> before, seen;
    int reads = 0;
};

struct WriteCase {
    const char* name;
    std::function<bool(const fstest::TempTree&)> write;  // true when it succeeded
};

constexpr DWORD kDeleteAccess = 0x00010000u;  // DELETE

bool closed(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

const WriteCase kWrites[] = {
    {"open to write",
     [](auto&) {
         return closed(CreateFileW(u"P:\\Music\\a.mp3", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
     }},
    {"create",
     [](auto&) {
         return closed(CreateFileW(u"P:\\Music\\new.mp3", GENERIC_READ, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
     }},
    {"rename", [](auto&) { return MoveFileExW(u"P:\\Music\\a.mp3", u"P:\\Music\\b.mp3", 0); }},
    {"move in",
     [](auto& t) {
         return MoveFileExW(fstest::u(t.path("outside/c.mp3")).c_str(), u"P:\\Music\\c.mp3",
                            MOVEFILE_COPY_ALLOWED);
     }},
    {"copy in",
     [](auto& t) {
         return CopyFileW(fstest::u(t.path("outside/c.mp3")).c_str(), u"P:\\Music\\c.mp3", TRUE);
     }},
    {"remove", [](auto&) { return DeleteFileW(u"P:\\Music\\a.mp3"); }},
    {"make a folder", [](auto&) { return CreateDirectoryW(u"P:\\Music\\made", nullptr); }},
    {"remove a folder", [](auto&) { return RemoveDirectoryW(u"P:\\Music\\dir"); }},
    {"remove a tree", [](auto&) { return talmo::fs::removeTree(u"P:\\Music\\dir"); }},
    {"attributes",
     [](auto&) { return SetFileAttributesW(u"P:\\Music\\a.mp3", FILE_ATTRIBUTE_READONLY); }},
    {"room for names",
     [](auto&) { return talmo::fs::makeRoomForNames(u"P:\\Music", {u"x.mp3"}) != FALSE; }},
    {"C runtime open to append",
     [](auto&) {
         FILE* f = _wfopen(u"P:\\Music\\a.mp3", u"ab");
         if (!f) return false;
         std::fputs("more", f);
         return std::fclose(f) == 0;
     }},
    {"C runtime remove", [](auto&) { return _wremove(u"P:\\Music\\a.mp3") == 0; }},
    {"open to remove at its close",
     [](auto&) {
         return closed(CreateFileW(u"P:\\Music\\a.mp3", kDeleteAccess, FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
     }},
    {"file times through a handle opened for its attributes",
     [](auto&) {
         HANDLE h = CreateFileW(u"P:\\Music\\a.mp3", FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         const FILETIME written = talmo::fs::fileTimeFromUnix(1000000000, 0);
         const BOOL ok = SetFileTime(h, nullptr, nullptr, &written);
         const DWORD error = GetLastError();
         CloseHandle(h);
         SetLastError(error);
         return ok != FALSE;
     }},
    {"C runtime rename",
     [](auto&) { return _wrename(u"P:\\Music\\a.mp3", u"P:\\Music\\b.mp3") == 0; }},
    // The layer's own names: each one made, moved or removed is asked for like the caller's.
    {"C runtime rewrite of a file",
     [](auto&) {
         FILE* f = _wfopen(u"P:\\Music\\a.mp3", u"wb");
         if (!f) return false;
         std::fputs("new", f);
         return std::fclose(f) == 0;
     }},
    {"temporary name",
     [](auto&) {
         char16_t name[MAX_PATH] = {};
         return GetTempFileNameW(u"P:\\Music", u"~tq", 0, name) != 0;
     }},
    {"private folder",
     [](auto&) { return !talmo::fs::createPrivateFolder(u"P:\\Music", "aside-").empty(); }},
    {"backup of a replacement",
     [](auto& t) {
         std::ofstream(t.path("outside/d.mp3")) << "song d";
         return ReplaceFileW(fstest::u(t.path("outside/c.mp3")).c_str(),
                             fstest::u(t.path("outside/d.mp3")).c_str(), u"P:\\Music\\a.mp3", 0,
                             nullptr, nullptr) != FALSE;
     }},
    {"ordered renames",
     [](auto&) {
         talmo::fs::OrderedRenames renames;
         return renames.Add(u"P:\\Music\\a.mp3", u"P:\\Music\\b.mp3") && renames.Run() == 1;
     }},
    {"tree writer's folder",
     [](auto&) {
         const DWORD error = talmo::fs::TreeWriter(u"P:\\Music").createFolder(u"made\\deeper");
         SetLastError(error);
         return error == 0;
     }},
    {"tree writer's file",
     [](auto&) {
         talmo::fs::TreeWriter writer(u"P:\\Music");
         DWORD error = 0;
         auto file = writer.createFile(u"old.txt", error);
         if (!file) {
             SetLastError(error);
             return false;
         }
         const DWORD committed = file->commit(nullptr, 0);
         SetLastError(committed);
         return committed == 0;
     }},
    {"tree writer's new root",
     [](auto&) {
         const DWORD error = talmo::fs::TreeWriter(u"P:\\Music\\new").createFolder(u"x");
         SetLastError(error);
         return error == 0;
     }},
};

// Each write of a connection's first: the read runs before it, once, and sees the volume as it
// was; a read that fails refuses it and nothing changes.
TEST_F(VolumeGuard, EveryWriteReadsTheVolumeFirst) {
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        talmo::fs::forgetVolumeState(kRoot);
        reads = 0;
        guard(false);
        EXPECT_FALSE(c.write(tree));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(seen, before);
        EXPECT_EQ(snapshot(player()), before);
        EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::MustBeChecked);
        // Refused again without a second read.
        EXPECT_FALSE(c.write(tree));
        EXPECT_EQ(reads, 1);
    }
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        talmo::fs::forgetVolumeState(kRoot);
        reads = 0;
        seen.clear();
        guard(true);
        EXPECT_TRUE(c.write(tree)) << GetLastError();
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(seen, before);
        // Back as it was for the next case.
        sfs::remove_all(player());
        sfs::remove_all(tree.path("outside"));
        SetUp();
    }
}

// Outside the guarded volume nothing is read nor refused.
TEST_F(VolumeGuard, OtherFoldersAreNotGuarded) {
    guard(false);
    EXPECT_TRUE(MoveFileExW(fstest::u(tree.path("outside/c.mp3")).c_str(),
                            fstest::u(tree.path("outside/d.mp3")).c_str(), 0));
    EXPECT_EQ(reads, 0);
}

// The read's own opens pass unguarded, and the state asked from inside it does not wait for it.
TEST_F(VolumeGuard, TheReadIsNotGuardedItself) {
    VolumeState inside = VolumeState::Sound;
    bool opened = false;
    talmo::fs::guardVolume(
        kRoot,
        [&] {
            ++reads;
            inside = talmo::fs::guardedVolumeState(kRoot);
            opened = closed(CreateFileW(u"P:\\Music\\a.mp3", GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            return true;
        },
        true);
    EXPECT_TRUE(DeleteFileW(u"P:\\Music\\old.txt"));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(inside, VolumeState::NotRead);
    EXPECT_TRUE(opened);
}

// A failed read of the owner's own, after the connection's read: every write from then on is
// refused, a handle opened before included; a plug again is a new connection, read again.
TEST_F(VolumeGuard, DamageMarkedHoldsForTheConnection) {
    guard(true);
    HANDLE h = CreateFileW(u"P:\\Music\\a.mp3", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reads, 1);
    talmo::fs::markVolumeDamaged(kRoot);
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::MustBeChecked);
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_FALSE(talmo::fs::reserveFileSpace(h, 4096));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_FALSE(talmo::fs::growFileForced(h, 1 << 20));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    CloseHandle(h);
    EXPECT_FALSE(DeleteFileW(u"P:\\Music\\old.txt"));
    EXPECT_EQ(snapshot(player()), before);
    EXPECT_EQ(reads, 1);

    // Unplugged: gone; plugged again (the player's folder another one now): read again.
    fstest::useDrives("");
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::Gone);
    sfs::rename(player(), tree.path("player-before"));
    sfs::copy(tree.path("player-before"), player(), sfs::copy_options::recursive);
    plug();
    EXPECT_TRUE(DeleteFileW(u"P:\\Music\\old.txt")) << GetLastError();
    EXPECT_EQ(reads, 2);
}

// A read that found another file's space freed keeps the files it named for the connection, so
// that whoever tells the refusal can name them; other damage, a sound read and the next
// connection name none.
TEST_F(VolumeGuard, TheFilesAReadFoundLostAreKeptForTheConnection) {
    const std::vector<std::u16string> named = {u"P:\\Music\\copied.mp3", u"P:\\notes.txt"};
    const struct {
        const char* what;
        talmo::fs::VolumeRead read;
        bool told;
    } cases[] = {
        {"space freed",
         [&] {
             talmo::fs::VolumeRead r = talmo::fs::VolumeRead::Damaged;
             r.spaceFreed = true;
             r.writtenSince = named;
             return r;
         }(),
         true},
        {"space freed, no file told by its times",
         [] {
             talmo::fs::VolumeRead r = talmo::fs::VolumeRead::Damaged;
             r.spaceFreed = true;
             return r;
         }(),
         true},
        {"other damage", talmo::fs::VolumeRead::Damaged, false},
        {"sound", talmo::fs::VolumeRead::Sound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        talmo::fs::forgetVolumeState(kRoot);
        talmo::fs::guardVolume(
            kRoot, [&] { return c.read; }, true);
        std::vector<std::u16string> files{u"stale"};
        // Not read yet: nothing found.
        EXPECT_FALSE(talmo::fs::volumeSpaceFreed(kRoot, files));
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(DeleteFileW(u"P:\\Music\\old.txt") != FALSE,
                  c.read.kind == talmo::fs::VolumeRead::Sound);
        EXPECT_EQ(talmo::fs::volumeSpaceFreed(kRoot, files), c.told);
        EXPECT_EQ(files, c.told ? c.read.writtenSince : std::vector<std::u16string>{});
        tree.file("player/Music/old.txt", "old");
    }
    // Plugged again: a new connection, read again, sound this time.
    talmo::fs::forgetVolumeState(kRoot);
    talmo::fs::guardVolume(
        kRoot, [&] { return cases[0].read; }, true);
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::MustBeChecked);
    talmo::fs::guardVolume(
        kRoot, [] { return talmo::fs::VolumeRead(true); }, true);
    fstest::useDrives("");
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::Gone);
    std::vector<std::u16string> files;
    EXPECT_FALSE(talmo::fs::volumeSpaceFreed(kRoot, files));
    plug();
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::Sound);
    EXPECT_FALSE(talmo::fs::volumeSpaceFreed(kRoot, files));
}

// The driver's read-only turn during a command (it met a broken chain) is seen at the command's
// end; the mount table is read for it only when the volume's flags say read-only.
TEST_F(VolumeGuard, TheDriversReadOnlyTurnIsSeen) {
    guard(true);
    const std::uint64_t looks = talmo::fs::volumeStateMountTableReads();
    EXPECT_TRUE(DeleteFileW(u"P:\\Music\\old.txt"));
    for (int i = 0; i < 20; ++i) {
        const std::u16string name = u"P:\\Music\\s" + fstest::u(std::to_string(i)) + u".mp3";
        EXPECT_TRUE(closed(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr)));
        EXPECT_TRUE(MoveFileExW(name.c_str(), (name + u".x").c_str(), 0));
    }
    EXPECT_FALSE(talmo::fs::volumeTurnedReadOnly(kRoot));
    // One look at the connection's start, none at the writes nor at the end.
    EXPECT_EQ(talmo::fs::volumeStateMountTableReads() - looks, 1u);

    driverSetsReadOnly();
    EXPECT_TRUE(talmo::fs::volumeTurnedReadOnly(kRoot));
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::MustBeChecked);
    EXPECT_FALSE(DeleteFileW(u"P:\\Music\\a.mp3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_TRUE(sfs::exists(tree.path("player/Music/a.mp3")));
}

// A read that failed (the player's input/output error) is no damage while the driver leaves the
// volume taking writes: the writes are refused as unread and nothing changes, the volume is not
// marked as one to check, and once the owner told the failure (and forgot it) the next write
// reads again and goes on. The same failure answered by the driver's read-only turn is damage,
// for the connection.
TEST_F(VolumeGuard, AReadThatFailedOnceIsNoDamage) {
    int failing = 1;
    bool turns = false;  // the driver answers the failed read by setting the volume read-only
    talmo::fs::guardVolume(
        kRoot,
        [&]() -> talmo::fs::VolumeRead {
            ++reads;
            if (failing-- <= 0) return talmo::fs::VolumeRead::Sound;
            if (turns) driverSetsReadOnly();
            return talmo::fs::VolumeRead::Failed;
        },
        true);
    EXPECT_FALSE(DeleteFileW(u"P:\\Music\\old.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
    EXPECT_EQ(snapshot(player()), before);
    EXPECT_FALSE(closed(CreateFileW(u"P:\\Music\\new.mp3", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
    EXPECT_EQ(snapshot(player()), before);
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(talmo::fs::volumeTurnedReadOnly(kRoot));
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::ReadFailed);
    talmo::fs::forgetVolumeState(kRoot);
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::Sound);
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(DeleteFileW(u"P:\\Music\\old.txt")) << GetLastError();
    EXPECT_EQ(reads, 2);

    talmo::fs::forgetVolumeState(kRoot);
    failing = 1;
    turns = true;
    EXPECT_FALSE(DeleteFileW(u"P:\\Music\\a.mp3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::MustBeChecked);
    EXPECT_EQ(reads, 3);
    EXPECT_TRUE(sfs::exists(tree.path("player/Music/a.mp3")));
}

// This machine's mount table, every mount's own options read-only or taking writes as asked (the
// file systems' own options as they are).
std::string mountTableWith(bool mountsTakeWrites) {
    std::ifstream in("/proc/self/mountinfo");
    std::string table, line;
    while (std::getline(in, line)) {
        // The sixth field: the mount's own options.
        std::size_t options = 0;
        for (int i = 0; i < 5 && options != std::string::npos; ++i) {
            options = line.find(' ', options);
            if (options != std::string::npos) ++options;
        }
        if (options != std::string::npos && line.compare(options, 1, "r") == 0)
            line.replace(options, 2, mountsTakeWrites ? "rw" : "ro");
        table += line + "\n";
    }
    return table;
}

// One plug of the volume as the guard sees it: the kernel's unique id of its mount (none where
// the kernel gives none), whether the mount takes writes, and what the volume's read finds.
struct Plug {
    std::optional<std::uint64_t> uniqueId;
    bool takesWrites;
    bool sound;
};

struct ConnectionCase {
    const char* name;
    Plug first, then;  // the mount table changed between them
    bool readAgain;
};

const ConnectionCase kConnections[] = {
    {"plugged again, damaged while away", {7, true, true}, {8, true, false}, true},
    {"plugged again, repaired while away", {7, true, false}, {8, true, true}, true},
    {"no unique id, damaged while away", {{}, true, true}, {{}, true, false}, true},
    {"no unique id, repaired while away", {{}, true, false}, {{}, true, true}, true},
    {"remounted to take writes", {7, false, true}, {7, true, false}, true},
    {"no unique id, remounted to take writes", {{}, false, true}, {{}, true, false}, true},
    {"the kernel's unique id lost", {7, true, true}, {{}, true, false}, true},
    // Another mount came and went elsewhere: the same connection, not read again.
    {"the same mount", {7, true, true}, {7, true, false}, false},
    {"the same mount, damaged", {7, true, false}, {7, true, true}, false},
};

// The mount the volume is on and the mount table's change: the same volume mounted again at the
// same folder comes back with the same ids, device and root in the mount table, so that only the
// kernel's unique mount id tells it from the last, and where there is none every change of the
// table is a new connection. A remount to take writes is a new connection too. Each new one is
// read before its first write: the volume damaged while away is refused, the one repaired served.
TEST_F(VolumeGuard, EachMountOfTheVolumeIsANewConnection) {
    int n = 0;
    for (const ConnectionCase& c : kConnections) {
        SCOPED_TRACE(c.name);
        talmo::fs::forgetVolumeState(kRoot);
        reads = 0;
        bool sound = c.first.sound;
        talmo::fs::guardVolume(
            kRoot,
            [&] {
                ++reads;
                return sound;
            },
            true);
        const auto plug = [](const Plug& p) {
            talmo::fs::detail::setVolumeStateSourceForTests(
                {[table = mountTableWith(p.takesWrites)] { return table; }, nullptr,
                 [id = p.uniqueId](const std::string&) { return id; }});
        };
        const auto write = [&] {
            const std::u16string name = u"P:\\Music\\n" + fstest::u(std::to_string(++n)) + u".mp3";
            return closed(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        };
        plug(c.first);
        // A mount that takes no writes is not read (this folder takes them all the same).
        const int firstReads = c.first.takesWrites ? 1 : 0;
        const bool servedFirst = c.first.sound || !c.first.takesWrites;
        EXPECT_EQ(write(), servedFirst);
        EXPECT_EQ(reads, firstReads);

        sound = c.then.sound;
        plug(c.then);
        const bool served = c.readAgain ? c.then.sound : servedFirst;
        const auto files = snapshot(player());
        EXPECT_EQ(write(), served);
        if (!served) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
            EXPECT_EQ(snapshot(player()), files);
        }
        EXPECT_EQ(reads, firstReads + (c.readAgain ? 1 : 0));
        // Once a connection: the next write reads nothing more.
        write();
        EXPECT_EQ(reads, firstReads + (c.readAgain ? 1 : 0));
    }
}

// The same on FAT through FUSE, as this machine's kernel tells its mounts apart: the image
// unmounted and mounted again at the same folder, changed while away, is read again before its
// first write; another mount coming and going elsewhere changes nothing where the kernel gives
// its mounts unique ids.
TEST(VolumeGuardOnFat, ThePlayerPluggedAgainAtTheSameFolderIsReadAgain) {
    fstest::TempTree tree;
    talmo::testkit::FatImage fat(tree.path("player"));
    if (!fat.mounted()) GTEST_SKIP() << fat.why();
    const std::string damaged = tree.path("player/damaged");
    fstest::useDrives("P=" + tree.path("player") + ":removable");
    struct Unguard {
        ~Unguard() { talmo::fs::unguardVolume(kRoot); }
    } unguard;
    int reads = 0;
    talmo::fs::guardVolume(
        kRoot,
        [&] {
            ++reads;
            return !sfs::exists(damaged);
        },
        true);
    int n = 0;
    const auto write = [&] {
        const std::u16string name = u"P:\\n" + fstest::u(std::to_string(++n));
        return closed(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    EXPECT_TRUE(write()) << GetLastError();
    EXPECT_EQ(reads, 1);

    // Damaged while away (the file put there by another program, past the layer).
    ASSERT_TRUE(fat.remount()) << fat.why();
    std::ofstream(damaged) << "x";
    // Asked before any path of it was looked up: the mount table's change is taken in all the same.
    EXPECT_EQ(talmo::fs::guardedVolumeState(kRoot), VolumeState::MustBeChecked);
    EXPECT_FALSE(write());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_EQ(reads, 2);

    // Repaired while away.
    ASSERT_TRUE(fat.remount()) << fat.why();
    sfs::remove(damaged);
    EXPECT_TRUE(write()) << GetLastError();
    EXPECT_EQ(reads, 3);

    // Another mount came and went elsewhere: the same connection, where the kernel tells.
    struct statx st {};
    const bool uniqueIds =
        statx(AT_FDCWD, tree.path("player").c_str(), 0, kUniqueMountId, &st) == 0 &&
        (st.stx_mask & kUniqueMountId);
    {
        talmo::testkit::FatImage another(tree.path("another"));
        EXPECT_TRUE(another.mounted()) << another.why();
    }
    EXPECT_TRUE(write()) << GetLastError();
    if (uniqueIds) {
        EXPECT_EQ(reads, 3);
    }
}

}  // namespace
