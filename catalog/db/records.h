// Song, picture, playlist and slideshow records.
//
// PCSongRecord (4928 bytes) and PCImageRecord (5992 bytes) cross component boundaries as raw
// bytes inside one process: a kind word (0 song, 1 picture), then the table's row buffer. They
// have no virtual operations and no pointers. The player's contents arrive as a DeviceContentList:
// a task-allocator block of record addresses (entries = block size / sizeof(void*)); null entries
// and records of another kind are skipped by readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "column_defs.h"

enum : std::uint32_t {
    kRecordKindSong = 0,
    kRecordKindImage = 1,
};

// Size and duration texts of the records: "1.50 KB", "3:05", "1:02:05".
std::u16string formatFileSize(std::int32_t bytes);
std::u16string formatDuration(std::int32_t seconds);

// Song column entries (of kSongsTable).
enum SongColumn : int {
    kSongID = 0,
    kSongArtistID,
    kSongAlbumID,
    kSongGenreID,
    kSongTitleID,
    kSongArtistOrder,
    kSongAlbumOrder,
    kSongGenreOrder,
    kSongTitleOrder,
    kSongArtist,
    kSongAlbum,
    kSongGenre,
    kSongTitle,
    kSongYear,
    kSongComments,
    kSongTrackCredits,
    kSongTrackNotes,
    kSongFileVolume,
    kSongFilePath,
    kSongFileSizeBytes,
    kSongSourceTypeEnum,
    kSongFileMediaTypeEnum,
    kSongTrackNumber,
    kSongExternalSongID,
    kSongBitRate,
    kSongVariableBitRate,
    kSongSamplingRate,
    kSongSampleSize,
    kSongDurationSeconds,
    kSongNumberOfChannels,
    kSongDRM,
    kSongDateCreated,
    kSongLastUpdated,
    kSongAvailabilityFlag,
    kSongDeleteFlag,
    kSongDuration,
    kSongFileSize,
    kSongCodecType,
    kSongContentSourceFlag,
    kSongTransferSessionFlag,
    kSongHostDeviceID,
    kSongPlayCount,
    kSongMyRating,
    kSongLastPlayed,
};

// Picture column entries (of kImagesTable).
enum ImageColumn : int {
    kImageID = 0,
    kImageComments,
    kImageEquipMake,
    kImageEquipModel,
    kImageFolderName,
    kImageXResolution,
    kImageYResolution,
    kImageRelatedAudio,
    kImageArtist,
    kImageTitle,
    kImageFileVolume,
    kImageFilePath,
    kImageFileSizeBytes,
    kImageSourceTypeEnum,
    kImageFileMediaTypeEnum,
    kImageDateCreated,
    kImageDeleteFlag,
    kImageFileSize,
    kImageCodecType,
    kImageTransferSessionFlag,
    kImageExternalImageID,
};

class PCSongRecord {
  public:
    PCSongRecord();

    SongsRow* getBuffer() { return &row_; }
    const SongsRow* getBuffer() const { return &row_; }
    void copyBuffer(const SongsRow& row);
    void copyFrom(const PCSongRecord& other);
    std::uint32_t kind() const { return kind_; }

    void setSongID(std::int32_t v) { setLong(kSongID, v); }
    std::int32_t getSongID() const { return getLong(kSongID); }
    void setArtistID(std::int32_t v) { setLong(kSongArtistID, v); }
    void setAlbumID(std::int32_t v) { setLong(kSongAlbumID, v); }
    void setGenreID(std::int32_t v) { setLong(kSongGenreID, v); }
    void setTitleID(std::int32_t v) { setLong(kSongTitleID, v); }
    void setArtist(const char16_t* t) { setString(kSongArtist, t); }
    std::u16string getArtist() const { return getString(kSongArtist); }
    void setAlbum(const char16_t* t) { setString(kSongAlbum, t); }
    std::u16string getAlbum() const { return getString(kSongAlbum); }
    void setGenre(const char16_t* t) { setString(kSongGenre, t); }
    std::u16string getGenre() const { return getString(kSongGenre); }
    void setTitle(const char16_t* t) { setString(kSongTitle, t); }
    std::u16string getTitle() const { return getString(kSongTitle); }
    void setYear(std::int32_t v) { setLong(kSongYear, v); }
    std::int32_t getYear() const { return getLong(kSongYear); }
    void setComments(const char16_t* t) { setString(kSongComments, t); }
    std::u16string getComments() const { return getString(kSongComments); }
    void setTrackCredits(const char16_t* t) { setString(kSongTrackCredits, t); }
    std::u16string getTrackCredits() const { return getString(kSongTrackCredits); }
    void setTrackNotes(const char16_t* t) { setString(kSongTrackNotes, t); }
    std::u16string getTrackNotes() const { return getString(kSongTrackNotes); }
    void setFileVolume(const char16_t* t) { setString(kSongFileVolume, t); }
    std::u16string getFileVolume() const { return getString(kSongFileVolume); }
    void setFilePath(const char16_t* t) { setString(kSongFilePath, t); }
    std::u16string getFilePath() const { return getString(kSongFilePath); }
    // Also sets the FileSize text.
    void setFileSizeBytes(std::int32_t v);
    std::int32_t getFileSizeBytes() const { return getLong(kSongFileSizeBytes); }
    void setSourceTypeEnum(std::int32_t v) { setLong(kSongSourceTypeEnum, v); }
    std::int32_t getSourceTypeEnum() const { return getLong(kSongSourceTypeEnum); }
    void setFileMediaTypeEnum(std::int32_t v) { setLong(kSongFileMediaTypeEnum, v); }
    std::int32_t getFileMediaTypeEnum() const { return getLong(kSongFileMediaTypeEnum); }
    void setTrackNumber(std::int32_t v) { setLong(kSongTrackNumber, v); }
    std::int32_t getTrackNumber() const { return getLong(kSongTrackNumber); }
    void setExternalSongID(const char16_t* t) { setString(kSongExternalSongID, t); }
    std::u16string getExternalSongID() const { return getString(kSongExternalSongID); }
    void setBitRate(std::int32_t v) { setLong(kSongBitRate, v); }
    std::int32_t getBitRate() const { return getLong(kSongBitRate); }
    void setVariableBitRate(std::int32_t v) { setLong(kSongVariableBitRate, v); }
    std::int32_t getVariableBitRate() const { return getLong(kSongVariableBitRate); }
    void setSamplingRate(std::int32_t v) { setLong(kSongSamplingRate, v); }
    std::int32_t getSamplingRate() const { return getLong(kSongSamplingRate); }
    void setSampleSize(std::int32_t v) { setLong(kSongSampleSize, v); }
    std::int32_t getSampleSize() const { return getLong(kSongSampleSize); }
    // Also sets the Duration text.
    void setDurationSeconds(std::int32_t v);
    std::int32_t getDurationSeconds() const { return getLong(kSongDurationSeconds); }
    void setNumberOfChannels(std::int32_t v) { setLong(kSongNumberOfChannels, v); }
    std::int32_t getNumberOfChannels() const { return getLong(kSongNumberOfChannels); }
    void setDRM(const char16_t* t) { setString(kSongDRM, t); }
    void setLastUpdated(double d) { rowops::setDate(&row_, kSongsTable, kSongLastUpdated, d); }
    void setAvailabilityFlag(std::int32_t v) { setLong(kSongAvailabilityFlag, v); }
    void setDeleteFlag(std::int32_t v) { setLong(kSongDeleteFlag, v); }
    void setDuration(const char16_t* t) { setString(kSongDuration, t); }
    void setFileSize(const char16_t* t) { setString(kSongFileSize, t); }
    // Lower-cases A-Z; a null text changes nothing.
    void setCodecType(const char16_t* t);
    void setContentSourceFlag(std::int32_t v) { setLong(kSongContentSourceFlag, v); }
    std::int32_t getContentSourceFlag() const { return getLong(kSongContentSourceFlag); }
    void setTransferSessionFlag(std::int32_t v) { setLong(kSongTransferSessionFlag, v); }
    void setHostDeviceID(std::int32_t v) { setLong(kSongHostDeviceID, v); }

    // Any column by entry (the database layer's access to the columns without accessors).
    void setLong(int n, std::int32_t v) { rowops::setLong(&row_, kSongsTable, n, v); }
    std::int32_t getLong(int n) const { return rowops::getLong(&row_, kSongsTable, n); }
    void setString(int n, const char16_t* t) { rowops::setString(&row_, kSongsTable, n, t); }
    std::u16string getString(int n) const { return rowops::getString(&row_, kSongsTable, n); }

  private:
    std::uint32_t kind_;
    std::uint32_t reserved_;
    SongsRow row_;
};

class PCImageRecord {
  public:
    PCImageRecord();

    ImagesRow* getBuffer() { return &row_; }
    const ImagesRow* getBuffer() const { return &row_; }
    void copyBuffer(const ImagesRow& row);
    void copyFrom(const PCImageRecord& other);
    std::uint32_t kind() const { return kind_; }

    void setImageID(std::int32_t v) { setLong(kImageID, v); }
    std::int32_t getImageID() const { return getLong(kImageID); }
    void setComments(const char16_t* t) { setString(kImageComments, t); }
    void setEquipMake(const char16_t* t) { setString(kImageEquipMake, t); }
    void setEquipModel(const char16_t* t) { setString(kImageEquipModel, t); }
    void setFolderName(const char16_t* t) { setString(kImageFolderName, t); }
    void setXResolution(const char16_t* t) { setString(kImageXResolution, t); }
    void setYResolution(const char16_t* t) { setString(kImageYResolution, t); }
    void setRelatedAudio(const char16_t* t) { setString(kImageRelatedAudio, t); }
    void setArtist(const char16_t* t) { setString(kImageArtist, t); }
    void setTitle(const char16_t* t) { setString(kImageTitle, t); }
    std::u16string getTitle() const { return getString(kImageTitle); }
    void setFileVolume(const char16_t* t) { setString(kImageFileVolume, t); }
    void setFilePath(const char16_t* t) { setString(kImageFilePath, t); }
    std::u16string getFilePath() const { return getString(kImageFilePath); }
    void setFileSizeBytes(std::int32_t v);
    void setSourceTypeEnum(std::int32_t v) { setLong(kImageSourceTypeEnum, v); }
    std::int32_t getSourceTypeEnum() const { return getLong(kImageSourceTypeEnum); }
    void setFileMediaTypeEnum(std::int32_t v) { setLong(kImageFileMediaTypeEnum, v); }
    void setDateCreated(const char16_t* t) { setString(kImageDateCreated, t); }
    void setDeleteFlag(std::int32_t v) { setLong(kImageDeleteFlag, v); }
    void setFileSize(const char16_t* t) { setString(kImageFileSize, t); }
    void setCodecType(const char16_t* t);
    void setTransferSessionFlag(std::int32_t v) { setLong(kImageTransferSessionFlag, v); }
    void setExternalImageID(const char16_t* t) { setString(kImageExternalImageID, t); }

    void setLong(int n, std::int32_t v) { rowops::setLong(&row_, kImagesTable, n, v); }
    std::int32_t getLong(int n) const { return rowops::getLong(&row_, kImagesTable, n); }
    void setString(int n, const char16_t* t) { rowops::setString(&row_, kImagesTable, n, t); }
    std::u16string getString(int n) const { return rowops::getString(&row_, kImagesTable, n); }

  private:
    std::uint32_t kind_;
    ImagesRow row_;
};

static_assert(sizeof(PCSongRecord) == 4928);
static_assert(sizeof(PCImageRecord) == 5992);

// Playlist column entries (of kPlaylistsTable).
enum PlaylistColumn : int {
    kPlaylistID = 0,
    kPlaylistName,
    kPlaylistSourceTypeEnum,
    kPlaylistExternalLocation,
    kPlaylistExternalPlaylistFormatEnum,
    kPlaylistExternalPlaylistID,
    kPlaylistStatus,
    kPlaylistDateCreated,
    kPlaylistLastUpdated,
    kPlaylistAvailabilityFlag,
    kPlaylistDeleteFlag,
    kPlaylistSourceType,
    kPlaylistExternalPlaylistFormat,
    kPlaylistOrder,
};

class PCPlaylistRecord {
  public:
    PCPlaylistRecord();
    virtual ~PCPlaylistRecord();
    virtual PlaylistsRow* getBuffer() { return &row_; }
    virtual void copyBuffer(const PlaylistsRow& row) { row_ = row; }

    void setSongIDs(const std::vector<std::int32_t>& ids) { songIDs_ = ids; }
    std::vector<std::int32_t> getSongIDs() const { return songIDs_; }
    void setPlaylistItemIDs(const std::vector<std::int32_t>& ids) { itemIDs_ = ids; }
    std::vector<std::int32_t> getPlaylistItemIDs() const { return itemIDs_; }
    void setExternalSongIDs(const std::vector<std::u16string>& ids) { externalIDs_ = ids; }
    std::vector<std::u16string> getExternalSongIDs() const { return externalIDs_; }

    void setPlaylistID(std::int32_t v) { setLong(kPlaylistID, v); }
    void setPlaylistName(const char16_t* t) { setString(kPlaylistName, t); }
    std::u16string getPlaylistName() const { return getString(kPlaylistName); }
    void setPlaylistSourceTypeEnum(std::int32_t v) { setLong(kPlaylistSourceTypeEnum, v); }
    std::int32_t getPlaylistSourceTypeEnum() const { return getLong(kPlaylistSourceTypeEnum); }
    void setExternalLocation(const char16_t* t) { setString(kPlaylistExternalLocation, t); }
    void setExternalPlaylistFormatEnum(std::int32_t v) {
        setLong(kPlaylistExternalPlaylistFormatEnum, v);
    }
    void setExternalPlaylistID(const char16_t* t) { setString(kPlaylistExternalPlaylistID, t); }
    std::u16string getExternalPlaylistID() const { return getString(kPlaylistExternalPlaylistID); }
    void setPlaylistStatus(std::int32_t v) { setLong(kPlaylistStatus, v); }
    void setDateCreated(double d) {
        rowops::setDate(&row_, kPlaylistsTable, kPlaylistDateCreated, d);
    }
    void setLastUpdated(double d) {
        rowops::setDate(&row_, kPlaylistsTable, kPlaylistLastUpdated, d);
    }
    void setAvailabilityFlag(std::int32_t v) { setLong(kPlaylistAvailabilityFlag, v); }
    void setDeleteFlag(std::int32_t v) { setLong(kPlaylistDeleteFlag, v); }

    void setLong(int n, std::int32_t v) { rowops::setLong(&row_, kPlaylistsTable, n, v); }
    std::int32_t getLong(int n) const { return rowops::getLong(&row_, kPlaylistsTable, n); }
    void setString(int n, const char16_t* t) { rowops::setString(&row_, kPlaylistsTable, n, t); }
    std::u16string getString(int n) const { return rowops::getString(&row_, kPlaylistsTable, n); }

  private:
    PlaylistsRow row_;
    std::vector<std::int32_t> songIDs_;
    std::vector<std::int32_t> itemIDs_;
    std::vector<std::u16string> externalIDs_;
};

enum SlideShowColumn : int {
    kSlideShowID = 0,
    kSlideShowName,
    kSlideShowFilePath,
    kSlideShowSourceTypeEnum,
    kSlideShowDeleteFlag,
    kSlideShowSourceType,
};

class PCSlideShowRecord {
  public:
    PCSlideShowRecord();
    virtual ~PCSlideShowRecord();
    virtual SlideShowsRow* getBuffer() { return &row_; }
    virtual void copyBuffer(const SlideShowsRow& row) { row_ = row; }

    void setSlideShowID(std::int32_t v) { setLong(kSlideShowID, v); }
    void setSlideShowName(const char16_t* t) { setString(kSlideShowName, t); }
    std::u16string getSlideShowName() const { return getString(kSlideShowName); }
    void setSlideShowFilePath(const char16_t* t) { setString(kSlideShowFilePath, t); }
    std::u16string getSlideShowFilePath() const { return getString(kSlideShowFilePath); }
    void setSlideShowSourceTypeEnum(std::int32_t v) { setLong(kSlideShowSourceTypeEnum, v); }
    void setDeleteFlag(std::int32_t v) { setLong(kSlideShowDeleteFlag, v); }

    void setLong(int n, std::int32_t v) { rowops::setLong(&row_, kSlideShowsTable, n, v); }
    std::int32_t getLong(int n) const { return rowops::getLong(&row_, kSlideShowsTable, n); }
    void setString(int n, const char16_t* t) { rowops::setString(&row_, kSlideShowsTable, n, t); }
    std::u16string getString(int n) const { return rowops::getString(&row_, kSlideShowsTable, n); }

  private:
    SlideShowsRow row_;
};

// ---- DeviceContentList
// ---------------------------------------------------------------------------

// The record addresses of a content list block (its size from the task allocator): entries =
// size / sizeof(void*). Null entries are kept (as null) so that positions stay as in the block.
std::vector<const void*> deviceContentEntries(const void* block);
// The kind word of a listed record.
std::uint32_t recordKind(const void* record);
