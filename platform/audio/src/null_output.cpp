/*
 * Provides an audio output without a device, and the choice between it and the real one by an
 * environment variable. A thread pulls PCM from the attached source, either paced by a steady
 * clock or as fast as the source delivers, and optionally records it to a WAV file. One mutex
 * guards the source and the pause and quit flags, and a condition variable tells the thread of
 * changes to them.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win/audio_output.h"

namespace talmo::audio {

namespace {

// A canonical 44-byte WAV header whose sizes are rewritten as data comes.
class WavFile {
  public:
    // With an empty path or a file that cannot be opened, file_ stays null and append() does
    // nothing, so the output runs without a recording.
    explicit WavFile(const std::string& path) {
        if (path.empty()) return;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_) writeHeader();
    }
    ~WavFile() {
        if (file_) std::fclose(file_);
    }
    void append(const std::int16_t* frames, std::size_t count) {
        if (!file_) return;
        // writeHeader() leaves the position just behind the header, where the next block would
        // overwrite the first samples.
        std::fseek(file_, 0, SEEK_END);
        std::fwrite(frames, kOutputFrameBytes, count, file_);
        bytes_ += static_cast<std::uint32_t>(count * kOutputFrameBytes);
        // Rewriting the header and flushing with each block keeps the file playable while the
        // output is still running.
        writeHeader();
        std::fflush(file_);
    }

  private:
    static void put32(unsigned char* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static void put16(unsigned char* p, std::uint16_t v) {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
    }
    void writeHeader() {
        unsigned char h[44];
        std::memcpy(h, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 1000 bytes of data give 1036 here and
        // 1000 in the data field.
        put32(h + 4, 36 + bytes_);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        put16(h + 20, 1);
        put16(h + 22, kOutputChannels);
        put32(h + 24, kOutputRate);
        put32(h + 28, kOutputRate * kOutputFrameBytes);
        put16(h + 32, kOutputFrameBytes);
        put16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(h + 40, bytes_);
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, file_);
    }
    std::FILE* file_ = nullptr;
    std::uint32_t bytes_ = 0;
};

class NullOutput final : public Output {
  public:
    explicit NullOutput(const NullOutputOptions& options)
        : realTime_(options.realTime), wav_(options.wavPath) {
        // Started in the body, when all members exist, since run() uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~NullOutput() override {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void attach(PcmPull* source) override {
        std::lock_guard<std::mutex> lock(m_);
        source_ = source;
        cv_.notify_all();
    }
    void detach(PcmPull* source) override {
        std::lock_guard<std::mutex> lock(m_);
        // A late detach from a former source must not remove the one attached since.
        if (source_ == source) source_ = nullptr;
        cv_.notify_all();
    }
    void suspend(bool paused) override {
        std::lock_guard<std::mutex> lock(m_);
        paused_ = paused;
        cv_.notify_all();
    }
    std::int64_t queuedFrames() override { return 0; }
    // Takes no lock. It cuts short the wait after an empty pull, but not the real-time pacing,
    // whose condition it leaves unchanged.
    void wake() override { cv_.notify_all(); }

  private:
    void run() {
        using Clock = std::chrono::steady_clock;
        // 10 ms a step in real time; larger steps as fast as possible.
        const std::size_t chunk = realTime_ ? kOutputRate / 100 : 4096;
        std::vector<std::int16_t> buffer(chunk * kOutputChannels);
        Clock::time_point due = Clock::now();
        bool running = false;
        std::unique_lock<std::mutex> lock(m_);
        while (!quit_) {
            if (!source_ || paused_) {
                running = false;
                cv_.wait(lock);
                continue;
            }
            // Called with m_ held, so once detach() returns, the old source is no longer being
            // pulled. A source must not call attach(), detach() or suspend() from pull(), as they
            // take the same mutex.
            const std::size_t n = source_->pull(buffer.data(), chunk);
            if (n == 0) {
                // Nothing ready: wait a little without counting time as played.
                running = false;
                cv_.wait_for(lock, std::chrono::microseconds(realTime_ ? 5000 : 200));
                continue;
            }
            wav_.append(buffer.data(), n);
            if (!realTime_) continue;
            if (!running) {
                // The clock restarts after a pause or a gap; otherwise the thread would rush
                // through blocks to make up the lost time.
                due = Clock::now();
                running = true;
            }
            // Adding to the due time rather than to the present keeps delays from piling up: if
            // pulling a 10 ms block takes 3 ms, the wait is about 7 ms.
            due += std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 / kOutputRate);
            cv_.wait_until(lock, due, [&] { return quit_ || source_ == nullptr || paused_; });
        }
    }

    bool realTime_;
    WavFile wav_;
    std::mutex m_;
    std::condition_variable cv_;
    PcmPull* source_ = nullptr;
    bool paused_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> openNullOutput(const NullOutputOptions& options) {
    return std::make_unique<NullOutput>(options);
}

std::unique_ptr<Output> openOutputFromEnvironment(const OutputFactory& serverOutput, int& error) {
    error = 0;
    const char* env = std::getenv("TALMO_AUDIO_OUTPUT");
    const std::string choice = env ? env : "";
    for (const char* name : {"null-fast", "null"}) {
        const std::string n = name;
        // The name must match whole or be followed by a colon, so "null-fast" is not taken for
        // "null". "null:/tmp/a.wav" gives real time and the path "/tmp/a.wav".
        if (choice == n || choice.rfind(n + ":", 0) == 0) {
            NullOutputOptions options;
            options.realTime = n == "null";
            if (choice.size() > n.size()) options.wavPath = choice.substr(n.size() + 1);
            return openNullOutput(options);
        }
    }
    if (!serverOutput) {
        error = kOutputErrorNoDevice;
        return nullptr;
    }
    return serverOutput(error);
}

}  // namespace talmo::audio
