// The song model's load away from the window thread: a worker reads every row into a model of
// its own over a connection of its own, and the window thread takes the result over from its
// message queue, so that neither the pause before a load nor the read holds the windows.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "common/message_window.h"
#include "music_db.h"

// The model a load off the window thread fills: what LoadAll reads, nothing more.
class CStagedSongs final : public ISongManager {
  public:
    using Cache = std::map<std::uint32_t, std::u16string>;
    enum : unsigned {
        kTitles = 1,
        kArtists = 2,
        kAlbums = 4,
        kGenres = 8,
        kMedia = 16,
        kSources = 32
    };

    void AddTitle(std::uint32_t id, const std::u16string& text, int mode) override {
        if (mode == 1) {
            if (auto it = titles.find(id); it != titles.end()) it->second = text;
            return;
        }
        titles.emplace(id, text);
    }
    void AddArtist(std::uint32_t id, const std::u16string& text) override {
        artists.emplace(id, text);
    }
    void AddAlbum(std::uint32_t id, const std::u16string& text) override {
        albums.emplace(id, text);
    }
    void AddGenre(std::uint32_t id, const std::u16string& text) override {
        genres.emplace(id, text);
    }
    void AddFileMediaType(std::uint32_t code, const std::u16string& text) override {
        mediaTypes.emplace(code, text);
    }
    void AddSourceType(std::uint32_t code, const std::u16string& text) override {
        sourceTypes.emplace(code, text);
    }
    // A cache is emptied only once its query opened: the model refills only those.
    void ClearTitleCache() override { titles.clear(), read |= kTitles; }
    void ClearArtistCache() override { artists.clear(), read |= kArtists; }
    void ClearAlbumCache() override { albums.clear(), read |= kAlbums; }
    void ClearGenreCache() override { genres.clear(), read |= kGenres; }
    void ClearFileMediaTypeCache() override { mediaTypes.clear(), read |= kMedia; }
    void ClearSourceTypeCache() override { sourceTypes.clear(), read |= kSources; }
    std::u16string GetTitle(std::uint32_t id) override { return text(titles, id); }
    std::u16string GetArtist(std::uint32_t id) override { return text(artists, id); }
    std::u16string GetAlbum(std::uint32_t id) override { return text(albums, id); }
    std::u16string GetGenre(std::uint32_t id) override { return text(genres, id); }
    std::u16string GetFileMediaType(std::uint32_t code) override { return text(mediaTypes, code); }
    std::u16string GetSourceType(std::uint32_t code) override { return text(sourceTypes, code); }
    std::set<std::u16string>& GetArtistNameSet() override { return artistNames; }
    std::set<std::u16string>& GetAlbumNameSet() override { return albumNames; }
    std::set<std::u16string>& GetGenreNameSet() override { return genreNames; }
    SongMap& GetSongMap() override { return songs; }
    CSongItem* GetSongItemByID(std::uint32_t id) override {
        auto it = songs.find(id);
        return it == songs.end() ? nullptr : it->second.get();
    }
    void MatchLocalAndDeviceSongs() override {}
    std::int32_t GetPlayCount(std::uint32_t) override { return -1; }
    void SetPlayStats(std::uint32_t, std::int32_t, std::uint32_t) override {}
    void UpdateGenreRecord(std::uint32_t, std::uint32_t, const std::u16string&, std::uint32_t,
                           const std::u16string&, std::uint32_t, const std::u16string&,
                           std::uint32_t, const std::u16string&, std::int32_t) override {}
    void ReleaseCDTrackItems() override {}
    void RemoveDriveSongs(char16_t) override {}

    Cache titles, artists, albums, genres, mediaTypes, sourceTypes;
    unsigned read = 0;
    std::set<std::u16string> artistNames, albumNames, genreNames;
    SongMap songs;

  private:
    static std::u16string text(const Cache& cache, std::uint32_t id) {
        auto it = cache.find(id);
        return it == cache.end() ? std::u16string() : it->second;
    }
};

class CMusicDB::Loader {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Loader(CMusicDB& db) : m_db(db) {
        m_window =
            talmo::common::CreateMessageWindow(u"TalmoLibraryLoad", &Loader::procedure, this);
        m_worker = std::thread([this] { run(); });
    }
    ~Loader() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_worker.join();
        if (m_window) {
            SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
            DestroyWindow(m_window);
        }
    }

    void ask(int wait, const std::u16string& path, std::function<void()> landed) {
        const std::uint64_t id = m_nextId++;
        m_waiting.emplace(id, std::move(landed));
        {
            std::lock_guard lock(m_mutex);
            const auto due =
                Clock::now() + std::chrono::milliseconds(wait == 1 ? m_db.m_nLoadWaitMs : 0);
            m_requests.push_back({id, due, path});
        }
        m_wake.notify_all();
    }
    bool pending() const { return !m_waiting.empty(); }
    // The loads asked so far never land (those being read are thrown away when they come).
    void drop() {
        m_waiting.clear();
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

  private:
    struct Request {
        std::uint64_t id;
        Clock::time_point due;
        std::u16string path;
    };
    struct Result {
        std::vector<std::uint64_t> ids;
        std::unique_ptr<CStagedSongs> songs;
    };
    static constexpr UINT kLanded = WM_USER + 1;

    static LRESULT procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        Loader* self = talmo::common::WindowOwner<Loader>(hwnd, msg, lParam);
        if (self && msg == kLanded) {
            self->land();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    // The worker: every request whose pause is over is read in one load.
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_requests.empty(); });
            if (m_stopping) return;
            const auto first =
                std::min_element(m_requests.begin(), m_requests.end(),
                                 [](const Request& a, const Request& b) { return a.due < b.due; });
            if (first->due > Clock::now()) {
                m_wake.wait_until(lock, first->due);
                continue;
            }
            Result result;
            std::u16string path;
            const auto now = Clock::now();
            for (auto it = m_requests.begin(); it != m_requests.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                result.ids.push_back(it->id);
                path = it->path;
                it = m_requests.erase(it);
            }
            lock.unlock();
            result.songs = read(path);
            lock.lock();
            if (m_stopping) return;
            m_results.push_back(std::move(result));
            PostMessageW(m_window, kLanded, 0, 0);
        }
    }

    static std::unique_ptr<CStagedSongs> read(const std::u16string& path) {
        auto songs = std::make_unique<CStagedSongs>();
        CMusicDB reader(*songs);
        reader.m_bOffWindowThread = true;
        if (reader.Open(path)) reader.LoadAll(0);
        return songs;
    }

    // On the window thread: each load the model takes, then the callers it served.
    void land() {
        for (;;) {
            Result result;
            {
                std::lock_guard lock(m_mutex);
                if (m_results.empty()) return;
                result = std::move(m_results.front());
                m_results.pop_front();
            }
            std::vector<std::function<void()>> landed;
            for (std::uint64_t id : result.ids)
                if (auto it = m_waiting.find(id); it != m_waiting.end()) {
                    landed.push_back(std::move(it->second));
                    m_waiting.erase(it);
                }
            if (landed.empty()) continue;  // dropped by Close
            m_db.takeLoaded(*result.songs);
            for (auto& then : landed)
                if (then) then();
        }
    }

    CMusicDB& m_db;
    HWND m_window = nullptr;
    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::deque<Request> m_requests;
    std::deque<Result> m_results;
    // Window thread only: the callers waiting for their load.
    std::map<std::uint64_t, std::function<void()>> m_waiting;
    std::uint64_t m_nextId = 1;
};

void CMusicDB::LoadAllAsync(int wait, std::function<void()> landed) {
    if (!m_loader) m_loader = std::make_shared<Loader>(*this);
    std::u16string path;
    {
        std::lock_guard lock(m_criticalSection);
        path = m_strPath;
    }
    m_loader->ask(wait, path, std::move(landed));
}

bool CMusicDB::IsLoadPending() const {
    return m_loader && m_loader->pending();
}

void CMusicDB::dropLoads() {
    if (m_loader) m_loader->drop();
}

void CMusicDB::stopLoads() {
    m_loader.reset();
}

void CMusicDB::takeLoaded(CStagedSongs& loaded) {
    std::lock_guard lock(m_criticalSection);
    const auto refill = [&](unsigned bit, const CStagedSongs::Cache& cache,
                            void (ISongManager::*clear)(), auto add) {
        if (!(loaded.read & bit)) return;
        (m_songs.*clear)();
        for (const auto& [id, text] : cache)
            add(id, text);
    };
    refill(CStagedSongs::kTitles, loaded.titles, &ISongManager::ClearTitleCache,
           [&](std::uint32_t id, const std::u16string& t) { m_songs.AddTitle(id, t, 0); });
    refill(CStagedSongs::kArtists, loaded.artists, &ISongManager::ClearArtistCache,
           [&](std::uint32_t id, const std::u16string& t) { m_songs.AddArtist(id, t); });
    refill(CStagedSongs::kAlbums, loaded.albums, &ISongManager::ClearAlbumCache,
           [&](std::uint32_t id, const std::u16string& t) { m_songs.AddAlbum(id, t); });
    refill(CStagedSongs::kGenres, loaded.genres, &ISongManager::ClearGenreCache,
           [&](std::uint32_t id, const std::u16string& t) { m_songs.AddGenre(id, t); });
    refill(CStagedSongs::kMedia, loaded.mediaTypes, &ISongManager::ClearFileMediaTypeCache,
           [&](std::uint32_t id, const std::u16string& t) { m_songs.AddFileMediaType(id, t); });
    refill(CStagedSongs::kSources, loaded.sourceTypes, &ISongManager::ClearSourceTypeCache,
           [&](std::uint32_t id, const std::u16string& t) { m_songs.AddSourceType(id, t); });
    m_songs.GetArtistNameSet().merge(loaded.artistNames);
    m_songs.GetAlbumNameSet().merge(loaded.albumNames);
    m_songs.GetGenreNameSet().merge(loaded.genreNames);
    ISongManager::SongMap& map = m_songs.GetSongMap();
    for (auto& [id, song] : loaded.songs) {
        auto hint = map.lower_bound(id);
        if (hint == map.end() || hint->first != id) {
            map.emplace_hint(hint, id, std::move(song));
            continue;
        }
        // A held record is refreshed in place (list entries point at it); the fields a load
        // never writes stay its own, and so does the media type of a codec text not known.
        CSongItem& held = *hint->second;
        song->m_nMatchedSongID = held.m_nMatchedSongID;
        song->m_strReserved1 = std::move(held.m_strReserved1);
        song->m_nReserved2 = held.m_nReserved2;
        song->m_strReserved3 = std::move(held.m_strReserved3);
        song->m_nReserved4 = held.m_nReserved4;
        song->m_nCDTrack = held.m_nCDTrack;
        song->m_nMediaType = held.m_nMediaType;
        mediaTypeFromCodec(*song);
        held = std::move(*song);
    }
    m_songs.MatchLocalAndDeviceSongs();
}
