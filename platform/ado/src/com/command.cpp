// Command objects and their Parameters.
#include <mutex>

#include "com/dispatch_tables.h"
#include "com/internal.h"
#include "win/utf.h"

namespace talmo::ado::detail {

using talmo::com::As;
using talmo::com::DispatchImpl;
using talmo::com::Object;
using talmo::com::ObjectRoot;

namespace {

// Implements the ADO command object, the collection of parameters it owns and the single
// parameter. A run starts in raw_Execute, which settles the connection, the list of values and the
// option bits, then hands them with the command text to executeText. The values come either from
// the caller's argument or from the collection, where parameterValues asks each input parameter
// for its converted value. A connection must be set before a run, and a parameter takes part only
// after it has been appended to the collection. Code that can raise ADO errors runs inside a
// boundary call, which yields the HRESULT for the COM caller.
const char16_t kSource[] = u"ADODB.Command";

// One parameter: a stored VARIANT plus the type, direction and size that describe it. Setters only
// record what they are given; the value is converted to the declared type later, in boundValue, so
// type and value may be set in either order.
class ParameterObject : public ObjectRoot<ParameterObject>, public DispatchImpl<_Parameter> {
  public:
    using Interfaces = talmo::com::Interfaces<_Parameter, As<IDispatch, _Parameter>>;

    std::u16string name;
    Variant value;
    // adEmpty means no type was declared, and boundValue then skips conversion.
    DataTypeEnum type = adEmpty;
    ParameterDirectionEnum direction = adParamInput;
    ADO_LONGPTR size = 0;
    BYTE precision = 0, scale = 0;
    LONG attributes = 0;

    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        // A new bag is made for each call, and the parameter keeps no reference to it.
        return talmo::com::comBoundary([&] {
            *pp = propertiesFor(std::make_shared<PropertyBag>()).detach();
            return S_OK;
        });
    }
    HRESULT get_Name(BSTR* p) override {
        if (!p) return E_POINTER;
        auto l = lockObject();
        *p = SysAllocString(name.c_str());
        return S_OK;
    }
    HRESULT put_Name(BSTR b) override {
        auto l = lockObject();
        name = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
    HRESULT get_Value(VARIANT* p) override {
        if (!p) return E_POINTER;
        auto l = lockObject();
        // VariantCopy first clears its destination, so an out argument holding garbage must be
        // initialised or the copy would try to free it.
        VariantInit(p);
        return VariantCopy(p, &value);
    }
    HRESULT put_Value(VARIANT v) override {
        auto l = lockObject();
        // VariantCopyInd follows a by-reference VARIANT to the data itself, so the parameter does
        // not keep a pointer into the caller's variable.
        return VariantCopyInd(&value, &v);
    }
    HRESULT get_Type(DataTypeEnum* p) override {
        if (!p) return E_POINTER;
        *p = type;
        return S_OK;
    }
    HRESULT put_Type(DataTypeEnum t) override {
        type = t;
        return S_OK;
    }
    HRESULT put_Direction(ParameterDirectionEnum d) override {
        direction = d;
        return S_OK;
    }
    HRESULT get_Direction(ParameterDirectionEnum* p) override {
        if (!p) return E_POINTER;
        *p = direction;
        return S_OK;
    }
    HRESULT put_Precision(BYTE b) override {
        precision = b;
        return S_OK;
    }
    HRESULT get_Precision(BYTE* p) override {
        if (!p) return E_POINTER;
        *p = precision;
        return S_OK;
    }
    HRESULT put_NumericScale(BYTE b) override {
        scale = b;
        return S_OK;
    }
    HRESULT get_NumericScale(BYTE* p) override {
        if (!p) return E_POINTER;
        *p = scale;
        return S_OK;
    }
    HRESULT put_Size(ADO_LONGPTR l) override {
        size = l;
        return S_OK;
    }
    HRESULT get_Size(ADO_LONGPTR* p) override {
        if (!p) return E_POINTER;
        *p = size;
        return S_OK;
    }
    HRESULT raw_AppendChunk(VARIANT v) override {
        auto l = lockObject();
        // Chunks are joined only when both sides are strings: a stored "ab" followed by "cd"
        // becomes "abcd". In other cases, including the first chunk on an empty value, the chunk
        // replaces what was stored.
        if (value.vt == VT_BSTR && v.vt == VT_BSTR) {
            value = Variant(std::u16string(talmo::com::bstrText(value.bstrVal)) +
                            std::u16string(talmo::com::inText(v.bstrVal)));
            return S_OK;
        }
        return VariantCopyInd(&value, &v);
    }
    HRESULT get_Attributes(LONG* p) override {
        if (!p) return E_POINTER;
        *p = attributes;
        return S_OK;
    }
    HRESULT put_Attributes(LONG a) override {
        attributes = a;
        return S_OK;
    }

    // The value as it is bound: converted to the parameter's type when it has one.
    Value boundValue() {
        auto l = lockObject();
        Value v = toValue(value);
        // adEmpty and adVariant name no concrete type to convert to, so such values are bound as
        // toValue delivers them. With adInteger declared, a stored string goes through coerce
        // first.
        if (type != adEmpty && type != adVariant) v = engine::coerce(v, type);
        return v;
    }
};

// Declared ahead because ParametersObject needs it before its definition, which follows that
// class.
ParameterObject* parameterImpl(_Parameter* p);

// The ordered collection of a command's parameters. Order matters, because the command binds
// values by their position here. Lookups by name or by index go through find, which expects the
// caller to hold the lock.
class ParametersObject : public ObjectRoot<ParametersObject>, public DispatchImpl<Parameters> {
  public:
    using Interfaces = talmo::com::Interfaces<Parameters, As<IDispatch, Parameters>>;

    // Holds only parameters of this library: raw_Append rejects others, and find and
    // parameterValues then use parameterImpl's result without a null check. Code that adds items
    // by another route must keep this rule.
    std::vector<ComPtr<_Parameter>> items;

    HRESULT get_Count(LONG* c) override {
        if (!c) return E_POINTER;
        auto l = lockObject();
        *c = static_cast<LONG>(items.size());
        return S_OK;
    }
    HRESULT _NewEnum(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT raw_Refresh() override { return S_OK; }
    HRESULT raw_Append(IDispatch* object) override {
        return boundary(nullptr, IID_Parameters, kSource, [&] {
            ComPtr<_Parameter> p = ComPtr<_Parameter>::from(object);
            // Null, an object without _Parameter and a foreign implementation are all refused
            // here, before the list is touched. Names are not compared, so duplicates are
            // accepted.
            if (!p || !parameterImpl(p)) {
                engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
            }
            auto l = lockObject();
            items.push_back(p);
            return S_OK;
        });
    }
    HRESULT raw_Delete(VARIANT index) override {
        return boundary(nullptr, IID_Parameters, kSource, [&] {
            auto l = lockObject();
            // The lock taken above covers both the lookup and the erase, so the index cannot go
            // stale between them. Parameters after the removed one move down by one position.
            items.erase(items.begin() + find(index));
            return S_OK;
        });
    }
    HRESULT get_Item(VARIANT index, _Parameter** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return boundary(nullptr, IID_Parameters, kSource, [&] {
            auto l = lockObject();
            *pp = ComPtr<_Parameter>(items[find(index)]).detach();
            return S_OK;
        });
    }

  private:
    // Turns a name or a zero-based number into a position in items. It relies on failAdo not
    // returning, since a string that matches nothing must not fall through to the numeric path.
    std::size_t find(const VARIANT& index) {
        if (index.vt == VT_BSTR) {
            std::u16string n(talmo::com::inText(index.bstrVal));
            for (std::size_t i = 0; i < items.size(); ++i) {
                // With duplicate names the first one appended wins.
                if (equalNoCase(parameterImpl(items[i])->name, n)) return i;
            }
            engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
        }
        long i = variantLong(index, -1);
        // The negative test must come before the cast to an unsigned type. With three items, 0 to
        // 2 are accepted, while -1 and 3 raise adErrItemNotFound.
        if (i < 0 || static_cast<std::size_t>(i) >= items.size()) {
            engine::failAdo(adErrItemNotFound, engine::msg::kItemNotFound);
        }
        return static_cast<std::size_t>(i);
    }
};

// The implementation behind a _Parameter of this library (null for a foreign one).
ParameterObject* parameterImpl(_Parameter* p) {
    // The cast also gives null for a null pointer, so callers can test both cases at once.
    return dynamic_cast<ParameterObject*>(p);
}

// The command itself. COM clients use it through _Command, while IAdoCommandImpl gives library
// code direct access to the text, type, connection and values. The object lock is held only for
// short reads and writes of state, not across a run.
class CommandObject : public ObjectRoot<CommandObject>,
                      public DispatchImpl<_Command>,
                      public IAdoCommandImpl,
                      public talmo::com::SupportErrorInfoImpl<_Command> {
  public:
    using Interfaces = talmo::com::Interfaces<_Command, As<IDispatch, _Command>, IAdoCommandImpl,
                                              ISupportErrorInfo>;

    // Creates the parameter collection, which then lasts as long as the command. Other methods use
    // params_ without a null check, so this must succeed before the object is used.
    HRESULT FinalConstruct() {
        ComPtr<Object<ParametersObject>> p;
        HRESULT hr = talmo::com::createObject<ParametersObject>(p);
        if (FAILED(hr)) return hr;
        params_ = p;
        return S_OK;
    }

    // IAdoCommandImpl
    std::u16string commandText() override {
        auto l = lockObject();
        return text_;
    }
    CommandTypeEnum commandType() override { return type_; }
    std::vector<Value> parameterValues() override {
        auto l = lockObject();
        std::vector<Value> out;
        for (auto& p : params_->items) {
            ParameterObject* impl = parameterImpl(p);
            // Output and return-value parameters supply no value and take no slot in the list. For
            // input A, output B and input C the result is A, C.
            if (impl->direction == adParamInput || impl->direction == adParamInputOutput ||
                impl->direction == adParamUnknown) {
                // boundValue takes the parameter's lock while the command's lock is held, so the
                // order is command first, then parameter. Taking them the other way round
                // elsewhere could deadlock.
                out.push_back(impl->boundValue());
            }
        }
        return out;
    }
    ComPtr<_Connection> commandConnection() override {
        auto l = lockObject();
        return connection_;
    }

    HRESULT get_Properties(Properties** pp) override {
        if (!pp) return E_POINTER;
        return talmo::com::comBoundary([&] {
            *pp = propertiesFor(std::make_shared<PropertyBag>()).detach();
            return S_OK;
        });
    }
    HRESULT get_ActiveConnection(_Connection** pp) override {
        if (!pp) return E_POINTER;
        auto l = lockObject();
        *pp = ComPtr<_Connection>(connection_).detach();
        return S_OK;
    }
    HRESULT putref_ActiveConnection(_Connection* c) override {
        return boundary(nullptr, IID__Command, kSource, [&] {
            // Null is allowed and detaches the command from its connection; a later run then fails
            // with adErrInvalidConnection. A connection from another implementation is refused,
            // leaving the current one in place.
            if (c && !connectionImpl(c)) {
                engine::failAdo(adErrInvalidConnection, engine::msg::kInvalidArgument);
            }
            auto l = lockObject();
            connection_ = c;
            return S_OK;
        });
    }
    HRESULT put_ActiveConnection(VARIANT v) override {
        return boundary(nullptr, IID__Command, kSource, [&] {
            // Resolved before the lock is taken, so a failure leaves the old connection set and
            // other threads are not held up meanwhile.
            ComPtr<_Connection> c = connectionFromVariant(v);
            auto l = lockObject();
            connection_ = c;
            return S_OK;
        });
    }
    HRESULT get_CommandText(BSTR* p) override {
        if (!p) return E_POINTER;
        auto l = lockObject();
        *p = SysAllocStringLen(text_.data(), static_cast<UINT>(text_.size()));
        return S_OK;
    }
    HRESULT put_CommandText(BSTR b) override {
        auto l = lockObject();
        text_ = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
    HRESULT get_CommandTimeout(LONG* p) override {
        if (!p) return E_POINTER;
        *p = timeout_;
        return S_OK;
    }
    HRESULT put_CommandTimeout(LONG t) override {
        timeout_ = t;
        return S_OK;
    }
    HRESULT get_Prepared(VARIANT_BOOL* p) override {
        if (!p) return E_POINTER;
        *p = prepared_;
        return S_OK;
    }
    HRESULT put_Prepared(VARIANT_BOOL b) override {
        prepared_ = b;  // statements are always prepared once per connection and kept
        return S_OK;
    }
    // Runs the command. Work that can raise an error sits inside the boundary, and the result
    // pointer is cleared first so that a failure leaves the caller with null.
    HRESULT raw_Execute(VARIANT* recordsAffected, VARIANT* parameters, LONG options,
                        _Recordset** pprs) override {
        if (pprs) *pprs = nullptr;
        // The local pointer keeps the connection alive for the whole run, even if another thread
        // assigns a different one. It is fetched ahead of the boundary because the boundary needs
        // that connection's error list.
        ComPtr<_Connection> conn = commandConnection();
        std::shared_ptr<ErrorList> errors =
            conn && connectionImpl(conn) ? connectionImpl(conn)->errorList() : nullptr;
        return boundary(errors, IID__Command, kSource, [&] {
            if (!conn) {
                engine::failAdo(adErrInvalidConnection,
                                u"The connection cannot be used to perform this operation. It "
                                u"is either closed or invalid in this context.");
            }
            std::vector<Value> values;
            // Values passed by the caller replace the Parameters collection entirely; the two are
            // not merged.
            if (parameters && !isMissing(*parameters)) {
                const VARIANT* v = parameters;
                // Steps through VARIANTs that merely point to another VARIANT, until the one
                // holding the data is reached.
                while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
                    v = v->pvarVal;
                if ((v->vt & VT_ARRAY) && v->parray) {
                    VARTYPE et = VT_EMPTY;
                    SafeArrayGetVartype(v->parray, &et);
                    // SafeArrayAccess below reads the elements as VARIANTs, so an array of, say,
                    // VT_I4 would be misread and is refused.
                    if (et != VT_VARIANT) {
                        engine::failAdo(adErrInvalidArgument, engine::msg::kInvalidArgument);
                    }
                    talmo::com::SafeArrayAccess<VARIANT> a(v->parray);
                    for (std::size_t i = 0; i < a.size(); ++i)
                        values.push_back(toValue(a[i]));
                } else {
                    // A single value that is not an array counts as a list of one.
                    values.push_back(toValue(*v));
                }
            } else {
                values = parameterValues();
            }
            LONG opts = options;
            // adOptionUnspecified is -1, with every bit set, so masking it would appear to select
            // all the command kinds at once. It is therefore tested first and treated as no kind
            // given.
            LONG kind =
                options == adOptionUnspecified
                    ? 0
                    : options & (adCmdText | adCmdTable | adCmdStoredProc | adCmdTableDirect);
            // Without a kind in the options, the CommandType property decides. For example,
            // options of adExecuteNoRecords (128) on a command left at adCmdUnknown give 128 |
            // adCmdText (1) = 129. Options that already name a kind pass through unchanged.
            if (kind == 0) {
                CommandTypeEnum t = type_;
                // adCmdUnspecified is also -1, so it must be replaced before the OR below or it
                // would set every option bit.
                if (t == adCmdUnspecified || t == adCmdUnknown) t = adCmdText;
                if (t == adCmdStoredProc) t = adCmdText;  // a saved query is its text here
                opts = (options == adOptionUnspecified ? 0 : options) | t;
            }
            // The memo serves one run at a time; a run meanwhile on another thread goes
            // without it rather than wait (it may hold the database another run waits for).
            std::unique_lock memoLock(memoMutex_, std::try_to_lock);
            ComPtr<_Recordset> rs = executeText(conn, commandText(), opts, values, recordsAffected,
                                                memoLock.owns_lock() ? &memo_ : nullptr);
            // Passes the reference to the caller. When no recordset was asked for, rs releases it
            // on leaving the scope.
            if (pprs) *pprs = rs.detach();
            return S_OK;
        });
    }
    // Builds a standalone parameter. It is not added to the collection; the caller does that with
    // raw_Append.
    HRESULT raw_CreateParameter(BSTR name, DataTypeEnum type, ParameterDirectionEnum direction,
                                ADO_LONGPTR size, VARIANT value, _Parameter** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        return talmo::com::comBoundary([&] {
            ComPtr<Object<ParameterObject>> p;
            talmo::com::check(talmo::com::createObject<ParameterObject>(p));
            p->name = std::u16string(talmo::com::inText(name));
            p->type = type;
            p->direction = direction;
            p->size = size;
            // An omitted value leaves the parameter's value as constructed. If the copy fails, p
            // still owns the new object and frees it, and the caller's pointer stays null.
            if (!isMissing(value)) talmo::com::check(VariantCopyInd(&p->value, &value));
            *pp = static_cast<_Parameter*>(p.detach());
            return S_OK;
        });
    }
    HRESULT get_Parameters(Parameters** pp) override {
        if (!pp) return E_POINTER;
        *pp = static_cast<Parameters*>(ComPtr<Object<ParametersObject>>(params_).detach());
        return S_OK;
    }
    HRESULT put_CommandType(CommandTypeEnum t) override {
        type_ = t;
        return S_OK;
    }
    HRESULT get_CommandType(CommandTypeEnum* p) override {
        if (!p) return E_POINTER;
        *p = type_;
        return S_OK;
    }
    HRESULT get_Name(BSTR* p) override {
        if (!p) return E_POINTER;
        auto l = lockObject();
        *p = SysAllocString(name_.c_str());
        return S_OK;
    }
    HRESULT put_Name(BSTR b) override {
        auto l = lockObject();
        name_ = std::u16string(talmo::com::inText(b));
        return S_OK;
    }
    HRESULT get_State(LONG* p) override {
        if (!p) return E_POINTER;
        *p = adStateClosed;
        return S_OK;
    }
    HRESULT raw_Cancel() override { return S_OK; }
    HRESULT putref_CommandStream(IUnknown*) override { return E_NOTIMPL; }
    HRESULT get_CommandStream(VARIANT* p) override {
        // Leaves the caller an empty VARIANT that can be cleared even though the call fails.
        if (p) VariantInit(p);
        return E_NOTIMPL;
    }
    HRESULT put_Dialect(BSTR) override { return S_OK; }
    HRESULT get_Dialect(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = SysAllocString(u"{C8B521FB-5CF3-11CE-ADE5-00AA0044773D}");  // DBGUID_DEFAULT
        return S_OK;
    }
    HRESULT put_NamedParameters(VARIANT_BOOL) override { return S_OK; }
    HRESULT get_NamedParameters(VARIANT_BOOL* p) override {
        if (!p) return E_POINTER;
        *p = VARIANT_FALSE;
        return S_OK;
    }

  private:
    std::u16string text_, name_;
    CommandTypeEnum type_ = adCmdUnknown;
    ComPtr<_Connection> connection_;
    ComPtr<Object<ParametersObject>> params_;
    LONG timeout_ = 30;
    VARIANT_BOOL prepared_ = VARIANT_FALSE;
    // Guards memo_ alone, apart from the object lock, so properties can still be read or set
    // during a long run.
    std::mutex memoMutex_;
    // May be touched only while memoMutex_ is held; raw_Execute passes executeText a null pointer
    // when it did not get that lock.
    CommandMemo memo_;
};

}  // namespace

// Entry point for creating a command through COM. Aggregation is refused, so outer must be null.
HRESULT createCommandInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return talmo::com::createObject<CommandObject>(riid, ppv);
}

}  // namespace talmo::ado::detail

namespace talmo::ado {
// The same creation path for C++ callers, with failure reported through check instead of a
// returned HRESULT.
_CommandPtr createCommand() {
    _CommandPtr c;
    talmo::com::check(detail::createCommandInstance(nullptr, IID__Command, c.putVoid()));
    return c;
}
}  // namespace talmo::ado
