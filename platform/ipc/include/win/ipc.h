// Windows that other programs find by class name.
//
// A top-level window (not message-only) of an exported class ("TalmoHubHideWnd",
// "TalmoAgentWnd", and those added with exportWindowClass) is served on a local socket in the
// user's runtime folder (0700; a peer of another user is turned away). In every other process
// of the user FindWindowW (class and/or title, compared without regard to case) then finds it,
// after the windows of its own process, and answers a window handle on which
//   - PostMessageW queues (message, wParam, lParam) in the other process (numbers only: a
//     pointer means nothing there; WM_COPYDATA must be sent);
//   - SendMessageW / SendMessageTimeoutW run the window's procedure in the other process and
//     answer its result; WM_COPYDATA carries its data code and bytes (any length, odd ones
//     too). The sending thread keeps handling messages sent to its own windows while it waits.
//     An endless send is bounded like an endless wait on a named mutex (30 s, see
//     talmo::fs::setNamedWaitLimit) and then fails with ERROR_TIMEOUT;
//   - IsWindow tells whether the window still exists, GetWindowThreadProcessId gives its
//     process.
// Serving and finding start when the library is loaded; a program that creates such windows or
// looks for them links talmo_ipc.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

namespace talmo::ipc {

// Makes sure the layer's hooks are installed (they are when the library loads; calling this
// also keeps the linker from dropping the library).
TALMO_API void start();

// Adds a class whose top-level windows other processes can find (names compare without regard
// to case). Windows of that class that exist already are served at once.
TALMO_API void exportWindowClass(std::u16string_view className);

// Whether windows of a class are served.
TALMO_API bool isExportedClass(std::u16string_view className);

}  // namespace talmo::ipc
