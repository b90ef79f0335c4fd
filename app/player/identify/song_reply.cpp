/*
 * Turns the replies of two song look-ups into flat lists of candidates, ranks such a list and
 * builds the encoded text of a search. Both parsers walk down from recordings through releases and
 * media to tracks and give one candidate per usable track, so a recording on several releases
 * appears several times. rankCandidates then orders by score and keeps one candidate for each
 * place on a release.
 */
#include "song_reply.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <tuple>
#include <utility>

#include "reply_node.h"
#include "win/utf.h"

namespace talmo::identify {

namespace {

// Bounds medium positions and track counts as well as track positions; a larger number counts as
// missing.
constexpr int kMaxTrack = static_cast<int>(kMaxMediumTracks);

// A whole number in 1..most, else 0: a wrong-typed field counts as missing.
int number(const std::u16string& text, int most) {
    // Nine digits at most fit even a 32-bit long, so the loop needs no overflow check.
    if (text.empty() || text.size() > 9) return 0;
    long v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return 0;
        v = v * 10 + (c - u'0');
    }
    return v >= 1 && v <= most ? static_cast<int>(v) : 0;
}

// Only digits and points are accepted, so a sign, an exponent or a space makes the whole value 0.
double fraction(const std::u16string& text) {
    std::string s;
    for (char16_t c : text) {
        if ((c < u'0' || c > u'9') && c != u'.') return 0;
        s += static_cast<char>(c);
    }
    if (s.empty() || s.size() > 32) return 0;
    // A lone "." passes the character test but makes std::stod throw, which becomes 0. It reads
    // the longest valid start, so "0.9.1" gives 0.9.
    try {
        return std::stod(s);
    } catch (...) {
        return 0;
    }
}

// The wave-form service lists artists as <artists><artist><name>.
std::u16string firstArtist(const Node& owner) {
    return owner.child(u"artists").child(u"artist").childText(u"name");
}

// A date of digits and dashes only ("YYYY", "YYYY-MM", "YYYY-MM-DD"), else empty: dates are
// compared as text when albums tie.
std::u16string plainDate(const std::u16string& text) {
    // Length and characters are checked, not the form, so "1994-5" passes unchanged.
    if (text.size() > 10) return {};
    for (char16_t c : text)
        if ((c < u'0' || c > u'9') && c != u'-') return {};
    return text;
}

// The wave-form service gives a date as <year>, <month> and <day>.
std::u16string waveDate(const Node& date) {
    const int year = number(date.childText(u"year"), 9999);
    if (!year) return {};
    std::string s = std::to_string(year);
    // Padded to four digits so that dates compare correctly as text: 987 becomes "0987".
    s.insert(0, 4 - std::min<std::size_t>(4, s.size()), '0');
    const int month = number(date.childText(u"month"), 12);
    const int day = number(date.childText(u"day"), 31);
    char tail[8] = {};
    // A day counts only with a month: 1994, 5 and 3 give "1994-05-03", but 1994 and 3 without a
    // month give "1994".
    if (month) {
        std::snprintf(tail, sizeof tail, "-%02d", month);
        s += tail;
        if (day) {
            std::snprintf(tail, sizeof tail, "-%02d", day);
            s += tail;
        }
    }
    return toUtf16(s);
}

}  // namespace

bool parseWaveReply(std::u16string_view xml, std::vector<SongCandidate>& out) {
    out.clear();
    const Node root = loadReply(xml);
    // False means the reply itself is unusable. An "ok" reply without results returns true with an
    // empty list.
    if (root.name() != u"response" || root.childText(u"status") != u"ok") return false;
    for (const Node& result : root.child(u"results").children(u"result")) {
        const double score = fraction(result.childText(u"score"));
        for (const Node& rec : result.child(u"recordings").children(u"recording")) {
            // One candidate is refilled level by level and copied at each accepted track. Every
            // pass assigns all the fields of its level, a missing element giving empty or 0, so
            // nothing lingers from the release or medium before.
            SongCandidate c;
            c.recordingId = rec.childText(u"id");
            c.title = rec.childText(u"title");
            c.artist = firstArtist(rec);
            c.score = score;
            for (const Node& rel : rec.child(u"releases").children(u"release")) {
                c.releaseId = rel.childText(u"id");
                c.album = rel.childText(u"title");
                c.date = waveDate(rel.child(u"date"));
                for (const Node& m : rel.child(u"mediums").children(u"medium")) {
                    c.medium = number(m.childText(u"position"), kMaxTrack);
                    c.trackCount = number(m.childText(u"track_count"), kMaxTrack);
                    for (const Node& t : m.child(u"tracks").children(u"track")) {
                        c.track = number(t.childText(u"position"), kMaxTrack);
                        // Without a release identifier and both positions the candidate names no
                        // place on a release, so it is dropped.
                        if (c.releaseId.empty() || !c.medium || !c.track) continue;
                        // A count of 0 means unknown and skips this test; otherwise track 12 of a
                        // medium with 10 is dropped.
                        if (c.trackCount && c.track > c.trackCount) continue;
                        out.push_back(c);
                        // Reaching the cap leaves all the loops at once, and the candidates
                        // gathered so far still count as a good reply.
                        if (out.size() >= kMaxReplyResults) return true;
                    }
                }
            }
        }
    }
    return true;
}

bool parseSearchReply(std::u16string_view xml, std::vector<SongCandidate>& out) {
    out.clear();
    const Node root = loadReply(xml);
    // A failed load, another root and a missing list all end as an empty Node, so one test covers
    // them.
    const Node list = root.name() == u"metadata" ? root.child(u"recording-list") : Node{};
    if (!list) return false;
    for (const Node& rec : list.children(u"recording")) {
        SongCandidate c;
        c.recordingId = rec.attribute(u"id");
        c.title = rec.childText(u"title");
        std::u16string credit;
        // The joined credit is discarded. c.artist must still be empty here, as readCredit fills
        // the first name only then.
        readCredit(rec.child(u"artist-credit"), credit, c.artist);
        // Whole numbers up to 100, with 0 for a missing score, whereas parseWaveReply takes its
        // decimal score as it stands.
        c.score = number(rec.attribute(u"ext:score"), 100);
        for (const Node& rel : rec.child(u"release-list").children(u"release")) {
            c.releaseId = rel.attribute(u"id");
            c.album = rel.childText(u"title");
            c.date = plainDate(rel.childText(u"date"));
            for (const Node& m : rel.child(u"medium-list").children(u"medium")) {
                c.medium = number(m.childText(u"position"), kMaxTrack);
                const Node tracks = m.child(u"track-list");
                c.trackCount = number(tracks.attribute(u"count"), kMaxTrack);
                for (const Node& t : tracks.children(u"track")) {
                    c.track = number(t.childText(u"position"), kMaxTrack);
                    // The fallback helps only when the number is all digits: "A1" gives 0 and the
                    // track is skipped.
                    if (!c.track) c.track = number(t.childText(u"number"), kMaxTrack);
                    if (c.releaseId.empty() || !c.medium || !c.track) continue;
                    if (c.trackCount && c.track > c.trackCount) continue;
                    out.push_back(c);
                    if (out.size() >= kMaxReplyResults) return true;
                }
            }
        }
    }
    return true;
}

std::string percentEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be undefined for std::isalnum and would
    // spoil the table index below.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, so a space becomes "%20" and the two UTF-8 bytes of an accented e
            // become "%C3%A9".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<SongCandidate> rankCandidates(std::vector<SongCandidate> all, double least,
                                          std::size_t most) {
    // The stable sort keeps candidates of equal score in the order they were given.
    std::stable_sort(all.begin(), all.end(), [](const SongCandidate& a, const SongCandidate& b) {
        return a.score > b.score;
    });
    std::vector<SongCandidate> out;
    std::set<std::tuple<std::u16string, int, int>> seen;
    for (SongCandidate& c : all) {
        if (out.size() >= most) break;
        if (c.score < least) continue;
        // The list is already sorted, so the first candidate seen for a place has its best score.
        // The key copies releaseId and must be made before the candidate is moved away.
        if (!seen.emplace(c.releaseId, c.medium, c.track).second) continue;
        out.push_back(std::move(c));
    }
    return out;
}

// Empty fields are left out, and three empty ones give an empty query. The title Help! alone gives
// recording:"Help!" before encoding.
std::string searchQuery(std::u16string_view title, std::u16string_view artist,
                        std::u16string_view release) {
    std::string query;
    const std::pair<const char*, std::u16string_view> fields[] = {
        {"recording", title}, {"artist", artist}, {"release", release}};
    for (const auto& [name, text] : fields) {
        if (text.empty()) continue;
        // Inside a quoted phrase only the quote and the backslash keep a meaning.
        std::string phrase;
        // Working byte by byte is sound in UTF-8, where a quote or backslash byte never occurs
        // inside a longer character.
        for (char c : toUtf8(std::u16string(text))) {
            if (c == '"' || c == '\\') phrase += '\\';
            phrase += c;
        }
        if (!query.empty()) query += " AND ";
        query += std::string(name) + ":\"" + phrase + "\"";
    }
    // The whole query is encoded, its colons, quotes and spaces included, so the caller must not
    // encode it again.
    return percentEncode(query);
}

}  // namespace talmo::identify
