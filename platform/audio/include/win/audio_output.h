// Playback: a channel carries one source through volume and a ten-band equaliser to an output
// that pulls 44,100 Hz stereo signed 16-bit PCM. Outputs are the sound server's (through Qt
// Multimedia, libtalmo_audio_qt) or a null output that plays into nothing (or a WAV file), in
// real time or as fast as it is fed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/audio.h"
#include "win/base.h"

namespace talmo::audio {

inline constexpr int kOutputRate = 44100;
inline constexpr int kOutputChannels = 2;
inline constexpr int kOutputFrameBytes = 4;

// Error codes of opening an output, as the engine reports them.
inline constexpr int kOutputErrorDriver = 3;     // every device failed to open
inline constexpr int kOutputErrorNoDevice = 23;  // there is no output device

// What an output pulls PCM from.
class PcmPull {
  public:
    virtual ~PcmPull() = default;
    // Up to `frames` frames into `out`; 0 when nothing is ready (the output plays silence,
    // which does not count as played).
    virtual std::size_t pull(std::int16_t* out, std::size_t frames) = 0;
};

class Output {
  public:
    virtual ~Output() = default;
    // The output pulls from `source` (null: from nothing) from now on.
    virtual void attach(PcmPull* source) = 0;
    // Pulls from nothing when it pulls from `source`; when this returns, `source` is not pulled.
    virtual void detach(PcmPull* source) = 0;
    // Pausing keeps what is queued in the device for the resume.
    virtual void suspend(bool paused) = 0;
    // Frames pulled but not played yet.
    virtual std::int64_t queuedFrames() = 0;
    // The attached source has new PCM after having none: an output waiting for it pulls now.
    virtual void wake() {}
};

struct NullOutputOptions {
    bool realTime = true;  // false: as fast as the source gives
    std::string wavPath;   // native path of a WAV file to write what is played to; empty: none
};
TALMO_API std::unique_ptr<Output> openNullOutput(const NullOutputOptions& options);

// One band of the equaliser: a peaking biquad; a band of 0 dB passes the signal untouched.
struct EqBand {
    float centreHz = 1000.0f;
    float octaves = 1.0f;
    float gainDb = 0.0f;
};
inline constexpr int kEqBands = 10;

// The coefficients of a peaking band at a sample rate (b0, b1, b2, a1, a2, normalised by a0).
TALMO_API std::vector<double> peakingCoefficients(const EqBand& band, int sampleRate);

// One source played through an output. The source is decoded and equalised ahead by a worker
// into a ring of about half a second; volume is applied as the output pulls, so that fades and
// pauses are heard at once. Every member may be called from any thread.
class Channel final : public PcmPull {
  public:
    enum State { stopped = 0, playing = 1, stalled = 2, paused = 3 };

    Channel(std::unique_ptr<Source> source, Output& output);
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Starts (or resumes) playing; `restart` goes back to the start first.
    bool play(bool restart);
    void pause();
    // Detaches from the output; the channel plays no more until play().
    void stop();
    State state() const;

    // Linear gain, 1 for the source's own level.
    void setVolume(float volume);
    float volume() const;
    void slideVolume(float target, int milliseconds);
    bool isSliding() const;
    // Blocks until the slide is over: the volume reached its target, the channel stopped playing,
    // or it has played all of its source (nothing is left to slide). False when `timeoutMs` came
    // first.
    bool waitSlide(int timeoutMs);

    void setBand(int index, const EqBand& band);
    EqBand band(int index) const;

    // Output frames (44,100 Hz) from the start of the source to what the output has played.
    std::int64_t position() const;
    // Output frames of the whole source (-1 unknown).
    std::int64_t length() const;
    // Goes to an output frame; what the output plays next comes from there.
    bool seek(std::int64_t frame);
    // Peak of the last 20 ms played per side, 0..128: left in the low 16 bits, right above.
    std::uint32_t level() const;
    // Called once on the output's thread when everything of the source has been pulled.
    void setEndCallback(std::function<void()> callback);

    std::size_t pull(std::int16_t* out, std::size_t frames) override;

  private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
    Output& output_;
};

// The default output of the program: TALMO_AUDIO_OUTPUT "null" (real time), "null-fast", or
// "null:<wav path>" / "null-fast:<wav path>"; else the sound server's default device through Qt
// (libtalmo_audio_qt). `error` receives kOutputErrorNoDevice or kOutputErrorDriver on failure.
using OutputFactory = std::function<std::unique_ptr<Output>(int& error)>;
TALMO_API std::unique_ptr<Output> openOutputFromEnvironment(const OutputFactory& serverOutput,
                                                            int& error);

}  // namespace talmo::audio
