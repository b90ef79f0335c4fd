// The device client's commands on the player: busy status, transfers, free space, crawls and
// removals.
#include <algorithm>
#include <cstring>

#include "common/time_size_format.h"
#include "device_client.h"
#include "id_texts.h"
#include "library_messages.h"
#include "player_root.h"
#include "shell_host.h"
#include "utils.h"
#include "win/drives.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::Variant;

constexpr char16_t kMusicFolder[] = u"Media\\Music";
constexpr UINT_PTR kCrawlTimerID = 1;
constexpr UINT kNoWritesText = 798;
// The message of a send the player's disk has no room for (several songs, one), the line of its
// sizes and the status line's count; the message and the status line of a send refused because
// the player's free space could not be read.
constexpr UINT kNoSpaceText = 880, kNoSpaceOneText = 881, kNoSpaceSizes = 882;
constexpr UINT kNoSpaceStatus = 884, kNoSpaceOneStatus = 885;
constexpr UINT kUnreadSpaceText = 902, kUnreadSpaceOneText = 903;
constexpr UINT kUnreadSpaceStatus = 904, kUnreadSpaceOneStatus = 905;

// Whether the player reached as a drive is a volume that takes no writes (write-protected, or
// mounted read-only): nothing could be sent to it.
bool TakesNoWrites(const std::u16string& root) {
    if (!devicelink::IsDriveRoot(root)) return false;
    DWORD flags = 0;
    return GetVolumeInformationW(root.substr(0, 3).c_str(), nullptr, 0, nullptr, nullptr, &flags,
                                 nullptr, 0) &&
           (flags & FILE_READ_ONLY_VOLUME);
}

bool sameNoCase(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// ---- Status

int CDeviceClient::ShowBusyStatus(int show, int choice) {
    if (show == 0) {
        m_hStatusDlg = nullptr;
        m_pStatusThread.reset();
        m_bBusy = m_bStatusShown = 0;
        return 0;
    }
    if (!m_pStatusThread) m_pStatusThread = Host().CreateStatusThread(choice);
    SetStatusDlgWnd(m_pStatusThread ? m_pStatusThread->GetDialog() : nullptr);
    m_bBusy = 1;
    if (m_bStatusShown == 0) {
        m_bStatusShown = 1;
        return 0;
    }
    return 1;
}

void CDeviceClient::HideBusyStatus() {
    m_bBusy = 0;
    ShowBusyStatus(0, 0);
}

void CDeviceClient::SendProgressToStatusDlg(const DEVICE_PROGRESS_DATA* record) {
    if (!m_hStatusDlg || !record) return;
    COPYDATASTRUCT cds{COPYDATA_DEVICE_PROGRESS, sizeof(DEVICE_PROGRESS_DATA),
                       const_cast<DEVICE_PROGRESS_DATA*>(record)};
    SendMessageW(m_hStatusDlg, WM_COPYDATA, reinterpret_cast<WPARAM>(m_hStatusDlg),
                 reinterpret_cast<LPARAM>(&cds));
}

void CDeviceClient::sendProgress(std::uint32_t kind, std::uint32_t phase,
                                 const std::u16string& text, std::uint32_t value,
                                 std::uint32_t hint, std::uint32_t subhint) {
    DEVICE_PROGRESS_DATA record;
    std::memset(&record, 0, sizeof record);
    record.m_nKind = kind;
    record.m_nPhase = phase;
    const std::size_t n = std::min<std::size_t>(text.size(), 519);
    std::copy_n(text.data(), n, record.m_szText1);
    record.m_nValue = value;
    record.m_nHint = hint;
    record.m_nSubHint = subhint;
    SendProgressToStatusDlg(&record);
}

// ---- Transfers and space

HRESULT CDeviceClient::readDeviceRoot() {
    auto portable = GetPortable();
    if (!portable) return E_NOINTERFACE;
    BSTR root = nullptr;
    const HRESULT hr = portable->getVolumeDML(0, &root);
    if (SUCCEEDED(hr)) m_strDeviceRoot = root ? std::u16string(root) : std::u16string();
    SysFreeString(root);
    return hr;
}

std::u16string CDeviceClient::GetDeviceRoot() {
    try {
        if (FAILED(readDeviceRoot())) return {};
    } catch (...) {
        return {};
    }
    return m_strDeviceRoot;
}

std::u16string CDeviceClient::DestinationOf(const std::u16string& root, const CSongItem& song) {
    // A player the control alone reaches keeps its songs in its music folder, without artist
    // folders: that is where the control puts them.
    if (!devicelink::IsDriveRoot(root))
        return root + kMusicFolder + u"\\" + GetFileNameFromPath(song.m_strPath, TRUE);
    // The artist becomes one folder name: separators and dots cannot lead out of the music folder.
    return root + kMusicFolder + u"\\" + MakeDeviceFileName(song.m_strArtist) + u"\\" +
           GetFileNameFromPath(song.m_strPath, TRUE);
}

bool CDeviceClient::PlayerTakesNoWrites() {
    return !m_strDeviceRoot.empty() && (VolumeMustBeChecked() || TakesNoWrites(m_strDeviceRoot));
}

HRESULT CDeviceClient::transPortableFromPC(const std::u16string& ids, int sourceType,
                                           int destinationType, int overwrite, int kind) {
    // The connect's removal of stale temporaries is over before a copy makes one of its own. On
    // a player of thousands of folders it would hold the window thread until its end: it is
    // asked to stop first (at its next entry), and what it did not reach goes at the next
    // connection.
    stopTemporariesSweep();
    WaitForTemporariesSweep();
    m_bPreparingTransfer = 1;
    struct Done {
        int& flag;
        ~Done() { flag = 0; }
    } done{m_bPreparingTransfer};
    HRESULT hr = S_OK;
    try {
        const std::vector<std::uint32_t> songIDs = devicelink::ParseIdText(SortUniqueSongIDs(ids));
        auto portable = GetPortable();
        if (!portable) return E_NOINTERFACE;
        hr = readDeviceRoot();
        if (FAILED(hr)) return hr;
        // Every copy would fail: the user is told once why nothing goes, and the Transfers list
        // shows the songs refused with the reason.
        const HRESULT refusal = VolumeMustBeChecked() ? kVolumeNeedsCheck
                                : TakesNoWrites(m_strDeviceRoot)
                                    ? HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT)
                                    : S_OK;
        if (!songIDs.empty() && FAILED(refusal)) {
            markRefused(songIDs, refusal);
            tell(refusal == kVolumeNeedsCheck ? VolumeCheckText() : LoadResString(kNoWritesText),
                 MB_OK | MB_ICONWARNING);
            return refusal;
        }
        m_nQueuedBytes = 0;
        ShowBusyStatus(1, 0);
        std::size_t counted = 0;
        HRESULT refused = S_OK;
        // The songs the control would not queue, each with its answer: listed as not sent.
        std::vector<std::pair<std::uint32_t, HRESULT>> notQueued;
        for (std::uint32_t id : songIDs) {
            CSongItem* song = m_songs.GetSongItemByID(id);
            if (song) {
                const std::u16string destination = DestinationOf(m_strDeviceRoot, *song);
                const std::int32_t key = m_songs.FindTransferKeyByPath(song->m_strPath);
                CSongListEntry* entry =
                    key >= 0 ? m_songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
                if (entry && song->m_nMatchedSongID != 0) {
                    const CSongItem* partner =
                        m_songs.GetSongItemByID(static_cast<std::uint32_t>(song->m_nMatchedSongID));
                    if (partner && !sameNoCase(partner->m_strPath, destination))
                        entry->m_nReplacePending = 1;
                }
                const std::uint64_t size = GetFileLength(song->m_strPath);
                m_nQueuedBytes += size;
                LONG exists = 0;
                const HRESULT added = portable->transferAddFile(
                    Variant(song->m_strPath), sourceType, Variant(destination), destinationType,
                    static_cast<LONG>(std::min<std::uint64_t>(size, 0x7FFFFFFF)), overwrite,
                    &exists);
                if (FAILED(added)) {
                    if (SUCCEEDED(refused)) refused = added;
                    notQueued.emplace_back(id, added);
                }
            }
            devicelink::PumpWaitingMessages();
            shellhost::PaintPass();
            ++counted;
            if (song)
                sendProgress(11, 0, song->m_strPath,
                             static_cast<std::uint32_t>(counted * 100 / songIDs.size()), 0, 0);
        }
        LONG queued = 0;
        hr = portable->transferFilesInQueue(&queued);
        ShowBusyStatus(0, 0);
        m_notSent.clear();
        m_nSongsNotSentTold = 0;
        const auto listNotQueued = [&] {
            for (const auto& [id, why] : notQueued)
                markRefused({id}, why, true);
        };
        // Nothing queued because the control refused every song: the send failed, and says so.
        if (SUCCEEDED(hr) && queued == 0 && FAILED(refused)) {
            listNotQueued();
            tellNotSent();
            return refused;
        }
        if (SUCCEEDED(hr) && queued != 0) {
            hr = portable->transferStart();
            if (SUCCEEDED(hr)) {
                m_bTransferring = 1;
                m_bCancelRequested = 0;
                m_nTransferKind = kind;
                m_bSendRunOpen = true;
                m_bSendEndedByDeparture = false;
                m_nUnlistedSongs = 0;
                m_nSongsNotSentForRoom = m_nSongsNotSentForRoomTold = 0;
                m_strCopyBegun.clear();
                // Told with the rest at the run's end.
                listNotQueued();
            } else {
                // The control refused the run (the player's disk has no room for it): none of
                // the songs went.
                listNotQueued();
                std::vector<std::uint32_t> waiting;
                for (std::uint32_t id : songIDs)
                    if (const CSongListEntry* entry = m_songs.GetTransferItem(id);
                        !entry || entry->m_nState != 3)
                        waiting.push_back(id);
                markRefused(waiting, hr, true);
                tellNotSent();
            }
        }
    } catch (...) {
        ShowBusyStatus(0, 0);
        hr = E_FAIL;
    }
    return hr;
}

long long CDeviceClient::markRefused(const std::vector<std::uint32_t>& songIDs, HRESULT refusal,
                                     bool countForEnd) {
    long long marked = 0;
    for (std::uint32_t id : songIDs) {
        const CSongItem* song = m_songs.GetSongItemByID(id);
        if (!song) continue;
        // The transfer list is keyed by the song: one not listed yet is listed now.
        CSongListEntry* entry = m_songs.GetTransferItem(id);
        if (!entry) {
            m_songs.AddTransferItem(id, 0);
            entry = m_songs.GetTransferItem(id);
        }
        if (!entry || entry->m_nState == 2) continue;
        entry->m_nPercent = 0;
        entry->m_nState = 3;
        entry->m_nFailReason = TransferFailReason(static_cast<std::uint32_t>(refusal));
        noteNotSent(song->m_strPath, static_cast<std::uint32_t>(refusal), countForEnd);
        sendLibrary(UWM_TRANSFER_ITEM_STATE, static_cast<WPARAM>(id),
                    reinterpret_cast<LPARAM>(entry));
        ++marked;
    }
    return marked;
}

void CDeviceClient::TellNoRoomForSongs(const std::u16string& ids, DWORD copyKB, DWORD deleteKB,
                                       DWORD shortKB) {
    // Without a shortfall the free space could not be read: whether the songs fit is not known,
    // and only that is told (on the Transfers list too).
    const bool unread = shortKB == 0;
    const long long songs =
        markRefused(devicelink::ParseIdText(ids), unread ? kFreeSpaceUnread : kNoRoomOnPlayer);
    if (songs == 0 || Host().IsClosing() || m_option.m_bClosing) return;
    const bool one = songs == 1;
    const std::u16string count = talmo::toUtf16(std::to_string(songs));
    if (unread) {
        Host().SetStatusText(devicelink::FillPlaces(
            LoadResString(one ? kUnreadSpaceOneStatus : kUnreadSpaceStatus), {count}));
        tell(devicelink::FillPlaces(LoadResString(one ? kUnreadSpaceOneText : kUnreadSpaceText),
                                    {count}),
             MB_OK | MB_ICONWARNING);
        return;
    }
    // The shortfall is what the check weighed: the songs less the copies they replace, against
    // the free space less the room the player keeps free for its song list (which grows with the
    // songs). Each figure is told, so that the one asked for adds up.
    const DWORD needKB = copyKB > deleteKB ? copyKB - deleteKB : 0;
    const DWORD reserveKB = FreeSpaceReserveKB(m_option.m_nMaxDBRecords);
    const std::int64_t freeKB =
        std::max<std::int64_t>(std::int64_t{reserveKB} + needKB - shortKB, 0);
    const std::u16string sizes =
        devicelink::FillPlaces(LoadResString(kNoSpaceSizes),
                               {FormatSizeKB(needKB), FormatSizeKB(reserveKB),
                                FormatSizeKB(static_cast<DWORD>(freeKB)), FormatSizeKB(shortKB)});
    Host().SetStatusText(
        devicelink::FillPlaces(LoadResString(one ? kNoSpaceOneStatus : kNoSpaceStatus), {count}));
    tell(
        devicelink::FillPlaces(LoadResString(one ? kNoSpaceOneText : kNoSpaceText), {count, sizes}),
        MB_OK | MB_ICONWARNING);
}

int CDeviceClient::TransferQueuedSongs() {
    shellhost::WaitCursor wait;
    const std::u16string ids = m_songs.GetTransferSongIDs();
    if (ids.empty()) return 1;
    m_bCancelRequested = 0;
    if (FAILED(transPortableFromPC(ids, 1, 4, 1, 2))) return 0;
    m_bTransferring = 1;
    m_bCancelRequested = 0;
    return 1;
}

int CDeviceClient::Cancel() {
    shellhost::WaitCursor wait;
    m_bCancelRequested = 1;
    try {
        auto portable = GetPortable();
        if (!portable || FAILED(portable->transferCancel())) return 0;
    } catch (...) {
        return 0;
    }
    m_bTransferring = m_bCancelRequested = 0;
    return 1;
}

DWORD CDeviceClient::FreeSpaceReserveKB(std::int32_t maxRecords) {
    const std::int64_t records = std::max<std::int64_t>(maxRecords, 0);
    return static_cast<DWORD>((records * 12 + 10240) / 1024 + 4096);
}

int CDeviceClient::GetMusicFreeSpace(DWORD sendKB, DWORD playerKB, DWORD& shortKB) {
    try {
        auto portable = GetPortable();
        if (!portable) return 0;
        if (FAILED(readDeviceRoot())) return 1;  // tried anyway: the control will refuse
        // A player the files layer cannot measure (MTP) is tried as well: its manager refuses
        // what does not fit.
        if (!devicelink::IsDriveRoot(m_strDeviceRoot)) return 1;
        LONG freeKB = 0;
        // A failed query says nothing about the room: no shortfall is reported for it.
        if (FAILED(portable->transferGetDiskFreeSpace(Variant(m_strDeviceRoot + kMusicFolder), 4,
                                                      &freeKB)))
            return 0;
        const std::int64_t need =
            sendKB > playerKB ? static_cast<std::int64_t>(sendKB) - playerKB : 0;
        const std::int64_t wanted = FreeSpaceReserveKB(m_option.m_nMaxDBRecords) + need;
        if (static_cast<std::int64_t>(freeKB) >= wanted) return 1;
        shortKB = static_cast<DWORD>(std::min<std::int64_t>(wanted - freeKB, 0xFFFFFFFF));
        return 0;
    } catch (...) {
        return 0;
    }
}

DWORD CDeviceClient::GetDiskFreeSpace() {
    try {
        auto portable = GetPortable();
        LONG kb = 0;
        if (!portable || FAILED(readDeviceRoot()) ||
            FAILED(portable->transferGetDiskFreeSpace(Variant(m_strDeviceRoot + kMusicFolder), 4,
                                                      &kb)))
            return 0;
        return static_cast<DWORD>(kb);
    } catch (...) {
        return 0;
    }
}

DWORD CDeviceClient::GetDiskTotalSpace() {
    try {
        auto portable = GetPortable();
        LONG kb = 0;
        if (!portable || FAILED(readDeviceRoot()) ||
            FAILED(portable->transferGetDiskTotalSpace(Variant(m_strDeviceRoot + kMusicFolder), 4,
                                                       &kb)))
            return 0;
        return static_cast<DWORD>(kb);
    } catch (...) {
        return 0;
    }
}

// ---- Crawls

int CDeviceClient::CrawlLocalDrive(const std::u16string& target, std::uint32_t playlistID) {
    shellhost::WaitCursor wait;
    try {
        auto utils = GetContentUtils();
        // A refused crawl is a failure: no crawl events will follow it.
        if (!utils || FAILED(utils->crawlLocalDrive(Variant(target), Variant(u""), 1))) return 0;
    } catch (...) {
        return 0;
    }
    // A crawl this one replaced has reported its end inside the call; the ends still to come
    // before this crawl's own are those of the crawls that were running when it started.
    if (playlistID != 0) {
        m_bAddCrawledToPlaylist = 1;
        m_nCrawlPlaylistID = playlistID;
        m_strCrawlTarget = target;
        m_setCrawledPaths.clear();
        m_nCrawlEndsBefore = m_nLocalCrawlsRunning;
    }
    ++m_nLocalCrawlsRunning;
    m_bSendEndedByDeparture = false;
    return 1;
}

int CDeviceClient::CrawlPortable(int) {
    KillPortableCrawlTimer();
    shellhost::WaitCursor wait;
    try {
        if (IsAnyConnected() == 0) return 0;
        auto utils = GetContentUtils();
        if (!utils) return 0;
        note(u"Player listing asked");
        if (FAILED(utils->crawlPortable(Variant(u""), Variant(u"")))) return 0;
        m_playerListing = PlayerListing::asked;
        m_bReadingPlayer = true;
        if (m_bBusy == 0) {
            m_bBusy = 1;
            ShowBusyStatus(1, 0);
        }
        sendProgress(4, 3, u"", 0, 0, 0);
        return 1;
    } catch (...) {
        return 0;
    }
}

int CDeviceClient::CrawlDataCD(char16_t letter) {
    shellhost::WaitCursor wait;
    try {
        auto utils = GetContentUtils();
        const std::u16string root = {letter, u':', u'\\'};
        if (!utils || FAILED(utils->crawlDataCD(Variant(root), Variant(u""), 1))) return 0;
        // Its end arrives as a local crawl's.
        ++m_nLocalCrawlsRunning;
        return 1;
    } catch (...) {
        return 0;
    }
}

int CDeviceClient::StartPortableCrawlTimer(UINT delay, UINT) {
    // Only the one-shot kind is used; the crawl runs from the hidden window's timer on this thread.
    if (m_nCrawlTimer == 0 && m_hWnd)
        m_nCrawlTimer = SetTimer(m_hWnd, kCrawlTimerID, delay, nullptr);
    return m_nCrawlTimer != 0;
}

int CDeviceClient::KillPortableCrawlTimer() {
    if (m_nCrawlTimer == 0) return 0;
    KillTimer(m_hWnd, kCrawlTimerID);
    m_nCrawlTimer = 0;
    return 1;
}

// ---- Removals

HRESULT CDeviceClient::RemoveMusicItems(const std::u16string& ids, LONG deleteFlag) {
    try {
        auto utils = GetContentUtils();
        return utils ? utils->removeMusicItems(Variant(ids), deleteFlag) : E_NOINTERFACE;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CDeviceClient::removeMusicItemsEx(const std::u16string& ids, LONG deleteFlag) {
    HRESULT hr = S_OK;
    try {
        auto utils = GetContentUtils();
        if (!utils) return E_NOINTERFACE;
        int queued = 0;
        for (std::uint32_t id : devicelink::ParseIdText(ids)) {
            hr = utils->addMediaItemForDeletion(static_cast<LONG>(id), deleteFlag, 0);
            if (SUCCEEDED(hr)) ++queued;
        }
        if (queued > 0) {
            hr = utils->removeMediaItemsFromQ();
            if (m_bStatusShown == 0) {
                m_bStatusShown = 1;
                ShowBusyStatus(1, 1);
            }
            sendProgress(5, 0, u"", 0, 0, 0);
        }
    } catch (...) {
    }
    return hr;
}

std::u16string CDeviceClient::GetCDVolumeLabel(char16_t letter) {
    const std::u16string root = {letter, u':', u'\\'};
    char16_t label[520] = {};
    if (!GetVolumeInformationW(root.c_str(), label, 520, nullptr, nullptr, nullptr, nullptr, 0))
        return {};
    return label;
}
