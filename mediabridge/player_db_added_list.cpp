// The list of songs noted on the player before they took their names ("Data.added"): made,
// written, appended to and read; a damaged one set aside.

#include "player_db.h"

#include <algorithm>
#include <string>

#include "awaiting_records.h"
#include "common/registry_utils.h"
#include "held_file.h"
#include "music_item.h"
#include "player_db_internal.h"
#include "safe_copy.h"
#include "win/file_space.h"
#include "win/path.h"
#include "win/utf.h"

namespace talmo::mediabridge {

using namespace playerdb;

namespace {

// The list every program that reads the player writes and settles alike.
constexpr std::string_view kNotedHeader = talmo::devices::kAwaitingRecordsHeader;

// The list made afresh where none stands (see HeldFile::make). False, nothing left, on a failure.
bool makeNotedList(const std::u16string& list, std::string_view text, bool force) {
    return heldAddedList().make(state().namedMutex, list, text, force);
}

// Whether the list names no song: its text is the header alone (a list of a few rooms at most,
// read without a handle that writes, whose close may wait).
bool namesNothing(const std::u16string& list) {
    std::string kept;
    if (heldAddedList().copy(state().namedMutex, list, kept))
        return talmo::devices::listTextOf(kept) == kNotedHeader;
    HANDLE h =
        CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    std::string bytes;
    bool read = GetFileSizeEx(h, &size) &&
                size.QuadPart <= static_cast<LONGLONG>(4 * talmo::devices::kListRoom);
    if (read) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        read = bytes.empty() ||
               (ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                got == bytes.size());
    }
    CloseHandle(h);
    return read && talmo::devices::listTextOf(bytes) == kNotedHeader;
}

// The damaged list moved aside as "<list>.damaged" (its name itself, were it a link), and the
// music folder reconciled at the next listing in its place. False (last error set) when the move
// failed: the list stays where it is, for the next listing.
bool setDamagedListAside(const std::u16string& list) {
    heldAddedList().close();
    heldAddedList().forget();
    if (!MoveFileExW(list.c_str(), (list + u".damaged").c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        OutputDebugStringW(
            (u"The list of songs awaiting their records is damaged and could not be set aside: " +
             list)
                .c_str());
        return failWith(e);
    }
    writeSyncId(u"TRUE");
    OutputDebugStringW((u"The list of songs awaiting their records is damaged; kept as " + list +
                        u".damaged, the music folder is reconciled instead")
                           .c_str());
    return true;
}

// Errors of a read that failed, as a player being unplugged answers: not the list's damage.
bool failedRead(DWORD e) {
    return e == ERROR_GEN_FAILURE || e == ERROR_READ_FAULT || e == ERROR_NOT_READY ||
           e == ERROR_DEV_NOT_EXIST || e == ERROR_TOO_MANY_OPEN_FILES ||
           e == ERROR_NOT_ENOUGH_MEMORY;
}

// A list longer than this is no list the provider wrote (a line per song waiting for its
// record): it is taken for damaged, which loses nothing, rather than read into memory.
constexpr std::uint64_t kNotedListLimit = 256u << 20;

// The folders sends put songs in: the music folder and the audiobook folder. With neither set,
// songs go where the client asks, anywhere on the player.
class SongFolders {
  public:
    SongFolders() {
        PCRegistryUtils settings;
        for (const char16_t* value : {u"MusicFolder", u"AudibleFolder"}) {
            std::u16string folder;
            settings.getNodeText(playerLocation().deviceKey, value, folder);
            while (!folder.empty() && folder.back() == u'\\')
                folder.pop_back();
            if (!folder.empty()) folders_.push_back(lower(folder) + u"\\");
        }
    }
    bool holds(const std::u16string& relative) const {
        if (folders_.empty()) return true;
        const std::u16string path = lower(relative);
        return std::any_of(folders_.begin(), folders_.end(), [&](const std::u16string& f) {
            return path.size() > f.size() && path.compare(0, f.size(), f) == 0;
        });
    }

  private:
    std::vector<std::u16string> folders_;
};

}  // namespace

namespace playerdb {

std::u16string notedListPath(const Location& w) {
    return talmo::fs::withoutTrailingBackslashes(w.full) + u".added";
}

// The list written with `lines` in place, its size and clusters unchanged (through the handle a
// run holds, when it holds one), forced unless `force` is false (the caller flushes the volume
// before anything relies on it); made where none stands, and not at all while it would have no
// entry. The list stays when its last entry goes: made once, not at every put.
bool writeNotedList(const std::u16string& list, const std::vector<std::string>& lines, bool force) {
    std::string text(kNotedHeader);
    for (const auto& line : lines)
        text += line + "\n";
    // A list that names nothing already stays as it is.
    if (lines.empty() && namesNothing(list)) return true;
    bool opened = false;
    const bool ok =
        heldAddedList().writeKnown(state().namedMutex, list, [&](HANDLE h, std::string& bytes) {
            opened = true;
            return talmo::devices::writeListInPlace(h, text, false, force, &bytes);
        });
    if (opened) return ok;
    const DWORD openError = GetLastError();
    if (openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND)
        return lines.empty() || makeNotedList(list, text, force);
    // The player answered an error: nothing is known of the list, which stays as it is.
    if (failedRead(openError)) return false;
    // Not a plain file (a link, a folder, a fifo): replaced whole by a list made aside, its name
    // itself and never what it leads to.
    heldAddedList().close();
    if (lines.empty())
        return (force ? talmo::fs::deleteFileThrough(list) : DeleteFileW(list.c_str())) ||
               GetLastError() == ERROR_FILE_NOT_FOUND;
    const std::u16string aside = list + kAsideSuffix;
    if (!makeNotedList(aside, text, force)) return false;
    if (MoveFileExW(aside.c_str(), list.c_str(),
                    MOVEFILE_REPLACE_EXISTING | (force ? MOVEFILE_WRITE_THROUGH : 0u)))
        return true;
    const DWORD e = GetLastError();
    DeleteFileW(aside.c_str());  // made above
    SetLastError(e);
    return false;
}

// The full paths the list names; false when it is missing. A damaged list (it comes from the
// player: outside input) is kept aside as "<list>.damaged" and read no more, and the next
// listing reconciles the music folder instead (unless only peeking, without the locks); so is a
// list that is not a plain file (a link, which is never followed, a folder, a fifo). `damaged`
// tells which. A last line without its end was cut short by a kill before its file took its
// name: it is left out. The list is read whole, in one pass, whatever its size. A read that
// failed (the player's input/output error) answers `failed` (last error set): the list stays as
// it is, and the caller fails.
NotedList readNotedList(const std::u16string& list, const std::u16string& root,
                        std::vector<std::u16string>& paths, bool peek, bool* damagedOut) {
    if (damagedOut) *damagedOut = false;
    // Read by records made: the run's appends to it are over for this process (a handle held
    // for them would make this one's open a sharing violation).
    heldAddedList().close();
    bool damaged = false;
    std::string text;
    // What this process read or wrote of it under the provider's mutex, while no other process
    // held the mutex since and the file is still the one of then: no read.
    const bool copied = heldAddedList().copy(state().namedMutex, list, text);
    HANDLE h =
        copied ? INVALID_HANDLE_VALUE
               : CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (copied) {
    } else if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return NotedList::missing;
        // Another handle of this process writes it (a peek without the locks): not damaged.
        if (e == ERROR_SHARING_VIOLATION && peek) return NotedList::read;
        if (failedRead(e)) return failWith(e), NotedList::failed;
        damaged = true;
    } else {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h, &size)) {
            const DWORD e = GetLastError();
            CloseHandle(h);
            return failWith(e), NotedList::failed;
        }
        damaged = static_cast<std::uint64_t>(size.QuadPart) > kNotedListLimit;
        if (!damaged) {
            text.reserve(static_cast<std::size_t>(size.QuadPart));
            std::vector<char> buffer(1u << 20);
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                    const DWORD e = GetLastError();
                    CloseHandle(h);
                    return failWith(e), NotedList::failed;
                }
                if (got == 0) break;
                text.append(buffer.data(), got);
                if (text.size() > kNotedListLimit) {
                    damaged = true;
                    break;
                }
            }
        }
        CloseHandle(h);
        if (!damaged) heldAddedList().keep(state().namedMutex, list, text);
    }
    // Its padding (or a run's appends after another version's padding) left out.
    if (!damaged) text = talmo::devices::listTextOf(text);
    // A list with no text at all is one cut in its making before its first entry: it names
    // nothing (its first entry's song never took its name).
    damaged = damaged || (!text.empty() && text.compare(0, kNotedHeader.size(), kNotedHeader) != 0);
    const SongFolders folders;
    for (std::size_t pos = kNotedHeader.size(); !damaged;) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        const std::u16string rel = talmo::toUtf16(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        damaged = !plainRelativePath(rel);
        // Songs are sent to the music and audiobook folders: a line naming another file (the
        // player's own system files) is no song of a send, and gets no record.
        if (!damaged && folders.holds(rel)) paths.push_back(root + rel);
    }
    if (damaged) paths.clear();
    if (damagedOut) *damagedOut = damaged;
    if (damaged && !peek && !setDamagedListAside(list)) return NotedList::failed;
    return NotedList::read;
}

}  // namespace playerdb

bool noteAddedFile(const std::u16string& path, bool force) {
    std::u16string root;
    Location w;
    if (!getPlayerRoot(root) || !location(w) || path.size() <= root.size() ||
        lower(path.substr(0, root.size())) != lower(root))
        return false;
    const std::u16string list = notedListPath(w);
    const std::string line = talmo::toUtf8(path.substr(root.size())) + "\n";
    // Every process appends under the provider's mutex, which the list's readers hold too.
    HANDLE mutex = state().namedMutex;
    if (mutex) {
        const DWORD held = WaitForSingleObject(mutex, INFINITE);  // bounded by the layer
        if (held != WAIT_OBJECT_0 && held != WAIT_ABANDONED_0) return false;
    }
    // The list's own entry, never what a link put in its place leads to; held for the run of
    // sends, which appends to it at every song, in the room it was made with.
    bool opened = false;
    bool ok = heldAddedList().writeKnown(mutex, list, [&](HANDLE h, std::string& bytes) {
        opened = true;
        // A list cut in its making before its text (nothing in it but room) starts afresh.
        char first = bytes.empty() ? '\0' : bytes[0];
        DWORD got = bytes.empty() ? 0 : 1;
        if (bytes.empty() && !ReadFile(h, &first, 1, &got, nullptr)) return false;
        if (got == 0 || first == '\0')
            return talmo::devices::writeListInPlace(h, std::string(kNotedHeader) + line, false,
                                                    force, &bytes);
        return talmo::devices::writeListInPlace(h, line, true, force, &bytes);
    });
    const DWORD openError = opened ? 0 : GetLastError();
    if (opened) {
        // Appended through the list's handle, or failed there.
    } else if (failedRead(openError)) {
        // The player answered an error (an unplug, a loose connection): nothing is known of the
        // list, which stays where it is; the song gets its record at a later listing.
        ok = false;
    } else if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
        // Not a plain file (a link, a folder, a fifo): set aside as damaged, and this song
        // starts a list of its own.
        ok = setDamagedListAside(list) &&
             writeNotedList(list, {line.substr(0, line.size() - 1)}, true);
    } else {
        // The first entry: a fresh player's database folder may not be there yet. The list is
        // made with the room of the run's appends, forced with its name in a step of its own
        // whatever the caller forces: a power cut amid a later step's writes finds its chain
        // whole, and its text forced at once: clusters taken ahead of a size that a power cut
        // keeps at nothing make the kernel's driver refuse the list's next growth after the
        // next mount (it counts a file's clusters from its size) and set the volume read-only.
        talmo::devices::createFoldersOf(list);
        ok = writeNotedList(list, {line.substr(0, line.size() - 1)}, true);
    }
    const DWORD cause = ok ? 0 : (openError ? openError : GetLastError());
    if (mutex) ReleaseMutex(mutex);
    // The song still gets its record from this process's own list at its next listing.
    if (!ok) {
        OutputDebugStringW((u"The list of songs awaiting their records could not be written "
                            u"(error " +
                            talmo::toUtf16(std::to_string(cause)) + u"): " + list)
                               .c_str());
        SetLastError(cause);
    }
    return ok;
}

}  // namespace talmo::mediabridge
