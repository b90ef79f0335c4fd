// The upkeep of the player's own database: what the provider's storages ask of it.
//
// Every operation takes the engine's lock (kMirrorBookLockName, shared with the suite's
// mass-storage manager), then the provider's mutex, and lets both go on every path; waits are
// bounded (a time-out fails the operation with nothing written and the pending lists kept).
// The set is opened only after an interrupted swap was finished or undone, and created only when
// its files are missing; a rebuild or compaction builds the new set aside and swaps it in.
#pragma once

#include <string>
#include <vector>

namespace talmo::mediabridge {

// Runs once per process, while an outside program is the client: rebuilds a missing or
// unreadable-because-absent set from the player's folders, compacts one with too many deleted
// records.
void firstTimeDatabaseCheck();

// Brings the database up to date with the pending lists (deletions first); each list is emptied
// only once it was applied.
void applyPendingLists();

// When SyncID is "TRUE": adds the music folder's files that have no live record, then writes
// "FALSE" (only when the reconcile ran).
void reconcileWhenAsked();

// The full paths of the live records whose files exist; records whose files vanished are queued
// for deletion. False when the database cannot be read (the listing is then empty).
bool buildStorageListing(std::vector<std::u16string>& listing);

// Whether a file name has a supported extension (".mp3", ".wma", ..., ".aa"; whole entries,
// without regard to case).
bool isSupportedFile(const std::u16string& name);

// More than 58,240 bytes free on the player's drive.
bool hasFreeSpace();

// Compaction of the set, aside and only when there is room for the copy.
bool needsCompactionNow();
bool compactPlayerDatabase();
bool rebuildPlayerDatabase();

// Releases the cached tag servers (the provider's destruction).
void releaseTagServers();

}  // namespace talmo::mediabridge
