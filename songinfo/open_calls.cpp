/*
 * Sets up and tears down the look-up engine, and runs the three calls through which a host opens
 * its dialogs. InitInstance resets the engine, joins COM and picks a language bundle; ExitInstance
 * gives these up again. An open call stores its text and control in the shared engine, connects
 * the identification manager, runs its dialogs modally and drops the connection through endCall.
 * Between dialogs, control depends on what the engine then holds: m_bAbort ends a call, an empty
 * m_mapMatch leads to the per-file pass, and m_arrNoMatch gives that pass its total.
 */
#include "open_calls.h"

#include <QApplication>
#include <algorithm>

#include "common/resource_module.h"
#include "common/resources.h"
#include "progress_dialog.h"
#include "songlookup_util.h"
#include "ui/find_music_sheet.h"
#include "ui/song_lookup_sheet.h"
#include "win/file.h"
#include "win/objbase.h"
#include "win/path.h"
#include "win/registry.h"

namespace talmo::songinfo {
namespace {

CResourceModule& langModule() {
    static CResourceModule module;
    return module;
}

std::u16string uiLanguage() {
    char16_t buf[64] = {};
    // The size is in bytes: 128 for the 64 characters. A longer value makes the read fail, which
    // gives an empty language, as a missing value does.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"language", RRF_RT_REG_SZ,
                     nullptr, buf, &size) != ERROR_SUCCESS)
        return {};
    std::u16string v(buf);
    for (char16_t& c : v)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return v;
}

// The bundles lie in the installation's bin/ folder, beside the program.
std::u16string bundleFolder() {
    const auto w = talmo::fs::toWindows(talmo::fs::installRoot() + "/bin");
    return w ? *w : std::u16string();
}

// String 587 cannot come from a bundle: none is loaded when it is needed.
std::u16string noBundleText(const std::u16string& language) {
    // Every other value, the empty one included, gets the Korean text, matching the default bundle
    // in InitInstance.
    if (language == u"eng" || language == u"jpn" || language == u"fre" || language == u"ger" ||
        language == u"chs" || language == u"cht")
        return u"Required resource file cannot be loaded.\nPlease reinstall Talmo Hub.";
    return u"필요한 리소스 파일을 불러올 수 없습니다.\nTalmo Hub를 다시 설치하십시오.";
}

}  // namespace

BOOL InitInstance(CFindMusic& app) {
    // Every load starts from the engine's first state.
    app.Clear_FindMusic_List();
    app.m_bAbort = 0;
    app.m_nAlbumPass = 0;
    app.m_bMultiSelect = 1;
    app.m_hWndOwner = nullptr;
    app.m_strText.clear();
    app.m_strCaption.clear();
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means the thread already runs COM in another mode: it is usable, but this
    // call took no reference on it.
    app.m_bComReady = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE ? 1 : 0;
    if (!app.m_bComReady) return FALSE;
    // From here the flag means "CoUninitialize is owed", so it goes back to 0 after
    // RPC_E_CHANGED_MODE although the load continues.
    app.m_bComReady = SUCCEEDED(hr) ? 1 : 0;
    app.loadString = [](UINT id) { return talmo::resources::loadString(id); };

    const std::u16string folder = bundleFolder();
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW((folder + u"\\tHub*.lang").c_str(), &fd);
    // With no bundle at all the load fails silently; the message below appears only when some
    // bundle exists but the chosen one does not.
    if (find == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(find);

    static const std::pair<const char16_t*, const char16_t*> files[] = {
        {u"kor", u"tHubKor.lang"}, {u"eng", u"tHubEng.lang"}, {u"jpn", u"tHubJpn.lang"},
        {u"fre", u"tHubFre.lang"}, {u"ger", u"tHubGer.lang"}, {u"chs", u"tHubChs.lang"},
        {u"cht", u"tHubCht.lang"}};
    const std::u16string language = uiLanguage();
    // Stays in force when the language is empty or not in the table.
    std::u16string file = u"tHubKor.lang";
    for (const auto& [value, name] : files)
        if (language == value) file = name;
    const std::u16string chosen = folder + u"\\" + file;
    if (!PathFileExistsW(chosen.c_str())) {
        AppMessageBox(app, noBundleText(language), MB_ICONSTOP, nullptr);
        return FALSE;
    }
    langModule().Load(chosen);
    TraceLine(u"SongLookup language bundle: " + file);
    return TRUE;
}

void ExitInstance(CFindMusic& app) {
    // The sink and the manager hold each other while connected.
    if (app.m_pSink) DetachMusicIDSink(app.m_pSink.get());
    app.m_pSink = nullptr;
    app.m_pAlbumBuilder = nullptr;
    app.Clear_FindMusic_List();
    app.ReleaseMusicIDManager();
    langModule().Free();
    // Balances only a CoInitializeEx that succeeded, after the sink and builder are released;
    // clearing the flag keeps a second call from uninitialising twice.
    if (app.m_bComReady) CoUninitialize();
    app.m_bComReady = 0;
}

namespace {

// The control's extended interface; an error while asking counts as "not offered".
com::ComPtr<ICDDBControl> extendedControl(IUnknown* control) {
    com::ComPtr<ICDDBControl> c;
    if (FAILED(control->QueryInterface(com::uuidof<ICDDBControl>(), c.putVoid()))) return nullptr;
    return c;
}

// Sent with 0 before a progress dialog and 1 after it; every 0 needs its 1 before the call returns
// or a sheet opens.
void enableHost(CFindMusic& app, HWND owner, WPARAM on) {
    app.sendMessage(owner, UWM_HOST_ENABLE_WINDOWS, on, 0);
}

// Mode 3 is the per-file pass, with the file count as total; mode 2 is the album pass, started
// with 0. Callers ignore the answer and read m_bAbort instead.
int runProgress(CFindMusic& app, int mode, int total) {
    CFindMusicProgressDlg dialog(app);
    dialog.m_nMode = mode;
    dialog.m_nTotal = total;
    dialog.okWaitMs = app.okWaitMs;
    return dialog.DoModal();
}

// An empty runner means the sheet's own DoModal is used; a set one replaces it and supplies the
// answer.
std::function<int(CFindMusicSheet&)>& sheetRunner() {
    static std::function<int(CFindMusicSheet&)> runner;
    return runner;
}

std::function<int(CSongLookupSheet&)>& songSheetRunner() {
    static std::function<int(CSongLookupSheet&)> runner;
    return runner;
}

int runSheet(CFindMusic& app, const char16_t* caption, HWND owner, int startPage) {
    CFindMusicSheet sheet(app, caption ? caption : u"", owner, startPage);
    return sheetRunner() ? sheetRunner()(sheet) : sheet.DoModal();
}

// Every return after InitMusicIDManager was tried comes through here, including the one after it
// failed.
void endCall(CFindMusic& app) {
    app.ReleaseMusicIDManager();
    app.m_strText.clear();
}

void detachSink(CFindMusic& app) {
    if (app.m_pSink) {
        try {
            DetachMusicIDSink(app.m_pSink.get());
        } catch (...) {
        }
        app.m_pSink = nullptr;
    }
    app.m_pAlbumBuilder = nullptr;
}

// Files left without a match because the service was out of reach or no key is set: say so,
// rather than let the count of unmatched files read as "nothing matched".
void explainFault(CFindMusic& app, HWND owner) {
    const std::u16string text = LookupFaultText(app.loadString, app.UnmatchedFault());
    if (!text.empty()) AppMessageBox(app, text, MB_OK | MB_ICONWARNING, owner);
}

}  // namespace

void SetFindMusicSheetRunner(std::function<int(CFindMusicSheet&)> runner) {
    sheetRunner() = std::move(runner);
}

void SetSongLookupSheetRunner(std::function<int(CSongLookupSheet&)> runner) {
    songSheetRunner() = std::move(runner);
}

int FindMusicIDOpen(CFindMusic& app, HWND owner, IUnknown* control, const char16_t* caption,
                    const char16_t* text) {
    // Only missing arguments give -1; an empty list, a failed connection, a cancel and a normal
    // end all answer 0.
    if (!owner || !control) return -1;
    if (app.m_arrFindList.empty()) return 0;
    app.m_strText = text ? text : u"";
    app.m_pControl = extendedControl(control);
    if (!app.InitMusicIDManager()) {
        endCall(app);
        return 0;
    }
    app.m_hWndOwner = owner;
    // The per-file pass works on m_arrNoMatch, so the whole list counts as unmatched at first.
    // Emptying m_arrFindList makes a repeated call with nothing added return at once.
    app.m_arrNoMatch = app.m_arrFindList;
    app.m_arrFindList.clear();
    enableHost(app, owner, 0);
    runProgress(app, 3, static_cast<int>(app.m_arrNoMatch.size()));
    enableHost(app, owner, 1);
    if (app.m_bAbort) {
        endCall(app);
        return 0;
    }
    explainFault(app, owner);
    runSheet(app, caption, owner, 1);
    endCall(app);
    return 0;
}

int FindAlbumIDOpen(CFindMusic& app, HWND owner, IUnknown* control, const char16_t* caption,
                    const char16_t* text) {
    if (!owner || !control) return -1;
    if (app.m_arrFindList.empty()) return 0;
    app.m_strText = text ? text : u"";
    app.m_pControl = extendedControl(control);
    if (!app.InitMusicIDManager()) {
        endCall(app);
        return 0;
    }
    app.m_hWndOwner = owner;
    enableHost(app, owner, 0);
    runProgress(app, 2, 0);
    // Done before the abort test, so a cancelled pass also breaks the tie between sink and
    // manager.
    detachSink(app);
    enableHost(app, owner, 1);
    if (app.m_bAbort) {
        endCall(app);
        return 0;
    }
    int startPage = 0;
    // No album was recognised: only a Yes goes on to the per-file pass, and the sheet then opens
    // on page 1 instead of 0.
    if (app.m_mapMatch.empty()) {
        if (AppMessageBox(app, app.loadString(IDS_ALBUM_NONE_FOUND), MB_YESNO | MB_ICONINFORMATION,
                          owner) != IDYES) {
            endCall(app);
            return 0;
        }
        enableHost(app, owner, 0);
        runProgress(app, 3, static_cast<int>(app.m_arrNoMatch.size()));
        enableHost(app, owner, 1);
        if (app.m_bAbort) {
            endCall(app);
            return 0;
        }
        explainFault(app, owner);
        startPage = 1;
    }
    for (;;) {
        // An answer of 1 asks for another per-file pass, after which the sheet is built anew on
        // page 1; any other answer ends the call.
        if (runSheet(app, caption, owner, startPage) != 1) break;
        enableHost(app, owner, 0);
        runProgress(app, 3, static_cast<int>(app.m_arrNoMatch.size()));
        enableHost(app, owner, 1);
        if (app.m_bAbort) break;
        explainFault(app, owner);
        startPage = 1;
    }
    endCall(app);
    return 0;
}

int MusicSheetOpen(CFindMusic& app, HWND owner, IUnknown* control, const char16_t* caption,
                   const char16_t* text, int row, CSongItem* song, int multiSelect) {
    if (!owner || !song || !control) return -1;
    app.m_strText = text ? text : u"";
    // Drops a connection left from before, so that InitMusicIDManager below starts afresh.
    app.ReleaseMusicIDManager();
    SetBusyCursor(9);
    // Restores the cursor on every way out. Being declared before the sheet, it is destroyed after
    // it, so the busy cursor is reset only once the sheet is gone.
    struct Arrow {
        ~Arrow() { SetBusyCursor(0); }
    } arrow;
    app.m_hWndOwner = owner;
    app.m_strCaption = caption ? caption : u"";
    app.m_bMultiSelect = multiSelect;
    app.m_pControl = extendedControl(control);
    CSongLookupSheet sheet(app, app.m_strCaption, owner, row);
    sheet.m_pControl = app.m_pControl;
    sheet.SetSongItem(song);
    // The sheet already has its control and song here, but is not shown unless the connection
    // succeeds.
    if (!app.InitMusicIDManager()) {
        endCall(app);
        return 0;
    }
    if (songSheetRunner())
        songSheetRunner()(sheet);
    else
        sheet.DoModal();
    endCall(app);
    return 0;
}

}  // namespace talmo::songinfo
