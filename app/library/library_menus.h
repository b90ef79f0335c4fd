// Menus of the language bundle as the library window shows them: an entry list taken from the
// bundle's menu resource, edited by command or by position, then turned into a QMenu whose
// actions carry their commands.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "common/menu_resource.h"

class QMenu;
class QWidget;

namespace libmenu {

using talmo::resources::MenuEntry;
using Items = std::vector<MenuEntry>;

// Sub-menu `position` of bundle menu `id` (empty when the menu or the sub-menu is missing).
Items LoadSubMenu(UINT id, std::size_t position);
// The first entry of the command, searched through the sub-menus too (null when none).
MenuEntry* Find(Items& items, UINT command);
void Grey(Items& items, UINT command, bool grey = true);
void Check(Items& items, UINT command, bool check = true);
void SetText(Items& items, UINT command, const std::u16string& text);
// The entry at a position of this level (sub-menus too).
void GreyPosition(Items& items, std::size_t position, bool grey = true);
MenuEntry Item(UINT command, const std::u16string& text, bool grey = false, bool check = false);
// Replaces the entry of `placeholder` by `entries` (appended to the placeholder's list when it
// is missing).
void ReplaceCommand(Items& items, UINT placeholder, const Items& entries);
// A QMenu of the entries; each action's data is its command (0 for sub-menus).
std::unique_ptr<QMenu> Build(const Items& items, QWidget* parent);
// How many commands the entries hold, sub-menus included.
int CountCommands(const Items& items);

}  // namespace libmenu
