// The file dialogs of the player and its playlist. Each asks the user through a QFileDialog
// unless its answer is set (tests answer in place of the user).
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

struct PlayerDialogAnswers {
    std::function<QStringList(const QString& folder, const QString& filter)> openFiles;
    std::function<QString(const QString& title, const QString& folder)> folder;
    std::function<QString(const QString& folder, const QString& filter)> saveFile;
};
PlayerDialogAnswers& PlayerDialogs();

// Several existing files (multiple selection); empty when cancelled.
QStringList PlayerOpenFileNames(QWidget* owner, const QString& caption, const QString& folder,
                                const QString& filter);
// A folder; empty when cancelled.
QString PlayerExistingDirectory(QWidget* owner, const QString& title, const QString& folder);
// A file to write (overwrite prompt, default suffix "xml"); empty when cancelled.
QString PlayerSaveFileName(QWidget* owner, const QString& folder, const QString& filter);
