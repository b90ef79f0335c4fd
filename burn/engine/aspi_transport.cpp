// The second transport: command blocks through the ASPI layer, chosen when the first transport
// finds no drive. Drives behind a drive filter answer its commands; a plain drive never sees
// them here (the layer answers them).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug_log.h"
#include "transport.h"
#include "win/aspi.h"
#include "win/file.h"
#include "win/module.h"
#include "win/shell.h"
#include "win/thread.h"
#include "win/utf.h"

namespace talmo::burn {

namespace {

constexpr std::uint32_t kMaxDevices = 64;

struct AspiDevice {
    std::uint8_t adapter, target, type;
};

struct AspiState {
    HMODULE library = nullptr;
    GetASPI32SupportInfoProc supportInfo = nullptr;
    SendASPI32CommandProc send = nullptr;
    GetASPI32DLLVersionProc version = nullptr;
    std::vector<AspiDevice> devices;
    bool lettersFilled = false;
    char letters[128] = {};
    std::uint32_t autorun[128] = {};
    BusInfo bus{};
};

AspiState& State() {
    static AspiState s;
    return s;
}

void Unload() {
    AspiState& s = State();
    if (s.library) FreeLibrary(s.library);
    s.library = nullptr;
    s.supportInfo = nullptr;
    s.send = nullptr;
    s.version = nullptr;
    s.devices.clear();
}

// One request on the device, waited for on an event of its own; the finished request.
bool Send(std::uint32_t index, const CommandBlock& block, std::uint8_t flags, void* buffer,
          std::uint32_t length, AspiExecute& r) {
    AspiState& s = State();
    const AspiDevice& d = s.devices[index];
    std::memset(&r, 0, sizeof r);
    r.header.command = SC_EXEC_SCSI_CMD;
    r.header.adapter = d.adapter;
    r.header.flags = static_cast<std::uint8_t>(SRB_EVENT_NOTIFY | flags);
    r.target = d.target;
    r.lun = 0;
    r.bufferLength = length;
    r.buffer = static_cast<std::uint8_t*>(buffer);
    r.senseLength = ASPI_SENSE_LEN;
    r.cdbLength = block.length;
    std::memcpy(r.cdb, block.cdb, 16);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.event = event;
    DWORD status = s.send(&r);
    // Wait only while the request is still pending: a request ended at once may not signal.
    if (event && status == SS_PENDING) WaitForSingleObject(event, INFINITE);
    if (event) CloseHandle(event);
    return r.header.status == SS_COMP;
}

std::uint32_t Execute(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                      void* event, std::uint8_t flags, void* data, std::uint32_t* length) {
    AspiState& s = State();
    const bool hasData = flags != 0;
    if (!CommandChecksPass(index, static_cast<std::uint32_t>(s.devices.size()), *block, event,
                           nullptr))
        return 0;
    if (hasData && (reinterpret_cast<std::uintptr_t>(data) & 3)) {
        DebugLog("COMS_Cmd %02x bad alignment device %d buf %04x", block->cdb[0],
                 static_cast<int>(index),
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(data) & 0xFFFF));
        return 0;
    }
    if (hasData && !CommandChecksPass(index, static_cast<std::uint32_t>(s.devices.size()), *block,
                                      event, length))
        return 0;
    const std::uint32_t dataLength = hasData ? *length : 0;
    std::uint64_t start = DebugCommandStart(index, *block, dataLength,
                                            !hasData               ? " -  "
                                            : flags == SRB_DIR_OUT ? "OUT "
                                                                   : "IN  ");
    AspiExecute r;
    if (Send(index, *block, flags, data, dataLength, r)) {
        DebugCommandResult(index, *block, true, start, nullptr, 0, 0);
        if (result) result->status = 0;
        return 1;
    }
    DebugCommandResult(index, *block, false, start, r.sense, r.targetStatus, r.header.status);
    if (result) {
        result->status = 2;
        std::memcpy(result->sense, r.sense, sizeof result->sense);
    }
    return 0;
}

// A filter command: true when the answer was the filter's (key 6, ASC FFh), with its value.
bool FilterCommand(std::uint32_t index, std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3,
                   std::uint8_t byte4, std::uint8_t* value) {
    CommandBlock b{};
    b.length = 6;
    b.cdb[1] = byte1;
    b.cdb[2] = byte2;
    b.cdb[3] = byte3;
    b.cdb[4] = byte4;
    AspiExecute r;
    Send(index, b, 0, nullptr, 0, r);
    const bool filter = r.targetStatus == 2 && (r.sense[2] & 0x0F) == 6 && r.sense[12] == 0xFF;
    if (value) *value = r.sense[13];
    return filter;
}

void AspiClose() {
    Unload();
}

std::uint32_t AspiReserved() {
    return 0;
}

std::uint32_t AspiDeviceCount() {
    return static_cast<std::uint32_t>(State().devices.size());
}

std::uint32_t AspiTypeOf(std::uint32_t index) {
    return index < State().devices.size() ? State().devices[index].type : 255;
}

// The letters, once per process: each device asked for its letter through the filter command.
// (The kernel driver's attach request has nothing to attach to here.)
void FillLetters() {
    AspiState& s = State();
    if (s.lettersFilled) return;
    s.lettersFilled = true;
    std::memset(s.letters, 0, sizeof s.letters);
    std::memset(s.autorun, 0, sizeof s.autorun);
    for (std::uint32_t i = 0; i < s.devices.size() && i < kMaxDevices; ++i) {
        std::uint8_t letter = 0;
        if (FilterCommand(i, 0, 11, 0, 0, &letter) && letter != '#')
            s.letters[i] = static_cast<char>(letter);
    }
}

std::uint32_t AspiDriveLetter(std::uint32_t index) {
    if (index >= State().devices.size()) return 0xFFFFFFFFu;
    FillLetters();
    return static_cast<std::uint8_t>(State().letters[index]);
}

std::uint32_t AspiCmd(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                      void* event) {
    return Execute(index, block, result, event, 0, nullptr, nullptr);
}

std::uint32_t AspiCmdOut(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                         void* event, const void* data, std::uint32_t* length) {
    return Execute(index, block, result, event, SRB_DIR_OUT, const_cast<void*>(data), length);
}

std::uint32_t AspiCmdIn(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                        void* event, void* buffer, std::uint32_t* length) {
    return Execute(index, block, result, event, SRB_DIR_IN, buffer, length);
}

std::uint32_t AspiBlockDevice(std::uint32_t index, std::uint32_t mode) {
    if (index >= State().devices.size() || mode == 2) return 0;
    char16_t windows[260] = {};
    GetWindowsDirectoryW(windows, 260);
    std::string vob = toUtf8(windows) + "\\system\\iosubsys\\vobiw.vxd";
    DebugLog("COMS_AspiBlockDevice: %s", vob.c_str());
    std::uint8_t value = 0;
    if (std::FILE* f = _wfopen(toUtf16(vob).c_str(), u"rb")) {
        std::fclose(f);
        DebugLog("COMS_AspiBlockDevice: Set VOB blocking");
        if (!FilterCommand(index, 0, 6, 2, 2, &value)) {
            DebugLog("COMS_AspiBlockDevice: error setting blocking type");
            return 0;
        }
    } else {
        DebugLog("COMS_AspiBlockDevice: Set normal blocking");
        if (!FilterCommand(index, 0, 6, 1, 2, &value)) {
            DebugLog("COMS_AspiBlockDevice: error setting blocking type");
            return 0;
        }
    }
    return FilterCommand(index, 0, mode ? 4 : 5, 0, 0, &value) ? 1 : 0;
}

std::uint32_t AspiSetFilterFlag(std::uint32_t index, std::uint32_t on) {
    if (index >= State().devices.size()) return 0;
    return FilterCommand(index, on ? 3 : 2, 0, 0, 0, nullptr) ? 1 : 0;
}

std::uint32_t AspiIsFilterFlagClear(std::uint32_t index) {
    if (index >= State().devices.size()) return 0;
    std::uint8_t value = 1;
    return FilterCommand(index, 4, 0, 0, 0, &value) && value == 0 ? 1 : 0;
}

const BusInfo* AspiGetBusInfo(std::uint32_t index) {
    AspiState& s = State();
    if (index >= s.devices.size()) return nullptr;
    const AspiDevice& d = s.devices[index];
    std::memset(&s.bus, 0, sizeof s.bus);
    s.bus.port = d.adapter;
    s.bus.path = 0;
    s.bus.target = d.target;
    s.bus.lun = 0;
    std::uint8_t value = 0;
    s.bus.filterVersion = FilterCommand(index, 0, 1, 0, 0, &value) ? value : 0;
    if (s.version) {
        DWORD v = s.version();
        DebugLog("GetASPI32DLLVersion returned %04x", static_cast<unsigned>(v));
        s.bus.transportVersion = (v & 0xFF) * 100 + ((v & 0xFFFF) >> 8);
    } else {
        s.bus.transportVersion = 100;
    }
    s.bus.scsi = COMS_CheckATAPI(index) ? 0 : 1;
    FillLetters();
    s.bus.autorun = s.autorun[index];
    AspiHostInquiry q{};
    q.header.command = SC_HA_INQUIRY;
    q.header.adapter = d.adapter;
    if (s.send(&q) == SS_COMP) {
        std::memcpy(s.bus.busName, q.identifier, 16);
        s.bus.busName[16] = 0;
    }
    return &s.bus;
}

constexpr TransportTable kAspiTable = {
    AspiClose,      AspiReserved,    AspiDeviceCount,   AspiTypeOf,
    AspiGetBusInfo, AspiDriveLetter, AspiCmd,           AspiCmdOut,
    AspiCmdIn,      AspiBlockDevice, AspiSetFilterFlag, AspiIsFilterFlagClear,
};

}  // namespace

std::uint32_t COMS_AspiOpen(TransportTable* table) {
    AspiState& s = State();
    DebugLog("COMS_AspiOpen: Checking already open");
    if (s.library) {
        *table = kAspiTable;
        return 0;
    }
    s.library = LoadLibraryW(u"KWAX_32.DLL");
    if (!s.library) {
        DebugLog("COMS_Open: Loading WNASPI32.DLL");
        s.library = LoadLibraryW(u"WNASPI32.DLL");
    }
    if (!s.library) return 1;
    DebugLog("COMS_Open: Find GetASPI32SupportInfo");
    s.supportInfo = reinterpret_cast<GetASPI32SupportInfoProc>(
        GetProcAddress(s.library, "GetASPI32SupportInfo"));
    DebugLog("COMS_Open: Find SendASPI32Command");
    s.send =
        reinterpret_cast<SendASPI32CommandProc>(GetProcAddress(s.library, "SendASPI32Command"));
    DebugLog("COMS_Open: Find GetASPI32DLLVersion");
    s.version =
        reinterpret_cast<GetASPI32DLLVersionProc>(GetProcAddress(s.library, "GetASPI32DLLVersion"));
    if (!s.supportInfo || !s.send) {
        Unload();
        return 1;
    }
    DebugLog("COMS_Open: GetASPI32SupportInfo");
    if ((s.supportInfo() & 0xFF) == 0) {
        Unload();
        return 1;
    }
    DebugLog("COMS_Open: Checking device types");
    for (std::uint8_t adapter = 0; adapter < 16; ++adapter)
        for (std::uint8_t target = 0; target < 16; ++target) {
            AspiDeviceType r{};
            r.header.command = SC_GET_DEV_TYPE;
            r.header.adapter = adapter;
            r.target = target;
            if (s.send(&r) != SS_COMP) continue;
            if (s.devices.size() < kMaxDevices && (r.deviceType == 4 || r.deviceType == 5))
                s.devices.push_back({adapter, target, r.deviceType});
        }
    DebugLog("COMS_Open: Done");
    *table = kAspiTable;
    return 0;
}

}  // namespace talmo::burn
