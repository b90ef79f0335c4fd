// The server framework: modules, IDispatch by table, connection points, event sinks.
#include <algorithm>
#include <map>
#include <mutex>

#include "win/comserver.h"
#include "win/utf.h"

namespace talmo::com {

// ---- Module -------------------------------------------------------------------------------------

namespace detail {
void lockModule(ModuleBase* module) noexcept {
    if (module) module->lock();
}
void unlockModule(ModuleBase* module) noexcept {
    if (module) module->unlock();
}
}  // namespace detail

namespace {
std::u16string doubledQuotes(std::u16string_view s) {
    std::u16string r;
    for (char16_t c : s) {
        r += c;
        if (c == u'\'') r += c;
    }
    return r;
}
}  // namespace

struct ModuleBase::State {
    std::span<const ClassEntry> classes;
    const void* anchor;
    std::atomic<LONG> locks{0};
    std::mutex mutex;
    std::vector<std::pair<std::u16string, std::u16string>> replacements;
};

ModuleBase::ModuleBase(std::span<const ClassEntry> classes, const void* anchor)
    : state_(new State) {
    state_->classes = classes;
    state_->anchor = anchor;
}

ModuleBase::~ModuleBase() {
    delete state_;
}

LONG ModuleBase::lock() noexcept {
    return ++state_->locks;
}
LONG ModuleBase::unlock() noexcept {
    return --state_->locks;
}
LONG ModuleBase::lockCount() const noexcept {
    return state_->locks.load();
}

HRESULT ModuleBase::getClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const ClassEntry& e : state_->classes)
        if (e.clsid && e.getClassObject && IsEqualGUID(*e.clsid, clsid))
            return e.getClassObject(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ModuleBase::canUnloadNow() const noexcept {
    return state_->locks.load() == 0 ? S_OK : S_FALSE;
}

HRESULT ModuleBase::updateRegistry(std::u16string_view script, bool registering) {
    RegistryScript rs;
    std::u16string path = modulePath();
    rs.addReplacement(u"MODULE", doubledQuotes(path));
    rs.addReplacement(u"MODULE_RAW", path);
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        for (const auto& [n, v] : state_->replacements)
            rs.addReplacement(n, v);
    }
    return registering ? rs.registerText(script) : rs.unregisterText(script);
}

HRESULT ModuleBase::registerServer() {
    for (const ClassEntry& e : state_->classes) {
        if (e.registryScript.empty()) continue;
        HRESULT hr = updateRegistry(e.registryScript, true);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ModuleBase::unregisterServer() {
    HRESULT result = S_OK;
    for (auto it = state_->classes.rbegin(); it != state_->classes.rend(); ++it) {
        if (it->registryScript.empty()) continue;
        HRESULT hr = updateRegistry(it->registryScript, false);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

void ModuleBase::addReplacement(std::u16string_view name, std::u16string_view value) {
    std::lock_guard<std::mutex> l(state_->mutex);
    for (auto& [n, v] : state_->replacements)
        if (equalNoCase(n, name)) {
            v = value;
            return;
        }
    state_->replacements.emplace_back(name, value);
}

HMODULE ModuleBase::handle() const noexcept {
    return moduleHandleOf(state_->anchor);
}

std::string ModuleBase::nativePath() const {
    return modulePathOf(state_->anchor);
}

std::u16string ModuleBase::modulePath() const {
    return windowsPath(nativePath());
}

std::u16string ModuleBase::moduleFolder() const {
    std::u16string p = modulePath();
    std::size_t slash = p.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash + 1);
}

HRESULT ModuleBase::runInstallScript(BOOL install, LPCWSTR cmdLine, LPCWSTR scriptName) {
    if (!cmdLine || !scriptName) return E_INVALIDARG;
    std::u16string module = modulePath();
    std::u16string folder = moduleFolder();
    if (module.empty() || folder.empty()) return E_INVALIDARG;
    std::u16string_view cmd = inText(cmdLine);
    std::size_t semi = cmd.find(u';');
    if (semi == std::u16string_view::npos) return E_FAIL;
    std::u16string_view company = cmd.substr(0, semi), product = cmd.substr(semi + 1);
    if (company.size() > 259 || product.size() > 259) return E_INVALIDARG;
    std::u16string script = folder + std::u16string(inText(scriptName));

    // The registrar needs COM; undo only the initialisation made here, and report a missing
    // registrar as the failure it is (nothing was registered).
    HRESULT init = CoInitialize(nullptr);
    HRESULT hr;
    {
        ComPtr<IRegistrar> registrar;
        hr = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_ALL, IID_IRegistrar,
                              registrar.putVoid());
        if (SUCCEEDED(hr) && !registrar) hr = E_NOINTERFACE;
        if (SUCCEEDED(hr)) {
            registrar->AddReplacement(u"module", doubledQuotes(module).c_str());
            registrar->AddReplacement(u"company", doubledQuotes(company).c_str());
            registrar->AddReplacement(u"product", doubledQuotes(product).c_str());
            registrar->AddReplacement(u"folder", doubledQuotes(folder).c_str());
            hr = install ? registrar->FileRegister(script.c_str())
                         : registrar->FileUnregister(script.c_str());
        }
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}

// ---- IDispatch by table ------------------------------------------------------------------------

namespace detail {

namespace {
bool isArgumentError(HRESULT hr) {
    return hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_TYPEMISMATCH ||
           hr == DISP_E_PARAMNOTOPTIONAL || hr == DISP_E_PARAMNOTFOUND ||
           hr == DISP_E_NONAMEDARGS || hr == DISP_E_OVERFLOW || hr == DISP_E_BADVARTYPE;
}
}  // namespace

HRESULT dispatchInvoke(IDispatch* self, std::span<const DispatchEntry> table, DISPID id,
                       REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr) {
    if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    if ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    const DispatchEntry* entry = nullptr;
    for (const DispatchEntry& e : table) {
        if (e.id != id) continue;
        bool match = put ? (e.kind & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0
                         : (e.kind & flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0;
        if (match) {
            entry = &e;
            break;
        }
    }
    if (!entry) return DISP_E_MEMBERNOTFOUND;

    InvokeContext c{};
    c.flags = entry->kind;
    c.params = params;
    c.result = put ? nullptr : result;
    c.argErr = argErr;
    UINT named = params->cNamedArgs;
    UINT positional = params->cArgs - named;
    int putIndex = -1;
    for (UINT k = 0; k < named; ++k) {
        DISPID n = params->rgdispidNamedArgs[k];
        if (n == DISPID_THIS) continue;
        if (n == DISPID_PROPERTYPUT && put) {
            putIndex = static_cast<int>(k);
            continue;
        }
        if (argErr) *argErr = k;
        return DISP_E_NONAMEDARGS;
    }
    UINT total = positional + (putIndex >= 0 ? 1 : 0);
    if (total > 32) return DISP_E_BADPARAMCOUNT;
    for (UINT i = 0; i < positional; ++i) {
        c.index[i] = params->cArgs - 1 - i;
        c.args[i] = &params->rgvarg[c.index[i]];
    }
    if (putIndex >= 0) {
        c.index[positional] = static_cast<UINT>(putIndex);
        c.args[positional] = &params->rgvarg[putIndex];
    }
    c.count = total;
    if (c.result) VariantClear(c.result);
    HRESULT hr = comBoundary([&] { return entry->invoke(self, c); });
    if (FAILED(hr) && excep && (c.called || !isArgumentError(hr))) {
        *excep = EXCEPINFO{};
        excep->scode = hr;
        ErrorDetails d;
        if (takeErrorInfo(&d)) {
            excep->bstrSource =
                SysAllocStringLen(d.source.data(), static_cast<UINT>(d.source.size()));
            excep->bstrDescription =
                SysAllocStringLen(d.description.data(), static_cast<UINT>(d.description.size()));
            if (!d.helpFile.empty())
                excep->bstrHelpFile =
                    SysAllocStringLen(d.helpFile.data(), static_cast<UINT>(d.helpFile.size()));
            excep->dwHelpContext = d.helpContext;
        }
        return DISP_E_EXCEPTION;
    }
    return hr;
}

HRESULT dispatchIdsOfNames(std::span<const DispatchEntry> table, LPOLESTR* names, UINT count,
                           DISPID* ids) {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    std::u16string_view want = inText(names[0]);
    for (const DispatchEntry& e : table)
        if (e.name && equalNoCase(e.name, want)) {
            ids[0] = e.id;
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    return DISP_E_UNKNOWNNAME;
}

}  // namespace detail

// ---- Connection points -------------------------------------------------------------------------

namespace {

class EnumConnectionsObject : public ObjectRoot<EnumConnectionsObject>, public IEnumConnections {
  public:
    using Interfaces = talmo::com::Interfaces<IEnumConnections>;
    std::vector<std::pair<ComPtr<IUnknown>, DWORD>> items;
    std::size_t pos = 0;

    HRESULT Next(ULONG n, LPCONNECTDATA out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        auto l = lockObject();
        ULONG got = 0;
        for (; got < n && pos < items.size(); ++got, ++pos) {
            out[got].pUnk = items[pos].first.get();
            if (out[got].pUnk) out[got].pUnk->AddRef();
            out[got].dwCookie = items[pos].second;
        }
        if (fetched) *fetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG n) override {
        auto l = lockObject();
        pos = std::min(items.size(), pos + n);
        return pos < items.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        auto l = lockObject();
        pos = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnections** out) override {
        if (!out) return E_POINTER;
        ComPtr<Object<EnumConnectionsObject>> c;
        HRESULT hr = createObject<EnumConnectionsObject>(c);
        if (FAILED(hr)) return hr;
        auto l = lockObject();
        c->items = items;
        c->pos = pos;
        *out = static_cast<IEnumConnections*>(c.detach());
        return S_OK;
    }
};

class EnumPointsObject : public ObjectRoot<EnumPointsObject>, public IEnumConnectionPoints {
  public:
    using Interfaces = talmo::com::Interfaces<IEnumConnectionPoints>;
    std::vector<ComPtr<IConnectionPoint>> items;
    std::size_t pos = 0;

    HRESULT Next(ULONG n, IConnectionPoint** out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        auto l = lockObject();
        ULONG got = 0;
        for (; got < n && pos < items.size(); ++got, ++pos)
            items[pos].copyTo(&out[got]);
        if (fetched) *fetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG n) override {
        auto l = lockObject();
        pos = std::min(items.size(), pos + n);
        return pos < items.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        auto l = lockObject();
        pos = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnectionPoints** out) override {
        if (!out) return E_POINTER;
        ComPtr<Object<EnumPointsObject>> c;
        HRESULT hr = createObject<EnumPointsObject>(c);
        if (FAILED(hr)) return hr;
        auto l = lockObject();
        c->items = items;
        c->pos = pos;
        *out = static_cast<IEnumConnectionPoints*>(c.detach());
        return S_OK;
    }
};

}  // namespace

ConnectionPointContainerImpl::ConnectionPointContainerImpl() = default;
ConnectionPointContainerImpl::~ConnectionPointContainerImpl() = default;

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    ComPtr<Object<EnumPointsObject>> e;
    HRESULT hr = createObject<EnumPointsObject>(e);
    if (FAILED(hr)) return hr;
    for (ConnectionPoint* p : points_)
        e->items.emplace_back(static_cast<IConnectionPoint*>(p));
    *ppEnum = static_cast<IEnumConnectionPoints*>(e.detach());
    return S_OK;
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (ConnectionPoint* p : points_)
        if (IsEqualGUID(p->iid(), riid)) {
            p->AddRef();
            *ppCP = p;
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

ConnectionPoint::ConnectionPoint(ConnectionPointContainerImpl& container, REFIID iid)
    : container_(container), iid_(iid) {
    container_.points_.push_back(this);
}

ConnectionPoint::~ConnectionPoint() {
    auto& v = container_.points_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    for (void* s : slots_)
        if (s) static_cast<IUnknown*>(s)->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() {
    return container_.AddRef();
}

ULONG ConnectionPoint::Release() {
    return container_.Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    container_.AddRef();
    *ppCPC = &container_;
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    void* itf = nullptr;
    if (FAILED(sink->QueryInterface(iid_, &itf)) || !itf) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> l(mutex_);
    auto free = std::find(slots_.begin(), slots_.end(), nullptr);
    if (free == slots_.end()) free = slots_.insert(slots_.end(), nullptr);
    *free = itf;
    *cookie = static_cast<DWORD>(free - slots_.begin()) + 1;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    void* sink = nullptr;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1])
            return CONNECT_E_NOCONNECTION;
        sink = std::exchange(slots_[cookie - 1], nullptr);
    }
    static_cast<IUnknown*>(sink)->Release();  // outside the lock: the sink may call back
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    ComPtr<Object<EnumConnectionsObject>> e;
    HRESULT hr = createObject<EnumConnectionsObject>(e);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i])
                e->items.emplace_back(static_cast<IUnknown*>(slots_[i]), static_cast<DWORD>(i + 1));
    }
    *ppEnum = static_cast<IEnumConnections*>(e.detach());
    return S_OK;
}

std::size_t ConnectionPoint::connectionCount() const {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](void* p) { return p != nullptr; }));
}

bool ConnectionPoint::nextSink(std::size_t& slot, ComPtr<IUnknown>& sink) const {
    std::lock_guard<std::mutex> l(mutex_);
    while (slot < slots_.size() && !slots_[slot])
        ++slot;
    if (slot >= slots_.size()) {
        sink.reset();
        return false;
    }
    sink = static_cast<IUnknown*>(slots_[slot]);  // AddRef while the lock keeps it alive
    ++slot;
    return true;
}

void ConnectionPoint::fireInvoke(DISPID id, DISPPARAMS* params) const {
    forEach<IDispatch>([&](IDispatch* sink) {
        VARIANT result;
        VariantInit(&result);
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, &result, nullptr,
                     nullptr);
        VariantClear(&result);
    });
}

// ---- Event sinks -------------------------------------------------------------------------------

DispatchArgs::DispatchArgs(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result)
    : id_(id),
      flags_(flags),
      params_(params),
      result_(result),
      positional_(params ? params->cArgs - params->cNamedArgs : 0) {}

VARIANT& DispatchArgs::operator[](UINT i) const {
    if (i >= positional_) throw ComError(DISP_E_BADPARAMCOUNT);
    VARIANT& v = params_->rgvarg[params_->cArgs - 1 - i];
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
    return v;
}

const VARIANT* DispatchArgs::thisArgument() const noexcept {
    if (!params_) return nullptr;
    for (UINT k = 0; k < params_->cNamedArgs; ++k)
        if (params_->rgdispidNamedArgs[k] == DISPID_THIS) return &params_->rgvarg[k];
    return nullptr;
}

Variant DispatchArgs::value(UINT i) const {
    return Variant((*this)[i]);
}

struct DispatchSink::State {
    IID iid;
    std::atomic<ULONG> refs{0};
    std::mutex mutex;
    std::map<DISPID, Handler> handlers;
    ComPtr<IUnknown> source;
    DWORD cookie = 0;
};

DispatchSink::DispatchSink(REFIID eventIid) : state_(std::make_unique<State>()) {
    state_->iid = eventIid;
}

DispatchSink::~DispatchSink() = default;

ComPtr<DispatchSink> DispatchSink::create(REFIID eventIid) {
    return ComPtr<DispatchSink>(new DispatchSink(eventIid));
}

void DispatchSink::on(DISPID id, Handler handler) {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->handlers[id] = std::move(handler);
}

HRESULT DispatchSink::advise(IUnknown* source) {
    HRESULT hr = unadvise();
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    hr = adviseSink(source, static_cast<IDispatch*>(this), state_->iid, &cookie);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->source = source;
    state_->cookie = cookie;
    return S_OK;
}

HRESULT DispatchSink::unadvise() {
    ComPtr<IUnknown> source;
    DWORD cookie;
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        source = std::move(state_->source);
        cookie = std::exchange(state_->cookie, 0);
    }
    if (!source) return S_OK;
    return unadviseSink(source, state_->iid, cookie);
}

DWORD DispatchSink::cookie() const noexcept {
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->cookie;
}

HRESULT DispatchSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
        IsEqualGUID(riid, state_->iid)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG DispatchSink::AddRef() {
    return ++state_->refs;
}

ULONG DispatchSink::Release() {
    ULONG r = --state_->refs;
    if (r == 0) delete this;
    return r;
}

HRESULT DispatchSink::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT DispatchSink::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT DispatchSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}

HRESULT DispatchSink::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO*, UINT*) {
    Handler h;
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        auto it = state_->handlers.find(id);
        if (it == state_->handlers.end()) return S_OK;
        h = it->second;
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    DispatchArgs args(id, flags, params ? params : &none, result);
    return comBoundary([&] { return h(args); });
}

HRESULT adviseSink(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie) {
    if (!source || !sink || !cookie) return E_POINTER;
    *cookie = 0;
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(iid, point.put());
    if (FAILED(hr)) return hr;
    return point->Advise(sink, cookie);
}

HRESULT unadviseSink(IUnknown* source, REFIID iid, DWORD cookie) {
    if (!source) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(iid, point.put());
    if (FAILED(hr)) return hr;
    return point->Unadvise(cookie);
}

}  // namespace talmo::com
