/*
 * Builds Qt menus from parsed menu entries and reads accelerator tables from text resources.
 * FillMenu stores command ids as action data and connects nothing, so acting on them is up to the
 * caller. LoadAcceleratorTable builds on ForEachAcceleratorLine, which splits the lines and leaves
 * judging them to its visitor.
 */
#include "common/menu_widget.h"

#include <QFont>
#include <QKeySequence>
#include <QMenu>
#include <QString>
#include <sstream>
#include <string>

#include "common/resources.h"

namespace talmo::resources {

// Recurses into popups with the same default command; 0 means there is none.
void FillMenu(QMenu& menu, const std::vector<MenuEntry>& items, UINT defaultCommand) {
    for (const MenuEntry& e : items) {
        if (e.separator) {
            menu.addSeparator();
        } else if (e.popup) {
            QMenu* sub = menu.addMenu(QString::fromStdU16String(e.text));
            sub->setEnabled(!e.grayed);
            FillMenu(*sub, e.items, defaultCommand);
        } else {
            QAction* a = menu.addAction(QString::fromStdU16String(e.text));
            a->setData(e.command);
            a->setEnabled(!e.grayed);
            if (e.checked) {
                a->setCheckable(true);
                a->setChecked(true);
            }
            if (defaultCommand && e.command == defaultCommand) {
                // The default is set on the menu that directly holds the action, which may be a
                // sub-menu.
                menu.setDefaultAction(a);
                QFont bold = a->font();
                bold.setBold(true);
                a->setFont(bold);
            }
        }
    }
}

std::vector<std::pair<int, UINT>> LoadAcceleratorTable(UINT id) {
    std::vector<std::pair<int, UINT>> table;
    std::string text;
    // A missing resource gives an empty table.
    if (!findRaw(u"#" + QString::number(id).toStdU16String(), u"#9", text)) return table;
    ForEachAcceleratorLine(
        text, [&](const QKeySequence& keys, const std::string& name, const std::string&) {
            bool ok = false;
            const uint command = QString::fromStdString(name).trimmed().toUInt(&ok);
            // Commands must be numbers from 1 to 0xFFFF; other lines are dropped.
            if (keys.isEmpty() || !ok || command == 0 || command > 0xFFFF) return;
            // Keeps the first chord of a sequence, with key and modifiers combined in one int.
            // Duplicates stay, in file order.
            table.push_back({keys[0].toCombined(), command});
        });
    return table;
}

void ForEachAcceleratorLine(
    const std::string& text,
    const std::function<void(const QKeySequence& keys, const std::string& command,
                             const std::string& line)>& visit) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const QKeySequence keys = QKeySequence::fromString(
            QString::fromStdString(line.substr(0, tab)), QKeySequence::PortableText);
        // Keys that didn't parse may arrive empty, so the visitor has to check them.
        visit(keys, line.substr(tab + 1), line);
    }
}

}  // namespace talmo::resources
