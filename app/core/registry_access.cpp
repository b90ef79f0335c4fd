/*
 * Keeps the program's settings in the registry and takes over, or gives back, its roles as
 * autostart program, player of file types and player of audio CDs. Most reads go through readText
 * or readDword, which turn a missing or wrongly typed value into a failure or a default. Taking a
 * role first saves the earlier owner under a backup name, and giving it back copies that backup
 * into place before deleting it. On the Linux desktop the same idea works on MIME default lists,
 * with the user's earlier entries kept in the registry. Device settings are found in two steps: a
 * model name gives a short key such as Dev4, which then forms part of the registry path.
 */
#include "registry_access.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/registry_value.h"
#include "utils.h"
#include "win/objbase.h"
#include "win/registry.h"
#include "win/shell.h"
#include "win/text.h"
#include "win/utf.h"

using talmo::text::format;

namespace {

const char16_t* kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char16_t* kRunValue = u"TalmoHub";
const char16_t* kCdCommandKey = u"Software\\Classes\\AudioCD\\shell\\play\\command";
// Value name that holds the earlier default value inside the same key, used both for file
// extensions and for the audio CD command.
const char16_t* kBackup = u"talmohub.bak";

// A text value, or nothing when it is missing or not a text.
bool readText(HKEY root, const std::u16string& key, const char16_t* name, std::u16string& out) {
    // On failure the output text is left as it was, so callers pass in an empty string and can use
    // it without looking at the result.
    CRegistryKey k(root);
    CRegistryValue v;
    const char16_t* text = nullptr;
    if (!k.ReadValue(key.c_str(), name, v) || !v.GetString(text)) return false;
    out = text;
    return true;
}

std::u16string productText(const char16_t* name) {
    std::u16string s;
    readText(HKEY_CURRENT_USER, kProductKey, name, s);
    return s;
}

BOOL writeProductText(const char16_t* name, const std::u16string& text) {
    return CRegistryKey().WriteString(kProductKey, name, text.c_str());
}

// A REG_DWORD (either byte order) value, or the default.
DWORD readDword(const std::u16string& key, const char16_t* name, DWORD fallback) {
    // A value of another type counts as missing here and gives the default, while a stored 0 is
    // returned as 0.
    CRegistryKey k;
    CRegistryValue v;
    DWORD n = 0;
    if (!k.ReadValue(key.c_str(), name, v) || !v.GetDWORD(n)) return fallback;
    return n;
}

// Copies a value (with its type) to another name of the same key.
bool copyValue(HKEY root, const std::u16string& key, const char16_t* from, const char16_t* to) {
    // Nothing is written when the source cannot be read, so the target then keeps its old content;
    // otherwise the target is overwritten.
    CRegistryKey k(root);
    CRegistryValue v;
    return k.ReadValue(key.c_str(), from, v) && k.WriteValue(key.c_str(), to, v);
}

// Company and product are read from the registry again on each call, so a change to them moves
// these paths at once.
std::u16string deviceRoot() {
    return format(u"Software\\%s\\%s", GetDeviceCompany().c_str(), GetDeviceProduct().c_str());
}

// Callers check first that GetDeviceKeyForModel knows the model; for an unknown one the path would
// end in "Devices\" and name no device.
std::u16string deviceKey(const std::u16string& model) {
    return format(u"Software\\%s\\%s\\PortableDevice\\Devices\\%s", GetDeviceCompany().c_str(),
                  GetDeviceProduct().c_str(), GetDeviceKeyForModel(model).c_str());
}

// Strips spaces only, not tabs. For "  ab " the first kept index is 2 and the last is 3, so 3 - 2
// + 1 = 2 characters are taken. A text of blanks has to return early, since substr throws when
// started at npos.
std::u16string trimBlanks(const std::u16string& s) {
    std::size_t b = s.find_first_not_of(u' ');
    if (b == std::u16string::npos) return {};
    return s.substr(b, s.find_last_not_of(u' ') - b + 1);
}

}  // namespace

// ---- Product key --------------------------------------------------------------------------------

BOOL IsResetRequested() {
    // A missing value counts as a request, so a first run reports TRUE; just the exact text
    // "FALSE" turns it off.
    std::u16string v;
    return readText(HKEY_CURRENT_USER, kProductKey, u"reset", v) && v == u"FALSE" ? FALSE : TRUE;
}

void ClearResetRequest() {
    writeProductText(u"reset", u"FALSE");
}

// Tests and clears in one step: once the cleared state is stored, the next call gives FALSE.
BOOL CheckResetFlag() {
    if (!IsResetRequested()) return FALSE;
    ClearResetRequest();
    return TRUE;
}

// An empty stored text counts as no GUID, the same as a missing value.
BOOL HasLocalGUID() {
    return productText(u"GUID").empty() ? FALSE : TRUE;
}

BOOL CreateLocalGUID() {
    return writeProductText(u"GUID", NewGuidText());
}

BOOL GetLocalGUID(std::u16string& text) {
    text.clear();
    std::u16string v;
    if (!readText(HKEY_CURRENT_USER, kProductKey, u"GUID", v)) return FALSE;
    // 43 is the length NewGuidText produces: "0x" and 8 digits make 10, two groups of "-0x" and 4
    // digits add 14, and "-0x" with 16 digits adds 19. Longer stored text is cut to that.
    text = v.substr(0, 43);
    return TRUE;
}

// Returns an empty text when no GUID can be created. The parts are zero-padded to keep the length
// fixed, so a Data1 of 0x1A2B becomes "0X00001A2B"; the final upper-casing also changes the "x" of
// each prefix.
std::u16string NewGuidText() {
    GUID g{};
    if (FAILED(CoCreateGuid(&g))) return {};
    std::u16string s =
        format(u"0x%08lx-0x%04lx-0x%04lx-0x", g.Data1, DWORD{g.Data2}, DWORD{g.Data3});
    for (BYTE b : g.Data4)
        s += format(u"%02lx", DWORD{b});
    return talmo::toUpperCase(s);
}

std::u16string GetAgentPath() {
    return productText(u"AgentPath");
}

std::u16string GetUILanguage() {
    return talmo::toLowerCase(productText(u"language"));
}

std::u16string GetDeviceLetter() {
    return productText(u"deviceletter");
}

// Falls back to a name that GetDeviceKeyForModel knows, so an unset product still leads to a
// device key (Dev3).
std::u16string GetProductID() {
    std::u16string id = productText(u"productID");
    return id.empty() ? u"TALMO Q5" : id;
}

std::u16string GetProductRegString(const std::u16string& name) {
    return productText(name.c_str());
}

BOOL SetDeviceLanguage(const std::u16string& text) {
    return writeProductText(u"devicelanguage", text);
}

BOOL SetDeviceMode(const std::u16string& text) {
    return writeProductText(u"devicemode", text);
}

BOOL SetDeviceLetter(const std::u16string& text) {
    return writeProductText(u"deviceletter", text);
}

BOOL SetProductID(const std::u16string& text) {
    return writeProductText(u"productID", text);
}

BOOL SetProductRegString(const std::u16string& name, const std::u16string& text) {
    return writeProductText(name.c_str(), text);
}

// 0 stands both for a stored zero and for a value that is missing or not a number.
DWORD GetPlaylistOrderFlag() {
    return readDword(kProductKey, u"playlistorder", 0);
}

BOOL SetPlaylistOrderFlag(DWORD n) {
    CRegistryValue v;
    v.SetDWORD(n);
    return CRegistryKey().WriteValue(kProductKey, u"playlistorder", v);
}

// ---- Autostart
// ------------------------------------------------------------------------------------

std::u16string GetQuotedProgramPath() {
    return u"\"" + GetProgramPath() + u"\"";
}

// The shell puts the opened file in place of %1; the quotes around it keep a path with blanks as
// one argument.
std::u16string GetOpenCommand() {
    return GetQuotedProgramPath() + u" \"%1\"";
}

// Checks just that the Run value exists, not what it holds, and does not look at the desktop
// autostart entry.
BOOL IsAutoStartSet() {
    CRegistryValue v;
    return CRegistryKey().ReadValue(kRunKey, kRunValue, v);
}

// Exactly 1 enables; other numbers, including 2 or -1, disable. The Run value and the desktop
// entry are changed together so that both systems agree.
void SetAutoStart(int enable) {
    CRegistryKey key;
    if (enable == 1) {
        // Quoted, so that a blank in the folder cannot make another program run.
        key.WriteString(kRunKey, kRunValue, GetQuotedProgramPath().c_str());
        talmo::fs::setAutostartEntry(u"talmohub.desktop", u"Talmo Hub", GetProgramPath(), true);
    } else {
        key.DeleteValue(kRunKey, kRunValue);
        talmo::fs::setAutostartEntry(u"talmohub.desktop", u"Talmo Hub", GetProgramPath(), false);
    }
}

// ---- File types
// -----------------------------------------------------------------------------------

BOOL IsClassesRootValue(const std::u16string& subKey, const std::u16string& text) {
    // The empty value name means the key's default value. The comparison is exact, including upper
    // and lower case.
    std::u16string v;
    return readText(HKEY_CLASSES_ROOT, subKey, u"", v) && v == text;
}

void RegisterFileType(const std::u16string& iconSource, const std::u16string& extension,
                      const std::u16string& fileTypeId, const std::u16string& description,
                      const std::u16string& command) {
    CRegistryKey key(HKEY_CLASSES_ROOT);
    std::u16string current;
    // The earlier owner is saved before anything is changed, and a failed save stops the
    // registration. When the extension already names our type the save is skipped; a second
    // registration would otherwise replace the saved owner with our own id.
    if (readText(HKEY_CLASSES_ROOT, extension, u"", current) && current != fileTypeId &&
        !copyValue(HKEY_CLASSES_ROOT, extension, u"", kBackup))
        return;
    const std::u16string id = fileTypeId;
    // The default value of Shell names the verb used on a double click, here Play, and "&Play" is
    // its menu text. The command is stored under both open and Play so that either verb starts the
    // program.
    const std::pair<std::u16string, std::u16string> steps[] = {
        {extension, fileTypeId},
        {format(u"%s", id.c_str()), description},
        {format(u"%s\\DefaultIcon", id.c_str()), format(u"%s,0", iconSource.c_str())},
        {format(u"%s\\Shell\\open\\command", id.c_str()), command},
        {format(u"%s\\Shell", id.c_str()), u"Play"},
        {format(u"%s\\Shell\\Play", id.c_str()), u"&Play"},
        {format(u"%s\\Shell\\Play\\command", id.c_str()), command},
    };
    // A failure leaves the steps already done in place.
    for (const auto& [sub, value] : steps)
        if (!key.WriteString(sub.c_str(), u"", value.c_str())) return;
}

void RestoreFileType(const std::u16string& extension) {
    CRegistryValue v;
    if (!CRegistryKey(HKEY_CLASSES_ROOT).ReadValue(extension.c_str(), kBackup, v)) return;
    // The backup is deleted only after it has been copied back, so a failed copy can be tried
    // again.
    if (copyValue(HKEY_CLASSES_ROOT, extension, kBackup, u""))
        CRegistryKey(HKEY_CLASSES_ROOT).DeleteValue(extension.c_str(), kBackup);
}

namespace {

constexpr const char* kDesktopEntry = "talmo-hub.desktop";
// Holds one value per MIME type, named after the type, for example "audio/mpeg".
constexpr const char16_t* kMimeBackupKey = u"Software\\Talmo\\Talmo Hub\\MimeDefaults";

// The MIME types the desktop gives files of an extension.
std::vector<std::string> mimeTypesOf(const std::u16string& extension) {
    // .m3u and .m3u8 share their types, so taking or releasing one of them does the same to the
    // other.
    static const std::pair<const char16_t*, std::vector<std::string>> table[] = {
        {u".mp3", {"audio/mpeg"}},
        {u".wma", {"audio/x-ms-wma"}},
        {u".wav", {"audio/x-wav", "audio/wav"}},
        {u".m3u", {"audio/x-mpegurl", "audio/mpegurl"}},
        {u".m3u8", {"audio/x-mpegurl", "audio/mpegurl"}},
        {u".pls", {"audio/x-scpls"}},
    };
    const std::u16string lower = talmo::foldAscii(extension);
    for (const auto& [ext, types] : table)
        if (lower == ext) return types;
    return {};
}

// The entries of a type's line in the user's list, as the backup keeps them.
std::u16string joinEntries(const std::vector<std::string>& entries) {
    // Two entries "a.desktop" and "b.desktop" become "a.desktop;b.desktop"; no entries give an
    // empty text.
    std::string text;
    for (const std::string& e : entries)
        text += (text.empty() ? "" : ";") + e;
    return talmo::toUtf16(text);
}

std::vector<std::string> splitEntries(const std::u16string& text) {
    std::vector<std::string> entries = talmo::fs::splitDefaultsValue(talmo::toUtf8(text));
    // Our own entry may have stood in the list behind another one when it was saved. It is dropped
    // so that giving the type back does not name the program again.
    std::erase(entries, kDesktopEntry);
    return entries;
}

bool namesUsFirst(const std::vector<std::string>& entries) {
    return !entries.empty() && entries.front() == kDesktopEntry;
}

// Whether the user's lists give the type to the program: the first of them, in the order the
// desktop reads them, that names a default for the type names the program's entry first.
bool ourDefault(const std::string& type) {
    for (const std::string& list : talmo::fs::userDefaultLists()) {
        const std::vector<std::string> entries = talmo::fs::listDefaultApplications(list, type);
        if (!entries.empty()) return namesUsFirst(entries);
    }
    return false;
}

}  // namespace

BOOL IsDesktopEntryInstalled() {
    return talmo::fs::desktopEntryInstalled(kDesktopEntry) ? TRUE : FALSE;
}

BOOL HasDesktopFileType(const std::u16string& extension) {
    return mimeTypesOf(extension).empty() ? FALSE : TRUE;
}

DesktopShare GetDesktopFileTypeShare(const std::u16string& extension) {
    const std::vector<std::string> types = mimeTypesOf(extension);
    const auto ours = std::count_if(types.begin(), types.end(), ourDefault);
    // Has to come before the comparison with the size: an extension without types would give 0 ==
    // 0 and be reported as All. For .wav, with two types, one of them ours gives Part.
    if (ours == 0) return DesktopShare::None;
    return ours == static_cast<std::ptrdiff_t>(types.size()) ? DesktopShare::All
                                                             : DesktopShare::Part;
}

BOOL IsDesktopFileType(const std::u16string& extension) {
    return GetDesktopFileTypeShare(extension) == DesktopShare::All ? TRUE : FALSE;
}

BOOL SetDesktopFileType(const std::u16string& extension, BOOL chosen) {
    const std::vector<std::string> types = mimeTypesOf(extension);
    // An extension without a MIME type has nothing to set, which counts as success.
    if (types.empty()) return TRUE;
    // A default naming an entry the desktop cannot find opens nothing.
    if (chosen && !IsDesktopEntryInstalled()) return FALSE;
    // The user's own mimeapps.list comes last; the desktops' own lists before it win.
    const std::vector<std::string> lists = talmo::fs::userDefaultLists();
    // Also guards back() below, which must not be called on an empty vector.
    if (lists.empty()) return FALSE;
    const std::string& own = lists.back();
    CRegistryKey key;
    // Collects failures without stopping: the calls below stand before "&& done", so they still
    // run after an earlier one has failed.
    bool done = true;
    for (const std::string& type : types) {
        const std::u16string name = talmo::toUtf16(type);
        // Ours is what the user's lists give us, whether or not the desktop's tool can start
        // the entry (it cannot start a quoted program, and then answers another default). The
        // lists are read by our own reader: the tool misreads a line ending in CR as no default.
        if (chosen) {
            if (ourDefault(type)) continue;  // already the default: the lists are left as they are
            for (const std::string& list : lists) {
                std::vector<std::string> entries = talmo::fs::listDefaultApplications(list, type);
                // A list that already names us first is skipped. For the user's own list this also
                // protects the backup, which would otherwise be overwritten while the program is
                // the default.
                if (namesUsFirst(entries)) continue;
                // The backup is written before the list is changed, because the earlier entries
                // are gone from the list afterwards.
                if (list == own) {
                    // What the user's list named is given back; where it named nothing, the
                    // desktop chooses again from the system's lists.
                    key.WriteString(kMimeBackupKey, name.c_str(), joinEntries(entries).c_str());
                    done =
                        talmo::fs::setListDefaultApplications(list, type, {kDesktopEntry}) && done;
                } else if (!entries.empty()) {
                    // A desktop's own list naming another default would still win there: the
                    // program goes first in it, the entries it named kept after, to come back.
                    std::erase(entries, kDesktopEntry);
                    // With the erase above, the list "a.desktop;talmo-hub.desktop" becomes
                    // "talmo-hub.desktop;a.desktop", so our entry appears once and the others keep
                    // their order.
                    entries.insert(entries.begin(), kDesktopEntry);
                    done = talmo::fs::setListDefaultApplications(list, type, entries) && done;
                }
            }
            continue;
        }
        std::u16string before;
        const bool kept = readText(HKEY_CURRENT_USER, kMimeBackupKey, name.c_str(), before);
        // Kept per type, so a failure with one type does not hold back the backup of another.
        bool restored = true;
        for (const std::string& list : lists) {
            // Lists that now name another program first are left alone, so a default chosen since
            // then survives.
            if (!namesUsFirst(talmo::fs::listDefaultApplications(list, type))) continue;
            // Just the user's own list has a backup. In the other lists our entry is simply
            // removed, and the entries kept behind it move up again.
            const std::vector<std::string> previous =
                list == own ? splitEntries(kept ? before : u"") : std::vector<std::string>{};
            restored = (previous.empty()
                            ? talmo::fs::removeListDefaultApplication(list, type, kDesktopEntry)
                            : talmo::fs::setListDefaultApplications(list, type, previous)) &&
                       restored;
        }
        done = restored && done;
        // The backup also goes when no list named us first any more, since nothing is left to give
        // back.
        if (kept && restored) key.DeleteValue(kMimeBackupKey, name.c_str());  // else for a retry
    }
    return done ? TRUE : FALSE;
}

// Works under HKEY_LOCAL_MACHINE, where writing normally needs administrator rights. The program
// path goes into the command as given, without quotes being added.
void SetAudioCDAutoplay(const std::u16string& programPath, BOOL enable) {
    CRegistryKey key(HKEY_LOCAL_MACHINE);
    const std::u16string command = programPath + u" \"%1\"";
    if (enable) {
        std::u16string current;
        // As with file types, another program's command is saved first, and our own command is not
        // saved over it.
        if (readText(HKEY_LOCAL_MACHINE, kCdCommandKey, u"", current) && current != command &&
            !copyValue(HKEY_LOCAL_MACHINE, kCdCommandKey, u"", kBackup))
            return;
        key.WriteString(kCdCommandKey, u"", command.c_str());
        return;
    }
    CRegistryValue backup;
    if (!key.ReadValue(kCdCommandKey, kBackup, backup)) return;
    // The backup stays in place when writing it back fails.
    if (key.WriteValue(kCdCommandKey, u"", backup)) key.DeleteValue(kCdCommandKey, kBackup);
}

// ---- Device components
// ----------------------------------------------------------------------------

std::u16string GetDeviceCompany() {
    std::u16string s;
    readText(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", s);
    return s;
}

std::u16string GetDeviceProduct() {
    std::u16string s;
    readText(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", s);
    return s;
}

std::u16string GetDatabasePath() {
    std::u16string s;
    readText(HKEY_CURRENT_USER, deviceRoot() + u"\\MusicDB", u"DatabasePath", s);
    return s;
}

BOOL SetDatabasePath(const std::u16string& text) {
    return CRegistryKey().WriteString((deviceRoot() + u"\\MusicDB").c_str(), u"DatabasePath",
                                      text.c_str());
}

// The comparison is exact: "Q5 20XB" gives Dev5, "q5 20xb" gives an empty text. The device readers
// below take the empty result to mean an unknown model and return their defaults.
std::u16string GetDeviceKeyForModel(const std::u16string& model) {
    // Searched from the start, first exact match; the later rows repeat "TALMO Q5".
    static const std::pair<const char16_t*, const char16_t*> kModels[] = {
        {u"Q5 6X lite", u"Dev6"}, {u"Q5 20XB", u"Dev5"},  {u"Q5 20XA", u"Dev4"},
        {u"TALMO Q5", u"Dev3"},   {u"TALMO Q5", u"Dev3"}, {u"TALMO Q5", u"Dev2"},
        {u"TALMO Q5", u"Dev1"},   {u"TALMO Q5", u"Dev0"},
    };
    for (const auto& [name, key] : kModels)
        if (model == name) return key;
    return {};
}

std::u16string GetDeviceProductID(const std::u16string& model) {
    if (GetDeviceKeyForModel(model).empty()) return {};
    std::u16string s;
    readText(HKEY_CURRENT_USER, deviceKey(model), u"ProductID", s);
    return trimBlanks(s);
}

DWORD GetDeviceMaxRecords(const std::u16string& model) {
    if (GetDeviceKeyForModel(model).empty()) return 4000;
    return readDword(deviceKey(model) + u"\\DB", u"MAX_DATABASE_RECORDS", 4000);
}

DWORD GetDeviceColumnWidth(const std::u16string& model, const std::u16string& columnTag) {
    // The defaults apply to unknown models as well as to missing values. For "Q5 20XA" and TPE1
    // the value is looked up under Dev4\DB\Columns\TPE1, and 39 is returned if it is not there; a
    // tag not named here defaults to 0.
    DWORD fallback = 0;
    if (columnTag == u"TIT2" || columnTag == u"TPE1" || columnTag == u"TALB") fallback = 39;
    if (columnTag == u"TCON") fallback = 19;
    if (GetDeviceKeyForModel(model).empty()) return fallback;
    return readDword(format(u"%s\\DB\\Columns\\%s", deviceKey(model).c_str(), columnTag.c_str()),
                     u"ColumnWidth", fallback);
}

DWORD IsDeviceTrackIndexed(const std::u16string& model) {
    if (GetDeviceKeyForModel(model).empty()) return 0;
    return readDword(deviceKey(model) + u"\\DB\\Columns\\TRCK", u"ColumnIndexed", 0);
}

// A DBName of "songs" gives "songs_TRCK.idx"; an unknown model or a missing name gives an empty
// text.
std::u16string GetDeviceTrackIndexName(const std::u16string& model) {
    std::u16string name;
    if (GetDeviceKeyForModel(model).empty() ||
        !readText(HKEY_CURRENT_USER, deviceKey(model), u"DBName", name))
        return {};
    return format(u"%s_TRCK.idx", name.c_str());
}
