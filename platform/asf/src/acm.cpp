// Conversion streams of the audio compression manager: "can this format be decoded to that PCM",
// answered by FFmpeg's decoders.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <new>

#include "win/msacm.h"

struct HACMSTREAM__ {
    AVCodecContext* decoder = nullptr;  // null for a PCM source
};

namespace {

// {tag-0000-0010-8000-00AA00389B71}: the subformats that stand for a plain format tag.
bool baseSubformat(const GUID& g) {
    static constexpr BYTE tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    return g.Data1 <= 0xFFFF && g.Data2 == 0x0000 && g.Data3 == 0x0010 &&
           std::memcmp(g.Data4, tail, 8) == 0;
}

// The format tag a source stands for (an extensible format's subformat), 0 when unknown.
WORD effectiveTag(const WAVEFORMATEX& source) {
    if (source.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return source.wFormatTag;
    if (source.cbSize < 22) return 0;
    WAVEFORMATEXTENSIBLE extensible;
    std::memcpy(&extensible, &source, sizeof extensible);
    return baseSubformat(extensible.SubFormat) ? static_cast<WORD>(extensible.SubFormat.Data1) : 0;
}

// An opened decoder for the source format, or null when FFmpeg has none that accepts it.
AVCodecContext* openDecoder(const WAVEFORMATEX& source, WORD tag) {
    const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
    AVCodecID id = av_codec_get_id(tags, tag);
    if (id == AV_CODEC_ID_NONE) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    context->sample_rate = static_cast<int>(source.nSamplesPerSec);
    av_channel_layout_default(&context->ch_layout, source.nChannels);
    context->block_align = source.nBlockAlign;
    context->bits_per_coded_sample = source.wBitsPerSample;
    context->bit_rate = static_cast<int64_t>(source.nAvgBytesPerSec) * 8;
    context->codec_tag = tag;
    if (source.cbSize > 0) {
        context->extradata = static_cast<uint8_t*>(
            av_mallocz(static_cast<std::size_t>(source.cbSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) {
            avcodec_free_context(&context);
            return nullptr;
        }
        std::memcpy(context->extradata, reinterpret_cast<const BYTE*>(&source) + sizeof source,
                    source.cbSize);
        context->extradata_size = source.cbSize;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    return context;
}

}  // namespace

extern "C" TALMO_API MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had,
                                            LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                                            LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                                            DWORD_PTR dwInstance, DWORD fdwOpen) {
    if (phas) *phas = nullptr;
    if (!pwfxSrc || !pwfxDst || had || pwfltr || dwCallback || dwInstance)
        return MMSYSERR_INVALPARAM;
    if (fdwOpen & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME | ACM_STREAMOPENF_ASYNC))
        return MMSYSERR_INVALFLAG;
    if (fdwOpen & ACM_STREAMOPENF_ASYNC) return MMSYSERR_INVALFLAG;
    bool query = (fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
    if (!query && !phas) return MMSYSERR_INVALPARAM;

    const WAVEFORMATEX& source = *pwfxSrc;
    const WAVEFORMATEX& destination = *pwfxDst;
    // What a decoder delivers: PCM at the source's rate and channel count.
    if (destination.wFormatTag != WAVE_FORMAT_PCM || destination.nChannels == 0 ||
        destination.nSamplesPerSec == 0 ||
        (destination.wBitsPerSample != 8 && destination.wBitsPerSample != 16) ||
        destination.nBlockAlign != destination.nChannels * destination.wBitsPerSample / 8 ||
        destination.nChannels != source.nChannels ||
        destination.nSamplesPerSec != source.nSamplesPerSec)
        return ACMERR_NOTPOSSIBLE;

    WORD tag = effectiveTag(source);
    AVCodecContext* decoder = nullptr;
    if (tag == WAVE_FORMAT_PCM) {
        WORD bits = source.wBitsPerSample;
        if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || source.nBlockAlign == 0)
            return ACMERR_NOTPOSSIBLE;
    } else {
        if (tag == 0) return ACMERR_NOTPOSSIBLE;
        decoder = openDecoder(source, tag);
        if (!decoder) return ACMERR_NOTPOSSIBLE;
    }
    if (query) {
        avcodec_free_context(&decoder);
        return MMSYSERR_NOERROR;
    }
    auto* stream = new (std::nothrow) HACMSTREAM__;
    if (!stream) {
        avcodec_free_context(&decoder);
        return MMSYSERR_NOMEM;
    }
    stream->decoder = decoder;
    *phas = stream;
    return MMSYSERR_NOERROR;
}

extern "C" TALMO_API MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose) {
    if (!has) return MMSYSERR_INVALHANDLE;
    if (fdwClose != 0) return MMSYSERR_INVALFLAG;
    avcodec_free_context(&has->decoder);
    delete has;
    return MMSYSERR_NOERROR;
}
