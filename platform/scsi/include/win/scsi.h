// SCSI/MMC command transport: the machine's optical drives through SG_IO, or simulated MMC drives.
//
// Devices are the /dev/sr* nodes with their host/channel/target/LUN (from sysfs) and the drive
// letter the file layer gives them. TALMO_MMCSIM replaces the machine's drives with simulated
// ones, each over a medium folder (see mmcsim):
//
//   TALMO_MMCSIM="/tmp/a.disc[:drive=PROFILE][:letter=R][:bus=NAME][:speed=N][:type=T];..."
//
// bus=aspi shows the drive only through the ASPI layer (win/aspi.h), not to the first transport;
// type=T gives the peripheral device type the drive reports to device scans (5 by default).
//
// speed=N makes writes take time at N x CD speed through the profile's buffer; a buffer run dry
// before the next block of a track being written comes is logged in the medium folder's
// "underruns" file. That time is the machine's unless a test holds the drives' clock
// (sim::holdClock).
//
// PROFILE is a built-in drive profile ("mmc3" a CD/DVD writer, "mmc2" an older CD writer,
// "reader" a CD-ROM reader) or "@/path/to/profile" (the same text form in a file). Letters default
// to R, S, T ... in order. Simulated drives record every command block and parameter list, and
// take scripted faults (in-process, or from a "faults" file in the medium folder).
//
// A command that does not complete (time-out, host or driver error, a vendor command refused
// without CAP_SYS_RAWIO) answers completed = false with the cause in words. Sense data always
// arrive in fixed format (descriptor format is converted).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talmo::scsi {

struct Address {
    int host = 0, channel = 0, target = 0, lun = 0;
};

struct DeviceInfo {
    std::string path;  // "/dev/sr0", or the medium folder of a simulated drive
    Address address;
    char16_t letter = 0;  // drive letter, 0 when the file layer gives none
    int type = 5;         // peripheral device type (5 CD/DVD)
    bool simulated = false;
    std::string bus;        // the bus name a simulated drive was given ("" by default)
    std::string hostName;   // the SCSI host's driver name ("mmcsim" for simulated drives)
    std::string openError;  // why it cannot be opened by this user; empty when it can
};

// The drives as they stand now (TALMO_MMCSIM, when set, replaces the machine's).
std::vector<DeviceInfo> listDevices();

enum class Direction { None, FromDevice, ToDevice };

struct Request {
    const std::uint8_t* cdb = nullptr;
    std::uint8_t cdbLength = 0;  // 6..16
    Direction direction = Direction::None;
    void* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t timeoutMs = 60000;
};

struct Reply {
    bool completed = false;   // the command reached the device and came back
    std::uint8_t status = 0;  // SCSI status: 0 good, 2 check condition, 8 busy
    std::uint8_t sense[32] = {};
    std::uint32_t senseLength = 0;
    std::uint32_t transferred = 0;  // bytes moved by the data phase
    std::string cause;              // why the command did not complete
};

// The time a command may take: the long operations of a writer get minutes.
std::uint32_t commandTimeoutMs(std::uint8_t operationCode);

class Device {
  public:
    virtual ~Device() = default;
    virtual Reply execute(const Request& request) = 0;
    // Exclusive use (fails while the medium is mounted) or back to shared; false with the error.
    virtual bool setExclusive(bool exclusive, std::string* error) = 0;
};

// Null with the error in words when the device cannot be opened.
std::unique_ptr<Device> openDevice(const DeviceInfo& info, std::string* error);

// ---- simulated drives: controls for tests and tools ----
namespace sim {

struct Fault {
    enum Kind {
        Sense,      // answer a check condition with key/asc/ascq
        Busy,       // answer 02/04/07 (operation in progress) to TEST UNIT READY and reads
        PowerLoss,  // writes end at `first`: nothing at or after it is stored, the drive dies
        Hang,       // the command never completes (time-out)
        C2,         // READ CD with C2 pointers marks c2Bits error bits per sector of the range
                    // at the fastest read speed, proportionally fewer at lower speeds
    } kind = Sense;
    int operationCode = -1;              // -1: any command (Sense, Hang)
    std::int64_t first = -1, last = -1;  // address range of the command's blocks; -1: any
    std::uint32_t after = 0;             // occurrences that pass before the fault applies
    std::uint32_t times = 1;             // how often it applies (0 = always)
    std::uint8_t key = 0, asc = 0, ascq = 0;
    std::uint32_t c2Bits = 0;
};

// Faults of the drive over `mediumFolder` in this process (added to those of its faults file).
void addFault(const std::string& mediumFolder, const Fault& fault);
void clearFaults(const std::string& mediumFolder);

struct Record {
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> parameters;  // data sent with the command (not WRITE data)
};
// Every command sent to the drive over `mediumFolder` in this process, oldest first.
std::vector<Record> records(const std::string& mediumFolder);
void clearRecords(const std::string& mediumFolder);

// The clock of every simulated drive's speed= throttle in this process. Held, it moves only by
// advanceClock and by the throttle's own waits, which then take no real time: a test decides
// how much time passes between two commands whatever the machine's load. Let go, it is the
// machine's steady clock again.
void holdClock(bool held);
void advanceClock(std::chrono::nanoseconds by);
std::chrono::steady_clock::time_point clockNow();

}  // namespace sim
}  // namespace talmo::scsi
