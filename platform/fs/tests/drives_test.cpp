#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "drive_table.h"
#include "fixture.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/mounts.h"
#include "win/registry.h"

using fstest::n;
using fstest::u;

namespace {

// Runs the current test again in a process of a mount namespace of its own, so that what other
// programs mount or unmount meanwhile (tests side by side among them) leaves the mount table it
// watches unchanged. True in that process: go on with the test; false in the caller, which has
// judged the process by its exit.
bool inAMountNamespaceOfItsOwn() {
    if (std::getenv("TALMO_TEST_OWN_MOUNTS")) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env{"TALMO_TEST_OWN_MOUNTS=1"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TALMO_TEST_OWN_MOUNTS=", 22) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "drives";
    char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    EXPECT_GT(pid, 0) << std::strerror(errno);
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 77)
        ADD_FAILURE() << "no mount namespace of its own: " << std::strerror(errno);
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the test in its own mount namespace failed (its output above)";
    return false;
}

class Drives : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.dir("player/Music");
        tree.dir("data");
        tree.file("disc.cue", "FILE \"disc.bin\" BINARY");
        fstest::useDrives("E=" + tree.path("player") +
                          ":removable:label=TALMO Q5:vendor=TALMO:product=Q5 Player;"
                          "D=" +
                          tree.path("disc.cue") +
                          ":cdrom;"
                          "G=" +
                          tree.path("nothere") +
                          ":cdrom;"
                          "H=" +
                          tree.path("data") +
                          ":fixed;"
                          "N=" +
                          tree.path("data") + ":remote");
    }
    fstest::TempTree tree;
};

TEST_F(Drives, TypesLettersAndRoots) {
    struct Case {
        const char16_t* root;
        UINT type;
    };
    const Case cases[] = {
        {u"C:\\", DRIVE_FIXED},
        {u"c:\\", DRIVE_FIXED},
        {u"C:", DRIVE_FIXED},
        {nullptr, DRIVE_FIXED},
        {u"e:\\", DRIVE_REMOVABLE},
        {u"D:\\", DRIVE_CDROM},
        {u"G:\\", DRIVE_CDROM},
        {u"H:\\", DRIVE_FIXED},
        {u"N:\\", DRIVE_REMOTE},
        {u"Q:\\", DRIVE_NO_ROOT_DIR},
        {u"E:\\Music\\", DRIVE_NO_ROOT_DIR},
        {u"", DRIVE_NO_ROOT_DIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root ? n(c.root) : "null");
        EXPECT_EQ(GetDriveTypeW(c.root), c.type);
    }
    const DWORD want = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7) | (1u << 13);
    EXPECT_EQ(GetLogicalDrives(), want);

    char16_t buf[64];
    const std::u16string all(u"C:\\\0D:\\\0E:\\\0G:\\\0H:\\\0N:\\\0", 24);
    EXPECT_EQ(GetLogicalDriveStringsW(10, buf), 25u);  // too small: the size needed
    ASSERT_EQ(GetLogicalDriveStringsW(64, buf), 24u);
    EXPECT_EQ(std::u16string(buf, 25), all + u'\0');
}

TEST_F(Drives, VolumeInformation) {
    char16_t label[64], fsName[16];
    DWORD serial = 0, maxLen = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(u"E:\\", label, 64, &serial, &maxLen, &flags, fsName, 16));
    EXPECT_EQ(std::u16string(label), u"TALMO Q5");
    EXPECT_EQ(maxLen, 255u);
    EXPECT_TRUE(flags & FILE_CASE_PRESERVED_NAMES);
    DWORD again = 0;
    ASSERT_TRUE(GetVolumeInformationW(u"E:\\", nullptr, 0, &again, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(serial, again);  // stable

    // A disc image stands for an audio disc.
    ASSERT_TRUE(GetVolumeInformationW(u"D:\\", label, 64, nullptr, nullptr, nullptr, fsName, 16));
    EXPECT_EQ(std::u16string(label), u"Audio CD");
    EXPECT_EQ(std::u16string(fsName), u"CDFS");

    EXPECT_FALSE(GetVolumeInformationW(u"G:\\", label, 64, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", label, 64, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(GetVolumeInformationW(u"E:\\", label, 3, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));

    auto info = talmo::fs::driveInfo(u'E');
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendor, "TALMO");
    EXPECT_EQ(info->product, "Q5 Player");
    EXPECT_TRUE(info->test);
    EXPECT_EQ(talmo::fs::driveInfo(u'D')->image, tree.path("disc.cue"));
    EXPECT_EQ(talmo::fs::letterOfRoot(tree.path("player")), u'E');
}

TEST_F(Drives, FreeSpaceMatchesDf) {
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"E:\\Music", &avail, &total, &free));
    std::istringstream df(
        fstest::run("df -B1 --output=size '" + tree.path("player") + "' | tail -1"));
    ULONGLONG size = 0;
    df >> size;
    EXPECT_EQ(total.QuadPart, size);
    EXPECT_LE(avail.QuadPart, free.QuadPart);
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"E:\\None", &avail, &total, &free));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    DWORD spc, bps, freeC, totalC;
    ASSERT_TRUE(GetDiskFreeSpaceW(u"E:\\", &spc, &bps, &freeC, &totalC));
    EXPECT_EQ(bps, 512u);
}

// Both free figures are the space the user can write: df's Available, which leaves out the
// blocks a volume keeps for the superuser. Other programs write to the same volume meanwhile, so a
// sample counts when it lies within df's readings just before and just after it; on a volume
// with a reserve, the total free space (the reserve included) lies far outside them.
TEST_F(Drives, BothFreeFiguresAreTheSpaceTheUserCanWrite) {
    const std::string df = "df -B1 --output=avail '" + tree.path("player") + "' | tail -1";
    auto dfAvail = [&] {
        std::istringstream out(fstest::run(df));
        ULONGLONG v = 0;
        out >> v;
        return v;
    };
    ULARGE_INTEGER avail{}, total{}, free{};
    ULONGLONG low = 0, high = 0;
    auto within = [&](ULONGLONG v) { return v >= low && v <= high; };
    for (int tries = 0; tries < 100; ++tries) {
        const ULONGLONG before = dfAvail();
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"E:\\Music", &avail, &total, &free));
        const ULONGLONG after = dfAvail();
        low = std::min(before, after);
        high = std::max(before, after);
        if (within(avail.QuadPart) && within(free.QuadPart)) break;
    }
    EXPECT_TRUE(within(avail.QuadPart))
        << avail.QuadPart << " not within df's " << low << ".." << high;
    EXPECT_TRUE(within(free.QuadPart))
        << free.QuadPart << " not within df's " << low << ".." << high;
}

// A test drive's free= caps the free space reported for any folder of it, never the total.
TEST_F(Drives, AFreeKeyCapsTheReportedFreeSpace) {
    ULARGE_INTEGER before{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"E:\\Music", &before, &total, &free));
    fstest::useDrives("E=" + tree.path("player") + ":removable:free=58240");
    ULARGE_INTEGER avail{}, total2{}, free2{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"E:\\Music", &avail, &total2, &free2));
    EXPECT_EQ(avail.QuadPart, std::min<ULONGLONG>(58240, before.QuadPart));
    EXPECT_LE(free2.QuadPart, 58240u);
    EXPECT_EQ(total2.QuadPart, total.QuadPart);
    EXPECT_EQ(talmo::fs::driveInfo(u'E')->freeLimit, 58240u);
}

// dev= is kept as text for the volume layer: the folder stays the drive's root, and without the
// key a test drive names no device.
TEST_F(Drives, ADevKeyGivesATestDriveItsDeviceText) {
    EXPECT_TRUE(talmo::fs::driveInfo(u'E')->device.empty());
    fstest::useDrives("E=" + tree.path("player") + ":removable:dev=/dev/sdz1");
    const auto e = talmo::fs::driveInfo(u'E');
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, "/dev/sdz1");
    EXPECT_EQ(e->root, tree.path("player"));
    EXPECT_TRUE(e->media);
}

TEST_F(Drives, MediaFollowTheFolderOrImage) {
    EXPECT_TRUE(talmo::fs::driveInfo(u'D')->media);
    std::remove(tree.path("disc.cue").c_str());
    EXPECT_FALSE(talmo::fs::driveInfo(u'D')->media);
    EXPECT_EQ(GetDriveTypeW(u"D:\\"), DRIVE_CDROM);  // the drive stays, empty
    tree.dir("nothere");
    auto g = talmo::fs::driveInfo(u'G');
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->media);
    EXPECT_EQ(g->root, tree.path("nothere"));  // a data disc: a folder
}

// A drive whose folder holds a volume of its own (the player's mount) has its medium only while
// that volume is mounted there: once it is unmounted, even lazily in the middle of a write, the
// bare folder beneath is the computer's own disk, and every new file, folder or rename on the
// letter fails as on an unplugged player, with nothing made in the bare folder. A volume
// mounted there again is the drive's medium again. A plain folder is no mount and is not judged.
TEST_F(Drives, AVolumeUnmountedFromTheDrivesFolderLeavesTheDriveWithoutMedium) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    const std::string folder = tree.path("player");
    auto mountVolume = [&] { return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0; };
    if (!mountVolume()) GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
    fstest::useDrives("E=" + folder + ":removable;H=" + tree.path("data") + ":fixed");
    ASSERT_TRUE(CreateDirectoryW(u"E:\\System", nullptr));
    HANDLE h = CreateFileW(u"E:\\System\\DB.hdr", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
    struct Case {
        const char* what;
        std::function<bool()> write;
    } cases[] = {
        {"a new file",
         [] {
             HANDLE f = CreateFileW(u"E:\\System\\DB.hdr", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
             if (f == INVALID_HANDLE_VALUE) return false;
             CloseHandle(f);
             return true;
         }},
        {"a folder", [] { return CreateDirectoryW(u"E:\\System", nullptr) != FALSE; }},
        {"a copy", [&] { return CopyFileW(u"H:\\song.mp3", u"E:\\song.mp3", FALSE) != FALSE; }},
    };
    tree.file("data/song.mp3", "song");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.write());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    }
    EXPECT_FALSE(talmo::fs::driveInfo(u'E')->media);
    EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_REMOVABLE);  // the drive stays, empty
    // Beneath the mount only what the fixture made there before it.
    EXPECT_FALSE(std::filesystem::exists(folder + "/System")) << "written onto the computer's disk";
    EXPECT_FALSE(std::filesystem::exists(folder + "/song.mp3"))
        << "written onto the computer's disk";

    // Plugged again: the volume there is the medium.
    ASSERT_TRUE(mountVolume());
    EXPECT_TRUE(talmo::fs::driveInfo(u'E')->media);
    EXPECT_TRUE(CreateDirectoryW(u"E:\\System", nullptr));
    ::umount2(folder.c_str(), MNT_DETACH);
}

// The check that a volume is still mounted on a drive's folder is made at every path on the
// letter: it must cost those paths no look at the disk. The folder is looked at again only once
// the mount table changed, and an unmount (plain or lazy, a file held open on the volume) is
// still seen at the next path, as another volume mounted there is. Its own mount namespace keeps
// others' mounts from changing the table under the count.
TEST_F(Drives, AFolderHoldingAVolumeIsLookedAtOnlyOnceTheMountTableChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    if (!inAMountNamespaceOfItsOwn()) return;
    const std::string folder = tree.path("player");
    auto mountVolume = [&] { return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0; };
    const struct {
        const char* what;
        int flags;
        bool holdFile;
    } cases[] = {{"unmounted", 0, false}, {"unmounted lazily, a file held open", MNT_DETACH, true}};
    // Whatever a failed check leaves mounted goes before the folder is removed.
    struct Unmount {
        std::string folder;
        ~Unmount() {
            for (int i = 0; i < 4 && ::umount2(folder.c_str(), MNT_DETACH) == 0; ++i) {
            }
        }
    } unmount{folder};
    auto& table = talmo::fs::detail::DriveTable::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!mountVolume()) GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
        fstest::useDrives("E=" + folder + ":removable");
        ASSERT_TRUE(CreateDirectoryW(u"E:\\Music", nullptr));
        const std::uint64_t looks = table.testFolderLooks();
        for (int i = 0; i < 20; ++i)
            ASSERT_NE(GetFileAttributesW(u"E:\\Music"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(table.testFolderLooks(), looks) << "the folder looked at for a path";

        const int held = c.holdFile ? ::open((folder + "/Music").c_str(), O_RDONLY) : -1;
        ASSERT_EQ(::umount2(folder.c_str(), c.flags), 0) << std::strerror(errno);
        EXPECT_EQ(GetFileAttributesW(u"E:\\Music"), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(talmo::fs::driveInfo(u'E')->media);
        EXPECT_GT(table.testFolderLooks(), looks);
        if (held >= 0) ::close(held);

        // Another volume mounted there is the medium again, and again costs a path nothing.
        ASSERT_TRUE(mountVolume());
        EXPECT_TRUE(talmo::fs::driveInfo(u'E')->media);
        EXPECT_TRUE(CreateDirectoryW(u"E:\\Music", nullptr));
        const std::uint64_t again = table.testFolderLooks();
        for (int i = 0; i < 20; ++i)
            ASSERT_NE(GetFileAttributesW(u"E:\\Music"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(table.testFolderLooks(), again) << "the folder looked at for a path";
        ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
    }
}

// A folder bound onto the player's place from the same file system is a mount of its own: a
// rename from elsewhere on that file system into it fails, so the two are not one mount though
// they are one device; a folder and its own subfolder are.
TEST_F(Drives, AFolderBoundFromTheSameFileSystemIsAMountOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a folder needs root";
    if (!inAMountNamespaceOfItsOwn()) return;
    tree.dir("bound/Music");
    const std::string source = tree.path("bound");
    const std::string folder = tree.path("player");
    ASSERT_EQ(::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const std::u16string outside = u(tree.path("data"));
    struct Case {
        std::u16string a, b;
        bool same;
    } cases[] = {
        {u"E:\\", outside, false},
        {u"E:\\Music", outside, false},
        {u"H:\\", outside, true},
        {u"E:\\", u"E:\\Music", true},
    };
    for (const Case& c : cases) {
        bool same = !c.same;
        ASSERT_TRUE(talmo::fs::onOneMount(c.a, c.b, same)) << n(c.a) << " " << n(c.b);
        EXPECT_EQ(same, c.same) << n(c.a) << " " << n(c.b);
    }
    bool same = false;
    EXPECT_FALSE(talmo::fs::onOneMount(u"E:\\nothere", outside, same));
    ::umount2(folder.c_str(), MNT_DETACH);
}

TEST_F(Drives, ARemovableEntryMayNameAVolumeImage) {
    tree.file("player.img", std::string(4096, '\0'));
    fstest::useDrives("F=" + tree.path("player.img") + ":removable;H=" + tree.path("player.img") +
                      ":fixed");
    auto f = talmo::fs::driveInfo(u'F');
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->media);
    EXPECT_EQ(f->image, tree.path("player.img"));
    EXPECT_TRUE(f->root.empty());  // no folder: paths on it are not ready
    EXPECT_EQ(GetFileAttributesW(u"F:\\a.mp3"), INVALID_FILE_ATTRIBUTES);
    // Only removable drives take an image; a fixed drive naming a file has no medium.
    auto h = talmo::fs::driveInfo(u'H');
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->media);
    EXPECT_TRUE(h->image.empty());
    std::remove(tree.path("player.img").c_str());
    EXPECT_FALSE(talmo::fs::driveInfo(u'F')->media);
}

TEST_F(Drives, AListFileIsFollowed) {
    const std::string list = tree.path("drives.txt");
    { std::ofstream(list) << "# test drives\nE=" << tree.path("player") << "\n"; }
    fstest::useDrives("@" + list);
    EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(GetDriveTypeW(u"H:\\"), DRIVE_NO_ROOT_DIR);
    { std::ofstream(list) << "F=" << tree.path("player") << ":removable\n"; }
    // No refresh asked for: the table notices the file changed.
    EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeW(u"F:\\"), DRIVE_REMOVABLE);
}

TEST(DriveList, EntriesParse) {
    auto list = talmo::fs::detail::parseDriveList(
        " e=/tmp/p ; D:=/tmp/d.cue:CDROM;bad;1=/x;F=/f:fixed:label=My Disk:serial=42\n"
        "#G=/g\nR=/r:ramdisk:fs=vfat");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].letter, u'E');
    EXPECT_EQ(list[0].type, DRIVE_REMOVABLE);
    EXPECT_EQ(list[0].image, "/tmp/p");
    EXPECT_EQ(list[1].letter, u'D');
    EXPECT_EQ(list[1].type, DRIVE_CDROM);
    EXPECT_EQ(list[2].type, DRIVE_FIXED);
    EXPECT_EQ(list[2].label, u"My Disk");
    EXPECT_EQ(list[2].serial, "42");
    EXPECT_EQ(list[3].type, DRIVE_RAMDISK);
    EXPECT_EQ(list[3].fsType, "vfat");
}

TEST(DriveList, MountTableParses) {
    auto m = talmo::fs::detail::parseMountInfo(
        "36 35 98:0 / /mnt1 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "40 22 8:17 / /media/me/TALMO\\040Q5 rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
        "41 22 8:18 /sub /bind ro - ext4 /dev/sdb2 ro\n"
        "42 22 8:33 / /media/me/P rw,nosuid - vfat /dev/sdc1 ro,fmask=0022\n"
        "garbage\n");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].major, 98u);
    EXPECT_EQ(m[0].fsType, "ext3");
    EXPECT_EQ(m[1].mountPoint, "/media/me/TALMO Q5");
    EXPECT_EQ(m[1].major, 8u);
    EXPECT_EQ(m[1].minor, 17u);
    EXPECT_EQ(m[1].source, "/dev/sdb1");
    EXPECT_EQ(m[2].root, "/sub");
    EXPECT_TRUE(m[2].readOnly);
    EXPECT_TRUE(m[2].superReadOnly);
    // Mounted to write, set read-only by its driver since.
    EXPECT_FALSE(m[3].readOnly);
    EXPECT_TRUE(m[3].superReadOnly);
    EXPECT_FALSE(m[1].superReadOnly);
}

}  // namespace

namespace {

talmo::fs::DriveInfo volume(const std::string& identity) {
    talmo::fs::DriveInfo d;
    d.identity = identity;
    d.type = DRIVE_REMOVABLE;
    d.root = "/media/" + identity;
    d.media = true;
    return d;
}

TEST(DriveLetters, VolumesKeepTheirLetters) {
    using talmo::fs::detail::DriveSlots;
    DriveSlots current{}, next{};
    next[2] = talmo::fs::DriveInfo{};  // C:
    next[4] = talmo::fs::DriveInfo{};  // a test drive on E:
    std::map<std::string, char16_t> remembered{{"uuid:player", u'G'}, {"uuid:gone", u'D'}};
    talmo::fs::detail::placeVolumes({volume("uuid:stick"), volume("uuid:player")}, current, next,
                                    remembered);
    // D: is remembered for a device that is away, E: taken: the new stick gets F:.
    ASSERT_TRUE(next[5]);
    EXPECT_EQ(next[5]->identity, "uuid:stick");
    ASSERT_TRUE(next[6]);
    EXPECT_EQ(next[6]->identity, "uuid:player");
    EXPECT_EQ(remembered["uuid:stick"], u'F');

    // Next look: the player keeps G: even when it is listed first; a third device takes the
    // first letter nobody claims.
    DriveSlots again{};
    again[2] = talmo::fs::DriveInfo{};
    again[4] = talmo::fs::DriveInfo{};
    talmo::fs::detail::placeVolumes(
        {volume("uuid:player"), volume("uuid:other"), volume("uuid:stick")}, next, again,
        remembered);
    EXPECT_EQ(again[6]->identity, "uuid:player");
    EXPECT_EQ(again[5]->identity, "uuid:stick");
    EXPECT_EQ(again[7]->identity, "uuid:other");

    // When every letter without a claim is gone, a remembered one is lent out.
    DriveSlots full{};
    for (int i = 2; i < 26; ++i)
        if (i != 3) full[i] = talmo::fs::DriveInfo{};
    talmo::fs::detail::placeVolumes({volume("uuid:late")}, DriveSlots{}, full, remembered);
    EXPECT_EQ(full[3]->identity, "uuid:late");
}

TEST(DriveLetters, RememberedInTheRegistry) {
    fstest::TempTree tree;
    setenv("TALMO_REGISTRY", tree.path("reg.db").c_str(), 1);
    talmo::registry::reopenStore();
    talmo::fs::detail::LetterMemory memory;
    EXPECT_TRUE(memory.load().empty());
    memory.store("uuid:1234-ABCD", u'E');
    memory.store("serial:TALMO_Q5_0001:1", u'H');
    auto loaded = memory.load();
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["uuid:1234-ABCD"], u'E');
    EXPECT_EQ(loaded["serial:TALMO_Q5_0001:1"], u'H');
    char16_t value[4] = {};
    DWORD size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform\\Drives",
                           u"uuid:1234-ABCD", RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), u"E");
}

}  // namespace
