#include "player_interface.h"

#include "common/drive_identity.h"
#include "win/drives.h"
#include "win/volume.h"

namespace shelf {

namespace {

// The identity of a removable drive, or false.
bool removableIdentity(char16_t letter, std::vector<std::u16string>& identity) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_REMOVABLE) return false;
    queryDriveIdentity(std::u16string_view(&letter, 1), identity);
    return identity.size() == 3;
}

// What the lines name a member by: its whole disk's node, or, where the volume layer knows no
// disk to stop (a drive it refuses), the folder of its root.
std::string pathOf(const PlayerDrive& drive) {
    std::string node;
    if (talmo::volume::wholeDiskDevice(drive.root(), node)) return node;
    const auto info = talmo::fs::driveInfo(drive.letter);
    return info ? info->root : std::string();
}

}  // namespace

std::vector<PlayerDrive> playerDrives() {
    std::vector<PlayerDrive> out;
    const DWORD letters = GetLogicalDrives();
    for (int n = 0; n < 26; ++n) {
        if (!(letters & (1u << n))) continue;
        PlayerDrive drive;
        drive.letter = static_cast<char16_t>(u'A' + n);
        if (!removableIdentity(drive.letter, drive.identity)) continue;
        std::u16string node;
        if (matchDeviceIdentity(drive.identity[0] + drive.identity[1], false, node))
            out.push_back(std::move(drive));
    }
    return out;
}

bool openPlayerInterface(std::FILE* out, PlayerDrive& opened) {
    std::string path;
    DWORD error = ERROR_NO_MORE_ITEMS;
    for (const PlayerDrive& drive : playerDrives()) {
        path = pathOf(drive);
        std::fprintf(out, "Attempting to open %s\n", path.c_str());
        std::vector<std::u16string> identity;
        if (removableIdentity(drive.letter, identity) && identity == drive.identity) {
            opened = drive;
            std::fprintf(out, "DeviceName = (%s)\n", path.c_str());
            std::fflush(out);
            return true;
        }
        error = ERROR_FILE_NOT_FOUND;
        std::fprintf(out, "FAILED to open %s\n", path.c_str());
    }
    std::fprintf(out, "Failed to open (%s) = %d", path.c_str(), static_cast<int>(error));
    std::fflush(out);
    return false;
}

}  // namespace shelf
