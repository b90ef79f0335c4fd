// WMA header attributes for the player: reading them into a SONG_FILE_INFO, and writing a song's
// tags through one metadata editor.
#pragma once

#include <string>
#include <string_view>

#include "song_file_info.h"
#include "win/wmsdk.h"

// Reads the attributes of stream `stream` (0: the file's own) into the record; the result of
// closing the editor, or the failure of opening it.
HRESULT ReadWmaAttributes(const char16_t* path, int stream, SONG_FILE_INFO* info);

// One attribute into the record (names compared exactly; unknown names and types store nothing).
void StoreWmaAttribute(std::u16string_view name, WMT_ATTR_DATATYPE type, const BYTE* value,
                       WORD length, SONG_FILE_INFO* info);

// The file's string attributes as "Name : value" texts, each ended by a zero and the list by an
// empty one; empty when the file has no readable header.
std::u16string ReadWmaTagText(const char16_t* path);

class CWmaTagEditor {
  public:
    CWmaTagEditor();
    virtual ~CWmaTagEditor();

    // 0 when every attribute was written, 1 otherwise. All attributes go through one editor and
    // one save, so a failure leaves the file byte for byte as it was. A track number not above 0
    // writes neither track attribute; an empty identifier is not written.
    int WriteTags(const std::u16string& path, const std::u16string& title,
                  const std::u16string& artist, const std::u16string& album,
                  const std::u16string& genre, const std::u16string& year,
                  const std::u16string& comment, int trackNumber,
                  const std::u16string& uniqueFileId);

    // Writes the changed texts alone, through one editor and one save (an empty text removes
    // its attribute); every other attribute stays. 0 when written, 1 otherwise; nothing to
    // change writes nothing and answers 0.
    int WriteChangedTags(const std::u16string& path, const SONG_TAG_CHANGES& changes);

  private:
    std::u16string m_strTitle, m_strArtist, m_strAlbum, m_strGenre, m_strYear, m_strComment;
};
