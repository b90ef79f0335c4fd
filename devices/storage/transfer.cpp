// Copying a file to the player on the transfer worker, with status records and the file's row
// in the player's database; the folder clean-up and the deletions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/copy_temporary.h"
#include "music_item.h"
#include "safe_copy.h"
#include "storage_link.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/mdsp.h"
#include "win/mswmdm.h"
#include "win/volume_guard.h"

namespace talmo::devices {

// The busy answer of a hand-over is the platform's own code.
static_assert(PDM_E_BUSY == WMDM_E_BUSY);

namespace {

// The device command that tells the player's service provider that the suite is its client: the
// provider then leaves the player's database to this manager.
TALMO_DEFINE_GUID(kSuiteClientCommand, "{B677071D-ABFF-4DB4-ABD7-34FAF6117474}");

constexpr std::size_t kChunkLimit = 0x100000;
constexpr std::uint64_t kFatFileLimit = 0xFFFFFFFFull;
// How much of a copy is handed to the disk's writeback at a time.
constexpr std::uint64_t kWritebackStep = 8u << 20;
constexpr const char16_t* kTemporaryPrefix = kCopyTemporaryPrefix;

// The status of a write that failed: the player's lack of room is told as such.
// The status of a copy's write the player refused or failed: a volume that must be checked (the
// file layer's guard refused the write) is told as such, so that the user is sent to the repair.
UINT writeFailure() {
    switch (GetLastError()) {
        case ERROR_DISK_FULL:
            return static_cast<UINT>(PDM_E_PLAYER_FULL);
        case ERROR_DISK_CORRUPT:
            return static_cast<UINT>(PDM_E_VOLUME_NEEDS_CHECK);
        default:
            return static_cast<UINT>(PDM_E_SHORT_WRITE);
    }
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::u16string lowerAscii(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// Whether every name of the path after its drive is one a file may take on the player (no
// control character, none of < > : " | * ?): any other is refused at once rather than failing
// the copy at its end.
bool nameablePath(std::u16string_view path) {
    for (std::size_t i = 2; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'*' || c == u'?')
            return false;
    }
    return true;
}

// A path with a ".." or "." component, or outside the drive root.
bool insideRoot(const std::u16string& path, const std::u16string& root) {
    if (root.empty() || lowerAscii(path.substr(0, root.size())) != lowerAscii(root)) return false;
    std::size_t pos = root.size();
    while (pos <= path.size()) {
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string_view part(path.data() + pos, end - pos);
        if (part == u".." || part == u".") return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

// One plain copy handed to the worker.
struct CopyJob {
    CPCQsStorageLink7* manager;
    std::u16string source, destination;
    std::uint64_t size = 0;
    std::unique_ptr<PCSongRecord> record;
    bool updateDeviceDB = false;
    IStream* control = nullptr;  // the platform path: the folder's storage control, marshalled
    // A plain copy between its halves: the open files, the temporary name, the status so far.
    HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
    std::u16string temporary;
    UINT status = 0;
    bool foldersMade = false;
    std::uint64_t sequence = 0;  // the transfer's place in the order of events
    bool ready = false;          // handed to the finisher, and its last record is out
    bool listed = false;         // its entry in the list of waiting copies is on the disk
    std::string listedLine;      // ...as this line
    // Its row waits in the list kept on the player: a deferred copy to a player whose settings
    // place a database there. Decided before the copy, so that no copy is made only to fail.
    bool keepsList = false;
    std::string row;  // the row its library record gives, kept in the list with it
    // A song that takes a record in the player's song list: counted among the rows on their
    // way until its row is written or waits with the queue's copies, or the copy failed.
    std::atomic<int>* rowOnItsWay = nullptr;
    void rowSettled() {
        if (rowOnItsWay) --*std::exchange(rowOnItsWay, nullptr);
    }
    ~CopyJob() { rowSettled(); }
};

HRESULT CPCQsStorageLink7::statusRecord(std::uint64_t sequence, UINT kind, UINT current, UINT total,
                                        UINT status, INT recordIndex, const std::u16string& source,
                                        const std::u16string& destination, bool answersStop) {
    emitInOrder(sequence, false, [=, this] {
        fireOperationStatus(events, kOperationTransferToDevice, kind, current, total, source,
                            destination, status, recordIndex);
    });
    if (kind != kOperationEnd && answersStop && stop_.exchange(false)) return kCancelAnswer;
    return S_OK;
}

void CPCQsStorageLink7::removeEmptyFolders(const std::u16string& path) {
    if (path.size() < 4) return;
    PCRegistryUtils settings;
    std::u16string music;
    settings.getMusicFolder(nodeId_, music);
    std::u16string stop = root_ + music;
    if (!stop.empty() && stop.back() != u'\\') stop += u'\\';
    const std::size_t last = path.rfind(u'\\');
    if (last == std::u16string::npos || last < 2) return;
    std::u16string current = path.substr(0, last + 1);
    // Never the music folder, never the drive root; letter case does not tell folders apart.
    while (current.size() > 3 && lowerAscii(current) != lowerAscii(stop) &&
           lowerAscii(current.substr(0, root_.size())) == lowerAscii(root_)) {
        WIN32_FIND_DATAW found;
        const std::u16string pattern = current + u"*";
        bool empty = true;
        HANDLE h = FindFirstFileW(pattern.c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string_view name = found.cFileName;
                if (name != u"." && name != u"..") empty = false;
            } while (empty && FindNextFileW(h, &found));
            FindClose(h);
        }
        if (!empty) return;
        const std::u16string folder = current.substr(0, current.size() - 1);
        if (!RemoveDirectoryW(folder.c_str())) return;
        const std::size_t up = folder.rfind(u'\\');
        if (up == std::u16string::npos) return;
        current = folder.substr(0, up + 1);
    }
}

HRESULT CPCQsStorageLink7::addContentToDevice(VARIANT* musicItem, BSTR sourceFile, BSTR destFile,
                                              LONG updateDeviceDB) {
    return com::comBoundary([&]() -> HRESULT {
        // A listing holds the object for its whole walk, and the connect's rows of copies an
        // unplug cut off for their commit: the caller (the window thread handing over the next
        // file) is told at once and hands the copy over again after it. Anything else holding
        // the object ends soon and is waited for.
        auto lock = tryLockObject();
        if (!lock.owns_lock()) {
            if (listingHoldsObject_ || pendingRowsHoldObject_) return PDM_E_BUSY;
            lock.lock();
        }
        // One transfer at a time: the running one is left alone. A worker whose copy has ended
        // may still be returning from its last event (a client that starts the next copy on
        // transferFileDone calls in just then, perhaps from that very event): it is set aside
        // until its thread ends, and the next copy gets a worker of its own.
        if (operation_ == 4) return E_FAIL;
        // Nothing goes to a player whose database is only read until its volume is checked.
        if (volumeNeedsCheck()) return PDM_E_VOLUME_NEEDS_CHECK;
        if (worker_ && worker_->wait(0) == PCWT_TIMEOUT) finishing_.push_back(std::move(worker_));
        std::erase_if(finishing_, [](const std::unique_ptr<PCWorkerThread>& w) {
            return w->wait(0) != PCWT_TIMEOUT;
        });
        stop_ = false;
        operation_ = 4;
        auto job = std::make_unique<CopyJob>();
        job->manager = this;
        job->updateDeviceDB = updateDeviceDB != 0;
        if (updateDeviceDB && musicItem && musicItem->vt == (VT_BYREF | VT_I1) &&
            musicItem->byref) {
            job->record = std::make_unique<PCSongRecord>();
            job->record->copyFrom(*static_cast<const PCSongRecord*>(musicItem->byref));
        }
        auto fail = [&](HRESULT hr) {
            operation_ = 0;
            return hr;
        };
        if (!platformListed_) findPlayerInPlatform();
        if (SysStringLen(sourceFile) == 0) return fail(E_INVALIDARG);
        job->source.assign(sourceFile, SysStringLen(sourceFile));
        HANDLE h = CreateFileW(job->source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(E_INVALIDARG);
        LARGE_INTEGER size{};
        const BOOL sized = GetFileSizeEx(h, &size);
        CloseHandle(h);
        if (!sized) return fail(E_INVALIDARG);
        job->size = static_cast<std::uint64_t>(size.QuadPart);
        if (SysStringLen(destFile) == 0) return fail(E_INVALIDARG);
        job->destination.assign(destFile, SysStringLen(destFile));
        if (!insideRoot(job->destination, root_) || !nameablePath(job->destination))
            return fail(E_INVALIDARG);
        // A song the player's song list has no room to record is not copied: the player would
        // never show it.
        PCRegistryUtils settings;
        std::u16string audio;
        settings.getSupportedAudioFormats(audio);
        if (engine_ && extensionListed(job->destination, audio)) {
            if (!songListHasRoom()) return fail(PDM_E_DATABASE_FULL);
            ++rowsOnTheirWay_;
            job->rowOnItsWay = &rowsOnTheirWay_;
        }
        // A model without a database folder has nowhere to keep the list: its copies go
        // without an entry in it.
        job->keepsList = !job->updateDeviceDB && !pendingListPath().empty();
        // The library's record of a song gives the row the queue's end would write; an unplug
        // before it must not leave a row made from the file's own tags instead.
        if (job->keepsList && musicItem && musicItem->vt == (VT_BYREF | VT_I1) &&
            musicItem->byref &&
            *static_cast<const std::uint32_t*>(musicItem->byref) == kRecordKindSong) {
            if (extensionListed(job->destination, audio))
                job->row = pendingRowOf(*static_cast<const PCSongRecord*>(musicItem->byref),
                                        job->destination);
        }

        if (lowerAscii(std::u16string(PCRegistryUtils::extensionOf(job->source))) == u".wma") {
            bool isProtected = false;
            if (job->record) {
                isProtected = job->record->kind() == kRecordKindSong &&
                              job->record->getString(kSongDRM) == u"TRUE";
            } else if (IMetaDataRW6_CE001* server = tagServerFor(job->source)) {
                com::Variant item;
                if (SUCCEEDED(server->readMetaData(com::Bstr(job->source), &item)) &&
                    com::variantArrayCount(item) > 20) {
                    const VARIANT* drm = com::variantArrayElement(item, tags::MusicItem::drm);
                    isProtected = drm && drm->vt == VT_BSTR && drm->bstrVal &&
                                  std::u16string_view(drm->bstrVal) == u"TRUE";
                }
            }
            if (exists(job->destination)) {
                SetFileAttributesW(job->destination.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(job->destination.c_str());
            }
            if (isProtected) {
                // The platform stores a protected file, through the storage control of the
                // destination folder, handed to the worker.
                com::ComPtr<IWMDMStorageControl2> control;
                if (!platformFolder(job->destination, control) ||
                    FAILED(CoMarshalInterThreadInterfaceInStream(IID_IWMDMStorageControl2,
                                                                 control.get(), &job->control))) {
                    removeEmptyFolders(job->destination);
                    const UINT total = static_cast<UINT>(job->size);
                    job->sequence = nextSequence();
                    statusRecord(job->sequence, kOperationEnd, total, total,
                                 static_cast<UINT>(PDM_E_DESTINATION), lastRecordIndex_,
                                 job->source, job->destination);
                    emitInOrder(job->sequence, true, [] {});
                    return fail(E_FAIL);
                }
                return startJob(std::move(job), &CPCQsStorageLink7::insertProtectedFileJob);
            }
        }
        return startJob(std::move(job), &CPCQsStorageLink7::copyFileJob);
    });
}

HRESULT CPCQsStorageLink7::startJob(std::unique_ptr<CopyJob> job, void (*routine)(void*)) {
    if (!worker_) worker_ = std::make_unique<PCWorkerThread>();
    CopyJob* raw = job.release();
    raw->sequence = nextSequence();
    const std::uint64_t sequence = raw->sequence;
    if (worker_->create(routine, raw, FALSE) != PCWT_OK) {
        if (raw->control) raw->control->Release();
        delete raw;
        emitInOrder(sequence, true, [] {});  // it has no events: the next one's go out
        operation_ = 0;
        return E_FAIL;
    }
    const DWORD priority = 65;
    worker_->setPriority(&priority);
    return S_OK;
}

bool CPCQsStorageLink7::listPendingCopy(CopyJob& job) {
    // The list of waiting copies is forced to the disk without the object's lock: a caller of
    // the manager (the window thread sending the next file) never waits for the disk.
    std::u16string list;
    std::string line;
    {
        auto lock = lockObject();
        list = pendingListPath();
        line = pendingLine(job.destination, job.size, job.row);
    }
    job.listed = keepPendingCopy(list, line);
    if (job.listed) job.listedLine = line;
    return job.listed;
}

// The row of a copied file, or its place in the pending list; a file that cannot have its row is
// removed again (`created`: the file is this transfer's own).
void CPCQsStorageLink7::writeCopyRow(CopyJob& job, UINT& status, bool created) {
    const std::u16string& dest = job.destination;
    auto discard = [&] {
        if (!created) return;
        SetFileAttributesW(dest.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (DeleteFileW(dest.c_str())) removeEmptyFolders(dest);
    };
    if (!status && !job.updateDeviceDB) {
        std::lock_guard listLock(pendingListMutex_);
        // A copy the list does not hold would be reported done with a row that no unplug
        // keeps: it is a failure, as on the plain path.
        if (job.keepsList && !job.listed && !listPendingCopy(job)) {
            status = writeFailure();
            auto lock = lockObject();
            discard();
            job.rowSettled();
            return;
        }
        auto lock = lockObject();
        pendingCopies_.push_back(dest);
        job.rowSettled();
        return;
    }
    {
        auto lock = lockObject();
        if (status) {
            discard();
        } else if (!job.record || !engine_) {
            if (!job.record) discard();
            status = static_cast<UINT>(PDM_E_NO_DB_ROW);
        } else {
            const bool locked = lockSet(-1);
            std::int32_t index = -1;
            bool written = false;
            if (locked && openDeviceDatabase(true)) {
                bool changed = false;
                written = appendRecordFor(
                              dest,
                              [&](PCMirrorBookRecord* r) {
                                  return fillRecordFromSongRecord(*job.record, r, dest);
                              },
                              index, changed) &&
                          index >= 0;
                if (changed && (!engine_->saveHeader() || !engine_->saveIndexes())) written = false;
                closeDatabase();
            }
            if (locked) unlockSet();
            if (written) {
                lastRecordIndex_ = index;
            } else {
                discard();
                status = static_cast<UINT>(PDM_E_NO_DB_ROW);
            }
        }
        job.rowSettled();
    }
}

// ---- the platform path ---------------------------------------------------------------------

void CPCQsStorageLink7::findPlayerInPlatform() {
    platformListed_ = true;
    auto manager = com::ComPtr<IWMDeviceManager2>::from(wmdm_);
    if (!manager) return;
    com::ComPtr<IWMDMEnumDevice> devices;
    if (FAILED(manager->EnumDevices2(devices.put())) || !devices) return;
    PCRegistryUtils settings;
    std::u16string vendor, product;
    settings.getVendorID(nodeId_, vendor);
    settings.getProductID(nodeId_, product);
    std::u16string wanted = vendor + u" " + product;
    while (!wanted.empty() && wanted.back() == u' ')
        wanted.pop_back();
    for (;;) {
        com::ComPtr<IWMDMDevice> device;
        ULONG fetched = 0;
        if (devices->Next(1, device.put(), &fetched) != S_OK || fetched != 1) break;
        char16_t name[260] = {};
        if (FAILED(device->GetName(name, 260)) || wanted != name) continue;
        // Sent before the storages are asked for; a device that refuses it (the layer's own
        // mass-storage device) is used as it is.
        OPAQUECOMMAND command{};
        command.guidCommand = kSuiteClientCommand;
        command.pData = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(GUID)));
        if (command.pData) {
            std::memcpy(command.pData, &kSuiteClientCommand, sizeof(GUID));
            command.dwDataLen = sizeof(GUID);
            device->SendOpaqueCommand(&command);
            CoTaskMemFree(command.pData);
        }
        com::ComPtr<IWMDMEnumStorage> storages;
        com::ComPtr<IWMDMStorage> root;
        ULONG got = 0;
        if (SUCCEEDED(device->EnumStorage(storages.put())) && storages)
            storages->Next(1, root.put(), &got);
        platformDevices_.push_back({device, got == 1 ? root : nullptr});
    }
}

bool CPCQsStorageLink7::platformFolder(const std::u16string& destination,
                                       com::ComPtr<IWMDMStorageControl2>& control) {
    if (platformDevices_.empty() || !platformDevices_.front().root) return false;
    auto folder = com::ComPtr<IWMDMStorage2>::from(platformDevices_.front().root);
    // Each folder name between the drive and the file name, looked up in turn.
    const std::size_t last = destination.rfind(u'\\');
    if (!folder || last == std::u16string::npos || last < 2) return false;
    for (std::size_t pos = destination.find(u'\\') + 1; pos < last;) {
        const std::size_t end = destination.find(u'\\', pos);
        const std::u16string name = destination.substr(pos, end - pos);
        com::ComPtr<IWMDMStorage> child;
        if (FAILED(folder->GetStorage(name.c_str(), child.put())) || !child) return false;
        folder = com::ComPtr<IWMDMStorage2>::from(child);
        if (!folder) return false;
        pos = end + 1;
    }
    control = com::ComPtr<IWMDMStorageControl2>::from(folder);
    return static_cast<bool>(control);
}

// The platform's progress, turned into the transfer's status records. It lives until its last
// reference goes.
class TransferProgress final : public IWMDMProgress2 {
  public:
    TransferProgress(CPCQsStorageLink7* manager, const CopyJob* job)
        : manager_(manager), job_(job) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMDMProgress) ||
            IsEqualGUID(riid, IID_IWMDMProgress2)) {
            *ppv = static_cast<IWMDMProgress2*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }
    HRESULT Begin(DWORD estimate) override {
        estimate_ = estimate;
        return manager_->transferRecord(kOperationBegin, 0, estimate_, 0, *job_);
    }
    HRESULT Progress(DWORD ticks) override {
        return manager_->transferRecord(kOperationProgress, ticks, estimate_, 0, *job_);
    }
    HRESULT End() override { return S_OK; }
    HRESULT End2(HRESULT result) override {
        manager_->transferRecord(kOperationEnd, estimate_, estimate_, static_cast<UINT>(result),
                                 *job_);
        return S_OK;
    }

  private:
    ~TransferProgress() = default;
    std::atomic<ULONG> refs_{0};
    CPCQsStorageLink7* manager_;
    const CopyJob* job_;
    DWORD estimate_ = 0;
};

HRESULT CPCQsStorageLink7::transferRecord(UINT kind, UINT current, UINT total, UINT status,
                                          const CopyJob& job) {
    return statusRecord(job.sequence, kind, current, total, status, lastRecordIndex_, job.source,
                        job.destination);
}

void CPCQsStorageLink7::insertProtectedFileJob(void* argument) {
    std::unique_ptr<CopyJob> job(static_cast<CopyJob*>(argument));
    CoInitialize(nullptr);
    job->manager->runProtectedInsert(*job);
    CoUninitialize();
}

void CPCQsStorageLink7::runProtectedInsert(CopyJob& job) {
    com::ComPtr<IWMDMProgress2> progress;
    progress.attach(new TransferProgress(this, &job));
    progress->AddRef();
    com::ComPtr<IWMDMStorageControl2> control;
    if (job.control)
        CoGetInterfaceAndReleaseStream(job.control, IID_IWMDMStorageControl2, control.putVoid());
    job.control = nullptr;
    const UINT total = static_cast<UINT>(job.size);
    UINT status = 0;
    bool written = false;
    std::u16string name = job.destination.substr(job.destination.rfind(u'\\') + 1);
    if (!control) {
        status = static_cast<UINT>(PDM_E_DESTINATION);
    } else if (!exists(job.source)) {
        status = static_cast<UINT>(PDM_E_SOURCE_MISSING);
    } else {
        std::u16string source = job.source;
        com::ComPtr<IWMDMStorage> made;
        const HRESULT hr = control->Insert2(
            WMDM_MODE_BLOCK | WMDM_CONTENT_FILE | WMDM_STORAGECONTROL_INSERTINTO |
                WMDM_FILE_CREATE_OVERWRITE,
            source.data(), name.data(), nullptr, progress.get(), nullptr, made.put());
        if (hr == WMDM_E_USER_CANCELLED) {
            // Stopped by its progress: the platform's End2 has told it, and nothing was made.
        } else if (FAILED(hr)) {
            // A failure the table does not name is still a failure, never a success.
            const HRESULT mapped = platformInsertStatus(hr);
            status = static_cast<UINT>(mapped ? mapped : PDM_E_SHORT_WRITE);
        } else {
            written = true;
            if (exists(job.destination))
                SetFileAttributesW(job.destination.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
    control = nullptr;
    // The platform's End2 made the end record of the insert; the row follows it.
    if (written) writeCopyRow(job, status, true);
    if (status) transferRecord(kOperationEnd, total, total, status, job);
    operation_ = 0;
    // Whatever the platform reported, this transfer is over: the next one's events go out.
    emitInOrder(job.sequence, true, [this] { fireEvent(events, DISPID_transferFileDone); });
}

void CPCQsStorageLink7::copyFileJob(void* argument) {
    std::unique_ptr<CopyJob> job(static_cast<CopyJob*>(argument));
    CoInitialize(nullptr);
    CPCQsStorageLink7* manager = job->manager;
    manager->runCopy(std::move(job));
    CoUninitialize();
}

void CPCQsStorageLink7::runCopy(std::unique_ptr<CopyJob> owned) {
    CopyJob& job = *owned;
    const UINT total = static_cast<UINT>(job.size);
    const std::u16string& dest = job.destination;
    auto record = [&](UINT kind, UINT current, UINT status = 0) {
        return transferRecord(kind, current, total, status, job);
    };
    record(kOperationBegin, 0);
    UINT& status = job.status;

    // A file the volume cannot hold fails before anything is written, with that cause.
    ULARGE_INTEGER available{}, all{}, free{};
    char16_t fsName[32] = {};
    const std::u16string drive = dest.substr(0, 3);
    if (GetDiskFreeSpaceExW(drive.c_str(), &available, &all, &free) &&
        job.size > available.QuadPart)
        status = static_cast<UINT>(PDM_E_PLAYER_FULL);
    else if (GetVolumeInformationW(drive.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fsName,
                                   32) &&
             std::u16string_view(fsName).starts_with(u"FAT") && job.size > kFatFileLimit)
        status = static_cast<UINT>(PDM_E_SHORT_WRITE);

    job.foldersMade = !status;
    if (!status && !createFoldersOf(dest)) {
        const bool mustBeChecked = GetLastError() == ERROR_DISK_CORRUPT;
        removeEmptyFolders(dest);
        operation_ = 0;
        record(kOperationEnd, total,
               static_cast<UINT>(mustBeChecked ? PDM_E_VOLUME_NEEDS_CHECK : PDM_E_DESTINATION));
        emitInOrder(job.sequence, true, [] {});  // no done event here: the end is its last
        return;
    }

    // The copy is written under a temporary name of its folder and takes its own name only once
    // it is on the disk: a copy cut short never stands under a name the player lists.
    if (!status) {
        job.in = CreateFileW(job.source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (job.in == INVALID_HANDLE_VALUE) status = static_cast<UINT>(PDM_E_SOURCE_MISSING);
    }
    if (!status) {
        job.temporary = beginCopyTemporary(dest);
        if (!job.temporary.empty())
            job.out =
                CreateFileW(job.temporary.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (job.out == INVALID_HANDLE_VALUE) status = writeFailure();
    }

    std::uint64_t copied = 0;
    bool lastRecordDue = false;
    if (!status && job.size > 0) {
        const std::size_t chunk = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::trunc(static_cast<double>(job.size) * 0.39)), 1,
            kChunkLimit);
        // One percent with the 0.01 held in single precision: 10 bytes in 3-byte chunks report
        // 30, 60, 90 and 100.
        const double onePercent = static_cast<double>(job.size) * static_cast<double>(0.01f);
        std::int64_t lastPercent = 0;
        std::uint64_t writtenBack = 0;
        while (copied < job.size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, job.size - copied));
            const long long got = talmo::fs::copyFileData(job.in, job.out, want);
            if (got < 0) {
                status = writeFailure();
                break;
            }
            if (got == 0) {
                status = static_cast<UINT>(PDM_E_SOURCE_MISSING);
                break;
            }
            copied += static_cast<std::uint64_t>(got);
            // The data start on their way to the disk as the copy goes, so that the flush at
            // the end finds little left to write.
            if (copied - writtenBack >= kWritebackStep || copied == job.size) {
                talmo::fs::startFileWriteback(job.out, writtenBack, copied - writtenBack);
                writtenBack = copied;
            }
            const auto percent =
                static_cast<std::int64_t>(static_cast<double>(copied) / onePercent);
            // The record of the last chunk goes out once the copy is handed on (below).
            if (percent > lastPercent && copied == job.size) {
                lastRecordDue = true;
                break;
            }
            if (percent > lastPercent) {
                if (record(kOperationProgress, static_cast<UINT>(copied)) == kCancelAnswer) {
                    status = static_cast<UINT>(PDM_E_CANCELLED);
                    break;
                }
                lastPercent = percent;
            }
        }
        if (!status && copied != job.size) status = static_cast<UINT>(PDM_E_SHORT_WRITE);
    }
    if (!status) {
        // The data are written: the flush, the name and the end record follow on the
        // finisher, in the order of the copies, while the next copy may already run. The next
        // copy is taken (operation 0) before the last chunk's record goes out, so that a client
        // may send the next file as soon as it hears the copy is at 100 %.
        CopyJob* handed = nullptr;
        {
            std::lock_guard lock(finishMutex_);
            if (!finisher_) {
                auto finisher = std::make_unique<PCWorkerThread>();
                if (finisher->create(&CPCQsStorageLink7::finisherJob, this, FALSE) == PCWT_OK)
                    finisher_ = std::move(finisher);
            }
            if (finisher_) {
                handed = owned.release();
                toFinish_.push_back(handed);
            }
        }
        if (handed) {
            operation_ = 0;
            // Past the point of a stop: a stop asked now is left for the next copy.
            if (lastRecordDue)
                statusRecord(job.sequence, kOperationProgress, total, total, 0, lastRecordIndex_,
                             job.source, dest, false);
            {
                std::lock_guard lock(finishMutex_);
                handed->ready = true;
            }
            finishChanged_.notify_all();
            return;
        }
    }
    if (lastRecordDue && record(kOperationProgress, total) == kCancelAnswer)
        status = static_cast<UINT>(PDM_E_CANCELLED);
    finishCopy(job, true);
}

void CPCQsStorageLink7::finishCopy(CopyJob& job, bool releaseOperation) {
    const UINT total = static_cast<UINT>(job.size);
    UINT& status = job.status;
    // The data reach the player before the copy takes its name and is reported done.
    if (!status && !talmo::fs::flushFileData(job.out)) status = writeFailure();
    if (job.in != INVALID_HANDLE_VALUE) CloseHandle(job.in);
    if (job.out != INVALID_HANDLE_VALUE) CloseHandle(job.out);
    job.in = job.out = INVALID_HANDLE_VALUE;
    // A copy whose row waits for the queue's end is listed before it takes its name: an unplug
    // at any point leaves no file under its name that is reported done but neither listed nor
    // given a row.
    if (!status && job.keepsList) {
        std::lock_guard listLock(pendingListMutex_);
        if (!listPendingCopy(job)) status = writeFailure();
    }
    // A move written through may fail in its forcing, the file moved already: the copy fails
    // all the same, but its song stands whole under its name (its data were forced first).
    bool named = false;
    if (!status && !MoveFileExW(job.temporary.c_str(), job.destination.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        status = writeFailure();
        const DWORD cause = GetLastError();
        named = !exists(job.temporary) && exists(job.destination);
        SetLastError(cause);
    }
    // One that took its name keeps its entry in the list of waiting copies: it is what gives
    // the song its row at the next connection.
    if (status && !named) {
        if (!job.temporary.empty()) DeleteFileW(job.temporary.c_str());
        if (job.foldersMade) removeEmptyFolders(job.destination);
        // Listed, then failed after all: its entry goes again, as the copy never took its name.
        if (job.listed) {
            std::lock_guard listLock(pendingListMutex_);
            const DWORD cause = GetLastError();
            unlistPendingCopy(pendingListPath(), job.listedLine);
            job.listed = false;
            SetLastError(cause);
        }
    }
    if (!job.temporary.empty()) endCopyTemporary(job.temporary);

    if (!status) transferRecord(kOperationProgress, total, total, 0, job);
    // Only a file this copy made is removed again.
    writeCopyRow(job, status, !status);
    // The copy's work on the player is over: a client that sends the next file as soon as it
    // hears the end (from that very event) finds the manager free. Its events wait for ours.
    if (releaseOperation) operation_ = 0;
    transferRecord(kOperationEnd, total, total, status, job);
    // Its last event: the next copy's events may follow.
    emitInOrder(job.sequence, true, [this] { fireEvent(events, DISPID_transferFileDone); });
}

void CPCQsStorageLink7::finisherJob(void* manager) {
    CoInitialize(nullptr);
    static_cast<CPCQsStorageLink7*>(manager)->finisherLoop();
    CoUninitialize();
}

void CPCQsStorageLink7::finisherLoop() {
    for (;;) {
        std::unique_ptr<CopyJob> job;
        {
            std::unique_lock lock(finishMutex_);
            finishChanged_.wait(lock, [&] {
                return (!toFinish_.empty() && toFinish_.front()->ready) ||
                       (finisherStop_ && toFinish_.empty());
            });
            if (toFinish_.empty()) return;
            job.reset(toFinish_.front());
            toFinish_.pop_front();
            ++beingFinished_;
        }
        finishCopy(*job);
        job.reset();
        {
            std::lock_guard lock(finishMutex_);
            --beingFinished_;
        }
        finishChanged_.notify_all();
    }
}

void CPCQsStorageLink7::stopFinisher() {
    waitCopiesFinished();
    {
        std::lock_guard lock(finishMutex_);
        finisherStop_ = true;
    }
    finishChanged_.notify_all();
    if (finisher_) finisher_->wait(INFINITE);
    finisher_.reset();
    std::lock_guard lock(finishMutex_);
    finisherStop_ = false;
}

std::uint64_t CPCQsStorageLink7::nextSequence() {
    std::lock_guard lock(finishMutex_);
    return ++sequences_;
}

void CPCQsStorageLink7::waitCopiesFinished() {
    std::unique_lock lock(finishMutex_);
    finishChanged_.wait(lock, [&] {
        return toFinish_.empty() && beingFinished_ == 0 && heldEvents_.empty() && !draining_;
    });
}

void CPCQsStorageLink7::emitInOrder(std::uint64_t sequence, bool end, std::function<void()> fire) {
    std::unique_lock lock(finishMutex_);
    // The events of a copy wait until every copy before it has had its end record; one thread
    // at a time fires, and it fires what it let wait too.
    if (draining_ || sequence > ended_ + 1) {
        heldEvents_.push_back({sequence, end, std::move(fire)});
        return;
    }
    draining_ = true;
    for (;;) {
        lock.unlock();
        fire();
        lock.lock();
        if (end && sequence > ended_) ended_ = sequence;
        auto next = std::find_if(heldEvents_.begin(), heldEvents_.end(),
                                 [&](const HeldEvent& e) { return e.sequence <= ended_ + 1; });
        if (next == heldEvents_.end()) break;
        sequence = next->sequence;
        end = next->end;
        fire = std::move(next->fire);
        heldEvents_.erase(next);
    }
    draining_ = false;
    lock.unlock();
    finishChanged_.notify_all();
}

bool CPCQsStorageLink7::isCopyTemporary(std::u16string_view name) {
    return IsCopyTemporaryName(name);
}

std::u16string CPCQsStorageLink7::beginCopyTemporary(const std::u16string& destination) {
    const std::u16string folder = destination.substr(0, destination.rfind(u'\\') + 1);
    char16_t name[MAX_PATH] = {};
    // Made and remembered under one lock, so that a listing never takes it for a stale one.
    std::lock_guard lock(temporaryMutex_);
    if (!GetTempFileNameW(folder.c_str(), kTemporaryPrefix, 0, name)) return {};
    copyTemporaries_.push_back(lowerAscii(name));
    return name;
}

void CPCQsStorageLink7::endCopyTemporary(const std::u16string& temporary) {
    std::lock_guard lock(temporaryMutex_);
    std::erase(copyTemporaries_, lowerAscii(temporary));
}

void CPCQsStorageLink7::removeStaleTemporary(const std::u16string& path) {
    std::lock_guard lock(temporaryMutex_);
    // A copy of ours is writing it.
    if (std::find(copyTemporaries_.begin(), copyTemporaries_.end(), lowerAscii(path)) !=
        copyTemporaries_.end())
        return;
    // Only a file of the player itself: never one that a link on the way leads to.
    if (!talmo::fs::staysInside(path, root_)) return;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

}  // namespace talmo::devices
