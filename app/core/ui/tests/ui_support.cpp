#include "ui_support.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace shelltest {

QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "app_shell_ui_tests";
    static char* argv[] = {name, nullptr};
    // Kept for the whole process: widgets of any test may outlive a fixture.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

long long QuietGapMs(talmo::testkit::TickGaps& gaps, std::chrono::steady_clock::duration spell) {
    gaps.start();
    QEventLoop quiet;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(spell), &quiet,
                       &QEventLoop::quit);
    quiet.exec();
    return gaps.longestMs();
}

}  // namespace shelltest
