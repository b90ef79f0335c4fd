// A library scan as a user starts it: a fresh crawlLocalDrive through CatalogKeeper (walk, tag
// servers, library database) until localDiskCrawlDone, against a reference that does the same
// work with the tools a user would pick: a std::filesystem walk, TagLib's FileRef with audio
// properties, and SQLite inserts of the same rows with prepared statements in one transaction.
// Warm (every file read once before) and cold (every file evicted from the page cache first with
// posix_fadvise, no root needed). Then the files per second of an incremental rescan of the
// unchanged tree. Files per second, and ours over the reference's (ours should reach 1.2); the
// reference also runs with four threads reading the tags and one storing the rows (ours should
// reach 1.0 against it).
//
// Data: made once by bench/make_crawl_set.py in <build>/bench-data/crawl.
// Pairs of ours and the reference, the order changing every pair; medians and spreads printed.
//   bench_crawl [--files=N] [--pairs=N]   (10,000 files and 5 pairs by default)
//   bench_crawl --ours-only=N             (N warm runs of ours alone, for a profiler)
//   bench_crawl --gaps [--pairs=N]        (how long a user of the library waits during a crawl)
//
// --gaps: while a fresh crawl runs, a thread asks the library for a song every 10 ms (as the
// window thread does when a player is plugged) and a plain 10 ms timer thread ticks beside it;
// then the plain timer alone for a quiet spell as long. The longest gap of each, and the user's
// over the quiet spell's (the machine's load alone holds any thread now and then).
#include <fcntl.h>
#include <sqlite3.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content_manager_api.h"
#include "timer_gaps.h"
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

// One file's row as the reference stores it.
struct Row {
    std::string path, title, artist, album, genre;
    int year = 0, track = 0, bitrate = 0, samplerate = 0, channels = 0, seconds = 0;
    long long size = 0;
};

bool readRow(const std::string& f, Row& row) {
    TagLib::FileRef ref(f.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull()) return false;
    const TagLib::Tag* tag = ref.tag();
    const TagLib::AudioProperties* audio = ref.audioProperties();
    row.path = f;
    if (tag) {
        row.title = tag->title().to8Bit(true);
        row.artist = tag->artist().to8Bit(true);
        row.album = tag->album().to8Bit(true);
        row.genre = tag->genre().to8Bit(true);
        row.year = static_cast<int>(tag->year());
        row.track = static_cast<int>(tag->track());
    }
    if (audio) {
        row.bitrate = audio->bitrate();
        row.samplerate = audio->sampleRate();
        row.channels = audio->channels();
        row.seconds = audio->lengthInSeconds();
    }
    row.size = static_cast<long long>(fs::file_size(f));
    return true;
}

// The reference: walk, TagLib, SQLite. With readers above 1, that many threads read the tags
// while this thread alone inserts the rows as they come.
double reference(const std::string& tree, const std::string& database, int readers) {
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
    auto store = [&](const Row& r) {
        auto text = [&](int i, const std::string& u) {
            sqlite3_bind_text(insert, i, u.c_str(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
        };
        text(1, r.path);
        text(2, r.title);
        text(3, r.artist);
        text(4, r.album);
        text(5, r.genre);
        sqlite3_bind_int(insert, 6, r.year);
        sqlite3_bind_int(insert, 7, r.track);
        sqlite3_bind_int(insert, 8, r.bitrate);
        sqlite3_bind_int(insert, 9, r.samplerate);
        sqlite3_bind_int(insert, 10, r.channels);
        sqlite3_bind_int(insert, 11, r.seconds);
        sqlite3_bind_int64(insert, 12, r.size);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    };
    if (readers <= 1) {
        Row row;
        for (const std::string& f : files)
            if (readRow(f, row)) store(row);
    } else {
        std::mutex m;
        std::condition_variable ready;
        std::deque<Row> rows;
        std::atomic<std::size_t> next{0};
        int running = readers;
        std::vector<std::thread> threads;
        for (int t = 0; t < readers; ++t)
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < files.size();) {
                    Row row;
                    if (!readRow(files[i], row)) continue;
                    std::lock_guard lock(m);
                    rows.push_back(std::move(row));
                    ready.notify_one();
                }
                std::lock_guard lock(m);
                --running;
                ready.notify_one();
            });
        std::unique_lock lock(m);
        for (;;) {
            ready.wait(lock, [&] { return !rows.empty() || running == 0; });
            if (rows.empty()) break;
            std::deque<Row> batch;
            batch.swap(rows);
            lock.unlock();
            for (const Row& r : batch)
                store(r);
            lock.lock();
        }
        lock.unlock();
        for (auto& t : threads)
            t.join();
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
            } else if (a.toLong(0) == 2 && a.toLong(2) == 0 && a.toString(1).empty()) {
                std::lock_guard lock(mutex_);
                readStart = Clock::now();
            }
            return S_OK;
        });
        sink_->advise(source);
    }
    ~DoneWaiter() { sink_->unadvise(); }
    Clock::time_point readStart, readEnd;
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
    double walking = 0;  // the walk, up to the reading's first report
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
    out.walking = std::chrono::duration<double>(done.readStart - start).count();
    start = Clock::now();
    cm->crawlLocalDrive(talmo::com::Bstr(u"M:\\"), talmo::com::Bstr(u""), 0);
    done.wait(2);
    out.incremental = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// One crawl with a user of the library beside it; the longest gaps in milliseconds.
struct Gaps {
    double user = 0, plainDuring = 0, quiet = 0;
};

Gaps gapsOfACrawl(const std::string& database, const std::u16string& asked) {
    fs::remove(database);
    talmo::com::ComPtr<IPCContentMgr6_CE001> cm;
    if (FAILED(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCContentMgr6_CE001, cm.putVoid()))) {
        std::fprintf(stderr, "cannot create the content manager\n");
        std::exit(1);
    }
    DoneWaiter done(cm.get());
    Gaps out;
    const auto start = Clock::now();
    {
        const talmo::com::Bstr path(asked);
        talmo::bench::TickingThread plain;
        talmo::bench::TickingThread user([&] {
            LONG id = 0;
            cm->getSongIDFromPath(path, &id);
        });
        cm->crawlLocalDrive(talmo::com::Bstr(u"M:\\"), talmo::com::Bstr(u""), 1);
        done.wait(1);
        user.stop();
        plain.stop();
        out.user = static_cast<double>(user.gaps().longestMs());
        out.plainDuring = static_cast<double>(plain.gaps().longestMs());
    }
    const auto spell = Clock::now() - start;
    talmo::bench::TickingThread quiet;
    std::this_thread::sleep_for(spell);
    quiet.stop();
    out.quiet = static_cast<double>(quiet.gaps().longestMs());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000;
    int pairs = 5;
    int oursOnly = 0;  // runs of ours alone, warm, for a profiler
    bool gaps = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--files=", 0) == 0) count = std::atoi(argv[i] + 8);
        if (a.rfind("--pairs=", 0) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
        if (a.rfind("--ours-only=", 0) == 0) oursOnly = std::max(1, std::atoi(argv[i] + 12));
        if (a == "--gaps") gaps = true;
    }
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
    if (gaps) {
        warm(files);
        std::u16string asked =
            u"M:\\" + talmo::toUtf16(fs::relative(files[files.size() / 2], tree).string());
        std::replace(asked.begin(), asked.end(), u'/', u'\\');
        std::vector<double> user, plain, quiet, ratio;
        for (int i = 0; i < pairs; ++i) {
            const Gaps g = gapsOfACrawl(library, asked);
            user.push_back(g.user);
            plain.push_back(g.plainDuring);
            quiet.push_back(g.quiet);
            ratio.push_back(g.user / std::max(1.0, g.quiet));
            std::printf(
                "crawl %d: longest gap of the library's user %.0f ms, of a plain timer "
                "%.0f ms beside it, %.0f ms in a quiet spell as long\n",
                i + 1, g.user, g.plainDuring, g.quiet);
        }
        std::sort(ratio.begin(), ratio.end());
        std::sort(user.begin(), user.end());
        std::sort(quiet.begin(), quiet.end());
        std::printf("median: user %.0f ms, quiet spell %.0f ms, ratio %.2f [%.2f-%.2f]\n",
                    user[user.size() / 2], quiet[quiet.size() / 2], ratio[ratio.size() / 2],
                    ratio.front(), ratio.back());
        CoUninitialize();
        return 0;
    }
    if (oursOnly) {
        warm(files);
        for (int i = 0; i < oursOnly; ++i) {
            const Ours o = ours(library);
            std::printf("ours %.0f files/s: %.2f s walking, %.2f s reading, %.2f s storing\n",
                        n / o.fresh, o.walking, o.reading - o.walking, o.fresh - o.reading);
        }
        CoUninitialize();
        return 0;
    }

    // One round: each side prepared the same way (files read once, or evicted) before it runs;
    // the order of the three sides turns every round.
    struct Pair {
        double reference = 0;  // one thread
        double threaded = 0;   // four readers and one writer
        Ours ours;
    };
    auto pairOf = [&](bool cold, int round) {
        auto prepare = [&] { cold ? evict(files) : warm(files); };
        Pair p;
        for (int k = 0; k < 3; ++k) {
            prepare();
            switch ((round + k) % 3) {
                case 0:
                    p.ours = ours(library);
                    break;
                case 1:
                    p.reference = reference(tree, referenceDb, 1);
                    break;
                default:
                    p.threaded = reference(tree, referenceDb, 4);
                    break;
            }
        }
        return p;
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto spread = [&](const std::vector<double>& v) {
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", median(v), *lo, *hi);
        return std::string(text);
    };
    auto load = [] {
        std::ifstream in("/proc/loadavg");
        std::string one;
        in >> one;
        return one;
    };
    auto report = [&](const char* name, const std::vector<Pair>& runs, const std::string& before) {
        std::vector<double> oursRate, refRate, threadedRate, ratio, threadedRatio, walking, reading,
            storing, incremental;
        for (const Pair& p : runs) {
            oursRate.push_back(n / p.ours.fresh);
            refRate.push_back(n / p.reference);
            threadedRate.push_back(n / p.threaded);
            ratio.push_back(p.reference / p.ours.fresh);
            threadedRatio.push_back(p.threaded / p.ours.fresh);
            walking.push_back(p.ours.walking);
            reading.push_back(p.ours.reading - p.ours.walking);
            storing.push_back(p.ours.fresh - p.ours.reading);
            incremental.push_back(n / p.ours.incremental);
        }
        std::printf("%s (%zu rounds, load %s before, %s after):\n", name, runs.size(),
                    before.c_str(), load().c_str());
        std::printf("  ours %.0f files/s; one-thread reference %.0f files/s, ratio %s\n",
                    median(oursRate), median(refRate), spread(ratio).c_str());
        std::printf("  ours %.0f files/s; 4 readers + 1 writer %.0f files/s, ratio %s\n",
                    median(oursRate), median(threadedRate), spread(threadedRatio).c_str());
        std::printf(
            "  ours: %.2f s walking, %.2f s reading tags, %.2f s storing; incremental rescan "
            "%.0f files/s\n",
            median(walking), median(reading), median(storing), median(incremental));
    };
    for (bool cold : {false, true}) {
        const std::string before = load();
        std::vector<Pair> runs;
        for (int i = 0; i < pairs; ++i)
            runs.push_back(pairOf(cold, i));
        report(cold ? "cold" : "warm", runs, before);
    }
    CoUninitialize();
    return 0;
}
