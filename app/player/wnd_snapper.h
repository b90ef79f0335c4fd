// Magnetic skin windows: while a window is dragged by hand it snaps to the other skin windows and
// to the work area within 12 pixels, and a dragged player carries the windows touching it.
// Rectangles are screen rectangles with exclusive right and bottom edges (left, top, right,
// bottom), as the skin's rectangles are.
#pragma once

#include <QPoint>
#include <QRect>
#include <array>
#include <functional>
#include <vector>

#include "win/base.h"

// A window the snapper moves or snaps to.
class ISnapWindow {
  public:
    virtual ~ISnapWindow() = default;
    virtual RECT SnapRect() = 0;
    virtual bool SnapVisible() = 0;
    // Moves the window (with repaint) to the rectangle's top-left corner at its size.
    virtual void SnapMove(const RECT& rect) = 0;
};

class CWndSnapper {
  public:
    static constexpr int kDistance = 12;

    // Called when a drag step made an aligned snap: the dragged window and the dock side
    // (0 left, 1 top, 2 right, 3 bottom).
    std::function<void(ISnapWindow*, int side)> onDocked;
    // Mouse capture for the drag.
    std::function<void(ISnapWindow*)> grabMouse;
    std::function<void()> releaseMouse;
    // The work area of the screen nearest to a window (empty: none known).
    std::function<RECT(ISnapWindow*)> workAreaOf;

    ~CWndSnapper() { FreeArrays(); }

    void SetWindows(ISnapWindow* owner, const std::vector<ISnapWindow*>& windows);
    void PrepareGroup(ISnapWindow* dragged);
    void BeginDrag(ISnapWindow* window, int clientX, int clientY, QPoint cursor);
    void OnDragMove(ISnapWindow* window, QPoint cursor);
    // The dragged window's new position: docked windows follow.
    void OnWindowMoved(int x, int y);
    void EndDrag(ISnapWindow* window);
    int IsDragging() const { return m_bDragging; }
    void SetResizeRect(const RECT& rect) { m_rcResizeStart = rect; }
    void SnapResizeRect(RECT& rect);
    void FreeArrays();

    // For tests.
    int GetDockSide() const { return m_nDockSide; }
    bool IsDocked(std::size_t i) const { return i < m_docked.size() && m_docked[i] != 0; }
    int HasGroup() const { return m_bGroup; }
    const RECT& GetWorkArea() const { return m_rcWork; }

    // The four edge zones of a rectangle: left, top, right, bottom.
    static void EdgeZones(const RECT& r, RECT zones[4]);

  private:
    std::vector<ISnapWindow*> m_windows;
    std::vector<RECT> m_rects;
    std::vector<std::array<RECT, 4>> m_zones;
    std::vector<int> m_docked;
    int m_nCount = -1;
    RECT m_rcWork{};
    RECT m_workZones[4]{};
    int m_bGroup = 0;
    RECT m_rcGroup{};
    int m_bDragging = 0;
    ISnapWindow* m_pDragged = nullptr;
    POINT m_ptClick{};
    POINT m_ptStart{};
    POINT m_ptGroupOffset{};
    int m_nDockSide = -1;
    RECT m_rcResizeStart{};
};
