// The SQLite file behind the registry API, and the views of keys that handles hold.
//
// One Store exists per store file and process: one connection, prepared statements, one
// recursive lock. Keys are rows identified by a never-reused id, so a handle (a key id) stays
// valid while other processes write, and notices when its key is deleted.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry.h"

namespace talmo::registry::detail {

using KeyId = sqlite3_int64;

// Fixed ids of the hive roots.
inline constexpr KeyId kCurrentUser = 1;
inline constexpr KeyId kLocalMachine = 2;
inline constexpr KeyId kUsers = 3;
inline constexpr KeyId kCurrentConfig = 4;

struct ChildKey {
    std::u16string name;
    std::string fold;  // folded UTF-8 name: identity and sort order
    std::u16string cls;
    std::int64_t mtime = 0;
};

struct ValueEntry {
    std::u16string name;
    std::string fold;
    DWORD type = REG_NONE;
    std::string data;
};

struct KeyRow {
    std::u16string cls;
    std::int64_t mtime = 0;
    bool isVolatile = false;
};

std::string foldName(std::u16string_view name);

class Store {
  public:
    // The store of a file, opened once per process (never closed: handles and other modules
    // may use it until the process ends).
    static Store* get(const std::string& path);

    const std::string path;
    std::recursive_mutex mu;
    std::atomic<bool> stale{false};  // inherited across fork(): never touched again

    // ERROR_SUCCESS when the file opened and its schema is in place.
    LSTATUS openStatus() const { return openStatus_; }

    // Runs f inside one write transaction (nested calls join the outer one). The transaction
    // commits when f returns ERROR_SUCCESS and rolls back otherwise.
    template <typename F>
    LSTATUS write(F&& f) {
        std::lock_guard lock(mu);
        if (depth_ > 0) return f();
        LSTATUS st = begin();
        if (st != ERROR_SUCCESS) return st;
        ++depth_;
        try {
            st = f();
        } catch (...) {
            st = ERROR_NOT_ENOUGH_MEMORY;
        }
        --depth_;
        return finish(st);
    }

    // Changes whenever this or another process commits a change.
    std::uint64_t generation();

    // --- Keys ---
    bool keyExists(KeyId id);
    LSTATUS keyRow(KeyId id, KeyRow& row);
    // ERROR_SUCCESS with the child's id, or ERROR_FILE_NOT_FOUND.
    LSTATUS child(KeyId parent, std::u16string_view name, KeyId& out);
    // Inside write(): creates the child (or finds it); created tells which.
    LSTATUS createChild(KeyId parent, std::u16string_view name, std::u16string_view cls,
                        bool isVolatile, KeyId& out, bool& created);
    LSTATUS children(KeyId parent, std::vector<ChildKey>& out);
    bool hasChildren(KeyId id);
    // Inside write(): deletes the key with its subtree and values.
    LSTATUS deleteKey(KeyId id);
    // Inside write(): deletes the subkeys and values of a key, keeping the key.
    LSTATUS clearKey(KeyId id);
    LSTATUS touch(KeyId id);

    // --- Values ---
    LSTATUS value(KeyId key, std::u16string_view name, DWORD& type, std::string& data);
    LSTATUS values(KeyId key, std::vector<ValueEntry>& out);
    // Inside write().
    LSTATUS setValue(KeyId key, std::u16string_view name, DWORD type, std::string_view data);
    LSTATUS deleteValue(KeyId key, std::u16string_view name);

    LSTATUS checkpoint();
    // Folds the write-ahead log into the store and empties it, waiting for no other process.
    void foldLog();

  private:
    explicit Store(std::string file);
    LSTATUS open();
    LSTATUS prepare(sqlite3_stmt*& st, const char* sql);
    LSTATUS begin();
    LSTATUS finish(LSTATUS st);
    LSTATUS exec(const char* sql);
    LSTATUS fail(int rc);
    void clearVolatileKeysAfterBoot();

    LSTATUS openStatus_ = ERROR_REGISTRY_IO_FAILED;
    sqlite3* db_ = nullptr;
    int depth_ = 0;
    std::uint64_t localChanges_ = 0;
    sqlite3_stmt* stDataVersion_ = nullptr;
    sqlite3_stmt* stKeyRow_ = nullptr;
    sqlite3_stmt* stParent_ = nullptr;
    sqlite3_stmt* stChild_ = nullptr;
    sqlite3_stmt* stInsertKey_ = nullptr;
    sqlite3_stmt* stChildren_ = nullptr;
    sqlite3_stmt* stHasChildren_ = nullptr;
    sqlite3_stmt* stDeleteKey_ = nullptr;
    sqlite3_stmt* stDeleteChildren_ = nullptr;
    sqlite3_stmt* stDeleteValues_ = nullptr;
    sqlite3_stmt* stTouch_ = nullptr;
    sqlite3_stmt* stValue_ = nullptr;
    sqlite3_stmt* stValues_ = nullptr;
    sqlite3_stmt* stSetValue_ = nullptr;
    sqlite3_stmt* stDeleteValue_ = nullptr;
};

// A key as a handle sees it: a plain key, or a key of the merged HKEY_CLASSES_ROOT view (the
// user's HKCU\Software\Classes key and the machine's HKLM\Software\Classes key of one path).
struct View {
    Store* store = nullptr;
    bool classes = false;
    KeyId id = 0;                          // plain key
    std::vector<std::u16string> relative;  // classes: path below Software\Classes
    KeyId user = 0, machine = 0;           // classes: the two keys (0 when absent)
    REGSAM access = KEY_ALL_ACCESS;

    // The key that values are read from and written to.
    KeyId target() const { return classes ? (user ? user : machine) : id; }
};

// Splits a subkey path at backslashes. A leading backslash is ERROR_BAD_PATHNAME; one trailing
// backslash is ignored; an empty component names no key (hasEmpty).
LSTATUS splitPath(std::u16string_view path, std::vector<std::u16string>& out, bool& hasEmpty);

// The view of a predefined root in the current store (ERROR_INVALID_HANDLE for others).
LSTATUS rootView(HKEY root, View& out);
LSTATUS openSubView(const View& base, std::u16string_view sub, View& out);
// Inside write().
LSTATUS createSubView(const View& base, std::u16string_view sub, std::u16string_view cls,
                      bool isVolatile, View& out, bool& created);
LSTATUS viewChildren(const View& v, std::vector<ChildKey>& out);
bool viewExists(const View& v);
// Inside write(): sets a value, creating the machine's Classes key for the bare HKCR root.
LSTATUS viewSetValue(View& v, std::u16string_view name, DWORD type, std::string_view data);
// Inside write(): deletes the key(s) of a view with everything below them.
LSTATUS viewDeleteTree(const View& v);

}  // namespace talmo::registry::detail
