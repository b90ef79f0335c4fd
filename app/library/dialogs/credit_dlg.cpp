#include "credit_dlg.h"

#include <QFrame>
#include <QScreen>
#include <QTextBrowser>

#include "common/dialog_texts.h"
#include "control_wrappers.h"
#include "utils.h"

namespace {
constexpr UINT kDialogId = 100;
constexpr UINT kPageControlId = 1054;
// The credits page: raw resource "#174" of type "#23" (HTML) in the language bundle.
constexpr char16_t kPageName[] = u"#174";
constexpr char16_t kPageType[] = u"#23";
}  // namespace

CCreditDlg::CCreditDlg(HWND owner, QWidget* parent)
    : QDialog(parent), m_hOwner(owner), m_pBrowser(new CWebBrowser2) {
    // Outside the frame Windows drew 2 of the 5 frame widths; the other 3 surround the page.
    const int margin = 3 * kFrame / 2;
    m_pBrowser->Create(nullptr, u"", WS_CHILD | WS_VISIBLE,
                       RECT{margin, margin, margin + kPageWidth, margin + kPageHeight}, this,
                       kPageControlId);
    ApplyDialogTexts(*this, kDialogId);
    OnInitDialog();
}

void CCreditDlg::OnInitDialog() {
    if (m_bInitialised) return;
    m_bInitialised = true;
    // A border around the page.
    m_pBrowser->view()->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_pBrowser->view()->setLineWidth(1);
    // A bundle without the page leaves the control empty.
    m_pBrowser->ShowBundlePage(kPageName, kPageType);
    m_pBrowser->setFocus();
    const std::u16string version = GetAppVersionString();
    setWindowTitle(QStringLiteral("%1 - %2").arg(
        windowTitle(), QString::fromUtf16(version.data(), static_cast<qsizetype>(version.size()))));
    m_pBrowser->setFixedSize(kPageWidth, kPageHeight);
    setFixedSize(kPageWidth + 3 * kFrame, kPageHeight + 3 * kFrame);
}

void CCreditDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the screen (the owner is the hidden frame).
    if (QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

INT_PTR CCreditDlg::DoModal() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}
