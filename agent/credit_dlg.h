// The credits dialog: the bundle's credits page shown read-only, captioned with the main
// program's version.
#pragma once

#include <QDialog>

class CWebBrowser2;

namespace agent {

class CCreditDlg : public QDialog {
  public:
    // The bundle's dialog template whose caption titles the dialog.
    static constexpr unsigned kDialogId = 100;
    explicit CCreditDlg(QWidget* parent = nullptr);
    CWebBrowser2* Page() const { return page_; }

  private:
    CWebBrowser2* page_;
};

}  // namespace agent
