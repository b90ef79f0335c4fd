// The shell's special folders, mapped to the XDG folders of the user.
//
// Documents, music, pictures, videos, desktop and templates come from user-dirs.dirs
// ($XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Documents, $HOME/Music, ...); application data is
// $XDG_CONFIG_HOME, local and common application data $XDG_DATA_HOME, the internet cache
// $XDG_CACHE_HOME, the profile $HOME. Program files is /opt and the Windows folder /usr (the
// trees a walk of C:\ skips). Paths are answered in the Windows form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_FAVORITES 0x0006
#define CSIDL_STARTUP 0x0007
#define CSIDL_RECENT 0x0008
#define CSIDL_SENDTO 0x0009
#define CSIDL_STARTMENU 0x000b
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_MYVIDEO 0x000e
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_DRIVES 0x0011
#define CSIDL_FONTS 0x0014
#define CSIDL_TEMPLATES 0x0015
#define CSIDL_COMMON_STARTMENU 0x0016
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_STARTUP 0x0018
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COOKIES 0x0021
#define CSIDL_HISTORY 0x0022
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_COMMON_TEMPLATES 0x002d
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_COMMON_MUSIC 0x0035
#define CSIDL_COMMON_PICTURES 0x0036
#define CSIDL_COMMON_VIDEO 0x0037
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

extern "C" {
// TRUE with the folder in pszPath (MAX_PATH characters); fCreate makes a missing folder.
TALMO_API BOOL SHGetSpecialFolderPathW(HWND hwndOwner, LPWSTR lpszPath, int csidl, BOOL fCreate);
// S_OK; E_FAIL when the folder does not exist (and CSIDL_FLAG_CREATE is not given);
// E_INVALIDARG for a folder this system has no counterpart for.
TALMO_API HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                   LPWSTR pszPath);
// The Windows folder: /usr, or the Linux folder $TALMO_WINDOWS_DIR names (tests point it at a
// folder of their own).
TALMO_API UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
TALMO_API UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
}

namespace talmo::fs {

// The Linux folder of a CSIDL value (without CSIDL_FLAG_*), or nothing.
TALMO_API std::optional<std::string> specialFolder(int csidl);

// Writes the folders the components read from the registry ("Personal", "My Music",
// "My Pictures", "My Video", "Desktop", "AppData", "Local AppData", "Cache", "Templates") under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders, in the Windows form.
// The programs call it at start-up.
TALMO_API void publishShellFolders();

// Writes (enable) or removes the desktop entry `fileName` ("talmohub.desktop") of the autostart
// folder (CSIDL_STARTUP) that starts `program` (Windows form) without arguments under the shown
// `name`. The program path is quoted by the Desktop Entry rules, so any name it holds starts
// that one file. False (last error set) when the entry could not be written or removed; an
// entry that is already absent counts as removed.
TALMO_API bool setAutostartEntry(std::u16string_view fileName, std::u16string_view name,
                                 std::u16string_view program, bool enable);

// The desktop's default application of a MIME type ("audio/mpeg"): the desktop entry's file name
// ("talmo-hub.desktop") as the desktop's own tool answers it; nothing when there is none or the
// tool is missing (last error set).
TALMO_API std::optional<std::string> defaultApplication(std::string_view mimeType);
// The default of `mimeType` that the user's own list of defaults names first (what
// setDefaultApplication wrote), whether or not the desktop's tool can start it; nothing when the
// list names none. Read by the program's own reader: a line ending in CRLF reads as its text.
TALMO_API std::optional<std::string> userDefaultApplication(std::string_view mimeType);
// Every entry the user's list names for `mimeType`, in its order; empty when it names none.
TALMO_API std::vector<std::string> userDefaultApplications(std::string_view mimeType);
// Makes `desktopEntry` the user's default application of `mimeType`, in the user's list (its own
// line ends and its mode kept). False (last error set) when the list cannot be written, or for a
// name that is not one plain word.
TALMO_API bool setDefaultApplication(std::string_view mimeType, std::string_view desktopEntry);
// Makes `entries` (desktop entries' file names, tried in this order) the user's defaults of
// `mimeType`, as setDefaultApplication does for one. False (last error set) for an empty list or
// an entry the list cannot hold on its line.
TALMO_API bool setDefaultApplications(std::string_view mimeType,
                                      const std::vector<std::string>& entries);
// Takes `desktopEntry` out of the user's default of `mimeType`, so that the desktop chooses again
// as if it had never been set. True when it is not (or no longer) there. A list that is a
// symbolic link stays one: the file it names is rewritten.
TALMO_API bool removeDefaultApplication(std::string_view mimeType, std::string_view desktopEntry);
// The user's lists of defaults in the order the desktop reads them: one for each desktop that
// XDG_CURRENT_DESKTOP names ("GNOME" is read from "gnome-mimeapps.list"), then the user's own
// mimeapps.list, always last; all in the user's configuration folder, whether or not they exist.
// Empty when there is no configuration folder.
TALMO_API std::vector<std::string> userDefaultLists();
// userDefaultApplications, setDefaultApplications and removeDefaultApplication for one of the
// lists that userDefaultLists answers.
TALMO_API std::vector<std::string> listDefaultApplications(const std::string& list,
                                                           std::string_view mimeType);
TALMO_API bool setListDefaultApplications(const std::string& list, std::string_view mimeType,
                                          const std::vector<std::string>& entries);
TALMO_API bool removeListDefaultApplication(const std::string& list, std::string_view mimeType,
                                            std::string_view desktopEntry);
// The entries of one value of a list of defaults ("a.desktop;b.desktop;"), in order; empty ones
// are left out.
TALMO_API std::vector<std::string> splitDefaultsValue(std::string_view value);
// Whether the desktop finds the entry `desktopEntry` ("talmo-hub.desktop") among the user's or the
// system's applications.
TALMO_API bool desktopEntryInstalled(std::string_view desktopEntry);
// How long one run of the desktop's tool may take, output and end included, before it (and what
// it started) is killed; answers the limit before. 10 seconds unless set.
TALMO_API std::chrono::milliseconds setDesktopToolLimit(std::chrono::milliseconds limit);

}  // namespace talmo::fs
