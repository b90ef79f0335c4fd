// DiscGrabber as the library window hosts it: registered, created through COM, driven through
// IDispatch by DISPID, its events recorded by a sink with the thread they arrive on; the files
// judged by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "disc_grabber.h"
#include "disc_peer.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/thread.h"
#include "win/utf.h"
#include "win/window.h"
#include "zip_test_support.h"

namespace talmo::ripping {
namespace {

namespace sfs = std::filesystem;
using com::Bstr;
using com::ComPtr;

struct Event {
    DISPID id;
    LONG a, b, c;
    DWORD thread;
};

// A sink of _ICDRipingEvents that records every call.
class Sink final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) ||
            IsEqualGUID(riid, DIID__ICDRipingEvents)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        std::lock_guard<std::mutex> hold(lock);
        // Arguments arrive last first.
        events.push_back(
            {id, p->rgvarg[2].lVal, p->rgvarg[1].lVal, p->rgvarg[0].lVal, GetCurrentThreadId()});
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::mutex lock;
    std::vector<Event> events;
};

class DiscGrabber : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ziptest::scratch(
            "grabber-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        registry::reopenStore();
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        sfs::create_directories(folder + "/cache");
        const std::u16string cache = ziptest::windows(folder + "/cache");
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        u"cache", REG_SZ, cache.c_str(),
                        static_cast<DWORD>((cache.size() + 1) * 2));
        ASSERT_TRUE(cdtest::makeDisc("--data-last " + ziptest::quote(folder + "/disc.cue") +
                                     " 300 150 200"));
        setenv("TALMO_DRIVES", ("D=" + folder + "/disc.cue:cdrom").c_str(), 1);
        fs::refreshDrives();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"DiscGrabber");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_CDRiping, nullptr, CLSCTX_INPROC_SERVER, IID_ICDRiping,
                                   reinterpret_cast<void**>(control.put())),
                  S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(control->QueryInterface(IID_PPV_ARGS(container.put())), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(DIID__ICDRipingEvents, point.put()), S_OK);
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
        owner =
            CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        if (point) point->Unadvise(cookie);
        point.reset();
        control.reset();
        if (owner) DestroyWindow(owner);
        CoUninitialize();
    }
    HRESULT invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr) {
        std::reverse(args.begin(), args.end());
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        DISPID put = DISPID_PROPERTYPUT;
        if (flags == DISPATCH_PROPERTYPUT) {
            params.rgdispidNamedArgs = &put;
            params.cNamedArgs = 1;
        }
        return control->Invoke(id, IID_NULL, 0x400, flags, &params, result, nullptr, nullptr);
    }
    static VARIANT i4(LONG v) {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_I4;
        x.lVal = v;
        return x;
    }
    static VARIANT str(const std::u16string& s) {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_BSTR;
        x.bstrVal = SysAllocString(s.c_str());
        return x;
    }
    std::u16string start(int track, const std::u16string& title = u"", HRESULT expected = S_OK) {
        VARIANT result;
        VariantInit(&result);
        std::vector<VARIANT> args = {i4(0),    i4(track), str(title), str(u""), str(u""),
                                     str(u""), str(u""),  str(u""),   str(u"")};
        EXPECT_EQ(invoke(8, DISPATCH_METHOD, args, &result), expected);
        for (VARIANT& v : args)
            VariantClear(&v);
        std::u16string path = result.vt == VT_BSTR && result.bstrVal ? result.bstrVal : u"";
        VariantClear(&result);
        return path;
    }
    // Pumps the owner's thread until the end event (or the time runs out).
    bool pumpUntilEnd(int ms = 60000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        MSG msg;
        while (std::chrono::steady_clock::now() < until) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            {
                std::lock_guard<std::mutex> hold(sink.lock);
                for (const Event& e : sink.events)
                    if (e.id == DISPID_EndCDRipState) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    std::string files(const std::string& sub) {
        return ziptest::run("ls -A " + ziptest::quote(folder + "/" + sub) + " 2>/dev/null");
    }

    std::string folder;
    HMODULE module = nullptr;
    ComPtr<ICDRiping> control;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    Sink sink;
    HWND owner = nullptr;
};

TEST_F(DiscGrabber, RegistrationKeys) {
    const std::u16string key = u"CLSID\\{A64F73EF-BF3A-4DDE-9172-E11B3F3CEFF6}";
    const std::string text =
        toUtf8(registry::exportText(HKEY_CLASSES_ROOT, key) +
               registry::exportText(HKEY_CLASSES_ROOT, u"DiscGrabber.CDRiping"));
    for (const char* line :
         {"@=\"CDRiping Class\"", "\\Programmable]", "\\Control]", "\\Insertable]",
          "\"ThreadingModel\"=\"Apartment\"", "\\MiscStatus]\r\n@=\"0\"",
          "\\MiscStatus\\1]\r\n@=\"131473\"",
          "\\TypeLib]\r\n@=\"{FD7B222B-D391-410F-AF7F-B91AEC316346}\"", "\\Version]\r\n@=\"1.0\"",
          "\\CurVer]\r\n@=\"DiscGrabber.CDRiping.1\"", "DiscGrabber.so, 102"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(toUtf8(registry::exportText(HKEY_CLASSES_ROOT, key)).find("CDRiping Class"),
              std::string::npos);
}

TEST_F(DiscGrabber, ATrackFromSettingsToItsEndOnTheOwnersThread) {
    // Not ready before the owner: S_FALSE, nothing kept.
    EXPECT_EQ(invoke(5, DISPATCH_METHOD, {i4(64)}), S_FALSE);
    EXPECT_EQ(invoke(7, DISPATCH_METHOD, {}), S_FALSE);
    EXPECT_EQ(start(1, u"", S_FALSE), u"");
    ASSERT_EQ(
        invoke(1, DISPATCH_PROPERTYPUT, {i4(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)))}),
        S_OK);
    const std::u16string save = ziptest::windows(folder) + u"\\Music\\Best: Of";
    VARIANT path = str(save);
    ASSERT_EQ(invoke(4, DISPATCH_METHOD, {i4(1), i4(64), path}), S_OK);
    VariantClear(&path);
    EXPECT_TRUE(sfs::is_directory(folder + "/Music/Best Of"));

    // Track 1: track 2 lies before the data track, 11,261 sectors of gap this small image lacks.
    const std::u16string file = start(1, u"AC/DC Live");
    EXPECT_EQ(file, ziptest::windows(folder) + u"\\Music\\Best Of\\01 ACDC Live.wma");
    ASSERT_TRUE(pumpUntilEnd());
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> hold(sink.lock);
        events = sink.events;
    }
    std::string seen;
    for (const Event& e : events)
        seen += std::to_string(e.id) + ":" + std::to_string(e.a) + "," + std::to_string(e.b) + "," +
                std::to_string(e.c) + " ";
    SCOPED_TRACE(seen);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().id, DISPID_StateCDRipProgress);
    EXPECT_EQ(events.front().c, 0);
    EXPECT_EQ(events[events.size() - 2].c, 100);
    EXPECT_EQ(events.back().id, DISPID_EndCDRipState);
    EXPECT_EQ(events.back().b, 1);
    EXPECT_EQ(events.back().c, 0);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].id, DISPID_StateCDRipProgress);
        if (i > 0 && i + 2 < events.size()) {
            EXPECT_LT(events[i - 1].c, events[i].c);
        }
    }
    for (const Event& e : events)
        EXPECT_EQ(e.thread, GetCurrentThreadId());
    EXPECT_EQ(files("Music/Best Of"), "01 ACDC Live.wma\n");
    EXPECT_NE(ziptest::run("ffprobe -v error -show_entries stream=codec_name,bit_rate -of "
                           "default=nw=1 " +
                           ziptest::quote(folder + "/Music/Best Of/01 ACDC Live.wma"))
                  .find("bit_rate=64000"),
              std::string::npos);
    EXPECT_EQ(files("cache"), "");

    // A data track: an empty path and no event.
    sink.events.clear();
    EXPECT_EQ(start(3), u"");
    EXPECT_EQ(start(100), u"");
    EXPECT_FALSE(pumpUntilEnd(1000));
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(DiscGrabber, ABitRateSetBeforeTheOwnerIsNotKept) {
    EXPECT_EQ(invoke(5, DISPATCH_METHOD, {i4(64)}), S_FALSE);
    ASSERT_EQ(
        invoke(1, DISPATCH_PROPERTYPUT, {i4(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)))}),
        S_OK);
    VARIANT path = str(ziptest::windows(folder) + u"\\save");
    ASSERT_EQ(invoke(6, DISPATCH_METHOD, {path}), S_OK);
    VariantClear(&path);
    ASSERT_FALSE(start(1, u"x").empty());
    ASSERT_TRUE(pumpUntilEnd());
    EXPECT_EQ(sink.events.back().c, 0);
    EXPECT_NE(ziptest::run("ffprobe -v error -show_entries stream=bit_rate -of default=nw=1 " +
                           ziptest::quote(folder + "/save/01 x.wma"))
                  .find("bit_rate=128000"),
              std::string::npos);
}

TEST_F(DiscGrabber, StoppingMidTrackEndsWithTwoAndNoFile) {
    ASSERT_EQ(
        invoke(1, DISPATCH_PROPERTYPUT, {i4(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)))}),
        S_OK);
    VARIANT path = str(ziptest::windows(folder) + u"\\save");
    ASSERT_EQ(invoke(6, DISPATCH_METHOD, {path}), S_OK);
    VariantClear(&path);
    ASSERT_FALSE(start(1).empty());
    EXPECT_EQ(invoke(7, DISPATCH_METHOD, {}), S_OK);
    ASSERT_TRUE(pumpUntilEnd());
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[sink.events.size() - 2].c, 0);
    EXPECT_EQ(sink.events.back().c, 2);
    EXPECT_EQ(files("save"), "");
    EXPECT_EQ(files("cache"), "");
}

}  // namespace
}  // namespace talmo::ripping
