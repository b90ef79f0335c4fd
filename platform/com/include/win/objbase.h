// COM core: interface identifiers, IUnknown, class factories, the task allocator, streams and the
// Co* functions of the COM runtime (libtalmo_com).
//
// Conventions of every header of this layer:
// - Contract types, interfaces and functions keep their Windows names, numbers, parameter order
//   and meaning, because components exchange them. Functions of the platform are
//   `extern "C" TALMO_API` in the global namespace. Wide text is UTF-16 in char16_t.
// - An interface is a C++ abstract struct whose virtual methods are declared in the documented
//   vtable order; there is no calling-convention macro and no virtual destructor (objects are
//   destroyed by their own Release). Methods return HRESULT unless the contract says otherwise.
// - An interface's identifier is bound to its C++ type with TALMO_DECLARE_IID(IFoo, "{...}") next
//   to its declaration (same namespace). That defines the constant IID_IFoo and lets
//   talmo::com::uuidof<IFoo>() (the replacement of __uuidof) and IID_PPV_ARGS find it. A GUID
//   without a C++ type (a CLSID, an event dispinterface) is TALMO_DEFINE_GUID(CLSID_Foo, "{...}").
//   A derived interface without its own declaration has no identifier: uuidof<> fails to compile.
// - There are no apartments and no proxies: every object may be called from any thread and guards
//   its own state; "marshalling" an interface to another thread hands out the same pointer.
//   CoInitialize(Ex) only counts per thread (S_FALSE on repeats); nothing requires it.
// - In-process servers are shared libraries (".so") exporting DllGetClassObject, DllCanUnloadNow,
//   DllRegisterServer, DllUnregisterServer and, where wanted, DllInstall. CoCreateInstance finds
//   them through HKCR\CLSID\{...}\InprocServer32 and loads them only from inside the installation
//   (see talmo::com::installationRoot()). Servers are written with "win/comserver.h".
// - Our own helpers live in namespace talmo::com ("win/comutil.h" for callers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "win/base.h"

// ---- GUID text and interface identifiers ------------------------------------------------------

namespace talmo::com {

namespace detail {
consteval unsigned guidHex(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw "GUID text: not a hexadecimal digit";
}
consteval unsigned long long guidField(const char* s, int from, int digits) {
    unsigned long long v = 0;
    for (int i = 0; i < digits; ++i)
        v = v * 16 + guidHex(s[from + i]);
    return v;
}
}  // namespace detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional) at compile time; a malformed
// text is a compile error.
consteval GUID parseGuid(const char* s) {
    std::size_t n = 0;
    while (s[n])
        ++n;
    if (n == 38) {
        if (s[0] != '{' || s[37] != '}') throw "GUID text: braces expected";
        ++s;
        n = 36;
    }
    if (n != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        throw "GUID text: expected the 8-4-4-4-12 form";
    GUID g{};
    g.Data1 = static_cast<std::uint32_t>(detail::guidField(s, 0, 8));
    g.Data2 = static_cast<std::uint16_t>(detail::guidField(s, 9, 4));
    g.Data3 = static_cast<std::uint16_t>(detail::guidField(s, 14, 4));
    g.Data4[0] = static_cast<std::uint8_t>(detail::guidField(s, 19, 2));
    g.Data4[1] = static_cast<std::uint8_t>(detail::guidField(s, 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<std::uint8_t>(detail::guidField(s, 24 + 2 * i, 2));
    return g;
}

// The tag type through which TALMO_DECLARE_IID binds a GUID to a type (found by ADL, exact type:
// a derived interface never inherits its base's identifier).
template <class T>
struct IidTag {};

template <class T>
inline constexpr GUID iidOf = talmo_uuidof_(IidTag<T>{});

// The identifier declared for T (an interface or a coclass): the replacement of __uuidof(T).
template <class T>
constexpr const IID& uuidof() {
    return iidOf<std::remove_cv_t<T>>;
}

// Registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) and back. parse accepts the
// braced form only and answers false for anything else.
TALMO_API std::u16string guidToString(REFGUID guid);
TALMO_API std::string guidToUtf8(REFGUID guid);
TALMO_API bool parseGuid(std::u16string_view text, GUID* out);

}  // namespace talmo::com

#define TALMO_DEFINE_GUID(name, text) inline constexpr GUID name = ::talmo::com::parseGuid(text)

// Binds an identifier to a type without defining a named constant (coclasses, implementation
// classes that stand for a CLSID).
#define TALMO_DECLARE_UUID(type, text)                         \
    constexpr GUID talmo_uuidof_(::talmo::com::IidTag<type>) { \
        return ::talmo::com::parseGuid(text);                  \
    }

// Declares interface `type`'s identifier: defines IID_<type> and binds it to the type.
#define TALMO_DECLARE_IID(type, text)                                \
    inline constexpr IID IID_##type = ::talmo::com::parseGuid(text); \
    constexpr GUID talmo_uuidof_(::talmo::com::IidTag<type>) {       \
        return IID_##type;                                           \
    }

#define TALMO_UUIDOF(type) (::talmo::com::uuidof<type>())
#define IID_PPV_ARGS(pp)                                                                     \
    ::talmo::com::uuidof<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), \
        reinterpret_cast<void**>(pp)

// ---- Class contexts and initialisation flags ---------------------------------------------------

enum : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL =
        CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

enum : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
};

#define MEMCTX_TASK 1u

// ---- IUnknown, IClassFactory -------------------------------------------------------------------

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

    // Typed form: QueryInterface(&pFoo) asks for uuidof<IFoo>().
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(::talmo::com::uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

  protected:
    ~IUnknown() = default;
};
TALMO_DECLARE_IID(IUnknown, "{00000000-0000-0000-C000-000000000046}")
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

  protected:
    ~IClassFactory() = default;
};
TALMO_DECLARE_IID(IClassFactory, "{00000001-0000-0000-C000-000000000046}")
using LPCLASSFACTORY = IClassFactory*;

// ---- Task allocator ----------------------------------------------------------------------------

// The task allocator remembers the size of each block (GetSize).
struct IMalloc : IUnknown {
    virtual void* Alloc(SIZE_T cb) = 0;
    virtual void* Realloc(void* pv, SIZE_T cb) = 0;
    virtual void Free(void* pv) = 0;
    virtual SIZE_T GetSize(void* pv) = 0;  // (SIZE_T)-1 for a null pointer
    virtual int DidAlloc(void* pv) = 0;    // 1, 0, or -1 when it cannot tell
    virtual void HeapMinimize() = 0;

  protected:
    ~IMalloc() = default;
};
TALMO_DECLARE_IID(IMalloc, "{00000002-0000-0000-C000-000000000046}")
using LPMALLOC = IMalloc*;

// ---- Streams -----------------------------------------------------------------------------------

enum : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum : DWORD { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };
enum : DWORD { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum : DWORD { STGC_DEFAULT = 0 };
enum : DWORD { STGM_READ = 0x0, STGM_WRITE = 0x1, STGM_READWRITE = 0x2 };

struct STATSTG {
    LPOLESTR pwcsName;  // task-allocator text, or null with STATFLAG_NONAME
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct ISequentialStream : IUnknown {
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

  protected:
    ~ISequentialStream() = default;
};
TALMO_DECLARE_IID(ISequentialStream, "{0C733A30-2A1C-11CE-ADE5-00AA0044773D}")

struct IStream : ISequentialStream {
    virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                         ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                           ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT Clone(IStream** ppstm) = 0;

  protected:
    ~IStream() = default;
};
TALMO_DECLARE_IID(IStream, "{0000000C-0000-0000-C000-000000000046}")
using LPSTREAM = IStream*;

// ---- Functions of the runtime ------------------------------------------------------------------

// The signatures of the exports of an in-process server.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();
using LPFNDLLREGISTERSERVER = HRESULT (*)();
using LPFNDLLINSTALL = HRESULT (*)(BOOL bInstall, LPCWSTR pszCmdLine);

extern "C" {
// Initialisation is counted per thread: S_OK the first time, S_FALSE on repeats. The concurrency
// model is ignored (no apartments). CoUninitialize of the last count releases the thread's error
// info object. Unbalanced CoUninitialize calls are ignored.
TALMO_API HRESULT CoInitialize(LPVOID pvReserved);
TALMO_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
TALMO_API void CoUninitialize();
TALMO_API HRESULT OleInitialize(LPVOID pvReserved);
TALMO_API void OleUninitialize();

// Creation. Classes registered with CoRegisterClassObject come first, then the runtime's own
// classes (the registrar), then the registry: HKCR\CLSID\{clsid}\InprocServer32. Only in-process
// contexts exist: a context without CLSCTX_INPROC_SERVER/HANDLER gives REGDB_E_CLASSNOTREG.
// Failures: REGDB_E_CLASSNOTREG (no such class), CLASS_E_NOAGGREGATION, E_NOINTERFACE,
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) (module file missing), E_ACCESSDENIED (module outside
// the installation), CO_E_ERRORINDLL (cannot be loaded or lacks DllGetClassObject); the reason
// of a load failure is in talmo::com::lastLoadError().
TALMO_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                   REFIID riid, LPVOID* ppv);
TALMO_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved,
                                   REFIID riid, LPVOID* ppv);
TALMO_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                        DWORD flags, LPDWORD lpdwRegister);
TALMO_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// Unloads loaded server modules whose DllCanUnloadNow answers S_OK.
TALMO_API void CoFreeUnusedLibraries();
TALMO_API void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// GUIDs and ProgIDs. CLSIDFromString takes the braced form or, failing that, a ProgID
// (CO_E_CLASSSTRING when neither). CLSIDFromProgID follows CurVer to the current versioned ProgID.
TALMO_API HRESULT CoCreateGuid(GUID* pguid);
TALMO_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
TALMO_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
TALMO_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
TALMO_API HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);  // task-allocator text
TALMO_API HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
TALMO_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
TALMO_API HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid);
TALMO_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

// Task allocator.
TALMO_API HRESULT CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc);
TALMO_API LPVOID CoTaskMemAlloc(SIZE_T cb);
TALMO_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
TALMO_API void CoTaskMemFree(LPVOID pv);

// "Marshalling" between threads hands over the same object: the stream holds a reference to the
// interface asked for; CoGetInterfaceAndReleaseStream queries it and releases the stream.
TALMO_API HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk,
                                                        LPSTREAM* ppStm);
TALMO_API HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv);
}

namespace talmo::com {

// A growable memory stream (the replacement of the shell's memory streams): initial contents
// copied from `data`, position 0.
TALMO_API IStream* createMemoryStream(const void* data = nullptr, std::size_t size = 0);

// ---- Modules and the installation ---------------------------------------------------------------
//
// The installation root is $TALMO_HOME when set, else the folder above the running program's
// "bin" folder (the build tree is laid out as an installation: bin/ and lib/). Server modules
// are loaded only from inside it: a bare module name ("AsfTagger", "AsfTagger.dll") resolves to
// <root>/lib/<stem>.so, an absolute path (native "/..." or "C:\...") is taken as it is, a name
// ending in ".dll" maps to the ".so" of the same stem, and the real path must lie inside the root.
// An HMODULE/HINSTANCE of a server module is its dlopen handle.

// Empty when there is none (the program is not in a bin folder and TALMO_HOME is unset).
TALMO_API std::string installationRoot();
// The native path that a module name of the registry resolves to, or an empty string with a
// reason in *error. Does not load anything.
TALMO_API std::string resolveModulePath(std::u16string_view name, std::string* error = nullptr);
// The reason of the calling thread's last module load failure (empty when none).
TALMO_API std::string lastLoadError();
// The handle and the native path of the loaded module that contains `address` (a function or an
// object of that module).
TALMO_API HMODULE moduleHandleOf(const void* address);
TALMO_API std::string modulePathOf(const void* address);

// Path forms inside the system are Windows paths with drive C: at "/" (PORTING.md section 4):
// "/opt/x/lib/a.so" <-> "C:\opt\x\lib\a.so". nativePath passes native absolute or relative paths
// through unchanged and answers "" for another drive letter.
TALMO_API std::u16string windowsPath(std::string_view nativePath);
TALMO_API std::string nativePath(std::u16string_view path);

}  // namespace talmo::com
