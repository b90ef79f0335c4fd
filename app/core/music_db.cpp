/*
 * Moves songs between the library database and the in-memory model behind ISongManager, and
 * answers searches with list entries that refer to the model's records. A load runs in stages:
 * readLookup and readSongs copy rows into a CLoadedLibrary, nameLoaded gives the records their
 * texts, and takeLoaded merges the result into the model. The first two stages touch neither the
 * model nor m_database unless it is the connection passed in, so the work on the model is confined
 * to the last. Calls that use m_database or merge a load hold m_criticalSection meanwhile.
 * Searches fetch only song identifiers from the database and take the records from the model, so
 * they depend on an earlier load.
 */
#include "music_db.h"

#include <algorithm>
#include <optional>
#include <set>

#include "shell_host.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"
#include "win/utf.h"

using talmo::com::Variant;

namespace {

// Only the space character counts, so tabs stay. "  a b " has its first other character at 2 and
// its last at 4, which gives substr(2, 3), "a b". A text of spaces alone comes back empty.
std::u16string trimSpaces(const std::u16string& s) {
    const std::size_t b = s.find_first_not_of(u' ');
    if (b == std::u16string::npos) return {};
    return s.substr(b, s.find_last_not_of(u' ') - b + 1);
}

// The file of a stored path, looked up by its name (never as a pattern): the path with the
// name as the disk spells it, or nothing.
bool locate(talmo::fs::NameLookup& files, std::u16string& path) {
    if (path.empty()) return false;
    std::optional<std::u16string> name = files.find(path);
    if (!name) return false;
    // Only the part after the last backslash is replaced; the folders keep their stored spelling.
    // In "C:\Music\SONG.MP3" the slash is at 8, so the name starts at 9. A path without a
    // backslash is all name.
    const std::size_t slash = path.rfind(u'\\');
    const std::size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    if (path.compare(start, std::u16string::npos, *name) != 0)
        path.replace(start, path.npos, *name);
    return true;
}

// One row of a block of rows read at once, read by column name as a recordset is.
class BlockRow {
  public:
    // The names are held by reference, so the vector must outlive this object.
    explicit BlockRow(const std::vector<std::u16string>& names) : names_(names) {}
    // Must be called before the first GetFieldValue. The pointer leads into the current block and
    // is good only while that block is held for access.
    void at(const VARIANT* row) { row_ = row; }
    // FALSE covers two cases alike: the query has no such column, or the value does not convert.
    BOOL GetFieldValue(const char16_t* name, std::int32_t& v) {
        const VARIANT* x = find(name);
        return x && adovalue::toInt32(*x, v);
    }
    BOOL GetFieldValue(const char16_t* name, std::uint32_t& v) {
        const VARIANT* x = find(name);
        return x && adovalue::toUInt32(*x, v);
    }
    BOOL GetFieldValue(const char16_t* name, std::u16string& v) {
        const VARIANT* x = find(name);
        return x && adovalue::toText(*x, v, {});
    }

  private:
    const VARIANT* find(const char16_t* name) {
        // The callers pass the same literals row after row: known by their address.
        for (const auto& [p, i] : known_)
            if (p == name) return row_ + i;
        // The first request for a column compares names without regard to ASCII case. A name that
        // is not found is not remembered, so it is searched for again on the next row.
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (talmo::foldAscii(names_[i]) == talmo::foldAscii(name)) {
                // The pointer is the key, not the text. A buffer reused for different names would
                // get the column of the first one, so pass literals only.
                known_.emplace_back(name, i);
                return row_ + i;
            }
        return nullptr;
    }
    const std::vector<std::u16string>& names_;
    std::vector<std::pair<const char16_t*, std::size_t>> known_;
    const VARIANT* row_ = nullptr;
};

}  // namespace

// Ends in a blank so that a WHERE clause can follow directly. readSong looks the columns up by
// name, so their order is free, but dropping one makes it refuse every row of a library load.
const char16_t CMusicDB::kSongColumns[] =
    u"SELECT SongID, ArtistID, AlbumID, GenreID, TitleID, Year, Comments, TrackCredits, "
    u"FilePath, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, TrackNumber, BitRate, "
    u"SamplingRate, NumberOfChannels, DRM, Duration, DurationSeconds, FileSize, CodecType, "
    u"ContentSourceFlag, AvailabilityFlag, PlayCount, MyRating, LastPlayed FROM Songs ";

// Reads m_strDRM as well as the codec, so both must be set before the call. The comparison is
// exact: "wma" with "TRUE" gives 6, while "wma" with "true" gives 5.
void CMusicDB::mediaTypeFromCodec(CSongItem& s) {
    // Exact lower-case texts; any other leaves the type as it was.
    const std::u16string& c = s.m_strCodecType;
    if (c == u"mp3") s.m_nMediaType = 0;
    if (c == u"wav") s.m_nMediaType = 4;
    if (c == u"wma") s.m_nMediaType = s.m_strDRM == u"TRUE" ? 6 : 5;
    if (c == u"cda") s.m_nMediaType = 8;
}

// COM is initialised per thread, so this call and the CoUninitialize in the destructor belong on
// the same thread.
CMusicDB::CMusicDB(ISongManager& songs) : m_songs(songs) {
    CoInitialize(nullptr);
}

CMusicDB::~CMusicDB() {
    stopLoads();
    CoUninitialize();
}

// Returns 1 when the database is open, else 0. The previous connection is closed first, so after a
// failure none is open, yet m_strPath already holds the new path.
int CMusicDB::Open(const std::u16string& path) {
    std::lock_guard lock(m_criticalSection);
    m_database.Close();
    // The loads off the window thread open the file again later: on drive C: (the whole file
    // system), so that a drive letter taken away or given elsewhere meanwhile does not lose it.
    m_strPath = path;
    // A native path "/home/me/songs.mdb" is kept as "C:\home\me\songs.mdb". Without an absolute
    // native form the path stays as given. The connection below still uses the caller's spelling.
    if (const std::optional<std::string> native = talmo::fs::toNative(path);
        native && !native->empty() && (*native)[0] == '/') {
        m_strPath = u"C:" + talmo::toUtf16(*native);
        std::replace(m_strPath.begin(), m_strPath.end(), u'/', u'\\');
    }
    // A missing file is not made here; the catalogue owns the database.
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
    return m_database.Open(ConnectionText(path)) ? 1 : 0;
}

std::u16string CMusicDB::ConnectionText(const std::u16string& path) {
    // Quoted when it holds ";", so that the path stays one value and adds no option.
    const std::u16string value =
        path.find(u';') == std::u16string::npos ? path : u"\"" + path + u"\"";
    // For D:\a;b.mdb the text ends in Data source="D:\a;b.mdb"; unquoted, the provider would take
    // the part after the semicolon for another option.
    return u"Provider=Microsoft.JET.OLEDB.4.0;Data source=" + value;
}

void CMusicDB::Close() {
    dropLoads();
    std::lock_guard lock(m_criticalSection);
    m_database.Close();
}

// ---- Loading
// --------------------------------------------------------------------------------------

namespace {

// The query must give the identifier first and the text second, since readLookup reads by
// position. The place in kLookups is the kind, and the same numbering is used by enterLookup,
// cachedText and the bits of nameRecord, so they must change together.
struct LookupTable {
    const char16_t* sql;
    void (ISongManager::*clear)();
    bool trim;
};

// Titles, artists, albums, genres, media types, source types: a load's kinds 0 to 5.
const LookupTable kLookups[6] = {
    {u"SELECT TitleID, Title FROM Titles", &ISongManager::ClearTitleCache, true},
    {u"SELECT ArtistID, Artist FROM Artists", &ISongManager::ClearArtistCache, true},
    {u"SELECT AlbumID, Album FROM Albums", &ISongManager::ClearAlbumCache, true},
    {u"SELECT GenreID, Genre, GenreEnum, EqualizerSettingID FROM Genres",
     &ISongManager::ClearGenreCache, true},
    {u"SELECT FileMediaTypeEnum, FileMediaType FROM FileMediaTypes",
     &ISongManager::ClearFileMediaTypeCache, false},
    {u"SELECT SourceTypeEnum, SourceType FROM SourceTypes", &ISongManager::ClearSourceTypeCache,
     false},
};

// Kind 5 falls to the default branch, so callers must keep kind within 0 to 5.
void enterLookup(ISongManager& songs, int kind, std::uint32_t id, const std::u16string& text) {
    switch (kind) {
        case 0:
            songs.AddTitle(id, text, 0);
            break;
        case 1:
            songs.AddArtist(id, text);
            break;
        case 2:
            songs.AddAlbum(id, text);
            break;
        case 3:
            songs.AddGenre(id, text);
            break;
        case 4:
            songs.AddFileMediaType(id, text);
            break;
        default:
            songs.AddSourceType(id, text);
            break;
    }
}

// Bits of the six kinds of text a record takes.
constexpr unsigned kAllTexts = 63, kTagTexts = 15, kNameTexts = 14;

// Takes a record's texts of the kinds in `kinds`, each from text(kind, id).
template <class Text>
void nameRecord(CSongItem& s, unsigned kinds, Text text) {
    // The identifiers are signed in the record but unsigned as keys, so -1 looks up 4294967295.
    const auto id = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    // Bit k stands for kind k: 15 is title, artist, album and genre (1+2+4+8), and 14 is the same
    // without the title. A kind whose bit is clear keeps the text it has, and the identifiers must
    // already be in the record.
    if (kinds & 1) s.m_strTitle = text(0, id(s.m_nTitleID));
    if (kinds & 2) s.m_strArtist = text(1, id(s.m_nArtistID));
    if (kinds & 4) s.m_strAlbum = text(2, id(s.m_nAlbumID));
    if (kinds & 8) s.m_strGenre = text(3, id(s.m_nGenreID));
    if (kinds & 16) s.m_strFileMediaType = text(4, id(s.m_nFileMediaType));
    if (kinds & 32) s.m_strSourceType = text(5, id(s.m_nSourceType));
}

// A library song's non-empty names into the sets of artists, albums and genres.
void nameSets(const CSongItem& s, std::set<std::u16string>& artists,
              std::set<std::u16string>& albums, std::set<std::u16string>& genres) {
    if (!s.m_strArtist.empty()) artists.insert(s.m_strArtist);
    if (!s.m_strAlbum.empty()) albums.insert(s.m_strAlbum);
    if (!s.m_strGenre.empty()) genres.insert(s.m_strGenre);
}

// The model's cached texts by kind.
std::u16string cachedText(ISongManager& songs, int kind, std::uint32_t id) {
    switch (kind) {
        case 0:
            return songs.GetTitle(id);
        case 1:
            return songs.GetArtist(id);
        case 2:
            return songs.GetAlbum(id);
        case 3:
            return songs.GetGenre(id);
        case 4:
            return songs.GetFileMediaType(id);
        default:
            return songs.GetSourceType(id);
    }
}

}  // namespace

// The wait comes before loadNow takes the lock, so this call does not keep others from the
// database while messages are handled.
void CMusicDB::LoadAll(int wait) {
    if (wait == 1) shellhost::WaitWithMessages(4500);
    loadNow({0, 1, 2, 3, 4, 5}, {1, 2, 3, 4}, true);
}

// Reads the given kinds and source types on the calling thread and merges them at once. Either
// list may be empty: LoadSongs(2) passes no kinds, so its records get all their texts from the
// caches in takeLoaded.
void CMusicDB::loadNow(std::initializer_list<int> kinds, std::initializer_list<int> sourceTypes,
                       bool match) {
    CLoadedLibrary loaded;
    {
        std::optional<shellhost::WaitCursor> wait;
        if (kinds.size() != 0) wait.emplace();
        // Held for the reads only. Naming works on the local result without it, and takeLoaded
        // locks again for the merge.
        std::lock_guard lock(m_criticalSection);
        for (int kind : kinds)
            readLookup(m_database, kind, loaded);
        for (int type : sourceTypes)
            readSongs(m_database, type, loaded);
    }
    // Must run before the merge: it sets loaded.named, from which takeLoaded decides which texts
    // still have to come from the caches.
    nameLoaded(loaded);
    takeLoaded(loaded, match, true);
}

// Reads what LoadAll reads, but from the connection passed in and into the given result only; the
// model changes when that result goes through takeLoaded.
void CMusicDB::readLibrary(CADODatabase& db, CLoadedLibrary& into) {
    for (int kind = 0; kind < 6; ++kind)
        readLookup(db, kind, into);
    for (int type : {1, 2, 3, 4})
        readSongs(db, type, into);
}

void CMusicDB::readLookup(CADODatabase& db, int kind, CLoadedLibrary& into) {
    const LookupTable& table = kLookups[kind];
    CADORecordset rs(&db);
    if (!rs.OpenForward(table.sql)) return;
    // Emptied only once the query has opened: a failed open keeps every cached text.
    CLoadedLibrary::Rows& rows = into.lookups[kind].emplace();
    // Genres have two more columns than the other tables. The number must match the query, because
    // it is the step from one row to the next in the block.
    const std::size_t columns = kind == 3 ? 4 : 2;
    // The rows come in blocks read at once, not value by value.
    try {
        for (;;) {
            Variant block;
            std::size_t count = 0;
            // The bounds of a SAFEARRAY are stored in reverse, so rgsabound[1] is the first
            // dimension, the fields, and [0] the rows. A width other than expected ends the walk,
            // as the row positions below would be wrong.
            if (!rs.GetRowBlock(1024, block, count) || count == 0 ||
                block.parray->rgsabound[1].cElements != columns)
                break;
            talmo::com::SafeArrayAccess<VARIANT> values(block.parray);
            for (std::size_t r = 0; r < count; ++r) {
                // The first dimension varies fastest, so the values of one row lie side by side.
                // With four columns, row 2 starts at value 8.
                const VARIANT* row = &values[r * columns];
                std::int32_t id = 0, extra = 0;
                std::u16string text;
                if (!adovalue::toInt32(row[0], id) || !adovalue::toText(row[1], text, {})) continue;
                // The two extra genre numbers are not kept, but a row in which either does not
                // convert is skipped as a whole.
                if (kind == 3 &&
                    (!adovalue::toInt32(row[2], extra) || !adovalue::toInt32(row[3], extra)))
                    continue;
                if (table.trim) text = trimSpaces(text);
                rows.emplace_back(static_cast<std::uint32_t>(id), std::move(text));
            }
        }
    } catch (...) {
        // A broken walk ends the load; what was read stays.
    }
}

// Like the five loads after it, this replaces one cache and reads no song rows, and it does not
// match local and device songs.
void CMusicDB::LoadTitles() {
    loadNow({0}, {}, false);
}

void CMusicDB::LoadArtists() {
    loadNow({1}, {}, false);
}

void CMusicDB::LoadAlbums() {
    loadNow({2}, {}, false);
}

void CMusicDB::LoadGenres() {
    loadNow({3}, {}, false);
}

void CMusicDB::LoadFileMediaTypes() {
    loadNow({4}, {}, false);
}

void CMusicDB::LoadSourceTypes() {
    loadNow({5}, {}, false);
}

// Any type outside 1 to 4 does nothing. readSongs uses the type less one as an index, so the range
// must be checked before it.
void CMusicDB::LoadSongs(int sourceType) {
    if (sourceType >= 1 && sourceType <= 4) loadNow({}, {sourceType}, false);
}

// Fills a record from one row, either a BlockRow or a recordset. The order matters in places: the
// path is corrected before the file name is taken from it, and DRM is read before the codec is
// judged. On false the fields read so far are already set, so the caller must drop the row.
template <class Rows>
bool CMusicDB::readSong(Rows& rs, CSongItem& s, bool lookups, talmo::fs::NameLookup& files) {
    // lookups: a failed read ends the row; otherwise (the joined read of one song) reading goes
    // on.
    bool ok = true;
    // With lookups a failed read returns false and the callers leave at once. Without them it
    // returns true, so the remaining columns are still read and the final result is true even
    // though ok is false.
    auto need = [&](bool read) {
        if (!read) ok = false;
        return read || !lookups;
    };
    // The value goes through a local, so a failed read leaves the field as it was. The two readers
    // below do the same.
    auto u32 = [&](const char16_t* column, std::uint32_t& field) {
        std::uint32_t v = 0;
        if (rs.GetFieldValue(column, v)) {
            field = v;
            return true;
        }
        return need(false);
    };
    auto i32 = [&](const char16_t* column, std::int32_t& field) {
        std::int32_t v = 0;
        if (rs.GetFieldValue(column, v)) {
            field = v;
            return true;
        }
        return need(false);
    };
    auto text = [&](const char16_t* column, std::u16string& field) {
        std::u16string v;
        if (rs.GetFieldValue(column, v)) {
            field = std::move(v);
            return true;
        }
        return need(false);
    };
    // Lets the unsigned reader fill a signed field with the same bits, which the language allows
    // for the signed and unsigned forms of one type.
    auto asU32 = [](std::int32_t& f) -> std::uint32_t& {
        return reinterpret_cast<std::uint32_t&>(f);
    };
    // Skipped for the joined read, where GetSongInfoByID has already set these four identifiers
    // together with their texts.
    if (lookups &&
        (!u32(u"ArtistID", asU32(s.m_nArtistID)) || !u32(u"AlbumID", asU32(s.m_nAlbumID)) ||
         !u32(u"GenreID", asU32(s.m_nGenreID)) || !u32(u"TitleID", asU32(s.m_nTitleID))))
        return false;
    if (!u32(u"Year", asU32(s.m_nYear)) || !text(u"Comments", s.m_strComments) ||
        !text(u"TrackCredits", s.m_strTrackCredits) || !text(u"FilePath", s.m_strPath))
        return false;
    // This is the state of the disk at the time of reading. locate may also change the letters of
    // the name, and a file that is not found keeps its stored path.
    s.m_bFileExists = locate(files, s.m_strPath) ? 1 : 0;
    const std::size_t slash = s.m_strPath.rfind(u'\\');
    // "C:\Music\Song.MP3" gives "song.mp3"; a path without a backslash is taken whole.
    s.m_strFileName = talmo::toLowerCase(
        slash == std::u16string::npos ? s.m_strPath : s.m_strPath.substr(slash + 1));
    if (!u32(u"SourceTypeEnum", asU32(s.m_nSourceType))) return false;
    if (s.m_nSourceType == 6) s.m_nSourceType = 1;  // network songs are local songs here
    if (!u32(u"FileMediaTypeEnum", asU32(s.m_nFileMediaType))) return false;
    std::int32_t size = 0;
    if (!i32(u"TrackNumber", s.m_nTrackNumber) || !u32(u"BitRate", asU32(s.m_nBitRate)) ||
        !u32(u"SamplingRate", asU32(s.m_nSamplingRate)) ||
        !u32(u"NumberOfChannels", asU32(s.m_nChannels)) || !text(u"DRM", s.m_strDRM) ||
        !text(u"Duration", s.m_strDuration) || !u32(u"DurationSeconds", s.m_nDurationSeconds) ||
        !text(u"FileSize", s.m_strFileSize) || !i32(u"FileSizeBytes", size))
        return false;
    // The column is signed and the field is not. A negative size becomes 0 here instead of a value
    // above two billion.
    s.m_nFileSizeBytes = size < 0 ? 0 : static_cast<std::uint32_t>(size);
    if (!text(u"CodecType", s.m_strCodecType)) return false;
    mediaTypeFromCodec(s);
    if (!i32(u"ContentSourceFlag", s.m_nContentSourceFlag) ||
        !i32(u"AvailabilityFlag", s.m_nAvailabilityFlag) ||
        !u32(u"PlayCount", asU32(s.m_nPlayCount)) || !u32(u"MyRating", asU32(s.m_nRating)) ||
        !u32(u"LastPlayed", asU32(s.m_nLastPlayed)))
        return false;
    return ok || !lookups;
}

void CMusicDB::nameSong(CSongItem& s, bool lookups, bool sets) {
    // Without lookups this is 63 & ~15 = 48, only the media type and source type texts, since the
    // joined read has brought the other four from the database.
    nameRecord(s, lookups ? kAllTexts : kAllTexts & ~kTagTexts,
               [&](int kind, std::uint32_t id) { return cachedText(m_songs, kind, id); });
    // Only a library song's names enter the sets.
    if (sets && (lookups || s.m_nSourceType == 1))
        nameSets(s, m_songs.GetArtistNameSet(), m_songs.GetAlbumNameSet(),
                 m_songs.GetGenreNameSet());
}

void CMusicDB::nameLoaded(CLoadedLibrary& loaded) {
    // Each kind's rows by identifier; an identifier keeps its first text, as in the caches.
    using Entry = std::pair<std::uint32_t, const std::u16string*>;
    std::vector<Entry> texts[6];
    for (int kind = 0; kind < 6; ++kind) {
        if (!loaded.lookups[kind]) continue;
        // Set for a table that was read but held no rows, too. Its texts are then empty, not taken
        // from an older cache.
        loaded.named |= 1u << kind;
        std::vector<Entry>& index = texts[kind];
        index.reserve(loaded.lookups[kind]->size());
        // The index points at the texts inside loaded.lookups, so those rows must not move or
        // change until the records below are named.
        for (const auto& [id, text] : *loaded.lookups[kind])
            index.emplace_back(id, &text);
        // The sort must be stable, because unique keeps the first of equal identifiers. Rows (7,
        // A), (3, B), (7, C) sort to (3, B), (7, A), (7, C), and 7 keeps A.
        std::stable_sort(index.begin(), index.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
        index.erase(std::unique(index.begin(), index.end(),
                                [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                    index.end());
    }
    const auto text = [&](int kind, std::uint32_t id) {
        const std::vector<Entry>& index = texts[kind];
        auto it = std::lower_bound(index.begin(), index.end(), id,
                                   [](const Entry& e, std::uint32_t key) { return e.first < key; });
        // An identifier without a row gives an empty text.
        return it == index.end() || it->first != id ? std::u16string() : *it->second;
    };
    // The name sets are filled here only when artists, albums and genres were all read (bits 14).
    // Otherwise takeLoaded fills them, after it has added the missing texts.
    const bool names = (loaded.named & kNameTexts) == kNameTexts;
    for (int type : {1, 2, 3, 4})
        for (auto& song : loaded.songs[type - 1].records) {
            nameRecord(*song, loaded.named, text);
            if (type == 1 && names)
                nameSets(*song, loaded.names[0], loaded.names[1], loaded.names[2]);
        }
}

// sourceType must be 1 to 4. Type 1 also fetches rows of type 6, which readSong turns into type 1.
// If the query does not open, the part stays unopened and takeLoaded leaves the songs of that type
// alone.
void CMusicDB::readSongs(CADODatabase& db, int sourceType, CLoadedLibrary& into) {
    CLoadedLibrary::Songs& part = into.songs[sourceType - 1];
    CADORecordset rs(&db);
    // Read once forward: no copy of every row is held while the records are filled.
    part.opened = sourceType == 1
                      ? rs.OpenForward(std::u16string(kSongColumns) +
                                           u"WHERE (SourceTypeEnum = ? OR SourceTypeEnum = ?)",
                                       {Variant(LONG(1)), Variant(LONG(6))})
                      : rs.OpenForward(std::u16string(kSongColumns) + u"WHERE SourceTypeEnum = ?",
                                       {Variant(LONG(sourceType))});
    if (!part.opened) return;
    talmo::fs::NameLookup files;  // each folder resolved once for the whole walk
    // The rows come in blocks read at once, not value by value.
    const std::vector<std::u16string> names = rs.GetFieldNames();
    BlockRow row(names);
    for (;;) {
        Variant block;
        std::size_t count = 0;
        if (!rs.GetRowBlock(1024, block, count)) break;
        // A successful read of no rows is the proper end, and only this marks the part as whole.
        // Leaving the loop after a failed read or on a wrong width does not, so takeLoaded then
        // removes no player songs.
        if (count == 0) {
            part.whole = true;
            break;
        }
        if (block.parray->rgsabound[1].cElements != names.size()) break;
        talmo::com::SafeArrayAccess<VARIANT> values(block.parray);
        for (std::size_t r = 0; r < count; ++r) {
            row.at(&values[r * names.size()]);
            std::int32_t id = 0;
            if (!row.GetFieldValue(u"SongID", id)) continue;
            // Noted before the other columns are read. A song whose row exists but does not
            // convert therefore gives no record, yet is not taken for one that has gone.
            part.read.push_back(static_cast<std::uint32_t>(id));
            auto song = std::make_unique<CSongItem>();
            song->m_nSongID = id;
            if (readSong(row, *song, true, files)) part.records.push_back(std::move(song));
        }
    }
}

std::uint64_t CMusicDB::changeStamp() {
    // Counts the model's changes that did not come from loads, plus m_nWrites, which a synchronous
    // load raises by one. With 120 changes, 100 of them from loads, and 3 writes the stamp is 23.
    // A different stamp later means that something read before may be out of date.
    return m_songs.ChangeCount() - m_nModelChangesOfLoads + m_nWrites;
}

void CMusicDB::takeLoaded(CLoadedLibrary& loaded, bool match, bool synchronous) {
    std::lock_guard lock(m_criticalSection);
    // Taken before the first change, so that the difference at the end covers everything this
    // merge does to the model.
    const std::uint64_t modelChanges = m_songs.ChangeCount();
    for (int kind = 0; kind < 6; ++kind) {
        const std::optional<CLoadedLibrary::Rows>& rows = loaded.lookups[kind];
        // A kind that was not read, or whose query failed to open, keeps its cache; only a kind
        // that was read is emptied and filled again.
        if (!rows) continue;
        const LookupTable& table = kLookups[kind];
        (m_songs.*table.clear)();
        for (const auto& [id, text] : *rows)
            enterLookup(m_songs, kind, id, text);
    }
    // The texts the load did not read come from the caches kept; so do the names then.
    const unsigned cached = kAllTexts & ~loaded.named;
    const bool names = (loaded.named & kNameTexts) == kNameTexts;
    if (names)
        for (auto [set, read] : {std::pair{&m_songs.GetArtistNameSet(), &loaded.names[0]},
                                 std::pair{&m_songs.GetAlbumNameSet(), &loaded.names[1]},
                                 std::pair{&m_songs.GetGenreNameSet(), &loaded.names[2]}})
            set->merge(*read);
    for (int type : {1, 2, 3, 4}) {
        CLoadedLibrary::Songs& part = loaded.songs[type - 1];
        if (!part.opened) continue;
        ISongManager::SongMap& map = m_songs.GetSongMap();
        for (auto& song : part.records) {
            if (cached)
                nameRecord(*song, cached, [&](int kind, std::uint32_t id) {
                    return cachedText(m_songs, kind, id);
                });
            if (type == 1 && !names)
                nameSets(*song, m_songs.GetArtistNameSet(), m_songs.GetAlbumNameSet(),
                         m_songs.GetGenreNameSet());
            const auto id = static_cast<std::uint32_t>(song->m_nSongID);
            // lower_bound gives either the record itself or the place where it belongs, so the
            // insertion needs no second search. The map then owns the record.
            auto hint = map.lower_bound(id);
            if (hint == map.end() || hint->first != id) {
                map.emplace_hint(hint, id, std::move(song));
                continue;
            }
            // A held record is refreshed in place (list entries point at it); the fields a load
            // never writes stay its own, and so does the media type of a codec text not known.
            CSongItem& held = *hint->second;
            // The swap below exchanges whole records, so whatever must survive is first copied or
            // moved into the new one.
            song->m_nMatchedSongID = held.m_nMatchedSongID;
            song->m_strReserved1 = std::move(held.m_strReserved1);
            song->m_nReserved2 = held.m_nReserved2;
            song->m_strReserved3 = std::move(held.m_strReserved3);
            song->m_nReserved4 = held.m_nReserved4;
            song->m_nCDTrack = held.m_nCDTrack;
            // The type found by the load gives way to the held one, and the codec is then judged
            // again. A held type 5 stays 5 under an unknown codec text but becomes 0 under "mp3".
            song->m_nMediaType = held.m_nMediaType;
            mediaTypeFromCodec(*song);
            // The old values go with the load's record (freed where the load is).
            std::swap(held, *song);
        }
        // The player's songs are what the library holds of the player now: a song whose row
        // went (the player was read anew) is no partner for a comparison. Only a whole read
        // says so.
        if (type == 4 && part.whole) {
            // binary_search below needs the identifiers in order.
            std::sort(part.read.begin(), part.read.end());
            std::vector<std::uint32_t> gone;
            // Collected first, so that the map is not altered while it is walked.
            for (const auto& [id, song] : map)
                if (song && song->m_nSourceType == 4 &&
                    !std::binary_search(part.read.begin(), part.read.end(), id))
                    gone.push_back(id);
            if (!gone.empty()) m_songs.RemoveSongs(gone);
        }
    }
    // Runs after all types are merged, so both sides of the comparison are current, and before the
    // count below, so its changes are booked to the load.
    if (match) m_songs.MatchLocalAndDeviceSongs();
    // What this load changed is no change a load read before it missed; a load taken here and
    // now is newer than any read before it.
    m_nModelChangesOfLoads += m_songs.ChangeCount() - modelChanges;
    if (synchronous) ++m_nWrites;
}

// Reads source type 4 only and appends its songs to the list. Returns 0 when the query does not
// open; a walk that breaks later still returns 1 with the entries made so far.
int CMusicDB::GetSongsBySourceType(SongEntryList& list) {
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    if (!rs.Open(
            u"SELECT SongID, TitleID, ArtistID, AlbumID, GenreID, Year, Comments, TrackCredits, "
            u"FilePath, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, TrackNumber, BitRate, "
            u"SamplingRate, NumberOfChannels, DRM, Duration, DurationSeconds, FileSize, "
            u"CodecType, ContentSourceFlag, AvailabilityFlag, PlayCount, MyRating, LastPlayed "
            u"FROM Songs WHERE SourceTypeEnum = ?",
            {Variant(LONG(4))}))
        return 0;
    ISongManager::SongMap& map = m_songs.GetSongMap();
    talmo::fs::NameLookup files;  // each folder resolved once for the whole walk
    try {
        for (; !rs.IsEOF(); rs.MoveNext()) {
            std::int32_t id = 0;
            if (!rs.GetFieldValue(u"SongID", id)) continue;
            const auto key = static_cast<std::uint32_t>(id);
            auto it = map.find(key);
            std::unique_ptr<CSongItem> made;
            // A song already in the model is refreshed in place, which keeps pointers to it good.
            // A new one stays in made until its row has been read in full, so a failed row drops
            // it without entering the map.
            CSongItem* song =
                it != map.end() ? it->second.get() : (made = std::make_unique<CSongItem>()).get();
            song->m_nSongID = id;
            const bool read = readSong(rs, *song, true, files);
            nameSong(*song, true, false);
            if (!read) continue;
            // Moving the unique_ptr does not move the record, so song still points at it for the
            // list entry below.
            if (made) map.emplace(key, std::move(made));
            auto entry = std::make_unique<CSongListEntry>();
            entry->m_pSong = song;
            list.push_back(std::move(entry));
        }
    } catch (...) {
    }
    return 1;
}

// Gives the caller a record of its own, apart from the model's map. The result is null when the
// query does not open or finds no row, and the inner joins give no row for a song that lacks its
// title, artist, album, genre or source type row.
std::unique_ptr<CSongItem> CMusicDB::GetSongInfoByID(std::uint32_t songID) {
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    if (!rs.Open(
            u"SELECT Titles.TitleID, Titles.Title, Artists.ArtistID, Artists.Artist, "
            u"Albums.AlbumID, Albums.Album, Genres.GenreID, Genres.Genre, Songs.Year, "
            u"Songs.Comments, Songs.TrackCredits, Songs.FilePath, Songs.FileSizeBytes, "
            u"Songs.SourceTypeEnum, Songs.FileMediaTypeEnum, Songs.TrackNumber, Songs.BitRate, "
            u"Songs.SamplingRate, Songs.NumberOfChannels, Songs.DRM, Songs.Duration, "
            u"Songs.DurationSeconds, Songs.FileSize, Songs.CodecType, Songs.ContentSourceFlag, "
            u"Songs.AvailabilityFlag, Songs.PlayCount, Songs.MyRating, Songs.LastPlayed "
            u"FROM SourceTypes INNER JOIN (Titles INNER JOIN (Genres INNER JOIN (Artists INNER "
            u"JOIN (Albums INNER JOIN Songs ON Albums.AlbumID = Songs.AlbumID) ON "
            u"Artists.ArtistID = Songs.ArtistID) ON Genres.GenreID = Songs.GenreID) ON "
            u"Titles.TitleID = Songs.TitleID) ON SourceTypes.SourceTypeEnum = "
            u"Songs.SourceTypeEnum WHERE (Songs.SongID = ?)",
            {Variant(LONG(static_cast<std::int32_t>(songID)))}))
        return nullptr;
    std::unique_ptr<CSongItem> song;
    try {
        if (rs.IsEOF()) return nullptr;
        song = std::make_unique<CSongItem>();
        song->m_nSongID = static_cast<std::int32_t>(songID);
        std::int32_t id = 0;
        std::u16string text;
        // Leaves the identifier and text in id and text as well, for the Add call after it. Both
        // are cleared first, so a failed read gives 0 and an empty text, not the values of the
        // previous pair.
        auto pair = [&](const char16_t* idColumn, const char16_t* textColumn, std::int32_t& idField,
                        std::u16string& textField) {
            id = 0;
            text.clear();
            rs.GetFieldValue(idColumn, id);
            rs.GetFieldValue(textColumn, text);
            idField = id;
            textField = text;
        };
        pair(u"TitleID", u"Title", song->m_nTitleID, song->m_strTitle);
        // Each Add must directly follow its own pair call, because the next one overwrites id and
        // text.
        m_songs.AddTitle(static_cast<std::uint32_t>(id), text, 1);
        pair(u"ArtistID", u"Artist", song->m_nArtistID, song->m_strArtist);
        m_songs.AddArtist(static_cast<std::uint32_t>(id), text);
        pair(u"AlbumID", u"Album", song->m_nAlbumID, song->m_strAlbum);
        m_songs.AddAlbum(static_cast<std::uint32_t>(id), text);
        pair(u"GenreID", u"Genre", song->m_nGenreID, song->m_strGenre);
        m_songs.AddGenre(static_cast<std::uint32_t>(id), text);
        talmo::fs::NameLookup files;
        readSong(rs, *song, false, files);
        nameSong(*song, false, true);
    } catch (...) {
    }
    return song;
}

// ---- Searches
// ---------------------------------------------------------------------------------------

int CMusicDB::search(const char16_t* table, const char16_t* idColumn, const char16_t* nameColumn,
                     const std::u16string& text, SongEntryList& list, int mode) {
    shellhost::WaitCursor wait;
    const std::u16string t(table), id(idColumn), name(nameColumn);
    // Table and column names become part of the statement and must be fixed names; the searched
    // text is always a parameter. The condition is finished below: an empty text finds every
    // non-empty name, mode 1 a name containing the text, any other mode the equal name. The bound
    // 2 leaves only source types below 2.
    std::u16string sql = u"SELECT DISTINCT Songs.SongID FROM Songs INNER JOIN " + t + u" ON " + t +
                         u"." + id + u" = Songs." + id + u" WHERE SourceTypeEnum < ? AND " + t +
                         u"." + name;
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    bool opened;
    // Read once forward: the keys go straight into the list.
    if (text.empty())
        opened = rs.OpenForward(sql + u" <> ?", {Variant(LONG(2)), Variant(u"")});
    else if (mode == 1)  // "%" and "_" in the text stay wildcards, as they always were
        opened = rs.OpenForward(sql + u" LIKE ?", {Variant(LONG(2)), Variant(u"%" + text + u"%")});
    else
        opened = rs.OpenForward(sql + u" = ?", {Variant(LONG(2)), Variant(text)});
    if (!opened) return 0;
    // The one column of every row in one read.
    std::vector<std::int32_t> songIDs;
    // All identifiers are read before the list is touched, so on failure it is as the caller
    // passed it. No match at all is a success and returns 1.
    if (!rs.GetColumnValues(0, songIDs)) return 0;
    list.reserve(list.size() + songIDs.size());
    for (std::int32_t songID : songIDs) {
        auto entry = std::make_unique<CSongListEntry>();
        entry->m_pSong = m_songs.GetSongItemByID(static_cast<std::uint32_t>(songID));
        list.push_back(std::move(entry));
    }
    return 1;
}

int CMusicDB::SearchByArtist(const std::u16string& text, SongEntryList& list, int mode) {
    return search(u"Artists", u"ArtistID", u"Artist", text, list, mode);
}

int CMusicDB::SearchByAlbum(const std::u16string& text, SongEntryList& list, int mode) {
    return search(u"Albums", u"AlbumID", u"Album", text, list, mode);
}

int CMusicDB::SearchByGenre(const std::u16string& text, SongEntryList& list, int mode) {
    return search(u"Genres", u"GenreID", u"Genre", text, list, mode);
}

// The statement must deliver a column SongID; rows without a readable one add nothing, so a
// statement lacking it returns 1 with no entries. Only a statement that does not open returns 0.
// Entries are appended, and those made before a broken walk stay.
int CMusicDB::GetSongIDsBySQL(const std::u16string& statement, SongEntryList& list) {
    shellhost::WaitCursor wait;
    std::lock_guard lock(m_criticalSection);
    CADORecordset rs(&m_database);
    // The layer opens a single statement that only reads; anything else fails here.
    if (!rs.Open(statement, {})) return 0;
    try {
        for (; !rs.IsEOF(); rs.MoveNext()) {
            std::int32_t songID = 0;
            if (!rs.GetFieldValue(u"SongID", songID)) continue;
            auto entry = std::make_unique<CSongListEntry>();
            entry->m_pSong = m_songs.GetSongItemByID(static_cast<std::uint32_t>(songID));
            list.push_back(std::move(entry));
        }
    } catch (...) {
    }
    return 1;
}
