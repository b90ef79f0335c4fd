#include "settings.h"

#include <vector>

#include "win/registry.h"

namespace talmo::devicedb {

namespace {

std::u16string databaseKey(PCRegistryUtils& reg, const std::u16string& deviceKey) {
    return reg.nodeKey(deviceKeyName(deviceKey)) + u"\\DB";
}

bool readNumber(PCRegistryUtils& reg, const std::u16string& key, const char16_t* name,
                std::int32_t* value) {
    DWORD v = 0;
    if (!reg.readDWord(HKEY_CURRENT_USER, key, name, v)) {
        return false;
    }
    *value = static_cast<std::int32_t>(v);
    return true;
}

class OpenKey {
  public:
    explicit OpenKey(const std::u16string& path) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &h_) !=
            ERROR_SUCCESS) {
            h_ = nullptr;
        }
    }
    ~OpenKey() {
        if (h_) {
            RegCloseKey(h_);
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HKEY h_ = nullptr;
};

}  // namespace

std::u16string deviceKeyName(const std::u16string& deviceKey) {
    return deviceKey.empty() ? std::u16string(u"Dev0") : deviceKey;
}

bool getMaxDatabaseRecords(PCRegistryUtils& reg, const std::u16string& deviceKey,
                           std::int32_t* capacity) {
    DWORD value = 0;
    if (!reg.getMaxDatabaseRecords(deviceKeyName(deviceKey), value)) {
        return false;
    }
    *capacity = static_cast<std::int32_t>(value);
    return true;
}

bool getMaxCacheMemory(PCRegistryUtils& reg, const std::u16string& deviceKey,
                       std::int32_t* sizeCap) {
    *sizeCap = 0;
    return readNumber(reg, databaseKey(reg, deviceKey), u"MAX_CACHE_MEMORY", sizeCap);
}

bool getColumnKeyCount(PCRegistryUtils& reg, const std::u16string& deviceKey, std::int32_t* count) {
    *count = 0;
    OpenKey key(databaseKey(reg, deviceKey) + u"\\Columns");
    DWORD subKeys = 0;
    if (!key || RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    *count = static_cast<std::int32_t>(subKeys);
    return true;
}

bool getColumnSettings(PCRegistryUtils& reg, const std::u16string& deviceKey,
                       const std::u16string& tag, std::u16string* type, bool* indexed,
                       std::int32_t* width) {
    const std::u16string key = databaseKey(reg, deviceKey) + u"\\Columns\\" + tag;
    std::int32_t value = 0;
    if (!readNumber(reg, key, u"ColumnIndexed", &value)) {
        return false;
    }
    *indexed = value != 0;
    if (!readNumber(reg, key, u"ColumnWidth", &value)) {
        return false;
    }
    *width = value;
    return reg.readString(HKEY_CURRENT_USER, key, u"ColumnType", *type);
}

bool getColumnList(PCRegistryUtils& reg, const std::u16string& deviceKey, std::u16string* list) {
    const std::u16string columnsKey = databaseKey(reg, deviceKey) + u"\\Columns";
    OpenKey key(columnsKey);
    DWORD count = 0;
    DWORD longest = 0;
    if (!key || RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // Each column's SerNum is read once, in the registry's (stable) enumeration order; the first
    // key holding a position wins it.
    std::vector<std::u16string> names;
    std::vector<std::int32_t> serials;
    for (DWORD i = 0; i < count; ++i) {
        std::vector<char16_t> name(longest + 2);
        DWORD length = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name.data(), length);
        std::int32_t serial = 0;
        serials.push_back(
            readNumber(reg, columnsKey + u"\\" + names.back(), u"SerNum", &serial) ? serial : 0);
    }
    const auto n = static_cast<std::int32_t>(count);
    for (std::int32_t position = 1; position <= n; ++position) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (serials[i] == position) {
                *list += names[i];
                if (position != n) {
                    *list += u';';
                }
                break;
            }
        }
    }
    return true;
}

DeviceLimits readDeviceLimits(const std::u16string& deviceKey) {
    PCRegistryUtils reg;
    DeviceLimits limits;
    if (!getMaxDatabaseRecords(reg, deviceKey, &limits.maxRecords)) {
        limits.maxRecords = 0;
    }
    getMaxCacheMemory(reg, deviceKey, &limits.cacheLimit);
    getColumnKeyCount(reg, deviceKey, &limits.columnSlots);
    return limits;
}

namespace {

std::u16string pluginKey(const char16_t* leaf) {
    PCRegistryUtils reg;
    return reg.root() + u"\\Plugins\\MirrorBook\\" + leaf;
}

// One binary value per set, named by its header path without regard to case.
bool readSetValue(const char16_t* leaf, const std::u16string& headerPath, std::string* text,
                  DWORD longest) {
    const std::u16string key = pluginKey(leaf);
    const std::u16string name = foldUpper(headerPath);
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_BINARY, nullptr,
                     nullptr, &size) != ERROR_SUCCESS ||
        size == 0 || size > longest) {
        return false;
    }
    text->assign(size, '\0');
    return RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_BINARY, nullptr,
                        text->data(), &size) == ERROR_SUCCESS &&
           size == text->size();
}

bool storeSetValue(const char16_t* leaf, const std::u16string& headerPath,
                   const std::string& text) {
    const std::u16string key = pluginKey(leaf);
    const std::u16string name = foldUpper(headerPath);
    return RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), REG_BINARY, text.data(),
                           static_cast<DWORD>(text.size())) == ERROR_SUCCESS;
}

bool dropSetValue(const char16_t* leaf, const std::u16string& headerPath) {
    OpenKey key(pluginKey(leaf));
    if (!key.get()) {
        return true;
    }
    const std::u16string name = foldUpper(headerPath);
    const LSTATUS r = RegDeleteValueW(key.get(), name.c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

constexpr char16_t kCleanSets[] = u"CleanSets";
constexpr char16_t kUndoRecords[] = u"UndoRecords";

}  // namespace

bool readCleanMark(const std::u16string& headerPath, std::string* text) {
    return readSetValue(kCleanSets, headerPath, text, 64 * 1024);
}

bool storeCleanMark(const std::u16string& headerPath, const std::string& text) {
    return storeSetValue(kCleanSets, headerPath, text);
}

bool dropCleanMark(const std::u16string& headerPath) {
    return dropSetValue(kCleanSets, headerPath);
}

bool readUndoRecord(const std::u16string& headerPath, std::string* text) {
    // One line for each mark a commit makes: a sync that deletes many songs makes a long one.
    return readSetValue(kUndoRecords, headerPath, text, 1u << 24);
}

bool storeUndoRecord(const std::u16string& headerPath, const std::string& text) {
    return storeSetValue(kUndoRecords, headerPath, text);
}

bool dropUndoRecord(const std::u16string& headerPath) {
    return dropSetValue(kUndoRecords, headerPath);
}

}  // namespace talmo::devicedb
