#include "event_sinks.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "desk/desk_api.h"
#include "device_client.h"
#include "shell_host.h"
#include "win/handle.h"
#include "win/window.h"

namespace {

using talmo::com::Variant;

// The argument at `i` as a 32-bit number or a text; false when it is neither.
bool asLong(const std::vector<Variant>& args, std::size_t i, LONG& out) {
    if (i >= args.size()) return false;
    // The control sends a status unsigned: a failure's code keeps its bits instead of
    // overflowing the conversion, which would drop the whole event.
    if (args[i].vt == VT_UI4 || args[i].vt == VT_UINT) {
        out = static_cast<LONG>(args[i].ulVal);
        return true;
    }
    VARIANT v;
    VariantInit(&v);
    if (FAILED(VariantChangeType(&v, &args[i], 0, VT_I4))) return false;
    out = v.lVal;
    return true;
}

bool asText(const std::vector<Variant>& args, std::size_t i, Variant& out) {
    if (i >= args.size()) return false;
    return SUCCEEDED(VariantChangeType(&out, &args[i], 0, VT_BSTR));
}

}  // namespace

// The posted form of an event fired on another thread (the window procedure owns it). It names
// the sink by kind: a sink deleted before the post arrives is simply not called.
struct PostedEvent {
    bool portable;
    DISPID id;
    std::vector<Variant> args;
};

// The reference-counted stand-in the control's connection point holds for a sink. A call from
// another thread is handed on under the lock that Detach takes, so the sink (and its client)
// cannot go while it posts; a call on the client's own thread is handed on outside it, since its
// handler may run long and only that thread drops the sink.
class CEventSink::Stand final : public IDispatch {
  public:
    Stand(CEventSink* sink, REFIID events) : m_pSink(sink), m_iid(events) {}
    Stand(const Stand&) = delete;
    Stand& operator=(const Stand&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
            IsEqualGUID(riid, m_iid)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_nRefs; }
    ULONG Release() override {
        const ULONG left = --m_nRefs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* argErr) override {
        std::unique_lock lock(m_mutex);
        CEventSink* sink = m_pSink;
        if (!sink) return S_OK;
        if (sink->OnOwnersThread()) lock.unlock();
        return sink->Invoke(id, riid, lcid, flags, params, result, excep, argErr);
    }
    void Detach() {
        std::lock_guard lock(m_mutex);
        m_pSink = nullptr;
    }

  private:
    ~Stand() = default;
    std::atomic<ULONG> m_nRefs{1};
    std::mutex m_mutex;
    CEventSink* m_pSink;
    IID m_iid;
};

CEventSink::CEventSink(CDeviceClient* owner, REFIID events)
    : m_pOwner(owner), m_iid(events), m_pStand(new Stand(this, events)) {}

CEventSink::~CEventSink() {
    m_pStand->Detach();
    m_pStand->Release();
}

void CEventSink::Detach() {
    m_pStand->Detach();
}

bool CEventSink::OnOwnersThread() const {
    return m_pOwner && GetCurrentThreadId() == m_pOwner->m_owner;
}

IDispatch* CEventSink::Advised() {
    return m_pStand;
}

HRESULT CEventSink::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
        IsEqualGUID(riid, m_iid)) {
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                           UINT*) {
    if (!m_pOwner) return S_OK;
    // The arguments arrive last first.
    std::vector<Variant> args;
    if (params && params->rgvarg)
        for (UINT i = params->cArgs; i-- > 0;)
            args.emplace_back(params->rgvarg[i]);
    if (GetCurrentThreadId() != m_pOwner->m_owner) {
        auto* posted = new PostedEvent{isPortable(), id, std::move(args)};
        if (!PostMessageW(m_pOwner->m_hWnd, kPostedEvent, 0, reinterpret_cast<LPARAM>(posted)))
            delete posted;
        return S_OK;
    }
    dispatch(id, args);
    return S_OK;
}

void CEventSink::dispatch(DISPID id, const std::vector<Variant>& args) {
    if (!m_pOwner) return;
    std::optional<shellhost::WaitCursor> wait;
    if (waits(id)) wait.emplace();
    try {
        call(id, args);
    } catch (...) {
        // A handler's failure is never the control's business; the cursor still ends.
    }
}

void CEventSink::deliverPosted(CEventSink* content, CEventSink* portable, LPARAM lParam) {
    std::unique_ptr<PostedEvent> posted(reinterpret_cast<PostedEvent*>(lParam));
    if (!posted) return;
    if (CEventSink* sink = posted->portable ? portable : content)
        sink->dispatch(posted->id, posted->args);
}

CContentUtilsEventSink::CContentUtilsEventSink(CDeviceClient* owner)
    : CEventSink(owner, DIID__IPCContentUtilsEvents6_CE001) {}

bool CContentUtilsEventSink::call(DISPID id, const std::vector<Variant>& args) {
    IContentUtilsEventHandler& h = *m_pOwner;
    LONG a = 0, b = 0;
    Variant text;
    switch (id) {
        case 1:
        case 3:
            if (args.size() != 3 || !asLong(args, 0, a) || !asText(args, 1, text) ||
                !asLong(args, 2, b))
                return false;
            id == 1 ? h.onLocalCrawlStatus(a, text.bstrVal, b)
                    : h.onPortableCrawlStatus(a, text.bstrVal, b);
            return true;
        case 2:
            h.onLocalCrawlDone();
            return true;
        case 4:
            h.onPortableCrawlDone();
            return true;
        case 5:
        case 6:
            if (args.size() != 3 || !asLong(args, 0, a) || !asLong(args, 1, b) ||
                !asText(args, 2, text))
                return false;
            id == 5 ? h.onContentChanged(a, b, text.bstrVal)
                    : h.interProcessSongIDs(a, b, text.bstrVal);
            return true;
        default:
            return false;
    }
}

CPortableEventSink::CPortableEventSink(CDeviceClient* owner)
    : CEventSink(owner, DIID__IPCPortableEvents6_CE001) {}

bool CPortableEventSink::call(DISPID id, const std::vector<Variant>& args) {
    IPortableEventHandler& h = *m_pOwner;
    // Every portable event but the transfer progress carries longs only.
    static constexpr std::size_t counts[] = {0, 3, 2, 8, 4, 3, 3, 3, 4, 3};
    if (id < 1 || id > 9 || args.size() != counts[id]) return false;
    LONG n[8] = {};
    Variant source, destination;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (id == 3 && (i == 2 || i == 3)) {
            if (!asText(args, i, i == 2 ? source : destination)) return false;
        } else if (!asLong(args, i, n[i])) {
            return false;
        }
    }
    switch (id) {
        case 1:
            h.onConnect(n[0], n[1], n[2]);
            break;
        case 2:
            h.onDisconnect(n[0], n[1]);
            break;
        case 3:
            h.onTransferFileProgress(n[0], n[1], source.bstrVal, destination.bstrVal, n[4], n[5],
                                     n[6], n[7]);
            break;
        case 4:
            h.onTransChange_PlayRecord(n[0], n[1], n[2], n[3]);
            break;
        case 5:
            h.onTransChange_RepeatState(n[0], n[1], n[2]);
            break;
        case 6:
            h.onTransChange_MuteState(n[0], n[1], n[2]);
            break;
        case 7:
            h.onTransChange_VolumeLevel(n[0], n[1], n[2]);
            break;
        case 8:
            h.onTransChange_TrackTime(n[0], n[1], n[2], n[3]);
            break;
        default:
            h.onTransChange_PlaylistIndex(n[0], n[1], n[2]);
            break;
    }
    return true;
}
