// The machine's optical drives: /dev/sr* through the SG_IO request.
#include <fcntl.h>
#include <glob.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal.h"
#include "win/drives.h"

namespace talmo::scsi::detail {

namespace {

namespace fsys = std::filesystem;

std::string ErrnoText(int err) {
    std::string text = std::strerror(err);
    if (err == EACCES) text += " (the user may need the cdrom group)";
    return text;
}

class SgDevice final : public Device {
  public:
    // Takes ownership of the descriptor, which the destructor closes.
    SgDevice(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~SgDevice() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends one command and waits for it. A request that fails on the way returns with a cause and
    // zeroed sense, without being marked completed; one the drive answered is completed even when
    // its status reports an error.
    Reply execute(const Request& r) override {
        Reply reply;
        sg_io_hdr_t h;
        std::memset(&h, 0, sizeof h);
        h.interface_id = 'S';
        h.cmdp = const_cast<unsigned char*>(r.cdb);
        h.cmd_len = r.cdbLength;
        h.dxfer_direction = r.direction == Direction::None         ? SG_DXFER_NONE
                            : r.direction == Direction::FromDevice ? SG_DXFER_FROM_DEV
                                                                   : SG_DXFER_TO_DEV;
        h.dxferp = r.direction == Direction::None ? nullptr : r.data;
        h.dxfer_len = r.direction == Direction::None ? 0 : r.length;
        h.sbp = reply.sense;
        h.mx_sb_len = sizeof reply.sense;
        h.timeout = r.timeoutMs;
        if (::ioctl(fd_, SG_IO, &h) < 0) {
            // Saved at once, since later library calls may change errno.
            int err = errno;
            reply.cause = err == EPERM ? "operation not permitted (the command needs CAP_SYS_RAWIO)"
                                       : ErrnoText(err);
            std::memset(reply.sense, 0, sizeof reply.sense);
            return reply;
        }
        // Tested before the general host error below, because a time-out also gives a non-zero
        // host status and would lose its own text.
        if (h.host_status == 3 /* DID_TIME_OUT */ || (h.driver_status & 0x0F) == 6) {
            reply.cause = "time-out after " + std::to_string(r.timeoutMs) + " ms";
            std::memset(reply.sense, 0, sizeof reply.sense);
            return reply;
        }
        if (h.host_status != 0) {
            reply.cause = "host error " + std::to_string(h.host_status);
            std::memset(reply.sense, 0, sizeof reply.sense);
            return reply;
        }
        reply.completed = true;
        reply.status = h.status;
        reply.senseLength = h.sb_len_wr;
        // Drives may answer in descriptor format; after this, callers find key, ASC and ASCQ at
        // bytes 2, 12 and 13 in either case.
        senseToFixed(reply.sense);
        // The residual is the part of the buffer that was not moved: 96 bytes offered with a
        // residual of 60 gives 36 transferred. A negative result is held at 0.
        int moved = static_cast<int>(h.dxfer_len) - h.resid;
        reply.transferred = moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
        return reply;
    }

    bool setExclusive(bool exclusive, std::string* error) override {
        // The new descriptor is opened before the old one is closed, so a refusal leaves the
        // device usable as it was. O_NONBLOCK lets the open succeed without a disc, and O_EXCL on
        // a block device fails while it is in use, for example mounted.
        int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | (exclusive ? O_EXCL : 0));
        if (fd < 0) {
            if (error) *error = ErrnoText(errno);
            return false;
        }
        ::close(fd_);
        fd_ = fd;
        return true;
    }

  private:
    std::string path_;
    int fd_;
};

// A file that is missing or cannot be read gives an empty string.
std::string ReadLine(const fsys::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

std::vector<DeviceInfo> listSgDevices() {
    std::vector<DeviceInfo> out;
    glob_t g{};
    // A pattern without a match is also a non-zero result, so a machine without such drives gives
    // an empty list.
    if (::glob("/dev/sr[0-9]*", 0, nullptr, &g) != 0) return out;
    auto drives = talmo::fs::drives();
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        DeviceInfo d;
        d.path = g.gl_pathv[i];
        std::string name = fsys::path(d.path).filename().string();
        std::error_code ec;
        // The link's last component is the SCSI address, as in "2:0:0:0" for host 2; if it cannot
        // be read, the address keeps its defaults.
        auto target = fsys::read_symlink(fsys::path("/sys/block") / name / "device", ec);
        if (!ec)
            std::sscanf(target.filename().c_str(), "%d:%d:%d:%d", &d.address.host,
                        &d.address.channel, &d.address.target, &d.address.lun);
        d.hostName = ReadLine(fsys::path("/sys/class/scsi_host") /
                              ("host" + std::to_string(d.address.host)) / "proc_name");
        std::string type = ReadLine(fsys::path("/sys/block") / name / "device" / "type");
        if (!type.empty()) d.type = std::atoi(type.c_str());
        for (const auto& drive : drives)
            if (drive.device == d.path) d.letter = drive.letter;
        // A trial open with the same flags as openSgDevice. A drive that refuses is still listed,
        // with the reason, rather than dropped.
        int fd = ::open(d.path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            d.openError = ErrnoText(errno);
        else
            ::close(fd);
        out.push_back(d);
    }
    ::globfree(&g);
    return out;
}

std::unique_ptr<Device> openSgDevice(const DeviceInfo& info, std::string* error) {
    int fd = ::open(info.path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = ErrnoText(errno);
        return nullptr;
    }
    return std::make_unique<SgDevice>(info.path, fd);
}

}  // namespace talmo::scsi::detail
