/*
 * Walks all songs of g_songs on a worker thread, fetching or deleting each one's lyric, while the
 * dialog shows the current file and the running counts. The worker touches no control: it stores
 * its state under m_reportLock and posts to a message window owned by the dialog's thread, whose
 * handler updates the labels and the bar. Cancelling only sets a flag, which the worker turns into
 * a question between two songs. The end is ordered too: the worker posts kMsgDone as its last act,
 * and Finish then joins the thread and lets the button close the dialog.
 */
#include "progress_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "common/message_window.h"
#include "common/skin_progress_ctrl.h"
#include "lyricstore.h"
#include "qt_message_pump.h"
#include "verses.h"
#include "win/handle.h"
#include "win/thread.h"
#include "win/window.h"

namespace {

QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

// A string with its one "%d" filled.
QString counted(UINT id, int n) {
    QString text = qs(LoadPluginString(id));
    return text.replace(QLatin1String("%d"), QString::number(n));
}

constexpr char16_t kWindowClass[] = u"TalmoVersesProgressWnd";
constexpr UINT kMsgReport = WM_APP + 1;    // the latest report waits to be shown
constexpr UINT kMsgQuestion = WM_APP + 2;  // wParam: the question's string; answers the box's
constexpr UINT kMsgDone = WM_APP + 3;      // the worker has ended its loop
constexpr qint64 kShowInterval = 30;       // ms

}  // namespace

CLyricProgressDlg::CLyricProgressDlg(Kind kind, QWidget* parent) : QDialog(parent), m_kind(kind) {
    setWindowModality(Qt::ApplicationModal);
    setFont(PluginFont());
    // No system menu: the title bar keeps only its caption.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    const bool autoLyric = kind == Kind::AutoLyric;
    setWindowTitle(autoLyric ? QString::fromUtf8("자동 가사 입력 진행사항")
                             : QString::fromUtf8("가사 지우기 진행사항"));
    auto* layout = new QVBoxLayout(this);
    m_pFile = new QLabel(this);
    m_pFile->setTextFormat(Qt::PlainText);
    m_pProgress = new CSkinProgressCtrl(this);
    m_pProgress->setMinimumSize(300, 18);
    m_pSuccess = new QLabel(this);
    layout->addWidget(m_pFile);
    layout->addWidget(m_pProgress);
    layout->addWidget(m_pSuccess);
    if (autoLyric) {
        m_pFailure = new QLabel(this);
        layout->addWidget(m_pFailure);
    }
    m_pButton = new QPushButton(this);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_pButton);
    layout->addLayout(row);
    connect(m_pButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    m_pShowTimer = new QTimer(this);
    m_pShowTimer->setSingleShot(true);
    connect(m_pShowTimer, &QTimer::timeout, this, [this] { ShowLatest(); });

    // The pump comes before the window it serves. The window belongs to the thread that creates
    // it, so WindowProc runs on the dialog's thread and may touch the controls.
    m_pPump = std::make_unique<talmo::thread::QtMessagePump>();
    m_hWnd = talmo::common::CreateMessageWindow(kWindowClass, &CLyricProgressDlg::WindowProc);
    if (m_hWnd) SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // Start-up: the range is the number of songs, the button cancels.
    m_pProgress->SetRange(0, static_cast<std::uint16_t>(std::min(g_songs.Count(), 0xFFFF)));
    m_pButton->setText(qs(LoadPluginString(483)));
    m_bBusy = 1;
    ShowCounts(0, 0);
}

CLyricProgressDlg::~CLyricProgressDlg() {
    // The thread works on this object's members, so it must have ended before they go. m_hThread
    // is already null when Finish has joined it.
    if (m_hThread) {
        m_bStop = 1;
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
    }
    if (m_hWnd) {
        // The pointer is cleared first, so messages sent during DestroyWindow go to DefWindowProcW
        // and not to a dialog being torn down. The class can only be unregistered once its window
        // is gone.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
    // The class's procedure is the plug-in's code, which is unloaded after the command.
    UnregisterClassW(kWindowClass, nullptr);
}

void CLyricProgressDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can get more than one show event; the flag keeps a second one from starting another
    // worker.
    if (!m_bStarted) {
        m_bStarted = true;
        // Timer 100: the worker starts 50 ms after the dialog shows.
        auto* start = new QTimer(this);
        start->setSingleShot(true);
        connect(start, &QTimer::timeout, this, [this, start] {
            start->deleteLater();
            StartWorker();
        });
        start->start(50);
    }
}

void CLyricProgressDlg::closeEvent(QCloseEvent* event) {
    // The event is refused, so the window stays open until OnCancel decides: a busy dialog only
    // records the wish, an idle one ends through done().
    event->ignore();
    OnCancel();
}

void CLyricProgressDlg::OnCancel() {
    // The flag is read at the start of the next song, so a request made during a long lookup is
    // answered only after that lookup returns.
    if (m_bBusy)
        m_bCancelRequested = 1;
    else
        done(kIdCancel);
}

void CLyricProgressDlg::StartWorker() {
    if (!m_hWnd) {
        // Without its message window the worker could never report its end.
        Finish();
        return;
    }
    // Created suspended, so that m_hThread is stored and m_bStop is cleared before Work runs its
    // first line.
    m_hThread =
        CreateThread(nullptr, 0, &CLyricProgressDlg::WorkerMain, this, CREATE_SUSPENDED, nullptr);
    if (!m_hThread) {
        Finish();
        return;
    }
    m_bStop = 0;
    ResumeThread(m_hThread);
}

DWORD WINAPI CLyricProgressDlg::WorkerMain(void* self) {
    static_cast<CLyricProgressDlg*>(self)->Work();
    return 0;
}

LRESULT CALLBACK CLyricProgressDlg::WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CLyricProgressDlg*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (self) return self->HandleMessage(msg, wParam, lParam);
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

LRESULT CLyricProgressDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case kMsgReport:
            // At most one repaint of the controls per kShowInterval: the work outpaces the eye.
            if (!m_lastShown.isValid() || m_lastShown.elapsed() >= kShowInterval)
                ShowLatest();
            else if (!m_pShowTimer->isActive())
                m_pShowTimer->start(static_cast<int>(kShowInterval - m_lastShown.elapsed()));
            return 0;
        case kMsgQuestion:
            return ShowPluginMessage(static_cast<UINT>(wParam), kMbYesNo | kMbIconQuestion,
                                     nullptr);
        case kMsgDone:
            // The last report may still be held back by the timer, so the final counts are shown
            // before the button changes.
            ShowLatest();
            Finish();
            return 0;
        default:
            return DefWindowProcW(m_hWnd, msg, wParam, lParam);
    }
}

void CLyricProgressDlg::Work() {
    m_nSuccess = 0;
    m_nFailure = 0;
    // One buffer serves every song; it is zeroed before each request so that no text of the
    // previous song is left in it.
    std::vector<char16_t> out(kLyricTextSize);
    for (const auto& [key, song] : g_songs.Songs()) {
        if (m_bStop) break;
        if (m_bCancelRequested) {
            // The question is the dialog's: asked on its thread while this one waits.
            const UINT question = m_kind == Kind::AutoLyric ? 481 : 487;
            // SendMessageW blocks this thread until the user has answered. Yes leaves the loop
            // with the counts so far; any other answer clears the request and goes on with this
            // same song.
            if (SendMessageW(m_hWnd, kMsgQuestion, question, 0) == kIdYes) break;
            m_bCancelRequested = 0;
        }
        const std::u16string name = FileNameOf(song->path);
        Report(&name, m_nSuccess, m_nFailure);
        if (m_kind == Kind::AutoLyric) {
            std::fill(out.begin(), out.end(), u'\0');
            LyricRequest request;
            request.outText = out.data();
            request.outSize = kLyricTextSize;
            request.isWide = 1;
            // The request only borrows the song's strings, so the song must stay in place until
            // AutoGetLyrics returns.
            request.artistText = song->artist.c_str();
            request.titleText = song->title.c_str();
            request.filePath = song->path.c_str();
            request.reserved = song->seconds;
            if (g_pluginManager.AutoGetLyrics(&request) != 0)
                ++m_nSuccess;
            else
                ++m_nFailure;
        } else if (g_pluginManager.IsLyrics(song->path) != 100) {
            ++m_nFailure;
        } else if (g_pluginManager.DeleteLyrics(song->path) == 1) {
            ++m_nSuccess;
        } else {
            ++m_nFailure;
        }
        Report(nullptr, m_nSuccess, m_nFailure);
    }
    // Posted, not sent: Finish waits for this thread to end, and a sent message would leave both
    // threads waiting for each other.
    PostMessageW(m_hWnd, kMsgDone, 0, 0);
}

void CLyricProgressDlg::Report(const std::u16string* fileName, int success, int failure) {
    // The lock covers the values and the flag together. If an update is already pending, storing
    // the values is enough, since ShowLatest will read them. A null fileName keeps the name from
    // the previous report.
    std::lock_guard lock(m_reportLock);
    if (fileName) m_strLatestFile = *fileName;
    m_nLatestSuccess = success;
    m_nLatestFailure = failure;
    if (m_bUpdatePosted) return;
    m_bUpdatePosted = true;
    PostMessageW(m_hWnd, kMsgReport, 0, 0);
}

void CLyricProgressDlg::ShowLatest() {
    m_pShowTimer->stop();
    m_lastShown.start();
    QString file;
    int success = 0, failure = 0;
    {
        // The flag is cleared in the same locked step that copies the values, so a report arriving
        // later posts a new message and is not lost. The controls are changed after the lock is
        // released.
        std::lock_guard lock(m_reportLock);
        file = qs(m_strLatestFile);
        success = m_nLatestSuccess;
        failure = m_nLatestFailure;
        m_bUpdatePosted = false;
    }
    if (m_pFile->text() != file) m_pFile->setText(file);
    ShowCounts(success, failure);
}

void CLyricProgressDlg::ShowCounts(int success, int failure) {
    m_nShownSuccess = success;
    m_nShownFailure = failure;
    // The position is the number of songs handled: 7 successes and 2 failures give 9. The delete
    // dialog has no failure label, so there failures show only in the bar.
    m_pProgress->SetPos(success + failure);
    if (m_kind == Kind::AutoLyric) {
        m_pSuccess->setText(counted(480, success));
        m_pFailure->setText(counted(479, failure));
    } else {
        m_pSuccess->setText(counted(488, success));
    }
}

void CLyricProgressDlg::Finish() {
    m_pButton->setText(qs(LoadPluginString(482)));
    // Also reached from StartWorker when there is no window or no thread, hence the test. Nulling
    // the handle keeps the destructor from waiting on it and closing it again.
    if (m_hThread) {
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    m_bStop = 0;
    // From here on OnCancel closes the dialog instead of asking for a cancel.
    m_bBusy = 0;
}
