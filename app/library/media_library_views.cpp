// The source tree, the song-list views, the library's private messages, the transfer view and the
// adding of files.
#include "media_library_wnd.h"

void CMediaLibraryWnd::BuildLibraryNodes() {}
void CMediaLibraryWnd::AddCDDriveNodes() {}
void CMediaLibraryWnd::AddIntroNode() {}
void CMediaLibraryWnd::RefreshLocalPlaylists() {}
void CMediaLibraryWnd::InsertDeviceNodes() {}
void CMediaLibraryWnd::UpdateDeviceCaption(int) {}
void CMediaLibraryWnd::RefreshDevicePlaylists() {}
void CMediaLibraryWnd::SelectDeviceNode() {}
void CMediaLibraryWnd::RemoveDeviceNodes() {}
void CMediaLibraryWnd::UpdateCDDriveNode(int, int) {}
void CMediaLibraryWnd::UpdateCDDriveNode(int, const char16_t*) {}
void CMediaLibraryWnd::OnTreeSelChanged(const QModelIndex&) {}
void CMediaLibraryWnd::SetupColumns(int) {}
void CMediaLibraryWnd::ArrangeForView(int) {}
void CMediaLibraryWnd::ShowTransferBar() {}
void CMediaLibraryWnd::HideTransferBar() {}
void CMediaLibraryWnd::ShowIntroView() {}
void CMediaLibraryWnd::ShowListView() {}
void CMediaLibraryWnd::ClearList() {}
int CMediaLibraryWnd::FillBySource(int, char16_t) {
    return 0;
}
int CMediaLibraryWnd::FillBySQL(int, int) {
    return 0;
}
int CMediaLibraryWnd::FillPlaylist(int, int) {
    return 0;
}
int CMediaLibraryWnd::FillDeviceSongs() {
    return 0;
}
int CMediaLibraryWnd::FillTransferView() {
    return 0;
}
void CMediaLibraryWnd::RefreshCurrentView() {}
void CMediaLibraryWnd::RefreshCDTrackView(int) {}
void CMediaLibraryWnd::RefreshIfCDShown(int) {}
void CMediaLibraryWnd::OnDeviceSyncDone(int) {}
int CMediaLibraryWnd::AddEntryRow(CSongListEntry*) {
    return -1;
}
int CMediaLibraryWnd::InsertSongRow(CSongListEntry*, int, int) {
    return -1;
}
void CMediaLibraryWnd::InsertSongRow(CSongItem*, int, std::int32_t) {}
int CMediaLibraryWnd::AddTransferRow(CSongListEntry*, int) {
    return -1;
}
void CMediaLibraryWnd::RedrawRow(int) {}
void CMediaLibraryWnd::RedrawSongRows(CSongItem*) {}
void CMediaLibraryWnd::UpdateRowsForPath(CSongItem*) {}
void CMediaLibraryWnd::RebuildSongRowMap() {}
void CMediaLibraryWnd::RebuildTransferRowMap() {}
int CMediaLibraryWnd::FindTransferRow(int) {
    return -1;
}
void CMediaLibraryWnd::UpdateInfoText() {}
void CMediaLibraryWnd::CollectPlaylistNodes(int) {}
void CMediaLibraryWnd::UpdatePlaylistSyncMarks() {}
void CMediaLibraryWnd::SavePlaylistOrder(int) {}
LRESULT CMediaLibraryWnd::OnLibraryMessage(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}
void CMediaLibraryWnd::OnTransferItemState(int, CSongListEntry*) {}
void CMediaLibraryWnd::OnTransferBarRedraw() {}
void CMediaLibraryWnd::OnTransferAbort() {}
void CMediaLibraryWnd::OnTransferBarUpdate() {}
void CMediaLibraryWnd::OnAddPlaylistItems(CSongListEntry*) {}
void CMediaLibraryWnd::OnCDTracksChanged(char16_t) {}
void CMediaLibraryWnd::OnSongInfoFileUpdated(CSongItem*) {}
void CMediaLibraryWnd::OnSongInfoNextItem(HWND) {}
void CMediaLibraryWnd::OnSongInfoPrevItem(HWND) {}
LRESULT CMediaLibraryWnd::OnSongInfoIsPlaying(CSongItem*) {
    return 0;
}
void CMediaLibraryWnd::OnSongInfoItemChanged(CSongItem*) {}
void CMediaLibraryWnd::OnHostEnableWindows(int) {}
void CMediaLibraryWnd::OnLyricPluginCommand(UINT) {}
void CMediaLibraryWnd::ToggleTransfer() {}
void CMediaLibraryWnd::AddFolderToLibrary() {}
void CMediaLibraryWnd::AddDroppedFiles(const QStringList&, int) {}
void CMediaLibraryWnd::AddMusicFiles(std::vector<std::u16string>*) {}
void CMediaLibraryWnd::AddMusicFilesToPlaylist(std::vector<std::u16string>*, int) {}
void CMediaLibraryWnd::MakeFileNamesUnique(std::vector<std::u16string>*) {}
void CMediaLibraryWnd::AddRowsToPlayer(BOOL) {}
void CMediaLibraryWnd::ExportListXML(const std::u16string&, BOOL) {}
void CMediaLibraryWnd::ExportListM3U(const std::u16string&, BOOL) {}
void CMediaLibraryWnd::ExportListPLS(const std::u16string&, BOOL) {}
