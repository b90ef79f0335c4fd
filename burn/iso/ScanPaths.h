// Small path helpers of the disc scanner's navigation.
#pragma once

#include <string>
#include <vector>

#include "Reader.h"

namespace talmo::iso {

inline Directory* AsDir(I_File* f) {
    return dynamic_cast<Directory*>(f);
}

inline std::vector<std::string> Components(const std::string& path, std::size_t cut) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : path) {
        if (IsPathSeparator(c)) {
            if (!cur.empty()) out.push_back(cur.substr(0, cut));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur.substr(0, cut));
    return out;
}

}  // namespace talmo::iso
