// The main program's own connection to the media library database: loading the library into the
// song model, and the searches. Every operation holds the object's lock for its whole run (Open
// and Close too), reports by its result and never throws; values reach SQL as bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ado_database.h"
#include "song_manager.h"

class CMusicDB {
  public:
    explicit CMusicDB(ISongManager& songs);
    virtual ~CMusicDB();
    CMusicDB(const CMusicDB&) = delete;
    CMusicDB& operator=(const CMusicDB&) = delete;

    // Nonzero when the connection to the file is open.
    int Open(const std::u16string& path);
    void Close();

    // ---- Loading ----
    void LoadAll(int wait);
    void LoadTitles();
    void LoadArtists();
    void LoadAlbums();
    void LoadGenres();
    void LoadFileMediaTypes();
    void LoadSourceTypes();
    void LoadSongs(int sourceType);
    int GetSongsBySourceType(SongEntryList& list);
    std::unique_ptr<CSongItem> GetSongInfoByID(std::uint32_t songID);

    // ---- Searches (plain text; mode 1: names containing it, else equal; empty: all) ----
    int SearchByArtist(const std::u16string& text, SongEntryList& list, int mode);
    int SearchByAlbum(const std::u16string& text, SongEntryList& list, int mode);
    int SearchByGenre(const std::u16string& text, SongEntryList& list, int mode);
    // A single read-only statement whose rows have SongID; anything else answers 0.
    int GetSongIDsBySQL(const std::u16string& statement, SongEntryList& list);

  protected:
    // A song row into a record, column by column by name; false when a read failed.
    bool fillSong(CADORecordset& rs, CSongItem& song, bool nameSets, bool lookups);
    int search(const char16_t* table, const char16_t* idColumn, const char16_t* nameColumn,
               const std::u16string& text, SongEntryList& list, int mode);
    void loadLookup(const char16_t* sql, void (ISongManager::*clear)(), bool trim, int kind);

    CADODatabase m_database;
    std::recursive_mutex m_criticalSection;
    ISongManager& m_songs;
};
