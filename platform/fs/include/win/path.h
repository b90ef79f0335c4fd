// Windows-form paths and their Linux counterparts.
//
// Inside the system a path keeps its Windows form ("E:\Music\a.mp3"): drive letter, colon,
// backslashes. Only this layer turns it into a Linux path, through the drive table (win/drives.h).
// Names compare without regard to case, as on Windows: a component that does not exist with the
// given case resolves to the entry of the folder that matches it ignoring case.
//
// The shell's path helpers (PathFileExistsW, PathFindExtensionW, ...) and the C runtime's
// _wsplitpath work on the Windows form and never touch the disk, except PathFileExistsW and
// PathIsDirectoryW.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "win/base.h"

namespace talmo::fs {

// Windows form -> Linux path. Accepts "X:\...", "X:/...", "X:rest" (drive-relative, taken from
// the drive's root), "\rest" (root of C:), "\\?\X:\..." and relative paths (against the current
// folder); "." and ".." are folded, trailing dots and blanks of the last name are dropped, as
// Windows does. On failure returns nothing and sets the last error: ERROR_PATH_NOT_FOUND (unknown
// drive or a missing folder on the way), ERROR_NOT_READY (a drive without media),
// ERROR_INVALID_NAME (a character Windows refuses), ERROR_BAD_NETPATH (UNC paths),
// ERROR_FILENAME_EXCED_RANGE.
TALMO_API std::optional<std::string> toNative(std::u16string_view windowsPath);

// Linux path -> Windows form, through the drive whose folder holds the path most closely (a test
// drive at /tmp/player gives "E:\..." rather than "C:\tmp\player\..."). Nothing when a name on the
// way cannot be represented in the Windows form (see isRepresentableName).
TALMO_API std::optional<std::u16string> toWindows(std::string_view nativePath);

// Whether a Linux file name can travel in the Windows form and come back unchanged: valid UTF-8,
// at most 255 UTF-16 units, none of \ / : * ? " < > | nor control characters, and not ending in a
// dot or a blank. Listings skip names that cannot; they are never mangled.
TALMO_API bool isRepresentableName(std::string_view nativeName);

// The user-interface boundary: users never see drive letters. displayPath gives the native form
// of a Windows-form path for showing (the text unchanged when it does not translate);
// internalPath gives the Windows form of what a user typed or a file dialog returned (empty when
// it cannot be represented).
TALMO_API std::u16string displayPath(std::u16string_view windowsPath);
TALMO_API std::u16string internalPath(std::u16string_view nativePath);

// The Windows form folded lexically: separators made backslashes, "." and ".." applied,
// relative paths joined to the current folder. Does not touch the disk.
TALMO_API std::u16string fullWindowsPath(std::u16string_view windowsPath);

// The Windows form without the backslashes that end it ("E:\System\Data\\" -> "E:\System\Data"),
// a drive's root kept whole ("E:\"): the name of a folder given as a prefix. Lexical only.
TALMO_API std::u16string withoutTrailingBackslashes(std::u16string windowsPath);

// Finds many files of few folders, as a library load does: each folder is resolved once for the
// object's life, then a look-up takes one stat (and a listing of the folder only when the name's
// case differs on the disk). Answers what FindFirstFileW would for the same name.
class TALMO_API NameLookup {
  public:
    NameLookup();
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // The last name of the path as the disk spells it, when the path names an existing file or
    // folder; nothing otherwise. The name is looked up as a name, never as a pattern ("*" and
    // "?" find nothing).
    std::optional<std::u16string> find(std::u16string_view windowsPath);

  private:
    struct Folders;
    std::unique_ptr<Folders> folders_;
};

}  // namespace talmo::fs

extern "C" {
// Shell path helpers (shlwapi). Buffers are MAX_PATH characters unless said otherwise.
TALMO_API BOOL PathFileExistsW(LPCWSTR pszPath);
TALMO_API BOOL PathIsDirectoryW(LPCWSTR pszPath);
// Removes the last name and its backslash ("C:\a\b.mp3" -> "C:\a", "C:\a" -> "C:\"); TRUE when
// something was removed.
TALMO_API BOOL PathRemoveFileSpecW(LPWSTR pszPath);
// Pointer to the name after the last backslash (or colon), inside the argument.
TALMO_API LPWSTR PathFindFileNameW(LPCWSTR pszPath);
// Pointer to the last dot of the name (".mp3"), or to the terminating zero when there is none.
TALMO_API LPWSTR PathFindExtensionW(LPCWSTR pszPath);
TALMO_API void PathRemoveExtensionW(LPWSTR pszPath);
TALMO_API BOOL PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt);
// Adds a backslash unless the path ends with one; returns the new end, null when it would not fit.
TALMO_API LPWSTR PathAddBackslashW(LPWSTR pszPath);
TALMO_API LPWSTR PathRemoveBackslashW(LPWSTR pszPath);
TALMO_API BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
TALMO_API LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
TALMO_API void PathStripPathW(LPWSTR pszPath);
TALMO_API BOOL PathIsRelativeW(LPCWSTR pszPath);
TALMO_API BOOL PathIsRootW(LPCWSTR pszPath);

// C runtime: splits "C:\dir\name.ext" into "C:", "\dir\", "name", ".ext" (any output may be
// null); the _s form checks the sizes and answers 0 or EINVAL/ERANGE.
TALMO_API void _wsplitpath(const char16_t* path, char16_t* drive, char16_t* dir, char16_t* fname,
                           char16_t* ext);
TALMO_API int _wsplitpath_s(const char16_t* path, char16_t* drive, size_t driveSize, char16_t* dir,
                            size_t dirSize, char16_t* fname, size_t fnameSize, char16_t* ext,
                            size_t extSize);
TALMO_API void _wmakepath(char16_t* path, const char16_t* drive, const char16_t* dir,
                          const char16_t* fname, const char16_t* ext);
}

#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256
