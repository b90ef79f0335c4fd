/*
 * Shows a bitmap resource in a frameless window that stays on top and can be dragged with the left
 * button. CSplashWndThread owns that window: ResumeThread builds and shows it, CloseSplash permits
 * the close and then destroys it.
 */
#include "splash.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "app_services.h"
#include "common/resources.h"
#include "win/utf.h"

CSplashWnd::CSplashWnd()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // Closing must not delete the window, since a unique_ptr owns it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setCursor(Qt::ArrowCursor);
}

BOOL CSplashWnd::Create(WORD resourceId) {
    std::string bytes;
    const std::u16string name = u"#" + talmo::toUtf16(std::to_string(resourceId));
    if (talmo::resources::findRaw(name, u"#2", bytes))
        m_image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    setFixedSize(m_image.size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(m_image.width() / 2, m_image.height() / 2));
    }
    show();
    return TRUE;
}

void CSplashWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, m_image);
}

void CSplashWnd::mousePressEvent(QMouseEvent* event) {
    // Grabbing a window placed at (100,100) at point (130,110) stores (30,10); moving the pointer
    // to (150,120) then puts the window at (120,110).
    if (event->button() == Qt::LeftButton)
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void CSplashWnd::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - m_dragOffset);
}

void CSplashWnd::closeEvent(QCloseEvent* event) {
    if (m_bCloseAllowed)
        event->accept();
    else
        event->ignore();
}

BOOL CSplashWndThread::ResumeThread() {
    m_wnd = std::make_unique<CSplashWnd>();
    return m_wnd->Create(m_nResourceId);
}

void CSplashWndThread::CloseSplash() {
    if (!m_wnd) return;
    // Without this first, closeEvent would ignore the close that follows.
    m_wnd->AllowClose();
    m_wnd->close();
    m_wnd.reset();
    ShellTrace(std::string_view("CloseSplash"));
}
