/*
 * Puts texts from the resource bundle on dialogs and on the toolkit's standard buttons. A dialog's
 * texts are parsed from a raw resource into a map from control id to text, then matched to child
 * widgets whose object name is that id in decimal. Standard buttons go through one fixed table,
 * shared by button boxes and message boxes.
 */
#include "common/dialog_texts.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include "common/resources.h"

namespace {

// The bundle's strings for the toolkit's standard buttons.
struct StandardText {
    QDialogButtonBox::StandardButton button;
    UINT id;
};
constexpr StandardText kStandardTexts[] = {
    {QDialogButtonBox::Ok, 13090},    {QDialogButtonBox::Cancel, 13091},
    {QDialogButtonBox::Apply, 13092}, {QDialogButtonBox::Yes, 13093},
    {QDialogButtonBox::No, 13094},
};

// The finder hides the type of box: it returns the button for a table entry, or null when the box
// doesn't have it.
template <class Find>
void applyStandardTexts(Find find) {
    for (const StandardText& s : kStandardTexts) {
        QAbstractButton* button = find(s.button);
        if (!button) continue;
        const std::u16string text = talmo::resources::loadString(s.id);
        // A missing string leaves the toolkit's own text on the button.
        if (!text.empty()) button->setText(QString::fromStdU16String(text));
    }
}

}  // namespace

std::map<int, QString> LoadDialogTexts(UINT dialogId) {
    std::map<int, QString> texts;
    std::string bytes;
    const std::u16string name = u"#" + QString::number(dialogId).toStdU16String();
    if (!talmo::resources::findRaw(name, u"#5", bytes)) return texts;
    const QString all = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    for (const QString& line : all.split(QLatin1Char('\n'))) {
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        // Skips lines without a tab and lines with nothing before it.
        if (tab <= 0) continue;
        bool ok = false;
        const int id = line.left(tab).trimmed().toInt(&ok);
        if (!ok || id < 0) continue;
        // Only the first tab separates, so the text may hold further tabs.
        QString text = line.mid(tab + 1);
        if (text.endsWith(QLatin1Char('\r'))) text.chop(1);
        // A repeated id keeps its last text.
        texts[id] = text;
    }
    return texts;
}

void ApplyDialogTexts(QWidget& dialog, UINT dialogId) {
    for (const auto& [id, text] : LoadDialogTexts(dialogId)) {
        // Id 0 stands for the dialog's own title, not for a child.
        if (id == 0) {
            dialog.setWindowTitle(text);
            continue;
        }
        QWidget* child = dialog.findChild<QWidget*>(QString::number(id));
        if (auto* button = qobject_cast<QAbstractButton*>(child))
            button->setText(text);
        else if (auto* label = qobject_cast<QLabel*>(child))
            label->setText(text);
    }
}

void ApplyStandardButtonTexts(QDialogButtonBox& buttons) {
    applyStandardTexts([&](QDialogButtonBox::StandardButton b) { return buttons.button(b); });
}

void ApplyStandardButtonTexts(QMessageBox& box) {
    applyStandardTexts([&](QDialogButtonBox::StandardButton b) {
        // The cast works because both enums give the same button the same value.
        return box.button(static_cast<QMessageBox::StandardButton>(b));
    });
}
