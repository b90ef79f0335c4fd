#include "credit_dlg.h"

#include "agent_ids.h"
#include "agent_settings.h"
#include "common/dialog_texts.h"
#include "control_wrappers.h"
#include "win/text.h"

namespace agent {

namespace {

constexpr int kPageWidth = 554;
constexpr int kPageHeight = 280;
constexpr UINT kPageControl = 1054;

}  // namespace

CCreditDlg::CCreditDlg(QWidget* parent) : QDialog(parent), page_(new CWebBrowser2) {
    page_->Create(nullptr, u"", WS_CHILD | WS_VISIBLE, RECT{0, 0, kPageWidth, kPageHeight}, this,
                  kPageControl);
    // Linux has no player for the credits movie: the page comes straight from the bundle, and
    // nothing is written to the cache folder.
    page_->ShowBundlePage(talmo::text::format(u"#%d", IDR_CREDIT_PAGE), u"#23");
    page_->setFocus();
    const std::u16string title = LoadDialogTexts(kDialogId)[0].toStdU16String();
    setWindowTitle(QString::fromStdU16String(talmo::text::format(
        u"%s - %s (UNICODE)", title.c_str(), GetMainProgramVersionText().c_str())));
    setFixedSize(kPageWidth, kPageHeight);
}

}  // namespace agent
