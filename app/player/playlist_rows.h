// The rows of the player's playlist without a window: one owned song record per row under a key
// that never changes while the record lives, the playing row, the selection, and the operations
// that add, play, remove, sort and move rows and save the list as default.xml. The playlist
// control shows these rows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "song_file_info.h"
#include "song_item.h"
#include "win/base.h"

// What the rows ask of the program around them.
class IPlaylistHost {
  public:
    virtual ~IPlaylistHost() = default;
    // The engine's file query (header parse): TRUE when the file's type, length and tags were read.
    virtual BOOL GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO& info) = 0;
    // The CD drive's letter (0 for no such drive) and a track's information.
    virtual char16_t GetCDDriveLetter(int drive) = 0;
    virtual BOOL GetCDTrackInfo(int drive, int track, SONG_FILE_INFO& info) = 0;
    // The drive type of a lower-case drive letter (-1 when the drive table lacks it).
    virtual int DriveSourceType(char16_t letter) = 0;
    virtual BOOL PathExists(const std::u16string& path) = 0;
    // The engine plays the row.
    virtual void PlayIndex(int row) = 0;
    // The engine stops with its fade-out and the player shows it.
    virtual void StopPlayback() = 0;
    // Whether the engine's channel plays (1 or 2).
    virtual bool IsPlaying() { return false; }
};

class CPlaylistRows {
  public:
    CPlaylistRows(IPlaylistHost& host, int& playingIndex)
        : m_host(host), m_nPlayingIndex(playingIndex) {}

    int GetItemCount() const { return static_cast<int>(m_rows.size()); }
    int KeyOfRow(int row) const;
    CSongItem* FindSongItem(int key) const;
    CSongItem* SongOfRow(int row) const { return FindSongItem(KeyOfRow(row)); }
    int GetPlayingIndex() const { return m_nPlayingIndex; }
    CSongItem* GetPlayingSongItem() const;

    // Appends a row; with copy the record is copied, otherwise taken over. Returns the row.
    int InsertSong(std::unique_ptr<CSongItem> song);
    int InsertSongCopy(const CSongItem& song) {
        return InsertSong(std::make_unique<CSongItem>(song));
    }
    // Inserts the row of an existing key (a negative row appends); -1 beyond the end.
    int InsertSongAt(int row, int key);
    // Playlist files (".m3u", ".m3u8", ".pls") add their entries and answer the first one's row
    // (-1 when they hold none); any other path answers its new row. Every new row takes what its
    // file's tags say.
    int AddFile(const std::u16string& path);
    int InsertCDTrack(int drive, int track);

    void SetPlayingIndex(int row);
    void PlayRow(int row);
    void RemoveSelected();
    void RemoveAll();
    void DeleteAllSongItems();
    // 1 ascending, 2 descending; column 1 by title, column 2 by play time. Equal keys keep
    // their order.
    void SortByColumn(int column, int direction);
    // How titles compare (<0, 0, >0); unset, by their lower-cased code points. The window sets
    // the order of the user's language.
    std::function<int(const std::u16string&, const std::u16string&)> compareTitles;
    void MoveSelectedRows(int target);

    // Selection (rows).
    void Select(const std::set<int>& rows) { m_selected = rows; }
    const std::set<int>& Selected() const { return m_selected; }

    // default.xml: the rows in order; an empty list deletes the file. Load appends the file's
    // entries (a missing or damaged file adds nothing).
    void SaveDefaultList(const std::u16string& path) const;
    // Writes every row to `path` as XML, M3U or PLS by its last four characters (any case);
    // FALSE, writing nothing, for another ending or a failed write.
    BOOL SavePlaylistAs(const std::u16string& path) const;
    // After a CD look-up: every CD-track row of drive `letter` takes all fields of the first
    // of `discSongs` (the model's songs of that disc, in the model's order) with its track
    // number. Answers the number of rows changed.
    int UpdateCDTrackRows(char16_t letter, const std::vector<const CSongItem*>& discSongs);
    void LoadDefaultList(const std::u16string& path);

    // The texts of a row's title and time columns.
    static std::u16string TimeText(const CSongItem& song);

  private:
    // The file's type, time, tags and source, through the engine's file query.
    void ReadSongInfo(CSongItem& song);

    IPlaylistHost& m_host;
    int& m_nPlayingIndex;
    std::map<int, std::unique_ptr<CSongItem>> m_mapSongs;
    std::vector<int> m_rows;  // the key of each row
    std::set<int> m_selected;
    int m_nNextKey = 0;
};

// The column layout under "<program key>\Playlist": per display position "%d_order" and
// "%d_width". Load fails (leaving the arrays) as soon as one value is missing.
bool LoadPlaylistColumnLayout(int count, std::vector<int>& order, std::vector<int>& widths);
void SavePlaylistColumnLayout(const std::vector<int>& order, const std::vector<int>& widths);
