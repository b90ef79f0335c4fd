// The reader's format query and the decoder query of the conversion streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "peer.h"
#include "win/comutil.h"
#include "win/msacm.h"
#include "win/wmsdk.h"

namespace talmo::asf {
namespace {

using com::ComPtr;

// Records the status notifications and the threads they arrive on.
class Callback final : public IWMReaderCallback {
  public:
    // The three ids share one pointer because the callback interfaces form a single chain of
    // inheritance from IUnknown. As COM asks, a successful query hands out a counted reference and
    // a refused one leaves a null pointer behind.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMStatusCallback) ||
            IsEqualGUID(riid, IID_IWMReaderCallback)) {
            *ppv = static_cast<IWMReaderCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts down and never deletes, since the object belongs to the test's scope. It must
    // therefore outlive the reader that holds it.
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*,
                     void* context) override {
        // Statuses come in both on the reader's thread and on the thread that calls Close(), so
        // the list is guarded by the same mutex that waitFor() sleeps on.
        std::lock_guard lock(mutex);
        statuses.push_back({status, hr, context, std::this_thread::get_id()});
        changed.notify_all();
        return S_OK;
    }
    HRESULT OnSample(DWORD, QWORD, QWORD, DWORD, INSSBuffer*, void*) override { return S_OK; }

    struct Status {
        WMT_STATUS status;
        HRESULT hr;
        void* context;
        std::thread::id thread;
    };
    // The first status of that kind (waits up to 30 s).
    std::optional<Status> waitFor(WMT_STATUS status) {
        // The predicate runs before the first sleep and scans the whole list, so a status that
        // arrived before this call is still found. After 30 s without one the result is empty,
        // which the callers turn into a test failure instead of a hang.
        std::unique_lock lock(mutex);
        std::optional<Status> found;
        changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const Status& s : statuses)
                if (s.status == status) found = s;
            return found.has_value();
        });
        return found;
    }

    // Starts at 0, not 1: the test's own hold on the object is not counted, so 0 after the reader
    // has gone means that it returned each reference it took.
    std::atomic<ULONG> refs{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> statuses;
};

// Reads the format by the query's two steps: a null buffer yields the size needed, then a large
// enough buffer receives the media type. Checks with EXPECT because ASSERT cannot be used in a
// function that returns a value.
WAVEFORMATEX outputFormat(IWMReader* reader, DWORD output) {
    ComPtr<IWMOutputMediaProps> props;
    EXPECT_EQ(reader->GetOutputProps(output, &props), S_OK);
    WAVEFORMATEX format{};
    // Without the properties a zeroed format goes back, so the caller's comparisons fail and no
    // null pointer is followed.
    if (!props) return format;
    DWORD size = 0;
    EXPECT_EQ(props->GetMediaType(nullptr, &size), S_OK);
    std::vector<BYTE> buffer(1024);
    // Eight bytes cannot hold even the fixed part of the media type, so this call must be refused.
    // The length is given afresh below, because the argument is both input and output.
    DWORD small = 8;
    EXPECT_EQ(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &small),
              ASF_E_BUFFERTOOSMALL);
    DWORD length = static_cast<DWORD>(buffer.size());
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
    EXPECT_EQ(props->GetMediaType(type, &length), S_OK);
    // Of the 1024 bytes offered, the call must report just those used, the same number that the
    // size query gave.
    EXPECT_EQ(length, size);
    EXPECT_EQ(type->majortype, WMMEDIATYPE_Audio);
    EXPECT_EQ(type->subtype, WMMEDIASUBTYPE_PCM);
    EXPECT_EQ(type->formattype, WMFORMAT_WaveFormatEx);
    EXPECT_EQ(type->cbFormat, sizeof(WAVEFORMATEX));
    // pbFormat points at the format block, which is copied out so that the result does not depend
    // on the local buffer.
    std::memcpy(&format, type->pbFormat, sizeof format);
    return format;
}

TEST(Reader, OpensOnItsOwnThreadAndDescribesTheDecodedOutput) {
    struct Case {
        const char* seconds;
        int channels, rate;
        const char* bitrate;
    } cases[] = {{"2", 2, 44100, "128k"}, {"2", 1, 22050, "32k"}, {"1.5", 2, 32000, "64k"}};
    for (const Case& c : cases) {
        std::string file = test::wmaFixture(c.seconds, c.channels, c.rate, c.bitrate);
        // mutagen reads the file independently, so the reader is compared with what the file says
        // and not with the parameters it was made from.
        test::Info probe = test::mutagenInfo(file);
        // Declared outside the inner block so that the reader is destroyed first; only then does
        // the reference count below show whether anything was kept.
        Callback callback;
        {
            ComPtr<IWMReader> reader;
            ASSERT_EQ(WMCreateReader(nullptr, 0, &reader), S_OK);
            // Only the address matters: it is a token that must come back unchanged with the
            // status.
            int context = 0;
            ASSERT_EQ(reader->Open(test::windowsPath(file).c_str(), &callback, &context), S_OK);
            auto opened = callback.waitFor(WMT_OPENED);
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->hr, S_OK);
            EXPECT_EQ(opened->context, &context);
            EXPECT_NE(opened->thread, std::this_thread::get_id());
            DWORD outputs = 0;
            ASSERT_EQ(reader->GetOutputCount(&outputs), S_OK);
            ASSERT_EQ(outputs, 1u);
            WAVEFORMATEX format = outputFormat(reader.get(), 0);
            // The unary plus gives gtest, which takes its arguments by reference, a temporary in
            // place of the struct's own field. It also promotes 16-bit fields to int.
            EXPECT_EQ(+format.wFormatTag, WAVE_FORMAT_PCM);
            EXPECT_EQ(+format.nSamplesPerSec, static_cast<DWORD>(probe.sampleRate));
            EXPECT_EQ(+format.nChannels, probe.channels);
            EXPECT_EQ(+format.wBitsPerSample, 16);
            // Two bytes per 16-bit sample for each channel: 2 for mono, 4 for stereo.
            EXPECT_EQ(+format.nBlockAlign, probe.channels * 2);
            // Output 1 is out of range too, as the file has only output 0, so this also fixes the
            // order of the checks: the null pointer is reported before the index.
            EXPECT_EQ(reader->GetOutputProps(1, nullptr), E_POINTER);
            ComPtr<IWMOutputMediaProps> none;
            EXPECT_EQ(reader->GetOutputProps(1, &none), E_INVALIDARG);
            // A reader that is already open refuses another Open() directly, by its return value.
            EXPECT_EQ(reader->Open(test::windowsPath(file).c_str(), &callback, nullptr),
                      E_UNEXPECTED);
            EXPECT_EQ(reader->Close(), S_OK);
            auto closed = callback.waitFor(WMT_CLOSED);
            ASSERT_TRUE(closed);
            // Unlike the open status, this one arrives on the caller's own thread, so it was
            // delivered while Close() was running.
            EXPECT_EQ(closed->thread, std::this_thread::get_id());
            EXPECT_EQ(reader->GetOutputCount(&outputs), E_UNEXPECTED);
        }
        EXPECT_EQ(callback.refs, 0u) << "the reader let go of its callback";
    }
}

// Open() itself returns S_OK for a path that cannot be read, and the error comes later in the
// WMT_OPENED status. The four paths are a missing file, nine bytes of text, a pipe and a folder.
TEST(Reader, FailuresArriveAsTheOpenStatus) {
    std::string folder = test::scratch();
    std::string text = folder + "/notes.wma";
    test::writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    std::string pipe = folder + "/pipe.wma";  // opening it would wait for a writer
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {folder + "/missing.wma", text, pipe, folder}) {
        Callback callback;
        ComPtr<IWMReader> reader;
        ASSERT_EQ(WMCreateReader(nullptr, 0, &reader), S_OK);
        ASSERT_EQ(reader->Open(test::windowsPath(path).c_str(), &callback, nullptr), S_OK);
        auto opened = callback.waitFor(WMT_OPENED);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(FAILED(opened->hr)) << path;
        DWORD outputs = 0;
        EXPECT_EQ(reader->GetOutputCount(&outputs), E_UNEXPECTED);
        // A failed open still has to be closed and accepts it, whereas the reader further down
        // that never got as far as opening answers Close() with E_UNEXPECTED.
        EXPECT_EQ(reader->Close(), S_OK);
    }
    ComPtr<IWMReader> reader;
    ASSERT_EQ(WMCreateReader(nullptr, 0, &reader), S_OK);
    Callback callback;
    // Bad arguments are refused at once by the return value, and they leave the reader unopened.
    EXPECT_EQ(reader->Open(nullptr, &callback, nullptr), E_INVALIDARG);
    EXPECT_EQ(reader->Open(u"C:\\x.wma", nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(reader->Close(), E_UNEXPECTED);
    EXPECT_EQ(reader->Start(0, 0, 1.0f, nullptr), E_NOTIMPL);
}

// Releasing a reader whose open is still running waits for it; nothing is left behind.
TEST(Reader, ReleaseWhileOpening) {
    std::string file = test::wmaFixture("2", 2, 44100, "128k");
    Callback callback;
    for (int i = 0; i < 20; ++i) {
        // Goes out of scope at the end of each turn, without waiting for the status or calling
        // Close(), so its release can meet an open still in progress.
        ComPtr<IWMReader> reader;
        ASSERT_EQ(WMCreateReader(nullptr, 0, &reader), S_OK);
        ASSERT_EQ(reader->Open(test::windowsPath(file).c_str(), &callback, nullptr), S_OK);
    }
    // One callback served all 20 readers, so a single reference kept by any of them would show
    // here.
    EXPECT_EQ(callback.refs, 0u);
}

// Opens that follow each other closely (an idle opener stays awake a moment for the next one)
// and opens from several threads at once are each answered once, on a reader's thread.
TEST(Reader, OpensInQuickSuccessionAndFromSeveralThreads) {
    // Made before any thread starts, so the threads only read a finished file and none of them
    // runs the fixture command.
    const std::u16string file = test::windowsPath(test::wmaFixture("1", 2, 44100, "128k"));
    auto openAndClose = [&](int times) {
        for (int i = 0; i < times; ++i) {
            Callback callback;
            ComPtr<IWMReader> reader;
            ASSERT_EQ(WMCreateReader(nullptr, 0, &reader), S_OK);
            ASSERT_EQ(reader->Open(file.c_str(), &callback, nullptr), S_OK);
            auto opened = callback.waitFor(WMT_OPENED);
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->hr, S_OK);
            EXPECT_NE(opened->thread, std::this_thread::get_id());
            EXPECT_EQ(reader->Close(), S_OK);
            // Counted after Close() and under the callback's mutex, so a second open status
            // delivered by then would be caught.
            std::lock_guard lock(callback.mutex);
            EXPECT_EQ(
                std::count_if(callback.statuses.begin(), callback.statuses.end(),
                              [](const Callback::Status& s) { return s.status == WMT_OPENED; }),
                1);
        }
    };
    // First 100 opens one after another, then another 100 spread over four threads of 25, each
    // with its own reader and callback.
    openAndClose(100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(openAndClose, 25);
    for (auto& t : threads)
        t.join();
}

// ---- conversion streams ------------------------------------------------------------------------

std::vector<BYTE> format(WORD tag, WORD channels, DWORD rate, DWORD avg, WORD align, WORD bits,
                         std::vector<BYTE> extra = {}) {
    // The last field holds the number of extra bytes. These follow the header directly in the
    // returned vector, so a pointer to its start can be passed as a format with its codec data.
    WAVEFORMATEX f{tag, channels, rate, avg, align, bits, static_cast<WORD>(extra.size())};
    std::vector<BYTE> out(sizeof f);
    std::memcpy(out.data(), &f, sizeof f);
    out.reserve(out.size() + extra.size());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Derives the dependent fields: stereo at 24 bits gives an alignment of 2 * 24 / 8 = 6 bytes, and
// at 44100 Hz 264600 bytes per second.
WAVEFORMATEX pcm(WORD channels, DWORD rate, WORD bits) {
    WORD align = static_cast<WORD>(channels * bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// Each pair is tried twice, as a real open and as a query, and both must give the same answer.
// Changing the sample width to 8 bits is allowed; changing the rate or the channel count is not.
TEST(ConversionStreams, DecodableFormatsOpenOnlyToTheirOwnRateAndChannels) {
    std::vector<BYTE> ima = format(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 11100, 512, 4, {0xf9, 0x03});
    std::vector<BYTE> msadpcm =
        format(WAVE_FORMAT_ADPCM, 2, 22050, 22311, 1024, 4,
               {0xf4, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
                0xff, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x40, 0x00, 0xf0, 0x00,
                0x00, 0x00, 0xcc, 0x01, 0x30, 0xff, 0x88, 0x01, 0x18, 0xff});
    std::vector<BYTE> mp3 =
        format(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0,
               {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x80, 0x01, 0x01, 0x00, 0x71, 0x05});
    std::vector<BYTE> unknown = format(0x7777, 2, 44100, 16000, 4, 16);
    struct Case {
        const char* what;
        std::vector<BYTE>* source;
        WAVEFORMATEX destination;
        MMRESULT expected;
    } cases[] = {
        {"ima to its own", &ima, pcm(1, 22050, 16), MMSYSERR_NOERROR},
        {"ima to 8 bits", &ima, pcm(1, 22050, 8), MMSYSERR_NOERROR},
        {"ima to stereo", &ima, pcm(2, 22050, 16), ACMERR_NOTPOSSIBLE},
        {"ima to 44100", &ima, pcm(1, 44100, 16), ACMERR_NOTPOSSIBLE},
        {"ms adpcm", &msadpcm, pcm(2, 22050, 16), MMSYSERR_NOERROR},
        {"mp3", &mp3, pcm(2, 44100, 16), MMSYSERR_NOERROR},
        {"mp3 to mono", &mp3, pcm(1, 44100, 16), ACMERR_NOTPOSSIBLE},
        {"no decoder", &unknown, pcm(2, 44100, 16), ACMERR_NOTPOSSIBLE},
    };
    for (const Case& c : cases) {
        auto* source = reinterpret_cast<WAVEFORMATEX*>(c.source->data());
        // The cases are const, while the call takes a pointer to a modifiable format, so it gets a
        // copy.
        WAVEFORMATEX destination = c.destination;
        HACMSTREAM stream = nullptr;
        EXPECT_EQ(acmStreamOpen(&stream, nullptr, source, &destination, nullptr, 0, 0, 0),
                  c.expected)
            << c.what;
        // A handle must come back exactly when the open succeeds.
        EXPECT_EQ(stream != nullptr, c.expected == MMSYSERR_NOERROR) << c.what;
        if (stream) {
            EXPECT_EQ(acmStreamClose(stream, 0), MMSYSERR_NOERROR);
        }
        // With the query flag no stream is made, so a null handle pointer is accepted; without the
        // flag the next test expects it to be refused.
        EXPECT_EQ(acmStreamOpen(nullptr, nullptr, source, &destination, nullptr, 0, 0,
                                ACM_STREAMOPENF_QUERY),
                  c.expected)
            << c.what;
    }
}

TEST(ConversionStreams, ArgumentsAndPcm) {
    WAVEFORMATEX source = pcm(2, 44100, 24);
    WAVEFORMATEX destination = pcm(2, 44100, 16);
    HACMSTREAM stream = nullptr;
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &source, &destination, nullptr, 0, 0, 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamClose(stream, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &source, &destination, nullptr, 0, 0, 0),
              MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, nullptr, &destination, nullptr, 0, 0, 0),
              MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &source, &destination, nullptr, 0, 0,
                            ACM_STREAMOPENF_ASYNC),
              MMSYSERR_INVALFLAG);
    // Stereo at 16 bits needs an alignment of 4, so 3 contradicts the other fields. The result is
    // a refused conversion, not an invalid parameter.
    WAVEFORMATEX wrongAlign = destination;
    wrongAlign.nBlockAlign = 3;
    EXPECT_EQ(acmStreamOpen(&stream, nullptr, &source, &wrongAlign, nullptr, 0, 0, 0),
              ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(acmStreamClose(nullptr, 0), MMSYSERR_INVALHANDLE);
}

}  // namespace
}  // namespace talmo::asf
