// The source tree of the library window: local library, ratings, playlists, the player and its
// transfer queue, CD drives; drawn from the skin, with the skinned bars beside it, node drags,
// dropped files and a once-a-second repaint.
#pragma once

#include <QStandardItemModel>
#include <QTreeView>
#include <memory>

#include "skin_scrollbar.h"

class CAppState;
class CSongManager;

// What the tree needs of the library window that holds it.
class ISkinTreeOwner {
  public:
    virtual ~ISkinTreeOwner() = default;
    // The song model keeping the node records the items' keys name (null: none).
    virtual CSongManager* GetSongModel() = 0;
    // True while list rows are dragged: selection changes then mean nothing.
    virtual bool IsRowDragging() = 0;
    virtual void OnTreeSelChanged(const QModelIndex& item) = 0;
    virtual void OnTreeBeginDrag(const QModelIndex& item) = 0;
    virtual void OnTreeDragMove(int x, int y) = 0;
    virtual void OnTreeDragEnd(int x, int y) = 0;
    virtual void OnTreeDropFiles(const QStringList& paths) = 0;
};

// The roles of an item: its node key, its image and its selected image in main_imagelist.bmp.
enum : int { TREE_ROLE_NODE = Qt::UserRole + 1, TREE_ROLE_IMAGE, TREE_ROLE_SELECTED_IMAGE };

// The timer that repaints the tree once a second.
constexpr int TREE_REPAINT_TIMER = 100;

class CSkinTreeCtrl : public QTreeView, public ISkinScrollOwner {
  public:
    CSkinTreeCtrl(CAppState& app, ISkinTreeOwner& owner, QWidget* parent = nullptr);
    ~CSkinTreeCtrl() override;

    // Adds a node under `parent` (invalid: a root node); returns its item.
    QModelIndex InsertItem(const QString& text, int image, int selectedImage, int nodeKey,
                           const QModelIndex& parent = {});
    QStandardItemModel& Model() { return m_model; }

    int CreateScrollBars();
    void PositionScrollBars();
    void UpdateScrollBarsAndRedraw();
    void EnableTimedRepaint(int flag) { m_bTimedRepaint = flag != 0; }
    void SetParentFrame(const SkinParentFrame& frame) { m_parentFrame = frame; }
    // Replaces the tree's timers (tests: a clock of their own).
    void SetTimers(std::unique_ptr<CControlTimers> timers);
    void OnTimer(int id);

    CSkinVScrollBar* GetVScrollBar() const { return m_vbar.get(); }
    CSkinHScrollBar* GetHScrollBar() const { return m_hbar.get(); }
    bool IsNodeDragging() const { return m_bDragging; }

    // ---- ISkinScrollOwner
    int GetScrollPos(int bar) override;
    int GetScrollLimit(int bar) override;
    void SendScroll(int bar, int code, int position) override;
    void ScrollBy(int dx, int dy) override;
    int GetRowHeight() override;
    void RedrawOwner() override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void startDrag(Qt::DropActions actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

  private:
    CAppState& m_app;
    ISkinTreeOwner& m_owner;
    QStandardItemModel m_model;
    std::unique_ptr<CSkinVScrollBar> m_vbar;
    std::unique_ptr<CSkinHScrollBar> m_hbar;
    bool m_bBarsCreated = false;
    bool m_bTimedRepaint = true;
    bool m_bDragging = false;
    SkinParentFrame m_parentFrame;
    std::unique_ptr<CControlTimers> m_timers;
};
