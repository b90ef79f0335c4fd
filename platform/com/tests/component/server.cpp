// ComTestServer: a small in-process server written as the components are.
#include "test_server.h"

namespace {

using namespace talmo::com;

class CTestWidget : public ObjectRoot<CTestWidget>,
                    public CoClass<CTestWidget, CLSID_TestWidget>,
                    public DispatchImpl<ITestWidget>,
                    public SupportErrorInfoImpl<ITestWidget>,
                    public ConnectionPointContainerImpl {
  public:
    using Interfaces = talmo::com::Interfaces<ITestWidget, As<IDispatch, ITestWidget>,
                                              ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = kTestWidgetProgId;
    static constexpr std::u16string_view registryScript =
        uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A10} = s 'ComTest Widget'
        {
            ProgID = s 'ComTest.Widget.1'
            VersionIndependentProgID = s 'ComTest.Widget'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
    ComTest.Widget.1 = s 'ComTest Widget'
    {
        CLSID = s '{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A10}'
    }
    ComTest.Widget = s 'ComTest Widget'
    {
        CLSID = s '{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A10}'
        CurVer = s 'ComTest.Widget.1'
    }
})";

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        auto l = lockObject();
        *name = name_.copy();
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override {
        auto l = lockObject();
        name_ = inText(name);
        return S_OK;
    }
    HRESULT Fail(BSTR description) override {
        return error(inText(description), IID_ITestWidget, E_FAIL);
    }
    HRESULT Fire(LONG count, BSTR text) override {
        Bstr copy(inText(text));
        for (LONG i = 1; i <= count; ++i)
            events.fire(kOnEvent, i, copy);
        return S_OK;
    }
    HRESULT MakeItem(BSTR path, VARIANT* item) override {
        return comBoundary([&] {
            if (!item) return E_POINTER;
            Variant v = makeVariantArray(26);
            for (ULONG i = 0; i < 26; ++i)
                *variantArrayElement(v, i) = Variant(ULONG(0)).detach();
            *variantArrayElement(v, 0) = Variant(ULONG(128000)).detach();
            *variantArrayElement(v, 14) = Variant(inText(path)).detach();
            *item = v.detach();
            return S_OK;
        });
    }
    HRESULT TakeItem(VARIANT item, LONG* count) override {
        if (!(item.vt & VT_ARRAY)) return error(u"Data access error.", IID_ITestWidget);
        LONG n = static_cast<LONG>(variantArrayCount(item));
        SafeArrayDestroy(item.parray);
        if (count) *count = n;
        return S_OK;
    }
    HRESULT Swap(LONG* a, BSTR* b) override {
        if (!a || !b) return E_POINTER;
        *a *= 2;
        std::u16string t(inText(*b));
        SysFreeString(*b);
        *b = SysAllocString((t + u"!").c_str());
        return S_OK;
    }
    HRESULT CallBack(VARIANT callback) override {
        if (callback.vt != VT_DISPATCH || !callback.pdispVal) return E_INVALIDARG;
        VARIANT args[2];
        args[0].vt = VT_DISPATCH;  // the named DISPID_THIS argument comes first
        args[0].pdispVal = static_cast<ITestWidget*>(this);
        args[1].vt = VT_I4;
        args[1].lVal = 42;
        DISPID named = DISPID_THIS;
        DISPPARAMS params{args, &named, 2, 1};
        callback.pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                  &params, nullptr, nullptr, nullptr);
        return S_OK;  // results and failures of callbacks are ignored
    }

    ConnectionPoint events{*this, DIID_ITestWidgetEvents};

  private:
    Bstr name_{u"widget"};
};

class CTestInner : public ObjectRoot<CTestInner>,
                   public CoClass<CTestInner, CLSID_TestInner>,
                   public ITestInner {
  public:
    using Interfaces = talmo::com::Interfaces<ITestInner>;
    static constexpr bool aggregatable = true;
    static constexpr std::u16string_view registryScript =
        uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A11} = s 'ComTest Inner'
        {
            InprocServer32 = s '%MODULE%'
        }
    }
})";
    HRESULT GetValue(LONG* value) override {
        if (!value) return E_POINTER;
        *value = 7;
        return S_OK;
    }
};

class CTestBroken : public ObjectRoot<CTestBroken>,
                    public CoClass<CTestBroken, CLSID_TestBroken>,
                    public ITestInner {
  public:
    using Interfaces = talmo::com::Interfaces<ITestInner>;
    static constexpr std::u16string_view registryScript =
        uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A12} = s 'ComTest Broken'
        {
            InprocServer32 = s '%MODULE%'
        }
    }
})";
    HRESULT FinalConstruct() { return E_ACCESSDENIED; }
    HRESULT GetValue(LONG*) override { return E_UNEXPECTED; }
};

}  // namespace

TALMO_COM_MODULE(talmo::com::classEntry<CTestWidget>(), talmo::com::classEntry<CTestInner>(),
                 talmo::com::classEntry<CTestBroken>())

extern "C" TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    return talmo::com::thisModule().runInstallScript(bInstall, pszCmdLine,
                                                     u"ComTestServer_DllInstall.rgs");
}
