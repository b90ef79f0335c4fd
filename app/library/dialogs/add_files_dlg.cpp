/*
 * Adds a list of files on a worker thread while a modal box shows how far it has got. Run opens
 * the box, OnDelayedStart starts the worker, and work puts one record per file into m_done under
 * m_mutex. The window thread empties that list in land, called through Qt's queued connection, so
 * widgets and callbacks are touched there alone. The worker's last act is to queue finishRun,
 * which joins it, lands the rest and closes the box.
 */
#include "add_files_dlg.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "common/skin_progress_ctrl.h"
#include "utils.h"

namespace {

QString qs(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string fileNameOf(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

}  // namespace

CAddFilesDlg::CAddFilesDlg(std::vector<std::u16string> paths, AddFile add, QWidget* parent)
    : CProgressDialogBase(parent, Behaviour{false, true, true}),
      m_paths(std::move(paths)),
      m_add(std::move(add)) {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    m_pText = new QLabel(qs(LoadResString(405)), this);
    m_pFile = new QLabel(this);
    m_pProgress = new CSkinProgressCtrl(this);
    m_pProgress->setMinimumSize(280, 16);
    // One step per file, so land can pass its count of handled files as the position unscaled.
    m_pProgress->SetRange32(0, static_cast<int>(m_paths.size()));
    m_pCancel = new QPushButton(qs(LoadResString(13091)), this);
    layout->addWidget(m_pText);
    layout->addWidget(m_pFile);
    layout->addWidget(m_pProgress);
    layout->addWidget(m_pCancel, 0, Qt::AlignRight);
    // The click only raises a flag; the box stays until the worker sees it and its queued
    // finishRun arrives.
    connect(m_pCancel, &QPushButton::clicked, this, [this] {
        Cancel();
        m_pCancel->setEnabled(false);
    });
}

// The worker uses this object's members, so it must have ended before they are destroyed.
CAddFilesDlg::~CAddFilesDlg() {
    m_bCancel = true;
    if (m_worker.joinable()) m_worker.join();
}

void CAddFilesDlg::Abandon() {
    m_bAbandoned = true;
    m_bCancel = true;
    if (m_worker.joinable()) m_worker.join();
    m_onAdded = nullptr;
    m_onLanded = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_done.clear();
    }
    SetDone();
    done(QDialog::Rejected);
}

void CAddFilesDlg::Run() {
    if (m_paths.empty()) return;
    exec();
}

void CAddFilesDlg::OnDelayedStart() {
    if (m_worker.joinable() || m_bAbandoned) return;
    m_worker = std::thread([this] { work(); });
}

void CAddFilesDlg::work() {
    using Clock = std::chrono::steady_clock;
    auto lastPost = Clock::now();
    for (const std::u16string& path : m_paths) {
        if (m_bCancel) break;
        LONG songID = 0;
        HRESULT hr = E_FAIL;
        try {
            hr = m_add(path, &songID);
        } catch (...) {
            // A failing control ends the run.
            m_bFailed = true;
            break;
        }
        {
            // Failed files are recorded too, so that the bar still moves past them.
            std::lock_guard lock(m_mutex);
            m_done.push_back({path, songID, SUCCEEDED(hr)});
        }
        // Now and then, not per file: the window thread takes the news in groups.
        if (Clock::now() - lastPost >= std::chrono::milliseconds(100) &&
            !m_bPosted.exchange(true)) {
            // Reached only when no land is waiting in the queue, so a slow window thread never
            // collects a backlog of them.
            lastPost = Clock::now();
            QMetaObject::invokeMethod(
                this, [this] { land(); }, Qt::QueuedConnection);
        }
    }
    // A break out of the loop comes here too, so a cancelled or failed run also closes the box,
    // with Accepted; Cancelled and Failed tell the cases apart.
    QMetaObject::invokeMethod(
        this, [this] { finishRun(); }, Qt::QueuedConnection);
}

void CAddFilesDlg::finishRun() {
    if (m_worker.joinable()) m_worker.join();
    land();
    SetDone();
    done(QDialog::Accepted);
}

void CAddFilesDlg::land() {
    std::vector<Done> done;
    {
        // The swap keeps the lock short: the callbacks below run without it, and the worker can go
        // on recording.
        std::lock_guard lock(m_mutex);
        done.swap(m_done);
        m_bPosted = false;
    }
    if (done.empty()) return;
    for (const Done& d : done) {
        // Counts failures as well, unlike m_nLanded: after ten files with two failures the bar
        // stands at 10 and Added gives 8.
        ++m_nHandled;
        if (!d.added) continue;
        ++m_nLanded;
        if (m_onAdded) m_onAdded(d.path, d.songID);
    }
    m_pFile->setText(qs(fileNameOf(done.back().path)));
    m_pProgress->SetPos(m_nHandled);
    if (m_onLanded) m_onLanded();
}
