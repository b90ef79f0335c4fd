// What the library's exports do: its start and end, and the three open calls over the engine.
#pragma once

#include <functional>

#include "find_music.h"

namespace talmo::songinfo {

// Start of a load: COM, the language bundle. FALSE refuses the load.
BOOL InitInstance(CFindMusic& app);

class CFindMusicSheet;
// How the open calls run a recognition sheet (by default modally); tests drive it.
void SetFindMusicSheetRunner(std::function<int(CFindMusicSheet&)> runner);
class CSongLookupSheet;
// The same for the music-information sheet.
void SetSongLookupSheetRunner(std::function<int(CSongLookupSheet&)> runner);
void ExitInstance(CFindMusic& app);

int FindMusicIDOpen(CFindMusic& app, HWND owner, IUnknown* control, const char16_t* caption,
                    const char16_t* text);
int FindAlbumIDOpen(CFindMusic& app, HWND owner, IUnknown* control, const char16_t* caption,
                    const char16_t* text);
int MusicSheetOpen(CFindMusic& app, HWND owner, IUnknown* control, const char16_t* caption,
                   const char16_t* text, int row, CSongItem* song, int multiSelect);

}  // namespace talmo::songinfo
