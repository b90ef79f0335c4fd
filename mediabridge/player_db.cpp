// The upkeep of the player's own database: where its set lies, the engine and the session that
// opens the set, the songs' records, and what is read of them.

#include "player_db.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "bridge.h"
#include "common/registry_utils.h"
#include "held_file.h"
#include "music_item.h"
#include "player_db_internal.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::mediabridge {

using namespace playerdb;

namespace {

constexpr ULONGLONG kMinimumFree = 58240;

// Where the set lies: the player's root and the node's database name and folder. What was read
// from the registry is kept while the registry and the player's root and node stay the same
// (a metadata read of every listed song would otherwise read the settings for each).
struct LocationCache {
    std::mutex mutex;
    bool valid = false;
    talmo::registry::ChangeStamp stamp;
    std::uint64_t run = 0;  // the run of sends it was read or found current in (0: none)
    std::u16string root, key;
    Location where;
};

std::u16string extensionOf(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    return lower(path.substr(dot));
}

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

}  // namespace

namespace playerdb {

bool location(Location& out) {
    std::u16string root;
    if (!getPlayerRoot(root)) return false;
    const std::u16string key = playerLocation().deviceKey;
    static LocationCache* cache = new LocationCache;  // objects still held at exit may reach it
    // Within a run of sends the settings read for it stand: the registry is not asked whether it
    // changed at every path of every song.
    const std::uint64_t run = sendRunUnderWayId();
    if (run) {
        std::lock_guard lock(cache->mutex);
        if (cache->valid && cache->run == run && cache->root == root && cache->key == key) {
            out = cache->where;
            return true;
        }
    }
    const talmo::registry::ChangeStamp stamp = talmo::registry::changeStamp();
    {
        std::lock_guard lock(cache->mutex);
        if (cache->valid && cache->stamp == stamp && cache->root == root && cache->key == key) {
            cache->run = run;
            out = cache->where;
            return true;
        }
    }
    PCRegistryUtils settings;
    if (!settings.getDBName(key, out.name) || !settings.getDBFolder(key, out.folder)) return false;
    out.full = root + out.folder;
    std::lock_guard lock(cache->mutex);
    cache->valid = true;
    cache->run = run;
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

bool outsideClient() {
    BridgeState& st = state();
    std::lock_guard lock(st.mutex);
    return st.externalClientMode == 1;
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

// Adds a record per readable song of the list; false when the set cannot take them.
bool addSongs(IPCMirrorBook& db, const std::vector<std::u16string>& paths, std::size_t* added) {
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

}  // namespace playerdb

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

bool playerDatabaseFolder(std::u16string& folder) {
    if (!PlayerReadFor::folder().empty()) {
        folder = PlayerReadFor::folder();
        return true;
    }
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

void releaseTagServers() {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.tagServers.clear();
}

}  // namespace talmo::mediabridge
