// The commands: each runs its dialog modally over the active window.
#include <QApplication>

#include "progress_dlg.h"
#include "search_dlg.h"
#include "verses.h"

namespace {

bool haveUserInterface() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

int RunLyricSearch(HWND) {
    if (!haveUserInterface()) return 0;  // no user interface to show a dialog in
    CLyricSearchDlg dialog(QApplication::activeWindow());
    return dialog.exec();
}

namespace {

int runProgress(CLyricProgressDlg::Kind kind) {
    if (!haveUserInterface()) return 0;
    CLyricProgressDlg dialog(kind, QApplication::activeWindow());
    return dialog.exec();
}

}  // namespace

int RunAutoLyric(HWND) {
    return runProgress(CLyricProgressDlg::Kind::AutoLyric);
}

int RunDeleteLyric(HWND) {
    return runProgress(CLyricProgressDlg::Kind::DeleteLyric);
}
