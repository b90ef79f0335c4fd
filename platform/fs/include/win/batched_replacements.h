// Whether the calling thread runs a batch of replacements (talmo::fs::ReplacementBatch in
// "win/file.h"), for a writer that puts its own replacement in place and tells its failure only
// where no batch of the thread's owner does so (an inner batch's Flush would put the owner's
// waiting files in place too, and tell their failures to the wrong writer).
#pragma once

#include "win/base.h"

namespace talmo::fs {

TALMO_API bool replacementsBatched();

}  // namespace talmo::fs
