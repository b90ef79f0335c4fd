/*
 * Carries the device link's requests for user interaction over to Qt and the GUI thread. Message
 * boxes go through this class's own RunOnUiThread, while the clean-up dialog runs modally and
 * returns once it has ended.
 */
#include "device_link_ui_host.h"

#include <QDesktopServices>
#include <QUrl>

#include "app_services.h"
#include "device_progress_dlg.h"
#include "run_on_ui_thread.h"
#include "status_thread.h"
#include "win/path.h"

int CDeviceLinkUiHost::MessageBox(const std::u16string& text, UINT style) {
    // Work off the window thread asks too: the box is shown there.
    int answer = IDOK;
    // The lambda writes to a local by reference, so this call must not return before the box is
    // answered.
    RunOnUiThread([&] { answer = AppMessageBox(text, style, GetOwnerWnd()); });
    return answer;
}

void CDeviceLinkUiHost::OpenFolder(const std::u16string& windowsPath) {
    // Only a folder is opened: the file manager shows it, nothing is run.
    const auto native = talmo::fs::toNative(windowsPath);
    // Paths that don't convert to a native one are dropped silently, like those that name no
    // folder.
    if (!native || !PathIsDirectoryW(windowsPath.c_str())) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*native)));
}

void CDeviceLinkUiHost::RunCleanupDialog(CDeviceClient& client, int mode,
                                         const std::vector<std::uint32_t>& playlistIds) {
    CDeviceProgressDlg dialog(client);
    dialog.m_nMode = mode;
    if (mode == 1) dialog.m_arPlaylistIDs = playlistIds;
    // The pauses must be set before exec, because the worker copies them when it starts.
    dialog.m_nStepPauseMs = m_nStepPauseMs;
    dialog.m_nRemoveWaitMs = m_nRemoveWaitMs;
    dialog.exec();
}

void CDeviceLinkUiHost::RunOnUiThread(const std::function<void()>& fn) {
    talmo::thread::RunOnUiThread(fn);
}

std::unique_ptr<IStatusThread> CDeviceLinkUiHost::CreateStatusThread(int mode) {
    return std::make_unique<CStatusThreadHost>(GetOwnerWnd(), mode, *this);
}
