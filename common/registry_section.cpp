/*
 * Reads and writes 32-bit numbers under one registry key, chosen with SetRoot and SetSubKey. Each
 * read or write opens and closes the key itself, so no handle is held between calls.
 */
#include "common/registry_section.h"

#include <cstring>

BOOL CRegistrySection::SetRoot(HKEY root) {
    // Any other handle is refused and leaves the current root as it was.
    if (root != HKEY_CLASSES_ROOT && root != HKEY_CURRENT_USER && root != HKEY_LOCAL_MACHINE &&
        root != HKEY_USERS && root != HKEY_CURRENT_CONFIG)
        return FALSE;
    m_hRoot = root;
    return TRUE;
}

BOOL CRegistrySection::SetSubKey(const std::u16string& path, BOOL create) {
    HKEY key = nullptr;
    LSTATUS r = create ? RegCreateKeyExW(m_hRoot, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr)
                       : RegOpenKeyExW(m_hRoot, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (r != ERROR_SUCCESS) return FALSE;
    // Stored only once the key could be opened or created, so a failure keeps the earlier path.
    m_strSubKey = path;
    if (!m_bNoFlush) RegFlushKey(key);
    RegCloseKey(key);
    return TRUE;
}

DWORD CRegistrySection::ReadDWORD(const std::u16string& name, DWORD def) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRoot, m_strSubKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return def;
    unsigned char bytes[4] = {};
    DWORD size = sizeof bytes;
    DWORD type = 0;
    LSTATUS r = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes, &size);
    RegCloseKey(key);
    // A longer value does not fit 4 bytes: it cannot be read as a number.
    if (r != ERROR_SUCCESS) return def;
    DWORD value = 0;
    // A shorter value fills the low bytes and the rest stay zero: the single byte 05 reads as 5.
    std::memcpy(&value, bytes, size < 4 ? size : 4);
    return value;
}

BOOL CRegistrySection::WriteDWORD(const std::u16string& name, DWORD value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRoot, m_strSubKey.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return FALSE;
    unsigned char bytes[4];
    std::memcpy(bytes, &value, 4);
    // Stored as four raw bytes, not as REG_DWORD; ReadDWORD does not look at the type, so it reads
    // both.
    LSTATUS r = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes, 4);
    if (r == ERROR_SUCCESS && !m_bNoFlush) RegFlushKey(key);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}
