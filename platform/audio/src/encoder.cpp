/*
 * Encodes interleaved 16-bit PCM as WMA v2 in an ASF file through the FFmpeg libraries. The
 * factory hands out an encoder only once codec, converter, fifo and file are ready and the header
 * is written. A write converts samples to planar float, queues them in the fifo and encodes the
 * full codec frames it then holds, passing packets on to the muxer. Finishing encodes the rest,
 * empties the codec, writes the trailer and closes the file, after which writes fail.
 */
#include "win/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <vector>

#include "win/path.h"

namespace talmo::audio {

// Owns the FFmpeg objects of one encoding, so an early return in create() frees whatever was made
// so far; parts not reached yet are still null.
struct WmaEncoder::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int channels = 0;
    // Start of the next frame in samples per channel, matching the codec's time base of
    // 1/sampleRate.
    std::int64_t pts = 0;
    bool headerWritten = false;
    bool finished = false;

    ~State() {
        // The trailer needs the open file, so it is written before the close. Samples still in the
        // fifo are not encoded here; only finish() does that.
        if (format && headerWritten && !finished) av_write_trailer(format);
        if (format && format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
        avcodec_free_context(&codec);
        swr_free(&swr);
        if (fifo) av_audio_fifo_free(fifo);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    bool drain() {
        for (;;) {
            const int rc = avcodec_receive_packet(codec, packet);
            // EAGAIN means the codec wants more input, EOF that it is fully flushed; both end the
            // loop normally.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            // Writing the header may change the stream's time base, so packet times are converted
            // from sample units to the muxer's.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(format, packet) < 0) return false;
        }
    }

    bool encodeFrames(bool flush) {
        const int size = codec->frame_size > 0 ? codec->frame_size : 2048;
        // With 2048-sample frames and 5000 samples queued, two frames go out and 904 samples stay
        // queued. With flush set, those 904 form a third frame, filled up with 1144 samples of
        // silence.
        while (av_audio_fifo_size(fifo) >= size || (flush && av_audio_fifo_size(fifo) > 0)) {
            // The codec may still hold the last buffer, so each round drops it and allocates
            // another. This also resets the fields, which is why they are set again.
            av_frame_unref(frame);
            frame->nb_samples = size;
            frame->format = codec->sample_fmt;
            frame->sample_rate = codec->sample_rate;
            if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0 ||
                av_frame_get_buffer(frame, 0) < 0)
                return false;
            const int got = av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), size);
            if (got < 0) return false;
            // The last frame is padded with silence.
            if (got < size)
                av_samples_set_silence(frame->data, got, size - got, codec->ch_layout.nb_channels,
                                       codec->sample_fmt);
            frame->pts = pts;
            pts += size;
            if (avcodec_send_frame(codec, frame) < 0 || !drain()) return false;
        }
        return true;
    }
};

WmaEncoder::WmaEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
WmaEncoder::~WmaEncoder() = default;

std::unique_ptr<WmaEncoder> WmaEncoder::create(const std::u16string& windowsPath, int sampleRate,
                                               int channels, int bitRateKbps,
                                               EncodeStatus& status) {
    status = EncodeStatus::cannotOpen;
    const std::optional<std::string> native = fs::toNative(windowsPath);
    if (!native || channels < 1 || channels > 2 || sampleRate <= 0 || bitRateKbps <= 0)
        return nullptr;
    auto s = std::make_unique<State>();
    s->channels = channels;
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    if (!encoder ||
        avformat_alloc_output_context2(&s->format, nullptr, "asf", native->c_str()) < 0 ||
        !s->format)
        return nullptr;
    s->codec = avcodec_alloc_context3(encoder);
    if (!s->codec) return nullptr;
    s->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s->codec->sample_rate = sampleRate;
    av_channel_layout_default(&s->codec->ch_layout, channels);
    s->codec->bit_rate = static_cast<std::int64_t>(bitRateKbps) * 1000;
    s->codec->time_base = AVRational{1, sampleRate};
    if (s->format->oformat->flags & AVFMT_GLOBALHEADER)
        s->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(s->codec, encoder, nullptr) < 0) return nullptr;
    s->stream = avformat_new_stream(s->format, nullptr);
    if (!s->stream || avcodec_parameters_from_context(s->stream->codecpar, s->codec) < 0)
        return nullptr;
    s->stream->time_base = s->codec->time_base;
    if (swr_alloc_set_opts2(&s->swr, &s->codec->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate,
                            &s->codec->ch_layout, AV_SAMPLE_FMT_S16, sampleRate, 0, nullptr) < 0 ||
        swr_init(s->swr) < 0)
        return nullptr;
    s->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 8192);
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (!s->fifo || !s->frame || !s->packet) return nullptr;
    // Opened last, so settings the codec refuses leave an existing file at this path untouched.
    if (avio_open(&s->format->pb, native->c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
    if (avformat_write_header(s->format, nullptr) < 0) return nullptr;
    s->headerWritten = true;
    status = EncodeStatus::ok;
    return std::unique_ptr<WmaEncoder>(new WmaEncoder(std::move(s)));
}

EncodeStatus WmaEncoder::write(const std::int16_t* samples, std::size_t count) {
    State& s = *state_;
    if (s.finished || !samples) return EncodeStatus::writeFailed;
    // The count covers all channels: 4096 stereo samples are 2048 frames. A trailing sample that
    // fills no frame is dropped.
    const int frames = static_cast<int>(count / static_cast<std::size_t>(s.channels));
    if (frames == 0) return EncodeStatus::ok;
    std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
    std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(left.data()),
                            reinterpret_cast<std::uint8_t*>(right.data())};
    const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(samples)};
    // Input and output rates are equal, so this changes only the sample format and layout. Mono
    // fills just the left plane.
    const int got = swr_convert(s.swr, out, frames, in, frames);
    if (got < 0) return EncodeStatus::writeFailed;
    void* planes[2] = {left.data(), right.data()};
    if (av_audio_fifo_write(s.fifo, planes, got) < got) return EncodeStatus::writeFailed;
    return s.encodeFrames(false) ? EncodeStatus::ok : EncodeStatus::writeFailed;
}

EncodeStatus WmaEncoder::finish() {
    State& s = *state_;
    if (s.finished) return EncodeStatus::writeFailed;
    bool ok = s.encodeFrames(true);
    ok = ok && avcodec_send_frame(s.codec, nullptr) >= 0 && s.drain();
    // Set before the trailer is written, so that the destructor does not write a second one.
    s.finished = true;
    // The call stands left of && so that the trailer is written and the file closed even after an
    // earlier failure, which still decides the result.
    ok = av_write_trailer(s.format) >= 0 && ok;
    ok = avio_closep(&s.format->pb) >= 0 && ok;
    return ok ? EncodeStatus::ok : EncodeStatus::writeFailed;
}

}  // namespace talmo::audio
