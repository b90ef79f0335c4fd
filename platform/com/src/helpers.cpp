// Bstr, Variant, SAFEARRAY helpers and IDispatch calls.
#include <memory>
#include <vector>

#include "win/comutil.h"
#include "win/utf.h"

namespace talmo::com {

bool isSameObject(IUnknown* a, IUnknown* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    ComPtr<IUnknown> ua, ub;
    if (FAILED(a->QueryInterface(IID_IUnknown, ua.putVoid())) ||
        FAILED(b->QueryInterface(IID_IUnknown, ub.putVoid())))
        return false;
    return ua.get() == ub.get();
}

// ---- Bstr ---------------------------------------------------------------------------------------

namespace {
BSTR allocOrThrow(const char16_t* p, std::size_t n) {
    BSTR s = SysAllocStringLen(p, static_cast<UINT>(n));
    if (!s) throwComError(E_OUTOFMEMORY);
    return s;
}
}  // namespace

Bstr::Bstr(const OLECHAR* text) {
    if (text) {
        std::u16string_view v = inText(text);
        s_ = allocOrThrow(v.data(), v.size());
    }
}

Bstr::Bstr(std::u16string_view text) : s_(allocOrThrow(text.data(), text.size())) {}

Bstr::Bstr(std::string_view utf8) {
    std::u16string t = toUtf16(utf8);
    s_ = allocOrThrow(t.data(), t.size());
}

Bstr::Bstr(const Bstr& o) {
    if (o.s_) s_ = allocOrThrow(o.s_, o.length());
}

Bstr::~Bstr() {
    reset();
}

Bstr& Bstr::operator=(const Bstr& o) {
    if (this != std::addressof(o)) Bstr(o).swapInto(*this);
    return *this;
}

Bstr& Bstr::operator=(Bstr&& o) noexcept {
    if (this != std::addressof(o)) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
}

Bstr& Bstr::operator=(std::u16string_view text) {
    Bstr(text).swapInto(*this);
    return *this;
}

void Bstr::swapInto(Bstr& other) noexcept {
    std::swap(s_, other.s_);
}

BSTR Bstr::copy() const {
    if (!s_) return nullptr;
    return allocOrThrow(s_, length());
}

void Bstr::reset() noexcept {
    SysFreeString(std::exchange(s_, nullptr));
}

std::string Bstr::utf8() const {
    return toUtf8(view());
}

Bstr& Bstr::operator+=(std::u16string_view more) {
    std::u16string t(view());
    t += more;
    Bstr(std::u16string_view(t)).swapInto(*this);
    return *this;
}

// ---- Variant ------------------------------------------------------------------------------------

Variant::Variant(const VARIANT& v) : Variant() {
    check(VariantCopy(this, &v));
}

Variant::Variant(Variant&& v) noexcept {
    static_cast<VARIANT&>(*this) = static_cast<VARIANT&>(v);
    VariantInit(&v);
}

Variant& Variant::operator=(const VARIANT& v) {
    if (this != &v) check(VariantCopy(this, &v));
    return *this;
}

Variant& Variant::operator=(Variant&& v) noexcept {
    if (this != &v) {
        VariantClear(this);
        static_cast<VARIANT&>(*this) = static_cast<VARIANT&>(v);
        VariantInit(&v);
    }
    return *this;
}

Variant::Variant(const OLECHAR* text) : Variant() {
    vt = VT_BSTR;
    if (text) {
        std::u16string_view v = inText(text);
        bstrVal = allocOrThrow(v.data(), v.size());
    }
}

Variant::Variant(std::u16string_view text) : Variant() {
    bstrVal = allocOrThrow(text.data(), text.size());
    vt = VT_BSTR;
}

Variant::Variant(const char* utf8) : Variant() {
    vt = VT_BSTR;
    if (utf8) {
        std::u16string t = toUtf16(utf8);
        bstrVal = allocOrThrow(t.data(), t.size());
    }
}

Variant Variant::fromDate(DATE d) noexcept {
    Variant v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

Variant Variant::error(SCODE code) noexcept {
    Variant v;
    v.vt = VT_ERROR;
    v.scode = code;
    return v;
}

Variant Variant::null() noexcept {
    Variant v;
    v.vt = VT_NULL;
    return v;
}

Variant Variant::currency(LONGLONG scaled) noexcept {
    Variant v;
    v.vt = VT_CY;
    v.cyVal.int64 = scaled;
    return v;
}

Variant Variant::adoptArray(SAFEARRAY* array) noexcept {
    Variant v;
    VARTYPE et = VT_EMPTY;
    if (array && FAILED(SafeArrayGetVartype(array, &et))) et = VT_EMPTY;
    v.vt = static_cast<VARTYPE>(VT_ARRAY | et);
    v.parray = array;
    return v;
}

Variant Variant::byRef(VARTYPE elementVt, void* p) noexcept {
    Variant v;
    v.vt = static_cast<VARTYPE>(VT_BYREF | elementVt);
    v.byref = p;
    return v;
}

Variant Variant::adopt(VARIANT& src) noexcept {
    Variant v;
    static_cast<VARIANT&>(v) = src;
    VariantInit(&src);
    return v;
}

VARIANT Variant::detach() noexcept {
    VARIANT r = *this;
    VariantInit(this);
    return r;
}

HRESULT Variant::changeType(VARTYPE type, const VARIANT* source) noexcept {
    return VariantChangeType(this, source ? source : this, 0, type);
}

namespace {
Variant converted(const VARIANT& v, VARTYPE t) {
    Variant r;
    check(VariantChangeType(&r, &v, 0, t));
    return r;
}
}  // namespace

bool Variant::toBool() const {
    return converted(*this, VT_BOOL).boolVal != VARIANT_FALSE;
}
LONG Variant::toLong() const {
    return converted(*this, VT_I4).lVal;
}
ULONG Variant::toULong() const {
    return converted(*this, VT_UI4).ulVal;
}
LONGLONG Variant::toInt64() const {
    return converted(*this, VT_I8).llVal;
}
double Variant::toDouble() const {
    return converted(*this, VT_R8).dblVal;
}
DATE Variant::toDate() const {
    return converted(*this, VT_DATE).date;
}
Bstr Variant::toBstr() const {
    Variant r = converted(*this, VT_BSTR);
    return Bstr::adopt(std::exchange(r.bstrVal, nullptr));
}
std::u16string Variant::toString() const {
    return std::u16string(inText(converted(*this, VT_BSTR).bstrVal));
}
ComPtr<IDispatch> Variant::toDispatch() const {
    Variant r = converted(*this, VT_DISPATCH);
    ComPtr<IDispatch> p;
    p.attach(std::exchange(r.pdispVal, nullptr));
    return p;
}
ComPtr<IUnknown> Variant::toUnknown() const {
    Variant r = converted(*this, VT_UNKNOWN);
    ComPtr<IUnknown> p;
    p.attach(std::exchange(r.punkVal, nullptr));
    return p;
}

// ---- SAFEARRAY helpers --------------------------------------------------------------------------

Variant makeVariantArray(ULONG count) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, count);
    if (!a) throwComError(E_OUTOFMEMORY);
    return Variant::adoptArray(a);
}

namespace {
SAFEARRAY* vectorOf(const VARIANT& v) {
    const VARIANT* p = &v;
    if (p->vt == (VT_BYREF | VT_VARIANT) && p->pvarVal) p = p->pvarVal;
    SAFEARRAY* a = nullptr;
    if (p->vt == (VT_ARRAY | VT_VARIANT))
        a = p->parray;
    else if (p->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) && p->pparray)
        a = *p->pparray;
    if (!a || a->cDims != 1 || a->cbElements != sizeof(VARIANT) || !a->pvData) return nullptr;
    return a;
}
}  // namespace

VARIANT* variantArrayElement(const VARIANT& v, ULONG i) {
    SAFEARRAY* a = vectorOf(v);
    if (!a || i >= a->rgsabound[0].cElements) return nullptr;
    return static_cast<VARIANT*>(a->pvData) + i;
}

ULONG variantArrayCount(const VARIANT& v) {
    SAFEARRAY* a = vectorOf(v);
    return a ? a->rgsabound[0].cElements : 0;
}

// ---- IDispatch calls ---------------------------------------------------------------------------

HRESULT invoke(IDispatch* target, DISPID id, WORD flags, VARIANT* result, const VARIANT* args,
               std::size_t count) {
    if (!target) return E_POINTER;
    if (count && !args) return E_INVALIDARG;
    std::vector<VARIANT> reversed(count);  // shallow copies
    for (std::size_t i = 0; i < count; ++i)
        reversed[i] = args[count - 1 - i];
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && !reversed.empty()) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    EXCEPINFO excep{};
    UINT argErr = 0;
    if (result) VariantClear(result);
    HRESULT hr =
        target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &excep, &argErr);
    if (hr == DISP_E_EXCEPTION) {
        if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
        HRESULT code = excep.scode ? excep.scode : E_FAIL;
        setErrorInfo(code, inText(excep.bstrDescription), GUID_NULL, inText(excep.bstrSource),
                     inText(excep.bstrHelpFile), excep.dwHelpContext);
        hr = code;
    }
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return hr;
}

}  // namespace talmo::com
