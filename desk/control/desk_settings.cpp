/*
 * Reads the device-side folder settings, reads and writes registry values by key path, and tests
 * whether folders can take files. The device getters pass a fixed value name to an inherited
 * reader, while the registry operations open or create a key through RegKey, work on it and let it
 * close on return. Those operations are static and share no state: a PreferencePaths object holds
 * its kind, the program file name and key paths formed in its constructor. The sub-key forms go
 * down one level by using the first opened key as the hive for the second.
 */
#include "desk_settings.h"

#include <utility>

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

// ---- PreferencePaths ---------------------------------------------------------------------------

PreferencePaths::PreferencePaths(Kind kind, std::u16string programFile)
    : kind_(kind), programFile_(std::move(programFile)) {
    // The base classes are complete before this body runs, so preferences() can be called here. A
    // path that does not belong to the chosen kind stays empty, and an empty key path means the
    // hive itself to the registry calls, so use cdWriter(), encoder() and encodePlugins() only
    // with their own kind.
    if (kind == Kind::CDWriter) cdWriter_ = preferences() + u"\\CDWriter";
    if (kind == Kind::Encoder) {
        encoder_ = preferences() + u"\\Encoder";
        encodePlugins_ = path(u"Plugins\\Encode");
    }
}

namespace {

bool setText(HKEY key, std::u16string_view name, std::u16string_view text) {
    if (!key || text.size() > PCRegistryUtils::kMaxText) return false;
    const std::u16string n(name), value(text);
    // The registry counts bytes and wants the terminating zero included: "wma" goes in as (3 + 1)
    // * 2 = 8 bytes.
    return RegSetValueExW(key, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))) ==
           ERROR_SUCCESS;
}

}  // namespace

bool isFolder(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so a missing path
    // would pass as a folder without the first test.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PreferencePaths::readText(HKEY hive, std::u16string_view key, std::u16string_view name,
                               std::u16string& out) {
    const RegKey k = RegKey::open(hive, key);
    return k && readKeyText(k.get(), name, out);
}

bool PreferencePaths::readNumber(HKEY hive, std::u16string_view key, std::u16string_view name,
                                 DWORD& out) {
    out = 0;
    const RegKey k = RegKey::open(hive, key);
    if (!k) return false;
    // Starting from zero keeps the upper bytes defined when the stored value is shorter than four
    // bytes.
    DWORD value = 0, size = sizeof value;
    const std::u16string n(name);
    // The type is not asked for, so a value of another type is taken as raw bytes. One longer than
    // four bytes fails with ERROR_MORE_DATA, and out keeps the 0 set above.
    if (RegQueryValueExW(k.get(), n.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS)
        return false;
    out = value;
    return true;
}

bool PreferencePaths::writeText(HKEY hive, std::u16string_view key, std::u16string_view name,
                                std::u16string_view text) {
    if (text.size() > kMaxText) return false;  // refused before the key is made
    // The temporary RegKey lives until the whole expression is done, so its handle is still open
    // while setText uses it. A failed create gives a null handle, which setText refuses.
    return setText(RegKey::create(hive, key).get(), name, text);
}

bool PreferencePaths::writeNumber(HKEY hive, std::u16string_view key, std::u16string_view name,
                                  DWORD number) {
    const RegKey k = RegKey::create(hive, key);
    const std::u16string n(name);
    return k &&
           RegSetValueExW(k.get(), n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof number) == ERROR_SUCCESS;
}

bool PreferencePaths::deleteValue(HKEY hive, std::u16string_view key, std::u16string_view name) {
    // Opens rather than creates, with just the right to set values. A missing key or a missing
    // value both answer false.
    const RegKey k = RegKey::open(hive, key, KEY_SET_VALUE);
    const std::u16string n(name);
    return k && RegDeleteValueW(k.get(), n.c_str()) == ERROR_SUCCESS;
}

bool PreferencePaths::readSubText(HKEY hive, std::u16string_view key, std::u16string_view sub,
                                  std::u16string_view name, std::u16string& out) {
    const RegKey k = RegKey::open(hive, key);
    // An open key serves as a hive, so readText opens `sub` relative to it; k must stay alive
    // until that call returns.
    return k && readText(k.get(), sub, name, out);
}

bool PreferencePaths::writeSubText(HKEY hive, std::u16string_view key, std::u16string_view sub,
                                   std::u16string_view name, std::u16string_view text) {
    if (text.size() > kMaxText) return false;
    const RegKey k = RegKey::create(hive, key);
    return k && setText(RegKey::create(k.get(), sub).get(), name, text);
}

bool PreferencePaths::listSubkeys(HKEY hive, std::u16string_view key,
                                  std::vector<std::u16string>& out) {
    const RegKey k = RegKey::open(hive, key);
    if (!k) return false;
    DWORD count = 0, longest = 0;
    if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    // Cleared only after the key has opened and answered the query, so a failure leaves the
    // caller's list as it was.
    out.clear();
    std::u16string name;
    for (DWORD i = 0; i < count; ++i) {
        // `longest` leaves out the terminating zero, hence the extra character. The buffer is
        // refilled on each pass because the resize below shortens it to the previous name.
        name.assign(longest + 1, u'\0');
        // In and out: the buffer's capacity with the zero on the way in, the name's length without
        // it on the way out. It has to be set again for each call.
        DWORD size = longest + 1;
        if (RegEnumKeyExW(k.get(), i, name.data(), &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            continue;  // gone since the count was taken
        name.resize(size);
        out.push_back(name);
    }
    return true;
}

void PreferencePaths::createFolderPath(std::u16string_view folder) {
    // The levels from the outermost down: each prefix ending before a backslash, then the whole.
    // A level without a backslash (a drive "C:") or a bare "\" or "\\" is never made.
    std::vector<std::u16string> levels;
    std::u16string_view rest = folder;
    while (true) {
        if (rest.find(u'\\') == std::u16string_view::npos || rest == u"\\" || rest == u"\\\\")
            break;
        // For "C:\A\B" this collects "C:\A\B" and "C:\A", then stops at "C:". The reverse walk
        // below makes "C:\A" first, since CreateDirectoryW needs the parent to exist.
        levels.emplace_back(rest);
        rest = rest.substr(0, rest.rfind(u'\\'));
    }
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        if (!isFolder(*it)) CreateDirectoryW(it->c_str(), nullptr);
}

void lowerAscii(std::u16string& text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
}

std::u16string joinedList(const std::vector<std::u16string>& items) {
    std::u16string out;
    for (const std::u16string& item : items) {
        // The test is on the text so far, not on the position, so empty items at the front add no
        // separator. {"mp3", "wma"} gives "mp3, wma".
        if (!out.empty()) out += u", ";
        out += item;
    }
    return out;
}

FILE* openFileWide(const std::u16string& path, const std::u16string& mode) {
    return _wfopen(path.c_str(), mode.c_str());
}

namespace {

// Sorts a path by its form before asking Windows: two leading backslashes count as remote, and a
// path without a drive letter and colon has no root. "E:\Music" is asked about as "E:\", because
// GetDriveTypeW wants the root with its backslash.
UINT driveTypeOf(const std::u16string& path) {
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') return DRIVE_REMOTE;
    if (path.size() < 2 || path[1] != u':') return DRIVE_NO_ROOT_DIR;
    const std::u16string root = path.substr(0, 2) + u"\\";
    return GetDriveTypeW(root.c_str());
}

// Whether a uniquely named "tst" file can be made (and is removed again) in the folder.
bool canCreateProbe(const std::u16string& folder) {
    char16_t name[MAX_PATH + 1] = {};
    // With 0 as the number, GetTempFileNameW picks a unique name and creates the file, which is
    // the actual test. It is also why the file must be deleted afterwards.
    if (GetTempFileNameW(folder.c_str(), u"tst", 0, name) == 0) return false;
    DeleteFileW(name);
    return true;
}

}  // namespace

// The result reads the opposite way to a bool: 0 is the good answer. The checks run from cheap to
// costly, and the probe file is written only when drive type and attributes have passed.
int isFolderWritable(std::u16string folder, int force) {
    if (folder.size() > MAX_PATH) folder.resize(MAX_PATH);
    const UINT type = driveTypeOf(folder);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_RAMDISK) return 1;
    if (!force) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        // Attributes that cannot be read do not decide anything here; the probe below then gives
        // the answer.
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)))
            return 1;
    }
    return canCreateProbe(folder) ? 0 : 1;
}

int probeFolderWritable(std::u16string folder, int kind) {
    // The 0 for other kinds means "not tested", not "writable". Unlike isFolderWritable, kind 9
    // probes without looking at the drive type, so a network folder can pass.
    if (kind != 9) return 0;
    if (folder.size() > MAX_PATH) folder.resize(MAX_PATH);
    return canCreateProbe(folder) ? 0 : 1;
}

}  // namespace talmo::desk
