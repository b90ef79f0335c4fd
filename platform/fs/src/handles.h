// Kernel objects of the file layer (inside the layer only).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "win/drives.h"
#include "win/handle.h"

namespace talmo::fs::detail {

// A file's identity for the sharing rules.
using FileKey = std::pair<dev_t, ino_t>;

// Records an opening of a file; 0 with `error` (ERROR_SHARING_VIOLATION) when an open handle of
// this process does not allow it, or it does not allow them.
std::uint64_t enterOpening(const FileKey& key, DWORD access, DWORD share, DWORD& error);
void leaveOpening(const FileKey& key, std::uint64_t id);
// Whether every open handle of the file allows its deletion (FILE_SHARE_DELETE).
bool deletionAllowed(const FileKey& key);

// A new file written beside `target` that takes its place when the last user lets go, unless a
// write failed.
struct Replacement {
    std::string target;
    std::string temp;
    int fatAttrs = -1;  // FAT attribute bits to give the new file
    bool failed = false;
    // Renames the new file over the target (once; a failed one is removed instead). False when
    // it failed, its rename or that rename's force included.
    bool place();
    ~Replacement();
};

// Where a replacing file is closed (its descriptor still open): true when a batch of this
// thread takes it, to be forced to the disk and put in place with the others; false when the
// caller forces it itself.
bool deferReplacement(int fd, const std::shared_ptr<Replacement>& replacement);
// Whether a batch of this thread takes replacements.
bool replacementBatchActive();
// Before `native` is opened: puts the waiting files in place when one of them replaces it.
void settleReplacementOf(const std::string& native);

// Creates a new hidden file beside `target` (read-write, exclusively); its descriptor or -1.
int createBeside(const std::string& target, mode_t mode, std::string& path);

class FileObject : public talmo::thread::KernelObject {
  public:
    ~FileObject() override;
    int fd = -1;
    bool directory = false;
    bool readable = false;
    bool writable = false;
    bool deleteOnClose = false;
    bool created = false;  // the open made the file
    DWORD access = 0;
    std::string path;
    FileKey key{};
    // A whole read of the file this process kept (win/whole_reads.h) is dropped at the handle's
    // first write: FAT keeps a change time to 2 s, so a write in place of the same size may leave
    // the file's identity as the read knew it.
    std::atomic<bool> keptReadDropped{false};
    std::uint64_t openingId = 0;
    std::shared_ptr<Replacement> replacement;
};

// "\\.\X:": the volume of a drive.
class VolumeObject : public talmo::thread::KernelObject {
  public:
    DriveInfo drive;
};

class MappingObject : public talmo::thread::KernelObject {
  public:
    ~MappingObject() override;
    int fd = -1;
    std::uint64_t size = 0;
    bool writable = false;
    bool copyOnWrite = false;
    std::shared_ptr<Replacement> replacement;  // the file it maps is still being written
};

}  // namespace talmo::fs::detail
