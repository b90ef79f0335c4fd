// The reader's format query over libavformat: one output per audio stream, described as the
// 16-bit PCM it decodes to.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asf_internal.h"
#include "win/comserver.h"
#include "win/path.h"
#include "win/wmsdk.h"

namespace talmo::asf {

namespace {

struct AudioOutput {
    DWORD sampleRate = 0;
    WORD channels = 0;
};

HRESULT openResult(int error) {
    if (error == AVERROR(ENOENT) || error == AVERROR(ENOTDIR)) return NS_E_FILE_NOT_FOUND;
    if (error == AVERROR_EXIT) return E_ABORT;
    if (error == AVERROR_INVALIDDATA) return ASF_E_INVALIDHEADER;
    if (error == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    return NS_E_FILE_OPEN_FAILED;
}

// The ASF header object's identifier as it stands at the start of the file.
constexpr unsigned char kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

constexpr unsigned char kDataObjectGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr unsigned char kStreamPropertiesGuid[16] = {
    0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char kHeaderExtensionGuid[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                                    0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char kExtendedStreamGuid[16] = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                                   0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
constexpr unsigned char kAudioMediaGuid[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                               0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Bytes of a file through a small window: the header walk below reads a few dozen bytes of each
// object, so a header holding a picture is not read whole.
class Window {
  public:
    explicit Window(int fd) : fd_(fd) {}

    // `count` bytes (at most the window's size) at `at`; null when the file ends before them.
    const unsigned char* at(std::uint64_t at, std::size_t count) {
        if (at < start_ || at + count > start_ + have_) {
            start_ = at;
            have_ = 0;
            while (have_ < sizeof buffer_) {
                ssize_t n = ::pread(fd_, buffer_ + have_, sizeof buffer_ - have_,
                                    static_cast<off_t>(start_ + have_));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                have_ += static_cast<std::size_t>(n);
            }
            if (count > have_) return nullptr;
        }
        return buffer_ + (at - start_);
    }

  private:
    int fd_;
    std::uint64_t start_ = 0;
    std::size_t have_ = 0;
    unsigned char buffer_[4096];
};

// The audio outputs of a plain ASF file read from its header alone: each stream properties
// object of audio gives the rate and channels of its WAVEFORMATEX, as the demuxer takes them.
// Nothing when the file is anything but plain (an object that does not fit, streams declared in
// a header extension, no data object after the header, an audio format without rate or
// channels): the demuxer then decides.
std::optional<std::vector<AudioOutput>> headerOutputs(Window& file) {
    const unsigned char* fixed = file.at(0, 30);
    if (!fixed || std::memcmp(fixed, kAsfHeaderGuid, 16) != 0) return std::nullopt;
    const std::uint64_t size = le(fixed + 16, 8);
    if (size < 30 || size > (16u << 20)) return std::nullopt;
    const std::uint64_t objects = le(fixed + 24, 4);
    std::vector<AudioOutput> outputs;
    std::uint64_t pos = 30;
    for (std::uint64_t n = 0; n < objects; ++n) {
        if (pos + 24 > size) return std::nullopt;
        const unsigned char* o = file.at(pos, 24);
        if (!o) return std::nullopt;
        const std::uint64_t length = le(o + 16, 8);
        if (length < 24 || length > size - pos) return std::nullopt;
        if (std::memcmp(o, kHeaderExtensionGuid, 16) == 0) {
            // Streams may be declared in there too (extended stream properties).
            if (length < 24 + 22) return std::nullopt;
            o = file.at(pos, 24 + 22);
            if (!o) return std::nullopt;
            const std::uint64_t dataLength = le(o + 24 + 18, 4);
            if (24 + 22 + dataLength != length) return std::nullopt;
            for (std::uint64_t at = 24 + 22; at < length;) {
                if (at + 24 > length) return std::nullopt;
                const unsigned char* inner = file.at(pos + at, 24);
                if (!inner) return std::nullopt;
                const std::uint64_t innerLength = le(inner + 16, 8);
                if (innerLength < 24 || innerLength > length - at) return std::nullopt;
                if (std::memcmp(inner, kExtendedStreamGuid, 16) == 0) return std::nullopt;
                at += innerLength;
            }
        } else if (std::memcmp(o, kStreamPropertiesGuid, 16) == 0) {
            // Stream type, error correction type, time offset, two lengths, flags, reserved.
            if (length < 24 + 54) return std::nullopt;
            o = file.at(pos, 24 + 54);
            if (!o) return std::nullopt;
            const std::uint64_t typeLength = le(o + 24 + 40, 4);
            if (24 + 54 + typeLength > length) return std::nullopt;
            if (std::memcmp(o + 24, kAudioMediaGuid, 16) == 0) {
                if (typeLength < 16) return std::nullopt;
                const unsigned char* wave = file.at(pos + 24 + 54, 8);
                if (!wave) return std::nullopt;
                const auto channels = static_cast<WORD>(le(wave + 2, 2));
                const auto rate = static_cast<DWORD>(le(wave + 4, 4));
                if (channels == 0 || rate == 0 || rate > 0x7FFFFFFF) return std::nullopt;
                outputs.push_back(AudioOutput{rate, channels});
            }
        }
        pos += length;
    }
    if (pos != size) return std::nullopt;
    const unsigned char* data = file.at(size, 16);
    if (!data || std::memcmp(data, kDataObjectGuid, 16) != 0) return std::nullopt;
    return outputs;
}

int interrupted(void* flag) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Opens the file with libavformat (local files only) and lists its audio streams.
HRESULT probe(const std::u16string& path, const std::atomic<bool>& cancel,
              std::vector<AudioOutput>& outputs) {
    std::optional<std::string> native = fs::toNative(path);
    if (!native) return NS_E_FILE_NOT_FOUND;
    // Only regular files: opening a pipe or a device could wait for ever.
    struct stat st {};
    if (::stat(native->c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? NS_E_FILE_NOT_FOUND : NS_E_FILE_OPEN_FAILED;
    if (!S_ISREG(st.st_mode)) return NS_E_FILE_OPEN_FAILED;
    // An ASF file is read as one without probing every other format first; a plain one is
    // answered from its header (the demuxer would take the same values from it).
    const AVInputFormat* format = nullptr;
    int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        Window file(fd);
        const unsigned char* head = file.at(0, 16);
        if (head && std::memcmp(head, kAsfHeaderGuid, 16) == 0) {
            if (std::optional<std::vector<AudioOutput>> plain = headerOutputs(file)) {
                ::close(fd);
                outputs = std::move(*plain);
                return cancel ? E_ABORT : S_OK;
            }
            format = av_find_input_format("asf");
        }
        ::close(fd);
    }
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return E_OUTOFMEMORY;
    context->interrupt_callback.callback = &interrupted;
    context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&cancel);
    // A file is read as a file: no network or other protocols, whatever its contents name.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    std::string url = "file:" + *native;
    int rc = avformat_open_input(&context, url.c_str(), format, &options);
    av_dict_free(&options);
    if (rc < 0) return openResult(rc);  // the context is freed on failure

    auto complete = [&] {
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVCodecParameters* p = context->streams[i]->codecpar;
            if (p->codec_type == AVMEDIA_TYPE_AUDIO &&
                (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0))
                return false;
        }
        return true;
    };
    if (!complete() && !cancel) avformat_find_stream_info(context, nullptr);
    outputs.clear();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* p = context->streams[i]->codecpar;
        if (p->codec_type != AVMEDIA_TYPE_AUDIO || p->sample_rate <= 0 ||
            p->ch_layout.nb_channels <= 0 || p->ch_layout.nb_channels > 0xFFFF)
            continue;
        outputs.push_back(AudioOutput{static_cast<DWORD>(p->sample_rate),
                                      static_cast<WORD>(p->ch_layout.nb_channels)});
    }
    avformat_close_input(&context);
    return cancel ? E_ABORT : S_OK;
}

class OutputProps final
    : public talmo::com::SimpleUnknown<OutputProps, IWMOutputMediaProps, IWMMediaProps> {
  public:
    explicit OutputProps(AudioOutput output) : SimpleUnknown(1), output_(output) {}

    HRESULT GetType(GUID* pguidType) override {
        if (!pguidType) return E_POINTER;
        *pguidType = WMMEDIATYPE_Audio;
        return S_OK;
    }
    HRESULT GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) override {
        if (!pcbType) return E_POINTER;
        constexpr DWORD needed = sizeof(WM_MEDIA_TYPE) + sizeof(WAVEFORMATEX);
        if (!pType) {
            *pcbType = needed;
            return S_OK;
        }
        if (*pcbType < needed) {
            *pcbType = needed;
            return ASF_E_BUFFERTOOSMALL;
        }
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = output_.channels;
        format.nSamplesPerSec = output_.sampleRate;
        format.wBitsPerSample = 16;
        format.nBlockAlign = static_cast<WORD>(output_.channels * 2);
        format.nAvgBytesPerSec = output_.sampleRate * format.nBlockAlign;
        format.cbSize = 0;
        std::memset(pType, 0, sizeof(WM_MEDIA_TYPE));
        pType->majortype = WMMEDIATYPE_Audio;
        pType->subtype = WMMEDIASUBTYPE_PCM;
        pType->bFixedSizeSamples = TRUE;
        pType->bTemporalCompression = FALSE;
        pType->lSampleSize = format.nBlockAlign;
        pType->formattype = WMFORMAT_WaveFormatEx;
        pType->pUnk = nullptr;
        pType->cbFormat = sizeof(WAVEFORMATEX);
        pType->pbFormat = reinterpret_cast<BYTE*>(pType) + sizeof(WM_MEDIA_TYPE);
        std::memcpy(pType->pbFormat, &format, sizeof format);
        *pcbType = needed;
        return S_OK;
    }
    HRESULT SetMediaType(WM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT GetStreamGroupName(WCHAR* pwszName, WORD* pcchName) override {
        return emptyName(pwszName, pcchName);
    }
    HRESULT GetConnectionName(WCHAR* pwszName, WORD* pcchName) override {
        return emptyName(pwszName, pcchName);
    }

  private:
    friend class talmo::com::SimpleUnknown<OutputProps, IWMOutputMediaProps, IWMMediaProps>;
    ~OutputProps() = default;
    static HRESULT emptyName(WCHAR* name, WORD* length) {
        if (!length) return E_POINTER;
        if (name) {
            if (*length < 1) {
                *length = 1;
                return ASF_E_BUFFERTOOSMALL;
            }
            name[0] = 0;
        }
        *length = 1;
        return S_OK;
    }

    AudioOutput output_;
};

// One open in the hands of the openers: done once its callback has returned.
struct OpenJob {
    std::function<void()> work;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread::id runner;  // the opener running it, once it runs

    // Waits until the job is done, unless the caller is the opener running it (a callback that
    // closes or releases its reader): that opener touches nothing of the reader afterwards.
    void finish() {
        std::unique_lock lock(m);
        if (runner == std::this_thread::get_id()) return;
        cv.wait(lock, [&] { return done; });
    }
};

// The threads that open files and call back: kept for the next open instead of one thread made
// and ended per open, which costs more than reading a header. A new thread joins when every
// opener is busy, so one slow open never holds up another.
class Openers {
  public:
    static Openers& instance() {
        static Openers* openers = new Openers;  // never destroyed: its threads may still wait
        return *openers;
    }

    void submit(std::shared_ptr<OpenJob> job) {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(job));
        if (idle_ == 0) {
            std::thread([this] { serve(); }).detach();
        } else {
            --idle_;
            cv_.notify_one();
        }
    }

  private:
    // An idle opener sleeps until the next open: one that stayed runnable (yielding) for it
    // would, on a busy machine, be put behind every other runnable thread at each yield, and
    // both the open and the caller waiting for it would wait that long.
    void serve() {
        for (;;) {
            std::shared_ptr<OpenJob> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            {
                std::lock_guard lock(job->m);
                job->runner = std::this_thread::get_id();
            }
            job->work();
            {
                // Idle before the job is told done: the caller's next open, which follows its
                // close at once, finds this opener instead of starting a thread.
                std::lock_guard lock(m_);
                ++idle_;
            }
            {
                std::lock_guard lock(job->m);
                job->done = true;
                job->runner = std::thread::id();
            }
            job->cv.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;

    std::deque<std::shared_ptr<OpenJob>> queue_;
    int idle_ = 0;
};

class Reader final : public talmo::com::SimpleUnknown<Reader, IWMReader> {
  public:
    Reader() : SimpleUnknown(1) {}

    HRESULT Open(const WCHAR* pwszURL, IWMReaderCallback* pCallback, void* pvContext) override {
        if (!pwszURL || !pCallback) return E_INVALIDARG;
        return guarded([&] {
            std::lock_guard lock(mutex_);
            if (state_ != State::closed) return E_UNEXPECTED;
            if (opener_) opener_->finish();  // an open that ended before Close
            pCallback->AddRef();
            callback_ = pCallback;
            context_ = pvContext;
            cancel_ = false;
            outputs_.clear();
            state_ = State::opening;
            std::u16string path(pwszURL);
            try {
                opener_ = std::make_shared<OpenJob>();
                opener_->work = [this, path] { run(path); };
                Openers::instance().submit(opener_);
            } catch (...) {
                opener_.reset();
                callback_->Release();
                callback_ = nullptr;
                state_ = State::closed;
                return E_OUTOFMEMORY;
            }
            return S_OK;
        });
    }

    HRESULT Close() override {
        std::shared_ptr<OpenJob> opener;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::closed) return E_UNEXPECTED;
            cancel_ = true;
            opener = std::move(opener_);
        }
        finish(opener);
        IWMReaderCallback* callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(mutex_);
            callback = std::exchange(callback_, nullptr);
            context = context_;
            outputs_.clear();
            state_ = State::closed;
        }
        if (callback) {
            callback->OnStatus(WMT_CLOSED, S_OK, WMT_TYPE_DWORD, nullptr, context);
            callback->Release();
        }
        return S_OK;
    }

    HRESULT GetOutputCount(DWORD* pcOutputs) override {
        if (!pcOutputs) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (state_ != State::opened) return E_UNEXPECTED;
        *pcOutputs = static_cast<DWORD>(outputs_.size());
        return S_OK;
    }
    HRESULT GetOutputProps(DWORD dwOutputNum, IWMOutputMediaProps** ppOutput) override {
        if (!ppOutput) return E_POINTER;
        *ppOutput = nullptr;
        std::lock_guard lock(mutex_);
        if (state_ != State::opened) return E_UNEXPECTED;
        if (dwOutputNum >= outputs_.size()) return E_INVALIDARG;
        auto* props = new (std::nothrow) OutputProps(outputs_[dwOutputNum]);
        if (!props) return E_OUTOFMEMORY;
        *ppOutput = props;
        return S_OK;
    }
    HRESULT SetOutputProps(DWORD, IWMOutputMediaProps*) override { return E_NOTIMPL; }
    HRESULT GetOutputFormatCount(DWORD dwOutputNumber, DWORD* pcFormats) override {
        if (!pcFormats) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (state_ != State::opened) return E_UNEXPECTED;
        if (dwOutputNumber >= outputs_.size()) return E_INVALIDARG;
        *pcFormats = 1;
        return S_OK;
    }
    HRESULT GetOutputFormat(DWORD dwOutputNumber, DWORD dwFormatNumber,
                            IWMOutputMediaProps** ppProps) override {
        if (!ppProps) return E_POINTER;
        *ppProps = nullptr;
        if (dwFormatNumber != 0) return E_INVALIDARG;
        return GetOutputProps(dwOutputNumber, ppProps);
    }
    HRESULT Start(QWORD, QWORD, float, void*) override { return E_NOTIMPL; }
    HRESULT Stop() override { return E_NOTIMPL; }
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Resume() override { return E_NOTIMPL; }

  private:
    friend class talmo::com::SimpleUnknown<Reader, IWMReader>;
    enum class State { closed, opening, opened, failed };

    ~Reader() {
        std::shared_ptr<OpenJob> opener;
        {
            std::lock_guard lock(mutex_);
            cancel_ = true;
            opener = std::move(opener_);
        }
        finish(opener);
        if (callback_) callback_->Release();
    }

    static void finish(const std::shared_ptr<OpenJob>& opener) {
        if (opener) opener->finish();
    }

    void run(std::u16string path) {
        std::vector<AudioOutput> outputs;
        HRESULT hr = guarded([&] { return probe(path, cancel_, outputs); });
        IWMReaderCallback* callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(mutex_);
            outputs_ = std::move(outputs);
            state_ = SUCCEEDED(hr) ? State::opened : State::failed;
            callback = callback_;
            context = context_;
            if (callback) callback->AddRef();
        }
        if (callback) {
            callback->OnStatus(WMT_OPENED, hr, WMT_TYPE_DWORD, nullptr, context);
            callback->Release();
        }
    }

    std::mutex mutex_;
    State state_ = State::closed;
    std::shared_ptr<OpenJob> opener_;
    std::atomic<bool> cancel_{false};
    IWMReaderCallback* callback_ = nullptr;
    void* context_ = nullptr;
    std::vector<AudioOutput> outputs_;
};

}  // namespace

}  // namespace talmo::asf

extern "C" TALMO_API HRESULT WMCreateReader(IUnknown*, DWORD, IWMReader** ppReader) {
    if (!ppReader) return E_POINTER;
    *ppReader = nullptr;
    auto* reader = new (std::nothrow) talmo::asf::Reader;
    if (!reader) return E_OUTOFMEMORY;
    *ppReader = reader;
    return S_OK;
}
