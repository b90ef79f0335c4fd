// The credits dialog: the bundle's credits page shown read-only, captioned with the main
// program's version.
#pragma once

#include <QDialog>

class CWebBrowser2;

namespace agent {

class CCreditDlg : public QDialog {
  public:
    // The dialog's own title.
    static constexpr const char16_t* kTitle = u"Credits";
    explicit CCreditDlg(QWidget* parent = nullptr);
    CWebBrowser2* Page() const { return page_; }

  private:
    CWebBrowser2* page_;
};

}  // namespace agent
