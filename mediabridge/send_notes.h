// The new files of sends on the player: their notes, their marks, what proves a file a send's,
// and the settling of the files killed sends left.
//
// A send writes its song to a new file beside the song's name ("<name>.new", or "<name>.newN"
// while that is taken by a file no send can prove its own) and renames it into place at its
// close. Before the file is made, under the sends lock every process shares, the send draws a
// random 128-bit mark and notes the file's path, the mark and the size it declared in the list
// beside the player's database ("<DB folder>.sends"), forced to the disk; once the file is made
// the note gets its identity (volume, file number, birth), forced too.
//
// What proves a file a send's, from its making to its rename: the mark is the first thing written
// into the empty file, at its head, and stays there until the send's close. The song's first 16
// bytes wait in the send's memory meanwhile. At the close the note gets the close's line: how
// far the send wrote (the data's end), those first bytes, the file's identity and whether the
// send replaces a file; that line, the song's data and the mark reach the disk with one volume
// flush, and only then do the first bytes take the mark's place. A file under a noted name is the
// send's only
//   - while it begins with the note's mark (no file of anyone else's begins with a fresh random
//     mark, and a copy over the name rewrites it) and is no longer than the send wrote: the size
//     declared, or the data's end the close noted when the send wrote past it (a send killed
//     while writing past its declared size leaves a file no listing removes; bytes appended to
//     a killed send's file make it no longer the send's alone);
//   - once the close's line is noted, while it is exactly the data's end long and begins with
//     the song's first bytes: the file between the mark's cut and its rename, which no longer
//     begins with the mark;
//   - for a send killed before its mark was written, while it holds nothing but zeros, no longer
//     than the size declared, and is known by its identity (a note without one proves no such
//     file: an empty file of the user's under the name stays);
// and, where the note knows them, while its birth and (on volumes that keep file numbers) its
// number are the noted ones. Once nothing stands under the noted name, the file under the song's
// name is the send's while it is empty and known by its identity and the send wrote something:
// on FAT a power cut after the rename and before its volume flush may leave the song's new entry
// on the disk without the moved file's own (no length, its clusters lost); removed, the song is
// sent again. That entry is born at the rename, not with the made file: for a new name on a
// volume without file numbers, a birth from the close's note (its moment, noted before the
// rename) to ten minutes after it knows the file, with no owner living.
// The mark sits at the head rather than past the song's end because a FAT volume keeps no holes:
// a mark written at the song's size makes the driver write zeros over the whole song before its
// first byte. At the head it costs one 16-byte write at the making and one forced page at the
// close, the file grows as the data come, its first page (the mark) is started to the disk at
// once and is the first a forced write writes, so that a power cut during the send leaves a file
// that still begins with the mark, and a write past the declared size leaves zeros in any gap.
//
// When a listing may remove it: only while no living send owns it (its owner lock, which the
// kernel frees when the send's process ends, is free) and it is proved under its noted name. It
// is then moved aside under a name the note gives ("~talmo-<its mark's first 16 hex digits>.gone"),
// proved there once more, and deleted; a file that is not proved there (one renamed over the
// name meanwhile) goes back under its name, never over a file that took the name. A listing
// killed after its move leaves the file under that name, where the next listing, from the same
// note, finds it and ends the job. A file beside a name that no living send owns never holds
// back the record of the song under the name. A proved file beside a song's new name that holds
// that very file (its first bytes, length and birth; on FAT a power cut between a rename's two
// writes leaves both entries on one chain of clusters) is never removed: that would free the
// song's clusters. Its note goes, and the volume's check mends the entries.
//
// What a send forces on the player, each for the order it keeps: its note before its file is
// made (the file's entry never reaches the disk before what proves it); the made file's identity
// (what proves an empty or zeroed file: without it, a cut that keeps the file's entry and none of
// its data leaves a file no listing removes); at the close one volume flush for the song's data
// with the mark, the close's line of the note and the song's entry on the list of records, all on
// the disk before the mark is cut; the song's first bytes in the mark's place (one page), before
// the rename, so that the song's name never stands on a file that does not begin as the song.
// The rename itself needs no flush of its own: a new name is written out whole (on FAT the moved
// file's size and first cluster reach its new entry only when the file's own entry is written,
// and the old entry's removal only with its folder) and made durable by the next flush, the next
// send's note or the records' making, or the run's end; a replacing rename is written through,
// its folder then the file, so that the old song keeps its name until the new one's entry is
// whole. A power cut after the name is durable finds the song whole under its name; before it, a
// file the next listing proves the send's and removes.
//
// The list of notes keeps its size while a run writes it (talmo::devices::writeListInPlace).
// Notes of earlier versions are read as they were written: the fifth's close's line without its
// moment; the first version's (a path alone) remove nothing, the second's (an identity alone)
// remove a file only by its full identity on a volume that keeps numbers, the third's (a mark at
// the end of a file made at the song's size plus the mark) only a file exactly that long that ends
// in its mark, or holds only zeros and is known by its identity; the fourth's as this version's
// notes without a close's line.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "win/file.h"

namespace talmo::mediabridge {

inline constexpr std::size_t kSendMarkBytes = 16;
using SendMark = std::array<std::uint8_t, kSendMarkBytes>;

struct SendNote {
    std::u16string path;     // full
    SendMark mark{};         // all zeros: none
    bool markAtEnd = false;  // the third version's: at `size`, where the file's data ended
    std::uint64_t size = 0;  // the size the send declared
    bool identified = false;
    std::uint64_t device = 0, inode = 0;
    std::int64_t bornNanos = 0;  // 0: no birth kept
    // The close's line (with the identity): where the song's data end, its first bytes (those
    // past `end` zero) and whether the send replaces a file under the song's name.
    bool closed = false;
    std::uint64_t end = 0;
    SendMark head{};
    bool replaces = false;
    // When the close's line was noted (0: not told): the rename comes after it.
    std::int64_t closedNanos = 0;
    bool marked() const;
};

// A fresh mark from the system's random source; false when it cannot be read.
bool drawSendMark(SendMark& mark);
// The notes, in order; false (last error set) when the player or its database's place is
// unknown, or the list could not be read (it stays as it is). A list read whole and found
// damaged (outside input) is set aside as "<list>.damaged" and reads as empty: nothing is removed
// for it; false when it could not be set aside.
// The caller holds the sends lock, as for every call on the notes.
bool readSendNotes(std::vector<SendNote>& notes);
// Reads whole every file the notes name (a send's new file, and the name a killed listing moved
// it to): a cut inside a send may have left it on freed clusters. False when a read failed, or
// when a song and its send's new file may be two names of one chain (a cut inside the send's
// rename) (`failed`, when given, names the file; `damaged`, when given, tells the second: damage
// found, which a read again would find again); true when nothing is noted or no player is there.
bool readNotedFilesWhole(std::u16string* failed = nullptr, bool* damaged = nullptr);
// Replaces the notes, not forced (the list keeps its header when none is left).
bool writeSendNotes(const std::vector<SendNote>& notes);

// A point of a send where a test build's program may end the process as a kill there would.
void sendStopPoint(const char* point);

// A send's new file, made and owned: written through `file`, owned through `owner` until it
// has taken its name or is gone.
struct MadeSend {
    std::u16string aside;
    SendMark mark{};
    HANDLE file = nullptr;
    HANDLE owner = nullptr;
};

// The making of a send's new file, under the sends lock held for the object's life.
class SendMaking {
  public:
    SendMaking();
    ~SendMaking();
    SendMaking(const SendMaking&) = delete;
    SendMaking& operator=(const SendMaking&) = delete;
    // False when another holder kept the lock past the send's wait: the send is refused.
    bool held() const { return held_; }
    // Settles the noted files beside `target`; true when a living send's file is still there.
    bool livingSendBeside(const std::u16string& target);
    // Notes and makes the new file of a send to `target` declared `size` bytes long, marked at
    // its head, and owns it. S_OK, or the failure (nothing made, nothing noted).
    HRESULT make(const std::u16string& target, std::uint64_t size, MadeSend& out);

  private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
    std::vector<SendNote> noted_;
};

// The new file while its send writes it: the mark stays at its head and the song's first bytes
// wait here, so that reads, writes and the end the client sees are the song's alone. Every call
// takes the file's handle, positioned where the client is.
class MarkedFile {
  public:
    MarkedFile(std::uint64_t declared, const SendMark& mark) : declared_(declared), mark_(mark) {}
    // Where the song's data end: the size declared, or past it as far as a write went.
    std::uint64_t dataEnd() const { return std::max(declared_, extent_); }
    BOOL write(HANDLE file, const BYTE* data, DWORD count, DWORD* put);
    // As copyFileData: the bytes moved from `source`, or -1 with the last error set.
    long long writeFrom(HANDLE file, HANDLE source, std::size_t count);
    // Reads up to the data's end; zeros stand where the declared size was not written yet.
    BOOL read(HANDLE file, BYTE* data, DWORD count, DWORD* got);
    // Notes the close's line for the file `aside` written through `file` (under the sends lock,
    // waited for as a send's making waits), not forced: what proves the file the send's once its
    // first bytes replace the mark. False (last error set) when it cannot be noted (the sends
    // lock held elsewhere past the wait): the send then goes on as a send before the close's
    // line did, its file unproved from the mark's cut until its name is on the disk.
    bool noteClose(const std::u16string& aside, HANDLE file, bool replaces) const;
    // Puts the song's first bytes in the mark's place and ends the file where its data end: the
    // file is the song alone. Done just before the rename, after the data and the close's line
    // were forced.
    bool unmark(HANDLE file);

  private:
    std::uint64_t position(HANDLE file) const;
    std::array<std::uint8_t, kSendMarkBytes> head_{};
    std::uint64_t declared_ = 0;
    std::uint64_t extent_ = 0;
    SendMark mark_{};
};

// A listing's clean-up: the files killed sends left go, wherever they were written; the notes
// of sends that ended are dropped. Waits a little for the sends lock, else leaves it to the next.
// False (last error set) when the list of sends could not be read: the list stays as it is, and
// the next listing reads it again.
bool removeAbandonedSends();

// A send's new file has taken its name or is gone: its note goes (at this process's next send
// or listing when the sends lock is busy).
void forgetSend(const std::u16string& aside);
// Sends' new files that have taken their names, those names on the disk now: their notes go at
// this process's next settling (the caller may hold the sends lock amid a note).
void forgetSendsNamed(const std::vector<std::u16string>& asides);
// The notes forgotten and not yet dropped go now, when the sends lock comes within a listing's
// wait (else at the next send or listing).
void settleForgottenSends();

// The songs a living send is writing anew, in any process (lower-case full paths): a noted file
// beside the name whose owner lock is held. Their records wait for the send's end. False when
// the sends lock stayed busy and the notes could not be read.
bool sendsUnderWay(std::vector<std::u16string>& targets);

// Whether `path` names a file a send writes beside `target` (its ".new" names).
bool isAsideOf(const std::u16string& path, const std::u16string& target);

}  // namespace talmo::mediabridge
