// LyricStore reached as its hosts reach it: dlopen by absolute path, dlsym by name, requests to a
// scripted service on 127.0.0.1, files judged by mutagen and cmp.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "loopback_server.h"
#include "lyrics_fixture.h"
#include "lyricstore.h"
#include "service_encoder.h"
#include "win/utf.h"

namespace talmo::lyrics {
namespace {

// The text callbacks do nothing, so a test owns the output buffer itself: it points outText at its
// own storage and gives the size in outSize. For wide calls that size counts characters, not
// bytes.
struct Request : LDBRequest {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};
struct LineRequest : LDBLineRequest {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};
// The table's name buffers also belong to the test, which points each entry at one before the
// call.
struct NameTable : PlayerNameTable {
    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}
};

// The library, loaded once per test process.
void* library() {
    // The initializer runs once even when two threads arrive together, which matters for the test
    // that calls exports from two threads. RTLD_NOW makes an unresolved symbol fail here instead
    // of at its first use. TALMO_BUILD_DIR has to be set, since a std::string cannot be built from
    // a null pointer.
    static void* handle = [] {
        const std::string path =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/lib/Plugins/LyricStore.so";
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) ADD_FAILURE() << dlerror();
        return h;
    }();
    return handle;
}
template <typename F>
F* bind(const char* name) {
    void* f = dlsym(library(), name);
    if (!f) ADD_FAILURE() << "no export " << name;
    return reinterpret_cast<F*>(f);
}
// The function type comes from the declaration in the header and the address from dlsym, so the
// tests need no link against the library. The export must carry exactly the declared name,
// unmangled.
#define LDB(name) bind<decltype(::name)>(#name)

constexpr char kPrefix[] = "/tinkerpath_unicode/sdkv2/";
// Elements placed behind the size told to the library and filled with 'G'; a changed one shows a
// write past the end.
constexpr std::size_t kGuard = 16;

// Gives each test its own scripted server and points the library at it through the registry. The
// library itself is loaded once per process, so it outlives a single test, while the server, the
// folder and the registry do not.
class LyricStore : public test::KoreanTest {
  protected:
    void SetUp() override {
        // Has to come first: it creates the folder that the server uses and switches to the test's
        // own registry, into which the host and the time-out are then written.
        KoreanTest::SetUp();
        server = std::make_unique<httptest::LoopbackServer>(folder + "/server");
        setHost(server->host());
        // Two seconds keep the stalled replies short. The test that holds a request raises this
        // value itself.
        DWORD stall = 2;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub",
                        u"LyricsServiceStallTimeout", REG_DWORD, &stall, 4);
    }
    void setHost(const std::string& host) {
        const std::u16string value = toUtf16(host);
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"LyricsServiceHost",
                        REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
    }
    // Writes PlayerInfos.ini (three players; the first one's VBR support as given) and loads it.
    void loadPlayers(int vbrSupport = 1) {
        // The order of the sections gives the player index: Q5 is 0, Q6 is 1 and Q7 is 2. The VBR
        // key is written for Q5 alone.
        ziptest::writeText(folder + "/PlayerInfos.ini",
                           "[Q5]\r\nName=Q5 player\r\nLDBMarkType=Q5MARK\r\nVBRSupport=" +
                               std::to_string(vbrSupport) +
                               "\r\n[Q6]\r\nName=Q6\r\nLDBMarkType=Q6MARK\r\n"
                               "[Q7]\r\nName=Q7\r\nLDBMarkType=Q7MARK\r\n");
        // The result is the number of players read. A failed ASSERT leaves just this helper, and
        // the calling test runs on.
        ASSERT_EQ(LDB(LDBInitPlayerInfo)(windowsUtf8(folder + "/PlayerInfos.ini").c_str()), 3);
    }
    std::string windowsUtf8(const std::string& native) { return toUtf8(ziptest::windows(native)); }
    std::string mp3(const std::string& name, int version = 3, const std::string& extra = "") {
        const std::string path = folder + "/" + name;
        int status = 0;
        // The extra argument goes in unquoted, so an empty one adds no argument to the command.
        ziptest::run("/usr/bin/python3 " + peerScript() + " make " + ziptest::quote(path) + " " +
                         std::to_string(version) + " " + extra,
                     &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    // Stereo matters here: the duration scan takes a file as variable when its Xing header sits at
    // 36, and a mono file, with the header at 21, counts as constant bit rate.
    std::string vbrMp3(const std::string& name) {
        const std::string path = folder + "/" + name;
        int status = 0;
        ziptest::run(
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=3 -ac 2 -c:a libmp3lame "
            "-q:a 4 " +
                ziptest::quote(path),
            &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    static std::string peerScript() {
        return ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                              "/lyrics/tests/mp3_peer.py");
    }
    // Gives one element per line the script prints, so the size of the result counts them; the
    // text comes as hexadecimal digits.
    std::vector<std::string> uslt(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(
            ziptest::run("/usr/bin/python3 " + peerScript() + " uslt " + ziptest::quote(path)));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // cmp ends with 0 for equal files alone; a difference and a missing file both give false.
    bool identical(const std::string& a, const std::string& b) {
        int status = 0;
        ziptest::run("cmp -s " + ziptest::quote(a) + " " + ziptest::quote(b), &status);
        return status == 0;
    }
    std::string copy(const std::string& path) {
        ziptest::run("cp " + ziptest::quote(path) + " " + ziptest::quote(path + ".orig"));
        return path + ".orig";
    }
    // A lyrics page reply: status digit, two characters, the lyrics (scrambled for the narrow
    // page).
    static std::string lyricsReply(char status, const std::string& lyrics, bool scrambled) {
        // The library drops the text up to the first '>' and the CR LF after it, so the status
        // digit leads the payload. Status '1' with the plain lyrics "x" gives "1", CR LF, "x".
        return "<html>\r\n" + std::string(1, status) + "\r\n" +
               (scrambled ? test::scrambleForService(lyrics) : lyrics);
    }
    std::vector<std::string> requests() { return server->requests(); }

    std::unique_ptr<httptest::LoopbackServer> server;
    // The stamps read as minutes, seconds and hundredths: the lines start at 1 s and 2 s, which
    // are positions 100 and 200 in the line look-up.
    static constexpr char kLyrics[] = "[00:01:00]first line\n[00:02:00]second line";
};

TEST_F(LyricStore, RequestBytesOfEveryTemplate) {
    loadPlayers();
    const std::string song = mp3("song.mp3", 3, "v1");
    const std::string win = windowsUtf8(song);
    const std::u16string wwin = ziptest::windows(song);
    // Status 0 for the lyrics pages ends each preview or marking after its first request, so every
    // call that sends at all leaves one entry in the log.
    server->setRoutes({{"find_sdk_search", "<x>\r\n1@#A@#B"}, {"lyrics", "<x>\r\n0"}});
    const std::string ga = ansi("가");  // CP949 bytes; UTF-8 ea b0 80 on the wire
    char out[256];
    EXPECT_EQ(LDB(LDBSearchLyrics)("a b", "&", out, sizeof out), 1);
    // An empty artist still sends the search, with five asterisks in its place. It takes both
    // texts blank, as two calls below, to send nothing.
    EXPECT_EQ(LDB(LDBSearchLyrics)("", "x", out, sizeof out), 1);
    EXPECT_EQ(LDB(LDBSearchLyrics)(ga.c_str(), "x", out, sizeof out), 1);
    EXPECT_EQ(LDB(LDBSearchLyrics)("  ", "", out, sizeof out), 0);  // 13, nothing sent
    Request r;
    std::vector<char16_t> wout(256);
    r.outText = wout.data();
    r.outSize = 256;
    r.isWide = 1;
    r.artistText = u"a b";
    r.titleText = u"가&";
    r.filePath = wwin.c_str();
    EXPECT_EQ(LDB(LDBSearchLyricsW)(&r), 0);
    EXPECT_EQ(LDB(LDBSearchLyricsViewW)(&r), 12);
    EXPECT_EQ(LDB(LDBMarkLyrics2W)(&r), 12);
    EXPECT_EQ(LDB(LDBAutoGetLyricsW)(&r), 0);  // status 0: 7
    char view[65535];
    EXPECT_EQ(LDB(LDBSearchLyricsView)("a", "b", view, 4096), 0);
    EXPECT_EQ(LDB(LDBMarkLyrics2)("a", "b", view, win.c_str(), 4096, nullptr), 0);
    EXPECT_EQ(LDB(LDBMarkLyrics)(win.c_str(), view, 4096, nullptr), 0);  // from TPE1/TIT2

    const std::string p = kPrefix;
    // Five asterisks, percent-encoded like other text, stand for a text that is absent.
    const std::string stars = "%2a%2a%2a%2a%2a";
    const std::string none =
        "&t_name=" + stars + "&t_title=" + stars + "&f_name=" + stars + "&f_title=" + stars;
    // Eleven calls give ten entries, in call order, because the blank search sends none. Each byte
    // is escaped, so "a b" becomes %61%20%62. An '&' is escaped twice: first to "%26", then each
    // of those three characters again, which gives %25%32%36. The seventh entry is the automatic
    // call, which repeats the request's own pair in the t_ and f_ fields.
    const std::vector<std::string> expected = {
        p + "find_sdk_search.asp?name=%61%20%62&title=%25%32%36",
        p + "find_sdk_search.asp?name=" + stars + "&title=%78",
        p + "find_sdk_search.asp?name=%ea%b0%80&title=%78",
        p + "find_sdk_search.asp?name=%61%20%62&title=%ea%b0%80%25%32%36",
        p + "lyrics_sdk_unicode.asp?name=%61%20%62&title=%ea%b0%80%25%32%36" + none,
        p + "lyrics_sdk_unicode.asp?name=%61%20%62&title=%ea%b0%80%25%32%36" + none,
        p + "lyrics_sdk_unicode.asp?name=%61%20%62&title=%ea%b0%80%25%32%36&t_name=%61%20%62"
            "&t_title=%ea%b0%80%25%32%36&f_name=%61%20%62&f_title=%ea%b0%80%25%32%36",
        p + "lyrics_sdk.asp?name=%61&title=%62" + none,
        p + "lyrics_sdk.asp?name=%61&title=%62" + none,
        // Marking from the file: TPE1 "Artist", TIT2 "Title"; the name "song.mp3" gives no pair.
        p +
            "lyrics_sdk.asp?name=%41%72%74%69%73%74&title=%54%69%74%6c%65&t_name=%41%72%74%69%73"
            "%74&t_title=%54%69%74%6c%65&f_name=" +
            stars + "&f_title=" + stars,
    };
    EXPECT_EQ(requests(), expected);
}

TEST_F(LyricStore, RepliesAndStatusDigits) {
    loadPlayers();
    char out[64];
    // The payload starts after the first '>', less a CR LF if one follows. A reply without a
    // bracket still counts as answered and gives an empty text.
    for (auto [reply, payload] : {std::pair<std::string, std::string>{"<a>\r\n1x", "1x"},
                                  {"<a>text", "text"},
                                  {"no bracket", ""}}) {
        server->setRoutes({{"find_sdk_search", reply}});
        // Overwrites the previous reply's text, so the empty payload has to come from a terminator
        // written by this call.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(LDB(LDBSearchLyrics)("a", "b", out, sizeof out), 1) << reply;
        EXPECT_EQ(std::string(out), payload);
    }
    const std::string song = mp3("song.mp3", 3, "v1");
    const std::string win = windowsUtf8(song);
    char view[65535];
    struct Row {
        char status;
        int result;          // LDBMarkLyrics (1 = success)
        const char* follow;  // the page asked next, "" for none
    } rows[] = {{'0', 0, ""},
                {'1', 1, ""},
                {'4', 1, ""},
                {'x', 0, ""},
                {'2', 1, "find_sdk_lyrics.asp?name=%41%72%74%69%73%74&title=%54%69%74%6c%65"},
                {'3', 1, "find_sdk_lyrics.asp?name=%2a%2a%2a%2a%2a&title=%2a%2a%2a%2a%2a"}};
    // Status 0 or an unknown one fails at once, while 1 and 4 mark straight away. Status 2 asks
    // for a candidate list by the tag pair and 3 by the pair from the file name; "song.mp3" yields
    // no such pair, hence the asterisks.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(1, row.status));
        // Clears the server's log, so that sent[1] is this row's second request and not one left
        // by an earlier row.
        ziptest::run("rm -f " + ziptest::quote(folder + "/server/requests"));
        // The first request matches both the second and the third route, and the row needs the
        // second. The "&t_" at its end keeps it from matching the later request for the candidate:
        // there the title is "Title 0:02", so more text follows %65 before "&t_". That request
        // falls to the last route and gets status 1.
        server->setRoutes({{"find_sdk_lyrics", "<x>\r\n2@#Artist@#Title 0:02@#5"},
                           {"name=%41%72%74%69%73%74&title=%54%69%74%6c%65" + std::string("&t_"),
                            lyricsReply(row.status, kLyrics, true)},
                           {"lyrics_sdk.asp", lyricsReply('1', kLyrics, true)}});
        EXPECT_EQ(LDB(LDBMarkLyrics)(win.c_str(), view, 65535, nullptr), row.result);
        const auto sent = requests();
        if (*row.follow) {
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[1], std::string(kPrefix) + row.follow);
        }
    }
    // The file-name pair after status 3.
    const std::string named = mp3("Singer - Tune.mp3", 0);
    ziptest::run("rm -f " + ziptest::quote(folder + "/server/requests"));
    server->setRoutes(
        {{"find_sdk_lyrics", "<x>0"}, {"lyrics_sdk.asp", lyricsReply('3', "", false)}});
    EXPECT_EQ(LDB(LDBMarkLyrics)(windowsUtf8(named).c_str(), view, 65535, nullptr), 0);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1], std::string(kPrefix) +
                                 "find_sdk_lyrics.asp?name=%53%69%6e%67%65%72&title=%54%75%6e%65");
    // The W preview answers 12 for anything but 1.
    Request r;
    std::vector<char16_t> wout(1024);
    r.outText = wout.data();
    r.outSize = 1024;
    r.isWide = 1;
    r.artistText = u"a";
    r.titleText = u"b";
    for (char status : {'0', '2', '3', '4', 'x'}) {
        // The wide exports ask the unicode page, whose lyrics come unscrambled.
        server->setRoutes({{"lyrics_sdk_unicode", lyricsReply(status, kLyrics, false)}});
        EXPECT_EQ(LDB(LDBSearchLyricsViewW)(&r), 12) << status;
    }
    server->setRoutes({{"lyrics_sdk_unicode", lyricsReply('1', kLyrics, false)}});
    EXPECT_EQ(LDB(LDBSearchLyricsViewW)(&r), 0);
    // The preview drops the time stamps and ends each line with CR LF, the last one too.
    EXPECT_EQ(std::u16string(wout.data()), u"first line\r\nsecond line\r\n");
}

TEST_F(LyricStore, CandidateClosestToTheSongIsMarked) {
    loadPlayers();
    const std::string path = folder + "/long.mp3";
    int status = 0;
    // The scan takes the bit rate from the first frame. Below 64 kbit/s the encoder's Info frame
    // has a higher rate than the audio, which would make the duration come out too short;
    // -write_xing 0 leaves that frame out.
    ziptest::run(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=300:duration=200.5 -c:a libmp3lame "
        "-b:a 48k -write_xing 0 " +
            ziptest::quote(path),
        &status);
    ASSERT_EQ(status, 0);
    // The time at the end of a title is compared with the song's 200.5 s. 3:19 is 199 s, 3:25 is
    // 205 s and 3:20 is 200 s, so they lie 1.5, 4.5 and 0.5 s away and A3 wins, although it is
    // last in the list. The second route, "A3" percent-encoded, answers with lyrics for that
    // choice alone.
    server->setRoutes({{"find_sdk_lyrics", "<x>\r\n3@#A1@#T 3:19@#5@#A2@#T 3:25@#9@#A3@#T 3:20@#1"},
                       {"name=%41%33", lyricsReply('1', kLyrics, true)},
                       {"lyrics_sdk_unicode", lyricsReply('2', "", false)}});
    Request r;
    // The text starts out empty with '?' behind it, so the comparison below also fails if the call
    // writes no terminator after its own text.
    std::vector<char16_t> wout(64, u'?');
    wout[0] = 0;
    r.outText = wout.data();
    r.outSize = 64;
    r.isWide = 1;
    r.artistText = u"Some";
    r.titleText = u"Song";
    const std::u16string file = ziptest::windows(path);
    r.filePath = file.c_str();
    EXPECT_EQ(LDB(LDBAutoGetLyricsW)(&r), 1);
    // The three requests are the first try on the unicode page, the candidate list, and the lyrics
    // of the chosen candidate.
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // The candidate's title goes back whole, with its time: "T 3:20" is %54%20%33%3a%32%30. The t_
    // and f_ pairs are sent as absent.
    EXPECT_EQ(sent[2], std::string(kPrefix) +
                           "lyrics_sdk.asp?name=%41%33&title=%54%20%33%3a%32%30"
                           "&t_name=%2a%2a%2a%2a%2a&t_title=%2a%2a%2a%2a%2a"
                           "&f_name=%2a%2a%2a%2a%2a&f_title=%2a%2a%2a%2a%2a");
    EXPECT_EQ(std::u16string(wout.data()), u"3");
    EXPECT_EQ(uslt(path).size(), 1u);
}

TEST_F(LyricStore, MarkedLyricsReadBackAtTheirTimes) {
    loadPlayers();
    const std::string path = mp3("song.mp3");
    server->setRoutes({{"lyrics_sdk_unicode", lyricsReply('1', kLyrics, false)}});
    Request r;
    std::vector<char16_t> view(4096);
    r.outText = view.data();
    r.outSize = 4096;
    r.isWide = 1;
    r.artistText = u"Artist";
    r.titleText = u"Title";
    const std::u16string file = ziptest::windows(path);
    r.filePath = file.c_str();
    ASSERT_EQ(LDB(LDBMarkLyrics2W)(&r), 0);
    EXPECT_EQ(std::u16string(view.data()), u"first line\r\nsecond line\r\n");
    ASSERT_EQ(uslt(path).size(), 1u);
    // Fourteen hexadecimal digits are seven bytes. The stored text opens with the mark type of the
    // current player, here index 0.
    EXPECT_EQ(uslt(path)[0].substr(0, 14), "5b51354d41524b");  // "[Q5MARK"
    EXPECT_EQ(LDB(LDBIsLyrics)(windowsUtf8(path).c_str()), 100);

    // Loads the record into slot 0, the one the line look-up reads; slot 1 serves the full text.
    ASSERT_EQ(LDB(LDBSetLyricsW)(file.c_str(), 0), 1);
    LineRequest line;
    std::vector<char16_t> text(64);
    line.outText = text.data();
    line.outSize = 64;
    line.isWide = 1;
    struct Row {
        std::uint32_t position;
        int index;
        const char16_t* text;
    } rows[] = {{0, 0, u"first line"},
                {150, 0, u"first line"},
                {199, 0, u"first line"},
                {200, 1, u"second line"},
                {100000, 1, u"second line"}};
    for (const Row& row : rows) {
        line.position = row.position;
        // The result is the length of the line in characters, without the terminator: 10 for
        // "first line" and 11 for "second line".
        EXPECT_EQ(LDB(LDBGetLyricsOneLineW)(&line),
                  static_cast<int>(std::u16string(row.text).size()));
        EXPECT_EQ(line.lineIndex, row.index) << row.position;
        EXPECT_EQ(std::u16string(text.data()), row.text);
    }
    // The narrow twins read the same record.
    char narrow[512];
    int index = -1;
    ASSERT_EQ(LDB(LDBSetLyrics)(windowsUtf8(path).c_str(), 0), 1);
    EXPECT_EQ(LDB(LDBGetLyricsOneLine)(250, narrow, &index), 11);
    EXPECT_EQ(std::string(narrow), "second line");
    EXPECT_EQ(index, 1);
    // Deleting: the wide deletion, then no lyrics.
    EXPECT_EQ(LDB(LDBDeleteLyricsW)(file.c_str()), 1);
    EXPECT_EQ(LDB(LDBIsLyrics)(windowsUtf8(path).c_str()), 5);
}

TEST_F(LyricStore, VariableBitRateOnAPlayerWithoutItSendsNothing) {
    loadPlayers(0);
    const std::string path = vbrMp3("vbr.mp3");
    const std::string orig = copy(path);
    // Both pages would answer with good lyrics, so a call that ignored the player's missing VBR
    // support would succeed and show up in the results, the log and the file.
    server->setRoutes({{"lyrics_sdk_unicode", lyricsReply('1', kLyrics, false)},
                       {"lyrics", lyricsReply('1', kLyrics, true)}});
    char view[65535];
    EXPECT_EQ(LDB(LDBMarkLyrics)(windowsUtf8(path).c_str(), view, 4096, nullptr), 0);
    EXPECT_EQ(LDB(LDBMarkLyrics2)("a", "b", view, windowsUtf8(path).c_str(), 4096, nullptr), 0);
    Request r;
    std::vector<char16_t> out(64);
    r.outText = out.data();
    r.outSize = 64;
    r.isWide = 1;
    r.artistText = u"a";
    r.titleText = u"b";
    const std::u16string file = ziptest::windows(path);
    r.filePath = file.c_str();
    // The wide marking reports the reason as 9, where the plain calls and the automatic one answer
    // just 0.
    EXPECT_EQ(LDB(LDBMarkLyrics2W)(&r), 9);
    EXPECT_EQ(LDB(LDBAutoGetLyricsW)(&r), 0);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(identical(path, orig));
    // Player 0 with VBR support: the same file is marked.
    loadPlayers(1);
    // The request is unchanged; the newly loaded table alone turns the refusal into a success.
    EXPECT_EQ(LDB(LDBMarkLyrics2W)(&r), 0);
}

// The checks down to loadPlayers expect a library that has no player table yet. As library() loads
// it once per process, a table loaded earlier in the same process could change their answers.
TEST_F(LyricStore, PlayerAndSlotEdgeCases) {
    LineRequest line;
    std::vector<char16_t> text(64);
    line.outText = text.data();
    line.outSize = 64;
    line.isWide = 1;
    EXPECT_EQ(LDB(LDBSetPlayerInfo)(0), 0);
    EXPECT_EQ(LDB(GetCurrPlayerIndex)(), 0);
    EXPECT_EQ(LDB(LDBGetLyricsOneLineW)(&line), -1);
    char narrow[512];
    int index = 5;
    EXPECT_EQ(LDB(LDBGetLyricsOneLine)(0, narrow, &index), -1);
    // Before a table, preview and marking answer 13 and send nothing; loads answer 0.
    Request r;
    r.artistText = u"a";
    r.titleText = u"b";
    r.filePath = u"C:\\x.mp3";
    EXPECT_EQ(LDB(LDBSearchLyricsViewW)(&r), 13);
    EXPECT_EQ(LDB(LDBMarkLyrics2W)(&r), 13);
    EXPECT_EQ(LDB(LDBSetLyricsW)(u"C:\\x.mp3", 0), 0);
    EXPECT_TRUE(requests().empty());

    // A path without a backslash gives -1 and a file that does not exist gives -2, so a caller can
    // tell the two apart.
    EXPECT_EQ(LDB(LDBInitPlayerInfo)("no-backslash.ini"), -1);
    EXPECT_EQ(LDB(LDBInitPlayerInfo)(windowsUtf8(folder + "/absent.ini").c_str()), -2);
    loadPlayers();
    EXPECT_EQ(LDB(LDBSetPlayerInfo)(2), 1);
    EXPECT_EQ(LDB(GetCurrPlayerIndex)(), 2);
    // With a table loaded, an index past its end is accepted and selects player 0. The same call
    // without a table answers 0.
    EXPECT_EQ(LDB(LDBSetPlayerInfo)(7), 1);
    EXPECT_EQ(LDB(GetCurrPlayerIndex)(), 0);

    // Names: the table's count on; all names with one CR LF each; bounded.
    NameTable names;
    std::vector<std::array<char16_t, 50>> buffers(50);
    for (int i = 0; i < 50; ++i)
        names.entries[i].name = buffers[static_cast<std::size_t>(i)].data();
    names.isWide = 1;
    // On input the count says how many entries are already taken. The players go in from entry 48:
    // "Q5 player" at 48, "Q6" at 49. Q7 no longer fits, and the result is the new total, 50.
    names.count = 48;
    EXPECT_EQ(LDB(GetPlayerInfos)(&names), 50);
    EXPECT_EQ(std::u16string(buffers[49].data()), u"Q6");
    char all[64];
    EXPECT_EQ(LDB(LDBGetPlayerNames)(all, sizeof all, -1), 3);
    EXPECT_EQ(std::string(all), "Q5 player\r\nQ6\r\nQ7\r\n");
    std::memset(all, 'Z', sizeof all);
    // Size 8 leaves room for seven characters and the terminator. The result is still the number
    // of players, not the length written.
    EXPECT_EQ(LDB(LDBGetPlayerNames)(all, 8, -1), 3);
    EXPECT_EQ(std::string(all), "Q5 play");
    EXPECT_EQ(all[8], 'Z');
    EXPECT_EQ(LDB(LDBGetPlayerNames)(all, sizeof all, 9), 3);  // past the count: untouched
    EXPECT_EQ(all[8], 'Z');
    // A null buffer of size 0 asks for the count alone.
    EXPECT_EQ(LDB(LDBGetPlayerNames)(nullptr, 0, 0), 3);

    // Full text twice: 1 then 0; slot 0 still answers.
    const std::string path = mp3("song.mp3");
    server->setRoutes({{"lyrics_sdk_unicode", lyricsReply('1', kLyrics, false)}});
    const std::u16string file = ziptest::windows(path);
    std::vector<char16_t> view(1024);
    r.outText = view.data();
    r.outSize = 1024;
    r.isWide = 1;
    r.filePath = file.c_str();
    ASSERT_EQ(LDB(LDBMarkLyrics2W)(&r), 0);
    ASSERT_EQ(LDB(LDBSetLyricsW)(file.c_str(), 0), 1);
    ASSERT_EQ(LDB(LDBSetLyricsW)(file.c_str(), 1), 1);
    // Slots 0 and 1 are the valid ones; any failure here would show as something other than 0.
    EXPECT_EQ(LDB(LDBSetLyricsW)(file.c_str(), 2), 0);
    std::vector<char16_t> full(40 + kGuard, u'G');
    // Five elements copy "pre:" with its terminator. The full text is appended to what the buffer
    // holds, so the buffer must contain a terminated string before the call.
    std::copy_n(u"pre:", 5, full.data());
    line.outText = full.data();
    line.outSize = 40;
    EXPECT_EQ(LDB(LDBGetFullLyricsW)(&line), 1);
    EXPECT_EQ(std::u16string(full.data()), u"pre:first line\r\nsecond line\r\n");
    // Reading the full text uses up slot 1, so a second call finds nothing until the slot is
    // loaded again.
    EXPECT_EQ(LDB(LDBGetFullLyricsW)(&line), 0);
    // A small buffer: the append is cut, the guard intact.
    ASSERT_EQ(LDB(LDBSetLyricsW)(file.c_str(), 1), 1);
    std::fill(full.begin(), full.end(), u'G');
    // Makes the buffer an empty string. Without this null the append would have no end of text to
    // start from among the 'G's.
    full[0] = 0;
    line.outSize = 8;
    // Size 8 includes the terminator, so seven characters fit; full[8] is the first element beyond
    // it.
    EXPECT_EQ(LDB(LDBGetFullLyricsW)(&line), 1);
    EXPECT_EQ(std::u16string(full.data()), u"first l");
    EXPECT_EQ(full[8], u'G');
    line.outText = text.data();
    line.outSize = 4;
    line.position = 500;
    // Slot 0 still holds its lines after the full-text reads. Position 500 lies past the second
    // stamp, and the result is the cut length, 3, not the full 11.
    EXPECT_EQ(LDB(LDBGetLyricsOneLineW)(&line), 3);
    EXPECT_EQ(std::u16string(text.data()), u"sec");

    // The same reply: W answers 0, the plain function 1.
    server->setRoutes({{"find_sdk_search", "<x>\r\n1@#A@#B@#"}});
    r.outText = view.data();
    r.outSize = 1024;
    EXPECT_EQ(LDB(LDBSearchLyricsW)(&r), 0);
    char out[64];
    EXPECT_EQ(LDB(LDBSearchLyrics)("a", "b", out, sizeof out), 1);
    EXPECT_EQ(std::u16string(view.data()), u"1@#A@#B@#");
}

TEST_F(LyricStore, HostileServiceLeavesTheFileAsItWas) {
    loadPlayers();
    const std::string path = mp3("song.mp3");
    const std::string orig = copy(path);
    const std::string win = windowsUtf8(path);
    struct Row {
        const char* name;
        httptest::Route route;
        int code;  // LDBMarkLyrics2Ansi's code
    };
    // The text is scrambled before it goes in, hence the false. Two of the three bytes of a UTF-8
    // character are then added; that damaged end does not stop the marking, and the row expects 0.
    std::string cutUtf8 = lyricsReply('1', test::scrambleForService("[00:01:00]x"), false);
    cutUtf8 += "\xea\xb0";  // a character cut short
    // Good lyrics, but on an error page or dripping in two bytes a second.
    const std::string good = lyricsReply('1', test::scrambleForService("[00:01:00]x"), false);
    // The first three rows carry usable lyrics, so the HTTP status or the slow pace alone causes
    // the 15. That code also covers the reply of 2,097,152 bytes, the reset and the stall. A
    // missing marker gives -1 and a different version -2. The row with one character too many
    // still marks the file.
    const Row rows[] = {
        {"error page", {"lyrics", good, "normal", 500}, 15},
        {"not found", {"lyrics", good, "normal", 404}, 15},
        {"drip", {"lyrics", good, "drip"}, 15},
        {"2 MB", {"lyrics", std::string(2 << 20, 'a')}, 15},
        {"cut UTF-8", {"lyrics", cutUtf8}, 0},
        {"invalid UTF-8", {"lyrics", "<a>\r\n\xff\xfe" + std::string(10, '\x80')}, 12},
        {"reset", {"lyrics", "x", "reset"}, 15},
        {"stall", {"lyrics", std::string(4000, 's'), "stall"}, 15},
        {"wrong marker", {"lyrics", "<a>\r\n1\r\n[Nothing]ABCDEF"}, -1},
        {"wrong version",
         {"lyrics", lyricsReply('1', test::scrambleForService("x", 1, 2, 7), false)},
         -2},
        {"odd pairs",
         {"lyrics", lyricsReply('1', test::scrambleForService("[00:01:00]y") + "A", false)},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server->setRoutes({row.route});
        std::vector<char> out(65536 + kGuard, 'G');
        Request r;
        r.outText = out.data();
        r.outSize = 65536;
        r.artistText = "a";
        r.titleText = "b";
        r.filePath = win.c_str();
        const auto start = std::chrono::steady_clock::now();
        // The dripping reply keeps sending and does not pause for the 2 s of the stall time-out,
        // so the limit below holds only if something besides that time-out ends the request.
        EXPECT_EQ(LDB(LDBMarkLyrics2Ansi)(&r), row.code);
        // The stall time-out is 2 s: no answer holds the request much longer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        for (std::size_t i = 65536; i < out.size(); ++i)
            ASSERT_EQ(out[i], 'G');
        // Rows that answer 0 rewrite the file on purpose, so the comparison is for the failures.
        if (row.code != 0) {
            EXPECT_TRUE(identical(path, orig));
        }
        // Puts the unmarked file back, so that each row starts from the same bytes even after a
        // row that marked it.
        ziptest::run("cp " + ziptest::quote(orig) + " " + ziptest::quote(path));
    }
    // A server that is not there; then no host at all: "not set" and nothing sent.
    const int port = server->port();
    server->stop();
    setHost("127.0.0.1:" + std::to_string(port));
    char view[65535];
    Request r;
    std::vector<char> out(256);
    r.outText = out.data();
    r.outSize = 256;
    r.artistText = "a";
    r.titleText = "b";
    r.filePath = win.c_str();
    EXPECT_EQ(LDB(LDBMarkLyrics2Ansi)(&r), 15);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", 0, KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    RegDeleteValueW(key, u"LyricsServiceHost");
    RegCloseKey(key);
    // A missing host has its own code, different from the 15 for a host that does not answer; the
    // plain preview reports it as 0.
    EXPECT_EQ(LDB(LDBSearchLyricsAnsi)(&r), kLDBServiceNotSet);
    EXPECT_EQ(LDB(LDBSearchLyricsView)("a", "b", view, 100), 0);
    EXPECT_TRUE(identical(path, orig));
}

TEST_F(LyricStore, OneConnectionAndNoWaitForTheNetwork) {
    loadPlayers();
    server->setRoutes({{"find_sdk_search", "<x>\r\n1@#A@#B"},
                       {"lyrics_sdk_unicode", lyricsReply('1', kLyrics, false)},
                       {"stall", std::string(4000, 's'), "stall"}});
    char out[64];
    EXPECT_EQ(LDB(LDBSearchLyrics)("a", "b", out, sizeof out), 1);
    EXPECT_EQ(LDB(LDBSearchLyrics)("c", "d", out, sizeof out), 1);
    const std::string path = mp3("song.mp3");
    const std::u16string file = ziptest::windows(path);
    Request r;
    std::vector<char16_t> view(1024);
    r.outText = view.data();
    r.outSize = 1024;
    r.isWide = 1;
    r.artistText = u"a";
    r.titleText = u"b";
    r.filePath = file.c_str();
    ASSERT_EQ(LDB(LDBMarkLyrics2W)(&r), 0);
    // Two searches and one marking, through narrow and wide exports, share a single connection: it
    // is kept open between requests and between functions.
    EXPECT_EQ(server->connections(), 1);
    ASSERT_EQ(LDB(LDBSetLyricsW)(file.c_str(), 0), 1);

    // A request is held at the server on one thread (its stall time-out longer than this test
    // waits); the line look-up answers on another while it is still held.
    DWORD stall = 120;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"LyricsServiceStallTimeout",
                    REG_DWORD, &stall, 4);
    std::atomic<bool> finished{false};
    server->setRoutes({{"find_sdk_search", "<x>\r\n1@#A@#B", "hold"}});
    // This thread has its own request and buffer, because the main thread and the look-up run
    // while its call is still open.
    std::thread staller([&] {
        Request s;
        std::vector<char16_t> o(8192);
        s.outText = o.data();
        s.outSize = 8192;
        s.isWide = 1;
        s.artistText = u"a";
        s.titleText = u"b";
        EXPECT_EQ(LDB(LDBSearchLyricsW)(&s), 0);  // answered once let go
        finished = true;
    });
    // Three requests came before, so the fourth in the log means the held one has reached the
    // server and the look-up starts while it is open.
    while (server->requests().size() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LineRequest line;
    std::vector<char16_t> text(64);
    line.outText = text.data();
    line.outSize = 64;
    line.isWide = 1;
    line.position = 250;
    std::atomic<bool> answered{false};
    // A plain int is enough: the thread writes it before setting answered, and it is read after
    // the join.
    int code = 0;
    std::thread liner([&] {
        code = LDB(LDBGetLyricsOneLineW)(&line);
        answered = true;
    });
    // A look-up that waited for the request would wait here until the release below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // EXPECT and not ASSERT, because the test must go on to the release and the joins: destroying
    // a thread that is still joinable ends the process.
    EXPECT_TRUE(answered) << "the line look-up waited for the held request";
    EXPECT_FALSE(finished);  // answered while the request was still held
    // Has to precede the joins, since the held search can return its answer only once the server
    // lets it go.
    server->release();
    liner.join();
    staller.join();
    EXPECT_EQ(code, 11);
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmo::lyrics
