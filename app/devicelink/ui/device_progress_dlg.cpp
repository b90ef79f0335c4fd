/*
 * Runs CPlayerCleanup on a worker thread and shows its progress as check marks. The constructor
 * disables the main windows, and the base's delayed start launches the worker once the dialog is
 * shown. The worker touches no widget: it stores the step in an atomic and posts to the hidden
 * window, whose handler shows the mark on the GUI thread. At the end it sets the done flag and
 * posts WM_CLOSE, which leads to OnFinish.
 */
#include "device_progress_dlg.h"

#include <QGridLayout>
#include <QLabel>

#include "device_client.h"
#include "player_cleanup.h"
#include "utils.h"

namespace {

QString qs(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CDeviceProgressDlg::CDeviceProgressDlg(CDeviceClient& client, QWidget* parent)
    : CProgressDialogBase(parent, Behaviour{true, true, true}), m_client(client) {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* grid = new QGridLayout(this);
    for (int k = 0; k < 5; ++k) {
        m_marks[k] = new QLabel(QStringLiteral("\u2713"), this);
        m_marks[k]->setObjectName(QStringLiteral("mark%1").arg(1019 + k));
        m_marks[k]->setVisible(false);
        // The three number ranges run in step: k = 2 gives mark1021, string 420 and label1028.
        m_labels[k] = new QLabel(qs(LoadResString(static_cast<UINT>(418 + k))), this);
        m_labels[k]->setObjectName(QStringLiteral("label%1").arg(1026 + k));
        grid->addWidget(m_marks[k], k, 0);
        grid->addWidget(m_labels[k], k, 1);
    }
    m_client.Host().EnableMainWindows(3, FALSE);
}

CDeviceProgressDlg::~CDeviceProgressDlg() {
    // The worker uses this object's members, and destroying a joinable std::thread would terminate
    // the program.
    WaitForWorker();
}

bool CDeviceProgressDlg::IsMarkVisible(int step) const {
    // isHidden reads the mark's own state, so the answer holds even while the dialog itself isn't
    // on screen.
    return step >= 0 && step < 5 && !m_marks[step]->isHidden();
}

void CDeviceProgressDlg::StartWorker() {
    if (m_bWorkerStarted || (m_nMode != 0 && m_nMode != 1)) return;
    m_bWorkerStarted = true;
    const HWND target = GetSafeHwnd();
    m_worker = std::thread([this, target] {
        CPlayerCleanup cleanup(m_client, m_nMode, m_arPlaylistIDs);
        cleanup.m_nStepPauseMs = m_nStepPauseMs;
        cleanup.m_nRemoveWaitMs = m_nRemoveWaitMs;
        try {
            cleanup.Run([this, target](int step) {
                m_nStepIndex = step;
                // Posting doesn't make the worker wait for the GUI thread.
                PostMessageW(target, UWM_CLEANUP_SHOW_STEP, 0, 0);
            });
        } catch (...) {
        }
        // Whatever happened, the dialog is told: the main windows come back when it closes.
        SetDone();
        // The done flag must already be set here, or the handler would count this as a refused
        // close and stay open.
        PostMessageW(target, WM_CLOSE, 0, 0);
    });
}

void CDeviceProgressDlg::WaitForWorker() {
    if (m_worker.joinable()) m_worker.join();
}

LRESULT CDeviceProgressDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == UWM_CLEANUP_SHOW_STEP) {
        const int step = m_nStepIndex.load();
        if (step >= 0 && step < 5) {
            m_marks[step]->setVisible(true);
            m_shownMarks.push_back(1019 + step);
        }
        return 0;
    }
    return CProgressDialogBase::HandleMessage(msg, wParam, lParam);
}

void CDeviceProgressDlg::OnFinish() {
    m_client.Host().EnableMainWindows(3, TRUE);
    done(QDialog::Accepted);
}
