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

class CSkinHeaderCtrl;
class QMenu;
struct PLUGIN_INFO;

class CTHubApp;
class QAbstractTableModel;

class CPlaylistCtrl : public QTableView, public IEnginePlaylist, public ISkinScrollOwner {
  public:
    // `host` answers the rows' questions (the program's by default: the engine, the drive table).
    CPlaylistCtrl(CTHubApp& app, QWidget* parent, std::unique_ptr<IPlaylistHost> host = nullptr);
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
    std::unique_ptr<QMenu> BuildContextMenu(const std::vector<std::u16string>& playlists,
                                            const std::map<UINT, PLUGIN_INFO>& plugins);
    // The control's commands (menu items and accelerators).
    void OnCommand(UINT id);
    void PlaySelected();
    void SelectAll();
    void RunLyricCommand(UINT id);
    // Keys: the arrows move in the list; then table 166 (the list's commands), then table 167 for
    // the player window (`m_playerCommand`); what neither names goes the usual way.
    BOOL TranslateKey(int keyCombination);
    // (Re)reads tables 166 and 167 from the installed bundle.
    void LoadAccelerators();
    std::function<void(UINT)> m_playerCommand;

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
    void syncSelectionToRows();
    void syncSelectionFromRows();

    CTHubApp& m_app;
    // Accelerator tables 166 (the list) and 167 (the player): Qt's combined key to a command.
    std::vector<std::pair<int, UINT>> m_accelList, m_accelPlayer;
    std::unique_ptr<IPlaylistHost> m_host;
    std::unique_ptr<CPlaylistRows> m_rows;
    std::unique_ptr<QAbstractTableModel> m_model;
    std::u16string m_strFolder;
    bool m_bInitialized = false;
    bool m_bDragging = false;
    bool m_bPressOnSelection = false;
    QPoint m_ptPress;
    int m_nPressRow = -1;
    int m_nDropIndex = -1;
    CSkinHeaderCtrl* m_header = nullptr;
    CSkinVScrollBar* m_vScrollBar = nullptr;
    CSkinHScrollBar* m_hScrollBar = nullptr;
};

// The program's answers to the rows' questions.
std::unique_ptr<IPlaylistHost> MakeProgramPlaylistHost(CTHubApp& app);
