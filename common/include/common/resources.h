// The resource source of a program: the strings (by number) and raw resources (by name and type)
// of its loaded language bundle.
//
// The language-module loader installs a bundle at start-up; tests install a table of their own.
// With none installed every string is empty and no raw resource is found.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace talmo::resources {

struct RawResource {
    std::u16string name;  // compared without regard to case, as resource names are
    std::u16string type;
    std::string bytes;
};

struct Bundle {
    std::vector<std::pair<UINT, std::u16string>> strings;
    std::vector<RawResource> raw;
};

// Makes `bundle` the source (null removes it). Safe against concurrent readers.
void install(std::shared_ptr<const Bundle> bundle);

// Removes `bundle` when it is the one installed (another one installed since stays).
void uninstallIf(const std::shared_ptr<const Bundle>& bundle);

// The string with that number; empty when missing.
std::u16string loadString(UINT id);
// The bytes of a raw resource; false when missing.
bool findRaw(std::u16string_view name, std::u16string_view type, std::string& bytes);

}  // namespace talmo::resources
