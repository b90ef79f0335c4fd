// The splash picture shown while the frame builds the program. Qt draws widgets on its GUI thread
// only, so the splash is a frameless window of that thread; start-up lets events through between
// its steps, so the picture paints and can be dragged. It ignores close requests until the frame
// allows them.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

#include "win/base.h"

class CSplashWnd : public QWidget {
  public:
    CSplashWnd();
    // Loads the bundle's bitmap (a missing one gives an empty, zero-sized window), shows the
    // window centred on the screen.
    BOOL Create(WORD resourceId);
    void AllowClose() { m_bCloseAllowed = true; }
    int Width() const { return m_image.width(); }
    int Height() const { return m_image.height(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QImage m_image;
    QPoint m_dragOffset;
    bool m_bCloseAllowed = false;
};

class CSplashWndThread {
  public:
    // The resource identifier (its low 16 bits).
    void SetBitmapResource(UINT id) { m_nResourceId = static_cast<WORD>(id); }
    // Creates the splash window.
    BOOL ResumeThread();
    // Allows the close and closes the window; the window is gone when this returns.
    void CloseSplash();
    CSplashWnd* Window() { return m_wnd.get(); }

  private:
    WORD m_nResourceId = 0;
    std::unique_ptr<CSplashWnd> m_wnd;
};
