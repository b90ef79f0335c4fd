// QSObjectTransferLink: the session, the device parameters, the error report and the way paths
// on the player are reached.
#include <cstdio>

#include "common/registry_utils.h"
#include "object_transfer_link.h"
#include "win/mmreg.h"

namespace talmo::devices {

namespace {

// Not registered as safe for scripting or for initialising: the object copies player files to
// any path and deletes content.
constexpr std::u16string_view kScript =
    uR"(HKCR
{
    ObjectTransferLink.QSObjectTransferLink.1 = s 'QSObjectTransferLink Class'
    {
        CLSID = s '{F1E742EA-A9CF-426C-82F7-BB0D74E52A6C}'
    }
    ObjectTransferLink.QSObjectTransferLink = s 'QSObjectTransferLink Class'
    {
        CLSID = s '{F1E742EA-A9CF-426C-82F7-BB0D74E52A6C}'
        CurVer = s 'ObjectTransferLink.QSObjectTransferLink.1'
    }
    NoRemove CLSID
    {
        ForceRemove {F1E742EA-A9CF-426C-82F7-BB0D74E52A6C} = s 'QSObjectTransferLink Class'
        {
            ProgID = s 'ObjectTransferLink.QSObjectTransferLink.1'
            VersionIndependentProgID = s 'ObjectTransferLink.QSObjectTransferLink'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{CFC32389-A4D0-490C-9952-8BC8EFD218E8}'
        }
    }
})";

BSTR newBstr(std::u16string_view text) {
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// A text property of the device as a new BSTR, or null.
BSTR textProperty(IWMDMDevice3* device, const char16_t* name) {
    // Used for the optional device texts: a failed query and a value of another type both give
    // null, which lets callers keep the field they have. The text is copied because VariantClear
    // frees the original; the copy belongs to the caller.
    VARIANT v;
    VariantInit(&v);
    BSTR out = nullptr;
    if (device->GetProperty(name, &v) == S_OK && v.vt == VT_BSTR)
        out = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    return out;
}

}  // namespace

// The view points at a string literal, which lives as long as the module, so it can be handed
// around without a copy.
const std::u16string_view CQSObjectTransferLink::registryScript = kScript;

// Goes from the dependent to the owner: first the running enumeration, then the device, and last
// the device manager it was obtained from.
void CQSObjectTransferLink::FinalRelease() {
    resetEnumeration();
    device_ = nullptr;
    platform_ = nullptr;
}

// "dev{1}{2}" gives "dev{1}", and text after the last group is kept, so "dev{2}#x" gives "dev#x".
// Without a complete group, or with the last "}" before the last "{", the whole name is the key.
std::u16string deviceKeyOf(std::u16string_view name) {
    const std::size_t open = name.rfind(u'{');
    const std::size_t close = name.rfind(u'}');
    if (open == std::u16string_view::npos || close == std::u16string_view::npos || close < open)
        return std::u16string(name);
    return std::u16string(name.substr(0, open)) + std::u16string(name.substr(close + 1));
}

// Returns the same hr it was given, so a caller can report and return in one statement. Callers
// that answer a different code still report the platform's own one first, and the details survive
// in the error information.
HRESULT CQSObjectTransferLink::reportFailure(HRESULT hr, long line, std::u16string_view call) {
    if (SUCCEEDED(hr)) return hr;
    char tail[64];
    // The cast through 32 bits keeps E_FAIL at x80004005 where long is wider; a direct cast of the
    // negative value would print leading f digits. The longest possible tail is 41 characters and
    // fits the buffer.
    std::snprintf(tail, sizeof tail, ", Line %ld, hr=x%lx", line,
                  static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    std::u16string text(call);
    // The tail is plain ASCII, so widening it character by character is a correct conversion to
    // UTF-16.
    for (const char* p = tail; *p; ++p)
        text += static_cast<char16_t>(static_cast<unsigned char>(*p));
    com::setErrorInfo(hr, text, IID_IPortableDeviceMgr6, progId);
    return hr;
}

// Has to come before setActiveDevice, which looks up the device through platform_ and fails while
// it is empty. The result is S_OK even if the needed interface was not obtained.
HRESULT CQSObjectTransferLink::setWMDMDeviceManager(IUnknown* manager) {
    platform_ = com::ComPtr<IWMDeviceManager2>::from(manager);
    return S_OK;
}

HRESULT CQSObjectTransferLink::setDeviceNodeID(BSTR node) {
    // The node ID is the key for the settings lookups of folders and record limits, so it must be
    // set before methods that depend on them.
    nodeId_.assign(node ? node : u"", node ? SysStringLen(node) : 0);
    return S_OK;
}

// Selects the device that the other methods work on. An empty name is the way to deselect: it
// drops the device and returns S_OK without asking the platform.
HRESULT CQSObjectTransferLink::setActiveDevice(BSTR activeDevice) {
    if (!platform_) return reportFailure(E_FAIL, 77, u"NULL");
    // The old device is dropped before the new one is looked up, so after a failed lookup no
    // device is active and later calls cannot reach the previous player by mistake.
    device_ = nullptr;
    enumerationExtensions_.clear();
    const std::u16string name(activeDevice ? activeDevice : u"",
                              activeDevice ? SysStringLen(activeDevice) : 0);
    if (name.empty()) return S_OK;
    // The key is what withoutDeviceKey later strips from paths and what the playlist methods put
    // in front of them.
    deviceKey_ = deviceKeyOf(name);
    com::ComPtr<IWMDMDevice> device;
    HRESULT hr = platform_->GetDeviceFromCanonicalName(name.c_str(), device.put());
    if (FAILED(hr)) {
        reportFailure(hr, 58,
                      u"m_pWMDeviceMgr->GetDeviceFromCanonicalName(activeDevice, &pDevice)");
        return E_FAIL;
    }
    // The plain device interface lacks GetProperty and FindStorage, which this class needs, so a
    // device without the third version is refused.
    device_ = com::ComPtr<IWMDMDevice3>::from(device.get());
    if (!device_) return reportFailure(E_FAIL, 72, u"NULL");
    char16_t buffer[260] = {};
    // The result is not checked, as the name is not needed to work with the device. The zeroed
    // buffer turns a failed call into an empty name.
    device_->GetName(buffer, 260);
    deviceName_ = buffer;
    return S_OK;
}

HRESULT CQSObjectTransferLink::getDeviceName(BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!device_) return reportFailure(E_FAIL, 1371, u"NULL");
    char16_t buffer[260] = {};
    HRESULT hr = device_->GetName(buffer, 260);
    if (FAILED(hr)) {
        reportFailure(hr, 1375, u"m_pCurrentDevice->GetName(pwcName, MAX_PATH)");
        return E_FAIL;
    }
    *out = newBstr(buffer);
    return S_OK;
}

HRESULT CQSObjectTransferLink::isDeviceConnected(LONG* status) {
    // Tells whether setActiveDevice has picked a device; the player itself is not asked, so
    // unplugging it does not change the answer. queryDeviceStatus is the call that reaches the
    // device.
    if (!status) return E_POINTER;
    *status = device_ ? 1 : 0;
    return S_OK;
}

HRESULT CQSObjectTransferLink::getConnectedDeviceCount(LONG* count) {
    // The manager holds at most one device, so the connected flag, 0 or 1, is also the count.
    return isDeviceConnected(count);
}

HRESULT CQSObjectTransferLink::queryDeviceStatus(LONG* status) {
    if (!status) return E_POINTER;
    if (!device_) return reportFailure(E_FAIL, 1425, u"NULL");
    // The word starts at 0 because it is passed to the caller even when GetStatus fails; the
    // returned code tells the two cases apart.
    DWORD word = 0;
    const HRESULT hr = device_->GetStatus(&word);
    *status = static_cast<LONG>(word);
    return reportFailure(hr, 1429, u"m_pCurrentDevice->GetStatus(&dwStatus)");
}

// Fills the structure as far as the device answers. A missing property leaves its field as the
// caller set it and does not fail the call, so the structure should be initialised first. The
// texts and the format block stored in it pass to the caller.
HRESULT CQSObjectTransferLink::getDeviceParameters(_DeviceParameters* p) {
    if (!p) return E_POINTER;
    if (!device_) return reportFailure(E_FAIL, 1255, u"NULL");
    if (BSTR t = textProperty(device_.get(), g_wszWMDMDeviceFriendlyName)) p->friendlyName = t;
    {
        VARIANT v;
        VariantInit(&v);
        if (device_->GetProperty(g_wszWMDMFormatsSupported, &v) == S_OK &&
            v.vt == (VT_ARRAY | VT_UI4) && v.parray) {
            // These start values describe an empty array, so failed bound calls give a count of 0.
            // Both bounds are inclusive: 0 and 3 mean 4 codes.
            LONG low = 0, high = -1;
            SafeArrayGetLBound(v.parray, 1, &low);
            SafeArrayGetUBound(v.parray, 1, &high);
            const std::size_t count = high >= low ? static_cast<std::size_t>(high - low + 1) : 0;
            void* data = nullptr;
            if (count && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
                // A block of 32-bit codes: its size divided by 4 counts them.
                auto* block = static_cast<UINT*>(CoTaskMemAlloc(count * sizeof(UINT)));
                if (block) {
                    // The codes are copied out because the array's data is gone after
                    // VariantClear. The array must be unlocked again first, as a locked one cannot
                    // be destroyed.
                    std::memcpy(block, data, count * sizeof(UINT));
                    p->pformatsSupported = block;
                }
                SafeArrayUnaccessData(v.parray);
            }
        }
        VariantClear(&v);
    }
    {
        VARIANT v;
        VariantInit(&v);
        if (device_->GetProperty(g_wszWMDMSyncRelationshipID, &v) == S_OK &&
            (v.vt == VT_UI4 || v.vt == VT_I4))
            p->syncRelationshipID = static_cast<UINT>(v.ulVal);
        VariantClear(&v);
    }
    if (BSTR t = textProperty(device_.get(), g_wszWMDMDeviceModelName)) p->deviceModelName = t;
    if (BSTR t = textProperty(device_.get(), g_wszWMDMDeviceFirmwareVersion))
        p->deviceFirmwareVersion = t;
    if (BSTR t = textProperty(device_.get(), g_wszWMDMDeviceVendorExtension))
        p->deviceVendorExtension = t;
    // Both properties arrive as GUID text and are stored in binary form. The text serves only for
    // parsing and is freed here, unlike the texts above that go to the caller; text that does not
    // parse leaves the field alone.
    for (auto [name, field] :
         {std::pair{g_wszWMDMDeviceProtocol, &p->deviceProtocol},
          std::pair{g_wszWMDMDeviceServiceProviderVendor, &p->deviceServiceProviderVendor}}) {
        if (BSTR t = textProperty(device_.get(), name)) {
            GUID g;
            if (SUCCEEDED(CLSIDFromString(t, &g))) *field = g;
            SysFreeString(t);
        }
    }
    // The sizes go out in KB, as every client of the contract reads them.
    if (com::ComPtr<IWMDMStorage> root = rootStorage()) {
        com::ComPtr<IWMDMStorageGlobals> globals;
        if (SUCCEEDED(root->GetStorageGlobals(globals.put())) && globals) {
            // The platform splits each 64-bit size into two halves. High 1 and low 0 is 4294967296
            // bytes, which goes out as 4194304 KB; dividing before the cast to 32 bits keeps sizes
            // above 4 GB correct.
            DWORD low = 0, high = 0;
            if (SUCCEEDED(globals->GetTotalSize(&low, &high)))
                p->totalDiskSpace = static_cast<UINT>(((std::uint64_t{high} << 32) | low) / 1024);
            if (SUCCEEDED(globals->GetTotalFree(&low, &high)))
                p->totalDiskFreeSpace =
                    static_cast<UINT>(((std::uint64_t{high} << 32) | low) / 1024);
        }
    }
    DWORD records = 0;
    PCRegistryUtils settings;
    // The limit comes from the settings for this node, with 0 when none is stored.
    p->MaxDBRecordCount = settings.getMaxDatabaseRecords(nodeId_, records) ? records : 0;
    p->usedDBRecordCount = 0;
    p->deletedDBRecordCount = 0;
    return S_OK;
}

// The device allocates both lists. Each either passes to the caller inside its VARIANT or, if that
// argument is null, is freed here. The counts are optional and are written only along with their
// list.
HRESULT CQSObjectTransferLink::getFormatSupport(VARIANT* formats, LONG* formatCount, VARIANT* mimes,
                                                LONG* mimeCount) {
    if (!device_) return E_FAIL;
    WAVEFORMATEX* formatList = nullptr;
    LPWSTR* mimeList = nullptr;
    UINT nFormats = 0, nMimes = 0;
    HRESULT hr = device_->GetFormatSupport(&formatList, &nFormats, &mimeList, &nMimes);
    if (FAILED(hr)) {
        reportFailure(hr, 1804,
                      u"m_pCurrentDevice->GetFormatSupport(&pFormatEx, &uiFormatCount, "
                      u"&pwszMimeTypes, &uiMimeCount)");
        return E_FAIL;
    }
    if (formats) {
        // Whatever the VARIANT owned is released before its fields are overwritten directly.
        VariantClear(formats);
        formats->vt = VT_BYREF | VT_I1;
        formats->byref = formatList;
        if (formatCount) *formatCount = static_cast<LONG>(nFormats);
    } else {
        CoTaskMemFree(formatList);
    }
    if (mimes) {
        VariantClear(mimes);
        mimes->vt = VT_BYREF | VT_I1;
        mimes->byref = mimeList;
        if (mimeCount) *mimeCount = static_cast<LONG>(nMimes);
    } else if (mimeList) {
        // The MIME list is an array of separately allocated strings, so these go first and the
        // array that points to them last.
        for (UINT i = 0; i < nMimes; ++i)
            CoTaskMemFree(mimeList[i]);
        CoTaskMemFree(mimeList);
    }
    return S_OK;
}

HRESULT CQSObjectTransferLink::recoverMBX() {
    using Getter = bool (PCRegistryUtils::*)(std::u16string_view, std::u16string&);
    // The getters share one signature, so one loop can serve all the folder kinds; another kind
    // needs just another entry here.
    static constexpr Getter kFolders[] = {
        &PCRegistryUtils::getMusicFolder,    &PCRegistryUtils::getTextFolder,
        &PCRegistryUtils::getPlaylistFolder, &PCRegistryUtils::getPlaylistVoiceFolder,
        &PCRegistryUtils::getPhotosFolder,   &PCRegistryUtils::getTunerRecFolder,
        &PCRegistryUtils::getVoiceRecFolder, &PCRegistryUtils::getLineInRecFolder,
        &PCRegistryUtils::getAudibleFolder,  &PCRegistryUtils::getActivationRecFolder,
    };
    PCRegistryUtils settings;
    // Recreates missing folders one by one. A kind with no setting is skipped, and a folder that
    // cannot be made neither stops the rest nor changes the S_OK result.
    for (Getter get : kFolders) {
        std::u16string folder;
        if ((settings.*get)(nodeId_, folder)) ensureFolderPath(folder);
    }
    return S_OK;
}

HRESULT CQSObjectTransferLink::cancelCurrentOperation() {
    // Sets the flag and returns without waiting, so the operation may still be running when the
    // caller gets S_OK.
    cancel = true;
    return S_OK;
}

std::u16string CQSObjectTransferLink::withoutDeviceKey(std::u16string_view path) const {
    // The comparison is exact, including case. With key K, "K\Music\a.mp3" becomes "\Music\a.mp3",
    // while a path that starts otherwise comes back unchanged, so callers can pass either form.
    if (!deviceKey_.empty() && path.substr(0, deviceKey_.size()) == deviceKey_)
        path.remove_prefix(deviceKey_.size());
    return std::u16string(path);
}

std::u16string CQSObjectTransferLink::storageName(IWMDMStorage* storage, UINT maxChars) {
    // The size counts the terminator. A null storage or a failed call gives an empty text, which
    // callers cannot tell from an empty name.
    std::vector<char16_t> buffer(maxChars, 0);
    if (!storage || FAILED(storage->GetName(buffer.data(), maxChars))) return {};
    return buffer.data();
}

// Fetches the first storage the device enumerates, afresh on each call. Paths throughout the
// manager are relative to it, so further storages of a player are not reached by path.
com::ComPtr<IWMDMStorage> CQSObjectTransferLink::rootStorage() {
    if (!device_) {
        reportFailure(E_FAIL, 1905, u"NULL");
        return nullptr;
    }
    com::ComPtr<IWMDMEnumStorage> e;
    HRESULT hr = device_->EnumStorage(e.put());
    if (FAILED(hr) || !e) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1897,
                      u"m_pCurrentDevice->EnumStorage(&pEnumStorage)");
        return nullptr;
    }
    com::ComPtr<IWMDMStorage> root;
    ULONG got = 0;
    hr = e->Next(1, root.put(), &got);
    // S_FALSE passes the FAILED test, so the count is what detects a device with no storage.
    if (FAILED(hr) || got != 1) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 1900,
                      u"pEnumStorage->Next(1, &pRootStorage, &ulRet)");
        return nullptr;
    }
    return root;
}

// Walks the path one name at a time from the first storage. "\Music\Rock\a.mp3" asks it for Music,
// then Music for Rock, then Rock for a.mp3. Nothing is created on the way; ensureFolderPath does
// that.
com::ComPtr<IWMDMStorage> CQSObjectTransferLink::findStorageByPath(std::u16string_view given) {
    std::u16string path = withoutDeviceKey(given);
    com::ComPtr<IWMDMStorage> rootBase = rootStorage();
    auto root = com::ComPtr<IWMDMStorage2>::from(rootBase.get());
    if (!root) return nullptr;
    // An empty path or a lone backslash, which is also what remains of a bare device key, means
    // the first storage itself.
    if (path.empty() || path == u"\\") return rootBase;
    // One backslash is removed at each end, since it would otherwise produce an empty name in the
    // walk.
    if (path.front() == u'\\') path.erase(0, 1);
    if (!path.empty() && path.back() == u'\\') path.pop_back();
    com::ComPtr<IWMDMStorage2> current = root;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = path.find(u'\\', pos);
        const std::u16string part =
            path.substr(pos, slash == std::u16string::npos ? slash : slash - pos);
        com::ComPtr<IWMDMStorage> next;
        HRESULT hr = current->GetStorage(part.c_str(), next.put());
        // No further backslash means this was the last name, so the result may be a file and needs
        // no interface for looking inside it.
        if (slash == std::u16string::npos) {
            if (FAILED(hr) || !next) {
                reportFailure(FAILED(hr) ? hr : E_FAIL, 1973,
                              u"pPrevStorage->GetStorage(currPath.c_str(), &pFinalStorage)");
                return nullptr;
            }
            return next;
        }
        if (FAILED(hr)) {
            reportFailure(hr, 1951,
                          u"pPrevStorage->GetStorage(directoryName.c_str(), &pNextStorage)");
            return nullptr;
        }
        if (!next) {
            reportFailure(E_FAIL, 1958, u"NULL");
            return nullptr;
        }
        // A middle part must be able to look up children itself; if it cannot, the walk ends here.
        current = com::ComPtr<IWMDMStorage2>::from(next.get());
        if (!current) {
            reportFailure(E_FAIL, 1965, u"NULL");
            return nullptr;
        }
        pos = slash + 1;
    }
}

com::ComPtr<IWMDMStorage> CQSObjectTransferLink::findStorage(std::u16string_view fileIdOrPath) {
    if (!device_) {
        reportFailure(E_FAIL, 1981, u"NULL");
        return nullptr;
    }
    // A leading brace marks a persistent ID, which the device can find anywhere on the player in
    // one call. Other texts are taken as paths and walked name by name.
    if (!fileIdOrPath.empty() && fileIdOrPath.front() == u'{') {
        const std::u16string id(fileIdOrPath);
        com::ComPtr<IWMDMStorage> s;
        HRESULT hr = device_->FindStorage(WMDM_FIND_SCOPE_GLOBAL, id.c_str(), s.put());
        if (FAILED(hr) || !s) {
            reportFailure(FAILED(hr) ? hr : E_FAIL, 1996,
                          u"m_pCurrentDevice->FindStorage(WMDM_FIND_SCOPE_GLOBAL, "
                          u"fileIdOrPath.c_str(), &pStorage)");
            return nullptr;
        }
        return s;
    }
    return findStorageByPath(fileIdOrPath);
}

com::ComPtr<IWMDMStorage> CQSObjectTransferLink::ensureSubfolder(IWMDMStorage* parent,
                                                                 std::u16string_view name) {
    auto parent2 = com::ComPtr<IWMDMStorage2>::from(parent);
    if (!parent2) {
        reportFailure(E_FAIL, 880, u"NULL");
        return nullptr;
    }
    const std::u16string wanted(name);
    com::ComPtr<IWMDMStorage> child;
    // A failed lookup is read as "not there yet" and leads on to creating the folder.
    if (SUCCEEDED(parent2->GetStorage(wanted.c_str(), child.put())) && child) {
        DWORD attributes = 0;
        WAVEFORMATEX format{};
        HRESULT hr = child->GetAttributes(&attributes, &format);
        if (FAILED(hr)) {
            reportFailure(hr, 910, u"pSubFolder->GetAttributes(&dwAttr, &wavformat)");
            return nullptr;
        }
        // A file with the wanted name is an error: it cannot hold children, and it must not be
        // replaced by a folder.
        if (!(attributes & WMDM_FILE_ATTR_FOLDER)) {
            reportFailure(E_FAIL, 917, u"WMDM_FILE_ATTR_FOLDER");
            return nullptr;
        }
        return child;
    }
    auto control = com::ComPtr<IWMDMStorageControl2>::from(parent);
    if (!control) {
        reportFailure(E_FAIL, 891, u"NULL");
        return nullptr;
    }
    // Insert2 takes a writable pointer, hence the extra copy. The mode has no overwrite flag,
    // unlike the one used for playlists.
    std::u16string dest = wanted;
    com::ComPtr<IWMDMStorage> made;
    HRESULT hr =
        control->Insert2(WMDM_MODE_BLOCK | WMDM_STORAGECONTROL_INSERTINTO | WMDM_CONTENT_FOLDER,
                         nullptr, dest.data(), nullptr, nullptr, nullptr, made.put());
    if (FAILED(hr) || !made) {
        reportFailure(FAILED(hr) ? hr : E_FAIL, 898,
                      u"pCtrl2->Insert2(WMDM_MODE_BLOCK|WMDM_STORAGECONTROL_INSERTINTO|WMDM_"
                      u"CONTENT_FOLDER, NULL, const_cast<BSTR>(wsName.c_str()), NULL, NULL, NULL, "
                      u"&pSubFolder)");
        return nullptr;
    }
    return made;
}

// Gives the folder at the end of the path and creates each missing level on the way. Levels made
// before a failure stay on the player. An empty path gives the first storage.
com::ComPtr<IWMDMStorage> CQSObjectTransferLink::ensureFolderPath(std::u16string_view path) {
    com::ComPtr<IWMDMStorage> root = rootStorage();
    if (!root) {
        reportFailure(E_FAIL, 817, u"NULL");
        return nullptr;
    }
    if (!com::ComPtr<IWMDMStorage2>::from(root.get())) {
        reportFailure(E_FAIL, 824, u"NULL");
        return nullptr;
    }
    com::ComPtr<IWMDMStorage> current = root;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t slash = path.find(u'\\', pos);
        if (slash == std::u16string_view::npos) slash = path.size();
        // Empty parts are passed over, so leading, trailing and doubled backslashes do no harm:
        // "\Music\\Rock\" yields Music and then Rock.
        if (slash > pos) {
            current = ensureSubfolder(current.get(), path.substr(pos, slash - pos));
            if (!current) return nullptr;
        }
        pos = slash + 1;
    }
    return current;
}

com::ComPtr<IWMDMStorage> CQSObjectTransferLink::getPlaylistFolder() {
    // Only the path text is remembered, which saves the settings lookup on later calls. It is left
    // empty on failure, so the next call tries the settings again.
    if (playlistFolder_.empty()) {
        PCRegistryUtils settings;
        if (!settings.getPlaylistFolder(nodeId_, playlistFolder_) || playlistFolder_.empty()) {
            playlistFolder_.clear();
            reportFailure(E_FAIL, 932, u"NULL");
            return nullptr;
        }
    }
    // The folder itself is looked up on each call and created if it is gone, so even the playlist
    // methods that only read can add it to the player.
    com::ComPtr<IWMDMStorage> folder = ensureFolderPath(playlistFolder_);
    if (!folder) reportFailure(E_FAIL, 940, u"NULL");
    return folder;
}

}  // namespace talmo::devices

TALMO_COM_MODULE(talmo::com::classEntry<talmo::devices::CQSObjectTransferLink>())
