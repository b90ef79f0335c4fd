// Device objects and their enumerator.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "list_enumerator.h"
#include "mtp.h"
#include "win/comserver.h"
#include "win/mmreg.h"

namespace talmo::mediadev::detail {

// Answers the media-device COM interfaces for one listed player and builds the objects callers
// receive. A Device works from the DeviceRecord snapshot it was made with: names and the serial
// come from the record, while storages and further properties need the live player. Mass-storage
// players are reached through their drive root, MTP players through an MtpDevice opened on first
// need and then shared by later calls. Many methods ask isPresent first, because the snapshot
// outlives the player it describes. newDevice picks the implementation by transport, and
// newEnumerator wraps finished device objects in a list.
HRESULT copyText(const std::u16string& text, LPWSTR out, UINT maxChars) {
    if (!out || maxChars == 0) return E_INVALIDARG;
    // The terminator counts towards the room: a text of 4 characters fits when maxChars is 5 and
    // is refused when it is 4.
    if (text.size() + 1 > maxChars) return WMDM_E_BUFFERTOOSMALL;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return S_OK;
}

namespace {

// The copy comes from CoTaskMemAlloc because it is handed out through COM, where the caller frees
// it with CoTaskMemFree. Returns null when the allocation fails.
LPWSTR taskText(std::u16string_view text) {
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (!p) return nullptr;
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    return p;
}

// The formats every player plays: PCM WAV, MP3 and WMA.
struct Format {
    WORD tag;
    const char16_t* mime;
};
// GetFormatSupport turns each row into a wave format and a MIME text at the same index, and takes
// its count from this table, so a new row lengthens both arrays together.
constexpr Format kFormats[] = {
    {WAVE_FORMAT_PCM, u"audio/wav"},
    {WAVE_FORMAT_MPEGLAYER3, u"audio/mpeg"},
    {0x0161, u"audio/x-ms-wma"},
};

class Device final : public com::SimpleUnknown<Device, IWMDMDevice3, IWMDMDevice2, IWMDMDevice> {
  public:
    // The count starts at one, which is the reference newDevice hands to its caller.
    explicit Device(DeviceRecord record) : SimpleUnknown(1), record_(std::move(record)) {}

    HRESULT GetName(LPWSTR name, UINT maxChars) override {
        // The snapshot still holds a name after the player has gone, so presence is checked before
        // the name is given out.
        if (!isPresent(record_)) return WMDM_E_INTERFACEDEAD;
        return copyText(record_.name, name, maxChars);
    }
    HRESULT GetManufacturer(LPWSTR name, UINT maxChars) override {
        if (!isPresent(record_)) return WMDM_E_INTERFACEDEAD;
        return copyText(record_.manufacturer, name, maxChars);
    }
    HRESULT GetVersion(DWORD* version) override {
        if (!version) return E_INVALIDARG;
        *version = 0;
        return S_OK;
    }
    HRESULT GetType(DWORD* type) override {
        if (!type) return E_INVALIDARG;
        *type = WMDM_DEVICE_TYPE_PLAYBACK | WMDM_DEVICE_TYPE_STORAGE | WMDM_DEVICE_TYPE_NONSDMI;
        return S_OK;
    }
    // Works from the snapshot without a presence check. Characters beyond the size of pID are cut,
    // the rest of pID stays zero, and SerialNumberLength tells how many bytes count.
    HRESULT GetSerialNumber(WMDMID* serial, BYTE mac[8]) override {
        if (!serial) return E_INVALIDARG;
        std::memset(serial, 0, sizeof *serial);
        serial->cbSize = sizeof *serial;
        const std::size_t n = std::min<std::size_t>(record_.serial.size(), sizeof serial->pID);
        // Each UTF-16 unit is narrowed to its low byte, so 'A' (0x0041) is stored as 0x41.
        for (std::size_t i = 0; i < n; ++i)
            serial->pID[i] = static_cast<BYTE>(record_.serial[i]);
        serial->SerialNumberLength = static_cast<UINT>(n);
        if (mac) std::memset(mac, 0, 8);
        return S_OK;
    }
    HRESULT GetPowerSource(DWORD* source, DWORD* percent) override {
        if (!source || !percent) return E_INVALIDARG;
        *source = WMDM_POWER_CAP_EXTERNAL | WMDM_POWER_IS_EXTERNAL;
        *percent = 100;
        return S_OK;
    }
    HRESULT GetStatus(DWORD* status) override {
        if (!status) return E_INVALIDARG;
        // Presence is asked once so that the status written and the result returned cannot
        // disagree.
        const bool present = isPresent(record_);
        *status = present ? WMDM_STATUS_READY : WMDM_STATUS_DEVICE_NOTPRESENT;
        return present ? S_OK : WMDM_E_INTERFACEDEAD;
    }
    HRESULT GetDeviceIcon(ULONG* icon) override {
        if (icon) *icon = 0;
        return E_NOTIMPL;
    }
    // A mass-storage player has one storage: its drive's root; an MTP player its first storage.
    HRESULT EnumStorage(IWMDMEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!isPresent(record_)) return WMDM_E_INTERFACEDEAD;
        com::ComPtr<IWMDMStorage> root;
        if (record_.transport == Transport::MassStorage) {
            // attach takes over the single reference the factory returns; adding another here
            // would leak the storage.
            root.attach(newFolderStorage(rootPath()));
        } else {
            auto device = mtp();
            HRESULT hr;
            // When scripted returns true, its hr is the whole answer and the store is not asked.
            if (device->scripted(u"EnumStorage", hr)) return hr;
            ObjectInfo info;
            hr = device->call([&](MtpStore& s) { return s.info(kRootObject, info); });
            if (FAILED(hr)) return hr;
            root.attach(newMtpStorage(device, info));
        }
        if (!root) return E_OUTOFMEMORY;
        *out = newStorageEnumerator({root});
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetFormatSupport(WAVEFORMATEX** formats, UINT* formatCount, LPWSTR** mimes,
                             UINT* mimeCount) override {
        // All four outputs are required, and they are cleared before the presence check so that a
        // later failure leaves no stale pointers or counts with the caller.
        if (!formats || !formatCount || !mimes || !mimeCount) return E_INVALIDARG;
        *formats = nullptr;
        *mimes = nullptr;
        *formatCount = *mimeCount = 0;
        if (!isPresent(record_)) return WMDM_E_INTERFACEDEAD;
        constexpr UINT n = std::size(kFormats);
        auto* f = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(n * sizeof(WAVEFORMATEX)));
        auto* m = static_cast<LPWSTR*>(CoTaskMemAlloc(n * sizeof(LPWSTR)));
        // Either allocation may be the one that failed; CoTaskMemFree accepts null, so both can be
        // passed to it.
        if (!f || !m) {
            CoTaskMemFree(f);
            CoTaskMemFree(m);
            return E_OUTOFMEMORY;
        }
        for (UINT i = 0; i < n; ++i) {
            // Compressed formats give just the tag, two channels and 44100 Hz; the size and rate
            // fields stay zero.
            f[i] = WAVEFORMATEX{kFormats[i].tag, 2, 44100, 0, 0, 0, 0};
            // PCM has a fixed frame: 2 channels of 16 bits make 4 bytes, and 44100 frames a second
            // make 176400 bytes a second.
            if (kFormats[i].tag == WAVE_FORMAT_PCM) {
                f[i].wBitsPerSample = 16;
                f[i].nBlockAlign = 4;
                f[i].nAvgBytesPerSec = 44100 * 4;
            }
            m[i] = taskText(kFormats[i].mime);
        }
        *formats = f;
        *formatCount = n;
        *mimes = m;
        *mimeCount = n;
        return S_OK;
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND*) override { return E_NOTIMPL; }

    HRESULT GetStorage(LPCWSTR name, IWMDMStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        com::ComPtr<IWMDMStorage2> root;
        if (record_.transport == Transport::MassStorage) {
            root.attach(newFolderStorage(rootPath()));
        } else {
            com::ComPtr<IWMDMEnumStorage> e;
            // Going through EnumStorage gives this path the same presence check and scripted
            // answers, and the first storage listed serves as the root.
            HRESULT hr = EnumStorage(e.put());
            if (FAILED(hr)) return hr;
            com::ComPtr<IWMDMStorage> first;
            ULONG n = 0;
            if (e->Next(1, first.put(), &n) != S_OK) return E_FAIL;
            // The enumerator yields the base interface, but the lookup by name below is made
            // through IWMDMStorage2.
            root = com::ComPtr<IWMDMStorage2>::from(first.get());
        }
        return root ? root->GetStorage(name, out) : E_OUTOFMEMORY;
    }
    HRESULT GetFormatSupport2(DWORD, WAVEFORMATEX**, UINT*, _VIDEOINFOHEADER**, UINT*,
                              _WMFILECAPABILITIES**, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetSpecifyPropertyPages(ISpecifyPropertyPages**, IUnknown***, ULONG*) override {
        return E_NOTIMPL;
    }
    // Needs no presence check: the canonical name identifies the record even after the player is
    // gone.
    HRESULT GetCanonicalName(LPWSTR name, UINT maxChars) override {
        return copyText(record_.canonicalName, name, maxChars);
    }

    HRESULT GetProperty(LPCWSTR name, PROPVARIANT* value) override {
        if (!name || !value) return E_INVALIDARG;
        // Emptied before the remaining checks, so a failure they report leaves the caller a value
        // that can be cleared.
        VariantInit(value);
        if (!isPresent(record_)) return WMDM_E_INTERFACEDEAD;
        const std::u16string_view wanted(name);
        // Answered from the snapshot ahead of the transport split, so both kinds of player have it
        // and no MTP session is opened for it.
        if (wanted == g_wszWMDMDeviceFriendlyName) return text(record_.name, value);
        if (record_.transport == Transport::MassStorage) return WMDM_E_NOTSUPPORTED;
        auto device = mtp();
        HRESULT hr;
        if (device->scripted(u"GetProperty", hr)) return hr;
        if (wanted == g_wszWMDMFormatsSupported) {
            std::vector<DWORD> codes;
            hr = device->call([&](MtpStore& s) {
                codes = s.formats();
                return S_OK;
            });
            if (FAILED(hr)) return hr;
            SAFEARRAY* array = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(codes.size()));
            if (!array) return E_OUTOFMEMORY;
            void* data = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
                // The elements are 32-bit on both sides, so three codes are a plain copy of 12
                // bytes.
                std::memcpy(data, codes.data(), codes.size() * sizeof(DWORD));
                SafeArrayUnaccessData(array);
            }
            value->vt = VT_ARRAY | VT_UI4;
            value->parray = array;
            return S_OK;
        }
        std::u16string answer;
        hr = device->call([&](MtpStore& s) {
            answer = s.property(wanted);
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        // The store reports a property it has no value for as empty text, which becomes "not
        // supported" here.
        if (answer.empty()) return WMDM_E_NOTSUPPORTED;
        return text(answer, value);
    }
    HRESULT SetProperty(LPCWSTR, const PROPVARIANT*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT GetFormatCapability(WMDM_FORMATCODE, _WMDM_FORMAT_CAPABILITY*) override {
        return E_NOTIMPL;
    }
    HRESULT DeviceIoControl(DWORD, BYTE*, DWORD, BYTE*, LPDWORD) override { return E_NOTIMPL; }
    HRESULT FindStorage(WMDM_FIND_SCOPE, LPCWSTR uniqueId, IWMDMStorage** out) override {
        if (out) *out = nullptr;
        if (record_.transport == Transport::MassStorage) return E_NOTIMPL;
        if (!isPresent(record_)) return WMDM_E_INTERFACEDEAD;
        return findMtpStorage(mtp(), uniqueId, out);
    }

  private:
    // The BSTR belongs to the caller once the value is returned. Its length is passed explicitly,
    // so the text needs no terminator.
    static HRESULT text(const std::u16string& t, PROPVARIANT* value) {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
        return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    // The lock keeps two first callers from opening the player twice. Callers get their own
    // shared_ptr, so the lock is not held while they use the device.
    std::shared_ptr<MtpDevice> mtp() {
        std::lock_guard lock(mutex_);
        if (!mtp_) mtp_ = openMtpDevice(record_);
        return mtp_;
    }
    std::mutex mutex_;
    std::shared_ptr<MtpDevice> mtp_;
    // Letter E gives "E:\", the form newFolderStorage expects for a drive's root.
    std::u16string rootPath() const { return std::u16string{record_.letter, u':', u'\\'}; }
    friend class com::SimpleUnknown<Device, IWMDMDevice3, IWMDMDevice2, IWMDMDevice>;
    // Private so that the object ends through its reference count; the befriended base is what may
    // destroy it.
    ~Device() = default;
    // Constant after construction, which is why methods read it without taking the mutex.
    const DeviceRecord record_;
};

}  // namespace

IWMDMDevice3* newDevice(const DeviceRecord& record) {
    // A provider's device has its own implementation, so a Device sees just the MTP and
    // mass-storage transports.
    if (record.transport == Transport::Provider) return newProviderDevice(record);
    return new (std::nothrow) Device(record);
}

IWMDMEnumDevice* newEnumerator(std::vector<com::ComPtr<IWMDMDevice>> devices) {
    return new (std::nothrow) ListEnumerator<IWMDMEnumDevice, IWMDMDevice>(std::move(devices), 0);
}

}  // namespace talmo::mediadev::detail
