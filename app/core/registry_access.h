// Single-purpose access to registry values outside the settings record: the product key's own
// values, autostart, file types, the audio-CD play command and the device components' settings.
// Readers answer their defaults; writers answer the write's result.
#pragma once

#include <string>

#include "win/base.h"

inline constexpr const char16_t* kProductKey = u"Software\\Talmo\\Talmo Hub";

// ---- Product key --------------------------------------------------------------------------------
// Whether the windows are placed as at a first start (no "reset" value of "FALSE" yet), and
// that request taken back once they have been.
BOOL IsResetRequested();
void ClearResetRequest();
// Both at once: the request as it was, and taken back.
BOOL CheckResetFlag();
BOOL HasLocalGUID();
BOOL CreateLocalGUID();
BOOL GetLocalGUID(std::u16string& text);
std::u16string NewGuidText();
std::u16string GetAgentPath();
std::u16string GetUILanguage();  // lower-cased
std::u16string GetDeviceLetter();
std::u16string GetProductID();
std::u16string GetProductRegString(const std::u16string& name);
BOOL SetDeviceLanguage(const std::u16string& text);
BOOL SetDeviceMode(const std::u16string& text);
BOOL SetDeviceLetter(const std::u16string& text);
BOOL SetProductID(const std::u16string& text);
BOOL SetProductRegString(const std::u16string& name, const std::u16string& text);
DWORD GetPlaylistOrderFlag();
BOOL SetPlaylistOrderFlag(DWORD n);

// ---- Autostart
// ------------------------------------------------------------------------------------
BOOL IsAutoStartSet();
// 1: the Run value holds the quoted program path and the desktop's autostart entry starts the
// program; anything else removes both.
void SetAutoStart(int enable);

// ---- File types
// -----------------------------------------------------------------------------------
BOOL IsClassesRootValue(const std::u16string& subKey, const std::u16string& text);
void RegisterFileType(const std::u16string& iconSource, const std::u16string& extension,
                      const std::u16string& fileTypeId, const std::u16string& description,
                      const std::u16string& command);
void RestoreFileType(const std::u16string& extension);
// The desktop's default applications for the MIME types of an extension (".mp3"): chosen, the
// program's desktop entry ("talmo-hub.desktop") becomes their default in the user's list and
// the entries the list named before are kept in the product key; a desktop's own list of the
// user's ("gnome-mimeapps.list") that names another default gets the program first, before the
// entries it named. Unchosen, every type whose default the user's list gives to the program gets
// those entries back (or the desktop chooses again where there were none), and the program is
// taken out of a desktop's list that names it first. Extensions without a MIME type change
// nothing. FALSE when not all of it could be done; a chosen type is never given to an entry the
// desktop cannot find (nothing is written). A type already as asked is not written again. Reads
// and writes the user's lists (files that may be on a slow disk): not for the window thread.
BOOL SetDesktopFileType(const std::u16string& extension, BOOL chosen);
// Whether the desktop has MIME types for the extension (".cda" has none).
BOOL HasDesktopFileType(const std::u16string& extension);
// How many of the extension's MIME types the desktop opens with the program: a type is the
// program's when the first of the user's lists, in the order the desktop reads them, that names
// a default for it names the program's entry first (read by the program's own reader).
enum class DesktopShare { None, Part, All };
DesktopShare GetDesktopFileTypeShare(const std::u16string& extension);
// Whether the desktop opens files of the extension with the program for every MIME type of it.
BOOL IsDesktopFileType(const std::u16string& extension);
// Whether the desktop finds the program's desktop entry.
BOOL IsDesktopEntryInstalled();
void SetAudioCDAutoplay(const std::u16string& programPath, BOOL enable);

// ---- Device components
// ----------------------------------------------------------------------------
std::u16string GetDeviceCompany();
std::u16string GetDeviceProduct();
std::u16string GetDatabasePath();
BOOL SetDatabasePath(const std::u16string& text);
std::u16string GetDeviceKeyForModel(const std::u16string& model);
std::u16string GetDeviceProductID(const std::u16string& model);
DWORD GetDeviceMaxRecords(const std::u16string& model);
// 39 for TIT2, TPE1 and TALB, 19 for TCON and 0 for other tags when unset.
DWORD GetDeviceColumnWidth(const std::u16string& model, const std::u16string& columnTag);
DWORD IsDeviceTrackIndexed(const std::u16string& model);
std::u16string GetDeviceTrackIndexName(const std::u16string& model);

// The quoted program path and the open command built from it.
std::u16string GetQuotedProgramPath();
std::u16string GetOpenCommand();
