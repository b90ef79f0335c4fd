/*
 * Supplies a plain Qt widget behind the frame's library window interface, through a factory. The
 * factory hands out an InterimLibraryWindow, whose base makes the widget in Create and passes
 * visibility, enabling, geometry and stacking calls on to it until Destroy. A close by hand
 * travels the other way: the widget refuses it and posts WM_CLOSE to its owner, so it stays until
 * the wrapper destroys it. The calls about the library's content do nothing.
 */
#include "interim.h"

#include <QCloseEvent>
#include <QWidget>

#include "../app_services.h"
#include "../option_manager.h"
#include "../thub_app.h"
#include "../utils.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

// A top-level window that the frame owns: closing it by hand asks the frame to close.
class OwnedWidget : public QWidget {
  public:
    OwnedWidget(HWND owner, const char* name) : m_owner(owner), m_name(name) {}
    bool m_bDestroying = false;

  protected:
    // The first paint is when the user first sees the window (start-up is measured to it).
    void paintEvent(QPaintEvent* event) override {
        // Qt paints again after later exposures and updates, so the flag keeps the trace to one
        // line for each widget.
        if (!m_bPainted) {
            m_bPainted = true;
            ShellTrace(std::string(m_name) + " window exposed");
        }
        QWidget::paintEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        // Destroy sets the flag before it calls close; without it that close would be refused too
        // and would post another WM_CLOSE to the owner.
        if (m_bDestroying) return event->accept();
        event->ignore();
        // Posted rather than sent, so the owner acts after this handler has returned. A shutdown
        // that deletes the widget must not run inside the widget's own event.
        PostMessageW(m_owner, WM_CLOSE, 0, 0);
    }

  private:
    HWND m_owner;
    // Only the pointer is kept, so the text must outlive the widget; the library window passes a
    // literal.
    const char* m_name;
    bool m_bPainted = false;
};

// Implements the ISkinnedWindow part for the interface given as Base. m_widget is null before
// Create and after Destroy, so the other calls test it first.
template <class Base>
class InterimWindow : public Base {
  public:
    explicit InterimWindow(const char* name) : m_name(name) {}
    BOOL Create(HWND owner) override {
        m_widget = std::make_unique<OwnedWidget>(owner, m_name);
        m_widget->setWindowTitle(QString::fromStdU16String(LoadResString(104)));
        return TRUE;
    }
    void Destroy() override {
        if (!m_widget) return;
        m_widget->m_bDestroying = true;
        m_widget->close();
        m_widget.reset();
    }
    void Show(bool show) override {
        if (m_widget) m_widget->setVisible(show);
    }
    bool IsVisible() override { return m_widget && m_widget->isVisible(); }
    void Enable(bool enable) override {
        if (m_widget) m_widget->setEnabled(enable);
    }
    bool IsEnabled() override { return m_widget && m_widget->isEnabled(); }
    void Repaint() override {
        if (m_widget) m_widget->update();
    }
    void GetWindowRect(RECT& r) override {
        // Without a widget the caller's rectangle keeps the values it came with.
        if (!m_widget) return;
        QRect g = m_widget->frameGeometry();
        // A RECT excludes its right and bottom edges, while QRect::right() is left + width - 1. A
        // window at left 10 with width 200 gives 210 here, not 209.
        r = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    }
    void Raise() override {
        if (!m_widget) return;
        m_widget->raise();
        m_widget->activateWindow();
    }
    void SetStayOnTop(bool onTop) override {
        if (!m_widget) return;
        // Changing a window flag hides the window; put it back where it was.
        const QRect geometry = m_widget->geometry();
        // Read before the flag changes, so that a window that was already hidden stays hidden.
        const bool visible = m_widget->isVisible();
        m_widget->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
        m_widget->setGeometry(geometry);
        if (visible) m_widget->show();
    }

  protected:
    const char* m_name;
    std::unique_ptr<OwnedWidget> m_widget;
};

class InterimLibraryWindow : public InterimWindow<ILibraryWindow> {
  public:
    InterimLibraryWindow() : InterimWindow("Library") {}
    void InitViews() override {}
    void RefreshCurrentView() override {}
    void LoadSkin(const std::u16string&) override {}
    void StopMMTimer() override {}
    void StopRipping() override {}
    void ApplyFontsAndColors() override {}
    void RedrawStatusText() override {}
    void RedrawTransferBar() override {}
    LRESULT HandleMessage(UINT, WPARAM, LPARAM) override { return 0; }
    void UpdateCDDriveNode(int, int) override {}
    void RefreshIfCDShown(int) override {}
    void UpdateDeviceCaption(int) override {}
    void InsertDeviceNodes() override {}
    void SelectDeviceNode() override {}
    void RemoveDeviceNodes() override {}
    void HideTransferBar() override {}
    void RefreshDevicePlaylists() override {}
    bool IsTrackingHoverButtons() override { return false; }
    bool IsTrackingHoverTools() override { return false; }
    void TrackHoverButtons(int, int) override {}
    void TrackHoverTools(int, int) override {}
    void OnDeviceSyncDone(int) override {}
    void UpdatePlaylistSyncMarks() override {}
    void RedrawSongRows(CSongItem*) override {}
};

}  // namespace

std::unique_ptr<IDeviceLink> InterimShellFactory::CreateDeviceLink() {
    return nullptr;  // the program's own factory makes the device client
}
std::unique_ptr<ILibraryWindow> InterimShellFactory::CreateLibraryWindow() {
    return std::make_unique<InterimLibraryWindow>();
}
// The program's own factory makes the preferences sheet.
std::unique_ptr<IPreferenceSheet> InterimShellFactory::CreatePreferenceSheet(const std::u16string&,
                                                                             HWND, UINT) {
    return nullptr;
}
