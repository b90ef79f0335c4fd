/*
 * Fills a SongInfoRecord from an MP3 or WMA file and answers single queries for duration and bit
 * rate. readSongInfo picks the reader by the path's music kind. The MP3 reader combines the lyric
 * record finder, the 128-byte tag at the file's end and an MPEG scan, while the WMA reader takes
 * its facts from one metadata editor. Both hand a found lyric record to judgeRecord, which
 * compares it with the player table and sets lyricsState. Facts that can't be read keep the
 * record's defaults or become zero or empty.
 */
#include "song_info.h"

#include <algorithm>
#include <cstring>

#include "id3_frames.h"
#include "lyrics_wma.h"
#include "mpeg_duration.h"
#include "win/com.h"
#include "win/text.h"
#include "win/wmsdk.h"

namespace talmo::lyrics {

namespace {

// Trims padding from both ends, then cuts at the first inner NUL, so a 30-byte field holding
// "Title" and NULs gives "Title".
template <std::size_t N>
void putText(char (&field)[N], std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    // Cut within the field, never half of a double-byte character.
    std::size_t n = 0;
    while (n < text.size()) {
        // A lead byte at the very end of the text counts as one byte, so the copy never reads past
        // the text.
        const std::size_t len =
            (IsDBCSLeadByte(static_cast<BYTE>(text[n])) && n + 1 < text.size()) ? 2 : 1;
        // One byte stays free for the terminator. With N = 64, a double-byte character starting at
        // 62 is dropped whole, since 62 + 2 > 63.
        if (n + len > N - 1) break;
        n += len;
    }
    // Zeroing the whole field supplies the terminator and clears what an earlier value left
    // behind.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

// The state of a found record against the current player.
void judgeRecord(const std::vector<std::uint8_t>& record, const PlayerTable& players,
                 SongInfoRecord& info) {
    // The length test comes first because the code below reads up to byte 24 without further
    // checks: 69 bytes give state 8, 70 are judged.
    if (record.size() <= 69) {
        info.lyricsState = 8;
        return;
    }
    // Bytes 1 to 15 hold the mark type; the two version bytes follow at 16 and 17.
    const std::string_view afterBracket(reinterpret_cast<const char*>(record.data()) + 1, 15);
    const PlayerInfo* p = players.matchMarkType(afterBracket);
    if (!p) {
        info.lyricsState = 6;
        return;
    }
    if (record[16] != p->hiVersion || record[17] != p->loVersion) {
        info.lyricsState = 7;
        return;
    }
    info.lyricsState = 100;
    info.recordBytes[0] = record[22];
    info.recordBytes[1] = record[24];
    putText(info.markType, p->markType);
}

// The lyric state and the song facts come from separate reads, so a file that fails to open the
// second time still keeps its state.
void readMp3(tags::FileSystem& files, const std::u16string& path, const PlayerTable& players,
             SongInfoRecord& info) {
    std::vector<std::uint8_t> record;
    const int found = findMp3Record(files, path, players, record);
    // These three results mean there is no record to judge, so the code itself becomes the state.
    if (found == kFoundUnreadable || found == kFoundNoTag || found == kFoundNoLyrics)
        info.lyricsState = found;
    else
        judgeRecord(record, players, info);
    std::unique_ptr<tags::ByteSource> file = files.openRead(path);
    if (!file) return;
    const std::int64_t size = file->size();
    std::uint8_t v1[128];
    // The size test keeps the offset from going negative on files shorter than 128 bytes.
    if (size >= 128 && file->read(size - 128, v1, 128) == 128 && std::memcmp(v1, "TAG", 3) == 0) {
        const char* t = reinterpret_cast<const char*>(v1);
        putText(info.songTitle, std::string_view(t + 3, 30));
        putText(info.songArtist, std::string_view(t + 33, 30));
        putText(info.album, std::string_view(t + 63, 30));
        putText(info.year, std::string_view(t + 93, 4));
        putText(info.comment, std::string_view(t + 97, 30));
        info.genre = v1[127];
    }
    // Runs with or without the tag above, so untagged files get their duration and bit rate too.
    const MpegDuration d = scanMpegDuration(*file, 0);
    info.durationCs = d.durationCs;
    info.bitRate = d.bitRate;
}

void readWma(const std::u16string& path, const PlayerTable& players, SongInfoRecord& info) {
    com::ComPtr<IWMMetadataEditor> editor;
    com::ComPtr<IWMHeaderInfo> header;
    if (FAILED(WMCreateEditor(editor.put())) || FAILED(editor->Open(path.c_str()))) {
        info.lyricsState = kFoundNoLyrics;
        return;
    }
    if (FAILED(editor.queryInterface(header))) {
        editor->Close();
        return;
    }
    // Asks twice: a null buffer yields the length, then the sized buffer receives the value. False
    // means absent or unreadable.
    auto value = [&](const char16_t* name, std::vector<BYTE>& out) {
        WORD stream = 0, length = 0;
        WMT_ATTR_DATATYPE type{};
        if (FAILED(header->GetAttributeByName(&stream, name, &type, nullptr, &length)))
            return false;
        out.assign(length, 0);
        return SUCCEEDED(header->GetAttributeByName(&stream, name, &type, out.data(), &length));
    };
    auto text = [&](const char16_t* name) {
        std::vector<BYTE> v;
        if (!value(name, v)) return std::string();
        std::u16string s;
        // Joins little-endian byte pairs up to the first zero character; an odd last byte is
        // ignored.
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(v[i] | v[i + 1] << 8);
            if (!c) break;
            s += c;
        }
        return text::toNarrow(s, CP_ACP);
    };
    // Assembles up to eight little-endian bytes, so values of different widths share one path: 2C
    // 01 00 00 gives 300.
    auto number = [&](const char16_t* name) -> std::uint64_t {
        std::vector<BYTE> v;
        if (!value(name, v)) return 0;
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 8); ++i)
            n |= static_cast<std::uint64_t>(v[i]) << (8 * i);
        return n;
    };
    putText(info.songTitle, text(g_wszWMTitle));
    putText(info.songArtist, text(g_wszWMAuthor));
    // The attribute counts 100-nanosecond units, so 3 seconds, 30,000,000, become 300. The cap is
    // applied before the narrowing cast.
    info.durationCs = static_cast<std::int32_t>(
        std::min<std::uint64_t>(number(g_wszWMDuration) / 100000, INT32_MAX));
    info.bitRate = static_cast<std::int32_t>(number(g_wszWMBitrate));
    putText(info.album, text(u"WM/AlbumTitle"));
    std::vector<BYTE> probe;
    // The probe tells an absent genre from genre 0, so the default 255 survives when there is
    // none.
    if (value(u"WM/GenreID", probe)) info.genre = static_cast<std::int32_t>(number(u"WM/GenreID"));
    putText(info.year, text(u"WM/Year"));
    putText(info.comment, text(g_wszWMDescription));
    if (value(g_wszWMSeekable, probe)) info.seekable = number(g_wszWMSeekable) ? 1 : 0;
    std::vector<BYTE> record;
    // An attribute that exists but is empty counts as no lyrics.
    if (value(u"WM/Lyrics", record) && !record.empty())
        judgeRecord(std::vector<std::uint8_t>(record.begin(), record.end()), players, info);
    else
        info.lyricsState = kFoundNoLyrics;
    header.reset();
    editor->Close();
}

}  // namespace

SongInfoRecord readSongInfo(tags::FileSystem& files, const std::u16string& path,
                            const PlayerTable& players) {
    SongInfoRecord info;
    switch (musicKindOf(path)) {
        case MusicKind::mp3:
            readMp3(files, path, players, info);
            break;
        case MusicKind::wma:
            readWma(path, players, info);
            break;
        // Other kinds of file return the defaults, with lyricsState 0.
        default:
            break;
    }
    return info;
}

// Whatever isn't WMA is scanned as MPEG; a file that can't be opened gives 0.
std::int64_t songDurationCs(tags::FileSystem& files, const std::u16string& path) {
    if (musicKindOf(path) == MusicKind::wma) return wmaDurationCs(path);
    std::unique_ptr<tags::ByteSource> file = files.openRead(path);
    return file ? scanMpegDuration(*file, 0).durationCs : 0;
}

std::int32_t songBitRate(tags::FileSystem& files, const std::u16string& path) {
    if (musicKindOf(path) == MusicKind::wma) {
        SongInfoRecord info;
        // An empty player table will do, because the lyric state it affects is thrown away.
        readWma(path, PlayerTable{}, info);
        return info.bitRate;
    }
    std::unique_ptr<tags::ByteSource> file = files.openRead(path);
    return file ? scanMpegDuration(*file, 0).bitRate : 0;
}

}  // namespace talmo::lyrics
