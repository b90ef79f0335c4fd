// SCSI commands to the device behind a volume: SG_IO on the whole disk, or what the kernel and
// the drive table already know of the disk when the node may not be opened.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "handles.h"
#include "internal.h"
#include "win/ioctl.h"

namespace talmo::fs {

namespace {

// Guards g_transport, which setScsiTransport may replace on one thread while scsiToDrive reads it
// on another. It is held for the copy, not for the command.
std::mutex g_transportMutex;
ScsiTransport g_transport;

// INQUIRY identity fields have a fixed width, so a text is cut or filled up with blanks: "ATA" at
// width 8 becomes "ATA" and five blanks.
std::string padded(const std::string& s, std::size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

// False means the file did not open; an empty file gives true and an empty out. The file is read
// to its end and cut afterwards, so limit bounds the result, not the reading.
bool readBytes(const std::string& path, std::string& out, std::size_t limit) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (out.size() > limit) out.resize(limit);
    return true;
}

// A file that does not open and an empty first line both give "", so callers test for empty text.
// Without a newline, find returns npos and substr keeps the whole text.
std::string firstLine(const std::string& path) {
    std::string text;
    if (!readBytes(path, text, 256)) return {};
    return text.substr(0, text.find('\n'));
}

// Where an identity came from helps when a player is not recognised, but is no news otherwise:
// it goes to the trace file (TALMO_TRACE) only.
void logSource(const DriveInfo& d, const std::string& source) {
    const char* trace = std::getenv("TALMO_TRACE");
    if (!trace || !*trace) return;
    if (FILE* f = std::fopen(trace, "a")) {
        std::fprintf(f, "talmo: drive %c: SCSI identity from %s\n", static_cast<char>(d.letter),
                     source.c_str());
        std::fclose(f);
    }
}

// The sysfs folder of the whole disk that holds the volume's block device, or "".
std::string wholeDiskSysfs(const std::string& device) {
    // sysfs names a block device by the last part of its node, so /dev/sda1 gives sda1. realpath
    // then follows the class link to the device's real folder, where a partition sits below its
    // disk.
    const std::string kname = device.substr(device.rfind('/') + 1);
    char real[PATH_MAX];
    if (kname.empty() || !realpath(("/sys/class/block/" + kname).c_str(), real)) return {};
    std::string dir = real;
    struct stat st;
    // A partition's folder has a file named partition, a whole disk's has none. For
    // .../block/sda/sda1 the last name is dropped, which leaves .../block/sda.
    if (stat((dir + "/partition").c_str(), &st) == 0) dir = dir.substr(0, dir.rfind('/'));
    return dir;
}

// Standard INQUIRY data made from identity texts (vendor 8, product 16, revision 4, serial 20).
std::vector<std::uint8_t> inquiryFromTexts(const DriveInfo& d, const std::string& vendor,
                                           const std::string& product, const std::string& revision,
                                           const std::string& serial) {
    // The revision ends at byte 35 and the serial takes bytes 36 to 55, which makes 56 in all.
    std::vector<std::uint8_t> data(56, 0);
    // Device type 0x05 is a CD/DVD drive and 0x00 a disk; in the next byte, 0x80 is the
    // removable-medium bit.
    data[0] = d.type == DRIVE_CDROM ? 0x05 : 0x00;
    data[1] = (d.type == DRIVE_REMOVABLE || d.type == DRIVE_CDROM) ? 0x80 : 0x00;
    data[2] = 0x05;
    data[3] = 0x02;
    // Additional length counts the bytes after byte 4: 56 - 5 = 51.
    data[4] = static_cast<std::uint8_t>(data.size() - 5);
    auto put = [&](std::size_t at, const std::string& s, std::size_t n) {
        const std::string p = padded(s, n);
        std::memcpy(&data[at], p.data(), n);
    };
    put(8, vendor, 8);
    put(16, product, 16);
    put(32, revision, 4);
    put(36, serial, 20);
    return data;
}

// Cuts the data to the smaller of the caller's buffer and the allocation length in CDB byte 4, and
// reports success. With transferLength 96 and byte 4 at 36, 56 bytes shrink to 36. A CDB of fewer
// than five bytes gets no data.
void finishInquiry(const ScsiCommand& c, std::vector<std::uint8_t> data, ScsiAnswer& a) {
    const std::size_t asked =
        std::min<std::size_t>(c.transferLength, c.cdb.size() > 4 ? c.cdb[4] : 0);
    if (data.size() > asked) data.resize(asked);
    a.completed = true;
    a.status = 0;
    a.data = std::move(data);
}

// INQUIRY answered from sysfs: the kernel's copy of the standard INQUIRY data, else the texts.
bool inquiryFromSysfs(const DriveInfo& d, const std::string& disk, const ScsiCommand& c,
                      ScsiAnswer& a) {
    std::string raw;
    // A copy shorter than the 36 standard bytes is not used; the text files are tried instead.
    if (readBytes(disk + "/device/inquiry", raw, 256) && raw.size() >= 36) {
        logSource(d, "sysfs " + disk + "/device/inquiry");
        finishInquiry(c, std::vector<std::uint8_t>(raw.begin(), raw.end()), a);
        return true;
    }
    const std::string vendor = firstLine(disk + "/device/vendor");
    const std::string model = firstLine(disk + "/device/model");
    // Either text alone is enough for an answer. With neither, sendSgIo goes on to report the
    // refused open.
    if (vendor.empty() && model.empty()) return false;
    logSource(d, "sysfs " + disk + "/device/vendor, model and rev");
    finishInquiry(c, inquiryFromTexts(d, vendor, model, firstLine(disk + "/device/rev"), ""), a);
    return true;
}

// TRUE means that the ioctl went through, not that the command succeeded: callers must still look
// at completed and status. When the node may not be opened, INQUIRY (0x12) can still be answered
// from sysfs, while other commands fail with ERROR_ACCESS_DENIED.
BOOL sendSgIo(const DriveInfo& d, const ScsiCommand& c, ScsiAnswer& a) {
    const std::string disk = wholeDiskSysfs(d.device);
    if (disk.empty()) return detail::fail(ERROR_INVALID_FUNCTION);
    const std::string node = "/dev/" + disk.substr(disk.rfind('/') + 1);
    // O_NONBLOCK lets an optical drive be opened with no medium in it.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the sysfs attempt opens files and may change errno before it is
        // mapped below.
        const int err = errno;
        if ((err == EACCES || err == EPERM) && !c.cdb.empty() && c.cdb[0] == 0x12 &&
            inquiryFromSysfs(d, disk, c, a))
            return TRUE;
        return detail::fail(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                                                          : ERROR_FILE_NOT_FOUND);
    }
    // io keeps raw pointers into these vectors, so they must not be resized until the ioctl has
    // returned.
    std::vector<std::uint8_t> data(c.transferLength), sense(c.senseLength);
    std::vector<std::uint8_t> cdb = c.cdb;
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = c.transferLength ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.cmd_len = static_cast<unsigned char>(cdb.size());
    io.cmdp = cdb.data();
    io.mx_sb_len = c.senseLength;
    io.sbp = sense.empty() ? nullptr : sense.data();
    io.dxfer_len = c.transferLength;
    io.dxferp = data.empty() ? nullptr : data.data();
    io.timeout = c.timeoutSeconds * 1000u;
    const int rc = ::ioctl(fd, SG_IO, &io);
    const int err = errno;
    ::close(fd);
    if (rc < 0) return detail::fail(err == ENOTTY ? ERROR_INVALID_FUNCTION : ERROR_GEN_FAILURE);
    logSource(d, "SG_IO on " + node);
    // resid is the part of the buffer left unfilled: 96 asked with resid 60 gives 36 bytes. The
    // clamp keeps an odd resid from producing a negative or oversized length.
    const int received = std::clamp(static_cast<int>(c.transferLength) - io.resid, 0,
                                    static_cast<int>(c.transferLength));
    data.resize(static_cast<std::size_t>(received));
    sense.resize(std::min<std::size_t>(io.sb_len_wr, sense.size()));
    a.completed = io.host_status == 0;
    // A transport or driver fault (other than "sense data follow") counts as a failed command.
    a.status = (io.host_status || (io.driver_status & ~0x08)) ? 0xFF : io.status;
    a.data = std::move(data);
    a.sense = std::move(sense);
    return TRUE;
}

}  // namespace

namespace detail {

// An installed transport answers first, then the real device unless the drive is a test one, and
// last the drive table, which can answer INQUIRY alone. The length check must stay ahead of these,
// since later code reads cdb[0].
BOOL scsiToDrive(const DriveInfo& d, const ScsiCommand& c, ScsiAnswer& a) {
    a = ScsiAnswer{};
    if (c.cdb.empty() || c.cdb.size() > 16) return fail(ERROR_INVALID_PARAMETER);
    ScsiTransport transport;
    {
        std::lock_guard lock(g_transportMutex);
        // The transport is called on this copy with the lock released, so a slow command blocks no
        // other thread and a transport may itself call setScsiTransport.
        transport = g_transport;
    }
    if (transport) {
        if (!transport(d, c, a)) return FALSE;
        // A transport may hand back more than was asked for; the excess is dropped so that callers
        // can rely on their own lengths.
        if (a.data.size() > c.transferLength) a.data.resize(c.transferLength);
        if (a.sense.size() > c.senseLength) a.sense.resize(c.senseLength);
        return TRUE;
    }
    if (!d.device.empty() && !d.test) return sendSgIo(d, c, a);
    if (c.cdb[0] != 0x12) return fail(ERROR_INVALID_FUNCTION);
    logSource(d, "the drive table");
    finishInquiry(c, inquiryFromTexts(d, d.vendor, d.product, "1.00", d.serial), a);
    return TRUE;
}

}  // namespace detail

BOOL sendScsiCommand(HANDLE volume, const ScsiCommand& command, ScsiAnswer& answer) {
    // Cleared before the handle is checked, so a bad handle leaves no data from an earlier
    // command.
    answer = ScsiAnswer{};
    auto v = talmo::thread::handleAs<detail::VolumeObject>(volume);
    if (!v) return detail::fail(ERROR_INVALID_HANDLE);
    return detail::scsiToDrive(v->drive, command, answer);
}

// An empty transport brings back the normal route. A command already under way finishes with the
// copy it took.
void setScsiTransport(ScsiTransport transport) {
    std::lock_guard lock(g_transportMutex);
    g_transport = std::move(transport);
}

}  // namespace talmo::fs
