// The two context menus of the library window from the bundles' menus 133 and 134: which
// sub-menu a node gets and which items each state greys or removes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <fstream>
#include <set>
#include <sstream>

#include "media_library_commands_menus.h"

using namespace talmo::library;

namespace {

// Reads menu resource id of one language bundle, found relative to the test source folder, and
// parses its whole text. The parse is checked with EXPECT because ASSERT can't be used in a
// function that returns a value, so after a failed parse the caller still gets whatever menu
// holds.
Menu bundleMenu(const char* lang, UINT id) {
    std::ifstream in(std::string(TALMO_TEST_SOURCE_DIR) + "/../../lang/" + lang + "/#4/#" +
                     std::to_string(id));
    std::stringstream text;
    text << in.rdbuf();
    Menu menu;
    std::string why;
    EXPECT_TRUE(talmo::resources::parseMenu(text.str(), menu, why)) << why;
    return menu;
}

// A missing item returns false just like an enabled one, so the lookup is also recorded as a
// failure. Otherwise a check that an item is not greyed would pass when the item is gone.
bool grey(const std::vector<MenuEntry>& items, UINT command) {
    const MenuEntry* e = FindCommand(items, command);
    EXPECT_TRUE(e) << "no item " << command;
    return e && e->grayed;
}

// The commands of the menu (at any depth) that are greyed, and those that are not.
void commands(const std::vector<MenuEntry>& items, std::set<UINT>& greyed, std::set<UINT>& on) {
    for (const MenuEntry& e : items) {
        // A popup adds nothing for itself: its own grayed flag is ignored here and its children
        // are sorted by their own flags. A command that occurs twice with different states ends up
        // in both sets.
        if (e.popup)
            commands(e.items, greyed, on);
        else if (!e.separator)
            (e.grayed ? greyed : on).insert(e.command);
    }
}

// The parameter is the bundle's language folder. googletest builds a new fixture for every test,
// so the menu is parsed afresh and no test sees another's changes.
class TreeMenu : public ::testing::TestWithParam<const char*> {
  protected:
    Menu menu = bundleMenu(GetParam(), kTreeMenu);
};

TEST_P(TreeMenu, EachNodeTypeGetsItsSubMenu) {
    struct Case {
        int type, syncMode;
        UINT must, mustNot;  // a command the chosen sub-menu holds / does not hold
    };
    // A row names one command that tells the expected sub-menu from another. Type 9 appears twice
    // because its sub-menu depends on the sync mode: 32814 must be there in mode 1, 32806 in mode
    // 0, and 32812 in neither.
    const Case cases[] = {
        {1, 0, 32808, 32814}, {2, 0, 32814, 32812}, {3, 0, 11008, 32808},
        {6, 1, 32810, 32814}, {7, 0, 32844, 32806}, {8, 0, 32812, 32814},
        {9, 1, 32814, 32812}, {9, 0, 32806, 32812}, {12, 0, 32821, 32808},
    };
    for (const Case& c : cases) {
        TreeMenuState s;
        s.nodeType = c.type;
        s.syncMode = c.syncMode;
        s.connected = true;
        std::vector<MenuEntry> items;
        ASSERT_TRUE(BuildTreeMenu(menu, s, items)) << c.type;
        EXPECT_TRUE(FindCommand(items, c.must)) << c.type << " " << c.must;
        EXPECT_FALSE(FindCommand(items, c.mustNot)) << c.type << " " << c.mustNot;
    }
    // Node types without a context menu: the build reports false and must leave the fresh list
    // empty.
    for (int type : {0, 10, 11, 13}) {
        TreeMenuState s;
        s.nodeType = type;
        std::vector<MenuEntry> items;
        EXPECT_FALSE(BuildTreeMenu(menu, s, items)) << type;
        EXPECT_TRUE(items.empty());
    }
}

TEST_P(TreeMenu, ThePlayerNodesRules) {
    struct Case {
        bool connected;
        int syncMode;
        bool transfer;
        std::set<UINT> greyed;
    };
    // The causes add up. Without a connection five commands are greyed, a running transfer adds
    // 32818, and the last row, which has both plus mode 1, expects exactly those six.
    const Case cases[] = {
        {true, 0, false, {}},
        {false, 0, false, {32813, 32844, 32819, 32820, 32845}},
        {true, 1, false, {32844, 32819}},
        {true, 0, true, {32818, 32844, 32819, 32820}},
        {false, 1, true, {32813, 32844, 32819, 32820, 32845, 32818}},
    };
    for (const Case& c : cases) {
        TreeMenuState s;
        s.nodeType = 7;
        s.connected = c.connected;
        s.syncMode = c.syncMode;
        s.transferRunning = c.transfer;
        std::vector<MenuEntry> items;
        ASSERT_TRUE(BuildTreeMenu(menu, s, items));
        std::set<UINT> greyed, on;
        commands(items, greyed, on);
        // The whole set is compared, so an item greyed by mistake fails as surely as one left
        // open. The message prints the three inputs as digits: 011 is the last row.
        EXPECT_EQ(greyed, c.greyed) << c.connected << c.syncMode << c.transfer;
    }
}

TEST_P(TreeMenu, PlayerPlaylistsByTheSyncMode) {
    TreeMenuState s;
    s.nodeType = 8;
    std::vector<MenuEntry> items;
    ASSERT_TRUE(BuildTreeMenu(menu, s, items));
    EXPECT_TRUE(grey(items, 32812));
    s.syncMode = 1;
    // The same vector is passed again, so the build has to replace its contents. The size check
    // further down would fail if entries piled up.
    ASSERT_TRUE(BuildTreeMenu(menu, s, items));
    EXPECT_FALSE(grey(items, 32812));

    // One player playlist in the automatic mode: the playlists' menu without "new playlist" and
    // without the entry at position 3, here the separator that stood before it.
    s.nodeType = 9;
    s.syncMode = 0;
    ASSERT_TRUE(BuildTreeMenu(menu, s, items));
    EXPECT_FALSE(FindCommand(items, 32812));
    const MenuEntry* playlists = menu.subMenu(5);
    ASSERT_TRUE(playlists);
    // The count is taken from the bundle's own sub-menu at position 5, so it follows the resource.
    // The two missing entries are 32812 and the separator.
    EXPECT_EQ(items.size(), playlists->items.size() - 2);
    for (const MenuEntry& e : items)
        EXPECT_FALSE(e.separator);
}

TEST_P(TreeMenu, TheCDDriveRules) {
    struct Case {
        bool ready, audio, ripping;
        std::set<UINT> greyed;
    };
    // A drive that isn't ready greys all four commands, whatever the other flags say here. A ready
    // disc without audio loses 32821 and 32822, and ripping blocks just 32824.
    const Case cases[] = {
        {true, true, false, {}},
        {false, false, false, {32806, 32821, 32822, 32824}},
        {true, false, false, {32821, 32822}},
        {true, true, true, {32824}},
    };
    for (const Case& c : cases) {
        TreeMenuState s;
        s.nodeType = 12;
        s.cdReady = c.ready;
        s.audioCD = c.audio;
        s.ripping = c.ripping;
        std::vector<MenuEntry> items;
        ASSERT_TRUE(BuildTreeMenu(menu, s, items));
        std::set<UINT> greyed, on;
        commands(items, greyed, on);
        EXPECT_EQ(greyed, c.greyed) << c.ready << c.audio << c.ripping;
    }
}

TEST_P(TreeMenu, AnEmptyListGreysPlayingSavingAndIdentifyingAll) {
    for (int type : {1, 2, 3, 8, 12}) {
        TreeMenuState s;
        s.nodeType = type;
        s.listEmpty = true;
        // Mode 1 keeps 32812 open for type 8, and a ready audio disc keeps the drive's own rules
        // from greying anything for type 12. What is greyed there can then be put down to the
        // empty list.
        s.syncMode = 1;
        s.cdReady = s.audioCD = true;
        std::vector<MenuEntry> items;
        ASSERT_TRUE(BuildTreeMenu(menu, s, items));
        std::set<UINT> greyed, on;
        commands(items, greyed, on);
        // These are looked up among the enabled commands because not every sub-menu holds all
        // five: an absent one passes. 32813 is checked separately, as it must be present and
        // greyed in each of these menus.
        for (UINT c : {32813u, 32806u, 32810u, 11008u, 11009u})
            EXPECT_FALSE(on.count(c)) << type << " " << c;
        EXPECT_TRUE(greyed.count(32813)) << type;
        if (type != 3) {
            EXPECT_FALSE(on.empty()) << type;  // the rest stays
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bundles, TreeMenu, ::testing::Values("eng", "kor"));

class ListMenu : public ::testing::TestWithParam<const char*> {
  protected:
    ListMenuState state(int view, bool selected) {
        ListMenuState s;
        s.view = view;
        s.anySelected = selected;
        // Follows the view by default. Tests that need another combination overwrite the field
        // afterwards.
        s.playlistShown = view == 2;
        // Rating texts of one to five stars: index 0 gives "*", index 4 gives "*****".
        for (int i = 0; i < 5; ++i)
            s.ratings[i] = std::u16string(static_cast<std::size_t>(i) + 1, u'*');
        return s;
    }
    // The greyed commands and the greyed positions of the top level.
    std::pair<std::set<UINT>, std::set<std::size_t>> build(const ListMenuState& s) {
        std::vector<MenuEntry> items;
        EXPECT_TRUE(BuildListMenu(menu, s, items));
        std::set<UINT> greyed, on;
        commands(items, greyed, on);
        std::set<std::size_t> positions;
        // Popups are identified by their index in the built list, since commands() skips their own
        // state. Nested popups are not looked at.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].popup && items[i].grayed) positions.insert(i);
        return {greyed, positions};
    }
    Menu menu = bundleMenu(GetParam(), kListMenu);
};

TEST_P(ListMenu, TheViewsAndTheSelection) {
    struct Case {
        int view, syncMode;
        bool transfer, selected;
        std::set<UINT> greyed;
        std::set<std::size_t> positions;
    };
    const std::set<UINT> none;
    // Shown Playlist (32866) is offered only where a playlist is shown (view 2); the ratings
    // (position 5) only for selected library songs.
    const Case cases[] = {
        {1, 0, false, true, {32866}, {}},
        {2, 1, true, true, none, {}},
        {4, 0, false, true, {32838, 32866}, {4}},
        {8, 0, false, true, {32838, 32826, 35008, 32866}, {3, 4, 5, 7, 10}},
        {9, 1, false, true, {32826, 35008, 32866}, {4, 5, 7, 10}},
        {10, 1, false, true, {32825, 32830, 32826, 32836, 35008, 32866}, {3, 4, 5, 7, 10}},
        {10, 0, false, true, {32838, 32825, 32830, 32826, 32836, 35008, 32866}, {3, 4, 5, 7, 10}},
        {10, 1, true, true, {32838, 32825, 32830, 32826, 32836, 35008, 32866}, {3, 4, 5, 7, 10}},
        {12, 0, false, true, {32838, 35008, 32866}, {3, 4, 5, 7, 10}},
        // Without a selection Send to Player stays open: Shown Playlist needs none.
        {1,
         0,
         false,
         false,
         {32825, 32826, 32828, 32830, 600, 32836, 32838, 35008, 32866, 32867},
         {3, 5, 7}},
        {2,
         1,
         false,
         false,
         {32825, 32826, 32828, 32830, 600, 32836, 32838, 35008, 32867},
         {3, 5, 7}},
        {5,
         0,
         false,
         false,
         {32825, 32826, 32828, 32830, 600, 32836, 32838, 35008, 32866, 32867},
         {3, 4, 5, 7}},
    };
    // The three rows for view 10 differ just in mode and transfer: 32838 is open in mode 1 with no
    // transfer, and greyed in mode 0 or while a transfer runs.
    for (const Case& c : cases) {
        ListMenuState s = state(c.view, c.selected);
        s.syncMode = c.syncMode;
        s.transferRunning = c.transfer;
        const auto [greyed, positions] = build(s);
        EXPECT_EQ(greyed, c.greyed) << "view " << c.view << " mode " << c.syncMode;
        EXPECT_EQ(positions, c.positions) << "view " << c.view << " mode " << c.syncMode;
    }
}

// What the window knows besides the view: without a player nothing can be sent; a view that
// makes no playlist of the selection does not ask for a name.
TEST_P(ListMenu, SendingAndNewPlaylistsNeedWhatTheyActOn) {
    struct Case {
        bool connected, playlistShown, selectionPlaylist;
        std::set<UINT> greyed;
    };
    // The first row greys nothing, and each later row switches off one flag, so its set is the
    // effect of that flag alone. Losing the player greys 32866 and 32867, while losing the shown
    // playlist greys just 32866.
    const Case cases[] = {
        {true, true, true, {}},
        {false, true, true, {32866, 32867}},
        {true, false, true, {32866}},
        {true, true, false, {32828}},
    };
    for (const Case& c : cases) {
        ListMenuState s = state(2, true);
        s.playerConnected = c.connected;
        s.playlistShown = c.playlistShown;
        s.selectionPlaylist = c.selectionPlaylist;
        EXPECT_EQ(build(s).first, c.greyed)
            << c.connected << c.playlistShown << c.selectionPlaylist;
    }
}

TEST_P(ListMenu, PlaylistsRatingsAndLyrics) {
    ListMenuState s = state(2, true);
    // A playlist's command is 40000 plus its index in this vector, and the unset entry still uses
    // up its number. So Road is 40000, 40001 is skipped, Shown is 40002 and Night is 40003.
    s.playlists = {u"Road", std::nullopt, u"Shown", u"Night"};
    s.shownPlaylist = 2;
    s.plugins = {{36000, u"Lyrics"}, {36001, u"Lyrics search"}};
    std::vector<MenuEntry> items;
    ASSERT_TRUE(BuildListMenu(menu, s, items));
    // Before the placeholder's place, which is gone; the unset entry gives no item.
    const std::vector<MenuEntry>& add = items[3].items;
    // Five entries are 32828, a separator and the three playlists that are set. It is an ASSERT
    // because the lines below index up to 4.
    ASSERT_EQ(add.size(), 5u);
    EXPECT_EQ(add[0].command, 32828u);
    EXPECT_TRUE(add[1].separator);
    EXPECT_EQ(add[2].command, 40000u);
    EXPECT_EQ(add[2].text, u"Road");
    EXPECT_EQ(add[3].command, 40002u);
    EXPECT_TRUE(add[3].grayed);  // the shown playlist is not offered to itself
    EXPECT_EQ(add[4].command, 40003u);
    EXPECT_FALSE(add[4].grayed);
    for (UINT i = 0; i < 5; ++i)
        EXPECT_EQ(FindCommand(items, 601 + i)->text, std::u16string(i + 1, u'*'));
    // The plug-in: after a separator, its own 36000 stays; the resource's placeholder is gone.
    ASSERT_GE(items.size(), 3u);
    // Counted from the end, so the check doesn't depend on how many items come before. The size
    // assertion above keeps the unsigned subtraction of 3 from wrapping round.
    EXPECT_EQ(items[items.size() - 2].command, 36000u);
    EXPECT_EQ(items[items.size() - 2].text, u"Lyrics");
    EXPECT_TRUE(items[items.size() - 3].separator);

    // A search result offers the shown playlist too.
    s.searchResult = true;
    ASSERT_TRUE(BuildListMenu(menu, s, items));
    EXPECT_FALSE(FindCommand(items, 40002)->grayed);
    // Without a selection every playlist and plug-in entry is greyed.
    s.anySelected = false;
    ASSERT_TRUE(BuildListMenu(menu, s, items));
    // 40001 is left out because the unset playlist has no item to look up.
    for (UINT c : {40000u, 40003u, 36000u, 36001u})
        EXPECT_TRUE(FindCommand(items, c)->grayed) << c;
    // From view 7 on the plug-in is not offered; the placeholder never shows.
    s = state(8, true);
    // The plug-in uses 36001 here so that it can be told from the placeholder, which shares 36000
    // with the first plug-in above. Both must be absent.
    s.plugins = {{36001, u"Lyrics"}};
    ASSERT_TRUE(BuildListMenu(menu, s, items));
    EXPECT_FALSE(FindCommand(items, 36001));
    EXPECT_FALSE(FindCommand(items, 36000));
}

TEST_P(ListMenu, TheQtMenuCarriesCommandsAndTheDefault) {
    // QApplication keeps references to argc and argv, so they must live as long as it does, hence
    // the statics.
    static int argc = 1;
    static char name[] = "menus";
    static char* argv[] = {name, nullptr};
    // A QMenu is a widget and needs a QApplication, of which a process may have one. The static is
    // initialised once, so the run for the second bundle reuses it, and nothing is created if one
    // already exists.
    static QApplication* app = QApplication::instance() ? nullptr : new QApplication(argc, argv);
    (void)app;
    TreeMenuState s;
    s.nodeType = 1;
    std::vector<MenuEntry> items;
    ASSERT_TRUE(BuildTreeMenu(bundleMenu(GetParam(), kTreeMenu), s, items));
    std::unique_ptr<QMenu> qmenu = MakeMenu(items, 32813, nullptr);
    ASSERT_TRUE(qmenu->defaultAction());
    // The command number travels in the action's data, which is how a chosen action is traced back
    // to its command.
    EXPECT_EQ(qmenu->defaultAction()->data().toUInt(), 32813u);
    int enabled = 0;
    // Counts the top level alone; a sub-menu counts as one action. Separators are skipped because
    // they can be enabled actions too.
    for (QAction* a : qmenu->actions())
        if (!a->isSeparator() && a->isEnabled()) ++enabled;
    EXPECT_GT(enabled, 3);
}

INSTANTIATE_TEST_SUITE_P(Bundles, ListMenu, ::testing::Values("eng", "kor"));

}  // namespace
