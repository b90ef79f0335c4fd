// Converting a Windows bitmap into the player's screen image: 2 bits per pixel, 4 grey levels,
// 0 white and 3 black, after a 32-byte header.
//
//   int r = ConvertToBinary_2_4(u"E:\\System\\splash.raw", u"C:\\pics\\logo.bmp", 220, 176);
#pragma once

#include <cstdint>
#include <string>

namespace talmo::desk {

enum ScreenImageResult : int {
    kScreenImageWritten = 0,
    kScreenImageNoBitmap = 1,  // the bitmap cannot be opened for reading
    kScreenImageNoOutput = 2,  // the output cannot be created or written whole
    kScreenImageWrongWidth = 3,
    kScreenImageWrongHeight = 4,
    kScreenImageNoMemory = 5,
    kScreenImageNotConvertible = 6,  // not a bitmap, cut short, or no stages for its depth
};

// Converts the bitmap at `bitmapPath` (Windows form) to `outputPath`. The output file is
// replaced only by a whole conversion: on any failure an existing file stays as it was and no
// new file is left.
int ConvertToBinary_2_4(const std::u16string& outputPath, const std::u16string& bitmapPath,
                        std::int32_t expectedWidth, std::int32_t expectedHeight);

}  // namespace talmo::desk
