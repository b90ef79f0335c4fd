// A library scan as a user starts it: a fresh crawlLocalDrive through CatalogKeeper (walk, tag
// servers, library database) until localDiskCrawlDone, against a reference that does the same
// work with the tools a user would pick: a std::filesystem walk, TagLib's FileRef with audio
// properties, and SQLite inserts of the same rows with prepared statements in one transaction.
// Warm (every file read once before) and cold (every file evicted from the page cache first with
// posix_fadvise, no root needed). Then the files per second of an incremental rescan of the
// unchanged tree. Files per second, and ours over the reference's (ours should reach 1.2).
//
// Data: made once by bench/make_crawl_set.py in <build>/bench-data/crawl.
//   bench_crawl [--files=N]   (10,000 by default)
#include <fcntl.h>
#include <sqlite3.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "content_manager_api.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDir = TALMO_BENCH_DIR;
const std::u16string kRoot = u"Software\\Talmo\\Talmo Hub";

void setText(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * 2));
}

void registerModule(const char16_t* name, bool install) {
    HMODULE m = LoadLibraryW(name);
    if (!m) {
        std::fprintf(stderr, "cannot load %s\n", talmo::toUtf8(name).c_str());
        std::exit(1);
    }
    reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
    if (install)
        reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
            TRUE, u"Talmo;Talmo Hub");
    FreeLibrary(m);
}

std::vector<std::string> treeFiles(const std::string& tree) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

void evict(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void warm(const std::vector<std::string>& files) {
    std::vector<char> buffer(1 << 20);
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
        }
    }
}

// The reference: walk, TagLib, SQLite.
double reference(const std::string& tree, const std::string& database) {
    fs::remove(database);
    const auto start = Clock::now();
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext == ".mp3" || ext == ".wma" || ext == ".wav") files.push_back(e.path().string());
    }
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE songs (id INTEGER PRIMARY KEY, path TEXT UNIQUE, title TEXT, "
                 "artist TEXT, album TEXT, genre TEXT, year INTEGER, track INTEGER, bitrate "
                 "INTEGER, samplerate INTEGER, channels INTEGER, seconds INTEGER, size INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO songs (path, title, artist, album, genre, year, track, "
                       "bitrate, samplerate, channels, seconds, size) VALUES "
                       "(?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string& f : files) {
        TagLib::FileRef ref(f.c_str(), true, TagLib::AudioProperties::Average);
        if (ref.isNull()) continue;
        const TagLib::Tag* tag = ref.tag();
        const TagLib::AudioProperties* audio = ref.audioProperties();
        auto text = [&](int i, const TagLib::String& s) {
            const std::string u = s.to8Bit(true);
            sqlite3_bind_text(insert, i, u.c_str(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
        };
        sqlite3_bind_text(insert, 1, f.c_str(), -1, SQLITE_TRANSIENT);
        text(2, tag ? tag->title() : TagLib::String());
        text(3, tag ? tag->artist() : TagLib::String());
        text(4, tag ? tag->album() : TagLib::String());
        text(5, tag ? tag->genre() : TagLib::String());
        sqlite3_bind_int(insert, 6, tag ? static_cast<int>(tag->year()) : 0);
        sqlite3_bind_int(insert, 7, tag ? static_cast<int>(tag->track()) : 0);
        sqlite3_bind_int(insert, 8, audio ? audio->bitrate() : 0);
        sqlite3_bind_int(insert, 9, audio ? audio->sampleRate() : 0);
        sqlite3_bind_int(insert, 10, audio ? audio->channels() : 0);
        sqlite3_bind_int(insert, 11, audio ? audio->lengthInSeconds() : 0);
        sqlite3_bind_int64(insert, 12, static_cast<sqlite3_int64>(fs::file_size(f)));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class DoneWaiter {
  public:
    explicit DoneWaiter(IUnknown* source)
        : sink_(talmo::com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001)) {
        sink_->on(DISPID_localDiskCrawlDone, [this](talmo::com::DispatchArgs&) {
            std::lock_guard lock(mutex_);
            ++done_;
            changed_.notify_all();
            return S_OK;
        });
        // The end of the reading (phase 2 at 100): what follows is the storing.
        sink_->on(DISPID_localDiskCrawlStatus, [this](talmo::com::DispatchArgs& a) {
            if (a.toLong(0) == 2 && a.toLong(2) == 100) {
                std::lock_guard lock(mutex_);
                readEnd = Clock::now();
            }
            return S_OK;
        });
        sink_->advise(source);
    }
    ~DoneWaiter() { sink_->unadvise(); }
    Clock::time_point readEnd;
    void wait(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= count; });
    }

  private:
    talmo::com::ComPtr<talmo::com::DispatchSink> sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int done_ = 0;
};

struct Ours {
    double fresh = 0;
    double reading = 0;  // walk and tags, before the storing
    double incremental = 0;
};

Ours ours(const std::string& database) {
    fs::remove(database);
    talmo::com::ComPtr<IPCContentMgr6_CE001> cm;
    if (FAILED(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCContentMgr6_CE001, cm.putVoid()))) {
        std::fprintf(stderr, "cannot create the content manager\n");
        std::exit(1);
    }
    DoneWaiter done(cm.get());
    Ours out;
    auto start = Clock::now();
    cm->crawlLocalDrive(talmo::com::Bstr(u"M:\\"), talmo::com::Bstr(u""), 1);
    done.wait(1);
    out.fresh = std::chrono::duration<double>(Clock::now() - start).count();
    out.reading = std::chrono::duration<double>(done.readEnd - start).count();
    start = Clock::now();
    cm->crawlLocalDrive(talmo::com::Bstr(u"M:\\"), talmo::com::Bstr(u""), 0);
    done.wait(2);
    out.incremental = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--files=", 0) == 0) count = std::atoi(argv[i] + 8);
    const std::string data = kDir + "/" + std::to_string(count);
    if (!fs::exists(data + "/complete")) {
        fs::create_directories(data);
        const std::string make = "/usr/bin/python3 " + std::string(TALMO_SOURCE_DIR) +
                                 "/bench/make_crawl_set.py '" + data + "' " + std::to_string(count);
        if (std::system(make.c_str()) != 0) return 1;
    }
    const std::string tree = data + "/tree";
    const std::string home = data + "/home";
    fs::create_directories(home);
    setenv("TALMO_REGISTRY", (home + "/registry.db").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("TALMO_MTP_USB", "0", 1);
    setenv("TALMO_DRIVES", ("M=" + tree + ":fixed").c_str(), 1);
    talmo::registry::reopenStore();
    talmo::fs::refreshDrives();
    setText(u"Software\\QS_CASCADE_001", u"company", u"Talmo");
    setText(u"Software\\QS_CASCADE_001", u"product", u"Talmo Hub");
    const std::string library = home + "/library.mdb";
    setText(kRoot + u"\\MusicDB", u"DatabasePath", talmo::com::windowsPath(library));
    for (const char16_t* ext : {u".mp3", u".wma", u".wav"})
        setText(kRoot + u"\\SupportedFormats\\Audio\\" + ext, u"x", u"");
    CoInitialize(nullptr);
    for (const char16_t* m : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"})
        registerModule(m, false);
    for (const char16_t* m : {u"Id3Tagger", u"AsfTagger", u"RiffTagger"})
        registerModule(m, true);

    const std::vector<std::string> files = treeFiles(tree);
    const double n = static_cast<double>(files.size());
    std::printf("%zu files\n", files.size());
    const std::string referenceDb = home + "/reference.sqlite";

    warm(files);
    const double refWarm = reference(tree, referenceDb);
    warm(files);
    const Ours oursWarm = ours(library);
    evict(files);
    const double refCold = reference(tree, referenceDb);
    evict(files);
    const Ours oursCold = ours(library);

    std::printf("warm: ours %.0f files/s, reference %.0f files/s, ratio %.2f\n", n / oursWarm.fresh,
                n / refWarm, refWarm / oursWarm.fresh);
    std::printf("cold: ours %.0f files/s, reference %.0f files/s, ratio %.2f\n", n / oursCold.fresh,
                n / refCold, refCold / oursCold.fresh);
    std::printf("ours, warm: %.2f s walking and reading tags, %.2f s storing\n", oursWarm.reading,
                oursWarm.fresh - oursWarm.reading);
    std::printf("incremental rescan (warm): %.0f files/s\n", n / oursWarm.incremental);
    CoUninitialize();
    return 0;
}
