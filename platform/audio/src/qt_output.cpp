#include <QAudioDevice>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>

#include <atomic>
#include <cstring>
#include <mutex>

#include "win/audio_qt.h"

namespace talmo::audio {

namespace {

QAudioFormat outputFormat() {
    QAudioFormat f;
    f.setSampleRate(kOutputRate);
    f.setChannelCount(kOutputChannels);
    f.setSampleFormat(QAudioFormat::Int16);
    return f;
}

QList<QAudioDevice> devicesDefaultFirst() {
    QList<QAudioDevice> all = QMediaDevices::audioOutputs();
    const QAudioDevice preferred = QMediaDevices::defaultAudioOutput();
    QList<QAudioDevice> out;
    if (!preferred.isNull()) out.append(preferred);
    for (const QAudioDevice& d : all)
        if (d.id() != preferred.id()) out.append(d);
    return out;
}

// What the sink reads: the attached channel's PCM, silence where it has none.
struct PullSource {
    std::mutex m;
    PcmPull* source = nullptr;
};

class PullDevice final : public QIODevice {
  public:
    explicit PullDevice(PullSource& from) : from_(from) {}

  protected:
    qint64 readData(char* data, qint64 maxlen) override {
        const std::size_t frames = static_cast<std::size_t>(maxlen / kOutputFrameBytes);
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(from_.m);
            if (from_.source) n = from_.source->pull(reinterpret_cast<std::int16_t*>(data), frames);
        }
        std::memset(data + n * kOutputFrameBytes, 0, (frames - n) * kOutputFrameBytes);
        return static_cast<qint64>(frames * kOutputFrameBytes);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    PullSource& from_;
};

class ServerOutput final : public Output {
  public:
    ServerOutput() {
        thread_.setObjectName(QStringLiteral("audio output"));
        thread_.start();
        context_.moveToThread(&thread_);
    }
    ~ServerOutput() override {
        run([this] {
            if (sink_) sink_->stop();
            delete sink_;
            sink_ = nullptr;
            delete device_;
            device_ = nullptr;
        });
        thread_.quit();
        thread_.wait();
    }
    // Opens the device on the output thread; false when it does not start.
    bool open(const QAudioDevice& device) {
        bool ok = false;
        run([&] {
            sink_ = new QAudioSink(device, outputFormat());
            sink_->setBufferSize(kOutputRate * kOutputFrameBytes / 10);  // 100 ms
            device_ = new PullDevice(from_);
            device_->open(QIODevice::ReadOnly);
            sink_->start(device_);
            ok = sink_->error() == QAudio::NoError;
            sink_->stop();
            if (!ok) {
                delete sink_;
                sink_ = nullptr;
            }
        });
        return ok;
    }
    // The calls below only post their work to the output thread: a device the sound server is
    // slow to start (a busy machine, a stalled server) never holds the caller. The source is
    // taken at once under the lock, so a detached source is never pulled again when they return.
    void attach(PcmPull* source) override {
        {
            std::lock_guard<std::mutex> lock(from_.m);
            if (from_.source == source) return;
            from_.source = source;
        }
        post([this] { follow(); });
    }
    void detach(PcmPull* source) override {
        {
            std::lock_guard<std::mutex> lock(from_.m);
            if (from_.source != source) return;
        }
        attach(nullptr);
    }
    void suspend(bool paused) override {
        post([this, paused] {
            if (!sink_) return;
            if (paused && sink_->state() == QAudio::ActiveState) sink_->suspend();
            if (!paused && sink_->state() == QAudio::SuspendedState) sink_->resume();
            noteQueued();
        });
    }
    // What the output thread last saw; a new look is asked for the next call.
    std::int64_t queuedFrames() override {
        if (!refreshing_.exchange(true))
            post([this] {
                refreshing_ = false;
                noteQueued();
            });
        return queued_.load();
    }

  private:
    // On the output thread: the sink plays while there is a source, and is stopped (what the
    // device still holds dropped: silence at once) while there is none.
    void follow() {
        if (!sink_) return;
        bool playing;
        {
            std::lock_guard<std::mutex> lock(from_.m);
            playing = from_.source != nullptr;
        }
        if (playing) {
            if (sink_->state() == QAudio::StoppedState) sink_->start(device_);
        } else if (sink_->state() != QAudio::StoppedState) {
            sink_->stop();
        }
        noteQueued();
    }
    void noteQueued() {
        std::int64_t queued = 0;
        if (sink_ && sink_->state() != QAudio::StoppedState)
            queued = (sink_->bufferSize() - sink_->bytesFree()) / kOutputFrameBytes;
        queued_ = std::max<std::int64_t>(0, queued);
    }
    template <class F>
    void post(F&& f) {
        QMetaObject::invokeMethod(&context_, std::forward<F>(f), Qt::QueuedConnection);
    }
    template <class F>
    void run(F&& f) {
        if (QThread::currentThread() == &thread_) {
            f();
            return;
        }
        QMetaObject::invokeMethod(&context_, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }
    QThread thread_;
    QObject context_;
    QAudioSink* sink_ = nullptr;
    PullDevice* device_ = nullptr;
    PullSource from_;
    std::atomic<std::int64_t> queued_{0};
    std::atomic<bool> refreshing_{false};
};

}  // namespace

std::vector<std::u16string> outputDevices() {
    std::vector<std::u16string> out;
    for (const QAudioDevice& d : devicesDefaultFirst())
        out.push_back(d.description().toStdU16String());
    return out;
}

std::unique_ptr<Output> openServerOutput(int& error) {
    const QList<QAudioDevice> devices = devicesDefaultFirst();
    if (devices.isEmpty()) {
        error = kOutputErrorNoDevice;
        return nullptr;
    }
    for (const QAudioDevice& d : devices) {
        if (!d.isFormatSupported(outputFormat())) continue;
        auto output = std::make_unique<ServerOutput>();
        if (output->open(d)) {
            error = 0;
            return output;
        }
    }
    error = kOutputErrorDriver;
    return nullptr;
}

}  // namespace talmo::audio
