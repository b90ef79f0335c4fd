// The upkeep of the player's own database.
#include "player_db.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bridge.h"
#include "common/registry_utils.h"
#include "common/tag_server.h"
#include "database_set.h"
#include "devicedb/mirrorbook.h"
#include "held_file.h"
#include "music_item.h"
#include "safe_copy.h"
#include "send_notes.h"
#include "volume_soundness.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/folder_entries.h"
#include "win/module.h"
#include "win/mutex.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::mediabridge {

namespace {

constexpr ULONGLONG kMinimumFree = 58240;

struct Location {
    std::u16string name, folder, full;
};

// Where the set lies: the player's root and the node's database name and folder. What was read
// from the registry is kept while the registry and the player's root and node stay the same
// (a metadata read of every listed song would otherwise read the settings for each).
struct LocationCache {
    std::mutex mutex;
    bool valid = false;
    talmo::registry::ChangeStamp stamp;
    std::u16string root, key;
    Location where;
};

bool location(Location& out) {
    std::u16string root;
    if (!getPlayerRoot(root)) return false;
    const std::u16string key = playerLocation().deviceKey;
    static LocationCache* cache = new LocationCache;  // objects still held at exit may reach it
    const talmo::registry::ChangeStamp stamp = talmo::registry::changeStamp();
    {
        std::lock_guard lock(cache->mutex);
        if (cache->valid && cache->stamp == stamp && cache->root == root && cache->key == key) {
            out = cache->where;
            return true;
        }
    }
    PCRegistryUtils settings;
    if (!settings.getDBName(key, out.name) || !settings.getDBFolder(key, out.folder)) return false;
    out.full = root + out.folder;
    std::lock_guard lock(cache->mutex);
    cache->valid = true;
    cache->stamp = stamp;
    cache->root = root;
    cache->key = key;
    cache->where = out;
    return true;
}

std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string extensionOf(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    return lower(path.substr(dot));
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The error a failed read or write of the set left (a write fault when none was told), kept until
// the session's locks are let go and set again for the caller.
DWORD failureOf() {
    const DWORD e = GetLastError();
    return e ? e : ERROR_WRITE_FAULT;
}
bool failWith(DWORD error) {
    SetLastError(error);
    return false;
}

// ---- the engine --------------------------------------------------------------------------

// The engine, kept between operations, and the in-process order of operations on it.
struct Engine {
    std::recursive_mutex mutex;
    IPCMirrorBook* engine = nullptr;
    HMODULE module = nullptr;
    std::map<std::u16string, com::ComPtr<IMetaDataRW6_CE001>> tagServers;
    std::vector<std::u16string> extensions;
    // The set left open by the last metadata read, and the identity of its header and data
    // files then: it is used again only while the files on the disk are still those.
    bool keptOpen = false;
    talmo::fs::FileIdentity header, data;
};

Engine& engine() {
    static Engine* e = new Engine;  // objects still held at exit may reach it
    return *e;
}

IPCMirrorBook* getEngine() {
    Engine& e = engine();
    if (e.engine) return e.engine;
    const std::u16string key = playerLocation().deviceKey;
    if (key.empty()) return nullptr;
    PCRegistryUtils settings;
    std::u16string module;
    if (!settings.getMirrorBookModule(module)) return nullptr;
    HMODULE handle = LoadLibraryW(module.c_str());
    auto create =
        handle
            ? reinterpret_cast<CreateMirrorBookObjFn>(GetProcAddress(handle, "CreateMirrorBookObj"))
            : nullptr;
    IPCMirrorBook* made = nullptr;
    if (create) create(key, &made);
    if (!made) {
        if (handle) FreeLibrary(handle);
        return nullptr;
    }
    e.engine = made;
    e.module = handle;
    return made;
}

class Session;
// Builds the set anew from the player's folders, aside, and swaps it in; the set it replaces is
// kept beside it when `keepDamaged`. The session holds the locks and nothing open.
bool rebuildSet(Session& s, bool keepDamaged);

bool outsideClient() {
    BridgeState& st = state();
    std::lock_guard lock(st.mutex);
    return st.externalClientMode == 1;
}

// One database operation: the engine's lock, then the provider's mutex, both let go at the end
// (with the set closed), whatever path the operation takes.
class Session {
  public:
    Session() : inProcess_(engine().mutex) {
        engine_ = getEngine();
        if (!engine_ || !location(where_)) return;
        const auto limit = static_cast<std::int32_t>(talmo::fs::namedWaitLimit());
        engineLocked_ = engine_->lock(limit);
        if (!engineLocked_) return;
        mutex_ = state().namedMutex;
        if (mutex_) {
            const DWORD w = WaitForSingleObject(mutex_, INFINITE);  // bounded by the layer
            mutexHeld_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0;
            if (!mutexHeld_) return;
        }
        ok_ = true;
    }
    ~Session() {
        if (engine_ && engine_->isOpen() && !keep_) engine_->closeDatabase();
        if (mutexHeld_) ReleaseMutex(mutex_);
        if (engineLocked_) engine_->unlock();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return ok_; }
    // Whether the set, opened, stands beside a second name of one of its files' clusters.
    bool secondName() const { return secondName_; }
    IPCMirrorBook& db() { return *engine_; }
    const Location& where() const { return where_; }

    // Opens the set, after finishing or undoing a swap left half done. For an outside client a
    // set that is missing or does not open is the player's list of songs lost: it is built anew
    // from the player's folders, the damaged files kept beside it, and never made empty in its
    // place (a later process would take an empty set for the player's). The suite keeps the set
    // itself: for it a damaged set is left alone and only a missing one is made.
    bool open() {
        if (!ok_) return false;
        engine().keptOpen = false;
        if (engine_->isOpen()) engine_->closeDatabase();
        // A swap's removals that could not be forced fail the open: they may not be on the disk.
        if (!talmo::devices::recoverInterruptedSwap(where_.full)) return false;
        // The engine's open keeps a second name on a set file's clusters aside; while one
        // stands the set is only read (the engine refuses every write), and one that does not
        // open is never built anew: its removal would free the clusters under the other name.
        const bool opened = openSet();
        secondName_ = talmo::devices::secondNameStands(where_.full);
        if (opened) return true;
        if (secondName_) return failWith(ERROR_DISK_CORRUPT);
        const bool present = setExists();
        if (outsideClient()) return rebuildSet(*this, present) && openSet();
        if (present) return false;
        if (engine_->initDatabase(where_.name, where_.full, where_.folder, 0) != 1) return false;
        hideFolder();
        return engine_->isOpen();
    }
    bool openSet() {
        if (engine_->openDatabase(where_.name, where_.full, where_.folder, 0) && engine_->isOpen())
            return true;
        engine_->closeDatabase();
        return false;
    }
    // For reads that may come again soon (metadata): the set left open by the last such read
    // is used while its header and data files are the ones it opened (every change the engine
    // commits replaces the header file), else it is opened anew. The set stays open afterwards,
    // without any lock held.
    bool openForReading() {
        if (!ok_) return false;
        Engine& e = engine();
        talmo::fs::FileIdentity header, data;
        const std::u16string base = where_.full + where_.name;
        const bool known = talmo::fs::fileIdentity(base + u".hdr", header) &&
                           talmo::fs::fileIdentity(base + u".dat", data);
        if (e.keptOpen && known && engine_->isOpen() && header == e.header && data == e.data) {
            keep_ = true;
            return true;
        }
        if (!open()) return false;
        // Taken again after the open: an open that mended the set changed the files.
        e.keptOpen = talmo::fs::fileIdentity(base + u".hdr", e.header) &&
                     talmo::fs::fileIdentity(base + u".dat", e.data);
        keep_ = e.keptOpen;
        return true;
    }
    // Closes a set a metadata read left open (before work that needs none open).
    void closeKept() {
        engine().keptOpen = false;
        if (ok_ && engine_->isOpen()) engine_->closeDatabase();
    }
    bool setExists() const {
        const std::u16string base = where_.full + where_.name;
        return exists(base + u".hdr") || exists(base + u".dat");
    }
    void hideFolder() const {
        std::u16string folder = where_.full;
        while (folder.size() > 3 && folder.back() == u'\\')
            folder.pop_back();
        SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN);
    }

  private:
    std::unique_lock<std::recursive_mutex> inProcess_;
    IPCMirrorBook* engine_ = nullptr;
    Location where_;
    bool engineLocked_ = false, mutexHeld_ = false, ok_ = false, keep_ = false;
    bool secondName_ = false;
    HANDLE mutex_ = nullptr;
};

// ---- songs -------------------------------------------------------------------------------

const std::vector<std::u16string>& supportedExtensions() {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    if (e.extensions.empty()) {
        std::u16string text;
        PCRegistryUtils().getSupportedFormats(text);
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find(u';', pos);
            if (end == std::u16string::npos) end = text.size();
            if (end > pos) e.extensions.push_back(lower(text.substr(pos, end - pos)));
            pos = end + 1;
        }
        e.extensions.push_back(u".aa");
    }
    return e.extensions;
}

IMetaDataRW6_CE001* tagServer(const std::u16string& path) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    const std::u16string ext = extensionOf(path);
    auto it = e.tagServers.find(ext);
    if (it != e.tagServers.end()) return it->second.get();
    PCRegistryUtils settings;
    void* server = nullptr;
    if (FAILED(createTagServer(settings, path, &server)) || !server) return nullptr;
    // The registered interface is the server's default one, which begins as IMetaDataRW6_CE001.
    com::ComPtr<IMetaDataRW6_CE001> held;
    held.attach(static_cast<IMetaDataRW6_CE001*>(server));
    return e.tagServers.emplace(ext, held).first->second.get();
}

// The song's tags, or an empty VARIANT when they cannot be read.
bool readSong(const std::u16string& path, com::Variant& item) {
    IMetaDataRW6_CE001* server = tagServer(path);
    if (!server) return false;
    if (FAILED(server->readMetaData(com::Bstr(path), &item))) return false;
    // A tag server's answer is outside input: only an array of elements is a song.
    return item.vt == (VT_ARRAY | VT_VARIANT) && com::variantArrayCount(item) > 0;
}

std::u16string cleaned(std::u16string s) {
    std::replace(s.begin(), s.end(), u'*', u'#');
    const std::size_t begin = s.find_first_not_of(u' ');
    if (begin == std::u16string::npos) return {};
    return s.substr(begin, s.find_last_not_of(u' ') - begin + 1);
}

// FPTH (the folder below the drive with its backslash, "\" for the drive root) and FNAM.
void splitDevicePath(const std::u16string& path, std::u16string& folder, std::u16string& name) {
    const std::size_t last = path.rfind(u'\\');
    name = last == std::u16string::npos ? path : path.substr(last + 1);
    const std::size_t first = path.find(u'\\');
    folder = (first == std::u16string::npos || first >= last)
                 ? u"\\"
                 : path.substr(first + 1, last - first);
}

// Writes the song's fields into the record. Elements are checked: a missing element, or one of
// another type than its field needs, leaves the field unwritten.
void fillRecord(const VARIANT& item, PCMirrorBookRecord& r, const std::u16string& path) {
    auto number = [&](ULONG i, const char16_t* tag) {
        const VARIANT* v = com::variantArrayElement(item, i);
        if (!v) return;
        switch (v->vt) {
            case VT_I4:
            case VT_INT:
                r.setInt(tag, v->lVal);
                break;
            case VT_UI4:
            case VT_UINT:
                r.setInt(tag, static_cast<std::int32_t>(v->ulVal));
                break;
            case VT_I2:
                r.setInt(tag, v->iVal);
                break;
            case VT_UI2:
                r.setInt(tag, v->uiVal);
                break;
            default:
                break;
        }
    };
    auto text = [&](ULONG i, std::u16string& out) {
        const VARIANT* v = com::variantArrayElement(item, i);
        if (!v || v->vt != VT_BSTR) return false;
        out.assign(v->bstrVal ? v->bstrVal : u"", SysStringLen(v->bstrVal));
        return true;
    };
    auto setText = [&](ULONG i, const char16_t* tag, bool clean) {
        std::u16string s;
        if (text(i, s)) r.setString(tag, clean ? cleaned(s) : s);
    };
    std::u16string folder, name;
    splitDevicePath(path, folder, name);
    r.setString(u"FPTH", folder);
    r.setString(u"FNAM", name);
    number(0, u"BITRATE");
    number(1, u"SAMPLERATE");
    number(3, u"TOTALTIME");
    number(4, u"FILESIZE");
    setText(6, u"TPE1", true);
    setText(7, u"TALB", true);
    setText(8, u"TCON", true);
    std::u16string title;
    text(9, title);
    title = cleaned(title);
    if (title.empty()) {
        const std::size_t dot = name.rfind(u'.');
        title = name.empty() ? u"No Title" : name.substr(0, dot);
        if (title.empty()) title = name;
    }
    r.setString(u"TIT2", title);
    number(10, u"TYER");
    setText(11, u"COMM", false);
    setText(12, u"TMCL", false);
    std::u16string protectedText;
    if (text(18, protectedText)) r.setInt(u"@DU6", protectedText == u"TRUE" ? 1 : 0);
    number(19, u"TRCK");
    number(20, u"XSRC");
    number(22, u"@DU1");
    setText(23, u"@DU2", false);
    setText(24, u"PRID", false);
    number(25, u"COID");
}

// The fields the provider keeps of a song, copied from one record to another (compaction, the
// copy-on-write of a bookmark). A field that cannot be read is not written.
struct RecordCopy {
    static constexpr const char16_t* kTexts[10] = {u"FPTH", u"FNAM", u"TPE1", u"TALB", u"TCON",
                                                   u"TIT2", u"COMM", u"TMCL", u"@DU2", u"PRID"};
    static constexpr const char16_t* kNumbers[10] = {
        u"BITRATE", u"SAMPLERATE", u"TOTALTIME", u"FILESIZE", u"TYER",
        u"@DU6",    u"TRCK",       u"XSRC",      u"@DU1",     u"COID"};
    std::u16string texts[10];
    std::int32_t numbers[10] = {};
    bool haveText[10] = {}, haveNumber[10] = {};

    void read(PCMirrorBookRecord& r) {
        for (int i = 0; i < 10; ++i)
            haveText[i] = r.getString(kTexts[i], &texts[i]);
        for (int i = 0; i < 10; ++i)
            haveNumber[i] = r.getInt(kNumbers[i], &numbers[i]);
    }
    void write(PCMirrorBookRecord& r) const {
        for (int i = 0; i < 10; ++i)
            if (haveText[i]) r.setString(kTexts[i], texts[i]);
        for (int i = 0; i < 10; ++i)
            if (haveNumber[i]) r.setInt(kNumbers[i], numbers[i]);
    }
};

// Adds a record per readable song of the list; false when the set cannot take them.
bool addSongs(IPCMirrorBook& db, const std::vector<std::u16string>& paths,
              std::size_t* added = nullptr) {
    for (const std::u16string& path : paths) {
        if (!isSupportedFile(path)) continue;
        com::Variant item;
        if (!readSong(path, item)) continue;
        // A file written again replaces its record: the new one first, then the old one marked.
        std::u16string folder, name;
        splitDevicePath(path, folder, name);
        std::int32_t old = -1;
        const bool had = db.findRecordByPathIndexed(folder + name, &old);
        if (!db.addRecord()) continue;  // full: the file is skipped, its old record stays
        PCMirrorBookRecord* r = db.getCurrentRecord();
        if (!r) return false;
        fillRecord(item, *r, path);
        if (!r->writeRecord(0)) return false;
        if (had) {
            PCMirrorBookRecord* previous = nullptr;
            if (!db.moveTo(old) || !(previous = db.getCurrentRecord()) ||
                !previous->setDeleted(true, false))
                return false;
        }
        if (added) ++*added;
    }
    return true;
}

// Every supported file below the folder (sub-folders included).
void crawlFolder(const std::u16string& folder, std::vector<std::u16string>& out) {
    std::u16string base = folder;
    while (base.size() > 3 && base.back() == u'\\')
        base.pop_back();
    const std::u16string prefix = base.back() == u'\\' ? base : base + u"\\";
    // Names and kinds alone: the FAT bits of each entry are not read (that opens every one).
    std::vector<WIN32_FIND_DATAW> listed;
    if (!talmo::fs::listFolderEntries(prefix + u"*", listed)) return;
    std::vector<std::u16string> folders;
    for (const WIN32_FIND_DATAW& found : listed) {
        const std::u16string name = found.cFileName;
        if (name == u"." || name == u"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(prefix + name);
        else if (isSupportedFile(name))
            out.push_back(prefix + name);
    }
    for (const auto& sub : folders)
        crawlFolder(sub, out);
}

// The songs of the music, audiobook and recordings folders.
std::vector<std::u16string> playerSongs() {
    std::vector<std::u16string> songs;
    std::u16string root;
    if (!getPlayerRoot(root)) return songs;
    const std::u16string key = playerLocation().deviceKey;
    PCRegistryUtils settings;
    std::u16string folder;
    if (settings.getMusicFolder(key, folder)) crawlFolder(root + folder, songs);
    if (settings.getAudibleFolder(key, folder)) crawlFolder(root + folder, songs);
    if (settings.getRecordingsFolder(key, folder)) crawlFolder(root + folder, songs);
    return songs;
}

bool readSyncId() {
    PCRegistryUtils settings;
    std::u16string value;
    return settings.readString(HKEY_CURRENT_USER, settings.root() + u"\\PortableDevice", u"SyncID",
                               value) &&
           value == u"TRUE";
}

void writeSyncId(const char16_t* value) {
    PCRegistryUtils settings;
    HKEY key = nullptr;
    const std::u16string path = settings.root() + u"\\PortableDevice";
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    const std::u16string text = value;
    RegSetValueExW(key, u"SyncID", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

}  // namespace

bool isSupportedFile(const std::u16string& name) {
    if (name.size() < 5) return false;
    const std::u16string ext = extensionOf(name);
    if (ext.empty()) return false;
    const auto& list = supportedExtensions();
    return std::find(list.begin(), list.end(), ext) != list.end();
}

bool hasFreeSpace() {
    std::u16string root;
    if (!getPlayerRoot(root)) return false;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) return false;
    return available.QuadPart > kMinimumFree;
}

namespace {

// The live set moved aside as "<DB folder>.damaged" (or the first free "-n" after it), its name
// forced to the disk: nothing of it is lost, and the rebuilt set takes its place.
bool keepDamagedSet(const Location& w) {
    const std::u16string live = talmo::fs::withoutTrailingBackslashes(w.full);
    for (int n = 1; n < 1000; ++n) {
        const std::u16string kept =
            live + u".damaged" + (n > 1 ? u"-" + talmo::toUtf16(std::to_string(n)) : u"");
        if (exists(kept)) continue;
        return MoveFileExW(live.c_str(), kept.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
    }
    return false;
}

}  // namespace

namespace {
talmo::devices::VolumeSoundness& soundness() {
    static auto* s = new talmo::devices::VolumeSoundness;  // reached until the very end
    return *s;
}
}  // namespace

bool playerVolumeNeedsCheck() {
    Location w;
    std::u16string root;
    if (!location(w) || !getPlayerRoot(root)) return false;
    return soundness().mustBeChecked(root, w.full) || talmo::devices::secondNameStands(w.full);
}

void markPlayerVolumeDamaged() {
    std::u16string root;
    if (getPlayerRoot(root)) soundness().markDamaged(root);
}

bool readPlayerVolumeWhole() {
    Location w;
    if (!location(w)) return true;
    // Every read is made, even after one failed: each tells the log what it met.
    bool sound = talmo::devices::readPlayerFilesWhole(w.full);
    sound = !talmo::devices::secondNameMayShare(w.full) && sound;
    return readNotedFilesWhole() && sound;
}

bool playerDatabaseFolder(std::u16string& folder) {
    Location w;
    if (!location(w)) return false;
    folder = talmo::fs::withoutTrailingBackslashes(w.full);
    return true;
}

bool plainRelativePath(std::u16string_view path) {
    if (path.empty() || path.front() == u'\\' || path.find(u':') != std::u16string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(u'\\', start);
        const std::u16string_view part = path.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

// ---- the list of songs noted on the player before they took their names ------------------

constexpr std::string_view kNotedHeader = "talmo added files 1\n";

std::u16string notedListPath(const Location& w) {
    return talmo::fs::withoutTrailingBackslashes(w.full) + u".added";
}

bool writeAll(HANDLE h, std::string_view text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// The list made afresh where none stands, in steps that each change one thing on the disk: the
// room for its name in its folder (grown alone when it must grow), its clusters taken ahead of
// its size and forced with its entry, then its text, padded with the room of a run's appends
// (talmo::devices::kListRoom), forced unless `force` is false (the caller flushes the volume
// before anything relies on it). A cut before the text finds an empty list on its own clusters,
// which the next listing reads as one without entries. Written through the handle a run holds
// for its appends (made without one that writes: on a volume mounted with "flush" each close of
// such a handle waits). False, nothing left, on a failure.
bool makeNotedList(const std::u16string& list, std::string_view text, bool force) {
    const std::size_t cut = list.rfind(u'\\');
    if (cut == std::u16string::npos ||
        !talmo::fs::makeRoomForNames(list.substr(0, cut), {list.substr(cut + 1)}))
        return false;
    HANDLE h = CreateFileW(list.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    const std::string padded = talmo::devices::paddedListText(text);
    const bool ok = heldAddedList().write(list, [&](HANDLE w) {
        return talmo::devices::reserveClusters(w, padded.size()) && writeAll(w, padded) &&
               (!force || FlushFileBuffers(w));
    });
    if (!ok) {
        const DWORD e = GetLastError();
        heldAddedList().close();
        DeleteFileW(list.c_str());  // made by this call (CREATE_NEW)
        SetLastError(e);
    }
    return ok;
}

// Whether the list names no song: its text is the header alone (a list of a few rooms at most,
// read without a handle that writes, whose close may wait).
bool namesNothing(const std::u16string& list) {
    HANDLE h =
        CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    std::string bytes;
    bool read = GetFileSizeEx(h, &size) &&
                size.QuadPart <= static_cast<LONGLONG>(4 * talmo::devices::kListRoom);
    if (read) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        read = bytes.empty() ||
               (ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                got == bytes.size());
    }
    CloseHandle(h);
    return read && talmo::devices::listTextOf(bytes) == kNotedHeader;
}

// The list written with `lines` in place, its size and clusters unchanged (through the handle a
// run holds, when it holds one), forced unless `force` is false (the caller flushes the volume
// before anything relies on it); made where none stands, and not at all while it would have no
// entry. The list stays when its last entry goes: made once, not at every put.
bool writeNotedList(const std::u16string& list, const std::vector<std::string>& lines,
                    bool force = true) {
    std::string text(kNotedHeader);
    for (const auto& line : lines)
        text += line + "\n";
    // A list that names nothing already stays as it is.
    if (lines.empty() && namesNothing(list)) return true;
    bool opened = false;
    const bool ok = heldAddedList().write(list, [&](HANDLE h) {
        opened = true;
        return talmo::devices::writeListInPlace(h, text, false, force);
    });
    if (opened) return ok;
    const DWORD openError = GetLastError();
    if (openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND)
        return lines.empty() || makeNotedList(list, text, force);
    // Not a plain file (a link, a folder, a fifo): replaced whole by a list made aside, its name
    // itself and never what it leads to.
    heldAddedList().close();
    if (lines.empty())
        return (force ? talmo::fs::deleteFileThrough(list) : DeleteFileW(list.c_str())) ||
               GetLastError() == ERROR_FILE_NOT_FOUND;
    const std::u16string aside = list + kAsideSuffix;
    if (!makeNotedList(aside, text, force)) return false;
    if (MoveFileExW(aside.c_str(), list.c_str(),
                    MOVEFILE_REPLACE_EXISTING | (force ? MOVEFILE_WRITE_THROUGH : 0u)))
        return true;
    const DWORD e = GetLastError();
    DeleteFileW(aside.c_str());  // made above
    SetLastError(e);
    return false;
}

// The damaged list moved aside as "<list>.damaged" (its name itself, were it a link), and the
// music folder reconciled at the next listing in its place. False (last error set) when the move
// failed: the list stays where it is, for the next listing.
bool setDamagedListAside(const std::u16string& list) {
    heldAddedList().close();
    if (!MoveFileExW(list.c_str(), (list + u".damaged").c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        OutputDebugStringW(
            (u"The list of songs awaiting their records is damaged and could not be set aside: " +
             list)
                .c_str());
        return failWith(e);
    }
    writeSyncId(u"TRUE");
    OutputDebugStringW((u"The list of songs awaiting their records is damaged; kept as " + list +
                        u".damaged, the music folder is reconciled instead")
                           .c_str());
    return true;
}

// Errors of a read that failed, as a player being unplugged answers: not the list's damage.
bool failedRead(DWORD e) {
    return e == ERROR_GEN_FAILURE || e == ERROR_READ_FAULT || e == ERROR_NOT_READY ||
           e == ERROR_DEV_NOT_EXIST || e == ERROR_TOO_MANY_OPEN_FILES ||
           e == ERROR_NOT_ENOUGH_MEMORY;
}

// A list longer than this is no list the provider wrote (a line per song waiting for its
// record): it is taken for damaged, which loses nothing, rather than read into memory.
constexpr std::uint64_t kNotedListLimit = 256u << 20;

// The folders sends put songs in: the music folder and the audiobook folder. With neither set,
// songs go where the client asks, anywhere on the player.
class SongFolders {
  public:
    SongFolders() {
        PCRegistryUtils settings;
        for (const char16_t* value : {u"MusicFolder", u"AudibleFolder"}) {
            std::u16string folder;
            settings.getNodeText(playerLocation().deviceKey, value, folder);
            while (!folder.empty() && folder.back() == u'\\')
                folder.pop_back();
            if (!folder.empty()) folders_.push_back(lower(folder) + u"\\");
        }
    }
    bool holds(const std::u16string& relative) const {
        if (folders_.empty()) return true;
        const std::u16string path = lower(relative);
        return std::any_of(folders_.begin(), folders_.end(), [&](const std::u16string& f) {
            return path.size() > f.size() && path.compare(0, f.size(), f) == 0;
        });
    }

  private:
    std::vector<std::u16string> folders_;
};

// The full paths the list names; false when it is missing. A damaged list (it comes from the
// player: outside input) is kept aside as "<list>.damaged" and read no more, and the next
// listing reconciles the music folder instead (unless only peeking, without the locks); so is a
// list that is not a plain file (a link, which is never followed, a folder, a fifo). `damaged`
// tells which. A last line without its end was cut short by a kill before its file took its
// name: it is left out. The list is read whole, in one pass, whatever its size. A read that
// failed (the player's input/output error) answers `failed` (last error set): the list stays as
// it is, and the caller fails.
enum class NotedList { missing, read, failed };
NotedList readNotedList(const std::u16string& list, const std::u16string& root,
                        std::vector<std::u16string>& paths, bool peek = false,
                        bool* damagedOut = nullptr) {
    if (damagedOut) *damagedOut = false;
    // Read by records made: the run's appends to it are over for this process (a handle held
    // for them would make this one's open a sharing violation).
    heldAddedList().close();
    HANDLE h = CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool damaged = false;
    std::string text;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return NotedList::missing;
        // Another handle of this process writes it (a peek without the locks): not damaged.
        if (e == ERROR_SHARING_VIOLATION && peek) return NotedList::read;
        if (failedRead(e)) return failWith(e), NotedList::failed;
        damaged = true;
    } else {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h, &size)) {
            const DWORD e = GetLastError();
            CloseHandle(h);
            return failWith(e), NotedList::failed;
        }
        damaged = static_cast<std::uint64_t>(size.QuadPart) > kNotedListLimit;
        if (!damaged) {
            text.reserve(static_cast<std::size_t>(size.QuadPart));
            std::vector<char> buffer(1u << 20);
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                    const DWORD e = GetLastError();
                    CloseHandle(h);
                    return failWith(e), NotedList::failed;
                }
                if (got == 0) break;
                text.append(buffer.data(), got);
                if (text.size() > kNotedListLimit) {
                    damaged = true;
                    break;
                }
            }
        }
        CloseHandle(h);
    }
    // Its padding (or a run's appends after another version's padding) left out.
    if (!damaged) text = talmo::devices::listTextOf(text);
    // A list with no text at all is one cut in its making before its first entry: it names
    // nothing (its first entry's song never took its name).
    damaged = damaged || (!text.empty() && text.compare(0, kNotedHeader.size(), kNotedHeader) != 0);
    const SongFolders folders;
    for (std::size_t pos = kNotedHeader.size(); !damaged;) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        const std::u16string rel = talmo::toUtf16(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        damaged = !plainRelativePath(rel);
        // Songs are sent to the music and audiobook folders: a line naming another file (the
        // player's own system files) is no song of a send, and gets no record.
        if (!damaged && folders.holds(rel)) paths.push_back(root + rel);
    }
    if (damaged) paths.clear();
    if (damagedOut) *damagedOut = damaged;
    if (damaged && !peek && !setDamagedListAside(list)) return NotedList::failed;
    return NotedList::read;
}

bool rebuildSet(Session& s, bool keepDamaged) {
    const Location& w = s.where();
    const std::vector<std::u16string> songs = playerSongs();
    if (!talmo::devices::recoverInterruptedSwap(w.full)) return false;
    if (!talmo::devices::beginFreshSet(s.db(), w.name, w.full, w.folder)) return false;
    // Header and indexes are saved once, at the end of the crawl.
    const bool built = addSongs(s.db(), songs) && s.db().saveHeader() && s.db().saveIndexes();
    s.db().closeDatabase();
    if (!built || (keepDamaged && !keepDamagedSet(w))) {
        talmo::devices::discardFreshSet(w.full);
        return false;
    }
    if (!talmo::devices::swapInFreshSet(w.full)) return false;
    // Every song on the player now has its record (the list is written under the locks held).
    writeNotedList(notedListPath(w), {});
    return true;
}

}  // namespace

bool rebuildPlayerDatabase() {
    bool rebuilt = false;
    {
        Session s;
        if (!s.ok()) return false;
        s.closeKept();
        rebuilt = rebuildSet(s, false);
    }
    forgetRecordRoom();
    return rebuilt;
}

bool needsCompactionNow() {
    Session s;
    if (!s.ok()) return false;
    talmo::devices::recoverInterruptedSwap(s.where().full);
    // Never created here: without a set there is nothing to compact.
    if (!s.setExists() || !s.open()) return false;
    return s.db().needsCompaction();
}

bool compactPlayerDatabase() {
    Session s;
    if (!s.open()) return false;
    std::vector<RecordCopy> live;
    for (bool moved = s.db().moveFirst(); moved; moved = s.db().moveNext()) {
        PCMirrorBookRecord* r = s.db().getCurrentRecord();
        bool deleted = true;
        if (!r || !r->isDeleted(&deleted)) return false;
        if (deleted) continue;
        live.emplace_back().read(*r);
    }
    s.db().closeDatabase();
    // Room for the copy: with too little, the set stays as it is.
    if (!hasFreeSpace()) return false;
    const Location& w = s.where();
    if (!talmo::devices::beginFreshSet(s.db(), w.name, w.full, w.folder)) return false;
    bool built = true;
    for (std::size_t n = 0; n < live.size() && built; ++n) {
        PCMirrorBookRecord* r = nullptr;
        built = s.db().addRecord() && (r = s.db().getCurrentRecord());
        if (!built) break;
        live[n].write(*r);
        built = r->writeRecord(0);
    }
    built = built && s.db().saveHeader() && s.db().saveIndexes();
    s.db().closeDatabase();
    if (!built) {
        talmo::devices::discardFreshSet(w.full);
        return false;
    }
    return talmo::devices::swapInFreshSet(w.full);
}

void firstTimeDatabaseCheck() {
    // Once per process; a check that could not take the locks has not run and comes again.
    static std::mutex onceMutex;
    static bool done = false;
    {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        if (st.externalClientMode != 1) return;
    }
    std::lock_guard once(onceMutex);
    if (done) return;
    {
        Session s;
        if (!s.ok()) return;
        s.open();  // builds a missing or damaged set anew
    }
    done = true;
    if (needsCompactionNow() && compactPlayerDatabase()) forgetRecordRoom();
}

namespace {

// The names in the folders of many paths, each folder read once (letter case aside): a long list
// of noted songs is checked against the disk in one pass, not a look-up per song.
class FolderNames {
  public:
    bool has(const std::u16string& path) {
        const std::size_t cut = path.rfind(u'\\') + 1;
        const std::u16string name = lower(path.substr(cut));
        if (auto kept = keptBeginning(path, cut, name))
            return std::any_of(kept->begin(), kept->end(),
                               [&](const std::u16string& n) { return lower(n) == name; });
        return folder(path, cut).names.count(name) != 0;
    }
    // Whether a file of a send's name for `path` stands beside it: "<name>.new" or
    // "<name>.new1" .. "<name>.new99". One look-up, whatever the number of names a send may take.
    bool hasAside(const std::u16string& path) {
        const std::size_t cut = path.rfind(u'\\') + 1;
        const std::u16string name = lower(path.substr(cut));
        std::u16string target;
        if (auto kept = keptBeginning(path, cut, name + lower(kAsideSuffix)))
            return std::any_of(kept->begin(), kept->end(), [&](const std::u16string& n) {
                return asideOf(lower(n), target) && target == name;
            });
        return folder(path, cut).asides.count(name) != 0;
    }

  private:
    struct Folder {
        std::unordered_set<std::u16string> names;
        std::unordered_set<std::u16string> asides;  // the names that have a send's file beside
    };
    // Where the file layer keeps a big folder's names, those beginning with `prefix`: the
    // folder is not read again for each send. A folder whose names it does not keep is read
    // once here.
    std::optional<std::vector<std::u16string>> keptBeginning(const std::u16string& path,
                                                             std::size_t cut,
                                                             const std::u16string& prefix) {
        const std::u16string key = lower(path.substr(0, cut));
        if (folders_.count(key)) return std::nullopt;
        auto kept = talmo::fs::keptNamesBeginning(path.substr(0, cut), prefix);
        if (!kept) folders_.emplace(key, read(path.substr(0, cut)));
        return kept;
    }
    Folder& folder(const std::u16string& path, std::size_t cut) {
        const std::u16string key = lower(path.substr(0, cut));
        auto it = folders_.find(key);
        if (it == folders_.end()) it = folders_.emplace(key, read(path.substr(0, cut))).first;
        return it->second;
    }
    // The name a send's file stands for, when `name` (in lower case) is one.
    static bool asideOf(const std::u16string& name, std::u16string& target) {
        const std::u16string suffix = lower(kAsideSuffix);
        const std::size_t at = name.rfind(suffix);
        if (at == std::u16string::npos || at == 0) return false;
        const std::u16string number = name.substr(at + suffix.size());
        // "" or 1 .. 99, written as std::to_string writes it (no leading zero).
        const bool digits = std::all_of(number.begin(), number.end(),
                                        [](char16_t c) { return c >= u'0' && c <= u'9'; });
        if (!digits || number.size() > 2 || (!number.empty() && number[0] == u'0')) return false;
        target = name.substr(0, at);
        return true;
    }
    static Folder read(const std::u16string& folder) {
        Folder f;
        // Names alone: the FAT bits of each entry are not read (that opens every one).
        std::vector<WIN32_FIND_DATAW> listed;
        talmo::fs::listFolderEntries(folder + u"*", listed);
        std::u16string target;
        for (const WIN32_FIND_DATAW& found : listed) {
            std::u16string name = lower(found.cFileName);
            if (asideOf(name, target)) f.asides.insert(target);
            f.names.insert(std::move(name));
        }
        return f;
    }
    std::unordered_map<std::u16string, Folder> folders_;
};

// Whether a send of a song's name is under way, in any process: its record waits for the send's
// end. Whatever else stands beside the name (a killed send's file, the user's own ".new") holds
// nothing back. The notes of sends are read once, and only for a song with a file of a send's
// name beside it.
class SendsOfNames {
  public:
    bool underWay(const std::u16string& path) {
        if (!names_.hasAside(path)) return false;
        if (!read_) {
            read_ = true;
            known_ = sendsUnderWay(targets_);
        }
        // Notes that could not be read (their lock stayed busy): any file beside it may be a
        // living send's.
        return !known_ ||
               std::find(targets_.begin(), targets_.end(), lower(path)) != targets_.end();
    }

  private:
    FolderNames names_;
    bool read_ = false, known_ = false;
    std::vector<std::u16string> targets_;
};

}  // namespace

bool applyPendingLists() {
    std::vector<std::u16string> deleted, added;
    std::set<std::u16string> notedHere;
    {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        deleted = st.pendingDeleted;
        added = st.pendingAdded;
        notedHere = st.notedAdded;
    }
    // A song is recorded once it is in place and no send of its name is under way (a living
    // send's file beside the name), whichever process sees it first.
    std::u16string root;
    Location w;
    std::vector<std::u16string> peeked;
    bool damagedList = false;
    SendsOfNames before;
    const NotedList peek = getPlayerRoot(root) && location(w)
                               ? readNotedList(notedListPath(w), root, peeked, true, &damagedList)
                               : NotedList::missing;
    // A list that could not be read keeps what it notes: the next listing reads it again.
    if (peek == NotedList::failed) return false;
    const bool noted =
        peek == NotedList::read &&
        (damagedList || std::any_of(peeked.begin(), peeked.end(),
                                    [&](const std::u16string& p) { return !before.underWay(p); }));
    if (deleted.empty() && added.empty() && !noted) return true;
    // One flush of the player's volume before any record names the files written since. When it
    // fails nothing is recorded: the lists keep every entry for the next listing.
    if ((!added.empty() || noted) && !talmo::fs::flushVolume(root)) {
        const DWORD error = GetLastError();
        OutputDebugStringW(
            (u"The player's files could not be flushed before their records: " + root).c_str());
        return failWith(error);
    }
    if (!added.empty() || noted) diskFlushed(root);
    bool deletionsApplied = deleted.empty(), additionsApplied = added.empty();
    std::vector<std::u16string> waiting;  // this process's songs whose names are being sent again
    DWORD failure = 0;
    {
        Session s;
        const bool opened = s.open();
        if (!opened) failure = failureOf();
        const bool room = opened && hasFreeSpace();
        if (opened && !room) {
            // No room to mark: a damaged list is set aside all the same.
            std::vector<std::u16string> unused;
            if (damagedList &&
                readNotedList(notedListPath(s.where()), root, unused) == NotedList::failed)
                failure = failureOf();
        }
        // Marking needs room on the player; additions wait with them when there is none.
        if (room) {
            const std::u16string list = notedListPath(s.where());
            std::vector<std::u16string> fromList, toAdd;
            const NotedList read = readNotedList(list, root, fromList);
            const bool listed = read == NotedList::read;
            if (read == NotedList::failed) failure = failureOf();
            // Looked up by hash: a long list costs a pass, not the square of its length.
            const std::unordered_set<std::u16string> inList(fromList.begin(), fromList.end());
            std::unordered_set<std::u16string> adding;
            // This process's songs, less those another process recorded from the list already.
            SendsOfNames sends;
            for (const auto& path : added) {
                if (sends.underWay(path))
                    waiting.push_back(path);
                else if ((!notedHere.count(path) || inList.count(path)) &&
                         adding.insert(path).second)
                    toAdd.push_back(path);
            }
            // Every process's songs noted on the player: those in place are added (a record made
            // already is replaced, which keeps one); those a send is still writing stay noted;
            // the rest never took their names.
            std::vector<std::string> stillNoted;
            FolderNames onDisk;
            for (const auto& path : fromList) {
                if (sends.underWay(path))
                    stillNoted.push_back(talmo::toUtf8(path.substr(root.size())));
                else if (!adding.count(path) && onDisk.has(path) && adding.insert(path).second)
                    toAdd.push_back(path);
            }
            bool ok = true;
            for (const auto& path : deleted) {
                // A file that is back (sent again, or copied by another program) keeps its record.
                if (exists(path)) continue;
                std::u16string folder, name;
                splitDevicePath(path, folder, name);
                std::int32_t index = -1;
                if (!s.db().findRecordByPathIndexed(folder + name, &index)) continue;
                PCMirrorBookRecord* r = nullptr;
                ok = ok && s.db().moveTo(index) && (r = s.db().getCurrentRecord()) &&
                     r->setDeleted(true, false);
            }
            deletionsApplied = ok;
            if (ok) additionsApplied = addSongs(s.db(), toAdd);
            if (!s.db().saveHeader() || !s.db().saveIndexes())
                deletionsApplied = additionsApplied = false;
            if (!deletionsApplied || !additionsApplied) failure = failureOf();
            if (listed && deletionsApplied && additionsApplied) writeNotedList(list, stillNoted);
        }
    }
    forgetRecordRoom();
    BridgeState& st = state();
    std::lock_guard lock(st.mutex);
    auto drop = [](std::vector<std::u16string>& list, const std::vector<std::u16string>& done) {
        for (const auto& p : done) {
            auto it = std::find(list.begin(), list.end(), p);
            if (it != list.end()) list.erase(it);
        }
    };
    if (deletionsApplied) drop(st.pendingDeleted, deleted);
    if (additionsApplied) {
        for (const auto& p : waiting)
            added.erase(std::find(added.begin(), added.end(), p));
        drop(st.pendingAdded, added);
        for (const auto& p : added)
            st.notedAdded.erase(p);
    }
    return failure ? failWith(failure) : true;
}

bool noteAddedFile(const std::u16string& path, bool force) {
    std::u16string root;
    Location w;
    if (!getPlayerRoot(root) || !location(w) || path.size() <= root.size() ||
        lower(path.substr(0, root.size())) != lower(root))
        return false;
    const std::u16string list = notedListPath(w);
    const std::string line = talmo::toUtf8(path.substr(root.size())) + "\n";
    // Every process appends under the provider's mutex, which the list's readers hold too.
    HANDLE mutex = state().namedMutex;
    if (mutex) {
        const DWORD held = WaitForSingleObject(mutex, INFINITE);  // bounded by the layer
        if (held != WAIT_OBJECT_0 && held != WAIT_ABANDONED_0) return false;
    }
    // The list's own entry, never what a link put in its place leads to; held for the run of
    // sends, which appends to it at every song, in the room it was made with.
    bool opened = false;
    bool ok = heldAddedList().write(list, [&](HANDLE h) {
        opened = true;
        // A list cut in its making before its text (nothing in it but room) starts afresh.
        char first = '\0';
        DWORD got = 0;
        if (!ReadFile(h, &first, 1, &got, nullptr)) return false;
        if (got == 0 || first == '\0')
            return talmo::devices::writeListInPlace(h, std::string(kNotedHeader) + line, false,
                                                    force);
        return talmo::devices::writeListInPlace(h, line, true, force);
    });
    const DWORD openError = opened ? 0 : GetLastError();
    if (opened) {
        // Appended through the list's handle, or failed there.
    } else if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
        // Not a plain file (a link, a folder, a fifo): set aside as damaged, and this song
        // starts a list of its own.
        ok = setDamagedListAside(list) &&
             writeNotedList(list, {line.substr(0, line.size() - 1)}, true);
    } else {
        // The first entry: a fresh player's database folder may not be there yet. The list is
        // made with the room of the run's appends, forced with its name in a step of its own
        // whatever the caller forces: a power cut amid a later step's writes finds its chain
        // whole, and its text forced at once: clusters taken ahead of a size that a power cut
        // keeps at nothing make the kernel's driver refuse the list's next growth after the
        // next mount (it counts a file's clusters from its size) and set the volume read-only.
        talmo::devices::createFoldersOf(list);
        ok = writeNotedList(list, {line.substr(0, line.size() - 1)}, true);
    }
    if (mutex) ReleaseMutex(mutex);
    // The song still gets its record from this process's own list at its next listing.
    if (!ok)
        OutputDebugStringW(
            (u"The list of songs awaiting their records could not be written: " + list).c_str());
    return ok;
}

namespace {

// Whether two names stand on one file: by its number where the volume keeps numbers; else by
// its length, creation time and bytes (on FAT a rename cut between its two writes leaves both
// entries on one chain of clusters, and removing either frees the other's clusters).
bool oneFileUnderBoth(const std::u16string& a, const std::u16string& b) {
    auto open = [](const std::u16string& path) {
        return CreateFileW(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE ha = open(a), hb = open(b);
    talmo::fs::FileIdentity ia, ib;
    bool keepsNumbers = true, same = false;
    if (ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE &&
        talmo::fs::fileIdentityOf(ha, ia) && talmo::fs::fileIdentityOf(hb, ib) &&
        talmo::fs::volumeKeepsFileNumbers(ha, keepsNumbers)) {
        if (keepsNumbers) {
            same = ia.device == ib.device && ia.inode == ib.inode;
        } else if (ia.size == ib.size &&
                   (ia.bornNanos == 0 || ib.bornNanos == 0 || ia.bornNanos == ib.bornNanos)) {
            std::vector<char> pa(1u << 16), pb(1u << 16);
            same = true;
            for (std::uint64_t left = ia.size; same && left > 0;) {
                DWORD ga = 0, gb = 0;
                const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(pa.size(), left));
                same = ReadFile(ha, pa.data(), want, &ga, nullptr) &&
                       ReadFile(hb, pb.data(), want, &gb, nullptr) && ga == want && gb == want &&
                       std::equal(pa.begin(), pa.begin() + want, pb.begin());
                left -= want;
            }
        }
    }
    if (ha != INVALID_HANDLE_VALUE) CloseHandle(ha);
    if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
    return same;
}

}  // namespace

void removeNotedListLeftAside() {
    Location w;
    if (!location(w)) return;
    const std::u16string list = notedListPath(w), aside = list + kAsideSuffix;
    if (!exists(aside)) return;
    // Its writers hold the provider's mutex: none is writing it now.
    HANDLE mutex = state().namedMutex;
    if (mutex) {
        const DWORD held = WaitForSingleObject(mutex, INFINITE);  // bounded by the layer
        if (held != WAIT_OBJECT_0 && held != WAIT_ABANDONED_0) return;
    }
    if (oneFileUnderBoth(aside, list))
        OutputDebugStringW((u"The list of songs awaiting their records has a second name on its "
                            u"own clusters, left as it is; run the volume's check to remove it: " +
                            aside)
                               .c_str());
    else if (exists(aside) && !DeleteFileW(aside.c_str()))
        OutputDebugStringW((u"The list of songs awaiting their records left aside by an earlier "
                            u"run could not be removed: " +
                            aside)
                               .c_str());
    if (mutex) ReleaseMutex(mutex);
}

bool reconcileWhenAsked() {
    if (!readSyncId()) return true;
    std::u16string root;
    if (!getPlayerRoot(root)) return failWith(ERROR_NOT_READY);
    // Files left by a run that ended before their records: on the disk before any record names
    // them, else the reconcile waits for the next listing (SyncID stays as it is).
    if (!talmo::fs::flushVolume(root)) return false;
    std::vector<std::u16string> songs;
    PCRegistryUtils settings;
    std::u16string music;
    if (settings.getMusicFolder(playerLocation().deviceKey, music))
        crawlFolder(root + music, songs);
    DWORD failure = 0;
    {
        Session s;
        std::vector<std::u16string> missing;
        if (s.open()) {
            for (const auto& path : songs) {
                std::u16string folder, name;
                splitDevicePath(path, folder, name);
                std::int32_t index = -1;
                if (!s.db().findRecordByPathIndexed(folder + name, &index)) missing.push_back(path);
            }
            if (!addSongs(s.db(), missing) || !s.db().saveHeader() || !s.db().saveIndexes())
                failure = failureOf();
        } else {
            failure = failureOf();
        }
    }
    if (failure) return failWith(failure);
    writeSyncId(u"FALSE");
    return true;
}

bool buildStorageListing(std::vector<std::u16string>& listing) {
    listing.clear();
    std::u16string root;
    if (!getPlayerRoot(root)) return failWith(ERROR_NOT_READY);
    std::vector<std::u16string> vanished;
    DWORD failure = 0;
    {
        Session s;
        const bool opened = s.open();
        if (!opened) failure = failureOf();
        // Read, and told: the player's volume must be checked before the set takes a write.
        if (opened && s.secondName()) failure = ERROR_DISK_CORRUPT;
        std::vector<std::int32_t> gone;
        std::int32_t at = 0;  // moveFirst reads record 0, each moveNext the one after
        for (bool moved = opened && s.db().moveFirst(); moved; moved = s.db().moveNext(), ++at) {
            PCMirrorBookRecord* r = s.db().getCurrentRecord();
            bool deleted = true;
            if (!r || !r->isDeleted(&deleted) || deleted) continue;
            std::u16string folder, name;
            if (!r->getString(u"FPTH", &folder) || !r->getString(u"FNAM", &name) ||
                folder.empty() || name.empty())
                continue;
            const std::u16string path = root + (folder == u"\\" ? u"" : folder) + name;
            if (exists(path)) {
                listing.push_back(path);
            } else {
                gone.push_back(at);
                vanished.push_back(path);
            }
        }
        // A record whose file is gone (a deletion cut short, another program's) is marked now,
        // with room for it; else it waits in the list for the room.
        if (!gone.empty() && !s.secondName() && hasFreeSpace()) {
            bool ok = true;
            for (std::int32_t at : gone) {
                PCMirrorBookRecord* r = nullptr;
                ok = ok && s.db().moveTo(at) && (r = s.db().getCurrentRecord()) &&
                     r->setDeleted(true, false);
            }
            if (ok && s.db().saveHeader() && s.db().saveIndexes())
                vanished.clear();
            else
                failure = failureOf();
        }
    }
    if (!vanished.empty()) {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        for (auto& p : vanished)
            if (std::find(st.pendingDeleted.begin(), st.pendingDeleted.end(), p) ==
                st.pendingDeleted.end())
                st.pendingDeleted.push_back(std::move(p));
    }
    return failure ? failWith(failure) : true;
}

bool addAudiobookNow(const std::u16string& path) {
    if (!isSupportedFile(path)) return false;
    std::u16string root;
    if (!getPlayerRoot(root)) return false;
    // The record names data already on the disk; when it cannot be, the song waits in the list.
    if (!talmo::fs::flushVolume(root)) return false;
    std::size_t added = 0;
    bool written = false;
    {
        Session s;
        written = s.open() && addSongs(s.db(), {path}, &added) && added == 1 &&
                  s.db().saveHeader() && s.db().saveIndexes();
        // Recorded: the note that would record it again at the next listing goes (unless the
        // name is being sent again).
        std::vector<std::u16string> noted;
        const std::u16string list = notedListPath(s.where());
        if (written && !SendsOfNames().underWay(path) &&
            readNotedList(list, root, noted) == NotedList::read) {
            std::vector<std::string> rest;
            for (const auto& p : noted)
                if (p != path) rest.push_back(talmo::toUtf8(p.substr(root.size())));
            if (rest.size() < noted.size()) writeNotedList(list, rest);
        }
    }
    if (written) {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        st.notedAdded.erase(path);
    }
    if (written && needsCompactionNow()) compactPlayerDatabase();
    return written;
}

bool markDeletedNow(const std::u16string& path) {
    Session s;
    if (!s.open()) return false;
    std::u16string folder, name;
    splitDevicePath(path, folder, name);
    std::int32_t index = -1;
    if (!s.db().findRecordByPathIndexed(folder + name, &index)) return true;
    PCMirrorBookRecord* r = nullptr;
    return s.db().moveTo(index) && (r = s.db().getCurrentRecord()) && r->setDeleted(true, true);
}

bool readSongFields(const std::u16string& path, std::vector<std::pair<int, std::u16string>>& out) {
    out.clear();
    Session s;
    if (!s.openForReading()) return false;
    std::u16string folder, name;
    splitDevicePath(path, folder, name);
    std::int32_t index = -1, at = -1;
    PCMirrorBookRecord* r = nullptr;
    // The search that found the record mostly leaves the cursor on it: read only when it did not.
    if (!s.db().findRecordByPathIndexed(folder + name, &index) ||
        (!(s.db().getCurrentIndex(&at) && at == index) && !s.db().moveTo(index)) ||
        !(r = s.db().getCurrentRecord()))
        return false;
    std::u16string a, b;
    if (r->getString(u"FPTH", &a) && r->getString(u"FNAM", &b)) out.emplace_back(4, path);
    auto text = [&](int place, const char16_t* tag) {
        std::u16string v;
        if (r->getString(tag, &v)) out.emplace_back(place, std::move(v));
    };
    auto number = [&](int place, const char16_t* tag) {
        std::int32_t v = 0;
        if (r->getInt(tag, &v)) out.emplace_back(place, talmo::toUtf16(std::to_string(v)));
    };
    text(0, u"TIT2");
    text(1, u"TPE1");
    text(2, u"TALB");
    text(3, u"TCON");
    number(5, u"TOTALTIME");
    number(6, u"TRCK");
    number(7, u"@DU1");
    text(8, u"@DU2");
    number(9, u"COID");
    text(10, u"PRID");
    number(11, u"FILESIZE");
    return true;
}

namespace {

// The record of the path copied with one change into a new record, then the old one marked.
bool copyOnWrite(const std::u16string& path, const std::function<void(RecordCopy&)>& change) {
    if (!hasFreeSpace()) return false;
    {
        Session s;
        if (!s.open()) return false;
        std::u16string folder, name;
        splitDevicePath(path, folder, name);
        std::int32_t old = -1;
        PCMirrorBookRecord* r = nullptr;
        if (!s.db().findRecordByPathIndexed(folder + name, &old) || !s.db().moveTo(old) ||
            !(r = s.db().getCurrentRecord()))
            return false;
        RecordCopy copy;
        copy.read(*r);
        change(copy);
        // A full set takes no new record: the old one stays live and nothing changes.
        if (!s.db().addRecord() || !(r = s.db().getCurrentRecord())) return false;
        copy.write(*r);
        if (!r->writeRecord(1)) return false;
        PCMirrorBookRecord* previous = nullptr;
        if (!s.db().moveTo(old) || !(previous = s.db().getCurrentRecord()) ||
            !previous->setDeleted(true, true))
            return false;
    }
    // Every update uses a record: the set is rewritten once the deleted ones pile up.
    if (needsCompactionNow()) compactPlayerDatabase();
    return true;
}

}  // namespace

bool updatePlaybackPosition(const std::u16string& path, std::int32_t position) {
    return copyOnWrite(path, [&](RecordCopy& c) {
        c.numbers[8] = position;  // @DU1
        c.haveNumber[8] = true;
    });
}

bool updateBookmark(const std::u16string& path, const std::u16string& bookmark) {
    return copyOnWrite(path, [&](RecordCopy& c) {
        c.texts[8] = bookmark;  // @DU2
        c.haveText[8] = true;
    });
}

namespace {

// The records the set can still take for songs about to be sent: read once and kept, less each
// song taken room for since, until the set next changes (a listing's records, a compaction).
struct RecordRoom {
    std::mutex mutex;
    bool known = false;
    std::int64_t room = 0;
    std::int32_t deleted = 0;  // records of removed songs when it was read: a compaction frees them
    int inFlight = 0;          // songs taken room for, not yet noted or queued for their records
};

RecordRoom& recordRoom() {
    static RecordRoom* r = new RecordRoom;  // objects still held at exit may reach it
    return *r;
}

// The set's capacity less its records (those of removed songs included: they hold their room
// until a compaction) and the songs awaiting theirs (noted on the player by any process, or
// queued in this one). The set's header counts alone are read; the set is opened only when they
// cannot be (a set the open mends). False when nothing could be read.
bool readRecordRoom(std::int64_t& room, std::int32_t& deleted) {
    std::u16string root;
    std::vector<std::u16string> noted;
    std::int32_t capacity = 0, used = 0;
    {
        Session s;
        if (!s.ok() || !getPlayerRoot(root)) return false;
        const Location& w = s.where();
        capacity = s.db().getMaxRecordCount();
        if (!s.db().readDatabaseInfo(w.name, w.full, w.folder, 0, &used, &deleted)) {
            used = deleted = 0;
            if (s.setExists()) {
                if (!s.open()) return false;
                used = s.db().getUsedRecordCount();
                deleted = s.db().getDeletedRecordCount();
            }
        }
        readNotedList(notedListPath(w), root, noted, true);
    }
    std::unordered_set<std::u16string> waiting;
    for (const auto& p : noted)
        waiting.insert(lower(p));
    {
        BridgeState& st = state();
        std::lock_guard lock(st.mutex);
        for (const auto& p : st.pendingAdded)
            waiting.insert(lower(p));
    }
    room = std::int64_t{capacity} - used - static_cast<std::int64_t>(waiting.size());
    return true;
}

}  // namespace

bool takeRecordRoom() {
    RecordRoom& r = recordRoom();
    std::lock_guard lock(r.mutex);
    for (int pass = 0; pass < 2; ++pass) {
        if (!r.known) {
            std::int64_t room = 0;
            std::int32_t deleted = 0;
            // A set that cannot be read refuses nothing here: the listing tells its failure.
            if (!readRecordRoom(room, deleted)) return true;
            r.room = room - r.inFlight;
            r.deleted = deleted;
            r.known = true;
        }
        if (r.room > 0) {
            --r.room;
            ++r.inFlight;
            return true;
        }
        // The room of removed songs' records is the send's once the set is compacted.
        if (pass > 0 || r.deleted <= 0 || !compactPlayerDatabase()) break;
        r.known = false;
    }
    return false;
}

void settleRecordRoom(bool awaitsRecord) {
    RecordRoom& r = recordRoom();
    std::lock_guard lock(r.mutex);
    if (r.inFlight > 0) --r.inFlight;
    if (!awaitsRecord && r.known) ++r.room;
}

void forgetRecordRoom() {
    RecordRoom& r = recordRoom();
    std::lock_guard lock(r.mutex);
    r.known = false;
}

void releaseTagServers() {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.tagServers.clear();
}

}  // namespace talmo::mediabridge
