// Room on a volume taken ahead of what needs it: a file's clusters before its size, a folder's
// entries before the names that will take them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace talmo::fs {

// Takes the clusters of the file's first `bytes` ahead of its size, which stays as it is
// (fallocate keeping the size): on FAT a file's size and its chain reach the disk in separate
// writes, in any order a power cut picks, so the chain is made and forced in a step of its own
// and the writes that follow change the size alone. TRUE when the file already has them; FALSE
// (last error set) where the volume cannot take clusters ahead.
TALMO_API BOOL reserveFileSpace(HANDLE file, std::uint64_t bytes);

// Where the file's first `bytes` need clusters it does not have, makes it that long (zeros past
// its old end) and forces the whole file (its entry, the volume's table and the disk's cache)
// before it returns: on FAT a growth's size and its chain reach the disk in any order within one
// flush, so the growth goes in a step of its own and what is later written into that space
// changes no cluster. A growth within the clusters the file has is left to what is written next
// (its size alone changes then), and so is any growth on a volume whose server takes no growth
// by size. TRUE when nothing was needed; FALSE (last error set) when the growth or its force
// fails.
TALMO_API BOOL growFileForced(HANDLE file, std::uint64_t bytes);

// The notes of growths: what lets a reader end a file's chain at its size only where a growth of
// this program's own may have been cut (see endChainAtSize: a cut frees whatever the chain runs
// into, a file another writer made since included, so it is never made on a guess).
//
// The note is one file (`note`, a Windows-form path) of kGrowthNoteBytes, made once and never
// grown, cut or removed afterwards: every note is a rewrite of one slot of it in place, which on
// FAT allocates and frees nothing and changes neither its size nor its chain, so no cut inside a
// note can leave the note itself running onto another file's clusters (a list that grows could;
// removing or cutting a file frees its chain to its end). Each slot is one sector, written whole
// in one write: a cut inside a note's write leaves that slot old or new, never another's. A slot
// names the file grown (by its path from the note's folder), its size before the growth and the
// size it grows to, the volume's free units and the time when it was noted. The slots are claimed
// under a lock of the note file every process takes.
inline constexpr std::uint64_t kGrowthNoteSlotBytes = 512;
inline constexpr std::uint64_t kGrowthNoteBytes = 8 * kGrowthNoteSlotBytes;

struct NotedGrowth {
    std::u16string file;  // Windows-form path, on the note's drive
    std::uint64_t from = 0, to = 0;
    std::uint64_t freeUnits = 0;  // the volume's free units before the growth
    std::int64_t notedAt = 0;     // seconds since 1970
    unsigned slot = 0;
    std::string text;  // the slot's line as read
};

// The note of the growths of a database set kept in `folder` (a Windows-form path): beside the
// folder, named after it ("<folder>.growth"), so that every reader of the player reads it with the
// set's other files. A set made anew beside the live one ("<folder>.new") notes in the live one's,
// which is where every reader looks.
TALMO_API std::u16string growthNoteOf(std::u16string_view folder);
// As growFileForced, and where the growth needs clusters on the kernel's FAT: first notes it in
// `note` (made when missing), forced, so that a cut anywhere in the growth leaves the note on the
// disk. The note stays until settleGrowthNote. FALSE (last error set), nothing grown, when the
// note cannot be made or forced.
TALMO_API BOOL growFileNoted(HANDLE file, std::uint64_t bytes, std::u16string_view note);
// The growth of the file open at `file` this process noted in `note`, settled: called once what
// follows the growth is on the disk. Its slot is emptied in place, not forced (a note left by a cut
// of this write names a growth whose chain already ends at its size: its cut frees nothing).
// Nothing is done when this process noted no growth of it. FALSE (last error set) when the slot
// could not be written.
TALMO_API BOOL settleGrowthNote(std::u16string_view note, HANDLE file);
// The growths `note` holds; none when it is not there. A slot that does not read as a note
// (outside input) is none. FALSE (last error set) when the note could not be read.
TALMO_API BOOL readGrowthNotes(std::u16string_view note, std::vector<NotedGrowth>& out);
// Empties the slot of `growth` (as readGrowthNotes gave it) when it still holds that very note,
// not forced. FALSE (last error set) when it could not be written.
TALMO_API BOOL clearGrowthNote(std::u16string_view note, const NotedGrowth& growth);
// The free units of the volume holding `path` (on FAT, its free clusters) and their size in
// bytes, as the volume's driver counts them now.
TALMO_API BOOL volumeFreeUnits(std::u16string_view path, std::uint64_t& free,
                               std::uint64_t& unitBytes);

// Has the volume's driver walk the file's chain of clusters to its end past its size, allocating
// nothing, and end it at the size: a power cut inside a growth can leave the chain running on past
// the size onto a cluster marked free (its link on the disk, not the new cluster's own entry),
// which no read meets (a read stops at the size) and the volume's next allocation may hand to
// another file, which the chain would then run into. On the kernel's FAT driver only a cut walks
// that far (a growth takes its cluster first, and the freed one may be the one it takes): a cut to
// the file's own size ends the chain there, frees a cluster the chain took past it, and where the
// chain runs onto a free cluster (or the file's last cluster is marked free) the driver sets the
// volume read-only, the chain ended at the size. The file's bytes and size stay as they were, its
// last-write time is put back, and a whole read of it this process kept (win/whole_reads.h) is
// still handed to the next reader. Done on FAT alone (nothing elsewhere, nor on an empty file).
// The caller keeps every other writer off the file meanwhile: a growth between this look at the
// size and the cut would be cut. TRUE when done; FALSE (last error set) when it could not be
// done, or with ERROR_DISK_CORRUPT when the driver set the volume read-only at it (the volume must
// be checked).
TALMO_API BOOL endChainAtSize(std::u16string_view path);

// Makes room in `folder` (a Windows-form path) for entries under `names`, made in that order:
// each made empty and removed again, and when the folder took a cluster for them, the folder
// forced (its entries, the volume's table and the disk's cache) before this returns. A FAT
// folder never gives a cluster back, so the names made afterwards fit without growing it, and
// the growth reaches the disk with nothing of a file's data in its step. A name that stands
// already is left alone. FALSE (last error set) when a name cannot be made or the force fails.
TALMO_API BOOL makeRoomForNames(std::u16string_view folder,
                                const std::vector<std::u16string>& names);

}  // namespace talmo::fs
