// Making the program the handler of music file types and of audio-CD autoplay, and giving them
// back. Each keeps the previous handler in a "Quill.bak" value, and the user's choice below the
// component root (Plugins\Decode\<.ext>\Reclaim, Preferences\General\AutoCDPlay).
//
//   FileTypeRegistration types(paths);          // paths: a set naming the program file
//   types.reclaim(u"mp3, wma");                  // .mp3 and .wma open with the program
//   types.switchAutoplay(true);                  // audio CDs play with it
//
// Every step runs even when an earlier one failed; an operation answers false when any failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desk_settings.h"

namespace talmo::desk {

inline constexpr const char16_t* kProgId = u"Quill.File";
inline constexpr const char16_t* kBackupValue = u"Quill.bak";

class FileTypeRegistration {
  public:
    explicit FileTypeRegistration(PreferencePaths& paths) : paths_(paths) {}

    // The Decode subkey names without their leading dot, lower-cased, joined by ", "; false
    // when the Decode key cannot be listed.
    bool availableTypes(std::u16string& out);
    // The Decode subkeys whose Reclaim reads "true" (any case), each without its first
    // character; false (with the list) when some subkey has no Reclaim value.
    bool reclaimedTypes(std::u16string& out);
    bool reclaim(std::u16string_view fileTypes);
    bool revert(std::u16string_view fileTypes);
    bool switchAutoplay(bool on);

    // A type list cut at commas and blanks, empty tokens dropped.
    static std::vector<std::u16string> tokens(std::u16string_view fileTypes);

  private:
    bool decodeNames(std::vector<std::u16string>& out);
    std::u16string programPath();  // AppDir + program file name; empty without AppDir
    bool ensureProgId();
    // Makes sure of the ProgID, then runs the step on each token's extension key (made first).
    bool forEachExtension(const std::vector<std::u16string>& list,
                          const std::function<bool(const std::u16string&)>& step);
    bool setFlags(const std::vector<std::u16string>& list, std::u16string_view flag);
    bool switchDiscDetector(bool on, const std::u16string& ownPath);

    PreferencePaths& paths_;
};

}  // namespace talmo::desk
