// The raw path of the session-at-once calls: every sector of the lead-in, the program area and
// the lead-out made here, with its P-Q (type 1) or P-W (type 3) sub-channel.
#include <cstring>
#include <vector>

#include "cdr_qsheet.h"
#include "debug_log.h"
#include "drive_flags.h"
#include "mmc_class.h"
#include "raw_formatter.h"
#include "system_helpers.h"
#include "write_queue.h"

namespace talmo::burn {

namespace {

constexpr std::uint32_t kRawBatch = 16;
constexpr std::uint32_t kRaw = 2368;
constexpr std::int32_t kLeadOutSectors = 6750;

}  // namespace

int MmcClass::WriteRawBatch(std::int32_t address, std::uint32_t count, const std::uint8_t* slots,
                            const RawQFormatter* formatter) {
    if (rawType_ != 3) return Write(static_cast<std::uint32_t>(address), count, kRaw, slots);
    std::vector<std::uint8_t> out(std::size_t(count) * 2448);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* in = slots + std::size_t(i) * kRaw;
        std::uint8_t* o = out.data() + std::size_t(i) * 2448;
        std::memcpy(o, in, 2352);
        std::uint8_t q[12];
        std::memcpy(q, in + 2352, 10);
        RawQFormatter::PutQCrc(q);
        std::uint8_t* sub = o + 2352;
        const std::uint8_t p = in[2352 + 15] ? 0x80 : 0x00;
        for (int b = 0; b < 96; ++b)
            sub[b] = static_cast<std::uint8_t>(p | (((q[b >> 3] >> (7 - (b & 7))) & 1) << 6));
        const std::int32_t at = address + static_cast<std::int32_t>(i);
        if (formatter && at < 0) formatter->AddCdTextBits(at, sub);
    }
    return Write(static_cast<std::uint32_t>(address), count, 2448, out.data());
}

void MmcClass::DoRAWWrite() {
    const int open = sheet_->GetOpenState(), type = sheet_->GetSessionType();
    // The type the drive accepted when the raw path was chosen, unless the drive database asks
    // for P-W first.
    int raw = rawType_ ? rawType_ : 1;
    if (quirks_ & MMCF_WRITERAW3) {
        if (SetRAWWriteMode(saoOptions_, open, type, 3)) {
            raw = 3;
        } else {
            errorRecorded_ = 0;
            if (!SetRAWWriteMode(saoOptions_, open, type, 1)) return;
            raw = 1;
        }
    }
    rawType_ = raw;
    DebugLog(raw == 1 ? "USING P and Q only RAW WRITE MODE"
                      : "USING P-W (ALL SUBCODE//CDTEXT) RAW WRITE MODE");
    std::uint8_t disc[36];
    if (ReadDiscInfo(disc) != 0) {
        SetError("Error reading disc information.", nullptr);
        return;
    }
    const std::int32_t leadIn = MsfToLba(disc[17], disc[18], disc[19]);
    DebugLog("DoRAWWrite: Waiting for queue to fill");
    while (!queue_->IsFull() && !finishRequested_)
        queue_->WaitChange(10);

    RawQFormatter f;
    f.SetupFromCueSheet(leadIn, sheet_);
    std::vector<std::uint8_t> slots(kRawBatch * kRaw);

    // Lead-in: zero main data with the table of contents in Q (and CD-TEXT in R-W).
    for (std::int32_t a = leadIn; a < -150;) {
        auto n = static_cast<std::uint32_t>(std::min<std::int32_t>(kRawBatch, -150 - a));
        std::memset(slots.data(), 0, slots.size());
        for (std::uint32_t i = 0; i < n; ++i)
            f.MakeQ(a + static_cast<std::int32_t>(i), slots.data() + std::size_t(i) * kRaw + 2352);
        if (!WriteRawBatch(a, n, slots.data(), &f)) break;
        a += static_cast<std::int32_t>(n);
    }

    // Program area: the queued sectors, made raw at the address each was queued with.
    std::int32_t running = -150;
    bool done = ErrorRecorded();
    while (!done) {
        std::uint32_t n = 0;
        while (n < kRawBatch) {
            QueueEntry* e = queue_->PeekSector();
            if (!e) {
                if (finishRequested_ && !(e = queue_->PeekSector())) {
                    done = true;
                    break;
                }
                if (!e) {
                    if (n) break;  // write what is gathered
                    queue_->WaitChange(10);
                    continue;
                }
            }
            f.FormatRawSector(static_cast<std::int32_t>(e->address), static_cast<int>(e->dataType),
                              e->data, slots.data() + std::size_t(n) * kRaw);
            queue_->ReleaseSector(e);
            ++n;
        }
        if (!n) continue;
        if (!WriteRawBatch(running, n, slots.data(), nullptr)) {
            DebugLog("DoRAWWrite: Aborted write failure");
            break;
        }
        running += static_cast<std::int32_t>(n);
    }
    if (!ErrorRecorded() && running < f.LeadOutStart())
        SetError("Write aborted: the session's sectors ended early.", nullptr);

    // Lead-out: 90 seconds of zeros with their Q, stopping once an error is recorded.
    for (std::int32_t k = 0; k < kLeadOutSectors && !ErrorRecorded();) {
        auto n = static_cast<std::uint32_t>(std::min<std::int32_t>(kRawBatch, kLeadOutSectors - k));
        std::memset(slots.data(), 0, slots.size());
        const std::int32_t a = f.LeadOutStart() + k;
        for (std::uint32_t i = 0; i < n; ++i)
            f.MakeQ(a + static_cast<std::int32_t>(i), slots.data() + std::size_t(i) * kRaw + 2352);
        WriteRawBatch(a, n, slots.data(), &f);
        k += static_cast<std::int32_t>(n);
    }
    if (!Flush()) DebugLog("DoRAWWrite: Aborted flush failure");
    DebugLog("DoRAWWrite: Finished");
}

}  // namespace talmo::burn
