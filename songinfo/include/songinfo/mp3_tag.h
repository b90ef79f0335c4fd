// The tags of one MPEG audio file as the music-information dialogs read and write them: through
// the identification service's MP3 tag object, with the file's ID3v1 tag as the fallback when
// reading. Nothing here shows a message: every operation reports through its result.
#pragma once

#include <cstdint>
#include <string>

struct IIdentifyDisc;

namespace talmo::songinfo {

class CMp3Tag {
  public:
    virtual ~CMp3Tag() = default;

    // 1 when read; 0 for an empty path, a missing file or a file the service failed to load.
    int Read(const std::u16string& path);
    // The picture the file's ID3v2 tag holds (its front cover, else its first), as the image's
    // bytes; empty when there is none or the file cannot be read.
    static std::string ReadCover(const std::u16string& path);
    // 0 written; 1 the service failed (the file is then as it was) or made no tag; any other
    // value is the failing code of creating a service object. With a disc and a track above 0
    // the tag comes from the service's tag maker. `keepTrack` writes the file's own track
    // text back as it was ("1/5") instead of the number.
    int Write(const std::u16string& path, const std::u16string& title, const std::u16string& artist,
              const std::u16string& album, const std::u16string& genre, const std::u16string& year,
              const std::u16string& comment, IIdentifyDisc* disc, std::int32_t track,
              const std::u16string& uniqueFileId, bool keepTrack = false);

    std::u16string GetComment() const { return comment_; }
    std::u16string GetYear() const { return year_; }
    std::u16string GetGenre() const { return genre_; }
    std::u16string GetAlbum() const { return album_; }
    std::u16string GetArtist() const { return artist_; }
    std::u16string GetTitle() const { return title_; }
    std::u16string GetTrack() const { return track_; }
    std::u16string GetUniqueFileId() const { return uniqueFileId_; }
    std::int32_t HasId3v1Tag() const { return hasId3v1Tag_; }

  private:
    std::u16string comment_, year_, genre_, album_, artist_, title_, track_, uniqueFileId_;
    std::int32_t hasId3v1Tag_ = 0;
};

// The genre of a frame text: "(n)" becomes the table's name n (empty outside the table),
// "(n)text" becomes text; more than three digits, letters ("(RX)") or no "(" first stay as is.
std::u16string genreOfFrameText(const std::u16string& text);

}  // namespace talmo::songinfo
