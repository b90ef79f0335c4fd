// The UDisks2 road against the stand-in daemon on a private bus of the test's own: the calls, their
// order and arguments, which drives an eject may reach, and how the daemon's errors come back. No
// real volume is involved.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "fake_udisks.h"
#include "internal.h"
#include "win/drives.h"
#include "win/utf.h"
#include "win/volume.h"

using namespace talmo::volume::detail;
using talmo::testkit::FakeUDisks;

namespace {

const QString kBlocks = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
const QString kDrives = QStringLiteral("/org/freedesktop/UDisks2/drives/");
const QString kResolve =
    QStringLiteral("/org/freedesktop/UDisks2/Manager Manager.ResolveDevice {path=/dev/sdz1} {}");
const QString kManaged =
    QStringLiteral("/org/freedesktop/UDisks2 ObjectManager.GetManagedObjects ");

class UDisks : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }
    FakeUDisks::Drive& q5() { return bus.fake.drives[0]; }

    talmo::testkit::PrivateUDisksBus bus;
    FakeUDisks& fake = bus.fake;
};

TEST_F(UDisks, AFormatUnmountsFormatsVfatWithTheLabelAndMountsAgain) {
    DWORD error = 0;
    ASSERT_TRUE(udisksFormat("/dev/sdz1", "Q5", error));
    const QStringList want = {
        kResolve,
        kBlocks + "sdz1 Filesystem.Unmount {}",
        kBlocks + "sdz1 Block.Format vfat {label=Q5}",
        kBlocks + "sdz1 Filesystem.Mount {}",
    };
    EXPECT_EQ(fake.taken(), want);

    ASSERT_TRUE(udisksFormat("/dev/sdz1", "", error));  // no label: the option is left out
    EXPECT_EQ(fake.taken().at(2), kBlocks + "sdz1 Block.Format vfat {}");

    ASSERT_TRUE(udisksSetLabel("/dev/sdz1", "Q5", error));
    EXPECT_EQ(fake.taken().at(1), kBlocks + "sdz1 Filesystem.SetLabel Q5 {}");
}

TEST_F(UDisks, TheDaemonsErrorsComeBack) {
    struct Case {
        const char* name;
        DWORD error;
    };
    const Case cases[] = {
        {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", ERROR_ACCESS_DENIED},
        {"org.freedesktop.UDisks2.Error.DeviceBusy", ERROR_BUSY},
        {"org.freedesktop.UDisks2.Error.Failed", ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.failWith = QString::fromLatin1(c.name);
        DWORD error = 0;
        EXPECT_FALSE(udisksFormat("/dev/sdz1", "Q5", error));
        EXPECT_EQ(error, c.error);
        // A failed format is not followed by a mount.
        for (const QString& call : fake.taken())
            EXPECT_FALSE(call.contains("Mount {}") && !call.contains("Unmount"));
        error = 0;
        EXPECT_FALSE(udisksSetLabel("/dev/sdz1", "Q5", error));
        EXPECT_EQ(error, c.error);
        error = 0;
        EXPECT_FALSE(udisksEject("/dev/sdz1", error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(fake.taken().join("\n").contains("PowerOff"));
    }
}

TEST_F(UDisks, NoDaemonIsNotSupported) {
    bus.dropService();
    DWORD error = 0;
    EXPECT_FALSE(udisksFormat("/dev/sdz1", "Q5", error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    error = 0;
    EXPECT_FALSE(udisksEject("/dev/sdz1", error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// Every mounted file system of the player's drive goes, then the drive itself; the other disk and
// the partition table's block (no file system) are left alone.
TEST_F(UDisks, AnEjectUnmountsEveryFileSystemOfTheDriveThenPowersItOff) {
    DWORD error = 0;
    ASSERT_TRUE(udisksEject("/dev/sdz1", error));
    const QStringList want = {
        kResolve,
        kManaged,
        kBlocks + "sdz1 Filesystem.Unmount {}",
        kBlocks + "sdz2 Filesystem.Unmount {}",
        kDrives + "Q5 Drive.PowerOff {}",
    };
    EXPECT_EQ(fake.taken(), want);

    // Nothing mounted any more: straight to the power-off.
    ASSERT_TRUE(udisksEject("/dev/sdz1", error));
    EXPECT_EQ(fake.taken().mid(2), QStringList{kDrives + "Q5 Drive.PowerOff {}"});
}

TEST_F(UDisks, TheDriveStopsAsItCan) {
    struct Case {
        bool canPowerOff, ejectable;
        const char* last;  // the call after the unmounts, or none
        DWORD error;
    };
    const Case cases[] = {
        {true, true, "Q5 Drive.PowerOff {}", ERROR_SUCCESS},
        {true, false, "Q5 Drive.PowerOff {}", ERROR_SUCCESS},
        {false, true, "Q5 Drive.Eject {}", ERROR_SUCCESS},
        {false, false, nullptr, ERROR_NOT_SUPPORTED},
    };
    fake.blocks[2].mountPoints.clear();  // sdz1 alone is mounted each time
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.canPowerOff << c.ejectable);
        q5() = {kDrives + "Q5", c.canPowerOff, c.ejectable};
        fake.blocks[1].mountPoints = {"/media/user/Q5"};
        DWORD error = 0;
        EXPECT_EQ(udisksEject("/dev/sdz1", error), c.last != nullptr);
        if (!c.last) {
            EXPECT_EQ(error, c.error);
        }
        const QStringList calls = fake.taken();
        ASSERT_GE(calls.size(), 3);
        EXPECT_EQ(calls[2], kBlocks + "sdz1 Filesystem.Unmount {}");
        EXPECT_EQ(calls.size(), c.last ? 4 : 3);
        if (c.last) {
            EXPECT_EQ(calls.back(), kDrives + c.last);
        }
    }
}

TEST_F(UDisks, ABusyFileSystemStopsTheEjectBeforeAnyPowerOff) {
    fake.failOn["Unmount"] = "org.freedesktop.UDisks2.Error.DeviceBusy";
    DWORD error = 0;
    EXPECT_FALSE(udisksEject("/dev/sdz1", error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(fake.taken(),
              (QStringList{kResolve, kManaged, kBlocks + "sdz1 Filesystem.Unmount {}"}));

    fake.failOn = {{"PowerOff", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"}};
    EXPECT_FALSE(udisksEject("/dev/sdz1", error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A device the daemon does not know, or one on no drive (a loop device), has nothing to stop.
TEST_F(UDisks, ABlockWithoutADriveIsNotSupported) {
    fake.blocks << FakeUDisks::Block{kBlocks + "loop0", "/dev/loop0", "/", true, {"/mnt/loop"}, {}};
    for (const char* device : {"/dev/loop0", "/dev/sdq1"}) {
        SCOPED_TRACE(device);
        DWORD error = 0;
        EXPECT_FALSE(udisksEject(device, error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        for (const QString& call : fake.taken())
            EXPECT_FALSE(call.contains("Unmount") || call.contains("Drive."));
    }
}

// EjectVolume from a drive letter: only a removable drive with a device reaches the daemon.
class EjectVolumeTest : public UDisks {
  protected:
    void SetUp() override {
        UDisks::SetUp();
        char tmpl[] = "/tmp/talmo-eject-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        std::filesystem::create_directories(dir + "/player");
        std::ofstream(dir + "/player.img") << "image";
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void useDrives(const std::string& list) {
        setenv("TALMO_DRIVES", list.c_str(), 1);
        talmo::fs::refreshDrives();
    }
    std::string dir;
};

TEST_F(EjectVolumeTest, OnlyARemovableDriveWithADeviceReachesTheDaemon) {
    const std::string player = dir + "/player";
    useDrives("E=" + player + ":removable:dev=/dev/sdz1;F=" + player + ":removable;G=" + dir +
              "/player.img:removable;H=" + player + ":fixed:dev=/dev/sdz1;K=" + player +
              ":remote:dev=/dev/sdz1;M=" + dir + "/gone:removable:dev=/dev/sdz1");
    struct Case {
        const char16_t* root;
        DWORD error;
    };
    const Case refused[] = {
        {u"C:\\", ERROR_ACCESS_DENIED},   // the system
        {u"F:\\", ERROR_NOT_SUPPORTED},   // a folder
        {u"G:\\", ERROR_NOT_SUPPORTED},   // an image file
        {u"H:\\", ERROR_ACCESS_DENIED},   // fixed
        {u"K:\\", ERROR_ACCESS_DENIED},   // remote
        {u"M:\\", ERROR_NOT_READY},       // no medium
        {u"Q:\\", ERROR_PATH_NOT_FOUND},  // no such drive
        {u"E:\\x", ERROR_INVALID_NAME},   // not a root
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(talmo::toUtf8(std::u16string_view(c.root)));
        SetLastError(0);
        EXPECT_FALSE(EjectVolume(reinterpret_cast<LPCWSTR>(c.root)));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(fake.taken().isEmpty());
    }
    for (const char16_t* root : {u"E:\\", u"e:", u"E:/"}) {
        fake.blocks[1].mountPoints = {"/media/user/Q5"};
        ASSERT_TRUE(EjectVolume(reinterpret_cast<LPCWSTR>(root)));
        const QStringList calls = fake.taken();
        ASSERT_FALSE(calls.isEmpty());
        EXPECT_EQ(calls.front(), kResolve);
        EXPECT_EQ(calls.back(), kDrives + "Q5 Drive.PowerOff {}");
    }
    fake.failOn["Unmount"] = "org.freedesktop.UDisks2.Error.DeviceBusy";
    fake.blocks[1].mountPoints = {"/media/user/Q5"};
    EXPECT_FALSE(EjectVolume(reinterpret_cast<LPCWSTR>(u"E:\\")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
}

// The whole disk a drive's device belongs to, for what a program prints: a partition names its
// table's node, a file system on a whole disk names itself, and a device the daemon does not know
// (or no daemon at all) leaves the text as it stands. Only look-ups reach the daemon.
TEST_F(EjectVolumeTest, TheWholeDiskOfADriveIsNamed) {
    struct Case {
        const char* dev;
        const char* node;
    };
    const Case cases[] = {
        {"/dev/sdz1", "/dev/sdz"},  {"/dev/sdz2", "/dev/sdz"},  {"/dev/sdz", "/dev/sdz"},
        {"/dev/sdy1", "/dev/sdy1"}, {"/dev/sdq1", "/dev/sdq1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dev);
        useDrives("E=" + dir + "/player:removable:dev=" + c.dev);
        std::string node = "stale";
        ASSERT_TRUE(talmo::volume::wholeDiskDevice(u"E:\\", node));
        EXPECT_EQ(node, c.node);
        for (const QString& call : fake.taken())
            EXPECT_TRUE(call.contains("ResolveDevice") || call.contains("GetManagedObjects"))
                << call.toStdString();
    }

    // Drives an eject refuses name nothing and reach nobody.
    useDrives("F=" + dir + "/player:removable;H=" + dir + "/player:fixed:dev=/dev/sdz1");
    for (const char16_t* root : {u"C:\\", u"F:\\", u"H:\\", u"Q:\\"}) {
        std::string node = "stale";
        EXPECT_FALSE(talmo::volume::wholeDiskDevice(root, node));
        EXPECT_TRUE(node.empty());
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_TRUE(fake.taken().isEmpty());

    bus.dropService();
    useDrives("E=" + dir + "/player:removable:dev=/dev/sdz1");
    std::string node;
    ASSERT_TRUE(talmo::volume::wholeDiskDevice(u"E:", node));
    EXPECT_EQ(node, "/dev/sdz1");
}

// The node of the disk holding "/" (or the home), and of its whole disk: a dev= naming either is
// refused, since powering off would stop the system's own disk. Skipped where "/" is on no block
// device (an overlay in a container).
TEST_F(EjectVolumeTest, TheSystemsOwnDiskIsRefused) {
    std::vector<std::string> nodes;
    for (const char* folder :
         {static_cast<const char*>("/"), static_cast<const char*>(std::getenv("HOME"))}) {
        struct stat st;
        if (!folder || stat(folder, &st) != 0) continue;
        const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                std::to_string(minor(st.st_dev));
        std::error_code ec;
        const auto real = std::filesystem::canonical(sys, ec);
        if (ec) continue;
        for (const auto& name : {real.filename(), real.parent_path().filename()}) {
            struct stat node;
            const std::string path = "/dev/" + name.string();
            if (stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) nodes.push_back(path);
        }
    }
    if (nodes.empty()) GTEST_SKIP() << "the system is on no block device here";
    for (const std::string& node : nodes) {
        SCOPED_TRACE(node);
        useDrives("E=" + dir + "/player:removable:dev=" + node);
        EXPECT_FALSE(EjectVolume(reinterpret_cast<LPCWSTR>(u"E:\\")));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(fake.taken().isEmpty());
    }
}

}  // namespace
