// The block of embedded records that some Windows Media files carry after their media data,
// framed by "<VELKAN TAG>" and "</VELKAN TAG>": it is only read, and each record's data is
// copied into a file of a folder of the caller's, so that the pictures among them can be shown.
//
// Every length and count comes from the file and is checked against the file and the block
// before anything is read or allocated. Callers give a private folder (createTrailerFolder) and
// remove it when done: the record files are named thub0.tmp, thub1.tmp, ... inside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talmo::songinfo {

class CTrailerTagBlock {
  public:
    static constexpr std::uint32_t kRecordHeaderSize = 284;
    static constexpr std::uint32_t kBlockHeaderSize = 268;

    struct BlockHeader {
        std::uint32_t length = 0;
        std::uint32_t recordCount = 0;
        std::array<std::uint8_t, 256> reserved{};
        std::uint32_t version = 1;
    };
    struct Record {
        std::uint32_t reserved1 = 0;
        std::uint32_t kind = 0;  // 0 to 3: a picture
        std::uint32_t dataSize = 0;
        std::uint32_t reserved2 = 0;
        std::u16string file;  // where its data was copied (the record's own text is not kept)
        std::array<std::uint8_t, 12> reserved3{};
    };

    // The folder for the record files; a trailing backslash is dropped.
    explicit CTrailerTagBlock(std::u16string folder);

    // 1 when the file ends with a block and its records were extracted (also when a damaged
    // record ended the extraction: the records before it stay); 0 otherwise, with no records.
    int Open(const std::u16string& path);
    int HasPictures() const;
    // Appends the list positions of the picture records; answers how many it appended.
    int GetPictureRecords(std::vector<std::uint32_t>& positions) const;
    // The record's file; none for a position beyond the list.
    std::optional<std::u16string> GetRecordFile(std::size_t position) const;

    const BlockHeader& header() const { return header_; }
    const std::vector<Record>& records() const { return records_; }

  private:
    std::u16string folder_;
    BlockHeader header_;
    std::vector<Record> records_;
};

// A new private folder (0700) under `cacheFolder` for one page's record files; empty when it
// cannot be made. Removed by the caller with talmo::fs::removeTree.
std::u16string createTrailerFolder(const std::u16string& cacheFolder);

// A page's record folder for as long as the page lives: made under the cache folder at
// construction, removed with everything in it at destruction.
class CTrailerFolder {
  public:
    explicit CTrailerFolder(const std::u16string& cacheFolder)
        : path_(createTrailerFolder(cacheFolder)) {}
    ~CTrailerFolder();
    CTrailerFolder(const CTrailerFolder&) = delete;
    CTrailerFolder& operator=(const CTrailerFolder&) = delete;
    // Empty when the folder could not be made (the page then shows no trailer pictures).
    const std::u16string& path() const { return path_; }

  private:
    std::u16string path_;
};

}  // namespace talmo::songinfo
