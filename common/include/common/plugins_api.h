// The exports of the lyrics plug-in ("tHubVerses") that the main program binds by name. The
// plug-in is loaded for each use and freed afterwards; texts are UTF-16, paths in the Windows form.
#pragma once

#include "win/base.h"

namespace lyricplugin {

// Init (the program's instance, the main window), before any other call; Quit at the end.
using InitFn = BOOL (*)(HINSTANCE instance, HWND mainWindow);
using QuitFn = void (*)();
// The menu entries: their number, and each one's identifier (1, 2, 3: the command it runs),
// menu text and description (texts owned by the plug-in).
using GetPluginCountFn = int (*)();
// The version of this contract the plug-in speaks (2).
using GetPluginVersionFn = int (*)();
using GetIDFn = int (*)(int index);
using GetMenuStrFn = const char16_t* (*)(int index);
using GetDescriptionFn = const char16_t* (*)(int index);
// The songs a command works on: emptied, then added one by one (AddSongInfo answers 0).
using ReleaseSongInfosFn = void (*)();
using AddSongInfoFn = int (*)(const char16_t* path, const char16_t* title, const char16_t* artist,
                              int seconds);
// The commands, each a modal dialog owned by the window: 1 (with its command number), 2, 3.
using LoadLyricDialogFn = int (*)(HWND owner, int command);
using GetAutoLyricFn = int (*)(HWND owner);
using DeleteLyricFn = int (*)(HWND owner);

}  // namespace lyricplugin
