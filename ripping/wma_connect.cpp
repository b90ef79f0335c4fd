// The WMA encoder plug-in over the audio layer's wmav2 encoder. Each compression object writes
// one ASF file; the settings of SetSettings apply to the next object.
#include "wma_connect.h"

#include <map>
#include <memory>
#include <mutex>

#include "win/audio_encoder.h"
#include "win/text.h"

namespace {

using talmo::audio::EncodeStatus;
using talmo::audio::WmaEncoder;

struct Settings {
    std::int32_t kbps = 128;
    std::int32_t sampleRate = 44100;
    bool stereo = true;
    bool drm = false;  // stored and handed over; no file is ever protected
};

// Guards the settings, the object table and the handle counter. It is also held while encoding, so
// calls for different objects run one after another.
std::mutex lock;
Settings settings;
// Owns the encoders; erasing an entry destroys its encoder.
std::map<std::int32_t, std::unique_ptr<WmaEncoder>> objects;
// Counts up from 1, so the 0 returned by a failed creation names no object.
std::int32_t nextHandle = 1;

// Lets the other exports accept a null `status`; CreateNewCompressionObject itself counts one as a
// bad argument.
void put(std::int32_t* status, std::int32_t value) {
    if (status) *status = value;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t CreateNewCompressionObject(
    const char* path, std::int32_t* status, const WAVEFORMATEX* format) {
    // Only 16-bit PCM in mono or stereo is taken. This is checked before the lock, as it touches
    // no shared state.
    if (!path || !*path || !status || !format || format->wFormatTag != WAVE_FORMAT_PCM ||
        format->wBitsPerSample != 16 || format->nChannels < 1 || format->nChannels > 2) {
        put(status, 3);
        return 0;
    }
    std::lock_guard<std::mutex> hold(lock);
    EncodeStatus s;
    // The sample rate and channel count come from `format`, the bit rate from the latest
    // SetSettings, or 128 without one.
    auto encoder = WmaEncoder::create(talmo::text::toWide(path, CP_UTF8),
                                      static_cast<int>(format->nSamplesPerSec), format->nChannels,
                                      settings.kbps, s);
    if (!encoder) {
        put(status, 1);
        return 0;
    }
    // A handle is used up only once the encoder exists, so failures leave the table and the
    // counter unchanged.
    const std::int32_t handle = nextHandle++;
    objects[handle] = std::move(encoder);
    put(status, 0);
    return handle;
}

__attribute__((visibility("default"))) void SetSettings(std::int32_t kbps, std::int32_t stereo,
                                                        std::int32_t sampleRate, std::int32_t drm) {
    std::lock_guard<std::mutex> hold(lock);
    settings.kbps = kbps;
    settings.stereo = stereo != 0;
    settings.sampleRate = sampleRate;
    settings.drm = drm != 0;
}

__attribute__((visibility("default"))) void ANewDataBlockArrived(std::int32_t handle,
                                                                 const std::int16_t* samples,
                                                                 std::int32_t bytes,
                                                                 std::int32_t final,
                                                                 std::int32_t* status) {
    std::lock_guard<std::mutex> hold(lock);
    const auto it = objects.find(handle);
    // An odd byte count would split a 16-bit sample. Zero bytes with a null pointer pass, as the
    // closing call needs.
    if (it == objects.end() || bytes < 0 || (bytes > 0 && !samples) || bytes % 2) {
        put(status, 3);
        return;
    }
    // Samples are written before the final flag is looked at, so the last block may carry audio: 8
    // bytes are 4 samples, then the file is finished.
    if (bytes > 0 &&
        it->second->write(samples, static_cast<std::size_t>(bytes) / 2) != EncodeStatus::ok) {
        put(status, 2);
        return;
    }
    if (final && it->second->finish() != EncodeStatus::ok) {
        put(status, 2);
        return;
    }
    put(status, 0);
}

__attribute__((visibility("default"))) void DeleteCompressionObject(std::int32_t handle) {
    // An unknown handle is ignored: erasing a missing key does nothing.
    std::lock_guard<std::mutex> hold(lock);
    objects.erase(handle);
}

__attribute__((visibility("default"))) const char* GetExtensionYouCreate() {
    // A string literal: the caller must not free it.
    return "wma";
}

__attribute__((visibility("default"))) std::int32_t SetIDTagElement(std::int32_t, const char*,
                                                                    const char*) {
    // Accepts any tag and stores nothing; CWmaEncoder writes the tags into the finished file
    // itself.
    return 0;
}

__attribute__((visibility("default"))) std::int32_t ShowConfigBit() {
    return 0;
}
__attribute__((visibility("default"))) std::int32_t RemoveConfigBit() {
    return 0;
}
}
