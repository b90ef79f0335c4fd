// Message queues and hidden windows.
//
// Every thread may own a message queue (created on first use, or at the start of a thread made
// with CreateThread). A window here is a named message target, never shown: it belongs to the
// thread that created it, and its window procedure always runs on that thread.
//
//  * PostMessageW queues (first in, first out per thread) and returns at once.
//  * SendMessageW to a window of the calling thread calls its procedure directly; to a window of
//    another thread it queues the call, wakes that thread and waits for the result. While it
//    waits, the sending thread still handles messages sent to its own windows, so two threads
//    sending to each other do not deadlock. WM_COPYDATA (and WM_DEVICECHANGE's broadcast
//    record) are copied for the receiver, as Windows copies them between processes.
//  * A thread handles sent messages whenever it is inside GetMessageW, PeekMessageW,
//    SendMessageW(Timeout) or timeKillEvent, and in pumpPendingMessages() below.
//  * When a thread ends, its windows are destroyed (WM_DESTROY and WM_NCDESTROY for threads made
//    with CreateThread; without messages for other threads), pending sends to them fail and
//    later posts fail with ERROR_INVALID_WINDOW_HANDLE.
//
// Windows found by name in other processes (FindWindowW) come from the inter-process layer,
// through the hooks at the end of this header.
//
// Qt programs: the queue of the GUI thread is pumped by the Qt event loop. messageQueueFd() is
// a descriptor that turns readable when sent or posted messages are waiting or a window timer
// is due; pumpPendingMessages() handles everything waiting without blocking. A QSocketNotifier
// on the descriptor calling pumpPendingMessages() is all it takes ("platform/thread/qt/" has
// a ready adapter for Qt programs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "win/dbt.h"
#include "win/handle.h"

// ---- message numbers ------------------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETREDRAW 0x000B
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SYSCOLORCHANGE 0x0015
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
#define WM_CTLCOLOR 0x0019
#define WM_SETTINGCHANGE 0x001A
#define WM_ACTIVATEAPP 0x001C
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_GETMINMAXINFO 0x0024
#define WM_ICONERASEBKGND 0x0027
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_QUERYDRAGICON 0x0037
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_COPYDATA 0x004A
#define WM_NOTIFY 0x004E
#define WM_CONTEXTMENU 0x007B
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_NCMOUSEMOVE 0x00A0
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_INITMENUPOPUP 0x0117
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MOUSEWHEEL 0x020A
#define WM_POWERBROADCAST 0x0218
#define WM_DROPFILES 0x0233
#define WM_MOUSEHOVER 0x02A1
#define WM_MOUSELEAVE 0x02A3
#define WM_CUT 0x0300
#define WM_COPY 0x0301
#define WM_PASTE 0x0302
#define WM_CLEAR 0x0303
#define WM_HOTKEY 0x0312
#define WM_USER 0x0400
#define WM_APP 0x8000

// ---- window styles and constants --------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_ACCEPTFILES 0x00000010u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_NOACTIVATE 0x08000000u

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_GLOBALCLASS 0x4000u

#define CW_USEDEFAULT (static_cast<int>(0x80000000u))

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(0xffff)))

#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_WNDPROC GWLP_WNDPROC
#define GWL_ID GWLP_ID
#define GWL_USERDATA GWLP_USERDATA

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)
#define PM_QS_INPUT (QS_INPUT << 16)
#define PM_QS_POSTMESSAGE ((QS_POSTMESSAGE | QS_HOTKEY | QS_TIMER) << 16)
#define PM_QS_PAINT (QS_PAINT << 16)
#define PM_QS_SENDMESSAGE (QS_SENDMESSAGE << 16)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

#define MAKEINTATOM(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

// ---- records ---------------------------------------------------------------------------------
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
using LPMSG = MSG*;
using PMSG = MSG*;

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};
using LPWNDCLASSW = WNDCLASSW*;

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};
using LPWNDCLASSEXW = WNDCLASSEXW*;

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};
using LPCREATESTRUCTW = CREATESTRUCTW*;

// WM_COPYDATA: lParam points to this record; wParam is the sender's window.
struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

extern "C" {
// ---- classes and windows ----
// A class name is compared without regard to case. Registering a name twice fails with
// ERROR_CLASS_ALREADY_EXISTS. The answer is the class atom (0xC000 and up).
TALMO_API ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
TALMO_API ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
TALMO_API BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
TALMO_API BOOL GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass);
TALMO_API BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);

// Creates a hidden window of the calling thread (a class name or atom; the predefined class
// "Static" answers every message with DefWindowProcW). Parent HWND_MESSAGE makes a message-only
// window (found only by FindWindowExW(HWND_MESSAGE, ...), left out of broadcasts); a null
// parent a top-level one; another window a child, destroyed with its parent. WM_NCCREATE and
// WM_CREATE are sent with the CREATESTRUCTW; FALSE or -1 fail the creation.
TALMO_API HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                               DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                               HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
TALMO_API HWND CreateWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                             int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                             HINSTANCE hInstance, LPVOID lpParam);
// Only the owning thread may destroy a window (ERROR_ACCESS_DENIED otherwise). WM_DESTROY goes
// to the window and then its children, WM_NCDESTROY to the children and then the window; its
// timers die and its waiting posted messages are dropped.
TALMO_API BOOL DestroyWindow(HWND hWnd);
TALMO_API BOOL IsWindow(HWND hWnd);
// WM_NCCREATE: TRUE. WM_CLOSE: DestroyWindow. WM_SETTEXT/WM_GETTEXT/WM_GETTEXTLENGTH: the
// window's text. WM_QUERYENDSESSION and WM_DEVICECHANGE: TRUE. Others: 0.
TALMO_API LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TALMO_API LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                  LPARAM lParam);
// Top-level windows of this process (not message-only ones), then, when nothing matched and a
// finder is installed, windows of other processes (setRemoteWindowFinder). A null class or
// title matches any.
TALMO_API HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// Children of hWndParent (null: top-level windows, as FindWindowW; HWND_MESSAGE: message-only
// windows) after hWndChildAfter.
TALMO_API HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                             LPCWSTR lpszWindow);
// Top-level windows of this process in creation order (message-only windows are left out).
TALMO_API BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
// The owning thread's id (0 for a window of another process, whose process id is still given).
TALMO_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
TALMO_API HWND GetParent(HWND hWnd);
TALMO_API BOOL IsChild(HWND hWndParent, HWND hWnd);
TALMO_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
TALMO_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
TALMO_API int GetWindowTextLengthW(HWND hWnd);
TALMO_API BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
// GWLP_USERDATA, GWLP_WNDPROC (subclassing), GWLP_ID, GWL_STYLE, GWL_EXSTYLE, GWLP_HINSTANCE,
// GWLP_HWNDPARENT and the class's window extra bytes (index 0 and up).
// ERROR_INVALID_INDEX for others. The previous value is answered.
TALMO_API LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
TALMO_API LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
TALMO_API LONG GetWindowLongW(HWND hWnd, int nIndex);
TALMO_API LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
// Records the visibility flag only (the windows here are never drawn).
TALMO_API BOOL ShowWindow(HWND hWnd, int nCmdShow);
TALMO_API BOOL IsWindowVisible(HWND hWnd);
// Sets or clears WS_DISABLED. On a change WM_ENABLE (wParam: the new state) is sent to the
// window (through its own thread when another thread calls). The answer is the state before
// the call: TRUE when the window was disabled, FALSE when it was enabled (or does not exist,
// with ERROR_INVALID_WINDOW_HANDLE).
TALMO_API BOOL EnableWindow(HWND hWnd, BOOL bEnable);
// FALSE for a window with WS_DISABLED and for one that does not exist.
TALMO_API BOOL IsWindowEnabled(HWND hWnd);

// ---- messages ----
// Same number for the same name in every process of the user (compared without regard to
// case), between 0xC000 and 0xFFFF. The number is derived from the name; should two names meet
// on one number, a table shared by the user's processes (in the runtime folder) settles it for
// all of them. 0 with ERROR_INVALID_PARAMETER for an empty or over-long (>255) name.
TALMO_API UINT RegisterWindowMessageW(LPCWSTR lpString);

// A null window posts to the calling thread; HWND_BROADCAST to every top-level window of this
// process. FALSE: ERROR_INVALID_WINDOW_HANDLE (no such window, or its thread has ended),
// ERROR_MESSAGE_SYNC_ONLY (WM_COPYDATA must be sent), ERROR_NOT_ENOUGH_QUOTA (10000 messages
// are waiting already).
TALMO_API BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue or has ended.
TALMO_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT is retrieved once every posted message before it was.
TALMO_API void PostQuitMessage(int nExitCode);
// 0 with ERROR_INVALID_WINDOW_HANDLE when the window does not exist or is destroyed (or its
// thread ends) before it handled the message.
TALMO_API LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// 0 with ERROR_TIMEOUT when the receiver did not answer in time. A message that the receiver
// has not begun to handle by then is withdrawn (it is never delivered, so it can carry pointers
// to the sender's stack safely); one under way finishes without the sender.
TALMO_API LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam,
                                      UINT fuFlags, UINT uTimeout, PDWORD_PTR lpdwResult);
// Handles every message sent to the calling thread, then retrieves the first posted message
// matching the filter (window: that window and its children; (HWND)-1: thread messages only;
// range: wMsgFilterMin..wMsgFilterMax, both 0 = all), else WM_QUIT, else a due timer.
// GetMessageW: 0 for WM_QUIT, -1 for an invalid window.
TALMO_API BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
TALMO_API BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                            UINT wRemoveMsg);
// No keyboard input reaches these windows: FALSE.
TALMO_API BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window's procedure (or a WM_TIMER's timer procedure) on the calling thread.
TALMO_API LRESULT DispatchMessageW(const MSG* lpMsg);
// Waits until the queue holds something new to retrieve.
TALMO_API BOOL WaitMessage();
// As WaitForMultipleObjects, and WAIT_OBJECT_0 + nCount when input of dwWakeMask is waiting in
// the calling thread's queue (messages already there count, as with MWMO_INPUTAVAILABLE).
// MWMO_WAITALL waits for all the objects and input.
TALMO_API DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                          DWORD dwMilliseconds, DWORD dwWakeMask);
TALMO_API DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles,
                                            DWORD dwMilliseconds, DWORD dwWakeMask, DWORD dwFlags);
// High word: kinds added since the last call; low word: kinds waiting (QS_*).
TALMO_API DWORD GetQueueStatus(UINT flags);

// ---- timers ----
// A window's timer (replacing one with the same id) or, with a null window, a thread timer
// with a new id. WM_TIMER is generated when nothing is posted (one at a time per timer, the
// earliest due first); with a procedure, DispatchMessageW calls it instead of the window's.
// Elapse is clamped to 10..0x7FFFFFFF ms.
TALMO_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
TALMO_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---- icons ----
// A module's icon images are embedded in it and announced with talmo::thread::addIconResource
// (a static object of the module does it at load). LoadIconW answers a shared handle for one of
// them: the same handle for every load, valid for the life of the process, a small number so that
// it fits the 32-bit fields that carry icons. A missing image: null, ERROR_RESOURCE_NAME_NOT_FOUND.
// Only numbered icons (MAKEINTRESOURCEW) exist.
TALMO_API HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
// Shared icons are never destroyed; TRUE.
TALMO_API BOOL DestroyIcon(HICON hIcon);
}

#define MAKEINTRESOURCEW(i) reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i)))
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

namespace talmo::thread {

// ---- event-loop integration (Qt) ----
// The calling thread's queue as a descriptor: readable while messages are waiting or a timer is
// due. Owned by the thread; valid until it ends.
TALMO_API int messageQueueFd();
struct PumpResult {
    bool quit = false;  // WM_QUIT was retrieved
    int exitCode = 0;   // its wParam
    int handled = 0;    // messages handled
};
// Handles what is waiting for the calling thread (sent, posted and due timers; TranslateMessage
// and DispatchMessageW for each) and returns without blocking. Messages posted while it runs
// are left for the next call, so a handler that posts to itself cannot starve the event loop.
TALMO_API PumpResult pumpPendingMessages();
// Milliseconds until the calling thread's next window timer is due (0 = due now), -1 for none.
TALMO_API long msUntilNextTimer();

// ---- the inter-process layer's hooks ----
// A window of another process, reached through the inter-process layer.
class TALMO_API RemoteWindow {
  public:
    virtual ~RemoteWindow();
    virtual bool post(UINT msg, WPARAM wParam, LPARAM lParam) = 0;  // false: SetLastError
    // WM_COPYDATA carries the COPYDATASTRUCT in lParam. timeoutMs INFINITE = no limit.
    virtual bool send(UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result) = 0;
    virtual bool alive() = 0;
    virtual DWORD processId() { return 0; }
};
// Gives a remote window a local HWND (the same HWND for the same key while it is alive), on
// which PostMessageW, SendMessageW(Timeout), IsWindow and GetWindowThreadProcessId work.
TALMO_API HWND attachRemoteWindow(std::u16string_view key, std::shared_ptr<RemoteWindow> window);
// Consulted by FindWindowW (and FindWindowExW with no parent) when no window of this process
// matched. A null class or title means "any".
using RemoteWindowFinder = std::function<HWND(const char16_t* className, const char16_t* title)>;
TALMO_API void setRemoteWindowFinder(RemoteWindowFinder finder);

// Told about every window created (after WM_CREATE succeeded, on the creating thread) and
// destroyed (before WM_DESTROY). The inter-process layer listens for the classes other programs
// look for.
class TALMO_API WindowObserver {
  public:
    virtual ~WindowObserver();
    virtual void windowCreated(HWND hwnd, std::u16string_view className, std::u16string_view title,
                               bool messageOnly) = 0;
    virtual void windowDestroyed(HWND hwnd) = 0;
};
TALMO_API void addWindowObserver(WindowObserver* observer);
TALMO_API void removeWindowObserver(WindowObserver* observer);

// ---- the module layer's hook ----
// A stretch of a library's mapped image, [begin, end).
struct CodeRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};
// Told by the module layer once a free has unloaded a library (`code` is where it lay). A class
// keyed by its name alone would otherwise outlive the procedure it points to: every class whose
// procedure lay in the code is unregistered, so that the next load of the library registers its
// own and CreateWindowExW never calls into unmapped memory. A class whose library was freed
// under its live windows (its caller's fault) goes from the names all the same; those windows,
// and any other whose procedure lay in the code, answer every message with DefWindowProcW from
// then on, so that they can still be destroyed.
TALMO_API void forgetUnloadedCode(std::span<const CodeRange> code);

// Registers a class of the caller's own procedure, for code that registers on each use instead
// of caching the answer (a cache outlives the class when the library it points into is freed and
// loaded again). The class's atom, also when the name already stands for the same procedure
// (an earlier call of the same code); 0 with ERROR_CLASS_ALREADY_EXISTS when it stands for
// another procedure, whose windows would not be the caller's.
TALMO_API ATOM registerOwnClass(const WNDCLASSW& wc);

// Announces icon `id` of `module` (its HMODULE): the image's bytes, which the module keeps for
// its life (an embedded array). A later announcement of the same icon replaces the image.
TALMO_API void addIconResource(HINSTANCE module, WORD id, const void* image, std::size_t size);
// The image of a handle from LoadIconW; false for anything else.
TALMO_API bool iconImage(HICON icon, const void** image, std::size_t* size);

// The number RegisterWindowMessageW starts from for a name (0xC000..0xFFFF), before any
// collision is settled.
TALMO_API UINT preferredWindowMessage(std::u16string_view name);

}  // namespace talmo::thread
