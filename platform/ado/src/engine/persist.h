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

}  // namespace talmo::ado::engine
