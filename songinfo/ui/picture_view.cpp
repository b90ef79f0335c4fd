/*
 * Shows one picture in a frameless window that stays on top, at its own size or shrunk to the work
 * area. SetPicture must come before DoModal, which sizes the window through OnInitDialog and does
 * not open it when it would have no area. The picture is only borrowed, so it has to outlive the
 * dialog.
 */
#include "ui/picture_view.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "common/dialog_texts.h"
#include "common/resources.h"
#include "ui/controls.h"
#include "ui/dialog_util.h"

namespace talmo::songinfo {

CPictureView_Dlg::CPictureView_Dlg(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowModality(Qt::ApplicationModal);
}

bool CPictureView_Dlg::SetPicture(const CPicture* picture) {
    m_pPicture = picture;
    return picture != nullptr;
}

bool CPictureView_Dlg::OnInitDialog() {
    QScreen* screen = QApplication::primaryScreen();
    const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QSize size = m_pPicture ? m_pPicture->GetSize() : QSize();
    // A 3000 by 2000 picture on a 1920 by 1040 work area becomes 1560 by 1040, because the height
    // is the tighter limit.
    if (size.width() > work.width() || size.height() > work.height())
        // Too large for the work area: scaled into it, its proportions kept.
        size = size.scaled(work.size(), Qt::KeepAspectRatio);
    setFixedSize(size);
    move(work.center() - QPoint(size.width() / 2, size.height() / 2));
    ApplyDialogTexts(*this, IDD_PICTURE_VIEW);
    setToolTip(QString::fromStdU16String(talmo::resources::loadString(6)));
    QCursor cursor;
    if (LoadBundleCursor(162, cursor)) setCursor(cursor);
    return size.width() > 0 && size.height() > 0;
}

int CPictureView_Dlg::DoModal() {
    if (!OnInitDialog()) return QDialog::Rejected;
    return exec();
}

void CPictureView_Dlg::paintEvent(QPaintEvent*) {
    if (!m_pPicture) return;
    QPainter p(this);
    // The intersection equals the whole picture only when the window was not shrunk; otherwise the
    // picture is drawn fitted to the window.
    const QRect box = QRect(QPoint(0, 0), m_pPicture->GetSize()).intersected(rect());
    if (box == QRect(QPoint(0, 0), m_pPicture->GetSize()))
        m_pPicture->Render(p, 0, 0, box.width(), box.height());
    else
        m_pPicture->RenderFitted(p, 0, 0, width(), height());
}

void CPictureView_Dlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) done(2);
    QDialog::mousePressEvent(event);
}

}  // namespace talmo::songinfo
