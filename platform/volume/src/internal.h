// Inside the volume layer: which drives may be formatted, the tools run on image files and the
// UDisks2 calls for real volumes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/drives.h"

namespace talmo::volume::detail {

enum class Route {
    Refused,  // nothing may be touched
    Image,    // a test drive's image file: mkfs.fat and fatlabel
    Device,   // a real removable volume: UDisks2
};

struct Target {
    Route route = Route::Refused;
    std::string path;  // the image file or the block device
    DWORD error = ERROR_ACCESS_DENIED;
};

// Where a format or label of this drive may go.
Target targetOf(const talmo::fs::DriveInfo& drive);
// The same for a root text ("E:\", "E:", "E:/"); anything else is refused (ERROR_INVALID_NAME).
Target targetOfRoot(std::u16string_view root);

// Where an eject of this drive may go: a real removable disk, or a test drive's dev= text. The
// whole disk is stopped, so one with any partition holding the home or the system is refused.
Target ejectTargetOf(const talmo::fs::DriveInfo& drive);
Target ejectTargetOfRoot(std::u16string_view root);

// The program's path: PATH first, then the system folders where mkfs.fat lives; empty when absent.
std::string findTool(const std::string& name);
// Runs the tool with these arguments (no shell), its output thrown away; its exit code, or -1 when
// it could not start or did not end normally.
int runTool(const std::string& tool, const std::vector<std::string>& args);

// UDisks2 on the system bus; false with `error` set on failure.
bool udisksFormat(const std::string& device, const std::string& label, DWORD& error);
bool udisksSetLabel(const std::string& device, const std::string& label, DWORD& error);
// Unmounts every mounted file system of the device's drive, then powers the drive off, or ejects
// it where it cannot power off; stops at the first step that fails.
bool udisksEject(const std::string& device, DWORD& error);
// The device node of the whole disk the device belongs to, as the daemon knows it.
bool udisksWholeDisk(const std::string& device, std::string& node, DWORD& error);
// The same from sysfs, for a real block device node; empty when it is none.
std::string sysfsWholeDisk(const std::string& device);

}  // namespace talmo::volume::detail
