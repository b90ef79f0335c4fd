/*
 * Keeps the song model of the UI in memory: songs by ID, the texts looked up for them, and the
 * lists, transfers, rip tracks and nodes built on top. The song map owns the songs, while list and
 * transfer entries only borrow pointers to them, so the removal calls clear those pointers before
 * they delete. A transfer run starts with SetTransferList, which fills the transfers from an ID
 * text and builds the lookups by path that progress reports then use. Changes to songs raise
 * m_nChanges. The public calls belong on the thread that constructed the object, and most of them
 * assert it.
 */
#include "song_model.h"

#include <algorithm>
#include <cassert>

#include "id_texts.h"
#include "win/handle.h"
#include "win/text.h"

namespace {

// Lowers in place, character by character, so the length stays the same. Path and name indexes
// store keys that went through here, and a lookup must lower its text the same way or it will
// miss.
std::u16string lower(std::u16string text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// An unknown id gives an empty text, which a caller cannot tell from a cached text that is empty.
std::u16string textOf(const CSongManager::TextCache& cache, std::uint32_t id) {
    auto it = cache.find(id);
    return it == cache.end() ? std::u16string() : it->second;
}

}  // namespace

// The constructing thread becomes the owner that checkThread compares against, so the object has
// to be created on the thread that will use it.
CSongManager::CSongManager() : m_owner(GetCurrentThreadId()) {}

CSongManager::~CSongManager() = default;

// This is an assert and not a lock: with NDEBUG defined it does nothing, and keeping to the owner
// thread is then up to the callers.
void CSongManager::checkThread() const {
    assert(GetCurrentThreadId() == m_owner && "the song model belongs to the UI thread");
}

// ---- Songs

ISongManager::SongMap& CSongManager::GetSongMap() {
    // Callers get the live map. A change made through it is not counted in m_nChanges, and an
    // erase there does not clear the m_pSong of entries showing the song, as the removal methods
    // do.
    checkThread();
    return m_songs;
}

bool CSongManager::HasSong(std::uint32_t id) {
    checkThread();
    return m_songs.count(id) != 0;
}

// The map keeps ownership. The pointer stays good across AddOrUpdateSong, which copies into the
// existing object, and ends with the removal of the song.
CSongItem* CSongManager::GetSongItemByID(std::uint32_t id) {
    checkThread();
    auto it = m_songs.find(id);
    return it == m_songs.end() ? nullptr : it->second.get();
}

// The key is taken from the item's own m_nSongID. A known song is overwritten in place instead of
// being replaced, because list and transfer entries hold its address. A null item is ignored and
// not counted as a change.
void CSongManager::AddOrUpdateSong(std::unique_ptr<CSongItem> item) {
    checkThread();
    if (!item) return;
    ++m_nChanges;
    const auto id = static_cast<std::uint32_t>(item->m_nSongID);
    auto [it, added] = m_songs.try_emplace(id, std::move(item));
    if (added) return;
    // `item` was not moved from when the key was present.
    it->second->CopyFrom(*item);
}

// Writes the tag ids and texts of a known song and leaves its path, source type and play
// statistics alone. An unknown songID changes nothing and is not counted.
void CSongManager::UpdateSongTags(std::uint32_t songID, std::uint32_t titleID,
                                  const std::u16string& title, std::uint32_t artistID,
                                  const std::u16string& artist, std::uint32_t albumID,
                                  const std::u16string& album, std::uint32_t genreID,
                                  const std::u16string& genre, std::int32_t year) {
    CSongItem* s = GetSongItemByID(songID);
    if (!s) return;
    ++m_nChanges;
    s->m_nTitleID = static_cast<std::int32_t>(titleID);
    s->m_strTitle = title;
    s->m_nArtistID = static_cast<std::int32_t>(artistID);
    s->m_strArtist = artist;
    s->m_nAlbumID = static_cast<std::int32_t>(albumID);
    s->m_strAlbum = album;
    s->m_nGenreID = static_cast<std::int32_t>(genreID);
    s->m_strGenre = genre;
    s->m_nYear = year;
}

void CSongManager::UpdateGenreRecord(std::uint32_t songID, std::uint32_t titleID,
                                     const std::u16string& title, std::uint32_t artistID,
                                     const std::u16string& artist, std::uint32_t albumID,
                                     const std::u16string& album, std::uint32_t genreID,
                                     const std::u16string& genre, std::int32_t year) {
    UpdateSongTags(songID, titleID, title, artistID, artist, albumID, album, genreID, genre, year);
}

// Source types 2 and 3 are narrowed to one drive by the first character of the path, compared as
// it stands, so driveLetter must have the case of the stored paths. For other types the letter is
// ignored. `into` is not emptied first, and ids already in it keep their pointers.
void CSongManager::CollectSongsBySource(SongPointers& into, std::int32_t sourceType,
                                        char16_t driveLetter) {
    checkThread();
    const bool disc = sourceType == 2 || sourceType == 3;
    for (auto& [id, song] : m_songs) {
        if (song->m_nSourceType != sourceType) continue;
        if (disc && (song->m_strPath.empty() || song->m_strPath[0] != driveLetter)) continue;
        into.try_emplace(id, song.get());
    }
}

// Must run before the songs are erased, since the predicate may read the song it is given. Entries
// stay in their maps with a null m_pSong, which is why the scans below test for it. Only these two
// maps are covered: an entry owned by a caller, such as a search result, keeps its pointer.
template <class Doomed>
void CSongManager::forgetSongs(const Doomed& doomed) {
    // Entries outlive the songs they show; a deleted song must not be reached through them.
    auto forget = [&doomed](CSongListEntry* entry) {
        if (entry && entry->m_pSong && doomed(entry->m_pSong)) entry->m_pSong = nullptr;
    };
    for (auto& [key, entry] : m_listEntries)
        forget(entry.get());
    for (auto& [key, entry] : m_transfers)
        forget(entry.get());
}

// Works in two passes: the first finds the songs, the second erases them after the entries have
// let go. Unknown ids are skipped, and an id given twice does no harm, because the set holds its
// song once and the second erase finds nothing.
void CSongManager::eraseSongs(const std::vector<std::uint32_t>& ids) {
    std::set<const CSongItem*> doomed;
    for (std::uint32_t id : ids) {
        auto it = m_songs.find(id);
        if (it == m_songs.end()) continue;
        // A transfer is keyed by its song's ID, so it goes together with the song. The removals by
        // drive or by source leave the transfer in place with a null song instead.
        m_transfers.erase(id);
        doomed.insert(it->second.get());
    }
    // When none of the ids was known, nothing changed and m_nChanges must not move.
    if (doomed.empty()) return;
    ++m_nChanges;
    forgetSongs([&doomed](const CSongItem* s) { return doomed.count(s) != 0; });
    for (std::uint32_t id : ids)
        m_songs.erase(id);
}

void CSongManager::RemoveSongs(const std::vector<std::uint32_t>& ids) {
    checkThread();
    eraseSongs(ids);
}

void CSongManager::RemoveSongsByText(const std::u16string& ids) {
    checkThread();
    eraseSongs(devicelink::ParseIdText(ids));
}

// Expects a capital letter: adding 32 turns u'E' (69) into u'e' (101), so paths written either way
// are found. The change is counted even when the drive has no songs.
void CSongManager::RemoveDriveSongs(char16_t letter) {
    checkThread();
    ++m_nChanges;
    const auto small = static_cast<char16_t>(letter + 32);
    // Ids are gathered first because erasing inside the range loop would invalidate its iterator.
    std::vector<std::uint32_t> ids;
    for (auto& [id, song] : m_songs) {
        if (song->m_nSourceType != 2 && song->m_nSourceType != 3) continue;
        const char16_t first = song->m_strPath.empty() ? u'\0' : song->m_strPath[0];
        if (first != u'\0' && (first == letter || first == small)) ids.push_back(id);
    }
    std::set<const CSongItem*> doomed;
    // These ids were just read from the map, so operator[] finds each one and does not insert a
    // null song.
    for (std::uint32_t id : ids)
        doomed.insert(m_songs[id].get());
    forgetSongs([&doomed](const CSongItem* s) { return doomed.count(s) != 0; });
    for (std::uint32_t id : ids)
        m_songs.erase(id);
}

void CSongManager::RemoveDeviceSongs() {
    checkThread();
    ++m_nChanges;
    // The predicate reads m_nSourceType from the song, so this has to come before erase_if
    // destroys it.
    forgetSongs([](const CSongItem* s) { return s->m_nSourceType == 4; });
    std::erase_if(m_songs, [](const auto& pair) { return pair.second->m_nSourceType == 4; });
}

void CSongManager::ReleaseSongs() {
    checkThread();
    ++m_nChanges;
    forgetSongs([](const CSongItem*) { return true; });
    m_songs.clear();
}

// -1 stands for an unknown song, which keeps it apart from a song with a count of 0.
std::int32_t CSongManager::GetPlayCount(std::uint32_t id) {
    CSongItem* s = GetSongItemByID(id);
    return s ? s->m_nPlayCount : -1;
}

void CSongManager::SetPlayStats(std::uint32_t id, std::int32_t playCount,
                                std::uint32_t lastPlayed) {
    if (CSongItem* s = GetSongItemByID(id)) {
        ++m_nChanges;
        s->m_nPlayCount = playCount;
        s->m_nLastPlayed = static_cast<std::int32_t>(lastPlayed);
    }
}

// When several library songs share a file name, the first one in map order supplies the path.
// Names already in `into` are kept too.
void CSongManager::CollectLocalFileNames(std::map<std::u16string, std::u16string>& into) {
    checkThread();
    for (auto& [id, song] : m_songs)
        if (song->m_nSourceType == 1) into.try_emplace(song->m_strFileName, song->m_strPath);
}

// ---- Caches and name sets

void CSongManager::AddTitle(std::uint32_t id, const std::u16string& text, int replace) {
    checkThread();
    // With replace equal to 1 an existing title is overwritten and an unknown id is not added.
    // With any other value it is the reverse: a new id is added and an existing title stays. Only
    // an overwrite counts as a change.
    if (replace == 1) {
        if (auto it = m_titles.find(id); it != m_titles.end()) it->second = text, ++m_nChanges;
        return;
    }
    m_titles.try_emplace(id, text);
}
// The first text given for an id stays until the cache is cleared; adding it again has no effect.
// The album, genre, media type and source type caches below behave alike.
void CSongManager::AddArtist(std::uint32_t id, const std::u16string& text) {
    checkThread();
    m_artists.try_emplace(id, text);
}
void CSongManager::AddAlbum(std::uint32_t id, const std::u16string& text) {
    checkThread();
    m_albums.try_emplace(id, text);
}
void CSongManager::AddGenre(std::uint32_t id, const std::u16string& text) {
    checkThread();
    m_genres.try_emplace(id, CGenreRecord{id, text, 0, 0});
}
void CSongManager::AddFileMediaType(std::uint32_t code, const std::u16string& text) {
    checkThread();
    m_mediaTypes.try_emplace(code, text);
}
void CSongManager::AddSourceType(std::uint32_t code, const std::u16string& text) {
    checkThread();
    m_sourceTypes.try_emplace(code, text);
}
void CSongManager::ClearTitleCache() {
    checkThread();
    m_titles.clear();
}
void CSongManager::ClearArtistCache() {
    checkThread();
    m_artists.clear();
}
void CSongManager::ClearAlbumCache() {
    checkThread();
    m_albums.clear();
}
void CSongManager::ClearGenreCache() {
    checkThread();
    m_genres.clear();
}
void CSongManager::ClearFileMediaTypeCache() {
    checkThread();
    m_mediaTypes.clear();
}
void CSongManager::ClearSourceTypeCache() {
    checkThread();
    m_sourceTypes.clear();
}
std::u16string CSongManager::GetTitle(std::uint32_t id) {
    checkThread();
    return textOf(m_titles, id);
}
std::u16string CSongManager::GetArtist(std::uint32_t id) {
    checkThread();
    return textOf(m_artists, id);
}
std::u16string CSongManager::GetAlbum(std::uint32_t id) {
    checkThread();
    return textOf(m_albums, id);
}
// Genres are cached as records and not as bare texts, so textOf cannot serve here; the answer for
// an unknown id is the same empty text.
std::u16string CSongManager::GetGenre(std::uint32_t id) {
    checkThread();
    auto it = m_genres.find(id);
    return it == m_genres.end() ? std::u16string() : it->second.m_strGenre;
}
std::u16string CSongManager::GetFileMediaType(std::uint32_t code) {
    checkThread();
    return textOf(m_mediaTypes, code);
}
std::u16string CSongManager::GetSourceType(std::uint32_t code) {
    checkThread();
    return textOf(m_sourceTypes, code);
}
// Returns the live set, so a caller can change it through the reference. ReleaseAll leaves the
// three name sets as they are.
std::set<std::u16string>& CSongManager::GetArtistNameSet() {
    checkThread();
    return m_artistNames;
}
std::set<std::u16string>& CSongManager::GetAlbumNameSet() {
    checkThread();
    return m_albumNames;
}
std::set<std::u16string>& CSongManager::GetGenreNameSet() {
    checkThread();
    return m_genreNames;
}

// ---- List entries

std::unique_ptr<CSongListEntry> CSongManager::NewListEntry(std::uint32_t songID,
                                                           std::int32_t value) {
    auto entry = std::make_unique<CSongListEntry>();
    entry->m_nValue = value;
    // An unknown id gives an entry with a null song, not a failure. The caller owns the entry
    // until it passes it to AddListEntry.
    entry->m_pSong = GetSongItemByID(songID);
    return entry;
}

// Keys count up and are not reused after a removal: after adding 0 and 1 and removing 0, the next
// entry gets 2. Only ReleaseListEntries starts again from 0.
std::int32_t CSongManager::AddListEntry(std::unique_ptr<CSongListEntry> entry) {
    checkThread();
    const std::int32_t key = m_nNextListKey++;
    m_listEntries.try_emplace(key, std::move(entry));
    return key;
}

CSongListEntry* CSongManager::GetListEntry(std::int32_t key) {
    checkThread();
    auto it = m_listEntries.find(key);
    return it == m_listEntries.end() ? nullptr : it->second.get();
}

CSongManager::ListEntryMap& CSongManager::GetListEntryMap() {
    checkThread();
    return m_listEntries;
}

void CSongManager::RemoveListEntry(std::int32_t key) {
    checkThread();
    m_listEntries.erase(key);
}

// Since numbering restarts, a key kept from before this call may later name a different entry.
void CSongManager::ReleaseListEntries() {
    checkThread();
    m_listEntries.clear();
    m_nNextListKey = 0;
}

// A song added twice keeps the value of the first call.
void CSongManager::AddPlaylistEntry(std::uint32_t songID, std::int32_t value) {
    checkThread();
    m_playlistEntries.try_emplace(songID, value);
}

std::size_t CSongManager::GetPlaylistEntryCount() {
    checkThread();
    return m_playlistEntries.size();
}

void CSongManager::ClearPlaylistEntries() {
    checkThread();
    m_playlistEntries.clear();
}

// Rebuilds the set of playlist entries whose song no list entry shows. With playlist ids 3, 5 and
// 7 and only song 5 in the list, the result is 3 and 7. A list entry whose song was deleted has a
// null m_pSong and does not count as showing it.
void CSongManager::CollectMissingPlaylistEntries() {
    checkThread();
    m_missingEntries.clear();
    std::set<std::uint32_t> listed;
    for (auto& [key, entry] : m_listEntries)
        if (entry && entry->m_pSong)
            listed.insert(static_cast<std::uint32_t>(entry->m_pSong->m_nSongID));
    for (auto [id, value] : m_playlistEntries)
        if (!listed.count(id)) m_missingEntries.try_emplace(id, value);
}

CSongManager::PlaylistEntryMap& CSongManager::GetMissingPlaylistEntries() {
    checkThread();
    return m_missingEntries;
}

// The set makes each ID appear once and in ascending order: entries for songs 9, 4 and 9 give 4
// and 9.
std::u16string CSongManager::JoinEntrySongIDs(SongEntryList& list, int release) {
    checkThread();
    std::set<std::uint32_t> ids;
    for (const auto& entry : list)
        if (entry && entry->m_pSong)
            ids.insert(static_cast<std::uint32_t>(entry->m_pSong->m_nSongID));
    // Clearing must wait until the ids are read, as they are reached through the entries.
    if (release == 1) list.clear();
    return devicelink::JoinIdText(std::vector<std::uint32_t>(ids.begin(), ids.end()));
}

// ---- Searches

int CSongManager::search(const std::u16string& text, SongEntryList& list, int mode,
                         std::initializer_list<std::u16string CSongItem::*> fields) {
    checkThread();
    // Only the substring search uses the lowered text, so it is prepared once, outside the loop.
    const std::u16string needle = lower(text);
    for (auto& [id, song] : m_songs) {
        if (song->m_nSourceType != 1) continue;
        for (auto field : fields) {
            const std::u16string& value = (*song).*field;
            // Mode 1 looks for the text anywhere in the field, ignoring case; any other mode wants
            // the whole field to be equal, ignoring case. An empty text is therefore found in
            // every library song in mode 1, but otherwise matches only an empty field.
            const bool hit = mode == 1 ? lower(value).find(needle) != std::u16string::npos
                                       : lstrcmpiW(value.c_str(), text.c_str()) == 0;
            if (!hit) continue;
            auto entry = std::make_unique<CSongListEntry>();
            // The entry belongs to the list, the song to the map: the list must not be used to
            // reach songs after they are removed.
            entry->m_pSong = song.get();
            list.push_back(std::move(entry));
            break;  // once per song, at the first field that matches
        }
    }
    // The result is 1 with or without hits. Callers have to look at the list, which is appended to
    // and not emptied first.
    return 1;
}

int CSongManager::SearchAll(const std::u16string& text, SongEntryList& list, int mode) {
    return search(text, list, mode,
                  {&CSongItem::m_strTitle, &CSongItem::m_strArtist, &CSongItem::m_strAlbum});
}
int CSongManager::SearchTitle(const std::u16string& text, SongEntryList& list, int mode) {
    return search(text, list, mode, {&CSongItem::m_strTitle});
}
int CSongManager::SearchArtist(const std::u16string& text, SongEntryList& list, int mode) {
    return search(text, list, mode, {&CSongItem::m_strArtist});
}
int CSongManager::SearchAlbum(const std::u16string& text, SongEntryList& list, int mode) {
    return search(text, list, mode, {&CSongItem::m_strAlbum});
}

// ---- Transfer list

std::uint32_t CSongManager::AddTransferItem(std::uint32_t songID, std::uint32_t playlistID) {
    checkThread();
    // The slot starts as a null pointer and is filled at once when it is new. Adding the same song
    // again reuses its entry, so a song in two playlists is one transfer with two playlist ids.
    auto [it, added] = m_transfers.try_emplace(songID);
    if (added) {
        it->second = std::make_unique<CSongListEntry>();
        it->second->m_pSong = GetSongItemByID(songID);
    }
    // Playlist 0 means none, which is what SetTransferList passes.
    if (playlistID != 0) it->second->m_arPlaylistIDs.push_back(playlistID);
    return songID;
}

// The old list is released first, since adding would otherwise merge into it. Indexing comes last
// because it reads the finished entries.
void CSongManager::SetTransferList(const std::u16string& ids) {
    checkThread();
    ReleaseAllTransferlistItems();
    for (std::uint32_t id : devicelink::ParseIdText(ids))
        AddTransferItem(id, 0);
    IndexTransferItemsByPath();
}

// Adds to m_transferPaths without emptying it, relying on ReleaseAllTransferlistItems for that. If
// two songs share a path, the first one indexed keeps it.
void CSongManager::IndexTransferItemsByPath() {
    checkThread();
    for (auto& [id, entry] : m_transfers)
        if (entry && entry->m_pSong)
            m_transferPaths.try_emplace(lower(entry->m_pSong->m_strPath), id);
    // A new run starts with no replaced songs and with the player's file names as the song map has
    // them now.
    ClearReplacedSongs();
    IndexDeviceFileNames();
}

// Besides returning the key, this sets the current transfer that GetCurrentTransferIndex reports.
// The cached path is compared exactly, while the index ignores case, so another spelling of the
// same path takes the slower way to the same key. An empty path equals the cleared cache and
// answers -1 after a miss or a release.
std::int32_t CSongManager::FindTransferKeyByPath(const std::u16string& path) {
    checkThread();
    // Progress reports name one file many times in a row: the same path answers from the cache.
    if (path == m_strLastTransferPath) return m_nCurrentTransferKey;
    m_nCurrentTransferKey = -1;
    auto it = m_transferPaths.find(lower(path));
    if (it == m_transferPaths.end()) {
        // A miss must not leave the old path answering the -1 it just stored.
        m_strLastTransferPath.clear();
        return -1;
    }
    m_nCurrentTransferKey = static_cast<std::int32_t>(it->second);
    m_strLastTransferPath = path;
    return m_nCurrentTransferKey;
}

// The value is a song ID, the key used in m_transfers, and not a position in the list. It is -1
// after a failed lookup or a release.
std::int32_t CSongManager::GetCurrentTransferIndex() {
    checkThread();
    return m_nCurrentTransferKey;
}

CSongListEntry* CSongManager::GetTransferItem(std::uint32_t songID) {
    checkThread();
    auto it = m_transfers.find(songID);
    return it == m_transfers.end() ? nullptr : it->second.get();
}

std::size_t CSongManager::GetTransferCount() {
    checkThread();
    return m_transfers.size();
}

void CSongManager::RemoveTransferItem(std::uint32_t songID) {
    checkThread();
    m_transfers.erase(songID);
}

void CSongManager::CountFinishedTransfer() {
    checkThread();
    ++m_nFinishedTransfers;
}

std::int32_t CSongManager::GetFinishedTransferCount() {
    checkThread();
    return m_nFinishedTransfers;
}

// The cached path and key have to go with the list, or a repeated path would answer with a key of
// the old run. The index by destination is not touched; IndexTransferItemsByDestPath empties it on
// each rebuild.
void CSongManager::ReleaseAllTransferlistItems() {
    checkThread();
    m_transfers.clear();
    m_transferPaths.clear();
    m_nFinishedTransfers = 0;
    m_strLastTransferPath.clear();
    m_nCurrentTransferKey = -1;
}

// Takes m_strReserved1 of each song as the destination path, so those texts must be set before
// this call and a later change needs a new one. Songs with an equal text, including an empty one,
// share a key, and the first keeps it.
void CSongManager::IndexTransferItemsByDestPath() {
    checkThread();
    m_transferDestPaths.clear();
    for (auto& [id, entry] : m_transfers)
        if (entry && entry->m_pSong)
            m_transferDestPaths.try_emplace(lower(entry->m_pSong->m_strReserved1), id);
}

// Goes through the ID and not a stored pointer, so a song removed since indexing gives null.
CSongItem* CSongManager::GetTransferSongItemByDestPath(const std::u16string& path) {
    checkThread();
    auto it = m_transferDestPaths.find(lower(path));
    return it == m_transferDestPaths.end() ? nullptr : GetSongItemByID(it->second);
}

// Leaves out transfers whose song is gone and those in state 2; the other states are included.
std::u16string CSongManager::GetTransferSongIDs() {
    checkThread();
    std::vector<std::uint32_t> ids;
    for (auto& [id, entry] : m_transfers)
        if (entry && entry->m_pSong && entry->m_nState != 2) ids.push_back(id);
    return devicelink::JoinIdText(ids);
}

std::size_t CSongManager::CountTransfersNotOnPlayer() {
    checkThread();
    std::size_t n = 0;
    for (auto& [id, entry] : m_transfers)
        if (entry && entry->m_pSong && !entry->m_bOnPlayer) ++n;
    return n;
}

// A running link answers 1 even when the list is empty. After that, any entry in state 0 or 4
// counts, also one whose song was deleted.
int CSongManager::HasPendingTransfers() {
    checkThread();
    if (m_pLink && m_pLink->IsTransferRunning() == 1) return 1;
    for (auto& [id, entry] : m_transfers)
        if (entry && (entry->m_nState == 0 || entry->m_nState == 4)) return 1;
    return 0;
}

bool CSongManager::HasFailedTransfers() {
    checkThread();
    for (auto& [id, entry] : m_transfers)
        if (entry && entry->m_nState == 3) return true;
    return false;
}

// Hands out borrowed pointers that last until the transfer is removed or the list released. Keys
// already in `into` keep their old pointer, so reuse of a map calls for clearing it first.
void CSongManager::CopyTransferItemsTo(EntryPointers& into) {
    checkThread();
    for (auto& [id, entry] : m_transfers)
        if (entry) into.try_emplace(id, entry.get());
}

// The two vectors run in parallel: the path at an index belongs to the ID at the same index, so
// they must grow and be cleared together.
void CSongManager::AddReplacedSong(std::uint32_t songID, const std::u16string& path) {
    checkThread();
    m_replacedIDs.push_back(songID);
    m_replacedPaths.push_back(path);
}

void CSongManager::ClearReplacedSongs() {
    checkThread();
    m_replacedIDs.clear();
    m_replacedPaths.clear();
}

std::u16string CSongManager::GetReplacedSongIDs() {
    checkThread();
    return devicelink::JoinIdText(m_replacedIDs);
}

const std::vector<std::u16string>& CSongManager::GetReplacedSongPaths() {
    checkThread();
    return m_replacedPaths;
}

// A snapshot of the player songs' lowered file names. Songs added or removed afterwards do not
// show until it is built again.
void CSongManager::IndexDeviceFileNames() {
    checkThread();
    m_deviceFileNames.clear();
    for (auto& [id, song] : m_songs)
        if (song->m_nSourceType == 4) m_deviceFileNames.emplace(lower(song->m_strFileName), id);
}

// Several player songs can have one file name, so the answer is a list, empty when there is none.
// The ids come from the last indexing and may name songs removed since.
void CSongManager::GetDeviceSongIDsByFileName(const std::u16string& name,
                                              std::vector<std::uint32_t>& ids) {
    checkThread();
    ids.clear();
    auto [from, to] = m_deviceFileNames.equal_range(lower(name));
    for (auto it = from; it != to; ++it)
        ids.push_back(it->second);
}

// Compares title, artist and album by their first 38 characters and genre by its first 18, with
// case. Two titles that first differ at character 39 count as the same; a text shorter than the
// limit is compared whole. samePrefix in the sync plan cuts likewise, where a column width of 40
// leaves 38.
int CSongManager::CompareSongTags(const CSongItem& a, const CSongItem& b) {
    auto same = [](const std::u16string& x, const std::u16string& y, std::size_t n) {
        return std::u16string_view(x).substr(0, n) == std::u16string_view(y).substr(0, n);
    };
    return same(a.m_strTitle, b.m_strTitle, 38) && same(a.m_strArtist, b.m_strArtist, 38) &&
                   same(a.m_strAlbum, b.m_strAlbum, 38) && same(a.m_strGenre, b.m_strGenre, 18)
               ? 1
               : 0;
}

// ---- CD rip queue

void CSongManager::AddCDTrackItem(std::int32_t track, std::unique_ptr<CCDTrackItem> item) {
    checkThread();
    // Null items are kept out here, which lets FindNextCDTrackToRip read m_nState without a test.
    // A track that is already queued keeps its first item.
    if (item) m_cdTracks.try_emplace(track, std::move(item));
}

CCDTrackItem* CSongManager::GetCDTrackItem(std::int32_t track) {
    checkThread();
    auto it = m_cdTracks.find(track);
    return it == m_cdTracks.end() ? nullptr : it->second.get();
}

void CSongManager::RemoveCDTrackItem(std::int32_t track) {
    checkThread();
    m_cdTracks.erase(track);
}

void CSongManager::ReleaseCDTrackItems() {
    checkThread();
    m_cdTracks.clear();
}

// Gives the first track in map order with state 0 or 4, or -1 when none is left.
std::int32_t CSongManager::FindNextCDTrackToRip() {
    checkThread();
    for (auto& [track, item] : m_cdTracks)
        if (item->m_nState == 0 || item->m_nState == 4) return track;
    return -1;
}

// Records the track as current but does not change its state, so the caller must move m_nState on
// or the next call returns the same track. When nothing is left, the current track keeps its last
// value.
CCDTrackItem* CSongManager::NextCDTrackToRip() {
    const std::int32_t track = FindNextCDTrackToRip();
    if (track == -1) return nullptr;
    m_nCurrentRipTrack = track;
    return m_cdTracks[track].get();
}

std::int32_t CSongManager::GetCurrentRipTrack() {
    checkThread();
    return m_nCurrentRipTrack;
}

// ---- Synchronisation playlists

void CSongManager::SetSyncPlaylists(int mode, const std::u16string& ids) {
    checkThread();
    ReleaseSyncPlaylists();
    // Mode 1 ignores the id text and has the database fill the list; without a database the list
    // stays empty.
    if (mode == 1) {
        if (m_pMusicDB) m_pMusicDB->GetPlaylists(m_syncPlaylists, 1);
        return;
    }
    for (std::uint32_t id : devicelink::ParseIdText(ids)) {
        auto info = std::make_unique<PLAYLIST_INFO>();
        info->m_nPlaylistID = id;
        // A playlist whose name cannot be had stays in the list with its id and an empty name, so
        // the clear drops anything the failed call may have written.
        if (!m_pMusicDB || !m_pMusicDB->GetPlaylistName(id, &info->m_strPlaylistName))
            info->m_strPlaylistName.clear();
        m_syncPlaylists.push_back(std::move(info));
    }
}

void CSongManager::GetSyncPlaylistIDs(std::vector<std::uint32_t>& ids) {
    checkThread();
    ids.clear();
    for (const auto& info : m_syncPlaylists)
        ids.push_back(info->m_nPlaylistID);
}

const PlaylistList& CSongManager::GetSyncPlaylists() {
    checkThread();
    return m_syncPlaylists;
}

void CSongManager::ReleaseSyncPlaylists() {
    checkThread();
    m_syncPlaylists.clear();
}

// ---- Nodes

std::int32_t CSongManager::AddNodeRecord(std::unique_ptr<CNodeRecord> record) {
    checkThread();
    // Node keys follow the same rule as list entry keys: they are not reused until
    // ReleaseNodeRecords sets the counter back to 0.
    const std::int32_t key = m_nNextNodeKey++;
    m_nodes.try_emplace(key, std::move(record));
    return key;
}

CNodeRecord* CSongManager::GetNodeRecord(std::int32_t key) {
    checkThread();
    auto it = m_nodes.find(key);
    return it == m_nodes.end() ? nullptr : it->second.get();
}

void CSongManager::RemoveNodeRecord(std::int32_t key) {
    checkThread();
    m_nodes.erase(key);
}

void CSongManager::ReleaseNodeRecords() {
    checkThread();
    m_nodes.clear();
    m_nNextNodeKey = 0;
}

// An id alone is not enough to pick a node, so only types 2 and 9 are considered. If both types
// have the id, the first in map order is returned.
CNodeRecord* CSongManager::FindPlaylistNode(std::int32_t id) {
    checkThread();
    for (auto& [key, node] : m_nodes)
        if (node && (node->m_nType == 2 || node->m_nType == 9) && node->m_nID == id)
            return node.get();
    return nullptr;
}

// Songs go first, while the entries are still there to have their pointers cleared. The text
// caches, name sets and node records are not released here.
void CSongManager::ReleaseAll() {
    ReleaseSongs();
    ReleaseListEntries();
    ReleaseAllTransferlistItems();
    ClearPlaylistEntries();
    ReleaseCDTrackItems();
    ReleaseSyncPlaylists();
}
