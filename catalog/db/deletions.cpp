// Deleting rows: one row of any table by its key, songs with their playlist entries and the
// artist, album, genre and title rows that no other song uses, pictures, and the songs,
// pictures, playlists and slideshows that a condition selects.
//
// A deletion by condition first selects the keys with a statement that only reads (a client's
// own condition text is never placed inside a statement that writes), then deletes by those keys
// in one transaction: all of the selected rows go, or none.
#include <algorithm>
#include <mutex>
#include <set>

#include "common/registry_utils.h"
#include "operations_internal.h"

using catalogops::Transaction;
using talmo::com::Variant;

namespace {

struct SongKeys {
    std::int32_t song, artist, album, genre, title;
};

// The keys of the songs that a condition selects; false when a lookup key of one of them does
// not read as a whole number (a null key). Throws ComError.
bool selectSongKeys(PCDatabaseUtils& db, const PCCondition& c, std::vector<SongKeys>& out) {
    _RecordsetPtr rs = catalogops::select(
        db, u"SELECT SongID, ArtistID, AlbumID, GenreID, TitleID FROM Songs WHERE " + c.sql(),
        c.params());
    for (auto& row : catalogops::allRows(rs.get())) {
        SongKeys k{};
        if (row.size() < 5 || !catalogops::asLong(row[0], k.song) ||
            !catalogops::asLong(row[1], k.artist) || !catalogops::asLong(row[2], k.album) ||
            !catalogops::asLong(row[3], k.genre) || !catalogops::asLong(row[4], k.title)) {
            rs->Close();
            return false;
        }
        out.push_back(k);
    }
    rs->Close();
    return true;
}

// The keys of one column of the rows that a condition selects. Throws ComError; false when a
// key does not read as a whole number.
bool selectKeys(PCDatabaseUtils& db, const char16_t* keyColumn, const char16_t* table,
                const PCCondition& c, std::vector<std::int32_t>& out) {
    _RecordsetPtr rs = catalogops::select(
        db, std::u16string(u"SELECT ") + keyColumn + u" FROM " + table + u" WHERE " + c.sql(),
        c.params());
    bool ok = true;
    for (auto& row : catalogops::allRows(rs.get())) {
        std::int32_t k = 0;
        if (row.empty() || !catalogops::asLong(row[0], k)) {
            ok = false;
            break;
        }
        out.push_back(k);
    }
    rs->Close();
    return ok;
}

// Deletes the rows of a lookup table among `keys` that no song refers to any more.
void deleteOrphans(PCDatabaseUtils& db, const char16_t* table, const char16_t* keyColumn,
                   std::vector<std::int32_t> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    constexpr std::size_t kBatch = 200;
    for (std::size_t at = 0; at < keys.size(); at += kBatch) {
        std::size_t n = std::min(kBatch, keys.size() - at);
        std::u16string sql =
            std::u16string(u"DELETE FROM ") + table + u" WHERE " + keyColumn + u" IN (";
        std::vector<Variant> params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? u", ?" : u"?";
            params.emplace_back(LONG(keys[at + i]));
        }
        sql += std::u16string(u") AND NOT EXISTS (SELECT 1 FROM Songs WHERE Songs.") + keyColumn +
               u" = " + table + u"." + keyColumn + u")";
        catalogops::execute(db, sql, params);
    }
}

}  // namespace

HRESULT PCDatabaseUtils::deleteSongRows(const std::vector<std::int32_t>& songIDs,
                                        const std::vector<std::int32_t>& artists,
                                        const std::vector<std::int32_t>& albums,
                                        const std::vector<std::int32_t>& genres,
                                        const std::vector<std::int32_t>& titles) {
    catalogops::deleteKeys(*this, u"PlaylistItems", u"SongID", songIDs);
    catalogops::deleteKeys(*this, u"Songs", u"SongID", songIDs);
    deleteOrphans(*this, u"Genres", u"GenreID", genres);
    deleteOrphans(*this, u"Artists", u"ArtistID", artists);
    deleteOrphans(*this, u"Albums", u"AlbumID", albums);
    deleteOrphans(*this, u"Titles", u"TitleID", titles);
    return S_OK;
}

HRESULT PCDatabaseUtils::deleteRecord(const char16_t* table, const char16_t* keyColumn,
                                      std::int32_t key) {
    // Names reach SQL only when they name a table of the schema and one of its columns.
    const TableDef* t = table ? findTable(table) : nullptr;
    int column = t && keyColumn ? findColumn(*t, keyColumn) : -1;
    if (column < 0) return E_FAIL;
    std::lock_guard g(lock());
    Transaction tr(*this);
    if (FAILED(tr.began())) return E_FAIL;
    try {
        std::u16string name = t->name;
        std::u16string col = t->columns[column].name;
        catalogops::execute(*this,
                            u"DELETE FROM " + name + u" WHERE " + name + u"." + col + u" = ?",
                            {Variant(LONG(key))});
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(tr.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteArtist(std::int32_t artistID) {
    return deleteRecord(u"Artists", u"ArtistID", artistID);
}
HRESULT PCDatabaseUtils::deleteAlbum(std::int32_t albumID) {
    return deleteRecord(u"Albums", u"AlbumID", albumID);
}
HRESULT PCDatabaseUtils::deleteGenre(std::int32_t genreID) {
    return deleteRecord(u"Genres", u"GenreID", genreID);
}
HRESULT PCDatabaseUtils::deleteTitle(std::int32_t titleID) {
    return deleteRecord(u"Titles", u"TitleID", titleID);
}

HRESULT PCDatabaseUtils::deleteSongFromPlaylists(std::int32_t songID) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        catalogops::execute(*this, u"DELETE FROM PlaylistItems WHERE PlaylistItems.SongID = ?",
                            {Variant(LONG(songID))});
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteSong(std::int32_t songID) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        std::vector<SongKeys> keys;
        if (!selectSongKeys(*this, PCCondition::songWithKey(songID), keys)) {
            return E_FAIL;  // a null lookup key: nothing is deleted, playlist entries included
        }
        if (keys.empty()) {
            // No such song: stray playlist entries of the key go.
            catalogops::deleteKeys(*this, u"PlaylistItems", u"SongID", {songID});
            return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
        }
        // While genres carry their equaliser links (GenreEQLink), a single deletion keeps the
        // genre rows.
        DWORD genreLinks = 0;
        {
            PCRegistryUtils settings;
            settings.getGenreEQLink(genreLinks);
        }
        const SongKeys& k = keys.front();
        std::vector<std::int32_t> genres;
        if (!genreLinks) genres.push_back(k.genre);
        deleteSongRows({k.song}, {k.artist}, {k.album}, genres, {k.title});
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteImage(std::int32_t imageID) {
    return deleteRecord(u"Images", u"ImageID", imageID);
}

HRESULT PCDatabaseUtils::deleteSongsWhere(const PCCondition& condition) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        std::vector<SongKeys> keys;
        if (!selectSongKeys(*this, condition, keys)) return E_FAIL;
        if (!keys.empty()) {
            std::vector<std::int32_t> songs, artists, albums, genres, titles;
            for (const SongKeys& k : keys) {
                songs.push_back(k.song);
                artists.push_back(k.artist);
                albums.push_back(k.album);
                genres.push_back(k.genre);
                titles.push_back(k.title);
            }
            // A deletion by condition removes orphaned genres whatever GenreEQLink says.
            deleteSongRows(songs, artists, albums, genres, titles);
        }
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteSongsWhere(const std::u16string& condition) {
    return deleteSongsWhere(PCCondition::clientText(condition));
}

HRESULT PCDatabaseUtils::deleteImagesWhere(const PCCondition& condition) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        std::vector<std::int32_t> keys;
        if (!selectKeys(*this, u"ImageID", u"Images", condition, keys)) return E_FAIL;
        catalogops::deleteKeys(*this, u"Images", u"ImageID", keys);
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteImagesWhere(const std::u16string& condition) {
    return deleteImagesWhere(PCCondition::clientText(condition));
}

HRESULT PCDatabaseUtils::deletePlaylistsWhere(const PCCondition& condition) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        std::vector<std::int32_t> keys;
        if (!selectKeys(*this, u"PlaylistID", u"Playlists", condition, keys)) return E_FAIL;
        // A playlist that cannot be deleted is passed over.
        for (std::int32_t k : keys)
            deletePlaylist(k);
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deletePlaylistsWhere(const std::u16string& condition) {
    return deletePlaylistsWhere(PCCondition::clientText(condition));
}

HRESULT PCDatabaseUtils::deleteSlideShowsWhere(const PCCondition& condition) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        std::vector<std::int32_t> keys;
        if (!selectKeys(*this, u"SlideShowID", u"SlideShows", condition, keys)) return E_FAIL;
        for (std::int32_t k : keys)
            deleteSlideShow(k);
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteSlideShowsWhere(const std::u16string& condition) {
    return deleteSlideShowsWhere(PCCondition::clientText(condition));
}

HRESULT PCDatabaseUtils::getSongIDsWhere(const PCCondition& condition,
                                         std::vector<std::int32_t>& songIDs) {
    std::lock_guard g(lock());
    try {
        return selectKeys(*this, u"SongID", u"Songs", condition, songIDs) ? S_OK : E_FAIL;
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::getSongIDsWhere(const std::u16string& condition,
                                         std::vector<std::int32_t>& songIDs) {
    return getSongIDsWhere(PCCondition::clientText(condition), songIDs);
}

HRESULT PCDatabaseUtils::getImageIDsWhere(const PCCondition& condition,
                                          std::vector<std::int32_t>& imageIDs) {
    std::lock_guard g(lock());
    try {
        return selectKeys(*this, u"ImageID", u"Images", condition, imageIDs) ? S_OK : E_FAIL;
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::getImageIDsWhere(const std::u16string& condition,
                                          std::vector<std::int32_t>& imageIDs) {
    return getImageIDsWhere(PCCondition::clientText(condition), imageIDs);
}
