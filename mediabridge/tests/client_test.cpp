// Clients of the provider's device that are programs of their own: threaded transfers through the
// layer, the suite's MTP device manager driving the player through the provider, and outside
// senders working beside the suite's mass-storage manager.
#include "contract/portable_device_mgr.h"
#include "manager_events.h"
#include "object_fixture.h"
#include "records.h"
#include "talmo/testkit/read_only.h"

namespace {

using namespace bridgetest;
using talmo::com::Bstr;

class MediaBridgeClients : public MediaBridgeObjects {
  protected:
    // The canonical name of the provider's device as the layer lists it.
    std::u16string providerDeviceName() {
        ComPtr<IWMDeviceManager2> m;
        EXPECT_EQ(talmo::mediadev::getDeviceManager(m.put()), S_OK);
        ComPtr<IWMDMEnumDevice> devices;
        EXPECT_EQ(m->EnumDevices2(devices.put()), S_OK);
        for (;;) {
            ComPtr<IWMDMDevice> d;
            ULONG n = 0;
            if (!devices || devices->Next(1, d.put(), &n) != S_OK) break;
            char16_t maker[8] = {};
            if (FAILED(d->GetManufacturer(maker, 8)) || std::u16string(maker) != u"QS") continue;
            auto d2 = ComPtr<IWMDMDevice2>::from(d.get());
            char16_t name[260] = {};
            EXPECT_TRUE(d2 && d2->GetCanonicalName(name, 260) == S_OK);
            return name;
        }
        ADD_FAILURE() << "no device of the provider";
        return {};
    }
    // The records of a list VARIANT, freed here: "path|title|artist|track" (-1 without one).
    static std::vector<std::string> takeRecords(VARIANT& v) {
        std::vector<std::string> out;
        if (v.vt != (VT_BYREF | VT_I1) || !v.byref) return out;
        const ULONG n = talmo::devices::listEntryCount<void*>(v.byref);
        auto** block = static_cast<PCSongRecord**>(v.byref);
        for (ULONG i = 0; i < n; ++i) {
            const PCSongRecord& r = *block[i];
            out.push_back(talmo::toUtf8(r.getFilePath()) + "|" + talmo::toUtf8(r.getTitle()) + "|" +
                          talmo::toUtf8(r.getArtist()) + "|" + std::to_string(r.getTrackNumber()));
            CoTaskMemFree(block[i]);
        }
        CoTaskMemFree(v.byref);
        v.vt = VT_EMPTY;
        std::sort(out.begin(), out.end());
        return out;
    }
    // The suite's MTP device manager, registered and made, set on the provider's device; `key`
    // is the device's key that the manager's paths begin with.
    void openManager(ComPtr<IPortableDeviceMgr6>& mgr, std::string& key) {
        HMODULE module = LoadLibraryW(u"ObjectTransferLink");
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))(),
                  S_OK);
        FreeLibrary(module);
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"ObjectTransferLink.QSObjectTransferLink", &clsid), S_OK);
        ASSERT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IPortableDeviceMgr6, mgr.putVoid()),
            S_OK);
        ComPtr<IWMDeviceManager2> platform;
        ASSERT_EQ(talmo::mediadev::getDeviceManager(platform.put()), S_OK);
        ASSERT_EQ(mgr->setWMDMDeviceManager(platform.get()), S_OK);
        ASSERT_EQ(mgr->setDeviceNodeID(Bstr(u"Dev0")), S_OK);
        const std::u16string name = providerDeviceName();
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(mgr->setActiveDevice(Bstr(name)), S_OK);
        key = talmo::toUtf8(name.substr(0, name.rfind(u'{')));
    }
    std::string tool(const std::string& name) {
        return shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/" + name);
    }
};

// In threaded mode a send and a read answer at once and run on a thread of the layer, which tells
// the progress how they ended; a source that cannot be read ends as a failure, not in the call.
TEST_F(MediaBridgeClients, ThreadedSendsAndReadsRunOffTheCallersThread) {
    auto root = rootStorage();
    auto control = ComPtr<IWMDMStorageControl2>::from(root.get());
    ASSERT_TRUE(control);
    const std::u16string from = source("t.mp3", "Threaded", "Band", "5");
    const auto caller = std::this_thread::get_id();
    struct Case {
        std::u16string source;
        HRESULT ended;
    } cases[] = {{from, S_OK}, {u"S:\\missing.mp3", E_FAIL}};
    for (const Case& c : cases) {
        ComPtr<Watcher> progress;
        progress.attach(new Watcher);
        std::u16string a = c.source, b = c.source.substr(3);
        ComPtr<IWMDMStorage> made;
        ASSERT_EQ(
            control->Insert2(WMDM_MODE_THREAD | WMDM_STORAGECONTROL_INSERTINTO | WMDM_CONTENT_FILE,
                             a.data(), b.data(), nullptr, progress.get(), nullptr, made.put()),
            S_OK);
        EXPECT_FALSE(made);  // the call ends before the storage exists
        ASSERT_TRUE(progress->waitEnd());
        EXPECT_EQ(progress->ended, c.ended);
        if (c.ended == S_OK) {
            EXPECT_NE(progress->thread, caller);
            EXPECT_EQ(progress->calls.front(), "Begin");
            EXPECT_EQ(progress->calls.back(), "End");
        } else {
            EXPECT_EQ(progress->calls, std::vector<std::string>{"End2"});
        }
    }
    EXPECT_EQ(cmp(dir_ + "/src/t.mp3", player_ + "/Music/t.mp3"), 0);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/missing.mp3"));
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"t.mp3"});
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Music\\|t.mp3|Threaded|Band"});

    auto sent = listed(u"t.mp3");
    auto read = ComPtr<IWMDMStorageControl>::from(sent.get());
    ASSERT_TRUE(read);
    ComPtr<Watcher> progress;
    progress.attach(new Watcher);
    std::u16string back = u"S:\\back.mp3";
    ASSERT_EQ(
        read->Read(WMDM_MODE_THREAD | WMDM_CONTENT_FILE, back.data(), progress.get(), nullptr),
        S_OK);
    ASSERT_TRUE(progress->waitEnd());
    EXPECT_EQ(progress->ended, S_OK);
    EXPECT_NE(progress->thread, caller);
    EXPECT_EQ(cmp(dir_ + "/src/back.mp3", dir_ + "/src/t.mp3"), 0);
}

// The suite's MTP device manager, given the provider device's canonical name, lists the songs of
// the player's database with their metadata, sends one (threaded) and deletes one; the peer sees
// the record added and the other marked.
TEST_F(MediaBridgeClients, TheMtpManagerListsSendsAndDeletesThroughTheProvidersDevice) {
    song("Music/a.mp3", "Alpha", "Band A");
    song("Music/b.mp3", "Beta", "Band B");
    EXPECT_EQ(listRoot().size(), 2u);
    ComPtr<IPortableDeviceMgr6> mgr;
    std::string key;
    ASSERT_NO_FATAL_FAILURE(openManager(mgr, key));
    devtest::Recorder rec(mgr.get());

    VARIANT list;
    VariantInit(&list);
    ASSERT_EQ(mgr->getDeviceContentList(Bstr(u""), Bstr(u".mp3"), &list), S_OK);
    EXPECT_EQ(takeRecords(list), (std::vector<std::string>{key + "\\a.mp3|Alpha|Band A|-1",
                                                           key + "\\b.mp3|Beta|Band B|-1"}));

    source("c.mp3", "Gamma", "Band C", "9");
    ASSERT_EQ(mgr->addContentToDevice(nullptr, Bstr(u"S:\\c.mp3"),
                                      Bstr(talmo::toUtf16(key) + u"\\c.mp3"), 0),
              S_OK);
    ASSERT_TRUE(rec.waitDone(1));
    const auto records = rec.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().status, 0u);
    EXPECT_NE(records.back().thread, std::this_thread::get_id());
    EXPECT_EQ(cmp(dir_ + "/src/c.mp3", player_ + "/Music/c.mp3"), 0);

    EXPECT_EQ(mgr->deleteContentFromDevice(Bstr(talmo::toUtf16(key) + u"\\a.mp3"), 1), S_OK);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/a.mp3"));
    ASSERT_EQ(mgr->getDeviceContentList(Bstr(u""), Bstr(u".mp3"), &list), S_OK);
    EXPECT_EQ(takeRecords(list), (std::vector<std::string>{key + "\\b.mp3|Beta|Band B|-1",
                                                           key + "\\c.mp3|Gamma|Band C|9"}));
    int status = -1, deleted = -1;
    EXPECT_EQ(
        peerLive(&status, &deleted),
        (std::vector<std::string>{"Music\\|b.mp3|Beta|Band B", "Music\\|c.mp3|Gamma|Band C"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(deleted, 1);
    mgr = nullptr;
}

// A listing the provider could not save (the player read-only while a vanished song's mark
// waited to be written) fails through the MTP manager too: it answers the provider's error and no
// list, never success with an empty one that would have the library forget the player's songs.
// Once the player takes writes again the manager lists what is there.
TEST_F(MediaBridgeClients, TheMtpManagerAnswersAListingTheProviderCouldNotSave) {
    song("Music/a.mp3", "Alpha", "Band A");
    song("Music/b.mp3", "Beta", "Band B");
    EXPECT_EQ(listRoot().size(), 2u);
    ComPtr<IPortableDeviceMgr6> mgr;
    std::string key;
    ASSERT_NO_FATAL_FAILURE(openManager(mgr, key));

    VARIANT list;
    VariantInit(&list);
    ASSERT_EQ(mgr->getDeviceContentList(Bstr(u""), Bstr(u".mp3"), &list), S_OK);
    EXPECT_EQ(takeRecords(list).size(), 2u);
    std::filesystem::remove(player_ + "/Music/b.mp3");
    {
        talmo::testkit::ReadOnlyFolder readOnly(player_);
        if (!readOnly.holds()) GTEST_SKIP() << readOnly.why();
        const HRESULT hr = mgr->getDeviceContentList(Bstr(u""), Bstr(u".mp3"), &list);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_EQ(list.vt, VT_EMPTY);
        EXPECT_TRUE(takeRecords(list).empty());
    }
    EXPECT_EQ(peerLive(), (std::vector<std::string>{"Music\\|a.mp3|Alpha|Band A",
                                                    "Music\\|b.mp3|Beta|Band B"}));
    ASSERT_EQ(mgr->getDeviceContentList(Bstr(u""), Bstr(u".mp3"), &list), S_OK);
    EXPECT_EQ(takeRecords(list), std::vector<std::string>{key + "\\a.mp3|Alpha|Band A|-1"});
    mgr = nullptr;
}

// Two outside programs sending songs at once while the suite's mass-storage manager copies songs
// with their rows in a third: every song gets one record, none twice, nothing marked.
TEST_F(MediaBridgeClients, TwoSendersAndTheSuitesManagerAtOnceGiveEverySongOneRecord) {
    install(u"QsStorageLink", false, true);
    setCapacity(200);
    EXPECT_TRUE(listRoot().empty());
    std::string a, b, c;
    for (int i = 0; i < 50; ++i) {
        for (const char* side : {"p", "q", "r"}) {
            const std::string name = side + std::to_string(i) + ".mp3";
            std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"),
                                       dir_ + "/src/" + name);
            if (side[0] == 'p') a += " " + shellQuote(dir_ + "/src/" + name);
            if (side[0] == 'q') b += " " + shellQuote(dir_ + "/src/" + name);
            if (side[0] == 'r')
                c += " " + shellQuote("S:\\" + name) + " " + shellQuote("E:\\Music\\" + name);
        }
    }
    const std::string put = tool("mediatool") + " put 'TALMO Q5 Player'";
    int status = -1;
    const std::string out = run("(" + put + a + " & " + put + b + " & " +
                                    tool("devices_compact_probe") + " songs" + c + " & wait) 2>&1",
                                &status);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\t') / 2, 100) << out;
    std::size_t ends = 0;
    for (std::size_t at = out.find("end 00000000"); at != std::string::npos;
         at = out.find("end 00000000", at + 1))
        ++ends;
    EXPECT_EQ(ends, 50u) << out;
    EXPECT_EQ(listRoot().size(), 150u);
    int deleted = -1;
    const auto rows = peerLive(&status, &deleted, "FNAM");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(deleted, 0);
    ASSERT_EQ(rows.size(), 150u);
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), 150u);
}

}  // namespace
