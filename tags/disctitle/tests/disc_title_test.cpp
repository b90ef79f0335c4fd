// The DiscTitleTagger module through COM, on disc images mapped as CD-ROM letters: the track
// items against cd-info, the request -> read -> done sequence with its event, the plug-in's
// registration and loading, and the item objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "disc_peer.h"
#include "disc_title.h"
#include "talmo/testkit/command.h"
#include "win/com.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::tags {
namespace {

using com::ComPtr;

using talmo::testkit::run;
using talmo::testkit::shellQuote;

// cd-info's view of an image: the audio tracks' lengths in whole seconds.
std::vector<long> cdInfoSeconds(const std::string& cue) {
    const std::map<int, long> lsn = cdtest::cdInfo(cue);
    std::vector<long> out;
    for (auto it = lsn.begin(); it != lsn.end() && it->first != 170; ++it) {
        auto next = std::next(it);
        if (next == lsn.end()) break;
        out.push_back((next->second - it->second) / 75);
    }
    return out;
}

using DllFn = HRESULT (*)();
using DllInstallFn = HRESULT (*)(BOOL, LPCWSTR);

// E: a 3-track audio disc, F: a data disc, G: a CD-ROM drive without a medium, H: a 12-track
// disc with a 4-minute first track, P: a removable drive.
class DiscTitle : public ::testing::Test {
  protected:
    std::string folder, audio, data, twelve;
    std::string build = std::getenv("TALMO_BUILD_DIR");

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = build + "/testhome/disctitle-scratch/" + info->name();
        run("rm -rf " + shellQuote(folder) + " && mkdir -p " + shellQuote(folder + "/player"));
        audio = folder + "/audio.cue";
        data = folder + "/data.cue";
        twelve = folder + "/twelve.cue";
        ASSERT_TRUE(cdtest::makeDisc(shellQuote(audio) + " 235 415 599"));
        ASSERT_TRUE(cdtest::makeDisc("--data " + shellQuote(data) + " 300"));
        ASSERT_TRUE(cdtest::makeDisc("--silent " + shellQuote(twelve) +
                                     " 18000 75 150 225 300 375 450 525 600 675 750 825"));

        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", build.c_str(), 1);
        registry::reopenStore();
        setenv("TALMO_DRIVES",
               ("E=" + audio + ":cdrom;F=" + data + ":cdrom;G=" + folder +
                "/none.cue:cdrom;H=" + twelve + ":cdrom;P=" + folder + "/player:removable")
                   .c_str(),
               1);
        fs::refreshDrives();
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", REG_SZ,
                        u"Talmo", 12);
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", REG_SZ,
                        u"Talmo Hub", 20);
        // The installation records the plug-in; the test lets go of it again.
        HMODULE plugin = LoadLibraryW(u"CDRipperPlugin");
        ASSERT_NE(plugin, nullptr);
        auto install = reinterpret_cast<DllInstallFn>(GetProcAddress(plugin, "DllInstall"));
        ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
        FreeLibrary(plugin);

        CoInitialize(nullptr);
        HMODULE module = LoadLibraryW(u"DiscTitleTagger");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<DllFn>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    ComPtr<IDiscTitleTagger6_CE001> create() {
        ComPtr<IDiscTitleTagger6_CE001> tagger;
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"DiscTitleTagger.DiscTitleTagger6_CE001", &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_DiscTitleTagger6_CE001);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IDiscTitleTagger6_CE001, reinterpret_cast<void**>(&tagger)),
                  S_OK);
        return tagger;
    }

    void setModule(const std::u16string& module) {
        std::u16string key = u"Software\\Talmo\\Talmo Hub\\Plugins\\CDRipper\\CDRipperPlugin";
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"Module", REG_SZ, module.c_str(),
                        static_cast<DWORD>((module.size() + 1) * 2));
    }
};

struct Track {
    LONG year, track, time, bitrate, samplerate, channels, filesize, sourcetype, fileMediaType,
        sampleSize, codecType, variableBitRate;
    std::string filePath, title, album, artist, genre, credits, notes, fileVolume;
};

std::string text(ICDDBMusicItem6_CE001* item, HRESULT (ICDDBMusicItem6_CE001::*get)(BSTR*)) {
    BSTR b = nullptr;
    EXPECT_EQ((item->*get)(&b), S_OK);
    EXPECT_NE(b, nullptr) << "an allocated BSTR, even when empty";
    std::string out = toUtf8(com::bstrText(b));
    SysFreeString(b);
    return out;
}
LONG number(ICDDBMusicItem6_CE001* item, HRESULT (ICDDBMusicItem6_CE001::*get)(LONG*)) {
    LONG v = -1;
    EXPECT_EQ((item->*get)(&v), S_OK);
    return v;
}

Track read(ICDDBMusicItem6_CE001* i) {
    using I = ICDDBMusicItem6_CE001;
    return Track{number(i, &I::get_year),          number(i, &I::get_track),
                 number(i, &I::get_time),          number(i, &I::get_bitrate),
                 number(i, &I::get_samplerate),    number(i, &I::get_channels),
                 number(i, &I::get_filesize),      number(i, &I::get_sourcetype),
                 number(i, &I::get_fileMediaType), number(i, &I::get_sampleSize),
                 number(i, &I::get_codecType),     number(i, &I::get_variableBitRate),
                 text(i, &I::get_filePath),        text(i, &I::get_title),
                 text(i, &I::get_album),           text(i, &I::get_artist),
                 text(i, &I::get_genre),           text(i, &I::get_credits),
                 text(i, &I::get_notes),           text(i, &I::get_fileVolume)};
}

// The items of an array as the server hands it out, checking its shape.
std::vector<Track> tracks(const VARIANT& items) {
    std::vector<Track> out;
    EXPECT_EQ(items.vt, VT_ARRAY | VT_VARIANT);
    if (items.vt != (VT_ARRAY | VT_VARIANT)) return out;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(items.parray, &vt);
    EXPECT_EQ(vt, VT_VARIANT) << "the array's type and contents agree";
    EXPECT_EQ(SafeArrayGetDim(items.parray), 1u);
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(items.parray, 1, &lower);
    SafeArrayGetUBound(items.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    for (LONG i = 0; i <= upper; ++i) {
        const VARIANT& v = static_cast<VARIANT*>(items.parray->pvData)[i];
        EXPECT_EQ(v.vt, VT_DISPATCH);
        ComPtr<ICDDBMusicItem6_CE001> item;
        EXPECT_EQ(
            v.pdispVal->QueryInterface(IID_ICDDBMusicItem6_CE001, reinterpret_cast<void**>(&item)),
            S_OK);
        if (item) out.push_back(read(item.get()));
    }
    return out;
}

TEST_F(DiscTitle, RequestReadAndDoneGiveTheTracksAndOneEventPerSink) {
    std::vector<long> seconds = cdInfoSeconds(audio);
    ASSERT_EQ(seconds, (std::vector<long>{3, 5, 7}));
    ComPtr<IDiscTitleTagger6_CE001> tagger = create();
    int doneA = 0, doneB = 0;
    ComPtr<com::DispatchSink> a = com::DispatchSink::create(DIID__IDiscTitleTaggerEvents6_CE001);
    ComPtr<com::DispatchSink> b = com::DispatchSink::create(DIID__IDiscTitleTaggerEvents6_CE001);
    a->on(DISPID_onCDDBInfoDone, [&](com::DispatchArgs& args) {
        EXPECT_EQ(args.count(), 0u);
        ++doneA;
        return S_OK;
    });
    b->on(DISPID_onCDDBInfoDone, [&](com::DispatchArgs&) {
        ++doneB;
        return S_OK;
    });
    ASSERT_EQ(a->advise(tagger.get()), S_OK);
    ASSERT_EQ(b->advise(tagger.get()), S_OK);

    ASSERT_EQ(tagger->setCDDriveLetter('E'), S_OK);
    ASSERT_EQ(tagger->requestCDDBInfo(), S_OK);
    com::Variant items;
    ASSERT_EQ(tagger->readMultipleMetaData(&items), S_OK);
    ASSERT_EQ(tagger->CDDBInfoFetched(), S_OK);
    EXPECT_EQ(doneA, 1);
    EXPECT_EQ(doneB, 1);

    std::vector<Track> t = tracks(items);
    ASSERT_EQ(t.size(), 3u);
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::string n = "0";
        n += std::to_string(i + 1);
        EXPECT_EQ(t[i].title, "Track" + n);
        EXPECT_EQ(t[i].filePath, "E:\\Track" + n + ".cda");
        EXPECT_EQ(t[i].fileVolume, "E:");
        EXPECT_EQ(t[i].track, static_cast<LONG>(i + 1));
        EXPECT_EQ(t[i].time, seconds[i]);
        EXPECT_EQ(t[i].filesize, seconds[i] * 176400);
        EXPECT_EQ(t[i].sourcetype, 3);
        EXPECT_EQ(t[i].fileMediaType, 7);
        for (LONG zero : {t[i].year, t[i].bitrate, t[i].samplerate, t[i].channels, t[i].sampleSize,
                          t[i].codecType, t[i].variableBitRate})
            EXPECT_EQ(zero, 0);
        for (const std::string& empty :
             {t[i].album, t[i].artist, t[i].genre, t[i].credits, t[i].notes})
            EXPECT_EQ(empty, "");
    }
    // The plug-in was unloaded by the read: a second read has nothing to read.
    com::Variant again;
    EXPECT_EQ(tagger->readMultipleMetaData(&again), E_FAIL);
    EXPECT_EQ(again.vt, VT_EMPTY);
    EXPECT_EQ(a->unadvise(), S_OK);
    EXPECT_EQ(tagger->CDDBInfoFetched(), S_OK);
    EXPECT_EQ(doneA, 1);
    EXPECT_EQ(doneB, 2);
    EXPECT_EQ(b->unadvise(), S_OK);
}

TEST_F(DiscTitle, TwelveTracksAndAFourMinuteTrack) {
    ComPtr<IDiscTitleTagger6_CE001> tagger = create();
    ASSERT_EQ(tagger->setCDDriveLetter('H'), S_OK);
    com::Variant items;
    ASSERT_EQ(tagger->readMultipleTrackData(&items), S_OK);
    std::vector<Track> t = tracks(items);
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t[0].time, 240);
    EXPECT_EQ(t[0].filesize, 42336000);
    EXPECT_EQ(t[11].title, "Track12");
    EXPECT_EQ(t[11].filePath, "H:\\Track12.cda");
    std::vector<long> seconds = cdInfoSeconds(twelve);
    ASSERT_EQ(seconds.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(t[i].time, seconds[i]) << i;
}

TEST_F(DiscTitle, TheDriveLetterAndItsAbsence) {
    ComPtr<IDiscTitleTagger6_CE001> tagger = create();
    com::Variant items;
    EXPECT_EQ(tagger->readMultipleTrackData(&items), E_FAIL) << "no drive letter yet";
    EXPECT_EQ(tagger->requestCDDBInfo(), E_FAIL);
    EXPECT_EQ(tagger->writeMultipleMetaData(), E_FAIL);
    EXPECT_EQ(tagger->setCDDriveLetter(97), E_FAIL) << "lower-case a";
    EXPECT_EQ(tagger->setCDDriveLetter('Z' + 1), E_FAIL);
    EXPECT_EQ(tagger->setCDDriveLetter(0), E_FAIL);
    EXPECT_EQ(tagger->setCDDriveLetter(69), S_OK);
    EXPECT_EQ(tagger->writeMultipleMetaData(), S_OK);
    EXPECT_EQ(tagger->readMultipleMetaData(&items), E_FAIL) << "no request came first";
    EXPECT_EQ(items.vt, VT_EMPTY);

    INT reg = -1;
    EXPECT_EQ(tagger->registerCDDB(1, &reg), S_OK);
    EXPECT_EQ(reg, 0);
    EXPECT_EQ(tagger->deleteCDDB(), S_OK);
    EXPECT_EQ(tagger->CDDBInfoFetched(), S_OK) << "no sink connected";
}

TEST_F(DiscTitle, DrivesThePluginRefuses) {
    for (INT letter : {'F', 'G', 'P', 'Q'}) {
        ComPtr<IDiscTitleTagger6_CE001> tagger = create();
        ASSERT_EQ(tagger->setCDDriveLetter(letter), S_OK);
        com::Variant items;
        EXPECT_EQ(tagger->readMultipleTrackData(&items), E_FAIL) << static_cast<char>(letter);
        EXPECT_EQ(items.vt, VT_EMPTY);
        EXPECT_EQ(tagger->requestCDDBInfo(), E_FAIL) << static_cast<char>(letter);
        EXPECT_EQ(tagger->writeMultipleMetaData(), E_FAIL) << static_cast<char>(letter);
    }
}

// Loading the plug-in again releases the earlier object and library: after the requests and the
// read nothing of the plug-in stays loaded (and no object leaks).
TEST_F(DiscTitle, RepeatedRequestsLeaveNothingLoaded) {
    {
        ComPtr<IDiscTitleTagger6_CE001> tagger = create();
        ASSERT_EQ(tagger->setCDDriveLetter('E'), S_OK);
        ASSERT_EQ(tagger->requestCDDBInfo(), S_OK);
        ASSERT_EQ(tagger->requestCDDBInfo(), S_OK);
        EXPECT_NE(GetModuleHandleW(u"CDRipperPlugin"), nullptr);
        com::Variant items;
        ASSERT_EQ(tagger->readMultipleMetaData(&items), S_OK);
        EXPECT_EQ(tracks(items).size(), 3u);
        EXPECT_EQ(GetModuleHandleW(u"CDRipperPlugin"), nullptr);
        // A request that is never read: releasing the server unloads the plug-in.
        ASSERT_EQ(tagger->requestCDDBInfo(), S_OK);
        EXPECT_NE(GetModuleHandleW(u"CDRipperPlugin"), nullptr);
    }
    EXPECT_EQ(GetModuleHandleW(u"CDRipperPlugin"), nullptr);
}

TEST_F(DiscTitle, ThePluginComesOnlyFromTheRegistryAndTheInstallation) {
    ComPtr<IDiscTitleTagger6_CE001> tagger = create();
    ASSERT_EQ(tagger->setCDDriveLetter('E'), S_OK);
    com::Variant items;
    // A copy of the plug-in outside the installation is not loaded.
    std::string outside = run("mktemp -d /tmp/talmo-outside-XXXXXX | tr -d '\\n'");
    run("cp " + shellQuote(build + "/lib/CDRipperPlugin.so") + " " + shellQuote(outside + "/"));
    setModule(u"C:" + toUtf16(outside) + u"/CDRipperPlugin.so");
    EXPECT_EQ(tagger->readMultipleTrackData(&items), E_FAIL);
    EXPECT_EQ(tagger->requestCDDBInfo(), E_FAIL);
    run("rm -rf " + shellQuote(outside));
    // A library of the installation without the exports.
    setModule(u"RiffTagger.so");
    EXPECT_EQ(tagger->readMultipleTrackData(&items), E_FAIL);
    // A module that does not exist.
    setModule(u"NoSuchPlugin.so");
    EXPECT_EQ(tagger->readMultipleTrackData(&items), E_FAIL);
    // No current plug-in.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Plugins\\CDRipper", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    RegDeleteValueW(key, u"Current");
    RegCloseKey(key);
    EXPECT_EQ(tagger->readMultipleTrackData(&items), E_FAIL);
    EXPECT_EQ(items.vt, VT_EMPTY);
    // Back to the installed plug-in by its bare name.
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\Plugins\\CDRipper", u"Current",
                    REG_SZ, u"CDRipperPlugin", 30);
    setModule(u"CDRipperPlugin");
    EXPECT_EQ(tagger->readMultipleTrackData(&items), S_OK);
}

TEST_F(DiscTitle, ItemsThroughTheirInterfaceAndIDispatch) {
    ComPtr<ICDDBMusicItem6_CE001> item;
    ASSERT_EQ(CoCreateInstance(CLSID_CDDBMusicItem6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICDDBMusicItem6_CE001, reinterpret_cast<void**>(&item)),
              S_OK);
    Track fresh = read(item.get());
    EXPECT_EQ(fresh.title, "");
    EXPECT_EQ(fresh.time, 0);
    EXPECT_EQ(item->put_title(const_cast<BSTR>(u"Changed")), S_OK);
    EXPECT_EQ(item->put_time(99), S_OK);
    EXPECT_EQ(item->put_artist(nullptr), S_OK);
    EXPECT_EQ(item->get_title(nullptr), E_POINTER);
    EXPECT_EQ(read(item.get()).title, "Changed");
    EXPECT_EQ(read(item.get()).time, 99);

    // DISPID 14 is the title, 3 the time.
    com::Variant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(item->Invoke(14, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(toUtf8(com::bstrText(result.bstrVal)), "Changed");
    com::Variant value(LONG{240});
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&value, &named, 1, 1};
    ASSERT_EQ(item->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(read(item.get()).time, 240);

    // The server answers its interfaces, and its methods by DISPID.
    ComPtr<IDiscTitleTagger6_CE001> tagger = create();
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(tagger->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)),
              S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDiscTitleTagger6_CE001), S_OK);
    com::Variant letter(LONG{'E'});
    DISPPARAMS one{&letter, nullptr, 1, 0};
    EXPECT_EQ(tagger->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
              S_OK);
    com::Variant items;
    ASSERT_EQ(tagger->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &none, &items, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(tracks(items).size(), 3u);
}

}  // namespace
}  // namespace talmo::tags
