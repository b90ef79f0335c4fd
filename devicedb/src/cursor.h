// A cache of one record of the data file: reads it, answers its values, stages new values,
// appends a new record and rewrites a record in place to mark it deleted or live.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicedb/mirrorbook.h"
#include "table.h"

namespace talmo::devicedb {

// The changed flag of each column of a cursor, by tag in UTF-16 order. The table's sorted tag
// list is shared, so that a fresh cursor per record copies no tags.
class ChangedColumns {
  public:
    void reset(std::shared_ptr<const PCDeviceTable::SortedTags> tags);
    void setAll(bool changed);
    // `position` is the column's position, a hint that spares the search by tag.
    void set(const std::u16string& tag, int position);
    void list(std::vector<std::u16string>* out) const;

  private:
    std::shared_ptr<const PCDeviceTable::SortedTags> tags_;
    std::vector<char> flags_;
    std::map<std::u16string, bool> extra_;  // tags set that the list did not hold
};

class PCRecordCursor final : public PCMirrorBookRecord {
  public:
    PCRecordCursor(std::int32_t sizeCap, IPCDeviceTable* table);
    virtual ~PCRecordCursor();

    IPCDeviceTable* getTable() override;
    bool isDeleted(bool* deleted) override;
    bool setDeleted(bool deleted, bool save) override;
    bool getInt(const std::u16string& tag, std::int32_t* value) override;
    bool getString(const std::u16string& tag, std::u16string* value) override;
    bool setInt(const std::u16string& tag, std::int32_t value) override;
    bool setString(const std::u16string& tag, const std::u16string& value) override;
    bool writeTo(StreamFile* file) override;
    bool writeRecord(int apply) override;
    bool getIndex(std::int32_t* record) override;

    int release();
    void attach(IPCDeviceTable* table);
    // Loads the current record from the data file.
    bool read();
    // Loads the current record from an image of the whole data file.
    bool readFrom(const DataImage& image);
    bool setIndex(std::int32_t record);
    void setAllChanged(bool changed);
    void getChangedColumns(std::vector<std::u16string>* out) const;
    // Marks the cursor's record as the new one begun by addRecord: counted only once written.
    void beginNewRecord() { newRecord_ = true; }

  private:
    enum class Staged : std::int32_t { Nothing = 0, Text = 1, Number = 2 };

    bool capReached();
    bool hasTable();
    bool ensureStaging();
    // The bytes of the column's value in the current record, bounds-checked.
    bool valueBytes(const std::u16string& tag, const DeviceColumnInfo** info,
                    const std::uint8_t** bytes, int* length);
    bool loadBytes(const std::uint8_t* bytes, std::size_t n);
    // getString and getInt, also telling the column found (set whenever the column is mapped).
    bool readText(const std::u16string& tag, const DeviceColumnInfo*& info, std::u16string* value);
    bool readNumber(const std::u16string& tag, const DeviceColumnInfo*& info, std::int32_t* value);

    std::vector<std::u16string> stagedText_;
    std::vector<std::int32_t> stagedNumber_;
    std::vector<Staged> stagedKind_;
    std::vector<std::uint8_t> buffer_;
    bool loaded_ = false;  // the buffer holds the current record as read or written
    IPCDeviceTable* table_ = nullptr;
    std::int32_t record_ = 0;
    ChangedColumns changed_;
    std::int32_t sizeCap_ = 0;
    bool newRecord_ = false;
};

}  // namespace talmo::devicedb
