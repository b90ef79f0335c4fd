// The list of the notes of sends ("Data.sends"): its lines, read and written (the rules are in
// send_notes.h).
#include "send_notes.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge.h"
#include "held_file.h"
#include "player_db.h"
#include "safe_copy.h"
#include "send_notes_internal.h"
#include "win/utf.h"

namespace talmo::mediabridge {

using namespace sendnotes;

namespace {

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
    heldSendsList().forget();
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
    const bool ok =
        heldSendsList().writeKnown(sendsMutex(), list, [&](HANDLE h, std::string& bytes) {
            opened = true;
            return talmo::devices::writeListInPlace(h, text, false, false, &bytes);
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

}  // namespace

namespace sendnotes {

std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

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

// Appends the notes' lines (each note under its own path) to the list in one write (forced when
// asked), after a line end when the list's last line was cut short, so that two notes never run
// together. A list of an earlier version is written anew in this one first, each of its notes
// keeping what it proves.
bool appendSendLines(const std::vector<SendNote>& notes, bool force) {
    std::u16string root, relative, list;
    std::string line;
    bool placed = getPlayerRoot(root) && sendsListPath(list);
    for (const SendNote& note : notes) {
        placed = placed && relativeToRoot(note.path, root, relative);
        if (placed) line += sendLine(relative, note);
    }
    if (!placed) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The list's own entry, never what a link put in its place leads to; held for the run.
    bool opened = false, ok = false, current = false;
    heldSendsList().writeKnown(sendsMutex(), list, [&](HANDLE h, std::string& bytes) {
        opened = true;
        std::string head(kSendsHeader.size(), '\0');
        DWORD got = 0;
        current = bytes.empty()
                      ? ReadFile(h, head.data(), static_cast<DWORD>(head.size()), &got, nullptr) &&
                            got == head.size() && head == kSendsHeader
                      : bytes.compare(0, kSendsHeader.size(), kSendsHeader) == 0;
        // In the room the list was made with: an append changes no cluster.
        if (current) ok = talmo::devices::writeListInPlace(h, line, true, force, &bytes);
        return ok;
    });
    const DWORD openError = opened ? 0 : GetLastError();
    if (!current) {
        // Not there yet, of an earlier version, or not a plain file (a link, a folder; set aside
        // as damaged): this note starts a list of the current version, with the earlier notes
        // the list still holds.
        // A list that could not be read is never written over: its notes would be lost.
        std::vector<SendNote> earlier;
        const bool read = openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND ||
                          readSendNotes(earlier);
        // Replaced by a new file: no handle of this process stays on the old one.
        heldSendsList().close();
        std::string fresh = talmo::devices::paddedListText(sendsText(earlier, root) + line);
        ok = read && talmo::devices::writeFileReplacing(list, fresh);
        heldSendsList().keep(sendsMutex(), list, ok ? std::move(fresh) : std::string());
    }
    if (!ok) {
        const DWORD cause = GetLastError();
        OutputDebugStringW((u"The list of sends under way could not be written: " + list).c_str());
        SetLastError(cause ? cause : ERROR_WRITE_FAULT);
    }
    return ok;
}

bool appendSendLine(const std::u16string& path, const SendNote& note, bool force) {
    SendNote placed = note;
    placed.path = path;
    return appendSendLines({placed}, force);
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
                  const std::vector<std::u16string>& standIns) {
    std::vector<SendNote> notes(standIns.size() + 1);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        notes[i].path = i < standIns.size() ? standIns[i] : path;
        notes[i].mark = mark;
    }
    notes.back().size = size;
    if (!appendSendLines(notes, true)) return false;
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

}  // namespace sendnotes

bool SendNote::marked() const {
    return std::any_of(mark.begin(), mark.end(), [](std::uint8_t b) { return b != 0; });
}

namespace {

// A line of the list of sends that is not whole (written over, or outside input) proves no file:
// what its send left stays for good. Told once a process, with what to do.
void tellTornNote(const std::u16string& list, std::string_view line) {
    static std::mutex mutex;
    static std::vector<std::string> told;
    {
        std::lock_guard lock(mutex);
        if (std::find(told.begin(), told.end(), line) != told.end()) return;
        told.emplace_back(line);
    }
    std::string shown;
    for (const char c : line.substr(0, 160))
        shown += c == '\t' ? ' ' : (static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    OutputDebugStringW(
        (u"The list of sends under way (" + list +
         u") holds a note that is not whole, written over or cut: \"" + talmo::toUtf16(shown) +
         u"\". The file it names proves nothing, so no listing removes it: a file ending in .new "
         u"beside a song of that name, that is not yours, is what a stopped send left; remove "
         u"it by hand")
            .c_str());
}

}  // namespace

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
    // What this process read or wrote of the list under the sends lock, while no other process
    // held the lock since and the file is still the one of then; else read, through the run's
    // handle while it holds the list, or the list's own entry, never what a link in its place
    // leads to.
    const bool copied = heldSendsList().copy(sendsMutex(), list, text);
    if (copied) {
    } else if (!heldSendsList().readHeld(list, readWhole)) {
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
    if (!copied && !failed && !damaged) heldSendsList().keep(sendsMutex(), list, text);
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
    // A last line without its end was cut short: left out. A line naming no path is too, and
    // so is a line of this version whose mark cannot be read (written over: its file is proved
    // by nothing), each told.
    for (std::size_t pos = kSendsHeader.size(); !damaged;) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::u16string relative;
        SendNote note;
        const std::string_view line = std::string_view(text).substr(pos, end - pos);
        const bool read = readSendLine(line, version, relative, note);
        pos = end + 1;
        // A list's header where a note should be: written over by a list made afresh.
        const bool header = line.starts_with(kSendsHeader.substr(0, 11));
        const bool torn =
            !read || header ||
            (version >= 4 && line.find('\t') != std::string_view::npos && !note.marked());
        if (torn) tellTornNote(list, line);
        if (!read || header) continue;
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

}  // namespace talmo::mediabridge
