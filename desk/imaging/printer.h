// The output end of a conversion: owns the output file and the chain of stages, and takes the
// bitmap's three parts in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_util.h"
#include "stream_write.h"

namespace talmo::desk {

class Printer {
  public:
    Printer() = default;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    // Gives up an unfinished output: a file it replaced stays as it was.
    virtual ~Printer();

    // Chooses the chain from the source's depth to `bits` bits of `levels` greys (none: 6), then
    // creates the output file (2). 0 when ready for the three writes.
    virtual int Print(const CDib& source, const std::u16string& outputPath, std::uint32_t bits,
                      std::uint32_t levels);
    // Closes the output file and frees the chain. True when everything written reached the file,
    // which only then takes the old one's place; otherwise the old file stays as it was and a
    // new one is removed.
    virtual bool Finish();
    virtual void WriteFileHeader(const std::uint8_t* header, std::size_t size) = 0;
    virtual void WriteInfo(const std::uint8_t* info, std::size_t size) = 0;
    virtual void WritePixels(const std::uint8_t* pixels, std::size_t size) = 0;

  protected:
    std::unique_ptr<StreamWrite> chain_;
    std::unique_ptr<FileUtil> output_;
};

// The raw raster of the last stage.
class PrinterBinary : public Printer {
  public:
    void WriteFileHeader(const std::uint8_t* header, std::size_t size) override;
    void WriteInfo(const std::uint8_t* info, std::size_t size) override;
    void WritePixels(const std::uint8_t* pixels, std::size_t size) override;
};

}  // namespace talmo::desk
