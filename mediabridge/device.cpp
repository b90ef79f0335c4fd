// The device object, the device enumerator and the device opaque commands.
#include <algorithm>
#include <cstring>

#include "bridge.h"
#include "common/registry_utils.h"
#include "win/window.h"

namespace talmo::mediabridge {

namespace {

// Implements the COM device object for a player's drive and the enumerator that hands out at most
// one such device. createDevice gives the object its root before any caller sees it, then
// registers that root in the status table, where GetStatus later looks it up. A device may start
// with the placeholder root "?:"; EnumStorage swaps in the real letter, here and in the table,
// once the player is found. Names come from the player's current location, with the last name
// given out as fallback. Most results pass through traced, which logs them and returns them
// unchanged.
std::u16string trimmedRight(std::u16string s) {
    while (!s.empty() && s.back() == u' ')
        s.pop_back();
    return s;
}

// The parameter-folder reply block: root, backslash and ParmsFolder as text with its zero.
constexpr DWORD kParmsBlock = 520;

// The two strings are read and written under the object lock. root() returns a copy, so the lock
// is not held while the status table or the storage enumerator is called.
class CQsMediaBridgeDevice : public com::ObjectRoot<CQsMediaBridgeDevice>,
                             public IMDSPDevice2,
                             public IMDSPDeviceControl {
  public:
    using Interfaces =
        com::Interfaces<IMDSPDevice2, com::As<IMDSPDevice, IMDSPDevice2>, IMDSPDeviceControl>;

    void setRoot(const std::u16string& root) {
        auto lock = lockObject();
        root_ = root;
    }

    // ---- IMDSPDevice ----
    HRESULT GetName(LPWSTR name, UINT maxChars) override {
        return traced("IMDSPDevice::GetName returned 0x%08lx", name_(name, maxChars));
    }
    HRESULT GetManufacturer(LPWSTR name, UINT maxChars) override {
        HRESULT hr = S_OK;
        if (!name)
            hr = E_INVALIDARG;
        else if (maxChars <= 2)
            hr = WMDM_E_BUFFERTOOSMALL;
        else
            std::memcpy(name, u"QS", 3 * sizeof(char16_t));
        return traced("IMDSPDevice::GetManufacturer returned 0x%08lx", hr);
    }
    HRESULT GetVersion(DWORD* version) override {
        if (version) *version = 7;
        return traced("IMDSPDevice::GetVersion returned 0x%08lx", version ? S_OK : E_INVALIDARG);
    }
    HRESULT GetType(DWORD* type) override {
        if (!type) return traced("IMDSPDevice::GetType returned 0x%08lx", E_INVALIDARG);
        // The serial number is read only to learn whether there is one; the value is dropped. The
        // type is 0x4D0 when the read succeeds and 0x490 when it fails.
        WMDMID serial{};
        *type = 0x490 | (SUCCEEDED(readSerialNumber(&serial)) ? 0x40u : 0u);
        return traced("IMDSPDevice::GetType returned 0x%08lx", S_OK);
    }
    HRESULT GetSerialNumber(WMDMID* serial, BYTE[WMDM_MAC_LENGTH]) override {
        const HRESULT hr = serial ? readSerialNumber(serial) : E_INVALIDARG;
        return traced("IMDSPDevice::GetSerialNumber returned 0x%08lx", hr);
    }
    HRESULT GetPowerSource(DWORD* source, DWORD* percent) override {
        // Valid pointers still get WMDM_E_NOTSUPPORTED, and neither output is written.
        return traced("IMDSPDevice::GetPowerSource returned 0x%08lx",
                      source && percent ? WMDM_E_NOTSUPPORTED : E_INVALIDARG);
    }
    HRESULT GetStatus(DWORD* status) override {
        if (!status) return traced("IMDSPDevice::GetStatus returned 0x%08lx", E_INVALIDARG);
        DWORD bits = 0;
        HRESULT hr = getDeviceStatus(root().c_str(), bits);
        // While the drive is busy the caller gets all its bits, such as busy together with
        // deleting. Otherwise the stored bits are hidden and the answer is plain ready. For an
        // unregistered root the output is not written.
        if (SUCCEEDED(hr)) *status = (bits & WMDM_STATUS_BUSY) ? bits : WMDM_STATUS_READY;
        return traced("IMDSPDevice::GetStatus returned 0x%08lx", hr);
    }
    HRESULT GetDeviceIcon(ULONG* icon) override {
        if (!icon) return traced("IMDSPDevice::GetDeviceIcon returned 0x%08lx", E_INVALIDARG);
        announceIcons();
        // A null icon is judged by the last error, so one left over from an earlier call must be
        // cleared before loading.
        SetLastError(0);
        HICON h = LoadIconW(moduleHandle(), MAKEINTRESOURCEW(kDeviceIconId));
        // Icon handles are small numbers: they fit the 32-bit field.
        *icon = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(h));
        HRESULT hr = S_OK;
        if (!h && GetLastError() != 0) hr = HRESULT_FROM_WIN32(GetLastError());
        return traced("IMDSPDevice::GetDeviceIcon returned 0x%08lx", hr);
    }
    HRESULT EnumStorage(IMDSPEnumStorage** out) override {
        if (!out) return traced("IMDSPDevice::EnumStorage returned 0x%08lx", E_INVALIDARG);
        *out = nullptr;
        // Must come before root() is read below, so that the enumerator gets the real drive letter
        // when the player has been found since.
        fillInRoot();
        return traced("IMDSPDevice::EnumStorage returned 0x%08lx",
                      createStorageEnumerator(root(), out));
    }
    HRESULT GetFormatSupport(_WAVEFORMATEX** formats, UINT* formatCount, LPWSTR** mimes,
                             UINT* mimeCount) override {
        return traced("IMDSPDevice::GetFormatSupport returned 0x%08lx",
                      formatSupport(formats, formatCount, mimes, mimeCount));
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND* command) override {
        return traced("IMDSPDevice::SendOpaqueCommand returned 0x%08lx", opaque(command));
    }

    // ---- IMDSPDevice2 ----
    HRESULT GetStorage(LPCWSTR, IMDSPStorage** out) override {
        return traced("IMDSPDevice::GetStorage returned 0x%08lx", out ? E_NOTIMPL : E_INVALIDARG);
    }
    HRESULT GetFormatSupport2(DWORD, _WAVEFORMATEX**, UINT*, _VIDEOINFOHEADER**, UINT*,
                              _WMFILECAPABILITIES**, UINT*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetSpecifyPropertyPages(ISpecifyPropertyPages**, IUnknown***, ULONG*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetPnPName(LPWSTR name, UINT maxChars) override {
        // Gives the same text as GetName, with the same buffer rules.
        return traced("IMDSPDevice::GetPnPName returned 0x%08lx", name_(name, maxChars));
    }

    // ---- IMDSPDeviceControl ----
    HRESULT GetDCStatus(DWORD*) override { return control("GetDCStatus"); }
    HRESULT GetCapabilities(DWORD* mask) override {
        if (!mask) return E_INVALIDARG;
        return control("GetCapabilities");
    }
    HRESULT Play() override { return control("Play"); }
    HRESULT Record(_WAVEFORMATEX*) override { return control("Record"); }
    HRESULT Pause() override { return control("Pause"); }
    HRESULT Resume() override { return control("Resume"); }
    HRESULT Stop() override { return control("Stop"); }
    HRESULT Seek(UINT, int) override { return control("Seek"); }

  private:
    std::u16string root() {
        auto lock = lockObject();
        return root_;
    }

    static HRESULT control(const char* method) {
        // The string is a local so that the text behind c_str() lives until traced has used it.
        // The method name is put in here and %08lx is left for the result.
        const std::string format =
            std::string("IMDSPDeviceControl::") + method + " returned 0x%08lx";
        return traced(format.c_str(), WMDM_E_NOTSUPPORTED);
    }

    // Copies the player's name with its zero; maxChars counts that zero, so a name of 8 characters
    // needs 9.
    HRESULT name_(LPWSTR out, UINT maxChars) {
        if (!out) return E_INVALIDARG;
        PlayerLocation p = playerLocation();
        // The search runs only when neither a name nor a root is known. It is called for its
        // effect on playerLocation, which is read again afterwards; the root it returns is not
        // used here.
        if (p.deviceName.empty() && p.root.empty()) {
            std::u16string found;
            getPlayerRoot(found);
            p = playerLocation();
        }
        const std::u16string name = trimmedRight(p.deviceName);
        // Taken after the search, so the object is not locked while the player is looked for. It
        // is held through the copy because text may refer to name_text_.
        auto lock = lockObject();
        // A name that is empty or all spaces falls back to the last one given out. If there was
        // none, the caller gets an empty string and S_OK.
        const std::u16string& text = name.empty() ? name_text_ : name;
        if (text.size() + 1 > maxChars) return WMDM_E_BUFFERTOOSMALL;
        // Remembered only after the size check, so a call refused for a short buffer does not
        // change the fallback.
        if (!name.empty()) name_text_ = name;
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        return S_OK;
    }

    // A device handed out before the player was found takes its letter once it is.
    void fillInRoot() {
        // A device that already has a letter keeps it; only the placeholder is replaced.
        if (root() != u"?:") return;
        std::u16string found;
        if (!getPlayerRoot(found)) return;
        // Keeps the letter and colon: "E:\" becomes "E:", the form the status table uses.
        const std::u16string letter = found.substr(0, 2);
        setRoot(letter);
        // The table entry must follow the new root, or GetStatus would look for the letter and not
        // find the entry registered under "?:".
        renameStatusRoot(u"?:", letter);
    }

    // Fills the four outputs only after all three allocations have succeeded, so a failure leaves
    // them untouched. On success the caller owns the format block, the list and the string in it,
    // each to be freed with CoTaskMemFree.
    static HRESULT formatSupport(_WAVEFORMATEX** formats, UINT* formatCount, LPWSTR** mimes,
                                 UINT* mimeCount) {
        if (!formats || !formatCount || !mimes || !mimeCount) return E_INVALIDARG;
        auto* block = static_cast<_WAVEFORMATEX*>(CoTaskMemAlloc(sizeof kFormatList));
        if (!block) return E_INVALIDARG;
        std::memcpy(block, kFormatList, sizeof kFormatList);
        auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        auto* mime = static_cast<LPWSTR>(CoTaskMemAlloc(4 * sizeof(char16_t)));
        if (!list || !mime) {
            // CoTaskMemFree ignores null, so it does not matter which of the two allocations
            // failed.
            CoTaskMemFree(block);
            CoTaskMemFree(list);
            CoTaskMemFree(mime);
            return E_OUTOFMEMORY;
        }
        std::memcpy(mime, u"*/*", 4 * sizeof(char16_t));
        list[0] = mime;
        *formats = block;
        *formatCount = 100;
        *mimes = list;
        *mimeCount = 1;
        return S_OK;
    }

    // Answers two commands by replacing the caller's data block. The new block is allocated before
    // the old one is freed, so a failed allocation leaves the command as it came. pData must
    // therefore come from CoTaskMemAlloc.
    HRESULT opaque(OPAQUECOMMAND* command) {
        if (!command) return E_INVALIDARG;
        const bool parms = IsEqualGUID(command->guidCommand, kCommandParmsFolder);
        const bool suite = IsEqualGUID(command->guidCommand, kCommandSuiteClient);
        if (!parms && !suite) return WMDM_E_NOTSUPPORTED;  // its data stays as it came
        // Even though the incoming bytes are not read, a block must be present, since the reply
        // takes its place.
        if (!command->pData || command->dwDataLen == 0) return E_INVALIDARG;
        if (suite) {
            auto* block = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(GUID)));
            if (!block) return E_FAIL;
            std::memcpy(block, &kCommandSuiteClient, sizeof(GUID));
            CoTaskMemFree(command->pData);
            command->pData = block;
            command->dwDataLen = sizeof(GUID);
            BridgeState& s = state();
            // This mutex guards the mode; the status table has its own.
            std::lock_guard lock(s.mutex);
            s.externalClientMode = 0;
            return S_OK;
        }
        auto* block = static_cast<BYTE*>(CoTaskMemAlloc(kParmsBlock));
        if (!block) return E_FAIL;
        // The zeros end the text, which is copied below without a terminator, and fill the rest of
        // the fixed-size reply.
        std::memset(block, 0, kParmsBlock);
        std::u16string text = root() + u"\\";
        std::u16string folder;
        PCRegistryUtils settings;
        bool read = settings.getNodeText(playerLocation().deviceKey, u"ParmsFolder", folder);
        // A value that would not fit the block counts as missing.
        if (read && (text.size() + folder.size() + 1) * sizeof(char16_t) > kParmsBlock)
            read = false;
        if (read) text += folder;
        std::memcpy(block, text.data(), text.size() * sizeof(char16_t));
        CoTaskMemFree(command->pData);
        command->pData = block;
        command->dwDataLen = kParmsBlock;
        // With no usable folder the call fails, yet the command already holds the new block with
        // only the root and backslash; the caller owns that block in either case.
        return read ? S_OK : E_FAIL;
    }

    std::u16string root_;
    std::u16string name_text_;
};

class CQsMediaBridgeEnumDevice : public com::ObjectRoot<CQsMediaBridgeEnumDevice>,
                                 public IMDSPEnumDevice {
  public:
    using Interfaces = com::Interfaces<IMDSPEnumDevice>;

    // Looks for the player once, when the enumerator is built. Finding none is no error: the
    // enumeration is simply empty. Reset does not search again, so a player that appears later
    // needs a new enumerator.
    HRESULT FinalConstruct() {
        std::u16string root;
        if (getPlayerRoot(root)) {
            letters_.push_back(root[0]);
            count_ = 1;
        }
        return S_OK;
    }

    // Creates devices from the cursor on until celt are made or the letters run out. With one
    // letter and celt 2 it returns one device, a count of 1 and S_FALSE.
    HRESULT Next(ULONG celt, IMDSPDevice** devices, ULONG* fetched) override {
        if (!devices || !fetched) return traced(kNext, E_INVALIDARG);
        *fetched = 0;
        auto lock = lockObject();
        HRESULT hr = S_OK;
        while (cursor_ < count_ && *fetched < celt) {
            const std::u16string root{letters_[cursor_], u':'};
            hr = createDevice(root, &devices[*fetched]);
            // The cursor has not moved yet, so the next call tries the same letter again. Devices
            // already made stay in the array, and the count tells the caller how many to release.
            if (FAILED(hr)) break;
            ++cursor_;
            ++*fetched;
        }
        if (SUCCEEDED(hr)) hr = *fetched < celt ? S_FALSE : S_OK;
        return traced(kNext, hr);
    }
    HRESULT Skip(ULONG celt, ULONG* fetched) override {
        if (!fetched) return traced("IMSDPEnumDevice::Skip returned 0x%08lx", E_INVALIDARG);
        auto lock = lockObject();
        // Cannot wrap below zero, because the cursor never passes the count. Skipping 3 with 1
        // left reports 1, moves to the end and returns S_FALSE.
        const ULONG left = count_ - cursor_;
        HRESULT hr = S_OK;
        if (left < celt) {
            *fetched = left;
            cursor_ = count_;
            hr = S_FALSE;
        } else {
            *fetched = celt;
            cursor_ += celt;
        }
        return traced("IMSDPEnumDevice::Skip returned 0x%08lx", hr);
    }
    HRESULT Reset() override {
        auto lock = lockObject();
        cursor_ = 0;
        return traced("IMSDPEnumDevice::Reset returned 0x%08lx", S_OK);
    }
    HRESULT Clone(IMDSPEnumDevice** out) override {
        if (!out) return traced("IMSDPEnumDevice::Clone returned 0x%08lx", E_INVALIDARG);
        return traced("IMSDPEnumDevice::Clone returned 0x%08lx", createDeviceEnumerator(out));
    }

  private:
    static constexpr const char* kNext = "IMSDPEnumDevice::Next returned 0x%08lx";
    // count_ equals the size of letters_, and cursor_ runs from 0 to count_, where the enumeration
    // is exhausted.
    ULONG cursor_ = 0, count_ = 0;
    std::vector<char16_t> letters_;
};

}  // namespace

// Hands out a device with one reference for the caller: the query adds it, and the local pointer
// gives up its own on return. On failure the output stays null and nothing is registered.
HRESULT createDevice(const std::u16string& root, IMDSPDevice** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    com::ComPtr<com::Object<CQsMediaBridgeDevice>> device;
    HRESULT hr = com::createObject<CQsMediaBridgeDevice>(device);
    if (FAILED(hr)) return hr;
    device->setRoot(root);
    hr = device->QueryInterface(IID_IMDSPDevice, reinterpret_cast<void**>(out));
    if (FAILED(hr)) return hr;
    // Adding 0 without replace registers a new root but leaves a known one alone, so making a
    // second device during a deletion does not clear the busy mark.
    setDeviceStatus(root.c_str(), 0, false);  // a full table leaves the device unregistered
    return S_OK;
}

HRESULT createDeviceEnumerator(IMDSPEnumDevice** out) {
    return com::createObject<CQsMediaBridgeEnumDevice>(IID_IMDSPEnumDevice,
                                                       reinterpret_cast<void**>(out));
}

}  // namespace talmo::mediabridge
