// Costs of the COM runtime's hot paths: a call through IDispatch::Invoke by table against the
// vtable call it ends in, conversions, BSTR and music-item arrays, firing an event.
#include <benchmark/benchmark.h>

#include "win/com.h"
#include "win/comserver.h"

using namespace talmo::com;

namespace {

struct IAdder : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;

  protected:
    ~IAdder() = default;
};
TALMO_DECLARE_IID(IAdder, "{7D0C1B2A-3E4F-4A5B-9C6D-7E8F9A0B1C01}")
TALMO_DISPATCH_TABLE(IAdder, method<&IAdder::Add>(1, u"Add"))
TALMO_DEFINE_GUID(DIID_AdderEvents, "{7D0C1B2A-3E4F-4A5B-9C6D-7E8F9A0B1C02}");

class CAdder : public ObjectRoot<CAdder>,
               public DispatchImpl<IAdder>,
               public ConnectionPointContainerImpl {
  public:
    using Interfaces =
        talmo::com::Interfaces<IAdder, As<IDispatch, IAdder>, IConnectionPointContainer>;
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    ConnectionPoint events{*this, DIID_AdderEvents};
};

ComPtr<Object<CAdder>> adder() {
    ComPtr<Object<CAdder>> a;
    createObject<CAdder>(a);
    return a;
}

void VtableCall(benchmark::State& state) {
    auto a = adder();
    ComPtr<IAdder> itf = a.as<IAdder>();
    LONG sum = 0;
    for (auto _ : state) {
        itf->Add(2, 3, &sum);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(VtableCall);

void InvokeByTable(benchmark::State& state) {
    auto a = adder();
    ComPtr<IDispatch> d = a.as<IDispatch>();
    VARIANT args[2];
    args[0].vt = VT_I4;
    args[0].lVal = 3;
    args[1].vt = VT_I4;
    args[1].lVal = 2;
    DISPPARAMS p{args, nullptr, 2, 0};
    VARIANT r;
    VariantInit(&r);
    for (auto _ : state) {
        d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
        benchmark::DoNotOptimize(r.lVal);
    }
}
BENCHMARK(InvokeByTable);

void ChangeTypeTextToLong(benchmark::State& state) {
    Variant text(u"123456");
    Variant out;
    for (auto _ : state) {
        VariantChangeType(&out, &text, 0, VT_I4);
        benchmark::DoNotOptimize(out.lVal);
    }
}
BENCHMARK(ChangeTypeTextToLong);

void ChangeTypeDoubleToText(benchmark::State& state) {
    Variant d(1234.5678);
    Variant out;
    for (auto _ : state) {
        VariantChangeType(&out, &d, 0, VT_BSTR);
        benchmark::DoNotOptimize(out.bstrVal);
    }
}
BENCHMARK(ChangeTypeDoubleToText);

void BstrAllocFree(benchmark::State& state) {
    for (auto _ : state) {
        BSTR s = SysAllocString(u"C:\\Music\\Artist\\Album\\01 Title.mp3");
        benchmark::DoNotOptimize(s);
        SysFreeString(s);
    }
}
BENCHMARK(BstrAllocFree);

void MusicItemBuildAndClear(benchmark::State& state) {
    for (auto _ : state) {
        Variant item = makeVariantArray(27);
        for (ULONG i = 0; i < 27; ++i)
            *variantArrayElement(item, i) =
                (i % 2 ? Variant(ULONG(i)) : Variant(u"some tag text")).detach();
        benchmark::DoNotOptimize(item.parray);
    }
}
BENCHMARK(MusicItemBuildAndClear);

void FireToSinks(benchmark::State& state) {
    auto a = adder();
    std::vector<ComPtr<DispatchSink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        auto s = DispatchSink::create(DIID_AdderEvents);
        s->on(1, [](DispatchArgs&) { return S_OK; });
        DWORD c;
        a->events.Advise(static_cast<IDispatch*>(s.get()), &c);
        sinks.push_back(s);
    }
    for (auto _ : state)
        a->events.fire(1, 42, u"text");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(FireToSinks)->Arg(1)->Arg(4);

}  // namespace
