// SongLookup's per-file recognition over 1,000 files of over 120 s (MP3, WMA and WAV) against the
// scripted service on 127.0.0.1, which answers at once: 800 are found at the first attempt (wave
// form and text), 200 only by text. TALMO_MESSAGE_ANSWER is set and the result sheet closes at
// once. Runs the open call behind tHub_FindMusicID_Open (the same function, with its pauses as
// parameters) with the usual pauses and with pauses 0, and as the reference GNGetFingerprint
// with the service's builder over the same files. Prints files/s and the ratios.
//
//   bench_songlookup [files] [pairs]      (the data is made once under bench-data/songlookup)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "find_music.h"
#include "identify.h"
#include "loopback_server.h"
#include "open_calls.h"
#include "song_item.h"
#include "win/comutil.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talmo::com::ComPtr;

namespace {

const std::string kDir = std::string(TALMO_BENCH_DIR) + "/songlookup";
// The wave form reply, the search reply and the release reply all carry this id, and the release
// route in main is built from it. All four must agree, or a song found would point to a release
// the server has no answer for.
const std::string kRelease = "0f0e0d0c-0000-4000-8000-000000000001";

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sorts its own copy. For an even number of values it takes the upper of the middle two, and it
// needs at least one value, which main ensures by running at least one pair.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Source {
    std::string name;
    int kind;  // the song record's file kind
};

// Ten distinct sources, copied under many names: 125 s ones the wave form finds, 126 s ones
// (tagged MP3 and WMA) only a text search finds.
std::vector<Source> makeSources() {
    // A source that exists is kept as it is, so a changed spec takes effect only once its old
    // file, and the copies makeSet made of it, are deleted.
    fs::create_directories(kDir + "/src");
    // Order and length both matter. makeSet takes the first six entries as found by wave form and
    // the last two as found by text, and the server's routes in main tell the groups apart by
    // their 125 and 126 seconds.
    struct Spec {
        const char* name;
        int seconds, kind;
        const char* codec;
    } specs[] = {
        {"a.mp3", 125, 0, "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k"},
        {"b.mp3", 125, 0, "-ar 44100 -ac 2 -c:a libmp3lame -b:a 192k"},
        {"c.wma", 125, 5, "-ar 44100 -ac 2 -c:a wmav2 -b:a 128k"},
        {"d.wma", 125, 5, "-ar 44100 -ac 2 -c:a wmav2 -b:a 64k"},
        {"e.wav", 125, 4, "-ar 44100 -ac 2 -c:a pcm_s16le"},
        {"f.wav", 125, 4, "-ar 22050 -ac 1 -c:a pcm_s16le"},
        {"g.mp3", 126, 0,
         "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=Tagged "
         "-metadata artist=Singer"},
        {"h.wma", 126, 5,
         "-ar 44100 -ac 2 -c:a wmav2 -metadata title=Tagged -metadata "
         "artist=Singer"},
    };
    std::vector<Source> out;
    int seed = 1;
    for (const Spec& s : specs) {
        const std::string path = kDir + "/src/" + s.name;
        if (!fs::exists(path)) {
            const std::string cmd =
                "ffmpeg -v error -y -f lavfi -i anoisesrc=seed=" + std::to_string(seed) +
                ":color=pink:duration=" + std::to_string(s.seconds) + " " + s.codec + " '" + path +
                "'";
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
        // The seed advances even when the file is already there, so each source keeps the seed of
        // its place in the table: d.wma is made with seed 4 whether or not the first three exist.
        ++seed;
        out.push_back({s.name, s.kind});
    }
    return out;
}

// `count` files: 80 % from the first six sources, 20 % from the two tagged ones.
std::vector<std::pair<std::string, int>> makeSet(int count, const std::vector<Source>& sources) {
    // The folder is named after the count because the split depends on it: song 90 is found by
    // text in a set of 100 but by wave form in one of 1000. Copies of different sets therefore
    // never mix.
    const std::string set = kDir + "/set" + std::to_string(count);
    fs::create_directories(set);
    std::vector<std::pair<std::string, int>> files;
    const int byText = count / 5;
    for (int i = 0; i < count; ++i) {
        // With 1000 files byText is 200, so songs 0 to 799 go round sources 0 to 5 and songs 800
        // to 999 alternate between 6 and 7. Song 800 gets g.mp3 and song 801 h.wma.
        const Source& s = i < count - byText ? sources[static_cast<std::size_t>(i % 6)]
                                             : sources[6 + static_cast<std::size_t>(i % 2)];
        // The extension is taken from the source, dot included, so a copy of c.wma becomes
        // song2.wma.
        const std::string to = set + "/song" + std::to_string(i) + s.name.substr(s.name.find('.'));
        if (!fs::exists(to)) fs::copy_file(kDir + "/src/" + s.name, to);
        files.emplace_back(to, s.kind);
    }
    return files;
}

// Without a match the status is still ok and only the results are empty, so the service answers
// properly but knows no such recording. With a match it names rec-3 as track 3 of a ten-track
// release.
std::string waveReply(bool found) {
    std::string results;
    if (found)
        results =
            "<result><id>t</id><score>0.95</score><recordings><recording><id>rec-3</id>"
            "<title>Song 3</title><artists><artist><id>a1</id><name>Singer</name></artist>"
            "</artists><releases><release><id>" +
            kRelease +
            "</id><title>Album</title><date><year>1999</year></date><mediums><medium><position>1</"
            "position><track_count>"
            "10</track_count><tracks><track><position>3</position></track></tracks>"
            "</medium></mediums></release></releases></recording></recordings></result>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>ok</status><results>" +
           results + "</results></response>";
}

// One hit with the full score of 100: rec-4, track 4 of the same release that the wave form reply
// names.
std::string searchReply() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\" xmlns:ext=\"http://musicbrainz.org/ns/ext#-2.0\"><recording-list "
           "count=\"1\" offset=\"0\"><recording id=\"rec-4\" ext:score=\"100\"><title>Found"
           "</title><artist-credit><name-credit><artist id=\"a1\"><name>Singer</name></artist>"
           "</name-credit></artist-credit><release-list><release id=\"" +
           kRelease +
           "\"><title>Album</title><medium-list><medium><position>1</position><track-list "
           "count=\"10\" offset=\"0\"><track id=\"t\"><number>4</number><title>Found</title>"
           "</track></track-list></medium></medium-list></release></release-list></recording>"
           "</recording-list></metadata>";
}

// The tracks are rec-1 to rec-10, so both rec-3 of the wave form reply and rec-4 of the search
// reply are found in it, at positions 3 and 4. The count of 10 matches the one in those replies.
std::string releaseReply() {
    std::string tracks;
    for (int i = 1; i <= 10; ++i) {
        const std::string n = std::to_string(i);
        tracks += "<track id=\"t" + n + "\"><position>" + n + "</position><recording id=\"rec-" +
                  n + "\"><title>Song " + n + "</title></recording></track>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\"><release id=\"" +
           kRelease +
           "\"><title>Album</title><medium-list count=\"1\"><medium><position>1</position>"
           "<track-list count=\"10\">" +
           tracks + "</track-list></medium></medium-list></release></metadata>";
}

// The size is in bytes and includes the closing null: "key" has 3 characters and is stored as (3 +
// 1) * 2 = 8 bytes.
void setText(const char16_t* name, const std::string& value) {
    const std::u16string v = talmo::toUtf16(value);
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_SZ, v.c_str(),
                    static_cast<DWORD>((v.size() + 1) * 2));
}

void setNumber(const char16_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_DWORD, &value,
                    sizeof value);
}

}  // namespace

int main(int argc, char** argv) {
    // At least 10 files, so that the text share is at least 2 and both tagged sources are used. An
    // argument that is not a number reads as 0 and also gives 10.
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // A last argument of 0 keeps a value the caller has set, 1 replaces it. The platform must be
    // chosen before QApplication is constructed, which reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TALMO_HOME", TALMO_BUILD_TREE, 1);
    setenv("TALMO_SOURCE_DIR", TALMO_SOURCE_TREE, 0);  // the scripted server's script
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    fs::create_directories(kDir);
    // Set before reopenStore(), so that the server settings written below go to the benchmark's
    // own store.
    setenv("TALMO_REGISTRY", (kDir + "/registry.db").c_str(), 1);
    talmo::registry::reopenStore();
    QApplication qapp(argc, argv);

    const auto files = makeSet(count, makeSources());
    talmo::httptest::LoopbackServer server(kDir + "/server");
    // Both lookups share a path and differ only in the duration, which must match the lengths in
    // makeSources. The closing & keeps 125 from also matching a longer number such as 1250.
    server.setRoutes({{"/v2/lookup", waveReply(true), "normal", 200, {}, "duration=125&"},
                      {"/v2/lookup", waveReply(false), "normal", 200, {}, "duration=126&"},
                      {"/ws/2/recording", searchReply()},
                      {"/ws/2/release/" + kRelease, releaseReply()}});
    // The address is known only once the server exists, so these settings follow it. Both hosts
    // point to the same server.
    const std::string host = "http://" + server.host();
    setText(u"IdentifyServer", host);
    setText(u"AcoustIdHost", host);
    setText(u"AcoustIdClientKey", "key");
    setNumber(u"AcoustIdGapMs", 0);
    setNumber(u"MusicBrainzGapMs", 0);

    CoInitialize(nullptr);
    HMODULE service = LoadLibraryW(u"CDIdentify");
    // A library that does not load leaves reg null, so the one check below covers a missing
    // library, a missing export and a failed registration.
    auto reg = service
                   ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(service, "DllRegisterServer"))
                   : nullptr;
    if (!reg || FAILED(reg())) return 1;
    ComPtr<IIdentifyControl> control;
    if (FAILED(CoCreateInstance(CLSID_IdentifyControl, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IIdentifyControl, control.putVoid())))
        return 1;

    WNDCLASSW wc{};
    wc.lpszClassName = u"SongLookupBenchHost";
    wc.lpfnWndProc = DefWindowProcW;
    RegisterClassW(&wc);
    // A message-only window is never shown. It gives the open call an owner that can receive
    // messages, and DefWindowProcW handles them.
    HWND owner = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);

    // The engine is handed raw pointers to these songs. Holding each by unique_ptr keeps its
    // address fixed while the vector grows, and the songs must live as long as the engine's list
    // refers to them.
    std::vector<std::unique_ptr<CSongItem>> songs;
    for (const auto& [path, kind] : files) {
        songs.push_back(std::make_unique<CSongItem>());
        songs.back()->m_strPath = talmo::fs::toWindows(path).value_or(u"");
        songs.back()->m_nMediaType = kind;
    }

    auto& engine = talmo::songinfo::theApp();
    // One open call over every file.
    auto lookup = [&](int pauseMs, int okWaitMs) {
        // The engine is one shared object, so each run clears and refills its list and sets both
        // pauses anew. All of this comes before the clock starts, and only the open call is timed.
        engine.Clear_FindMusic_List();
        for (auto& s : songs)
            engine.Add_FindMusic_List(owner, s.get());
        engine.pauseMs = pauseMs;
        engine.okWaitMs = okWaitMs;
        const auto t = Clock::now();
        talmo::songinfo::FindMusicIDOpen(engine, owner, control.get(), u"Bench", u"1.0");
        const double s = since(t);
        // Emptied after the clock is read, so the clearing is not counted and the engine keeps no
        // pointers to the songs between runs.
        engine.Clear_FindMusic_List();
        return s;
    };
    // GNGetFingerprint with the service's builder over the same files.
    HMODULE print = LoadLibraryW(u"AudioPrint");
    using PrintFn =
        HRESULT (*)(const char16_t*, IFingerprintBuilder*, IUnknown**, const std::int32_t*);
    auto getPrint =
        print ? reinterpret_cast<PrintFn>(GetProcAddress(print, "GNGetFingerprint")) : nullptr;
    ComPtr<ICDDBMusicIDManager> manager;
    if (!getPrint || FAILED(CoCreateInstance(CLSID_MusicIDManager, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_ICDDBMusicIDManager, manager.putVoid())))
        return 1;
    // The manager is tied to the control before decode asks it for builders.
    manager->Initialize(control.get());
    auto decode = [&] {
        const auto t = Clock::now();
        // Each file gets its own builder and result, released at the end of its turn, so making
        // and releasing them is part of the reference time.
        for (auto& s : songs) {
            ComPtr<IFingerprintBuilder> builder;
            manager->CreateFingerprintBuilder(0, builder.put());
            ComPtr<IUnknown> out;
            getPrint(s->m_strPath.c_str(), builder.get(), out.put(), nullptr);
        }
        return since(t);
    };

    std::vector<double> zero, ref;
    for (int p = 0; p < pairs; ++p) {
        // The order turns with each pair.
        if (p % 2) {
            ref.push_back(decode());
            zero.push_back(lookup(0, 0));
        } else {
            zero.push_back(lookup(0, 0));
            ref.push_back(decode());
        }
        // Progress goes to stderr, which leaves only the final figures on stdout.
        std::fprintf(stderr, "pair %d: ours %.2f s, decode %.2f s\n", p + 1, zero.back(),
                     ref.back());
    }
    // One run after the pairs, on the same list of songs. Its ratio below is taken against the
    // median of the decode times.
    const double usual = lookup(200, 3000);
    const double z = median(zero), r = median(ref);
    // Zeroed first, so that a failing getloadavg prints zeros and not undefined values.
    double load[3] = {};
    getloadavg(load, 3);
    // The text share is worked out again as count / 5 and must stay the same as byText in makeSet.
    // The ratio is of times: 1.10 would mean that the whole lookup takes a tenth longer than the
    // fingerprints alone.
    std::printf(
        "%d files (%d by text): pauses 0: %.2f s (%.1f files/s); decode alone "
        "(GNGetFingerprint): %.2f s (%.1f files/s); ratio %.2f [median of %d pairs]\n",
        count, count / 5, z, count / z, r, count / r, z / r, pairs);
    std::printf(
        "with the usual pauses (200 ms, 3000 ms): %.2f s (%.1f files/s); ratio %.2f "
        "[one run]\n",
        usual, count / usual, usual / r);
    std::printf("requests: %zu; load average %.1f %.1f %.1f\n", server.requests().size(), load[0],
                load[1], load[2]);
    // Taken down in reverse order of making: the manager was initialised with the control, so it
    // is shut down and released first.
    manager->Shutdown();
    manager.reset();
    control.reset();
    DestroyWindow(owner);
    return 0;
}
