// Registry value classes shared by the main program, the tray agent and the lyrics plug-in.
//
// Numbers that CRegistrySettings keeps are 4-byte little-endian REG_BINARY values (points 8
// bytes, rectangles 16); its readers take any value type of the right length, so the three
// programs exchange settings through one format. No registry handle outlives a call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/registry.h"

// One typed value buffer. The bytes are kept exactly as stored, followed by zero bytes that
// never count in the size, so text readers stop inside the buffer even when the stored text
// lacks its terminator.
class CRegistryValue {
  public:
    CRegistryValue();
    explicit CRegistryValue(const char16_t* text);
    virtual ~CRegistryValue();
    CRegistryValue(const CRegistryValue&) = delete;
    CRegistryValue& operator=(const CRegistryValue&) = delete;

    void SetType(DWORD type) { m_nType = type; }
    DWORD GetType() const { return m_nType; }
    DWORD GetSize() const { return m_nSize; }
    const BYTE* GetData() const { return m_pData.get(); }
    // Frees the old bytes and allocates `bytes` zeroed ones; null for 0 bytes.
    BYTE* AllocData(DWORD bytes);
    void FreeData();

    // REG_DWORD and REG_DWORD_BIG_ENDIAN only: the first four bytes as stored.
    BOOL GetDWORD(DWORD& out) const;
    // A number another program may have stored in any form: a value of at most four bytes of
    // any type, as a little-endian number (fewer bytes zero-extended, none 0), a
    // REG_DWORD_BIG_ENDIAN in its own order. FALSE for a longer value.
    BOOL GetNumber(DWORD& out) const;
    // The stored text (the first string of a REG_MULTI_SZ), valid until the value changes.
    BOOL GetString(const char16_t*& out);
    // REG_MULTI_SZ only: the strings up to the empty one that ends the list (or the end of the
    // stored bytes).
    BOOL GetMultiString(std::vector<std::u16string>& out) const;

    void SetDWORD(DWORD n);
    void SetString(const char16_t* text, BOOL expand = FALSE);
    void SetMultiString(const std::vector<std::u16string>& strings);
    void SetBinary(const void* data, DWORD bytes);

  private:
    // The whole UTF-16 units of the stored bytes (an odd last byte is left out).
    std::u16string_view units() const;

    std::unique_ptr<BYTE[]> m_pData;
    DWORD m_nSize = 0;
    DWORD m_nType = 0;
    std::u16string m_text;  // the terminated copy GetString hands out
};

// Read, write and delete one value under a sub key of a root key.
class CRegistryKey {
  public:
    explicit CRegistryKey(HKEY root = HKEY_CURRENT_USER) : m_hRootKey(root) {}
    virtual ~CRegistryKey() = default;

    // An empty or null value name addresses the key's default value.
    BOOL ReadValue(const char16_t* subKey, const char16_t* valueName, CRegistryValue& value) const;
    BOOL WriteValue(const char16_t* subKey, const char16_t* valueName,
                    const CRegistryValue& value) const;
    BOOL WriteString(const char16_t* subKey, const char16_t* valueName, const char16_t* text) const;
    // With a value name: that value. With null: the sub key and every key below it.
    BOOL DeleteValue(const char16_t* subKey, const char16_t* valueName) const;

    HKEY m_hRootKey;

  private:
    BOOL deleteTree(HKEY parent, const char16_t* subKey) const;
};

// A number value under `subKey`, read as CRegistryValue::GetNumber does; FALSE when it is missing.
BOOL ReadRegistryNumber(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD& out);

// A key-bound reader and writer of typed settings with defaults.
class CRegistrySettings {
  public:
    CRegistrySettings();
    virtual ~CRegistrySettings();

    void Reset();
    // Only HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_USERS.
    BOOL SetRootKey(HKEY key);
    BOOL OpenKey(const char16_t* subKey, BOOL create);
    DWORD GetValueType(const char16_t* valueName);

    // Texts of at most 255 characters; the default otherwise.
    std::u16string ReadString(const char16_t* valueName, const char16_t* defaultValue);
    // The value's number as CRegistryValue::GetNumber reads it, whatever its type.
    LONG ReadInt(const char16_t* valueName, LONG defaultValue);
    BOOL ReadBool(const char16_t* valueName, BOOL defaultValue);
    DWORD ReadDWORD(const char16_t* valueName, DWORD defaultValue);
    // Exactly 8 or 16 bytes; the output is untouched otherwise.
    BOOL ReadPoint(const char16_t* valueName, POINT& point);
    BOOL ReadRect(const char16_t* valueName, RECT& rect);

    BOOL WriteBool(const char16_t* valueName, BOOL n);
    BOOL WriteInt(const char16_t* valueName, LONG n);
    BOOL WriteDWORD(const char16_t* valueName, DWORD n);
    BOOL WritePoint(const char16_t* valueName, const POINT& point);
    BOOL WriteRect(const char16_t* valueName, const RECT& rect);
    // Texts over 254 characters are not written.
    BOOL WriteString(const char16_t* valueName, const char16_t* text);

    LONG m_lStatus = ERROR_SUCCESS;
    HKEY m_hRootKey = HKEY_CURRENT_USER;
    BOOL m_bNoFlush = TRUE;
    std::u16string m_strSubKey;

  private:
    // Up to `capacity` bytes of the value; the count read, or -1.
    long readBytes(const char16_t* valueName, BYTE* out, DWORD capacity);
    BOOL writeBytes(const char16_t* valueName, DWORD type, const void* data, DWORD bytes);
};
