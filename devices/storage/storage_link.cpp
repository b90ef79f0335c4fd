// PCQsStorageLink7: the session, the parameters of the player, cancel and clean-up.
#include "storage_link.h"

#include <cstring>
#include <future>

#include "common/tag_server.h"
#include "music_item.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/mutex.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::devices {

namespace {

constexpr std::u16string_view kScript =
    uR"(HKCR
{
    QsStorageLink.PCQsStorageLink.1 = s 'PCQsStorageLink Class'
    {
        CLSID = s '{3B674187-BF98-4193-92CD-A4F85E25B551}'
    }
    QsStorageLink.PCQsStorageLink = s 'PCQsStorageLink Class'
    {
        CLSID = s '{3B674187-BF98-4193-92CD-A4F85E25B551}'
        CurVer = s 'QsStorageLink.PCQsStorageLink.1'
    }
    NoRemove CLSID
    {
        ForceRemove {3B674187-BF98-4193-92CD-A4F85E25B551} = s 'PCQsStorageLink Class'
        {
            ProgID = s 'QsStorageLink.PCQsStorageLink.1'
            VersionIndependentProgID = s 'QsStorageLink.PCQsStorageLink'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{D6130774-C9EB-4639-92B5-437B0DC06A2D}'
        }
    }
})";

// The module's string table (English).
constexpr std::u16string_view kStringModuleName = u"QsStorageLink";
constexpr std::u16string_view kStringContentListError =
    u"I had a problem while searching for your portable's music. See Help, 'Error Messages': "
    u"19,2.";

constexpr DWORD kWorkerWaitMs = 3000;

// Held by a connect's commit of the rows of copies an unplug cut off, across the managers.
std::mutex rowsLeftPendingMutex;

std::u16string trimmedRight(std::u16string s) {
    while (!s.empty() && s.back() == u' ')
        s.pop_back();
    return s;
}

}  // namespace

const std::u16string_view CPCQsStorageLink7::registryScript = kScript;

CPCQsStorageLink7::CPCQsStorageLink7()
    : setWritersMutex_(CreateMutexW(nullptr, FALSE, kSetWritersMutexName)) {
    (void)kStringModuleName;
}

void CPCQsStorageLink7::FinalRelease() {
    // The rows of the connect are committed before anything of the session goes.
    if (pendingRowsWorker_.joinable()) pendingRowsWorker_.join();
    stop_ = true;
    if (worker_) {
        // The running job uses this object: it is told to stop (its next record answers the
        // cancel) and waited for to its end, however long the row writing takes.
        worker_->wait(INFINITE);
        worker_.reset();
    }
    for (auto& w : finishing_)
        w->wait(INFINITE);
    finishing_.clear();
    // Copies whose data are written are forced and named before the object goes.
    stopFinisher();
    {
        std::lock_guard listLock(pendingListMutex_);
        closePendingList();
    }
    if (workingRunLocked_ && engine_) {
        engine_->closeDatabase();
        unlockSet();
        workingRunLocked_ = false;
    }
    closeWalkSearch();
    releaseEngine();
    tagServers_.clear();
    if (setWritersMutex_) CloseHandle(setWritersMutex_);
    setWritersMutex_ = nullptr;
}

void CPCQsStorageLink7::releaseEngine() {
    if (engine_) engine_->release();
    engine_ = nullptr;
    if (engineModule_) FreeLibrary(engineModule_);
    engineModule_ = nullptr;
}

// A commit of the set made without the provider's mutex would go unseen by the bridge's read of
// the volume, which keeps the set's bytes for its open while no other process held the mutex
// since: FAT keeps a file's change time to 2 s, and a rewrite in place of the same size keeps the
// file's identity. The mutex is taken after the engine's lock, as the bridge takes them.
bool CPCQsStorageLink7::lockSet(std::int32_t waitMs) {
    if (!engine_ || !engine_->lock(waitMs)) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_LOCK_VIOLATION);
        return false;
    }
    DWORD error = ERROR_INVALID_HANDLE;
    if (setWritersMutex_) {
        const DWORD w = WaitForSingleObject(setWritersMutex_,
                                            waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) return true;
        error = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
    }
    engine_->unlock();
    OutputDebugStringW((u"The player's database was not written: the lock its writers share (" +
                        std::u16string(kSetWritersMutexName) + u") could not be taken (error " +
                        talmo::toUtf16(std::to_string(error)) +
                        u"); another program may hold it. Try again once it has finished.")
                           .c_str());
    SetLastError(error);
    return false;
}

void CPCQsStorageLink7::unlockSet() {
    if (setWritersMutex_) ReleaseMutex(setWritersMutex_);
    if (engine_) engine_->unlock();
}

HRESULT CPCQsStorageLink7::setActiveDevice(BSTR activeDevice) {
    bool copiesWaiting = false;
    {
        auto lock = lockObject();
        if (SysStringLen(activeDevice) == 0) return S_FALSE;
        {
            std::lock_guard identity(identityMutex_);
            root_.assign(activeDevice, SysStringLen(activeDevice));
        }
        soundness_.reset();
        // Every write of this connection reads the player's volume first (the file layer's guard).
        std::u16string name, folder, full;
        if (getDatabaseLocation(name, folder, full)) talmo::devices::guardPlayerVolume(root_, full);
        // Known from the connect on, before any read or transfer takes the database.
        noteDatabaseCounts();
        const std::u16string list = pendingListPath();
        copiesWaiting =
            !list.empty() && GetFileAttributesW(list.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // Copies an unplug cut off from their rows get them now, before anything else is listed.
    if (copiesWaiting) startRowsLeftPending();
    return S_OK;
}

void CPCQsStorageLink7::startRowsLeftPending() {
    if (pendingRowsWorker_.joinable()) pendingRowsWorker_.join();
    pendingRowsHoldObject_ = true;
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    pendingRowsWorker_ = std::thread([this, holding = std::move(holding)]() mutable {
        // The one order of the two locks: the list's, then the object's (as updateDeviceDB and
        // a copy's end take them). Both stay held until the rows are committed.
        {
            std::lock_guard listLock(pendingListMutex_);
            auto lock = lockObject();
            holding.set_value();
            // Two managers of the process may connect the same player at once, now that a
            // connect does not wait for the commit: one commits the rows and takes their entries
            // off the list before the next reads it, as when the connects ran one after the
            // other. Taken last, and only here: whoever holds it waits for nothing of another
            // manager.
            std::lock_guard oneAtATime(rowsLeftPendingMutex);
            CoInitialize(nullptr);
            addRowsLeftPending();
            CoUninitialize();
            pendingRowsHoldObject_ = false;
        }
    });
    // Only the locks' taking is waited for: nothing else holds them at a connect.
    held.wait();
}

HRESULT CPCQsStorageLink7::setWMDMDeviceManager(IUnknown* manager) {
    if (!manager) return E_INVALIDARG;
    auto lock = lockObject();
    wmdm_ = manager;
    return S_OK;
}

HRESULT CPCQsStorageLink7::getDeviceName(BSTR* deviceName) {
    if (!deviceName) return E_POINTER;
    std::lock_guard identity(identityMutex_);
    *deviceName = com::Bstr(root_).detach();
    return S_OK;
}

HRESULT CPCQsStorageLink7::getConnectedDeviceCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT CPCQsStorageLink7::queryDeviceStatus(LONG* status) {
    if (!status) return E_POINTER;
    *status = operation_;
    return S_OK;
}

HRESULT CPCQsStorageLink7::getDeviceParameters(_DeviceParameters* params) {
    return com::comBoundary([&]() -> HRESULT {
        if (!params) return E_INVALIDARG;
        std::u16string node, root;
        {
            std::lock_guard identity(identityMutex_);
            node = nodeId_;
            root = root_;
        }
        PCRegistryUtils settings;
        std::u16string imagePath;
        if (settings.getFirmwareImagePath(node, imagePath))
            params->deviceFirmwareVersion = com::Bstr(firmwareVersionOf(root + imagePath)).detach();
        ULARGE_INTEGER available{}, total{}, free{};
        if (!root.empty() && GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) {
            params->totalDiskSpace = static_cast<UINT>(total.QuadPart / 1024);
            params->totalDiskFreeSpace = static_cast<UINT>(available.QuadPart / 1024);
        }
        // The database's counts need the engine, which a listing or a transfer holds for its
        // whole run: callers on the window thread (a connect, the room check before a send) do
        // not wait for that, and get the counts of the last read or commit instead. S_FALSE:
        // none were ever read (all zero). While a listing rebuilds the database those counts
        // are not what the player will hold: PDM_S_COUNTS_BEFORE_LISTING says so.
        if (auto lock = tryLockObject(); lock.owns_lock()) {
            if (engine_) recoverInterruptedCompaction();
            noteDatabaseCounts();
        }
        const DatabaseCounts counts = knownCounts();
        params->MaxDBRecordCount = static_cast<UINT>(counts.capacity);
        params->usedDBRecordCount = static_cast<UINT>(counts.used);
        params->deletedDBRecordCount = static_cast<UINT>(counts.deleted);
        if (counts.listing) return PDM_S_COUNTS_BEFORE_LISTING;
        return counts.known ? S_OK : S_FALSE;
    });
}

HRESULT CPCQsStorageLink7::getFormatSupport(VARIANT* formats, LONG* formatCount, VARIANT* mimes,
                                            LONG* mimeCount) {
    return com::comBoundary([&]() -> HRESULT {
        if (!formats || !formatCount || !mimes || !mimeCount) return E_POINTER;
        formats->vt = VT_BYREF | VT_I1;
        formats->byref = nullptr;
        mimes->vt = VT_BYREF | VT_I1;
        mimes->byref = nullptr;
        *formatCount = *mimeCount = 0;
        auto lock = lockObject();
        auto manager = com::ComPtr<IWMDeviceManager2>::from(wmdm_);
        if (!manager) return S_OK;
        // The player is the platform device named by the node's vendor and product.
        PCRegistryUtils settings;
        std::u16string vendor, product;
        settings.getVendorID(nodeId_, vendor);
        settings.getProductID(nodeId_, product);
        const std::u16string wanted = trimmedRight(vendor + u" " + product);
        com::ComPtr<IWMDMEnumDevice> devices;
        if (FAILED(manager->EnumDevices2(devices.put())) || !devices) return S_OK;
        for (;;) {
            com::ComPtr<IWMDMDevice> device;
            ULONG fetched = 0;
            if (devices->Next(1, device.put(), &fetched) != S_OK || fetched != 1) break;
            char16_t name[260] = {};
            if (FAILED(device->GetName(name, 260)) || wanted != name) continue;
            WAVEFORMATEX* f = nullptr;
            LPWSTR* m = nullptr;
            UINT nf = 0, nm = 0;
            if (FAILED(device->GetFormatSupport(&f, &nf, &m, &nm))) return E_FAIL;
            formats->byref = f;
            *formatCount = static_cast<LONG>(nf);
            mimes->byref = m;
            *mimeCount = static_cast<LONG>(nm);
            return S_OK;
        }
        return S_OK;
    });
}

HRESULT CPCQsStorageLink7::cancelCurrentOperation() {
    // Never takes the object's lock: it must reach a walk that holds it.
    stop_ = true;
    if (operation_ == 4 && worker_) worker_->wait(kWorkerWaitMs);
    return S_OK;
}

HRESULT CPCQsStorageLink7::cleanUp(LONG lcleanup) {
    if (lcleanup != 0) return S_OK;
    // Without the object lock: the worker may need it to finish its job.
    if (worker_) {
        // A worker still running after the wait is told to stop; the worker object keeps its
        // job state alive until the run ends (its destructor waits for it).
        if (worker_->wait(kWorkerWaitMs) != 0) worker_->terminate();
        worker_.reset();
    }
    // The copies still being forced end before the clean-up is done.
    waitCopiesFinished();
    return S_OK;
}

void CPCQsStorageLink7::reportContentListError() {
    com::setErrorInfo(static_cast<HRESULT>(0x80040065), kStringContentListError,
                      IID_IPortableDeviceMgr6, u"QsStorageLink.PCQsStorageLink.1");
}

IMetaDataRW6_CE001* CPCQsStorageLink7::tagServerFor(std::u16string_view path) {
    std::u16string ext(PCRegistryUtils::extensionOf(path));
    for (char16_t& c : ext)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (ext.empty()) return nullptr;
    auto it = tagServers_.find(ext);
    if (it != tagServers_.end()) return it->second.get();
    PCRegistryUtils settings;
    com::ComPtr<IMetaDataRW6_CE001> server;
    if (FAILED(createTagServer(settings, path, server.putVoid()))) return nullptr;
    return tagServers_.emplace(ext, server).first->second.get();
}

}  // namespace talmo::devices

TALMO_COM_MODULE(talmo::com::classEntry<talmo::devices::CPCQsStorageLink7>())

// For the programs of test builds alone: where a removal may end the process (see
// setDeletionStop).
extern "C" TALMO_API void QsStorageLinkSetDeletionStop(talmo::devices::DeletionStop stop) {
    talmo::devices::setDeletionStop(stop);
}
