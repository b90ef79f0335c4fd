/*
 * Turns the content manager's events into calls on the owner's callback. The constructor registers
 * one handler per event id on a dispatch sink; advise connects that sink to a manager and unadvise
 * disconnects it. Each handler enters the shared CallGate and calls the owner only if the gate
 * still hands one out. The gate's mutex guards both the owner pointer and the list of threads
 * inside a call, so close can shut out new calls and wait for running ones.
 */
#include "content_events.h"

#include "content_manager_api.h"

namespace talmo::desk {

namespace {

// A text argument as the event carried it: null stays null.
com::Bstr text(com::DispatchArgs& a, UINT i) {
    const VARIANT& v = a[i];
    if (v.vt == VT_BSTR) return com::Bstr(v.bstrVal);
    return com::Bstr(a.toString(i));
}

// One event call through the gate.
class GateEntry {
  public:
    explicit GateEntry(ContentMgrEventSink::CallGate& gate) : gate_(gate), owner_(gate.enter()) {}
    ~GateEntry() {
        // Only an entry that got an owner was recorded, so only that one is taken back.
        if (owner_) gate_.leave();
    }
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    IContentMgrEventCallback* owner() const { return owner_; }

  private:
    ContentMgrEventSink::CallGate& gate_;
    IContentMgrEventCallback* owner_;
};

}  // namespace

// Reading the owner and recording the thread happen under one lock: close either finds this call
// in the list or this call finds null.
IContentMgrEventCallback* ContentMgrEventSink::CallGate::enter() {
    std::lock_guard lock(mutex_);
    if (owner_) inFlight_.push_back(std::this_thread::get_id());
    return owner_;
}

void ContentMgrEventSink::CallGate::leave() {
    std::lock_guard lock(mutex_);
    // One entry goes per call, so nested events on one thread stay counted: {A, A} becomes {A}.
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it)
        if (*it == std::this_thread::get_id()) {
            inFlight_.erase(it);
            break;
        }
    idle_.notify_all();
}

void ContentMgrEventSink::CallGate::close() {
    std::unique_lock lock(mutex_);
    // Cleared before the wait, so the list can only shrink meanwhile; waiting releases the mutex
    // for leave to lock.
    owner_ = nullptr;
    // A call on this very thread (the owner closing from inside an event) cannot be waited for.
    idle_.wait(lock, [&] {
        for (const std::thread::id& id : inFlight_)
            if (id != std::this_thread::get_id()) return false;
        return true;
    });
}

ContentMgrEventSink::ContentMgrEventSink(IContentMgrEventCallback& owner)
    : gate_(std::make_shared<CallGate>(&owner)) {
    sink_ = com::DispatchSink::create(DIID__IPCContentMgrEvents6_CE001);
    // Handlers hold the gate itself, not this object, so one that runs after destruction still
    // finds a valid gate and gets null from it.
    const std::shared_ptr<CallGate> g = gate_;
    sink_->on(DISPID_localDiskCrawlStatus, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->localDiskCrawlStatus(a.toLong(0), text(a, 1), a.toLong(2));
        return S_OK;
    });
    sink_->on(DISPID_localDiskCrawlDone, [g](com::DispatchArgs&) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner()) o->localDiskCrawlDone();
        return S_OK;
    });
    sink_->on(DISPID_portableDiskCrawlStatus, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->portableDiskCrawlStatus(a.toLong(0), text(a, 1), a.toLong(2));
        return S_OK;
    });
    sink_->on(DISPID_portableDiskCrawlDone, [g](com::DispatchArgs&) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner()) o->portableDiskCrawlDone();
        return S_OK;
    });
    sink_->on(DISPID_contentChanged, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->contentChanged(a.toLong(0), a.toLong(1), text(a, 2));
        return S_OK;
    });
    sink_->on(DISPID_interProcessSongIDs, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->interProcessSongIDs(a.toLong(0), a.toLong(1), text(a, 2));
        return S_OK;
    });
    // The second value is read as 64 bits because a LONG would lose its upper half.
    sink_->on(DISPID_cmOperationProgressStatus, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->operationProgressStatus(a.toLong(0), a.value(1).toInt64());
        return S_OK;
    });
    sink_->on(DISPID_cmMtpCommandStatus, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->mtpCommandStatus(a.toLong(0));
        return S_OK;
    });
    sink_->on(DISPID_cmPortableDeleteStatus, [g](com::DispatchArgs& a) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner())
            o->portableDeleteStatus(text(a, 0), a.toLong(1));
        return S_OK;
    });
    sink_->on(DISPID_cmTransferFileDone, [g](com::DispatchArgs&) {
        if (GateEntry e(*g); IContentMgrEventCallback* o = e.owner()) o->transferFileDone();
        return S_OK;
    });
}

ContentMgrEventSink::~ContentMgrEventSink() {
    // Disconnecting comes first; closing then waits for the calls already under way.
    unadvise();
    gate_->close();
}

HRESULT ContentMgrEventSink::advise(IUnknown* contentManager) {
    unadvise();
    if (!contentManager || !sink_) return E_POINTER;
    const HRESULT hr =
        com::adviseSink(contentManager, sink_.get(), DIID__IPCContentMgrEvents6_CE001, &cookie_);
    // Set only on success, since unadvise takes a non-null source as proof that the cookie is
    // valid.
    if (SUCCEEDED(hr)) source_ = contentManager;
    return hr;
}

void ContentMgrEventSink::unadvise() {
    if (!source_) return;
    com::unadviseSink(source_.get(), DIID__IPCContentMgrEvents6_CE001, cookie_);
    source_ = nullptr;
    cookie_ = 0;
}

}  // namespace talmo::desk
