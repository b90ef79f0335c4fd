/*
 * Reads application settings from the current user's registry, and writes the music database ones.
 * A fixed pointer key names a company and a product, and the constructors build from them the root
 * path under which the other values are looked up. Text values pass through one bounded reader,
 * while numbers have a reader of their own. PCRegistryUtils holds on to the key that readString
 * opened last, PCPreferencePaths keeps just paths, and DeviceRegistry walks the device nodes
 * through a settings object.
 */
#include "common/registry_utils.h"

#include <string>

#include "win/utf.h"

namespace {

constexpr const char16_t* kPointerKey = u"Software\\QS_CASCADE_001";

// A text value of an open key, of at most PCRegistryUtils::kMaxText characters. The stored type
// is not looked at: what the value holds is taken as text up to its first terminator.
bool readTextValue(HKEY key, std::u16string_view name, std::u16string& out) {
    // One character more than the limit, so that a text of full length fits with its terminator. A
    // larger value makes the query fail instead of being cut.
    char16_t buf[PCRegistryUtils::kMaxText + 1];
    DWORD size = sizeof buf;
    std::u16string n(name);
    if (RegQueryValueExW(key, n.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size) !=
        ERROR_SUCCESS)
        return false;
    // The registry does not guarantee a terminator, so the length comes from the byte count
    // returned.
    std::u16string_view text(buf, size / sizeof(char16_t));
    if (auto nul = text.find(u'\0'); nul != std::u16string_view::npos) text = text.substr(0, nul);
    // Reached when the buffer is full and holds no terminator. On every failure out keeps its old
    // content.
    if (text.size() > PCRegistryUtils::kMaxText) return false;
    out.assign(text);
    return true;
}

// The caller has to close the returned key. Full access is requested, so a key the user may only
// read counts as not available. hive can be any open key, as lookupPlugin shows.
HKEY openKey(HKEY hive, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

// Changes A to Z alone ('A' is 65, plus 32 gives 97, 'a'), so the result does not depend on the
// locale.
void lowerAscii(std::u16string& s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
}

}  // namespace

// ---- PCRegistryUtils ---------------------------------------------------------------------------

PCRegistryUtils::PCRegistryUtils() {
    // A name that cannot be read stays empty, and the root path is built all the same.
    readString(HKEY_CURRENT_USER, kPointerKey, u"company", company_);
    readString(HKEY_CURRENT_USER, kPointerKey, u"product", product_);
    root_ = u"Software\\" + company_ + u"\\" + product_;
}

PCRegistryUtils::~PCRegistryUtils() {
    if (key_) RegCloseKey(key_);
}

std::u16string PCRegistryUtils::path(std::u16string_view sub) const {
    std::u16string p = root_;
    if (!sub.empty()) {
        p += u'\\';
        p += sub;
    }
    return p;
}

// The key just opened replaces key_ and stays open, even if the value is then not found. The old
// one is closed only after the new open has succeeded, so a failed open leaves key_ as it was.
bool PCRegistryUtils::readString(HKEY hive, std::u16string_view subKey, std::u16string_view name,
                                 std::u16string& out) {
    if (!hive) return false;
    HKEY key = openKey(hive, std::u16string(subKey));
    if (!key) return false;
    if (key_) RegCloseKey(key_);
    key_ = key;
    return readTextValue(key_, name, out);
}

// Works on a key the caller owns: it neither closes it nor touches key_.
bool PCRegistryUtils::readKeyText(HKEY key, std::u16string_view name, std::u16string& out) {
    return key && readTextValue(key, name, out);
}

bool PCRegistryUtils::readDWord(HKEY hive, std::u16string_view subKey, std::u16string_view name,
                                DWORD& out) {
    out = 0;
    if (!hive) return false;
    HKEY key = openKey(hive, std::u16string(subKey));
    if (!key) return false;
    // A value longer than four bytes makes the query fail; a shorter one leaves the upper bytes
    // zero. Whatever fails, out is 0.
    DWORD value = 0, size = sizeof value;
    std::u16string n(name);
    bool ok = RegQueryValueExW(key, n.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                               &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (ok) out = value;
    return ok;
}

bool PCRegistryUtils::readRootText(std::u16string_view sub, std::u16string_view name,
                                   std::u16string& out) {
    return readString(HKEY_CURRENT_USER, path(sub), name, out);
}

// Returns true even if the constructor found no name; out is then empty.
bool PCRegistryUtils::getCompany(std::u16string& out) const {
    out = company_;
    return true;
}

bool PCRegistryUtils::getProduct(std::u16string& out) const {
    out = product_;
    return true;
}

bool PCRegistryUtils::getAppDir(std::u16string& out) {
    return readRootText(u"Misc", u"AppDir", out);
}

// Creates the MusicDB key if it is missing, so even a read can change the registry. Unlike
// readRootText, it empties out when nothing is found.
bool PCRegistryUtils::readDatabaseValue(std::u16string_view name, std::u16string& out) {
    out.clear();
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path(u"MusicDB").c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = readTextValue(key, name, out);
    RegCloseKey(key);
    return ok;
}

bool PCRegistryUtils::writeDatabaseValue(std::u16string_view name, std::u16string_view text) {
    // A longer text could not be read back by readTextValue.
    if (text.size() > kMaxText) return false;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path(u"MusicDB").c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The copies supply terminators, which a string_view need not have. The terminator is stored
    // too: "1.0" takes (3 + 1) * 2 = 8 bytes.
    std::u16string n(name), value(text);
    bool ok =
        RegSetValueExW(key, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool PCRegistryUtils::getDatabasePath(std::u16string& out) {
    return readDatabaseValue(u"DatabasePath", out);
}

bool PCRegistryUtils::setDatabasePath(std::u16string_view p) {
    return writeDatabaseValue(u"DatabasePath", p);
}

bool PCRegistryUtils::getDatabaseVersion(std::u16string& out) {
    return readDatabaseValue(u"DatabaseVersion", out);
}

bool PCRegistryUtils::setDatabaseVersion(std::u16string_view version) {
    return writeDatabaseValue(u"DatabaseVersion", version);
}

// Any non-zero number gives 1; a missing value counts as switched off.
void PCRegistryUtils::getGenreEQLink(DWORD& flag) {
    DWORD v = 0;
    flag = readDWord(HKEY_CURRENT_USER, path(u"Misc"), u"GenreEQLink", v) && v ? 1 : 0;
}

void PCRegistryUtils::get5BandEQ(DWORD& flag) {
    DWORD v = 0;
    flag = readDWord(HKEY_CURRENT_USER, path(u"Misc"), u"5BandEQ", v) && v ? 1 : 0;
}

// Passes the number on as stored; 0 stands both for a stored 0 and for a missing value.
void PCRegistryUtils::getDefaultGenreEQLink(DWORD& number) {
    number = 0;
    DWORD v = 0;
    if (readDWord(HKEY_CURRENT_USER, path(u"Misc"), u"DefaultGenreEQLink", v)) number = v;
}

bool PCRegistryUtils::getEQDeviceSettingsLnkFile(std::u16string& out) {
    std::u16string file, dir;
    if (!readRootText(u"Misc", u"EQDeviceSettingsLnkFile", file)) return false;
    if (!getAppDir(dir)) return false;
    // Appends to out instead of replacing it, and only after both values were read. No separator
    // is put between them, so one of the values has to bring it.
    out += dir;
    out += file;
    return true;
}

std::u16string_view PCRegistryUtils::extensionOf(std::u16string_view p) {
    // As the shell does: a separator or a blank after the last dot means no extension.
    std::size_t dot = std::u16string_view::npos;
    // Gives ".mp3" for "my song.mp3" and ".gz" for "a.tar.gz", dot included. "my.song one" and
    // "x.y\file" give nothing, because the blank or the separator discards the earlier dot.
    for (std::size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        if (c == u'\\' || c == u'/' || c == u' ') {
            dot = std::u16string_view::npos;
        } else if (c == u'.') {
            dot = i;
        }
    }
    return dot == std::u16string_view::npos ? std::u16string_view{} : p.substr(dot);
}

// Finds the entry in two steps: the key named after the extension, such as
// "Plugins\MetaDataRW\.mp3", holds a value "Current" that names the sub-key to use. On success the
// caller has to close both keys; on failure both are null and nothing is left open.
bool PCRegistryUtils::lookupPlugin(std::u16string_view filePath, HKEY& extensionKey,
                                   HKEY& serverKey) {
    extensionKey = serverKey = nullptr;
    std::u16string_view ext = extensionOf(filePath);
    if (ext.empty()) return false;
    std::u16string sub = u"Plugins\\MetaDataRW\\";
    sub += ext;
    extensionKey = openKey(HKEY_CURRENT_USER, path(sub));
    if (!extensionKey) return false;
    std::u16string current;
    if (readTextValue(extensionKey, u"Current", current))
        serverKey = openKey(extensionKey, current);
    // Covers both a missing "Current" and a sub-key that cannot be opened.
    if (!serverKey) {
        RegCloseKey(extensionKey);
        extensionKey = nullptr;
        return false;
    }
    return true;
}

bool PCRegistryUtils::getMetaDataRWPlugin(std::u16string_view filePath, std::u16string& progId,
                                          std::u16string& iid) {
    HKEY extensionKey, serverKey;
    if (!lookupPlugin(filePath, extensionKey, serverKey)) return false;
    std::u16string prog;
    bool ok = readTextValue(serverKey, u"ProgID", prog);
    // Both results are written only if ProgID exists; a missing IID is no failure and just gives
    // an empty iid.
    if (ok) {
        progId = prog;
        std::u16string id;
        if (!readTextValue(serverKey, u"IID", id)) id.clear();
        iid = id;
    }
    RegCloseKey(serverKey);
    RegCloseKey(extensionKey);
    return ok;
}

bool PCRegistryUtils::getMetaDataRWType(std::u16string_view filePath, std::u16string& type) {
    HKEY extensionKey, serverKey;
    if (!lookupPlugin(filePath, extensionKey, serverKey)) return false;
    bool ok = readTextValue(serverKey, u"Type", type);
    RegCloseKey(serverKey);
    RegCloseKey(extensionKey);
    return ok;
}

// Appends the names of the sub-keys, not of values, to out: sub-keys MP3 and WMA give "MP3;WMA". A
// key without sub-keys adds nothing and still succeeds.
bool PCRegistryUtils::supportedKind(std::u16string_view kind, std::u16string& out) {
    std::u16string sub = u"SupportedFormats\\";
    sub += kind;
    HKEY key = openKey(HKEY_CURRENT_USER, path(sub));
    if (!key) return false;
    DWORD count = 0, longest = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return false;
    }
    // The reported longest length leaves out the terminator, so one character is added for it.
    std::u16string name(longest + 1, u'\0');
    for (DWORD i = 0; i < count; ++i) {
        // Set again for every name, because RegEnumKeyExW replaces it with the length of the name
        // it returned.
        DWORD cch = longest + 1;
        if (RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            continue;
        out.append(name.data(), cch);
        if (i + 1 < count) out += u';';
    }
    RegCloseKey(key);
    return true;
}

// Appends to out as it goes, so if the image list fails, the audio list and its ";" are already
// there. Text the caller had in out is lowered as well.
bool PCRegistryUtils::getSupportedFormats(std::u16string& out) {
    if (!supportedKind(u"Audio", out)) return false;
    out += u';';
    if (!supportedKind(u"Image", out)) return false;
    lowerAscii(out);
    return true;
}

bool PCRegistryUtils::getSupportedAudioFormats(std::u16string& out) {
    // Collected in a local list, so out is replaced only on success.
    std::u16string list;
    if (!supportedKind(u"Audio", list)) return false;
    lowerAscii(list);
    out = std::move(list);
    return true;
}

bool PCRegistryUtils::getSupportedImageFormats(std::u16string& out) {
    std::u16string list;
    if (!supportedKind(u"Image", list)) return false;
    lowerAscii(list);
    out = std::move(list);
    return true;
}

// ---- Device nodes ------------------------------------------------------------------------------

std::u16string PCRegistryUtils::nodeKey(std::u16string_view node) const {
    // Without a node name the first device, Dev0, is meant; "Dev2" gives
    // "PortableDevice\Devices\Dev2" below the root.
    std::u16string sub = u"PortableDevice\\Devices\\";
    sub += node.empty() ? std::u16string_view(u"Dev0") : node;
    return path(sub);
}

// Goes through readString, so it also replaces the key held in key_.
bool PCRegistryUtils::getNodeText(std::u16string_view node, std::u16string_view valueName,
                                  std::u16string& out) {
    return readString(HKEY_CURRENT_USER, nodeKey(node), valueName, out);
}

// The argument is both the method's suffix and the registry value's name: DeviceID defines
// getDeviceID, which reads "DeviceID". Renaming a getter here would therefore read another value.
#define NODE_TEXT_GETTER(value)                                                       \
    bool PCRegistryUtils::get##value(std::u16string_view node, std::u16string& out) { \
        return getNodeText(node, u## #value, out);                                    \
    }
NODE_TEXT_GETTER(DeviceID)
NODE_TEXT_GETTER(VendorID)
NODE_TEXT_GETTER(ProductID)
NODE_TEXT_GETTER(DBFolder)
NODE_TEXT_GETTER(DBName)
NODE_TEXT_GETTER(MusicFolder)
NODE_TEXT_GETTER(RecordingsFolder)
NODE_TEXT_GETTER(AudibleFolder)
NODE_TEXT_GETTER(PlaylistFolder)
NODE_TEXT_GETTER(PlaylistVoiceFolder)
NODE_TEXT_GETTER(PhotosFolder)
NODE_TEXT_GETTER(TextFolder)
NODE_TEXT_GETTER(VoiceRecFolder)
NODE_TEXT_GETTER(TunerRecFolder)
NODE_TEXT_GETTER(LineInRecFolder)
NODE_TEXT_GETTER(ActivationRecFolder)
NODE_TEXT_GETTER(SystemFolder)
NODE_TEXT_GETTER(FirmwareImagePath)
NODE_TEXT_GETTER(FontPath)
#undef NODE_TEXT_GETTER

bool PCRegistryUtils::getFirmwareOffset(std::u16string_view node, DWORD& out) {
    // readDWord sets its result to 0 on failure; the local variable shields the caller's out from
    // that.
    DWORD v = 0;
    if (!readDWord(HKEY_CURRENT_USER, nodeKey(node), u"FirmwareOffset", v)) return false;
    out = v;
    return true;
}

bool PCRegistryUtils::getMaxDatabaseRecords(std::u16string_view node, DWORD& out) {
    DWORD v = 0;
    // This limit lies in the node's DB sub-key, not beside the other device values.
    if (!readDWord(HKEY_CURRENT_USER, nodeKey(node) + u"\\DB", u"MAX_DATABASE_RECORDS", v))
        return false;
    out = v;
    return true;
}

bool PCRegistryUtils::getImageFilePath(std::u16string& out) {
    return readRootText(u"Misc", u"ImageFilePath", out);
}

bool PCRegistryUtils::getFirmwareImageSource(std::u16string& out) {
    std::u16string dir, file;
    if (!getAppDir(dir) || !getImageFilePath(file)) return false;
    // Joined without a separator, so the stored directory or file name has to contain it.
    out = dir + file;
    return true;
}

// Returns whether the value exists, so a caller can tell a missing value from a stored 0, which
// getGenreEQLink does not allow.
bool PCRegistryUtils::getCRCFrmImgCheck(DWORD& flag) {
    DWORD v = 0;
    bool read = readDWord(HKEY_CURRENT_USER, path(u"Misc"), u"CRCFrmImgCheck", v);
    flag = read && v ? 1 : 0;
    return read;
}

bool PCRegistryUtils::getFontFilePath(std::u16string& out) {
    return readRootText(u"Misc", u"FontFilePath", out);
}

bool PCRegistryUtils::getRegionalFiles(std::u16string& out) {
    return readRootText(u"Misc", u"RegionalFiles", out);
}

bool PCRegistryUtils::getRegionalFilePaths(std::u16string& out) {
    return readRootText(u"PortableDevice", u"RegionalFilePaths", out);
}

bool PCRegistryUtils::getMirrorBookModule(std::u16string& out) {
    return readRootText(u"Plugins\\MirrorBook", u"Module", out);
}

// ---- PCPreferencePaths -------------------------------------------------------------------------

bool PCPreferencePaths::readText(HKEY hive, const char16_t* subKey, const char16_t* name,
                                 std::u16string* out) {
    if (!hive || !subKey || !name || !out) return false;
    // A failed read therefore leaves an empty text. The key is closed before returning, so no
    // handle is held between calls.
    out->clear();
    HKEY key = openKey(hive, subKey);
    if (!key) return false;
    bool ok = readTextValue(key, name, *out);
    RegCloseKey(key);
    return ok;
}

PCPreferencePaths::PCPreferencePaths() {
    readText(HKEY_CURRENT_USER, kPointerKey, u"company", &company_);
    readText(HKEY_CURRENT_USER, kPointerKey, u"product", &product_);
    // The order matters: root_ has to be complete before preferences_, and that before the paths
    // built on it. Misc lies directly under the root, not under Preferences.
    root_ = u"Software\\" + company_ + u"\\" + product_;
    preferences_ = root_ + u"\\Preferences";
    misc_ = root_ + u"\\Misc";
    general_ = preferences_ + u"\\General";
    fileTypes_ = preferences_ + u"\\FileTypes";
    location_ = preferences_ + u"\\Location";
    lockbox_ = preferences_ + u"\\Lockbox";
    contentSync_ = preferences_ + u"\\ContentSync";
    slideShows_ = preferences_ + u"\\SlideShows";
}

bool PCPreferencePaths::getMonitorFolder(std::u16string& out) const {
    // The value name has to stay spelled exactly like this, since it is what the stored setting is
    // looked up by.
    return readText(HKEY_CURRENT_USER, contentSync_.c_str(), u"PCMoniterFolder", &out);
}

// Turns a sync folder into a path relative to the player's root. With root "E:\", both "e:\Music"
// and "F:\Music" become "Music": the first loses the root, the second its drive letter and then
// the backslash. A path with neither prefix comes back unchanged, even with a leading backslash.
// The result is a view into sync and lives no longer than its text.
std::u16string_view PCPreferencePaths::playerSyncBelowRoot(std::u16string_view sync,
                                                           std::u16string_view root) {
    // Setting bit 0x20 folds case, so one range test covers both: 'E' (0x45) becomes 'e' (0x65).
    const auto isLetter = [](char16_t c) { return (c | 0x20) >= u'a' && (c | 0x20) <= u'z'; };
    if (!root.empty() && sync.size() >= root.size() &&
        talmo::equalNoCase(sync.substr(0, root.size()), root))
        sync.remove_prefix(root.size());
    else if (sync.size() >= 2 && isLetter(sync[0]) && sync[1] == u':')
        // The preference is shared by every player: one written while another player had
        // another letter names the same folder below that player's root.
        sync.remove_prefix(2);
    else
        return sync;
    while (!sync.empty() && sync.front() == u'\\')
        sync.remove_prefix(1);
    return sync;
}

// ---- DeviceRegistry ----------------------------------------------------------------------------

bool DeviceRegistry::readMaxDeviceCount(DWORD& out) {
    return settings_.readDWord(HKEY_CURRENT_USER, settings_.root() + u"\\PortableDevice\\Devices",
                               u"MaxDeviceCount", out);
}

bool DeviceRegistry::readDeviceType(std::u16string_view node, DWORD& out) {
    DWORD v = 0;
    bool read = settings_.readDWord(HKEY_CURRENT_USER, settings_.nodeKey(node), u"DeviceType", v);
    // Anything but 1 or 2 is reported as 0; the return value still tells whether the value could
    // be read.
    out = (v == 1 || v == 2) ? v : 0;
    return read;
}

// Maps device ids to node names, adding to what out already holds. If two nodes share an id, the
// later one wins. After a failure the entries found so far remain.
bool DeviceRegistry::readDeviceIds(std::map<std::u16string, std::u16string>& out) {
    DWORD count = 0;
    // The result can be ignored: on failure count is 0, so the loop does not run and the call
    // succeeds without adding anything.
    readMaxDeviceCount(count);
    for (DWORD n = 0; n < count; ++n) {
        std::u16string node = u"Dev";
        for (char c : std::to_string(n))
            node.push_back(static_cast<char16_t>(c));
        // Opened just to tell two cases apart: a missing node ends the list normally, while an
        // existing node without a DeviceID is a failure.
        HKEY key = openKey(HKEY_CURRENT_USER, settings_.nodeKey(node));
        if (!key) return true;  // a gap ends the list
        RegCloseKey(key);
        std::u16string id;
        if (!settings_.getDeviceID(node, id)) return false;
        out[id] = node;
    }
    return true;
}
