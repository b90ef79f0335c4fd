// The caller's description of a session for the session-at-once and raw writers: track index
// entries in address order, a session end entry at the lead-out, the session's format and its
// CD-TEXT packs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace talmo::burn {

enum : std::uint8_t {
    QSHEET_UPC = 0,
    QSHEET_MCN = 1,  // a second code entry
    QSHEET_INDEX = 2,
    QSHEET_SESSION_END = 3,
};

struct QSheetEntry {
    std::uint8_t entryType = QSHEET_INDEX;
    std::uint8_t dataType = 1;  // 1 audio, 2 mode 1, 4 mode 2 form 1, 5 mode 2 form 2
    std::uint8_t track = 1;
    std::uint8_t flags = 0;  // the caller's own (copy, pre-emphasis); the writers do not read it
    std::uint8_t index = 1;
    std::uint8_t reserved[3] = {};
    std::int32_t start = 0;
    char code[16] = {};  // UPC or ISRC text; the writers do not read it
};

// The CD-TEXT block: host-order length (packs + 2), two reserved bytes, 18-byte packs.
inline constexpr std::uint32_t kCdTextBlock = 8196;

class CdrQSheet {
  public:
    virtual ~CdrQSheet() = default;
    // None past the end.
    virtual const QSheetEntry* GetEntry(int index) = 0;
    // Nonzero: leave the session open for another one.
    virtual int GetOpenState() = 0;
    // 00h CD-DA or CD-ROM, 10h CD-I, 20h CD-ROM XA.
    virtual int GetSessionType() = 0;
    virtual int GetEntryCount() = 0;
    virtual void AddEntry(const QSheetEntry& entry) = 0;
    virtual void SetCDTEXT(const std::uint8_t* packs, std::uint32_t bytes) = 0;
    virtual void GetCDTEXT(std::uint8_t* block8196) = 0;
};

// A sheet held in memory.
class QSheet final : public CdrQSheet {
  public:
    QSheet(int open = 0, int sessionType = 0) : open_(open), sessionType_(sessionType) {}
    const QSheetEntry* GetEntry(int index) override {
        return index >= 0 && static_cast<std::size_t>(index) < entries_.size() ? &entries_[index]
                                                                               : nullptr;
    }
    int GetOpenState() override { return open_; }
    int GetSessionType() override { return sessionType_; }
    int GetEntryCount() override { return static_cast<int>(entries_.size()); }
    void AddEntry(const QSheetEntry& entry) override { entries_.push_back(entry); }
    // Kept whole: packs past one block are not cut here but refused by the writer.
    void SetCDTEXT(const std::uint8_t* packs, std::uint32_t bytes) override {
        cdtext_.assign(packs, packs + bytes);
    }
    // The block's length tells the packs' true size (at most FFFFh), so a writer sees that more
    // was asked for than the block holds.
    void GetCDTEXT(std::uint8_t* block) override {
        std::memset(block, 0, kCdTextBlock);
        if (cdtext_.empty()) return;
        const auto length =
            static_cast<std::uint16_t>(std::min<std::size_t>(cdtext_.size() + 2, 0xFFFF));
        std::memcpy(block, &length, 2);
        std::memcpy(block + 4, cdtext_.data(),
                    std::min<std::size_t>(cdtext_.size(), kCdTextBlock - 4));
    }
    // Convenience for callers: a track index or session end entry.
    void Add(std::uint8_t type, std::uint8_t dataType, std::uint8_t track, std::uint8_t index,
             std::int32_t start) {
        QSheetEntry e;
        e.entryType = type;
        e.dataType = dataType;
        e.track = track;
        e.index = index;
        e.start = start;
        entries_.push_back(e);
    }

  private:
    std::vector<QSheetEntry> entries_;
    std::vector<std::uint8_t> cdtext_;
    int open_, sessionType_;
};

}  // namespace talmo::burn
