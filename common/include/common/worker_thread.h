// The worker thread of the device-side components, and the small helpers beside it.
//
// A PCWorkerThread runs one routine with one argument on a thread of its own (COM initialised
// for the routine's lifetime) and answers every operation with a status code. An owner creates
// the object once and starts each run with create(); the object describes the last run.
//
// Lifetime: a thread cannot be killed. terminate() asks the run to stop (stopRequested() /
// stopEvent() of the running routine turn true / signalled) and waits for it to end. The
// destructor asks every run still going to stop and waits for it: the object (and whatever the
// routine's argument points to, as long as the owner destroys it after the worker) is never
// freed under a running routine. A routine that runs long must therefore watch its owner's stop
// flag or currentStopRequested().
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "win/base.h"

using PCThreadRoutine = void (*)(void* argument);

// Status codes.
inline constexpr DWORD PCWT_OK = 0;
inline constexpr DWORD PCWT_NO_THREAD = 0xCFF70001u;     // the object has no thread
inline constexpr DWORD PCWT_BAD_PRIORITY = 0xCFF70002u;  // setPriority level above 100
inline constexpr DWORD PCWT_RUNTIME_BASE = 0xCFFE0000u;  // | errno: the thread could not start
inline constexpr DWORD PCWT_SYSTEM_BASE = 0xCFFD0000u;   // | last error of a failed call
// wait() or terminate() ran out of time with the thread still running.
inline constexpr DWORD PCWT_TIMEOUT = PCWT_SYSTEM_BASE | 0x0102u;  // WAIT_TIMEOUT

// The thread interface, in its slot order.
class IPCWorkerThread {
  public:
    virtual ~IPCWorkerThread() = default;
    virtual DWORD create(PCThreadRoutine routine, void* argument, BOOL startSuspended) = 0;
    virtual LONG getPriority() = 0;
    virtual DWORD setPriority(const DWORD* level) = 0;
    virtual DWORD wait(DWORD milliseconds) = 0;
    virtual DWORD terminate() = 0;
    virtual DWORD suspend() = 0;
    virtual DWORD resume() = 0;
};

class PCWorkerThread : public IPCWorkerThread {
  public:
    // Levels of setPriority: 0-9 idle, 10-19 lowest, 20-39 below normal, 40-49 normal,
    // 50-59 above normal, 60-69 highest, 70-100 time critical.
    static int priorityForLevel(DWORD level);  // THREAD_PRIORITY_*, or INT_MIN above 100
    // How long terminate() waits for the run to end.
    static constexpr DWORD kTerminateWaitMs = 10000;

    PCWorkerThread() = default;
    ~PCWorkerThread() override;
    PCWorkerThread(const PCWorkerThread&) = delete;
    PCWorkerThread& operator=(const PCWorkerThread&) = delete;

    // Starts routine(argument) on a new thread, held before the routine until resume() when
    // startSuspended is non-zero (a thread never resumed ends without running the routine when
    // the worker is terminated or destroyed). A run still going from an earlier create() is kept
    // track of (and waited for by the destructor).
    DWORD create(PCThreadRoutine routine, void* argument, BOOL startSuspended) override;
    // The stored priority value: 35, whatever setPriority did.
    LONG getPriority() override { return priority_; }
    DWORD setPriority(const DWORD* level) override;
    // 0 when the thread has ended, PCWT_TIMEOUT when it still runs after the time given.
    DWORD wait(DWORD milliseconds) override;
    // Asks the run to stop, then waits up to kTerminateWaitMs for it: 0 when it ended,
    // PCWT_TIMEOUT when it still runs (it goes on; the destructor will wait for it).
    DWORD terminate() override;
    // A thread can only be held before it has begun its routine (or by itself): a running one
    // answers PCWT_SYSTEM_BASE | ERROR_NOT_SUPPORTED.
    DWORD suspend() override;
    DWORD resume() override;

    // The run of the current create(): whether a stop was asked for; an event signalled then
    // (for routines that wait on handles). Null / false without a run.
    bool stopRequested() const;
    HANDLE stopEvent() const;
    HANDLE handle() const { return handle_; }
    // The threads of the current run and of earlier runs still kept track of: a caller that
    // must know every run has ended waits for all of them.
    std::vector<HANDLE> handles() const;
    // The thread's id (0 without a thread); asked of a thread that has not run yet, it waits
    // until the thread has one.
    DWORD threadId() const;

    // Called from inside a routine: whether its own run was asked to stop, and the event.
    static bool currentStopRequested();
    static HANDLE currentStopEvent();

    struct Run;  // one create(): routine, argument, stop state

  private:
    void reapEarlier();

    HANDLE handle_ = nullptr;
    LONG priority_ = 35;
    void* argument_ = nullptr;
    PCThreadRoutine routine_ = nullptr;
    std::shared_ptr<Run> run_;
    // Earlier runs that had not ended when a new one was created.
    std::vector<std::pair<HANDLE, std::shared_ptr<Run>>> earlier_;
};

// ---- Helpers ----------------------------------------------------------------------------------

// ANSI-page text (CP_ACP) to wide text, terminator included; null gives the empty text.
void toWide(const char* text, std::u16string& out);
// Wide text to the ANSI page.
void toAnsi(const char16_t* text, std::string& out);
// Always false: no platform of the Windows 9x family is served.
bool isWindows9x();
// Opens a file by its Windows-form wide path; null on failure.
FILE* openFile(const char16_t* path, const char16_t* mode);
// Renames a file whose name begins with blanks to the name without them, in its folder, making
// its attributes normal for the rename and putting them back afterwards (also when the rename
// fails). True with out = the file's path (unchanged when its name has no leading blank); false
// when the path has no backslash, the name is all blanks, or an attribute or rename call fails
// (an existing file of the new name is never replaced).
bool removeLeadingBlanks(const std::u16string& path, std::u16string& out);
