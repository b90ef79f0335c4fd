#include "progress_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <future>
#include <memory>
#include <vector>

#include "common/skin_progress_ctrl.h"
#include "lyricstore.h"
#include "verses.h"
#include "win/handle.h"
#include "win/thread.h"

namespace {

QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

// A string with its one "%d" filled.
QString counted(UINT id, int n) {
    QString text = qs(LoadPluginString(id));
    return text.replace(QLatin1String("%d"), QString::number(n));
}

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

    // Start-up: the range is the number of songs, the button cancels.
    m_pProgress->SetRange(0, static_cast<std::uint16_t>(std::min(g_songs.Count(), 0xFFFF)));
    m_pButton->setText(qs(LoadPluginString(483)));
    m_bBusy = 1;
    ShowCounts(0, 0);
}

CLyricProgressDlg::~CLyricProgressDlg() {
    if (m_hThread) {
        m_bStop = 1;
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
    }
}

void CLyricProgressDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_bStarted) {
        m_bStarted = true;
        QTimer::singleShot(50, this, [this] { StartWorker(); });
    }
}

void CLyricProgressDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    OnCancel();
}

void CLyricProgressDlg::OnCancel() {
    if (m_bBusy)
        m_bCancelRequested = 1;
    else
        done(kIdCancel);
}

void CLyricProgressDlg::StartWorker() {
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

// What the worker tells the dialog. Each one is posted, and from then on it is the dialog's
// alone (the worker touches nothing of it again); a question carries the promise the worker
// waits on for the answer. (Events rather than queued calls: a queued call's record is shared
// by both threads until both let go of it.)
struct CLyricProgressDlg::WorkerEvent : QEvent {
    enum What { FileName, Counts, Question, Done };
    static QEvent::Type Type() {
        static const int type = QEvent::registerEventType();
        return static_cast<QEvent::Type>(type);
    }
    explicit WorkerEvent(What w) : QEvent(Type()), what(w) {}
    What what;
    QString text;
    int success = 0;
    int failure = 0;
    UINT question = 0;
    std::shared_ptr<std::promise<int>> answer;
};

void CLyricProgressDlg::Post(WorkerEvent* event) {
    QCoreApplication::postEvent(this, event);
}

bool CLyricProgressDlg::event(QEvent* e) {
    if (e->type() != WorkerEvent::Type()) return QDialog::event(e);
    auto* w = static_cast<WorkerEvent*>(e);
    switch (w->what) {
        case WorkerEvent::FileName:
            m_pFile->setText(w->text);
            break;
        case WorkerEvent::Counts:
            ShowCounts(w->success, w->failure);
            break;
        case WorkerEvent::Question:
            w->answer->set_value(
                ShowPluginMessage(w->question, kMbYesNo | kMbIconQuestion, nullptr));
            break;
        case WorkerEvent::Done:
            Finish();
            break;
    }
    return true;
}

void CLyricProgressDlg::Work() {
    m_nSuccess = 0;
    m_nFailure = 0;
    std::vector<char16_t> out(kLyricTextSize);
    for (const auto& [key, song] : g_songs.Songs()) {
        if (m_bStop) break;
        if (m_bCancelRequested) {
            // The question is the dialog's: asked on its thread while this one waits.
            auto* ask = new WorkerEvent(WorkerEvent::Question);
            ask->question = m_kind == Kind::AutoLyric ? 481 : 487;
            ask->answer = std::make_shared<std::promise<int>>();
            std::future<int> answer = ask->answer->get_future();
            Post(ask);
            if (answer.get() == kIdYes) break;
            m_bCancelRequested = 0;
        }
        auto* name = new WorkerEvent(WorkerEvent::FileName);
        name->text = qs(FileNameOf(song->path));
        Post(name);
        if (m_kind == Kind::AutoLyric) {
            std::fill(out.begin(), out.end(), u'\0');
            LyricRequest request;
            request.outText = out.data();
            request.outSize = kLyricTextSize;
            request.isWide = 1;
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
        auto* counts = new WorkerEvent(WorkerEvent::Counts);
        counts->success = m_nSuccess;
        counts->failure = m_nFailure;
        Post(counts);
    }
    Post(new WorkerEvent(WorkerEvent::Done));
}

void CLyricProgressDlg::ShowCounts(int success, int failure) {
    m_nShownSuccess = success;
    m_nShownFailure = failure;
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
    if (m_hThread) {
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    m_bStop = 0;
    m_bBusy = 0;
}
