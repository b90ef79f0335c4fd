// libFuzzer target: any bytes as an ".mp3" file for the scanner, then the MPEG byte stream
// decoded to the end, as one fingerprint call would read it.
#include <cstdint>
#include <string>
#include <vector>

#include "mpeg_source.h"
#include "win/audio.h"
#include "win/file.h"
#include "win/handle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::u16string path = [] {
        char16_t folder[1024] = {};
        GetTempPathW(1024, folder);
        std::u16string p = folder;
        for (char c : "talmo-mpeg-fuzz-" + std::to_string(GetCurrentProcessId()) + ".mp3")
            p += static_cast<char16_t>(c);
        return p;
    }();
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    WriteFile(f, data, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(f);
    bool ok = false;
    auto stream = std::make_unique<talmo::fingerprint::CMpegAudioFileStream>(path, ok);
    if (ok) {
        talmo::audio::OpenResult r;
        auto decoder = talmo::audio::Decoder::openStream(std::move(stream), "mp3", r);
        std::vector<std::uint8_t> block;
        for (int i = 0; decoder && i < 10000 && decoder->next(block); ++i) {
        }
    }
    DeleteFileW(path.c_str());
    return 0;
}
