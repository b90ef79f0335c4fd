// The Windows registry API over one SQLite store per user.
//
// The store is `$XDG_CONFIG_HOME/talmo/registry.db` (or the file named by TALMO_REGISTRY). Every
// process of the user shares it safely. Key and value names compare without regard to case;
// enumeration is in a stable order, sorted without regard to case. HKEY_CLASSES_ROOT is the merged
// view of HKLM\Software\Classes and HKCU\Software\Classes (the user's keys win).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/base.h"

using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000005u)))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u
#define REG_RESOURCE_LIST 8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u

// Registry errors beyond those of win/base.h.
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define ERROR_UNSUPPORTED_TYPE 1630L

// Access rights (checked for plausibility only: the store belongs to one user).
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

// Options and dispositions.
#define REG_OPTION_RESERVED 0x0u
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

// RegGetValueW flags.
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000ffffu
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

// All functions return a Win32 error code (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ERROR_INVALID_HANDLE, ERROR_KEY_HAS_CHILDREN, ERROR_ACCESS_DENIED, ...).
extern "C" {
TALMO_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult);
TALMO_API LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
TALMO_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                  DWORD dwOptions, REGSAM samDesired, void* lpSecurityAttributes,
                                  PHKEY phkResult, LPDWORD lpdwDisposition);
TALMO_API LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
TALMO_API LSTATUS RegCloseKey(HKEY hKey);
TALMO_API LSTATUS RegFlushKey(HKEY hKey);
// With lpData null (or *lpcbData too small: ERROR_MORE_DATA) answers the type and the size.
TALMO_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
TALMO_API LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                               LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);
TALMO_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                 const BYTE* lpData, DWORD cbData);
TALMO_API LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType,
                                  LPCVOID lpData, DWORD cbData);
TALMO_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a leaf key only (ERROR_ACCESS_DENIED when it has subkeys, as Windows answers).
TALMO_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
TALMO_API LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes a key with all its subkeys and values (lpSubKey null: the key's contents).
TALMO_API LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
TALMO_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                FILETIME* lpftLastWriteTime);
TALMO_API LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
TALMO_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                                LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData);
TALMO_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                   LPDWORD lpReserved, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                   LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                   LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                   LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);
}

namespace talmo::registry {

// The file of the store in use (TALMO_REGISTRY, else $XDG_CONFIG_HOME/talmo/registry.db).
TALMO_API std::string storePath();

// Re-reads TALMO_REGISTRY and reopens the store; tests call it after changing the variable.
// Handles opened before stay bound to the store they were opened on.
TALMO_API void reopenStore();

// Which store is in use and how far it has changed. Two stamps are equal only when the same store
// was in use and nothing in it changed in between, by this process or another: a caller may keep
// what it read from the registry while the stamp stays the same.
struct ChangeStamp {
    const void* store = nullptr;
    std::uint64_t version = 0;
    bool operator==(const ChangeStamp&) const = default;
};
TALMO_API ChangeStamp changeStamp();

// Writes the tree below `root\path` (e.g. HKEY_CURRENT_USER, u"Software\\Talmo") in the text form
// of a .reg file ("Windows Registry Editor Version 5.00"). Returns an empty string when the key
// does not exist.
TALMO_API std::u16string exportText(HKEY root, std::u16string_view path);

// Imports .reg text (as exportText writes it, and as regedit writes it: [key], [-key], "name"=...,
// @=..., dword:, hex:, hex(2):, hex(7):, hex(b):, "name"=- deletions). Returns ERROR_SUCCESS or
// ERROR_INVALID_DATA naming nothing partially: a text that does not parse changes nothing.
TALMO_API LSTATUS importText(std::u16string_view text);

// How importText treats what the store already holds.
enum class ImportMode {
    Replace,      // every value of the text is written, deletions are carried out
    KeepExisting  // only keys and values that are missing are written; deletions are skipped
};

// importText with a mode: KeepExisting is the installer's way, so that a value the user changed
// survives a second installation.
TALMO_API LSTATUS importText(std::u16string_view text, ImportMode mode);

}  // namespace talmo::registry
