// C++ helpers for COM callers and servers: ComPtr (smart interface pointer), Bstr, Variant,
// ComError (the exception of failed calls), error-info helpers, SAFEARRAY access and IDispatch
// calls, and DispatchSink (an event sink for dispinterface events).
// See "win/objbase.h" for the conventions of this layer.
//
// - Smart-pointer failures throw talmo::com::ComError (HRESULT, description, source, IID): use
//   check(hr) after a raw call to throw with the thread's error info, and comBoundary(...) at the
//   top of every COM method to turn anything thrown back into an HRESULT (and error info).
// - ComPtr<T>::operator-> on a null pointer throws ComError(E_POINTER).
// - Bstr owns one BSTR (copies copy the text); Variant is a VARIANT that clears itself; both
//   convert implicitly to BSTR / VARIANT* where a raw argument is expected.
// - Variant's to*() conversions go through VariantChangeType and throw ComError on failure.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "win/ocidl.h"
#include "win/oleauto.h"

namespace talmo::com {

// Throws ComError(hr) carrying the calling thread's error info (which it consumes), or with no
// description when there is none (the replacement of _com_issue_error).
[[noreturn]] TALMO_API void throwComError(HRESULT hr);

inline HRESULT check(HRESULT hr) {
    if (FAILED(hr)) throwComError(hr);
    return hr;
}

namespace detail {
template <class T>
void addRef(T* p) {
    if constexpr (requires { p->AddRef(); })
        p->AddRef();
    else
        p->externalAddRef();  // an implementation class (talmo::com::ObjectRoot)
}
template <class T>
void release(T* p) {
    if constexpr (requires { p->Release(); })
        p->Release();
    else
        p->externalRelease();
}
template <class T>
IUnknown* identityOf(T* p) {
    if constexpr (std::is_convertible_v<T*, IUnknown*>)
        return static_cast<IUnknown*>(p);
    else
        return p->identity();
}
}  // namespace detail

// ---- ComPtr ------------------------------------------------------------------------------------

template <class T>
class ComPtr {
  public:
    using element_type = T;

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ComPtr(T* p) noexcept : p_(p) {
        if (p_) detail::addRef(p_);
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& o)
    noexcept : ComPtr(static_cast<T*>(o.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& o)
    noexcept : p_(o.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(T* p) noexcept {
        ComPtr(p).swap(*this);
        return *this;
    }
    ComPtr& operator=(const ComPtr& o) noexcept {
        ComPtr(o).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    T* get() const noexcept { return p_; }
    operator T*() const noexcept { return p_; }
    T& operator*() const {
        if (!p_) throwComError(E_POINTER);
        return *p_;
    }
    T* operator->() const {
        if (!p_) throwComError(E_POINTER);
        return p_;
    }
    // The address for an out parameter; releases what was held.
    T** put() noexcept {
        reset();
        return &p_;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }
    T** operator&() noexcept { return put(); }

    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) detail::release(p);
    }
    // Takes over a reference without AddRef / hands the reference over without Release.
    void attach(T* p) noexcept {
        reset();
        p_ = p;
    }
    [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }
    HRESULT copyTo(T** pp) const noexcept {
        if (!pp) return E_POINTER;
        *pp = p_;
        if (p_) detail::addRef(p_);
        return S_OK;
    }

    HRESULT createInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
        return CoCreateInstance(clsid, outer, context, uuidof<T>(), putVoid());
    }
    HRESULT createInstance(LPCOLESTR progId, IUnknown* outer = nullptr,
                           DWORD context = CLSCTX_ALL) {
        CLSID clsid;
        HRESULT hr = CLSIDFromString(progId, &clsid);
        if (FAILED(hr)) return hr;
        return createInstance(clsid, outer, context);
    }

    template <class Q>
    HRESULT queryInterface(Q** pp) const {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (!p_) return E_POINTER;
        return detail::identityOf(p_)->QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(pp));
    }
    template <class Q>
    HRESULT queryInterface(ComPtr<Q>& out) const {
        return queryInterface(out.put());
    }
    // The interface Q of the same object, or null.
    template <class Q>
    ComPtr<Q> as() const {
        ComPtr<Q> q;
        queryInterface(q.put());
        return q;
    }
    // QueryInterface of any object for T (null when unsupported).
    static ComPtr from(IUnknown* unknown) {
        ComPtr r;
        if (unknown) unknown->QueryInterface(uuidof<T>(), r.putVoid());
        return r;
    }

  private:
    T* p_ = nullptr;
};

// Two pointers name one object when their IUnknown identities are equal.
TALMO_API bool isSameObject(IUnknown* a, IUnknown* b);

// ---- Bstr --------------------------------------------------------------------------------------

class TALMO_API Bstr {
  public:
    Bstr() noexcept = default;
    Bstr(std::nullptr_t) noexcept {}
    Bstr(const OLECHAR* text);  // copies up to the terminator; null stays null
    Bstr(std::u16string_view text);
    Bstr(const std::u16string& text) : Bstr(std::u16string_view(text)) {}
    explicit Bstr(std::string_view utf8);
    Bstr(const Bstr& o);
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~Bstr();
    Bstr& operator=(const Bstr& o);
    Bstr& operator=(Bstr&& o) noexcept;
    Bstr& operator=(std::u16string_view text);
    Bstr& operator=(const OLECHAR* text) { return *this = Bstr(text); }

    // Takes ownership of a BSTR.
    static Bstr adopt(BSTR s) noexcept {
        Bstr b;
        b.s_ = s;
        return b;
    }

    BSTR get() const noexcept { return s_; }
    operator BSTR() const noexcept { return s_; }
    BSTR* put() noexcept {
        reset();
        return &s_;
    }
    BSTR* operator&() noexcept { return put(); }
    [[nodiscard]] BSTR detach() noexcept { return std::exchange(s_, nullptr); }
    // A new BSTR with the same text (for out parameters); null when this is null.
    [[nodiscard]] BSTR copy() const;
    void reset() noexcept;
    void attach(BSTR s) noexcept {
        reset();
        s_ = s;
    }

    UINT length() const noexcept { return SysStringLen(s_); }
    bool empty() const noexcept { return length() == 0; }
    std::u16string_view view() const noexcept { return bstrText(s_); }
    std::u16string str() const { return std::u16string(view()); }
    std::string utf8() const;

    Bstr& operator+=(std::u16string_view more);
    friend Bstr operator+(const Bstr& a, std::u16string_view b) {
        Bstr r(a);
        r += b;
        return r;
    }
    friend bool operator==(const Bstr& a, const Bstr& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Bstr& a, std::u16string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Bstr& a, const OLECHAR* b) noexcept {
        return a.view() == inText(b);
    }

  private:
    void swapInto(Bstr& other) noexcept;
    BSTR s_ = nullptr;
};

// ---- Variant -----------------------------------------------------------------------------------

// A VARIANT that owns its contents. Copies are deep (VariantCopy); moves steal.
class TALMO_API Variant : public VARIANT {
  public:
    Variant() noexcept { VariantInit(this); }
    Variant(const VARIANT& v);
    Variant(const Variant& v) : Variant(static_cast<const VARIANT&>(v)) {}
    Variant(Variant&& v) noexcept;
    ~Variant() { VariantClear(this); }
    Variant& operator=(const VARIANT& v);
    Variant& operator=(const Variant& v) { return *this = static_cast<const VARIANT&>(v); }
    Variant& operator=(Variant&& v) noexcept;

    Variant(bool v) noexcept : Variant() {
        vt = VT_BOOL;
        boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    }
    Variant(CHAR v) noexcept : Variant() { set(VT_I1, &VARIANT::cVal, v); }
    Variant(BYTE v) noexcept : Variant() { set(VT_UI1, &VARIANT::bVal, v); }
    Variant(SHORT v) noexcept : Variant() { set(VT_I2, &VARIANT::iVal, v); }
    Variant(USHORT v) noexcept : Variant() { set(VT_UI2, &VARIANT::uiVal, v); }
    Variant(LONG v) noexcept : Variant() { set(VT_I4, &VARIANT::lVal, v); }
    Variant(ULONG v) noexcept : Variant() { set(VT_UI4, &VARIANT::ulVal, v); }
    Variant(LONGLONG v) noexcept : Variant() { set(VT_I8, &VARIANT::llVal, v); }
    Variant(ULONGLONG v) noexcept : Variant() { set(VT_UI8, &VARIANT::ullVal, v); }
    Variant(FLOAT v) noexcept : Variant() { set(VT_R4, &VARIANT::fltVal, v); }
    Variant(DOUBLE v) noexcept : Variant() { set(VT_R8, &VARIANT::dblVal, v); }
    Variant(const CY& v) noexcept : Variant() { set(VT_CY, &VARIANT::cyVal, v); }
    Variant(const DECIMAL& v) noexcept : Variant() {
        decVal = v;
        vt = VT_DECIMAL;
    }
    Variant(const OLECHAR* text);  // VT_BSTR (a null text gives a null BSTR)
    Variant(std::u16string_view text);
    Variant(const std::u16string& text) : Variant(std::u16string_view(text)) {}
    Variant(const Bstr& text) : Variant(text.view()) {}
    Variant(const char* utf8);  // VT_BSTR of the UTF-8 text
    // Interface pointers: VT_DISPATCH when the interface derives from IDispatch, else VT_UNKNOWN
    // (AddRef'd).
    template <class I>
    requires std::is_convertible_v<I*, IUnknown*> Variant(I* p)
    noexcept : Variant() {
        if constexpr (std::is_convertible_v<I*, IDispatch*>) {
            vt = VT_DISPATCH;
            pdispVal = p;
        } else {
            vt = VT_UNKNOWN;
            punkVal = p;
        }
        if (p) p->AddRef();
    }
    template <class I>
    Variant(const ComPtr<I>& p) noexcept : Variant(p.get()) {}
    // Other pointers have no VARIANT form (they would silently become a boolean).
    template <class P>
    requires(!std::is_convertible_v<P*, IUnknown*>) Variant(P*)
    = delete;

    static Variant fromDate(DATE d) noexcept;
    static Variant error(SCODE code) noexcept;  // VT_ERROR
    static Variant missing() noexcept { return error(DISP_E_PARAMNOTFOUND); }
    static Variant null() noexcept;
    static Variant currency(LONGLONG scaledBy10000) noexcept;
    // Takes ownership of an array; the vt is VT_ARRAY | the array's element type.
    static Variant adoptArray(SAFEARRAY* array) noexcept;
    // A reference: VT_BYREF | elementVt pointing at p (nothing is owned).
    static Variant byRef(VARTYPE elementVt, void* p) noexcept;
    // Takes over a VARIANT's contents (the source becomes VT_EMPTY).
    static Variant adopt(VARIANT& v) noexcept;

    void clear() noexcept { VariantClear(this); }
    // The address for an out parameter; clears what was held.
    VARIANT* put() noexcept {
        clear();
        return this;
    }
    // Hands the contents over (this becomes VT_EMPTY).
    [[nodiscard]] VARIANT detach() noexcept;
    HRESULT changeType(VARTYPE type, const VARIANT* source = nullptr) noexcept;

    bool isEmpty() const noexcept { return vt == VT_EMPTY; }
    bool isNull() const noexcept { return vt == VT_NULL; }

    // Converted copies of the value; throw ComError (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW, ...).
    bool toBool() const;
    LONG toLong() const;
    ULONG toULong() const;
    LONGLONG toInt64() const;
    double toDouble() const;
    DATE toDate() const;
    Bstr toBstr() const;
    std::u16string toString() const;
    ComPtr<IDispatch> toDispatch() const;
    ComPtr<IUnknown> toUnknown() const;

  private:
    template <class M, class V>
    void set(VARTYPE t, M VARIANT::*member, V v) noexcept {
        vt = t;
        this->*member = static_cast<M>(v);
    }
};

// ---- Error info and ComError -------------------------------------------------------------------

struct ErrorDetails {
    GUID guid = GUID_NULL;
    std::u16string source;
    std::u16string description;
    std::u16string helpFile;
    DWORD helpContext = 0;
};

// Sets the calling thread's error info and answers hr, the form in which a server method reports
// a failure: `return setErrorInfo(E_FAIL, text, IID_IFoo, u"Foo.Foo.1");`.
TALMO_API HRESULT setErrorInfo(HRESULT hr, std::u16string_view description, REFIID iid = GUID_NULL,
                               std::u16string_view source = {}, std::u16string_view helpFile = {},
                               DWORD helpContext = 0);
TALMO_API void clearErrorInfo();
// Reads and consumes the thread's error info; false when there is none.
TALMO_API bool takeErrorInfo(ErrorDetails* out);
// The details of an error info object (without consuming anything).
TALMO_API ErrorDetails errorDetails(IErrorInfo* info);

class TALMO_API ComError : public std::exception {
  public:
    explicit ComError(HRESULT hr, ErrorDetails details = {});
    ComError(HRESULT hr, std::u16string_view description, REFIID iid = GUID_NULL,
             std::u16string_view source = {});
    ComError(const ComError&);
    ComError& operator=(const ComError&);
    ~ComError() override;

    HRESULT error() const noexcept { return hr_; }
    const std::u16string& description() const noexcept { return details_.description; }
    const std::u16string& source() const noexcept { return details_.source; }
    const GUID& guid() const noexcept { return details_.guid; }
    const ErrorDetails& details() const noexcept { return details_; }
    // "0x80004005: description" (UTF-8).
    const char* what() const noexcept override;
    // Sets these details as the thread's error info (when there is a description or a source).
    void setAsErrorInfo() const;

  private:
    HRESULT hr_;
    ErrorDetails details_;
    std::string what_;
};

namespace detail {
TALMO_API HRESULT hresultFromCurrentException() noexcept;
}

// Runs body (which answers an HRESULT) and turns anything it throws into an HRESULT: a ComError
// answers its HRESULT and leaves its details as the thread's error info; std::bad_alloc answers
// E_OUTOFMEMORY; another std::exception E_FAIL with its text as description; anything else
// E_UNEXPECTED.
template <class F>
HRESULT comBoundary(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return detail::hresultFromCurrentException();
    }
}

// ---- SAFEARRAY helpers -------------------------------------------------------------------------

// Access to an array's data for the lifetime of the object (SafeArrayAccessData / Unaccess).
template <class T>
class SafeArrayAccess {
  public:
    explicit SafeArrayAccess(SAFEARRAY* array) : array_(array) {
        void* data = nullptr;
        hr_ = array ? SafeArrayAccessData(array, &data) : E_INVALIDARG;
        if (SUCCEEDED(hr_)) {
            data_ = static_cast<T*>(data);
            count_ = 1;
            for (USHORT d = 0; d < array->cDims; ++d)
                count_ *= array->rgsabound[d].cElements;
        }
    }
    ~SafeArrayAccess() {
        if (SUCCEEDED(hr_)) SafeArrayUnaccessData(array_);
    }
    SafeArrayAccess(const SafeArrayAccess&) = delete;
    SafeArrayAccess& operator=(const SafeArrayAccess&) = delete;

    HRESULT result() const noexcept { return hr_; }
    explicit operator bool() const noexcept { return SUCCEEDED(hr_); }
    T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return count_; }
    std::span<T> span() const noexcept { return {data_, count_}; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }

  private:
    SAFEARRAY* array_;
    HRESULT hr_;
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

// Owns a SAFEARRAY (SafeArrayDestroy on destruction).
struct SafeArrayDeleter {
    void operator()(SAFEARRAY* a) const noexcept { SafeArrayDestroy(a); }
};
using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

// A one-dimensional VT_ARRAY|VT_VARIANT with lower bound 0 and `count` VT_EMPTY elements (the
// form of a music item). Throws ComError(E_OUTOFMEMORY) when it cannot be made.
TALMO_API Variant makeVariantArray(ULONG count);
// Element i of a one-dimensional array of VARIANTs (counted from its lower bound), or null when
// `v` is not such an array (also through VT_BYREF) or i is out of range. No lock is taken.
TALMO_API VARIANT* variantArrayElement(const VARIANT& v, ULONG i);
// Element count of a one-dimensional array VARIANT (0 when it is not one).
TALMO_API ULONG variantArrayCount(const VARIANT& v);

// ---- IDispatch calls ---------------------------------------------------------------------------

// Calls target->Invoke with `count` arguments in natural order (they are reversed for the
// call; the caller keeps ownership). A property put passes the last argument as the named
// DISPID_PROPERTYPUT argument. When Invoke answers DISP_E_EXCEPTION, its EXCEPINFO becomes the
// thread's error info and its scode the result. `result` (if any) is cleared first.
TALMO_API HRESULT invoke(IDispatch* target, DISPID id, WORD flags, VARIANT* result,
                         const VARIANT* args, std::size_t count);
inline HRESULT invoke(IDispatch* target, DISPID id, WORD flags, VARIANT* result,
                      std::span<const Variant> args) {
    std::vector<VARIANT> raw(args.begin(), args.end());  // shallow: `args` keeps ownership
    return invoke(target, id, flags, result, raw.data(), raw.size());
}
template <class... A>
HRESULT callMethod(IDispatch* target, DISPID id, VARIANT* result, A&&... args) {
    Variant list[sizeof...(A) + 1] = {Variant(std::forward<A>(args))...};
    return invoke(target, id, DISPATCH_METHOD, result,
                  std::span<const Variant>(list, sizeof...(A)));
}
inline HRESULT getProperty(IDispatch* target, DISPID id, VARIANT* result) {
    return invoke(target, id, DISPATCH_PROPERTYGET, result, nullptr, 0);
}
template <class V>
HRESULT putProperty(IDispatch* target, DISPID id, V&& value) {
    Variant v(std::forward<V>(value));
    return invoke(target, id, DISPATCH_PROPERTYPUT, nullptr, &v, 1);
}

// ---- Event sinks -------------------------------------------------------------------------------

// The arguments of one Invoke, positional ones in natural order (0 = first argument).
class TALMO_API DispatchArgs {
  public:
    DispatchArgs(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result);
    DISPID id() const noexcept { return id_; }
    WORD flags() const noexcept { return flags_; }
    UINT count() const noexcept { return positional_; }
    // Positional argument i (a VT_BYREF|VT_VARIANT argument is followed to its VARIANT).
    VARIANT& operator[](UINT i) const;
    // The named DISPID_THIS argument (script callbacks), or null.
    const VARIANT* thisArgument() const noexcept;
    // Converted copies; throw ComError(DISP_E_BADPARAMCOUNT / DISP_E_TYPEMISMATCH).
    Variant value(UINT i) const;
    LONG toLong(UINT i) const { return value(i).toLong(); }
    double toDouble(UINT i) const { return value(i).toDouble(); }
    bool toBool(UINT i) const { return value(i).toBool(); }
    std::u16string toString(UINT i) const { return value(i).toString(); }
    VARIANT* result() const noexcept { return result_; }

  private:
    DISPID id_;
    WORD flags_;
    DISPPARAMS* params_;
    VARIANT* result_;
    UINT positional_;
};

// An IDispatch object that answers events of one dispinterface by handlers per DISPID (results
// ignored by the firing side; an unknown DISPID answers S_OK and does nothing). Handlers may be
// added at any time from any thread; they run on the firing thread.
class TALMO_API DispatchSink : public IDispatch {
  public:
    using Handler = std::function<HRESULT(DispatchArgs&)>;

    // A sink answering QueryInterface for IUnknown, IDispatch and eventIid.
    static ComPtr<DispatchSink> create(REFIID eventIid);

    void on(DISPID id, Handler handler);
    // Connects to the connection point of `source` for the event IID / disconnects. The sink
    // holds the source until unadvise() (the source's point holds the sink meanwhile).
    HRESULT advise(IUnknown* source);
    HRESULT unadvise();
    DWORD cookie() const noexcept;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) override;

  protected:
    explicit DispatchSink(REFIID eventIid);
    virtual ~DispatchSink();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Connects a sink to the connection point of `source` for `iid` (the replacement of AtlAdvise).
TALMO_API HRESULT adviseSink(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie);
TALMO_API HRESULT unadviseSink(IUnknown* source, REFIID iid, DWORD cookie);

}  // namespace talmo::com
