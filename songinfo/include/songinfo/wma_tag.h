// The tags of one Windows Media audio file as the music-information dialogs read and write them:
// read through the identification service's WMA tag object, written as header attributes
// through the shared attribute writer's editor.
#pragma once

#include <cstdint>
#include <string>

namespace talmo::songinfo {

class CWmaTag {
  public:
    virtual ~CWmaTag() = default;

    // 1 when read, 0 otherwise (no service object is made for a missing file).
    int Read(const std::u16string& path);
    // 0 written, 1 failed. The nine attributes go through one editor and one flush: a failure
    // leaves the file as it was. An empty text is written as the empty text; a track of 0 or
    // less removes "WM/Track" and "WM/TrackNumber"; `keepTrack` leaves both as they are.
    int Write(const std::u16string& path, const std::u16string& title, const std::u16string& artist,
              const std::u16string& album, const std::u16string& genre, const std::u16string& year,
              const std::u16string& comment, std::int32_t track,
              const std::u16string& uniqueFileId, bool keepTrack = false);

    std::u16string GetTrack() const { return track_; }
    std::u16string GetUniqueFileId() const { return uniqueFileId_; }
    std::u16string GetComment() const { return comment_; }
    std::u16string GetYear() const { return year_; }
    std::u16string GetGenre() const { return genre_; }
    std::u16string GetAlbum() const { return album_; }
    std::u16string GetArtist() const { return artist_; }
    std::u16string GetTitle() const { return title_; }

  private:
    std::u16string track_, uniqueFileId_, comment_, year_, genre_, album_, artist_, title_;
    std::int32_t value_ = 0;
};

}  // namespace talmo::songinfo
