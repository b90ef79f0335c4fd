// libFuzzer target over the reader of the player's database file set.
//
// Input: one byte for the record capacity N (0..47), one for the column capacity C (0..11), then
// the header file (headerSize(N, C) bytes, zero-padded when the input is shorter), then the data
// file. The index files start empty, so every open rebuilds them from the data file. After an
// open every record is read, each value asked for, the file-name index searched, one record
// marked and one appended.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "column_index.h"
#include "cursor.h"
#include "format.h"
#include "table.h"
#include "win/drives.h"

using namespace talmo::devicedb;

namespace {

std::filesystem::path gFolder;

void writeBytes(const std::filesystem::path& p, const std::uint8_t* data, std::size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void exercise(PCDeviceTable& table) {
    std::vector<std::u16string> tags;
    table.getColumnTags(&tags);
    const int used = table.getUsedRecordCount();
    PCRecordCursor cursor(0x7fffffff, &table);
    for (int r = 0; r < used; ++r) {
        cursor.setIndex(r);
        if (!cursor.read()) {
            continue;
        }
        bool deleted = false;
        cursor.isDeleted(&deleted);
        for (const auto& tag : tags) {
            std::u16string text;
            std::int32_t number = 0;
            cursor.getString(tag, &text);
            cursor.getInt(tag, &number);
            int offset = 0;
            int length = 0;
            table.getValueOffset(tag, r, &offset);
            table.getValueLength(tag, r, &length);
        }
    }
    for (int r = table.findFirstByFileName(u"a.mp3"); r != -1; r = table.findNextByFileName()) {
    }
    if (used > 0) {
        cursor.setIndex(used - 1);
        if (cursor.read()) {
            cursor.setDeleted(true, true);
        }
    }
    PCRecordCursor fresh(0x7fffffff, &table);
    fresh.setIndex(table.getUsedRecordCount());
    fresh.setAllChanged(true);
    for (const auto& tag : tags) {
        fresh.setString(tag, u"fuzz");
        fresh.setInt(tag, 7);
    }
    fresh.writeRecord(1);
    table.loadIndexes(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gFolder = std::filesystem::temp_directory_path() /
              ("talmo-devicedb-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(gFolder / "db");
    setenv("TALMO_DRIVES", ("F=" + gFolder.string() + ":fixed").c_str(), 1);
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    talmo::fs::refreshDrives();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const DeviceLimits limits{data[0] % 48, 0x7fffffff, data[1] % 12};
    const auto hs = static_cast<std::size_t>(headerSize(limits.maxRecords, limits.columnSlots));
    std::vector<std::uint8_t> header(hs, 0);
    const std::size_t take = std::min(hs, size - 2);
    std::copy(data + 2, data + 2 + take, header.begin());
    const std::uint8_t* rest = data + 2 + take;
    const std::size_t restSize = size - 2 - take;

    // Index files and data files of earlier inputs go; the folder stays.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(gFolder / "db", ec)) {
        std::filesystem::remove(entry.path(), ec);
    }
    writeBytes(gFolder / "db" / "DB.hdr", header.data(), header.size());
    // The data file under the name the header gives, when it is a plain one.
    PathField dataPath;
    for (int i = 0; i < kPathUnits && 8 + 2 * i + 1 < static_cast<int>(header.size()); ++i) {
        dataPath.units[i] = static_cast<char16_t>(loadU16(&header[8 + 2 * i]));
    }
    const std::u16string leaf = leafName(dataPath.text());
    std::string name = "DB.dat";
    if (isPlainFileName(leaf) && leaf.size() < 64) {
        name.clear();
        for (char16_t u : leaf) {
            name.push_back(u < 0x80 ? static_cast<char>(u) : '_');
        }
    }
    writeBytes(gFolder / "db" / name, rest, restSize);

    PCDeviceTable table(u"Dev0", limits);
    if (table.open(u"DB", u"F:\\db", u"db", 0)) {
        exercise(table);
    }
    int used = 0;
    int deleted = 0;
    table.readHeaderCounts(u"DB", u"db", u"F:\\db", 0, &used, &deleted);
    return 0;
}
