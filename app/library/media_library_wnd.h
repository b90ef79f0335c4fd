// The media library window: a frameless, skinned top-level window beside the player that holds
// the source tree, the song list with the transfer strip under it, the search box, the zone
// buttons with their menus, and the hosted CD ripping control.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cd_riping.h"
#include "common/edit_ex.h"
#include "control_timers.h"
#include "seams.h"
#include "skin_image_list.h"
#include "skin_list.h"
#include "skin_list_owner.h"
#include "skin_tree.h"
#include "song_manager.h"
#include "transfer_bar.h"
#include "wnd_snapper.h"

class CAddFilesDlg;
class CDevicePlaylistDlg;
class CAppState;
class CWebBrowser2;
class CSongManager;
class QMenu;
class QRubberBand;
class QStandardItem;
struct CNodeRecord;
struct CCDTrackItem;
struct CSongListEntry;
struct CSongItem;
namespace libraryedit {
class CDropMarkOverlay;
}

// A tree item: the tree model's item, stable while it exists (null for none).
using HTREEITEM = QStandardItem*;
// An accelerator table of the bundle: Qt's combined key to a command.
using AccelTable = std::vector<std::pair<int, UINT>>;

// Zones of the window (m_rcButtons).
enum : int {
    ML_ZONE_MENU_FILE = 0,  // 0..4: the top text buttons
    ML_ZONE_CLOSE = 5,
    ML_ZONE_SIZE = 6,
    ML_ZONE_SPLITTER = 7,
    ML_ZONE_SEARCH_RANGE = 8,
    ML_ZONE_SEARCH_EDIT = 9,
    ML_ZONE_SEARCH = 10,
    ML_ZONE_PLAY = 11,
    ML_ZONE_ADD = 12,
    ML_ZONE_NEW_PLAYLIST = 13,
    ML_ZONE_CLEAR = 14,
    ML_ZONE_ENCODING = 15,
    ML_ZONE_TRANSFER = 16,
    ML_ZONE_MUSICID = 17,
    ML_ZONE_INFORMATION = 18,
    ML_ZONE_COUNT = 19,
    ML_ZONE_OUTSIDE = 19,  // m_nPressedZone: pressed outside the zones
};

// Child control ids.
enum : int {
    IDC_ML_TREE = 35003,
    IDC_ML_LIST = 35003,
    IDC_ML_SEARCH_EDIT = 35004,
    IDC_ML_TRANSFER_BAR = 35005,
    IDC_ML_RIP_CONTROL = 35006,
    IDC_ML_INTRO_BROWSER = 35007,
};

// Timers of the window.
enum : int {
    ML_TIMER_TOP_MENU = 2000,    // one-shot 1 ms: opens the top menu hovered to
    ML_TIMER_TOOL_MENU = 2001,   // one-shot 1 ms: opens the tool menu hovered to
    ML_TIMER_ZONE_STATE = 2002,  // 800 ms: the zones' enabled states
};

// Messages of the window itself and to the frame.
constexpr UINT UWM_RIP_TRACK_ENCODED = 0x0400 + 2006;  // posted: CD drive index, 0
// (UWM_CD_TRACKS_CHANGED and UWM_MAIN_CHILD_CLOSE are in library_messages.h.)

class CMediaLibraryWnd : public QWidget,
                         public ILibraryWindow,
                         public ISkinTreeOwner,
                         public ISkinListOwner,
                         public ITransferBarOwner,
                         private ISnapWindow {
  public:
    explicit CMediaLibraryWnd(CAppState& app, std::unique_ptr<CControlTimers> timers = nullptr);
    ~CMediaLibraryWnd() override;

    // =============================================================================================
    // Frame, skin, layout, zones, menus and the ripping control's host
    // =============================================================================================

    // ---- The seam.
    BOOL Create(HWND owner) override;
    void Destroy() override;
    void Show(bool show) override;
    bool IsVisible() override { return isVisible(); }
    void Enable(bool enable) override { setEnabled(enable); }
    bool IsEnabled() override { return isEnabled(); }
    void Repaint() override;
    void GetWindowRect(RECT& rect) override;
    void Raise() override;
    void SetStayOnTop(bool onTop) override;
    void InitViews() override;
    void LoadSkin(const std::u16string& name) override { LoadLibrarySkin(name); }
    void StopMMTimer() override;
    void ApplyFontsAndColors() override;
    void RedrawStatusText() override;
    void RedrawTransferBar() override;
    // Commands and private messages: routed to the handlers of each group below.
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    bool IsTrackingHoverButtons() override { return m_bTopMenuOpen != 0; }
    bool IsTrackingHoverTools() override { return m_bToolMenuOpen != 0; }
    void TrackHoverButtons(int x, int y) override;
    void TrackHoverTools(int x, int y) override;

    // ---- Creation, skin and layout.
    // FALSE when medialibrary.bmp cannot be loaded (the window then keeps no skin).
    BOOL LoadLibrarySkin(const std::u16string& skinName);
    BOOL LoadButtonImages(const std::u16string& folder, int zone, COLORREF transparent);
    void RecalcLayout();
    BOOL LoadColumnLayout(int view, int* orders, int* widths);
    void SaveColumnLayout(int view);
    // The node record of the tree's caret item (null when none).
    CNodeRecord* GetShownNodeRecord();
    void RunSearch();
    // The ripping control's progress event.
    void OnCDRipProgress(int cdrom, int track, int percent);

    // ---- Zones.
    void SetPressedZone(int zone);
    void SetHoverZone(int zone);
    void ClearPressedZone();
    static bool IsInformationZone(int zone) { return zone == ML_ZONE_INFORMATION; }
    void DrawZoneButton(QPainter& painter, int zone, int state);
    void EraseZoneButton(QPainter& painter, int zone);
    void ShowTopMenu(int index);
    void ShowToolMenu(int zone);
    void ShowZone8Menu();
    void ShowColumnMenu(int column, int x, int y) override;
    void OnArtistMenuCommand(UINT id);
    void OnAlbumMenuCommand(UINT id);
    void OnGenreMenuCommand(UINT id);
    void OnSkinCommand(UINT id);
    // The tooltip of the zone at a client point: its id (3000 + zone) and text; -1 for none.
    int OnToolHitTest(const QPoint& point, std::u16string& text);
    void UpdateZoneStates();
    void StartMMTimer(int period);
    BOOL CollectSkinNames();
    void OnTimer(int id);

    // ---- Keys: the focus decides which accelerator table applies (true: handled).
    bool PreTranslateKey(QKeyEvent* event);

    // ---- State for the other groups and for tests.
    CSkinTreeCtrl* Tree() const { return m_pTree; }
    CSkinListCtrl* List() const { return m_pList; }
    CTransferBar* TransferBar() const { return m_pTransferBar; }
    CWebBrowser2* IntroBrowser() const { return m_pIntroBrowser; }
    CEditEx& SearchEdit() { return m_editSearch; }
    CCDRiping& RipControl() { return m_ripCtrl; }
    const QRect& ZoneRect(int zone) const { return m_rcButtons[zone]; }
    int ZoneEnabled(int zone) const { return m_bButtonEnabled[zone]; }
    const QRect& BodyRect() const { return m_rcBody; }
    const QRect& TreePaneRect() const { return m_rcTreePane; }
    const QRect& ListPaneRect() const { return m_rcListPane; }
    const QRect& TreeHeaderRect() const { return m_rcTreeHeader; }
    const QRect& EdgeRect(int edge) const { return m_rcEdges[edge]; }
    const QRegion& WindowRegion() const { return m_region; }
    const QImage& BackBuffer() const { return m_backImage; }
    int ViewType() const { return m_nViewType; }
    int IsSearchResultShown() const { return m_bSearchResultShown; }
    int HoverZone() const { return m_nHoverZone; }
    int PressedZone() const { return m_nPressedZone; }
    int IsMaximized() const { return m_bMaximized; }
    const std::vector<std::u16string>& SkinNames() const { return m_arSkinNames; }
    CWndSnapper& Snapper() { return m_snapper; }
    // Where skin packages lie and are unpacked (the program's Skins folder for the packages and
    // the user's cache for unpacking, unless a test sets one folder for both).
    void SetSkinsFolder(const std::u16string& folder) {
        m_strSkinsFolder = m_strSkinUnpackFolder = folder;
    }
    // The menus the window tracks go through here (tests answer them without a mouse): the menu
    // and the screen point; the chosen command, 0 for none.
    std::function<UINT(QMenu& menu, const QPoint& at)> trackMenu;
    // The player window for snapping (the application's by default).
    std::function<QWidget*()> playerWidget;
    // The window that receives the window's private messages and the control's owner handle.
    HWND GetSafeHwnd() override { return m_hMessageWnd; }
    // Every command the window carries out, before it runs (tests).
    std::function<void(UINT id)> onCommand;
    // Dropped files the window takes go here instead of being added (tests): the paths and the
    // playlist (0 for the library alone).
    std::function<void(const QStringList& paths, int playlistID)> onDroppedFiles;
    // The ripping control's class (the DiscGrabber control unless a test says otherwise); set
    // before Create.
    CLSID ripControlClass;
    // Where introduce.html lies (the user's cache folder unless a test sets another); set before
    // Create.
    void SetIntroFolder(const std::u16string& folder) { m_strIntroFolder = folder; }
    // The commands of the frame's own menus (top-menu keys, skins, column menus); FALSE for any
    // other id.
    BOOL OnFrameCommand(UINT id);
    // Posts a command to the window (it runs from the event loop).
    void PostCommand(UINT id);
    // Shows the entries as the list's rows (a search or a column menu's result): the rows keep
    // the entries that have a song, the others are freed.
    void ShowSongEntries(SongEntryList& entries);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  public:
    // The frame's mouse handlers in client coordinates (the Qt events and tests call them).
    void OnLButtonDown(const QPoint& point);
    void OnMouseMove(const QPoint& point);
    void OnLButtonUp(const QPoint& point);
    void OnLButtonDblClk(const QPoint& point);
    void OnClose();
    void OnDropFiles(const QStringList& paths);
    // WM_GETMINMAXINFO: the minimum tracking size.
    QSize MinTrackSize() const;

    // ---- ISkinTreeOwner / ISkinListOwner / ITransferBarOwner: the frame's own answers.
    CSongManager* GetSongModel() override;
    bool IsRowDragging() override { return m_bListDragging != 0; }
    int GetViewNumber() override { return m_nViewType; }
    int GetViewDrive() override { return m_nViewType == 12 ? m_nViewID : -1; }
    void OnTreeDropFiles(const QStringList& paths) override { OnDropFiles(paths); }
    void OnListDropFiles(const QStringList& paths) override { OnDropFiles(paths); }
    int HasPendingTransfers() override;
    int IsTransferRunning() override;
    int GetRipDrive() override;

  private:
    // ISnapWindow.
    RECT SnapRect() override;
    bool SnapVisible() override { return isVisible(); }
    void SnapMove(const RECT& rect) override { move(rect.left, rect.top); }

    bool CreateChildren();
    void CreateRipControl();
    void LoadAccelerators();
    int SelectedRowCount() const;
    // A column menu's choice (kind 0 artist, 1 album, 2 genre): that value's local songs.
    void ShowColumnResult(int kind, UINT id);
    void ShowDragFrame(const QRect& screenRect);
    void HideDragFrame();
    void DrawSearchRangeText(QPainter& painter);
    void DrawSplitter(QPainter& painter);
    void DrawTreeHeaderText(QPainter& painter);
    int DrawStatusText(QPainter& painter);
    void InvalidateZone(int zone);
    void BeginResize(int kind, const QPoint& point, int cursor);
    QRect ResizeFrameFor(const QPoint& point) const;
    int SplitterDelta(const QPoint& point) const;
    UINT TrackMenu(QMenu& menu, const QPoint& at);
    static LRESULT CALLBACK MessageWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    CAppState& m_app;
    std::unique_ptr<CControlTimers> m_timers;
    HWND m_owner = nullptr;
    HWND m_hMessageWnd = nullptr;
    bool m_bCreated = false;
    bool m_bDestroying = false;
    // The box of the files being added, while it runs.
    CAddFilesDlg* m_pAddFiles = nullptr;
    std::u16string m_strSkinsFolder, m_strSkinUnpackFolder, m_strIntroFolder;
    std::unique_ptr<QObject> m_keyFilter;
    std::unique_ptr<ISnapWindow> m_playerSnap;

    AccelTable m_hAccelWindow;  // table 168
    AccelTable m_hAccelList;    // table 166
    AccelTable m_hAccelTree;    // table 169
    AccelTable m_hAccelCommon;  // table 167

  protected:
    // ---- Members every group reads (in the order of the window's data).
    CSkinTreeCtrl* m_pTree = nullptr;
    CSkinListCtrl* m_pList = nullptr;
    CTransferBar* m_pTransferBar = nullptr;
    CWebBrowser2* m_pIntroBrowser = nullptr;
    CEditEx m_editSearch;
    CCDRiping m_ripCtrl;
    std::set<std::u16string> m_setRippedFiles;
    int m_nHoverTopButton = 0, m_nHoverToolZone = 0;
    int m_bTopMenuOpen = 0, m_bToolMenuOpen = 0;
    HTREEITEM m_hLibraryNode = nullptr, m_hMostPlayedNode = nullptr,
              m_hRecentlyPlayedNode = nullptr, m_hRatingsNode = nullptr, m_hDeviceNode = nullptr,
              m_hDevicePlaylistsNode = nullptr, m_hTransferNode = nullptr;
    std::array<HTREEITEM, 20> m_hCDDriveNodes{};
    HTREEITEM m_hIntroNode = nullptr;
    CWndSnapper m_snapper;
    HTREEITEM m_hShownNode = nullptr;
    int m_nViewType = 1;
    int m_nViewID = 0;

    // The composed frame (the back buffer of client size + 10) and its region.
    QImage m_backImage;
    QRegion m_region;
    bool m_bSkinLoaded = false;
    std::array<CSkinImageList, ML_ZONE_COUNT> m_imgZones;
    QFont m_fontSearch, m_fontTree, m_fontList;

    int m_nHoverZone = -1, m_nPrevHoverZone = -1, m_nPressedZone = -1;
    int m_nDragKind = 0;
    int m_bResizing = 0;
    QPoint m_ptResizeStart;
    QRect m_rcResizeFrame;  // screen coordinates
    int m_bSplitterDragging = 0;
    QPoint m_ptSplitterStart;
    QRect m_rcSplitterFrame;  // screen coordinates
    QRubberBand* m_pDragFrame = nullptr;
    int m_bMaximized = 0;
    QRect m_rcRestore;
    std::array<QRect, ML_ZONE_COUNT> m_rcButtons{};
    QRect m_rcUpperBorder, m_rcBottomLeftBorder, m_rcBottomRightBorder;
    std::array<QRect, 4> m_rcEdges{};
    std::array<int, ML_ZONE_COUNT> m_bButtonEnabled{};
    QRect m_rcBody, m_rcTreePane, m_rcListPane, m_rcTreeHeader;
    std::vector<CNodeRecord*> m_arPlaylistNodes;
    int m_bRebuildingTree = 0, m_bSearchResultShown = 0, m_bListDragging = 0, m_bTreeDragging = 0;
    int m_nDropMarkRow = -1, m_nMovedFirst = 0, m_nMovedLast = 0, m_bOrderChanged = 0;
    std::map<int, std::u16string> m_mapColumnMenuNames;
    std::map<std::int32_t, int> m_mapTransferRows;
    std::multimap<std::uint32_t, int> m_mapSongRows;
    std::vector<std::u16string> m_arSkinNames;
    int m_nSongInfoRow = -1;

  public:
    // =============================================================================================
    // Tree, views and library messages
    // =============================================================================================
    // Tree building.
    void BuildLibraryNodes();
    void AddCDDriveNodes();
    void AddIntroNode();
    void RefreshLocalPlaylists();
    void InsertDeviceNodes() override;
    void UpdateDeviceCaption(int connected) override;
    void RefreshDevicePlaylists() override;
    void SelectDeviceNode() override;
    void RemoveDeviceNodes() override;
    // The seam's form (album: a look-up's album text is known) and the drive node's own.
    void UpdateCDDriveNode(int driveIndex, int album) override;
    void UpdateCDDriveNode(int driveIndex, const char16_t* title);
    // View switching.
    void OnTreeSelChanged(const QModelIndex& item) override;
    void SetupColumns(int view);
    // Whether a view's rows are drawn as usable: the player's views grey their rows only while the
    // player takes no writes (its volume must be checked), the transfers while they run.
    bool ViewRowsActive(int view);
    void ArrangeForView(int view);
    void ShowTransferBar();
    void PlaceList(bool withStrip);
    void HideTransferBar() override;
    void HideTransferStrip();
    void ShowIntroView();
    void ShowListView();
    // Filling: each answers the resulting row count.
    void ClearList();
    int FillBySource(int sourceType, char16_t driveLetter);
    int FillBySQL(int view, int ratingIndex);
    int FillPlaylist(int playlistID, int sourceType);
    int FillDeviceSongs();
    int FillTransferView();
    // Refreshing.
    void RefreshCurrentView() override;
    void RefreshCDTrackView(int driveIndex);
    void RefreshIfCDShown(int driveIndex) override;
    void OnDeviceSyncDone(int clear) override;
    // Rows.
    // The song model owns an entry that became a row; on -1 the caller still owns it.
    int AddEntryRow(CSongListEntry* entry);
    int InsertSongRow(CSongListEntry* entry, int position, int key);
    void InsertSongRow(CSongItem* song, int position, std::int32_t key) override;
    int AddTransferRow(CSongListEntry* entry, int key);
    void RedrawRow(int row);
    void RedrawSongRows(CSongItem* song) override;
    void UpdateRowsForPath(CSongItem* song);
    void RebuildSongRowMap() override;
    void RebuildTransferRowMap();
    int FindTransferRow(int key);
    void UpdateInfoText();
    // Playlist nodes.
    void CollectPlaylistNodes(int sourceType) override;
    std::vector<CNodeRecord*> GetPlaylistNodes() override { return m_arPlaylistNodes; }
    void UpdatePlaylistSyncMarks() override;
    void SavePlaylistOrder(int sourceType);
    // Private messages from the device link, the frame and the music information library
    // (answer: the message's result); `handled` false when the message is none of them.
    LRESULT OnLibraryMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    void OnTransferItemState(int key, CSongListEntry* entry);
    void OnTransferBarRedraw();
    void OnTransferAbort();
    void OnTransferBarUpdate();
    void OnAddPlaylistItems(CSongListEntry* entry);
    void OnCDTracksChanged(char16_t letter);
    void OnSongInfoFileUpdated(CSongItem* song);
    void OnSongInfoNextItem(HWND sheet);
    void OnSongInfoPrevItem(HWND sheet);
    LRESULT OnSongInfoIsPlaying(CSongItem* song);
    void OnSongInfoItemChanged(CSongItem* song);
    void OnHostEnableWindows(int enable);
    void OnLyricPluginCommand(UINT id);
    // Transfers and adding files.
    void ToggleTransfer() override;
    void AddFolderToLibrary();
    void AddDroppedFiles(const QStringList& paths, int playlistID);
    void AddMusicFiles(std::vector<std::u16string>* paths);
    void AddMusicFilesToPlaylist(std::vector<std::u16string>* paths, int playlistID);
    void MakeFileNamesUnique(std::vector<std::u16string>* paths);
    void AddRowsToPlayer(BOOL all);
    // False when the file could not be written (an old file is kept).
    bool ExportListXML(const std::u16string& path, BOOL all);
    bool ExportListM3U(const std::u16string& path, BOOL all);
    bool ExportListPLS(const std::u16string& path, BOOL all);
    // The seam's forms for the player's playlist control.
    void AddMusicFiles(const std::vector<std::u16string>& paths) override;
    void AddMusicFilesToPlaylist(const std::vector<std::u16string>& paths, int playlistID) override;
    void RedrawSongList() override;
    // ---- This group's helpers.
    // A node under `parent` (null: the root) with its record registered in the song model.
    HTREEITEM InsertNode(HTREEITEM parent, const std::u16string& name, int image, int type, int id);
    CNodeRecord* NodeRecordOf(HTREEITEM item);
    // The tree's caret item (null for none).
    HTREEITEM CaretItem();
    // Deletes the children of a node with their records, following the caret.
    void DeleteChildNodes(HTREEITEM parent);
    // Appends a row per entry that has a song, in one model reset (the entries are taken; those
    // without a song are freed). AddEntryRow takes its entry as well.
    int AppendEntries(std::vector<std::unique_ptr<CSongListEntry>>& entries);
    // Adds a song to a player playlist after the short wait the control needs.
    BOOL AddSongToPlaylistAfterWait(int songID, int playlistID);
    void ShowSheetRow(HWND sheet, bool next);
    // The selected rows in ascending order, and the songs of all or of the selected rows.
    std::vector<int> SelectedRows();
    std::vector<CSongItem*> RowSongs(BOOL all);
    // Enters the files in the library through the control: 1, or -1 when the control failed or
    // the window went meanwhile.
    int AddFilesToContent(std::vector<std::u16string>& paths, std::vector<std::uint32_t>* ids,
                          bool& anyNew);
    // The add-folder dialog (tests answer it): true with the chosen folder.
    std::function<bool(std::u16string& folder)> chooseFolder;
    // The wait before a song copied to the player joins a player playlist.
    DWORD m_nAddPlaylistItemWaitMs = 100;

    // =============================================================================================
    // List editing and sending to the player
    // =============================================================================================
    void OnTreeBeginDrag(const QModelIndex& item) override;
    void OnTreeDragMove(int x, int y) override;
    void OnTreeDragEnd(int x, int y) override;
    void OnListBeginDrag(int row) override;
    void OnListDragMove(int x, int y) override;
    void OnListDragEnd(int x, int y) override;
    void PlayListItem(int row) override;
    BOOL CreatePlaylist(const std::u16string& name, int* playlistID, int sourceType,
                        BOOL allowExisting);
    void MoveSelectedRows(int targetRow);
    void SavePlaylistItemOrder();
    void OnSendPlaylistToDevice();
    void OnSendSelectionToDevice();
    void SendPlaylistToDevice(const std::u16string& playlistName);
    void SendSelectedToDevice(int playlistID);
    // The window under a screen point during a drag (QApplication::widgetAt unless a test sets
    // another).
    std::function<QWidget*(const QPoint& global)> dropWidgetAt;
    // The player's playlist control that drops and played rows go to (the application's unless
    // a test sets another).
    std::function<CPlaylistCtrl*()> playerPlaylist;
    // Runs the player-playlist choice of a send (its DoModal unless a test answers it).
    std::function<INT_PTR(CDevicePlaylistDlg& dialog)> runDevicePlaylistDlg;
    // The row whose boundary shows the drop mark (-1 none) and whether the mark is drawn.
    int DropMarkRow() const { return m_nDropMarkRow; }
    bool IsDropMarkShown() const;
    int IsOrderChanged() const { return m_bOrderChanged; }
    int MovedFirst() const { return m_nMovedFirst; }
    int MovedLast() const { return m_nMovedLast; }

  private:
    // The node record of a tree item (null for none).
    CNodeRecord* EditNodeRecordOf(HTREEITEM item);
    CNodeRecord* EditNodeRecordAt(const QModelIndex& index);
    // Where a drag is over: the list, the tree, the player window or its playlist, elsewhere.
    enum class DragOver { List, Tree, Player, Elsewhere };
    DragOver EditDragTarget(const QPoint& global);
    // Appends copies of the songs to the player's playlist and redraws it; the last new row.
    int EditAppendToPlayer(const std::vector<CSongItem*>& songs);
    std::vector<CSongItem*> EditRowSongs(const std::vector<int>& rows);
    std::vector<CSongItem*> EditSelectedSongs();
    void EditShowDropMark(int row);
    void EditSendRows(const std::vector<CSongItem*>& songs, const std::u16string* playlistName,
                      int playlistID);
    // The drop mark drawn over the list's rows (the list owns it; null again once the list
    // is gone).
    QPointer<libraryedit::CDropMarkOverlay> m_pDropMark;

  public:
    // =============================================================================================
    // Library commands and context menus
    // =============================================================================================
    // A command of the menus, keys and zones; FALSE when the id is none of this group's.
    BOOL OnCommand(UINT id);
    void OnListCommand(int id) override { OnCommand(static_cast<UINT>(id)); }
    // A context menu asked for at a screen point over the tree (true) or the list (false).
    void OnContextMenu(bool overTree, const QPoint& screenPoint);
    void AddFilesToLibrary();
    void SaveListAsPlaylist(BOOL all);
    void PlayAllRows();
    void EnqueueAllRows();
    void PlaySelectedRows();
    void NewPlaylist();
    void NewPlaylistFromSelection();
    void RenamePlaylist();
    void DeletePlaylist();
    void RemoveSelection();
    void AddSelectedToPlaylist(int playlistID);
    BOOL AddSongToPlaylist(int songID, int playlistID);
    void SetSelectedRating(int ratingIndex);
    void EditSelectedTags();
    void ShowMusicSheet();
    // rows: all (TRUE) or the selected ones; music: music (TRUE) or album identification.
    void IdentifyRows(BOOL all, BOOL music);
    void FormatPlayer();
    void RereadPlayer();
    void OpenOnlineHelp();
    void SyncNow();
    void EditSyncSettings();
    // ---- This group's helpers, and what tests answer in place of the modal dialogs.
    // Sends a command of the player window's own to it (the same WM_COMMAND).
    void SendToPlayer(UINT id);
    // The commands' modal dialogs (tests answer them; null runs them modally): IDOK or IDCANCEL.
    // The widget is the dialog (a QDialog).
    std::function<INT_PTR(QWidget& dialog)> runCommandDialog;
    INT_PTR RunCommandDialog(QWidget& dialog);
    // The file dialogs of adding files (open, several) and saving the list (save, one): true with
    // the chosen Windows-form paths; the folder chosen becomes the directory setting.
    std::function<bool(bool save, const QString& filter, std::vector<std::u16string>& paths)>
        chooseCommandFiles;
    bool ChooseCommandFiles(bool save, const QString& filter, std::vector<std::u16string>& paths);
    // Message 602 and true when the list shows the CD drive being ripped.
    bool ShownDriveIsRipping();
    // The drive whose audio CD the list shows, ready to be ripped and looked up (null when the
    // list shows anything else, a search result included).
    CCDDriveInfo* ShownAudioCDDrive();
    // The list shows the tree item's own content: the caret goes to it, and it is shown again
    // when the list shows a search result or another node.
    void ShowNodeInList(HTREEITEM item);
    // Appends all or the selected rows' songs to the player's playlist (emptied first on
    // `clear`): the playlist's former row count, -1 without a playlist.
    int AppendRowsToPlayer(BOOL all, BOOL clear);
    // The source kind of the playlist a new playlist from the selection becomes in this view
    // (1 library, 4 player), 0 where the view offers none.
    int SelectionPlaylistSource() const;
    // The list shows a local playlist's own rows (its node is shown and no search result).
    bool IsLocalPlaylistShown();
    // The rules that enable a command in every menu that offers it, its key and its button.
    // Synchronise Now, with the player's connection as the link tells it now.
    bool CanSyncNow();
    // New Playlist: under the library, or under the player's playlists in the manual mode.
    bool CanMakeNewPlaylist();
    // The send button's entries (manual mode): the shown local playlist, the selected songs of
    // the library's views; `connected` is the player's connection as the caller knows it.
    bool CanSendShownPlaylist(bool connected);
    bool CanSendSelection(bool connected);
    // The caret item's playlist record when rename and delete may change it (else null).
    CNodeRecord* CaretPlaylistRecord();
    // Deletes the rows (any order) from the list; the others keep their keys, texts and states.
    void DeleteListRows(const std::vector<int>& rows);
    // The music information sheet for the row's song: false when the library cannot be loaded.
    bool OpenMusicSheet(int row, CSongItem* song);
    // The music information library (the installation's; a test puts its own here).
    std::u16string m_strSongLookupPath = u"SongLookup.dll";
    // Opens the CD information sheet of a track (the engine's by default; tests replace it).
    std::function<void(char16_t letter, int track)> showDiscInfo;

    // =============================================================================================
    // CD ripping host
    // =============================================================================================
    void StartRipping();
    // The seam's and the transfer strip's stop; the run's own answer is StopRippingRun's.
    void StopRipping() override { StopRippingRun(); }
    bool CancelAddingFiles() override;
    // Ends a run of adding files for the window's end (see CancelAddingFiles).
    void StopAddingFiles();
    BOOL StopRippingRun();
    int CheckAllCDTracks(int check) override;
    BOOL ToggleCDTrackCheck(int row);
    // The header's check-all box shows whether every track row of the CD view is ticked.
    void UpdateCDCheckAll();
    void ToggleCDTrackCheck(int row, int) override { ToggleCDTrackCheck(row); }
    void OnCDRipEnded(int cdrom, int track, int status);
    void OnRipTrackEncoded(int drive);
    // What a run asks of the player: the file path of the song playing or paused ("" for none)
    // and stopping it. The player window's by default; tests replace them.
    std::function<std::u16string()> ripPlayingPath;
    std::function<void()> ripStopPlayback;
    // Adds a run's ripped files to the library (AddMusicFiles by default; tests replace it).
    std::function<void(std::vector<std::u16string>& paths)> ripAddToLibrary;
    // The drive of the run in progress, -1 for none.
    int RipRunDrive() const { return m_nRipRunDrive; }

  protected:
    // A run lasts from its first started track to its end, across the moments between two
    // tracks when the engine's ripping drive is -1 (check clicks stay refused then).
    int m_nRipRunDrive = -1;
    // 1 once a stop was asked or a track came back cancelled: the run ends at its next step.
    int m_bRipStopping = 0;
    // The folder this run found taking files; the folder of a track that has just failed.
    std::u16string m_strRipFolderTaken, m_strRipFailedFolder;

  private:
    // The view shows the audio CD of this drive.
    bool IsRipDriveShown(int drive) const;
    // A rip run or a track of one is under way.
    bool IsRipRunning();
    // Starts the lowest waiting track of the queue on the drive; a track the control does not
    // start is marked failed and the next one tried. A folder that takes no files fails the
    // run's waiting tracks and is told. TRUE when one started.
    BOOL StartNextRipTrack(int drive);
    // Configures the control for the item and its folder and starts it; TRUE with the item's
    // output path kept.
    BOOL StartRipTrack(CCDTrackItem& item, const std::u16string& folder);
    // Whether the run's tracks can be written into the folder; when not, every waiting track of
    // the run is marked failed and one box names the folder and why. Found once per folder and
    // run, and again after a track failed.
    bool RipFolderTakesFiles(int drive, const std::u16string& folder);
    // The end of a run: the ripping drive cleared, the ripped files added to the library, the
    // disc ejected when the options say so, the list active again.
    void EndRipRun(int drive);
    // The track number of a row's song, -1 when the row has none.
    int RowTrack(int row);
    void SetRipStateText(int row, UINT stringId);
};
