/*
 * Works out where a dragged or resized window should land so that its edges stick to other windows
 * and to the work area. SetWindows takes a snapshot of all rectangles, PrepareGroup marks the
 * windows that hang together with the dragged one, and BeginDrag records the grab point; they are
 * needed in that order, since each builds on what the one before stored. During the drag,
 * OnDragMove places the dragged window and OnWindowMoved brings the marked ones along, both
 * working from the snapshot. EndDrag empties the lists, so the next drag starts with SetWindows
 * again.
 */
#include "wnd_snapper.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int D = CWndSnapper::kDistance;

// The comparisons are strict because right and bottom are exclusive: spans 0 to 10 and 10 to 20
// share no pixel and do not meet.
bool meets(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
void offset(RECT& r, int dx, int dy) {
    r.left += dx, r.right += dx, r.top += dy, r.bottom += dy;
}
RECT unite(const RECT& a, const RECT& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}
// The one-pixel strips just inside a rectangle's edges: left, top, right, bottom.
void innerStrips(const RECT& r, RECT s[4]) {
    s[0] = {r.left, r.top, r.left + 1, r.bottom};
    s[1] = {r.left, r.top, r.right, r.top + 1};
    s[2] = {r.right - 1, r.top, r.right, r.bottom};
    s[3] = {r.left, r.bottom - 1, r.right, r.bottom};
}
// Whether `r` touches `o` from outside (one of r's outer strips meets o's opposite inner strip).
bool touches(const RECT& r, const RECT& o) {
    RECT in[4];
    innerStrips(o, in);
    // The outer strips reach one pixel past the corners, so windows that touch only diagonally
    // count as touching. A gap of a single pixel is enough to separate them.
    const RECT left{r.left - 1, r.top - 1, r.left, r.bottom + 1};
    const RECT top{r.left - 1, r.top - 1, r.right + 1, r.top};
    const RECT right{r.right, r.top - 1, r.right + 1, r.bottom + 1};
    const RECT bottom{r.left - 1, r.bottom, r.right + 1, r.bottom + 1};
    return meets(left, in[2]) || meets(top, in[3]) || meets(right, in[0]) || meets(bottom, in[1]);
}
// Snaps `r`'s edges to the work area's same edges; returns whether any edge snapped.
bool snapToWork(RECT& r, const RECT& work, const RECT zones[4]) {
    RECT s[4];
    // The strips are taken once, before the rectangle moves, so all four tests judge the starting
    // position. If opposite edges both match, the later offset decides: right over left, bottom
    // over top.
    innerStrips(r, s);
    bool any = false;
    if (meets(s[0], zones[0])) offset(r, work.left - r.left, 0), any = true;
    if (meets(s[1], zones[1])) offset(r, 0, work.top - r.top), any = true;
    if (meets(s[2], zones[2])) offset(r, work.right - r.right, 0), any = true;
    if (meets(s[3], zones[3])) offset(r, 0, work.bottom - r.bottom), any = true;
    return any;
}

}  // namespace

// Each zone is a band reaching kDistance to either side of an edge and the same distance past its
// ends. For a left edge at 100 the band runs from 88 to 112, so a window's left edge from 88 to
// 111 meets it.
void CWndSnapper::EdgeZones(const RECT& r, RECT z[4]) {
    z[0] = {r.left - D, r.top - D, r.left + D, r.bottom + D};
    z[1] = {r.left - D, r.top - D, r.right + D, r.top + D};
    z[2] = {r.right - D, r.top - D, r.right + D, r.bottom + D};
    z[3] = {r.left - D, r.bottom - D, r.right + D, r.bottom + D};
}

void CWndSnapper::FreeArrays() {
    m_windows.clear();
    m_rects.clear();
    m_zones.clear();
    m_docked.clear();
    m_nCount = -1;
}

// The four lists run in parallel: one index means the same window in each. The window pointers are
// only borrowed and must stay valid until FreeArrays.
void CWndSnapper::SetWindows(ISnapWindow* owner, const std::vector<ISnapWindow*>& windows) {
    FreeArrays();
    m_windows = windows;
    m_nCount = static_cast<int>(windows.size());
    for (ISnapWindow* w : windows) {
        m_rects.push_back(w->SnapRect());
        std::array<RECT, 4> z{};
        EdgeZones(m_rects.back(), z.data());
        m_zones.push_back(z);
    }
    m_docked.assign(windows.size(), 0);
    m_rcWork = workAreaOf ? workAreaOf(owner) : RECT{};
    EdgeZones(m_rcWork, m_workZones);
}

// Spreads outward from the dragged window: every newly found window is searched for neighbours in
// turn, so a chain A-B-C moves as one even if C does not touch A. m_rcGroup grows to the bounding
// box of them all.
void CWndSnapper::PrepareGroup(ISnapWindow* dragged) {
    m_docked.assign(m_windows.size(), 0);
    m_bGroup = 0;
    const RECT start = dragged->SnapRect();
    m_rcGroup = start;
    std::vector<RECT> pending{start};
    while (!pending.empty()) {
        const RECT r = pending.back();
        pending.pop_back();
        for (std::size_t i = 0; i < m_windows.size(); ++i) {
            if (m_docked[i] || !m_windows[i]->SnapVisible()) continue;
            const RECT& o = m_rects[i];
            // The dragged window may itself be in the list. It is recognised by its rectangle and
            // must not be marked, or OnWindowMoved would move it again.
            if (o.left == start.left && o.top == start.top && o.right == start.right &&
                o.bottom == start.bottom)
                continue;
            if (!touches(r, o)) continue;
            // Marked before it is queued, so a window enters `pending` only once and the search
            // ends even when windows touch in a ring.
            m_docked[i] = 1;
            m_bGroup = 1;
            m_rcGroup = unite(m_rcGroup, o);
            pending.push_back(o);
        }
    }
}

void CWndSnapper::BeginDrag(ISnapWindow* window, int clientX, int clientY, QPoint cursor) {
    m_ptClick = {clientX, clientY};
    m_bDragging = 1;
    m_pDragged = window;
    const RECT r = window->SnapRect();
    m_ptStart = {r.left, r.top};
    // Uses the group found by PrepareGroup, which therefore has to run before this call.
    if (m_bGroup) m_ptGroupOffset = {cursor.x() - m_rcGroup.left, cursor.y() - m_rcGroup.top};
    if (grabMouse) grabMouse(window);
}

void CWndSnapper::OnDragMove(ISnapWindow* window, QPoint cursor) {
    const RECT current = window->SnapRect();
    const int w = current.right - current.left, h = current.bottom - current.top;
    // The position comes from the cursor at each step, not from the last snapped place, so the
    // window comes free once the cursor has moved far enough. Grabbed at (30, 10) with the cursor
    // at (130, 60), its corner goes to (100, 50).
    const POINT p{cursor.x() - m_ptClick.x, cursor.y() - m_ptClick.y};
    RECT n{p.x, p.y, p.x + w, p.y + h};

    if (m_bGroup) {
        RECT g = m_rcGroup;
        offset(g, cursor.x() - m_ptGroupOffset.x - g.left, cursor.y() - m_ptGroupOffset.y - g.top);
        const RECT before = g;
        // The whole group is tested against the work area first, and the dragged window takes over
        // the same shift. If an edge snaps, the other windows are not considered in this step.
        if (snapToWork(g, m_rcWork, m_workZones)) {
            RECT moved = n;
            offset(moved, g.left - before.left, g.top - before.top);
            window->SnapMove(moved);
            return;
        }
    }

    RECT s[4];
    // The strips keep the unsnapped position while `n` moves, so every window is tested against
    // where the cursor put the rectangle. If several match, the last one in the list decides.
    innerStrips(n, s);
    bool aligned = false;
    for (std::size_t i = 0; i < m_windows.size(); ++i) {
        if (m_docked[i] || !m_windows[i]->SnapVisible()) continue;
        const RECT& o = m_rects[i];
        const auto& z = m_zones[i];
        // The dragged window's left edge is near the other's right edge, so they are put side by
        // side. Only if the top or bottom edges are close as well does this count as aligned. The
        // three blocks below do the same for the other sides.
        if (meets(s[0], z[2])) {
            offset(n, o.right - n.left, 0);
            if (meets(s[1], z[1])) offset(n, 0, o.top - n.top), aligned = true, m_nDockSide = 0;
            if (meets(s[3], z[3]))
                offset(n, 0, o.bottom - n.bottom), aligned = true, m_nDockSide = 0;
        }
        if (meets(s[1], z[3])) {
            offset(n, 0, o.bottom - n.top);
            if (meets(s[0], z[0])) offset(n, o.left - n.left, 0), aligned = true, m_nDockSide = 1;
            if (meets(s[2], z[2])) offset(n, o.right - n.right, 0), aligned = true, m_nDockSide = 1;
        }
        if (meets(s[2], z[0])) {
            offset(n, o.left - n.right, 0);
            if (meets(s[1], z[1])) offset(n, 0, o.top - n.top), aligned = true, m_nDockSide = 2;
            if (meets(s[3], z[3]))
                offset(n, 0, o.bottom - n.bottom), aligned = true, m_nDockSide = 2;
        }
        if (meets(s[3], z[1])) {
            offset(n, 0, o.top - n.bottom);
            if (meets(s[0], z[0])) offset(n, o.left - n.left, 0), aligned = true, m_nDockSide = 3;
            if (meets(s[2], z[2])) offset(n, o.right - n.right, 0), aligned = true, m_nDockSide = 3;
        }
    }
    // Comes last and takes fresh strips from the snapped rectangle, so the work area has the final
    // say over a window.
    snapToWork(n, m_rcWork, m_workZones);
    window->SnapMove(n);
    if (aligned && onDocked) onDocked(window, m_nDockSide);
}

void CWndSnapper::OnWindowMoved(int x, int y) {
    if (!m_bDragging) return;
    for (std::size_t i = 0; i < m_windows.size(); ++i) {
        if (!m_docked[i] || !m_windows[i]->SnapVisible()) continue;
        RECT r = m_rects[i];
        // Applies the total movement since BeginDrag to the snapshot, so no error builds up
        // between steps. If the drag began at (100, 100) and is now at (130, 90), a window first
        // at (300, 100) goes to (330, 90).
        offset(r, x - m_ptStart.x, y - m_ptStart.y);
        m_windows[i]->SnapMove(r);
    }
}

void CWndSnapper::EndDrag(ISnapWindow*) {
    m_bDragging = 0;
    m_pDragged = nullptr;
    FreeArrays();
    if (releaseMouse) releaseMouse();
}

void CWndSnapper::SnapResizeRect(RECT& r) {
    const RECT& s = m_rcResizeStart;
    // The range is half open: for a target of 100, edges from 88 to 111 are near.
    auto near = [](int edge, int target) { return edge >= target - D && edge < target + D; };
    auto snapEdge = [&](int& edge, int a, int b) {
        if (near(edge, a))
            edge = a;
        else if (near(edge, b))
            edge = b;
    };
    auto rules = [&](int left, int top, int right, int bottom) {
        // An edge may snap only while the opposite edge still stands where SetResizeRect recorded
        // it. This keeps a resize from the left from shifting the right edge.
        if (r.right == s.right) snapEdge(r.left, left, right);
        if (r.bottom == s.bottom) snapEdge(r.top, top, bottom);
        if (r.left == s.left) snapEdge(r.right, left, right);
        if (r.top == s.top) snapEdge(r.bottom, top, bottom);
    };
    for (std::size_t i = 0; i < m_windows.size(); ++i) {
        if (!m_windows[i]->SnapVisible()) continue;
        const RECT& o = m_rects[i];
        rules(o.left, o.top, o.right, o.bottom);
    }
    const RECT w = workAreaOf ? workAreaOf(nullptr) : m_rcWork;
    // Checked after the windows, so where both are near, the work area's edge replaces a window's.
    rules(w.left, w.top, w.right, w.bottom);
}
