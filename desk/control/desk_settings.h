// The application control's device-side settings: the player's folders and files under its node,
// the Misc values, and the folder tests behind the control's folder queries.
//
//   DeskSettings s;
//   s.getMusicFolder(u"", folder);          // read from the node Dev0
//   isFolderWritable(u"E:\\Music", 1);       // 0 can take files, 1 cannot
#pragma once

#include <cstdio>
#include <string>

#include "common/registry_utils.h"

namespace talmo::desk {

class DeskSettings : public PCRegistryUtils {
  public:
    bool getMediaCardFolder(std::u16string_view node, std::u16string& out);
    bool getDigiCamFolder(std::u16string_view node, std::u16string& out);
    bool getVoiceFolder(std::u16string_view node, std::u16string& out);
    bool getSplashFilePath(std::u16string_view node, std::u16string& out);
    bool getSyncFolder(std::u16string& out);  // Misc\SyncFolder
};

// A C runtime stream of a Windows path; null when it cannot be opened.
FILE* openFileWide(const std::u16string& path, const std::u16string& mode);

// 0 when the folder can take files, 1 otherwise: only removable, fixed and RAM drives qualify;
// unless `force`, a read-only or hidden folder does not; a "tst" temporary file must be
// creatable in it.
int isFolderWritable(std::u16string folder, int force);

// With kind 9, 0 when a "tst" temporary file can be made in the folder and 1 when not; other
// kinds answer 0 untested.
int probeFolderWritable(std::u16string folder, int kind);

}  // namespace talmo::desk
