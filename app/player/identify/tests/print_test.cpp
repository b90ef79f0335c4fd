// The fingerprint builder, fed by AudioPrint's harness, against fpcalc on the same files.
#include <gtest/gtest.h>

#include <chromaprint.h>

#include <bit>
#include <sstream>
#include <vector>

#include "harness.h"
#include "loopback_server.h"
#include "print_builder.h"
#include "song_service.h"
#include "win/comutil.h"
#include "win/registry.h"
#include "zip_test_support.h"

namespace talmo::identify {
namespace {

using com::ComPtr;
using ziptest::quote;
using ziptest::run;

// Gives the rest of the line after the first "name=" in fpcalc's output: from
// "DURATION=125\nFINGERPRINT=AQ", DURATION gives "125". A value on a last line without a newline
// still works, because the huge count left by npos is cut by substr to what is there. A missing
// name gives an empty string.
std::string field(const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name + "=");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Starts out as a failure, and text and seconds keep their empty values unless hr succeeded, so a
// test has to look at hr first.
struct Print {
    HRESULT hr = E_FAIL;
    std::string text;
    long seconds = 0;
};

// Has the builder fingerprint one file and unpacks the result object. The checks here are EXPECT,
// since gtest's ASSERT macros need a function that returns void.
Print ours(IFingerprintBuilder* builder, const std::string& path) {
    Print p;
    ComPtr<IUnknown> result;
    // The program's own wait (1,000 polls of 10 ms) is a bound on a busy machine, not what these
    // judge: the prints are compared, so the wait here lasts as long as the decoding does.
    p.hr = fingerprint::getFingerprint(ziptest::windows(path).c_str(), builder, result.put(),
                                       nullptr, 1000000, 10);
    if (FAILED(p.hr)) return p;
    ComPtr<IFingerprintData> data;
    EXPECT_EQ(result->QueryInterface(com::uuidof<IFingerprintData>(), data.putVoid()), S_OK);
    BSTR text = nullptr;
    EXPECT_EQ(data->GetText(&text), S_OK);
    // Stops at a null string or its terminating zero. Cutting each unit down to one char loses
    // nothing, as the fingerprint text is plain ASCII.
    for (const char16_t* c = text; c && *c; ++c)
        p.text += static_cast<char>(*c);
    // The caller owns the BSTR that GetText hands out, so it is freed once its characters are
    // copied.
    SysFreeString(text);
    LONG seconds = 0;
    EXPECT_EQ(data->GetSeconds(&seconds), S_OK);
    p.seconds = seconds;
    return p;
}

// Unpacks a fingerprint's text into its 32-bit words, so that two prints can be compared bit by
// bit. The closing 1 tells Chromaprint that the text is base64. A text it can't decode gives an
// empty vector, which the caller has to rule out.
std::vector<std::uint32_t> decode(const std::string& text) {
    std::uint32_t* raw = nullptr;
    int size = 0, algorithm = 0;
    if (!chromaprint_decode_fingerprint(text.data(), static_cast<int>(text.size()), &raw, &size,
                                        &algorithm, 1))
        return {};
    // The words are copied out first because raw belongs to Chromaprint's allocator and is gone
    // after the dealloc.
    std::vector<std::uint32_t> out(raw, raw + size);
    chromaprint_dealloc(raw);
    return out;
}

// Reads the comma-separated list of fpcalc -raw. Words of 2^31 and more don't fit an int, hence
// stoll and then the cast: 4294967295 becomes 0xFFFFFFFF, as would -1. An empty list gives an
// empty vector.
std::vector<std::uint32_t> parseRaw(const std::string& list) {
    std::vector<std::uint32_t> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(static_cast<std::uint32_t>(std::stoll(item)));
    return out;
}

// Source and path are quoted for the shell, while codec goes in bare because it holds several
// options. A failed ASSERT leaves this function but not the test that called it.
void make(const std::string& path, const std::string& source, const std::string& codec) {
    int status = 0;
    run("ffmpeg -v error -y -f lavfi -i " + quote(source) + " " + codec + " " + quote(path),
        &status);
    ASSERT_EQ(status, 0) << path;
}

// Two tones, one gliding and one stepping up 90 Hz each half second from 700 to 1240 Hz before it
// wraps: at t=3.2 floor(6.4) is 6, giving 1240, and at t=3.5 it is back at 700. The comma in mod
// is escaped because a bare one would end the filter. No length is set, so callers append one such
// as ":d=130".
const char* kMusic =
    "aevalsrc=0.4*sin(2*PI*(300+150*sin(t*1.3))*t)+0.3*sin(2*PI*(700+"
    "mod(floor(t*2)\\,7)*90)*t):s=44100";

// Chromaprint works on 11025 Hz mono internally, so samples already in that form leave no room for
// rounding and the texts must be equal to the letter.
TEST(FingerprintBuilder, EqualsFpcalcOnPlainMonoWaves) {
    const std::string folder = ziptest::scratch("print-wav");
    ComPtr<IFingerprintBuilder> builder;
    ASSERT_EQ(createFingerprintBuilder(builder.put()), S_OK);
    // Two files through one builder: each gets its own fingerprint.
    for (int seed : {7, 11}) {
        const std::string wav = folder + "/n" + std::to_string(seed) + ".wav";
        // Seed and low-pass both change with the file: 400 * 7 cuts at 2800 Hz and 400 * 11 at
        // 4400 Hz. Anything kept from the first file would spoil the second print.
        make(wav, "anoisesrc=seed=" + std::to_string(seed) + ":color=pink:duration=125",
             "-ar 11025 -ac 1 -c:a pcm_s16le -af " +
                 quote("volume=0.5,lowpass=f=" + std::to_string(400 * seed)));
        const std::string peer = run("fpcalc -length 120 " + quote(wav));
        const Print p = ours(builder.get(), wav);
        ASSERT_EQ(p.hr, S_OK) << wav;
        EXPECT_EQ(p.text, field(peer, "FINGERPRINT")) << wav;
        // The builder reports the 120 seconds it listened to, fpcalc the length of the whole file.
        // The two numbers are meant to differ.
        EXPECT_EQ(p.seconds, 120);
        EXPECT_EQ(field(peer, "DURATION"), "125");
    }
}

// Lossy decoders and resamplers may round differently, so the words are compared by the share of
// differing bits instead of as text.
TEST(FingerprintBuilder, CompressedFilesDifferFromFpcalcInFewBits) {
    const std::string folder = ziptest::scratch("print-coded");
    ComPtr<IFingerprintBuilder> builder;
    ASSERT_EQ(createFingerprintBuilder(builder.put()), S_OK);
    const char* rows[][2] = {{"a.mp3", "-ac 2 -c:a libmp3lame -b:a 128k"},
                             {"a.wma", "-ac 2 -c:a wmav2 -b:a 128k"}};
    for (const auto& row : rows) {
        const std::string path = folder + "/" + row[0];
        make(path, std::string(kMusic) + ":d=130", row[1]);
        const Print p = ours(builder.get(), path);
        ASSERT_EQ(p.hr, S_OK) << row[0];
        EXPECT_EQ(p.seconds, 120) << row[0];
        const auto mine = decode(p.text);
        const auto theirs =
            parseRaw(field(run("fpcalc -raw -length 120 " + quote(path)), "FINGERPRINT"));
        // Both checks must stop the case: with an empty print n would be 0 and the share below a
        // division by zero.
        ASSERT_FALSE(mine.empty()) << row[0];
        ASSERT_FALSE(theirs.empty()) << row[0];
        const std::size_t n = std::min(mine.size(), theirs.size());
        // One print may run up to two words longer than the other; the bits are compared over the
        // common length.
        EXPECT_LE(std::max(mine.size(), theirs.size()) - n, 2u) << row[0];
        std::size_t differing = 0;
        for (std::size_t i = 0; i < n; ++i)
            differing += static_cast<std::size_t>(std::popcount(mine[i] ^ theirs[i]));
        // Each word has 32 bits, so with n = 900 there are 28800 bits and fewer than 2880 may
        // differ.
        EXPECT_LT(static_cast<double>(differing) / (32.0 * n), 0.10) << row[0];
    }
}

TEST(FingerprintBuilder, FormatsAndTheEndOfTheWindow) {
    ComPtr<IFingerprintBuilder> builder;
    ASSERT_EQ(createFingerprintBuilder(builder.put()), S_OK);
    ComPtr<IUnknown> result;
    // No format has been set and no samples added yet, so there is no result to hand out.
    EXPECT_TRUE(FAILED(builder->GetResult(result.put())));
    EXPECT_EQ(builder->SetFormat(44100, 8, 2), E_INVALIDARG);
    EXPECT_EQ(builder->SetFormat(0, 16, 2), E_INVALIDARG);
    EXPECT_EQ(builder->SetFormat(44100, 16, 0), E_INVALIDARG);
    EXPECT_EQ(builder->AddSamples("\0\0\0\0", 4), 0);  // refused format: nothing is taken

    // One second short of the window, then the last second and more in one block.
    ASSERT_EQ(builder->SetFormat(8000, 16, 2), S_OK);
    // One second of sound: 8000 frames of two channels make 16000 samples, or 32000 bytes.
    std::vector<std::int16_t> block(8000 * 2);
    // Spreads the samples over -10000 to 9999. The subtraction wraps in size_t for remainders
    // under 10000, and the cast to 16 bits brings the negative value back: i = 0 gives -10000 and
    // i = 1 gives 7919 - 10000 = -2081.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    const auto bytes = static_cast<std::int32_t>(block.size() * 2);
    // AddSamples answers 0 while the window still has room and 1 once it is full.
    for (int s = 0; s < kFingerprintSeconds - 1; ++s)
        ASSERT_EQ(builder->AddSamples(block.data(), bytes), 0) << s;
    std::vector<std::int16_t> longer(block);
    longer.insert(longer.end(), block.begin(), block.end());
    // Two seconds are offered where one is missing, so the window fills in the middle of the
    // block. The length reported later must still be the window's, not that of the sound offered.
    EXPECT_EQ(builder->AddSamples(longer.data(), bytes * 2), 1);
    EXPECT_EQ(builder->AddSamples(block.data(), bytes), 1);
    ASSERT_EQ(builder->GetResult(result.put()), S_OK);
    ComPtr<IFingerprintData> data;
    ASSERT_EQ(result->QueryInterface(com::uuidof<IFingerprintData>(), data.putVoid()), S_OK);
    LONG seconds = 0;
    EXPECT_EQ(data->GetSeconds(&seconds), S_OK);
    EXPECT_EQ(seconds, kFingerprintSeconds);
    // The result was taken: a second one needs a new start.
    EXPECT_TRUE(FAILED(builder->GetResult(result.put())));
}

// 60 seconds of sound can't fill the 120-second window, and a partly filled one counts as a
// failure, not as a shorter print.
TEST(FingerprintBuilder, AShortFileEndsBeforeTheWindow) {
    const std::string folder = ziptest::scratch("print-short");
    const std::string wav = folder + "/short.wav";
    make(wav, std::string(kMusic) + ":d=60", "-c:a pcm_s16le");
    ComPtr<IFingerprintBuilder> builder;
    ASSERT_EQ(createFingerprintBuilder(builder.put()), S_OK);
    EXPECT_EQ(ours(builder.get(), wav).hr, E_FAIL);
}

// The wave-form request carries what fpcalc makes of the file: fingerprint and duration, for the
// look-up with the path and for the one after it on the same fingerprint without a path.
TEST(FingerprintBuilder, TheRequestCarriesFpcalcsFingerprintAndDuration) {
    const std::string folder = ziptest::scratch("print-request");
    // The variable has to be set before the store is reopened, so that the service works on this
    // case's own registry file.
    setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
    registry::reopenStore();
    CoInitialize(nullptr);
    httptest::LoopbackServer server(folder + "/server");
    server.setRoutes({{"/v2/lookup", "<response><status>ok</status><results/></response>"}});
    SongSettings settings;
    settings.waveHost = settings.textHost = server.host();
    settings.waveKey = "key";
    settings.waveGapMs = settings.textGapMs = 0;
    SongService service(settings);

    const std::string wav = folder + "/n.wav", shortWav = folder + "/short.wav";
    make(wav, "anoisesrc=seed=3:color=pink:duration=125", "-ar 11025 -ac 1 -c:a pcm_s16le");
    make(shortWav, std::string(kMusic) + ":d=60", "-c:a pcm_s16le");
    const std::string peer = run("fpcalc -length 120 " + quote(wav));
    ComPtr<IFingerprintBuilder> builder;
    ASSERT_EQ(createFingerprintBuilder(builder.put()), S_OK);
    const Print p = ours(builder.get(), wav);
    ASSERT_EQ(p.hr, S_OK);
    const std::u16string path = ziptest::windows(wav);
    const SongHints hints{u"", u"Singer", u"Song"};
    std::vector<SongCandidate> found;
    LONG status = 0;
    // The look-up with the path must send 125, the file's length, although p.seconds is 120. The
    // second call passes no path, so the service has to know the length again from the fingerprint
    // alone.
    ASSERT_EQ(findSong(service, 3, p.text, service.durationFor(p.text, p.seconds, &path), &hints,
                       found, status),
              S_OK);
    ASSERT_EQ(findSong(service, 1, p.text, service.durationFor(p.text, p.seconds, nullptr), nullptr,
                       found, status),
              S_OK);
    EXPECT_EQ(status, kSongNone);
    // The fingerprint's alphabet needs no escaping: the form holds it as fpcalc prints it.
    const std::string expected = "client=key&format=xml&meta=recordings+releases+tracks&duration=" +
                                 field(peer, "DURATION") +
                                 "&fingerprint=" + field(peer, "FINGERPRINT");
    // Comparing the whole list also proves that two posts were made, and that the second carried
    // the same duration as the first.
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{expected, expected}));
    // The path serves to find the duration and must not show up in what is requested.
    for (const std::string& line : server.requests())
        EXPECT_EQ(line.find("n.wav"), std::string::npos);

    // A file shorter than the builder's window gives no fingerprint, so nothing is asked.
    EXPECT_EQ(ours(builder.get(), shortWav).hr, E_FAIL);
    EXPECT_EQ(server.requests().size(), 2u);
    CoUninitialize();
}

}  // namespace
}  // namespace talmo::identify
