// The WMA tag server's item logic over the header attributes of one file: reading a music item
// from an open header and writing a write item's tag positions into it. The COM module
// (asf_tagger.cpp) opens and closes the editor and asks the reader for the format; the fuzz
// target runs the same logic over headers held in memory.
#pragma once

#include <string>

#include "music_item.h"
#include "win/wmsdk.h"

namespace talmo::tags::asf {

// The parts of an item that come from outside the header.
struct FileFacts {
    std::u16string path;   // positions 5 (its drive part) and 14
    ULONG fileSize = 0;    // position 4
    ULONG sampleRate = 0;  // position 1, from the reader's output format (0 when unknown)
    ULONG channels = 0;    // position 2
};

// Fills the 26 positions of a WMA item from the attributes of stream 0.
void readItem(IWMHeaderInfo* info, const FileFacts& facts, MusicItemBuilder& item);

// Sets the attributes of the positions a write item carries: texts that are not empty (Author,
// WM/AlbumTitle, WM/Genre, Title, Description), a year that is not 0 (WM/Year as text) and a
// track that is not 0 (WM/TrackNumber as the 1-based text and WM/Track as the 0-based DWORD, so
// that every reader sees the same number). The first failing SetAttribute's HRESULT, else S_OK.
HRESULT writeItem(IWMHeaderInfo* info, const WriteValues& values);

// How long readMetaData waits for the reader to report the opened file. Our reader reports every
// open, successful or not; the bound keeps a stuck open from holding the caller for ever.
inline constexpr DWORD kOpenWaitMs = 30'000;

// The reader's status asking for one more wait before the open is complete.
inline constexpr HRESULT kWaitAgainStatus = static_cast<HRESULT>(0xC00D0033u);

class ReaderCallback;

// The sampling rate and channel count of the reader's output 0 for a file, in two halves: the
// constructor opens the file with `reader` (the reader then works on a thread of its own), so
// that the caller can read the header meanwhile; finish waits at most `waitMs` for the open status
// (twice when the status asks for it), reads the output's media type and closes the reader.
// Zeros when any step fails or the status does not come in time. A query that is not finished
// closes the reader when it ends.
class FormatQuery {
  public:
    FormatQuery(IWMReader* reader, const std::u16string& path);
    ~FormatQuery();
    FormatQuery(const FormatQuery&) = delete;
    FormatQuery& operator=(const FormatQuery&) = delete;

    void finish(DWORD waitMs, ULONG& sampleRate, ULONG& channels);

  private:
    IWMReader* reader_;
    ReaderCallback* callback_ = nullptr;
    HRESULT opened_ = E_FAIL;
    bool started_ = false;  // Open was called: Close is due
    bool finished_ = false;
};

// Both halves at once.
void queryFormat(IWMReader* reader, const std::u16string& path, DWORD waitMs, ULONG& sampleRate,
                 ULONG& channels);

// Numbers as the server reads them: the year from the first four characters of a text, the
// track from a whole text (as _wtol: leading blanks, a sign, digits); negative results are 0.
ULONG yearFromText(std::u16string_view text);
ULONG trackFromText(std::u16string_view text);

}  // namespace talmo::tags::asf
