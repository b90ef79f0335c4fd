// Editing the library's list with the mouse (moving rows, dropping on nodes and on the player),
// playing a row, new playlists, and sending songs and playlists to the player.
#include <QApplication>
#include <QStandardItem>
#include <algorithm>

#include "app_services.h"
#include "app_state.h"
#include "device_client.h"
#include "media_library_edit_list.h"
#include "media_library_edit_mark.h"
#include "media_library_edit_rules.h"
#include "media_library_edit_send.h"
#include "media_library_wnd.h"
#include "playlist_ctrl.h"
#include "playlist_dialogs.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_model.h"
#include "win/path.h"

using namespace libraryedit;

namespace {

// The cast gives null when the app holds no device client or one of another class, so every caller
// tests the result before using it. The pointer is borrowed from the app.
CDeviceClient* ClientOf(CAppState& app) {
    return dynamic_cast<CDeviceClient*>(app.m_deviceClient.get());
}

// The widget under the mouse is usually an inner one, such as a list's viewport, so descendants
// count as well as the area itself. A null on either side gives false, which lets callers pass
// areas that may not exist.
bool IsWithin(const QWidget* widget, const QWidget* area) {
    return widget && area && (widget == area || area->isAncestorOf(widget));
}

}  // namespace

// ---- Helpers of the group

CNodeRecord* CMediaLibraryWnd::EditNodeRecordOf(HTREEITEM item) {
    CSongManager* songs = GetSongModel();
    if (!item || !songs) return nullptr;
    // The tree item carries only the record's key under TREE_ROLE_NODE. The record itself stays
    // with the song manager and is looked up by that key on each call.
    return songs->GetNodeRecord(item->data(TREE_ROLE_NODE).toInt());
}

CNodeRecord* CMediaLibraryWnd::EditNodeRecordAt(const QModelIndex& index) {
    if (!m_pTree || !index.isValid()) return nullptr;
    return EditNodeRecordOf(m_pTree->Model().itemFromIndex(index));
}

CMediaLibraryWnd::DragOver CMediaLibraryWnd::EditDragTarget(const QPoint& global) {
    // When dropWidgetAt is set, it answers in place of QApplication; playerWidget and
    // playerPlaylist below stand in for the app's windows in the same way.
    QWidget* under = dropWidgetAt ? dropWidgetAt(global) : QApplication::widgetAt(global);
    if (!under) return DragOver::Elsewhere;
    if (IsWithin(under, m_pList)) return DragOver::List;
    if (IsWithin(under, m_pTree)) return DragOver::Tree;
    QWidget* player = playerWidget ? playerWidget() : nullptr;
    if (!player) player = dynamic_cast<QWidget*>(m_app.GetPlayerWnd());
    // The playlist control is tested apart from the player window, so a drop on either counts as a
    // drop on the player.
    if (IsWithin(under, player) ||
        IsWithin(under, playerPlaylist ? playerPlaylist() : m_app.GetPlaylistCtrl()))
        return DragOver::Player;
    return DragOver::Elsewhere;
}

// Goes from row to item data to list entry to song, keeping the order of `rows`. Rows without an
// entry or a song are left out, so the result can be shorter than `rows` and its indexes need not
// match theirs. The songs are borrowed pointers.
std::vector<CSongItem*> CMediaLibraryWnd::EditRowSongs(const std::vector<int>& rows) {
    std::vector<CSongItem*> songs;
    CSongManager* model = GetSongModel();
    if (!m_pList || !model) return songs;
    songs.reserve(rows.size());
    for (int row : rows) {
        CSongListEntry* entry = model->GetListEntry(m_pList->GetItemData(row));
        if (entry && entry->m_pSong) songs.push_back(entry->m_pSong);
    }
    return songs;
}

std::vector<CSongItem*> CMediaLibraryWnd::EditSelectedSongs() {
    return m_pList ? EditRowSongs(libraryedit::SelectedRows(*m_pList)) : std::vector<CSongItem*>{};
}

// Returns the index the playlist gave the last inserted song, or -1 when there is no playlist or
// no song went in. PlayListItem starts playback from that index. Duplicates are not filtered: a
// song listed twice is inserted twice.
int CMediaLibraryWnd::EditAppendToPlayer(const std::vector<CSongItem*>& songs) {
    CPlaylistCtrl* playlist = playerPlaylist ? playerPlaylist() : m_app.GetPlaylistCtrl();
    if (!playlist) return -1;
    int last = -1;
    for (CSongItem* song : songs)
        if (song) last = playlist->Rows().InsertSongCopy(*song);
    // One refresh after the loop serves the whole batch, rather than one for each song.
    playlist->Refresh();
    return last;
}

bool CMediaLibraryWnd::IsDropMarkShown() const {
    return m_pDropMark && m_pDropMark->HasMark();
}

// A negative row, or one DropMarkPlace finds no position for, takes the mark away; an existing
// overlay is cleared, not deleted.
void CMediaLibraryWnd::EditShowDropMark(int row) {
    if (!m_pList) return;
    int y = 0, width = 0;
    if (row < 0 || !DropMarkPlace(*m_pList, row, y, width)) {
        if (m_pDropMark) m_pDropMark->Clear();
        return;
    }
    // Made on first need, as a child of the viewport: that gives it the viewport's coordinates,
    // which DropMarkPlace also uses, and ties its lifetime to the viewport.
    if (!m_pDropMark) m_pDropMark = new CDropMarkOverlay(m_pList->viewport());
    m_pDropMark->ShowAt(y, width);
}

// ---- Dragging a source node

void CMediaLibraryWnd::OnTreeBeginDrag(const QModelIndex&) {
    // For these two views the drag flag is not set, and without it neither OnTreeDragMove nor the
    // drop in OnTreeDragEnd does anything.
    if (m_nViewType == 7 || m_nViewType == 10) return;
    m_bTreeDragging = 1;
}

void CMediaLibraryWnd::OnTreeDragMove(int x, int y) {
    if (!m_bTreeDragging || !m_pTree) return;
    const DragOver over = EditDragTarget(m_pTree->mapToGlobal(QPoint(x, y)));
    // Over the tree itself the cursor stays as it was. Elsewhere it is 5 over the player and 7
    // over everything else, the list included, since OnTreeDragEnd acts only on a drop on the
    // player.
    if (over == DragOver::Tree) return;
    m_app.SetAppCursor(over == DragOver::Player ? 5 : 7);
}

void CMediaLibraryWnd::OnTreeDragEnd(int x, int y) {
    shellhost::WaitCursor wait;
    m_app.SetAppCursor(0);
    if (m_bTreeDragging && m_pTree && m_pList &&
        EditDragTarget(m_pTree->mapToGlobal(QPoint(x, y))) == DragOver::Player) {
        // The songs come from all the rows the list holds at the release, whatever is selected;
        // the dragged node itself is not consulted.
        std::vector<int> all(m_pList->GetItemCount());
        for (int r = 0; r < static_cast<int>(all.size()); ++r)
            all[r] = r;
        EditAppendToPlayer(EditRowSongs(all));
    }
    m_bTreeDragging = 0;
    m_nDropMarkRow = -1;
}

// ---- Dragging list rows

void CMediaLibraryWnd::OnListBeginDrag(int) {
    if (!m_pList) return;
    // The last index as first and 0 as last are the values MoveSelectedListRows also returns when
    // nothing moved. With 10 rows that is 9 and 0, an inverted span.
    m_nMovedFirst = m_pList->GetItemCount() - 1;
    m_nMovedLast = 0;
    m_bListDragging = 1;
    // The flag is already set, so rows of the other views can still be dragged to the tree or the
    // player. Only these two views get the cursor and a mark at the start.
    if (m_nViewType != 2 && m_nViewType != 9) return;
    m_app.SetAppCursor(libraryedit::SelectedRows(*m_pList).size() > 1 ? 6 : 5);
    // A new mark for the drag; the one of an earlier drag goes with it.
    delete m_pDropMark.data();
    m_pDropMark = new CDropMarkOverlay(m_pList->viewport());
}

void CMediaLibraryWnd::OnListDragMove(int x, int y) {
    if (!m_bListDragging || !m_pList) return;
    const int syncMode = m_app.m_option.m_nSyncMode;
    const QPoint global = m_pList->mapToGlobal(QPoint(x, y));
    // Cursor 6 stands for several dragged rows and 5 for one; 7 is used below wherever a drop
    // would do nothing.
    const int dragCursor = libraryedit::SelectedRows(*m_pList).size() > 1 ? 6 : 5;
    switch (EditDragTarget(global)) {
        case DragOver::List: {
            if (!CanReorderRows(syncMode, m_nViewType)) {
                m_app.SetAppCursor(7);
                return;
            }
            const int row = DropMarkRowAt(*m_pList, QPoint(x, y));
            // m_nDropMarkRow holds the row the mark stands on, and OnListDragEnd takes it as the
            // target of the move. While the mouse stays within one row there is nothing to redraw.
            if (row == m_nDropMarkRow) return;
            EditShowDropMark(row);
            m_nDropMarkRow = row;
            m_app.SetAppCursor(dragCursor);
            return;
        }
        case DragOver::Tree: {
            // indexAt expects viewport coordinates, so the point goes from the list to the screen
            // and from there to the tree's viewport.
            const QModelIndex index = m_pTree->indexAt(m_pTree->viewport()->mapFromGlobal(global));
            const CNodeRecord* node = EditNodeRecordAt(index);
            if (!node || !IsTreeDropTarget(syncMode, m_nViewType, node->m_nType)) {
                m_app.SetAppCursor(7);
                return;
            }
            // The tree's selection handler ignores this while rows are dragged.
            m_pTree->setCurrentIndex(index);
            m_pTree->scrollTo(index);
            // Opening the node under the mouse brings its children within reach of the same drag.
            m_pTree->expand(index);
            m_app.SetAppCursor(dragCursor);
            return;
        }
        case DragOver::Player:
            if (m_nViewType != 10) m_app.SetAppCursor(dragCursor);
            return;
        case DragOver::Elsewhere:
            m_app.SetAppCursor(7);
            // Runs once on leaving the list, not for each further move outside it. Resetting the
            // row to -1 also makes the mark appear again when the mouse returns to the same row.
            if (m_nDropMarkRow != -1 || IsDropMarkShown()) {
                EditShowDropMark(-1);
                m_nDropMarkRow = -1;
                m_pList->viewport()->update();
            }
            return;
    }
}

// Carries out the drop for the area under the mouse, then resets the drag state in any case. The
// drag flag must stay set until the tree's caret has been put back, because the tree's selection
// handler ignores changes only while rows are dragged.
void CMediaLibraryWnd::OnListDragEnd(int x, int y) {
    m_app.SetAppCursor(0);
    shellhost::WaitCursor wait;
    if (m_bListDragging && m_pList) {
        const int syncMode = m_app.m_option.m_nSyncMode;
        const QPoint global = m_pList->mapToGlobal(QPoint(x, y));
        switch (EditDragTarget(global)) {
            case DragOver::List:
                // The target is the row left by the last OnListDragMove, not one worked out from
                // the release point. It is -1 when no mark was placed, and then nothing moves.
                if (m_nDropMarkRow >= 0) {
                    if (syncMode == 1 && (m_nViewType == 2 || m_nViewType == 9)) {
                        MoveSelectedRows(m_nDropMarkRow);
                        // A player playlist's order is saved at once, its file on the player
                        // with it (as a removal is): the player may go before the view changes,
                        // and its next connection reads the playlist from that file.
                        if (m_nViewType == 9) SavePlaylistItemOrder();
                    } else if (syncMode == 0 && m_nViewType == 2) {
                        // In automatic mode the playlist is flagged in the database at once, but
                        // the new row order is not written here: MoveSelectedRows sets
                        // m_bOrderChanged, and the order waits for SavePlaylistItemOrder.
                        if (CNodeRecord* shown = EditNodeRecordOf(m_hShownNode))
                            m_app.m_deviceClient->GetMusicDB().SetPlaylistAvailability(
                                static_cast<std::uint32_t>(shown->m_nID), 1);
                        MoveSelectedRows(m_nDropMarkRow);
                    }
                }
                break;
            case DragOver::Tree: {
                const QModelIndex index =
                    m_pTree->indexAt(m_pTree->viewport()->mapFromGlobal(global));
                const CNodeRecord* node = EditNodeRecordAt(index);
                // The release is judged by the same rules as the move. In manual mode, rows of
                // view 2 dropped on a type 9 node are sent to the player, while rows of view 9
                // dropped on that node are added to its playlist.
                const TreeDrop action =
                    node ? TreeDropAction(syncMode, m_nViewType, node->m_nType) : TreeDrop::None;
                switch (action) {
                    case TreeDrop::AddToPlaylist:
                        AddSelectedToPlaylist(node->m_nID);
                        break;
                    case TreeDrop::SendToPlayer: {
                        CDeviceClient* client = ClientOf(m_app);
                        // Node type 8 passes 0, which means no playlist; a type 9 node passes its
                        // own ID as the playlist that receives the songs.
                        if (client && !RefuseWhileTransferring(*client, GetSafeHwnd()))
                            SendSelectedToDevice(node->m_nType == 8 ? 0 : node->m_nID);
                        break;
                    }
                    case TreeDrop::Rate:
                        // For a rating node the record's ID is the rating itself.
                        SetSelectedRating(node->m_nID);
                        break;
                    case TreeDrop::None:
                        break;
                }
                break;
            }
            case DragOver::Player:
                if (m_nViewType != 10) EditAppendToPlayer(EditSelectedSongs());
                break;
            case DragOver::Elsewhere:
                break;
        }
        // The caret shows the shown node again; the view is not reloaded, since the drag still
        // counts as running here.
        if (m_pTree && m_hShownNode && m_pTree->currentIndex() != m_hShownNode->index())
            m_pTree->setCurrentIndex(m_hShownNode->index());
    }
    // From here on everything runs even if no drag was active, so no mark or flag outlives the
    // release. The row map is rebuilt last because the drop may have changed the rows' order.
    if (m_pDropMark) m_pDropMark->Clear();
    if (m_pList) m_pList->viewport()->update();
    m_bListDragging = 0;
    m_nDropMarkRow = -1;
    RebuildSongRowMap();
}

// ---- Moving rows and saving their order

void CMediaLibraryWnd::MoveSelectedRows(int targetRow) {
    if (!m_pList) return;
    // Set before the move is planned, so a drop that moves nothing also leads to a save by
    // SavePlaylistItemOrder.
    m_bOrderChanged = 1;
    const RowMove move = MoveSelectedListRows(*m_pList, targetRow);
    m_nMovedFirst = move.first;
    m_nMovedLast = move.last;
}

// Writes the list's present row order to the database, for a type 2 node in any mode and for a
// type 9 node in manual mode only. It does nothing unless MoveSelectedRows has set
// m_bOrderChanged, and the early returns leave that flag as it is.
void CMediaLibraryWnd::SavePlaylistItemOrder() {
    if (!m_bOrderChanged || !m_pList) return;
    const CNodeRecord* shown = EditNodeRecordOf(m_hShownNode);
    if (!shown) return;
    const bool manual = m_app.m_option.m_nSyncMode == 1;
    if (!(shown->m_nType == 2 || (manual && shown->m_nType == 9))) return;
    CSongManager* model = GetSongModel();
    if (!model || !m_app.m_deviceClient) return;
    SongEntryList order;
    order.reserve(static_cast<std::size_t>(m_pList->GetItemCount()));
    for (int r = 0; r < m_pList->GetItemCount(); ++r) {
        const CSongListEntry* entry = model->GetListEntry(m_pList->GetItemData(r));
        if (!entry) continue;
        // The list passed to the database owns its entries, while those from GetListEntry are only
        // borrowed, so each one is copied. The new order lies in the position within `order`;
        // m_nValue is carried over unchanged.
        auto copy = std::make_unique<CSongListEntry>();
        copy->m_nValue = entry->m_nValue;
        copy->m_pSong = entry->m_pSong;
        order.push_back(std::move(copy));
    }
    CMusicDB& db = m_app.m_deviceClient->GetMusicDB();
    db.SetPlaylistItemOrder(order);
    // Cleared only after the write, so an exception thrown there leaves the order marked as
    // unsaved.
    m_bOrderChanged = 0;
    const auto playlist = static_cast<std::uint32_t>(shown->m_nID);
    if (shown->m_nType == 9) {
        // The player's playlist file is rewritten in the new order by the content manager, which
        // writes it for every change of a player playlist's items.
        std::vector<std::uint32_t> songs;
        for (const auto& entry : order)
            if (entry->m_pSong)
                songs.push_back(static_cast<std::uint32_t>(entry->m_pSong->m_nSongID));
        // The database already holds the new order at this point. An exception while the player's
        // file is rewritten is therefore dropped, and the method carries on.
        try {
            if (CDeviceClient* client = ClientOf(m_app))
                if (auto utils = client->GetContentUtils())
                    utils->reorderPlaylist(static_cast<LONG>(playlist),
                                           talmo::com::Variant(CDeviceClient::JoinSongIDs(songs)));
        } catch (...) {
        }
    }
    // A flag already set is not written again: a second commit costs as much as a small order.
    if (shown->m_nType == 2 && db.GetPlaylistAvailability(playlist) != 1)
        db.SetPlaylistAvailability(playlist, 1);
}

// ---- Playing a row

void CMediaLibraryWnd::PlayListItem(int row) {
    if (row < 0 || !m_pList) return;
    IPlaybackEngine* engine = m_app.m_audioEngine.get();
    // -1 means that no drive is being ripped, and it also covers a missing engine.
    const int ripDrive = engine ? engine->GetRipDrive() : -1;
    // The tracks of the CD being ripped do not play; a search result's songs do.
    if (ShownDriveIsRipping()) return;
    CSongManager* model = GetSongModel();
    CSongListEntry* entry = model ? model->GetListEntry(m_pList->GetItemData(row)) : nullptr;
    if (!entry || !entry->m_pSong) return;
    CSongItem* song = entry->m_pSong;
    // During a rip, songs of source type 3 are refused here even when the check on the shown drive
    // let them through, as it can for a search result.
    if (ripDrive != -1 && song->m_nSourceType == 3) return;
    // Media type 8 counts as present without a look at the disk; other songs need their file. The
    // answer is stored in the song, and the row is redrawn below even when the file is missing, so
    // that the list can show it.
    const bool exists = song->m_nMediaType == 8 || PathFileExistsW(song->m_strPath.c_str());
    song->m_bFileExists = exists ? 1 : 0;
    if (exists) {
        // The song has to be in the player's playlist before it can be played by index. Without a
        // playlist the index is -1 and playback does not start.
        const int index = EditAppendToPlayer({song});
        if (engine && index >= 0) engine->PlayIndex(index);
    }
    RedrawRow(row);
    m_pList->viewport()->update();
}

// ---- New playlists

BOOL CMediaLibraryWnd::CreatePlaylist(const std::u16string& name, int* playlistID, int sourceType,
                                      BOOL allowExisting) {
    // The ID is zeroed first because TRUE alone does not mean a playlist exists: an empty name
    // also returns TRUE, with the ID still 0. An existing playlist returns its ID without a new
    // tree node, and only a created one goes on to the code after the switch.
    if (playlistID) *playlistID = 0;
    CDeviceClient* client = ClientOf(m_app);
    if (!client) return FALSE;
    std::uint32_t id = 0;
    switch (MakePlaylist(*client, name, sourceType, allowExisting != FALSE, GetSafeHwnd(), id)) {
        case NewPlaylist::Empty:
            return TRUE;
        case NewPlaylist::Existing:
            if (playlistID) *playlistID = static_cast<int>(id);
            return TRUE;
        case NewPlaylist::Refused:
            return FALSE;
        case NewPlaylist::Created:
            break;
    }
    if (playlistID) *playlistID = static_cast<int>(id);
    const bool library = sourceType == 1;
    HTREEITEM parent = library ? m_hLibraryNode : m_hDevicePlaylistsNode;
    CSongManager* model = GetSongModel();
    if (m_pTree && parent && model) {
        const OPTION_INFO& o = m_app.m_option;
        // Image 7 is used only when sync mode and auto mode are both 0; any other combination
        // gives 6. EditSendRows picks its image by the same rule.
        const int image = (o.m_nSyncMode != 0 || o.m_nAutoMode != 0) ? 6 : 7;
        auto record = std::make_unique<CNodeRecord>();
        record->m_nType = library ? 2 : 9;
        record->m_nID = static_cast<std::int32_t>(id);
        record->m_strName = name;
        // The record and its tree item refer to each other, so the order is fixed: AddNodeRecord
        // yields the key the item needs, and the item must exist before m_hItem can be set. This
        // plain pointer reaches the record after its ownership has moved to the model.
        CNodeRecord* held = record.get();
        const std::int32_t key = model->AddNodeRecord(std::move(record));
        const QModelIndex item = m_pTree->InsertItem(QString::fromStdU16String(name), image, image,
                                                     key, parent->index());
        held->m_hItem = m_pTree->Model().itemFromIndex(item);
        m_pTree->expand(parent->index());
    }
    // Only library playlists have their order saved here; a new player playlist skips this step.
    if (library) {
        SavePlaylistOrder(1);
        SetPlaylistOrderFlag(1);
    }
    return TRUE;
}

// ---- Sending to the player

void CMediaLibraryWnd::OnSendPlaylistToDevice() {
    CDeviceClient* client = ClientOf(m_app);
    if (!client || RefuseWhileTransferring(*client, GetSafeHwnd())) return;
    // The caret's node decides (the shown node record).
    const CNodeRecord* shown = m_pTree ? EditNodeRecordAt(m_pTree->currentIndex()) : nullptr;
    // A search's result in the list is not the playlist's rows.
    if (!shown || shown->m_nType != 2 || !m_pTree || m_bSearchResultShown) return;
    const QModelIndex caret = m_pTree->currentIndex();
    if (!caret.isValid()) return;
    // The playlist is named by the text the tree shows for the caret, and SendPlaylistToDevice
    // takes its songs from the list's rows.
    SendPlaylistToDevice(caret.data(Qt::DisplayRole).toString().toStdU16String());
}

void CMediaLibraryWnd::OnSendSelectionToDevice() {
    CDeviceClient* client = ClientOf(m_app);
    if (!client || RefuseWhileTransferring(*client, GetSafeHwnd())) return;
    // What the list shows decides, not the tree's caret (a search result is library songs): the
    // library's own songs, all of them, a playlist, the play counts and the ratings.
    if (m_nViewType < 1 || m_nViewType > 6) return;
    CMusicDB& db = client->GetMusicDB();
    // The dialog loads its playlists through this callback. Capturing the database by reference is
    // fine because the dialog is local and ends before the client's database does.
    CDevicePlaylistDlg dialog([&db](PlaylistList& list, int type) { db.GetPlaylists(list, type); },
                              m_app.m_skinElements.LIST_ELEMENT.height, this);
    const INT_PTR answer = runDevicePlaylistDlg ? runDevicePlaylistDlg(dialog) : dialog.DoModal();
    if (answer != IDOK) return;
    // 0 sends the songs without putting them in a playlist; otherwise the ID chosen in the dialog
    // names the one that takes them.
    SendSelectedToDevice(dialog.m_nIntoPlaylist ? static_cast<int>(dialog.m_nPlaylistID) : 0);
}

// Common end of both ways of sending. A non-null name sends the songs as a playlist of that name,
// with ID 0; a null name leaves the ID to decide, where 0 means no playlist.
void CMediaLibraryWnd::EditSendRows(const std::vector<CSongItem*>& songs,
                                    const std::u16string* playlistName, int playlistID) {
    CDeviceClient* client = ClientOf(m_app);
    if (!client) return;
    SendContext context;
    context.client = client;
    context.options = &m_app.m_option;
    context.owner = GetSafeHwnd();
    // Adds a tree node for a playlist made during the send, in the same order of steps as
    // CreatePlaylist. If the tree, the parent node or the model is missing, only the node is left
    // out; the send itself does not depend on it.
    context.playlistCreated = [this](std::uint32_t id, const std::u16string& name) {
        CSongManager* model = GetSongModel();
        if (!m_pTree || !m_hDevicePlaylistsNode || !model) return;
        const OPTION_INFO& o = m_app.m_option;
        const int image = (o.m_nSyncMode == 0 && o.m_nAutoMode == 0) ? 7 : 6;
        auto record = std::make_unique<CNodeRecord>();
        record->m_nType = 9;
        record->m_nID = static_cast<std::int32_t>(id);
        record->m_strName = name;
        CNodeRecord* held = record.get();
        const std::int32_t key = model->AddNodeRecord(std::move(record));
        const QModelIndex item = m_pTree->InsertItem(QString::fromStdU16String(name), image, image,
                                                     key, m_hDevicePlaylistsNode->index());
        held->m_hItem = m_pTree->Model().itemFromIndex(item);
        m_pTree->expand(m_hDevicePlaylistsNode->index());
    };
    context.transfersQueued = [this] { RebuildTransferRowMap(); };
    SendSongsToPlayer(context, songs, playlistName, static_cast<std::uint32_t>(playlistID));
}

void CMediaLibraryWnd::SendPlaylistToDevice(const std::u16string& playlistName) {
    // Without the node that holds the player's playlists nothing is sent.
    if (!m_pList || !m_hDevicePlaylistsNode) return;
    std::vector<int> all(m_pList->GetItemCount());
    for (int r = 0; r < static_cast<int>(all.size()); ++r)
        all[r] = r;
    EditSendRows(EditRowSongs(all), &playlistName, 0);
}

// Unlike SendPlaylistToDevice this takes only the selected rows, in ascending row order, and
// passes no name.
void CMediaLibraryWnd::SendSelectedToDevice(int playlistID) {
    if (!m_pList) return;
    EditSendRows(EditSelectedSongs(), nullptr, playlistID);
}
