#include "status_thread.h"

#include <QGuiApplication>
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
    m_pDialog->show();
    m_pDialog->raise();
    m_hDialog = m_pDialog->GetSafeHwnd();
    m_host.EnableMainWindows(3, FALSE);
}

CStatusThreadHost::~CStatusThreadHost() {
    if (!m_pDialog) return;
    m_host.EnableMainWindows(3, TRUE);
    m_pDialog->hide();
    m_pDialog.reset();
}
