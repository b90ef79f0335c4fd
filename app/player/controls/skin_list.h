// The song list of the library window: a report list drawn entirely from the skin, with its
// skinned header and scroll bars, per-view cell drawing, sorting and row tooltips.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <cstdint>
#include <memory>
#include <vector>

#include "skin_header.h"
#include "skin_list_owner.h"
#include "skin_scrollbar.h"

class CAppState;
struct CSongListEntry;
struct CSongItem;

// The list's commands (menu and keyboard) it handles itself or passes to the library window.
enum : int {
    ID_LIST_SELECT_ALL = 32870,
    ID_LIST_COMMAND_32825 = 32825,
    ID_LIST_COMMAND_32836 = 32836,
    ID_LIST_COMMAND_32837 = 32837,
    ID_LIST_COMMAND_32838 = 32838,
    ID_LIST_COMMAND_32830 = 32830,  // save the selection as a playlist file
};

// One row: its key (a list-entry key; a transfer key in view 10), its cell texts and its check
// state image (1 not ticked, 2 ticked).
struct SkinListRow {
    std::int32_t key = 0;
    std::vector<QString> texts;
    int state = 1;
};

// The rows and columns of the list. No per-row objects: a row is three fields.
class CSkinListModel : public QAbstractTableModel {
  public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Display: the column's text; Qt::UserRole: its format (HDF_LEFT, HDF_RIGHT, HDF_CENTER).
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    int InsertColumn(int column, const QString& text, int format);
    void RemoveAllColumns();
    int InsertRow(int position, std::int32_t key);
    void RemoveAllRows();
    SkinListRow* Row(int row);
    const SkinListRow* Row(int row) const;
    void SetText(int row, int column, const QString& text);
    // While bulk, rows added or removed tell the view nothing; the end resets it once.
    void BeginBulk();
    void Reserve(std::size_t rows) { m_rows.reserve(rows); }
    void EndBulk();

  private:
    struct Column {
        QString text;
        int format = HDF_LEFT;
    };
    std::vector<Column> m_columns;
    std::vector<SkinListRow> m_rows;
    bool m_bBulk = false;
};

class CSkinListCtrl : public QTableView, public ISkinScrollOwner {
    Q_OBJECT
  public:
    CSkinListCtrl(CAppState& app, ISkinListOwner& owner, QWidget* parent = nullptr);
    ~CSkinListCtrl() override;

    // ---- What the library window calls.
    // Makes the two bars on the parent; 0 when there is no parent to put them on.
    int CreateScrollBars();
    void PositionScrollBars();
    void UpdateScrollBarsAndRedraw();
    // -1 when the column cannot be added.
    int InsertColumn(int column, const QString& text, int format, int width, int subitem = -1);
    void SetCheckBoxes(bool on);
    bool HasCheckBoxes() const { return m_bCheckBoxes; }
    void RefreshHeaderOrder();
    void AddNoSortColumn(int column);
    void AddDropDownColumn(int column);
    void SetActive(int active);
    void EnableHeaderSort(int enable);
    void ShowWithScrollBars();
    void HideWithScrollBars();
    // The row under a viewport point + 1, -1 for none.
    int OnToolHitTest(const QPoint& point) const;
    // The parent window's frame, for the bars' placement.
    void SetParentFrame(const SkinParentFrame& frame) { m_parentFrame = frame; }
    // The next paint is traced as the label and the row count (when the program's lists show).
    void TraceNextPaint(const char* label) { m_pszPaintTrace = label; }

    // ---- Rows.
    int InsertRow(int position, std::int32_t key, const std::vector<QString>& texts = {});
    void SetItemText(int row, int column, const QString& text);
    // Widens the column (never narrows it) so that a cell's text fits whole, as the cells draw it;
    // where it would then end past the list's edge, `giver` (another column) gives up its width
    // for it, down to a few characters.
    void FitColumnToText(int column, const QString& text, int giver = -1);
    void SetRowState(int row, int state);
    std::int32_t GetItemData(int row) const;
    int GetItemCount() const;
    void DeleteAllItems();
    CSkinListModel& Model() { return *m_model; }

    // ---- Handlers of the platform list's messages.
    // The header's item click: sorts by the column when sorting is on.
    void OnHeaderItemClick(int column);
    // The row's tooltip text.
    QString GetRowTipText(int row);
    // Menu and keyboard commands.
    void OnCommand(int id);
    // Draws one cell; false leaves it to the default drawing.
    bool DrawCell(QPainter& painter, int row, int column, const QRect& cell, bool selected);

    CSkinHeaderCtrl* GetHeaderCtrl() const { return m_header; }
    CSkinVScrollBar* GetVScrollBar() const { return m_vbar.get(); }
    CSkinHScrollBar* GetHScrollBar() const { return m_hbar.get(); }
    bool IsActive() const { return m_bActive; }
    bool IsRowDragging() const { return m_bDragging; }
    int GetMinHeaderHeight() const { return m_nMinHeaderHeight; }

    // ---- ISkinScrollOwner
    int GetScrollPos(int bar) override;
    int GetScrollLimit(int bar) override;
    void SendScroll(int bar, int code, int position) override;
    void ScrollBy(int dx, int dy) override;
    int GetRowHeight() override;
    void RedrawOwner() override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // The row's list entry and song (null when the row has none in the song model).
    CSongListEntry* rowEntry(int row);
    CSongItem* rowSong(int row);
    void setHeaderHeight();
    void applyColumnModes();
    void onHeaderMenuClicked(int column);
    void onHeaderCheckClicked();
    void sortRows(int column, int state);

    CAppState& m_app;
    ISkinListOwner& m_owner;
    CSkinListModel* m_model;
    CSkinHeaderCtrl* m_header;
    std::unique_ptr<CSkinVScrollBar> m_vbar;
    std::unique_ptr<CSkinHScrollBar> m_hbar;
    bool m_bBarsCreated = false;
    int m_nMinHeaderHeight = 20;
    bool m_bDragging = false;
    bool m_bTipShown = false;
    bool m_bActive = true;
    bool m_bHeaderSort = true;
    bool m_bCheckBoxes = false;
    int m_nSavedScroll = 0;
    SkinParentFrame m_parentFrame;
    const char* m_pszPaintTrace = nullptr;
};

// Draws the list's cells through the list's cell drawing.
class CSkinListDelegate : public QStyledItemDelegate {
  public:
    explicit CSkinListDelegate(CSkinListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    CSkinListCtrl* m_list;
};

// The language string naming a file kind (0 to 14), 0 for another kind.
unsigned FileKindStringId(int kind);
