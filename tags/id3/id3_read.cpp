#include <algorithm>
#include <cstring>

#include "id3.h"
#include "id3_frames.h"
#include "id3_text.h"
#include "win/text.h"

namespace talmo::tags {

namespace detail {

bool plainFrameBody(int major, std::uint8_t formatFlags, bool tagUnsynchronised,
                    std::vector<std::uint8_t>& body) {
    if (major == 3) {
        if (formatFlags & (kV3Compressed | kV3Encrypted)) return false;
        if (formatFlags & kV3Grouped) {
            if (body.empty()) return false;
            body.erase(body.begin());
        }
        return true;
    }
    if (major == 4) {
        if (formatFlags & (kV4Compressed | kV4Encrypted)) return false;
        std::size_t skip = 0;
        if (formatFlags & kV4Grouped) skip += 1;
        if (formatFlags & kV4DataLength) skip += 4;
        if (skip > body.size()) return false;
        body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(skip));
        if ((formatFlags & kV4Unsynchronised) || tagUnsynchronised) removeUnsynchronisation(body);
        return true;
    }
    return true;
}

}  // namespace detail

namespace {

using namespace detail;

// Longest body read for a text frame: 255 characters of UTF-8 need at most 1020 bytes.
constexpr std::size_t kTextFrameLimit = 4096;
// Longest body read for a lyrics frame (language, descriptor and text).
constexpr std::size_t kLyricsFrameLimit = 64 * 1024;

enum class Field {
    None,
    Title,
    Album,
    Artist,
    Track,
    Year,
    Date,
    Genre,
    ContentSource,
    Lyrics,
    Comment,
    UniqueId,
    Picture
};

Field fieldOf(const char* id, int major) {
    if (major == 2) {
        if (!std::memcmp(id, "TT2", 3)) return Field::Title;
        if (!std::memcmp(id, "TAL", 3)) return Field::Album;
        if (!std::memcmp(id, "TP1", 3)) return Field::Artist;
        if (!std::memcmp(id, "TRK", 3)) return Field::Track;
        if (!std::memcmp(id, "TYE", 3)) return Field::Year;
        if (!std::memcmp(id, "TCO", 3)) return Field::Genre;
        if (!std::memcmp(id, "COM", 3)) return Field::Comment;
        if (!std::memcmp(id, "UFI", 3)) return Field::UniqueId;
        if (!std::memcmp(id, "PIC", 3)) return Field::Picture;
        return Field::None;
    }
    if (!std::memcmp(id, "TIT2", 4)) return Field::Title;
    if (!std::memcmp(id, "TALB", 4)) return Field::Album;
    if (!std::memcmp(id, "TPE1", 4)) return Field::Artist;
    if (!std::memcmp(id, "TRCK", 4)) return Field::Track;
    if (!std::memcmp(id, "TYER", 4)) return Field::Year;
    if (major == 4 && !std::memcmp(id, "TDRC", 4)) return Field::Date;
    if (!std::memcmp(id, "TCON", 4)) return Field::Genre;
    if (!std::memcmp(id, "XSRC", 4)) return Field::ContentSource;
    if (!std::memcmp(id, "USLT", 4)) return Field::Lyrics;
    if (!std::memcmp(id, "COMM", 4)) return Field::Comment;
    if (!std::memcmp(id, "UFID", 4)) return Field::UniqueId;
    if (!std::memcmp(id, "APIC", 4)) return Field::Picture;
    return Field::None;
}

// Longest picture frame read; a larger one is passed over.
constexpr std::size_t kPictureFrameLimit = 16u << 20;
// The picture type of a front cover.
constexpr std::uint8_t kFrontCover = 3;

// The image bytes of a picture frame: encoding, MIME type (v2.2: a three-letter format), picture
// type, description, then the data. False when a part runs past the body or no data is left.
bool pictureOf(const std::vector<std::uint8_t>& body, int major, std::uint8_t& type,
               std::string& data) {
    if (body.size() < 2 || body[0] > 3) return false;
    std::size_t pos = 1;
    if (major == 2) {
        pos += 3;
    } else {
        while (pos < body.size() && body[pos] != 0)
            ++pos;
        ++pos;  // its terminator
    }
    if (pos >= body.size()) return false;
    type = body[pos++];
    std::size_t used = 0;
    decodeId3Text(body[0], body.data() + pos, body.size() - pos, &used);
    pos += used;
    if (pos >= body.size()) return false;
    data.assign(reinterpret_cast<const char*>(body.data() + pos), body.size() - pos);
    return true;
}

// Where the picture reader keeps the best picture seen so far.
struct PictureSink {
    std::string* data = nullptr;
    bool found = false;
    bool front = false;
};

// The most bytes a UFID identifier holds.
constexpr std::size_t kMaxUniqueId = 64;

void handleFrame(Field field, const std::vector<std::uint8_t>& body, TagRecord& record,
                 std::string_view uniqueIdOwner) {
    if (body.empty()) return;
    if (field == Field::UniqueId) {
        // Owner (Latin-1, terminated), then the identifier's bytes.
        if (uniqueIdOwner.empty() || !record.uniqueFileId.empty()) return;
        const auto zero = std::find(body.begin(), body.end(), std::uint8_t{0});
        if (zero == body.end()) return;
        if (std::string_view(reinterpret_cast<const char*>(body.data()),
                             static_cast<std::size_t>(zero - body.begin())) != uniqueIdOwner)
            return;
        const std::size_t start = static_cast<std::size_t>(zero - body.begin()) + 1;
        const std::size_t n = std::min(body.size() - start, kMaxUniqueId);
        record.uniqueFileId.assign(body.begin() + static_cast<std::ptrdiff_t>(start),
                                   body.begin() + static_cast<std::ptrdiff_t>(start + n));
        return;
    }
    int encoding = body[0];
    if (encoding > 3) return;
    const std::uint8_t* p = body.data() + 1;
    std::size_t n = body.size() - 1;
    if (field == Field::Lyrics || field == Field::Comment) {
        if (n < 3) return;
        p += 3;  // language
        n -= 3;
        std::size_t used = 0;
        const std::u16string descriptor = decodeId3Text(encoding, p, n, &used);
        std::u16string text = limitText(decodeId3Text(encoding, p + used, n - used));
        if (field == Field::Lyrics)
            record.lyrics = std::move(text);
        else if (descriptor.empty() && record.frameComment.empty())
            record.frameComment = std::move(text);
        return;
    }
    std::u16string text = limitText(decodeId3Text(encoding, p, n));
    switch (field) {
        case Field::Title:
            record.title = std::move(text);
            break;
        case Field::Album:
            record.album = std::move(text);
            break;
        case Field::Artist:
            record.artist = std::move(text);
            break;
        case Field::Track:
            record.track = wtol(text);
            record.trackText = text;
            break;
        case Field::Year:
            record.year = wtol(text);
            record.yearText = text;
            break;
        case Field::Date:
            if (record.year <= 0) record.year = wtol(text);
            if (record.yearText.empty()) record.yearText = text;
            break;
        case Field::Genre:
            record.genre = limitText(genreFromFrameText(text));
            record.genreText = text;
            break;
        case Field::ContentSource:
            record.contentSource = wtol(text);
            break;
        default:
            break;
    }
}

// Walks the frames stored in [pos, end) of `source`.
int readFrames(ByteSource& source, std::int64_t pos, std::int64_t end, const Id3v2Header& header,
               TagRecord& record, std::string_view uniqueIdOwner, PictureSink* pictures) {
    const int major = header.major;
    const std::int64_t headerSize = major == 2 ? 6 : 10;
    const bool tagUnsync = (header.flags & kTagUnsynchronised) != 0;
    std::vector<std::uint8_t> body;
    while (pos < end) {
        if (end - pos < headerSize) return kTagOk;  // too short for a frame: padding
        std::uint8_t h[10];
        if (source.read(pos, h, static_cast<std::size_t>(headerSize)) !=
            static_cast<std::size_t>(headerSize))
            return kTagFailed;
        const int idLength = major == 2 ? 3 : 4;
        bool zero = true;
        for (int i = 0; i < idLength; ++i)
            zero = zero && h[i] == 0;
        if (zero) return kTagOk;
        for (int i = 0; i < idLength; ++i)
            if (!isFrameIdChar(h[i])) return kTagOk;  // not a frame: treat the rest as padding
        std::uint32_t size = major == 2   ? bigEndian24(h + 3)
                             : major == 3 ? bigEndian32(h + 4)
                                          : syncsafe(h + 4);
        if (size == 0) return kTagOk;
        pos += headerSize;
        if (size > end - pos) return kTagFailed;  // runs past the tag
        Field field = fieldOf(reinterpret_cast<const char*>(h), major);
        if (field == Field::Picture) {
            // Only the picture reader reads them; once a front cover is found the rest are passed
            // over.
            if (pictures && !pictures->front && size <= kPictureFrameLimit) {
                body.resize(size);
                if (source.read(pos, body.data(), size) != size) return kTagFailed;
                std::uint8_t type = 0;
                std::string data;
                if (plainFrameBody(major, major == 2 ? 0 : h[9], tagUnsync, body) &&
                    pictureOf(body, major, type, data) &&
                    (!pictures->found || type == kFrontCover)) {
                    *pictures->data = std::move(data);
                    pictures->found = true;
                    pictures->front = type == kFrontCover;
                }
            }
        } else if (field != Field::None) {
            std::size_t limit = field == Field::Lyrics ? kLyricsFrameLimit : kTextFrameLimit;
            std::size_t want = std::min<std::size_t>(size, limit);
            body.resize(want);
            if (source.read(pos, body.data(), want) != want) return kTagFailed;
            if (plainFrameBody(major, major == 2 ? 0 : h[9], tagUnsync, body))
                handleFrame(field, body, record, uniqueIdOwner);
        }
        pos += size;
    }
    return kTagOk;
}

// The tag's header and extended header, then its frames.
int readTag(ByteSource& source, TagRecord& record, std::string_view uniqueIdOwner,
            PictureSink* pictures) {
    std::uint8_t h[10];
    if (source.read(0, h, 10) != 10) return kTagFailed;
    Id3v2Header header;
    if (!parseId3v2Header(h, header)) return kTagFailed;
    std::int64_t fileSize = source.size();
    std::int64_t end =
        std::min<std::int64_t>(10 + static_cast<std::int64_t>(header.size), fileSize);
    if (header.major == 2 && (header.flags & kTagExtendedHeader)) return kTagFailed;  // compressed

    // A v2.2/v2.3 tag unsynchronised as a whole is undone in memory before its frames are read.
    std::vector<std::uint8_t> plain;
    std::unique_ptr<MemorySource> memory;
    ByteSource* frames = &source;
    std::int64_t pos = 10;
    if ((header.flags & kTagUnsynchronised) && header.major < 4) {
        if (end - 10 > static_cast<std::int64_t>(kMaxUnsynchronisedTag)) return kTagFailed;
        plain.resize(static_cast<std::size_t>(std::max<std::int64_t>(end - 10, 0)));
        if (source.read(10, plain.data(), plain.size()) != plain.size()) return kTagFailed;
        removeUnsynchronisation(plain);
        memory = std::make_unique<MemorySource>(plain);
        frames = memory.get();
        pos = 0;
        end = static_cast<std::int64_t>(plain.size());
    }
    if (header.flags & kTagExtendedHeader) {
        std::uint8_t e[4];
        if (end - pos < 4 || frames->read(pos, e, 4) != 4) return kTagFailed;
        // v2.3 counts the bytes after the size; v2.4 counts the whole extended header.
        std::int64_t skip = header.major == 3 ? 4 + static_cast<std::int64_t>(bigEndian32(e))
                                              : static_cast<std::int64_t>(syncsafe(e));
        if (skip < 4 || skip > end - pos) return kTagFailed;
        pos += skip;
    }
    return readFrames(*frames, pos, end, header, record, uniqueIdOwner, pictures);
}

}  // namespace

int readId3v2(ByteSource& source, TagRecord& record) {
    return readTag(source, record, {}, nullptr);
}

int readId3v2(ByteSource& source, TagRecord& record, std::string_view uniqueIdOwner) {
    return readTag(source, record, uniqueIdOwner, nullptr);
}

bool readId3v2Picture(ByteSource& source, std::string& data) {
    data.clear();
    TagRecord ignored;
    PictureSink pictures{&data};
    readTag(source, ignored, {}, &pictures);
    // A frame read before a damage still counts.
    return pictures.found;
}

int readId3v1(ByteSource& source, TagRecord& record) {
    std::int64_t size = source.size();
    if (size < 128) return kTagFailed;
    std::uint8_t t[128];
    if (source.read(size - 128, t, 128) != 128) return kTagFailed;
    if (t[0] != 'T' || t[1] != 'A' || t[2] != 'G') return kTagFailed;
    auto field = [&](int at, int length) {
        return limitText(
            trimTrailingSpaces(decodeCodePage(t + at, static_cast<std::size_t>(length), CP_OEMCP)));
    };
    record.title = field(3, 30);
    record.artist = field(33, 30);
    record.album = field(63, 30);
    record.year = wtol(field(93, 4));
    if (t[125] != 0) {
        record.comments = field(97, 30);
    } else {
        record.comments = field(97, 28);
        if (t[126] != 0) record.track = t[126];
    }
    record.genre = t[127] < kGenreCount ? std::u16string(genreNames()[t[127]]) : std::u16string();
    return kTagOk;
}

TagRecord readTags(ByteSource& source) {
    TagRecord v2, v1;
    int r2 = readId3v2(source, v2);
    int r1 = readId3v1(source, v1);
    if (r2 == kTagOk && r1 == kTagOk) {
        TagRecord out;
        out.title = !v2.title.empty() ? v2.title : v1.title;
        out.artist = !v2.artist.empty() ? v2.artist : v1.artist;
        out.album = !v2.album.empty() ? v2.album : v1.album;
        out.genre = !v2.genre.empty() ? v2.genre : v1.genre;
        out.comments = v1.comments;
        out.lyrics = v2.lyrics;
        out.year = v2.year > 0 ? v2.year : (v1.year > 0 ? v1.year : 0);
        out.track = v2.track > 0 ? v2.track : (v1.track > 0 ? v1.track : 0);
        out.contentSource = v2.contentSource;
        return out;
    }
    TagRecord& chosen = (r1 == kTagOk) ? v1 : v2;
    TagRecord out;
    out.artist = chosen.artist;
    out.album = chosen.album;
    out.genre = chosen.genre;
    out.title = chosen.title;
    out.comments = chosen.comments;
    out.lyrics = chosen.lyrics;
    out.year = chosen.year;
    out.track = chosen.track;
    out.contentSource = chosen.contentSource;
    return out;
}

}  // namespace talmo::tags
