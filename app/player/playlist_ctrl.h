// The player's playlist control: a table of the playlist's rows (mark, title, time) drawn in the
// skin's list colours, which the engine plays from.
#pragma once

#include <QTableView>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "audio_engine.h"
#include "playlist_rows.h"
#include "skin_scrollbar.h"
#include "win/window.h"

class CCddbClient;
class CMusicDB;
class CSkinHeaderCtrl;
class QMenu;
struct CNodeRecord;
struct PLUGIN_INFO;

// What the music-information library sends the list that handed it its rows (sent, not posted,
// while its dialogs run; lParam is the list's own song record).
inline constexpr UINT UWM_HOST_ENABLE_WINDOWS = WM_USER + 20055;  // wParam 0 disable, 1 enable
inline constexpr UINT UWM_SONGINFO_FILE_UPDATED = WM_USER + 30000;
inline constexpr UINT UWM_SONGINFO_NEXT_ITEM = WM_USER + 30001;  // wParam the sheet's window
inline constexpr UINT UWM_SONGINFO_PREV_ITEM = WM_USER + 30002;
inline constexpr UINT UWM_SONGINFO_SHOW_ITEM = WM_USER + 30003;  // the list's answer to the sheet
inline constexpr UINT UWM_SONGINFO_IS_PLAYING = WM_USER + 30004;
inline constexpr UINT UWM_SONGINFO_ITEM_CHANGED = WM_USER + 30006;

class CAppState;
class ILibraryWindow;
class QAbstractTableModel;

class CPlaylistCtrl : public QTableView, public IEnginePlaylist, public ISkinScrollOwner {
  public:
    // `host` answers the rows' questions (the program's by default: the engine, the drive table).
    CPlaylistCtrl(CAppState& app, QWidget* parent, std::unique_ptr<IPlaylistHost> host = nullptr);
    ~CPlaylistCtrl() override;

    // Columns, the stored column layout and default.xml from `folder`.
    BOOL Initialize(const std::u16string& folder);
    void SaveDefaultList();
    // Nothing before Initialize: the columns have not had their layout yet.
    void SaveColumnLayout();

    CPlaylistRows& Rows() { return *m_rows; }
    int AddFile(const std::u16string& path);
    int InsertCDTrack(int drive, int track);
    void RemoveSelected();
    void RemoveAll();
    void SortByColumn(int column, int direction);
    void MoveSelectedRows(int target);
    void PlayRow(int row);
    // Rereads the rows into the view (after the rows changed).
    void Refresh();
    int GetSelectedCount();

    // Context menu: sub-menu 0 of menu 140 with the library's playlists (`playlists`, items
    // 40000 + i) and the lyrics plug-in's entries (`plugins`, command to entry); the items that
    // need a selection are greyed without one. Null when the bundle holds no such menu.
    // `present` (when given) leaves out the playlists of nodes without a record.
    std::unique_ptr<QMenu> BuildContextMenu(const std::vector<std::u16string>& playlists,
                                            const std::map<UINT, PLUGIN_INFO>& plugins,
                                            const std::vector<bool>& present = {});
    // The control's commands (menu items and accelerators).
    void OnCommand(UINT id);
    void PlaySelected();
    void SelectAll();
    void RunLyricCommand(UINT id);
    // Keys: the arrows without Ctrl move in the list; then table 166 (the list's commands), then
    // table 167 for the player window (`m_playerCommand`); what neither names goes the usual way.
    BOOL TranslateKey(int keyCombination);
    // The arrows without Ctrl (a key combination): they move in the list and no table has them.
    static bool MovesInList(int keyCombination);
    // (Re)reads tables 166 and 167 from the installed bundle.
    void LoadAccelerators();
    std::function<void(UINT)> m_playerCommand;

    // ---- The music-information library (loaded per command; nothing without it or an export).
    void ShowMusicSheet();
    void IdentifyAlbum();
    void IdentifyTracks();
    // The library's messages, answered on the control's hidden message window.
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // After the library rewrote the record's file: the rows of that path (exact) take its tags,
    // stored in the library database first.
    void RefreshRowsOfFile(CSongItem* record);
    // The window the library's messages come back to.
    HWND GetSafeHwnd() const { return m_hWnd; }
    // The library's module (the installation's library folder; a test puts its own here).
    std::u16string m_strSongLookupPath = u"SongLookup.dll";
    // The engine's CD database client and the library database (the program's by default).
    std::function<CCddbClient*()> m_getCddbClient;
    std::function<CMusicDB*()> m_getMusicDB;
    // The row the music-information sheet shows, -1 before it was opened.
    int m_nSheetRow = -1;

    // ---- The library window's playlists.
    // Asks for a name (string 145 as caption, 146 as prompt), creates or reuses that library
    // playlist and adds the selected rows' files to it.
    void NewPlaylistFromSelection();
    // Adds the selected rows' files to the playlist of command id (40000 + node index).
    void SendSelectionToPlaylist(UINT id);
    // The selected rows' paths in row order.
    std::vector<std::u16string> SelectedPaths();
    // The library window (the application's by default).
    std::function<ILibraryWindow*()> m_getLibrary;
    // The context menu as it would show now: the library's local playlists and the lyrics
    // plug-in's entries as the frame loads them (null without the menu resource).
    std::unique_ptr<QMenu> PrepareContextMenu();
    // The playlist-name question (an input dialog by default; tests answer it).
    std::function<bool(std::u16string& name)> m_askPlaylistName;

    // ---- Dragging rows onto the library window: the library node a drop at the screen point
    // would go to (type 1 the library, 2 a local playlist), null for none.
    CNodeRecord* LibraryDropNode(const QPoint& global);
    // Hands the selected rows' files to the node: the library or the playlist.
    void DropOnLibrary(CNodeRecord* node);

    // After a CD look-up of drive `drive`: the CD-track rows take the song model's records.
    void UpdateCDTrackRows(int drive);

    // The file commands: their dialogs, then the steps below.
    void OnAddFiles();
    void OnAddFolder();
    void SavePlaylistAs();
    // Adds each path in order (wait cursor, a paint pass after each).
    void AddFiles(const std::vector<std::u16string>& paths);
    // Makes `folder` the `directory` setting and adds its supported files, sub-folders walked.
    void AddFolder(std::u16string folder);
    // Makes the folder of `path` the `directory` setting and writes the rows by the ending.
    BOOL SavePlaylistTo(const std::u16string& path);
    // The selected rows' songs in row order.
    std::vector<CSongItem*> SelectedSongs();

    // The skinned bars beside the list (children of `parent`), placed from the list's rectangle.
    void CreateScrollBars(QWidget* parent);
    void PositionScrollBars();
    void UpdateScrollBarsAndRedraw();
    CSkinHeaderCtrl* Header() const { return m_header; }

    // ISkinScrollOwner.
    int GetScrollPos(int bar) override;
    int GetScrollLimit(int bar) override;
    void SendScroll(int bar, int code, int position) override;
    void ScrollBy(int dx, int dy) override;
    int GetRowHeight() override;
    void RedrawOwner() override { viewport()->update(); }

    // IEnginePlaylist.
    int GetItemCount() override { return m_rows->GetItemCount(); }
    CSongItem* FindSongItem(int row) override { return m_rows->SongOfRow(row); }
    int GetPlayingIndex() override { return m_rows->GetPlayingIndex(); }
    void SetPlayingIndex(int row) override;

    // The tooltip of a row: "heading : text" per column from 1 on, in column index order.
    std::u16string ToolTipText(int row) const;
    // The row before which dragged rows would drop (the row count: after the last), -1 none.
    int GetDropIndex() const { return m_nDropIndex; }
    bool IsDragging() const { return m_bDragging; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    // Recognition over the selected rows with the opener named.
    void Identify(const char* opener);
    void OnSongInfoStep(HWND sheet, int step);
    BOOL IsPlayingFile(const CSongItem* record);
    void syncSelectionToRows();
    void syncSelectionFromRows();

    CAppState& m_app;
    // Accelerator tables 166 (the list) and 167 (the player): Qt's combined key to a command.
    std::vector<std::pair<int, UINT>> m_accelList, m_accelPlayer;
    std::unique_ptr<IPlaylistHost> m_host;
    std::unique_ptr<CPlaylistRows> m_rows;
    std::unique_ptr<QAbstractTableModel> m_model;
    std::u16string m_strFolder;
    bool m_bInitialized = false;
    bool m_bBarsPending = false;
    bool m_bDragging = false;
    bool m_bPressOnSelection = false;
    QPoint m_ptPress;
    int m_nPressRow = -1;
    int m_nDropIndex = -1;
    // The library node under the last drag step outside the list (null for none).
    CNodeRecord* m_pDropNode = nullptr;
    HWND m_hWnd = nullptr;
    CSkinHeaderCtrl* m_header = nullptr;
    CSkinVScrollBar* m_vScrollBar = nullptr;
    CSkinHScrollBar* m_hScrollBar = nullptr;
};

// The program's answers to the rows' questions.
std::unique_ptr<IPlaylistHost> MakeProgramPlaylistHost(CAppState& app);
