// The COM runtime: per-thread initialisation, class objects, creation through the registry with
// modules loaded only from inside the installation, ProgIDs, marshalling between threads and
// memory streams. Servers are loaded and unloaded through the module layer (openModule,
// closeModule); the Linux loader is only asked here which module holds an address.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_internal.h"
#include "win/comserver.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::com {
namespace {

// ---- Per-thread initialisation ----------------------------------------------------------------

thread_local int t_initCount = 0;

// ---- Class objects registered by the process --------------------------------------------------

struct RegisteredClass {
    DWORD cookie;
    CLSID clsid;
    ComPtr<IUnknown> object;
};
std::mutex g_classesMutex;
std::vector<RegisteredClass> g_classes;
DWORD g_nextCookie = 1;

// ---- Loaded modules ---------------------------------------------------------------------------

struct LoadedModule {
    std::string path;
    void* handle = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
    int busy = 0;  // calls into the module in progress
};
std::mutex g_modulesMutex;
std::list<LoadedModule> g_modules;

thread_local std::string t_loadError;

// ---- Registry reads ---------------------------------------------------------------------------

bool readRegText(HKEY root, const std::u16string& path, const char16_t* name, std::u16string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string buf(size / sizeof(char16_t) + 1, u'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(char16_t));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &got) == ERROR_SUCCESS) {
            buf.resize(std::min<std::size_t>(got / sizeof(char16_t), buf.size()));
            while (!buf.empty() && buf.back() == u'\0')
                buf.pop_back();
            *out = std::move(buf);
            ok = true;
        }
    }
    RegCloseKey(key);
    return ok;
}

std::u16string clsidKey(REFCLSID clsid) {
    return u"CLSID\\" + guidToString(clsid);
}

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return {};
    return buf;
}

HRESULT resolveModule(std::u16string_view name, std::string* out, std::string* error) {
    auto fail = [&](HRESULT hr, const std::string& why) {
        if (error) *error = why;
        return hr;
    };
    while (!name.empty() && (name.front() == u' ' || name.front() == u'"'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == u' ' || name.back() == u'"'))
        name.remove_suffix(1);
    if (name.empty()) return fail(CO_E_DLLNOTFOUND, "empty module name");
    if (installationRoot().empty())
        return fail(E_ACCESSDENIED,
                    "no installation root (the program is not in a bin folder and TALMO_HOME "
                    "is unset)");
    // One rule for every module the system loads: the file layer's.
    auto path = talmo::fs::resolveModulePath(name);
    if (!path) {
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            // Named as the user knows the file: a registered path in the Windows form is told in
            // this computer's form.
            std::string shown = nativePath(name);
            if (shown.empty()) shown = toUtf8(name);
            return fail(E_ACCESSDENIED,
                        "module outside the installation " + installationRoot() + ": " + shown);
        }
        return fail(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "no module " + toUtf8(name));
    }
    *out = *path;
    return S_OK;
}

// Loads (or finds) a module and marks it busy; release with doneWith().
HRESULT acquireModule(const std::string& path, LoadedModule** out) {
    std::lock_guard<std::mutex> lock(g_modulesMutex);
    for (LoadedModule& m : g_modules)
        if (m.path == path) {
            ++m.busy;
            *out = &m;
            return S_OK;
        }
    dlerror();
    // Through the module layer, whose close takes a server's window classes with its code.
    void* h = talmo::fs::openModule(path);
    if (!h) {
        const char* e = dlerror();
        t_loadError = e ? e : ("cannot load " + path);
        return CO_E_ERRORINDLL;
    }
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(h, "DllGetClassObject"));
    if (!get) {
        t_loadError = path + " does not export DllGetClassObject";
        talmo::fs::closeModule(h);
        return CO_E_ERRORINDLL;
    }
    LoadedModule& m = g_modules.emplace_back();
    m.path = path;
    m.handle = h;
    m.getClassObject = get;
    m.canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"));
    m.busy = 1;
    *out = &m;
    return S_OK;
}

void doneWith(LoadedModule* m) {
    std::lock_guard<std::mutex> lock(g_modulesMutex);
    --m->busy;
}

HRESULT classObjectFromRegistry(REFCLSID clsid, REFIID riid, void** ppv) {
    std::u16string server;
    if (!readRegText(HKEY_CLASSES_ROOT, clsidKey(clsid) + u"\\InprocServer32", u"", &server) ||
        server.empty())
        return REGDB_E_CLASSNOTREG;
    std::string path, why;
    HRESULT hr = resolveModule(server, &path, &why);
    if (FAILED(hr)) {
        // The reason ("no installation root", "module outside the installation") goes to the
        // caller's error info too: a bare 0x80070005 tells a user nothing.
        t_loadError = why;
        return setErrorInfo(hr, toUtf16(why));
    }
    LoadedModule* m = nullptr;
    hr = acquireModule(path, &m);
    if (FAILED(hr)) return setErrorInfo(hr, toUtf16(t_loadError));
    hr = m->getClassObject(clsid, riid, ppv);
    doneWith(m);
    return hr;
}

// ---- Memory streams and marshalling -------------------------------------------------------------

struct IMarshalledInterface : IUnknown {
    virtual IUnknown* marshalled() = 0;

  protected:
    ~IMarshalledInterface() = default;
};
TALMO_DECLARE_IID(IMarshalledInterface, "{5A0B6E61-3C7E-4F0E-9D4B-7A51C2E0F101}")

class MemoryStream : public ObjectRoot<MemoryStream>, public IStream, public IMarshalledInterface {
  public:
    using Interfaces = talmo::com::Interfaces<IStream, ISequentialStream, IMarshalledInterface>;

    void init(const void* data, std::size_t size, IUnknown* held) {
        if (data && size)
            bytes_.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
        held_ = held;
    }

    IUnknown* marshalled() override { return held_.get(); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        auto l = lockObject();
        std::size_t n = pos_ < bytes_.size() ? std::min<std::size_t>(cb, bytes_.size() - pos_) : 0;
        if (n) std::memcpy(pv, bytes_.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        auto l = lockObject();
        if (pos_ + cb > bytes_.size()) bytes_.resize(pos_ + cb);
        if (cb) std::memcpy(bytes_.data() + pos_, pv, cb);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        auto l = lockObject();
        long long base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<long long>(pos_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<long long>(bytes_.size());
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        long long p = base + move.QuadPart;
        if (p < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<std::size_t>(p);
        if (newPos) newPos->QuadPart = pos_;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (size.QuadPart > (1ull << 40)) return STG_E_MEDIUMFULL;
        auto l = lockObject();
        bytes_.resize(static_cast<std::size_t>(size.QuadPart));
        return S_OK;
    }
    HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override {
        if (!to) return STG_E_INVALIDPOINTER;
        std::vector<char> chunk;
        {
            auto l = lockObject();
            std::size_t n = pos_ < bytes_.size() ? static_cast<std::size_t>(std::min<ULONGLONG>(
                                                       cb.QuadPart, bytes_.size() - pos_))
                                                 : 0;
            chunk.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
            pos_ += n;
        }
        ULONG w = 0;
        HRESULT hr =
            chunk.empty() ? S_OK : to->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &w);
        if (read) read->QuadPart = chunk.size();
        if (written) written->QuadPart = w;
        return hr;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* s, DWORD) override {
        if (!s) return STG_E_INVALIDPOINTER;
        auto l = lockObject();
        std::memset(s, 0, sizeof *s);
        s->type = STGTY_STREAM;
        s->cbSize.QuadPart = bytes_.size();
        s->grfMode = STGM_READWRITE;
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        ComPtr<Object<MemoryStream>> c;
        HRESULT hr = createObject<MemoryStream>(c);
        if (FAILED(hr)) return hr;
        {
            auto l = lockObject();
            c->init(bytes_.data(), bytes_.size(), nullptr);
            c->pos_ = pos_;
        }
        *out = static_cast<IStream*>(c.detach());
        return S_OK;
    }

  private:
    std::vector<char> bytes_;
    std::size_t pos_ = 0;
    ComPtr<IUnknown> held_;
};

}  // namespace

IStream* createMemoryStream(const void* data, std::size_t size) {
    ComPtr<Object<MemoryStream>> s;
    if (FAILED(createObject<MemoryStream>(s))) return nullptr;
    s->init(data, size, nullptr);
    return static_cast<IStream*>(s.detach());
}

// ---- Installation and modules
// --------------------------------------------------------------------

std::string installationRoot() {
    return talmo::fs::installRoot();
}

std::string resolveModulePath(std::u16string_view name, std::string* error) {
    std::string path;
    if (FAILED(resolveModule(name, &path, error))) return {};
    return path;
}

std::string lastLoadError() {
    return t_loadError;
}

HMODULE moduleHandleOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return nullptr;
    void* h = dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
    if (!h) h = dlopen(nullptr, RTLD_LAZY);  // the program itself
    if (h) dlclose(h);                       // it stays loaded: the address is inside it
    return reinterpret_cast<HMODULE>(h);
}

std::string modulePathOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    std::string c = canonical(info.dli_fname);
    if (!c.empty()) return c;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::u16string windowsPath(std::string_view native) {
    if (native.empty() || native[0] != '/') {
        std::u16string r = toUtf16(native);
        std::replace(r.begin(), r.end(), u'/', u'\\');
        return r;
    }
    return talmo::fs::toWindows(native).value_or(std::u16string());
}

std::string nativePath(std::u16string_view path) {
    bool drive = path.size() >= 2 && path[1] == u':';
    if (!drive && !(path.size() >= 1 && path[0] == u'\\')) return toUtf8(path);
    return talmo::fs::toNative(path).value_or(std::string());
}

}  // namespace talmo::com

using namespace talmo::com;

extern "C" {

HRESULT CoInitializeEx(LPVOID, DWORD) {
    return t_initCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    if (t_initCount <= 0) return;
    if (--t_initCount == 0) detail::releaseThreadErrorInfo();
}

HRESULT OleInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void OleUninitialize() {
    CoUninitialize();
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD, DWORD, LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(g_classesMutex);
    DWORD cookie = g_nextCookie++;
    g_classes.push_back({cookie, rclsid, ComPtr<IUnknown>(pUnk)});
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    ComPtr<IUnknown> revoked;
    {
        std::lock_guard<std::mutex> lock(g_classesMutex);
        auto it = std::find_if(g_classes.begin(), g_classes.end(),
                               [&](const RegisteredClass& c) { return c.cookie == dwRegister; });
        if (it == g_classes.end()) return E_INVALIDARG;
        revoked = std::move(it->object);
        g_classes.erase(it);
    }
    return S_OK;  // released outside the lock
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    ComPtr<IUnknown> registered;
    {
        std::lock_guard<std::mutex> lock(g_classesMutex);
        for (auto it = g_classes.rbegin(); it != g_classes.rend(); ++it)
            if (IsEqualGUID(it->clsid, rclsid)) {
                registered = it->object;
                break;
            }
    }
    if (registered) return registered->QueryInterface(riid, ppv);
    if (IsEqualGUID(rclsid, CLSID_Registrar)) return detail::registrarClassObject(riid, ppv);
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)))
        return REGDB_E_CLASSNOTREG;
    return classObjectFromRegistry(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr =
        CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, factory.putVoid());
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

void CoFreeUnusedLibraries() {
    std::vector<void*> unload;
    {
        std::lock_guard<std::mutex> lock(g_modulesMutex);
        for (auto it = g_modules.begin(); it != g_modules.end();) {
            if (it->busy == 0 && it->canUnloadNow && it->canUnloadNow() == S_OK) {
                unload.push_back(it->handle);
                it = g_modules.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (void* h : unload)
        talmo::fs::closeModule(h);
}

void CoFreeUnusedLibrariesEx(DWORD, DWORD) {
    CoFreeUnusedLibraries();
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    std::u16string progId(talmo::u16view(lpszProgID));
    if (progId.empty() || progId.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
    std::u16string text, current;
    if (readRegText(HKEY_CLASSES_ROOT, progId + u"\\CurVer", u"", &current) && !current.empty() &&
        current.find(u'\\') == std::u16string::npos &&
        readRegText(HKEY_CLASSES_ROOT, current + u"\\CLSID", u"", &text) &&
        talmo::com::parseGuid(text, lpclsid))
        return S_OK;
    if (readRegText(HKEY_CLASSES_ROOT, progId + u"\\CLSID", u"", &text) &&
        talmo::com::parseGuid(text, lpclsid))
        return S_OK;
    *lpclsid = GUID_NULL;
    return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    return CLSIDFromProgID(lpszProgID, lpclsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::u16string progId;
    if (!readRegText(HKEY_CLASSES_ROOT, clsidKey(clsid) + u"\\ProgID", u"", &progId) ||
        progId.empty())
        return REGDB_E_CLASSNOTREG;
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((progId.size() + 1) * sizeof(OLECHAR)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, progId.c_str(), (progId.size() + 1) * sizeof(OLECHAR));
    *lplpszProgID = p;
    return S_OK;
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) {
    if (!ppStm) return E_INVALIDARG;
    *ppStm = nullptr;
    if (!pUnk) return E_INVALIDARG;
    ComPtr<IUnknown> itf;
    HRESULT hr = pUnk->QueryInterface(riid, itf.putVoid());
    if (FAILED(hr)) return hr;
    ComPtr<Object<MemoryStream>> s;
    hr = createObject<MemoryStream>(s);
    if (FAILED(hr)) return hr;
    s->init(nullptr, 0, itf.get());
    *ppStm = static_cast<IStream*>(s.detach());
    return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!pStm) return E_INVALIDARG;
    ComPtr<IMarshalledInterface> m;
    HRESULT hr = pStm->QueryInterface(IID_IMarshalledInterface, m.putVoid());
    if (SUCCEEDED(hr)) {
        IUnknown* held = m->marshalled();
        hr = held ? held->QueryInterface(iid, ppv) : E_INVALIDARG;
    } else {
        hr = E_INVALIDARG;
    }
    m.reset();
    pStm->Release();
    return hr;
}

}  // extern "C"
