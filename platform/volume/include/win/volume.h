// Formatting, labelling and stopping removable volumes: the platform's format library (FormatEx),
// SetVolumeLabelW and EjectVolume.
//
// Formatting destroys a volume and its root comes from the caller, so only a drive that the drive
// table types removable is touched. C:, fixed, remote, optical and RAM drives are refused, and so
// is any volume that holds the user's home folder or a system folder; a refused call touches
// nothing.
//
// - A removable TALMO_DRIVES entry that names an image file (win/drives.h) is formatted with
//   mkfs.fat ("FAT" as FAT16, "FAT32" as FAT32) and labelled with fatlabel, both run with an
//   argument vector.
// - A real removable volume goes through UDisks2 over the system D-Bus: it is unmounted, formatted
//   as vfat (UDisks2 picks the FAT kind by size: FAT32 for any player disk) and mounted again;
//   polkit asks the user where it must.
//
// The callback gets FMIFS_PROGRESS with 0 and, after a format that worked, 100 (the percentage is
// a DWORD behind ActionInfo), then FMIFS_DONE with a BOOLEAN that says whether it worked. A refused
// call gets FMIFS_DONE with FALSE alone. A callback that answers FALSE to the first progress report
// cancels the format before anything is written.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

// Callback commands of FormatEx.
#define FMIFS_PROGRESS 0u
#define FMIFS_DONE 11u
// The media flag for removable media.
#define FMIFS_REMOVABLE 11u

using PFMIFSCALLBACK = BOOLEAN (*)(DWORD command, DWORD subAction, PVOID actionInfo);

extern "C" {
// driveRoot "E:\" (also "E:" or "E:/"); format "FAT" or "FAT32"; a label that is not empty is
// given to the new file system. Quick or not, only the file system is written; clusterSize 0 is
// the file system's default (another value is passed on as the cluster size in bytes). The last
// error tells why a format failed (ERROR_ACCESS_DENIED for a refused drive).
TALMO_API void FormatEx(LPCWSTR driveRoot, DWORD mediaFlag, LPCWSTR format, LPCWSTR label,
                        BOOL quickFormat, DWORD clusterSize, PFMIFSCALLBACK callback);
// FAT volumes have no compression: always FALSE.
TALMO_API BOOLEAN EnableVolumeCompression(LPCWSTR driveRoot, BOOL enable);
// Labels a removable volume (the same drives as FormatEx); a null or empty name removes the label.
// FALSE when the drive is refused, the label is not valid for FAT (more than 11 characters) or the
// tool fails.
TALMO_API BOOL SetVolumeLabelW(LPCWSTR lpRootPathName, LPCWSTR lpVolumeName);
// Stops a removable drive so that it may be unplugged: through UDisks2, every mounted file system
// on the drive's block devices is unmounted, then the drive is powered off, or ejected where it
// cannot power off (polkit may ask the user). TRUE only when every step worked; a busy file system
// stops it before any power-off. The drives FormatEx refuses are refused here too, with nothing
// called, and so is a disk any partition of which holds the home or a system folder; an image-file
// or folder test drive is refused unless its TALMO_DRIVES entry has a dev= key, whose text goes to
// the daemon as it stands. Last error: ERROR_ACCESS_DENIED (refused drive or not authorised),
// ERROR_NOT_READY (no medium), ERROR_BUSY (a file system in use), ERROR_NOT_SUPPORTED (no daemon, a
// folder, or a drive that can neither power off nor eject), ERROR_GEN_FAILURE (any other error).
TALMO_API BOOL EjectVolume(LPCWSTR driveRoot);
}

namespace talmo::volume {

// The whole-disk device node of a drive that EjectVolume may stop ("/dev/sdb" for a player whose
// volume is /dev/sdb1), for what a program prints or logs: nothing opens it. UDisks2 names it (the
// partition table the drive's block device is a partition of, or the device itself when it is no
// partition); without the daemon, sysfs does for a real node; else the drive's device text stands.
// False, with the last error EjectVolume would give, for a drive it refuses (nothing is called).
TALMO_API bool wholeDiskDevice(std::u16string_view driveRoot, std::string& node);

}  // namespace talmo::volume
