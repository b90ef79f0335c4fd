// The ripper's WMA encoder (type 7): drives the plug-in "WMAConnect.dll", writes each track into
// a temporary file of its own in the user's cache folder, then tags it and moves it to its place
// in the save folder; a stop or a failure deletes it.
#pragma once

#include <string>

#include "encoder.h"
#include "win/base.h"
#include "wma_connect.h"

namespace talmo::ripping {

class CWmaEncoder final : public CEncoder {
  public:
    ~CWmaEncoder() override;
    int Init(const CRipJob& job) override;
    int blockSize() const override { return 1024; }
    int Open(const std::u16string& pathWithoutExtension, int sampleRate, int channels) override;
    int EncodeChunk(const std::int16_t* samples, int count) override;
    int Close(int stopped) override;
    void DeInit() override {}

    const std::u16string& temporaryFile() const { return temporary_; }

  private:
    std::u16string base_;
    std::u16string temporary_;
    std::u16string title_, artist_, album_, genre_, year_, comment_, tagFileId_;
    int track_ = 0;
    HMODULE module_ = nullptr;
    WmaCreateNewCompressionObject create_ = nullptr;
    WmaSetSettings settings_ = nullptr;
    WmaNewDataBlockArrived data_ = nullptr;
    WmaDeleteCompressionObject delete_ = nullptr;
    std::int32_t handle_ = 0;
    bool open_ = false;
};

// The cache folder: the Shell Folders value "cache" when it is a string, else the user's cache
// folder (never a system folder).
std::u16string ripCacheFolder();

// Registers the WMA encoder as type 7.
void registerWmaEncoder();

}  // namespace talmo::ripping
