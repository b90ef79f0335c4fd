// The portable object's transfer queue: files go to (or come from) the player one at a time.
// Every change of queue state happens on the thread that owns the control; copy reports that
// arrive on a copying thread are read there, kept by value and handed over by a posted message.
#include <cstdint>
#include <string>

#include "contract/portable_device_mgr.h"
#include "desk_settings.h"
#include "desk_strings.h"
#include "portable.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::desk {

// The device manager's codes reach the program through the control unchanged.
static_assert(kPlayerSongListFull == PDM_E_DATABASE_FULL);
static_assert(kRecordCountBeforeListing == PDM_S_COUNTS_BEFORE_LISTING);

namespace {

// The longest file name (without extension) sent to the player unchanged.
constexpr std::size_t kLongName = 124;
// What the player's database grows by for each file at most (its row and index entries), and
// the room its rewrite needs beyond its own files.
constexpr std::uint64_t kDatabaseRowBytes = 8192;
constexpr std::uint64_t kDatabaseReserveBytes = 256 * 1024;

bool isSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// A path split as the C runtime's _wsplitpath splits it.
struct SplitPath {
    std::u16string drive, directory, name, extension;
    bool complete() const {
        return !drive.empty() && !directory.empty() && !name.empty() && !extension.empty();
    }
};

SplitPath splitPath(std::u16string_view path) {
    SplitPath out;
    if (path.size() >= 2 && path[1] == u':') {
        out.drive = path.substr(0, 2);
        path.remove_prefix(2);
    }
    std::size_t slash = std::u16string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (isSeparator(path[i])) slash = i;
    const std::size_t nameAt = slash == std::u16string_view::npos ? 0 : slash + 1;
    out.directory = path.substr(0, nameAt);
    const std::u16string_view file = path.substr(nameAt);
    const std::size_t dot = file.rfind(u'.');
    out.name = file.substr(0, dot);
    if (dot != std::u16string_view::npos) out.extension = file.substr(dot);
    return out;
}

// The text after the path's last separator.
std::u16string_view fileNamePart(std::u16string_view path) {
    std::size_t at = path.size();
    while (at > 0 && !isSeparator(path[at - 1]))
        --at;
    return path.substr(at);
}

// True when `path`, with "." and ".." resolved, names something strictly below `root`.
bool liesBelowRoot(std::u16string_view path, std::u16string_view root) {
    auto components = [](std::u16string_view text, std::vector<std::u16string>& out) {
        std::size_t at = 0;
        while (at <= text.size()) {
            std::size_t end = at;
            while (end < text.size() && !isSeparator(text[end]))
                ++end;
            const std::u16string_view part = text.substr(at, end - at);
            if (part == u"..") {
                if (out.size() <= 1) return false;  // above the drive
                out.pop_back();
            } else if (!part.empty() && part != u".") {
                out.push_back(foldAscii(part));
            }
            at = end + 1;
        }
        return true;
    };
    std::vector<std::u16string> target, base;
    if (!components(path, target) || !components(root, base) || base.empty()) return false;
    if (target.size() <= base.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (target[i] != base[i]) return false;
    return true;
}

std::uint64_t sizeOf(const std::u16string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool opensForReading(const std::u16string& path) {
    FILE* file = openFileWide(path, u"rb");
    if (!file) return false;
    fclose(file);
    return true;
}

// A player seen as a drive of the drive table (a mass-storage player).
bool onMappedDrive(const std::u16string& path) {
    if (path.size() < 2 || path[1] != u':') return false;
    const std::u16string root = path.substr(0, 2) + u"\\";
    const UINT type = GetDriveTypeW(root.c_str());
    return type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR;
}

// Device-side statuses after which the queue goes on with the next file. A song the player's
// song list had no room for was not sent; each one after it is refused the same way at once,
// and the run ends with them all named.
bool goesOn(ULONG status) {
    const auto low = static_cast<std::int16_t>(status & 0xFFFF);
    return low == 10 || low == 13 || (low >= 24 && low <= 33) || (low >= 35 && low <= 40) ||
           status == static_cast<ULONG>(PDM_E_DATABASE_FULL);
}

LPARAM statusParam(ULONG status) {
    return static_cast<LPARAM>(status);
}

}  // namespace

// ---- Queuing ----

HRESULT CPCAppPortable::transferAddFile(VARIANT varSource, LONG sourceType, VARIANT varDestination,
                                        LONG destinationType, LONG sourceSize, LONG overWrite,
                                        LONG* fileExists) {
    if (varSource.vt != VT_BSTR || varDestination.vt != VT_BSTR) return E_INVALIDARG;
    LONG unused = 0;
    if (!fileExists) fileExists = &unused;
    const std::u16string source(com::bstrText(varSource.bstrVal));
    std::u16string destination(com::bstrText(varDestination.bstrVal));

    std::u16string root;
    const bool toPlayer = destinationType == 4;
    const bool haveRoot = toPlayer && volumeRoot(root);
    if (toPlayer && haveRoot && !splitPath(destination).complete()) {
        DeskSettings settings;
        std::u16string kind, folder;
        if (settings.getMetaDataRWType(destination, kind)) {
            bool known = true;
            if (kind == u"Audio")
                settings.getMusicFolder(nodeId_, folder);
            else if (kind == u"Image")
                settings.getPhotosFolder(nodeId_, folder);
            else
                known = false;
            if (known)
                destination = underRoot(root, folder) + std::u16string(fileNamePart(destination));
        }
    }
    // Names come from the user's files and tags: whatever they hold, a copy to the player stays
    // on the player's volume.
    if (toPlayer && (!haveRoot || !liesBelowRoot(destination, root))) return E_INVALIDARG;

    const SplitPath parts = splitPath(destination);
    *fileExists = 0;
    if (overWrite == 0 && opensForReading(destination)) {
        *fileExists = 1;
        return S_OK;
    }

    std::u16string queued = destination;
    if (toPlayer && parts.name.size() >= kLongName) {
        // Shortened names are numbered: another song queued under the same prefix takes the
        // next free number instead of overwriting the first.
        for (std::size_t n = 1;; ++n) {
            const std::u16string digits = talmo::toUtf16(std::to_string(n));
            const std::size_t keep = kLongName - digits.size() - 2;
            queued = parts.drive + parts.directory + parts.name.substr(0, keep) + u"_" + digits +
                     parts.extension;
            bool heldByOther = false;
            for (const TransferEntry& entry : queue_)
                if (entry.destination == queued && entry.source != source) heldByOther = true;
            if (!heldByOther) break;
        }
        if (opensForReading(queued)) {
            *fileExists = 1;
            if (overWrite == 0) return S_OK;
        }
    }
    for (const TransferEntry& entry : queue_) {
        if (entry.destination == queued && entry.sourceType == sourceType) {
            *fileExists = 2;
            return S_OK;
        }
    }
    queue_.push_back({source, sourceType, queued, destinationType, toPlayer ? sizeOf(source) : 0});
    totalQueuedKb_ += sourceSize / 1024;
    queuedCount_ = static_cast<LONG>(queue_.size());
    return S_OK;
}

HRESULT CPCAppPortable::transferClear() {
    queue_.clear();
    return S_OK;
}

HRESULT CPCAppPortable::transferFilesInQueue(LONG* nFiles) {
    if (!nFiles) return E_POINTER;
    *nFiles = static_cast<LONG>(queue_.size());
    return S_OK;
}

HRESULT CPCAppPortable::get_totalNoOfSongs(LONG* pVal) {
    if (!pVal) return E_INVALIDARG;
    *pVal = queuedCount_;
    return S_OK;
}

HRESULT CPCAppPortable::get_currentSongIndex(LONG* pVal) {
    if (!pVal) return E_INVALIDARG;
    *pVal = currentIndex_;
    return S_OK;
}

HRESULT CPCAppPortable::sourceNotFoundCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = sourceNotFound_;
    sourceNotFound_ = 0;
    return S_OK;
}

HRESULT CPCAppPortable::getMissingFiles(VARIANT* pMissingFiles) {
    if (!pMissingFiles) return E_POINTER;
    VariantClear(pMissingFiles);
    SAFEARRAY* array =
        SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(missingFiles_.size()));
    if (!array) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < missingFiles_.size(); ++i) {
        std::u16string text = missingFiles_[i];
        if (i + 1 < missingFiles_.size()) text += u" ,";
        com::Variant element(text);
        LONG index = static_cast<LONG>(i);
        SafeArrayPutElement(array, &index, &element);
    }
    pMissingFiles->vt = VT_ARRAY | VT_VARIANT;
    pMissingFiles->parray = array;
    missingFiles_.clear();
    return S_OK;
}

// ---- Running ----

HRESULT CPCAppPortable::transferStart() {
    if (running_ || sendWaiting_) return S_FALSE;
    // The last run's rows are still being written: that run ends first, as it would have.
    if (runWriting_) {
        stopRunWriter();
        runWritten(runWrittenResult_);
    }
    transferredKb_ = 0;
    completedBaseKb_ = 0;
    sourceNotFound_ = 0;
    missingFiles_.clear();
    currentIndex_ = 0;
    runFailure_ = 0;
    runOpen_ = true;
    // A queue the player cannot hold is refused before a file goes out: copies that fail one by
    // one for want of room would leave the player full and its database unwritten.
    LONGLONG shortfall = 0;
    if (!playerHasRoom(shortfall)) {
        shortfallKb_ = shortfall;
        finishRun(static_cast<ULONG>(PDM_E_PLAYER_FULL), false);
        std::u16string text = deskString(IDS_PLAYER_FULL).value_or(u"");
        const std::size_t at = text.find(u"%s");
        if (at != std::u16string::npos)
            text.replace(at, 2, talmo::toUtf16(std::to_string(shortfall) + " KB"));
        return error(text, IID_IPCPortable6_CE001, PDM_E_PLAYER_FULL);
    }
    return processNextTransfer();
}

bool CPCAppPortable::playerHasRoom(LONGLONG& shortfallKb) {
    shortfallKb = 0;
    std::u16string root;
    bool toPlayer = false;
    for (const TransferEntry& entry : queue_)
        toPlayer = toPlayer || entry.destinationType == 4;
    if (!toPlayer || !volumeRoot(root)) return true;
    const std::u16string drive = underRoot(root, u"");
    ULARGE_INTEGER available{}, total{}, unused{};
    if (!GetDiskFreeSpaceExW(drive.c_str(), &available, &total, &unused)) return true;
    DWORD perCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    std::uint64_t cluster = 4096;
    if (GetDiskFreeSpaceW(drive.c_str(), &perCluster, &bytesPerSector, &freeClusters, &clusters) &&
        perCluster && bytesPerSector)
        cluster = std::uint64_t{perCluster} * bytesPerSector;
    auto clustersOf = [&](std::uint64_t bytes) {
        return (bytes + cluster - 1) / cluster * cluster;
    };
    std::uint64_t need = 0;
    for (const TransferEntry& entry : queue_) {
        if (entry.destinationType != 4) continue;
        // A file it replaces frees nothing: both stand until the new one takes its place.
        need += clustersOf(entry.sourceBytes) + kDatabaseRowBytes;
    }
    // The database's files are rewritten beside the old ones: room for a whole copy of them.
    DeskSettings settings;
    std::u16string folder;
    if (settings.getDBFolder(nodeId_, folder)) {
        const std::u16string base = underRoot(root, folder);
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((base + u"*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    need +=
                        clustersOf((std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
    }
    need += kDatabaseReserveBytes;
    if (available.QuadPart >= need) return true;
    shortfallKb = static_cast<LONGLONG>((need - available.QuadPart + 1023) / 1024);
    return false;
}

HRESULT CPCAppPortable::transferCancel() {
    queue_.clear();
    const bool waitedForListing = sendWaiting_ && !running_ && !ahead_;
    stopSendRetry();
    // The run's rows are being written: it ends with their result, and nothing else is out.
    if (runWriting_) return S_OK;
    if (waitedForListing) {
        // No copy is out, and the device's stop would end the listing this entry waits for; the
        // rows of the files copied before wait behind that listing: written off the window thread.
        totalQueuedKb_ = 0;
        currentIndex_ = -1;
        LONG attached = 0;
        get_sessionIsAnyConnected(&attached);
        if (runOpen_)
            finishRun(runFailure_ ? runFailure_ : static_cast<ULONG>(PDM_E_CANCELLED),
                      attached != 0);
        return S_OK;
    }
    if (manager_ && SUCCEEDED(manager_->cancelTransfer())) manager_->pluginCleanUp(0);
    cancelPcCopy_ = true;
    // The copy that is out still ends with its end report, which then finishes the queue.
    cancelledCopiesOut_ = (running_ ? 1 : 0) + (ahead_ ? 1 : 0);
    const bool copyOut = running_ || ahead_;
    running_ = false;
    totalQueuedKb_ = 0;
    currentIndex_ = -1;
    LONG attached = 0;
    get_sessionIsAnyConnected(&attached);
    if (attached && manager_) manager_->contentFilesCopied();
    // A stopped run has no copy out whose end report would lead to its finished report: it is
    // ended here.
    if (runOpen_ && !copyOut)
        finishRun(runFailure_ ? runFailure_ : static_cast<ULONG>(PDM_E_CANCELLED), false);
    return S_OK;
}

HRESULT CPCAppPortable::processNextTransfer() {
    if (running_ && !queue_.empty()) return S_OK;
    if (sendWaiting_) return S_OK;  // the retry timer hands the front entry over
    if (ahead_) {
        // Handed over already: its reports follow the end of the file before it.
        running_ = true;
        current_ = std::move(*ahead_);
        ahead_.reset();
        currentSource_ = current_->source;
        currentDestination_ = current_->destination;
        ++currentIndex_;
        return S_OK;
    }
    if (queue_.empty()) {
        finishRun(runFailure_, true);
        return S_OK;
    }
    running_ = true;
    current_ = queue_.front();
    queue_.pop_front();
    currentSource_ = current_->source;
    currentDestination_ = current_->destination;
    const TransferEntry& entry = *current_;

    if (!exists(entry.source)) {
        ++sourceNotFound_;
        endTransferNow(kTransferSourceMissing);
        return S_OK;
    }
    LONG size = 0;
    getFileSize(com::Bstr(entry.source), &size);
    if (size == 0) {
        endTransferNow(kTransferSourceEmpty);
        return S_OK;
    }

    const bool fromPc = entry.sourceType == 1, fromPlayer = entry.sourceType == 4;
    const bool toPc = entry.destinationType == 1, toPlayer = entry.destinationType == 4;
    if (fromPc && toPc) {
        ++currentIndex_;
        startPcCopy(entry.source, entry.destination);
        return S_OK;
    }
    if ((fromPc && toPlayer) || (fromPlayer && toPc)) {
        ++currentIndex_;
        // Without a content manager nothing can copy to or from the player.
        if (!manager_) {
            endTransferNow(static_cast<ULONG>(E_FAIL));
            return S_OK;
        }
        const com::Bstr source(entry.source), destination(entry.destination);
        HRESULT hr = toPlayer ? manager_->sendFileToDevice(source, destination, 0)
                              : manager_->receiveFileFromDevice(source, destination);
        if (fromPlayer && hr == E_NOTIMPL && onMappedDrive(entry.source)) {
            // A mass-storage player's files are read like any other drive's.
            startPcCopy(entry.source, entry.destination);
            return S_OK;
        }
        // The player is being listed: the window thread does not wait for the listing, the
        // entry keeps its place and goes once the player takes it.
        if (toPlayer && hr == PDM_E_BUSY) {
            --currentIndex_;
            running_ = false;
            queue_.push_front(std::move(*current_));
            current_.reset();
            if (retrySendLater()) return S_OK;
            current_ = std::move(queue_.front());
            queue_.pop_front();
            ++currentIndex_;
            running_ = true;
        }
        // A hand-over that failed starts no copy, so no end report would come.
        if (FAILED(hr)) endTransferNow(static_cast<ULONG>(hr));
        return hr;
    }
    endTransferNow(static_cast<ULONG>(E_NOTIMPL));
    return S_OK;
}

void CPCAppPortable::finishRun(ULONG status, bool tellContentManager) {
    stopSendRetry();
    runFailure_ = 0;
    currentIndex_ = -1;
    if (tellContentManager && manager_) {
        // The run's rows (the player's database and the library) are written on a thread of
        // their own: thousands of them would hold up the user interface for seconds. The
        // finished report follows their result.
        runWriting_ = true;
        runEndStatus_ = status;
        stopRunWriter();
        com::ComPtr<IPCContentMgr6_CE001> manager = manager_;
        runWriter_ = std::thread([this, manager] {
            CoInitialize(nullptr);
            manager->pluginCleanUp(0);
            const HRESULT written = manager->contentFilesCopied();
            CoUninitialize();
            runWrittenResult_ = written;
            post(UWM_PORTABLE_RUN_WRITTEN, 0, static_cast<LPARAM>(written));
        });
        return;
    }
    reportRunEnd(status);
}

void CPCAppPortable::runWritten(HRESULT written) {
    if (!runWriting_) return;
    runWriting_ = false;
    stopRunWriter();
    ULONG status = runEndStatus_;
    // A database left unwritten makes the run a failure, never a success.
    if (FAILED(written) && status == 0) status = static_cast<ULONG>(written);
    reportRunEnd(status);
}

void CPCAppPortable::reportRunEnd(ULONG status) {
    runOpen_ = false;
    lastCommand_ = kTransferQueueDone;
    lastStatus_ = status;
    fileDoneKb_ = 0;
    fileSizeKb_ = 0;
    currentSource_.clear();
    post(UWM_PORTABLE_TRANSFER_PROGRESS, kTransferQueueDone, statusParam(status));
}

void CPCAppPortable::stopRunWriter() {
    if (runWriter_.joinable()) runWriter_.join();
}

void CPCAppPortable::sendAhead() {
    if (queue_.empty() || !manager_) return;
    const TransferEntry& next = queue_.front();
    // Only a plain send to the player whose source is there goes ahead; anything else waits
    // for its turn, where it is reported as always.
    if (next.sourceType != 1 || next.destinationType != 4 || !exists(next.source)) return;
    LONG size = 0;
    getFileSize(com::Bstr(next.source), &size);
    if (size == 0) return;
    TransferEntry entry = next;
    queue_.pop_front();
    if (FAILED(
            manager_->sendFileToDevice(com::Bstr(entry.source), com::Bstr(entry.destination), 0))) {
        queue_.push_front(std::move(entry));  // taken in its turn instead
        return;
    }
    ahead_ = std::move(entry);
}

bool CPCAppPortable::retrySendLater() {
    // Often enough that the send follows the listing's end closely, rarely enough that the
    // tries cost the window thread nothing (each answers at once).
    constexpr UINT kRetryMs = 200;
    const HWND window = window_.load();
    if (!window || !SetTimer(window, kPortableSendRetryTimer, kRetryMs, nullptr)) return false;
    sendWaiting_ = true;
    return true;
}

void CPCAppPortable::stopSendRetry() {
    if (!sendWaiting_) return;
    sendWaiting_ = false;
    if (const HWND window = window_.load()) KillTimer(window, kPortableSendRetryTimer);
}

void CPCAppPortable::retrySend() {
    if (!sendWaiting_) return;  // cancelled, or the run ended, while the timer was due
    stopSendRetry();
    processNextTransfer();
}

// An entry that ends without a copy: the end report comes from here.
void CPCAppPortable::endTransferNow(ULONG status) {
    running_ = false;
    lastCommand_ = kTransferBegin;
    lastStatus_ = status;
    post(UWM_PORTABLE_TRANSFER_STATUS, kTransferBegin, statusParam(status));
}

// ---- Reports ----

void CPCAppPortable::operationProgressStatus(LONG wParam, LONGLONG lParam) {
    if (wParam != 0) return;
    // The record lives for this call only: its values are kept, never its address.
    const auto* record =
        reinterpret_cast<const OperationStatusRecord*>(static_cast<std::intptr_t>(lParam));
    if (!record) return;
    takeCopyReport({record->kind, record->current, record->total, record->status});
}

void CPCAppPortable::takeCopyReport(const CopyReport& report) {
    bool wake = false;
    {
        std::lock_guard lock(reportsMutex_);
        // Progress waiting to be handled is replaced by newer progress; begin and end reports
        // keep their place, so a copy never waits on the user interface.
        if (report.kind == kOperationProgress && !reports_.empty() &&
            reports_.back().kind == kOperationProgress) {
            reports_.back() = report;
        } else {
            wake = reports_.empty();
            reports_.push_back(report);
        }
    }
    if (wake) post(UWM_PORTABLE_COPY_REPORTS);
}

void CPCAppPortable::drainCopyReports() {
    std::deque<CopyReport> reports;
    {
        std::lock_guard lock(reportsMutex_);
        reports.swap(reports_);
    }
    for (const CopyReport& report : reports)
        applyCopyReport(report);
}

void CPCAppPortable::applyCopyReport(const CopyReport& report) {
    switch (report.kind) {
        case kOperationBegin:
            fullReports_ = 0;
            completedBaseKb_ = transferredKb_;
            running_ = true;
            fileDoneKb_ = 0;
            lastStatus_ = 0;
            lastCommand_ = kTransferBegin;
            fireTransferProgress(kTransferBegin, 0);
            break;
        case kOperationProgress:
            lastStatus_ = report.status;
            lastCommand_ = kTransferProgress;
            fileSizeKb_ = static_cast<LONG>(report.size) / 1024;
            fileDoneKb_ = static_cast<LONG>(report.done) / 1024;
            transferredKb_ = completedBaseKb_ + fileDoneKb_;
            fireTransferProgress(kTransferProgress, report.status);
            // A device manager that forces each copy to the disk reports 100 % when the data
            // are written and again once they are on the disk. Once one is seen doing so, the
            // next file is sent at the first 100 %, to copy while this one is forced.
            if (report.size > 0 && report.done == report.size) {
                if (++fullReports_ >= 2) forcingManager_ = true;
                if (fullReports_ == 1 && forcingManager_ && running_ && !ahead_) sendAhead();
            }
            break;
        case kOperationEnd:
            running_ = false;
            lastStatus_ = report.status;
            endOfTransfer(lastCommand_, report.status);
            break;
        default:
            break;
    }
}

void CPCAppPortable::fireTransferProgress(LONG command, ULONG status) {
    const com::Bstr source(currentSource_), destination(currentDestination_);
    transferProgress_.call(self(), {com::Variant(status), com::Variant(command),
                                    com::Variant(currentSource_), com::Variant(currentDestination_),
                                    com::Variant(fileDoneKb_), com::Variant(fileSizeKb_),
                                    com::Variant(transferredKb_), com::Variant(totalQueuedKb_)});
    events.fire(DISPID_onTransferFileProgress, status, command, source, destination, fileDoneKb_,
                fileSizeKb_, transferredKb_, totalQueuedKb_);
    if (command == kTransferQueueDone) {
        lastCommand_ = 0;
        totalQueuedKb_ = 0;
    }
    if (status != 0 && (status & 0xFFFF) != 10) currentIndex_ = -1;
}

void CPCAppPortable::endOfTransfer(LONG command, ULONG status) {
    if (status != 0) fireTransferProgress(command, status);
    if (status != 0 && runFailure_ == 0) runFailure_ = status;
    if (status == 0 && current_ && manager_) {
        manager_->contentFileCopied(com::Bstr(current_->source), com::Bstr(current_->destination),
                                    current_->sourceType, current_->destinationType);
        current_.reset();
    }
    const bool cancelled = cancelledCopiesOut_ > 0;
    if (cancelled) --cancelledCopiesOut_;
    bool stops = status != 0 && !cancelled && !goesOn(status);
    if (stops && ahead_) {
        // The entry sent ahead is out: it ends first, and the queue stops after it.
        stopAfterAhead_ = true;
        current_.reset();
        processNextTransfer();
        return;
    }
    if (stopAfterAhead_ && !cancelled) {
        stopAfterAhead_ = false;
        stops = true;
    }
    // A fatal status stops here with the rest still queued (the next start resumes them); a
    // cancelled copy's end always leads on, to the queue-finished report.
    if (stops) {
        // With the player gone nothing can resume the run: it ends now, with its failure.
        LONG attached = 0;
        get_sessionIsAnyConnected(&attached);
        if (runOpen_ && !attached) finishRun(runFailure_, true);
        return;
    }
    current_.reset();
    processNextTransfer();
}

// ---- Copies on the PC ----

DWORD CPCAppPortable::pcCopyProgress(LARGE_INTEGER total, LARGE_INTEGER done, LARGE_INTEGER,
                                     LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID data) {
    auto* self = static_cast<CPCAppPortable*>(data);
    if (self->cancelPcCopy_) return PROGRESS_CANCEL;
    self->takeCopyReport({kOperationProgress, static_cast<UINT>(done.QuadPart),
                          static_cast<UINT>(total.QuadPart), 0});
    return PROGRESS_CONTINUE;
}

// One worker of the portable object copies; it reports as the device manager does.
void CPCAppPortable::startPcCopy(const std::u16string& source, const std::u16string& destination) {
    stopPcCopy();
    cancelPcCopy_ = false;
    copier_ = std::thread([this, source, destination] {
        takeCopyReport({kOperationBegin, 0, 0, 0});
        const BOOL copied = CopyFileExW(source.c_str(), destination.c_str(), pcCopyProgress, this,
                                        nullptr, COPY_FILE_FAIL_IF_EXISTS);
        const ULONG status = copied ? 0 : static_cast<ULONG>(HRESULT_FROM_WIN32(GetLastError()));
        takeCopyReport({kOperationEnd, 0, 0, status});
    });
}

void CPCAppPortable::stopPcCopy() {
    if (!copier_.joinable()) return;
    cancelPcCopy_ = true;
    copier_.join();
}

}  // namespace talmo::desk
