#include "ui_support.h"

#include <QApplication>

namespace shelltest {

QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "app_shell_ui_tests";
    static char* argv[] = {name, nullptr};
    // Kept for the whole process: widgets of any test may outlive a fixture.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace shelltest
