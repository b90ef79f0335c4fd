// Windows-form paths of the library database and their Linux files.
#pragma once

#include <string>
#include <string_view>

namespace talmo::ado::engine {

// "C:\x\y.mdb" or "/x/y.mdb" -> the Linux path; empty when the path cannot be reached.
std::string nativePath(std::u16string_view path);

}  // namespace talmo::ado::engine
