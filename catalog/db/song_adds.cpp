// Adding and reading one song or one picture: the get-or-add operations of the artist, album,
// title and genre rows, the host of a source type, and the Songs and Images row writers.
#include <memory>
#include <mutex>

#include "common/registry_utils.h"
#include "operations_internal.h"

using catalogops::Transaction;
using talmo::com::Variant;

namespace {

// Get-or-add of a text row of Artists, Albums or Titles. An empty text is stored as a zero-length
// text (not as a null), so that the next lookup of the empty text finds the same row.
template <class Binding>
HRESULT getOrAddText(PCDatabaseUtils& db, const char16_t* table, const char16_t* column,
                     const char16_t* keyColumn, std::u16string_view text, std::int32_t& key) {
    using Row = decltype(Binding::row);
    key = 0;
    std::int32_t found = 0;
    if (SUCCEEDED(db.getPKFromStrField(table, column, text, keyColumn, found))) {
        key = found;
        return S_OK;
    }
    auto b = std::make_unique<Binding>();
    RowOps<Row>::clear(b->row);
    RowOps<Row>::setLong(b->row, 0, 0);
    std::u16string t(text);
    RowOps<Row>::setString(b->row, 1, t.c_str());
    b->row.status[1] = 0;
    HRESULT hr = db.insertRecord(table, b.get());
    if (SUCCEEDED(hr)) key = RowOps<Row>::getLong(b->row, 0);
    return hr;
}

}  // namespace

HRESULT PCDatabaseUtils::getOrAddArtist(std::u16string_view text, std::int32_t& artistID) {
    return getOrAddText<ArtistsRowBinding>(*this, u"Artists", u"Artist", u"ArtistID", text,
                                           artistID);
}

HRESULT PCDatabaseUtils::getOrAddAlbum(std::u16string_view text, std::int32_t& albumID) {
    return getOrAddText<AlbumsRowBinding>(*this, u"Albums", u"Album", u"AlbumID", text, albumID);
}

HRESULT PCDatabaseUtils::getOrAddTitle(std::u16string_view text, std::int32_t& titleID) {
    return getOrAddText<TitlesRowBinding>(*this, u"Titles", u"Title", u"TitleID", text, titleID);
}

HRESULT PCDatabaseUtils::newGenrePreset(std::int32_t& presetKey) {
    presetKey = -1;
    DWORD linkRequired = 0, number = 0;
    {
        PCRegistryUtils settings;
        settings.getGenreEQLink(linkRequired);
        settings.getDefaultGenreEQLink(number);
    }
    // Without a default preset number a new genre links to no preset (a null key: the foreign
    // key refuses key 0), unless the settings demand a link.
    std::int32_t key = 0;
    if (number != 0 && SUCCEEDED(getPKFromLongField(u"EqualizerSettings", u"EqualizerSettingEnum",
                                                    static_cast<std::int32_t>(number),
                                                    u"EqualizerSettingID", key))) {
        presetKey = key;
        return S_OK;
    }
    return linkRequired ? E_FAIL : S_OK;
}

HRESULT PCDatabaseUtils::getOrAddGenre(std::u16string_view text, std::int32_t& genreID) {
    genreID = 0;
    std::int32_t found = 0;
    if (SUCCEEDED(getPKFromStrField(u"Genres", u"Genre", text, u"GenreID", found))) {
        genreID = found;
        return S_OK;
    }
    std::int32_t preset = -1;
    if (FAILED(newGenrePreset(preset))) return E_FAIL;
    auto b = std::make_unique<GenresRowBinding>();
    RowOps<GenresRow>::clear(b->row);
    RowOps<GenresRow>::setLong(b->row, 0, 0);
    std::u16string t(text);
    RowOps<GenresRow>::setString(b->row, 1, t.c_str());
    b->row.status[1] = 0;
    RowOps<GenresRow>::setLong(b->row, 2, 0);
    RowOps<GenresRow>::setLong(b->row, 3, preset);  // -1: null, no preset
    HRESULT hr = insertRecord(u"Genres", b.get());
    if (SUCCEEDED(hr)) genreID = b->row.GenreID;
    return hr;
}

HRESULT PCDatabaseUtils::resolveSongLookups(PCSongRecord* record) {
    if (!record) return E_FAIL;
    std::int32_t artist = 0, album = 0, title = 0, genre = 0;
    HRESULT hr = getOrAddArtist(record->getArtist(), artist);
    if (SUCCEEDED(hr)) hr = getOrAddAlbum(record->getAlbum(), album);
    if (SUCCEEDED(hr)) hr = getOrAddTitle(record->getTitle(), title);
    if (SUCCEEDED(hr)) hr = getOrAddGenre(record->getGenre(), genre);
    if (FAILED(hr)) return hr;
    record->setArtistID(artist);
    record->setAlbumID(album);
    record->setGenreID(genre);
    record->setTitleID(title);
    return S_OK;
}

HRESULT PCDatabaseUtils::getHostDeviceID(std::int32_t sourceType, std::int32_t& hostDeviceID) {
    std::int32_t host = sourceType == 4 ? 2 : 1;
    return getPKFromLongField(u"HostDevices", u"HostDeviceEnum", host, u"HostDeviceID",
                              hostDeviceID);
}

void PCDatabaseUtils::prepareSongRow(SongsRow& row) {
    // The four order columns refuse nulls; a record that leaves them unset stores 0 in them.
    for (int n : {kSongArtistOrder, kSongAlbumOrder, kSongGenreOrder, kSongTitleOrder}) {
        if (RowOps<SongsRow>::isNull(row, n)) RowOps<SongsRow>::setLong(row, n, 0);
    }
}

HRESULT PCDatabaseUtils::storeSongRow(PCSongRecord* record) {
    if (!record) return E_FAIL;
    std::int32_t host = 0;
    if (FAILED(getHostDeviceID(record->getSourceTypeEnum(), host))) return E_FAIL;
    record->setHostDeviceID(host);
    std::u16string path = record->getFilePath();
    std::int32_t found = 0;
    bool matched = SUCCEEDED(getPKFromStrField(u"Songs", u"FilePath", path, u"SongID", found));
    if (matched) record->setSongID(found);

    auto b = std::make_unique<SongsRowBinding>();
    b->row = *record->getBuffer();
    prepareSongRow(b->row);
    HRESULT hr;
    if (!matched) {
        hr = insertRecord(u"Songs", b.get());
        if (SUCCEEDED(hr)) record->setSongID(b->row.SongID);
    } else {
        hr = updateRecord(u"Songs", b.get(), makeWhereClause(u"FilePath", path));
    }
    return hr;
}

HRESULT PCDatabaseUtils::storeImageRow(PCImageRecord* record) {
    if (!record) return E_FAIL;
    std::int32_t found = 0;
    if (SUCCEEDED(
            getPKFromStrField(u"Images", u"FilePath", record->getFilePath(), u"ImageID", found))) {
        // A picture already in the library keeps its row as it is.
        record->setImageID(found);
        return S_OK;
    }
    auto b = std::make_unique<ImagesRowBinding>();
    b->row = *record->getBuffer();
    HRESULT hr = insertRecord(u"Images", b.get());
    if (SUCCEEDED(hr)) record->setImageID(b->row.ImageID);
    return hr;
}

HRESULT PCDatabaseUtils::addSongRecord(PCSongRecord* record, std::int32_t* songID) {
    std::lock_guard g(lock());
    if (songID) *songID = 0;
    if (!record || !connection()) return E_FAIL;
    Transaction t(*this);
    if (FAILED(t.began())) return t.began();
    HRESULT hr = resolveSongLookups(record);
    if (FAILED(hr)) return hr;
    record->setSongID(0);
    hr = storeSongRow(record);
    if (FAILED(hr)) return hr;
    hr = t.commit();
    if (FAILED(hr)) return hr;
    if (songID) *songID = record->getSongID();
    return S_OK;
}

HRESULT PCDatabaseUtils::addImageRecord(PCImageRecord* record, std::int32_t* imageID) {
    std::lock_guard g(lock());
    if (imageID) *imageID = 0;
    if (!record || !connection()) return E_FAIL;
    Transaction t(*this);
    if (FAILED(t.began())) return t.began();
    record->setImageID(0);
    HRESULT hr = storeImageRow(record);
    if (FAILED(hr)) return hr;
    hr = t.commit();
    if (FAILED(hr)) return hr;
    if (imageID) *imageID = record->getImageID();
    return S_OK;
}

// ---- Reading
// -------------------------------------------------------------------------------------

HRESULT PCDatabaseUtils::getSongRecord(PCSongRecord* record, std::int32_t songID) {
    if (!record) return E_FAIL;
    std::lock_guard g(lock());
    try {
        _RecordsetPtr rs = catalogops::select(
            *this,
            u"SELECT Artist, Album, Genre, Title, Year, Comments, TrackCredits, CodecType, "
            u"TrackNotes, FileVolume, FilePath, FileSizeBytes, SourceTypeEnum, "
            u"FileMediaTypeEnum, TrackNumber, BitRate, VariableBitRate, SamplingRate, "
            u"SampleSize, DurationSeconds, NumberOfChannels, DRM, LastUpdated, "
            u"AvailabilityFlag, DeleteFlag, ExternalSongID, ContentSourceFlag, "
            u"TransferSessionFlag, HostDeviceID FROM Songs, Artists, Albums, Genres, Titles "
            u"WHERE Songs.SongID = ? AND Songs.ArtistID = Artists.ArtistID "
            u"AND Songs.AlbumID = Albums.AlbumID AND Songs.GenreID = Genres.GenreID "
            u"AND Songs.TitleID = Titles.TitleID",
            {Variant(LONG(songID))}, adOpenStatic);
        if (rs->GetEndOfFile()) {
            // No such song: the record stays as it was, and the caller learns that it does.
            rs->Close();
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        record->setSongID(songID);
        std::u16string s;
        std::int32_t n = 0;
        double d = 0;
        auto text = [&](const char* name, void (PCSongRecord::*set)(const char16_t*)) {
            if (SUCCEEDED(getStrField(rs.get(), name, s))) (record->*set)(s.c_str());
        };
        auto number = [&](const char* name, void (PCSongRecord::*set)(std::int32_t)) {
            if (SUCCEEDED(getLongField(rs.get(), name, n))) (record->*set)(n);
        };
        text("Artist", &PCSongRecord::setArtist);
        text("Album", &PCSongRecord::setAlbum);
        text("Genre", &PCSongRecord::setGenre);
        text("FilePath", &PCSongRecord::setFilePath);
        text("Title", &PCSongRecord::setTitle);
        number("BitRate", &PCSongRecord::setBitRate);
        number("VariableBitRate", &PCSongRecord::setVariableBitRate);
        number("SamplingRate", &PCSongRecord::setSamplingRate);
        number("SampleSize", &PCSongRecord::setSampleSize);
        number("SourceTypeEnum", &PCSongRecord::setSourceTypeEnum);
        text("CodecType", &PCSongRecord::setCodecType);
        number("FileMediaTypeEnum", &PCSongRecord::setFileMediaTypeEnum);
        number("TrackNumber", &PCSongRecord::setTrackNumber);
        number("DurationSeconds", &PCSongRecord::setDurationSeconds);
        number("FileSizeBytes", &PCSongRecord::setFileSizeBytes);
        number("NumberOfChannels", &PCSongRecord::setNumberOfChannels);
        text("DRM", &PCSongRecord::setDRM);
        number("Year", &PCSongRecord::setYear);
        text("Comments", &PCSongRecord::setComments);
        if (SUCCEEDED(getDateField(rs.get(), "LastUpdated", d))) record->setLastUpdated(d);
        number("AvailabilityFlag", &PCSongRecord::setAvailabilityFlag);
        number("DeleteFlag", &PCSongRecord::setDeleteFlag);
        text("ExternalSongID", &PCSongRecord::setExternalSongID);
        number("ContentSourceFlag", &PCSongRecord::setContentSourceFlag);
        number("TransferSessionFlag", &PCSongRecord::setTransferSessionFlag);
        number("HostDeviceID", &PCSongRecord::setHostDeviceID);
        rs->Close();
        return S_OK;
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
}

HRESULT PCDatabaseUtils::getImageRecord(PCImageRecord* record, std::int32_t imageID) {
    if (!record) return E_FAIL;
    std::lock_guard g(lock());
    try {
        _RecordsetPtr rs = catalogops::select(
            *this,
            u"SELECT Artist, EquipMake, EquipModel, Title, Comments, XResolution, YResolution, "
            u"CodecType, FileVolume, FolderName, FilePath, RelatedAudio, FileSizeBytes, "
            u"SourceTypeEnum, FileMediaTypeEnum, DateCreated, DeleteFlag, TransferSessionFlag, "
            u"ExternalImageID FROM Images WHERE Images.ImageID = ?",
            {Variant(LONG(imageID))}, adOpenStatic);
        if (rs->GetEndOfFile()) {
            rs->Close();
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        record->setImageID(imageID);
        std::u16string s;
        std::int32_t n = 0;
        auto text = [&](const char* name, void (PCImageRecord::*set)(const char16_t*)) {
            if (SUCCEEDED(getStrField(rs.get(), name, s))) (record->*set)(s.c_str());
        };
        auto number = [&](const char* name, void (PCImageRecord::*set)(std::int32_t)) {
            if (SUCCEEDED(getLongField(rs.get(), name, n))) (record->*set)(n);
        };
        text("Artist", &PCImageRecord::setArtist);
        text("EquipMake", &PCImageRecord::setEquipMake);
        text("RelatedAudio", &PCImageRecord::setRelatedAudio);
        text("EquipModel", &PCImageRecord::setEquipModel);
        text("FolderName", &PCImageRecord::setFolderName);
        text("FilePath", &PCImageRecord::setFilePath);
        text("Title", &PCImageRecord::setTitle);
        text("XResolution", &PCImageRecord::setXResolution);
        text("YResolution", &PCImageRecord::setYResolution);
        text("DateCreated", &PCImageRecord::setDateCreated);
        number("SourceTypeEnum", &PCImageRecord::setSourceTypeEnum);
        text("CodecType", &PCImageRecord::setCodecType);
        number("FileMediaTypeEnum", &PCImageRecord::setFileMediaTypeEnum);
        number("FileSizeBytes", &PCImageRecord::setFileSizeBytes);
        text("Comments", &PCImageRecord::setComments);
        number("DeleteFlag", &PCImageRecord::setDeleteFlag);
        number("TransferSessionFlag", &PCImageRecord::setTransferSessionFlag);
        text("ExternalImageID", &PCImageRecord::setExternalImageID);
        rs->Close();
        return S_OK;
    } catch (...) {
        catalogops::caught(*this);
        return E_FAIL;
    }
}
