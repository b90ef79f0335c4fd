// mediatool: a client of the media device layer standing for an outside media program.
//
//   mediatool devices                         one line per device: canonical name, name,
//                                             manufacturer, version, type, serial vendor and length
//   mediatool opaque DEVICE GUID [HEX]        sends a device opaque command with the data bytes;
//                                             prints the result and the data that came back
//   mediatool ls DEVICE                       lists the storages of the device's first storage,
//                                             100 at a time: name, size and attributes; a
//                                             listing that fails (the player's database could
//                                             not be read or saved) prints its error and exits 1
//   mediatool put [--replace] [--into FOLDER] DEVICE FILE...
//                                             copies each file into the device's first storage
//                                             (Insert2, block mode) under its own name, over a
//                                             file of that name with --replace; prints the name,
//                                             the result and the name it got, then lists the
//                                             storage once (as a media program does after a
//                                             transfer) and prints "listed N". With --into, it
//                                             sends as the suite's own device layer does: into
//                                             FOLDER below the first storage (parts split by /,
//                                             each made when missing); a device that does not
//                                             know the suite's command (a plain drive) takes
//                                             the files there all the same. A song the
//                                             player's database has no room to record is not
//                                             copied (0x800710DA): the songs not sent are told
//                                             after the listing, and the exit code is 1
//   mediatool get DEVICE NAME FILE            reads the storage NAME (a path under the first
//                                             storage, parts split by / or \\) back into FILE;
//                                             the data go to FILE.part beside it until they are
//                                             whole (a read cut short leaves FILE.part, which the
//                                             next get of FILE replaces)
//   mediatool rm DEVICE NAME                  deletes the storage NAME
//   mediatool meta DEVICE NAME                prints the metadata of the storage NAME, one
//                                             "name<TAB>value" line per item in its order
//
// DEVICE is a device's canonical name or its name. Results print as 0x%08X; the exit code is 0
// when the call succeeded, 1 when it failed and 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "win/comutil.h"
#include "win/mdsp.h"
#include "win/mswmdm.h"
#include "win/path.h"
#include "win/utf.h"

#ifdef TALMO_SEND_STOPS
#include <cstdlib>

#include "win/module.h"

// mediatool_stops, a program of test builds alone: TALMO_SEND_HALT_AT names a point of a send
// or of a listing's clean-up ("noted", "created", "made", "forcing", "unmarked", "renamed";
// "proved", "moved"), or of a removal ("unrecorded": its record's removal on the disk, its file
// not removed yet) where the process ends (exit code 137) as a kill there would.
// TALMO_SEND_RENAME_AT names a point where another program renames TALMO_SEND_RENAME_FROM to
// TALMO_SEND_RENAME_TO (paths of this system), once. At the point TALMO_SEND_SAY_AT names, "at
// POINT" is printed, and the process goes on (a power cut may be timed by it).
namespace {
const char* g_stopAt = nullptr;
const char* g_renameAt = nullptr;
const char* g_sayAt = nullptr;
void stopAt(const char* point) {
    if (g_sayAt && std::strcmp(point, g_sayAt) == 0) {
        std::printf("at %s\n", point);
        std::fflush(stdout);
    }
    if (g_renameAt && std::strcmp(point, g_renameAt) == 0) {
        g_renameAt = nullptr;
        const char* from = std::getenv("TALMO_SEND_RENAME_FROM");
        const char* to = std::getenv("TALMO_SEND_RENAME_TO");
        if (!from || !to || std::rename(from, to) != 0) std::_Exit(3);
    }
    if (g_stopAt && std::strcmp(point, g_stopAt) == 0) std::_Exit(137);
}
void armSendStop() {
    g_stopAt = std::getenv("TALMO_SEND_HALT_AT");
    g_renameAt = std::getenv("TALMO_SEND_RENAME_AT");
    g_sayAt = std::getenv("TALMO_SEND_SAY_AT");
    for (const char** set : {&g_stopAt, &g_renameAt, &g_sayAt})
        if (*set && !**set) *set = nullptr;
    if (!g_stopAt && !g_renameAt && !g_sayAt) return;
    // The layer loads this same module later: it stays loaded with its stop point set.
    HMODULE m = LoadLibraryW(u"QsMediaBridge");
    using Set = void (*)(void (*)(const char*));
    const auto set =
        m ? reinterpret_cast<Set>(GetProcAddress(m, "QsMediaBridgeSetSendStop")) : nullptr;
    if (!set) {
        std::fprintf(stderr, "mediatool_stops: the provider's module gives no stop points\n");
        std::exit(2);
    }
    set(&stopAt);
}
}  // namespace
#endif

namespace {

using talmo::com::ComPtr;

std::string utf8(const char16_t* text) {
    return talmo::toUtf8(std::u16string(text));
}

std::vector<ComPtr<IWMDMDevice>> allDevices() {
    std::vector<ComPtr<IWMDMDevice>> out;
    ComPtr<IWMDeviceManager2> manager;
    if (FAILED(talmo::mediadev::getDeviceManager(manager.put()))) return out;
    ComPtr<IWMDMEnumDevice> devices;
    if (FAILED(manager->EnumDevices2(devices.put())) || !devices) return out;
    for (;;) {
        ComPtr<IWMDMDevice> device;
        ULONG fetched = 0;
        if (devices->Next(1, device.put(), &fetched) != S_OK || fetched != 1) break;
        out.push_back(device);
    }
    return out;
}

std::string textOf(IWMDMDevice* d, HRESULT (IWMDMDevice::*get)(LPWSTR, UINT)) {
    char16_t buffer[260] = {};
    return SUCCEEDED((d->*get)(buffer, 260)) ? utf8(buffer) : std::string("-");
}

std::string canonicalName(IWMDMDevice* d) {
    auto d2 = ComPtr<IWMDMDevice2>::from(d);
    char16_t buffer[260] = {};
    return d2 && SUCCEEDED(d2->GetCanonicalName(buffer, 260)) ? utf8(buffer) : std::string("-");
}

ComPtr<IWMDMDevice> findDevice(const std::string& wanted) {
    for (auto& d : allDevices())
        if (canonicalName(d.get()) == wanted || textOf(d.get(), &IWMDMDevice::GetName) == wanted)
            return d;
    return nullptr;
}

int listDevices() {
    for (auto& d : allDevices()) {
        DWORD version = 0, type = 0;
        d->GetVersion(&version);
        d->GetType(&type);
        WMDMID serial{};
        serial.cbSize = sizeof serial;
        BYTE mac[8] = {};
        const bool hasSerial = SUCCEEDED(d->GetSerialNumber(&serial, mac));
        std::printf("%s\t%s\t%s\t%lu\t0x%lX\t0x%lX\t%u\n", canonicalName(d.get()).c_str(),
                    textOf(d.get(), &IWMDMDevice::GetName).c_str(),
                    textOf(d.get(), &IWMDMDevice::GetManufacturer).c_str(),
                    static_cast<unsigned long>(version), static_cast<unsigned long>(type),
                    static_cast<unsigned long>(hasSerial ? serial.dwVendorID : 0),
                    hasSerial ? serial.SerialNumberLength : 0);
    }
    return 0;
}

bool parseGuid(const std::string& text, GUID& out) {
    return SUCCEEDED(CLSIDFromString(talmo::toUtf16(text).c_str(), &out));
}

int opaque(const std::string& deviceName, const std::string& guid, const std::string& hex) {
    OPAQUECOMMAND command{};
    if (!parseGuid(guid, command.guidCommand) || hex.size() % 2) return 2;
    auto device = findDevice(deviceName);
    if (!device) {
        std::fprintf(stderr, "mediatool: no device \"%s\"\n", deviceName.c_str());
        return 1;
    }
    command.dwDataLen = static_cast<DWORD>(hex.size() / 2);
    if (command.dwDataLen) {
        command.pData = static_cast<BYTE*>(CoTaskMemAlloc(command.dwDataLen));
        for (DWORD i = 0; i < command.dwDataLen; ++i)
            command.pData[i] = static_cast<BYTE>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    const HRESULT hr = device->SendOpaqueCommand(&command);
    std::printf("0x%08X\t%lu\t", static_cast<unsigned>(hr),
                static_cast<unsigned long>(command.dwDataLen));
    for (DWORD i = 0; command.pData && i < command.dwDataLen; ++i)
        std::printf("%02x", command.pData[i]);
    std::printf("\n");
    CoTaskMemFree(command.pData);
    return FAILED(hr) ? 1 : 0;
}

// A volume a save cut short left damaged (a second name on one of the database files' clusters,
// a file on freed clusters or past its chain) stays so until it is checked; until then the
// database is only read, and nothing is written that could land on a damaged chain. What cut it
// is not known here: an unplug or a power cut, or a stop that ended the program together with
// its keeper (see the README) before the power went.
#define TALMO_VOLUME_CHECK_CAUSE                                                                  \
    ": the player's volume must be checked: a save was cut short and left it damaged (two names " \
    "on one file's clusters, or a file on freed clusters): an unplug or a power cut during a "    \
    "save, or a stop of the program's whole service or login session (which also ends its "       \
    "helper talmo-keeper) shortly before one."
#define TALMO_VOLUME_REPAIR                                                               \
    " Unmount the player and repair it (fsck.fat -a on its device, or the repair of the " \
    "desktop's disk utility), then connect it again"
constexpr char kVolumeCheck[] = TALMO_VOLUME_CHECK_CAUSE
    " Nothing is written to the player (no send, no removal, no database "
    "change)." TALMO_VOLUME_REPAIR;
// A removal refused, or stopped by damage its database's save met: the song's file stays (the
// removal takes it only once its record's removal is on the disk), and what the save wrote before
// it met the damage may have taken the song's record already.
constexpr char kVolumeCheckInRemoval[] = TALMO_VOLUME_CHECK_CAUSE
    " The song's record may be gone from the player's database already, where the removal's save "
    "met the damage. Nothing more is written to the player until it is checked." TALMO_VOLUME_REPAIR
    ", list it (mediatool ls), and remove the song again (mediatool rm): that takes its file "
    "whether or not it is still listed";
// A removal done whole, after which the player's volume was found damaged.
constexpr char kVolumeCheckAfterRemoval[] = TALMO_VOLUME_CHECK_CAUSE
    " Nothing more is written to the player until it is checked." TALMO_VOLUME_REPAIR;
#undef TALMO_VOLUME_CHECK_CAUSE
#undef TALMO_VOLUME_REPAIR

// The keeper of the files a command replaces or removes (see the README) was found gone.
constexpr char kKeeperGone[] =
    ": the program's helper process that keeps replaced and removed files until the change is on "
    "the player's disk (talmo-keeper) was ended from outside, so this change was not made. Run "
    "the command again";

// No keeper of the files a command replaces or removes could be started.
constexpr char kNoKeeper[] =
    ": the program could not start its helper process that keeps replaced and removed files "
    "until the change is on the player's disk (talmo-keeper): the system refused it (too many "
    "processes or open files), so this change was not made. Close other programs or raise the "
    "limit (ulimit -u, ulimit -n), then run the command again";

// A read of the player's files that failed this time (the player's input/output error) without
// its driver setting the volume read-only: nothing shows damage, and nothing was written.
constexpr char kCouldNotRead[] =
    ": the player could not be read (an input/output error: was it unplugged, or is its "
    "connection loose?), so nothing was written to it or removed from it. Check that it is "
    "connected, then run the command again; if the error stays, unmount the player and check its "
    "volume (fsck.fat -n on its device)";

// A send the player answered an input/output error in: its song was not put in place, or its
// name may not be on the player's disk yet.
constexpr char kSendIoError[] =
    ": the player answered an input/output error during a send (was it unplugged, or is its "
    "connection loose?): a song with this code may not be on the player, and what it would "
    "replace stays. Check that the player is connected, list it (mediatool ls), then put again "
    "the songs it does not list";

// What a listing's error tells of the player.
const char* listingFailure(HRESULT hr) {
    switch (static_cast<unsigned>(hr)) {
        case 0x80070013u:  // ERROR_WRITE_PROTECT
            return ": the player takes no writes (write-protected or read-only); its database "
                   "was not saved";
        case 0x80070005u:  // ERROR_ACCESS_DENIED
            return ": the player's database may not be written here; it was not saved";
        case 0x80070070u:  // ERROR_DISK_FULL
            return ": the player is full; its database was not saved";
        case 0x80070571u:  // ERROR_DISK_CORRUPT
            return kVolumeCheck;
        case 0x8007042Bu:  // ERROR_PROCESS_ABORTED
            return kKeeperGone;
        case 0x80070059u:  // ERROR_NO_PROC_SLOTS
            return kNoKeeper;
        case 0x8007001Eu:  // ERROR_READ_FAULT
            return kCouldNotRead;
        case 0x8007001Fu:  // ERROR_GEN_FAILURE (the player's input/output error)
            return ": the player answered an input/output error, so its listing was not "
                   "finished. Check that it is connected, then list it again; if the error "
                   "stays, unmount it and check its volume (fsck.fat -n on its device)";
        default:
            return ": the player's database could not be read or saved. Check that the player is "
                   "connected (plug it in again if it was unplugged), then list it again";
    }
}

int list(const std::string& deviceName) {
    auto device = findDevice(deviceName);
    if (!device) {
        std::fprintf(stderr, "mediatool: no device \"%s\"\n", deviceName.c_str());
        return 1;
    }
    ComPtr<IWMDMEnumStorage> top;
    HRESULT hr = device->EnumStorage(top.put());
    ComPtr<IWMDMStorage> root;
    ULONG got = 0;
    if (SUCCEEDED(hr)) hr = top->Next(1, root.put(), &got);
    ComPtr<IWMDMEnumStorage> entries;
    if (SUCCEEDED(hr) && got == 1) hr = root->EnumStorage(entries.put());
    if (FAILED(hr) || got != 1) {
        // No storage to list: the player's folders went while they were read (an unplug).
        std::fprintf(stderr,
                     "mediatool: 0x%08X: the listing failed: the player's storage could not be "
                     "read (was it unplugged?). Check that it is connected, then list it again\n",
                     static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
        return 1;
    }
    for (;;) {
        IWMDMStorage* batch[100] = {};
        ULONG n = 0;
        hr = entries->Next(100, batch, &n);
        for (ULONG i = 0; i < n; ++i) {
            char16_t name[260] = {};
            DWORD low = 0, high = 0, attributes = 0;
            batch[i]->GetName(name, 260);
            batch[i]->GetSize(&low, &high);
            batch[i]->GetAttributes(&attributes, nullptr);
            std::printf("%s\t%llu\t0x%lX\n", utf8(name).c_str(),
                        (static_cast<unsigned long long>(high) << 32) | low,
                        static_cast<unsigned long>(attributes));
            batch[i]->Release();
        }
        if (hr != S_OK) break;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "mediatool: 0x%08X: the listing failed%s\n", static_cast<unsigned>(hr),
                     listingFailure(hr));
        return 1;
    }
    return 0;
}

ComPtr<IWMDMStorage> firstStorage(IWMDMDevice* device) {
    ComPtr<IWMDMEnumStorage> top;
    ComPtr<IWMDMStorage> root;
    ULONG got = 0;
    if (SUCCEEDED(device->EnumStorage(top.put())) && top) top->Next(1, root.put(), &got);
    return got == 1 ? root : nullptr;
}

// A Linux path travels in the Windows form, as every path inside the system.
std::optional<std::u16string> windowsPath(const std::string& file) {
    if (file.empty() || file[0] != '/') return talmo::toUtf16(file);
    auto windows = talmo::fs::toWindows(file);
    if (!windows) std::fprintf(stderr, "mediatool: %s has no drive\n", file.c_str());
    return windows;
}

// The storage a NAME path leads to from the device's first storage, each part asked by name
// (and, with `make`, made as a folder where the device has none of that name).
ComPtr<IWMDMStorage> findStorage(IWMDMDevice* device, const std::string& name, bool make = false) {
    ComPtr<IWMDMStorage> at = firstStorage(device);
    std::string rest = name;
    while (at && !rest.empty()) {
        const std::size_t cut = rest.find_first_of("/\\");
        const std::string part = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
        if (part.empty()) continue;
        auto folder = ComPtr<IWMDMStorage2>::from(at.get());
        ComPtr<IWMDMStorage> next;
        std::u16string wanted = talmo::toUtf16(part);
        if (!folder || FAILED(folder->GetStorage(wanted.c_str(), next.put()))) next = nullptr;
        auto control = ComPtr<IWMDMStorageControl2>::from(at.get());
        if (!next && make && control &&
            FAILED(control->Insert2(
                WMDM_MODE_BLOCK | WMDM_STORAGECONTROL_INSERTINTO | WMDM_CONTENT_FOLDER, nullptr,
                wanted.data(), nullptr, nullptr, nullptr, next.put())))
            next = nullptr;
        at = next;
    }
    if (!at) std::fprintf(stderr, "mediatool: no storage \"%s\"\n", name.c_str());
    return at;
}

ComPtr<IWMDMStorage> openStorage(const std::string& deviceName, const std::string& name) {
    auto device = findDevice(deviceName);
    if (!device) {
        std::fprintf(stderr, "mediatool: no device \"%s\"\n", deviceName.c_str());
        return nullptr;
    }
    return findStorage(device.get(), name);
}

int get(const std::string& deviceName, const std::string& name, const std::string& file) {
    auto storage = openStorage(deviceName, name);
    auto target = windowsPath(file);
    if (!storage || !target) return 1;
    auto control = ComPtr<IWMDMStorageControl>::from(storage.get());
    const HRESULT hr =
        control ? control->Read(WMDM_MODE_BLOCK, target->data(), nullptr, nullptr) : E_NOINTERFACE;
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    return FAILED(hr) ? 1 : 0;
}

// What the error of a removal that left the song's file on the player tells.
#define TALMO_REMOVE_AGAIN                                                                      \
    " Check that it is connected, list it (mediatool ls) and remove the song again (mediatool " \
    "rm): that takes its file whether or not it is still listed"
const char* removalFailure(HRESULT hr) {
    switch (static_cast<unsigned>(hr)) {
        case 0x80070571u:  // ERROR_DISK_CORRUPT
            return kVolumeCheckInRemoval;
        case 0x8007042Bu:  // ERROR_PROCESS_ABORTED
            return kKeeperGone;
        case 0x8007001Du:  // ERROR_WRITE_FAULT (a forced write of the database's that failed)
            return ": a write to the player failed (an input/output error: was it unplugged?) "
                   "while its database took the removal, so the song's record may be removed or "
                   "not." TALMO_REMOVE_AGAIN;
        case 0x8007001Fu:  // ERROR_GEN_FAILURE (the player's input/output error)
            return ": the player answered an input/output error (unplugged?) while its database "
                   "took the removal, so the song's record may be removed or "
                   "not." TALMO_REMOVE_AGAIN;
        default:
            return listingFailure(hr);
    }
}

#undef TALMO_REMOVE_AGAIN

// What the error of a removal that took the song's file tells: how it did not end well.
const char* removedFailure(HRESULT hr) {
    switch (static_cast<unsigned>(hr)) {
        case 0x80070571u:  // ERROR_DISK_CORRUPT
            return "its volume was found damaged afterwards";
        case 0x8007001Du:  // ERROR_WRITE_FAULT (a forced write that failed)
        case 0x8007001Fu:  // ERROR_GEN_FAILURE (the player's input/output error)
            return "the file's removal could not be made sure on the player's disk: the player "
                   "answered an input/output error (unplugged?). Check that it is connected, list "
                   "it (mediatool ls) and remove the song again if it is still there";
        default:
            return "what came after it failed";
    }
}

int remove(const std::string& deviceName, const std::string& name) {
    auto storage = openStorage(deviceName, name);
    if (!storage) return 1;
    auto control = ComPtr<IWMDMStorageControl>::from(storage.get());
    const HRESULT hr = control ? control->Delete(WMDM_MODE_BLOCK, nullptr) : E_NOINTERFACE;
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr)) return 0;
    // A storage lets go of its path once its file is gone, and only then: what the failed
    // removal did is told from that, not guessed from its error.
    DWORD attributes = 0;
    const bool fileRemoved = storage->GetAttributes(&attributes, nullptr) == WMDM_E_INTERFACEDEAD;
    if (fileRemoved) {
        // The file goes last, once its record's removal is on the disk: both are done.
        const unsigned code = static_cast<unsigned>(hr);
        std::fprintf(stderr,
                     "mediatool: 0x%08X: the removal failed: the song's record and then its file "
                     "were removed from the player, but %s%s\n",
                     code, removedFailure(hr),
                     code == 0x80070571u                          ? kVolumeCheckAfterRemoval
                     : code == 0x8007001Fu || code == 0x8007001Du ? ""
                                                                  : listingFailure(hr));
        return 1;
    }
    std::fprintf(stderr,
                 "mediatool: 0x%08X: the removal failed: the song's file was not removed and stays "
                 "on the player%s\n",
                 static_cast<unsigned>(hr), removalFailure(hr));
    return 1;
}

std::string valueText(WMDM_TAG_DATATYPE type, const BYTE* value, UINT length) {
    auto number = [&](std::size_t size) {
        unsigned long long n = 0;
        std::memcpy(&n, value, std::min<std::size_t>(size, length));
        return std::to_string(n);
    };
    switch (type) {
        case WMDM_TYPE_STRING: {
            std::u16string text(reinterpret_cast<const char16_t*>(value), length / 2);
            while (!text.empty() && text.back() == 0)
                text.pop_back();
            return talmo::toUtf8(text);
        }
        case WMDM_TYPE_DWORD:
        case WMDM_TYPE_BOOL:
            return number(4);
        case WMDM_TYPE_WORD:
            return number(2);
        case WMDM_TYPE_QWORD:
            return number(8);
        default: {
            std::string hex;
            char two[3];
            for (UINT i = 0; i < length; ++i) {
                std::snprintf(two, sizeof two, "%02x", value[i]);
                hex += two;
            }
            return hex;
        }
    }
}

int meta(const std::string& deviceName, const std::string& name) {
    auto storage = openStorage(deviceName, name);
    if (!storage) return 1;
    auto s3 = ComPtr<IWMDMStorage3>::from(storage.get());
    ComPtr<IWMDMMetaData> items;
    const HRESULT hr = s3 ? s3->GetMetadata(items.put()) : E_NOINTERFACE;
    if (FAILED(hr) || !items) {
        std::fprintf(stderr, "mediatool: 0x%08X\n",
                     static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
        return 1;
    }
    UINT count = 0;
    items->GetItemCount(&count);
    for (UINT i = 0; i < count; ++i) {
        WCHAR* itemName = nullptr;
        WMDM_TAG_DATATYPE type{};
        BYTE* value = nullptr;
        UINT length = 0;
        if (FAILED(items->QueryByIndex(i, &itemName, &type, &value, &length))) continue;
        std::printf("%s\t%s\n", utf8(itemName).c_str(), valueText(type, value, length).c_str());
        CoTaskMemFree(itemName);
        CoTaskMemFree(value);
    }
    return 0;
}

// Songs refused because the player's database has no room for their records: none of them
// was copied. Told with the songs the player holds (when its listing told them) and what to do.
constexpr unsigned kDatabaseFull = 0x800710DAu;  // ERROR_DATABASE_FULL

void tellNotSent(const std::vector<std::u16string>& names, std::optional<ULONG> held) {
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + utf8(name.c_str());
    const std::string holds = held ? ": it holds " + std::to_string(*held) +
                                         (*held == 1 ? " song" : " songs") +
                                         " and can record no more"
                                   : "";
    const std::string count =
        std::to_string(names.size()) +
        (names.size() == 1 ? " song was not sent (" : " songs were not sent (");
    std::fprintf(stderr,
                 "mediatool: 0x%08X: the player's database is full%s, so %s%s). Remove songs "
                 "from the player first (mediatool rm), then put these again\n",
                 kDatabaseFull, holds.c_str(), count.c_str(), list.c_str());
}

int put(const std::string& deviceName, const std::vector<std::string>& files, bool replace,
        const std::string& into) {
    auto device = findDevice(deviceName);
    if (!device) {
        std::fprintf(stderr, "mediatool: no device \"%s\"\n", deviceName.c_str());
        return 1;
    }
    if (!into.empty()) {
        // The suite keeps the player's database itself, and its files go where it names.
        OPAQUECOMMAND suite{};
        parseGuid("{B677071D-ABFF-4DB4-ABD7-34FAF6117474}", suite.guidCommand);
        suite.dwDataLen = sizeof(GUID);
        suite.pData = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(GUID)));
        if (suite.pData) std::memcpy(suite.pData, &suite.guidCommand, sizeof(GUID));
        const HRESULT told = device->SendOpaqueCommand(&suite);
        CoTaskMemFree(suite.pData);
        // A device that keeps no database of the suite (a plain drive, an MTP player) does not
        // know the command: its files go where they are put all the same.
        if (FAILED(told) && told != E_NOTIMPL && told != WMDM_E_NOTSUPPORTED) {
            std::fprintf(stderr, "mediatool: 0x%08X\n", static_cast<unsigned>(told));
            return 1;
        }
    }
    auto root = into.empty() ? firstStorage(device.get()) : findStorage(device.get(), into, true);
    ComPtr<IWMDMStorageControl2> control;
    if (root) control = ComPtr<IWMDMStorageControl2>::from(root.get());
    if (!control) {
        std::fprintf(stderr, "mediatool: the device's storage takes no files\n");
        return 1;
    }
    int failed = 0;
    // The names given are asked for once every copy is done: a name request brings the
    // player's database up to date, which is done once for the whole batch.
    std::vector<std::pair<std::u16string, HRESULT>> results;
    std::vector<ComPtr<IWMDMStorage>> madeAll;
    for (const std::string& file : files) {
        auto converted = windowsPath(file);
        if (!converted) {
            ++failed;
            continue;
        }
        std::u16string source = *converted;
        std::u16string name = source.substr(source.rfind(u'\\') + 1);
        ComPtr<IWMDMStorage> made;
        const UINT mode = WMDM_MODE_BLOCK | WMDM_STORAGECONTROL_INSERTINTO | WMDM_CONTENT_FILE |
                          (replace ? WMDM_FILE_CREATE_OVERWRITE : 0u);
        const HRESULT hr = control->Insert2(mode, source.data(), name.data(), nullptr, nullptr,
                                            nullptr, made.put());
        results.emplace_back(name, hr);
        madeAll.push_back(made);
        if (FAILED(hr)) ++failed;
    }
    for (const char* told : {kVolumeCheck, kCouldNotRead, kSendIoError}) {
        const unsigned code = told == kVolumeCheck    ? 0x80070571u
                              : told == kCouldNotRead ? 0x8007001Eu
                                                      : 0x8007001Fu;
        if (std::any_of(results.begin(), results.end(),
                        [&](const auto& r) { return static_cast<unsigned>(r.second) == code; }))
            std::fprintf(stderr, "mediatool: 0x%08X%s\n", code, told);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        char16_t landed[260] = {};
        if (madeAll[i]) madeAll[i]->GetName(landed, 260);
        std::printf("%s\t0x%08X\t%s\n", utf8(results[i].first.c_str()).c_str(),
                    static_cast<unsigned>(results[i].second), utf8(landed).c_str());
    }
    std::fflush(stdout);
    std::vector<std::u16string> notSent;
    for (const auto& r : results)
        if (static_cast<unsigned>(r.second) == kDatabaseFull) notSent.push_back(r.first);
    // The listing that records the songs is the device's own, from its first storage: a folder
    // named with --into is a place to put files, which a player's storage does not list.
    auto top = into.empty() ? root : firstStorage(device.get());
    ComPtr<IWMDMEnumStorage> entries;
    ULONG listed = 0;
    HRESULT listing = top ? top->EnumStorage(entries.put()) : E_FAIL;
    if (SUCCEEDED(listing) && !entries) listing = E_FAIL;
    while (SUCCEEDED(listing)) {
        IWMDMStorage* batch[100] = {};
        ULONG n = 0;
        listing = entries->Next(100, batch, &n);
        for (ULONG i = 0; i < n; ++i)
            batch[i]->Release();
        listed += n;
        if (listing != S_OK) break;
    }
    if (FAILED(listing)) {
        // The listing records the songs sent: the copies stand, their records do not.
        const bool anySent = static_cast<std::size_t>(failed) < files.size();
        if (anySent && static_cast<unsigned>(listing) == 0x80070571u)
            // Damage met after the sends (by the database's save): told as what was done.
            std::fprintf(stderr,
                         "mediatool: 0x%08X: the songs sent (0x00000000 above) are on the player, "
                         "but its volume was found damaged as their records were saved (a file "
                         "on freed clusters, or two names on one file's clusters), so their "
                         "records were not written and nothing more is written to it. Unmount "
                         "the player and repair it (fsck.fat -a on its device, or the repair of "
                         "the desktop's disk utility), then connect it again and list it "
                         "(mediatool ls) to record them\n",
                         static_cast<unsigned>(listing));
        else
            std::fprintf(stderr, "mediatool: 0x%08X: %s%s\n", static_cast<unsigned>(listing),
                         anySent ? "the songs sent are on the player but not yet in its "
                                   "database; connect it again and list it (mediatool ls) to "
                                   "record them: "
                                 : "",
                         listingFailure(listing) + 2);
        if (!notSent.empty()) tellNotSent(notSent, std::nullopt);
        return 1;
    }
    std::printf("listed %lu\n", static_cast<unsigned long>(listed));
    std::fflush(stdout);
    if (!notSent.empty()) tellNotSent(notSent, listed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TALMO_SEND_STOPS
    armSendStop();
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "devices") return listDevices();
    if (args.size() == 2 && args[0] == "ls") return list(args[1]);
    if (!args.empty() && args[0] == "put") {
        bool replace = false;
        std::string into;
        std::size_t at = 1;
        for (; at < args.size(); ++at) {
            if (args[at] == "--replace")
                replace = true;
            else if (args[at] == "--into" && at + 1 < args.size() && !args[at + 1].empty())
                into = args[++at];
            else
                break;
        }
        if (args.size() >= at + 2)
            return put(args[at], std::vector<std::string>(args.begin() + at + 1, args.end()),
                       replace, into);
    }
    if (args.size() == 4 && args[0] == "get") return get(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == "rm") return remove(args[1], args[2]);
    if (args.size() == 3 && args[0] == "meta") return meta(args[1], args[2]);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "opaque")
        return opaque(args[1], args[2], args.size() == 4 ? args[3] : "");
    std::fprintf(stderr,
                 "usage: mediatool devices | ls DEVICE |\n"
                 "       put [--replace] [--into FOLDER] DEVICE FILE... |\n"
                 "       get DEVICE NAME FILE (written as FILE.part until whole; a get cut\n"
                 "           short leaves FILE.part, replaced by the next get of FILE) |\n"
                 "       rm DEVICE NAME | meta DEVICE NAME | opaque DEVICE GUID [HEX]\n");
    return 2;
}
