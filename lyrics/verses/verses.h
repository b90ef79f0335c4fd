// What the plug-in's exports and its dialogs share: the binding, the song table, the strings and
// the message boxes.
#pragma once

#include <string>

#include "common/plugin_manager.h"
#include "song_table.h"
#include "win/base.h"

inline constexpr UINT kMbYesNo = 0x4;
inline constexpr UINT kMbIconStop = 0x10;
inline constexpr UINT kMbIconQuestion = 0x20;
inline constexpr UINT kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

extern SongInfoTable g_songs;

// The plug-in's string of that number; empty when it has none.
std::u16string LoadPluginString(UINT id);
// A message box with the plug-in's string, captioned with string 105; TALMO_MESSAGE_ANSWER
// answers it without showing anything.
int ShowPluginMessage(UINT id, UINT style, HWND owner);

// The three commands; each answers the way its dialog ended.
int RunLyricSearch(HWND parent);
int RunAutoLyric(HWND parent);
int RunDeleteLyric(HWND parent);
