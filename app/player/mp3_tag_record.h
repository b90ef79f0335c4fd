// A music file's tag texts: filled from a file by ReadFileTags (the identification service's tag
// object, completed from ID3v1) and written into an MP3 file by WriteTags.
#pragma once

#include <string>
#include <string_view>

#include "song_file_info.h"

struct IMusicTagObject;

class CMp3TagRecord {
  public:
    CMp3TagRecord();
    virtual ~CMp3TagRecord();

    std::u16string GetTitle() const { return m_strTitle; }
    std::u16string GetArtist() const { return m_strArtist; }
    std::u16string GetAlbum() const { return m_strAlbum; }
    std::u16string GetGenre() const { return m_strGenre; }
    std::u16string GetYear() const { return m_strYear; }
    std::u16string GetComment() const { return m_strComment; }
    std::u16string GetTrack() const { return m_strTrack; }
    int IsTagFound() const { return m_bTagFound; }

    // 0 when the tags were written, 1 when not (the service missing, a file that cannot be
    // opened or is read-only, a failing save); the file is then unchanged. A track number not
    // above 0 writes no track. The tag argument is accepted for the callers' sake: the file's
    // own tag object always does the writing.
    int WriteTags(const std::u16string& path, const std::u16string& title,
                  const std::u16string& artist, const std::u16string& album,
                  const std::u16string& genre, const std::u16string& year,
                  const std::u16string& comment, IMusicTagObject* tag, int track);

    // Writes the changed texts alone: every other frame of the file stays as it is. 0 when
    // written, 1 when not (as WriteTags); nothing to change writes nothing and answers 0.
    int WriteChangedTags(const std::u16string& path, const SONG_TAG_CHANGES& changes);

    // 1 when the file exists and its tags were read (possibly all empty); 0 for an empty path, a
    // missing file or a tag object that fails while reading. Empty texts other than the track
    // are taken from ID3v1.
    int ReadFileTags(const std::u16string& path);

  private:
    std::u16string m_strTitle, m_strArtist, m_strAlbum, m_strGenre, m_strYear, m_strComment,
        m_strTrack;
    int m_bTagFound = 0;
};

// A genre text as tag writers store it: "(17)" names genre 17, "(17)Rock" is "Rock", any other
// text stays.
std::u16string GenreFromTagText(std::u16string_view genre);

// 1 when the WMA attribute reader succeeded for the file.
int ReadWmaFileInfo(const std::u16string& path, SONG_FILE_INFO* info);
