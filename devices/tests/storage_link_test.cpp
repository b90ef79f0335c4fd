// The mass-storage device manager's session and the player's database, on a folder mapped as a
// removable drive, judged by the device database's independent reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "fixtures.h"
#include "qs_storage_link.h"
#include "records.h"
#include "storage_fixture.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using devtest::kCapacity;
using devtest::PeerSet;
using devtest::StorageLink;
using talmo::com::ComPtr;

// The folder's space in KB as Python's os.statvfs sees it: total, then available to the caller.
std::pair<std::uint64_t, std::uint64_t> peerSpace(const std::string& folder) {
    int status = -1;
    const std::string out = devtest::run(
        "/usr/bin/python3 -c \"import os, sys; v = os.statvfs(sys.argv[1]); "
        "print(v.f_blocks * v.f_frsize // 1024, v.f_bavail * v.f_frsize // 1024)\" '" +
            folder + "'",
        &status);
    std::uint64_t total = 0, avail = 0;
    std::istringstream(out) >> total >> avail;
    EXPECT_EQ(status, 0) << out;
    return {total, avail};
}

TEST_F(StorageLink, ParametersGiveTheDiskSpaceAndTheDatabaseCounts) {
    ASSERT_EQ(mgr_->createDeviceDB(), S_OK);
    _DeviceParameters p{};
    BSTR sentinel = SysAllocString(u"untouched");
    p.deviceFirmwareVersion = sentinel;
    struct statvfs v;
    ASSERT_EQ(statvfs(player_.c_str(), &v), 0);
    const std::uint64_t block = v.f_frsize / 1024 + 1;
    // Other processes write to the same file system meanwhile: the answer must lie between the
    // peer's figures taken just before and just after it (within a block). A window in which
    // the free space went up and down again is taken again.
    bool matched = false;
    for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
        const auto before = peerSpace(player_);
        ASSERT_EQ(mgr_->getDeviceParameters(&p), S_OK);
        const auto after = peerSpace(player_);
        auto within = [&](std::uint64_t value, std::uint64_t a, std::uint64_t b) {
            return value + block >= std::min(a, b) && value <= std::max(a, b) + block;
        };
        matched = within(p.totalDiskSpace, before.first, after.first) &&
                  within(p.totalDiskFreeSpace, before.second, after.second);
    }
    EXPECT_TRUE(matched) << "total " << p.totalDiskSpace << " KB, free " << p.totalDiskFreeSpace
                         << " KB";
    EXPECT_EQ(p.deviceFirmwareVersion, sentinel);  // no FirmwareImagePath: left as it was
    EXPECT_EQ(p.MaxDBRecordCount, static_cast<UINT>(kCapacity));
    EXPECT_EQ(p.usedDBRecordCount, 0u);
    SysFreeString(sentinel);
    EXPECT_EQ(mgr_->getDeviceParameters(nullptr), E_INVALIDARG);

    // An empty device keeps the old root.
    EXPECT_EQ(mgr_->setActiveDevice(talmo::com::Bstr(u"")), S_FALSE);
    BSTR name = nullptr;
    ASSERT_EQ(mgr_->getDeviceName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"E:\\");
    SysFreeString(name);
    EXPECT_EQ(mgr_->reserved1(), E_NOTIMPL);
    EXPECT_EQ(mgr_->cleanUp(1), S_OK);
    EXPECT_EQ(mgr_->cleanUp(0), S_OK);
}

TEST_F(StorageLink, WithoutAnEngineModuleTheSessionWorksAndTheDatabaseCallsFail) {
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Plugins\\MirrorBook");
    auto m = create();
    EXPECT_EQ(m->createDeviceDB(), E_FAIL);
    _DeviceParameters p{};
    p.usedDBRecordCount = 99;
    ASSERT_EQ(m->getDeviceParameters(&p), S_OK);
    EXPECT_EQ(p.MaxDBRecordCount, 0u);
    EXPECT_EQ(p.usedDBRecordCount, 0u);
    EXPECT_NE(p.totalDiskSpace, 0u);
    VARIANT out;
    EXPECT_EQ(m->getDeviceContentListFromDB(&out), E_FAIL);
    EXPECT_EQ(m->refreshDeviceDB(3), E_FAIL);
}

TEST_F(StorageLink, AnEngineModuleOutsideTheInstallationIsRefused) {
    const std::string outside = dir_ + "/MirrorBook6.so";
    std::filesystem::copy_file(std::string(getenv("TALMO_BUILD_DIR")) + "/lib/MirrorBook6.so",
                               outside);
    const std::u16string value = talmo::toUtf16(outside);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Plugins\\MirrorBook",
                    u"Module", REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
    auto m = create(false);
    EXPECT_EQ(m->setDeviceNodeID(talmo::com::Bstr(u"Dev0")), E_FAIL);
    EXPECT_EQ(m->createDeviceDB(), E_FAIL);
}

// Library songs written into the player's database, read back by the independent reader.
TEST_F(StorageLink, SongRecordsMapToTheDeviceColumns) {
    const std::vector<std::string> tags = {"FPTH", "FNAM", "TIT2", "TPE1", "TYER", "@DU6", "COID"};
    PCSongRecord* root = song(u"E:\\a.mp3");
    root->setYear(2001);
    PCSongRecord* starred = song(u"E:\\Music\\b.mp3");
    starred->setArtist(u"  The *Band*  ");
    starred->setDRM(u"TRUE");
    PCSongRecord* untitled = song(u"E:\\Music\\Song 1.mp3");
    untitled->setTitle(nullptr);
    untitled->setDRM(u"true");
    PCSongRecord* picture = song(u"E:\\Photos\\p.jpg");  // an image-only extension
    PCSongRecord* noName = song(u"E:\\Music\\README");

    std::vector<std::int32_t> ids = update({root, starred, untitled, picture, noName});
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[3], 0);  // no row for the picture, and no failure
    EXPECT_EQ(ids[4], 0);

    PeerSet set = peer(tags);
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.used, 3);
    EXPECT_EQ(set.deleted, 0);
    using Row = std::vector<std::string>;
    EXPECT_EQ(set.live(), (std::vector<Row>{
                              {"\\", "a.mp3", "Title", "", "2001", "0", "0"},
                              {"Music\\", "b.mp3", "Title", "The #Band#", "0", "1", "0"},
                              {"Music\\", "Song 1.mp3", "Song 1", "", "0", "0", "0"},
                          }));
    // A null year is not written as -1.
    EXPECT_NE(set.live()[1][4], "-1");

    // Read back: the root file's path has no doubled backslash.
    touch("a.mp3");
    touch("Music/b.mp3");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentListFromDB(&list), S_OK);
    ASSERT_EQ(talmo::devices::listEntryCount<void*>(list.byref), 2u);  // Song 1 has no file
    auto** records = static_cast<PCSongRecord**>(list.byref);
    EXPECT_EQ(records[0]->getFilePath(), u"E:\\a.mp3");
    EXPECT_EQ(records[0]->getFileVolume(), u"E:");
    EXPECT_EQ(records[0]->getYear(), 2001);
    EXPECT_EQ(records[0]->getSourceTypeEnum(), 4);
    EXPECT_EQ(records[1]->getFilePath(), u"E:\\Music\\b.mp3");
    EXPECT_EQ(records[1]->getArtist(), u"The #Band#");
    for (int i = 0; i < 2; ++i)
        CoTaskMemFree(records[i]);
    CoTaskMemFree(records);
    // The record whose file is missing is now marked deleted.
    EXPECT_EQ(peer(tags).deleted, 1);
}

TEST_F(StorageLink, ReAddingAPathReplacesItsRowAndSkippedEntriesGiveZero) {
    PCSongRecord* a = song(u"E:\\Music\\a.mp3");
    PCImageRecord image;
    std::vector<std::int32_t> ids = update({a, nullptr, &image});
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 0, 0}));  // the first row has index 0
    a->setTitle(u"Again");
    ids = update({nullptr, a});
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 1}));
    PeerSet set = peer({"FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.used, 2);
    EXPECT_EQ(set.deleted, 1);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"a.mp3", "Again"}}));
    // A list without a block is refused.
    VARIANT none, out;
    none.vt = VT_BYREF | VT_I1;
    none.byref = nullptr;
    EXPECT_EQ(mgr_->updateDeviceDB(&none, 1, &out), E_INVALIDARG);
    // The deferred mode without copies waiting has nothing to write.
    EXPECT_EQ(mgr_->updateDeviceDB(nullptr, 1, &out), E_FAIL);
}

TEST_F(StorageLink, CompactionDropsDeletedRowsAndKeepsTheLiveOrder) {
    std::vector<const void*> first;
    for (int i = 0; i < 12; ++i)
        first.push_back(song(u"E:\\Music\\" + talmo::toUtf16(std::to_string(i)) + u".mp3"));
    update(first);
    // Ten of them again: ten rows deleted, a quarter of the capacity.
    update(std::vector<const void*>(first.begin() + 2, first.end()));
    PeerSet before = peer({"FNAM"});
    ASSERT_EQ(before.deleted, 10);
    ASSERT_EQ(mgr_->refreshDeviceDB(0), S_OK);
    PeerSet after = peer({"FNAM"});
    ASSERT_EQ(after.status, 0);
    EXPECT_EQ(after.used, 12);
    EXPECT_EQ(after.deleted, 0);
    EXPECT_EQ(after.live(), before.live());
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB.new"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB.old"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB.swap"));
    _DeviceParameters p{};
    ASSERT_EQ(mgr_->getDeviceParameters(&p), S_OK);
    EXPECT_EQ(p.usedDBRecordCount - p.deletedDBRecordCount, 12u);
}

// A swap cut short between its two renames is finished when the database is next opened; one cut
// short before them leaves the old set.
TEST_F(StorageLink, AnInterruptedSwapIsFinishedOrUndoneAtTheNextOpen) {
    update({song(u"E:\\Music\\old.mp3")});
    const std::string live = player_ + "/System/DB";
    // Between the renames: the live set moved aside, the new one (here a copy) not yet in place.
    std::filesystem::copy(live, live + ".new");
    std::filesystem::rename(live, live + ".old");
    std::ofstream(live + ".swap") << "compaction\n";
    auto m = create();
    _DeviceParameters p{};
    ASSERT_EQ(m->getDeviceParameters(&p), S_OK);
    EXPECT_EQ(p.usedDBRecordCount, 1u);
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_FALSE(std::filesystem::exists(live + ".old"));
    EXPECT_FALSE(std::filesystem::exists(live + ".swap"));
    // Before the renames: the half-built set goes, the live one stays.
    std::filesystem::create_directories(live + ".new");
    std::ofstream(live + ".new/DB.dat") << "half";
    std::ofstream(live + ".swap") << "compaction\n";
    ASSERT_EQ(m->refreshDeviceDB(3), S_OK);
    EXPECT_FALSE(std::filesystem::exists(live + ".new"));
    EXPECT_FALSE(std::filesystem::exists(live + ".swap"));
    EXPECT_EQ(peer({"FNAM"}).live(), (std::vector<std::vector<std::string>>{{"old.mp3"}}));
}

TEST_F(StorageLink, RefreshCodesRemoveRecreateOrCreateTheFiles) {
    const std::string folder = player_ + "/System/DB";
    auto files = [&] {
        std::vector<std::string> names;
        if (std::filesystem::exists(folder))
            for (const auto& e : std::filesystem::directory_iterator(folder))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_EQ(mgr_->refreshDeviceDB(3), S_OK);  // created when missing
    const auto created = files();
    ASSERT_FALSE(created.empty());
    update({song(u"E:\\Music\\a.mp3")});
    ASSERT_EQ(mgr_->refreshDeviceDB(1), S_OK);  // removed
    EXPECT_TRUE(files().empty());
    ASSERT_EQ(mgr_->refreshDeviceDB(2), S_OK);  // removed and made anew, empty
    EXPECT_EQ(files(), created);
    EXPECT_EQ(peer({"FNAM"}).used, 0);
    EXPECT_EQ(mgr_->refreshDeviceDB(7), S_OK);
}

// A read that must mark a vanished file deleted waits for another process's lock.
TEST_F(StorageLink, AReadThatMarksWaitsForAnotherProcesssLock) {
    update({song(u"E:\\Music\\gone.mp3"), song(u"E:\\Music\\here.mp3")});
    touch("Music/here.mp3");
    // The lock is released a second after the holder has it, however long it took to start.
    devtest::LockHolder holder(dir_);
    ASSERT_TRUE(holder.locked());
    const auto start = std::chrono::steady_clock::now();
    std::thread releaser = holder.releaseAt(start + std::chrono::seconds(1));
    VARIANT list;
    const HRESULT hr = mgr_->getDeviceContentListFromDB(&list);
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    ASSERT_EQ(hr, S_OK);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    ASSERT_EQ(talmo::devices::listEntryCount<void*>(list.byref), 1u);
    auto** records = static_cast<PCSongRecord**>(list.byref);
    EXPECT_EQ(records[0]->getFilePath(), u"E:\\Music\\here.mp3");
    CoTaskMemFree(records[0]);
    CoTaskMemFree(records);
    PeerSet set = peer({"FNAM"});
    EXPECT_EQ(set.deleted, 1);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"here.mp3"}}));
}

TEST_F(StorageLink, OneRecordAtATimeSkipsDeletedAndMissingFiles) {
    update({song(u"E:\\Music\\a.mp3"), song(u"E:\\Music\\gone.mp3"), song(u"E:\\Music\\c.mp3")});
    touch("Music/a.mp3");
    touch("Music/c.mp3");
    std::vector<std::u16string> seen;
    VARIANT item;
    HRESULT hr = mgr_->getFirstContentOnDeviceFromDB(&item);
    while (hr == S_OK && item.byref) {
        auto** b = static_cast<PCSongRecord**>(item.byref);
        seen.push_back(b[0]->getFilePath());
        CoTaskMemFree(b[0]);
        CoTaskMemFree(b);
        hr = mgr_->getNextContentOnDeviceFromDB(&item);
    }
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"E:\\Music\\a.mp3", u"E:\\Music\\c.mp3"}));
    ASSERT_EQ(mgr_->refreshDeviceDB(0), S_OK);
    EXPECT_EQ(peer({"FNAM"}).deleted, 1);
}

}  // namespace

namespace {

// Kills a compaction at random points: every time, the next open finds a set that the engine
// and the independent reader open, holding the old rows or the compacted ones.
TEST_F(StorageLink, AKilledCompactionLeavesTheOldSetOrTheNewOneWhole) {
    std::vector<const void*> first;
    for (int i = 0; i < 12; ++i)
        first.push_back(song(u"E:\\Music\\" + talmo::toUtf16(std::to_string(i)) + u".mp3"));
    update(first);
    update(std::vector<const void*>(first.begin() + 2, first.end()));
    const PeerSet before = peer({"FNAM", "TIT2"});
    ASSERT_EQ(before.deleted, 10);
    mgr_ = nullptr;
    const std::string system = player_ + "/System";
    const std::string pristine = dir_ + "/pristine";
    std::filesystem::copy(system, pristine, std::filesystem::copy_options::recursive);

    // One whole run tells how long a compaction takes here.
    const long long whole = devtest::ProbeProcess::run({});
    ASSERT_EQ(peer({"FNAM"}).deleted, 0);

    std::srand(12345);
    int oldSets = 0, newSets = 0;
    // Fifty kills where a minute allows them; at least twenty however long the rounds take (each
    // starts a process and the independent reader: seconds apiece on a loaded two-core machine).
    const auto started = std::chrono::steady_clock::now();
    int run = 0;
    for (; run < 50 &&
           (run < 20 || std::chrono::steady_clock::now() - started < std::chrono::seconds(60));
         ++run) {
        SCOPED_TRACE(run);
        std::filesystem::remove_all(system);
        std::filesystem::copy(pristine, system, std::filesystem::copy_options::recursive);
        devtest::ProbeProcess::killAfter({}, std::rand() % std::max<long long>(whole, 1));
        // The next user of the player finishes or undoes what was cut short.
        auto m = create();
        _DeviceParameters p{};
        ASSERT_EQ(m->getDeviceParameters(&p), S_OK);
        const PeerSet after = peer({"FNAM", "TIT2"});
        ASSERT_EQ(after.status, 0);
        EXPECT_EQ(after.live(), before.live());
        EXPECT_TRUE(after.deleted == 10 || after.deleted == 0) << after.deleted;
        (after.deleted ? oldSets : newSets)++;
        EXPECT_FALSE(std::filesystem::exists(system + "/DB.new"));
        EXPECT_FALSE(std::filesystem::exists(system + "/DB.old"));
        EXPECT_FALSE(std::filesystem::exists(system + "/DB.swap"));
        // The engine opens it too.
        EXPECT_EQ(m->refreshDeviceDB(3), S_OK);
    }
    std::printf("%d kills: old sets %d, compacted sets %d\n", run, oldSets, newSets);
}

// An unplug keeps any mix of what was not forced to the disk, names in a folder included: the
// journal must be on the disk before the first rename, and the renames before the old set goes.
TEST_F(StorageLink, ACompactionForcesItsNamesToTheDiskBeforeEachStep) {
    if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::vector<const void*> first;
    for (int i = 0; i < 12; ++i)
        first.push_back(song(u"E:\\Music\\" + talmo::toUtf16(std::to_string(i)) + u".mp3"));
    update(first);
    update(std::vector<const void*>(first.begin() + 2, first.end()));
    ASSERT_EQ(peer({"FNAM"}).deleted, 10);
    mgr_ = nullptr;
    const std::string system = std::filesystem::canonical(player_ + "/System").string();
    const std::string log = dir_ + "/compaction.trace";
    devtest::ProbeProcess::runTraced({}, log,
                                     "openat,fsync,fdatasync,rename,renameat,renameat2,unlink,"
                                     "unlinkat,rmdir");
    ASSERT_EQ(peer({"FNAM"}).deleted, 0) << "the compaction did not run";

    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    auto find = [&](std::size_t from, auto&& match) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (match(calls[i])) return i;
        return calls.size();
    };
    auto has = [](const std::string& l, const std::string& text) {
        return l.find(text) != std::string::npos;
    };
    auto isRename = [&](const std::string& from, const std::string& to) {
        return [&, from, to](const std::string& l) {
            return has(l, "rename") && has(l, "\"" + from + "\"") && has(l, "\"" + to + "\"");
        };
    };
    const std::string live = system + "/DB";
    const std::size_t journal = find(0, [&](const std::string& l) {
        return has(l, "openat(") && has(l, live + ".swap") && has(l, "O_CREAT");
    });
    const std::size_t aside = find(journal, isRename(live, live + ".old"));
    const std::size_t in_place = find(aside, isRename(live + ".new", live));
    const std::size_t removal = find(in_place, [&](const std::string& l) {
        return (has(l, "unlink") || has(l, "rmdir")) && has(l, live + ".old");
    });
    ASSERT_LT(removal, calls.size()) << "the swap was not traced in " << log;
    auto folderForced = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (has(calls[i], "fsync(") && has(calls[i], "<" + system + ">)")) return true;
        return false;
    };
    EXPECT_TRUE(folderForced(journal, aside))
        << "the journal's name was not forced before the renames";
    EXPECT_TRUE(folderForced(in_place, removal))
        << "the renames were not forced before the old set went";
}

}  // namespace

namespace {

// A library song's tags go into the file on the player (read back by mutagen) and its row into
// the player's database.
TEST_F(StorageLink, MetadataForContentWritesTheFileAndItsRow) {
    HMODULE tagger = LoadLibraryW(u"Id3Tagger");
    ASSERT_NE(tagger, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(tagger, "DllRegisterServer"))(), S_OK);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(tagger, "DllInstall"))(
                  TRUE, u"Talmo;Talmo Hub"),
              S_OK);
    FreeLibrary(tagger);
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), player_ + "/Music/t.mp3");
    PCSongRecord* s = song(u"E:\\Music\\t.mp3");
    s->setArtist(u"Someone");
    s->setTitle(u"A Song");
    s->setYear(1999);
    s->setTrackNumber(4);
    VARIANT list = block({s});
    ASSERT_EQ(mgr_->setMetadataForContent(talmo::com::Bstr(u"E:\\Music\\t.mp3"), &list), S_OK);
    const auto tags = talmo::tags::test::mutagenTags(player_ + "/Music/t.mp3");
    auto value = [&](const char* key) {
        auto it = tags.find(key);
        return it == tags.end() ? std::string() : it->second.substr(0, it->second.find('\t'));
    };
    EXPECT_EQ(value("TPE1"), "Someone");
    EXPECT_EQ(value("TIT2"), "A Song");
    EXPECT_EQ(value("TRCK"), "4");
    PeerSet set = peer({"FNAM", "TIT2", "TPE1", "TYER", "TRCK"});
    EXPECT_EQ(set.live(),
              (std::vector<std::vector<std::string>>{{"t.mp3", "A Song", "Someone", "1999", "4"}}));

    // Argument errors.
    EXPECT_EQ(mgr_->setMetadataForContent(talmo::com::Bstr(u""), &list), E_INVALIDARG);
    VARIANT empty;
    empty.vt = VT_BYREF | VT_I1;
    empty.byref = nullptr;
    EXPECT_EQ(mgr_->setMetadataForContent(talmo::com::Bstr(u"E:\\Music\\t.mp3"), &empty), E_FAIL);
}

}  // namespace

namespace {

// A full database keeps the row of a file copied again rather than losing it.
TEST_F(StorageLink, AFullDatabaseKeepsTheOldRowOfAReAddedFile) {
    std::vector<const void*> all;
    for (int i = 0; i < kCapacity; ++i)
        all.push_back(song(u"E:\\Music\\" + talmo::toUtf16(std::to_string(i)) + u".mp3"));
    update(all);
    // The refusal is the update's failure, and its entry says that the database refused it.
    std::vector<std::int32_t> ids = update({all[0]}, PDM_E_DATABASE_FULL);
    EXPECT_EQ(ids, std::vector<std::int32_t>{kRowRefused});
    PeerSet set = peer({"FNAM"});
    EXPECT_EQ(set.used, kCapacity);
    EXPECT_EQ(set.deleted, 0);
}

}  // namespace

namespace {

// The player's formats come from the media device manager's device of the node's vendor and
// product.
TEST_F(StorageLink, FormatSupportComesFromThePlatformDeviceOfTheNode) {
    setenv("TALMO_DRIVES", ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player").c_str(),
           1);
    talmo::fs::refreshDrives();
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"VendorID", REG_SZ, u"TALMO", 12);
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"ProductID", REG_SZ, u"Q5 Player", 20);
    VARIANT formats, mimes;
    LONG nf = -1, nm = -1;
    ASSERT_EQ(mgr_->getFormatSupport(&formats, &nf, &mimes, &nm), S_OK);
    EXPECT_EQ(nf, 0);  // no platform manager given yet
    EXPECT_EQ(formats.vt, VT_BYREF | VT_I1);
    EXPECT_EQ(formats.byref, nullptr);

    ComPtr<IWMDeviceManager2> wmdm;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(wmdm.put()), S_OK);
    ASSERT_EQ(mgr_->setWMDMDeviceManager(wmdm.get()), S_OK);
    EXPECT_EQ(mgr_->setWMDMDeviceManager(nullptr), E_INVALIDARG);
    ASSERT_EQ(mgr_->getFormatSupport(&formats, &nf, &mimes, &nm), S_OK);
    EXPECT_EQ(nf, 3);
    ASSERT_EQ(nm, 3);
    ASSERT_NE(mimes.byref, nullptr);
    auto** texts = static_cast<char16_t**>(mimes.byref);
    EXPECT_EQ(std::u16string(texts[1]), u"audio/mpeg");
    for (LONG i = 0; i < nm; ++i)
        CoTaskMemFree(texts[i]);
    CoTaskMemFree(texts);
    CoTaskMemFree(formats.byref);
}

}  // namespace
