// Row buffers of the media library tables.
//
// A row buffer holds the values of one row in fixed-width fields (longs: 4 bytes, dates: 8-byte
// OLE DATEs, texts of width N: N UTF-16 units holding at most N - 1 characters and a zero), then
// one length word and one status word per column (status 0: a value, 3: null). Song and picture
// rows travel between components as raw bytes, so their layouts are fixed and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

struct SongsRow {
    std::int32_t SongID, ArtistID, AlbumID, GenreID, TitleID;
    std::int32_t ArtistOrder, AlbumOrder, GenreOrder, TitleOrder;
    char16_t Artist[255], Album[255], Genre[255], Title[255];
    std::int32_t Year;
    char16_t Comments[255], TrackCredits[255], TrackNotes[255], FileVolume[45], FilePath[255];
    std::int32_t FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, TrackNumber;
    char16_t ExternalSongID[40];
    std::int32_t BitRate, VariableBitRate, SamplingRate, SampleSize, DurationSeconds,
        NumberOfChannels;
    char16_t DRM[60];
    double DateCreated, LastUpdated;
    std::int32_t AvailabilityFlag, DeleteFlag;
    char16_t Duration[12], FileSize[12], CodecType[6];
    std::int32_t ContentSourceFlag, TransferSessionFlag, HostDeviceID, PlayCount, MyRating,
        LastPlayed;
    std::uint32_t length[44];
    std::uint32_t status[44];
};

// Picture rows keep their values in an order of their own (not the column order).
struct ImagesRow {
    std::int32_t ImageID;
    char16_t Artist[255], DateCreated[255], Title[255], Comments[255], EquipMake[255],
        XResolution[255], YResolution[255], RelatedAudio[255], EquipModel[255], FileVolume[45],
        FolderName[255], FilePath[255];
    std::int32_t FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, DeleteFlag, TransferSessionFlag;
    char16_t FileSize[12], CodecType[6], ExternalImageID[30];
    std::uint32_t length[21];
    std::uint32_t status[21];
};

// PlaylistOrder (column 13) lies before the two texts of columns 11 and 12.
struct PlaylistsRow {
    std::int32_t PlaylistID;
    char16_t PlaylistName[255];
    std::int32_t PlaylistSourceTypeEnum;
    char16_t ExternalLocation[255];
    std::int32_t ExternalPlaylistFormatEnum;
    char16_t ExternalPlaylistID[30];
    std::int32_t PlaylistStatus;
    double DateCreated, LastUpdated;
    std::int32_t AvailabilityFlag, DeleteFlag, PlaylistOrder;
    char16_t PlaylistSourceType[12], ExternalPlaylistFormat[12];
    std::uint32_t length[14];
    std::uint32_t status[14];
};

struct PlaylistItemsRow {
    std::int32_t PlaylistItemID, PlaylistID, SongID, SongOrder;
    std::uint32_t length[4];
    std::uint32_t status[4];
};

struct SlideShowsRow {
    std::int32_t SlideShowID;
    char16_t SlideShowName[255], SlideShowFilePath[255];
    std::int32_t SlideShowSourceTypeEnum, DeleteFlag;
    char16_t SlideShowSourceType[12];
    std::uint32_t length[6];
    std::uint32_t status[6];
};

struct EqualizerSettingsRow {
    std::int32_t EqualizerSettingID, EqualizerSettingEnum;
    char16_t EqualizerSettingName[255], EqualizerSettingValue[255];
    std::uint32_t length[4];
    std::uint32_t status[4];
};

struct GenresRow {
    std::int32_t GenreID;
    char16_t Genre[255];
    std::int32_t GenreEnum, EqualizerSettingID;
    std::uint32_t length[4];
    std::uint32_t status[4];
};

struct HostDevicesRow {
    std::int32_t HostDeviceID, HostDeviceEnum;
    char16_t HostDeviceName[255], HostDeviceIdentification[255], HostDeviceConfiguration[255],
        HostDeviceConnection[255];
    std::uint32_t length[6];
    std::uint32_t status[6];
};

struct ArtistsRow {
    std::int32_t ArtistID;
    char16_t Artist[255];
    std::uint32_t length[2];
    std::uint32_t status[2];
};

struct AlbumsRow {
    std::int32_t AlbumID;
    char16_t Album[255];
    std::uint32_t length[2];
    std::uint32_t status[2];
};

struct TitlesRow {
    std::int32_t TitleID;
    char16_t Title[255];
    std::uint32_t length[2];
    std::uint32_t status[2];
};

struct SourceTypesRow {
    std::int32_t SourceTypeEnum;
    char16_t SourceType[255];
    std::uint32_t length[2];
    std::uint32_t status[2];
};

struct FileMediaTypesRow {
    std::int32_t FileMediaTypeEnum;
    char16_t FileMediaType[255];
    std::uint32_t length[2];
    std::uint32_t status[2];
};

struct PlaylistExternalFormatsRow {
    std::int32_t ExternalPlaylistFormatEnum;
    char16_t ExternalPlaylistFormat[255];
    std::uint32_t length[2];
    std::uint32_t status[2];
};

// The layouts that cross component boundaries.
static_assert(sizeof(SongsRow) == 4920);
static_assert(offsetof(SongsRow, Artist) == 36);
static_assert(offsetof(SongsRow, Year) == 2076);
static_assert(offsetof(SongsRow, FileSizeBytes) == 4212);
static_assert(offsetof(SongsRow, ExternalSongID) == 4228);
static_assert(offsetof(SongsRow, DRM) == 4332);
static_assert(offsetof(SongsRow, DateCreated) == 4456);
static_assert(offsetof(SongsRow, Duration) == 4480);
static_assert(offsetof(SongsRow, LastPlayed) == 4560);
static_assert(offsetof(SongsRow, length) == 4564);
static_assert(offsetof(SongsRow, status) == 4740);
static_assert(sizeof(ImagesRow) == 5988);
static_assert(offsetof(ImagesRow, FilePath) == 5194);
static_assert(offsetof(ImagesRow, FileSizeBytes) == 5704);
static_assert(offsetof(ImagesRow, ExternalImageID) == 5760);
static_assert(offsetof(ImagesRow, length) == 5820);
static_assert(offsetof(ImagesRow, status) == 5904);

// Row status words.
inline constexpr std::uint32_t kStatusValue = 0;
inline constexpr std::uint32_t kStatusNull = 3;
