/*
 * Runs the program's hidden main window: it starts the parts in order, routes messages to them and
 * takes them down again. Create makes the window, and OnCreate runs inside that call to build the
 * control, database, options, both visible windows and the engine; Create then unpacks and applies
 * the skin and shows the windows. WindowProc hands messages to Handle, which passes them on to the
 * handlers. Closing goes through OnClose, which may ask the user, and then OnDestroy, which
 * releases the shared parts. Timers carry delayed work, and requests to the separate agent program
 * go through PostToAgent.
 */
#include "main_frame.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "app_services.h"
#include "common/message_window.h"
#include "common/resources.h"
#include "id_texts.h"
#include "option_manager.h"
#include "plugin_manager.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_manager.h"
#include "theme_kit.h"
#include "thub_app.h"
#include "utils.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/ipc.h"
#include "win/path.h"
#include "win/shell.h"
#include "win/shell_execute.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

constexpr const char16_t* kFrameClass = u"TalmoHubHideWnd";
// FindOrStartAgent looks the agent up by this class name alone, so it must equal the class the
// agent registers for its window.
constexpr const char16_t* kAgentClass = u"TalmoAgentWnd";
constexpr UINT kNoAgent = 204;  // the agent could not be reached for a check the user asked for
constexpr ULONGLONG kAgentStartLimitMs = 30000;
// Posted to the frame by its creation: the engine could not start its sound output (wParam: the
// message's string).
constexpr UINT UWM_MAIN_TELL_NO_SOUND = 0x0400 + 10010;

// A skin name becomes one file and one folder name directly inside the Skins folder; the folder
// is later deleted as a whole tree, so a name that could point anywhere else is refused.
bool IsSafeSkinName(const std::u16string& name) {
    // The name "." would mean the unpack folder itself, and deleting the skin's folder afterwards
    // would take everything in it. Two dots are refused anywhere in the name, so "a..b" fails as
    // well as "..\x", while "My Skin" passes.
    if (name.empty() || name == u"." || name.find(u"..") != std::u16string::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) {
        return c == u'\\' || c == u'/' || c == u':' || c < 0x20;
    });
}

// Always eight upper-case digits without a prefix: E_ACCESSDENIED gives "80070005". Callers that
// want "0x" add it themselves, as LoadSkinPackage does.
std::u16string hex8(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return talmo::toUtf16(buf);
}

// String 601 with the HRESULT in its "%08X" (or "%X", "%x") place.
std::u16string formatHresult(const std::u16string& format, HRESULT hr) {
    // The text is searched, not handed to printf, so other percent signs in a translation do no
    // harm. The first specifier of this list that occurs is replaced, once, by the eight hex
    // digits, even when it is "%d": "Error %X" becomes "Error 80070005".
    for (const char16_t* spec : {u"%08X", u"%08x", u"%X", u"%x", u"%d"}) {
        std::size_t at = format.find(spec);
        if (at != std::u16string::npos)
            return format.substr(0, at) + hex8(hr) +
                   format.substr(at + std::char_traits<char16_t>::length(spec));
    }
    // A text without any of the places still shows the code, added at its end after a space.
    return format + u" " + hex8(hr);
}

// What the user is told when the application control could not be started: string 601 (the
// components are not registered for the user), or, when the system named a module of another
// installation as the cause, string 886 with that cause and the registration command for this
// installation. Any other cause the system gave follows string 601.
std::u16string controlFailureText(HRESULT hr, const std::u16string& cause,
                                  const std::u16string& installation) {
    // Both conditions must hold. The phrase is compared letter for letter with the text the device
    // link reports as the cause, so rewording it there would send this case to string 601.
    if (hr == E_ACCESSDENIED && cause.find(u"outside the installation") != std::u16string::npos)
        return devicelink::FillPlaces(formatHresult(LoadResString(886), hr), {cause, installation});
    const std::u16string text = formatHresult(LoadResString(601), hr);
    return cause.empty() ? text : text + u"\n\n" + cause;
}

// The saved rectangle of the player's current view: mini, with the playlist, or plain.
RECT& ShownPlayerRect(OPTION_INFO& o) {
    // Mini mode wins over the playlist setting. The result is a reference into the options, so
    // assigning to it, as Create and ChangeSkin do, stores the rectangle for the view now shown.
    if (o.m_bMiniShow) return o.m_rcMini;
    return o.m_bPlaylistShow == 1 ? o.m_rcMainEx : o.m_rcMain;
}

}  // namespace

CMainFrame::CMainFrame(CTHubApp& app) : m_app(app) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    WNDCLASSW wc{};
    wc.style = 11;
    wc.lpfnWndProc = &CMainFrame::WindowProc;
    wc.lpszClassName = kFrameClass;
    RegisterClassW(&wc);  // a second frame in one process finds it registered
    talmo::ipc::start();
}

// DestroyWindow runs OnDestroy but not OnClose, so a frame deleted without WM_CLOSE asks nothing
// and saves no options. After a normal close OnDestroy has already set m_hWnd to null, and the
// window is not destroyed twice.
CMainFrame::~CMainFrame() {
    if (m_hWnd && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    InstallHook(FALSE, nullptr);
}

LRESULT CALLBACK CMainFrame::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = talmo::common::WindowOwner<CMainFrame>(hwnd, msg, lParam);
    // The handle is stored with the window's first creation message because OnCreate runs before
    // CreateWindowExW returns and already needs m_hWnd, as parent of the two windows and owner of
    // message boxes.
    if (msg == WM_NCCREATE) self->m_hWnd = hwnd;
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Handle(msg, wParam, lParam);
}

LRESULT CMainFrame::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE:
            return OnCreate();
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_DESTROY:
            OnDestroy();
            return 0;
        case WM_ERASEBKGND:
            return TRUE;
        case WM_TIMER:
            OnTimer(static_cast<UINT_PTR>(wParam));
            return DefWindowProcW(m_hWnd, msg, wParam, lParam);
        case WM_COPYDATA:
            OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
            return DefWindowProcW(m_hWnd, msg, wParam, lParam);
        case UWM_MAIN_SET_CLOSE_ALLOWED:
            return OnSetCloseAllowed(wParam);
        case UWM_MAIN_SHOW:
            return OnShowMain();
        case UWM_MAIN_CLOSE:
            return OnAgentClose();
        case UWM_MAIN_EXIT:
            // Control does not go on to the next case: OnAgentExit ends the process.
            OnAgentExit();
        case UWM_MAIN_CHILD_CLOSE:
            return OnChildClose(wParam, lParam);
        case UWM_MAIN_START_SYNC:
            return OnStartSync(wParam, lParam);
        case UWM_MAIN_TELL_NO_SOUND:
            // Above a progress box of the player's reading that may be up by then.
            AppMessageBox(static_cast<UINT>(wParam), MB_ICONINFORMATION | MB_SETFOREGROUND, m_hWnd);
            return 0;
        case WM_DEVICECHANGE:
            return OnDeviceChange(wParam, lParam);
        case WM_COMMAND:
            OnCommand(static_cast<UINT>(wParam & 0xFFFF));
            return 0;
        default:
            break;
    }
    // This message's number comes from a call and not from a constant of the switch, so it is
    // compared after it.
    if (msg == MouseMoveMessage()) return OnHookMouseMove();
    return DefWindowProcW(m_hWnd, msg, wParam, lParam);
}

// While m_pSplashThread is set, a step also delivers waiting events for up to 20 ms, and
// CloseSplash does not reset that pointer. Code around a step must therefore expect other handlers
// to run inside it, and what they use must be in a valid state first.
void CMainFrame::Step(const char* phase, int n, const char* what) {
    ShellTrace(std::string(phase) + " " + std::to_string(n) + " " + what);
    // Lets the splash paint and be dragged while the program is built.
    if (m_pSplashThread && QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void CMainFrame::CloseSplash() {
    if (m_pSplashThread) m_pSplashThread->CloseSplash();
}

// FALSE means that the program cannot start: the window or one of the parts OnCreate builds
// failed, or no skin package could be unpacked. A skin that unpacks but cannot be applied is
// handled by FallBackToDefaultSkin and need not stop the start.
BOOL CMainFrame::Create() {
    Step("Create", 1, "title");
    const std::u16string title = LoadResString(104);
    Step("Create", 2, "window");
    // The last argument carries this object to WindowProc. OnCreate runs within this call, so a
    // handle that comes back means that the control, the database and both windows exist; the
    // engine may still have failed.
    HWND hwnd = CreateWindowExW(0x10 /* WS_EX_ACCEPTFILES */, kFrameClass, title.c_str(),
                                0x900B0000u, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
    if (!hwnd) {
        m_hWnd = nullptr;
        return FALSE;
    }
    m_hWnd = hwnd;
    // Set only after OnCreate has succeeded. OnDestroy posts the quit message only when it is set,
    // so a window taken down because its creation failed leaves no quit message behind.
    m_bCreated = true;
    OPTION_INFO& o = m_app.m_option;
    const std::u16string program = GetProgramFolder();
    Step("Create", 3, "skin package");
    // The name comes from the loaded options, so it is checked before it becomes part of a path
    // that is written to and later deleted.
    if (!IsSafeSkinName(o.m_strSkinName)) {
        ShellTrace(u"Skin name refused: " + o.m_strSkinName);
        o.m_strSkinName = u"Default";
    }
    const std::u16string unpackFolder = GetSkinUnpackFolder();
    std::u16string refusal;
    // The refusal text is collected here and not shown at once, so that the user gets one message,
    // either below or from FallBackToDefaultSkin. A package that does not exist makes
    // LoadSkinPackage change m_strSkinName to "Default", which is why the option is read again
    // from here on.
    const BOOL unpacked =
        LoadSkinPackage(program + u"\\Skins\\" + o.m_strSkinName + u".skin",
                        unpackFolder + u"\\" + o.m_strSkinName, u"", nullptr, &refusal);
    if (!unpacked && o.m_strSkinName == u"Default") {
        // Not even the Default skin unpacks: no start without a skin to draw.
        if (!refusal.empty())
            AppMessageBox(LoadResString(509) + u"\n\n" + refusal, MB_ICONSTOP, m_hWnd);
        return FALSE;
    }
    Step("Create", 4, "apply skin");
    if (!unpacked || !ApplySkin(o.m_strSkinName, o.m_bMiniShow)) {
        if (unpacked && m_pPlayerWnd) refusal = m_pPlayerWnd->SkinLoadError();
        if (!FallBackToDefaultSkin(refusal)) return FALSE;
    }
    // The unpacked folder is needed only while the windows load the skin. The name is read from
    // the options again because the fall-back may have changed it: if "Blue" was refused, its
    // folder is already gone and this deletes the one of "Default".
    DeleteSkinFolder(unpackFolder + u"\\" + o.m_strSkinName);
    Step("Create", 5, "player set-up");
    if (m_pPlayerWnd) {
        m_pPlayerWnd->FinishStartup();
        RECT r{};
        m_pPlayerWnd->GetWindowRect(r);
        o.m_ptMainPos = {r.left, r.top};
        ShownPlayerRect(o) = r;
    }
    Step("Create", 6, "views");
    if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->InitViews();
    m_app.m_deviceClient->NotifyUILoaded();
    if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->RefreshCurrentView();
    Step("Create", 7, "close splash");
    CloseSplash();
    Step("Create", 8, "show windows");
    if (m_pPlayerWnd) {
        m_pPlayerWnd->Show(true);
        m_pPlayerWnd->Repaint();
    }
    if (o.m_bMediaLibraryShow == 1 && m_pMediaLibraryWnd) {
        m_pMediaLibraryWnd->Show(true);
        m_pMediaLibraryWnd->Repaint();
    }
    Step("Create", 9, "drive map");
    BuildDriveSourceTypeMap();
    Step("Create", 10, "announce CDs");
    m_app.m_deviceClient->AnnounceCDsOnce();
    Step("Create", 11, "update check");
    // The delayed program update check is armed here only when no player is connected at the end
    // of the start.
    if (m_app.m_deviceClient->IsAnyConnected() == 0) ArmUpdateCheckTimer();
    Step("Create", 12, "done");
    // Cleared only at the end: a start that returned FALSE above leaves the request standing.
    if (g_bResetRequested) ClearResetRequest();
    g_bResetRequested = FALSE;
    // The program goes on without sound; the box comes from the message loop, the windows made.
    if (m_nNoSoundMessage)
        PostMessageW(m_hWnd, UWM_MAIN_TELL_NO_SOUND, std::exchange(m_nNoSoundMessage, 0u), 0);
    // So are the messages the player's connection raised meanwhile.
    m_app.m_deviceClient->SetWindowsMade(true);
    return TRUE;
}

// Answers WM_CREATE: 0 keeps the window, and -1 makes CreateWindowExW destroy it and return null,
// so that Create fails. The order matters: the database path is set before the database opens, the
// options are loaded before the windows are made, and the player window exists before the engine,
// whose Init takes it.
int CMainFrame::OnCreate() {
    Step("OnCreate", 1, "base");
    Step("OnCreate", 2, "accelerators");
    // PreTranslateKey consults the frame's key table only when m_hAccel is set. LoadAccelerators
    // then builds that table from the bytes in m_accelerators, so this lookup must come first.
    m_hAccel = talmo::resources::findRaw(u"#128", u"#9", m_accelerators);
    LoadAccelerators();
    Step("OnCreate", 3, "agent");
    // Starts the agent if it is not running, without waiting for its window. The null this returns
    // for an agent just started is no failure, so the result is not looked at.
    FindOrStartAgent(false);
    Step("OnCreate", 4, "tool tips");
    Step("OnCreate", 5, "sub-folders");
    CreateProgramSubfolders();
    Step("OnCreate", 6, "system menu");
    Step("OnCreate", 7, "splash");
    m_pSplashThread = std::make_unique<CSplashWndThread>();
    m_pSplashThread->SetBitmapResource(135);
    // Without an application object there is no event loop to draw the splash, so it is dropped,
    // and Step and CloseSplash then pass over the null pointer.
    if (QCoreApplication::instance())
        m_pSplashThread->ResumeThread();
    else
        m_pSplashThread.reset();
    Step("OnCreate", 8, "lyrics");
    const std::u16string program = GetProgramFolder();
    if (GetUILanguage() == u"kor") {
        if (g_pluginManager.LoadModule(program + u"\\Plugins\\LyricStore.dll")) {
            ShellTrace(std::string_view("LyricStore loaded"));
            // The file installs beside the module (under lib/ when the program folder's
            // "Plugins" holds none).
            const std::u16string ini = program + u"\\Plugins\\PlayerInfos.ini";
            if ((PathFileExistsW(ini.c_str()) ? g_pluginManager.InitPlayerInfo(ini)
                                              : g_pluginManager.InitDefaultPlayerInfo()) > 0)
                m_bLyricsDBLoaded = TRUE;
            else
                ShellTrace(std::string_view("LyricStore: no player information"));
        } else {
            ShellTrace(std::string_view("LyricStore: not loaded"));
        }
        // Unpacked for the library window to show: the user's cache, never the installation.
        const std::u16string cache = GetUserCacheFolder();
        SaveResourceToFile(u"#104", u"#23", cache + u"\\introduce.html");
        SaveResourceToFile(u"#105", u"GIF", cache + u"\\intro_sundrop.gif");
    }
    Step("OnCreate", 9, "database path");
    // A library kept elsewhere stays where it is: the path is written only when none is set.
    if (GetDatabasePath().empty()) {
        // With no product known the path becomes the "talmo" folder in the user's local
        // application data plus "Library.mdb"; a known product gives the file its name instead. If
        // the folder cannot be found, the path stays empty.
        char16_t folder[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, folder))) {
            std::u16string dir = RemoveTrailingBackslash(folder) + u"\\talmo";
            CreateDirectoryW(dir.c_str(), nullptr);
            std::u16string product = GetDeviceProduct();
            SetDatabasePath(dir + u"\\" + (product.empty() ? u"Library" : product) + u".mdb");
        }
    }
    Step("OnCreate", 10, "control");
    // The link's events reach it in the splash's event passes: what it would tell waits for the
    // windows.
    m_app.m_deviceClient->SetWindowsMade(false);
    HRESULT hr = m_app.m_deviceClient->CreateControl();
    if (FAILED(hr)) {
        CloseSplash();
        AppMessageBox(
            controlFailureText(hr, m_app.m_deviceClient->ControlFailure(), InstallationWord()),
            MB_ICONSTOP, m_hWnd);
        return -1;
    }
    Step("OnCreate", 11, "database");
    if (!m_app.m_deviceClient->OpenMusicDB()) {
        CloseSplash();
        return -1;
    }
    Step("OnCreate", 12, "options");
    // Loaded before the two windows are created and before Create reads the skin name and the view
    // settings from m_option.
    COptionManager(m_app.m_option, m_app.m_skinMain, m_app.m_skinMediaLibrary, m_app.m_skinElements)
        .LoadOption();
    Step("OnCreate", 13, "player window");
    IShellFactory* factory = GetShellFactory();
    m_pPlayerWnd = factory ? factory->CreatePlayerWindow() : nullptr;
    if (!m_pPlayerWnd || !m_pPlayerWnd->Create(m_hWnd)) {
        CloseSplash();
        m_pPlayerWnd.reset();
        return -1;
    }
    Step("OnCreate", 14, "library window");
    m_pMediaLibraryWnd = factory->CreateLibraryWindow();
    if (!m_pMediaLibraryWnd || !m_pMediaLibraryWnd->Create(m_hWnd)) {
        CloseSplash();
        m_pMediaLibraryWnd.reset();
        return -1;
    }
    Step("OnCreate", 15, "library window to the device link");
    m_app.m_deviceClient->SetLibraryWnd(m_pMediaLibraryWnd.get());
    Step("OnCreate", 16, "engine");
    // A failing engine does not stop the start, unlike the control, the database and the windows.
    // Error codes without a case of their own are told with string 593.
    if (!m_app.m_audioEngine->Init(m_pPlayerWnd.get())) {
        UINT id = 593;
        switch (m_app.m_audioEngine->GetErrorCode()) {
            case 1:
                id = 592;
                break;
            case 3:
                id = 591;
                break;
            case 14:
                id = 590;
                break;
            case 23:
                id = 589;
                break;
            default:
                break;
        }
        // Told once the start-up is over (Create posts it): a box now, or a post that the
        // splash's event passes deliver, would hold the start-up until answered.
        m_nNoSoundMessage = id;
    }
    Step("OnCreate", 17, "hook");
    InstallHook(TRUE, m_hWnd);
    Step("OnCreate", 18, "done");
    return 0;
}

// Closes the program unless the user answers No to one of the two questions. The questions come
// before any window is destroyed, so a No can simply return and both windows are still there.
void CMainFrame::OnClose() {
    OPTION_INFO& o = m_app.m_option;
    // Files being added run in their box's loop, below the call that started them: that run
    // stops first, and the close comes back once it has returned (it still uses the windows).
    if (m_pMediaLibraryWnd && m_pMediaLibraryWnd->CancelAddingFiles()) {
        ShellTrace(std::string_view("OnClose: after the files being added"));
        PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
        return;
    }
    Step("OnClose", 1, "transfer");
    if (m_app.m_deviceClient->IsTransferRunning() == 1) {
        if (AppMessageBox(549, MB_YESNO | MB_ICONQUESTION, m_hWnd) != IDYES) return;
        m_app.m_deviceClient->TransferCancel();
    }
    Step("OnClose", 2, "rip");
    if (m_app.m_audioEngine->GetRipDrive() != -1) {
        if (AppMessageBox(600, MB_YESNO | MB_ICONQUESTION, m_hWnd) != IDYES) return;
        if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->StopRipping();
    }
    Step("OnClose", 3, "closing");
    // Set once nothing can call the close off any more. OnStartSync reads it to tell a question
    // that vanished with the program from a real No, which would switch the synchronisation to
    // manual.
    o.m_bClosing = 1;
    Step("OnClose", 4, "stop crawls and transfer");
    m_app.m_deviceClient->StopCrawlsAndTransfer();
    Step("OnClose", 5, "save options");
    COptionManager(o, m_app.m_skinMain, m_app.m_skinMediaLibrary, m_app.m_skinElements)
        .SaveOption();
    Step("OnClose", 6, "player window");
    // The window's timers are stopped before it is destroyed, and the pointer is reset at once, so
    // handlers that run later find null and pass the window over.
    if (m_pPlayerWnd) {
        m_pPlayerWnd->StopButtonStateTimer();
        m_pPlayerWnd->StopDisplayTimer();
        m_pPlayerWnd->Destroy();
        m_pPlayerWnd.reset();
    }
    Step("OnClose", 7, "library window");
    if (m_pMediaLibraryWnd) {
        m_pMediaLibraryWnd->StopMMTimer();
        m_pMediaLibraryWnd->Destroy();
        m_pMediaLibraryWnd.reset();
    }
    Step("OnClose", 8, "destroy");
    // This sends WM_DESTROY, so OnDestroy releases the engine, the database and the control only
    // after both windows that use them are gone.
    DestroyWindow(m_hWnd);
}

// The key filter goes first because it holds a reference to this frame. The hook, the engine, the
// database, the control and the lyrics module then go in the reverse of the order in which
// OnCreate set them up, with the song model released while its database is still open.
void CMainFrame::OnDestroy() {
    Step("OnDestroy", 1, "base");
    m_acceleratorFilter.reset();
    Step("OnDestroy", 2, "hook");
    InstallHook(FALSE, m_hWnd);
    Step("OnDestroy", 3, "engine");
    m_app.m_audioEngine->Release();
    Step("OnDestroy", 4, "song model");
    if (ISongManager* songs = m_app.m_deviceClient->GetSongManager()) {
        songs->ReleaseNodeRecords();
        songs->ReleaseAll();
    }
    Step("OnDestroy", 5, "database");
    m_app.m_deviceClient->CloseMusicDB();
    Step("OnDestroy", 6, "control");
    m_app.m_deviceClient->DestroyControl();
    Step("OnDestroy", 7, "lyrics");
    if (m_bLyricsDBLoaded) {
        if (g_pluginManager.FreeModule()) ShellTrace(std::string_view("LyricStore freed"));
        m_bLyricsDBLoaded = FALSE;
    }
    // From here on the destructor, which tests m_hWnd, does not destroy the window again, and
    // PreTranslateKey refuses keys.
    m_hWnd = nullptr;
    // The main window is gone: the program's message loop ends.
    if (m_bCreated) PostQuitMessage(0);
}

// A Windows timer repeats until it is killed, so each case kills its own first and the work runs
// once per ArmTimer. Killing it before the work also lets the work arm the same timer again, as
// OnMediaEventTimer does for the next disc event.
void CMainFrame::OnTimer(UINT_PTR id) {
    switch (id) {
        case TIMER_PLAY_PENDING:
            KillTimer(m_hWnd, id);
            // An index of -1 means that there is nothing to play.
            if (m_nPendingPlayIndex != -1) m_app.m_audioEngine->PlayIndex(m_nPendingPlayIndex);
            break;
        case TIMER_CLEAR_STATUS:
            KillTimer(m_hWnd, id);
            m_app.m_strStatusText.clear();
            // The cleared text must also leave the screen.
            if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->RedrawStatusText();
            break;
        case TIMER_AGENT_PROGRAM_UPDATE:
            KillTimer(m_hWnd, id);
            PostToAgent(UWM_AGENT_CHECK_PROGRAM_UPDATE, 1);
            break;
        case TIMER_AGENT_FIRMWARE_UPDATE:
            KillTimer(m_hWnd, id);
            PostToAgent(UWM_AGENT_CHECK_FIRMWARE_UPDATE, 0);
            break;
        case TIMER_MEDIA_EVENT:
            KillTimer(m_hWnd, id);
            OnMediaEventTimer();
            break;
        default:
            break;
    }
}

// With m_timerHook set, the hook gets the request instead and no system timer is started, so
// nothing fires unless the hook sees to it.
void CMainFrame::ArmTimer(UINT_PTR id, UINT milliseconds) {
    if (m_timerHook)
        m_timerHook(id, milliseconds);
    else
        SetTimer(m_hWnd, id, milliseconds, nullptr);
}

// Starts the agent if needed, and may therefore wait for it while messages are handled. TRUE only
// means that the message was posted, not that the agent acted on it. The timers pass 1 and 0,
// whose high word is 0, so a missing agent is only traced for them.
bool CMainFrame::PostToAgent(UINT msg, LPARAM lParam) {
    HWND agent = FindOrStartAgent();
    if (!agent) {
        ShellTrace("Agent request " + std::to_string(msg) + ": no agent");
        // A check the user asked for says why nothing follows.
        if (HIWORD(lParam) == 1) AppMessageBox(kNoAgent, MB_ICONSTOP, m_hWnd);
        return false;
    }
    ShellTrace("Agent request " + std::to_string(msg) + " " + std::to_string(lParam));
    return PostMessageW(agent, msg, reinterpret_cast<WPARAM>(GetOwnerWnd()), lParam) != FALSE;
}

// Returns the agent's window, or null when it is not installed, could not be started, was started
// without waiting, or showed no window in time. Callers must take null as an ordinary answer.
HWND CMainFrame::FindOrStartAgent(bool wait) {
    if (HWND agent = FindWindowW(kAgentClass, nullptr)) return agent;
    const std::u16string path = GetAgentPath();
    if (path.empty() || !PathFileExistsW(path.c_str())) return nullptr;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"open";
    info.lpFile = path.c_str();
    info.nShow = SW_SHOWNORMAL;
    // A request made while one waits for the agent below does not start a second one.
    if (m_bAgentStarting) return nullptr;
    ShellTrace(u"Agent start: " + path);
    if (!ShellExecuteExW(&info)) return nullptr;
    if (!wait) return nullptr;
    // A request is for the agent just started: it waits (answering messages) until its window
    // answers, for a bounded time.
    m_bAgentStarting = true;
    const ULONGLONG until = GetTickCount64() + kAgentStartLimitMs;
    HWND agent = nullptr;
    // Looks for the window about every 50 ms for at most 30 seconds. Messages are handled
    // meanwhile, so another request can arrive here; m_bAgentStarting makes it return null at once
    // instead of launching the agent again.
    while (!(agent = FindWindowW(kAgentClass, nullptr)) && GetTickCount64() < until)
        WaitWithMessages(50);
    m_bAgentStarting = false;
    if (!agent) ShellTrace(std::string_view("Agent start: no window"));
    return agent;
}

BOOL CMainFrame::OnCopyData(const COPYDATASTRUCT* record) {
    if (!record || record->dwData != COPYDATA_OPEN_COMMAND_LINE) return FALSE;
    // Any even length up to 32,767 characters is taken whole; odd or longer records are not
    // paths this program sends.
    if (record->cbData % 2 != 0 || record->cbData > 32767u * 2 ||
        (record->cbData && !record->lpData))
        return FALSE;
    std::u16string path(record->cbData / 2, u'\0');
    if (record->cbData) std::memcpy(path.data(), record->lpData, record->cbData);
    // Cuts the text at its first null, whether or not the sender counted the terminator: a record
    // of 10 bytes gives 5 characters, and "c:\a" with its null is cut to 4. c_str() ends in a null
    // of its own, so the search stays within the string.
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    ShellTrace("OnCopyData " + std::to_string(record->cbData));
    BringToFront();
    if (!path.empty()) OpenFile(path);
    return TRUE;
}

void CMainFrame::BringToFront() {
    ShellTrace(std::string_view("BringToFront"));
    ShowWindow(m_hWnd, SW_SHOWNORMAL);
    if (m_pPlayerWnd) {
        m_pPlayerWnd->Show(true);
        m_pPlayerWnd->Raise();
    }
    if (m_pMediaLibraryWnd && m_app.m_option.m_bMediaLibraryShow) {
        m_pMediaLibraryWnd->Show(true);
        m_pMediaLibraryWnd->Raise();
    }
}

LRESULT CMainFrame::OnShowMain() {
    BringToFront();
    return 0;
}

LRESULT CMainFrame::OnAgentClose() {
    ShellTrace(std::string_view("OnAgentClose"));
    // m_bWindowsEnabled is kept by OnSetCloseAllowed. While a busy phase has the windows disabled
    // the close is refused with 1; otherwise 0 tells that it is under way.
    if (m_app.m_option.m_bWindowsEnabled != 1) return 1;
    // The transfer and the rip are stopped here without the questions OnClose asks. WM_CLOSE is
    // then posted, so this handler has returned before the windows are destroyed.
    if (m_app.m_deviceClient->IsTransferRunning() == 1) m_app.m_deviceClient->TransferCancel();
    if (m_app.m_audioEngine->GetRipDrive() != -1 && m_pMediaLibraryWnd)
        m_pMediaLibraryWnd->StopRipping();
    PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
    return 0;
}

// std::_Exit ends the process on the spot: no destructors run, and neither OnClose nor OnDestroy,
// so options changed since the last save are lost.
LRESULT CMainFrame::OnAgentExit() {
    ShellTrace(std::string_view("OnAgentExit"));
    std::_Exit(0);
}

LRESULT CMainFrame::OnSetCloseAllowed(WPARAM enabled) {
    m_app.m_option.m_bWindowsEnabled = static_cast<int>(enabled);
    if (m_pPlayerWnd) m_pPlayerWnd->InvalidateStateArea();
    return 0;
}

// Acts only on wParam 2 with lParam 3, which hides the library window and clears its setting. The
// window is kept, so BringToFront or the player can show it again.
LRESULT CMainFrame::OnChildClose(WPARAM wParam, LPARAM lParam) {
    if (wParam != 2) return 0;
    if (!m_pMediaLibraryWnd) return -1;
    if (lParam == 3) {
        m_app.m_option.m_bMediaLibraryShow = 0;
        if (m_pPlayerWnd) m_pPlayerWnd->InvalidateStateArea();
        m_pMediaLibraryWnd->Show(false);
    }
    return 0;
}

// Disabling calls are counted, so that phases that overlap do not enable the windows under each
// other. After two disabling calls the count is 2; the first enabling call brings it to 1 and the
// windows stay disabled, the second brings it to 0 and enables them. An enabling call too many
// leaves the count at 0. In flags, bit 1 selects the player and bit 2 the library, so 3 means
// both.
void CMainFrame::EnableMainWindows(int flags, BOOL enable) {
    m_bAcceptFiles = enable != 0;
    const bool enabling = enable == 1;
    if (enabling)
        m_nDisableCount = std::max(0, m_nDisableCount - 1);
    else
        ++m_nDisableCount;
    bool changed = false;
    auto apply = [&](ISkinnedWindow* w) {
        if (!w) return;
        const bool before = w->IsEnabled();
        if (!enabling)
            w->Enable(false);
        else if (m_nDisableCount == 0)
            w->Enable(true);
        if (w->IsEnabled() != before) changed = true;
        w->Repaint();
    };
    if (flags & 1) apply(m_pPlayerWnd.get());
    if (flags & 2) apply(m_pMediaLibraryWnd.get());
    if (!enabling || m_nDisableCount == 0) m_bCloseItemEnabled = enabling;
    // Sent only when a window really changed its state; OnSetCloseAllowed stores the value that
    // OnAgentClose tests.
    if (changed) SendMessageW(m_hWnd, UWM_MAIN_SET_CLOSE_ALLOWED, enable, 0);
}

// Picks the window that message boxes and the agent's requests belong to. The library comes first
// when its setting says it is shown, or when it is visible and enabled; then the player. The
// result is null before the windows exist and after they are closed, so callers must allow for
// that.
ISkinnedWindow* CMainFrame::GetOwnerWindow() {
    if (m_app.m_option.m_bMediaLibraryShow == 1 && m_pMediaLibraryWnd)
        return m_pMediaLibraryWnd.get();
    if (m_pMediaLibraryWnd && m_pMediaLibraryWnd->IsVisible() && m_pMediaLibraryWnd->IsEnabled())
        return m_pMediaLibraryWnd.get();
    if (m_pPlayerWnd) return m_pPlayerWnd.get();
    return nullptr;
}

void CMainFrame::ArmUpdateCheckTimer() {
    if (m_app.m_option.m_bAutoUpdate) ArmTimer(TIMER_AGENT_PROGRAM_UPDATE, 1000);
    // Set even when automatic updates are off and no timer was armed.
    m_app.m_option.m_bAgentNotified = 1;
}

void CMainFrame::BuildDriveSourceTypeMap() {
    auto& map = m_app.m_mapDriveSourceType;
    map.clear();
    const DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        // Bit 0 of the mask is drive a: a mask of 0xC, bits 2 and 3, gives c and d. The keys are
        // lower-case letters, and drives of other types get no entry, so a lookup must cope with a
        // missing letter.
        if (!(mask & (1u << i))) continue;
        const char16_t root[4] = {static_cast<char16_t>(u'a' + i), u':', u'\\', 0};
        switch (GetDriveTypeW(root)) {
            case DRIVE_REMOVABLE:
                map[root[0]] = 4;
                break;
            case DRIVE_CDROM:
                map[root[0]] = 3;
                break;
            case DRIVE_FIXED:
            case DRIVE_REMOTE:
                map[root[0]] = 1;
                break;
            default:
                break;
        }
    }
}

void CMainFrame::OpenFile(const std::u16string& path) {
    ShellTrace(u"OpenFile: " + path);
    std::u16string root = path.substr(0, 3);
    // Only a bare CD drive counts as the whole disc: "d:\" shortens to "d:", two characters, and
    // adds what the disc holds. A longer path such as "d:\song.mp3" is opened as a single file
    // below.
    if (path.size() >= 2 && path[1] == u':' && GetDriveTypeW(root.c_str()) == DRIVE_CDROM &&
        RemoveTrailingBackslash(path).size() <= 2) {
        InsertCDSongs(path, TRUE);
        return;
    }
    if (!m_pPlayerWnd) return;
    m_nPendingPlayIndex = m_pPlayerWnd->AddFileToPlaylist(path);
    ArmTimer(TIMER_PLAY_PENDING, 500);
}

// Adds a disc's contents to the playlist: the supported files in its root folder if there are any,
// otherwise its audio tracks. Subfolders are not searched. The text may be a letter, "d:" or
// "d:\".
void CMainFrame::InsertCDSongs(const std::u16string& driveText, BOOL play) {
    ShellTrace(u"InsertCDSongs : " + driveText);
    if (!m_pPlayerWnd) return;
    std::u16string drive = driveText;
    if (drive.size() == 1) drive += u":";
    // Taken before anything is added, because it is the index of the first new entry: with 12
    // entries in the list, the disc starts playing at index 12.
    const int count = m_pPlayerWnd->GetPlaylistCount();
    std::vector<std::u16string> files;
    const std::u16string folder = RemoveTrailingBackslash(drive);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\*.*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::u16string full = folder + u"\\" + fd.cFileName;
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsSupportedFile(full, TRUE))
                files.push_back(full);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    if (!files.empty()) {
        m_nPendingPlayIndex = count;
        for (const auto& f : files)
            m_pPlayerWnd->AddFileToPlaylist(f);
        if (play) ArmTimer(TIMER_PLAY_PENDING, 500);
        return;
    }
    const int index = m_app.m_audioEngine->GetCDDriveIndex(drive[0]);
    std::vector<int> tracks, lengths;
    m_app.m_audioEngine->GetCDTrackList(index, tracks, lengths);
    if (tracks.empty()) return;
    m_nPendingPlayIndex = count;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        m_pPlayerWnd->AddTrackToPlaylist(index, tracks[i], i < lengths.size() ? lengths[i] : 0,
                                         FALSE);
    if (play) ArmTimer(TIMER_PLAY_PENDING, 500);
}

// Unpacks a skin package into a folder. On success loadedFolder receives the folder really used,
// which differs from the one asked for when the package was missing. An error the skin object
// reports goes to failure if the caller gave one, and is otherwise shown in a box here. Some FALSE
// results come without any text, so failure may stay as it was.
BOOL CMainFrame::LoadSkinPackage(const std::u16string& packageIn, const std::u16string& folderIn,
                                 const std::u16string& selectName, std::u16string* loadedFolder,
                                 std::u16string* failure) {
    std::u16string package = packageIn, folder = folderIn;
    try {
        if (!m_pSkinObject) {
            // The object is created at the first use and kept for later skins. E_NOINTERFACE is
            // not thrown but ends in a plain FALSE, since no object was obtained.
            HRESULT hr = m_pSkinObject.createInstance(
                CLSID_ThemeKitObject, nullptr,
                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER);
            if (FAILED(hr) && hr != E_NOINTERFACE) talmo::com::throwComError(hr);
            if (!m_pSkinObject) return FALSE;
        }
        if (!PathFileExistsW(package.c_str())) {
            // A missing package changes the setting as well as the paths, so callers must read
            // m_strSkinName or loadedFolder afterwards instead of relying on the name they passed.
            m_app.m_option.m_strSkinName = u"Default";
            const std::u16string program = GetProgramFolder();
            package = program + u"\\Skins\\Default.skin";
            folder = GetSkinUnpackFolder() + u"\\Default";
            ShellTrace(u"Skin missing, using " + package);
            if (!PathFileExistsW(package.c_str())) return FALSE;
        }
        auto check = [](HRESULT hr) {
            if (FAILED(hr)) talmo::com::throwComError(hr);
        };
        // The calls build on one another: the package is opened, the target folder set, then
        // everything is unpacked, or just the selected file when a name is given. A failure at any
        // step throws to the handler below, which closes the package and deletes the folder.
        check(m_pSkinObject->Open(talmo::com::Bstr(package)));
        check(m_pSkinObject->DecompressPath(talmo::com::Bstr(folder)));
        if (!selectName.empty()) {
            check(m_pSkinObject->SelectFileName(talmo::com::Bstr(selectName)));
            check(m_pSkinObject->Decompress(1));
        } else {
            check(m_pSkinObject->Decompress(0));
        }
        check(m_pSkinObject->Close());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (loadedFolder) *loadedFolder = folder;
        return TRUE;
    } catch (const talmo::com::ComError& e) {
        // A package left open would be the one the next Open keeps and unpacks. What a refused
        // package had unpacked goes with it: no half skin stays in the cache.
        if (m_pSkinObject) {
            m_pSkinObject->Close();
            DeleteSkinFolder(folder);
        }
        std::u16string description = e.description();
        if (description.empty()) description = u"0x" + hex8(e.error());
        if (failure)
            *failure = description;
        else
            AppMessageBox(LoadResString(509) + u"\n\n" + description, MB_ICONSTOP, m_hWnd);
        return FALSE;
    }
}

BOOL CMainFrame::ApplySkin(const std::u16string& name, BOOL miniMode) {
    // The library draws with the records the player read: a skin the player refused is not
    // the library's either.
    if (m_pPlayerWnd && !m_pPlayerWnd->LoadSkin(name, miniMode)) return FALSE;
    if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->LoadSkin(name);
    return TRUE;
}

// Called by Create when the chosen skin could not be unpacked or applied. TRUE lets the start go
// on, even when the refused skin was "Default" itself; FALSE comes only when the Default package
// does not unpack either.
BOOL CMainFrame::FallBackToDefaultSkin(const std::u16string& why) {
    OPTION_INFO& o = m_app.m_option;
    const std::u16string refused = o.m_strSkinName;
    ShellTrace(u"Skin refused at start: " + refused + u": " + why);
    const std::u16string program = GetProgramFolder();
    const std::u16string unpackFolder = GetSkinUnpackFolder();
    DeleteSkinFolder(unpackFolder + u"\\" + refused);
    if (refused == u"Default") {
        // Nothing to fall back on: the windows start with no skin drawn.
        AppMessageBox(LoadResString(509) + u"\n\n" + why, MB_ICONSTOP, m_hWnd);
        return TRUE;
    }
    o.m_strSkinName = u"Default";
    // A translation may hold other places than the English text: only its %s are filled.
    AppMessageBox(devicelink::FillPlaces(LoadResString(741), {refused, why}), MB_ICONWARNING,
                  m_hWnd);
    if (!LoadSkinPackage(program + u"\\Skins\\Default.skin", unpackFolder + u"\\Default", u""))
        return FALSE;
    ApplySkin(o.m_strSkinName, o.m_bMiniShow);
    return TRUE;
}

void CMainFrame::DeleteSkinFolder(const std::u16string& folder) {
    if (m_pSkinObject) m_pSkinObject->DeleteSkinFolder(talmo::com::Bstr(folder));
}

void CMainFrame::ChangeSkin(const std::u16string& name) {
    if (!m_pPlayerWnd || !m_pMediaLibraryWnd) return;
    if (!IsSafeSkinName(name)) {
        ShellTrace(u"Skin name refused: " + name);
        return;
    }
    shellhost::WaitCursor wait;
    OPTION_INFO& o = m_app.m_option;
    const std::u16string program = GetProgramFolder();
    std::u16string folder = GetSkinUnpackFolder() + u"\\" + name;
    std::u16string loaded;
    if (!LoadSkinPackage(program + u"\\Skins\\" + name + u".skin", folder, u"", &loaded)) return;
    // A missing package was replaced by "Default": apply and keep the skin that was expanded.
    const std::u16string applied = loaded == folder ? name : std::u16string(u"Default");
    folder = loaded;
    m_pPlayerWnd->ResetTitleScroll();
    m_pPlayerWnd->GetWindowRect(o.m_rcMain);
    if (!ApplySkin(applied, o.m_bMiniShow)) {
        // Both windows keep the skin they show, and the setting keeps naming it.
        AppMessageBox(LoadResString(509) + u"\n\n" + m_pPlayerWnd->SkinLoadError() + u"\n" +
                          LoadResString(745),
                      MB_ICONSTOP, m_hWnd);
        DeleteSkinFolder(folder);
        return;
    }
    // Stored only after the player took the skin, as a refusal has returned above. The position
    // and the rectangle of the current view are read again because the new skin may have changed
    // the window's size.
    o.m_strSkinName = applied;
    RECT r{};
    m_pPlayerWnd->GetWindowRect(r);
    o.m_ptMainPos = {r.left, r.top};
    m_pPlayerWnd->ApplyPlaylistFont();
    m_pMediaLibraryWnd->ApplyFontsAndColors();
    ShownPlayerRect(o) = r;
    m_pPlayerWnd->Repaint();
    m_pMediaLibraryWnd->Repaint();
    DeleteSkinFolder(folder);
}

void CMainFrame::RequestAgentUpdateCheck() {
    // Sends the same message as the update timer, with another lParam that marks the check as the
    // user's own.
    PostToAgent(UWM_AGENT_CHECK_PROGRAM_UPDATE, AGENT_CHECK_BY_USER);
}

void CMainFrame::ToggleStayOnTop() {
    OPTION_INFO& o = m_app.m_option;
    // Any value other than 0 becomes 0. The change is applied to the windows at once and is
    // written with the other options when OnClose saves them.
    o.m_bStayTop = o.m_bStayTop ? 0 : 1;
    // One setting for the program: whichever window's menu changed it, both windows follow.
    for (ISkinnedWindow* w : {static_cast<ISkinnedWindow*>(m_pPlayerWnd.get()),
                              static_cast<ISkinnedWindow*>(m_pMediaLibraryWnd.get())})
        if (w) w->SetStayOnTop(o.m_bStayTop != 0);
}
