// The skinned scroll bars of the song list, the source tree and the playlist: sibling widgets
// on the owner's parent that read the owner's scroll position and limit and drive it.
#pragma once

#include <QWidget>
#include <memory>

#include "control_timers.h"
#include "win/base.h"

class CAppState;

// Scroll-bar codes and directions of the owners' scroll requests.
enum : int {
    SB_HORZ = 0,
    SB_VERT = 1,
    SB_LINEUP = 0,  // also left
    SB_LINEDOWN = 1,
    SB_PAGEUP = 2,
    SB_PAGEDOWN = 3,
    SB_THUMBTRACK = 5,
};

// What a bar needs of the control it scrolls.
class QScrollBar;

// Carries out one scroll request (SB_LINEUP ... SB_THUMBTRACK) on a Qt view's own scroll bar,
// as the skinned lists and trees answer their bars.
void ApplyScrollCode(QScrollBar* bar, int code, int position);

class ISkinScrollOwner {
  public:
    virtual ~ISkinScrollOwner() = default;
    // The position and the largest position in one direction (SB_HORZ or SB_VERT).
    virtual int GetScrollPos(int bar) = 0;
    virtual int GetScrollLimit(int bar) = 0;
    // The owner's own scroll request (code; `position` only with SB_THUMBTRACK).
    virtual void SendScroll(int bar, int code, int position) = 0;
    // List owners: scrolls by pixels (a vertical distance is a multiple of the row height).
    virtual void ScrollBy(int dx, int dy) = 0;
    // List owners: the height of a row.
    virtual int GetRowHeight() = 0;
    // Repaints the owner at once.
    virtual void RedrawOwner() = 0;
};

// The sizes along a bar: client length L, near arrow N, far arrow F, thumb K, corner C.
struct SkinBarSizes {
    int L = 0, N = 0, F = 0, K = 0, C = 0;
};

// The thumb arithmetic, the same for both directions.
namespace skinbar {
// Pixels per scroll unit; 0 for a limit of 0.
double Ratio(const SkinBarSizes& s, int limit);
// The thumb position for an owner position, before the clamp; `last` when the limit is 0.
int ThumbFromOwner(const SkinBarSizes& s, int pos, int limit, int last);
// The clamp: the thumb ends before the far arrow, and never starts before N.
int Clamp(const SkinBarSizes& s, bool vertical, int position);
// Where the far arrow is drawn (and hit).
int FarArrowStart(const SkinBarSizes& s, bool vertical);
}  // namespace skinbar

// Owner kinds.
enum : int { SKIN_BAR_OWNER_LIST = 0, SKIN_BAR_OWNER_TREE = 1 };

class CSkinScrollBar : public QWidget {
  public:
    CSkinScrollBar(CAppState& app, bool vertical, int ownerKind, QWidget* parent = nullptr);
    ~CSkinScrollBar() override;

    void SetOwner(ISkinScrollOwner* owner) { m_pOwner = owner; }
    ISkinScrollOwner* GetOwner() const { return m_pOwner; }
    // Re-reads the owner's position and limit, clamps and repaints.
    void UpdateFromOwner();
    // Replaces the bar's timers (tests: a clock of their own).
    void SetTimers(std::unique_ptr<CControlTimers> timers);
    // The timer handler: 2 ends the first 250 ms of an arrow press, 1 repeats the line.
    void OnTimer(int id);

    SkinBarSizes GetSizes() const;
    int GetThumbPos() const { return m_nThumbPos; }
    double GetRatio() const { return m_dRatio; }
    bool IsVertical() const { return m_bVertical; }
    // The thumb is drawn only while the owner can scroll in this direction.
    bool HasThumb() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

  private:
    int along(const QPoint& p) const { return m_bVertical ? p.y() : p.x(); }
    int bar() const { return m_bVertical ? SB_VERT : SB_HORZ; }
    bool inThumb(int a, const SkinBarSizes& s) const;
    bool inFar(int a, const SkinBarSizes& s) const;
    bool inNear(int a, const SkinBarSizes& s) const;
    void scroll(int code);

    CAppState& m_app;
    const bool m_bVertical;
    const int m_nOwnerKind;
    ISkinScrollOwner* m_pOwner = nullptr;
    bool m_bNearPressed = false, m_bFarPressed = false, m_bThumbDrag = false;
    int m_nThumbPos = 0;
    double m_dRatio = 0;
    std::unique_ptr<CControlTimers> m_timers;
};

class CSkinVScrollBar : public CSkinScrollBar {
  public:
    CSkinVScrollBar(CAppState& app, int ownerKind, QWidget* parent = nullptr)
        : CSkinScrollBar(app, true, ownerKind, parent) {}
};

class CSkinHScrollBar : public CSkinScrollBar {
  public:
    CSkinHScrollBar(CAppState& app, int ownerKind, QWidget* parent = nullptr)
        : CSkinScrollBar(app, false, ownerKind, parent) {}
};

// What the owner's parent looks like around its client area (the platform's window frame).
// Skinned windows have none; the fields keep the placement arithmetic of framed parents.
struct SkinParentFrame {
    bool caption = false;
    int captionHeight = 0;
    int frameWidth = 0, frameHeight = 0;  // dialog frame
    bool sizingBorder = false;
};

// Where the bars of an owner at `owner` (in the parent's client coordinates) go: the vertical
// bar right of it, as tall as the owner plus the horizontal bar (it holds the corner square),
// the horizontal bar below it.
void PlaceSkinScrollBars(const QRect& owner, const SkinParentFrame& frame, int verticalWidth,
                         int horizontalHeight, QRect& vertical, QRect& horizontal);
