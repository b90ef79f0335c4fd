// LyricStore's exported interface, shared with its hosts: the records they fill and own, and the
// functions they bind by name. Narrow strings are the ANSI code page, except paths, which are
// UTF-8 Windows-form paths; wide strings are UTF-16.
#pragma once

#include <cstdint>

// The three operations every caller record carries first. The library never calls them.
struct LDBRecordOps {
    virtual void Destroy(int freeRecord) = 0;
    virtual void SetText(const void* text) = 0;
    virtual void AllocText(std::int32_t length) = 0;

  protected:
    ~LDBRecordOps() = default;
};

// What a service request returns when no "LyricsServiceHost" is set (nothing was sent), so
// that a host can tell the user what to set rather than report a failed search.
inline constexpr int kLDBServiceNotSet = 8;

struct LDBRequest : LDBRecordOps {
    void* outText = nullptr;   // UTF-16 when isWide, narrow otherwise
    std::int32_t outSize = 0;  // capacity of outText in characters, terminator included
    std::int32_t isWide = 0;
    const void* artistText = nullptr;
    const void* titleText = nullptr;
    const void* filePath = nullptr;
    std::int32_t reserved = 0;
};

struct LDBLineRequest : LDBRecordOps {
    void* outText = nullptr;
    std::int32_t outSize = 0;
    std::int32_t isWide = 0;
    alignas(8) std::uint32_t position = 0;  // play position in centiseconds (read)
    alignas(8) std::int32_t lineIndex = 0;  // the line's number (written)
};

struct LDBPlayerNameEntry {
    const void* ops = nullptr;
    void* name = nullptr;  // 100 bytes: 49 UTF-16 characters or 99 narrow bytes and a terminator
};

struct PlayerNameTable : LDBRecordOps {
    LDBPlayerNameEntry entries[50];
    std::int32_t count = 0;
    std::int32_t isWide = 0;
};

extern "C" {
// Players.
int LDBInitPlayerInfo(const char* iniPath);
int LDBSetPlayerInfo(int index);
int GetCurrPlayerIndex();
int GetPlayerInfos(PlayerNameTable* table);
int LDBGetPlayerNames(char* buffer, int size, int index);
// Lyrics in files and the loaded slots.
int LDBIsLyrics(const char* path);
int LDBSetLyrics(const char* path, int slot);
int LDBSetLyricsAnsi(const char* path, int slot);
int LDBSetLyricsW(const char16_t* path, int slot);
int LDBGetLyricsOneLine(std::uint32_t position, char* buffer, int* lineIndex);
int LDBGetLyricsOneLineAnsi(LDBLineRequest* request);
int LDBGetLyricsOneLineW(LDBLineRequest* request);
int LDBGetFullLyrics(char* buffer);
int LDBGetFullLyricsAnsi(LDBLineRequest* request);
int LDBGetFullLyricsW(LDBLineRequest* request);
int LDBDeleteLyrics(const char* path);
int LDBDeleteLyricsAnsi(const char* path);
int LDBDeleteLyricsW(const char16_t* path);
// Service requests.
int LDBSearchLyrics(const char* artist, const char* title, char* out, int size);
int LDBSearchLyricsAnsi(LDBRequest* request);
int LDBSearchLyricsW(LDBRequest* request);
int LDBSearchLyricsView(const char* artist, const char* title, char* view, int replySize);
int LDBSearchLyricsViewAnsi(LDBRequest* request);
int LDBSearchLyricsViewW(LDBRequest* request);
int LDBMarkLyrics(const char* path, char* view, int replySize, const char* outputFolder);
int LDBMarkLyrics2(const char* artist, const char* title, char* view, const char* path,
                   int replySize, const char* outputFolder);
int LDBMarkLyrics2Ansi(LDBRequest* request);
int LDBMarkLyrics2W(LDBRequest* request);
int LDBAutoGetLyricsAnsi(LDBRequest* request);
int LDBAutoGetLyricsW(LDBRequest* request);
}
