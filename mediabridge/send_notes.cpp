// The making of sends' new files under the sends lock, their marks, and the file while it is
// written (the rules are in send_notes.h).
#include "send_notes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bridge.h"
#include "player_db.h"
#include "send_notes_internal.h"
#include "win/file_space.h"
#include "win/utf.h"

namespace talmo::mediabridge {

using namespace sendnotes;

namespace {

bool exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::atomic<SendStop> g_sendStop{nullptr};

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

namespace sendnotes {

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

}  // namespace sendnotes

bool drawSendMark(SendMark& mark) {
    // An all-zero mark reads as none: drawn again (once in 2^128 draws).
    do {
        if (!talmo::randomBytes(mark.data(), mark.size())) return false;
    } while (std::all_of(mark.begin(), mark.end(), [](std::uint8_t b) { return b == 0; }));
    return true;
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
            // The stand-ins are gone, but their notes stay until the send's own note is settled:
            // their removal is on the disk only once the folder is flushed (at the close), and a
            // flush writes the list and the folder in any order. Dropped here, a cut inside that
            // flush could keep the stand-ins the folder's growth forced and lose their notes,
            // leaving empty files no listing may remove.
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

}  // namespace talmo::mediabridge
