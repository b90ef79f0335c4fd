// Writing many files below one folder, as unpacking an archive does.
//
// Going through CreateFileW and MoveFileExW for every file resolves each path from the drive's
// root again: a stat per folder on the way and, for a name not there yet, a listing of its folder
// to look for another case of it. A TreeWriter resolves the root once and each folder below it
// once for its life, keeps them open and remembers their listings, so a file costs little more
// than its own creation, data and rename.
//
// Names are matched without regard to case, as everywhere in this layer: "images\a.bmp" lands in
// an existing "Images" folder and replaces an existing "A.bmp". Nothing is ever written outside
// the root: a folder on the way whose real place (symbolic links followed) lies outside it, or an
// existing target that is a link leading outside it, is refused with ERROR_ACCESS_DENIED. The
// writer assumes it is the only one changing the tree while it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "win/base.h"

namespace talmo::fs {

class TALMO_API TreeWriter {
    struct Impl;

  public:
    // `root` in Windows form. Nothing is touched until the first folder or file is made; the root
    // and its missing parents are created then.
    explicit TreeWriter(std::u16string_view root);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    // A file on its way: the data goes to a fresh file beside the target ("<name>.~tkN") that
    // takes the target's place at commit. Destroyed without a commit, it leaves nothing behind.
    // It must not outlive its writer.
    class TALMO_API File {
      public:
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        // 0 or the Win32 error of the write.
        DWORD write(std::span<const std::uint8_t> data);
        // Sets the last-write time (when given) and, when `attributes` is not 0, the attributes
        // as SetFileAttributesW would (read-only, hidden where the volume keeps it), then puts
        // the file in the target's place, replacing an older copy (read-only or not). 0 or the
        // Win32 error; on an error the temporary file is removed and the target left as it was.
        DWORD commit(const FILETIME* lastWrite, DWORD attributes);

      private:
        friend class TreeWriter;
        File() = default;
        int folderFd_ = -1;
        int fd_ = -1;
        Impl* owner_ = nullptr;
        std::string liveKey_;  // the temporary's place, as the writer keeps it among its own
        bool fat_ = false;
        std::string temp_;
        std::string target_;
    };

    // Creates the folder `relative` (names below the root separated by "\", no "." or "..
    // names) and the missing ones on its way. FILE_ATTRIBUTE_HIDDEN in `attributes` is set where
    // the volume keeps it. 0 or the Win32 error.
    DWORD createFolder(std::u16string_view relative, DWORD attributes = 0);

    // Starts the file `relative`, creating the folders on its way. Null with `error` set when it
    // cannot be made (ERROR_ACCESS_DENIED also for a target that is a folder).
    std::unique_ptr<File> createFile(std::u16string_view relative, DWORD& error);

    // Removes the temporary files that a writer stopped before its end (a killed process) left
    // beside the file `relative` ("<name>.~tkN", any case of the name). Creates nothing, keeps
    // the files this writer has on their way. The number removed; `error` is the Win32 error of
    // a removal that failed, 0 otherwise (also when the folder does not exist).
    std::size_t removeStaleTemporaries(std::u16string_view relative, DWORD& error);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talmo::fs
