// Free functions the whole main program shares: folders and paths, texts of the language
// bundle, supported files and folder walks, the platform version, embedded resources and file
// names for the player. Paths are in the Windows form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/time_size_format.h"
#include "win/base.h"

// ---- Folders and paths --------------------------------------------------------------------------
std::u16string GetProgramFolder();
// The installation is read-only while the program runs: what it keeps for the user goes to the
// user's data folder, what it unpacks for showing to the user's cache folder (Windows form,
// without a trailing backslash; empty when the folder cannot be made).
std::u16string GetUserDataFolder();
std::u16string GetUserCacheFolder();
// Where skin packages are unpacked to be drawn: "Skins" in the user's cache folder (created);
// the program's own Skins folder, which holds the packages, only when there is no cache folder.
std::u16string GetSkinUnpackFolder();
std::u16string GetFolderOfPath(const std::u16string& path);
std::u16string GetMyMusicFolder();
std::u16string GetInternetCacheFolder();
std::u16string GetSystemFolder();
std::u16string RemoveTrailingBackslash(const std::u16string& path);
// Tests the directory bit alone.
BOOL IsDirectory(const std::u16string& path);
std::u16string GetFileNameFromPath(const std::u16string& path, BOOL keepExtension);
std::u16string ExtractFileTitle(const std::u16string& path);
// The size in bytes (64-bit); 0 when the file cannot be opened.
std::uint64_t GetFileLength(const std::u16string& path);
// Copies through one 1 MB buffer. The target is replaced only once the copy is complete: on any
// failure the answer is FALSE and an existing target stays as it was.
BOOL CopyFileRaw(const std::u16string& source, const std::u16string& target);
void CreateProgramSubfolders();
// The main program's file: "tHub" in the program folder.
std::u16string GetProgramPath();

// ---- Texts
// ----------------------------------------------------------------------------------------
std::u16string LoadResString(UINT id);
// The string that names a failed transfer's reason (the reason byte of a transfer entry): 1 to
// 12 the copy's own failures, 13 and on the player's refusals; 0 for a number that names none.
UINT TransferFailReasonStringId(int reason);
void LoadStringToBuffer(char16_t* buffer, UINT id);  // a buffer of 260 characters
std::u16string GetDefaultFontName();
int GetDefaultFontSize();
std::u16string GetAppVersionString();
std::u16string EscapeSQLQuotes(const std::u16string& text);
void TraceDebugOutput(const char16_t* format, ...);

// ---- Supported files and folder walks -----------------------------------------------------------
BOOL IsSupportedFile(const std::u16string& path, BOOL allowPlaylists);
// Appends the supported files (playlists included) below the folder, depth first, letting the
// windows paint after each entry; answers the array's count.
int CollectMediaFiles(const std::u16string& folder, std::vector<std::u16string>& files);
// The same walk without painting; the searched folder goes to `folders` once per sub-folder.
int CollectFolderFiles(const std::u16string& folder, std::vector<std::u16string>& files,
                       std::vector<std::u16string>& folders);

// ---- The platform
// ---------------------------------------------------------------------------------
int GetOSVersionCode();
char16_t FirstDriveFromMask(DWORD unitMask);

// ---- Resources
// ------------------------------------------------------------------------------------ Writes a raw
// resource of the language bundle to the path; FALSE when it is missing or the file could not be
// written completely (an existing file then stays as it was).
BOOL SaveResourceToFile(const std::u16string& name, const std::u16string& type,
                        const std::u16string& path);

// ---- File names for the player
// --------------------------------------------------------------------
std::u16string RemoveInvalidNameChars(const std::u16string& text);
int ValidateFileName(const std::u16string& name);
std::u16string GetReservedDeviceName(int code);
// A name the player's file system accepts: invalid characters and trailing dots removed, a
// reserved device name given "_" after its first part, cut to 255 characters.
std::u16string MakeDeviceFileName(const std::u16string& title);
