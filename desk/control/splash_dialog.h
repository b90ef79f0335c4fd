// Dialog 2001, "Update Portable Splash Screen": a "Bitmap" group with an empty text, and the
// buttons Browse (201), Update (202) and Close (203). Browse shows the chosen bitmap's path in a
// message box; Update and Close end the dialog with their ids. Converting and sending are the
// script interface's (getBitmapInfo, paramSendParameterFile).
#pragma once

#include <QDialog>

class QPushButton;

namespace talmo::desk {

inline constexpr int IDD_SPLASH_SCREEN = 2001;
inline constexpr int IDC_BROWSE = 201;
inline constexpr int IDC_UPDATE = 202;
inline constexpr int IDC_CLOSE = 203;

class SplashScreenDialog : public QDialog {
  public:
    explicit SplashScreenDialog(QWidget* parent = nullptr);
    QPushButton* button(int id) const;

  private:
    void browse();
    QPushButton* browse_;
    QPushButton* update_;
    QPushButton* close_;
};

}  // namespace talmo::desk
