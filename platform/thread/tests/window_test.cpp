// Window classes, hidden windows, their data, finding them and the inter-process hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

using namespace talmo::thread;
using namespace talmo::thread::test;

namespace {

// Keeps the receiving thread beside the message, so a test can check where a message was handled
// and not only that it came.
struct Logged {
    HWND hwnd;
    UINT msg;
    DWORD tid;
};

// A handler that logs every message and answers with DefWindowProcW.
struct Logger {
    // Guards log, because windows of several threads may share one logger.
    std::mutex m;
    std::vector<Logged> log;
    // The lock covers only the append. DefWindowProcW can send further messages to the same
    // window, as WM_CLOSE does by destroying it, and these re-enter the handler; with the
    // non-recursive mutex still held that would deadlock. The lambda captures `this`, so the
    // logger has to outlive its windows.
    Handler handler = [this](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        {
            std::lock_guard lock(m);
            log.push_back({h, msg, GetCurrentThreadId()});
        }
        return DefWindowProcW(h, msg, w, l);
    };
    // Filters the log down to the four creation and destruction messages, keeping their order, so
    // that other messages sent along the way do not disturb a comparison.
    std::vector<std::pair<HWND, UINT>> lifecycle() {
        std::lock_guard lock(m);
        std::vector<std::pair<HWND, UINT>> v;
        for (auto& e : log)
            if (e.msg == WM_NCCREATE || e.msg == WM_CREATE || e.msg == WM_DESTROY ||
                e.msg == WM_NCDESTROY)
                v.emplace_back(e.hwnd, e.msg);
        return v;
    }
};

TEST(Windows, ClassesAreNamedWithoutRegardToCase) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.cbWndExtra = 16;
    wc.lpszClassName = u"TalmoHubHideWnd";
    ATOM atom = RegisterClassW(&wc);
    // Atoms for registered names start at 0xC000; lower values are integer atoms.
    EXPECT_GE(atom, 0xC000);
    wc.lpszClassName = u"talmohubhidewnd";
    EXPECT_EQ(RegisterClassW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    WNDCLASSW info{};
    EXPECT_TRUE(GetClassInfoW(nullptr, u"TALMOHUBHIDEWND", &info));
    EXPECT_EQ(info.cbWndExtra, 16);
    // The lookup ignores case, but the name comes back spelled as it was registered.
    EXPECT_EQ(std::u16string(info.lpszClassName), u"TalmoHubHideWnd");

    HWND byAtom = CreateWindowExW(0, MAKEINTATOM(atom), u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_TRUE(byAtom);
    char16_t name[64];
    EXPECT_EQ(GetClassNameW(byAtom, name, 64), 15);
    EXPECT_EQ(std::u16string(name), u"TalmoHubHideWnd");
    // A buffer of 6 holds 5 characters and the terminator, and the return value counts the
    // characters without it.
    EXPECT_EQ(GetClassNameW(byAtom, name, 6), 5) << "truncated with its terminator";
    EXPECT_EQ(std::u16string(name), u"Talmo");

    // A class cannot be removed while a window of it exists, so the same call succeeds only after
    // DestroyWindow, and once more fails because the class is gone.
    EXPECT_FALSE(UnregisterClassW(u"TalmoHubHideWnd", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(byAtom));
    EXPECT_TRUE(UnregisterClassW(u"TalmoHubHideWnd", nullptr));
    EXPECT_FALSE(UnregisterClassW(u"TalmoHubHideWnd", nullptr));

    EXPECT_EQ(
        CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    WNDCLASSEXW bad{};
    // cbSize does not match the size of WNDCLASSEXW, so the registration is refused.
    bad.cbSize = 12;
    bad.lpszClassName = u"X";
    EXPECT_EQ(RegisterClassExW(&bad), 0);
    // The predefined class answers with the default procedure.
    HWND st =
        CreateWindowExW(0, u"STATIC", u"s", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_TRUE(st);
    EXPECT_EQ(SendMessageW(st, WM_GETTEXTLENGTH, 0, 0), 1);
    DestroyWindow(st);
}

TEST(Windows, CreationAndDestructionMessagesInOrder) {
    Logger lg;
    HWND parent = makeWindow(&lg.handler, u"parent", nullptr);
    // For a WS_CHILD window the menu argument carries the child's id, which GWLP_ID reads back
    // below.
    HWND child = CreateWindowExW(0, testClass(), u"child", WS_CHILD, 0, 0, 0, 0, parent,
                                 reinterpret_cast<HMENU>(35005), nullptr, &lg.handler);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_TRUE(IsChild(parent, child));
    EXPECT_EQ(GetWindowLongPtrW(child, GWLP_ID), 35005);
    // Destroying the parent takes the child with it. The parent hears WM_DESTROY first, while the
    // child still exists, and WM_NCDESTROY last, after the child has finished.
    EXPECT_TRUE(DestroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> want = {
        {parent, WM_NCCREATE}, {parent, WM_CREATE}, {child, WM_NCCREATE},  {child, WM_CREATE},
        {parent, WM_DESTROY},  {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY},
    };
    EXPECT_EQ(lg.lifecycle(), want);
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(DestroyWindow(parent));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Windows, CreationCanBeRefused) {
    // Refusing at WM_NCCREATE skips WM_DESTROY, since WM_CREATE never ran; refusing at WM_CREATE
    // gets both destroy messages. Either way the creator receives a null handle.
    struct Case {
        UINT refuseAt;
        LRESULT answer;
        std::vector<UINT> want;
    } cases[] = {
        {WM_NCCREATE, FALSE, {WM_NCCREATE, WM_NCDESTROY}},
        {WM_CREATE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
    };
    for (const auto& c : cases) {
        std::vector<UINT> seen;
        Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_NCCREATE || m == WM_CREATE || m == WM_DESTROY || m == WM_NCDESTROY)
                seen.push_back(m);
            // The message is recorded before it is refused, so the refused one belongs to the
            // expected list too.
            if (m == c.refuseAt) return c.answer;
            return DefWindowProcW(w, m, wp, lp);
        };
        EXPECT_EQ(makeWindow(&h), nullptr);
        EXPECT_EQ(seen, c.want);
    }
}

TEST(Windows, CreateStructReachesTheProcedure) {
    int marker = 0;
    CREATESTRUCTW seen{};
    std::u16string name;
    Handler h = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_CREATE) {
            // The structure is copied and the title is put in a string of its own, because the
            // pointers passed with the message need not stay valid after the handler returns.
            seen = *reinterpret_cast<CREATESTRUCTW*>(lp);
            name = seen.lpszName;
        }
        return DefWindowProcW(w, m, wp, lp);
    };
    // The handler pointer rides in lpCreateParams; the test's proc stores it.
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, testClass(), u"Frame", WS_POPUP, 1, 2, 3, 4, nullptr,
                             nullptr, nullptr, &h);
    ASSERT_TRUE(w);
    EXPECT_EQ(seen.lpCreateParams, &h);
    EXPECT_EQ(seen.x, 1);
    EXPECT_EQ(seen.cy, 4);
    EXPECT_EQ(seen.dwExStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW));
    EXPECT_EQ(name, u"Frame");
    (void)marker;
    DestroyWindow(w);
}

TEST(Windows, LongValuesExtraBytesAndSubclassing) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.cbWndExtra = 16;
    wc.lpszClassName = u"TalmoExtraBytes";
    ASSERT_TRUE(RegisterClassW(&wc));
    HWND w = CreateWindowExW(0, u"TalmoExtraBytes", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
    ASSERT_TRUE(w);
    const LONG_PTR big = static_cast<LONG_PTR>(0x1234567890ABCDEFLL);
    // The setters return the previous value. A new window starts with zeros, hence 0 here and
    // `big` from the second call.
    EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, big), 0);
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), big) << "64 bits kept";
    EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, 1), big);
    // The 16 extra bytes hold two 8-byte slots, at offsets 0 and 8. Offset 8 ends exactly at 16,
    // the last place where a full pointer-sized value fits.
    EXPECT_EQ(SetWindowLongPtrW(w, 8, big), 0);
    EXPECT_EQ(GetWindowLongPtrW(w, 8), big);
    EXPECT_EQ(SetWindowLongW(w, 0, 77), 0);
    EXPECT_EQ(GetWindowLongW(w, 0), 77);
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(w, 9), 0) << "9 + 8 passes the 16 extra bytes";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    // A negative index has to be one of the predefined GWLP values; -99 is none of them.
    EXPECT_EQ(GetWindowLongPtrW(w, -99), 0);

    // Subclassing through GWLP_WNDPROC, passing the rest to the previous procedure.
    static WNDPROC previous = nullptr;
    // A lambda converts to a plain function pointer only without captures, so `previous` has to be
    // static for it to be reachable from here.
    static LRESULT (*sub)(HWND, UINT, WPARAM, LPARAM) = [](HWND h, UINT m, WPARAM wp,
                                                           LPARAM lp) -> LRESULT {
        if (m == WM_APP) return 4242;
        // Messages the subclass does not answer go on to the procedure it replaced, which is why
        // the title can still be set and read below.
        return CallWindowProcW(previous, h, m, wp, lp);
    };
    previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
    EXPECT_EQ(previous, &DefWindowProcW);
    EXPECT_EQ(SendMessageW(w, WM_APP, 0, 0), 4242);
    EXPECT_TRUE(SetWindowTextW(w, u"renamed"));
    char16_t buf[16];
    EXPECT_EQ(GetWindowTextW(w, buf, 16), 7);
    EXPECT_EQ(std::u16string(buf), u"renamed");
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Windows, FindWindowSeesTopLevelWindowsByClassAndTitle) {
    Logger lg;
    HWND a = makeWindow(&lg.handler, u"First", nullptr);
    HWND b = makeWindow(&lg.handler, u"Second", nullptr);
    // A window under HWND_MESSAGE is not top-level: FindWindowW and EnumWindows skip it, and it is
    // found only by searching under HWND_MESSAGE.
    HWND hidden = makeWindow(&lg.handler, u"MessageOnly", HWND_MESSAGE);
    HWND child = CreateWindowExW(0, testClass(), u"Kid", WS_CHILD, 0, 0, 0, 0, a, nullptr, nullptr,
                                 &lg.handler);
    // Class and title both match without regard to case, and a null matches anything. When both
    // top-level windows fit, the one created first is returned.
    struct Case {
        const char16_t* cls;
        const char16_t* title;
        HWND want;
    } cases[] = {
        {u"TalmoTestWindow", nullptr, a},
        {u"talmotestwindow", u"second", b},
        {nullptr, u"First", a},
        {u"TalmoTestWindow", u"MessageOnly", nullptr},
        {u"TalmoTestWindow", u"Kid", nullptr},
        {u"Other", nullptr, nullptr},
    };
    // The failure label narrows the first three characters of the title, so a title in this table
    // needs at least three.
    for (const auto& c : cases)
        EXPECT_EQ(FindWindowW(c.cls, c.title), c.want)
            << (c.title ? std::string(c.title, c.title + 3) : "null");
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, testClass(), nullptr), hidden);
    // The second argument is the window to search after: the search goes on from a to b, and after
    // b nothing is left.
    EXPECT_EQ(FindWindowExW(nullptr, a, testClass(), nullptr), b);
    EXPECT_EQ(FindWindowExW(a, nullptr, nullptr, u"kid"), child);
    EXPECT_EQ(FindWindowExW(nullptr, b, testClass(), nullptr), nullptr);

    std::vector<HWND> listed;
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&listed));
    // The list compares exactly, so it also depends on no other top-level window being alive, for
    // instance one left over from an earlier test.
    EXPECT_EQ(listed, (std::vector<HWND>{a, b}));

    // The child goes with its parent, so only b and the message-only window are left to destroy.
    DestroyWindow(a);
    EXPECT_EQ(FindWindowW(nullptr, u"First"), nullptr);
    DestroyWindow(b);
    DestroyWindow(hidden);
}

// A window of "another process", as the inter-process layer supplies.
struct FakeRemote : RemoteWindow {
    std::vector<std::pair<UINT, LPARAM>> posts;
    std::string copied;
    // Stands for the other process being alive. Clearing it makes post() fail with the invalid
    // window error and alive() answer false.
    std::atomic<bool> up{true};
    bool post(UINT msg, WPARAM, LPARAM lp) override {
        if (!up) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        posts.emplace_back(msg, lp);
        return true;
    }
    bool send(UINT msg, WPARAM, LPARAM lp, DWORD, LRESULT* result) override {
        if (msg == WM_COPYDATA) {
            auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
            // Copies by length, because the data of WM_COPYDATA is a block of bytes that need not
            // end in a zero. The copy is needed as the sender's buffer is lent only for the call.
            copied.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        }
        *result = 99;
        return up;
    }
    bool alive() override { return up; }
    DWORD processId() override { return 4321; }
};

TEST(Windows, RemoteWindowsComeFromTheFinderHook) {
    auto remote = std::make_shared<FakeRemote>();
    int asked = 0;
    // The hook counts its calls in `asked` and hands out the same remote object each time; the
    // test expects the same HWND for it each time too.
    setRemoteWindowFinder([&](const char16_t* cls, const char16_t*) -> HWND {
        ++asked;
        if (cls && std::u16string(cls) == u"TalmoAgentWnd")
            return attachRemoteWindow(u"TalmoAgentWnd", remote);
        return nullptr;
    });
    HWND r = FindWindowW(u"TalmoAgentWnd", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(FindWindowW(u"TalmoAgentWnd", nullptr), r) << "one HWND per remote window";
    EXPECT_EQ(FindWindowW(u"Nobody", nullptr), nullptr);
    EXPECT_TRUE(IsWindow(r));
    EXPECT_TRUE(PostMessageW(r, WM_USER + 4000, 0, 0x10001));
    ASSERT_EQ(remote->posts.size(), 1u);
    EXPECT_EQ(remote->posts[0], (std::pair<UINT, LPARAM>{WM_USER + 4000, 0x10001}));
    const char data[] = "abcde";
    // The length is 5 and leaves out the terminator of the 6-byte array, so the copy compares
    // equal to "abcde".
    COPYDATASTRUCT cds{0x5220, 5, const_cast<char*>(data)};
    EXPECT_EQ(SendMessageW(r, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 99);
    EXPECT_EQ(remote->copied, "abcde");
    DWORD pid = 0;
    GetWindowThreadProcessId(r, &pid);
    EXPECT_EQ(pid, 4321u);
    // A window of another process cannot be destroyed from here.
    EXPECT_FALSE(DestroyWindow(r));

    // A local window of the class wins without asking the hook.
    Logger lg;
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"TalmoHubHideWnd";
    RegisterClassW(&wc);
    // The count is taken just before the lookup; if it stays the same, the local window was found
    // without calling the hook.
    int before = asked;
    HWND local = CreateWindowExW(0, u"TalmoHubHideWnd", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
    EXPECT_EQ(FindWindowW(u"TalmoHubHideWnd", nullptr), local);
    EXPECT_EQ(asked, before);
    DestroyWindow(local);

    // The other process went away.
    remote->up = false;
    EXPECT_FALSE(IsWindow(r));
    EXPECT_FALSE(PostMessageW(r, WM_USER, 0, 0));
    // The hook refers to local variables of this test, so it must be removed before they go out of
    // scope.
    setRemoteWindowFinder(nullptr);
}

// Writes each event as text: "+class/title" for a creation, with "/m" added for a message-only
// window, and "-" for a destruction. The views are copied into strings, so nothing depends on how
// long their characters live.
struct Watcher : WindowObserver {
    std::vector<std::u16string> events;
    void windowCreated(HWND, std::u16string_view cls, std::u16string_view title,
                       bool messageOnly) override {
        events.push_back(u"+" + std::u16string(cls) + u"/" + std::u16string(title) +
                         (messageOnly ? u"/m" : u""));
    }
    void windowDestroyed(HWND) override { events.push_back(u"-"); }
};

TEST(Windows, ObserversHearOfCreationAndDestruction) {
    Watcher w;
    addWindowObserver(&w);
    Logger lg;
    HWND a = makeWindow(&lg.handler, u"A", nullptr);
    HWND b = makeWindow(&lg.handler, u"B");
    DestroyWindow(a);
    DestroyWindow(b);
    // The observer is a local object and has to be unregistered before it goes. Window C is
    // created afterwards and must leave no event.
    removeWindowObserver(&w);
    makeWindow(&lg.handler, u"C");
    EXPECT_EQ(w.events, (std::vector<std::u16string>{u"+TalmoTestWindow/A", u"+TalmoTestWindow/B/m",
                                                     u"-", u"-"}));
}

TEST(Windows, OnlyTheOwningThreadDestroysAndEndingThreadsTakeTheirWindows) {
    Logger lg;
    HWND mine = makeWindow(&lg.handler);
    std::thread([&] {
        // The refusal comes from the thread, not the window: the handle is valid, yet the error is
        // access denied and the window survives.
        EXPECT_FALSE(DestroyWindow(mine));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }).join();
    EXPECT_TRUE(IsWindow(mine));
    DestroyWindow(mine);

    // A thread of CreateThread ending with a window: it gets its destroy messages there.
    struct Ctx {
        Logger* lg;
        HWND hwnd;
    } ctx{&lg, nullptr};
    Handle t(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Ctx*>(p);
            // Nothing destroys this window before the thread function returns, so the thread's end
            // has to do it.
            c->hwnd = makeWindow(&c->lg->handler);
            return 0;
        },
        &ctx, 0, nullptr));
    // After this wait the thread has ended, so its window must be gone and its entries in the log
    // are complete.
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(ctx.hwnd));
    DWORD tid = GetThreadId(t);
    int destroyOnThread = 0;
    // Counts only destroy messages of this window that arrived on the ended thread itself. The
    // expected 2 are one WM_DESTROY and one WM_NCDESTROY.
    for (auto& e : lg.log)
        if (e.hwnd == ctx.hwnd && (e.msg == WM_DESTROY || e.msg == WM_NCDESTROY) && e.tid == tid)
            ++destroyOnThread;
    EXPECT_EQ(destroyOnThread, 2);

    // Another kind of thread: the window goes without messages.
    HWND quiet = nullptr;
    std::thread([&] { quiet = makeWindow(&lg.handler); }).join();
    EXPECT_FALSE(IsWindow(quiet));
}

// Each WM_ENABLE a window got: its state flag and the thread it arrived on.
struct EnableLog {
    std::mutex m;
    std::vector<std::pair<WPARAM, DWORD>> got;
    Handler handler = [this](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == WM_ENABLE) {
            // The style already holds the new state when the window is told.
            EXPECT_EQ(IsWindowEnabled(h), w ? TRUE : FALSE);
            std::lock_guard lock(m);
            got.emplace_back(w, GetCurrentThreadId());
        }
        return DefWindowProcW(h, msg, w, l);
    };
    std::vector<WPARAM> states() {
        std::lock_guard lock(m);
        std::vector<WPARAM> v;
        for (auto& e : got)
            v.push_back(e.first);
        return v;
    }
};

TEST(Windows, EnablingAnswersThePreviousStateAndTellsTheWindowOfAChange) {
    EnableLog lg;
    HWND w = makeWindow(&lg.handler);
    ASSERT_TRUE(w);
    EXPECT_TRUE(IsWindowEnabled(w));

    // `told` is the whole list of WM_ENABLE states so far, not just those of this step. It grows
    // when the state changes and stays as it was when the window is already in the state asked
    // for.
    struct Step {
        BOOL enable;
        BOOL answer;  // TRUE: the window was disabled before
        std::vector<WPARAM> told;
    };
    const Step steps[] = {
        {TRUE, FALSE, {}},            // already enabled: nothing to tell
        {FALSE, FALSE, {FALSE}},      // enabled -> disabled
        {FALSE, TRUE, {FALSE}},       // already disabled
        {TRUE, TRUE, {FALSE, TRUE}},  // disabled -> enabled
        {5, FALSE, {FALSE, TRUE}},    // any non-zero value enables
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "EnableWindow(" << s.enable << ")");
        EXPECT_EQ(EnableWindow(w, s.enable), s.answer);
        EXPECT_EQ(IsWindowEnabled(w), s.enable ? TRUE : FALSE);
        EXPECT_EQ((GetWindowLongW(w, GWL_STYLE) & WS_DISABLED) != 0, !s.enable);
        EXPECT_EQ(lg.states(), s.told);
    }

    // The style is the state: set directly, it is what EnableWindow finds.
    SetWindowLongW(w, GWL_STYLE, GetWindowLongW(w, GWL_STYLE) | WS_DISABLED);
    EXPECT_FALSE(IsWindowEnabled(w));
    EXPECT_EQ(EnableWindow(w, TRUE), TRUE);
    DestroyWindow(w);

    // Created disabled.
    HWND off = CreateWindowExW(0, testClass(), u"", WS_DISABLED, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    ASSERT_TRUE(off);
    EXPECT_FALSE(IsWindowEnabled(off));
    EXPECT_EQ(EnableWindow(off, TRUE), TRUE);
    DestroyWindow(off);

    // No such window.
    EXPECT_FALSE(IsWindowEnabled(w));
    SetLastError(0);
    EXPECT_FALSE(EnableWindow(w, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Windows, AnotherThreadEnablingAWindowIsHeardOnTheWindowsThread) {
    EnableLog lg;
    // Declared after the log, so it is destroyed first and the log outlives the window that writes
    // to it.
    WindowThread owner(lg.handler);
    EXPECT_EQ(EnableWindow(owner.hwnd, FALSE), FALSE);
    EXPECT_FALSE(IsWindowEnabled(owner.hwnd));
    ASSERT_EQ(lg.states(), std::vector<WPARAM>{FALSE}) << "sent: heard before the call returns";
    // states() takes the same non-recursive mutex, so it has to be called before this lock and not
    // under it.
    std::lock_guard lock(lg.m);
    EXPECT_EQ(lg.got[0].second, owner.tid);
}

TEST(Windows, DefaultProcedure) {
    Logger lg;
    HWND w = makeWindow(&lg.handler, u"Title");
    EXPECT_EQ(GetWindowTextLengthW(w), 5);
    EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(SendMessageW(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), TRUE);
    // A message without a default action is answered with 0.
    EXPECT_EQ(SendMessageW(w, WM_APP + 1, 0, 0), 0);
    EXPECT_FALSE(IsWindowVisible(w));
    ShowWindow(w, SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(w));
    // The handler passes WM_CLOSE on to the default procedure, which destroys the window before
    // SendMessageW returns.
    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w)) << "WM_CLOSE destroys by default";
}

// Stand-ins for a library's procedure and the program's: each answers WM_APP with its own mark.
LRESULT CALLBACK libraryProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    return m == WM_APP ? 11 : DefWindowProcW(h, m, w, l);
}
LRESULT CALLBACK programProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    return m == WM_APP ? 22 : DefWindowProcW(h, m, w, l);
}

// A message-only window keeps the helper out of the top-level searches. It passes no handler, so
// the class's own procedure answers.
HWND messageWindow(LPCWSTR cls) {
    return CreateWindowExW(0, cls, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// The module layer tells of a library that went; the classes and windows whose procedure lay
// in it stop pointing there, the rest keep theirs.
TEST(Windows, ClassesOfUnloadedCodeGoAndTheirWindowsStopCallingIt) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = libraryProc;
    wc.lpszClassName = u"TalmoUnloadedIdle";
    ASSERT_TRUE(RegisterClassW(&wc));
    wc.lpszClassName = u"TalmoUnloadedBusy";
    const ATOM busyAtom = RegisterClassW(&wc);
    ASSERT_TRUE(busyAtom);
    // The same structure is reused with the other procedure, so this class must survive when
    // libraryProc is forgotten. It still holds programProc when the name is registered again
    // further down.
    wc.lpfnWndProc = programProc;
    wc.lpszClassName = u"TalmoUnloadedStays";
    ASSERT_TRUE(RegisterClassW(&wc));

    // A window left behind by its library, and one of the program subclassed by the library.
    HWND busy = messageWindow(u"TalmoUnloadedBusy");
    HWND subclassed = messageWindow(u"TalmoUnloadedStays");
    HWND stays = messageWindow(u"TalmoUnloadedStays");
    ASSERT_TRUE(busy && subclassed && stays);
    // The class of this window belongs to the program; only the window's own procedure points into
    // the library, so the window has to be found apart from its class.
    SetWindowLongPtrW(subclassed, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&libraryProc));
    ASSERT_EQ(SendMessageW(busy, WM_APP, 0, 0), 11);
    ASSERT_EQ(SendMessageW(subclassed, WM_APP, 0, 0), 11);

    const auto at = reinterpret_cast<std::uintptr_t>(&libraryProc);
    // The range begins at the address of libraryProc and ends one past it. That is enough to cover
    // the pointer the classes and windows hold, while programProc lies outside.
    const CodeRange gone[] = {{at, at + 1}};
    forgetUnloadedCode(gone);

    WNDCLASSW info{};
    for (LPCWSTR name : {u"TalmoUnloadedIdle", u"TalmoUnloadedBusy"}) {
        EXPECT_FALSE(GetClassInfoW(nullptr, name, &info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    }
    ASSERT_TRUE(GetClassInfoW(nullptr, u"TalmoUnloadedStays", &info));
    EXPECT_EQ(info.lpfnWndProc, &programProc);
    EXPECT_EQ(messageWindow(MAKEINTATOM(busyAtom)), nullptr) << "the old atom is gone too";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

    // The windows live on without calling into the code that went.
    EXPECT_EQ(SendMessageW(busy, WM_APP, 0, 0), 0);
    EXPECT_EQ(SendMessageW(subclassed, WM_APP, 0, 0), 0);
    EXPECT_EQ(GetWindowLongPtrW(busy, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&DefWindowProcW));
    EXPECT_EQ(SendMessageW(stays, WM_APP, 0, 0), 22);
    char16_t name[32];
    // The window still knows its class name of 17 characters although the class can no longer be
    // looked up.
    EXPECT_EQ(GetClassNameW(busy, name, 32), 17);

    // The name is free for the next load, while the old window still stands.
    wc.lpszClassName = u"TalmoUnloadedBusy";
    ASSERT_TRUE(RegisterClassW(&wc));
    HWND again = messageWindow(u"TalmoUnloadedBusy");
    ASSERT_TRUE(again);
    // The new window answers 22 from the new registration; the older window of the same class name
    // is not attached to it.
    EXPECT_EQ(SendMessageW(again, WM_APP, 0, 0), 22);

    // The windows go first, since a class with windows cannot be unregistered. The idle class
    // needs no call, as it went with the library.
    for (HWND w : {busy, subclassed, stays, again})
        EXPECT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClassW(u"TalmoUnloadedBusy", nullptr));
    EXPECT_TRUE(UnregisterClassW(u"TalmoUnloadedStays", nullptr));
}

// Code that registers its class on each use takes its own earlier registration, never another
// procedure's.
TEST(Windows, RegisteringAnOwnClassTakesOnlyTheSameProcedure) {
    WNDCLASSW own{};
    own.lpfnWndProc = libraryProc;
    own.lpszClassName = u"TalmoOwnClass";
    const ATOM atom = registerOwnClass(own);
    ASSERT_TRUE(atom);
    WNDCLASSW other = own;
    other.lpfnWndProc = programProc;
    WNDCLASSW sameNameOtherCase = own;
    sameNameOtherCase.lpszClassName = u"TALMOOWNCLASS";
    WNDCLASSW unnamed = own;
    unnamed.lpszClassName = nullptr;
    // Its procedure is null, which differs from the registered one, so this counts as a conflict
    // and not as a request for the existing class.
    WNDCLASSW noProcedure{};
    noProcedure.lpszClassName = u"TalmoOwnClass";
    // An atom of 0 means refusal. Rows with error 0 expect success, and their last error is not
    // checked.
    const struct {
        const char* what;
        const WNDCLASSW& wc;
        ATOM atom;
        DWORD error;
    } cases[] = {
        {"the same procedure again", own, atom, 0},
        {"the same, named in another case", sameNameOtherCase, atom, 0},
        {"another procedure", other, 0, ERROR_CLASS_ALREADY_EXISTS},
        {"no procedure", noProcedure, 0, ERROR_CLASS_ALREADY_EXISTS},
        {"no name", unnamed, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(registerOwnClass(c.wc), c.atom);
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    WNDCLASSW info{};
    ASSERT_TRUE(GetClassInfoW(nullptr, u"TalmoOwnClass", &info));
    // The refused attempts must not have replaced the procedure of the first registration.
    EXPECT_EQ(info.lpfnWndProc, &libraryProc);
    EXPECT_TRUE(UnregisterClassW(u"TalmoOwnClass", nullptr));
}

}  // namespace

namespace {

// Icons are found by module and number only, and one handle (a 32-bit value) serves every load.
TEST(Icons, LoadedByModuleAndNumberAsSmallSharedHandles) {
    // The test expects iconImage() to return this very address, so the registered bytes are used
    // in place and must live on after the test; static storage provides that.
    static const unsigned char image[] = {1, 2, 3};
    // A made-up module handle; here it serves only as a key and is never read through.
    auto* module = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(0x1234000));
    talmo::thread::addIconResource(module, 201, image, sizeof image);
    HICON icon = LoadIconW(module, MAKEINTRESOURCEW(201));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(201)), icon);
    // The handle is pointer-sized, but its value has to fit into 32 bits so that it survives being
    // stored in a 32-bit field.
    EXPECT_LE(reinterpret_cast<ULONG_PTR>(icon), 0xFFFFFFFFu);
    const void* bytes = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(talmo::thread::iconImage(icon, &bytes, &size));
    EXPECT_EQ(bytes, image);
    EXPECT_EQ(size, sizeof image);
    struct Missing {
        HINSTANCE module;
        LPCWSTR name;
    };
    // Each row breaks one part of the key: a number that was not added, another module, and a name
    // given as text where a number is needed.
    for (const Missing& m : {Missing{module, MAKEINTRESOURCEW(202)},
                             Missing{nullptr, MAKEINTRESOURCEW(201)}, Missing{module, u"ICON"}}) {
        SetLastError(0);
        EXPECT_EQ(LoadIconW(m.module, m.name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
    EXPECT_FALSE(talmo::thread::iconImage(nullptr, &bytes, &size));
    EXPECT_TRUE(DestroyIcon(icon));
}

}  // namespace
