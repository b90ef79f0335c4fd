// Automatic synchronisation with the player: whether this player belongs to this PC, the run
// with its space and record-count checks, and the windows' synchronise command.
#include <optional>

#include "app_services.h"
#include "common/time_size_format.h"
#include "desk/desk_api.h"
#include "id_texts.h"
#include "main_frame.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_manager.h"
#include "thub_app.h"
#include "utils.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

// The question for a player that carries no PC's identity yet.
constexpr UINT kNewPlayerQuestion = 721;

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// Empties the transfer list, tells the library window that a synchronisation begins and chooses
// the playlists to synchronise: all of them, or those `synclist` names. Answers the chosen
// playlists' identifiers (none for all).
std::vector<std::uint32_t> BeginSync(CTHubApp& app, ISongManager& songs, ILibraryWindow* library) {
    songs.ReleaseAllTransferlistItems();
    if (library) library->OnDeviceSyncDone(1);
    songs.ReleaseSyncPlaylists();
    std::vector<std::uint32_t> ids;
    if (app.m_option.m_nAutoMode == 0) {
        songs.SetSyncPlaylists(1, u"");
    } else {
        songs.SetSyncPlaylists(0, app.m_option.m_strSyncList);
        songs.GetSyncPlaylistIDs(ids);
    }
    return ids;
}

}  // namespace

LRESULT CMainFrame::OnStartSync(WPARAM, LPARAM) {
    IDeviceLink& link = *m_app.m_deviceClient;
    if (link.IsAnyConnected() == 0) return 0;
    OPTION_INFO& o = m_app.m_option;
    if (o.m_nSyncMode == 1) {
        ShellTrace(std::string_view("Manual sync mode."));
        return 0;
    }
    // The question and the 4500 ms wait pump messages: a start that arrives meanwhile is the
    // same crawl's, and the run under way covers it.
    if (m_bSyncRunning) {
        ShellTrace(std::string_view("Sync already running."));
        return 0;
    }
    m_bSyncRunning = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{m_bSyncRunning};

    std::u16string local, device;
    GetLocalGUID(local);
    const bool claimed = link.GetDeviceGUID(device) && !device.empty();
    if (claimed && EqualNoCase(local, device)) {
        SyncWithDevice();
        return 0;
    }
    // The player is claimed for this PC only when the user says so: a "No" must leave another
    // PC's identity on it. A player nobody claimed yet is asked about as a new one. The question
    // comes on top of whatever progress is showing, since it waits for an answer.
    const UINT question = claimed ? 158 : kNewPlayerQuestion;
    if (AppMessageBox(question, MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND, GetOwnerWnd()) !=
        IDYES) {
        // The program's close took the question away (it closes once this returns, or closed
        // under the box): nobody answered, and the player is asked again at its next connection.
        MSG close{};
        if (o.m_bClosing || PeekMessageW(&close, m_hWnd, WM_CLOSE, WM_CLOSE, PM_NOREMOVE)) {
            ShellTrace(std::string_view("Sync question closed with the program."));
            return 0;
        }
        o.m_nSyncMode = 1;
        if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->UpdatePlaylistSyncMarks();
        return 0;
    }
    link.SaveDeviceGUID(local);
    SetPlaylistOrderFlag(1);
    SyncWithDevice();
    return 0;
}

int CMainFrame::SyncWithDevice() {
    IDeviceLink& link = *m_app.m_deviceClient;
    if (link.IsAnyConnected() == 0) {
        AppMessageBox(157, MB_ICONSTOP, GetOwnerWnd());
        return 0;
    }
    // A second run over a running send would send that send's songs again.
    if (link.IsTransferRunning()) {
        ShellTrace(std::string_view("Transfer running."));
        return 0;
    }
    // Without a song model there is nothing to compare.
    ISongManager* model = link.GetSongManager();
    if (!model) return 0;
    ISongManager& songs = *model;
    OPTION_INFO& o = m_app.m_option;
    std::optional<shellhost::WaitCursor> wait;
    wait.emplace();
    const std::vector<std::uint32_t> playlists = BeginSync(m_app, songs, m_pMediaLibraryWnd.get());
    std::u16string copyList;
    DWORD copyKB = 0, deleteKB = 0, copyCount = 0;
    if (o.m_nAutoMode == 0) {
        songs.BuildSyncLists(copyList, nullptr, copyKB, deleteKB, copyCount);
    } else {
        const std::u16string candidates = link.GetPlaylistsSongIDs(playlists);
        songs.BuildSyncLists(copyList, &candidates, copyKB, deleteKB, copyCount);
    }
    if (copyList.empty()) {
        const int written = link.SyncDevicePlaylists(1);
        // Refused, and told: the playlists are not up to date.
        if (written < 0) return 0;
        if (written > 0) WaitWithMessages(4500);
        RefreshDevicePlaylists();
        m_app.SetStatusText(451u);
        return 0;
    }
    wait.reset();
    DWORD shortKB = 0;
    if (!link.GetMusicFreeSpace(copyKB, deleteKB, shortKB)) {
        // None of the songs goes: the Transfers list names them, with the reason, and the user
        // is told how many and why.
        songs.SetTransferList(copyList);
        if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->OnDeviceSyncDone(0);
        link.TellNoRoomForSongs(copyList, copyKB, deleteKB, shortKB);
        return 0;
    }
    LONG records = 0;
    if (auto ctrl = link.GetAppCtrl()) {
        const HRESULT counted = ctrl->getDeviceDBRecordCount(&records);
        // Failed, or from before a listing still rebuilding the player's database: the copies
        // alone are weighed, and the writing of their rows decides the rest.
        if (FAILED(counted) || counted == kRecordCountBeforeListing) records = 0;
    }
    if (static_cast<std::int64_t>(records) + copyCount > o.m_nMaxDBRecords) {
        AppMessageBox(devicelink::FillPlaces(
                          LoadResString(624),
                          {GetProductID(), talmo::toUtf16(std::to_string(o.m_nMaxDBRecords))}),
                      MB_ICONSTOP, GetOwnerWnd());
        return 0;
    }
    songs.SetTransferList(copyList);
    const HRESULT hr = link.transPortableFromPC(copyList, 1, 4, 1, 0);
    if (FAILED(hr)) {
        // Nothing was sent: the caller must not take the synchronisation as started.
        ShellTrace("transPortableFromPC failed " + std::to_string(static_cast<long>(hr)));
        return 0;
    }
    if (m_pMediaLibraryWnd) m_pMediaLibraryWnd->OnDeviceSyncDone(0);
    return 1;
}

int CMainFrame::StartSync() {
    IDeviceLink& link = *m_app.m_deviceClient;
    if (link.IsAnyConnected() == 0) {
        AppMessageBox(157, MB_ICONSTOP, GetOwnerWnd());
        return 0;
    }
    ISongManager* songs = link.GetSongManager();
    if (!songs) return 0;
    shellhost::WaitCursor wait;
    const std::vector<std::uint32_t> playlists = BeginSync(m_app, *songs, m_pMediaLibraryWnd.get());
    if (m_app.m_option.m_nAutoMode == 0)
        link.RunCleanupAll();
    else
        link.RunCleanupPlaylists(playlists);
    return 1;
}
