// The per-model settings of the player's database, read through the shared settings accessor
// below the device key: capacities under "DB", one key per column under "DB\Columns".
#pragma once

#include <cstdint>
#include <string>

#include "common/registry_utils.h"
#include "table.h"

namespace talmo::devicedb {

// The device key name to read: empty means "Dev0".
std::u16string deviceKeyName(const std::u16string& deviceKey);

// The five readers. Each reads the registry afresh.
bool getMaxDatabaseRecords(PCRegistryUtils& reg, const std::u16string& deviceKey,
                           std::int32_t* capacity);
bool getMaxCacheMemory(PCRegistryUtils& reg, const std::u16string& deviceKey,
                       std::int32_t* sizeCap);
bool getColumnKeyCount(PCRegistryUtils& reg, const std::u16string& deviceKey, std::int32_t* count);
// Reads ColumnIndexed, ColumnWidth and ColumnType in this order, stopping at the first missing
// one (the results of the values read before it are already written).
bool getColumnSettings(PCRegistryUtils& reg, const std::u16string& deviceKey,
                       const std::u16string& tag, std::u16string* type, bool* indexed,
                       std::int32_t* width);
// Appends the tags in SerNum order: "TIT2;TPE1;TALB".
bool getColumnList(PCRegistryUtils& reg, const std::u16string& deviceKey, std::u16string* list);

// N, the size cap and C of a device key; a missing value counts as 0.
DeviceLimits readDeviceLimits(const std::u16string& deviceKey);

// The clean mark of the set whose header is `headerPath` (PC-side), kept in the registry below
// "Plugins\MirrorBook\CleanSets" of the components' root, so that nothing is added to the
// player's disk. Drop is true when no mark is left.
bool readCleanMark(const std::u16string& headerPath, std::string* text);
bool storeCleanMark(const std::u16string& headerPath, const std::string& text);
bool dropCleanMark(const std::u16string& headerPath);

// The undo record of a commit that changes the set's data file, kept beside the clean marks (below
// "Plugins\MirrorBook\UndoRecords") while the commit runs: on the computer, not on the player.
bool readUndoRecord(const std::u16string& headerPath, std::string* text);
bool storeUndoRecord(const std::u16string& headerPath, const std::string& text);
bool dropUndoRecord(const std::u16string& headerPath);

}  // namespace talmo::devicedb
