// Playlist files: the program's own XML playlist, M3U (plain and extended) and PLS. Readers
// append one new record per entry to the caller's list; writers write one entry per record
// (null entries are skipped). Writes replace an old file only once the new one is complete.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "song_item.h"
#include "win/base.h"

using SongList = std::vector<std::unique_ptr<CSongItem>>;

class CPlaylistFile {
  public:
    CPlaylistFile() = default;
    virtual ~CPlaylistFile() = default;

    // 0 when read (even with no entries); -1 when unreadable or not well formed.
    int ReadXML(const std::u16string& path, SongList& list);
    // 0 when written; -1 for an empty list (the file is deleted) or a failed write.
    int WriteXML(const std::u16string& path, const SongList& list);
    // The whole file followed by two zero bytes; empty (nothing) when it cannot be read.
    std::unique_ptr<std::string> ReadFileBuffer(const std::u16string& path);
    // FF FE, then the text as UTF-16 little-endian.
    BOOL WriteFileBuffer(const std::u16string& path, const std::u16string& text);

    // UTF-8 without a mark, line feeds, native absolute paths. 1 when written (also for an empty
    // list, which leaves no file), -1 on failure.
    int WriteM3U(const std::u16string& path, const SongList& list);
    int WritePLS(const std::u16string& path, const SongList& list);
    // Always 0. Linux paths and file addresses are converted to the internal form; relative
    // entries are joined to the list's folder.
    int ReadM3U(const std::u16string& path, SongList& list);
    int ReadPLS(const std::u16string& path, SongList& list);

    // Line readers. Kind: 0 path line, 1 header, 2 info line.
    int GetM3ULineKind(const std::u16string& line);
    std::u16string GetExtInfSeconds(const std::u16string& line);
    int GetPLSEntryCount(const std::vector<std::u16string>& lines);
    int GetPLSVersion(const std::vector<std::u16string>& lines);
    void GetPLSFiles(const std::vector<std::u16string>& lines, std::vector<std::u16string>& out);
    void GetPLSTitles(const std::vector<std::u16string>& lines, std::vector<std::u16string>& out);
    void GetPLSLengths(const std::vector<std::u16string>& lines, std::vector<std::u16string>& out);

  private:
    // The file's text: UTF-16 after FF FE; UTF-8 after EF BB BF, for a ".m3u8" file or when the
    // bytes are valid UTF-8; else the ANSI code page. It ends at its first NUL. False when the
    // file cannot be read.
    bool readText(const std::u16string& path, std::u16string& text);
    // Writes FF FE and the text; FALSE, with an old file kept, on any failure.
    BOOL writeUtf16(const std::u16string& path, const std::u16string& text);
    // Writes `head` and `bytes`; FALSE, with an old file kept, on any failure.
    BOOL writeBytes(const std::u16string& path, std::string_view head, std::string_view bytes);
};
