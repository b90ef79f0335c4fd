// SongLookup's small shared functions: message boxes with the library's caption, the trace,
// string formatting, the busy cursor and file sizes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "find_music.h"

namespace talmo::songinfo {

// The caption is string 104, " - ", then the text the host passed to the open call.
std::u16string MessageCaption(const CFindMusic& app);
// A message box over the active window; TALMO_MESSAGE_ANSWER scripts the answers (yes, no, ok,
// cancel or a number, comma-separated, the last one repeated) and each box is traced.
int AppMessageBox(const CFindMusic& app, const std::u16string& text, UINT style, HWND owner);
// A line to the file named by TALMO_TRACE (nothing when it is not set).
void TraceLine(std::u16string_view line);
// printf-style "%d" fields filled in order.
std::u16string FormatString(const std::u16string& format, std::initializer_list<int> values);
// 9: wait cursor, 0: arrow; other codes do nothing.
void SetBusyCursor(int code);
// The length of an existing readable file; 0 when it cannot be opened (folders included).
std::uint64_t GetFileSizeBytes(const std::u16string& path);

}  // namespace talmo::songinfo
