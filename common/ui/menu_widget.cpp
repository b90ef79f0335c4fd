#include "common/menu_widget.h"

#include <QFont>
#include <QMenu>

namespace talmo::resources {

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
                menu.setDefaultAction(a);
                QFont bold = a->font();
                bold.setBold(true);
                a->setFont(bold);
            }
        }
    }
}

}  // namespace talmo::resources
