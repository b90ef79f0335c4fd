/*
 * Turns a menu resource and a snapshot of window state into a list of entries, which can then be
 * made into a Qt menu. Both builders copy one sub-menu into the caller's vector, change its
 * entries, then apply greying rules. Those rules only ever set the grey flag, so they add up and
 * no later rule enables an entry again. Entries are reached by command number or by top-level
 * position, and positions depend on the insertions and removals made before.
 */
#include "media_library_commands_menus.h"
#include "common/menu_widget.h"

#include <QMenu>

namespace talmo::library {

using talmo::resources::findCommand;

namespace {

void greyAll(std::vector<MenuEntry>& items, std::initializer_list<UINT> commands) {
    for (UINT c : commands)
        GreyCommand(items, c);
}

void greyPositions(std::vector<MenuEntry>& items, std::initializer_list<std::size_t> positions) {
    for (std::size_t p : positions)
        GreyPosition(items, p);
}

MenuEntry item(UINT command, const std::u16string& text, bool grayed) {
    MenuEntry e;
    e.command = command;
    e.text = text;
    e.grayed = grayed;
    return e;
}

}  // namespace

// The search takes a mutable vector, so the const is cast away here; this function itself writes
// nothing. The result points into the entries, so adding or erasing entries can leave it dangling.
// Null means the command was not found.
const MenuEntry* FindCommand(const std::vector<MenuEntry>& items, UINT command) {
    std::vector<MenuEntry>* list = nullptr;
    std::size_t position = 0;
    if (!findCommand(const_cast<std::vector<MenuEntry>&>(items), command, list, position))
        return nullptr;
    return &(*list)[position];
}

void GreyCommand(std::vector<MenuEntry>& items, UINT command) {
    std::vector<MenuEntry>* list = nullptr;
    std::size_t position = 0;
    if (findCommand(items, command, list, position)) (*list)[position].grayed = true;
}

// Counts top-level entries only, from 0, and ignores a position past the end.
void GreyPosition(std::vector<MenuEntry>& items, std::size_t position) {
    if (position < items.size()) items[position].grayed = true;
}

// Erases one entry per call from whichever list holds it, so the entries after it in that list
// move up by one.
void RemoveCommand(std::vector<MenuEntry>& items, UINT command) {
    std::vector<MenuEntry>* list = nullptr;
    std::size_t position = 0;
    if (findCommand(items, command, list, position))
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(position));
}

bool SyncNowOffered(bool connected, bool transferRunning, int syncMode) {
    return connected && !transferRunning && syncMode == 0;
}

bool BuildTreeMenu(const Menu& resource, const TreeMenuState& s, std::vector<MenuEntry>& items) {
    items.clear();
    int position = -1;
    // Every path that leaves this switch has set a position from 0 to 7, so the -1 never reaches
    // the cast below.
    switch (s.nodeType) {
        case 1:
            position = 0;
            break;
        case 2:
            position = 2;
            break;
        case 3:
        case 4:
        case 5:
        case 6:
            position = 3;
            break;
        case 7:
            position = 4;
            break;
        case 8:
            position = 5;
            break;
        case 9:
            // In automatic mode type 9 borrows the menu of type 8, which is then trimmed below; in
            // manual mode it has its own at 6.
            position = s.syncMode == 1 ? 6 : 5;
            break;
        case 12:
            position = 7;
            break;
        default:
            return false;
    }
    const MenuEntry* sub = resource.subMenu(static_cast<std::size_t>(position));
    if (!sub) return false;
    // Works on a copy, so the state of one opening does not carry over into the next.
    items = sub->items;
    switch (s.nodeType) {
        case 7:
            if (!s.connected) greyAll(items, {32813, 32820, 32845});
            if (s.transferRunning) greyAll(items, {32818, 32820});
            // With a player connected in automatic mode and a transfer running, 32818 and 32820
            // are greyed above and 32844 and 32819 here.
            if (!SyncNowOffered(s.connected, s.transferRunning, s.syncMode))
                greyAll(items, {32844, 32819});
            break;
        case 8:
            if (s.syncMode == 0) GreyCommand(items, 32812);
            break;
        case 9:
            // A player playlist shown by the automatic mode is the player playlists' menu less
            // what adds a playlist.
            if (s.syncMode == 0) {
                RemoveCommand(items, 32812);
                // Index 3 is counted after the removal above, so the two steps cannot be swapped
                // freely.
                if (items.size() > 3) items.erase(items.begin() + 3);
            }
            break;
        case 12:
            // A drive that is not ready loses all four commands; a ready one without an audio CD
            // loses only 32821 and 32822.
            if (!s.cdReady) greyAll(items, {32806, 32821, 32822, 32824});
            if (!s.audioCD) greyAll(items, {32821, 32822});
            if (s.ripping) GreyCommand(items, 32824);
            break;
        default:
            break;
    }
    if (s.listEmpty) greyAll(items, {32813, 32806, 32810, 11008, 11009});
    return true;
}

bool BuildListMenu(const Menu& resource, const ListMenuState& s, std::vector<MenuEntry>& items) {
    items.clear();
    const MenuEntry* sub = resource.subMenu(0);
    if (!sub) return false;
    items = sub->items;

    // The playlists take the placeholder's place; the placeholder itself leaves, since it would
    // otherwise offer a nameless entry carrying the first playlist's command.
    std::vector<MenuEntry>* list = nullptr;
    std::size_t position = 0;
    if (findCommand(items, 40000, list, position)) {
        std::vector<MenuEntry> names;
        // The command number carries the playlist's index, and an unset entry still uses up its
        // number: with entries 0 and 2 set and 1 unset, the commands are 40000 and 40002. The
        // bound keeps the numbers within 40000 to 50000.
        for (std::size_t i = 0; i < s.playlists.size() && i <= 10000; ++i) {
            if (!s.playlists[i]) continue;
            // The playlist already on show is greyed as a target, except when the rows are a
            // search result. A shownPlaylist of -1 matches no index.
            const bool own = static_cast<int>(i) == s.shownPlaylist && !s.searchResult;
            names.push_back(
                item(40000 + static_cast<UINT>(i), *s.playlists[i], !s.anySelected || own));
        }
        // The erase leaves the same position valid for the insert, even at the end of the list.
        // With no names the placeholder simply goes.
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(position));
        list->insert(list->begin() + static_cast<std::ptrdiff_t>(position), names.begin(),
                     names.end());
    }
    // The plug-in's placeholder leaves before its entries come, so that an entry numbered 36000
    // stays.
    RemoveCommand(items, 36000);
    if (s.view >= 1 && s.view <= 6 && !s.plugins.empty()) {
        MenuEntry separator;
        separator.separator = true;
        items.push_back(separator);
        for (const auto& [command, text] : s.plugins)
            items.push_back(item(command, text, !s.anySelected));
    }
    for (UINT i = 0; i < 5; ++i) {
        std::vector<MenuEntry>* l = nullptr;
        std::size_t p = 0;
        if (findCommand(items, 601 + i, l, p)) (*l)[p].text = s.ratings[i];
    }

    const bool automatic = s.syncMode == 0;
    // Positions here refer to the menu after the placeholders were replaced or removed; the
    // plug-in entries were appended at the end and shift none of them. Views 1, 2 and 11 have no
    // rule in this chain.
    if (s.view >= 3 && s.view <= 6) {
        GreyPosition(items, 4);
        GreyCommand(items, 32838);
    } else if (s.view >= 7 && s.view <= 9) {
        if (automatic) {
            GreyCommand(items, 32838);
            GreyPosition(items, 3);
        }
        greyAll(items, {32826, 35008});
        greyPositions(items, {10, 4, 7});
    } else if (s.view == 10) {
        if (automatic || s.transferRunning) GreyCommand(items, 32838);
        greyAll(items, {32825, 32830, 32826, 32836, 35008});
        greyPositions(items, {10, 3, 4, 7});
    } else if (s.view == 12) {
        greyAll(items, {32838, 35008});
        greyPositions(items, {3, 10, 4, 7});
    }
    // Without a selection only what needs one is greyed: Send to Player keeps Shown Playlist.
    if (!s.anySelected) {
        greyAll(items, {32825, 32826, 32828, 32830, 600, 32836, 32838, 35008, 32867});
        greyPositions(items, {3, 7});
    }
    // Ratings belong to the library's own songs: the player's songs, the transfer rows and CD
    // tracks take none, and without a selection there is nothing to rate.
    if (s.view >= 7 || !s.anySelected) GreyPosition(items, 5);
    if (!s.selectionPlaylist) GreyCommand(items, 32828);
    if (!s.playlistShown || !s.playerConnected) GreyCommand(items, 32866);
    if (!s.playerConnected) GreyCommand(items, 32867);
    return true;
}

// The caller owns the menu, yet a non-null parent would also delete it as its child, so the
// returned pointer must be released before the parent is destroyed.
std::unique_ptr<QMenu> MakeMenu(const std::vector<MenuEntry>& items, UINT defaultCommand,
                                QWidget* parent) {
    auto menu = std::make_unique<QMenu>(parent);
    talmo::resources::FillMenu(*menu, items, defaultCommand);
    return menu;
}

}  // namespace talmo::library
