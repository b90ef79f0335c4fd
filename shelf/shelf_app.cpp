/*
 * Refuses to start when a window with the tray's title exists, otherwise owns the main frame and
 * carries out About and Exit. Exit only asks the frame to close. The event loop ends when
 * OnMainFrameDestroyed posts the quit message.
 */
#include "shelf_app.h"

#include <string>

#include "about_dlg.h"
#include "win/ipc.h"

namespace shelf {

CQsShelfApp::CQsShelfApp(ITrayHost& tray, IMessageSink& messages, std::FILE* out)
    : tray_(tray), messages_(messages), out_(out) {}

CQsShelfApp::~CQsShelfApp() = default;

bool CQsShelfApp::AnotherCopyRuns() {
    talmo::ipc::start();
    // FindWindowW needs a terminated string, which a string_view does not promise, hence the copy.
    const std::u16string title(kTrayTitle);
    return FindWindowW(nullptr, title.c_str()) != nullptr;
}

bool CQsShelfApp::InitInstance() {
    if (AnotherCopyRuns()) {
        exitCode_ = 0;
        return false;
    }
    frame_ = std::make_unique<CMainFrame>(*this, tray_, messages_, out_);
    if (!frame_->Create()) {
        // MainFrame() must answer null after a failed start.
        frame_.reset();
        exitCode_ = 1;
        return false;
    }
    return true;
}

void CQsShelfApp::OnCommand(UINT command) {
    if (command == ID_APP_ABOUT)
        OnAppAbout();
    else if (command == ID_APP_EXIT)
        OnAppExit();
}

void CQsShelfApp::OnAppAbout() {
    CAboutDlg dialog(frame_ ? frame_->GetSafeHwnd() : nullptr);
    dialog.exec();
}

void CQsShelfApp::OnAppExit() {
    if (frame_ && frame_->GetSafeHwnd()) SendMessageW(frame_->GetSafeHwnd(), WM_CLOSE, 0, 0);
}

void CQsShelfApp::OnMainFrameDestroyed() {
    PostQuitMessage(0);
}

}  // namespace shelf
