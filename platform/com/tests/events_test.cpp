// Connection points: finding points, advising with cookies and slot reuse, firing in slot order
// with references held, unadvising during a call, firing from other threads.
#include <atomic>
#include <thread>

#include "com_test_util.h"
#include "win/comserver.h"

using namespace talmo::com;
using comtest::refCount;

namespace {

TALMO_DEFINE_GUID(DIID_SourceEvents, "{E1F2A3B4-C5D6-4E7F-8091-A2B3C4D5E601}");

struct ICustomEvents : IUnknown {
    virtual HRESULT OnValue(LONG v) = 0;

  protected:
    ~ICustomEvents() = default;
};
TALMO_DECLARE_IID(ICustomEvents, "{E1F2A3B4-C5D6-4E7F-8091-A2B3C4D5E602}")

class CSource : public ObjectRoot<CSource>, public ConnectionPointContainerImpl {
  public:
    using Interfaces = talmo::com::Interfaces<IConnectionPointContainer>;
    ConnectionPoint events{*this, DIID_SourceEvents};
    ConnectionPoint custom{*this, IID_ICustomEvents};
};

// A sink whose AddRef and Release do not count (it lives as long as the test).
class FixedSink final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
            IsEqualGUID(riid, DIID_SourceEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        calls++;
        last = p->cArgs ? p->rgvarg[0].lVal : -1;
        return E_FAIL;  // results are ignored by the firing side
    }
    int calls = 0;
    LONG last = 0;
};

class CustomSink : public ObjectRoot<CustomSink>, public ICustomEvents {
  public:
    using Interfaces = talmo::com::Interfaces<ICustomEvents>;
    HRESULT OnValue(LONG v) override {
        sum += v;
        return S_OK;
    }
    LONG sum = 0;
};

class Events : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(createObject<CSource>(source), S_OK); }

    ComPtr<DispatchSink> recorder(std::string name) {
        ComPtr<DispatchSink> s = DispatchSink::create(DIID_SourceEvents);
        s->on(1, [this, name](DispatchArgs& a) {
            log.push_back(name + ":" + std::to_string(a.count() ? a.toLong(0) : -1));
            return S_OK;
        });
        return s;
    }
    DWORD advise(IUnknown* sink) {
        DWORD cookie = 0;
        EXPECT_EQ(source->events.Advise(sink, &cookie), S_OK);
        return cookie;
    }

    ComPtr<Object<CSource>> source;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(Events, ContainerFindsAndEnumeratesItsPoints) {
    ComPtr<IConnectionPointContainer> cpc = source.as<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_SourceEvents, cp.put()), S_OK);
    IID iid;
    cp->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, DIID_SourceEvents);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_TRUE(isSameObject(back, cpc));
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, cp.put()), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp.get(), nullptr);

    ComPtr<IEnumConnectionPoints> e;
    ASSERT_EQ(cpc->EnumConnectionPoints(e.put()), S_OK);
    IConnectionPoint* points[3] = {};
    ULONG got = 0;
    EXPECT_EQ(e->Next(3, points, &got), S_FALSE);
    ASSERT_EQ(got, 2u);
    points[1]->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, IID_ICustomEvents);
    points[0]->Release();
    points[1]->Release();

    // A point keeps its container alive.
    ULONG before = refCount(source->identity());
    ASSERT_EQ(cpc->FindConnectionPoint(IID_ICustomEvents, cp.put()), S_OK);
    EXPECT_EQ(refCount(source->identity()), before + 1);
}

TEST_F(Events, CookiesNameSlotsAndTheFirstFreeSlotIsReused) {
    auto a = recorder("a"), b = recorder("b"), c = recorder("c"), d = recorder("d");
    EXPECT_EQ(advise(a), 1u);
    EXPECT_EQ(advise(b), 2u);
    EXPECT_EQ(advise(c), 3u);
    EXPECT_EQ(source->events.Unadvise(2), S_OK);
    EXPECT_EQ(source->events.Unadvise(2), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(source->events.Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(source->events.Unadvise(99), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(advise(d), 2u);  // d takes b's slot: it is called second
    source->events.fire(1, 7);
    EXPECT_EQ(log, (std::vector<std::string>{"a:7", "d:7", "c:7"}));
    EXPECT_EQ(source->events.connectionCount(), 3u);

    ComPtr<IStream> notASink;
    notASink.attach(createMemoryStream());
    DWORD cookie = 5;
    EXPECT_EQ(source->events.Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(source->events.Advise(nullptr, &cookie), E_POINTER);

    ComPtr<IEnumConnections> e;
    ASSERT_EQ(source->events.EnumConnections(e.put()), S_OK);
    CONNECTDATA cd[4];
    ULONG got = 0;
    e->Next(4, cd, &got);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(cd[1].dwCookie, 2u);
    EXPECT_TRUE(isSameObject(cd[1].pUnk, static_cast<IDispatch*>(d.get())));
    for (ULONG i = 0; i < got; ++i)
        cd[i].pUnk->Release();
}

TEST_F(Events, SinksAreHeldWhileConnectedAndDuringEachCall) {
    ComPtr<DispatchSink> s = DispatchSink::create(DIID_SourceEvents);
    IUnknown* raw = static_cast<IDispatch*>(s.get());
    ULONG during = 0;
    s->on(1, [&](DispatchArgs&) {
        during = refCount(raw);
        return S_OK;
    });
    DWORD cookie = advise(s);
    EXPECT_EQ(refCount(raw), 2u);
    source->events.fire(1);
    EXPECT_EQ(during, 3u);  // ours, the point's, the firing's
    source->events.Unadvise(cookie);
    EXPECT_EQ(refCount(raw), 1u);
}

TEST_F(Events, NonCountingSinksWork) {
    FixedSink fixed;
    DWORD cookie = advise(&fixed);
    source->events.fire(1, 3);
    source->events.fire(1, 4);
    EXPECT_EQ(fixed.calls, 2);
    EXPECT_EQ(fixed.last, 4);
    EXPECT_EQ(source->events.Unadvise(cookie), S_OK);
    source->events.fire(1, 5);
    EXPECT_EQ(fixed.calls, 2);
}

TEST_F(Events, UnadviseDuringFiring) {
    auto first = DispatchSink::create(DIID_SourceEvents);
    auto second = recorder("second");
    auto third = recorder("third");
    DWORD c1 = advise(first), c2 = advise(second), c3 = advise(third);
    first->on(1, [&](DispatchArgs&) {
        log.push_back("first");
        source->events.Unadvise(c1);  // itself
        source->events.Unadvise(c2);  // a sink not yet called
        return S_OK;
    });
    first.reset();  // the point holds the only reference now
    source->events.fire(1, 9);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "third:9"}));
    EXPECT_EQ(source->events.connectionCount(), 1u);
    (void)c3;
}

TEST_F(Events, VtableEventInterfaces) {
    ComPtr<Object<CustomSink>> a, b;
    ASSERT_EQ(createObject<CustomSink>(a), S_OK);
    ASSERT_EQ(createObject<CustomSink>(b), S_OK);
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(source->custom.Advise(a->identity(), &ca), S_OK);
    ASSERT_EQ(source->custom.Advise(b->identity(), &cb), S_OK);
    source->custom.forEach<ICustomEvents>([](ICustomEvents* s) { s->OnValue(5); });
    EXPECT_EQ(a->sum, 5);
    EXPECT_EQ(b->sum, 5);
    // A dispinterface sink cannot join a vtable point.
    auto d = DispatchSink::create(DIID_SourceEvents);
    DWORD cd = 0;
    EXPECT_EQ(source->custom.Advise(static_cast<IDispatch*>(d.get()), &cd),
              CONNECT_E_CANNOTCONNECT);
}

TEST_F(Events, FiringFromAnotherThreadWhileSinksComeAndGo) {
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    auto stable = DispatchSink::create(DIID_SourceEvents);
    stable->on(1, [&](DispatchArgs&) {
        ++calls;
        return S_OK;
    });
    advise(stable);
    std::thread firer([&] {
        do {
            source->events.fire(1, 1);
        } while (!stop);
    });
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            auto s = DispatchSink::create(DIID_SourceEvents);
            s->on(1, [](DispatchArgs&) { return S_OK; });
            DWORD c = 0;
            ASSERT_EQ(source->events.Advise(static_cast<IDispatch*>(s.get()), &c), S_OK);
            ASSERT_EQ(source->events.Unadvise(c), S_OK);
        }
    });
    churn.join();
    stop = true;
    firer.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(source->events.connectionCount(), 1u);
}

TEST_F(Events, DispatchSinkAdvisesThroughTheContainer) {
    auto s = recorder("s");
    ASSERT_EQ(s->advise(source->identity()), S_OK);
    EXPECT_EQ(s->cookie(), 1u);
    source->events.fire(1, 2);
    ASSERT_EQ(s->unadvise(), S_OK);
    EXPECT_EQ(s->cookie(), 0u);
    source->events.fire(1, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"s:2"}));
    ComPtr<IStream> notASource;
    notASource.attach(createMemoryStream());
    EXPECT_EQ(s->advise(notASource), E_NOINTERFACE);
}
