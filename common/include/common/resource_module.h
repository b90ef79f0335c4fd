// A language bundle loaded as the program's resource source.
//
// A bundle is a ZIP archive holding "strings.txt" (UTF-8 lines "id<TAB>text", with the escapes
// \n, \t and \\; empty lines and lines starting with '#' are skipped) and raw resources stored as
// "<type>/<name>" (for example "#2/#135" for bitmap 135, "GIF/#105"). Loading one makes it the
// source of talmo::resources, so every string and raw resource asked for by identifier comes
// from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/resources.h"
#include "win/base.h"

class CResourceModule {
  public:
    CResourceModule() = default;
    ~CResourceModule();
    CResourceModule(const CResourceModule&) = delete;
    CResourceModule& operator=(const CResourceModule&) = delete;

    // Reads the bundle at a Windows-form path whole and installs it. FALSE (nothing installed,
    // the previous source kept) when the file is missing, not a ZIP, damaged, holds no
    // "strings.txt" or a line of it is not "number<TAB>text".
    BOOL Load(std::u16string_view path);
    // Removes the bundle from the resource source when it is the one installed.
    void Free();
    bool IsLoaded() const { return bundle_ != nullptr; }

    // Reads a bundle without installing it (null on failure, `why` says what was wrong).
    static std::shared_ptr<const talmo::resources::Bundle> Read(std::u16string_view path,
                                                                std::string& why);

  private:
    std::shared_ptr<const talmo::resources::Bundle> bundle_;
};
