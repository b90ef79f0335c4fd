/*
 * Makes the program the handler for audio file extensions and audio CDs in the registry, and gives
 * the earlier handlers back. Extension work runs from tokens() through forEachExtension(), which
 * first sets up the program's ProgId and then applies a reclaim or revert step to each extension;
 * setFlags() then records the outcome under Plugins\Decode. What is replaced is first copied to a
 * backup value or key, which the way back reads. Results are mostly gathered as "call && ok", with
 * the call first, so that one failure is reported without stopping the steps after it.
 */
#include "file_types.h"

#include <algorithm>

namespace talmo::desk {

namespace {

constexpr const char16_t* kDiscDetector = u"Software\\Creative Tech\\Disc Detector\\Audio";
constexpr const char16_t* kDetectorValues[] = {u"Name", u"Path", u"Parameters", u"Run"};

// Creates the key when missing; a new key gets an empty default value.
bool ensureKey(HKEY hive, const std::u16string& path) {
    bool created = false;
    // An existing key keeps its default value; only a key made by this very call gets the empty
    // one.
    const RegKey key = RegKey::create(hive, path, &created);
    if (!key) return false;
    return !created || PreferencePaths::writeText(hive, path, u"", u"");
}

// Writes a text and reads it back.
bool setChecked(HKEY hive, const std::u16string& path, std::u16string_view name,
                const std::u16string& text) {
    std::u16string back;
    // True only when the text stored equals the text asked for, so a write that reports success
    // but does not read back the same still counts as failed.
    return PreferencePaths::writeText(hive, path, name, text) &&
           PreferencePaths::readText(hive, path, name, back) && back == text;
}

// A value copied whole, its type kept.
bool copyValue(HKEY from, HKEY to, const char16_t* name) {
    BYTE data[1024];
    DWORD type = 0, size = sizeof data;
    // A missing value or one over 1024 bytes fails here, before anything is written to the target,
    // so no cut-off copy can arise.
    if (RegQueryValueExW(from, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
    return RegSetValueExW(to, name, 0, type, data, size) == ERROR_SUCCESS;
}

// The key must be open; switchDiscDetector tests its handle before the first call.
bool setKeyText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) ==
           ERROR_SUCCESS;
}

std::u16string asExtension(const std::u16string& token) {
    return token.starts_with(u'.') ? token : u"." + token;
}

}  // namespace

// Splits at commas and blanks and drops empty pieces, so "mp3, wma" gives "mp3" and "wma". This
// also reads back the lists joinedList makes. Case and leading dots are kept as given.
std::vector<std::u16string> FileTypeRegistration::tokens(std::u16string_view fileTypes) {
    std::vector<std::u16string> out;
    std::u16string token;
    for (char16_t c : fileTypes) {
        if (c == u',' || c == u' ') {
            if (!token.empty()) out.push_back(std::move(token));
            // A moved-from string has no promised content, so it must be cleared before the next
            // token starts.
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) out.push_back(std::move(token));
    return out;
}

bool FileTypeRegistration::decodeNames(std::vector<std::u16string>& out) {
    return PreferencePaths::listSubkeys(HKEY_CURRENT_USER, paths_.root() + u"\\Plugins\\Decode",
                                        out);
}

bool FileTypeRegistration::availableTypes(std::u16string& out) {
    std::vector<std::u16string> names;
    if (!decodeNames(names)) return false;
    for (std::u16string& name : names)
        if (name.starts_with(u'.')) name.erase(0, 1);
    out = joinedList(names);
    // setFlags compares tokens with this list exactly, so it relies on the lower case and the
    // missing dot: a subkey ".MP3" is listed as "mp3".
    lowerAscii(out);
    return true;
}

// The list is filled even when the answer is false because some type has no readable Reclaim
// value; such types are left out. Only when the Decode key cannot be listed does out stay
// untouched.
bool FileTypeRegistration::reclaimedTypes(std::u16string& out) {
    std::vector<std::u16string> names, reclaimed;
    if (!decodeNames(names)) return false;
    bool ok = true;
    const std::u16string decode = paths_.root() + u"\\Plugins\\Decode";
    for (const std::u16string& name : names) {
        std::u16string flag;
        if (!PreferencePaths::readSubText(HKEY_CURRENT_USER, decode, name, u"Reclaim", flag)) {
            ok = false;
            continue;
        }
        lowerAscii(flag);
        if (flag == u"true") reclaimed.push_back(name.substr(1));
    }
    out = joinedList(reclaimed);
    lowerAscii(out);
    return ok;
}

std::u16string FileTypeRegistration::programPath() {
    std::u16string appDir;
    if (!paths_.getAppDir(appDir) || appDir.empty()) return {};
    // The two parts are joined without a separator, so AppDir has to end in a backslash.
    return appDir + paths_.programFile();
}

bool FileTypeRegistration::ensureProgId() {
    bool ok = static_cast<bool>(RegKey::create(HKEY_CURRENT_USER, paths_.misc()));
    const std::u16string progId = kProgId;
    ok = ensureKey(HKEY_CLASSES_ROOT, progId) && ok;
    const std::u16string program = programPath();
    // Without a program path there is no command to register. The Misc key and the ProgId key have
    // been handled by then, but icon and verbs are left alone.
    if (program.empty()) return false;
    ok = ensureKey(HKEY_CLASSES_ROOT, progId + u"\\DefaultIcon") && ok;
    // The number after the comma is the icon's index in the program file, here the first one.
    ok = setChecked(HKEY_CLASSES_ROOT, progId + u"\\DefaultIcon", u"", program + u",0") && ok;
    // The quotes keep a program path or file name with blanks together as one argument; the shell
    // puts the file in place of %1.
    const std::u16string open = u"\"" + program + u"\" \"%1\"";
    for (const char16_t* verb : {u"\\shell\\open\\command", u"\\shell\\play\\command"})
        ok = setChecked(HKEY_CLASSES_ROOT, progId + verb, u"", open) && ok;
    return ok;
}

bool FileTypeRegistration::setFlags(const std::vector<std::u16string>& list,
                                    std::u16string_view flag) {
    std::u16string text;
    if (!availableTypes(text)) return false;
    const std::vector<std::u16string> available = tokens(text);
    bool ok = true;
    const std::u16string decode = paths_.root() + u"\\Plugins\\Decode\\.";
    for (const std::u16string& token : list) {
        // Tokens must be spelled as availableTypes spells them, in lower case without a dot.
        // Others are passed over and do not count as a failure.
        if (std::find(available.begin(), available.end(), token) == available.end()) continue;
        std::u16string upper = token;
        for (char16_t& c : upper)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        // The prefix already ends in "\.", so "mp3" is written under "Plugins\Decode\.MP3".
        // Registry key names ignore case, so this reaches the existing subkey however it is
        // spelled.
        ok = PreferencePaths::writeText(HKEY_CURRENT_USER, decode + upper, u"Reclaim", flag) && ok;
    }
    return ok;
}

bool FileTypeRegistration::forEachExtension(
    const std::vector<std::u16string>& list,
    const std::function<bool(const std::u16string&)>& step) {
    bool ok = ensureProgId();
    for (const std::u16string& token : list) {
        const std::u16string extension = asExtension(token);
        // The step runs only if the extension's key exists or could be made. `ok` stands last so
        // that an earlier failure does not skip this extension.
        ok = ensureKey(HKEY_CLASSES_ROOT, extension) && step(extension) && ok;
    }
    return ok;
}

bool FileTypeRegistration::reclaim(std::u16string_view fileTypes) {
    const std::vector<std::u16string> list = tokens(fileTypes);
    const bool ok = forEachExtension(list, [](const std::u16string& extension) {
        std::u16string current;
        // If there is no default value, `current` stays empty and an empty backup is stored.
        PreferencePaths::readText(HKEY_CLASSES_ROOT, extension, u"", current);
        if (current == kProgId) return true;  // the first backup stays
        // The backup has to be written before the default is replaced. If the default of ".mp3"
        // was "Other", the backup becomes "Other" and the default kProgId; a second reclaim then
        // stops at the test above, which keeps kProgId from becoming its own backup.
        const bool saved =
            PreferencePaths::writeText(HKEY_CLASSES_ROOT, extension, kBackupValue, current);
        return PreferencePaths::writeText(HKEY_CLASSES_ROOT, extension, u"", kProgId) && saved;
    });
    // The shell of this system reads associations from the registry on each use: nothing to
    // tell it.
    return setFlags(list, u"true") && ok;
}

bool FileTypeRegistration::revert(std::u16string_view fileTypes) {
    const std::vector<std::u16string> list = tokens(fileTypes);
    const bool ok = forEachExtension(list, [](const std::u16string& extension) {
        std::u16string backup;
        // No backup means nothing to give back and counts as success, with the default left as it
        // is. The backup value is not removed after use.
        return !PreferencePaths::readText(HKEY_CLASSES_ROOT, extension, kBackupValue, backup) ||
               PreferencePaths::writeText(HKEY_CLASSES_ROOT, extension, u"", backup);
    });
    return setFlags(list, u"false") && ok;
}

bool FileTypeRegistration::switchDiscDetector(bool on, const std::u16string& ownPath) {
    const std::u16string detector = std::u16string(kDiscDetector) + u"\\Default";
    if (!RegKey::open(HKEY_CURRENT_USER, kDiscDetector) ||
        !RegKey::open(HKEY_CURRENT_USER, detector))
        return true;  // no such detector here
    std::u16string path;
    PreferencePaths::readText(HKEY_CURRENT_USER, detector, u"Path", path);
    // Compares at most MAX_PATH characters of each path, and with case, so the same path in other
    // capitals counts as another program's.
    const bool ours = std::u16string_view(path).substr(0, MAX_PATH) ==
                      std::u16string_view(ownPath).substr(0, MAX_PATH);
    const std::u16string backup = paths_.misc() + u"\\AutoCDBackup";
    bool ok = true;
    // Only two of the four cases act: switching on while another program is registered, and
    // switching off while this one is. Switching off therefore leaves another program's entry
    // alone.
    if (on && !ours) {
        const RegKey from = RegKey::open(HKEY_CURRENT_USER, detector);
        const RegKey to = RegKey::create(HKEY_CURRENT_USER, backup);
        // The detector's values are saved before the lines below overwrite the same key. A value
        // that is missing there makes the result false, but the others are still copied.
        for (const char16_t* name : kDetectorValues)
            ok = (to && copyValue(from.get(), to.get(), name)) && ok;
        // Opened a second time because `from` has read access only.
        const RegKey target = RegKey::create(HKEY_CURRENT_USER, detector);
        std::u16string product;
        paths_.getProduct(product);
        const BYTE run = 0;
        ok = target && setKeyText(target.get(), u"Name", product) &&
             setKeyText(target.get(), u"Path", ownPath) &&
             setKeyText(target.get(), u"Parameters", u"\"play\" %1") &&
             RegSetValueExW(target.get(), u"Run", 0, REG_BINARY, &run, 1) == ERROR_SUCCESS && ok;
    } else if (!on && ours) {
        const RegKey from = RegKey::open(HKEY_CURRENT_USER, backup);
        const RegKey to = RegKey::create(HKEY_CURRENT_USER, detector);
        // Copies the same four values back with their types, so Run returns as whatever type it
        // had when saved.
        for (const char16_t* name : kDetectorValues)
            ok = (from && to && copyValue(from.get(), to.get(), name)) && ok;
    }
    return ok;
}

bool FileTypeRegistration::switchAutoplay(bool on) {
    const std::u16string program = programPath();
    // Runs before the test for an empty program path, as do the two key creations below, so these
    // steps happen even when the function then answers false.
    bool ok = switchDiscDetector(on, program);
    ok = static_cast<bool>(RegKey::create(HKEY_CURRENT_USER, paths_.misc())) && ok;
    ok = ensureKey(HKEY_CLASSES_ROOT, u"AudioCD") && ok;
    if (program.empty()) return false;
    ok = setChecked(HKEY_CLASSES_ROOT, u"AudioCD\\DefaultIcon", u"", program + u",0") && ok;
    // The ampersand marks P as the access key in the shell's menu.
    ok = setChecked(HKEY_CLASSES_ROOT, u"AudioCD\\shell\\play", u"", u"&Play") && ok;
    const std::u16string command = u"AudioCD\\shell\\play\\command";
    const std::u16string play = u"\"" + program + u"\" \"play\" \"%1\"";
    ok = static_cast<bool>(RegKey::create(HKEY_CLASSES_ROOT, command)) && ok;
    if (on) {
        std::u16string current;
        PreferencePaths::readText(HKEY_CLASSES_ROOT, command, u"", current);
        // If the play command is already in place, nothing is written and the earlier backup
        // survives a repeated switch-on.
        if (current.empty() || current != play) {
            // A command of three characters or fewer is nothing worth giving back.
            if (current.size() > 3)
                ok =
                    PreferencePaths::writeText(HKEY_CLASSES_ROOT, command, kBackupValue, current) &&
                    ok;
            ok = setChecked(HKEY_CLASSES_ROOT, command, u"", play) && ok;
        }
    } else {
        std::u16string backup;
        if (PreferencePaths::readText(HKEY_CLASSES_ROOT, command, kBackupValue, backup))
            ok = PreferencePaths::writeText(HKEY_CLASSES_ROOT, command, u"",
                                            backup == play ? std::u16string() : backup) &&
                 ok;
    }
    return ok;
}

}  // namespace talmo::desk
