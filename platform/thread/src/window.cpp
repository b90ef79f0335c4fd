// Window classes, hidden windows and the hooks of the inter-process layer.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal.h"
#include "win/utf.h"

namespace talmo::thread {

namespace {

// Keeps one process-wide table of windows, classes, observers and an optional finder, and builds
// the Win32 window calls on it. Creating a window resolves its class, inserts it under the table's
// mutex, then runs WM_NCCREATE and WM_CREATE with the mutex released; destroying it tells
// observers and the procedure first and erases the entry near the end. Windows of other processes
// share the same handle space but carry no class, and many calls refuse them by testing `remote`.
// Functions ending in `Locked` expect the caller to hold the mutex; it is not recursive, so
// findWindow must not be called while holding it.
struct WindowTable {
    std::mutex m;  // a leaf lock: never held while calling out or taking another lock
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    // insertLocked hands out this value and steps it by two: 0x10010, 0x10012, and so on.
    std::uint32_t nextHandle = 0x10010;
    // Creation counter used for sorting. Handle values wrap and get reused, so they cannot stand
    // in for age.
    std::uint64_t order = 0;
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // folded name
    // Atoms start here and fit in 16 bits, which is what lets IS_INTRESOURCE tell an atom from a
    // pointer to a name.
    ATOM nextAtom = 0xC000;
    bool builtins = false;
    RemoteWindowFinder finder;
    // Raw pointers, not owned: an observer has to be removed before it is destroyed.
    std::vector<WindowObserver*> observers;
};

// The table is allocated once and never deleted, so code running during static destruction can
// still use it.
WindowTable& wt() {
    static auto* t = new WindowTable;
    return *t;
}

// Registers the predefined classes on first use (window lock held).
void ensureBuiltinsLocked(WindowTable& t) {
    if (t.builtins) return;
    t.builtins = true;
    auto c = std::make_shared<WindowClass>();
    c->name = u"Static";
    // registerClass and findClassLocked both call this function first, so the predefined class
    // gets the first atom, 0xC000.
    c->atom = t.nextAtom++;
    c->wc.cbSize = sizeof(WNDCLASSEXW);
    c->wc.lpfnWndProc = DefWindowProcW;
    // Points into the class object's own string. It stays valid because the object is held by
    // shared_ptr and its name is not changed afterwards.
    c->wc.lpszClassName = c->name.c_str();
    t.classes[foldCase(c->name)] = c;
}

// Accepts either a name or an atom disguised as a pointer. A null name finds nothing.
std::shared_ptr<WindowClass> findClassLocked(WindowTable& t, LPCWSTR name) {
    ensureBuiltinsLocked(t);
    if (!name) return nullptr;
    if (IS_INTRESOURCE(name)) {
        // The atom is the pointer value itself: a "pointer" of 0xC000 selects the predefined
        // class.
        auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        // The map is keyed by folded name, so finding an atom takes a walk through the classes.
        for (auto& [k, c] : t.classes)
            if (c->atom == atom) return c;
        return nullptr;
    }
    // Registration folds its key the same way, so names that fold alike are one class.
    auto it = t.classes.find(foldCase(u16view(name)));
    return it == t.classes.end() ? nullptr : it->second;
}

// A null class means no filter. A window without a class, such as a remote one, matches only when
// there is no filter.
bool classMatches(const Window& w, LPCWSTR cls) {
    if (!cls) return true;
    if (!w.cls) return false;
    if (IS_INTRESOURCE(cls))
        return w.cls->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(cls));
    return equalNoCase(w.cls->name, u16view(cls));
}

// Compares the whole title, not a part of it; null accepts any title.
bool titleMatches(const Window& w, LPCWSTR title) {
    return !title || equalNoCase(w.title, u16view(title));
}

// Windows in creation order whose parent is `parent` (null: top level; HWND_MESSAGE:
// message-only). Window lock held.
std::vector<std::shared_ptr<Window>> childrenLocked(WindowTable& t, HWND parent) {
    // Shared pointers keep the windows alive after the caller lets go of the lock, even if they
    // are erased from the table meanwhile.
    std::vector<std::shared_ptr<Window>> v;
    for (auto& [h, w] : t.windows)
        if (!w->remote && w->alive.load() && w->parent == parent) v.push_back(w);
    // The hash map has no useful order; FindWindowExW and EnumWindows rely on this sort for
    // theirs.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a->order < b->order; });
    return v;
}

// Returns a copy so that callbacks run without the lock and may add or remove observers themselves
// without a deadlock or a broken iterator.
std::vector<WindowObserver*> observers() {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    return t.observers;
}

// Can be called again for a window that is already gone: both steps below then do nothing.
void eraseLocked(WindowTable& t, const std::shared_ptr<Window>& w) {
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(w->hwnd));
    // The handle may belong to a newer window by now, so the entry is erased only if it still
    // holds this very object.
    if (it != t.windows.end() && it->second == w) t.windows.erase(it);
    // The exchange lets the class count drop once per window, matching the increment in
    // CreateWindowExW. A second decrement would let UnregisterClassW succeed with windows still
    // open.
    if (w->alive.exchange(false) && w->cls) --w->cls->windows;
}

// Assigns the handle and the creation number together, then stores the window. The loop runs until
// it meets a free handle.
HWND insertLocked(WindowTable& t, const std::shared_ptr<Window>& w) {
    for (;;) {
        std::uintptr_t value = t.nextHandle;
        t.nextHandle += 2;
        // Wraps back to the start before the counter leaves the positive 32-bit range.
        if (t.nextHandle >= 0x7FFFFFF0u) t.nextHandle = 0x10010;
        // After a wrap the value can still belong to a long-lived window, so it is skipped.
        if (t.windows.count(value)) continue;
        w->hwnd = reinterpret_cast<HWND>(value);
        w->order = t.order++;
        t.windows.emplace(value, w);
        return w->hwnd;
    }
}

// Copies at most max - 1 units and terminates the result; the return value leaves out the
// terminator. "Static" with max 4 stores "Sta" and returns 3.
int copyText(const std::u16string& s, LPWSTR out, int max) {
    if (!out || max <= 0) return 0;
    int n = std::min<int>(static_cast<int>(s.size()), max - 1);
    std::copy_n(s.data(), n, out);
    out[n] = 0;
    return n;
}

}  // namespace

RemoteWindow::~RemoteWindow() = default;
WindowObserver::~WindowObserver() = default;

// Finds local and remote windows alike. The result can be destroyed by another thread right after
// the lock is released, which is why callers test `alive` again.
std::shared_ptr<Window> findWindow(HWND hwnd) {
    if (!hwnd) return nullptr;
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == t.windows.end() ? nullptr : it->second;
}

// Includes child and message-only windows, since the parent is not looked at; remote windows have
// no thread here and are left out.
std::vector<std::shared_ptr<Window>> windowsOfThread(DWORD tid) {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    std::vector<std::shared_ptr<Window>> v;
    for (auto& [h, w] : t.windows)
        if (!w->remote && w->tid == tid && w->alive.load()) v.push_back(w);
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a->order < b->order; });
    return v;
}

// Copies the procedure under the lock but runs it outside, because a procedure usually calls
// window functions that take the same mutex. A change through GWLP_WNDPROC therefore applies from
// the next message on.
LRESULT callWindowProc(const std::shared_ptr<Window>& w, UINT msg, WPARAM wp, LPARAM lp) {
    WNDPROC proc;
    {
        WindowTable& t = wt();
        std::lock_guard lock(t.m);
        proc = w->proc;
    }
    return proc ? proc(w->hwnd, msg, wp, lp) : DefWindowProcW(w->hwnd, msg, wp, lp);
}

// Tears down in a fixed order: observers, WM_DESTROY, children, WM_NCDESTROY, table entry,
// purgeWindow. Returns false if the window is gone or its destruction has already begun. With
// `messages` false no window procedure is run.
bool destroyWindow(const std::shared_ptr<Window>& w, bool messages) {
    WindowTable& t = wt();
    bool announced;
    {
        std::lock_guard lock(t.m);
        // Test and set share one locked section, so a single caller gets past this point. A
        // WM_DESTROY handler that calls DestroyWindow again ends here instead of recursing.
        if (!w->alive.load() || w->destroying) return false;
        w->destroying = true;
        // Stays false for a window whose creation failed, so observers never hear of the end of a
        // window they were not told about.
        announced = w->announced;
    }
    if (announced)
        for (WindowObserver* o : observers())
            o->windowDestroyed(w->hwnd);
    if (messages) callWindowProc(w, WM_DESTROY, 0, 0);
    std::vector<std::shared_ptr<Window>> kids;
    {
        std::lock_guard lock(t.m);
        // Collected after WM_DESTROY, so children that the handler itself destroyed or added are
        // accounted for.
        kids = childrenLocked(t, w->hwnd);
    }
    // Children of another thread are removed without messages, as their procedures belong on that
    // thread. Once `messages` is false it stays false for all deeper levels.
    for (auto& k : kids)
        destroyWindow(k, messages && k->tid == w->tid);
    if (messages) callWindowProc(w, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard lock(t.m);
        // Until this point the handle still resolves, so the WM_NCDESTROY handler can read its
        // window data.
        eraseLocked(t, w);
    }
    // Runs after the erase, when findWindow no longer returns this window, and outside the table
    // lock.
    purgeWindow(w);
    return true;
}

// Gives a remote window a local handle. The same key keeps its handle as long as the other side is
// alive; otherwise the old entry is dropped and a new handle is issued.
HWND attachRemoteWindow(std::u16string_view key, std::shared_ptr<RemoteWindow> window) {
    if (!window) return nullptr;
    WindowTable& t = wt();
    std::shared_ptr<Window> existing;
    {
        std::lock_guard lock(t.m);
        for (auto& [h, w] : t.windows)
            if (w->remote && w->remoteKey == key) existing = w;
    }
    // alive() may talk to the other process: never under the window lock.
    if (existing && existing->remote->alive()) return existing->hwnd;
    std::lock_guard lock(t.m);
    // From here on the old handle is unknown to findWindow, and holders of the old object see
    // `alive` as false.
    if (existing) eraseLocked(t, existing);
    auto w = std::make_shared<Window>();
    w->remote = std::move(window);
    w->remoteKey = std::u16string(key);
    return insertLocked(t, w);
}

// Replaces the previous finder. An empty one turns the search beyond this process off, because
// FindWindowExW tests it before calling.
void setRemoteWindowFinder(RemoteWindowFinder finder) {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    t.finder = std::move(finder);
}

void addWindowObserver(WindowObserver* observer) {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    // Duplicates are not filtered: an observer added twice is told twice.
    if (observer) t.observers.push_back(observer);
}

void removeWindowObserver(WindowObserver* observer) {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    // Drops every entry of this observer, so one call undoes repeated additions.
    t.observers.erase(std::remove(t.observers.begin(), t.observers.end(), observer),
                      t.observers.end());
}

}  // namespace talmo::thread

using namespace talmo::thread;
using talmo::foldCase;
using talmo::u16view;

namespace {

// `sameProcedure`: a class of the name registered for the same procedure answers its atom.
ATOM registerClass(const WNDCLASSEXW& wc, bool sameProcedure = false) {
    // Negative sizes must be refused here: CreateWindowExW casts cbWndExtra to size_t, and -1
    // would turn into an enormous allocation.
    if (!wc.lpszClassName || IS_INTRESOURCE(wc.lpszClassName) || !*wc.lpszClassName ||
        wc.cbWndExtra < 0 || wc.cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    ensureBuiltinsLocked(t);
    std::u16string key = foldCase(u16view(wc.lpszClassName));
    if (auto it = t.classes.find(key); it != t.classes.end()) {
        // Lets registerOwnClass be repeated. The other fields of the existing class are not
        // updated, and a null procedure never counts as the same.
        if (sameProcedure && wc.lpfnWndProc && it->second->wc.lpfnWndProc == wc.lpfnWndProc)
            return it->second->atom;
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    // The caller's strings may vanish after the call, so the class keeps copies and its structure
    // is pointed at them.
    c->name = std::u16string(u16view(wc.lpszClassName));
    c->wc = wc;
    c->wc.cbSize = sizeof(WNDCLASSEXW);
    c->wc.lpszClassName = c->name.c_str();
    // A menu given as a resource number is no string, so it is kept as copied with the structure.
    if (wc.lpszMenuName && !IS_INTRESOURCE(wc.lpszMenuName)) {
        c->menuName = std::u16string(u16view(wc.lpszMenuName));
        c->wc.lpszMenuName = c->menuName.c_str();
    }
    c->atom = t.nextAtom++;
    // ATOM has 16 bits, so the step after 0xFFFF gives 0, which is the failure value and must not
    // be handed out.
    if (t.nextAtom == 0) t.nextAtom = 0xC000;
    t.classes.emplace(std::move(key), c);
    return c->atom;
}

// Widens the older structure so that both registration calls share one path. The strings are not
// copied here, so they must live until registerClass has run; hIconSm stays null.
WNDCLASSEXW extendedClass(const WNDCLASSW* lpWndClass) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = lpWndClass->style;
    wc.lpfnWndProc = lpWndClass->lpfnWndProc;
    wc.cbClsExtra = lpWndClass->cbClsExtra;
    wc.cbWndExtra = lpWndClass->cbWndExtra;
    wc.hInstance = lpWndClass->hInstance;
    wc.hIcon = lpWndClass->hIcon;
    wc.hCursor = lpWndClass->hCursor;
    wc.hbrBackground = lpWndClass->hbrBackground;
    wc.lpszMenuName = lpWndClass->lpszMenuName;
    wc.lpszClassName = lpWndClass->lpszClassName;
    return wc;
}

}  // namespace

ATOM talmo::thread::registerOwnClass(const WNDCLASSW& wc) {
    return registerClass(extendedClass(&wc), true);
}

// Replaces procedures lying in the given address ranges by DefWindowProcW, so that no later
// message jumps into code that is no longer mapped.
void talmo::thread::forgetUnloadedCode(std::span<const CodeRange> code) {
    auto inCode = [&](WNDPROC proc) {
        const auto at = reinterpret_cast<std::uintptr_t>(proc);
        // Ranges are half open: 0x1000 to 0x2000 covers 0x1FFF but not 0x2000.
        return std::any_of(code.begin(), code.end(),
                           [at](const CodeRange& r) { return at >= r.begin && at < r.end; });
    };
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    for (auto it = t.classes.begin(); it != t.classes.end();) {
        if (inCode(it->second->wc.lpfnWndProc)) {
            // Its live windows keep the object; it only leaves the names (and atoms).
            it->second->wc.lpfnWndProc = DefWindowProcW;
            // The erased name is free for a new registration; erase returns the next element, so
            // the walk goes on correctly.
            it = t.classes.erase(it);
        } else {
            ++it;
        }
    }
    // Windows are checked apart from classes: one may have been given a procedure of its own
    // through SetWindowLongPtrW.
    for (auto& [h, w] : t.windows)
        if (!w->remote && inCode(w->proc)) w->proc = DefWindowProcW;
}

extern "C" {

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (!lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return registerClass(extendedClass(lpWndClass));
}

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    // The size check comes before other fields are read, so a structure of a different layout is
    // turned away.
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return registerClass(*lpwcx);
}

// The instance is ignored, since classes are held per process by name alone.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    auto c = findClassLocked(t, lpClassName);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // The count covers live windows of the class, whichever thread made them.
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // The class may have been found by atom, so there is no key at hand and the entry is sought by
    // object.
    for (auto it = t.classes.begin(); it != t.classes.end(); ++it)
        if (it->second == c) {
            t.classes.erase(it);
            break;
        }
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    auto c = findClassLocked(t, lpszClass);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // The copied name and menu pointers refer to strings owned by the class, so they last no
    // longer than it does. A null output makes this a mere existence test.
    if (lpwcx) *lpwcx = c->wc;
    return TRUE;
}

// Goes through the extended call, which also sets the last error, and leaves out the two fields
// the older structure lacks.
BOOL GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
    WNDCLASSEXW ex{};
    if (!GetClassInfoExW(hInstance, lpClassName, &ex)) return FALSE;
    if (lpWndClass) {
        *lpWndClass = WNDCLASSW{ex.style,        ex.lpfnWndProc,  ex.cbClsExtra, ex.cbWndExtra,
                                ex.hInstance,    ex.hIcon,        ex.hCursor,    ex.hbrBackground,
                                ex.lpszMenuName, ex.lpszClassName};
    }
    return TRUE;
}

// The window is already in the table when its first message arrives, so handlers can use the
// handle. Position and size are only passed on in the creation structure, not stored.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
    WindowTable& t = wt();
    auto w = std::make_shared<Window>();
    {
        std::lock_guard lock(t.m);
        w->cls = findClassLocked(t, lpClassName);
        if (!w->cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // HWND_MESSAGE is a marker and not a table entry, so it skips the lookup. Any other parent
        // must be a live window of this process.
        if (hWndParent && hWndParent != HWND_MESSAGE) {
            auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hWndParent));
            if (it == t.windows.end() || it->second->remote || !it->second->alive.load()) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        }
        // The creating thread becomes the owner; DestroyWindow later refuses other threads by this
        // id.
        w->owner = currentThreadShared();
        w->tid = w->owner->tid;
        w->proc = w->cls->wc.lpfnWndProc;
        w->title = std::u16string(u16view(lpWindowName));
        w->style = dwStyle;
        w->exStyle = dwExStyle;
        w->parent = hWndParent;
        w->id = reinterpret_cast<LONG_PTR>(hMenu);
        w->instance = hInstance;
        // Zero-filled, and its size is the bound for the index checks in the window-long
        // functions.
        w->extra.assign(static_cast<std::size_t>(w->cls->wc.cbWndExtra), 0);
        // Counting and inserting happen under the lock that found the class, so UnregisterClassW
        // cannot remove it in between.
        ++w->cls->windows;
        insertLocked(t, w);
    }
    // Lives on this stack and holds the caller's own pointers, so a handler must take what it
    // needs, such as lpParam, during the message.
    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     nHeight,
                     nWidth,
                     Y,
                     X,
                     static_cast<LONG>(dwStyle),
                     lpWindowName,
                     lpClassName,
                     dwExStyle};
    // A zero answer refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, since
    // WM_CREATE never ran.
    if (!callWindowProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        callWindowProc(w, WM_NCDESTROY, 0, 0);
        std::lock_guard lock(t.m);
        eraseLocked(t, w);
        return nullptr;
    }
    // Only -1 means failure here. The full destruction follows, without observers because
    // `announced` is still false.
    if (callWindowProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        destroyWindow(w, true);
        return nullptr;
    }
    if (!w->alive.load()) return nullptr;  // destroyed by its own WM_CREATE
    std::u16string title;
    {
        std::lock_guard lock(t.m);
        // Read back from the window, because a handler may have changed the title while it was
        // being created.
        title = w->title;
        // Set before observers are called, so a destruction that starts from now on is reported to
        // them as well.
        w->announced = true;
    }
    for (WindowObserver* o : observers())
        o->windowCreated(w->hwnd, w->cls->name, title, hWndParent == HWND_MESSAGE);
    return w->hwnd;
}

HWND CreateWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                   int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                   LPVOID lpParam) {
    return CreateWindowExW(0, lpClassName, lpWindowName, dwStyle, X, Y, nWidth, nHeight, hWndParent,
                           hMenu, hInstance, lpParam);
}

BOOL DestroyWindow(HWND hWnd) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || !w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the owning thread may destroy a window, which keeps WM_DESTROY on the thread that runs
    // its procedure.
    if (w->remote || w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    destroyWindow(w, true);  // a window already being destroyed: nothing more to do
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || !w->alive.load()) return FALSE;
    // For a remote window the other side is asked, with no lock held because findWindow has
    // already released it.
    return !w->remote || w->remote->alive() ? TRUE : FALSE;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        // CreateWindowExW takes 0 as a refusal, so without TRUE here a window with the default
        // procedure could not be created.
        case WM_NCCREATE:
        case WM_QUERYENDSESSION:
        case WM_DEVICECHANGE:
        case WM_POWERBROADCAST:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_SETTEXT: {
            std::shared_ptr<Window> w = findWindow(hWnd);
            if (!w) return FALSE;
            WindowTable& t = wt();
            std::lock_guard lock(t.m);
            // The title changes only here. A procedure that handles WM_SETTEXT itself and does not
            // pass it on keeps the old title.
            w->title = std::u16string(u16view(reinterpret_cast<LPCWSTR>(lParam)));
            return TRUE;
        }
        case WM_GETTEXT:
            // wParam is the buffer size including the terminator, as copyText expects.
            return GetWindowTextW(hWnd, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
        case WM_GETTEXTLENGTH:
            return GetWindowTextLengthW(hWnd);
        default:
            return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

// Searches the children of one parent in creation order, then, for plain top-level searches, asks
// the finder for windows of other processes.
HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow) {
    WindowTable& t = wt();
    RemoteWindowFinder finder;
    {
        std::lock_guard lock(t.m);
        auto list = childrenLocked(t, hWndParent);
        // With a start window given, everything up to and including it is skipped: among A, B, C a
        // search after A begins at B. If it is not in the list, nothing matches.
        bool started = hWndChildAfter == nullptr;
        for (auto& w : list) {
            if (!started) {
                started = w->hwnd == hWndChildAfter;
                continue;
            }
            if (!w->destroying && classMatches(*w, lpszClass) && titleMatches(*w, lpszWindow))
                return w->hwnd;
        }
        // The finder has no notion of a parent or start window, and an atom means something only
        // in this table, so those searches end here.
        if (hWndParent || hWndChildAfter || (lpszClass && IS_INTRESOURCE(lpszClass))) {
            SetLastError(ERROR_NOT_FOUND);
            return nullptr;
        }
        finder = t.finder;
    }
    // Called on a copy and outside the lock, so the finder may itself use functions that take it,
    // such as attachRemoteWindow.
    HWND found = finder ? finder(lpszClass, lpszWindow) : nullptr;
    if (!found) SetLastError(ERROR_NOT_FOUND);
    return found;
}

// A null parent selects top-level windows, so message-only windows are not found this way.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::shared_ptr<Window>> list;
    {
        WindowTable& t = wt();
        std::lock_guard lock(t.m);
        list = childrenLocked(t, nullptr);
    }
    // The list is a snapshot and the callback may destroy windows further along, hence the fresh
    // `alive` test before each call.
    for (auto& w : list)
        if (w->alive.load() && !lpEnumFunc(w->hwnd, lParam)) break;
    return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || !w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A remote window has a process id but no thread id here, so a return of 0 does not by itself
    // mean an unknown handle.
    if (w->remote) {
        if (lpdwProcessId) *lpdwProcessId = w->remote->processId();
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(::getpid());
    return w->tid;
}

HWND GetParent(HWND hWnd) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    // The message-only marker is not a real window, so callers see null instead.
    return w->parent == HWND_MESSAGE ? nullptr : w->parent;
}

BOOL IsChild(HWND hWndParent, HWND hWnd) {
    if (!hWndParent || !hWnd) return FALSE;
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    HWND cur = hWnd;
    // Climbs the parent links at most 256 steps, so even links forming a ring cannot hold the lock
    // forever. A window is not its own child, as the comparison starts with its parent.
    for (int depth = 0; depth < 256; ++depth) {
        auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(cur));
        if (it == t.windows.end()) return FALSE;
        HWND p = it->second->parent;
        if (!p || p == HWND_MESSAGE) return FALSE;
        if (p == hWndParent) return TRUE;
        cur = p;
    }
    return FALSE;
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || !w->cls) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // No lock is needed: the class is set before the window enters the table, and its name does
    // not change after registration.
    return copyText(w->cls->name, lpClassName, nMaxCount);
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        // Leaves an empty string behind, so a caller that ignores the return value does not read
        // stale text.
        if (lpString && nMaxCount > 0) *lpString = 0;
        return 0;
    }
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    return copyText(w->title, lpString, nMaxCount);
}

int GetWindowTextLengthW(HWND hWnd) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    // Excludes the terminator, so a buffer for the whole title needs one unit more.
    return static_cast<int>(w->title.size());
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the window procedure instead of writing the title directly, so the procedure
    // can react to it or refuse it.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : u""))
               ? TRUE
               : FALSE;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote || !w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    switch (nIndex) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->instance);
        case GWLP_HWNDPARENT:
            return w->parent == HWND_MESSAGE ? 0 : reinterpret_cast<LONG_PTR>(w->parent);
        case GWLP_ID:
            return w->id;
        case GWL_STYLE:
            return static_cast<LONG_PTR>(w->style);
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(w->exStyle);
        case GWLP_USERDATA:
            return w->userData;
        default:
            break;
    }
    // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, index 8 is accepted
    // and 9 is not.
    if (nIndex >= 0 && static_cast<std::size_t>(nIndex) + sizeof(LONG_PTR) <= w->extra.size()) {
        LONG_PTR v;
        // The index need not be aligned for a LONG_PTR, so the bytes are copied instead of read
        // through a cast pointer.
        std::memcpy(&v, w->extra.data() + nIndex, sizeof v);
        return v;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote || !w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The old value may well be 0, so callers need a cleared last error to tell that from a
    // failure.
    SetLastError(0);
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    LONG_PTR old = 0;
    switch (nIndex) {
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(w->proc);
            // The old procedure is returned so that the new one can pass messages on through
            // CallWindowProcW.
            w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
            return old;
        case GWLP_HINSTANCE:
            old = reinterpret_cast<LONG_PTR>(w->instance);
            w->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
            return old;
        case GWLP_ID:
            old = w->id;
            w->id = dwNewLong;
            return old;
        case GWL_STYLE:
            old = static_cast<LONG_PTR>(w->style);
            w->style = static_cast<DWORD>(dwNewLong);
            return old;
        case GWL_EXSTYLE:
            old = static_cast<LONG_PTR>(w->exStyle);
            w->exStyle = static_cast<DWORD>(dwNewLong);
            return old;
        case GWLP_USERDATA:
            old = w->userData;
            w->userData = dwNewLong;
            return old;
        default:
            break;
    }
    if (nIndex >= 0 && static_cast<std::size_t>(nIndex) + sizeof(LONG_PTR) <= w->extra.size()) {
        std::memcpy(&old, w->extra.data() + nIndex, sizeof old);
        std::memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
        return old;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

LONG GetWindowLongW(HWND hWnd, int nIndex) {
    // Extra bytes are handled here because only a LONG has to fit. With 12 extra bytes, index 8
    // works for a 4-byte LONG, while GetWindowLongPtrW would need 16.
    if (nIndex >= 0) {
        std::shared_ptr<Window> w = findWindow(hWnd);
        if (!w || w->remote || !w->alive.load()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        WindowTable& t = wt();
        std::lock_guard lock(t.m);
        if (static_cast<std::size_t>(nIndex) + sizeof(LONG) > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG v;
        std::memcpy(&v, w->extra.data() + nIndex, sizeof v);
        return v;
    }
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    if (nIndex >= 0) {
        std::shared_ptr<Window> w = findWindow(hWnd);
        if (!w || w->remote || !w->alive.load()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        SetLastError(0);
        WindowTable& t = wt();
        std::lock_guard lock(t.m);
        if (static_cast<std::size_t>(nIndex) + sizeof(LONG) > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG old;
        std::memcpy(&old, w->extra.data() + nIndex, sizeof old);
        // Writes just the size of a LONG, leaving neighbouring extra bytes untouched.
        std::memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
        return old;
    }
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    bool was = (w->style & WS_VISIBLE) != 0;
    // Only the style bit changes, and no message is sent. Any command other than SW_HIDE makes the
    // window visible.
    if (nCmdShow == SW_HIDE)
        w->style &= ~WS_VISIBLE;
    else
        w->style |= WS_VISIBLE;
    return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote) return FALSE;
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    return (w->style & WS_VISIBLE) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote || !w->alive.load()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool wasDisabled;
    {
        WindowTable& t = wt();
        std::lock_guard lock(t.m);
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (bEnable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
    }
    // Only a change is told, outside the table's lock: the procedure may well ask about the window.
    const bool changed = wasDisabled == (bEnable != FALSE);
    // wasDisabled and bEnable being equal means a change: a disabled window being enabled gives
    // true and true. Enabling an enabled one gives false and true, and nothing is sent.
    if (changed) SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
    std::shared_ptr<Window> w = findWindow(hWnd);
    if (!w || w->remote || !w->alive.load()) return FALSE;
    WindowTable& t = wt();
    std::lock_guard lock(t.m);
    return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

}  // extern "C"
