// IDispatch by DISPID table: argument order, conversions, retvals, BYREF, named arguments,
// errors and EXCEPINFO; the client-side invoke helpers.
#include "com_test_util.h"
#include "win/comserver.h"

using namespace talmo::com;
using comtest::refCount;

namespace {

struct ICalc : IDispatch {
    virtual HRESULT Sub(LONG a, LONG b, LONG* result) = 0;     // 1
    virtual HRESULT Concat(BSTR a, BSTR b, BSTR* result) = 0;  // 2
    virtual HRESULT get_Scale(DOUBLE* v) = 0;                  // 3
    virtual HRESULT put_Scale(DOUBLE v) = 0;                   // 3
    virtual HRESULT Bump(LONG* io, BSTR* text) = 0;            // 4
    virtual HRESULT Describe(VARIANT v, BSTR* kind) = 0;       // 5
    virtual HRESULT Fail(LONG code) = 0;                       // 6
    virtual HRESULT Count(IDispatch* other, LONG* refs) = 0;   // 7
    virtual HRESULT Fill(VARIANT* out) = 0;                    // 8
    virtual HRESULT get_Item(LONG index, BSTR* v) = 0;         // 9
    virtual HRESULT put_Item(LONG index, BSTR v) = 0;          // 9
    virtual HRESULT Nothing() = 0;                             // 10

  protected:
    ~ICalc() = default;
};
TALMO_DECLARE_IID(ICalc, "{C0A1B2C3-D4E5-4F60-8172-93A4B5C6D701}")
TALMO_DISPATCH_TABLE(ICalc, method<&ICalc::Sub>(1, u"Sub"), method<&ICalc::Concat>(2, u"Concat"),
                     propGet<&ICalc::get_Scale>(3, u"Scale"),
                     propPut<&ICalc::put_Scale>(3, u"Scale"), method<&ICalc::Bump>(4, u"Bump"),
                     method<&ICalc::Describe>(5, u"Describe"), method<&ICalc::Fail>(6, u"Fail"),
                     method<&ICalc::Count>(7, u"Count"), method<&ICalc::Fill>(8, u"Fill"),
                     propGet<&ICalc::get_Item>(9, u"Item"), propPut<&ICalc::put_Item>(9, u"Item"),
                     method<&ICalc::Nothing>(10, u"Nothing"),
                     customEntry(11, DISPATCH_METHOD, u"ArgCount",
                                 [](IDispatch*, InvokeContext& c) -> HRESULT {
                                     if (c.result) *c.result = Variant(LONG(c.count)).detach();
                                     return S_OK;
                                 }))

TALMO_DEFINE_GUID(CLSID_Calc, "{C0A1B2C3-D4E5-4F60-8172-93A4B5C6D710}");

class CCalc : public ObjectRoot<CCalc>,
              public CoClass<CCalc, CLSID_Calc>,
              public DispatchImpl<ICalc>,
              public SupportErrorInfoImpl<ICalc> {
  public:
    using Interfaces = talmo::com::Interfaces<ICalc, As<IDispatch, ICalc>, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"Calc.Calc.1";

    HRESULT Sub(LONG a, LONG b, LONG* r) override {
        *r = a - b;
        return S_OK;
    }
    HRESULT Concat(BSTR a, BSTR b, BSTR* r) override {
        *r = SysAllocString((std::u16string(inText(a)) + std::u16string(inText(b))).c_str());
        return S_OK;
    }
    HRESULT get_Scale(DOUBLE* v) override {
        *v = scale;
        return S_OK;
    }
    HRESULT put_Scale(DOUBLE v) override {
        scale = v;
        return S_OK;
    }
    HRESULT Bump(LONG* io, BSTR* text) override {
        *io += 1;
        SysFreeString(*text);
        *text = SysAllocString(u"bumped");
        return S_OK;
    }
    HRESULT Describe(VARIANT v, BSTR* kind) override {
        *kind = SysAllocString(talmo::toUtf16(std::to_string(v.vt)).c_str());
        lastPointer = v.byref;
        return S_OK;
    }
    HRESULT Fail(LONG code) override {
        return error(u"failed on purpose", IID_ICalc, static_cast<HRESULT>(code));
    }
    HRESULT Count(IDispatch* other, LONG* refs) override {
        *refs = other ? static_cast<LONG>(comtest::refCount(other)) : -1;
        return S_OK;
    }
    HRESULT Fill(VARIANT* out) override {
        VariantClear(out);
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocString(u"filled");
        return S_OK;
    }
    HRESULT get_Item(LONG index, BSTR* v) override {
        *v = SysAllocString(items[index].c_str());
        return S_OK;
    }
    HRESULT put_Item(LONG index, BSTR v) override {
        if (index < 0 || index > 3) return DISP_E_BADINDEX;
        items[index] = inText(v);
        return S_OK;
    }
    HRESULT Nothing() override { return S_FALSE; }

    double scale = 1.0;
    void* lastPointer = nullptr;
    std::u16string items[4];
};

// Invoke with natural-order arguments, optional named ones.
HRESULT call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
             std::vector<DISPID> named = {}, EXCEPINFO* excep = nullptr, UINT* argErr = nullptr) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS p{reversed.data(), named.empty() ? nullptr : named.data(),
                 static_cast<UINT>(reversed.size()), static_cast<UINT>(named.size())};
    return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, excep, argErr);
}

VARIANT i4(LONG v) {
    VARIANT r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(createObject<CCalc>(calc), S_OK);
        disp = calc.as<IDispatch>();
    }
    ComPtr<Object<CCalc>> calc;
    ComPtr<IDispatch> disp;
};

}  // namespace

TEST_F(Dispatch, PositionalArgumentsArriveInReverseOrderAndRetvalIsTheResult) {
    Variant r;
    ASSERT_EQ(call(disp, 1, DISPATCH_METHOD, {i4(10), i4(3)}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 7);  // 10 - 3: the first argument is the last in rgvarg

    Variant a(u"ab"), b(u"cd");
    ASSERT_EQ(call(disp, 2, DISPATCH_METHOD, {a, b}, &r), S_OK);
    EXPECT_EQ(r.toString(), u"abcd");

    // Arguments are converted to the parameter types.
    Variant s(u"40"), two(2.0);
    ASSERT_EQ(call(disp, 1, DISPATCH_METHOD, {s, two}, &r), S_OK);
    EXPECT_EQ(r.lVal, 38);

    // A method may be called with DISPATCH_METHOD | DISPATCH_PROPERTYGET, the way scripts do.
    ASSERT_EQ(call(disp, 3, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.dblVal, 1.0);
    // And without a result VARIANT.
    EXPECT_EQ(call(disp, 1, DISPATCH_METHOD, {i4(1), i4(1)}, nullptr), S_OK);
    EXPECT_EQ(call(disp, 10, DISPATCH_METHOD, {}, nullptr), S_FALSE);
}

TEST_F(Dispatch, PropertiesGetAndPut) {
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = 2.5;
    std::vector<VARIANT> args{v};
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{args.data(), &put, 1, 1};
    ASSERT_EQ(disp->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(calc->scale, 2.5);
    Variant r;
    ASSERT_EQ(getProperty(disp, 3, &r), S_OK);
    EXPECT_EQ(r.dblVal, 2.5);
    ASSERT_EQ(putProperty(disp, 3, 4.0), S_OK);
    EXPECT_EQ(calc->scale, 4.0);
    // A put without the named argument takes the last argument as the value.
    EXPECT_EQ(call(disp, 3, DISPATCH_PROPERTYPUT, {i4(6)}, nullptr), S_OK);
    EXPECT_EQ(calc->scale, 6.0);

    // Indexed property: index positional, value named.
    Variant idx(LONG(2)), val(u"two");
    VARIANT pargs[2] = {val, idx};  // named value first, then the index
    DISPPARAMS pp{pargs, &put, 2, 1};
    ASSERT_EQ(disp->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYPUT, &pp, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(calc->items[2], u"two");
    ASSERT_EQ(call(disp, 9, DISPATCH_PROPERTYGET, {i4(2)}, &r), S_OK);
    EXPECT_EQ(r.toString(), u"two");
    // A get that only exists as a put (and the reverse) is not found.
    EXPECT_EQ(call(disp, 1, DISPATCH_PROPERTYPUT, {i4(1)}, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST_F(Dispatch, NamedThisIsIgnoredOtherNamesAreRefused) {
    Variant r;
    Variant self(disp.get());
    VARIANT args[3] = {self, i4(1), i4(5)};  // named first, then positional reversed
    DISPID names[1] = {DISPID_THIS};
    DISPPARAMS p{args, names, 3, 1};
    ASSERT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.lVal, 4);  // 5 - 1
    names[0] = 3;
    UINT argErr = 99;
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, &argErr),
              DISP_E_NONAMEDARGS);
    EXPECT_EQ(argErr, 0u);
}

TEST_F(Dispatch, BadCallsAnswerDispatchErrors) {
    Variant r;
    UINT argErr = 99;
    EXPECT_EQ(call(disp, 1, DISPATCH_METHOD, {i4(1)}, &r, {}, nullptr, &argErr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(call(disp, 1, DISPATCH_METHOD, {i4(1), i4(2), i4(3), i4(4)}, &r),
              DISP_E_BADPARAMCOUNT);
    Variant word(u"word");
    EXPECT_EQ(call(disp, 1, DISPATCH_METHOD, {i4(1), word}, &r, {}, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);  // rgvarg index of the second argument
    EXPECT_EQ(call(disp, 1, DISPATCH_METHOD, {word, i4(1)}, &r, {}, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    EXPECT_EQ(call(disp, 77, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    UINT count = 5;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(disp->GetTypeInfo(0, 0, &ti), E_NOTIMPL);
    EXPECT_EQ(ti, nullptr);
}

TEST_F(Dispatch, ByRefArgumentsAreUpdatedInPlace) {
    LONG n = 41;
    BSTR text = SysAllocString(u"before");
    VARIANT a, b;
    a.vt = VT_BYREF | VT_I4;
    a.plVal = &n;
    b.vt = VT_BYREF | VT_BSTR;
    b.pbstrVal = &text;
    ASSERT_EQ(call(disp, 4, DISPATCH_METHOD, {a, b}, nullptr), S_OK);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(bstrText(text), u"bumped");
    SysFreeString(text);

    // Through VT_BYREF|VT_VARIANT the values are converted in and written back.
    Variant va(u"7"), vb;
    VARIANT ra, rb;
    ra.vt = VT_BYREF | VT_VARIANT;
    ra.pvarVal = &va;
    rb.vt = VT_BYREF | VT_VARIANT;
    rb.pvarVal = &vb;
    ASSERT_EQ(call(disp, 4, DISPATCH_METHOD, {ra, rb}, nullptr), S_OK);
    EXPECT_EQ(va.vt, VT_I4);
    EXPECT_EQ(va.lVal, 8);
    EXPECT_EQ(vb.toString(), u"bumped");

    // A by-value argument cannot stand for an out parameter.
    EXPECT_EQ(call(disp, 4, DISPATCH_METHOD, {i4(1), i4(2)}, nullptr), DISP_E_TYPEMISMATCH);
    // An [out] VARIANT passed by reference.
    Variant target(u"old");
    VARIANT rt;
    rt.vt = VT_BYREF | VT_VARIANT;
    rt.pvarVal = &target;
    ASSERT_EQ(call(disp, 8, DISPATCH_METHOD, {rt}, nullptr), S_OK);
    EXPECT_EQ(target.toString(), u"filled");
    Variant r;
    ASSERT_EQ(call(disp, 8, DISPATCH_METHOD, {}, &r), S_OK);
    EXPECT_EQ(r.toString(), u"filled");
}

TEST_F(Dispatch, VariantArgumentsPassThroughUnchanged) {
    char record[8] = "song";
    VARIANT ref;
    ref.vt = VT_BYREF | VT_I1;
    ref.pcVal = record;
    Variant r;
    ASSERT_EQ(call(disp, 5, DISPATCH_METHOD, {ref}, &r), S_OK);
    EXPECT_EQ(r.toString(), u"16400");  // 0x4010
    EXPECT_EQ(calc->lastPointer, record);
}

TEST_F(Dispatch, InterfaceArgumentsAreLentNotKept) {
    Variant r;
    Variant other(disp.get());
    ULONG before = refCount(disp);
    ASSERT_EQ(call(disp, 7, DISPATCH_METHOD, {other}, &r), S_OK);
    EXPECT_EQ(static_cast<ULONG>(r.lVal), before + 1);  // the converter's own reference
    EXPECT_EQ(refCount(disp), before);
    Variant empty;
    ASSERT_EQ(call(disp, 7, DISPATCH_METHOD, {empty}, &r), S_OK);
    EXPECT_EQ(r.lVal, -1);
    EXPECT_EQ(call(disp, 7, DISPATCH_METHOD, {i4(3)}, &r), DISP_E_TYPEMISMATCH);
}

TEST_F(Dispatch, MethodFailureBecomesExcepInfo) {
    EXCEPINFO e{};
    Variant r;
    EXPECT_EQ(call(disp, 6, DISPATCH_METHOD, {i4(static_cast<LONG>(E_ACCESSDENIED))}, &r, {}, &e),
              DISP_E_EXCEPTION);
    EXPECT_EQ(e.scode, E_ACCESSDENIED);
    EXPECT_EQ(inText(e.bstrSource), u"Calc.Calc.1");
    EXPECT_EQ(inText(e.bstrDescription), u"failed on purpose");
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    EXPECT_FALSE(takeErrorInfo(nullptr));  // handed over into the EXCEPINFO

    // Without an EXCEPINFO the HRESULT comes back as it is, error info intact.
    EXPECT_EQ(call(disp, 6, DISPATCH_METHOD, {i4(static_cast<LONG>(E_ACCESSDENIED))}, &r),
              E_ACCESSDENIED);
    ErrorDetails d;
    ASSERT_TRUE(takeErrorInfo(&d));
    EXPECT_EQ(d.guid, IID_ICalc);

    // The client helper turns DISP_E_EXCEPTION back into the HRESULT and the error info.
    EXPECT_EQ(callMethod(disp, 6, nullptr, LONG(E_ABORT)), E_ABORT);
    ASSERT_TRUE(takeErrorInfo(&d));
    EXPECT_EQ(d.description, u"failed on purpose");
    EXPECT_EQ(d.source, u"Calc.Calc.1");
    ComPtr<ISupportErrorInfo> sei = disp.as<ISupportErrorInfo>();
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_ICalc), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST_F(Dispatch, NamesAndCustomEntries) {
    LPOLESTR names[2] = {const_cast<LPOLESTR>(u"concat"), const_cast<LPOLESTR>(u"x")};
    DISPID ids[2];
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    names[0] = const_cast<LPOLESTR>(u"nope");
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, ids), DISP_E_UNKNOWNNAME);
    Variant r;
    ASSERT_EQ(callMethod(disp, 11, &r, 1, u"two", 3.0), S_OK);
    EXPECT_EQ(r.lVal, 3);
    ASSERT_EQ(callMethod(disp, 1, &r, 9, 4), S_OK);
    EXPECT_EQ(r.lVal, 5);
}

TALMO_DEFINE_GUID(DIID_Events, "{C0A1B2C3-D4E5-4F60-8172-93A4B5C6D720}");

TEST(DispatchSink, HandlersSeeArgumentsInNaturalOrder) {
    ComPtr<DispatchSink> sink = DispatchSink::create(DIID_Events);
    std::u16string seen;
    sink->on(1, [&](DispatchArgs& a) {
        seen = a.toString(0) + u"/" + talmo::toUtf16(std::to_string(a.toLong(1)));
        EXPECT_EQ(a.count(), 2u);
        EXPECT_EQ(a.thisArgument(), nullptr);
        EXPECT_THROW(a[2], ComError);
        return S_OK;
    });
    ComPtr<IDispatch> events;
    ASSERT_EQ(sink->QueryInterface(DIID_Events, events.putVoid()), S_OK);
    ASSERT_EQ(callMethod(events, 1, nullptr, u"tick", 5), S_OK);
    EXPECT_EQ(seen, u"tick/5");
    EXPECT_EQ(callMethod(events, 2, nullptr), S_OK);  // no handler: ignored
    sink->on(3, [](DispatchArgs&) -> HRESULT { throw ComError(E_ABORT); });
    EXPECT_EQ(callMethod(events, 3, nullptr), E_ABORT);
}
