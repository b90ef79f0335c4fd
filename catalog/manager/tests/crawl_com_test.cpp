// The crawl as a client drives it: CatalogKeeper created by its CLSID through the COM runtime, a
// reader that counts what it is asked to read, rows judged by sqlite3. And a file under a UNC
// path, which the add-file routine stores as a network song.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "music_item.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/utf.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;

// The reader of ".mp3" files for these tests: answers a title and a bit rate for any path,
// without touching the disk, and counts the reads of each path.
TALMO_DEFINE_GUID(CLSID_CountingReader, "{0C3E5A71-4B2D-4F86-9E1A-7D5B3C2E8F40}");
class CountingReader : public talmo::com::ObjectRoot<CountingReader>,
                       public talmo::com::CoClass<CountingReader, CLSID_CountingReader>,
                       public talmo::com::DispatchImpl<IMetaDataRW6_CE001> {
  public:
    using Interfaces =
        talmo::com::Interfaces<IMetaDataRW6_CE001, talmo::com::As<IDispatch, IMetaDataRW6_CE001>>;
    HRESULT readMetaData(BSTR source, VARIANT* item) override {
        const std::u16string path(source ? source : u"");
        {
            std::lock_guard lock(mutex());
            ++reads()[talmo::toUtf8(path)];
        }
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 21);
        VARIANT* data = nullptr;
        SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
        data[0].vt = VT_I4;
        data[0].lVal = 128000;
        data[9].vt = VT_BSTR;
        data[9].bstrVal = SysAllocString((u"Read " + path.substr(path.rfind(u'\\') + 1)).c_str());
        SafeArrayUnaccessData(array);
        item->vt = VT_ARRAY | VT_VARIANT;
        item->parray = array;
        return S_OK;
    }
    HRESULT writeMetaData(BSTR, VARIANT) override { return E_NOTIMPL; }

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, int>& reads() {
        static std::map<std::string, int> r;
        return r;
    }
    static std::map<std::string, int> takeReads() {
        std::lock_guard lock(mutex());
        return std::exchange(reads(), {});
    }
};

class CrawlThroughCom : public catalogtest::CatalogFolder {
  protected:
    CrawlThroughCom() : CatalogFolder("crawlcom_") {}
    void SetUp() override {
        CatalogFolder::SetUp();
        // A walk of the whole computer walks every fixed letter, and C: is "/" unless a test
        // maps it: here C: is a folder of the test's own and only the letters below exist.
        // Whatever else the object reaches by a Windows-form path (its modules, the library)
        // lies on letters a whole-computer walk leaves alone.
        c_ = dir_ + "/c";
        e_ = dir_ + "/e";
        n_ = dir_ + "/n";
        for (const std::string& d : {c_, e_, n_})
            std::filesystem::create_directories(d);
        setenv("TALMO_SYSTEM_DRIVES", "0", 1);
        setenv("TALMO_DRIVES",
               ("C=" + c_ + ":fixed;E=" + e_ + ":removable;N=" + n_ + ":remote;L=" +
                std::getenv("TALMO_BUILD_DIR") + "/lib:removable;T=" + dir_ + ":removable")
                   .c_str(),
               1);
        talmo::fs::refreshDrives();
        const std::u16string root(catalogtest::kRoot);
        setText(root + u"\\MusicDB", u"DatabasePath", talmo::com::windowsPath(dbFile_));
        setText(root + u"\\SupportedFormats\\Audio\\.mp3", u"x", u"");
        CoInitialize(nullptr);
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"}) {
            HMODULE m = LoadLibraryW(module);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(),
                      S_OK);
            FreeLibrary(m);
        }
        ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<CountingReader>::create(IID_IClassFactory, factory.putVoid());
        ASSERT_EQ(CoRegisterClassObject(CLSID_CountingReader, factory.get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
        setText(u"Software\\Classes\\Test.CountingReader\\CLSID", nullptr,
                talmo::com::guidToString(CLSID_CountingReader));
        const std::u16string plugin = root + u"\\Plugins\\MetaDataRW\\.mp3";
        setText(plugin, u"Current", u"Counting");
        setText(plugin + u"\\Counting", u"ProgID", u"Test.CountingReader");
        setText(plugin + u"\\Counting", u"IID", talmo::com::guidToString(IID_IMetaDataRW6_CE001));
        setText(plugin + u"\\Counting", u"Type", u"Audio");
        CountingReader::takeReads();
    }
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        unsetenv("TALMO_DRIVES");
        talmo::fs::refreshDrives();
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    void put(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "not empty";
    }
    std::string c_, e_, n_;
    DWORD cookie_ = 0;
};

// Counts the crawl ends and the purge's notice.
class CrawlEnds {
  public:
    explicit CrawlEnds(IUnknown* source)
        : sink_(talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001)) {
        sink_->on(DISPID_localDiskCrawlDone, [this](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex_);
            ++done_;
            changed_.notify_all();
            return S_OK;
        });
        sink_->on(DISPID_contentChanged, [this](talmo::com::DispatchArgs& a) {
            std::lock_guard lock(mutex_);
            if (a.toLong(0) == 7 && a.toLong(1) == 7) ++purges_;
            return S_OK;
        });
        EXPECT_EQ(sink_->advise(source), S_OK);
    }
    ~CrawlEnds() { sink_->unadvise(); }
    bool wait(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done_ >= count; });
    }
    int purges() {
        std::lock_guard lock(mutex_);
        return purges_;
    }

  private:
    ComPtr<talmo::com::DispatchSink> sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int done_ = 0, purges_ = 0;
};

TEST_F(CrawlThroughCom, AWholeComputerIncrementalCrawlAddsReadsOnceAndPurgesTheRemovedFile) {
    const std::string &c = c_, &e = e_, &n = n_;
    for (const std::string& f :
         {c + "/gone.mp3", c + "/Sub/kept.mp3", e + "/player.mp3", n + "/shared.mp3"})
        put(f);
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const std::u16string root{letter, u':', u'\\'};
        const UINT type = GetDriveTypeW(root.c_str());
        EXPECT_TRUE(type == DRIVE_NO_ROOT_DIR || type == DRIVE_REMOVABLE || type == DRIVE_REMOTE ||
                    letter == u'C')
            << "a whole-computer walk would cover " << talmo::toUtf8(root);
    }

    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    CrawlEnds ends(cm.get());
    // The removable and network letters come in by a crawl of their own; the whole computer
    // (no target) is then C: alone.
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"E:\\;N:\\"), Bstr(u""), 1), S_OK);
    ASSERT_TRUE(ends.wait(1));
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u""), Bstr(u""), 1), S_OK);
    ASSERT_TRUE(ends.wait(2));
    EXPECT_EQ(sql("SELECT FilePath, SourceTypeEnum FROM Songs ORDER BY 1"),
              "C:\\gone.mp3|1\nC:\\Sub\\kept.mp3|1\nE:\\player.mp3|1\nN:\\shared.mp3|6\n");
    EXPECT_EQ(CountingReader::takeReads(), (std::map<std::string, int>{{"C:\\Sub\\kept.mp3", 1},
                                                                       {"C:\\gone.mp3", 1},
                                                                       {"E:\\player.mp3", 1},
                                                                       {"N:\\shared.mp3", 1}}));

    // A new file, a removed one; the player's and the shared folder's songs are not the walk's
    // to judge.
    put(c + "/Sub/new.mp3");
    std::filesystem::remove(c + "/gone.mp3");
    std::filesystem::remove(e + "/player.mp3");
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u""), Bstr(u""), 0), S_OK);
    ASSERT_TRUE(ends.wait(3));
    EXPECT_EQ(CountingReader::takeReads(), (std::map<std::string, int>{{"C:\\Sub\\new.mp3", 1}}));
    EXPECT_EQ(sql("SELECT Songs.FilePath, Titles.Title FROM Songs JOIN Titles ON "
                  "Titles.TitleID = Songs.TitleID ORDER BY 1"),
              "C:\\Sub\\kept.mp3|Read kept.mp3\n"
              "C:\\Sub\\new.mp3|Read new.mp3\n"
              "E:\\player.mp3|Read player.mp3\n"
              "N:\\shared.mp3|Read shared.mp3\n");
    EXPECT_EQ(ends.purges(), 1);
    LONG status = -1;
    EXPECT_EQ(cm->getPCCrawlStatus(&status), S_OK);
    EXPECT_EQ(status, 0);

    // Unchanged: nothing read, nothing purged.
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u""), Bstr(u""), 0), S_OK);
    ASSERT_TRUE(ends.wait(4));
    EXPECT_TRUE(CountingReader::takeReads().empty());
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "4\n");
    EXPECT_EQ(ends.purges(), 1);
}

// A crawl only finds what the drive table can list, and UNC paths have no drive: a client hands
// such a path in through addMusicItem, whose type argument only decides whether the file must be
// there. The source type stored comes from the path alone.
TEST_F(CrawlThroughCom, AFileUnderAUncPathIsStoredAsANetworkSong) {
    ComPtr<IPCContentMgr6_CE001> cm;
    ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPCContentMgr6_CE001, cm.putVoid()),
              S_OK);
    for (const char16_t* path :
         {u"\\\\server\\share\\Music\\song.mp3", u"\\\\server\\share\\Music\\other.mp3"}) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(path);
        LONG id = 0;
        EXPECT_EQ(cm->addMusicItem(v, 6, 1, &id), S_OK) << talmo::toUtf8(path);
        EXPECT_GT(id, 0);
        SysFreeString(v.bstrVal);
    }
    EXPECT_EQ(sql("SELECT Songs.FilePath, Songs.SourceTypeEnum, Songs.FileMediaTypeEnum, "
                  "Songs.BitRate, Titles.Title FROM Songs JOIN Titles ON Titles.TitleID = "
                  "Songs.TitleID ORDER BY 1"),
              "\\\\server\\share\\Music\\other.mp3|6|1|128000|Read other.mp3\n"
              "\\\\server\\share\\Music\\song.mp3|6|1|128000|Read song.mp3\n");
}

}  // namespace
