#include "window_region.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "win/file.h"

namespace {

// Per channel, the bytes that count as transparent: [low, low + span].
struct Range {
    unsigned lowB, lowG, lowR, spanB, spanG, spanR;

    Range(COLORREF color, COLORREF tolerance) {
        auto channel = [](COLORREF c, int shift) { return (c >> shift) & 0xFFu; };
        auto span = [&](int shift) {
            const unsigned low = channel(color, shift);
            unsigned high = low + channel(tolerance, shift);
            if (high > 255) high = 255;
            return high - low;
        };
        lowR = channel(color, 0), lowG = channel(color, 8), lowB = channel(color, 16);
        spanR = span(0), spanG = span(8), spanB = span(16);
    }
    // A 32-bit pixel as QImage holds it: 0xAARRGGBB (bytes blue, green, red, then the fourth
    // byte, which is not looked at).
    bool transparent(QRgb p) const {
        return ((p & 0xFFu) - lowB) <= spanB && (((p >> 8) & 0xFFu) - lowG) <= spanG &&
               (((p >> 16) & 0xFFu) - lowR) <= spanR;
    }
};

// Adds the row's runs of pixels that are not transparent.
template <class Transparent>
inline void scanRow(const QRgb* row, int width, int y, std::vector<QRect>& rects,
                    Transparent transparent) {
    int x = 0;
    while (x < width) {
        while (x < width && transparent(row[x]))
            ++x;
        const int x0 = x;
        while (x < width && !transparent(row[x]))
            ++x;
        if (x > x0) rects.emplace_back(x0, y, x - x0, 1);
    }
}

bool isPlain32(QImage::Format f) {
    return f == QImage::Format_RGB32 || f == QImage::Format_ARGB32 ||
           f == QImage::Format_ARGB32_Premultiplied;
}

}  // namespace

std::optional<QRegion> BitmapToRegion(const QImage& bitmap, int width, int height,
                                      COLORREF transparentColor, COLORREF tolerance) {
    if (bitmap.isNull() || width <= 0 || height <= 0) return std::nullopt;
    // Every pixel is read with one 32-bit layout whatever the source format; pixels outside the
    // source are black, as in a fresh copy of that size.
    QImage converted;
    const QImage* image = &bitmap;
    if (!isPlain32(bitmap.format()) || bitmap.width() < width || bitmap.height() < height) {
        converted = bitmap.convertToFormat(QImage::Format_RGB32).copy(0, 0, width, height);
        if (converted.isNull()) return std::nullopt;
        image = &converted;
    }
    const Range range(transparentColor, tolerance);
    // With no tolerance a pixel is transparent when its colour bytes equal the key: one compare.
    const QRgb key = ((transparentColor & 0xFFu) << 16) | (transparentColor & 0xFF00u) |
                     ((transparentColor >> 16) & 0xFFu);
    const bool exact = (tolerance & 0xFFFFFFu) == 0;

    // The runs of every row, gathered in one y-x banded list. A row whose runs repeat the row
    // above widens that band instead of adding rectangles, which keeps the region small for the
    // windows that apply it.
    // The list keeps its room between calls of a thread: a skin is applied again on every
    // resize, and fresh memory for tens of thousands of runs costs as much as the scan.
    thread_local std::vector<QRect> rects;
    rects.clear();
    std::size_t bandStart = 0, bandEnd = 0;  // the previous row's band
    for (int y = 0; y < height; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image->constScanLine(y));
        const std::size_t rowStart = rects.size();
        if (exact)
            scanRow(row, width, y, rects, [key](QRgb p) { return (p & 0xFFFFFFu) == key; });
        else
            scanRow(row, width, y, rects, [&range](QRgb p) { return range.transparent(p); });
        const std::size_t count = rects.size() - rowStart;
        bool same =
            count != 0 && count == bandEnd - bandStart && rects[bandStart].bottom() == y - 1;
        for (std::size_t i = 0; same && i < count; ++i)
            same = rects[bandStart + i].left() == rects[rowStart + i].left() &&
                   rects[bandStart + i].width() == rects[rowStart + i].width();
        if (same) {
            for (std::size_t i = bandStart; i < bandEnd; ++i)
                rects[i].setBottom(y);
            rects.resize(rowStart);
        } else {
            bandStart = rowStart;
            bandEnd = rects.size();
        }
    }
    QRegion region;
    if (!rects.empty()) region.setRects(rects.data(), static_cast<int>(rects.size()));
    // A huge picture's room is not kept.
    if (rects.capacity() > (std::size_t{1} << 20)) std::vector<QRect>().swap(rects);
    return region;
}

namespace {

// The whole file through the file layer; false when it cannot be read.
bool readFile(const std::u16string& path, QByteArray& bytes) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // Qt refuses images above its allocation limit anyway; a skin bitmap is far below this.
    constexpr LONGLONG kLimit = 512ll << 20;
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 && size.QuadPart <= kLimit;
    if (ok) {
        bytes.resize(static_cast<qsizetype>(size.QuadPart));
        qsizetype done = 0;
        while (ok && done < bytes.size()) {
            DWORD got = 0;
            ok = ReadFile(f, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                          nullptr) &&
                 got > 0;
            done += got;
        }
    }
    CloseHandle(f);
    return ok;
}

constexpr std::int64_t kMaxBitmapSide = 8192;

// Whether the header is sane and an uncompressed bitmap holds all of its pixels (a cut file would
// load with rows of nothing). Compressed pixels are left to the reader.
bool pixelsComplete(const QByteArray& bytes) {
    auto u16 = [&](int at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 18 + 12) return false;
    const std::uint32_t offset = u32(10), header = u32(14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (header == 12) {  // the old core header
        width = static_cast<std::int16_t>(u16(18));
        height = static_cast<std::int16_t>(u16(20));
        bits = u16(24);
    } else {
        if (header < 40 || bytes.size() < 14 + 40) return false;
        width = static_cast<std::int32_t>(u32(18));
        height = static_cast<std::int32_t>(u32(22));
        bits = u16(28);
        compression = u32(30);
    }
    // Skins come from downloads: a picture larger than any window is refused before decoding.
    if (width > kMaxBitmapSide || std::abs(height) > kMaxBitmapSide) return false;
    const bool plain = compression == 0 || compression == 3 || compression == 6;
    if (!plain) return true;
    if (width <= 0 || height == 0 || bits == 0) return false;
    const std::int64_t stride = (width * bits + 31) / 32 * 4;
    return static_cast<std::int64_t>(offset) + stride * std::abs(height) <= bytes.size();
}

}  // namespace

std::optional<QImage> LoadBitmapFile(const std::u16string& path, uchar** bitsOut) {
    QByteArray bytes;
    if (!readFile(path, bytes)) return std::nullopt;
    if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
    if (!pixelsComplete(bytes)) return std::nullopt;
    // Qt's reader honours the pixel offset stored in the file header, so version 4 and 5 headers
    // (and gaps before the pixels) load right.
    QImage image;
    if (!image.loadFromData(bytes, "BMP")) return std::nullopt;
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                          : QImage::Format_RGB32);
    if (image.isNull()) return std::nullopt;
    if (bitsOut) *bitsOut = image.bits();
    return image;
}
