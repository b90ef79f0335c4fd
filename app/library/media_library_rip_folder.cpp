// Where a ripped track goes and at what bit rate.
#include "media_library_rip_folder.h"

#include <algorithm>

#include "utils.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/utf.h"

namespace {

constexpr int kBitrates[] = {48, 64, 96, 128, 160, 192, 320};
constexpr int kDefaultBitrate = 128;

// A name that would leave the folder or means nothing on its own.
bool emptyName(const std::u16string& name) {
    return std::all_of(name.begin(), name.end(),
                       [](char16_t c) { return c == u'.' || c == u' ' || c == u'\t'; });
}

std::u16string folderName(const std::u16string& text) {
    // Trailing dots and blanks would be dropped by the player's file system and leave "." or
    // ".." behind; a name of nothing else is no name.
    std::u16string name = RemoveInvalidNameChars(text);
    std::erase_if(name, [](char16_t c) { return c < 32; });
    if (emptyName(name)) return {};
    name = MakeDeviceFileName(name);
    while (!name.empty() && (name.back() == u' ' || name.back() == u'.'))
        name.pop_back();
    if (emptyName(name)) return {};
    return name;
}

}  // namespace

int RipBitrateForOption(int option) {
    return option >= 0 && option < static_cast<int>(std::size(kBitrates)) ? kBitrates[option]
                                                                          : kDefaultBitrate;
}

std::u16string MakeRipFolder(const std::u16string& encodingPath, const std::u16string& album,
                             const std::u16string& unknownAlbum) {
    std::u16string name = folderName(album);
    if (name.empty()) name = folderName(unknownAlbum);
    if (name.empty() || encodingPath.empty()) return {};
    std::u16string base = encodingPath;
    while (base.size() > 1 && (base.back() == u'\\' || base.back() == u'/'))
        base.pop_back();
    // A drive root keeps its backslash once ("D:\Album").
    const std::u16string folder = base + u"\\" + name;
    // The name holds no separator, so the folder's parent is the encoding folder; checked all the
    // same, since the file lands wherever this points.
    const std::size_t cut = folder.find_last_of(u"\\/");
    if (cut != base.size() || folder.compare(0, base.size(), base) != 0) return {};
    const std::u16string last = folder.substr(cut + 1);
    if (last.empty() || last == u"." || last == u"..") return {};
    return folder;
}

std::uint32_t RipFolderError(const std::u16string& folder) {
    if (folder.empty()) return ERROR_PATH_NOT_FOUND;
    // Every folder along the path, from the left; those already there answer an error.
    for (std::size_t at = folder.find(u'\\'); at != std::u16string::npos;
         at = folder.find(u'\\', at + 1))
        CreateDirectoryW(folder.substr(0, at + 1).c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::u16string base =
        folder + u"\\.talmo-rip-" + talmo::toUtf16(std::to_string(GetCurrentProcessId()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::u16string probe = base + u"-" + talmo::toUtf16(std::to_string(attempt));
        HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            DeleteFileW(probe.c_str());
            return 0;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error ? error : 1;
    }
    return ERROR_FILE_EXISTS;
}
