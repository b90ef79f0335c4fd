// SongLookup loaded by name as the host loads it, over the real identification service module
// and AudioPrint, against the scripted server on 127.0.0.1: the per-file attempts and the album
// passes as the requests show them, the records as the trace shows them, and the host's
// messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "identify.h"
#include "loopback_server.h"
#include "song_item.h"
#include "win/comutil.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"
#include "zip_test_support.h"

namespace {

using talmo::com::ComPtr;
using talmo::ziptest::quote;
using talmo::ziptest::run;
namespace httptest = talmo::httptest;
namespace ziptest = talmo::ziptest;

// For kEnable the WPARAM is the new state, 0 for disabled and 1 for enabled, as expectEnablePairs
// reads it.
constexpr UINT kEnable = WM_USER + 20055;
constexpr UINT kItemChanged = WM_USER + 30006;

// The LPARAM is dropped, because these tests look just at which message came and at its on or off
// state.
struct Logged {
    UINT message;
    WPARAM w;
};
// Filled by hostProc, which cannot reach the fixture. SetUp empties it, and a test that loops over
// cases has to empty it again for each one.
std::vector<Logged> g_log;

// Answers the two host messages itself and leaves window creation and the rest to the default
// procedure.
LRESULT CALLBACK hostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kEnable || m == kItemChanged) {
        g_log.push_back({m, w});
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

using OpenFn = int (*)(HWND, IUnknown*, const char16_t*, const char16_t*);
using AddFn = int (*)(HWND, CSongItem*);
using ClearFn = void (*)();

// The wave-form reply, the text search reply, the release reply and the route path must all carry
// this id, so that either way of finding a song leads to the same release.
const std::string kRelease = "0f0e0d0c-0000-4000-8000-000000000001";

// A wave-form result: recording `id` on track `track` of medium 1 (10 tracks) of kRelease.
std::string waveResult(const std::string& score, const std::string& id, int track) {
    // The arguments go into the XML unescaped. waveResult("0.9", "rec-5", 5) gives recording
    // rec-5, titled "Song 5", at position 5, which agrees with the fifth entry of releaseReply.
    return "<result><id>t-" + id + "</id><score>" + score + "</score><recordings><recording><id>" +
           id + "</id><title>Song " + std::to_string(track) +
           "</title><artists><artist><id>a1</id><name>Singer</name></artist></artists><releases>"
           "<release><id>" +
           kRelease +
           "</id><title>Album</title><date><year>1999</year></date><mediums><medium><position>1"
           "</position><track_count>10</track_count><tracks><track><position>" +
           std::to_string(track) +
           "</position></track></tracks></medium></mediums></release></releases></recording>"
           "</recordings></result>";
}

// An empty argument still gives a well-formed answer with status ok and no results. That is a
// look-up without a match, not a failed one, and the tests use it to push a file on to its next
// attempt.
std::string waveReply(const std::string& results) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>ok</status><results>" +
           results + "</results></response>";
}

// Holds a single recording with the full score of 100. The track is given as a number element
// here, not as a position as in the wave-form reply.
std::string searchReply(const std::string& id, int track) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\" xmlns:ext=\"http://musicbrainz.org/ns/ext#-2.0\"><recording-list "
           "count=\"1\" offset=\"0\"><recording id=\"" +
           id +
           "\" ext:score=\"100\"><title>Found</title><artist-credit><name-credit><artist "
           "id=\"a1\"><name>Singer</name></artist></name-credit></artist-credit><release-list>"
           "<release id=\"" +
           kRelease +
           "\"><title>Album</title><medium-list><medium><position>1</position><track-list "
           "count=\"10\" offset=\"0\"><track id=\"t\"><number>" +
           std::to_string(track) +
           "</number><title>Found</title></track></track-list></medium></medium-list></release>"
           "</release-list></recording></recording-list></metadata>";
}

// A successful search with a count of 0, so a file that gets this answer stays unmatched.
std::string emptySearchReply() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\"><recording-list count=\"0\" offset=\"0\"></recording-list></metadata>";
}

// A 10-track release; track n is "Song n".
std::string releaseReply() {
    // The ids run from rec-1 to rec-10, so the recordings named in the routes are found here under
    // the same track number. Title and date differ from the short replies, which say "Album" and
    // 1999.
    std::string tracks;
    for (int i = 1; i <= 10; ++i) {
        const std::string n = std::to_string(i);
        tracks += "<track id=\"t" + n + "\"><position>" + n + "</position><recording id=\"rec-" +
                  n + "\"><title>Song " + n + "</title></recording></track>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\"><release id=\"" +
           kRelease +
           "\"><title>Full Album</title><artist-credit><name-credit><artist id=\"a1\"><name>"
           "Singer</name></artist></name-credit></artist-credit><date>2001-02-03</date>"
           "<medium-list count=\"1\"><medium><position>1</position><track-list count=\"10\">" +
           tracks + "</track-list></medium></medium-list></release></metadata>";
}

// The text a percent-encoded query parameter stands for.
std::string decoded(const std::string& encoded) {
    // Turns "%22Hi%22+x" into "Hi" in quotes, a blank and x. The two characters after a percent
    // sign are expected to be hex digits.
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // The bound requires two characters after the sign, so a percent sign cut off at the end
        // is copied as it stands.
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            // With the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            out += encoded[i] == '+' ? ' ' : encoded[i];
        }
    }
    return out;
}

// What each request was: "wave" (a wave-form look-up, with the duration it sent), "text" (a
// text search, with the search terms it sent) or "release".
std::vector<std::string> requestKinds(const httptest::LoopbackServer& server) {
    // Keeps the order in which the server saw the requests, so a test can check the order of
    // attempts as well as their number.
    std::vector<std::string> out;
    const auto requests = server.requests();
    const auto bodies = server.bodies();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string& r = requests[i];
        if (r.find("/v2/lookup") != std::string::npos) {
            // Requests and bodies are paired by index. A request beyond the end of the bodies
            // counts as having an empty one and is reported as "wave ?".
            const std::string& b = i < bodies.size() ? bodies[i] : std::string();
            const auto at = b.find("duration=");
            // The 9 is the length of "duration=". For "duration=125&" at position 0 the ampersand
            // is at 12, and 12 - 0 - 9 = 3 characters give "125". Without an ampersand the count
            // is huge and substr stops at the end of the text.
            out.push_back("wave " + (at == std::string::npos
                                         ? std::string("?")
                                         : b.substr(at + 9, b.find('&', at) - at - 9)));
        } else if (r.find("/ws/2/recording") != std::string::npos) {
            const auto at = r.find("query=");
            // The 6 is the length of "query=". The parameter is cut out before decoding, so an
            // encoded ampersand inside a search term does not end it early.
            out.push_back("text " + (at == std::string::npos
                                         ? std::string("?")
                                         : decoded(r.substr(at + 6, r.find('&', at) - at - 6))));
        } else if (r.find("/ws/2/release/") != std::string::npos) {
            out.push_back("release");
        } else {
            // An unknown request is kept whole, so it appears in the list and makes an exact
            // comparison fail visibly.
            out.push_back(r);
        }
    }
    return out;
}

// Lines of the trace that start (after the time) with `prefix`, without the time.
std::vector<std::string> traced(const std::string& file, const std::string& prefix) {
    // A trace file that does not exist gives an empty list, which tests that expect no lines rely
    // on.
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // The time ends at the first blank, so "T SongLookup match 1" is compared and returned as
        // "SongLookup match 1". A line without a blank has no text to compare.
        const auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string text = line.substr(blank + 1);
        // Searching backwards from position 0 can match just there, which makes this a starts-with
        // test.
        if (text.rfind(prefix, 0) == 0) out.push_back(text);
    }
    return out;
}

// Each test has its own folder, server, registry and trace, while the Qt application, the closing
// timer and the host's window class are shared by the whole process.
class SongLookupService : public ::testing::Test {
  protected:
    // The order matters: the environment comes before the registry store is reopened, the server
    // before the settings that name it, registration before the control is created, and the
    // settings before SongLookup is loaded.
    void SetUp() override {
        const char* b = std::getenv("TALMO_BUILD_DIR");
        if (!b) GTEST_SKIP() << "TALMO_BUILD_DIR not set";
        // Static because QApplication refers to argc and argv for as long as it lives, which is
        // beyond this test.
        static int argc = 1;
        static char name[] = "songlookup_service_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QApplication(argc, argv);
        // The result sheets are closed with their close box as soon as they show.
        static QTimer* closer = [] {
            // The sheet is modal, so open and album do not return until it closes. The timer fires
            // inside the sheet's own event loop, and without it the tests would hang there.
            auto* t = new QTimer;
            t->setInterval(100);
            QObject::connect(t, &QTimer::timeout, [] {
                QWidget* w = QApplication::activeModalWidget();
                // The title check limits the closing to result sheets, so another modal window is
                // not dismissed by accident.
                if (w && w->windowTitle().contains(QStringLiteral(" (UNICODE) - "))) w->close();
            });
            t->start();
            return t;
        }();
        (void)closer;
        // The test's name goes into the folder name, so the files of one test are not read by
        // another.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = ziptest::scratch("songlookup-service-" + test);
        server = std::make_unique<httptest::LoopbackServer>(folder + "/server");
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", b, 1);
        setenv("TALMO_TRACE", (folder + "/trace.log").c_str(), 1);
        unsetenv("TALMO_MESSAGE_ANSWER");
        // The variable naming the registry file is set above, and reopening the store makes the
        // settings below go into that file.
        talmo::registry::reopenStore();
        CoInitialize(nullptr);
        service = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(service, nullptr);
        // The control is created through its class id, which needs the registration that this
        // entry point makes in the test's own registry.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(service, "DllRegisterServer"));
        ASSERT_TRUE(reg && reg() == S_OK);
        const std::string host = "http://" + server->host();
        // Both look-up services point at the one scripted server, so wave-form and text requests
        // arrive in a single ordered list.
        setText(u"IdentifyServer", host);
        setText(u"AcoustIdHost", host);
        setText(u"AcoustIdClientKey", "key");
        // The module picks its string bundle while it loads, so the language has to be in the
        // registry before the LoadLibraryW call further down.
        setText(u"language", "eng");
        setNumber(u"AcoustIdGapMs", 0);
        setNumber(u"MusicBrainzGapMs", 0);
        ASSERT_EQ(CoCreateInstance(CLSID_IdentifyControl, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IIdentifyControl, control.putVoid()),
                  S_OK);

        // The class stays registered between tests, so a second registration under the same name
        // would fail.
        static const bool once = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = hostProc;
            wc.lpszClassName = u"SongLookupServiceHost";
            RegisterClassW(&wc);
            return true;
        }();
        (void)once;
        host_ = CreateWindowExW(0, u"SongLookupServiceHost", u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
        g_log.clear();

        module = LoadLibraryW(u"SongLookup.dll");
        ASSERT_NE(module, nullptr) << GetLastError();
        open = reinterpret_cast<OpenFn>(GetProcAddress(module, "tHub_FindMusicID_Open"));
        album = reinterpret_cast<OpenFn>(GetProcAddress(module, "tHub_FindAlbumID_Open"));
        add = reinterpret_cast<AddFn>(GetProcAddress(module, "tHub_FindMusicID_AddItem"));
        clear = reinterpret_cast<ClearFn>(GetProcAddress(module, "tHub_FindMusicID_Clear"));
        ASSERT_TRUE(open && album && add && clear);
    }
    // The control has to be released while COM is still initialised, so the reset comes before
    // CoUninitialize. The null checks cover a SetUp that stopped early.
    void TearDown() override {
        if (module) FreeLibrary(module);
        control.reset();
        if (host_) DestroyWindow(host_);
        CoUninitialize();
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
    }
    // The length is in bytes and counts the terminator, so "eng" is stored as (3 + 1) * 2 = 8
    // bytes.
    static void setText(const char16_t* name, const std::string& value) {
        const std::u16string v = talmo::toUtf16(value);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_SZ,
                                  v.c_str(), static_cast<DWORD>((v.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    static void setNumber(const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", name, REG_DWORD,
                                  &value, sizeof value),
                  ERROR_SUCCESS);
    }
    // Pink noise of `seconds` (the service tells files apart by their durations) in `codec`.
    std::string makeAudio(const std::string& fileName, int seed, int seconds,
                          const std::string& codec) {
        const std::string path = folder + "/" + fileName;
        int status = 0;
        run("ffmpeg -v error -y -f lavfi -i " +
                quote("anoisesrc=seed=" + std::to_string(seed) +
                      ":color=pink:duration=" + std::to_string(seconds)) +
                " " + codec + " " + quote(path),
            &status);
        // A failed ffmpeg run is reported with the path, so a missing encoder is not mistaken for
        // a failed look-up later.
        EXPECT_EQ(status, 0) << path;
        return path;
    }
    // Makes a new item on each call, even for a path used before, so adding the same path twice
    // hands the module two different objects.
    CSongItem& song(const std::string& path, int kind) {
        songs.push_back(std::make_unique<CSongItem>());
        songs.back()->m_strPath = ziptest::windows(path);
        songs.back()->m_nMediaType = kind;
        return *songs.back();
    }
    std::string trace() const { return folder + "/trace.log"; }
    // Every disable was followed by an enable, and the host ended enabled.
    void expectEnablePairs(std::size_t pairs) {
        std::vector<WPARAM> enables;
        for (const Logged& l : g_log)
            if (l.message == kEnable) enables.push_back(l.w);
        ASSERT_EQ(enables.size(), 2 * pairs);
        for (std::size_t i = 0; i < enables.size(); ++i)
            EXPECT_EQ(enables[i], i % 2 ? 1u : 0u) << i;
    }

    std::string folder;
    std::unique_ptr<httptest::LoopbackServer> server;
    HMODULE service = nullptr, module = nullptr;
    ComPtr<IIdentifyControl> control;
    HWND host_ = nullptr;
    OpenFn open = nullptr, album = nullptr;
    AddFn add = nullptr;
    ClearFn clear = nullptr;
    // Held through unique_ptr so that the references song() returned stay valid when the vector
    // grows. The items live until the fixture goes, which is after TearDown has freed the module.
    std::vector<std::unique_ptr<CSongItem>> songs;
};

// Each file follows a different path: no wave-form match but a text match, an immediate wave-form
// match, and no match at all. The test then checks requests, trace lines and host messages
// separately.
TEST_F(SongLookupService, PerFileAttemptsInOrderAndTheirRecords) {
    // An MP3 that only its tags find, a WMA found by its wave form at once, a WAV that nothing
    // finds (no tags: never a text search).
    const std::string mp3 = makeAudio("tagged.mp3", 3, 125,
                                      "-ar 11025 -ac 1 -c:a libmp3lame -id3v2_version 3 "
                                      "-metadata 'title=Say \"Hi\" \\o/' -metadata artist=Singer");
    const std::string wma = makeAudio("found.wma", 5, 130, "-ar 22050 -ac 1 -c:a wmav2");
    const std::string wav = makeAudio("plain.wav", 7, 135, "-ar 11025 -ac 1 -c:a pcm_s16le");
    // The three wave-form routes share one path and differ by the duration in the body, which is
    // why the files are 125, 130 and 135 seconds long. The closing ampersand keeps 125 from
    // matching a longer number.
    server->setRoutes({{"/v2/lookup", waveReply(""), "normal", 200, {}, "duration=125&"},
                       {"/v2/lookup",
                        waveReply(waveResult("0.95", "rec-3", 3)),
                        "normal",
                        200,
                        {},
                        "duration=130&"},
                       {"/v2/lookup", waveReply(""), "normal", 200, {}, "duration=135&"},
                       {"/ws/2/recording", searchReply("rec-4", 4)},
                       {"/ws/2/release/" + kRelease, releaseReply()}});
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    // The second round repeats the first within one load, so anything left over from the earlier
    // call would show up as a missing or extra request.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        clear();
        // The numbers returned are the length of the list after each call, growing from 1 to 3
        // over the three files.
        EXPECT_EQ(add(host_, &song(mp3, 0)), 1);
        EXPECT_EQ(add(host_, &song(wma, 5)), 2);
        EXPECT_EQ(add(host_, &song(wav, 4)), 3);
        // The same path again is one entry.
        EXPECT_EQ(add(host_, &song(wav, 4)), 3);
        // The whole run happens inside this call, including the sheet that the timer closes, so
        // everything can be checked once it returns.
        EXPECT_EQ(open(host_, control.get(), u"Caption", u"1.0"), 0);
        // The fingerprint library lives only inside the call.
        EXPECT_EQ(GetModuleHandleW(u"AudioPrint.dll"), nullptr);
    }
    clear();
    // Per round: modes 3 and 1 for the MP3, then its text search by its tags (the quote and the
    // backslash escaped within the phrase); mode 3 finds the WMA; modes 3 and 1 for the WAV.
    const std::vector<std::string> round = {
        "wave 125", "wave 125", R"(text recording:"Say \"Hi\" \\o/" AND artist:"Singer")",
        "wave 130", "wave 135", "wave 135"};
    std::vector<std::string> kinds;
    // Release requests are left out, since this comparison is about the attempts to identify a
    // file and not about how often the release is fetched.
    for (const std::string& k : requestKinds(*server))
        if (k != "release") kinds.push_back(k);
    std::vector<std::string> twice = round;
    twice.insert(twice.end(), round.begin(), round.end());
    // An exact comparison of 2 * 6 = 12 entries. It also fixes the order, so the MP3's three
    // attempts must be over before the WMA is asked about.
    EXPECT_EQ(kinds, twice);
    // One line per file in the order they were added: the two files that were found show status 3
    // and a match, the one that was not shows status 1.
    const std::vector<std::string> files = {"SongLookup file tagged.mp3: status 3, match",
                                            "SongLookup file found.wma: status 3, match",
                                            "SongLookup file plain.wav: status 1"};
    std::vector<std::string> both = files;
    both.insert(both.end(), files.begin(), files.end());
    EXPECT_EQ(traced(trace(), "SongLookup file "), both);
    // One sheet for each of the two open calls, both starting on page 1.
    EXPECT_EQ(traced(trace(), "CFindMusicSheet: start page 1").size(), 2u);
    expectEnablePairs(2);
    // The files all exist on disk, so adding them must not tell the host that an item changed.
    for (const Logged& l : g_log)
        EXPECT_NE(l.message, kItemChanged);
}

// Two files match by wave form in the first pass. The third gets empty answers to both its wave
// form and its text search, so it must end up as the single entry without a match.
TEST_F(SongLookupService, AlbumPassesOverTheService) {
    // Tracks 5 and 2 of one medium, handed in in that order, and a file of its own that only the
    // second pass (by its tags) is asked about.
    const std::string five = makeAudio("five.wav", 3, 125, "-ar 11025 -ac 1 -c:a pcm_s16le");
    const std::string two = makeAudio("two.wav", 5, 130, "-ar 11025 -ac 1 -c:a pcm_s16le");
    const std::string left = makeAudio("left.mp3", 7, 135,
                                       "-ar 11025 -ac 1 -c:a libmp3lame -id3v2_version 3 "
                                       "-metadata title=Leftover -metadata artist=Nobody");
    // Durations again pick the reply: 125 leads to track 5, 130 to track 2 and 135 to no result.
    // The text search is empty for any query, so the second pass cannot rescue the leftover.
    server->setRoutes({{"/v2/lookup",
                        waveReply(waveResult("0.9", "rec-5", 5)),
                        "normal",
                        200,
                        {},
                        "duration=125&"},
                       {"/v2/lookup",
                        waveReply(waveResult("0.9", "rec-2", 2)),
                        "normal",
                        200,
                        {},
                        "duration=130&"},
                       {"/v2/lookup", waveReply(""), "normal", 200, {}, "duration=135&"},
                       {"/ws/2/recording", emptySearchReply()},
                       {"/ws/2/release/" + kRelease, releaseReply()}});
    clear();
    // Track 5 is added before track 2 on purpose for the order check below, which would prove
    // nothing if the files came in sorted.
    add(host_, &song(five, 4));
    add(host_, &song(two, 4));
    add(host_, &song(left, 0));
    EXPECT_EQ(album(host_, control.get(), u"Caption", u"1.0"), 0);
    clear();
    // In track order, although the group gave track 5 first.
    EXPECT_EQ(traced(trace(), "SongLookup match "),
              (std::vector<std::string>{"SongLookup match 1: track 2, two.wav",
                                        "SongLookup match 2: track 5, five.wav"}));
    // The full list is compared, so this also shows that just one sheet was opened. The counts add
    // up to the three files: 2 matched and 1 left over.
    EXPECT_EQ(traced(trace(), "CFindMusicSheet: "),
              (std::vector<std::string>{"CFindMusicSheet: start page 0, matches 2, no match 1"}));
    // The second pass asked by text about the leftover only, by its title and artist.
    std::vector<std::string> searches;
    for (const std::string& k : requestKinds(*server))
        if (k.rfind("text", 0) == 0) searches.push_back(k);
    EXPECT_EQ(searches,
              std::vector<std::string>{R"(text recording:"Leftover" AND artist:"Nobody")"});
    // One pair although there are two passes, so the host stays disabled across both and is not
    // enabled in between.
    expectEnablePairs(1);
    EXPECT_EQ(GetModuleHandleW(u"AudioPrint.dll"), nullptr);
}

// With nothing matched, the album call asks a question through a message box, and the answer
// decides whether the per-file round follows.
TEST_F(SongLookupService, AlbumWithoutAnyMatch) {
    const std::string lone = makeAudio("lone.wav", 9, 125, "-ar 11025 -ac 1 -c:a pcm_s16le");
    // These routes have no duration filter, so any wave-form look-up gets the empty reply.
    server->setRoutes({{"/v2/lookup", waveReply("")}, {"/ws/2/recording", emptySearchReply()}});
    // The album pass alone costs one wave-form request and one disable and enable pair. Answering
    // yes adds two requests and a second pair, which gives 1 + 2 = 3 requests and 2 pairs.
    struct Case {
        const char* answer;
        std::size_t pairs;
        std::size_t sheets;
        std::size_t waveRequests;
    } cases[] = {
        // No: no per-file round, no sheet. Yes: the per-file round (modes 3 and 1), then the
        // sheet on its no-match page.
        {"no", 1, 0, 1},
        {"yes", 2, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The trace and the message log are cumulative, so both are emptied to make the counts
        // below belong to this case alone.
        std::remove(trace().c_str());
        g_log.clear();
        // The server's request list carries on from case to case, so its length is noted here and
        // the count below starts from that index.
        const std::size_t before = requestKinds(*server).size();
        setenv("TALMO_MESSAGE_ANSWER", c.answer, 1);
        clear();
        add(host_, &song(lone, 4));
        EXPECT_EQ(album(host_, control.get(), u"Caption", u"1.0"), 0);
        clear();
        // The question comes exactly once with either answer, so the per-file round after yes does
        // not ask again.
        EXPECT_EQ(traced(trace(), "AppMessageBox: ").size(), 1u);
        // No such line is expected after no, and one after yes.
        EXPECT_EQ(traced(trace(), "CFindMusicSheet: start page 1").size(), c.sheets);
        EXPECT_TRUE(traced(trace(), "SongLookup match ").empty());
        expectEnablePairs(c.pairs);
        const auto kinds = requestKinds(*server);
        std::size_t waves = 0;
        // Starts at the noted index: the second case skips the first one's requests and should
        // count 3, not 4.
        for (std::size_t i = before; i < kinds.size(); ++i)
            if (kinds[i].rfind("wave", 0) == 0) ++waves;
        EXPECT_EQ(waves, c.waveRequests);
    }
}

}  // namespace
