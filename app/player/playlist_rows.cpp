/*
 * Keeps the playlist as two linked structures: m_rows lists integer keys in display order, and
 * m_mapSongs owns the song record under each key, so sorting or moving rows rearranges integers
 * and leaves the records in place. Adding a file or CD track builds a record, fills it from the
 * host's query and appends its key. Row numbers shift as rows change, so RemoveSelected,
 * SortByColumn and MoveSelectedRows work out the playing row again and store it through
 * SetPlayingIndex. Playback goes through the host and list files through CPlaylistFile; the column
 * layout functions at the end use the registry and no row state.
 */
#include "playlist_rows.h"

#include <algorithm>
#include <functional>

#include "common/registry_value.h"
#include "playlist_file.h"
#include "registry_access.h"
#include "win/file.h"
#include "win/utf.h"

namespace {

void copyInfo(CSongItem& song, const SONG_FILE_INFO& info) {
    song.m_strTitle = info.title;
    song.m_strArtist = info.artist;
    song.m_strAlbum = info.album;
    song.m_strGenre = info.genre;
    song.m_nYear = info.year;
    song.m_nMediaType = info.mediaType;
    // Negative lengths become 0 before the unsigned conversion; -1 would otherwise turn into
    // 4294967295 seconds.
    song.m_nDurationSeconds = static_cast<std::uint32_t>(std::max(0, info.length));
    song.m_nTrackNumber = info.track;
    song.m_nBitRate = info.bitRate;
    song.m_nSamplingRate = info.sampleRate;
}

// Folds only A to Z; accented and other letters keep their case. The argument is a copy, so the
// caller's string is untouched.
std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// The file's name without its folder and extension.
std::u16string fileTitleOf(const std::u16string& path) {
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    std::u16string name = path.substr(path.find_last_of(u"\\/") + 1);
    const std::size_t dot = name.rfind(u'.');
    // Only the last dot counts, so "a.b.mp3" gives "a.b". A name whose only dot comes first, such
    // as ".mp3", stays whole.
    if (dot != std::u16string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

// Minutes are not carried into hours: 125 seconds give "2:05" and 3725 give "62:05".
std::u16string CPlaylistRows::TimeText(const CSongItem& song) {
    const unsigned s = song.m_nDurationSeconds;
    std::u16string text = talmo::toUtf16(std::to_string(s / 60)) + u":";
    const unsigned sec = s % 60;
    text += static_cast<char16_t>(u'0' + sec / 10);
    text += static_cast<char16_t>(u'0' + sec % 10);
    return text;
}

// An out-of-range row gives -1. InsertSong hands out keys from 0 up, so looking up -1 finds no
// record and SongOfRow answers null.
int CPlaylistRows::KeyOfRow(int row) const {
    return row >= 0 && row < GetItemCount() ? m_rows[static_cast<std::size_t>(row)] : -1;
}

// The map keeps ownership; the pointer is good only until the record is erased by RemoveSelected
// or DeleteAllSongItems.
CSongItem* CPlaylistRows::FindSongItem(int key) const {
    auto it = m_mapSongs.find(key);
    return it == m_mapSongs.end() ? nullptr : it->second.get();
}

CSongItem* CPlaylistRows::GetPlayingSongItem() const {
    return m_nPlayingIndex == -1 ? nullptr : SongOfRow(m_nPlayingIndex);
}

// A null song is refused before a key is used up. Keys of removed songs are not handed out again
// until DeleteAllSongItems resets the counter.
int CPlaylistRows::InsertSong(std::unique_ptr<CSongItem> song) {
    if (!song) return -1;
    const int key = m_nNextKey++;
    m_mapSongs[key] = std::move(song);
    m_rows.push_back(key);
    return GetItemCount() - 1;
}

// Touches only m_rows: the playing index and the selection are not shifted, so callers that insert
// before the end must correct both, as MoveSelectedRows does.
int CPlaylistRows::InsertSongAt(int row, int key) {
    if (row < 0) row = GetItemCount();
    if (row > GetItemCount()) return -1;
    m_rows.insert(m_rows.begin() + row, key);
    return row;
}

namespace {

bool isPlaylistFile(const std::u16string& path) {
    const std::u16string name = lower(path);
    return name.ends_with(u".m3u") || name.ends_with(u".m3u8") || name.ends_with(u".pls");
}

}  // namespace

void CPlaylistRows::ReadSongInfo(CSongItem& song) {
    SONG_FILE_INFO info;
    if (!m_host.GetFileTypeTimeTag(song.m_strPath, info)) {
        // An entry whose file is gone shows the missing mark and, without a title of the list's,
        // its file's name, not an empty row.
        const char16_t letter = song.m_strPath.empty() ? 0 : lower(song.m_strPath.substr(0, 1))[0];
        // The path is looked up only when the drive type is not 3; entries on such a drive are
        // never marked missing here. A file that exists but could not be read leaves the record as
        // it was.
        if (!song.m_strPath.empty() && m_host.DriveSourceType(letter) != 3 &&
            !m_host.PathExists(song.m_strPath)) {
            song.m_bFileExists = 0;
            if (song.m_strTitle.empty()) song.m_strTitle = fileTitleOf(song.m_strPath);
        }
        return;
    }
    // A list's own title, artist and time stand in for a file whose tags give none.
    const std::u16string listTitle = song.m_strTitle;
    const std::u16string listArtist = song.m_strArtist;
    const std::uint32_t listSeconds = song.m_nDurationSeconds;
    // Overwrites title, artist and duration along with the rest, so the list's values had to be
    // saved first. Album, genre and the other copied fields take what the query gave, even when
    // empty.
    copyInfo(song, info);
    if (song.m_strTitle.empty()) song.m_strTitle = listTitle;
    if (song.m_strArtist.empty()) song.m_strArtist = listArtist;
    if (song.m_nDurationSeconds == 0) song.m_nDurationSeconds = listSeconds;
    const char16_t letter = song.m_strPath.empty() ? 0 : lower(song.m_strPath.substr(0, 1))[0];
    // Must come after copyInfo, because drive types 2 and 3 are split by the media type it has
    // just set. Any other drive type, -1 included, leaves m_nSourceType alone.
    switch (m_host.DriveSourceType(letter)) {
        case 1:
            song.m_nSourceType = 1;
            break;
        case 4:
            song.m_nSourceType = 4;
            break;
        case 2:
        case 3:
            song.m_nSourceType = song.m_nMediaType == 8 ? 3 : 2;
            break;
        default:
            break;
    }
}

int CPlaylistRows::AddFile(const std::u16string& path) {
    if (isPlaylistFile(path)) {
        CPlaylistFile file;
        SongList list;
        if (lower(path).ends_with(u".pls"))
            file.ReadPLS(path, list);
        else
            file.ReadM3U(path, list);
        int first = -1;
        // Each record's ownership passes from the list to m_mapSongs, so the list holds only empty
        // pointers afterwards.
        for (auto& song : list) {
            // Each entry shows its own title and type before it is first played.
            ReadSongInfo(*song);
            const int row = InsertSong(std::move(song));
            if (first < 0) first = row;
        }
        return first;
    }
    auto song = std::make_unique<CSongItem>();
    // ReadSongInfo finds the file through m_strPath, so the path has to be set first.
    song->m_strPath = path;
    ReadSongInfo(*song);
    return InsertSong(std::move(song));
}

// The row is appended even when the track query fails; it then lacks the media type and track
// number that UpdateCDTrackRows matches on. The path is just the drive letter, which that method
// compares with its own.
int CPlaylistRows::InsertCDTrack(int drive, int track) {
    auto song = std::make_unique<CSongItem>();
    if (const char16_t letter = m_host.GetCDDriveLetter(drive))
        song->m_strPath = std::u16string(1, letter);
    song->m_nCDTrack = drive;  // the CD drive index of a track row
    SONG_FILE_INFO info;
    if (m_host.GetCDTrackInfo(drive, track, info)) {
        copyInfo(*song, info);
        song->m_nSourceType = 3;
    }
    return InsertSong(std::move(song));
}

// m_nPlayingIndex is a reference to the integer passed to the constructor, so the owner of that
// integer sees the new value at once.
void CPlaylistRows::SetPlayingIndex(int row) {
    m_nPlayingIndex = row;
}

void CPlaylistRows::PlayRow(int row) {
    CSongItem* song = row < 0 ? nullptr : SongOfRow(row);
    if (!song) return;
    // Media type 8 rows skip the path check and are judged by track number: -1 marks the row
    // missing and nothing is played.
    if (song->m_nMediaType == 8) {
        if (song->m_nTrackNumber == -1) {
            song->m_bFileExists = 0;
            return;
        }
        song->m_bFileExists = 1;
        m_host.PlayIndex(row);
        return;
    }
    // A missing file is marked, and still handed to the player, which says why it does not
    // play.
    song->m_bFileExists = m_host.PathExists(song->m_strPath) ? 1 : 0;
    m_host.PlayIndex(row);
}

void CPlaylistRows::RemoveSelected() {
    int p = m_nPlayingIndex;
    // The set yields rows in ascending order, and each removal moves later rows up by one, hence
    // original - removed. With rows 1 and 3 selected and row 4 playing, rows 1 and then 2 are
    // erased and p goes from 4 to 3 to 2.
    std::vector<int> selected(m_selected.begin(), m_selected.end());
    m_selected.clear();
    int removed = 0;
    for (int original : selected) {
        const int r = original - removed;
        if (r < 0 || r >= GetItemCount()) continue;
        const bool wasPlaying = p != -1 && r == p;
        if (p != -1) {
            if (r < p)
                --p;
            else if (r == p)
                p = -1;
        }
        // The key must be read before the erase; afterwards position r holds the next row or lies
        // past the end.
        const int key = m_rows[static_cast<std::size_t>(r)];
        m_rows.erase(m_rows.begin() + r);
        m_mapSongs.erase(key);
        ++removed;
        if (wasPlaying) m_host.StopPlayback();
    }
    if (m_rows.empty()) p = -1;
    // Stored only after the loop, so StopPlayback runs while the old index is still in place, and
    // an index set during that call is replaced here.
    SetPlayingIndex(p);
}

// Leaves m_rows filled with keys that find no record. Since numbering restarts at 0, those keys
// would match new songs later, so RemoveAll clears the rows right after.
void CPlaylistRows::DeleteAllSongItems() {
    m_mapSongs.clear();
    m_nNextKey = 0;
}

void CPlaylistRows::RemoveAll() {
    DeleteAllSongItems();
    m_rows.clear();
    m_selected.clear();
    m_host.StopPlayback();
    m_nPlayingIndex = -1;
}

// The new order is built from m_mapSongs, which is walked by key. Songs with equal titles or times
// therefore come out in the order they were added, not in their previous row order.
void CPlaylistRows::SortByColumn(int column, int direction) {
    if ((column != 1 && column != 2) || (direction != 1 && direction != 2) || m_rows.empty())
        return;
    // The playing song is remembered by key, and this must happen before m_rows is cleared, as its
    // row number means nothing after the sort.
    const int playingKey = m_nPlayingIndex == -1 ? -1 : KeyOfRow(m_nPlayingIndex);
    m_rows.clear();
    m_selected.clear();
    std::vector<int> order;
    auto sortBy = [&](auto keyOf) {
        using Key = decltype(keyOf(*m_mapSongs.begin()->second));
        // std::function gives both directions one comparator type, so the choice can be made at
        // run time. A multimap puts equal entries after those already there, which keeps key order
        // in both directions.
        std::multimap<Key, int, std::function<bool(const Key&, const Key&)>> sorted(
            direction == 1 ? std::function<bool(const Key&, const Key&)>(std::less<Key>())
                           : std::function<bool(const Key&, const Key&)>(std::greater<Key>()));
        for (const auto& [key, song] : m_mapSongs)
            sorted.emplace(keyOf(*song), key);
        for (const auto& entry : sorted)
            order.push_back(entry.second);
    };
    if (column == 1) {
        std::vector<std::pair<std::u16string, int>> titles;
        for (const auto& [key, song] : m_mapSongs)
            titles.emplace_back(song->m_strTitle, key);
        const auto compare =
            compareTitles ? compareTitles : [](const std::u16string& a, const std::u16string& b) {
                const std::u16string x = lower(a), y = lower(b);
                return x < y ? -1 : y < x ? 1 : 0;
            };
        // Descending order flips the comparison instead of reversing the result, so ties stay in
        // key order either way.
        std::stable_sort(titles.begin(), titles.end(), [&](const auto& a, const auto& b) {
            const int c = compare(a.first, b.first);
            return direction == 1 ? c < 0 : c > 0;
        });
        for (const auto& title : titles)
            order.push_back(title.second);
    } else {
        sortBy([](const CSongItem& s) { return s.m_nDurationSeconds; });
    }
    // When no row was playing the index becomes 0, the first sorted row; otherwise it is -1 until
    // the playing key is met below.
    int playing = playingKey == -1 ? 0 : -1;
    for (int key : order) {
        const int row = InsertSongAt(-1, key);
        if (key == playingKey) playing = row;
    }
    SetPlayingIndex(playing);
}

// Puts the selected rows, in their order, before the row that was at target, counted before the
// move. For A B C D E with rows 0 and 2 selected and target 4, a is 2 and start is 2, giving B D A
// C E.
void CPlaylistRows::MoveSelectedRows(int target) {
    if (m_selected.empty()) return;
    const int p = m_nPlayingIndex;
    const int n = static_cast<int>(m_selected.size());
    int a = 0, b = 0, c = 0;
    bool pSelected = false;
    std::vector<int> keys;
    for (int r : m_selected) {
        if (r < target) ++a;
        if (r < p) ++b;
        if (r > p) ++c;
        if (r == p) pSelected = true;
        keys.push_back(KeyOfRow(r));
    }
    // Erasing from the highest row down keeps the remaining selected row numbers valid.
    for (auto it = m_selected.rbegin(); it != m_selected.rend(); ++it)
        if (*it >= 0 && *it < GetItemCount()) m_rows.erase(m_rows.begin() + *it);
    // The limit is the count after the erase, so a target past the end appends the rows.
    const int start = std::clamp(target - a, 0, GetItemCount());
    m_selected.clear();
    for (int i = 0; i < n; ++i) {
        InsertSongAt(start + i, keys[static_cast<std::size_t>(i)]);
        m_selected.insert(start + i);
    }
    // In the A B C D E example, playing B (p 1) has one selected row on each side and lies above
    // target, so it becomes 1 - 1 = 0; playing C (p 2) is itself selected and becomes 2 + 1 = 3.
    // With p at -1 every valid row counts as below it, and a target of 0 or more leaves -1.
    int np = p;
    if (!pSelected && c == 0)  // every selected row above p
        np = target > p ? p - n : p;
    else if (!pSelected && b == 0)  // every selected row below p
        np = target <= p ? p + n : p;
    else if (pSelected)
        np = start + b;
    else if (p < target)
        np = p - b;
    else
        np = p + c;
    SetPlayingIndex(np);
}

void CPlaylistRows::SaveDefaultList(const std::u16string& path) const {
    SongList list;
    // SongList owns its entries, so the records are copied and the playlist keeps its own. Keys
    // without a record are skipped.
    for (int key : m_rows)
        if (const CSongItem* song = FindSongItem(key))
            list.push_back(std::make_unique<CSongItem>(*song));
    CPlaylistFile().WriteXML(path, list);
}

BOOL CPlaylistRows::SavePlaylistAs(const std::u16string& path) const {
    // Shorter paths would make size() - 4 wrap around and substr throw.
    if (path.size() < 4) return FALSE;
    std::u16string ending = path.substr(path.size() - 4);
    for (char16_t& c : ending)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    SongList list;
    for (int key : m_rows)
        if (const CSongItem* song = FindSongItem(key))
            list.push_back(std::make_unique<CSongItem>(*song));
    CPlaylistFile file;
    // The XML writer answers 0 when it wrote, the M3U and PLS writers 1.
    if (ending == u".xml") return file.WriteXML(path, list) == 0 ? TRUE : FALSE;
    if (ending == u".m3u") return file.WriteM3U(path, list) == 1 ? TRUE : FALSE;
    if (ending == u".pls") return file.WritePLS(path, list) == 1 ? TRUE : FALSE;
    // A ".m3u8" path ends up here, because its last four characters are "m3u8".
    return FALSE;
}

int CPlaylistRows::UpdateCDTrackRows(char16_t letter,
                                     const std::vector<const CSongItem*>& discSongs) {
    if (letter == 0) return 0;
    int changed = 0;
    for (int key : m_rows) {
        CSongItem* row = FindSongItem(key);
        // The letter is compared as given, so 'e' does not match a path that starts with 'E'.
        if (!row || row->m_nMediaType != 8 || row->m_strPath.empty() || row->m_strPath[0] != letter)
            continue;
        for (const CSongItem* song : discSongs) {
            if (song && song->m_nTrackNumber == row->m_nTrackNumber) {
                // The row keeps its drive index: the engine plays the track from it.
                const std::int32_t drive = row->m_nCDTrack;
                *row = *song;
                row->m_nCDTrack = drive;
                // Counts matched rows, even when the copied fields were the same as before.
                ++changed;
                break;
            }
        }
    }
    return changed;
}

void CPlaylistRows::LoadDefaultList(const std::u16string& path) {
    SongList list;
    // A non-zero result adds nothing, whatever the list may already hold. Unlike AddFile, loading
    // does not query each file's tags again.
    if (CPlaylistFile().ReadXML(path, list) != 0) return;
    for (auto& song : list)
        InsertSong(std::move(song));
}

bool LoadPlaylistColumnLayout(int count, std::vector<int>& order, std::vector<int>& widths) {
    const std::u16string key = std::u16string(kProductKey) + u"\\Playlist";
    CRegistryKey reg(HKEY_CURRENT_USER);
    // Values are collected in local vectors and moved out only after the last one is read, so a
    // failure halfway leaves the caller's arrays intact. A count of 0 succeeds and empties both.
    std::vector<int> o, w;
    for (int i = 0; i < count; ++i) {
        CRegistryValue orderValue, widthValue;
        DWORD ov = 0, wv = 0;
        const std::u16string on = talmo::toUtf16(std::to_string(i) + "_order");
        const std::u16string wn = talmo::toUtf16(std::to_string(i) + "_width");
        if (!reg.ReadValue(key.c_str(), on.c_str(), orderValue) || !orderValue.GetDWORD(ov) ||
            !reg.ReadValue(key.c_str(), wn.c_str(), widthValue) || !widthValue.GetDWORD(wv))
            return false;
        o.push_back(static_cast<int>(ov));
        // Only the low 16 bits are the width: 0x00010064 gives 100.
        w.push_back(static_cast<int>(wv & 0xFFFF));
    }
    order = std::move(o);
    widths = std::move(w);
    return true;
}

void SavePlaylistColumnLayout(const std::vector<int>& order, const std::vector<int>& widths) {
    const std::u16string key = std::u16string(kProductKey) + u"\\Playlist";
    CRegistryKey reg(HKEY_CURRENT_USER);
    // Stops at the shorter vector, so each written position gets both an order and a width, the
    // pair that loading requires.
    for (std::size_t i = 0; i < order.size() && i < widths.size(); ++i) {
        CRegistryValue value;
        value.SetDWORD(static_cast<DWORD>(order[i]));
        reg.WriteValue(key.c_str(), talmo::toUtf16(std::to_string(i) + "_order").c_str(), value);
        value.SetDWORD(static_cast<DWORD>(widths[i]));
        reg.WriteValue(key.c_str(), talmo::toUtf16(std::to_string(i) + "_width").c_str(), value);
    }
}
