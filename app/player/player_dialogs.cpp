/*
 * Each function first looks for a preset answer in the one shared PlayerDialogAnswers and returns
 * its result; without one it runs a QFileDialog and blocks until the user is done.
 */
#include "player_dialogs.h"

#include <QFileDialog>

#include "window_utils.h"

PlayerDialogAnswers& PlayerDialogs() {
    // Every caller gets a reference to the same object, so an answer set through it holds until it
    // is cleared.
    static PlayerDialogAnswers answers;
    return answers;
}

QStringList PlayerOpenFileNames(QWidget* owner, const QString& caption, const QString& folder,
                                const QString& filter) {
    if (PlayerDialogs().openFiles) return PlayerDialogs().openFiles(folder, filter);
    return QFileDialog::getOpenFileNames(owner, caption, folder, filter);
}

QString PlayerExistingDirectory(QWidget* owner, const QString& title, const QString& folder) {
    if (PlayerDialogs().folder) return PlayerDialogs().folder(title, folder);
    return QFileDialog::getExistingDirectory(owner, title, folder);
}

QString PlayerSaveFileName(QWidget* owner, const QString& folder, const QString& filter) {
    if (PlayerDialogs().saveFile) return PlayerDialogs().saveFile(folder, filter);
    QFileDialog dialog(owner, QString(), folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    FollowChosenTypeSuffix(dialog);
    // The list is tested as well because front() on an empty one is undefined.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().front();
}
