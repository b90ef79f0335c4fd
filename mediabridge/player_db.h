// The upkeep of the player's own database: what the provider's storages ask of it.
//
// Every operation takes the engine's lock (kMirrorBookLockName, shared with the suite's
// mass-storage manager), then the provider's mutex, and lets both go on every path; waits are
// bounded (a time-out fails the operation with nothing written and the pending lists kept).
// The set is opened only after an interrupted swap was finished or undone. While an outside
// program is the client, a set that is missing or does not open is built anew from the player's
// folders (a damaged one is kept beside it as "<DB folder>.damaged"); for the suite only a
// missing set is made, empty. A rebuild or compaction builds the new set aside and swaps it in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/file.h"
#include "win/volume_guard.h"

// A write refused while the player's volume must be checked (the value Windows gives
// ERROR_DISK_CORRUPT).
#ifndef ERROR_DISK_CORRUPT
#define ERROR_DISK_CORRUPT 1393L
#endif

// A song refused because the player's database has no room for its record (the value Windows
// gives ERROR_DATABASE_FULL).
#ifndef ERROR_DATABASE_FULL
#define ERROR_DATABASE_FULL 4314L
#endif

namespace talmo::mediabridge {

// Runs once per process, while an outside program is the client: rebuilds a missing or damaged
// set from the player's folders, compacts one with too many deleted records.
void firstTimeDatabaseCheck();

// Brings the database up to date with the pending lists (deletions first) and with the files
// noted on the player (noteAddedFile) that are in place; each is dropped only once applied.
// False (the last error set) when something waited and the database could not take it: the set
// would not open, or a write failed. Waiting for room on a nearly full player is no failure.
// `removingNow` names a song whose file is still there and about to be removed, noted first
// (noteAddedFile): its record is marked all the same and its note kept, so that the file goes
// only once its record's removal is on the disk, and a cut before it goes has the next listing
// record it again. The caller drops the note once the file is gone (forgetNotedFile).
bool applyPendingLists(const std::u16string& removingNow = {});

// Drops a path from the list of songs awaiting their records (its file is gone). False (last
// error set) when the list could not be written.
bool forgetNotedFile(const std::u16string& path);

// A new file is written under its name and this suffix, then renamed into place.
inline constexpr const char16_t* kAsideSuffix = u".new";

// Notes a song about to take its name on the player, in the list beside the player's database
// ("<DB folder>.added"), so that its record is made at the next listing of any process even when
// this one ends first. Forced to the disk, unless `force` is false: the caller then flushes the
// volume before the song takes its name. False (last error set) when it could not be noted; a
// list the player answers an input/output error for is left where it is, never taken for damaged.
bool noteAddedFile(const std::u16string& path, bool force = true);

// Whether the player's volume must be checked before it takes a write: its database folder holds
// a second name of one of its files' clusters (left by an unplug inside a rename), or this
// connection found it damaged (a read of the player's files failed, or the kernel's driver set
// the volume read-only since it was mounted to write). Until the volume is checked and repaired,
// nothing is sent to the player or removed from it, and its database is only read
// (ERROR_DISK_CORRUPT). The first call of a connection reads the player's files whole.
bool playerVolumeNeedsCheck();
// What refuses a command's writes to the player now: ERROR_DISK_CORRUPT where its volume must be
// checked (as above), ERROR_READ_FAULT where the read of its files failed without showing damage
// (the command refused tells it, and the next one reads again), 0 where it takes writes.
DWORD playerVolumeRefusal();
// The connection's read of the player's files (see readPlayerVolumeWhole), made now when it was
// not made yet: the database's open that follows takes the set's files from it rather than
// reading them from the player again.
void readPlayerVolumeFirst();
// A read of one of the player's files failed: the volume must be checked from now on (until the
// next connection).
void markPlayerVolumeDamaged();
// The read the file layer's guard runs before the player's first write of a connection: the
// database's files and those beside it whole, a second name of the set looked for, every file a
// send's note names whole. Damaged when it found damage, Failed when a read failed.
talmo::fs::VolumeRead readPlayerVolumeWhole();

// The player's database folder as a full path without its last "\\" (the lists beside it are
// named after it); false when the player or the node's settings are unknown.
bool playerDatabaseFolder(std::u16string& folder);

// A path a list on the player may name: below the player's root, no drive, no way up out of its
// folders.
bool plainRelativePath(std::u16string_view path);

// When SyncID is "TRUE": adds the music folder's files that have no live record, then writes
// "FALSE" (only when the reconcile ran). False (the last error set) when it was asked and the
// database could not be opened or saved.
bool reconcileWhenAsked();

// The full paths of the live records whose files exist; records whose files vanished are marked
// deleted (queued instead while the player is nearly full). False (the last error set) when the
// database cannot be read (the listing is then empty) or the marks could not be saved.
bool buildStorageListing(std::vector<std::u16string>& listing);

// The list of songs awaiting their records as it was written aside ("<list>.new") and left there
// by a power cut before its rename: removed, unless it is a second name of the list itself.
void removeNotedListLeftAside();

// Whether a file name has a supported extension (".mp3", ".wma", ..., ".aa"; whole entries,
// without regard to case).
bool isSupportedFile(const std::u16string& name);

// More than 58,240 bytes free on the player's drive.
bool hasFreeSpace();

// Compaction of the set, aside and only when there is room for the copy.
bool needsCompactionNow();
bool compactPlayerDatabase();
bool rebuildPlayerDatabase();

// A closed audiobook gets its record at once: the new record first, then the old one marked.
// False when the record could not be written (the caller queues the path).
bool addAudiobookNow(const std::u16string& path);
// Marks the live record of a path deleted at once; true when it was marked or has none.
bool markDeletedNow(const std::u16string& path);

// The song fields a record of the path holds, as texts, in the order they are read: file name,
// title, artist, album, genre, duration, track, playback position, bookmark, codec, product id,
// file size. Each comes with its place in that list (0-11); a field that cannot be read is left
// out. False when the path has no live record or the set cannot be read.
bool readSongFields(const std::u16string& path, std::vector<std::pair<int, std::u16string>>& out);

// Copy-on-write of a song's playback position or bookmark: a new record with the change is
// written first, then the old one is marked. False, nothing changed, when the player is nearly
// full, the path has no live record or the set cannot take one more record.
bool updatePlaybackPosition(const std::u16string& path, std::int32_t position);
bool updateBookmark(const std::u16string& path, const std::u16string& bookmark);

// Room in the player's database for the record of a song about to be sent: false when the set
// is full, counting the songs sent and still awaiting their records (records of removed songs
// are freed by a compaction first). Read once and kept until the set changes; each song that
// took room settles it, as awaiting its record or as not sent.
bool takeRecordRoom();
void settleRecordRoom(bool awaitsRecord);
// The set changed (records made, compacted): the room is read again at the next send.
void forgetRecordRoom();

// Releases the cached tag servers (the provider's destruction).
void releaseTagServers();

}  // namespace talmo::mediabridge
