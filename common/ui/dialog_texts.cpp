#include "common/dialog_texts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "common/resources.h"

std::map<int, QString> LoadDialogTexts(UINT dialogId) {
    std::map<int, QString> texts;
    std::string bytes;
    const std::u16string name = u"#" + QString::number(dialogId).toStdU16String();
    if (!talmo::resources::findRaw(name, u"#5", bytes)) return texts;
    const QString all = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    for (const QString& line : all.split(QLatin1Char('\n'))) {
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (tab <= 0) continue;
        bool ok = false;
        const int id = line.left(tab).trimmed().toInt(&ok);
        if (!ok || id < 0) continue;
        QString text = line.mid(tab + 1);
        if (text.endsWith(QLatin1Char('\r'))) text.chop(1);
        texts[id] = text;
    }
    return texts;
}

void ApplyDialogTexts(QWidget& dialog, UINT dialogId) {
    for (const auto& [id, text] : LoadDialogTexts(dialogId)) {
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
