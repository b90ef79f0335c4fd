// Menus of a language bundle: the raw resource "#4/#<id>", a UTF-8 text of one entry a line
// (leading blanks and tabs ignored, fields separated by tabs; empty lines and lines starting with
// '#' skipped):
//   popup<TAB>text             opens a submenu, closed by a line "end"
//   item<TAB>command<TAB>text  a command (decimal 1..65535), optionally followed by <TAB>grayed
//                              and/or <TAB>checked
//   separator
// Texts take the escapes \t and \\; '&' marks the access key as in any menu text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace talmo::resources {

struct MenuEntry {
    UINT command = 0;  // 0 for a separator and a submenu
    std::u16string text;
    bool separator = false;
    bool popup = false;
    bool grayed = false;
    bool checked = false;
    std::vector<MenuEntry> items;  // a submenu's entries
};

struct Menu {
    std::vector<MenuEntry> items;
    // The n-th submenu among the top entries (counting every entry, as positions do); null when
    // that entry is missing or is no submenu.
    const MenuEntry* subMenu(std::size_t position) const;
};

// Where the entry carrying `command` stands (submenus searched depth first, separators and
// submenus themselves never match): its list and its position there; false when none carries it.
bool findCommand(std::vector<MenuEntry>& items, UINT command, std::vector<MenuEntry>*& list,
                 std::size_t& position);

// False, with `why` naming the line, for an unknown entry, a bad command number, an "end" without
// a submenu or a submenu left open; `menu` is then empty.
bool parseMenu(std::string_view text, Menu& menu, std::string& why);
// The menu of that number from the installed bundle; false when it is missing or malformed.
bool loadMenu(UINT id, Menu& menu);

// A name from a file or the library (a preset, a genre) as a menu entry's text: every '&'
// doubled, so that it shows as written instead of marking the next letter as the access key.
std::u16string MenuText(std::u16string_view name);

}  // namespace talmo::resources
