// Replacing a file on the player (or the computer) without a moment in which neither the old nor
// the new file is whole: the copy is written beside the target in the same folder, forced to the
// disk and renamed over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/file.h"

namespace talmo::devices {

// Copies `source` over `target` (created when missing). False, with the target as it was, when
// the source cannot be read or the copy cannot be written whole.
bool copyFileReplacing(const std::u16string& source, const std::u16string& target);

// Creates every missing folder of the path's folder part, from the drive down.
bool createFoldersOf(const std::u16string& path);

// Writes `text` as the whole of `target` (its folders made when missing) in the same way: beside
// it as `<target>.new`, forced, renamed over it. False, with the target as it was, on a failure.
bool writeFileReplacing(const std::u16string& target, std::string_view text);

// The text of one line of a list kept on the player, with "\", tab and line ends escaped, so that
// a file name holding them (legal on the player's disk) stays one line; and back, false for an
// escape the form does not have.
std::string escapeListText(std::string_view text);
bool unescapeListText(std::string_view text, std::string& out);

// The lists beside the player's database that a run rewrites and appends to while it goes on
// (the notes of sends, the songs awaiting their records, the waiting copies) hold their place on
// the disk: the text is followed by NUL bytes up to the file's size, and neither an append nor a
// shorter rewrite changes that size. On FAT a file's size and its chain of clusters reach the
// disk in separate writes, in any order a power cut picks: a list grown or cut while a run writes
// it leaves a file past its chain or on freed clusters, which the kernel then takes for a damaged
// volume. A list that needs more room grows in large steps, ahead of its need, in a forced step
// of its own. Readers take a list's text without its NULs, so that a list of an earlier version
// (no padding) reads as it always did, and so does a padded one appended to by one.
inline constexpr std::uint64_t kListRoom = 32u << 10;

// The text of a list as read from its file: every byte but the NULs of its padding.
std::string listTextOf(std::string_view bytes);

// `text` with the padding of a fresh list: NULs up to a whole number of kListRoom with room to
// spare (a quarter of kListRoom at least).
std::string paddedListText(std::string_view text);

// Takes the clusters of the first `bytes` of the file open at `h` (for writing) ahead of its
// size and forces them, alone: on FAT the size that follows then never reaches the disk before
// its chain, and no data goes into clusters a cut may find free. True, nothing done, on a volume
// that cannot take clusters ahead (it allocates them with the size). False with the last error
// set when the allocation or the force fails.
bool reserveClusters(HANDLE h, std::uint64_t bytes);

// Writes `text` as the list open at `h` (for reading and writing), in place: NULs over what is
// left of the earlier text, the file's size unchanged; a file without room enough grows first
// (zeros, forced alone). `append`: `text` goes at the end of the list's text instead, after a
// line end when the last line was cut short. Forced (fsync) when asked. False with the last error
// set. `known`, when given: the file's bytes as the caller knows them (read here instead when
// empty or not as long as the file), left as the file's bytes after the write (empty when it
// failed: not known then).
bool writeListInPlace(HANDLE h, std::string_view text, bool append, bool force,
                      std::string* known = nullptr);

}  // namespace talmo::devices
