/*
 * Shows the progress of device work in two dialogs fed by WM_COPYDATA messages. Both let
 * progressRecord check the message first, then update their widgets and the host's status text
 * from the record and answer TRUE. The first dialog chooses its text by the record's kind and
 * phase, and switches between a bar with a position and a busy bar for work shown without one. The
 * second has a single bar, which only records of kind 5 move.
 */
#include "crawl_progress_dialog.h"

#include <QLabel>
#include <QVBoxLayout>

#include "busy_progress_ctrl.h"
#include "common/skin_progress_ctrl.h"
#include "device_client.h"
#include "id_texts.h"
#include "utils.h"

namespace {

// The base of the message numbers sent to the busy bar below; kUser + 14, for example, is 1038.
constexpr UINT kUser = 0x0400;

QString qs(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Red goes into the lowest byte and blue into the third, as in a Windows COLORREF: rgb(251, 0, 38)
// gives 0x2600FB. Each part must be within 0 to 255, or it spills into its neighbour.
std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r | g << 8 | b << 16);
}

// The record a WM_COPYDATA carries, or null when it is not a whole progress record.
const DEVICE_PROGRESS_DATA* progressRecord(LPARAM lParam) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!cds || cds->dwData != COPYDATA_DEVICE_PROGRESS || !cds->lpData ||
        cds->cbData < sizeof(DEVICE_PROGRESS_DATA))
        return nullptr;
    return static_cast<const DEVICE_PROGRESS_DATA*>(cds->lpData);
}

// The record's text1, up to its first zero (never past the field).
std::u16string text1(const DEVICE_PROGRESS_DATA& r) {
    std::size_t n = 0;
    while (n < std::size(r.m_szText1) && r.m_szText1[n])
        ++n;
    return std::u16string(r.m_szText1, n);
}

// What the reported work is doing: every operation names its own. The local crawl stores its
// songs in the library in its last phase; the library window adds files itself; sends queue
// songs; the player's playlists and database have texts of their own; the rest name their phase.
UINT operationText(const DEVICE_PROGRESS_DATA& r) {
    // Where the phase decides, it is added to 400: kind 1 in phase 2 gives text 402, but in phase
    // 3 it gives 724.
    constexpr UINT kAddingToLibrary = 724, kRecordingSentSongs = 787;
    switch (r.m_nKind) {
        case 12:
            return kRecordingSentSongs;
        case 1:
            return r.m_nPhase == 3 ? kAddingToLibrary : 400 + r.m_nPhase;
        case 2:
            return kAddingToLibrary;
        case 11:
            return 436;
        case 6:
        case 8:
        case 9:
            return 416;
        case 7:
            return 417;
        default:
            return 400 + r.m_nPhase;
    }
}

std::u16string fileNameOf(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

}  // namespace

// ---- Crawl progress

CCrawlProgressDialog::CCrawlProgressDialog(IDeviceLinkHost& host, QWidget* parent)
    : CProgressDialogBase(parent, Behaviour{true, true, false}), m_host(host) {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    m_pText1 = new QLabel(this);
    m_pText2 = new QLabel(this);
    m_pProgress = new CSkinProgressCtrl(this);
    m_pBusy = new CBusyProgressCtrl(10, 0, this);
    m_pText1->setObjectName(QStringLiteral("1001"));
    m_pText2->setObjectName(QStringLiteral("1002"));
    m_pProgress->setObjectName(QStringLiteral("1000"));
    m_pBusy->setObjectName(QStringLiteral("1025"));
    m_pProgress->setMinimumSize(240, 16);
    m_pBusy->setMinimumSize(240, 12);
    for (QWidget* w : {static_cast<QWidget*>(m_pText1), static_cast<QWidget*>(m_pText2),
                       static_cast<QWidget*>(m_pProgress), static_cast<QWidget*>(m_pBusy)})
        layout->addWidget(w);
    // A record's value is used as the position without scaling, so it has to be on this scale of 0
    // to 100.
    m_pProgress->SetRange32(0, 100);
    m_pBusy->Message(kUser + 1, 15, 0);
    m_pBusy->Message(kUser + 14, rgb(200, 200, 200), 0);
    m_pBusy->Message(kUser + 15, rgb(255, 255, 255), 0);
    m_pBusy->Message(kUser + 16, rgb(251, 0, 38), 0);
    m_pBusy->Message(kUser + 17, rgb(255, 255, 255), 0);
    m_pBusy->Message(kUser + 4, 80, 0);
    // WPARAM is unsigned, so the -100 in the next message travels as a wrapped value that the
    // control has to read back as signed.
    m_pBusy->Message(kUser + 5, static_cast<WPARAM>(-100), 100);
    // The busy bar is set up before it starts, and it is stopped only in the destructor; showBars
    // merely hides it.
    m_pBusy->Start();
}

CCrawlProgressDialog::~CCrawlProgressDialog() {
    if (m_pBusy->IsRunning()) m_pBusy->Stop();
}

QString CCrawlProgressDialog::Text1() const {
    return m_pText1->text();
}

QString CCrawlProgressDialog::Text2() const {
    return m_pText2->text();
}

// Shows exactly one of the two bars. The test uses isHidden, which tells a widget's own state even
// while the dialog itself is not on screen; isVisible would be false for both bars then.
void CCrawlProgressDialog::showBars(bool progress) {
    // Only a change of visibility is applied.
    if (m_pProgress->isHidden() == progress) m_pProgress->setVisible(progress);
    if (m_pBusy->isHidden() == !progress) m_pBusy->setVisible(!progress);
}

LRESULT CCrawlProgressDialog::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COPYDATA) {
        if (const DEVICE_PROGRESS_DATA* record = progressRecord(lParam)) {
            OnProgress(*record);
            return TRUE;
        }
        // Copied data of another sort goes straight to the default handling and skips the base
        // class.
        return DefWindowProcW(GetSafeHwnd(), msg, wParam, lParam);
    }
    return CProgressDialogBase::HandleMessage(msg, wParam, lParam);
}

void CCrawlProgressDialog::OnProgress(const DEVICE_PROGRESS_DATA& r) {
    setFocus();
    const std::u16string doing = LoadResString(operationText(r));
    // Set for every kind, also for those the switch below ignores: a record of kind 5 changes the
    // status text but no widget here.
    m_host.SetStatusText(doing);
    const std::u16string name = fileNameOf(text1(r));
    const int value = static_cast<int>(r.m_nValue);
    switch (r.m_nKind) {
        case 1:
        case 2:
        case 4:
        case 11:
        case 12:
            m_pText1->setText(qs(doing));
            // A report without a name keeps the file its own operation named, never another's
            // (a read of the player after a send shows no file until the read names one).
            if (!name.empty()) {
                m_pText2->setText(qs(name));
                // Remembers who named the file on show. After kind 12 has named a.mp3, a nameless
                // report of kind 12 leaves it there, while a nameless one of kind 4 clears it.
                m_nNamedKind = r.m_nKind;
            } else if (r.m_nKind != m_nNamedKind) {
                m_pText2->setText(QString());
            }
            showBars(true);
            m_pProgress->SetPos(value);
            break;
        case 6:
        case 7:
        case 8:
        case 9:
            // These kinds show no file and no position, so the busy bar takes over.
            m_pText1->setText(qs(doing));
            m_pText2->setText(QString());
            showBars(false);
            // Put back while hidden, so that the bar does not reappear with the position of
            // earlier work.
            m_pProgress->SetPos(0);
            break;
        default:
            break;
    }
}

// ---- Removal progress

CSimpleProgressDlg::CSimpleProgressDlg(IDeviceLinkHost& host, QWidget* parent)
    : CProgressDialogBase(parent, Behaviour{true, true, false}), m_host(host) {
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    m_pProgress = new CSkinProgressCtrl(this);
    m_pProgress->setObjectName(QStringLiteral("1000"));
    m_pProgress->setMinimumSize(240, 16);
    layout->addWidget(m_pProgress);
    m_pProgress->SetRange32(0, 100);
}

LRESULT CSimpleProgressDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COPYDATA) {
        if (const DEVICE_PROGRESS_DATA* r = progressRecord(lParam)) {
            setFocus();
            // Every valid record puts its value into the status text, whatever its kind.
            m_host.SetStatusText(devicelink::FillPlaces(LoadResString(456),
                                                        {devicelink::JoinIdText({r->m_nValue})}));
            // Only this kind sets the title and moves the bar; other records are still answered
            // TRUE.
            if (r->m_nKind == 5) {
                setWindowTitle(qs(LoadResString(411)));
                m_pProgress->SetPos(static_cast<int>(r->m_nValue));
            }
            return TRUE;
        }
        return DefWindowProcW(GetSafeHwnd(), msg, wParam, lParam);
    }
    return CProgressDialogBase::HandleMessage(msg, wParam, lParam);
}
