// The ID3v1 reader and genre table of the music-information dialogs, and the read-only test of
// a music file. The genre names are this table's own spellings (the tag servers' differ).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talmo::songinfo {

inline constexpr int kGenreCount = 148;
// The entry a genre box selects after it is filled.
inline constexpr int kDefaultGenreEntry = 93;

// What a genre box offers FillGenreList: the combo box's CB_ADDSTRING and CB_SETCURSEL, each
// answering a negative number (CB_ERR) on failure. The dialogs' combo boxes implement it.
class GenreListTarget {
  public:
    virtual ~GenreListTarget() = default;
    virtual int AddString(std::u16string_view text) = 0;
    virtual int SetCurSel(int index) = 0;
};

// The seven texts of an ID3v1 tag; `isEmpty` is 1 when they are the empty defaults (no tag).
struct Id3v1Texts {
    std::u16string title, artist, album, year, comment, track, genre;
    std::int32_t isEmpty = 1;
};

class CMp3TagReader {
  public:
    virtual ~CMp3TagReader() = default;

    // 0 to 147 for the first name equal to `genre` without regard to letter case; -1 otherwise.
    static int GenreIndex(std::u16string_view genre);
    // The name, empty outside 0 to 147.
    static std::u16string GenreName(int index);
    // Adds the 148 names in table order, then selects entry 93: 1, or 0 when a step fails.
    static int FillGenreList(GenreListTarget& box);
    // 1 when the file lacks write permission, 0 otherwise (also when it cannot be examined).
    static int IsReadOnly(const std::u16string& path);

    // The ID3v1 tag at the end of an ".mp3" file, its text in the ANSI code page.
    Id3v1Texts ReadId3v1(const std::u16string& path);
    std::int32_t HasId3v1Tag() const { return hasId3v1Tag_; }

  private:
    std::int32_t hasId3v1Tag_ = 0;
};

// The ID3v1 texts of the last 128 bytes of a file (`tag`), as ReadId3v1 reads them: for the
// fuzz target and the tests.
Id3v1Texts parseId3v1(const std::uint8_t (&tag)[128]);

}  // namespace talmo::songinfo
