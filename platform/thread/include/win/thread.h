// Threads, events, semaphores, critical sections, clocks and multimedia timers.
//
// There is no TerminateThread: a thread cannot be killed safely (it may hold locks or be half
// way through a write). Workers stop cooperatively (a stop flag or an event they watch), and
// an owner never frees state that a thread it did not join may still use; waiting on a
// thread's handle is the join. A thread's handle may be closed while the thread runs: its
// object lives until the thread has ended and every handle is gone.
//
// Thread ids are Linux thread ids. Every thread created here has a message queue from its start,
// so PostThreadMessageW right after CreateThread reaches it; other threads get theirs on first
// use of a message function.
#pragma once

#include "win/handle.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define EVENT_ALL_ACCESS 0x001F0003u
#define EVENT_MODIFY_STATE 0x00000002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// A critical section: recursive for its owner, not shared between processes. The storage holds
// the implementation's lock; OwningThread and RecursionCount read as on Windows.
struct CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;  // the owner's thread id, 0 when free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
    alignas(16) unsigned char Lock[48];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

// ---- multimedia timers ----
using MMRESULT = UINT;
using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1,
                                DWORD_PTR dw2);
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define MMSYSERR_INVALPARAM 11u
#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIME_KILL_SYNCHRONOUS 0x0100u

struct TIMECAPS {
    UINT wPeriodMin;
    UINT wPeriodMax;
};
using LPTIMECAPS = TIMECAPS*;

extern "C" {
// ---- threads ----
// Starts a thread; CREATE_SUSPENDED holds it before its routine until ResumeThread. The stack
// size is honoured from 64 KiB up (0 = default).
TALMO_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                              LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                              DWORD dwCreationFlags, LPDWORD lpThreadId);
// The C run-time form: the handle as an integer, 0 on failure (errno set).
TALMO_API std::uintptr_t _beginthreadex(void* security, unsigned stack_size,
                                        unsigned (*start_address)(void*), void* arglist,
                                        unsigned initflag, unsigned* thrdaddr);
// Ends the calling thread (stack objects are destroyed as by an exception).
[[noreturn]] TALMO_API void ExitThread(DWORD dwExitCode);
[[noreturn]] TALMO_API void _endthreadex(unsigned retval);
// Previous suspend count, or 0xFFFFFFFF.
TALMO_API DWORD ResumeThread(HANDLE hThread);
// Honoured where it can be done safely: for a thread that has not begun its routine yet
// (created suspended), and for the calling thread itself (it sleeps until another thread
// resumes it). A running thread cannot be stopped at an arbitrary point on Linux without risking
// a deadlock on a lock it holds: that answers 0xFFFFFFFF with ERROR_NOT_SUPPORTED.
TALMO_API DWORD SuspendThread(HANDLE hThread);
// STILL_ACTIVE while the thread runs.
TALMO_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
TALMO_API DWORD GetThreadId(HANDLE hThread);
// Names the thread as the system shows it (/proc/<pid>/task/<tid>/comm, debuggers, top): the
// text in UTF-8, cut to the 15 bytes Linux keeps (never inside a character). E_HANDLE for a
// handle that is no thread, HRESULT_FROM_WIN32 of the failure when the name cannot be set.
TALMO_API HRESULT SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription);
// THREAD_PRIORITY_* values. Mapped to the thread's nice value (IDLE 19, LOWEST 10,
// BELOW_NORMAL 5, NORMAL 0, ABOVE_NORMAL -5, HIGHEST -10, TIME_CRITICAL -20, relative to the
// process's own); where Linux refuses (raising priority needs a privilege) the value is only
// recorded. GetThreadPriority answers the value last set either way.
TALMO_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
TALMO_API int GetThreadPriority(HANDLE hThread);
// Sleep(0) yields the processor.
TALMO_API void Sleep(DWORD dwMilliseconds);
TALMO_API DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
TALMO_API BOOL SwitchToThread();

// ---- events and semaphores (unnamed; a name fails with ERROR_NOT_SUPPORTED) ----
TALMO_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                              BOOL bInitialState, LPCWSTR lpName);
TALMO_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName,
                                DWORD dwFlags, DWORD dwDesiredAccess);
TALMO_API BOOL SetEvent(HANDLE hEvent);
TALMO_API BOOL ResetEvent(HANDLE hEvent);
// Releases the threads waiting now (all for a manual-reset event, one for an auto-reset
// event) and leaves the event unsignalled.
TALMO_API BOOL PulseEvent(HANDLE hEvent);
TALMO_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                  LONG lMaximumCount, LPCWSTR lpName);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
TALMO_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// ---- critical sections ----
TALMO_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TALMO_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                     DWORD dwSpinCount);
TALMO_API BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                           DWORD Flags);
TALMO_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TALMO_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TALMO_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TALMO_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- clocks ----
// Milliseconds since the system started (suspend included); GetTickCount wraps after 49.7 days.
TALMO_API DWORD GetTickCount();
TALMO_API ULONGLONG GetTickCount64();
TALMO_API DWORD timeGetTime();
// Nanosecond counter: the frequency is 1 000 000 000.
TALMO_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
TALMO_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// ---- multimedia timers ----
// One timer thread runs every callback, one at a time. A periodic timer keeps its rate from
// its first due time and skips ticks it is too late for rather than bunching them. The
// resolution is accepted and ignored (timers are as exact as the scheduler allows).
// TIME_CALLBACK_EVENT_SET / _PULSE take an event handle in place of the callback.
// Returns the timer id, or 0 for a delay outside 1..1000000 ms or a null callback.
TALMO_API MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK fptc,
                                DWORD_PTR dwUser, UINT fuEvent);
// Once it returns, the timer's callback neither runs nor will run again (it waits for a
// callback under way unless called from that callback; while it waits it still handles
// messages sent to the calling thread, so a callback that sends to the caller's windows cannot
// deadlock it). MMSYSERR_INVALPARAM for an unknown id (a one-shot timer that fired is gone).
TALMO_API MMRESULT timeKillEvent(UINT uTimerID);
TALMO_API MMRESULT timeBeginPeriod(UINT uPeriod);  // no effect: TIMERR_NOERROR
TALMO_API MMRESULT timeEndPeriod(UINT uPeriod);    // no effect: TIMERR_NOERROR
TALMO_API MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
}
