// libFuzzer target over the tag servers' readers: the ID3v2 and ID3v1 readers and the MPEG audio
// scan, the RIFF WAVE reading with its decoder search, and the ASF header attributes with the
// WMA item built from them. Seed it with the test fixtures (build/<dir>/testhome/tags-fixtures,
// asf-fixtures and wav-fixtures).
#include <cstddef>
#include <cstdint>

#include "asf_item.h"
#include "id3.h"
#include "riff.h"
#include "win/msacm.h"
#include "win/wmsdk.h"

namespace {

// The decoder search as the WAV server makes it.
bool openConversion(const WAVEFORMATEX* source, const WAVEFORMATEX* destination) {
    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, const_cast<WAVEFORMATEX*>(source),
                      const_cast<WAVEFORMATEX*>(destination), nullptr, 0, 0, 0) != 0)
        return false;
    acmStreamClose(stream, 0);
    return true;
}

void fuzzAsf(const std::uint8_t* data, std::size_t size) {
    IWMMetadataEditor* editor = nullptr;
    if (FAILED(talmo::asf::createEditorOnMemory(data, size, &editor))) return;
    IWMHeaderInfo* info = nullptr;
    if (SUCCEEDED(editor->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&info)))) {
        talmo::tags::MusicItemBuilder item(talmo::tags::MusicItem::kCount);
        talmo::tags::asf::FileFacts facts;
        facts.path = u"C:\\fuzz.wma";
        talmo::tags::asf::readItem(info, facts, item);
        WORD count = 0;
        info->GetAttributeCount(0, &count);
        for (WORD i = 0; i < count; ++i) {
            WORD stream = 0, nameLength = 64, valueLength = 64;
            char16_t name[64];
            BYTE value[64];
            WMT_ATTR_DATATYPE type;
            info->GetAttributeByIndex(i, &stream, name, &nameLength, &type, value, &valueLength);
        }
        info->Release();
    }
    editor->Close();
    editor->Release();
}

}  // namespace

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

    riff::WaveInfo wave;
    riff::readWaveInfo(cached, wave, &openConversion);
    fuzzAsf(data, size);
    return 0;
}
