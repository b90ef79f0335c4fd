// The player's files a run of sends writes at every step (the notes of sends, the list of songs
// awaiting their records), held open from one step to the next.
//
// A removable FAT volume is commonly mounted with "flush", and then the kernel waits a tenth of a
// second at every close of a file that was opened for writing. A send writes its notes four times
// and the list of songs once: opened and closed each time, those closes cost a song several times
// what its data do. Held open, they cost one close a run. A close forces nothing: what a step
// needs on the disk it forces through the handle, as it did through a fresh one.
//
// The file is taken from its name at every step: a held handle is used only while it is still the
// file under the name (the same identity, read under the lock every writer of the file holds), so
// that another process's rewrite of the file in place is seen, and its replacement or removal
// closes the held handle and opens the file standing there now.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "win/file.h"

namespace talmo::mediabridge {

class HeldFile {
  public:
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    // Runs `use` on the existing file `path` (its own entry, never what a link there leads to),
    // opened for reading and writing and positioned at its start: the held handle while it is
    // still the file under that name, else a fresh one, held afterwards while a run of sends is
    // under way in this process (closed at once otherwise). False with the last error of the
    // open when it cannot be opened (`use` is not run), else what `use` answers.
    bool write(const std::u16string& path, const std::function<bool(HANDLE)>& use);
    // `write` of a file whose bytes this process keeps under `lock` (see copy; none is kept
    // when `lock` is null): `use` is given them in `known` (read through a read-only handle of
    // their own when no copy holds; empty when that read failed, or the file is empty), never
    // read through the writing handle, and what it leaves there, when it succeeds, is kept as
    // the file's bytes after the write. The look at the file under its name that tells whether
    // the held handle is still the file tells whether the copy is too: one look for both.
    bool writeKnown(HANDLE lock, const std::u16string& path,
                    const std::function<bool(HANDLE, std::string& known)>& use);
    // Runs `use` on a read-only handle of the file, at its start, when one is held for `path` and
    // is still the file under that name (read through a handle of its own: see writeKnown);
    // false, nothing run, otherwise.
    bool readHeld(const std::u16string& path, const std::function<void(HANDLE)>& use);
    // Closes the held handle: before this process renames, replaces or reads the file through a
    // handle of its own, and at the end of the run.
    void close();

    // The file's bytes as this process last read or wrote them under `lock`, the named mutex
    // every writer of the file holds: a list read once a run instead of at every step. True, in
    // `bytes`, while this thread holds `lock`, no other process held it since (its epoch), and
    // the file under `path` is still the one of then (its identity, size and change time: a
    // program that takes no lock, or a file put in its place); false otherwise, and the caller
    // reads the file.
    bool copy(HANDLE lock, const std::u16string& path, std::string& bytes);
    // The bytes the caller read or wrote as the file `path`, all of it, under `lock` (kept only
    // while this thread holds it); empty `bytes`: none kept.
    void keep(HANDLE lock, const std::u16string& path, std::string bytes);
    // The copy is no longer the file's (replaced, set aside, or written in a way not followed).
    void forget();
    // Makes the list `path` afresh where none stands, in steps that each change one thing on the
    // disk: the room for its name in its folder (grown alone when it must grow), its clusters
    // taken ahead of its size and forced with its entry, then `text`, padded with the room of a
    // run's appends (talmo::devices::kListRoom), forced unless `force` is false (the caller
    // flushes the volume next, before anything relies on it). A cut before the text finds an
    // empty list on its own clusters, which reads as one without entries. Written through the
    // handle a run holds for its appends (made without one that writes: on a volume mounted with
    // "flush" each close of such a handle waits), its bytes kept as the copy under `lock`.
    // False, nothing left, on a failure.
    bool make(HANDLE lock, const std::u16string& path, std::string_view text, bool force);

  private:
    // Whether the held handle is still the file under `path`; its identity then in `named`.
    bool currentLocked(const std::u16string& path, talmo::fs::FileIdentity* named = nullptr);
    // The copy, when it is of `path`, kept under the holding `epoch`, and of the file `now`.
    bool copyOfLocked(std::uint64_t epoch, const std::u16string& path,
                      const talmo::fs::FileIdentity& now, std::string& bytes) const;
    std::mutex mutex_;
    HANDLE handle_ = nullptr;
    std::u16string path_;
    std::mutex copyMutex_;
    std::u16string copyPath_;
    std::string copy_;
    std::uint64_t copyEpoch_ = 0;
    talmo::fs::FileIdentity copyIdentity_;
};

// The list of notes of sends ("<DB folder>.sends") and the list of songs awaiting their records
// ("<DB folder>.added"), each while a run holds it.
HeldFile& heldSendsList();
HeldFile& heldAddedList();

// A run of sends in this process: from the making of a send's file until no send object is left
// that a client still holds (a client that sends a batch keeps each send's object until it has
// asked the names, which brings the player's database up to date). While one lives, the files
// the sends write at each step stay open; the last one's end closes them, and so do the records'
// making (the list of songs) and a listing (the notes) before it.
class SendRun {
  public:
    SendRun();
    ~SendRun();
    SendRun(const SendRun&) = delete;
    SendRun& operator=(const SendRun&) = delete;
};

// Whether a run of sends is under way in this process.
bool sendRunUnderWay();
// The number of the run of sends under way in this process (each run its own), 0 when none: what
// does not change during a command (the device's settings, the player's identity and the
// soundness of its volume once read for the connection) is read once a run, not once a song.
std::uint64_t sendRunUnderWayId();

// Closes a handle of a written file off the caller's path: on a volume mounted to flush at every
// close of a written file the close writes and then sleeps a tenth of a second, which nothing of
// a send waits for (what a step needs on the disk it forced through the handle before). Closed
// on a thread of its own; the run's end waits for every such close (closed at once outside a
// run, or when no thread can be started).
void closeOffThePath(HANDLE file);

// A send's new name (`path`) was written out without a disk flush: the next disk flush of its
// player makes it durable. `diskFlushed` tells that one came (any file of the volume forced, or
// the volume flushed); the run's end flushes the volume of a name still waiting, so that no
// send's name stays off the disk past the run.
void renameAwaitsFlush(const std::u16string& path);
void diskFlushed(const std::u16string& pathOnVolume);
// The send whose new file `aside` took the name `name` has ended: its note goes once that name is
// on the disk, at once when no flush awaits it, else after the flush that carries it. The list's
// rewrite and the rename reach the disk in any order within one flush interval: a note dropped
// before the rename's flush lets a cut keep the rewrite and the new name and lose the old name's
// removal, the song and its new file on one chain with nothing noting them.
void forgetSendOnceNamed(const std::u16string& aside, const std::u16string& name);
// Whether the note of `aside` waits for the flush of its send's name (a settling keeps it).
bool sendNoteAwaitsFlush(const std::u16string& aside);
// The run's end flush made at a send's close when that send is the run's only one (no other
// send object of this process lives): a client that keeps no send's object ends the run at the
// release that follows, which can tell no failure. False (last error set) when a flush failed,
// the names still waiting; true when it succeeded or other sends of the run live.
bool flushIfRunOfOneSend();

}  // namespace talmo::mediabridge
