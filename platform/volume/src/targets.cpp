// Which drives may be formatted or labelled. A wrong answer destroys a user's data, so everything
// that is not plainly a removable volume of its own is refused.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
    if (drive.device.empty()) return refused(ERROR_NOT_SUPPORTED);  // a folder: nothing to format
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
    const bool shape =
        (root.size() == 2 || root.size() == 3) && root[1] == u':' &&
        ((root[0] >= u'A' && root[0] <= u'Z') || (root[0] >= u'a' && root[0] <= u'z')) &&
        (root.size() == 2 || root[2] == u'\\' || root[2] == u'/');
    if (!shape) return refused(ERROR_INVALID_NAME);
    const char16_t letter = root[0] >= u'a' ? static_cast<char16_t>(root[0] - 32) : root[0];
    auto drive = talmo::fs::driveInfo(letter);
    if (!drive) return refused(ERROR_PATH_NOT_FOUND);
    return targetOf(*drive);
}

}  // namespace talmo::volume::detail
