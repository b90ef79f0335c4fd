// Audio and data discs through CatalogKeeper with the real DiscTitleTagger over CUE/BIN images
// mapped as CD-ROM letters: rows judged by sqlite3 and cd-info, events in order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "disc_peer.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

// Logs the two content events as text and counts the crawl ends apart from them, so take() never
// shows an end. One mutex guards both, since the test thread reads while handlers may run on
// another.
class Events {
  public:
    explicit Events(IUnknown* source)
        : sink_(talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001)) {
        for (DISPID id : {DISPID_contentChanged, DISPID_interProcessSongIDs}) {
            sink_->on(id, [this, id](talmo::com::DispatchArgs& a) {
                std::lock_guard lock(mutex_);
                // The form is id, two numbers and a text, such as "5:3:10:D".
                log_.push_back(std::to_string(id) + ":" + std::to_string(a.toLong(0)) + ":" +
                               std::to_string(a.toLong(1)) + ":" + talmo::toUtf8(a.toString(2)));
                return S_OK;
            });
        }
        sink_->on(DISPID_localDiskCrawlDone, [this](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex_);
            ++done_;
            changed_.notify_all();
            return S_OK;
        });
        // Connecting comes last, when every member the handlers use has been constructed.
        EXPECT_EQ(sink_->advise(source), S_OK);
    }
    // The handlers point to this object, so the connection is cut before it goes. The tests
    // declare it after the manager, which is therefore still alive at this moment.
    ~Events() { sink_->unadvise(); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(log_, {});
    }
    // Gives false if no crawl has ended within 60 seconds. The count is never set back, so after
    // one end a further call returns at once; it serves a single crawl per object.
    bool waitDone() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ > 0; });
    }

  private:
    ComPtr<talmo::com::DispatchSink> sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    int done_ = 0;
};

class ContentDiscs : public catalogtest::CatalogFolder {
  protected:
    ContentDiscs() : CatalogFolder("discs_") {}
    void SetUp() override {
        CatalogFolder::SetUp();
        const std::string build = std::getenv("TALMO_BUILD_DIR");
        setenv("TALMO_HOME", build.c_str(), 1);
        audio_ = dir_ + "/audio.cue";
        data_ = dir_ + "/data.cue";
        // The audio image is the one the tests expect three songs from; the --data image has none
        // to give.
        ASSERT_TRUE(cdtest::makeDisc(shellQuote(audio_) + " 235 415 599"));
        ASSERT_TRUE(cdtest::makeDisc("--data " + shellQuote(data_) + " 300"));
        std::filesystem::create_directories(dir_ + "/datadisc");
        std::ofstream(dir_ + "/datadisc/song.mp3") << "not really music";
        setenv(
            "TALMO_DRIVES",
            ("D=" + audio_ + ":cdrom;F=" + data_ + ":cdrom;G=" + dir_ + "/datadisc:cdrom").c_str(),
            1);
        // The drive table is refreshed after each change of TALMO_DRIVES, here and in tear-down,
        // so the letters D:, F: and G: last only for one test.
        talmo::fs::refreshDrives();
        CoInitialize(nullptr);
        // This module is registered through DllInstall, with a flag and a text, so it cannot share
        // the loop below, which calls DllRegisterServer.
        HMODULE plugin = LoadLibraryW(u"CDRipperPlugin");
        ASSERT_NE(plugin, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(
                      GetProcAddress(plugin, "DllInstall"))(TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(plugin);
        for (const char16_t* name : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"}) {
            HMODULE module = LoadLibraryW(name);
            ASSERT_NE(module, nullptr);
            ASSERT_EQ(
                reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))(),
                S_OK);
            FreeLibrary(module);
        }
    }
    void TearDown() override {
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    std::string audio_, data_;
};

TEST_F(ContentDiscs, AnAudioDiscBecomesSongsAndLeavesWithItsRemoval) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    Events events(cm.get());
    VARIANT drives;
    VariantInit(&drives);
    ASSERT_EQ(cm->getCDDrives(&drives), S_OK);
    EXPECT_EQ(std::u16string(drives.bstrVal), u"D,F,G");
    VariantClear(&drives);

    talmo::com::Variant d(u"D");
    ASSERT_EQ(cm->cdArrived(d), S_OK);
    // Lengths as cd-info reads the image.
    const std::map<int, long> lsn = cdtest::cdInfo(audio_);
    std::string expected;
    int track = 1;
    // A track lasts until the next entry starts, and the entry with key 170 serves as the end of
    // the last one. A CD plays 75 sectors a second and the division drops the rest, so a track of
    // 400 sectors counts as 5 seconds.
    for (auto it = lsn.begin(); it != lsn.end() && it->first != 170; ++it, ++track) {
        auto next = std::next(it);
        if (next == lsn.end()) break;
        expected += "D:\\Track0" + std::to_string(track) + ".cda|" +
                    std::to_string((next->second - it->second) / 75) + "|3|cda\n";
    }
    EXPECT_EQ(sql("SELECT FilePath, DurationSeconds, SourceTypeEnum, CodecType FROM Songs ORDER "
                  "BY FilePath"),
              expected);
    // The ids are read now because the removal below deletes the rows but must still name them.
    // The query's result ends in a line break, which is why one is added to the logged text before
    // comparing.
    const std::string ids =
        sql("SELECT group_concat(SongID, ',') FROM (SELECT SongID FROM Songs "
            "ORDER BY SongID)");
    auto log = events.take();
    ASSERT_EQ(log.size(), 2u);
    // The change of content is told first with the drive letter, then the song ids follow with the
    // same two numbers.
    EXPECT_EQ(log[0], "5:3:10:D");
    EXPECT_EQ(log[1] + "\n", "6:3:10:" + ids);

    // checkCD acts only while no disc has been read.
    EXPECT_EQ(cm->checkCD(), S_OK);
    EXPECT_TRUE(events.take().empty());

    // A data disc: (2, 10) and a failure.
    talmo::com::Variant f(u"F");
    EXPECT_EQ(cm->cdArrived(f), E_FAIL);
    EXPECT_EQ(events.take(), (std::vector<std::string>{"5:2:10:F"}));

    EXPECT_EQ(cm->cdRemoved(d), S_OK);
    log = events.take();
    ASSERT_EQ(log.size(), 2u);
    // A removal uses the same pair of events as the arrival, with 11 in place of 10.
    EXPECT_EQ(log[0], "5:3:11:D");
    EXPECT_EQ(log[1] + "\n", "6:3:11:" + ids);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "0\n");
    EXPECT_EQ(cm->cdRemoved(d), S_OK);  // nothing left: no event
    EXPECT_TRUE(events.take().empty());
}

TEST_F(ContentDiscs, CheckCdReadsEveryDriveOnceAndADataDiscIsCrawled) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    Events events(cm.get());
    EXPECT_EQ(cm->checkCD(), S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE FileVolume='D:'"), "3\n");
    // A second check must not add the disc's songs again, so the count stays at 3.
    EXPECT_EQ(cm->checkCD(), S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE FileVolume='D:'"), "3\n");
    // Throws away what the disc reading logged; the rest of the test only waits for the end of the
    // crawl.
    events.take();
    // A data disc's files come in as data-CD songs (no tag server for them here: none).
    const std::u16string root(catalogtest::kRoot);
    // The ending is entered as a supported audio format before the crawl starts, since the only
    // file on G: is an .mp3.
    setText(root + u"\\SupportedFormats\\Audio\\.mp3", u"x", u"");
    ASSERT_EQ(cm->crawlDataCD(Bstr(u"G:\\"), Bstr(u""), 1), S_OK);
    // The end of the crawl arrives as an event, so the status is asked for only afterwards, when
    // it has to be 0 again.
    ASSERT_TRUE(events.waitDone());
    LONG status = -1;
    EXPECT_EQ(cm->getPCCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
}

// Another instance's "play D:" reads the disc and tells it with subhint 12; a text without a
// colon that names no file is refused.
TEST_F(ContentDiscs, APlayCommandReadsTheDiscWithItsOwnSubhint) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    Events events(cm.get());
    EXPECT_EQ(cm->interProcessData(talmo::com::Variant(u"play D:")), S_OK);
    const auto log = events.take();
    ASSERT_FALSE(log.empty());
    // Only the first entry is compared. Its 12 sets a play command apart from the 10 of an
    // ordinary arrival.
    EXPECT_EQ(log.front(), "5:3:12:D");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs WHERE SourceTypeEnum = 3"), "3\n");
    EXPECT_EQ(cm->interProcessData(talmo::com::Variant(u"play nothing")), E_FAIL);
    // What lives only while the program runs is gone after the exit.
    EXPECT_EQ(cm->onExit(), S_OK);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "0\n");
}

}  // namespace
