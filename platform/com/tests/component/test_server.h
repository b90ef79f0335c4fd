// The contract of ComTestServer, the server module built for the tests of the COM runtime.
#pragma once

#include "win/comserver.h"

TALMO_DEFINE_GUID(CLSID_TestWidget, "{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A10}");
TALMO_DEFINE_GUID(CLSID_TestInner, "{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A11}");
TALMO_DEFINE_GUID(CLSID_TestBroken, "{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A12}");
TALMO_DEFINE_GUID(DIID_ITestWidgetEvents, "{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A20}");

inline constexpr const char16_t* kTestWidgetProgId = u"ComTest.Widget.1";
inline constexpr DISPID kOnEvent = 1;  // OnEvent(LONG n, BSTR text) of the events dispinterface

// A dual interface.
struct ITestWidget : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    // Fails with E_FAIL and error info (source: the ProgID) holding `description`.
    virtual HRESULT Fail(BSTR description) = 0;
    // Fires OnEvent(i, text) for i = 1..count to every sink.
    virtual HRESULT Fire(LONG count, BSTR text) = 0;
    // A music-item-like array: VT_ARRAY|VT_VARIANT of 26 elements, [14] the path, [0] 128000.
    virtual HRESULT MakeItem(BSTR path, VARIANT* item) = 0;
    // Takes the array over (destroys it, whatever the outcome) and answers its element count.
    virtual HRESULT TakeItem(VARIANT item, LONG* count) = 0;
    // In/out: *a doubled, "!" appended to *b.
    virtual HRESULT Swap(LONG* a, BSTR* b) = 0;
    // Calls the script function in `callback` (DISPID_VALUE, DISPATCH_METHOD, named DISPID_THIS
    // = this object) with the argument 42.
    virtual HRESULT CallBack(VARIANT callback) = 0;

  protected:
    ~ITestWidget() = default;
};
TALMO_DECLARE_IID(ITestWidget, "{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A30}")
TALMO_DISPATCH_TABLE(ITestWidget, talmo::com::method<&ITestWidget::Add>(1, u"Add"),
                     talmo::com::propGet<&ITestWidget::get_Name>(2, u"Name"),
                     talmo::com::propPut<&ITestWidget::put_Name>(2, u"Name"),
                     talmo::com::method<&ITestWidget::Fail>(3, u"Fail"),
                     talmo::com::method<&ITestWidget::Fire>(4, u"Fire"),
                     talmo::com::method<&ITestWidget::MakeItem>(5, u"MakeItem"),
                     talmo::com::method<&ITestWidget::TakeItem>(6, u"TakeItem"),
                     talmo::com::method<&ITestWidget::Swap>(7, u"Swap"),
                     talmo::com::method<&ITestWidget::CallBack>(8, u"CallBack"))

// An aggregatable class's interface.
struct ITestInner : IUnknown {
    virtual HRESULT GetValue(LONG* value) = 0;

  protected:
    ~ITestInner() = default;
};
TALMO_DECLARE_IID(ITestInner, "{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A31}")
