// The library's outside surface: named tables of plain functions, handed out by name.
#pragma once

#include <cstdint>

#include "debug_log.h"
#include "transport.h"

namespace talmo::burn {

// "CDR4COMS": the transport and the debug log, as current when the table was created.
struct Cdr4ComsTable {
    std::uint32_t version[2];  // 104, 104
    std::uint32_t (*Open)();
    void (*Close)();
    std::uint32_t (*Reserved)();
    std::uint32_t (*GetDeviceType)(std::uint32_t index);
    std::uint32_t (*Inquiry)(std::uint32_t index, char* text29);
    Entry_Cmd Cmd;
    Entry_CmdOut CmdOut;
    Entry_CmdIn CmdIn;
    void (*DebugStart)(const char* fileName, std::uint32_t append);
    void (*DebugStop)();
    std::uint64_t (*DebugPrintf)(const char* text);
    Entry_GetBusInfo GetBusInfo;
    Entry_IndexFlag SetFilterFlag;
    Entry_Index IsFilterFlagClear;
    Entry_IndexFlag BlockDevice;
    Entry_Index GetDriveLetter;
};
static_assert(sizeof(Cdr4ComsTable) == 8 + 16 * sizeof(void*));

class I_YellowBookWizard;

// "YELLOWBW": the data-disc writer.
struct YellowBwTable {
    std::uint32_t version[2];  // 100, 100
    I_YellowBookWizard* (*Create)();
    void (*Destroy)(I_YellowBookWizard* writer);
};
static_assert(sizeof(YellowBwTable) == 8 + 2 * sizeof(void*));

// Test seam: a named table's reference count and how often its create and release ran.
struct LibObjectStats {
    int count = 0, creations = 0, releases = 0;
};
LibObjectStats GetLibObjectStats(const char* name);

}  // namespace talmo::burn

extern "C" {
__attribute__((visibility("default"))) void* DLL_LL_GetLibObject(const char* name);
__attribute__((visibility("default"))) void DLL_LL_ReleaseObject(void* table);
}
