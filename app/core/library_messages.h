// The private messages the device link sends or posts to the library window's message window, and
// the one it posts to the hidden frame. The library window handles them with the same numbers.
#pragma once

#include "win/base.h"

constexpr UINT UWM_TRANSFER_ITEM_STATE = 0x0400 + 2002;  // sent: transfer key, list entry
constexpr UINT UWM_TRANSFER_BAR_REDRAW = 0x0400 + 2003;  // sent: transfer key, list entry
constexpr UINT UWM_TRANSFER_ABORT = 0x0400 + 2004;       // posted: 0, 0
constexpr UINT UWM_TRANSFER_BAR_UPDATE = 0x0400 + 2007;  // sent: 0, 0
constexpr UINT UWM_ADD_PLAYLIST_ITEMS = 0x0400 + 2008;   // sent: 0, list entry

// Posted to the hidden frame by a window closing itself, and the device link's request for an
// automatic synchronisation.
constexpr UINT UWM_MAIN_CHILD_CLOSE = 0x0400 + 10001;
constexpr UINT UWM_MAIN_START_SYNC = 0x0400 + 2001;
// Sent to the library window when an audio disc's tracks arrived (lParam: the drive letter).
constexpr UINT UWM_CD_TRACKS_CHANGED = 0x0400 + 2009;
