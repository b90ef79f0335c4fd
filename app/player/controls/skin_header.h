// The skinned header of the song list and the playlist: sort marks, drop-down columns and the
// check-all box, drawn from the scroll-bar picture of the skin.
#pragma once

#include <QHeaderView>
#include <set>
#include <vector>

class CAppState;

// The header's requests to its owner (the numbers other windows know them by).
enum : unsigned {
    UWM_HEADER_CHANGED = 0x0400 + 1000,
    UWM_HEADER_CHECK_CLICKED = 0x0400 + 1001,
    UWM_HEADER_MENU_CLICKED = 0x0400 + 2005,
};

// Column formats (alignment of the column's text).
enum : int { HDF_LEFT = 0, HDF_RIGHT = 1, HDF_CENTER = 2 };

// The tooltip rectangle of a column (empty: no tooltip). `item` is the column's rectangle as
// seen (after the horizontal scroll), `textWidth` its text's width in the header font,
// `clientWidth` the width of the list showing the header.
QRect ColumnTipRect(const QRect& item, int textWidth, int format, int clientWidth);

class CSkinHeaderCtrl : public QHeaderView {
    Q_OBJECT
  public:
    explicit CSkinHeaderCtrl(CAppState& app, QWidget* parent = nullptr);

    // Sort states for the current columns, all 0; no focused column; both sets and the check-all
    // state cleared.
    void ResetColumns();
    // 0 none, 1 ascending, 2 descending; -1 for a column that does not exist.
    int GetSortState(int column) const;
    void AddNoSortColumn(int column) { m_noSort.insert(column); }
    void AddDropDownColumn(int column) { m_dropDown.insert(column); }
    // The tooltip of a new column; its rectangle follows the column from now on.
    int AddColumnTip(int column, const QString& text, int format);
    // Recomputes every column's tooltip rectangle.
    void UpdateColumnTips();
    // A column's tooltip rectangle in header coordinates (empty for none).
    QRect GetColumnTipRect(int column) const;

    int GetFocusColumn() const { return m_nFocusColumn; }
    int GetCheckAll() const { return m_nCheckAll; }
    void SetCheckAll(int state);
    // Whether the list under the header shows check boxes.
    void SetParentCheckBoxes(bool on) { m_bParentCheckBoxes = on; }
    bool IsDropDownColumn(int column) const { return m_dropDown.count(column) != 0; }
    bool IsNoSortColumn(int column) const { return m_noSort.count(column) != 0; }
    // The header's height: that of the header tile.
    int TileHeight() const;

  signals:
    // Posted: the drop-down arrow of a column was pressed.
    void menuClicked(int column);
    // Posted: the check-all box (column 0) was pressed.
    void checkClicked();
    // Sent on every left-button release, before the header's own handling.
    void headerChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    QSize sizeHint() const override;

  private:
    QString columnText(int column) const;
    int columnFormat(int column) const;
    QRect itemRect(int column) const;  // in viewport coordinates
    void syncColumnCount();

    CAppState& m_app;
    int m_nFocusColumn = -1;
    QRect m_rcFocus;
    int m_nCheckAll = 0;
    std::vector<int> m_sortStates;
    std::set<int> m_noSort, m_dropDown;
    bool m_bParentCheckBoxes = false;
    std::vector<QRect> m_tipRects;  // by column, in content coordinates
};
