// Listing the music on a player: the walk, the tags read through the tag servers, the player's
// database rebuilt from them (judged by the engine's independent reader), one file at a time,
// and one file's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "storage_fixture.h"
#include "talmo/testkit/force_faults.h"
#include "talmo/testkit/read_only.h"
#include "win/mutex.h"

namespace {

using talmo::com::ComPtr;

struct Crawl {
    LONG phase;
    std::u16string text;
    LONG percent;
};

class Listing : public devtest::StorageLink {
  protected:
    void SetUp() override {
        devtest::StorageLink::SetUp();
        for (const char16_t* module : {u"Id3Tagger", u"RiffTagger"}) {
            HMODULE tagger = LoadLibraryW(module);
            ASSERT_NE(tagger, nullptr);
            ASSERT_EQ(
                reinterpret_cast<HRESULT (*)()>(GetProcAddress(tagger, "DllRegisterServer"))(),
                S_OK);
            ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(
                          GetProcAddress(tagger, "DllInstall"))(TRUE, u"Talmo;Talmo Hub"),
                      S_OK);
            FreeLibrary(tagger);
        }
        sink_ = talmo::com::DispatchSink::create(DIID__IPortableDeviceMgr6Events);
        sink_->on(DISPID_portableCrawlStatus, [this](talmo::com::DispatchArgs& a) {
            crawl_.push_back({a.toLong(0), a.toString(1), a.toLong(2)});
            if (a.toLong(0) == 3 && cancelAt_ && --cancelAt_ == 0) mgr_->cancelCurrentOperation();
            if (a.toLong(0) == 3 && onRow_) onRow_();
            return S_OK;
        });
        ASSERT_EQ(sink_->advise(mgr_.get()), S_OK);
    }
    void TearDown() override {
        sink_->unadvise();
        sink_ = nullptr;
        devtest::StorageLink::TearDown();
    }

    // An MP3 on the player tagged by mutagen (title and artist).
    void tagged(const std::string& rel, const std::string& title, const std::string& artist) {
        const std::string path = player_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), path);
        int status = -1;
        devtest::run(
            "/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, TPE1, TIT2; "
            "t = ID3(); t.add(TPE1(encoding=3, text=sys.argv[3])); "
            "t.add(TIT2(encoding=3, text=sys.argv[2])); t.save(sys.argv[1])\" '" +
                path + "' '" + title + "' '" + artist + "'",
            &status);
        ASSERT_EQ(status, 0);
    }
    void wave(const std::string& rel) {
        const std::string path = player_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int status = -1;
        devtest::run(
            "ffmpeg -nostdin -v error -f lavfi -i sine=d=0.2 -metadata title=Wave '" + path + "'",
            &status);
        ASSERT_EQ(status, 0);
    }
    // The full paths of a returned block of song records (freed).
    static std::vector<std::u16string> take(VARIANT& list) {
        std::vector<std::u16string> paths;
        const ULONG n = talmo::devices::listEntryCount<void*>(list.byref);
        auto** records = static_cast<PCSongRecord**>(list.byref);
        for (ULONG i = 0; i < n; ++i) {
            paths.push_back(records[i]->getFilePath());
            CoTaskMemFree(records[i]);
        }
        CoTaskMemFree(list.byref);
        list.byref = nullptr;
        return paths;
    }
    std::vector<std::u16string> phase(LONG which) const {
        std::vector<std::u16string> out;
        for (const Crawl& c : crawl_)
            if (c.phase == which) out.push_back(c.text);
        return out;
    }
    std::vector<std::u16string> walkAll(const std::u16string& start) {
        std::vector<std::u16string> seen;
        VARIANT item;
        HRESULT hr = mgr_->getFirstContentOnDevice(talmo::com::Bstr(start),
                                                   talmo::com::Bstr(u".mp3;.wav"), &item);
        while (hr == S_OK && item.byref) {
            for (const auto& p : take(item))
                seen.push_back(p);
            hr = mgr_->getNextContentOnDevice(&item);
        }
        EXPECT_EQ(hr, S_OK);
        return seen;
    }

    ComPtr<talmo::com::DispatchSink> sink_;
    std::vector<Crawl> crawl_;
    int cancelAt_ = 0;
    std::function<void()> onRow_;  // after each row the listing writes
};

TEST_F(Listing, EveryTaggedFileGivesARowAndASongInWalkOrder) {
    tagged("Music/a.mp3", "Alpha", "Band");
    tagged("Music/Rock/B.MP3", "Beta", "Other");  // shares the ".mp3" tag server
    tagged("Music/Rock/Deep/c.mp3", "Gamma", "Band");
    wave("Music/Rock/w.wav");
    touch("Music/a.aa");      // four characters: never a song
    touch("Music/ab.aa");     // supported, but no tag server reads it
    touch("Music/note.txt");  // not a listed extension
    VARIANT list;
    ASSERT_EQ(
        mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3;;.wav"), &list),
        S_OK);
    const std::vector<std::u16string> songs = take(list);

    // Phase 0 names every file the walk found, phase 3 every row written, in the same order.
    const std::vector<std::u16string> found = phase(0), written = phase(3);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_NE(std::find(found.begin(), found.end(), u"E:\\Music\\ab.aa"), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), u"E:\\Music\\a.aa"), found.end());
    std::vector<std::u16string> expected = found;
    expected.erase(std::find(expected.begin(), expected.end(), u"E:\\Music\\ab.aa"));
    EXPECT_EQ(written, expected);
    EXPECT_EQ(songs, expected);
    std::vector<LONG> percents;
    for (const Crawl& c : crawl_)
        if (c.phase == 3) percents.push_back(c.percent);
    std::vector<LONG> wanted;
    for (std::size_t j = 0; j < found.size(); ++j)
        if (found[j] != u"E:\\Music\\ab.aa")
            wanted.push_back(static_cast<LONG>(double(j + 1) / double(found.size()) * 100.0));
    EXPECT_EQ(percents, wanted);

    // The engine's reader sees the same rows, in the same order.
    devtest::PeerSet set = peer({"FPTH", "FNAM", "TIT2", "TPE1"});
    ASSERT_EQ(set.status, 0);
    std::vector<std::u16string> rows;
    for (const auto& r : set.live())
        rows.push_back(u"E:\\" + talmo::toUtf16(r[0] + r[1]));
    EXPECT_EQ(rows, expected);
    for (const auto& r : set.live()) {
        if (r[1] == "B.MP3") {
            EXPECT_EQ((std::vector<std::string>{r[2], r[3]}),
                      (std::vector<std::string>{"Beta", "Other"}));
        }
        if (r[1] == "c.mp3") {
            EXPECT_EQ(r[2], "Gamma");
        }
    }
}

TEST_F(Listing, AnEmptyPlayerGivesAnEmptyBlockAndAnEmptyDatabase) {
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    EXPECT_EQ(list.vt, VT_BYREF | VT_I1);
    EXPECT_EQ(talmo::devices::listEntryCount<void*>(list.byref), 0u);
    CoTaskMemFree(list.byref);
    const devtest::PeerSet set = peer({"FNAM"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.used, 0);
}

// A data file zeroed under a whole header (an unplug that kept its size, not its contents): the
// read at the connection fails instead of taking the songs for gone, so that the listing that
// follows a failed read rebuilds the set from the files.
TEST_F(Listing, AZeroedDataFileFailsTheReadAndTheListingRebuildsIt) {
    tagged("Music/a.mp3", "Alpha", "Band");
    tagged("Music/b.mp3", "Beta", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    ASSERT_EQ(take(list).size(), 2u);
    const std::string data = player_ + "/System/DB/DB.dat";
    const auto size = std::filesystem::file_size(data);
    ASSERT_GT(size, 0u);
    std::filesystem::resize_file(data, 0);
    std::filesystem::resize_file(data, size);
    // The independent reader: damaged.
    int status = -1;
    devtest::run("/usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                     "/devicedb/tests/peer/playerdb.py' check '" + player_ + "/System/DB' DB " +
                     std::to_string(devtest::kCapacity) + " " + std::to_string(devtest::kColumns),
                 &status);
    ASSERT_EQ(status, 1);

    VARIANT read;
    VariantInit(&read);
    EXPECT_EQ(mgr_->getDeviceContentListFromDB(&read), E_FAIL);
    if (read.vt == (VT_BYREF | VT_I1) && read.byref) take(read);
    // Refused as it was found: no record was marked deleted over the zeros.
    EXPECT_EQ(std::filesystem::file_size(data), size);

    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    EXPECT_EQ(take(list).size(), 2u);
    const devtest::PeerSet set = peer({"FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(),
              (std::vector<std::vector<std::string>>{{"a.mp3", "Alpha"}, {"b.mp3", "Beta"}}));
    ASSERT_EQ(mgr_->getDeviceContentListFromDB(&read), S_OK);
    EXPECT_EQ(take(read).size(), 2u);
}

TEST_F(Listing, ACancelledListingKeepsTheOldDatabase) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    for (const char* name : {"b.mp3", "c.mp3", "d.mp3"})
        tagged(std::string("Music/") + name, "New", "Band");
    cancelAt_ = 1;  // stopped after its first row
    ASSERT_EQ(
        mgr_->getDeviceContentList(talmo::com::Bstr(u"Music"), talmo::com::Bstr(u".mp3"), &list),
        S_OK);
    EXPECT_LT(take(list).size(), 4u);
    const devtest::PeerSet set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"a.mp3"}}));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB.new", ec));

    // Uncancelled, the same listing replaces it.
    ASSERT_EQ(
        mgr_->getDeviceContentList(talmo::com::Bstr(u"Music"), talmo::com::Bstr(u".mp3"), &list),
        S_OK);
    EXPECT_EQ(take(list).size(), 4u);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 4u);
}

// A listing whose new database cannot be saved (its folder taken read-only after the rows were
// written) has failed: it says so with the listing's error text and gives no songs that the
// library would take for the player's rows, and the player's database stays the old one.
TEST_F(Listing, AListingWhoseDatabaseIsNotSavedFailsAndKeepsTheOldDatabase) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    for (const char* name : {"b.mp3", "c.mp3"})
        tagged(std::string("Music/") + name, "New", "Band");
    std::unique_ptr<talmo::testkit::ReadOnlyFolder> readOnly;
    int rows = 0;
    onRow_ = [&] {
        if (++rows == 3)
            readOnly = std::make_unique<talmo::testkit::ReadOnlyFolder>(player_ + "/System/DB.new");
    };
    list.byref = reinterpret_cast<void*>(1);
    const HRESULT hr =
        mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list);
    onRow_ = nullptr;
    ASSERT_TRUE(readOnly) << "the listing wrote fewer rows than the player has songs";
    if (!readOnly->holds()) GTEST_SKIP() << readOnly->why();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(list.byref, nullptr);
    if (list.byref) take(list);
    talmo::com::ErrorDetails error;
    ASSERT_TRUE(talmo::com::takeErrorInfo(&error));
    EXPECT_NE(error.description.find(u"searching for your portable's music"), std::u16string::npos);
    readOnly.reset();
    const devtest::PeerSet set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"a.mp3"}}));

    // Once the player takes writes again, a listing replaces it.
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    EXPECT_EQ(take(list).size(), 3u);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 3u);
}

// A player that takes no writes at all (its system folder read-only before the listing starts)
// cannot even begin the listing's new database: the listing fails as one whose database is not
// saved, with the listing's error text, instead of answering an empty player (which had the
// library drop the player's songs and told the user nothing); the old database stays.
TEST_F(Listing, AListingOnAPlayerThatTakesNoWritesFailsAndKeepsTheOldDatabase) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    tagged("Music/b.mp3", "New", "Band");
    {
        talmo::testkit::ReadOnlyFolder readOnly(player_ + "/System");
        if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
        list.byref = reinterpret_cast<void*>(1);
        const HRESULT hr =
            mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_EQ(list.byref, nullptr);
        if (list.byref) take(list);
        talmo::com::ErrorDetails error;
        ASSERT_TRUE(talmo::com::takeErrorInfo(&error));
        EXPECT_NE(error.description.find(u"searching for your portable's music"),
                  std::u16string::npos);
    }
    const devtest::PeerSet set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"a.mp3"}}));
}

// A second name that an unplug inside a rename left on one of the set's files' clusters, kept
// aside by the engine as "<file>.shared": until the player's volume is checked the set is only
// read. A listing fails with PDM_E_VOLUME_NEEDS_CHECK and replaces nothing (removing the old set
// would free the clusters under the other name), the set's rows are read back with
// PDM_S_VOLUME_NEEDS_CHECK, and no song is sent or removed. (Here the second name differs from
// the file in size, which the engine cannot tell apart from a shared chain.) Once it is gone, the
// player is listed again.
TEST_F(Listing, ASecondNameOnTheSetsClustersKeepsTheSetReadOnlyUntilItIsGone) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    tagged("Music/b.mp3", "New", "Band");
    const std::string db = player_ + "/System/DB";
    std::string index;
    for (const auto& e : std::filesystem::directory_iterator(db))
        if (e.path().extension() == ".idx" && index.empty()) index = e.path().string();
    ASSERT_FALSE(index.empty());
    const std::string shared = index + ".shared";
    std::ofstream(shared, std::ios::binary) << "a second name";
    auto bytesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string indexBytes = bytesOf(index);

    list.byref = reinterpret_cast<void*>(1);
    EXPECT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              PDM_E_VOLUME_NEEDS_CHECK);
    if (list.byref) take(list);
    VARIANT read;
    VariantInit(&read);
    EXPECT_EQ(mgr_->getDeviceContentListFromDB(&read), PDM_S_VOLUME_NEEDS_CHECK);
    ASSERT_EQ(read.vt, VT_BYREF | VT_I1);
    EXPECT_EQ(take(read).size(), 1u);
    EXPECT_EQ(mgr_->addContentToDevice(nullptr, talmo::com::Bstr(u"C:\\nowhere\\x.mp3"),
                                       talmo::com::Bstr(u"E:\\Music\\x.mp3"), 0),
              PDM_E_VOLUME_NEEDS_CHECK);
    EXPECT_EQ(mgr_->deleteContentFromDevice(talmo::com::Bstr(u"E:\\Music\\a.mp3"), 1),
              PDM_E_VOLUME_NEEDS_CHECK);
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/a.mp3"));
    EXPECT_EQ(bytesOf(shared), "a second name");
    EXPECT_EQ(bytesOf(index), indexBytes);
    EXPECT_FALSE(std::filesystem::exists(db + ".new"));
    EXPECT_FALSE(std::filesystem::exists(db + ".old"));
    EXPECT_EQ(peer({"FNAM"}).live(), (std::vector<std::vector<std::string>>{{"a.mp3"}}));
    // Nor are the player's playlist files made, changed, renamed or removed.
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0",
                    u"PlaylistFolder", REG_SZ, u"Playlists\\", 22);
    std::filesystem::create_directories(player_ + "/Playlists");
    const std::string standing = player_ + "/Playlists/mine.plp";
    std::ofstream(standing, std::ios::binary) << "a playlist of the user's";
    const auto block = [] {
        auto** b = static_cast<char16_t**>(CoTaskMemAlloc(sizeof(void*)));
        const std::u16string item = u"E:\\Music\\a.mp3";
        b[0] = static_cast<char16_t*>(CoTaskMemAlloc((item.size() + 1) * 2));
        std::copy(item.begin(), item.end(), b[0]);
        b[0][item.size()] = 0;
        VARIANT v;
        v.vt = VT_BYREF | VT_I1;
        v.byref = b;
        return v;
    };
    VARIANT fresh = block(), added = block();
    EXPECT_EQ(mgr_->createPlaylist(talmo::com::Bstr(u"new.plp"), &fresh), PDM_E_VOLUME_NEEDS_CHECK);
    EXPECT_EQ(mgr_->addPlaylistItems(talmo::com::Bstr(u"mine.plp"), &added),
              PDM_E_VOLUME_NEEDS_CHECK);
    EXPECT_EQ(mgr_->renameDevicePlaylist(talmo::com::Bstr(u"mine.plp"), talmo::com::Bstr(u"b.plp")),
              PDM_E_VOLUME_NEEDS_CHECK);
    EXPECT_EQ(mgr_->deletePlaylist(talmo::com::Bstr(u"mine.plp")), PDM_E_VOLUME_NEEDS_CHECK);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Playlists/new.plp"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Playlists/b.plp"));
    EXPECT_EQ(bytesOf(standing), "a playlist of the user's");

    // The volume repaired: the second name is gone.
    std::filesystem::remove(shared);
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    EXPECT_EQ(take(list).size(), 2u);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 2u);
}

// The database folder also holds the player's own files (its identity file and whatever else is
// kept there): a listing that makes the database afresh keeps them, byte for byte, and leaves
// the old set's files behind.
TEST_F(Listing, ARebuiltDatabaseKeepsTheFilesBesideIt) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    const std::string db = player_ + "/System/DB";
    ASSERT_TRUE(std::filesystem::exists(db + "/DB.hdr"));
    std::string identity(520, '\0');
    for (std::size_t i = 0; i < 38; ++i)
        identity[2 * i] = "{0F3A2C19-7D4B-4E21-9C8A-5B6D7E8F9012}"[i];
    const struct {
        std::string rel, bytes;
    } kept[] = {{"guid.dat", identity},         {"Settings.ini", "volume=7\n"},
                {"Extra/notes.txt", "kept\n"},  {"DBX.bin", "not the set's\n"},
                {"DB-notes.txt", "a user's\n"}, {"DB-my list.idx", "a user's\n"}};
    // Index files a former engine named "<name>-<column>.idx" are the old set's, never the new
    // one's.
    const char* const oldIndexFiles[] = {"DB-TCOM.idx", "DB-FNAM.idx"};
    for (const char* name : oldIndexFiles)
        std::ofstream(db + "/" + name, std::ios::binary) << std::string(24, '\7');
    for (const auto& k : kept) {
        std::filesystem::create_directories(std::filesystem::path(db + "/" + k.rel).parent_path());
        std::ofstream(db + "/" + k.rel, std::ios::binary) << k.bytes;
    }
    tagged("Music/b.mp3", "Beta", "Band");
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    EXPECT_EQ(take(list).size(), 2u);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 2u);  // the new set is the live one
    for (const auto& k : kept) {
        SCOPED_TRACE(k.rel);
        std::ifstream in(db + "/" + k.rel, std::ios::binary);
        ASSERT_TRUE(in.good());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), k.bytes);
    }
    for (const char* name : oldIndexFiles)
        EXPECT_FALSE(std::filesystem::exists(db + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(db + ".new"));
    EXPECT_FALSE(std::filesystem::exists(db + ".old"));
}

// A listing whose move of the old set aside is made but cannot be forced (the player answering
// EIO) finishes its swap all the same: the new set is live with the player's own file beside it,
// and nothing stays aside.
TEST_F(Listing, AListingWhoseMoveAsideIsNotForcedStillSwapsItsSetIn) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    const std::string db = player_ + "/System/DB", own = "the player's own\n";
    std::ofstream(db + "/guid.dat", std::ios::binary) << own;
    tagged("Music/b.mp3", "Beta", "Band");
    {
        talmo::testkit::FailingForces failing(
            std::filesystem::canonical(player_ + "/System").string() + "/DB.old", EIO,
            talmo::testkit::kFsync, true);
        ASSERT_EQ(
            mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
            S_OK);
        EXPECT_EQ(take(list).size(), 2u);
        EXPECT_GT(failing.failed(), 0);
    }
    EXPECT_EQ(peer({"FNAM"}).live(), (std::vector<std::vector<std::string>>{{"a.mp3"}, {"b.mp3"}}));
    std::ifstream in(db + "/guid.dat", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), own);
    for (const char* suffix : {".new", ".old", ".swap"})
        EXPECT_FALSE(std::filesystem::exists(db + suffix)) << suffix;
}

// Every writer of the player's set holds the engine's lock and then the provider's mutex
// ("QsMediaBridge6_CE001"), as the media bridge does: the bridge's read of the volume keeps the
// set's bytes for its database's open only while no other process held that mutex since, so a
// commit made without it would go unseen. While another holder keeps the mutex, a listing fails
// once the bounded wait is over and leaves the set as it was; let go, the listing saves.
TEST_F(Listing, AListingWritesTheSetOnlyUnderTheMutexEveryWriterOfTheSetTakes) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    tagged("Music/b.mp3", "Beta", "Band");
    const std::string before = devtest::run("cd '" + player_ + "/System' && sha256sum DB/*");
    std::promise<void> held, release;
    std::thread holder([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"QsMediaBridge6_CE001");
        const DWORD w = WaitForSingleObject(mutex, INFINITE);
        held.set_value();
        release.get_future().wait();
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    held.get_future().wait();
    talmo::fs::setNamedWaitLimit(300);
    list.byref = nullptr;
    EXPECT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    if (list.byref) take(list);
    release.set_value();
    holder.join();
    talmo::fs::setNamedWaitLimit(INFINITE);
    EXPECT_EQ(devtest::run("cd '" + player_ + "/System' && sha256sum DB/*"), before);
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    EXPECT_EQ(take(list).size(), 2u);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 2u);
}

TEST_F(Listing, WithoutADriveOrAnEngineTheListingGivesNothing) {
    // Another node without a database module: the rows cannot be built.
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Plugins\\MirrorBook");
    auto m = create();
    VARIANT list;
    EXPECT_EQ(m->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              E_FAIL);
    EXPECT_EQ(list.byref, nullptr);
    auto bare = create(false);
    EXPECT_EQ(bare->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_FALSE);
    EXPECT_EQ(list.byref, nullptr);
}

TEST_F(Listing, OneFileAtATimeWalksNestedFoldersAndWritesTheirRows) {
    tagged("Music/a.mp3", "Alpha", "Band");
    tagged("Music/Rock/b.mp3", "Beta", "Band");
    tagged("Music/Rock/Deep/c.mp3", "Gamma", "Band");
    std::filesystem::create_directories(player_ + "/Music/Empty");
    std::vector<std::u16string> seen = walkAll(u"\\Music\\");
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"E:\\Music\\Rock\\Deep\\c.mp3",
                                                 u"E:\\Music\\Rock\\b.mp3", u"E:\\Music\\a.mp3"}));
    EXPECT_TRUE(crawl_.empty());  // the item-by-item walk fires no event
    ASSERT_EQ(mgr_->stopDeviceContentEnumeration(), S_OK);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 3u);

    // A second walk makes the database afresh: no row twice.
    EXPECT_EQ(walkAll(u"Music").size(), 3u);
    ASSERT_EQ(mgr_->stopDeviceContentEnumeration(), S_OK);
    EXPECT_EQ(peer({"FNAM"}).live().size(), 3u);

    VARIANT item;
    ASSERT_EQ(mgr_->getMetadataForContent(talmo::com::Bstr(u"E:\\Music\\Rock\\b.mp3"), &item),
              S_OK);
    ASSERT_NE(item.byref, nullptr);
    EXPECT_EQ(take(item), (std::vector<std::u16string>{u"E:\\Music\\Rock\\b.mp3"}));
    ASSERT_EQ(mgr_->getMetadataForContent(talmo::com::Bstr(u"E:\\Music\\none.mp3"), &item), S_OK);
    EXPECT_EQ(item.byref, nullptr);
}

TEST_F(Listing, AWalkOfAMissingFolderEndsAtOnce) {
    VARIANT item;
    EXPECT_EQ(mgr_->getFirstContentOnDevice(talmo::com::Bstr(u"Nowhere"), talmo::com::Bstr(u".mp3"),
                                            &item),
              S_FALSE);
    EXPECT_EQ(item.byref, nullptr);
    EXPECT_EQ(mgr_->getNextContentOnDevice(&item), S_OK);
    EXPECT_EQ(item.byref, nullptr);
}

}  // namespace

namespace {

// A second process lists the player and is killed at random moments: the player's database is
// always the old set or the new one, whole, and the next open leaves no half-made set behind.
TEST_F(Listing, AKilledListingLeavesTheOldSetOrTheNewOne) {
    tagged("Music/a.mp3", "Alpha", "Band");
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    take(list);
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i)
        std::filesystem::copy_file(player_ + "/Music/a.mp3",
                                   player_ + "/Music/n" + std::to_string(i) + ".mp3");
    mgr_ = nullptr;
    const std::string system = player_ + "/System", pristine = dir_ + "/pristine";
    std::filesystem::copy(system, pristine, std::filesystem::copy_options::recursive);
    const long long whole = devtest::ProbeProcess::run({"list"});
    ASSERT_EQ(peer({"FNAM"}).live().size(), std::size_t{kFiles + 1});

    std::srand(777);
    int olds = 0, news = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(system);
        std::filesystem::copy(pristine, system, std::filesystem::copy_options::recursive);
        devtest::ProbeProcess::killAfter({"list"},
                                         std::rand() % std::max<long long>(whole * 6 / 5, 1));
        auto m = create();
        _DeviceParameters p{};
        ASSERT_EQ(m->getDeviceParameters(&p), S_OK);  // the next user of the player
        const devtest::PeerSet after = peer({"FNAM"});
        ASSERT_EQ(after.status, 0);
        const std::size_t rows = after.live().size();
        EXPECT_TRUE(rows == 1 || rows == kFiles + 1) << rows;
        (rows == 1 ? olds : news)++;
        EXPECT_FALSE(std::filesystem::exists(system + "/DB.new"));
        EXPECT_FALSE(std::filesystem::exists(system + "/DB.old"));
        EXPECT_FALSE(std::filesystem::exists(system + "/DB.swap"));
    }
    std::printf("old sets %d, new sets %d\n", olds, news);
}

// What a walk of the player deletes: the temporaries its copies left, never a user's file of a
// like name, nor anything a link out of the player leads to; in one call and one file at a time.
TEST_F(Listing, TheWalksRemoveOnlyTheirOwnTemporariesAndFollowNoLinkOut) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/~tq0A1B.tmp") << "theirs";
    std::ofstream(outside + "/keep.txt") << "keep";
    tagged("Music/a.mp3", "Alpha", "Band");
    std::filesystem::create_directory_symlink(outside, player_ + "/Music/Away");
    std::filesystem::create_symlink(outside + "/keep.txt", player_ + "/Music/~tqBEEF.tmp");
    const char* users[] = {"Music/~tqNote.tmp", "Music/~tqG.tmp", "Music/~tq12345.tmp"};
    for (const char* user : users)
        touch(user);
    for (int walk = 0; walk < 2; ++walk) {
        SCOPED_TRACE(walk ? "one file at a time" : "in one call");
        std::filesystem::create_directories(player_ + "/Music/Kill");
        touch("Music/Kill/~tq1A2B.tmp");
        if (walk == 0) {
            VARIANT list;
            ASSERT_EQ(
                mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
                S_OK);
            EXPECT_EQ(take(list), std::vector<std::u16string>{u"E:\\Music\\a.mp3"});
        } else {
            EXPECT_EQ(walkAll(u"Music"), std::vector<std::u16string>{u"E:\\Music\\a.mp3"});
        }
        EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/Kill/~tq1A2B.tmp"));
        for (const char* user : users)
            EXPECT_TRUE(std::filesystem::exists(player_ + "/" + user)) << user;
        EXPECT_TRUE(std::filesystem::exists(outside + "/~tq0A1B.tmp"));
        EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
        EXPECT_TRUE(std::filesystem::is_symlink(player_ + "/Music/~tqBEEF.tmp"));
    }
}

// A set left half built is removed at the next open, without following a link in it or in its
// place: what the link leads to stays.
TEST_F(Listing, ALeftOverSetIsRemovedWithoutFollowingALink) {
    const std::string fresh = player_ + "/System/DB.new";
    struct Case {
        const char* name;
        bool linkItself;
    } cases[] = {{"a link inside the set", false}, {"the set's name a link", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outside = dir_ + "/outside-" + std::to_string(c.linkItself);
        std::filesystem::create_directories(outside + "/inner");
        std::ofstream(outside + "/keep.txt") << "keep";
        std::ofstream(outside + "/inner/keep.txt") << "keep";
        if (c.linkItself) {
            std::filesystem::create_directory_symlink(outside, fresh);
        } else {
            std::filesystem::create_directories(fresh);
            std::ofstream(fresh + "/DB.hdr") << "half";
            std::filesystem::create_directory_symlink(outside, fresh + "/away");
        }
        mgr_ = nullptr;
        mgr_ = create();
        _DeviceParameters p{};
        ASSERT_EQ(mgr_->getDeviceParameters(&p), S_OK);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh)));
        EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
        EXPECT_TRUE(std::filesystem::exists(outside + "/inner/keep.txt"));
    }
}

}  // namespace
