// Raw formatting throughput: FormatRawSector of mode 1 and mode 2 form 1 sectors plus the P-W
// sub-channel a type-3 batch adds (Q CRC, P and Q bits interleaved), in MB/s of 2352-byte
// sectors, against a memcpy of the same sectors, on one core in one run. Goal: at least 170 MB/s
// (20 x a 48x drive).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdr_qsheet.h"
#include "raw_formatter.h"

using talmo::burn::QSheet;
using talmo::burn::RawQFormatter;

namespace {

constexpr int kSectors = 20000;

double Seconds(const std::chrono::steady_clock::time_point& from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// What WriteRawBatch does to each slot for a type-3 write.
void PwSubChannel(const std::uint8_t* slot, std::uint8_t* out) {
    std::uint8_t q[12];
    std::memcpy(q, slot + 2352, 10);
    RawQFormatter::PutQCrc(q);
    const std::uint8_t p = slot[2352 + 15] ? 0x80 : 0;
    for (int b = 0; b < 96; ++b)
        out[b] = static_cast<std::uint8_t>(p | (((q[b >> 3] >> (7 - (b & 7))) & 1) << 6));
}

}  // namespace

int main() {
    QSheet sheet;
    sheet.Add(2, 2, 1, 0, -150);
    sheet.Add(2, 2, 1, 1, 0);
    sheet.Add(3, 0, 0, 0, kSectors);
    RawQFormatter f;
    f.SetupFromCueSheet(-11634, &sheet);
    std::vector<std::uint8_t> in(std::size_t(kSectors) * 2448), out(std::size_t(kSectors) * 2448);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(i * 31 + i / 2352);
    const double mb = kSectors * 2352 / 1e6;
    for (int type : {2, 4}) {
        double best = 1e9, copy = 1e9;
        for (int round = 0; round < 5; ++round) {
            auto t0 = std::chrono::steady_clock::now();
            for (int s = 0; s < kSectors; ++s) {
                std::uint8_t* o = out.data() + std::size_t(s) * 2448;
                f.FormatRawSector(s, type, in.data() + std::size_t(s) * 2448, o);
                std::uint8_t sub[96];
                PwSubChannel(o, sub);
                std::memcpy(o + 2352, sub, 96);
            }
            best = std::min(best, Seconds(t0));
            t0 = std::chrono::steady_clock::now();
            for (int s = 0; s < kSectors; ++s)
                std::memcpy(out.data() + std::size_t(s) * 2448, in.data() + std::size_t(s) * 2448,
                            2352);
            copy = std::min(copy, Seconds(t0));
        }
        std::printf("%s: %.0f MB/s (goal 170)   memcpy: %.0f MB/s   ratio %.3f\n",
                    type == 2 ? "mode 1" : "mode 2 form 1", mb / best, mb / copy, copy / best);
    }
    return out[12345] == 0x5A ? 1 : 0;  // keeps the work from being optimised away
}
