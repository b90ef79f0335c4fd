// A file opened through the files layer, with the path it was opened by.
//
//   FileUtil out;
//   if (out.Open(u"E:\\System\\splash.raw", GENERIC_WRITE, 0, CREATE_ALWAYS)) out.Write(bytes, n);
#pragma once

#include <cstdint>
#include <string>

#include "win/file.h"

namespace talmo::desk {

class FileUtil {
  public:
    FileUtil() = default;
    FileUtil(const FileUtil&) = delete;
    FileUtil& operator=(const FileUtil&) = delete;
    virtual ~FileUtil();

    // CreateFileW with normal attributes; remembers the path. False when it cannot be opened.
    virtual bool Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition);
    virtual void Close();
    // Bytes read or written; fewer than asked (0 on failure) tells the caller it fell short.
    virtual std::uint32_t Read(void* buffer, std::uint32_t size);
    virtual std::uint32_t Write(const void* buffer, std::uint32_t size);
    // The text in the configured ANSI code page, without a terminator.
    virtual std::uint32_t WriteText(const std::u16string& text);
    // The text after the path's last backslash (the whole path when there is none).
    virtual std::u16string GetFileName() const;
    virtual std::u16string GetPath() const;
    virtual std::uint64_t GetSize() const;

    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Whether any write fell short since the file was opened.
    bool writeFailed() const { return writeFailed_; }
    // Forces what was written to the disk.
    bool flush();
    // Gives up what this handle wrote to a file it made or replaced, then closes it: a replaced
    // file stays as it was and a new one is removed.
    void discard();

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::u16string path_;
    bool writeFailed_ = false;
};

}  // namespace talmo::desk
