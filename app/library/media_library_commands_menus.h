// The library window's two context menus (the source tree's, the song list's) built from the
// language bundle's menus and the window's state, apart from the window so that their enabling
// rules can be checked on their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/menu_resource.h"

class QMenu;
class QWidget;

namespace talmo::library {

using talmo::resources::Menu;
using talmo::resources::MenuEntry;

// Menu resources and the commands the menus' rules name.
inline constexpr UINT kTreeMenu = 133, kListMenu = 134;

// What the tree menu depends on.
struct TreeMenuState {
    int nodeType = 0;  // the clicked node's type
    int syncMode = 0;  // 0 automatic, 1 manual
    bool connected = false;
    bool transferRunning = false;
    bool listEmpty = false;
    // A CD drive node's drive: ready, holding an audio CD, being ripped.
    bool cdReady = false, audioCD = false, ripping = false;
};

// Synchronise Now (and Start Synchronising) is offered only with a player connected, no transfer
// running and the automatic mode; its menus, its key and the send button follow this one rule.
bool SyncNowOffered(bool connected, bool transferRunning, int syncMode);

// The sub-menu of `resource` for the node type, with its items enabled, removed and greyed by
// the state; nothing (false) for a type without a menu or a resource without that sub-menu.
bool BuildTreeMenu(const Menu& resource, const TreeMenuState& state, std::vector<MenuEntry>& items);

// What the song list menu depends on.
struct ListMenuState {
    int view = 1;
    int syncMode = 0;
    bool transferRunning = false;
    bool anySelected = false;
    bool searchResult = false;
    // The playlists offered (the window's playlist node array); an unset entry has no name.
    std::vector<std::optional<std::u16string>> playlists;
    // The entry that is the tree's caret item's own playlist, or -1.
    int shownPlaylist = -1;
    // The lyrics plug-in's entries (command, menu text); offered only in views 1 to 6.
    std::vector<std::pair<UINT, std::u16string>> plugins;
    // The rating items' texts (601 to 605).
    std::u16string ratings[5];
    // A player is connected (the send commands need one).
    bool playerConnected = true;
    // The list shows a local playlist's own rows (what Shown Playlist sends).
    bool playlistShown = false;
    // The view can make a playlist of the selection (New Playlist from it).
    bool selectionPlaylist = true;
};

// Sub-menu 0 of `resource` with the playlists, the plug-in entries and the rating texts put in
// and the rules for the view and the selection applied; false without that sub-menu.
bool BuildListMenu(const Menu& resource, const ListMenuState& state, std::vector<MenuEntry>& items);

// Helpers over a menu's entries (searched through every sub-menu).
const MenuEntry* FindCommand(const std::vector<MenuEntry>& items, UINT command);
void GreyCommand(std::vector<MenuEntry>& items, UINT command);
void GreyPosition(std::vector<MenuEntry>& items, std::size_t position);
void RemoveCommand(std::vector<MenuEntry>& items, UINT command);

// The Qt menu of the entries: each action carries its command as data; `defaultCommand` (when
// not 0) becomes the menu's default action.
std::unique_ptr<QMenu> MakeMenu(const std::vector<MenuEntry>& items, UINT defaultCommand,
                                QWidget* parent);

}  // namespace talmo::library
