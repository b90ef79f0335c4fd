// A content manager for the control's tests: records what it is asked, in order, and fires the
// content manager's events on request. Registered under CatalogKeeper's class identifier.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content_manager_api.h"
#include "contract/portable_device_mgr.h"
#include "desk/desk_api.h"
#include "talmo/testkit/gate.h"
#include "win/utf.h"
#include "win/window.h"

namespace desktest {

using talmo::com::Variant;

// Title the log entry in FinalConstruct looks for. The lookup is by title alone, so a window of
// any class with exactly this text counts.
inline constexpr const char16_t* kCallbackWindowName = u"PCQsDeskViewCallbackWnd";

// What the fake content manager was asked, in order.
inline std::mutex g_logMutex;
// Shared by every fake in the process and guarded by g_logMutex. Go through note() and logged()
// rather than touching it directly, since calls can arrive on different threads.
inline std::vector<std::string> g_log;
inline bool g_failCreation = false;
// Takes g_logMutex, which is not recursive, so it must not be called by code that already holds
// that lock.
inline void note(const std::string& entry) {
    std::lock_guard lock(g_logMutex);
    g_log.push_back(entry);
}
// Returns a copy made under the lock, so a test can compare it at leisure while other threads go
// on logging.
inline std::vector<std::string> logged() {
    std::lock_guard lock(g_logMutex);
    return g_log;
}

// The scripted copy of sendFileToDevice: its answer, the status of each end report in turn (0
// when none is left), how many progress reports each copy fires, and a hold that keeps a copy
// running until released or cancelled.
inline HRESULT g_sendResult = S_OK;
// Guarded by g_logMutex. One entry is taken for each copy that actually starts; a failed or busy
// hand-over takes none. With {5, 0} queued, the first copy ends with 5, the second with 0, and
// later ones with 0 as well.
inline std::deque<ULONG> g_endStatuses;
// Also the divisor for the bytes reported, so the last report always shows the full total. Zero
// gives a copy with only a begin and an end. The worker reads it without a lock, so set it before
// the copy starts.
inline int g_progressReports = 2;
inline std::atomic<bool> g_holdCopy{false};
// Set by cancelTransfer and cleared whenever a new copy starts, so a cancel made before the
// hand-over does not affect that copy.
inline std::atomic<bool> g_cancelled{false};
// Raised before the worker is launched and lowered after its end report has been fired, so zero
// means that no worker has reports left to fire.
inline std::atomic<int> g_copiesRunning{0};
// How many hand-overs are answered busy (the player being listed) before one is taken.
inline std::atomic<int> g_busyAnswers{0};
// When set, the writing of a run's rows waits here, as it waits behind a listing of the player.
inline std::atomic<talmo::testkit::Gate*> g_rowsGate{nullptr};

inline std::string narrow(BSTR text) {
    return talmo::toUtf8(std::u16string(talmo::com::bstrText(text)));
}

// Calls that matter to the tests are logged through note(), and sendFileToDevice plays out a copy
// on a worker thread that reports through the events connection point. How a copy behaves is set
// by the globals above rather than by members, so a test can script it before the control has
// created the object. The remaining interface methods answer E_NOTIMPL.
class FakeContentManager
    : public talmo::com::ObjectRoot<FakeContentManager>,
      public talmo::com::CoClass<FakeContentManager, CLSID_PCContentMgr6_CE001>,
      public talmo::com::DispatchImpl<IPCContentMgr6_CE001>,
      public talmo::com::ConnectionPointContainerImpl {
  public:
    using Interfaces = talmo::com::Interfaces<IPCContentMgr6_CE001,
                                              talmo::com::As<IDispatch, IPCContentMgr6_CE001>,
                                              IConnectionPointContainer>;
    // The most recent fake created successfully, for tests to reach the object the control made.
    // It holds no reference, so it is valid only while someone else keeps the fake alive.
    static inline FakeContentManager* last = nullptr;

    HRESULT FinalConstruct() {
        // Records whether the callback window was already there when the manager was created,
        // which lets a test check that order. It is noted before the scripted failure below, so a
        // failed creation leaves this entry too.
        note(std::string("created, window ") +
             (FindWindowW(nullptr, kCallbackWindowName) ? "exists" : "missing"));
        if (g_failCreation) return E_FAIL;
        last = this;
        return S_OK;
    }
    // Workers use this object to fire events, so they must all have finished before it is
    // destroyed; destroying a std::thread that is still joinable would also end the process.
    void FinalRelease() {
        // Must come before the joins: a worker held by g_holdCopy would otherwise keep looping and
        // the join would never return.
        g_holdCopy = false;
        for (std::thread& worker : workers_)
            worker.join();
        // A newer fake may have taken over the pointer, and releasing an older one must not clear
        // it.
        if (last == this) last = nullptr;
    }
    HRESULT put_CommMgrSessionID(LONG value) override {
        note("put_CommMgrSessionID " + std::to_string(value));
        return S_OK;
    }
    HRESULT onExit() override {
        note("onExit");
        return S_OK;
    }
    HRESULT interProcessData(VARIANT command) override {
        note("interProcessData " + talmo::toUtf8(Variant(command).toString()));
        return S_OK;
    }
    HRESULT firmwareUpdate(BSTR file, LONG userPicked, LONG async) override {
        note("firmwareUpdate " + talmo::toUtf8(std::u16string(talmo::com::bstrText(file))) + " " +
             std::to_string(userPicked) + " " + std::to_string(async));
        return S_OK;
    }
    // Answers a fixed 7, a value a test can recognise when it comes back through the control.
    HRESULT getDeviceDBRecordCount(LONG* count) override {
        note("getDeviceDBRecordCount");
        *count = 7;
        return S_OK;
    }
    // From here to refreshMBX the calls are neither logged nor answered: output parameters are
    // left unwritten, so a caller must check the result before reading them. A test that needs one
    // of them has to give it a body that notes the call.
    HRESULT crawlLocalDrive(BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT stopCrawlLocalDrive() override { return E_NOTIMPL; }
    HRESULT get_MusicDBFullPath(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_CommMgrCtrl(IDispatch**) override { return E_NOTIMPL; }
    HRESULT put_CommMgrCtrl(IDispatch*) override { return E_NOTIMPL; }
    HRESULT updateSongMetaData(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_CommMgrSessionID(LONG*) override { return E_NOTIMPL; }
    HRESULT crawlPortable(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT stopCrawlPortable() override { return E_NOTIMPL; }
    HRESULT get_needLocalDiskCrawl(LONG*) override { return E_NOTIMPL; }
    HRESULT put_needLocalDiskCrawl(LONG) override { return E_NOTIMPL; }
    HRESULT addMusicItem(VARIANT, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT removeMusicItem(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT cdArrived(VARIANT) override { return E_NOTIMPL; }
    HRESULT cdRemoved(VARIANT) override { return E_NOTIMPL; }
    HRESULT addPlaylist(VARIANT, LONG, VARIANT, LONG, VARIANT, VARIANT, LONG, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT removePlaylist(LONG) override { return E_NOTIMPL; }
    HRESULT removePlaylistItem(LONG) override { return E_NOTIMPL; }
    HRESULT addPlaylistItem(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT portableRemoved() override { return E_NOTIMPL; }
    HRESULT renamePlaylist(LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT reorderPlaylist(LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT lockboxComInit() override { return E_NOTIMPL; }
    HRESULT cleanLockboxCom() override { return E_NOTIMPL; }
    HRESULT getLockboxSongPathFromSongID(LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT registerCDDB() override { return E_NOTIMPL; }
    HRESULT checkCD() override { return E_NOTIMPL; }
    HRESULT getCDDrives(VARIANT*) override { return E_NOTIMPL; }
    HRESULT submitDiscInfo(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_doStatusCallback(LONG*) override { return E_NOTIMPL; }
    HRESULT put_doStatusCallback(LONG) override { return E_NOTIMPL; }
    HRESULT addToPLDone() override { return E_NOTIMPL; }
    HRESULT checkSongEditable(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT removeMusicItems(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT crawlDataCD(BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT updateCDDBInfo(BSTR) override { return E_NOTIMPL; }
    HRESULT addPlaylistItems(LONG, VARIANT, BSTR*) override { return E_NOTIMPL; }
    HRESULT removePlaylistItems(VARIANT) override { return E_NOTIMPL; }
    HRESULT getAllEQPresets(BSTR*) override { return E_NOTIMPL; }
    HRESULT getEQPresetValues(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT saveEQPresetValues(LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT renameEQPreset(LONG, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT deleteEQPreset(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT addCustomEQPreset(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getEQPresetPrimaryKeyByName(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getEQPresetNameByPrimaryKey(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getAssociatedEQPresetForGenre(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT setAssociatedEQPresetForGenre(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT getGenresForEQPreset(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getPKFromStrField(BSTR, BSTR, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getPKFromLongField(BSTR, BSTR, LONG, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getStrFieldFromPK(BSTR, BSTR, LONG, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getLongFieldFromPK(BSTR, BSTR, LONG, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getLongQueryVal(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getStringQueryVal(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getSongIDsFromSongsTable(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getFilePathForSong(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getSourceForSong(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT getContentSourceFlagForSong(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT getPlaylistPath(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT saveEQGenreLinks(BSTR) override { return E_NOTIMPL; }
    HRESULT changeMoniterFolder() override { return E_NOTIMPL; }
    HRESULT addMusicItemForDeletion(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT removeMusicItemsFromQ() override { return E_NOTIMPL; }
    HRESULT getSongIDFromPath(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT removeImageItem(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT addSlideShow(VARIANT, LONG, VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT removeSlideShow(LONG) override { return E_NOTIMPL; }
    HRESULT renameSlideShow(LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT updateMediaMetaData(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT addMediaItem(VARIANT, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT removeMediaItem(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT getMediaIDsFromTable(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getFilePathForImage(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getMediaIDFromPath(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getSourceForImage(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT removeImageItems(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT checkImageEditable(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT createSlideshowFromRecordset(VARIANT, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT parseXML(BSTR, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getMp3PicPath(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getLyrics(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT attachMediaAsset(BSTR, LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT deleteMediaAssets(VARIANT) override { return E_NOTIMPL; }
    HRESULT appendMediaAssets(VARIANT, LONG, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT updateAssetAttributes(VARIANT, LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT getSlideshowRecordset(VARIANT*) override { return E_NOTIMPL; }
    HRESULT appendMediaAssetsFromSlideshow(VARIANT, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT getPCCrawlStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT getPDCrawlStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT stopLocalCrawlThread() override { return E_NOTIMPL; }
    HRESULT createEmptySlideshow(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT getSlideShowIDFromPath(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT addMediaItemForDeletion(LONG, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT removeMediaItemsFromQ() override { return E_NOTIMPL; }
    HRESULT getFirmwareVersion(BSTR*) override { return E_NOTIMPL; }
    HRESULT recoverMBX() override { return E_NOTIMPL; }
    HRESULT refreshMBX(LONG) override { return E_NOTIMPL; }

    HRESULT contentFileCopied(BSTR source, BSTR destination, LONG sourceType,
                              LONG destType) override {
        note("contentFileCopied " + narrow(source) + " " + narrow(destination) + " " +
             std::to_string(sourceType) + " " + std::to_string(destType));
        return S_OK;
    }
    HRESULT contentFilesCopied() override {
        // The pointer is loaded once, so the null test and the call use the same gate even if a
        // test clears g_rowsGate meanwhile. The note follows the gate, so the entry appears only
        // after the wait is over.
        if (talmo::testkit::Gate* gate = g_rowsGate) gate->pass();
        note("contentFilesCopied");
        return S_OK;
    }
    HRESULT cancelTransfer() override {
        note("cancelTransfer");
        // Only raises the flag; the worker notices it while held or when it picks its end status,
        // so the call returns without waiting for the copy to stop.
        g_cancelled = true;
        return S_OK;
    }
    // The request is logged although it is refused, so a test can see that it was made.
    HRESULT receiveFileFromDevice(BSTR source, BSTR destination) override {
        note("receiveFileFromDevice " + narrow(source) + " " + narrow(destination));
        return E_NOTIMPL;
    }
    HRESULT pluginCleanUp(LONG code) override {
        note("pluginCleanUp " + std::to_string(code));
        return S_OK;
    }
    // Reports begin, progress and end from a worker of its own, as a device manager does.
    HRESULT sendFileToDevice(BSTR source, BSTR destination, LONG updateDB) override {
        // Logged before any scripted refusal, so every attempt shows up, including those answered
        // with a failure or busy.
        note("sendFileToDevice " + narrow(source) + " " + narrow(destination) + " " +
             std::to_string(updateDB));
        // A scripted failure wins over the busy answers and leaves their count untouched.
        if (FAILED(g_sendResult)) return g_sendResult;
        // With g_busyAnswers at 2, the first two calls return PDM_E_BUSY and the third starts a
        // copy.
        if (g_busyAnswers > 0) {
            --g_busyAnswers;
            return PDM_E_BUSY;
        }
        ULONG status = 0;
        {
            // The lock covers only the queue. It has to be released before the joins below,
            // because a worker's event handlers may lead back into note(), which takes the same
            // mutex.
            std::lock_guard lock(g_logMutex);
            if (!g_endStatuses.empty()) {
                status = g_endStatuses.front();
                g_endStatuses.pop_front();
            }
        }
        // One copy runs at a time: this waits for the previous one, end report included. If that
        // copy is held, the call blocks until another thread releases or cancels it.
        for (std::thread& worker : workers_)
            worker.join();
        workers_.clear();
        // Cleared only after the join, so that a cancel meant for the previous copy still reaches
        // it.
        g_cancelled = false;
        ++g_copiesRunning;
        // The paths are copied into strings because the caller owns the BSTRs and may free them
        // once this call returns, while the worker is still running.
        workers_.emplace_back([this, src = std::u16string(talmo::com::bstrText(source)),
                               dst = std::u16string(talmo::com::bstrText(destination)), status] {
            auto fireOperationStatus = [this](UINT kind, UINT done, UINT total,
                                              const std::u16string& src, const std::u16string& dst,
                                              UINT status) {
                // The record and both strings live on this stack frame, and the event carries only
                // the record's address as an integer. A handler must copy what it needs before
                // returning.
                OperationStatusRecord record{kind, done, total, nullptr, nullptr, status, -1};
                talmo::com::Bstr source(src), destination(dst);
                record.source = source.get();
                record.destination = destination.get();
                events.fire(DISPID_cmOperationProgressStatus, LONG(0),
                            static_cast<LONGLONG>(reinterpret_cast<std::intptr_t>(&record)));
            };
            const UINT total = 8 * 1024 * 1024;
            fireOperationStatus(kOperationBegin, 0, total, src, dst, 0);
            // The 1ull widens the product to 64 bits; in 32 bits it would wrap once i reached 512.
            // With two reports the bytes done are 4194304 and 8388608.
            for (int i = 1; i <= g_progressReports; ++i)
                fireOperationStatus(kOperationProgress,
                                    static_cast<UINT>(1ull * total * i / g_progressReports), total,
                                    src, dst, 0);
            // The hold comes after the progress reports, so a held copy has already shown its full
            // total and lacks only its end. The flags are polled every 5 ms.
            while (g_holdCopy && !g_cancelled)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A cancelled copy ends with this code in place of its scripted status. That status
            // has already left the queue, so the next copy gets the one after it.
            fireOperationStatus(kOperationEnd, total, total, src, dst,
                                g_cancelled ? 0xCFF9000Eu : status);
            --g_copiesRunning;
        });
        return S_OK;
    }

    talmo::com::ConnectionPoint events{*this, DIID__IPCContentMgrEvents6_CE001};

  private:
    std::vector<std::thread> workers_;
};

// Registers the fake for this process; revoked by the destructor.
class FakeRegistration {
  public:
    // Puts the script back to its defaults as well, so tests must set the globals after
    // constructing this. COM has to be initialised on the calling thread first.
    FakeRegistration() {
        talmo::com::ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<FakeContentManager>::create(IID_IClassFactory, factory.putVoid());
        // COM keeps its own reference to the factory until it is revoked, so the local pointer may
        // go. Multiple use lets one registration serve any number of creations.
        CoRegisterClassObject(CLSID_PCContentMgr6_CE001, factory.get(), CLSCTX_INPROC_SERVER,
                              REGCLS_MULTIPLEUSE, &cookie_);
        std::lock_guard lock(g_logMutex);
        g_log.clear();
        g_failCreation = false;
        g_sendResult = S_OK;
        g_endStatuses.clear();
        g_progressReports = 2;
        g_holdCopy = false;
        g_cancelled = false;
        g_busyAnswers = 0;
        g_rowsGate = nullptr;
    }
    ~FakeRegistration() { CoRevokeClassObject(cookie_); }
    // A copy would hold the same cookie and revoke the registration a second time.
    FakeRegistration(const FakeRegistration&) = delete;
    FakeRegistration& operator=(const FakeRegistration&) = delete;

  private:
    DWORD cookie_ = 0;
};

}  // namespace desktest
