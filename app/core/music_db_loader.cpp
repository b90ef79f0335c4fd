// The song model's load away from the window thread: a worker reads every row over a connection
// of its own, with the reading code LoadAll uses, and the window thread takes the result over from
// its message queue, so that neither the pause before a load nor the read holds the windows. A
// result read before a change it would undo is read again instead of being taken.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "common/message_window.h"
#include "music_db.h"
#include "registry_access.h"
#include "shell_host.h"
#include "win/file.h"

class CMusicDB::Loader {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Loader(CMusicDB& db) : m_db(db) {
        m_window =
            talmo::common::CreateMessageWindow(u"TalmoLibraryLoad", &Loader::procedure, this);
        m_worker = std::thread([this] { run(); });
        m_writer = std::thread([this] { runWrites(); });
    }
    ~Loader() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_wakeWriter.notify_all();
        m_worker.join();
        m_writer.join();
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
    // Runs `statement` on a thread of its own over its own connection, so that neither a load
    // nor the window waits for a write another writer holds up; on the window thread `written`
    // then takes whether it ran. Writes asked before the model goes are still made.
    void write(const std::u16string& path, std::function<bool(CADODatabase&)> statement,
               std::function<void(bool)> written) {
        {
            std::lock_guard lock(m_mutex);
            m_writes.push_back({path, std::move(statement), std::move(written)});
        }
        m_wakeWriter.notify_all();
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
        std::uint64_t stamp = 0;  // the change stamp as the read began
        std::unique_ptr<CLoadedLibrary> loaded;
    };
    struct Write {
        std::u16string path;
        std::function<bool(CADODatabase&)> statement;
        std::function<void(bool)> written;
    };
    struct Written {
        std::function<void(bool)> then;
        bool ok = false;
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
            m_wake.wait(lock,
                        [&] { return m_stopping || !m_requests.empty() || !m_taken.empty(); });
            if (m_stopping) return;
            if (!m_taken.empty()) {
                // What the model took over leaves here, not on the window thread.
                std::deque<std::unique_ptr<CLoadedLibrary>> taken = std::move(m_taken);
                m_taken.clear();
                lock.unlock();
                taken.clear();
                lock.lock();
                continue;
            }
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
            {
                std::lock_guard db(m_db.m_criticalSection);
                result.stamp = m_db.changeStamp();
            }
            result.loaded = read(path);
            lock.lock();
            if (m_stopping) return;
            m_results.push_back(std::move(result));
            PostMessageW(m_window, kLanded, 0, 0);
        }
    }

    // The writer: the writes in the order asked, the last ones still made as the model goes.
    void runWrites() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wakeWriter.wait(lock, [&] { return m_stopping || !m_writes.empty(); });
            if (m_writes.empty()) return;
            Write job = std::move(m_writes.front());
            m_writes.pop_front();
            lock.unlock();
            const bool ok = runWrite(job);
            {
                // A load read before this write would put the row back as it was.
                std::lock_guard db(m_db.m_criticalSection);
                ++m_db.m_nWrites;
            }
            lock.lock();
            m_written.push_back({std::move(job.written), ok});
            PostMessageW(m_window, kLanded, 0, 0);
        }
    }

    static bool runWrite(Write& job) {
        bool ok = false;
        CoInitialize(nullptr);
        {
            CADODatabase db;
            if (!job.path.empty() &&
                GetFileAttributesW(job.path.c_str()) != INVALID_FILE_ATTRIBUTES &&
                db.Open(ConnectionText(job.path)))
                ok = job.statement(db);
        }
        CoUninitialize();
        return ok;
    }

    static std::unique_ptr<CLoadedLibrary> read(const std::u16string& path) {
        auto loaded = std::make_unique<CLoadedLibrary>();
        CoInitialize(nullptr);
        {
            CADODatabase db;
            if (!path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
                db.Open(ConnectionText(path))) {
                readLibrary(db, *loaded);
                nameLoaded(*loaded);
            }
        }
        CoUninitialize();
        return loaded;
    }

    // On the window thread: each load the model takes, then the callers it served; a load read
    // before a change it would undo is asked again at once, its callers waiting on.
    void land() {
        for (;;) {
            Written written;
            {
                std::lock_guard lock(m_mutex);
                if (m_written.empty()) break;
                written = std::move(m_written.front());
                m_written.pop_front();
            }
            if (written.then) written.then(written.ok);
        }
        for (;;) {
            Result result;
            {
                std::lock_guard lock(m_mutex);
                if (m_results.empty()) return;
                result = std::move(m_results.front());
                m_results.pop_front();
            }
            std::vector<std::function<void()>> landed;
            std::vector<std::uint64_t> served;
            for (std::uint64_t id : result.ids)
                if (auto it = m_waiting.find(id); it != m_waiting.end()) {
                    landed.push_back(std::move(it->second));
                    served.push_back(id);
                    m_waiting.erase(it);
                }
            if (landed.empty()) continue;  // dropped by Close
            std::u16string path;
            bool stale;
            {
                std::lock_guard db(m_db.m_criticalSection);
                stale = m_db.changeStamp() != result.stamp;
                path = m_db.m_strPath;
            }
            if (stale) {
                {
                    std::lock_guard lock(m_mutex);
                    for (std::uint64_t id : served)
                        m_requests.push_back({id, Clock::now(), path});
                }
                for (std::size_t i = 0; i < served.size(); ++i)
                    m_waiting.emplace(served[i], std::move(landed[i]));
                discard(std::move(result.loaded));
                continue;
            }
            m_db.takeLoaded(*result.loaded, true, false);
            discard(std::move(result.loaded));
            for (auto& then : landed)
                if (then) then();
        }
    }

    void discard(std::unique_ptr<CLoadedLibrary> loaded) {
        {
            std::lock_guard lock(m_mutex);
            m_taken.push_back(std::move(loaded));
        }
        m_wake.notify_all();
    }

    CMusicDB& m_db;
    HWND m_window = nullptr;
    std::thread m_worker, m_writer;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_wakeWriter;
    bool m_stopping = false;
    std::deque<Request> m_requests;
    std::deque<Result> m_results;
    std::deque<std::unique_ptr<CLoadedLibrary>> m_taken;
    std::deque<Write> m_writes;
    std::deque<Written> m_written;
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

void CMusicDB::CountPlayLater(std::uint32_t songID, const std::u16string& path) {
    // Seconds since 1970 as an unsigned 32-bit value: the column keeps its bits until 2106.
    const auto now = static_cast<std::uint32_t>(shellhost::CurrentTime());
    std::int32_t count = m_songs.GetPlayCount(songID);
    if (count < 0) return;  // not a song of the model: nothing is written
    int mark = -1;
    if (GetUILanguage() == u"kor" && shellhost::LyricsDBLoaded()) {
        mark = shellhost::IsLyrics(path) == 100 ? 1 : 0;
        if (CSongItem* item = m_songs.GetSongItemByID(songID)) item->m_nContentSourceFlag = mark;
    }
    count += m_playsPending[songID]++;
    if (!m_loader) m_loader = std::make_shared<Loader>(*this);
    std::u16string file;
    {
        std::lock_guard lock(m_criticalSection);
        file = m_strPath;
    }
    const auto bound = [](std::uint32_t v) {
        return talmo::com::Variant(LONG(static_cast<std::int32_t>(v)));
    };
    m_loader->write(
        file,
        [=](CADODatabase& db) {
            if (mark < 0)
                return db.Execute(
                           u"UPDATE Songs SET PlayCount = ?, LastPlayed = ? WHERE SongID = ?",
                           {bound(count + 1), bound(now), bound(songID)}) != FALSE;
            return db.Execute(
                       u"UPDATE Songs SET PlayCount = ?, LastPlayed = ?, "
                       u"ContentSourceFlag = ? WHERE SongID = ?",
                       {bound(count + 1), bound(now), bound(mark), bound(songID)}) != FALSE;
        },
        [this, songID, count, now](bool ok) {
            if (auto it = m_playsPending.find(songID);
                it != m_playsPending.end() && --it->second <= 0)
                m_playsPending.erase(it);
            if (ok) m_songs.SetPlayStats(songID, count + 1, now);
        });
}
