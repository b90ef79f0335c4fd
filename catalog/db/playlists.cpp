// Playlists and slideshows: creating and refilling playlists, appending, reordering and removing
// their songs, renaming and locating playlists and slideshows, and listing file paths.
#include <memory>
#include <mutex>

#include "operations_internal.h"

using catalogops::Transaction;
using talmo::com::Variant;

namespace {

// Holds the object's lock when asked to.
class OptionalLock {
  public:
    OptionalLock(FairRecursiveMutex& m, bool take) : m_(take ? &m : nullptr) {
        if (m_) m_->lock();
    }
    ~OptionalLock() {
        if (m_) m_->unlock();
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

  private:
    FairRecursiveMutex* m_;
};

}  // namespace

// ---- Adding
// --------------------------------------------------------------------------------------

HRESULT PCDatabaseUtils::addPlaylistItem(std::int32_t playlistID, std::int32_t songID,
                                         std::int32_t* itemID, bool takeLock) {
    OptionalLock l(lock(), takeLock);
    if (itemID) *itemID = 0;
    std::int32_t playlists = 0, songs = 0;
    if (FAILED(countFromLongField(u"Playlists", u"PlaylistID", playlistID, playlists)) ||
        playlists < 1 || FAILED(countFromLongField(u"Songs", u"SongID", songID, songs)) ||
        songs < 1) {
        return E_FAIL;
    }
    std::int32_t lastOrder = 0;
    try {
        _RecordsetPtr rs = catalogops::select(
            *this, u"SELECT MAX(SongOrder) FROM PlaylistItems WHERE PlaylistItems.PlaylistID = ?",
            {Variant(LONG(playlistID))});
        if (!rs->GetEndOfFile()) {
            catalogops::asLong(rs->GetFields()->GetItem(Variant(LONG(0)))->GetValue(), lastOrder);
        }
        rs->Close();
    } catch (...) {
        return catalogops::caught(*this);
    }
    Transaction t(*this);
    if (FAILED(t.began())) return t.began();
    auto b = std::make_unique<PlaylistItemsRowBinding>();
    RowOps<PlaylistItemsRow>::clear(b->row);
    RowOps<PlaylistItemsRow>::setLong(b->row, 0, 0);
    RowOps<PlaylistItemsRow>::setLong(b->row, 1, playlistID);
    RowOps<PlaylistItemsRow>::setLong(b->row, 2, songID);
    RowOps<PlaylistItemsRow>::setLong(b->row, 3, lastOrder + 1);
    HRESULT hr = insertRecord(u"PlaylistItems", b.get());
    if (FAILED(hr)) return hr;
    hr = t.commit();
    if (FAILED(hr)) return hr;
    if (itemID) *itemID = b->row.PlaylistItemID;
    return S_OK;
}

HRESULT PCDatabaseUtils::findPlaylist(const std::u16string& name, std::int32_t sourceType,
                                      std::int32_t& playlistID) {
    playlistID = 0;
    try {
        _RecordsetPtr rs =
            sourceType == -1
                ? catalogops::select(*this,
                                     u"SELECT PlaylistID FROM Playlists WHERE "
                                     u"Playlists.PlaylistName = ? AND "
                                     u"Playlists.PlaylistSourceTypeEnum IS NULL ORDER BY "
                                     u"PlaylistID",
                                     {Variant(name)})
                : catalogops::select(*this,
                                     u"SELECT PlaylistID FROM Playlists WHERE "
                                     u"Playlists.PlaylistName = ? AND "
                                     u"Playlists.PlaylistSourceTypeEnum = ? ORDER BY PlaylistID",
                                     {Variant(name), Variant(LONG(sourceType))});
        bool found =
            !rs->GetEndOfFile() &&
            catalogops::asLong(rs->GetFields()->GetItem(Variant(LONG(0)))->GetValue(), playlistID);
        rs->Close();
        return found ? S_OK : S_FALSE;
    } catch (...) {
        return catalogops::caught(*this);
    }
}

HRESULT PCDatabaseUtils::addPlaylist(PCPlaylistRecord* record, std::int32_t* playlistID,
                                     bool takeLock) {
    if (!record) return E_FAIL;
    OptionalLock l(lock(), takeLock);
    if (playlistID) *playlistID = 0;
    std::int32_t key = 0;
    HRESULT written;
    {
        Transaction t(*this);
        if (FAILED(t.began())) return t.began();
        std::int32_t existing = 0;
        HRESULT found =
            findPlaylist(record->getPlaylistName(), record->getPlaylistSourceTypeEnum(), existing);
        if (FAILED(found)) return E_FAIL;
        auto b = std::make_unique<PlaylistsRowBinding>();
        b->row = *record->getBuffer();
        if (found == S_OK) {
            // The same playlist again (a crawl meets its file once more): its row takes the
            // record's values and its songs are replaced by the record's.
            written = updateRecord(u"Playlists", b.get(), makeWhereClause(u"PlaylistID", existing));
            if (SUCCEEDED(written)) written = deleteItemsOfPlaylist(existing);
            key = existing;
        } else {
            written = insertRecord(u"Playlists", b.get());
            key = b->row.PlaylistID;
        }
        if (FAILED(written)) return written;
        HRESULT hr = t.commit();
        if (FAILED(hr)) return hr;
    }
    if (playlistID) *playlistID = key;
    record->setPlaylistID(key);
    std::vector<std::int32_t> items;
    for (std::int32_t song : record->getSongIDs()) {
        std::int32_t item = 0;
        if (SUCCEEDED(addPlaylistItem(key, song, &item, false))) items.push_back(item);
    }
    record->setPlaylistItemIDs(items);
    return written;
}

HRESULT PCDatabaseUtils::addSlideShow(PCSlideShowRecord* record, std::int32_t* slideShowID,
                                      bool takeLock) {
    if (!record) return E_FAIL;
    OptionalLock l(lock(), takeLock);
    if (slideShowID) *slideShowID = 0;
    Transaction t(*this);
    if (FAILED(t.began())) return t.began();
    std::int32_t found = 0;
    std::int32_t key = 0;
    if (SUCCEEDED(getPKFromStrField(u"SlideShows", u"SlideShowFilePath",
                                    record->getSlideShowFilePath(), u"SlideShowID", found))) {
        // A slideshow document already listed keeps its row; its key is handed back.
        key = found;
    } else {
        auto b = std::make_unique<SlideShowsRowBinding>();
        b->row = *record->getBuffer();
        HRESULT hr = insertRecord(u"SlideShows", b.get());
        if (FAILED(hr)) return hr;
        key = b->row.SlideShowID;
    }
    HRESULT hr = t.commit();
    if (FAILED(hr)) return hr;
    if (slideShowID) *slideShowID = key;
    record->setSlideShowID(key);
    return S_OK;
}

// ---- Deleting
// ------------------------------------------------------------------------------------

HRESULT PCDatabaseUtils::deletePlaylistItem(std::int32_t itemID) {
    return deleteRecord(u"PlaylistItems", u"PlaylistItemID", itemID);
}

HRESULT PCDatabaseUtils::deleteItemsOfPlaylist(std::int32_t playlistID) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        catalogops::execute(*this, u"DELETE FROM PlaylistItems WHERE PlaylistItems.PlaylistID = ?",
                            {Variant(LONG(playlistID))});
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deletePlaylist(std::int32_t playlistID) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    HRESULT hr = deleteItemsOfPlaylist(playlistID);
    if (FAILED(hr)) return hr;
    hr = deleteRecord(u"Playlists", u"PlaylistID", playlistID);
    if (FAILED(hr)) return hr;
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

HRESULT PCDatabaseUtils::deleteSlideShow(std::int32_t slideShowID) {
    return deleteRecord(u"SlideShows", u"SlideShowID", slideShowID);
}

// ---- Changing
// ------------------------------------------------------------------------------------

HRESULT PCDatabaseUtils::renamePlaylist(std::int32_t playlistID, const std::u16string& name) {
    double now = getCurrentTime();
    return updateColumns(u"Playlists", u"PlaylistID", playlistID,
                         {{u"PlaylistName", Variant(name)}, {u"LastUpdated", dateValue(now)}});
}

HRESULT PCDatabaseUtils::setPlaylistExternalLocation(std::int32_t playlistID,
                                                     const std::u16string& location) {
    double now = getCurrentTime();
    return updateColumns(
        u"Playlists", u"PlaylistID", playlistID,
        {{u"ExternalLocation", Variant(location)}, {u"LastUpdated", dateValue(now)}});
}

HRESULT PCDatabaseUtils::setPlaylistLastUpdated(std::int32_t playlistID, double date) {
    return updateColumns(u"Playlists", u"PlaylistID", playlistID,
                         {{u"LastUpdated", dateValue(date)}});
}

HRESULT PCDatabaseUtils::renameSlideShow(std::int32_t slideShowID, const std::u16string& name) {
    return updateColumns(u"SlideShows", u"SlideShowID", slideShowID,
                         {{u"SlideShowName", Variant(name)}});
}

HRESULT PCDatabaseUtils::setSlideShowFilePath(std::int32_t slideShowID,
                                              const std::u16string& path) {
    return updateColumns(u"SlideShows", u"SlideShowID", slideShowID,
                         {{u"SlideShowFilePath", Variant(path)}});
}

Variant PCDatabaseUtils::dateValue(double date) {
    Variant v;
    v.vt = VT_DATE;
    v.date = date;
    return v;
}

HRESULT PCDatabaseUtils::reorderPlaylist(std::int32_t playlistID,
                                         std::vector<std::int32_t> songIDs) {
    std::lock_guard g(lock());
    Transaction t(*this);
    if (FAILED(t.began())) return E_FAIL;
    try {
        _RecordsetPtr rs = catalogops::select(
            *this,
            u"SELECT PlaylistItemID, PlaylistID, SongOrder, SongID FROM PlaylistItems WHERE "
            u"PlaylistItems.PlaylistID = ? ORDER BY SongOrder, PlaylistItemID",
            {Variant(LONG(playlistID))});
        auto rows = catalogops::allRows(rs.get());
        rs->Close();
        if (rows.size() != songIDs.size()) return E_FAIL;
        // Every item takes the place of one entry of the list: the first entry of its song that
        // no earlier item took, so that a song listed twice keeps two places.
        std::vector<bool> taken(songIDs.size(), false);
        std::vector<std::pair<std::int32_t, std::int32_t>> orders;  // item, order
        for (auto& row : rows) {
            std::int32_t item = 0, song = 0;
            if (!catalogops::asLong(row[0], item) || !catalogops::asLong(row[3], song)) {
                return E_FAIL;
            }
            std::size_t i = 0;
            while (i < songIDs.size() && (taken[i] || songIDs[i] != song))
                ++i;
            if (i == songIDs.size()) return E_INVALIDARG;  // the list names other songs
            taken[i] = true;
            orders.emplace_back(item, static_cast<std::int32_t>(i + 1));
        }
        for (const auto& [item, order] : orders) {
            catalogops::execute(*this,
                                u"UPDATE PlaylistItems SET SongOrder = ? WHERE PlaylistItemID = ?",
                                {Variant(LONG(order)), Variant(LONG(item))});
        }
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
    // The playlist's time of change moves only with a reorder that took place.
    if (FAILED(setPlaylistLastUpdated(playlistID, getCurrentTime()))) return E_FAIL;
    return SUCCEEDED(t.commit()) ? S_OK : E_FAIL;
}

// ---- Listing
// -------------------------------------------------------------------------------------

HRESULT PCDatabaseUtils::getPlaylistFilePaths(std::int32_t playlistID,
                                              std::vector<std::u16string>& paths) {
    std::lock_guard g(lock());
    try {
        _RecordsetPtr rs = catalogops::select(
            *this,
            u"SELECT FilePath, PlaylistID FROM PlaylistItems, Songs WHERE PlaylistItems.SongID "
            u"= Songs.SongID AND PlaylistItems.PlaylistID = ? ORDER BY PlaylistItems.SongOrder, "
            u"PlaylistItems.PlaylistItemID",
            {Variant(LONG(playlistID))});
        for (auto& row : catalogops::allRows(rs.get())) {
            std::int32_t id = 0;
            if (!catalogops::asLong(row[1], id)) return E_FAIL;
            std::u16string path;
            if (catalogops::asText(row[0], path)) paths.push_back(std::move(path));
        }
        rs->Close();
        return S_OK;
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::getLocalSongFilePaths(std::vector<std::u16string>& paths) {
    std::lock_guard g(lock());
    try {
        _RecordsetPtr rs =
            catalogops::select(*this, u"SELECT FilePath FROM Songs WHERE Songs.SourceTypeEnum = ?",
                               {Variant(LONG(1))});
        for (auto& row : catalogops::allRows(rs.get())) {
            std::u16string path;
            if (!catalogops::asText(row[0], path)) return E_FAIL;
            paths.push_back(std::move(path));
        }
        rs->Close();
        return S_OK;
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
}
