// QsMediaBridge: the media device service provider that offers the mass-storage player to every
// client of the media device manager. What the provider's objects share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win/com.h"
#include "win/comserver.h"
#include "win/mdsp.h"

namespace talmo::mediabridge {

TALMO_DEFINE_GUID(CLSID_QSServiceProvider6_CE001, "{8B4318A1-2D60-466D-941C-08BF0F109836}");
TALMO_DEFINE_GUID(LIBID_QsMediaBridge, "{327BC662-5A23-4A79-B73E-DE464B0F721E}");
TALMO_DEFINE_GUID(CLSID_QsMediaBridgeDevice6_CE001, "{EB815B75-3AEC-44B4-8ED4-9A872C7D1387}");
TALMO_DEFINE_GUID(CLSID_QsMediaBridgeEnumDevice6_CE001, "{D4F620EE-BB40-4D86-ACC7-9E18A85A3E37}");

// Device opaque commands: the parameter folder, and the suite telling the provider that it keeps
// the player's database itself.
TALMO_DEFINE_GUID(kCommandParmsFolder, "{5389F400-7B50-4100-B70E-5E261C364131}");
TALMO_DEFINE_GUID(kCommandSuiteClient, "{B677071D-ABFF-4DB4-ABD7-34FAF6117474}");

// Storage opaque commands: a song's playback position (a 32-bit number), its bookmark (a text)
// and the rebuild of the player's database.
TALMO_DEFINE_GUID(kCommandPlaybackPosition, "{32D57CAC-08A1-4F0A-B550-714A48E151AA}");
TALMO_DEFINE_GUID(kCommandBookmark, "{44ADA182-67B0-4D5A-BCE9-9EA845B297B7}");
TALMO_DEFINE_GUID(kCommandRebuild, "{E2591194-A847-447E-AEA8-CBF1F9C1BD9D}");

inline constexpr const char16_t* kProgId = u"QsMediaBridge.QSServiceProvider6_CE001";
inline constexpr const char16_t* kMutexName = u"QsMediaBridge6_CE001";
inline constexpr std::size_t kMaxPath = 260;
inline constexpr WORD kDeviceIconId = 201;

// ---- The process-wide state ------------------------------------------------------------------

// Where the player was found.
struct PlayerLocation {
    std::u16string root;        // "E:\", empty until found
    std::u16string deviceKey;   // "Dev0"
    std::u16string deviceName;  // VendorID + " " + ProductID of the key
    std::u16string serial;      // 20 characters of the inquiry data
    // The identity the drive answered with, checked again before the root is used.
    std::u16string vendor, product;
};

struct StatusEntry {
    bool inUse = false;
    std::u16string root;  // up to 31 characters, "E:"
    DWORD status = 0;
    IUnknown* globals = nullptr;  // storage globals of that root (not owned)
};

inline constexpr std::size_t kStatusEntries = 64;

struct BridgeState {
    std::recursive_mutex mutex;  // the player, the pending lists, the mutex handle
    PlayerLocation player;
    bool failedSearch = false;     // the last search found nothing...
    std::uint64_t failedAt = 0;    // ...with the drive table at this generation
    DWORD externalClientMode = 1;  // 0 once the suite said it is the client
    std::vector<std::u16string> pendingAdded, pendingDeleted;
    std::set<std::u16string> notedAdded;  // the paths of pendingAdded noted on the player
    std::uint64_t pendingQueued = 0;      // paths queued into the pending lists so far
    HANDLE namedMutex = nullptr;  // one handle for the module, closed with the last provider
    int providers = 0;

    std::mutex tableMutex;  // DeviceStatusTable alone
    std::array<StatusEntry, kStatusEntries> table;

    std::once_flag traceOnce;
    long traceEnabled = 0;
};

// The one state of the module (never destroyed: objects that clients still hold at exit use it).
BridgeState& state();

// ---- Player lookup ---------------------------------------------------------------------------

// The player root ("E:\"), searching when it is not known; a known root is used only while its
// drive still answers the identity it was found with (else it is forgotten and searched again).
// A search that found nothing runs again only after the drive table changed.
bool getPlayerRoot(std::u16string& root);
// Another process's player for one thread's read of the sends' notes (the windows' and the
// agent's connections read them through QsMediaBridgeReadSendNotesOf before their first write):
// while one lives, getPlayerRoot and playerDatabaseFolder answer its root and database folder on
// this thread.
class PlayerReadFor {
  public:
    PlayerReadFor(const std::u16string& root, const std::u16string& fullFolder);
    ~PlayerReadFor();
    PlayerReadFor(const PlayerReadFor&) = delete;
    PlayerReadFor& operator=(const PlayerReadFor&) = delete;
    // The root and folder of this thread's read (empty: none).
    static const std::u16string& root();
    static const std::u16string& folder();
};
// The device name of the node whose CanonicalName occurs in the path (upper-cased, first in the
// map's order); true on a match.
bool lookupNameByPath(std::u16string_view devicePath);
// The serial record (vendor 0xFFFF, 20 bytes); WMDM_E_NOTSUPPORTED without a serial.
HRESULT readSerialNumber(WMDMID* out);
// A snapshot of the location under the lock.
PlayerLocation playerLocation();

// ---- DeviceStatusTable -----------------------------------------------------------------------

// The part of a path before its first backslash.
std::u16string rootOfPath(std::u16string_view path);
HRESULT setDeviceStatus(const char16_t* path, DWORD value, bool replace);
// The status, or E_FAIL (as a DWORD of the HRESULT) when the root has no entry.
HRESULT getDeviceStatus(const char16_t* path, DWORD& status);
// Marks the root busy and deleting (E_FAIL without an entry, WMDM_E_BUSY when it is busy
// already), and clears both bits again.
HRESULT beginDeletion(const char16_t* path);
void endDeletion(const char16_t* path);
// The entry holding `from` takes the root `to` (a device found after it was handed out).
void renameStatusRoot(std::u16string_view from, std::u16string_view to);
void clearDeviceStatusTable();

// ---- Objects ---------------------------------------------------------------------------------

// A device object with the given root ("E:" or "?:"), registered in the table. One reference.
HRESULT createDevice(const std::u16string& root, IMDSPDevice** out);
// A device enumerator as at construction. One reference.
HRESULT createDeviceEnumerator(IMDSPEnumDevice** out);

// A storage over a path ("E:\" is the root storage); `pending` is the handle of a file just
// created (or null), `applyDeletions` marks storages handed out by GetStorage. One reference.
HRESULT createStorage(const std::u16string& path, HANDLE pending, bool applyDeletions,
                      IMDSPStorage** out);
// A storage enumerator of a path ("E:" for a device's, "E:\" for the root storage's).
HRESULT createStorageEnumerator(const std::u16string& path, IMDSPEnumStorage** out);

// A test build's program may end the process at a point of a send (as a kill there would) to
// see what that leaves, or act there; a point calls `stop` with its name: "noted", its note
// forced and its file not yet made; "created", its file made empty; "made", marked and its
// identity noted; "forcing", its data written and about to be forced; "renamed", just put in
// place; and in a listing's clean-up "proved", a killed send's file proved under its name, and
// "moved", moved aside under its gone name. Null: none, as in every program users run.
using SendStop = void (*)(const char* point);
void setSendStop(SendStop stop);
// The storage globals of a root, kept in its DeviceStatusTable entry (made by `make` when the
// entry has none). WMDM_E_BUFFERTOOSMALL when the table is full.
using GlobalsMaker = HRESULT (*)(const std::u16string& root, IUnknown** made);
HRESULT globalsFor(const std::u16string& root, GlobalsMaker make, IMDSPStorageGlobals** out);
// Drops one reference of a globals object; at the last one the table forgets the object, both
// under the table's lock, so that globalsFor never hands out an object that is going. The count
// left (0: the caller destroys the object).
ULONG releaseGlobals(std::atomic<ULONG>& refs, IUnknown* globals);
// Runs the disk recovery of the player at its root ("E:\").
void recoverPlayer(const std::u16string& root);

// The format list (100 records of 20 bytes).
extern const _WAVEFORMATEX kFormatList[100];

// The module's HMODULE (icon resources are announced under it).
HINSTANCE moduleHandle();
// Announces the module's icons to the window layer (once).
void announceIcons();

// The provider object (what the class factory makes).
HRESULT createServiceProvider(REFIID riid, void** out);
const com::ClassEntry& serviceProviderEntry();

// ---- Trace log -------------------------------------------------------------------------------

// Writes "<format with hr>" to the result log when tracing is on; answers hr.
HRESULT traced(const char* format, HRESULT hr);
// Writes a storage path (cut at 55 characters, ANSI code page) to the path log.
void tracePath(std::u16string_view path, HRESULT hr);

}  // namespace talmo::mediabridge
