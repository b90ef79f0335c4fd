// lib/SongLookup.so: the music-identification dialogs' five exports over the one engine object.
// The host loads the library per command, binds the exports by name and frees it again; the
// engine starts in DllMain's attach and ends in its detach.
#include "open_calls.h"

#define SONGLOOKUP_API extern "C" __attribute__((visibility("default")))

using talmo::songinfo::theApp;

SONGLOOKUP_API BOOL DllMain(HMODULE, DWORD reason, void*) {
    if (reason == 1) return talmo::songinfo::InitInstance(theApp());
    if (reason == 0) talmo::songinfo::ExitInstance(theApp());
    return TRUE;
}

SONGLOOKUP_API int tHub_MusicSheet_Open(HWND owner, IUnknown* control, const char16_t* caption,
                                        const char16_t* text, int row, CSongItem* song,
                                        int multiSelect) {
    return talmo::songinfo::MusicSheetOpen(theApp(), owner, control, caption, text, row, song,
                                           multiSelect);
}

SONGLOOKUP_API void tHub_FindMusicID_Clear() {
    theApp().Clear_FindMusic_List();
}

SONGLOOKUP_API int tHub_FindMusicID_AddItem(HWND notify, CSongItem* song) {
    if (!song) return -1;
    return theApp().Add_FindMusic_List(notify, song);
}

SONGLOOKUP_API int tHub_FindAlbumID_Open(HWND owner, IUnknown* control, const char16_t* caption,
                                         const char16_t* text) {
    return talmo::songinfo::FindAlbumIDOpen(theApp(), owner, control, caption, text);
}

SONGLOOKUP_API int tHub_FindMusicID_Open(HWND owner, IUnknown* control, const char16_t* caption,
                                         const char16_t* text) {
    return talmo::songinfo::FindMusicIDOpen(theApp(), owner, control, caption, text);
}
