// The drive database: a record per drive model in the registry, found by the drive's INQUIRY
// identification, with flag words, speed lists and a code text.
#pragma once

#include <cstdint>
#include <string>

#include "drive_flags.h"

namespace talmo::burn {

class I_CDR4DriveDB {
  public:
    virtual ~I_CDR4DriveDB() = default;
    virtual int IsInRegistry() = 0;
    virtual std::int32_t GetList1Count() = 0;
    virtual int GetList1Entry(std::uint32_t index, std::uint32_t nameSize, char* name,
                              std::uint32_t* first, std::uint32_t* second,
                              std::uint32_t* third) = 0;
    virtual std::int32_t GetList2Count() = 0;
    virtual std::int32_t GetList3Count() = 0;
    virtual int GetList2Entry(std::uint32_t index, std::uint32_t nameSize, char* name,
                              std::uint32_t* first, std::uint32_t* second,
                              std::uint32_t* third) = 0;
    virtual int GetList3Entry(std::uint32_t index, std::uint32_t nameSize, char* name,
                              std::uint32_t* first, std::uint32_t* second,
                              std::uint32_t* third) = 0;
    virtual int GetReservedValue() = 0;
    virtual void GetEmptyText(std::uint32_t value, char* out) = 0;
    virtual std::int32_t GetCodeCount() = 0;
    virtual int GetCode(std::uint32_t a, std::uint32_t b, void* c) = 0;
    virtual int HasFlag(std::uint32_t key) = 0;
    virtual std::uint32_t GetFlag(std::uint32_t key) = 0;
};

// The registry key under HKEY_LOCAL_MACHINE.
inline constexpr char16_t kDriveDbKey[] = u"SOFTWARE\\Dravel Technology\\KVRT\\DriveDB";
inline constexpr std::size_t kDriveRecordSize = 912;

class Cdr4DriveDBRegistry final : public I_CDR4DriveDB {
  public:
    // identification: vendor, product and revision as INQUIRY gives them (28 characters).
    explicit Cdr4DriveDBRegistry(const std::string& identification);

    int IsInRegistry() override { return found_ ? 1 : 0; }
    std::int32_t GetList1Count() override { return ListCount(28); }
    int GetList1Entry(std::uint32_t index, std::uint32_t nameSize, char* name, std::uint32_t* first,
                      std::uint32_t* second, std::uint32_t* third) override {
        return ListEntry(28, index, nameSize, name, first, second, third);
    }
    std::int32_t GetList2Count() override { return ListCount(256); }
    std::int32_t GetList3Count() override { return ListCount(484); }
    int GetList2Entry(std::uint32_t index, std::uint32_t nameSize, char* name, std::uint32_t* first,
                      std::uint32_t* second, std::uint32_t* third) override {
        return ListEntry(256, index, nameSize, name, first, second, third);
    }
    int GetList3Entry(std::uint32_t index, std::uint32_t nameSize, char* name, std::uint32_t* first,
                      std::uint32_t* second, std::uint32_t* third) override {
        return ListEntry(484, index, nameSize, name, first, second, third);
    }
    int GetReservedValue() override { return 1; }
    void GetEmptyText(std::uint32_t, char* out) override {
        if (out) *out = 0;
    }
    std::int32_t GetCodeCount() override;
    int GetCode(std::uint32_t, std::uint32_t, void*) override { return 0; }
    int HasFlag(std::uint32_t key) override;
    std::uint32_t GetFlag(std::uint32_t key) override;

    const std::string& Revision() const { return revision_; }

  private:
    std::uint32_t Word(std::size_t offset) const;
    // Counts in a stored record are outside input: at most the 8 the layout holds.
    std::uint32_t Count(std::size_t offset) const;
    std::int32_t ListCount(std::size_t countOffset) const;
    int ListEntry(std::size_t countOffset, std::uint32_t index, std::uint32_t nameSize, char* name,
                  std::uint32_t* first, std::uint32_t* second, std::uint32_t* third) const;

    std::uint8_t record_[kDriveRecordSize] = {};
    bool found_ = false;
    std::string revision_;
};

// Copies the whole text when it fits in size bytes with its end, else size - 1 characters and
// an end; a size of 0 copies nothing.
void CopyBounded(char* destination, const char* source, std::size_t size);

}  // namespace talmo::burn
