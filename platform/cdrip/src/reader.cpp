#include "cdrip/reader.h"

#include <cdio/cdio.h>
#include <cdio/paranoia/cdda.h>
#include <cdio/paranoia/paranoia.h>

#include <atomic>
#include <cstring>

#include "cdrip/disc.h"
#include "cdrip_internal.h"

namespace talmo::cdrip {

namespace {

// Paranoia reports read errors through a callback without a user argument: the reading thread
// points it at its own flag.
thread_local bool* t_fault = nullptr;

void callback(long, paranoia_cb_mode_t mode) {
    if (t_fault && (mode == PARANOIA_CB_READERR || mode == PARANOIA_CB_SKIP)) *t_fault = true;
}

int modeOf(int paranoia) {
    switch (paranoia) {
        case 0:
            return PARANOIA_MODE_DISABLE;
        case 1:
            return PARANOIA_MODE_OVERLAP;
        default:
            return PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP;
    }
}

}  // namespace

struct SectorReader::State {
    CdIo_t* cdio = nullptr;
    cdrom_drive_t* drive = nullptr;
    cdrom_paranoia_t* paranoia = nullptr;
    ReadSettings settings;
    std::int32_t leadout = 0;
    std::int32_t first = 0, last = -1, next = 0;

    ~State() {
        if (paranoia) cdio_paranoia_free(paranoia);
        if (drive) cdio_cddap_close_no_free_cdio(drive);
        if (cdio) cdio_destroy(cdio);
    }
};

SectorReader::SectorReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
SectorReader::~SectorReader() = default;

std::unique_ptr<SectorReader> SectorReader::open(char16_t driveLetter, const ReadSettings& settings,
                                                 DWORD* error) {
    DWORD e = 0;
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->cdio = detail::openMedium(driveLetter, e);
    if (!state->cdio) {
        if (error) *error = e;
        return nullptr;
    }
    state->leadout = cdio_get_track_lsn(state->cdio, CDIO_CDROM_LEADOUT_TRACK);
    state->drive = cdio_cddap_identify_cdio(state->cdio, CDDA_MESSAGE_FORGETIT, nullptr);
    if (!state->drive || cdio_cddap_open(state->drive) != 0 || state->leadout <= 0) {
        if (error) *error = ERROR_NOT_READY;
        return nullptr;
    }
    state->paranoia = cdio_paranoia_init(state->drive);
    if (!state->paranoia) {
        if (error) *error = ERROR_NOT_READY;
        return nullptr;
    }
    cdio_paranoia_modeset(state->paranoia, modeOf(settings.paranoia));
    if (error) *error = 0;
    return std::unique_ptr<SectorReader>(new SectorReader(std::move(state)));
}

bool SectorReader::setRange(std::int32_t first, std::int32_t last) {
    State& s = *state_;
    if (first < 0 || last < first || last >= s.leadout) return false;
    s.first = first;
    s.last = last;
    s.next = first;
    cdio_paranoia_seek(s.paranoia, first, SEEK_SET);
    return true;
}

SectorReader::Status SectorReader::read(std::uint8_t* buffer, int maxSectors, std::int32_t& bytes,
                                        const std::int32_t* cancel) {
    State& s = *state_;
    bytes = 0;
    if (s.next > s.last) return Status::end;
    bool fault = false;
    t_fault = &fault;
    Status status = Status::ok;
    for (int i = 0; i < maxSectors && s.next <= s.last; ++i) {
        if (cancel && std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(cancel)).load()) {
            status = Status::cancelled;
            break;
        }
        const std::int16_t* sector =
            cdio_paranoia_read_limited(s.paranoia, &callback, s.settings.retries);
        if (!sector || fault) {
            status = Status::fault;
            break;
        }
        std::memcpy(buffer + bytes, sector, CDIO_CD_FRAMESIZE_RAW);
        bytes += CDIO_CD_FRAMESIZE_RAW;
        ++s.next;
    }
    t_fault = nullptr;
    return status;
}

int SectorReader::percent() const {
    const State& s = *state_;
    const std::int64_t total = std::int64_t(s.last) - s.first + 1;
    if (total <= 0) return 100;
    return static_cast<int>((std::int64_t(s.next) - s.first) * 100 / total);
}

}  // namespace talmo::cdrip
