// The player's songs as an outside media program sees them through the layer: the provider keeps
// the player's database (judged by the engine's independent reader) and hands out storages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge.h"
#include "fixtures.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/mdsp.h"
#include "win/module.h"
#include "win/mutex.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::com::ComPtr;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

constexpr int kCapacity = 60;
constexpr int kColumns = 24;
const std::u16string kNode = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";

// Each process has a runtime folder of its own, so that the engine's lock of one test does not
// make another test wait.
struct OwnRuntime {
    OwnRuntime() : path("/tmp/talmo-bridge-runtime-" + std::to_string(getpid())) {
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~OwnRuntime() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

class MediaBridgeStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        static const OwnRuntime runtime;
        char tmpl[] = "/tmp/talmo-bridgest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        player_ = dir_ + "/player";
        std::filesystem::create_directories(player_ + "/Music");
        setenv("TALMO_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        talmo::registry::reopenStore();
        const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub";
        const std::u16string reg =
            u"Windows Registry Editor Version 5.00\r\n\r\n"
            u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
            u"\"company\"=\"Talmo\"\r\n\"product\"=\"Talmo Hub\"\r\n\r\n[" +
            root + u"\\PortableDevice]\r\n\"SyncID\"=\"FALSE\"\r\n\r\n[" + root +
            u"\\PortableDevice\\Devices]\r\n\"MaxDeviceCount\"=dword:00000001\r\n\r\n[" + root +
            u"\\PortableDevice\\Devices\\Dev0]\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n"
            u"\"VendorID\"=\"TALMO\"\r\n\"ProductID\"=\"Q5 Player\"\r\n"
            u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
            u"\"MusicFolder\"=\"Music\\\\\"\r\n\"AudibleFolder\"=\"Audible\\\\\"\r\n"
            u"\"RecordingsFolder\"=\"Recordings\\\\\"\r\n\r\n[" +
            root + u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Audio\\.wav]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Audio\\.wma]\r\n\r\n[" + root +
            u"\\SupportedFormats\\Image\\.jpg]\r\n\r\n";
        ASSERT_EQ(talmo::registry::importText(reg), ERROR_SUCCESS);
        install(u"MirrorBook6", true, false);
        DWORD capacity = kCapacity;
        RegSetKeyValueW(HKEY_CURRENT_USER, (kNode + u"\\DB").c_str(), u"MAX_DATABASE_RECORDS",
                        REG_DWORD, &capacity, 4);
        for (const char16_t* m : {u"Id3Tagger", u"RiffTagger"})
            install(m, true, true);
        for (const char16_t* m : {u"QsMediaBridge", u"TraceLogger", u"DiskMender"})
            install(m, false, true);
        // The drive answers the player's identity from the drive table (also to other processes).
        setenv("TALMO_DRIVES",
               ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001").c_str(),
               1);
        talmo::fs::refreshDrives();
    }
    void TearDown() override {
        talmo::mediadev::drainNotifications();
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void install(const char16_t* name, bool dllInstall, bool reg) {
        HMODULE m = LoadLibraryW(name);
        ASSERT_NE(m, nullptr);
        if (reg) {
            ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(),
                      S_OK);
        }
        if (dllInstall) {
            ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
                          TRUE, u"Talmo;Talmo Hub"),
                      S_OK);
        }
        FreeLibrary(m);
    }

    // An MP3 on the player, tagged by mutagen when a title or artist is given.
    void song(const std::string& rel, const std::string& title = "",
              const std::string& artist = "") {
        const std::string path = player_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        if (title.empty() && artist.empty()) return;
        int status = -1;
        run("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, TPE1, TIT2; "
            "t = ID3(); t.add(TPE1(encoding=3, text=sys.argv[3])); "
            "t.add(TIT2(encoding=3, text=sys.argv[2])); t.save(sys.argv[1])\" " +
                shellQuote(path) + " " + shellQuote(title) + " " + shellQuote(artist),
            &status);
        ASSERT_EQ(status, 0);
    }

    // The player's root storage through the layer.
    ComPtr<IWMDMStorage> rootStorage() {
        ComPtr<IWMDeviceManager2> m;
        EXPECT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
        ComPtr<IWMDMEnumDevice> devices;
        EXPECT_EQ(m->EnumDevices2(devices.put()), S_OK);
        for (;;) {
            ComPtr<IWMDMDevice> d;
            ULONG n = 0;
            if (devices->Next(1, d.put(), &n) != S_OK) break;
            char16_t maker[8] = {};
            if (FAILED(d->GetManufacturer(maker, 8)) || std::u16string(maker) != u"QS") continue;
            ComPtr<IWMDMEnumStorage> top;
            EXPECT_EQ(d->EnumStorage(top.put()), S_OK);
            ComPtr<IWMDMStorage> root;
            ULONG got = 0;
            if (top) top->Next(1, root.put(), &got);
            EXPECT_EQ(got, 1u);
            return root;
        }
        ADD_FAILURE() << "no device of the provider";
        return nullptr;
    }
    static std::u16string nameOf(IWMDMStorage* s) {
        char16_t name[260] = {};
        EXPECT_EQ(s->GetName(name, 260), S_OK);
        return name;
    }
    // Every name the root storage lists, `batch` at a time; the results of each Next in `results`.
    std::vector<std::u16string> list(IWMDMEnumStorage* e, ULONG batch,
                                     std::vector<std::pair<HRESULT, ULONG>>* results = nullptr) {
        std::vector<std::u16string> names;
        for (int guard = 0; guard < 1000; ++guard) {
            std::vector<IWMDMStorage*> got(batch, nullptr);
            ULONG n = 0;
            const HRESULT hr = e->Next(batch, got.data(), &n);
            if (results) results->emplace_back(hr, n);
            for (ULONG i = 0; i < n; ++i) {
                names.push_back(nameOf(got[i]));
                got[i]->Release();
            }
            if (hr != S_OK) break;
        }
        return names;
    }
    std::vector<std::u16string> listRoot() {
        auto root = rootStorage();
        ComPtr<IWMDMEnumStorage> e;
        EXPECT_EQ(root->EnumStorage(e.put()), S_OK);
        return e ? list(e.get(), 100) : std::vector<std::u16string>{};
    }

    // The live records as the independent reader sees them: "FPTH|FNAM|TIT2|TPE1".
    std::vector<std::string> peerLive(int* status = nullptr, int* deleted = nullptr) {
        int s = -1;
        const std::string out =
            run("/usr/bin/python3 " +
                    shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                               "/devices/tests/peer_rows.py") +
                    " " + shellQuote(player_ + "/System/DB") + " DB " + std::to_string(kCapacity) +
                    " " + std::to_string(kColumns) + " FPTH FNAM TIT2 TPE1 2>&1",
                &s);
        if (status) *status = s;
        std::vector<std::string> rows;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("header ", 0) == 0) {
                int used = 0, del = 0;
                std::sscanf(line.c_str(), "header %d %d", &used, &del);
                if (deleted) *deleted = del;
                continue;
            }
            std::size_t a = line.find(' '), b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            if (line.substr(a + 1, b - a - 1) != "0") continue;
            std::string v = line.substr(b + 1);
            std::replace(v.begin(), v.end(), '\t', '|');
            rows.push_back(v);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::string mediatool(const std::string& args, int* status) {
        return run(shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") + " " +
                       args + " 2>&1",
                   status);
    }

    std::string dir_, player_;
};

TEST_F(MediaBridgeStorage, TheFirstEnumerationByAnOutsideProgramBuildsTheDatabase) {
    song("Music/a.mp3", "  Star*Song ", "Band");
    song("Music/Album/b.MP3", "", "Other");
    song("Audible/book.mp3", "Book", "Reader");
    song("Recordings/Voice/memo.mp3");
    std::ofstream(player_ + "/Music/notes.txt") << "not a song";
    std::ofstream(player_ + "/Music/x.m") << "not a song either";
    int status = -1;
    const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* name : {"a.mp3\t", "b.MP3\t", "book.mp3\t", "memo.mp3\t"})
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find("notes.txt"), std::string::npos);
    EXPECT_EQ(out.find("x.m\t"), std::string::npos);
    int peer = -1;
    const auto rows = peerLive(&peer);
    EXPECT_EQ(peer, 0);
    const std::vector<std::string> expected = {
        "Audible\\|book.mp3|Book|Reader", "Music\\Album\\|b.MP3|b|Other",
        "Music\\|a.mp3|Star#Song|Band", "Recordings\\Voice\\|memo.mp3|memo|"};
    EXPECT_EQ(rows, expected);
    int check = -1;
    run("/usr/bin/python3 " +
            shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) +
                       "/devicedb/tests/peer/playerdb.py") +
            " check " + shellQuote(player_ + "/System/DB") + " DB " + std::to_string(kCapacity) +
            " " + std::to_string(kColumns),
        &check);
    EXPECT_EQ(check, 0);
}

// A set that no longer opens is left alone: nothing is listed and no file changes.
TEST_F(MediaBridgeStorage, ADamagedHeaderListsNothingAndChangesNoFile) {
    song("Music/a.mp3", "A", "B");
    EXPECT_EQ(listRoot().size(), 1u);
    std::string header;
    for (const auto& e : std::filesystem::directory_iterator(player_ + "/System/DB")) {
        if (e.path().extension() == ".hdr") header = e.path();
    }
    ASSERT_FALSE(header.empty()) << run("ls -la " + shellQuote(player_ + "/System/DB"));
    std::filesystem::resize_file(header, 5);  // cut short, as an unplug mid-write leaves it
    const std::string saved = dir_ + "/saved";
    std::filesystem::copy(player_, saved, std::filesystem::copy_options::recursive);
    EXPECT_TRUE(listRoot().empty());
    EXPECT_EQ(run("diff -r " + shellQuote(player_) + " " + shellQuote(saved) + " 2>&1"), "");
}

TEST_F(MediaBridgeStorage, EnumeratorsWalkTheirOwnListing) {
    for (int i = 0; i < 25; ++i)
        song("Music/s" + std::to_string(100 + i) + ".mp3");
    auto root = rootStorage();
    ComPtr<IWMDMEnumStorage> e;
    ASSERT_EQ(root->EnumStorage(e.put()), S_OK);
    std::vector<std::pair<HRESULT, ULONG>> results;
    EXPECT_EQ(list(e.get(), 10, &results).size(), 25u);
    const std::vector<std::pair<HRESULT, ULONG>> expected = {{S_OK, 10}, {S_OK, 10}, {S_FALSE, 5}};
    EXPECT_EQ(results, expected);
    IWMDMStorage* none[1] = {};
    ULONG n = 9;
    EXPECT_EQ(e->Next(1, none, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(20, &n), S_OK);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(list(e.get(), 10).size(), 5u);

    // Two enumerations at once each list every song.
    ComPtr<IWMDMEnumStorage> a, b;
    ASSERT_EQ(root->EnumStorage(a.put()), S_OK);
    ASSERT_EQ(root->EnumStorage(b.put()), S_OK);
    std::vector<std::u16string> seenA, seenB;
    for (bool moreA = true, moreB = true; moreA || moreB;) {
        IWMDMStorage* got[3] = {};
        ULONG k = 0;
        if (moreA) {
            moreA = a->Next(3, got, &k) == S_OK;
            for (ULONG i = 0; i < k; ++i) {
                seenA.push_back(nameOf(got[i]));
                got[i]->Release();
            }
        }
        if (moreB) {
            moreB = b->Next(3, got, &k) == S_OK;
            for (ULONG i = 0; i < k; ++i) {
                seenB.push_back(nameOf(got[i]));
                got[i]->Release();
            }
        }
    }
    EXPECT_EQ(seenA.size(), 25u);
    EXPECT_EQ(seenB, seenA);
}

TEST_F(MediaBridgeStorage, TheDeviceHasOneRootStorageAndFilesAnswerAsFiles) {
    song("Music/a.mp3", "A", "B");
    auto root = rootStorage();
    EXPECT_EQ(nameOf(root.get()), u"E:\\");
    ComPtr<IWMDMEnumStorage> e;
    ASSERT_EQ(root->EnumStorage(e.put()), S_OK);
    IWMDMStorage* got[1] = {};
    ULONG n = 0;
    ASSERT_EQ(e->Next(1, got, &n), S_OK);
    ComPtr<IWMDMStorage> file;
    file.attach(got[0]);
    DWORD attributes = 0;
    EXPECT_EQ(file->GetAttributes(&attributes, nullptr), S_OK);
    EXPECT_EQ(attributes, 0x288022u);
    ComPtr<IWMDMEnumStorage> none;
    EXPECT_EQ(file->EnumStorage(none.put()), WMDM_E_NOTSUPPORTED);
    DWORD low = 0, high = 9;
    EXPECT_EQ(file->GetSize(&low, &high), S_OK);
    struct stat st {};
    ASSERT_EQ(stat((player_ + "/Music/a.mp3").c_str(), &st), 0);
    EXPECT_EQ(low, static_cast<DWORD>(st.st_size));
    EXPECT_EQ(high, 0u);
    _WMDMDATETIME date{};
    EXPECT_EQ(file->GetDate(&date), S_OK);
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(date.wYear, tm.tm_year + 1900);
    EXPECT_EQ(date.wMonth, tm.tm_mon + 1);
    EXPECT_EQ(date.wDay, tm.tm_mday);
    EXPECT_EQ(date.wHour, tm.tm_hour);
    EXPECT_EQ(date.wMinute, tm.tm_min);
    EXPECT_EQ(date.wSecond, tm.tm_sec);
    char16_t shortName[5] = {};
    EXPECT_EQ(file->GetName(shortName, 5), WMDM_E_BUFFERTOOSMALL);  // "a.mp3" needs 6
    char16_t fits[6] = {};
    EXPECT_EQ(file->GetName(fits, 6), S_OK);

    // Sizes of the drive agree with the file system's own figures.
    ComPtr<IWMDMStorageGlobals> globals;
    ASSERT_EQ(root->GetStorageGlobals(globals.put()), S_OK);
    DWORD totalLow = 0, totalHigh = 0, freeLow = 0, freeHigh = 0;
    EXPECT_EQ(globals->GetTotalSize(&totalLow, &totalHigh), S_OK);
    // The free space moves while other programs write: ours lies near two looks of Python's.
    const std::string statvfs =
        "/usr/bin/python3 -c \"import os,sys; s=os.statvfs(sys.argv[1]); "
        "print(s.f_blocks*s.f_frsize, s.f_bavail*s.f_frsize)\" " +
        shellQuote(player_);
    unsigned long long total = 0, before = 0, after = 0;
    std::sscanf(run(statvfs).c_str(), "%llu %llu", &total, &before);
    EXPECT_EQ(globals->GetTotalFree(&freeLow, &freeHigh), S_OK);
    std::sscanf(run(statvfs).c_str(), "%llu %llu", &total, &after);
    EXPECT_EQ((static_cast<unsigned long long>(totalHigh) << 32) | totalLow, total);
    const unsigned long long free = (static_cast<unsigned long long>(freeHigh) << 32) | freeLow;
    constexpr unsigned long long kSlack = 64ull << 20;  // what other writers may do meanwhile
    EXPECT_GE(free + kSlack, std::min(before, after));
    EXPECT_LE(free, std::max(before, after) + kSlack);
    DWORD caps = 0;
    EXPECT_EQ(globals->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x42u);
}

// A path whose file vanished is not listed, and its record is marked deleted at the next look.
TEST_F(MediaBridgeStorage, AVanishedFileIsLeftOutAndItsRecordMarked) {
    song("Music/a.mp3", "A", "B");
    song("Music/b.mp3", "C", "D");
    EXPECT_EQ(listRoot().size(), 2u);
    std::filesystem::remove(player_ + "/Music/b.mp3");
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    listRoot();  // applies the deletion queued by the previous listing
    int deleted = -1;
    EXPECT_EQ(peerLive(nullptr, &deleted), std::vector<std::string>{"Music\\|a.mp3|A|B"});
    EXPECT_EQ(deleted, 1);
}

// SyncID "TRUE" adds the music folder's files without a live record, then reads "FALSE".
TEST_F(MediaBridgeStorage, ASyncRequestAddsOnlyFilesWithoutARecord) {
    song("Music/a.mp3", "A", "B");
    EXPECT_EQ(listRoot().size(), 1u);
    song("Music/New/c.mp3", "C", "D");
    EXPECT_EQ(listRoot().size(), 1u);  // not asked: the new file waits
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\PortableDevice", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const char16_t yes[] = u"TRUE";
    RegSetValueExW(key, u"SyncID", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    EXPECT_EQ(listRoot().size(), 2u);
    char16_t value[8] = {};
    DWORD size = sizeof value;
    RegQueryValueExW(key, u"SyncID", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    EXPECT_EQ(std::u16string(value), u"FALSE");
    const std::vector<std::string> expected = {"Music\\New\\|c.mp3|C|D", "Music\\|a.mp3|A|B"};
    EXPECT_EQ(peerLive(), expected);
}

TEST_F(MediaBridgeStorage, CreatedFilesLandWhereTheModeSaysUnderFreeNames) {
    std::filesystem::create_directories(player_ + "/Other");
    song("Music/01.mp3", "First", "One");
    std::filesystem::copy_file(player_ + "/Music/01.mp3", dir_ + "/01-before.mp3");
    auto root = rootStorage();
    ComPtr<IWMDMStorage> other;
    auto root2 = ComPtr<IWMDMStorage2>::from(root.get());
    ASSERT_TRUE(root2);
    ASSERT_EQ(root2->GetStorage(u"Other", other.put()), S_OK);
    // The layer offers no CreateStorage2 of its own: the provider's objects are reached below it.
    ComPtr<IMDServiceProvider2> p;
    ASSERT_EQ(CoCreateInstance(talmo::mediabridge::CLSID_QSServiceProvider6_CE001, nullptr,
                               CLSCTX_INPROC_SERVER, IID_IMDServiceProvider2, p.putVoid()),
              S_OK);
    ComPtr<IMDSPEnumDevice> devices;
    ASSERT_EQ(p->EnumDevices(devices.put()), S_OK);
    ComPtr<IMDSPDevice> device;
    ULONG n = 0;
    ASSERT_EQ(devices->Next(1, device.put(), &n), S_OK);
    ComPtr<IMDSPEnumStorage> top;
    ASSERT_EQ(device->EnumStorage(top.put()), S_OK);
    ComPtr<IMDSPStorage> spRoot;
    ASSERT_EQ(top->Next(1, spRoot.put(), &n), S_OK);
    auto spRoot2 = ComPtr<IMDSPStorage2>::from(spRoot.get());
    ComPtr<IMDSPStorage> spOther;
    ASSERT_EQ(spRoot2->GetStorage(u"Other", spOther.put()), S_OK);
    auto spOther2 = ComPtr<IMDSPStorage2>::from(spOther.get());

    auto create = [&](IMDSPStorage2* in, const std::u16string& name, DWORD attributes = 0) {
        ComPtr<IMDSPStorage> made;
        std::u16string text = name;
        const HRESULT hr =
            in->CreateStorage2(attributes, 0, nullptr, nullptr, text.data(), 0, made.put());
        char16_t got[260] = {};
        if (made) made->GetName(got, 260);
        return std::make_pair(hr, std::u16string(got));
    };
    const std::u16string base130(130, u'x');
    const std::u16string cut = std::u16string(121, u'x');
    struct Case {
        const char* name;
        IMDSPStorage2* in;
        std::u16string file;
        HRESULT result;
        const char16_t* landsAs;  // the name it gets
        const char* where;        // the folder below the player it lands in
    };
    const Case cases[] = {
        {"an mp3 in another folder goes to the music folder", spOther2.get(), u"new.mp3", S_OK,
         u"new.mp3", "Music"},
        {"a taken name from another folder gets the next free one", spOther2.get(), u"01.mp3", S_OK,
         u"01_1.mp3", "Music"},
        {"an audiobook goes to its folder", spOther2.get(), u"book.aa", S_OK, u"book.aa",
         "Audible"},
        {"a long name is cut", spRoot2.get(), base130 + u".mp3", S_OK, nullptr, "Music"},
        {"and the next long one too", spRoot2.get(), base130 + u".mp3", S_OK, nullptr, "Music"},
    };
    std::vector<std::u16string> longNames;
    std::filesystem::create_directories(player_ + "/Audible");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [hr, name] = create(c.in, c.file);
        EXPECT_EQ(hr, c.result);
        if (c.landsAs) {
            EXPECT_EQ(name, c.landsAs);
        } else {
            longNames.push_back(name);
        }
        EXPECT_TRUE(std::filesystem::exists(player_ + "/" + c.where + "/" + talmo::toUtf8(name)));
    }
    ASSERT_EQ(longNames.size(), 2u);
    EXPECT_EQ(longNames[0], cut + u"_1.mp3");
    EXPECT_EQ(longNames[1], cut + u"_2.mp3");
    // The first 01.mp3 is as it was.
    int status = -1;
    run("cmp " + shellQuote(player_ + "/Music/01.mp3") + " " + shellQuote(dir_ + "/01-before.mp3"),
        &status);
    EXPECT_EQ(status, 0);

    // Names that would reach outside their folder are refused, and nothing is made.
    const std::string before = run("find " + shellQuote(dir_) + " | sort");
    for (const char16_t* hostile : {u"..", u".", u"../escape.mp3", u"a\\..\\..\\b.mp3",
                                    u"c:evil.mp3", u"sub/x.mp3", u"tab\there.mp3", u""}) {
        SCOPED_TRACE(talmo::toUtf8(hostile));
        EXPECT_EQ(create(spOther2.get(), hostile).first, E_INVALIDARG);
    }
    EXPECT_EQ(run("find " + shellQuote(dir_) + " | sort"), before);
    EXPECT_EQ(create(spOther2.get(), u"folder", 0x8).first, WMDM_E_NOTSUPPORTED);
}

// Compaction aside: refused without room for the copy (the set stays as it was), done with it
// (no deleted record left, the live ones in their order). It runs at the first enumeration of a
// process, so another program (mediatool) makes it.
TEST_F(MediaBridgeStorage, CompactionNeedsRoomAndKeepsTheLiveRecordsInOrder) {
    for (int i = 0; i < 18; ++i)
        song("Music/s" + std::to_string(100 + i) + ".mp3");
    EXPECT_EQ(listRoot().size(), 18u);
    for (int i = 3; i < 18; ++i)
        std::filesystem::remove(player_ + "/Music/s" + std::to_string(100 + i) + ".mp3");
    EXPECT_EQ(listRoot().size(), 3u);  // queues the 15 vanished ones
    listRoot();                        // marks them: a quarter of the capacity is deleted
    int deleted = -1;
    peerLive(nullptr, &deleted);
    ASSERT_EQ(deleted, 15);

    const std::string drive =
        "E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001";
    const std::string saved = dir_ + "/saved";
    std::filesystem::copy(player_ + "/System/DB", saved);
    setenv("TALMO_DRIVES", (drive + ":free=58240").c_str(), 1);
    int status = -1;
    std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(
        run("diff -r " + shellQuote(player_ + "/System/DB") + " " + shellQuote(saved) + " 2>&1"),
        "");
    setenv("TALMO_DRIVES", drive.c_str(), 1);
    out = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << out;
    const std::vector<std::string> expected = {"Music\\|s100.mp3|s100|", "Music\\|s101.mp3|s101|",
                                               "Music\\|s102.mp3|s102|"};
    EXPECT_EQ(peerLive(nullptr, &deleted), expected);
    EXPECT_EQ(deleted, 0);
}

// Another process holding the engine's lock: the enumeration waits for it, within the bound,
// and past the bound fails with nothing written.
TEST_F(MediaBridgeStorage, AnotherHolderOfTheEnginesLockIsWaitedForWithinTheBound) {
    song("Music/a.mp3", "A", "B");
    const std::string probe = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/devicedb_probe";
    auto holdFor = [&](int seconds) {
        FILE* p =
            popen(("sleep " + std::to_string(seconds) + " | " + shellQuote(probe) + " lock -1 hold")
                      .c_str(),
                  "r");
        char line[64] = {};
        EXPECT_TRUE(p && std::fgets(line, sizeof line, p));
        EXPECT_EQ(std::string(line).rfind("locked", 0), 0u) << line;
        return p;
    };
    FILE* holder = holdFor(6);
    talmo::fs::setNamedWaitLimit(1000);
    EXPECT_TRUE(listRoot().empty());
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB"));
    pclose(holder);

    holder = holdFor(2);
    talmo::fs::setNamedWaitLimit(60000);
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    pclose(holder);
    talmo::fs::setNamedWaitLimit(INFINITE);
}

// With the player nearly full, a deletion waits in its list; it is applied once space returns.
TEST_F(MediaBridgeStorage, AFullPlayerKeepsItsPendingDeletionsUntilSpaceReturns) {
    song("Music/a.mp3", "A", "B");
    song("Music/b.mp3", "C", "D");
    EXPECT_EQ(listRoot().size(), 2u);
    const std::string drive =
        "E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001";
    setenv("TALMO_DRIVES", (drive + ":free=1000").c_str(), 1);
    talmo::fs::refreshDrives();
    std::filesystem::remove(player_ + "/Music/b.mp3");
    EXPECT_EQ(listRoot().size(), 1u);
    listRoot();
    int deleted = -1;
    EXPECT_EQ(peerLive(nullptr, &deleted).size(), 2u);
    EXPECT_EQ(deleted, 0);
    setenv("TALMO_DRIVES", drive.c_str(), 1);
    talmo::fs::refreshDrives();
    listRoot();
    EXPECT_EQ(peerLive(nullptr, &deleted), std::vector<std::string>{"Music\\|a.mp3|A|B"});
    EXPECT_EQ(deleted, 1);
}

}  // namespace
