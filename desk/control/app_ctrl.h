// The application control (PCAppCtrl6_CE001): owns the content manager and the four child
// objects, hands them out as properties, serves a script user interface (strings, busy and
// shuffle lists, cursor, drag sources, folder tests) and delivers notifications to script
// callbacks from its hidden callback window.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "children.h"
#include "content_utils.h"
#include "desk/desk_api.h"
#include "script_callbacks.h"
#include "win/window.h"

namespace talmo::desk {

// Declares a COM object that scripts drive through a dispatch interface, together with the window
// messages behind its notifications. A script registers a function through an advise method and
// gets back a cookie, which the matching unadvise method takes to end the registration. Events
// reach the callbacks by way of messages posted to a window the object holds, so the call that
// raises an event need not wait for the scripts. Paths too large for a message's two parameters
// wait in a numbered map shared by the posting and receiving sides.
inline constexpr UINT UWM_CTRL_DLGDEST_DONE = WM_APP + 5002;
inline constexpr UINT UWM_CTRL_WINDOW_CLOSED = WM_APP + 5003;
inline constexpr UINT UWM_CTRL_DELETE = WM_APP + 5004;
// The numbers skip 5005 and 5006, so a range test from the first message to the last also lets
// those two through. WM_APP is 0x8000, so the range runs from 37770 to 37779, below the 0xBFFF
// limit for private messages.
inline constexpr UINT UWM_CTRL_IMAGE_CHANGE = WM_APP + 5007;
inline constexpr UINT UWM_CTRL_SLIDESHOW_OVER = WM_APP + 5008;
inline constexpr UINT UWM_CTRL_PLAY_FOREGROUND = WM_APP + 5009;
inline constexpr UINT UWM_CTRL_PLAY_BACKGROUND = WM_APP + 5010;
inline constexpr UINT UWM_CTRL_PLAY_SLIDESHOW_SONGS = WM_APP + 5011;
inline constexpr const char16_t* kCallbackWindowName = u"PCQsDeskViewCallbackWnd";

// IDispatch is exposed by way of IPCAppCtrl6_CE001, so a script asking for plain dispatch reaches
// the same methods as a caller using the typed interface.
class CPCAppCtrl : public com::ObjectRoot<CPCAppCtrl>,
                   public com::CoClass<CPCAppCtrl, CLSID_PCAppCtrl6_CE001>,
                   public com::SupportErrorInfoImpl<IPCAppCtrl6_CE001>,
                   public com::DispatchImpl<IPCAppCtrl6_CE001> {
  public:
    using Interfaces = com::Interfaces<IPCAppCtrl6_CE001, com::As<IDispatch, IPCAppCtrl6_CE001>,
                                       ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"QsDeskView.PCAppCtrl6_CE001.1";
    static const std::u16string_view registryScript;
    static constexpr bool aggregatable = true;

    // Returns an HRESULT so that a failed setup can be reported to whoever creates the object,
    // which a constructor could do only by throwing.
    HRESULT FinalConstruct();
    void FinalRelease();
    // The callback window's handler for the control's range and those it routes on.
    void handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // Null until a window has been stored, so callers must allow for that.
    HWND callbackWindow() const { return window_; }

    // ---- IPCAppCtrl6_CE001 ----
    HRESULT get_Player(IDispatch** pVal) override;
    // As with COM out parameters generally, the caller receives a counted reference from these
    // object properties and must release it.
    HRESULT get_Recorder(IDispatch** pVal) override;
    HRESULT get_Portable(IDispatch** pVal) override;
    HRESULT get_Preferences(IDispatch** pVal) override;
    HRESULT get_ContentUtils(IDispatch** pVal) override;
    HRESULT get_Equalizer(IDispatch** pVal) override;
    HRESULT cdArrived(VARIANT driveLetter) override;
    HRESULT cdRemoved(VARIANT driveLetter) override;
    HRESULT interProcessData(VARIANT commandParams) override;
    HRESULT get_cacheRecordSet(VARIANT* pVal) override;
    HRESULT put_cacheRecordSet(VARIANT value) override;
    HRESULT get_CDWriter(IDispatch** pVal) override;
    HRESULT uiLoaded() override;
    HRESULT get_bkgPicture(VARIANT* pVal) override;
    HRESULT put_bkgPicture(VARIANT value) override;
    HRESULT get_AppDir(VARIANT* pVal) override;
    HRESULT get_CommMgrCtrl(IDispatch** pVal) override;
    HRESULT get_CommMgrSessionID(LONG* pVal) override;
    // Keep the cookie for the unadvise method of the same event: the events have separate callback
    // lists, so a cookie means nothing to another list.
    HRESULT adviseOnDlgDestJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnDlgDestJavaScript(LONG cookie) override;
    HRESULT onDlgDestDone(LONG result, LONG destType, BSTR destPath) override;
    HRESULT getDisplayString(LONG strID, VARIANT* str) override;
    HRESULT onWindowClosed(BSTR windowId) override;
    HRESULT adviseOnWindowClosedJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnWindowClosed(LONG cookie) override;
    HRESULT get_dlgDestParams(LONG* pVal) override;
    HRESULT put_dlgDestParams(LONG value) override;
    HRESULT editBusySongIDList(VARIANT songids, LONG editmode) override;
    HRESULT getBusySongIDList(VARIANT* pVal) override;
    HRESULT onDelete(LONG topermDel) override;
    HRESULT adviseOnDeleteJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnDeleteJavaScript(LONG cookie) override;
    HRESULT initBusyCursor() override;
    HRESULT endBusyCursor() override;
    HRESULT get_shuffleSongIDs(VARIANT* pVal) override;
    HRESULT put_shuffleSongIDs(VARIANT value) override;
    HRESULT invokeVersionDlg() override;
    HRESULT invokePortableSplashScreenDlg() override;
    HRESULT getHeadingHeight(IDispatch* pFont, LONG* height) override;
    // The answer comes back in the out parameter; the HRESULT tells only whether the test itself
    // worked. canWriteToFolder asks the opposite question, so the two results must not be swapped.
    HRESULT isLocalDirReadOnly(VARIANT path, LONG* readOnly) override;
    HRESULT get_playingSongID(LONG* pVal) override;
    HRESULT put_playingSongID(LONG value) override;
    HRESULT getDragSourceObj(BSTR name, IDispatch** pDragSource) override;
    HRESULT setDragSourceObj(BSTR name, IDispatch* pDragSource) override;
    HRESULT get_playStatus(BSTR* pVal) override;
    HRESULT put_playStatus(BSTR value) override;
    HRESULT checkDiscType(VARIANT driveLetter, ULONG* disctype) override;
    HRESULT getActiveCDDriveLetter(BSTR* driveLetter) override;
    HRESULT processPortableSplashScreen(BSTR actionFlag, BSTR bitmapPath, LONG* errCode) override;
    HRESULT getBitmapInfo(BSTR bitmapPath, VARIANT* bitmapInfo) override;
    HRESULT get_ContentSync(IDispatch** pVal) override;
    HRESULT canWriteToFolder(VARIANT path, LONG* yes) override;
    HRESULT get_imagePath(BSTR* pVal) override;
    HRESULT put_imagePath(BSTR value) override;
    HRESULT adviseOnImageChangeJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnImageChangeJavaScript(LONG cookie) override;
    HRESULT adviseOnSlideShowOverJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnSlideShowOverJavaScript(LONG cookie) override;
    HRESULT slideShowOver() override;
    HRESULT adviseOnPlayFJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnPlayFJavaScript(LONG cookie) override;
    // By COM rules the caller still owns the BSTR and may free it once this returns, so a path
    // needed later by the message handler has to be copied first.
    HRESULT playForegroundSong(BSTR foregroundPath) override;
    HRESULT adviseOnPlaySSSongsJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnPlaySSSongsJavaScript(LONG cookie) override;
    HRESULT playSlideShowSongs() override;
    HRESULT setSlideShowRepeatState(ULONG repeatState) override;
    HRESULT getSlideShowRepeatState(ULONG* repeatState) override;
    HRESULT playBackgroundSong(BSTR backgroundPath) override;
    HRESULT adviseOnPlayBJavaScript(VARIANT callbackFn, LONG* cookie) override;
    HRESULT unadviseOnPlayBJavaScript(LONG cookie) override;
    HRESULT getDeviceDBRecordCount(LONG* recCount) override;

  private:
    void teardown();
    // Takes the common IUnknown base so that the manager and the differently typed children can
    // share one helper.
    HRESULT child(IUnknown* object, IDispatch** out);
    // Posting returns before the message is handled, so neither parameter may point to anything
    // that ends with the calling function.
    bool postToWindow(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Adds no reference, so the result must not be released and is valid only while this object
    // lives.
    IDispatch* self() { return static_cast<IPCAppCtrl6_CE001*>(this); }

    HWND window_ = nullptr;
    bool tornDown_ = false;
    // Members are destroyed in reverse order, so unless cleared earlier, the control's reference
    // to the manager is dropped after those to the four children below.
    com::ComPtr<IPCContentMgr6_CE001> manager_;
    // The children are held by concrete class, not by interface, which leaves their non-COM
    // members within the control's reach.
    com::ComPtr<com::Object<CPCPreferences>> preferences_;
    com::ComPtr<com::Object<CPCAppPortable>> portable_;
    com::ComPtr<com::Object<CPCContentUtils>> utils_;
    com::ComPtr<com::Object<CPCContentSync>> sync_;

    std::u16string appDir_;
    std::vector<LONG> busy_, shuffle_;
    bool cursorShown_ = false;
    LONG bkgMode_ = 0;
    // A raw pointer: unlike the smart pointers around it, nothing is freed when it is overwritten
    // or the object is destroyed.
    void* bkgBitmap_ = nullptr;
    com::ComPtr<IDispatch> bkgPicture_;
    // Keys compare exactly, so "List" and "list" are two entries. An entry keeps its object alive
    // until it is replaced or erased.
    std::map<std::u16string, com::ComPtr<IDispatch>> dragSources_;
    com::Bstr destPath_;
    LONG destType_ = -1, destResult_ = -1, dlgDestParams_ = 3;
    com::Bstr activeCdLetter_;
    com::ComPtr<IDispatch> cachedRecordset_;
    LONG playingSong_ = -1;
    com::Bstr playStatus_;
    std::u16string imagePath_;
    ULONG slideShowRepeat_ = 0;
    LONG sessionId_ = 0;

    // Hold the lock for the counter as well as the map; otherwise two threads could draw the same
    // number and mix up their paths.
    std::mutex pathsMutex_;  // paths of play messages still queued, by the number they carry
    std::map<LPARAM, std::u16string> queuedPaths_;
    // Starts at 1, which keeps it apart from 0, the lParam postToWindow sends by default.
    LPARAM nextPath_ = 1;

    ScriptCallbackList dlgDest_, windowClosed_, deleted_, imageChange_, slideShowOver_,
        playForeground_, playSlideShow_, playBackground_;
};

}  // namespace talmo::desk
