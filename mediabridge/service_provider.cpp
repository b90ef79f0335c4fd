// QSServiceProvider6_CE001: the provider object the media device manager creates, and the module.
#include "bridge.h"
#include "common/registry_utils.h"
#include "disk_mender.h"
#include "player_db.h"
#include "win/mutex.h"

namespace talmo::mediabridge {

namespace {

// The five groups of the player's device interface class, as a PnP path carries them.
constexpr std::u16string_view kInterfaceGroups[] = {u"f33fdc04", u"d1ac", u"4e8e", u"9a30",
                                                    u"19bbd4b108ae"};

// Opens the key under the current user, writes one value and closes the key. It reports nothing:
// if the open fails, no request is left, and the result of the write is not looked at.
void writeSyncRequest() {
    PCRegistryUtils settings;
    HKEY key = nullptr;
    const std::u16string path = settings.root() + u"\\PortableDevice";
    // Into the existing key only: a missing key is not made.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    static const char16_t kTrue[] = u"TRUE";
    // sizeof counts the closing zero that a REG_SZ value must include: five UTF-16 units, 10
    // bytes.
    RegSetValueExW(key, u"SyncID", 0, REG_SZ, reinterpret_cast<const BYTE*>(kTrue), sizeof kTrue);
    RegCloseKey(key);
}

class CQSServiceProvider : public com::ObjectRoot<CQSServiceProvider>,
                           public com::CoClass<CQSServiceProvider, CLSID_QSServiceProvider6_CE001>,
                           public IMDServiceProvider2 {
  public:
    using Interfaces =
        com::Interfaces<IMDServiceProvider2, com::As<IMDServiceProvider, IMDServiceProvider2>>;
    static constexpr const char16_t* progId = kProgId;
    // The CLSID is spelled three times here and must stay equal to the
    // CLSID_QSServiceProvider6_CE001 given to CoClass. The plug-in entry under HKLM names the
    // versionless ProgID, so that name must keep its own CLSID entry.
    static constexpr std::u16string_view registryScript =
        uR"(HKCR
{
    QsMediaBridge.QSServiceProvider6_CE001.1 = s 'QSServiceProvider6_CE001 Class'
    {
        CLSID = s '{8B4318A1-2D60-466d-941C-08BF0F109836}'
    }
    QsMediaBridge.QSServiceProvider6_CE001 = s 'QSServiceProvider6_CE001 Class'
    {
        CLSID = s '{8B4318A1-2D60-466d-941C-08BF0F109836}'
        CurVer = s 'QsMediaBridge.QSServiceProvider6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {8B4318A1-2D60-466d-941C-08BF0F109836} = s 'QSServiceProvider6_CE001 Class'
        {
            ProgID = s 'QsMediaBridge.QSServiceProvider6_CE001.1'
            VersionIndependentProgID = s 'QsMediaBridge.QSServiceProvider6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{327BC662-5A23-4a79-B73E-DE464B0F721E}'
        }
    }
}
HKLM
{
    NoRemove Software
    {
        NoRemove Microsoft
        {
            NoRemove 'Windows Media Device Manager'
            {
                NoRemove Plugins
                {
                    NoRemove SP
                    {
                        QsMediaBridge_CE001
                        {
                            val ProgID = s 'QsMediaBridge.QSServiceProvider6_CE001'
                            val PnPAware = d 1
                        }
                    }
                }
            }
        }
    }
})";

    // Counts this provider in, and FinalRelease counts it out. A mutex that could not be created
    // does not fail the construction: the handle stays null, and the next provider constructed
    // tries again.
    HRESULT FinalConstruct() {
        clearDeviceStatusTable();
        BridgeState& s = state();
        std::lock_guard lock(s.mutex);
        // One handle for the module: a second provider must not take the first one's away.
        if (!s.namedMutex) s.namedMutex = CreateMutexW(nullptr, FALSE, kMutexName);
        ++s.providers;
        return S_OK;
    }
    // Whether paths are still queued is read under the state lock, but the registry is written
    // only after the lock is let go, so other threads do not wait on it.
    void FinalRelease() {
        releaseTagServers();
        BridgeState& s = state();
        bool pending = false;
        {
            std::lock_guard lock(s.mutex);
            // The decrement stands first so that it runs even without a handle. With two
            // providers, the first release goes from 2 to 1 and keeps the mutex; the second
            // reaches 0 and closes it.
            if (--s.providers == 0 && s.namedMutex) {
                CloseHandle(s.namedMutex);
                // The null lets a later provider create the mutex anew, and writersEpochNow in the
                // storage code reads it as no mutex.
                s.namedMutex = nullptr;
            }
            pending = !s.pendingAdded.empty() || !s.pendingDeleted.empty();
        }
        if (pending) writeSyncRequest();
    }

    HRESULT GetDeviceCount(DWORD* count) override {
        if (!count)
            return traced("IMDServiceProvider::GetDeviceCount returned 0x%08lx", E_INVALIDARG);
        std::u16string root;
        *count = getPlayerRoot(root) ? 1 : 0;
        // A missing player is no error: the count is 0 and the call still succeeds.
        return traced("IMDServiceProvider::GetDeviceCount returned 0x%08lx", S_OK);
    }
    HRESULT EnumDevices(IMDSPEnumDevice** out) override {
        if (!out) return traced("IMDServiceProvider::EnumDevices returned 0x%08lx", E_INVALIDARG);
        *out = nullptr;
        return traced("IMDServiceProvider::EnumDevices returned 0x%08lx",
                      createDeviceEnumerator(out));
    }
    HRESULT CreateDevice(LPCWSTR path, DWORD* count, IMDSPDevice*** devices) override {
        return traced("CQSServiceProvider::CreateDevice returned 0x%08lx",
                      createDevices(path, count, devices));
    }

  private:
    // The array comes from CoTaskMemAlloc and passes to the caller, who must free it even on
    // S_FALSE or a failed createDevice. In both cases the count stays 0.
    static HRESULT createDevices(LPCWSTR path, DWORD* count, IMDSPDevice*** devices) {
        if (!count || !devices) return E_INVALIDARG;
        *count = 0;
        auto* array = static_cast<IMDSPDevice**>(CoTaskMemAlloc(sizeof(IMDSPDevice*)));
        *devices = array;
        if (!array) return E_OUTOFMEMORY;
        array[0] = nullptr;
        // A null path becomes an empty text, which matches no group and so ends in S_FALSE.
        const std::u16string_view text = path ? std::u16string_view(path) : std::u16string_view();
        bool ours = false;
        for (std::u16string_view group : kInterfaceGroups)
            ours = ours || text.find(group) != std::u16string_view::npos;
        if (!ours) return S_FALSE;

        std::u16string root;
        const bool found = getPlayerRoot(root);
        // A root such as "E:\" is cut to "E:". Without a player the device gets the placeholder
        // "?:", which the storage globals' GetTotalFree replaces once a player root is found.
        HRESULT hr = createDevice(found ? root.substr(0, 2) : std::u16string(u"?:"), &array[0]);
        if (FAILED(hr)) return hr;
        *count = 1;
        // Recovery runs only once the device exists, and returns no result, so it cannot change
        // this call's answer.
        if (found) recoverPlayer(root);
        lookupNameByPath(text);
        return S_OK;
    }
};

}  // namespace

HRESULT createServiceProvider(REFIID riid, void** out) {
    return com::createObject<CQSServiceProvider>(riid, out);
}

const com::ClassEntry& serviceProviderEntry() {
    // Built at the first call and kept as a static, so the returned reference stays valid after
    // the call.
    static const com::ClassEntry entry = com::classEntry<CQSServiceProvider>();
    return entry;
}

}  // namespace talmo::mediabridge
