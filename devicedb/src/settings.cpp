#include "settings.h"

#include <vector>

#include "registry_root.h"
#include "win/registry.h"

namespace talmo::devicedb {

namespace {

constexpr char16_t kDevicesKey[] = u"\\PortableDevice\\Devices\\";

std::u16string databaseKeyPath(const std::u16string& deviceKey) {
    return componentRegistryRoot() + kDevicesKey + deviceKeyName(deviceKey) + u"\\DB";
}

class Key {
  public:
    explicit Key(const std::u16string& path) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &h_) !=
            ERROR_SUCCESS) {
            h_ = nullptr;
        }
    }
    ~Key() {
        if (h_) {
            RegCloseKey(h_);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HKEY h_ = nullptr;
};

// Four bytes of the value, whatever its registry type.
bool readDWord(HKEY key, const char16_t* subKey, const char16_t* name, std::int32_t* value) {
    HKEY h = key;
    HKEY opened = nullptr;
    if (subKey) {
        if (RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS) {
            return false;
        }
        h = opened;
    }
    BYTE data[4] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(h, name, nullptr, &type, data, &size);
    if (opened) {
        RegCloseKey(opened);
    }
    if (status != ERROR_SUCCESS || size != sizeof data) {
        return false;
    }
    *value = static_cast<std::int32_t>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                       (static_cast<std::uint32_t>(data[3]) << 24));
    return true;
}

// Text of at most 259 characters.
bool readString(HKEY key, const char16_t* name, std::u16string* value) {
    char16_t buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    const std::size_t units = size / sizeof(char16_t);
    std::u16string text(buffer, units);
    *value = text.substr(0, text.find(u'\0'));
    return true;
}

}  // namespace

std::u16string deviceKeyName(const std::u16string& deviceKey) {
    return deviceKey.empty() ? std::u16string(u"Dev0") : deviceKey;
}

bool getMaxDatabaseRecords(const std::u16string& deviceKey, std::int32_t* capacity) {
    Key key(databaseKeyPath(deviceKey));
    std::int32_t value = 0;
    if (!key || !readDWord(key.get(), nullptr, u"MAX_DATABASE_RECORDS", &value)) {
        return false;
    }
    *capacity = value;
    return true;
}

bool getMaxCacheMemory(const std::u16string& deviceKey, std::int32_t* sizeCap) {
    *sizeCap = 0;
    Key key(databaseKeyPath(deviceKey));
    return key && readDWord(key.get(), nullptr, u"MAX_CACHE_MEMORY", sizeCap);
}

bool getColumnKeyCount(const std::u16string& deviceKey, std::int32_t* count) {
    *count = 0;
    Key key(databaseKeyPath(deviceKey) + u"\\Columns");
    DWORD subKeys = 0;
    if (!key || RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    *count = static_cast<std::int32_t>(subKeys);
    return true;
}

bool getColumnSettings(const std::u16string& deviceKey, const std::u16string& tag,
                       std::u16string* type, bool* indexed, std::int32_t* width) {
    Key key(databaseKeyPath(deviceKey) + u"\\Columns\\" + tag);
    if (!key) {
        return false;
    }
    std::int32_t value = 0;
    if (!readDWord(key.get(), nullptr, u"ColumnIndexed", &value)) {
        return false;
    }
    *indexed = value != 0;
    if (!readDWord(key.get(), nullptr, u"ColumnWidth", &value)) {
        return false;
    }
    *width = value;
    return readString(key.get(), u"ColumnType", type);
}

bool getColumnList(const std::u16string& deviceKey, std::u16string* list) {
    Key key(databaseKeyPath(deviceKey) + u"\\Columns");
    DWORD count = 0;
    DWORD longest = 0;
    if (!key || RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // Enumerate the names once; the registry's enumeration order is stable.
    std::vector<std::u16string> names;
    std::vector<std::int32_t> serials;
    for (DWORD i = 0; i < count; ++i) {
        std::vector<char16_t> name(longest + 2);
        DWORD length = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        std::int32_t serial = 0;
        names.emplace_back(name.data(), length);
        serials.push_back(readDWord(key.get(), names.back().c_str(), u"SerNum", &serial) ? serial
                                                                                         : 0);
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
    DeviceLimits limits;
    if (!getMaxDatabaseRecords(deviceKey, &limits.maxRecords)) {
        limits.maxRecords = 0;
    }
    getMaxCacheMemory(deviceKey, &limits.cacheLimit);
    getColumnKeyCount(deviceKey, &limits.columnSlots);
    return limits;
}

}  // namespace talmo::devicedb
