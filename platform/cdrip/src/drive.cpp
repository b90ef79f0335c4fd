#include <cdio/cdio.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "cdrip/drive.h"
#include "cdrip/reader.h"
#include "cdrip_internal.h"
#include "win/drives.h"
#include "win/utf.h"

namespace talmo::cdrip {

std::u16string driveDescription(char16_t driveLetter) {
    if (driveLetter >= u'a' && driveLetter <= u'z') driveLetter = driveLetter - u'a' + u'A';
    const std::optional<fs::DriveInfo> drive = fs::driveInfo(driveLetter);
    if (!drive || drive->type != DRIVE_CDROM) return {};
    std::string text = drive->vendor;
    if (!drive->product.empty()) text += (text.empty() ? "" : " ") + drive->product;
    if (text.empty()) {
        const std::string& source = !drive->image.empty() ? drive->image : drive->device;
        text = source.substr(source.find_last_of('/') + 1);
    }
    return toUtf16(text);
}

bool isReady(char16_t driveLetter) {
    DWORD error = 0;
    CdIo_t* cdio = detail::openMedium(driveLetter, error);
    if (!cdio) return false;
    cdio_destroy(cdio);
    return true;
}

namespace {

std::mutex g_doorLock;
std::map<char16_t, int> g_doorRequests;

char16_t upperLetter(char16_t letter) {
    return letter >= u'a' && letter <= u'z' ? static_cast<char16_t>(letter - u'a' + u'A') : letter;
}

}  // namespace

int doorRequests(char16_t driveLetter) {
    std::lock_guard<std::mutex> hold(g_doorLock);
    const auto found = g_doorRequests.find(upperLetter(driveLetter));
    return found == g_doorRequests.end() ? 0 : found->second;
}

bool openDoor(char16_t driveLetter) {
    driveLetter = upperLetter(driveLetter);
    {
        std::lock_guard<std::mutex> hold(g_doorLock);
        ++g_doorRequests[driveLetter];
    }
    const std::optional<fs::DriveInfo> drive = fs::driveInfo(driveLetter);
    if (!drive || drive->type != DRIVE_CDROM || !drive->image.empty() || drive->device.empty())
        return false;
    return cdio_eject_media_drive(drive->device.c_str()) == DRIVER_OP_SUCCESS;
}

std::uint32_t cddbId(const Toc& toc) {
    auto digitSum = [](std::int32_t n) {
        std::uint32_t sum = 0;
        for (; n > 0; n /= 10)
            sum += static_cast<std::uint32_t>(n % 10);
        return sum;
    };
    if (toc.tracks.empty()) return 0;
    std::uint32_t n = 0;
    // Times count from the disc's start, two seconds of lead-in before sector 0.
    for (const Track& t : toc.tracks)
        n += digitSum((t.startLsn + 150) / kSectorsPerSecond);
    const std::uint32_t seconds =
        static_cast<std::uint32_t>((toc.leadoutLsn + 150) / kSectorsPerSecond -
                                   (toc.tracks.front().startLsn + 150) / kSectorsPerSecond);
    return ((n % 0xFF) << 24) | (seconds << 8) | static_cast<std::uint32_t>(toc.tracks.size());
}

namespace {

class TrackSource final : public audio::Source {
  public:
    TrackSource(std::unique_ptr<SectorReader> reader, const Track& track)
        : reader_(std::move(reader)), track_(track) {
        reader_->setRange(track_.startLsn, track_.startLsn + track_.sectors - 1);
    }
    audio::PcmFormat format() const override { return {44100, 16, 2}; }
    bool next(std::vector<std::uint8_t>& block) override {
        constexpr int kSectors = 16;
        block.resize(static_cast<std::size_t>(kSectors) * kBytesPerSector);
        std::int32_t bytes = 0;
        const SectorReader::Status status = reader_->read(block.data(), kSectors, bytes, nullptr);
        block.resize(static_cast<std::size_t>(bytes));
        if (status == SectorReader::Status::fault) failed_ = true;
        if (skip_ > 0) {
            const std::size_t cut = std::min<std::size_t>(skip_, block.size());
            block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
            skip_ = 0;
        }
        return !block.empty() && (status == SectorReader::Status::ok || bytes > 0);
    }
    bool failed() const override { return failed_; }
    bool seekFrame(std::int64_t frame) override {
        constexpr int kFramesPerSector = kBytesPerSector / 4;
        frame = std::clamp<std::int64_t>(frame, 0, lengthFrames());
        const std::int32_t sector = static_cast<std::int32_t>(frame / kFramesPerSector);
        if (sector >= track_.sectors) {
            // At the end: an empty range reads nothing.
            reader_->setRange(track_.startLsn + track_.sectors,
                              track_.startLsn + track_.sectors - 1);
            return true;
        }
        skip_ = static_cast<std::size_t>(frame % kFramesPerSector) * 4;
        failed_ = false;
        return reader_->setRange(track_.startLsn + sector, track_.startLsn + track_.sectors - 1);
    }
    std::int64_t lengthFrames() const override {
        return static_cast<std::int64_t>(track_.sectors) * (kBytesPerSector / 4);
    }

  private:
    std::unique_ptr<SectorReader> reader_;
    Track track_;
    std::size_t skip_ = 0;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<audio::Source> openTrack(char16_t driveLetter, int number, DWORD* error) {
    DWORD e = 0;
    std::optional<Toc> toc = readToc(driveLetter, &e);
    std::unique_ptr<audio::Source> out;
    if (toc) {
        auto it = std::find_if(toc->tracks.begin(), toc->tracks.end(),
                               [&](const Track& t) { return t.number == number; });
        if (it == toc->tracks.end()) {
            e = ERROR_INVALID_PARAMETER;
        } else if (!it->audio) {
            e = ERROR_NOT_SUPPORTED;
        } else {
            ReadSettings settings;
            settings.paranoia = 0;
            settings.retries = 1;
            std::unique_ptr<SectorReader> reader = SectorReader::open(driveLetter, settings, &e);
            if (reader) out = std::make_unique<TrackSource>(std::move(reader), *it);
        }
    }
    if (error) *error = e;
    if (e) SetLastError(e);
    return out;
}

}  // namespace talmo::cdrip
