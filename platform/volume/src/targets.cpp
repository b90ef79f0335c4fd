// Which drives may be formatted or labelled. A wrong answer destroys a user's data, so everything
// that is not plainly a removable volume of its own is refused.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "internal.h"

namespace talmo::volume::detail {

namespace {

// The devices holding the user's home and the system folders.
std::vector<dev_t> protectedDevices() {
    std::vector<std::string> folders = {"/",    "/usr",  "/etc", "/boot", "/var",
                                        "/opt", "/home", "/bin", "/lib",  "/srv"};
    if (const char* home = std::getenv("HOME"); home && *home) folders.emplace_back(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) folders.emplace_back(pw->pw_dir);
    std::vector<dev_t> out;
    for (const auto& f : folders) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) out.push_back(st.st_dev);
    }
    return out;
}

bool isProtected(dev_t dev, const std::vector<dev_t>& devices) {
    for (dev_t d : devices)
        if (d == dev) return true;
    return false;
}

// The whole disks under a block device's sysfs folder: its own disk, the disk of a partition, or
// the disks beneath a mapped device (LVM, dm-crypt), followed through its slaves.
void disksUnder(const std::filesystem::path& sys, std::set<std::string>& out, int depth = 0) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(sys, ec);
    if (ec || depth > 8) return;
    bool mapped = false;
    for (const auto& slave : std::filesystem::directory_iterator(real / "slaves", ec)) {
        mapped = true;
        disksUnder(slave.path(), out, depth + 1);
    }
    if (mapped) return;
    out.insert(std::filesystem::exists(real / "partition", ec) ? real.parent_path().filename()
                                                               : real.filename());
}

std::set<std::string> disksOf(dev_t dev) {
    std::set<std::string> out;
    disksUnder("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)),
               out);
    return out;
}

// Powering off stops the whole disk, so no partition of it may hold the home or the system.
bool diskIsProtected(dev_t device, const std::vector<dev_t>& guarded) {
    const std::set<std::string> disks = disksOf(device);
    for (dev_t g : guarded)
        for (const std::string& disk : disksOf(g))
            if (disks.count(disk)) return true;
    return false;
}

std::optional<talmo::fs::DriveInfo> driveOfRoot(std::u16string_view root, DWORD& error) {
    const bool shape =
        (root.size() == 2 || root.size() == 3) && root[1] == u':' &&
        ((root[0] >= u'A' && root[0] <= u'Z') || (root[0] >= u'a' && root[0] <= u'z')) &&
        (root.size() == 2 || root[2] == u'\\' || root[2] == u'/');
    if (!shape) {
        error = ERROR_INVALID_NAME;
        return std::nullopt;
    }
    const char16_t letter = root[0] >= u'a' ? static_cast<char16_t>(root[0] - 32) : root[0];
    auto drive = talmo::fs::driveInfo(letter);
    if (!drive) error = ERROR_PATH_NOT_FOUND;
    return drive;
}

Target refused(DWORD error) {
    Target t;
    t.error = error;
    return t;
}

}  // namespace

Target targetOf(const talmo::fs::DriveInfo& drive) {
    if (drive.letter == u'C' || drive.type != DRIVE_REMOVABLE) return refused(ERROR_ACCESS_DENIED);
    if (!drive.media) return refused(ERROR_NOT_READY);
    const std::vector<dev_t> guarded = protectedDevices();
    if (drive.test && !drive.image.empty()) {
        // Only a plain file: a link to a block device would format that device.
        struct stat st;
        if (stat(drive.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return refused(ERROR_ACCESS_DENIED);
        return {Route::Image, drive.image, ERROR_SUCCESS};
    }
    // A folder, or a test drive's dev= text, which only the eject's stand-in daemon may hear.
    if (drive.device.empty() || drive.test) return refused(ERROR_NOT_SUPPORTED);
    if (!drive.root.empty()) {
        struct stat st;
        if (stat(drive.root.c_str(), &st) != 0 || isProtected(st.st_dev, guarded))
            return refused(ERROR_ACCESS_DENIED);
    }
    struct stat st;
    if (stat(drive.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        isProtected(st.st_rdev, guarded))
        return refused(ERROR_ACCESS_DENIED);
    return {Route::Device, drive.device, ERROR_SUCCESS};
}

Target targetOfRoot(std::u16string_view root) {
    DWORD error = ERROR_SUCCESS;
    const auto drive = driveOfRoot(root, error);
    return drive ? targetOf(*drive) : refused(error);
}

Target ejectTargetOf(const talmo::fs::DriveInfo& drive) {
    if (drive.letter == u'C' || drive.type != DRIVE_REMOVABLE) return refused(ERROR_ACCESS_DENIED);
    if (!drive.media) return refused(ERROR_NOT_READY);
    // An image file or a folder has no disk to stop; a test drive's dev= text stands for one.
    if (drive.device.empty()) return refused(ERROR_NOT_SUPPORTED);
    const std::vector<dev_t> guarded = protectedDevices();
    // A test drive's root is a folder of the test's, on whatever disk holds it: only its device
    // text counts, and only where that names a real node.
    if (!drive.test && !drive.root.empty()) {
        struct stat st;
        if (stat(drive.root.c_str(), &st) != 0 || isProtected(st.st_dev, guarded) ||
            diskIsProtected(st.st_dev, guarded))
            return refused(ERROR_ACCESS_DENIED);
    }
    struct stat st;
    if (stat(drive.device.c_str(), &st) == 0) {
        if (!S_ISBLK(st.st_mode) || isProtected(st.st_rdev, guarded) ||
            diskIsProtected(st.st_rdev, guarded))
            return refused(ERROR_ACCESS_DENIED);
    } else if (!drive.test) {
        return refused(ERROR_ACCESS_DENIED);
    }
    return {Route::Device, drive.device, ERROR_SUCCESS};
}

std::string sysfsWholeDisk(const std::string& device) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    std::error_code ec;
    const std::filesystem::path real =
        std::filesystem::canonical("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                       std::to_string(minor(st.st_rdev)),
                                   ec);
    if (ec) return {};
    const bool partition = std::filesystem::exists(real / "partition", ec);
    return "/dev/" + (partition ? real.parent_path().filename() : real.filename()).string();
}

Target ejectTargetOfRoot(std::u16string_view root) {
    DWORD error = ERROR_SUCCESS;
    const auto drive = driveOfRoot(root, error);
    return drive ? ejectTargetOf(*drive) : refused(error);
}

}  // namespace talmo::volume::detail
