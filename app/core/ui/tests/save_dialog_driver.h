// Answers the next save dialog the way a user does: picks a file type in its type list, types a
// name and saves.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <memory>

namespace shelltest {

// `typeIndex` is the position in the dialog's type list; `name` may be a full path. `seen` is set
// when the dialog was found and answered.
inline void AnswerNextSaveDialog(int typeIndex, const QString& name,
                                 std::shared_ptr<bool> seen = std::make_shared<bool>()) {
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {  // not shown yet: look again
            AnswerNextSaveDialog(typeIndex, name, seen);
            return;
        }
        auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!types || !edit) {
            dialog->reject();
            return;
        }
        // As a click in the list does: the index changes, then the list reports the activation.
        types->setCurrentIndex(typeIndex);
        emit types->activated(typeIndex);
        emit types->textActivated(types->itemText(typeIndex));
        edit->setText(name);
        *seen = true;
        static_cast<QDialog*>(dialog)->accept();  // as the Save button does
    });
}

}  // namespace shelltest
