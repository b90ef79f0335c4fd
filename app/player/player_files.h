// The file search the player's tag code makes before it reads or writes a file.
#pragma once

#include <string>

#include "win/file.h"

inline bool fileExists(const std::u16string& path) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}
