#include "desk_ui.h"

#include <mutex>

#ifdef TALMO_DESK_QT
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QThread>
#endif

namespace talmo::desk {

namespace {

#ifdef TALMO_DESK_QT
// The Qt Widgets answers, for a process that runs a QApplication on the calling thread.
class QtDeskUi : public DeskUi {
  public:
    void showWaitCursor() override { QApplication::setOverrideCursor(Qt::WaitCursor); }
    void restoreCursor() override {
        if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    }
    // A font handle is the QFont the picture of the font stands for.
    std::optional<LONG> headingHeight(void* font) override {
        const QFontMetrics metrics(*static_cast<const QFont*>(font));
        return static_cast<LONG>(metrics.height() + metrics.leading());
    }

    static bool usable() {
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        return app && QThread::currentThread() == app->thread();
    }
};
#endif

std::mutex g_uiMutex;
std::shared_ptr<DeskUi>& installed() {
    static std::shared_ptr<DeskUi> ui;
    return ui;
}

}  // namespace

DeskUi& deskUi() {
    std::lock_guard lock(g_uiMutex);
    if (installed()) return *installed();
#ifdef TALMO_DESK_QT
    static QtDeskUi qt;
    if (QtDeskUi::usable()) return qt;
#endif
    static DeskUi quiet;
    return quiet;
}

std::shared_ptr<DeskUi> installDeskUi(std::shared_ptr<DeskUi> ui) {
    std::lock_guard lock(g_uiMutex);
    auto old = installed();
    installed() = std::move(ui);
    return old;
}

}  // namespace talmo::desk
