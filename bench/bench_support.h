// Shared by the benchmarks that compare with a reference in pairs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace benchsupport {

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Drops the page cache for a cold run; false where that is not allowed (root only).
inline bool dropPageCache() {
    ::sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    f << "3\n";
    f.flush();
    return static_cast<bool>(f);
}

}  // namespace benchsupport
