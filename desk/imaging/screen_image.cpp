/*
 * Loads a bitmap, checks its size against the expected one and runs it through a PrinterBinary,
 * turning each failure into a result code.
 */
#include "screen_image.h"

#include <new>

#include "dib.h"
#include "file_util.h"
#include "printer.h"

namespace talmo::desk {

int ConvertToBinary_2_4(const std::u16string& outputPath, const std::u16string& bitmapPath,
                        std::int32_t expectedWidth, std::int32_t expectedHeight) {
    try {
        CDib dib;
        {
            // Scoped so that the bitmap is closed before the output is created, even when both
            // paths name one file.
            FileUtil bitmap;
            if (!bitmap.Open(bitmapPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING))
                return kScreenImageNoBitmap;
            if (dib.Load(bitmap) == 0) return kScreenImageNotConvertible;
        }
        if (dib.width() != expectedWidth) return kScreenImageWrongWidth;
        if (dib.height() != expectedHeight) return kScreenImageWrongHeight;
        PrinterBinary printer;
        // Print's 6 and 2 are already ScreenImageResult values.
        if (const int result = printer.Print(dib, outputPath, 2, 4); result != 0) return result;
        dib.WriteTo(printer);
        return printer.Finish() ? kScreenImageWritten : kScreenImageNoOutput;
    } catch (const std::bad_alloc&) {
        return kScreenImageNoMemory;
    }
}

}  // namespace talmo::desk
