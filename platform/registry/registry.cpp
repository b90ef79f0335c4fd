// The Win32 registry calls over the store: handles, the merged HKEY_CLASSES_ROOT view, typed
// values and enumeration.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "store.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::registry::detail {

namespace {

// Handle values from kClassesRoot to kPredefinedLast count as predefined roots. The range is wider
// than the roots rootView knows: 0x80000004 and 0x80000006 lie inside it, so bind sends them to
// rootView, which answers ERROR_INVALID_HANDLE.
constexpr ULONG_PTR kClassesRoot = 0x80000000u;
constexpr ULONG_PTR kPredefinedLast = 0x80000006u;

#define GENERIC_READ_ 0x80000000u
#define GENERIC_WRITE_ 0x40000000u
#define GENERIC_EXECUTE_ 0x20000000u
#define GENERIC_ALL_ 0x10000000u
#define MAXIMUM_ALLOWED_ 0x02000000u

// Guards the pointer g_current, not the store behind it, which has its own lock `mu`.
std::mutex g_currentMutex;
Store* g_current = nullptr;

// An empty TALMO_REGISTRY counts as unset, and XDG_CONFIG_HOME is used only when it is an absolute
// path. With neither usable and HOME=/home/u the result is /home/u/.config/talmo/registry.db;
// without HOME the base is /tmp/.config.
std::string computeStorePath() {
    if (const char* p = std::getenv("TALMO_REGISTRY"); p && *p) return p;
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
        base = x;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    return base + "/talmo/registry.db";
}

// The store is opened outside g_currentMutex: opening takes the new store's own lock, and a
// writer holding a store's lock asks for the current store, so holding both here would order
// the two locks both ways.
Store* currentStore() {
    {
        std::lock_guard lock(g_currentMutex);
        // While a current store exists and is not stale, the environment is not read again, so a
        // changed TALMO_REGISTRY takes effect through reopenStore and not by itself.
        if (g_current && !g_current->stale) return g_current;
    }
    Store* s = Store::get(computeStorePath());
    std::lock_guard lock(g_currentMutex);
    g_current = s;
    return s;
}

// Tells root constants from opened handles by value alone, without touching the handle table.
bool isPredefined(HKEY h) {
    auto v = reinterpret_cast<ULONG_PTR>(h);
    return v >= kClassesRoot && v <= kPredefinedLast;
}

// Turns the generic rights into registry rights, because allowed() compares bits and knows nothing
// of the generic ones. The mask 0x000F003F drops KEY_WOW64_64KEY and KEY_WOW64_32KEY: a request of
// 0x20119 (KEY_READ with the 64-bit flag) is kept as 0x20019.
REGSAM mapAccess(REGSAM sam) {
    if (sam & (GENERIC_ALL_ | MAXIMUM_ALLOWED_)) return KEY_ALL_ACCESS;
    REGSAM out = sam & 0x000F003Fu;
    if (sam & GENERIC_READ_) out |= KEY_READ;
    if (sam & GENERIC_WRITE_) out |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE_) out |= KEY_EXECUTE;
    return out;
}

// Descends from `from` one component at a time, starting at comps[first], and stops at the first
// error with `out` untouched. With no components left it answers `from` itself without looking it
// up, so a caller that needs the key to exist has to check that separately, as openSubView does.
LSTATUS walk(Store* s, KeyId from, const std::vector<std::u16string>& comps, std::size_t first,
             KeyId& out) {
    KeyId cur = from;
    for (std::size_t i = first; i < comps.size(); ++i) {
        KeyId next = 0;
        LSTATUS st = s->child(cur, comps[i], next);
        if (st != ERROR_SUCCESS) return st;
        cur = next;
    }
    out = cur;
    return ERROR_SUCCESS;
}

// Path of the class registrations below both hives. The vector is shared, so callers copy it
// before appending their own components.
const std::vector<std::u16string>& classesPath() {
    static const std::vector<std::u16string> p{u"Software", u"Classes"};
    return p;
}

// Finds the user's and the machine's key of a Classes view (0 when absent).
LSTATUS resolveClasses(View& v) {
    v.user = v.machine = 0;
    // A key missing from one hive is normal and leaves its id at 0; another error ends the search.
    // For relative = {".txt"} this looks up Software\Classes\.txt under the user's hive and then
    // under the machine's.
    for (KeyId hive : {kCurrentUser, kLocalMachine}) {
        std::vector<std::u16string> full = classesPath();
        full.insert(full.end(), v.relative.begin(), v.relative.end());
        KeyId id = 0;
        LSTATUS st = walk(v.store, hive, full, 0, id);
        if (st == ERROR_SUCCESS) {
            (hive == kCurrentUser ? v.user : v.machine) = id;
        } else if (st != ERROR_FILE_NOT_FOUND) {
            return st;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Cuts a key path at the backslashes. One trailing backslash is tolerated, a leading one is an
// error, and an empty component is merely reported through hasEmpty, since opening and creating
// answer it with different codes. `A\B\` gives {A, B}, while `A\\B` gives {A, "", B} with hasEmpty
// set.
LSTATUS splitPath(std::u16string_view path, std::vector<std::u16string>& out, bool& hasEmpty) {
    out.clear();
    hasEmpty = false;
    if (path.empty()) return ERROR_SUCCESS;
    if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
    // The path cannot become empty here: a lone backslash was already refused by the test for a
    // leading one.
    if (path.back() == u'\\') path.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        std::size_t p = path.find(u'\\', start);
        auto comp = path.substr(start, p == std::u16string_view::npos ? p : p - start);
        if (comp.empty()) hasEmpty = true;
        out.emplace_back(comp);
        if (p == std::u16string_view::npos) break;
        start = p + 1;
    }
    return ERROR_SUCCESS;
}

// Builds a fresh view of a predefined root on the current store. The ids of a Classes view are
// looked up again at each call, so HKEY_CLASSES_ROOT follows keys made or deleted since the last
// one. The access field keeps the default that View gives it.
LSTATUS rootView(HKEY root, View& out) {
    out = View{};
    auto v = reinterpret_cast<ULONG_PTR>(root);
    switch (v) {
        case kClassesRoot:
            out.classes = true;
            break;
        case 0x80000001u:
            out.id = kCurrentUser;
            break;
        case 0x80000002u:
            out.id = kLocalMachine;
            break;
        case 0x80000003u:
            out.id = kUsers;
            break;
        case 0x80000005u:
            out.id = kCurrentConfig;
            break;
        default:
            return ERROR_INVALID_HANDLE;
    }
    out.store = currentStore();
    // A store that could not be opened is reported here, before any key is looked up in it.
    if (LSTATUS st = out.store->openStatus(); st != ERROR_SUCCESS) return st;
    if (out.classes) return resolveClasses(out);
    return ERROR_SUCCESS;
}

// The root of the Classes view exists even when neither hive has a Software\Classes key; below it,
// the view's target key must still be in the store.
bool viewExists(const View& v) {
    if (!v.classes) return v.store->keyExists(v.id);
    if (v.relative.empty()) return true;
    KeyId t = v.target();
    return t && v.store->keyExists(t);
}

// Opens a path relative to `base` and tells a missing subkey (ERROR_FILE_NOT_FOUND) from a base
// key that has been deleted since it was opened (ERROR_KEY_DELETED). `out` is written on success
// only and inherits the access of `base`, which callers replace when they make a handle from it.
LSTATUS openSubView(const View& base, std::u16string_view sub, View& out) {
    std::vector<std::u16string> comps;
    bool hasEmpty = false;
    if (LSTATUS st = splitPath(sub, comps, hasEmpty); st != ERROR_SUCCESS) return st;
    std::lock_guard lock(base.store->mu);
    // An empty component cannot name a key, so opening reports it as not found. That sends
    // createKey on to createSubView, which then refuses the same path with ERROR_BAD_PATHNAME.
    if (hasEmpty) return viewExists(base) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (!base.classes) {
        KeyId id = 0;
        LSTATUS st = walk(base.store, base.id, comps, 0, id);
        // walk does not look up its starting key when there are no components, so an empty subkey
        // needs this check of its own.
        if (st == ERROR_SUCCESS && comps.empty() && !base.store->keyExists(id))
            st = ERROR_KEY_DELETED;
        // The lookup also fails when the base key itself is gone; the error is corrected to say
        // so.
        if (st == ERROR_FILE_NOT_FOUND && !base.store->keyExists(base.id)) st = ERROR_KEY_DELETED;
        if (st != ERROR_SUCCESS) return st;
        out = base;
        out.id = id;
        return ERROR_SUCCESS;
    }
    if (!viewExists(base)) return ERROR_KEY_DELETED;
    View v = base;
    // A Classes path is resolved again from the two hives, not from the ids in `base`, because a
    // subkey may exist in one hive and not in the other.
    v.relative.insert(v.relative.end(), comps.begin(), comps.end());
    if (LSTATUS st = resolveClasses(v); st != ERROR_SUCCESS) return st;
    if (!v.relative.empty() && !v.user && !v.machine) return ERROR_FILE_NOT_FOUND;
    out = std::move(v);
    return ERROR_SUCCESS;
}

// Opens the key or creates it with its missing parents. `created` tells whether the last component
// was made by this call; a parent made on the way does not count.
LSTATUS createSubView(const View& base, std::u16string_view sub, std::u16string_view cls,
                      bool isVolatile, View& out, bool& created) {
    created = false;
    std::vector<std::u16string> comps;
    bool hasEmpty = false;
    if (LSTATUS st = splitPath(sub, comps, hasEmpty); st != ERROR_SUCCESS) return st;
    if (hasEmpty) return ERROR_BAD_PATHNAME;
    Store* s = base.store;
    std::lock_guard lock(s->mu);
    if (!viewExists(base)) return ERROR_KEY_DELETED;

    KeyId start = base.id;
    std::vector<std::u16string> path = comps;
    View result = base;
    if (base.classes) {
        result.relative.insert(result.relative.end(), comps.begin(), comps.end());
        if (LSTATUS st = resolveClasses(result); st != ERROR_SUCCESS) return st;
        // Found in either hive, the key is opened as it is, with `created` still false. The root
        // of the view takes this way as well, as it has nothing to create.
        if (result.user || result.machine || result.relative.empty()) {
            out = std::move(result);
            return ERROR_SUCCESS;
        }
        // A new key goes to the user's classes when the parent is the user's, else (as for
        // registrations) to the machine's.
        start = (!base.relative.empty() && base.user) ? kCurrentUser : kLocalMachine;
        path = classesPath();
        path.insert(path.end(), result.relative.begin(), result.relative.end());
    }
    KeyId cur = start;
    for (std::size_t i = 0; i < path.size(); ++i) {
        KeyId next = 0;
        bool made = false;
        bool last = i + 1 == path.size();
        // Only the key asked for is volatile: a missing parent is made to last.
        LSTATUS st = s->createChild(cur, path[i], last ? cls : std::u16string_view{},
                                    last && isVolatile, next, made);
        if (st != ERROR_SUCCESS) return st;
        // Overwritten at each step, so that the value left after the loop is that of the last
        // component.
        created = made;
        cur = next;
    }
    if (base.classes) {
        (start == kCurrentUser ? result.user : result.machine) = cur;
    } else {
        result.id = cur;
    }
    out = std::move(result);
    return ERROR_SUCCESS;
}

// Lists the subkeys in order of their folded names. For a Classes view the lists of both hives are
// joined, and a name present in both appears once, with the user's entry.
LSTATUS viewChildren(const View& v, std::vector<ChildKey>& out) {
    Store* s = v.store;
    std::lock_guard lock(s->mu);
    out.clear();
    if (!v.classes) {
        LSTATUS st = s->children(v.id, out);
        // An empty list may mean a key without subkeys or a deleted key, so the extra lookup is
        // needed in that case alone.
        if (st == ERROR_SUCCESS && out.empty() && !s->keyExists(v.id)) st = ERROR_KEY_DELETED;
        return st;
    }
    if (!viewExists(v)) return ERROR_KEY_DELETED;
    std::vector<ChildKey> mine, machine;
    if (v.user) {
        if (LSTATUS st = s->children(v.user, mine); st != ERROR_SUCCESS) return st;
    }
    if (v.machine) {
        if (LSTATUS st = s->children(v.machine, machine); st != ERROR_SUCCESS) return st;
    }
    // Both lists are sorted by folded name: merge, the user's entry winning a tie.
    std::size_t i = 0, j = 0;
    // The merge relies on both lists using the same fold order. With .doc and .txt from the user
    // and .DOC and .png from the machine: .doc ties, so the machine's entry is skipped and the
    // user's kept, then .png follows, then .txt.
    while (i < mine.size() || j < machine.size()) {
        if (j == machine.size() || (i < mine.size() && mine[i].fold <= machine[j].fold)) {
            if (j < machine.size() && mine[i].fold == machine[j].fold) ++j;
            out.push_back(std::move(mine[i++]));
        } else {
            out.push_back(std::move(machine[j++]));
        }
    }
    return ERROR_SUCCESS;
}

// Writes to the key that the view's target() names. `v` is not const because a Classes root
// without a key behind it gets one here, and its id is recorded in the view.
LSTATUS viewSetValue(View& v, std::u16string_view name, DWORD type, std::string_view data) {
    Store* s = v.store;
    std::lock_guard lock(s->mu);
    KeyId t = v.target();
    // Setting a value on HKEY_CLASSES_ROOT when neither hive has Software\Classes creates that key
    // in the machine's hive first.
    if (!t && v.classes && v.relative.empty()) {
        View made;
        bool created = false;
        View machineRoot;
        machineRoot.store = s;
        machineRoot.id = kLocalMachine;
        // createSubView takes the store's lock again while this function holds it, so the lock has
        // to stay recursive.
        if (LSTATUS st = createSubView(machineRoot, u"Software\\Classes", {}, false, made, created);
            st != ERROR_SUCCESS)
            return st;
        v.machine = t = made.id;
    }
    if (!t) return ERROR_KEY_DELETED;
    return s->setValue(t, name, type, data);
}

// Deletes the key with everything below it. In a Classes view both hives' copies go, since a copy
// left in one hive would keep the key visible in the merged view. The root of that view is
// refused.
LSTATUS viewDeleteTree(const View& v) {
    Store* s = v.store;
    std::lock_guard lock(s->mu);
    if (!v.classes) return s->deleteKey(v.id);
    if (v.relative.empty()) return ERROR_ACCESS_DENIED;
    bool any = false;
    for (KeyId id : {v.user, v.machine}) {
        // A copy that is absent or already deleted is skipped; the call fails with
        // ERROR_KEY_DELETED when neither was there.
        if (!id || !s->keyExists(id)) continue;
        if (LSTATUS st = s->deleteKey(id); st != ERROR_SUCCESS) return st;
        any = true;
    }
    return any ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// ---- Handles ----------------------------------------------------------------------------------

namespace {

// What an HKEY stands for, plus the lists that enumeration by index reads. Walking n subkeys would
// otherwise read the full list n times. For predefined roots just the snapshots are used, as their
// view is built anew by rootView.
struct KeyHandle {
    View view;
    // Enumeration snapshots, refreshed when the store changes (guarded by the store's lock).
    std::uint64_t keysGen = 0, valuesGen = 0;
    // Needed beside the generation numbers, as a generation of 0 could otherwise pass for a list
    // already read.
    bool keysCached = false, valuesCached = false;
    std::vector<ChildKey> keys;
    std::vector<ValueEntry> values;
};

// Guards both tables below and the store pointer inside a handle's view, which bind may replace.
std::mutex g_handlesMutex;
// Created on first use and held by a plain pointer, so the table has no destructor that runs at
// exit, and a registry call from another static object's destructor still finds it.
std::unordered_map<HKEY, std::shared_ptr<KeyHandle>>* g_handles = nullptr;
// Enumeration snapshots of the predefined roots, per store.
std::map<std::pair<Store*, ULONG_PTR>, std::shared_ptr<KeyHandle>>* g_rootCaches = nullptr;

// A handle resolved for the length of one call. The view is a copy, and the shared pointer keeps
// the KeyHandle alive if another thread closes the handle in the meantime.
struct Bound {
    View view;
    std::shared_ptr<KeyHandle> handle;  // for the enumeration snapshots
};

// First step of the calls that take an HKEY: turns it into a view and its snapshot holder, then
// reports a store that failed to open. An unknown or closed handle is rejected by the table
// lookup, without dereferencing the value.
LSTATUS bind(HKEY h, Bound& b) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (isPredefined(h)) {
        if (LSTATUS st = rootView(h, b.view); st != ERROR_SUCCESS) return st;
        std::lock_guard lock(g_handlesMutex);
        if (!g_rootCaches)
            g_rootCaches = new std::map<std::pair<Store*, ULONG_PTR>, std::shared_ptr<KeyHandle>>;
        // Snapshots are keyed by store as well as by root, so after reopenStore a root does not
        // enumerate from the lists of the former store.
        auto& slot = (*g_rootCaches)[{b.view.store, reinterpret_cast<ULONG_PTR>(h)}];
        if (!slot) slot = std::make_shared<KeyHandle>();
        b.handle = slot;
        return ERROR_SUCCESS;
    }
    {
        std::lock_guard lock(g_handlesMutex);
        if (!g_handles) return ERROR_INVALID_HANDLE;
        auto it = g_handles->find(h);
        if (it == g_handles->end()) return ERROR_INVALID_HANDLE;
        b.handle = it->second;
        // A handle inherited across fork() moves to this process's own connection.
        if (b.handle->view.store->stale)
            b.handle->view.store = Store::get(b.handle->view.store->path);
        b.view = b.handle->view;
    }
    return b.view.store->openStatus();
}

// Registers a view under the address of its KeyHandle. The table holds a reference, so that
// address cannot be reused for another handle until RegCloseKey removes the entry.
LSTATUS newHandle(View v, PHKEY out) {
    auto h = std::make_shared<KeyHandle>();
    h->view = std::move(v);
    auto key = reinterpret_cast<HKEY>(h.get());
    std::lock_guard lock(g_handlesMutex);
    if (!g_handles) g_handles = new std::unordered_map<HKEY, std::shared_ptr<KeyHandle>>;
    (*g_handles)[key] = std::move(h);
    *out = key;
    return ERROR_SUCCESS;
}

// True when the handle was opened with all the bits of `need`; having some of them is not enough.
bool allowed(const View& v, REGSAM need) {
    return (v.access & need) == need;
}

// Returns the subkey snapshot, reading it again when the store's generation has moved on. The
// caller must hold the store's lock and keep it while using the pointer, since another call on the
// same handle may refill the vector.
const std::vector<ChildKey>* cachedKeys(Bound& b, LSTATUS& st) {
    KeyHandle& h = *b.handle;
    // Taken before the list is read: a change that arrives during the read leaves an older number
    // in the snapshot, so the next call reads again and does not trust a list that may be out of
    // date.
    std::uint64_t gen = b.view.store->generation();
    if (!h.keysCached || h.keysGen != gen) {
        st = viewChildren(b.view, h.keys);
        if (st != ERROR_SUCCESS) {
            // The vector may be cleared or partly filled after a failure, so it must not be taken
            // for a valid snapshot.
            h.keysCached = false;
            return nullptr;
        }
        h.keysCached = true;
        h.keysGen = gen;
    }
    st = ERROR_SUCCESS;
    return &h.keys;
}

// The counterpart of cachedKeys for values, under the same locking rule. Values are read from the
// view's target key alone; unlike subkeys, they are not merged from the two hives.
const std::vector<ValueEntry>* cachedValues(Bound& b, LSTATUS& st) {
    KeyHandle& h = *b.handle;
    std::uint64_t gen = b.view.store->generation();
    if (!h.valuesCached || h.valuesGen != gen) {
        KeyId t = b.view.target();
        // With no key behind the view, the root of the Classes view has an empty value list, while
        // any other view has lost its key.
        if (!t) {
            h.values.clear();
            st = viewExists(b.view) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
        } else {
            st = b.view.store->values(t, h.values);
            if (st == ERROR_SUCCESS && h.values.empty() && !b.view.store->keyExists(t))
                st = ERROR_KEY_DELETED;
        }
        if (st != ERROR_SUCCESS) {
            h.valuesCached = false;
            return nullptr;
        }
        h.valuesCached = true;
        h.valuesGen = gen;
    }
    st = ERROR_SUCCESS;
    return &h.values;
}

bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies value data to a caller's buffer; a string that was stored without its terminator gets
// one when the buffer has room for it (the size answered stays the stored size).
void copyData(DWORD type, const std::string& data, LPBYTE out, DWORD capacity) {
    std::memcpy(out, data.data(), data.size());
    if (!isStringType(type)) return;
    std::size_t end = data.size();
    bool terminated = end >= 2 && end % 2 == 0 && data[end - 1] == 0 && data[end - 2] == 0;
    if (terminated) return;
    // An odd size ends in half a UTF-16 unit: one byte completes it and two more form the
    // terminator, so 5 stored bytes need a buffer of 8.
    std::size_t pad = end % 2 ? 3 : 2;
    if (end + pad <= capacity) std::memset(out + end, 0, pad);
}

// Splits the 64-bit time into its two halves without converting it, so the store's times must
// already be in FILETIME units.
FILETIME toFiletime(std::int64_t t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) & 0xffffffffu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
    return ft;
}

// Replaces %NAME% by the environment variable of that name. An unknown name and an empty pair %%
// stay as they are, and inserted text is not scanned again.
std::u16string expandEnvironment(std::u16string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == u'%') {
            std::size_t end = s.find(u'%', i + 1);
            if (end != std::u16string_view::npos && end > i + 1) {
                std::string name = toUtf8(s.substr(i + 1, end - i - 1));
                if (const char* v = std::getenv(name.c_str())) {
                    out += toUtf16(v);
                    i = end + 1;
                    continue;
                }
            }
        }
        // Only this one character is copied, so the closing % of an unknown name can open the next
        // one. With A unset and B=x, "%A%B%" becomes "%Ax".
        out.push_back(s[i++]);
    }
    return out;
}

// Reads the bytes as UTF-16 units and drops an odd last byte: 5 bytes give 2 units. Copying avoids
// reading the byte string through a pointer that may not be aligned for char16_t.
std::u16string fromBytes(const std::string& data) {
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

// Turns exceptions into error codes, since callers of the C interface expect a status and an
// exception must not leave an extern "C" call.
template <typename F>
LSTATUS guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Tries to open first, so an existing key needs neither a write nor KEY_CREATE_SUB_KEY on the
// parent handle. The new handle gets the rights asked for in `sam`, not those of the parent.
LSTATUS createKey(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR cls, DWORD options, REGSAM sam,
                  PHKEY phkResult, LPDWORD disposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    Bound b;
    if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
    View v;
    bool created = false;
    LSTATUS st = openSubView(b.view, u16view(lpSubKey), v);
    if (st == ERROR_FILE_NOT_FOUND) {
        if (!allowed(b.view, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        // createSubView looks at the path again inside the write. If another caller made the key
        // since the failed open, it is opened, and the disposition says so.
        st = b.view.store->write([&] {
            return createSubView(b.view, u16view(lpSubKey), u16view(cls),
                                 (options & REG_OPTION_VOLATILE) != 0, v, created);
        });
    }
    if (st != ERROR_SUCCESS) return st;
    v.access = mapAccess(sam);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return newHandle(std::move(v), phkResult);
}

// Deletes a key that has no subkeys. An empty subkey name means the handle's own key, a null one
// is an error.
LSTATUS deleteKey(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    Bound b;
    if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
    View v;
    if (LSTATUS st = openSubView(b.view, u16view(lpSubKey), v); st != ERROR_SUCCESS) return st;
    Store* s = v.store;
    // The test for subkeys belongs in the same write as the deletion: made earlier, it could miss
    // a subkey added in between, which would then be deleted along with the key.
    return s->write([&]() -> LSTATUS {
        if (v.classes) {
            if (v.relative.empty()) return ERROR_ACCESS_DENIED;
            // Both hives' copies are tested before either is deleted, so a refusal leaves both in
            // place.
            for (KeyId id : {v.user, v.machine})
                if (id && s->hasChildren(id)) return ERROR_ACCESS_DENIED;
            return viewDeleteTree(v);
        }
        // Ids up to kCurrentConfig are treated as those of the fixed roots, which cannot be
        // deleted.
        if (v.id <= kCurrentConfig) return ERROR_ACCESS_DENIED;
        if (s->hasChildren(v.id)) return ERROR_ACCESS_DENIED;
        return s->deleteKey(v.id);
    });
}

}  // namespace

}  // namespace talmo::registry::detail

using namespace talmo::registry::detail;
using talmo::u16view;

extern "C" {

// The rights in samDesired are not checked against anything here; they are recorded in the handle,
// and later calls are measured against them.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                      PHKEY phkResult) {
    return guarded([&]() -> LSTATUS {
        if (!phkResult) return ERROR_INVALID_PARAMETER;
        *phkResult = nullptr;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        View v;
        if (LSTATUS st = openSubView(b.view, u16view(lpSubKey), v); st != ERROR_SUCCESS) return st;
        v.access = mapAccess(samDesired);
        return newHandle(std::move(v), phkResult);
    });
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey || !*lpSubKey) {
        // As on Windows: the same handle comes back.
        Bound b;
        if (LSTATUS st = guarded([&] { return bind(hKey, b); }); st != ERROR_SUCCESS) return st;
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    return RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired, void* /*lpSecurityAttributes*/,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
    return guarded([&] {
        return createKey(hKey, lpSubKey, lpClass, dwOptions, samDesired, phkResult,
                         lpdwDisposition);
    });
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    // A missing subkey name means the key itself, which createKey would refuse when the pointer is
    // null.
    if (!lpSubKey || !*lpSubKey) return RegOpenKeyW(hKey, nullptr, phkResult);
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, phkResult, nullptr);
}

// Predefined roots have no table entry and closing them does nothing. Calls still running on a
// closed handle finish normally through the reference they hold in Bound.
LSTATUS RegCloseKey(HKEY hKey) {
    if (isPredefined(hKey)) return ERROR_SUCCESS;
    // Must be declared before the lock guard: locals are destroyed in reverse order, so the mutex
    // is released before the handle is freed.
    std::shared_ptr<KeyHandle> doomed;
    std::lock_guard lock(g_handlesMutex);
    if (!g_handles) return ERROR_INVALID_HANDLE;
    auto it = g_handles->find(hKey);
    if (it == g_handles->end()) return ERROR_INVALID_HANDLE;
    doomed = std::move(it->second);  // freed after the lock is left
    g_handles->erase(it);
    return ERROR_SUCCESS;
}

// Checkpoints the whole store, not just the key of the handle.
LSTATUS RegFlushKey(HKEY hKey) {
    return guarded([&] {
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        return b.view.store->checkpoint();
    });
}

// Answers the type, the size and the data as far as the caller asked for them. For 10 stored bytes
// and a buffer of 4 it returns ERROR_MORE_DATA with *lpcbData = 10 and the type already filled in,
// so the caller can allocate and try again.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    return guarded([&]() -> LSTATUS {
        if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        if (!allowed(b.view, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        KeyId t = b.view.target();
        // No key stands behind the view: at the root of the Classes view the value is simply
        // missing, elsewhere the key was deleted.
        if (!t) return viewExists(b.view) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        DWORD type = 0;
        std::string data;
        if (LSTATUS st = b.view.store->value(t, u16view(lpValueName), type, data);
            st != ERROR_SUCCESS)
            return st;
        if (lpType) *lpType = type;
        auto size = static_cast<DWORD>(data.size());
        if (!lpcbData) return ERROR_SUCCESS;
        if (!lpData) {
            *lpcbData = size;
            return ERROR_SUCCESS;
        }
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        copyData(type, data, lpData, *lpcbData);
        *lpcbData = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData) {
    // Saved before the call, because *pcbData is overwritten with the needed size on
    // ERROR_MORE_DATA. With a buffer of 4 and a value of 10 bytes, clearing by the new count would
    // run 6 bytes past the buffer.
    DWORD capacity = (pvData && pcbData) ? *pcbData : 0;
    auto zero = [&](LSTATUS st) {
        if (st != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) && pvData && capacity)
            std::memset(pvData, 0, capacity);
        return st;
    };
    // The clearing wraps guarded(), so it also covers failures that began as exceptions.
    return zero(guarded([&]() -> LSTATUS {
        if ((pvData && !pcbData) || !(dwFlags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
        // Without RRF_NOEXPAND such a value is expanded and becomes REG_SZ, so a request for
        // REG_EXPAND_SZ alone could not be met.
        if ((dwFlags & RRF_RT_ANY) == RRF_RT_REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND))
            return ERROR_INVALID_PARAMETER;
        Bound b;
        if (LSTATUS st = bind(hkey, b); st != ERROR_SUCCESS) return st;
        View v = b.view;
        if (lpSubKey && *lpSubKey) {
            if (LSTATUS st = openSubView(b.view, u16view(lpSubKey), v); st != ERROR_SUCCESS)
                return st;
        } else if (!allowed(v, KEY_QUERY_VALUE)) {
            return ERROR_ACCESS_DENIED;
        }
        KeyId t = v.target();
        if (!t) return ERROR_FILE_NOT_FOUND;
        DWORD type = 0;
        std::string data;
        if (LSTATUS st = v.store->value(t, u16view(lpValue), type, data); st != ERROR_SUCCESS)
            return st;
        // Text after the first NUL is dropped before expansion. The type changes to REG_SZ ahead
        // of the filter below, so the caller must allow RRF_RT_REG_SZ to receive it. With X=ab,
        // "%X%" yields 6 bytes, the terminator included.
        if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
            std::u16string text = fromBytes(data);
            if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
            text = expandEnvironment(text);
            text.push_back(u'\0');
            data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
            type = REG_SZ;
        }
        DWORD bit = 0;
        switch (type) {
            case REG_NONE:
                bit = RRF_RT_REG_NONE;
                break;
            case REG_SZ:
                bit = RRF_RT_REG_SZ;
                break;
            case REG_EXPAND_SZ:
                bit = RRF_RT_REG_EXPAND_SZ;
                break;
            case REG_BINARY:
                bit = RRF_RT_REG_BINARY;
                break;
            case REG_DWORD:
                bit = RRF_RT_REG_DWORD;
                break;
            case REG_MULTI_SZ:
                bit = RRF_RT_REG_MULTI_SZ;
                break;
            case REG_QWORD:
                bit = RRF_RT_REG_QWORD;
                break;
            default:
                bit = 0;
        }
        // Types without a flag of their own, such as REG_LINK, pass only when the caller accepts
        // every type with RRF_RT_ANY.
        bool ok = bit ? (dwFlags & bit) != 0 : (dwFlags & RRF_RT_ANY) == RRF_RT_ANY;
        if (!ok) return ERROR_UNSUPPORTED_TYPE;
        if (type == REG_DWORD && data.size() != 4) return ERROR_DATATYPE_MISMATCH;
        if (type == REG_QWORD && data.size() != 8) return ERROR_DATATYPE_MISMATCH;
        // Strings are completed in `data` before the size is taken, so the size answered includes
        // added terminators, unlike in RegQueryValueExW. An odd size is first padded to whole
        // UTF-16 units.
        if (isStringType(type)) {
            if (data.size() % 2) data.push_back('\0');
            auto endsWithNul = [&] {
                std::size_t n = data.size();
                return n >= 2 && data[n - 1] == 0 && data[n - 2] == 0;
            };
            if (!endsWithNul()) data.append(2, '\0');
            // A list needs an empty string at its end, which makes two zero units. The 4 bytes of
            // "a" with one terminator grow to 6; an empty value grows from 0 to 2 above and to 4
            // here.
            if (type == REG_MULTI_SZ &&
                (data.size() < 4 || data[data.size() - 3] != 0 || data[data.size() - 4] != 0))
                data.append(2, '\0');
        }
        if (pdwType) *pdwType = type;
        auto size = static_cast<DWORD>(data.size());
        if (!pcbData) return ERROR_SUCCESS;
        if (!pvData) {
            *pcbData = size;
            return ERROR_SUCCESS;
        }
        if (*pcbData < size) {
            *pcbData = size;
            return ERROR_MORE_DATA;
        }
        std::memcpy(pvData, data.data(), size);
        *pcbData = size;
        return ERROR_SUCCESS;
    }));
}

// Stores the bytes as given, without adding a terminator to strings; the reading calls allow for
// that. Null data with a count of 0 stores an empty value.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
    return guarded([&]() -> LSTATUS {
        if (!lpData && cbData) return ERROR_NOACCESS;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        if (!allowed(b.view, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
        return b.view.store->write(
            [&] { return viewSetValue(b.view, u16view(lpValueName), dwType, data); });
    });
}

LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType,
                        LPCVOID lpData, DWORD cbData) {
    return guarded([&]() -> LSTATUS {
        if (!lpData && cbData) return ERROR_NOACCESS;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        std::string_view data(static_cast<const char*>(lpData), lpData ? cbData : 0);
        // Opening or creating the subkey and setting the value happen within one write.
        return b.view.store->write([&]() -> LSTATUS {
            View v = b.view;
            if (lpSubKey && *lpSubKey) {
                bool created = false;
                LSTATUS st = openSubView(b.view, u16view(lpSubKey), v);
                if (st == ERROR_FILE_NOT_FOUND) {
                    if (!allowed(b.view, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
                    st = createSubView(b.view, u16view(lpSubKey), {}, false, v, created);
                }
                if (st != ERROR_SUCCESS) return st;
            } else if (!allowed(v, KEY_SET_VALUE)) {
                return ERROR_ACCESS_DENIED;
            }
            return viewSetValue(v, u16view(lpValueName), dwType, data);
        });
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return guarded([&]() -> LSTATUS {
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        if (!allowed(b.view, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        KeyId t = b.view.target();
        if (!t) return viewExists(b.view) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        return b.view.store->write(
            [&] { return b.view.store->deleteValue(t, u16view(lpValueName)); });
    });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return guarded([&] { return deleteKey(hKey, lpSubKey); });
}

// There is one store with no separate 32-bit and 64-bit views, so samDesired selects nothing and
// the call equals RegDeleteKeyW.
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM /*samDesired*/, DWORD /*Reserved*/) {
    return guarded([&] { return deleteKey(hKey, lpSubKey); });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return guarded([&]() -> LSTATUS {
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        Store* s = b.view.store;
        // With a subkey named, that key goes together with its contents.
        if (lpSubKey && *lpSubKey) {
            View v;
            if (LSTATUS st = openSubView(b.view, u16view(lpSubKey), v); st != ERROR_SUCCESS)
                return st;
            return s->write([&] { return viewDeleteTree(v); });
        }
        // No subkey: empty the key itself.
        return s->write([&]() -> LSTATUS {
            if (!b.view.classes) return s->clearKey(b.view.id);
            if (!viewExists(b.view)) return ERROR_KEY_DELETED;
            // Both hives' copies are emptied, as the contents of the other one would still show in
            // the merged view.
            for (KeyId id : {b.view.user, b.view.machine})
                if (id && s->keyExists(id))
                    if (LSTATUS st = s->clearKey(id); st != ERROR_SUCCESS) return st;
            return ERROR_SUCCESS;
        });
    });
}

// Reads by index from the snapshot. Deleting a key during the walk refreshes it and shifts the
// later entries: with a, b, c, deleting a and going on to index 1 gives c and misses b. Delete
// from the highest index down, or keep asking for index 0.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD /*lpReserved*/, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME* lpftLastWriteTime) {
    return guarded([&]() -> LSTATUS {
        if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        if (!allowed(b.view, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
        // Held until the copying is done, because the snapshot is shared by the threads that use
        // this handle.
        std::lock_guard lock(b.view.store->mu);
        LSTATUS st;
        const auto* keys = cachedKeys(b, st);
        if (!keys) return st;
        if (dwIndex >= keys->size()) return ERROR_NO_MORE_ITEMS;
        const ChildKey& k = (*keys)[dwIndex];
        // The count includes the terminator on input and excludes it on output: "Software" needs
        // *lpcchName of at least 9 and sets it to 8. When the buffer is too small the count is
        // left unchanged.
        if (k.name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
        std::memcpy(lpName, k.name.c_str(), (k.name.size() + 1) * sizeof(char16_t));
        *lpcchName = static_cast<DWORD>(k.name.size());
        if (lpClass) {
            if (k.cls.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
            std::memcpy(lpClass, k.cls.c_str(), (k.cls.size() + 1) * sizeof(char16_t));
            *lpcchClass = static_cast<DWORD>(k.cls.size());
        } else if (lpcchClass) {
            *lpcchClass = static_cast<DWORD>(k.cls.size());
        }
        if (lpftLastWriteTime) *lpftLastWriteTime = toFiletime(k.mtime);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    // cchName is this function's own copy, so the length written back does not reach the caller,
    // who relies on the terminator.
    return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

// Follows the rules of RegEnumKeyExW for index, lock and name length. Passing lpcbData without
// lpData asks for the data size alone.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return guarded([&]() -> LSTATUS {
        if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
            return ERROR_INVALID_PARAMETER;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        if (!allowed(b.view, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        std::lock_guard lock(b.view.store->mu);
        LSTATUS st;
        const auto* values = cachedValues(b, st);
        if (!values) return st;
        if (dwIndex >= values->size()) return ERROR_NO_MORE_ITEMS;
        const ValueEntry& e = (*values)[dwIndex];
        if (e.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
        std::memcpy(lpValueName, e.name.c_str(), (e.name.size() + 1) * sizeof(char16_t));
        *lpcchValueName = static_cast<DWORD>(e.name.size());
        if (lpType) *lpType = e.type;
        auto size = static_cast<DWORD>(e.data.size());
        if (lpcbData) {
            if (lpData) {
                if (*lpcbData < size) {
                    *lpcbData = size;
                    // The name and type are already filled in at this point, so the caller can
                    // fetch the data by name with a larger buffer.
                    return ERROR_MORE_DATA;
                }
                copyData(e.type, e.data, lpData, *lpcbData);
            }
            *lpcbData = size;
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD /*lpReserved*/,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
    return guarded([&]() -> LSTATUS {
        if (lpClass && !lpcchClass) return ERROR_INVALID_PARAMETER;
        Bound b;
        if (LSTATUS st = bind(hKey, b); st != ERROR_SUCCESS) return st;
        if (!allowed(b.view, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        Store* s = b.view.store;
        // One lock spans both snapshots and the key's row.
        std::lock_guard lock(s->mu);
        LSTATUS st;
        const auto* keys = cachedKeys(b, st);
        if (!keys) return st;
        const auto* values = cachedValues(b, st);
        if (!values) return st;
        // Stays at its defaults when no key stands behind the view, as at the root of a Classes
        // view that neither hive has.
        KeyRow row;
        if (KeyId t = b.view.target(); t) {
            if (st = s->keyRow(t, row); st != ERROR_SUCCESS) return st;
        }
        if (lpClass) {
            if (row.cls.size() + 1 > *lpcchClass) {
                *lpcchClass = static_cast<DWORD>(row.cls.size());
                return ERROR_MORE_DATA;
            }
            std::memcpy(lpClass, row.cls.c_str(), (row.cls.size() + 1) * sizeof(char16_t));
        }
        if (lpcchClass) *lpcchClass = static_cast<DWORD>(row.cls.size());
        // Name and class maxima are in characters without the terminator, the data maximum is in
        // bytes. For subkeys Run and Software the longest name is 8, so RegEnumKeyExW needs a
        // buffer of 9.
        std::size_t maxKey = 0, maxClass = 0, maxName = 0, maxData = 0;
        for (const auto& k : *keys) {
            maxKey = std::max(maxKey, k.name.size());
            maxClass = std::max(maxClass, k.cls.size());
        }
        for (const auto& v : *values) {
            maxName = std::max(maxName, v.name.size());
            maxData = std::max(maxData, v.data.size());
        }
        if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(keys->size());
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(maxKey);
        if (lpcbMaxClassLen) *lpcbMaxClassLen = static_cast<DWORD>(maxClass);
        if (lpcValues) *lpcValues = static_cast<DWORD>(values->size());
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
        if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(maxData);
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) *lpftLastWriteTime = toFiletime(row.mtime);
        return ERROR_SUCCESS;
    });
}

}  // extern "C"

namespace talmo::registry {

// Asking for the path opens the store if there is no usable current one.
std::string storePath() {
    return currentStore()->path;
}

// Fetches the store before taking the mutex, for the lock order explained at currentStore. The
// former store is not freed here, since open handles still point to it.
void reopenStore() {
    Store* s = Store::get(computeStorePath());
    std::lock_guard lock(g_currentMutex);
    g_current = s;
}

ChangeStamp changeStamp() {
    Store* s = currentStore();
    // The generation alone would not do: two different stores can have the same number, so the
    // store's address is part of the stamp.
    return {s, s->generation()};
}

}  // namespace talmo::registry
