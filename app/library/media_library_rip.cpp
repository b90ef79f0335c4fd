// The CD rip run the library window drives through its hosted ripping control.
#include "media_library_wnd.h"

void CMediaLibraryWnd::StartRipping() {}
BOOL CMediaLibraryWnd::StopRippingRun() {
    return FALSE;
}
int CMediaLibraryWnd::CheckAllCDTracks(int) {
    return 0;
}
BOOL CMediaLibraryWnd::ToggleCDTrackCheck(int) {
    return FALSE;
}
void CMediaLibraryWnd::OnCDRipEnded(int, int, int) {}
void CMediaLibraryWnd::OnRipTrackEncoded(int) {}
