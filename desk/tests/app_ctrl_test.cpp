// The application control module: registration, creation with a recording fake content manager
// (and once with the real one), the control's members through the vtable and through Invoke,
// script callbacks, the content event relay and the device-side settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_ctrl.h"
#include "catalog_fixture.h"
#include "content_manager_api.h"
#include "desk/desk_api.h"
#include "desk_settings.h"
#include "fake_content_manager.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::testkit::run;
using talmo::testkit::shellQuote;

using namespace desktest;

// Fixture for the tests that create the control. SetUp starts COM on the test's thread and
// registers the module; create() then makes the control by its ProgID, as a client would. A test
// that wants the fake content manager calls useFake() before create(), because the manager is
// already in place when creation returns.
class DeskControl : public catalogtest::CatalogFolder {
  protected:
    DeskControl() : CatalogFolder("desk_") {}
    void SetUp() override {
        CatalogFolder::SetUp();
        // Points the cache folder into the test's own folder, so cache files looked up through
        // this variable stay out of the user's home.
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        CoInitialize(nullptr);
        {
            // g_log is shared by the tests of this process and is also locked when cleared. Tests
            // index it from 0, so entries left by an earlier test would shift what they read.
            std::lock_guard lock(g_logMutex);
            g_log.clear();
        }
        // ConstructionRunsInOrderAndTeardownLeavesNothing ends with this flag set, so it has to be
        // reset here or the next creation with the fake would fail too.
        g_failCreation = false;
        callModule(u"QsDeskView", "DllRegisterServer");
    }
    // The order matters: the factory is revoked and waiting messages are handled while COM is
    // still initialised on this thread, and CoUninitialize then balances the CoInitialize of
    // SetUp. The base class finishes last, as it started first.
    void TearDown() override {
        if (cookie_) CoRevokeClassObject(cookie_);
        talmo::thread::pumpPendingMessages();
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    // Loads a module and calls one of its exported functions that take no arguments and return an
    // HRESULT. The ASSERT macros need a function returning void, and a failure in here ends this
    // helper, not the test that called it.
    static void callModule(const char16_t* name, const char* function) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, function));
        ASSERT_NE(fn, nullptr);
        ASSERT_EQ(fn(), S_OK);
        FreeLibrary(module);
    }
    // Registers a class factory for the content manager's CLSID inside this process, so creating
    // that class yields the fake instead of the class found in the registry. REGCLS_MULTIPLEUSE
    // keeps the factory usable for more than one creation, which the test with the failing second
    // control depends on.
    void useFake() {
        ComPtr<IClassFactory> factory;
        talmo::com::ClassFactory<FakeContentManager>::create(IID_IClassFactory, factory.putVoid());
        ASSERT_EQ(CoRegisterClassObject(CLSID_PCContentMgr6_CE001, factory.get(),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    // Goes through the ProgID without a version number, so the registration done in SetUp is
    // tested along with the creation. The HRESULT is returned rather than asserted because one
    // test expects E_FAIL.
    HRESULT create(ComPtr<IPCAppCtrl6_CE001>& out) {
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(u"QsDeskView.PCAppCtrl6_CE001", &clsid);
        if (FAILED(hr)) return hr;
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCAppCtrl6_CE001,
                                out.putVoid());
    }
    // Repeats the pass so that a message posted while another is being handled still gets its
    // turn. It does not wait for other threads: they must be finished, or pumped for in a loop,
    // before a test relies on it.
    static void pump() {
        for (int i = 0; i < 5; ++i)
            talmo::thread::pumpPendingMessages();
    }
    // The registration made by useFake(); 0 means there is none, and TearDown then skips the
    // revoke.
    DWORD cookie_ = 0;
};

// Records the calls a script callback receives: the this-object and the arguments.
struct Recorder {
    // Guards calls, which a sink may append to on one thread while a test reads it on another.
    std::mutex mutex;
    // One line for a call, in order of arrival: the name, then "this" or "nothis", then the
    // arguments as text. A call to "dest" with 1, 4 and a path reads "dest this 1 4 E:\Music".
    std::vector<std::string> calls;
    // Makes a sink whose default member (DISPID_VALUE) is what a caller runs when it calls a
    // script function object. The handler keeps a pointer to this Recorder, so the Recorder must
    // still exist whenever the sink can be called. The optional during function runs inside the
    // callback, after the call has been recorded.
    ComPtr<talmo::com::DispatchSink> make(const std::string& name,
                                          std::function<void()> during = {}) {
        auto sink = talmo::com::DispatchSink::create(IID_IDispatch);
        sink->on(DISPID_VALUE, [this, name, during](talmo::com::DispatchArgs& a) {
            std::string entry = name;
            const VARIANT* self = a.thisArgument();
            // Counts as given when the this-argument is present, has type VT_DISPATCH and holds a
            // non-null object; otherwise the entry says "nothis".
            entry += self && self->vt == VT_DISPATCH && self->pdispVal ? " this" : " nothis";
            for (UINT i = 0; i < a.count(); ++i) {
                entry += ' ';
                entry += talmo::toUtf8(a.toString(i));
            }
            {
                // The lock ends before during runs. std::mutex is not recursive, so a during
                // function that led to another recorded call or to taken() on the same thread
                // would deadlock if the lock were still held.
                std::lock_guard lock(mutex);
                calls.push_back(entry);
            }
            if (during) during();
            return S_OK;
        });
        return sink;
    }
    // Hands out a copy made under the lock, so a test can compare it while further calls come in.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// By COM's rules a VARIANT of type VT_DISPATCH owns a reference, which is released when it is
// cleared. The AddRef supplies that reference; without it the caller's own pointer would lose its
// object. The argument must not be null.
Variant dispatchVariant(IDispatch* d) {
    Variant v;
    v.vt = VT_DISPATCH;
    v.pdispVal = d;
    d->AddRef();
    return v;
}

// Reopens the registry store before reading because some of the changes are made by another
// process, talmo-regsvr, and must show up here. A test looks for fragments of .reg text in the
// result.
std::string exported(HKEY hive, const std::u16string& path) {
    talmo::registry::reopenStore();
    return talmo::toUtf8(talmo::registry::exportText(hive, path));
}

// Needs TALMO_BUILD_DIR in the environment, since both the registration tool and the library are
// found under it. The first half runs the tool as a separate process; the end calls DllInstall
// directly, to see its error codes.
TEST_F(DeskControl, RegistersItsClassesAndInstallsItsSettings) {
    const std::string build = getenv("TALMO_BUILD_DIR");
    // The two names around the semicolon become the settings key Software\Talmo\Talmo Hub. The
    // single quotes keep the shell from ending the command at the semicolon and splitting at the
    // space.
    const std::string regsvr = build + "/bin/talmo-regsvr --cmdline 'Talmo;Talmo Hub' ";
    const std::string module = " " + build + "/lib/QsDeskView.so 2>&1";
    int status = -1;
    const std::string out = run(regsvr + "--install" + module, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string classes = exported(HKEY_CLASSES_ROOT, u"");
    for (const char* expected :
         {"[HKEY_CLASSES_ROOT\\QsDeskView.PCAppCtrl6_CE001\\CurVer]",
          "@=\"QsDeskView.PCAppCtrl6_CE001.1\"",
          "[HKEY_CLASSES_ROOT\\QsDeskView.PCAppPortable6_CE001\\CurVer]",
          "@=\"QsDeskView.PCAppPortable6_CE001.1\"",
          "[HKEY_CLASSES_ROOT\\CLSID\\{70BD24BE-2E1E-4B4D-8587-6B1796E9E51C}\\InprocServer32]",
          "[HKEY_CLASSES_ROOT\\CLSID\\{03C1CF76-D37E-45D7-8907-A0FDF16BDE88}\\InprocServer32]",
          "\"ThreadingModel\"=\"Apartment\"",
          "[HKEY_CLASSES_ROOT\\CLSID\\{70BD24BE-2E1E-4B4D-8587-6B1796E9E51C}\\TypeLib]",
          "@=\"{51F69314-EAE6-49BF-AD3F-BA48E5F97968}\""})
        EXPECT_NE(classes.find(expected), std::string::npos) << expected << "\n" << classes;
    const std::string misc = exported(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Misc");
    EXPECT_NE(misc.find("\"CRCFrmImgCheck\"=dword:00000001"), std::string::npos) << misc;
    // AppDir names the program folder, not the library's.
    EXPECT_NE(misc.find("\"AppDir\"="), std::string::npos) << misc;
    // The text searched for is \\bin\\" because .reg text doubles backslashes inside values: the
    // value itself ends in \bin\. The tool lies in bin and the library in lib, so this tells the
    // two folders apart.
    EXPECT_NE(misc.find("\\\\bin\\\\\""), std::string::npos) << misc;

    // A user's choice stays when the module is installed again.
    const DWORD off = 0;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Misc", u"CRCFrmImgCheck",
                    REG_DWORD, &off, sizeof off);
    run(regsvr + "--install" + module);
    EXPECT_NE(exported(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Misc")
                  .find("\"CRCFrmImgCheck\"=dword:00000000"),
              std::string::npos);

    run(regsvr + "--uninstall" + module);
    // After the uninstall neither the ProgIDs nor the control's CLSID may appear anywhere in the
    // exported classes.
    const std::string after = exported(HKEY_CLASSES_ROOT, u"");
    EXPECT_EQ(after.find("QsDeskView."), std::string::npos) << after;
    EXPECT_EQ(after.find("{70BD24BE-2E1E-4B4D-8587-6B1796E9E51C}"), std::string::npos);

    HMODULE library = LoadLibraryW(u"QsDeskView");
    ASSERT_NE(library, nullptr);
    auto install =
        reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(library, "DllInstall"));
    // A command line without a semicolon gives E_FAIL. One that has the semicolon but also a quote
    // and a brace gives E_INVALIDARG, as does a null pointer.
    EXPECT_EQ(install(TRUE, u"ab"), E_FAIL);
    EXPECT_EQ(install(TRUE, u"a;b'}"), E_INVALIDARG);
    EXPECT_EQ(install(TRUE, nullptr), E_INVALIDARG);
    // The refused text "a;b'}" starts with "a", so a key Software\a would show that something was
    // written before the check.
    EXPECT_EQ(exported(HKEY_CURRENT_USER, u"Software\\a").find("[HKEY"), std::string::npos);
    FreeLibrary(library);
}

TEST_F(DeskControl, ConstructionRunsInOrderAndTeardownLeavesNothing) {
    useFake();
    {
        ComPtr<IPCAppCtrl6_CE001> control;
        ASSERT_EQ(create(control), S_OK);
        // Looks the control's window up by its title; a null class name matches windows of
        // whatever class.
        EXPECT_NE(FindWindowW(nullptr, talmo::desk::kCallbackWindowName), nullptr);
        const auto log = logged();
        // Stops the test here if entries are missing, since the next two lines index the log.
        ASSERT_GE(log.size(), 2u);
        // The fake notes that the control's window is there at the moment it is created, which
        // fixes the order: window first, then manager, then the session ID.
        EXPECT_EQ(log[0], "created, window exists");
        EXPECT_EQ(log[1], "put_CommMgrSessionID 0");
        ASSERT_NE(FakeContentManager::last, nullptr);
        // The relay and the portable object listen.
        EXPECT_EQ(FakeContentManager::last->events.connectionCount(), 2u);
        // The four getters have the same signature, so one loop over member pointers covers them.
        // The control is dereferenced first because .* needs the object itself.
        for (auto get :
             {&IPCAppCtrl6_CE001::get_Portable, &IPCAppCtrl6_CE001::get_Preferences,
              &IPCAppCtrl6_CE001::get_ContentUtils, &IPCAppCtrl6_CE001::get_ContentSync}) {
            ComPtr<IDispatch> child;
            EXPECT_EQ(((*control).*get)(child.put()), S_OK);
            EXPECT_NE(child, nullptr);
        }
        LONG count = -1;
        EXPECT_EQ(control->getDeviceDBRecordCount(&count), S_OK);
        // With the real manager and an empty catalog the next test gets 0, so 7 shows that the
        // call reached the fake.
        EXPECT_EQ(count, 7);
    }
    // The control has been released at the end of the block above. The manager must have been told
    // exactly once, and both the window and the manager must be gone.
    const auto log = logged();
    EXPECT_EQ(std::count(log.begin(), log.end(), "onExit"), 1);
    EXPECT_EQ(FindWindowW(nullptr, talmo::desk::kCallbackWindowName), nullptr);
    EXPECT_EQ(FakeContentManager::last, nullptr);

    // Makes the creation of the manager fail. The window is created before the manager, so the
    // failing path has a window to take down again, and the caller must get the error and a null
    // pointer.
    g_failCreation = true;
    ComPtr<IPCAppCtrl6_CE001> failed;
    EXPECT_EQ(create(failed), E_FAIL);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(FindWindowW(nullptr, talmo::desk::kCallbackWindowName), nullptr);
}

TEST_F(DeskControl, WithTheRealContentManager) {
    // The real manager is found through the registry, so the modules it works with are registered
    // here and useFake() is not called.
    for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"})
        callModule(module, "DllRegisterServer");
    ComPtr<IPCAppCtrl6_CE001> control;
    ASSERT_EQ(create(control), S_OK);
    for (auto get : {&IPCAppCtrl6_CE001::get_Portable, &IPCAppCtrl6_CE001::get_Preferences,
                     &IPCAppCtrl6_CE001::get_ContentUtils, &IPCAppCtrl6_CE001::get_ContentSync}) {
        ComPtr<IDispatch> child;
        EXPECT_EQ(((*control).*get)(child.put()), S_OK);
        EXPECT_NE(child, nullptr);
    }
    LONG count = -1;
    control->getDeviceDBRecordCount(&count);
    EXPECT_EQ(count, 0);
    // Released and pumped here, so that messages left by the teardown are handled while COM is
    // still up and the test is still running.
    control = nullptr;
    pump();
}

TEST_F(DeskControl, MembersThroughTheVtableAndInvoke) {
    useFake();
    ComPtr<IPCAppCtrl6_CE001> control;
    ASSERT_EQ(create(control), S_OK);
    // Borrowed, without a reference of its own; it is valid as long as control holds the object.
    IDispatch* disp = control.get();
    auto busy = [&] {
        Variant v;
        EXPECT_EQ(control->getBusySongIDList(&v), S_OK);
        return talmo::toUtf8(v.toString());
    };
    // A second argument of 0 adds and 1 removes. Duplicates are kept, and removing 5 takes out
    // just its first occurrence: "5,7,5" becomes "7,5".
    EXPECT_EQ(control->editBusySongIDList(Variant(u"5,7,5"), 0), S_OK);
    EXPECT_EQ(busy(), "5,7,5");
    EXPECT_EQ(control->editBusySongIDList(Variant(u"5"), 1), S_OK);
    EXPECT_EQ(busy(), "7,5");
    // The same through Invoke: DISPIDs 25 and 26.
    EXPECT_EQ(talmo::com::callMethod(disp, 25, nullptr, Bstr(u"0,abc,12"), LONG(0)), S_OK);
    // Entries that are zero or not a number are dropped without an error: adding "0,abc,12" to
    // "7,5" leaves "7,5,12".
    Variant viaInvoke;
    EXPECT_EQ(talmo::com::callMethod(disp, 26, &viaInvoke), S_OK);
    EXPECT_EQ(talmo::toUtf8(viaInvoke.toString()), "7,5,12");
    EXPECT_EQ(control->editBusySongIDList(Variant(LONG(5)), 0), E_FAIL);

    EXPECT_EQ(control->put_shuffleSongIDs(Variant(u"1,2,3")), S_OK);
    Variant shuffled;
    control->get_shuffleSongIDs(&shuffled);
    std::string text = talmo::toUtf8(shuffled.toString());
    // The shuffled order is random, so the characters are sorted before comparing. Commas sort
    // before digits, which gives ",,123" if each number is there once.
    std::sort(text.begin(), text.end());
    EXPECT_EQ(text, ",,123");
    EXPECT_EQ(control->put_shuffleSongIDs(Variant(LONG(1))), E_FAIL);

    Variant str;
    // 101 is a valid number whose own text is this sentence, so the call succeeds. 99 is refused:
    // the output keeps its old value, and the same sentence arrives in the error object instead.
    EXPECT_EQ(control->getDisplayString(101, &str), S_OK);
    EXPECT_EQ(talmo::toUtf8(str.toString()), "Error message not found.");
    Variant untouched(u"kept");
    EXPECT_EQ(control->getDisplayString(99, &untouched), E_INVALIDARG);
    EXPECT_EQ(talmo::toUtf8(untouched.toString()), "kept");
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over this thread's error object and clears it, so it is called before
    // another call on the control can replace what 99 left behind.
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    Bstr description, source;
    info->GetDescription(description.put());
    info->GetSource(source.put());
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_EQ(description.str(), u"Error message not found.");
    EXPECT_EQ(source.str(), u"QsDeskView.PCAppCtrl6_CE001.1");
    EXPECT_TRUE(IsEqualGUID(guid, IID_IPCAppCtrl6_CE001));
    Variant viaDisp;
    EXPECT_EQ(talmo::com::callMethod(disp, 20, &viaDisp, LONG(2071)), S_OK);
    EXPECT_EQ(talmo::toUtf8(viaDisp.toString()), "Error communicating with the portable device");
    // 1042 is Korean. The language is looked up at the call, so the same control answers 2091
    // differently after each change of the thread's locale.
    SetThreadLocale(1042);
    EXPECT_EQ(talmo::com::callMethod(disp, 20, &viaDisp, LONG(2091)), S_OK);
    EXPECT_EQ(viaDisp.toString(), u"닫기");
    SetThreadLocale(1036);  // French reads English
    EXPECT_EQ(talmo::com::callMethod(disp, 20, &viaDisp, LONG(2091)), S_OK);
    EXPECT_EQ(viaDisp.toString(), u"Close");
    // The locale belongs to the thread and outlives this test, so it goes back to US English for
    // the tests that follow.
    SetThreadLocale(1033);

    Variant picture;
    EXPECT_EQ(control->get_bkgPicture(&picture), S_OK);
    EXPECT_EQ(picture.vt, VT_EMPTY);
    EXPECT_EQ(talmo::com::getProperty(disp, 13, &picture), S_OK);
    EXPECT_EQ(picture.vt, VT_EMPTY);
    // The text "1" is refused although it could be converted to a number; the number 1 itself is
    // accepted.
    EXPECT_EQ(control->put_bkgPicture(Variant(u"1")), E_FAIL);
    EXPECT_EQ(control->put_bkgPicture(Variant(LONG(1))), S_OK);

    LONG height = 0;
    // The height is filled in even though the call fails: without a usable font it is 20. Setting
    // it back to 0 before the second call makes sure that call wrote the value too.
    EXPECT_EQ(control->getHeadingHeight(nullptr, &height), E_INVALIDARG);
    EXPECT_EQ(height, 20);
    height = 0;
    EXPECT_EQ(control->getHeadingHeight(disp, &height), E_INVALIDARG);  // no IFont
    EXPECT_EQ(height, 20);

    ComPtr<IDispatch> dragged;
    EXPECT_EQ(control->getDragSourceObj(Bstr(u"list"), dragged.put()), E_FAIL);
    EXPECT_EQ(dragged, nullptr);
    // A sink serves here as a handy IDispatch object; it has no handlers and nothing calls it.
    auto source1 = talmo::com::DispatchSink::create(IID_IDispatch);
    EXPECT_EQ(control->setDragSourceObj(Bstr(u"list"), source1.get()), S_OK);
    EXPECT_EQ(control->getDragSourceObj(Bstr(u"List"), dragged.put()), E_FAIL);  // case counts
    EXPECT_EQ(control->getDragSourceObj(Bstr(u"list"), dragged.put()), S_OK);
    EXPECT_TRUE(talmo::com::isSameObject(dragged.get(), source1.get()));

    // VARIANT type errors.
    EXPECT_EQ(control->cdArrived(Variant(LONG(4))), E_INVALIDARG);
    EXPECT_EQ(control->cdRemoved(Variant(LONG(4))), E_INVALIDARG);
    EXPECT_EQ(control->interProcessData(Variant(LONG(4))), E_INVALIDARG);
    EXPECT_EQ(control->put_cacheRecordSet(Variant(LONG(4))), E_FAIL);
    LONG flag = 5;
    EXPECT_EQ(control->isLocalDirReadOnly(Variant(LONG(4)), &flag), E_INVALIDARG);
    EXPECT_EQ(control->canWriteToFolder(Variant(LONG(4)), &flag), E_INVALIDARG);
    ComPtr<IDispatch> none;
    // With no player set, get_Player succeeds and gives null, whereas get_CommMgrCtrl in the same
    // state fails with E_FAIL.
    EXPECT_EQ(control->get_Player(none.put()), S_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(control->get_CommMgrCtrl(none.put()), E_FAIL);
    LONG playing = 0;
    control->get_playingSongID(&playing);
    EXPECT_EQ(playing, -1);
    BSTR status = nullptr;
    control->get_playStatus(&status);
    // SysStringLen is 0 for a null BSTR as well as for an empty one, so the null check has to be
    // separate. The caller owns the string and frees it.
    EXPECT_NE(status, nullptr);
    EXPECT_EQ(SysStringLen(status), 0u);
    SysFreeString(status);

    // interProcessData waits for the user interface, then reaches the manager once.
    EXPECT_EQ(control->interProcessData(Variant(u"C:\\a.mp3")), S_OK);
    EXPECT_EQ(control->interProcessData(Variant(u"C:\\b.mp3")), S_OK);
    EXPECT_EQ(control->uiLoaded(), S_OK);
    EXPECT_EQ(control->uiLoaded(), S_OK);
    auto log = logged();
    EXPECT_EQ(std::count(log.begin(), log.end(), "interProcessData C:\\a.mp3"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "interProcessData C:\\b.mp3"), 1);
    // With no player attached a path of E: is passed on.
    EXPECT_EQ(control->interProcessData(Variant(u"E:\\a.mp3")), S_OK);
    log = logged();
    EXPECT_EQ(log.back(), "interProcessData E:\\a.mp3");
}

// The same edge cases reached only through IDispatch::Invoke, as a script reaches them.
TEST_F(DeskControl, EdgeCasesThroughInvoke) {
    useFake();
    ComPtr<IPCAppCtrl6_CE001> control;
    ASSERT_EQ(create(control), S_OK);
    IDispatch* disp = control.get();
    // One row of the table: the member to call by DISPID, how it is invoked (method, property get
    // or put), its arguments, and the expected outcome.
    struct Call {
        const char* what;
        DISPID id;
        WORD flags;
        std::vector<Variant> args;  // natural order
        HRESULT result;
        const char16_t* answer;  // the result as text; null: not looked at
    };
    // The rows run in this order on one control and the busy rows build on each other: "5,7,5"
    // loses its first 5 to become "7,5", and the junk row then makes it "7,5,12". Moving or
    // removing one of them changes what the later ones read.
    const std::vector<Call> calls = {
        {"busy add", 25, DISPATCH_METHOD, {Variant(u"5,7,5"), Variant(LONG(0))}, S_OK, nullptr},
        {"busy read", 26, DISPATCH_METHOD, {}, S_OK, u"5,7,5"},
        {"busy remove", 25, DISPATCH_METHOD, {Variant(u"5"), Variant(LONG(1))}, S_OK, nullptr},
        {"busy read again", 26, DISPATCH_METHOD, {}, S_OK, u"7,5"},
        {"busy junk", 25, DISPATCH_METHOD, {Variant(u"0,abc,12"), Variant(LONG(0))}, S_OK, nullptr},
        {"busy with junk", 26, DISPATCH_METHOD, {}, S_OK, u"7,5,12"},
        {"busy wrong type",
         25,
         DISPATCH_METHOD,
         {Variant(LONG(3)), Variant(LONG(0))},
         E_FAIL,
         nullptr},
        {"string 101",
         20,
         DISPATCH_METHOD,
         {Variant(LONG(101))},
         S_OK,
         u"Error message not found."},
        {"string 99", 20, DISPATCH_METHOD, {Variant(LONG(99))}, E_INVALIDARG, nullptr},
        {"background", 13, DISPATCH_PROPERTYGET, {}, S_OK, u""},
        {"background wrong type", 13, DISPATCH_PROPERTYPUT, {Variant(u"1")}, E_FAIL, nullptr},
        {"drag source unset", 40, DISPATCH_METHOD, {Variant(u"none")}, E_FAIL, nullptr},
        {"cd wrong type", 7, DISPATCH_METHOD, {Variant(LONG(4))}, E_INVALIDARG, nullptr},
        {"hand-off wrong type", 9, DISPATCH_METHOD, {Variant(LONG(4))}, E_INVALIDARG, nullptr},
        {"recordset wrong type", 10, DISPATCH_PROPERTYPUT, {Variant(LONG(4))}, E_FAIL, nullptr},
        {"shuffle wrong type", 33, DISPATCH_PROPERTYPUT, {Variant(LONG(4))}, E_FAIL, nullptr},
        {"playing song", 39, DISPATCH_PROPERTYGET, {}, S_OK, u"-1"},
        {"dest params", 24, DISPATCH_PROPERTYGET, {}, S_OK, u"3"},
        {"window closed", 21, DISPATCH_METHOD, {Variant(u"w")}, S_OK, nullptr},
    };
    for (const Call& c : calls) {
        // Adds the row's name to failure messages, which would otherwise all point to the same
        // line of the loop.
        SCOPED_TRACE(c.what);
        Variant result;
        const HRESULT hr =
            talmo::com::invoke(disp, c.id, c.flags, &result, std::span<const Variant>(c.args));
        EXPECT_EQ(hr, c.result);
        // A result is compared when a text is given and the call succeeded. VT_EMPTY counts as an
        // empty text, which is how the unset background matches u"".
        if (c.answer && SUCCEEDED(hr)) {
            EXPECT_EQ(result.vt == VT_EMPTY ? std::u16string() : result.toString(), c.answer);
        }
    }
    // The shuffle through Invoke: the same numbers, each once.
    ASSERT_EQ(talmo::com::putProperty(disp, 33, Bstr(u"1,2,3")), S_OK);
    Variant shuffled;
    ASSERT_EQ(talmo::com::getProperty(disp, 33, &shuffled), S_OK);
    std::string digits = talmo::toUtf8(shuffled.toString());
    std::sort(digits.begin(), digits.end());
    EXPECT_EQ(digits, ",,123");
}

TEST_F(DeskControl, ScriptCallbacksGetTheOwnerAndTheirArguments) {
    useFake();
    ComPtr<IPCAppCtrl6_CE001> control;
    ASSERT_EQ(create(control), S_OK);
    Recorder recorder;
    LONG c1 = 0, c2 = 0, c3 = 0;
    auto first = recorder.make("first");
    auto second = recorder.make("second");
    EXPECT_EQ(control->adviseOnImageChangeJavaScript(dispatchVariant(first.get()), &c1), S_OK);
    EXPECT_EQ(control->adviseOnImageChangeJavaScript(dispatchVariant(second.get()), &c2), S_OK);
    // A string is not a callback, so it is refused, and it uses up no number: the next accepted
    // callback further down gets 3.
    EXPECT_EQ(control->adviseOnImageChangeJavaScript(Variant(u"fn"), &c3), E_INVALIDARG);
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c2, 2);
    // Setting the path just queues the notification; the callbacks run when this thread pumps its
    // messages, in the order they were advised.
    control->put_imagePath(Bstr(u"C:\\p.jpg"));
    EXPECT_TRUE(recorder.taken().empty());  // only from the window's handling
    pump();
    EXPECT_EQ(recorder.taken(), (std::vector<std::string>{"first this", "second this"}));
    EXPECT_EQ(control->unadviseOnImageChangeJavaScript(1), S_OK);
    // VT_NULL is accepted in place of a function and takes a number like one. It gets 3 although 1
    // has just been given up, so numbers are not reused.
    Variant empty;
    empty.vt = VT_NULL;
    EXPECT_EQ(control->adviseOnImageChangeJavaScript(empty, &c3), S_OK);
    EXPECT_EQ(c3, 3);

    // A callback that unadvises itself does not stop the ones after it; onWindowClosed's
    // callbacks run before it returns.
    Recorder closed;
    LONG self = 0, other = 0;
    IPCAppCtrl6_CE001* raw = control.get();
    // self is captured by reference because its number is not known yet; the advise call below
    // fills it in before the callback can run.
    auto quitter = closed.make("quitter", [&] { raw->unadviseOnWindowClosed(self); });
    auto stayer = closed.make("stayer");
    control->adviseOnWindowClosedJavaScript(dispatchVariant(quitter.get()), &self);
    control->adviseOnWindowClosedJavaScript(dispatchVariant(stayer.get()), &other);
    // There is no pump between the calls and the check, so the callbacks must run inside
    // onWindowClosed. The quitter sees w1, removes itself during that round, and is absent for w2.
    EXPECT_EQ(control->onWindowClosed(Bstr(u"w1")), S_OK);
    EXPECT_EQ(control->onWindowClosed(Bstr(u"w2")), S_OK);
    EXPECT_EQ(closed.taken(),
              (std::vector<std::string>{"quitter this w1", "stayer this w1", "stayer this w2"}));

    // Arguments in order: the destination dialog's result, type and path; a play path.
    Recorder dest;
    auto destFn = dest.make("dest");
    control->adviseOnDlgDestJavaScript(dispatchVariant(destFn.get()), &c1);
    control->onDlgDestDone(1, 4, Bstr(u"E:\\Music"));
    // Made from the same recorder as the dialog's callback, so the check also covers the order
    // across the two callback lists. Both play paths arrive, each with its own text.
    auto playFn = dest.make("play");
    control->adviseOnPlayFJavaScript(dispatchVariant(playFn.get()), &c1);
    control->playForegroundSong(Bstr(u"C:\\song.mp3"));
    control->playForegroundSong(Bstr(u"C:\\other.mp3"));
    pump();
    EXPECT_EQ(dest.taken(),
              (std::vector<std::string>{"dest this 1 4 E:\\Music", "play this C:\\song.mp3",
                                        "play this C:\\other.mp3"}));
    // A play message still queued when the control goes is freed with it.
    control->playBackgroundSong(Bstr(u"C:\\queued.mp3"));
    // Nothing is compared after this. Pumping once the control is gone gives a message that
    // outlived it the chance to show itself as a crash.
    control = nullptr;
    pump();
}

TEST_F(DeskControl, TheRelayCoalescesStatusesAndKeepsEveryChange) {
    useFake();
    ComPtr<IPCAppCtrl6_CE001> control;
    ASSERT_EQ(create(control), S_OK);
    ComPtr<IDispatch> utilsDisp;
    ASSERT_EQ(control->get_ContentUtils(utilsDisp.put()), S_OK);
    ComPtr<IPCContentUtils6_CE001> utils;
    ASSERT_EQ(utilsDisp->QueryInterface(IID_IPCContentUtils6_CE001, utils.putVoid()), S_OK);

    // The connection point hears every event at once.
    std::atomic<int> pointStatuses{0}, pointChanges{0}, pointOther{0};
    // This sink is called on the thread that fires the event, here the worker, while the test
    // reads the counters on its own thread; that is why they are atomic.
    auto pointSink = talmo::com::DispatchSink::create(DIID__IPCContentUtilsEvents6_CE001);
    pointSink->on(DISPID_onLocalCrawlStatus, [&](talmo::com::DispatchArgs&) {
        ++pointStatuses;
        return S_OK;
    });
    pointSink->on(DISPID_onContentChanged, [&](talmo::com::DispatchArgs&) {
        ++pointChanges;
        return S_OK;
    });
    // The remaining events of the interface share one counter, which must stay 0 because the
    // worker fires nothing that corresponds to them.
    for (DISPID other : {DISPID_onLocalCrawlDone, DISPID_onPortableCrawlStatus,
                         DISPID_onPortableCrawlDone, DISPID_utilsInterProcessSongIDs})
        pointSink->on(other, [&](talmo::com::DispatchArgs&) {
            ++pointOther;
            return S_OK;
        });
    DWORD pointCookie = 0;
    ASSERT_EQ(talmo::com::adviseSink(utils.get(), pointSink.get(),
                                     DIID__IPCContentUtilsEvents6_CE001, &pointCookie),
              S_OK);

    Recorder scripts;
    LONG cookie = 0;
    auto statusFn = scripts.make("status");
    auto changeFn = scripts.make("changed");
    EXPECT_EQ(utils->adviseOnLocalCrawlStatus(dispatchVariant(statusFn.get()), &cookie), S_OK);
    EXPECT_EQ(cookie, 1);
    EXPECT_EQ(utils->adviseOnContentChanged(dispatchVariant(changeFn.get()), &cookie), S_OK);
    EXPECT_EQ(cookie, 1);  // every list counts its own
    EXPECT_EQ(utils->adviseOnContentChanged(Variant(u"fn"), &cookie), E_INVALIDARG);

    // A plain pointer to the fake that the control uses; it may be used while control is alive.
    FakeContentManager* manager = FakeContentManager::last;
    ASSERT_NE(manager, nullptr);
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i)
            manager->events.fire(DISPID_localDiskCrawlStatus, LONG(1),
                                 Bstr(u"C:\\Music\\" + talmo::toUtf16(std::to_string(i))),
                                 LONG(i * 10));
        manager->events.fire(DISPID_contentChanged, LONG(1), LONG(2), Bstr(u"first"));
        manager->events.fire(DISPID_contentChanged, LONG(3), LONG(4), Bstr(u"second"));
        // These two manager events have no counterpart for the listeners here: neither the
        // connection point nor the scripts may hear of them.
        manager->events.fire(DISPID_cmOperationProgressStatus, LONG(1), LONGLONG(2));
        manager->events.fire(DISPID_cmTransferFileDone);
    });
    worker.join();  // the window thread handled nothing meanwhile
    // Checked before pumping: the connection point has counted ten statuses and two changes
    // although this thread has handled no message yet.
    EXPECT_EQ(pointStatuses.load(), 10);
    EXPECT_EQ(pointChanges.load(), 2);
    EXPECT_EQ(pointOther.load(), 0);
    pump();
    // While one status is waiting for the window, later ones are dropped, so of the ten the
    // scripts see the first, with value 0, and not the newest. Both changes arrive, in order.
    EXPECT_EQ(scripts.taken(),
              (std::vector<std::string>{"status this 1 C:\\Music\\0 0", "changed this 1 2 first",
                                        "changed this 3 4 second"}));
    // Once handled, the next status reaches the scripts again.
    manager->events.fire(DISPID_localDiskCrawlStatus, LONG(2), Bstr(u"C:\\x"), LONG(50));
    pump();
    EXPECT_EQ(scripts.taken().back(), "status this 2 C:\\x 50");
    // The sink's handlers refer to counters on this function's stack, so it is disconnected before
    // they go away.
    talmo::com::unadviseSink(utils.get(), DIID__IPCContentUtilsEvents6_CE001, pointCookie);
}

// Bursts of events from workers against the window thread's handling: every change arrives
// once, and no status is torn.
TEST_F(DeskControl, WorkerBurstsAgainstWindowHandling) {
    useFake();
    ComPtr<IPCAppCtrl6_CE001> control;
    ASSERT_EQ(create(control), S_OK);
    ComPtr<IDispatch> utilsDisp;
    control->get_ContentUtils(utilsDisp.put());
    ComPtr<IPCContentUtils6_CE001> utils;
    utilsDisp->QueryInterface(IID_IPCContentUtils6_CE001, utils.putVoid());
    Recorder scripts;
    LONG cookie = 0;
    auto statusFn = scripts.make("status");
    auto changeFn = scripts.make("changed");
    utils->adviseOnLocalCrawlStatus(dispatchVariant(statusFn.get()), &cookie);
    utils->adviseOnContentChanged(dispatchVariant(changeFn.get()), &cookie);
    FakeContentManager* manager = FakeContentManager::last;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                manager->events.fire(DISPID_localDiskCrawlStatus, LONG(w), Bstr(u"C:\\path"),
                                     LONG(i));
                // True for i = 0, 10, up to 190, so 20 changes from each worker and 60 from the
                // three together.
                if (i % 10 == 0)
                    manager->events.fire(DISPID_contentChanged, LONG(w), LONG(i), Bstr(u"t"));
            }
        });
    // This thread has to keep pumping while the workers fire, so it cannot block in join itself.
    // The joiner waits in its place and sets done after the last worker has ended.
    std::thread joiner([&] {
        for (auto& t : workers)
            t.join();
        done = true;
    });
    while (!done)
        talmo::thread::pumpPendingMessages();
    joiner.join();
    // Handles what was queued between the last pass of the loop and done being set.
    pump();
    const auto calls = scripts.taken();
    // The number of changes is exact, but the number of statuses depends on how firing and
    // handling interleave, so the loop below checks their content and not their count.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("changed", 0) == 0; }),
              60);
    for (const std::string& c : calls)
        if (c.rfind("status", 0) == 0) {
            EXPECT_NE(c.find("C:\\path"), std::string::npos) << c;
        }
}

// Fixture for the settings and the folder tests, which are called directly: no control is created
// and COM is not started.
class DeskSettingsTable : public catalogtest::CatalogFolder {
  protected:
    DeskSettingsTable() : CatalogFolder("desk_settings_") {}
    void TearDown() override {
        // A mount still in place would keep the test's folder from being removed, so it is undone
        // before the base class finishes. The drive table is an environment variable of the whole
        // process and must not reach later tests.
        if (!mount_.empty()) run("umount " + shellQuote(mount_) + " 2>/dev/null");
        unsetenv("TALMO_DRIVES");
        CatalogFolder::TearDown();
    }
    // Folder of the read-only mount, empty if none was made; set after a successful mount, so
    // TearDown does not unmount something else.
    std::string mount_;
};

TEST_F(DeskSettingsTable, ValuesAndFolderTests) {
    const std::u16string root(catalogtest::kRoot);
    setText(root + u"\\PortableDevice\\Devices\\Dev0", u"MusicFolder", u"Media\\Music\\");
    setText(root + u"\\PortableDevice\\Devices\\Dev1", u"SplashFilePath", u"System\\splash.raw");
    setText(root + u"\\Misc", u"AppDir", u"C:\\App\\");
    setText(root + u"\\Misc", u"ImageFilePath", u"fw.mi4");
    talmo::desk::DeskSettings settings;
    std::u16string text;
    // An empty device name stands for Dev0. The music folder is stored there and is found; the
    // splash path is stored under Dev1, so asking for it with an empty name fails below.
    EXPECT_TRUE(settings.getMusicFolder(u"", text));
    EXPECT_EQ(text, u"Media\\Music\\");
    EXPECT_TRUE(settings.getSplashFilePath(u"Dev1", text));
    EXPECT_EQ(text, u"System\\splash.raw");
    EXPECT_FALSE(settings.getSplashFilePath(u"", text));
    // The source is AppDir followed directly by ImageFilePath; the backslash between them comes
    // from the end of AppDir.
    EXPECT_TRUE(settings.getFirmwareImageSource(text));
    EXPECT_EQ(text, u"C:\\App\\fw.mi4");
    // Starts at 9 to show that a missing value returns false and still sets the flag to 0. A
    // stored 5 comes back as 1, so callers see 0 or 1.
    DWORD flag = 9;
    EXPECT_FALSE(settings.getCRCFrmImgCheck(flag));
    EXPECT_EQ(flag, 0u);
    const DWORD five = 5;
    RegSetKeyValueW(HKEY_CURRENT_USER, (root + u"\\Misc").c_str(), u"CRCFrmImgCheck", REG_DWORD,
                    &five, sizeof five);
    EXPECT_TRUE(settings.getCRCFrmImgCheck(flag));
    EXPECT_EQ(flag, 1u);

    // Folder tests on drives of the test's own.
    const std::string plain = dir_ + "/plain", dot = dir_ + "/.hidden", disc = dir_ + "/disc";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(dot);
    std::filesystem::create_directories(disc);
    // Maps drive letters to folders as letter=folder:type, separated by semicolons: F: is the
    // whole test folder as a fixed disk, R: the disc folder as a CD-ROM.
    setenv("TALMO_DRIVES", ("F=" + dir_ + ":fixed;R=" + disc + ":cdrom").c_str(), 1);
    // Despite the name, 0 means the folder can be written to and 1 means it cannot. The second
    // argument concerns hidden folders: with 0 a hidden folder counts as not writable, with 1 it
    // is judged like others.
    EXPECT_EQ(talmo::desk::isFolderWritable(u"F:\\plain", 0), 0);
    EXPECT_EQ(talmo::desk::isFolderWritable(u"R:\\", 1), 1);
    EXPECT_TRUE(std::filesystem::is_empty(disc));  // no write was tried
    EXPECT_EQ(talmo::desk::isFolderWritable(u"F:\\.hidden", 0), 1);
    EXPECT_EQ(talmo::desk::isFolderWritable(u"F:\\.hidden", 1), 0);
    EXPECT_EQ(talmo::desk::probeFolderWritable(u"F:\\plain", 9), 0);
    // The answer for a missing folder depends on the second argument: 9 reports it as not
    // writable, 3 gives 0.
    EXPECT_EQ(talmo::desk::probeFolderWritable(u"F:\\missing", 9), 1);
    EXPECT_EQ(talmo::desk::probeFolderWritable(u"F:\\missing", 3), 0);
    EXPECT_TRUE(std::filesystem::is_empty(plain));  // the probe file is gone again

    const std::string locked = dir_ + "/locked";
    std::filesystem::create_directories(locked);
    // Permission bits do not stop root from writing, so as root a read-only tmpfs is mounted
    // instead; for other users mode 0555 is enough.
    if (geteuid() == 0) {
        int status = -1;
        run("mount -t tmpfs -o ro,size=64k tmpfs " + shellQuote(locked), &status);
        if (status == 0) mount_ = locked;
    } else {
        chmod(locked.c_str(), 0555);
    }
    // If root could not mount, as may happen in a container, the folder is still writable and
    // these two checks are skipped.
    if (geteuid() != 0 || !mount_.empty()) {
        EXPECT_EQ(talmo::desk::isFolderWritable(u"F:\\locked", 1), 1);
        EXPECT_EQ(talmo::desk::probeFolderWritable(u"F:\\locked", 9), 1);
    }
}

}  // namespace
