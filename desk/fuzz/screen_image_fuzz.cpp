// Fuzzes the bitmap reader and the whole conversion: each input is written to a file and
// converted at the size its header declares, so that the stages run on whatever passes the reader.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "screen_image.h"
#include "win/path.h"

namespace {

std::string folder() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/talmo-screen-fuzz-XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

std::int32_t word(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bitmap = folder() + "/in.bmp";
    const std::string raw = folder() + "/out.raw";
    std::ofstream(bitmap, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const std::int32_t width = size >= 26 ? word(data + 18) : 0;
    const std::int32_t height = size >= 26 ? word(data + 22) : 0;
    talmo::desk::ConvertToBinary_2_4(*talmo::fs::toWindows(raw), *talmo::fs::toWindows(bitmap),
                                     width, height);
    unlink(raw.c_str());
    return 0;
}
