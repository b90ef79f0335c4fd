// The local crawl through CatalogKeeper with the real MP3 tag server: rows judged by sqlite3,
// files by stat, progress by the events' phases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "fixtures.h"
#include "gate_reader.h"
#include "music_item.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::testkit::run;

// The phases of localDiskCrawlStatus ("<phase>:<path>:<percent>") and the crawl ends.
class CrawlLog {
  public:
    explicit CrawlLog(IUnknown* source)
        : sink_(talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001)) {
        sink_->on(DISPID_localDiskCrawlStatus, [this](talmo::com::DispatchArgs& a) {
            if (a.toLong(0) == 2 && !a.toString(1).empty()) GateReader::noteStored();
            std::lock_guard lock(mutex_);
            status_.push_back(std::to_string(a.toLong(0)) + ":" + talmo::toUtf8(a.toString(1)) +
                              ":" + std::to_string(a.toLong(2)));
            return S_OK;
        });
        sink_->on(DISPID_localDiskCrawlDone, [this](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex_);
            ++done_;
            changed_.notify_all();
            return S_OK;
        });
        EXPECT_EQ(sink_->advise(source), S_OK);
    }
    ~CrawlLog() { sink_->unadvise(); }
    bool waitDone(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done_ >= count; });
    }
    int done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(status_, {});
    }

  private:
    ComPtr<talmo::com::DispatchSink> sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> status_;
    int done_ = 0;
};

// A reader for ".stb" files that answers with VARIANTs of unexpected types, or nothing.
TALMO_DEFINE_GUID(CLSID_StubReader, "{5B1E7C2A-9D3F-4E8B-A6C1-2F4D8E9A0B13}");
class StubReader : public talmo::com::ObjectRoot<StubReader>,
                   public talmo::com::CoClass<StubReader, CLSID_StubReader>,
                   public talmo::com::DispatchImpl<IMetaDataRW6_CE001> {
  public:
    using Interfaces =
        talmo::com::Interfaces<IMetaDataRW6_CE001, talmo::com::As<IDispatch, IMetaDataRW6_CE001>>;
    HRESULT readMetaData(BSTR source, VARIANT* item) override {
        const std::u16string path(source ? source : u"");
        const std::u16string name = path.substr(path.rfind(u'\\') + 1);
        if (name == u"empty.stb") return S_OK;  // success with nothing
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 21);
        VARIANT* data = nullptr;
        SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
        if (name == u"swapped.stb") {
            for (int i : {0, 1, 2, 3, 4, 10, 17, 19, 20}) {
                data[i].vt = VT_BSTR;
                data[i].bstrVal = SysAllocString(u"12");
            }
            for (int i : {5, 6, 7, 8, 9, 11, 12, 13, 18}) {
                data[i].vt = VT_I4;
                data[i].lVal = 0x41414141;
            }
        } else {
            data[0].vt = VT_R8;
            data[0].dblVal = 192000.0;
            data[9].vt = VT_BSTR;
            data[9].bstrVal = SysAllocString(u"Stub Title");
            data[10].vt = VT_UI2;
            data[10].uiVal = 1999;
        }
        SafeArrayUnaccessData(array);
        item->vt = VT_ARRAY | VT_VARIANT;
        item->parray = array;
        return S_OK;
    }
    HRESULT writeMetaData(BSTR, VARIANT) override { return E_NOTIMPL; }
};

class LocalCrawl : public catalogtest::CatalogFolder {
  protected:
    LocalCrawl() : CatalogFolder("crawl_") {}
    void SetUp() override {
        CatalogFolder::SetUp();
        const std::u16string root(catalogtest::kRoot);
        for (const char16_t* ext : {u".mp3", u".wma"})
            setText(root + u"\\SupportedFormats\\Audio\\" + ext, u"x", u"");
        CoInitialize(nullptr);
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"})
            call(module, "DllRegisterServer");
        HMODULE tagger = LoadLibraryW(u"Id3Tagger");
        ASSERT_NE(tagger, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(tagger, "DllRegisterServer"))(),
                  S_OK);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(
                      GetProcAddress(tagger, "DllInstall"))(TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(tagger);
        music_ = dir_ + "/music";
        net_ = dir_ + "/net";
        std::filesystem::create_directories(music_ + "/Sub");
        std::filesystem::create_directories(net_);
        const std::string plain = talmo::tags::test::fixture("plain.mp3");
        for (const std::string& f : {music_ + "/a.mp3", music_ + "/Sub/notitle.mp3",
                                     music_ + "/  blank.mp3", net_ + "/r.mp3"})
            std::filesystem::copy_file(plain, f);
        ASSERT_EQ(
            run("mid3v2 -t 'Song A' -a 'Artist' '" + music_ +
                "/a.mp3' && mid3v2 -t "
                "'Blank' '" +
                music_ + "/  blank.mp3' && mid3v2 -t 'Remote' '" + net_ + "/r.mp3' && echo ok"),
            "ok\n");
        ::chmod((music_ + "/  blank.mp3").c_str(), 0444);
        setenv("TALMO_DRIVES", ("F=" + music_ + ":fixed;R=" + net_ + ":remote").c_str(), 1);
        talmo::fs::refreshDrives();
    }
    void TearDown() override {
        ::chmod((music_ + "/blank.mp3").c_str(), 0644);
        ::chmod((music_ + "/  blank.mp3").c_str(), 0644);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    static void call(const char16_t* name, const char* function) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, function))(), S_OK);
        FreeLibrary(module);
    }
    std::string music_, net_;
};

TEST_F(LocalCrawl, AFreshCrawlStoresTheFilesAndAnIncrementalOneReadsNothingAgain) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    CrawlLog log(cm.get());
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\;R:\\"), Bstr(u""), 1), S_OK);
    ASSERT_TRUE(log.waitDone(1));
    LONG status = -1;
    EXPECT_EQ(cm->getPCCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sql("SELECT Songs.FilePath, Songs.SourceTypeEnum, Songs.FileMediaTypeEnum, "
                  "Titles.Title FROM Songs JOIN Titles ON Titles.TitleID = Songs.TitleID ORDER BY "
                  "1"),
              "F:\\a.mp3|1|1|Song A\n"
              "F:\\blank.mp3|1|1|Blank\n"
              "F:\\Sub\\notitle.mp3|1|1|notitle\n"
              "R:\\r.mp3|6|1|Remote\n");
    // The renamed file keeps the user's read-only mark.
    struct stat st {};
    ASSERT_EQ(::stat((music_ + "/blank.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // Phases: the walk's finds (0), the reading (2, opened and closed with empty text), the
    // storing (3).
    std::vector<std::string> phases;
    for (const std::string& s : log.take())
        if (phases.empty() || phases.back()[0] != s[0] || s.find("::") != std::string::npos)
            phases.push_back(s.find("::") != std::string::npos ? s : s.substr(0, 1));
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases[0], "0");
    EXPECT_EQ(phases[1], "2::0");
    auto close = std::find(phases.begin(), phases.end(), "2::100");
    ASSERT_NE(close, phases.end());
    ASSERT_NE(close + 1, phases.end());
    EXPECT_EQ((close + 1)->substr(0, 1), "3");

    // Incremental: every file is known, so phase 1 comes and phase 2 only opens and closes.
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    ASSERT_TRUE(log.waitDone(2));
    int reading = 0, comparing = 0;
    for (const std::string& s : log.take()) {
        if (s[0] == '1') ++comparing;
        if (s[0] == '2' && s.find("::") == std::string::npos) ++reading;
    }
    EXPECT_EQ(comparing, 3);
    EXPECT_EQ(reading, 0);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "4\n");

    // A stop reports the end at once; how far the stopped walk got is left to timing, so the
    // checks below hold whatever it reached.
    std::filesystem::copy_file(music_ + "/a.mp3", music_ + "/later.mp3");
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    const int before = log.done();
    EXPECT_EQ(cm->stopCrawlLocalDrive(), S_OK);
    EXPECT_GE(log.done(), before + 1);
    // Two crawls in quick succession: the first is ended by the second, whose commit takes the
    // new file in once.
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        cm->getPCCrawlStatus(&status);
        if ((status == 0 && sql("SELECT COUNT(*) FROM Songs") == "5\n") ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT FilePath) FROM Songs"), "5|5\n");
}

TEST_F(LocalCrawl, ItemPositionsAreTakenByTheirTypesAndDataDiscsAreTold) {
    talmo::com::ComPtr<IClassFactory> factory;
    talmo::com::ClassFactory<StubReader>::create(IID_IClassFactory, factory.putVoid());
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_StubReader, factory.get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    const std::u16string classKey = u"Software\\Classes\\Test.StubReader\\CLSID";
    setText(classKey, nullptr, talmo::com::guidToString(CLSID_StubReader));
    const std::u16string plugin =
        std::u16string(catalogtest::kRoot) + u"\\Plugins\\MetaDataRW\\.stb";
    setText(plugin, u"Current", u"Stub");
    setText(plugin + u"\\Stub", u"ProgID", u"Test.StubReader");
    setText(plugin + u"\\Stub", u"IID", talmo::com::guidToString(IID_IMetaDataRW6_CE001));
    setText(plugin + u"\\Stub", u"Type", u"Audio");
    setText(std::u16string(catalogtest::kRoot) + u"\\SupportedFormats\\Audio\\.stb", u"x", u"");
    const std::string disc = dir_ + "/disc";
    std::filesystem::create_directories(disc);
    for (const char* name : {"swapped.stb", "empty.stb"})
        std::ofstream(music_ + "/" + name) << "stub";
    std::ofstream(disc + "/ondisc.stb") << "stub";
    setenv("TALMO_DRIVES",
           ("F=" + music_ + ":fixed;R=" + net_ + ":remote;D=" + disc + ":cdrom").c_str(), 1);
    talmo::fs::refreshDrives();

    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    CrawlLog log(cm.get());
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\;D:\\"), Bstr(u".stb"), 1), S_OK);
    ASSERT_TRUE(log.waitDone(1));
    // Texts where numbers belong and numbers where texts belong leave the columns empty; the
    // title falls back to the file's name. A reader's empty answer gives no row.
    EXPECT_EQ(sql("SELECT Songs.FilePath, Songs.BitRate IS NULL, Songs.Year IS NULL, "
                  "Songs.FileVolume IS NULL, Titles.Title, Songs.SourceTypeEnum, "
                  "Songs.FileMediaTypeEnum FROM Songs JOIN Titles ON Titles.TitleID = "
                  "Songs.TitleID ORDER BY 1"),
              "D:\\ondisc.stb|0|0|1|Stub Title|2|8\n"
              "F:\\swapped.stb|1|1|1|swapped|1|1\n");
    EXPECT_EQ(sql("SELECT BitRate, Year FROM Songs WHERE FilePath LIKE 'D:%'"), "192000|1999\n");
    CoRevokeClassObject(cookie);
}

// The tags read on several threads give the same rows (in the same order, so the same keys),
// the same progress reports in the same order and the same renames as reading on the crawl's
// own thread.
TEST_F(LocalCrawl, ReadingOnSeveralThreadsStoresAndReportsAsOneThreadDoes) {
    const std::string tree = dir_ + "/tree";
    std::filesystem::create_directories(tree + "/Sub");
    const std::string plain = talmo::tags::test::fixture("plain.mp3");
    ASSERT_EQ(
        run("/usr/bin/python3 - '" + plain + "' '" + tree +
            "' <<'EOF'\n"
            "import shutil, sys\n"
            "from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, TRCK\n"
            "src, tree = sys.argv[1], sys.argv[2]\n"
            "for i in range(60):\n"
            "    name = ('  lead%d.mp3' if i % 17 == 3 else 'song%02d.mp3') % i\n"
            "    path = '%s/%s%s' % (tree, 'Sub/' if i % 3 == 0 else '', name)\n"
            "    shutil.copy(src, path)\n"
            "    tags = ID3()\n"
            "    if i % 7 != 5: tags.add(TIT2(encoding=3, text='Title %d *' % i))\n"
            "    tags.add(TPE1(encoding=3, text=' Artist %d ' % (i % 6)))\n"
            "    tags.add(TALB(encoding=1, text='Album %d' % (i % 4)))\n"
            "    tags.add(TCON(encoding=0, text='Rock'))\n"
            "    tags.add(TRCK(encoding=0, text=str(i)))\n"
            "    tags.save(path)\n"
            "open(tree + '/broken.mp3', 'wb').write(b'ID3\\x04\\x00\\x00\\x7f\\x7f\\x7f\\x7f')\n"
            "print('ok')\n"
            "EOF"),
        "ok\n");
    struct Outcome {
        std::vector<std::string> reports;
        std::string rows, files;
    };
    auto crawl = [&](const char* readers) {
        Outcome out;
        const std::string folder = music_ + "/pool";
        run("rm -rf '" + folder + "' && cp -a '" + tree + "' '" + folder + "'");
        const std::string database = dir_ + "/library-" + readers + ".mdb";
        setText(std::u16string(catalogtest::kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(database));
        setenv("TALMO_TAG_READERS", readers, 1);
        {
            ComPtr<IPCContentMgr6_CE001> cm;
            EXPECT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IPCContentMgr6_CE001, cm.putVoid()),
                      S_OK);
            if (!cm) return out;
            CrawlLog log(cm.get());
            EXPECT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\pool"), Bstr(u".mp3"), 1), S_OK);
            EXPECT_TRUE(log.waitDone(1));
            out.reports = log.take();
        }
        unsetenv("TALMO_TAG_READERS");
        out.rows = run("sqlite3 '" + database +
                       "' \"SELECT Songs.SongID, Songs.FilePath, Titles.Title, Artists.Artist, "
                       "Albums.Album, Songs.TrackNumber, Songs.BitRate, Songs.FileSizeBytes FROM "
                       "Songs JOIN Titles USING (TitleID) JOIN Artists USING (ArtistID) JOIN "
                       "Albums USING (AlbumID) ORDER BY Songs.SongID\"");
        out.files = run("cd '" + folder + "' && find . -type f | sort");
        return out;
    };
    const Outcome one = crawl("1");
    const Outcome four = crawl("4");
    EXPECT_EQ(std::count(one.rows.begin(), one.rows.end(), '\n'), 60) << one.rows;
    EXPECT_NE(one.rows.find("|Title 1 #|Artist 1|"), std::string::npos) << one.rows;
    EXPECT_NE(one.rows.find("F:\\pool\\Sub\\lead3.mp3|Title 3 #|"), std::string::npos) << one.rows;
    EXPECT_NE(one.rows.find("|song05|"), std::string::npos) << one.rows;  // the file's title
    EXPECT_EQ(four.rows, one.rows);
    EXPECT_EQ(four.files, one.files);
    // Every file is reported by the walk and the reading, the broken one too.
    EXPECT_EQ(std::count_if(one.reports.begin(), one.reports.end(),
                            [](const std::string& r) { return r.rfind("2:F:", 0) == 0; }),
              61);
    EXPECT_EQ(four.reports, one.reports);
}

}  // namespace

namespace {

// Each song is in the library once it and every file before it are read, while the reading goes
// on; the reports keep their phases' order: the walk's, the reading's (opened and closed with
// empty text), then the storing's, one per song in the same order.
TEST_F(LocalCrawl, EachSongIsStoredWhileTheReadingGoesOnAndItsReportsComeAfterTheReading) {
    const std::string folder = music_ + "/stream";
    std::filesystem::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "s" + std::to_string(10 + i) + ".mp3";
        std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"), folder + "/" + name);
        paths.push_back("F:\\stream\\" + name);
    }
    for (const char* readers : {"1", "4"}) {
        SCOPED_TRACE(readers);
        const std::string database = dir_ + "/library-stream-" + readers + ".mdb";
        setText(std::u16string(catalogtest::kRoot) + u"\\MusicDB", u"DatabasePath",
                talmo::com::windowsPath(database));
        setenv("TALMO_TAG_READERS", readers, 1);
        ComPtr<IPCContentMgr6_CE001> cm;
        ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPCContentMgr6_CE001, cm.putVoid()),
                  S_OK);
        CrawlLog log(cm.get());
        // Asked from the crawl's own thread at each file's reading report: how many of the
        // files up to it are in the library already.
        std::vector<std::string> storedAtReport;
        auto probe = talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
        probe->on(DISPID_localDiskCrawlStatus, [&](talmo::com::DispatchArgs& a) {
            const std::string path = talmo::toUtf8(a.toString(1));
            if (a.toLong(0) != 2 || path.empty()) return S_OK;
            int stored = 0;
            for (const std::string& p : paths) {
                LONG id = 0;
                if (SUCCEEDED(cm->getSongIDFromPath(Bstr(talmo::toUtf16(p)), &id)) && id > 0)
                    ++stored;
                if (p == path) break;
            }
            storedAtReport.push_back(path + " " + std::to_string(stored));
            return S_OK;
        });
        ASSERT_EQ(probe->advise(cm.get()), S_OK);
        ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\stream"), Bstr(u".mp3"), 1), S_OK);
        ASSERT_TRUE(log.waitDone(1));
        probe->unadvise();
        unsetenv("TALMO_TAG_READERS");

        std::vector<std::string> expectStored;
        for (std::size_t i = 0; i < paths.size(); ++i)
            expectStored.push_back(paths[i] + " " + std::to_string(i + 1));
        EXPECT_EQ(storedAtReport, expectStored);

        std::vector<std::string> reports = log.take();
        const auto reading = std::find(reports.begin(), reports.end(), "2::0");
        ASSERT_NE(reading, reports.end());
        EXPECT_TRUE(std::all_of(reports.begin(), reading,
                                [](const std::string& r) { return r[0] == '0'; }));
        std::vector<std::string> rest(reading, reports.end());
        ASSERT_EQ(rest.size(), 2 * paths.size() + 4);
        EXPECT_EQ(rest[paths.size() + 1], "2::100");
        EXPECT_EQ(rest[paths.size() + 2], "3::0");
        EXPECT_EQ(rest.back(), "3::100");
        // The storing's report of each song is its reading's, in the same order.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(rest[1 + i].rfind("2:" + paths[i] + ":", 0), 0u) << rest[1 + i];
            EXPECT_EQ(rest[paths.size() + 3 + i], "3" + rest[1 + i].substr(1));
        }
        EXPECT_EQ(run("sqlite3 '" + database + "' 'SELECT COUNT(*) FROM Songs'"), "12\n");
    }
}

}  // namespace

namespace {

class GatedCrawl : public LocalCrawl {
  protected:
    void SetUp() override {
        LocalCrawl::SetUp();
        ASSERT_NO_FATAL_FAILURE(registerGateReader(cookie_));
        setenv("TALMO_TAG_READERS", "4", 1);
    }
    void TearDown() override {
        GateReader::open();
        unsetenv("TALMO_TAG_READERS");
        CoRevokeClassObject(cookie_);
        LocalCrawl::TearDown();
    }
    // `count` small files in a folder of the music drive; their paths as the library keeps them.
    std::vector<std::string> makeFiles(const std::string& folder, int count) {
        std::filesystem::create_directories(music_ + "/" + folder);
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            const std::string name = std::to_string(10 + i % 90) + "-" + std::to_string(i) + ".stg";
            std::ofstream(music_ + "/" + folder + "/" + name) << "stub";
            paths.push_back("F:\\" + folder + "\\" + name);
        }
        return paths;
    }
    DWORD cookie_ = 0;
};

// While the crawl waits for a file's tags, the library is nobody's: the songs stored so far are
// committed (another connection reads them) and a call of another thread is answered at once.
// The gate holds the reads that come once the crawl has stored 12 songs (the readers, 128 files
// ahead at most, leave the others to be held).
TEST_F(GatedCrawl, WhileTheCrawlWaitsForAFileTheLibraryIsFreeAndItsSongsAreCommitted) {
    constexpr int kFiles = 400;
    const std::vector<std::string> paths = makeFiles("gated", kFiles);
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    CrawlLog log(cm.get());
    GateReader::holdAfterStored(12);
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\gated"), Bstr(u".stg"), 1), S_OK);
    // The songs before the held one reach the file (read by sqlite3) while the gate is shut.
    std::string stored;
    for (int i = 0; i < 300; ++i) {
        stored = sql("SELECT COUNT(*) FROM Songs");
        if (stored != "0\n" && stored.find("locked") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(stored, "0\n") << "nothing committed while the crawl waits";
    // Another thread's call through the content manager is answered while the gate is shut.
    std::mutex m;
    std::condition_variable answered;
    bool done = false;
    std::thread other([&] {
        LONG id = -1;
        cm->getSongIDFromPath(Bstr(talmo::toUtf16(paths[0])), &id);
        std::lock_guard lock(m);
        done = true;
        answered.notify_all();
    });
    {
        std::unique_lock lock(m);
        answered.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        EXPECT_TRUE(done) << "another thread's call waited for the crawl";
    }
    LONG status = 0;
    EXPECT_EQ(cm->getPCCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 1) << "the crawl ended before the gate opened";
    GateReader::open();
    other.join();
    ASSERT_TRUE(log.waitDone(1));
    EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT FilePath) FROM Songs"),
              std::to_string(kFiles) + "|" + std::to_string(kFiles) + "\n");
    // Every song names its own title and artist rows.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs JOIN Titles USING (TitleID) JOIN Artists USING "
                  "(ArtistID) WHERE Songs.FilePath LIKE '%\\' || Titles.Title AND "
                  "Artists.Artist = 'Artist ' || substr(Titles.Title, 1, 2)"),
              std::to_string(kFiles) + "\n");
}

// A crawl that never waits for its readers (the tags read on its own thread) still hands the
// library over between short transactions: let go from a gate halfway, it answers another
// thread's calls before it is held again at its last file. That thread calls over and over, so
// that a busy machine putting it to sleep for a while still leaves it stretches to be answered in.
TEST_F(GatedCrawl, ACrawlThatNeverWaitsForItsReadersStillHandsTheLibraryOver) {
    setenv("TALMO_TAG_READERS", "1", 1);
    constexpr int kFiles = 4000;
    const std::vector<std::string> paths = makeFiles("many", kFiles);
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    CrawlLog log(cm.get());
    GateReader::hold(kFiles / 2);
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\many"), Bstr(u".stg"), 1), S_OK);
    ASSERT_TRUE(GateReader::waitHeld(std::chrono::seconds(120)))
        << "the crawl never reached the gate";
    std::mutex m;
    bool stop = false;
    int answers = 0;
    std::thread other([&] {
        for (;;) {
            {
                std::lock_guard lock(m);
                if (stop) return;
            }
            LONG id = 0;
            cm->getSongIDFromPath(Bstr(talmo::toUtf16(paths[0])), &id);
            std::lock_guard lock(m);
            ++answers;
        }
    });
    // Let go, the crawl stores the other half and is held again at its last file.
    GateReader::moveTo(kFiles - 1);
    const bool last = GateReader::waitHeld(std::chrono::seconds(120));
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(last) << "the crawl never reached its last file";
        EXPECT_GE(answers, 1) << "another thread's calls waited for the whole crawl";
        stop = true;
    }
    GateReader::open();
    other.join();
    ASSERT_TRUE(log.waitDone(1));
    EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT FilePath) FROM Songs"),
              std::to_string(kFiles) + "|" + std::to_string(kFiles) + "\n");
}

}  // namespace
