// The Id3Tagger module through COM: registration, the lookup by extension, music items read and
// written through IMetaDataRW6_CE001, error info.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/registry_utils.h"
#include "fixtures.h"
#include "music_item.h"
#include "server_fixture.h"
#include "win/com.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/utf.h"

namespace talmo::tags {
namespace {

using com::ComPtr;
using test::fixture;
using test::windowsPath;

#define EXPECT_FAILED(expr) EXPECT_TRUE(FAILED(expr))

using DllInstallFn = HRESULT (*)(BOOL, LPCWSTR);

std::u16string readText(HKEY root, const std::u16string& key, const char16_t* name) {
    char16_t buffer[512] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return u"<missing>";
    return buffer;
}

bool keyExists(HKEY root, const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

class Id3TaggerModule : public test::ServerModuleTest {
  protected:
    void SetUp() override {
        loadServer("server-", u"Id3Tagger");
        if (HasFatalFailure()) return;
        // Our own registry and the build tree as the installation.
    }

    HRESULT install(BOOL on, LPCWSTR cmd) {
        auto fn = reinterpret_cast<DllInstallFn>(GetProcAddress(module, "DllInstall"));
        return fn ? fn(on, cmd) : E_FAIL;
    }
    ComPtr<IPCId3Tagger6_CE001> create() {
        ComPtr<IPCId3Tagger6_CE001> server;
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"Id3Tagger.Id3Tagger6_CE001", &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCId3Tagger6_CE001,
                                   reinterpret_cast<void**>(&server)),
                  S_OK);
        return server;
    }
};

// The error info of the last call: description and source.
std::pair<std::u16string, std::u16string> lastError() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, reinterpret_cast<IErrorInfo**>(&info)) != S_OK || !info) return {};
    BSTR description = nullptr, source = nullptr;
    GUID guid{};
    info->GetDescription(&description);
    info->GetSource(&source);
    info->GetGUID(&guid);
    EXPECT_EQ(guid, IID_IPCId3Tagger6_CE001);
    std::pair<std::u16string, std::u16string> out{std::u16string(com::bstrText(description)),
                                                  std::u16string(com::bstrText(source))};
    SysFreeString(description);
    SysFreeString(source);
    return out;
}

// ---- registration and lookup -------------------------------------------------------------------

TEST_F(Id3TaggerModule, DllInstallWritesThePluginKeysOfTheCommandLine) {
    EXPECT_EQ(install(TRUE, u"XY"), E_FAIL);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\XY"));
    EXPECT_EQ(install(TRUE, nullptr), E_INVALIDARG);

    ASSERT_EQ(install(TRUE, u"X;Y"), S_OK);
    const std::u16string ext = u"Software\\X\\Y\\Plugins\\MetaDataRW\\.mp3";
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext, u"Current"), u"Id3Tagger");
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext + u"\\Id3Tagger", u"ProgID"),
              u"Id3Tagger.Id3Tagger6_CE001");
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext + u"\\Id3Tagger", u"IID"),
              u"{237D7B88-1CCF-46C5-8451-A73E62209065}");
    EXPECT_EQ(readText(HKEY_CURRENT_USER, ext + u"\\Id3Tagger", u"Type"), u"Audio");
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\X\\Y\\SupportedFormats\\Audio\\.mp3"));
    // The COM registration of the class.
    EXPECT_EQ(readText(HKEY_CLASSES_ROOT, u"Id3Tagger.Id3Tagger6_CE001\\CurVer", nullptr),
              u"Id3Tagger.Id3Tagger6_CE001.1");
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT,
                          u"CLSID\\{D34A9174-5250-44B1-8FED-5943F7149C63}\\InprocServer32"));
    EXPECT_EQ(readText(HKEY_CLASSES_ROOT,
                       u"CLSID\\{D34A9174-5250-44B1-8FED-5943F7149C63}\\InprocServer32",
                       u"ThreadingModel"),
              u"Apartment");

    ASSERT_EQ(install(FALSE, u"X;Y"), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, ext + u"\\Id3Tagger"));
    // DllInstall left COM as the caller had it: still initialised here.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
}

TEST_F(Id3TaggerModule, TheLookupByExtensionFindsTheServerInAnyCase) {
    ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", REG_SZ, u"Talmo",
                    12);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", REG_SZ,
                    u"Talmo Hub", 20);
    for (const char16_t* path : {u"C:\\Music\\a.mp3", u"C:\\Music\\B.MP3", u"x.Mp3"}) {
        std::u16string progId, iid;
        PCRegistryUtils settings;
        ASSERT_TRUE(settings.getMetaDataRWPlugin(path, progId, iid)) << toUtf8(path);
        EXPECT_EQ(progId, u"Id3Tagger.Id3Tagger6_CE001");
        EXPECT_EQ(iid, u"{237D7B88-1CCF-46C5-8451-A73E62209065}");
        ComPtr<IMetaDataRW6_CE001> server;
        EXPECT_EQ(createTagServer(path, server), S_OK);
        EXPECT_TRUE(server);
    }
    ComPtr<IMetaDataRW6_CE001> none;
    EXPECT_FAILED(createTagServer(u"C:\\Music\\a.ogg", none));
    EXPECT_FAILED(createTagServer(u"C:\\Music\\noext", none));
}

TEST_F(Id3TaggerModule, TheInstallationScriptsOfTheOtherServersWriteTheirKeys) {
    struct {
        const char16_t* script;
        const char16_t* ext;
        const char16_t* name;
        const char16_t* progId;
        const char16_t* iid;
    } servers[] = {
        {u"AsfTagger_DllInstall.rgs", u".wma", u"AsfTagger", u"AsfTagger.PCAsfTagger6_CE001",
         u"{10DBA280-AB10-4C48-AC9D-86A58234DD6D}"},
        {u"RiffTagger_DllInstall.rgs", u".wav", u"RiffTagger", u"RiffTagger.PCRiffTagger6_CE001",
         u"{BAA18845-4CB0-4627-983D-D434416056A3}"},
    };
    std::u16string lib = windowsPath(std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/");
    for (const auto& s : servers) {
        com::RegistryScript script;
        // The installer doubles apostrophes of values that stand inside quotes.
        script.addReplacement(u"module", lib + s.name + u".so");
        script.addReplacement(u"company", u"It''s");
        script.addReplacement(u"product", u"P");
        script.addReplacement(u"folder", lib);
        ASSERT_EQ(script.registerFile(lib + s.script), S_OK) << toUtf8(script.lastError());
        std::u16string key = std::u16string(u"Software\\It's\\P\\Plugins\\MetaDataRW\\") + s.ext;
        EXPECT_EQ(readText(HKEY_CURRENT_USER, key, u"Current"), s.name);
        EXPECT_EQ(readText(HKEY_CURRENT_USER, key + u"\\" + s.name, u"ProgID"), s.progId);
        EXPECT_EQ(readText(HKEY_CURRENT_USER, key + u"\\" + s.name, u"IID"), s.iid);
    }
}

TEST_F(Id3TaggerModule, AModuleOutsideTheInstallationIsNotLoaded) {
    std::string dir = test::run("mktemp -d /tmp/talmo-outside-XXXXXX | tr -d '\\n'");
    std::string outside = dir + "/Id3Tagger.so";
    test::copyFile(std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/Id3Tagger.so", outside);
    std::u16string key = u"CLSID\\{D34A9174-5250-44B1-8FED-5943F7149C63}\\InprocServer32";
    std::u16string path = windowsPath(outside);
    // The same registration naming the installed module works...
    std::u16string installed =
        windowsPath(std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/Id3Tagger.so");
    RegSetKeyValueW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), nullptr, REG_SZ,
                    installed.c_str(), static_cast<DWORD>((installed.size() + 1) * 2));
    {
        ComPtr<IUnknown> ok;
        EXPECT_EQ(CoCreateInstance(CLSID_Id3Tagger6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUnknown, reinterpret_cast<void**>(&ok)),
                  S_OK);
    }
    // ...but not one pointing at a copy elsewhere, as a tampered registration would.
    RegSetKeyValueW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), nullptr, REG_SZ,
                    path.c_str(), static_cast<DWORD>((path.size() + 1) * 2));
    ComPtr<IUnknown> server;
    EXPECT_FAILED(CoCreateInstance(CLSID_Id3Tagger6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUnknown, reinterpret_cast<void**>(&server)));
    test::run("rm -rf '" + dir + "'");
}

// ---- the object
// ----------------------------------------------------------------------------------

TEST_F(Id3TaggerModule, AnswersItsDefaultInterfaceButNotTheContractItself) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    ASSERT_TRUE(server);
    void* p = nullptr;
    EXPECT_EQ(server->QueryInterface(IID_IMetaDataRW6_CE001, &p), E_NOINTERFACE);
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(server->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)),
              S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPCId3Tagger6_CE001), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(
        server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
        S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID__IPCId3TaggerEvents6_CE001,
                                             reinterpret_cast<IConnectionPoint**>(&point)),
              S_OK);
}

using test::at;
using test::i4;
using test::text;
using test::ui4;

TEST_F(Id3TaggerModule, ReadsA27ElementMusicItem) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    std::u16string path = test::fixturePath("v24_utf8.mp3");
    com::Variant item;
    ASSERT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), S_OK);
    ASSERT_EQ(item.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(SafeArrayGetDim(item.parray), 1u);
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(item.parray, 1, &lower);
    SafeArrayGetUBound(item.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    ASSERT_EQ(upper, 26);
    using namespace MusicItem;
    test::Probe probe = test::ffprobe(fixture("v24_utf8.mp3"));
    EXPECT_EQ(ui4(item, bitrate), probe.bitRate);
    EXPECT_EQ(ui4(item, samplerate), 44100u);
    EXPECT_EQ(ui4(item, channels), 2u);
    EXPECT_NEAR(ui4(item, duration), probe.duration, 1.0);
    EXPECT_EQ(i4(item, fileSize),
              static_cast<LONG>(test::readFile(fixture("v24_utf8.mp3")).size()));
    EXPECT_EQ(text(item, fileVolume), "C:");
    EXPECT_EQ(text(item, artist), "가수");
    EXPECT_EQ(text(item, album), "Albüm");
    EXPECT_EQ(text(item, genre), "Rock");
    EXPECT_EQ(text(item, title), "노래 제목");
    EXPECT_EQ(ui4(item, year), 2004u);
    EXPECT_EQ(text(item, comments), "");
    EXPECT_EQ(text(item, credits), "");
    EXPECT_EQ(text(item, notes), "");
    EXPECT_EQ(text(item, filePath), toUtf8(path));
    EXPECT_EQ(ui4(item, reserved15), 0u);
    EXPECT_EQ(ui4(item, variableBitRate), 0u);
    EXPECT_EQ(ui4(item, sampleSize), 0u);
    EXPECT_EQ(text(item, drm), "FALSE");
    EXPECT_EQ(ui4(item, track), 3u);
    EXPECT_EQ(i4(item, contentSourceFlag), 0);
    EXPECT_EQ(i4(item, protectedValue), 0);
    EXPECT_EQ(i4(item, du1), 0);
    EXPECT_EQ(text(item, du2), "");
    EXPECT_EQ(text(item, prid), "");
    EXPECT_EQ(i4(item, coid), 0);
    EXPECT_EQ(text(item, lyrics), "La la la");
}

TEST_F(Id3TaggerModule, ReadsThroughIDispatchToo) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    com::Variant arg(com::Bstr(test::fixturePath("v1.mp3")));
    com::Variant result;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    ASSERT_EQ(server->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(text(result, MusicItem::title), "V1 Title");
}

TEST_F(Id3TaggerModule, AFileWithoutAudioFailsWithPluginsMissing) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    for (std::u16string path :
         {test::fixturePath("noise.bin"), windowsPath(folder + "/none.mp3")}) {
        VARIANT item;
        item.vt = VT_I4;  // left untouched by a failure
        item.lVal = 77;
        EXPECT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), E_FAIL);
        EXPECT_EQ(item.vt, VT_I4);
        EXPECT_EQ(item.lVal, 77);
        auto [description, source] = lastError();
        EXPECT_EQ(description, u"Plugins missing.");
        EXPECT_EQ(source, u"Id3Tagger.Id3Tagger6_CE001.1");
    }
}

TEST_F(Id3TaggerModule, ErrorTextsFollowTheThreadLanguage) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    LCID before = GetThreadLocale();
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN), SORT_DEFAULT));
    std::u16string path = windowsPath(folder + "/none.mp3");
    com::Variant item;
    EXPECT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), E_FAIL);
    EXPECT_EQ(lastError().first, u"플러그인이 없습니다.");
    SetThreadLocale(before);
}

// A write item as the system's callers build it: 20 elements, texts and two numbers.
VARIANT writeItem(const char16_t* title, const char16_t* artist, ULONG year, ULONG track) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, MusicItem::kWriteCount);
    VARIANT* data = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    auto setText = [&](LONG i, const char16_t* s) {
        data[i].vt = VT_BSTR;
        data[i].bstrVal = s ? SysAllocString(s) : nullptr;
    };
    setText(MusicItem::artist, artist);
    setText(MusicItem::album, u"Album");
    setText(MusicItem::genre, u"Pop");
    setText(MusicItem::title, title);
    setText(MusicItem::comments, u"Comment");
    setText(MusicItem::credits, u"");
    setText(MusicItem::notes, u"");
    data[MusicItem::year].vt = VT_UI4;
    data[MusicItem::year].ulVal = year;
    data[MusicItem::track].vt = VT_UI4;
    data[MusicItem::track].ulVal = track;
    SafeArrayUnaccessData(array);
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = array;
    return v;
}

TEST_F(Id3TaggerModule, WritesAnItemThatMutagenReadsBack) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    std::string file = folder + "/song.mp3";
    test::copyFile(fixture("write_v23.mp3"), file);
    std::u16string path = windowsPath(file);
    // The server takes over the array: the test never frees it.
    ASSERT_EQ(server->writeMetaData(const_cast<BSTR>(path.c_str()),
                                    writeItem(u"Written", u"가수 Kim", 1999, 4)),
              S_OK);
    auto t = test::mutagenTags(file);
    EXPECT_EQ(t["TIT2"], "Written");
    EXPECT_EQ(t["TPE1"], "가수 Kim");
    EXPECT_EQ(t["TPE1.enc"], "1");
    EXPECT_EQ(t["TALB"], "Album");
    EXPECT_EQ(t["TCON"], "Pop");
    EXPECT_EQ(t["TYER"], "1999");
    EXPECT_EQ(t["TRCK"], "4");
    EXPECT_EQ(t["COMM::eng"], "Keep this comment");
    EXPECT_EQ(t["v1.comment"], "Comment");
    EXPECT_EQ(t["v1.genre"], "13");
    // And our own reader agrees.
    com::Variant item;
    ASSERT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), S_OK);
    EXPECT_EQ(text(item, MusicItem::title), "Written");
    EXPECT_EQ(text(item, MusicItem::comments), "Comment");
}

TEST_F(Id3TaggerModule, WrongItemsAreRefused) {
    ComPtr<IPCId3Tagger6_CE001> server = create();
    std::string file = folder + "/song.mp3";
    test::copyFile(fixture("write_v23.mp3"), file);
    std::vector<std::uint8_t> before = test::readFile(file);
    std::u16string path = windowsPath(file);
    BSTR dest = const_cast<BSTR>(path.c_str());

    VARIANT notArray;
    notArray.vt = VT_I4;
    notArray.lVal = 1;
    EXPECT_EQ(server->writeMetaData(dest, notArray), E_FAIL);
    EXPECT_EQ(lastError().first, u"Data access error.");

    VARIANT wrongType = writeItem(u"T", u"A", 0, 0);
    VARIANT* data = static_cast<VARIANT*>(wrongType.parray->pvData);
    SysFreeString(data[MusicItem::title].bstrVal);
    data[MusicItem::title].vt = VT_R8;
    data[MusicItem::title].dblVal = 1.5;
    EXPECT_EQ(server->writeMetaData(dest, wrongType), E_INVALIDARG);

    VARIANT shortItem;
    shortItem.vt = VT_ARRAY | VT_VARIANT;
    shortItem.parray = SafeArrayCreateVector(VT_VARIANT, 0, 10);
    EXPECT_EQ(server->writeMetaData(dest, shortItem), E_INVALIDARG);

    VARIANT texts;
    texts.vt = VT_ARRAY | VT_BSTR;
    texts.parray = SafeArrayCreateVector(VT_BSTR, 0, 20);
    EXPECT_EQ(server->writeMetaData(dest, texts), E_INVALIDARG);
    EXPECT_EQ(test::readFile(file), before);

    EXPECT_EQ(server->writeMetaData(const_cast<BSTR>(u"C:\\no\\such\\file.mp3"),
                                    writeItem(u"T", u"A", 0, 0)),
              E_FAIL);
    EXPECT_EQ(lastError().first, u"Editing ID3 tags failed.");
}

}  // namespace
}  // namespace talmo::tags

namespace talmo::tags {
namespace {

TEST(MusicItemPaths, TheVolumeIsTheDrivePart) {
    EXPECT_EQ(drivePart(u"C:\\Music\\a.mp3"), u"C:");
    EXPECT_EQ(drivePart(u"e:\\a.mp3"), u"e:");
    EXPECT_EQ(drivePart(u"\\\\server\\share\\a.mp3"), u"");
    EXPECT_EQ(drivePart(u"a.mp3"), u"");
    EXPECT_EQ(drivePart(u""), u"");
}

}  // namespace
}  // namespace talmo::tags
