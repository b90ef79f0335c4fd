/*
 * Runs a player format as a relay between two worker threads and the window thread. The format
 * thread resolves the drive and formats it, then posts UWM_FORMAT_PROGRESS; the window thread
 * answers by checking the database and starting the finishing thread, which restores files,
 * identity and database. Workers reach the controls through ui(), while the file copies run
 * directly on the worker. The last thread to run sets m_nResult, calls SetDone and posts WM_CLOSE,
 * and OnFinish turns the result into the dialog's code.
 */
#include "device_format_dlg.h"

#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "app_services.h"
#include "common/skin_progress_ctrl.h"
#include "device_client.h"
#include "disk_formatter.h"
#include "registry_access.h"
#include "utils.h"

namespace {

QString qs(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CDeviceFormatDlg::CDeviceFormatDlg(CDeviceClient& client, QWidget* parent)
    : CProgressDialogBase(parent, Behaviour{false, false, true}), m_client(client) {
    // The Close item stays grey until the dialog ends itself.
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    m_pText = new QLabel(this);
    m_pText->setObjectName(QStringLiteral("1001"));
    m_pProgress = new CSkinProgressCtrl(this);
    m_pProgress->setObjectName(QStringLiteral("1000"));
    m_pProgress->setMinimumSize(240, 16);
    layout->addWidget(m_pText);
    layout->addWidget(m_pProgress);
    // Position 1 follows the format, 2 the database check, 3 the files and identity, 4 the
    // refresh. A failed format stops at 1, so m_progressSeen then holds 0, 1.
    m_pProgress->SetRange32(0, 4);
    m_progressSeen.push_back(0);
}

CDeviceFormatDlg::~CDeviceFormatDlg() {
    // Destroying a joinable std::thread terminates the program, so a thread that was started is
    // joined before the members go.
    if (m_formatThread.joinable()) m_formatThread.join();
    if (m_finishThread.joinable()) m_finishThread.join();
}

QString CDeviceFormatDlg::StatusText() const {
    return m_pText->text();
}

// The lambda captures by reference, so this relies on RunOnUiThread returning after fn has run. An
// exception from fn is dropped here and does not reach the worker.
void CDeviceFormatDlg::ui(const std::function<void()>& fn) {
    m_client.Host().RunOnUiThread([&] {
        try {
            fn();
        } catch (...) {
        }
    });
}

void CDeviceFormatDlg::setProgress(int position) {
    ui([&] {
        m_pProgress->SetPos(position);
        m_progressSeen.push_back(position);
    });
}

void CDeviceFormatDlg::setText(UINT id) {
    ui([&] { m_pText->setText(qs(LoadResString(id))); });
}

void CDeviceFormatDlg::StartFormatThread() {
    // A second start would assign over a joinable std::thread, which terminates the program.
    if (m_bFormatStarted) return;
    m_bFormatStarted = true;
    m_formatThread = std::thread([this] { FormatThreadProc(); });
}

void CDeviceFormatDlg::StartFinishThread() {
    if (m_bFinishStarted) return;
    m_bFinishStarted = true;
    m_finishThread = std::thread([this] { FormatFinishThreadProc(); });
}

void CDeviceFormatDlg::FormatThreadProc() {
    std::u16string root;
    // Stays 0 if the lookup below throws, and then nothing is formatted.
    int isPlayer = 0;
    ui([&] {
        root = m_client.GetDeviceRoot();
        // A root of "e:" becomes "E:\" in these steps; an empty root stays empty.
        if (!root.empty() && root.back() != u'\\') root += u'\\';
        for (char16_t& c : root)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        // Formatting destroys the volume: only the connected player's own drive is formatted,
        // never "\" (an unplugged player's empty root) or another drive.
        isPlayer = m_client.IsAnyConnected() && m_client.IsPlayerDrive(root);
    });
    setText(661);
    // Failure is the preset: no player, or a formatter that does not load, ends like a failed
    // format.
    m_bFormatFailed = 1;
    if (isPlayer) {
        CDiskFormatter formatter;
        if (formatter.LoadFmifs()) {
            if (m_prepareFormatter) m_prepareFormatter(formatter);
            m_bFormatFailed = formatter.Format(root, m_pszLabel, 1, TRUE) == TRUE ? 0 : 1;
            formatter.FreeFmifs();
        }
    }
    setProgress(1);
    if (m_bFormatFailed == 0) {
        PostMessageW(GetSafeHwnd(), UWM_FORMAT_PROGRESS, 0, 0);
    } else {
        // The result is stored before SetDone and the close message, because OnFinish reads it.
        m_nResult = 0;
        SetDone();
        PostMessageW(GetSafeHwnd(), WM_CLOSE, 0, 0);
    }
}

void CDeviceFormatDlg::OnFormatProgress() {
    m_pText->setText(qs(LoadResString(663)));
    m_client.VerifyDeviceDB();
    m_pProgress->SetPos(2);
    m_progressSeen.push_back(2);
    PumpWaitingMessages(0);
    StartFinishThread();
}

void CDeviceFormatDlg::FormatFinishThreadProc() {
    int result = 1;
    setText(662);
    // The copies run here: only the root and a message box need the window thread, which keeps
    // painting the dialog meanwhile.
    std::u16string root;
    ui([&] { root = m_client.GetDeviceRoot(); });
    try {
        m_client.CopySystemFiles(root);
        m_client.CopySupportFiles(root);
    } catch (...) {
    }
    ui([&] {
        // The player's identity file is rewritten only when it cannot be read or differs from the
        // local one.
        if (!HasLocalGUID()) CreateLocalGUID();
        std::u16string local, device;
        GetLocalGUID(local);
        // A player whose identity file cannot be written is not restored.
        if (!m_client.GetDeviceGUID(device) || device != local)
            if (!m_client.SaveDeviceGUID(local)) result = 0;
    });
    setText(664);
    setProgress(3);
    ui([&] {
        auto portable = m_client.GetPortable();
        if (!portable || FAILED(portable->refreshMBX(3))) result = 0;
    });
    setProgress(4);
    m_nResult = result;
    SetDone();
    PostMessageW(GetSafeHwnd(), WM_CLOSE, 0, 0);
}

LRESULT CDeviceFormatDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == UWM_FORMAT_PROGRESS) {
        OnFormatProgress();
        return 0;
    }
    return CProgressDialogBase::HandleMessage(msg, wParam, lParam);
}

void CDeviceFormatDlg::OnFinish() {
    done(m_nResult == 1 ? IDOK : IDCANCEL);
}
