// SAFEARRAY: creation, ownership of elements, locks, bounds, order, copies, resizing.
#include "com_test_util.h"

using namespace talmo::com;
using comtest::refCount;

TEST(SafeArray, CreatesEveryElementTypeWithItsFlags) {
    struct Case {
        VARTYPE vt;
        ULONG size;
        USHORT flag;
    } cases[] = {
        {VT_I1, 1, 0},
        {VT_UI1, 1, 0},
        {VT_I2, 2, 0},
        {VT_BOOL, 2, 0},
        {VT_I4, 4, 0},
        {VT_UI4, 4, 0},
        {VT_R4, 4, 0},
        {VT_ERROR, 4, 0},
        {VT_I8, 8, 0},
        {VT_R8, 8, 0},
        {VT_CY, 8, 0},
        {VT_DATE, 8, 0},
        {VT_DECIMAL, 16, 0},
        {VT_BSTR, 8, FADF_BSTR},
        {VT_UNKNOWN, 8, FADF_UNKNOWN},
        {VT_DISPATCH, 8, FADF_DISPATCH},
        {VT_VARIANT, 24, FADF_VARIANT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        SAFEARRAY* a = SafeArrayCreateVector(c.vt, 0, 3);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(SafeArrayGetElemsize(a), c.size);
        EXPECT_EQ(a->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT), c.flag);
        VARTYPE vt = 0;
        ASSERT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
        EXPECT_EQ(vt, c.vt);
        EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    }
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_RECORD, 0, 1), nullptr);
    SAFEARRAYBOUND b{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, ZeroElementArraysAreValid) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    ASSERT_NE(a, nullptr);
    LONG lo = -1, hi = 0;
    EXPECT_EQ(SafeArrayGetLBound(a, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a, 1, &hi), S_OK);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, -1);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
    EXPECT_NE(data, nullptr);
    SafeArrayUnaccessData(a);
    LONG i = 0;
    Variant v;
    EXPECT_EQ(SafeArrayGetElement(a, &i, &v), DISP_E_BADINDEX);
    SAFEARRAY* c = nullptr;
    ASSERT_EQ(SafeArrayCopy(a, &c), S_OK);
    EXPECT_EQ(c->rgsabound[0].cElements, 0u);
    SafeArrayDestroy(c);
    Variant holder = Variant::adoptArray(a);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(variantArrayCount(holder), 0u);
    EXPECT_EQ(variantArrayElement(holder, 0), nullptr);
}

TEST(SafeArray, ElementsAreCopiedInAndOut) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 1, 2);
    LONG i = 1;
    BSTR s = SysAllocString(u"first");
    ASSERT_EQ(SafeArrayPutElement(a, &i, s), S_OK);  // the array keeps a copy
    SysFreeString(s);
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a, &i, &got), S_OK);
    EXPECT_EQ(bstrText(got), u"first");
    SysFreeString(got);
    i = 0;
    EXPECT_EQ(SafeArrayPutElement(a, &i, nullptr), DISP_E_BADINDEX);  // lower bound 1
    i = 3;
    EXPECT_EQ(SafeArrayGetElement(a, &i, &got), DISP_E_BADINDEX);
    SafeArrayDestroy(a);

    ComPtr<IStream> obj;
    obj.attach(createMemoryStream());
    SAFEARRAY* u = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    i = 0;
    ASSERT_EQ(SafeArrayPutElement(u, &i, obj.get()), S_OK);
    EXPECT_EQ(refCount(obj), 2u);
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(u, &i, &out), S_OK);
    EXPECT_EQ(refCount(obj), 3u);
    out->Release();
    SafeArrayDestroy(u);
    EXPECT_EQ(refCount(obj), 1u);

    SAFEARRAY* v = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    Variant in(u"variant");
    ASSERT_EQ(SafeArrayPutElement(v, &i, &in), S_OK);
    VARIANT raw;  // uninitialised: GetElement must not clear it
    std::memset(&raw, 0xCD, sizeof raw);
    ASSERT_EQ(SafeArrayGetElement(v, &i, &raw), S_OK);
    EXPECT_EQ(raw.vt, VT_BSTR);
    EXPECT_NE(raw.bstrVal, in.bstrVal);
    VariantClear(&raw);
    SafeArrayDestroy(v);
}

TEST(SafeArray, LockCountGuardsDestruction) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 4);
    void* p1 = nullptr;
    void* p2 = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, &p1), S_OK);
    ASSERT_EQ(SafeArrayAccessData(a, &p2), S_OK);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(a->cLocks, 2u);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    SAFEARRAYBOUND nb{8, 0};
    EXPECT_EQ(SafeArrayRedim(a, &nb), DISP_E_ARRAYISLOCKED);
    Variant holder = Variant::adoptArray(a);
    EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);  // the VARIANT lets go, the array stays
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    EXPECT_EQ(SafeArrayUnlock(a), S_OK);
    EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

TEST(SafeArray, MultiDimensionalOrderAndBounds) {
    // A 3 x 2 array with bounds [1..3] x [-1..0]: the first index varies fastest.
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, -1}};
    SAFEARRAY* a = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SafeArrayGetDim(a), 2u);
    EXPECT_EQ(a->rgsabound[0].cElements, 2u);  // stored last dimension first
    LONG lo, hi;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    SafeArrayGetLBound(a, 2, &lo);
    SafeArrayGetUBound(a, 2, &hi);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(SafeArrayGetLBound(a, 3, &lo), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(a, 0, &lo), DISP_E_BADINDEX);
    for (LONG j = -1; j <= 0; ++j)
        for (LONG i = 1; i <= 3; ++i) {
            LONG idx[2] = {i, j};
            LONG v = i * 10 + j;
            ASSERT_EQ(SafeArrayPutElement(a, idx, &v), S_OK);
        }
    {
        SafeArrayAccess<LONG> data(a);
        ASSERT_TRUE(data);
        ASSERT_EQ(data.size(), 6u);
        LONG expected[6] = {9, 19, 29, 10, 20, 30};
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(data[k], expected[k]) << k;
    }
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

TEST(SafeArray, DestroyFollowsTheArrayNotTheVariantType) {
    // A VARIANT that calls its array VT_I4 although it holds BSTRs: the BSTRs are still freed
    // (ASan reports leaks otherwise) because the array's own flags say what it holds.
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 0;
    Bstr s(u"leak?");
    SafeArrayPutElement(a, &i, s.get());
    VARIANT v;
    v.vt = VT_ARRAY | VT_I4;
    v.parray = a;
    EXPECT_EQ(VariantClear(&v), S_OK);

    // Arrays of arrays inside VARIANTs are destroyed all the way down.
    Variant outer = makeVariantArray(2);
    Variant inner = makeVariantArray(1);
    *variantArrayElement(inner, 0) = Variant(u"deep").detach();
    *variantArrayElement(outer, 1) = inner.detach();
    outer.clear();
}

TEST(SafeArray, StaticAndStackDescriptorsAreNotFreed) {
    LONG storage[3] = {1, 2, 3};
    SAFEARRAY onStack{};
    onStack.cDims = 1;
    onStack.fFeatures = FADF_AUTO;
    onStack.cbElements = sizeof(LONG);
    onStack.pvData = storage;
    onStack.rgsabound[0] = {3, 0};
    EXPECT_EQ(SafeArrayDestroy(&onStack), S_OK);  // frees neither (ASan would complain)
    EXPECT_EQ(storage[2], 3);

    SAFEARRAY* st = nullptr;
    ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_I4, 1, &st), S_OK);
    st->fFeatures |= FADF_STATIC;
    st->pvData = storage;
    st->rgsabound[0] = {3, 0};
    EXPECT_EQ(SafeArrayDestroyData(st), S_OK);
    EXPECT_EQ(st->pvData, storage);  // static data stays
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(st, &copy), S_OK);
    EXPECT_NE(copy->pvData, storage);
    EXPECT_FALSE(copy->fFeatures & FADF_STATIC);
    SafeArrayDestroy(copy);
    st->fFeatures &= ~FADF_STATIC;
    st->pvData = nullptr;
    EXPECT_EQ(SafeArrayDestroy(st), S_OK);
}

TEST(SafeArray, AllocatedInStepsLikeAConstructedDescriptor) {
    SAFEARRAY* a = nullptr;
    ASSERT_EQ(SafeArrayAllocDescriptor(1, &a), S_OK);
    EXPECT_EQ(SafeArrayAllocData(a), E_INVALIDARG);  // no element size yet
    a->cbElements = 2;
    a->rgsabound[0] = {5, 0};
    ASSERT_EQ(SafeArrayAllocData(a), S_OK);
    VARTYPE vt;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), E_INVALIDARG);  // no type recorded
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    EXPECT_EQ(SafeArrayAllocDescriptor(0, &a), E_INVALIDARG);
}

TEST(SafeArray, CopyDataAndRedim) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
        Bstr s(std::u16string(1, static_cast<char16_t>(u'a' + i)));
        SafeArrayPutElement(a, &i, s.get());
    }
    SAFEARRAY* b = SafeArrayCreateVector(VT_BSTR, 0, 3);
    ASSERT_EQ(SafeArrayCopyData(a, b), S_OK);
    SAFEARRAY* wrong = SafeArrayCreateVector(VT_BSTR, 0, 2);
    EXPECT_EQ(SafeArrayCopyData(a, wrong), E_INVALIDARG);
    SafeArrayDestroy(wrong);

    SAFEARRAYBOUND smaller{1, 0};
    ASSERT_EQ(SafeArrayRedim(a, &smaller), S_OK);  // elements cut off are freed
    SAFEARRAYBOUND larger{4, 5};
    ASSERT_EQ(SafeArrayRedim(a, &larger), S_OK);
    LONG lo;
    SafeArrayGetLBound(a, 1, &lo);
    EXPECT_EQ(lo, 5);
    LONG i = 5;
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a, &i, &got), S_OK);
    EXPECT_EQ(bstrText(got), u"a");
    SysFreeString(got);
    i = 8;
    ASSERT_EQ(SafeArrayGetElement(a, &i, &got), S_OK);
    EXPECT_EQ(got, nullptr);  // new cells are empty
    a->fFeatures |= FADF_FIXEDSIZE;
    EXPECT_EQ(SafeArrayRedim(a, &smaller), E_INVALIDARG);
    SafeArrayDestroy(a);

    i = 2;
    ASSERT_EQ(SafeArrayGetElement(b, &i, &got), S_OK);
    EXPECT_EQ(bstrText(got), u"c");
    SysFreeString(got);
    SafeArrayDestroy(b);
}

TEST(SafeArray, MusicItemShape) {
    Variant item = makeVariantArray(27);
    EXPECT_EQ(item.vt, VT_ARRAY | VT_VARIANT);
    LONG lo, hi;
    SafeArrayGetLBound(item.parray, 1, &lo);
    SafeArrayGetUBound(item.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 26);
    *variantArrayElement(item, 26) = Variant(u"lyrics").detach();
    VARIANT ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &item;
    EXPECT_EQ(variantArrayCount(ref), 27u);
    EXPECT_EQ(inText(variantArrayElement(ref, 26)->bstrVal), u"lyrics");
    EXPECT_EQ(variantArrayElement(ref, 27), nullptr);
    EXPECT_EQ(variantArrayCount(Variant(1)), 0u);
}
