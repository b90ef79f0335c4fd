// The proofs that a file on the player is the one a noted send made and left (the rules are in
// send_notes.h).
#include "send_notes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "send_notes_internal.h"
#include "win/utf.h"

namespace talmo::mediabridge {

using namespace sendnotes;

namespace {

bool readAt(HANDLE h, std::uint64_t at, void* into, DWORD count) {
    LARGE_INTEGER where{};
    where.QuadPart = static_cast<LONGLONG>(at);
    DWORD got = 0;
    return SetFilePointerEx(h, where, nullptr, FILE_BEGIN) &&
           ReadFile(h, into, count, &got, nullptr) && got == count;
}

// Whether the first `size` bytes of the file are all zeros (read a piece at a time, up to the
// first that is not).
bool onlyZeros(HANDLE h, std::uint64_t size) {
    std::vector<std::uint8_t> piece(1u << 16);
    for (std::uint64_t at = 0; at < size;) {
        const DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(piece.size(), size - at));
        if (!readAt(h, at, piece.data(), n) ||
            std::any_of(piece.begin(), piece.begin() + n, [](std::uint8_t b) { return b != 0; }))
            return false;
        at += n;
    }
    return true;
}

// Whether the file open at `h` (whose identity is `now`) is the one the note's send made and
// left (the rules are in send_notes.h): beginning with its mark and no longer than the send
// wrote (or, of the third version, exactly the noted size plus the mark and ending in it); once
// the close is noted, the song's first bytes in the mark's place at exactly the data's end; or,
// known by its identity, nothing but zeros no longer than the send's extent. Where the note knows
// them, it is born when that file was (a copy of its bytes made later is not it) and has its
// number where the volume keeps numbers. A note of the second version, without a mark, proves a
// file by its full identity alone, and only where numbers are kept.
bool provesNote(HANDLE h, const talmo::fs::FileIdentity& now, const SendNote& note,
                bool keepsNumbers) {
    if (!note.marked())
        return note.identified && keepsNumbers && note.bornNanos != 0 &&
               now.device == note.device && now.inode == note.inode &&
               now.bornNanos == note.bornNanos;
    // Known by its identity: its number where numbers are kept, else its birth; a volume that
    // tells neither knows no file by it.
    bool known = false;
    if (note.identified) {
        if (keepsNumbers && now.inode != note.inode) return false;
        if (note.bornNanos != 0 && now.bornNanos != 0 && now.bornNanos != note.bornNanos)
            return false;
        known = keepsNumbers || (note.bornNanos != 0 && now.bornNanos == note.bornNanos);
    }
    const std::uint64_t extent = notedExtent(note);
    SendMark found{};
    if (note.markAtEnd) {
        if (now.size == note.size + kSendMarkBytes)
            return readAt(h, note.size, found.data(), static_cast<DWORD>(found.size())) &&
                   found == note.mark;
    } else if (now.size >= kSendMarkBytes &&
               readAt(h, 0, found.data(), static_cast<DWORD>(found.size())) && found == note.mark) {
        // The mark stands on the song's first bytes: the file is as long as the data written, or
        // the mark's length for a song shorter than it.
        return now.size <= std::max<std::uint64_t>(extent, kSendMarkBytes);
    } else if (beginsAsNotedSong(h, now.size, note)) {
        return true;
    }
    const std::uint64_t zerosBound = note.markAtEnd
                                         ? note.size + kSendMarkBytes
                                         : std::max<std::uint64_t>(extent, kSendMarkBytes);
    return known && now.size <= zerosBound && onlyZeros(h, now.size);
}

}  // namespace

namespace sendnotes {

// Whether the path, from the player's root down, passes through no link (each folder and the
// file itself are entries of their own) and stays on the player's volume.
bool plainOnPlayer(const std::u16string& path, const std::u16string& root) {
    if (path.size() <= root.size() || lower(path.substr(0, root.size())) != lower(root) ||
        !talmo::fs::staysInside(path, root))
        return false;
    for (std::size_t at = path.find(u'\\', root.size()); at != std::u16string::npos;
         at = path.find(u'\\', at + 1)) {
        HANDLE h = CreateFileW(path.substr(0, at).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
    }
    talmo::fs::FileIdentity file, player;
    return talmo::fs::fileIdentity(path, file) && talmo::fs::fileIdentity(root, player) &&
           file.device == player.device;
}

// How far a note's send wrote: the size it declared, or past it as far as its close noted.
std::uint64_t notedExtent(const SendNote& note) {
    return note.closed ? std::max(note.size, note.end) : note.size;
}

// Whether the file's first bytes are the song's first bytes the close noted, and the file is
// exactly as long as the send wrote.
bool beginsAsNotedSong(HANDLE h, std::uint64_t size, const SendNote& note) {
    if (!note.closed || size != note.end) return false;
    SendMark found{};
    const DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(note.end, kSendMarkBytes));
    return readAt(h, 0, found.data(), n) &&
           std::equal(found.begin(), found.begin() + n, note.head.begin());
}

HANDLE openNoted(const std::u16string& path) {
    return CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The name in the note's folder a listing moves its file to before removing it: the note's own,
// so that the next listing finds what a listing killed there left. Empty for a note that proves
// nothing.
std::u16string goneName(const SendNote& note) {
    std::uint64_t key = 0;
    if (note.marked()) {
        for (std::size_t i = 0; i < 8; ++i)
            key = (key << 8) | note.mark[i];
    } else if (note.identified) {
        key = static_cast<std::uint64_t>(note.bornNanos) ^ (note.inode << 1);
    } else {
        return {};
    }
    return note.path.substr(0, note.path.rfind(u'\\') + 1) + u"~talmo-" +
           talmo::toUtf16(hex16(key)) + u".gone";
}

Proof proveAt(const std::u16string& path, const SendNote& note, const std::u16string& root,
              talmo::fs::FileIdentity* identity, bool* numbersKept) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        // Not there (nor its folder; a link there leads nowhere). A path that cannot be read
        // stays noted.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Proof::Missing
                                                                      : Proof::Unreadable;
    }
    // A link or another volume in its way: not the file the send made, and never followed.
    if (!plainOnPlayer(path, root)) return Proof::Other;
    HANDLE h = openNoted(path);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // The name is a link or a folder now: it is not the send's file.
        return e == ERROR_STOPPED_ON_SYMLINK || e == ERROR_ACCESS_DENIED ? Proof::Other
                                                                         : Proof::Unreadable;
    }
    Proof proof = Proof::Unreadable;
    talmo::fs::FileIdentity now;
    bool keepsNumbers = true;
    // A living send's own file, whatever it holds yet, stays with its note.
    if (!talmo::fs::lockFileOwner(h))
        proof = Proof::Living;
    else if (talmo::fs::fileIdentityOf(h, now) &&
             talmo::fs::volumeKeepsFileNumbers(h, keepsNumbers))
        proof = provesNote(h, now, note, keepsNumbers) ? Proof::Proved : Proof::Other;
    if (identity) *identity = now;
    if (numbersKept) *numbersKept = keepsNumbers;
    CloseHandle(h);
    return proof;
}

}  // namespace sendnotes

}  // namespace talmo::mediabridge
