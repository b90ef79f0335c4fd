// The player's songs as an outside media program sees them through the layer: the provider keeps
// the player's database (judged by the engine's independent reader) and hands out storages.
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "storage_fixture.h"
#include "talmo/testkit/force_faults.h"
#include "talmo/testkit/read_only.h"

namespace {

using namespace bridgetest;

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

// A set that no longer opens is built anew from the player's folders by the next program that
// lists the player; the damaged files are kept beside it as they were.
TEST_F(MediaBridgeStorage, ADamagedSetIsRebuiltFromTheFoldersAndKeptBesideIt) {
    song("Music/a.mp3", "A", "B");
    song("Music/Sub/b.mp3", "C", "D");
    EXPECT_EQ(listRoot().size(), 2u);
    const auto healthy = peerLive();
    ASSERT_EQ(healthy.size(), 2u);
    const std::string db = player_ + "/System/DB", saved = dir_ + "/healthy";
    std::filesystem::copy(db, saved);
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"header cut short, as an unplug mid-write leaves it",
         [&] { std::filesystem::resize_file(db + "/DB.hdr", 5); }},
        {"header overwritten with zeros",
         [&] {
             const auto size = std::filesystem::file_size(db + "/DB.hdr");
             std::ofstream(db + "/DB.hdr", std::ios::binary) << std::string(size, '\0');
         }},
        {"data file shorter than the header says",
         [&] { std::filesystem::resize_file(db + "/DB.dat", 10); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : {db, db + ".damaged", dir_ + "/damaged"})
            std::filesystem::remove_all(folder);
        std::filesystem::copy(saved, db);
        c.damage();
        std::filesystem::copy(db, dir_ + "/damaged");
        int status = -1;
        const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("a.mp3\t"), std::string::npos) << out;
        EXPECT_NE(out.find("b.mp3\t"), std::string::npos) << out;
        int peer = -1;
        EXPECT_EQ(peerLive(&peer), healthy);
        EXPECT_EQ(peer, 0);
        EXPECT_EQ(run("diff -r " + shellQuote(dir_ + "/damaged") + " " +
                      shellQuote(db + ".damaged") + " 2>&1"),
                  "");
    }
    // A set damaged again keeps the earlier damaged files too.
    std::filesystem::resize_file(db + "/DB.hdr", 5);
    int status = -1;
    EXPECT_NE(mediatool("ls 'TALMO Q5 Player'", &status).find("a.mp3\t"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(db + ".damaged"));
    EXPECT_EQ(std::filesystem::file_size(db + ".damaged-2/DB.hdr"), 5u);
    EXPECT_EQ(peerLive(), healthy);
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

// A listing that cannot write the player's database (the player read-only) has failed: mediatool
// ls says so with the error and no songs, and exits 1, whether the write it needed was a vanished
// song's deletion mark or a requested sync's new record (where it answered success, the songs or
// none); the database stays as it was, and once the player takes writes again a listing saves
// it. A listing that needs no write reads the read-only player's database and lists its songs.
TEST_F(MediaBridgeStorage, AListingThatCannotWriteThePlayersDatabaseFailsWithTheError) {
    song("Music/a.mp3", "A", "B");
    song("Music/b.mp3", "C", "D");
    int status = -1;
    std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::string> both = {"Music\\|a.mp3|A|B", "Music\\|b.mp3|C|D"};
    ASSERT_EQ(peerLive(), both);
    auto askSync = [] {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\PortableDevice", 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        const char16_t yes[] = u"TRUE";
        RegSetValueExW(key, u"SyncID", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
        RegCloseKey(key);
    };
    struct Case {
        const char* what;
        std::function<void()> change;  // made while the player takes writes
        bool writes;                   // the listing needs to write the database
        std::vector<std::string> after;
    } cases[] = {
        {"nothing to write", [] {}, false, both},
        {"a vanished song's mark",
         [&] { std::filesystem::remove(player_ + "/Music/b.mp3"); },
         true,
         {"Music\\|a.mp3|A|B"}},
        {"a requested sync's new song",
         [&] {
             song("Music/c.mp3", "E", "F");
             askSync();
         },
         true,
         {"Music\\|a.mp3|A|B", "Music\\|c.mp3|E|F"}},
    };
    std::vector<std::string> rows = both;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        {
            talmo::testkit::ReadOnlyFolder readOnly(player_);
            if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
            out = mediatool("ls 'TALMO Q5 Player'", &status);
            if (c.writes) {
                EXPECT_EQ(status, 1) << out;
                EXPECT_NE(out.find("mediatool: 0x8007"), std::string::npos) << out;
                // Mounted read-only (as root): the player takes no writes, and says so.
                if (::geteuid() == 0) {
                    EXPECT_NE(
                        out.find("0x80070013: the listing failed: the player takes no writes"),
                        std::string::npos)
                        << out;
                }
                EXPECT_EQ(out.find(".mp3\t"), std::string::npos) << out;
            } else {
                EXPECT_EQ(status, 0) << out;
                for (const std::string& row : rows) {
                    const std::string name = row.substr(row.find('|') + 1, 5);
                    EXPECT_NE(out.find(name + "\t"), std::string::npos) << name << "\n" << out;
                }
            }
        }
        EXPECT_EQ(peerLive(), rows);
        out = mediatool("ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 0) << out;
        rows = c.after;
        EXPECT_EQ(peerLive(), rows);
    }
}

// A listing whose commit of the player's database fails (a forced write answering an error) has
// failed too: the enumeration answers the error and no songs; the next listing saves it.
TEST_F(MediaBridgeStorage, AListingWhoseCommitFailsAnswersTheError) {
    song("Music/a.mp3", "A", "B");
    song("Music/b.mp3", "C", "D");
    ASSERT_EQ(listRoot().size(), 2u);
    std::filesystem::remove(player_ + "/Music/b.mp3");
    std::vector<std::pair<HRESULT, ULONG>> results;
    {
        talmo::testkit::FailingForces failing("/System/DB/");
        auto root = rootStorage();
        ComPtr<IWMDMEnumStorage> e;
        ASSERT_EQ(root->EnumStorage(e.put()), S_OK);
        EXPECT_EQ(list(e.get(), 100, &results), std::vector<std::u16string>{});
        EXPECT_GT(failing.failed(), 0);
    }
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(FAILED(results[0].first)) << std::hex << results[0].first;
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Music\\|a.mp3|A|B"});
}

// A power cut while the list of songs waiting for their records was written aside leaves its new
// copy, "<DB folder>.added.new", beside it: it is the provider's own, and the next listing removes
// it, the list itself applied (its song gets its record). A second name of the list's own file
// (on FAT a rename cut between its two writes leaves both names on one chain of clusters) is no
// such copy: removing it would free the list's clusters, and it stays.
TEST_F(MediaBridgeStorage, AListingRemovesTheWaitingListsCopyLeftAsideButNoSecondNameOfTheList) {
    song("Music/a.mp3", "A", "B");
    ASSERT_EQ(listRoot().size(), 1u);
    const std::string list = player_ + "/System/DB.added", aside = list + ".new";
    song("Music/b.mp3", "C", "D");
    std::ofstream(list, std::ios::binary) << "talmo added files 1\nMusic\\b.mp3\n";
    std::ofstream(aside, std::ios::binary) << "talmo added files 1\nMusic\\b.mp3\nMusic\\c.mp3\n";
    EXPECT_EQ(listRoot().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(namesNoSong(list));
    const std::vector<std::string> both = {"Music\\|a.mp3|A|B", "Music\\|b.mp3|C|D"};
    EXPECT_EQ(peerLive(), both);
    // The copy alone: cut before the list's first entry took its name.
    std::ofstream(aside, std::ios::binary) << "talmo added files 1\nMusic\\d.mp3\n";
    EXPECT_EQ(listRoot().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(aside));
    // A second name of the list.
    std::ofstream(list, std::ios::binary) << "talmo added files 1\n";
    std::filesystem::remove(aside);
    std::filesystem::create_hard_link(list, aside);
    EXPECT_EQ(listRoot().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(list));
    EXPECT_EQ(peerLive(), both);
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
    int deleted = songsListedThenFifteenGone();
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
    // The holder keeps the lock until the test lets it go (not for a time, which a loaded machine
    // could use up before the enumeration even asks).
    const std::string release = dir_ + "/release";
    using talmo::testkit::RunningCommand;
    auto hold = [&]() {
        std::filesystem::remove(release);
        // Bounded (60 s), so that a test killed midway leaves no holder behind for long.
        auto p = std::make_unique<RunningCommand>(
            "i=0; while [ ! -e " + shellQuote(release) +
                " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done | " + shellQuote(probe) +
                " lock -1 hold",
            RunningCommand::Pipe::output);
        std::string line;
        EXPECT_TRUE(p->readLine(line));
        EXPECT_EQ(line.rfind("locked", 0), 0u) << line;
        return p;
    };
    auto letGo = [&](std::unique_ptr<RunningCommand>& p) {
        std::ofstream(release).put('x');
        p.reset();
    };
    std::unique_ptr<RunningCommand> holder = hold();
    talmo::fs::setNamedWaitLimit(1000);
    EXPECT_TRUE(listRoot().empty());
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB"));
    letGo(holder);

    holder = hold();
    talmo::fs::setNamedWaitLimit(60000);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        letGo(holder);
    });
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    releaser.join();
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

// Whatever a tag server answers, the record gets only what is of the right kind and within the
// item: a missing or mistyped element leaves its field unwritten, a non-item gets no record.
TEST_F(MediaBridgeStorage, ATagServersBadAnswersLeaveFieldsUnwritten) {
    const DWORD cookie = useFakeTagger({u".fak"});
    for (const auto& [name, maker] : FakeTagger::makers())
        if (name.find(".fak") != std::string::npos)
            std::ofstream(player_ + "/Music/" + name) << "x";
    EXPECT_EQ(listRoot().size(), 6u);
    CoRevokeClassObject(cookie);
    int status = -1;
    const auto rows = peerLive(&status, nullptr,
                               "FNAM TIT2 TPE1 BITRATE SAMPLERATE FILESIZE TRCK @DU6 @DU2 PRID");
    EXPECT_EQ(status, 0);
    const std::vector<std::string> expected = {
        "empty.fak|empty||0|0|0|0|0||",         "lower.fak|lower||0|0|0|0|0||",
        "mistyped.fak|mistyped||0|0|0|0|0||",   "nulltexts.fak|nulltexts||0|0|0|0|0||",
        "short.fak|short||96000|22050|0|0|0||", "upper.fak|A#B|Band|128000|0|0|0|1||",
    };
    EXPECT_EQ(rows, expected);
}

// WMA and WAV files get the fields ffprobe reads from them.
TEST_F(MediaBridgeStorage, WmaAndWavRecordsAgreeWithFfprobe) {
    install(u"AsfTagger", true, true);
    struct File {
        std::string rel, codec, title, artist, album;
    };
    const File files[] = {
        {"Music/Album/one.wma", "-c:a wmav2 -b:a 64k", "One Title", "WMA Artist", "WMA Album"},
        {"Audible/two.wma", "-c:a wmav2 -b:a 128k -ac 2", "Two", "Reader", "Book"},
        {"Recordings/Day/three.wav", "-c:a pcm_s16le -ar 22050", "Three", "Voice", "Memos"},
    };
    for (const File& f : files) {
        const std::string path = player_ + "/" + f.rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int status = -1;
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2 " + f.codec +
                " -metadata title=" + shellQuote(f.title) +
                " -metadata artist=" + shellQuote(f.artist) +
                " -metadata album=" + shellQuote(f.album) + " " + shellQuote(path),
            &status);
        ASSERT_EQ(status, 0) << f.rel;
    }
    EXPECT_EQ(listRoot().size(), 3u);
    int status = -1;
    const auto rows = peerLive(&status, nullptr, "FNAM TIT2 TPE1 TALB BITRATE SAMPLERATE FILESIZE");
    EXPECT_EQ(status, 0);
    std::vector<std::string> expected;
    for (const File& f : files) {
        const std::string path = player_ + "/" + f.rel;
        const std::string name = f.rel.substr(f.rel.rfind('/') + 1);
        if (f.rel.find(".wav") != std::string::npos) {
            // The WAV tag server reads no tags and no bit rate: the title is the file's name,
            // the size its sample data (ffprobe's sample count times the frame size).
            std::map<std::string, unsigned long long> w;
            std::istringstream fields(
                run("ffprobe -v error -show_entries stream=sample_rate,duration_ts,channels,"
                    "bits_per_sample -of default=nw=1 " +
                    shellQuote(path)));
            for (std::string line; std::getline(fields, line);) {
                const std::size_t eq = line.find('=');
                if (eq != std::string::npos)
                    w[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 10);
            }
            expected.push_back(
                name + "|" + name.substr(0, name.find('.')) + "|||0|" +
                std::to_string(w["sample_rate"]) + "|" +
                std::to_string(w["duration_ts"] * w["channels"] * w["bits_per_sample"] / 8));
            continue;
        }
        // ffprobe's own reading of the file: stream bit rate and sample rate, tags, size.
        const std::string probe = run(
            "ffprobe -v error -show_entries stream=bit_rate,sample_rate:format_tags=title,artist,"
            "album -of default=nw=1 " +
            shellQuote(path));
        std::map<std::string, std::string> v;
        std::istringstream lines(probe);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            if (key.rfind("TAG:", 0) == 0) key = key.substr(4);
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            v[key] = line.substr(eq + 1);
        }
        expected.push_back(name + "|" + v["title"] + "|" + v["artist"] + "|" + v["album"] + "|" +
                           v["bit_rate"] + "|" + v["sample_rate"] + "|" +
                           std::to_string(std::filesystem::file_size(path)));
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got = rows;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

// mediatool killed at random points while it rebuilds a missing set or compacts one with a
// quarter deleted: the next run finds the old set or the new one, whole, and lists every song.
TEST_F(MediaBridgeStorage, AKillDuringARebuildOrACompactionLeavesTheOldSetOrTheNew) {
    constexpr int kLive = 20, kGone = 15;
    for (int i = 0; i < kLive + kGone; ++i)
        song("Music/s" + std::to_string(100 + i) + ".mp3");
    EXPECT_EQ(listRoot().size(), static_cast<std::size_t>(kLive + kGone));
    for (int i = kLive; i < kLive + kGone; ++i)
        std::filesystem::remove(player_ + "/Music/s" + std::to_string(100 + i) + ".mp3");
    listRoot();
    listRoot();  // a quarter of the capacity is now marked deleted
    int deleted = -1;
    peerLive(nullptr, &deleted);
    ASSERT_EQ(deleted, kGone);
    const std::string db = player_ + "/System/DB", marked = dir_ + "/marked";
    std::filesystem::copy(db, marked);

    const std::string tool = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool";
    auto start = [&]() {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(tool.c_str(), tool.c_str(), "ls", "TALMO Q5 Player", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    // The length of an uninterrupted run sets the range the kills fall in.
    auto lay = [&](bool compaction) {
        std::error_code ec;
        for (const char* suffix : {"", ".new", ".old", ".swap"})
            std::filesystem::remove_all(db + suffix, ec);
        if (compaction) std::filesystem::copy(marked, db);
    };
    lay(false);
    const auto t0 = std::chrono::steady_clock::now();
    int status = -1;
    waitpid(start(), &status, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::mt19937 random(20261213);
    std::vector<std::string> copies;
    std::vector<std::size_t> listings;
    // A fixed number of kills whatever the machine's load (about half a minute on an idle one).
    int runs = 0;
    for (; runs < 30; ++runs) {
        const bool compaction = runs % 2 == 1;
        SCOPED_TRACE((compaction ? "compaction, run " : "rebuild, run ") + std::to_string(runs));
        lay(compaction);
        const pid_t pid = start();
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, span.count())(random)));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // This process's next enumeration finishes or undoes what the killed run left: the old
        // set or the new one, whole. A rebuild killed before its swap leaves no set, and this
        // enumeration builds it from the folders (never an empty one a later run would trust).
        const std::size_t listed = listRoot().size();
        EXPECT_EQ(listed, static_cast<std::size_t>(kLive));
        listings.push_back(listed);
        copies.push_back(dir_ + "/copy" + std::to_string(runs));
        std::filesystem::copy(db, copies.back());
        for (const char* suffix : {".new", ".old", ".swap"})
            EXPECT_FALSE(std::filesystem::exists(db + suffix)) << suffix;
    }
    // The peer opens every set the runs left, with the records the engine listed.
    const auto judged = judgeCopies(copies);
    ASSERT_EQ(judged.size(), copies.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        EXPECT_TRUE(judged[i].clean) << i;
        EXPECT_EQ(judged[i].live.size(), listings[i]) << i;
    }
}

}  // namespace
