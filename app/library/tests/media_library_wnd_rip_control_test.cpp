// The window's hosting of the ripping control: the control made by its class with the window's
// message window as owner at once, the wrapper's dispatch calls by identifier and kind, its
// failures thrown, and the progress event on the window's rip queue and status text.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <vector>

#include "app_state.h"
#include "common/resource_module.h"
#include "controls_support.h"
#include "fake_disc_grabber.h"
#include "media_library_wnd.h"
#include "song_model.h"
#include "stub_link.h"
#include "support.h"
#include "ui_support.h"
#include "utils.h"
#include "win/path.h"
#include "win/text.h"
#include "win/window.h"

namespace {

// A class of the test's own, so the window can be pointed at the recorder without touching
// CLSID_CDRiping.
TALMO_DEFINE_GUID(CLSID_RecordingControl, "{5B0B3C1E-8F4A-4C55-9E49-3D2A71C0A001}");

// One Invoke as the control received it.
struct Invoked {
    DISPID id;
    WORD flags;
    std::vector<VARTYPE> types;  // arguments in natural order
    // Numbers and texts are split by kind, so only the types list tells the position of each
    // argument.
    std::vector<LONG> numbers;   // the VT_I4 arguments
    std::vector<std::u16string> texts;
    // Set when the single named argument is DISPID_PROPERTYPUT, the way a dispatch property put
    // marks its value.
    bool namedPut = false;
};

// A control that answers every dispatch call by recording it; StartCDRip answers a path and the
// identifier 99 fails as the control would report an error.
class RecordingControl final : public IDispatch {
  public:
    // The log is shared by all instances because COM creates the control and the test never holds
    // a pointer to it. It outlives each test, so SetUp clears it.
    static std::vector<Invoked>& Log() {
        static std::vector<Invoked> log;
        return log;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            // The pointer handed out carries a reference of its own, which the caller must
            // release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is copied first, since m_refs no longer exists after the delete.
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Names cannot be looked up here, so a wrapper must call by fixed identifier.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override {
        Invoked call{id, flags, {}, {}, {}, false};
        // DISPPARAMS holds the arguments last first, so counting down restores their natural
        // order. The test before the decrement ends the loop at zero, also when params is null,
        // without wrapping the unsigned index.
        for (UINT i = params ? params->cArgs : 0; i-- > 0;) {
            const VARIANT& v = params->rgvarg[i];
            call.types.push_back(v.vt);
            if (v.vt == VT_I4) call.numbers.push_back(v.lVal);
            // A null BSTR stands for an empty string and must not reach the string's constructor.
            if (v.vt == VT_BSTR) call.texts.push_back(v.bstrVal ? v.bstrVal : u"");
        }
        call.namedPut =
            params && params->cNamedArgs == 1 && params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
        // Recorded before the failure check, so refused calls are in the log as well.
        Log().push_back(call);
        if (failing == id) return E_FAIL;
        // Identifier 8 is StartCDRip. The string passes to the caller, who has to free it.
        if (id == 8 && result) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(u"C:\\rips\\Track 01.wma");
        }
        return S_OK;
    }
    // The identifier Invoke refuses with E_FAIL; -1 matches none of the calls made here. Being
    // static it survives a test, so SetUp resets it.
    static inline DISPID failing = -1;

  private:
    // Private, so the object can only go through Release and cannot be placed on the stack.
    ~RecordingControl() = default;
    // Starts at one for the creator; CreateInstance gives that reference up.
    std::atomic<ULONG> m_refs{1};
};

class RecordingFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a member of the fixture and lives as long as it, so the counts are fixed and
    // never reach zero.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* control = new RecordingControl;
        const HRESULT hr = control->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful query the caller holds the only one;
        // after a refused interface this deletes the control.
        control->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// A device link holding only the song model the window's rip queue lives in.
class QueueLink : public devicelinktest::StubLink {
  public:
    CSongManager songs;
    ISongManager* GetSongManager() override { return &songs; }
};

// Owns all the window needs: its own registry, the language strings, the application state with
// its link, and a COM class registered for this process.
class RipControl : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        auto l = std::make_unique<QueueLink>();
        // Ownership moves to the application state in the next line but one; this plain pointer
        // stays valid until TearDown resets the client.
        link = l.get();
        app.m_deviceClient = std::move(l);
        CoInitialize(nullptr);
        RecordingControl::Log().clear();
        RecordingControl::failing = -1;
        ASSERT_EQ(CoRegisterClassObject(CLSID_RecordingControl, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
    }
    void TearDown() override {
        // The window goes first, while its control, the class registration and the link are still
        // there. It is null in a test that never called make.
        if (wnd) wnd->Destroy();
        wnd.reset();
        CoRevokeClassObject(cookie);
        CoUninitialize();
        app.m_deviceClient.reset();
        strings.Free();
    }
    void make(const CLSID& clsid) {
        wnd = std::make_unique<CMediaLibraryWnd>(app, std::make_unique<ctltest::FakeTimers>());
        // Must come before Create, which makes the control from this class.
        wnd->ripControlClass = clsid;
        ASSERT_TRUE(wnd->Create(nullptr));
    }

    // Declared before the registry that uses it, and the window is declared last: members are
    // destroyed in reverse order, so each outlives what depends on it.
    shelltest::TempDir dir;
    shelltest::OwnRegistry registry{dir};
    CResourceModule strings;
    CAppState app;
    QueueLink* link = nullptr;
    RecordingFactory factory;
    DWORD cookie = 0;
    std::unique_ptr<CMediaLibraryWnd> wnd;
};

TEST_F(RipControl, TheOwnerIsSetAtOnceAndEachCallHasItsIdentifierKindAndArguments) {
    make(CLSID_RecordingControl);
    CCDRiping& rip = wnd->RipControl();
    ASSERT_TRUE(rip.GetSafeHwnd());
    // A reference, not a copy, so the calls made below show up in it.
    std::vector<Invoked>& log = RecordingControl::Log();
    // Right after creation, before anything else: the owner, a 4-byte integer put.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, 1);
    EXPECT_EQ(log[0].flags, DISPATCH_PROPERTYPUT);
    EXPECT_TRUE(log[0].namedPut);
    ASSERT_EQ(log[0].types, std::vector<VARTYPE>{VT_I4});
    // The handle travels as a 4-byte integer, so the expected value is cut to a LONG in the same
    // way.
    EXPECT_EQ(log[0].numbers[0], static_cast<LONG>(reinterpret_cast<LONG_PTR>(wnd->GetSafeHwnd())));
    EXPECT_TRUE(IsWindow(wnd->GetSafeHwnd()));

    rip.SetBitrate(160);
    rip.SetSavePath(u"C:\\rips\\Album");
    rip.StopCDRipping();
    const std::u16string path = rip.StartCDRip(1, 7, u"Title", u"Album", u"Artist", u"Genre",
                                               u"1999", u"Comment", u"tag-7");
    EXPECT_EQ(path, u"C:\\rips\\Track 01.wma");
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].id, 5);
    EXPECT_EQ(log[1].flags, DISPATCH_METHOD);
    EXPECT_EQ(log[1].types, std::vector<VARTYPE>{VT_I4});
    EXPECT_EQ(log[1].numbers, std::vector<LONG>{160});
    EXPECT_EQ(log[2].id, 6);
    EXPECT_EQ(log[2].flags, DISPATCH_METHOD);
    EXPECT_EQ(log[2].types, std::vector<VARTYPE>{VT_BSTR});
    EXPECT_EQ(log[2].texts, std::vector<std::u16string>{u"C:\\rips\\Album"});
    EXPECT_EQ(log[3].id, 7);
    EXPECT_EQ(log[3].flags, DISPATCH_METHOD);
    EXPECT_TRUE(log[3].types.empty());
    EXPECT_EQ(log[4].id, 8);
    // StartCDRip goes out as a property get although it takes nine arguments; the kind is part of
    // what the control expects.
    EXPECT_EQ(log[4].flags, DISPATCH_PROPERTYGET);
    EXPECT_EQ(log[4].types, (std::vector<VARTYPE>{VT_I4, VT_I4, VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR,
                                                  VT_BSTR, VT_BSTR, VT_BSTR}));
    EXPECT_EQ(log[4].numbers, (std::vector<LONG>{1, 7}));
    EXPECT_EQ(log[4].texts, (std::vector<std::u16string>{u"Title", u"Album", u"Artist", u"Genre",
                                                         u"1999", u"Comment", u"tag-7"}));
    // A failure the control reports is thrown to the caller.
    RecordingControl::failing = 5;
    EXPECT_THROW(rip.SetBitrate(1), talmo::com::ComError);
    RecordingControl::failing = 8;
    EXPECT_THROW(rip.StartCDRip(0, 1, u"", u"", u"", u"", u"", u"", u""), talmo::com::ComError);
}

TEST_F(RipControl, TheDiscGrabbersClassGivesTheWindowItsControl) {
    // Must exist before make, because the window looks the class up while it is being created.
    libtest::FakeDiscGrabberRegistration registration;
    make(CLSID_CDRiping);
    ASSERT_TRUE(wnd->RipControl().GetSafeHwnd());
    ASSERT_NE(libtest::FakeDiscGrabber::Last(), nullptr);
    EXPECT_EQ(libtest::FakeDiscGrabber::Last()->calls.front(), "hWndOwner");
}

TEST_F(RipControl, ProgressSetsTheQueueItemAndTheStatusText) {
    libtest::FakeDiscGrabberRegistration registration;
    make(CLSID_CDRiping);
    libtest::FakeDiscGrabber* control = libtest::FakeDiscGrabber::Last();
    ASSERT_NE(control, nullptr);
    auto item = std::make_unique<CCDTrackItem>();
    item->m_nDrive = 0;
    item->m_nTrack = 2;
    item->m_strTitle = u"Blue Train";
    // Queued under the track number, which is the key the progress event looks up.
    link->songs.AddCDTrackItem(2, std::move(item));
    // The event reaches the window through the sink the window advised.
    control->Fire(DISPID_StateCDRipProgress, 0, 2, 37);
    const CCDTrackItem* queued = link->songs.GetCDTrackItem(2);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->m_nState, 1);
    EXPECT_EQ(queued->m_nPercent, 37);
    // Built from string 530 with track, title and percent, so the test holds for whatever wording
    // the language file has.
    EXPECT_EQ(app.GetStatusText(),
              talmo::text::format(LoadResString(530).c_str(), 2, u"Blue Train", 37));
    // A track without a queue item changes nothing.
    app.SetStatusText(u"");
    control->Fire(DISPID_StateCDRipProgress, 0, 5, 50);
    EXPECT_TRUE(app.GetStatusText().empty());
}

TEST_F(RipControl, WithoutARegisteredControlTheWindowOpensWithoutOne) {
    make(CLSID_CDRiping);  // nothing registered under it in this registry
    EXPECT_FALSE(wnd->RipControl().GetSafeHwnd());
    // The missing control does not stop creation: the tree and the list are there, and no message
    // is put in the status text.
    EXPECT_NE(wnd->Tree(), nullptr);
    EXPECT_NE(wnd->List(), nullptr);
    EXPECT_TRUE(app.GetStatusText().empty());
    // The calls then stop at the missing control.
    EXPECT_THROW(wnd->RipControl().SetBitrate(128), talmo::com::ComError);
}

}  // namespace
