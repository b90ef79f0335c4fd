// The notes of sends, their marks, the proofs of their files and the settling of what killed
// sends left (the rules are in send_notes.h).
#include "send_notes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge.h"
#include "held_file.h"
#include "player_db.h"
#include "safe_copy.h"
#include "volume_soundness.h"
#include "win/file.h"
#include "win/file_space.h"
#include "win/mutex.h"
#include "win/utf.h"

namespace talmo::mediabridge {

namespace {

std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- the list of notes -------------------------------------------------------------------

// Version 6 notes are version 5's with the moment the close was noted at the end of the close's
// line: the rename follows it. Version 5 notes are version 4's with the close's line: the identity
// followed by the data's end, the song's first bytes and whether the send replaces a file. Version
// 4 notes carry where the mark stands ("head", or "end" for a note carried over from the third
// version), the mark, the size declared, then the identity; version 3 notes carry the mark at the
// end of the file, version 2 notes an identity alone, version 1 notes nothing.
constexpr std::string_view kSendsHeader = "talmo sends 6\n";
constexpr std::string_view kSendsHeaderV5 = "talmo sends 5\n";
constexpr std::string_view kSendsHeaderV4 = "talmo sends 4\n";
constexpr std::string_view kSendsHeaderV3 = "talmo sends 3\n";
constexpr std::string_view kSendsHeaderV2 = "talmo sends 2\n";
constexpr std::string_view kSendsHeaderV1 = "talmo sends 1\n";
// A list longer than this is no list of sends under way: taken for damaged.
constexpr std::uint64_t kSendsListLimit = 16u << 20;

bool sendsListPath(std::u16string& list) {
    std::u16string folder;
    if (!playerDatabaseFolder(folder)) return false;
    list = folder + u".sends";
    return true;
}

std::string hex16(std::uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return out;
}

bool readHex16(std::string_view text, std::uint64_t& v) {
    if (text.size() != 16) return false;
    v = 0;
    for (char c : text) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return true;
}

std::string markText(const SendMark& mark) {
    std::string out;
    for (std::size_t i = 0; i < mark.size(); i += 8) {
        std::uint64_t v = 0;
        for (std::size_t j = 0; j < 8; ++j)
            v = (v << 8) | mark[i + j];
        out += hex16(v);
    }
    return out;
}

bool readMark(std::string_view text, SendMark& mark) {
    if (text.size() != 2 * kSendMarkBytes) return false;
    for (std::size_t i = 0; i < mark.size(); i += 8) {
        std::uint64_t v = 0;
        if (!readHex16(text.substr(2 * i, 16), v)) return false;
        for (std::size_t j = 8; j-- > 0; v >>= 8)
            mark[i + j] = static_cast<std::uint8_t>(v & 0xFF);
    }
    return true;
}

// A note is one line: the path below the root with its "\", tab and line ends escaped (a file
// name may hold them); then a tab, where the mark stands, the mark and the size; then, once the
// file is made, its device, inode and birth; the close's line then adds the data's end, the
// song's first bytes, "replace" or "newname" and the moment it was noted. Fixed-width fields: a
// line cut short never reads as a mark, an identity or a close. A note of an earlier version keeps
// what it had.
std::string sendLine(std::u16string_view relative, const SendNote& note) {
    std::string line = talmo::devices::escapeListText(talmo::toUtf8(relative));
    if (note.marked() || note.identified)
        line += std::string(note.markAtEnd ? "\tend" : "\thead") + "\t" + markText(note.mark) +
                "\t" + hex16(note.size);
    if (note.identified)
        line += "\t" + hex16(note.device) + "\t" + hex16(note.inode) + "\t" +
                hex16(static_cast<std::uint64_t>(note.bornNanos));
    if (note.identified && note.closed)
        line += "\t" + hex16(note.end) + "\t" + markText(note.head) +
                (note.replaces ? "\treplace" : "\tnewname") + "\t" +
                hex16(static_cast<std::uint64_t>(note.closedNanos));
    return line + "\n";
}

// The close's fields after the identity: "\t<end>\t<first bytes>\t<replace|newname>".
constexpr std::size_t kCloseFields = 1 + 16 + 1 + 2 * kSendMarkBytes + 1 + 7;

bool readClose(std::string_view text, SendNote& note) {
    note.closed = text.size() == kCloseFields && text[0] == '\t' && text[17] == '\t' &&
                  text[18 + 2 * kSendMarkBytes] == '\t' &&
                  readHex16(text.substr(1, 16), note.end) &&
                  readMark(text.substr(18, 2 * kSendMarkBytes), note.head);
    const std::string_view kind = text.substr(std::min(text.size(), 19 + 2 * kSendMarkBytes));
    note.closed = note.closed && (kind == "replace" || kind == "newname");
    note.replaces = note.closed && kind == "replace";
    if (!note.closed) {
        note.end = 0;
        note.head = {};
    }
    return note.closed;
}

bool readIdentity(std::string_view text, SendNote& note) {
    std::uint64_t born = 0;
    note.identified = text.size() == 50 && text[16] == '\t' && text[33] == '\t' &&
                      readHex16(text.substr(0, 16), note.device) &&
                      readHex16(text.substr(17, 16), note.inode) &&
                      readHex16(text.substr(34, 16), born);
    note.bornNanos = static_cast<std::int64_t>(born);
    return note.identified;
}

// False for a line that names no path (cut short, or outside input): it is left out. A line
// whose fields are cut short keeps its path and proves nothing.
bool readSendLine(std::string_view line, int version, std::u16string& relative, SendNote& note) {
    const std::size_t tab = line.find('\t');
    std::string raw;
    if (!talmo::devices::unescapeListText(line.substr(0, tab), raw)) return false;
    relative = talmo::toUtf16(raw);
    if (!plainRelativePath(relative)) return false;
    note.identified = false;
    note.mark = {};
    note.size = 0;
    note.markAtEnd = version == 3;
    if (tab == std::string_view::npos || version == 1) return true;
    std::string_view rest = line.substr(tab + 1);
    if (version == 2) {
        // An identity without a birth never named one file for good.
        if (readIdentity(rest, note) && note.bornNanos == 0) note.identified = false;
        return true;
    }
    if (version >= 4) {
        const std::size_t cut = rest.find('\t');
        const std::string_view where = rest.substr(0, cut);
        if (cut == std::string_view::npos || (where != "head" && where != "end")) return true;
        note.markAtEnd = where == "end";
        rest = rest.substr(cut + 1);
    }
    constexpr std::size_t kMarkField = 2 * kSendMarkBytes;
    if (rest.size() < kMarkField + 17 || rest[kMarkField] != '\t' ||
        !readMark(rest.substr(0, kMarkField), note.mark) ||
        !readHex16(rest.substr(kMarkField + 1, 16), note.size)) {
        note.mark = {};
        note.size = 0;
        return true;
    }
    std::string_view identity = rest.substr(kMarkField + 17);
    // A close's line carries the identity before its own fields (and from the sixth version on
    // the moment it was noted); one cut short in them adds nothing to what the earlier lines
    // noted.
    const std::size_t closeFields = version >= 6 ? kCloseFields + 17 : kCloseFields;
    note.closedNanos = 0;
    if (version >= 5 && identity.size() == 51 + closeFields) {
        std::uint64_t at = 0;
        if (readClose(identity.substr(51, kCloseFields), note) && version >= 6) {
            const std::string_view moment = identity.substr(51 + kCloseFields);
            if (moment[0] == '\t' && readHex16(moment.substr(1), at))
                note.closedNanos = static_cast<std::int64_t>(at);
            else
                readClose({}, note);
        }
        identity = identity.substr(0, 51);
    }
    if (!identity.empty() && (identity[0] != '\t' || !readIdentity(identity.substr(1), note)))
        note.identified = false;
    if (!note.identified) note.closed = false;
    // An identity without a mark is an earlier version's, kept only with its birth.
    if (!note.marked() && note.bornNanos == 0) note.identified = false;
    return true;
}

bool relativeToRoot(const std::u16string& path, const std::u16string& root,
                    std::u16string& relative) {
    if (path.size() <= root.size() || lower(path.substr(0, root.size())) != lower(root))
        return false;
    relative = path.substr(root.size());
    return plainRelativePath(relative);
}

// False (last error set) when the list could not be moved: it stays where it is, and nothing
// may be told as kept.
bool setDamagedSendsAside(const std::u16string& list) {
    heldSendsList().close();
    if (!MoveFileExW(list.c_str(), (list + u".damaged").c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        OutputDebugStringW((u"The list of sends under way is damaged and could not be set aside "
                            u"(error " +
                            talmo::toUtf16(std::to_string(e)) + u"): " + list +
                            u"; check that the player is still connected, then list it again")
                               .c_str());
        SetLastError(e ? e : ERROR_GEN_FAILURE);
        return false;
    }
    OutputDebugStringW((u"The list of sends under way is damaged; kept as " + list +
                        u".damaged, no file is removed for it")
                           .c_str());
    return true;
}

// Rewrites the list in place, not forced, keeping its header when no note is left: the file and
// its name stay on the disk, so that the next note is one forced append. Whatever a kill or a
// crash leaves of a rewrite harms nothing: a mark names one file for good, and a line cut short
// carries none. Through the run's held handle of the list while one is under way.
// The list keeps its size (NULs over what is left of the earlier text): its chain of clusters
// stays whole whatever a power cut keeps of the rewrite.
bool rewriteSendsList(const std::u16string& list, const std::string& text) {
    bool opened = false;
    const bool ok = heldSendsList().write(list, [&](HANDLE h) {
        opened = true;
        return talmo::devices::writeListInPlace(h, text, false, false);
    });
    if (opened) return ok;
    if (text.size() == kSendsHeader.size()) return GetLastError() == ERROR_FILE_NOT_FOUND;
    return talmo::devices::writeFileReplacing(list, talmo::devices::paddedListText(text));
}

std::string sendsText(const std::vector<SendNote>& notes, const std::u16string& root) {
    std::string text(kSendsHeader);
    for (const auto& note : notes) {
        std::u16string relative;
        if (relativeToRoot(note.path, root, relative)) text += sendLine(relative, note);
    }
    return text;
}

// Appends a line to the list (forced when asked), after a line end when the list's last line
// was cut short, so that two notes never run together. A list of an earlier version is written
// anew in this one first, each of its notes keeping what it proves.
bool appendSendLine(const std::u16string& path, const SendNote& note, bool force) {
    std::u16string root, relative, list;
    if (!getPlayerRoot(root) || !sendsListPath(list) || !relativeToRoot(path, root, relative)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const std::string line = sendLine(relative, note);
    // The list's own entry, never what a link put in its place leads to; held for the run.
    bool opened = false, ok = false, current = false;
    heldSendsList().write(list, [&](HANDLE h) {
        opened = true;
        std::string head(kSendsHeader.size(), '\0');
        DWORD got = 0;
        current = ReadFile(h, head.data(), static_cast<DWORD>(head.size()), &got, nullptr) &&
                  got == head.size() && head == kSendsHeader;
        // In the room the list was made with: an append changes no cluster.
        if (current) ok = talmo::devices::writeListInPlace(h, line, true, force);
        return ok;
    });
    const DWORD openError = opened ? 0 : GetLastError();
    if (!current) {
        // Not there yet, of an earlier version, or not a plain file (a link, a folder; set aside
        // as damaged): this note starts a list of the current version, with the earlier notes
        // the list still holds.
        // A list that could not be read is never written over: its notes would be lost.
        std::vector<SendNote> notes;
        const bool read = openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND ||
                          readSendNotes(notes);
        // Replaced by a new file: no handle of this process stays on the old one.
        heldSendsList().close();
        ok = read && talmo::devices::writeFileReplacing(
                         list, talmo::devices::paddedListText(sendsText(notes, root) + line));
    }
    if (!ok) {
        const DWORD cause = GetLastError();
        OutputDebugStringW((u"The list of sends under way could not be written: " + list).c_str());
        SetLastError(cause ? cause : ERROR_WRITE_FAULT);
    }
    return ok;
}

// The names a send's file makes room under in its folder before it is made (see make): as long
// as the file's own name, its last character "~" and "#". No name of a send's file ends so.
std::vector<std::u16string> standInsOf(const std::u16string& aside) {
    const std::u16string stem = aside.substr(0, aside.size() - 1);
    return {stem + u"~", stem + u"#"};
}

// Whether `path` is a stand-in of a send's file at `aside`.
bool isStandInOf(const std::u16string& path, const std::u16string& aside) {
    return path.size() == aside.size() && (path.back() == u'~' || path.back() == u'#') &&
           path.compare(0, path.size() - 1, aside, 0, aside.size() - 1) == 0;
}

// A note of a stand-in: its path, the mark of the send that makes it, no size, no identity.
bool isStandInNote(const SendNote& note) {
    return !note.path.empty() && (note.path.back() == u'~' || note.path.back() == u'#') &&
           note.marked() && note.size == 0 && !note.identified;
}

// The file a send noted and its stand-ins (`standIns`, each noted in a line of its own, with the
// send's mark), in one forced write.
bool noteSendFile(const std::u16string& path, const SendMark& mark, std::uint64_t size,
                  const std::vector<std::u16string>& standIns = {}) {
    SendNote note;
    note.mark = mark;
    for (const std::u16string& standIn : standIns)
        if (!appendSendLine(standIn, note, false)) return false;
    note.size = size;
    if (!appendSendLine(path, note, true)) return false;
    diskFlushed(path);  // a name an earlier send wrote out is durable with it
    return true;
}

// A note of the made file: its mark, the size declared and its identity.
SendNote identifiedNote(const SendMark& mark, std::uint64_t size,
                        const talmo::fs::FileIdentity& made) {
    SendNote note;
    note.mark = mark;
    note.size = size;
    note.identified = true;
    note.device = made.device;
    note.inode = made.inode;
    note.bornNanos = made.bornNanos;
    return note;
}

// Forced: the file is on its way to the disk from its making on (its entry, then its mark), and an
// empty one that a power cut leaves is proved the send's by this identity alone. The list is held
// open for the run, so that nothing but this force hands the line to the disk before the song's
// close.
bool noteSendIdentity(const std::u16string& path, const SendMark& mark, std::uint64_t size,
                      const talmo::fs::FileIdentity& made) {
    return appendSendLine(path, identifiedNote(mark, size, made), true);
}

// ---- the sends lock ----------------------------------------------------------------------

// How long the sends lock is waited for. Its holder notes and makes one new file (a forced
// append and a create on the player) or settles the few notes of sends that ended, each well
// under a second on a sound player. A send waits 10 s, then fails; a listing, whose clean-up the
// next one does as well, waits 2 s and goes on without it. Never longer than the layer's bound
// of waits on named mutexes.
constexpr DWORD kSendWaitMs = 10000;
constexpr DWORD kListingWaitMs = 2000;

HANDLE sendsMutex() {
    static HANDLE mutex = CreateMutexW(nullptr, FALSE, u"QsMediaBridge6_CE001.Sends");
    return mutex;
}

bool takeSendsLock(DWORD waitMs) {
    HANDLE m = sendsMutex();
    const DWORD w = m ? WaitForSingleObject(m, std::min<DWORD>(waitMs, talmo::fs::namedWaitLimit()))
                      : WAIT_FAILED;
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0;
}

// The lock of every process over the notes of sends and the making of their new files: a file
// is noted before it is made, and a listing never takes a send's file before it is owned.
class SendsLock {
  public:
    explicit SendsLock(DWORD waitMs) : held_(takeSendsLock(waitMs)) {}
    ~SendsLock() {
        if (held_) ReleaseMutex(sendsMutex());
    }
    SendsLock(const SendsLock&) = delete;
    SendsLock& operator=(const SendsLock&) = delete;
    bool held() const { return held_; }

  private:
    bool held_ = false;
};

// ---- proofs ------------------------------------------------------------------------------

std::atomic<SendStop> g_sendStop{nullptr};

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

// Unsound: kept, its file failing a read (a chain a cut broke): the volume must be checked.
enum class Noted { Gone, Removed, Kept, Unsound };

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

// What a file under the note's name or its gone name is now.
enum class Proof { Missing, Unreadable, Living, Other, Proved };

Proof proveAt(const std::u16string& path, const SendNote& note, const std::u16string& root,
              talmo::fs::FileIdentity* identity = nullptr, bool* numbersKept = nullptr) {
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

bool readNotedFilesWhole(const std::vector<SendNote>& noted, std::u16string& failed) {
    for (const SendNote& note : noted)
        for (const std::u16string& path : {note.path, goneName(note)})
            if (!path.empty() && !talmo::devices::readFileWhole(path)) {
                failed = path;
                return false;
            }
    return true;
}

// Settles the notes of sends: the new files killed sends left go, wherever the sends wrote
// them; the notes of sends that ended are dropped. `only`: settles those paths alone (a send
// about to make a file under a name a killed send may have left). The caller holds the lock.
// False (last error set) when the notes could not be read (nothing is settled), or when a noted
// file failed its read (ERROR_DISK_CORRUPT: nothing more is settled or written).
bool settleSends(const std::vector<std::u16string>* only = nullptr) {
    std::u16string root, list;
    std::vector<SendNote> noted;
    if (!getPlayerRoot(root) || !sendsListPath(list)) return true;  // no player: nothing noted
    if (!readSendNotes(noted)) return false;
    if (noted.empty()) return true;
    const auto askedFor = [&](const SendNote& note) {
        return !only || std::any_of(only->begin(), only->end(), [&](const std::u16string& path) {
            return note.path == path || (isStandInNote(note) && isStandInOf(note.path, path));
        });
    };
    // Nothing more is written to a damaged volume: every note stays (those settled already find
    // their files gone at the listing after the repair).
    const auto unsound = [](const std::u16string& path) {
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
    if (!only && !readNotedFilesWhole(noted, failed)) return unsound(failed);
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
// The notes of its stand-ins (its mark, removed by the send already) go with it; with `only
// the stand-ins`, they alone.
void dropSendNote(const std::u16string& path, const SendMark& mark, bool onlyTheStandIns = false) {
    std::vector<SendNote> noted;
    if (!readSendNotes(noted)) return;
    const std::size_t before = noted.size();
    const auto it = std::find_if(noted.rbegin(), noted.rend(), [&](const SendNote& n) {
        return n.path == path && n.mark == mark;
    });
    if (!onlyTheStandIns && it != noted.rend()) noted.erase(std::next(it).base());
    std::erase_if(noted, [&](const SendNote& n) {
        return isStandInNote(n) && n.mark == mark && isStandInOf(n.path, path);
    });
    if (noted.size() != before) writeSendNotes(noted);
}

// The names a send to `target` may write its file under: "<target>.new", then "<target>.new1",
// "<target>.new2"... when a file that is not provably a killed send's stands on the first. None
// ends in a song's extension, so the player never plays a part of a song.
constexpr unsigned kAsideNames = 100;
std::u16string asideName(const std::u16string& target, unsigned k) {
    return target + kAsideSuffix + (k ? talmo::toUtf16(std::to_string(k)) : std::u16string());
}

std::vector<std::u16string> notedAsidesOf(const std::vector<SendNote>& noted,
                                          const std::u16string& target) {
    std::vector<std::u16string> paths;
    for (const SendNote& note : noted)
        if (isAsideOf(note.path, target)) paths.push_back(note.path);
    return paths;
}

// The mark written at the head of the empty file, and the file's position back at its start;
// its page is started on its way to the disk, so that a player unplugged during the send keeps
// the mark of its file.
bool writeHeadMark(HANDLE h, const SendMark& mark) {
    DWORD put = 0;
    LARGE_INTEGER start{};
    SetLastError(0);
    const bool ok = WriteFile(h, mark.data(), static_cast<DWORD>(mark.size()), &put, nullptr) &&
                    put == mark.size() && SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
    if (!ok) {
        if (!GetLastError()) SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    talmo::fs::startFileWriteback(h, 0, mark.size());
    return true;
}

}  // namespace

bool SendNote::marked() const {
    return std::any_of(mark.begin(), mark.end(), [](std::uint8_t b) { return b != 0; });
}

bool drawSendMark(SendMark& mark) {
    // An all-zero mark reads as none: drawn again (once in 2^128 draws).
    do {
        if (!talmo::randomBytes(mark.data(), mark.size())) return false;
    } while (std::all_of(mark.begin(), mark.end(), [](std::uint8_t b) { return b == 0; }));
    return true;
}

bool readNotedFilesWhole(std::u16string* failed) {
    std::u16string root, list, path;
    std::vector<SendNote> noted;
    if (!getPlayerRoot(root) || !sendsListPath(list)) return true;
    if (!readSendNotes(noted)) {
        if (failed) *failed = list;
        return false;
    }
    if (readNotedFilesWhole(noted, path)) return true;
    if (failed) *failed = path;
    return false;
}

bool readSendNotes(std::vector<SendNote>& notes) {
    notes.clear();
    std::u16string root, list;
    if (!getPlayerRoot(root) || !sendsListPath(list)) return false;
    std::string text;
    bool damaged = false;
    DWORD failed = 0;  // a read that failed: the list is not known, and stays as it is
    const auto readWhole = [&](HANDLE h) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h, &size)) {
            failed = GetLastError();
            return;
        }
        damaged = static_cast<std::uint64_t>(size.QuadPart) > kSendsListLimit;
        if (!damaged) {
            text.resize(static_cast<std::size_t>(size.QuadPart));
            DWORD got = 0;
            if (!ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr))
                failed = GetLastError();
            else if (got != text.size())
                failed = ERROR_READ_FAULT;  // changed under the read: read again next time
        }
    };
    // Through the run's handle while it holds the list; else the list's own entry, never what a
    // link in its place leads to.
    if (!heldSendsList().readHeld(list, readWhole)) {
        HANDLE h = CreateFileW(list.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
            // A link, a folder or a fifo in the list's place is no list: set aside. Any other
            // error (the player's EIO, an unplug) tells nothing of the list.
            if (e == ERROR_STOPPED_ON_SYMLINK || e == ERROR_ACCESS_DENIED)
                return setDamagedSendsAside(list);
            failed = e;
        } else {
            readWhole(h);
            CloseHandle(h);
        }
    }
    if (failed) {
        OutputDebugStringW((u"The list of sends under way could not be read (error " +
                            talmo::toUtf16(std::to_string(failed)) + u"); it is kept: " + list)
                               .c_str());
        SetLastError(failed);
        return false;
    }
    // Its padding (and anything appended after it) read as the text it holds.
    if (!damaged) text = talmo::devices::listTextOf(text);
    int version = 0;
    if (!damaged) {
        const std::string_view headers[] = {kSendsHeaderV1, kSendsHeaderV2, kSendsHeaderV3,
                                            kSendsHeaderV4, kSendsHeaderV5, kSendsHeader};
        for (int v = 0; v < 6; ++v)
            if (text.compare(0, headers[v].size(), headers[v]) == 0) version = v + 1;
    }
    damaged = damaged || version == 0;
    // A last line without its end was cut short: left out. A line naming no path is too.
    for (std::size_t pos = kSendsHeader.size(); !damaged;) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::u16string relative;
        SendNote note;
        const bool read =
            readSendLine(std::string_view(text).substr(pos, end - pos), version, relative, note);
        pos = end + 1;
        if (!read) continue;
        note.path = root + relative;
        // The identity of a file made comes after its note: it completes the last one of the
        // path (and mark) that has none. The close's line, with the identity, completes the last
        // one that has no close.
        auto open = std::find_if(notes.rbegin(), notes.rend(), [&](const SendNote& n) {
            return (note.closed ? !n.closed : !n.identified) && n.path == note.path &&
                   n.mark == note.mark && n.size == note.size && n.markAtEnd == note.markAtEnd;
        });
        if (note.identified && open != notes.rend())
            *open = note;
        else
            notes.push_back(std::move(note));
    }
    if (damaged) {
        notes.clear();
        return setDamagedSendsAside(list);
    }
    return true;
}

bool writeSendNotes(const std::vector<SendNote>& notes) {
    std::u16string root, list;
    if (!getPlayerRoot(root) || !sendsListPath(list)) return false;
    return rewriteSendsList(list, sendsText(notes, root));
}

void setSendStop(SendStop stop) {
    g_sendStop.store(stop);
}

void sendStopPoint(const char* point) {
    if (const SendStop stop = g_sendStop.load()) stop(point);
}

bool isAsideOf(const std::u16string& path, const std::u16string& target) {
    const std::u16string stem = lower(target + kAsideSuffix), p = lower(path);
    return p.size() >= stem.size() && p.compare(0, stem.size(), stem) == 0 &&
           std::all_of(p.begin() + static_cast<std::ptrdiff_t>(stem.size()), p.end(),
                       [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// ---- making ------------------------------------------------------------------------------

SendMaking::SendMaking() : held_(takeSendsLock(kSendWaitMs)) {
    if (!held_) return;
    // The notes of this process's sends that ended while the lock was busy go first.
    settleUnsettled();
    readSendNotes(noted_);
}

SendMaking::~SendMaking() {
    if (held_) ReleaseMutex(sendsMutex());
}

bool SendMaking::livingSendBeside(const std::u16string& target) {
    // The files killed sends left beside the name go first (a file there no send made stays);
    // a living send's note stays.
    const auto beside = notedAsidesOf(noted_, target);
    if (beside.empty()) return false;
    settleSends(&beside);
    readSendNotes(noted_);
    return !notedAsidesOf(noted_, target).empty();
}

HRESULT SendMaking::make(const std::u16string& target, std::uint64_t size, MadeSend& out) {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::u16string aside;
    for (int collisions = 0;;) {
        // A file under the first name that is nobody's provable leftover changes neither where
        // nor whether the song lands: the next free name takes the data.
        aside.clear();
        for (unsigned k = 0; k < kAsideNames && aside.empty(); ++k)
            if (!exists(asideName(target, k))) aside = asideName(target, k);
        if (aside.empty()) {
            OutputDebugStringW((u"Every name a new file of " + target +
                                u" could be written under is taken; remove the files named "
                                u"after it and ending in .new")
                                   .c_str());
            return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
        }
        // The folder takes the new file's entry and then the song's name at its rename: room
        // for both is made first, the folder grown and forced alone when it must grow, so that
        // neither the file's data nor the song's name lands in a cluster the folder takes in
        // the same step. Two stand-ins as long as the new file's name (no shorter name needs
        // more entries) and never a send's name, made and removed: the first free place that
        // holds the new file's name leaves the other stand-in's place whole for the song's.
        // A stand-in is noted with the send before it is made, and only when nothing stands
        // under its name: one a kill leaves between its making and its removal is the send's,
        // and the next listing removes it while it is empty. A name that stands is left alone.
        const std::size_t cut = aside.rfind(u'\\');
        std::vector<std::u16string> standIns;
        if (cut != std::u16string::npos)
            for (const std::u16string& standIn : standInsOf(aside))
                if (!exists(standIn)) standIns.push_back(standIn);
        // Noted with its mark and size only while nothing stands under the name, then with the
        // identity of the file made, from its own handle.
        SendMark mark{};
        if (!drawSendMark(mark) || !noteSendFile(aside, mark, size, standIns)) {
            const DWORD e = GetLastError();
            return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
        }
        if (cut != std::u16string::npos) {
            const std::u16string leaf = aside.substr(cut + 1);
            const std::u16string stem = leaf.substr(0, leaf.size() - 1);
            if (!talmo::fs::makeRoomForNames(aside.substr(0, cut), {stem + u"~", stem + u"#"})) {
                const DWORD e = GetLastError();
                dropSendNote(aside, mark);
                return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
            }
        }
        sendStopPoint("noted");
        // Shared for its rename: the send's close moves it to the song's name still open.
        h = CreateFileW(aside.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // Known by its identity before anything is written into it: an empty file left by a
            // send killed before its mark is proved by it.
            talmo::fs::FileIdentity made;
            if (talmo::fs::fileIdentityOf(h, made)) noteSendIdentity(aside, mark, size, made);
            sendStopPoint("created");
            if (!writeHeadMark(h, mark)) {
                const DWORD e = GetLastError();
                CloseHandle(h);
                DeleteFileW(aside.c_str());
                dropSendNote(aside, mark);
                return HRESULT_FROM_WIN32(e);
            }
            // The stand-ins are gone: their notes go, once the file's own notes are forced (not
            // forced; one a power cut brings back names nothing, or an empty file of the send's).
            if (!standIns.empty()) dropSendNote(aside, mark, true);
            out.mark = mark;
            sendStopPoint("made");
            break;
        }
        const DWORD e = GetLastError();
        dropSendNote(aside, mark);
        if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || ++collisions > 8)
            return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
    }
    // Owned through a handle of its own, held until the file has taken its name or is gone: a
    // kill frees it, and the next listing of any process removes the file then.
    HANDLE owner = CreateFileW(aside.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (owner == INVALID_HANDLE_VALUE || !talmo::fs::lockFileOwner(owner)) {
        const DWORD e = GetLastError();
        if (owner != INVALID_HANDLE_VALUE) CloseHandle(owner);
        CloseHandle(h);
        DeleteFileW(aside.c_str());
        const std::vector<std::u16string> only{aside};
        settleSends(&only);
        return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
    }
    out.aside = aside;
    out.file = h;
    out.owner = owner;
    return S_OK;
}

// ---- the file while it is written --------------------------------------------------------

std::uint64_t MarkedFile::position(HANDLE file) const {
    LARGE_INTEGER zero{}, at{};
    return SetFilePointerEx(file, zero, &at, FILE_CURRENT) ? static_cast<std::uint64_t>(at.QuadPart)
                                                           : 0;
}

namespace {
bool seekTo(HANDLE file, std::uint64_t at) {
    LARGE_INTEGER where{};
    where.QuadPart = static_cast<LONGLONG>(at);
    return SetFilePointerEx(file, where, nullptr, FILE_BEGIN) != FALSE;
}
}  // namespace

BOOL MarkedFile::write(HANDLE file, const BYTE* data, DWORD count, DWORD* put) {
    const std::uint64_t at = position(file);
    // What falls on the mark's place waits here.
    const DWORD held = at < kSendMarkBytes
                           ? static_cast<DWORD>(std::min<std::uint64_t>(count, kSendMarkBytes - at))
                           : 0;
    std::copy(data, data + held, head_.begin() + static_cast<std::ptrdiff_t>(at));
    DWORD written = 0;
    BOOL ok = seekTo(file, at + held);
    if (ok && count > held) ok = WriteFile(file, data + held, count - held, &written, nullptr);
    *put = held + written;
    extent_ = std::max(extent_, at + *put);
    return ok;
}

long long MarkedFile::writeFrom(HANDLE file, HANDLE source, std::size_t count) {
    const std::uint64_t at = position(file);
    DWORD held = 0;
    if (at < kSendMarkBytes && count > 0) {
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::uint64_t>(count, kSendMarkBytes - at));
        if (!ReadFile(source, head_.data() + at, wanted, &held, nullptr)) return -1;
        extent_ = std::max(extent_, at + held);
        if (!seekTo(file, at + held)) return -1;
        if (held < wanted) return held;  // the source's end
    }
    const long long moved = talmo::fs::copyFileData(source, file, count - held);
    if (moved < 0) return -1;
    extent_ = std::max(extent_, at + held + static_cast<std::uint64_t>(moved));
    return held + moved;
}

BOOL MarkedFile::read(HANDLE file, BYTE* data, DWORD count, DWORD* got) {
    const std::uint64_t at = position(file), end = dataEnd();
    const DWORD wanted =
        at >= end ? 0 : static_cast<DWORD>(std::min<std::uint64_t>(count, end - at));
    DWORD read = 0;
    if (!ReadFile(file, data, wanted, &read, nullptr)) return FALSE;
    // Short of the data's end, the file was not written that far yet: zeros, as it lands.
    if (read < wanted) {
        std::fill(data + read, data + wanted, BYTE{0});
        if (!seekTo(file, at + wanted)) return FALSE;
    }
    for (std::uint64_t i = at; i < kSendMarkBytes && i < at + wanted; ++i)
        data[i - at] = head_[i];
    *got = wanted;
    return TRUE;
}

bool MarkedFile::noteClose(const std::u16string& aside, HANDLE file, bool replaces) const {
    talmo::fs::FileIdentity made;
    if (!talmo::fs::fileIdentityOf(file, made)) return false;
    SendNote close = identifiedNote(mark_, declared_, made);
    close.closed = true;
    // The rename follows: on FAT the song's new entry is born then, and a power cut that keeps
    // that entry without the moved file's own leaves it empty, born after this moment.
    close.closedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    close.end = dataEnd();
    close.replaces = replaces;
    const std::uint64_t n = std::min<std::uint64_t>(close.end, kSendMarkBytes);
    std::copy(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(n), close.head.begin());
    SendsLock sends(kSendWaitMs);
    if (!sends.held()) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    return appendSendLine(aside, close, false);
}

bool MarkedFile::unmark(HANDLE file) {
    const std::uint64_t end = dataEnd();
    const DWORD head = static_cast<DWORD>(std::min<std::uint64_t>(end, kSendMarkBytes));
    DWORD put = 0;
    LARGE_INTEGER at{}, size{};
    at.QuadPart = static_cast<LONGLONG>(end);
    if (!seekTo(file, 0) || !WriteFile(file, head_.data(), head, &put, nullptr) || put != head ||
        !GetFileSizeEx(file, &size))
        return false;
    // Sized already when the data came up to their end (the usual case): no change of size.
    return size.QuadPart == at.QuadPart ||
           (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file));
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
