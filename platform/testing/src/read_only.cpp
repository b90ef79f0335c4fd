/*
 * Makes an existing folder refuse new files for the object's lifetime, by a read-only bind mount
 * for root and by mode bits for other users. The constructor then tries to create a file, and only
 * a refusal sets `holds_`; otherwise `why_` tells what failed. The destructor undoes just the
 * steps recorded as done.
 */
#include "talmo/testkit/read_only.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talmo::testkit {

ReadOnlyFolder::ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why_ = folder_ + " is no folder";
        return;
    }
    if (::geteuid() == 0) {
        if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("permissions do not bind root and a bind mount failed: ") +
                   std::strerror(errno);
            return;
        }
        // Set before the remount, so that the destructor detaches the mount even when making it
        // read-only fails.
        mounted_ = true;
        // A second call is needed because the kernel ignores MS_RDONLY in the call that creates a
        // bind mount.
        if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
            why_ =
                std::string("the bind mount could not be made read-only: ") + std::strerror(errno);
            return;
        }
    } else {
        mode_ = st.st_mode & 07777;
        // Clears the three write bits and keeps the rest: 0755 becomes 0555. `mode_` holds the old
        // bits for the destructor.
        if (::chmod(folder_.c_str(), mode_ & ~0222) != 0) {
            why_ = std::string("chmod failed: ") + std::strerror(errno);
            return;
        }
        chmodded_ = true;
    }
    // The proof: a new file is refused.
    const std::string probe = folder_ + "/.read-only-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        why_ = "the folder still takes new files";
        return;
    }
    holds_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
    // Detached: a process the test started may still have the folder open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (chmodded_) ::chmod(folder_.c_str(), mode_);
}

}  // namespace talmo::testkit
