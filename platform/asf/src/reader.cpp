// The reader's format query over libavformat: one output per audio stream, described as the
// 16-bit PCM it decodes to.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return E_OUTOFMEMORY;
    context->interrupt_callback.callback = &interrupted;
    context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&cancel);
    // A file is read as a file: no network or other protocols, whatever its contents name.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    std::string url = "file:" + *native;
    // An ASF file is read as one without probing every other format first.
    const AVInputFormat* format = nullptr;
    if (FILE* f = std::fopen(native->c_str(), "rb")) {
        unsigned char head[16];
        if (std::fread(head, 1, sizeof head, f) == sizeof head &&
            std::memcmp(head, kAsfHeaderGuid, sizeof head) == 0)
            format = av_find_input_format("asf");
        std::fclose(f);
    }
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

class Reader final : public talmo::com::SimpleUnknown<Reader, IWMReader> {
  public:
    Reader() : SimpleUnknown(1) {}

    HRESULT Open(const WCHAR* pwszURL, IWMReaderCallback* pCallback, void* pvContext) override {
        if (!pwszURL || !pCallback) return E_INVALIDARG;
        return guarded([&] {
            std::lock_guard lock(mutex_);
            if (state_ != State::closed) return E_UNEXPECTED;
            if (opener_.joinable()) opener_.join();  // a thread that ended before Close
            pCallback->AddRef();
            callback_ = pCallback;
            context_ = pvContext;
            cancel_ = false;
            outputs_.clear();
            state_ = State::opening;
            std::u16string path(pwszURL);
            try {
                opener_ = std::thread([this, path] { run(path); });
            } catch (...) {
                callback_->Release();
                callback_ = nullptr;
                state_ = State::closed;
                return E_OUTOFMEMORY;
            }
            return S_OK;
        });
    }

    HRESULT Close() override {
        std::thread opener;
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
        std::thread opener;
        {
            std::lock_guard lock(mutex_);
            cancel_ = true;
            opener = std::move(opener_);
        }
        finish(opener);
        if (callback_) callback_->Release();
    }

    // Waits for the open thread, unless it is the calling thread (a callback that closes or
    // releases the reader): that thread touches nothing of the reader after its callback.
    static void finish(std::thread& opener) {
        if (!opener.joinable()) return;
        if (opener.get_id() == std::this_thread::get_id())
            opener.detach();
        else
            opener.join();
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
    std::thread opener_;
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
