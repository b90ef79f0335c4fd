// The library database object's playlists, lookup rows, song rows, playlist rows, compaction and
// column widening. Every value reaches SQL as a bound parameter, so names, paths and volume texts
// go in as given (apostrophes need no doubling).
#include <algorithm>
#include <unordered_set>

#include "music_db.h"
#include "registry_access.h"
#include "shell_host.h"
#include "utils.h"
#include "win/adox.h"
#include "win/file.h"
#include "win/text.h"

using talmo::com::Variant;

namespace {

Variant num(std::int32_t v) {
    // LONG is a 32-bit type on Windows, so the value binds at the width of the columns it goes to.
    return Variant(LONG(v));
}

// An unsigned 32-bit key or time, bound as the same 32-bit pattern (the columns are 32-bit).
Variant key(std::uint32_t v) {
    // 3000000000 goes in as -1294967296, the same 32 bits; readID casts the other way, so a key
    // above 2147483647 comes back as it was given.
    return Variant(LONG(static_cast<std::int32_t>(v)));
}

// Below SQLite's smallest limit of bound parameters (999) per statement.
constexpr std::size_t kKeysPerStatement = 500;

}  // namespace

// ---- Shared statement patterns
// --------------------------------------------------------------------

int CMusicDB::transact(const std::function<void(const Runner&)>& body) {
    // The caller holds the lock. Without an open connection nothing runs and m_nWrites stays as it
    // was, so a load being read in the meantime is not made stale.
    _ConnectionPtr connection = m_database.GetActiveConnection();
    if (!connection || !m_database.IsOpen()) return 0;
    int result = 1;
    try {
        // Running the statements in one transaction gives a long list of updates a single commit.
        // A throw from here, from the body or from the commit ends in the catch below.
        connection->BeginTrans();
        body([&](const std::u16string& sql, std::initializer_list<Variant> params) {
            // A statement that fails ends only itself; the others still run and commit.
            if (!m_database.Execute(sql, params)) result = 0;
        });
        connection->CommitTrans();
    } catch (...) {
        // The rollback can throw too, for example when BeginTrans was what failed. The inner catch
        // swallows that, so that callers get a plain 0 and no exception.
        try {
            connection->RollbackTrans();
        } catch (...) {
        }
        // Counted although the rows were rolled back: at worst a load is read once more, while a
        // change missed here could let a stale load land.
        ++m_nWrites;
        return 0;
    }
    // A load read before this write would put the rows back as they were.
    ++m_nWrites;
    // Of three updates whose second fails, the first and third are committed and the answer is
    // still 0. A 0 therefore does not mean that the rows are unchanged.
    return result;
}

// For rows 3, 7 and 9 in that order the answer is 3, or 9 with `last`. A 0 can mean no row, an
// unreadable value or a query that did not open; `opened` singles out the last of these. The
// caller holds the lock.
std::uint32_t CMusicDB::readID(const std::u16string& sql, std::initializer_list<Variant> params,
                               bool last, bool* opened) {
    CADORecordset rs(&m_database);
    const bool ok = rs.Open(sql, params);
    if (opened) *opened = ok;
    if (!ok) return 0;
    std::int32_t id = 0;
    try {
        for (; !rs.IsEOF(); rs.MoveNext()) {
            std::int32_t v = 0;
            // A value that cannot be read leaves the one before it standing, so with `last` the
            // answer is the last readable row. If reading throws, the value found so far is
            // returned.
            if (rs.GetFieldValue(0, v)) id = v;
            if (!last) break;
        }
    } catch (...) {
    }
    return static_cast<std::uint32_t>(id);
}

// ---- Playlists
// ------------------------------------------------------------------------------------

void CMusicDB::GetPlaylists(PlaylistList& list, int sourceType) {
    shellhost::WaitCursor wait;
    // Playlists are appended, so whatever the list already holds stays in front. A query that does
    // not open leaves the list as it came, and the caller gets no sign of it.
    std::lock_guard lock(m_criticalSection);
    // Declared after the lock and so destroyed before it: the recordset is gone before another
    // thread can use the connection. The other readers here rely on the same order.
    CADORecordset rs(&m_database);
    // The player's playlists come in key order.
    const std::u16string sql =
        sourceType == 1 ? u"SELECT PlaylistID, PlaylistName FROM Playlists WHERE "
                          u"PlaylistSourceTypeEnum = ? ORDER BY PlaylistOrder ASC, PlaylistID ASC"
                        : u"SELECT PlaylistID, PlaylistName FROM Playlists WHERE "
                          u"PlaylistSourceTypeEnum = ? ORDER BY PlaylistID ASC";
    if (!rs.Open(sql, {num(sourceType)})) return;
    try {
        for (; !rs.IsEOF(); rs.MoveNext()) {
            std::int32_t id = 0;
            std::u16string name;
            // A row lacking a readable identifier or name is passed over, and the rows after it
            // are still listed.
            if (!rs.GetFieldValue(0, id) || !rs.GetFieldValue(1, name)) continue;
            auto info = std::make_unique<PLAYLIST_INFO>();
            info->m_nPlaylistID = static_cast<std::uint32_t>(id);
            info->m_strPlaylistName = std::move(name);
            list.push_back(std::move(info));
        }
    } catch (...) {
    }
}

int CMusicDB::GetPlaylistSongs(std::uint32_t playlistID, SongEntryList& list, int mode) {
    shellhost::WaitCursor wait;
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    // DISTINCT takes in PlaylistItemID, so a song placed twice in a playlist gives two entries.
    // SongOrder is selected only because the ORDER BY needs it: standard SQL wants sort columns of
    // a DISTINCT query in the select list.
    const std::u16string head =
        u"SELECT DISTINCT Songs.SongID, PlaylistItems.PlaylistItemID, PlaylistItems.SongOrder "
        u"FROM Songs INNER JOIN (Playlists INNER JOIN PlaylistItems ON Playlists.PlaylistID = "
        u"PlaylistItems.PlaylistID) ON Songs.SongID = PlaylistItems.SongID ";
    const std::u16string order =
        u" ORDER BY PlaylistItems.SongOrder ASC, PlaylistItems.PlaylistItemID ASC";
    // Parameters bind by position: the playlist first, then the two source types, in the order of
    // the question marks.
    const bool opened =
        mode == 1 ? rs.Open(head +
                                u"WHERE (Playlists.PlaylistID = ?) AND (Songs.SourceTypeEnum = ? "
                                u"OR Songs.SourceTypeEnum = ?)" +
                                order,
                            {key(playlistID), num(1), num(6)})
                  : rs.Open(head + u"WHERE Playlists.PlaylistID = ?" + order, {key(playlistID)});
    if (!opened) return 0;
    try {
        for (; !rs.IsEOF(); rs.MoveNext()) {
            std::int32_t songID = 0, itemID = 0;
            if (!rs.GetFieldValue(u"SongID", songID) ||
                !rs.GetFieldValue(u"PlaylistItemID", itemID))
                continue;
            auto entry = std::make_unique<CSongListEntry>();
            // The entry carries the PlaylistItemID, not the SongID. SetPlaylistItemOrder finds the
            // row to renumber by this value, so a reordered list must keep it with its entry.
            entry->m_nValue = itemID;
            // The pointer is borrowed from the model. The entry is added whatever the lookup
            // answers, so code walking the list has to reckon with a null m_pSong.
            entry->m_pSong = m_songs.GetSongItemByID(static_cast<std::uint32_t>(songID));
            list.push_back(std::move(entry));
        }
    } catch (...) {
    }
    // 1 means that the query opened. An empty playlist answers 1 as well, and so does a read that
    // broke off partway, with the entries gathered until then.
    return 1;
}

std::uint32_t CMusicDB::FindPlaylistID(const std::u16string& name, int sourceType) {
    shellhost::WaitCursor wait;
    std::lock_guard lock(m_criticalSection);
    // With ascending order and `last` set, the highest PlaylistID wins when a name occurs more
    // than once: of 4 and 9 the answer is 9. The tag lookups below do the opposite and take the
    // lowest.
    return readID(
        u"SELECT PlaylistID FROM Playlists WHERE PlaylistName = ? AND "
        u"PlaylistSourceTypeEnum = ? ORDER BY PlaylistID ASC",
        {Variant(name), num(sourceType)}, true);
}

int CMusicDB::GetPlaylistName(std::uint32_t playlistID, std::u16string* name) {
    shellhost::WaitCursor wait;
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    if (!rs.Open(u"SELECT PlaylistName FROM Playlists WHERE PlaylistID = ?", {key(playlistID)}))
        return 0;
    try {
        std::u16string text;
        // An unknown playlist still answers 1 and leaves *name untouched, so the caller should set
        // it beforehand. A null `name` is allowed and only runs the query.
        if (!rs.IsEOF() && name && rs.GetFieldValue(u"PlaylistName", text)) *name = text;
    } catch (...) {
    }
    return 1;
}

int CMusicDB::SetPlaylistItemOrder(const SongEntryList& list) {
    shellhost::WaitCursor wait;
    std::lock_guard lock(m_criticalSection);
    static const std::u16string kUpdate =
        u"UPDATE PlaylistItems SET SongOrder = ? WHERE PlaylistItemID = ?";
    return transact([&](const Runner& run) {
        // For the entries A, null, C the rows of A and C get 0 and 2. The gap does no harm to
        // GetPlaylistSongs, which only sorts by SongOrder.
        std::int32_t position = 0;
        for (const auto& entry : list) {
            // A null entry still takes its position.
            if (entry)
                run(kUpdate, {num(position), key(static_cast<std::uint32_t>(entry->m_nValue))});
            ++position;
        }
    });
}

// ---- Lookup rows and song tag identifiers
// ---------------------------------------------------------

std::uint32_t CMusicDB::GetTitleID(const std::u16string& text) {
    std::lock_guard lock(m_criticalSection);
    // When a text occurs in several rows the lowest identifier wins, the same choice AddTitle
    // makes when it reads back, so both name the same row. A 0 can be handed on to AddTitle as its
    // `id`, which then inserts the text. The artist, album and genre lookups work alike.
    return readID(u"SELECT TitleID FROM Titles WHERE Title = ? ORDER BY TitleID ASC",
                  {Variant(text)}, false);
}

std::uint32_t CMusicDB::GetArtistID(const std::u16string& text) {
    std::lock_guard lock(m_criticalSection);
    return readID(u"SELECT ArtistID FROM Artists WHERE Artist = ? ORDER BY ArtistID ASC",
                  {Variant(text)}, false);
}

std::uint32_t CMusicDB::GetAlbumID(const std::u16string& text) {
    std::lock_guard lock(m_criticalSection);
    return readID(u"SELECT AlbumID FROM Albums WHERE Album = ? ORDER BY AlbumID ASC",
                  {Variant(text)}, false);
}

std::uint32_t CMusicDB::GetGenreID(const std::u16string& text) {
    std::lock_guard lock(m_criticalSection);
    return readID(u"SELECT GenreID FROM Genres WHERE Genre = ? ORDER BY GenreID ASC",
                  {Variant(text)}, false);
}

std::uint32_t CMusicDB::addLookup(std::uint32_t id, const std::u16string& text,
                                  const char16_t* insert, const char16_t* lookup, int kind) {
    shellhost::WaitCursor wait;
    // A known identifier comes straight back, with neither the database nor the model touched; the
    // text is not compared with the stored one.
    if (id != 0) return id;
    bool opened = false;
    {
        // One lock spans the insert and the read-back, so no other operation of this object comes
        // between them. It is released before the model is called.
        std::lock_guard lock(m_criticalSection);
        // A failed insert (the text already there, or refused) still goes on to the read-back.
        transact([&](const Runner& run) { run(insert, {Variant(text)}); });
        // Reading back by text serves a new row and an old one alike: if the text already sits at
        // 12 and the insert is refused, the answer is 12. That is why the result of transact is
        // not looked at.
        id = readID(lookup, {Variant(text)}, false, &opened);
    }
    // Needed because an id of 0 alone does not tell a query that failed to open from one without
    // rows. After a failed one the model is left alone.
    if (!opened) return 0;
    // The kinds are numbered as in CLoadedLibrary::lookups: titles, artists, albums, genres.
    // Genres come in through the default branch.
    switch (kind) {
        case 0:
            m_songs.AddTitle(id, text, 1);
            break;
        case 1:
            m_songs.AddArtist(id, text);
            break;
        case 2:
            m_songs.AddAlbum(id, text);
            break;
        default:
            m_songs.AddGenre(id, text);
            break;
    }
    return id;
}

std::uint32_t CMusicDB::AddTitle(std::uint32_t id, const std::u16string& text) {
    return addLookup(id, text, u"INSERT INTO Titles (Title) VALUES (?)",
                     u"SELECT TitleID FROM Titles WHERE Title = ? ORDER BY TitleID ASC", 0);
}

std::uint32_t CMusicDB::AddArtist(std::uint32_t id, const std::u16string& text) {
    return addLookup(id, text, u"INSERT INTO Artists (Artist) VALUES (?)",
                     u"SELECT ArtistID FROM Artists WHERE Artist = ? ORDER BY ArtistID ASC", 1);
}

std::uint32_t CMusicDB::AddAlbum(std::uint32_t id, const std::u16string& text) {
    return addLookup(id, text, u"INSERT INTO Albums (Album) VALUES (?)",
                     u"SELECT AlbumID FROM Albums WHERE Album = ? ORDER BY AlbumID ASC", 2);
}

std::uint32_t CMusicDB::AddGenre(std::uint32_t id, const std::u16string& text) {
    return addLookup(id, text, u"INSERT INTO Genres (Genre) VALUES (?)",
                     u"SELECT GenreID FROM Genres WHERE Genre = ? ORDER BY GenreID ASC", 3);
}

std::uint32_t CMusicDB::GetPlaylistID(const std::u16string& name, int sourceType) {
    // The highest PlaylistID wins here too when names repeat.
    return FindPlaylistID(name, sourceType);
}

int CMusicDB::SetSongTitleID(std::uint32_t songID, std::uint32_t titleID) {
    // Only the row changes; the model's record of the song keeps its title until something else
    // updates it. A SongID without a row is no error in SQL, since the UPDATE simply matches
    // nothing.
    std::lock_guard lock(m_criticalSection);
    // 0 when the statement failed, so that a caller can tell.
    return transact([&](const Runner& run) {
        run(u"UPDATE Songs SET TitleID = ? WHERE SongID = ?", {key(titleID), key(songID)});
    });
}

int CMusicDB::UpdateSongTags(std::uint32_t songID, std::uint32_t titleID,
                             const std::u16string& title, std::uint32_t artistID,
                             const std::u16string& artist, std::uint32_t albumID,
                             const std::u16string& album, std::uint32_t genreID,
                             const std::u16string& genre, std::int32_t trackNumber,
                             std::int32_t year) {
    shellhost::WaitCursor wait;
    int result;
    {
        std::lock_guard lock(m_criticalSection);
        result = transact([&](const Runner& run) {
            // The row takes identifiers only; the four texts and the year go to the model below. A
            // negative track number is stored as 0, so -1 becomes 0 while 7 stays 7.
            run(u"UPDATE Songs SET TitleID = ?, ArtistID = ?, AlbumID = ?, GenreID = ?, "
                u"TrackNumber = ? WHERE SongID = ?",
                {key(titleID), key(artistID), key(albumID), key(genreID),
                 num(trackNumber < 0 ? 0 : trackNumber), key(songID)});
        });
    }
    // The model follows only when the statement ran and was committed, so a failed write does not
    // leave it showing tags the row lacks.
    if (result == 1) {
        m_songs.AddTitle(titleID, title, 1);
        m_songs.UpdateGenreRecord(songID, titleID, title, artistID, artist, albumID, album, genreID,
                                  genre, year);
    }
    return result;
}

// ---- Song rows
// ------------------------------------------------------------------------------------

std::uint32_t CMusicDB::GetSongIDByPath(const std::u16string& path) {
    std::lock_guard lock(m_criticalSection);
    // Looks across all source types, and the lowest SongID wins when a path has several rows.
    // GetSongInfoByPath narrows the search to a source type.
    return readID(u"SELECT SongID FROM Songs WHERE FilePath = ? ORDER BY SongID ASC",
                  {Variant(path)}, false);
}

std::unique_ptr<CSongItem> CMusicDB::GetSongInfoByPath(const std::u16string& path, int sourceType) {
    std::unique_ptr<CSongItem> song;
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    // The conditions below are appended directly, so kSongColumns has to run through FROM Songs
    // and end in a blank.
    const std::u16string sql(kSongColumns);
    const bool opened =
        sourceType == 1
            ? rs.Open(sql +
                          u"WHERE FilePath = ? AND (SourceTypeEnum = ? OR SourceTypeEnum = ?) "
                          u"ORDER BY SongID ASC",
                      {Variant(path), num(1), num(6)})
            : rs.Open(sql + u"WHERE FilePath = ? AND SourceTypeEnum = ? ORDER BY SongID ASC",
                      {Variant(path), num(sourceType)});
    if (!opened) return nullptr;
    try {
        std::int32_t id = 0;
        // Without a row or a readable SongID there is no record. Once the record exists, a read
        // that throws ends the filling, and the record goes out with the fields set so far.
        if (rs.IsEOF() || !rs.GetFieldValue(u"SongID", id)) return nullptr;
        // A fresh record owned by the caller, apart from the one the model holds: changing it does
        // not change the model.
        song = std::make_unique<CSongItem>();
        CSongItem& s = *song;
        s.m_nSongID = id;
        // A column that cannot be read leaves its field at the constructor's value.
        auto i32 = [&](const char16_t* column, std::int32_t& field) {
            std::int32_t v = 0;
            if (rs.GetFieldValue(column, v)) field = v;
        };
        auto text = [&](const char16_t* column, std::u16string& field) {
            std::u16string v;
            if (rs.GetFieldValue(column, v)) field = std::move(v);
        };
        auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
        // Each identifier is read ahead of its text, because the lookup in the model's cache uses
        // the field just filled. The text columns are not taken from the row for these four tags.
        i32(u"ArtistID", s.m_nArtistID);
        s.m_strArtist = m_songs.GetArtist(u(s.m_nArtistID));
        i32(u"AlbumID", s.m_nAlbumID);
        s.m_strAlbum = m_songs.GetAlbum(u(s.m_nAlbumID));
        i32(u"GenreID", s.m_nGenreID);
        s.m_strGenre = m_songs.GetGenre(u(s.m_nGenreID));
        i32(u"TitleID", s.m_nTitleID);
        s.m_strTitle = m_songs.GetTitle(u(s.m_nTitleID));
        i32(u"Year", s.m_nYear);
        text(u"Comments", s.m_strComments);
        text(u"TrackCredits", s.m_strTrackCredits);
        text(u"FilePath", s.m_strPath);
        // Derived from the path, so FilePath has to be read first.
        s.m_strFileName = talmo::toLowerCase(GetFileNameFromPath(s.m_strPath, TRUE));
        i32(u"SourceTypeEnum", s.m_nSourceType);
        // Done before the name is looked up, so a row of type 6 also gets the text of type 1.
        if (s.m_nSourceType == 6) s.m_nSourceType = 1;  // network songs play as local ones
        s.m_strSourceType = m_songs.GetSourceType(u(s.m_nSourceType));
        i32(u"FileMediaTypeEnum", s.m_nFileMediaType);
        s.m_strFileMediaType = m_songs.GetFileMediaType(u(s.m_nFileMediaType));
        i32(u"TrackNumber", s.m_nTrackNumber);
        i32(u"BitRate", s.m_nBitRate);
        i32(u"SamplingRate", s.m_nSamplingRate);
        i32(u"NumberOfChannels", s.m_nChannels);
        text(u"DRM", s.m_strDRM);
        text(u"Duration", s.m_strDuration);
        std::uint32_t seconds = 0;
        // Read into a local first, so a failed read leaves the field as the constructor set it.
        if (rs.GetFieldValue(u"DurationSeconds", seconds)) s.m_nDurationSeconds = seconds;
        text(u"FileSize", s.m_strFileSize);
        std::int32_t size = 0;
        // The column is read as signed. A plain cast would turn -1 into 4294967295 bytes, so
        // negative sizes become 0.
        if (rs.GetFieldValue(u"FileSizeBytes", size))
            s.m_nFileSizeBytes = size < 0 ? 0 : static_cast<std::uint32_t>(size);
        text(u"CodecType", s.m_strCodecType);
        // Works from the codec and DRM texts, so both have to be in the record by now.
        mediaTypeFromCodec(s);
        i32(u"ContentSourceFlag", s.m_nContentSourceFlag);
        i32(u"AvailabilityFlag", s.m_nAvailabilityFlag);
        i32(u"PlayCount", s.m_nPlayCount);
        // The record takes the stored value, 0 for no rating up to 5, and not the index that
        // SetRating is given.
        i32(u"MyRating", s.m_nRating);
        // The field is signed but holds the bits of the unsigned time that UpdatePlayCount writes.
        i32(u"LastPlayed", s.m_nLastPlayed);
    } catch (...) {
    }
    return song;
}

int CMusicDB::GetCDTrackSongs(const std::u16string& volume, std::map<int, int>& tracks) {
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    // Sorting by SongID within a track decides which song the map keeps: for track 2 with songs 40
    // and 55 it is 40. The map is not emptied first, so tracks the caller already has in it win
    // over the rows.
    if (!rs.Open(u"SELECT SongID, TrackNumber FROM Songs WHERE FileVolume = ? AND "
                 u"SourceTypeEnum = 3 ORDER BY TrackNumber ASC, SongID ASC",
                 {Variant(volume)}))
        return 0;
    try {
        for (; !rs.IsEOF(); rs.MoveNext()) {
            std::int32_t songID = 0, track = 0;
            if (!rs.GetFieldValue(0, songID) || !rs.GetFieldValue(1, track)) continue;
            tracks.emplace(track, songID);  // a track already present keeps its first SongID
        }
    } catch (...) {
        // Tracks read before the failure stay in the map even though the answer is 0.
        return 0;
    }
    return 1;
}

int CMusicDB::SetRating(const std::vector<std::uint32_t>& songIDs, int rating) {
    std::lock_guard lock(m_criticalSection);
    static const std::u16string kUpdate = u"UPDATE Songs SET MyRating = ? WHERE SongID = ?";
    return transact([&](const Runner& run) {
        // The index is shifted by one on its way in: -1 is stored as 0 and 4 as 5. Nothing checks
        // the range, so the caller must keep to it. The model is not told.
        for (std::uint32_t id : songIDs)
            run(kUpdate, {num(rating + 1), key(id)});
    });
}

int CMusicDB::UpdatePlayCount(std::uint32_t songID, const std::u16string& path) {
    // Seconds since 1970 as an unsigned 32-bit value: the column keeps its bits until 2106.
    const auto now = static_cast<std::uint32_t>(shellhost::CurrentTime());
    // The new count builds on the model's value, not on the row's: a song the model has at 7 is
    // written as 8, whatever the row held.
    const std::int32_t count = m_songs.GetPlayCount(songID);
    if (count < 0) return 0;  // not a song of the model: nothing is written
    // -1 stands for leaving ContentSourceFlag out of the UPDATE, so outside the Korean interface,
    // or without the lyrics database, the column keeps its value.
    int mark = -1;
    if (GetUILanguage() == u"kor" && shellhost::LyricsDBLoaded()) {
        mark = shellhost::IsLyrics(path) == 100 ? 1 : 0;
        // The model's record takes the mark at once, ahead of the write and whatever its result;
        // the play count waits for the commit.
        if (CSongItem* item = m_songs.GetSongItemByID(songID)) item->m_nContentSourceFlag = mark;
    }
    int result;
    {
        std::lock_guard lock(m_criticalSection);
        result = transact([&](const Runner& run) {
            if (mark < 0)
                run(u"UPDATE Songs SET PlayCount = ?, LastPlayed = ? WHERE SongID = ?",
                    {num(count + 1), key(now), key(songID)});
            else
                run(u"UPDATE Songs SET PlayCount = ?, LastPlayed = ?, ContentSourceFlag = ? "
                    u"WHERE SongID = ?",
                    {num(count + 1), key(now), num(mark), key(songID)});
        });
    }
    // The model gets the same count and time as the row, and only after the commit, so the next
    // play counts on from a number that was stored.
    if (result == 1) m_songs.SetPlayStats(songID, count + 1, now);
    return result;
}

void CMusicDB::SetSongAvailability(const std::vector<std::uint32_t>& songIDs, int flag) {
    std::lock_guard lock(m_criticalSection);
    static const std::u16string kUpdate = u"UPDATE Songs SET AvailabilityFlag = ? WHERE SongID = ?";
    // The result of transact is dropped, so the caller does not learn of a failed update. One
    // statement per song keeps the number of parameters at two, however long the list is.
    transact([&](const Runner& run) {
        for (std::uint32_t id : songIDs)
            run(kUpdate, {num(flag), key(id)});
    });
}

int CMusicDB::SetContentSourceFlag(std::uint32_t songID, int contentSourceFlag,
                                   int availabilityFlag) {
    std::lock_guard lock(m_criticalSection);
    return transact([&](const Runner& run) {
        // Both flags go in one statement, so a row does not end up with only one of them changed.
        run(u"UPDATE Songs SET ContentSourceFlag = ?, AvailabilityFlag = ? WHERE SongID = ?",
            {num(contentSourceFlag), num(availabilityFlag), key(songID)});
    });
}

// ---- Playlist rows
// --------------------------------------------------------------------------------

std::int32_t CMusicDB::GetPlaylistAvailability(std::uint32_t playlistID) {
    std::lock_guard lock(m_criticalSection);
    // readID serves here for a flag instead of a key. A stored -1 passes through it as 4294967295
    // and the cast makes it -1 again. An unknown playlist answers 0, the same as a stored 0.
    return static_cast<std::int32_t>(readID(
        u"SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = ?", {key(playlistID)}, false));
}

int CMusicDB::SetPlaylistAvailability(std::uint32_t playlistID, int flag) {
    std::lock_guard lock(m_criticalSection);
    return transact([&](const Runner& run) {
        run(u"UPDATE Playlists SET AvailabilityFlag = ? WHERE PlaylistID = ?",
            {num(flag), key(playlistID)});
    });
}

std::int32_t CMusicDB::GetPlaylistItemCount(std::uint32_t playlistID) {
    std::lock_guard lock(m_criticalSection);
    // COUNT gives one row even when nothing matches, so an empty playlist and an unknown one both
    // answer 0, as does a query that fails.
    return static_cast<std::int32_t>(
        readID(u"SELECT COUNT(PlaylistItemID) FROM PlaylistItems WHERE PlaylistID = ?",
               {key(playlistID)}, false));
}

int CMusicDB::SetPlaylistOrder(const PlaylistList& list) {
    shellhost::WaitCursor wait;
    std::lock_guard lock(m_criticalSection);
    static const std::u16string kUpdate =
        u"UPDATE Playlists SET PlaylistOrder = ? WHERE PlaylistID = ?";
    return transact([&](const Runner& run) {
        std::int32_t order = 0;
        for (const auto& info : list) {
            // A null entry uses up its number, as in SetPlaylistItemOrder. GetPlaylists sorts by
            // this column for source type 1 only; other types come by key.
            if (info) run(kUpdate, {num(order), key(info->m_nPlaylistID)});
            ++order;
        }
    });
}

int CMusicDB::membership(const std::vector<std::uint32_t>& songIDs,
                         std::vector<std::uint32_t>& result) {
    std::lock_guard lock(m_criticalSection);
    std::unordered_set<std::uint32_t> seen;
    // The keys go out in blocks: 1200 songs make three statements of 500, 500 and 200, starting at
    // 0, 500 and 1000. Each block is sorted by itself, so the joined result need not be in
    // ascending order.
    for (std::size_t start = 0; start < songIDs.size(); start += kKeysPerStatement) {
        const std::size_t count = std::min(kKeysPerStatement, songIDs.size() - start);
        std::u16string sql = u"SELECT DISTINCT PlaylistID FROM PlaylistItems WHERE SongID IN (";
        std::vector<Variant> params;
        params.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Only question marks enter the SQL text; the keys are bound in the same order, one
            // for each mark.
            sql += i ? u",?" : u"?";
            params.push_back(key(songIDs[start + i]));
        }
        sql += u") ORDER BY PlaylistID ASC";
        CADORecordset rs(&m_database);
        if (!rs.Open(sql, params)) {
            // A block that does not open discards what earlier blocks found.
            result.clear();
            return 0;
        }
        try {
            for (; !rs.IsEOF(); rs.MoveNext()) {
                std::int32_t id = 0;
                if (!rs.GetFieldValue(0, id)) continue;
                // DISTINCT works only within one statement. A playlist with songs in two blocks
                // comes back twice, and the set lets it into the result once.
                if (seen.insert(static_cast<std::uint32_t>(id)).second)
                    result.push_back(static_cast<std::uint32_t>(id));
            }
        } catch (...) {
            return 0;
        }
    }
    return 1;
}

int CMusicDB::GetPlaylistsOfSongs(const std::vector<std::uint32_t>& songIDs,
                                  std::vector<std::uint32_t>& result) {
    result.clear();
    // An empty list answers 0, the same as a failure, without running a query.
    if (songIDs.empty()) return 0;
    return membership(songIDs, result);
}

int CMusicDB::GetPlaylistsOfSongList(const std::u16string& songIDs,
                                     std::vector<std::uint32_t>& result) {
    result.clear();
    // Decimal SongIDs joined by "," with no blanks; anything else runs nothing.
    std::vector<std::uint32_t> ids;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // The loop goes one step past the end and sees a comma there, which closes the last number:
    // "12,7" gives 12 and 7. An empty text, "1,,2" and "1," all meet a comma with no digits before
    // it and answer 0.
    for (std::size_t i = 0; i <= songIDs.size(); ++i) {
        const char16_t c = i < songIDs.size() ? songIDs[i] : u',';
        if (c >= u'0' && c <= u'9') {
            value = value * 10 + static_cast<std::uint64_t>(c - u'0');
            // Checked after each digit, so the 64-bit value cannot overflow. 4294967295 passes and
            // 4294967296 does not; an eleventh digit is refused even when the leading ones are
            // zeros.
            if (++digits > 10 || value > 0xFFFFFFFFull) return 0;
        } else if (c == u',' && digits > 0) {
            ids.push_back(static_cast<std::uint32_t>(value));
            value = 0;
            digits = 0;
        } else {
            return 0;
        }
    }
    // Reached only when the whole text was well formed, so a bad tail means that no query has run
    // for the numbers before it.
    return membership(ids, result);
}

// ---- Compaction and widening
// ----------------------------------------------------------------------

int CMusicDB::CompactDatabase() {
    // Works by file path alone, without the lock or m_database. As the swap at the end needs a
    // database no connection holds, this object's own connection to the same file has to be closed
    // by then.
    const std::u16string path = GetDatabasePath();
    if (path.empty()) return 0;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    // The copy is made beside the database, so that swapping it in is one rename on one file
    // system; a copy an earlier run left behind goes first.
    const std::u16string copy = path + u".compact";
    // A leftover copy that cannot be deleted ends the run here, before anything is written.
    if (GetFileAttributesW(copy.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(copy.c_str()))
        return 0;
    const std::u16string source = ConnectionText(path);
    const std::u16string target = ConnectionText(copy);
    // A library with no free page would come back the same: copying and checking it costs a
    // start-up a fifth of a second at 50,000 songs for nothing.
    LONGLONG freePages = -1;
    // Only a count that succeeded and found 0 skips the work, and that reports success. If the
    // count fails, compaction goes ahead as usual.
    if (talmo::ado::freePageCount(source, &freePages) == S_OK && freePages == 0) return 1;
    if (!CompactJetDatabase(source, target)) {
        // A failed compaction may leave a partial copy beside the database, so it is removed.
        DeleteFileW(copy.c_str());
        return 0;
    }
    // Swapped in only when whole and when no connection of any process holds the database.
    if (talmo::ado::replaceDatabase(target, source) != S_OK) {
        DeleteFileW(copy.c_str());
        return 0;
    }
    return 1;
}

int CMusicDB::GetExternalSongIDSize() {
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    // The declared size comes with the column; no row needs to be read.
    if (!rs.Open(u"SELECT ExternalSongID FROM Songs WHERE 1 = 0", {})) return 0;
    FIELD_INFO info;
    if (!rs.GetFieldInfo(u"ExternalSongID", &info)) return 0;
    // The answer is a yes or no, not a size: a declared 39 gives 1 and 40 gives 0. A failed query
    // or column lookup also gives 0, so a caller does not start widening on a guess.
    return info.m_lDefinedSize < 40 ? 1 : 0;
}

int CMusicDB::WidenExternalSongID() {
    std::lock_guard lock(m_criticalSection);
    return transact([&](const Runner& run) {
        // The new width equals the limit GetExternalSongIDSize tests against, so after a
        // successful change that check answers 0.
        run(u"ALTER TABLE Songs ALTER COLUMN ExternalSongID TEXT(40)", {});
    });
}
