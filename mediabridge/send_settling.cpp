// The settling of what killed sends left: their noted files removed once proved theirs, their
// notes dropped; and what listings and ends of sends ask of the notes (the rules are in
// send_notes.h).
#include "send_notes.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge.h"
#include "held_file.h"
#include "player_db.h"
#include "send_notes_internal.h"
#include "volume_soundness.h"
#include "win/volume_state.h"

namespace talmo::mediabridge {

using namespace sendnotes;

namespace {

// Unsound: kept, its file failing a read (a chain a cut broke): the volume must be checked.
enum class Noted { Gone, Removed, Kept, Unsound };

void putBack(const std::u16string& gone, const std::u16string& path) {
    if (!MoveFileExW(gone.c_str(), path.c_str(), 0))
        OutputDebugStringW((u"A file under the name of a send that never ended could not be "
                            u"put back, and is kept as " +
                            gone + u": rename it to " + path + u" if it is yours")
                               .c_str());
}

// What a listing killed after moving a file aside left under the note's gone name: the send's
// file goes, any other goes back under its name. Kept: it could not be settled now.
Noted settleGone(const SendNote& note, const std::u16string& gone, const std::u16string& root) {
    switch (proveAt(gone, note, root)) {
        case Proof::Missing:
            return Noted::Gone;
        case Proof::Unreadable:
        case Proof::Living:
            return Noted::Kept;
        case Proof::Other:
            putBack(gone, note.path);
            return Noted::Gone;
        case Proof::Proved:
            break;
    }
    // A chain a cut broke may run onto clusters another file took since: removing it would free
    // them. Read first, it meets the break, and the file stays for the volume's repair.
    if (!talmo::devices::readFileWhole(gone)) return Noted::Unsound;
    SetFileAttributesW(gone.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(gone.c_str())) return Noted::Kept;
    OutputDebugStringW((u"Removed the new file of a send that never ended: " + note.path).c_str());
    return Noted::Removed;
}

// The song's name a noted new file is written beside (its path less ".new" and any number), or
// empty when the path is no such name.
std::u16string targetOfAside(const std::u16string& path) {
    const std::size_t suffix = lower(path).rfind(kAsideSuffix);
    if (suffix == std::u16string::npos) return {};
    std::u16string target = path.substr(0, suffix);
    return isAsideOf(path, target) ? target : std::u16string();
}

// Whether the song's name holds the very file the note's plain send made, while its new file's
// entry still stands too: on FAT a power cut between a rename's two writes (the new entry whole,
// the old one not yet removed) leaves two entries on one chain of clusters, and removing either
// would free the other's clusters. Told by what a volume without file numbers shows: the song's
// first bytes, its length and, where kept, its birth. A replacing send's name held another file
// before, and its rename never leaves both entries whole (its folder is written first).
bool sharesTheSongsEntry(const SendNote& note, const std::u16string& root) {
    const std::u16string target = targetOfAside(note.path);
    if (!note.closed || note.replaces || target.empty() || !plainOnPlayer(target, root))
        return false;
    HANDLE h = openNoted(target);
    if (h == INVALID_HANDLE_VALUE) return false;
    talmo::fs::FileIdentity song;
    const bool same =
        talmo::fs::fileIdentityOf(h, song) &&
        (note.bornNanos == 0 || song.bornNanos == 0 || song.bornNanos == note.bornNanos) &&
        beginsAsNotedSong(h, song.size, note);
    CloseHandle(h);
    return same;
}

// Whether the song's name and the note's new file beside it may be two entries of one chain of
// clusters: on FAT a cut inside the send's rename, the song's new entry in another sector of the
// folder than the new file's, can leave both standing whole. The volume must then be checked
// before anything is written: removing or writing either name frees or changes the other's
// clusters. Both hold the song the close noted (its first bytes, its length), the same bytes,
// and births that do not tell them apart. A replacing send of the song's own bytes leaves two
// files alike until its rename: its two names are taken for one chain only where their births
// are known and the same. A file the repair emptied holds no cluster.
bool namesTheSongsChain(const SendNote& note, const std::u16string& root) {
    const std::u16string target = targetOfAside(note.path);
    if (!note.closed || note.end == 0 || target.empty() || !plainOnPlayer(target, root) ||
        !plainOnPlayer(note.path, root))
        return false;
    const auto holdsTheSong = [&note](const std::u16string& path, talmo::fs::FileIdentity& file) {
        HANDLE h = openNoted(path);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool song =
            talmo::fs::fileIdentityOf(h, file) && beginsAsNotedSong(h, file.size, note);
        CloseHandle(h);
        return song;
    };
    talmo::fs::FileIdentity song, made;
    if (!holdsTheSong(target, song) || !holdsTheSong(note.path, made)) return false;
    if (note.replaces && (song.bornNanos == 0 || song.bornNanos != made.bornNanos)) return false;
    return talmo::fs::mayBeNamesOfOneChain(target, note.path);
}

// The song's name of the note's plain send emptied by the volume's repair, while the send's new
// file, a second entry on the song's clusters until then, kept the bytes (fsck.fat cuts one of
// two names on one chain to nothing): the new file, proved the whole song by the close's note,
// goes back under the song's name. The emptied file holds no cluster: replacing it frees nothing.
bool putBackEmptiedSong(const SendNote& note, const std::u16string& root) {
    const std::u16string target = targetOfAside(note.path);
    if (!note.closed || note.replaces || target.empty() || !plainOnPlayer(target, root))
        return false;
    talmo::fs::FileIdentity song;
    if (!talmo::fs::fileIdentity(target, song) || song.size != 0) return false;
    HANDLE h = openNoted(note.path);
    if (h == INVALID_HANDLE_VALUE) return false;
    talmo::fs::FileIdentity made;
    const bool whole = talmo::fs::fileIdentityOf(h, made) && made.size != 0 &&
                       beginsAsNotedSong(h, made.size, note);
    CloseHandle(h);
    if (!whole || !MoveFileExW(note.path.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    OutputDebugStringW(
        (u"A song the volume's repair emptied was put back from its send's new file: " + target)
            .c_str());
    return true;
}

// How long after its close's note a send's rename may come: the volume flush of the song's data
// lies between them. FAT keeps a creation time to 10 ms, a time written by others to 2 s.
constexpr std::int64_t kRenameAfterCloseNanos = 600'000'000'000LL;
constexpr std::int64_t kFatTimeSlackNanos = 2'000'000'000LL;

// Whether `born` falls where the rename of the note's send to a new name put the song's entry:
// after the close's line was noted, and not long after.
bool bornAtTheRename(const SendNote& note, std::int64_t born) {
    return note.closed && !note.replaces && note.closedNanos != 0 && born != 0 &&
           born >= note.closedNanos - kFatTimeSlackNanos &&
           born <= note.closedNanos + kRenameAfterCloseNanos;
}

// The song's name standing on an empty file that is the note's send's own: on FAT a power cut
// after the rename and before its volume flush may find the new entry on the disk (no clusters,
// no length) and not yet the moved file's own, the song's clusters lost. The file is known by the
// note's identity (its number where the volume keeps numbers, else its creation time: the made
// file's, or for a new name a moment of the rename, which gives the entry its own), empty
// where the send wrote something: removed as the send's unfinished file (moved aside under the
// note's gone name and proved there once more), so that the song is sent again. Any other file
// under the name stays. The caller holds the sends lock and found nothing under the noted path.
Noted settleEmptyUnderName(const SendNote& note, const std::u16string& gone,
                           const std::u16string& root, Noted earlier) {
    SendNote onName = note;
    onName.path = targetOfAside(note.path);
    if (onName.path.empty() || !note.marked() || !note.identified || notedExtent(note) == 0)
        return earlier;
    talmo::fs::FileIdentity now;
    bool keepsNumbers = true;
    auto emptyAndKnown = [&](const talmo::fs::FileIdentity& file) {
        return file.size == 0 &&
               (keepsNumbers ? file.inode == note.inode
                             : onName.bornNanos != 0 && file.bornNanos == onName.bornNanos);
    };
    Proof proof = proveAt(onName.path, onName, root, &now, &keepsNumbers);
    // On FAT the song's new entry is born at the rename, not when the send made its file: an
    // empty one born between the close's note and a while after it is known by that birth.
    if (proof == Proof::Other && !keepsNumbers && now.size == 0 &&
        bornAtTheRename(note, now.bornNanos)) {
        onName.bornNanos = now.bornNanos;
        proof = proveAt(onName.path, onName, root, &now, &keepsNumbers);
    }
    if (proof != Proof::Proved || !emptyAndKnown(now)) return earlier;
    if (!MoveFileExW(onName.path.c_str(), gone.c_str(), 0))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? earlier : Noted::Kept;
    talmo::fs::FileIdentity then;
    const Proof there = proveAt(gone, onName, root, &then);
    if (there == Proof::Proved && emptyAndKnown(then) &&
        (!keepsNumbers || (then.device == now.device && then.inode == now.inode)))
        return settleGone(onName, gone, root);
    if (there == Proof::Proved || there == Proof::Other) {
        putBack(gone, onName.path);
        return there == Proof::Proved ? Noted::Kept : Noted::Gone;
    }
    return Noted::Kept;
}

// A noted new file: gone already (its send ended, or never made it), removed now (the very file
// the send made, which no living send owns), or kept (a living send's, or not readable now). A
// note that does not prove the file now under its path removes nothing and goes: no file but
// the one a send made is ever taken for it. The file is moved aside under the note's gone name
// and proved there once more before it is removed, so that a file put under the noted name
// between the check and the removal is never the one removed (it is put back). The caller holds
// the sends lock.
// A send's stand-in: noted before it was made, and only when nothing stood under its name, then
// made empty and removed at once. One left (the send killed in between) goes while it is still
// empty: an empty file holds no cluster, so its removal frees nothing. Any other file under the
// name (written since) stays. The note goes either way, unless the name cannot be read now.
Noted settleStandIn(const SendNote& note, const std::u16string& root) {
    if (GetFileAttributesW(note.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Noted::Gone : Noted::Kept;
    }
    if (!plainOnPlayer(note.path, root)) return Noted::Gone;
    HANDLE h = openNoted(note.path);
    if (h == INVALID_HANDLE_VALUE) return Noted::Gone;
    talmo::fs::FileIdentity now;
    const bool empty = talmo::fs::fileIdentityOf(h, now) && now.size == 0;
    CloseHandle(h);
    if (!empty) return Noted::Gone;
    if (DeleteFileW(note.path.c_str())) return Noted::Removed;
    return GetLastError() == ERROR_FILE_NOT_FOUND ? Noted::Gone : Noted::Kept;
}

Noted settleNoted(const SendNote& note, const std::u16string& root) {
    if (isStandInNote(note)) return settleStandIn(note, root);
    const std::u16string gone = goneName(note);
    if (gone.empty()) return Noted::Gone;
    // What a listing killed after its move aside left goes first.
    const Noted earlier = settleGone(note, gone, root);
    if (earlier == Noted::Kept || earlier == Noted::Unsound) return earlier;
    talmo::fs::FileIdentity now;
    bool keepsNumbers = true;
    switch (proveAt(note.path, note, root, &now, &keepsNumbers)) {
        case Proof::Missing:
            // The send ended, its file under the song's name (or emptied there by a power cut).
            return settleEmptyUnderName(note, gone, root, earlier);
        case Proof::Other:
            // Another file is under the name (the user's, made or copied there after the send
            // ended).
            return earlier;
        case Proof::Unreadable:
        case Proof::Living:
            return Noted::Kept;
        case Proof::Proved:
            break;
    }
    if (!keepsNumbers && putBackEmptiedSong(note, root)) return Noted::Gone;
    if (!keepsNumbers && sharesTheSongsEntry(note, root)) {
        // The song is whole under its name: the second entry stays, and the note with it, so
        // that the listing after the volume's repair knows the new file if the repair kept the
        // bytes under its name.
        OutputDebugStringW((u"The new file of a song that took its name still has an entry of its "
                            u"own, on the song's clusters; it is left as it is, run the volume's "
                            u"check to remove it: " +
                            note.path)
                               .c_str());
        return Noted::Kept;
    }
    // Read whole before anything is written for it (see settleGone).
    if (!talmo::devices::readFileWhole(note.path)) return Noted::Unsound;
    sendStopPoint("proved");
    if (!MoveFileExW(note.path.c_str(), gone.c_str(), 0))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? earlier : Noted::Kept;
    sendStopPoint("moved");
    talmo::fs::FileIdentity then;
    const Proof there = proveAt(gone, note, root, &then);
    // Not the file proved a moment ago (where numbers tell), or not the send's: back under its
    // name, never over a file that took the name meanwhile.
    if (there == Proof::Proved &&
        (!keepsNumbers || (then.device == now.device && then.inode == now.inode)))
        return settleGone(note, gone, root);
    if (there == Proof::Proved || there == Proof::Other) {
        putBack(gone, note.path);
        return there == Proof::Proved ? Noted::Kept : Noted::Gone;
    }
    return Noted::Kept;
}

// The new files of this process's sends that ended while the sends lock was held elsewhere:
// their notes are settled first thing by the next send or listing that holds it.
std::mutex g_unsettledMutex;
std::vector<std::u16string> g_unsettled;

std::vector<std::u16string> takeUnsettled() {
    std::lock_guard lock(g_unsettledMutex);
    return std::exchange(g_unsettled, {});
}

// Every file the notes name read whole, and no song standing under two names (see
// namesTheSongsChain): false, `failed` the file, when one failed or does (`twoNames` set then:
// damage found, not a read that failed).
bool readNotedFilesWhole(const std::vector<SendNote>& noted, const std::u16string& root,
                         std::u16string& failed, bool& twoNames) {
    twoNames = false;
    for (const SendNote& note : noted) {
        for (const std::u16string& path : {note.path, goneName(note)})
            if (!path.empty() && !talmo::devices::readFileWhole(path)) {
                failed = path;
                return false;
            }
        if (namesTheSongsChain(note, root)) {
            twoNames = true;
            OutputDebugStringW((u"A song and its send's new file may be two names of one chain of "
                                u"clusters (a cut inside the send's rename): the player's volume "
                                u"must be checked; both are kept: " +
                                note.path)
                                   .c_str());
            failed = note.path;
            return false;
        }
    }
    return true;
}

}  // namespace

namespace sendnotes {

// Settles the notes of sends: the new files killed sends left go, wherever the sends wrote
// them; the notes of sends that ended are dropped. `only`: settles those paths alone (a send
// about to make a file under a name a killed send may have left). The caller holds the lock.
// False (last error set) when the notes could not be read (nothing is settled), or when a noted
// file failed its read (ERROR_DISK_CORRUPT: nothing more is settled or written).
bool settleSends(const std::vector<std::u16string>* only) {
    std::u16string root, list;
    std::vector<SendNote> noted;
    if (!getPlayerRoot(root) || !sendsListPath(list)) return true;  // no player: nothing noted
    if (!readSendNotes(noted)) return false;
    if (noted.empty()) return true;
    // The note of a send of this process whose name still waits for its flush stays: that flush
    // lets it go.
    const auto askedFor = [&](const SendNote& note) {
        if (sendNoteAwaitsFlush(note.path)) return false;
        return !only || std::any_of(only->begin(), only->end(), [&](const std::u16string& path) {
            return note.path == path || (isStandInNote(note) && isStandInOf(note.path, path));
        });
    };
    // Nothing more is written to a damaged volume: every note stays (those settled already find
    // their files gone at the listing after the repair). A read the driver did not answer by
    // setting the volume read-only failed this time only: nothing is written now, nothing is
    // marked, and the next command reads again.
    const auto unsound = [&root](const std::u16string& path, bool damageFound = false) {
        if (!damageFound && !talmo::fs::volumeTurnedReadOnly(root)) {
            OutputDebugStringW(
                (u"A file of a send that never ended could not be read; it is kept: " + path)
                    .c_str());
            SetLastError(ERROR_READ_FAULT);
            return false;
        }
        OutputDebugStringW((u"A file of a send that never ended cannot be read whole: the "
                            u"player's volume must be checked; it is kept: " +
                            path)
                               .c_str());
        markPlayerVolumeDamaged();
        SetLastError(ERROR_DISK_CORRUPT);
        return false;
    };
    // At a listing every file a note names is read whole first, proved the send's or not: a cut
    // inside the send may have left it on freed clusters, and the volume must then be checked
    // before anything is written to it, the notes' list included. (A send settling the names it
    // is about to write reads what it removes, below.)
    std::u16string failed;
    bool twoNames = false;
    if (!only && !readNotedFilesWhole(noted, root, failed, twoNames))
        return unsound(failed, twoNames);
    std::vector<SendNote> kept;
    for (const SendNote& note : noted) {
        const Noted settled = askedFor(note) ? settleNoted(note, root) : Noted::Kept;
        if (settled == Noted::Unsound) return unsound(note.path);
        if (settled == Noted::Kept) kept.push_back(note);
    }
    // A list that could not be rewritten still notes the sends settled: told, the next listing
    // finds their files gone.
    return kept.size() == noted.size() || writeSendNotes(kept);
}

// The notes this process's ended sends could not settle. The caller holds the lock.
void settleUnsettled() {
    const std::vector<std::u16string> paths = takeUnsettled();
    if (!paths.empty()) settleSends(&paths);
}

// Drops the last note of the path and mark, without touching what stands under it (a name this
// send did not make its file under, or its file already removed). The caller holds the lock.
// The notes of its stand-ins (its mark, removed by the send already) go with it.
void dropSendNote(const std::u16string& path, const SendMark& mark) {
    std::vector<SendNote> noted;
    if (!readSendNotes(noted)) return;
    const std::size_t before = noted.size();
    const auto it = std::find_if(noted.rbegin(), noted.rend(), [&](const SendNote& n) {
        return n.path == path && n.mark == mark;
    });
    if (it != noted.rend()) noted.erase(std::next(it).base());
    std::erase_if(noted, [&](const SendNote& n) {
        return isStandInNote(n) && n.mark == mark && isStandInOf(n.path, path);
    });
    if (noted.size() != before) writeSendNotes(noted);
}

}  // namespace sendnotes

bool readNotedFilesWhole(std::u16string* failed, bool* damaged) {
    std::u16string root, list, path;
    std::vector<SendNote> noted;
    if (damaged) *damaged = false;
    if (!getPlayerRoot(root) || !sendsListPath(list)) return true;
    if (!readSendNotes(noted)) {
        if (failed) *failed = list;
        return false;
    }
    bool twoNames = false;
    if (readNotedFilesWhole(noted, root, path, twoNames)) return true;
    if (failed) *failed = path;
    if (damaged) *damaged = twoNames;
    return false;
}

// ---- listings and ends -------------------------------------------------------------------

bool removeAbandonedSends() {
    SendsLock sends(kListingWaitMs);
    if (!sends.held()) {
        OutputDebugStringW(
            u"The sends lock is held elsewhere: the new files of sends that never ended are "
            u"removed at a later listing");
        return true;
    }
    const std::vector<std::u16string> unsettled = takeUnsettled();  // every note is settled now
    const bool settled = settleSends();
    const DWORD cause = GetLastError();
    // A listing ends a batch of sends: the list is not kept open past it (a client may hold the
    // objects of its sends for long, and the player could not be unmounted meanwhile).
    heldSendsList().close();
    if (settled) return true;
    // Left for the next listing, which reads the list again.
    {
        std::lock_guard lock(g_unsettledMutex);
        g_unsettled.insert(g_unsettled.end(), unsettled.begin(), unsettled.end());
    }
    SetLastError(cause ? cause : ERROR_READ_FAULT);
    return false;
}

// A note left when the process ends first carries the file's identity, and the next listing of
// any process drops it.
void forgetSend(const std::u16string& aside) {
    {
        std::lock_guard lock(g_unsettledMutex);
        g_unsettled.push_back(aside);
    }
    SendsLock sends(kListingWaitMs);
    if (sends.held()) settleUnsettled();
}

void forgetSendsNamed(const std::vector<std::u16string>& asides) {
    if (asides.empty()) return;
    std::lock_guard lock(g_unsettledMutex);
    g_unsettled.insert(g_unsettled.end(), asides.begin(), asides.end());
}

void settleForgottenSends() {
    {
        std::lock_guard lock(g_unsettledMutex);
        if (g_unsettled.empty()) return;
    }
    SendsLock sends(kListingWaitMs);
    if (sends.held()) settleUnsettled();
}

bool sendsUnderWay(std::vector<std::u16string>& targets) {
    targets.clear();
    SendsLock sends(kListingWaitMs);
    std::vector<SendNote> noted;
    if (!sends.held() || !readSendNotes(noted)) return false;
    for (const SendNote& note : noted) {
        // The song's name: the noted path less its ".new" suffix and number.
        const std::size_t suffix = lower(note.path).rfind(kAsideSuffix);
        if (suffix == std::u16string::npos) continue;
        const std::u16string target = note.path.substr(0, suffix);
        if (!isAsideOf(note.path, target)) continue;
        HANDLE h = openNoted(note.path);
        if (h == INVALID_HANDLE_VALUE) continue;
        if (!talmo::fs::lockFileOwner(h)) targets.push_back(lower(target));
        CloseHandle(h);
    }
    return true;
}

}  // namespace talmo::mediabridge
