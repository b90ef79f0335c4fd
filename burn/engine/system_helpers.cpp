/*
 * Wraps Win32 locks, threads and priorities, and converts between sector addresses and
 * minute-second-frame form. A lock lives in one tagged block from CreateLock to DestroyLock.
 * StartThread passes its function and argument to the new thread in a heap block, which that
 * thread frees.
 */
#include "system_helpers.h"

#include <cstdlib>
#include <new>

#include "win/thread.h"

namespace talmo::burn {

struct EngineLock {
    CRITICAL_SECTION section;
};

EngineLock* CreateLock() {
    auto* lock = static_cast<EngineLock*>(TaggedAlloc(sizeof(EngineLock), "CSEC"));
    if (!lock) return nullptr;
    new (lock) EngineLock{};
    InitializeCriticalSection(&lock->section);
    return lock;
}

void EnterLock(EngineLock* lock) {
    EnterCriticalSection(&lock->section);
}

void LeaveLock(EngineLock* lock) {
    LeaveCriticalSection(&lock->section);
}

void DestroyLock(EngineLock* lock) {
    if (!lock) return;
    DeleteCriticalSection(&lock->section);
    // Pairs with the placement new in CreateLock; the storage itself goes back through TaggedFree.
    lock->~EngineLock();
    TaggedFree(lock);
}

namespace {

struct StartBlock {
    void (*function)(void*);
    void* argument;
};

DWORD Trampoline(LPVOID param) {
    // Copied to the stack so the heap block can be freed before the function runs, however long it
    // takes.
    StartBlock block = *static_cast<StartBlock*>(param);
    TaggedFree(param);
    block.function(block.argument);
    return 0;
}

}  // namespace

bool StartThread(void (*function)(void*), void* argument) {
    auto* block = static_cast<StartBlock*>(TaggedAlloc(sizeof(StartBlock), "STHD"));
    if (!block) return false;
    *block = {function, argument};
    HANDLE thread = CreateThread(nullptr, 0, Trampoline, block, 0, nullptr);
    if (!thread) {
        // No thread exists to free the block, so it is still owned here.
        TaggedFree(block);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void SleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

void RaiseThreadPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

int CurrentThreadPriority() {
    return GetThreadPriority(GetCurrentThread());
}

void* TaggedAlloc(std::size_t size, const char*) {
    return std::malloc(size);
}

void TaggedFree(void* block) {
    std::free(block);
}

std::int32_t MsfToLba(std::uint8_t m, std::uint8_t s, std::uint8_t f) {
    std::int32_t frames = (m * 60 + s) * 75 + f;
    // 450150 is 100 minutes of frames plus the 150-frame offset: 99:59:74 is frame 449999 and
    // becomes -151.
    return m >= 90 ? frames - 450150 : frames - 150;
}

Msf LbaToMsf(std::int32_t lba) {
    // The inverse split: -151 gives 449999, thus 99:59:74, while 0 gives 150, thus 00:02:00.
    std::int32_t x = lba < -150 ? lba + 450150 : lba + 150;
    Msf r;
    r.m = static_cast<std::uint8_t>(x / 4500);
    r.s = static_cast<std::uint8_t>((x % 4500) / 75);
    r.f = static_cast<std::uint8_t>(x % 75);
    return r;
}

Msf LbaToBcdMsf(std::int32_t lba) {
    Msf r = LbaToMsf(lba);
    return {BinToBcd(r.m), BinToBcd(r.s), BinToBcd(r.f)};
}

}  // namespace talmo::burn
