// The source tree, the song-list views, the library's private messages, the transfer view and the
// adding of files.
#include "library_messages.h"

#include <QStandardItem>
#include <QStandardItemModel>
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "add_files_dlg.h"
#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "common/resources.h"
#include "control_wrappers.h"
#include "desk/desk_api.h"
#include "device_client.h"
#include "folder_dialog.h"
#include "media_library_views_util.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "playlist_ctrl.h"
#include "playlist_file.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_model.h"
#include "utils.h"
#include "win/file.h"
#include "win/path.h"
#include "win/thread.h"
#include "win/window.h"

using namespace talmo::library;

namespace {

// Messages of the music information library (sent to the library's message window).
constexpr UINT kSongInfoFileUpdated = 0x0400 + 30000;
// The next, previous, is-playing and changed messages come in from a song sheet and are answered
// in OnLibraryMessage. The first two carry the sheet's window in wParam, the other two a CSongItem
// pointer in lParam.
constexpr UINT kSongInfoNextItem = 0x0400 + 30001;
constexpr UINT kSongInfoPrevItem = 0x0400 + 30002;
// This one goes the other way: ShowSheetRow sends it to the sheet with this window's handle in
// wParam and the song in lParam, so OnLibraryMessage has no case for it.
constexpr UINT kSongInfoShowItem = 0x0400 + 30003;
constexpr UINT kSongInfoIsPlaying = 0x0400 + 30004;
constexpr UINT kSongInfoItemChanged = 0x0400 + 30006;
constexpr UINT kHostEnableWindows = 0x0400 + 20055;
// Both ends belong to the range. OnLyricPluginCommand subtracts this first id to get the number it
// passes on, so command 36003 gives 3.
constexpr UINT kFirstLyricCommand = 36000;
constexpr UINT kLastLyricCommand = 36100;

QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}
std::u16string str(UINT id) {
    return talmo::resources::loadString(id);
}

// The result is null in two cases: no client exists, or the link is some other implementation of
// the interface. Callers that need more than the interface have to test it.
CDeviceClient* deviceClient(CAppState& app) {
    return dynamic_cast<CDeviceClient*>(app.m_deviceClient.get());
}
// The pointer refers to a member of the client, so it must not be kept longer than the client.
// Null means that there is no client.
CMusicDB* musicDB(CAppState& app) {
    return app.m_deviceClient ? &app.m_deviceClient->GetMusicDB() : nullptr;
}
// The key stored in the tree item is the bridge to its CNodeRecord in the song manager. A null
// item gives -1.
int nodeKeyOf(HTREEITEM item) {
    return item ? item->data(TREE_ROLE_NODE).toInt() : -1;
}
// Both roles get the same picture, so a node does not change its image when it is selected. A null
// item is accepted, which lets callers pass node handles that may not exist yet.
void setNodeImage(HTREEITEM item, int image) {
    if (!item) return;
    item->setData(image, TREE_ROLE_IMAGE);
    item->setData(image, TREE_ROLE_SELECTED_IMAGE);
}
std::time_t nowSeconds() {
    return static_cast<std::time_t>(shellhost::CurrentTime());
}
std::vector<QString> toQ(const std::vector<std::u16string>& texts) {
    std::vector<QString> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        out.push_back(qs(t));
    return out;
}

}  // namespace

// ---- Tree building ---------------------------------------------------------------------------

HTREEITEM CMediaLibraryWnd::InsertNode(HTREEITEM parent, const std::u16string& name, int image,
                                       int type, int id) {
    // The record is entered first because the tree item needs its key; the item is then written
    // back into the record, so each leads to the other. Without a song manager the node still
    // appears, but with key -1 and no record, and OnTreeSelChanged ignores a selection that has no
    // record.
    if (!m_pTree) return nullptr;
    int key = -1;
    CNodeRecord* record = nullptr;
    if (CSongManager* songs = GetSongModel()) {
        auto rec = std::make_unique<CNodeRecord>();
        rec->m_nType = type;
        rec->m_nID = id;
        rec->m_strName = name;
        record = rec.get();
        key = songs->AddNodeRecord(std::move(rec));
    }
    const QModelIndex index = m_pTree->InsertItem(qs(NodeText(name)), image, image, key,
                                                  parent ? parent->index() : QModelIndex());
    HTREEITEM item = m_pTree->Model().itemFromIndex(index);
    if (item) {
        QFont font = item->font();
        font.setBold(false);
        item->setFont(font);
    }
    if (record) record->m_hItem = item;
    return item;
}

// The record is still owned by the song manager and goes when DeleteChildNodes removes the node,
// so the pointer is for use at once. Null covers a missing item, a missing song manager and an
// unknown key alike.
CNodeRecord* CMediaLibraryWnd::NodeRecordOf(HTREEITEM item) {
    CSongManager* songs = GetSongModel();
    if (!item || !songs) return nullptr;
    return songs->GetNodeRecord(nodeKeyOf(item));
}

HTREEITEM CMediaLibraryWnd::CaretItem() {
    if (!m_pTree) return nullptr;
    return m_pTree->Model().itemFromIndex(m_pTree->currentIndex());
}

// Works from the bottom up: a child's own children go before the child, and the last row goes
// first, so the remaining row numbers do not shift. The parent itself stays.
void CMediaLibraryWnd::DeleteChildNodes(HTREEITEM parent) {
    if (!parent || !m_pTree) return;
    CSongManager* songs = GetSongModel();
    m_bRebuildingTree = 1;
    while (parent->rowCount() > 0) {
        HTREEITEM child = parent->child(parent->rowCount() - 1);
        DeleteChildNodes(child);
        // The key is read from the item, so the record has to go before removeRow deletes that
        // item; afterwards the key could not be found any more.
        if (songs) songs->RemoveNodeRecord(nodeKeyOf(child));
        if (m_hShownNode == child) m_hShownNode = nullptr;
        parent->removeRow(parent->rowCount() - 1);
        // Removing a row can move the tree's current item, so the shown node is read again from
        // the caret instead of keeping a handle to a deleted item.
        m_hShownNode = CaretItem();
    }
    m_bRebuildingTree = 0;
}

// May be called again: each node is made only while its handle is null. The number after the image
// is the node type that OnTreeSelChanged switches on, and the last one is the id. The five rating
// nodes share type 6 and differ by id: i = 2 takes string 133 and id 2, which FillBySQL later gets
// as the rating index.
void CMediaLibraryWnd::BuildLibraryNodes() {
    if (!m_pTree) return;
    if (!m_hLibraryNode) m_hLibraryNode = InsertNode(nullptr, str(124), 2, 1, 0);
    if (!m_hMostPlayedNode) m_hMostPlayedNode = InsertNode(nullptr, str(126), 4, 3, 0);
    if (!m_hRecentlyPlayedNode) m_hRecentlyPlayedNode = InsertNode(nullptr, str(127), 4, 4, 0);
    if (!m_hRatingsNode) {
        m_hRatingsNode = InsertNode(nullptr, str(128), 4, 5, 0);
        for (int i = 0; i < 5; ++i)
            InsertNode(m_hRatingsNode, str(131 + static_cast<UINT>(i)), 21, 6, i);
    }
    if (!m_hDeviceNode) m_hDeviceNode = InsertNode(nullptr, str(129), 12, 7, 0);
    if (m_hRatingsNode) m_pTree->expand(m_hRatingsNode->index());
}

void CMediaLibraryWnd::AddCDDriveNodes() {
    IPlaybackEngine* engine = m_app.m_audioEngine.get();
    if (!engine || !m_pTree) return;
    std::vector<CCDDriveInfo*> drives;
    for (int i = 0; i < 26; ++i)
        if (CCDDriveInfo* d = engine->GetCDDrive(i)) drives.push_back(d);
    // The engine's index order need not follow the letters, so the drives are sorted by letter
    // before their nodes are made.
    std::sort(drives.begin(), drives.end(),
              [](auto* a, auto* b) { return a->m_chLetter < b->m_chLetter; });
    for (CCDDriveInfo* d : drives) {
        // The node table holds drives 0 to 19.
        if (d->m_nDrive < 0 || d->m_nDrive >= static_cast<int>(m_hCDDriveNodes.size())) continue;
        // A drive that has its node already is passed over, so a second call adds just the new
        // drives, after the nodes that are there.
        if (m_hCDDriveNodes[d->m_nDrive]) continue;
        m_hCDDriveNodes[d->m_nDrive] =
            InsertNode(nullptr, DriveNodeText(str(130), d->m_chLetter), 13, 12, d->m_nDrive);
    }
}

// The page exists in the Korean interface alone. ArrangeForView tests the same language before it
// shows the page for type 13, so the two conditions have to stay alike.
void CMediaLibraryWnd::AddIntroNode() {
    if (m_hIntroNode || !m_pTree) return;
    if (GetUILanguage() != u"kor") return;
    m_hIntroNode = InsertNode(nullptr, str(639), 15, 13, 0);
}

// Appends under the library node without clearing it, so the old children must be gone before a
// second call or the playlists would appear twice. RefreshDevicePlaylists, in contrast, clears its
// node itself.
void CMediaLibraryWnd::RefreshLocalPlaylists() {
    CMusicDB* db = musicDB(m_app);
    if (!db || !m_hLibraryNode) return;
    PlaylistList lists;
    db->GetPlaylists(lists, 1);
    if (lists.empty()) return;  // no child: the node shows no expander
    for (auto& p : lists)
        if (p)
            InsertNode(m_hLibraryNode, p->m_strPlaylistName, 6, 2,
                       static_cast<int>(p->m_nPlaylistID));
    m_pTree->expand(m_hLibraryNode->index());
    // The order now shown is written back, so the stored order matches the tree from here on. The
    // marks come last because they are worked out from the nodes just inserted.
    SavePlaylistOrder(1);
    UpdatePlaylistSyncMarks();
}

// Of the four texts the client fills in, the product name alone is used, as "caption - product".
// With connected at 0, or without a client, the node returns to its plain caption.
void CMediaLibraryWnd::UpdateDeviceCaption(int connected) {
    if (!m_hDeviceNode) return;
    std::u16string text = str(129);
    if (connected && m_app.m_deviceClient) {
        std::u16string firmware, language, mode, product;
        m_app.m_deviceClient->GetFirmwareVersion(firmware, language, mode, product);
        text = qs(text).append(u" - ").append(qs(product)).toStdU16String();
    }
    m_hDeviceNode->setText(qs(NodeText(text)));
}

// Makes the two nodes under the player if they are missing. It has to run before
// RefreshDevicePlaylists, which returns without filling anything while the playlists node is null.
void CMediaLibraryWnd::InsertDeviceNodes() {
    if (!m_hDeviceNode) return;
    if (!m_hDevicePlaylistsNode)
        m_hDevicePlaylistsNode = InsertNode(m_hDeviceNode, str(124), 2, 8, 0);
    if (!m_hTransferNode) m_hTransferNode = InsertNode(m_hDeviceNode, str(144), 12, 10, 0);
    m_pTree->expand(m_hDeviceNode->index());
    UpdatePlaylistSyncMarks();
}

void CMediaLibraryWnd::RefreshDevicePlaylists() {
    m_app.SetStatusText(457);
    if (!m_hDevicePlaylistsNode) return;
    // The old nodes go before the database is asked, so a player without playlists, or a missing
    // database, leaves the node empty rather than showing the former list.
    DeleteChildNodes(m_hDevicePlaylistsNode);
    CMusicDB* db = musicDB(m_app);
    if (!db) return;
    PlaylistList device;
    db->GetPlaylists(device, 4);
    if (device.empty()) return;
    // Holds indices into the device list, at first in the database's own order. Sync mode 1, the
    // manual mode, keeps that order; in the other modes OrderDevicePlaylists works out a new one
    // from the device's and the library's names.
    std::vector<std::size_t> order(device.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    if (m_app.m_option.m_nSyncMode != 1) {
        PlaylistList local;
        db->GetPlaylists(local, 1);
        std::vector<std::u16string> deviceNames, localNames;
        for (auto& p : device)
            deviceNames.push_back(p->m_strPlaylistName);
        for (auto& p : local)
            localNames.push_back(p->m_strPlaylistName);
        order = OrderDevicePlaylists(deviceNames, localNames);
    }
    for (std::size_t i : order)
        InsertNode(m_hDevicePlaylistsNode, device[i]->m_strPlaylistName, 7, 9,
                   static_cast<int>(device[i]->m_nPlaylistID));
    m_pTree->expand(m_hDevicePlaylistsNode->index());
    UpdatePlaylistSyncMarks();
}

void CMediaLibraryWnd::SelectDeviceNode() {
    if (m_hDeviceNode && m_pTree) m_pTree->setCurrentIndex(m_hDeviceNode->index());
}

// Has to learn whether the list shows something of the player before the nodes are deleted,
// because deleting them can move the caret elsewhere.
void CMediaLibraryWnd::RemoveDeviceNodes() {
    // A player that went leaves nothing to show under its node: the list shows the library's
    // songs instead, and the menus and buttons offer that list's commands at once.
    bool showedPlayer = false;
    // Climbs from the caret to the root, so the player's node itself, its two children and the
    // playlists below them all count as showing the player.
    for (HTREEITEM item = CaretItem(); item && m_hDeviceNode; item = item->parent())
        if (item == m_hDeviceNode) showedPlayer = true;
    if (m_hDeviceNode) DeleteChildNodes(m_hDeviceNode);
    // DeleteChildNodes has deleted both items, so the handles are dropped. InsertDeviceNodes makes
    // the nodes again only when these are null.
    m_hDevicePlaylistsNode = nullptr;
    m_hTransferNode = nullptr;
    UpdateDeviceCaption(0);
    if (showedPlayer && m_hLibraryNode) {
        ShowNodeInList(m_hLibraryNode);
        UpdateZoneStates();
    }
}

void CMediaLibraryWnd::UpdateCDDriveNode(int driveIndex, int album) {
    // The seam's form: 0 goes back to the drive's own text; otherwise the look-up's album.
    if (!album) {
        UpdateCDDriveNode(driveIndex, static_cast<const char16_t*>(nullptr));
        return;
    }
    CCDDriveInfo* drive =
        m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(driveIndex) : nullptr;
    const std::u16string title = drive ? drive->m_strAlbum : std::u16string();
    UpdateCDDriveNode(driveIndex, title.c_str());
}

// A drive outside the node table, or one without a node, is passed over. The letter stays '?' if
// the engine no longer knows the drive, so the node still gets a text.
void CMediaLibraryWnd::UpdateCDDriveNode(int driveIndex, const char16_t* title) {
    if (driveIndex < 0 || driveIndex >= static_cast<int>(m_hCDDriveNodes.size())) return;
    HTREEITEM node = m_hCDDriveNodes[driveIndex];
    if (!node) return;
    shellhost::WaitCursor wait;
    char16_t letter = u'?';
    if (CCDDriveInfo* drive =
            m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(driveIndex) : nullptr)
        letter = drive->m_chLetter;
    node->setText(qs(CDNodeTitle(title, letter)));
}

// Reads the playlist names under both parents, lets ComputeSyncMarks decide an image for each, and
// puts the images back by position. It needs the nodes in place, so the methods that insert
// playlist or device nodes call it at their end.
void CMediaLibraryWnd::UpdatePlaylistSyncMarks() {
    const bool manual = m_app.m_option.m_nSyncMode == 1;
    // The all-songs mode counts only when syncing is automatic: with sync mode 1 this is false,
    // whatever m_nAutoMode holds.
    const bool allSongs = !manual && m_app.m_option.m_nAutoMode == 0;
    const std::set<std::int32_t> syncIds = ParseSyncList(m_app.m_option.m_strSyncList);
    std::vector<std::int32_t> localIds;
    std::vector<std::u16string> localNames, deviceNames;
    std::vector<HTREEITEM> localItems, deviceItems;
    // Fills items, names and ids in step, one entry for each child, so index i means the same node
    // in all of them. A node without a record still gets its entry, with the item's text as name
    // and 0 as id; leaving it out would shift the images of the nodes after it.
    auto collect = [&](HTREEITEM parent, std::vector<HTREEITEM>& items,
                       std::vector<std::u16string>& names, std::vector<std::int32_t>* ids) {
        if (!parent) return;
        for (int i = 0; i < parent->rowCount(); ++i) {
            HTREEITEM child = parent->child(i);
            CNodeRecord* rec = NodeRecordOf(child);
            items.push_back(child);
            names.push_back(rec ? rec->m_strName : child->text().toStdU16String());
            if (ids) ids->push_back(rec ? rec->m_nID : 0);
        }
    };
    collect(m_hLibraryNode, localItems, localNames, &localIds);
    collect(m_hDevicePlaylistsNode, deviceItems, deviceNames, nullptr);
    const SyncMarks marks =
        ComputeSyncMarks(manual, allSongs, syncIds, localIds, localNames, deviceNames);
    // ComputeSyncMarks must return as many images as it was given names, since they are matched by
    // index alone.
    for (std::size_t i = 0; i < localItems.size(); ++i)
        setNodeImage(localItems[i], marks.localImages[i]);
    for (std::size_t i = 0; i < deviceItems.size(); ++i)
        setNodeImage(deviceItems[i], marks.deviceImages[i]);
    setNodeImage(m_hLibraryNode, marks.rootImage);
    setNodeImage(m_hDevicePlaylistsNode, marks.rootImage);
    if (m_pTree) m_pTree->UpdateScrollBarsAndRedraw();
}

// ---- View switching ----------------------------------------------------------------------------

void CMediaLibraryWnd::OnTreeSelChanged(const QModelIndex& index) {
    // While rows are being dragged, the caret can pass over nodes without the list changing under
    // the drag.
    if (!m_pTree || m_bListDragging) return;
    HTREEITEM item = m_pTree->Model().itemFromIndex(index);
    CNodeRecord* record = NodeRecordOf(item);
    if (!record) return;
    shellhost::WaitCursor wait;
    // A changed order must be saved here, while the list still holds the old playlist's rows and
    // m_nViewID still names it. SetupColumns empties the list and the line after it replaces the
    // id.
    if (!m_bRebuildingTree && m_bOrderChanged) SavePlaylistItemOrder();
    const int type = record->m_nType;
    // Saves the former view's column layout, empties the list and sets m_nViewType. It comes
    // before any filling because the row texts are built for m_nViewType.
    SetupColumns(type);
    m_nViewID = record->m_nID;
    // Sorting is turned on for each view first; the branch for a disc of kind 2 turns it off again
    // further down.
    if (m_pList) m_pList->EnableHeaderSort(1);
    // The box searches the whole library, and a node shown ends its results: its text would
    // name a search the list no longer shows. A node shown again keeps what is being typed.
    if (m_bSearchResultShown || item != m_hShownNode) m_editSearch.clear();
    m_bSearchResultShown = 0;
    auto setActive = [&](bool active) {
        if (m_pList) m_pList->SetActive(active ? 1 : 0);
    };
    // Looks the playlist up by name and lets the id found win over the one in the record; 0 means
    // not found and falls back to the record. The result goes into m_nViewID, which
    // RefreshCurrentView and AddMusicFilesToPlaylist later rely on.
    auto playlistID = [&](int sourceType) {
        CMusicDB* db = musicDB(m_app);
        const std::uint32_t found = db ? db->FindPlaylistID(record->m_strName, sourceType) : 0;
        return found ? static_cast<int>(found) : record->m_nID;
    };
    switch (type) {
        case 1:
            setActive(true);
            FillBySource(1, 0);
            break;
        case 2:
            setActive(true);
            m_nViewID = playlistID(1);
            FillPlaylist(m_nViewID, 1);
            break;
        case 3:
        case 4:
            setActive(true);
            FillBySQL(type, 0);
            break;
        case 5:
            setActive(false);
            break;
        case 6:
            setActive(true);
            FillBySQL(6, record->m_nID);
            break;
        case 7:
            setActive(ViewRowsActive(7));
            break;
        case 8:
            setActive(ViewRowsActive(8));
            FillDeviceSongs();
            break;
        case 9:
            setActive(ViewRowsActive(9));
            m_nViewID = playlistID(4);
            FillPlaylist(m_nViewID, 4);
            break;
        case 10:
            setActive(ViewRowsActive(10));
            FillTransferView();
            break;
        case 12: {
            setActive(true);
            CCDDriveInfo* drive =
                m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(record->m_nID) : nullptr;
            if (!drive) break;
            // The disc kind decides where the songs come from. Kind 1 lists files, collected as
            // source type 2, without check boxes; kind 2 lists tracks, source type 3, with check
            // boxes and without sorting. Any other kind leaves the list empty and gives the
            // transfer bar node id -1.
            if (drive->m_nDiscKind == 1) {
                if (m_pList) m_pList->SetCheckBoxes(false);
                if (m_pTransferBar) m_pTransferBar->SetNodeID(record->m_nID);
                FillBySource(2, drive->m_chLetter);
                if (drive->m_bDiscReady == 1) {
                    const std::u16string label = CDeviceClient::GetCDVolumeLabel(drive->m_chLetter);
                    if (!label.empty()) item->setText(qs(DriveNodeText(label, drive->m_chLetter)));
                    // The disc is read into the library once. The engine lets go of the drive
                    // first, then the crawl is started. The flag is set only if the crawl was
                    // accepted and the disc has a volume label; otherwise the next showing of this
                    // node tries again.
                    if (drive->m_bDataCDCrawled == 0) {
                        if (auto* engine = dynamic_cast<CAudioEngine*>(m_app.m_audioEngine.get()))
                            engine->ReleaseCD(drive->m_nDrive);
                        CDeviceClient* client = deviceClient(m_app);
                        if (client && client->CrawlDataCD(drive->m_chLetter) == 1 &&
                            !CDeviceClient::GetCDVolumeLabel(drive->m_chLetter).empty())
                            drive->m_bDataCDCrawled = 1;
                    }
                }
            } else if (drive->m_nDiscKind == 2) {
                if (m_pList) {
                    m_pList->EnableHeaderSort(0);
                    m_pList->SetCheckBoxes(true);
                }
                if (m_pTransferBar) m_pTransferBar->SetNodeID(record->m_nID);
                FillBySource(3, drive->m_chLetter);
            } else if (m_pTransferBar) {
                m_pTransferBar->SetNodeID(-1);
            }
            break;
        }
        default:
            break;
    }
    // SetupColumns emptied the row map and the fill methods called here add rows without entering
    // them in it, so the map is built once the list is complete. The summary text likewise counts
    // the finished rows.
    RebuildSongRowMap();
    UpdateInfoText();
    ArrangeForView(type);
    // Set near the end because the test on the search box above compares the new node with the one
    // shown before.
    m_hShownNode = item;
    if (m_pList) m_pList->UpdateScrollBarsAndRedraw();
}

void CMediaLibraryWnd::ShowNodeInList(HTREEITEM item) {
    if (!m_pTree || !item) return;
    // A new caret shows its node; the caret's own node is shown again only when the list holds
    // something else.
    if (CaretItem() != item) m_pTree->setCurrentIndex(item->index());
    // If the new caret has already led to OnTreeSelChanged, the shown node equals the item by now
    // and the list is not filled a second time.
    if (m_bSearchResultShown || m_hShownNode != item) OnTreeSelChanged(item->index());
}

// Tells whether the list's rows are drawn active. View 10 turns grey during a transfer, views 7 to
// 9 while the player takes no writes. The other views stay active, and without a link all of them
// do.
bool CMediaLibraryWnd::ViewRowsActive(int view) {
    IDeviceLink* link = m_app.m_deviceClient.get();
    if (view == 10) return !(link && link->IsTransferRunning() == 1);
    // The sync mode is not drawn: the automatic mode's rows are played and looked at as any
    // others. A grey player is one whose songs cannot be changed now.
    if (view >= 7 && view <= 9) return !(link && link->PlayerTakesNoWrites());
    return true;
}

// Rebuilds the list's header for a view and leaves the list empty, ready for one of the fill
// methods. Without a list only the view type is noted.
void CMediaLibraryWnd::SetupColumns(int view) {
    if (!m_pList) {
        m_nViewType = view;
        return;
    }
    // m_nViewType still names the view being left, so its layout is stored under the right number.
    // This must come before the columns are removed, or there would be no widths or order to save.
    SaveColumnLayout(m_nViewType);
    m_pList->setUpdatesEnabled(false);
    m_pList->Model().RemoveAllColumns();
    ClearList();
    if (view == 10) {
        CSongManager* songs = GetSongModel();
        // Songs not sent stay listed, with their reasons (as in FillTransferView).
        if (songs && !songs->HasPendingTransfers() && !songs->HasFailedTransfers())
            songs->ReleaseAllTransferlistItems();
    }
    const auto& columns = ViewColumns(view);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        static const int formats[] = {HDF_LEFT, HDF_RIGHT, HDF_CENTER};
        m_pList->InsertColumn(static_cast<int>(i), qs(str(columns[i].stringId)),
                              formats[columns[i].align], columns[i].width);
    }
    m_pList->RefreshHeaderOrder();
    m_pList->SetCheckBoxes(ViewHasCheckBoxes(view));
    for (int c : NoSortColumns(view))
        m_pList->AddNoSortColumn(c);
    for (int c : DropDownColumns(view))
        m_pList->AddDropDownColumn(c);
    if (!columns.empty()) {
        std::vector<int> orders(columns.size()), widths(columns.size());
        // orders[i] names the column that stands at position i. With orders 2, 0, 1 the first step
        // moves column 2 to the front, and the next two find columns 0 and 1 in place already.
        // Going from left to right keeps the finished positions, since each move shifts only
        // columns at or after i.
        if (LoadColumnLayout(view, orders.data(), widths.data())) {
            QHeaderView* header = m_pList->horizontalHeader();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const int visual = header->visualIndex(orders[i]);
                // visualIndex gives -1 for a column the header does not have, so a stored layout
                // that names such a column loses that entry and no more.
                if (visual < 0) continue;
                if (visual != static_cast<int>(i)) header->moveSection(visual, static_cast<int>(i));
                // The width stored at this position is the width of the column shown there.
                header->resizeSection(orders[i], widths[i]);
            }
        }
    }
    m_nViewType = view;
    m_pList->setUpdatesEnabled(true);
}

namespace {

// Whether a view has the transfer strip under its list (the library's views show their summary
// line in it).
bool ViewShowsTransferBar(int view, bool connected) {
    // Views 1 to 10 and 12 have the strip, except that view 7 has it only with a player connected.
    // View 7 therefore gives false without a player and true with one, while view 11 gives false
    // either way.
    if (view < 1 || view > 13 || view == 11 || view == 13) return false;
    return view != 7 || connected;
}

}  // namespace

// The transfer bar learns the view first, since ShowTransferBar refreshes its contents. Strip and
// page are decided separately; ShowIntroView hides the strip once more for itself, because
// HideTransferStrip does nothing while a player is connected.
void CMediaLibraryWnd::ArrangeForView(int view) {
    if (m_pTransferBar) m_pTransferBar->SetViewType(view);
    const bool connected = m_app.m_deviceClient && m_app.m_deviceClient->IsAnyConnected();
    if (ViewShowsTransferBar(view, connected))
        ShowTransferBar();
    else
        HideTransferStrip();
    if (GetUILanguage() == u"kor" && view == 13)
        ShowIntroView();
    else
        ShowListView();
}

void CMediaLibraryWnd::HideTransferBar() {
    // The player went: a view that keeps its strip without one (the library's own views, with
    // their summary line) keeps it; the others lose it.
    if (ViewShowsTransferBar(m_nViewType, false) &&
        !(m_app.m_deviceClient && m_app.m_deviceClient->IsAnyConnected())) {
        ShowTransferBar();
        return;
    }
    HideTransferStrip();
}

void CMediaLibraryWnd::HideTransferStrip() {
    // With a player connected the strip stays, so a caller that wants it gone regardless has to
    // hide it directly, as ShowIntroView does.
    if (m_app.m_deviceClient && m_app.m_deviceClient->IsAnyConnected()) return;
    if (!m_pTransferBar) return;
    m_pTransferBar->hide();
    if (m_pList && m_pList->isVisible()) PlaceList(false);
}

void CMediaLibraryWnd::ShowTransferBar() {
    if (!m_pTransferBar) return;
    // The list is placed anew for the strip before the strip appears, and the capacity is brought
    // up to date before the first paint.
    PlaceList(true);
    if (m_nViewType != 13) m_pTransferBar->UpdateCapacity();
    m_pTransferBar->show();
    m_pTransferBar->Redraw();
}

void CMediaLibraryWnd::ShowIntroView() {
    if (m_pList) m_pList->HideWithScrollBars();
    if (m_pTransferBar) m_pTransferBar->hide();
    // The page takes the list's pane (it has none of its own until it is shown).
    if (m_pIntroBrowser) {
        m_pIntroBrowser->setGeometry(m_rcListPane);
        m_pIntroBrowser->show();
        m_pIntroBrowser->raise();
    }
}

void CMediaLibraryWnd::ShowListView() {
    // The page shrinks to nothing: it would cover the list.
    if (m_pIntroBrowser) m_pIntroBrowser->setGeometry(0, 0, 0, 0);
    // The list is not shown while this window itself is hidden.
    if (m_pList && !m_pList->isVisible() && isVisible()) m_pList->ShowWithScrollBars();
}

// ---- Filling
// -------------------------------------------------------------------------------------

void CMediaLibraryWnd::ClearList() {
    // The rows hold only keys into the entries released here, and both maps hold row numbers, so
    // the four are dropped together. Keeping one of them would leave keys or row numbers that lead
    // nowhere.
    if (CSongManager* songs = GetSongModel()) songs->ReleaseListEntries();
    if (m_pList) m_pList->DeleteAllItems();
    m_mapSongRows.clear();
    m_mapTransferRows.clear();
}

// Takes the entries over: each one with a song becomes a row, the rest are freed by the clear at
// the end. Returns the number of rows now in the list, not the number added. The song row map is
// left to the caller.
int CMediaLibraryWnd::AppendEntries(std::vector<std::unique_ptr<CSongListEntry>>& entries) {
    if (!m_pList) return 0;
    CSkinListModel& model = m_pList->Model();
    // Many rows go in with one model reset; a few (a refresh) as plain insertions, so that the
    // view keeps what it has laid out.
    const bool bulk = entries.size() > 64;
    if (bulk) {
        model.BeginBulk();
        model.Reserve(static_cast<std::size_t>(model.rowCount()) + entries.size());
    }
    for (auto& e : entries)
        if (e && e->m_pSong) AddEntryRow(e.release());
    if (bulk) model.EndBulk();
    entries.clear();
    return m_pList->GetItemCount();
}

// Adds the songs found by the view's query to the list. Without a database or a query for this
// view nothing changes, and the present row count is returned.
int CMediaLibraryWnd::FillBySQL(int view, int ratingIndex) {
    CMusicDB* db = musicDB(m_app);
    const std::u16string sql = ViewQuery(view, ratingIndex);
    if (!db || sql.empty() || !m_pList) return m_pList ? m_pList->GetItemCount() : 0;
    shellhost::WaitCursor wait;
    SongEntryList entries;
    db->GetSongIDsBySQL(sql, entries);
    return AppendEntries(entries);
}

// Adds the model's songs of one source type, and for discs of one drive letter, as rows. Only
// source type 3 looks up the drive and brings in check marks and rip states.
int CMediaLibraryWnd::FillBySource(int sourceType, char16_t driveLetter) {
    CSongManager* songs = GetSongModel();
    if (!songs || !m_pList) return 0;
    shellhost::WaitCursor wait;
    CSongManager::SongPointers found;
    songs->CollectSongsBySource(found, sourceType, driveLetter);
    const int ripDrive = m_app.m_audioEngine ? m_app.m_audioEngine->GetRipDrive() : -1;
    // -1 means that no drive is being ripped, so the track items that carry the rip states are not
    // needed any more.
    if (ripDrive == -1) songs->ReleaseCDTrackItems();
    CCDDriveInfo* drive = nullptr;
    if (sourceType == 3 && m_app.m_audioEngine)
        drive = m_app.m_audioEngine->GetCDDrive(m_app.m_audioEngine->GetCDDriveIndex(driveLetter));
    const bool ripping = drive && ripDrive == drive->m_nDrive;
    CSkinListModel& model = m_pList->Model();
    model.BeginBulk();
    model.Reserve(static_cast<std::size_t>(model.rowCount()) + found.size());
    for (auto& [id, song] : found) {
        const int row = AddEntryRow(songs->NewListEntry(id, 0).release());
        if (row < 0 || !drive) continue;
        // Checked tracks are stored as row numbers, and GetCDTrackItem counts from 1: row 0 asks
        // for item 1. Both hold only if the tracks start at the list's first row, so the list has
        // to be empty before a disc is filled in.
        if (drive->m_setCheckedTracks.count(row)) m_pList->Model().Row(row)->state = 2;
        if (ripping)
            if (CCDTrackItem* track = songs->GetCDTrackItem(row + 1))
                m_pList->SetItemText(row, 6, qs(RipStateText(track->m_nState)));
    }
    model.EndBulk();
    if (drive) UpdateCDCheckAll();
    // The list stays inactive while this drive is being ripped.
    if (ripping) m_pList->SetActive(0);
    m_pList->UpdateScrollBarsAndRedraw();
    return m_pList->GetItemCount();
}

int CMediaLibraryWnd::FillPlaylist(int playlistID, int sourceType) {
    CMusicDB* db = musicDB(m_app);
    if (!db || !m_pList) return 0;
    shellhost::WaitCursor wait;
    SongEntryList entries;
    // The last argument is 1 for a playlist of the library and 0 for one of the player.
    // RefreshCurrentView makes the same choice from the node type and must agree with it.
    db->GetPlaylistSongs(static_cast<std::uint32_t>(playlistID), entries, sourceType == 1 ? 1 : 0);
    return AppendEntries(entries);
}

int CMediaLibraryWnd::FillDeviceSongs() {
    CMusicDB* db = musicDB(m_app);
    if (!db || !m_pList) return 0;
    shellhost::WaitCursor wait;
    SongEntryList entries;
    db->GetSongsBySourceType(entries);
    return AppendEntries(entries);
}

int CMediaLibraryWnd::FillTransferView() {
    CSongManager* songs = GetSongModel();
    if (!songs || !m_pList) return 0;
    // A list whose every song was sent is done with; one that names songs not sent stays, with
    // their reasons, until the next send.
    if (!songs->HasPendingTransfers() && !songs->HasFailedTransfers()) {
        songs->ReleaseAllTransferlistItems();
        return m_pList->GetItemCount();
    }
    CSongManager::EntryPointers items;
    // The entries stay with the song manager, and their rows carry transfer keys instead of list
    // entry keys. Code that reads a row's key in view 10 therefore has to ask GetTransferItem, as
    // UpdateInfoText and RowSongs do.
    songs->CopyTransferItemsTo(items);
    CSkinListModel& model = m_pList->Model();
    model.BeginBulk();
    for (auto& [key, entry] : items)
        AddTransferRow(entry, static_cast<int>(key));
    model.EndBulk();
    // FindTransferRow searches this map, so it has to be built before the song now being sent can
    // be scrolled into view.
    RebuildTransferRowMap();
    const int current = FindTransferRow(songs->GetCurrentTransferIndex());
    if (current >= 0) m_pList->scrollTo(m_pList->model()->index(current, 0));
    return m_pList->GetItemCount();
}

// ---- Refreshing
// ----------------------------------------------------------------------------------

void CMediaLibraryWnd::RefreshCurrentView() {
    // Adds what the shown view lacks and leaves its present rows alone: the view's songs are
    // collected, the song manager works out which of them are missing, and those are appended.
    // Rows whose songs are gone are not removed. It does nothing while search results are shown or
    // the caret is on another node, since the list would then not match the node.
    CSongManager* songs = GetSongModel();
    if (!songs || !m_pList || !m_hShownNode || CaretItem() != m_hShownNode || m_bSearchResultShown)
        return;
    CNodeRecord* record = NodeRecordOf(m_hShownNode);
    if (!record) return;
    // The collection from an earlier refresh has to go first, or its songs would be taken as
    // belonging to this view.
    songs->ClearPlaylistEntries();
    CMusicDB* db = musicDB(m_app);
    auto addEntries = [&](SongEntryList& list) {
        for (auto& e : list)
            if (e && e->m_pSong)
                songs->AddPlaylistEntry(static_cast<std::uint32_t>(e->m_pSong->m_nSongID),
                                        e->m_nValue);
    };
    auto bySource = [&](int sourceType, char16_t letter) {
        // The songs CollectSongsBySource would give, entered without a map of their own.
        const bool disc = sourceType == 2 || sourceType == 3;
        for (auto& [id, song] : songs->GetSongMap()) {
            if (!song || song->m_nSourceType != sourceType) continue;
            if (disc && (song->m_strPath.empty() || song->m_strPath[0] != letter)) continue;
            songs->AddPlaylistEntry(id, 0);
        }
    };
    SongEntryList list;
    switch (record->m_nType) {
        case 1:
            bySource(1, 0);
            break;
        case 2:
        case 9:
            // Uses m_nViewID, the id OnTreeSelChanged looked up by name, rather than the record's
            // own, so the refresh reads the same playlist the list was filled from.
            if (db)
                db->GetPlaylistSongs(static_cast<std::uint32_t>(m_nViewID), list,
                                     record->m_nType == 2 ? 1 : 0);
            addEntries(list);
            break;
        case 3:
        case 4:
        case 6:
            if (db) db->GetSongIDsBySQL(ViewQuery(record->m_nType, record->m_nID), list);
            addEntries(list);
            break;
        case 8:
            if (db) db->GetSongsBySourceType(list);
            addEntries(list);
            break;
        case 10:
            break;
        case 12: {
            CCDDriveInfo* drive =
                m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(record->m_nID) : nullptr;
            if (drive && drive->m_nDiscKind == 1) bySource(2, drive->m_chLetter);
            if (drive && drive->m_nDiscKind == 2) bySource(3, drive->m_chLetter);
            break;
        }
        case 7:
            return;
        default:
            break;
    }
    songs->CollectMissingPlaylistEntries();
    SongEntryList missing;
    // An id whose song the model does not hold yet is left out, since a row needs the song for its
    // texts. A later refresh can add it.
    for (auto [id, value] : songs->GetMissingPlaylistEntries())
        if (songs->GetSongItemByID(id)) missing.push_back(songs->NewListEntry(id, value));
    const int before = m_pList->GetItemCount();
    if (!missing.empty()) AppendEntries(missing);
    // Rows were only appended: the row map takes the new ones.
    for (int row = before; row < m_pList->GetItemCount(); ++row) {
        CSongListEntry* e = songs->GetListEntry(m_pList->GetItemData(row));
        if (e && e->m_pSong)
            m_mapSongRows.emplace(static_cast<std::uint32_t>(e->m_pSong->m_nSongID), row);
    }
    UpdateInfoText();
    m_pList->setUpdatesEnabled(true);
    m_pList->TraceNextPaint("Song list drawn");
    m_pList->UpdateScrollBarsAndRedraw();
}

void CMediaLibraryWnd::RefreshCDTrackView(int driveIndex) {
    if (driveIndex < 0 || driveIndex >= static_cast<int>(m_hCDDriveNodes.size())) return;
    // A drive without a node has a null handle, and with no node shown the other side would be
    // null too. Testing m_hShownNode first keeps the two nulls from counting as a match.
    if (!m_hShownNode || m_hShownNode != m_hCDDriveNodes[driveIndex]) return;
    shellhost::WaitCursor wait;
    CCDDriveInfo* drive =
        m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(driveIndex) : nullptr;
    if (!drive) return;
    // Empties the list as well as resetting its columns, which FillBySource needs in order to
    // match rows with tracks.
    SetupColumns(12);
    FillBySource(3, drive->m_chLetter);
    if (m_pList) m_pList->UpdateScrollBarsAndRedraw();
    UpdateInfoText();
}

// Empties the list if this drive's node is shown. The columns, the caret and the shown node stay
// as they are.
void CMediaLibraryWnd::RefreshIfCDShown(int driveIndex) {
    if (driveIndex < 0 || driveIndex >= static_cast<int>(m_hCDDriveNodes.size())) return;
    if (!m_hShownNode || m_hShownNode != m_hCDDriveNodes[driveIndex]) return;
    shellhost::WaitCursor wait;
    ClearList();
}

void CMediaLibraryWnd::OnDeviceSyncDone(int clear) {
    if (m_nViewType != 10 || !m_pList) return;
    if (clear) {
        // With clear set the list is just emptied. Otherwise it is filled only if it has no rows:
        // rows already there keep up through OnTransferItemState, and filling again would list the
        // songs twice.
        ClearList();
    } else if (m_pList->GetItemCount() == 0) {
        m_pList->SetActive(0);
        FillTransferView();
    }
}

// ---- Rows
// ----------------------------------------------------------------------------------------

int CMediaLibraryWnd::AddEntryRow(CSongListEntry* raw) {
    // Ownership is taken on the first line, so the entry is freed on the early return too. Callers
    // pass a released pointer and must not use it afterwards.
    std::unique_ptr<CSongListEntry> entry(raw);
    CSongManager* songs = GetSongModel();
    if (!entry || !entry->m_pSong || !m_pList || !songs) return -1;
    // The texts are made before the entry is moved into the song manager, because the local
    // pointer is empty after that.
    const std::vector<std::u16string> texts =
        SongRowTexts(*entry->m_pSong, m_nViewType, nowSeconds());
    const std::int32_t key = songs->AddListEntry(std::move(entry));
    return m_pList->InsertRow(-1, key, toQ(texts));
}

int CMediaLibraryWnd::InsertSongRow(CSongListEntry* entry, int position, int key) {
    // The entry is only read here; the key must belong to an entry the song manager already holds.
    // A negative position appends and one past the end is refused: with 5 rows, position 5 is
    // accepted and 6 returns -1. The row map is not updated, so the caller has to rebuild it.
    if (!entry || !entry->m_pSong || !m_pList) return -1;
    if (position > m_pList->GetItemCount()) return -1;
    return m_pList->InsertRow(position < 0 ? -1 : position, key,
                              toQ(SongRowTexts(*entry->m_pSong, m_nViewType, nowSeconds())));
}

void CMediaLibraryWnd::InsertSongRow(CSongItem* song, int position, std::int32_t key) {
    if (!song || !m_pList || position > m_pList->GetItemCount()) return;
    m_pList->InsertRow(position < 0 ? -1 : position, key,
                       toQ(SongRowTexts(*song, m_nViewType, nowSeconds())));
}

int CMediaLibraryWnd::AddTransferRow(CSongListEntry* entry, int key) {
    if (!entry || !entry->m_pSong || !m_pList) return -1;
    // The texts are built for view 10 whatever view is set, because column 5 is then replaced by
    // the transfer state.
    std::vector<std::u16string> texts = SongRowTexts(*entry->m_pSong, 10, nowSeconds());
    texts[5] = TransferStateText(entry->m_nState, entry->m_nFailReason);
    // A state names its reason: the column shows it whole, inside the list (the Title column
    // gives up room for it).
    m_pList->FitColumnToText(5, qs(texts[5]), 2);
    return m_pList->InsertRow(-1, key, toQ(texts));
}

void CMediaLibraryWnd::RedrawRow(int row) {
    // Views 10 and 12 are left out because their rows hold state texts that were written in
    // afterwards, in column 5 and column 6. In view 10 the row's key would also not be a list
    // entry key.
    if (!m_pList || m_nViewType < 1 || m_nViewType > 9) return;
    CSongManager* songs = GetSongModel();
    CSongListEntry* entry = songs ? songs->GetListEntry(m_pList->GetItemData(row)) : nullptr;
    if (!entry || !entry->m_pSong) return;
    const std::vector<std::u16string> texts =
        SongRowTexts(*entry->m_pSong, m_nViewType, nowSeconds());
    for (int c = 0; c < static_cast<int>(texts.size()); ++c)
        m_pList->SetItemText(row, c, qs(texts[c]));
    m_pList->viewport()->update();
}

void CMediaLibraryWnd::RedrawSongRows(CSongItem* song) {
    if (!song || m_nViewType == 10 || m_nViewType == 12) return;
    // A playlist can hold the same song more than once, so one song id may lead to several rows.
    auto [first, last] = m_mapSongRows.equal_range(static_cast<std::uint32_t>(song->m_nSongID));
    for (auto it = first; it != last; ++it)
        RedrawRow(it->second);
}

void CMediaLibraryWnd::UpdateRowsForPath(CSongItem* song) {
    // Called when a song's tags were changed from its sheet. The rows with the same path are
    // found, the database gets the new tags, the row's own song takes them over, and the row is
    // redrawn. A path that no row shows leaves the database as it is.
    CSongManager* songs = GetSongModel();
    CMusicDB* db = musicDB(m_app);
    if (!song || !songs || !db || !m_pList) return;
    // A map by path is built because the sheet's song can be another object than the one behind a
    // row; the path is what the two have in common.
    std::multimap<std::u16string, int> rowsByPath;
    for (int row = 0; row < m_pList->GetItemCount(); ++row) {
        CSongListEntry* e = songs->GetListEntry(m_pList->GetItemData(row));
        if (e && e->m_pSong) rowsByPath.emplace(e->m_pSong->m_strPath, row);
    }
    const std::u16string path = song->m_strPath;
    auto [first, last] = rowsByPath.equal_range(path);
    std::vector<int> rows;
    for (auto it = first; it != last; ++it)
        rows.push_back(it->second);
    std::sort(rows.begin(), rows.end());
    for (int row : rows) {
        CSongListEntry* e = songs->GetListEntry(m_pList->GetItemData(row));
        if (!e || !e->m_pSong) continue;
        // Gives the id of a title, artist, album or genre and adds the text if it has none; 0 from
        // the look-up means not there. The two member pointers let one body serve all four tables.
        auto getOrAdd = [](std::uint32_t (CMusicDB::*get)(const std::u16string&),
                           std::uint32_t (CMusicDB::*add)(std::uint32_t, const std::u16string&),
                           CMusicDB& d, const std::u16string& text) {
            std::uint32_t id = (d.*get)(text);
            if (id == 0) id = (d.*add)(0, text);
            return id;
        };
        const std::uint32_t title =
            getOrAdd(&CMusicDB::GetTitleID, &CMusicDB::AddTitle, *db, song->m_strTitle);
        const std::uint32_t artist =
            getOrAdd(&CMusicDB::GetArtistID, &CMusicDB::AddArtist, *db, song->m_strArtist);
        const std::uint32_t album =
            getOrAdd(&CMusicDB::GetAlbumID, &CMusicDB::AddAlbum, *db, song->m_strAlbum);
        const std::uint32_t genre =
            getOrAdd(&CMusicDB::GetGenreID, &CMusicDB::AddGenre, *db, song->m_strGenre);
        // An id of 0 means that neither finding nor adding worked, and the song then keeps the id
        // it had.
        if (title) song->m_nTitleID = static_cast<std::int32_t>(title);
        if (artist) song->m_nArtistID = static_cast<std::int32_t>(artist);
        if (album) song->m_nAlbumID = static_cast<std::int32_t>(album);
        if (genre) song->m_nGenreID = static_cast<std::int32_t>(genre);
        if (db->UpdateSongTags(static_cast<std::uint32_t>(song->m_nSongID), title, song->m_strTitle,
                               artist, song->m_strArtist, album, song->m_strAlbum, genre,
                               song->m_strGenre, song->m_nTrackNumber, song->m_nYear) == 1) {
            // The row's song is changed only after the database took the update, so the list does
            // not show tags that were not stored. If both are the same object, there is nothing to
            // copy.
            CSongItem* target = e->m_pSong;
            if (target != song) {
                target->m_strTitle = song->m_strTitle;
                target->m_strArtist = song->m_strArtist;
                target->m_strAlbum = song->m_strAlbum;
                target->m_strGenre = song->m_strGenre;
                target->m_nTitleID = static_cast<std::int32_t>(title);
                target->m_nArtistID = static_cast<std::int32_t>(artist);
                target->m_nAlbumID = static_cast<std::int32_t>(album);
                target->m_nGenreID = static_cast<std::int32_t>(genre);
                target->m_nYear = song->m_nYear;
                target->m_nTrackNumber = song->m_nTrackNumber;
            }
        }
        RedrawRow(row);
    }
}

// Maps song ids to row numbers, so it has to be rebuilt after rows are inserted, removed or
// sorted. It stays empty in view 10, whose keys are not list entry keys.
void CMediaLibraryWnd::RebuildSongRowMap() {
    m_mapSongRows.clear();
    CSongManager* songs = GetSongModel();
    if (!songs || !m_pList || m_nViewType == 10) return;
    for (int row = 0; row < m_pList->GetItemCount(); ++row) {
        CSongListEntry* e = songs->GetListEntry(m_pList->GetItemData(row));
        if (e && e->m_pSong)
            m_mapSongRows.emplace(static_cast<std::uint32_t>(e->m_pSong->m_nSongID), row);
    }
}

void CMediaLibraryWnd::RebuildTransferRowMap() {
    m_mapTransferRows.clear();
    if (!m_pList) return;
    // try_emplace keeps the first row if a key should occur twice.
    for (int row = 0; row < m_pList->GetItemCount(); ++row)
        m_mapTransferRows.try_emplace(m_pList->GetItemData(row), row);
}

int CMediaLibraryWnd::FindTransferRow(int key) {
    auto it = m_mapTransferRows.find(key);
    return it == m_mapTransferRows.end() ? -1 : it->second;
}

void CMediaLibraryWnd::UpdateInfoText() {
    CSongManager* songs = GetSongModel();
    std::uint64_t seconds = 0, kb = 0;
    const int rows = m_pList ? m_pList->GetItemCount() : 0;
    if (songs)
        for (int row = 0; row < rows; ++row) {
            const std::int32_t key = m_pList->GetItemData(row);
            // The same key means different things by view: a transfer item in view 10, a list
            // entry elsewhere.
            CSongListEntry* e = m_nViewType == 10
                                    ? songs->GetTransferItem(static_cast<std::uint32_t>(key))
                                    : songs->GetListEntry(key);
            if (!e || !e->m_pSong) continue;
            // Each file is rounded down to whole kilobytes before it is added: files of 1,535 and
            // 500 bytes count as 1 and 0, so the sum can lie a little below the true size.
            kb += e->m_pSong->m_nFileSizeBytes / 1024;
            seconds += e->m_pSong->m_nDurationSeconds;
        }
    std::u16string text = SummaryText(static_cast<std::size_t>(rows), seconds, kb);
    // A disc whose look-up got no answer says so beside its tracks.
    if (m_nViewType == 12 && m_app.m_audioEngine)
        if (CCDDriveInfo* drive = m_app.m_audioEngine->GetCDDrive(m_nViewID))
            if (drive->m_bLookupFailed) text += u"  \u2014  " + LoadResString(784);
    m_app.SetInfoText(text);
}

// ---- Playlist nodes
// --------------------------------------------------------------------------------

void CMediaLibraryWnd::CollectPlaylistNodes(int sourceType) {
    // The list holds pointers to records owned by the song manager, so it must be collected again
    // once playlist nodes have been deleted. Source type 4 reads the player's node; any other
    // value reads the library's.
    m_arPlaylistNodes.clear();
    HTREEITEM parent = sourceType == 4 ? m_hDevicePlaylistsNode : m_hLibraryNode;
    if (!parent) return;
    for (int i = 0; i < parent->rowCount(); ++i)
        if (CNodeRecord* rec = NodeRecordOf(parent->child(i))) m_arPlaylistNodes.push_back(rec);
}

void CMediaLibraryWnd::SavePlaylistOrder(int sourceType) {
    CMusicDB* db = musicDB(m_app);
    HTREEITEM parent = sourceType == 4 ? m_hDevicePlaylistsNode : m_hLibraryNode;
    if (!db || !parent) return;
    // The order is passed on through the positions in this list. Only id and name are filled in;
    // the other fields keep their defaults.
    PlaylistList list;
    for (int i = 0; i < parent->rowCount(); ++i)
        if (CNodeRecord* rec = NodeRecordOf(parent->child(i))) {
            auto info = std::make_unique<PLAYLIST_INFO>();
            info->m_nPlaylistID = static_cast<std::uint32_t>(rec->m_nID);
            info->m_strPlaylistName = rec->m_strName;
            list.push_back(std::move(info));
        }
    db->SetPlaylistOrder(list);
}

// ---- Private messages
// ------------------------------------------------------------------------------

LRESULT CMediaLibraryWnd::OnLibraryMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    // A message that is handled returns from inside the switch. Whatever falls out of it, such as
    // a command outside the lyric range, reaches the end, where handled becomes false and the
    // caller goes on with it.
    handled = true;
    switch (msg) {
        case UWM_TRANSFER_ITEM_STATE:
            OnTransferItemState(static_cast<int>(wParam),
                                reinterpret_cast<CSongListEntry*>(lParam));
            return 0;
        case UWM_TRANSFER_BAR_REDRAW:
            OnTransferBarRedraw();
            return 0;
        case UWM_TRANSFER_ABORT:
            OnTransferAbort();
            return 0;
        case UWM_TRANSFER_BAR_UPDATE:
            OnTransferBarUpdate();
            return 0;
        case UWM_ADD_PLAYLIST_ITEMS:
            OnAddPlaylistItems(reinterpret_cast<CSongListEntry*>(lParam));
            return 0;
        case UWM_CD_TRACKS_CHANGED:
            OnCDTracksChanged(static_cast<char16_t>(lParam));
            return 0;
        case kSongInfoFileUpdated:
            OnSongInfoFileUpdated(reinterpret_cast<CSongItem*>(lParam));
            return 0;
        case kSongInfoNextItem:
            OnSongInfoNextItem(reinterpret_cast<HWND>(wParam));
            return 0;
        case kSongInfoPrevItem:
            OnSongInfoPrevItem(reinterpret_cast<HWND>(wParam));
            return 0;
        case kSongInfoIsPlaying:
            return OnSongInfoIsPlaying(reinterpret_cast<CSongItem*>(lParam));
        case kSongInfoItemChanged:
            OnSongInfoItemChanged(reinterpret_cast<CSongItem*>(lParam));
            return 0;
        case kHostEnableWindows:
            OnHostEnableWindows(static_cast<int>(wParam));
            return 0;
        case WM_COMMAND: {
            const UINT id = LOWORD(wParam);
            if (id >= kFirstLyricCommand && id <= kLastLyricCommand) {
                OnLyricPluginCommand(id);
                return 0;
            }
            break;
        }
        default:
            break;
    }
    handled = false;
    return 0;
}

void CMediaLibraryWnd::OnTransferItemState(int key, CSongListEntry* entry) {
    // Progress is drawn only while the transfer node is the caret. The entry itself keeps its
    // state, so FillTransferView shows it correctly later.
    if (!entry || !m_pList || !m_hTransferNode || CaretItem() != m_hTransferNode) return;
    const int row = FindTransferRow(key);
    if (row < 0) return;
    const QString text = qs(TransferStateText(entry->m_nState, entry->m_nFailReason));
    m_pList->FitColumnToText(5, text, 2);
    const SkinListRow* r = m_pList->Model().Row(row);
    // The text is set only if it differs. A report that changes just the percentage leaves the
    // text alike and needs no more than a repaint.
    if (r && (r->texts.size() <= 5 || r->texts[5] != text))
        m_pList->SetItemText(row, 5, text);
    else
        m_pList->viewport()->update();
    // The list scrolls to a song at the start of its transfer, at 0 or 1 percent. Later reports
    // leave the position alone, so the user can scroll meanwhile.
    if (entry->m_nPercent == 0 || entry->m_nPercent == 1) {
        m_pList->scrollTo(m_pList->model()->index(row, 0));
        m_pList->UpdateScrollBarsAndRedraw();
    }
}

void CMediaLibraryWnd::OnTransferBarRedraw() {
    if (!m_pTransferBar) return;
    m_pTransferBar->UpdateCapacity();
    m_pTransferBar->update();
}

void CMediaLibraryWnd::OnTransferAbort() {
    if (m_app.m_deviceClient && m_app.m_deviceClient->IsTransferRunning() == 1)
        m_app.m_deviceClient->TransferCancel();
}

void CMediaLibraryWnd::OnTransferBarUpdate() {
    if (m_pTransferBar) m_pTransferBar->UpdateCapacity();
}

void CMediaLibraryWnd::OnAddPlaylistItems(CSongListEntry* entry) {
    if (!entry || !entry->m_pSong) return;
    // The matched song's id is entered, not the song's own. Each id other than 0 blocks for the
    // wait time, so three playlists wait three times. The ids are cleared afterwards, and a
    // repeated message adds nothing.
    for (std::uint32_t playlistID : entry->m_arPlaylistIDs)
        if (playlistID != 0)
            AddSongToPlaylistAfterWait(entry->m_pSong->m_nMatchedSongID,
                                       static_cast<int>(playlistID));
    entry->m_arPlaylistIDs.clear();
}

// Blocks the calling thread for the wait. TRUE needs both a successful call and an item id other
// than 0; a missing client, missing content utilities or an exception gives FALSE.
BOOL CMediaLibraryWnd::AddSongToPlaylistAfterWait(int songID, int playlistID) {
    // The control takes a moment to enter a file it has just copied.
    Sleep(m_nAddPlaylistItemWaitMs);
    CDeviceClient* client = deviceClient(m_app);
    if (!client) return FALSE;
    try {
        auto utils = client->GetContentUtils();
        if (!utils) return FALSE;
        LONG itemID = 0;
        const HRESULT hr = utils->addPlaylistItem(playlistID, songID, &itemID);
        return SUCCEEDED(hr) && itemID != 0;
    } catch (...) {
        return FALSE;
    }
}

void CMediaLibraryWnd::OnCDTracksChanged(char16_t letter) {
    if (!m_hShownNode || !m_app.m_audioEngine) return;
    CNodeRecord* shown = NodeRecordOf(m_hShownNode);
    CCDDriveInfo* drive =
        m_app.m_audioEngine->GetCDDrive(m_app.m_audioEngine->GetCDDriveIndex(letter));
    // A type 12 node keeps its drive's index as id, so this lets the message through only if the
    // list shows that very drive.
    if (!shown || shown->m_nType != 12 || !drive || drive->m_nDrive != shown->m_nID) return;
    shellhost::WaitCursor wait;
    FillBySource(3, letter);
    if (m_pList) m_pList->UpdateScrollBarsAndRedraw();
    UpdateInfoText();
}

void CMediaLibraryWnd::OnSongInfoFileUpdated(CSongItem* song) {
    if (song) UpdateRowsForPath(song);
}

void CMediaLibraryWnd::ShowSheetRow(HWND sheet, bool next) {
    if (!m_pList) return;
    // Steps to the neighbouring row and goes round at the ends of the list. A negative result
    // means that there is no row to show.
    const int row = WrapRow(m_nSongInfoRow, m_pList->GetItemCount(), next);
    if (row < 0) return;
    CSongManager* songs = GetSongModel();
    CSongListEntry* entry = songs ? songs->GetListEntry(m_pList->GetItemData(row)) : nullptr;
    if (!entry) return;
    // The position moves on only once the row has proved to hold an entry, so a failed step leaves
    // the sheet and the position together.
    m_nSongInfoRow = row;
    if (sheet)
        SendMessageW(sheet, kSongInfoShowItem, reinterpret_cast<WPARAM>(GetSafeHwnd()),
                     reinterpret_cast<LPARAM>(entry->m_pSong));
}

void CMediaLibraryWnd::OnSongInfoNextItem(HWND sheet) {
    ShowSheetRow(sheet, true);
}

void CMediaLibraryWnd::OnSongInfoPrevItem(HWND sheet) {
    ShowSheetRow(sheet, false);
}

LRESULT CMediaLibraryWnd::OnSongInfoIsPlaying(CSongItem* song) {
    if (!song) return 0;
    auto* engine = dynamic_cast<CAudioEngine*>(m_app.m_audioEngine.get());
    if (!engine || engine->ChannelIsActive() != 1) return 0;
    CPlaylistCtrl* playlist = m_app.GetPlaylistCtrl();
    if (!playlist) return 0;
    CSongItem* playing = playlist->FindSongItem(playlist->GetPlayingIndex());
    // Compared by path, not by pointer: the player's list holds copies of the songs, as
    // AddRowsToPlayer inserts them. The answer is 1 only while the engine's channel is active.
    return playing && playing->m_strPath == song->m_strPath ? 1 : 0;
}

void CMediaLibraryWnd::OnSongInfoItemChanged(CSongItem* song) {
    if (!song || !m_pList) return;
    // Repaints the song's rows without building their texts again; RedrawSongRows is the one that
    // renews the texts.
    auto [first, last] = m_mapSongRows.equal_range(static_cast<std::uint32_t>(song->m_nSongID));
    for (auto it = first; it != last; ++it) {
        const QModelIndex a = m_pList->model()->index(it->second, 0);
        m_pList->update(a);
    }
    m_pList->viewport()->update();
}

void CMediaLibraryWnd::OnHostEnableWindows(int enable) {
    if (m_app.m_pMainWnd) m_app.m_pMainWnd->EnableMainWindows(3, enable ? TRUE : FALSE);
}

std::vector<int> CMediaLibraryWnd::SelectedRows() {
    std::vector<int> rows;
    if (!m_pList || !m_pList->selectionModel()) return rows;
    for (const QModelIndex& i : m_pList->selectionModel()->selectedRows())
        rows.push_back(i.row());
    // The selection model gives no promise about order, so the rows are sorted. Exports and
    // additions to the player then follow the order on screen.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Gives the songs of all rows or of the selected ones, from top to bottom. The pointers belong to
// the song manager's entries and must not outlive a ClearList; a song listed twice comes twice.
std::vector<CSongItem*> CMediaLibraryWnd::RowSongs(BOOL all) {
    std::vector<CSongItem*> out;
    CSongManager* songs = GetSongModel();
    if (!songs || !m_pList) return out;
    std::vector<int> rows;
    if (all) {
        for (int r = 0; r < m_pList->GetItemCount(); ++r)
            rows.push_back(r);
    } else {
        rows = SelectedRows();
    }
    for (int r : rows) {
        const std::int32_t key = m_pList->GetItemData(r);
        CSongListEntry* e = m_nViewType == 10
                                ? songs->GetTransferItem(static_cast<std::uint32_t>(key))
                                : songs->GetListEntry(key);
        if (e && e->m_pSong) out.push_back(e->m_pSong);
    }
    return out;
}

void CMediaLibraryWnd::OnLyricPluginCommand(UINT id) {
    IMainFrame* frame = m_app.m_pMainWnd;
    if (!frame) return;
    auto it = frame->Plugins().find(id);
    if (it == frame->Plugins().end()) return;
    const std::vector<CSongItem*> songs = RowSongs(FALSE);
    if (songs.empty()) return;
    // A copy, so the plugin's run does not depend on an iterator into the frame's plugin table.
    const PLUGIN_INFO entry = it->second;
    frame->RunLyricPlugin(entry, static_cast<int>(id - kFirstLyricCommand), GetSafeHwnd(), songs);
}

// ---- Transfers and adding files
// ---------------------------------------------------------------------

void CMediaLibraryWnd::ToggleTransfer() {
    // One command for start and stop: a running transfer is cancelled, otherwise the queued songs
    // are sent. The list is made inactive only if sending has started, and active again only if
    // the cancel was accepted.
    CDeviceClient* client = deviceClient(m_app);
    if (!client) return;
    if (client->m_bTransferring == 1) {
        if (client->Cancel() != 1) return;
        CSongManager* songs = GetSongModel();
        const std::int32_t key = songs ? songs->GetCurrentTransferIndex() : -1;
        // -1 also stands for a missing song manager, so this test is what allows songs to be used
        // below.
        if (key != -1)
            if (CSongListEntry* entry = songs->GetTransferItem(static_cast<std::uint32_t>(key))) {
                // The song that was being sent is marked before its row is updated, because
                // OnTransferItemState reads these fields for the text. Percent 0 also scrolls that
                // row into view.
                entry->m_nState = 4;
                entry->m_nPercent = 0;
                entry->m_nFailReason = 0;
                OnTransferItemState(key, entry);
            }
        if (m_pList) m_pList->SetActive(1);
    } else if (client->TransferQueuedSongs() == 1) {
        if (m_pList) m_pList->SetActive(0);
    }
}

void CMediaLibraryWnd::AddFolderToLibrary() {
    // The playlist the list shows takes the folder's songs too, as with Add Files; a search
    // result shows none, whatever node the tree still highlights. The playlist goes with this
    // crawl alone: a crawl still running keeps its own end.
    std::uint32_t playlist = 0;
    if (CNodeRecord* shown = NodeRecordOf(m_hShownNode);
        shown && shown->m_nType == 2 && m_nViewType == 2)
        playlist = static_cast<std::uint32_t>(shown->m_nID);
    std::u16string chosen;
    // A chooser set from outside replaces the dialog; false from it means that no folder was
    // chosen, and nothing is changed.
    if (chooseFolder) {
        if (!chooseFolder(chosen)) return;
    } else {
        CFolderDialog dialog(this);
        // The title names where the songs go: the shown playlist, else the library.
        dialog.m_strDialogTitle = str(playlist != 0 ? 406 : 788);
        dialog.m_strInitialFolder = m_app.m_option.m_strDirectory;
        if (!dialog.DoModal()) return;
        chosen = dialog.m_strChosenFolder;
    }
    CDeviceClient* client = deviceClient(m_app);
    const std::u16string folder = FolderWithBackslash(chosen);
    // Kept as the folder the next dialog opens in.
    m_app.m_option.m_strDirectory = folder;
    std::vector<std::u16string> entries = CollectFolderEntries(folder);
    // Clashing files are renamed on disk before the crawl starts, so the crawl meets the new
    // names.
    MakeFileNamesUnique(&entries);
    if (client && !client->CrawlLocalDrive(chosen, playlist))
        AppMessageBox(723, MB_ICONSTOP, GetSafeHwnd());
}

void CMediaLibraryWnd::AddDroppedFiles(const QStringList& paths, int playlistID) {
    // Drops bring native paths: the internal form is made here, once, so that clashes and songs
    // already in the library are found; a name it cannot carry is left out.
    std::vector<std::u16string> dropped;
    for (const QString& p : paths) {
        std::u16string path = talmo::fs::internalPath(p.toStdU16String());
        if (!path.empty()) dropped.push_back(std::move(path));
    }
    std::vector<std::u16string> files = CollectDroppedFiles(dropped);
    // Playlist id 0 stands for the library alone.
    if (playlistID != 0)
        AddMusicFilesToPlaylist(&files, playlistID);
    else
        AddMusicFiles(&files);
}

int CMediaLibraryWnd::AddFilesToContent(std::vector<std::u16string>& paths,
                                        std::vector<std::uint32_t>* ids, bool& anyNew) {
    // Returns -1 if adding failed or the window went meanwhile, 0 without a client or content
    // utilities, and 1 when the box ended normally. Callers stop on a negative result and must
    // then leave the window's members alone.
    anyNew = false;
    CDeviceClient* client = deviceClient(m_app);
    CSongManager* songs = GetSongModel();
    if (!client) return 0;
    // Renames files and updates the paths in place, so it has to come before the box takes the
    // list.
    MakeFileNamesUnique(&paths);
    talmo::com::ComPtr<IPCContentUtils6_CE001> utils;
    try {
        utils = client->GetContentUtils();
    } catch (...) {
        return -1;
    }
    if (!utils) return 0;
    // The content manager takes the files on a worker behind a progress box with Cancel; the
    // songs it added join the model and the shown list as they land.
    CAddFilesDlg dialog(
        paths,
        [utils](const std::u16string& path, LONG* songID) {
            return utils->addMusicItem(talmo::com::Variant(path), 1, 1, songID);
        },
        this);
    std::vector<std::uint32_t> landed;
    dialog.m_onAdded = [&](const std::u16string& path, LONG songID) {
        DEVICE_PROGRESS_DATA record{};
        record.m_nKind = 2;
        // A path of 600 characters is cut to 519. copy_n writes no terminator; the zero after the
        // text comes from the record, which starts out zeroed.
        const std::size_t n = std::min<std::size_t>(path.size(), 519);
        std::copy_n(path.begin(), n, record.m_szText1);
        record.m_nValue = 100;
        client->SendProgressToStatusDlg(&record);
        const auto id = static_cast<std::uint32_t>(songID);
        // A song the library already has still goes into ids, so that it can join a playlist, but
        // it neither sets anyNew nor waits to be entered in the model.
        if (!songs || !songs->HasSong(id)) {
            anyNew = true;
            landed.push_back(id);
        }
        if (ids) ids->push_back(id);
    };
    dialog.m_onLanded = [&] {
        if (!songs || landed.empty()) return;
        // The model is asked again because the song may have been entered since it was noted, or
        // noted twice. The batch is cleared afterwards, so the next one starts with new songs
        // only.
        for (std::uint32_t id : landed)
            if (!songs->HasSong(id))
                if (auto song = client->GetMusicDB().GetSongInfoByID(id))
                    songs->AddOrUpdateSong(std::move(song));
        landed.clear();
        RefreshCurrentView();
    };
    // The window may go while the box runs (the program closing): it stops the worker first, and
    // nothing of the window is touched here afterwards.
    const QPointer<CMediaLibraryWnd> alive(this);
    // Points at a local object, so it holds only while Run is working. CancelAddingFiles uses it
    // to stop the box from outside.
    m_pAddFiles = &dialog;
    dialog.Run();
    // Must come before any use of a member: if the window was deleted during Run, even resetting
    // m_pAddFiles would write to freed memory.
    if (!alive || m_bDestroying) return -1;
    m_pAddFiles = nullptr;
    return dialog.Failed() ? -1 : 1;
}

// Returns true if a box was open and has been told to stop, false if no files were being added.
bool CMediaLibraryWnd::CancelAddingFiles() {
    if (!m_pAddFiles) return false;
    m_pAddFiles->Abandon();
    return true;
}

void CMediaLibraryWnd::AddMusicFiles(std::vector<std::u16string>* paths) {
    if (!paths) return;
    CDeviceClient* client = deviceClient(m_app);
    bool anyNew = false;
    if (AddFilesToContent(*paths, nullptr, anyNew) < 0 || !client) return;
    client->HideBusyStatus();
    // The songs are shown already; the reload that completes them does not hold the window.
    if (anyNew)
        client->GetMusicDB().LoadAllAsync(1, [client] { client->Host().RefreshCurrentView(); });
}

void CMediaLibraryWnd::AddMusicFilesToPlaylist(std::vector<std::u16string>* paths, int playlistID) {
    if (!paths) return;
    CDeviceClient* client = deviceClient(m_app);
    std::vector<std::uint32_t> ids;
    bool anyNew = false;
    if (AddFilesToContent(*paths, &ids, anyNew) < 0 || !client) return;
    // The callback holds the bare client pointer, so the client has to live until the load is
    // done. Without new songs there is nothing to reload.
    if (anyNew)
        client->GetMusicDB().LoadAllAsync(1, [client] { client->Host().RefreshCurrentView(); });
    client->HideBusyStatus();
    if (playlistID != 0) {
        shellhost::WaitCursor wait;
        CSongManager* songs = GetSongModel();
        try {
            auto utils = client->GetContentUtils();
            for (std::uint32_t id : ids) {
                if (!utils) break;
                LONG itemID = 0;
                // A song the playlist refuses, or one that gets no item id, is skipped and the
                // next one is tried. An exception ends the loop instead; the songs added up to
                // then stay, and the steps after the loop still run.
                if (FAILED(utils->addPlaylistItem(playlistID, static_cast<LONG>(id), &itemID)) ||
                    itemID == 0)
                    continue;
                // A row is added directly only if the list shows this playlist. The item id goes
                // into the entry as its value, in the place where other views put 0.
                if (songs && m_nViewID == playlistID && m_nViewType == 2)
                    AddEntryRow(songs->NewListEntry(id, itemID).release());
            }
        } catch (...) {
        }
        client->GetMusicDB().SetPlaylistAvailability(static_cast<std::uint32_t>(playlistID), 1);
    }
    // AddEntryRow does not enter its row in the map, so map and summary are renewed once after all
    // songs.
    RebuildSongRowMap();
    UpdateInfoText();
}

// Changes the list in place. The names of the library's local files count as taken from the start,
// so a new file is compared with them as well as with the others in the list.
void CMediaLibraryWnd::MakeFileNamesUnique(std::vector<std::u16string>* paths) {
    if (!paths) return;
    std::map<std::u16string, std::u16string> library;
    if (CSongManager* songs = GetSongModel()) songs->CollectLocalFileNames(library);
    std::unordered_map<std::u16string, std::u16string> names;
    names.reserve(library.size() + paths->size());
    for (auto& [name, path] : library)
        names.emplace(name, path);
    // The callback renames the file on disk and reports whether that worked, so a changed name is
    // a real change to the user's file.
    MakeUniqueNames(*paths, names, [](const std::u16string& from, const std::u16string& to) {
        return MoveFileW(from.c_str(), to.c_str()) != 0;
    });
}

void CMediaLibraryWnd::AddRowsToPlayer(BOOL all) {
    CPlaylistCtrl* playlist = m_app.GetPlaylistCtrl();
    if (!playlist) return;
    // The player gets copies, which do not depend on this list's entries afterwards. The refresh
    // runs once, after the last song.
    for (CSongItem* song : RowSongs(all))
        playlist->Rows().InsertSongCopy(*song);
    playlist->Refresh();
}

namespace {
// Makes copies that the returned list owns, since the writers take a SongList and the songs behind
// the rows belong to the song manager.
SongList copySongs(const std::vector<CSongItem*>& songs) {
    SongList list;
    for (CSongItem* s : songs)
        list.push_back(std::make_unique<CSongItem>(*s));
    return list;
}
}  // namespace

bool CMediaLibraryWnd::ExportListXML(const std::u16string& path, BOOL all) {
    const SongList songs = copySongs(RowSongs(all));
    CPlaylistFile file;
    // An empty list leaves no file, which is no failure.
    return file.WriteXML(path, songs) == 0 || songs.empty();
}

// WriteM3U and WritePLS report success with 1, whereas WriteXML does so with 0, so the comparisons
// must not be made alike.
bool CMediaLibraryWnd::ExportListM3U(const std::u16string& path, BOOL all) {
    CPlaylistFile file;
    return file.WriteM3U(path, copySongs(RowSongs(all))) == 1;
}

bool CMediaLibraryWnd::ExportListPLS(const std::u16string& path, BOOL all) {
    CPlaylistFile file;
    return file.WritePLS(path, copySongs(RowSongs(all))) == 1;
}

// ---- The seam's forms for the player's playlist control
// -----------------------------------------------

void CMediaLibraryWnd::AddMusicFiles(const std::vector<std::u16string>& paths) {
    // The working method may rename files and change the paths in its list, so it gets a copy. The
    // caller's list keeps the names it came with, even where a file has been renamed.
    std::vector<std::u16string> copy = paths;
    AddMusicFiles(&copy);
}

void CMediaLibraryWnd::AddMusicFilesToPlaylist(const std::vector<std::u16string>& paths,
                                               int playlistID) {
    std::vector<std::u16string> copy = paths;
    AddMusicFilesToPlaylist(&copy, playlistID);
}

void CMediaLibraryWnd::RedrawSongList() {
    if (m_pList) m_pList->UpdateScrollBarsAndRedraw();
}
