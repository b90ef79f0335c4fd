// What the engine and the tag readers report of one file or CD track: its tags, length and
// format. The playlist control owns the record; every field not reported stays as it was.
#pragma once

#include <optional>
#include <string>

struct SONG_FILE_INFO {
    std::u16string title;
    std::u16string artist;
    std::u16string album;
    std::u16string genre;
    int year = 0;
    int length = 0;      // whole seconds
    int mediaType = 0;   // 5 WMA, 6 protected WMA, ...
    int bitRate = 0;     // kbit/s
    int sampleRate = 0;  // kHz, truncated
    int channels = 0;
    int track = 0;
    int isProtected = 0;
    int hasLyrics = 0;
    std::u16string lyrics;
};

// The texts an edit changes: a field without a value is left as the file has it.
struct SONG_TAG_CHANGES {
    std::optional<std::u16string> artist;
    std::optional<std::u16string> album;
    std::optional<std::u16string> genre;
};
