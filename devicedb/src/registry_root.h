// The component registry root below HKEY_CURRENT_USER ("Software\<company>\<product>").
#pragma once

#include <string>

namespace talmo::devicedb {

std::u16string componentRegistryRoot();

}  // namespace talmo::devicedb
