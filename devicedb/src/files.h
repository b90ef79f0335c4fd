// The engine's access to files and to the named lock, behind one small seam so that the format
// code does not care how Windows-form paths ("E:\System\DB\DB.hdr") reach the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "win/whole_reads.h"

namespace talmo::devicedb {

// A byte stream over one open file, unbuffered: every write reaches the file at once.
class StreamFile {
  public:
    // Opens by wide path with a C-runtime mode: "rb" reads an existing file, "r+b" reads and
    // writes it, "wb" writes a new file that replaces an existing one once closed whole, "w+b"
    // empties an existing file in place (or makes one) for reading and writing. Null on failure.
    static std::unique_ptr<StreamFile> open(const std::u16string& path, const char* mode);
    ~StreamFile();
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    // Reads exactly n bytes; false on a short read.
    bool read(void* buffer, std::size_t n);
    // Writes exactly n bytes; false on a short write.
    bool write(const void* buffer, std::size_t n);
    bool seek(std::int64_t position);
    bool seekToEnd();
    std::int64_t tell();
    bool flush();
    // Forces what was written (contents and size) to the disk: a commit point, so that an unplug
    // or a power loss cannot keep a later write and lose this one.
    bool sync();
    // The same for the contents and the size only (not the file's times): what a reader needs.
    bool syncData();
    // Starts writing what was written so far to the disk without waiting, so that a later sync
    // finds little left to do.
    void startWriteback();
    // The file's size in bytes, -1 when it cannot be measured.
    std::int64_t size();
    // The whole content a reader of this process just read of this very file (the player's
    // volume read before its first write), unchanged since; null when there is none: the file is
    // then read from the disk. Given once.
    talmo::fs::WholeBytes takeWholeRead();
    // Cuts the file to `length` bytes (the position stays where it was).
    bool truncate(std::int64_t length);
    // Readies the file to take `length` bytes ahead of what is written into it, in a step of its
    // own: the clusters a growth needs are taken (zeros) and forced (see growFileForced); a file
    // longer than that is cut to it, forced. No flush when neither is needed. A growth that needs
    // clusters is first noted in `growthNote` (see talmo::fs::growFileNoted), where one is named.
    bool takeSpaceFor(std::int64_t length, const std::u16string& growthNote = {});
    // The growth takeSpaceFor noted in `growthNote`, settled: what followed it is on the disk.
    bool settleGrowth(const std::u16string& growthNote);
    // Flushes and closes; false when buffered data could not be written.
    bool close();

  private:
    struct Impl;
    explicit StreamFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Drops what readers of this process kept of the files they read whole (see takeWholeRead).
void forgetWholeReads();
bool fileExists(const std::u16string& path);
// A file's size and last-write time (100 ns units); false when it cannot be read.
bool fileStamp(const std::u16string& path, std::int64_t* size, std::uint64_t* writeTime);
// Writes `bytes` as the whole content of a new file at `path` (replacing any) and forces it to
// the disk; the file is removed again when that fails.
bool writeForcedFile(const std::u16string& path, const void* bytes, std::size_t n);
bool isFolder(const std::u16string& path);
bool createFolder(const std::u16string& path);
bool deleteFile(const std::u16string& path);
// Renames `from` over `to`, replacing it in one step, and forces the rename to the disk: the
// name holds the old file or the new one, whole, through an unplug at any moment.
bool replaceFile(const std::u16string& from, const std::u16string& to);
// Files put in place together: each pair is checked when added (so that nothing but the renames
// lies between them when they run), and run renames them over their targets one right after
// another, the replaced files held, then flushes their volume once: as lasting as replaceFile,
// never a name on freed clusters, for one forced write.
class OrderedReplacement {
  public:
    OrderedReplacement();
    ~OrderedReplacement();
    OrderedReplacement(const OrderedReplacement&) = delete;
    OrderedReplacement& operator=(const OrderedReplacement&) = delete;
    // False when the pair could not be renamed; it is then not added.
    bool add(const std::u16string& from, const std::u16string& to);
    // Renames the pairs added, in order; answers how many took their places on the disk (the
    // rest, after a failed rename, stay as they were); 0 when the flush failed: the renames
    // made stand, but none is known to be on the disk.
    std::size_t run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
bool copyFileOver(const std::u16string& from, const std::u16string& to);
// Gives a file or folder normal attributes (FILE_ATTRIBUTE_NORMAL).
bool setNormalAttributes(const std::u16string& path);
// Forces several files to the disk together (each its own flush, all at once): one wait instead
// of one per file. False when any of them failed.
bool syncTogether(const std::vector<StreamFile*>& files);
// Closes the files at the same time (each is gone when this returns): a FAT volume mounted with
// "flush" waits a tenth of a second at every close of a file opened for writing, and closes that
// wait together wait once. Forces nothing.
void closeTogether(std::vector<std::unique_ptr<StreamFile>>& files);
// Makes room in `folder` for files under the leaf names `leaves`, made in that order (see
// talmo::fs::makeRoomForNames): a folder that must grow for them grows and is forced now, in a
// step that writes nothing else. False when that fails.
bool makeRoomFor(const std::u16string& folder, const std::vector<std::u16string>& leaves);
// Forces the folder's entries (files made, renamed or removed in it) to the disk.
bool syncFolder(const std::u16string& folder);
// Forces every file of the volume that holds `path` (written through any handle) to the disk, its
// cache included: one flush for several files written in place.
bool flushVolumeOf(const std::u16string& path);

// A new private folder in the user's cache on the computer, on the same volume as `folder`, so
// that a file written there can be renamed into `folder` in one step; empty when the computer
// has none on that volume (a player's own disk). The caller removes it (removeFolderTree).
// The folder is held as its engine's own (an owner file locked for as long as it lives) until
// removeFolderTree removes it; making one first removes the folders of engines that are gone.
std::u16string privateFolderOnVolumeOf(const std::u16string& folder);
bool removeFolderTree(const std::u16string& folder);
// The folder of the engines' private folders in the user's cache on the computer; empty when
// there is none.
std::u16string engineCacheFolder();
// Removes the private folders in `cacheFolder` whose engines are gone (killed before they
// removed them), never one a live engine holds.
void removeGoneEnginesFolders(const std::u16string& cacheFolder);

// The suffix of the new file that replaceFileContent writes beside the old one.
inline constexpr char16_t kNewFileSuffix[] = u".new";
// The suffix of the empty file that emptyFilesThrough puts in place of a file it empties; one a
// kill left is empty, and its removal frees nothing.
inline constexpr char16_t kEmptyFileSuffix[] = u".cut";
// Empties the files `paths` (Windows paths, on one volume), on the disk when it answers: each is
// replaced by an empty file made beside it (`<path>.cut`) and renamed over it, the old one held
// until one flush of the volume has put every empty one in place, so that no moment of the disk
// has a name on clusters already given back (a file cut in place frees them before its entry is
// written). False when one could not be emptied or the flush failed.
// `aside`, when not empty, is a folder on the same volume where the empty files are made instead
// (with a backslash at its end), so that a kill leaves nothing beside the live files.
bool emptyFilesThrough(const std::vector<std::u16string>& paths, const std::u16string& aside);
// The error of a write refused while a second name stands on a set file's clusters (the value
// Windows gives ERROR_DISK_CORRUPT): the player's volume must be checked first.
#ifndef ERROR_DISK_CORRUPT
#define ERROR_DISK_CORRUPT 1393L
#endif
// The suffix under which a left new file that may share the live file's clusters is kept.
inline constexpr char16_t kSharedFileSuffix[] = u".shared";

// Whether `a` and `b` may be two entries of one file on the disk: on FAT an unplug inside a
// rename whose two folder entries lie in different sectors (the new one written, the old one not
// yet removed) leaves both names on one chain of clusters, and removing either frees the other's
// clusters. A volume without file numbers shows it only as the same length, the same bytes and,
// where kept, the same birth; on a volume that keeps its files' numbers, two names are one file
// only when they share one, and removing a name then frees nothing.
bool mayBeEntriesOfOneFile(const std::u16string& a, const std::u16string& b);
// Moves a file to a new name (never over another), on the disk when it answers.
bool moveFileThrough(const std::u16string& from, const std::u16string& to);
// The suffix, after the base name, of the record that undoes a commit stopped before its header.
inline constexpr char16_t kUndoSuffix[] = u".undo";
inline constexpr char kUndoTitle[] = "talmo device database undo";

// Writes `bytes` as the whole new content of `path`: into a new file beside it, forced to the disk,
// then renamed over the old one, so that an interrupted write (a kill, an unplug) leaves the old
// file whole or the new one whole. The rename itself lasts through an unplug once the caller
// flushes the folder (syncFolder): one flush serves several files replaced together.
bool replaceFileContent(const std::u16string& path, const void* bytes, std::size_t n);

// One line on the debug output channel, for repairs made to a set the engine opened.
void debugLog(const std::u16string& line);

// A named lock shared by every process of the user. Ownership is per thread and recursive; a lock
// whose holder ended without releasing it passes to the next waiter.
class NamedMutex {
  public:
    // Opens the lock of that name, creating it when missing; null when that fails.
    static std::unique_ptr<NamedMutex> open(const std::u16string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits up to `timeoutMs` milliseconds (negative: without limit). True when acquired,
    // also when its last holder ended without releasing it.
    bool acquire(int timeoutMs);
    // False when this thread does not hold it.
    bool release();

  private:
    struct Impl;
    explicit NamedMutex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace talmo::devicedb
