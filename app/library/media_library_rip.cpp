// The CD rip run the library window drives through its hosted ripping control: the queue built
// from the checked rows of the CD view, one track at a time, the state of each track in the list,
// and the end of the run (the files added to the library, the disc ejected).
#include <QMetaObject>
#include <utility>

#include "app_services.h"
#include "audio_engine.h"
#include "media_library_rip_folder.h"
#include "media_library_wnd.h"
#include "playlist_ctrl.h"
#include "skin_header.h"
#include "song_model.h"
#include "app_state.h"
#include "utils.h"
#include "win/comutil.h"
#include "win/path.h"
#include "win/text.h"
#include "win/utf.h"

namespace {

// The list's column of the rip state in the CD view.
constexpr int kRipStateColumn = 6;
// Check-box state images of the rows.
constexpr int kUnchecked = 1;
constexpr int kChecked = 2;
// The message of a folder that takes no ripped files, and its reasons (with the error number
// for any other).
constexpr UINT kFolderTakesNoFilesText = 896;
constexpr UINT kWhyNotAllowed = 897, kWhyNoFolder = 898, kWhyReadOnlyDisk = 899, kWhyDiskFull = 900,
               kWhyError = 901;

CAudioEngine* RipEngine(CAppState& app) {
    return dynamic_cast<CAudioEngine*>(app.m_audioEngine.get());
}

char16_t UpperLetter(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

bool CMediaLibraryWnd::IsRipDriveShown(int drive) const {
    return m_pList && m_nViewType == 12 && m_nViewID == drive && drive >= 0;
}

bool CMediaLibraryWnd::IsRipRunning() {
    CAudioEngine* engine = RipEngine(m_app);
    return m_nRipRunDrive != -1 || (engine && engine->GetRipDrive() != -1);
}

int CMediaLibraryWnd::RowTrack(int row) {
    CSongManager* songs = GetSongModel();
    CSongListEntry* entry =
        songs && m_pList ? songs->GetListEntry(m_pList->GetItemData(row)) : nullptr;
    return entry && entry->m_pSong ? entry->m_pSong->m_nTrackNumber : -1;
}

void CMediaLibraryWnd::SetRipStateText(int row, UINT stringId) {
    if (!m_pList || row < 0 || row >= m_pList->GetItemCount()) return;
    m_pList->SetItemText(row, kRipStateColumn,
                         stringId ? QString::fromStdU16String(LoadResString(stringId)) : QString());
}

void CMediaLibraryWnd::StartRipping() {
    CAudioEngine* engine = RipEngine(m_app);
    CSongManager* songs = GetSongModel();
    if (!engine || !songs) return;
    if (IsRipRunning()) {
        AppMessageBox(505, MB_ICONSTOP, GetSafeHwnd());
        return;
    }
    if (m_nViewType != 12 || !m_pList) return;
    CCDDriveInfo* drive = engine->GetCDDrive(m_nViewID);
    if (!drive) return;
    if (drive->m_nDiscKind == 1) {
        AppMessageBox(506, MB_ICONINFORMATION, GetSafeHwnd());
        return;
    }
    if (drive->m_nDiscKind != 2) return;
    if (drive->m_setCheckedTracks.empty()) {
        AppMessageBox(572, MB_ICONINFORMATION, GetSafeHwnd());
        return;
    }

    // Reading the disc while it plays would fight over the drive.
    std::u16string playing;
    if (ripPlayingPath) {
        playing = ripPlayingPath();
    } else if (const int active = engine->ChannelIsActive(); active == 1 || active == 3) {
        IPlayerWindow* player = m_app.GetPlayerWnd();
        if (CPlaylistCtrl* rows = player ? player->GetPlaylistCtrl() : nullptr)
            if (CSongItem* song = rows->FindSongItem(rows->GetPlayingIndex()))
                playing = song->m_strPath;
    }
    if (!playing.empty() && UpperLetter(playing[0]) == UpperLetter(drive->m_chLetter)) {
        if (AppMessageBox(603, MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES) return;
        if (ripStopPlayback) {
            ripStopPlayback();
        } else {
            engine->Stop(1);
            if (IPlayerWindow* player = m_app.GetPlayerWnd()) player->InvalidateStateArea();
        }
    }

    songs->ReleaseCDTrackItems();
    m_bRipStopping = 0;
    m_strRipFolderTaken.clear();
    m_strRipFailedFolder.clear();
    const int bitrate = RipBitrateForOption(m_app.m_option.m_nEncodeBitrate);
    for (int row = 0; row < m_pList->GetItemCount(); ++row) {
        const SkinListRow* shown = m_pList->Model().Row(row);
        if (!shown || shown->state != kChecked) {
            SetRipStateText(row, 0);
            continue;
        }
        CSongListEntry* entry = songs->GetListEntry(m_pList->GetItemData(row));
        const CSongItem* song = entry ? entry->m_pSong : nullptr;
        if (!song) continue;
        auto item = std::make_unique<CCDTrackItem>();
        item->m_nDrive = drive->m_nDrive;
        item->m_nTrack = song->m_nTrackNumber;
        item->m_nBitRate = bitrate;
        item->m_strTitle = song->m_strTitle;
        item->m_strArtist = song->m_strArtist;
        item->m_strAlbum = song->m_strAlbum;
        item->m_strGenre = song->m_strGenre;
        // An unknown year (0) is no year: it goes to the file as none.
        item->m_strYear =
            song->m_nYear > 0 ? talmo::toUtf16(std::to_string(song->m_nYear)) : std::u16string();
        item->m_strComments = song->m_strComments;
        item->m_strExtra = song->m_strReserved3;
        item->m_nState = 0;
        SetRipStateText(row, 408);
        songs->AddCDTrackItem(song->m_nTrackNumber, std::move(item));
    }

    const BOOL started = StartNextRipTrack(drive->m_nDrive);
    m_nRipRunDrive = started ? drive->m_nDrive : -1;
    m_pList->SetActive(started ? 0 : 1);
    if (m_pTransferBar) m_pTransferBar->Redraw();
}

BOOL CMediaLibraryWnd::StartRipTrack(CCDTrackItem& item, const std::u16string& folder) {
    if (folder.empty() || !m_ripCtrl.GetSafeHwnd()) return FALSE;
    std::u16string path;
    try {
        m_ripCtrl.SetSavePath(folder);
        m_ripCtrl.SetBitrate(item.m_nBitRate);
        path = m_ripCtrl.StartCDRip(item.m_nDrive, item.m_nTrack, item.m_strTitle, item.m_strAlbum,
                                    item.m_strArtist, item.m_strGenre, item.m_strYear,
                                    item.m_strComments, item.m_strExtra);
    } catch (const talmo::com::ComError& e) {
        ShellTrace("rip: track " + std::to_string(item.m_nTrack) + " not started (" +
                   std::string(e.what()) + ")");
        return FALSE;
    }
    if (path.empty()) return FALSE;
    item.m_strOutputPath = path;
    return TRUE;
}

bool CMediaLibraryWnd::RipFolderTakesFiles(int drive, const std::u16string& folder) {
    if (folder == m_strRipFolderTaken) return true;
    const std::uint32_t error = RipFolderError(folder);
    if (error == 0) {
        m_strRipFolderTaken = folder;
        return true;
    }
    // The control would read and encode each track, then have nowhere to put it: every track of
    // the run fails alike.
    if (CSongManager* songs = GetSongModel())
        while (CCDTrackItem* item = songs->NextCDTrackToRip()) {
            item->m_nState = 3;
            item->m_nPercent = 100;
            if (IsRipDriveShown(drive)) SetRipStateText(item->m_nTrack - 1, 410);
        }
    std::u16string why;
    switch (error) {
        case ERROR_ACCESS_DENIED:
            why = LoadResString(kWhyNotAllowed);
            break;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_DIRECTORY:
            why = LoadResString(kWhyNoFolder);
            break;
        case ERROR_WRITE_PROTECT:
            why = LoadResString(kWhyReadOnlyDisk);
            break;
        case ERROR_DISK_FULL:
            why = LoadResString(kWhyDiskFull);
            break;
        default:
            why = talmo::text::format(LoadResString(kWhyError).c_str(), static_cast<int>(error));
    }
    const std::optional<std::string> native = talmo::fs::toNative(folder);
    const std::u16string shown = native ? talmo::toUtf16(*native) : folder;
    AppMessageBox(talmo::text::format(LoadResString(kFolderTakesNoFilesText).c_str(), shown.c_str(),
                                      why.c_str()),
                  MB_ICONSTOP, GetSafeHwnd());
    return false;
}

BOOL CMediaLibraryWnd::StartNextRipTrack(int drive) {
    CAudioEngine* engine = RipEngine(m_app);
    CSongManager* songs = GetSongModel();
    if (!engine || !songs) return FALSE;
    while (CCDTrackItem* item = songs->NextCDTrackToRip()) {
        // The album is the disc's own text: it names one folder directly under the encoding
        // folder and nothing else.
        const std::u16string folder =
            MakeRipFolder(m_app.m_option.m_strEncodingPath, item->m_strAlbum, LoadResString(413));
        if (!folder.empty() && !RipFolderTakesFiles(drive, folder)) break;
        if (StartRipTrack(*item, folder)) {
            engine->SetRipDrive(drive, 1);
            return TRUE;
        }
        // A track the control refuses would be picked again at once: it counts as failed, and
        // the run goes on with the next one.
        item->m_nState = 3;
        item->m_nPercent = 100;
        if (IsRipDriveShown(drive)) SetRipStateText(item->m_nTrack - 1, 410);
    }
    engine->SetRipDrive(drive, 0);
    return FALSE;
}

void CMediaLibraryWnd::OnCDRipEnded(int cdrom, int track, int status) {
    if (status < 0 || status > 2) return;
    CAudioEngine* engine = RipEngine(m_app);
    CSongManager* songs = GetSongModel();
    CCDTrackItem* item = songs ? songs->GetCDTrackItem(track) : nullptr;
    const int row = track - 1;
    // Another view's rows belong to other songs: only the CD view of this drive shows the state.
    const bool shown = IsRipDriveShown(cdrom) && row >= 0 && row < m_pList->GetItemCount();
    static constexpr std::uint8_t kItemState[] = {2, 3, 4};
    static constexpr UINT kStateText[] = {409, 410, 444};
    if (item) {
        item->m_nState = kItemState[status];
        item->m_nPercent = 100;
    }
    if (status == 0) {
        if (shown) {
            m_pList->SetRowState(row, kUnchecked);
            UpdateCDCheckAll();
        }
        if (CCDDriveInfo* drive = engine ? engine->GetCDDrive(cdrom) : nullptr)
            drive->m_setCheckedTracks.erase(row);
        if (m_app.m_option.m_bAddLibrary == 1 && item && !item->m_strOutputPath.empty())
            m_setRippedFiles.insert(item->m_strOutputPath);
    }
    if (shown) SetRipStateText(row, kStateText[status]);
    // A failed track may have found its folder taking no files any more: that is looked at
    // before the next track (not here, inside the control's own handling).
    if (status == 1 && item) {
        const std::size_t cut = item->m_strOutputPath.find_last_of(u'\\');
        if (cut != std::u16string::npos)
            m_strRipFailedFolder = item->m_strOutputPath.substr(0, cut);
        m_strRipFolderTaken.clear();
    }
    // A cancelled track is the end of the run; starting it again would undo the stop.
    if (status == 2) m_bRipStopping = 1;
    if (engine) engine->SetRipDrive(-1, 0);
    if (m_pTransferBar) m_pTransferBar->Redraw();
    // The control is still inside its own end-of-track handling: the next track starts later.
    QMetaObject::invokeMethod(
        this, [this, cdrom] { OnRipTrackEncoded(cdrom); }, Qt::QueuedConnection);
}

void CMediaLibraryWnd::OnRipTrackEncoded(int drive) {
    const std::u16string failedFolder = std::exchange(m_strRipFailedFolder, std::u16string());
    if (!m_bRipStopping && !failedFolder.empty() && !RipFolderTakesFiles(drive, failedFolder))
        m_bRipStopping = 1;
    if (!m_bRipStopping && StartNextRipTrack(drive)) {
        m_nRipRunDrive = drive;
        if (IsRipDriveShown(drive)) m_pList->SetActive(0);
    } else {
        EndRipRun(drive);
    }
    if (m_pTransferBar) m_pTransferBar->Redraw();
}

void CMediaLibraryWnd::EndRipRun(int drive) {
    CAudioEngine* engine = RipEngine(m_app);
    if (engine) engine->SetRipDrive(-1, 0);
    m_nRipRunDrive = -1;
    m_bRipStopping = 0;
    if (m_app.m_option.m_bAddLibrary == 1 && !m_setRippedFiles.empty()) {
        std::vector<std::u16string> paths(m_setRippedFiles.begin(), m_setRippedFiles.end());
        const QPointer<CMediaLibraryWnd> alive(this);
        if (ripAddToLibrary)
            ripAddToLibrary(paths);
        else
            AddMusicFiles(&paths);
        if (!alive) return;  // the window went while the files were added
        for (const std::u16string& path : paths)
            m_setRippedFiles.erase(path);
    }
    if (m_app.m_option.m_bAutoEject == 1 && engine) engine->OpenCDDoor(drive);
    if (m_pList) m_pList->SetActive(1);
}

BOOL CMediaLibraryWnd::StopRippingRun() {
    if (!m_ripCtrl.GetSafeHwnd()) return FALSE;
    // Set first: the control reports the cancelled track while it stops, or a track that just
    // ended may be waiting to hand over to the next one.
    m_bRipStopping = 1;
    try {
        m_ripCtrl.StopCDRipping();
    } catch (const talmo::com::ComError& e) {
        ShellTrace("rip: stop failed (" + std::string(e.what()) + ")");
    }
    if (m_pTransferBar) m_pTransferBar->Redraw();
    if (m_pList) m_pList->SetActive(1);
    return TRUE;
}

int CMediaLibraryWnd::CheckAllCDTracks(int check) {
    if (IsRipRunning()) return 0;
    CAudioEngine* engine = RipEngine(m_app);
    if (!engine || m_nViewType != 12 || !m_pList) return 0;
    CCDDriveInfo* drive = engine->GetCDDrive(m_nViewID);
    if (!drive) return 0;
    CSongManager* songs = GetSongModel();
    drive->m_setCheckedTracks.clear();
    for (int row = 0; row < m_pList->GetItemCount(); ++row) {
        m_pList->SetRowState(row, check ? kChecked : kUnchecked);
        if (check) drive->m_setCheckedTracks.insert(row);
        if (songs) songs->RemoveCDTrackItem(RowTrack(row));
        SetRipStateText(row, 0);
    }
    UpdateCDCheckAll();
    return 1;
}

void CMediaLibraryWnd::UpdateCDCheckAll() {
    if (!m_pList || !m_pList->GetHeaderCtrl()) return;
    const int rows = m_pList->GetItemCount();
    bool all = rows > 0;
    for (int row = 0; all && row < rows; ++row) {
        const SkinListRow* shown = m_pList->Model().Row(row);
        all = shown && shown->state == kChecked;
    }
    m_pList->GetHeaderCtrl()->SetCheckAll(all ? 1 : 0);
}

BOOL CMediaLibraryWnd::ToggleCDTrackCheck(int row) {
    if (IsRipRunning()) return FALSE;
    CAudioEngine* engine = RipEngine(m_app);
    CCDDriveInfo* drive =
        engine && m_nViewType == 12 && m_pList ? engine->GetCDDrive(m_nViewID) : nullptr;
    if (drive && row >= 0 && row < m_pList->GetItemCount()) {
        if (drive->m_setCheckedTracks.erase(row)) {
            m_pList->SetRowState(row, kUnchecked);
        } else {
            drive->m_setCheckedTracks.insert(row);
            m_pList->SetRowState(row, kChecked);
        }
        if (CSongManager* songs = GetSongModel()) songs->RemoveCDTrackItem(RowTrack(row));
        SetRipStateText(row, 0);
        UpdateCDCheckAll();
    }
    return TRUE;
}
