/*
 * Copies CD audio sectors from a drive into a WAV file while the caller polls for progress.
 * WafExtract builds a stream over the sector range and Start launches a thread, where Run pulls
 * blocks through Read, converts them in place and writes them out. Read refills its buffer through
 * Fill, which rereads a block at lower drive speeds when its C2 error bits exceed the limit.
 * Caller and worker share the atomics done_, abort_, progress_ and error_; done_ also signals that
 * the file and stream are free, so WafExtract refuses to start until it is set.
 */
#include "audio_extraction.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "I_CDRClass.h"
#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "system_helpers.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::burn {

namespace {

constexpr std::uint32_t kBlockSectors = 16;
constexpr std::uint32_t kSector = 2352;
// 2352 audio bytes followed by 294 bytes of C2 flags, one bit for each audio byte (294 * 8 =
// 2352).
constexpr std::uint32_t kC2Sector = 2646;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// ---- the stream ----

AccurateCDDAStream::AccurateCDDAStream(I_CDRClass* drive, std::uint32_t start, std::uint32_t count,
                                       std::uint32_t maxC2)
    : drive_(drive), start_(start), total_(count), maxC2_(maxC2) {
    const std::uint32_t features = drive->GetFeatures();
    // A sector has at most 2352 C2 bits, so a limit of 2352 or more could not be exceeded and the
    // larger C2 reads are skipped.
    c2_ = maxC2 < 2352 && (features & CDRF_READC2);
    if (features & CDRF_READCDDA) remaining_ = count;
    buffer_.resize(kBlockSectors * kSector);
}

int AccurateCDDAStream::Open() {
    ended_ = false;
    failed_ = false;
    // Fill may lower the drive's speed, so the speed found here is kept for Close to put back.
    savedSpeed_ = static_cast<std::uint32_t>(drive_->SetReadSpeed(kSpeedCurrent));
    current_ = start_;
    remaining_ = total_;
    buffered_ = 0;
    return 1;
}

void AccurateCDDAStream::Close() {
    drive_->SetReadSpeed(static_cast<int>(savedSpeed_));
    remaining_ = 0;
    buffered_ = 0;
}

std::uint32_t AccurateCDDAStream::GetSize(std::uint32_t* bytes) {
    if (bytes) *bytes = total_ * kSector;
    return total_ / 75;
}

std::uint32_t AccurateCDDAStream::GetDurationMs() {
    // Widened to 64 bits before the multiplication. 100 sectors give 1333 ms, where GetSize
    // returns 1 whole second.
    return static_cast<std::uint32_t>(std::uint64_t(total_) * 1000 / 75);
}

const AudioFormat* AccurateCDDAStream::GetFormat() {
    format_ = {{1411200, 1411200}, 44100, 2, 16, 6000};
    return &format_;
}

bool AccurateCDDAStream::ReadSectors(std::uint32_t start, std::uint32_t n, std::uint32_t& largest) {
    largest = 0;
    if (!c2_) return drive_->ReadCd(start, n, buffer_.data(), 1, kSector, nullptr) == 0;
    std::vector<std::uint8_t> scratch(std::size_t(n) * kC2Sector);
    if (drive_->ReadCd(start, n, scratch.data(), 1, kC2Sector, nullptr) != 0) return false;
    // The audio parts are packed together without their C2 bytes. The result is the worst single
    // sector's bit count, not the sum over the block.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* s = scratch.data() + std::size_t(i) * kC2Sector;
        std::memcpy(buffer_.data() + std::size_t(i) * kSector, s, kSector);
        std::uint32_t bits = 0;
        for (int b = 0; b < 294; ++b)
            bits += static_cast<std::uint32_t>(std::popcount(s[kSector + b]));
        largest = std::max(largest, bits);
    }
    return true;
}

// Overwrites buffer_ from its start, so Read calls it only when buffered_ is 0 and sectors remain.
bool AccurateCDDAStream::Fill() {
    const std::uint32_t n = std::min(kBlockSectors, remaining_);
    std::uint32_t largest = 0;
    if (!ReadSectors(current_, n, largest) && !ReadSectors(current_, n, largest)) return false;
    if (c2_) DebugLog("Max C2 errors %d", static_cast<int>(largest));
    if (c2_ && largest > maxC2_) {
        int value = drive_->SetReadSpeed(kSpeedCurrent);
        int last = value;
        DebugLog("C2 level exceeded");
        // Asks for ever lower speeds until the drive reports a different one, then rereads the
        // block. From 40, requests 39, 38 and so on are passed over while 40 is still reported; a
        // reported 32 triggers the reread. At value 0 the search ends and the last data read is
        // kept, even above the limit.
        while (largest > maxC2_ && value != 0) {
            int reported = last;
            while (--value != 0) {
                reported = drive_->SetReadSpeed(value);
                if (reported != last) break;
            }
            if (reported == last) {
                DebugLog("Could not drop speed");
                continue;
            }
            DebugLog("Speed dropped to %d", reported);
            last = reported;
            if (!ReadSectors(current_, n, largest) && !ReadSectors(current_, n, largest))
                return false;
            DebugLog("Max C2 errors %d", static_cast<int>(largest));
        }
    }
    // The position moves only after a successful read, so on failure current_ still names the
    // first sector of the failed block.
    remaining_ -= n;
    buffered_ = n * kSector;
    current_ += n;
    return true;
}

std::uint32_t AccurateCDDAStream::Read(void* buffer, std::uint32_t length) {
    if (ended_) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t copied = 0;
    for (;;) {
        if (copied == length || (remaining_ == 0 && buffered_ == 0)) return copied;
        if (buffered_) {
            // Requests need not match blocks: of 37632 buffered bytes a 32768-byte read leaves
            // 4864, which move to the front and begin the next read.
            std::uint32_t n = std::min(length - copied, buffered_);
            std::memcpy(out + copied, buffer_.data(), n);
            std::memmove(buffer_.data(), buffer_.data() + n, buffered_ - n);
            buffered_ -= n;
            copied += n;
        } else if (!Fill()) {
            // Unreadable twice: the stream ends here, and says so.
            ended_ = true;
            failed_ = true;
            DebugLog("AccurateCDDAStream: read failed at %lu",
                     static_cast<unsigned long>(current_));
            return copied;
        }
    }
}

// ---- the WAV file ----

WavAudioFormatter::WavAudioFormatter(std::uint32_t sampleRate, std::uint32_t channels,
                                     std::uint32_t bits)
    : rate_(sampleRate), channels_(channels), bits_(bits) {}

// The worker holds a raw pointer to this object, so destruction has to wait for it to finish.
WavAudioFormatter::~WavAudioFormatter() {
    Abort();
}

// Returns as soon as the worker is launched; the stream is only borrowed and must outlive the run.
int WavAudioFormatter::Start(const char* path, I_RawAudioStream* stream) {
    file_ = _wfopen(talmo::toUtf16(path).c_str(), u"wb+");
    if (!file_) return 0;
    stream_ = stream;
    // Reset before the thread starts: clearing done_ afterwards could erase the 1 set by a quick
    // worker and leave Abort waiting forever.
    done_ = 0;
    abort_ = 0;
    error_ = 0;
    progress_ = 0;
    if (!StartThread(Worker, this)) {
        std::fclose(file_);
        file_ = nullptr;
        // No worker exists to set this, and the destructor's Abort would otherwise never return.
        done_ = 1;
        return 0;
    }
    return 1;
}

void WavAudioFormatter::GetStatus(std::uint32_t* progress, std::uint32_t* done,
                                  std::uint32_t* error) {
    if (progress) *progress = progress_;
    if (done) *done = done_;
    if (error) *error = error_;
}

// Run checks the flag between blocks, so the wait can last as long as one Read. With no run active
// done_ is already 1 and this returns at once.
void WavAudioFormatter::Abort() {
    abort_ = 1;
    while (!done_)
        SleepMs(10);
}

void WavAudioFormatter::Worker(void* self) {
    static_cast<WavAudioFormatter*>(self)->Run();
}

// Run calls this twice: first with 0 to reserve the 44 bytes ahead of the samples, then with the
// real size once it is known.
void WavAudioFormatter::WriteHeader(std::uint32_t dataBytes) {
    std::uint8_t h[44];
    const std::uint32_t align = channels_ * (bits_ / 8);
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte prefix: 44 - 8 = 36 header bytes plus the data.
    PutLe32(h + 4, dataBytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);
    PutLe16(h + 22, channels_);
    PutLe32(h + 24, rate_);
    PutLe32(h + 28, align * rate_);
    PutLe16(h + 32, align);
    PutLe16(h + 34, bits_);
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, dataBytes);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
}

// Works in place, front to back, since no step's output outgrows its input. For 22050 Hz, mono, 8
// bits, 32768 bytes are 8192 frames, then 4096 after decimation, and 4096 bytes are returned.
std::uint32_t WavAudioFormatter::Convert(std::uint8_t* d, std::uint32_t bytes) const {
    std::uint32_t frames = bytes / 4;
    // Decimation: every second frame for 22 050 Hz, twice for 11 025 Hz.
    for (int pass = rate_ == 11025 ? 2 : rate_ == 22050 ? 1 : 0; pass > 0; --pass) {
        std::uint32_t kept = 0;
        for (std::uint32_t f = 0; f < frames; f += 2, ++kept)
            std::memmove(d + kept * 4, d + f * 4, 4);
        frames = kept;
    }
    std::uint32_t samples = frames * 2, width = 2;
    if (channels_ < 2) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            std::int16_t l, r;
            std::memcpy(&l, d + f * 4, 2);
            std::memcpy(&r, d + f * 4 + 2, 2);
            // The sum is formed as int, so 30000 + 20000 does not overflow before it is halved.
            auto m = static_cast<std::int16_t>((l + r) / 2);
            std::memcpy(d + f * 2, &m, 2);
        }
        samples = frames;
    }
    if (bits_ < 16) {
        for (std::uint32_t i = 0; i < samples; ++i) {
            std::int16_t s;
            std::memcpy(&s, d + i * 2, 2);
            // 8-bit WAV samples are unsigned: -32768 becomes 0, 0 becomes 128 and 32767 becomes
            // 255.
            d[i] = static_cast<std::uint8_t>((s + 32768) / 256);
        }
        width = 1;
    }
    return samples * width;
}

void WavAudioFormatter::Run() {
    stream_->Open();
    std::uint32_t expected = 0;
    stream_->GetSize(&expected);
    // Keeps the percentage below from dividing by zero.
    if (expected == 0) expected = 1;
    WriteHeader(0);
    std::vector<std::uint8_t> block(32768);
    std::uint64_t total = 0;
    std::uint32_t dataBytes = 0;
    while (!abort_) {
        std::uint32_t got = stream_->Read(block.data(), static_cast<std::uint32_t>(block.size()));
        if (!got) break;
        total += got;
        // Measured in source bytes, before conversion shrinks them: 32768 of 235200 bytes show as
        // 13.
        progress_ = static_cast<std::uint32_t>(total * 100 / expected);
        std::uint32_t n = Convert(block.data(), got);
        std::fwrite(block.data(), 1, n, file_);
        dataBytes += n;
    }
    // A stream that ended on unreadable sectors leaves a valid, shorter file and says so.
    auto* accurate = dynamic_cast<AccurateCDDAStream*>(stream_);
    if (accurate && accurate->Failed()) error_ = 1;
    WriteHeader(dataBytes);
    std::fclose(file_);
    file_ = nullptr;
    stream_->Close();
    // Must stay last: once it is set, another thread may delete this object and the stream.
    done_ = 1;
}

// ---- the table ----

struct WafHandle {
    WavAudioFormatter* formatter = nullptr;
    AccurateCDDAStream* stream = nullptr;
};

namespace {

WafHandle* WafCreate(std::uint32_t rate, std::uint32_t channels, std::uint32_t bits) {
    // Convert reaches only these rates, by halving 44100 Hz zero, one or two times.
    if ((rate != 44100 && rate != 22050 && rate != 11025) || (channels != 1 && channels != 2) ||
        (bits != 8 && bits != 16))
        return nullptr;
    auto* h = new WafHandle;
    h->formatter = new WavAudioFormatter(rate, channels, bits);
    return h;
}

void WafDestroy(WafHandle* h) {
    if (!h) return;
    // The formatter goes first, because its destructor stops the worker that may still be reading
    // the stream.
    delete h->formatter;
    delete h->stream;
    delete h;
}

int WafExtract(WafHandle* h, I_CDRClass* drive, const char* path, std::uint32_t start,
               std::uint32_t count, std::uint32_t maxC2) {
    // The running worker still reads the current stream: nothing changes until it is done.
    if (!h || !drive || !path || h->formatter->Running()) return 0;
    delete h->stream;
    h->stream = new AccurateCDDAStream(drive, start, count, maxC2);
    return h->formatter->Start(path, h->stream);
}

void WafGetStatus(WafHandle* h, std::uint32_t* progress, std::uint32_t* done,
                  std::uint32_t* error) {
    if (h) h->formatter->GetStatus(progress, done, error);
}

void WafAbort(WafHandle* h) {
    if (h) h->formatter->Abort();
}

}  // namespace

WafTable* WafInstance() {
    static WafTable table{{100, 100}, WafCreate, WafDestroy, WafExtract, WafGetStatus, WafAbort};
    return &table;
}

}  // namespace talmo::burn
