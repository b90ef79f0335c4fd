// The system's description (GetSystemInfo): processors, page size.
#pragma once

#include "win/base.h"

// What GetSystemInfo reports: the processors are those this process may run on (its affinity),
// which is what a pool of worker threads should be sized to.
struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

extern "C" TALMO_API void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
