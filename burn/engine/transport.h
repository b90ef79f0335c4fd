// The command transport: every drive command of the engine goes through the process-wide
// transport table that COMS_Open fills.
#pragma once

#include <cstdint>

#include "command.h"

namespace talmo::burn {

struct BusInfo {
    std::uint32_t port, path, target, lun;
    std::uint32_t filterVersion, transportVersion;
    std::uint32_t scsi;  // 0 when the ATAPI check succeeds, else 1
    std::uint32_t autorun;
    std::uint8_t reserved[28];
    char busName[32];
};
static_assert(sizeof(BusInfo) == 92);

using Entry_Close = void (*)();
using Entry_Reserved = std::uint32_t (*)();
using Entry_GetDeviceCount = std::uint32_t (*)();
using Entry_Index = std::uint32_t (*)(std::uint32_t index);
using Entry_GetBusInfo = const BusInfo* (*)(std::uint32_t index);
using Entry_Cmd = std::uint32_t (*)(std::uint32_t index, const CommandBlock* block,
                                    CommandResult* result, void* event);
using Entry_CmdOut = std::uint32_t (*)(std::uint32_t index, const CommandBlock* block,
                                       CommandResult* result, void* event, const void* data,
                                       std::uint32_t* length);
using Entry_CmdIn = std::uint32_t (*)(std::uint32_t index, const CommandBlock* block,
                                      CommandResult* result, void* event, void* buffer,
                                      std::uint32_t* length);
using Entry_IndexFlag = std::uint32_t (*)(std::uint32_t index, std::uint32_t value);

// The transport's entry points, in this order.
struct TransportTable {
    Entry_Close close;
    Entry_Reserved reserved;
    Entry_GetDeviceCount getDeviceCount;
    Entry_Index getDeviceType;
    Entry_GetBusInfo getBusInfo;
    Entry_Index getDriveLetter;
    Entry_Cmd cmd;
    Entry_CmdOut cmdOut;
    Entry_CmdIn cmdIn;
    Entry_IndexFlag blockDevice;
    Entry_IndexFlag setFilterFlag;
    Entry_Index isFilterFlagClear;
};

// The table as it stands (stand-by entries until a transport is opened).
const TransportTable& CurrentTransport();
void InstallTransport(const TransportTable& table);
void ResetTransport();  // back to the stand-by entries

// One transport's open: 0 when it found devices.
using TransportOpen = std::uint32_t (*)(TransportTable* table);
std::uint32_t COMS_AfsOpen(TransportTable* table);
std::uint32_t COMS_AspiOpen(TransportTable* table);

extern "C" {
std::uint32_t COMS_Open();
void COMS_Close();
std::uint32_t COMS_Reserved();
std::uint32_t COMS_GetDeviceCount();
std::uint32_t COMS_GetDeviceType(std::uint32_t index);
std::uint32_t COMS_GetDriveLetter(std::uint32_t index);
const BusInfo* COMS_GetBusInfo(std::uint32_t index);
std::uint32_t COMS_Cmd(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                       void* event);
std::uint32_t COMS_CmdOut(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                          void* event, const void* data, std::uint32_t* length);
std::uint32_t COMS_CmdIn(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                         void* event, void* buffer, std::uint32_t* length);
std::uint32_t COMS_BlockDevice(std::uint32_t index, std::uint32_t mode);
std::uint32_t COMS_SetFilterFlag(std::uint32_t index, std::uint32_t on);
std::uint32_t COMS_IsFilterFlagClear(std::uint32_t index);
std::uint32_t COMS_Inquiry(std::uint32_t index, char* text29);
std::uint32_t COMS_CheckATAPI(std::uint32_t index);
}

// The checks every command entry makes, in order (index, event, length); logs the refusal.
// dataLength is null for commands without data.
bool CommandChecksPass(std::uint32_t index, std::uint32_t deviceCount, const CommandBlock& block,
                       const void* event, const std::uint32_t* dataLength);

}  // namespace talmo::burn
