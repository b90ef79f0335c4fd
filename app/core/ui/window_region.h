// Window shapes from skin bitmaps, and skin bitmap files.
#pragma once

#include <QImage>
#include <QRegion>
#include <optional>
#include <string>

#include "win/base.h"

// The region of every pixel of the first width x height pixels of `bitmap` (from its top-left
// corner; pixels beyond the bitmap count as black) whose colour is not within the transparent
// range: per channel from the channel of transparentColor up to that plus the channel of
// tolerance, capped at 255 (both COLORREF, 0x00BBGGRR). An all-transparent picture gives an empty
// region; a null bitmap or an empty size gives nothing. Windows apply it with QWidget::setMask.
std::optional<QRegion> BitmapToRegion(const QImage& bitmap, int width, int height,
                                      COLORREF transparentColor, COLORREF tolerance);

// Reads a .bmp file (Windows-form path) into a 32-bit image; nothing when the file cannot be read,
// does not start with "BM", is wider or higher than 8192 pixels (judged from the header, before
// decoding) or does not decode. `bitsOut` receives the image's pixel bits, which
// stay valid while the returned image (or what it is moved into) is not modified through a copy.
std::optional<QImage> LoadBitmapFile(const std::u16string& path, uchar** bitsOut = nullptr);
