#include "main_frame.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "shelf_app.h"
#include "win/thread.h"
#include "win/volume.h"

namespace shelf {

namespace {
std::atomic<int> g_stopsOutstanding{0};
}  // namespace

int CMainFrame::StopsOutstanding() {
    return g_stopsOutstanding.load();
}

CMainFrame::CMainFrame(CQsShelfApp& app, ITrayHost& tray, IMessageSink& messages, std::FILE* out)
    : app_(app), trayHost_(tray), messages_(messages), out_(out) {}

CMainFrame::~CMainFrame() {
    // A stop under way gets a short while to answer; after that the program ends without it
    // and the daemon finishes the stop alone (the thread holds nothing of the frame's).
    JoinStop(kExitWaitMs);
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    tray_.reset();
}

bool CMainFrame::Create() {
    const std::u16string className(kFrameClass);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CMainFrame::WindowProc;
    wc.lpszClassName = className.c_str();
    RegisterClassW(&wc);  // a second frame in one process finds it registered
    const std::u16string title(kFrameTitle);
    hwnd_ = CreateWindowExW(0, className.c_str(), title.c_str(), kFrameStyle, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr,
                            this);
    return hwnd_ != nullptr;
}

bool CMainFrame::OnCreate() {
    tray_ = std::make_unique<CTrayIcon>(trayHost_);
    if (!tray_->Create(IDR_TRAYMENU, WM_TRAY_NOTIFY, IDI_INFORMATION, kTrayTip)) {
        tray_.reset();
        return false;
    }
    tray_->SetTargetWnd(hwnd_);
    tray_->SetMenuDefaultItem(kDefaultMenuPosition);
    // Stop stays greyed while a stop is under way.
    tray_->SetCommandHandled([this](UINT command) {
        return (HandlesCommand(command) && !StopRunning()) || app_.HandlesCommand(command);
    });
    tray_->SetPresenceCheck([this] { return PlayerPresent(); });
    if (PlayerPresent())
        tray_->ShowIcon();
    else
        tray_->HideIcon();
    return true;
}

bool CMainFrame::PlayerPresent() {
    std::vector<PlayerDrive> drives = playerDrives();
    if (stopped_) {
        const auto it = std::find(drives.begin(), drives.end(), *stopped_);
        if (it == drives.end())
            stopped_.reset();  // gone: its next arrival shows the icon again
        else
            drives.erase(it);
    }
    return !drives.empty();
}

void CMainFrame::OnStop() {
    if (StopRunning()) return;  // the stop under way answers for the player
    PlayerDrive drive;
    if (!openPlayerInterface(out_, drive)) {
        messages_.MessageBox(kDisconnectedText, kCaption, MB_ICONWARNING);
        return;
    }
    // The stop request carries nothing of the program's: the volume layer unmounts the player's
    // file systems and powers it off, on a thread of its own; its answer comes back as a message.
    struct Request {
        std::u16string root;
        HWND frame;
    };
    auto* request = new Request{drive.root(), hwnd_};
    ++g_stopsOutstanding;
    stopThread_ = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            {
                std::unique_ptr<Request> r(static_cast<Request*>(p));
                const BOOL stopped = EjectVolume(r->root.c_str());
                // A frame gone meanwhile has no window: the answer then reaches no one.
                PostMessageW(r->frame, WM_STOP_DONE, stopped ? 1 : 0, 0);
            }
            --g_stopsOutstanding;
            return 0;
        },
        request, 0, nullptr);
    if (!stopThread_) {
        --g_stopsOutstanding;
        delete request;
        messages_.MessageBox(kCannotStopText, kCaption, MB_ICONWARNING);
        return;
    }
    stopping_ = drive;
}

void CMainFrame::OnStopDone(bool stopped) {
    JoinStop(INFINITE);  // the thread has answered: it is ending
    if (!stopped) {
        messages_.MessageBox(kCannotStopText, kCaption, MB_ICONWARNING);
        return;
    }
    stopped_ = stopping_;
    if (tray_) tray_->HideIcon();
    messages_.MessageBox(kStoppedText, kCaption, MB_OK);
}

void CMainFrame::JoinStop(DWORD ms) {
    if (!stopThread_) return;
    WaitForSingleObject(stopThread_, ms);
    CloseHandle(stopThread_);
    stopThread_ = nullptr;
}

void CMainFrame::OnCommand(UINT command) {
    if (command == ID_STOP)
        OnStop();
    else
        app_.OnCommand(command);
}

void CMainFrame::OnClose() {
    if (tray_) tray_->HideIcon();
    DestroyWindow(hwnd_);
}

void CMainFrame::OnDestroy() {
    tray_.reset();
    app_.OnMainFrameDestroyed();
}

LRESULT CMainFrame::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<CMainFrame*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_CREATE:
            self->hwnd_ = hwnd;
            return self->OnCreate() ? 0 : -1;
        case WM_COMMAND:
            self->OnCommand(static_cast<UINT>(wParam & 0xFFFF));
            return 0;
        case WM_STOP_DONE:
            self->OnStopDone(wParam != 0);
            return 0;
        case WM_CLOSE:
            self->OnClose();
            return 0;
        case WM_DESTROY:
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            self->hwnd_ = nullptr;
            self->OnDestroy();
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace shelf
