// The local crawl through CatalogKeeper with the real MP3 tag server: rows judged by sqlite3,
// files by stat, progress by the events' phases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "fixtures.h"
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

    // A stop ends the crawl with one done and adds nothing.
    std::filesystem::copy_file(music_ + "/a.mp3", music_ + "/later.mp3");
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    EXPECT_EQ(cm->stopCrawlLocalDrive(), S_OK);
    // Two crawls in quick succession: one commit each, no duplicate rows.
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    ASSERT_EQ(cm->crawlLocalDrive(Bstr(u"F:\\"), Bstr(u""), 0), S_OK);
    ASSERT_TRUE(log.waitDone(6));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.done(), 6);
    EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT FilePath) FROM Songs"), "5|5\n");
}

}  // namespace
