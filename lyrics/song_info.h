// The song facts the request flows need: artist, title, duration, bit rate and the state of the
// lyrics already in the file.
#pragma once

#include <cstdint>
#include <string>

#include "byte_source.h"
#include "lyrics_file.h"
#include "player_table.h"

namespace talmo::lyrics {

// lyricsState: 2 unreadable MP3, 3 no tag, 5 no lyrics, 8 a record of 69 bytes or fewer, 6 a
// mark type of no loaded player, 7 a known one of another version, 100 the player's own.
struct SongInfoRecord {
    char songTitle[64] = {};
    char songArtist[64] = {};
    std::int32_t durationCs = 0;
    std::int32_t bitRate = 0;  // bits per second; kVariableBitRate for a variable-bit-rate MP3
    char album[64] = {};
    char year[8] = {};
    char comment[64] = {};
    std::int32_t genre = 255;
    std::int32_t seekable = 1;
    std::int32_t lyricsState = 0;
    std::uint8_t recordBytes[2] = {};  // bytes 22 and 24 of a matching record
    char markType[16] = {};
};

SongInfoRecord readSongInfo(tags::FileSystem& files, const std::u16string& path,
                            const PlayerTable& players);
// Single queries: centiseconds, and bits per second (kVariableBitRate for VBR MP3).
std::int64_t songDurationCs(tags::FileSystem& files, const std::u16string& path);
std::int32_t songBitRate(tags::FileSystem& files, const std::u16string& path);

}  // namespace talmo::lyrics
