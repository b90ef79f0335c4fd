#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <mutex>

#include "cdrip/disc.h"
#include "cdrip_internal.h"
#include "win/drives.h"

namespace talmo::cdrip {

namespace detail {

namespace {

// libcdio reports damaged images and missing drives through its log; our callers get the error
// from the result instead.
void quietLog(cdio_log_level_t, const char*) {}

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        cdio_log_set_handler(&quietLog);
        cdio_init();
    });
}

}  // namespace

CdIo_t* openMedium(char16_t driveLetter, DWORD& error) {
    initialise();
    if (driveLetter >= u'a' && driveLetter <= u'z') driveLetter = driveLetter - u'a' + u'A';
    std::optional<fs::DriveInfo> drive = fs::driveInfo(driveLetter);
    if (!drive || drive->type != DRIVE_CDROM) {
        error = ERROR_INVALID_DRIVE;
        return nullptr;
    }
    const std::string& source = !drive->image.empty() ? drive->image : drive->device;
    if (!drive->media || source.empty()) {
        error = ERROR_NOT_READY;
        return nullptr;
    }
    CdIo_t* cdio = cdio_open(source.c_str(), DRIVER_UNKNOWN);
    if (!cdio) {
        error = ERROR_NOT_READY;
        return nullptr;
    }
    error = 0;
    return cdio;
}

}  // namespace detail

std::vector<Track> Toc::audioTracks() const {
    std::vector<Track> out;
    for (const Track& t : tracks)
        if (t.audio) out.push_back(t);
    return out;
}

std::optional<Toc> readToc(char16_t driveLetter, DWORD* error) {
    DWORD e = 0;
    CdIo_t* cdio = detail::openMedium(driveLetter, e);
    std::optional<Toc> toc;
    if (cdio) {
        track_t first = cdio_get_first_track_num(cdio);
        track_t count = cdio_get_num_tracks(cdio);
        lsn_t leadout = cdio_get_track_lsn(cdio, CDIO_CDROM_LEADOUT_TRACK);
        if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0 ||
            leadout == CDIO_INVALID_LSN) {
            e = ERROR_READ_FAULT;
        } else {
            toc.emplace();
            toc->leadoutLsn = leadout;
            for (track_t i = first; i < first + count && i <= 99; ++i) {
                Track t;
                t.number = i;
                t.audio = cdio_get_track_format(cdio, i) == TRACK_FORMAT_AUDIO;
                t.startLsn = cdio_get_track_lsn(cdio, i);
                lsn_t next = i + 1 < first + count ? cdio_get_track_lsn(cdio, i + 1) : leadout;
                // No track starts before the disc's first sector (a sheet without its index
                // gives one at -150).
                if (t.startLsn == CDIO_INVALID_LSN || t.startLsn < 0 || next == CDIO_INVALID_LSN ||
                    next < t.startLsn) {
                    toc.reset();
                    e = ERROR_READ_FAULT;
                    break;
                }
                t.sectors = next - t.startLsn;
                toc->tracks.push_back(t);
            }
        }
        cdio_destroy(cdio);
    }
    if (error) *error = e;
    if (e) SetLastError(e);
    return toc;
}

std::vector<char16_t> cdromLetters() {
    std::vector<char16_t> out;
    for (const fs::DriveInfo& d : fs::drives())
        if (d.type == DRIVE_CDROM) out.push_back(d.letter);
    return out;
}

}  // namespace talmo::cdrip
