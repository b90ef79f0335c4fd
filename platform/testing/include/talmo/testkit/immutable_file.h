// A file made to refuse writes the way a FAT volume's read-only attribute makes it refuse them for
// a user, as a test running as root meets it: the immutable flag, on a file system that keeps it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace talmo::testkit {

class ImmutableFile {
  public:
    // Sets the flag until the object goes; holds() says whether an open for writing is refused
    // (EPERM) now.
    explicit ImmutableFile(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        holds_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                 ::ioctl(fd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) == 0;
        if (fd >= 0) ::close(fd);
        // The proof: an open for writing is refused.
        const int w = holds_ ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        if (w >= 0) ::close(w);
        holds_ = holds_ && w < 0 && errno == EPERM;
    }
    ~ImmutableFile() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool holds() const { return holds_; }

  private:
    std::string path_;
    bool holds_ = false;
};

}  // namespace talmo::testkit
