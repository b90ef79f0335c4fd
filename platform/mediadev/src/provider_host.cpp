// The service-provider host: creates the registered providers and offers their devices as the
// layer's devices.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"
#include "mtp.h"
#include "win/comserver.h"
#include "win/file.h"
#include "win/mmreg.h"
#include "win/registry.h"

namespace talmo::mediadev::detail {

namespace {

// In characters, with the terminating zero included. It sizes the buffers for ProgIDs, device
// names and PnP names.
constexpr UINT kMaxName = 260;

// Providers by ProgID, created once each. Kept for the life of the process: a provider keeps
// process-wide state of its own that its clients expect to last.
struct Providers {
    // Guards the map, and is held while a provider is being created.
    std::mutex mutex;
    std::map<std::u16string, com::ComPtr<IMDServiceProvider>> byProgId;
};

Providers& providers() {
    // The local static is initialised once even when several threads arrive together. The object
    // is left on the heap because destroying it at exit would release providers that other threads
    // may still be calling.
    static Providers* p = new Providers;  // never destroyed: providers outlive every client
    return *p;
}

// The ProgIDs registered below the providers' key, in the registry's order.
std::vector<std::u16string> registeredProgIds() {
    std::vector<std::u16string> out;
    HKEY root = nullptr;
    // A missing key simply means that no providers are registered, and gives an empty list.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceProviderKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // The size is input and output: the call overwrites it with the length found, so it must
        // be set back to the full 256 characters for each key.
        DWORD size = 256;
        if (RegEnumKeyExW(root, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        char16_t progId[kMaxName] = {};
        // This size is in bytes, unlike the one above. Of the 520 bytes 518 are offered; the last
        // character keeps the zero it was initialised with, so the text is terminated whatever the
        // value holds.
        DWORD bytes = sizeof progId - sizeof(char16_t);
        // A subkey without a ProgID string, with an empty one or with one too long is passed over,
        // and the enumeration goes on with the next index.
        if (RegGetValueW(root, name, u"ProgID", RRF_RT_REG_SZ, nullptr, progId, &bytes) ==
                ERROR_SUCCESS &&
            progId[0])
            out.emplace_back(progId);
    }
    RegCloseKey(root);
    return out;
}

// Reads the registry anew on each call and returns the providers registered now, creating those
// not seen before. One that was unregistered since stays in the map but is no longer returned.
std::vector<com::ComPtr<IMDServiceProvider>> currentProviders() {
    const std::vector<std::u16string> ids = registeredProgIds();
    Providers& p = providers();
    // Held across the creation below, so two threads asking together cannot create the same
    // provider twice.
    std::lock_guard lock(p.mutex);
    std::vector<com::ComPtr<IMDServiceProvider>> out;
    for (const std::u16string& id : ids) {
        auto it = p.byProgId.find(id);
        if (it == p.byProgId.end()) {
            CLSID clsid;
            com::ComPtr<IMDServiceProvider> provider;
            // The COM layer loads modules from inside the installation only.
            if (FAILED(CLSIDFromProgID(id.c_str(), &clsid)) ||
                FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IMDServiceProvider, provider.putVoid())) ||
                !provider)
                continue;
            // Reached only after the provider was created. A failed one is not remembered, so the
            // next call tries it again.
            it = p.byProgId.emplace(id, provider).first;
        }
        out.push_back(it->second);
    }
    return out;
}

// The getter is passed as a pointer to member so that name and manufacturer share this code. A
// failing getter gives an empty string, which the caller cannot tell from an empty name.
std::u16string textOf(IMDSPDevice* device, HRESULT (IMDSPDevice::*get)(LPWSTR, UINT)) {
    char16_t buffer[kMaxName] = {};
    if (FAILED((device->*get)(buffer, kMaxName))) return {};
    // Ends the text even if the provider filled the whole buffer without a terminator.
    buffer[kMaxName - 1] = 0;
    return buffer;
}

// Declared ahead because storages hand out enumerators and enumerators hand out storages.
IWMDMStorage2* wrapStorage(IMDSPStorage* storage);
IWMDMEnumStorage* wrapEnumStorage(IMDSPEnumStorage* storages);

// Threaded-mode transfers of providers' storages run one after another on one thread of the
// layer, never the caller's: the call answers at once and the progress object hears the rest
// from there. Work queued before the process ends is done before the thread stops.
class ProviderWorker {
  public:
    // Queues the work and starts the thread on first use. Both happen under the lock, so two first
    // callers cannot each start one; the new thread waits for the same lock before it looks at the
    // queue.
    static void post(std::function<void()> work) {
        ProviderWorker& w = instance();
        {
            std::lock_guard lock(w.mutex_);
            w.queue_.push_back(std::move(work));
            if (!w.thread_.joinable()) w.thread_ = std::thread(&ProviderWorker::run, &w);
        }
        // Notified after the lock is let go, so the woken thread does not run straight into it.
        w.wake_.notify_all();
    }

    ~ProviderWorker() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so the worker cannot test the flag, miss the change and then
            // sleep through the notification.
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            // A thread cannot join itself. This case arises when the destructor runs on the
            // worker, for instance because some work ended the process.
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

  private:
    static ProviderWorker& instance() {
        // Built by the first post and destroyed at process exit, where the destructor waits for
        // the queue to drain.
        static ProviderWorker w;
        return w;
    }
    void run() {
        // COM has to be entered on this thread before any work calls a provider's objects, and
        // left again at the end of run.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_lock lock(mutex_);
        for (;;) {
            // The condition is tested again after each wake-up, so a spurious one does no harm,
            // and work queued before the wait began is noticed at once.
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // The queue decides, not the flag: with stop_ set and two jobs waiting, both still run
            // and the loop ends on the third pass.
            if (queue_.empty()) break;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            // A transfer can take long; posting must not block for that time, and work that posts
            // more work would otherwise deadlock.
            lock.unlock();
            work();
            // The captured references may be the last ones, and releasing them runs foreign code.
            // Left to the end of the loop body, that would happen with the lock held again.
            work = nullptr;  // what it held goes here, outside the lock
            lock.lock();
        }
        lock.unlock();
        CoUninitialize();
    }

    // Guards queue_, stop_ and the start of thread_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// Copied field by field because the two records hold the same fields but differ in size, so a
// pointer to one cannot be passed as the other.
_WAVEFORMATEX widened(const WAVEFORMATEX& f) {
    return _WAVEFORMATEX{f.wFormatTag,  f.nChannels,      f.nSamplesPerSec, f.nAvgBytesPerSec,
                         f.nBlockAlign, f.wBitsPerSample, f.cbSize};
}

// The layer's storage globals over a provider's.
class ProviderGlobals final : public com::SimpleUnknown<ProviderGlobals, IWMDMStorageGlobals> {
  public:
    explicit ProviderGlobals(IMDSPStorageGlobals* g) : SimpleUnknown(1), g_(g) {}
    HRESULT GetCapabilities(DWORD* c) override { return g_->GetCapabilities(c); }
    HRESULT GetSerialNumber(WMDMID* serial, BYTE mac[8]) override {
        // The size is filled in for the provider before the call, so a caller need not have set
        // it.
        if (serial) serial->cbSize = sizeof *serial;
        // The provider is given a real MAC buffer even when the caller passed null; what lands in
        // it is dropped.
        BYTE unused[WMDM_MAC_LENGTH] = {};
        return g_->GetSerialNumber(serial, mac ? mac : unused);
    }
    HRESULT GetTotalSize(DWORD* low, DWORD* high) override { return g_->GetTotalSize(low, high); }
    HRESULT GetTotalFree(DWORD* low, DWORD* high) override { return g_->GetTotalFree(low, high); }
    HRESULT GetTotalBad(DWORD* low, DWORD* high) override { return g_->GetTotalBad(low, high); }
    HRESULT GetStatus(DWORD* status) override { return g_->GetStatus(status); }
    HRESULT Initialize(UINT mode, IWMDMProgress* progress) override {
        return g_->Initialize(mode, progress);
    }

  private:
    friend class com::SimpleUnknown<ProviderGlobals, IWMDMStorageGlobals>;
    ~ProviderGlobals() = default;
    com::ComPtr<IMDSPStorageGlobals> g_;
};

// The layer's storage over a provider's: the calls go through, records and objects wrapped.
// Storage control is made of the provider's object calls: Insert2 of a file is CreateStorage2,
// Open, Write in 1 MiB pieces (or WriteFromFile) and Close; Read is Open, Read and Close; Delete is
// the object's.
class ProviderStorage final : public IWMDMStorage3, public IWMDMStorageControl2 {
  public:
    // Takes its own reference on the provider's storage, so callers may release theirs right after
    // wrapping. The optional interfaces are asked for once here and stay null where the provider
    // lacks them, which decides what this storage offers.
    explicit ProviderStorage(IMDSPStorage* s)
        : s_(s),
          s2_(com::ComPtr<IMDSPStorage2>::from(s)),
          s3_(com::ComPtr<IMDSPStorage3>::from(s)),
          object_(com::ComPtr<IMDSPObject>::from(s)) {}

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // IWMDMStorage3 is offered only when the provider has its counterpart. IWMDMStorage2 is
        // offered in any case, and its methods answer WMDM_E_NOTSUPPORTED when s2_ is null.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMDMStorage) ||
            IsEqualGUID(riid, IID_IWMDMStorage2) || (s3_ && IsEqualGUID(riid, IID_IWMDMStorage3))) {
            *ppv = static_cast<IWMDMStorage3*>(this);
        } else if (object_ && (IsEqualGUID(riid, IID_IWMDMStorageControl) ||
                               IsEqualGUID(riid, IID_IWMDMStorageControl2))) {
            *ppv = static_cast<IWMDMStorageControl2*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Counts the reference handed out; the refusal above returns before it.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

    // ---- IWMDMStorage ----
    HRESULT SetAttributes(DWORD attributes, WAVEFORMATEX* format) override {
        // The widened record lives on this frame, which is enough because it is needed for the
        // provider's call only. A null format stays null.
        _WAVEFORMATEX w{};
        if (format) w = widened(*format);
        return s_->SetAttributes(attributes, format ? &w : nullptr);
    }
    HRESULT GetStorageGlobals(IWMDMStorageGlobals** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        com::ComPtr<IMDSPStorageGlobals> g;
        HRESULT hr = s_->GetStorageGlobals(g.put());
        // A provider that reports success without an object is turned into E_FAIL, so success here
        // means that a globals object follows.
        if (FAILED(hr) || !g) return FAILED(hr) ? hr : E_FAIL;
        *out = new (std::nothrow) ProviderGlobals(g.get());
        // The provider's own success code is passed on, not replaced by S_OK.
        return *out ? hr : E_OUTOFMEMORY;
    }
    HRESULT GetAttributes(DWORD* attributes, WAVEFORMATEX* format) override {
        // The provider is asked for the attributes alone, with a null format; the caller's record
        // comes back as zeros.
        if (format) std::memset(format, 0, sizeof *format);
        return s_->GetAttributes(attributes, nullptr);
    }
    HRESULT GetName(LPWSTR name, UINT maxChars) override { return s_->GetName(name, maxChars); }
    HRESULT GetDate(_WMDMDATETIME* date) override { return s_->GetDate(date); }
    HRESULT GetSize(DWORD* low, DWORD* high) override {
        DWORD unused = 0;
        // The high half is optional for the caller, yet the provider gets a valid pointer for
        // both.
        return s_->GetSize(low, high ? high : &unused);
    }
    HRESULT GetRights(_WMDMRIGHTS** rights, UINT* count, BYTE mac[8]) override {
        BYTE unused[WMDM_MAC_LENGTH] = {};
        return s_->GetRights(rights, count, mac ? mac : unused);
    }
    HRESULT EnumStorage(IWMDMEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        com::ComPtr<IMDSPEnumStorage> e;
        HRESULT hr = s_->EnumStorage(e.put());
        if (FAILED(hr) || !e) return FAILED(hr) ? hr : E_FAIL;
        *out = wrapEnumStorage(e.get());
        return *out ? hr : E_OUTOFMEMORY;
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND* command) override {
        return s_->SendOpaqueCommand(command);
    }

    // ---- IWMDMStorage2 ----
    HRESULT GetStorage(LPCWSTR name, IWMDMStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!s2_) return WMDM_E_NOTSUPPORTED;
        com::ComPtr<IMDSPStorage> child;
        HRESULT hr = s2_->GetStorage(name, child.put());
        // Anything but S_OK goes straight back with *out null. That includes success codes such as
        // S_FALSE, so a caller has to check the pointer too.
        if (hr != S_OK || !child) return hr;
        *out = wrapStorage(child.get());
        return *out ? hr : E_OUTOFMEMORY;
    }
    HRESULT SetAttributes2(DWORD attributes, DWORD attributesEx, WAVEFORMATEX* format,
                           _VIDEOINFOHEADER* video) override {
        if (!s2_) return WMDM_E_NOTSUPPORTED;
        _WAVEFORMATEX w{};
        if (format) w = widened(*format);
        return s2_->SetAttributes2(attributes, attributesEx, format ? &w : nullptr, video);
    }
    HRESULT GetAttributes2(DWORD* attributes, DWORD* attributesEx, WAVEFORMATEX* format,
                           _VIDEOINFOHEADER* video) override {
        if (!s2_) return WMDM_E_NOTSUPPORTED;
        if (format) std::memset(format, 0, sizeof *format);
        return s2_->GetAttributes2(attributes, attributesEx, nullptr, video);
    }

    // ---- IWMDMStorage3 ----
    HRESULT GetMetadata(IWMDMMetaData** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!s3_) return WMDM_E_NOTSUPPORTED;
        com::ComPtr<IWMDMMetaData> items;
        // The provider fills an object made here. It starts empty and is owned by the ComPtr,
        // which frees it if the provider fails.
        items.attach(newMetaData({}));
        if (!items) return E_OUTOFMEMORY;
        const HRESULT hr = s3_->GetMetadata(items.get());
        // detach passes the reference on to the caller; until then a failing path needs no
        // clean-up of its own.
        if (SUCCEEDED(hr)) *out = items.detach();
        return hr;
    }
    HRESULT SetMetadata(IWMDMMetaData* items) override {
        return s3_ ? s3_->SetMetadata(items) : WMDM_E_NOTSUPPORTED;
    }
    HRESULT CreateEmptyMetadataObject(IWMDMMetaData** out) override {
        // Made by the layer itself, so this works also when the provider has no IMDSPStorage3.
        if (!out) return E_INVALIDARG;
        *out = newMetaData({});
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SetEnumPreference(void*, DWORD, void*) override { return WMDM_E_NOTSUPPORTED; }

    // ---- IWMDMStorageControl ----
    HRESULT Insert(UINT mode, LPWSTR file, IWMDMOperation* operation, IWMDMProgress* progress,
                   IWMDMStorage** out) override {
        if (!file) return E_INVALIDARG;
        std::u16string name(file);
        // The name on the device is what follows the last backslash, or the whole string if there
        // is none. The copy is needed because Insert2 takes a writable string.
        const std::size_t slash = name.rfind(u'\\');
        if (slash != std::u16string::npos) name = name.substr(slash + 1);
        return Insert2(mode, file, name.data(), operation, progress, nullptr, out);
    }
    HRESULT Delete(UINT mode, IWMDMProgress* progress) override {
        // object_ is used unchecked here and in Read: QueryInterface gives out the control
        // interface only when it is set. Keep that condition if the interfaces offered change.
        return object_->Delete(mode, progress);
    }
    HRESULT Rename(UINT, LPWSTR, IWMDMProgress*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT Read(UINT mode, LPWSTR file, IWMDMProgress* progress,
                 IWMDMOperation* operation) override {
        if (operation) return WMDM_E_NOTSUPPORTED;
        if (!file) return E_INVALIDARG;
        if (mode & WMDM_MODE_THREAD) {
            // The path is copied because the caller's string need not outlive this call. The
            // result of readTo is dropped in this mode, so the progress object is the one place it
            // is heard.
            later([target = std::u16string(file)](ProviderStorage& self,
                                                  IWMDMProgress* p) { self.readTo(target, p); },
                  progress);
            return S_OK;
        }
        return readTo(file, progress);
    }
    HRESULT Move(UINT, IWMDMStorage*, IWMDMProgress*) override { return WMDM_E_NOTSUPPORTED; }

    // ---- IWMDMStorageControl2 ----
    HRESULT Insert2(UINT mode, LPWSTR source, LPWSTR dest, IWMDMOperation* operation,
                    IWMDMProgress* progress, IUnknown*, IWMDMStorage** out) override {
        if (out) *out = nullptr;
        // Creation goes through CreateStorage2, so a provider without IMDSPStorage2 cannot take an
        // insert at all.
        if (operation || !(mode & WMDM_STORAGECONTROL_INSERTINTO) || !s2_)
            return WMDM_E_NOTSUPPORTED;
        if (!dest) return E_INVALIDARG;
        const bool folder = (mode & WMDM_CONTENT_FOLDER) != 0;
        // A file needs a source path, a folder does not. With both content flags set the folder
        // wins.
        if (!folder && (!(mode & WMDM_CONTENT_FILE) || !source)) return E_INVALIDARG;
        // In threaded mode the new storage is not handed out: the call ends before it exists.
        if (mode & WMDM_MODE_THREAD) {
            // The job gets null for the new storage: the caller's out pointer may be dead by the
            // time the job runs.
            later(
                [folder, mode, from = std::u16string(source ? source : u""),
                 name = std::u16string(dest)](ProviderStorage& self, IWMDMProgress* p) {
                    if (folder)
                        self.insertFolder(name, p, nullptr);
                    else
                        self.insertFile(mode, from, name, p, nullptr);
                },
                progress);
            return S_OK;
        }
        return folder ? insertFolder(dest, progress, out)
                      : insertFile(mode, source, dest, progress, out);
    }

  private:
    // In bytes, 1,048,576. Through the buffer a 2.5 MiB file goes in pieces of 1, 1 and 0.5 MiB,
    // and a further read of 0 bytes ends the loop.
    static constexpr DWORD kPiece = 1u << 20;

    ~ProviderStorage() = default;

    // Runs `work` on the layer's transfer thread, with this storage and the progress held until
    // it is done.
    void later(std::function<void(ProviderStorage&, IWMDMProgress*)> work,
               IWMDMProgress* progress) {
        // Taken before the job is queued, so the caller may release the storage as soon as the
        // call returns. The job gives it back with the Release at its end.
        AddRef();
        com::ComPtr<IWMDMProgress> held(progress);
        ProviderWorker::post([this, held, work = std::move(work)] {
            work(*this, held.get());
            // This can delete the storage, so nothing after it may touch a member. The progress
            // reference belongs to the job itself and goes when the worker clears it.
            Release();
        });
    }

    HRESULT insertFolder(const std::u16string& name, IWMDMProgress* progress, IWMDMStorage** out) {
        // CreateStorage2 takes a writable string, so it gets a copy of the const name.
        std::u16string dest = name;
        com::ComPtr<IMDSPStorage> made;
        const HRESULT hr = s2_->CreateStorage2(WMDM_FILE_ATTR_FOLDER, 0, nullptr, nullptr,
                                               dest.data(), 0, made.put());
        if (SUCCEEDED(hr) && made && out) *out = wrapStorage(made.get());
        // A folder has no copy phase: Begin was not sent, so End is not either, and the progress
        // object hears End2 alone.
        return finish(progress, hr, false);
    }

    // Opens the source, creates the object on the device, then copies piece by piece. Close makes
    // the result stand, and any other way out deletes it. Each exit goes through finish, so the
    // progress object hears the outcome once.
    HRESULT insertFile(UINT mode, const std::u16string& source, const std::u16string& name,
                       IWMDMProgress* progress, IWMDMStorage** out) {
        // The source is opened before anything is created on the device, so a wrong path leaves no
        // trace there. Other programs may read the file during the copy but not write to it.
        HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in == INVALID_HANDLE_VALUE) return finish(progress, E_FAIL, false);
        LARGE_INTEGER size{};
        GetFileSizeEx(in, &size);
        // Where the file lands and what a name already taken becomes is the provider's rule
        // (the caller's overwrite request goes with the name): nothing is deleted first.
        std::u16string dest = name;
        com::ComPtr<IMDSPStorage> made;
        // Of the caller's mode only the overwrite flag is passed on as an attribute. The size is
        // announced up front, before any data.
        HRESULT hr =
            s2_->CreateStorage2(mode & WMDM_FILE_CREATE_OVERWRITE, 0, nullptr, nullptr, dest.data(),
                                static_cast<ULONGLONG>(size.QuadPart), made.put());
        com::ComPtr<IMDSPObject> object;
        if (made) object = com::ComPtr<IMDSPObject>::from(made.get());
        // Created but without an object to write through: treated as a failure, since no data
        // could follow.
        if (SUCCEEDED(hr) && !object) hr = E_NOINTERFACE;
        if (SUCCEEDED(hr)) hr = object->Open(MDSP_WRITE);
        // The provider may have created the object before a later step failed, so it is deleted
        // again. The arguments 0 and null ask for no special mode and no progress reports.
        if (FAILED(hr)) {
            CloseHandle(in);
            if (object) object->Delete(0, nullptr);
            return finish(progress, hr, false);
        }
        // Begin gets the total in KiB: 3 MiB is announced as 3072 ticks. Its answer becomes hr, so
        // a progress object that refuses here stops the copy before the first piece.
        hr = progress ? progress->Begin(static_cast<DWORD>(size.QuadPart / 1024)) : S_OK;
        // Remembered now because hr is overwritten by the loop, and finish needs it to know
        // whether End is due.
        const bool begun = SUCCEEDED(hr);
        // The data go from file to file where the provider's object can take them so; else
        // through a buffer and Write.
        const auto direct = com::ComPtr<IMDSPObjectFileCopy>::from(object.get());
        // Left empty on the direct way, where the data do not pass through this process's buffer.
        std::vector<BYTE> buffer(direct ? 0 : kPiece);
        std::uint64_t done = 0;
        // Cancelling is compared by value as well as through SUCCEEDED, so it stops the copy
        // however the code's severity bit is set.
        while (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED) {
            DWORD put = kPiece;
            if (direct) {
                // put carries the most to take and comes back as what was taken; 0 means that the
                // source is used up. The provider reads on from the handle's current position, so
                // nothing here may move it.
                hr = direct->WriteFromFile(in, &put);
                if (FAILED(hr) || put == 0) break;
            } else {
                DWORD got = 0;
                // A read error is a failure, whereas a successful read of 0 bytes is the normal
                // end of the file.
                if (!ReadFile(in, buffer.data(), kPiece, &got, nullptr)) {
                    hr = E_FAIL;
                    break;
                }
                if (got == 0) break;
                put = got;
                BYTE mac[WMDM_MAC_LENGTH] = {};
                hr = object->Write(buffer.data(), &put, mac);
                if (FAILED(hr)) break;
            }
            done += put;
            // Progress gets the running total, not the piece. Its answer is what the loop
            // condition tests next, which is how a cancel reaches the copy.
            if (progress) hr = progress->Progress(static_cast<DWORD>(done / 1024));
        }
        // S_FALSE from the last step counts as plain success, so it does not reach the caller or
        // End2.
        if (hr == S_FALSE) hr = S_OK;
        CloseHandle(in);
        // Close puts the file in place: a stopped or failed copy is deleted unclosed, so that
        // no part of it ever stands under its name.
        if (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED) hr = object->Close();
        if (FAILED(hr) || hr == WMDM_E_USER_CANCELLED) {
            object->Delete(0, nullptr);
        } else if (out) {
            *out = wrapStorage(made.get());
            if (!*out) hr = E_OUTOFMEMORY;
        }
        return finish(progress, hr, begun);
    }

    // The copy is written beside the file asked for and renamed over it once whole and forced,
    // so that a stopped, failed or killed read leaves the old file or none.
    HRESULT readTo(const std::u16string& file, IWMDMProgress* progress) {
        // The object is opened before the local file is made, so a read the provider refuses
        // leaves nothing on disk.
        HRESULT hr = object_->Open(MDSP_READ);
        if (FAILED(hr)) return finish(progress, hr, false);
        // In the same folder as the target, "a.mp3" becoming "a.mp3.part", so that the final
        // rename stays within one volume.
        const std::u16string part = file + u".part";
        // CREATE_ALWAYS replaces a part file left by a read that was killed. No sharing is
        // allowed, so nobody else opens the half-written copy.
        HANDLE out = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            // The object is already open at this point and has to be closed on this way out too.
            object_->Close();
            return finish(progress, E_FAIL, false);
        }
        DWORD low = 0, high = 0;
        // The size serves only the total given to Begin. If it cannot be had, both halves stay 0
        // and the copy still runs to its end.
        s_->GetSize(&low, &high);
        // Joins the halves: high 1 and low 0x40000000 make 5 GiB. Without the widening cast the
        // shift would be done on 32 bits.
        const std::uint64_t size = (std::uint64_t(high) << 32) | low;
        hr = progress ? progress->Begin(static_cast<DWORD>(size / 1024)) : S_OK;
        const bool begun = SUCCEEDED(hr);
        std::vector<BYTE> buffer(kPiece);
        std::uint64_t done = 0;
        while (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED) {
            // got is input and output, so it is set back to the full piece for each read.
            DWORD got = kPiece, put = 0;
            BYTE mac[WMDM_MAC_LENGTH] = {};
            hr = object_->Read(buffer.data(), &got, mac);
            // The provider signals the end of the object by handing back 0 bytes.
            if (FAILED(hr) || got == 0) break;
            // Fewer bytes written than asked counts as a failure like an error does; going on
            // would leave a hole in the copy.
            if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
                hr = WMDM_E_PROCESSFAILED;
                break;
            }
            done += got;
            if (progress) hr = progress->Progress(static_cast<DWORD>(done / 1024));
        }
        if (hr == S_FALSE) hr = S_OK;
        // Forced to disk before the rename; otherwise a power loss could leave the final name on a
        // file whose data never arrived.
        if (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED && !FlushFileBuffers(out))
            hr = WMDM_E_PROCESSFAILED;
        // Closed before the rename: the handle was opened without sharing, and the move would fail
        // while it is open.
        CloseHandle(out);
        object_->Close();
        // Only a whole, uncancelled copy takes the target's name, replacing an older file.
        // Write-through makes the call return after the move itself has reached the disk.
        if (SUCCEEDED(hr) && hr != WMDM_E_USER_CANCELLED &&
            !MoveFileExW(part.c_str(), file.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            hr = WMDM_E_PROCESSFAILED;
        // Also covers a failed flush or rename, since both set hr above. After a successful rename
        // the part file no longer exists under this name.
        if (FAILED(hr) || hr == WMDM_E_USER_CANCELLED) DeleteFileW(part.c_str());
        return finish(progress, hr, begun);
    }

    // Tells the progress how the call ended (End only after a Begin that succeeded).
    static HRESULT finish(IWMDMProgress* progress, HRESULT hr, bool begun) {
        // Returns hr unchanged, so that callers can end with `return finish(...)`, with or without
        // a progress object.
        if (!progress) return hr;
        // End2 may let go of the caller's last hold on its progress: End still needs it.
        const com::ComPtr<IWMDMProgress> keep(progress);
        // End2 is sent even when Begin was not, so a call that failed early still reports its
        // result.
        if (auto p2 = com::ComPtr<IWMDMProgress2>::from(progress)) p2->End2(hr);
        if (begun) progress->End();
        return hr;
    }

    std::atomic<ULONG> refs_{1};
    com::ComPtr<IMDSPStorage> s_;
    // This and the two below are null when the provider's storage lacks the interface; check them
    // before use.
    com::ComPtr<IMDSPStorage2> s2_;
    com::ComPtr<IMDSPStorage3> s3_;
    com::ComPtr<IMDSPObject> object_;
};

// Passes the position to the provider's enumerator and keeps none of its own; each storage is
// wrapped as it comes by.
class ProviderEnumStorage final : public com::SimpleUnknown<ProviderEnumStorage, IWMDMEnumStorage> {
  public:
    explicit ProviderEnumStorage(IMDSPEnumStorage* e) : SimpleUnknown(1), e_(e) {}
    HRESULT Next(ULONG celt, IWMDMStorage** out, ULONG* fetched) override {
        if (!out) return E_INVALIDARG;
        ULONG got = 0;
        // The provider writes its own storages here first, because they are of another interface
        // type than the caller's array.
        std::vector<IMDSPStorage*> storages(celt, nullptr);
        HRESULT hr = e_->Next(celt, storages.data(), &got);
        // Bounded by both counts: a provider that claims more than was asked for cannot push the
        // loop past either array.
        for (ULONG i = 0; i < got && i < celt; ++i) {
            out[i] = storages[i] ? wrapStorage(storages[i]) : nullptr;
            // The wrapper holds its own reference, so the one that came with Next is given back
            // here.
            if (storages[i]) storages[i]->Release();
        }
        if (fetched) *fetched = got;
        // The provider's code goes back as it is, so S_FALSE for a short batch is kept: asked for
        // 4 with 2 left, two entries are set and fetched is 2.
        return hr;
    }
    HRESULT Skip(ULONG celt, ULONG* fetched) override {
        ULONG unused = 0;
        return e_->Skip(celt, fetched ? fetched : &unused);
    }
    HRESULT Reset() override { return e_->Reset(); }
    HRESULT Clone(IWMDMEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // The clone is a separate enumerator of the provider, wrapped anew, so it moves
        // independently of this one.
        com::ComPtr<IMDSPEnumStorage> clone;
        HRESULT hr = e_->Clone(clone.put());
        if (FAILED(hr) || !clone) return FAILED(hr) ? hr : E_FAIL;
        *out = wrapEnumStorage(clone.get());
        return *out ? hr : E_OUTOFMEMORY;
    }

  private:
    friend class com::SimpleUnknown<ProviderEnumStorage, IWMDMEnumStorage>;
    ~ProviderEnumStorage() = default;
    com::ComPtr<IMDSPEnumStorage> e_;
};

IWMDMStorage2* wrapStorage(IMDSPStorage* storage) {
    // Null when memory runs out; callers turn that into E_OUTOFMEMORY. Otherwise the wrapper's
    // first reference goes to the caller.
    return new (std::nothrow) ProviderStorage(storage);
}

IWMDMEnumStorage* wrapEnumStorage(IMDSPEnumStorage* storages) {
    return new (std::nothrow) ProviderEnumStorage(storages);
}

// The layer's device over a provider's: every call goes to the provider, whose device keeps its
// own state; the layer adds the canonical name and the packed wave-format records.
class ProviderDevice final
    : public com::SimpleUnknown<ProviderDevice, IWMDMDevice3, IWMDMDevice2, IWMDMDevice> {
  public:
    explicit ProviderDevice(DeviceRecord record)
        : SimpleUnknown(1),
          record_(std::move(record)),
          device2_(com::ComPtr<IMDSPDevice2>::from(record_.provided.get())) {}

    HRESULT GetName(LPWSTR name, UINT maxChars) override { return sp()->GetName(name, maxChars); }
    HRESULT GetManufacturer(LPWSTR name, UINT maxChars) override {
        return sp()->GetManufacturer(name, maxChars);
    }
    HRESULT GetVersion(DWORD* version) override { return sp()->GetVersion(version); }
    HRESULT GetType(DWORD* type) override { return sp()->GetType(type); }
    HRESULT GetSerialNumber(WMDMID* serial, BYTE mac[8]) override {
        // Same preparation as for the storage globals: the record's size is set and a missing MAC
        // buffer is replaced by a scratch one.
        if (serial) serial->cbSize = sizeof *serial;
        BYTE unused[WMDM_MAC_LENGTH] = {};
        return sp()->GetSerialNumber(serial, mac ? mac : unused);
    }
    HRESULT GetPowerSource(DWORD* source, DWORD* percent) override {
        return sp()->GetPowerSource(source, percent);
    }
    HRESULT GetStatus(DWORD* status) override { return sp()->GetStatus(status); }
    HRESULT GetDeviceIcon(ULONG* icon) override { return sp()->GetDeviceIcon(icon); }
    HRESULT EnumStorage(IWMDMEnumStorage** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        com::ComPtr<IMDSPEnumStorage> storages;
        HRESULT hr = sp()->EnumStorage(storages.put());
        if (FAILED(hr) || !storages) return FAILED(hr) ? hr : E_FAIL;
        *out = wrapEnumStorage(storages.get());
        return *out ? hr : E_OUTOFMEMORY;
    }
    // The provider's records are 20 bytes apart, the layer's 18 (packed).
    HRESULT GetFormatSupport(WAVEFORMATEX** formats, UINT* formatCount, LPWSTR** mimes,
                             UINT* mimeCount) override {
        // All four are needed because the two arrays and their counts are filled together.
        if (!formats || !formatCount || !mimes || !mimeCount) return E_INVALIDARG;
        _WAVEFORMATEX* wide = nullptr;
        HRESULT hr = sp()->GetFormatSupport(&wide, formatCount, mimes, mimeCount);
        *formats = nullptr;
        if (FAILED(hr)) return hr;
        // At least one record is allocated even for a count of 0, so null can only mean that
        // memory ran out. Three formats take 54 bytes here against 60 in the provider's array.
        auto* packed = static_cast<WAVEFORMATEX*>(
            CoTaskMemAlloc(std::max<UINT>(*formatCount, 1) * sizeof(WAVEFORMATEX)));
        // The caller sees a failure and will free nothing, so all that the provider allocated goes
        // here: the formats, each MIME string, then the array of strings.
        if (!packed) {
            CoTaskMemFree(wide);
            for (UINT i = 0; *mimes && i < *mimeCount; ++i)
                CoTaskMemFree((*mimes)[i]);
            CoTaskMemFree(*mimes);
            *mimes = nullptr;
            *formatCount = *mimeCount = 0;
            return E_OUTOFMEMORY;
        }
        for (UINT i = 0; i < *formatCount; ++i) {
            const _WAVEFORMATEX& w = wide[i];
            // The record sizes differ, so the array cannot be copied as one block; each element is
            // rebuilt from its fields.
            packed[i] =
                WAVEFORMATEX{w.wFormatTag,  w.nChannels,      w.nSamplesPerSec, w.nAvgBytesPerSec,
                             w.nBlockAlign, w.wBitsPerSample, w.cbSize};
        }
        // The provider's array ends here; the caller gets the packed one in its place, to be freed
        // with CoTaskMemFree. The MIME strings are passed on as the provider allocated them.
        CoTaskMemFree(wide);
        *formats = packed;
        return hr;
    }
    HRESULT SendOpaqueCommand(OPAQUECOMMAND* command) override {
        return sp()->SendOpaqueCommand(command);
    }

    HRESULT GetStorage(LPCWSTR name, IWMDMStorage** out) override {
        if (out) *out = nullptr;
        if (!device2_) return WMDM_E_NOTSUPPORTED;
        com::ComPtr<IMDSPStorage> storage;
        // A null out is handed on as null, so the provider's own failure code for it is what the
        // caller gets.
        HRESULT hr = device2_->GetStorage(name, out ? storage.put() : nullptr);
        // When out is null, storage stays empty, so this line returns in that case too and the
        // assignment below does not write through null.
        if (FAILED(hr) || !storage) return FAILED(hr) ? hr : E_FAIL;
        *out = wrapStorage(storage.get());
        return *out ? hr : E_OUTOFMEMORY;
    }
    HRESULT GetFormatSupport2(DWORD, WAVEFORMATEX**, UINT*, _VIDEOINFOHEADER**, UINT*,
                              _WMFILECAPABILITIES**, UINT*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetSpecifyPropertyPages(ISpecifyPropertyPages**, IUnknown***, ULONG*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT GetCanonicalName(LPWSTR name, UINT maxChars) override {
        // Answered from the record and not from the provider: it is the PnP name stored when the
        // device was listed.
        return copyText(record_.canonicalName, name, maxChars);
    }

    HRESULT GetProperty(LPCWSTR name, PROPVARIANT* value) override {
        if (!name || !value) return E_INVALIDARG;
        // Makes the value empty first, so a caller may clear it after a refusal.
        VariantInit(value);
        // The friendly name is the one property offered, and it is the same text that GetName
        // returns.
        if (std::u16string_view(name) != g_wszWMDMDeviceFriendlyName) return WMDM_E_NOTSUPPORTED;
        char16_t text[kMaxName] = {};
        HRESULT hr = sp()->GetName(text, kMaxName);
        if (FAILED(hr)) return hr;
        value->vt = VT_BSTR;
        // The string belongs to the value from here on, and the caller frees it by clearing the
        // value.
        value->bstrVal = SysAllocString(text);
        return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SetProperty(LPCWSTR, const PROPVARIANT*) override { return WMDM_E_NOTSUPPORTED; }
    HRESULT GetFormatCapability(WMDM_FORMATCODE, _WMDM_FORMAT_CAPABILITY*) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT DeviceIoControl(DWORD, BYTE*, DWORD, BYTE*, LPDWORD) override {
        return WMDM_E_NOTSUPPORTED;
    }
    HRESULT FindStorage(WMDM_FIND_SCOPE, LPCWSTR, IWMDMStorage** out) override {
        if (out) *out = nullptr;
        return WMDM_E_NOTSUPPORTED;
    }

  private:
    friend class com::SimpleUnknown<ProviderDevice, IWMDMDevice3, IWMDMDevice2, IWMDMDevice>;
    ~ProviderDevice() = default;
    // A borrowed pointer: record_ holds the reference for as long as this device lives.
    IMDSPDevice* sp() const { return record_.provided.get(); }

    // Must stay declared before device2_. Members are initialised in the order of declaration, and
    // device2_ is obtained from record_.provided.
    const DeviceRecord record_;
    // Null when the provider's device has no IMDSPDevice2; GetStorage then answers
    // WMDM_E_NOTSUPPORTED.
    const com::ComPtr<IMDSPDevice2> device2_;
};

}  // namespace

// Asks each provider for its devices and turns them into records, in the order of the registry and
// then of the provider. The list is made anew on each call.
std::vector<DeviceRecord> providerDevices() {
    std::vector<DeviceRecord> out;
    for (const auto& provider : currentProviders()) {
        com::ComPtr<IMDSPEnumDevice> devices;
        // A provider that cannot enumerate is skipped, so the devices of the others are still
        // listed.
        if (FAILED(provider->EnumDevices(devices.put())) || !devices) continue;
        for (;;) {
            // Declared inside the loop, so each round starts with an empty pointer and releases
            // the device of the round before.
            com::ComPtr<IMDSPDevice> device;
            ULONG fetched = 0;
            // Devices are fetched one at a time. Any failure, a count other than 1 or a missing
            // device ends this provider's list; what was found so far is kept.
            if (FAILED(devices->Next(1, device.put(), &fetched)) || fetched != 1 || !device) break;
            DeviceRecord r;
            r.transport = Transport::Provider;
            // A device without its PnP name cannot be told apart from another: not offered.
            auto device2 = com::ComPtr<IMDSPDevice2>::from(device.get());
            char16_t pnp[kMaxName] = {};
            // Goes on with the next device of the same provider, unlike the break above.
            if (!device2 || FAILED(device2->GetPnPName(pnp, kMaxName)) || !pnp[0]) continue;
            pnp[kMaxName - 1] = 0;
            r.canonicalName = pnp;
            // Name and manufacturer may come back empty; unlike a missing PnP name, that does not
            // keep the device off the list.
            r.name = textOf(device.get(), &IMDSPDevice::GetName);
            r.manufacturer = textOf(device.get(), &IMDSPDevice::GetManufacturer);
            // The record shares ownership of the provider's device, which is what
            // newProviderDevice later builds on.
            r.provided = device;
            out.push_back(std::move(r));
        }
    }
    return out;
}

IWMDMDevice3* newProviderDevice(const DeviceRecord& record) {
    // The new device keeps its own copy of the record, so the caller's may go away. Null means out
    // of memory.
    return new (std::nothrow) ProviderDevice(record);
}

}  // namespace talmo::mediadev::detail
