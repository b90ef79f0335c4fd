// A language bundle's menus and accelerator tables for Qt. Menus: the entries as a Qt menu: one
// action per command (its number as the action's data), submenus, separators, greyed and checked
// entries, and an optional default command drawn bold. Every window that shows a bundle menu builds
// it here.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/menu_resource.h"

class QKeySequence;
class QMenu;

namespace talmo::resources {

void FillMenu(QMenu& menu, const std::vector<MenuEntry>& items, UINT defaultCommand = 0);

// An accelerator table of the bundle ("#9/#<id>"): lines "key<TAB>command number", keys in Qt's
// portable form; lines starting with '#', unknown keys and bad numbers are left out. Pairs of the
// combined key and the command, in the table's order.
std::vector<std::pair<int, UINT>> LoadAcceleratorTable(UINT id);

// The lines of an accelerator text, "key<TAB>command", keys in Qt's portable form: `visit` has
// each line's keys (empty when they do not read), its command text and the whole line (without a
// trailing CR). Empty lines, lines starting with '#' and lines without a tab are left out.
void ForEachAcceleratorLine(
    const std::string& text,
    const std::function<void(const QKeySequence& keys, const std::string& command,
                             const std::string& line)>& visit);

}  // namespace talmo::resources
