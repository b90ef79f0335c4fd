/*
 * Forwards the COMS_ calls to whichever transport is installed, through one table of function
 * pointers shared by the whole process. Until an open succeeds the table holds stand-by entries
 * that answer harmlessly, so callers need no null checks. COMS_Open tries the Afs transport first
 * and the ASPI one second, and installs only a table whose open succeeded. The inquiry and the
 * ATAPI check are built on COMS_CmdIn and so work over either transport.
 */
#include "transport.h"

#include <cstring>

#include "debug_log.h"

namespace talmo::burn {

namespace {

void StandbyClose() {}
std::uint32_t StandbyZero() {
    return 0;
}
std::uint32_t StandbyType(std::uint32_t) {
    return 255;
}
std::uint32_t StandbyIndex(std::uint32_t) {
    return 0;
}
const BusInfo* StandbyBusInfo(std::uint32_t) {
    return nullptr;
}
// Commands report 0 for failure, and the stand-by versions leave the result, buffer and length
// untouched.
std::uint32_t StandbyCmd(std::uint32_t, const CommandBlock*, CommandResult*, void*) {
    return 0;
}
std::uint32_t StandbyCmdOut(std::uint32_t, const CommandBlock*, CommandResult*, void*, const void*,
                            std::uint32_t*) {
    return 0;
}
std::uint32_t StandbyCmdIn(std::uint32_t, const CommandBlock*, CommandResult*, void*, void*,
                           std::uint32_t*) {
    return 0;
}
std::uint32_t StandbyFlag(std::uint32_t, std::uint32_t) {
    return 0;
}

// The entries are matched to the table's fields by position. Several share a signature, so a
// swapped pair would still compile and send calls to the wrong function.
constexpr TransportTable kStandby = {
    StandbyClose, StandbyZero,   StandbyZero,  StandbyType, StandbyBusInfo, StandbyIndex,
    StandbyCmd,   StandbyCmdOut, StandbyCmdIn, StandbyFlag, StandbyFlag,    StandbyIndex,
};

TransportTable g_transport = kStandby;

}  // namespace

const TransportTable& CurrentTransport() {
    return g_transport;
}
void InstallTransport(const TransportTable& table) {
    g_transport = table;
}
void ResetTransport() {
    g_transport = kStandby;
}

// The first failed check decides the log line: a bad index together with an event is reported as
// an invalid device. A null dataLength skips the size check, and an odd size such as 0x801 is
// refused.
bool CommandChecksPass(std::uint32_t index, std::uint32_t deviceCount, const CommandBlock& block,
                       const void* event, const std::uint32_t* dataLength) {
    const unsigned op = block.cdb[0];
    if (index >= deviceCount) {
        DebugLog("COMS_Cmd %02x invalid device %d", op, static_cast<int>(index));
        return false;
    }
    if (event) {
        DebugLog("COMS_Cmd %02x event not supported", op);
        return false;
    }
    if (dataLength && (*dataLength & 1)) {
        DebugLog("COMS_Cmd %02x bad buffer size device %d size %04x", op, static_cast<int>(index),
                 static_cast<unsigned>(*dataLength));
        return false;
    }
    return true;
}

extern "C" {

std::uint32_t COMS_Open() {
    DebugLog("COMS_Open: entered");
    // The open fills a local copy that starts from the stand-by entries. If both transports fail,
    // the table installed before stays in use.
    TransportTable table = kStandby;
    if (COMS_AfsOpen(&table) == 0) {
        InstallTransport(table);
        DebugLog("COMS_Open: Afs opened");
        return 0;
    }
    // Started afresh, so nothing the failed open may have stored is mixed into the ASPI table. An
    // open returns 0 for success, the reverse of the commands.
    table = kStandby;
    if (COMS_AspiOpen(&table) == 0) {
        InstallTransport(table);
        DebugLog("COMS_Open: aspi opened");
        return 0;
    }
    DebugLog("COMS_Open: failed");
    return 1;
}

void COMS_Close() {
    g_transport.close();
}
std::uint32_t COMS_Reserved() {
    return g_transport.reserved();
}
std::uint32_t COMS_GetDeviceCount() {
    return g_transport.getDeviceCount();
}
std::uint32_t COMS_GetDeviceType(std::uint32_t index) {
    return g_transport.getDeviceType(index);
}
std::uint32_t COMS_GetDriveLetter(std::uint32_t index) {
    return g_transport.getDriveLetter(index);
}
const BusInfo* COMS_GetBusInfo(std::uint32_t index) {
    return g_transport.getBusInfo(index);
}

std::uint32_t COMS_Cmd(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                       void* event) {
    return g_transport.cmd(index, block, result, event);
}

std::uint32_t COMS_CmdOut(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                          void* event, const void* data, std::uint32_t* length) {
    return g_transport.cmdOut(index, block, result, event, data, length);
}

std::uint32_t COMS_CmdIn(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                         void* event, void* buffer, std::uint32_t* length) {
    return g_transport.cmdIn(index, block, result, event, buffer, length);
}

std::uint32_t COMS_BlockDevice(std::uint32_t index, std::uint32_t mode) {
    return g_transport.blockDevice(index, mode);
}

std::uint32_t COMS_SetFilterFlag(std::uint32_t index, std::uint32_t on) {
    return g_transport.setFilterFlag(index, on);
}

std::uint32_t COMS_IsFilterFlagClear(std::uint32_t index) {
    return g_transport.isFilterFlagClear(index);
}

// text29 must have room for 29 bytes and is written only on success. The 28 characters begin at
// byte 8 of the answer, so a 36-byte answer just covers them; the zeroed buffer stands in for
// anything shorter.
std::uint32_t COMS_Inquiry(std::uint32_t index, char* text29) {
    CommandBlock block{};
    block.length = 6;
    block.cdb[0] = 0x12;
    block.cdb[4] = 64;
    std::uint8_t answer[64] = {};
    std::uint32_t length = sizeof answer;
    if (!COMS_CmdIn(index, &block, nullptr, nullptr, answer, &length)) return 0;
    std::memset(text29, 0, 29);
    std::memcpy(text29, answer + 8, 28);
    DebugLog("INQ device %02d <%s>", static_cast<int>(index), text29);
    return 1;
}

// Asks for mode page 0x2A and looks for its code where the page can begin. An answer of 00 3e 00
// 00 00 00 00 00 2a has it at byte 8 and gives 1.
std::uint32_t COMS_CheckATAPI(std::uint32_t index) {
    DebugLog("COMS_CheckATAPI: %02ld", static_cast<long>(index));
    CommandBlock block{};
    block.length = 10;
    block.cdb[0] = 0x5A;
    block.cdb[2] = 0x2A;
    block.cdb[8] = 64;
    std::uint8_t answer[64] = {};
    std::uint32_t length = sizeof answer;
    // A refused command keeps this 0, so callers cannot tell it from an answer without the page.
    int result = 0;
    if (COMS_CmdIn(index, &block, nullptr, nullptr, answer, &length)) {
        DebugHexDump("CKAT", answer, 16);
        // The page follows a 4-byte or an 8-byte mode header.
        result = answer[4] == 0x2A || answer[8] == 0x2A ? 1 : 0;
    }
    DebugLog("COMS_CheckATAPI: %02ld result %d", static_cast<long>(index), result);
    return static_cast<std::uint32_t>(result);
}

}  // extern "C"

}  // namespace talmo::burn
