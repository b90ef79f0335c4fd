// Copies to the player through the transfer worker (judged by cmp and the status records) and
// deletions from it (judged by the engine's independent reader).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "manager_events.h"
#include "storage_fixture.h"
#include "talmo/testkit/force_faults.h"
#include "talmo/testkit/immutable_file.h"
#include "talmo/testkit/read_only.h"
#include "win/mswmdm.h"
#include "win/volume_guard.h"

namespace {

using devtest::PeerSet;
using talmo::com::ComPtr;

using devtest::Recorder;
using devtest::Status;

class Transfer : public devtest::StorageLink {
  protected:
    std::string source(const std::string& name, std::size_t size) {
        std::filesystem::create_directories(dir_ + "/pc");
        const std::string path = dir_ + "/pc/" + name;
        std::ofstream f(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            f.put(static_cast<char>((i * 131 + 7) & 0xFF));
        return path;
    }
    static std::u16string pcPath(const std::string& native) {
        std::u16string p = u"C:" + talmo::toUtf16(native);
        for (char16_t& c : p)
            if (c == u'/') c = u'\\';
        return p;
    }
    HRESULT copy(const std::string& from, const std::u16string& to, VARIANT* item = nullptr,
                 LONG update = 0) {
        return mgr_->addContentToDevice(item, talmo::com::Bstr(pcPath(from)), talmo::com::Bstr(to),
                                        update);
    }
    // The deferred rows are read from the copied files' tags.
    static void installTagger() {
        HMODULE tagger = LoadLibraryW(u"Id3Tagger");
        ASSERT_NE(tagger, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(tagger, "DllRegisterServer"))(),
                  S_OK);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(
                      GetProcAddress(tagger, "DllInstall"))(TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(tagger);
    }
    bool same(const std::string& a, const std::string& b) {
        int status = -1;
        devtest::run("cmp -s '" + a + "' '" + b + "'", &status);
        return status == 0;
    }
};

TEST_F(Transfer, CopiesOfEverySizeEqualTheirSources) {
    Recorder rec(mgr_);
    const std::size_t sizes[] = {0, 1, 10, 3u << 20, (10u << 20) + 1};
    int done = 0;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        const std::string from = source(name, size);
        ASSERT_EQ(copy(from, u"E:\\Music\\New\\" + talmo::toUtf16(name)), S_OK);
        ASSERT_TRUE(rec.waitDone(++done));
        EXPECT_TRUE(same(from, player_ + "/Music/New/" + name));
        const auto records = rec.take();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().kind, kOperationEnd);
        EXPECT_EQ(records.back().status, 0u);
        EXPECT_EQ(records.back().current, static_cast<UINT>(size));
        if (size == 10) {
            std::vector<std::pair<UINT, UINT>> seen;
            for (const Status& s : records)
                seen.emplace_back(s.kind, s.current);
            EXPECT_EQ(seen, (std::vector<std::pair<UINT, UINT>>{
                                {1, 0}, {3, 3}, {3, 6}, {3, 9}, {3, 10}, {3, 10}, {2, 10}}));
            EXPECT_EQ(records[0].source, pcPath(from));
            EXPECT_EQ(records[0].destination, u"E:\\Music\\New\\f10.bin");
        }
    }
    LONG status = -1;
    mgr_->queryDeviceStatus(&status);
    EXPECT_EQ(status, 0);
    // Copies without a database row wait for the deferred update, which reads their tags: these
    // files have no tag server, so each is skipped (S_FALSE) and the list is used up.
    VARIANT ids;
    EXPECT_EQ(mgr_->updateDeviceDB(nullptr, 1, &ids), S_FALSE);
    EXPECT_NE(ids.byref, nullptr);
    CoTaskMemFree(ids.byref);
    EXPECT_EQ(mgr_->updateDeviceDB(nullptr, 1, &ids), E_FAIL);
}

TEST_F(Transfer, ARowIsWrittenFromTheSongRecordOrTheCopyIsTakenBack) {
    Recorder rec(mgr_);
    const std::string from = source("a.mp3", 4000);
    // No record although a row is wanted: the copy is deleted again.
    ASSERT_EQ(copy(from, u"E:\\Music\\Rock\\a.mp3", nullptr, 1), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    EXPECT_EQ(rec.take().back().status, 0xCFF90022u);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/Rock/a.mp3"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/Rock"));  // the folder it emptied
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music"));

    PCSongRecord* s = song(u"C:\\pc\\a.mp3");
    s->setArtist(u"Band");
    VARIANT item;
    item.vt = VT_BYREF | VT_I1;
    item.byref = s;
    ASSERT_EQ(copy(from, u"E:\\Music\\Rock\\a.mp3", &item, 1), S_OK);
    ASSERT_TRUE(rec.waitDone(2));
    const Status end = rec.take().back();
    EXPECT_EQ(end.status, 0u);
    EXPECT_EQ(end.index, 0);
    PeerSet set = peer({"FPTH", "FNAM", "TPE1"});
    EXPECT_EQ(set.live(),
              (std::vector<std::vector<std::string>>{{"Music\\Rock\\", "a.mp3", "Band"}}));
}

// A client that sends the next file as soon as it hears transferFileDone (from the event
// itself, on the worker's thread) is not refused: the ended copy's worker is still returning.
TEST_F(Transfer, TheNextCopyMayStartFromTheDoneEvent) {
    const std::string first = source("one.bin", 5000), second = source("two.bin", 7000);
    Recorder rec(mgr_);
    std::atomic<int> started{0};
    std::atomic<HRESULT> answer{E_UNEXPECTED};
    auto chain = talmo::com::DispatchSink::create(DIID__IPortableDeviceMgr6Events);
    chain->on(DISPID_transferFileDone, [&](talmo::com::DispatchArgs&) {
        if (started.fetch_add(1) == 0) answer = copy(second, u"E:\\Music\\two.bin");
        return S_OK;
    });
    ASSERT_EQ(chain->advise(mgr_.get()), S_OK);
    ASSERT_EQ(copy(first, u"E:\\Music\\one.bin"), S_OK);
    ASSERT_TRUE(rec.waitDone(2));
    chain->unadvise();
    EXPECT_EQ(answer.load(), S_OK);
    EXPECT_TRUE(same(second, player_ + "/Music/two.bin"));
    // And one started straight after the event was heard, from this thread.
    ASSERT_EQ(copy(first, u"E:\\Music\\three.bin"), S_OK);
    ASSERT_TRUE(rec.waitDone(3));
    EXPECT_TRUE(same(first, player_ + "/Music/three.bin"));
}

// Once a copy's data are written (its record at 100 %) it is forced to the disk on a thread of
// its own: the next copy is taken at once and runs meanwhile, and its records still follow the
// first one's end.
TEST_F(Transfer, TheNextCopyRunsWhileTheLastIsForcedAndReportsAfterIt) {
    const std::string first = source("first.bin", 6u << 20), second = source("second.bin", 5000);
    Recorder rec(mgr_);
    std::mutex m;
    std::condition_variable cv;
    bool copied = false;
    rec.onRecord([&](const Status& s) {
        if (s.kind != kOperationProgress || s.current != s.total) return;
        std::lock_guard lock(m);
        copied = true;
        cv.notify_all();
    });
    ASSERT_EQ(copy(first, u"E:\\Music\\first.bin"), S_OK);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return copied; }));
    }
    EXPECT_EQ(copy(second, u"E:\\Music\\second.bin"), S_OK);  // taken while it is forced
    ASSERT_TRUE(rec.waitDone(2));
    EXPECT_TRUE(same(first, player_ + "/Music/first.bin"));
    EXPECT_TRUE(same(second, player_ + "/Music/second.bin"));
    std::vector<std::pair<std::string, UINT>> seen;
    for (const Status& s : rec.take())
        seen.emplace_back(s.destination.ends_with(u"first.bin") ? "first" : "second", s.kind);
    ASSERT_GE(seen.size(), 6u);
    std::size_t lastFirst = 0, firstSecond = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].first == "first") lastFirst = i;
        if (seen[i].first == "second" && firstSecond == seen.size()) firstSecond = i;
    }
    EXPECT_LT(lastFirst, firstSecond) << "the second copy reported before the first one's end";
    EXPECT_EQ(seen[lastFirst].second, kOperationEnd);
    EXPECT_EQ(seen.back(), (std::pair<std::string, UINT>{"second", kOperationEnd}));
}

TEST_F(Transfer, ACancelledCopyIsRemovedWithTheFoldersItMade) {
    Recorder rec(mgr_);
    const std::string from = source("big.bin", 24u << 20);
    std::mutex m;
    std::condition_variable cv;
    bool progressed = false, released = false;
    rec.onRecord([&](const Status& s) {
        if (s.kind != kOperationProgress) return;
        std::unique_lock lock(m);
        if (progressed) return;
        progressed = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });  // hold the copy until the stop is asked
    });
    ASSERT_EQ(copy(from, u"E:\\Music\\New\\Deep\\big.bin"), S_OK);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return progressed; }));
    }
    // The stop is asked while the copy is held; the call gives up waiting for the held worker
    // after its own limit, and only then is the copy let go: the stop was surely asked before.
    std::thread cancel([&] { mgr_->cancelCurrentOperation(); });
    cancel.join();
    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    ASSERT_TRUE(rec.waitDone(1));
    EXPECT_EQ(rec.take().back().status, 0xCFF9000Eu);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/New"));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music"));
}

TEST_F(Transfer, BadPathsAreRefusedAtOnce) {
    const std::string from = source("a.mp3", 10);
    EXPECT_EQ(copy(from, u""), E_INVALIDARG);
    EXPECT_EQ(copy(from, u"E:\\Music\\..\\..\\x.mp3"), E_INVALIDARG);
    EXPECT_EQ(copy(from, u"F:\\Music\\x.mp3"), E_INVALIDARG);
    EXPECT_EQ(mgr_->addContentToDevice(nullptr, talmo::com::Bstr(u"C:\\nowhere\\x.mp3"),
                                       talmo::com::Bstr(u"E:\\Music\\x.mp3"), 0),
              E_INVALIDARG);
    EXPECT_EQ(mgr_->addContentToDevice(nullptr, talmo::com::Bstr(u""),
                                       talmo::com::Bstr(u"E:\\Music\\x.mp3"), 0),
              E_INVALIDARG);
}

// A copy whose player's volume must be checked by the time its worker begins (a read of the
// player failed meanwhile, or its driver set it read-only) makes nothing on the player: no
// temporary name beside the song, no song, no folder; it ends told as a volume to check. Into a
// folder that stands and into one it would make.
TEST_F(Transfer, ACopyOntoAVolumeThatMustBeCheckedMakesNothingThere) {
    struct Unguard {
        ~Unguard() { talmo::fs::unguardVolume(u"E:\\"); }
    } unguard;
    const std::string from = source("a.mp3", 4000);
    std::filesystem::create_directories(player_ + "/Music/Rock");
    const auto files = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(player_))
            out.push_back(e.path().lexically_relative(player_).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = files();
    Recorder rec(mgr_);
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    rec.onRecord([&](const Status& s) {
        if (s.kind == kOperationBegin) talmo::fs::markVolumeDamaged(u"E:\\");
        if (s.kind != kOperationEnd) return;
        std::lock_guard lock(m);
        ++ends;
        cv.notify_all();
    });
    int copies = 0;
    for (const char16_t* to : {u"E:\\Music\\Rock\\a.mp3", u"E:\\Music\\New\\a.mp3"}) {
        SCOPED_TRACE(talmo::toUtf8(to));
        talmo::fs::forgetVolumeState(u"E:\\");
        ASSERT_EQ(copy(from, to), S_OK);
        ++copies;
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return ends >= copies; }));
        }
        // A copy that began its file ends with its done event too; one refused its folder ends
        // with its end record alone.
        if (copies == 1) ASSERT_TRUE(rec.waitDone(1));
        const auto records = rec.take();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().kind, kOperationEnd);
        EXPECT_EQ(records.back().status, 0x80070571u);
        EXPECT_EQ(files(), before);
    }
}

using talmo::testkit::ImmutableFile;

class Deletion : public Transfer {
  protected:
    // Songs with rows and files on the player.
    void put(const std::vector<std::u16string>& paths) {
        std::vector<const void*> records;
        for (const auto& p : paths) {
            records.push_back(song(p));
            std::string native = talmo::toUtf8(p.substr(3));
            for (char& c : native)
                if (c == '\\') c = '/';
            std::filesystem::create_directories(
                std::filesystem::path(player_ + "/" + native).parent_path());
            touch(native);
        }
        update(records);
    }
    static VARIANT paths(const std::vector<std::u16string>& list,
                         std::vector<std::u16string>& keep) {
        keep = list;
        auto** b = static_cast<const char16_t**>(CoTaskMemAlloc(list.size() * sizeof(void*)));
        for (std::size_t i = 0; i < keep.size(); ++i)
            b[i] = keep[i].c_str();
        VARIANT v;
        v.vt = VT_BYREF | VT_I1;
        v.byref = b;
        return v;
    }
};

TEST_F(Deletion, ABatchReportsItsProgressAndMarksTheRows) {
    put({u"E:\\Music\\a.mp3", u"E:\\Music\\b.mp3", u"E:\\Music\\Rock\\c.mp3",
         u"E:\\Music\\Rock\\d.mp3"});
    Recorder rec(mgr_);
    std::vector<std::u16string> keep;
    VARIANT list =
        paths({u"a.mp3", u"E:\\Music\\b.mp3", u"Rock\\c.mp3", u"E:\\MUSIC\\Rock\\d.mp3"}, keep);
    ASSERT_EQ(mgr_->deleteContentsFromDevice(&list, 0), S_OK);
    CoTaskMemFree(list.byref);
    std::vector<std::pair<UINT, std::u16string>> seen;
    for (const Status& s : rec.take()) {
        EXPECT_EQ(s.operation, kOperationDeleteBatch);
        seen.emplace_back(s.current, s.destination);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<UINT, std::u16string>>{
                        {0, u"100"}, {0, u"0"}, {25, u"25"}, {50, u"50"}, {75, u"75"}, {0, u"0"}}));
    PeerSet set = peer({"FNAM"});
    EXPECT_EQ(set.deleted, 4);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/Rock"));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music"));
}

TEST_F(Deletion, APathNotInTheDatabaseIsAFailure) {
    put({u"E:\\Music\\a.mp3"});
    Recorder rec(mgr_);
    std::vector<std::u16string> keep;
    VARIANT list = paths({u"E:\\Music\\nothere.mp3"}, keep);
    EXPECT_EQ(mgr_->deleteContentsFromDevice(&list, 1), E_FAIL);
    CoTaskMemFree(list.byref);
    const auto records = rec.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().source, u"End Deleting Files");
    EXPECT_EQ(records.back().destination, u"1");
    EXPECT_EQ(mgr_->deleteContentFromDevice(talmo::com::Bstr(u"nothere.mp3"), 1), E_FAIL);
    EXPECT_EQ(mgr_->deleteContentsFromDevice(nullptr, 1), E_INVALIDARG);
    EXPECT_TRUE(rec.take().empty());
}

// A player whose database refuses writes (its folder a read-only mount; its data file's open
// for writing refused with EPERM, as a read-only attribute makes it for a user) removes nothing:
// a run of rows (each row with updateDB 0, then refreshDeviceDB 0), one song and a batch each
// fail with the refusal's cause, never a success, and every file and row stays.
TEST_F(Deletion, ARemovalThePlayersDatabaseRefusesFailsWithItsCauseForARunAsForOneSong) {
    const std::vector<std::u16string> songs{u"E:\\Music\\a.mp3", u"E:\\Music\\b.mp3",
                                            u"E:\\Music\\c.mp3"};
    put(songs);
    const PeerSet before = peer({"FNAM"});
    ASSERT_EQ(before.live().size(), 3u);
    enum How { kRun, kOne, kBatch };
    const struct {
        const char* what;
        How how;
    } ways[] = {{"a run of three rows", kRun}, {"one song", kOne}, {"a batch", kBatch}};
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "the folder read-only" : "the data file immutable");
        std::optional<talmo::testkit::ReadOnlyFolder> readOnly;
        std::optional<ImmutableFile> immutable;
        if (folder) {
            readOnly.emplace(player_ + "/System/DB");
            if (!readOnly->holds()) GTEST_SKIP() << readOnly->why();
        } else {
            immutable.emplace(player_ + "/System/DB/DB.dat");
            if (!immutable->holds()) GTEST_SKIP() << "no immutable flag here";
        }
        for (const auto& c : ways) {
            SCOPED_TRACE(c.what);
            HRESULT answer = S_OK;
            if (c.how == kRun) {
                for (const auto& song : songs) {
                    const HRESULT row = mgr_->deleteContentFromDevice(talmo::com::Bstr(song), 0);
                    if (SUCCEEDED(answer)) answer = row;
                }
                const HRESULT ended = mgr_->refreshDeviceDB(0);
                if (SUCCEEDED(answer)) answer = ended;
            } else if (c.how == kOne) {
                answer = mgr_->deleteContentFromDevice(talmo::com::Bstr(songs[0]), 1);
            } else {
                std::vector<std::u16string> keep;
                VARIANT list = paths(songs, keep);
                answer = mgr_->deleteContentsFromDevice(&list, 0);
                CoTaskMemFree(list.byref);
            }
            EXPECT_TRUE(FAILED(answer)) << std::hex << answer;
            EXPECT_NE(answer, E_FAIL) << "the refusal's cause is lost";
            for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
                EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/" + name)) << name;
        }
    }
    EXPECT_EQ(peer({"FNAM"}).live(), before.live());
}

// A relative path in another letter case removes its emptied folder but never the music folder.
TEST_F(Deletion, OneSongAtATimeStopsAtTheMusicFolderInAnyCase) {
    put({u"E:\\Music\\Rock\\a.mp3", u"E:\\Music\\b.mp3"});
    ASSERT_EQ(mgr_->deleteContentFromDevice(talmo::com::Bstr(u"ROCK\\a.mp3"), 1), S_OK);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/Rock"));
    ASSERT_EQ(mgr_->deleteContentFromDevice(talmo::com::Bstr(u"E:\\music\\b.mp3"), 1), S_OK);
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music"));
    EXPECT_EQ(peer({"FNAM"}).deleted, 2);
}

TEST_F(Deletion, ABatchWaitsForAnotherProcesssLock) {
    put({u"E:\\Music\\a.mp3"});
    devtest::LockHolder holder(dir_);
    ASSERT_TRUE(holder.locked());
    const auto start = std::chrono::steady_clock::now();
    std::thread releaser = holder.releaseAt(start + std::chrono::seconds(1));
    std::vector<std::u16string> keep;
    VARIANT list = paths({u"a.mp3"}, keep);
    EXPECT_EQ(mgr_->deleteContentsFromDevice(&list, 1), S_OK);
    CoTaskMemFree(list.byref);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    releaser.join();
    EXPECT_EQ(peer({"FNAM"}).deleted, 1);
}

// A model whose data file is at its size cap (MAX_CACHE_MEMORY) takes no more rows, but songs
// deleted from it lose theirs, whether deleted through this manager (one at a time or as a batch)
// or gone from the player and marked by the next connection's read of the database: the player
// lists no file that is gone, through a re-plug too, and a song refused for want of room gets its
// row once songs are deleted. Judged by the independent reader.
TEST_F(Deletion, AtTheDataSizeCapDeletedSongsLoseTheirRows) {
    enum How { kOneAtATime, kBatch, kGoneBeforeTheRead };
    const struct {
        const char* what;
        How how;
    } cases[] = {{"one at a time", kOneAtATime},
                 {"as a batch", kBatch},
                 {"files gone, marked by the read", kGoneBeforeTheRead}};
    const std::vector<std::u16string> all{u"a.mp3", u"b.mp3", u"c.mp3", u"d.mp3", u"e.mp3"};
    const std::vector<std::u16string> gone{u"a.mp3", u"c.mp3", u"e.mp3"};
    const std::u16string dbKey = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0\\DB";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mgr_ = nullptr;
        const DWORD roomy = 1u << 26;
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, dbKey.c_str(), u"MAX_CACHE_MEMORY", REG_DWORD,
                                  &roomy, 4),
                  ERROR_SUCCESS);
        std::filesystem::remove_all(player_);
        std::filesystem::create_directories(player_ + "/Music");
        mgr_ = create();
        std::vector<std::u16string> songs;
        for (const auto& name : all)
            songs.push_back(u"E:\\Music\\" + name);
        put(songs);
        // The model's cap is the data file as it is now: the player is full.
        const DWORD cap =
            static_cast<DWORD>(std::filesystem::file_size(player_ + "/System/DB/DB.dat"));
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, dbKey.c_str(), u"MAX_CACHE_MEMORY", REG_DWORD,
                                  &cap, 4),
                  ERROR_SUCCESS);
        mgr_ = nullptr;
        mgr_ = create();
        // Full indeed: a new song gets no row.
        touch("Music/f.mp3");
        EXPECT_EQ(update({song(u"E:\\Music\\f.mp3")}, PDM_E_DATABASE_FULL),
                  std::vector<std::int32_t>{kRowRefused});
        std::filesystem::remove(player_ + "/Music/f.mp3");
        ASSERT_EQ(peer({"FNAM"}).used, 5);

        if (c.how == kOneAtATime) {
            for (const auto& name : gone)
                EXPECT_EQ(mgr_->deleteContentFromDevice(talmo::com::Bstr(u"E:\\Music\\" + name), 1),
                          S_OK);
        } else if (c.how == kBatch) {
            std::vector<std::u16string> keep;
            VARIANT list = paths(gone, keep);
            EXPECT_EQ(mgr_->deleteContentsFromDevice(&list, 0), S_OK);
            CoTaskMemFree(list.byref);
        } else {
            for (const auto& name : gone)
                std::filesystem::remove(player_ + "/Music/" + talmo::toUtf8(name));
            VARIANT read;
            ASSERT_EQ(mgr_->getDeviceContentListFromDB(&read), S_OK);
            const ULONG n = talmo::devices::listEntryCount<void*>(read.byref);
            for (ULONG i = 0; i < n; ++i)
                CoTaskMemFree(static_cast<void**>(read.byref)[i]);
            CoTaskMemFree(read.byref);
        }
        PeerSet set = peer({"FNAM"});
        ASSERT_EQ(set.status, 0);
        EXPECT_EQ(set.used, 5);
        EXPECT_EQ(set.deleted, 3);
        EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"b.mp3"}, {"d.mp3"}}));
        EXPECT_EQ(std::filesystem::file_size(player_ + "/System/DB/DB.dat"), cap);

        // Plugged in again: the player's database lists the two songs left.
        mgr_ = nullptr;
        mgr_ = create();
        VARIANT read;
        ASSERT_EQ(mgr_->getDeviceContentListFromDB(&read), S_OK);
        std::vector<std::u16string> listed;
        const ULONG n = talmo::devices::listEntryCount<void*>(read.byref);
        for (ULONG i = 0; i < n; ++i) {
            auto* record = static_cast<PCSongRecord*>(static_cast<void**>(read.byref)[i]);
            listed.push_back(record->getFilePath());
            CoTaskMemFree(record);
        }
        CoTaskMemFree(read.byref);
        EXPECT_EQ(listed, (std::vector<std::u16string>{u"E:\\Music\\b.mp3", u"E:\\Music\\d.mp3"}));

        // The song refused before gets its row now: the set is compacted for it first.
        touch("Music/f.mp3");
        const std::vector<std::int32_t> ids = update({song(u"E:\\Music\\f.mp3")});
        EXPECT_TRUE(ids.size() == 1 && ids[0] >= 0);
        set = peer({"FNAM"});
        ASSERT_EQ(set.status, 0);
        EXPECT_EQ(set.deleted, 0);
        EXPECT_EQ(set.live(),
                  (std::vector<std::vector<std::string>>{{"b.mp3"}, {"d.mp3"}, {"f.mp3"}}));
    }
}

// The ways the windows remove songs from the player: one with its own commit, a run of calls
// ended by the run's end (the library window's Delete, the sync's clean-up), a batch.
enum class RemovalWay { one, run, batch };
struct RemovalCase {
    const char* what;
    RemovalWay way;
};
constexpr RemovalCase kRemovalWays[] = {
    {"one song", RemovalWay::one}, {"a run", RemovalWay::run}, {"a batch", RemovalWay::batch}};

class RecordFirstDeletion : public Deletion {
  protected:
    // A player with nothing on it, plugged in.
    void reconnectFresh() {
        mgr_ = nullptr;
        std::filesystem::remove_all(player_);
        std::filesystem::create_directories(player_ + "/Music");
        mgr_ = create();
    }
    // Removes `names` (files of the music folder) the way `way` does; its result.
    HRESULT remove(RemovalWay way, const std::vector<std::u16string>& names) {
        HRESULT hr = S_OK;
        if (way == RemovalWay::batch) {
            std::vector<std::u16string> keep;
            VARIANT list = paths(names, keep);
            hr = mgr_->deleteContentsFromDevice(&list, 0);
            CoTaskMemFree(list.byref);
            return hr;
        }
        for (const auto& name : names) {
            const HRESULT one = mgr_->deleteContentFromDevice(
                talmo::com::Bstr(u"E:\\Music\\" + name), way == RemovalWay::one ? 1 : 0);
            if (FAILED(one)) hr = one;
        }
        if (way == RemovalWay::run) {
            const HRESULT ended = mgr_->refreshDeviceDB(0);
            if (FAILED(ended)) hr = ended;
        }
        return hr;
    }
    std::vector<std::vector<std::string>> liveRows() {
        PeerSet set = peer({"FNAM"});
        EXPECT_EQ(set.status, 0);
        auto rows = set.live();
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    bool onPlayer(const std::string& name) {
        return std::filesystem::exists(player_ + "/Music/" + name);
    }
};

// A removal whose records went but not every file with them: one file of the run refused its
// unlink (its folder read-only). That is answered as a removal done in part, never as one that
// left everything where it was: the songs whose files are gone are gone, records and files,
// through the next connection too; the one whose file stayed gets its record back at the next
// connection.
TEST_F(RecordFirstDeletion, AFileThatStaysAfterTheRecordsWentIsToldApartFromThoseGone) {
    for (const auto& c : kRemovalWays) {
        SCOPED_TRACE(c.what);
        reconnectFresh();
        std::filesystem::create_directories(player_ + "/Music/Rock");
        put({u"E:\\Music\\a.mp3", u"E:\\Music\\b.mp3", u"E:\\Music\\Rock\\c.mp3"});
        // One song: c, whose unlink is refused; a run: a, b and c.
        std::vector<std::u16string> gone{u"Rock\\c.mp3"};
        if (c.way != RemovalWay::one) gone = {u"a.mp3", u"b.mp3", u"Rock\\c.mp3"};
        HRESULT hr = S_OK;
        {
            talmo::testkit::ReadOnlyFolder readOnly(player_ + "/Music/Rock");
            if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
            hr = remove(c.way, gone);
        }
        EXPECT_EQ(hr, PDM_E_REMOVED_IN_PART) << std::hex << hr;
        const bool run = c.way != RemovalWay::one;
        EXPECT_EQ(onPlayer("a.mp3"), !run);
        EXPECT_EQ(onPlayer("b.mp3"), !run);
        EXPECT_TRUE(onPlayer("Rock/c.mp3"));
        // Plugged in again: the songs gone stay gone; the one whose file stayed has its record.
        mgr_ = nullptr;
        mgr_ = create();
        VARIANT read;
        ASSERT_EQ(mgr_->getDeviceContentListFromDB(&read), S_OK);
        const ULONG n = talmo::devices::listEntryCount<void*>(read.byref);
        for (ULONG i = 0; i < n; ++i)
            CoTaskMemFree(static_cast<void**>(read.byref)[i]);
        CoTaskMemFree(read.byref);
        using Rows = std::vector<std::vector<std::string>>;
        const Rows left = run ? Rows{{"c.mp3"}} : Rows{{"a.mp3"}, {"b.mp3"}, {"c.mp3"}};
        EXPECT_EQ(liveRows(), left);
    }
}

// The list every program settles ("System/DB.added") noting the songs of a removal, and dropping
// them once their files are gone: a removal leaves no entry of its own behind, another program's
// entry stays, and a list that is no list (damaged) refuses no removal and is left as it is for
// the media bridge to set aside.
TEST_F(RecordFirstDeletion, ARemovalsEntriesOnTheListEveryProgramSettlesGoWithItsFiles) {
    const std::string list = player_ + "/System/DB.added";
    auto text = [&] {
        std::ifstream f(list, std::ios::binary);
        std::string t(std::istreambuf_iterator<char>(f), {});
        t.erase(std::remove(t.begin(), t.end(), '\0'), t.end());
        return t;
    };
    const struct {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"another program's entry", "talmo added files 1\nMusic\\other.mp3\n",
         "talmo added files 1\nMusic\\other.mp3\n"},
        {"a damaged list", "not a list\n", "not a list\n"},
    };
    for (const auto& l : cases)
        for (const auto& c : kRemovalWays) {
            SCOPED_TRACE(std::string(l.what) + ", " + c.what);
            reconnectFresh();
            put({u"E:\\Music\\a.mp3", u"E:\\Music\\b.mp3"});
            std::ofstream(list, std::ios::binary | std::ios::trunc) << l.before;
            EXPECT_EQ(remove(c.way, {u"a.mp3"}), S_OK);
            EXPECT_FALSE(onPlayer("a.mp3"));
            EXPECT_EQ(liveRows(), (std::vector<std::vector<std::string>>{{"b.mp3"}}));
            EXPECT_EQ(text(), l.after);
        }
}

// A removal whose commit of the records' removal fails (the player answering EIO to the forced
// writes of its database's files) fails and leaves every song's file where it was: the songs
// stay noted on the list of waiting copies, and the next connection gives back the record of
// each (no song on the player without its record); removed again, they go.
TEST_F(RecordFirstDeletion, ACommitThatFailsLeavesEverySongAndItsRecordComesBack) {
    for (const auto& c : kRemovalWays) {
        SCOPED_TRACE(c.what);
        reconnectFresh();
        put({u"E:\\Music\\a.mp3", u"E:\\Music\\b.mp3", u"E:\\Music\\c.mp3"});
        const std::vector<std::u16string> gone =
            c.way == RemovalWay::one ? std::vector<std::u16string>{u"a.mp3"}
                                     : std::vector<std::u16string>{u"a.mp3", u"b.mp3"};
        HRESULT hr = S_OK;
        {
            talmo::testkit::FailingForces failing(
                std::filesystem::canonical(player_ + "/System/DB").string() + "/", EIO);
            hr = remove(c.way, gone);
            EXPECT_GT(failing.failed(), 0);
        }
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
            EXPECT_TRUE(onPlayer(name)) << name << ": gone with a removal that failed";
        // Plugged in again: every song on the player has its record.
        mgr_ = nullptr;
        mgr_ = create();
        VARIANT read;
        ASSERT_EQ(mgr_->getDeviceContentListFromDB(&read), S_OK);
        const ULONG n = talmo::devices::listEntryCount<void*>(read.byref);
        for (ULONG i = 0; i < n; ++i)
            CoTaskMemFree(static_cast<void**>(read.byref)[i]);
        CoTaskMemFree(read.byref);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(liveRows(),
                  (std::vector<std::vector<std::string>>{{"a.mp3"}, {"b.mp3"}, {"c.mp3"}}));
        // Removed again, they go, files and records.
        EXPECT_EQ(remove(c.way, gone), S_OK);
        for (const auto& name : gone)
            EXPECT_FALSE(onPlayer(talmo::toUtf8(name)));
        EXPECT_EQ(liveRows().size(), 3 - gone.size());
        EXPECT_TRUE(onPlayer("c.mp3"));
    }
}

// A run of removals (the library window's Delete of many songs, the sync's clean-up) costs the
// same forced writes whatever its size: one note, one commit, one forced write of the files.
TEST_F(RecordFirstDeletion, ARunOfRemovalsForcesAsOftenWhateverItsSize) {
    std::map<std::size_t, int> forces;
    for (std::size_t size : {2u, 8u}) {
        reconnectFresh();
        std::vector<std::u16string> songs, names;
        for (std::size_t i = 0; i < size; ++i) {
            names.push_back(u"s" + talmo::toUtf16(std::to_string(i)) + u".mp3");
            songs.push_back(u"E:\\Music\\" + names.back());
        }
        put(songs);
        talmo::testkit::ForceCount count;
        ASSERT_EQ(remove(RemovalWay::run, names), S_OK);
        forces[size] = count.total();
        EXPECT_TRUE(liveRows().empty());
    }
    EXPECT_EQ(forces[8], forces[2]) << "2 songs: " << forces[2] << ", 8 songs: " << forces[8];
    reconnectFresh();
    put({u"E:\\Music\\one.mp3", u"E:\\Music\\two.mp3"});
    talmo::testkit::ForceCount one;
    ASSERT_EQ(remove(RemovalWay::one, {u"one.mp3"}), S_OK);
    std::printf("forced writes of a run of removals: %d (2 songs), %d (8 songs); of one song: %d\n",
                forces[2], forces[8], one.total());
}

}  // namespace

namespace {

// Copies written without a row get theirs from their own tags at the deferred update.
TEST_F(Transfer, TheDeferredUpdateWritesRowsFromTheCopiedFilesTags) {
    installTagger();
    std::filesystem::create_directories(dir_ + "/pc");
    const std::string tagged = dir_ + "/pc/tagged.mp3", plain = dir_ + "/pc/Plain Song.mp3";
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), tagged);
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), plain);
    int status = -1;
    devtest::run(
        "/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, TPE1, TIT2; "
        "t = ID3(); t.add(TPE1(encoding=3, text=' A*B ')); "
        "t.add(TIT2(encoding=3, text='Tagged')); t.save(sys.argv[1])\" '" +
            tagged + "'",
        &status);
    ASSERT_EQ(status, 0);
    Recorder rec(mgr_);
    ASSERT_EQ(copy(tagged, u"E:\\Music\\tagged.mp3"), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    ASSERT_EQ(copy(plain, u"E:\\Music\\Plain Song.mp3"), S_OK);
    ASSERT_TRUE(rec.waitDone(2));
    VARIANT ids;
    ASSERT_EQ(mgr_->updateDeviceDB(nullptr, 1, &ids), S_OK);
    ASSERT_NE(ids.byref, nullptr);
    EXPECT_EQ(static_cast<std::int32_t*>(ids.byref)[1], 1);
    CoTaskMemFree(ids.byref);
    PeerSet set = peer({"FNAM", "TIT2", "TPE1"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(),
              (std::vector<std::vector<std::string>>{{"tagged.mp3", "Tagged", "A#B"},
                                                     {"Plain Song.mp3", "Plain Song", ""}}));
    PeerSet rates = peer({"BITRATE"});
    ASSERT_EQ(rates.live().size(), 2u);
    EXPECT_NE(rates.live()[0][0], "0");
}

}  // namespace

namespace {

// A protected file goes through the platform's storage of the player (the folder backend copies
// it), its end record comes from the platform, and then its row is written.
TEST_F(Transfer, AProtectedFileGoesThroughThePlatformsStorageOfThePlayer) {
    setenv("TALMO_DRIVES", ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player").c_str(),
           1);
    talmo::fs::refreshDrives();
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"VendorID", REG_SZ, u"TALMO", 12);
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"ProductID", REG_SZ, u"Q5 Player  ", 24);
    ComPtr<IWMDeviceManager2> wmdm;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(wmdm.put()), S_OK);
    ASSERT_EQ(mgr_->setWMDMDeviceManager(wmdm.get()), S_OK);
    std::filesystem::create_directories(player_ + "/Music/Rock");

    Recorder rec(mgr_);
    const std::string from = source("p.wma", (3u << 20) + 5);
    PCSongRecord* s = song(u"C:\\pc\\p.wma");
    s->setDRM(u"TRUE");
    VARIANT item;
    item.vt = VT_BYREF | VT_I1;
    item.byref = s;
    ASSERT_EQ(copy(from, u"E:\\Music\\Rock\\p.wma", &item, 1), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    EXPECT_TRUE(same(from, player_ + "/Music/Rock/p.wma"));
    const std::vector<Status> records = rec.take();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().kind, kOperationBegin);
    EXPECT_EQ(records.front().total, 3072u);  // the platform's ticks
    EXPECT_EQ(records.back().kind, kOperationEnd);
    EXPECT_EQ(records.back().status, 0u);
    PeerSet set = peer({"FPTH", "FNAM"});
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"Music\\Rock\\", "p.wma"}}));

    // A destination folder the player lacks: refused at once with its end record.
    ASSERT_EQ(copy(from, u"E:\\Music\\None\\p.wma", &item, 1), E_FAIL);
    EXPECT_EQ(rec.take().back().status, 0xCFF90028u);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/None"));
}

// With the player's service provider registered, its device stands for the player: this manager
// tells it that the suite is the client, so the protected file it inserts gets one record, this
// manager's, even after the provider lists the player.
TEST_F(Transfer, AProtectedFileThroughTheServiceProviderGetsThisManagersRecordAlone) {
    setenv("TALMO_DRIVES",
           ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001").c_str(), 1);
    talmo::fs::refreshDrives();
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"VendorID", REG_SZ, u"TALMO", 12);
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"ProductID", REG_SZ, u"Q5 Player", 20);
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"DeviceID", REG_SZ, u"TALMO   Q5", 22);
    const DWORD one = 1;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices",
                    u"MaxDeviceCount", REG_DWORD, &one, sizeof one);
    for (const char16_t* name : {u"QsMediaBridge", u"TraceLogger", u"AsfTagger"}) {
        HMODULE m = LoadLibraryW(name);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), S_OK);
        FreeLibrary(m);
    }
    // The WMA tag server too, so that a provider that took itself for the client would record
    // the file a second time.
    HMODULE asf = LoadLibraryW(u"AsfTagger");
    ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(asf, "DllInstall"))(
                  TRUE, u"Talmo;Talmo Hub"),
              S_OK);
    FreeLibrary(asf);
    ComPtr<IWMDeviceManager2> wmdm;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(wmdm.put()), S_OK);
    // The player is the provider's device now.
    ComPtr<IWMDMEnumDevice> devices;
    ASSERT_EQ(wmdm->EnumDevices2(devices.put()), S_OK);
    ComPtr<IWMDMDevice> device;
    ULONG n = 0;
    ASSERT_EQ(devices->Next(1, device.put(), &n), S_OK);
    char16_t maker[8] = {};
    ASSERT_EQ(device->GetManufacturer(maker, 8), S_OK);
    ASSERT_EQ(std::u16string(maker), u"QS");
    ASSERT_EQ(mgr_->setWMDMDeviceManager(wmdm.get()), S_OK);
    std::filesystem::create_directories(player_ + "/Music/Rock");

    Recorder rec(mgr_);
    std::filesystem::create_directories(dir_ + "/pc");
    const std::string from = dir_ + "/pc/p.wma";
    int made = -1;
    devtest::run(
        "ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a wmav2 -b:a 64k '" + from + "'", &made);
    ASSERT_EQ(made, 0);
    PCSongRecord* s = song(u"C:\\pc\\p.wma");
    s->setDRM(u"TRUE");
    VARIANT item;
    item.vt = VT_BYREF | VT_I1;
    item.byref = s;
    ASSERT_EQ(copy(from, u"E:\\Music\\Rock\\p.wma", &item, 1), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    EXPECT_TRUE(same(from, player_ + "/Music/Rock/p.wma"));
    EXPECT_EQ(rec.take().back().status, 0u);
    // The provider lists the player (an enumeration records what it was left to record).
    ComPtr<IWMDMEnumStorage> top;
    ComPtr<IWMDMStorage> root;
    ASSERT_EQ(device->EnumStorage(top.put()), S_OK);
    ASSERT_EQ(top->Next(1, root.put(), &n), S_OK);
    ComPtr<IWMDMEnumStorage> songs;
    ASSERT_EQ(root->EnumStorage(songs.put()), S_OK);
    IWMDMStorage* got[4] = {};
    songs->Next(4, got, &n);
    for (ULONG i = 0; i < n; ++i)
        got[i]->Release();
    PeerSet set = peer({"FPTH", "FNAM"});
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"Music\\Rock\\", "p.wma"}}));
    EXPECT_EQ(set.deleted, 0);
}

}  // namespace

namespace {

// The lines of a list on the player (the NULs that keep its room on the disk are no text).
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    std::istringstream all(text);
    for (std::string line; std::getline(all, line);)
        out.push_back(line);
    return out;
}

// Each file is on the disk (its data forced, then its name, with its folder) before its end
// record goes out; until then it stands under a temporary name the player does not list.
TEST_F(Transfer, EachCopyIsForcedAndNamedBeforeItsEndRecord) {
    if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> args{"copy"};
    const std::vector<std::string> names{"one.mp3", "two.mp3", "three.mp3"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        args.push_back(talmo::toUtf8(pcPath(source(names[i], (3u << 20) + i * 1000))));
        args.push_back("E:\\Music\\New\\" + names[i]);
    }
    mgr_ = nullptr;
    const std::string log = dir_ + "/copy.trace";
    devtest::ProbeProcess::runTraced(args, log,
                                     "copy_file_range,write,fdatasync,fsync,rename,renameat,"
                                     "renameat2");
    const std::vector<std::string> calls = lines(log);
    if (calls.empty()) GTEST_SKIP() << "strace could not trace here";
    const std::string folder = std::filesystem::canonical(player_ + "/Music/New").string();
    auto has = [](const std::string& l, const std::string& text) {
        return l.find(text) != std::string::npos;
    };
    std::size_t from = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same(dir_ + "/pc/" + name, player_ + "/Music/New/" + name));
        std::size_t rename = from;
        while (rename < calls.size() && !(has(calls[rename], "rename") &&
                                          has(calls[rename], "\"" + folder + "/" + name + "\"")))
            ++rename;
        ASSERT_LT(rename, calls.size()) << "no rename to the final name in " << log;
        // rename("<temporary>", "<final>"): the temporary stands in the same folder.
        const std::string& line = calls[rename];
        const std::size_t open = line.find('"') + 1;
        const std::string temporary = line.substr(open, line.find('"', open) - open);
        EXPECT_TRUE(temporary.starts_with(folder + "/~tq")) << temporary;
        std::size_t lastCopy = calls.size(), flush = calls.size();
        for (std::size_t i = from; i < rename; ++i) {
            if (has(calls[i], "copy_file_range(") && has(calls[i], temporary)) lastCopy = i;
            if (has(calls[i], "fdatasync(") && has(calls[i], "<" + temporary + ">")) flush = i;
        }
        ASSERT_LT(lastCopy, calls.size()) << "not copied in the kernel";
        ASSERT_LT(flush, rename) << "renamed before its data were forced";
        EXPECT_LT(lastCopy, flush);
        std::size_t end = rename, folderForced = calls.size();
        while (end < calls.size() && !(has(calls[end], "write(1") && has(calls[end], "end ")))
            ++end;
        for (std::size_t i = rename; i < end; ++i)
            if (has(calls[i], "fsync(") && has(calls[i], "<" + folder + ">")) folderForced = i;
        ASSERT_LT(end, calls.size()) << "no end record after the rename";
        EXPECT_TRUE(has(calls[end], "end 00000000"));
        EXPECT_LT(folderForced, end) << "the name was not forced before the end record";
        from = end + 1;
    }
}

// A copy the player has no room for ends with that cause and leaves nothing behind; the next
// copy, sent as soon as the failed one's end record arrives (from that very event), is taken.
TEST_F(Transfer, ACopyWithoutRoomSaysSo) {
    // Two players without room for a 2 MiB file: a real 1 MiB volume (where mounting is allowed)
    // and a drive whose free space is capped at 1 MiB (everywhere).
    const std::string drive = "E=" + player_ + ":removable";
    for (const bool realVolume : {true, false}) {
        SCOPED_TRACE(realVolume ? "a 1 MiB volume" : "free space capped at 1 MiB");
        int status = -1;
        if (realVolume) {
            devtest::run("mount -t tmpfs -o size=1m tmpfs '" + player_ + "' 2>/dev/null", &status);
            if (status != 0) continue;  // no mounting here: the capped drive still runs
        } else {
            setenv("TALMO_DRIVES", (drive + ":free=1048576").c_str(), 1);
            talmo::fs::refreshDrives();
        }
        std::filesystem::create_directories(player_ + "/Music");
        mgr_ = create();
        Recorder rec(mgr_);
        const std::string from = source("big.mp3", 2u << 20);
        const std::string small = source("small.mp3", 4000);
        std::atomic<HRESULT> next{E_PENDING};
        rec.onRecord([&](const Status& s) {
            if (s.kind == kOperationEnd && s.status == 0x80070070u)
                next = copy(small, u"E:\\Music\\Next\\small.mp3");
        });
        ASSERT_EQ(copy(from, u"E:\\Music\\New\\big.mp3"), S_OK);
        ASSERT_TRUE(rec.waitDone(1));
        const HRESULT taken = next.load();
        EXPECT_EQ(taken, S_OK);
        std::vector<UINT> expected{0x80070070u};
        if (taken == S_OK) {
            ASSERT_TRUE(rec.waitDone(2));
            expected.push_back(0);
            EXPECT_TRUE(same(small, player_ + "/Music/Next/small.mp3"));
        }
        rec.onRecord(nullptr);
        std::vector<UINT> ends;
        for (const Status& r : rec.take())
            if (r.kind == kOperationEnd) ends.push_back(r.status);
        EXPECT_EQ(ends, expected);
        EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/New"));
        mgr_ = nullptr;
        if (realVolume) devtest::run("umount '" + player_ + "'", &status);
        setenv("TALMO_DRIVES", drive.c_str(), 1);
        talmo::fs::refreshDrives();
    }
}

// A copy killed at any moment leaves no file under a final name that differs from its source,
// and the next listing removes what it left under a temporary name and makes no row for it.
TEST_F(Transfer, AKilledCopyLeavesNoHalfFileUnderItsName) {
    HMODULE tagger = LoadLibraryW(u"Id3Tagger");
    ASSERT_NE(tagger, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(tagger, "DllRegisterServer"))(), S_OK);
    FreeLibrary(tagger);
    std::vector<std::string> args{"copy"};
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back("k" + std::to_string(i) + ".mp3");
        args.push_back(talmo::toUtf8(pcPath(source(names.back(), 6u << 20))));
        args.push_back("E:\\Music\\Kill\\" + names.back());
    }
    mgr_ = nullptr;
    const long long whole = devtest::ProbeProcess::run(args);
    std::srand(59);
    int whole_files = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(player_ + "/Music/Kill");
        devtest::ProbeProcess::killAfter(args, std::rand() % std::max<long long>(whole, 1));
        for (const std::string& name : names) {
            const std::string copy = player_ + "/Music/Kill/" + name;
            if (!std::filesystem::exists(copy)) continue;
            EXPECT_TRUE(same(dir_ + "/pc/" + name, copy)) << "a half file under " << name;
            ++whole_files;
        }
    }
    std::printf("whole files left by the kills: %d\n", whole_files);
    // What the last kill left behind, and a stale temporary of an earlier session.
    std::filesystem::create_directories(player_ + "/Music/Kill");
    std::ofstream(player_ + "/Music/Kill/~tq1A2B.tmp") << std::string(5000, '\0');
    mgr_ = create();
    VARIANT list;
    ASSERT_EQ(mgr_->getDeviceContentList(talmo::com::Bstr(u""), talmo::com::Bstr(u".mp3"), &list),
              S_OK);
    const ULONG listed = talmo::devices::listEntryCount<void*>(list.byref);
    auto** records = static_cast<PCSongRecord**>(list.byref);
    for (ULONG i = 0; i < listed; ++i) {
        EXPECT_EQ(std::u16string(records[i]->getFilePath()).find(u"~tq"), std::u16string::npos);
        CoTaskMemFree(records[i]);
    }
    CoTaskMemFree(list.byref);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(player_ + "/Music"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("~tq")) << entry.path();
    for (const auto& row : peer({"FNAM"}).live())
        EXPECT_FALSE(row[0].starts_with("~tq")) << row[0];
}

}  // namespace

namespace {

// The rows of copies an unplug cut off before the queue's end: kept on the player beside its
// database ("System/DB.pending") and written at the next connection, judged by the independent
// reader.
class UnpluggedQueue : public Transfer {
  protected:
    std::string listPath() const { return player_ + "/System/DB.pending"; }
    void writeList(const std::string& text) {
        std::filesystem::create_directories(player_ + "/System");
        std::ofstream(listPath(), std::ios::binary) << text;
    }
    void playerSong(const std::string& name, std::size_t cut = 0) {
        const std::string to = player_ + "/Music/" + name;
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), to);
        if (cut) std::filesystem::resize_file(to, std::filesystem::file_size(to) - cut);
    }
    std::uintmax_t songSize() const {
        return std::filesystem::file_size(talmo::tags::test::fixture("plain.mp3"));
    }
    // The player plugged in again: a new manager, set up as the tracker does.
    void reconnect() {
        mgr_ = nullptr;
        mgr_ = create();
    }
    // The live rows; none while the player has no database at all.
    std::vector<std::vector<std::string>> liveRows() {
        if (!std::filesystem::exists(player_ + "/System/DB")) return {};
        PeerSet set = peer({"FNAM"});
        EXPECT_EQ(set.status, 0);
        return set.live();
    }
    // A list's text: the NULs that keep its room on the disk are no text.
    std::string contents(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(f), {});
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        return text;
    }
    // Two songs copied to the player, One.mp3 into Music and Two.mp3 to `second`, each waited
    // for; their rows wait in the list.
    void copyOneAndTwo(const std::u16string& second) {
        installTagger();
        std::filesystem::create_directories(dir_ + "/pc");
        for (const char* name : {"One.mp3", "Two.mp3"})
            std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"),
                                       dir_ + "/pc/" + name);
        {
            Recorder rec(mgr_);
            ASSERT_EQ(copy(dir_ + "/pc/One.mp3", u"E:\\Music\\One.mp3"), S_OK);
            ASSERT_TRUE(rec.waitDone(1));
            ASSERT_EQ(copy(dir_ + "/pc/Two.mp3", second), S_OK);
            ASSERT_TRUE(rec.waitDone(2));
        }
        ASSERT_TRUE(std::filesystem::exists(listPath()));
    }
};

// A FAT volume mounted with "flush" (as desktops mount a player) waits a tenth of a second at
// every close of a file opened for writing. A queue of copies closes each copy's file once, and
// the list of waiting copies, which every copy's entry is appended to, once for the queue (its
// first entry makes it aside and renames it in), whatever the queue's length.
TEST_F(UnpluggedQueue, AQueueClosesEachCopyOnceAndItsListOfWaitingCopiesOnceForTheQueue) {
    installTagger();
    std::filesystem::create_directories(dir_ + "/pc");
    const std::vector<std::string> names = {"One.mp3", "Two.mp3", "Three.mp3", "Four.mp3"};
    for (const auto& n : names)
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/" + n);
    std::filesystem::create_directories(player_ + "/Music");
    const std::string player = std::filesystem::canonical(player_).string();
    std::vector<std::string> closed;
    {
        talmo::testkit::WrittenCloses watch(player + "/");
        {
            Recorder rec(mgr_);
            for (std::size_t i = 0; i < names.size(); ++i) {
                ASSERT_EQ(copy(dir_ + "/pc/" + names[i], u"E:\\Music\\" + talmo::toUtf16(names[i])),
                          S_OK);
                ASSERT_TRUE(rec.waitDone(static_cast<int>(i + 1)));
            }
            // The waiting list until the queue's end.
            closed = watch.paths();
            VARIANT ids;
            ASSERT_EQ(mgr_->updateDeviceDB(nullptr, 1, &ids), S_OK);
            CoTaskMemFree(ids.byref);
        }
    }
    std::map<std::string, int> byName;
    int copies = 0;
    std::string all;
    for (const std::string& path : closed) {
        const std::string rel = path.substr(player.size() + 1);
        all += rel + "\n";
        if (rel.starts_with("Music/~tq")) ++copies;
        ++byName[rel];
    }
    SCOPED_TRACE("written files closed during the copies:\n" + all);
    EXPECT_EQ(copies, static_cast<int>(names.size()));
    EXPECT_EQ(byName["System/DB.pending.new"], 1);
    EXPECT_EQ(byName["System/DB.pending"], 0);  // held until the queue's end
    EXPECT_EQ(closed.size(), names.size() + 1);
    EXPECT_EQ(liveRows().size(), names.size());
    EXPECT_FALSE(std::filesystem::exists(listPath()));
}

TEST_F(UnpluggedQueue, CopiesMadeBeforeTheUnplugGetTheirRowsAtTheNextConnection) {
    ASSERT_NO_FATAL_FAILURE(copyOneAndTwo(u"E:\\Music\\Sub\\Two.mp3"));
    // Unplugged before the queue's end: its rows were never written.
    mgr_ = nullptr;
    EXPECT_TRUE(liveRows().empty());
    reconnect();
    PeerSet set = peer({"FPTH", "FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{
                              {"Music\\", "One.mp3", "One"}, {"Music\\Sub\\", "Two.mp3", "Two"}}));
    EXPECT_FALSE(std::filesystem::exists(listPath()));
    // Written once: a further connection adds nothing.
    reconnect();
    EXPECT_EQ(liveRows().size(), 2u);
}

// The queue's end as the content manager sends it (the copies' records): the list of waiting
// copies goes once every copy has its row, so that the next connection leaves the rows as the
// library wrote them instead of writing them again from the files' own tags.
TEST_F(UnpluggedQueue, TheQueuesEndWithTheCopiesRecordsDropsTheList) {
    ASSERT_NO_FATAL_FAILURE(copyOneAndTwo(u"E:\\Music\\Two.mp3"));
    // A batch naming one copy leaves the other waiting: the list stays.
    PCSongRecord* one = song(u"E:\\Music\\One.mp3");
    one->setTitle(u"Library One");
    EXPECT_EQ(update({one}).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(listPath()));
    PCSongRecord* two = song(u"E:\\Music\\Two.mp3");
    two->setTitle(u"Library Two");
    update({two});
    EXPECT_FALSE(std::filesystem::exists(listPath()));
    reconnect();
    PeerSet set = peer({"FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"One.mp3", "Library One"},
                                                                 {"Two.mp3", "Library Two"}}));
}

TEST_F(UnpluggedQueue, AnEntryWhoseFileIsGoneOrNotWholeGetsNoRow) {
    installTagger();
    playerSong("Whole.mp3");
    playerSong("Half.mp3", 1000);
    const std::string size = std::to_string(songSize());
    writeList("talmo pending rows 1\n" + size + " Music\\Gone.mp3\n" + size + " Music\\Half.mp3\n" +
              size + " Music\\Whole.mp3\n" + size +
              " Music\\Torn.mp3");  // a last line the unplug cut short
    playerSong("Torn.mp3");
    reconnect();
    PeerSet set = peer({"FPTH", "FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"Music\\", "Whole.mp3"}}));
    EXPECT_FALSE(std::filesystem::exists(listPath()));
    // A file that is not the one copied is not the list's to remove.
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/Half.mp3"));
}

TEST_F(UnpluggedQueue, ADamagedListIsKeptAsideAndAddsNoRow) {
    installTagger();
    playerSong("Song.mp3");
    const std::string size = std::to_string(songSize());
    for (const std::string& text :
         {std::string("not a list\n"), "talmo pending rows 1\n" + size + " Music\\Song.mp3\nx\n",
          "talmo pending rows 1\n" + size + " Music\\..\\..\\Song.mp3\n",
          "talmo pending rows 1\n" + size + " E:\\Music\\Song.mp3\n",
          "talmo pending rows 2\n" + size + " Music\\Song.mp3\tTIT2=Xtitle\n",
          "talmo pending rows 2\n" + size + " Music\\Song.mp3\tTIT2=Tbad \\q escape\n",
          "talmo pending rows 2\n" + size + " Music\\Song.mp3\tTRCK=N12x\n",
          // This form escapes every line end, and no copy goes to a name with a control
          // character: a raw line end, or a name holding one, is another hand's.
          "talmo pending rows 3\n" + size + " Music\\\\Song.mp3\r\n",
          "talmo pending rows 3\n" + size + " Music\\\\Song.mp3\tTIT2=TTitle\r\n",
          "talmo pending rows 3\n" + size + " Music\\\\Song.mp3\n" + size +
              " Music\\\\Tab\\tName.mp3\n",
          "talmo pending rows 3\n" + size + " Music\\\\Line\\nName.mp3\tTIT2=TLine\n" + size +
              " Music\\\\Song.mp3\n",
          "talmo pending rows 3\n" + size + " Music\\\\Song.mp3\n" + size +
              " Music\\\\Sub\\rDir\\\\Ret.mp3\n"}) {
        SCOPED_TRACE(text);
        std::filesystem::remove(listPath() + ".damaged");
        writeList(text);
        reconnect();
        EXPECT_TRUE(liveRows().empty());
        EXPECT_FALSE(std::filesystem::exists(listPath()));
        EXPECT_EQ(contents(listPath() + ".damaged"), text);
        EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/Song.mp3"));
    }
}

}  // namespace

namespace {

// A model whose settings name no database folder has no list to keep: its deferred copies land
// as before, without an entry, and none is reported failed.
TEST_F(UnpluggedQueue, AModelWithoutADatabaseFolderGetsItsCopies) {
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, node.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"DBFolder"), ERROR_SUCCESS);
    RegCloseKey(key);
    reconnect();
    Recorder rec(mgr_);
    const std::string from = source("song.mp3", (1u << 20) + 3);
    ASSERT_EQ(copy(from, u"E:\\Music\\song.mp3"), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    const std::vector<Status> records = rec.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, kOperationEnd);
    EXPECT_EQ(records.back().status, 0u);
    EXPECT_TRUE(same(from, player_ + "/Music/song.mp3"));
    EXPECT_EQ(devtest::run("find '" + player_ + "' -name '*.pending*'"), "");
}

// A protected file whose entry in the list cannot be written fails as a plain copy does: its
// file is taken back and its end record says so, instead of a copy reported done that no
// unplug keeps a row for.
TEST_F(UnpluggedQueue, AProtectedCopyWhoseListEntryFailsIsAFailure) {
    setenv("TALMO_DRIVES", ("E=" + player_ + ":removable:vendor=TALMO:product=Q5 Player").c_str(),
           1);
    talmo::fs::refreshDrives();
    const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"VendorID", REG_SZ, u"TALMO", 12);
    RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"ProductID", REG_SZ, u"Q5 Player", 20);
    // Sent without a record, the file's own tags tell that it is protected.
    HMODULE asf = LoadLibraryW(u"AsfTagger");
    ASSERT_NE(asf, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(asf, "DllRegisterServer"))(), S_OK);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(asf, "DllInstall"))(
                  TRUE, u"Talmo;Talmo Hub"),
              S_OK);
    FreeLibrary(asf);
    ComPtr<IWMDeviceManager2> wmdm;
    ASSERT_EQ(talmo::mediadev::getDeviceManager(wmdm.put()), S_OK);
    ASSERT_EQ(mgr_->setWMDMDeviceManager(wmdm.get()), S_OK);
    std::filesystem::create_directories(dir_ + "/pc");
    const std::string plain = dir_ + "/pc/plain.wma", from = dir_ + "/pc/p.wma";
    int made = -1;
    devtest::run("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a wmav2 -b:a 64k '" + plain +
                     "' && /usr/bin/python3 '" + std::string(getenv("TALMO_SOURCE_DIR")) +
                     "/platform/asf/tests/asf_peer.py' protect '" + plain + "' '" + from + "'",
                 &made);
    ASSERT_EQ(made, 0);
    Recorder rec(mgr_);
    struct Case {
        const char* what;
        bool listWritable;
    };
    int done = 0;
    for (const Case& c : {Case{"the list cannot be written", false}, Case{"it can", true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(listPath());
        // A folder in the list's place: neither an append nor a new list can be written.
        if (!c.listWritable) std::filesystem::create_directories(listPath());
        // A failed copy takes the folders it left empty with it.
        std::filesystem::create_directories(player_ + "/Music/Rock");
        ASSERT_EQ(copy(from, u"E:\\Music\\Rock\\p.wma"), S_OK);
        ASSERT_TRUE(rec.waitDone(++done));
        const std::vector<Status> records = rec.take();
        ASSERT_FALSE(records.empty());
        // The platform's insert: its ticks, never a copy of this manager's own.
        EXPECT_EQ(records.front().total,
                  static_cast<UINT>(std::filesystem::file_size(from) / 1024));
        EXPECT_EQ(records.back().kind, kOperationEnd);
        if (c.listWritable) {
            EXPECT_EQ(records.back().status, 0u);
            EXPECT_TRUE(same(from, player_ + "/Music/Rock/p.wma"));
            const std::vector<std::string> list = lines(listPath());
            ASSERT_EQ(list.size(), 2u);
            EXPECT_NE(list[1].find("Music\\\\Rock\\\\p.wma"), std::string::npos) << list[1];
        } else {
            EXPECT_NE(records.back().status, 0u);
            EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/Rock/p.wma"));
        }
    }
}

}  // namespace

namespace {

// A copy sent with its library record keeps the row that record gives in the list: written back
// after an unplug, it is the row the queue's end would have written, not one made from the file's
// own tags (which the synchronisation would take for another song and send again). Unplugged
// again and again, each connection writes each row once.
TEST_F(UnpluggedQueue, RowsWrittenBackAfterAnUnplugAreTheLibraryRecordsRows) {
    installTagger();
    std::filesystem::create_directories(dir_ + "/pc");
    for (const char* name : {"One.mp3", "Two.mp3", "Three.mp3"})
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/" + name);
    PCSongRecord* one = song(u"C:\\pc\\One.mp3");
    one->setTitle(u"Library One");
    one->setArtist(u"Artist\tWith Tab \\ and =");
    PCSongRecord* two = song(u"C:\\pc\\Two.mp3");
    two->setTitle(u"Library Two");
    two->setArtist(u"Artist Two");
    // The peer's lines part values at tabs: the tab in the artist shows as one more value.
    const std::vector<std::vector<std::string>> expected{
        {"One.mp3", "Library One", "Artist", "With Tab \\ and ="},
        {"Two.mp3", "Library Two", "Artist Two"},
        {"Three.mp3", "Three", ""}};  // sent without a record: its own tags
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        {
            Recorder rec(mgr_);
            int done = 0;
            for (auto [name, record] :
                 {std::pair{"One.mp3", one}, std::pair{"Two.mp3", two},
                  std::pair<const char*, PCSongRecord*>{"Three.mp3", nullptr}}) {
                VARIANT item;
                item.vt = VT_BYREF | VT_I1;
                item.byref = record;
                ASSERT_EQ(copy(dir_ + "/pc/" + name, u"E:\\Music\\" + talmo::toUtf16(name), &item),
                          S_OK);
                ASSERT_TRUE(rec.waitDone(++done));
                EXPECT_EQ(rec.take().back().status, 0u);
            }
        }
        // Unplugged before the queue's end.
        mgr_ = nullptr;
        reconnect();
        PeerSet set = peer({"FNAM", "TIT2", "TPE1"});
        ASSERT_EQ(set.status, 0);
        EXPECT_EQ(set.live(), expected);
        EXPECT_FALSE(std::filesystem::exists(listPath()));
    }
}

}  // namespace

namespace {

// A file name on the player holds no control character (nor < > : " | * ?): a copy to such a
// name is refused at once with a clear error, and neither its entry nor any other of the session
// is lost. (A list naming such a file is another hand's: it is kept aside as damaged.)
TEST_F(UnpluggedQueue, NamesWithATabOrALineEndNeitherFailLateNorDamageTheList) {
    installTagger();
    std::filesystem::create_directories(dir_ + "/pc");
    for (const char* name : {"One.mp3", "Bad.mp3", "Two.mp3"})
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/" + name);
    {
        Recorder rec(mgr_);
        ASSERT_EQ(copy(dir_ + "/pc/One.mp3", u"E:\\Music\\One.mp3"), S_OK);
        ASSERT_TRUE(rec.waitDone(1));
        for (const char16_t* bad : {u"E:\\Music\\Tab\tName.mp3", u"E:\\Music\\Line\nName.mp3",
                                    u"E:\\Music\\Sub\rDir\\Ret.mp3", u"E:\\Music\\Pipe|Name.mp3"}) {
            SCOPED_TRACE(talmo::toUtf8(bad));
            EXPECT_EQ(copy(dir_ + "/pc/Bad.mp3", bad), E_INVALIDARG);
        }
        ASSERT_EQ(copy(dir_ + "/pc/Two.mp3", u"E:\\Music\\Two.mp3"), S_OK);
        ASSERT_TRUE(rec.waitDone(2));
    }
    EXPECT_EQ(lines(listPath()).size(), 3u);
    // Unplugged before the queue's end: every copy made gets its row at the next connection.
    mgr_ = nullptr;
    reconnect();
    PeerSet set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.live(), (std::vector<std::vector<std::string>>{{"One.mp3"}, {"Two.mp3"}}));
    EXPECT_FALSE(std::filesystem::exists(listPath()));
    EXPECT_FALSE(std::filesystem::exists(listPath() + ".damaged"));
}

// A copy listed and then failed (its name taken by a folder) takes its entry back: no line is
// left naming a file the copy never made.
TEST_F(UnpluggedQueue, ACopyThatFailsAfterItsEntryTakesTheEntryBack) {
    installTagger();
    std::filesystem::create_directories(player_ + "/Music/Taken.mp3");
    std::filesystem::create_directories(dir_ + "/pc");
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/One.mp3");
    Recorder rec(mgr_);
    ASSERT_EQ(copy(dir_ + "/pc/One.mp3", u"E:\\Music\\One.mp3"), S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    EXPECT_EQ(rec.take().back().status, 0u);
    ASSERT_EQ(copy(dir_ + "/pc/One.mp3", u"E:\\Music\\Taken.mp3"), S_OK);
    ASSERT_TRUE(rec.waitDone(2));
    EXPECT_NE(rec.take().back().status, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(player_ + "/Music/Taken.mp3"));
    const std::vector<std::string> list = lines(listPath());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[1].find("One.mp3"), std::string::npos) << list[1];
}

// A copy whose move is made but whose forced write after it fails (the player answering EIO)
// fails, but its song stands whole under its name and keeps its entry in the list of waiting
// copies: the next connection gives it its row.
TEST_F(UnpluggedQueue, ACopyWhoseNameIsNotForcedKeepsItsEntryAndGetsItsRow) {
    installTagger();
    std::filesystem::create_directories(player_ + "/Music");
    std::filesystem::create_directories(dir_ + "/pc");
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/One.mp3");
    const std::string placed = player_ + "/Music/One.mp3";
    {
        talmo::testkit::FailingForces failing(
            std::filesystem::canonical(player_ + "/Music").string() + "/One.mp3", EIO,
            talmo::testkit::kFsync, true);
        Recorder rec(mgr_);
        ASSERT_EQ(copy(dir_ + "/pc/One.mp3", u"E:\\Music\\One.mp3"), S_OK);
        ASSERT_TRUE(rec.waitDone(1));
        EXPECT_NE(rec.take().back().status, 0u);
        EXPECT_GT(failing.failed(), 0);
    }
    EXPECT_TRUE(same(dir_ + "/pc/One.mp3", placed));
    const std::vector<std::string> list = lines(listPath());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[1].find("One.mp3"), std::string::npos) << list[1];
    reconnect();
    EXPECT_EQ(liveRows(), (std::vector<std::vector<std::string>>{{"One.mp3"}}));
    EXPECT_FALSE(std::filesystem::exists(listPath()));
}

// A list the player holds is outside input: an entry gets a record only for a file of the music
// folder, and only from a row that names that entry's own file. Lists of the earlier forms
// (unescaped paths) are still read.
TEST_F(UnpluggedQueue, AnEntryGetsARecordOnlyForItsOwnFileInTheMusicFolder) {
    installTagger();
    playerSong("Song.mp3");
    playerSong("Other.mp3");
    std::filesystem::create_directories(player_ + "/System");
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"),
                               player_ + "/System/fake.mp3");
    const std::string size = std::to_string(songSize());
    const std::string own = "\tFPTH=TMusic\\\\\tFNAM=TSong.mp3\tTIT2=TLibrary";
    struct Case {
        const char* what;
        std::string list;
        std::vector<std::vector<std::string>> rows;  // FPTH, FNAM, TIT2
    };
    const std::vector<Case> cases{
        {"its own row, the second form",
         "talmo pending rows 2\n" + size + " Music\\Song.mp3" + own + "\n",
         {{"Music\\", "Song.mp3", "Library"}}},
        {"its own row, this form",
         "talmo pending rows 3\n" + size + " Music\\\\Song.mp3" + own + "\n",
         {{"Music\\", "Song.mp3", "Library"}}},
        {"the first form, the file's own tags",
         "talmo pending rows 1\n" + size + " Music\\Song.mp3\n",
         {{"Music\\", "Song.mp3", "Song"}}},
        {"a row naming another file",
         "talmo pending rows 2\n" + size +
             " Music\\Song.mp3\tFPTH=TMusic\\\\\tFNAM=TOther.mp3\tTIT2=TForged\n",
         {}},
        {"a row naming another folder",
         "talmo pending rows 2\n" + size +
             " Music\\Song.mp3\tFPTH=TSystem\\\\\tFNAM=TSong.mp3\tTIT2=TForged\n",
         {}},
        {"a file outside the music folder",
         "talmo pending rows 2\n" + size + " System\\fake.mp3\n",
         {}},
        {"a file outside the music folder, with its own row",
         "talmo pending rows 2\n" + size +
             " System\\fake.mp3\tFPTH=TSystem\\\\\tFNAM=Tfake.mp3\tTIT2=TFake\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(player_ + "/System/DB");
        std::filesystem::remove(listPath() + ".damaged");
        writeList(c.list);
        reconnect();
        // No record to write: the player may have no database at all.
        if (!std::filesystem::exists(player_ + "/System/DB")) {
            EXPECT_TRUE(c.rows.empty());
        } else {
            PeerSet set = peer({"FPTH", "FNAM", "TIT2"});
            ASSERT_EQ(set.status, 0);
            EXPECT_EQ(set.live(), c.rows);
        }
        EXPECT_FALSE(std::filesystem::exists(listPath()));
        EXPECT_FALSE(std::filesystem::exists(listPath() + ".damaged"));
        // The files are not the list's to remove.
        EXPECT_TRUE(std::filesystem::exists(player_ + "/System/fake.mp3"));
        EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/Other.mp3"));
    }
}

// A sync of pictures puts their songs in the player's sync folder (a preference, named from the
// player's root or with the root in front), not in the music folder: an unplug before the
// queue's end leaves their rows waiting there too. A sync folder that is the player's root
// would take in every file of the player: it takes in none.
TEST_F(UnpluggedQueue, SongsOfTheSyncFolderGetTheirRowsToo) {
    installTagger();
    std::filesystem::create_directories(player_ + "/Sync");
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), player_ + "/Sync/Song.mp3");
    const std::string size = std::to_string(songSize());
    const std::u16string key = u"Software\\Talmo\\Talmo Hub\\Preferences\\ContentSync";
    struct Case {
        const char* what;
        const char16_t* folder;  // none: no preference
        bool row;
    };
    const Case cases[] = {
        {"from the player's root", u"Sync\\", true},
        {"with the root in front", u"E:\\Sync", true},
        {"no sync folder", nullptr, false},
        {"the player's root", u"E:\\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY preferences = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &preferences) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(preferences, u"PortableContentSyncDefaultDir");
            RegCloseKey(preferences);
        }
        if (c.folder) {
            const std::u16string folder = c.folder;
            ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(),
                                      u"PortableContentSyncDefaultDir", REG_SZ, folder.c_str(),
                                      static_cast<DWORD>((folder.size() + 1) * 2)),
                      ERROR_SUCCESS);
        }
        std::filesystem::remove_all(player_ + "/System/DB");
        writeList("talmo pending rows 3\n" + size + " Sync\\\\Song.mp3\n");
        reconnect();
        const auto rows = c.row ? std::vector<std::vector<std::string>>{{"Sync\\", "Song.mp3"}}
                                : std::vector<std::vector<std::string>>{};
        if (!std::filesystem::exists(player_ + "/System/DB")) {
            EXPECT_FALSE(c.row);
        } else {
            PeerSet set = peer({"FPTH", "FNAM"});
            ASSERT_EQ(set.status, 0);
            EXPECT_EQ(set.live(), rows);
        }
        EXPECT_FALSE(std::filesystem::exists(listPath()));
        EXPECT_FALSE(std::filesystem::exists(listPath() + ".damaged"));
        EXPECT_TRUE(std::filesystem::exists(player_ + "/Sync/Song.mp3"));
    }
}

// A list an earlier version left (its paths unescaped) takes a new copy's entry: it is written
// again in this form, and both copies get their rows.
TEST_F(UnpluggedQueue, AListOfAnEarlierFormTakesNewEntries) {
    installTagger();
    playerSong("Old.mp3");
    const std::string size = std::to_string(songSize());
    std::filesystem::create_directories(dir_ + "/pc");
    const std::string from = dir_ + "/pc/New.mp3";
    std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), from);
    // Left while this connection runs (its own look at the list found none).
    writeList("talmo pending rows 2\n" + size +
              " Music\\Old.mp3\tFPTH=TMusic\\\\\tFNAM=TOld.mp3\tTIT2=TOld Row\n");
    {
        Recorder rec(mgr_);
        ASSERT_EQ(copy(from, u"E:\\Music\\New.mp3"), S_OK);
        ASSERT_TRUE(rec.waitDone(1));
        EXPECT_EQ(rec.take().back().status, 0u);
    }
    EXPECT_EQ(lines(listPath()).front(), "talmo pending rows 3");
    mgr_ = nullptr;
    reconnect();
    PeerSet set = peer({"FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    std::vector<std::vector<std::string>> live = set.live();
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live,
              (std::vector<std::vector<std::string>>{{"New.mp3", "New"}, {"Old.mp3", "Old Row"}}));
    EXPECT_FALSE(std::filesystem::exists(listPath()));
}

}  // namespace

namespace {

// A send past the song list's record limit: the songs copied whose rows it refused wait on the
// list beside the player's database. Songs deleted in the window, then the player connected
// again, as the message tells the user: each song sent has exactly one row once there is room
// for it (the records the deletions marked are compacted away first), a song already listed is
// not written again, and those still without room keep waiting, refused again as at the send.
TEST_F(UnpluggedQueue, SongsAFullSongListRefusedGetTheirRowsOnceThereIsRoomAndNoneIsLost) {
    installTagger();
    struct Case {
        const char* what;
        int deleted;       // songs with rows deleted in the window before the connection
        int waiting;       // refused songs still without room after it
        bool earlierList;  // the list still names the listed songs, as an earlier version left it
    } cases[] = {
        {"five deleted, fewer than a compaction needs", 5, 0, false},
        {"one deleted: room for one of the two refused", 1, 1, false},
        {"nothing deleted: both refused keep waiting", 0, 2, false},
        {"ten deleted: compacted at the end of the deletions", 10, 0, false},
        {"an earlier version's list naming the listed songs too", 10, 0, true},
    };
    // Listed before the send: room for two more rows.
    constexpr int kOld = devtest::kCapacity - 2;
    const std::vector<std::string> sent{"New0.mp3", "New1.mp3", "New2.mp3", "New3.mp3"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A player of its own for each case.
        mgr_ = nullptr;
        std::filesystem::remove_all(player_);
        std::filesystem::remove_all(dir_ + "/pc");
        std::filesystem::create_directories(player_ + "/Music");
        mgr_ = create();
        std::vector<const void*> old;
        for (int i = 0; i < kOld; ++i) {
            const std::string name = "Old" + std::to_string(i) + ".mp3";
            old.push_back(song(u"E:\\Music\\" + talmo::toUtf16(name)));
            touch("Music/" + name);
        }
        // Two of the old rows are written while the send runs (another program's): each song
        // had room when it was copied.
        update(std::vector<const void*>(old.begin(), old.end() - 2));
        // The send: each song copied with its library record, then the queue's end writes the
        // rows of those that fit.
        std::filesystem::create_directories(dir_ + "/pc");
        std::vector<const void*> records;
        {
            Recorder rec(mgr_);
            int done = 0;
            for (const std::string& name : sent) {
                std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"),
                                           dir_ + "/pc/" + name);
                PCSongRecord* record = song(u"E:\\Music\\" + talmo::toUtf16(name));
                record->setTitle((u"Library " + talmo::toUtf16(name)).c_str());
                records.push_back(record);
                VARIANT item;
                item.vt = VT_BYREF | VT_I1;
                item.byref = record;
                ASSERT_EQ(copy(dir_ + "/pc/" + name, u"E:\\Music\\" + talmo::toUtf16(name), &item),
                          S_OK);
                ASSERT_TRUE(rec.waitDone(++done));
                ASSERT_EQ(rec.take().back().status, 0u);
            }
        }
        update(std::vector<const void*>(old.end() - 2, old.end()));
        const std::string wholeList = contents(listPath());
        EXPECT_EQ(update(records, PDM_E_DATABASE_FULL),
                  (std::vector<std::int32_t>{kOld, kOld + 1, kRowRefused, kRowRefused}));
        // The two listed leave the list on the player; the two refused wait.
        std::vector<std::string> waitingLines = lines(listPath());
        EXPECT_EQ(waitingLines.size(), 3u);
        for (std::size_t w = 1; w < std::min<std::size_t>(waitingLines.size(), 3); ++w)
            EXPECT_NE(waitingLines[w].find(sent[1 + w]), std::string::npos) << waitingLines[w];

        // Deleted in the window as the library deletes them; the end of the work compacts the
        // set once a quarter of it is marked deleted.
        for (int i = 0; i < c.deleted; ++i)
            ASSERT_EQ(mgr_->deleteContentFromDevice(
                          talmo::com::Bstr(u"E:\\Music\\Old" + talmo::toUtf16(std::to_string(i)) +
                                           u".mp3"),
                          0),
                      S_OK);
        ASSERT_EQ(mgr_->refreshDeviceDB(0), S_OK);
        if (c.earlierList) writeList(wholeList);
        mgr_ = nullptr;
        reconnect();

        PeerSet set = peer({"FNAM", "TIT2"});
        ASSERT_EQ(set.status, 0);
        const int listed = static_cast<int>(sent.size()) - c.waiting;
        // No record written twice: the live ones and nothing replaced.
        EXPECT_EQ(set.used, kOld - c.deleted + listed);
        EXPECT_EQ(set.deleted, 0);
        for (int i = 0; i < static_cast<int>(sent.size()); ++i) {
            const std::vector<std::string> row{sent[i], "Library " + sent[i]};
            const auto live = set.live();
            EXPECT_EQ(std::count(live.begin(), live.end(), row), i < listed ? 1 : 0) << sent[i];
            EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/" + sent[i])) << sent[i];
        }
        if (c.waiting == 0) {
            EXPECT_FALSE(std::filesystem::exists(listPath()));
            continue;
        }
        // The songs still without room wait on the list, and a new try is refused as the send
        // was, with their count.
        waitingLines = lines(listPath());
        EXPECT_EQ(waitingLines.size(), static_cast<std::size_t>(c.waiting) + 1);
        if (waitingLines.size() != static_cast<std::size_t>(c.waiting) + 1) continue;
        for (int w = 0; w < c.waiting; ++w)
            EXPECT_NE(waitingLines[1 + w].find(sent[listed + w]), std::string::npos)
                << waitingLines[1 + w];
        VARIANT ids;
        VariantInit(&ids);
        EXPECT_EQ(mgr_->updateDeviceDB(nullptr, 1, &ids), PDM_E_DATABASE_FULL);
        ASSERT_EQ(ids.vt, VT_BYREF | VT_I1);
        ASSERT_NE(ids.byref, nullptr);
        const auto* answered = static_cast<const std::int32_t*>(ids.byref);
        EXPECT_EQ(std::vector<std::int32_t>(answered, answered + c.waiting),
                  std::vector<std::int32_t>(c.waiting, kRowRefused));
        CoTaskMemFree(ids.byref);
        EXPECT_EQ(lines(listPath()), waitingLines);
        EXPECT_EQ(peer({"FNAM"}).used, kOld - c.deleted + listed);
    }
}

}  // namespace

namespace {

// The rows the waiting list keeps as the queue's end writes them, and what a connection does
// with a list that still names songs already listed or songs an earlier update left waiting.
class WaitingList : public UnpluggedQueue {
  protected:
    // A song sent with its library record (the title, comment and genre given): its entry and
    // row wait on the list until the queue's end.
    PCSongRecord* send(const std::string& name, const std::u16string& title,
                       const std::u16string& comment = {}, const std::u16string& genre = {}) {
        std::filesystem::create_directories(dir_ + "/pc");
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        PCSongRecord* record = song(u"E:\\Music\\" + talmo::toUtf16(name));
        record->setTitle(title.c_str());
        if (!comment.empty()) record->setComments(comment.c_str());
        if (!genre.empty()) record->setGenre(genre.c_str());
        Recorder rec(mgr_);
        VARIANT item;
        item.vt = VT_BYREF | VT_I1;
        item.byref = record;
        EXPECT_EQ(copy(dir_ + "/pc/" + name, u"E:\\Music\\" + talmo::toUtf16(name), &item), S_OK);
        EXPECT_TRUE(rec.waitDone(1));
        const auto records = rec.take();
        EXPECT_TRUE(!records.empty() && records.back().status == 0u);
        return record;
    }
    // A player of its own, with `rows` songs listed.
    void freshPlayer(int rows) {
        mgr_ = nullptr;
        std::filesystem::remove_all(player_);
        std::filesystem::remove_all(dir_ + "/pc");
        std::filesystem::create_directories(player_ + "/Music");
        mgr_ = create();
        std::vector<const void*> old;
        for (int i = 0; i < rows; ++i) {
            const std::string name = "Old" + std::to_string(i) + ".mp3";
            old.push_back(song(u"E:\\Music\\" + talmo::toUtf16(name)));
            touch("Music/" + name);
        }
        if (!old.empty()) update(old);
    }
    // The connection's own answer for the songs still waiting: the list's row ids.
    std::vector<std::int32_t> waitingAnswer(HRESULT expected) {
        VARIANT ids;
        VariantInit(&ids);
        EXPECT_EQ(mgr_->updateDeviceDB(nullptr, 1, &ids), expected);
        std::vector<std::int32_t> out;
        if (void* answered = talmo::devices::listBlock(&ids)) {
            const auto* p = static_cast<const std::int32_t*>(answered);
            out.assign(p, p + talmo::devices::listEntryCount<std::int32_t>(answered));
            CoTaskMemFree(answered);
        }
        return out;
    }
};

// A song listed whose title, comment or genre is longer than its column (the record keeps the
// column's width of it: 127 units, 63 for the genre) and whose entry the list still names (a kill
// between the queue's end and the list's rewrite, or an earlier version's list) is listed: the
// next connection writes no second record for it where there is room, and refuses nothing where
// the song list is full.
TEST_F(WaitingList, ASongWhoseTextsTheColumnsCutIsNotWrittenAgain) {
    installTagger();
    const std::u16string longTitle(200, u'T');
    // A character of two units that the title's width cuts in two.
    const std::u16string split = std::u16string(126, u'x') + u"\U0001F3B5 tail";
    const struct {
        const char* what;
        std::u16string title, comment, genre;
        bool full;
        std::string storedTitle;  // empty: not read back (a unit the reader cannot print)
    } cases[] = {
        {"a long title, room", longTitle, {}, {}, false, std::string(127, 'T')},
        {"a long title, the song list full", longTitle, {}, {}, true, std::string(127, 'T')},
        {"a long comment, the song list full",
         u"Song",
         std::u16string(300, u'c'),
         {},
         true,
         "Song"},
        {"a long genre, the song list full", u"Song", {}, std::u16string(100, u'g'), true, "Song"},
        {"a character cut in two by the width, room", split, {}, {}, false, {}},
        {"a character cut in two by the width, the song list full", split, {}, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int old = c.full ? devtest::kCapacity - 1 : 3;
        freshPlayer(old);
        PCSongRecord* record = send("Song.mp3", c.title, c.comment, c.genre);
        const std::string whole = contents(listPath());
        ASSERT_EQ(update({record}), std::vector<std::int32_t>{old});
        ASSERT_FALSE(std::filesystem::exists(listPath()));
        // The list as the kill left it.
        writeList(whole);
        reconnect();
        PeerSet set = peer({"FNAM"});
        ASSERT_EQ(set.status, 0);
        EXPECT_EQ(set.used, old + 1);
        EXPECT_EQ(set.deleted, 0);
        EXPECT_FALSE(std::filesystem::exists(listPath()));
        if (!c.storedTitle.empty()) {
            const auto live = peer({"FNAM", "TIT2"}).live();
            EXPECT_EQ(std::count(live.begin(), live.end(),
                                 std::vector<std::string>{"Song.mp3", c.storedTitle}),
                      1);
        }
    }
}

// At a connection with the song list full, the songs refused are those without their rows: a
// song already listed that the list still names after the first refusal is neither refused nor
// counted, and leaves the list.
TEST_F(WaitingList, AtAConnectionOnlyTheSongsWithoutARowCountAsRefused) {
    installTagger();
    freshPlayer(devtest::kCapacity - 1);
    PCSongRecord* listed = send("Listed.mp3", u"Listed");
    const std::vector<std::string> sent = lines(listPath());
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(update({listed}), std::vector<std::int32_t>{devtest::kCapacity - 1});
    // Two songs copied without a row, the listed one between them.
    playerSong("New1.mp3");
    playerSong("New2.mp3");
    const std::string size = std::to_string(songSize());
    writeList(sent[0] + "\n" + size + " Music\\\\New1.mp3\n" + sent[1] + "\n" + size +
              " Music\\\\New2.mp3\n");
    reconnect();
    // The listed song leaves the list; the two without their rows wait.
    const std::vector<std::string> waiting = lines(listPath());
    EXPECT_EQ(waiting.size(), 3u);
    if (waiting.size() == 3) {
        EXPECT_NE(waiting[1].find("New1.mp3"), std::string::npos) << waiting[1];
        EXPECT_NE(waiting[2].find("New2.mp3"), std::string::npos) << waiting[2];
    }
    // Asked as the content manager asks at a connection: two refused.
    EXPECT_EQ(waitingAnswer(PDM_E_DATABASE_FULL),
              (std::vector<std::int32_t>{kRowRefused, kRowRefused}));
    PeerSet set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.used, devtest::kCapacity);
    EXPECT_EQ(set.deleted, 0);
}

// An update that could not write the rows of the songs the list names (the player's database
// cannot be made: a file stands in its folder's place) leaves them on the list; a send that ends
// well afterwards, the player still connected, takes only its own songs off the list, and the
// next connection gives the earlier songs their rows.
TEST_F(WaitingList, ASendAfterAFailedUpdateKeepsTheSongsStillWaiting) {
    installTagger();
    playerSong("Old.mp3");
    const std::string size = std::to_string(songSize());
    const std::string list = "talmo pending rows 3\n" + size + " Music\\\\Old.mp3\n";
    writeList(list);
    std::ofstream(player_ + "/System/DB") << "in the way";
    reconnect();
    EXPECT_EQ(contents(listPath()), list);
    std::filesystem::remove(player_ + "/System/DB");

    PCSongRecord* record = send("New.mp3", u"Library New");
    EXPECT_EQ(update({record}).size(), 1u);
    EXPECT_EQ(contents(listPath()), list);

    reconnect();
    PeerSet set = peer({"FNAM", "TIT2"});
    ASSERT_EQ(set.status, 0);
    std::vector<std::vector<std::string>> live = set.live();
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, (std::vector<std::vector<std::string>>{{"New.mp3", "Library New"},
                                                           {"Old.mp3", "Old"}}));
    EXPECT_FALSE(std::filesystem::exists(listPath()));
}

// A song the player's song list has no room to record is not copied: the copies that fit go and
// get their rows at the queue's end, each one after them is refused at once with nothing made on
// the player, and a copy onto the full song list makes nothing. A song removed makes room again.
TEST_F(WaitingList, ASongTheSongListHasNoRoomForIsNotCopied) {
    installTagger();
    constexpr int kOld = devtest::kCapacity - 2;
    freshPlayer(kOld);
    std::filesystem::create_directories(dir_ + "/pc");
    auto sendOne = [&](const std::string& name, PCSongRecord** made) {
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), dir_ + "/pc/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        PCSongRecord* record = song(u"E:\\Music\\" + talmo::toUtf16(name));
        VARIANT item;
        item.vt = VT_BYREF | VT_I1;
        item.byref = record;
        if (made) *made = record;
        return copy(dir_ + "/pc/" + name, u"E:\\Music\\" + talmo::toUtf16(name), &item);
    };
    const struct {
        const char* name;
        bool fits;
    } sends[] = {{"New0.mp3", true}, {"New1.mp3", true}, {"New2.mp3", false}, {"New3.mp3", false}};
    std::vector<const void*> records;
    {
        Recorder rec(mgr_);
        int done = 0;
        for (const auto& c : sends) {
            SCOPED_TRACE(c.name);
            PCSongRecord* record = nullptr;
            const HRESULT hr = sendOne(c.name, &record);
            if (!c.fits) {
                EXPECT_EQ(hr, PDM_E_DATABASE_FULL);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            ASSERT_TRUE(rec.waitDone(++done));
            records.push_back(record);
        }
    }
    EXPECT_EQ(update(records), (std::vector<std::int32_t>{kOld, kOld + 1}));
    auto onPlayer = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(player_ + "/Music"))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> held;
    for (int i = 0; i < kOld; ++i)
        held.push_back("Old" + std::to_string(i) + ".mp3");
    held.push_back("New0.mp3");
    held.push_back("New1.mp3");
    std::sort(held.begin(), held.end());
    EXPECT_EQ(onPlayer(), held);
    EXPECT_FALSE(std::filesystem::exists(listPath()));
    PeerSet set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.used, devtest::kCapacity);

    // The song list full: nothing is made on the player.
    EXPECT_EQ(sendOne("New2.mp3", nullptr), PDM_E_DATABASE_FULL);
    EXPECT_EQ(onPlayer(), held);

    // One song removed: its room is the next copy's, the set compacted at the queue's end.
    ASSERT_EQ(mgr_->deleteContentFromDevice(talmo::com::Bstr(u"E:\\Music\\Old0.mp3"), 1), S_OK);
    PCSongRecord* record = nullptr;
    {
        Recorder rec(mgr_);
        ASSERT_EQ(sendOne("New2.mp3", &record), S_OK);
        ASSERT_TRUE(rec.waitDone(1));
    }
    EXPECT_EQ(update({record}).size(), 1u);
    set = peer({"FNAM"});
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.used - set.deleted, devtest::kCapacity);
    const auto live = set.live();
    EXPECT_EQ(std::count(live.begin(), live.end(), std::vector<std::string>{"New2.mp3"}), 1);
    EXPECT_EQ(std::count(live.begin(), live.end(), std::vector<std::string>{"Old0.mp3"}), 0);
}

}  // namespace
