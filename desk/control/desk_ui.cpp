/*
 * Chooses which user interface the control talks to and supplies the Qt Widgets one when that is
 * built in. Each deskUi() call decides anew: an installed interface wins, then Qt if the calling
 * thread is the one its QApplication lives on, then the base class with its quiet answers. The
 * installed pointer is shared by the whole process and is touched only under the mutex.
 */
#include "desk_ui.h"

#include <mutex>

#ifdef TALMO_DESK_QT
#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QThread>

#include "splash_dialog.h"
#include "win/path.h"
#endif

namespace talmo::desk {

namespace {

#ifdef TALMO_DESK_QT
// The Qt Widgets answers, for a process that runs a QApplication on the calling thread.
class QtDeskUi : public DeskUi {
  public:
    void showWaitCursor() override { QApplication::setOverrideCursor(Qt::WaitCursor); }
    void restoreCursor() override {
        // Qt keeps override cursors on a stack and each call takes off one, so shows and restores
        // must pair up. An extra restore finds no override cursor and does nothing.
        if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    }
    // A font handle is the QFont the picture of the font stands for.
    std::optional<LONG> headingHeight(void* font) override {
        // The handle is cast unchecked, so it must point to a live QFont and not be null.
        const QFontMetrics metrics(*static_cast<const QFont*>(font));
        return static_cast<LONG>(metrics.height() + metrics.leading());
    }

    std::optional<std::u16string> pickOpenFile(const FilePick& pick) override {
        // The pattern travels inside the name: Qt reads the part in parentheses, as in "Firmware
        // Image File (*.mi4)", as the filter.
        const QString filter = QString::fromStdU16String(pick.filterName);
        const QString chosen = QFileDialog::getOpenFileName(
            nullptr, QString::fromStdU16String(pick.title), QString(), filter);
        if (chosen.isEmpty()) return std::nullopt;
        // The system speaks the Windows form; the dialog spoke the native one.
        return talmo::fs::toWindows(chosen.toStdString());
    }
    std::optional<std::u16string> pickFolder() override {
        const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), QString());
        if (chosen.isEmpty()) return std::nullopt;
        return talmo::fs::toWindows(chosen.toStdString());
    }
    void messageBox(const std::u16string& caption, const std::u16string& text) override {
        QMessageBox::information(QApplication::activeWindow(), QString::fromStdU16String(caption),
                                 QString::fromStdU16String(text));
    }
    int runSplashDialog() override {
        SplashScreenDialog dialog(QApplication::activeWindow());
        return dialog.exec();
    }

    static bool usable() {
        // The cast gives null both when there is no application object and when it is only a
        // QCoreApplication, which cannot show widgets. The thread test follows because widgets may
        // be used only on the application's own thread.
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        return app && QThread::currentThread() == app->thread();
    }
};
#endif

std::mutex g_uiMutex;
// Call with g_uiMutex held. The function-local static is built on first use, so it is ready even
// for callers that run during static initialisation.
std::shared_ptr<DeskUi>& installed() {
    static std::shared_ptr<DeskUi> ui;
    return ui;
}

}  // namespace

DeskUi& deskUi() {
    std::lock_guard lock(g_uiMutex);
    // The reference does not share ownership. Whoever replaces the interface should keep the
    // pointer installDeskUi returns until no caller still uses the old one.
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
    // This copy keeps the old interface alive past the assignment, so its destructor cannot run
    // while the mutex is held.
    auto old = installed();
    installed() = std::move(ui);
    return old;
}

}  // namespace talmo::desk
