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
    // goes on meanwhile), so that boxes that come together are each read whole.
    CProgressDialogBase* dialog = m_pDialog.get();
    auto show = [dialog] {
        dialog->show();
        dialog->raise();
    };
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        QObject::connect(box, &QObject::destroyed, dialog, show);
    else
        show();
    m_hDialog = m_pDialog->GetSafeHwnd();
    m_host.EnableMainWindows(3, FALSE);
}

CStatusThreadHost::~CStatusThreadHost() {
    if (!m_pDialog) return;
    m_host.EnableMainWindows(3, TRUE);
    m_pDialog->hide();
    m_pDialog.reset();
}
