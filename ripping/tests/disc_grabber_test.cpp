// DiscGrabber as the library window hosts it: registered, created through COM, driven through
// IDispatch by DISPID, its events recorded by a sink with the thread they arrive on; the files
// judged by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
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

// One recorded event: a is the drive, b the track and c the percent or, for the end event, the
// state. The thread is the one the call arrived on.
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
    // Counts only and never deletes, because a sink here is a fixture member or a local variable.
    // The count starts at 1 for that owner.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Both events carry three LONGs, so one layout serves for either id.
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
    // Builds a world for one test: its own registry, cache folder and disc image, then the control
    // registered and created through COM with the sink attached. The environment is set before the
    // library is loaded. The owner is created but not given to the control, so that a test can
    // look at the state before it.
    void SetUp() override {
        // Named after the running test, so that tests do not share files.
        folder = ziptest::scratch(
            "grabber-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        registry::reopenStore();
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        sfs::create_directories(folder + "/cache");
        const std::u16string cache = ziptest::windows(folder + "/cache");
        // The length is in bytes and counts the terminating null, hence size plus one, times two.
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        u"cache", REG_SZ, cache.c_str(),
                        static_cast<DWORD>((cache.size() + 1) * 2));
        // Three tracks, of which the last is data: tracks 1 and 2 are audio and track 3 is the one
        // that must be refused.
        ASSERT_TRUE(cdtest::makeDisc("--data-last " + ziptest::quote(folder + "/disc.cue") +
                                     " 300 150 200"));
        // The image is the only CD-ROM drive, which makes it drive index 0 in the calls below.
        setenv("TALMO_DRIVES", ("D=" + folder + "/disc.cue:cdrom").c_str(), 1);
        fs::refreshDrives();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"DiscGrabber");
        ASSERT_NE(module, nullptr);
        // Registration has to come before CoCreateInstance, which finds the class through the
        // registry.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_CDRiping, nullptr, CLSCTX_INPROC_SERVER, IID_ICDRiping,
                                   reinterpret_cast<void**>(control.put())),
                  S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(control->QueryInterface(IID_PPV_ARGS(container.put())), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(DIID__ICDRipingEvents, point.put()), S_OK);
        // Attached before any owner is set, so no event can be missed.
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
        // Made on the test's thread, which is therefore the thread the events have to arrive on.
        owner =
            CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    // The sink is detached and the control released while the owner window still exists and COM is
    // still initialised. The null tests cover a SetUp that gave up half way.
    void TearDown() override {
        if (point) point->Unadvise(cookie);
        point.reset();
        control.reset();
        if (owner) DestroyWindow(owner);
        CoUninitialize();
    }
    // Calls through IDispatch as a script host would. The arguments are given in declaration order
    // and reversed here, because DISPPARAMS holds the last one first.
    HRESULT invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr) {
        std::reverse(args.begin(), args.end());
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        DISPID put = DISPID_PROPERTYPUT;
        // A property put must name its value argument DISPID_PROPERTYPUT, by the rules of
        // IDispatch.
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
    // The string is allocated, so the caller has to clear the variant; invoke does not.
    static VARIANT str(const std::u16string& s) {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_BSTR;
        x.bstrVal = SysAllocString(s.c_str());
        return x;
    }
    // Starts a rip on drive 0 with only the title filled in and returns the path. A result that is
    // no string, as after S_FALSE, counts as an empty path.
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
    // Pumps the owner's thread until the end event reaches `to` (or the time runs out).
    bool pumpUntilEnd(int ms = 60000) { return pumpUntilEnd(sink, ms); }
    // Events are fired only while this thread dispatches messages, so waiting without pumping
    // would never see one. An end event already recorded returns true at once; clear the sink
    // before waiting for another rip.
    static bool pumpUntilEnd(Sink& to, int ms = 60000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        MSG msg;
        while (std::chrono::steady_clock::now() < until) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            {
                // Looked at only after the queue is drained, so the handler that fired the end
                // event has returned and the process is free for the next rip.
                std::lock_guard<std::mutex> hold(to.lock);
                for (const Event& e : to.events)
                    if (e.id == DISPID_EndCDRipState) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // A copy taken under the lock, which the test can then read without holding it.
    std::vector<Event> events(Sink& of) {
        std::lock_guard<std::mutex> hold(of.lock);
        return of.events;
    }
    // The handle travels as a 32-bit integer, the type the property is declared with.
    HRESULT putOwner() {
        return invoke(1, DISPATCH_PROPERTYPUT,
                      {i4(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)))});
    }
    HRESULT setSavePath(const std::string& nativeFolder) {
        VARIANT path = str(ziptest::windows(nativeFolder));
        const HRESULT hr = invoke(6, DISPATCH_METHOD, {path});
        VariantClear(&path);
        return hr;
    }
    // An installation root of the test's own: lib/ holds a copy of each library named.
    void install(const std::vector<std::pair<std::string, std::string>>& libraries) {
        // Starts from an empty folder each time, so a library left out of the list is really
        // absent. It has to run before putOwner, which makes the control load the ripping library.
        const std::string root = folder + "/root";
        sfs::remove_all(root);
        sfs::create_directories(root + "/lib");
        for (const auto& [from, as] : libraries)
            sfs::copy_file(std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/" + from,
                           root + "/lib/" + as);
        setenv("TALMO_HOME", root.c_str(), 1);
    }
    // One name per line, as ls prints them when piped; an empty string when the folder is empty or
    // does not exist.
    std::string files(const std::string& sub) {
        return ziptest::run("ls -A " + ziptest::quote(folder + "/" + sub) + " 2>/dev/null");
    }

    std::string folder;
    HMODULE module = nullptr;
    ComPtr<ICDRiping> control;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    // Declared after control and point and so destroyed before them, which is why TearDown has to
    // detach it first.
    Sink sink;
    HWND owner = nullptr;
};

// Compares the exported registry text with what the script should leave. The entry ending in
// "DiscGrabber.so, 102" also shows that the module placeholder was replaced by the library's path.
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
    // Unregistering must take the class key away again.
    auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(toUtf8(registry::exportText(HKEY_CLASSES_ROOT, key)).find("CDRiping Class"),
              std::string::npos);
}

// The whole course of one rip: refusals before the owner is set, the options, the path, the order
// and thread of the events, the file and the refused tracks.
TEST_F(DiscGrabber, ATrackFromSettingsToItsEndOnTheOwnersThread) {
    // Not ready before the owner: S_FALSE, nothing kept, no folder made.
    {
        VARIANT early = str(ziptest::windows(folder) + u"\\early");
        EXPECT_EQ(invoke(3, DISPATCH_METHOD, {i4(0)}), S_FALSE);
        EXPECT_EQ(invoke(4, DISPATCH_METHOD, {i4(0), i4(64), early}), S_FALSE);
        EXPECT_EQ(invoke(6, DISPATCH_METHOD, {early}), S_FALSE);
        VariantClear(&early);
        EXPECT_FALSE(sfs::exists(folder + "/early"));
    }
    EXPECT_EQ(invoke(5, DISPATCH_METHOD, {i4(64)}), S_FALSE);
    EXPECT_EQ(invoke(7, DISPATCH_METHOD, {}), S_FALSE);
    EXPECT_EQ(start(1, u"", S_FALSE), u"");
    ASSERT_EQ(
        invoke(1, DISPATCH_PROPERTYPUT, {i4(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner)))}),
        S_OK);
    // The colon in the last folder name is to be removed, while the one after the drive letter
    // must stay.
    const std::u16string save = ziptest::windows(folder) + u"\\Music\\Best: Of";
    VARIANT path = str(save);
    ASSERT_EQ(invoke(4, DISPATCH_METHOD, {i4(1), i4(64), path}), S_OK);
    VariantClear(&path);
    EXPECT_TRUE(sfs::is_directory(folder + "/Music/Best Of"));

    // Track 1: track 2 lies before the data track, 11,261 sectors of gap this small image lacks.
    const std::u16string file = start(1, u"AC/DC Live");
    // The track number is padded to two digits, and the slash is dropped from the title rather
    // than taken as a folder.
    EXPECT_EQ(file, ziptest::windows(folder) + u"\\Music\\Best Of\\01 ACDC Live.wma");
    ASSERT_TRUE(pumpUntilEnd());
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> hold(sink.lock);
        events = sink.events;
    }
    // All events on one line, such as "1:0,1,42" for id 1, drive 0, track 1 and 42 percent, shown
    // with any failure below.
    std::string seen;
    for (const Event& e : events)
        seen += std::to_string(e.id) + ":" + std::to_string(e.a) + "," + std::to_string(e.b) + "," +
                std::to_string(e.c) + " ";
    SCOPED_TRACE(seen);
    // The least a finished track gives: a progress of 0, the closing 100 and the end event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().id, DISPID_StateCDRipProgress);
    EXPECT_EQ(events.front().c, 0);
    EXPECT_EQ(events[events.size() - 2].c, 100);
    EXPECT_EQ(events.back().id, DISPID_EndCDRipState);
    EXPECT_EQ(events.back().b, 1);
    EXPECT_EQ(events.back().c, 0);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].id, DISPID_StateCDRipProgress);
        // Progress must rise strictly between the first event and the closing pair. Of five
        // events, indexes 1 and 2 are compared with the one before; index 3 is left out, since the
        // closing 100 may repeat a 100 already reported.
        if (i > 0 && i + 2 < events.size()) {
            EXPECT_LT(events[i - 1].c, events[i].c);
        }
    }
    // The rip runs on another thread, so this proves the way through the hidden window.
    for (const Event& e : events)
        EXPECT_EQ(e.thread, GetCurrentThreadId());
    EXPECT_EQ(files("Music/Best Of"), "01 ACDC Live.wma\n");
    // The 64 given to SetOption is in kbps, and ffprobe reports bits per second.
    EXPECT_NE(ziptest::run("ffprobe -v error -show_entries stream=codec_name,bit_rate -of "
                           "default=nw=1 " +
                           ziptest::quote(folder + "/Music/Best Of/01 ACDC Live.wma"))
                  .find("bit_rate=64000"),
              std::string::npos);
    // Nothing temporary may stay behind in the cache folder.
    EXPECT_EQ(files("cache"), "");

    // A data track: an empty path and no event.
    sink.events.clear();
    // Track 3 is the data track, and 100 lies above the highest track number, 99.
    EXPECT_EQ(start(3), u"");
    EXPECT_EQ(start(100), u"");
    // Here the wait has to run out; one second is allowed for an event that must not come.
    EXPECT_FALSE(pumpUntilEnd(1000));
    EXPECT_TRUE(sink.events.empty());
}

// A save path with forward slashes has to end up as the same folder, while the returned path is in
// drive form.
TEST_F(DiscGrabber, ANativeSavePathRipsUnderThatFolder) {
    ASSERT_EQ(putOwner(), S_OK);
    const std::string native = folder + "/native/Album";
    VARIANT path = str(talmo::toUtf16(native));
    ASSERT_EQ(invoke(6, DISPATCH_METHOD, {path}), S_OK);
    VariantClear(&path);
    EXPECT_TRUE(sfs::is_directory(native));
    const std::u16string file = start(1, u"x");
    EXPECT_EQ(file, ziptest::windows(native) + u"\\01 x.wma");
    ASSERT_TRUE(pumpUntilEnd());
    EXPECT_EQ(files("native/Album"), "01 x.wma\n");
    // Nothing went to a folder named after the path in the current directory.
    std::string flat = native;
    // The name the path would have if it were cleaned as a file name, with each slash removed. It
    // has no leading slash, so it is looked up in the current directory.
    flat.erase(std::remove(flat.begin(), flat.end(), '/'), flat.end());
    EXPECT_FALSE(sfs::exists(flat));
}

// The refused 64 must leave no trace, so the file is encoded at the default of 128 kbps.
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

// StopCDRipping waits for the rip thread while this thread dispatches nothing, so the end message
// is handled only in the pump afterwards. The stop flag is still set then, which gives state 2.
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

// Checks the hidden window's parent, id, style and number, and by the log of a scripted library
// that each new window repeats the set-up.
TEST_F(DiscGrabber, SettingTheOwnerAgainMakesANewHiddenWindowAndSetsTheLibraryUpAgain) {
    // The tests' ripping library notes every call it gets.
    install({{"CDRipScript.so", "CDRip.so"}});
    // The script and the log are named to the library through the environment, so both variables
    // have to be set before putOwner loads it.
    ziptest::writeText(folder + "/script", "toc 0\n");
    setenv("TALMO_CDRIP_SCRIPT", (folder + "/script").c_str(), 1);
    setenv("TALMO_CDRIP_LOG", (folder + "/log").c_str(), 1);
    constexpr char16_t kClass[] = u"DiscGrabberHiddenWindow";

    ASSERT_EQ(putOwner(), S_OK);
    const HWND first = FindWindowExW(owner, nullptr, kClass, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetParent(first), owner);
    EXPECT_EQ(GetWindowLongW(first, GWL_ID), 104);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(first, GWL_STYLE)),
              static_cast<DWORD>(WS_CHILD | WS_DISABLED | 0x100));
    EXPECT_FALSE(IsWindowVisible(first));

    ASSERT_EQ(putOwner(), S_OK);
    // The old window must be gone and not merely replaced in the control.
    EXPECT_FALSE(IsWindow(first));
    const HWND second = FindWindowExW(owner, nullptr, kClass, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(FindWindowExW(owner, second, kClass, nullptr), nullptr);  // only one

    // Set up, released (ordinal 23) and set up again.
    std::vector<std::string> setUps;
    std::istringstream log(ziptest::readText(folder + "/log"));
    // A line for ordinal 13 may carry its argument and is matched by its start, one for 23 as a
    // whole. Both are cut to two characters, and other calls are ignored.
    for (std::string line; std::getline(log, line);)
        if (line.rfind("13", 0) == 0 || line == "23") setUps.push_back(line.substr(0, 2));
    // There is no 23 at the front, because the first set-up finds no earlier handle to release.
    EXPECT_EQ(setUps, (std::vector<std::string>{"13", "23", "13"}));
}

// Two controls on one owner, each with a sink and a save folder of its own, so that an event or a
// file going to the wrong one would show.
TEST_F(DiscGrabber, OneRipPerProcessAnotherControlGetsAnEmptyPathMeanwhile) {
    ASSERT_EQ(putOwner(), S_OK);
    ASSERT_EQ(setSavePath(folder + "/save"), S_OK);
    ComPtr<ICDRiping> other;
    ASSERT_EQ(CoCreateInstance(CLSID_CDRiping, nullptr, CLSCTX_INPROC_SERVER, IID_ICDRiping,
                               reinterpret_cast<void**>(other.put())),
              S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(other->QueryInterface(IID_PPV_ARGS(container.put())), S_OK);
    ComPtr<IConnectionPoint> otherPoint;
    ASSERT_EQ(container->FindConnectionPoint(DIID__ICDRipingEvents, otherPoint.put()), S_OK);
    Sink otherSink;
    DWORD otherCookie = 0;
    ASSERT_EQ(otherPoint->Advise(&otherSink, &otherCookie), S_OK);
    ASSERT_EQ(other->put_hWndOwner(static_cast<LONG>(reinterpret_cast<LONG_PTR>(owner))), S_OK);
    ASSERT_EQ(other->SetSavePath(Bstr(ziptest::windows(folder + "/other")).get()), S_OK);
    // Starts track 1 through the vtable instead of Invoke, so the arguments stand in declaration
    // order. The call itself succeeds even when the rip is refused.
    auto startOther = [&](const std::u16string& title) {
        const Bstr none(u"");
        Bstr path;
        EXPECT_EQ(other->StartCDRip(0, 1, Bstr(title).get(), none, none, none, none, none, none,
                                    path.put()),
                  S_OK);
        return path.str();
    };

    ASSERT_FALSE(start(1, u"first").empty());
    // The first rip's end is handled on this thread: until it is, that rip holds the process.
    EXPECT_EQ(startOther(u"second"), u"");
    ASSERT_TRUE(pumpUntilEnd());
    EXPECT_EQ(events(sink).back().c, 0);
    // The refused start must bring the second control no event, not even a failed end.
    EXPECT_TRUE(events(otherSink).empty());
    EXPECT_EQ(files("save"), "01 first.wma\n");
    EXPECT_EQ(files("other"), "");

    // Once it has ended, the other control rips.
    EXPECT_FALSE(startOther(u"second").empty());
    // Waits on the second sink, as the first already holds an end event and would return at once.
    ASSERT_TRUE(pumpUntilEnd(otherSink));
    EXPECT_EQ(events(otherSink).back().c, 0);
    EXPECT_EQ(files("other"), "01 second.wma\n");
    // This sink is a local variable declared after the control, so it has to be detached before it
    // is destroyed.
    otherPoint->Unadvise(otherCookie);
}

// Three causes of failure, each found only after StartCDRip has returned a path: no encoder
// plug-in, a bit rate that is refused and a folder that cannot be written.
TEST_F(DiscGrabber, FailedTracksEndWithOneAndLeaveNoFileAnywhere) {
    const std::string readOnly = folder + "/ro";
    int status = 0;
    // A read-only mount is used because permission bits would not stop a test running as root,
    // which mounting normally needs. The save folder is made before the remount, since it could
    // not be made after.
    ziptest::run("mkdir -p " + ziptest::quote(readOnly) + " && mount -t tmpfs tmpfs " +
                     ziptest::quote(readOnly) + " 2>/dev/null && mkdir " +
                     ziptest::quote(readOnly + "/save") + " && mount -o remount,ro " +
                     ziptest::quote(readOnly),
                 &status);
    const bool mounted = status == 0;
    // Unmounts on every way out of the test, including the early return of a failed ASSERT.
    struct Unmount {
        std::string at;
        ~Unmount() { ziptest::run("umount " + ziptest::quote(at) + " 2>/dev/null"); }
    } unmount{readOnly};

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> libraries;
        LONG bitRate;
        std::string save;
    };
    // The installation without the plug-in comes first: a library once loaded by its name
    // would be found again whatever the installation.
    const Case cases[] = {
        {"no WMAConnect.so", {{"CDRip.so", "CDRip.so"}}, 128, folder + "/save"},
        {"bit rate 8",
         {{"CDRip.so", "CDRip.so"}, {"WMAConnect.so", "WMAConnect.so"}},
         8,
         folder + "/save"},
        {"a read-only save folder",
         {{"CDRip.so", "CDRip.so"}, {"WMAConnect.so", "WMAConnect.so"}},
         128,
         readOnly + "/save"},
    };
    sfs::create_directories(folder + "/save");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case depends on the mount, so the others still run where mounting is not
        // permitted.
        if (c.save == readOnly + "/save" && !mounted) {
            std::printf("skipped: %s (no tmpfs mount here)\n", c.name);
            continue;
        }
        install(c.libraries);
        {
            // Without this, pumpUntilEnd would return at once on the end event of the case before.
            std::lock_guard<std::mutex> hold(sink.lock);
            sink.events.clear();
        }
        ASSERT_EQ(putOwner(), S_OK);  // sets the library up from this installation
        ASSERT_EQ(invoke(5, DISPATCH_METHOD, {i4(c.bitRate)}), S_OK);
        ASSERT_EQ(setSavePath(c.save), S_OK);
        // The path is returned although the track will fail, so the failure has to be read from
        // the events.
        ASSERT_FALSE(start(1, u"t").empty());
        ASSERT_TRUE(pumpUntilEnd());
        const std::vector<Event> seen = events(sink);
        ASSERT_GE(seen.size(), 2u);
        // A failed track closes with progress back at 0 and then state 1, where a finished one has
        // 100 and 0.
        EXPECT_EQ(seen[seen.size() - 2].id, DISPID_StateCDRipProgress);
        EXPECT_EQ(seen[seen.size() - 2].c, 0);
        EXPECT_EQ(seen.back().id, DISPID_EndCDRipState);
        EXPECT_EQ(seen.back().c, 1);
        // Neither a partial file in the save folder nor a temporary one in the cache may remain.
        EXPECT_EQ(ziptest::run("ls -A " + ziptest::quote(c.save)), "");
        EXPECT_EQ(files("cache"), "");
    }
}

}  // namespace
}  // namespace talmo::ripping
