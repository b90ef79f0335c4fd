// Message windows: the owner given at creation receives the window's messages from the first one
// on, and none once it lets go of the window.
#include "common/message_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using talmo::common::CreateMessageWindow;
using talmo::common::WindowOwner;

struct Owner {
    std::vector<UINT> seen;
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        Owner* self = WindowOwner<Owner>(hwnd, msg, lParam);
        if (self) self->seen.push_back(msg);
        if (msg == WM_APP) return self ? 7 : 0;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
};

TEST(MessageWindow, TheOwnerHasEveryMessageFromCreationUntilItLetsGo) {
    Owner owner;
    HWND w = CreateMessageWindow(u"TalmoMessageWindowTest", &Owner::Proc, &owner);
    ASSERT_TRUE(w);
    ASSERT_FALSE(owner.seen.empty());
    EXPECT_EQ(owner.seen.front(), static_cast<UINT>(WM_NCCREATE));
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, u"TalmoMessageWindowTest", nullptr), w)
        << "message-only";
    EXPECT_EQ(SendMessageW(w, WM_APP, 0, 0), 7);
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    const std::size_t before = owner.seen.size();
    EXPECT_EQ(SendMessageW(w, WM_APP, 0, 0), 0);
    EXPECT_EQ(owner.seen.size(), before);
    EXPECT_TRUE(DestroyWindow(w));
}

TEST(MessageWindow, WithoutAnOwnerTheWindowIsStillMadeAndAClassIsRegisteredOnce) {
    HWND a = CreateMessageWindow(u"TalmoMessageWindowTest2", &Owner::Proc);
    HWND b = CreateMessageWindow(u"TalmoMessageWindowTest2", &Owner::Proc);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    EXPECT_EQ(SendMessageW(a, WM_APP, 0, 0), 0) << "no owner";
    DestroyWindow(a);
    DestroyWindow(b);
}

}  // namespace
