// A tag reader of the tests for ".stg" files that can hold the reading: a crawl can be stopped
// in its reading at a known point while the test looks at the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "catalog_fixture.h"
#include "music_item.h"
#include "win/com.h"
#include "win/registry.h"

// A reader for ".stg" files: each answers a title and an artist of its own name; once `gated`
// reads have been answered, the others wait until the gate opens.
TALMO_DEFINE_GUID(CLSID_GateReader, "{0C7A3E51-6B2D-4F18-9E47-D3A15B8C2F60}");
class GateReader : public talmo::com::ObjectRoot<GateReader>,
                   public talmo::com::CoClass<GateReader, CLSID_GateReader>,
                   public talmo::com::DispatchImpl<IMetaDataRW6_CE001> {
  public:
    using Interfaces =
        talmo::com::Interfaces<IMetaDataRW6_CE001, talmo::com::As<IDispatch, IMetaDataRW6_CE001>>;
    static inline std::mutex mutex;
    static inline std::condition_variable opened;
    static inline int gated = -1;  // reads answered before the gate holds (-1: never holds)
    static inline int answered = 0;
    static inline int waiting = 0;  // reads held at the gate now
    // Songs the crawl told it stored (noteStored), and how many it stores before the gate holds
    // (-1: the gate does not look at them).
    static inline int stored = 0;
    static inline int storedBeforeHold = -1;

    HRESULT readMetaData(BSTR source, VARIANT* item) override {
        {
            std::unique_lock lock(mutex);
            ++waiting;
            opened.notify_all();
            opened.wait(lock, [] {
                return (gated < 0 || answered < gated) &&
                       (storedBeforeHold < 0 || stored < storedBeforeHold);
            });
            --waiting;
            ++answered;
        }
        const std::u16string path(source ? source : u"");
        const std::u16string name = path.substr(path.rfind(u'\\') + 1);
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 21);
        VARIANT* data = nullptr;
        SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
        data[6].vt = VT_BSTR;
        data[6].bstrVal = SysAllocString((u"Artist " + name.substr(0, 2)).c_str());
        data[9].vt = VT_BSTR;
        data[9].bstrVal = SysAllocString(name.c_str());
        SafeArrayUnaccessData(array);
        item->vt = VT_ARRAY | VT_VARIANT;
        item->parray = array;
        return S_OK;
    }
    HRESULT writeMetaData(BSTR, VARIANT) override { return E_NOTIMPL; }
    static void hold(int after) {
        std::lock_guard lock(mutex);
        gated = after;
        answered = 0;
        storedBeforeHold = -1;
    }
    // Holds the reads that come once the crawl has stored `count` songs: whatever order the
    // readers answer in, the crawl has songs of its own to commit when it waits.
    static void holdAfterStored(int count) {
        std::lock_guard lock(mutex);
        gated = -1;
        stored = 0;
        storedBeforeHold = count;
    }
    // The crawl's report of a song taken (its reading report, sent on the crawl's thread).
    static void noteStored() {
        std::lock_guard lock(mutex);
        ++stored;
    }
    // Moves the gate on: the reads held go on, and those after `after` reads in all wait.
    static void moveTo(int after) {
        {
            std::lock_guard lock(mutex);
            gated = after;
        }
        opened.notify_all();
    }
    // Waits until a read is held at the gate where it stands now (whole seconds at most).
    static bool waitHeld(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return opened.wait_for(lock, limit,
                               [] { return gated >= 0 && answered == gated && waiting > 0; });
    }
    static void open() {
        {
            std::lock_guard lock(mutex);
            gated = -1;
            storedBeforeHold = -1;
        }
        opened.notify_all();
    }
};

// Makes the reader the ".stg" files' reader of the library (a supported format): `cookie` for
// CoRevokeClassObject.
inline void registerGateReader(DWORD& cookie) {
    talmo::com::ComPtr<IClassFactory> factory;
    talmo::com::ClassFactory<GateReader>::create(IID_IClassFactory, factory.putVoid());
    ASSERT_EQ(CoRegisterClassObject(CLSID_GateReader, factory.get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    const auto setText = [](const std::u16string& key, const char16_t* name,
                            const std::u16string& v) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    };
    setText(u"Software\\Classes\\Test.GateReader\\CLSID", nullptr,
            talmo::com::guidToString(CLSID_GateReader));
    const std::u16string plugin =
        std::u16string(catalogtest::kRoot) + u"\\Plugins\\MetaDataRW\\.stg";
    setText(plugin, u"Current", u"Gate");
    setText(plugin + u"\\Gate", u"ProgID", u"Test.GateReader");
    setText(plugin + u"\\Gate", u"IID", talmo::com::guidToString(IID_IMetaDataRW6_CE001));
    setText(plugin + u"\\Gate", u"Type", u"Audio");
    setText(std::u16string(catalogtest::kRoot) + u"\\SupportedFormats\\Audio\\.stg", u"x", u"");
}
