#pragma once

#include <string>
#include <vector>

namespace talmo::isotool {
using u64 = unsigned long long;
int Make(const std::vector<std::string>& args);
// The reading commands (list, extract, append).
int Dispatch(const std::string& cmd, const std::vector<std::string>& args);
}  // namespace talmo::isotool
