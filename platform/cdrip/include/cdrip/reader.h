// Audio sectors of a CD-ROM drive's disc (its device or its CUE/BIN image) through
// libcdio-paranoia: a sector range read in chunks, with a paranoia mode and a retry count, a
// cancel flag looked at between sectors, and a read fault instead of data that could not be read.
#pragma once

#include <cstdint>
#include <memory>

#include "win/base.h"

namespace talmo::cdrip {

struct ReadSettings {
    int paranoia = 2;  // 0 off, 1 overlap only, 2 full
    int retries = 20;
};

class SectorReader {
  public:
    enum class Status { ok, end, fault, cancelled };

    // The medium of a CD-ROM drive letter; null with the Win32 error (ERROR_INVALID_DRIVE,
    // ERROR_NOT_READY).
    static std::unique_ptr<SectorReader> open(char16_t driveLetter, const ReadSettings& settings,
                                              DWORD* error = nullptr);
    ~SectorReader();
    SectorReader(const SectorReader&) = delete;
    SectorReader& operator=(const SectorReader&) = delete;

    // The inclusive range of sectors (LSNs) to read next; false when it is empty or not on the
    // disc.
    bool setRange(std::int32_t first, std::int32_t last);
    // Up to `maxSectors` sectors of the range (2352 bytes each) into `buffer`; `bytes` receives
    // what was delivered. `end` when the range is exhausted (nothing delivered), `fault` when a
    // sector could not be read (the bytes before it are delivered), `cancelled` when `*cancel`
    // became non-zero between sectors.
    Status read(std::uint8_t* buffer, int maxSectors, std::int32_t& bytes,
                const std::int32_t* cancel);
    // Share of the range delivered, 0 to 100.
    int percent() const;

  private:
    struct State;
    explicit SectorReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace talmo::cdrip
