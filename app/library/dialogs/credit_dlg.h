// The credits dialog: the credits page of the language bundle in the page control, shown straight
// from the bundle's bytes (nothing is written), under "<caption> - <version>".
#pragma once

#include <QDialog>

#include "app_services.h"
#include "seams.h"

class CWebBrowser2;

class CCreditDlg : public QDialog, public ICreditDialog {
  public:
    // The page control's size and the sizing frame the dialog keeps around it.
    static constexpr int kPageWidth = 554, kPageHeight = 280, kFrame = 4;

    explicit CCreditDlg(HWND owner = nullptr, QWidget* parent = nullptr);
    INT_PTR DoModal() override;

    CWebBrowser2* Browser() const { return m_pBrowser; }
    HWND Owner() const { return m_hOwner; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void OnInitDialog();

    HWND m_hOwner;
    CWebBrowser2* m_pBrowser;
    bool m_bInitialised = false;
};
