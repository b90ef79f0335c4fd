#include <algorithm>
#include <cstring>

#include "id3.h"
#include "id3_frames.h"
#include "id3_text.h"
#include "win/utf.h"

namespace talmo::tags {

namespace {

using namespace detail;

constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::uint32_t kMaxTagSize = 0x0FFFFFFF;  // the largest 28-bit syncsafe number

struct Frame {
    char id[4];
    std::uint8_t flags[2] = {0, 0};
    std::vector<std::uint8_t> data;
};

// The text frames a record replaces, with their bits of WriteOptions::replace.
struct Replaced {
    const char* id;
    unsigned bit;
};
constexpr Replaced kReplaced[] = {{"TPE1", kFrameArtist}, {"TALB", kFrameAlbum},
                                  {"TCON", kFrameGenre},  {"TIT2", kFrameTitle},
                                  {"TYER", kFrameYear},   {"TRCK", kFrameTrack}};

bool isReplaced(const char* id, unsigned replace) {
    for (const Replaced& r : kReplaced)
        if (std::memcmp(id, r.id, 4) == 0) return (replace & r.bit) != 0;
    return false;
}

// A UFID frame body (owner, terminator, identifier) whose owner is `owner`.
bool isUniqueIdOf(const std::vector<std::uint8_t>& body, std::string_view owner) {
    return body.size() > owner.size() && body[owner.size()] == 0 &&
           std::memcmp(body.data(), owner.data(), owner.size()) == 0;
}

// ---- text -------------------------------------------------------------------------------------

bool fitsLatin1(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= 0xFF; });
}

void appendUtf16(std::vector<std::uint8_t>& out, std::u16string_view text, bool terminate) {
    out.push_back(0xFF);
    out.push_back(0xFE);
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
}

// Encoding 0 is ISO-8859-1; anything beyond it is written as UTF-16 with a byte-order mark.
std::vector<std::uint8_t> textFrameData(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    if (fitsLatin1(text)) {
        out.reserve(text.size() + 1);
        out.push_back(0);
        for (char16_t c : text)
            out.push_back(static_cast<std::uint8_t>(c));
    } else {
        out.reserve(text.size() * 2 + 3);
        out.push_back(1);
        appendUtf16(out, text, false);
    }
    return out;
}

std::u16string decimal(std::int32_t v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// ---- conversion of v2.2 and v2.4 frames -----------------------------------------------------

// Re-encodes UTF-8 and UTF-16BE texts (not allowed in v2.3) of the frames whose layout is
// known as UTF-16 with a byte-order mark. Frames of other layouts are kept as they are.
void reencodeForV23(const char* id, std::vector<std::uint8_t>& body) {
    if (body.empty() || (body[0] != 2 && body[0] != 3)) return;
    const int enc = body[0];
    const std::uint8_t* p = body.data() + 1;
    std::size_t n = body.size() - 1;
    std::vector<std::uint8_t> out{1};
    auto text = [&](bool terminated) {
        std::size_t used = 0;
        std::u16string t = decodeId3Text(enc, p, n, &used);
        p += used;
        n -= used;
        appendUtf16(out, t, terminated);
    };
    auto raw = [&](std::size_t count) {
        count = std::min(count, n);
        out.insert(out.end(), p, p + count);
        p += count;
        n -= count;
    };
    auto latin1Terminated = [&]() {
        std::size_t len = 0;
        while (len < n && p[len] != 0)
            ++len;
        raw(len < n ? len + 1 : len);
    };
    if (!std::memcmp(id, "TXXX", 4)) {
        text(true);
        text(false);
    } else if (id[0] == 'T') {
        // Several values (v2.4 separates them by terminators) become one, joined by "/".
        std::u16string joined;
        while (n > 0) {
            std::size_t used = 0;
            std::u16string t = decodeId3Text(enc, p, n, &used);
            p += used;
            n -= used;
            if (!joined.empty() && !t.empty()) joined += u"/";
            joined += t;
        }
        appendUtf16(out, joined, false);
    } else if (!std::memcmp(id, "COMM", 4) || !std::memcmp(id, "USLT", 4)) {
        raw(3);
        text(true);
        text(false);
    } else if (!std::memcmp(id, "APIC", 4)) {
        latin1Terminated();  // MIME type
        raw(1);              // picture type
        text(true);
        raw(n);
    } else if (!std::memcmp(id, "WXXX", 4)) {
        text(true);
        raw(n);
    } else {
        return;
    }
    body = std::move(out);
}

struct V22Name {
    const char* from;
    const char* to;
};
constexpr V22Name kV22Names[] = {
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"EQU", "EQUA"}, {"ETC", "ETCO"},
    {"GEO", "GEOB"}, {"IPL", "IPLS"}, {"MCI", "MCDI"}, {"MLL", "MLLT"}, {"PIC", "APIC"},
    {"POP", "POPM"}, {"REV", "RVRB"}, {"RVA", "RVAD"}, {"SLT", "SYLT"}, {"STC", "SYTC"},
    {"TAL", "TALB"}, {"TBP", "TBPM"}, {"TCM", "TCOM"}, {"TCO", "TCON"}, {"TCR", "TCOP"},
    {"TDA", "TDAT"}, {"TDY", "TDLY"}, {"TEN", "TENC"}, {"TFT", "TFLT"}, {"TIM", "TIME"},
    {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"}, {"TMT", "TMED"}, {"TOA", "TOPE"},
    {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TORY"}, {"TOT", "TOAL"}, {"TP1", "TPE1"},
    {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"}, {"TPA", "TPOS"}, {"TPB", "TPUB"},
    {"TRC", "TSRC"}, {"TRD", "TRDA"}, {"TRK", "TRCK"}, {"TSI", "TSIZ"}, {"TSS", "TSSE"},
    {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TXT", "TEXT"}, {"TXX", "TXXX"},
    {"TYE", "TYER"}, {"UFI", "UFID"}, {"ULT", "USLT"}, {"WAF", "WOAF"}, {"WAR", "WOAR"},
    {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"}, {"WPB", "WPUB"}, {"WXX", "WXXX"},
};

// A v2.2 picture (three-letter image format) as a v2.3 picture (MIME type).
void convertPicture(std::vector<std::uint8_t>& body) {
    if (body.size() < 4) return;
    std::string format(reinterpret_cast<const char*>(body.data() + 1), 3);
    for (char& ch : format)
        ch = static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
    std::string mime = format == "jpg" ? "image/jpeg" : "image/" + format;
    std::vector<std::uint8_t> out{body[0]};
    out.insert(out.end(), mime.begin(), mime.end());
    out.push_back(0);
    out.insert(out.end(), body.begin() + 4, body.end());
    body = std::move(out);
}

// A comment frame body (encoding, language, description, text) whose description is empty.
bool isPlainComment(const std::vector<std::uint8_t>& body) {
    if (body.size() < 4 || body[0] > 3) return false;
    return decodeId3Text(body[0], body.data() + 4, body.size() - 4).empty();
}

// A comment frame without a description, in the encoding rules of the text frames.
std::vector<std::uint8_t> commentFrameData(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    if (fitsLatin1(text)) {
        out = {0, 'e', 'n', 'g', 0};
        for (char16_t c : text)
            out.push_back(static_cast<std::uint8_t>(c));
    } else {
        out = {1, 'e', 'n', 'g'};
        appendUtf16(out, u"", true);
        appendUtf16(out, text, false);
    }
    return out;
}

// ---- the old tag ------------------------------------------------------------------------------

struct OldTag {
    bool present = false;
    Id3v2Header header;
    std::int64_t totalSize = 0;   // bytes at the front of the file
    std::int64_t firstFrame = 0;  // file offset of the first frame (v2.3 in place)
    std::int64_t space = 0;       // bytes for frames (v2.3 in place)
    bool inPlace = false;         // a plain v2.3 tag whose frame area can be rewritten
    std::vector<Frame> kept;
};

// Reads the frames of the old tag that the new tag keeps. False for a damaged tag.
bool readOldTag(WritableFile& file, std::int64_t fileEnd, OldTag& old,
                const WriteOptions& options) {
    const Id3v2Header& h = old.header;
    old.totalSize = h.totalSize();
    if (old.totalSize > fileEnd) return false;
    if (h.major == 2 && (h.flags & kTagExtendedHeader)) return false;  // compressed v2.2 tag
    std::vector<std::uint8_t> tag(h.size);
    if (file.read(10, tag.data(), tag.size()) != tag.size()) return false;
    const bool tagUnsync = (h.flags & kTagUnsynchronised) != 0;
    if (tagUnsync && h.major < 4) removeUnsynchronisation(tag);

    std::size_t pos = 0;
    if (h.flags & kTagExtendedHeader) {
        if (tag.size() < 4) return false;
        std::size_t skip =
            h.major == 3 ? 4 + std::size_t{bigEndian32(tag.data())} : syncsafe(tag.data());
        if (skip < 4 || skip > tag.size()) return false;
        pos = skip;
    }
    old.inPlace = h.major == 3 && !tagUnsync;
    old.firstFrame = 10 + static_cast<std::int64_t>(pos);
    old.space = static_cast<std::int64_t>(tag.size() - pos);

    const std::size_t headerSize = h.major == 2 ? 6 : 10;
    const std::size_t idLength = h.major == 2 ? 3 : 4;
    while (pos + headerSize <= tag.size()) {
        const std::uint8_t* fh = tag.data() + pos;
        bool valid = true;
        for (std::size_t i = 0; i < idLength; ++i)
            valid = valid && isFrameIdChar(fh[i]);
        if (!valid) break;  // padding (or junk where padding belongs)
        std::size_t size = h.major == 2   ? bigEndian24(fh + 3)
                           : h.major == 3 ? bigEndian32(fh + 4)
                                          : syncsafe(fh + 4);
        pos += headerSize;
        if (size > tag.size() - pos) return false;
        std::vector<std::uint8_t> body(tag.begin() + static_cast<std::ptrdiff_t>(pos),
                                       tag.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos += size;
        if (size == 0) continue;
        Frame f;
        if (h.major == 3) {
            std::memcpy(f.id, fh, 4);
            f.flags[0] = fh[8];
            f.flags[1] = fh[9];
        } else if (h.major == 4) {
            std::memcpy(f.id, fh, 4);
            if (!std::memcmp(f.id, "TDRC", 4)) continue;               // the year frame of v2.4
            if (!plainFrameBody(4, fh[9], tagUnsync, body)) continue;  // compressed or encrypted
            // Status flags move to their v2.3 places; the format flags are undone above.
            f.flags[0] = static_cast<std::uint8_t>((fh[8] << 1) & 0xE0);
            reencodeForV23(f.id, body);
        } else {
            const V22Name* name = nullptr;
            for (const V22Name& n : kV22Names)
                if (!std::memcmp(fh, n.from, 3)) name = &n;
            if (!name) continue;  // no v2.3 form
            std::memcpy(f.id, name->to, 4);
            if (!std::memcmp(fh, "PIC", 3)) convertPicture(body);
        }
        if (isReplaced(f.id, options.replace)) continue;
        if (options.comment && (options.replace & kFrameComment) && !std::memcmp(f.id, "COMM", 4) &&
            isPlainComment(body))
            continue;
        if (!options.uniqueIdOwner.empty() && !std::memcmp(f.id, "UFID", 4) &&
            isUniqueIdOf(body, options.uniqueIdOwner))
            continue;
        f.data = std::move(body);
        old.kept.push_back(std::move(f));
    }
    return true;
}

// ---- the ID3v1 block ----------------------------------------------------------------------------

std::array<std::uint8_t, 128> id3v1Block(const TagRecord& r, const WriteOptions& options) {
    std::array<std::uint8_t, 128> b{};
    b[0] = 'T';
    b[1] = 'A';
    b[2] = 'G';
    auto put = [&](std::size_t at, std::u16string_view text, std::size_t max) {
        std::string bytes = toAnsiLimited(text, max);
        std::memcpy(b.data() + at, bytes.data(), bytes.size());
    };
    put(3, r.title, 29);
    put(33, r.artist, 29);
    put(63, r.album, 29);
    std::string year = std::to_string(std::max(r.year, 0)).substr(0, 4);
    std::int32_t track = r.track;
    if (options.frameTexts) {
        // A cleared year stays cleared: no "0" that a reader would take for a year.
        year = toAnsiLimited(r.yearText.substr(0, 4), 4);
        track = wtol(r.trackText);
    }
    std::memcpy(b.data() + 93, year.data(), year.size());
    put(97, r.comments, 27);
    b[125] = 0;
    b[126] = (track >= 1 && track <= 254) ? static_cast<std::uint8_t>(track) : 0;
    int genre = genreIndex(r.genre);
    b[127] = genre < 0 ? 255 : static_cast<std::uint8_t>(genre);
    return b;
}

void appendFrame(std::vector<std::uint8_t>& out, const Frame& f) {
    std::uint8_t h[10];
    std::memcpy(h, f.id, 4);
    putBigEndian32(h + 4, static_cast<std::uint32_t>(f.data.size()));
    h[8] = f.flags[0];
    h[9] = f.flags[1];
    out.insert(out.end(), h, h + 10);
    out.insert(out.end(), f.data.begin(), f.data.end());
}

bool copyRange(WritableFile& from, WritableFile& to, std::int64_t begin, std::int64_t end,
               std::int64_t toOffset) {
    std::vector<std::uint8_t> block(static_cast<std::size_t>(
        std::min<std::int64_t>(kCopyBlock, std::max<std::int64_t>(end - begin, 1))));
    while (begin < end) {
        std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(end - begin, static_cast<std::int64_t>(block.size())));
        if (from.read(begin, block.data(), n) != n) return false;
        if (!to.write(toOffset, block.data(), n)) return false;
        begin += static_cast<std::int64_t>(n);
        toOffset += static_cast<std::int64_t>(n);
    }
    return true;
}

}  // namespace

int writeTags(FileSystem& files, const std::u16string& path, const TagRecord& record) {
    return writeTags(files, path, record, WriteOptions{});
}

int writeTags(FileSystem& files, const std::u16string& path, const TagRecord& record,
              const WriteOptions& options) {
    std::unique_ptr<WritableFile> file = files.openReadWrite(path);
    if (!file) return kTagFailed;
    const std::int64_t size = file->size();
    if (size < 10) return kTagFailed;
    std::uint8_t head[10];
    if (file->read(0, head, 10) != 10) return kTagFailed;
    bool hasV1 = false;
    if (size >= 128) {
        std::uint8_t t[3];
        hasV1 = file->read(size - 128, t, 3) == 3 && t[0] == 'T' && t[1] == 'A' && t[2] == 'G';
    }
    const std::int64_t audioEnd = hasV1 ? size - 128 : size;

    OldTag old;
    old.present = parseId3v2Header(head, old.header);
    if (old.present && !readOldTag(*file, audioEnd, old, options)) return kTagFailed;

    // New frames first, then the kept ones in their old order.
    std::vector<Frame> frames;
    auto add = [&](const char* id, std::u16string_view text) {
        Frame f;
        std::memcpy(f.id, id, 4);
        f.data = textFrameData(text);
        frames.push_back(std::move(f));
    };
    const unsigned replace = options.replace;
    if ((replace & kFrameArtist) && !record.artist.empty()) add("TPE1", record.artist);
    if ((replace & kFrameAlbum) && !record.album.empty()) add("TALB", record.album);
    if ((replace & kFrameGenre) && !record.genre.empty()) add("TCON", record.genre);
    if ((replace & kFrameTitle) && !record.title.empty()) add("TIT2", record.title);
    if (options.frameTexts) {
        if ((replace & kFrameYear) && !record.yearText.empty()) add("TYER", record.yearText);
        if ((replace & kFrameTrack) && !record.trackText.empty()) add("TRCK", record.trackText);
    } else {
        if ((replace & kFrameYear) && record.year > 0) add("TYER", decimal(record.year));
        if ((replace & kFrameTrack) && record.track > 0) add("TRCK", decimal(record.track));
    }
    if (options.comment && (replace & kFrameComment) && !record.comments.empty()) {
        Frame f;
        std::memcpy(f.id, "COMM", 4);
        f.data = commentFrameData(record.comments);
        frames.push_back(std::move(f));
    }
    if (!options.uniqueIdOwner.empty() && !record.uniqueFileId.empty()) {
        // The identifier's characters are its bytes (at most 64 of them).
        Frame f;
        std::memcpy(f.id, "UFID", 4);
        f.data.assign(options.uniqueIdOwner.begin(), options.uniqueIdOwner.end());
        f.data.push_back(0);
        for (std::size_t i = 0; i < record.uniqueFileId.size() && i < 64; ++i)
            f.data.push_back(static_cast<std::uint8_t>(record.uniqueFileId[i]));
        frames.push_back(std::move(f));
    }
    for (Frame& f : old.kept)
        frames.push_back(std::move(f));
    std::uint64_t total = 0;
    for (const Frame& f : frames)
        total += 10 + f.data.size();
    const std::array<std::uint8_t, 128> v1 = id3v1Block(record, options);

    if (old.present && old.inPlace && !options.replaceFile &&
        static_cast<std::int64_t>(total) <= old.space) {
        // The ID3v1 block goes first: if the disk refuses the appended block, nothing has
        // changed yet. Rewriting the frame area only overwrites bytes the file already has.
        if (!file->write(audioEnd, v1.data(), v1.size())) {
            if (!hasV1) file->truncate(size);
            return kTagFailed;
        }
        std::vector<std::uint8_t> area;
        area.reserve(static_cast<std::size_t>(old.space));
        for (const Frame& f : frames)
            appendFrame(area, f);
        area.resize(static_cast<std::size_t>(old.space), 0);
        if (!file->write(old.firstFrame, area.data(), area.size())) return kTagFailed;
        return kTagOk;
    }

    // A new file beside the old one, renamed over it when complete.
    if (total > kMaxTagSize) return kTagFailed;
    std::uint64_t tagSize = 1024;
    while (tagSize <= total)
        tagSize *= 2;
    tagSize = std::min<std::uint64_t>(tagSize, kMaxTagSize);
    std::vector<std::uint8_t> tag;
    tag.reserve(static_cast<std::size_t>(10 + tagSize));
    tag.insert(tag.end(), {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0});
    if (old.present && old.header.major == 3) {
        tag[4] = static_cast<std::uint8_t>(old.header.revision);
        tag[5] = static_cast<std::uint8_t>(old.header.flags &
                                           ~(kTagUnsynchronised | kTagExtendedHeader));
    }
    putSyncsafe(tag.data() + 6, static_cast<std::uint32_t>(tagSize));
    for (const Frame& f : frames)
        appendFrame(tag, f);
    tag.resize(static_cast<std::size_t>(10 + tagSize), 0);

    std::u16string tempPath;
    std::unique_ptr<WritableFile> temp = files.createBeside(path, tempPath);
    if (!temp) return kTagFailed;
    const std::int64_t audioBegin = old.present ? old.totalSize : 0;
    const std::int64_t audioOut = static_cast<std::int64_t>(tag.size());
    bool ok = temp->write(0, tag.data(), tag.size()) &&
              copyRange(*file, *temp, audioBegin, audioEnd, audioOut) &&
              temp->write(audioOut + (audioEnd - audioBegin), v1.data(), v1.size()) &&
              temp->flush();
    temp.reset();
    file.reset();
    if (!ok || !files.replace(tempPath, path)) {
        files.remove(tempPath);
        return kTagFailed;
    }
    return kTagOk;
}

}  // namespace talmo::tags
