// The main program's record of one song: a library or player song, an audio-CD track or an
// entry of a playlist file. The music information library reads and writes it through this
// declaration, so the field order and widths are binding.
#pragma once

#include <cstdint>
#include <string>

struct CSongItem {
    std::int32_t m_nSongID = 0;
    std::int32_t m_nMatchedSongID = 0;
    std::u16string m_strPath;
    std::u16string m_strReserved1;   // the destination path on the player while it is sent
    std::u16string m_strFileName;    // lower case, with its extension
    std::int32_t m_nMediaType = 14;  // 0 MP3, 4 WAV, 5 WMA, 6 protected WMA, 8 CD track, 14 other
    std::int32_t m_nReserved2 = 0;   // 1: chosen by the last synchronisation plan
    std::int32_t m_nTitleID = 0;
    std::u16string m_strTitle;
    std::int32_t m_nArtistID = 0;
    std::u16string m_strArtist;
    std::int32_t m_nAlbumID = 0;
    std::u16string m_strAlbum;
    std::int32_t m_nGenreID = 0;
    std::u16string m_strGenre;
    std::int32_t m_nYear = 0;
    std::int32_t m_nTrackNumber = -1;
    std::int32_t m_nBitRate = 0;
    std::int32_t m_nSamplingRate = 0;
    std::int32_t m_nChannels = 0;
    std::u16string m_strFileSize;
    std::uint32_t m_nFileSizeBytes = 0;
    std::u16string m_strDuration;
    std::uint32_t m_nDurationSeconds = 0;
    std::u16string m_strComments;
    std::u16string m_strReserved3;
    std::u16string m_strTrackCredits;
    std::u16string m_strDRM;
    std::u16string m_strCodecType;
    std::int32_t m_nReserved4 = 0;
    std::u16string m_strSourceType;
    std::int32_t m_nSourceType = 0;
    std::u16string m_strFileMediaType;
    std::int32_t m_nFileMediaType = 0;
    std::int32_t m_nRating = 0;
    std::int32_t m_nLastPlayed = 0;
    std::int32_t m_nPlayCount = 0;
    std::uint32_t m_bFileExists = 1;
    std::int32_t m_nCDTrack = -1;
    std::int32_t m_nContentSourceFlag = 0;  // 1: the song carries lyrics
    std::int32_t m_nAvailabilityFlag = 0;

    // Every field, texts by value; copying a record onto itself changes nothing.
    void CopyFrom(const CSongItem& other) {
        if (&other != this) *this = other;
    }
};
