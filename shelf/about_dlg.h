// Dialog 100, the About box: icon 128, the program's name and version, OK, and Quit, which ends
// the program as the menu's Exit does.
#pragma once

#include <QDialog>

#include "win/window.h"

class QPushButton;

namespace shelf {

class CAboutDlg : public QDialog {
  public:
    // Quit sends the Exit command to `commandTarget` (the main frame).
    explicit CAboutDlg(HWND commandTarget, QWidget* parent = nullptr);

  private:
    HWND target_;
};

}  // namespace shelf
