// The "WNASPI32" module: the ASPI layer over the SCSI layer (see win/aspi.h).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/aspi.h"
#include "win/scsi.h"
#include "win/thread.h"

namespace {

using talmo::scsi::DeviceInfo;

// The device is opened at the first command that needs it and then kept; `flag` is the filter flag
// that byte 1 codes 3 and 2 set and clear.
struct Target {
    DeviceInfo info;
    std::unique_ptr<talmo::scsi::Device> device;
    bool flag = false;
};

struct Adapter {
    int host = 0;
    std::string name;
    std::vector<Target> targets;
};

// Guards the adapter list and the open devices. Both entry points that touch them hold it to the
// end, so requests from several threads run one after another.
std::mutex g_lock;
std::vector<Adapter> g_adapters;
bool g_scanned = false;

// Adapters as the machine (or the simulator) shows them now; once per load.
void Scan() {
    if (g_scanned) return;
    g_scanned = true;
    std::map<int, Adapter> hosts;
    for (auto& d : talmo::scsi::listDevices()) {
        Adapter& a = hosts[d.address.host];
        a.host = d.address.host;
        a.name = d.hostName;
        a.targets.push_back({d, nullptr, false});
    }
    // The map yields hosts in ascending order. With a disk alone on host 0 and a CD drive on host
    // 2, host 2 becomes adapter 0. A host that is kept keeps its other devices as targets too.
    for (auto& [host, a] : hosts) {
        bool optical = false;
        for (const auto& t : a.targets)
            optical = optical || t.info.type == 4 || t.info.type == 5;
        if (optical) g_adapters.push_back(std::move(a));
    }
}

// The pointer stays good after the call, since the lists do not change once Scan has run.
Target* Find(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) {
    if (adapter >= g_adapters.size() || lun != 0) return nullptr;
    auto& targets = g_adapters[adapter].targets;
    return target < targets.size() ? &targets[target] : nullptr;
}

// The answer travels in the sense data, so even a successful filter command ends with SS_ERR and a
// check condition; the caller reads the value from sense byte 13.
void FilterAnswer(AspiExecute* r, std::uint8_t value) {
    std::memset(r->sense, 0, sizeof r->sense);
    r->sense[0] = 0x70;
    r->sense[2] = 0x06;
    r->sense[7] = 10;
    r->sense[12] = 0xFF;
    r->sense[13] = value;
    r->targetStatus = 2;
    r->header.status = SS_ERR;
}

// The filter's commands; false when the block is a plain command for the drive.
bool Filter(Target& t, AspiExecute* r) {
    const std::uint8_t* c = r->cdb;
    // A TEST UNIT READY with both code bytes zero is the ordinary command and goes to the drive.
    if (c[0] != 0x00 || r->cdbLength != 6 || (c[1] == 0 && c[2] == 0)) return false;
    // Byte 2 is looked at before byte 1, so a block with both set is answered by its byte 2 code
    // if that code is known.
    if (c[2] == 1) {
        FilterAnswer(r, 130);
    } else if (c[2] == 4 || c[2] == 5) {
        std::string error;
        if (!t.device) t.device = talmo::scsi::openDevice(t.info, &error);
        if (t.device && t.device->setExclusive(c[2] == 4, &error)) {
            FilterAnswer(r, 0);
        } else {
            std::memset(r->sense, 0, sizeof r->sense);
            r->sense[0] = 0x70, r->sense[2] = 0x02, r->sense[7] = 10, r->sense[12] = 0x04;
            r->targetStatus = 2;
            r->header.status = SS_ERR;
        }
    } else if (c[2] == 6) {
        FilterAnswer(r, 0);
    } else if (c[2] == 11) {
        FilterAnswer(r, t.info.letter ? static_cast<std::uint8_t>(t.info.letter) : '#');
    } else if (c[1] == 3 || c[1] == 2) {
        t.flag = c[1] == 3;
        FilterAnswer(r, 0);
    } else if (c[1] == 4) {
        FilterAnswer(r, t.flag ? 1 : 0);
    } else {
        return false;
    }
    return true;
}

DWORD Execute(AspiExecute* r) {
    Target* t = Find(r->header.adapter, r->target, r->lun);
    r->targetStatus = 0;
    r->hostStatus = 0;
    if (!t) {
        r->header.status = SS_NO_DEVICE;
    } else if (!Filter(*t, r)) {
        std::string error;
        // A device listed with an open error is not tried here and ends as a selection time-out.
        if (!t->device && t->info.openError.empty())
            t->device = talmo::scsi::openDevice(t->info, &error);
        // The request's command block has room for 16 bytes, and the SCSI layer takes 6 to 16.
        if (!t->device || r->cdbLength < 6 || r->cdbLength > 16) {
            r->hostStatus = 0x11;  // selection time-out
            r->header.status = SS_ERR;
        } else {
            talmo::scsi::Request q;
            q.cdb = r->cdb;
            q.cdbLength = r->cdbLength;
            q.direction = (r->header.flags & SRB_DIR_IN)    ? talmo::scsi::Direction::FromDevice
                          : (r->header.flags & SRB_DIR_OUT) ? talmo::scsi::Direction::ToDevice
                                                            : talmo::scsi::Direction::None;
            q.data = r->buffer;
            q.length = q.direction == talmo::scsi::Direction::None ? 0 : r->bufferLength;
            q.timeoutMs = talmo::scsi::commandTimeoutMs(r->cdb[0]);
            auto reply = t->device->execute(q);
            if (!reply.completed) {
                r->hostStatus = 0x09;  // time-out
                r->header.status = SS_ERR;
            } else {
                r->targetStatus = reply.status;
                // The caller's sense length is cut to 32 bytes, the size of both sense arrays.
                std::uint32_t n = r->senseLength < ASPI_SENSE_LEN ? r->senseLength : ASPI_SENSE_LEN;
                std::memcpy(r->sense, reply.sense, n);
                r->header.status = reply.status == 0 ? SS_COMP : SS_ERR;
            }
        }
    }
    // This stands after all the branches, so a refused request wakes its waiting caller as well.
    if ((r->header.flags & SRB_EVENT_NOTIFY) && r->event) SetEvent(r->event);
    return r->header.status;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DWORD GetASPI32SupportInfo() {
    std::lock_guard<std::mutex> g(g_lock);
    Scan();
    // Two adapters give 0x0102: the status SS_COMP above the count.
    return 0x0100u | static_cast<DWORD>(g_adapters.size() & 0xFF);
}

__attribute__((visibility("default"))) DWORD SendASPI32Command(void* request) {
    if (!request) return SS_INVALID_CMD;
    std::lock_guard<std::mutex> g(g_lock);
    Scan();
    auto* h = static_cast<AspiHeader*>(request);
    switch (h->command) {
        case SC_HA_INQUIRY: {
            auto* r = static_cast<AspiHostInquiry*>(request);
            // The count is filled in before the adapter number is checked, so a caller can learn
            // it with an invalid number.
            r->adapterCount = static_cast<std::uint8_t>(g_adapters.size());
            r->hostId = 7;
            std::memset(r->managerId, 0, sizeof r->managerId);
            std::memcpy(r->managerId, "ASPI for LINUX", 14);
            std::memset(r->identifier, 0, sizeof r->identifier);
            std::memset(r->unique, 0, sizeof r->unique);
            if (h->adapter >= g_adapters.size()) return h->status = SS_INVALID_HA;
            const std::string& name = g_adapters[h->adapter].name;
            // A name of 16 or more characters fills the field without a terminating zero.
            std::memcpy(r->identifier, name.data(), name.size() < 16 ? name.size() : 16);
            return h->status = SS_COMP;
        }
        case SC_GET_DEV_TYPE: {
            auto* r = static_cast<AspiDeviceType*>(request);
            Target* t = Find(h->adapter, r->target, r->lun);
            // An adapter number out of range and a missing target or nonzero unit get different
            // status codes.
            if (!t)
                return h->status = h->adapter >= g_adapters.size() ? SS_INVALID_HA : SS_NO_DEVICE;
            r->deviceType = static_cast<std::uint8_t>(t->info.type);
            return h->status = SS_COMP;
        }
        case SC_EXEC_SCSI_CMD:
            return Execute(static_cast<AspiExecute*>(request));
        default:
            return h->status = SS_INVALID_CMD;
    }
}

__attribute__((visibility("default"))) DWORD GetASPI32DLLVersion() {
    return ASPI_LAYER_VERSION;
}
}
