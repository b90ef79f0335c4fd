// Win32 files, folders and listings over Linux, with Windows-form UTF-16 paths.
//
// Every path goes through the drive table (win/drives.h, win/path.h). Behaviour follows what the
// Windows callers expect: ERROR_FILE_NOT_FOUND vs ERROR_PATH_NOT_FOUND, read-only files refuse
// deletion, "." and ".." in listings of folders other than roots, names compared without regard
// to case. Linux-only details:
// - read-only is the absence of every write permission bit; hidden and system are the FAT
//   attribute bits on a vfat volume and, elsewhere, hidden is a name starting with a dot;
// - a file that replaces another (CopyFileW over an existing file, MoveFileExW across volumes) is
//   written to a new file in the same folder and renamed over the old one;
// - listings are sorted (names compared without regard to case), skip names that cannot be
//   represented in the Windows form, symbolic links that lead back into the listed folder's own
//   path, sockets and devices, the system trees of "/" (/bin /boot /dev /etc /lib* /opt /proc /root
//   /run /sbin /snap /srv /sys /tmp /usr /var) in a listing of C:\ and the roots of lettered
//   drives (so a walk of C:\ never enters the player).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "win/base.h"
#include "win/thread.h"

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
// The kind of a reparse point a listing reports (WIN32_FIND_DATAW::dwReserved0).
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

// Win32 errors of this layer that base.h does not carry.
#ifndef ERROR_BAD_NETPATH
#define ERROR_BAD_NETPATH 53L
#endif
#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223L
#endif
#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif
#ifndef ERROR_REQUEST_ABORTED
#define ERROR_REQUEST_ABORTED 1235L
#endif
#ifndef ERROR_CANT_RESOLVE_FILENAME
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

// CreateFileW.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u

// CreateFileMappingW / MapViewOfFile.
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132L
#endif
#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// CopyFileExW.
#define COPY_FILE_FAIL_IF_EXISTS 0x00000001u
#define COPY_FILE_RESTARTABLE 0x00000002u
#define COPY_FILE_OPEN_SOURCE_FOR_WRITE 0x00000004u
#define COPY_FILE_ALLOW_DECRYPTED_DESTINATION 0x00000008u
#define COPY_FILE_NO_BUFFERING 0x00001000u
#define CALLBACK_CHUNK_FINISHED 0x00000000u
#define CALLBACK_STREAM_SWITCH 0x00000001u
#define PROGRESS_CONTINUE 0u
#define PROGRESS_CANCEL 1u
#define PROGRESS_STOP 2u
#define PROGRESS_QUIET 3u
// The two file handles of the callback are null: the copy runs on Linux descriptors.
using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER TotalFileSize,
                                     LARGE_INTEGER TotalBytesTransferred, LARGE_INTEGER StreamSize,
                                     LARGE_INTEGER StreamBytesTransferred, DWORD dwStreamNumber,
                                     DWORD dwCallbackReason, HANDLE hSourceFile,
                                     HANDLE hDestinationFile, LPVOID lpData);

// FindFirstChangeNotificationW.
#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u

// MoveFileExW.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

extern "C" {
// Files are handles of the thread layer's table (closed with CloseHandle). Share modes are
// enforced between the handles of this process (ERROR_SHARING_VIOLATION), not across processes.
// CREATE_ALWAYS and TRUNCATE_EXISTING on an existing file write a new file beside it that takes
// the old one's place when the last handle (or mapping) of it closes; a write that failed on the
// way leaves the old file as it was. Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS.
// "\\.\X:" opens drive X's volume. Overlapped I/O is not supported (ERROR_NOT_SUPPORTED).
// FILE_FLAG_OPEN_REPARSE_POINT follows no symbolic link at the last name: a link there, or
// anything but a plain file or folder, is refused (ERROR_STOPPED_ON_SYMLINK, ERROR_ACCESS_DENIED).
TALMO_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                             HANDLE hTemplateFile);
TALMO_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                        LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
TALMO_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                         LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
TALMO_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                               DWORD dwMoveMethod);
TALMO_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
TALMO_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
TALMO_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
TALMO_API BOOL SetEndOfFile(HANDLE hFile);
// Forces the file's contents and size to the disk (fsync); on a folder handle, the folder's
// entries (names made, renamed or removed in it).
TALMO_API BOOL FlushFileBuffers(HANDLE hFile);
TALMO_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                           LPFILETIME lpLastWriteTime);
TALMO_API BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime,
                           const FILETIME* lpLastAccessTime, const FILETIME* lpLastWriteTime);
TALMO_API DWORD GetFileType(HANDLE hFile);

// A mapping of a file (a size beyond the file's end extends it; a size of 0 maps the whole
// file, and an empty file cannot be mapped: ERROR_FILE_INVALID) or, with INVALID_HANDLE_VALUE,
// of anonymous memory. Names are not supported (ERROR_NOT_SUPPORTED). Views are shared with the
// file (FILE_MAP_COPY: private); offsets are multiples of 65536.
TALMO_API HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                    DWORD flProtect, DWORD dwMaximumSizeHigh,
                                    DWORD dwMaximumSizeLow, LPCWSTR lpName);
TALMO_API LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                               DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                               SIZE_T dwNumberOfBytesToMap);
TALMO_API BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);
TALMO_API BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

TALMO_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
TALMO_API BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                    LPVOID lpFileInformation);
// READONLY removes (or gives back) the write permission; HIDDEN, SYSTEM and ARCHIVE are set on a
// vfat volume and silently accepted elsewhere; NORMAL alone clears them all.
TALMO_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Listing handles are closed with FindClose (not CloseHandle). The pattern's last name may hold
// * and ? (matched without regard to case, "*.*" matches every name); without them the one
// entry of that name is found. The listing is taken when FindFirstFileW runs. A symbolic link is
// reported with the attributes, size and times of what it leads to plus
// FILE_ATTRIBUTE_REPARSE_POINT (dwReserved0 IO_REPARSE_TAG_SYMLINK): a walk that must stay
// inside a folder leaves such entries alone.
TALMO_API HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
TALMO_API BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
TALMO_API BOOL FindClose(HANDLE hFindFile);

TALMO_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
// The progress routine is called once with CALLBACK_STREAM_SWITCH and after every chunk (1 MiB);
// PROGRESS_CANCEL / PROGRESS_STOP or *pbCancel end the copy with ERROR_REQUEST_ABORTED and leave
// any old destination as it was.
TALMO_API BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                           LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                           DWORD dwCopyFlags);
// MoveFileW moves files across volumes (copy, then delete) and folders within one.
// MOVEFILE_WRITE_THROUGH forces the destination folder to the disk once the rename is made (the
// moved file's own contents are the caller's to flush before), and the moved file's entry with
// it. A force that fails, or a moved file that cannot be opened for it (a link standing under the
// name by then, a file the process may not read), fails the move with that error: the rename is
// made but not known to be on the disk. A link moved as itself has its folders forced alone.
TALMO_API BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
TALMO_API BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// Puts a replacement file (same volume) in place of an existing one in one rename; the replaced
// file's permissions and owner carry over to the new file, as Windows keeps its attributes. An
// optional backup name receives the old file. Flags and the two reserved pointers are ignored.
// The replacement's bytes are forced before the rename: when that fails, nothing is renamed.
TALMO_API BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                            LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                            LPVOID lpReserved);
TALMO_API BOOL DeleteFileW(LPCWSTR lpFileName);
// The security attributes are not used (pass null).
TALMO_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
TALMO_API BOOL RemoveDirectoryW(LPCWSTR lpPathName);

// A waitable handle (WaitForSingleObject and friends) that becomes signalled when something the
// filter names changes in the folder (and, with bWatchSubtree, any folder below it, also those
// made later), and stays so until FindNextChangeNotification asks for the next change. Changes
// that happen in between are kept, as on Windows. Closed with FindCloseChangeNotification (or
// CloseHandle).
TALMO_API HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree,
                                              DWORD dwNotifyFilter);
TALMO_API BOOL FindNextChangeNotification(HANDLE hChangeHandle);
TALMO_API BOOL FindCloseChangeNotification(HANDLE hChangeHandle);

// "C:\tmp\" (TMPDIR or /tmp, in the Windows form, ending with a backslash).
TALMO_API DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// uUnique 0: creates a new empty file "<path>\<3 prefix chars><hex>.tmp" (O_EXCL, never an
// existing one) and answers its number; otherwise only forms the name.
TALMO_API UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                LPWSTR lpTempFileName);
TALMO_API DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                 LPWSTR* lpFilePart);
TALMO_API DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
TALMO_API BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);

// Profile files ("[section]" lines and "key = value" lines): section and key names compare
// without regard to case, the first section and key of a name win, blanks around names and
// values are trimmed, values are cut at the buffer. Numbers: blanks, a sign, "0x", digits.
TALMO_API DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                         LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
TALMO_API DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                         LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
TALMO_API UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                     LPCSTR lpFileName);
TALMO_API UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                     LPCWSTR lpFileName);

// C runtime streams on a Windows-form path; the mode's "t" is dropped (Linux streams do not
// translate line ends), everything else goes to fopen.

TALMO_API FILE* _wfopen(const char16_t* filename, const char16_t* mode);
TALMO_API int _wfopen_s(FILE** pFile, const char16_t* filename, const char16_t* mode);
TALMO_API int _wremove(const char16_t* path);
TALMO_API int _wrename(const char16_t* oldname, const char16_t* newname);
}

inline int _fileno(FILE* stream) {
    return fileno(stream);
}
// The length of the open file `fd` in bytes (for a stream, of its file: what is still buffered
// does not count); -1 with errno set when it cannot be told.
TALMO_API long long _filelengthi64(int fd);

inline int _fseeki64(FILE* stream, long long offset, int origin) {
    return fseeko(stream, static_cast<off_t>(offset), origin);
}
inline long long _ftelli64(FILE* stream) {
    return static_cast<long long>(ftello(stream));
}

namespace talmo::fs {

// The Win32 error for a Linux errno value (ENOENT -> ERROR_FILE_NOT_FOUND, ENOSPC ->
// ERROR_DISK_FULL, ...). Other layers that run system calls for Windows callers use it too.
TALMO_API DWORD win32FromErrno(int err);

// Gives up what a handle that made or replaces a file (CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS
// on a missing file, TRUNCATE_EXISTING) wrote: when the handle closes a replaced file stays as it
// was and a new one is removed. False (ERROR_INVALID_FUNCTION) for a handle that opened an
// existing file in place, whose writes cannot be taken back.
TALMO_API bool discardNewContent(HANDLE file);

// 100-ns intervals since 1601 <-> seconds and nanoseconds since 1970.
TALMO_API FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);
TALMO_API std::int64_t unixNanosFromFileTime(const FILETIME& ft);

// Starts writing the dirty pages of a mapped view (as FlushViewOfFile takes them) to the file
// without waiting for them: for writers that force the file to the disk once at the end
// (FlushFileBuffers) and only want the writing to begin early.
TALMO_API BOOL startViewWriteback(LPCVOID address, SIZE_T bytes);

// Copies up to `count` bytes from `from`'s file position to `to`'s, advancing both, inside the
// kernel where the two file systems allow it (copy_file_range), else through a buffer of this
// layer. Answers the bytes copied (0 at the source's end) or -1 with the last error set
// (ERROR_DISK_FULL when the volume is full). Fewer than `count` only at the source's end.
TALMO_API long long copyFileData(HANDLE from, HANDLE to, std::size_t count);

// Starts writing the file's dirty pages of [offset, offset + count) to the disk without waiting
// for them, so that a later flush finds little left to do. TRUE where the system cannot do it.
TALMO_API BOOL startFileWriteback(HANDLE file, std::uint64_t offset, std::uint64_t count);

// Takes the file's owner lock through the handle: one lock per file shared by every process,
// which the kernel drops when the handle closes or its process ends (so a file is "owned" only
// while its writer lives). FALSE with ERROR_LOCK_VIOLATION when another handle, of this process
// or another, holds it. The lock covers no data: reads and writes go on as before.
TALMO_API BOOL lockFileOwner(HANDLE file);

// Forces the file's contents and its size to the disk, without its times (fdatasync): enough
// for a file whose name is made durable by other means (a rename forced with its folder).
TALMO_API BOOL flushFileData(HANDLE file);

// Copies `count` bytes into a view at `address` (the range must lie inside one view), as a
// memcpy into it would. A shared write view is written through its file, whose pages it shows:
// this spares a fault for every fresh page, which costs far more than the copy here. FALSE
// (last error set) for a range outside a view or a failed write.
TALMO_API BOOL writeView(LPVOID address, LPCVOID bytes, SIZE_T count);

// CreateFileW whose new file gets the permission bits `mode` (0600 for a temporary file that
// holds the user's data) instead of 0666, both less the umask; a file replaced by
// CREATE_ALWAYS keeps the bits of the old one, as with CreateFileW.
TALMO_API HANDLE createFileWithMode(LPCWSTR path, DWORD access, DWORD share, DWORD disposition,
                                    DWORD flagsAndAttributes, std::uint32_t mode);

// Gives an existing file the permission bits `mode` less the umask, as if it had been created
// with them (0666: the bits of any new file), keeping it read-only when it is. For a private
// file that has become the user's document. FALSE with the last error set on failure.
TALMO_API BOOL setFileMode(LPCWSTR path, std::uint32_t mode);

// Forces every file of the volume that holds `windowsPath` (written through any handle, open or
// closed) to the disk at once: one flush for a batch of files, where FlushFileBuffers would cost
// one per file. On the disk means past its own write cache too (on FAT the volume's writes, then
// one cache flush of the disk). FALSE (last error set) when the path cannot be reached or the
// flush fails.
TALMO_API BOOL flushVolume(std::u16string_view windowsPath);

// Writes what the volume that holds `windowsPath` holds dirty (every file's data and entries, in
// one pass: a moved file's new entry whole with its size) into the disk and waits for it, without
// flushing the disk's own cache: the next cache flush of any file of the volume (a forced write,
// flushVolume) then makes it durable, at no flush of its own on FAT; on volumes whose sync
// flushes the disk (ext4, xfs, btrfs, f2fs) it is their sync, a flush included. FALSE (last error
// set) when the path cannot be reached or the writing fails (a failed write-out is told as a
// failed flush is).
TALMO_API BOOL writeVolumeOut(std::u16string_view windowsPath);

// DeleteFileW whose removal is on the disk when it answers (its folder forced), the file's
// clusters kept taken until then, so that no moment of the disk has its entry on freed clusters.
// FALSE (last error set) when the removal or the forcing failed (the file is gone all the same
// when only the forcing did). On a FAT volume DeleteFileW and RemoveDirectoryW do the same
// (removeTree too, with one flush of the volume): there a disk that writes its cache in an order
// of its own would otherwise keep the entry on clusters already given to another file.
TALMO_API BOOL deleteFileThrough(std::u16string_view windowsPath);

// While one lives on a thread, the removals that thread makes on a FAT volume (DeleteFileW,
// RemoveDirectoryW, removeTree, deleteFileThrough anywhere) are forced together: each entry is
// removed at once and held (its clusters taken) until Flush or the batch's end forces their
// folders (one folder alone, else one flush of each volume), so that several removals cost one
// disk flush, not one each. Batches on one thread nest: the outer one forces. The batch's end
// cannot answer: its owner calls Flush last and looks at it (a removal inside a batch answers
// TRUE before its force, whose failure only Flush tells).
class TALMO_API DeletionBatch {
  public:
    DeletionBatch();
    ~DeletionBatch();
    DeletionBatch(const DeletionBatch&) = delete;
    DeletionBatch& operator=(const DeletionBatch&) = delete;
    // Forces the removals made so far and lets their clusters go; FALSE (last error set) when a
    // force failed (the entries are gone all the same, maybe not on the disk).
    BOOL Flush();
};

// While one lives on a thread, the files that thread replaces (CreateFileW with CREATE_ALWAYS or
// TRUNCATE_EXISTING over an existing file, a "w" stream of _wfopen over one) are put in place
// together instead of one by one: each new file waits beside its old one, then all are forced
// to the disk at once (one flush of their volume, or the file's own flush when it is alone),
// renamed over the old ones, and their folders forced. A crash at any moment leaves every file
// either old or new, as a single replacement does, for one flush instead of one per file.
// Until they are put in place the old files keep their names; opening one of them on this
// thread puts every waiting file in place first. After `maxPending` waiting files the next
// replacement puts them in place. Batches on one thread nest: the outer one holds the files.
class TALMO_API ReplacementBatch {
  public:
    explicit ReplacementBatch(std::size_t maxPending = 64);
    ~ReplacementBatch();
    ReplacementBatch(const ReplacementBatch&) = delete;
    ReplacementBatch& operator=(const ReplacementBatch&) = delete;
    // Puts the waiting files in place now; false when one of them could not be forced to the
    // disk (its old file then stays and the new one is thrown away), or a rename or a folder
    // could not be forced after it (the new file is then in place but not known to be on the
    // disk).
    bool Flush();

  private:
    bool m_owner;
};

// What tells one file apart from another of the same name: its volume and file number, size
// and last change. A file replaced by a rename (a new file under the old name) or written to
// since gets another identity. bornNanos, its birth, stays through writes and renames, and no
// program can give a file it makes a birth already past: (device, inode, bornNanos) names one
// file for good. 0 where the file system keeps no birth time.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changedNanos = 0;
    std::int64_t bornNanos = 0;
    bool operator==(const FileIdentity&) const = default;
};
// False (last error set) when the path cannot be reached.
TALMO_API BOOL fileIdentity(std::u16string_view windowsPath, FileIdentity& out);
// The identity of the file an open handle holds, whatever its name is now (or if it has none).
TALMO_API BOOL fileIdentityOf(HANDLE file, FileIdentity& out);
// Whether the volume of an open handle's file keeps its files' numbers (inodes) on the disk, so
// that a file has the same number after the volume is mounted again. False on FAT and exFAT
// volumes, whose numbers Linux makes up when a file is loaded, on volumes through FUSE and on
// network shares: there a file's number tells nothing once the volume has gone and come back.
TALMO_API BOOL volumeKeepsFileNumbers(HANDLE file, bool& keeps);
// Whether the close of a file written on the volume of `windowsPath` (an existing file or
// folder) may wait for its data to reach the disk: true on the kernel's own FAT driver, whose
// "flush" mount option makes every such close wait. False elsewhere, and when the path cannot
// be reached (last error set).
TALMO_API BOOL writtenCloseMayWait(std::u16string_view windowsPath, bool& mayWait);

// Removes a folder and everything below it. Symbolic links are removed, never followed, so
// nothing outside the folder is touched; read-only entries are made writable first. TRUE when
// the folder is gone or was never there; FALSE (last error set) when anything remains.
TALMO_API BOOL removeTree(std::u16string_view windowsPath);

// Makes a new folder "<prefix><unique>" inside `parent` (a Windows-form path), mode 0700, that no
// other name or link stood at before: for files that must be the caller's alone. Answers its
// Windows-form path, or empty text (last error set). The caller removes it (removeTree).
TALMO_API std::u16string createPrivateFolder(std::u16string_view parent, std::string_view prefix);

// Whether `path`, with every symbolic link on its existing part followed, lies inside `folder`
// (resolved the same way; the folder itself counts as inside). For writes that must stay inside
// a destination whatever links stand in it.
TALMO_API bool staysInside(std::u16string_view path, std::u16string_view folder);

// The user's runtime folder for locks and sockets: $XDG_RUNTIME_DIR/talmo, or /tmp/talmo-<uid>
// where XDG_RUNTIME_DIR is unset; created 0700 and checked to belong to this user with no access
// for others. Empty (last error set) when it cannot be made safe.
TALMO_API std::string runtimeFolder();

// Whether a folder lies on a pseudo or virtual file system (proc, sysfs, devpts, cgroup, debug and
// trace file systems, autofs, FUSE control, ...), which a walk of the whole computer never enters.
TALMO_API bool isVirtualFileSystem(std::u16string_view windowsPath);

// The user's cache folder for the program's own files: $XDG_CACHE_HOME/talmo (~/.cache/talmo
// where it is unset), created 0700 and checked to belong to this user with no access for others.
// Empty (last error set) when it cannot be made safe.
TALMO_API std::string cacheFolder();

// The user's data folder for files the program keeps for this user (the current play list, saved
// presets): $XDG_DATA_HOME/talmo (~/.local/share/talmo where it is unset), created 0700 and
// checked as the cache folder is. Empty (last error set) when it cannot be made safe.
TALMO_API std::string dataFolder();

// The user's state folder for logs the program keeps: $XDG_STATE_HOME/talmo
// (~/.local/state/talmo where it is unset), created 0700 and checked as the cache folder is.
// Empty (last error set) when it cannot be made safe.
TALMO_API std::string stateFolder();

// Appends `bytes` to the file `name` (a plain name) of the state folder, made 0600 when missing.
// A link standing at that name is never followed (the call fails). FALSE, last error set, when
// nothing or not all was written.
TALMO_API BOOL appendStateFile(std::string_view name, const void* bytes, std::size_t size);

// Writes `bytes` into a new file of the cache folder named "<prefix><unique>.<extension>",
// created exclusively (never an existing file or link) with mode 0600, and removes older files
// of that prefix so that at most `keep` remain. Answers the new file's Windows-form path, or
// empty text (last error set) when nothing was written. Prefix and extension are plain names.
TALMO_API std::u16string writeCacheFile(std::string_view prefix, std::string_view extension,
                                        const void* bytes, std::size_t size, unsigned keep);

}  // namespace talmo::fs
