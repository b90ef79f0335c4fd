// A registry section: a root key (the current user's by default) and a sub key, read and written
// as 32-bit numbers stored as 4 bytes of raw binary data.
#pragma once

#include <string>

#include "win/base.h"
#include "win/registry.h"

class CRegistrySection {
  public:
    // Only the predefined root keys are taken; FALSE for any other key.
    BOOL SetRoot(HKEY root);
    // With `create` the key is created when missing; FALSE when it cannot be opened or created
    // (the remembered path stays as it was).
    BOOL SetSubKey(const std::u16string& path, BOOL create);
    // Up to 4 bytes of the value whatever its type; `def` when the key or the value is missing.
    DWORD ReadDWORD(const std::u16string& name, DWORD def) const;
    // 4 bytes of raw binary data (REG_BINARY) into the remembered key, which is not created.
    BOOL WriteDWORD(const std::u16string& name, DWORD value);
    void SetNoFlush(BOOL noFlush) { m_bNoFlush = noFlush; }
    const std::u16string& GetSubKey() const { return m_strSubKey; }

  private:
    HKEY m_hRoot = HKEY_CURRENT_USER;
    std::u16string m_strSubKey;
    BOOL m_bNoFlush = FALSE;
};
