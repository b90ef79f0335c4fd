/*
 * Fetches lyrics from a web service and writes them into MP3 or WMA files for the player model
 * selected in the context, or just returns a wrapped preview or the raw search reply. A marking
 * flow checks the file, reads its bit rate and duration, sends a query, switches on the first
 * character of the reply, wraps the lyrics for the player and writes the resulting record. Replies
 * that offer candidates instead of lyrics lead to a second query, and the best candidate goes back
 * through the narrow marking flow. Narrow flows take ANSI lyrics and UTF-8 paths, wide flows take
 * UTF-16 for both. Flow, service, decoder and writer codes are passed to the caller through the
 * same int result.
 */
#include "flows.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "byte_source.h"
#include "lyrics_file.h"
#include "lyrics_wma.h"
#include "mpeg_duration.h"
#include "prepare.h"
#include "record.h"
#include "service_client.h"
#include "song_info.h"
#include "win/file.h"
#include "win/text.h"
#include "wrap.h"

namespace talmo::lyrics {

namespace {

// Reply limit for both requests of autoWide, which has no limit parameter of its own.
constexpr std::size_t kWideAutoReply = 65535;
// Stands in for an empty query value, so a key is never sent with nothing after its equals sign.
// The wide queryValue spells out the same five stars.
constexpr char kStars[] = "*****";

std::u16string widePath(const std::string& utf8) {
    return text::toWide(utf8, CP_UTF8);
}

// 0, or 2 when the file cannot be opened, 3 for an extension other than mp3 and wma.
int checkFile(const std::u16string& path) {
    // The file is opened only as a probe, and before the extension is looked at, so an unopenable
    // file with a foreign extension reports 2 and not 3.
    if (path.empty() || !tags::platformFileSystem().openRead(path)) return kFlowUnreadable;
    const MusicKind kind = musicKindOf(path);
    return (kind == MusicKind::mp3 || kind == MusicKind::wma) ? kFlowOk : kFlowNotMusic;
}

// What a flow must know about the song before it can wrap and write: the rate goes into the
// record, the duration into the wrapping and the choice of candidate.
struct SongFacts {
    std::int32_t bitRate = 0;  // bits per second
    // Hundredths of a second; candidatePath divides by 100 to compare with the seconds found in
    // candidate titles.
    std::int64_t durationCs = 0;
};

// 9 for a variable-bit-rate MP3 the player cannot show; else its rate counts as `vbrRate`.
int songFacts(const FlowContext& ctx, const std::u16string& path, std::int32_t vbrRate,
              SongFacts& facts) {
    tags::FileSystem& files = tags::platformFileSystem();
    facts.bitRate = songBitRate(files, path);
    // kVariableBitRate is a marker and not a rate, so it has to be replaced before makeRecord
    // divides it down to a byte.
    if (facts.bitRate == kVariableBitRate) {
        if (ctx.players.current().vbrSupport != 1) return kFlowVbr;
        facts.bitRate = vbrRate;
    }
    facts.durationCs = songDurationCs(files, path);
    return kFlowOk;
}

std::vector<std::uint8_t> makeRecord(const FlowContext& ctx, const std::vector<LyricPiece>& pieces,
                                     std::int32_t bitRate) {
    std::random_device seed;
    std::mt19937 random(seed());
    // The record has one byte for the rate in kbit/s, so larger rates wrap around: 128000 gives
    // 128, while 320000 gives 320 & 0xFF = 64.
    return buildLyricRecord(ctx.players.current(), pieces,
                            static_cast<std::uint8_t>((bitRate / 1000) & 0xFF), random);
}

std::u16string fileNameOf(const std::u16string& path) {
    // Both separators are accepted. A path without one is already a bare name and comes back
    // whole.
    const std::size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The narrow writer: in place, or into a new copy in `outputFolder`.
int writeNarrow(const std::u16string& path, const std::vector<std::uint8_t>& record,
                const std::u16string& outputFolder) {
    tags::FileSystem& files = tags::platformFileSystem();
    std::u16string output;
    // An empty `output` means writing in place from here on. With the folder "D:\out" and the song
    // "C:\a.mp3" it becomes "D:\out\a.mp3"; if the result equals the source path it is cleared
    // again, so that a file is not copied onto itself.
    if (!outputFolder.empty()) {
        output = outputFolder;
        if (output.back() != u'\\') output += u'\\';
        output += fileNameOf(path);
        if (output == path) output.clear();
    }
    if (musicKindOf(path) == MusicKind::wma) {
        if (output.empty()) return writeWmaRecord(path, record);
        // The WMA writer changes the file it is given, so the copy has to exist first. TRUE makes
        // CopyFileW fail when the target is already there, which also means the DeleteFileW below
        // can only remove a copy made by this call.
        if (!CopyFileW(path.c_str(), output.c_str(), TRUE)) return kWriteFailed;
        const int rc = writeWmaRecord(output, record);
        if (rc != kWriteOk) DeleteFileW(output.c_str());
        return rc;
    }
    // Unlike the WMA writer, the MP3 writer takes the output path itself, and no copy is prepared
    // for it.
    return writeMp3Narrow(files, path, record, output);
}

// The wide writer has no output folder: the song file itself is changed.
int writeWide(const FlowContext& ctx, const std::u16string& path,
              const std::vector<std::uint8_t>& record) {
    if (musicKindOf(path) == MusicKind::wma) return writeWmaRecord(path, record);
    return writeMp3Wide(tags::platformFileSystem(), path, record, ctx.players);
}

// Wraps ANSI lyrics and writes them with the narrow engine.
int finishNarrow(const FlowContext& ctx, const std::string& lyrics, const std::u16string& path,
                 const SongFacts& facts, const std::u16string& outputFolder, std::string& view) {
    WrapResult wrapped = wrapNarrow(ctx.players.current(), lyrics, facts.durationCs);
    // The view is handed over before the check for pieces, so the caller gets it even when the
    // result is kFlowNoLines or the write fails.
    view = std::move(wrapped.narrowView);
    if (wrapped.pieces.empty()) return kFlowNoLines;
    return writeNarrow(path, makeRecord(ctx, wrapped.pieces, facts.bitRate), outputFolder);
}

int finishWide(const FlowContext& ctx, const std::u16string& lyrics, const std::u16string& path,
               const SongFacts& facts, std::u16string& view) {
    WrapResult wrapped = wrapWide(ctx.players.current(), lyrics, facts.durationCs);
    view = std::move(wrapped.view);
    if (wrapped.pieces.empty()) return kFlowNoLines;
    return writeWide(ctx, path, makeRecord(ctx, wrapped.pieces, facts.bitRate));
}

// Strips leading spaces only. Text made up of nothing but spaces becomes empty, which lets the
// search functions treat it as missing.
template <typename S>
S skipSpaces(const S& s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    return s.substr(i);
}

// The values form three artist and title pairs at 0/1, 2/3 and 4/5, and their order must match
// `keys`. The pairing matters after the reply too: status 2 makes askNarrow look up pair 2/3,
// status 3 pair 4/5. With only the first pair filled, the query reads name=A&title=B&t_name=*****
// and so on.
std::string lyricsQuery(const char* page, const std::string values[6]) {
    static const char* keys[6] = {"name", "title", "t_name", "t_title", "f_name", "f_title"};
    std::string q = std::string(kServicePrefix) + page + "?";
    for (int i = 0; i < 6; ++i) {
        if (i) q += '&';
        q += keys[i];
        q += '=';
        q += queryValue(values[i]);
    }
    return q;
}

std::u16string lyricsQuery(const char* page, const std::u16string values[6]) {
    static const char16_t* keys[6] = {u"name",    u"title",  u"t_name",
                                      u"t_title", u"f_name", u"f_title"};
    std::u16string q = text::toWide(kServicePrefix, CP_UTF8) + text::toWide(page, CP_UTF8) + u"?";
    for (int i = 0; i < 6; ++i) {
        if (i) q += u'&';
        q += keys[i];
        q += u'=';
        q += queryValue(values[i]);
    }
    return q;
}

// An empty reply yields a zero character, which matches no status digit and so ends in the
// callers' fallback branch instead of reading past the end.
char statusOf(const std::string& payload) {
    return payload.empty() ? '\0' : payload[0];
}
char16_t statusOf(const std::u16string& payload) {
    return payload.empty() ? u'\0' : payload[0];
}

// The lyrics begin after the status character and the two characters that follow it. A payload of
// three characters or fewer has no lyrics and gives an empty string.
template <typename S>
S lyricsOf(const S& payload) {
    return payload.size() > 3 ? payload.substr(3) : S();
}

// The candidate look-up after status 2 or 3: the best candidate's lyrics through the narrow
// marking flow.
int candidatePath(const FlowContext& ctx, const std::string& name, const std::string& title,
                  const std::string& path, std::int64_t durationCs, std::size_t replyLimit,
                  const std::string& outputFolder, std::string& countPart, std::string& view) {
    const std::string q = std::string(kServicePrefix) +
                          "find_sdk_lyrics.asp?name=" + queryValue(name) +
                          "&title=" + queryValue(title);
    std::string payload;
    if (const int rc = serviceClient().getNarrow(q, replyLimit, payload); rc != kServiceOk)
        return rc;
    if (statusOf(payload) == '0') return kFlowNothing;
    // An empty payload passes the test for '0' but parses to no candidates, so it ends as
    // kFlowNothing below. countPart is filled here and stays set even if the marking later fails.
    std::vector<Candidate> candidates = parseCandidates(payload, countPart);
    orderCandidates(candidates, static_cast<int>(durationCs / 100));
    if (candidates.empty()) return kFlowNothing;
    const Candidate& best = candidates.front();
    if (best.artist.empty() || best.title.empty()) return kFlowMissing;
    // Marking starts over with the candidate's names: the file is checked and measured again, and
    // a variable-rate song now counts as 101000 instead of the 0 used by the automatic flows. This
    // cannot loop, because markNarrow accepts status 1 only and never returns to the candidate
    // look-up. The path must still be UTF-8 here, since markNarrow widens it itself.
    return markNarrow(ctx, best.artist, best.title, path, replyLimit, outputFolder, view);
}

// Steps shared by marking from the file and the narrow automatic fetch, from the request on.
int askNarrow(const FlowContext& ctx, const std::string values[6], const std::string& path,
              const SongFacts& facts, std::size_t replyLimit, const std::string& outputFolder,
              std::string& countPart, std::string& view) {
    std::string payload;
    if (const int rc =
            serviceClient().getNarrow(lyricsQuery("lyrics_sdk.asp", values), replyLimit, payload);
        rc != kServiceOk)
        return rc;
    // Status 1 and 4 carry lyrics and are handled alike; 2 and 3 ask for a candidate look-up and
    // differ only in which pair of values is used for it.
    switch (statusOf(payload)) {
        case '0':
            return kFlowNothing;
        case '1':
        case '4': {
            std::string lyrics;
            if (const int rc = decodeServiceReply(lyricsOf(payload), lyrics); rc != 0) return rc;
            return finishNarrow(ctx, lyrics, widePath(path), facts, widePath(outputFolder), view);
        }
        case '2':
            return candidatePath(ctx, values[2], values[3], path, facts.durationCs, replyLimit,
                                 outputFolder, countPart, view);
        case '3':
            return candidatePath(ctx, values[4], values[5], path, facts.durationCs, replyLimit,
                                 outputFolder, countPart, view);
        default:
            return kFlowFailed;
    }
}

bool hasPair(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty();
}

}  // namespace

// Reads a playing time around the last colon of a title, with up to two digits on either side:
// "Song 3:45" gives 3 * 60 + 45 = 225 and "Song 12:05" gives 725. Returns 0 when there is no colon
// or no digit directly before it.
int candidateSeconds(const std::string& title) {
    const std::size_t colon = title.rfind(':');
    // A colon at position 0 must be ruled out here, because `colon - 1` is unsigned and would wrap
    // around.
    if (colon == std::string::npos || colon == 0) return 0;
    auto digit = [&](std::size_t i) { return title[i] >= '0' && title[i] <= '9'; };
    if (!digit(colon - 1)) return 0;
    int minutes = title[colon - 1] - '0';
    if (colon >= 2 && digit(colon - 2)) minutes += 10 * (title[colon - 2] - '0');
    int seconds = 0;
    for (std::size_t i = colon + 1; i < title.size() && i < colon + 3 && digit(i); ++i)
        seconds = seconds * 10 + (title[i] - '0');
    return minutes * 60 + seconds;
}

// Splits the reply at "@#": the first field is the count part, then come groups of artist, title
// and score. "1@#Ann@#Song 3:45@#7" gives countPart "1" and one candidate with score 7 and 225
// seconds.
std::vector<Candidate> parseCandidates(const std::string& payload, std::string& countPart) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sep = payload.find("@#", pos);
        if (sep == std::string::npos) {
            fields.push_back(payload.substr(pos));
            break;
        }
        fields.push_back(payload.substr(pos, sep - pos));
        pos = sep + 2;
    }
    // The loop above pushes at least one field even for an empty payload, so front() is valid.
    countPart = fields.front();
    std::vector<Candidate> out;
    // Only complete groups of three are taken; one or two leftover fields at the end are dropped.
    for (std::size_t i = 1; i + 2 < fields.size(); i += 3) {
        Candidate c;
        c.artist = fields[i];
        c.title = fields[i + 1];
        // atoi turns text that is not a number into 0, so such a candidate ranks below those with
        // a positive score.
        c.score = std::atoi(fields[i + 2].c_str());
        c.seconds = candidateSeconds(c.title);
        out.push_back(std::move(c));
    }
    return out;
}

// Puts the best candidate first. The sorts are stable, so candidates that tie keep the service's
// order.
void orderCandidates(std::vector<Candidate>& candidates, int durationSeconds) {
    // Without a known duration the time differences mean nothing, so the score alone decides and
    // the list is not shortened.
    if (durationSeconds == 0) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        return;
    }
    // Closeness in time comes before score. For a song of 225 seconds, candidates of 220 (score
    // 5), 230 (score 9) and 225 (score 1) are ordered 225, 230, 220: the exact match wins, then
    // the score settles the tie at 5 seconds. A title without a time counts as 0 seconds, so its
    // difference is the whole duration.
    auto diff = [&](const Candidate& c) { return std::abs(durationSeconds - c.seconds); };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const Candidate& a, const Candidate& b) {
                         if (diff(a) != diff(b)) return diff(a) < diff(b);
                         return a.score > b.score;
                     });
    // Only the first 256 different differences count.
    std::set<int> seen;
    std::size_t keep = 0;
    for (; keep < candidates.size(); ++keep) {
        seen.insert(diff(candidates[keep]));
        // The count works because equal differences are adjacent after the sort. The break leaves
        // `keep` at the first candidate with the 257th difference, so that one and those after it
        // are cut off by the resize.
        if (seen.size() > 256) break;
    }
    candidates.resize(keep);
}

// A literal '&' would end the value and start a new key, so "A&B" is sent as "A%26B". An empty
// value becomes the stars.
std::string queryValue(std::string value) {
    if (value.empty()) return kStars;
    std::string out;
    for (char c : value)
        out += c == '&' ? std::string("%26") : std::string(1, c);
    return out;
}

std::u16string queryValue(std::u16string value) {
    if (value.empty()) return u"*****";
    std::u16string out;
    for (char16_t c : value)
        out += c == u'&' ? std::u16string(u"%26") : std::u16string(1, c);
    return out;
}

int searchNarrow(const std::string& artist, const std::string& title, std::size_t replyLimit,
                 std::string& out) {
    const std::string a = skipSpaces(artist), t = skipSpaces(title);
    // One of the two is enough for a search; the other is then sent as stars. The reply goes to
    // the caller unparsed.
    if (a.empty() && t.empty()) return kFlowMissing;
    const std::string q = std::string(kServicePrefix) +
                          "find_sdk_search.asp?name=" + queryValue(a) + "&title=" + queryValue(t);
    return serviceClient().getNarrow(q, replyLimit, out);
}

int searchWide(const std::u16string& artist, const std::u16string& title, std::size_t replyLimit,
               std::u16string& out) {
    const std::u16string a = skipSpaces(artist), t = skipSpaces(title);
    if (a.empty() && t.empty()) return kFlowMissing;
    const std::u16string q = text::toWide(kServicePrefix, CP_UTF8) + u"find_sdk_search.asp?name=" +
                             queryValue(a) + u"&title=" + queryValue(t);
    return serviceClient().getWide(q, replyLimit, out);
}

int previewNarrow(const FlowContext& ctx, const std::string& artist, const std::string& title,
                  std::size_t replyLimit, std::string& view) {
    view.clear();
    if (!ctx.loaded) return kFlowMissing;
    // Only the first pair is filled, so the other four keys carry stars.
    const std::string values[6] = {artist, title, "", "", "", ""};
    std::string payload;
    if (const int rc =
            serviceClient().getNarrow(lyricsQuery("lyrics_sdk.asp", values), replyLimit, payload);
        rc != kServiceOk)
        return rc;
    // A preview does not follow candidates: any status other than 1, including 2 and 3, ends here.
    if (statusOf(payload) != '1') return kFlowNotOne;
    std::string lyrics;
    if (const int rc = decodeServiceReply(lyricsOf(payload), lyrics); rc != 0) return rc;
    // No song file is involved, so the duration is passed as 0.
    WrapResult wrapped = wrapNarrow(ctx.players.current(), lyrics, 0);
    view = std::move(wrapped.narrowView);
    return wrapped.pieces.empty() ? kFlowNoLines : kFlowOk;
}

int previewWide(const FlowContext& ctx, const std::u16string& artist, const std::u16string& title,
                std::size_t replyLimit, std::u16string& view) {
    view.clear();
    if (!ctx.loaded) return kFlowMissing;
    const std::u16string values[6] = {artist, title, u"", u"", u"", u""};
    std::u16string payload;
    if (const int rc = serviceClient().getWide(lyricsQuery("lyrics_sdk_unicode.asp", values),
                                               replyLimit, payload);
        rc != kServiceOk)
        return rc;
    if (statusOf(payload) != u'1') return kFlowNotOne;
    // The wide reply is wrapped as received, without the decodeServiceReply step the narrow flows
    // need.
    view = wrapWide(ctx.players.current(), lyricsOf(payload), 0).view;
    return kFlowOk;
}

int markNarrow(const FlowContext& ctx, const std::string& artist, const std::string& title,
               const std::string& path, std::size_t replyLimit, const std::string& outputFolder,
               std::string& view) {
    view.clear();
    if (!ctx.loaded) return kFlowMissing;
    const std::u16string file = widePath(path);
    // The local checks come before the request, so an unusable file or an unsupported variable
    // rate costs no network traffic.
    if (const int rc = checkFile(file); rc != kFlowOk) return rc;
    SongFacts facts;
    // 101000 is the rate a variable-rate song gets in this flow; makeRecord turns it into the byte
    // 101.
    if (const int rc = songFacts(ctx, file, 101000, facts); rc != kFlowOk) return rc;
    const std::string values[6] = {artist, title, "", "", "", ""};
    std::string payload;
    if (const int rc =
            serviceClient().getNarrow(lyricsQuery("lyrics_sdk.asp", values), replyLimit, payload);
        rc != kServiceOk)
        return rc;
    if (statusOf(payload) != '1') return kFlowNotOne;
    std::string lyrics;
    if (const int rc = decodeServiceReply(lyricsOf(payload), lyrics); rc != 0) return rc;
    return finishNarrow(ctx, lyrics, file, facts, widePath(outputFolder), view);
}

int markWide(const FlowContext& ctx, const std::u16string& artist, const std::u16string& title,
             const std::u16string& path, std::size_t replyLimit, std::u16string& view) {
    view.clear();
    if (!ctx.loaded) return kFlowMissing;
    // The path is already UTF-16 and is used as it is; only the narrow flows go through widePath.
    if (const int rc = checkFile(path); rc != kFlowOk) return rc;
    SongFacts facts;
    if (const int rc = songFacts(ctx, path, 101000, facts); rc != kFlowOk) return rc;
    const std::u16string values[6] = {artist, title, u"", u"", u"", u""};
    std::u16string payload;
    if (const int rc = serviceClient().getWide(lyricsQuery("lyrics_sdk_unicode.asp", values),
                                               replyLimit, payload);
        rc != kServiceOk)
        return rc;
    if (statusOf(payload) != u'1') return kFlowNotOne;
    // There is no output folder to pass on, so the song is changed in place.
    return finishWide(ctx, lyricsOf(payload), path, facts, view);
}

int markFromFile(const FlowContext& ctx, const std::string& path, std::size_t replyLimit,
                 const std::string& outputFolder, std::string& view) {
    view.clear();
    if (!ctx.loaded) return kFlowMissing;
    const std::u16string file = widePath(path);
    if (const int rc = checkFile(file); rc != kFlowOk) return rc;
    SongFacts facts;
    // A variable rate counts as 0 here, so the record gets a rate byte of 0 unless the song is
    // marked through a candidate.
    if (const int rc = songFacts(ctx, file, 0, facts); rc != kFlowOk) return rc;
    const SongInfoRecord info = readSongInfo(tags::platformFileSystem(), file, ctx.players);
    std::string values[6];
    // Three guesses at the same song: the cleaned and shortened tags, the same without spaces, and
    // the pair read from the file name. The space-free pair is derived from the shortened one, so
    // the cuts have to come first.
    values[0] = cleanArtist(info.songArtist);
    values[1] = cleanTitle(info.songTitle);
    cutTo30(values[0]);
    cutTo30(values[1]);
    values[2] = removeSpaces(values[0]);
    values[3] = removeSpaces(values[1]);
    // Query text is ANSI while `path` is UTF-8, so the name is taken from the widened path
    // converted to the ANSI code page.
    pairFromFileName(text::toNarrow(file, CP_ACP), values[4], values[5]);
    // One complete pair is enough to ask; an artist from one pair and a title from another do not
    // count.
    if (!hasPair(values[0], values[1]) && !hasPair(values[2], values[3]) &&
        !hasPair(values[4], values[5]))
        return kFlowNothing;
    // Needed by askNarrow but not reported to the caller of this flow.
    std::string countPart;
    return askNarrow(ctx, values, path, facts, replyLimit, outputFolder, countPart, view);
}

int autoNarrow(const FlowContext& ctx, const std::string& artist, const std::string& title,
               const std::string& path, std::size_t replyLimit, std::string& candidateText) {
    if (!ctx.loaded) return kFlowMissing;
    const std::u16string file = widePath(path);
    // Here a file of the wrong type is also reported as unreadable, unlike in the mark flows,
    // which pass on the result of checkFile.
    if (checkFile(file) != kFlowOk) return kFlowUnreadable;
    SongFacts facts;
    if (const int rc = songFacts(ctx, file, 0, facts); rc != kFlowOk) return rc;
    std::string values[6];
    // The last pair keeps the full cleaned text, where markFromFile uses the file name. The first
    // pair is a shortened copy of it, and the second that copy without spaces.
    values[4] = cleanArtist(artist);
    values[5] = cleanTitle(title);
    values[0] = values[4];
    values[1] = values[5];
    cutTo30(values[0]);
    cutTo30(values[1]);
    values[2] = removeSpaces(values[0]);
    values[3] = removeSpaces(values[1]);
    if (!hasPair(values[0], values[1]) && !hasPair(values[2], values[3]) &&
        !hasPair(values[4], values[5]))
        return kFlowNothing;
    std::string view;
    // The empty folder means writing in place, and the view is discarded. candidateText is
    // assigned only when a candidate reply gets parsed; otherwise it keeps what the caller had in
    // it.
    return askNarrow(ctx, values, path, facts, replyLimit, {}, candidateText, view);
}

int autoWide(const FlowContext& ctx, const std::u16string& artist, const std::u16string& title,
             const std::u16string& path, std::u16string& candidateText) {
    if (!ctx.loaded) return kFlowMissing;
    if (checkFile(path) != kFlowOk) return kFlowUnreadable;
    SongFacts facts;
    if (const int rc = songFacts(ctx, path, 0, facts); rc != kFlowOk) return rc;
    if (artist.empty() || title.empty()) return kFlowNothing;
    // The same pair fills all three places, with no cleaning or shortening. Status 2 and 3 would
    // therefore look up the same names, which is why they share a branch below.
    const std::u16string values[6] = {artist, title, artist, title, artist, title};
    std::u16string payload;
    if (const int rc = serviceClient().getWide(lyricsQuery("lyrics_sdk_unicode.asp", values),
                                               kWideAutoReply, payload);
        rc != kServiceOk)
        return rc;
    switch (statusOf(payload)) {
        case u'0':
            return kFlowNothing;
        case u'1':
        case u'4': {
            std::u16string view;
            return finishWide(ctx, lyricsOf(payload), path, facts, view);
        }
        case u'2':
        case u'3': {
            // The candidate look-up keeps the file's path as it is (UTF-8), so songs whose path
            // leaves the ANSI code page can be marked too.
            std::string countPart, view;
            const int rc =
                candidatePath(ctx, text::toNarrow(artist, CP_ACP), text::toNarrow(title, CP_ACP),
                              text::toNarrow(path, CP_UTF8), facts.durationCs, kWideAutoReply, {},
                              countPart, view);
            // Set whatever the result code is; it is empty when the look-up ended before the
            // candidates were parsed.
            candidateText = text::toWide(countPart, CP_ACP);
            return rc;
        }
        default:
            return kFlowFailed;
    }
}

}  // namespace talmo::lyrics
