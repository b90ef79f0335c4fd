// Letters remembered by device identity, so that a player keeps its letter between plug-ins.
#include "drive_table.h"
#include "win/utf.h"

#ifdef TALMO_FS_HAVE_REGISTRY
#include "win/registry.h"
#endif

namespace talmo::fs::detail {

#ifdef TALMO_FS_HAVE_REGISTRY

namespace {
constexpr const char16_t* kKey = u"Software\\Talmo\\Platform\\Drives";
}

std::map<std::string, char16_t> LetterMemory::load() {
    std::map<std::string, char16_t> out;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        char16_t name[1024];
        DWORD nameLen = 1024;
        BYTE data[64];
        DWORD dataLen = sizeof data;
        DWORD type = 0;
        LSTATUS st = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS || type != REG_SZ || dataLen < 2) continue;
        char16_t letter = static_cast<char16_t>(data[0] | (data[1] << 8));
        if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
        if (letter < u'A' || letter > u'Z') continue;
        out[toUtf8(std::u16string_view(name, nameLen))] = letter;
    }
    RegCloseKey(key);
    return out;
}

void LetterMemory::store(const std::string& identity, char16_t letter) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const char16_t value[2] = {letter, 0};
    const std::u16string name = toUtf16(identity);
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   sizeof value);
    RegCloseKey(key);
}

#else

// Without the registry layer the letters live as long as the process.
namespace {
std::map<std::string, char16_t>& processMemory() {
    static std::map<std::string, char16_t> m;
    return m;
}
}  // namespace

std::map<std::string, char16_t> LetterMemory::load() {
    return processMemory();
}
void LetterMemory::store(const std::string& identity, char16_t letter) {
    processMemory()[identity] = letter;
}

#endif

}  // namespace talmo::fs::detail
