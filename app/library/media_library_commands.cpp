// The library window's commands and the context menus of the tree and the list.
#include "media_library_wnd.h"

BOOL CMediaLibraryWnd::OnCommand(UINT) {
    return FALSE;
}
void CMediaLibraryWnd::OnContextMenu(bool, const QPoint&) {}
void CMediaLibraryWnd::AddFilesToLibrary() {}
void CMediaLibraryWnd::SaveListAsPlaylist(BOOL) {}
void CMediaLibraryWnd::PlayAllRows() {}
void CMediaLibraryWnd::EnqueueAllRows() {}
void CMediaLibraryWnd::PlaySelectedRows() {}
void CMediaLibraryWnd::NewPlaylist() {}
void CMediaLibraryWnd::NewPlaylistFromSelection() {}
void CMediaLibraryWnd::RenamePlaylist() {}
void CMediaLibraryWnd::DeletePlaylist() {}
void CMediaLibraryWnd::RemoveSelection() {}
void CMediaLibraryWnd::AddSelectedToPlaylist(int) {}
BOOL CMediaLibraryWnd::AddSongToPlaylist(int, int) {
    return FALSE;
}
void CMediaLibraryWnd::SetSelectedRating(int) {}
void CMediaLibraryWnd::EditSelectedTags() {}
void CMediaLibraryWnd::ShowMusicSheet() {}
void CMediaLibraryWnd::IdentifyRows(BOOL, BOOL) {}
void CMediaLibraryWnd::FormatPlayer() {}
void CMediaLibraryWnd::RereadPlayer() {}
void CMediaLibraryWnd::OpenOnlineHelp() {}
void CMediaLibraryWnd::SyncNow() {}
void CMediaLibraryWnd::EditSyncSettings() {}
