// Channels, the equaliser and the outputs: the null output's WAV judged by ffmpeg and md5sum,
// seeks against the decoded bytes, and the sound server's output against a PulseAudio null sink
// recorded by parec.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "talmo/testkit/command.h"
#include "win/audio.h"
#include "win/audio_output.h"
#include "win/audio_qt.h"
#include "win/file.h"
#include "zip_test_support.h"

namespace talmo::audio {
namespace {

using testkit::runCommand;
using testkit::shellQuote;

std::string decodeAll(Source& s) {
    std::string all;
    std::vector<std::uint8_t> block;
    while (s.next(block))
        all.append(block.begin(), block.end());
    return all;
}

bool waitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

std::string tone(const std::string& folder, const std::string& name, const std::string& encode,
                 double seconds = 3) {
    const std::string path = folder + "/" + name;
    int status = 0;
    ziptest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" +
                     std::to_string(seconds) + " " + encode + " " + ziptest::quote(path),
                 &status);
    EXPECT_EQ(status, 0);
    return path;
}

TEST(AudioDecoder, SeeksLandOnTheAskedSample) {
    const std::string folder = ziptest::scratch("audio-seek");
    const std::string wav = tone(folder, "a.wav", "-ac 2 -c:a pcm_s16le");
    const std::string all =
        ziptest::run("ffmpeg -v error -i " + ziptest::quote(wav) + " -f s16le -");
    const std::int64_t places[] = {0, 1, 44100, 70001, 3 * 44100 - 10, 3 * 44100, 5 * 44100};
    OpenResult r;
    auto d = Decoder::openPath(ziptest::windows(wav), r);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lengthFrames(), 3 * 44100);
    EXPECT_EQ(d->channelType(), kChannelWavPcm);
    for (std::int64_t place : places) {
        ASSERT_TRUE(d->seekFrame(place)) << place;
        const std::size_t from = std::min<std::size_t>(all.size(), place * 4);
        EXPECT_EQ(decodeAll(*d), all.substr(from)) << place;
    }
    // A damaged stream's failure is reported, not a crash.
    ziptest::run("head -c 30000 " + ziptest::quote(tone(folder, "b.mp3", "-c:a libmp3lame")) +
                 " > " + ziptest::quote(folder + "/cut.mp3"));
    auto cut = Decoder::openPath(ziptest::windows(folder + "/cut.mp3"), r);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->channelType(), kChannelMpeg3);
    decodeAll(*cut);
    EXPECT_TRUE(cut->seekFrame(100));
}

TEST(AudioChannel, TheNullOutputGetsTheSourceAndCountsWhatItPlayed) {
    const std::string folder = ziptest::scratch("audio-channel");
    const std::string mono = tone(folder, "m.wav", "-ac 1 -ar 48000 -c:a pcm_s16le", 1);
    const std::string stereo = tone(folder, "s.wav", "-ac 2 -c:a pcm_s16le", 2);
    const std::string out = folder + "/out.wav";
    {
        auto output = openNullOutput({false, out});
        OpenResult r;
        Channel channel(Decoder::openPath(ziptest::windows(stereo), r), *output);
        std::atomic<int> ends{0};
        channel.setEndCallback([&] { ++ends; });
        EXPECT_EQ(channel.length(), 2 * 44100);
        ASSERT_TRUE(channel.play(false));
        ASSERT_TRUE(waitFor([&] { return ends == 1; }, 10000));
        EXPECT_EQ(channel.position(), 2 * 44100);
        EXPECT_EQ(channel.state(), Channel::playing);
        // Nothing is left to fade: a slide of a channel that has played all of its source is
        // over at once, though nothing pulls it any more (the limit is never reached).
        channel.slideVolume(0, 200);
        EXPECT_TRUE(channel.waitSlide(60000));
    }
    EXPECT_EQ(
        ziptest::run("tail -c +45 " + ziptest::quote(out) + " | md5sum"),
        ziptest::run("ffmpeg -v error -i " + ziptest::quote(stereo) + " -f s16le - | md5sum"));
    // Another rate and one channel are resampled and spread over both sides.
    int status = 0;
    const std::string probe =
        ziptest::run("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " +
                         ziptest::quote(out),
                     &status);
    EXPECT_EQ(probe, "44100,2\n");
    {
        auto output = openNullOutput({false, out});
        OpenResult r;
        Channel channel(Decoder::openPath(ziptest::windows(mono), r), *output);
        std::atomic<int> ends{0};
        channel.setEndCallback([&] { ++ends; });
        channel.play(false);
        ASSERT_TRUE(waitFor([&] { return ends == 1; }, 10000));
        EXPECT_NEAR(static_cast<double>(channel.position()), 44100, 64);
    }
    const std::string left = ziptest::run(
        "sox " + ziptest::quote(out) + " -n remix 1 stats 2>&1 | awk '/^RMS lev dB/ {print $4}'");
    const std::string right = ziptest::run(
        "sox " + ziptest::quote(out) + " -n remix 2 stats 2>&1 | awk '/^RMS lev dB/ {print $4}'");
    EXPECT_EQ(left, right);
    EXPECT_GT(std::stod(left), -40.0);
}

TEST(AudioChannel, PausedAndStoppedChannelsPlayNothingAndSlidesEnd) {
    const std::string folder = ziptest::scratch("audio-pause");
    const std::string stereo = tone(folder, "s.wav", "-ac 2 -c:a pcm_s16le", 5);
    auto output = openNullOutput({true, ""});
    OpenResult r;
    Channel channel(Decoder::openPath(ziptest::windows(stereo), r), *output);
    channel.play(false);
    ASSERT_TRUE(waitFor([&] { return channel.position() > 4410; }, 3000));
    EXPECT_GT(channel.level() & 0xFFFF, 0u);
    channel.pause();
    const std::int64_t at = channel.position();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(channel.position(), at);
    EXPECT_EQ(channel.level(), 0u);
    channel.play(false);
    const auto start = std::chrono::steady_clock::now();
    channel.slideVolume(0, 200);
    EXPECT_TRUE(channel.isSliding());
    // The slide ends by itself and the wait with it, long before the wait's own limit (a slowed
    // output only lengthens the 200 ms slide; the limit leaves room for a busy machine many times
    // over). The slide's time is a lower bound only.
    const int waitLimitMs = 20000;
    channel.waitSlide(waitLimitMs);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(channel.isSliding());
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(channel.volume(), 0.0f);
    channel.stop();
    EXPECT_EQ(channel.state(), Channel::stopped);

    // Stopping a channel the output no longer pulls leaves the one it pulls playing.
    Channel second(Decoder::openPath(ziptest::windows(stereo), r), *output);
    second.play(false);
    channel.stop();
    const std::int64_t before = second.position();
    EXPECT_TRUE(waitFor([&] { return second.position() > before + 4410; }, 3000));
}

TEST(AudioOutput, TheEnvironmentPicksTheNullOutput) {
    int error = -1;
    setenv("TALMO_AUDIO_OUTPUT", "null-fast", 1);
    EXPECT_TRUE(openOutputFromEnvironment(nullptr, error));
    EXPECT_EQ(error, 0);
    setenv("TALMO_AUDIO_OUTPUT", "", 1);
    EXPECT_FALSE(openOutputFromEnvironment(nullptr, error));
    EXPECT_EQ(error, kOutputErrorNoDevice);
    bool asked = false;
    EXPECT_FALSE(openOutputFromEnvironment(
        [&](int& e) {
            asked = true;
            e = kOutputErrorDriver;
            return std::unique_ptr<Output>();
        },
        error));
    EXPECT_TRUE(asked);
    EXPECT_EQ(error, kOutputErrorDriver);
}

// A PulseAudio server of the test's own with a null sink; parec records its monitor.
class PulseServer {
  public:
    explicit PulseServer(const std::string& folder) : folder_(folder) {
        if (runCommand("command -v pulseaudio && command -v parec", {.quietStderr = true})
                .exitCode != 0) {
            why = "pulseaudio or parec is not installed";
            return;
        }
        runCommand("mkdir -p " + shellQuote(folder + "/run") + " " + shellQuote(folder + "/home"));
        const std::string env =
            "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + shellQuote(folder + "/home") +
            " XDG_RUNTIME_DIR=" + shellQuote(folder + "/run") +
            " PULSE_RUNTIME_PATH=" + shellQuote(folder + "/run/pulse");
        const auto started = runCommand(
            env +
                " pulseaudio -n --daemonize=yes --use-pid-file=yes --exit-idle-time=-1 "
                // No shared memory: the server exits at the test's end while the client's
                // sound context lives on, and memory blocks imported from it then fail
                // libpulse's own check as the process ends.
                "--disable-shm=yes "
                "--log-target=file:" +
                shellQuote(folder + "/pulse.log") +
                " --load='module-native-protocol-unix auth-anonymous=1 socket=" + folder +
                "/native' --load='module-null-sink sink_name=talmo_null' "
                "--load='module-always-sink'",
            {.withStderr = true});
        server_ = "unix:" + folder + "/native";
        if (!started.ok() || !waitFor(
                                 [&] {
                                     return runCommand("PULSE_SERVER=" + server_ + " pactl info",
                                                       {.quietStderr = true})
                                         .ok();
                                 },
                                 5000)) {
            why = "the PulseAudio server did not start: " + started.out;
            return;
        }
        runCommand("PULSE_SERVER=" + server_ + " pactl set-default-sink talmo_null");
        setenv("PULSE_SERVER", server_.c_str(), 1);
        ok = true;
    }
    ~PulseServer() {
        if (!server_.empty())
            runCommand("PULSE_SERVER=" + server_ + " pactl exit", {.quietStderr = true});
    }
    // The server's process (from its pid file), 0 when unknown.
    pid_t pid() const {
        const std::string text = ziptest::readText(folder_ + "/run/pulse/pid");
        return static_cast<pid_t>(std::atoi(text.c_str()));
    }
    bool ok = false;
    std::string why;

  private:
    std::string folder_;
    std::string server_;
};

TEST(AudioOutput, TheSoundServerPlaysAndStopsAtOnce) {
    const std::string folder = ziptest::scratch("audio-pulse");
    PulseServer pulse(folder);
    if (!pulse.ok) GTEST_SKIP() << pulse.why;
    static int argc = 1;
    static char name[] = "audio_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    const std::vector<std::u16string> devices = outputDevices();
    ASSERT_FALSE(devices.empty());
    int error = -1;
    std::unique_ptr<Output> output = openServerOutput(error);
    ASSERT_TRUE(output) << error;
    EXPECT_EQ(error, 0);

    const std::string file = tone(folder, "s.wav", "-ac 2 -c:a pcm_s16le -af volume=0.9", 4);
    const std::string recording = folder + "/rec.raw";
    const pid_t recorder = fork();
    if (recorder == 0) {
        freopen(recording.c_str(), "wb", stdout);
        execlp("parec", "parec", "-d", "talmo_null.monitor", "--raw", "--format=s16le",
               "--rate=44100", "--channels=2", "--latency-msec=10", nullptr);
        _exit(127);
    }
    // Seconds of the 10 ms windows of the recording that carry the tone.
    auto loudSeconds = [&](const std::string& bytes) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
        std::size_t loud = 0;
        const std::size_t frames = bytes.size() / 4;
        for (std::size_t w = 0; w + 441 <= frames; w += 441) {
            int peak = 0;
            for (std::size_t i = w; i < w + 441; ++i)
                peak = std::max(peak, std::abs(static_cast<int>(samples[i * 2])));
            if (peak > 1000) loud += 441;
        }
        return loud / 44100.0;
    };
    // The monitor gives silence from the start: recording has begun once it grows.
    ASSERT_TRUE(waitFor([&] { return ziptest::readText(recording).size() > 44100; }, 30000));
    OpenResult r;
    Channel channel(Decoder::openPath(ziptest::windows(file), r), *output);
    const auto started = std::chrono::steady_clock::now();
    channel.play(false);
    // Stopped once the server has played most of two seconds of it, however late a busy
    // machine let it play them.
    bool played = false;
    const auto until = started + std::chrono::seconds(30);
    while (!(played = loudSeconds(ziptest::readText(recording)) >= 1.9) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel.stop();
    const auto stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(recorder, SIGTERM);
    waitpid(recorder, nullptr, 0);

    const std::string bytes = ziptest::readText(recording);
    const double playedSeconds = loudSeconds(bytes);
    const double dueSeconds = std::chrono::duration<double>(stopped - started).count();
    EXPECT_TRUE(played);
    EXPECT_GE(playedSeconds, 1.9) << "of " << bytes.size() / 4 / 44100.0 << " s recorded";
    // Nothing more than was due before the stop, give or take 100 ms.
    EXPECT_LE(playedSeconds, dueSeconds + 0.1);
}

// The caller of the output (the window thread) goes on while the sound server does not answer
// the device's start: the server is stopped (SIGSTOP) as the gate, so the start cannot end until
// the test lets it go on. Once it does, the source is played.
TEST(AudioOutput, AStartTheSoundServerDoesNotAnswerNeverHoldsTheCaller) {
    const std::string folder = ziptest::scratch("audio-pulse-held");
    PulseServer pulse(folder);
    if (!pulse.ok) GTEST_SKIP() << pulse.why;
    static int argc = 1;
    static char name[] = "audio_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    int error = -1;
    std::unique_ptr<Output> output = openServerOutput(error);
    ASSERT_TRUE(output) << error;
    const pid_t server = pulse.pid();
    ASSERT_GT(server, 0);

    struct Counted final : PcmPull {
        std::atomic<std::int64_t> pulled{0};
        std::size_t pull(std::int16_t* out, std::size_t frames) override {
            std::fill(out, out + frames * kOutputChannels, std::int16_t{0});
            pulled += static_cast<std::int64_t>(frames);
            return frames;
        }
    } source;

    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // Should a call wait for the server, the gate is opened for it after a long while: the test
    // fails, never hangs.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false, forced = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return returned; })) {
            forced = true;
            kill(server, SIGCONT);
        }
    });
    bool processed = false;
    QMetaObject::invokeMethod(
        &app, [&] { processed = true; }, Qt::QueuedConnection);
    const struct {
        const char* what;
        std::function<void()> call;
    } calls[] = {
        {"attach", [&] { output->attach(&source); }},
        {"resume", [&] { output->suspend(false); }},
        {"queued frames", [&] { output->queuedFrames(); }},
        {"pause", [&] { output->suspend(true); }},
        {"resume again", [&] { output->suspend(false); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        c.call();
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(forced) << "the call waited for the sound server";
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(processed);
    {
        std::lock_guard<std::mutex> lock(m);
        returned = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(forced) << "a call waited for the sound server";
    if (!forced) kill(server, SIGCONT);

    // The server answers again: the device starts and pulls the source.
    EXPECT_TRUE(waitFor([&] { return source.pulled.load() > kOutputRate / 10; }, 30000));
    output->detach(&source);
    const std::int64_t atDetach = source.pulled.load();
    output->queuedFrames();
    output.reset();
    EXPECT_EQ(source.pulled.load(), atDetach) << "pulled after its detach returned";
}

}  // namespace
}  // namespace talmo::audio
