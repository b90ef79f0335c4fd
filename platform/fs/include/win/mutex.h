// Mutexes: unnamed ones inside the process, named ones shared by the user's processes.
//
// A named mutex is a lock file in the user's runtime folder ($XDG_RUNTIME_DIR/talmo, or a 0700
// folder of the user's own under /tmp): the kernel lets go of it when its holder dies, and the
// next owner's wait answers WAIT_ABANDONED_0 (the mutex is then held, as on Windows). Ownership
// is per thread and recursive; ReleaseMutex ("win/handle.h") by anyone else fails with
// ERROR_NOT_OWNER. "Local\" and "Global\" prefixes name the same mutex as the bare name.
//
// An endless wait (INFINITE) on a named mutex is bounded: after 30 seconds, or the limit set
// below, it ends with WAIT_TIMEOUT and ERROR_TIMEOUT, so that a holder that never lets go is
// reported as a failure rather than hanging its waiter. Waits with a time-out of their own keep
// it.
#pragma once

#include <cstdint>

#include "win/base.h"
#include "win/handle.h"
#include "win/thread.h"

#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u

extern "C" {
// ERROR_ALREADY_EXISTS (with a valid handle) when a handle of that name was open somewhere;
// bInitialOwner takes effect only for a mutex this call created.
TALMO_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                              LPCWSTR lpName);
// Null with ERROR_FILE_NOT_FOUND when no process has a mutex of that name open.
TALMO_API HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
}

namespace talmo::fs {

// The bound of endless waits on named mutexes (milliseconds; INFINITE restores the default:
// TALMO_NAMED_WAIT_MS, else 30000).
TALMO_API void setNamedWaitLimit(DWORD milliseconds);
TALMO_API DWORD namedWaitLimit();

// While the calling thread holds the named mutex `mutex`: a number that stays the same from one
// of this process's holdings to the next as long as no other process held the mutex between
// them, and changes when one did (or its count could not be kept). What the process read under
// the mutex is still what stands, while the number is the one it read under, unless the process
// itself changed it. 0 when the caller does not hold the mutex, or it is no named mutex.
TALMO_API std::uint64_t namedMutexEpoch(HANDLE mutex);

// Whether another process took the named mutex `mutex` since this process's holding that
// namedMutexEpoch answered `epoch` for (or holds it now): what was read under that holding may no
// longer stand. Asked without taking the mutex: its count is read through a mapping of its lock
// file, made at the first ask (no call after it). True too where the count cannot be read, `epoch`
// is 0, or `mutex` is no named mutex.
TALMO_API bool namedMutexTakenElsewhereSince(HANDLE mutex, std::uint64_t epoch);

}  // namespace talmo::fs
