// libFuzzer target: any bytes as an update description (update.inf, firmware.inf,
// bootloader.inf, links.inf), read by every reader, and every mirror address it names checked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update_info.h"
#include "win/path.h"

namespace {

// Makes one scratch file per process and reuses its path on each call. The process id in the name
// keeps parallel fuzzing processes apart.
std::u16string scratchFile() {
    static const std::u16string path = [] {
        const std::string native = "/tmp/talmo-description-fuzz-" + std::to_string(getpid());
        std::FILE* f = std::fopen(native.c_str(), "wb");
        if (f) std::fclose(f);
        // Static because atexit takes a plain function, so the lambda cannot capture the name.
        static const std::string remove = native;
        std::atexit([] { unlink(remove.c_str()); });
        auto windows = talmo::fs::toWindows(native);
        return windows ? *windows : std::u16string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string path = scratchFile();
    const auto native = talmo::fs::toNative(path);
    if (path.empty() || !native) return 0;
    // Opening with "wb" truncates the file, so no tail of a longer earlier input is left behind.
    std::FILE* f = std::fopen(native->c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    agent::UPDATE_INFO program;
    agent::ReadUpdateInf(path, program);
    // Fresh records for each section keep the fields read in one pass out of the next.
    for (const char16_t* section : {u"P3", u"P3_MTP", u""}) {
        agent::UPDATE_INFO firmware;
        firmware.strSection = section;
        agent::ReadFirmwareInf(path, u"kor", firmware);
        agent::UPDATE_INFO loader;
        loader.strSection = section;
        agent::ReadBootloaderInf(path, loader);
    }
    std::vector<agent::LINK_INFO> links;
    agent::ReadLinksInf(path, links);
    // The results are dropped on purpose: these calls only have to survive whatever strings the
    // readers extracted.
    for (const agent::LINK_INFO& link : links) {
        agent::MirrorHost(u"https://update.example", link.strUrl);
        agent::IsBareFileName(link.strLocation);
    }
    return 0;
}
