// A language bundle's menu entries as a Qt menu: one action per command (its number as the
// action's data), submenus, separators, greyed and checked entries, and an optional default
// command drawn bold. Every window that shows a bundle menu builds it here.
#pragma once

#include <vector>

#include "common/menu_resource.h"

class QMenu;

namespace talmo::resources {

void FillMenu(QMenu& menu, const std::vector<MenuEntry>& items, UINT defaultCommand = 0);

}  // namespace talmo::resources
