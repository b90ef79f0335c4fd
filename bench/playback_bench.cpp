// Playback against ffmpeg in one run, on one core: decoding plus ten equaliser bands at +-6 dB
// into the null output as fast as it goes (reference: the ffmpeg command line's equalizer chain
// into its null muxer); seeks to the first sample of the new place at the output, and track
// changes from the last sample of one file to the first of the next (reference: the bare decoder
// doing the same decoding work).
//
//   bench_playback [--pairs=N] [--no-decode]
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "win/audio.h"
#include "win/audio_output.h"
#include "win/path.h"

namespace {

using Clock = std::chrono::steady_clock;
using talmo::audio::Channel;
using talmo::audio::Decoder;
using talmo::audio::OpenResult;

const std::filesystem::path kData = std::filesystem::path(TALMO_BENCH_DIR) / "playback";
// The length is baked into the generated files and also used for the real-time figures. makeSet
// keeps files that already exist, so after changing it the playback folder has to be emptied, and
// the seek targets in main, which reach up to 234 s, must still fit.
constexpr int kSeconds = 240;

// Blocks until the shell command has ended, so a caller that times it measures the whole life of
// the process, start-up included.
int sh(const std::string& command) {
    return std::system(command.c_str());
}

// 20 MP3 (CBR and VBR), 10 WMA, 10 WAV of 4 minutes, each with sounds of its own.
std::vector<std::string> makeSet() {
    std::filesystem::create_directories(kData);
    std::vector<std::string> files;
    // i runs from 0 to 39 across the four groups, so each file gets its own tone (220 Hz up to
    // 1663 Hz) and its own noise seed. The path is listed before the existence check, so a file
    // kept from an earlier run still joins the set.
    auto make = [&](const std::string& name, const std::string& encode, int i) {
        const std::string path = (kData / name).string();
        files.push_back(path);
        if (std::filesystem::exists(path)) return;
        char source[256];
        std::snprintf(source, sizeof source,
                      "-f lavfi -i \"sine=frequency=%d:duration=%d\" -f lavfi -i "
                      "\"anoisesrc=color=pink:amplitude=0.2:seed=%d:duration=%d\" -filter_complex "
                      "amix=inputs=2 -ac 2 -ar 44100",
                      220 + 37 * i, kSeconds, i + 1, kSeconds);
        sh("ffmpeg -v error -y " + std::string(source) + " " + encode + " '" + path + "'");
    };
    auto named = [](const char* kind, int i) {
        char name[32];
        std::snprintf(name, sizeof name, kind, i);
        return std::string(name);
    };
    for (int i = 0; i < 10; ++i)
        make(named("cbr%d.mp3", i), "-c:a libmp3lame -b:a 192k", i);
    for (int i = 0; i < 10; ++i)
        make(named("vbr%d.mp3", i), "-c:a libmp3lame -q:a 2", 10 + i);
    for (int i = 0; i < 10; ++i)
        make(named("a%d.wma", i), "-c:a wmav2 -b:a 128k", 20 + i);
    for (int i = 0; i < 10; ++i)
        make(named("a%d.wav", i), "-c:a pcm_s16le", 30 + i);
    return files;
}

// The bands of the engine at 44.1 kHz, +6 and -6 dB in turn.
std::vector<talmo::audio::EqBand> bands() {
    std::vector<talmo::audio::EqBand> out;
    const double r = 14700.0 / 80;
    for (int i = 0; i < 10; ++i)
        out.push_back({static_cast<float>(80 * std::pow(r, i / 9.0)),
                       static_cast<float>(std::log2(r) / 9), i % 2 ? -6.0f : 6.0f});
    return out;
}

std::u16string win(const std::string& native) {
    return *talmo::fs::toWindows(native);
}

// Plays the files one after another, each through a new channel; opening the file and setting the
// bands count towards the time.
double oursDecode(const std::vector<std::string>& files, talmo::audio::Output& output) {
    const auto start = Clock::now();
    for (const std::string& f : files) {
        OpenResult r;
        Channel channel(Decoder::openPath(win(f), r), output);
        const auto eq = bands();
        for (int i = 0; i < 10; ++i)
            channel.setBand(i, eq[i]);
        std::atomic<bool> ended{false};
        // Set before play, so that even a very short run to the end is noticed by the loop below.
        channel.setEndCallback([&] { ended = true; });
        channel.play(false);
        while (!ended)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the filter chain from the same bands() before the clock starts, then runs one ffmpeg
// process per file, so its time includes forty process starts.
double referenceDecode(const std::vector<std::string>& files) {
    std::string chain;
    for (const auto& b : bands()) {
        char band[128];
        std::snprintf(band, sizeof band, "%sequalizer=f=%.3f:t=o:w=%.6f:g=%.0f",
                      chain.empty() ? "" : ",", b.centreHz, b.octaves, b.gainDb);
        chain += band;
    }
    const auto start = Clock::now();
    for (const std::string& f : files)
        sh("ffmpeg -v error -threads 1 -i '" + f + "' -af '" + chain + "' -f null -");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from a seek to the first sample of the new place at the output.
double oursSeek(Channel& channel, std::int64_t frame) {
    const auto start = Clock::now();
    channel.seek(frame);
    // Reaching frame itself is not enough; the position has to pass it, which shows that sound
    // from the new place has moved on. Yielding gives up the shared core between checks.
    while (channel.position() <= frame)
        std::this_thread::yield();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Does only the seek and the decoding of one block, with no equaliser, channel or output in the
// way.
double referenceSeek(Decoder& decoder, std::int64_t frame) {
    std::vector<std::uint8_t> block;
    const auto start = Clock::now();
    decoder.seekFrame(frame);
    decoder.next(block);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// From the end of one channel to the first sample of the next at the output.
double oursChange(const std::string& next, talmo::audio::Output& output) {
    const auto start = Clock::now();
    OpenResult r;
    Channel channel(Decoder::openPath(win(next), r), output);
    channel.play(false);
    while (channel.position() == 0)
        std::this_thread::yield();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double referenceChange(const std::string& next) {
    const auto start = Clock::now();
    OpenResult r;
    auto decoder = Decoder::openPath(win(next), r);
    std::vector<std::uint8_t> block;
    decoder->next(block);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    bool decodePart = true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--no-decode") decodePart = false;
    // Fewer than five pairs are raised to five, as is text that is not a number, which atoi reads
    // as 0.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--pairs=", 0) == 0)
            pairs = std::max(5, std::atoi(argv[i] + 8));
    // One core for ours and for ffmpeg (its children inherit the mask).
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pins to the core this thread is on now. It has to come before the output and the channels
    // are made, since threads inherit the mask only when they are created.
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    const std::vector<std::string> files = makeSet();
    auto output = talmo::audio::openNullOutput({false, ""});
    // 40 files of 240 s make 9600 s of sound; a run that takes 48 s is therefore 200x real time.
    const double audio = static_cast<double>(files.size()) * kSeconds;

    std::vector<double> ours, reference, ratios;
    for (int p = 0; decodePart && p < pairs; ++p) {
        double o, f;
        // The sides swap order each pair, so a warm file cache or a drift in load does not always
        // favour the same one.
        if (p % 2 == 0) {
            o = oursDecode(files, *output);
            f = referenceDecode(files);
        } else {
            f = referenceDecode(files);
            o = oursDecode(files, *output);
        }
        ours.push_back(o);
        reference.push_back(f);
        // Time over time, so below 1 means ours was faster. The median of these can differ from
        // the ratio of the two medians, and both are printed.
        ratios.push_back(o / f);
        std::printf("pair %d: ours %.2f s, ffmpeg %.2f s\n", p + 1, o, f);
    }
    if (decodePart) {
        const double o = benchsupport::median(ours), f = benchsupport::median(reference);
        std::printf(
            "decode + ten bands, %zu files of %d s: ours %.1fx real time, ffmpeg %.1fx, "
            "ratio %.2f (per pair median %.2f)\n",
            files.size(), kSeconds, audio / o, audio / f, o / f, benchsupport::median(ratios));
    }

    std::vector<double> seekOurs, seekRef;
    OpenResult r;
    auto decoder = Decoder::openPath(win(files[0]), r);
    Channel playing(Decoder::openPath(win(files[0]), r), *output);
    playing.play(false);
    for (int i = 0; i < 50; ++i) {
        // Targets are whole seconds from 5 to 234, inside the 240 s file, turned into frames at
        // 44100 per second. They jump about: i = 6 gives 227 s, i = 7 goes back to 34 s.
        const std::int64_t frame = static_cast<std::int64_t>((i * 37 % 230) + 5) * 44100;
        if (i % 2) {
            seekOurs.push_back(oursSeek(playing, frame));
            seekRef.push_back(referenceSeek(*decoder, frame));
        } else {
            seekRef.push_back(referenceSeek(*decoder, frame));
            seekOurs.push_back(oursSeek(playing, frame));
        }
    }
    const double so = benchsupport::median(seekOurs), sr = benchsupport::median(seekRef);
    std::printf("seek (median of 50, %s): ours %.2f ms, bare decoder %.2f ms, ratio %.2f\n",
                files[0].c_str(), so * 1000, sr * 1000, so / sr);

    // The channel lives until main returns; left running, it could take time on the one core
    // during the track changes.
    playing.stop();
    std::vector<double> changeOurs, changeRef;
    for (int i = 0; i < 5 * 2; ++i) {
        // Steps of 7 through 40 files never repeat in ten rounds and touch every format: 0, 7, 14,
        // 21, 28, 35, 2, 9, 16, 23.
        const std::string& next = files[static_cast<std::size_t>(i * 7) % files.size()];
        if (i % 2) {
            changeOurs.push_back(oursChange(next, *output));
            changeRef.push_back(referenceChange(next));
        } else {
            changeRef.push_back(referenceChange(next));
            changeOurs.push_back(oursChange(next, *output));
        }
    }
    const double co = benchsupport::median(changeOurs), cr = benchsupport::median(changeRef);
    std::printf("track change (median of %zu): ours %.2f ms, bare decoder %.2f ms, ratio %.2f\n",
                changeOurs.size(), co * 1000, cr * 1000, co / cr);
    return 0;
}
