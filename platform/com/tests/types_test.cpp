// BSTR, the task allocator, GUID text, initialisation counts, error info, marshalling, streams.
#include <thread>

#include "com_test_util.h"

using namespace talmo::com;
using comtest::refCount;

TEST(Bstr, AllocationKeepsLengthTerminatorAndEmbeddedZeros) {
    BSTR s = SysAllocString(u"héllo");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(SysStringByteLen(s), 10u);
    EXPECT_EQ(s[5], u'\0');
    SysFreeString(s);

    const char16_t raw[] = {u'a', u'\0', u'b'};
    BSTR z = SysAllocStringLen(raw, 3);
    EXPECT_EQ(SysStringLen(z), 3u);
    EXPECT_EQ(bstrText(z), std::u16string_view(raw, 3));
    EXPECT_EQ(inText(z), u"a");  // a server reads only up to the first zero
    SysFreeString(z);

    BSTR blank = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(blank), 4u);
    EXPECT_EQ(blank[0], u'\0');
    SysFreeString(blank);

    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    SysFreeString(bytes);
}

TEST(Bstr, NullReadsAsEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_TRUE(inText(nullptr).empty());
    EXPECT_TRUE(bstrText(nullptr).empty());
    SysFreeString(nullptr);
    Bstr b;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.length(), 0u);
    EXPECT_TRUE(b == u"");
}

TEST(Bstr, ReallocFromItsOwnText) {
    BSTR s = SysAllocString(u"abcdef");
    ASSERT_TRUE(SysReAllocString(&s, s + 2));
    EXPECT_EQ(bstrText(s), u"cdef");
    ASSERT_TRUE(SysReAllocStringLen(&s, s, 2));
    EXPECT_EQ(bstrText(s), u"cd");
    ASSERT_TRUE(SysReAllocString(&s, nullptr));
    EXPECT_EQ(s, nullptr);
}

TEST(Bstr, OwnerCopiesMovesAndConverts) {
    Bstr a(u"Tëst");
    Bstr b = a;
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(a == b);
    Bstr c = std::move(b);
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(c.utf8(), "Tëst");
    EXPECT_EQ(Bstr(std::string_view("ü")).view(), u"ü");
    c += u"!";
    EXPECT_TRUE(c == u"Tëst!");
    BSTR raw = c.copy();
    EXPECT_EQ(bstrText(raw), u"Tëst!");
    Bstr adopted = Bstr::adopt(raw);  // frees it
    BSTR* out = adopted.put();        // releases and hands out the slot
    EXPECT_EQ(*out, nullptr);
    *out = SysAllocString(u"x");
    EXPECT_EQ(adopted.view(), u"x");
    BSTR d = adopted.detach();
    EXPECT_EQ(adopted.get(), nullptr);
    SysFreeString(d);
}

TEST(TaskAllocator, RemembersBlockSizes) {
    IMalloc* m = nullptr;
    ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &m), S_OK);
    EXPECT_EQ(CoGetMalloc(0, &m), E_INVALIDARG);
    ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &m), S_OK);
    void* p = m->Alloc(24);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->GetSize(p), 24u);
    std::memset(p, 0xAB, 24);
    p = m->Realloc(p, 100);
    EXPECT_EQ(m->GetSize(p), 100u);
    EXPECT_EQ(static_cast<unsigned char*>(p)[23], 0xAB);
    EXPECT_EQ(m->GetSize(nullptr), SIZE_T(-1));
    EXPECT_EQ(m->DidAlloc(nullptr), 0);
    m->Free(p);
    m->Release();

    void* z = CoTaskMemAlloc(0);
    EXPECT_NE(z, nullptr);
    EXPECT_EQ(CoTaskMemRealloc(z, 0), nullptr);  // frees
    void* r = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(r, nullptr);
    CoTaskMemFree(r);
    CoTaskMemFree(nullptr);
}

TEST(Guid, TextRoundTripsAndRejectsMalformedText) {
    constexpr GUID g = parseGuid("{01EC5F17-CAE0-4D2E-81D0-4029D08841B2}");
    EXPECT_EQ(g.Data1, 0x01EC5F17u);
    EXPECT_EQ(g.Data2, 0xCAE0);
    EXPECT_EQ(g.Data4[7], 0xB2);
    EXPECT_EQ(guidToString(g), u"{01EC5F17-CAE0-4D2E-81D0-4029D08841B2}");
    GUID back;
    ASSERT_TRUE(parseGuid(u"{01ec5f17-cae0-4d2e-81d0-4029d08841b2}", &back));
    EXPECT_EQ(back, g);

    const char16_t* bad[] = {u"",
                             u"01EC5F17-CAE0-4D2E-81D0-4029D08841B2",
                             u"{01EC5F17-CAE0-4D2E-81D0-4029D08841B}",
                             u"{01EC5F17xCAE0-4D2E-81D0-4029D08841B2}",
                             u"{01EC5F17-CAE0-4D2E-81D0-4029D08841BZ}",
                             u"{01EC5F17-CAE0-4D2E-81D0-4029D08841B2} "};
    for (const char16_t* t : bad) {
        EXPECT_FALSE(parseGuid(t, &back)) << talmo::toUtf8(t);
        EXPECT_EQ(IIDFromString(t, &back), E_INVALIDARG) << talmo::toUtf8(t);
    }

    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(g, buf, 38), 0);
    EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{01EC5F17-CAE0-4D2E-81D0-4029D08841B2}");
    LPOLESTR s = nullptr;
    ASSERT_EQ(StringFromCLSID(g, &s), S_OK);
    EXPECT_EQ(std::u16string(s), u"{01EC5F17-CAE0-4D2E-81D0-4029D08841B2}");
    CoTaskMemFree(s);

    CLSID c;
    EXPECT_EQ(CLSIDFromString(u"{01EC5F17-CAE0-4D2E-81D0-4029D08841B2}", &c), S_OK);
    EXPECT_EQ(c, g);
    EXPECT_EQ(CLSIDFromString(nullptr, &c), S_OK);
    EXPECT_EQ(c, GUID_NULL);
    EXPECT_EQ(CLSIDFromString(u"{nonsense}", &c), CO_E_CLASSSTRING);
}

TEST(Guid, CreatedGuidsAreRandomVersion4) {
    GUID a, b;
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

TEST(Initialisation, IsCountedPerThread) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(OleInitialize(nullptr), S_OK);
    OleUninitialize();
    CoUninitialize();  // unbalanced: ignored
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

TEST(ErrorInfo, IsPerThreadAndConsumedByGetErrorInfo) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    constexpr GUID iid = parseGuid("{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3AFF}");
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(u"Foo.Bar.1"));
    create->SetDescription(const_cast<LPOLESTR>(u"Plugins missing."));
    create->SetHelpFile(const_cast<LPOLESTR>(u"help.chm"));
    create->SetHelpContext(17);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, info.putVoid()), S_OK);
    create->Release();
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);

    std::thread([] {
        IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
        EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
        EXPECT_EQ(none, nullptr);
    }).join();

    ComPtr<IErrorInfo> got;
    ASSERT_EQ(GetErrorInfo(0, got.put()), S_OK);
    EXPECT_EQ(got.get(), info.get());
    ErrorDetails d = errorDetails(got);
    EXPECT_EQ(d.guid, iid);
    EXPECT_EQ(d.source, u"Foo.Bar.1");
    EXPECT_EQ(d.description, u"Plugins missing.");
    EXPECT_EQ(d.helpFile, u"help.chm");
    EXPECT_EQ(d.helpContext, 17u);
    EXPECT_EQ(GetErrorInfo(0, got.put()), S_FALSE);  // consumed

    EXPECT_EQ(setErrorInfo(E_ABORT, u"stopped", iid, u"X.Y"), E_ABORT);
    SetErrorInfo(0, nullptr);
    EXPECT_FALSE(takeErrorInfo(nullptr));
}

TEST(ErrorInfo, ReleasedByTheLastUninitialise) {
    CoInitialize(nullptr);
    setErrorInfo(E_FAIL, u"pending");
    CoUninitialize();
    EXPECT_FALSE(takeErrorInfo(nullptr));
}

TEST(ComError, CarriesErrorInfoAndTurnsBackIntoAnHresult) {
    setErrorInfo(E_FAIL, u"Editing ID3 tags failed.", IID_IDispatch,
                 u"Id3Tagger.Id3Tagger6_CE001.1");
    try {
        check(E_FAIL);
        FAIL() << "check did not throw";
    } catch (const ComError& e) {
        EXPECT_EQ(e.error(), E_FAIL);
        EXPECT_EQ(e.description(), u"Editing ID3 tags failed.");
        EXPECT_EQ(e.source(), u"Id3Tagger.Id3Tagger6_CE001.1");
        EXPECT_EQ(e.guid(), IID_IDispatch);
        EXPECT_STREQ(e.what(), "0x80004005: Editing ID3 tags failed.");
    }
    EXPECT_EQ(check(S_FALSE), S_FALSE);

    // At a method boundary the exception becomes the HRESULT and the error info again.
    HRESULT h = comBoundary([]() -> HRESULT { throw ComError(E_ACCESSDENIED, u"no way"); });
    EXPECT_EQ(h, E_ACCESSDENIED);
    ErrorDetails d;
    ASSERT_TRUE(takeErrorInfo(&d));
    EXPECT_EQ(d.description, u"no way");

    EXPECT_EQ(comBoundary([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(comBoundary([]() -> HRESULT { throw std::runtime_error("boom"); }), E_FAIL);
    ASSERT_TRUE(takeErrorInfo(&d));
    EXPECT_EQ(d.description, u"boom");
    EXPECT_EQ(comBoundary([]() -> HRESULT { throw 5; }), E_UNEXPECTED);
    EXPECT_EQ(comBoundary([] { return S_FALSE; }), S_FALSE);

    ComPtr<IDispatch> null;
    EXPECT_THROW(null->GetTypeInfoCount(nullptr), ComError);
}

TEST(Marshalling, HandsTheSameObjectToAnotherThread) {
    ComPtr<IStream> object;
    object.attach(createMemoryStream());
    IStream* marshalled = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IStream, object, &marshalled), S_OK);
    EXPECT_EQ(refCount(object), 2u);  // the stream holds a reference
    IUnknown* onThread = nullptr;
    std::thread([&] {
        CoInitialize(nullptr);
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(marshalled, IID_IUnknown,
                                                 reinterpret_cast<void**>(&onThread)),
                  S_OK);
        CoUninitialize();
    }).join();
    EXPECT_TRUE(isSameObject(onThread, object));
    onThread->Release();
    EXPECT_EQ(refCount(object), 1u);

    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object, &marshalled),
              E_NOINTERFACE);
    // A stream that carries no interface is refused (and released).
    IStream* plain = createMemoryStream();
    void* pv = nullptr;
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(plain, IID_IUnknown, &pv), E_INVALIDARG);
}

TEST(MemoryStream, ReadsWritesSeeksAndClones) {
    ComPtr<IStream> s;
    s.attach(createMemoryStream("abc", 3));
    char buf[8] = {};
    ULONG n = 0;
    EXPECT_EQ(s->Read(buf, 2, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(s->Write("XYZ", 3, &n), S_OK);
    LARGE_INTEGER zero{};
    ULARGE_INTEGER pos{};
    ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);
    EXPECT_EQ(std::string(buf, n), "abXYZ");
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
    LARGE_INTEGER back;
    back.QuadPart = -10;
    EXPECT_EQ(s->Seek(back, STREAM_SEEK_END, nullptr), STG_E_INVALIDFUNCTION);
    ComPtr<IStream> c;
    ASSERT_EQ(s->Clone(c.put()), S_OK);
    c->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(c->Read(buf, 8, &n), S_FALSE);
    EXPECT_EQ(std::string(buf, n), "abXYZ");
}
