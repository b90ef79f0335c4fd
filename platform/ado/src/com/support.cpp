// Conversions, error reporting and property bags of the data-access objects.
#include <cmath>
#include <cstring>

#include "com/dispatch_tables.h"
#include "com/internal.h"
#include "win/utf.h"

namespace talmo::ado::detail {

using talmo::com::As;
using talmo::com::DispatchImpl;
using talmo::com::Interfaces;
using talmo::com::Object;
using talmo::com::ObjectRoot;

// ---- Values ------------------------------------------------------------------------------------

bool isMissing(const VARIANT& v) {
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

Value toValue(const VARIANT& in) {
    const VARIANT* v = &in;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    VARTYPE vt = v->vt;
    if (vt & VT_BYREF) {
        // Read through the reference as its own type.
        Variant copy;
        if (FAILED(VariantCopyInd(&copy, v))) {
            engine::fail(DB_E_CANTCONVERTVALUE, engine::msg::kDataConversion);
        }
        return toValue(copy);
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return Value::null();
        case VT_ERROR:
            if (v->scode == DISP_E_PARAMNOTFOUND) return Value::null();
            return Value::integer(v->scode);
        case VT_I1:
            return Value::integer(v->cVal);
        case VT_UI1:
            return Value::integer(v->bVal);
        case VT_I2:
            return Value::integer(v->iVal);
        case VT_UI2:
            return Value::integer(v->uiVal);
        case VT_I4:
            return Value::integer(v->lVal);
        case VT_UI4:
            return Value::integer(v->ulVal);
        case VT_INT:
            return Value::integer(v->intVal);
        case VT_UINT:
            return Value::integer(v->uintVal);
        case VT_I8:
            return Value::integer(v->llVal);
        case VT_UI8:
            if (v->ullVal > static_cast<ULONGLONG>(INT64_MAX))
                return Value::real(double(v->ullVal));
            return Value::integer(static_cast<std::int64_t>(v->ullVal));
        case VT_R4:
            return Value::real(v->fltVal);
        case VT_R8:
        case VT_DATE:
            return Value::real(v->dblVal);
        case VT_CY:
            return Value::real(static_cast<double>(v->cyVal.int64) / 10000.0);
        case VT_BOOL:
            return Value::integer(v->boolVal ? -1 : 0);
        case VT_BSTR:
            return Value::text(talmo::com::inText(v->bstrVal));
        case VT_DECIMAL: {
            Variant d;
            if (FAILED(VariantChangeType(&d, v, 0, VT_R8))) {
                engine::fail(DB_E_CANTCONVERTVALUE, engine::msg::kDataConversion);
            }
            return Value::real(d.dblVal);
        }
        default:
            break;
    }
    if (vt == (VT_ARRAY | VT_UI1) && v->parray) {
        talmo::com::SafeArrayAccess<BYTE> a(v->parray);
        if (a) return Value::blob(engine::Blob(reinterpret_cast<const char*>(a.data()), a.size()));
    }
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        Variant t;
        if (SUCCEEDED(VariantChangeType(&t, v, 0, VT_BSTR))) {
            return Value::text(talmo::com::bstrText(t.bstrVal));
        }
    }
    engine::fail(DB_E_CANTCONVERTVALUE, engine::msg::kDataConversion);
}

void toVariant(const Value& v, DataTypeEnum type, VARIANT* out) {
    VariantClear(out);
    if (v.isNull()) {
        out->vt = VT_NULL;
        return;
    }
    if (v.isText()) {
        if (engine::isTextType(type) || type == adGUID || type == adEmpty || type == adVariant ||
            !v.isNumber()) {
            const std::u16string& t = v.asText();
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
            return;
        }
    }
    if (v.isBlob()) {
        const engine::Blob& b = v.asBlob();
        SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size()));
        if (a && !b.empty()) {
            void* data = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(a, &data))) {
                std::memcpy(data, b.data(), b.size());
                SafeArrayUnaccessData(a);
            }
        }
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = a;
        return;
    }
    if (v.isNumber()) {
        double d = v.number();
        switch (type) {
            case adDate:
            case adDBDate:
            case adDBTime:
            case adDBTimeStamp:
                out->vt = VT_DATE;
                out->date = d;
                return;
            case adDouble:
            case adNumeric:
            case adDecimal:
            case adVarNumeric:
                out->vt = VT_R8;
                out->dblVal = d;
                return;
            case adSingle:
                out->vt = VT_R4;
                out->fltVal = static_cast<FLOAT>(d);
                return;
            case adCurrency:
                out->vt = VT_CY;
                out->cyVal.int64 = std::llround(d * 10000.0);
                return;
            case adBoolean:
                out->vt = VT_BOOL;
                out->boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
                return;
            case adSmallInt:
                if (v.isInt() && v.asInt() >= -32768 && v.asInt() <= 32767) {
                    out->vt = VT_I2;
                    out->iVal = static_cast<SHORT>(v.asInt());
                    return;
                }
                break;
            case adUnsignedTinyInt:
                if (v.isInt() && v.asInt() >= 0 && v.asInt() <= 255) {
                    out->vt = VT_UI1;
                    out->bVal = static_cast<BYTE>(v.asInt());
                    return;
                }
                break;
            case adBigInt:
                if (v.isInt()) {
                    out->vt = VT_I8;
                    out->llVal = v.asInt();
                    return;
                }
                break;
            case adVarWChar:
            case adWChar:
            case adLongVarWChar:
            case adBSTR:
            case adChar:
            case adVarChar:
            case adLongVarChar: {
                std::u16string t = engine::numberText(v);
                out->vt = VT_BSTR;
                out->bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
                return;
            }
            default:
                break;
        }
        // Integer fields and whole numbers of expressions: a long, never a 64-bit integer.
        if (v.isInt() && v.asInt() >= INT32_MIN && v.asInt() <= INT32_MAX) {
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(v.asInt());
            return;
        }
        out->vt = VT_R8;
        out->dblVal = d;
        return;
    }
    const std::u16string& t = v.asText();
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
}

std::u16string variantText(const VARIANT& in) {
    const VARIANT* v = &in;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    if (isMissing(*v) || v->vt == VT_NULL) return {};
    if (v->vt == VT_BSTR) return std::u16string(talmo::com::inText(v->bstrVal));
    if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal) {
        return std::u16string(talmo::com::inText(*v->pbstrVal));
    }
    Variant t;
    if (FAILED(VariantChangeType(&t, v, 0, VT_BSTR))) {
        engine::fail(adoError(adErrInvalidArgument), engine::msg::kInvalidArgument);
    }
    return std::u16string(talmo::com::bstrText(t.bstrVal));
}

long variantLong(const VARIANT& in, long fallback) {
    const VARIANT* v = &in;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    if (isMissing(*v)) return fallback;
    Variant t;
    if (FAILED(VariantChangeType(&t, v, 0, VT_I4))) {
        engine::fail(adoError(adErrInvalidArgument), engine::msg::kInvalidArgument);
    }
    return t.lVal;
}

// ---- Errors ------------------------------------------------------------------------------------

HRESULT reportError(const engine::Error& e, const std::shared_ptr<ErrorList>& errors, REFIID iid,
                    const char16_t* source) noexcept {
    try {
        if (errors) {
            ErrorRecord r;
            r.number = e.hr;
            r.description = e.description;
            r.nativeError = e.nativeError;
            r.sqlState = e.sqlState;
            r.source =
                HRESULT_FACILITY(e.hr) == FACILITY_CONTROL ? source : u"Talmo SQLite provider";
            errors->set(r);
        }
        return talmo::com::setErrorInfo(e.hr, e.description, iid, source);
    } catch (...) {
        return e.hr;
    }
}

// ---- Property bags
// -------------------------------------------------------------------------------

void PropertyBag::add(std::u16string name, Variant value, DataTypeEnum type, bool readOnly) {
    std::lock_guard g(mu);
    PropertyEntry e;
    e.name = std::move(name);
    e.value = std::move(value);
    e.type = type;
    e.readOnly = readOnly;
    entries_.push_back(std::move(e));
}

PropertyEntry* PropertyBag::find(std::u16string_view name) {
    std::lock_guard g(mu);
    for (PropertyEntry& e : entries_) {
        if (equalNoCase(e.name, name)) return &e;
    }
    return nullptr;
}

namespace {

const char16_t kSource[] = u"ADODB.Properties";

class PropertyObject : public ObjectRoot<PropertyObject>, public DispatchImpl<Property> {
  public:
    using Interfaces = talmo::com::Interfaces<Property, As<IDispatch, Property>>;
    PropertyObject(std::shared_ptr<PropertyBag> bag, std::size_t index)
        : bag_(std::move(bag)), index_(index) {}

    HRESULT get_Value(VARIANT* pval) override {
        if (!pval) return E_POINTER;
        std::lock_guard g(bag_->mu);
        return VariantCopy(pval, &entry().value);
    }
    HRESULT put_Value(VARIANT val) override {
        return boundary(nullptr, IID_Property, kSource, [&] {
            std::lock_guard g(bag_->mu);
            PropertyEntry& e = entry();
            if (e.readOnly) {
                engine::failAdo(adErrIllegalOperation,
                                u"The property '" + e.name + u"' cannot be changed.");
            }
            e.value = Variant(val);
            return S_OK;
        });
    }
    HRESULT get_Name(BSTR* pbstr) override {
        if (!pbstr) return E_POINTER;
        std::lock_guard g(bag_->mu);
        *pbstr = SysAllocString(entry().name.c_str());
        return S_OK;
    }
    HRESULT get_Type(DataTypeEnum* ptype) override {
        if (!ptype) return E_POINTER;
        std::lock_guard g(bag_->mu);
        *ptype = entry().type;
        return S_OK;
    }
    HRESULT get_Attributes(LONG* pl) override {
        if (!pl) return E_POINTER;
        std::lock_guard g(bag_->mu);
        *pl = entry().attributes;
        return S_OK;
    }
    HRESULT put_Attributes(LONG l) override {
        std::lock_guard g(bag_->mu);
        entry().attributes = l;
        return S_OK;
    }

  private:
    PropertyEntry& entry() { return bag_->entries()[index_]; }
    std::shared_ptr<PropertyBag> bag_;
    std::size_t index_;
};

class PropertiesObject : public ObjectRoot<PropertiesObject>, public DispatchImpl<Properties> {
  public:
    using Interfaces = talmo::com::Interfaces<Properties, As<IDispatch, Properties>>;
    explicit PropertiesObject(std::shared_ptr<PropertyBag> bag) : bag_(std::move(bag)) {}

    HRESULT get_Count(LONG* c) override {
        if (!c) return E_POINTER;
        std::lock_guard g(bag_->mu);
        *c = static_cast<LONG>(bag_->entries().size());
        return S_OK;
    }
    HRESULT _NewEnum(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT raw_Refresh() override { return S_OK; }
    HRESULT get_Item(VARIANT index, Property** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return boundary(nullptr, IID_Properties, kSource, [&] {
            std::lock_guard g(bag_->mu);
            std::size_t found = bag_->entries().size();
            const VARIANT* v = &index;
            while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
                v = v->pvarVal;
            if (v->vt == VT_BSTR || v->vt == (VT_BYREF | VT_BSTR)) {
                std::u16string name = variantText(*v);
                for (std::size_t i = 0; i < bag_->entries().size(); ++i) {
                    if (equalNoCase(bag_->entries()[i].name, name)) found = i;
                }
            } else {
                long i = variantLong(*v, -1);
                if (i >= 0) found = static_cast<std::size_t>(i);
            }
            if (found >= bag_->entries().size()) {
                engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
            }
            ComPtr<Object<PropertyObject>> p;
            talmo::com::check(talmo::com::createObject<PropertyObject>(p, bag_, found));
            *pp = static_cast<Property*>(p.detach());
            return S_OK;
        });
    }

  private:
    std::shared_ptr<PropertyBag> bag_;
};

}  // namespace

ComPtr<Properties> propertiesFor(std::shared_ptr<PropertyBag> bag) {
    ComPtr<Object<PropertiesObject>> p;
    talmo::com::check(talmo::com::createObject<PropertiesObject>(p, std::move(bag)));
    ComPtr<Properties> r;
    r.attach(static_cast<Properties*>(p.detach()));
    return r;
}

}  // namespace talmo::ado::detail
