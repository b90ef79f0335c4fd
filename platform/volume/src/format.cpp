// FormatEx, EnableVolumeCompression, SetVolumeLabelW and EjectVolume over mkfs.fat, fatlabel and
// UDisks2.
#include "win/volume.h"

#include "internal.h"
#include "win/utf.h"

using namespace talmo::volume::detail;

namespace {

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// FAT labels hold at most 11 characters.
constexpr std::size_t kMaxLabel = 11;

}  // namespace

extern "C" void FormatEx(LPCWSTR driveRoot, DWORD /*mediaFlag*/, LPCWSTR format, LPCWSTR label,
                         BOOL /*quickFormat*/, DWORD clusterSize, PFMIFSCALLBACK callback) {
    // Every way out of the format ends here. The last error is set before the callback runs, so
    // the callback can read it, but calls it makes may also change it. The result is a local, so
    // the pointer is good only during the callback.
    auto done = [&](bool ok, DWORD error) {
        SetLastError(ok ? ERROR_SUCCESS : error);
        BOOLEAN result = ok ? 1 : 0;
        if (callback) callback(FMIFS_DONE, 0, &result);
    };
    const Target target = targetOfRoot(talmo::u16view(driveRoot));
    if (target.route == Route::Refused) return done(false, target.error);

    const std::u16string_view kind = talmo::u16view(format);
    // The match is exact, case included: "fat32" is refused as unsupported.
    const char* fatBits = kind == u"FAT" ? "16" : kind == u"FAT32" ? "32" : nullptr;
    if (!fatBits) return done(false, ERROR_NOT_SUPPORTED);
    const std::u16string_view name = talmo::u16view(label);
    // Counts UTF-16 units, before the conversion to UTF-8 that could make the text longer.
    if (name.size() > kMaxLabel) return done(false, ERROR_INVALID_NAME);
    // The cluster size in bytes: a power of two from one sector to 64 KiB.
    if (clusterSize != 0 &&
        (clusterSize < 512 || clusterSize > 65536 || (clusterSize & (clusterSize - 1)) != 0))
        return done(false, ERROR_INVALID_PARAMETER);

    DWORD percent = 0;
    // All argument checks come before this report, so a callback that sees progress knows the
    // drive and arguments were accepted.
    if (callback && !callback(FMIFS_PROGRESS, 0, &percent)) return done(false, ERROR_CANCELLED);

    bool ok = false;
    // Stands for a tool that ran and failed; the UDisks2 route can replace it with a closer
    // reason.
    DWORD error = ERROR_GEN_FAILURE;
    if (target.route == Route::Image) {
        const std::string mkfs = findTool("mkfs.fat");
        if (mkfs.empty()) return done(false, ERROR_NOT_SUPPORTED);
        std::vector<std::string> args = {"-F", fatBits};
        if (!name.empty()) args.insert(args.end(), {"-n", talmo::toUtf8(name)});
        // mkfs.fat wants sectors per cluster: 4096 bytes become 8. The check above ensures a whole
        // number from 1 to 128.
        if (clusterSize != 0) args.insert(args.end(), {"-s", std::to_string(clusterSize / 512)});
        // The "--" ends the options, so a path that starts with a dash is still taken as a path.
        args.insert(args.end(), {"--", target.path});
        ok = runTool(mkfs, args) == 0;
    } else {
        // The FAT kind was checked above but isn't passed on, as the daemon chooses it.
        ok = udisksFormat(target.path, talmo::toUtf8(name), error);
    }
    if (ok && callback) {
        percent = 100;
        // The answer is ignored here, since the format is already done.
        callback(FMIFS_PROGRESS, 0, &percent);
    }
    done(ok, error);
}

extern "C" BOOLEAN EnableVolumeCompression(LPCWSTR /*driveRoot*/, BOOL /*enable*/) {
    // The drive isn't looked at, so a bad root gives this same error.
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

extern "C" BOOL SetVolumeLabelW(LPCWSTR lpRootPathName, LPCWSTR lpVolumeName) {
    const Target target = targetOfRoot(talmo::u16view(lpRootPathName));
    // The drive is judged before the label, so a refused drive reports its own error even when the
    // label is too long.
    if (target.route == Route::Refused) return fail(target.error);
    const std::u16string_view name = talmo::u16view(lpVolumeName);
    if (name.size() > kMaxLabel) return fail(ERROR_INVALID_NAME);
    if (target.route == Route::Device) {
        DWORD error = ERROR_GEN_FAILURE;
        if (!udisksSetLabel(target.path, talmo::toUtf8(name), error)) return fail(error);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    const std::string tool = findTool("fatlabel");
    if (tool.empty()) return fail(ERROR_NOT_SUPPORTED);
    // fatlabel refuses an empty label: removing one is its reset.
    std::vector<std::string> args =
        name.empty() ? std::vector<std::string>{"-r", "--", target.path}
                     : std::vector<std::string>{"--", target.path, talmo::toUtf8(name)};
    // A tool that couldn't start (-1) and one that reported failure end in the same error.
    if (runTool(tool, args) != 0) return fail(ERROR_GEN_FAILURE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL EjectVolume(LPCWSTR driveRoot) {
    const Target target = ejectTargetOfRoot(talmo::u16view(driveRoot));
    // Only the device route goes on; any other fails with the error held in the target.
    if (target.route != Route::Device) return fail(target.error);
    DWORD error = ERROR_GEN_FAILURE;
    if (!udisksEject(target.path, error)) return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool talmo::volume::wholeDiskDevice(std::u16string_view driveRoot, std::string& node) {
    // Cleared first, so a refused drive leaves no old name behind.
    node.clear();
    const Target target = ejectTargetOfRoot(driveRoot);
    if (target.route != Route::Device) {
        SetLastError(target.error);
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    // A daemon failure isn't reported: its error is dropped and sysfs is asked instead. If that
    // finds nothing, the target's own path is used, so an accepted drive always succeeds.
    if (!udisksWholeDisk(target.path, node, error)) node = sysfsWholeDisk(target.path);
    if (node.empty()) node = target.path;
    SetLastError(ERROR_SUCCESS);
    return true;
}
