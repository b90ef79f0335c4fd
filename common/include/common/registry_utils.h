// Settings of the device-side components.
//
// Every device-side component keeps its settings in the current user's hive below one root key,
// `ComponentRegistryRoot` = "Software\<company>\<product>", where company and product are the
// values `company` and `product` of "Software\QS_CASCADE_001" (laid down by the installation).
// Settings are read anew on every use, keys are opened with KEY_ALL_ACCESS, and a text value
// counts only when it has at most 259 characters (kMaxText): a longer one, an absent one or one
// whose key cannot be opened is missing. Getters report a missing value by their result and
// never put a default in its place unless their comment names one.
//
// A PCRegistryUtils object is used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "win/registry.h"

class PCRegistryUtils {
  public:
    // The longest text value that is read (a buffer of 260 characters with the terminator).
    static constexpr std::size_t kMaxText = 259;

    // Reads company and product (empty when missing) and forms the root from them.
    PCRegistryUtils();
    // Closes the key kept by readString.
    virtual ~PCRegistryUtils();
    PCRegistryUtils(const PCRegistryUtils&) = delete;
    PCRegistryUtils& operator=(const PCRegistryUtils&) = delete;

    // `ComponentRegistryRoot`. Without company and product it is "Software\\" followed by a
    // second backslash, under which nothing is found.
    const std::u16string& root() const { return root_; }

    // ---- Low-level readers ----
    // Opens hive\subKey into the kept key (the previous kept key is closed only when the new open
    // succeeds; the key stays open until the next read or the destructor) and reads the value as
    // text. The out text is untouched on failure.
    bool readString(HKEY hive, std::u16string_view subKey, std::u16string_view name,
                    std::u16string& out);
    // Sets out to 0, then opens the key on its own and reads up to 4 bytes of the value whatever
    // its type.
    bool readDWord(HKEY hive, std::u16string_view subKey, std::u16string_view name, DWORD& out);
    // A text value of a key the caller holds open, under the same rule (at most kMaxText
    // characters, whatever its stored type); out untouched on failure.
    static bool readKeyText(HKEY key, std::u16string_view name, std::u16string& out);

    // ---- The content catalogue's settings ----
    bool getCompany(std::u16string& out) const;  // always true
    bool getProduct(std::u16string& out) const;  // always true
    bool getAppDir(std::u16string& out);         // Misc\AppDir
    // MusicDB\DatabasePath and DatabaseVersion. The getters empty the text first and create the
    // MusicDB key when it is missing. The setters refuse a text longer than kMaxText (it could
    // never be read back) and store REG_SZ with its terminator.
    bool getDatabasePath(std::u16string& out);
    bool setDatabasePath(std::u16string_view path);
    bool getDatabaseVersion(std::u16string& out);
    bool setDatabaseVersion(std::u16string_view version);
    // Misc\GenreEQLink and Misc\5BandEQ as flags: 1 when read and non-zero, else 0.
    void getGenreEQLink(DWORD& flag);
    void get5BandEQ(DWORD& flag);
    // Misc\DefaultGenreEQLink; 0 when missing.
    void getDefaultGenreEQLink(DWORD& number);
    // Appends AppDir followed directly by Misc\EQDeviceSettingsLnkFile to out (no separator is
    // put between them; out is not cleared); false, out unchanged, when either is missing.
    bool getEQDeviceSettingsLnkFile(std::u16string& out);

    // ---- Tag servers by file extension ----
    // The extension of a path as the Windows shell takes it: from the last "." of the last
    // component, in the path's own case; empty when there is none.
    static std::u16string_view extensionOf(std::u16string_view path);
    // Plugins\MetaDataRW\<extension>: Current names the subkey holding ProgID and IID. A missing
    // IID gives an empty text; a missing key, Current, subkey or ProgID fails.
    bool getMetaDataRWPlugin(std::u16string_view filePath, std::u16string& progId,
                             std::u16string& iid);
    // The same lookup reading the subkey's Type ("Image" marks a picture server).
    bool getMetaDataRWType(std::u16string_view filePath, std::u16string& type);
    // Appends the SupportedFormats\Audio subkey names joined by ";", then ";", then those of
    // SupportedFormats\Image, lower-cased (A-Z only): ".mp3;.wma;.jpg". False when either key
    // cannot be opened (the audio part may then be appended already).
    bool getSupportedFormats(std::u16string& out);
    // The names of one of the two kinds alone, joined by ";", lower-cased, into out.
    bool getSupportedAudioFormats(std::u16string& out);
    bool getSupportedImageFormats(std::u16string& out);

    // ---- The player's device node: PortableDevice\Devices\<node> (empty node: Dev0) ----
    // Text values of the node; out untouched when missing.
    bool getNodeText(std::u16string_view node, std::u16string_view valueName, std::u16string& out);
    bool getDeviceID(std::u16string_view node, std::u16string& out);
    bool getVendorID(std::u16string_view node, std::u16string& out);
    bool getProductID(std::u16string_view node, std::u16string& out);
    bool getDBFolder(std::u16string_view node, std::u16string& out);
    bool getDBName(std::u16string_view node, std::u16string& out);
    bool getMusicFolder(std::u16string_view node, std::u16string& out);
    bool getRecordingsFolder(std::u16string_view node, std::u16string& out);
    bool getAudibleFolder(std::u16string_view node, std::u16string& out);
    bool getPlaylistFolder(std::u16string_view node, std::u16string& out);
    bool getPlaylistVoiceFolder(std::u16string_view node, std::u16string& out);
    bool getPhotosFolder(std::u16string_view node, std::u16string& out);
    bool getTextFolder(std::u16string_view node, std::u16string& out);
    bool getVoiceRecFolder(std::u16string_view node, std::u16string& out);
    bool getTunerRecFolder(std::u16string_view node, std::u16string& out);
    bool getLineInRecFolder(std::u16string_view node, std::u16string& out);
    bool getActivationRecFolder(std::u16string_view node, std::u16string& out);
    bool getSystemFolder(std::u16string_view node, std::u16string& out);
    bool getFirmwareImagePath(std::u16string_view node, std::u16string& out);
    bool getFontPath(std::u16string_view node, std::u16string& out);
    // FirmwareOffset; the number is stored only when read.
    bool getFirmwareOffset(std::u16string_view node, DWORD& out);
    // MAX_DATABASE_RECORDS of the node's subkey DB; stored only when read.
    bool getMaxDatabaseRecords(std::u16string_view node, DWORD& out);
    // The key path of a node below the hive: root\PortableDevice\Devices\<node>.
    std::u16string nodeKey(std::u16string_view node) const;

    // ---- Other device-side values ----
    bool getImageFilePath(std::u16string& out);  // Misc\ImageFilePath
    // AppDir followed directly by ImageFilePath; false when either is missing.
    bool getFirmwareImageSource(std::u16string& out);
    // Misc\CRCFrmImgCheck: flag 1 when non-zero, 0 when zero or missing; the result says whether
    // the value was read.
    bool getCRCFrmImgCheck(DWORD& flag);
    bool getFontFilePath(std::u16string& out);       // Misc\FontFilePath
    bool getRegionalFiles(std::u16string& out);      // Misc\RegionalFiles
    bool getRegionalFilePaths(std::u16string& out);  // PortableDevice\RegionalFilePaths
    bool getMirrorBookModule(std::u16string& out);   // Plugins\MirrorBook\Module

  protected:
    // root\sub (sub may be empty).
    std::u16string path(std::u16string_view sub) const;
    // A text value of root\sub read with readString.
    bool readRootText(std::u16string_view sub, std::u16string_view name, std::u16string& out);

  private:
    bool readDatabaseValue(std::u16string_view name, std::u16string& out);
    bool writeDatabaseValue(std::u16string_view name, std::u16string_view text);
    bool lookupPlugin(std::u16string_view filePath, HKEY& extensionKey, HKEY& serverKey);
    bool supportedKind(std::u16string_view kind, std::u16string& out);

    HKEY key_ = nullptr;
    std::u16string company_, product_, root_;
};

// The preference key paths of the application control and the content catalogue.
class PCPreferencePaths {
  public:
    PCPreferencePaths();
    virtual ~PCPreferencePaths() = default;

    // hive\subKey\name as text, opening and closing the key; false when an argument is null or
    // the value is missing. out is emptied first.
    static bool readText(HKEY hive, const char16_t* subKey, const char16_t* name,
                         std::u16string* out);

    // Preferences\ContentSync\PCMoniterFolder: the folder the folder monitor watches.
    bool getMonitorFolder(std::u16string& out) const;

    // The player's sync folder (PortableContentSyncDefaultDir) as a folder below the player's
    // root: a connection stores it with the root in front ("E:\Media\Music"), a user may name
    // it from the root ("Photos"). The root's text, or any other drive's letter and colon (the
    // preference is shared: another player may have written it under its own letter), and the
    // backslashes after them are dropped; any other value is given back as it is.
    static std::u16string_view playerSyncBelowRoot(std::u16string_view sync,
                                                   std::u16string_view root);

    const std::u16string& root() const { return root_; }
    const std::u16string& company() const { return company_; }
    const std::u16string& product() const { return product_; }
    const std::u16string& preferences() const { return preferences_; }
    const std::u16string& misc() const { return misc_; }
    const std::u16string& general() const { return general_; }
    const std::u16string& fileTypes() const { return fileTypes_; }
    const std::u16string& location() const { return location_; }
    const std::u16string& lockbox() const { return lockbox_; }
    const std::u16string& contentSync() const { return contentSync_; }
    const std::u16string& slideShows() const { return slideShows_; }

  private:
    std::u16string root_, company_, product_;
    std::u16string preferences_, misc_, general_, fileTypes_, location_, lockbox_, contentSync_,
        slideShows_;
};

// The tracker's reader of the player nodes.
class DeviceRegistry {
  public:
    // PortableDevice\Devices\MaxDeviceCount; 0 when missing.
    bool readMaxDeviceCount(DWORD& out);
    // DeviceType of a node: 1 and 2 (MTP) pass, any other value becomes 0; 0 when missing.
    bool readDeviceType(std::u16string_view node, DWORD& out);
    // DeviceID -> node name for Dev0 up to Dev<MaxDeviceCount - 1>. The scan ends at the first
    // node key that is missing (true: the list read so far stands); a node without DeviceID ends
    // it with false, keeping the entries already entered. A later node with the same DeviceID
    // replaces the earlier one's name.
    bool readDeviceIds(std::map<std::u16string, std::u16string>& out);

    PCRegistryUtils& settings() { return settings_; }

  private:
    PCRegistryUtils settings_;
};
