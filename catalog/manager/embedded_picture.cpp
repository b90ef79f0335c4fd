// Reading the picture of an MP3 file's ID3v2 tag.
#include "embedded_picture.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "win/file.h"

namespace talmo::catalog {

namespace {

// Reads an MP3's ID3v2 tag into memory and pulls out one picture with a file extension for it.
// readEmbeddedPicture checks the path and the ten-byte header, loads the tag no further than the
// file reaches, steps over an extended header and hands the buffer to walkFrames. Version 3 must
// be resynchronised before its frames are walked, version 4 inside each frame, because their frame
// sizes count different bytes.
constexpr std::size_t kMaxFrame = 65535;

// Seven bits count in each byte, the top one being masked off: 00 00 02 01 gives 2 * 128 + 1 =
// 257, where bigEndian gives 513.
std::uint32_t syncsafe(const unsigned char* b) {
    return (std::uint32_t{b[0] & 0x7Fu} << 21) | (std::uint32_t{b[1] & 0x7Fu} << 14) |
           (std::uint32_t{b[2] & 0x7Fu} << 7) | (b[3] & 0x7Fu);
}

std::uint32_t bigEndian(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// Undoes ID3v2 unsynchronisation: a zero byte right after 0xFF is dropped.
std::vector<unsigned char> resynchronised(const unsigned char* p, std::size_t n) {
    std::vector<unsigned char> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(p[i]);
        // The skipped zero is not examined again, so FF 00 00 becomes FF 00.
        if (p[i] == 0xFF && i + 1 < n && p[i + 1] == 0x00) ++i;
    }
    return out;
}

bool isLowerAscii(const std::u16string& path, std::size_t from, const char* text) {
    for (std::size_t i = 0; text[i]; ++i) {
        if (from + i >= path.size()) return false;
        char16_t c = path[from + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != static_cast<char16_t>(text[i])) return false;
    }
    // Every character of text has matched by now; equal lengths rule out a longer ending such as
    // ".mp3x".
    return from + std::char_traits<char>::length(text) == path.size();
}

// The extension a MIME type gives: its last three characters, when they are ASCII letters or
// digits (so no separator or dot ever reaches a file name).
bool extensionOf(const unsigned char* mime, std::size_t length, std::string& out) {
    // "image/png" gives "png" and "image/jpeg" gives "peg". On a false return out may already be
    // overwritten, which is why walkFrames passes a local string.
    if (length < 3) return false;
    out.assign(reinterpret_cast<const char*>(mime + length - 3), 3);
    for (char& c : out) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return true;
}

// Walks the frames of a tag held in memory; the last usable picture wins.
void walkFrames(const std::vector<unsigned char>& tag, std::size_t pos, int version,
                bool unsynchronised, EmbeddedPicture& out) {
    while (pos + 10 <= tag.size()) {
        const unsigned char* header = tag.data() + pos;
        if (!header[0] && !header[1] && !header[2] && !header[3]) return;  // padding
        const std::uint32_t size = version == 3 ? bigEndian(header + 4) : syncsafe(header + 4);
        // The loop condition keeps the subtraction from wrapping. A size out of range ends the
        // walk, since the next frame can't be located, but a picture already found stays in out.
        if (size == 0 || size > kMaxFrame || size > tag.size() - pos - 10) return;
        std::vector<unsigned char> body(tag.begin() + static_cast<std::ptrdiff_t>(pos + 10),
                                        tag.begin() + static_cast<std::ptrdiff_t>(pos + 10 + size));
        // Version 4 unsynchronises frame by frame (the header flag or the frame's own).
        if (version == 4 && (unsynchronised || (header[9] & 0x02)))
            body = resynchronised(body.data(), body.size());
        // Advances by the stored size, not by the body's length, which resynchronising may have
        // shortened. It comes before the checks so that each continue below moves on to the next
        // frame.
        pos += 10 + size;
        if (body.empty()) continue;
        if (body[0] == 1 && body.size() >= 3) {
            // This runs before the frame ID is looked at, so any frame with encoding byte 1 and no
            // FF FE after it ends the walk.
            if (body[1] != 0xFF || body[2] != 0xFE) return;
            continue;  // a UTF-16 frame gives no picture
        }
        if (body[0] != 0) continue;
        if (std::string_view(reinterpret_cast<const char*>(header), 4) != "APIC") continue;
        std::size_t mimeEnd = 1;
        while (mimeEnd < body.size() && body[mimeEnd] != 0)
            ++mimeEnd;
        // The MIME type, the picture type and the description must all end inside the body.
        if (mimeEnd + 2 >= body.size()) continue;
        // With "image/png" in bytes 1 to 9, the zero is at 10, the picture type at 11 and the
        // description starts at 12.
        std::size_t descriptionEnd = mimeEnd + 2;
        while (descriptionEnd < body.size() && body[descriptionEnd] != 0)
            ++descriptionEnd;
        // Refuses both an unterminated description and one with no picture bytes after it.
        if (descriptionEnd + 1 >= body.size()) continue;
        std::string extension;
        if (!extensionOf(body.data() + 1, mimeEnd - 1, extension)) continue;
        out.found = true;
        out.extension = extension;
        out.data.assign(reinterpret_cast<const char*>(body.data() + descriptionEnd + 1),
                        body.size() - descriptionEnd - 1);
    }
}

}  // namespace

PictureRead readEmbeddedPicture(const std::u16string& windowsPath, EmbeddedPicture& out) {
    // Clears what an earlier call left, so every early return reports no picture.
    out = EmbeddedPicture{};
    const std::u16string path = windowsPath.substr(0, 260);
    const std::size_t dot = path.rfind(u'.');
    const std::size_t slash = path.find_last_of(u"\\/");
    // A dot before the last separator belongs to a folder name, not to an extension.
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash) ||
        !isLowerAscii(path, dot, ".mp3"))
        return PictureRead::failed;
    FILE* file = _wfopen(windowsPath.c_str(), u"rb");
    if (!file) return PictureRead::failed;
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    unsigned char header[10];
    if (std::fread(header, 1, 10, file) != 10) return PictureRead::failed;
    if (header[0] != 'I' || header[1] != 'D' || header[2] != '3') return PictureRead::noTag;
    const int version = header[3];
    const bool unsynchronised = (header[5] & 0x80) != 0;
    const long long fileSize = _filelengthi64(_fileno(file));
    // A failed length query gives a negative number, which counts as nothing available.
    const std::uint64_t available = fileSize > 10 ? static_cast<std::uint64_t>(fileSize - 10) : 0;
    const std::uint64_t tagSize = std::min<std::uint64_t>(syncsafe(header + 6), available);
    std::vector<unsigned char> tag(tagSize);
    // A short read shrinks the buffer to the bytes that arrived, and later bounds rely on that
    // size.
    tag.resize(std::fread(tag.data(), 1, tag.size(), file));
    if (version != 3 && version != 4) return PictureRead::read;
    // Version 3 unsynchronises the whole tag, extended header included.
    if (version == 3 && unsynchronised) tag = resynchronised(tag.data(), tag.size());
    std::size_t start = 0;
    if (header[5] & 0x40) {
        if (tag.size() < 4) return PictureRead::failed;
        // Version 3's length leaves out its own four bytes, so a stored 6 starts the frames at 10;
        // version 4's is used as it stands. The 64-bit sum cannot wrap.
        const std::uint64_t length = version == 3 ? std::uint64_t{bigEndian(tag.data())} + 4
                                                  : std::uint64_t{syncsafe(tag.data())};
        if (length > tag.size()) return PictureRead::read;
        start = static_cast<std::size_t>(length);
    }
    walkFrames(tag, start, version, unsynchronised, out);
    return PictureRead::read;
}

}  // namespace talmo::catalog
