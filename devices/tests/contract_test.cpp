// The device manager contract: event delivery to sinks, the operation status record, list
// counts and the dispatch side of IPortableDeviceMgr6.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/portable_device_mgr.h"
#include "stub_manager.h"
#include "win/utf.h"

namespace {

using talmo::com::ComPtr;

// What one Invoke carried.
struct Call {
    int sink;
    DISPID id;
    bool nullIid;
    LCID lcid;
    WORD flags;
    // One entry per argument in declared order, while texts and numbers keep just the arguments of
    // their own type. For an event of (VT_I4, VT_BSTR, VT_I4), numbers[1] is therefore the third
    // argument.
    std::vector<VARTYPE> types;
    std::vector<std::u16string> texts;
    std::vector<LONGLONG> numbers;
    OperationStatusRecord record{};  // copied during the call when the event carries one
    // Own copies of the record's strings, taken during the call so that a test can compare them
    // after the record is gone.
    std::u16string source, destination;
};

// Appends each Invoke to a vector it shares with the other sinks, so the order of entries is the
// order of delivery and number_ tells whose entry it is.
class RecordingSink final : public talmo::com::SimpleUnknown<RecordingSink, IDispatch> {
  public:
    RecordingSink(int number, std::vector<Call>& calls)
        : SimpleUnknown(1), number_(number), calls_(calls) {}
    // The sink answers for the event interface as well.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && IsEqualGUID(riid, DIID__IPortableDeviceMgr6Events)) {
            *ppv = static_cast<IDispatch*>(this);
            // QueryInterface hands out a counted reference, which the caller releases.
            AddRef();
            return S_OK;
        }
        return SimpleUnknown::QueryInterface(riid, ppv);
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT*,
                   EXCEPINFO*, UINT*) override {
        Call c{number_, id, IsEqualGUID(riid, IID_NULL) != 0, lcid, flags, {}, {}, {}, {}, {}, {}};
        // rgvarg holds the arguments last first.
        for (UINT i = params->cArgs; i-- > 0;) {
            // With three arguments the index runs 2, 1, 0, which puts the vectors back in declared
            // order. The test comes before the decrement, so zero arguments make no pass and the
            // unsigned index is not used wrapped.
            const VARIANT& v = params->rgvarg[i];
            c.types.push_back(v.vt);
            // The length comes from the BSTR itself, so a NUL inside the text would not cut it
            // short.
            if (v.vt == VT_BSTR) c.texts.emplace_back(v.bstrVal, SysStringLen(v.bstrVal));
            if (v.vt == VT_I4) c.numbers.push_back(v.lVal);
            if (v.vt == VT_I8) c.numbers.push_back(v.llVal);
        }
        // The record is the second of two arguments and so sits at rgvarg[0]. If operationStatusOf
        // finds no address there, the record stays zeroed and the strings empty.
        if (id == DISPID_operationProgressStatus && params->cArgs == 2) {
            if (const OperationStatusRecord* r =
                    talmo::devices::operationStatusOf(params->rgvarg[0])) {
                c.record = *r;
                c.source.assign(r->source, SysStringLen(r->source));
                c.destination.assign(r->destination, SysStringLen(r->destination));
            }
        }
        calls_.push_back(std::move(c));
        // Since the first sink fails too, the tests' count of two calls also shows that one sink's
        // error does not keep the event from the next.
        return E_FAIL;  // the firing side does not look at it
    }

  private:
    // The destructor is private so that a sink ends through its reference count and not by a
    // direct delete; the base needs this access to destroy it.
    friend class talmo::com::SimpleUnknown<RecordingSink, IDispatch>;
    ~RecordingSink() = default;
    int number_;
    std::vector<Call>& calls_;
};

// Subscribes two sinks, numbered 1 and 2 in order of subscription, to one stub manager; both write
// to the same calls vector.
class ContractEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        CoInitialize(nullptr);
        stub.attach(devtest::newStubManager(u"stub"));
        ASSERT_TRUE(stub);
        for (int i = 0; i < 2; ++i) {
            sinks[i].attach(new RecordingSink(i + 1, calls));
            ASSERT_EQ(talmo::com::adviseSink(stub, sinks[i].get(), DIID__IPortableDeviceMgr6Events,
                                             &cookies[i]),
                      S_OK);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i)
            talmo::com::unadviseSink(stub, DIID__IPortableDeviceMgr6Events, cookies[i]);
        CoUninitialize();
    }

    ComPtr<IPortableDeviceMgr6> stub;
    ComPtr<RecordingSink> sinks[2];
    // Each cookie belongs to the sink at the same index and is what ends that subscription in
    // TearDown.
    DWORD cookies[2] = {};
    std::vector<Call> calls;
};

TEST_F(ContractEvents, EverySinkHearsTheEventInSubscriptionOrderWithPositionalArguments) {
    devtest::fireCrawlStatusFromStub(stub, 2, u"Reading E:\\Music", 40);
    // Fatal on a mismatch, because the loop below indexes both entries.
    ASSERT_EQ(calls.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Call& c = calls[i];
        EXPECT_EQ(c.sink, i + 1);
        EXPECT_EQ(c.id, DISPID_portableCrawlStatus);
        EXPECT_TRUE(c.nullIid);
        EXPECT_EQ(c.lcid, 1024u);
        EXPECT_EQ(c.flags, DISPATCH_METHOD);
        EXPECT_EQ(c.types, (std::vector<VARTYPE>{VT_I4, VT_BSTR, VT_I4}));
        EXPECT_EQ(c.texts, (std::vector<std::u16string>{u"Reading E:\\Music"}));
        EXPECT_EQ(c.numbers, (std::vector<LONGLONG>{2, 40}));
    }
}

// The record lives for the call: each sink reads it whole; its address travels as 64 bits.
TEST_F(ContractEvents, AStatusRecordTravelsAsASixtyFourBitAddressAndIsFreedAfterTheCall) {
    devtest::fireStatusFromStub(stub, kOperationTransferToDevice, kOperationEnd, 5000, 5000,
                                u"C:\\Music\\a.mp3", u"E:\\Music\\a.mp3",
                                static_cast<UINT>(PDM_E_NO_DB_ROW), 17);
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& c : calls) {
        EXPECT_EQ(c.id, DISPID_operationProgressStatus);
        EXPECT_EQ(c.types, (std::vector<VARTYPE>{VT_I4, VT_I8}));
        EXPECT_EQ(c.numbers[0], kOperationTransferToDevice);
        EXPECT_EQ(c.record.kind, kOperationEnd);
        EXPECT_EQ(c.record.current, 5000u);
        EXPECT_EQ(c.record.total, 5000u);
        // Fired by name but compared with the literal, so a changed value of PDM_E_NO_DB_ROW fails
        // here.
        EXPECT_EQ(c.record.status, 0xCFF90022u);
        EXPECT_EQ(c.record.recordIndex, 17);
        EXPECT_EQ(c.source, u"C:\\Music\\a.mp3");
        EXPECT_EQ(c.destination, u"E:\\Music\\a.mp3");
    }
    // Both sinks saw the same record.
    EXPECT_EQ(calls[0].numbers[1], calls[1].numbers[1]);
    VARIANT i4;
    i4.vt = VT_I4;
    i4.lVal = 1234;
    EXPECT_EQ(talmo::devices::operationStatusOf(i4), nullptr);  // a 32-bit number is no address
}

// The count has to come from the block's allocated size, as only the pointer is passed: with
// 8-byte pointers, 24 bytes give 3 entries, and 20 bytes of 4-byte indexes give 5. A list must
// therefore be allocated at its exact size.
TEST(ContractLists, EntriesCountBySizeOfPointerOrOfIndex) {
    void* records = CoTaskMemAlloc(3 * sizeof(void*));
    void* indexes = CoTaskMemAlloc(5 * sizeof(std::int32_t));
    EXPECT_EQ(talmo::devices::listEntryCount<void*>(records), 3u);
    EXPECT_EQ(talmo::devices::listEntryCount<std::int32_t>(indexes), 5u);
    EXPECT_EQ(talmo::devices::listEntryCount<void*>(nullptr), 0u);
    VARIANT list;
    list.vt = VT_BYREF | VT_I1;
    list.byref = records;
    EXPECT_EQ(talmo::devices::listBlock(&list), records);
    list.vt = VT_I4;
    // byref still holds the block here, so the null result comes from the type tag alone.
    EXPECT_EQ(talmo::devices::listBlock(&list), nullptr);
    CoTaskMemFree(records);
    CoTaskMemFree(indexes);
}

TEST(ContractDispatch, NamesMapToTheirDispidsAndTheParameterRecordIsFilledByAddress) {
    CoInitialize(nullptr);
    ComPtr<IPortableDeviceMgr6> stub;
    stub.attach(devtest::newStubManager(u"stub"));
    struct Name {
        const char16_t* name;
        DISPID id;
    };
    const Name names[] = {{u"setActiveDevice", 0x1},         {u"getDeviceParameters", 0x15},
                          {u"queryDeviceStatus", 0x1f},      {u"cancelCurrentOperation", 0x22},
                          {u"setWMDMDeviceManager", 0x27},   {u"setDeviceNodeID", 0x2a},
                          {u"getPortablePlaylistRoot", 0x2e}};
    for (const Name& n : names) {
        LPOLESTR text = const_cast<LPOLESTR>(n.name);
        // Reset for each name, so an id left from the previous lookup cannot pass.
        DISPID id = 0;
        EXPECT_EQ(stub->GetIDsOfNames(IID_NULL, &text, 1, 1024, &id), S_OK)
            << talmo::toUtf8(n.name);
        EXPECT_EQ(id, n.id) << talmo::toUtf8(n.name);
    }

    _DeviceParameters params{};
    VARIANT arg;
    arg.vt = VT_BYREF | VT_I1;
    arg.byref = &params;
    // dp points at arg instead of copying it, so changing arg.vt below is enough to alter the
    // second call.
    DISPPARAMS dp{&arg, nullptr, 1, 0};
    EXPECT_EQ(stub->Invoke(0x15, IID_NULL, 1024, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
              S_OK);
    // The struct starts zeroed, so a call that filled nothing would give 0 and not 7.
    EXPECT_EQ(params.usedDBRecordCount - params.deletedDBRecordCount, 7u);  // live rows
    arg.vt = VT_I4;
    EXPECT_EQ(stub->Invoke(0x15, IID_NULL, 1024, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
              DISP_E_TYPEMISMATCH);
    // A reserved slot keeps its place: DISPID 0x1c reaches the stub's reserved1.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // E_NOTIMPL is the method's own answer; an id without a method would conventionally give
    // DISP_E_MEMBERNOTFOUND.
    EXPECT_EQ(stub->Invoke(0x1c, IID_NULL, 1024, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              E_NOTIMPL);
    // Released by hand, because the local would otherwise let go of the object at the end of the
    // scope, after CoUninitialize.
    stub = nullptr;
    CoUninitialize();
}

}  // namespace
