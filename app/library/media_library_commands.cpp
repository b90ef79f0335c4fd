// The library window's commands and the context menus of the tree and the list.
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <algorithm>
#include <map>
#include <set>

#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "batch_tag_list.h"
#include "batch_tag_progress_dlg.h"
#include "cddb_client.h"
#include "common/resources.h"
#include "device_client.h"
#include "device_format_dlg.h"
#include "input_text_dlg.h"
#include "library_messages.h"
#include "media_library_commands_menus.h"
#include "media_library_edit_rules.h"
#include "media_library_wnd.h"
#include "mp3_tag_reader.h"
#include "music_db.h"
#include "playlist_ctrl.h"
#include "playlist_dialogs.h"
#include "registry_access.h"
#include "song_lookup_module.h"
#include "song_model.h"
#include "tuner_preset_dlg.h"
#include "utils.h"
#include "win/module.h"
#include "win/path.h"
#include "win/thread.h"
#include "win/window.h"
#include "window_utils.h"

using namespace talmo::library;

namespace {

std::u16string str(UINT id) {
    return talmo::resources::loadString(id);
}
// The app state holds the device client through an interface; the cast yields null both when no
// client exists and when the object behind the interface is of another class. Callers therefore
// test the result before they use the concrete client's operations.
CDeviceClient* clientOf(CAppState& app) {
    return dynamic_cast<CDeviceClient*>(app.m_deviceClient.get());
}
// The engine's own operations the seam does not carry (the CD door, the CD information sheet).
CAudioEngine* engineOf(CAppState& app) {
    return dynamic_cast<CAudioEngine*>(app.m_audioEngine.get());
}
CCddbClient* cddbOf(CAppState& app) {
    return app.m_audioEngine ? app.m_audioEngine->GetCddbClient() : nullptr;
}
// The music database is reached through the device client, so without a client there is none.
// Callers take null as "store nothing" or "list nothing" and carry on.
CMusicDB* databaseOf(CAppState& app) {
    return app.m_deviceClient ? &app.m_deviceClient->GetMusicDB() : nullptr;
}
bool isOneOf(int value, std::initializer_list<int> values) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The commands that first close a tracked top menu (they come from the top menus).
bool closesTopMenu(UINT id) {
    static const std::set<UINT> ids = {32771, 32772, 32780, 32773, 32774, 32776, 32778,
                                       32779, 32781, 32782, 32783, 32784, 32786, 32787,
                                       32788, 32789, 32790, 32792, 32794, 32795, 32823,
                                       32796, 32797, 32798, 1105,  32799, 32800};
    return ids.count(id) != 0;
}

// Commands that only run another command of the window.
UINT resentCommand(UINT id) {
    // Zero means that the command stands for itself. None of the targets is itself a case here, so
    // OnCommand resends a command at most once; a new pair whose target is also a case would add
    // another round, and a circular pair would recurse without end.
    switch (id) {
        case 32863:
            return 32813;
        case 32868:
            return 32825;
        case 32860:
            return 32808;
        case 32861:
            return 32809;
        case 32864:
            return 32815;
        case 32865:
            return 32838;
        default:
            return 0;
    }
}

// The wait cursor while a command works.
class WaitCursor {
  public:
    // The destructor puts the cursor back, so every early return of a command restores it. The
    // object refers to the application state and not to the window, which lets it end properly
    // even when the window is destroyed while the command works.
    explicit WaitCursor(CAppState& app) : m_app(app) { m_app.SetAppCursor(9); }
    ~WaitCursor() { m_app.SetAppCursor(0); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

  private:
    CAppState& m_app;
};

// The library list as the batch tag dialogs see it.
class WindowBatchTagList : public IBatchTagList {
  public:
    // The keys are fixed when the adapter is made. The batch edit keeps working on the same
    // entries even if the selection changes while its dialogs are open.
    WindowBatchTagList(CMediaLibraryWnd& window, CAppState& app, std::vector<std::int32_t> keys)
        : m_window(window), m_app(app), m_keys(std::move(keys)) {}
    std::vector<std::int32_t> GetSelectedItemData() override { return m_keys; }
    CSongListEntry* GetListEntry(std::int32_t key) override {
        CSongManager* songs = m_window.GetSongModel();
        return songs ? songs->GetListEntry(key) : nullptr;
    }
    // The database keeps title, artist, album and genre under ids of their own, so each text is
    // turned into an id before the song is updated; the update takes both the ids and the texts. A
    // song without a positive id has no database row to update and is skipped.
    void StoreSongTags(const CSongItem& song) override {
        CMusicDB* db = databaseOf(m_app);
        if (!db || song.m_nSongID <= 0) return;
        const auto idOf = [db](std::uint32_t (CMusicDB::*get)(const std::u16string&),
                               std::uint32_t (CMusicDB::*add)(std::uint32_t, const std::u16string&),
                               const std::u16string& text) {
            // Look up first, add second: an id of 0 from the lookup means that the text is not
            // stored yet. A genre already stored under id 7 gives 7 and adds nothing, while a new
            // one gets the id that the add call returns.
            std::uint32_t id = (db->*get)(text);
            if (id == 0) id = (db->*add)(0, text);
            return id;
        };
        const std::uint32_t title =
            idOf(&CMusicDB::GetTitleID, &CMusicDB::AddTitle, song.m_strTitle);
        const std::uint32_t artist =
            idOf(&CMusicDB::GetArtistID, &CMusicDB::AddArtist, song.m_strArtist);
        const std::uint32_t album =
            idOf(&CMusicDB::GetAlbumID, &CMusicDB::AddAlbum, song.m_strAlbum);
        const std::uint32_t genre =
            idOf(&CMusicDB::GetGenreID, &CMusicDB::AddGenre, song.m_strGenre);
        db->UpdateSongTags(static_cast<std::uint32_t>(song.m_nSongID), title, song.m_strTitle,
                           artist, song.m_strArtist, album, song.m_strAlbum, genre, song.m_strGenre,
                           song.m_nTrackNumber, song.m_nYear);
    }
    void UpdateRowsForPath(const std::u16string& path) override {
        CSkinListCtrl* list = m_window.List();
        CSongManager* songs = m_window.GetSongModel();
        if (!list || !songs) return;
        // The rows of the same file may hold another record of it: they take the texts too.
        const CSongItem* source = nullptr;
        // The edited record is searched among the keys given to the adapter, not among all rows.
        // When several keys hold the same path, the last one found is the source.
        for (std::int32_t key : m_keys) {
            CSongListEntry* e = songs->GetListEntry(key);
            if (e && e->m_pSong && e->m_pSong->m_strPath == path) source = e->m_pSong;
        }
        for (int row = 0; row < list->GetItemCount(); ++row) {
            CSongListEntry* e = songs->GetListEntry(list->GetItemData(row));
            if (!e || !e->m_pSong || e->m_pSong->m_strPath != path) continue;
            // Rows that share the source record already show the new texts and need just the
            // redraw. A row with a record of its own gets artist, album and genre copied; its
            // title is left alone. Without a source, matching rows are redrawn as they are.
            if (source && e->m_pSong != source) {
                e->m_pSong->m_strArtist = source->m_strArtist;
                e->m_pSong->m_strAlbum = source->m_strAlbum;
                e->m_pSong->m_strGenre = source->m_strGenre;
            }
            m_window.RedrawRow(row);
        }
    }

  private:
    CMediaLibraryWnd& m_window;
    CAppState& m_app;
    std::vector<std::int32_t> m_keys;
};

// A browser that does not start must not look like a menu that does nothing: the user is
// told, with the address to open by hand, also when the opener ends later without a browser.
void openInBrowser(const std::u16string& address, HWND owner, QObject* window) {
    // The address and the owner are captured by value because the opener may call this after
    // openInBrowser has returned, when references to its parameters would be dangling.
    const auto tell = [address, owner] {
        std::u16string text = str(702);
        if (const auto at = text.find(u"%s"); at != std::u16string::npos)
            text.replace(at, 2, address);
        AppMessageBox(text, MB_ICONWARNING, owner);
    };
    if (!OpenURLInBrowser(address, tell, window)) tell();
}

// Asks for a new playlist's name until one is typed (false: cancelled). A blank name would
// make no playlist, so the question comes again before anything is made or added.
bool askNewPlaylistName(CMediaLibraryWnd& window, std::u16string& name) {
    // The caption and the prompt are kept in named strings because the dialog receives raw
    // pointers to their characters. They have to outlive every dialog of the loop.
    const std::u16string caption = str(145), prompt = str(146);
    for (;;) {
        CInputTextDlg dialog(caption.c_str(), prompt.c_str(), u"", nullptr);
        if (window.RunCommandDialog(dialog) != IDOK) return false;
        // The caller gets the text as it was typed; trimming serves here just to recognise a blank
        // name. An input of three spaces trims to nothing and brings the question back.
        name = dialog.m_strText;
        if (!libraryedit::TrimPlaylistName(name).empty()) return true;
    }
}

}  // namespace

// ---- Commands
// -------------------------------------------------------------------------------------

BOOL CMediaLibraryWnd::OnCommand(UINT id) {
    // The flag is cleared before the command is dispatched, so a command that opens a dialog or
    // runs for long does not work with the top menu still marked as open.
    if (closesTopMenu(id)) m_bTopMenuOpen = 0;
    // The target goes back through HandleMessage like a command from a menu, so it takes the
    // normal path through this method and its checks exist in one place. For example, 32863
    // arrives again as 32813 and plays all rows.
    if (const UINT target = resentCommand(id)) {
        HandleMessage(WM_COMMAND, target, 0);
        return TRUE;
    }
    // Both pointers can be null, and the cases test them where they use them. A command that finds
    // its partner missing still returns TRUE: it is recognised but does nothing.
    IMainFrame* frame = m_app.m_pMainWnd;
    CDeviceClient* client = clientOf(m_app);
    switch (id) {
        case 32771:
        case 32772:
        case 32780:
        case 32781:
        case 32782:
        case 32783:
        case 32784:
        case 32786:
        case 32787:
        case 32788:
        case 32789:
        case 32790:
        case 32871:
        case 32872:
            // The player window's own commands (32871 and 32872 seek: the Right and Left keys).
            SendToPlayer(id);
            return TRUE;
        case 32773:
        case 32808:
        case 32841:
            AddFilesToLibrary();
            return TRUE;
        case 32774:
        case 32809:
        case 32842:
            AddFolderToLibrary();
            return TRUE;
        case 32776:
        case 32810:
            SaveListAsPlaylist(TRUE);
            return TRUE;
        case 32830:
            SaveListAsPlaylist(FALSE);
            return TRUE;
        case 32778:
        case 32820:  // the player node's Eject
            if (client) client->EjectDevice();
            return TRUE;
        case 32779:
            // The close message is posted, not sent, so the owner window handles it after this
            // command has returned instead of shutting down while the command is still on the call
            // stack.
            if (frame && frame->GetOwnerWnd()) PostMessageW(frame->GetOwnerWnd(), WM_CLOSE, 0, 0);
            return TRUE;
        case 32792:
            if (frame) frame->UpdateDeviceVersionInfo();
            return TRUE;
        case 32794:
            if (frame) frame->ToggleStayOnTop();
            return TRUE;
        case 32795:
        case 32823:
            if (frame) frame->ShowPreferences(id == 32795 ? 0 : 1);
            return TRUE;
        case 32796:
            OpenOnlineHelp();
            return TRUE;
        case 32797:
            if (frame) frame->RequestAgentUpdateCheck();
            return TRUE;
        case 32798:
        case 1105:
            // Web Site opens the home page, Support the support page.
            openInBrowser(str(id == 32798 ? 567 : 568), GetSafeHwnd(), this);
            return TRUE;
        case 32799:
            if (frame) frame->ShowCreditDialog();
            return TRUE;
        case 32800:
            // The dialog takes the device link by reference, so it can be built only when a link
            // exists. It does not need a connected player for that.
            if (m_app.m_deviceClient) {
                CTunerPresetDlg dialog(*m_app.m_deviceClient, m_app.m_option, this);
                RunCommandDialog(dialog);
            }
            return TRUE;
        case 1108:
            FormatPlayer();
            return TRUE;
        case 1110:
            RereadPlayer();
            return TRUE;
        case 32812:
            NewPlaylist();
            return TRUE;
        case 32828:
            NewPlaylistFromSelection();
            return TRUE;
        case 32813:
            PlayAllRows();
            return TRUE;
        case 32806:
            EnqueueAllRows();
            return TRUE;
        case 32825:
            PlaySelectedRows();
            return TRUE;
        case 32826:
            AddRowsToPlayer(FALSE);
            return TRUE;
        case 32814:
            RenamePlaylist();
            return TRUE;
        case 32815:
            DeletePlaylist();
            return TRUE;
        case 32838:
            RemoveSelection();
            return TRUE;
        case 32836:
            ShowMusicSheet();
            return TRUE;
        case 32837:
        case 11006:
            IdentifyRows(FALSE, FALSE);
            return TRUE;
        case 11007:
            IdentifyRows(FALSE, TRUE);
            return TRUE;
        case 11008:
            IdentifyRows(TRUE, FALSE);
            return TRUE;
        case 11009:
            IdentifyRows(TRUE, TRUE);
            return TRUE;
        case 35008:
            EditSelectedTags();
            return TRUE;
        case 32821:
        case 32881:
            StartRipping();
            return TRUE;
        case 32822:
        case 32824: {
            IPlaybackEngine* engine = m_app.m_audioEngine.get();
            // Only the list of a CD drive holds a drive number (a search result shows none);
            // another view's id names no drive.
            if (m_nViewType != 12 || !engine) return TRUE;
            // The look-up resolves the drive number to a drive record and passes on its letter as
            // a one-character string, and a number without a record starts nothing. The door takes
            // the number itself, so -1 is excluded before the call.
            if (id == 32822) {
                if (CCDDriveInfo* drive = engine->GetCDDrive(m_nViewID))
                    engine->StartCDDBSearch(std::u16string(1, drive->m_chLetter));
            } else if (m_nViewID != -1) {
                if (CAudioEngine* audio = engineOf(m_app)) audio->OpenCDDoor(m_nViewID);
            }
            return TRUE;
        }
        case 32844:
        case 32882:
            // F5 reaches here whatever the menus show: it acts only where they offer it.
            if (CanSyncNow()) SyncNow();
            return TRUE;
        case 32819:
            if (frame) frame->StartSync();
            return TRUE;
        case 32818:
        case 32869:
            EditSyncSettings();
            return TRUE;
        case 32845:
            if (client) client->ShowDeviceProperties();
            return TRUE;
        case 32866:
            OnSendPlaylistToDevice();
            return TRUE;
        case 32867:
            OnSendSelectionToDevice();
            return TRUE;
        default:
            break;
    }
    // The four search ranges have consecutive ids, and the stored type is the distance from the
    // first: 502 stores 2. Only the search range zone is repainted.
    if (id >= 500 && id <= 503) {
        m_app.m_option.m_nSearchType = static_cast<int>(id - 500);
        update(m_rcButtons[ML_ZONE_SEARCH_RANGE]);
        return TRUE;
    }
    if (id >= 600 && id <= 605) {
        // Ratings belong to the library's own songs.
        if (m_nViewType < 7) SetSelectedRating(id == 600 ? -1 : static_cast<int>(id - 601));
        return TRUE;
    }
    // These commands are positions in m_arPlaylistNodes, which OnContextMenu refills through
    // CollectPlaylistNodes before it builds the list menu. 40003 means the fourth node of that
    // array. The bounds and null tests cover an id that no longer matches an entry, so the array
    // must not be reordered between building the menu and running the command.
    if (id >= 40000 && id <= 50000) {
        const std::size_t index = id - 40000;
        if (index < m_arPlaylistNodes.size() && m_arPlaylistNodes[index])
            AddSelectedToPlaylist(m_arPlaylistNodes[index]->m_nID);
        return TRUE;
    }
    if (id >= 36000 && id <= 36100) {
        OnLyricPluginCommand(id);
        return TRUE;
    }
    // FALSE tells the caller that the id belongs to none of the commands or ranges above.
    return FALSE;
}

// SendMessageW returns after the player window has handled the command, so its effect is in place
// when the caller continues. Without a player window the command is dropped silently.
void CMediaLibraryWnd::SendToPlayer(UINT id) {
    IPlayerWindow* player = m_app.GetPlayerWnd();
    HWND target = player ? player->GetSafeHwnd() : nullptr;
    if (target) SendMessageW(target, WM_COMMAND, id, 0);
}

// A callback set in runCommandDialog takes the place of the modal loop and its result is returned
// unchanged. Otherwise anything but an accepted QDialog counts as cancelled, including a widget
// that is no QDialog, so callers need to compare with IDOK alone.
INT_PTR CMediaLibraryWnd::RunCommandDialog(QWidget& dialog) {
    if (runCommandDialog) return runCommandDialog(dialog);
    auto* modal = qobject_cast<QDialog*>(&dialog);
    return modal && modal->exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// ---- Context menus
// --------------------------------------------------------------------------------

void CMediaLibraryWnd::OnContextMenu(bool overTree, const QPoint& screenPoint) {
    // Both branches follow the same scheme: load the menu resource, gather the current state in a
    // plain structure, and let BuildTreeMenu or BuildListMenu turn the two into entries. The end
    // is shared: the menu is tracked and the chosen command is sent back to the window as
    // WM_COMMAND, so menu commands and other commands run the same code in OnCommand.
    talmo::resources::Menu resource;
    std::vector<MenuEntry> items;
    CDeviceClient* client = clientOf(m_app);
    const int syncMode = m_app.m_option.m_nSyncMode;
    const bool transfer = m_app.m_deviceClient && m_app.m_deviceClient->IsTransferRunning() == 1;
    UINT defaultCommand = 0;
    if (overTree) {
        if (!m_pTree || !talmo::resources::loadMenu(kTreeMenu, resource)) return;
        // indexAt expects viewport coordinates, while the menu position arrives in screen
        // coordinates. A click below the last node gives an invalid index and opens no menu.
        const QModelIndex index = m_pTree->indexAt(m_pTree->viewport()->mapFromGlobal(screenPoint));
        if (!index.isValid()) return;
        HTREEITEM item = m_pTree->Model().itemFromIndex(index);
        const CNodeRecord* record = NodeRecordOf(item);
        if (!record) return;
        // The node's commands act on its own content: a search result or another node's rows
        // leave the list first.
        ShowNodeInList(item);
        // The record is looked up again from the item because ShowNodeInList has run in between;
        // the pointer from before that call is not relied on.
        record = NodeRecordOf(item);
        if (!record) return;
        TreeMenuState s;
        s.nodeType = record->m_nType;
        s.syncMode = syncMode;
        s.connected = m_app.m_deviceClient && m_app.m_deviceClient->IsAnyConnected();
        s.transferRunning = transfer;
        // This is read after ShowNodeInList, so the count describes the rows of the clicked node
        // and not those that were listed before.
        s.listEmpty = !m_pList || m_pList->GetItemCount() == 0;
        if (record->m_nType == 12) {
            IPlaybackEngine* engine = m_app.m_audioEngine.get();
            CCDDriveInfo* drive = engine ? engine->GetCDDrive(record->m_nID) : nullptr;
            if (drive) {
                s.cdReady = engine->IsCDReady(drive->m_chLetter) != 0;
                s.audioCD = engine->IsAudioCDPresent(drive->m_chLetter) != 0;
                s.ripping = engine->GetRipDrive() == drive->m_nDrive;
            }
        }
        if (!BuildTreeMenu(resource, s, items)) return;
        // The play-all command is handed to MakeMenu as the default of the tree menu. The list
        // menu leaves the value at 0.
        defaultCommand = 32813;
    } else {
        if (!m_pList || !talmo::resources::loadMenu(kListMenu, resource)) return;
        // The condition groups as (mode 0 or a view below 7) ? 1 : 4, where 1 asks for library
        // playlists and 4 for the player's. View 8 in mode 1 collects source 4, while the same
        // view in mode 0 collects source 1.
        CollectPlaylistNodes(syncMode == 0 || m_nViewType < 7 ? 1 : 4);
        ListMenuState s;
        s.view = m_nViewType;
        s.syncMode = syncMode;
        s.transferRunning = transfer;
        s.anySelected = !SelectedRows().empty();
        s.searchResult = m_bSearchResultShown != 0;
        const CNodeRecord* caret = NodeRecordOf(CaretItem());
        for (std::size_t i = 0; i < m_arPlaylistNodes.size(); ++i) {
            const CNodeRecord* node = m_arPlaylistNodes[i];
            // A null node still gets an empty place in the list. Skipping it would shift the later
            // playlists, and the command 40000 plus position would then reach the wrong node.
            s.playlists.push_back(node ? std::optional<std::u16string>(node->m_strName)
                                       : std::nullopt);
            if (node && node == caret) s.shownPlaylist = static_cast<int>(i);
        }
        if (m_nViewType >= 1 && m_nViewType <= 6 && m_app.m_pMainWnd) {
            m_app.m_pMainWnd->LoadPlugins();
            for (const auto& [command, plugin] : m_app.m_pMainWnd->Plugins())
                s.plugins.emplace_back(command, plugin.m_strMenu);
        }
        // The five texts are the strings 131 to 135, the same ones SetSelectedRating writes into
        // the rating column, so the menu and the list agree.
        for (int i = 0; i < 5; ++i)
            s.ratings[i] = str(131 + static_cast<UINT>(i));
        s.playerConnected = m_app.m_deviceClient && m_app.m_deviceClient->IsAnyConnected();
        s.playlistShown = IsLocalPlaylistShown();
        s.selectionPlaylist = SelectionPlaylistSource() != 0;
        if (!BuildListMenu(resource, s, items)) return;
    }
    (void)client;
    std::unique_ptr<QMenu> menu = MakeMenu(items, defaultCommand, this);
    // TrackMenu gives 0 when nothing was chosen, and no command is sent then. The menu object
    // lives until this method ends, so it still exists while the chosen command runs.
    const UINT chosen = TrackMenu(*menu, screenPoint);
    if (chosen) HandleMessage(WM_COMMAND, chosen, 0);
}

// ---- Files and lists
// ------------------------------------------------------------------------------

bool CMediaLibraryWnd::ChooseCommandFiles(bool save, const QString& filter,
                                          std::vector<std::u16string>& paths) {
    // The list is emptied before anything can fail, so a caller that reuses its vector does not
    // see the paths of an earlier choice. A callback in chooseCommandFiles replaces the dialog
    // completely, including the update of the remembered folder.
    paths.clear();
    if (chooseCommandFiles) return chooseCommandFiles(save, filter, paths);
    const QString folder =
        QString::fromStdU16String(talmo::fs::displayPath(m_app.m_option.m_strDirectory));
    QFileDialog dialog(save ? static_cast<QWidget*>(this) : nullptr, QString(), folder, filter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFiles);
    if (save) FollowChosenTypeSuffix(dialog);
    if (dialog.exec() != QDialog::Accepted) return false;
    for (const QString& file : dialog.selectedFiles()) {
        // Qt's path is converted to the form the program uses internally, the reverse of
        // displayPath above. A path that converts to nothing is left out, and when none remains
        // the choice counts as cancelled and the remembered folder stays as it was.
        const std::u16string path = talmo::fs::internalPath(file.toStdU16String());
        if (!path.empty()) paths.push_back(path);
    }
    if (paths.empty()) return false;
    // The folder chosen becomes the one the next dialog opens in.
    const std::u16string dir =
        talmo::fs::internalPath(dialog.directory().absolutePath().toStdU16String());
    if (!dir.empty()) m_app.m_option.m_strDirectory = dir;
    return true;
}

void CMediaLibraryWnd::AddFilesToLibrary() {
    std::vector<std::u16string> paths;
    if (!ChooseCommandFiles(false,
                            QStringLiteral("Supported files (*.mp3 *.wma *.wav *.m3u *.pls);;"
                                           "mp3 file (*.mp3);;wma file (*.wma);;"
                                           "wav file (*.wav);;"
                                           "Playlist files (*.m3u *.pls);;All files (*)"),
                            paths))
        return;
    // Adding files can run long enough for the window to be destroyed meanwhile. QPointer turns
    // null in that case, whereas a plain this would give no sign of it.
    const QPointer<CMediaLibraryWnd> alive(this);
    {
        // The inner block ends the wait cursor before the information text is updated. Without a
        // shown node nothing is added, but the text is still refreshed.
        WaitCursor wait(m_app);
        if (const CNodeRecord* record = GetShownNodeRecord()) {
            // The playlist the list shows takes them too; a search result shows none.
            if (record->m_nType == 2 && m_nViewType == 2)
                AddMusicFilesToPlaylist(&paths, record->m_nID);
            else
                AddMusicFiles(&paths);
        }
    }
    if (alive) UpdateInfoText();  // the window may have gone while the files were added
}

void CMediaLibraryWnd::SaveListAsPlaylist(BOOL all) {
    std::vector<std::u16string> paths;
    if (!ChooseCommandFiles(true,
                            QStringLiteral("xml file (*.xml);;m3u Playlist file (*.m3u);;"
                                           "pls Playlist file (*.pls)"),
                            paths))
        return;
    const std::u16string& path = paths.front();
    // The format follows the last four characters, compared in lower case: "Mix.M3U" gives ".m3u".
    // A path shorter than four characters is taken whole, because subtracting 4 from its unsigned
    // size would wrap round and make substr throw.
    std::u16string ending = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    for (char16_t& c : ending)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    bool written = true;
    if (ending == u".xml")
        written = ExportListXML(path, all);
    else if (ending == u".m3u")
        written = ExportListM3U(path, all);
    else if (ending == u".pls")
        written = ExportListPLS(path, all);
    if (written) return;
    std::u16string text = str(704);
    if (const auto at = text.find(u"%s"); at != std::u16string::npos)
        text.replace(at, 2, talmo::fs::displayPath(path));
    AppMessageBox(text, MB_ICONSTOP, GetSafeHwnd());
}

// ---- Playing
// --------------------------------------------------------------------------------------

bool CMediaLibraryWnd::ShownDriveIsRipping() {
    // The list decides: a search result holds no track of the drive being ripped.
    IPlaybackEngine* engine = m_app.m_audioEngine.get();
    // In view 12 the view id is the drive number, so it can be compared with the drive being
    // ripped; a negative rip drive means that none is. The message is shown here, and callers
    // simply stop when the result is true.
    if (m_nViewType != 12 || !engine) return false;
    const int rip = engine->GetRipDrive();
    if (rip < 0 || rip != m_nViewID) return false;
    AppMessageBox(602, MB_ICONINFORMATION, GetSafeHwnd());
    return true;
}

// A drive is returned only when the list shows view 12, its disc is ready and the engine finds an
// audio CD in it. Null covers all other cases, so the caller needs a single test.
CCDDriveInfo* CMediaLibraryWnd::ShownAudioCDDrive() {
    IPlaybackEngine* engine = m_app.m_audioEngine.get();
    if (m_nViewType != 12 || !engine) return nullptr;
    CCDDriveInfo* drive = engine->GetCDDrive(m_nViewID);
    if (!drive || !drive->m_bDiscReady || !engine->IsAudioCDPresent(drive->m_chLetter))
        return nullptr;
    return drive;
}

// Returns the position of the first appended row, or -1 without a player playlist. With 12 rows
// present and 3 songs added the result is 12 and the new rows are 12 to 14. The count is taken
// after the optional clearing, so it must stay between RemoveAll and the loop.
int CMediaLibraryWnd::AppendRowsToPlayer(BOOL all, BOOL clear) {
    CPlaylistCtrl* playlist = m_app.GetPlaylistCtrl();
    if (!playlist) return -1;
    if (clear) playlist->RemoveAll();
    const int before = playlist->Rows().GetItemCount();
    for (CSongItem* song : RowSongs(all))
        playlist->Rows().InsertSongCopy(*song);
    playlist->Refresh();
    playlist->UpdateScrollBarsAndRedraw();
    return before;
}

void CMediaLibraryWnd::PlayAllRows() {
    // The ripping test comes before AppendRowsToPlayer because that call clears the player's
    // playlist. A refused command must leave the playlist as it was.
    if (ShownDriveIsRipping()) return;
    if (AppendRowsToPlayer(TRUE, TRUE) < 0) return;
    CPlaylistCtrl* playlist = m_app.GetPlaylistCtrl();
    if (playlist->Rows().GetItemCount() > 0 && m_app.m_audioEngine)
        m_app.m_audioEngine->PlayIndex(0);
}

void CMediaLibraryWnd::EnqueueAllRows() {
    AppendRowsToPlayer(TRUE, FALSE);
}

void CMediaLibraryWnd::PlaySelectedRows() {
    if (ShownDriveIsRipping()) return;
    const int before = AppendRowsToPlayer(FALSE, FALSE);
    if (before < 0) return;
    // Playback starts at the first new row, and only if the playlist has grown. With 12 rows
    // before and nothing selected the count stays 12, and index 12 would lie behind the last row.
    if (m_app.GetPlaylistCtrl()->Rows().GetItemCount() > before && m_app.m_audioEngine)
        m_app.m_audioEngine->PlayIndex(before);
}

// ---- Playlists
// ------------------------------------------------------------------------------------

void CMediaLibraryWnd::NewPlaylist() {
    if (!CanMakeNewPlaylist()) return;
    const CNodeRecord* record = GetShownNodeRecord();
    if (!record) return;
    // CanMakeNewPlaylist has let only node types 1 and 8 through, so everything that is not the
    // library's playlist node is the player's: source 1 or source 4.
    const int source = record->m_nType == 1 ? 1 : 4;
    std::u16string name;
    if (!askNewPlaylistName(*this, name)) return;
    int id = 0;
    CreatePlaylist(name, &id, source, FALSE);
}

// Zero means that the shown rows cannot become a playlist. OnContextMenu uses the result to shape
// the menu and NewPlaylistFromSelection to choose the source, so the offer and the command follow
// one rule.
int CMediaLibraryWnd::SelectionPlaylistSource() const {
    // The library's own songs (all songs, a playlist, play counts, ratings) make a library
    // playlist, the player's songs a player playlist (the automatic mode makes the player's
    // playlists itself); the player's node lists no songs.
    if (m_nViewType >= 1 && m_nViewType <= 6) return 1;
    if ((m_nViewType == 8 || m_nViewType == 9) && m_app.m_option.m_nSyncMode == 1) return 4;
    return 0;
}

// The library's playlist node qualifies in every mode, the player's node just in sync mode 1.
// NewPlaylist repeats this test because a command can arrive without passing through a menu.
bool CMediaLibraryWnd::CanMakeNewPlaylist() {
    const CNodeRecord* shown = GetShownNodeRecord();
    return shown &&
           (shown->m_nType == 1 || (shown->m_nType == 8 && m_app.m_option.m_nSyncMode == 1));
}

bool CMediaLibraryWnd::CanSyncNow() {
    IDeviceLink* link = m_app.m_deviceClient.get();
    return link && SyncNowOffered(link->IsAnyConnected() != 0, link->IsTransferRunning() != 0,
                                  m_app.m_option.m_nSyncMode);
}

bool CMediaLibraryWnd::CanSendShownPlaylist(bool connected) {
    return connected && !IsTransferRunning() && IsLocalPlaylistShown();
}

// Views from 7 on are not the library's own songs and have nothing to send to the player. The
// caller supplies the connection state; the transfer and the selection are read here.
bool CMediaLibraryWnd::CanSendSelection(bool connected) {
    return connected && !IsTransferRunning() && SelectedRowCount() > 0 && m_nViewType < 7;
}

// The tree node can be a playlist while the list holds a search result; then the rows are not the
// playlist's content and the answer is false.
bool CMediaLibraryWnd::IsLocalPlaylistShown() {
    const CNodeRecord* shown = GetShownNodeRecord();
    return shown && shown->m_nType == 2 && !m_bSearchResultShown;
}

void CMediaLibraryWnd::NewPlaylistFromSelection() {
    // No name is asked for where no playlist can be made of the selection.
    const int source = SelectionPlaylistSource();
    if (!source) return;
    std::u16string name;
    if (!askNewPlaylistName(*this, name)) return;
    int id = 0;
    // The new id is checked as well as the result, because AddSelectedToPlaylist would otherwise
    // add items to playlist 0. The selection is read again there, so it must not be changed
    // between the two calls.
    if (CreatePlaylist(name, &id, source, TRUE) == 1 && id != 0) {
        AddSelectedToPlaylist(id);
        if (m_pList) m_pList->UpdateScrollBarsAndRedraw();
    }
}

// The caret item's playlist record when the command may change it (a library playlist, or in
// the manual mode a player playlist).
CNodeRecord* CMediaLibraryWnd::CaretPlaylistRecord() {
    CNodeRecord* record = NodeRecordOf(CaretItem());
    if (!record) return nullptr;
    if (record->m_nType == 2) return record;
    if (record->m_nType == 9 && m_app.m_option.m_nSyncMode == 1) return record;
    return nullptr;
}

void CMediaLibraryWnd::RenamePlaylist() {
    HTREEITEM item = CaretItem();
    CNodeRecord* record = CaretPlaylistRecord();
    CDeviceClient* client = clientOf(m_app);
    if (!record || !item) return;
    const std::u16string caption = str(153), prompt = str(154);
    CInputTextDlg dialog(caption.c_str(), prompt.c_str(), record->m_strName.c_str(), nullptr);
    if (RunCommandDialog(dialog) != IDOK) return;
    WaitCursor wait(m_app);
    // The rules of a new playlist's name hold for a new name too.
    const std::u16string name = libraryedit::TrimPlaylistName(dialog.m_strText);
    // A blank or unchanged name ends the command without a message. The unchanged case has to be
    // caught before the duplicate test, which would find the playlist itself and report its own
    // name as taken.
    if (name.empty() || name == record->m_strName) return;
    if (const unsigned refusal = libraryedit::CheckPlaylistName(name)) {
        AppMessageBox(refusal, MB_ICONSTOP, GetSafeHwnd());
        return;
    }
    // Names are checked for duplicates within one kind: 1 for library playlists, 4 for the
    // player's. A library playlist may therefore have the same name as one on the player.
    const int kind = record->m_nType == 2 ? 1 : 4;
    CMusicDB* db = databaseOf(m_app);
    if (db && db->GetPlaylistID(name, kind) != 0) {
        AppMessageBox(149, MB_ICONSTOP, GetSafeHwnd());
        return;
    }
    if (!client) return;
    try {
        auto utils = client->GetContentUtils();
        if (!utils) return;
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        // The string is allocated with its explicit length and belongs to the VARIANT.
        // VariantClear stands before the test of the result so that a failed rename frees it as
        // well.
        v.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        const HRESULT hr = utils->renamePlaylist(record->m_nID, v);
        VariantClear(&v);
        if (FAILED(hr)) return;
    } catch (...) {
        return;
    }
    // The record and the tree text change only after the rename has succeeded. Every earlier
    // return leaves the tree showing the old name, in step with the stored one.
    record->m_strName = name;
    item->setText(QString::fromStdU16String(name));
    UpdatePlaylistSyncMarks();
    SetPlaylistOrderFlag(1);
}

void CMediaLibraryWnd::DeletePlaylist() {
    WaitCursor wait(m_app);
    HTREEITEM item = CaretItem();
    CNodeRecord* record = CaretPlaylistRecord();
    CDeviceClient* client = clientOf(m_app);
    if (!record || !item) return;
    // Only the player's playlists are locked by a running transfer; a library playlist can be
    // deleted meanwhile. The test comes before the question, so the user is not asked about
    // something that is then refused.
    if (record->m_nType == 9 && m_app.m_deviceClient &&
        m_app.m_deviceClient->IsTransferRunning() == 1) {
        AppMessageBox(543, MB_ICONSTOP, GetSafeHwnd());
        return;
    }
    if (AppMessageBox(151, MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES) return;
    if (!client) return;
    try {
        auto utils = client->GetContentUtils();
        if (!utils || FAILED(utils->removePlaylist(record->m_nID))) return;
    } catch (...) {
        return;
    }
    // The key is read while the item still exists, since removeRow destroys the item. The
    // shown-node pointer is cleared first for the same reason, as it would otherwise point to a
    // deleted item. After RemoveNodeRecord the record must not be used any more.
    const int key = item->data(TREE_ROLE_NODE).toInt();
    if (m_hShownNode == item) m_hShownNode = nullptr;
    if (CSongManager* songs = GetSongModel()) songs->RemoveNodeRecord(key);
    // A QStandardItem at the top level has no parent item, so its row has to be removed through
    // the model itself.
    if (QStandardItem* parent = item->parent())
        parent->removeRow(item->row());
    else
        m_pTree->Model().removeRow(item->row());
    m_pTree->setFocus();
    SetPlaylistOrderFlag(1);
}

void CMediaLibraryWnd::AddSelectedToPlaylist(int playlistID) {
    CDeviceClient* client = clientOf(m_app);
    CSongManager* songs = GetSongModel();
    if (!client || !songs || !m_pList) return;
    WaitCursor wait(m_app);
    // The loop lets waiting messages through after each song. With the main window disabled the
    // user cannot start another command in the middle of it, and the rows are collected
    // beforehand. An exception ends the loop but not the method, so the window is enabled again
    // below.
    m_app.EnableMainWnd(FALSE);
    const std::vector<int> rows = SelectedRows();
    try {
        auto utils = client->GetContentUtils();
        for (int row : rows) {
            CSongListEntry* entry = songs->GetListEntry(m_pList->GetItemData(row));
            if (!entry || !entry->m_pSong || !utils) continue;
            // The row keeps its own item id: the new item belongs to the other playlist, and the
            // row's removal and order must not reach it.
            LONG itemID = 0;
            utils->addPlaylistItem(playlistID, entry->m_pSong->m_nSongID, &itemID);
            PumpWaitingMessages(0);
        }
    } catch (...) {
    }
    if (!rows.empty())
        if (CMusicDB* db = databaseOf(m_app))
            db->SetPlaylistAvailability(static_cast<std::uint32_t>(playlistID), 1);
    m_app.EnableMainWnd(TRUE);
}

BOOL CMediaLibraryWnd::AddSongToPlaylist(int songID, int playlistID) {
    Sleep(100);
    CDeviceClient* client = clientOf(m_app);
    if (!client) return FALSE;
    try {
        auto utils = client->GetContentUtils();
        LONG itemID = 0;
        // Success needs both a good result code and a new item id. A call that succeeds but leaves
        // the id at 0 is reported as FALSE.
        if (!utils || FAILED(utils->addPlaylistItem(playlistID, songID, &itemID))) return FALSE;
        return itemID != 0 ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

// ---- Removing
// -------------------------------------------------------------------------------------

void CMediaLibraryWnd::DeleteListRows(const std::vector<int>& rows) {
    if (!m_pList || rows.empty()) return;
    // The rows are not removed one by one: those that stay are copied, the model is emptied and
    // then refilled in the old order. Removing rows 1 and 3 of five leaves the old rows 0, 2 and 4
    // as 0, 1 and 2. Song entries are not touched, so callers must drop them separately and
    // rebuild the song row map.
    const std::set<int> gone(rows.begin(), rows.end());
    CSkinListModel& model = m_pList->Model();
    std::vector<SkinListRow> kept;
    for (int r = 0; r < model.rowCount(); ++r)
        if (!gone.count(r))
            if (const SkinListRow* row = model.Row(r)) kept.push_back(*row);
    // The selection is cleared while the old row numbers still hold; afterwards the same numbers
    // would name other rows.
    if (m_pList->selectionModel()) m_pList->selectionModel()->clearSelection();
    model.BeginBulk();
    model.RemoveAllRows();
    for (const SkinListRow& row : kept) {
        // Only the key is given on insertion; the texts and the state are copied into the new row
        // through the position returned. A field added to SkinListRow must be carried over here
        // too, or it is lost with every deletion.
        const int at = model.InsertRow(-1, row.key);
        if (SkinListRow* r = model.Row(at)) {
            r->texts = row.texts;
            r->state = row.state;
        }
    }
    model.EndBulk();
}

// The command has three outcomes depending on what the list shows: view 10 drops waiting transfer
// items, songs are removed altogether, or items leave the shown playlist. Views 1 and 2 allow it
// in every mode, views 8 and 9 in mode 1, and view 10 in mode 1 while no transfer runs.
void CMediaLibraryWnd::RemoveSelection() {
    const int mode = m_app.m_option.m_nSyncMode;
    const bool transfer = m_app.m_deviceClient && m_app.m_deviceClient->IsTransferRunning() == 1;
    const int view = m_nViewType;
    bool allowed = view == 1 || view == 2;
    if (mode == 1) allowed = allowed || view == 8 || view == 9 || (view == 10 && !transfer);
    CSongManager* songs = GetSongModel();
    if (!allowed || !m_pList || !songs) return;

    if (view == 10) {
        if (AppMessageBox(159, MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES) return;
        m_pList->setUpdatesEnabled(false);
        const std::vector<int> rows = SelectedRows();
        // The keys are read before DeleteListRows, since afterwards the row numbers belong to
        // other rows. The keys do not depend on row positions and remain valid for removing the
        // items.
        std::vector<std::int32_t> keys;
        for (int row : rows)
            keys.push_back(m_pList->GetItemData(row));
        DeleteListRows(rows);
        for (std::int32_t key : keys)
            songs->RemoveTransferItem(static_cast<std::uint32_t>(key));
        RebuildSongRowMap();
        UpdateInfoText();
        m_pList->setUpdatesEnabled(true);
        m_pList->UpdateScrollBarsAndRedraw();
        return;
    }

    // During a transfer, songs cannot be removed from view 1 or from a search result. Taking items
    // out of a shown playlist in view 2 deletes no song and stays possible.
    if (transfer && (m_bSearchResultShown || view == 1)) {
        AppMessageBox(613, MB_ICONINFORMATION, GetSafeHwnd());
        m_pList->UpdateScrollBarsAndRedraw();
        return;
    }
    if (AppMessageBox(152, MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES) return;
    if (!CaretItem()) return;
    WaitCursor wait(m_app);
    const std::vector<int> rows = SelectedRows();
    // The map keeps the numbering from before any deletion, ordered by row. Later steps find the
    // entries through it, even after the list has been rebuilt.
    std::map<int, std::int32_t> keys;  // row -> entry key
    for (int row : rows)
        keys[row] = m_pList->GetItemData(row);
    // Painting is off from here until the end of the method. A return added in between would leave
    // the list frozen, which is why the test of the caret item stands above.
    m_pList->setUpdatesEnabled(false);
    CDeviceClient* client = clientOf(m_app);
    const CNodeRecord* caret = NodeRecordOf(CaretItem());
    if (caret && client) {
        if (m_bSearchResultShown || (view != 2 && view != 9)) {
            // Songs leave the library (in view 8 the player's files go with them).
            SongEntryList list;  // copies: the model keeps its entries until they go
            std::vector<std::uint32_t> ids;
            for (const auto& [row, key] : keys) {
                CSongListEntry* e = songs->GetListEntry(key);
                if (!e || !e->m_pSong) continue;
                // The joined values are the songs' ids (a playlist row's value is its item's).
                auto copy = std::make_unique<CSongListEntry>(*e);
                // The copy's value can be overwritten without changing the model's entry. A
                // playlist row with item id 900 for song 42 has to contribute 42 to the joined
                // list, since 900 would name some other song.
                copy->m_nValue = e->m_pSong->m_nSongID;
                list.push_back(std::move(copy));
                ids.push_back(static_cast<std::uint32_t>(e->m_pSong->m_nSongID));
            }
            bool removed = false;
            try {
                removed = !list.empty() &&
                          SUCCEEDED(client->removeMusicItemsEx(
                              CDeviceClient::JoinListEntrySongIDs(list), view == 8 ? 1 : 0));
            } catch (...) {
                removed = false;
            }
            // The list and the model change only after the client has removed the songs. On
            // failure the rows and their entries stay as they are.
            if (removed) {
                PumpWaitingMessages(0);
                std::vector<std::uint32_t> playlists;
                // The playlists that held the songs are asked for before the songs leave the
                // model. They are remembered just for songs removed from the player in mode 1, and
                // handed to the client once everything else is done.
                if (mode == 1 && view == 8)
                    if (CMusicDB* db = databaseOf(m_app)) db->GetPlaylistsOfSongs(ids, playlists);
                songs->RemoveSongs(ids);
                DeleteListRows(rows);
                // The entries go after the list rows, so no row is left with a key whose entry is
                // already gone.
                for (const auto& [row, key] : keys)
                    songs->RemoveListEntry(key);
                if (!playlists.empty()) client->SetPendingPlaylist(1, playlists);
            }
        } else {
            // Items leave the shown playlist; the songs stay.
            std::vector<int> done;
            try {
                auto utils = client->GetContentUtils();
                for (const auto& [row, key] : keys) {
                    CSongListEntry* e = songs->GetListEntry(key);
                    if (!e || !utils) continue;
                    // Here the entry's value is the id of the playlist item, not of the song. Only
                    // rows whose item was really removed are collected; if the second of three
                    // fails, its row stays in the list while the other two go.
                    if (SUCCEEDED(utils->removePlaylistItem(e->m_nValue))) done.push_back(row);
                }
            } catch (...) {
            }
            DeleteListRows(done);
            // The numbers in done date from before DeleteListRows, and so do those of the map:
            // keys[5] is still the entry of the former row 5. Asking the list for the key of row 5
            // at this point would give another song.
            for (int row : done)
                songs->RemoveListEntry(keys[row]);
            if (!done.empty())
                if (CMusicDB* db = databaseOf(m_app))
                    db->SetPlaylistAvailability(static_cast<std::uint32_t>(caret->m_nID), 1);
        }
    }
    m_pList->setFocus();
    // Both branches meet here, also when nothing was removed. The row map is rebuilt first because
    // the remaining rows may have moved up, and painting is switched on before the final redraw.
    RebuildSongRowMap();
    UpdateInfoText();
    m_pList->setUpdatesEnabled(true);
    m_pList->UpdateScrollBarsAndRedraw();
}

// ---- Ratings and tags
// -----------------------------------------------------------------------------

void CMediaLibraryWnd::SetSelectedRating(int ratingIndex) {
    CSongManager* songs = GetSongModel();
    if (!songs || !m_pList) return;
    WaitCursor wait(m_app);
    // The index runs from -1 for no rating to 4. The database receives it as it is, while the song
    // record stores it plus one: index 2 shows string 133 and stores 3, and index -1 clears the
    // text and stores 0.
    const std::vector<int> rows = SelectedRows();
    std::vector<std::uint32_t> ids;
    for (int row : rows) {
        // A first pass collects the song ids so that the database gets them in one call; the
        // second pass below brings the records and the rating column into line.
        CSongListEntry* e = songs->GetListEntry(m_pList->GetItemData(row));
        if (e && e->m_pSong) ids.push_back(static_cast<std::uint32_t>(e->m_pSong->m_nSongID));
    }
    if (m_nViewType < 1 || m_nViewType > 9) return;
    if (CMusicDB* db = databaseOf(m_app)) db->SetRating(ids, ratingIndex);
    const QString text = ratingIndex < 0
                             ? QString()
                             : QString::fromStdU16String(str(131 + static_cast<UINT>(ratingIndex)));
    for (int row : rows) {
        CSongListEntry* e = songs->GetListEntry(m_pList->GetItemData(row));
        if (!e || !e->m_pSong) continue;
        e->m_pSong->m_nRating = ratingIndex + 1;
        m_pList->SetItemText(row, 7, text);
    }
    m_pList->viewport()->update();
}

void CMediaLibraryWnd::EditSelectedTags() {
    if (!m_pList) return;
    std::vector<std::int32_t> keys;
    for (int row : SelectedRows())
        keys.push_back(m_pList->GetItemData(row));
    // The adapter lives on this method's stack and is passed by reference, so it is valid only
    // until the method returns. The run function stays empty unless a callback is set.
    WindowBatchTagList list(*this, m_app, std::move(keys));
    std::function<INT_PTR(QDialog&)> run;
    if (runCommandDialog) run = [this](QDialog& dialog) { return runCommandDialog(dialog); };
    RunBatchTagEdit(list, this, run);
}

// ---- The music information library
// ----------------------------------------------------------------

void CMediaLibraryWnd::ShowMusicSheet() {
    if (!m_pList) return;
    // The sheet is opened for the current row, not for the selection, so a multiple selection
    // still leads to one song.
    const QModelIndex current = m_pList->currentIndex();
    const int row = current.isValid() ? current.row() : -1;
    CSongManager* songs = GetSongModel();
    if (row < 0 || !songs) return;
    CSongListEntry* entry = songs->GetListEntry(m_pList->GetItemData(row));
    CSongItem* song = entry ? entry->m_pSong : nullptr;
    if (!song) return;
    if (song->m_nMediaType == 8) {
        // For a CD track the first character of the path is the drive letter, which leads to the
        // drive record. An empty path gives a null character instead of an access beyond the
        // string.
        const char16_t letter = song->m_strPath.empty() ? u'\0' : song->m_strPath[0];
        IPlaybackEngine* engine = m_app.m_audioEngine.get();
        CCDDriveInfo* drive =
            engine ? engine->GetCDDrive(engine->GetCDDriveIndex(letter)) : nullptr;
        // Without a disc look-up result the music information sheet looks the song up itself.
        if (drive && drive->m_nLookupState < 1 && OpenMusicSheet(row, song)) return;
        if (showDiscInfo)
            showDiscInfo(letter, song->m_nTrackNumber);
        else if (CAudioEngine* audio = engineOf(m_app))
            audio->ShowDiscInfo(std::u16string(1, letter), song->m_nTrackNumber);
        return;
    }
    if (!isOneOf(song->m_nMediaType, {0, 1, 2, 4, 5, 6})) return;
    OpenMusicSheet(row, song);
}

// False means just one thing: the lookup library could not be loaded. A missing entry point and an
// exception both give true, so ShowMusicSheet does not open the disc information on top of them.
bool CMediaLibraryWnd::OpenMusicSheet(int row, CSongItem* song) {
    SongLookupModule library(m_strSongLookupPath);
    if (!library.Loaded()) return false;
    auto open = library.Bind<MusicSheetOpenFn>("tHub_MusicSheet_Open");
    if (!open) return true;  // a library without the sheet shows nothing
    m_nSongInfoRow = row;
    try {
        talmo::com::ComPtr<IIdentifyControl> control;
        if (CCddbClient* cddb = cddbOf(m_app)) {
            if (cddb->m_pControl) cddb->m_pControl->SetOwnerWindow(GetSafeHwnd(), 0);
            control = cddb->GetControl();
        }
        const std::u16string caption = str(608), version = GetAppVersionString();
        // The last argument tells the sheet whether the list holds more than one row. The strings
        // are named constants so that their pointers stay valid during the call.
        open(GetSafeHwnd(), control.get(), caption.c_str(), version.c_str(), row, song,
             m_pList->GetItemCount() > 1 ? 1 : 0);
    } catch (...) {
    }
    return true;
}

void CMediaLibraryWnd::IdentifyRows(BOOL all, BOOL music) {
    if (!m_pList) return;
    if (all && m_pList->GetItemCount() == 0) return;
    SongLookupModule library(m_strSongLookupPath);
    // The library keeps its own collection of songs between these calls: clear empties it, add
    // fills it and open works on it. All three functions are needed, so one missing entry point
    // ends the command before anything is changed.
    auto clear = library.Bind<FindClearFn>("tHub_FindMusicID_Clear");
    auto add = library.Bind<FindAddItemFn>("tHub_FindMusicID_AddItem");
    auto open = library.Bind<FindOpenFn>(music ? "tHub_FindMusicID_Open" : "tHub_FindAlbumID_Open");
    if (!clear || !add || !open) return;
    try {
        clear();
        int count = 0;
        bool unsupported = false, notInLibrary = false;
        for (CSongItem* song : RowSongs(all)) {
            // Songs from outside the library are sorted out before type and write access are
            // looked at, so such a song counts as not in the library even if its file is also
            // read-only.
            if (song->m_nSourceType != 1) {
                notInLibrary = true;
            } else if (isOneOf(song->m_nMediaType, {0, 1, 2, 5}) &&
                       !CMp3TagReader::IsFileReadOnly(song->m_strPath)) {
                // The count is replaced and not summed: add returns the state after the latest
                // song. It stays 0 when no song was passed on.
                count = add(GetSafeHwnd(), song);
            } else {
                unsupported = true;
            }
        }
        // With nothing to identify, a single message gives the reason, and an unsupported or
        // read-only file takes precedence over a song outside the library. String 584 remains for
        // the case that neither was met, such as an empty selection.
        if (count < 1) {
            AppMessageBox(unsupported    ? 585
                          : notInLibrary ? 609
                                         : 584,
                          MB_ICONINFORMATION, GetSafeHwnd());
            return;
        }
        // Some songs were accepted and others left out: the user is told about the omission and
        // the search still goes ahead with the accepted ones.
        if (unsupported)
            AppMessageBox(585, MB_ICONINFORMATION, GetSafeHwnd());
        else if (notInLibrary)
            AppMessageBox(609, MB_ICONINFORMATION, GetSafeHwnd());
        talmo::com::ComPtr<IIdentifyControl> control;
        if (CCddbClient* cddb = cddbOf(m_app)) control = cddb->GetControl();
        const std::u16string caption = str(594), version = GetAppVersionString();
        open(GetSafeHwnd(), control.get(), caption.c_str(), version.c_str());
        // The reference to the control is released before the collection is emptied for the last
        // time, so neither outlives the finished search into the next command.
        control.reset();
        clear();
    } catch (...) {
    }
}

// ---- The player
// -----------------------------------------------------------------------------------

void CMediaLibraryWnd::FormatPlayer() {
    CDeviceClient* client = clientOf(m_app);
    if (!client || !client->IsAnyConnected()) {
        AppMessageBox(157, MB_ICONINFORMATION, GetSafeHwnd());
        return;
    }
    std::u16string root = client->GetDeviceRoot();
    // Without a root there is nothing to format, and the command ends before the user is asked.
    if (root.empty()) return;
    if (root.back() != u'\\') root += u'\\';
    if (AppMessageBox(614, MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES) return;
    AppMessageBox(620, MB_ICONINFORMATION, GetSafeHwnd());
    CDeviceFormatDlg dialog(*client, this);
    if (RunCommandDialog(dialog) == IDOK) {
        AppMessageBox(616, MB_ICONINFORMATION, GetSafeHwnd());
        // The player is ejected only after a successful format. A failed or cancelled dialog
        // leaves it connected and leads to the error text, whose "%d" is replaced by the single
        // character 0.
        client->EjectDevice();
        SetPlaylistOrderFlag(1);
    } else {
        std::u16string text = str(615);
        if (const auto at = text.find(u"%d"); at != std::u16string::npos)
            text.replace(at, 2, 1, u'0');
        AppMessageBox(text, MB_ICONSTOP, GetSafeHwnd());
    }
}

void CMediaLibraryWnd::RereadPlayer() {
    CDeviceClient* client = clientOf(m_app);
    if (!client || !client->IsAnyConnected()) {
        AppMessageBox(157, MB_ICONINFORMATION, GetSafeHwnd());
        return;
    }
    if (AppMessageBox(617, MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES) return;
    AppMessageBox(621, MB_ICONINFORMATION, GetSafeHwnd());
    // A result of 0 from the crawl counts as failure and is the only outcome reported; success
    // ends without a message.
    if (!client->CrawlPortable(1)) AppMessageBox(618, MB_ICONSTOP, GetSafeHwnd());
}

// ---- Help, synchronisation
// ------------------------------------------------------------------------

void CMediaLibraryWnd::OpenOnlineHelp() {
    // Only A to Z are lowered, independent of the system language; other characters pass through
    // unchanged.
    const auto lower = [](std::u16string s) {
        for (char16_t& c : s)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return s;
    };
    const std::u16string language = lower(str(545));
    std::u16string site = lower(str(178));
    // A slash at the end of the site text is dropped because the address adds its own, which would
    // otherwise give two in a row. An empty text is tested first, since back() needs at least one
    // character.
    if (!site.empty() && site.back() == u'/') site.pop_back();
    const std::u16string address = lower(u"http://" + site + u"/" + std::u16string(u"Q5") + u"/" +
                                         language + u"/wwhelp/wwhimpl/js/html/wwhelp.htm");
    openInBrowser(address, GetSafeHwnd(), this);
}

void CMediaLibraryWnd::SyncNow() {
    // The item order and the playlist order are saved before the synchronisation starts, so that
    // it works from the order the user sees.
    SavePlaylistItemOrder();
    SavePlaylistOrder(1);
    if (m_app.m_pMainWnd) m_app.m_pMainWnd->SyncWithDevice();
}

void CMediaLibraryWnd::EditSyncSettings() {
    OPTION_INFO& o = m_app.m_option;
    CMusicDB* db = databaseOf(m_app);
    // The dialog works on copies of the three settings, and the options change only after OK.
    // Without a database the callback adds nothing, and the dialog simply has no playlists to
    // offer.
    CSyncPlaylistsDlg dialog(
        [db](PlaylistList& into, int source) {
            if (db) db->GetPlaylists(into, source);
        },
        nullptr);
    dialog.m_nSyncMode = o.m_nSyncMode;
    dialog.m_nAutoMode = o.m_nAutoMode;
    dialog.m_strSyncList = o.m_strSyncList;
    if (RunCommandDialog(dialog) != IDOK) return;
    // The old mode is kept before it is overwritten, because the steps after the sync marks are
    // needed only when the mode has really changed. A different playlist choice in the same mode
    // ends at that comparison.
    const int before = o.m_nSyncMode;
    o.m_nSyncMode = dialog.m_nSyncMode;
    o.m_nAutoMode = dialog.m_nAutoMode;
    o.m_strSyncList = dialog.m_strSyncList;
    UpdatePlaylistSyncMarks();
    if (o.m_nSyncMode == before) return;
    // Views 7 to 10 depend on the sync mode for whether their rows are active, so the list on show
    // is switched at once. The transfer list is then released, since its items were gathered under
    // the old mode.
    if (m_nViewType >= 7 && m_nViewType <= 10 && m_pList)
        m_pList->SetActive(ViewRowsActive(m_nViewType) ? 1 : 0);
    if (CSongManager* songs = GetSongModel()) songs->ReleaseAllTransferlistItems();
}
