#include "talmo/testkit/fat_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "talmo/testkit/command.h"
#include "talmo/testkit/process.h"

namespace talmo::testkit {

namespace {

// The fusefat process that serves `image` (its arguments name it), or -1.
pid_t serverOf(const std::string& image) {
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::string args;
        if (!readProcessFile(pid, "cmdline", args)) continue;  // gone meanwhile
        if (args.rfind("fusefat", 0) == std::string::npos &&
            args.find("/fusefat") == std::string::npos)
            continue;
        if (args.find(std::string(1, '\0') + image + std::string(1, '\0')) != std::string::npos) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

FatImage::FatImage(std::string mountPoint, int megabytes)
    : mountPoint_(std::move(mountPoint)), image_(mountPoint_ + ".img") {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "this machine gives no /dev/fuse: the FAT image cannot be mounted";
        return;
    }
    if (run("command -v fusefat").empty()) {
        why_ = "fusefat is not installed (Debian package fusefat)";
        return;
    }
    std::error_code ec;
    madeFolder_ = std::filesystem::create_directories(mountPoint_, ec);
    // The image is a new file of this object's own, never one that stood there.
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why_ = "the FAT image's name is taken: " + image_;
        return;
    }
    madeImage_ = true;
    const bool sized = ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
    ::close(fd);
    int status = -1;
    if (sized) run("mkfs.fat -n TALMOQ5 " + shellQuote(image_) + " >/dev/null 2>&1", &status);
    if (status != 0) {
        why_ = "mkfs.fat could not make the FAT image";
        return;
    }
    mount();
}

FatImage::~FatImage() {
    // A file this process still holds there keeps the volume busy: it goes once that is closed.
    if (mounted_ && !unmount())
        run("fusermount -u -z " + shellQuote(mountPoint_) + " >/dev/null 2>&1");
    std::error_code ec;
    // Only what this object made: the image beside the folder, and the folder once empty.
    if (madeImage_) std::filesystem::remove(image_, ec);
    if (madeFolder_ && !mounted_) std::filesystem::remove(mountPoint_, ec);
}

bool FatImage::mount() {
    if (mounted_) return true;
    int status = -1;
    // fusefat tells what it finds on its standard output: kept out of the test's.
    const std::string out = run(
        "fusefat -o rw+ " + shellQuote(image_) + " " + shellQuote(mountPoint_) + " 2>&1", &status);
    // The mount is there once the folder is another volume than its parent.
    struct stat here {
    }, parent{};
    mounted_ = status == 0 && ::stat(mountPoint_.c_str(), &here) == 0 &&
               ::stat((mountPoint_ + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
    if (!mounted_) why_ = "fusefat could not mount the FAT image: " + out;
    return mounted_;
}

bool FatImage::unmount() {
    if (!mounted_) return true;
    // The server writes what it still holds when the volume goes: the image is whole only once
    // it has ended (waited for through a process descriptor, not a guess of time).
    const pid_t server = serverOf(image_);
    const int watch = server > 0 ? static_cast<int>(syscall(SYS_pidfd_open, server, 0)) : -1;
    int status = -1;
    const std::string out = run("fusermount -u " + shellQuote(mountPoint_) + " 2>&1", &status);
    if (status != 0) {
        why_ = "fusermount could not unmount the FAT image: " + out;
        if (watch >= 0) close(watch);
        return false;
    }
    mounted_ = false;
    if (watch >= 0) {
        pollfd ended{watch, POLLIN, 0};
        const int seen = poll(&ended, 1, 60000);
        close(watch);
        if (seen != 1) {
            why_ = "the fusefat server did not end within a minute of the unmount";
            return false;
        }
    }
    return true;
}

bool FatImage::remount() {
    return unmount() && mount();
}

}  // namespace talmo::testkit
