// The deletion queue: songs and pictures queued one by one and deleted in one run on a worker
// thread, with progress, failures and the player's database rebuilt once at the end.
#include <cstdio>

#include "content_manager.h"
#include "contract/portable_device_mgr.h"

namespace talmo::catalog {

namespace {

constexpr DWORD kBelowNormal = 20;

std::u16string formatted(const char* format, long n) {
    char text[24];
    std::snprintf(text, sizeof text, format, n);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

struct DeletionRun {
    CPCContentMgr6* self;
    com::ComPtr<IPortableDeviceMgr6> manager;  // the worker's own reference
};

}  // namespace

HRESULT CPCContentMgr6::addMusicItemForDeletion(LONG songID, LONG delCompl) {
    std::int32_t source = 0;
    if (!database_ || FAILED(database_->getSourceForSong(songID, source))) source = 0;
    std::lock_guard lock(deletionMutex_);
    deletionQueue_.push_back({songID, delCompl, 0, source});
    return S_OK;
}

HRESULT CPCContentMgr6::addMediaItemForDeletion(LONG itemID, LONG delCompl, LONG mediaType) {
    std::int32_t source = 0;
    if (!database_ || (FAILED(database_->getSourceForSong(itemID, source)) &&
                       FAILED(database_->getSourceForImage(itemID, source))))
        source = 0;
    std::lock_guard lock(deletionMutex_);
    deletionQueue_.push_back({itemID, delCompl, mediaType, source});
    return S_OK;
}

HRESULT CPCContentMgr6::removeMusicItemsFromQ() {
    startDeletionRun();
    return S_OK;
}

HRESULT CPCContentMgr6::removeMediaItemsFromQ() {
    startDeletionRun();
    return S_OK;
}

HRESULT CPCContentMgr6::startDeletionRun() {
    if (!deletionWorker_) deletionWorker_ = std::make_unique<PCWorkerThread>();
    auto* run = new DeletionRun{this, deviceManager_};
    if (deletionWorker_->create(&deletionRun, run, FALSE) != PCWT_OK) {
        delete run;
        return E_FAIL;
    }
    deletionWorker_->setPriority(&kBelowNormal);
    return S_OK;
}

void CPCContentMgr6::deletionRun(void* argument) {
    std::unique_ptr<DeletionRun> run(static_cast<DeletionRun*>(argument));
    run->self->runDeletions(run->manager.get());
}

void CPCContentMgr6::runDeletions(IPortableDeviceMgr6* manager) {
    // The run takes the queue as it stands; entries queued meanwhile wait for the next run.
    std::vector<QueuedDeletion> queue;
    {
        std::lock_guard lock(deletionMutex_);
        queue.swap(deletionQueue_);
    }
    const std::size_t count = queue.size();
    bool fromPlayer = false;
    for (const QueuedDeletion& e : queue)
        fromPlayer = fromPlayer || e.source == 4;
    long failures = 0;
    // The player's songs whose removal (and library row) waits for the run's end.
    std::vector<PlayerRunRow> run;
    playerRun_ = &run;
    HRESULT playerCause = S_OK;  // the first of the player's refusals, told with the count
    for (std::size_t i = 0; i < count; ++i) {
        const QueuedDeletion& e = queue[i];
        if (e.id == 0) {
            ++failures;
        } else if (e.mediaType == 0 || e.mediaType == 1) {
            bool readOnly = false;
            // Media type 1 names a picture: it goes by the picture rules.
            const HRESULT hr = e.mediaType == 0
                                   ? deleteSongItem(manager, e.id, e.complete, 0, readOnly)
                                   : deleteImageItem(manager, e.id, e.complete, 0, readOnly);
            if (FAILED(hr)) {
                reportError(removalFailureText(hr, false));
                ++failures;
                if (e.source == 4 && SUCCEEDED(playerCause)) playerCause = hr;
            } else {
                if (readOnly) reportError(532);
                fireContentChanged(7, 7, u"");
            }
        }
        fireContentChanged(7, 18, formatted("%d", static_cast<long>(100 * (i + 1) / count)));
    }
    playerRun_ = nullptr;
    HRESULT ended = S_OK;
    PlayerRunOutcome outcome;
    if (count > 0 && fromPlayer && manager) {
        // The player's songs leave it at the run's end: where that fails, those still on it stay,
        // with their rows, and the end's text names each song as gone or staying.
        ended = manager->refreshDeviceDB(0);
        outcome = settlePlayerRun(run, ended);
        if (FAILED(ended)) {
            reportError(removalFailureText(ended, true));
            failures += static_cast<long>(outcome.stay.size());
        }
    }
    fireContentChanged(7, 17, runEndText(failures, FAILED(ended) ? ended : playerCause, outcome));
}

}  // namespace talmo::catalog
