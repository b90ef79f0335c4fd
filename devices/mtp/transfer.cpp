// QSObjectTransferLink: files to and from the player, deletion and the firmware image.
#include <memory>

#include "common/registry_utils.h"
#include "object_transfer_link.h"
#include "win/handle.h"
#include "win/mmreg.h"
#include "win/thread.h"
#include "win/window.h"

namespace talmo::devices {

namespace {

// With the thread mode Insert2 returns before the file is copied, so the outcome comes later
// through the progress object's End2, not through the return value.
constexpr UINT kInsertThreaded = WMDM_MODE_THREAD | WMDM_CONTENT_FILE |
                                 WMDM_STORAGECONTROL_INSERTINTO | WMDM_FILE_CREATE_OVERWRITE;
// The blocking mode returns only when the copy is over, so the HRESULT is the whole result and no
// progress object is needed.
constexpr UINT kInsertBlocking = WMDM_MODE_BLOCK | WMDM_CONTENT_FILE | WMDM_FILE_CREATE_OVERWRITE |
                                 WMDM_STORAGECONTROL_INSERTINTO;

// A null BSTR counts as empty text. The length comes from the BSTR itself, so embedded null
// characters are kept.
std::u16string textOf(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

// "C:\Music\a.mp3" gives "a.mp3"; text without a backslash comes back whole, and text ending in
// one gives an empty name.
std::u16string afterLastBackslash(const std::u16string& s) {
    const std::size_t slash = s.rfind(u'\\');
    return slash == std::u16string::npos ? s : s.substr(slash + 1);
}

// Waits for the event while dispatching the thread's window messages, so that the caller's
// thread stays responsive. True when the event was signalled.
bool waitWithMessagePump(HANDLE event) {
    for (;;) {
        // With one handle, WAIT_OBJECT_0 means the event and WAIT_OBJECT_0 + 1 means waiting
        // input; anything else, such as WAIT_FAILED, ends the wait with false.
        const DWORD r = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + 1) return false;
        MSG msg;
        // The queue is emptied before waiting again, because MsgWaitForMultipleObjects wakes only
        // for input that arrived since the queue was last looked at.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            // A dispatched message may run for long, so the event is tested after each one. On an
            // auto-reset event this test consumes the signal, so it has to return at once: another
            // wait would never end.
            if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
        }
    }
}

}  // namespace

// The progress of one transfer, reported as the contract's events. It holds itself from its
// making until End2 (or until the insert fails), so that it lives however the platform holds it.
class TransferProgress final : public IWMDMProgress2 {
  public:
    // The object starts with no references, so the maker must call hold() before handing it out;
    // otherwise the first AddRef and Release pair from outside would delete it.
    TransferProgress(CQSObjectTransferLink* owner, LONG kind, std::u16string source,
                     std::u16string destination)
        : owner_(owner),
          kind_(kind),
          source_(std::move(source)),
          destination_(std::move(destination)) {
        // The callbacks read the link's cancel flag and fire its events, possibly long after the
        // call that began the transfer has returned, so the link is kept alive until the
        // destructor.
        static_cast<IPortableDeviceMgr6*>(owner_)->AddRef();
    }

    // The record is copied because End2 uses it after a threaded insert, when the caller's own
    // record may be gone.
    void setRecord(const PCSongRecord& record) {
        record_ = std::make_unique<PCSongRecord>();
        record_->copyFrom(record);
    }
    void setFolder(IWMDMStorage* folder) { folder_ = folder; }
    // The event is borrowed: whoever made it closes it.
    void setEvent(HANDLE event) { event_ = event; }
    // Stays 0 until End2 or a cancel sets it, so it is meaningful only once the event has been
    // signalled.
    HRESULT finalStatus() const { return final_; }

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
        // The count is kept in a local because the member no longer exists after the delete.
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

    // The estimate is kept as the total for all later records. A cancel already pending is shown
    // in the status here but left set, so that Progress can act on it.
    HRESULT Begin(DWORD estimated) override {
        estimated_ = estimated;
        record(kOperationBegin, 0, owner_->cancel ? WMDM_E_USER_CANCELLED : 0);
        return S_OK;
    }
    HRESULT Progress(DWORD done) override {
        record(kOperationProgress, done, owner_->cancel ? WMDM_E_USER_CANCELLED : 0);
        // The exchange takes the cancel once and clears it. The client gets its transferFileDone
        // here, and the returned code asks the platform to stop copying.
        if (owner_->cancel.exchange(false)) {
            fireEvent(owner_->events, DISPID_transferFileDone);
            // Set before the signal, since the thread that wakes reads finalStatus() to decide
            // whether to go on.
            if (final_ == 0) final_ = WMDM_E_USER_CANCELLED;
            signal();
            cancelled_ = true;
            return WMDM_E_USER_CANCELLED;
        }
        return S_OK;
    }
    // End carries no result, so all finishing work is left to End2.
    HRESULT End() override {
        OutputDebugStringW(u"End\n");
        return S_OK;
    }
    HRESULT End2(HRESULT result) override {
        // A failed insert makes addContentToDevice call End2 itself; should the platform call it
        // too, the second call must not repeat the events or drop the hold again.
        if (ended_) return S_OK;
        ended_ = true;
        // A cancelled transfer has had its transferFileDone already.
        if (!cancelled_) {
            // The end record reports the estimate as the amount done. Metadata is written before
            // transferFileDone, so the client hears of completion only after that attempt.
            record(kOperationEnd, estimated_, static_cast<UINT>(endStatus(result)));
            if (SUCCEEDED(result) && record_ && folder_) writeMetadata();
            fireEvent(owner_->events, DISPID_transferFileDone);
        }
        // A cancel noted by Progress wins over whatever result the platform passes afterwards.
        if (final_ == 0) final_ = result;
        signal();
        release();  // may be the last reference: nothing of the object is used after it
        return S_OK;
    }

    // The hold the object keeps on itself from its making until End2 (or a failed insert).
    void hold() {
        AddRef();
        held_ = true;
    }
    void release() {
        // The exchange lets only the first call drop the hold, so a repeated call cannot take a
        // reference that belongs to someone else.
        if (held_.exchange(false)) Release();
    }

  private:
    // Private, so that the object can end only through Release.
    ~TransferProgress() { static_cast<IPortableDeviceMgr6*>(owner_)->Release(); }

    // A failure that maps to a device-manager code; an unmapped failure still ends as a
    // failure of the transfer, never as success.
    static HRESULT endStatus(HRESULT result) {
        // A mapped code is passed on as it is. Without one, a failure becomes PDM_E_SHORT_WRITE
        // and a success becomes 0.
        const HRESULT mapped = platformInsertStatus(result);
        if (mapped) return mapped;
        return FAILED(result) ? PDM_E_SHORT_WRITE : 0;
    }
    void record(UINT kind, UINT current, UINT status) {
        fireOperationStatus(owner_->events, kind_, kind, current, estimated_, source_, destination_,
                            status, -1);
    }
    // The handle is forgotten after its first use. After a cancel the waiting thread wakes and
    // closes the event, and the End2 that may still follow must not touch it.
    void signal() {
        if (event_) {
            SetEvent(event_);
            event_ = nullptr;
        }
    }
    // Looks the new file up by name in its target folder and attaches metadata built from the
    // record. Any step that fails leaves the file in place without it, and the transfer still
    // counts as done.
    void writeMetadata() {
        auto folder = com::ComPtr<IWMDMStorage2>::from(folder_.get());
        com::ComPtr<IWMDMStorage> file;
        if (!folder || FAILED(folder->GetStorage(destination_.c_str(), file.put())) || !file)
            return;
        auto file3 = com::ComPtr<IWMDMStorage3>::from(file.get());
        com::ComPtr<IWMDMMetaData> metadata;
        if (!file3 || FAILED(file3->CreateEmptyMetadataObject(metadata.put())) || !metadata) return;
        owner_->buildMetadataFromRecord(metadata.get(), *record_);
        file3->SetMetadata(metadata.get());
    }

    std::atomic<ULONG> refs_{0};
    CQSObjectTransferLink* owner_;
    const LONG kind_;
    DWORD estimated_ = 0;
    const std::u16string source_, destination_;
    std::unique_ptr<PCSongRecord> record_;
    com::ComPtr<IWMDMStorage> folder_;
    HANDLE event_ = nullptr;
    // Atomic because the platform's thread writes it while the syncing thread reads it.
    std::atomic<HRESULT> final_{0};
    bool ended_ = false;
    bool cancelled_ = false;
    std::atomic<bool> held_{false};
};

HRESULT CQSObjectTransferLink::addContentToDevice(VARIANT* musicItem, BSTR sourceFile,
                                                  BSTR destFile, LONG) {
    std::u16string dest = withoutDeviceKey(textOf(destFile));
    if (dest.empty()) return reportFailure(E_INVALIDARG, 477, u"E_INVALIDARG");
    // "\Music\a.mp3" becomes "Music\a.mp3", which then splits into the folder "Music" and the name
    // "a.mp3"; a bare "a.mp3" goes to the root.
    if (dest.front() == u'\\') dest.erase(0, 1);
    com::ComPtr<IWMDMStorage> folder;
    std::u16string name;
    const std::size_t slash = dest.rfind(u'\\');
    if (slash == std::u16string::npos) {
        folder = rootStorage();
        name = dest;
    } else {
        folder = findStorageByPath(dest.substr(0, slash));
        name = dest.substr(slash + 1);
    }
    if (!folder) return E_INVALIDARG;
    auto control = com::ComPtr<IWMDMStorageControl2>::from(folder.get());
    if (!control) return reportFailure(E_FAIL, 506, u"E_FAIL");
    // A cancel left from an earlier transfer would otherwise stop this one at its first Progress
    // call.
    cancel = false;
    const std::u16string source = textOf(sourceFile);
    auto* progress = new TransferProgress(this, kOperationTransferToDevice, source, name);
    progress->hold();
    progress->setFolder(folder.get());
    // The song record is optional; without it End2 writes no metadata.
    if (musicItem && musicItem->vt != VT_EMPTY) {
        if (const auto* record = static_cast<const PCSongRecord*>(listBlock(musicItem)))
            progress->setRecord(*record);
    }
    // Insert2 takes writable string pointers, hence the copy.
    std::u16string sourceText = source;
    com::ComPtr<IWMDMStorage> made;
    HRESULT hr = control->Insert2(kInsertThreaded, sourceText.data(), name.data(), nullptr,
                                  progress, nullptr, made.put());
    if (FAILED(hr)) {
        reportFailure(hr, 527,
                      u"pCtrl2->Insert2(WMDM_MODE_THREAD|WMDM_CONTENT_FILE| "
                      u"WMDM_STORAGECONTROL_INSERTINTO|WMDM_FILE_CREATE_OVERWRITE, sourceFile, "
                      u"const_cast<unsigned short *>(fileName.c_str()), NULL, pProgressHandler, "
                      u"NULL, &pNewStorage)");
        // The client gets an end record carrying the failure and transferFileDone for a transfer
        // that never started.
        progress->End2(hr);
    }
    // Success means only that the transfer has started; its outcome reaches the client through the
    // events.
    return hr;
}

HRESULT CQSObjectTransferLink::syncDeviceWithPC(VARIANT* arrayMusicItems) {
    void* block = listBlock(arrayMusicItems);
    // On this return the block has not been taken over and still belongs to the caller.
    if (!arrayMusicItems || arrayMusicItems->vt != (VT_BYREF | VT_I1)) return E_INVALIDARG;
    // The block is the manager's once handed in; the records stay the caller's.
    struct FreeBlock {
        VARIANT* list;
        ~FreeBlock() {
            CoTaskMemFree(list->byref);
            // The variant is emptied too, so that the client neither reads nor frees the block
            // again.
            list->vt = VT_EMPTY;
            list->byref = nullptr;
        }
    } freeBlock{arrayMusicItems};
    // The folder is read from the settings once and remembered; after a failed read it stays
    // empty, so the next sync tries again.
    if (musicFolder_.empty()) {
        PCRegistryUtils settings;
        if (!settings.getMusicFolder(nodeId_, musicFolder_) || musicFolder_.empty()) {
            musicFolder_.clear();
            // Nothing can be sent without a music folder: a failure, not a success.
            return reportFailure(E_FAIL, 724, u"NULL");
        }
    }
    com::ComPtr<IWMDMStorage> music = ensureFolderPath(musicFolder_);
    if (!music) return E_FAIL;
    com::ComPtr<IMalloc> malloc;
    if (FAILED(CoGetMalloc(1, malloc.put())) || !malloc) {
        reportFailure(E_FAIL, 1887, u"::CoGetMalloc(1, &pMalloc)");
        return E_FAIL;
    }
    const ULONG count = listEntryCount<void*>(block);
    auto** records = static_cast<PCSongRecord**>(block);
    for (ULONG i = 0; i < count; ++i) {
        const PCSongRecord* record = records[i];
        if (!record || record->kind() != kRecordKindSong) continue;
        // Each song starts again from the music folder and goes down by artist, then album. Artist
        // "AC/DC" with no album lands in "AC DC" directly under the music folder.
        com::ComPtr<IWMDMStorage> folder = music;
        for (const std::u16string& part : {record->getArtist(), record->getAlbum()}) {
            const std::u16string clean = sanitizeFolderName(part);
            if (clean.empty()) continue;
            folder = ensureSubfolder(folder.get(), clean);
            // A folder that cannot be had ends the whole sync; songs already sent stay on the
            // player.
            if (!folder) return E_FAIL;
        }
        const std::u16string source = record->getFilePath();
        const std::u16string name = afterLastBackslash(source);
        auto control = com::ComPtr<IWMDMStorageControl2>::from(folder.get());
        if (!control) continue;
        cancel = false;
        // Auto-reset and unsignalled, with a new one for each song, so no signal carries over from
        // the song before.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        auto* progress = new TransferProgress(this, kOperationTransferToDevice, source, name);
        // This reference is the loop's own, apart from the hold. End2 may drop the hold on another
        // thread before finalStatus() is read below.
        progress->AddRef();
        progress->hold();
        progress->setFolder(folder.get());
        progress->setRecord(*record);
        progress->setEvent(event);
        std::u16string sourceText = source, nameText = name;
        HRESULT hr = control->Insert2(kInsertThreaded, sourceText.data(), nameText.data(), nullptr,
                                      progress, nullptr, nullptr);
        reportFailure(hr, 775, u"hr");
        bool stop = false;
        if (FAILED(hr)) {
            // A failed insert is not expected to bring End2, so the hold is dropped here and the
            // client is sent a record with the error and transferFileDone in its place.
            progress->release();
            fireOperationStatus(events, kOperationTransferToDevice, kOperationBegin, 0, 100, source,
                                name, static_cast<UINT>(hr), -1);
            fireEvent(events, DISPID_transferFileDone);
        } else {
            // Waiting here sends the songs one at a time while window messages are still served.
            waitWithMessagePump(event);
            // Only a cancel ends the loop; a song that fails in another way is followed by the
            // next.
            stop = progress->finalStatus() == WMDM_E_USER_CANCELLED;
        }
        progress->Release();
        CloseHandle(event);
        if (stop) break;
    }
    return S_OK;
}

HRESULT CQSObjectTransferLink::copyContentFromDevice(BSTR sourceFile, BSTR destFile) {
    com::ComPtr<IWMDMStorage> storage = findStorage(textOf(sourceFile));
    if (!storage) return E_INVALIDARG;
    auto control = com::ComPtr<IWMDMStorageControl>::from(storage.get());
    if (!control) return reportFailure(E_FAIL, 1496, u"NULL");
    DWORD attributes = 0;
    WAVEFORMATEX format{};
    // The attributes decide whether the read below is for a folder or a single file.
    HRESULT hr = storage->GetAttributes(&attributes, &format);
    if (FAILED(hr)) {
        reportFailure(hr, 1504, u"pStorage->GetAttributes(&dwAttr, &wavformat)");
        return E_FAIL;
    }
    cancel = false;
    std::u16string dest = textOf(destFile);
    auto* progress = new TransferProgress(this, kOperationCopyFromDevice, textOf(sourceFile), dest);
    progress->hold();
    const UINT mode = WMDM_MODE_THREAD | ((attributes & WMDM_FILE_ATTR_FOLDER) ? WMDM_CONTENT_FOLDER
                                                                               : WMDM_CONTENT_FILE);
    hr = control->Read(mode, dest.data(), progress, nullptr);
    if (FAILED(hr)) {
        reportFailure(hr, 1515,
                      u"pCtrl->Read(WMDM_MODE_THREAD|uiMode, destFile, pProgressHandler, NULL)");
        // Here the client learns of the failure from the return value alone; no end record is
        // sent. The pointer must not be used after this.
        progress->release();
    }
    return hr;
}

HRESULT CQSObjectTransferLink::deleteContentFromDevice(BSTR file, LONG) {
    // The first storage is the whole player: it is never deleted, whatever names it ("", "\",
    // the device key).
    const std::u16string path = withoutDeviceKey(textOf(file));
    if (path.empty() || path == u"\\") return E_INVALIDARG;
    com::ComPtr<IWMDMStorage> storage = findStorage(textOf(file));
    if (!storage) return E_INVALIDARG;
    auto control = com::ComPtr<IWMDMStorageControl>::from(storage.get());
    if (!control) return reportFailure(E_FAIL, 627, u"E_FAIL");
    // Recursive, so a folder goes with everything in it, and blocking, so the result is that of
    // the finished deletion.
    return reportFailure(control->Delete(WMDM_MODE_BLOCK | WMDM_MODE_RECURSIVE, nullptr), 630,
                         u"pCtrl->Delete(WMDM_MODE_BLOCK|WMDM_MODE_RECURSIVE, NULL)");
}

HRESULT CQSObjectTransferLink::deleteContentsFromDevice(VARIANT* paths, LONG) {
    void* block = listBlock(paths);
    if (!block) return S_OK;
    const ULONG count = listEntryCount<void*>(block);
    auto** texts = static_cast<BSTR*>(block);
    HRESULT first = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        const HRESULT hr = deleteContentFromDevice(texts[i], 0);
        // A failure does not stop the loop: the remaining paths are still tried, and the first
        // error is the one returned.
        if (FAILED(hr) && SUCCEEDED(first)) first = reportFailure(hr, 1535, u"hr");
    }
    return first;
}

HRESULT CQSObjectTransferLink::updateFirmwareImage(BSTR imageFile, LONG, LONG) {
    com::ComPtr<IWMDMStorage> root = rootStorage();
    if (!root) return E_FAIL;
    auto control = com::ComPtr<IWMDMStorageControl2>::from(root.get());
    // Without storage control nothing is copied: a failure, not a success.
    if (!control) return reportFailure(E_FAIL, 648, u"NULL");
    std::u16string image = textOf(imageFile);
    // The image is placed in the player's root under its own file name, without the PC folders.
    std::u16string name = afterLastBackslash(image);
    const HRESULT hr = control->Insert2(kInsertBlocking, image.data(), name.data(), nullptr,
                                        nullptr, nullptr, nullptr);
    if (FAILED(hr)) {
        reportFailure(hr, 657,
                      u"pCtrl2->Insert2(WMDM_MODE_BLOCK|WMDM_CONTENT_FILE|WMDM_FILE_CREATE_"
                      u"OVERWRITE |WMDM_STORAGECONTROL_INSERTINTO, imageFile, "
                      u"const_cast<BSTR>(wsImageFileName.c_str()), NULL, NULL, NULL, NULL)");
        return E_FAIL;
    }
    return S_OK;
}

std::u16string sanitizeFolderName(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c < 0x20 || c == 0x7F ||
            std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos)
            c = u' ';
    // Names the player's file system cannot hold fall back to the parent folder.
    if (out == u"." || out == u".." || out.empty()) return {};
    // The name is refused, not trimmed: "Who?" has become "Who " by now and gives an empty result,
    // as does "P.O.D.". syncDeviceWithPC then skips that folder level.
    if (out.back() == u'.' || out.back() == u' ') return {};
    std::size_t bytes = 0;
    // Counts the length in UTF-8: "é" takes 2 bytes and "日" 3, while each half of a surrogate pair
    // counts 2, making 4 for the pair.
    for (char16_t c : out)
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3;
    // 85 characters of 3 bytes make 255 and pass; 86 make 258 and are refused.
    if (bytes > 255) return {};
    return out;
}

}  // namespace talmo::devices
