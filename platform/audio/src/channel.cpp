/*
 * Plays one decoded source through two threads that share a ring of float stereo frames. The
 * worker decodes a block, brings it to stereo at the output rate, equalises it and pushes it into
 * the ring. The output's thread pulls from the other end, applies the volume frame by frame and
 * converts to 16-bit. A seek runs on its caller's thread: it posts a request that makes the worker
 * let go of the source, then refills the ring itself. Pulls give nothing while a request is
 * pending or the state is not playing.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <tuple>

#include "win/audio_output.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace talmo::audio {

namespace {

constexpr std::size_t kRingFrames = kOutputRate / 2;    // about 500 ms ahead
constexpr std::size_t kLevelFrames = kOutputRate / 50;  // 20 ms

// One second-order filter section with a separate history for each side, so that left and right
// never mix. The default coefficients pass the signal through unchanged.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1[2]{}, x2[2]{}, y1[2]{}, y2[2]{};
    bool bypass = true;

    void reset() {
        for (int c = 0; c < 2; ++c)
            x1[c] = x2[c] = y1[c] = y2[c] = 0;
    }
    void run(float* frames, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            for (int c = 0; c < 2; ++c) {
                const double x = frames[i * 2 + c];
                const double y = b0 * x + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
                // The histories shift oldest first; writing x1 before x2 had taken its value would
                // lose the sample from two frames back.
                x2[c] = x1[c];
                x1[c] = x;
                y2[c] = y1[c];
                y1[c] = y;
                frames[i * 2 + c] = static_cast<float>(y);
            }
        }
    }
};

}  // namespace

std::vector<double> peakingCoefficients(const EqBand& band, int sampleRate) {
    // The peaking filter of the audio EQ cookbook with its bandwidth in octaves.
    const double w0 = 2 * std::numbers::pi * band.centreHz / sampleRate;
    // The divisor is 40 rather than 20 because the gain enters the formula twice, as a factor
    // above and a divisor below. At 0 dB it is 1, the numerator equals the denominator and the
    // filter is an identity; at +12 dB it is about 2, which gives a gain of about 4 at the centre.
    const double a = std::pow(10.0, band.gainDb / 40.0);
    const double sinW = std::sin(w0), cosW = std::cos(w0);
    // Divides by the sine of w0, so the centre has to lie strictly between 0 and half the sample
    // rate.
    const double alpha = sinW * std::sinh(std::log(2.0) / 2 * band.octaves * w0 / sinW);
    const double a0 = 1 + alpha / a;
    return {(1 + alpha * a) / a0, -2 * cosW / a0, (1 - alpha * a) / a0, -2 * cosW / a0,
            (1 - alpha / a) / a0};
}

// State shared by the callers, the worker thread and the output's thread. `m` guards the ring, the
// counters, the state and the volume; `eqMutex` guards the bands and their flags. `sourceMutex` is
// taken before either of the others, never while one of them is held.
struct Channel::Worker {
    std::unique_ptr<Source> source;
    PcmFormat in;
    std::int64_t lengthOut = -1;

    mutable std::mutex m;
    std::condition_variable roomCv;          // the worker waits for room or a request
    mutable std::condition_variable doneCv;  // callers wait for a seek or a slide to end
    std::vector<float> ring = std::vector<float>(kRingFrames * 2);
    // Both count frames, not floats: the oldest frame is at `head`, and the next free one at (head
    // + count) % kRingFrames. Each frame takes two neighbouring floats.
    std::size_t head = 0, count = 0;
    bool quit = false, sourceEnded = false, endFired = false;
    // The output frame a seek is going to, or -1 when none is pending. Any value from 0 up stops
    // the pulls and sends the worker back to waiting.
    std::int64_t seekRequest = -1;
    std::uint64_t seekDone = 0;
    // `base` is the output frame of the last seek and `consumed` counts the frames pulled since,
    // so their sum is the place the output has pulled up to.
    std::int64_t base = 0, consumed = 0;
    State state = stopped;
    // `step` is added to `gain` once per pulled frame until `target` is reached, so a slide
    // advances with the sound and stands still while nothing is pulled.
    float gain = 1, target = 1, step = 0;
    std::deque<std::tuple<std::size_t, int, int>> peaks;  // (frames, left, right) of recent pulls
    std::function<void()> onEnd;

    // Held for the whole of a block, including the wait for room in the ring. It covers the
    // source, the resampler, `floats` and the filters.
    std::mutex sourceMutex;
    mutable std::mutex eqMutex;
    EqBand bands[kEqBands];
    // Set from the start, so that the first block computes the coefficients.
    bool eqDirty = true;
    bool eqReset = false;
    Biquad filters[kEqBands];

    // Worker side.
    SwrContext* toFloat = nullptr;
    std::vector<float> floats;
    // Pull side (one output thread at a time).
    SwrContext* toS16 = nullptr;
    std::vector<float> pulled;

    std::thread thread;

    ~Worker() {
        swr_free(&toFloat);
        swr_free(&toS16);
    }

    // Decoded s16 at the source's format into float stereo at the output rate (`flush` drains
    // the resampler at the end).
    bool convert(const std::vector<std::uint8_t>& block, bool flush) {
        floats.clear();
        // At the output's own format no resampler is needed. Dividing by 32768 maps -32768 to -1.0
        // and 16384 to 0.5.
        if (in.sampleRate == kOutputRate && in.channels == 2) {
            const auto* s = reinterpret_cast<const std::int16_t*>(block.data());
            const std::size_t n = block.size() / 2;
            floats.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                floats[i] = s[i] / 32768.0f;
            return true;
        }
        if (!toFloat) {
            // Without a resampler no block was converted before the end, so there is nothing to
            // drain.
            if (flush) return true;
            AVChannelLayout inLayout, outLayout = AV_CHANNEL_LAYOUT_STEREO;
            av_channel_layout_default(&inLayout, in.channels);
            const int rc =
                swr_alloc_set_opts2(&toFloat, &outLayout, AV_SAMPLE_FMT_FLT, kOutputRate, &inLayout,
                                    AV_SAMPLE_FMT_S16, static_cast<int>(in.sampleRate), 0, nullptr);
            av_channel_layout_uninit(&inLayout);
            if (rc < 0 || swr_init(toFloat) < 0) {
                swr_free(&toFloat);
                return false;
            }
        }
        const int inFrames = flush ? 0 : static_cast<int>(block.size() / (2 * in.channels));
        // The library's estimate is an upper bound that includes samples it still holds from
        // earlier blocks; the buffer is cut to the real count after the conversion.
        const int capacity = swr_get_out_samples(toFloat, inFrames) + 32;
        floats.resize(static_cast<std::size_t>(capacity) * 2);
        auto* out = reinterpret_cast<std::uint8_t*>(floats.data());
        const std::uint8_t* src = flush ? nullptr : block.data();
        const int got = swr_convert(toFloat, &out, capacity, flush ? nullptr : &src, inFrames);
        if (got < 0) return false;
        floats.resize(static_cast<std::size_t>(got) * 2);
        return true;
    }

    // Takes over band changes between blocks, then filters without holding `eqMutex`, so setBand()
    // does not wait for the filtering. The coefficients use the output rate because the floats
    // have already been resampled.
    void equalise() {
        {
            std::lock_guard<std::mutex> lock(eqMutex);
            if (eqDirty) {
                for (int i = 0; i < kEqBands; ++i) {
                    Biquad& f = filters[i];
                    f.bypass = bands[i].gainDb == 0.0f;
                    const std::vector<double> c = peakingCoefficients(bands[i], kOutputRate);
                    f.b0 = c[0], f.b1 = c[1], f.b2 = c[2], f.a1 = c[3], f.a2 = c[4];
                }
                eqDirty = false;
            }
            if (eqReset) {
                for (Biquad& f : filters)
                    f.reset();
                eqReset = false;
            }
        }
        const std::size_t frames = floats.size() / 2;
        for (Biquad& f : filters)
            if (!f.bypass) f.run(floats.data(), frames);
    }

    // Puts the floats into the ring, waiting for room; false when a request came meanwhile.
    bool push() {
        std::size_t done = 0;
        const std::size_t frames = floats.size() / 2;
        std::unique_lock<std::mutex> lock(m);
        while (done < frames) {
            // The wait must also end on a seek or on quitting. While the channel is paused no pull
            // makes room, and the worker holds `sourceMutex` here, so a seek would otherwise wait
            // for it forever.
            roomCv.wait(lock, [&] { return quit || seekRequest >= 0 || count < kRingFrames; });
            if (quit || seekRequest >= 0) return false;
            // A block larger than the free room goes in by pieces. With 22,000 of the 22,050
            // frames filled, a block of 1,152 first puts in 50 and then waits.
            const std::size_t n = std::min(frames - done, kRingFrames - count);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t at = (head + count + i) % kRingFrames;
                ring[at * 2] = floats[(done + i) * 2];
                ring[at * 2 + 1] = floats[(done + i) * 2 + 1];
            }
            count += n;
            done += n;
            // play() may be waiting for the first frames to arrive.
            doneCv.notify_all();
        }
        return true;
    }

    // One block decoded, converted and equalised into `floats`; `more` false at the end.
    bool decodeBlock(std::vector<std::uint8_t>& block, bool& more) {
        more = source->next(block);
        const bool ok = convert(block, !more);
        if (ok && !floats.empty()) equalise();
        return ok;
    }

    // The worker's loop: wait until there is room and something left to decode, take the source,
    // decode a block and push it. After the end of the source it sleeps until a seek clears
    // `sourceEnded` or the channel is destroyed.
    void run() {
        std::vector<std::uint8_t> block;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m);
                roomCv.wait(lock, [&] {
                    return quit || (seekRequest < 0 && !sourceEnded && count < kRingFrames);
                });
                if (quit) return;
            }
            // The source and the conversion state are the seeking caller's while it holds this.
            std::lock_guard<std::mutex> working(sourceMutex);
            {
                std::lock_guard<std::mutex> lock(m);
                // A seek may have been posted between the wait and getting `sourceMutex`; decoding
                // now would move the source for nothing.
                if (seekRequest >= 0) continue;
            }
            bool more = true;
            const bool ok = decodeBlock(block, more);
            // A push that was broken off belongs to the old place, so the rest of the block is
            // dropped. The top of the loop then sorts out whether it was a seek or the end of the
            // channel.
            if (ok && !floats.empty() && !push()) continue;
            // The last conversion may still have drained samples out of the resampler, so the end
            // is marked after they are in the ring. A failed conversion ends the source as well.
            if (!more || !ok) {
                std::lock_guard<std::mutex> lock(m);
                if (seekRequest < 0) sourceEnded = true;
                doneCv.notify_all();
            }
        }
    }
};

Channel::Channel(std::unique_ptr<Source> source, Output& output)
    : worker_(std::make_unique<Worker>()), output_(output) {
    Worker& w = *worker_;
    w.in = source->format();
    const std::int64_t frames = source->lengthFrames();
    // Converts the length to output frames: 480,000 frames at 48,000 Hz become 441,000.
    if (frames >= 0 && w.in.sampleRate > 0) w.lengthOut = frames * kOutputRate / w.in.sampleRate;
    w.source = std::move(source);
    // The thread starts last, when the source and its format are in place. It refers to the
    // Worker, whose address stays the same as long as the channel exists.
    w.thread = std::thread([&w] { w.run(); });
}

Channel::~Channel() {
    // The output has to stop pulling before the worker goes away. `quit` is set under the lock so
    // that the worker cannot miss it between testing its condition and falling asleep, and the
    // join comes before the Worker is freed.
    stop();
    {
        std::lock_guard<std::mutex> lock(worker_->m);
        worker_->quit = true;
    }
    worker_->roomCv.notify_all();
    worker_->thread.join();
}

bool Channel::play(bool restart) {
    if (restart) seek(0);
    {
        // The output starts with sound, not with an underrun while the worker begins.
        std::unique_lock<std::mutex> lock(worker_->m);
        Worker& w = *worker_;
        // Waits at most half a second; after that playing starts even with an empty ring.
        w.doneCv.wait_for(lock, std::chrono::milliseconds(500),
                          [&] { return w.count > 0 || w.sourceEnded; });
        w.state = playing;
    }
    // The output is called without `m` held, since its pulls take that lock.
    output_.attach(this);
    output_.suspend(false);
    return true;
}

void Channel::pause() {
    {
        std::lock_guard<std::mutex> lock(worker_->m);
        if (worker_->state != playing) return;
        worker_->state = paused;
    }
    output_.suspend(true);
}

void Channel::stop() {
    {
        std::lock_guard<std::mutex> lock(worker_->m);
        // The state changes first, so that a pull arriving before the detach gives nothing. `m` is
        // released before detach(), which may have to wait for a pull that needs it.
        worker_->state = stopped;
    }
    output_.detach(this);
    worker_->doneCv.notify_all();
}

Channel::State Channel::state() const {
    std::lock_guard<std::mutex> lock(worker_->m);
    return worker_->state;
}

void Channel::setVolume(float volume) {
    std::lock_guard<std::mutex> lock(worker_->m);
    // Setting both values ends a running slide at once.
    worker_->gain = worker_->target = std::max(0.0f, volume);
    worker_->step = 0;
    worker_->doneCv.notify_all();
}

float Channel::volume() const {
    std::lock_guard<std::mutex> lock(worker_->m);
    return worker_->gain;
}

void Channel::slideVolume(float target, int milliseconds) {
    std::lock_guard<std::mutex> lock(worker_->m);
    Worker& w = *worker_;
    w.target = std::max(0.0f, target);
    if (milliseconds <= 0) {
        w.gain = w.target;
        w.step = 0;
    } else {
        // Gain per output frame: from 1 to 0 in 1,000 ms is -1/44,100. A new slide starts from the
        // gain reached so far.
        w.step = (w.target - w.gain) / (milliseconds * (kOutputRate / 1000.0f));
    }
    w.doneCv.notify_all();
}

bool Channel::isSliding() const {
    std::lock_guard<std::mutex> lock(worker_->m);
    return worker_->gain != worker_->target;
}

bool Channel::waitSlide(int timeoutMs) {
    std::unique_lock<std::mutex> lock(worker_->m);
    Worker& w = *worker_;
    return w.doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return w.gain == w.target || w.state != playing || (w.sourceEnded && w.count == 0);
    });
}

void Channel::setBand(int index, const EqBand& band) {
    if (index < 0 || index >= kEqBands) return;
    std::lock_guard<std::mutex> lock(worker_->eqMutex);
    worker_->bands[index] = band;
    // The worker picks the change up with its next block, so it is heard once the frames already
    // in the ring have been played.
    worker_->eqDirty = true;
}

EqBand Channel::band(int index) const {
    if (index < 0 || index >= kEqBands) return {};
    std::lock_guard<std::mutex> lock(worker_->eqMutex);
    return worker_->bands[index];
}

std::int64_t Channel::position() const {
    std::int64_t base, consumed;
    {
        std::lock_guard<std::mutex> lock(worker_->m);
        if (worker_->seekRequest >= 0) return worker_->seekRequest;
        base = worker_->base;
        consumed = worker_->consumed;
    }
    // Asked without `m` held, so the two counters may be slightly older than the queue. The clamp
    // keeps the result from falling before the place of the last seek. With base 44,100, consumed
    // 22,050 and 4,410 queued, the position is 61,740.
    const std::int64_t queued = std::clamp<std::int64_t>(output_.queuedFrames(), 0, consumed);
    return base + consumed - queued;
}

std::int64_t Channel::length() const {
    return worker_->lengthOut;
}

bool Channel::seek(std::int64_t frame) {
    Worker& w = *worker_;
    {
        std::lock_guard<std::mutex> lock(w.m);
        if (frame < 0) frame = 0;
        if (w.lengthOut >= 0 && frame > w.lengthOut) frame = w.lengthOut;
        // From here on pulls return nothing and position() reports the new place. The notification
        // wakes a worker that waits for room, which then releases `sourceMutex`.
        w.seekRequest = frame;
        w.roomCv.notify_all();
    }
    // The worker lets go of the source after its current block; the first block of the new
    // place is made here, so that the output has it at once.
    std::lock_guard<std::mutex> working(w.sourceMutex);
    // The request is in output frames and the source counts its own: output frame 44,100 is frame
    // 48,000 of a 48,000 Hz source.
    const bool placed = w.source->seekFrame(frame * w.in.sampleRate / kOutputRate);
    // The resampler still holds samples of the old place; it is made anew with the next block. The
    // filter histories are cleared for the same reason.
    swr_free(&w.toFloat);
    {
        std::lock_guard<std::mutex> eq(w.eqMutex);
        w.eqReset = true;
    }
    std::vector<std::uint8_t> block;
    bool more = true;
    const bool ok = w.decodeBlock(block, more);
    {
        std::lock_guard<std::mutex> lock(w.m);
        // The new block replaces the ring's content, and the counters restart in the same locked
        // step, so no pull or position() sees a mix of old and new. Clearing `endFired` lets the
        // end callback fire again.
        w.head = w.count = 0;
        const std::size_t frames = ok ? std::min(w.floats.size() / 2, kRingFrames) : 0;
        std::copy(w.floats.begin(), w.floats.begin() + static_cast<std::ptrdiff_t>(frames * 2),
                  w.ring.begin());
        w.count = frames;
        w.base = frame;
        w.consumed = 0;
        w.sourceEnded = !more || !ok;
        w.endFired = false;
        w.peaks.clear();
        w.seekRequest = -1;
        ++w.seekDone;
        w.roomCv.notify_all();
        w.doneCv.notify_all();
    }
    output_.wake();
    return placed;
}

std::uint32_t Channel::level() const {
    std::lock_guard<std::mutex> lock(worker_->m);
    if (worker_->state != playing) return 0;
    int left = 0, right = 0;
    std::size_t frames = 0;
    // Goes from the newest pull backwards until 20 ms, or 882 frames, are covered.
    for (auto it = worker_->peaks.rbegin(); it != worker_->peaks.rend() && frames < kLevelFrames;
         ++it) {
        frames += std::get<0>(*it);
        left = std::max(left, std::get<1>(*it));
        right = std::max(right, std::get<2>(*it));
    }
    auto scale = [](int peak) {
        // Scales 0..32768 to 0..128, rounded to nearest: a peak of 16,384 gives 64, 128 gives 1
        // and 127 gives 0.
        return static_cast<std::uint32_t>(std::min(128, (peak * 128 + 16384) >> 15));
    };
    return scale(left) | (scale(right) << 16);
}

void Channel::setEndCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(worker_->m);
    worker_->onEnd = std::move(callback);
}

std::size_t Channel::pull(std::int16_t* out, std::size_t frames) {
    Worker& w = *worker_;
    std::function<void()> ended;
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(w.m);
        if (w.seekRequest >= 0 || w.state != playing) return 0;
        n = std::min(frames, w.count);
        if (n == 0) {
            // An empty ring is the end only when the source has ended too; otherwise the worker is
            // merely behind. The flag keeps later empty pulls from firing the callback again.
            if (w.sourceEnded && !w.endFired) {
                w.endFired = true;
                ended = w.onEnd;
            }
        } else {
            w.pulled.resize(n * 2);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t at = (w.head + i) % kRingFrames;
                if (w.gain != w.target) {
                    w.gain += w.step;
                    // Adding float steps rarely hits the target exactly, so passing it in the
                    // direction of the slide counts as reaching it. isSliding() and waitSlide()
                    // rely on this equality.
                    if ((w.step > 0 && w.gain >= w.target) || (w.step <= 0 && w.gain <= w.target))
                        w.gain = w.target;
                }
                w.pulled[i * 2] = w.ring[at * 2] * w.gain;
                w.pulled[i * 2 + 1] = w.ring[at * 2 + 1] * w.gain;
            }
            w.head = (w.head + n) % kRingFrames;
            w.count -= n;
            w.consumed += static_cast<std::int64_t>(n);
            if (w.gain == w.target || (w.sourceEnded && w.count == 0)) w.doneCv.notify_all();
        }
    }
    // The callback runs after `m` is released, because the channel's own methods lock it and it is
    // not recursive.
    if (ended) {
        ended();
        return 0;
    }
    if (n == 0) return 0;
    w.roomCv.notify_all();

    // The float-to-s16 conversion of the command-line tools (no dither).
    if (!w.toS16) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&w.toS16, &stereo, AV_SAMPLE_FMT_S16, kOutputRate, &stereo,
                                AV_SAMPLE_FMT_FLT, kOutputRate, 0, nullptr) < 0 ||
            swr_init(w.toS16) < 0) {
            swr_free(&w.toS16);
        }
    }
    if (w.toS16) {
        auto* dst = reinterpret_cast<std::uint8_t*>(out);
        const auto* src = reinterpret_cast<const std::uint8_t*>(w.pulled.data());
        swr_convert(w.toS16, &dst, static_cast<int>(n), &src, static_cast<int>(n));
    } else {
        // Without a converter the samples are scaled and rounded here. The clamp is needed because
        // volume and equaliser can push them beyond 1.0.
        for (std::size_t i = 0; i < n * 2; ++i)
            out[i] = static_cast<std::int16_t>(
                std::clamp(std::lrintf(w.pulled[i] * 32768.0f), -32768L, 32767L));
    }

    // The peaks of the last 20 ms of this pull.
    const std::size_t from = n > kLevelFrames ? n - kLevelFrames : 0;
    int left = 0, right = 0;
    for (std::size_t i = from; i < n; ++i) {
        left = std::max(left, std::abs(static_cast<int>(out[i * 2])));
        right = std::max(right, std::abs(static_cast<int>(out[i * 2 + 1])));
    }
    std::lock_guard<std::mutex> lock(w.m);
    w.peaks.emplace_back(n - from, left, right);
    std::size_t kept = 0;
    for (auto it = w.peaks.rbegin(); it != w.peaks.rend(); ++it)
        kept += std::get<0>(*it);
    // Drops the oldest entry as long as the others still cover 20 ms. With pulls of 441 frames,
    // the third makes 1,323, and the first goes because 882 remain.
    while (w.peaks.size() > 1 && kept - std::get<0>(w.peaks.front()) >= kLevelFrames) {
        kept -= std::get<0>(w.peaks.front());
        w.peaks.pop_front();
    }
    return n;
}

}  // namespace talmo::audio
