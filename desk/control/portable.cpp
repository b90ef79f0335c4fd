/*
 * Follows a plug watcher and turns its connect and disconnect reports into COM events at once and
 * into script callbacks by way of messages posted to a callback window, which come back through
 * handleMessage. The same messages drive the transfer queue, so its state changes on the window's
 * thread. Queries about volumes and folders ask the watcher for the attached drive and join it to
 * settings stored under the node id read at the last connect. Firmware and splash images are
 * written straight to that drive, an image being checked before it replaces another.
 */
#include "portable.h"

#include <charconv>
#include <utility>

#include "contract/portable_device_mgr.h"
#include "desk_settings.h"
#include "desk_strings.h"
#include "desk_ui.h"
#include "firmware_image.h"
#include "safe_copy.h"
#include "screen_image.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::desk {

// ---- Life ----

HRESULT CPCAppPortable::FinalConstruct() {
    // Without a tracker the object still serves; it only never sees a player.
    if (FAILED(CoCreateInstance(CLSID_PCPlugWatcher6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IPCPlugWatcher6_CE001, tracker_.putVoid())) ||
        !tracker_) {
        // The failure is swallowed: later methods test tracker_ for null and answer as if no
        // player were attached, so creation of the object still succeeds.
        tracker_ = nullptr;
        return S_OK;
    }
    // The handlers are registered before the sink is advised, so an event arriving right after the
    // advise already finds them. They capture a bare this, which is why releaseTracker must
    // unadvise the sink before the object goes away.
    trackerSink_ = com::DispatchSink::create(DIID__IPCPlugWatcherEvents6_CE001);
    trackerSink_->on(DISPID_OnConnect, [this](com::DispatchArgs&) {
        connected();
        return S_OK;
    });
    trackerSink_->on(DISPID_OnDisconnect, [this](com::DispatchArgs&) {
        disconnected();
        return S_OK;
    });
    // When the advise fails, dropping the sink tells releaseTracker that there is no cookie to
    // give back. The tracker itself stays, so direct questions such as getVolumeDML still work;
    // only the connect and disconnect reports are missing.
    if (FAILED(com::adviseSink(tracker_.get(), trackerSink_.get(),
                               DIID__IPCPlugWatcherEvents6_CE001, &trackerCookie_)))
        trackerSink_ = nullptr;
    return S_OK;
}

// The order matters. A transfer is cancelled first, while the manager and the window are still
// set; clearing window_ then makes any later post a no-op. The copying and row-writing threads are
// stopped before the interfaces and callback lists they might lead to are let go.
void CPCAppPortable::FinalRelease() {
    if (running_ || sendWaiting_) transferCancel();
    window_ = nullptr;
    stopPcCopy();
    stopRunWriter();
    releaseTracker();
    setContentManager(nullptr);
    preferences_ = nullptr;
    for (ScriptCallbackList* list :
         {&connect_, &disconnect_, &transferProgress_, &muteState_, &playRecord_, &playlistIndex_,
          &repeatState_, &trackTime_, &volumeLevel_, &recordDone_, &recordStatus_, &progressClosed_,
          &recoveryDone_, &imageNotFound_, &regionalNotFound_, &databaseNotFound_})
        list->clear();
}

// Unadvising needs both pointers, so it comes before either is released. A null sink means no
// connection was made, and a second call finds both null and does nothing.
void CPCAppPortable::releaseTracker() {
    if (tracker_ && trackerSink_)
        com::unadviseSink(tracker_.get(), DIID__IPCPlugWatcherEvents6_CE001, trackerCookie_);
    trackerSink_ = nullptr;
    tracker_ = nullptr;
}

// The old sink goes before the manager is replaced, so no report of the previous manager reaches
// this object under the new one. forcingManager_ describes how one particular manager reports its
// progress and therefore starts again at false. Null just detaches. If the advise fails, the
// manager can still be called but its progress reports do not arrive.
void CPCAppPortable::setContentManager(IPCContentMgr6_CE001* manager) {
    managerSink_.reset();
    manager_ = manager;
    forcingManager_ = false;
    if (!manager) return;
    managerSink_ = std::make_unique<ContentMgrEventSink>(*this);
    if (FAILED(managerSink_->advise(manager))) managerSink_.reset();
}

void CPCAppPortable::setPreferences(IPCPreferences6_CE001* preferences) {
    preferences_ = preferences;
}

void CPCAppPortable::setCallbackWindow(HWND window) {
    window_ = window;
}

bool CPCAppPortable::post(UINT message, WPARAM wParam, LPARAM lParam) {
    // The handle is read once, so the test and the post use the same value even if another thread
    // clears window_ in between. The null test is needed: PostMessageW with a null window posts to
    // the calling thread's queue instead of failing.
    const HWND window = window_.load();
    return window && PostMessageW(window, message, wParam, lParam);
}

// ---- The player coming and going (on the tracker's thread, the control's own) ----

void CPCAppPortable::connected() {
    // State is brought up to date before anyone is told: session and version become 0 and the node
    // id is read, so an event handler that asks for a folder already gets the new player's. The
    // script callbacks follow when the posted message reaches handleMessage.
    sessionId_ = 0;
    versionId_ = 0;
    if (!firstConnection_) put_firstPortableConnectionMade(VARIANT_TRUE);
    if (tracker_) {
        com::Bstr node;
        // If the tracker cannot give the id, the one from the previous connect stays in place. It
        // also survives a disconnect, so folder lookups rely on volumeRoot to fail when no player
        // is attached.
        if (SUCCEEDED(tracker_->getDeviceNodeID(node.put()))) nodeId_ = node.str();
    }
    events.fire(DISPID_onConnect, LONG(0), LONG(0), LONG(0));
    post(UWM_PORTABLE_CONNECT, 0, 0);
}

void CPCAppPortable::disconnected() {
    // Event handlers that ask for the session during the disconnect read 0. After they return it
    // becomes -1, the value it also has before the first connect.
    sessionId_ = 0;
    events.fire(DISPID_onDisconnect, LONG(0), LONG(0));
    post(UWM_PORTABLE_DISCONNECT, 0, 0);
    sessionId_ = -1;
}

// A player attached before the page was ready has already had its connect event, with nobody
// listening. The tracker is asked to raise it again, which runs connected() through the usual
// sink.
HRESULT CPCAppPortable::uiLoaded() {
    if (tracker_ && !connectReplayed_) {
        LONG attached = 0;
        if (SUCCEEDED(tracker_->get_isDeviceConnected(&attached)) && attached)
            tracker_->triggerConnectEvent();
    }
    // Set even when no player was attached, so a later call never replays a connect that the sink
    // has delivered normally.
    connectReplayed_ = true;
    return S_OK;
}

void CPCAppPortable::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case UWM_PORTABLE_CONNECT:
            connect_.call(self(), {com::Variant(LONG(0)), com::Variant(static_cast<LONG>(wParam)),
                                   com::Variant(static_cast<LONG>(lParam))});
            break;
        case UWM_PORTABLE_DISCONNECT:
            // The callbacks run before the open run is closed, so a script hears of the disconnect
            // ahead of the end of the transfer. A run with no recorded failure ends with E_FAIL,
            // because status 0 would claim that all its files went through. A run still running or
            // writing its rows is not touched here.
            disconnect_.call(self(),
                             {com::Variant(LONG(0)), com::Variant(static_cast<LONG>(wParam))});
            // A run stopped by a failure cannot resume without the player: it ends now.
            if (runOpen_ && !running_ && !runWriting_)
                finishRun(runFailure_ ? runFailure_ : static_cast<ULONG>(E_FAIL), true);
            break;
        case UWM_PORTABLE_TRANSFER_PROGRESS:
            // The cast keeps the low 32 bits of lParam, which is where the status sits: 0xCFF90020
            // comes out unchanged even if it was sign-extended on the way.
            fireTransferProgress(static_cast<LONG>(wParam), static_cast<ULONG>(lParam));
            break;
        case UWM_PORTABLE_TRANSFER_STATUS:
            endOfTransfer(static_cast<LONG>(wParam), static_cast<ULONG>(lParam));
            break;
        case UWM_PORTABLE_TRANSFER_NEXT:
            processNextTransfer();
            break;
        case UWM_PORTABLE_COPY_REPORTS:
            drainCopyReports();
            break;
        case UWM_PORTABLE_RUN_WRITTEN:
            runWritten(static_cast<HRESULT>(lParam));
            break;
        case UWM_PORTABLE_SEND_RETRY:
            retrySend();
            break;
        default:
            // A progress report handed over as WM_USER+102 carries no record this side reads.
            break;
    }
}

// ---- Callback lists: advise answers S_FALSE with the cookie; unadvise S_FALSE when it was
// registered ----

#define TALMO_PORTABLE_LIST(Advise, Unadvise, list, anyType)         \
    HRESULT CPCAppPortable::Advise(VARIANT callback, LONG* cookie) { \
        const HRESULT hr = list.advise(callback, cookie, anyType);   \
        return FAILED(hr) ? hr : S_FALSE;                            \
    }                                                                \
    HRESULT CPCAppPortable::Unadvise(LONG cookie) {                  \
        return list.unadvise(cookie) ? S_FALSE : S_OK;               \
    }
// S_FALSE is a success code, so callers must test with SUCCEEDED or FAILED rather than compare
// with S_OK. The last argument is handed to the list's advise; it is true for recordStatus_ and
// progressClosed_ and false for the other lists.
TALMO_PORTABLE_LIST(onAdviseConnect, onUnadviseConnect, connect_, false)
TALMO_PORTABLE_LIST(onAdviseDisconnect, onUnadviseDisconnect, disconnect_, false)
TALMO_PORTABLE_LIST(adviseOnContentTransferProgress, unadviseOnContentTransferProgress,
                    transferProgress_, false)
TALMO_PORTABLE_LIST(onAdviseOnTransChange_MuteState, onUnadviseOnTransChange_MuteState, muteState_,
                    false)
TALMO_PORTABLE_LIST(onAdviseOnTransChange_PlayRecord, onUnadviseOnTransChange_PlayRecord,
                    playRecord_, false)
TALMO_PORTABLE_LIST(onAdviseOnTransChange_PlaylistIndex, onUnadviseOnTransChange_PlaylistIndex,
                    playlistIndex_, false)
TALMO_PORTABLE_LIST(onAdviseOnTransChange_RepeatState, onUnadviseOnTransChange_RepeatState,
                    repeatState_, false)
TALMO_PORTABLE_LIST(onAdviseOnTransChange_TrackTime, onUnadviseOnTransChange_TrackTime, trackTime_,
                    false)
TALMO_PORTABLE_LIST(onAdviseOnTransChange_VolumeLevel, onUnadviseOnTransChange_VolumeLevel,
                    volumeLevel_, false)
TALMO_PORTABLE_LIST(onAdviseOnRecordDone, onUnAdviseOnRecordDone, recordDone_, false)
TALMO_PORTABLE_LIST(onAdviseOnRecordStatus, onUnAdviseOnRecordStatus, recordStatus_, true)
TALMO_PORTABLE_LIST(onAdviseOnDlgProgWndClose, onUnAdviseOnDlgProgWndClose, progressClosed_, true)
TALMO_PORTABLE_LIST(onAdviseRecoveryDone, onUnadviseRecoveryDone, recoveryDone_, false)
TALMO_PORTABLE_LIST(onAdviseFMImageNotFound, onUnadviseFMImageNotFound, imageNotFound_, false)
TALMO_PORTABLE_LIST(onAdviseRegionalFileNotFound, onUnadviseRegionalFileNotFound, regionalNotFound_,
                    false)
TALMO_PORTABLE_LIST(onAdvisePBDatabaseFileNotFound, onUnadvisePBDatabaseFileNotFound,
                    databaseNotFound_, false)
#undef TALMO_PORTABLE_LIST

// ---- Session and values ----

HRESULT CPCAppPortable::sessionGetSessionID(LONG* id) {
    if (!id) return E_POINTER;
    *id = sessionId_;
    return S_OK;
}

HRESULT CPCAppPortable::get_sessionIsAnyConnected(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    // The tracker is asked afresh instead of trusting sessionId_, which changes only with events.
    // Without a tracker the answer is a plain 0, not an error.
    if (!tracker_) return S_OK;
    com::Variant letters;
    if (SUCCEEDED(tracker_->GetAttachedDeviceLetters(&letters)) &&
        letters.vt == (VT_ARRAY | VT_VARIANT) && letters.parray) {
        // The starting bounds describe an empty array, so a bound that cannot be read counts as no
        // player. Bounds 0 to 0 hold one letter and give 1; bounds 0 to -1 hold none and give 0.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(letters.parray, 1, &low);
        SafeArrayGetUBound(letters.parray, 1, &high);
        if (high >= low) *pVal = 1;
    }
    return S_OK;
}

HRESULT CPCAppPortable::getErrorString(ULONG code, VARIANT* pvarString) {
    if (!pvarString) return E_POINTER;
    // The variant is cleared before it is filled, so it must be initialised by the caller; a BSTR
    // left from an earlier call is freed here.
    if (pvarString->vt != VT_EMPTY && pvarString->vt != VT_BSTR) return E_INVALIDARG;
    VariantClear(pvarString);
    pvarString->vt = VT_BSTR;
    std::u16string text = deskString(IDS_PORTABLE_ERROR).value_or(u"");
    // A player without room says so, with the shortfall when a refused start measured one.
    if (code == static_cast<ULONG>(PDM_E_PLAYER_FULL)) {
        text = deskString(IDS_PLAYER_FULL).value_or(u"");
        // The placeholder is replaced by hand, so a text without it is used as it stands. A
        // shortfall of 2048 puts "2048 KB" in place of the two characters.
        const std::size_t at = text.find(u"%s");
        if (at != std::u16string::npos)
            text.replace(at, 2, talmo::toUtf16(std::to_string(shortfallKb_) + " KB"));
    }
    pvarString->bstrVal = com::Bstr(text).detach();
    return S_OK;
}

HRESULT CPCAppPortable::get_versionID(LONG* pVal) {
    if (pVal) *pVal = versionId_;
    return S_OK;
}

HRESULT CPCAppPortable::prefsGetRecordingFormats(VARIANT* formats) {
    if (!formats) return E_POINTER;
    VariantClear(formats);
    formats->vt = VT_BSTR;
    // A null BSTR is a valid empty string, so script reads empty text rather than an error.
    // prefsGetRecordingBitRates gives the same answer.
    formats->bstrVal = nullptr;
    return S_OK;
}

HRESULT CPCAppPortable::prefsGetRecordingBitRates(LONG, LONG, VARIANT* rates) {
    return prefsGetRecordingFormats(rates);
}

HRESULT CPCAppPortable::get_currentSong(VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    // The variant is pure output here: it is initialised, not cleared, so whatever it held is not
    // released. The caller owns the returned copy.
    VariantInit(pVal);
    pVal->vt = VT_BSTR;
    pVal->bstrVal = currentSong_.empty() ? nullptr : com::Bstr(currentSong_).detach();
    return S_OK;
}

HRESULT CPCAppPortable::put_currentSong(VARIANT value) {
    // A VT_BSTR is expected; its type is taken on trust.
    currentSong_ = value.vt == VT_BSTR ? std::u16string(com::bstrText(value.bstrVal)) : u"";
    return S_OK;
}

HRESULT CPCAppPortable::get_recordingType(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = recordingType_;
    return S_OK;
}

HRESULT CPCAppPortable::put_recordingType(LONG value) {
    recordingType_ = value;
    return S_OK;
}

HRESULT CPCAppPortable::get_firstPortableConnectionMade(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = firstConnection_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CPCAppPortable::put_firstPortableConnectionMade(VARIANT_BOOL value) {
    const bool was = firstConnection_;
    // Just VARIANT_TRUE, which is -1, counts as true; a caller passing 1 stores false. The window
    // is told on the change from false to true, so setting true twice posts one message, while
    // going back to false arms it again.
    firstConnection_ = value == VARIANT_TRUE;
    if (!was && firstConnection_) post(UWM_PORTABLE_FIRST_CONNECTION);
    return S_OK;
}

HRESULT CPCAppPortable::get_hasBootBlock(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    // The answer is simply whether a player is attached, as the tracker reports it.
    return tracker_ ? tracker_->get_isDeviceConnected(pVal) : S_OK;
}

HRESULT CPCAppPortable::transGetVolumeLevel(LONG* level) {
    if (level) *level = 0;
    return S_OK;
}

HRESULT CPCAppPortable::get_portableReady(LONG* ready) {
    if (!ready) return E_POINTER;
    *ready = 1;
    return S_OK;
}

HRESULT CPCAppPortable::RecoverMBX(BSTR) {
    return manager_ ? manager_->recoverMBX() : S_OK;
}

HRESULT CPCAppPortable::refreshMBX(LONG opCode) {
    // Without a manager this fails, whereas RecoverMBX answers S_OK in the same case.
    return manager_ ? manager_->refreshMBX(opCode) : E_FAIL;
}

HRESULT CPCAppPortable::getDeviceNodeID(BSTR* deviceNodeID) {
    if (!deviceNodeID) return E_POINTER;
    *deviceNodeID = com::Bstr(u"").detach();
    // A fallback string is already stored at this point, so a caller that gets E_FAIL still holds
    // a BSTR it may free. On success it is freed before the real id takes its place, or it would
    // leak.
    if (nodeId_.empty()) return E_FAIL;
    SysFreeString(*deviceNodeID);
    *deviceNodeID = com::Bstr(nodeId_).detach();
    return S_OK;
}

// ---- Volume, folders and files ----

HRESULT CPCAppPortable::getVolumeCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = 0;
    if (!tracker_) return E_FAIL;
    LONG attached = 0;
    const HRESULT hr = tracker_->get_isDeviceConnected(&attached);
    // One volume at most is reported, which matches getVolumeDML accepting index 0 alone.
    if (attached == 1) *count = 1;
    return hr;
}

HRESULT CPCAppPortable::getVolumeDML(LONG index, BSTR* dml) {
    if (!dml) return E_POINTER;
    *dml = nullptr;
    if (index != 0 || !tracker_) return E_FAIL;
    com::Variant letters;
    if (FAILED(tracker_->GetAttachedDeviceLetters(&letters)) ||
        letters.vt != (VT_ARRAY | VT_VARIANT) || !letters.parray)
        return E_FAIL;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(letters.parray, 1, &low);
    SafeArrayGetUBound(letters.parray, 1, &high);
    if (high < low) return E_FAIL;
    // The first element is taken at the array's own lower bound, which need not be 0. Its text is
    // copied into a new BSTR for the caller, since the variant frees its own on return.
    com::Variant first;
    if (FAILED(SafeArrayGetElement(letters.parray, &low, &first)) || first.vt != VT_BSTR)
        return E_FAIL;
    *dml = com::Bstr(com::bstrText(first.bstrVal)).detach();
    return S_OK;
}

bool CPCAppPortable::volumeRoot(std::u16string& root) {
    com::Bstr dml;
    if (FAILED(getVolumeDML(0, dml.put()))) return false;
    root = dml.str();
    return true;
}

HRESULT CPCAppPortable::folder(const char16_t* value, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    DeskSettings settings;
    std::u16string text, root;
    // Both halves are needed: the folder stored for this node id and the root of the attached
    // volume. Either one missing gives E_FAIL with a null result, so a known folder without its
    // player is not reported.
    if (!settings.getNodeText(nodeId_, value, text) || !volumeRoot(root)) return E_FAIL;
    *out = com::Bstr(underRoot(root, std::move(text))).detach();
    return S_OK;
}

std::u16string CPCAppPortable::underRoot(const std::u16string& root, std::u16string folder) {
    // "E:\" with "\Music" gives "E:\Music", and so does "E:\" with "Music". No backslash is ever
    // inserted, so one of the two parts has to bring it.
    if (!root.empty() && root.back() == u'\\' && !folder.empty() && folder.front() == u'\\')
        folder.erase(0, 1);
    return root + folder;
}

HRESULT CPCAppPortable::get_musicFolder(BSTR* pVal) {
    return folder(u"MusicFolder", pVal);
}
HRESULT CPCAppPortable::get_alternateFolder(BSTR* pVal) {
    return folder(u"VoiceFolder", pVal);
}
HRESULT CPCAppPortable::get_photoFolder(BSTR* pVal) {
    return folder(u"PhotosFolder", pVal);
}
HRESULT CPCAppPortable::get_playlistFolder(BSTR* pVal) {
    return folder(u"PlaylistFolder", pVal);
}

HRESULT CPCAppPortable::getPortableID(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    DeskSettings settings;
    std::u16string id;
    if (!settings.getProductID(nodeId_, id)) return E_FAIL;
    *pVal = com::Bstr(id).detach();
    return S_OK;
}

HRESULT CPCAppPortable::getFileSize(BSTR bstrDML, LONG* size) {
    if (!size) return E_POINTER;
    *size = 0;
    FILE* file = openFileWide(std::u16string(com::bstrText(bstrDML)), u"rb");
    // A file that cannot be opened answers S_OK with size 0, so callers cannot tell it from an
    // empty one.
    if (!file) return S_OK;
    // The 64-bit size: a file of 4 GiB or more is never taken for an empty one.
    long long bytes = 0;
    // The result is held to what a LONG can carry: a 3 GiB file reports 0x7FFFFFFF, and a failed
    // seek or tell reports 0.
    if (_fseeki64(file, 0, SEEK_END) == 0) bytes = _ftelli64(file);
    fclose(file);
    *size = bytes > 0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<LONG>(bytes < 0 ? 0 : bytes);
    return S_OK;
}

HRESULT CPCAppPortable::verifyDirectory(BSTR bstrDML, LONG* exists) {
    if (!exists) return E_POINTER;
    *exists = isFolder(std::u16string(com::bstrText(bstrDML)));
    return S_OK;
}

// Measures the drive or share that holds the path, not the folder itself, so the path need not
// exist yet. The answer is in kilobytes, and free selects between available and total space.
HRESULT CPCAppPortable::diskSpace(VARIANT path, LONG location, LONG* size, bool free) {
    if (path.vt != VT_BSTR) return E_INVALIDARG;
    if (!size) return E_POINTER;
    *size = 0;
    if (location != 1 && location != 4) return E_FAIL;
    std::u16string text(com::bstrText(path.bstrVal));
    if (text.size() > MAX_PATH) text.resize(MAX_PATH);
    std::u16string root;
    if (text.size() >= 2 && text[1] == u':') {
        root = text.substr(0, 2);
    } else if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') {
        // The root of a network path is its server and share: "\\server\share\a\b" is cut to
        // "\\server\share". With fewer parts no closing backslash is found, and the whole text is
        // kept.
        const std::size_t share = text.find(u'\\', 2);
        const std::size_t end = share == std::u16string::npos ? share : text.find(u'\\', share + 1);
        root = text.substr(0, end);
    } else {
        root = u"C:";  // a path without a drive part is measured at the root of C:
    }
    // GetDiskFreeSpaceExW wants a share name to end in a backslash, and a bare "D:" would mean the
    // current folder of that drive rather than its root.
    if (root.back() != u'\\') root += u'\\';
    ULARGE_INTEGER available{}, total{}, unused{};
    // A root that cannot be measured, such as an empty drive, answers S_OK with 0. Of the three
    // figures, available is the space this user may fill, so a disk quota is respected.
    if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &unused)) return S_OK;
    // Kilobytes in a LONG reach just under 2 TiB; larger disks are reported as 0x7FFFFFFF instead
    // of turning negative.
    const unsigned long long kb = (free ? available.QuadPart : total.QuadPart) / 1024;
    *size = kb > 0x7FFFFFFFULL ? 0x7FFFFFFF : static_cast<LONG>(kb);
    return S_OK;
}

HRESULT CPCAppPortable::transferGetDiskFreeSpace(VARIANT path, LONG location, LONG* size) {
    return diskSpace(path, location, size, true);
}

HRESULT CPCAppPortable::transferGetDiskTotalSpace(VARIANT path, LONG location, LONG* size) {
    return diskSpace(path, location, size, false);
}

// ---- Firmware image ----

namespace {

// Used both for reading the version and as an argument of the header check, so the two stay in
// step.
constexpr std::uint32_t kVersionOffset = 607;

// The version field of an image: 5 bytes at offset 607 as a decimal number; 0.0 when the file
// cannot be read there.
float imageVersion(const std::u16string& path) {
    FILE* file = openFileWide(path, u"rb");
    if (!file) return 0.0f;
    // The sixth byte stays zero and stops the blank-skipping loop when all five bytes are blanks.
    // All five must be read, so a file shorter than 612 bytes gives 0.0.
    char text[6] = {};
    const bool read =
        _fseeki64(file, kVersionOffset, SEEK_SET) == 0 && fread(text, 1, 5, file) == 5;
    fclose(file);
    if (!read) return 0.0f;
    // As the C library reads it in the C locale: leading blanks, then the longest number.
    const char* at = text;
    while (*at == ' ' || *at == '\t')
        ++at;
    if (*at == '+') ++at;
    double version = 0;
    // from_chars accepts neither leading blanks nor a plus sign, hence the skipping above. It
    // stops at the first character that does not fit, so "2.10x" gives 2.1, and text without a
    // number leaves version at 0.
    std::from_chars(at, text + 5, version);
    return static_cast<float>(version);
}

// An image is outside input: its header must be whole before it is written anywhere, and its
// checksum must hold when the check is on.
bool imageIsSound(const std::u16string& path, bool checkCrc) {
    // The header comes first, so the checksum is not computed for a file that already failed.
    if (!devices::firmwareHeaderIsSound(path, kVersionOffset)) return false;
    return !checkCrc || devices::verifyFirmwareImage(path) == devices::kFirmwareVerified;
}

bool crcCheckOn() {
    DeskSettings settings;
    DWORD flag = 0;
    // A setting that cannot be read counts as switched off; the header check applies either way.
    return settings.getCRCFrmImgCheck(flag) && flag != 0;
}

// Copies over a file the player or the user may have made read-only.
bool replaceFile(const std::u16string& source, const std::u16string& target) {
    // The result is ignored on purpose of the first copy: a target that does not exist yet makes
    // this call fail, and the copy then creates it.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    return devices::copyFileReplacing(source, target);
}

}  // namespace

HRESULT CPCAppPortable::firmwareUpdate(BSTR strFile, LONG, LONG) {
    // The caller's flags are not passed on: the file is the user's pick, the update synchronous.
    return manager_ ? manager_->firmwareUpdate(strFile, 1, 0) : S_OK;
}

HRESULT CPCAppPortable::getFirmwareVersion(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = com::Bstr(u"0.0").detach();
    if (!manager_) return S_OK;
    BSTR version = *pVal;
    const HRESULT hr = manager_->getFirmwareVersion(pVal);
    // The "0.0" put in first is freed only if the manager stored another string. If it left the
    // pointer alone, that default is the answer and now belongs to the caller.
    if (*pVal != version) SysFreeString(version);
    return hr;
}

HRESULT CPCAppPortable::invokeFrmImageDownloadDlg() {
    const auto chosen =
        deskUi().pickOpenFile({u"Firmware Image File (*.mi4)", u"*.mi4", u".bin", u""});
    if (!chosen || chosen->empty()) return S_OK;
    DeskSettings settings;
    std::u16string playerPath, imageName, root;
    settings.getFirmwareImagePath(nodeId_, playerPath);  // missing counts as empty
    if (!settings.getImageFilePath(imageName) || !volumeRoot(root)) return S_OK;
    const std::u16string playerImage = root + playerPath;
    const bool checkCrc = crcCheckOn();

    // The chosen file first: a rejected choice must not cost the only good restore copy.
    if (!imageIsSound(*chosen, checkCrc)) return S_OK;
    std::u16string pcImage;
    // The player's present image is saved to the PC before the next step can overwrite it, and
    // only if it passes the same checks, so a damaged image does not replace the copy that
    // restoreFrmImage depends on.
    if (settings.getFirmwareImageSource(pcImage) && imageIsSound(playerImage, checkCrc))
        replaceFile(playerImage, pcImage);
    // An equal version means nothing is written to the player. A player image that is missing or
    // too short reads as 0.0, so a chosen image with any other version is copied.
    if (imageVersion(playerImage) != imageVersion(*chosen)) replaceFile(*chosen, playerImage);
    return S_OK;
}

HRESULT CPCAppPortable::restoreFrmImage(LONG* err) {
    // The error flag starts at 1 and drops to 0 after the copy has succeeded, so every early
    // return leaves it set. A null err is accepted.
    if (err) *err = 1;
    DeskSettings settings;
    std::u16string imageName, pcImage, playerPath, root;
    if (!settings.getImageFilePath(imageName) || !settings.getFirmwareImageSource(pcImage) ||
        !settings.getFirmwareImagePath(nodeId_, playerPath) || !volumeRoot(root))
        return E_FAIL;
    // The copy on the PC is checked again, as it may have changed since it was saved. Versions are
    // not compared here: a restore writes the image even when the player already has the same one.
    if (!imageIsSound(pcImage, crcCheckOn())) return E_FAIL;
    if (!replaceFile(pcImage, root + playerPath)) return E_FAIL;
    if (err) *err = 0;
    return S_OK;
}

// ---- Splash screen ----

HRESULT CPCAppPortable::paramSendParameterFile(ULONG, BSTR bstrParameterFile) {
    std::u16string drive;
    if (!volumeRoot(drive) || drive.empty()) return S_OK;  // no player: nothing to write
    DeskSettings settings;
    std::u16string splash;
    settings.getSplashFilePath(nodeId_, splash);
    // The size comes from bitmapWidth and bitmapHeight, which the control fills when it reads the
    // bitmap's information. That has to happen before this call, since both start at 0.
    const int result =
        ConvertToBinary_2_4(drive + splash, std::u16string(com::bstrText(bstrParameterFile)),
                            bitmapWidth, bitmapHeight);
    if (result == kScreenImageWritten) return S_OK;
    // The converter's own number goes into the COM error text, because the HRESULT is E_FAIL for
    // each kind of failure.
    return error(u"The splash screen image was not written: the converter answered " +
                     talmo::toUtf16(std::to_string(result)) + u".",
                 IID_IPCPortable6_CE001, E_FAIL);
}

// ---- Stubs ----

HRESULT CPCAppPortable::transPlay(BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::transStop() {
    return S_OK;
}
HRESULT CPCAppPortable::transPlayPrevious() {
    return S_OK;
}
HRESULT CPCAppPortable::transPlayNext() {
    return S_OK;
}
HRESULT CPCAppPortable::transTogglePause() {
    return S_OK;
}
HRESULT CPCAppPortable::transToggleMute() {
    return S_OK;
}
HRESULT CPCAppPortable::transToggleRecord(BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::transToggleFastForward() {
    return S_OK;
}
HRESULT CPCAppPortable::transToggleRewind() {
    return S_OK;
}
HRESULT CPCAppPortable::transChangeVolumeLevel(LONG) {
    return S_OK;
}
HRESULT CPCAppPortable::playlistGetSize(LONG*) {
    // Success is answered without writing through the pointer, so the caller's variable keeps the
    // value it had.
    return S_OK;
}
HRESULT CPCAppPortable::playlistClearAllSongs() {
    return S_OK;
}
HRESULT CPCAppPortable::playlistClearSingleSong(LONG) {
    return S_OK;
}
HRESULT CPCAppPortable::playlistLoadPlayList(BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::playlistInsertSingleSong(LONG, BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::playlistGetDML(LONG, BSTR*) {
    return S_OK;
}
HRESULT CPCAppPortable::playlistGetIndex(BSTR, LONG*) {
    return S_OK;
}
HRESULT CPCAppPortable::prefsGetRecordingTypes(VARIANT*) {
    return S_OK;
}
HRESULT CPCAppPortable::getCommMgrState(ULONG, ULONG*) {
    return S_OK;
}
HRESULT CPCAppPortable::prefsSetActiveRecording(ULONG, ULONG, ULONG, ULONG, ULONG, BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::SetRecordingSourceFile(BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::put_currentSongIndex(LONG) {
    return S_OK;
}
HRESULT CPCAppPortable::put_totalNoOfSongs(LONG) {
    return S_OK;
}
HRESULT CPCAppPortable::stopRecord() {
    return S_OK;
}
HRESULT CPCAppPortable::prefsGetActiveRecording(VARIANT*) {
    return S_OK;
}
HRESULT CPCAppPortable::paramReceiveParameterFile(ULONG, BSTR) {
    return S_OK;
}
HRESULT CPCAppPortable::paramDeleteParameter(ULONG) {
    return S_OK;
}

}  // namespace talmo::desk
