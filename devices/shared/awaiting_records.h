// The list of songs awaiting their records, beside the player's database ("<DB folder>.added"):
// a song on the player named there gets its record at the next read of the player by any of the
// programs (the media bridge's listing and sends, the windows' read), and a song named there
// whose file is gone is dropped from it. A send notes its song there before it takes its name; a
// removal notes its song there before the commit that drops its record, and drops the note once
// the song's file is gone on the disk: a kill or a cut between the two leaves a song whose record
// is given back by whichever program reads the player first, never one that no program lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talmo::devices {

// The list's first line, in every program that writes it.
inline constexpr std::string_view kAwaitingRecordsHeader = "talmo added files 1\n";

// The list of the database kept in `databaseFolder` (the set's folder, with or without its
// trailing backslash).
std::u16string awaitingRecordsList(const std::u16string& databaseFolder);

// Appends `paths` (relative to the player's root, as "Music\a.mp3") to the list, made where none
// stands, and forces it. The caller holds the lock every writer of the player's database shares.
// False with the last error set when the list could not be written. A damaged list takes no
// entry and is left as it is (true): the media bridge's next listing sets it aside and records
// every song of the music folder instead.
bool noteAwaitingRecords(const std::u16string& list, const std::vector<std::string>& paths);

// The entries of the list (paths relative to the player's root), a last line cut short left
// out. False when the list is missing, cannot be read, or is no list any program wrote.
bool readAwaitingRecords(const std::u16string& list, std::vector<std::string>& paths);

// Drops one entry of each of `paths` from the list (their files are gone), unforced: a cut that
// keeps the entries has the next read drop them, their files being gone. The caller holds the
// lock every writer of the player's database shares.
void unnoteAwaitingRecords(const std::u16string& list, const std::vector<std::string>& paths);

}  // namespace talmo::devices
