#include "desk_settings.h"

#include "win/drives.h"
#include "win/file.h"

namespace talmo::desk {

bool DeskSettings::getMediaCardFolder(std::u16string_view node, std::u16string& out) {
    return getNodeText(node, u"MediaCardFolder", out);
}
bool DeskSettings::getDigiCamFolder(std::u16string_view node, std::u16string& out) {
    return getNodeText(node, u"DigiCamFolder", out);
}
bool DeskSettings::getVoiceFolder(std::u16string_view node, std::u16string& out) {
    return getNodeText(node, u"VoiceFolder", out);
}
bool DeskSettings::getSplashFilePath(std::u16string_view node, std::u16string& out) {
    return getNodeText(node, u"SplashFilePath", out);
}
bool DeskSettings::getSyncFolder(std::u16string& out) {
    return readRootText(u"Misc", u"SyncFolder", out);
}

FILE* openFileWide(const std::u16string& path, const std::u16string& mode) {
    return _wfopen(path.c_str(), mode.c_str());
}

namespace {

UINT driveTypeOf(const std::u16string& path) {
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') return DRIVE_REMOTE;
    if (path.size() < 2 || path[1] != u':') return DRIVE_NO_ROOT_DIR;
    const std::u16string root = path.substr(0, 2) + u"\\";
    return GetDriveTypeW(root.c_str());
}

// Whether a uniquely named "tst" file can be made (and is removed again) in the folder.
bool canCreateProbe(const std::u16string& folder) {
    char16_t name[MAX_PATH + 1] = {};
    if (GetTempFileNameW(folder.c_str(), u"tst", 0, name) == 0) return false;
    DeleteFileW(name);
    return true;
}

}  // namespace

int isFolderWritable(std::u16string folder, int force) {
    if (folder.size() > MAX_PATH) folder.resize(MAX_PATH);
    const UINT type = driveTypeOf(folder);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_RAMDISK) return 1;
    if (!force) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)))
            return 1;
    }
    return canCreateProbe(folder) ? 0 : 1;
}

int probeFolderWritable(std::u16string folder, int kind) {
    if (kind != 9) return 0;
    if (folder.size() > MAX_PATH) folder.resize(MAX_PATH);
    return canCreateProbe(folder) ? 0 : 1;
}

}  // namespace talmo::desk
