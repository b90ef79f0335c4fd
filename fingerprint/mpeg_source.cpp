/*
 * Finds where the MPEG audio in a file begins and ends, and serves just that range as a byte
 * stream. The scanner opens the file, steps over the tags, looks for a frame confirmed by its
 * successor, and moves past a VBR information frame if there is one. The stream runs the scanner
 * in its constructor, opens the file again for itself and maps its own positions onto the range
 * found. One mutex guards its position, since read and seek both change it.
 */
#include "mpeg_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mpeg_header.h"
#include "win/file.h"

namespace talmo::fingerprint {

namespace {

constexpr std::size_t kVbrProbe = 256;
constexpr std::int64_t kVbrSearchFrom = 100;

// Sharing read and write lets other programs keep the file open, even for writing, while it is
// scanned and decoded.
HANDLE openShared(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Bytes read at `offset` (0 on a failed seek or read).
std::size_t readAt(HANDLE file, std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0) return 0;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return 0;
    std::size_t total = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // ReadFile may deliver less than asked, so the loop goes on until the count is met or the file
    // ends; callers tell a short file by the returned total.
    while (total < count) {
        DWORD got = 0;
        // Pieces of at most 1 MiB keep the count within a DWORD.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count - total, 1 << 20));
        if (!ReadFile(file, out + total, want, &got, nullptr) || got == 0) break;
        total += got;
    }
    return total;
}

// The next-frame test: a valid header at the frame's computed end.
bool nextFrameValid(HANDLE file, std::int64_t offset, const tags::MpegFrameHeader& h) {
    const std::uint32_t length = tags::mpegFrameBytes(h);
    // Without a length there is no place to look for the successor, so the candidate is refused.
    if (length == 0) return false;
    std::uint8_t b[4];
    // A frame at 10 that is 417 bytes long needs a header at 427. The last frame of a file has no
    // successor and fails here.
    if (readAt(file, offset + length, b, 4) != 4) return false;
    tags::MpegFrameHeader next;
    return tags::decodeMpegHeader(tags::mpegHeaderValue(b), next);
}

// Whether the frame (its first bytes in `frame`) carries a VBR information header.
bool hasVbrHeader(const std::uint8_t* frame, std::size_t n, const tags::MpegFrameHeader& h) {
    // The Xing mark follows the 4-byte header and the Layer III side information: 32 or 17 bytes
    // in MPEG-1 (stereo, mono), 17 or 9 in the lower versions. Hence 36, 21, 21 and 13.
    const std::size_t xing = h.version == 1 ? (h.mono ? 21 : 36) : (h.mono ? 13 : 21);
    if (xing + 4 <= n && std::memcmp(frame + xing, "Xing", 4) == 0) return true;
    // VBRI stands at a fixed place, 32 bytes after the header, whatever the version or channel
    // mode.
    return 40 <= n && std::memcmp(frame + 36, "VBRI", 4) == 0;
}

// Closes the scanner's file on each of Open's many returns.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

}  // namespace

bool isMpegAudioName(std::u16string_view path) {
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos) return false;
    const std::u16string_view ext = path.substr(dot);
    // The dot counts, so four characters. A dot in a folder name, as in "C:\music.old\track",
    // leaves ".old\track", which is too long.
    if (ext.size() != 4) return false;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    return lower(ext[1]) == u'm' && lower(ext[2]) == u'p' &&
           (ext[3] == u'1' || ext[3] == u'2' || ext[3] == u'3');
}

int CMpegAudioScanner::Open(const std::u16string& path) {
    Handle file(openShared(path));
    if (file.get() == INVALID_HANDLE_VALUE) return kScanUnreadable;
    LARGE_INTEGER fileSize;
    if (!GetFileSizeEx(file.get(), &fileSize)) return kScanUnreadable;
    std::int64_t size = fileSize.QuadPart;
    if (size < 4) return kScanNoAudio;

    // An ID3v1 tag is left out of the audio.
    std::uint8_t tail[4];
    if (size >= 128 && readAt(file.get(), size - 128, tail, 4) == 4 &&
        std::memcmp(tail, "TAG", 3) == 0)
        size -= 128;

    // An ID3v2 tag with its 10-byte header.
    std::int64_t start = 0;
    std::uint8_t head[32];
    // The size is four bytes of seven bits each, so a set top bit means this is no tag. Bytes 0,
    // 0, 8, 0 give 8 << 7 = 1024, and with the header the audio search starts at 1034.
    if (readAt(file.get(), 0, head, sizeof head) >= 10 && std::memcmp(head, "ID3", 3) == 0 &&
        head[3] != 0xFF && head[4] != 0xFF && head[6] < 0x80 && head[7] < 0x80 && head[8] < 0x80 &&
        head[9] < 0x80)
        start = (std::int64_t(head[6]) << 21 | std::int64_t(head[7]) << 14 |
                 std::int64_t(head[8]) << 7 | head[9]) +
                10;

    // The first valid header whose successor is valid too, block by block; a header that would
    // begin in a block's last three bytes is not tested.
    std::vector<std::uint8_t> block(kScanBlock);
    std::int64_t first = -1;
    tags::MpegFrameHeader h;
    for (std::int64_t offset = start; first < 0; offset += kScanBlock) {
        const std::size_t n = readAt(file.get(), offset, block.data(), block.size());
        if (n < 4) return kScanNoAudio;
        for (std::size_t p = 0; p + 4 <= n; ++p) {
            if (block[p] != 0xFF) continue;
            // The header is decoded first because the successor test costs a file read. On success
            // h keeps this frame's fields for the VBR check below.
            if (tags::decodeMpegHeader(tags::mpegHeaderValue(&block[p]), h) &&
                nextFrameValid(file.get(), offset + static_cast<std::int64_t>(p), h)) {
                first = offset + static_cast<std::int64_t>(p);
                header = tags::mpegHeaderValue(&block[p]);
                break;
            }
        }
    }

    // A VBR information frame is not audio: the audio starts at the next valid header.
    std::uint8_t probe[kVbrProbe];
    const std::size_t got = readAt(file.get(), first, probe, sizeof probe);
    vbrFound = hasVbrHeader(probe, got, h);
    audioStart = first;
    if (vbrFound) {
        std::int64_t found = -1;
        // Blocks overlap by three bytes here, so a header that straddles two of them is still
        // found. A valid header is enough in this search; its successor is not tested.
        for (std::int64_t offset = first + kVbrSearchFrom; found < 0; offset += kScanBlock - 3) {
            const std::size_t n = readAt(file.get(), offset, block.data(), block.size());
            if (n < 4) return kScanNoAudio;
            for (std::size_t p = 0; p + 4 <= n; ++p) {
                tags::MpegFrameHeader next;
                if (block[p] == 0xFF &&
                    tags::decodeMpegHeader(tags::mpegHeaderValue(&block[p]), next)) {
                    found = offset + static_cast<std::int64_t>(p);
                    header = tags::mpegHeaderValue(&block[p]);
                    break;
                }
            }
        }
        audioStart = found;
    }
    audioLength = size - audioStart;
    // The searches read past the shortened size, so a header found inside the ID3v1 tag ends up
    // here.
    if (audioLength <= 0) return kScanNoAudio;
    return kScanFound;
}

CMpegAudioFileStream::CMpegAudioFileStream(const std::u16string& path, bool& ok) {
    ok = false;
    if (scanner_.Open(path) != kScanFound) return;
    file_ = openShared(path);
    if (file_ == INVALID_HANDLE_VALUE) return;
    length_ = scanner_.audioLength;
    ok = true;
}

CMpegAudioFileStream::~CMpegAudioFileStream() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

std::int64_t CMpegAudioFileStream::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return length_;
}

bool CMpegAudioFileStream::seek(std::int64_t position) {
    std::lock_guard<std::mutex> hold(lock_);
    // The end itself is a valid position, where read returns 0; a refused seek leaves the position
    // as it was.
    if (position < 0 || position > length_) return false;
    position_ = position;
    return true;
}

std::int64_t CMpegAudioFileStream::read(void* buffer, std::int64_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    if (count <= 0 || position_ >= length_) return 0;
    const std::int64_t want = std::min(count, length_ - position_);
    const std::size_t got =
        readAt(file_, scanner_.audioStart + position_, buffer, static_cast<std::size_t>(want));
    // Bytes were still due, so an empty read is an error (-1) and not the end of the stream (0).
    if (got == 0) return -1;
    position_ += static_cast<std::int64_t>(got);
    return static_cast<std::int64_t>(got);
}

}  // namespace talmo::fingerprint
