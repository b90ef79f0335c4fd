// What the plug-in's exports and its dialogs share: the binding, the song table, the strings and
// the message boxes.
#pragma once

#include <QFont>
#include <QPixmap>
#include <string>

#include "common/plugin_manager.h"
#include "lyricstore.h"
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

// The capacity of every request's outText, in characters.
inline constexpr std::int32_t kLyricTextSize = 131071;

// A request record the plug-in fills and owns; LyricStore never calls its operations.
struct LyricRequest : LDBRequest {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};

// The path's text after its last backslash.
std::u16string FileNameOf(const std::u16string& path);
// The dialogs' 9-point face, with a Hangul face installed here as its stand-in.
QFont PluginFont();
// The plug-in's bitmap of that number; a null pixmap when it has none.
QPixmap LoadPluginBitmap(UINT id);

// The plug-in's string of that number; empty when it has none.
std::u16string LoadPluginString(UINT id);
// A message box with the plug-in's string, captioned with string 105; TALMO_MESSAGE_ANSWER
// answers it without showing anything.
int ShowPluginMessage(UINT id, UINT style, HWND owner);

// The three commands; each answers the way its dialog ended.
int RunLyricSearch(HWND parent);
int RunAutoLyric(HWND parent);
int RunDeleteLyric(HWND parent);
