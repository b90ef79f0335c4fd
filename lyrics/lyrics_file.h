// Lyric records inside music files: the content of an ID3v2 USLT frame in MP3 files (WMA files
// carry it as the WM/Lyrics attribute, see lyrics_wma.h). A tag that changes size is written to a
// new file beside the original and renamed over it; a tag that keeps its size is rewritten in
// place and flushed. Any failure found before writing leaves the file untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_source.h"
#include "player_table.h"

namespace talmo::lyrics {

enum class MusicKind { noExtension, mp3, wma, other };
// By the extension after the last dot of the name, without regard to case.
MusicKind musicKindOf(std::u16string_view path);

// Codes of the finder.
inline constexpr int kFoundNoExtension = 1;
inline constexpr int kFoundUnreadable = 2;
inline constexpr int kFoundNoTag = 3;
inline constexpr int kFoundNotMusic = 4;
inline constexpr int kFoundNoLyrics = 5;
inline constexpr int kFoundUnknownMark = 6;
inline constexpr int kFoundKnownMark = 100;

// Codes of the writers.
inline constexpr int kWriteOk = 0;
inline constexpr int kWriteUnreadable = 1;
inline constexpr int kWriteFailed = 15;
inline constexpr int kWriteBadOldFrame = -1;

// The record of a music file and the finder's code: the kind by extension, then the MP3 or WMA
// search and the mark type against the loaded players.
int findLyricRecord(tags::FileSystem& files, const std::u16string& path, const PlayerTable& players,
                    std::vector<std::uint8_t>& record);

// The record of an MP3 file's first USLT frame and the finder's code for it (the mark type
// against the loaded players).
int findMp3Record(tags::FileSystem& files, const std::u16string& path, const PlayerTable& players,
                  std::vector<std::uint8_t>& record);

// The narrow writer: the new frame goes first (replacing a first USLT frame); with an output
// path the result goes to that new file and the music file stays as it is.
int writeMp3Narrow(tags::FileSystem& files, const std::u16string& path,
                   const std::vector<std::uint8_t>& record, const std::u16string& outputPath = {});
// The wide writer: lyrics of a known mark type are removed, every other USLT frame is replaced
// at its place, else the frame is added after the others; 1024 bytes of padding when the tag
// grows. Removal and the new frame reach the disk in one write.
int writeMp3Wide(tags::FileSystem& files, const std::u16string& path,
                 const std::vector<std::uint8_t>& record, const PlayerTable& players);
// The narrow deletion drops the first USLT frame (and the tag when nothing is left); the wide one
// moves the frames after it down and keeps the tag's size.
bool deleteMp3Narrow(tags::FileSystem& files, const std::u16string& path);
bool deleteMp3Wide(tags::FileSystem& files, const std::u16string& path);

// The USLT frame around a record for a tag of `major` version (sizes synchsafe in 2.4).
std::vector<std::uint8_t> usltFrame(const std::vector<std::uint8_t>& record, int major);

}  // namespace talmo::lyrics
