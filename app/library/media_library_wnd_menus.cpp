// The library window's zone buttons: their drawing in each state, the top menus that act as a
// menu bar, the tool menus, the search-range menu, the header's column menus, the skin list, the
// tooltips and the zones' enabled states.
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <algorithm>

#include "app_state.h"
#include "common/menu_widget.h"
#include "device_client.h"
#include "library_menus.h"
#include "library_messages.h"
#include "media_library_commands_menus.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "skin_draw.h"
#include "song_model.h"
#include "utils.h"
#include "win/file.h"
#include "win/text.h"
#include "win/window.h"

using skindraw::Height;
using skindraw::Width;

// ---- Menu entries -------------------------------------------------------------------------------

namespace libmenu {

// The entries are returned by value, so callers can grey, tick or replace them freely: the loaded
// menu ends with this call. A failed load and a position without a popup both give an empty list,
// which the callers take as "no menu to show".
Items LoadSubMenu(UINT id, std::size_t position) {
    talmo::resources::Menu menu;
    if (!talmo::resources::loadMenu(id, menu)) return {};
    const MenuEntry* sub = menu.subMenu(position);
    return sub ? sub->items : Items{};
}

// Searches depth first in menu order, so the first entry with the command wins. A popup is
// searched but never returned itself, and a separator never matches. The pointer leads into the
// vector, so use it before anything is inserted or erased.
MenuEntry* Find(Items& items, UINT command) {
    for (MenuEntry& e : items) {
        if (e.popup) {
            if (MenuEntry* found = Find(e.items, command)) return found;
        } else if (!e.separator && e.command == command) {
            return &e;
        }
    }
    return nullptr;
}

// Sets the flag to the given value, so false also enables an entry that the resource has greyed. A
// command the menu lacks is ignored, here and in Check and SetText.
void Grey(Items& items, UINT command, bool grey) {
    if (MenuEntry* e = Find(items, command)) e->grayed = grey;
}

void Check(Items& items, UINT command, bool check) {
    if (MenuEntry* e = Find(items, command)) e->checked = check;
}

void SetText(Items& items, UINT command, const std::u16string& text) {
    if (MenuEntry* e = Find(items, command)) e->text = text;
}

// Reaches entries by their place at the top level, separators counted. This is the way to grey a
// popup, which Find never returns. A position past the end is ignored.
void GreyPosition(Items& items, std::size_t position, bool grey) {
    if (position < items.size()) items[position].grayed = grey;
}

MenuEntry Item(UINT command, const std::u16string& text, bool grey, bool check) {
    MenuEntry e;
    e.command = command;
    e.text = text;
    e.grayed = grey;
    e.checked = check;
    return e;
}

namespace {

// Replaces the first match only and returns at once, because the indexes after it have shifted. An
// empty entry list simply removes the placeholder.
bool replaceIn(Items& items, UINT placeholder, const Items& entries) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].popup) {
            if (replaceIn(items[i].items, placeholder, entries)) return true;
        } else if (!items[i].separator && items[i].command == placeholder) {
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            // The iterator is worked out again from the index, since the erase has made the
            // earlier one invalid. Inserting at the same index keeps the new entries where the
            // placeholder stood.
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(i), entries.begin(),
                         entries.end());
            return true;
        }
    }
    return false;
}

}  // namespace

// When no placeholder is found at any depth, the entries go to the end of the top level instead of
// being lost.
void ReplaceCommand(Items& items, UINT placeholder, const Items& entries) {
    if (!replaceIn(items, placeholder, entries))
        items.insert(items.end(), entries.begin(), entries.end());
}

// The menu has a Qt parent as well as a unique_ptr. Deleting it through the pointer also takes it
// off the parent's child list, so it is not deleted a second time.
std::unique_ptr<QMenu> Build(const Items& items, QWidget* parent) {
    auto menu = std::make_unique<QMenu>(parent);
    talmo::resources::FillMenu(*menu, items);
    return menu;
}

// Counts what can be chosen: a popup adds its contents but not itself. One command beside a popup
// of two commands and a separator gives 3.
int CountCommands(const Items& items) {
    int n = 0;
    for (const MenuEntry& e : items)
        n += e.popup ? CountCommands(e.items) : (e.separator ? 0 : 1);
    return n;
}

}  // namespace libmenu

using libmenu::Items;

namespace {

bool sameTextNoCase(const std::u16string& a, const std::u16string& b) {
    return QString::fromStdU16String(a).compare(QString::fromStdU16String(b),
                                                Qt::CaseInsensitive) == 0;
}

}  // namespace

// ---- Drawing ------------------------------------------------------------------------------------

void CMediaLibraryWnd::DrawZoneButton(QPainter& p, int zone, int state) {
    if (zone < 0 || zone >= ML_ZONE_COUNT) return;
    const QRect& r = m_rcButtons[zone];
    // A zone with an empty rectangle has no place in the window, so nothing is drawn for it.
    if (r.isEmpty()) return;
    // Zones 0 to 4 are the menu captions. In any state but 1 and 2 only their text is painted, so
    // the background must already be in place; EraseZoneButton restores it first.
    if (zone <= 4) {
        const auto& sk = m_app.m_skinMediaLibrary.ML_SKIN_RECT;
        const auto& menu = m_app.m_skinElements.MENU_ELEMENT;
        const QImage& pic = m_app.m_bmpMediaLibrary;
        COLORREF colour = menu.text_color;
        if (state == 1 || state == 2) {
            const RECT& left = state == 1 ? sk.mlMFL : sk.mlMDL;
            const RECT& middle = state == 1 ? sk.mlMFT : sk.mlMDT;
            const RECT& right = state == 1 ? sk.mlMFR : sk.mlMDR;
            // The middle piece is stretched over the whole button and the two caps are laid over
            // its ends. In the other order it would cover them.
            skindraw::StretchPiece(p, pic, middle, r);
            skindraw::DrawPiece(p, pic, left, r.left(), r.top());
            skindraw::DrawPiece(p, pic, right, r.left() + r.width() - Width(right), r.top());
            colour = state == 1 ? menu.sel_text_color : menu.down_text_color;
        }
        // The caption starts where the button's left cap ends; pressed, one pixel lower and right.
        QRect text = r.adjusted(Width(sk.mlMFL) + 1, 0, 0, 0);
        if (state == 2) text.translate(1, 1);
        p.save();
        p.setFont(m_app.m_fonts[0]);
        p.setPen(skindraw::Colour(colour));
        // Captions are consecutive strings: zone 0 takes 107 and zone 4 takes 111.
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QString::fromStdU16String(LoadResString(107 + zone)));
        p.restore();
        return;
    }
    // Apart from the close button, only the zones numbered from search to music ID have pictures
    // here, so this test depends on the order of the zone constants.
    if (zone != ML_ZONE_CLOSE && (zone < ML_ZONE_SEARCH || zone > ML_ZONE_MUSICID)) return;
    int image = state;
    // Picture 3 is the disabled one and overrides the state asked for. The close button is exempt
    // and stays usable whatever its flag says.
    if (zone != ML_ZONE_CLOSE && !m_bButtonEnabled[zone]) image = 3;
    m_imgZones[zone].Draw(p, image, r.topLeft());
}

// Puts a zone back to its normal look. The pressed zone is skipped, so it keeps its pressed
// picture until m_nPressedZone changes.
void CMediaLibraryWnd::EraseZoneButton(QPainter& p, int zone) {
    if (zone < 0 || zone >= ML_ZONE_COUNT || zone == m_nPressedZone) return;
    const QRect& r = m_rcButtons[zone];
    if (r.isEmpty()) return;
    // The same rectangle serves as source and target, because the background image uses the
    // window's own coordinates.
    if (!m_backImage.isNull()) p.drawImage(r.topLeft(), m_backImage, r);
    DrawZoneButton(p, zone, 0);
}

// ---- Menus --------------------------------------------------------------------------------------

UINT CMediaLibraryWnd::TrackMenu(QMenu& menu, const QPoint& at) {
    // When trackMenu is set it replaces the blocking exec() and its answer counts as the chosen
    // command. In both cases 0 means that nothing was chosen.
    if (trackMenu) return trackMenu(menu, at);
    QAction* chosen = menu.exec(at);
    return chosen ? chosen->data().toUInt() : 0;
}

// Each opening loads the popup afresh from menu 128 and sets its entries from the current options,
// so no state has to be kept up to date between openings. The popups' order in the resource must
// match the index.
void CMediaLibraryWnd::ShowTopMenu(int index) {
    if (index < 0 || index > 4) return;
    Items items = libmenu::LoadSubMenu(128, static_cast<std::size_t>(index));
    if (items.empty()) return;
    const OPTION_INFO& o = m_app.m_option;
    IDeviceLink* link = m_app.m_deviceClient.get();
    // Without a device link both flags are false, so the entries that need a device come out
    // greyed.
    const bool connected = link && link->IsAnyConnected();
    const bool transferring = link && link->IsTransferRunning();
    CNodeRecord* shown = GetShownNodeRecord();
    switch (index) {
        case 0: {
            // Files join the library, or the playlist the list shows (a search result: the
            // library).
            libmenu::GreyPosition(items, 0, !shown || m_nViewType > 2);
            // Ripping takes the ticked tracks of the CD the list shows (a search result has
            // none).
            libmenu::Grey(items, 32881, !ShownAudioCDDrive());
            libmenu::Grey(items, 32778, !connected || transferring);
            libmenu::Grey(items, 32882, !CanSyncNow());
            libmenu::Grey(items, 32776, !m_pList || m_pList->GetItemCount() == 0);
            libmenu::Grey(items, 32779, o.m_bWindowsEnabled == 0);
            break;
        }
        case 1:
            libmenu::Check(items, 32786, o.m_bRandom == 1);
            libmenu::Check(items, 32787, o.m_nRepeat == 0);
            libmenu::Check(items, 32790, o.m_bMute == 1);
            break;
        case 2:
            libmenu::Check(items, 32771, o.m_bEQShow == 1);
            libmenu::Check(items, 32772, o.m_bMediaLibraryShow == 1);
            libmenu::Check(items, 32780, o.m_nVisualizationShow == 1);
            libmenu::SetText(items, 32781, LoadResString(o.m_bMiniShow == 1 ? 507 : 508));
            break;
        case 3: {
            if (CollectSkinNames()) {
                Items skins;
                // Skin i gets id 5001 + i, which OnSkinCommand turns back into an index: the third
                // skin is 5003, and 5003 - 5001 = 2. The order of m_arSkinNames must therefore not
                // change between building the menu and handling the choice.
                for (std::size_t i = 0; i < m_arSkinNames.size(); ++i)
                    skins.push_back(
                        libmenu::Item(5001 + static_cast<UINT>(i), m_arSkinNames[i], false,
                                      sameTextNoCase(m_arSkinNames[i], o.m_strSkinName)));
                // The resource's entry 5001 is only a placeholder for the list. With no skins
                // found it disappears.
                libmenu::ReplaceCommand(items, 5001, skins);
            }
            libmenu::Check(items, 5000, sameTextNoCase(o.m_strSkinName, u"default"));
            libmenu::Check(items, 32794, o.m_bStayTop == 1);
            if (!connected || transferring) {
                libmenu::Grey(items, 32792);
                libmenu::Grey(items, 1108);
                libmenu::Grey(items, 1110);
            }
            // This one depends on the transfer alone and stays available with no device connected.
            if (transferring) libmenu::Grey(items, 32869);
            libmenu::Grey(items, 32800, !connected || o.m_bDeviceModelFlag != 1);
            break;
        }
        default:
            break;
    }
    std::unique_ptr<QMenu> menu = libmenu::Build(items, this);
    const QRect& zone = m_rcButtons[ML_ZONE_MENU_FILE + index];
    m_app.SetAppCursor(0);
    // Must be set before the menu is tracked: TrackMenu blocks while the menu is up, and
    // TrackHoverButtons, which runs meanwhile, does nothing without this flag.
    m_bTopMenuOpen = 1;
    const UINT id = TrackMenu(*menu, mapToGlobal(QPoint(zone.left(), zone.bottom() + 2)));
    // The command goes out after the menu has closed, by the same WM_COMMAND path as other
    // commands. A dismissed menu sends nothing.
    if (id) HandleMessage(WM_COMMAND, id, 0);
}

// Menu 151 holds one popup per tool zone, starting with the play zone, so its popups must stay in
// the order of the zone constants.
void CMediaLibraryWnd::ShowToolMenu(int zone) {
    if (zone < ML_ZONE_PLAY || zone > ML_ZONE_MUSICID) return;
    const int sync = m_app.m_option.m_nSyncMode;
    // In sync mode 0 this button has no menu; UpdateZoneStates then enables it by the rule for
    // Synchronise Now.
    if (zone == ML_ZONE_TRANSFER && sync == 0) return;
    CNodeRecord* shown = GetShownNodeRecord();
    if (!shown) return;
    Items items = libmenu::LoadSubMenu(151, static_cast<std::size_t>(zone - ML_ZONE_PLAY));
    if (items.empty()) return;
    const int view = m_nViewType;
    const int rows = m_pList ? m_pList->GetItemCount() : 0;
    const bool selected = SelectedRowCount() > 0;
    IDeviceLink* link = m_app.m_deviceClient.get();
    switch (zone) {
        case ML_ZONE_PLAY:
            libmenu::Grey(items, 32863, rows == 0 || view == 10);
            libmenu::Grey(items, 32868, !selected);
            break;
        case ML_ZONE_ADD:
            libmenu::Grey(items, 32860, view != 1 && view != 2);
            libmenu::Grey(items, 32861, view != 1 && view != 2);
            break;
        case ML_ZONE_CLEAR: {
            const int type = shown->m_nType;
            // Depends on the type of the shown node, not on the view: type 2, or type 9 in sync
            // mode 1 only. The selection plays no part, unlike for Remove below.
            libmenu::Grey(items, 32864, !(type == 2 || (sync == 1 && type == 9)));
            // The rows the list shows decide what Remove takes away (a search result: library
            // songs), as the remove command itself does.
            const bool removable = sync == 1 ? (view == 1 || view == 2 || view == 8 || view == 9)
                                             : (view == 1 || view == 2);
            libmenu::Grey(items, 32865, !(removable && selected));
            break;
        }
        case ML_ZONE_NEW_PLAYLIST: {
            libmenu::Grey(items, 32812, !CanMakeNewPlaylist());
            // Needs selected rows and also a source that SelectionPlaylistSource accepts; 0 means
            // there is none.
            libmenu::Grey(items, 32828, !selected || SelectionPlaylistSource() == 0);
            break;
        }
        case ML_ZONE_ENCODING: {
            // Ripping and the look-up need the list to show a CD drive holding an audio CD (the
            // File menu's rule).
            const bool audioCD = ShownAudioCDDrive() != nullptr;
            libmenu::Grey(items, 32881, !audioCD);
            libmenu::Grey(items, 32822, !audioCD);
            break;
        }
        case ML_ZONE_TRANSFER: {
            const bool connected = link && link->IsAnyConnected();
            libmenu::Grey(items, 32866, !CanSendShownPlaylist(connected));
            libmenu::Grey(items, 32867, !CanSendSelection(connected));
            break;
        }
        case ML_ZONE_MUSICID:
            libmenu::Grey(items, 11006, view > 6 || !selected);
            libmenu::Grey(items, 11007, view > 6 || !selected);
            break;
        default:
            break;
    }
    std::unique_ptr<QMenu> menu = libmenu::Build(items, this);
    const QRect& r = m_rcButtons[zone];
    // Set before tracking for the same reason as the top menus' flag: TrackHoverTools works only
    // while it is on.
    m_bToolMenuOpen = 1;
    m_app.SetAppCursor(0);
    // Centred under the button.
    const QSize size = menu->sizeHint();
    const QPoint at = mapToGlobal(QPoint(r.left(), r.bottom() + 2)) - QPoint(size.width() / 2, 0);
    const UINT id = TrackMenu(*menu, at);
    if (id) HandleMessage(WM_COMMAND, id, 0);
}

void CMediaLibraryWnd::ShowZone8Menu() {
    Items items = libmenu::LoadSubMenu(132, 0);
    if (items.empty()) return;
    std::unique_ptr<QMenu> menu = libmenu::Build(items, this);
    const QRect& r = m_rcButtons[ML_ZONE_SEARCH_RANGE];
    m_app.SetAppCursor(0);
    // Moves the menu right by the width of the skin's mlSTL piece, so its offset follows the skin.
    const int shift = Width(m_app.m_skinMediaLibrary.ML_SKIN_RECT.mlSTL);
    const UINT id = TrackMenu(*menu, mapToGlobal(QPoint(r.left() + shift, r.bottom() + 2)));
    if (id) HandleMessage(WM_COMMAND, id, 0);
}

// Counts rows, not cells: selectedRows gives one index for each row selected across all its
// columns. Without a list or a selection model the answer is 0.
int CMediaLibraryWnd::SelectedRowCount() const {
    if (!m_pList || !m_pList->selectionModel()) return 0;
    return static_cast<int>(m_pList->selectionModel()->selectedRows().size());
}

// ---- Menu-bar behaviour while a menu is open ----------------------------------------------------

namespace {

// Closes the menu being tracked, as the Escape key would.
void closeOpenMenu() {
    // Closing the popup makes the waiting exec() return no action, so TrackMenu answers 0 and the
    // interrupted menu sends no command.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
}

}  // namespace

// Takes screen coordinates. When the pointer reaches another caption while a top menu is open, the
// open menu is closed and the new caption remembered. The caption whose menu is already up is
// passed over, or the menu would close under the pointer.
void CMediaLibraryWnd::TrackHoverButtons(int x, int y) {
    if (!m_bTopMenuOpen) return;
    const QPoint point = mapFromGlobal(QPoint(x, y));
    for (int i = 0; i <= 4; ++i) {
        if (!m_rcButtons[i].contains(point) || i == m_nHoverTopButton) continue;
        // Cleared before closing, so a further pointer move during the close returns at the top
        // and does not start a second switch.
        m_bTopMenuOpen = 0;
        closeOpenMenu();
        m_nHoverTopButton = i;
        // The next step is left to a timer because the closing menu's TrackMenu call is still on
        // the stack and has to return first.
        m_timers->Start(ML_TIMER_TOP_MENU, 1);
        return;
    }
}

// The tool buttons' counterpart of TrackHoverButtons, with its own flag and timer.
// m_nHoverToolZone holds the zone number itself, not an index counted from the first tool.
void CMediaLibraryWnd::TrackHoverTools(int x, int y) {
    if (!m_bToolMenuOpen) return;
    const QPoint point = mapFromGlobal(QPoint(x, y));
    for (int zone = ML_ZONE_PLAY; zone <= ML_ZONE_MUSICID; ++zone) {
        if (!m_rcButtons[zone].contains(point) || zone == m_nHoverToolZone) continue;
        m_bToolMenuOpen = 0;
        closeOpenMenu();
        m_nHoverToolZone = zone;
        m_timers->Start(ML_TIMER_TOOL_MENU, 1);
        return;
    }
}

// ---- The frame's own commands -------------------------------------------------------------------

namespace {

bool isIdentifyCommand(UINT id) {
    return id >= 11006 && id <= 11009;
}

}  // namespace

// TRUE means the command is dealt with and FALSE leaves it to the caller. The artist, album, genre
// and skin ranges do not overlap, so the order of the tests matters only for the exception inside
// the artist range.
BOOL CMediaLibraryWnd::OnFrameCommand(UINT id) {
    if (id >= 32873 && id <= 32877) {
        if (isVisible()) {
            // Commands 32873 to 32877 stand for menus 0 to 4, so 32875 opens menu 2. The index is
            // stored before opening, so that hovering over this same caption does not count as a
            // change.
            m_nHoverTopButton = static_cast<int>(id - 32873);
            ShowTopMenu(m_nHoverTopButton);
        }
        return TRUE;
    }
    // 11006 to 11009 are the identification commands of the list's menu, not artists.
    if (id >= 10000 && id <= 19999 && !isIdentifyCommand(id)) {
        OnArtistMenuCommand(id);
        return TRUE;
    }
    if (id >= 20000 && id <= 24999) {
        OnAlbumMenuCommand(id);
        return TRUE;
    }
    if (id >= 25000 && id <= 30000) {
        OnGenreMenuCommand(id);
        return TRUE;
    }
    if (id >= 5000 && id <= 6001) {
        OnSkinCommand(id);
        return TRUE;
    }
    return FALSE;
}

// ---- Column menus -------------------------------------------------------------------------------

void CMediaLibraryWnd::ShowColumnMenu(int column, int x, int y) {
    CSongManager* songs = GetSongModel();
    if (!songs || column < 4 || column > 6) return;
    const std::set<std::u16string>& names = column == 4   ? songs->GetArtistNameSet()
                                            : column == 5 ? songs->GetAlbumNameSet()
                                                          : songs->GetGenreNameSet();
    const UINT base = column == 4 ? 10000 : column == 5 ? 20000 : 25000;
    const UINT last = column == 4 ? 19999 : column == 5 ? 24999 : 30000;
    m_mapColumnMenuNames.clear();
    Items items;
    int n = 0;
    for (const std::u16string& name : names) {
        // Numbering starts at 1 and the base id itself is never given out. Names that would run
        // past the range are dropped: for albums the 5000th would need 25000, above 24999 and
        // already in the genre range, so 4999 is the limit.
        if (base + static_cast<UINT>(n + 1) > last) break;
        ++n;
        // Keeps the name as the model gives it, since the menu shows what MenuText makes of it and
        // the search needs the original.
        m_mapColumnMenuNames[n] = name;
        items.push_back(
            libmenu::Item(base + static_cast<UINT>(n), talmo::resources::MenuText(name)));
    }
    if (items.empty()) return;
    std::unique_ptr<QMenu> menu = libmenu::Build(items, this);
    // The chosen entry goes straight to its column's handler: an artist entry's id may equal
    // one of the window's own commands (11006 to 11009).
    const UINT id = TrackMenu(*menu, QPoint(x, y));
    if (id) ShowColumnResult(column - 4, id);
}

// Turns the id back into the menu number and looks the name up: kind 1 with id 20003 gives 3, the
// third album listed. An unknown number becomes an empty name and the search still runs.
void CMediaLibraryWnd::ShowColumnResult(int kind, UINT id) {
    const int n = static_cast<int>(id) - (kind == 0 ? 10000 : kind == 1 ? 20000 : 25000);
    auto it = m_mapColumnMenuNames.find(n);
    // The name is passed as it is: the database binds it.
    const std::u16string name = it == m_mapColumnMenuNames.end() ? std::u16string() : it->second;
    SongEntryList results;
    // Without a device client the results stay empty, and the list below still changes to a search
    // result with no rows.
    if (m_app.m_deviceClient) {
        CMusicDB& db = m_app.m_deviceClient->GetMusicDB();
        if (kind == 0)
            db.SearchByArtist(name, results, 0);
        else if (kind == 1)
            db.SearchByAlbum(name, results, 0);
        else
            db.SearchByGenre(name, results, 0);
    }
    // Must come before the columns and rows are replaced, while the list still holds the order to
    // be saved.
    SavePlaylistItemOrder();
    SetupColumns(1);
    m_bSearchResultShown = 1;
    ShowSongEntries(results);
    // The numbers serve for one choice only: the same id sent again would find no name. The name
    // used above is a copy, so clearing does not affect it.
    m_mapColumnMenuNames.clear();
}

void CMediaLibraryWnd::OnArtistMenuCommand(UINT id) {
    ShowColumnResult(0, id);
}

void CMediaLibraryWnd::OnAlbumMenuCommand(UINT id) {
    ShowColumnResult(1, id);
}

void CMediaLibraryWnd::OnGenreMenuCommand(UINT id) {
    ShowColumnResult(2, id);
}

// ---- Skins --------------------------------------------------------------------------------------

BOOL CMediaLibraryWnd::CollectSkinNames() {
    // The list is rebuilt from the folder at each call. The result is TRUE even when the folder is
    // missing or holds no skins; the list is then just empty.
    m_arSkinNames.clear();
    std::vector<std::u16string> found;
    WIN32_FIND_DATAW data{};
    const std::u16string pattern = m_strSkinsFolder + u"\\*.skin";
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // A folder whose name happens to end in .skin is not a skin file.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            found.push_back(ExtractFileTitle(data.cFileName));
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    for (const std::u16string& title : found) {
        const std::u16string lower = QString::fromStdU16String(title).toLower().toStdU16String();
        // "default" is left out in any letter case because it has its own fixed entry, 5000.
        if (lower.empty() || lower == u"." || lower == u"default") continue;
        // A thousand names take the ids 5001 to 6000, which stay inside the range OnFrameCommand
        // passes to OnSkinCommand.
        if (m_arSkinNames.size() >= 1000) break;
        m_arSkinNames.push_back(title);
    }
    return TRUE;
}

void CMediaLibraryWnd::OnSkinCommand(UINT id) {
    if (id == 5000) {
        // Choosing the default skin while it is in use does nothing.
        if (!sameTextNoCase(m_app.m_option.m_strSkinName, u"default") && m_app.m_pMainWnd)
            m_app.m_pMainWnd->ChangeSkin(u"default");
        return;
    }
    // The subtraction is unsigned, so an id below 5001 would wrap to a huge index and fail the
    // size test, as does 6001 with a full list.
    const std::size_t index = id - 5001;
    if (index >= m_arSkinNames.size()) return;
    // A copy, so the title stays valid even if m_arSkinNames is refilled while the skin changes.
    const std::u16string title = m_arSkinNames[index];
    if (!title.empty() && m_app.m_pMainWnd) m_app.m_pMainWnd->ChangeSkin(title);
}

// ---- Tooltips -----------------------------------------------------------------------------------

int CMediaLibraryWnd::OnToolHitTest(const QPoint& point, std::u16string& text) {
    // The lowest-numbered zone containing the point wins. A zone without a string still returns
    // its own id, with the text emptied; -1 means the point is in no zone.
    for (int zone = 0; zone < ML_ZONE_COUNT; ++zone) {
        if (!m_rcButtons[zone].contains(point)) continue;
        UINT id = 0;
        switch (zone) {
            case ML_ZONE_CLOSE:
                id = 495;
                break;
            case ML_ZONE_SIZE:
                id = 496;
                break;
            case ML_ZONE_SEARCH:
                id = 497;
                break;
            case ML_ZONE_PLAY:
                id = 498;
                break;
            case ML_ZONE_ADD:
                id = 499;
                break;
            case ML_ZONE_NEW_PLAYLIST:
                id = 500;
                break;
            case ML_ZONE_CLEAR:
                id = 501;
                break;
            case ML_ZONE_ENCODING:
                id = 503;
                break;
            case ML_ZONE_TRANSFER:
                id = m_app.m_option.m_nSyncMode == 1 ? 502 : 538;
                break;
            case ML_ZONE_MUSICID:
                id = 504;
                break;
            default:
                break;
        }
        text = id ? LoadResString(id) : std::u16string();
        return 3000 + zone;
    }
    return -1;
}

// ---- Zone states --------------------------------------------------------------------------------

void CMediaLibraryWnd::UpdateZoneStates() {
    // With no node shown the zones keep their last states.
    if (!GetShownNodeRecord()) return;
    const int v = m_nViewType;
    const int sync = m_app.m_option.m_nSyncMode;
    auto in = [v](std::initializer_list<int> views) {
        return std::find(views.begin(), views.end(), v) != views.end();
    };
    std::array<int, ML_ZONE_COUNT> enabled;
    // Zones not named below, such as the captions, count as enabled.
    enabled.fill(1);
    enabled[ML_ZONE_SEARCH] = !m_editSearch.text().isEmpty();
    enabled[ML_ZONE_PLAY] = in({1, 2, 3, 4, 6, 8, 9, 12});
    enabled[ML_ZONE_ADD] = in({1, 2});
    enabled[ML_ZONE_NEW_PLAYLIST] = CanMakeNewPlaylist();
    enabled[ML_ZONE_CLEAR] = sync == 1 ? in({1, 2, 8, 9}) : in({1, 2});
    enabled[ML_ZONE_ENCODING] = v == 12 && GetRipDrive() == -1;
    bool connected = false;
    // The real client is asked through WasConnected; any other link offers only IsAnyConnected.
    // The cast also gives null when there is no link, which leaves connected false.
    if (auto* client = dynamic_cast<CDeviceClient*>(m_app.m_deviceClient.get()))
        connected = client->WasConnected() != 0;
    else if (m_app.m_deviceClient)
        connected = m_app.m_deviceClient->IsAnyConnected() != 0;
    // Drawn as its command or its menu's entries are offered: Synchronise Now in the automatic
    // mode, the send menu in the manual one.
    enabled[ML_ZONE_TRANSFER] =
        sync == 1 ? CanSendShownPlaylist(connected) || CanSendSelection(connected)
                  : talmo::library::SyncNowOffered(connected, IsTransferRunning() != 0, sync);
    enabled[ML_ZONE_MUSICID] = v >= 1 && v <= 6 && SelectedRowCount() > 0;
    for (int zone = 0; zone < ML_ZONE_COUNT; ++zone) {
        const int flag = enabled[zone] ? 1 : 0;
        // Both sides are 0 or 1, so only a real change repaints a zone. DrawZoneButton reads this
        // flag to choose the disabled picture.
        if (m_bButtonEnabled[zone] == flag) continue;
        m_bButtonEnabled[zone] = flag;
        InvalidateZone(zone);
    }
}
