// The portable device session: the player's device manager taken from the tracker on a connect,
// its events passed on, the player's database read into the library, the walk of the player
// (crawlPortable), the disconnect, and the thin forwarders to the device manager.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bstr_text.h"
#include "content_manager.h"
#include "contract/portable_device_mgr.h"
#include "plug_watcher.h"
#include "records.h"
#include "win/thread.h"
#include "win/utf.h"
#include "win/window.h"

namespace talmo::catalog {

namespace {

constexpr DWORD kBelowNormal = 20;

constexpr const char16_t* kAttachWindowClass = u"PCContentMgr6AttachWnd";
constexpr UINT kMsgConnectAttached = WM_APP + 1;
constexpr UINT kMsgDepartureDone = WM_APP + 2;
std::mutex g_attachClassMutex;
int g_attachWindows = 0;

// Frees a content list the device manager handed out: its records and its block.
void freeContentList(VARIANT& list) {
    if (list.vt != VT_EMPTY && list.byref) {
        for (const void* entry : deviceContentEntries(list.byref))
            CoTaskMemFree(const_cast<void*>(entry));
        CoTaskMemFree(list.byref);
    }
    list.vt = VT_EMPTY;
    list.byref = nullptr;
}

// Frees what getDeviceParameters allocated into a record the caller supplied.
void freeDeviceParameters(_DeviceParameters& p) {
    SysFreeString(p.friendlyName);
    SysFreeString(p.deviceModelName);
    SysFreeString(p.deviceFirmwareVersion);
    SysFreeString(p.deviceVendorExtension);
    CoTaskMemFree(p.pformatsSupported);
}

char16_t upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

struct CPCContentMgr6::SessionRun {
    CPCContentMgr6* self;
    com::ComPtr<IPortableDeviceMgr6> manager;  // the worker's own reference
    std::u16string target, formats;
};

void CPCContentMgr6::onConnect(const std::u16string& drive) {
    // The exit is stopping the session: no read starts.
    if (exiting_) return;
    // The departed player's rows go before the next one's are read.
    if (departing_) {
        connectAfterDeparture_ = drive;
        return;
    }
    if (!deviceManager_ && tracker_) {
        com::ComPtr<IUnknown> unknown;
        com::ComPtr<IPortableDeviceMgr6> manager;
        if (SUCCEEDED(tracker_->getPortableDevMgr(unknown.put())) && unknown)
            unknown->QueryInterface(IID_IPortableDeviceMgr6, manager.putVoid());
        setDeviceManager(std::move(manager));
        if (deviceManager_) {
            deviceSink_ = com::DispatchSink::create(DIID__IPortableDeviceMgr6Events);
            deviceSink_->on(DISPID_operationProgressStatus, [this](com::DispatchArgs& a) {
                onDeviceProgress(a.toLong(0), a[1]);
                return S_OK;
            });
            deviceSink_->on(DISPID_mtpCommandStatus, [this](com::DispatchArgs& a) {
                events.fire(DISPID_cmMtpCommandStatus, a.toLong(0));
                return S_OK;
            });
            deviceSink_->on(DISPID_portableCrawlStatus, [this](com::DispatchArgs& a) {
                events.fire(DISPID_portableDiskCrawlStatus, a.toLong(0), com::Bstr(a.toString(1)),
                            a.toLong(2));
                return S_OK;
            });
            deviceSink_->on(DISPID_portableCrawlDone, [this](com::DispatchArgs&) {
                // A read of this session reports its own end once the rows are stored: the
                // manager's listing ending first is no end for the client.
                if (deviceRead_ == 0) events.fire(DISPID_portableDiskCrawlDone);
                return S_OK;
            });
            deviceSink_->on(DISPID_portableDeleteStatus, [this](com::DispatchArgs& a) {
                events.fire(DISPID_cmPortableDeleteStatus, com::Bstr(a.toString(0)), a.toLong(1));
                return S_OK;
            });
            deviceSink_->advise(deviceManager_.get());
        }
    }
    {
        std::lock_guard lock(stateMutex_);
        connectedDrive_ = drive;
    }
    deviceRead_ = 1;
    stopReads_ = false;
    if (database_) database_->resetCancel();
    if (!connectionWorker_) connectionWorker_ = std::make_unique<PCWorkerThread>();
    auto* run = new SessionRun{this, deviceManager_, {}, {}};
    if (connectionWorker_->create(&connectionReadRun, run, FALSE) != PCWT_OK) {
        delete run;
        deviceRead_ = 0;
        return;
    }
    connectionWorker_->setPriority(&kBelowNormal);
}

bool CPCContentMgr6::makeAttachWindow() {
    if (attachWindow_) return true;
    {
        std::lock_guard lock(g_attachClassMutex);
        if (g_attachWindows == 0) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &CPCContentMgr6::attachWindowProc;
            wc.lpszClassName = kAttachWindowClass;
            RegisterClassW(&wc);
        }
        attachWindow_ = CreateWindowExW(0, kAttachWindowClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
        if (!attachWindow_) {
            if (g_attachWindows == 0) UnregisterClassW(kAttachWindowClass, nullptr);
            return false;
        }
        ++g_attachWindows;
    }
    SetWindowLongPtrW(attachWindow_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return true;
}

void CPCContentMgr6::postConnectOfAttachedPlayer() {
    LONG connected = 0;
    if (!tracker_ || FAILED(tracker_->get_isDeviceConnected(&connected)) || connected != 1) return;
    if (makeAttachWindow()) PostMessageW(attachWindow_, kMsgConnectAttached, 0, 0);
}

LRESULT CPCContentMgr6::attachWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CPCContentMgr6*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == kMsgConnectAttached) {
        self->connectAttachedPlayer();
        return 0;
    }
    if (self && message == kMsgDepartureDone) {
        self->finishDeparture();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void CPCContentMgr6::connectAttachedPlayer() {
    // A connect the tracker delivered meanwhile has already taken the player; a player gone
    // meanwhile is not connected at all.
    if (deviceManager_ || !tracker_) return;
    LONG connected = 0;
    if (FAILED(tracker_->get_isDeviceConnected(&connected)) || connected != 1) return;
    com::Variant letters;
    if (FAILED(tracker_->GetAttachedDeviceLetters(&letters)) ||
        letters.vt != (VT_ARRAY | VT_VARIANT) || !letters.parray)
        return;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(letters.parray, 1, &low);
    SafeArrayGetUBound(letters.parray, 1, &high);
    if (high < low) return;
    com::Variant key;
    if (FAILED(SafeArrayGetElement(letters.parray, &low, &key)) || key.vt != VT_BSTR) return;
    onConnect(textOf(key.bstrVal));
}

void CPCContentMgr6::destroyAttachWindow() {
    if (!attachWindow_) return;
    SetWindowLongPtrW(attachWindow_, GWLP_USERDATA, 0);
    if (IsWindow(attachWindow_)) DestroyWindow(attachWindow_);
    attachWindow_ = nullptr;
    std::lock_guard lock(g_attachClassMutex);
    if (--g_attachWindows == 0) UnregisterClassW(kAttachWindowClass, nullptr);
}

void CPCContentMgr6::waitAnswering(std::vector<HANDLE> runs) {
    std::optional<int> quit;
    for (;;) {
        std::erase_if(
            runs, [](HANDLE run) { return !run || WaitForSingleObject(run, 0) == WAIT_OBJECT_0; });
        if (runs.empty()) break;
        const auto count = static_cast<DWORD>(runs.size());
        const DWORD woken =
            MsgWaitForMultipleObjects(count, runs.data(), FALSE, INFINITE, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0 + count) {
            const thread::PumpResult pumped = thread::pumpPendingMessages();
            if (pumped.quit) quit = pumped.exitCode;
        } else if (woken == WAIT_FAILED) {
            // A wait the system cannot make: the runs are still waited for, only without the
            // messages.
            for (HANDLE run : runs)
                WaitForSingleObject(run, INFINITE);
            break;
        }
    }
    // The quit goes on to the loop that runs the program.
    if (quit) PostQuitMessage(*quit);
}

void CPCContentMgr6::onDisconnect() {
    // The exit stops and cleans up the session itself once its runs have ended.
    if (exiting_) return;
    // Gone again before the departure ended: the connect that came meanwhile never runs.
    if (departing_) {
        connectAfterDeparture_.reset();
        return;
    }
    // The running read is told to stop (listing and store alike) and waited for, so that it
    // neither uses the manager past its release nor stores rows after the player's are gone.
    if (database_ && deviceRead_) database_->requestCancel();
    stopReads_ = true;
    // Nothing on this thread uses the departed manager or the session's workers again: they go
    // to the departure's thread, and new ones are made for the next session.
    com::ComPtr<IPortableDeviceMgr6> manager = deviceManager_;
    com::ComPtr<com::DispatchSink> sink = std::move(deviceSink_);
    setDeviceManager(nullptr);
    std::shared_ptr<PCWorkerThread> connection = std::move(connectionWorker_);
    std::shared_ptr<PCWorkerThread> portable = std::move(portableWorker_);
    auto depart = [this, manager, sink, connection, portable]() mutable {
        if (manager) manager->cancelCurrentOperation();
        // However long the read takes to answer, the manager is cleaned up and released only
        // once it has ended: it stops at its next step.
        for (auto* worker : {connection.get(), portable.get()})
            if (worker) worker->wait(INFINITE);
        connection.reset();
        portable.reset();
        // An exit meanwhile asked every run to stop: its request stands.
        if (database_ && !exiting_) database_->resetCancel();
        if (manager) {
            manager->cleanUp(0);
            if (sink) sink->unadvise();
        }
        sink = nullptr;
        manager = nullptr;
    };
    departing_ = true;
    if (!makeAttachWindow()) {
        depart();
        finishDeparture();
        return;
    }
    const HWND window = attachWindow_;
    departureEnded_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr), [](void* event) {
        if (event) CloseHandle(event);
    });
    departure_ =
        std::thread([depart = std::move(depart), window, ended = departureEnded_]() mutable {
            CoInitialize(nullptr);
            depart();
            CoUninitialize();
            if (ended) SetEvent(ended.get());
            PostMessageW(window, kMsgDepartureDone, 0, 0);
        });
}

void CPCContentMgr6::finishDeparture() {
    // The exit waits for the departure itself and ends the session whole.
    if (!departing_ || exiting_) return;
    if (departure_.joinable()) departure_.join();
    departureEnded_.reset();
    departing_ = false;
    if (walker_) walker_->setExcludedRoots({});
    portableRemoved();
    fireContentChanged(4, 14, u"");
    if (connectAfterDeparture_) {
        const std::u16string drive = *std::exchange(connectAfterDeparture_, std::nullopt);
        onConnect(drive);
    }
}

void CPCContentMgr6::onDeviceProgress(LONG operation, const VARIANT& lParam) {
    if (const OperationStatusRecord* r = devices::operationStatusOf(lParam)) {
        if (operation == kOperationTransferToDevice && r->kind == kOperationEnd &&
            transferUpdateDB_ != 0)
            capturedRecord_ = r->recordIndex;
        if (operation == kOperationDeleteBatch &&
            (r->kind == kOperationEnd || r->kind == kOperationProgress)) {
            fireContentChanged(7, r->kind == kOperationEnd ? 17 : 18, textOf(r->destination));
        }
    }
    const LONGLONG address = lParam.vt == VT_I8 ? lParam.llVal : 0;
    events.fire(DISPID_cmOperationProgressStatus, operation, address);
}

HRESULT CPCContentMgr6::importDevicePlaylists(IPortableDeviceMgr6* manager, HRESULT& imported) {
    VARIANT list;
    VariantInit(&list);
    const HRESULT listed = manager->getDevicePlaylists(&list);
    if (FAILED(listed)) return listed;
    std::vector<std::u16string> names;
    if (list.vt != VT_EMPTY && list.byref) {
        auto** entries = static_cast<BSTR*>(list.byref);
        const ULONG n = devices::listEntryCount<void*>(list.byref);
        for (ULONG i = 0; i < n; ++i) {
            if (!entries[i]) continue;
            std::u16string name = textOf(entries[i]);
            SysFreeString(entries[i]);
            if (!name.empty()) names.push_back(std::move(name));
        }
        CoTaskMemFree(list.byref);
    }
    imported = importPlayerPlaylists(manager, names);
    return listed;
}

void CPCContentMgr6::connectionReadRun(void* argument) {
    std::unique_ptr<SessionRun> run(static_cast<SessionRun*>(argument));
    run->self->connectionRead(run->manager.get());
}

void CPCContentMgr6::connectionRead(IPortableDeviceMgr6* manager) {
    bool good = false, volumeCheck = false;
    if (manager) {
        // Songs a full song list refused at a send wait on the player for their rows, which the
        // connection writes where there is room now: those still refused are told as at a send.
        VARIANT answer;
        VariantInit(&answer);
        const HRESULT written = manager->updateDeviceDB(nullptr, 1, &answer);
        long refused = 0;
        if (void* answered = devices::listBlock(&answer)) {
            if (written == PDM_E_DATABASE_FULL)
                for (std::size_t i = 0; i < devices::listEntryCount<std::int32_t>(answered); ++i)
                    refused += static_cast<const std::int32_t*>(answered)[i] == kRowRefused;
            CoTaskMemFree(answered);
        }
        if (refused > 0) fireContentChanged(7, 20, toUtf16(std::to_string(refused)));
        VARIANT list;
        VariantInit(&list);
        // A read asked to stop (a departure, the exit) goes no further than the step it is in.
        HRESULT result = stopReads_ ? E_ABORT : manager->getDeviceContentListFromDB(&list);
        // A player whose volume must be checked is read as its database holds it, and told.
        if (result == PDM_S_VOLUME_NEEDS_CHECK) {
            volumeCheck = true;
            result = S_OK;
        }
        if (result == S_OK && stopReads_) result = E_ABORT;
        good = result == S_OK;
        // The library's player rows are what the player's database holds now: rows a run added
        // after the player had gone (a copy whose row never reached the player) must not make
        // the comparison take those songs for sent.
        if (result == S_OK) forgetPlayerRows();
        if (result == S_OK && list.vt != VT_EMPTY && list.byref) {
            std::vector<std::int32_t> keys;
            result = database_ ? database_->addDeviceContentList(list, keys) : E_FAIL;
            if (result != S_OK) good = false;
        }
        freeContentList(list);
        HRESULT imported = S_OK;
        // Only a failed listing of the playlists fails the read, not their import.
        if (FAILED(result) || stopReads_ || FAILED(importDevicePlaylists(manager, imported)))
            good = false;
    }
    deviceRead_ = 0;
    fireContentChanged(4, 13, volumeCheck ? u"2" : good ? u"0" : u"1");
    events.fire(DISPID_portableDiskCrawlDone);
}

HRESULT CPCContentMgr6::crawlPortable(BSTR crawlTarget, BSTR supportedMediaFormats) {
    // The exit is stopping the session: no read starts.
    if (exiting_) return E_FAIL;
    bool has = false;
    // The player's rows are renewed by the listing once it has read the player (a failed one
    // leaves them as the player's database holds them); the player stays attached, so its drive
    // stays known (its playlists' entries are completed with it).
    const HRESULT query = database_ ? database_->hasPortableSongs(has) : E_FAIL;
    if (!portableWorker_) portableWorker_ = std::make_unique<PCWorkerThread>();
    // Without formats of the caller's the player is listed for every format the library takes
    // (a manager that filters by the list would otherwise list nothing).
    std::u16string formats = textOf(supportedMediaFormats);
    if (formats.empty()) {
        std::u16string audio, image;
        settings_.getSupportedAudioFormats(audio);
        settings_.getSupportedImageFormats(image);
        formats = audio + u";" + image;
        for (char16_t& c : formats)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    auto* run = new SessionRun{this, deviceManager_, textOf(crawlTarget), formats};
    deviceRead_ = 1;
    if (portableWorker_->create(&portableCrawlRun, run, FALSE) != PCWT_OK) {
        delete run;
        deviceRead_ = 0;
    } else {
        portableWorker_->setPriority(&kBelowNormal);
    }
    return query;
}

void CPCContentMgr6::portableCrawlRun(void* argument) {
    std::unique_ptr<SessionRun> run(static_cast<SessionRun*>(argument));
    run->self->portableCrawl(run->manager.get(), run->target, run->formats);
}

void CPCContentMgr6::portableCrawl(IPortableDeviceMgr6* manager, const std::u16string& target,
                                   const std::u16string& formats) {
    deviceRead_ = 1;
    HRESULT outcome = E_FAIL;
    // The library's player rows go before those read from the player are stored.
    auto renewPlayerRows = [this] {
        bool has = false;
        if (database_ && SUCCEEDED(database_->hasPortableSongs(has)) && has) forgetPlayerRows();
    };
    if (manager) {
        VARIANT list;
        VariantInit(&list);
        com::Bstr targetText(target), formatsText(formats);
        const HRESULT listed = manager->getDeviceContentList(targetText, formatsText, &list);
        if (stopReads_) {
            // Asked to stop (a departure, the exit): a listing cut short is not the player's
            // contents, and nothing more is read or stored.
            outcome = E_ABORT;
        } else if (FAILED(listed)) {
            // A failed listing leaves the player's database as it was: the library's player
            // rows are that database's, read back, or stay as they were when it cannot be read.
            outcome = listed;
            freeContentList(list);
            const HRESULT read = manager->getDeviceContentListFromDB(&list);
            if (read == S_OK || read == PDM_S_VOLUME_NEEDS_CHECK) {
                renewPlayerRows();
                std::vector<std::int32_t> keys;
                if (database_ && list.vt != VT_EMPTY && list.byref)
                    database_->addDeviceContentList(list, keys);
                HRESULT imported = S_OK;
                importDevicePlaylists(manager, imported);
            }
        } else if (listed != S_OK) {
            // Nothing listed (no drive to list): the player has no rows the library knows of.
            renewPlayerRows();
            outcome = listed;
        } else {
            renewPlayerRows();
            std::vector<std::int32_t> keys;
            // A store that fails is a failed crawl: the client must not take the player's
            // contents as read.
            const HRESULT stored = database_ ? database_->addDeviceContentList(list, keys) : E_FAIL;
            if (FAILED(stored)) {
                outcome = stored;
            } else {
                HRESULT imported = S_OK;
                outcome = FAILED(importDevicePlaylists(manager, imported)) ? 1 : imported;
            }
        }
        freeContentList(list);
    }
    deviceRead_ = 0;
    events.fire(DISPID_portableDiskCrawlDone);
    // "2": the player's volume must be checked before anything is written to it.
    fireContentChanged(4, 13,
                       outcome == PDM_E_VOLUME_NEEDS_CHECK ? u"2"
                       : FAILED(outcome)                   ? u"1"
                                                           : u"0");
}

HRESULT CPCContentMgr6::stopCrawlPortable() {
    if (!deviceManager_) return E_FAIL;
    return deviceManager_->cancelCurrentOperation();
}

HRESULT CPCContentMgr6::get_doStatusCallback(LONG* out) {
    if (!out) return E_POINTER;
    *out = walker_ && walker_->getStatusReports() ? 1 : 0;
    return S_OK;
}

HRESULT CPCContentMgr6::put_doStatusCallback(LONG value) {
    if (walker_) walker_->setStatusReports(value != 0);
    return S_OK;
}

HRESULT CPCContentMgr6::getPDCrawlStatus(LONG* status) {
    if (!status) return E_POINTER;
    *status = deviceRead_ ? 1 : 0;
    return S_OK;
}

bool CPCContentMgr6::isPlayerPath(std::u16string_view path) {
    const std::u16string root = connectedDrive();
    // Every step of the path: no way up and out of the player.
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view step = path.substr(pos, end - pos);
        if (step == u"." || step == u"..") return false;
        pos = end + 1;
    }
    // A player reached as a drive: the path lies below its root. Another player (MTP) names
    // objects of its own, which its manager resolves on the device.
    const bool driveRoot = root.size() == 3 && root[1] == u':' && root[2] == u'\\';
    if (!driveRoot) return !root.empty();
    if (path.size() <= 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (upper(path[i]) != upper(root[i])) return false;
    return true;
}

// ---- forwarders -------------------------------------------------------------------------

HRESULT CPCContentMgr6::firmwareUpdate(BSTR strFileName, LONG, LONG) {
    if (!deviceManager_) return S_OK;
    return deviceManager_->updateFirmwareImage(strFileName, 1, 0);
}

HRESULT CPCContentMgr6::sendFileToDevice(BSTR sourceFilePath, BSTR destFilePath, LONG updateDB) {
    transferUpdateDB_ = updateDB;
    capturedRecord_ = -1;
    // Without a player no copy starts, so no end report follows: the caller must not wait for one.
    if (!deviceManager_) return E_FAIL;
    VARIANT record;
    VariantInit(&record);
    record.vt = VT_BYREF | VT_I1;
    record.byref = nullptr;
    std::unique_ptr<PCSongRecord> song;
    LONG songID = 0;
    if (SUCCEEDED(getSongIDFromPath(sourceFilePath, &songID)) && songID > 0) {
        song = std::make_unique<PCSongRecord>();
        const HRESULT read = database_->getSongRecord(song.get(), songID);
        if (FAILED(read)) return read;
        record.byref = song.get();
    }
    // The manager copies what it needs during the call; the record stays ours.
    return deviceManager_->addContentToDevice(&record, sourceFilePath, destFilePath, updateDB);
}

HRESULT CPCContentMgr6::getSongIDFromPath(BSTR filePath, LONG* songID) {
    if (!songID) return E_POINTER;
    *songID = 0;
    if (!database_) return E_FAIL;
    std::int32_t id = 0;
    const HRESULT hr = database_->getSongIDFromPath(textOf(filePath), id);
    if (hr != S_OK || id <= 0) return E_FAIL;
    *songID = id;
    return S_OK;
}

HRESULT CPCContentMgr6::cancelTransfer() {
    if (!deviceManager_) return S_OK;
    return deviceManager_->cancelCurrentOperation();
}

HRESULT CPCContentMgr6::receiveFileFromDevice(BSTR, BSTR) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::pluginCleanUp(LONG cleanUpCode) {
    // Called from the thread that writes a run's rows too.
    const com::ComPtr<IPortableDeviceMgr6> manager = deviceManagerRef();
    if (!manager) return S_OK;
    return manager->cleanUp(cleanUpCode);
}

com::ComPtr<IPortableDeviceMgr6> CPCContentMgr6::deviceManagerRef() {
    std::lock_guard lock(deviceManagerMutex_);
    return deviceManager_;
}

void CPCContentMgr6::setDeviceManager(com::ComPtr<IPortableDeviceMgr6> manager) {
    {
        std::lock_guard lock(deviceManagerMutex_);
        std::swap(deviceManager_, manager);
    }
    // The old one is released outside the lock: its last release waits for its workers.
}

HRESULT CPCContentMgr6::getDeviceDBRecordCount(LONG* recCount) {
    if (!recCount) return E_POINTER;
    *recCount = 0;
    if (!deviceManager_) return S_OK;
    // Asked on the window thread before a send: the manager answers at once, while a listing or
    // a transfer holds the player's database with the counts of its last read or commit.
    // S_FALSE (no counts were ever read) is passed on with no records;
    // PDM_S_COUNTS_BEFORE_LISTING (a listing is rebuilding the database) with the old counts,
    // which the caller must not take for what the player will hold.
    _DeviceParameters p{};
    const HRESULT hr = deviceManager_->getDeviceParameters(&p);
    if (hr == S_OK || hr == PDM_S_COUNTS_BEFORE_LISTING)
        *recCount =
            static_cast<LONG>(p.usedDBRecordCount) - static_cast<LONG>(p.deletedDBRecordCount);
    freeDeviceParameters(p);
    return hr;
}

HRESULT CPCContentMgr6::getFirmwareVersion(BSTR* firmwareVersion) {
    if (!firmwareVersion) return E_POINTER;
    *firmwareVersion = SysAllocString(u"0.0");
    if (!deviceManager_) return E_FAIL;
    _DeviceParameters p{};
    const HRESULT hr = deviceManager_->getDeviceParameters(&p);
    if (SUCCEEDED(hr) && p.deviceFirmwareVersion) {
        SysFreeString(*firmwareVersion);
        *firmwareVersion =
            SysAllocStringLen(p.deviceFirmwareVersion, SysStringLen(p.deviceFirmwareVersion));
    }
    freeDeviceParameters(p);
    return hr;
}

HRESULT CPCContentMgr6::recoverMBX() {
    if (!deviceManager_) return E_FAIL;
    return deviceManager_->recoverMBX();
}

HRESULT CPCContentMgr6::refreshMBX(LONG opCode) {
    if (!deviceManager_) return S_OK;
    return deviceManager_->refreshDeviceDB(opCode);
}

}  // namespace talmo::catalog
