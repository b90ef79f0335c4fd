// The ID3v1 block at the end of an MP3 file, the ID3v1 genre names and a file's read-only
// attribute, for the player's own tag access.
#pragma once

#include <string>

// The texts of one ID3v1 block; all empty when the file has none.
struct ID3V1_TAG {
    std::u16string title;
    std::u16string artist;
    std::u16string album;
    std::u16string year;
    std::u16string comment;
    std::u16string track;
    std::u16string genre;
    int reserved = 0;
};

class CMp3TagReader {
  public:
    CMp3TagReader();
    virtual ~CMp3TagReader();

    // Only paths ending in ".mp3" (any case) are read. Texts come in the configured ANSI code
    // page, trailing blanks and zero padding removed. A block whose byte 125 is not zero is an
    // ID3v1.0 block: its comment runs over 30 bytes and it has no track number.
    ID3V1_TAG ReadID3v1Tag(const std::u16string& path);
    int IsTagFound() const { return m_bTagFound; }
    // The names of the genre numbers 0-147; empty for any other number.
    static std::u16string GetGenreName(int number);
    static void ClearTag(ID3V1_TAG& tag);
    // 1 when the files layer reports the file read-only.
    static int IsFileReadOnly(const std::u16string& path);

    // 1 after a read that found the "TAG" marker, 0 after one that did not.
    int m_bTagFound = 0;
};
