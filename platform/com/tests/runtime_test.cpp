// The round trip through a real server module: registration by its script, creation by ProgID
// through the registry and the loader, calls through the vtable and through Invoke, events to
// two sinks, error info; module resolution rules; DllInstall.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "com_test_util.h"
#include "component/test_server.h"
#include "talmo/testkit/command.h"

using namespace talmo::com;
using comtest::keyExists;
using comtest::readString;
using comtest::refCount;

namespace {

std::string modulePath() {
    return installationRoot() + "/lib/ComTestServer.so";
}

template <class F>
F moduleExport(const char* name) {
    void* h = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    auto f = reinterpret_cast<F>(dlsym(h, name));
    dlclose(h);  // stays loaded: CoCreateInstance or an earlier dlopen holds it
    return f;
}

class Runtime : public comtest::RegistryFixture {
  protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        handle_ = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto reg = reinterpret_cast<LPFNDLLREGISTERSERVER>(dlsym(handle_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
        RegistryFixture::TearDown();
    }
    ComPtr<ITestWidget> widget() {
        ComPtr<ITestWidget> w;
        EXPECT_EQ(w.createInstance(u"ComTest.Widget"), S_OK);
        return w;
    }
    void* handle_ = nullptr;
};

// An outer object that aggregates the module's inner class.
class COuter : public ObjectRoot<COuter>, public IDispatch {
  public:
    using Interfaces = talmo::com::Interfaces<IDispatch>;
    HRESULT FinalConstruct() {
        return CoCreateInstance(CLSID_TestInner, identity(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                                inner.putVoid());
    }
    void FinalRelease() { inner.reset(); }
    HRESULT queryInterfaceExtra(REFIID riid, void** ppv) {
        return inner->QueryInterface(riid, ppv);
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    ComPtr<IUnknown> inner;
};

}  // namespace

TEST_F(Runtime, ProgIdsFollowCurVer) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"ComTest.Widget", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestWidget);
    ASSERT_EQ(CLSIDFromProgID(u"comtest.widget.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestWidget);
    ASSERT_EQ(CLSIDFromString(u"ComTest.Widget", &clsid), S_OK);
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.Nothing", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, GUID_NULL);
    // CurVer wins over the version-independent key's own CLSID.
    comtest::setString(HKEY_CURRENT_USER, u"Software\\Classes\\ComTest.Widget.2\\CLSID", u"",
                       u"{3F2A1C55-8B0E-4D6A-9E21-6C7B5D4E3A11}");
    comtest::setString(HKEY_CURRENT_USER, u"Software\\Classes\\ComTest.Widget\\CurVer", u"",
                       u"ComTest.Widget.2");
    ASSERT_EQ(CLSIDFromProgID(u"ComTest.Widget", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestInner);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"ComTest.Widget.1");
    CoTaskMemFree(progId);
    EXPECT_EQ(ProgIDFromCLSID(CLSID_TestInner, &progId), REGDB_E_CLASSNOTREG);
}

TEST_F(Runtime, CallsThroughTheVtableAndThroughInvoke) {
    ComPtr<ITestWidget> w = widget();
    ASSERT_TRUE(w);
    LONG sum = 0;
    ASSERT_EQ(w->Add(2, 40, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    Bstr name;
    ASSERT_EQ(w->get_Name(name.put()), S_OK);
    EXPECT_EQ(name.view(), u"widget");

    ComPtr<IDispatch> d = w.as<IDispatch>();
    ASSERT_TRUE(d);
    Variant r;
    ASSERT_EQ(callMethod(d, 1, &r, 5, 6), S_OK);
    EXPECT_EQ(r.toLong(), 11);
    ASSERT_EQ(putProperty(d, 2, u"renamed"), S_OK);
    ASSERT_EQ(getProperty(d, 2, &r), S_OK);
    EXPECT_EQ(r.toString(), u"renamed");

    // In/out arguments by reference.
    LONG n = 21;
    BSTR s = SysAllocString(u"hey");
    Variant args[2] = {Variant::byRef(VT_I4, &n), Variant::byRef(VT_BSTR, &s)};
    ASSERT_EQ(invoke(d, 7, DISPATCH_METHOD, nullptr, args), S_OK);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(bstrText(s), u"hey!");
    SysFreeString(s);

    // A plain zero-terminated text where a BSTR is expected.
    const char16_t plain[] = u"plain";
    ASSERT_EQ(w->put_Name(const_cast<BSTR>(plain)), S_OK);
    ASSERT_EQ(w->get_Name(name.put()), S_OK);
    EXPECT_EQ(name.view(), u"plain");
}

TEST_F(Runtime, ErrorInfoReachesTheCaller) {
    ComPtr<ITestWidget> w = widget();
    EXPECT_EQ(w->Fail(Bstr(u"Plugins missing.")), E_FAIL);
    ComPtr<ISupportErrorInfo> sei = w.as<ISupportErrorInfo>();
    ASSERT_TRUE(sei);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_ITestWidget), S_OK);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    ErrorDetails d = errorDetails(info);
    EXPECT_EQ(d.source, u"ComTest.Widget.1");
    EXPECT_EQ(d.description, u"Plugins missing.");
    EXPECT_EQ(d.guid, IID_ITestWidget);

    // Through a smart-pointer style check the details arrive in the exception.
    try {
        check(w->Fail(Bstr(u"Editing ID3 tags failed.")));
        FAIL();
    } catch (const ComError& e) {
        EXPECT_EQ(e.source(), u"ComTest.Widget.1");
        EXPECT_EQ(e.description(), u"Editing ID3 tags failed.");
    }
}

TEST_F(Runtime, EventsReachTwoSinksInOrderAndSurviveUnadvise) {
    ComPtr<ITestWidget> w = widget();
    std::vector<std::u16string> log;
    auto first = DispatchSink::create(DIID_ITestWidgetEvents);
    auto second = DispatchSink::create(DIID_ITestWidgetEvents);
    auto record = [&](const char16_t* who) {
        return [&log, who](DispatchArgs& a) {
            log.push_back(std::u16string(who) + u":" + a.toString(0) + u":" + a.toString(1));
            return S_OK;
        };
    };
    first->on(kOnEvent, record(u"first"));
    second->on(kOnEvent, record(u"second"));
    ASSERT_EQ(first->advise(w), S_OK);
    ASSERT_EQ(second->advise(w), S_OK);
    ASSERT_EQ(w->Fire(2, Bstr(u"go")), S_OK);
    EXPECT_EQ(log, (std::vector<std::u16string>{u"first:1:go", u"second:1:go", u"first:2:go",
                                                u"second:2:go"}));

    // The first sink disconnects the second during the call: the second is not called again.
    log.clear();
    first->on(kOnEvent, [&](DispatchArgs& a) {
        log.push_back(u"first:" + a.toString(0));
        second->unadvise();
        return S_OK;
    });
    ASSERT_EQ(w->Fire(2, Bstr(u"x")), S_OK);
    EXPECT_EQ(log, (std::vector<std::u16string>{u"first:1", u"first:2"}));
    first->unadvise();
}

TEST_F(Runtime, ScriptCallbacksReceiveThisAsANamedArgument) {
    ComPtr<ITestWidget> w = widget();
    auto fn = DispatchSink::create(IID_IDispatch);
    bool called = false;
    fn->on(DISPID_VALUE, [&](DispatchArgs& a) {
        called = true;
        EXPECT_EQ(a.flags(), DISPATCH_METHOD);
        EXPECT_EQ(a.count(), 1u);
        EXPECT_EQ(a.toLong(0), 42);
        const VARIANT* self = a.thisArgument();
        EXPECT_TRUE(self && self->vt == VT_DISPATCH && isSameObject(self->pdispVal, w));
        return E_FAIL;  // ignored
    });
    Variant cb(static_cast<IDispatch*>(fn.get()));
    ASSERT_EQ(w->CallBack(cb), S_OK);
    EXPECT_TRUE(called);
}

TEST_F(Runtime, MusicItemsCrossAsVariantArrays) {
    ComPtr<ITestWidget> w = widget();
    Variant item;
    ASSERT_EQ(w->MakeItem(Bstr(u"C:\\Music\\a.mp3"), item.put()), S_OK);
    EXPECT_EQ(item.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(variantArrayCount(item), 26u);
    EXPECT_EQ(variantArrayElement(item, 0)->ulVal, 128000u);
    EXPECT_EQ(inText(variantArrayElement(item, 14)->bstrVal), u"C:\\Music\\a.mp3");

    // The array passed in belongs to the server from the call on.
    LONG count = 0;
    VARIANT handed = item.detach();
    ASSERT_EQ(w->TakeItem(handed, &count), S_OK);
    EXPECT_EQ(count, 26);
    EXPECT_EQ(w->TakeItem(Variant(1), &count), E_FAIL);

    // The same through Invoke: retval for MakeItem.
    ComPtr<IDispatch> d = w.as<IDispatch>();
    Variant r;
    ASSERT_EQ(callMethod(d, 5, &r, u"b.wma"), S_OK);
    EXPECT_EQ(variantArrayCount(r), 26u);
}

TEST_F(Runtime, AggregationAcrossTheModule) {
    ComPtr<Object<COuter>> outer;
    ASSERT_EQ(createObject<COuter>(outer), S_OK);
    ComPtr<ITestInner> inner = outer.as<ITestInner>();
    ASSERT_TRUE(inner);
    LONG v = 0;
    inner->GetValue(&v);
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(isSameObject(inner, outer->identity()));
    ComPtr<IDispatch> back = inner.as<IDispatch>();  // answered by the outer object
    EXPECT_TRUE(back);

    ComPtr<IUnknown> refused;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, outer->identity(), CLSCTX_INPROC_SERVER,
                               IID_IUnknown, refused.putVoid()),
              CLASS_E_NOAGGREGATION);
}

TEST_F(Runtime, FailedFinalConstructAndUnknownClasses) {
    ComPtr<ITestInner> p;
    EXPECT_EQ(p.createInstance(CLSID_TestBroken), E_ACCESSDENIED);
    EXPECT_EQ(p.get(), nullptr);
    constexpr CLSID unknown = parseGuid("{00000000-1111-2222-3333-444444444444}");
    EXPECT_EQ(p.createInstance(unknown), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p.createInstance(CLSID_TestInner, nullptr, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p.createInstance(u"No.Such.ProgID"), CO_E_CLASSSTRING);
    ComPtr<IDispatch> wrongItf;
    EXPECT_EQ(wrongItf.createInstance(CLSID_TestInner), E_NOINTERFACE);
}

TEST_F(Runtime, ModuleStaysWhileObjectsLive) {
    auto canUnload = moduleExport<LPFNCANUNLOADNOW>("DllCanUnloadNow");
    ASSERT_NE(canUnload, nullptr);
    ComPtr<ITestWidget> w = widget();
    EXPECT_EQ(canUnload(), S_FALSE);
    CoFreeUnusedLibraries();
    LONG sum = 0;
    EXPECT_EQ(w->Add(1, 1, &sum), S_OK);  // still loaded
    w.reset();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(Runtime, ObjectsAreCalledFromAnyThread) {
    ComPtr<ITestWidget> w = widget();
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestWidget, w, &stream), S_OK);
    std::thread t([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ComPtr<ITestWidget> there;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_ITestWidget, there.putVoid()), S_OK);
        EXPECT_EQ(there.get(), w.get());
        LONG sum = 0;
        EXPECT_EQ(there->Add(3, 4, &sum), S_OK);
        EXPECT_EQ(sum, 7);
        // Error info stays with the thread that set it.
        there->Fail(Bstr(u"on the worker"));
        there.reset();
        CoUninitialize();
    });
    t.join();
    EXPECT_FALSE(takeErrorInfo(nullptr));
}

class Resolution : public comtest::RegistryFixture {
  protected:
    void pointAt(const std::u16string& server) {
        comtest::setString(
            HKEY_CURRENT_USER,
            u"Software\\Classes\\CLSID\\" + guidToString(CLSID_TestInner) + u"\\InprocServer32",
            u"", server);
    }
    HRESULT create() {
        ComPtr<ITestInner> p;
        return p.createInstance(CLSID_TestInner);
    }
};

TEST_F(Resolution, ModuleNamesResolveInsideTheInstallationOnly) {
    std::string lib = installationRoot() + "/lib/";
    for (const char16_t* name : {u"ComTestServer", u"ComTestServer.dll", u"ComTestServer.DLL",
                                 u"ComTestServer.so", u"\"ComTestServer.so\""}) {
        pointAt(name);
        EXPECT_EQ(create(), S_OK) << talmo::toUtf8(name);
    }
    pointAt(windowsPath(lib + "ComTestServer.dll"));  // C:\...\ComTestServer.dll
    EXPECT_EQ(create(), S_OK);
    pointAt(talmo::toUtf16(lib + "ComTestServer.so"));
    EXPECT_EQ(create(), S_OK);

    pointAt(u"Missing.dll");
    EXPECT_EQ(create(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(lastLoadError().find("Missing"), std::string::npos);
    // A relative name with a folder stays below lib/; another drive holds no module.
    pointAt(u"lib\\ComTestServer.dll");
    EXPECT_EQ(create(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    pointAt(u"D:\\lib\\ComTestServer.dll");
    EXPECT_EQ(create(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    pointAt(talmo::toUtf16(lib + "../lib/libtalmo_base.so"));
    EXPECT_EQ(create(), CO_E_ERRORINDLL);  // no DllGetClassObject
    EXPECT_NE(lastLoadError().find("DllGetClassObject"), std::string::npos);

    // A copy outside the installation is refused, also through a link from inside.
    std::string outside = dir_ + "/ComTestServer.so";
    std::filesystem::copy_file(lib + "ComTestServer.so", outside);
    pointAt(talmo::toUtf16(outside));
    clearErrorInfo();
    EXPECT_EQ(create(), E_ACCESSDENIED);
    // The caller learns why through the error info, not only a bare code.
    ErrorDetails why;
    ASSERT_TRUE(takeErrorInfo(&why));
    EXPECT_NE(talmo::toUtf8(why.description).find("outside the installation"), std::string::npos)
        << talmo::toUtf8(why.description);
    // Registered in the Windows form (as the registrar writes it), the module is named as this
    // computer's path.
    pointAt(windowsPath(outside));
    clearErrorInfo();
    EXPECT_EQ(create(), E_ACCESSDENIED);
    ASSERT_TRUE(takeErrorInfo(&why));
    EXPECT_NE(talmo::toUtf8(why.description).find(": " + outside), std::string::npos)
        << talmo::toUtf8(why.description);
    EXPECT_EQ(talmo::toUtf8(why.description).find(":\\"), std::string::npos)
        << talmo::toUtf8(why.description);
    std::string link = lib + "TalmoComTestLink" + std::to_string(getpid()) + ".so";
    std::filesystem::create_symlink(outside, link);
    pointAt(talmo::toUtf16(link));
    HRESULT viaLink = create();
    std::filesystem::remove(link);
    EXPECT_EQ(viaLink, E_ACCESSDENIED);

    pointAt(u"");
    EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
}

// A program that does not stand in a bin/ folder has no installation, so no module may be
// loaded for it: the creation is refused with the reason in the error info. The program is a
// copy of this test outside bin/, which runs the child half of this test and prints what it saw.
TEST_F(Resolution, AProgramOutsideAnInstallationCreatesNoComponent) {
    if (std::getenv("TALMO_COM_OUTSIDE_CHILD")) {
        pointAt(u"ComTestServer");
        clearErrorInfo();
        const HRESULT hr = create();
        ErrorDetails why;
        const bool told = takeErrorInfo(&why);
        std::printf("child: root=[%s] hr=0x%08X why=[%s]\n", installationRoot().c_str(),
                    static_cast<unsigned>(hr), told ? talmo::toUtf8(why.description).c_str() : "");
        return;
    }
    const std::string root = installationRoot();
    const std::string program = dir_ + "/elsewhere/runtime_child";
    std::filesystem::create_directories(dir_ + "/elsewhere");
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::error_code ec;
    std::filesystem::create_hard_link(self, program, ec);
    if (ec) std::filesystem::copy_file(self, program);
    struct Case {
        const char* home;  // TALMO_HOME for the child ("" unset)
        HRESULT expected;
        const char* reason;  // in the error info ("" none)
    };
    const Case cases[] = {
        {"", E_ACCESSDENIED, "no installation root"},
        {"root", S_OK, ""},  // the same program with an installation named for it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        const std::string home = *c.home ? "TALMO_HOME=" + talmo::testkit::shellQuote(root) + " "
                                         : std::string("-u TALMO_HOME ");
        const auto r = talmo::testkit::runCommand(
            "env " + home + "TALMO_COM_OUTSIDE_CHILD=1 LD_LIBRARY_PATH=" +
                talmo::testkit::shellQuote(root + "/lib") + " " +
                talmo::testkit::shellQuote(program) +
                " --gtest_filter=Resolution.AProgramOutsideAnInstallationCreatesNoComponent",
            {.withStderr = true});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        char expected[32];
        std::snprintf(expected, sizeof expected, "hr=0x%08X", static_cast<unsigned>(c.expected));
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
        if (*c.reason) {
            EXPECT_NE(r.out.find("root=[]"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        }
    }
}

TEST_F(Resolution, InstallationRootComesFromTheProgramOrTalmoHome) {
    std::string root = installationRoot();
    EXPECT_TRUE(std::filesystem::exists(root + "/bin"));
    EXPECT_TRUE(std::filesystem::exists(root + "/lib/ComTestServer.so"));
    setenv("TALMO_HOME", dir_.c_str(), 1);
    EXPECT_EQ(installationRoot(), std::filesystem::canonical(dir_).string());
    std::string why;
    EXPECT_EQ(resolveModulePath(u"ComTestServer", &why), "");
    EXPECT_NE(why.find("no module"), std::string::npos);
    EXPECT_EQ(resolveModulePath(talmo::toUtf16(root + "/lib/ComTestServer.so"), &why), "");
    EXPECT_NE(why.find("outside the installation"), std::string::npos);
    unsetenv("TALMO_HOME");
    EXPECT_EQ(resolveModulePath(u"ComTestServer"),
              std::filesystem::canonical(root + "/lib/ComTestServer.so").string());
}

TEST(Paths, WindowsFormsOfNativePaths) {
    EXPECT_EQ(windowsPath("/opt/talmo/lib/a.so"), u"C:\\opt\\talmo\\lib\\a.so");
    EXPECT_EQ(nativePath(u"C:\\opt\\talmo\\lib\\a.so"), "/opt/talmo/lib/a.so");
    EXPECT_EQ(nativePath(u"c:/x"), "/x");
    EXPECT_EQ(nativePath(u"C:"), "/");
    EXPECT_EQ(nativePath(u"E:\\Music"), "");
    EXPECT_EQ(nativePath(u"/already/native"), "/already/native");
    EXPECT_EQ(nativePath(u"relative\\name"), "relative\\name");
}

class Install : public Runtime {
  protected:
    HRESULT install(BOOL on, const char16_t* cmdLine) {
        auto f = reinterpret_cast<LPFNDLLINSTALL>(dlsym(handle_, "DllInstall"));
        EXPECT_NE(f, nullptr);
        return f(on, cmdLine);
    }
    std::u16string pluginKey(const std::u16string& company, const std::u16string& product) {
        return u"Software\\" + company + u"\\" + product + u"\\Plugins\\MetaDataRW\\.cts";
    }
};

TEST_F(Install, RunsTheScriptBesideTheModuleWithItsReplacements) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(install(TRUE, u"Acme;Music;Box"), S_OK);
    // DllInstall undoes only its own initialisation: the caller's is still in force.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    const std::u16string key = pluginKey(u"Acme", u"Music;Box");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, key, u"Current"), u"ComTest");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, key + u"\\ComTest", u"ProgID"), u"ComTest.Widget.1");
    std::u16string module = readString(HKEY_CURRENT_USER, key + u"\\ComTest", u"Module");
    EXPECT_EQ(module, windowsPath(std::filesystem::canonical(modulePath()).string()));
    std::u16string folder = readString(HKEY_CURRENT_USER, key + u"\\ComTest", u"Folder");
    EXPECT_EQ(folder, module.substr(0, module.rfind(u'\\') + 1));

    ASSERT_EQ(install(FALSE, u"Acme;Music;Box"), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, key));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Acme\\Music;Box\\Plugins"));  // NoRemove
}

TEST_F(Install, CommandLineRules) {
    CoInitialize(nullptr);
    EXPECT_EQ(install(TRUE, u"NoSemicolon"), E_FAIL);
    EXPECT_EQ(install(TRUE, nullptr), E_INVALIDARG);
    EXPECT_EQ(install(TRUE, (std::u16string(260, u'x') + u";p").c_str()), E_INVALIDARG);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // none of these uninitialised
    CoUninitialize();
    // Apostrophes in the names do not break the script.
    ASSERT_EQ(install(TRUE, u"O'Brien;Mix 'n' Match"), S_OK);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, pluginKey(u"O'Brien", u"Mix 'n' Match"), u"Current"),
              u"ComTest");
}
