// Storages of an MTP player: IWMDMStorage4 and IWMDMStorageControl3 over one object of its store,
// and the storage globals of its first storage. Every store call runs on the device's thread;
// threaded-mode Insert2 and Read are queued there and report to the progress object from there.
#include <algorithm>
#include <cstring>

#include "list_enumerator.h"
#include "mtp.h"
#include "win/comserver.h"

namespace talmo::mediadev::detail {

namespace {

// Progress ticks are KiB, so that any file size fits.
DWORD ticks(std::uint64_t bytes) {
    // The division rounds down: 1536 bytes is 1 tick and anything under 1 KiB is 0. From 4 TiB up
    // the tick count no longer fits 32 bits and is held at 0xFFFFFFFF, where a bare cast would
    // wrap round to a small number.
    return static_cast<DWORD>(std::min<std::uint64_t>(bytes / 1024, 0xFFFFFFFFu));
}

// Folds the 26 ASCII letters and nothing else, so "TRACK" equals "track" while accented letters
// must match exactly. Folding keeps the length, which is why unequal sizes can be refused first.
bool sameText(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// maxChars counts the terminating zero: "abc" needs 4. When the buffer is too small nothing is
// written, so the caller gets no cut-off name.
HRESULT copyName(const std::u16string& text, LPWSTR out, UINT maxChars) {
    if (!out || maxChars == 0) return E_INVALIDARG;
    if (text.size() + 1 > maxChars) return WMDM_E_BUFFERTOOSMALL;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return S_OK;
}

// Turns a copy's byte counts into Begin and Progress calls; a cancel or failure answered by the
// progress object stops the copy with that result.
ProgressFn progressAdapter(com::ComPtr<IWMDMProgress> progress) {
    // The flag sits behind a shared pointer because the lambda's captures are const when it is
    // called, and so that copies of the callable agree on whether Begin was sent.
    auto begun = std::make_shared<bool>(false);
    return [progress, begun](std::uint64_t done, std::uint64_t total) -> HRESULT {
        if (!progress) return S_OK;
        HRESULT hr = S_OK;
        if (!*begun) {
            *begun = true;
            // The flag is already set here, so a Begin that fails is not tried again by a later
            // report.
            hr = progress->Begin(ticks(total));
            if (FAILED(hr)) return hr;
        }
        // A report of 0 bytes serves to send Begin with the total; the first Progress comes with
        // real data.
        if (done == 0) return S_OK;
        // Success codes other than S_OK are folded into S_OK, so the copy sees either "go on" or a
        // failure.
        hr = progress->Progress(ticks(done));
        return FAILED(hr) ? hr : S_OK;
    };
}

// The end of a storage call reported to its progress object: End2 with the result, then End.
void finish(IWMDMProgress* progress, HRESULT hr) {
    if (!progress) return;
    // A progress object without IWMDMProgress2 gets End alone and so is not told the result.
    com::ComPtr<IWMDMProgress2> p2 = com::ComPtr<IWMDMProgress2>::from(progress);
    if (p2) p2->End2(hr);
    progress->End();
}

// Answers for the whole store, whichever storage it was asked from. It shares ownership of the
// device and therefore stays usable after that storage is released.
class StorageGlobals final : public com::SimpleUnknown<StorageGlobals, IWMDMStorageGlobals> {
  public:
    explicit StorageGlobals(std::shared_ptr<MtpDevice> device)
        : SimpleUnknown(1), device_(std::move(device)) {}

    HRESULT GetCapabilities(DWORD* caps) override {
        if (!caps) return E_INVALIDARG;
        *caps = 0;
        return S_OK;
    }
    HRESULT GetSerialNumber(WMDMID*, BYTE[8]) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT GetTotalSize(DWORD* low, DWORD* high) override {
        return answer(u"GetTotalSize", low, high, true);
    }
    HRESULT GetTotalFree(DWORD* low, DWORD* high) override {
        return answer(u"GetTotalFree", low, high, false);
    }
    HRESULT GetTotalBad(DWORD* low, DWORD* high) override {
        // No figure for bad space is taken from the store; the answer is a fixed zero.
        if (!low || !high) return E_INVALIDARG;
        *low = *high = 0;
        return S_OK;
    }
    HRESULT GetStatus(DWORD* status) override {
        // The status is fixed too: the device is not asked, so a busy store also reads as ready
        // here.
        if (!status) return E_INVALIDARG;
        *status = WMDM_STATUS_READY;
        return S_OK;
    }
    HRESULT Initialize(UINT, IWMDMProgress*) override { return WMDM_E_NOTSUPPORTED; }

  private:
    friend class com::SimpleUnknown<StorageGlobals, IWMDMStorageGlobals>;
    ~StorageGlobals() = default;
    // Common path of GetTotalSize and GetTotalFree: one store query yields both figures and
    // `total` picks which is returned. Both halves are zeroed first, so a failed call leaves 0 and
    // not stale values.
    HRESULT answer(std::u16string_view call, DWORD* low, DWORD* high, bool total) {
        if (!low || !high) return E_INVALIDARG;
        *low = *high = 0;
        HRESULT hr;
        // When `scripted` returns true, hr already holds the answer for this call name and the
        // store is not asked. The other methods use the same step, so the name passed must match
        // the call.
        if (device_->scripted(call, hr)) return hr;
        std::uint64_t all = 0, free = 0;
        // The lambda writes to locals by reference, which relies on `call` returning after the
        // lambda has run.
        hr = device_->call([&](MtpStore& s) { return s.space(all, free); });
        if (FAILED(hr)) return hr;
        // The value is split into 32-bit halves: 5 GiB is 0x140000000, giving low 0x40000000 and
        // high 1.
        const std::uint64_t v = total ? all : free;
        *low = static_cast<DWORD>(v);
        *high = static_cast<DWORD>(v >> 32);
        return S_OK;
    }
    std::shared_ptr<MtpDevice> device_;
};

// One object of the store, with a copy of its ObjectInfo taken when the storage was made. Name,
// size and attributes are answered from that copy without a store call, while children, metadata
// and references are fetched each time. Two storages for the same object hold separate copies.
class MtpStorage final : public IWMDMStorage4, public IWMDMStorageControl3 {
  public:
    // The new storage starts with one reference, which belongs to whoever created it; factories
    // hand it on without AddRef.
    MtpStorage(std::shared_ptr<MtpDevice> device, ObjectInfo info)
        : device_(std::move(device)), info_(std::move(info)) {}

    ObjectId id() const { return info_.id; }
    const MtpDevice* device() const { return device_.get(); }

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // IUnknown must give the same pointer whichever interface is asked, since COM compares
        // objects by it. Both bases derive from IUnknown, so the cast names the IWMDMStorage4 side
        // explicitly.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMDMStorage) ||
            IsEqualGUID(riid, IID_IWMDMStorage2) || IsEqualGUID(riid, IID_IWMDMStorage3) ||
            IsEqualGUID(riid, IID_IWMDMStorage4)) {
            *ppv = static_cast<IWMDMStorage4*>(this);
        } else if (IsEqualGUID(riid, IID_IWMDMStorageControl) ||
                   IsEqualGUID(riid, IID_IWMDMStorageControl2) ||
                   IsEqualGUID(riid, IID_IWMDMStorageControl3)) {
            *ppv = static_cast<IWMDMStorageControl3*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because the object, and refs_ with it, may be gone by the
        // return.
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

    // ---- IWMDMStorage ----
    HRESULT SetAttributes(DWORD, WAVEFORMATEX*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT GetStorageGlobals(IWMDMStorageGlobals** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        // *out is already null here, so a scripted answer, success or failure, hands out no
        // object.
        if (device_->scripted(u"GetStorageGlobals", hr)) return hr;
        *out = new (std::nothrow) StorageGlobals(device_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetAttributes(DWORD* attributes, WAVEFORMATEX* format) override {
        if (!attributes) return E_INVALIDARG;
        if (format) std::memset(format, 0, sizeof(DWORD));
        HRESULT hr;
        if (device_->scripted(u"GetAttributes", hr)) return hr;
        *attributes = attributesOf();
        return S_OK;
    }
    HRESULT GetName(LPWSTR name, UINT maxChars) override {
        HRESULT hr;
        if (device_->scripted(u"GetName", hr)) return hr;
        // The name comes from the held copy, which Rename keeps up to date for this storage.
        return copyName(info_.name, name, maxChars);
    }
    HRESULT GetDate(_WMDMDATETIME*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT GetSize(DWORD* low, DWORD* high) override {
        if (!low) return E_INVALIDARG;
        HRESULT hr;
        if (device_->scripted(u"GetSize", hr)) return hr;
        *low = static_cast<DWORD>(info_.size);
        // The high half is optional. A caller that passes null gets the low 32 bits alone, which
        // for a 5 GiB object read as 1 GiB.
        if (high) *high = static_cast<DWORD>(info_.size >> 32);
        return S_OK;
    }
    HRESULT GetRights(_WMDMRIGHTS** rights, UINT* count, BYTE[8]) override {
        // The outputs are cleared although the call is refused, so a caller that frees them
        // regardless finds null and 0.
        if (rights) *rights = nullptr;
        if (count) *count = 0;
        return WMDM_E_NOTSUPPORTED;
    }
    // Takes a snapshot of the folder: the children are read in one store call and wrapped at once,
    // so objects added later do not show up in an enumerator already handed out.
    HRESULT EnumStorage(IWMDMEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"EnumStorage", hr)) return hr;
        // An object that is not a folder has no children to list; the refusal differs from an
        // empty folder, which yields an enumerator with no items.
        if (!info_.folder) return WMDM_E_NOTSUPPORTED;
        std::vector<ObjectInfo> found;
        hr = device_->call([&](MtpStore& s) { return s.children(info_.id, found); });
        if (FAILED(hr)) return hr;
        std::vector<com::ComPtr<IWMDMStorage>> items;
        for (const ObjectInfo& i : found) {
            com::ComPtr<IWMDMStorage> child;
            // attach takes over the reference the new storage starts with. A ComPtr that added its
            // own would leave the child with one too many.
            child.attach(new (std::nothrow) MtpStorage(device_, i));
            // Children made so far are released by the vector when the call gives up here.
            if (!child) return E_OUTOFMEMORY;
            items.push_back(std::move(child));
        }
        *out = newStorageEnumerator(std::move(items));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND*) override { return WMDM_E_NOTSUPPORTED; }

    // ---- IWMDMStorage2 ----
    HRESULT GetStorage(LPCWSTR name, IWMDMStorage** out) override {
        if (!out || !name) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"GetStorage", hr)) return hr;
        if (!info_.folder) return WMDM_E_NOTSUPPORTED;
        std::vector<ObjectInfo> found;
        hr = device_->call([&](MtpStore& s) { return s.children(info_.id, found); });
        if (FAILED(hr)) return hr;
        // Exact spelling wins over case-blind matching. With "song" and "Song" in the folder,
        // "Song" finds the second; "SONG" matches neither exactly and gets whichever the store
        // lists first.
        const std::u16string_view wanted(name);
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const ObjectInfo& i) { return i.name == wanted; });
        if (it == found.end())
            it = std::find_if(found.begin(), found.end(),
                              [&](const ObjectInfo& i) { return sameText(i.name, wanted); });
        // E_FAIL means the folder was read and holds no such name; a failure of the store itself
        // was returned above with its own code.
        if (it == found.end()) return E_FAIL;
        *out = new (std::nothrow) MtpStorage(device_, *it);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SetAttributes2(DWORD, DWORD, WAVEFORMATEX*, _VIDEOINFOHEADER*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetAttributes2(DWORD* attributes, DWORD* attributesEx, WAVEFORMATEX* audio,
                           _VIDEOINFOHEADER*) override {
        if (attributesEx) *attributesEx = 0;
        if (!attributes) return E_INVALIDARG;
        if (audio) std::memset(audio, 0, sizeof(DWORD));
        HRESULT hr;
        if (device_->scripted(u"GetAttributes2", hr)) return hr;
        *attributes = attributesOf();
        return S_OK;
    }

    // ---- IWMDMStorage3 ----
    HRESULT GetMetadata(IWMDMMetaData** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"GetMetadata", hr)) return hr;
        MetaList items;
        // The items are copied out of the store and moved into a new object, so later edits to
        // that object reach the device only through SetMetadata.
        hr = device_->call([&](MtpStore& s) { return s.metadata(info_.id, items); });
        if (FAILED(hr)) return hr;
        *out = newMetaData(std::move(items));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SetMetadata(IWMDMMetaData* metadata) override {
        if (!metadata) return E_INVALIDARG;
        HRESULT hr;
        if (device_->scripted(u"SetMetadata", hr)) return hr;
        MetaList items;
        // The list is taken from the caller's object before the store call, so an object that
        // cannot be read is refused with the device untouched.
        if (!metaDataItems(metadata, items)) return E_INVALIDARG;
        return device_->call([&](MtpStore& s) { return s.setMetadata(info_.id, items); });
    }
    HRESULT CreateEmptyMetadataObject(IWMDMMetaData** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"CreateEmptyMetadataObject", hr)) return hr;
        *out = newMetaData({});
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Accepted without effect: EnumStorage lists the same children whatever was asked for here.
    HRESULT SetEnumPreference(void*, DWORD, void*) override { return S_OK; }

    // ---- IWMDMStorage4 ----
    HRESULT SetReferences(DWORD count, IWMDMStorage** storages) override {
        // A count of 0 may come with a null array and passes an empty list to the store.
        if (count && !storages) return E_INVALIDARG;
        HRESULT hr;
        if (device_->scripted(u"SetReferences", hr)) return hr;
        std::vector<ObjectId> ids;
        for (DWORD i = 0; i < count; ++i) {
            // Object ids have meaning in one store only. The cast turns null entries and storages
            // of another class into null, and the device comparison refuses MTP storages of a
            // different player.
            auto* s = dynamic_cast<MtpStorage*>(storages[i]);
            if (!s || s->device_ != device_) return E_INVALIDARG;
            // Ids are gathered in the caller's order and sent together, so one bad entry refuses
            // the call before anything on the device changes.
            ids.push_back(s->info_.id);
        }
        return device_->call([&](MtpStore& s) { return s.setReferences(info_.id, ids); });
    }
    HRESULT GetReferences(DWORD* count, IWMDMStorage*** storages) override {
        if (!count || !storages) return E_INVALIDARG;
        *count = 0;
        *storages = nullptr;
        HRESULT hr;
        if (device_->scripted(u"GetReferences", hr)) return hr;
        std::vector<ObjectInfo> found;
        // The id list and the details of each id are read in one job on the device's thread, so no
        // other job there can run between them.
        hr = device_->call([&](MtpStore& s) {
            std::vector<ObjectId> ids;
            HRESULT r = s.references(info_.id, ids);
            for (ObjectId id : ids) {
                ObjectInfo i;
                // An id whose details cannot be read is left out without failing the call: 5
                // references of which 2 are unreadable give a count of 3.
                if (SUCCEEDED(r) && SUCCEEDED(s.info(id, i))) found.push_back(i);
            }
            return r;
        });
        if (FAILED(hr)) return hr;
        // No usable reference is reported as WMDM_E_EMPTY, with the count 0 and the array null as
        // set above.
        if (found.empty()) return WMDM_E_EMPTY;
        // The array comes from the COM allocator because the caller has to free it, after
        // releasing the storages in it.
        auto** list =
            static_cast<IWMDMStorage**>(CoTaskMemAlloc(found.size() * sizeof(IWMDMStorage*)));
        if (!list) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < found.size(); ++i)
            list[i] = new (std::nothrow) MtpStorage(device_, found[i]);
        *count = static_cast<DWORD>(found.size());
        *storages = list;
        return S_OK;
    }
    HRESULT GetRightsWithProgress(IWMDMProgress3*, _WMDMRIGHTS** rights, UINT* count) override {
        if (rights) *rights = nullptr;
        if (count) *count = 0;
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetSpecifiedMetadata(DWORD count, LPCWSTR* names, IWMDMMetaData** out) override {
        if (!out || (count && !names)) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"GetSpecifiedMetadata", hr)) return hr;
        MetaList items;
        // The store is asked for the full list; the selection happens afterwards, on this side.
        hr = device_->call([&](MtpStore& s) { return s.metadata(info_.id, items); });
        if (FAILED(hr)) return hr;
        // Keeps an item when its name equals one of those asked for, case included. Null entries
        // are skipped and unknown names are simply absent from the result. With a count of 0
        // none_of is true for each item, so the result is an empty object.
        std::erase_if(items, [&](const MetaItem& m) {
            return std::none_of(names, names + count, [&](LPCWSTR n) { return n && m.name == n; });
        });
        *out = newMetaData(std::move(items));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT FindStorage(WMDM_FIND_SCOPE scope, LPCWSTR uniqueId, IWMDMStorage** out) override {
        // Global scope passes no parent and accepts a match anywhere in the store; otherwise this
        // object's own info limits the match to its direct children.
        return findStorage(device_, scope == WMDM_FIND_SCOPE_GLOBAL ? nullptr : &info_, uniqueId,
                           out);
    }
    HRESULT GetParent(IWMDMStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"GetParent", hr)) return hr;
        // The root has no parent. S_FALSE is a success code, so callers must look at the returned
        // pointer, which is null here.
        if (info_.id == kRootObject) return S_FALSE;
        ObjectInfo parent;
        hr = device_->call([&](MtpStore& s) { return s.info(info_.parent, parent); });
        if (FAILED(hr)) return hr;
        *out = new (std::nothrow) MtpStorage(device_, parent);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    // ---- IWMDMStorageControl ----
    HRESULT Insert(UINT mode, LPWSTR file, IWMDMOperation* operation, IWMDMProgress* progress,
                   IWMDMStorage** out) override {
        if (!file) return E_INVALIDARG;
        std::u16string name(file);
        // The part after the last backslash becomes the object's name: "C:\\Music\\a.mp3" gives
        // "a.mp3". A path without a backslash is used whole.
        const std::size_t slash = name.rfind(u'\\');
        if (slash != std::u16string::npos) name = name.substr(slash + 1);
        // Insert2 wants a writable string, hence the local copy. It may die when this call returns
        // because insert copies the name before it queues any work.
        return Insert2(mode, file, name.data(), operation, progress, nullptr, out);
    }
    HRESULT Delete(UINT mode, IWMDMProgress* progress) override {
        HRESULT hr;
        if (device_->scripted(u"Delete", hr)) return hr;
        // The root stands for the storage itself and is refused before the store is reached.
        if (info_.id == kRootObject) return E_INVALIDARG;
        hr = device_->call([&](MtpStore& s) {
            // Without the recursive flag a folder goes only when empty. The look inside and the
            // removal share one job, so no other job on the device's thread can add a child in
            // between.
            if (info_.folder && !(mode & WMDM_MODE_RECURSIVE)) {
                std::vector<ObjectInfo> inside;
                const HRESULT r = s.children(info_.id, inside);
                if (FAILED(r)) return r;
                if (!inside.empty()) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
            }
            return s.remove(info_.id);
        });
        // Reached once the store was asked, whether it agreed or not; the refusals above return
        // without a word to the progress object.
        finish(progress, hr);
        return hr;
    }
    HRESULT Rename(UINT, LPWSTR name, IWMDMProgress* progress) override {
        if (!name) return E_INVALIDARG;
        HRESULT hr;
        if (device_->scripted(u"Rename", hr)) return hr;
        const std::u16string newName(name);
        hr = device_->call([&](MtpStore& s) { return s.rename(info_.id, newName); });
        // The held name changes only after the store agreed, so GetName follows the device. Other
        // storages already made for this object keep the old name.
        if (SUCCEEDED(hr)) info_.name = newName;
        finish(progress, hr);
        return hr;
    }
    HRESULT Read(UINT mode, LPWSTR file, IWMDMProgress* progress,
                 IWMDMOperation* operation) override {
        if (!file || operation) return E_INVALIDARG;
        HRESULT hr;
        if (device_->scripted(u"Read", hr)) return hr;
        // A queued read can start after this call has returned and even after the storage is
        // released. The job therefore owns the path, the progress object and the id, and does not
        // capture `this`.
        const std::u16string target(file);
        com::ComPtr<IWMDMProgress> held(progress);
        const ObjectId id = info_.id;
        if (mode & WMDM_MODE_THREAD) {
            device_->post([held, target, id](MtpStore* s) {
                // The job also runs with a null store, when there is no device left to read from;
                // the progress object then hears WMDM_E_INTERFACEDEAD instead of waiting for an
                // end.
                const HRESULT r =
                    s ? s->receive(id, target, progressAdapter(held)) : WMDM_E_INTERFACEDEAD;
                finish(held.get(), r);
            });
            // S_OK here says that the read is queued. How it went is told through End2.
            return S_OK;
        }
        hr = device_->call(
            [&](MtpStore& s) { return s.receive(id, target, progressAdapter(held)); });
        finish(progress, hr);
        return hr;
    }
    HRESULT Move(UINT, IWMDMStorage*, IWMDMProgress*) override { return WMDM_E_NOTSUPPORTED; }

    // ---- IWMDMStorageControl2 ----
    HRESULT Insert2(UINT mode, LPWSTR source, LPWSTR dest, IWMDMOperation* operation,
                    IWMDMProgress* progress, IUnknown*, IWMDMStorage** out) override {
        // The IUnknown argument is ignored, and no metadata is sent along; Insert3 differs just in
        // passing its metadata.
        return insert(mode, source, dest, operation, progress, nullptr, out);
    }

    // ---- IWMDMStorageControl3 ----
    HRESULT Insert3(UINT mode, UINT, LPWSTR source, LPWSTR dest, IWMDMOperation* operation,
                    IWMDMProgress* progress, IWMDMMetaData* metadata, IUnknown*,
                    IWMDMStorage** out) override {
        return insert(mode, source, dest, operation, progress, metadata, out);
    }

    // Serves both the FindStorage method and findMtpStorage, which has a device but no storage;
    // hence static, with the device and the optional parent as arguments.
    static HRESULT findStorage(const std::shared_ptr<MtpDevice>& device, const ObjectInfo* parent,
                               LPCWSTR uniqueId, IWMDMStorage** out) {
        if (!out || !uniqueId) return E_INVALIDARG;
        *out = nullptr;
        HRESULT hr;
        if (device->scripted(u"FindStorage", hr)) return hr;
        ObjectInfo found;
        const std::u16string uid(uniqueId);
        // Looks up the id and then its info in one job, so the object cannot be removed by another
        // job between the two steps.
        hr = device->call([&](MtpStore& s) {
            ObjectId id = 0;
            HRESULT r = s.findByUniqueId(uid, id);
            return SUCCEEDED(r) ? s.info(id, found) : r;
        });
        if (FAILED(hr)) return hr;
        // Only direct children pass: an object in a subfolder of the parent is found by its id and
        // still refused.
        if (parent && found.parent != parent->id) return WMDM_E_NOTSUPPORTED;
        *out = new (std::nothrow) MtpStorage(device, found);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    ~MtpStorage() = default;

    // Read and delete are set for any object, then exactly one of folder or file. The root
    // additionally carries the file-system attribute.
    DWORD attributesOf() const {
        DWORD a = WMDM_FILE_ATTR_CANREAD | WMDM_FILE_ATTR_CANDELETE;
        a |= info_.folder ? WMDM_FILE_ATTR_FOLDER : WMDM_FILE_ATTR_FILE;
        if (info_.id == kRootObject) a |= WMDM_STORAGE_ATTR_FILESYSTEM;
        return a;
    }

    // Checks the arguments and copies all it needs on the caller's thread, then runs one job that
    // creates the object, sets its metadata and reads back its info. Insert, Insert2 and Insert3
    // all end here.
    HRESULT insert(UINT mode, LPWSTR source, LPWSTR dest, IWMDMOperation* operation,
                   IWMDMProgress* progress, IWMDMMetaData* metadata, IWMDMStorage** out) {
        if (out) *out = nullptr;
        HRESULT hr;
        if (device_->scripted(u"Insert2", hr)) return hr;
        // Into this folder, from a file, as a folder or as an object without data.
        if (operation || !(mode & WMDM_STORAGECONTROL_INSERTINTO) || !info_.folder)
            return WMDM_E_NOTSUPPORTED;
        if (!dest || !validObjectName(dest)) return E_INVALIDARG;
        const std::u16string name(dest);
        // A null and an empty source mean the same from here on: a file without data, made by
        // createAbstract.
        const std::u16string from = source ? std::u16string(source) : std::u16string();
        MetaList items;
        // The caller's metadata object is read now, on the caller's thread; the job works on the
        // copied items.
        if (metadata && !metaDataItems(metadata, items)) return E_INVALIDARG;
        // The folder flag wins when both content flags are set, and the source is then not used.
        // With neither flag the call is refused.
        const bool folder = (mode & WMDM_CONTENT_FOLDER) != 0;
        if (!folder && !(mode & WMDM_CONTENT_FILE)) return E_INVALIDARG;
        const bool overwrite = (mode & WMDM_FILE_CREATE_OVERWRITE) != 0;
        const ObjectId parent = info_.id;
        // Captures by value because a queued job outlives this call. Using a member such as info_
        // inside would capture `this` as well, and nothing keeps the storage alive until the job
        // runs; that is why the parent's id is copied first.
        auto work = [=](MtpStore& s, const ProgressFn& report, ObjectInfo& made) -> HRESULT {
            // A new file may not take a name in use unless overwriting was asked for. The
            // comparison is exact and covers folders as well as files, while creating a folder
            // skips it.
            if (!folder && !overwrite) {
                std::vector<ObjectInfo> inside;
                HRESULT r = s.children(parent, inside);
                if (FAILED(r)) return r;
                if (std::any_of(inside.begin(), inside.end(),
                                [&](const ObjectInfo& i) { return i.name == name; }))
                    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            }
            ObjectId id = 0;
            // Three ways to make the object, each leaving its id for the steps below; sendFile
            // alone reports progress.
            HRESULT r = folder         ? s.createFolder(parent, name, id)
                        : from.empty() ? s.createAbstract(parent, name, id)
                                       : s.sendFile(parent, name, from, report, id);
            if (SUCCEEDED(r) && !items.empty()) r = s.setMetadata(id, items);
            if (SUCCEEDED(r)) r = s.info(id, made);
            return r;
        };
        com::ComPtr<IWMDMProgress> held(progress);
        // In threaded mode the caller's out pointer stays null: the object does not exist yet when
        // the call returns, and its info is dropped with the job.
        if (mode & WMDM_MODE_THREAD) {
            device_->post([work, held](MtpStore* s) {
                ObjectInfo made;
                const HRESULT r = s ? work(*s, progressAdapter(held), made) : WMDM_E_INTERFACEDEAD;
                finish(held.get(), r);
            });
            return S_OK;
        }
        ObjectInfo made;
        hr = device_->call([&](MtpStore& s) { return work(s, progressAdapter(held), made); });
        finish(progress, hr);
        if (SUCCEEDED(hr) && out) *out = new (std::nothrow) MtpStorage(device_, made);
        return hr;
    }

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<MtpDevice> device_;
    // Changed after construction only by a successful Rename of this storage.
    ObjectInfo info_;
};

}  // namespace

// Returns null when memory runs out; otherwise the caller owns the one reference.
IWMDMStorage4* newMtpStorage(std::shared_ptr<MtpDevice> device, const ObjectInfo& info) {
    return new (std::nothrow) MtpStorage(std::move(device), info);
}

HRESULT findMtpStorage(const std::shared_ptr<MtpDevice>& device, LPCWSTR uniqueId,
                       IWMDMStorage** out) {
    return MtpStorage::findStorage(device, nullptr, uniqueId, out);
}

}  // namespace talmo::mediadev::detail
