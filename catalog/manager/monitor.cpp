// The folder monitor (a folder the library follows: name changes inside it start a crawl of the
// folder), the commands another instance of the program hands over, and the exit.
#include <chrono>
#include <cstdio>

#include "bstr_text.h"
#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/thread.h"

namespace talmo::catalog {

namespace {

constexpr DWORD kNormal = 40;
// Changes that come close together make one pass: the pass starts once the folder has been
// quiet this long.
constexpr DWORD kQuietMs = 2000;

std::u16string decimal(long n) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", n);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

struct CPCContentMgr6::MonitorRun {
    CPCContentMgr6* self;
    std::u16string folder;
    HANDLE change;
};

std::u16string CPCContentMgr6::monitorExtensions() {
    std::u16string audio, image;
    settings_.getSupportedAudioFormats(audio);
    settings_.getSupportedImageFormats(image);
    if (!audio.empty() && !image.empty()) audio += u';';
    return audio + image;
}

void CPCContentMgr6::crawlMonitoredFolder(const std::u16string& folder) {
    // Songs below the folder whose files are gone leave the library; the others are crawled
    // again in place (their rows, and so their SongIDs and playlist entries, stay).
    if (database_) {
        std::vector<std::int32_t> songs;
        database_->getSongIDsWhere(PCCondition::songsBelowFolder(folder), songs);
        for (std::int32_t id : songs) {
            std::u16string path;
            if (database_->getFilePathForSong(id, path) == S_OK &&
                GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
                database_->deleteSong(id);
        }
    }
    std::lock_guard lock(crawlStartMutex_);
    stopCrawlLocalDrive();
    com::Bstr target(folder), formats(monitorExtensions());
    crawlLocalDrive(target, formats, 1);
}

void CPCContentMgr6::monitorRun(void* argument) {
    std::unique_ptr<MonitorRun> run(static_cast<MonitorRun*>(argument));
    // Named, so that the system's thread lists show which thread follows the folder.
    SetThreadDescription(GetCurrentThread(), u"Folder monitor");
    const HANDLE stop = PCWorkerThread::currentStopEvent();
    const HANDLE handles[2] = {run->change, stop};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0) return;
        // Wait for the folder to be quiet, so that a copy of many files gives one pass.
        for (;;) {
            if (!FindNextChangeNotification(run->change)) return;
            const DWORD more = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, kQuietMs);
            if (more == WAIT_TIMEOUT) break;
            if (more != WAIT_OBJECT_0) return;
        }
        if (PCWorkerThread::currentStopRequested()) return;
        run->self->crawlMonitoredFolder(run->folder);
    }
}

void CPCContentMgr6::stopMonitor() {
    if (monitorWorker_) {
        // The worker waits on its stop event too: it ends at once.
        monitorWorker_->terminate();
        monitorWorker_.reset();
    }
    if (monitorHandle_ && monitorHandle_ != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(monitorHandle_);
    monitorHandle_ = nullptr;
}

void CPCContentMgr6::startMonitor(const std::u16string& folder) {
    const HANDLE change = FindFirstChangeNotificationW(
        folder.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    if (change == INVALID_HANDLE_VALUE || !change) return;
    monitorHandle_ = change;
    if (!monitorWorker_) monitorWorker_ = std::make_unique<PCWorkerThread>();
    auto* run = new MonitorRun{this, folder, change};
    if (monitorWorker_->create(&monitorRun, run, FALSE) != PCWT_OK) {
        delete run;
        stopMonitor();
        return;
    }
    monitorWorker_->setPriority(&kNormal);
}

HRESULT CPCContentMgr6::changeMoniterFolder() {
    std::u16string folder;
    if (!PCPreferencePaths().getMonitorFolder(folder)) return S_OK;
    if (folder == monitoredFolder_) return S_OK;
    stopMonitor();
    monitoredFolder_ = folder;
    if (folder.empty()) return S_OK;
    crawlMonitoredFolder(folder);
    startMonitor(folder);
    return S_OK;
}

HRESULT CPCContentMgr6::interProcessData(VARIANT commandParams) {
    if (commandParams.vt != VT_BSTR) return E_FAIL;
    const std::u16string text = textOf(commandParams.bstrVal);
    const std::size_t colon = text.find(u':');
    if (text.find(u"play") != std::u16string::npos && colon != std::u16string::npos && colon > 0) {
        const HRESULT hr = readAudioDisc(text[colon - 1], 3, 12);
        return FAILED(hr) ? E_FAIL : hr;
    }
    if (GetFileAttributesW(text.c_str()) == INVALID_FILE_ATTRIBUTES) return E_FAIL;
    if (!database_) return E_FAIL;
    std::int32_t id = 0;
    if (text.find(u".qsl") != std::u16string::npos) {
        HRESULT hr = database_->getPKFromStrField(u"SlideShows", u"SlideShowFilePath", text,
                                                  u"SlideShowID", id);
        if (FAILED(hr)) {
            importSlideShowFiles({text});
            hr = database_->getPKFromStrField(u"SlideShows", u"SlideShowFilePath", text,
                                              u"SlideShowID", id);
        }
        fireInterProcessSongIDs(1, 15, text);
        return hr;
    }
    auto lookUp = [&] {
        return SUCCEEDED(
                   database_->getPKFromStrField(u"Songs", u"FilePath", text, u"SongID", id)) ||
               SUCCEEDED(
                   database_->getPKFromStrField(u"Images", u"FilePath", text, u"ImageID", id));
    };
    bool found = lookUp();
    if (!found) {
        std::vector<std::u16string> list{text};
        addFilesToLibrary(list);
        found = lookUp();
        if (found) fireContentChanged(7, 4, u"");
    }
    if (!found && SUCCEEDED(checkCD()))
        found = SUCCEEDED(database_->getPKFromStrField(u"Songs", u"FilePath", text, u"SongID", id));
    if (!found) {
        reportError(519);
        return E_FAIL;
    }
    fireInterProcessSongIDs(1, 1, decimal(id));
    return S_OK;
}

HRESULT CPCContentMgr6::onExit() {
    exiting_ = true;
    // Every run is asked to stop: the crawls, the player's reads (at their next step, inside a
    // listing of the player too), the deletion run.
    if (walker_ && !walker_->isStopped()) walker_->setStopped(true);
    crawlCancelled_ = true;
    stopReads_ = true;
    if (database_) database_->requestCancel();
    if (deviceManager_) deviceManager_->cancelCurrentOperation();
    // They are waited for however long they take, a departure under way too, with the window
    // thread answering meanwhile: nothing they use is cleaned up or released under them.
    std::vector<HANDLE> runs;
    if (departing_ && departureEnded_) runs.push_back(departureEnded_.get());
    for (auto* worker : {crawlWorker_.get(), connectionWorker_.get(), portableWorker_.get(),
                         deletionWorker_.get()})
        if (worker)
            for (HANDLE run : worker->handles())
                runs.push_back(run);
    waitAnswering(std::move(runs));
    if (departure_.joinable()) departure_.join();
    departureEnded_.reset();
    departing_ = false;
    connectAfterDeparture_.reset();
    if (deviceManager_) deviceManager_->cleanUp(0);
    stopMonitor();
    if (database_) {
        database_->resetCancel();
        database_->deleteSongsWhere(PCCondition::songsOfSource(3));
        database_->deleteSongsWhere(PCCondition::songsOfSource(2));
    }
    cleanLockboxCom();
    return portableRemoved();
}

}  // namespace talmo::catalog
