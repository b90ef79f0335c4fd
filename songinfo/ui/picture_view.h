// A window that shows a picture at full size; a click anywhere closes it.
#pragma once

#include <QDialog>

#include "win/base.h"

namespace talmo::songinfo {

class CPicture;

class CPictureView_Dlg : public QDialog {
  public:
    explicit CPictureView_Dlg(QWidget* parent = nullptr);
    // Borrowed; answers whether it is set.
    bool SetPicture(const CPicture* picture);
    // Sizes and centres the window; false when it would have no area.
    bool OnInitDialog();
    int DoModal();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    const CPicture* m_pPicture = nullptr;
};

}  // namespace talmo::songinfo
