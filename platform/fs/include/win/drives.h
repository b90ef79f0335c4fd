// Drive letters, volumes and device-change messages.
//
// The drive table maps letters to Linux folders. C: is "/". Removable volumes (USB disks, the
// player, memory cards) and optical drives get the next free letters from D: on, remembered in
// the registry (HKCU\Software\Talmo\Platform\Drives, one value per device identity) so that a
// player keeps its letter. The environment variable TALMO_DRIVES adds test drives:
//
//   TALMO_DRIVES="E=/tmp/player:removable;D=/tmp/disc.cue:cdrom"
//   TALMO_DRIVES="@/path/to/drives.txt"   (the same list in a file, one drive a line or ';'
//                                           apart; the file is watched, so a test plugs and
//                                           unplugs drives by rewriting it)
//
// Each entry is LETTER=FOLDER[:TYPE[:key=value...]]; TYPE is fixed, removable, cdrom, remote or
// ramdisk (default removable); keys are label, vendor, product, serial, fs, free (bytes: the
// free space GetDiskFreeSpaceExW reports for the drive is at most that) and dev (a block-device
// text that the volume layer's eject hands to UDisks2 as it stands; nothing opens it, so no
// device node is needed). A cdrom entry may name
// a disc image file instead of a folder, and a removable entry a volume image file (which the
// format layer formats; it has no root folder); either has media while the file exists. A drive
// whose folder does not exist has no media; nor has one whose folder held a mounted volume when
// the table saw it and is no longer a mount point (the volume was unmounted, even lazily: the
// folder left is the computer's own disk, and nothing is written there through the letter). A
// volume mounted there again is its medium again. TALMO_SYSTEM_DRIVES=0 leaves the machine's own volumes
// out (tests set it).
//
// Arrival and removal of volumes (udev and the mount table, or TALMO_DRIVES) reach every
// top-level window of the process, as on Windows (message-only windows are left out): first
// WM_DEVICECHANGE with DBT_DEVNODES_CHANGED (lParam 0), then one DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE per letter with a DEV_BROADCAST_VOLUME (unit mask of that letter;
// DBTF_MEDIA when only the medium of a drive came or went). The volume watcher starts with the
// first top-level window; changes the table notices by itself (a path lookup after TALMO_DRIVES
// changed, refreshDrives) are sent at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win/base.h"
#include "win/dbt.h"

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// File-system flags of GetVolumeInformationW.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_READ_ONLY_VOLUME 0x00080000u

extern "C" {
// Root "X:\" (also "x:", "X:/"; null = C:). DRIVE_NO_ROOT_DIR for an unknown letter or a path
// that is not a root.
TALMO_API UINT GetDriveTypeW(LPCWSTR lpRootPathName);
// Bit n set = letter 'A' + n exists (with or without media).
TALMO_API DWORD GetLogicalDrives();
// "C:\", "E:\", ... each zero-terminated, one more zero at the end. Returns the characters
// written without the last zero, or the size needed (with it) when the buffer is too small.
TALMO_API DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
// Label, serial number, longest name, flags and file-system name ("FAT32", "CDFS", "NTFS"...) of
// the volume of a root. ERROR_NOT_READY without media, ERROR_PATH_NOT_FOUND for unknown letters.
TALMO_API BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer,
                                     DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                     LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                     LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
// Space of the volume holding any folder (not only roots).
TALMO_API BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                   PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                   PULARGE_INTEGER lpTotalNumberOfBytes,
                                   PULARGE_INTEGER lpTotalNumberOfFreeBytes);
TALMO_API BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                 LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                 LPDWORD lpTotalNumberOfClusters);
}

namespace talmo::fs {

// One letter of the drive table.
struct DriveInfo {
    char16_t letter = 0;        // u'C'
    UINT type = DRIVE_UNKNOWN;  // DRIVE_*
    std::string root;           // Linux folder of the drive's root; empty without a mounted
                                // file system (no media, an audio disc, a disc image)
    std::string image;          // a disc image standing for the medium of a cdrom drive, or the
                                // volume image of a removable test drive
    std::string device;         // block device ("/dev/sdb1", "/dev/sr0"); for a test drive only
                                // its dev= text
    std::string identity;       // stable identity the letter is remembered by
    std::string fsType;         // Linux file-system type ("vfat", "iso9660", ...)
    std::u16string label;       // volume label
    std::string vendor, product, serial;   // the device's SCSI identity, when known
    std::uint64_t freeLimit = UINT64_MAX;  // free= of a test drive: the most free space reported
    bool media = false;                    // a medium is present
    bool test = false;                     // from TALMO_DRIVES
};

// The table as it stands now (sorted by letter); re-reads the mount table and TALMO_DRIVES when
// they changed.
TALMO_API std::vector<DriveInfo> drives();
TALMO_API std::optional<DriveInfo> driveInfo(char16_t letter);

// Re-reads everything at once and sends the device-change messages for what changed (the volume
// watcher does this by itself; tests call it to avoid waiting).
TALMO_API void refreshDrives();

// The letter of the drive whose root folder is exactly this Linux folder, or 0.
TALMO_API char16_t letterOfRoot(std::string_view nativeFolder);

// A number that grows each time the table changes (a drive or a medium came or went); the table
// is brought up to date first. Lets a caller that found nothing look again only after a change.
TALMO_API std::uint64_t driveTableGeneration();

// Calls `listener` after each change of the table, once the device-change messages are posted,
// on whatever thread noticed the change (the volume watcher, refreshDrives, a path lookup). It
// must not block; code with a message queue of its own uses WM_DEVICECHANGE instead. Answers a
// token for removeDriveChangeListener, which waits for a call under way to end.
TALMO_API int addDriveChangeListener(std::function<void()> listener);
TALMO_API void removeDriveChangeListener(int token);

}  // namespace talmo::fs
