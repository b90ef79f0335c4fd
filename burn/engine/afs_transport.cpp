// The first transport: the machine's drives (or the simulated ones) through the SCSI layer,
// scanned by drive letter from C to Y.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug_log.h"
#include "transport.h"
#include "win/drives.h"
#include "win/registry.h"
#include "win/scsi.h"

namespace talmo::burn {

namespace {

constexpr std::uint32_t kMaxDevices = 64;
constexpr std::uint32_t kVersion = 130;

struct AfsRecord {
    char letter = 0;  // 0 when the drive failed the inquiry test
    std::uint32_t type = 5;
    scsi::DeviceInfo info;
    std::unique_ptr<scsi::Device> device;
    bool filterFlag = false;
};

std::vector<AfsRecord>& Records() {
    static std::vector<AfsRecord> records;
    return records;
}

BusInfo g_busInfo;

std::uint32_t Execute(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                      void* event, scsi::Direction direction, void* data, std::uint32_t* length) {
    auto& records = Records();
    const bool hasData = direction != scsi::Direction::None;
    if (!CommandChecksPass(index, static_cast<std::uint32_t>(records.size()), *block, event,
                           hasData ? length : nullptr))
        return 0;
    AfsRecord& rec = records[index];
    const std::uint32_t dataLength = hasData ? *length : 0;
    const char* dirText = !hasData                                 ? " -  "
                          : direction == scsi::Direction::ToDevice ? "OUT "
                                                                   : "IN  ";
    std::uint64_t start = DebugCommandStart(index, *block, dataLength, dirText);

    // Reads land in a buffer of our own first: a failed read must leave the caller's untouched,
    // and a good one copies only what the drive sent.
    std::vector<std::uint8_t> bounce(direction == scsi::Direction::FromDevice ? dataLength : 0);
    scsi::Request request;
    request.cdb = block->cdb;
    request.cdbLength = block->length;
    request.direction = direction;
    request.data = direction == scsi::Direction::FromDevice ? bounce.data() : data;
    request.length = dataLength;
    request.timeoutMs = scsi::commandTimeoutMs(block->cdb[0]);

    scsi::Reply reply;
    if (block->length < 6 || block->length > 16)
        reply.cause = "bad command length " + std::to_string(block->length);
    else if (!rec.device)
        reply.cause = "device not open";
    else
        reply = rec.device->execute(request);

    if (!reply.completed) {
        DebugLog("COMS_Cmd %02x device %d not completed: %s", block->cdb[0],
                 static_cast<int>(index), reply.cause.c_str());
        DebugCommandResult(index, *block, false, start, nullptr, 255, 0);
        if (result) {
            result->status = 255;
            std::memset(result->sense, 0, sizeof result->sense);
        }
        return 0;
    }
    if (reply.status == 0) {
        DebugCommandResult(index, *block, true, start, nullptr, 0, 0);
        if (result) result->status = 0;
        if (direction == scsi::Direction::FromDevice) {
            std::uint32_t n = reply.transferred < dataLength ? reply.transferred : dataLength;
            if (n) std::memcpy(data, bounce.data(), n);
            *length = n;
        }
        return 1;
    }
    DebugCommandResult(index, *block, false, start, reply.sense, reply.status, 0);
    if (result) {
        result->status = reply.status;
        std::memcpy(result->sense, reply.sense, sizeof result->sense);
    }
    return 0;
}

void AfsClose() {
    Records().clear();
}

std::uint32_t AfsReserved() {
    return 0;
}

std::uint32_t AfsDeviceCount() {
    return static_cast<std::uint32_t>(Records().size());
}

std::uint32_t AfsDeviceType(std::uint32_t index) {
    return index < Records().size() ? Records()[index].type : 255;
}

std::uint32_t AfsDriveLetter(std::uint32_t index) {
    return index < Records().size() ? static_cast<std::uint8_t>(Records()[index].letter)
                                    : 0xFFFFFFFFu;
}

std::uint32_t AfsCmd(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                     void* event) {
    return Execute(index, block, result, event, scsi::Direction::None, nullptr, nullptr);
}

std::uint32_t AfsCmdOut(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                        void* event, const void* data, std::uint32_t* length) {
    return Execute(index, block, result, event, scsi::Direction::ToDevice, const_cast<void*>(data),
                   length);
}

std::uint32_t AfsCmdIn(std::uint32_t index, const CommandBlock* block, CommandResult* result,
                       void* event, void* buffer, std::uint32_t* length) {
    return Execute(index, block, result, event, scsi::Direction::FromDevice, buffer, length);
}

std::uint32_t AfsBlockDevice(std::uint32_t index, std::uint32_t mode) {
    if (index >= Records().size() || mode == 2) return 0;
    DebugLog("AfsBlockDevice: Afs Version %d", static_cast<int>(kVersion));
    AfsRecord& rec = Records()[index];
    std::string error;
    if (!rec.device || !rec.device->setExclusive(mode != 0, &error)) {
        DebugLog("AfsBlockDevice: device %d %s failed: %s", static_cast<int>(index),
                 mode ? "block" : "unblock", error.c_str());
        return 0;
    }
    return 1;
}

std::uint32_t AfsSetFilterFlag(std::uint32_t index, std::uint32_t on) {
    if (index >= Records().size()) return 0;
    Records()[index].filterFlag = on != 0;
    return 1;
}

std::uint32_t AfsIsFilterFlagClear(std::uint32_t index) {
    if (index >= Records().size()) return 0;
    return Records()[index].filterFlag ? 0 : 1;
}

std::uint32_t ReadAutorun() {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Cdrom", u"Autorun",
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return 0;
    return value;
}

const BusInfo* AfsGetBusInfo(std::uint32_t index) {
    if (index >= Records().size()) return nullptr;
    const AfsRecord& rec = Records()[index];
    std::memset(&g_busInfo, 0, sizeof g_busInfo);
    g_busInfo.port = static_cast<std::uint32_t>(rec.info.address.host);
    g_busInfo.path = static_cast<std::uint32_t>(rec.info.address.channel);
    g_busInfo.target = static_cast<std::uint32_t>(rec.info.address.target);
    g_busInfo.lun = static_cast<std::uint32_t>(rec.info.address.lun);
    g_busInfo.filterVersion = kVersion;
    g_busInfo.transportVersion = kVersion;
    bool atapi = COMS_CheckATAPI(index) != 0;
    g_busInfo.scsi = atapi ? 0 : 1;
    g_busInfo.autorun = ReadAutorun();
    std::strcpy(g_busInfo.busName, atapi ? "IDE//USB" : "SCSI");
    return &g_busInfo;
}

constexpr TransportTable kAfsTable = {
    AfsClose, AfsReserved, AfsDeviceCount, AfsDeviceType,  AfsGetBusInfo,    AfsDriveLetter,
    AfsCmd,   AfsCmdOut,   AfsCmdIn,       AfsBlockDevice, AfsSetFilterFlag, AfsIsFilterFlagClear,
};

}  // namespace

std::uint32_t COMS_AfsOpen(TransportTable* table) {
    DebugLog("COMS_AfsOpen: Checking already open");
    auto& records = Records();
    if (!records.empty()) {
        *table = kAfsTable;
        return 0;
    }
    auto devices = scsi::listDevices();
    for (char letter = 'C'; letter <= 'Y' && records.size() < kMaxDevices; ++letter) {
        const scsi::DeviceInfo* found = nullptr;
        for (const auto& d : devices)
            if (d.letter == static_cast<char16_t>(letter) && d.bus != "aspi") found = &d;
        if (!found) {
            char16_t root[] = {static_cast<char16_t>(letter), u':', u'\\', 0};
            DebugLog("COMS_AfsOpen: Drive %c: is type %d", letter,
                     static_cast<int>(GetDriveTypeW(root)));
            continue;
        }
        std::string error = found->openError;
        std::unique_ptr<scsi::Device> device;
        if (error.empty()) device = scsi::openDevice(*found, &error);
        if (!device) {
            // A drive this user may not open is left out, with the reason in the log.
            DebugLog("COMS_AfsOpen: Drive %c: %s", letter, error.c_str());
            continue;
        }
        AfsRecord rec;
        rec.letter = letter;
        rec.info = *found;
        rec.device = std::move(device);
        records.push_back(std::move(rec));
        const auto& a = found->address;
        DebugLog("Drive %c: scsi address %d %d %d %d", letter, a.host, a.channel, a.target, a.lun);
        // A drive that does not answer INQUIRY keeps its index but loses its letter.
        const std::uint32_t index = static_cast<std::uint32_t>(records.size() - 1);
        CommandBlock block{};
        block.length = 6;
        block.cdb[0] = 0x12;
        block.cdb[4] = 64;
        std::uint8_t answer[64];
        std::uint32_t length = sizeof answer;
        if (!AfsCmdIn(index, &block, nullptr, nullptr, answer, &length)) {
            DebugLog("COMS_AfsOpen: error reading inquiry %d", static_cast<int>(index));
            records.back().letter = 0;
        }
    }
    DebugLog("COMS_OpenAfs: Done");
    if (records.empty()) return 3;
    *table = kAfsTable;
    return 0;
}

}  // namespace talmo::burn
