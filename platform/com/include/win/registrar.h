// The registrar: runs registration scripts (the ".rgs" grammar) against the registry.
// See "win/objbase.h" for the conventions of this layer.
//
// Components reach it as the COM class CLSID_Registrar / IRegistrar (CoCreateInstance, any
// context; served by the runtime itself) or through talmo::com::RegistryScript.
//
// Grammar (the subset the components use):
//   script  := root*                     root := ROOTKEY '{' entry* '}'
//   ROOTKEY := HKCR | HKCU | HKLM | HKU | HKCC | HKEY_CLASSES_ROOT | HKEY_CURRENT_USER | ...
//   entry   := 'val' name '=' value
//            | ['NoRemove' | 'ForceRemove' | 'Delete'] name ['=' value] ['{' entry* '}']
//   value   := 's' text          REG_SZ          'e' text   REG_EXPAND_SZ
//            | 'd' number        REG_DWORD (decimal or 0x hex, quoted or not)
//            | 'b' hexdigits     REG_BINARY      'm' text   REG_MULTI_SZ (parts split at "\0")
//   name    := bare word (letters, digits and . _ - { } \ / *) | 'quoted text' ('' is a quote)
// A key's own value (`name = s 'text'`) is its default value. Before parsing, every %NAME% is
// replaced by the value given with AddReplacement (names compared without regard to case) and %%
// by %; an unknown name is an error. Replacement is textual, so a value placed inside quotes must
// have its apostrophes doubled (the server framework does this for MODULE).
//
// Registering creates keys and sets values; ForceRemove deletes the key's tree first; Delete
// deletes the key's tree. Unregistering deletes the listed values, then each listed key that is
// neither NoRemove nor left with subkeys not named by the script (ForceRemove keys go with their
// whole tree); NoRemove keys stay. The whole script is parsed before the registry is touched:
// a script that does not parse changes nothing and gives DISP_E_EXCEPTION, with the line and the
// reason in the error info (and RegistryScript::lastError()). A missing file gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); registry failures HRESULT_FROM_WIN32 of their code.
// Script files are UTF-8 (with or without a byte-order mark) or UTF-16LE with its mark; their path
// is native or in the C:\ form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "win/objbase.h"

TALMO_DEFINE_GUID(CLSID_Registrar, "{44EC053A-400F-11D0-9DCD-00A0C90391D3}");

struct IRegistrarBase : IUnknown {
    virtual HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
    virtual HRESULT ClearReplacements() = 0;

  protected:
    ~IRegistrarBase() = default;
};

struct IRegistrar : IRegistrarBase {
    // Resource forms: scripts of our modules are compiled in as text and run through the
    // String forms; the resource forms answer E_NOTIMPL.
    virtual HRESULT ResourceRegisterSz(LPCOLESTR resFileName, LPCOLESTR szID, LPCOLESTR szType) = 0;
    virtual HRESULT ResourceUnregisterSz(LPCOLESTR resFileName, LPCOLESTR szID,
                                         LPCOLESTR szType) = 0;
    virtual HRESULT FileRegister(LPCOLESTR fileName) = 0;
    virtual HRESULT FileUnregister(LPCOLESTR fileName) = 0;
    virtual HRESULT StringRegister(LPCOLESTR data) = 0;
    virtual HRESULT StringUnregister(LPCOLESTR data) = 0;
    virtual HRESULT ResourceRegister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType) = 0;
    virtual HRESULT ResourceUnregister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType) = 0;

  protected:
    ~IRegistrar() = default;
};
TALMO_DECLARE_IID(IRegistrar, "{44EC053B-400F-11D0-9DCD-00A0C90391D3}")

namespace talmo::com {

class TALMO_API RegistryScript {
  public:
    RegistryScript();
    ~RegistryScript();
    RegistryScript(const RegistryScript&) = delete;
    RegistryScript& operator=(const RegistryScript&) = delete;

    void addReplacement(std::u16string_view name, std::u16string_view value);
    void clearReplacements();

    HRESULT registerText(std::u16string_view script);
    HRESULT unregisterText(std::u16string_view script);
    HRESULT registerFile(std::u16string_view path);
    HRESULT unregisterFile(std::u16string_view path);

    // Parses only: S_OK, or DISP_E_EXCEPTION with lastError() set.
    HRESULT check(std::u16string_view script);

    // Why the last call failed ("line 3: '{' expected"), empty after a success.
    const std::u16string& lastError() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace talmo::com
