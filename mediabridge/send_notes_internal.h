// What the pieces of the notes of sends share among themselves: send_notes_format.cpp (the list
// of notes), send_proof.cpp (the proofs of noted files), send_settling.cpp (the settling of what
// killed sends left) and send_notes.cpp (the making of sends' files). Not for other callers: the
// rules and the interface are in send_notes.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "send_notes.h"
#include "win/file.h"
#include "win/mutex.h"

namespace talmo::mediabridge::sendnotes {

std::u16string lower(std::u16string s);

// ---- the list of notes (send_notes_format.cpp) -------------------------------------------

bool sendsListPath(std::u16string& list);
std::string hex16(std::uint64_t v);
bool appendSendLine(const std::u16string& path, const SendNote& note, bool force);
std::vector<std::u16string> standInsOf(const std::u16string& aside);
bool isStandInOf(const std::u16string& path, const std::u16string& aside);
bool isStandInNote(const SendNote& note);
bool noteSendFile(const std::u16string& path, const SendMark& mark, std::uint64_t size,
                  const std::vector<std::u16string>& standIns = {});
SendNote identifiedNote(const SendMark& mark, std::uint64_t size,
                        const talmo::fs::FileIdentity& made);
bool noteSendIdentity(const std::u16string& path, const SendMark& mark, std::uint64_t size,
                      const talmo::fs::FileIdentity& made);

// ---- the sends lock (send_notes.cpp) -----------------------------------------------------

// How long the sends lock is waited for. Its holder notes and makes one new file (a forced
// append and a create on the player) or settles the few notes of sends that ended, each well
// under a second on a sound player. A send waits 10 s, then fails; a listing, whose clean-up the
// next one does as well, waits 2 s and goes on without it. Never longer than the layer's bound
// of waits on named mutexes.
constexpr DWORD kSendWaitMs = 10000;
constexpr DWORD kListingWaitMs = 2000;

HANDLE sendsMutex();
bool takeSendsLock(DWORD waitMs);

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

// ---- proofs (send_proof.cpp) -------------------------------------------------------------

bool plainOnPlayer(const std::u16string& path, const std::u16string& root);
std::uint64_t notedExtent(const SendNote& note);
bool beginsAsNotedSong(HANDLE h, std::uint64_t size, const SendNote& note);
HANDLE openNoted(const std::u16string& path);
std::u16string goneName(const SendNote& note);

// What a file under the note's name or its gone name is now.
enum class Proof { Missing, Unreadable, Living, Other, Proved };

Proof proveAt(const std::u16string& path, const SendNote& note, const std::u16string& root,
              talmo::fs::FileIdentity* identity = nullptr, bool* numbersKept = nullptr);

// ---- settling (send_settling.cpp) --------------------------------------------------------

bool settleSends(const std::vector<std::u16string>* only = nullptr);
void settleUnsettled();
void dropSendNote(const std::u16string& path, const SendMark& mark);

}  // namespace talmo::mediabridge::sendnotes
