/*
 * Runs a modal dialog whose worker thread streams one URL into the cache folder while the GUI
 * thread draws the progress. The first showEvent starts the timer and the worker; Work publishes
 * counters through atomics and the status text under m_lock, and queued calls bring OnRefresh and
 * OnDone back to the GUI thread. The Cancel button, the window's close and reject all lead to
 * OnCancel, which takes m_nCancel from 0 to 2 while its question is open and then to 1 or back to
 * 0. OnDone joins the thread before it settles m_nStatus and ends the modal loop.
 */
#include "download_dlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "agent_box.h"
#include "app_services.h"
#include "common/skin_progress_ctrl.h"
#include "common/time_size_format.h"
#include "registry_access.h"
#include "update_info.h"
#include "utils.h"
#include "win/handle.h"
#include "win/http.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/utf.h"

namespace agent {

namespace {

QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

constexpr int kRefreshMs = 300;
// The notice of a cancel that came after the whole file had arrived.
constexpr UINT kKeptAfterCancel = 191;

// For other language codes Work skips the release notes, and m_bHistoryReady keeps its value.
bool notesLanguage(const std::u16string& code) {
    return code == u"kor" || code == u"eng" || code == u"jpn";
}

}  // namespace

CDownloadDlg::CDownloadDlg(int dialogId, UINT cancelQuestion, const char16_t* historyFile,
                           const std::u16string& url, const std::u16string& fileName,
                           const std::u16string& historyUrl, QWidget* parent)
    : QDialog(parent),
      m_nCancelQuestion(cancelQuestion),
      m_strHistoryFile(historyFile),
      m_strUrl(url),
      m_strLocalPath(CachePath(fileName)),
      m_strHistoryUrl(historyUrl),
      m_strFileName(fileName) {
    setObjectName(QString::number(dialogId));
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(qs(LoadResString(104)));
    auto* layout = new QVBoxLayout(this);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("1001"));
    // The status can be error text from the transfer, so Qt must not take it for rich text.
    m_status->setTextFormat(Qt::PlainText);
    m_progress = new CSkinProgressCtrl(this);
    m_progress->setObjectName(QStringLiteral("1000"));
    m_progress->setMinimumSize(320, 18);
    m_sizes = new QLabel(this);
    m_sizes->setObjectName(QStringLiteral("1002"));
    m_sizes->setTextFormat(Qt::PlainText);
    m_cancel = new QPushButton(qs(LoadResString(160)), this);
    m_cancel->setObjectName(QStringLiteral("2"));
    if (m_cancel->text().isEmpty()) m_cancel->setText(QStringLiteral("Cancel"));
    layout->addWidget(m_status);
    layout->addWidget(m_progress);
    layout->addWidget(m_sizes);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_cancel);
    layout->addLayout(row);
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

// The flag makes the progress callback return false and also frees a worker that waits for the
// cancel question. The join has to follow, because the worker uses this object's members up to its
// last line.
CDownloadDlg::~CDownloadDlg() {
    m_nCancel = 1;
    JoinWorker();
}

CFirmwareDownloadDlg::CFirmwareDownloadDlg(const std::u16string& url, const std::u16string& name,
                                           const std::u16string& historyUrl, QWidget* parent)
    : CDownloadDlg(132, 174, u"history(firmware).txt", url, name, historyUrl, parent) {}

CProgramDownloadDlg::CProgramDownloadDlg(const std::u16string& url, const std::u16string& name,
                                         const std::u16string& historyUrl, QWidget* parent)
    : CDownloadDlg(189, 161, u"history(plus).txt", url, name, historyUrl, parent) {}

// The second join covers a modal loop that ended without OnDone; after a normal end the handle is
// already null and it does nothing.
int CDownloadDlg::DoModal() {
    const int result = exec();
    JoinWorker();
    return result == IDOK ? IDOK : IDCANCEL;
}

std::u16string CDownloadDlg::StatusText() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_strStatus;
}

void CDownloadDlg::SetStatus(const std::u16string& text) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_strStatus = text;
}

void CDownloadDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog that is hidden and shown again gets another show event, which must not start a
    // second worker.
    if (m_bStarted) return;
    m_bStarted = true;
    raise();
    activateWindow();
    // The shared counters are reset before the thread exists, so nothing the worker writes can be
    // overwritten here.
    m_nCancel = 0;
    m_nTotal = 0;
    m_nDone = 0;
    m_nTimer = startTimer(kRefreshMs);
    m_hThread = CreateThread(nullptr, 0, &CDownloadDlg::WorkerMain, this, 0, nullptr);
    if (!m_hThread) {
        m_nStatus = 3;
        m_bSuccess = 0;
        QMetaObject::invokeMethod(
            this, [this] { OnDone(); }, Qt::QueuedConnection);
    }
}

void CDownloadDlg::closeEvent(QCloseEvent* event) {
    // Closing the window is the Cancel button.
    event->ignore();
    OnCancel();
}

void CDownloadDlg::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_nTimer)
        OnRefresh();
    else
        QDialog::timerEvent(event);
}

void CDownloadDlg::PostRefresh() {
    // At most one refresh waits in the queue; the worker never waits for the dialog.
    if (m_bRefreshPosted.exchange(1)) return;
    QMetaObject::invokeMethod(
        this, [this] { OnRefresh(); }, Qt::QueuedConnection);
}

void CDownloadDlg::OnRefresh() {
    // Cleared before the counters are read: a change that lands after the reads then posts a new
    // refresh. Clearing it last could lose the final update.
    m_bRefreshPosted = 0;
    const std::uint64_t done = m_nDone;
    const std::int64_t total = m_nTotal;
    m_status->setText(qs(StatusText()));
    // Nothing is known yet, so the size line and the bar stay as they are. With a total of -1 the
    // code goes on and shows the received size alone.
    if (total == 0 && done == 0) return;
    // Sizes are counted in thousands of bytes: 1,500,000 bytes received are passed on as 1500.
    std::u16string sizes = FormatSizeKB(static_cast<DWORD>(done / 1000));
    if (total > 0) {
        sizes += u" / " + FormatSizeKB(static_cast<DWORD>(total / 1000));
        if (m_progress->GetRange(FALSE, nullptr) != static_cast<int>(total))
            m_progress->SetRange32(0, static_cast<int>(total));
        m_progress->SetPos(static_cast<int>(done));
    }
    // The label is set only when its text differs; 1,500 and 1,900 bytes both give 1 and cause no
    // update.
    if (sizes != m_strLastSizes) {
        m_strSizes = m_strLastSizes = sizes;
        m_sizes->setText(qs(m_strSizes));
    }
}

// GUI thread only, and harmless to repeat, since a null handle means there is nothing to join. It
// must not run while m_nCancel is 2: the worker may be waiting for that value to change, and the
// two would block each other.
void CDownloadDlg::JoinWorker() {
    if (!m_hThread) return;
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
}

void CDownloadDlg::OnDone() {
    if (m_bFinished) return;
    if (m_nCancel == 2) {
        m_bDoneDeferred = true;  // the cancel question decides once it is answered
        return;
    }
    // Set before the message boxes below, so that a click or a queued call handled while one is
    // open cannot finish the dialog twice.
    m_bFinished = true;
    JoinWorker();
    if (m_nTimer) killTimer(m_nTimer);
    m_nTimer = 0;
    // What the worker did decides: a confirmed cancel stops a transfer, but a file that was
    // already complete stays complete (only the release notes' fetch was stopped).
    const bool cancelled = m_nCancel == 1;
    m_nStatus = m_nWorkerStatus;
    // After a confirmed cancel a worker status of 2 or 3 becomes 1, so no error box follows; 0
    // stays 0 and the dialog still ends with IDOK.
    if (cancelled && m_nStatus != 0) m_nStatus = 1;
    if (cancelled && m_nStatus == 0) SetStatus(LoadResString(kKeptAfterCancel));
    OnRefresh();
    m_progress->SetPos(0);
    if (m_nStatus == 2) AgentMessageBox(163, 0x10, nullptr);
    if (cancelled && m_nStatus == 0) AgentMessageBox(kKeptAfterCancel, 0x10040, nullptr);
    done(m_nStatus == 0 && m_bSuccess == 1 ? IDOK : IDCANCEL);
}

void CDownloadDlg::OnCancel() {
    // Ignores further clicks while the question is open (2) and after it was confirmed (1).
    if (m_bFinished || m_nCancel != 0) return;
    if (!m_hThread) {
        // Nothing runs (any more): the dialog just ends.
        if (m_bStarted) OnDone();
        return;
    }
    // From here until the answer the transfer goes on, but a finished file waits before its commit
    // and OnDone only records that it was called.
    m_nCancel = 2;
    const int answer = AgentMessageBox(m_nCancelQuestion, 0x24, nullptr);
    if (answer != IDYES) {
        m_nCancel = 0;
        // A worker that ended meanwhile left its end for now.
        if (m_bDoneDeferred) OnDone();
        return;
    }
    // The worker stops within its next look at the flag and its end closes the dialog; this
    // thread never waits for it.
    m_nCancel = 1;
    SetStatus(LoadResString(165));
    OnRefresh();
    // The worker's queued call was already used up while the question was open, so the end has to
    // be run from here.
    if (m_bDoneDeferred) OnDone();
}

DWORD WINAPI CDownloadDlg::WorkerMain(void* self) {
    static_cast<CDownloadDlg*>(self)->Work();
    return 1;
}

// Runs on the worker thread and never touches a widget. The results are stored first and OnDone is
// queued last, so the GUI thread finds them complete.
void CDownloadDlg::Work() {
    const std::u16string language = GetUILanguage();
    SetStatus(LoadResString(162));
    PostRefresh();
    long connect = 0, stall = 0;
    GetTransferTimeouts(connect, stall);
    talmo::http::TransferRequest request;
    request.url = talmo::toUtf8(m_strUrl);
    request.userAgent = AgentUserAgent();
    request.timeouts = {connect, stall};
    request.limit = kDownloadLimit;
    bool receiving = false;
    request.progress = [&](std::uint64_t done, std::int64_t total) {
        // Only 1 stops the transfer; with 2 the data keeps flowing while the user decides.
        if (m_nCancel == 1) return false;
        // Data or a known length, even 0, marks the start of the reply; the status text changes
        // just once.
        if (!receiving && (done > 0 || total >= 0)) {
            receiving = true;
            SetStatus(LoadResString(164));
        }
        if (done != m_nDone || (total != m_nTotal && receiving)) {
            m_nDone = done;
            m_nTotal = total;
            PostRefresh();
        }
        return true;
    };
    talmo::http::FileDownload download;
    talmo::http::TransferReply reply;
    if (m_strUrl.empty())
        reply.status = talmo::http::TransferStatus::notOpened;
    else
        reply = download.run(request, m_strLocalPath);
    m_nDone = reply.received;
    int status = 3;
    using talmo::http::TransferStatus;
    switch (reply.status) {
        case TransferStatus::ok:
            // A successful reply without a single byte counts as failed, so an empty file never
            // replaces the cached one.
            status = reply.received > 0 ? 0 : 3;
            break;
        case TransferStatus::notOpened:
        case TransferStatus::redirectRefused:
            status = 2;
            break;
        case TransferStatus::cancelled:
            status = 1;
            break;
        default:
            status = 3;
            break;
    }
    if (status == 0) {
        // The cancel question may still be on screen: its answer decides.
        while (m_nCancel == 2)
            Sleep(10);
        // The last point where a cancel can keep the old file; after commit() it only stops the
        // notes.
        if (m_nCancel == 1)
            status = 1;
        else if (!download.commit())
            status = 3;
    }
    download.discard();
    ShellTrace(talmo::text::format(u"Download %s: status %d (%s)", m_strFileName.c_str(), status,
                                   talmo::toUtf16(reply.error).c_str()));
    if (status == 0) {
        // A plain string without a lock: read it after DoModal has returned, when the worker has
        // been joined.
        m_strSha256 = reply.sha256;
        // Failed notes leave m_bHistoryReady at 0 but do not change the status of the download.
        if (notesLanguage(language) && !m_strHistoryUrl.empty()) {
            m_bHistoryReady = 0;
            // A confirmed cancel stops the notes; the file itself is complete already.
            if (DownloadToCache(m_strHistoryUrl, m_strHistoryFile, kNotesLimit, nullptr, false,
                                [this] { return m_nCancel != 1; }))
                m_bHistoryReady = 1;
        }
    } else if (status == 3 && !reply.error.empty()) {
        SetStatus(talmo::toUtf16(reply.error.substr(0, 255)));
    } else if (status == 1) {
        SetStatus(LoadResString(165));
    }
    // The length the reply announced replaces the last reported total; a negative value means none
    // was given and keeps the old one.
    if (reply.expected >= 0) m_nTotal = reply.expected;
    m_nWorkerStatus = status;
    m_bSuccess = status == 0 ? 1 : 0;
    PostRefresh();
    QMetaObject::invokeMethod(
        this, [this] { OnDone(); }, Qt::QueuedConnection);
}

}  // namespace agent
