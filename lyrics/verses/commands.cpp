// The commands: each runs its dialog modally over the active window.
#include <QApplication>

#include "progress_dlg.h"
#include "verses.h"

int RunLyricSearch(HWND) {
    // The search and marking dialog is not part of this build yet.
    return 0;
}

namespace {

int runProgress(CLyricProgressDlg::Kind kind) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;  // no user interface to show a dialog in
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
