// The device thread of an open MTP player, the registry of open players, scripted failures and
// the metadata object.
#include <algorithm>
#include <cstring>
#include <future>
#include <map>

#include "mtp.h"
#include "win/comserver.h"

namespace talmo::mediadev::detail {

namespace {

// Keeps each open MTP player on a thread of its own and offers a blocking call() and a queued
// post() to reach its store, which is opened, used and closed on that thread. openMtpDevice
// registers a device by canonical name, and later opens share it; closeMtpDevice takes it out, and
// the thread ends once the last holder lets go. Scripted failures wait in a second map under the
// same names until a matching call takes them. MetaData carries item lists through the COM
// interface under its own lock.
struct Scripts {
    std::mutex mutex;
    std::map<std::u16string, std::deque<std::pair<std::u16string, HRESULT>>> byDevice;
};
Scripts& scripts() {
    static Scripts s;
    return s;
}

// Open devices stay open until they leave (or the process ends).
struct OpenDevices {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<MtpDevice>> byName;
};
OpenDevices& openDevices() {
    static OpenDevices d;
    return d;
}

// Changes only A to Z, whatever the locale; other letters keep their case.
std::u16string lower(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return out;
}

// Items keep the order in which they were first added, and QueryByIndex counts in that order.
class MetaData final : public com::SimpleUnknown<MetaData, IWMDMMetaData> {
  public:
    explicit MetaData(MetaList items) : SimpleUnknown(1), items_(std::move(items)) {}

    HRESULT AddItem(WMDM_TAG_DATATYPE type, LPCWSTR name, BYTE* value, UINT length) override {
        if (!name || (!value && length)) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        MetaItem item{name, type, std::vector<BYTE>(value, value + length)};
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const MetaItem& m) { return m.name == item.name; });
        // A known name is overwritten in place, so its index and the item count stay the same.
        // Names compare exactly, case included.
        if (it != items_.end())
            *it = std::move(item);
        else
            items_.push_back(std::move(item));
        return S_OK;
    }
    HRESULT QueryByName(LPCWSTR name, WMDM_TAG_DATATYPE* type, BYTE** value,
                        UINT* length) override {
        if (!name || !type || !value || !length) return E_INVALIDARG;
        *value = nullptr;
        *length = 0;
        std::lock_guard lock(mutex_);
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const MetaItem& m) { return m.name == name; });
        if (it == items_.end()) return E_INVALIDARG;
        return copyOut(*it, type, value, length);
    }
    HRESULT QueryByIndex(UINT index, WCHAR** name, WMDM_TAG_DATATYPE* type, BYTE** value,
                         UINT* length) override {
        if (!name || !type || !value || !length) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        if (index >= items_.size()) return E_INVALIDARG;
        const MetaItem& m = items_[index];
        auto* n = static_cast<WCHAR*>(CoTaskMemAlloc((m.name.size() + 1) * sizeof(WCHAR)));
        if (!n) return E_OUTOFMEMORY;
        std::copy(m.name.begin(), m.name.end(), n);
        n[m.name.size()] = 0;
        const HRESULT hr = copyOut(m, type, value, length);
        // The outputs are set only when both allocations succeed, so the name copy is freed here
        // and the caller has nothing to free after a failure.
        if (FAILED(hr)) {
            CoTaskMemFree(n);
            return hr;
        }
        *name = n;
        return S_OK;
    }
    HRESULT GetItemCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *count = static_cast<UINT>(items_.size());
        return S_OK;
    }

    MetaList items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    friend class com::SimpleUnknown<MetaData, IWMDMMetaData>;
    ~MetaData() = default;
    static HRESULT copyOut(const MetaItem& m, WMDM_TAG_DATATYPE* type, BYTE** value, UINT* length) {
        // At least one byte is allocated, so an empty value still gives the caller a pointer to
        // free, with a length of 0.
        auto* v = static_cast<BYTE*>(CoTaskMemAlloc(std::max<std::size_t>(m.value.size(), 1)));
        if (!v) return E_OUTOFMEMORY;
        if (!m.value.empty()) std::memcpy(v, m.value.data(), m.value.size());
        *type = m.type;
        *value = v;
        *length = static_cast<UINT>(m.value.size());
        return S_OK;
    }
    std::mutex mutex_;
    MetaList items_;
};

}  // namespace

std::vector<BYTE> textBytes(const std::u16string& t) {
    // The extra unit stays zero as the terminator: "ab" takes (2 + 1) * 2 = 6 bytes.
    std::vector<BYTE> out((t.size() + 1) * 2, 0);
    std::memcpy(out.data(), t.data(), t.size() * 2);
    return out;
}

std::u16string textOfBytes(const std::vector<BYTE>& b) {
    // An odd last byte is dropped, so 5 bytes give 2 units. Text without a terminator is taken
    // whole.
    std::u16string t(b.size() / 2, u'\0');
    std::memcpy(t.data(), b.data(), t.size() * 2);
    const std::size_t end = t.find(u'\0');
    if (end != std::u16string::npos) t.resize(end);
    return t;
}

bool validObjectName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(u"\\/") == std::u16string_view::npos &&
           name.find(u'\0') == std::u16string_view::npos;
}

DWORD formatFromName(std::u16string_view name, bool folder) {
    if (folder) return WMDM_FORMATCODE_ASSOCIATION;
    const std::size_t dot = name.rfind(u'.');
    // Only the part after the last dot counts: "a.b.MP3" gives "mp3". A name without a dot gets an
    // empty extension and ends as UNDEFINED.
    const std::u16string ext = dot == std::u16string_view::npos ? u"" : lower(name.substr(dot + 1));
    if (ext == u"mp3") return WMDM_FORMATCODE_MP3;
    if (ext == u"wma") return WMDM_FORMATCODE_WMA;
    if (ext == u"wav") return WMDM_FORMATCODE_WAVE;
    if (ext == u"jpg" || ext == u"jpeg") return WMDM_FORMATCODE_IMAGE_EXIF;
    return WMDM_FORMATCODE_UNDEFINED;
}

MtpDevice::MtpDevice(std::u16string canonicalName, Opener opener)
    : canonicalName_(std::move(canonicalName)), worker_(std::make_shared<Worker>()) {
    worker_->opener = std::move(opener);
    thread_ = std::thread(&MtpDevice::run, worker_);
    std::lock_guard lock(worker_->mutex);
    worker_->id = thread_.get_id();
}

MtpDevice::~MtpDevice() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stop = true;
    }
    worker_->wake.notify_all();
    // A thread cannot join itself, so it is detached when work on the device thread drops the last
    // holder. It then goes on with its own share of the Worker, finishes the queue and closes the
    // store. On another thread the destructor waits for all that.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void MtpDevice::run(std::shared_ptr<Worker> w) {
    std::unique_lock lock(w->mutex);
    for (;;) {
        // Queued work is done before the thread stops.
        w->wake.wait(lock, [&] { return w->stop || !w->queue.empty(); });
        if (w->queue.empty()) break;
        auto work = std::move(w->queue.front());
        w->queue.pop_front();
        lock.unlock();
        work();
        // The captures must go while the mutex is free: they may hold the last reference to the
        // device, whose destructor takes the same mutex.
        work = nullptr;
        lock.lock();
    }
    lock.unlock();
    // The store is closed on the thread that used it.
    w->store.reset();
}

MtpStore* MtpDevice::Worker::open() {
    if (!opened) {
        // Set before the attempt, so the opener runs once: a failed open is remembered and later
        // callers get null too. No lock is needed, as this runs on the device thread only.
        opened = true;
        store = opener();
    }
    return store.get();
}

HRESULT MtpDevice::call(const std::function<HRESULT(MtpStore&)>& work) {
    Worker& w = *worker_;
    // Queued work would wait for the very thread that is waiting here, so a nested call runs
    // directly.
    if (thread_.get_id() == std::this_thread::get_id()) {
        MtpStore* s = w.open();
        return s ? work(*s) : WMDM_E_INTERFACEDEAD;
    }
    // Shared, so that the promise outlives this frame if the device thread is still inside
    // set_value when the result arrives. The Worker and work can be captured by reference because
    // this call waits for the result.
    auto done = std::make_shared<std::promise<HRESULT>>();
    auto result = done->get_future();
    {
        std::lock_guard lock(w.mutex);
        w.queue.push_back([&w, &work, done] {
            MtpStore* s = w.open();
            done->set_value(s ? work(*s) : WMDM_E_INTERFACEDEAD);
        });
    }
    w.wake.notify_all();
    return result.get();
}

void MtpDevice::post(std::function<void(MtpStore*)> work) {
    auto w = worker_;
    {
        std::lock_guard lock(w->mutex);
        // Nobody waits for this work, so it is moved into the queue together with a share of the
        // Worker. It must check for a null store itself.
        w->queue.push_back([w, work = std::move(work)] { work(w->open()); });
    }
    w->wake.notify_all();
}

bool MtpDevice::scripted(std::u16string_view call, HRESULT& result) const {
    Scripts& s = scripts();
    std::lock_guard lock(s.mutex);
    auto it = s.byDevice.find(canonicalName_);
    if (it == s.byDevice.end() || it->second.empty()) return false;
    auto& queue = it->second;
    // The earliest match wins, and an entry with an empty name fits any call. With an unnamed
    // entry queued before one for "X", the next call of any name takes the unnamed one, and the
    // other waits for an "X".
    auto match = std::find_if(queue.begin(), queue.end(),
                              [&](const auto& e) { return e.first.empty() || e.first == call; });
    if (match == queue.end()) return false;
    result = match->second;
    queue.erase(match);
    return true;
}

std::shared_ptr<MtpDevice> openMtpDevice(const DeviceRecord& record) {
    OpenDevices& d = openDevices();
    std::lock_guard lock(d.mutex);
    // The lookup also makes an empty entry for an unknown name, which is filled below. The lock is
    // held throughout, so two callers cannot make two devices for one player.
    if (auto existing = d.byName[record.canonicalName]) return existing;
    // The opener runs later on the device thread, so opening a store does not hold up the
    // registry.
    MtpDevice::Opener opener;
    if (record.usb)
        opener = [record] { return openUsbStore(record); };
    else
        opener = [folder = record.folder, name = record.name] {
            return openSimulatedStore(folder, name);
        };
    auto device = std::make_shared<MtpDevice>(record.canonicalName, std::move(opener));
    d.byName[record.canonicalName] = device;
    return device;
}

void closeMtpDevice(const std::u16string& canonicalName) {
    // Declared outside the locked block, so that the registry is free again when this pointer is
    // dropped. That may run the device's destructor, which waits for queued work.
    std::shared_ptr<MtpDevice> device;
    {
        OpenDevices& d = openDevices();
        std::lock_guard lock(d.mutex);
        auto it = d.byName.find(canonicalName);
        if (it == d.byName.end()) return;
        device = std::move(it->second);
        d.byName.erase(it);
    }
}

IWMDMMetaData* newMetaData(MetaList items) {
    return new (std::nothrow) MetaData(std::move(items));
}

bool metaDataItems(IWMDMMetaData* object, MetaList& out) {
    out.clear();
    if (!object) return false;
    // A foreign object is read item by item.
    UINT count = 0;
    if (FAILED(object->GetItemCount(&count))) return false;
    for (UINT i = 0; i < count; ++i) {
        WCHAR* name = nullptr;
        WMDM_TAG_DATATYPE type{};
        BYTE* value = nullptr;
        UINT length = 0;
        // An item that cannot be read is left out and the result is still true, so the list may be
        // shorter than the count.
        if (FAILED(object->QueryByIndex(i, &name, &type, &value, &length))) continue;
        out.push_back({name, type, std::vector<BYTE>(value, value + length)});
        CoTaskMemFree(name);
        CoTaskMemFree(value);
    }
    return true;
}

}  // namespace talmo::mediadev::detail

namespace talmo::mediadev {

void scriptMtpFailure(std::u16string_view canonicalName, std::u16string_view call, HRESULT result) {
    auto& s = detail::scripts();
    std::lock_guard lock(s.mutex);
    // The device need not be open yet, as the entry waits under its name. Several failures for one
    // device are kept in the order they were added.
    s.byDevice[std::u16string(canonicalName)].emplace_back(std::u16string(call), result);
}

}  // namespace talmo::mediadev
