// Server framework: objects, interface tables, FinalConstruct/FinalRelease, aggregation, class
// factories, the module's lock count, registered class objects and ComPtr.
#include "com_test_util.h"
#include "win/comserver.h"

using namespace talmo::com;
using comtest::refCount;

namespace {

struct IAlpha : IUnknown {
    virtual HRESULT Alpha(LONG* v) = 0;

  protected:
    ~IAlpha() = default;
};
TALMO_DECLARE_IID(IAlpha, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E01}")

struct IBeta : IUnknown {
    virtual HRESULT Beta(LONG* v) = 0;

  protected:
    ~IBeta() = default;
};
TALMO_DECLARE_IID(IBeta, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E02}")

struct IAlphaPlus : IAlpha {
    virtual HRESULT Plus() = 0;

  protected:
    ~IAlphaPlus() = default;
};
TALMO_DECLARE_IID(IAlphaPlus, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E03}")
TALMO_DEFINE_GUID(IID_AlphaAlias, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E04}");

TALMO_DEFINE_GUID(CLSID_Simple, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E10}");
TALMO_DEFINE_GUID(CLSID_Inner, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E11}");
TALMO_DEFINE_GUID(CLSID_Outer, "{9B0D1F3E-1A2B-4C3D-8E4F-5A6B7C8D9E12}");

int g_finalReleases = 0;
HRESULT g_constructResult = S_OK;

class CSimple : public ObjectRoot<CSimple>,
                public CoClass<CSimple, CLSID_Simple>,
                public IAlphaPlus,
                public IBeta {
  public:
    using Interfaces = talmo::com::Interfaces<IAlphaPlus, As<IAlpha, IAlphaPlus>,
                                              AsIid<IID_AlphaAlias, IAlphaPlus>, IBeta>;
    explicit CSimple(LONG seed = 1) : seed_(seed) {}
    HRESULT FinalConstruct() { return g_constructResult; }
    void FinalRelease() { ++g_finalReleases; }
    HRESULT Alpha(LONG* v) override {
        *v = seed_;
        return S_OK;
    }
    HRESULT Plus() override { return S_OK; }
    HRESULT Beta(LONG* v) override {
        *v = seed_ * 2;
        return S_OK;
    }

  private:
    LONG seed_;
};

class CInner : public ObjectRoot<CInner>, public CoClass<CInner, CLSID_Inner>, public IBeta {
  public:
    using Interfaces = talmo::com::Interfaces<IBeta>;
    static constexpr bool aggregatable = true;
    HRESULT Beta(LONG* v) override {
        *v = 99;
        return S_OK;
    }
};

class COuter : public ObjectRoot<COuter>, public CoClass<COuter, CLSID_Outer>, public IAlpha {
  public:
    using Interfaces = talmo::com::Interfaces<IAlpha>;
    HRESULT FinalConstruct() {
        return CInner::createInstance(identity(), IID_IUnknown, inner.putVoid());
    }
    void FinalRelease() { inner.reset(); }
    HRESULT queryInterfaceExtra(REFIID riid, void** ppv) {
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    HRESULT Alpha(LONG* v) override {
        *v = 5;
        return S_OK;
    }
    ComPtr<IUnknown> inner;
};

}  // namespace

TALMO_COM_MODULE(classEntry<CSimple>(), classEntry<CInner>(), classEntry<COuter>())

class Framework : public ::testing::Test {
  protected:
    void SetUp() override {
        g_finalReleases = 0;
        g_constructResult = S_OK;
    }
};

TEST_F(Framework, QueryInterfaceByTableWithOneIdentity) {
    ComPtr<Object<CSimple>> obj;
    ASSERT_EQ(createObject<CSimple>(obj, 21), S_OK);
    EXPECT_EQ(refCount(obj->identity()), 1u);
    ComPtr<IAlpha> a = obj.as<IAlpha>();
    ComPtr<IAlphaPlus> ap = obj.as<IAlphaPlus>();
    ComPtr<IBeta> b = obj.as<IBeta>();
    ASSERT_TRUE(a && ap && b);
    LONG v = 0;
    a->Alpha(&v);
    EXPECT_EQ(v, 21);
    b->Beta(&v);
    EXPECT_EQ(v, 42);
    ComPtr<IUnknown> alias;
    EXPECT_EQ(obj->QueryInterface(IID_AlphaAlias, alias.putVoid()), S_OK);
    EXPECT_EQ(static_cast<void*>(alias.get()), static_cast<void*>(ap.get()));
    // Every interface answers the same IUnknown.
    ComPtr<IUnknown> u1, u2;
    a->QueryInterface(IID_IUnknown, u1.putVoid());
    b->QueryInterface(IID_IUnknown, u2.putVoid());
    EXPECT_EQ(u1.get(), u2.get());
    EXPECT_TRUE(isSameObject(a, b));
    ComPtr<IDispatch> none;
    EXPECT_EQ(b->QueryInterface(IID_IDispatch, none.putVoid()), E_NOINTERFACE);
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ(b->QueryInterface(IID_IAlpha, nullptr), E_POINTER);
    EXPECT_EQ(refCount(obj->identity()), 7u);  // obj, a, ap, b, alias, u1, u2
}

TEST_F(Framework, FinalReleaseRunsOnceOnTheLastRelease) {
    ComPtr<Object<CSimple>> obj;
    ASSERT_EQ(createObject<CSimple>(obj), S_OK);
    ComPtr<IBeta> b = obj.as<IBeta>();
    obj.reset();
    EXPECT_EQ(g_finalReleases, 0);
    b.reset();
    EXPECT_EQ(g_finalReleases, 1);
}

TEST_F(Framework, FailingFinalConstructFailsTheCreationWithItsHresult) {
    g_constructResult = E_ACCESSDENIED;
    ComPtr<Object<CSimple>> obj;
    EXPECT_EQ(createObject<CSimple>(obj), E_ACCESSDENIED);
    EXPECT_EQ(obj.get(), nullptr);
    EXPECT_EQ(g_finalReleases, 1);  // cleanup still runs
    IAlpha* a = reinterpret_cast<IAlpha*>(1);
    EXPECT_EQ(CSimple::createInstance(nullptr, IID_IAlpha, reinterpret_cast<void**>(&a)),
              E_ACCESSDENIED);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(thisModule().lockCount(), 0);
}

TEST_F(Framework, AggregationDelegatesToTheOuterObject) {
    ComPtr<IAlpha> outer;
    ASSERT_EQ(COuter::createInstance(nullptr, IID_IAlpha, outer.putVoid()), S_OK);
    ComPtr<IBeta> beta = outer.as<IBeta>();  // answered by the inner object
    ASSERT_TRUE(beta);
    LONG v = 0;
    beta->Beta(&v);
    EXPECT_EQ(v, 99);
    // The inner object's interfaces answer for the whole aggregate.
    ComPtr<IAlpha> back;
    EXPECT_EQ(beta->QueryInterface(IID_IAlpha, back.putVoid()), S_OK);
    EXPECT_EQ(back.get(), outer.get());
    EXPECT_TRUE(isSameObject(beta, outer));
    ULONG before = refCount(outer);
    beta->AddRef();
    EXPECT_EQ(refCount(outer), before + 1);  // counted by the outer object
    beta->Release();
    beta.reset();
    back.reset();
    EXPECT_EQ(refCount(outer), 1u);
}

TEST_F(Framework, AggregationOnlyWhereAllowedAndOnlyForIUnknown) {
    ComPtr<Object<CSimple>> outer;
    ASSERT_EQ(createObject<CSimple>(outer), S_OK);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CSimple::createInstance(outer->identity(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CInner::createInstance(outer->identity(), IID_IBeta, &p), E_INVALIDARG);
    ASSERT_EQ(CInner::createInstance(outer->identity(), IID_IUnknown, &p), S_OK);
    auto* inner = static_cast<IUnknown*>(p);
    ComPtr<IBeta> beta;
    ASSERT_EQ(inner->QueryInterface(IID_IBeta, beta.putVoid()), S_OK);
    ComPtr<IAlpha> alpha;
    EXPECT_EQ(beta->QueryInterface(IID_IAlpha, alpha.putVoid()), S_OK);  // the outer's
    beta.reset();
    alpha.reset();
    inner->Release();
}

TEST_F(Framework, ModuleCountsObjectsFactoriesAndLocks) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_Simple, IID_IClassFactory, factory.putVoid()), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ComPtr<IAlpha> a;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAlpha, a.putVoid()), S_OK);
    EXPECT_EQ(thisModule().lockCount(), 2);
    factory->LockServer(TRUE);
    factory.reset();
    a.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ASSERT_EQ(DllGetClassObject(CLSID_Simple, IID_IClassFactory, factory.putVoid()), S_OK);
    factory->LockServer(FALSE);
    factory.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    void* p = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_NULL, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(DllGetClassObject(CLSID_Simple, IID_IDispatch, &p), E_NOINTERFACE);
}

class RegisteredClasses : public comtest::RegistryFixture {};

TEST_F(RegisteredClasses, AnswerCoCreateInstanceUntilRevoked) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(ClassFactory<CSimple>::create(IID_IClassFactory, factory.putVoid()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Simple, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    ComPtr<IBeta> b;
    ASSERT_EQ(b.createInstance(CLSID_Simple), S_OK);
    LONG v = 0;
    b->Beta(&v);
    EXPECT_EQ(v, 2);
    ComPtr<IDispatch> d;
    EXPECT_EQ(d.createInstance(CLSID_Simple), E_NOINTERFACE);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(b.createInstance(CLSID_Simple), REGDB_E_CLASSNOTREG);
}

TEST(ComPtr, OwnsOneReference) {
    ComPtr<IStream> s;
    s.attach(createMemoryStream());
    IStream* raw = s.get();
    EXPECT_EQ(refCount(raw), 1u);
    {
        ComPtr<IStream> copy = s;
        EXPECT_EQ(refCount(raw), 2u);
        ComPtr<IUnknown> up = copy;  // upcast
        EXPECT_EQ(refCount(raw), 3u);
        ComPtr<IStream> moved = std::move(copy);
        EXPECT_EQ(copy.get(), nullptr);
        EXPECT_EQ(refCount(raw), 3u);
    }
    EXPECT_EQ(refCount(raw), 1u);
    IStream* out = nullptr;
    s.copyTo(&out);
    EXPECT_EQ(refCount(raw), 2u);
    out->Release();
    ComPtr<ISequentialStream> seq = ComPtr<ISequentialStream>::from(s);
    EXPECT_TRUE(seq);
    EXPECT_FALSE(ComPtr<IDispatch>::from(s));
    seq = nullptr;
    IStream* taken = s.detach();
    EXPECT_EQ(s.get(), nullptr);
    EXPECT_EQ(refCount(taken), 1u);
    taken->Release();
    EXPECT_THROW(s->Commit(0), ComError);
    EXPECT_THROW(*s, ComError);
}
