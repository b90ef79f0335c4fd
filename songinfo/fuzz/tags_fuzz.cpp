// ID3v1 blocks and trailer picture blocks from damaged files: the input's last 128 bytes go
// through the ID3v1 parser, and the whole input, as a file, through the trailer block reader.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "songinfo/mp3_tag_reader.h"
#include "songinfo/trailer_tag_block.h"
#include "win/file.h"
#include "win/path.h"

namespace {

// A private folder of this run for the input file and the records.
struct Place {
    std::u16string records;
    std::u16string file;
    Place() {
        records = talmo::fs::createPrivateFolder(talmo::fs::toWindows("/tmp").value_or(u""),
                                                 "songinfo-fuzz-");
        file = records + u"\\input.wma";
    }
    ~Place() { talmo::fs::removeTree(records); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Place place;
    std::uint8_t tag[128] = {};
    std::memcpy(tag, data + (size > 128 ? size - 128 : 0), size > 128 ? 128 : size);
    talmo::songinfo::parseId3v1(tag);

    FILE* out = _wfopen(place.file.c_str(), u"wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    talmo::songinfo::CTrailerTagBlock block(place.records);
    if (block.Open(place.file)) {
        std::vector<std::uint32_t> pictures;
        block.GetPictureRecords(pictures);
        for (std::uint32_t p : pictures)
            (void)block.GetRecordFile(p);
    }
    return 0;
}
