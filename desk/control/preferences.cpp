/*
 * Turns COM property calls into registry reads and writes, mostly below HKEY_CURRENT_USER. Plain
 * values go straight through getText and putText. CD writer and encoder values need an extra step,
 * which reads the current drive letter or format and then goes to the subkey of that name, so a
 * current selection has to be stored before they can work. getText, getDriveText and getPluginText
 * share one convention: a failed read returns E_FAIL and still hands out an empty string. The
 * generic registry calls split a full key name with parseKeyName, and those that change something
 * also have to pass belowRoot.
 */
#include "preferences.h"

#include <optional>
#include <vector>

#include "desk_ui.h"
#include "win/file.h"
#include "win/path.h"
#include "win/shell.h"

namespace talmo::desk {

namespace {

// Makes a copy of its own, so the text can be changed or kept after the caller's BSTR is gone.
std::u16string textOf(BSTR b) {
    return std::u16string(com::bstrText(b));
}

// The caller owns the result and frees it with SysFreeString. The length is passed explicitly, so
// embedded null characters survive, and empty text gives a zero-length BSTR rather than a null
// pointer.
BSTR allocated(const std::u16string& text) {
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// A full key name: a root name as its case-sensitive prefix, one separator, the subkey path.
struct KeyName {
    // One of the predefined root handles, which are never opened here and need no closing.
    HKEY hive;
    std::u16string subKey;
};

// "HKEY_CURRENT_USER\Software\X" gives HKEY_CURRENT_USER and "Software\X"; a root name alone gives
// an empty subkey. Short forms such as "HKCU" and lower-case root names match nothing and give
// nullopt.
std::optional<KeyName> parseKeyName(std::u16string_view full) {
    static const struct {
        std::u16string_view name;
        HKEY hive;
    } roots[] = {
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},     {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {u"HKEY_USERS", HKEY_USERS},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    // The first match wins. No name in the table is a prefix of another, so their order is free; a
    // new name that extends an existing one would have to stand before it.
    for (const auto& root : roots) {
        if (!full.starts_with(root.name)) continue;
        std::u16string_view rest = full.substr(root.name.size());
        if (!rest.empty()) rest.remove_prefix(1);
        return KeyName{root.hive, std::u16string(rest)};
    }
    return std::nullopt;
}

}  // namespace

HRESULT CPCPreferences::FinalConstruct() {
    std::u16string reclaimed, available;
    // Only the text decides here: if no reclaimed types are reported, nothing is claimed for the
    // user. The results of these calls do not reach the return value, so the object is created
    // even when reclaiming fails.
    fileTypes_.reclaimedTypes(reclaimed);
    if (!reclaimed.empty() && fileTypes_.availableTypes(available)) fileTypes_.reclaim(available);
    return S_OK;
}

// The result string is allocated on failure too, so the caller has a BSTR to free whether this
// returns S_OK or E_FAIL.
HRESULT CPCPreferences::getText(const std::u16string& key, const char16_t* name, BSTR* out) {
    if (!out) return E_POINTER;
    std::u16string text;
    const bool read = PreferencePaths::readText(HKEY_CURRENT_USER, key, name, text);
    *out = allocated(read ? text : std::u16string());
    return read ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::putText(const std::u16string& key, const char16_t* name, BSTR value) {
    return PreferencePaths::writeText(HKEY_CURRENT_USER, key, name, com::bstrText(value)) ? S_OK
                                                                                          : E_FAIL;
}

// ---- Plain values ----

#define TALMO_PREFERENCE(Property, set, Value)             \
    HRESULT CPCPreferences::get_##Property(BSTR* pVal) {   \
        return getText(set.Value(), u"" #Property, pVal);  \
    }                                                      \
    HRESULT CPCPreferences::put_##Property(BSTR value) {   \
        return putText(set.Value(), u"" #Property, value); \
    }
// In this first macro the property name is also the registry value name: #Property turns it into a
// string, and joining it to u"" makes that a char16_t literal. Renaming such a property would
// therefore lose the user's stored value. The second macro takes the value name separately, for
// properties whose stored name is spelled differently.
TALMO_PREFERENCE(PCContentSyncDefaultDir, general_, contentSync)
TALMO_PREFERENCE(PortableContentSyncDefaultDir, general_, contentSync)
TALMO_PREFERENCE(PCContentSlideShowDefaultDir, general_, slideShows)
#undef TALMO_PREFERENCE

#define TALMO_NAMED_PREFERENCE(Property, set, Value, name) \
    HRESULT CPCPreferences::get_##Property(BSTR* pVal) {   \
        return getText(set.Value(), name, pVal);           \
    }                                                      \
    HRESULT CPCPreferences::put_##Property(BSTR value) {   \
        return putText(set.Value(), name, value);          \
    }
TALMO_NAMED_PREFERENCE(currentCDWDriveLetter, cdWriter_, cdWriter, u"CurrentCDWDriveLetter")
TALMO_NAMED_PREFERENCE(currentEncoder, encoder_, encoder, u"CurrentEncoder")
TALMO_NAMED_PREFERENCE(LockboxProxyAuth, general_, lockbox, u"ProxyAuthentication")
TALMO_NAMED_PREFERENCE(LockboxProxyPort, general_, lockbox, u"ProxyPort")
TALMO_NAMED_PREFERENCE(LockboxProxyServer, general_, lockbox, u"ProxyServer")
TALMO_NAMED_PREFERENCE(LockboxQuality, general_, lockbox, u"Quality")
TALMO_NAMED_PREFERENCE(LockboxEmailID, general_, lockbox, u"LockboxEMailID")
#undef TALMO_NAMED_PREFERENCE

HRESULT CPCPreferences::get_CDRWWriteSpeedUnits(BSTR* pVal) {
    return getText(cdWriter_.cdWriter(), u"CDWSpeedUnits", pVal);
}

HRESULT CPCPreferences::get_autoCDPlay(BSTR* pVal) {
    return getText(general_.general(), u"AutoCDPlay", pVal);
}

HRESULT CPCPreferences::put_autoCDPlay(BSTR value) {
    const HRESULT hr = putText(general_.general(), u"AutoCDPlay", value);
    // Works on a copy, because lowerAscii changes the text in place. "TRUE" and "True" switch
    // autoplay on; anything else, including "1" or an empty string, switches it off. The switch is
    // made even if the registry write failed.
    std::u16string text = textOf(value);
    lowerAscii(text);
    fileTypes_.switchAutoplay(text == u"true");  // its outcome is not the put's
    return hr;
}

HRESULT CPCPreferences::get_EnableAutoContentSync(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::u16string text;
    const bool read = PreferencePaths::readText(HKEY_CURRENT_USER, general_.contentSync(),
                                                u"EnableAutoContentSync", text);
    // The put stores the text as given, so the case is evened out on reading: a stored "True"
    // comes back as "true".
    lowerAscii(text);
    *pVal = allocated(read ? text : std::u16string());
    return read ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::put_EnableAutoContentSync(BSTR value) {
    return putText(general_.contentSync(), u"EnableAutoContentSync", value);
}

HRESULT CPCPreferences::get_DownloadDefaultDir(BSTR* pVal) {
    return getText(general_.location(), u"DownloadLocation", pVal);
}

HRESULT CPCPreferences::put_DownloadDefaultDir(BSTR value) {
    // The folder is created before the value is stored, but the result is not checked: the
    // location is written even if the folder could not be made.
    PreferencePaths::createFolderPath(com::bstrText(value));
    return putText(general_.location(), u"DownloadLocation", value);
}

// The locker password never reaches the registry: it is kept for the object's life, and a
// password an older version stored is removed.
HRESULT CPCPreferences::get_LockboxEmailPasswd(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = allocated(passwordSet_ ? password_ : std::u16string());
    // The flag tells an empty password from one never set: after a put of "" this returns S_OK
    // with an empty string, before any put E_FAIL.
    return passwordSet_ ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::put_LockboxEmailPasswd(BSTR value) {
    password_ = textOf(value);
    passwordSet_ = true;
    PreferencePaths::deleteValue(HKEY_CURRENT_USER, general_.lockbox(), u"LockboxEMailPassword");
    return S_OK;
}

// ---- The CD writer ----

HRESULT CPCPreferences::getDriveText(const char16_t* name, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string letter, text;
    // Two reads in a fixed order: the first fills letter, which names the subkey for the second.
    // With "E" as the current letter, the value comes from subkey E of the CD writer key. Without
    // a stored letter the second read is skipped.
    const bool read =
        PreferencePaths::readText(HKEY_CURRENT_USER, cdWriter_.cdWriter(), u"CurrentCDWDriveLetter",
                                  letter) &&
        PreferencePaths::readSubText(HKEY_CURRENT_USER, cdWriter_.cdWriter(), letter, name, text);
    *out = allocated(read ? text : std::u16string());
    return read ? S_OK : E_FAIL;
}

// Writes to the subkey of the current drive only. If no current letter is stored there is no
// target, so nothing is written and E_FAIL is returned.
HRESULT CPCPreferences::putDriveText(const char16_t* name, BSTR value) {
    std::u16string letter;
    if (!PreferencePaths::readText(HKEY_CURRENT_USER, cdWriter_.cdWriter(),
                                   u"CurrentCDWDriveLetter", letter))
        return E_FAIL;
    // The answer is the write's own: a value that did not land is no success.
    return PreferencePaths::writeSubText(HKEY_CURRENT_USER, cdWriter_.cdWriter(), letter, name,
                                         com::bstrText(value))
               ? S_OK
               : E_FAIL;
}

HRESULT CPCPreferences::get_currentCDRWDriveName(BSTR* pVal) {
    return getDriveText(u"CDWDriveName", pVal);
}
HRESULT CPCPreferences::get_currentAvailableCDRWWriteSpeeds(BSTR* pVal) {
    return getDriveText(u"AvailableCDWSpeeds", pVal);
}
HRESULT CPCPreferences::get_currentCDRWWriteSpeed(BSTR* pVal) {
    return getDriveText(u"CurrentCDWSpeed", pVal);
}
HRESULT CPCPreferences::put_currentCDRWWriteSpeed(BSTR value) {
    return putDriveText(u"CurrentCDWSpeed", value);
}
HRESULT CPCPreferences::get_currentCDDriveAvailableWriteModes(BSTR* pVal) {
    return getDriveText(u"AvailableCDWModes", pVal);
}
HRESULT CPCPreferences::get_currentCDDriveWriteMode(BSTR* pVal) {
    return getDriveText(u"CurrentCDWMode", pVal);
}
HRESULT CPCPreferences::put_currentCDDriveWriteMode(BSTR value) {
    return putDriveText(u"CurrentCDWMode", value);
}

HRESULT CPCPreferences::get_availableCDRWDriveLetters(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::vector<std::u16string> letters;
    const bool listed =
        PreferencePaths::listSubkeys(HKEY_CURRENT_USER, cdWriter_.cdWriter(), letters);
    *pVal = allocated(joinedList(letters));
    return listed ? S_OK : E_FAIL;
}

// Names come in the order in which the letters were listed. The first drive without a readable
// name ends the loop: for D, E and F with no name under E, the caller gets D's name alone together
// with E_FAIL.
HRESULT CPCPreferences::get_availableCDRWDriveNames(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::vector<std::u16string> letters, names;
    bool ok = PreferencePaths::listSubkeys(HKEY_CURRENT_USER, cdWriter_.cdWriter(), letters);
    for (const std::u16string& letter : letters) {
        std::u16string name;
        if (!PreferencePaths::readSubText(HKEY_CURRENT_USER, cdWriter_.cdWriter(), letter,
                                          u"CDWDriveName", name)) {
            ok = false;
            break;
        }
        names.push_back(name);
    }
    *pVal = allocated(joinedList(names));
    return ok ? S_OK : E_FAIL;
}

// ---- The encoder ----

bool CPCPreferences::encoderPlugin(std::u16string& format, std::u16string& plugin) {
    std::u16string current;
    if (!PreferencePaths::readText(HKEY_CURRENT_USER, encoder_.encoder(), u"CurrentEncoder",
                                   current))
        return false;
    // Format subkeys begin with a dot, while the stored encoder may lack it: "mp3" becomes ".mp3",
    // and ".mp3" stays as it is.
    format = current.starts_with(u'.') ? current : u"." + current;
    return PreferencePaths::readSubText(HKEY_CURRENT_USER, encoder_.encodePlugins(), format,
                                        u"Current", plugin);
}

HRESULT CPCPreferences::getPluginText(const char16_t* name, BSTR* out) {
    if (!out) return E_POINTER;
    std::u16string format, plugin, text;
    // encoderPlugin has to run first, since it fills the two names that make up the path. For
    // format ".mp3" and plug-in "P" the value is read from .mp3\P below the encode plug-ins key.
    const bool read =
        encoderPlugin(format, plugin) &&
        PreferencePaths::readSubText(HKEY_CURRENT_USER, encoder_.encodePlugins() + u"\\" + format,
                                     plugin, name, text);
    *out = allocated(read ? text : std::u16string());
    return read ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::get_currentEncoderBitrate(BSTR* pVal) {
    return getPluginText(u"CurrentBitrate", pVal);
}

HRESULT CPCPreferences::put_currentEncoderBitrate(BSTR value) {
    std::u16string format, plugin;
    // Without a current format and plug-in there is no key to write to, so the put fails before
    // touching the registry.
    if (!encoderPlugin(format, plugin)) return E_FAIL;
    return PreferencePaths::writeSubText(HKEY_CURRENT_USER,
                                         encoder_.encodePlugins() + u"\\" + format, plugin,
                                         u"CurrentBitrate", com::bstrText(value))
               ? S_OK
               : E_FAIL;
}

HRESULT CPCPreferences::get_currentEncoderAvailableBitrates(BSTR* pVal) {
    return getPluginText(u"AvailableBitrates", pVal);
}

HRESULT CPCPreferences::get_availableEncoders(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::vector<std::u16string> formats;
    const bool listed =
        PreferencePaths::listSubkeys(HKEY_CURRENT_USER, encoder_.encodePlugins(), formats);
    // Drops the leading dot, so ".mp3" is listed as "mp3". Such a name can be handed back as the
    // current encoder, because encoderPlugin puts the dot on again.
    for (std::u16string& format : formats)
        if (!format.empty()) format.erase(0, 1);
    *pVal = allocated(joinedList(formats));
    return listed ? S_OK : E_FAIL;
}

// A getter with side effects: it may create folders and store a new location. Past the null check
// it returns S_OK even if no location was found, in which case the string is empty.
HRESULT CPCPreferences::get_recordingLocation(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    const std::u16string& key = encoder_.encoder();
    std::u16string location;
    PreferencePaths::readText(HKEY_CURRENT_USER, key, u"RecordingLocation", location);
    // A stored path that is no longer a folder is treated like a missing one and replaced by the
    // music folder, if that can be had.
    if (location.empty() || !isFolder(location)) {
        // The user's music folder, whether or not it exists yet.
        const auto music = talmo::fs::specialFolder(CSIDL_MYMUSIC);
        const auto windows = music ? talmo::fs::toWindows(*music) : std::nullopt;
        if (windows) {
            std::u16string folder = *windows;
            if (!folder.ends_with(u'\\')) folder += u'\\';
            // The fallback is stored only once the folder is known to exist. If it cannot be
            // created, the old registry value stays in place.
            if (!isFolder(folder)) PreferencePaths::createFolderPath(folder);
            if (isFolder(folder))
                PreferencePaths::writeText(HKEY_CURRENT_USER, key, u"RecordingLocation", folder);
        }
        // Reads back what the registry now holds, which is the new folder or, if the fallback
        // failed, the earlier value. Clearing first keeps the rejected path from standing in for a
        // failed read.
        location.clear();
        PreferencePaths::readText(HKEY_CURRENT_USER, key, u"RecordingLocation", location);
    }
    // Matters when the fallback failed: the earlier path is read back, and this tries to create
    // it.
    PreferencePaths::createFolderPath(location);
    *pVal = allocated(location);
    return S_OK;
}

HRESULT CPCPreferences::put_recordingLocation(BSTR value) {
    return putText(encoder_.encoder(), u"RecordingLocation", value);
}

// ---- File types ----

HRESULT CPCPreferences::get_availableReclaimFileTypes(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::u16string text;
    const bool ok = fileTypes_.availableTypes(text);
    *pVal = allocated(text);
    return ok ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::get_reclaimedFileTypes(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    std::u16string text;
    const bool ok = fileTypes_.reclaimedTypes(text);
    *pVal = allocated(text);
    return ok ? S_OK : E_FAIL;
}

// The outcome is reported through bSuccess, not the HRESULT, which is S_OK either way. A caller
// that does not need it may pass null; revertFileTypes works the same way.
HRESULT CPCPreferences::reclaimFileTypes(BSTR fileTypes, LONG* bSuccess) {
    const bool ok = fileTypes_.reclaim(com::bstrText(fileTypes));
    if (bSuccess) *bSuccess = ok ? 1 : 0;
    return S_OK;
}

HRESULT CPCPreferences::revertFileTypes(BSTR fileTypes, LONG* bSuccess) {
    const bool ok = fileTypes_.revert(com::bstrText(fileTypes));
    if (bSuccess) *bSuccess = ok ? 1 : 0;
    return S_OK;
}

// ---- Generic registry access ----
// Reads go anywhere the user may read; writes only below the component root of the current
// user, so script cannot rewrite autostart entries or the commands of file types.

namespace {

// Accepts the root key itself and anything beneath it. The hive must be HKEY_CURRENT_USER, so the
// same user's keys reached through HKEY_USERS are refused.
bool belowRoot(const KeyName& key, const std::u16string& root) {
    if (key.hive != HKEY_CURRENT_USER) return false;
    std::u16string sub = key.subKey, base = root;
    // Registry key names ignore case, so both sides are lowered before comparing; otherwise a
    // differently cased spelling of a permitted key would be refused.
    lowerAscii(sub);
    lowerAscii(base);
    // The added backslash makes the match end at a key boundary: with root "software\abc",
    // "software\abc\x" passes but "software\abcdef" does not.
    return sub == base || sub.starts_with(base + u"\\");
}

}  // namespace

HRESULT CPCPreferences::setRegStringValue(BSTR regKey, BSTR regValueName, BSTR regValue) {
    const auto key = parseKeyName(com::bstrText(regKey));
    // The null test must come first, since belowRoot takes the parsed key by reference. An unknown
    // root name and a key outside the component root both give E_FAIL.
    if (!key || !belowRoot(*key, general_.root())) return E_FAIL;
    return PreferencePaths::writeText(key->hive, key->subKey, com::bstrText(regValueName),
                                      com::bstrText(regValue))
               ? S_OK
               : E_FAIL;
}

HRESULT CPCPreferences::getRegStringValue(BSTR regKey, BSTR regValueName, BSTR* regValue) {
    if (!regValue) return E_POINTER;
    std::u16string text;
    const auto key = parseKeyName(com::bstrText(regKey));
    const bool read =
        key && PreferencePaths::readText(key->hive, key->subKey, com::bstrText(regValueName), text);
    *regValue = allocated(read ? text : std::u16string());
    return read ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::setRegLongValue(BSTR regKey, BSTR regValueName, LONG regValue) {
    const auto key = parseKeyName(com::bstrText(regKey));
    if (!key || !belowRoot(*key, general_.root())) return E_FAIL;
    // The cast keeps the bits: -1 is stored as 0xFFFFFFFF, and getRegLongValue casts it back to
    // -1.
    return PreferencePaths::writeNumber(key->hive, key->subKey, com::bstrText(regValueName),
                                        static_cast<DWORD>(regValue))
               ? S_OK
               : E_FAIL;
}

HRESULT CPCPreferences::getRegLongValue(BSTR regKey, BSTR regValueName, LONG* regValue) {
    if (!regValue) return E_POINTER;
    *regValue = 0;
    DWORD number = 0;
    const auto key = parseKeyName(com::bstrText(regKey));
    const bool read = key && PreferencePaths::readNumber(key->hive, key->subKey,
                                                         com::bstrText(regValueName), number);
    *regValue = static_cast<LONG>(number);
    return read ? S_OK : E_FAIL;
}

HRESULT CPCPreferences::getSubKeyNames(BSTR regKey, VARIANT* regSubKeys) {
    if (!regSubKeys) return E_POINTER;
    const auto key = parseKeyName(com::bstrText(regKey));
    std::vector<std::u16string> names;
    // Here the caller's VARIANT is left untouched and the call still succeeds, so S_OK alone does
    // not mean an array was returned. A key that lists without names gives an array of length zero
    // instead.
    if (!key || !PreferencePaths::listSubkeys(key->hive, key->subKey, names)) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(names.size()));
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
        com::Variant name(names[static_cast<std::size_t>(i)]);
        // SafeArrayPutElement stores a copy of the variant, so the local one can go at the end of
        // each pass.
        SafeArrayPutElement(array, &i, &name);
    }
    // Releases what the caller's VARIANT held before it is overwritten, which means it must have
    // been initialised. From here on the array belongs to the caller, who frees it with
    // VariantClear.
    VariantClear(regSubKeys);
    regSubKeys->vt = VT_ARRAY | VT_VARIANT;
    regSubKeys->parray = array;
    return S_OK;
}

// A failed read is an answer here, not an error: an unknown root name or an unreadable value gives
// 0 with S_OK.
HRESULT CPCPreferences::isRegStringValue(BSTR regKey, BSTR regValueName, LONG* pVal) {
    if (!pVal) return E_POINTER;
    std::u16string text;
    const auto key = parseKeyName(com::bstrText(regKey));
    *pVal =
        key && PreferencePaths::readText(key->hive, key->subKey, com::bstrText(regValueName), text)
            ? 1
            : 0;
    return S_OK;
}

HRESULT CPCPreferences::delRegStringValue(BSTR regKey, BSTR regValueName, LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = 0;
    const auto key = parseKeyName(com::bstrText(regKey));
    // A known root outside the component root is refused with E_FAIL, whereas an unknown root name
    // falls through to S_OK with 0, like a value that could not be deleted.
    if (key && !belowRoot(*key, general_.root())) return E_FAIL;
    if (key && PreferencePaths::deleteValue(key->hive, key->subKey, com::bstrText(regValueName)))
        *pVal = 1;
    return S_OK;
}

// ---- The folder picker ----

HRESULT CPCPreferences::browseForFolder(BSTR /*defPath*/, BSTR* retPath) {
    if (!retPath) return E_POINTER;
    *retPath = nullptr;
    // If no folder is chosen, the result stays null and the call still returns S_OK, so callers
    // must test the string. The starting path they pass has no effect.
    if (auto chosen = deskUi().pickFolder()) *retPath = allocated(*chosen);
    return S_OK;
}

}  // namespace talmo::desk
