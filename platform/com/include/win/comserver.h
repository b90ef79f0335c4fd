// Writing COM servers: objects with reference counts and interface tables, class factories, the
// module with its object map, lock count, exports and registration scripts, IDispatch by DISPID
// table, error info support and connection points. See "win/objbase.h" for the conventions of
// this layer.
//
// A class:
//
//   TALMO_DEFINE_GUID(CLSID_Foo, "{...}");
//   class CFoo : public talmo::com::ObjectRoot<CFoo>,
//                public talmo::com::CoClass<CFoo, CLSID_Foo>,
//                public talmo::com::DispatchImpl<IFoo>,                // IFoo : IDispatch
//                public talmo::com::SupportErrorInfoImpl<IFoo>,
//                public talmo::com::ConnectionPointContainerImpl {
//   public:
//       using Interfaces = talmo::com::Interfaces<IFoo, talmo::com::As<IDispatch, IFoo>,
//                                                 ISupportErrorInfo, IConnectionPointContainer>;
//       static constexpr const char16_t* progId = u"Foo.Foo.1";     // error info source
//       static constexpr std::u16string_view registryScript = uR"(HKCR { ... })";
//       static constexpr bool aggregatable = false;                 // the default
//       HRESULT FinalConstruct();   // optional: a failure fails the creation with its HRESULT
//       void FinalRelease();        // optional: runs before the object is destroyed
//       HRESULT Method(BSTR in, LONG* out) override;
//       talmo::com::ConnectionPoint events{*this, DIID__IFooEvents};
//   };
//
// - Interfaces lists what QueryInterface answers, the first entry being the object's IUnknown.
//   As<I, Via> answers uuidof<I>() with the I of the Via base (for an IDispatch reached through a
//   dual interface); AsIid<IID_X, Via> answers an identifier without a C++ type. A class may add
//   `HRESULT queryInterfaceExtra(REFIID, void**)` for answers decided at run time (an aggregated
//   inner object, tear-offs); it is asked after the table.
// - Objects are created with createObject<T>(...) (ComPtr<Object<T>>, one reference, after
//   FinalConstruct) or through the class factory. Every living object and class factory holds
//   a lock on its module (DllCanUnloadNow). lockObject() guards an object's own state.
// - The module source lists the creatable classes once:
//       TALMO_COM_MODULE(talmo::com::classEntry<CFoo>(), talmo::com::classEntry<CBar>())
//   which defines DllGetClassObject, DllCanUnloadNow, DllRegisterServer and DllUnregisterServer.
//   Registration runs each class's registryScript with the replacements MODULE (the module's
//   C:\ path with apostrophes doubled), MODULE_RAW and those added with addReplacement.
// - The dispatch table of a dual interface is declared once beside the interface:
//       TALMO_DISPATCH_TABLE(IFoo,
//           talmo::com::method<&IFoo::Method>(1, u"Method"),
//           talmo::com::propGet<&IFoo::get_Name>(2, u"Name"),
//           talmo::com::propPut<&IFoo::put_Name>(2, u"Name"))
//   DispatchImpl<IFoo> answers Invoke from it: positional arguments in reverse order, the last
//   pointer parameter as [out, retval] when the caller passes one argument less, BYREF arguments,
//   named DISPID_PROPERTYPUT for puts, named DISPID_THIS ignored, other named arguments
//   DISP_E_NONAMEDARGS. A method's failure with an EXCEPINFO given answers DISP_E_EXCEPTION with
//   the error info copied into it. GetTypeInfo answers E_NOTIMPL.
// - Events: ConnectionPoint::fire(dispid, args...) invokes every dispinterface sink in slot
//   order; forEach<IEvents>(f) calls f for every sink of a vtable event interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "win/comutil.h"
#include "win/registrar.h"

// The exports of an in-process server module.
extern "C" {
TALMO_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
TALMO_API HRESULT DllCanUnloadNow();
TALMO_API HRESULT DllRegisterServer();
TALMO_API HRESULT DllUnregisterServer();
TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine);
}

namespace talmo::com {

class ModuleBase;

namespace detail {
// The module of the shared object being built (set by TALMO_COM_MODULE; one per shared object).
__attribute__((visibility("hidden"))) inline ModuleBase* g_thisModule = nullptr;
TALMO_API void lockModule(ModuleBase* module) noexcept;
TALMO_API void unlockModule(ModuleBase* module) noexcept;
}  // namespace detail

// ---- Interface tables --------------------------------------------------------------------------

template <class Itf, class Via = Itf>
struct As {};
template <const IID& Iid, class Via>
struct AsIid {};
template <class... Entries>
struct Interfaces {};

namespace detail {
template <class T, class E>
struct EntryTraits {
    using Type = E;
    static const IID& iid() { return uuidof<E>(); }
    static E* cast(T* p) { return static_cast<E*>(p); }
};
template <class T, class Itf, class Via>
struct EntryTraits<T, As<Itf, Via>> {
    using Type = Itf;
    static const IID& iid() { return uuidof<Itf>(); }
    static Itf* cast(T* p) { return static_cast<Itf*>(static_cast<Via*>(p)); }
};
template <class T, const IID& Iid, class Via>
struct EntryTraits<T, AsIid<Iid, Via>> {
    using Type = Via;
    static const IID& iid() { return Iid; }
    static Via* cast(T* p) { return static_cast<Via*>(p); }
};

template <class T, class List>
struct InterfaceTable;
template <class T, class First, class... Rest>
struct InterfaceTable<T, Interfaces<First, Rest...>> {
    static IUnknown* identity(T* p) {
        return static_cast<IUnknown*>(EntryTraits<T, First>::cast(p));
    }
    static void* find(T* p, REFIID riid) {
        void* found = nullptr;
        (void)(try1<First>(p, riid, found) || ... || try1<Rest>(p, riid, found));
        return found;
    }
    template <class E>
    static bool try1(T* p, REFIID riid, void*& found) {
        if (!IsEqualGUID(riid, EntryTraits<T, E>::iid())) return false;
        found = static_cast<void*>(EntryTraits<T, E>::cast(p));
        return true;
    }
    // The IUnknown of the entry that answered (the same object, another vtable).
    static IUnknown* unknownOf(T* p, REFIID riid) {
        IUnknown* found = nullptr;
        (void)(unk1<First>(p, riid, found) || ... || unk1<Rest>(p, riid, found));
        return found;
    }
    template <class E>
    static bool unk1(T* p, REFIID riid, IUnknown*& found) {
        if (!IsEqualGUID(riid, EntryTraits<T, E>::iid())) return false;
        found = static_cast<IUnknown*>(EntryTraits<T, E>::cast(p));
        return true;
    }
};
}  // namespace detail

// ---- Objects -----------------------------------------------------------------------------------

// The base of every implementation class (reference count, interface table, lock, hooks).
template <class T>
class ObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

    // The object's IUnknown (the first entry of its table; the outer object's answers when
    // aggregated go through it).
    IUnknown* identity() {
        return detail::InterfaceTable<T, typename T::Interfaces>::identity(static_cast<T*>(this));
    }
    ULONG externalAddRef() { return identity()->AddRef(); }
    ULONG externalRelease() { return identity()->Release(); }
    // The controlling outer object when aggregated, else null.
    IUnknown* outerUnknown() const noexcept { return outer_; }
    // Guards the object's own state (re-entrant).
    std::unique_lock<std::recursive_mutex> lockObject() {
        return std::unique_lock<std::recursive_mutex>(objectMutex_);
    }
    // The same lock only when no other thread holds it now (owns_lock() tells), never waiting.
    std::unique_lock<std::recursive_mutex> tryLockObject() {
        return std::unique_lock<std::recursive_mutex>(objectMutex_, std::try_to_lock);
    }

    // Table lookup; the answer is AddRef'd through the object's own IUnknown methods.
    HRESULT internalQueryInterface(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        using Table = detail::InterfaceTable<T, typename T::Interfaces>;
        T* self = static_cast<T*>(this);
        if (IsEqualGUID(riid, IID_IUnknown)) {
            IUnknown* u = Table::identity(self);
            u->AddRef();
            *ppv = u;
            return S_OK;
        }
        if (IUnknown* u = Table::unknownOf(self, riid)) {
            u->AddRef();
            *ppv = Table::find(self, riid);
            return S_OK;
        }
        if constexpr (requires { self->queryInterfaceExtra(riid, ppv); })
            return self->queryInterfaceExtra(riid, ppv);
        return E_NOINTERFACE;
    }

  protected:
    ObjectRoot() = default;
    ~ObjectRoot() = default;

  public:  // used by the object templates below
    std::atomic<ULONG> refs_{0};
    IUnknown* outer_ = nullptr;

  private:
    std::recursive_mutex objectMutex_;
};

// A non-aggregated object of class T (the most derived class; implements IUnknown).
template <class T>
class Object final : public T {
  public:
    template <class... A>
    explicit Object(A&&... args) : T(std::forward<A>(args)...) {
        detail::lockModule(detail::g_thisModule);
    }
    ~Object() {
        this->refs_ = 1;  // stabilised: FinalRelease may AddRef/Release the object
        this->FinalRelease();
        detail::unlockModule(detail::g_thisModule);
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return this->internalQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++this->refs_; }
    ULONG Release() override {
        ULONG r = --this->refs_;
        if (r == 0) delete this;
        return r;
    }
};

// An object of class T inside an aggregate: its interfaces delegate IUnknown to the outer object.
template <class T>
class ContainedObject final : public T {
  public:
    template <class... A>
    explicit ContainedObject(IUnknown* outer, A&&... args) : T(std::forward<A>(args)...) {
        this->outer_ = outer;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return this->outer_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return this->outer_->AddRef(); }
    ULONG Release() override { return this->outer_->Release(); }
};

// The inner (non-delegating) IUnknown of an aggregated T.
template <class T>
class AggregatedObject final : public IUnknown {
  public:
    template <class... A>
    explicit AggregatedObject(IUnknown* outer, A&&... args)
        : contained(outer, std::forward<A>(args)...) {
        detail::lockModule(detail::g_thisModule);
    }
    ~AggregatedObject() {
        refs_ = 1;
        contained.FinalRelease();
        detail::unlockModule(detail::g_thisModule);
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return contained.internalQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }

    ContainedObject<T> contained;

  private:
    std::atomic<ULONG> refs_{0};
};

// Creates an object of class T (constructor arguments forwarded) and runs its FinalConstruct.
// On success `out` holds the one reference; on failure the object is destroyed (FinalRelease
// runs) and the HRESULT of FinalConstruct (or E_OUTOFMEMORY, or what the constructor threw) is
// the answer.
template <class T, class... A>
HRESULT createObject(ComPtr<Object<T>>& out, A&&... args) noexcept {
    out.reset();
    Object<T>* p;
    try {
        p = new Object<T>(std::forward<A>(args)...);
    } catch (...) {
        return detail::hresultFromCurrentException();
    }
    p->refs_ = 1;
    HRESULT hr = comBoundary([&] { return p->FinalConstruct(); });
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    out.attach(p);
    return S_OK;
}

// Creates an object of class T and answers its interface riid.
template <class T, class... A>
HRESULT createObject(REFIID riid, void** ppv, A&&... args) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<Object<T>> object;
    HRESULT hr = createObject<T>(object, std::forward<A>(args)...);
    if (FAILED(hr)) return hr;
    return object->QueryInterface(riid, ppv);
}

// Creates T inside an aggregate of `outer`; answers the inner IUnknown (riid must be IUnknown).
template <class T>
HRESULT createAggregated(IUnknown* outer, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!outer) return E_INVALIDARG;
    if (!IsEqualGUID(riid, IID_IUnknown)) return E_INVALIDARG;
    AggregatedObject<T>* p;
    try {
        p = new AggregatedObject<T>(outer);
    } catch (...) {
        return detail::hresultFromCurrentException();
    }
    p->AddRef();
    HRESULT hr = comBoundary([&] { return p->contained.FinalConstruct(); });
    if (FAILED(hr)) {
        p->Release();
        return hr;
    }
    *ppv = static_cast<IUnknown*>(p);
    return S_OK;
}

// ---- Coclasses and class factories -------------------------------------------------------------

// The base of a creatable class: its CLSID and the error helper with its ProgID as source.
template <class T, const CLSID& Clsid>
class CoClass {
  public:
    static constexpr const CLSID& classId() noexcept { return Clsid; }
    // Sets the thread's error info (source: T::progId when T declares it) and answers hr.
    static HRESULT error(std::u16string_view description, REFIID iid, HRESULT hr = E_FAIL) {
        std::u16string_view source;
        if constexpr (requires { T::progId; }) source = T::progId;
        return setErrorInfo(hr, description, iid, source);
    }
    // Creates an instance through the class's own factory rules (no registry involved).
    static HRESULT createInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept {
        if (outer) {
            if constexpr (T::aggregatable)
                return createAggregated<T>(outer, riid, ppv);
            else {
                if (ppv) *ppv = nullptr;
                return CLASS_E_NOAGGREGATION;
            }
        }
        return createObject<T>(riid, ppv);
    }
};

// IUnknown of a small helper object that is not a class of the object map (a class factory, a
// callback, a property holder): answers IUnknown, Primary and the further interfaces listed
// (each reached through Primary, which must derive from them), counts references atomically
// from `initial` and deletes the Derived object at the last release.
template <class Derived, class Primary, class... Also>
class SimpleUnknown : public Primary {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, uuidof<Primary>()) ||
            (IsEqualGUID(riid, uuidof<Also>()) || ...)) {
            *ppv = static_cast<Primary*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (r == 0) delete static_cast<Derived*>(this);
        return r;
    }

  protected:
    explicit SimpleUnknown(ULONG initial = 0) : refs_(initial) {}
    ~SimpleUnknown() = default;

  private:
    std::atomic<ULONG> refs_;
};

// The class factory handed out by DllGetClassObject for class T.
template <class T>
class ClassFactory final : public SimpleUnknown<ClassFactory<T>, IClassFactory> {
  public:
    ClassFactory() { detail::lockModule(detail::g_thisModule); }
    ~ClassFactory() { detail::unlockModule(detail::g_thisModule); }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return T::createInstance(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            detail::lockModule(detail::g_thisModule);
        else
            detail::unlockModule(detail::g_thisModule);
        return S_OK;
    }

    static HRESULT create(REFIID riid, void** ppv) noexcept {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        ClassFactory* f = new (std::nothrow) ClassFactory;
        if (!f) return E_OUTOFMEMORY;
        f->AddRef();
        HRESULT hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }
};

// One entry of a module's object map.
struct ClassEntry {
    const CLSID* clsid;                                  // null: a script-only entry
    HRESULT (*getClassObject)(REFIID riid, void** ppv);  // null: not creatable from outside
    std::u16string_view registryScript;                  // empty: nothing to register
};

template <class T>
constexpr ClassEntry classEntry() {
    std::u16string_view script;
    if constexpr (requires { T::registryScript; }) script = T::registryScript;
    return ClassEntry{&T::classId(), &ClassFactory<T>::create, script};
}
// A registration script of the module that belongs to no class (type library, app keys).
constexpr ClassEntry scriptEntry(std::u16string_view script) {
    return ClassEntry{nullptr, nullptr, script};
}

// ---- The module --------------------------------------------------------------------------------

class TALMO_API ModuleBase {
  public:
    // `classes` must outlive the module (a static table); `anchor` is any address inside the
    // module's shared object (it finds the module's file).
    ModuleBase(std::span<const ClassEntry> classes, const void* anchor);
    ~ModuleBase();
    ModuleBase(const ModuleBase&) = delete;
    ModuleBase& operator=(const ModuleBase&) = delete;

    LONG lock() noexcept;
    LONG unlock() noexcept;
    LONG lockCount() const noexcept;

    HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** ppv);
    HRESULT canUnloadNow() const noexcept;  // S_OK when no object, factory or lock remains
    HRESULT registerServer();
    HRESULT unregisterServer();
    // Runs one script with the module's replacements (register or unregister).
    HRESULT updateRegistry(std::u16string_view script, bool registering);
    // A replacement for every script of this module (in addition to MODULE and MODULE_RAW).
    void addReplacement(std::u16string_view name, std::u16string_view value);

    HMODULE handle() const noexcept;
    std::string nativePath() const;
    std::u16string modulePath() const;    // C:\... form
    std::u16string moduleFolder() const;  // C:\... form with its trailing backslash

    // The DllInstall of the components: runs the script file `scriptName` in the module's folder
    // through the registrar object with the replacements module, company, product and folder,
    // taken from "company;product" (split at the first ';'). E_INVALIDARG for a missing command
    // line or script name (or a part longer than 259 characters), E_FAIL without ';', the
    // creation's failure when the registrar cannot be created (nothing was registered), else the
    // registrar's result. COM is initialised for the call and uninitialised only when that
    // initialisation was this call's own.
    // Replacement values have their apostrophes doubled (the values stand inside quotes).
    HRESULT runInstallScript(BOOL install, LPCWSTR cmdLine, LPCWSTR scriptName);

  private:
    struct State;
    State* state_;
};

// ---- Error info --------------------------------------------------------------------------------

// ISupportErrorInfo answering S_OK for the listed interfaces, S_FALSE for others.
template <class... Itfs>
class SupportErrorInfoImpl : public ISupportErrorInfo {
  public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return ((IsEqualGUID(riid, uuidof<Itfs>())) || ...) ? S_OK : S_FALSE;
    }

  protected:
    ~SupportErrorInfoImpl() = default;
};

// ---- IDispatch by DISPID table -----------------------------------------------------------------

// What one table entry's invoker receives.
struct InvokeContext {
    WORD flags;
    DISPPARAMS* params;
    VARIANT* result;
    UINT* argErr;
    // Arguments in natural order (a property put's value last); rgvarg indices in `index`.
    VARIANT* args[32];
    UINT index[32];
    UINT count;
    // Set when the member itself was called (its failure is then reported through EXCEPINFO).
    bool called;
};

struct DispatchEntry {
    DISPID id;
    WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT(REF)
    const char16_t* name;
    HRESULT (*invoke)(IDispatch* self, InvokeContext& context);
};

namespace detail {

template <class P>
struct IsInterfacePointer : std::false_type {};
template <class I>
requires std::is_convertible_v<I*, IUnknown*>
struct IsInterfacePointer<I*> : std::true_type {
};

template <class S>
struct ScalarVt;
template <>
struct ScalarVt<CHAR> : std::integral_constant<VARTYPE, VT_I1> {};
template <>
struct ScalarVt<BYTE> : std::integral_constant<VARTYPE, VT_UI1> {};
template <>
struct ScalarVt<SHORT> : std::integral_constant<VARTYPE, VT_I2> {};
template <>
struct ScalarVt<USHORT> : std::integral_constant<VARTYPE, VT_UI2> {};
template <>
struct ScalarVt<LONG> : std::integral_constant<VARTYPE, VT_I4> {};
template <>
struct ScalarVt<ULONG> : std::integral_constant<VARTYPE, VT_UI4> {};
template <>
struct ScalarVt<LONGLONG> : std::integral_constant<VARTYPE, VT_I8> {};
template <>
struct ScalarVt<ULONGLONG> : std::integral_constant<VARTYPE, VT_UI8> {};
template <>
struct ScalarVt<FLOAT> : std::integral_constant<VARTYPE, VT_R4> {};
template <>
struct ScalarVt<DOUBLE> : std::integral_constant<VARTYPE, VT_R8> {};
template <>
struct ScalarVt<CY> : std::integral_constant<VARTYPE, VT_CY> {};
template <>
struct ScalarVt<DECIMAL> : std::integral_constant<VARTYPE, VT_DECIMAL> {};

template <class S>
concept Scalar = requires {
    ScalarVt<S>::value;
};

// The member of a VARIANT that holds a scalar of vt ScalarVt<S>.
template <class S>
S& scalarOf(VARIANT& v) {
    if constexpr (std::is_same_v<S, CHAR>)
        return v.cVal;
    else if constexpr (std::is_same_v<S, BYTE>)
        return v.bVal;
    else if constexpr (std::is_same_v<S, SHORT>)
        return v.iVal;
    else if constexpr (std::is_same_v<S, USHORT>)
        return v.uiVal;
    else if constexpr (std::is_same_v<S, LONG>)
        return v.lVal;
    else if constexpr (std::is_same_v<S, ULONG>)
        return v.ulVal;
    else if constexpr (std::is_same_v<S, LONGLONG>)
        return v.llVal;
    else if constexpr (std::is_same_v<S, ULONGLONG>)
        return v.ullVal;
    else if constexpr (std::is_same_v<S, FLOAT>)
        return v.fltVal;
    else if constexpr (std::is_same_v<S, DOUBLE>)
        return v.dblVal;
    else if constexpr (std::is_same_v<S, CY>)
        return v.cyVal;
    else
        return v.decVal;
}

// The VARIANT an argument stands for: a VT_BYREF|VT_VARIANT argument is followed.
inline VARIANT* deref(VARIANT* v) {
    return (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) ? v->pvarVal : v;
}

// One parameter of type P: load() from the argument (null: the [out, retval] slot), get() for
// the call, finish() after a successful call (stores a retval or writes back a BYREF VARIANT).
template <class P>
struct Param;

template <Scalar S>
struct Param<S> {
    Variant tmp;
    S value{};
    HRESULT load(VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        VARIANT* v = deref(arg);
        if (v->vt == ScalarVt<S>::value) {  // the common case: no conversion
            value = scalarOf<S>(*v);
            return S_OK;
        }
        HRESULT hr = VariantChangeType(&tmp, v, 0, ScalarVt<S>::value);
        if (FAILED(hr)) return hr;
        value = scalarOf<S>(tmp);
        return S_OK;
    }
    S get() { return value; }
    void finish(VARIANT*, bool) {}
    static constexpr bool outCapable = false;
};

template <class C>
requires(std::is_same_v<C, OLECHAR*> || std::is_same_v<C, const OLECHAR*>) struct Param<C> {
    Variant tmp;
    BSTR value = nullptr;
    HRESULT load(VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        VARIANT* v = deref(arg);
        if (v->vt == VT_BSTR) {
            value = v->bstrVal;
            return S_OK;
        }
        if (v->vt == (VT_BYREF | VT_BSTR)) {
            value = *v->pbstrVal;
            return S_OK;
        }
        HRESULT hr = VariantChangeType(&tmp, v, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        value = tmp.bstrVal;
        return S_OK;
    }
    C get() { return value; }
    void finish(VARIANT*, bool) {}
    static constexpr bool outCapable = false;
};

template <class I>
requires std::is_convertible_v<I*, IUnknown*>
struct Param<I*> {
    ComPtr<I> value;
    HRESULT load(VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        VARIANT* v = deref(arg);
        IUnknown* u = nullptr;
        switch (v->vt) {
            case VT_EMPTY:
            case VT_NULL:
                return S_OK;
            case VT_UNKNOWN:
                u = v->punkVal;
                break;
            case VT_DISPATCH:
                u = v->pdispVal;
                break;
            case VT_BYREF | VT_UNKNOWN:
                u = *v->ppunkVal;
                break;
            case VT_BYREF | VT_DISPATCH:
                u = *v->ppdispVal;
                break;
            default:
                return DISP_E_TYPEMISMATCH;
        }
        if (!u) return S_OK;
        return SUCCEEDED(u->QueryInterface(uuidof<I>(), value.putVoid())) ? S_OK
                                                                          : DISP_E_TYPEMISMATCH;
    }
    I* get() { return value.get(); }
    void finish(VARIANT*, bool) {}
    static constexpr bool outCapable = false;
};

template <>
struct Param<VARIANT> {
    VARIANT value{};
    HRESULT load(VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        value = *deref(arg);  // shallow: an [in] VARIANT is lent to the callee
        return S_OK;
    }
    VARIANT get() { return value; }
    void finish(VARIANT*, bool) {}
    static constexpr bool outCapable = false;
};

template <>
struct Param<SAFEARRAY*> {
    SAFEARRAY* value = nullptr;
    HRESULT load(VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        VARIANT* v = deref(arg);
        if (v->vt & VT_ARRAY) {
            value = (v->vt & VT_BYREF) ? *v->pparray : v->parray;
            return S_OK;
        }
        return (v->vt == VT_EMPTY || v->vt == VT_NULL) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    SAFEARRAY* get() { return value; }
    void finish(VARIANT*, bool) {}
    static constexpr bool outCapable = false;
};

// VARIANT*: the retval slot, a BYREF VARIANT, or an [in] VARIANT lent by pointer.
template <>
struct Param<VARIANT*> {
    Variant local;
    VARIANT* value = nullptr;
    HRESULT load(VARIANT* arg) {
        value = arg ? deref(arg) : &local;
        return S_OK;
    }
    VARIANT* get() { return value; }
    void finish(VARIANT* result, bool retval) {
        if (retval && result) *result = local.detach();
    }
    static constexpr bool outCapable = true;
};

// Writes an out value into a VARIANT that then owns it.
template <class S>
void storeOut(VARIANT* target, S& value) {
    VariantClear(target);
    if constexpr (Scalar<S>) {
        if constexpr (std::is_same_v<S, DECIMAL>) {
            target->decVal = value;
        } else {
            scalarOf<S>(*target) = value;
        }
        target->vt = ScalarVt<S>::value;
    } else if constexpr (std::is_same_v<S, BSTR>) {
        target->vt = VT_BSTR;
        target->bstrVal = std::exchange(value, nullptr);
    } else if constexpr (std::is_same_v<S, SAFEARRAY*>) {
        VARTYPE et = VT_EMPTY;
        if (value) SafeArrayGetVartype(value, &et);
        target->vt = static_cast<VARTYPE>(VT_ARRAY | et);
        target->parray = std::exchange(value, nullptr);
    } else {  // interface pointer
        using I = std::remove_pointer_t<S>;
        if constexpr (std::is_convertible_v<I*, IDispatch*>) {
            target->vt = VT_DISPATCH;
            target->pdispVal = std::exchange(value, nullptr);
        } else {
            target->vt = VT_UNKNOWN;
            target->punkVal = std::exchange(value, nullptr);
        }
    }
}

template <class S>
void freeOut(S& value) {
    if constexpr (std::is_same_v<S, BSTR>) {
        SysFreeString(std::exchange(value, nullptr));
    } else if constexpr (std::is_same_v<S, SAFEARRAY*>) {
        if (value) SafeArrayDestroy(std::exchange(value, nullptr));
    } else if constexpr (std::is_pointer_v<S>) {
        if (value) std::exchange(value, nullptr)->Release();
    }
}

template <class S>
constexpr VARTYPE outVt() {
    if constexpr (Scalar<S>)
        return ScalarVt<S>::value;
    else if constexpr (std::is_same_v<S, BSTR>)
        return VT_BSTR;
    else if constexpr (std::is_same_v<S, SAFEARRAY*>)
        return VT_ARRAY;
    else if constexpr (std::is_convertible_v<std::remove_pointer_t<S>*, IDispatch*>)
        return VT_DISPATCH;
    else
        return VT_UNKNOWN;
}

// Whether a BYREF argument of type vt can stand for an out parameter of type `want`.
constexpr bool byrefMatches(VARTYPE vt, VARTYPE want) {
    if (!(vt & VT_BYREF)) return false;
    if (want == VT_ARRAY) return (vt & VT_ARRAY) != 0;
    if (vt & VT_ARRAY) return false;
    VARTYPE t = vt & VT_TYPEMASK;
    return t == want || (want == VT_I2 && t == VT_BOOL) || (want == VT_I4 && t == VT_INT) ||
           (want == VT_UI4 && t == VT_UINT) || (want == VT_R8 && t == VT_DATE) ||
           (want == VT_I4 && t == VT_ERROR);
}

template <class S>
concept OutTarget = Scalar<S> || std::is_same_v<S, BSTR> || std::is_same_v<S, SAFEARRAY*> ||
    IsInterfacePointer<S>::value;

// S*: [out, retval] or an [in, out] BYREF argument.
template <OutTarget S>
struct Param<S*> {
    S local{};
    S* value = nullptr;
    VARIANT* writeBack = nullptr;
    ~Param() { freeOut(local); }
    HRESULT load(VARIANT* arg) {
        if (!arg) {  // retval
            value = &local;
            return S_OK;
        }
        if (arg->vt == (VT_BYREF | VT_VARIANT)) {  // convert in, write back after the call
            writeBack = arg->pvarVal;
            value = &local;
            if (!writeBack) return DISP_E_TYPEMISMATCH;
            if (writeBack->vt == VT_EMPTY) return S_OK;
            Variant v;
            VARTYPE want = outVt<S>();
            if constexpr (std::is_same_v<S, SAFEARRAY*>) {
                if (!(writeBack->vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
                return SafeArrayCopy(writeBack->parray, &local);
            }
            HRESULT hr = VariantChangeType(&v, writeBack, 0, want);
            if (FAILED(hr)) return hr;
            if constexpr (Scalar<S>) {
                local = scalarOf<S>(v);
            } else if constexpr (std::is_same_v<S, BSTR>) {
                local = std::exchange(v.bstrVal, nullptr);
                v.vt = VT_EMPTY;
            } else if constexpr (IsInterfacePointer<S>::value) {
                IUnknown* u = (v.vt == VT_DISPATCH) ? v.pdispVal : v.punkVal;
                if (u)
                    u->QueryInterface(uuidof<std::remove_pointer_t<S>>(),
                                      reinterpret_cast<void**>(&local));
            }
            return S_OK;
        }
        if (byrefMatches(arg->vt, outVt<S>())) {
            value = static_cast<S*>(arg->byref);
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    S* get() { return value; }
    void finish(VARIANT* result, bool retval) {
        if (retval) {
            if (result) storeOut(result, local);
        } else if (writeBack) {
            storeOut(writeBack, local);
        }
    }
    static constexpr bool outCapable = true;
};

template <class M>
struct MemberTraits;
template <class C, class... P>
struct MemberTraits<HRESULT (C::*)(P...)> {
    using Class = C;
    using Params = std::tuple<P...>;
    static constexpr std::size_t arity = sizeof...(P);
};

template <class Tuple>
struct LastOutCapable : std::false_type {};
template <class... P>
requires(sizeof...(P) > 0) struct LastOutCapable<std::tuple<P...>>
    : std::bool_constant<
          Param<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>::outCapable> {
};

template <auto M, std::size_t... I>
HRESULT invokeWith(IDispatch* self, InvokeContext& c, std::index_sequence<I...>) {
    using T = MemberTraits<decltype(M)>;
    using C = typename T::Class;
    constexpr std::size_t n = T::arity;
    bool retval = false;
    if (c.count == n) {
        retval = false;
    } else if (n > 0 && c.count + 1 == n && LastOutCapable<typename T::Params>::value &&
               !(c.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))) {
        retval = true;
    } else {
        return DISP_E_BADPARAMCOUNT;
    }
    std::tuple<Param<std::tuple_element_t<I, typename T::Params>>...> params;
    HRESULT hr = S_OK;
    auto load1 = [&](auto& p, std::size_t i) {
        if (FAILED(hr)) return;
        VARIANT* arg = (i < c.count) ? c.args[i] : nullptr;
        hr = p.load(arg);
        if (FAILED(hr) && c.argErr && i < c.count) *c.argErr = c.index[i];
    };
    (void)load1;  // unused for members without parameters
    (load1(std::get<I>(params), I), ...);
    if (FAILED(hr)) return hr;
    c.called = true;
    hr = (static_cast<C*>(self)->*M)(std::get<I>(params).get()...);
    if (SUCCEEDED(hr)) (std::get<I>(params).finish(c.result, retval && I == n - 1), ...);
    return hr;
}

template <auto M>
HRESULT invokeMember(IDispatch* self, InvokeContext& c) {
    using T = MemberTraits<decltype(M)>;
    static_assert(T::arity <= 32, "at most 32 parameters");
    return invokeWith<M>(self, c, std::make_index_sequence<T::arity>{});
}

TALMO_API HRESULT dispatchInvoke(IDispatch* self, std::span<const DispatchEntry> table, DISPID id,
                                 REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excep, UINT* argErr);
TALMO_API HRESULT dispatchIdsOfNames(std::span<const DispatchEntry> table, LPOLESTR* names,
                                     UINT count, DISPID* ids);

}  // namespace detail

template <auto M>
constexpr DispatchEntry method(DISPID id, const char16_t* name) {
    return DispatchEntry{id, DISPATCH_METHOD, name, &detail::invokeMember<M>};
}
template <auto M>
constexpr DispatchEntry propGet(DISPID id, const char16_t* name) {
    return DispatchEntry{id, DISPATCH_PROPERTYGET, name, &detail::invokeMember<M>};
}
template <auto M>
constexpr DispatchEntry propPut(DISPID id, const char16_t* name) {
    return DispatchEntry{id, DISPATCH_PROPERTYPUT, name, &detail::invokeMember<M>};
}
// A hand-written entry: `fn` receives the object (as the IDispatch of the table's interface)
// and the arguments; it stores a result in context.result when that is not null.
constexpr DispatchEntry customEntry(DISPID id, WORD kind, const char16_t* name,
                                    HRESULT (*fn)(IDispatch*, InvokeContext&)) {
    return DispatchEntry{id, kind, name, fn};
}

// IDispatch of a dual interface, answered from the interface's TALMO_DISPATCH_TABLE.
template <class Itf>
class DispatchImpl : public Itf {
  public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return detail::dispatchIdsOfNames(talmo_dispatch_table_(IidTag<Itf>{}), names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        return detail::dispatchInvoke(static_cast<IDispatch*>(static_cast<Itf*>(this)),
                                      talmo_dispatch_table_(IidTag<Itf>{}), id, riid, flags, params,
                                      result, excep, argErr);
    }

  protected:
    ~DispatchImpl() = default;
};

}  // namespace talmo::com

// Declares the dispatch table of a dual interface (use in the interface's namespace).
#define TALMO_DISPATCH_TABLE(Itf, ...)                                         \
    inline std::span<const ::talmo::com::DispatchEntry> talmo_dispatch_table_( \
        ::talmo::com::IidTag<Itf>) {                                           \
        static const ::talmo::com::DispatchEntry entries[] = {__VA_ARGS__};    \
        return entries;                                                        \
    }
// A derived dual interface that adds nothing answers with its base's table.
#define TALMO_DISPATCH_TABLE_OF_BASE(Itf, Base)                                \
    inline std::span<const ::talmo::com::DispatchEntry> talmo_dispatch_table_( \
        ::talmo::com::IidTag<Itf>) {                                           \
        return talmo_dispatch_table_(::talmo::com::IidTag<Base>{});            \
    }

namespace talmo::com {

// ---- Connection points -------------------------------------------------------------------------

class ConnectionPoint;

// IConnectionPointContainer over the ConnectionPoint members of the object (they register
// themselves when constructed, in declaration order).
class TALMO_API ConnectionPointContainerImpl : public IConnectionPointContainer {
  public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  protected:
    ConnectionPointContainerImpl();
    ~ConnectionPointContainerImpl();

  private:
    friend class ConnectionPoint;
    std::vector<ConnectionPoint*> points_;
};

class TALMO_API ConnectionPoint final : public IConnectionPoint {
  public:
    ConnectionPoint(ConnectionPointContainerImpl& container, REFIID iid);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // IUnknown: the container's.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    const IID& iid() const noexcept { return iid_; }
    std::size_t connectionCount() const;

    // The sink in the first occupied slot at or after `slot` (the interface of the point, held
    // by `sink`); `slot` moves past it. False when there is none.
    bool nextSink(std::size_t& slot, ComPtr<IUnknown>& sink) const;

    // Calls f(Itf*) for every sink, in slot order.
    template <class Itf, class F>
    void forEach(F&& f) const {
        ComPtr<IUnknown> sink;
        for (std::size_t slot = 0; nextSink(slot, sink);)
            f(static_cast<Itf*>(static_cast<void*>(sink.get())));
    }
    // Invokes DISPATCH_METHOD `id` on every dispinterface sink; results are ignored.
    void fireInvoke(DISPID id, DISPPARAMS* params) const;
    // The same with arguments in natural order (converted to Variants).
    template <class... A>
    void fire(DISPID id, A&&... args) const {
        Variant list[sizeof...(A) + 1] = {Variant(std::forward<A>(args))...};
        VARIANT reversed[sizeof...(A) + 1];
        for (std::size_t i = 0; i < sizeof...(A); ++i)
            reversed[i] = list[sizeof...(A) - 1 - i];  // shallow: `list` keeps ownership
        DISPPARAMS params{reversed, nullptr, static_cast<UINT>(sizeof...(A)), 0};
        fireInvoke(id, &params);
    }

  private:
    ConnectionPointContainerImpl& container_;
    IID iid_;
    mutable std::mutex mutex_;
    std::vector<void*> slots_;  // the sinks' interface iid_ (references held), null when free
};

}  // namespace talmo::com

// Defines the module of the shared object being built, its object map and its exports
// (DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer). Use once, in one
// source file of the module, outside any namespace. talmo::com::thisModule() reaches the module.
#define TALMO_COM_MODULE(...)                                                                      \
    namespace {                                                                                    \
    const ::talmo::com::ClassEntry talmo_com_classes_[] = {__VA_ARGS__};                           \
    ::talmo::com::ModuleBase talmo_com_module_(talmo_com_classes_, &talmo_com_classes_);           \
    const bool talmo_com_bound_ = (::talmo::com::detail::g_thisModule = &talmo_com_module_, true); \
    }                                                                                              \
    extern "C" TALMO_API HRESULT DllGetClassObject(REFCLSID c, REFIID r, LPVOID* p) {              \
        return talmo_com_module_.getClassObject(c, r, p);                                          \
    }                                                                                              \
    extern "C" TALMO_API HRESULT DllCanUnloadNow() {                                               \
        return talmo_com_module_.canUnloadNow();                                                   \
    }                                                                                              \
    extern "C" TALMO_API HRESULT DllRegisterServer() {                                             \
        return talmo_com_module_.registerServer();                                                 \
    }                                                                                              \
    extern "C" TALMO_API HRESULT DllUnregisterServer() {                                           \
        return talmo_com_module_.unregisterServer();                                               \
    }

namespace talmo::com {
// The module of the shared object that calls it (TALMO_COM_MODULE must be in it).
inline ModuleBase& thisModule() {
    return *detail::g_thisModule;
}
}  // namespace talmo::com
