#include "status_thread.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "crawl_progress_dialog.h"

CStatusThreadHost::CStatusThreadHost(HWND, int mode, IDeviceLinkHost& host)
    : m_host(host), m_nMode(mode) {
    if (mode == 0)
        m_pDialog = std::make_unique<CCrawlProgressDialog>(host);
    else if (mode == 1)
        m_pDialog = std::make_unique<CSimpleProgressDlg>(host);
    if (!m_pDialog || !m_pDialog->GetSafeHwnd()) {
        // Without a dialog the link goes on without progress.
        m_pDialog.reset();
        return;
    }
    // A box being read is not covered: the progress shows once the box is answered (the work
    // goes on meanwhile), so that boxes that come together are each read whole. The windows are
    // disabled only when the progress shows: disabled under the box, they would take the box,
    // their child, with them, and nothing could answer it.
    CProgressDialogBase* dialog = m_pDialog.get();
    auto show = [this, dialog] {
        dialog->show();
        dialog->raise();
        if (!m_bWindowsDisabled) {
            m_bWindowsDisabled = true;
            m_host.EnableMainWindows(3, FALSE);
        }
    };
    m_hDialog = m_pDialog->GetSafeHwnd();
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        QObject::connect(box, &QObject::destroyed, dialog, show);
    else
        show();
}

CStatusThreadHost::~CStatusThreadHost() {
    if (!m_pDialog) return;
    // A progress that ended under a box never disabled the windows.
    if (m_bWindowsDisabled) m_host.EnableMainWindows(3, TRUE);
    m_pDialog->hide();
    m_pDialog.reset();
}
