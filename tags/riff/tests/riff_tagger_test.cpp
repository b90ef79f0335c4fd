// The RiffTagger module through COM: WAV files made by ffmpeg and Python, judged by ffprobe and a
// small chunk reader of Python's; registration and lookup; damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common/registry_utils.h"
#include "fixtures.h"
#include "music_item.h"
#include "server_fixture.h"
#include "win/com.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::tags {
namespace {

using com::ComPtr;
using test::windowsPath;

std::string peer(const std::string& arguments) {
    return test::runPeer("tags/riff/tests/wav_peer.py", arguments);
}

// A WAV fixture shared by the test processes.
std::string wav(const std::string& codec, int channels, int rate, const std::string& seconds) {
    return test::sharedFile("wav-fixtures",
                            codec + "-" + std::to_string(channels) + "ch-" + std::to_string(rate) +
                                "-" + seconds + "s.wav",
                            [&](const std::string& path) {
                                peer("make " + test::shellQuote(path) + " " + codec + " " +
                                     std::to_string(channels) + " " + std::to_string(rate) + " " +
                                     seconds);
                            });
}

struct Probe {
    unsigned long rate = 0, channels = 0, bits = 0;
    double duration = 0;
};
Probe ffprobe(const std::string& path) {
    Probe p;
    std::string text = peer("probe " + test::shellQuote(path));
    std::sscanf(text.c_str(), "%lu %lu %lu %lf", &p.rate, &p.channels, &p.bits, &p.duration);
    return p;
}

using DllInstallFn = HRESULT (*)(BOOL, LPCWSTR);

class RiffTaggerModule : public test::ServerModuleTest {
  protected:
    void SetUp() override { loadServer("riff-", u"RiffTagger"); }

    ComPtr<IPCRiffTagger6_CE001> create() {
        ComPtr<IPCRiffTagger6_CE001> server;
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"RiffTagger.PCRiffTagger6_CE001", &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPCRiffTagger6_CE001,
                                   reinterpret_cast<void**>(&server)),
                  S_OK);
        return server;
    }
    HRESULT read(const std::string& native, VARIANT& item) {
        std::u16string path = windowsPath(native);
        return create()->readMetaData(const_cast<BSTR>(path.c_str()), &item);
    }
};

using test::at;
using test::i4;
using test::text;
using test::ui4;

// Every fixture: rate, channels, bits per sample and whole seconds as ffprobe sees them, the data
// size as Python's chunk reader finds it.
TEST_F(RiffTaggerModule, FormatsAgreeWithFfprobe) {
    struct Case {
        const char* codec;
        int channels, rate;
        const char* seconds;
    } cases[] = {
        {"pcm_u8", 1, 22050, "3.5"},        {"pcm_u8", 2, 11025, "2.7"},
        {"pcm_s16le", 1, 44100, "3.5"},     {"pcm_s16le", 2, 22050, "2.25"},
        {"pcm_s24le", 2, 44100, "1.5"},     {"pcm_s24le", 1, 22050, "2.5"},
        {"adpcm_ms", 2, 22050, "3.5"},      {"adpcm_ms", 1, 44100, "2.5"},
        {"adpcm_ima_wav", 1, 22050, "3.5"}, {"adpcm_ima_wav", 2, 44100, "1.75"},
        {"libmp3lame", 2, 22050, "3.5"},    {"libmp3lame", 1, 44100, "2.5"},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.codec) + " " + std::to_string(c.channels) + "ch " +
                           std::to_string(c.rate) + " " + c.seconds + "s";
        std::string file = wav(c.codec, c.channels, c.rate, c.seconds);
        Probe p = ffprobe(file);
        com::Variant item;
        ASSERT_EQ(read(file, item), S_OK) << what;
        using namespace MusicItem;
        EXPECT_EQ(ui4(item, samplerate), p.rate) << what;
        EXPECT_EQ(ui4(item, channels), p.channels) << what;
        EXPECT_EQ(ui4(item, sampleSize), p.bits) << what;
        EXPECT_EQ(ui4(item, duration), static_cast<ULONG>(std::floor(p.duration))) << what;
        EXPECT_EQ(ui4(item, fileSize), std::stoul(peer("datasize " + test::shellQuote(file))))
            << what;
    }
}

TEST_F(RiffTaggerModule, TheCanonicalTenSecondFile) {
    std::string file = folder + "/ten.wav";
    peer("canonical " + test::shellQuote(file) + " 2 44100 16 10");
    com::Variant item;
    ASSERT_EQ(read(file, item), S_OK);
    ASSERT_EQ(item.vt, VT_ARRAY | VT_VARIANT);
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(item.parray, 1, &lower);
    SafeArrayGetUBound(item.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    ASSERT_EQ(upper, 25);
    using namespace MusicItem;
    EXPECT_EQ(ui4(item, bitrate), 0u);
    EXPECT_EQ(ui4(item, samplerate), 44100u);
    EXPECT_EQ(ui4(item, channels), 2u);
    EXPECT_EQ(ui4(item, duration), 10u);
    EXPECT_EQ(ui4(item, fileSize), 1764000u);
    EXPECT_EQ(test::readFile(file).size() - 44, 1764000u);
    EXPECT_EQ(text(item, fileVolume), "C:");
    for (LONG t : {artist, album, genre, title, comments, credits, notes, du2, prid})
        EXPECT_EQ(text(item, t), "") << t;
    EXPECT_EQ(ui4(item, year), 0u);
    EXPECT_EQ(text(item, filePath), toUtf8(windowsPath(file)));
    EXPECT_EQ(ui4(item, reserved15), 0u);
    EXPECT_EQ(ui4(item, variableBitRate), 0u);
    EXPECT_EQ(ui4(item, sampleSize), 16u);
    EXPECT_EQ(text(item, drm), "FALSE");
    EXPECT_EQ(ui4(item, track), 0u);
    EXPECT_EQ(i4(item, contentSourceFlag), 0);
    EXPECT_EQ(i4(item, protectedValue), 0);
    EXPECT_EQ(i4(item, du1), 0);
    EXPECT_EQ(i4(item, coid), 0);
}

// Without its fact chunk a compressed file's duration still comes out right.
TEST_F(RiffTaggerModule, CompressedFilesWithoutAFactChunk) {
    for (const char* codec : {"adpcm_ms", "adpcm_ima_wav"}) {
        std::string original = wav(codec, 2, 22050, "3.5");
        std::string stripped = folder + "/" + codec + ".wav";
        peer("strip-fact " + test::shellQuote(original) + " " + test::shellQuote(stripped));
        com::Variant item;
        ASSERT_EQ(read(stripped, item), S_OK) << codec;
        EXPECT_EQ(ui4(item, MusicItem::duration),
                  static_cast<ULONG>(std::floor(ffprobe(original).duration)))
            << codec;
    }
}

TEST_F(RiffTaggerModule, DamagedAndMissingFilesFailCleanly) {
    std::string good = wav("pcm_s16le", 2, 22050, "2.25");
    std::vector<std::uint8_t> bytes = test::readFile(good);
    std::string damaged = folder + "/damaged.wav";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"truncated in the data", {bytes.begin(), bytes.end() - 1000}},
        {"truncated in the header", {bytes.begin(), bytes.begin() + 30}},
        {"only the RIFF header", {bytes.begin(), bytes.begin() + 12}},
        {"text", {'n', 'o', 't', ' ', 'w', 'a', 'v', 'e'}},
    };
    for (const Case& c : cases) {
        test::writeFile(damaged, c.data);
        VARIANT item;
        item.vt = VT_I4;
        item.lVal = 77;
        EXPECT_EQ(read(damaged, item), E_FAIL) << c.what;
        EXPECT_EQ(item.vt, VT_I4) << c.what;
        EXPECT_EQ(item.lVal, 77) << c.what;
    }
    VARIANT item;
    item.vt = VT_EMPTY;
    EXPECT_EQ(read(folder + "/none.wav", item), E_FAIL);
    EXPECT_EQ(item.vt, VT_EMPTY);
    EXPECT_EQ(create()->readMetaData(const_cast<BSTR>(u"C:\\x.wav"), nullptr), E_POINTER);
}

TEST_F(RiffTaggerModule, WritingIsNotImplementedAndLeavesTheItemAlone) {
    std::string file = wav("pcm_s16le", 1, 44100, "3.5");
    std::u16string path = windowsPath(file);
    ComPtr<IPCRiffTagger6_CE001> server = create();
    com::Variant item;
    ASSERT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), S_OK);
    EXPECT_EQ(server->writeMetaData(const_cast<BSTR>(path.c_str()), item), E_NOTIMPL);
    // Still the caller's, whole: it is read and then freed by the caller.
    EXPECT_EQ(ui4(item, MusicItem::samplerate), 44100u);
    VARIANT other;
    other.vt = VT_I4;
    other.lVal = 1;
    EXPECT_EQ(server->writeMetaData(nullptr, other), E_NOTIMPL);
}

TEST_F(RiffTaggerModule, RegistrationLookupAndInterfaces) {
    auto install = reinterpret_cast<DllInstallFn>(GetProcAddress(module, "DllInstall"));
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install(TRUE, u"XY"), E_FAIL);
    ASSERT_EQ(install(TRUE, u"Talmo;Talmo Hub"), S_OK);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"company", REG_SZ, u"Talmo",
                    12);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", u"product", REG_SZ,
                    u"Talmo Hub", 20);
    std::string upper = folder + "/SONG.Wav";
    test::copyFile(wav("pcm_s16le", 1, 44100, "3.5"), upper);
    ComPtr<IMetaDataRW6_CE001> server;
    ASSERT_EQ(createTagServer(windowsPath(upper), server), S_OK);
    std::u16string path = windowsPath(upper);
    com::Variant item;
    ASSERT_EQ(server->readMetaData(const_cast<BSTR>(path.c_str()), &item), S_OK);
    EXPECT_EQ(ui4(item, MusicItem::samplerate), 44100u);

    ComPtr<IPCRiffTagger6_CE001> tagger = create();
    void* p = nullptr;
    EXPECT_EQ(tagger->QueryInterface(IID_IMetaDataRW6_CE001, &p), E_NOINTERFACE);
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(tagger->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)),
              S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPCRiffTagger6_CE001), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(
        tagger->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
        S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID__IPCRiffTaggerEvents6_CE001,
                                             reinterpret_cast<IConnectionPoint**>(&point)),
              S_OK);
    ASSERT_EQ(install(FALSE, u"Talmo;Talmo Hub"), S_OK);
}

}  // namespace
}  // namespace talmo::tags
