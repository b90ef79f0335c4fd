// The texts of a dialog from the language bundle: the raw resource "#5/#<id>" holds one
// "control id<TAB>text" line per control (UTF-8), with id 0 for the caption.
#pragma once

#include <QString>
#include <map>

#include "win/base.h"

class QDialogButtonBox;
class QMessageBox;
class QWidget;

std::map<int, QString> LoadDialogTexts(UINT dialogId);

// Sets the caption and the text of every child whose object name is a control id of the table
// (buttons, check boxes and labels); controls the table does not name keep their text.
void ApplyDialogTexts(QWidget& dialog, UINT dialogId);

// The toolkit's standard buttons (OK, Cancel, Apply, Yes, No) with the bundle's texts: its own are
// English. A button the bundle has no text for keeps the toolkit's.
void ApplyStandardButtonTexts(QDialogButtonBox& buttons);
void ApplyStandardButtonTexts(QMessageBox& box);
