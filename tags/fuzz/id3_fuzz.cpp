// libFuzzer target over the ID3v2 and ID3v1 readers and the MPEG audio scan. Seed it with the
// test fixtures (build/<dir>/testhome/tags-fixtures).
#include <cstddef>
#include <cstdint>

#include "id3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talmo::tags;
    MemorySource memory(data, size);
    TagRecord record;
    readId3v2(memory, record);
    readId3v1(memory, record);
    readTags(memory);
    AudioProperties audio;
    scanMpegAudio(memory, audio);
    // The same through the window cache, with a small window to exercise its edges.
    CachedSource cached(memory, 64);
    readTags(cached);
    scanMpegAudio(cached, audio);
    return 0;
}
