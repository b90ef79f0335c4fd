// An application control for the frame's tests: records the calls the frame makes on it and
// answers them as the test scripts; every other member answers E_NOTIMPL.
#pragma once

#include <string>
#include <vector>

#include "desk/desk_api.h"
#include "win/comserver.h"
#include "win/utf.h"

namespace shelltest {

// Stands in for the application control that the device link hands out, so a test can script the
// answers and read back what was asked. The two disc notices share one path: note turns the drive
// letter into text, appends an entry to calls and returns cdResult. The record count request logs
// itself and carries its own value and result. The remaining interface members leave no entry in
// calls, so the log does not show that they were used. The answer fields are public and read at
// the moment of each call, so a test may change them between two calls.
class FakeAppCtrl : public talmo::com::ObjectRoot<FakeAppCtrl>,
                    public talmo::com::DispatchImpl<IPCAppCtrl6_CE001> {
  public:
    using Interfaces =
        talmo::com::Interfaces<IPCAppCtrl6_CE001, talmo::com::As<IDispatch, IPCAppCtrl6_CE001>>;

    // "cdArrived D", "cdRemoved D", "getDeviceDBRecordCount".
    std::vector<std::string> calls;
    // Shared by cdArrived and cdRemoved. The entry is logged before this is returned, so a
    // scripted failure still shows up in calls.
    HRESULT cdResult = S_OK;
    // Handed to the caller even when recordCountResult is a failure code; the two are independent.
    LONG recordCount = 0;
    // Returned after the count has been written, so a test can pair a failure with a plausible
    // count and see which of them the caller trusts.
    HRESULT recordCountResult = S_OK;

    // The letter counts as text only when it comes as a VT_BSTR variant. With "D" the entry is
    // "cdArrived D".
    HRESULT cdArrived(VARIANT driveLetter) override { return note("cdArrived", driveLetter); }
    // Takes the same path as cdArrived, so arrivals and removals stand in calls in the order they
    // came.
    HRESULT cdRemoved(VARIANT driveLetter) override { return note("cdRemoved", driveLetter); }
    // The entry has no argument text, since the parameter is purely an output.
    HRESULT getDeviceDBRecordCount(LONG* recCount) override {
        calls.push_back("getDeviceDBRecordCount");
        // A null pointer is tolerated: the call is still logged and still answers
        // recordCountResult.
        if (recCount) *recCount = recordCount;
        return recordCountResult;
    }

    // Here and in the members below the out parameters stay unwritten, so a caller has to check
    // the result before it reads them.
    HRESULT get_Player(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Recorder(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Portable(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Preferences(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_ContentUtils(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Equalizer(IDispatch**) override { return E_NOTIMPL; }
    HRESULT interProcessData(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_cacheRecordSet(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_cacheRecordSet(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_CDWriter(IDispatch**) override { return E_NOTIMPL; }
    HRESULT uiLoaded() override { return E_NOTIMPL; }
    HRESULT get_bkgPicture(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_bkgPicture(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_AppDir(VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_CommMgrCtrl(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_CommMgrSessionID(LONG*) override { return E_NOTIMPL; }
    HRESULT adviseOnDlgDestJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnDlgDestJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT onDlgDestDone(LONG, LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT getDisplayString(LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT onWindowClosed(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnWindowClosedJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnWindowClosed(LONG) override { return E_NOTIMPL; }
    HRESULT get_dlgDestParams(LONG*) override { return E_NOTIMPL; }
    HRESULT put_dlgDestParams(LONG) override { return E_NOTIMPL; }
    HRESULT editBusySongIDList(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT getBusySongIDList(VARIANT*) override { return E_NOTIMPL; }
    HRESULT onDelete(LONG) override { return E_NOTIMPL; }
    HRESULT adviseOnDeleteJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnDeleteJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT initBusyCursor() override { return E_NOTIMPL; }
    HRESULT endBusyCursor() override { return E_NOTIMPL; }
    HRESULT get_shuffleSongIDs(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_shuffleSongIDs(VARIANT) override { return E_NOTIMPL; }
    HRESULT invokeVersionDlg() override { return E_NOTIMPL; }
    HRESULT invokePortableSplashScreenDlg() override { return E_NOTIMPL; }
    HRESULT getHeadingHeight(IDispatch*, LONG*) override { return E_NOTIMPL; }
    HRESULT isLocalDirReadOnly(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT get_playingSongID(LONG*) override { return E_NOTIMPL; }
    HRESULT put_playingSongID(LONG) override { return E_NOTIMPL; }
    HRESULT getDragSourceObj(BSTR, IDispatch**) override { return E_NOTIMPL; }
    HRESULT setDragSourceObj(BSTR, IDispatch*) override { return E_NOTIMPL; }
    HRESULT get_playStatus(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_playStatus(BSTR) override { return E_NOTIMPL; }
    HRESULT checkDiscType(VARIANT, ULONG*) override { return E_NOTIMPL; }
    HRESULT getActiveCDDriveLetter(BSTR*) override { return E_NOTIMPL; }
    HRESULT processPortableSplashScreen(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getBitmapInfo(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_ContentSync(IDispatch**) override { return E_NOTIMPL; }
    HRESULT canWriteToFolder(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT get_imagePath(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_imagePath(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnImageChangeJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnImageChangeJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT adviseOnSlideShowOverJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnSlideShowOverJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT slideShowOver() override { return E_NOTIMPL; }
    HRESULT adviseOnPlayFJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPlayFJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT playForegroundSong(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnPlaySSSongsJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPlaySSSongsJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT playSlideShowSongs() override { return E_NOTIMPL; }
    HRESULT setSlideShowRepeatState(ULONG) override { return E_NOTIMPL; }
    HRESULT getSlideShowRepeatState(ULONG*) override { return E_NOTIMPL; }
    HRESULT playBackgroundSong(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnPlayBJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPlayBJavaScript(LONG) override { return E_NOTIMPL; }

  private:
    // Builds the entry for a disc notice. The text is the bare method name unless the variant
    // holds a string.
    HRESULT note(const char* what, const VARIANT& letter) {
        std::string text = what;
        // Both checks are needed: the variant's type says whether bstrVal is the valid union
        // member, and a BSTR may be null. A variant of another type or a null string gives just
        // "cdRemoved", with no trailing space.
        if (letter.vt == VT_BSTR && letter.bstrVal) text += " " + talmo::toUtf8(letter.bstrVal);
        calls.push_back(text);
        // Read at each call, so one test can let an arrival succeed and the following removal
        // fail.
        return cdResult;
    }
};

}  // namespace shelltest
