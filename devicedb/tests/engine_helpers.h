// Building file sets through the engine's table and cursor in tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "column_index.h"
#include "cursor.h"
#include "table.h"
#include "test_support.h"

namespace talmo::devicedb::testing {

using Value = std::variant<std::int32_t, std::u16string>;
// The type held in value decides the setter in appendRecord: an int such as 5 goes to setInt, a
// u"..." text to setString.
struct Cell {
    std::u16string tag;
    Value value;
};

struct ColumnSpec {
    std::u16string tag;
    char16_t letter;
    int width;
    // Both flags default to false, so {u"TRCK", u'N', 4} gives a column without an index file.
    bool indexed = false;
    bool caseSensitive = false;
};

// The largest std::int32_t, 2147483647, so no 32-bit count can exceed a cap set to it.
inline constexpr std::int32_t kBigCap = 0x7fffffff;

// Appends one record through a fresh cursor, as the database object does.
inline bool appendRecord(PCDeviceTable& table, const std::vector<Cell>& cells, int apply = 0,
                         std::int32_t cap = kBigCap) {
    PCRecordCursor cursor(cap, &table);
    // Records count from 0, so the used count is the index just past the last one: with two
    // records the new one becomes record 2.
    cursor.setIndex(table.getUsedRecordCount());
    cursor.setAllChanged(true);
    for (const auto& cell : cells) {
        const bool ok = std::holds_alternative<std::int32_t>(cell.value)
                            ? cursor.setInt(cell.tag, std::get<std::int32_t>(cell.value))
                            : cursor.setString(cell.tag, std::get<std::u16string>(cell.value));
        // A refused cell ends the append before writeRecord, so no half-filled record is written.
        if (!ok) {
            return false;
        }
    }
    return cursor.writeRecord(apply);
}

// The record has to be read before its mark changes; when read fails, setDeleted isn't called and
// the result is false.
inline bool markDeleted(PCDeviceTable& table, int record, bool deleted, bool save) {
    PCRecordCursor cursor(kBigCap, &table);
    cursor.setIndex(record);
    return cursor.read() && cursor.setDeleted(deleted, save);
}

// Returns null when the set or one of its columns can't be made. The header isn't saved nor the
// indexes loaded here: a test that reopens the set calls saveHeader and loadIndexes first.
inline std::unique_ptr<PCDeviceTable> createTable(
    const ScratchFolder& scratch, const DeviceLimits& limits,
    const std::vector<ColumnSpec>& columns, const std::u16string& name = u"DB",
    const std::u16string& deviceFolder = u"System\\Data") {
    auto table = std::make_unique<PCDeviceTable>(u"Dev0", limits);
    if (!table->create(name, scratch.engine(), deviceFolder, 0)) {
        return nullptr;
    }
    for (const auto& c : columns) {
        // addColumn takes indexed before width, the reverse of ColumnSpec's order, and swapped
        // arguments would still compile.
        if (!table->addColumn(c.tag, c.letter, c.indexed, c.width, 0, 0, c.caseSensitive)) {
            return nullptr;
        }
    }
    return table;
}

inline std::unique_ptr<PCDeviceTable> openTable(
    const ScratchFolder& scratch, const DeviceLimits& limits, const std::u16string& name = u"DB",
    const std::u16string& deviceFolder = u"System\\Data") {
    auto table = std::make_unique<PCDeviceTable>(u"Dev0", limits);
    if (!table->open(name, scratch.engine(), deviceFolder, 0)) {
        return nullptr;
    }
    return table;
}

// A failed read comes back as a marker text, which keeps it apart from a column that is really
// empty.
inline std::u16string text(PCDeviceTable& table, int record, const std::u16string& tag) {
    PCRecordCursor cursor(kBigCap, &table);
    cursor.setIndex(record);
    std::u16string value;
    if (!cursor.read() || !cursor.getString(tag, &value)) {
        return u"<unreadable>";
    }
    return value;
}

inline std::int32_t number(PCDeviceTable& table, int record, const std::u16string& tag) {
    PCRecordCursor cursor(kBigCap, &table);
    cursor.setIndex(record);
    std::int32_t value = 0;
    if (!cursor.read() || !cursor.getInt(tag, &value)) {
        // A column that really holds -999999 would look like a failed read.
        return -999999;
    }
    return value;
}

// The entries of an index file as (deleted, record, key) triples.
struct IndexEntry {
    std::int32_t deleted;
    std::int32_t record;
    // For a text column the checksum of its text, lower-folded unless the column is
    // case-sensitive; for a number column the value itself, so TRCK 2 has key 2.
    std::uint32_t key;
    bool operator==(const IndexEntry&) const = default;
};
inline std::vector<IndexEntry> readIndexFile(const std::string& path) {
    const auto bytes = readFile(path);
    std::vector<IndexEntry> out;
    // Adding to i rather than subtracting from the unsigned size keeps files under 12 bytes from
    // wrapping round. An incomplete last entry is dropped: 13 bytes give one entry, so a test that
    // cares about the exact size must check it separately.
    for (std::size_t i = 0; i + 12 <= bytes.size(); i += 12) {
        out.push_back({loadI32(&bytes[i]), loadI32(&bytes[i + 4]),
                       static_cast<std::uint32_t>(loadI32(&bytes[i + 8]))});
    }
    return out;
}

// A column's index file: the one name it is created with ("DB_TAG.idx"), which every commit
// keeps; no file goes by the other name a former engine gave it ("DB-TAG.idx").
inline std::string indexFile(const ScratchFolder& scratch, const std::string& tag,
                             const std::string& folder = {}) {
    const std::string sub = folder.empty() ? std::string() : folder + "/";
    // EXPECT rather than ASSERT, as ASSERT can't be used in a function that returns a value; the
    // path is still returned after a failure.
    EXPECT_FALSE(std::filesystem::exists(scratch.local(sub + "DB-" + tag + ".idx")))
        << "an index file of " << tag << " under another name";
    return scratch.local(sub + "DB_" + tag + ".idx");
}

}  // namespace talmo::devicedb::testing
