#include "common/registry_value.h"

#include <algorithm>
#include <cstring>

#include "win/utf.h"

namespace {

// Zero bytes kept after the stored ones: a terminator for text readers that meet stored bytes
// without one, whole units included.
constexpr DWORD kSlack = 4;

const char16_t* nameOrEmpty(const char16_t* name) {
    return name ? name : u"";
}

}  // namespace

// ---- CRegistryValue -----------------------------------------------------------------------------

CRegistryValue::CRegistryValue() = default;

CRegistryValue::CRegistryValue(const char16_t* text) {
    SetString(text);
}

CRegistryValue::~CRegistryValue() {
    FreeData();
}

BYTE* CRegistryValue::AllocData(DWORD bytes) {
    FreeData();
    if (bytes == 0) return nullptr;
    m_pData.reset(new BYTE[bytes + kSlack]());
    m_nSize = bytes;
    return m_pData.get();
}

void CRegistryValue::FreeData() {
    m_pData.reset();
    m_nSize = 0;
    m_text.clear();
}

std::u16string_view CRegistryValue::units() const {
    if (!m_pData) return {};
    // The buffer comes from new[], which is aligned for any fundamental type.
    return {reinterpret_cast<const char16_t*>(m_pData.get()), m_nSize / 2};
}

BOOL CRegistryValue::GetDWORD(DWORD& out) const {
    if (m_nType != REG_DWORD && m_nType != REG_DWORD_BIG_ENDIAN) return FALSE;
    DWORD n = 0;
    if (m_pData) std::memcpy(&n, m_pData.get(), std::min<DWORD>(m_nSize, 4));
    out = n;
    return TRUE;
}

BOOL CRegistryValue::GetNumber(DWORD& out) const {
    if (m_nSize > 4) return FALSE;
    BYTE b[4] = {};
    if (m_pData) std::memcpy(b, m_pData.get(), std::min<DWORD>(m_nSize, 4));
    if (m_nType == REG_DWORD_BIG_ENDIAN && m_nSize == 4)
        std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    out = static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 |
          static_cast<DWORD>(b[2]) << 16 | static_cast<DWORD>(b[3]) << 24;
    return TRUE;
}

BOOL ReadRegistryNumber(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD& out) {
    CRegistryValue value;
    return CRegistryKey(root).ReadValue(subKey, valueName, value) && value.GetNumber(out);
}

BOOL CRegistryValue::GetString(const char16_t*& out) {
    if (m_nType != REG_SZ && m_nType != REG_EXPAND_SZ && m_nType != REG_LINK &&
        m_nType != REG_MULTI_SZ)
        return FALSE;
    std::u16string_view all = units();
    m_text.assign(all.substr(0, std::min(all.find(u'\0'), all.size())));
    out = m_text.c_str();
    return TRUE;
}

BOOL CRegistryValue::GetMultiString(std::vector<std::u16string>& out) const {
    if (m_nType != REG_MULTI_SZ) return FALSE;
    out.clear();
    std::u16string_view rest = units();
    while (!rest.empty()) {
        std::size_t end = std::min(rest.find(u'\0'), rest.size());
        if (end == 0) break;  // the empty string that ends the list
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return TRUE;
}

void CRegistryValue::SetDWORD(DWORD n) {
    std::memcpy(AllocData(4), &n, 4);
    m_nType = REG_DWORD;
}

void CRegistryValue::SetString(const char16_t* text, BOOL expand) {
    std::u16string_view t = talmo::u16view(text);
    BYTE* p = AllocData(static_cast<DWORD>((t.size() + 1) * 2));
    std::memcpy(p, t.data(), t.size() * 2);
    m_nType = expand ? REG_EXPAND_SZ : REG_SZ;
}

void CRegistryValue::SetMultiString(const std::vector<std::u16string>& strings) {
    std::u16string all;
    for (const auto& s : strings) {
        all += s;
        all.push_back(0);
    }
    all.push_back(0);
    if (strings.empty()) all.push_back(0);
    BYTE* p = AllocData(static_cast<DWORD>(all.size() * 2));
    std::memcpy(p, all.data(), all.size() * 2);
    m_nType = REG_MULTI_SZ;
}

void CRegistryValue::SetBinary(const void* data, DWORD bytes) {
    BYTE* p = AllocData(bytes);
    if (bytes) std::memcpy(p, data, bytes);
    m_nType = REG_BINARY;
}

// ---- CRegistryKey -------------------------------------------------------------------------------

BOOL CRegistryKey::ReadValue(const char16_t* subKey, const char16_t* valueName,
                             CRegistryValue& value) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRootKey, nameOrEmpty(subKey), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, size = 0;
    LSTATUS st = RegQueryValueExW(key, nameOrEmpty(valueName), nullptr, &type, nullptr, &size);
    if (st == ERROR_SUCCESS) {
        BYTE* p = value.AllocData(size);
        DWORD got = size;
        st = RegQueryValueExW(key, nameOrEmpty(valueName), nullptr, &type, p, &got);
        // A value that grew in between is read again by the caller's next call; this one fails.
        if (st == ERROR_SUCCESS && got != size) st = ERROR_MORE_DATA;
        if (st == ERROR_SUCCESS)
            value.SetType(type);
        else
            value.FreeData();
    }
    RegCloseKey(key);
    return st == ERROR_SUCCESS;
}

BOOL CRegistryKey::WriteValue(const char16_t* subKey, const char16_t* valueName,
                              const CRegistryValue& value) const {
    HKEY key = nullptr;
    if (RegCreateKeyExW(m_hRootKey, nameOrEmpty(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    LSTATUS st = RegSetValueExW(key, nameOrEmpty(valueName), 0, value.GetType(), value.GetData(),
                                value.GetSize());
    RegCloseKey(key);
    return st == ERROR_SUCCESS;
}

BOOL CRegistryKey::WriteString(const char16_t* subKey, const char16_t* valueName,
                               const char16_t* text) const {
    CRegistryValue v(text);
    return WriteValue(subKey, valueName, v);
}

BOOL CRegistryKey::DeleteValue(const char16_t* subKey, const char16_t* valueName) const {
    if (!valueName) return deleteTree(m_hRootKey, nameOrEmpty(subKey));
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRootKey, nameOrEmpty(subKey), 0, KEY_READ | KEY_WRITE, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    LSTATUS st = RegDeleteValueW(key, valueName);
    RegCloseKey(key);
    return st == ERROR_SUCCESS;
}

BOOL CRegistryKey::deleteTree(HKEY parent, const char16_t* subKey) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, subKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return FALSE;
    BOOL ok = TRUE;
    for (;;) {
        DWORD count = 0, longest = 0;
        if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            ok = FALSE;
            break;
        }
        if (count == 0) break;
        std::u16string name(longest + 1, u'\0');
        DWORD len = longest + 1;
        if (RegEnumKeyExW(key, 0, name.data(), &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS ||
            !deleteTree(key, name.c_str())) {
            ok = FALSE;
            break;
        }
    }
    RegCloseKey(key);
    return ok && RegDeleteKeyW(parent, subKey) == ERROR_SUCCESS;
}

// ---- CRegistrySettings --------------------------------------------------------------------------

CRegistrySettings::CRegistrySettings() {
    Reset();
}

CRegistrySettings::~CRegistrySettings() {
    Reset();
}

void CRegistrySettings::Reset() {
    m_strSubKey.clear();
    m_hRootKey = HKEY_CURRENT_USER;
    m_bNoFlush = TRUE;
}

BOOL CRegistrySettings::SetRootKey(HKEY key) {
    if (key != HKEY_CLASSES_ROOT && key != HKEY_CURRENT_USER && key != HKEY_LOCAL_MACHINE &&
        key != HKEY_USERS)
        return FALSE;
    m_hRootKey = key;
    return TRUE;
}

BOOL CRegistrySettings::OpenKey(const char16_t* subKey, BOOL create) {
    if (talmo::u16len(subKey) == 0) {
        m_strSubKey.clear();
        return TRUE;
    }
    HKEY key = nullptr;
    m_lStatus = create ? RegCreateKeyExW(m_hRootKey, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr)
                       : RegOpenKeyExW(m_hRootKey, subKey, 0, KEY_ALL_ACCESS, &key);
    if (m_lStatus != ERROR_SUCCESS) return FALSE;
    m_strSubKey = subKey;
    if (!m_bNoFlush) RegFlushKey(key);
    RegCloseKey(key);
    return TRUE;
}

DWORD CRegistrySettings::GetValueType(const char16_t* valueName) {
    HKEY key = nullptr;
    m_lStatus = RegOpenKeyExW(m_hRootKey, m_strSubKey.c_str(), 0, KEY_READ, &key);
    if (m_lStatus != ERROR_SUCCESS) return 0;
    DWORD type = 0;
    m_lStatus = RegQueryValueExW(key, nameOrEmpty(valueName), nullptr, &type, nullptr, nullptr);
    RegCloseKey(key);
    return m_lStatus == ERROR_SUCCESS ? type : 0;
}

long CRegistrySettings::readBytes(const char16_t* valueName, BYTE* out, DWORD capacity) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRootKey, m_strSubKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD size = capacity;
    LSTATUS st = RegQueryValueExW(key, nameOrEmpty(valueName), nullptr, nullptr, out, &size);
    RegCloseKey(key);
    return st == ERROR_SUCCESS ? static_cast<long>(size) : -1;
}

BOOL CRegistrySettings::writeBytes(const char16_t* valueName, DWORD type, const void* data,
                                   DWORD bytes) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRootKey, m_strSubKey.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return FALSE;
    LSTATUS st =
        RegSetValueExW(key, nameOrEmpty(valueName), 0, type, static_cast<const BYTE*>(data), bytes);
    if (st == ERROR_SUCCESS && !m_bNoFlush) RegFlushKey(key);
    RegCloseKey(key);
    return st == ERROR_SUCCESS;
}

std::u16string CRegistrySettings::ReadString(const char16_t* valueName,
                                             const char16_t* defaultValue) {
    const std::u16string fallback(talmo::u16view(defaultValue));
    DWORD type = GetValueType(valueName);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return fallback;
    char16_t buf[257] = {};
    long got = readBytes(valueName, reinterpret_cast<BYTE*>(buf), 256 * 2);
    if (got < 0) return fallback;
    std::u16string_view text(buf, static_cast<std::size_t>(got) / 2);
    text = text.substr(0, std::min(text.find(u'\0'), text.size()));
    if (text.size() > 255) return fallback;
    return std::u16string(text);
}

LONG CRegistrySettings::ReadInt(const char16_t* valueName, LONG defaultValue) {
    return static_cast<LONG>(ReadDWORD(valueName, static_cast<DWORD>(defaultValue)));
}

BOOL CRegistrySettings::ReadBool(const char16_t* valueName, BOOL defaultValue) {
    return static_cast<BOOL>(ReadDWORD(valueName, static_cast<DWORD>(defaultValue)));
}

DWORD CRegistrySettings::ReadDWORD(const char16_t* valueName, DWORD defaultValue) {
    DWORD n = 0;
    return ReadRegistryNumber(m_hRootKey, m_strSubKey.c_str(), nameOrEmpty(valueName), n)
               ? n
               : defaultValue;
}

BOOL CRegistrySettings::ReadPoint(const char16_t* valueName, POINT& point) {
    BYTE b[8];
    if (readBytes(valueName, b, 8) != 8) return FALSE;
    std::memcpy(&point, b, 8);
    return TRUE;
}

BOOL CRegistrySettings::ReadRect(const char16_t* valueName, RECT& rect) {
    BYTE b[16];
    if (readBytes(valueName, b, 16) != 16) return FALSE;
    std::memcpy(&rect, b, 16);
    return TRUE;
}

BOOL CRegistrySettings::WriteBool(const char16_t* valueName, BOOL n) {
    return WriteDWORD(valueName, static_cast<DWORD>(n));
}

BOOL CRegistrySettings::WriteInt(const char16_t* valueName, LONG n) {
    return WriteDWORD(valueName, static_cast<DWORD>(n));
}

BOOL CRegistrySettings::WriteDWORD(const char16_t* valueName, DWORD n) {
    const BYTE b[4] = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
                       static_cast<BYTE>(n >> 24)};
    return writeBytes(valueName, REG_BINARY, b, 4);
}

BOOL CRegistrySettings::WritePoint(const char16_t* valueName, const POINT& point) {
    return writeBytes(valueName, REG_BINARY, &point, 8);
}

BOOL CRegistrySettings::WriteRect(const char16_t* valueName, const RECT& rect) {
    return writeBytes(valueName, REG_BINARY, &rect, 16);
}

BOOL CRegistrySettings::WriteString(const char16_t* valueName, const char16_t* text) {
    std::u16string_view t = talmo::u16view(text);
    if (t.size() > 254) return FALSE;
    std::u16string stored(t);
    return writeBytes(valueName, REG_SZ, stored.c_str(),
                      static_cast<DWORD>((stored.size() + 1) * 2));
}
