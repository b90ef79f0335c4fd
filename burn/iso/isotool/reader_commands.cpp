#include <iostream>

#include "isotool.h"

namespace talmo::isotool {
int Dispatch(const std::string& cmd, const std::vector<std::string>&) {
    std::cerr << "isotool: unknown command " << cmd << "\n";
    return 2;
}
}  // namespace talmo::isotool
