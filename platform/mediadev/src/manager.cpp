// The media device manager: the device list from both backends, the notification connection
// point and the thread that delivers notifications.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "internal.h"
#include "mtp.h"
#include "win/comserver.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/ioctl.h"
#include "win/utf.h"

namespace talmo::mediadev::detail {

namespace {

// The device interface class that MTP players' canonical names end with.
constexpr std::u16string_view kMtpInterface = u"{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";
// The one of mass-storage volumes (our own).
constexpr std::u16string_view kVolumeInterface = u"{7d1b3e58-2c1f-4b59-a3a8-64e1c6a2f5d0}";
// The most characters of a serial that go into a canonical name, counted after the disallowed ones
// are dropped.
constexpr std::size_t kMaxSerial = 16;

struct SimEntry {
    SimulatedDevice device;
    std::u16string canonicalName;
};

// Delivers queued work one item after another on a thread of the layer's own.
class NotificationThread {
  public:
    // Queued work is still delivered: run() leaves only once the queue is empty, and the join
    // waits for that. If nothing was ever posted there is no thread to join.
    ~NotificationThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // The thread starts with the first post. The mutex is held here, so two posts cannot start
        // two threads, and the new one waits in run() until this lock is released.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }
    // Waits until the queue is empty and no item is running. It must not be called from posted
    // work: busy_ stays true while that work runs, so the wait would not end.
    void drain() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // The queue can be empty here only when stop_ is set, so a stop takes effect after the
            // last item.
            if (queue_.empty()) return;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // The work runs unlocked, so it may post more work itself.
            lock.unlock();
            work();
            // The captures are released outside the lock and while busy_ is still true, so drain()
            // returns only after they are gone.
            work = nullptr;
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false, stop_ = false;
    std::thread thread_;
};

// The COM object that clients hold. It keeps no device list: counting, lookup and enumeration each
// call listDevices() afresh, so a count and a later enumeration can differ when a player comes or
// goes in between.
class Manager : public com::ObjectRoot<Manager>,
                public IWMDeviceManager2,
                public com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        com::Interfaces<IWMDeviceManager2, com::As<IWMDeviceManager, IWMDeviceManager2>,
                        IConnectionPointContainer>;

    HRESULT GetRevision(DWORD* revision) override {
        if (!revision) return E_INVALIDARG;
        *revision = 0x00080000;
        return S_OK;
    }
    HRESULT GetDeviceCount(DWORD* count) override {
        if (!count) return E_INVALIDARG;
        *count = static_cast<DWORD>(listDevices().size());
        return S_OK;
    }
    HRESULT EnumDevices(IWMDMEnumDevice** out) override { return EnumDevices2(out); }
    // The name must match a record exactly, case included; an unknown name leaves the output null.
    HRESULT GetDeviceFromCanonicalName(LPCWSTR name, IWMDMDevice** out) override {
        if (!name || !out) return E_INVALIDARG;
        *out = nullptr;
        for (const DeviceRecord& r : listDevices()) {
            if (r.canonicalName == std::u16string_view(name)) {
                *out = newDevice(r);
                return *out ? S_OK : E_OUTOFMEMORY;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT EnumDevices2(IWMDMEnumDevice** out) override {
        if (!out) return E_INVALIDARG;
        std::vector<com::ComPtr<IWMDMDevice>> devices;
        for (const DeviceRecord& r : listDevices()) {
            com::ComPtr<IWMDMDevice> d;
            d.attach(newDevice(r));
            if (!d) return E_OUTOFMEMORY;
            devices.push_back(std::move(d));
        }
        *out = newEnumerator(std::move(devices));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Reinitialize() override { return S_OK; }

    // Calls the connected sinks on the calling thread. Both callers reach it through posted work,
    // so sinks run on the notification thread.
    void notify(DWORD type, const std::u16string& name) {
        notifications.forEach<IWMDMNotification>(
            [&](IWMDMNotification* sink) { sink->WMDMMessage(type, name.c_str()); });
    }

    com::ConnectionPoint notifications{*this, IID_IWMDMNotification};
};

// The layer's state. The thread is the last member so that it ends first at exit, before the
// manager it delivers to is released.
struct State {
    // The listener is removed before any member is destroyed, as its callback uses the mutex, the
    // manager and the thread. A driveListener of 0 stands for none added.
    ~State() {
        if (driveListener) talmo::fs::removeDriveChangeListener(driveListener);
    }
    // Guards the fields below except thread, which has its own lock. It is not recursive, so it
    // must be released before calling manager() or listDevices(), which take it.
    std::mutex mutex;
    bool simulationRead = false;
    std::vector<SimEntry> simulated;
    com::ComPtr<com::Object<Manager>> manager;
    // The canonical names of the providers' devices last seen (asked again on drive changes).
    std::vector<std::u16string> providedNames;
    int driveListener = 0;
    NotificationThread thread;
};

State& state() {
    static State s;
    return s;
}

// A 16-bit value needs at most four digits and is padded to four, which the fixed copy relies on:
// 0x45E gives "045E".
std::u16string hex4(std::uint16_t v) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X", v);
    return std::u16string(buffer, buffer + 4);
}

// Strips spaces and nulls at the end but only spaces in front; a field of blanks becomes empty.
std::u16string trimmed(std::u16string s) {
    while (!s.empty() && (s.back() == u' ' || s.back() == 0))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && s[start] == u' ')
        ++start;
    return s.substr(start);
}

// TALMO_MTPSIM: "folder,vid,pid,serial" entries apart by ';'. Malformed entries are skipped.
void readSimulationLocked(State& s) {
    if (s.simulationRead) return;
    // Set before the variable is looked up, so a missing one is not asked for again either. The
    // caller holds the state's mutex.
    s.simulationRead = true;
    const char* env = std::getenv("TALMO_MTPSIM");
    if (!env) return;
    std::string list = env;
    std::size_t pos = 0;
    // The bound is inclusive so that the part after the last ';' is handled even when empty; pos
    // then becomes size + 1 and ends the loop.
    while (pos <= list.size()) {
        std::size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> f;
        std::size_t p = 0;
        // An entry with n commas gives n + 1 fields, empty ones included, so a folder path with a
        // comma in it makes the count wrong and the entry is skipped.
        for (;;) {
            std::size_t c = entry.find(',', p);
            f.push_back(entry.substr(p, c == std::string::npos ? std::string::npos : c - p));
            if (c == std::string::npos) break;
            p = c + 1;
        }
        if (f.size() != 4 || f[0].empty()) continue;
        char* e1 = nullptr;
        char* e2 = nullptr;
        const unsigned long vid = std::strtoul(f[1].c_str(), &e1, 16);
        const unsigned long pid = std::strtoul(f[2].c_str(), &e2, 16);
        // Both numbers must be whole hexadecimal texts of at most FFFF: "12ab" passes, "12abx"
        // leaves *e1 at 'x' and "12345" is too large. Empty texts need their own check, because
        // strtoul reads them as 0 with nothing left over.
        if (f[1].empty() || f[2].empty() || *e1 || *e2 || vid > 0xFFFF || pid > 0xFFFF) continue;
        SimulatedDevice d;
        d.folder = f[0];
        d.vid = static_cast<std::uint16_t>(vid);
        d.pid = static_cast<std::uint16_t>(pid);
        d.serial = talmo::toUtf16(f[3]);
        SimEntry entryOut{d, mtpCanonicalName(d.vid, d.pid, d.serial)};
        // The canonical name is the key by which entries are found and removed, so of two entries
        // with the same name the first one stays.
        bool known = false;
        for (const SimEntry& x : s.simulated)
            known = known || x.canonicalName == entryOut.canonicalName;
        if (!known) s.simulated.push_back(std::move(entryOut));
    }
}

// The identity of the device behind a removable drive: vendor and product of a standard
// INQUIRY, or false when the device gives none.
bool massStorageIdentity(char16_t letter, std::u16string& vendor, std::u16string& product) {
    // A path such as \\.\E: without a trailing backslash opens the volume itself, not its root
    // folder.
    const char16_t volume[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
    HANDLE h = CreateFileW(volume, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    talmo::fs::ScsiCommand command{{0x12, 0x00, 0x00, 0x00, 0x24, 0x00}, 36, 18, 20};
    talmo::fs::ScsiAnswer answer;
    const BOOL sent = talmo::fs::sendScsiCommand(h, command, answer);
    CloseHandle(h);
    // An answer shorter than the 36 bytes asked for is accepted as long as it reaches byte 31, the
    // last one read below.
    if (!sent || !answer.completed || answer.status != 0 || answer.data.size() < 32) return false;
    // Bytes 8 to 15 hold the vendor and 16 to 31 the product, padded with spaces; each byte widens
    // to one UTF-16 unit.
    vendor.assign(answer.data.begin() + 8, answer.data.begin() + 16);
    product.assign(answer.data.begin() + 16, answer.data.begin() + 32);
    vendor = trimmed(vendor);
    product = trimmed(product);
    return !vendor.empty() || !product.empty();
}

std::u16string massStorageCanonicalName(char16_t letter) {
    std::u16string name = u"\\\\?\\storage#volume#";
    // Setting bit 0x20 lowers an ASCII letter, so 'E' (0x45) and 'e' (0x65) give the same name.
    name += static_cast<char16_t>(letter | 0x20);
    name += u":#";
    name += kVolumeInterface;
    return name;
}

}  // namespace

// Dropping characters keeps '#' and '\', which separate the parts of the name, out of the serial.
// Vendor 0x1234, product 0xAB and serial "A#1 b" give \\?\mtp#vid_1234&pid_00AB#A1b# followed by
// the interface class. Serials that differ only in dropped characters give the same name.
std::u16string mtpCanonicalName(std::uint16_t vid, std::uint16_t pid, std::u16string_view serial) {
    std::u16string clean;
    for (char16_t c : serial) {
        if (clean.size() == kMaxSerial) break;
        if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
            c == u'-' || c == u'_' || c == u'.')
            clean += c;
    }
    return u"\\\\?\\mtp#vid_" + hex4(vid) + u"&pid_" + hex4(pid) + u"#" + clean + u"#" +
           std::u16string(kMtpInterface);
}

// Collects a snapshot in a fixed order: simulated players, USB players, provider devices,
// removable drives. Providers must come before drives, because the drive loop uses their names to
// leave out a player that is already listed. The state's mutex covers only the simulated part.
std::vector<DeviceRecord> listDevices() {
    std::vector<DeviceRecord> out;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        readSimulationLocked(s);
        for (const SimEntry& e : s.simulated) {
            DeviceRecord r;
            r.transport = Transport::Mtp;
            r.canonicalName = e.canonicalName;
            r.name = e.device.name.empty() ? u"MTP Player" : e.device.name;
            r.manufacturer = u"vid_" + hex4(e.device.vid);
            r.serial = e.device.serial;
            r.folder = e.device.folder;
            out.push_back(std::move(r));
        }
    }
    for (DeviceRecord& r : usbMtpDevices())
        out.push_back(std::move(r));
    std::vector<std::u16string> provided;
    for (DeviceRecord& r : providerDevices()) {
        // The display name, not the canonical one, since vendor and product are what an INQUIRY
        // gives the drive loop to compare.
        provided.push_back(r.name);
        out.push_back(std::move(r));
    }
    for (const talmo::fs::DriveInfo& d : talmo::fs::drives()) {
        // Drives without media are passed over before a command is sent to them.
        if (d.type != DRIVE_REMOVABLE || !d.media || d.root.empty()) continue;
        std::u16string vendor, product;
        if (!massStorageIdentity(d.letter, vendor, product)) continue;
        DeviceRecord r;
        r.transport = Transport::MassStorage;
        r.canonicalName = massStorageCanonicalName(d.letter);
        // Vendor "Abc" and product "Player" give "Abc Player"; a provider's device must carry
        // exactly this text to be taken as the same player.
        r.name = vendor + u" " + product;
        // The provider's device of the same player stands for it.
        if (std::find(provided.begin(), provided.end(), r.name) != provided.end()) continue;
        r.manufacturer = vendor;
        r.serial = talmo::toUtf16(d.serial);
        r.letter = d.letter;
        out.push_back(std::move(r));
    }
    return out;
}

// Asks only the source the record came from instead of building the whole list again.
bool isPresent(const DeviceRecord& record) {
    if (record.transport == Transport::Provider) return true;  // the provider's device says
    if (record.transport == Transport::MassStorage) {
        auto d = talmo::fs::driveInfo(record.letter);
        return d && d->media && !d->root.empty();
    }
    // USB and simulated players share the Mtp transport, so this flag decides where to look.
    if (record.usb) {
        const auto present = usbMtpDevices();
        return std::any_of(present.begin(), present.end(), [&](const DeviceRecord& r) {
            return r.canonicalName == record.canonicalName;
        });
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.simulated.begin(), s.simulated.end(),
                       [&](const SimEntry& e) { return e.canonicalName == record.canonicalName; });
}

}  // namespace talmo::mediadev::detail

namespace talmo::mediadev {

using detail::Manager;
using detail::state;

namespace {

std::vector<std::u16string> providedNames() {
    std::vector<std::u16string> names;
    for (const detail::DeviceRecord& r : detail::providerDevices())
        names.push_back(r.canonicalName);
    return names;
}

// On the layer's thread after a drive change: the providers are asked again, and what came or
// went is announced.
void recheckProviders(const com::ComPtr<com::Object<Manager>>& m) {
    const std::vector<std::u16string> now = providedNames();
    std::vector<std::u16string> before;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // The swap under one lock compares each recheck with the list the previous one left, so a
        // change is announced once. The providers were asked before the lock was taken.
        before = std::exchange(s.providedNames, now);
    }
    // Removals go out before arrivals. With A and B before and B and C now, A is announced as
    // removed, then C as arrived, and B is not mentioned.
    for (const auto& name : before)
        if (std::find(now.begin(), now.end(), name) == now.end())
            m->notify(WMDM_MSG_DEVICE_REMOVAL, name);
    for (const auto& name : now)
        if (std::find(before.begin(), before.end(), name) == before.end())
            m->notify(WMDM_MSG_DEVICE_ARRIVAL, name);
}

com::ComPtr<com::Object<Manager>> manager() {
    auto& s = state();
    bool made = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.manager) {
            com::createObject<Manager>(s.manager);
            // Set only in the call that creates the manager, so the listener below is added once.
            // After a failed creation the caller gets null and the next call tries again.
            made = s.manager != nullptr;
        }
        if (!made) return s.manager;
    }
    // What the providers offer now is no news; later changes are. The listener is added outside
    // the state's lock, which a listener call takes.
    std::vector<std::u16string> names = providedNames();
    {
        std::lock_guard lock(s.mutex);
        s.providedNames = std::move(names);
    }
    // The callback only posts, so the providers are asked and the sinks called on the layer's
    // thread. The captured pointer keeps the manager alive until that work has run.
    const int token = talmo::fs::addDriveChangeListener([] {
        auto& st = state();
        com::ComPtr<com::Object<Manager>> m;
        {
            std::lock_guard l(st.mutex);
            m = st.manager;
        }
        if (m) st.thread.post([m] { recheckProviders(m); });
    });
    std::lock_guard lock(s.mutex);
    s.driveListener = token;
    return s.manager;
}

// Makes the manager if there is none yet. The caller must not hold the state's mutex, which
// manager() takes.
void announce(DWORD type, const std::u16string& name) {
    auto m = manager();
    if (!m) return;
    state().thread.post([m, type, name] { m->notify(type, name); });
}

}  // namespace

HRESULT getDeviceManager(IWMDeviceManager2** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto m = manager();
    if (!m) return E_OUTOFMEMORY;
    return m->QueryInterface(IID_IWMDeviceManager2, reinterpret_cast<void**>(out));
}

std::u16string addSimulatedDevice(const SimulatedDevice& device) {
    const std::u16string name = detail::mtpCanonicalName(device.vid, device.pid, device.serial);
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // The environment's players are loaded first, so that the new device is checked against
        // them as well.
        detail::readSimulationLocked(s);
        for (const auto& e : s.simulated)
            if (e.canonicalName == name) return name;
        s.simulated.push_back({device, name});
    }
    // Done outside the lock, which announce() takes through manager(). A name already known
    // returned above without a notification.
    announce(WMDM_MSG_DEVICE_ARRIVAL, name);
    return name;
}

bool removeSimulatedDevice(std::u16string_view canonicalName) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        auto it = std::find_if(s.simulated.begin(), s.simulated.end(),
                               [&](const auto& e) { return e.canonicalName == canonicalName; });
        if (it == s.simulated.end()) return false;
        s.simulated.erase(it);
    }
    // By now the entry is gone, so isPresent() already answers false for the player; the device
    // leaves the registry before its removal is announced.
    detail::closeMtpDevice(std::u16string(canonicalName));
    announce(WMDM_MSG_DEVICE_REMOVAL, std::u16string(canonicalName));
    return true;
}

// Must not be called from a sink, which runs on the very thread being waited for.
void drainNotifications() {
    state().thread.drain();
}

}  // namespace talmo::mediadev
