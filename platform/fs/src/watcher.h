// How the volume watcher reaches windows (inside the file layer only).
#pragma once

#include "win/base.h"

namespace talmo::fs::detail {

using PostHook = BOOL (*)(HWND, UINT, WPARAM, LPARAM);
extern PostHook g_postHook;

}  // namespace talmo::fs::detail
