/*
 * Decodes audio files and byte streams to interleaved 16-bit PCM through FFmpeg, and reads a
 * file's header data without decoding it. Opening builds a State step by step, and its destructor
 * releases whatever had been made when a step fails. Blocks then come from a loop that asks the
 * codec for a frame first and feeds it a packet when it wants one. A seek goes to a packet at or
 * before the wanted frame and leaves the exact cut to the next block. Lengths and positions are in
 * sample frames at the stream's own rate.
 */
#include "win/audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "win/file.h"
#include "win/path.h"

namespace talmo::audio {

namespace {

constexpr int kIoBuffer = 64 * 1024;

// The log level belongs to the whole process, so it is set once, even when several threads open
// files together.
void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Translates the stream's results to what libavformat expects: a count of 0 has to become
// AVERROR_EOF, and a negative one an I/O error.
int readStream(void* opaque, std::uint8_t* buffer, int size) {
    auto* stream = static_cast<ByteStream*>(opaque);
    const std::int64_t n = stream->read(buffer, size);
    if (n < 0) return AVERROR(EIO);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
}

}  // namespace

// Everything one open decoder owns. Its address is handed to the I/O callbacks, so it lives on the
// heap and does not move when the Decoder takes it over.
struct Decoder::State {
    std::unique_ptr<ByteStream> stream;
    std::int64_t position = 0;  // of the caller's stream
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    // `draining` means that the codec has been told no more packets follow, `finished` that next()
    // has nothing more to give. A successful seek clears both, so a decoder can be used again
    // after its end.
    bool draining = false;
    bool finished = false;
    bool failed = false;
    std::int64_t skipTo = -1;  // after a seek: the first sample frame to deliver
    PcmFormat pcm;

    ~State() {
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        // The container is closed before its I/O context is freed, since it may still use it.
        // Closing leaves a caller-supplied context alone, so that one is released below; for a
        // file opened by path `io` is null.
        avformat_close_input(&format);
        if (io) {
            // The buffer is freed through the context because the library may have replaced the
            // one it was given.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    static std::int64_t seekStream(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<State*>(opaque);
        const std::int64_t size = self->stream->size();
        // With AVSEEK_SIZE the library asks for the size and nothing moves. AVSEEK_FORCE is only a
        // hint and is masked off before the origin is compared.
        if (whence & AVSEEK_SIZE) return size;
        std::int64_t target;
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET:
                target = offset;
                break;
            case SEEK_CUR:
                target = self->position + offset;
                break;
            case SEEK_END:
                target = size + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        // The end itself is a valid target. The position changes only after the stream has moved,
        // so a failed seek leaves it right for the next relative one.
        if (target < 0 || target > size || !self->stream->seek(target)) return AVERROR(EIO);
        self->position = target;
        return target;
    }
    static int readCounted(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<State*>(opaque);
        const int n = readStream(self->stream.get(), buffer, size);
        // Counts what was read, because seeks relative to the current place are worked out from
        // this position.
        if (n > 0) self->position += n;
        return n;
    }

    // After the container is open: the audio stream, its decoder and the PCM format.
    OpenStatus prepare() {
        if (avformat_find_stream_info(format, nullptr) < 0) return OpenStatus::unknownFormat;
        const AVCodec* decoder = nullptr;
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        // There is an audio stream but no decoder for it, which is reported differently from a
        // file without audio.
        if (streamIndex == AVERROR_DECODER_NOT_FOUND) return OpenStatus::unsupportedStream;
        if (streamIndex < 0) return OpenStatus::noAudio;
        codec = avcodec_alloc_context3(decoder);
        if (!codec) return OpenStatus::failed;
        if (avcodec_parameters_to_context(codec, format->streams[streamIndex]->codecpar) < 0)
            return OpenStatus::failed;
        // Gives the codec the unit in which the packets' timestamps are counted.
        codec->pkt_timebase = format->streams[streamIndex]->time_base;
        if (avcodec_open2(codec, decoder, nullptr) < 0) return OpenStatus::unsupportedStream;
        if (codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0)
            return OpenStatus::unsupportedStream;
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!packet || !frame) return OpenStatus::failed;
        pcm.sampleRate = static_cast<std::uint32_t>(codec->sample_rate);
        pcm.channels = static_cast<std::uint16_t>(codec->ch_layout.nb_channels);
        // The depth is 16 whatever the codec delivers, because convert() brings its samples to
        // that format.
        pcm.bitsPerSample = 16;
        return OpenStatus::ok;
    }

    // Converts the decoded frame into `block`; false when it gave no samples.
    bool convert(std::vector<std::uint8_t>& block) {
        // Made from the first frame rather than from the headers, so that it matches what the
        // codec really delivers. The rate and the channels stay as they are; only the sample
        // format and its layout in memory change.
        if (!swr) {
            if (swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate,
                                    &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                    frame->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr) < 0) {
                failed = true;
                return false;
            }
        }
        const int channels = frame->ch_layout.nb_channels;
        if (channels != pcm.channels || frame->sample_rate != static_cast<int>(pcm.sampleRate)) {
            // A stream that changes its format midway: what follows cannot be described.
            failed = true;
            return false;
        }
        // An upper bound in frames. The block is sized for it at two bytes per channel and cut to
        // the real count afterwards: 1,152 stereo frames take 4,608 bytes.
        const int capacity = swr_get_out_samples(swr, frame->nb_samples);
        if (capacity <= 0) return false;
        block.resize(static_cast<std::size_t>(capacity) * channels * 2);
        std::uint8_t* out = block.data();
        const int got =
            swr_convert(swr, &out, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                        frame->nb_samples);
        if (got < 0) {
            failed = true;
            return false;
        }
        block.resize(static_cast<std::size_t>(got) * channels * 2);
        return got > 0;
    }
};

Decoder::Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Decoder::~Decoder() = default;

// Opens the file through the Windows-style call just to learn its error code, closes it again and
// lets libavformat open the native path. On failure the result is null and `result` says why.
std::unique_ptr<Decoder> Decoder::openPath(const std::u16string& windowsPath, OpenResult& result) {
    quietLibraries();
    result = {};
    // The files layer says why a file cannot be opened, in its own words.
    HANDLE h = CreateFileW(windowsPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        result.status = OpenStatus::fileError;
        result.win32Error = GetLastError();
        return nullptr;
    }
    CloseHandle(h);
    const std::optional<std::string> native = fs::toNative(windowsPath);
    if (!native) {
        result.status = OpenStatus::fileError;
        result.win32Error = GetLastError();
        return nullptr;
    }
    auto state = std::make_unique<State>();
    const int rc = avformat_open_input(&state->format, native->c_str(), nullptr, nullptr);
    if (rc < 0) {
        // The file can still disappear or become unreadable between the check and this open, so
        // these two errors are mapped to their Windows codes. Other errors mean that the content
        // was not recognised.
        if (rc == AVERROR(ENOENT) || rc == AVERROR(EACCES)) {
            result.status = OpenStatus::fileError;
            result.win32Error = rc == AVERROR(ENOENT) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        } else {
            result.status = OpenStatus::unknownFormat;
        }
        return nullptr;
    }
    result.status = state->prepare();
    // Returning here destroys the State, which frees the half-built parts.
    if (result.status != OpenStatus::ok) return nullptr;
    return std::unique_ptr<Decoder>(new Decoder(std::move(state)));
}

namespace {

// The codec decides first, whatever the container: MP3 data inside a WAV file counts as MPEG. The
// container matters only for PCM, which has its own type in a WAV file and is `kChannelOther`
// elsewhere.
std::uint32_t channelTypeOf(AVCodecID codec, const AVFormatContext* format) {
    switch (codec) {
        case AV_CODEC_ID_MP1:
            return kChannelMpeg1;
        case AV_CODEC_ID_MP2:
            return kChannelMpeg2;
        case AV_CODEC_ID_MP3:
            return kChannelMpeg3;
        case AV_CODEC_ID_WMAV1:
        case AV_CODEC_ID_WMAV2:
        case AV_CODEC_ID_WMAPRO:
        case AV_CODEC_ID_WMALOSSLESS:
        case AV_CODEC_ID_WMAVOICE:
            return kChannelWma;
        default:
            break;
    }
    const char* container = format->iformat ? format->iformat->name : "";
    const AVCodecDescriptor* d = avcodec_descriptor_get(codec);
    if (std::strcmp(container, "wav") == 0 && d && std::strncmp(d->name, "pcm_", 4) == 0)
        return kChannelWavPcm;
    return kChannelOther;
}

}  // namespace

// Fills the header from what the container states and opens no codec. The container named by the
// file's ending is tried first, then a guess over the content.
bool Decoder::probePath(const std::u16string& windowsPath, StreamHeader& header,
                        OpenResult& result) {
    quietLibraries();
    result = {};
    header = {};
    HANDLE h = CreateFileW(windowsPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        result.status = OpenStatus::fileError;
        result.win32Error = GetLastError();
        return false;
    }
    CloseHandle(h);
    const std::optional<std::string> native = fs::toNative(windowsPath);
    if (!native) {
        result.status = OpenStatus::fileError;
        result.win32Error = GetLastError();
        return false;
    }
    // The usual endings name their container, which spares the guess over the file's start; a
    // file that is not what its name says is guessed after all.
    std::string ending;
    const std::size_t dot = native->rfind('.');
    // A dot followed by a slash belongs to a directory and gives no ending: "/a.wav/song" has
    // none, while "/a/Song.MP3" gives "mp3".
    if (dot != std::string::npos && native->find('/', dot) == std::string::npos)
        for (char c : native->substr(dot + 1))
            ending += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const char* named = ending == "mp3"   ? "mp3"
                        : ending == "wma" ? "asf"
                        : ending == "wav" ? "wav"
                                          : nullptr;
    // A file that is not what its name says is guessed over its start after all.
    auto attempt = [&](const AVInputFormat* input) -> bool {
        AVFormatContext* format = nullptr;
        const int rc = avformat_open_input(&format, native->c_str(), input, nullptr);
        if (rc < 0) {
            if (rc == AVERROR(ENOENT) || rc == AVERROR(EACCES)) {
                result.status = OpenStatus::fileError;
                result.win32Error =
                    rc == AVERROR(ENOENT) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
            } else {
                result.status = OpenStatus::unknownFormat;
            }
            return false;
        }
        // The headers of the common containers name the codec, the format and the length; only a
        // stream they leave open is read further.
        const AVStream* audio = nullptr;
        for (unsigned i = 0; i < format->nb_streams && !audio; ++i)
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                audio = format->streams[i];
        // A container that states no length (ASF among them) is timed as the library times it
        // then: the data behind the headers at the streams' bit rate.
        const std::int64_t dataOffset = format->pb ? avio_tell(format->pb) : -1;
        std::int64_t bitRate = format->bit_rate;
        if (bitRate <= 0) {
            // Without an overall bit rate the streams' own rates are added up, and unknown or
            // negative ones count as 0.
            bitRate = 0;
            for (unsigned i = 0; i < format->nb_streams; ++i)
                bitRate += std::max<std::int64_t>(0, format->streams[i]->codecpar->bit_rate);
        }
        const std::int64_t size = format->pb ? avio_size(format->pb) : -1;
        std::int64_t estimated = AV_NOPTS_VALUE;
        // The estimate is in AV_TIME_BASE units, microseconds: 1,600,000 bytes of data at 128,000
        // bits per second give 100,000,000, or 100 seconds. MP3 gets no estimate, so one without a
        // stated length is read further below.
        if (audio && audio->codecpar->codec_id != AV_CODEC_ID_MP3 && bitRate > 0 &&
            dataOffset >= 0 && size > dataOffset)
            estimated = av_rescale(size - dataOffset, 8 * std::int64_t(AV_TIME_BASE), bitRate);
        // Enough is known when the rate, the channels and any one of the three lengths are there.
        // A null stream, meaning that no audio has been found yet, is incomplete.
        auto complete = [&](const AVStream* st) {
            return st && st->codecpar->sample_rate > 0 && st->codecpar->ch_layout.nb_channels > 0 &&
                   ((st->duration != AV_NOPTS_VALUE && st->duration > 0) ||
                    (format->duration != AV_NOPTS_VALUE && format->duration > 0) ||
                    estimated != AV_NOPTS_VALUE);
        };
        if (!complete(audio)) {
            // Read on as the decoder would, short of opening the codec.
            if (avformat_find_stream_info(format, nullptr) < 0) {
                avformat_close_input(&format);
                result.status = OpenStatus::unknownFormat;
                return false;
            }
            const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (index < 0) {
                avformat_close_input(&format);
                result.status = index == AVERROR_DECODER_NOT_FOUND ? OpenStatus::unsupportedStream
                                                                   : OpenStatus::noAudio;
                return false;
            }
            audio = format->streams[index];
            // The library has now worked out its own timing from the packets, so the estimate no
            // longer counts.
            estimated = AV_NOPTS_VALUE;
            if (audio->codecpar->sample_rate <= 0 || audio->codecpar->ch_layout.nb_channels <= 0) {
                avformat_close_input(&format);
                result.status = OpenStatus::unsupportedStream;
                return false;
            }
        }
        // A file whose codec has no decoder is refused here, as openPath() would refuse it,
        // although its header could be read.
        const AVCodec* codec = avcodec_find_decoder(audio->codecpar->codec_id);
        if (!codec) {
            avformat_close_input(&format);
            result.status = OpenStatus::unsupportedStream;
            return false;
        }
        header.channelType = channelTypeOf(audio->codecpar->codec_id, format);
        header.format.sampleRate = static_cast<std::uint32_t>(audio->codecpar->sample_rate);
        header.format.channels = static_cast<std::uint16_t>(audio->codecpar->ch_layout.nb_channels);
        header.format.bitsPerSample = 16;
        const AVRational rate{1, audio->codecpar->sample_rate};
        // The stream's own length comes first, then the container's, then the estimate. A stream
        // length of 2,500 in units of 1/1000 s at 44,100 Hz gives 110,250 frames.
        if (audio->duration != AV_NOPTS_VALUE && audio->duration > 0)
            header.lengthFrames = av_rescale_q(audio->duration, audio->time_base, rate);
        else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            header.lengthFrames =
                av_rescale(format->duration, audio->codecpar->sample_rate, AV_TIME_BASE);
        else if (estimated != AV_NOPTS_VALUE)
            header.lengthFrames = av_rescale(estimated, audio->codecpar->sample_rate, AV_TIME_BASE);
        header.fileBytes = format->pb ? avio_size(format->pb) : -1;
        avformat_close_input(&format);
        result.status = OpenStatus::ok;
        return true;
    };
    // When the library does not have the named container, the guess is the first and only try.
    const AVInputFormat* input = named ? av_find_input_format(named) : nullptr;
    if (input && attempt(input)) return true;
    header = {};
    return attempt(nullptr);
}

// Reads from the caller's stream through the callbacks of State. The container has to be named, as
// nothing is guessed here, and the stream is owned by the State from then on.
std::unique_ptr<Decoder> Decoder::openStream(std::unique_ptr<ByteStream> stream,
                                             const char* formatName, OpenResult& result) {
    quietLibraries();
    result = {};
    const AVInputFormat* input = av_find_input_format(formatName);
    if (!input || !stream) {
        result.status = OpenStatus::unknownFormat;
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->stream = std::move(stream);
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer) return nullptr;
    // The 0 makes the context read-only. Until this call succeeds the buffer belongs to this
    // method and is freed by hand; afterwards the State's destructor frees it through the context.
    state->io = avio_alloc_context(buffer, kIoBuffer, 0, state.get(), &State::readCounted, nullptr,
                                   &State::seekStream);
    if (!state->io) {
        av_free(buffer);
        return nullptr;
    }
    state->format = avformat_alloc_context();
    if (!state->format) return nullptr;
    state->format->pb = state->io;
    // Marks the I/O context as the caller's, so that closing the container does not free it.
    state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&state->format, nullptr, input, nullptr) < 0) {
        // avformat_open_input frees the context on failure.
        result.status = OpenStatus::unknownFormat;
        return nullptr;
    }
    result.status = state->prepare();
    if (result.status != OpenStatus::ok) return nullptr;
    return std::unique_ptr<Decoder>(new Decoder(std::move(state)));
}

// Whole seconds, rounded down: 2.9 seconds give 2. An unknown length gives -1.
std::int64_t Decoder::durationSeconds() const {
    const AVFormatContext* f = state_->format;
    if (!f || f->duration == AV_NOPTS_VALUE || f->duration < 0) return -1;
    return f->duration / AV_TIME_BASE;
}

PcmFormat Decoder::format() const {
    return state_->pcm;
}
// Tells a source that broke off from one that came to its end, since next() returns false for
// both. A successful seek clears it.
bool Decoder::failed() const {
    return state_->failed;
}

// Asks the codec for a frame before reading a packet, because one packet can hold several frames
// and some codecs need several packets for one. It goes on until a frame gives samples, so a block
// returned with true is never empty.
bool Decoder::next(std::vector<std::uint8_t>& block) {
    State& s = *state_;
    block.clear();
    while (!s.finished) {
        const int got = avcodec_receive_frame(s.codec, s.frame);
        if (got == 0) {
            std::int64_t drop = 0;
            if (s.skipTo >= 0) {
                // Seeks land on a packet boundary: cut what lies before the asked frame.
                const AVStream* st = s.format->streams[s.streamIndex];
                const std::int64_t ts = s.frame->best_effort_timestamp;
                if (ts != AV_NOPTS_VALUE) {
                    // Timestamps may not begin at 0, so the stream's start is taken off, just as
                    // seekFrame() adds it.
                    const std::int64_t start =
                        st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
                    const std::int64_t first =
                        av_rescale_q(ts - start, st->time_base,
                                     AVRational{1, static_cast<int>(s.pcm.sampleRate)});
                    // This frame ends at or before the wanted place and is dropped whole. With
                    // `skipTo` 1,000, a frame covering 0 to 960 goes; one covering 0 to 1,152
                    // stays and loses its first 1,000 frames.
                    if (first + s.frame->nb_samples <= s.skipTo) {
                        av_frame_unref(s.frame);
                        continue;
                    }
                    drop = std::max<std::int64_t>(0, s.skipTo - first);
                }
                // Cleared with the first frame that is kept, so the cut happens once per seek. A
                // frame without a timestamp is delivered from its beginning.
                s.skipTo = -1;
            }
            bool any = s.convert(block);
            av_frame_unref(s.frame);
            if (any && drop > 0) {
                // From frames to bytes: 1,000 stereo frames are 4,000. The cut is limited to the
                // block's size, as the conversion may have given fewer samples than the frame
                // held.
                const std::size_t bytes = static_cast<std::size_t>(drop) * s.pcm.channels * 2;
                block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(bytes, block.size())));
                any = !block.empty();
            }
            if (s.failed) {
                s.finished = true;
                return false;
            }
            if (any) return true;
            continue;
        }
        // The codec has handed out its last frame after draining.
        if (got == AVERROR_EOF) {
            s.finished = true;
            break;
        }
        if (got != AVERROR(EAGAIN)) {
            s.failed = s.finished = true;
            break;
        }
        // The codec asks for more input although the end was announced; without this exit the loop
        // would go on reading past the end.
        if (s.draining) {
            s.finished = true;
            break;
        }
        const int read = av_read_frame(s.format, s.packet);
        if (read < 0) {
            if (read != AVERROR_EOF) s.failed = true;
            // The null packet tells the codec that nothing follows. Frames it has held back then
            // come out through the same loop.
            s.draining = true;
            avcodec_send_packet(s.codec, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.streamIndex) {
            // A damaged packet is skipped, as the command-line decoder does.
            avcodec_send_packet(s.codec, s.packet);
        }
        // The packet is released whether or not it belonged to the audio stream, because the codec
        // keeps its own reference to what it needs.
        av_packet_unref(s.packet);
    }
    return false;
}

bool Decoder::seekFrame(std::int64_t frame) {
    State& s = *state_;
    if (!s.format || !s.codec) return false;
    if (frame < 0) frame = 0;
    const AVStream* st = s.format->streams[s.streamIndex];
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // From sample frames to the stream's time unit: frame 44,100 at 44,100 Hz is 1,000 in a base
    // of 1/1000 s, plus the stream's start.
    const std::int64_t ts =
        start +
        av_rescale_q(frame, AVRational{1, static_cast<int>(s.pcm.sampleRate)}, st->time_base);
    // The wanted time is also the upper limit, so the seek lands at or before it; samples before
    // the wanted frame can be cut off later, but missing ones could not be made up. The older call
    // is the fallback for the same direction.
    int rc = avformat_seek_file(s.format, s.streamIndex, INT64_MIN, ts, ts, 0);
    if (rc < 0) rc = av_seek_frame(s.format, s.streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) return false;
    // Drops frames of the old place and takes the codec out of draining, in which it would accept
    // no more packets. The converter goes too and is made again from the next frame.
    avcodec_flush_buffers(s.codec);
    swr_free(&s.swr);
    s.draining = s.finished = s.failed = false;
    s.skipTo = frame;
    return true;
}

// Prefers the stream's own length to the container's, which is in microseconds: 180,000,000 at
// 44,100 Hz gives 7,938,000 frames. When neither is known the result is -1.
std::int64_t Decoder::lengthFrames() const {
    const State& s = *state_;
    const AVStream* st = s.format->streams[s.streamIndex];
    const AVRational rate{1, static_cast<int>(s.pcm.sampleRate)};
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return av_rescale_q(st->duration, st->time_base, rate);
    if (s.format->duration != AV_NOPTS_VALUE && s.format->duration > 0)
        return av_rescale(s.format->duration, s.pcm.sampleRate, AV_TIME_BASE);
    return -1;
}

std::uint32_t Decoder::channelType() const {
    return channelTypeOf(state_->codec->codec_id, state_->format);
}

std::int64_t Decoder::fileBytes() const {
    AVIOContext* pb = state_->format->pb;
    return pb ? avio_size(pb) : -1;
}

// The container's tags come first and the audio stream's after them, so a key found in both
// appears twice. The texts are copied and stay valid after the decoder is gone.
std::vector<std::pair<std::string, std::string>> Decoder::tags() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const AVDictionary* dict : {static_cast<const AVDictionary*>(state_->format->metadata),
                                     static_cast<const AVDictionary*>(
                                         state_->format->streams[state_->streamIndex]->metadata)}) {
        const AVDictionaryEntry* e = nullptr;
        // Passing the previous entry back makes the library go on behind it, until it returns null
        // at the end of the dictionary.
        while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
            out.emplace_back(e->key, e->value);
    }
    return out;
}

}  // namespace talmo::audio
