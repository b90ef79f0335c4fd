// ID3v1 and ID3v2 tags and the MPEG audio scan of the MP3 tag server.
//
// Every size found in a file (tag, extended header, frame, text) is bounded by what remains of
// the tag and of the file, so a damaged tag ends its reader with kTagFailed and never a crash or
// a large allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_source.h"

namespace talmo::tags {

// Reader and writer answers.
inline constexpr int kTagOk = 0;
inline constexpr int kTagFailed = 3;

// Every text of a tag record holds at most this many UTF-16 units.
inline constexpr std::size_t kMaxTagText = 255;

// One tag set: what an ID3v1 or an ID3v2 tag holds, or their merge.
struct TagRecord {
    std::u16string artist;
    std::u16string album;
    std::u16string genre;
    std::u16string title;
    std::int32_t year = 0;
    std::u16string comments;
    std::u16string credits;
    std::u16string notes;
    std::u16string lyrics;
    std::int32_t track = 0;
    std::int32_t contentSource = 0;  // the XSRC value
    // The text of the first ID3v2 comment frame without a description (the merge of readTags
    // keeps its comments from ID3v1).
    std::u16string frameComment;
    // The frames' own texts, as a tag editor shows them (readId3v2 only): TCON before a genre
    // number is turned into a name, TYER (or v2.4's TDRC) and TRCK as they are written.
    std::u16string genreText;
    std::u16string yearText;
    std::u16string trackText;
    // The identifier of the first UFID frame of the owner that readId3v2 was asked for (its
    // bytes as Latin-1 text); the identifier written by writeTags with WriteOptions::uniqueIdOwner.
    std::u16string uniqueFileId;
};

// The extended ID3v1 genre list, index 0 "Blues" to 147 "Synthpop".
inline constexpr int kGenreCount = 148;
const std::array<std::u16string_view, kGenreCount>& genreNames();
// The index of the first list name equal to `genre` without regard to case, or -1.
int genreIndex(std::u16string_view genre);

// The genre text of a TCON (ID3v2.3/2.4) or TCO (ID3v2.2) frame: "(17)" and "(17)Rock" give
// "Rock", "(0)" gives "Blues", a number of 148 or more (or below 0) gives no genre, any other
// text stays as it is.
std::u16string genreFromFrameText(std::u16string_view text);

// Readers: kTagOk, or kTagFailed (no tag, or a damaged one: the values read before the damage
// stay in the record).
int readId3v1(ByteSource& source, TagRecord& record);
int readId3v2(ByteSource& source, TagRecord& record);
// The same, also reading the identifier of the UFID frame of `uniqueIdOwner`.
int readId3v2(ByteSource& source, TagRecord& record, std::string_view uniqueIdOwner);

// The picture of an ID3v2 tag's attached-picture frames (APIC; PIC in v2.2): the first front
// cover, else the first picture, as its image bytes. False when the tag holds none.
bool readId3v2Picture(ByteSource& source, std::string& data);

// Reads both tags and merges them: title, artist, album and genre from ID3v2 unless empty there,
// comments from ID3v1, lyrics and content source from ID3v2, year and track from ID3v2 when
// above 0, else from ID3v1.
TagRecord readTags(ByteSource& source);

// Audio properties measured from the MPEG audio layer III frame headers.
struct AudioProperties {
    std::uint32_t sampleRate = 0;  // Hz
    std::uint32_t bitRate = 0;     // bits per second
    std::uint32_t channels = 0;    // 1 or 2
    std::uint32_t duration = 0;    // whole seconds
    std::int64_t fileSize = 0;     // bytes
    std::int64_t audioStart = 0;   // offset of the first frame
    bool variableBitRate = false;  // frames of several bit rates, or a Xing header
    bool xingHeader = false;       // a Xing or Info header gave the totals
};

// The scan: skips a leading ID3v2 tag, reads a Xing/Info header in the first frame, finds the
// first frame whose successor is also a frame (within 102400 bytes after the tag) and either
// takes the Xing totals or walks up to 100 frames. False when no layer III audio is found.
bool scanMpegAudio(ByteSource& source, AudioProperties& properties);

// Frame length in bytes of an MPEG audio layer III frame header, 0 when the header is invalid.
std::uint32_t mpegFrameLength(const std::uint8_t header[4]);

// Rewrites the tags of an MP3 file: an ID3v2.3 tag at the front (the frames of the old tag that
// the record does not replace are kept; an old tag of version 2.2 or 2.4 is converted into it)
// and an ID3v1 block at the end. Frames that fit into the old v2.3 tag are written in place;
// otherwise the new file is written beside the old one and renamed over it. kTagOk or kTagFailed;
// a failure leaves the old file as it was.
int writeTags(FileSystem& files, const std::u16string& path, const TagRecord& record);

inline constexpr unsigned kFrameArtist = 1;
inline constexpr unsigned kFrameAlbum = 2;
inline constexpr unsigned kFrameGenre = 4;
inline constexpr unsigned kFrameTitle = 8;
inline constexpr unsigned kFrameYear = 16;
inline constexpr unsigned kFrameTrack = 32;
inline constexpr unsigned kFrameComment = 64;
inline constexpr unsigned kFrameAll = 127;

struct WriteOptions {
    // The comments also go into a comment frame without a description (replacing those the
    // tag holds; comment frames with a description stay).
    bool comment = false;
    // Always write a new file beside the old one and rename it over it, never in place.
    bool replaceFile = false;

    // For tag editors, which write only the fields a user changed (the tag server never sets
    // these, so its writes stay as they are):
    // The text frames the record replaces (kFrame* bits; the plain comment only with `comment`).
    // A frame not named keeps the old tag's frame.
    unsigned replace = kFrameAll;
    // TYER and TRCK take the record's yearText and trackText as written ("07"), and the ID3v1
    // block leaves the year empty when there is none.
    bool frameTexts = false;
    // When not empty: the UFID frame of this owner is replaced by the record's uniqueFileId
    // (removed for an empty one); UFID frames of other owners stay.
    std::string uniqueIdOwner;
};
int writeTags(FileSystem& files, const std::u16string& path, const TagRecord& record,
              const WriteOptions& options);

}  // namespace talmo::tags
