/*
 * Runs the agent's hidden frame window, which owns the tray icon and receives tray commands,
 * device arrivals and requests sent as window messages. WindowProc finds the object through the
 * window's user data and passes messages to OnMessage, which sends them on to the handlers.
 * CreateAgentWindow has to succeed before the tray works, and destroying the window removes the
 * icon and posts the quit message. Update checks and device jobs are only started or queued from
 * here.
 */
#include "main_frame.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_box.h"
#include "agent_ids.h"
#include "agent_settings.h"
#include "app_services.h"
#include "common/eject_report.h"
#include "common/resources.h"
#include "credit_dlg.h"
#include "player_detection.h"
#include "utils.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/shell_execute.h"
#include "win/text.h"
#include "win/volume.h"

namespace agent {

namespace {

constexpr DWORD kFrameStyle = 0x20080000;  // WS_MINIMIZE | WS_SYSMENU, never shown
constexpr UINT kStyleFailure = 0x10010;
constexpr UINT kStyleNotice = 0x10040;
constexpr UINT kNoPlayer = 157;  // no player is connected

// Integer resource ids are looked up by their text form, so id 7 becomes "#7".
std::string bundleIcon(UINT id) {
    std::string bytes;
    talmo::resources::findRaw(talmo::text::format(u"#%d", id), u"#14", bytes);
    return bytes;
}

// Removable drives whose device the detection takes for the brand's (any model).
bool isBrandPlayer(char16_t letter) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    // The cheap drive type test comes first, so the brand query runs on removable drives only.
    if (GetDriveTypeW(root) != DRIVE_REMOVABLE) return false;
    DEV_BROADCAST_VOLUME record{};
    // Builds the same kind of record a volume arrival message carries, because the detection takes
    // its drive from one.
    record.dbcv_size = sizeof record;
    record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    // One bit per letter, A being bit 0: drive E gives 1 << 4 = 0x10. The letter must be an
    // upper-case A to Z.
    record.dbcv_unitmask = 1u << (letter - u'A');
    return QueryBrandVolume(&record) == 1;
}

}  // namespace

CMainFrame::CMainFrame(talmo::tray::ITrayHost& tray) : trayHost_(tray) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CMainFrame::WindowProc;
    wc.lpszClassName = kAgentClass;
    RegisterClassW(&wc);  // a second frame in one process finds it registered
}

// The icon goes while its window still exists. Clearing the user data first keeps the WM_DESTROY
// that follows from reaching this object, so this path posts no quit message. After a normal close
// hwnd_ is already null and the window part is skipped.
CMainFrame::~CMainFrame() {
    tray_.reset();
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

// Passes this as the creation parameter, which WindowProc stores during WM_NCCREATE. If the tray
// cannot be created, the window remains and the destructor destroys it.
BOOL CMainFrame::CreateAgentWindow() {
    const std::u16string title = LoadResString(IDS_FRAME_TITLE);
    hwnd_ = CreateWindowExW(0, kAgentClass, title.c_str(), kFrameStyle, 0, 0, 0, 0, nullptr,
                            nullptr, nullptr, this);
    if (!hwnd_) return FALSE;
    tray_ = std::make_unique<CSystemTray>(trayHost_);
    if (!tray_->Create(hwnd_, UWM_AGENT_TRAY_NOTIFY, LoadResString(IDS_CAPTION),
                       bundleIcon(IDI_TRAY), IDR_TRAY_MENU, FALSE)) {
        tray_.reset();
        return FALSE;
    }
    tray_->SetMenuDefaultItem(ID_TRAY_OPEN_MAIN, FALSE);
    tray_->ShowIcon();
    return TRUE;
}

// A running main program is only asked to show itself, with a posted message that does not wait
// for it. Otherwise the program is started, provided its path is known and the file exists.
void CMainFrame::OpenMainProgram() {
    if (HWND main = FindWindowW(kMainProgramClass, nullptr)) {
        ShellTrace(std::string_view("OpenMainProgram: show"));
        PostMessageW(main, UWM_MAIN_SHOW, 0, 0);
        return;
    }
    const std::u16string path = GetProgramPath();
    if (path.empty() || !PathFileExistsW(path.c_str())) return;
    ShellTrace(u"OpenMainProgram: start " + path);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Windows shows no error box of its own, so a failed start stays silent.
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"open";
    info.lpFile = path.c_str();
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&info);
}

void CMainFrame::OnCommand(UINT command) {
    switch (command) {
        case ID_TRAY_OPEN_MAIN:
            OpenMainProgram();
            break;
        case ID_TRAY_CREDITS:
            OnCredits();
            break;
        case ID_TRAY_CLOSE:
            // Posted rather than called directly, so the command returns before the window and
            // tray_ are torn down.
            PostMessageW(hwnd_, WM_CLOSE, 0, 0);
            break;
        case ID_TRAY_EJECT:
            OnEjectPlayer();
            break;
        case ID_TRAY_CHECK_UPDATE:
            OnCheckProgramUpdate(nullptr, TRUE);
            break;
        default:
            break;
    }
}

LRESULT CMainFrame::OnDeviceChange(WPARAM event, LPARAM data) {
    if (event != DBT_DEVICEARRIVAL || data == 0) return 0;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    // The common header is checked before the cast below, since only volume records carry the unit
    // mask.
    if (header->dbch_devicetype != DBT_DEVTYP_VOLUME) return 0;
    if (IsAutoDeviceOn() != 1) return 0;
    const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(data);
    if (QueryPlayerIdentity(volume, 2, kDetectionModels) == 1) {
        ShellTrace(talmo::text::format(u"Player arrived on %c:",
                                       FirstDriveFromMask(volume->dbcv_unitmask)));
        OpenMainProgram();
    }
    return 0;
}

void CMainFrame::OnCredits() {
    // The dialog runs its own message loop, in which the tray menu can ask for the credits again.
    if (m_bCreditsOpen == 1) return;
    m_bCreditsOpen = 1;
    ShellTrace(std::string_view("Credits"));
    {
        // The inner block destroys the dialog before the flag allows another one.
        CCreditDlg dialog;
        dialog.exec();
    }
    m_bCreditsOpen = 0;
}

// Tries all connected players of the brand and collects the outcomes in one message. If E stops
// and F fails, the user gets two paragraphs in the failure style, because one failure is enough to
// clear allStopped.
void CMainFrame::OnEjectPlayer() {
    const DWORD letters = GetLogicalDrives();
    std::u16string report;
    bool found = false, allStopped = true;
    for (int n = 0; n < 26; ++n) {
        // Bit n stands for the letter A + n, so bit 4 is drive E.
        if (!(letters & (1u << n))) continue;
        const char16_t letter = static_cast<char16_t>(u'A' + n);
        if (!isBrandPlayer(letter)) continue;
        const char16_t root[] = {letter, u':', u'\\', 0};
        // Every player is asked, and the user told how each one ended.
        SetLastError(ERROR_SUCCESS);
        const BOOL done = EjectVolume(root);
        // Read straight after the eject, before the trace can change it. It was cleared
        // beforehand, so an error left by an earlier drive is not reported for this one.
        const DWORD error = GetLastError();
        ShellTrace(talmo::text::format(u"Eject %c: %s (%lu)", letter, done ? u"done" : u"failed",
                                       static_cast<unsigned long>(error)));
        if (found) report += u"\n\n";
        report += EjectResultText(done != FALSE, error);
        found = true;
        allStopped = allStopped && done;
    }
    if (!found) {
        AgentMessageBox(kNoPlayer, kStyleNotice);
        return;
    }
    AgentMessageBox(report, allStopped ? kStyleNotice : kStyleFailure);
}

LRESULT CMainFrame::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            // The low word holds the command id; the high word can carry a notification code and
            // is cut off.
            OnCommand(static_cast<UINT>(wParam & 0xFFFF));
            return 0;
        case WM_CLOSE:
            ShellTrace(std::string_view("Closing"));
            DestroyWindow(hwnd_);
            return 0;
        case UWM_MAIN_CLOSE:
            PostMessageW(hwnd_, WM_CLOSE, 0, 0);
            return 0;
        case UWM_MAIN_EXIT:
            // At once, whatever is open; nothing is closed first.
            ShellTrace(std::string_view("Exit"));
            // _Exit runs no destructors or atexit handlers and need not flush streams, so buffered
            // output has to be written out first.
            std::fflush(nullptr);
            std::_Exit(0);
        case WM_DEVICECHANGE:
            return OnDeviceChange(wParam, lParam);
        case WM_COPYDATA: {
            // No handler of its own: a second agent's command line changes nothing.
            const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            if (record)
                ShellTrace(talmo::text::format(u"WM_COPYDATA %lu, %lu bytes",
                                               static_cast<unsigned long>(record->dwData),
                                               static_cast<unsigned long>(record->cbData)));
            return DefWindowProcW(hwnd_, message, wParam, lParam);
        }
        case UWM_AGENT_CHECK_PROGRAM_UPDATE:
            ShellTrace(talmo::text::format(u"Request 0x%X", message));
            // wParam carries the owner window and the high word of lParam the report flag:
            // 0x00010000 asks for a report, 0 does not.
            OnCheckProgramUpdate(reinterpret_cast<HWND>(wParam), HIWORD(lParam) == 1);
            return 0;
        case UWM_AGENT_CHECK_FIRMWARE_UPDATE:
        case UWM_AGENT_CHECK_BOOTLOADER_UPDATE:
        case UWM_AGENT_RESTORE_DEVICE_FILES: {
            ShellTrace(talmo::text::format(u"Request 0x%X", message));
            DeviceJob job;
            job.owner = reinterpret_cast<HWND>(wParam);
            job.kind = message == UWM_AGENT_CHECK_FIRMWARE_UPDATE  ? DeviceFlow::firmware
                       : message == UWM_AGENT_RESTORE_DEVICE_FILES ? DeviceFlow::restore
                                                                   : DeviceFlow::bootloader;
            job.report = HIWORD(lParam) == 1;
            // The job keeps the whole lParam, including the high word already used for report.
            job.needs = lParam;
            // The work is queued and the message is answered at once.
            QueueDeviceJob(job);
            return 0;
        }
        case UWM_AGENT_TRAY_NOTIFY:
            // tray_ is null until CreateAgentWindow has made it and again if its creation fails.
            return tray_ ? tray_->OnTrayNotification(wParam, lParam) : 0;
        default:
            return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

LRESULT CMainFrame::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The object pointer arrives with this message. Messages that come earlier find no user data
    // and get the default handling.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<CMainFrame*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_CREATE) {
        // Stored here because the handlers may need hwnd_ before CreateWindowExW has returned.
        self->hwnd_ = hwnd;
        return 0;
    }
    if (message == WM_DESTROY) {
        // Destroying the frame takes the icon away and ends the program.
        self->tray_.reset();
        // Messages still to come during destruction go to the default handling, and the null hwnd_
        // keeps the destructor from destroying the window again.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return self->OnMessage(message, wParam, lParam);
}

}  // namespace agent
