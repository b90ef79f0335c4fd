// The application control's device-side settings: the player's folders and files under its node,
// the Misc values, and the folder tests behind the control's folder queries.
//
//   DeskSettings s;
//   s.getMusicFolder(u"", folder);          // read from the node Dev0
//   isFolderWritable(u"E:\\Music", 1);       // 0 can take files, 1 cannot
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// A registry key opened for reading or created for writing, closed with the object.
class RegKey {
  public:
    static RegKey open(HKEY hive, std::u16string_view path, REGSAM access = KEY_READ) {
        RegKey k;
        if (hive) RegOpenKeyExW(hive, std::u16string(path).c_str(), 0, access, &k.key_);
        return k;
    }
    // `created` tells whether the key was new.
    static RegKey create(HKEY hive, std::u16string_view path, bool* created = nullptr) {
        RegKey k;
        DWORD disposition = 0;
        if (hive)
            RegCreateKeyExW(hive, std::u16string(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k.key_, &disposition);
        if (created) *created = k.key_ && disposition == REG_CREATED_NEW_KEY;
        return k;
    }
    RegKey() = default;
    RegKey(RegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegKey& operator=(RegKey&&) = delete;
    ~RegKey() {
        if (key_) RegCloseKey(key_);
    }
    explicit operator bool() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The preference keys below the component root, and the registry operations the preferences
// object and the folder lister work with.
//
//   PreferencePaths paths(PreferencePaths::Kind::Encoder, u"tHub");
//   paths.writeText(HKEY_CURRENT_USER, paths.encoder(), u"CurrentEncoder", u"wma");
//   std::vector<std::u16string> formats;
//   paths.listSubkeys(HKEY_CURRENT_USER, paths.encodePlugins(), formats);   // ".mp3", ".wma"
//
// Every operation answers true or false and fails at once on a null hive. Reads open their key
// with read access only, so a key the user may read but not change still reads. Texts follow
// the registry layer's rule: at most kMaxText characters are read, and a longer text is refused
// before anything is written, since it could never be read back. An empty value name is the
// key's default value.
class PreferencePaths : public DeskSettings, public PCPreferencePaths {
  public:
    // The plain set; the CD-writer set adds Preferences\CDWriter; the encoder set adds
    // Preferences\Encoder and Plugins\Encode.
    enum class Kind { Plain, CDWriter, Encoder };

    // Full key paths (below HKEY_CURRENT_USER) formed from the root when the set is made.
    // `programFile` is the program file name that follows AppDir in registered commands.
    explicit PreferencePaths(Kind kind = Kind::Plain, std::u16string programFile = {});

    Kind kind() const { return kind_; }
    // `ComponentRegistryRoot`; the plain set's keys (preferences() to slideShows()) come from
    // PCPreferencePaths.
    using DeskSettings::root;
    const std::u16string& cdWriter() const { return cdWriter_; }            // CD-writer set only
    const std::u16string& encoder() const { return encoder_; }              // encoder set only
    const std::u16string& encodePlugins() const { return encodePlugins_; }  // encoder set only
    const std::u16string& programFile() const { return programFile_; }

    // ---- Registry operations (hive, key path, value name from the caller) ----
    // The text of a value; out untouched on failure.
    static bool readText(HKEY hive, std::u16string_view key, std::u16string_view name,
                         std::u16string& out);
    // Sets out to 0 first, then reads up to four bytes of the value.
    static bool readNumber(HKEY hive, std::u16string_view key, std::u16string_view name,
                           DWORD& out);
    // Create the key when missing; the text is stored REG_SZ with its terminating zero.
    static bool writeText(HKEY hive, std::u16string_view key, std::u16string_view name,
                          std::u16string_view text);
    static bool writeNumber(HKEY hive, std::u16string_view key, std::u16string_view name,
                            DWORD number);
    static bool deleteValue(HKEY hive, std::u16string_view key, std::u16string_view name);
    // One level down: the value of key\sub. The writer creates both keys and answers whether the
    // value was written.
    static bool readSubText(HKEY hive, std::u16string_view key, std::u16string_view sub,
                            std::u16string_view name, std::u16string& out);
    static bool writeSubText(HKEY hive, std::u16string_view key, std::u16string_view sub,
                             std::u16string_view name, std::u16string_view text);
    // The names of the key's subkeys in enumeration order (out replaced); false when the key
    // cannot be opened.
    static bool listSubkeys(HKEY hive, std::u16string_view key, std::vector<std::u16string>& out);
    // Creates a Windows folder path level by level (missing levels only). Failures are not
    // reported: the caller looks at the folder itself when it matters.
    static void createFolderPath(std::u16string_view folder);

  private:
    Kind kind_;
    std::u16string programFile_;
    std::u16string cdWriter_, encoder_, encodePlugins_;
};

// ASCII letters lower-cased in place, as registry names compare.
void lowerAscii(std::u16string& text);
// The items joined by ", ".
std::u16string joinedList(const std::vector<std::u16string>& items);

// A C runtime stream of a Windows path; null when it cannot be opened.
FILE* openFileWide(const std::u16string& path, const std::u16string& mode);

// True when the path names an existing folder.
bool isFolder(const std::u16string& path);

// 0 when the folder can take files, 1 otherwise: only removable, fixed and RAM drives qualify;
// unless `force`, a read-only or hidden folder does not; a "tst" temporary file must be
// creatable in it.
int isFolderWritable(std::u16string folder, int force);

// With kind 9, 0 when a "tst" temporary file can be made in the folder and 1 when not; other
// kinds answer 0 untested.
int probeFolderWritable(std::u16string folder, int kind);

}  // namespace talmo::desk
