#include "column_defs.h"

#include <cmath>
#include <cstring>

#include "win/utf.h"

namespace {

constexpr std::int32_t N = ColumnNullable;
constexpr std::int32_t NS = ColumnNotStored | ColumnNullable;

#define LONG_COL(Row, f, flags) \
    { u## #f, u## #f, kTypeLong, 0, offsetof(Row, f), 4, flags }
#define DATE_COL(Row, f, flags) \
    { u## #f, u## #f, kTypeDate, 0, offsetof(Row, f), 8, flags }
#define TEXT_COL(Row, f, size, flags) \
    { u## #f, u## #f, kTypeText, size, offsetof(Row, f), 2 * (size), flags }
#define TEXT_COL_Q(Row, f, query, size, flags) \
    { u## #f, query, kTypeText, size, offsetof(Row, f), 2 * (size), flags }
#define LONG_COL_Q(Row, f, query, flags) \
    { u## #f, query, kTypeLong, 0, offsetof(Row, f), 4, flags }

#define TABLE_DEF(var, table, Row, cols, autoKey)                           \
    const TableDef var = {u## #table,                                       \
                          u## #table,                                       \
                          cols,                                             \
                          static_cast<int>(sizeof(cols) / sizeof(cols[0])), \
                          autoKey,                                          \
                          offsetof(Row, length),                            \
                          offsetof(Row, status),                            \
                          static_cast<std::int32_t>(sizeof(Row))};          \
    static_assert(sizeof(cols) / sizeof(cols[0]) == sizeof(Row::length) / sizeof(std::uint32_t));

const ColumnDef kEqualizerSettingsColumns[] = {
    LONG_COL(EqualizerSettingsRow, EqualizerSettingID, 0),
    LONG_COL(EqualizerSettingsRow, EqualizerSettingEnum, N),
    TEXT_COL(EqualizerSettingsRow, EqualizerSettingName, 255, N),
    TEXT_COL(EqualizerSettingsRow, EqualizerSettingValue, 255, N),
};

const ColumnDef kHostDevicesColumns[] = {
    LONG_COL(HostDevicesRow, HostDeviceID, 0),
    LONG_COL(HostDevicesRow, HostDeviceEnum, 0),
    TEXT_COL(HostDevicesRow, HostDeviceName, 255, N),
    TEXT_COL(HostDevicesRow, HostDeviceIdentification, 255, N),
    TEXT_COL(HostDevicesRow, HostDeviceConfiguration, 255, N),
    TEXT_COL(HostDevicesRow, HostDeviceConnection, 255, N),
};

const ColumnDef kArtistsColumns[] = {
    LONG_COL(ArtistsRow, ArtistID, 0),
    TEXT_COL(ArtistsRow, Artist, 255, N),
};

const ColumnDef kAlbumsColumns[] = {
    LONG_COL(AlbumsRow, AlbumID, 0),
    TEXT_COL(AlbumsRow, Album, 255, N),
};

const ColumnDef kGenresColumns[] = {
    LONG_COL(GenresRow, GenreID, 0),
    TEXT_COL(GenresRow, Genre, 255, N),
    LONG_COL(GenresRow, GenreEnum, N),
    LONG_COL(GenresRow, EqualizerSettingID, N),
};

const ColumnDef kTitlesColumns[] = {
    LONG_COL(TitlesRow, TitleID, 0),
    TEXT_COL(TitlesRow, Title, 255, N),
};

const ColumnDef kSourceTypesColumns[] = {
    LONG_COL(SourceTypesRow, SourceTypeEnum, N),
    TEXT_COL(SourceTypesRow, SourceType, 255, N),
};

const ColumnDef kFileMediaTypesColumns[] = {
    LONG_COL(FileMediaTypesRow, FileMediaTypeEnum, N),
    TEXT_COL(FileMediaTypesRow, FileMediaType, 255, N),
};

const ColumnDef kPlaylistExternalFormatsColumns[] = {
    LONG_COL(PlaylistExternalFormatsRow, ExternalPlaylistFormatEnum, N),
    TEXT_COL(PlaylistExternalFormatsRow, ExternalPlaylistFormat, 255, N),
};

const ColumnDef kSongsColumns[] = {
    LONG_COL(SongsRow, SongID, 0),
    LONG_COL(SongsRow, ArtistID, 0),
    LONG_COL(SongsRow, AlbumID, 0),
    LONG_COL(SongsRow, GenreID, 0),
    LONG_COL(SongsRow, TitleID, 0),
    LONG_COL(SongsRow, ArtistOrder, 0),
    LONG_COL(SongsRow, AlbumOrder, 0),
    LONG_COL(SongsRow, GenreOrder, 0),
    LONG_COL(SongsRow, TitleOrder, 0),
    TEXT_COL(SongsRow, Artist, 255, NS),
    TEXT_COL(SongsRow, Album, 255, NS),
    TEXT_COL(SongsRow, Genre, 255, NS),
    TEXT_COL(SongsRow, Title, 255, NS),
    LONG_COL(SongsRow, Year, N),
    TEXT_COL(SongsRow, Comments, 255, N),
    TEXT_COL(SongsRow, TrackCredits, 255, N),
    TEXT_COL(SongsRow, TrackNotes, 255, N),
    TEXT_COL(SongsRow, FileVolume, 45, N),
    TEXT_COL(SongsRow, FilePath, 255, N),
    LONG_COL(SongsRow, FileSizeBytes, N),
    LONG_COL(SongsRow, SourceTypeEnum, N),
    LONG_COL(SongsRow, FileMediaTypeEnum, N),
    LONG_COL(SongsRow, TrackNumber, N),
    TEXT_COL(SongsRow, ExternalSongID, 40, N),
    LONG_COL(SongsRow, BitRate, N),
    LONG_COL(SongsRow, VariableBitRate, N),
    LONG_COL(SongsRow, SamplingRate, N),
    LONG_COL(SongsRow, SampleSize, N),
    LONG_COL(SongsRow, DurationSeconds, N),
    LONG_COL(SongsRow, NumberOfChannels, N),
    TEXT_COL(SongsRow, DRM, 60, N),
    DATE_COL(SongsRow, DateCreated, N),
    DATE_COL(SongsRow, LastUpdated, N),
    LONG_COL(SongsRow, AvailabilityFlag, N),
    LONG_COL(SongsRow, DeleteFlag, N),
    TEXT_COL(SongsRow, Duration, 12, N),
    TEXT_COL(SongsRow, FileSize, 12, N),
    TEXT_COL(SongsRow, CodecType, 6, N),
    LONG_COL(SongsRow, ContentSourceFlag, N),
    LONG_COL(SongsRow, TransferSessionFlag, N),
    LONG_COL(SongsRow, HostDeviceID, N),
    LONG_COL(SongsRow, PlayCount, N),
    LONG_COL(SongsRow, MyRating, N),
    LONG_COL(SongsRow, LastPlayed, N),
};

const ColumnDef kPlaylistsColumns[] = {
    LONG_COL(PlaylistsRow, PlaylistID, 0),
    TEXT_COL(PlaylistsRow, PlaylistName, 255, N),
    LONG_COL(PlaylistsRow, PlaylistSourceTypeEnum, N),
    TEXT_COL(PlaylistsRow, ExternalLocation, 255, N),
    LONG_COL(PlaylistsRow, ExternalPlaylistFormatEnum, N),
    TEXT_COL(PlaylistsRow, ExternalPlaylistID, 30, N),
    LONG_COL(PlaylistsRow, PlaylistStatus, N),
    DATE_COL(PlaylistsRow, DateCreated, N),
    DATE_COL(PlaylistsRow, LastUpdated, N),
    LONG_COL(PlaylistsRow, AvailabilityFlag, N),
    LONG_COL(PlaylistsRow, DeleteFlag, N),
    TEXT_COL_Q(PlaylistsRow, PlaylistSourceType, u"SourceType", 12, N),
    TEXT_COL(PlaylistsRow, ExternalPlaylistFormat, 12, N),
    LONG_COL(PlaylistsRow, PlaylistOrder, N),
};

const ColumnDef kPlaylistItemsColumns[] = {
    LONG_COL(PlaylistItemsRow, PlaylistItemID, 0),
    LONG_COL(PlaylistItemsRow, PlaylistID, 0),
    LONG_COL(PlaylistItemsRow, SongID, 0),
    LONG_COL(PlaylistItemsRow, SongOrder, N),
};

const ColumnDef kImagesColumns[] = {
    LONG_COL(ImagesRow, ImageID, 0),
    TEXT_COL(ImagesRow, Comments, 255, N),
    TEXT_COL(ImagesRow, EquipMake, 255, N),
    TEXT_COL(ImagesRow, EquipModel, 255, N),
    TEXT_COL(ImagesRow, FolderName, 255, N),
    TEXT_COL(ImagesRow, XResolution, 255, N),
    TEXT_COL(ImagesRow, YResolution, 255, N),
    TEXT_COL(ImagesRow, RelatedAudio, 255, N),
    TEXT_COL(ImagesRow, Artist, 255, N),
    TEXT_COL(ImagesRow, Title, 255, N),
    TEXT_COL(ImagesRow, FileVolume, 45, N),
    TEXT_COL(ImagesRow, FilePath, 255, N),
    LONG_COL(ImagesRow, FileSizeBytes, N),
    LONG_COL(ImagesRow, SourceTypeEnum, N),
    LONG_COL(ImagesRow, FileMediaTypeEnum, N),
    TEXT_COL(ImagesRow, DateCreated, 255, N),
    LONG_COL(ImagesRow, DeleteFlag, N),
    TEXT_COL(ImagesRow, FileSize, 12, N),
    TEXT_COL(ImagesRow, CodecType, 6, N),
    LONG_COL(ImagesRow, TransferSessionFlag, N),
    TEXT_COL(ImagesRow, ExternalImageID, 30, N),
};

const ColumnDef kSlideShowsColumns[] = {
    LONG_COL(SlideShowsRow, SlideShowID, 0),
    TEXT_COL(SlideShowsRow, SlideShowName, 255, N),
    TEXT_COL(SlideShowsRow, SlideShowFilePath, 255, N),
    LONG_COL_Q(SlideShowsRow, SlideShowSourceTypeEnum, u"SldieShowSourceTypeEnum", N),
    LONG_COL(SlideShowsRow, DeleteFlag, N),
    TEXT_COL_Q(SlideShowsRow, SlideShowSourceType, u"SourceType", 12, N),
};

}  // namespace

TABLE_DEF(kEqualizerSettingsTable, EqualizerSettings, EqualizerSettingsRow,
          kEqualizerSettingsColumns, true)
TABLE_DEF(kHostDevicesTable, HostDevices, HostDevicesRow, kHostDevicesColumns, true)
TABLE_DEF(kArtistsTable, Artists, ArtistsRow, kArtistsColumns, true)
TABLE_DEF(kAlbumsTable, Albums, AlbumsRow, kAlbumsColumns, true)
TABLE_DEF(kGenresTable, Genres, GenresRow, kGenresColumns, true)
TABLE_DEF(kTitlesTable, Titles, TitlesRow, kTitlesColumns, true)
TABLE_DEF(kSourceTypesTable, SourceTypes, SourceTypesRow, kSourceTypesColumns, false)
TABLE_DEF(kFileMediaTypesTable, FileMediaTypes, FileMediaTypesRow, kFileMediaTypesColumns, false)
TABLE_DEF(kPlaylistExternalFormatsTable, PlaylistExternalFormats, PlaylistExternalFormatsRow,
          kPlaylistExternalFormatsColumns, false)
TABLE_DEF(kSongsTable, Songs, SongsRow, kSongsColumns, true)
TABLE_DEF(kPlaylistsTable, Playlists, PlaylistsRow, kPlaylistsColumns, true)
TABLE_DEF(kPlaylistItemsTable, PlaylistItems, PlaylistItemsRow, kPlaylistItemsColumns, true)
TABLE_DEF(kImagesTable, Images, ImagesRow, kImagesColumns, true)
TABLE_DEF(kSlideShowsTable, SlideShows, SlideShowsRow, kSlideShowsColumns, true)

const TableDef* const kCatalogTables[14] = {
    &kEqualizerSettingsTable,
    &kHostDevicesTable,
    &kArtistsTable,
    &kAlbumsTable,
    &kGenresTable,
    &kTitlesTable,
    &kSourceTypesTable,
    &kFileMediaTypesTable,
    &kPlaylistExternalFormatsTable,
    &kSongsTable,
    &kPlaylistsTable,
    &kPlaylistItemsTable,
    &kImagesTable,
    &kSlideShowsTable,
};

const TableDef* findTable(std::u16string_view name) {
    for (const TableDef* t : kCatalogTables) {
        if (talmo::equalNoCase(t->name, name)) return t;
    }
    return nullptr;
}

int findColumn(const TableDef& table, std::u16string_view name) {
    for (int i = 0; i < table.count; ++i) {
        if (table.columns[i].stored() && talmo::equalNoCase(table.columns[i].name, name)) return i;
    }
    return -1;
}

int columnOrdinal(const TableDef& table, int entry) {
    if (entry < 0 || entry >= table.count || !table.columns[entry].stored()) return 0;
    int ordinal = 0;
    for (int i = 0; i <= entry; ++i) {
        if (table.columns[i].stored()) ++ordinal;
    }
    return ordinal;
}

namespace rowops {

namespace {
char* at(void* row, std::int32_t offset) {
    return static_cast<char*>(row) + offset;
}
const char* at(const void* row, std::int32_t offset) {
    return static_cast<const char*>(row) + offset;
}
void setStatus(void* row, const TableDef& t, int n, std::uint32_t s) {
    std::memcpy(at(row, t.statusOffset + 4 * n), &s, 4);
}
std::uint32_t status(const void* row, const TableDef& t, int n) {
    std::uint32_t s;
    std::memcpy(&s, at(row, t.statusOffset + 4 * n), 4);
    return s;
}
}  // namespace

void clear(void* row, const TableDef& t) {
    std::memset(row, 0, static_cast<std::size_t>(t.statusOffset));
    for (int n = 0; n < t.count; ++n)
        setStatus(row, t, n, kStatusNull);
    // Padding after the status words (rows that hold a date end on 8 bytes).
    std::size_t end = static_cast<std::size_t>(t.statusOffset + 4 * t.count);
    if (end < static_cast<std::size_t>(t.rowSize)) {
        std::memset(at(row, static_cast<std::int32_t>(end)), 0, t.rowSize - end);
    }
}

void setLong(void* row, const TableDef& t, int n, std::int32_t value) {
    std::memcpy(at(row, t.columns[n].bufferOffset), &value, 4);
    setStatus(row, t, n, value == -1 ? kStatusNull : kStatusValue);
}

std::int32_t getLong(const void* row, const TableDef& t, int n) {
    if (status(row, t, n) != kStatusValue) return -1;
    std::int32_t v;
    std::memcpy(&v, at(row, t.columns[n].bufferOffset), 4);
    return v;
}

void setString(void* row, const TableDef& t, int n, const char16_t* text) {
    char16_t* buf = reinterpret_cast<char16_t*>(at(row, t.columns[n].bufferOffset));
    std::size_t units = static_cast<std::size_t>(t.columns[n].bufferSize / 2);
    if (!text) {
        buf[0] = 0;
        setStatus(row, t, n, kStatusNull);
        return;
    }
    std::size_t i = 0;
    for (; i + 1 < units && text[i]; ++i)
        buf[i] = text[i];
    for (; i < units; ++i)
        buf[i] = 0;
    setStatus(row, t, n, text[0] == 0 ? kStatusNull : kStatusValue);
}

std::u16string getString(const void* row, const TableDef& t, int n) {
    if (status(row, t, n) != kStatusValue) return {};
    const char16_t* buf = reinterpret_cast<const char16_t*>(at(row, t.columns[n].bufferOffset));
    std::size_t units = static_cast<std::size_t>(t.columns[n].bufferSize / 2);
    std::size_t len = 0;
    while (len < units && buf[len])
        ++len;
    return std::u16string(buf, len);
}

void setDate(void* row, const TableDef& t, int n, double date) {
    std::memcpy(at(row, t.columns[n].bufferOffset), &date, 8);
    setStatus(row, t, n, (date == 0.0 || std::isnan(date)) ? kStatusNull : kStatusValue);
}

double getDate(const void* row, const TableDef& t, int n) {
    if (status(row, t, n) != kStatusValue) return 0.0;
    double d;
    std::memcpy(&d, at(row, t.columns[n].bufferOffset), 8);
    return d;
}

bool isNull(const void* row, const TableDef& t, int n) {
    return status(row, t, n) != kStatusValue;
}

const char16_t* columnName(const TableDef& t, int n) {
    if (n < 0 || n >= t.count) return nullptr;
    return t.columns[n].queryName;
}

}  // namespace rowops
