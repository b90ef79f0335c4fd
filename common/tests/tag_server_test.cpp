#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "common/tag_server.h"

namespace {

TALMO_DEFINE_GUID(CLSID_FakeTagger, "{6F1C2A10-0B7E-4C55-9D11-2B3C4D5E6F70}");
TALMO_DEFINE_GUID(IID_FakeTagger, "{6F1C2A11-0B7E-4C55-9D11-2B3C4D5E6F70}");

std::atomic<int> g_objects{0};

// The smallest server: IUnknown and its default interface, which here adds nothing.
struct FakeTagger : IUnknown {
    std::atomic<ULONG> refs{1};
    FakeTagger() { ++g_objects; }
    virtual ~FakeTagger() { --g_objects; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_FakeTagger)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
};

struct Factory : IClassFactory {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* t = new FakeTagger;
        HRESULT hr = t->QueryInterface(riid, ppv);
        t->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

class TagServer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("talmo-tags-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        setenv("TALMO_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        ASSERT_EQ(
            talmo::registry::importText(
                u"Windows Registry Editor Version 5.00\r\n"
                u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n"
                u"\"company\"=\"Talmo\"\r\n\"product\"=\"Devices\"\r\n"
                u"[HKEY_CLASSES_ROOT\\Fake.Tagger6]\r\n"
                u"[HKEY_CLASSES_ROOT\\Fake.Tagger6\\CLSID]\r\n"
                u"@=\"{6F1C2A10-0B7E-4C55-9D11-2B3C4D5E6F70}\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.FAKE]\r\n"
                u"\"Current\"=\"Fake\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.FAKE\\Fake]"
                u"\r\n"
                u"\"ProgID\"=\"Fake.Tagger6\"\r\n"
                u"\"IID\"=\"{6F1C2A11-0B7E-4C55-9D11-2B3C4D5E6F70}\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.noiid]\r\n"
                u"\"Current\"=\"Fake\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.noiid\\Fake]"
                u"\r\n"
                u"\"ProgID\"=\"Fake.Tagger6\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.other]\r\n"
                u"\"Current\"=\"Fake\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.other\\Fake]"
                u"\r\n"
                u"\"ProgID\"=\"Fake.Tagger6\"\r\n"
                u"\"IID\"=\"{00000001-0000-0000-C000-000000000046}\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.gone]\r\n"
                u"\"Current\"=\"Gone\"\r\n"
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Devices\\Plugins\\MetaDataRW\\.gone\\Gone]"
                u"\r\n"
                u"\"ProgID\"=\"No.Such.Class\"\r\n"
                u"\"IID\"=\"{6F1C2A11-0B7E-4C55-9D11-2B3C4D5E6F70}\"\r\n"),
            ERROR_SUCCESS);
        ASSERT_EQ(CoRegisterClassObject(CLSID_FakeTagger, &factory_, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Factory factory_;
    DWORD cookie_ = 0;
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(TagServer, CreatedByExtensionWithItsInterface) {
    PCRegistryUtils settings;
    for (const char16_t* path : {u"C:\\Music\\song.fake", u"E:\\SONG.FAKE"}) {
        void* p = nullptr;
        IID iid{};
        ASSERT_EQ(createTagServer(settings, path, &p, &iid), S_OK);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(IsEqualGUID(iid, IID_FakeTagger));
        EXPECT_EQ(g_objects, 1);
        static_cast<IUnknown*>(p)->Release();
        EXPECT_EQ(g_objects, 0);
    }
}

TEST_F(TagServer, FailuresSayWhy) {
    PCRegistryUtils settings;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(createTagServer(settings, u"C:\\a.mp3", &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(FAILED(createTagServer(settings, u"C:\\a.noiid", &p)));  // no interface named
    EXPECT_EQ(createTagServer(settings, u"C:\\a.other", &p), E_NOINTERFACE);
    EXPECT_TRUE(FAILED(createTagServer(settings, u"C:\\a.gone", &p)));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(createTagServer(settings, u"C:\\a.fake", nullptr), E_POINTER);
    EXPECT_EQ(g_objects, 0);
}
