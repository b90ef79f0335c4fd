// Saving a recordset in the public ADO rowset XML format, and compacting a database file.
#pragma once

#include <string>

#include "engine/rowset.h"

namespace talmo::ado::engine {

// Writes the rows of the cursor's view (filter and sort applied, deleted rows left out) with
// their schema to a new file. The file is written under a temporary name and renamed into place,
// so a reader never sees half of it. Refuses an existing file (adErrResourceExists).
void saveXml(Cursor& c, const std::string& nativePath);

// The XML text itself (what saveXml writes).
std::string rowsetXml(Cursor& c);

// Compacts `source` into the new file `dest` (VACUUM INTO a temporary file, then an atomic
// rename). Refuses when `dest` exists or when another connection, of this or another process,
// has `source` open.
void compactDatabase(const std::string& source, const std::string& dest);

// Puts the compacted copy `compacted` in the place of `database`. The copy must pass SQLite's
// integrity check. Under the database's exclusive lock, which no connection of any process may
// hold meanwhile, the old file's WAL and shared memory are folded away, then one rename swaps
// the files. Any failure throws and leaves both files as they were.
void replaceDatabase(const std::string& compacted, const std::string& database);

// The pages on the free list of `database`, which no connection of any process may hold (the
// test compactDatabase makes): 0 means a compaction would give nothing back. Throws when the
// file is held, missing or not a database.
long long freePageCount(const std::string& database);

}  // namespace talmo::ado::engine
