// The fingerprint benchmarks' file set: 20 MP3 (CBR and VBR), 10 WMA and 10 WAV files of four
// minutes, made once in `dir` and read once so that the runs start from the cache.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::filesystem::path> fingerprintBenchFiles(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> files;
    auto make = [&](const std::string& name, const std::string& args) {
        const std::filesystem::path p = dir / name;
        if (!std::filesystem::exists(p)) {
            const std::string cmd =
                "ffmpeg -v error -y -f lavfi -i 'sine=frequency=" +
                std::to_string(200 + files.size() * 37) +
                ":duration=240' -f lavfi -i 'anoisesrc=color=pink:amplitude=0.1:duration=240' "
                "-filter_complex amix=inputs=2 -ac 2 -ar 44100 " +
                args + " '" + p.string() + "'";
            if (std::system(cmd.c_str()) != 0) std::exit(1);
        }
        files.push_back(p);
    };
    const struct {
        const char* stem;
        const char* extension;
        const char* codec;
    } kinds[] = {{"cbr", ".mp3", "-c:a libmp3lame -b:a 128k"},
                 {"vbr", ".mp3", "-c:a libmp3lame -q:a 4"},
                 {"s", ".wma", "-c:a wmav2 -b:a 128k"},
                 {"s", ".wav", "-c:a pcm_s16le"}};
    for (const auto& kind : kinds)
        for (int i = 0; i < 10; ++i) {
            std::string name = kind.stem;
            name += std::to_string(i);
            name += kind.extension;
            make(name, kind.codec);
        }
    for (const auto& f : files)
        std::system(("cat '" + f.string() + "' > /dev/null").c_str());
    return files;
}
