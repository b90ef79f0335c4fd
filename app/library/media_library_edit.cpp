// Editing the library's list with the mouse (moving rows, dropping on nodes and on the player),
// playing a row, new playlists, and sending songs and playlists to the player.
#include "media_library_wnd.h"

void CMediaLibraryWnd::OnTreeBeginDrag(const QModelIndex&) {}
void CMediaLibraryWnd::OnTreeDragMove(int, int) {}
void CMediaLibraryWnd::OnTreeDragEnd(int, int) {}
void CMediaLibraryWnd::OnListBeginDrag(int) {}
void CMediaLibraryWnd::OnListDragMove(int, int) {}
void CMediaLibraryWnd::OnListDragEnd(int, int) {}
void CMediaLibraryWnd::PlayListItem(int) {}
BOOL CMediaLibraryWnd::CreatePlaylist(const std::u16string&, int* playlistID, int, BOOL) {
    if (playlistID) *playlistID = 0;
    return FALSE;
}
void CMediaLibraryWnd::MoveSelectedRows(int) {}
void CMediaLibraryWnd::SavePlaylistItemOrder() {}
void CMediaLibraryWnd::OnSendPlaylistToDevice() {}
void CMediaLibraryWnd::OnSendSelectionToDevice() {}
void CMediaLibraryWnd::SendPlaylistToDevice(const std::u16string&) {}
void CMediaLibraryWnd::SendSelectedToDevice(int) {}
