// What the device client does when the application control reports crawls, content changes,
// the player's arrival and departure, and transfer progress.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "device_client.h"
#include "id_texts.h"
#include "library_messages.h"
#include "player_root.h"
#include "registry_access.h"
#include "shell_host.h"
#include "utils.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using devicelink::SameText;
using talmo::com::ComPtr;
using talmo::com::Variant;

std::u16string text(BSTR b) {
    return b ? std::u16string(b) : std::u16string();
}

// A decimal number of event data; -1 for anything else.
long long number(const std::u16string& t) {
    const std::vector<std::uint32_t> ids = devicelink::ParseIdText(t);
    return ids.size() == 1 && t.find(u',') == std::u16string::npos ? ids[0] : -1;
}

std::u16string decimal(long long v) {
    return talmo::toUtf16(std::to_string(v));
}

std::u16string trimmed(const std::u16string& t) {
    const std::size_t a = t.find_first_not_of(u' ');
    if (a == std::u16string::npos) return {};
    return t.substr(a, t.find_last_not_of(u' ') - a + 1);
}

void sleepMs(DWORD ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr char16_t kMusicFolder[] = u"Media\\Music";
// The message that counts the songs a departure during a send left behind (one, several), and
// the status line's count of them.
constexpr UINT kUnsentText = 722, kUnsentOneText = 786;
constexpr UINT kUnsentStatus = 789, kUnsentOneStatus = 790;
// The message and the status line of a send whose songs the player's full song list refused.
constexpr UINT kUnlistedText = 792, kUnlistedOneText = 793;
constexpr UINT kUnlistedStatus = 794, kUnlistedOneStatus = 795;
// The message that counts a send's songs the player did not take, with their reasons.
constexpr UINT kNotSentText = 842, kNotSentOneText = 843;
constexpr UINT kReplacedStayedText = 907, kReplacedStayedOneText = 908;
// The message that counts the items a run of removals could not delete (several, one).
constexpr UINT kNotRemovedText = 845, kNotRemovedOneText = 846;
// The message of a run of removals whose end removed the songs' records but not every file
// (those gone, those that stay), that of one whose files are all gone while the player's disk
// answered an error, and the line added where the player refused to write at all.
constexpr UINT kRemovedInPartText = 847, kRemovedUnsureText = 848, kRemovalRefusedText = 849;

// The end of a run of removals as the content manager tells it: the items it could not delete,
// then (where the player failed) the cause and each of the player's songs as gone or staying.
struct RemovalEnd {
    long long failed = 0;
    std::uint32_t cause = 0;
    std::vector<std::u16string> gone, stay;
};

RemovalEnd readRemovalEnd(const std::u16string& data) {
    RemovalEnd end;
    std::vector<std::u16string> lines;
    for (std::size_t at = 0;;) {
        const std::size_t nl = data.find(u'\n', at);
        lines.push_back(data.substr(at, nl == std::u16string::npos ? nl : nl - at));
        if (nl == std::u16string::npos) break;
        at = nl + 1;
    }
    const std::vector<std::uint32_t> count = devicelink::ParseIdText(lines[0]);
    end.failed = count.size() == 1 ? count[0] : 0;
    if (lines.size() > 1)
        end.cause =
            static_cast<std::uint32_t>(std::strtoul(talmo::toUtf8(lines[1]).c_str(), nullptr, 16));
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::size_t tab = lines[i].find(u'\t');
        if (tab == std::u16string::npos) continue;
        const std::u16string kind = lines[i].substr(0, tab), path = lines[i].substr(tab + 1);
        const std::u16string name = path.substr(path.find_last_of(u"\\/") + 1);
        if (kind == u"gone") end.gone.push_back(name);
        if (kind == u"stays") end.stay.push_back(name);
    }
    return end;
}

std::u16string namesText(const std::vector<std::u16string>& names) {
    std::u16string out;
    for (const std::u16string& n : names)
        out += (out.empty() ? u"" : u"\n") + n;
    return out;
}

// The player refused to write (a read-only folder or volume).
bool refusedWrite(std::uint32_t cause) {
    return cause == static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) ||
           cause == static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT));
}
// The message and the status line of a send whose songs were not copied because the player's
// song list had no room to record them.
constexpr UINT kNoRoomText = 802, kNoRoomOneText = 803;
constexpr UINT kNoRoomStatus = 804, kNoRoomOneStatus = 805;
// The message of a listing of the player whose song list could not be saved on the player, and
// that of a player that went meanwhile (unplugged, or its volume unmounted).
constexpr UINT kListingNotSavedText = 796;
constexpr UINT kDisconnectedText = 464;

}  // namespace

std::uint8_t CDeviceClient::TransferFailReason(std::uint32_t error) {
    switch (error) {
        case 0:
            return 0;
        case 0xCFF90018:
            return 1;
        case 0xCFF90019:
            return 2;
        case 0xCFF9001A:
            return 3;
        case 0xCFF9001B:
            return 4;
        case 0xCFF9001C:
            return 5;
        case 0xCFF9001D:
            return 6;
        case 0xCFF9001E:
            return 7;
        case 0xCFF9000D:
        case 0xCFF90028:
            return 8;
        case 0xCFF9000A:
            return 9;
        case 0xCFF90020:
            return 10;
        case 0xCFF9001F:
            return 11;
        case static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT)):
            return 13;
        case static_cast<std::uint32_t>(kVolumeNeedsCheck):
            return 14;
        case static_cast<std::uint32_t>(kPlayerSongListFull):
            return 15;
        case static_cast<std::uint32_t>(kNoRoomOnPlayer):
            return 16;
        case static_cast<std::uint32_t>(kFreeSpaceUnread):
            return 17;
        default:
            return 12;
    }
}

void CDeviceClient::sendLibrary(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (m_hLibraryWnd) SendMessageW(m_hLibraryWnd, msg, wParam, lParam);
}

// ---- Crawls

std::int32_t CDeviceClient::onLocalCrawlStatus(LONG phase, BSTR path, LONG percentage) {
    // The rows of a send the player's departure ended: no status is shown for them any more.
    if (phase == 3 && m_bSendEndedByDeparture && m_nLocalCrawlsRunning == 0 && !m_bReadingPlayer)
        return 0;
    if (m_bBusy == 0) {
        m_bBusy = 1;
        ShowBusyStatus(1, 0);
    }
    const std::u16string p = text(path);
    // The player's rows are stored in the library as a crawl's are: while the player is read and
    // no crawl of the computer runs, that store is told as the player's read.
    const bool playerRows = phase == 3 && m_bReadingPlayer && m_nLocalCrawlsRunning == 0;
    // So are the rows of the songs a send put on the player: nothing is added to the library.
    const bool sentRows = phase == 3 && !playerRows && m_nLocalCrawlsRunning == 0 &&
                          (m_bTransferring == 1 || m_bSendRunOpen);
    sendProgress(playerRows ? 4
                 : sentRows ? 12
                            : 1,
                 static_cast<std::uint32_t>(phase), p, static_cast<std::uint32_t>(percentage), 0,
                 0);
    // Reports of an earlier crawl may still be on their way: only files below the playlist
    // crawl's folder are its own.
    if (phase == 3 && m_bAddCrawledToPlaylist == 1 && !p.empty() &&
        devicelink::LiesBelow(p, m_strCrawlTarget))
        m_setCrawledPaths.insert(p);
    return 0;
}

std::int32_t CDeviceClient::onLocalCrawlDone() {
    if (m_nLocalCrawlsRunning > 0) --m_nLocalCrawlsRunning;
    // The end of a crawl started before the playlist crawl leaves the playlist's files to it.
    bool ours = true;
    if (m_bAddCrawledToPlaylist == 1 && m_nCrawlEndsBefore > 0) {
        --m_nCrawlEndsBefore;
        ours = false;
    }
    if (Host().IsClosing() || m_option.m_bClosing) {
        m_bAddCrawledToPlaylist = 0;
        return 0;
    }
    sendProgress(0, 0, u"", 0, 0, 0);
    if (m_bAddCrawledToPlaylist == 1 && ours) {
        std::vector<std::uint32_t> ids;
        for (const std::u16string& path : m_setCrawledPaths)
            if (const std::uint32_t id = m_db.GetSongIDByPath(path)) ids.push_back(id);
        if (!ids.empty()) {
            try {
                if (auto utils = GetContentUtils()) {
                    BSTR items = nullptr;
                    utils->addPlaylistItems(static_cast<LONG>(m_nCrawlPlaylistID),
                                            Variant(devicelink::JoinIdText(ids)), &items);
                    SysFreeString(items);
                }
            } catch (...) {
            }
        }
    }
    // The crawl is over: its status (which disables the windows) closes now, not after the
    // pause and the reload, and the view follows when the reload lands.
    if (m_bBusy == 1) {
        m_bBusy = 0;
        ShowBusyStatus(0, 0);
    }
    if (ours) {
        m_bAddCrawledToPlaylist = 0;
        m_nCrawlPlaylistID = 0;
        m_strCrawlTarget.clear();
        m_setCrawledPaths.clear();
    }
    m_db.LoadAllAsync(1, [this] {
        if (Host().IsClosing() || m_option.m_bClosing) return;
        Host().RefreshCurrentView();
    });
    return 0;
}

std::int32_t CDeviceClient::onPortableCrawlStatus(LONG phase, BSTR path, LONG percentage) {
    m_bReadingPlayer = true;
    if (m_bBusy == 0) {
        m_bBusy = 1;
        ShowBusyStatus(1, 0);
    }
    sendProgress(4, static_cast<std::uint32_t>(phase), text(path),
                 static_cast<std::uint32_t>(percentage), 0, 0);
    return 0;
}

std::int32_t CDeviceClient::onPortableCrawlDone() {
    m_bReadingPlayer = false;
    if (m_playerListing == PlayerListing::asked) m_playerListing = PlayerListing::ended;
    // With the player attached at start-up the content manager reads it while the windows are
    // being made, before the player's connect: the refresh and the synchronisation wait for it.
    if (m_bConnectHandled == 0) {
        m_bCrawlDoneWaiting = 1;
        return 0;
    }
    if (m_option.m_bAgentNotified == 0) Host().ArmUpdateCheckTimer();
    if (Host().IsClosing() || m_option.m_bClosing) return 0;
    if (m_hStatusDlg) {
        sendProgress(3, 0, u"", 0, 0, 0);
        if (m_bCDsAnnounced == 0) {
            AnnounceInsertedCDs();
            m_bCDsAnnounced = 1;
        }
    }
    if (m_bDeviceDBChanged == 1) {
        m_bDeviceDBChanged = 0;
        return 0;
    }
    // The player is read: its result, which may come before the reload below lands, must not
    // take the database for an old one again and crawl behind the synchronisation. The status
    // closes now; the player playlist nodes and the synchronisation follow the reload when it
    // lands, without holding the windows meanwhile.
    m_bOldDeviceDB = 0;
    if (m_bBusy == 1) {
        m_bBusy = 0;
        ShowBusyStatus(0, 0);
    }
    m_db.LoadAllAsync(1, [this] {
        note(u"Player library loaded");
        if (Host().IsClosing() || m_option.m_bClosing) return;
        Host().RefreshDevicePlaylists();
        // A player whose volume must be checked takes no song: its connection told why, and a
        // synchronisation would only be refused with the same words.
        if (!m_bTransferring && !m_bPreparingTransfer && !VolumeMustBeChecked()) Host().StartSync();
    });
    return 0;
}

// ---- Content changes

std::int32_t CDeviceClient::onContentChanged(LONG hint, LONG subhint, BSTR eventData) {
    const std::u16string data = text(eventData);
    const auto h = static_cast<std::uint32_t>(hint), s = static_cast<std::uint32_t>(subhint);
    if (hint == 4 && subhint == 13) {
        const long long result = number(data);
        if (m_bReadCutByDeparture && m_bConnected == 0) {
            // The read of a player that went before it ended: nothing is listed again for a
            // player that is not there, and its failure is told as the departure it was.
            m_bReadCutByDeparture = false;
            m_playerListing = PlayerListing::none;
            m_bDeviceDBChanged = 0;
            if (result == 1) tellListingNotSaved();
            return 0;
        }
        if (m_playerListing == PlayerListing::ended) {
            m_playerListing = PlayerListing::none;
            // The result of a listing of the player's folders: the player is not listed again
            // (a player that cannot take its database would be listed for as long as it stays
            // attached); a failed one is told, and the next connection lists it again.
            m_bDeviceDBChanged = 0;
            if (result == 1) tellListingNotSaved();
            if (result == 2) tellVolumeNeedsCheck(true);
            return 0;
        }
        // The player's database is read and nothing is written to it until its volume is
        // checked: told once a connection, and no listing is started. The read's event does not
        // wait for the answer.
        if (result == 2) {
            m_bDeviceDBChanged = 0;
            tellVolumeNeedsCheck(true);
            return 0;
        }
        if (result == 1 || (result == 0 && m_bOldDeviceDB == 1)) {
            m_bDeviceDBChanged = 1;
            StartPortableCrawlTimer(500, 0);
        } else {
            m_bDeviceDBChanged = 0;
        }
        return 0;
    }
    if (hint != 7) return 0;
    switch (subhint) {
        case 5:
            sendProgress(6, 0, u"", 0, h, s);
            break;
        case 9:
            sendProgress(7, 0, u"", 0, h, s);
            break;
        case 17: {
            // The removals are done: their status closes now; the model follows when the
            // reload lands, and the removals count as pending until then.
            if (m_bStatusShown == 1) {
                m_bStatusShown = 0;
                ShowBusyStatus(0, 1);
            }
            // Those that could not be deleted stay where they were, and the user is told; where
            // the player's end removed some of its songs and not others, each is named as gone
            // or staying.
            const RemovalEnd end = readRemovalEnd(data);
            std::u16string told;
            if (!end.gone.empty() && !end.stay.empty())
                told = devicelink::FillPlaces(LoadResString(kRemovedInPartText),
                                              {namesText(end.gone), namesText(end.stay)});
            else if (!end.gone.empty() && end.cause != 0)
                told = devicelink::FillPlaces(LoadResString(kRemovedUnsureText),
                                              {namesText(end.gone)});
            else if (end.failed > 0)
                told = devicelink::FillPlaces(
                    LoadResString(end.failed == 1 ? kNotRemovedOneText : kNotRemovedText),
                    {decimal(end.failed)});
            if (!told.empty() && refusedWrite(end.cause))
                told = LoadResString(kRemovalRefusedText) + u"\n" + told;
            if (!told.empty() && !Host().IsClosing() && !m_option.m_bClosing)
                tellSoon(told, MB_OK | MB_ICONWARNING);
            // The window took the deleted rows out when the run began: those that stay are
            // shown again once the model holds them.
            const bool someStay = end.failed > 0 || !end.stay.empty();
            m_db.LoadAllAsync(1, [this, someStay] {
                m_bRemovePending = 0;
                if (someStay && !Host().IsClosing()) Host().RefreshCurrentView();
                if (m_bRebuildPlaylists == 1) {
                    m_bRebuildPlaylists = 0;
                    RebuildDevicePlaylists(0);
                }
            });
            break;
        }
        case 18: {
            const long long n = std::max(0LL, number(data));
            if (m_bStatusShown == 0) {
                m_bStatusShown = 1;
                ShowBusyStatus(1, 1);
            }
            sendProgress(5, 0, u"", static_cast<std::uint32_t>(n), h, s);
            sendLibrary(UWM_TRANSFER_BAR_UPDATE, 0, 0);
            break;
        }
        case 19:
            if (!data.empty()) onTransferCompletion(data);
            break;
        case 20:
            // Told before the send's end, which says it to the user. Songs refused outside a
            // send (those left waiting, tried again as the player connects) have no such end:
            // they are told at once.
            m_nUnlistedSongs = std::max(0LL, number(data));
            if (m_nUnlistedSongs > 0 && m_bTransferring == 0 && !m_bSendRunOpen) tellUnlisted();
            break;
        default:
            break;
    }
    return 0;
}

void CDeviceClient::onTransferCompletion(const std::u16string& ids) {
    // Whether the player left during this run, taken before the wait below handles messages: a
    // departure (and a new connection) handled there or before this end came is this run's.
    const std::uint64_t departures = m_nDepartures;
    const bool departed = m_bSendEndedByDeparture;
    m_songs.IndexTransferItemsByDestPath();
    shellhost::WaitWithMessages(m_nCompletionWaitMs);
    std::vector<std::uint32_t> done;
    for (std::uint32_t n : devicelink::ParseIdText(ids)) {
        if (m_bCancelRequested) continue;
        std::unique_ptr<CSongItem> player;
        try {
            player = m_db.GetSongInfoByID(n);
        } catch (...) {
        }
        if (!player) continue;
        CSongItem* library = m_songs.GetTransferSongItemByDestPath(player->m_strPath);
        if (!library) {
            m_songs.AddOrUpdateSong(std::move(player));
            continue;
        }
        if (library->m_nAvailabilityFlag == 1) {
            done.push_back(static_cast<std::uint32_t>(library->m_nSongID));
            library->m_nAvailabilityFlag = 0;
        }
        library->m_nMatchedSongID = static_cast<std::int32_t>(n);
        player->m_nMatchedSongID = library->m_nSongID;
        // Its row is on the player: the song is sent, whatever its progress reports said.
        if (CSongListEntry* sent =
                m_songs.GetTransferItem(static_cast<std::uint32_t>(library->m_nSongID));
            sent) {
            if (sent->m_nState != 2) {
                sent->m_nState = 2;
                sent->m_nPercent = 100;
            }
            sent->m_bOnPlayer = true;
            // Its copy ended well, the last one perhaps, whose end the next begin has not told.
            handPartnerOver(*sent);
        }
        if (m_nTransferKind == 2) {
            CSongListEntry* entry =
                m_songs.GetTransferItem(static_cast<std::uint32_t>(library->m_nSongID));
            if (entry && !entry->m_arPlaylistIDs.empty())
                sendLibrary(UWM_ADD_PLAYLIST_ITEMS, 0, reinterpret_cast<LPARAM>(entry));
        }
        if (m_songs.CompareSongTags(*library, *player) != 1) {
            try {
                // The library song's own ids name its texts (they were read together); only a
                // text without one is looked up, or added.
                const auto known = [](std::int32_t id) { return static_cast<std::uint32_t>(id); };
                const std::uint32_t title =
                    m_db.AddTitle(library->m_nTitleID > 0 ? known(library->m_nTitleID)
                                                          : m_db.GetTitleID(library->m_strTitle),
                                  library->m_strTitle);
                const std::uint32_t artist = m_db.AddArtist(
                    library->m_nArtistID > 0 ? known(library->m_nArtistID)
                                             : m_db.GetArtistID(library->m_strArtist),
                    library->m_strArtist);
                const std::uint32_t album =
                    m_db.AddAlbum(library->m_nAlbumID > 0 ? known(library->m_nAlbumID)
                                                          : m_db.GetAlbumID(library->m_strAlbum),
                                  library->m_strAlbum);
                const std::uint32_t genre =
                    m_db.AddGenre(library->m_nGenreID > 0 ? known(library->m_nGenreID)
                                                          : m_db.GetGenreID(library->m_strGenre),
                                  library->m_strGenre);
                m_db.UpdateSongTags(n, title, library->m_strTitle, artist, library->m_strArtist,
                                    album, library->m_strAlbum, genre, library->m_strGenre,
                                    library->m_nTrackNumber, library->m_nYear);
                player->m_nTitleID = static_cast<std::int32_t>(title);
                player->m_nArtistID = static_cast<std::int32_t>(artist);
                player->m_nAlbumID = static_cast<std::int32_t>(album);
                player->m_nGenreID = static_cast<std::int32_t>(genre);
                player->m_strTitle = library->m_strTitle;
                player->m_strArtist = library->m_strArtist;
                player->m_strAlbum = library->m_strAlbum;
                player->m_strGenre = library->m_strGenre;
                player->m_nYear = library->m_nYear;
                player->m_nTrackNumber = library->m_nTrackNumber;
                player->m_strComments = library->m_strComments;
            } catch (...) {
            }
        }
        m_songs.AddOrUpdateSong(std::move(player));
    }
    if (!done.empty()) m_db.SetSongAvailability(done, 0);

    removeReplacedSongs();
    // The send's rows after its end: a removal that failed with them is told now.
    if (!m_bSendRunOpen && m_bTransferring == 0) tellReplacedStayed();
    const bool sync = m_nTransferKind == 0;
    if (!sync && m_bRebuildPlaylists == 1) {
        m_bRebuildPlaylists = 0;
        RebuildDevicePlaylists(1);
    }
    RecoverMBX();
    m_bTransferring = 0;
    ShowBusyStatus(0, 0);
    // The model follows the player without holding the windows: the player's playlists are
    // written from it when the reload lands, and the closing text follows them.
    m_db.LoadAllAsync(0, [this, sync, departures, departed] {
        if (Host().IsClosing() || m_option.m_bClosing) return;
        // A player that left meanwhile is not up to date, even once it is back: its departure
        // said what was not sent, and its new connection makes its own synchronisation.
        if (departed || m_nDepartures != departures) return;
        if (sync) {
            // A transfer begun meanwhile writes them at its own end.
            if (!m_bTransferring && !m_bPreparingTransfer && SyncDevicePlaylists(0) > 0)
                shellhost::WaitWithMessages(m_nCompletionWaitMs);
            Host().RefreshDevicePlaylists();
        }
        // One whose song list refused songs is not either: the status line keeps saying so.
        if (m_bConnected == 1 && m_nUnlistedSongs > 0)
            Host().SetStatusText(unlistedText(kUnlistedStatus, kUnlistedOneStatus));
        else if (m_bConnected == 1 && m_nSongsNotSentTold > 0)
            Host().SetStatusText(devicelink::FillPlaces(
                LoadResString(m_nSongsNotSentTold == 1 ? kUnsentOneStatus : kUnsentStatus),
                {decimal(m_nSongsNotSentTold)}));
        else if (m_bConnected == 1 && m_nSongsNotSentForRoomTold > 0)
            Host().SetStatusText(
                notSentForRoomText(m_nSongsNotSentForRoomTold, kNoRoomStatus, kNoRoomOneStatus));
        else if (m_bConnected == 1)
            Host().SetStatusText(LoadResString(sync ? 451 : 453));
    });
}

std::u16string CDeviceClient::unlistedText(UINT many, UINT one) const {
    return devicelink::FillPlaces(LoadResString(m_nUnlistedSongs == 1 ? one : many),
                                  {decimal(m_nUnlistedSongs)});
}

void CDeviceClient::tellListingNotSaved() {
    if (Host().IsClosing() || m_option.m_bClosing) return;
    // The listing is over: its status closes before the message that tells its failure.
    if (m_bBusy == 1) {
        m_bBusy = 0;
        ShowBusyStatus(0, 0);
    }
    // A drive whose medium went answers no volume: the list was not saved because the player is
    // gone, not because it is full or write-protected.
    const bool gone = devicelink::IsDriveRoot(m_strDeviceRoot) &&
                      !GetVolumeInformationW(m_strDeviceRoot.substr(0, 3).c_str(), nullptr, 0,
                                             nullptr, nullptr, nullptr, nullptr, 0);
    tell(LoadResString(gone ? kDisconnectedText : kListingNotSavedText), MB_OK | MB_ICONWARNING);
}

void CDeviceClient::tellVolumeNeedsCheck(bool soon) {
    noteVolumeMustBeChecked();
    if (Host().IsClosing() || m_option.m_bClosing || m_bVolumeCheckTold) return;
    m_bVolumeCheckTold = true;
    if (m_bBusy == 1) {
        m_bBusy = 0;
        ShowBusyStatus(0, 0);
    }
    if (soon)
        tellSoon(VolumeCheckText(), MB_OK | MB_ICONWARNING);
    else
        tell(VolumeCheckText(), MB_OK | MB_ICONWARNING);
}

void CDeviceClient::TellVolumeCheckRefusal() {
    tell(VolumeCheckText(), MB_OK | MB_ICONWARNING);
}

void CDeviceClient::tellUnlisted() {
    Host().SetStatusText(unlistedText(kUnlistedStatus, kUnlistedOneStatus));
    tell(unlistedText(kUnlistedText, kUnlistedOneText), MB_OK | MB_ICONWARNING);
}

std::u16string CDeviceClient::notSentForRoomText(long long songs, UINT many, UINT one) const {
    return devicelink::FillPlaces(LoadResString(songs == 1 ? one : many), {decimal(songs)});
}

void CDeviceClient::tellNotSentForRoom() {
    const bool one = m_nSongsNotSentForRoom == 1;
    const std::u16string count = decimal(m_nSongsNotSentForRoom);
    m_nSongsNotSentForRoomTold = m_nSongsNotSentForRoom;
    Host().SetStatusText(
        notSentForRoomText(m_nSongsNotSentForRoom, kNoRoomStatus, kNoRoomOneStatus));
    tell(devicelink::FillPlaces(LoadResString(one ? kNoRoomOneText : kNoRoomText), {count}),
         MB_OK | MB_ICONWARNING);
}

void CDeviceClient::noteNotSent(const std::u16string& source, std::uint32_t error,
                                bool countForEnd) {
    const std::uint8_t reason = TransferFailReason(error);
    const UINT why = TransferFailReasonStringId(reason);
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(error));
    note(u"Not sent to the player: " + source + u" (" +
         (why ? LoadResString(why) + u", " : std::u16string()) + u"error 0x" +
         talmo::toUtf16(code) + u")");
    // The song list's own refusals are told on their own.
    if (countForEnd && error != static_cast<std::uint32_t>(kPlayerSongListFull))
        ++m_notSent[reason];
}

void CDeviceClient::tellNotSent() {
    long long total = 0;
    std::u16string reasons;
    for (const auto& [reason, songs] : m_notSent) {
        total += songs;
        const UINT why = TransferFailReasonStringId(reason);
        if (!reasons.empty()) reasons += u"\n";
        reasons += LoadResString(why ? why : 561) + u": " + decimal(songs);
    }
    m_notSent.clear();
    if (total == 0 || Host().IsClosing() || m_option.m_bClosing) return;
    m_nSongsNotSentTold = total;
    const std::u16string count = decimal(total);
    Host().SetStatusText(devicelink::FillPlaces(
        LoadResString(total == 1 ? kUnsentOneStatus : kUnsentStatus), {count}));
    tell(devicelink::FillPlaces(LoadResString(total == 1 ? kNotSentOneText : kNotSentText),
                                {count, reasons}),
         MB_OK | MB_ICONWARNING);
}

void CDeviceClient::closeSendRun(bool failed) {
    if (!m_bSendRunOpen) return;
    m_bSendRunOpen = false;
    if (failed) m_tSendRunEnded = std::chrono::steady_clock::now();
}

std::int32_t CDeviceClient::interProcessSongIDs(LONG hint, LONG subhint, BSTR songids) {
    sendProgress(10, 0, u"", 0, static_cast<std::uint32_t>(hint),
                 static_cast<std::uint32_t>(subhint));
    if (hint != 3 || subhint != 10) return 0;
    for (std::uint32_t id : devicelink::ParseIdText(text(songids))) {
        std::unique_ptr<CSongItem> song;
        for (int attempt = 0; attempt <= 11 && !song; ++attempt) {
            if (attempt) {
                sleepMs(m_nRetryWaitMs);
                devicelink::PumpWaitingMessages();
            }
            try {
                song = m_db.GetSongInfoByID(id);
            } catch (...) {
            }
        }
        if (song) m_songs.AddOrUpdateSong(std::move(song));
    }
    ShowBusyStatus(0, 0);
    if (m_bBusy == 1) m_bBusy = 0;
    return 0;
}

// ---- The player comes and goes

std::int32_t CDeviceClient::onConnect(LONG, LONG, LONG) {
    // A departure still settling is over first, as it would be had it been waited for.
    if (m_bDisconnectPending) finishDisconnect();
    m_bReadCutByDeparture = false;
    m_connectedAt = std::chrono::steady_clock::now();
    try {
        if (FAILED(readDeviceRoot())) return 0;
    } catch (...) {
        return 0;
    }
    SetDeviceLetter(m_strDeviceRoot);
    // Nothing is written before the volume is read sound: the system folders restored, or a
    // temporary removed whose chain may run onto clusters another file took since, would make
    // a damaged volume worse. The user hears once why (a listing's result may have told it
    // already, when the player was attached as the program started): from the message loop, so
    // that the connection goes on under the box, and under any box being read meanwhile.
    if (VolumeMustBeChecked()) {
        tellVolumeNeedsCheck(true);
    } else {
        VerifyDeviceDB();
        // Copies an unplug cut short left their temporaries behind: removed on a worker, so the
        // connect does not wait for the walk.
        removeStaleTemporaries();
    }
    try {
        ComPtr<IPCPreferences6_CE001> preferences;
        if (m_pPreferences && SUCCEEDED(m_pPreferences->QueryInterface(IID_IPCPreferences6_CE001,
                                                                       preferences.putVoid()))) {
            talmo::com::Bstr folder(m_strDeviceRoot + kMusicFolder);
            preferences->put_PortableContentSyncDefaultDir(folder.get());
        }
    } catch (...) {
    }
    // The player needs a pause before its firmware text can be read: the rest of the connection
    // runs when it is over, from the message queue, so the windows are not held meanwhile.
    if (m_nFirmwareReadDelayMs && m_hWnd &&
        SetTimer(m_hWnd, kConnectTimerID, m_nFirmwareReadDelayMs, nullptr))
        return 0;
    finishConnect();
    return 0;
}

void CDeviceClient::finishConnect() {
    std::u16string firmware, language, mode, product;
    if (GetFirmwareVersion(firmware, language, mode, product)) {
        if (!firmware.empty()) {
            const std::u16string v = firmware;
            RegSetKeyValueW(HKEY_CURRENT_USER, kProductKey, u"FirmwareVersion", REG_SZ, v.c_str(),
                            static_cast<DWORD>((v.size() + 1) * 2));
        }
        if (!language.empty()) SetDeviceLanguage(language);
        SetDeviceMode(mode == u"mt" ? u"MTP" : u"UMS");
        product = trimmed(product);
        m_option.m_strProductID = product;
        m_option.m_nMaxDBRecords = static_cast<int>(GetDeviceMaxRecords(product));
        SetProductID(product);
    }
    if (product.empty()) product = GetProductID();
    if (!product.empty()) {
        if (SameText(product, u"TALMO Q5") || SameText(product, u"Q5 20XB"))
            m_option.m_bDeviceModelFlag = 1;
        else if (SameText(product, u"Q5 6X lite"))
            m_option.m_bDeviceModelFlag = 0;
        m_option.m_nTitleColumnWidth = static_cast<int>(GetDeviceColumnWidth(product, u"TIT2"));
        m_option.m_nArtistColumnWidth = static_cast<int>(GetDeviceColumnWidth(product, u"TPE1"));
        m_option.m_nAlbumColumnWidth = static_cast<int>(GetDeviceColumnWidth(product, u"TALB"));
        m_option.m_nGenreColumnWidth = static_cast<int>(GetDeviceColumnWidth(product, u"TCON"));
        if (IsDeviceTrackIndexed(product) == 1) {
            std::u16string root = m_strDeviceRoot;
            if (!root.empty() && root.back() != u'\\') root += u'\\';
            const std::u16string index =
                root + u"System\\Data\\" + GetDeviceTrackIndexName(product);
            if (GetFileAttributesW(index.c_str()) == INVALID_FILE_ATTRIBUTES &&
                m_bDeviceDBChanged == 0)
                m_bOldDeviceDB = 1;
        }
    }
    int needs = 0;
    // The font and the firmware image are not put back on a volume that must be checked, and the
    // tray agent is asked nothing that would write on it.
    if (VolumeMustBeChecked()) {
        needs |= kVolumeMustBeCheckedBit;
    } else {
        if (CopySystemFiles() == 2) needs |= 1;
        if (CopySupportFiles() == 2) needs |= 2;
    }
    Host().OnPortableConnection(1, needs);
    m_bConnected = 1;
    m_bConnectHandled = 1;
    if (m_bCrawlDoneWaiting == 1) {
        m_bCrawlDoneWaiting = 0;
        onPortableCrawlDone();
    }
}

std::int32_t CDeviceClient::onDisconnect(LONG, LONG) {
    ++m_nDepartures;
    m_bReadCutByDeparture = m_bReadingPlayer || m_playerListing != PlayerListing::none;
    m_bReadingPlayer = false;
    // A listing of the departed player ends with it: the next connection's read is its own.
    m_playerListing = PlayerListing::none;
    // A walk of the departed player's folders ends at its next entry.
    stopTemporariesSweep();
    // Its volume is read again at its next connection, and a need of a check told again.
    m_volume.reset();
    m_bVolumeCheckTold = false;
    // A connection still in its pause does not go on.
    if (m_hWnd) KillTimer(m_hWnd, kConnectTimerID);
    // The songs a send to the departing player did not get there: copies that failed as it went,
    // and those still waiting.
    const bool sending = m_bTransferring == 1 || m_bSendRunOpen ||
                         (m_tSendRunEnded != std::chrono::steady_clock::time_point{} &&
                          std::chrono::steady_clock::now() - m_tSendRunEnded < m_unplugWindow);
    // A copy written whole whose end had not come yet may lack its name: it is counted.
    const std::size_t unsent = sending ? m_songs.CountTransfersNotOnPlayer() : 0;
    m_strCopyBegun.clear();
    m_bSendRunOpen = false;
    m_tSendRunEnded = {};
    // The status of the send's copies goes with the send, before the departure is told: a crawl
    // of the computer keeps its own.
    if (sending) {
        m_bSendEndedByDeparture = true;
        if (m_bBusy == 1 && m_nLocalCrawlsRunning == 0) HideBusyStatus();
    }
    if (m_bTransferring == 1) {
        try {
            if (auto portable = GetPortable()) portable->transferCancel();
        } catch (...) {
        }
        m_bTransferring = m_bCancelRequested = 0;
        m_songs.ReleaseAllTransferlistItems();
    }
    if (IsAnyConnected() == 0) {
        // The departure settles for a moment before the windows follow it: on a timer, so that
        // they are not held meanwhile.
        if (m_nDisconnectWaitMs && m_hWnd &&
            SetTimer(m_hWnd, kDisconnectTimerID, m_nDisconnectWaitMs, nullptr)) {
            m_bDisconnectPending = 1;
        } else {
            finishDisconnect();
        }
    }
    m_bConnected = 0;
    if (unsent > 0) {
        const std::u16string count = decimal(static_cast<long long>(unsent));
        // The status line no longer says the player is up to date.
        Host().SetStatusText(devicelink::FillPlaces(
            LoadResString(unsent == 1 ? kUnsentOneStatus : kUnsentStatus), {count}));
        Host().MessageBox(devicelink::FillPlaces(
                              LoadResString(unsent == 1 ? kUnsentOneText : kUnsentText), {count}),
                          MB_OK | MB_ICONWARNING);
    }
    return 0;
}

void CDeviceClient::finishDisconnect() {
    if (m_hWnd) KillTimer(m_hWnd, kDisconnectTimerID);
    m_bDisconnectPending = 0;
    Host().OnPortableConnection(0, 0);
    m_songs.RemoveDeviceSongs();
    m_songs.ReleaseAllTransferlistItems();
    m_bConnectHandled = m_bCrawlDoneWaiting = 0;
}

// ---- Transfer progress

void CDeviceClient::transferStatus(const CSongListEntry& entry, std::uint64_t totalData,
                                   std::uint64_t totalSize, const std::u16string& source) {
    if (totalSize == 0) return;
    const auto overall = static_cast<long long>(static_cast<float>(totalData) * 100.0f /
                                                static_cast<float>(totalSize));
    Host().SetStatusText(devicelink::FillPlaces(
        LoadResString(452),
        {decimal(m_songs.GetFinishedTransferCount() + 1),
         decimal(static_cast<long long>(m_songs.GetTransferCount())),
         GetFileNameFromPath(source, TRUE), decimal(entry.m_nPercent), decimal(overall)}));
}

void CDeviceClient::copyEnded() {
    if (m_strCopyBegun.empty()) return;
    const std::int32_t key = m_songs.FindTransferKeyByPath(m_strCopyBegun);
    CSongListEntry* entry =
        key >= 0 ? m_songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
    // Written whole and not failed: it took its name on the player, its data forced first; the
    // song it replaces may go now.
    if (entry && entry->m_nState == 2) {
        entry->m_bOnPlayer = true;
        handPartnerOver(*entry);
        removeReplacedSongs();
    }
}

bool CDeviceClient::replaceable(const CSongItem& partner, const CSongListEntry& entry,
                                const std::u16string& destination) const {
    std::u16string root = m_strDeviceRoot;
    if (!root.empty() && root.back() != u'\\') root += u'\\';
    const std::u16string music = root + kMusicFolder;
    // Only a drive's files are the link's to delete; the control keeps the others.
    const auto inside = [&](const std::u16string& p) {
        return devicelink::IsDriveRoot(root) && p.size() > music.size() + 1 &&
               p[music.size()] == u'\\' && SameText(p.substr(0, music.size()), music);
    };
    // Never the new copy.
    return entry.m_pSong && partner.m_nSourceType == 4 && inside(partner.m_strPath) &&
           !SameText(partner.m_strPath, destination) &&
           !SameText(partner.m_strPath, entry.m_pSong->m_strReserved1);
}

void CDeviceClient::handPartnerOver(CSongListEntry& entry) {
    const std::uint32_t id = std::exchange(entry.m_nPartnerToReplace, 0);
    if (id == 0 || !entry.m_pSong) return;
    // The same song still, and still not the copy: the copy's destination is known by now.
    const CSongItem* partner = m_songs.GetSongItemByID(id);
    if (partner && replaceable(*partner, entry, entry.m_pSong->m_strReserved1))
        m_songs.AddReplacedSong(id, partner->m_strPath);
}

void CDeviceClient::removeReplacedSongs() {
    const std::u16string replaced = m_songs.GetReplacedSongIDs();
    if (replaced.empty()) return;
    const std::vector<std::u16string> paths = m_songs.GetReplacedSongPaths();
    m_songs.ClearReplacedSongs();
    // The player playlists that held a replaced song of a send by the user are rebuilt at the
    // send's end, with the copy in its place.
    if (m_nTransferKind != 0) {
        std::vector<std::uint32_t> playlists;
        if (m_db.GetPlaylistsOfSongList(replaced, playlists) && !playlists.empty()) {
            std::vector<std::uint32_t> pending =
                m_bRebuildPlaylists == 1 ? m_arRebuildPlaylists : std::vector<std::uint32_t>{};
            for (std::uint32_t id : playlists)
                if (std::find(pending.begin(), pending.end(), id) == pending.end())
                    pending.push_back(id);
            SetPendingPlaylist(1, pending);
        }
    }
    // The player's manager takes each record off the player's song list, forced, before it
    // deletes the file and the folders that file leaves empty: a cut between the two leaves a
    // noted file that the next connection gives its record back. Where the removal fails, the
    // old copy stays beside the new one.
    const HRESULT hr = RemoveMusicItems(replaced, 1);
    if (SUCCEEDED(hr)) {
        m_songs.RemoveSongsByText(replaced);
        return;
    }
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
    note(u"A replaced song stayed on the player beside its new copy: " + replaced + u" (error 0x" +
         talmo::toUtf16(code) + u")");
    m_replacedStayed.insert(m_replacedStayed.end(), paths.begin(), paths.end());
}

void CDeviceClient::tellReplacedStayed() {
    std::vector<std::u16string> stayed = std::exchange(m_replacedStayed, {});
    if (stayed.empty() || Host().IsClosing() || m_option.m_bClosing) return;
    std::u16string list;
    for (const std::u16string& path : stayed)
        list += (list.empty() ? u"" : u"\n") + path;
    tell(devicelink::FillPlaces(
             LoadResString(stayed.size() == 1 ? kReplacedStayedOneText : kReplacedStayedText),
             {decimal(static_cast<long long>(stayed.size())), list}),
         MB_OK | MB_ICONWARNING);
}

void CDeviceClient::markFailed(std::uint32_t key, CSongListEntry& entry, std::uint32_t error,
                               std::uint64_t totalData, std::uint64_t totalSize,
                               const std::u16string& source) {
    // A failure reported at the copy's begin and again at its end is one song not sent.
    if (entry.m_nState != 3) noteNotSent(source, error, true);
    entry.m_nPercent = 0;
    entry.m_nState = 3;
    entry.m_nFailReason = TransferFailReason(error);
    if (error == static_cast<std::uint32_t>(kPlayerSongListFull)) ++m_nSongsNotSentForRoom;
    transferStatus(entry, totalData, totalSize, source);
    // The player refused the copy because its volume must be checked: told, and no later
    // command writes to it.
    if (error == static_cast<std::uint32_t>(kVolumeNeedsCheck)) tellVolumeNeedsCheck();
    sendLibrary(UWM_TRANSFER_ITEM_STATE, key, reinterpret_cast<LPARAM>(&entry));
    m_songs.CountFinishedTransfer();
}

std::int32_t CDeviceClient::onTransferFileProgress(LONG error, LONG command, BSTR sourcePath,
                                                   BSTR destinationPath, LONG currentData,
                                                   LONG currentSize, LONG totalData,
                                                   LONG totalSize) {
    const std::u16string source = text(sourcePath), destination = text(destinationPath);
    const auto code = static_cast<std::uint32_t>(error);
    // The control counts its totals in KB; the queued bytes are made KB too.
    std::uint64_t total = static_cast<std::uint32_t>(totalSize);
    if (total == 0) total = m_nQueuedBytes / 1024;
    const std::uint64_t totalDone = static_cast<std::uint32_t>(totalData);

    if (currentSize > 0) {
        const std::int32_t key = m_songs.FindTransferKeyByPath(source);
        CSongListEntry* entry =
            key >= 0 ? m_songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
        if (!entry || !entry->m_pSong) {
            if (m_hLibraryWnd) PostMessageW(m_hLibraryWnd, UWM_TRANSFER_ABORT, 0, 0);
            m_bTransferring = 0;
            return 0;
        }
        const int percent = static_cast<int>(static_cast<double>(currentData) * 100.0 /
                                             static_cast<double>(currentSize));
        entry->m_nPercent = static_cast<std::uint8_t>(std::clamp(percent, 0, 255));
        entry->m_nState = percent < 100 ? 1 : 2;
        // Written whole and already under its name on the player (a copy is reported at 100 %
        // once its data are written, and again once it took its name). A copy over a song
        // finds that song under the name until it ends: only its end tells.
        if (percent >= 100 && !entry->m_bOnPlayer &&
            !(m_bCopyOverASong && source == m_strCopyBegun))
            entry->m_bOnPlayer = GetFileAttributesW(destination.c_str()) != INVALID_FILE_ATTRIBUTES;
        // The destination is taken from the first report that has a size, even a final one: a
        // file copied in one chunk reports only 100 %, and without its destination the copy
        // could not be tied to its song when the files-copied change arrives.
        if (entry->m_pSong->m_strReserved1.empty()) {
            entry->m_pSong->m_strReserved1 = destination;
            entry->m_nFailReason = 0;
        }
        if (!(source == m_strLastProgressFile && percent == m_nLastProgressPercent)) {
            if (!m_songs.HasSong(static_cast<std::uint32_t>(entry->m_pSong->m_nSongID))) {
                if (m_hLibraryWnd) PostMessageW(m_hLibraryWnd, UWM_TRANSFER_ABORT, 0, 0);
                return 0;
            }
            sendLibrary(UWM_TRANSFER_ITEM_STATE, static_cast<WPARAM>(key),
                        reinterpret_cast<LPARAM>(entry));
            transferStatus(*entry, totalDone, total, source);
            if (percent >= 100) {
                sendLibrary(UWM_TRANSFER_BAR_REDRAW, static_cast<WPARAM>(key),
                            reinterpret_cast<LPARAM>(entry));
                m_songs.CountFinishedTransfer();
            }
            m_strLastProgressFile = source;
            m_nLastProgressPercent = percent;
        }
    }

    if (command == 20) {
        // The copy before has ended: the control begins the next only after the end of the one
        // before (a failed end is reported as such).
        if (m_strCopyBegun != source) {
            copyEnded();
            m_bCopyOverASong = GetFileAttributesW(destination.c_str()) != INVALID_FILE_ATTRIBUTES;
        }
        m_strCopyBegun = source;
        const std::int32_t key = m_songs.FindTransferKeyByPath(source);
        CSongListEntry* entry =
            key >= 0 ? m_songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
        if (!entry) {
            // A copy the player refused is never dropped unsaid, even one the list lacks.
            if (code != 0) noteNotSent(source, code, true);
            return 0;
        }
        if (entry->m_nReplacePending == 1 && entry->m_pSong) {
            // The partner is only taken note of here: deleted now, a copy that then fails (no
            // room, an unplug, a volume that must be checked, a cancel) would leave the player
            // with neither copy. It goes once this copy has ended well.
            // Only the partner the song had when it was queued is replaced: never the new copy,
            // nor another artist's song of the same name.
            const CSongItem* partner = entry->m_pSong->m_nMatchedSongID
                                           ? m_songs.GetSongItemByID(static_cast<std::uint32_t>(
                                                 entry->m_pSong->m_nMatchedSongID))
                                           : nullptr;
            entry->m_nPartnerToReplace =
                code == 0 && partner && replaceable(*partner, *entry, destination)
                    ? static_cast<std::uint32_t>(partner->m_nSongID)
                    : 0;
            entry->m_nReplacePending = 0;
        }
        if (code != 0)
            markFailed(static_cast<std::uint32_t>(key), *entry, code, totalDone, total, source);
    } else if (command == 21) {
        if (code == 0) {
            m_bTransferring = 1;
            m_bCancelRequested = 0;
        } else {
            const std::int32_t key = m_songs.FindTransferKeyByPath(source);
            CSongListEntry* entry =
                key >= 0 ? m_songs.GetTransferItem(static_cast<std::uint32_t>(key)) : nullptr;
            if (entry)
                markFailed(static_cast<std::uint32_t>(key), *entry, code, totalDone, total, source);
            else
                noteNotSent(source, code, true);
        }
    } else if (command == 9990) {
        copyEnded();
        m_strCopyBegun.clear();
        m_strLastProgressFile.clear();
        m_nLastProgressPercent = -1;
        m_bTransferring = 0;
        // A run a departure ended has told its songs already.
        const bool runOpen = m_bSendRunOpen;
        // A queue that ended with a failure may have lost the player: a departure that follows
        // soon is put down to it.
        closeSendRun(code != 0);
        // The songs are on the player, but its song list could not take their rows: the send
        // failed, and the user is told how many songs the player does not show (whatever else
        // failed first, or a stop).
        if (code != 0 && m_nUnlistedSongs > 0) tellUnlisted();
        // Songs the song list had no room for were not sent: told once, for the whole send.
        if (m_nSongsNotSentForRoom > 0) tellNotSentForRoom();
        m_nSongsNotSentForRoom = 0;
        // The songs the player did not take for any other reason: one message for the send.
        // Copies that failed because the player went are told by its departure.
        const bool gone = devicelink::IsDriveRoot(m_strDeviceRoot) &&
                          !GetVolumeInformationW(m_strDeviceRoot.substr(0, 3).c_str(), nullptr, 0,
                                                 nullptr, nullptr, nullptr, nullptr, 0);
        if (runOpen && !gone) tellNotSent();
        m_notSent.clear();
        tellReplacedStayed();
    }
    return 0;
}
