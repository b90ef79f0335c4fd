// Song look-ups over the loopback server: the wave-form service's answers and the metadata
// service's searches and releases, what each request carries, and hostile replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "album_grouping.h"
#include "loopback_server.h"
#include "song_service.h"
#include "win/objbase.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::identify {
namespace {

using Clock = std::chrono::steady_clock;

// A folder of the running case's own (cases of one name in two suites run side by side).
std::string scratch() {
    // Works only while a case is running, which includes the building of its fixture.
    // TALMO_BUILD_DIR must be set, as its value goes straight into a std::string.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(std::getenv("TALMO_BUILD_DIR")) + "/scratch/song-" +
           info->test_suite_name() + "." + info->name();
}

// A recording on track `track` of a 10-track medium of release `release`.
std::string waveRecording(const std::string& id, const std::string& title,
                          const std::string& artist, const std::string& release, int track) {
    // The arguments go in as they are, without XML escaping, which lets a case plant broken bytes
    // in an id or title.
    return "<recording><id>" + id + "</id><title>" + title +
           "</title><artists><artist><id>a1</id>"
           "<name>" +
           artist + "</name></artist></artists><releases><release><id>" + release +
           "</id><title>Album</title><mediums><medium><position>1</position><track_count>10"
           "</track_count><tracks><track><position>" +
           std::to_string(track) +
           "</position></track></tracks></medium></mediums></release></releases></recording>";
}

// The score is passed as text so that a case can also send one that isn't a number.
std::string waveResult(const std::string& score, const std::string& recordings) {
    return "<result><id>t1</id><score>" + score + "</score><recordings>" + recordings +
           "</recordings></result>";
}

// An empty argument gives a valid answer without matches, which is different from a failed
// request.
std::string waveReply(const std::string& results) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>ok</status><results>" +
           results + "</results></response>";
}

// The count of 2 is fixed and says nothing about how many recordings the caller put in.
std::string searchReply(const std::string& recordings) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/"
           "ns/mmd-2.0#\" xmlns:ext=\"http://musicbrainz.org/ns/ext#-2.0\"><recording-list "
           "count=\"2\" offset=\"0\">" +
           recordings + "</recording-list></metadata>";
}

// The track's place is written twice, as the list's offset and as the track's number: track 5
// gives offset 4 and number 5.
std::string searchRecording(const std::string& id, int score, const std::string& title,
                            const std::string& release, int track) {
    return "<recording id=\"" + id + "\" ext:score=\"" + std::to_string(score) + "\"><title>" +
           title +
           "</title><artist-credit><name-credit><artist id=\"a1\"><name>Singer</name>"
           "</artist></name-credit></artist-credit><release-list><release id=\"" +
           release +
           "\"><title>Album</title><medium-list><medium><position>1</position><track-list "
           "count=\"10\" offset=\"" +
           std::to_string(track - 1) + "\"><track id=\"t\"><number>" + std::to_string(track) +
           "</number><title>" + title +
           "</title></track></track-list></medium></medium-list></release></release-list>"
           "</recording>";
}

// Two media of different length show whether the asked one is read: medium 1 has one track and
// medium 2 has two. The genre with the higher count comes second, so taking the first one listed
// would give the wrong answer.
const char* kRelease =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata xmlns=\"http://musicbrainz.org/ns/"
    "mmd-2.0#\"><release id=\"0f0e0d0c-0000-4000-8000-000000000001\"><title>Second Album</title>"
    "<artist-credit><name-credit><artist id=\"a1\"><name>Singer</name></artist></name-credit>"
    "</artist-credit><date>1999-04-01</date><disambiguation>blue</disambiguation><genre-list>"
    "<genre id=\"g1\" count=\"1\"><name>pop</name></genre><genre id=\"g2\" count=\"4\"><name>"
    "rock</name></genre></genre-list><medium-list count=\"2\"><medium><position>1</position>"
    "<track-list count=\"1\"><track><position>1</position><recording id=\"r-one\"><title>Intro"
    "</title></recording></track></track-list></medium><medium><position>2</position>"
    "<track-list count=\"2\"><track><position>1</position><recording id=\"r-two\"><title>Two"
    "</title></recording></track><track><position>2</position><recording id=\"r-three\"><title>"
    "Three</title></recording></track></track-list></medium></medium-list></release></metadata>";

// Each case gets its own server, registry file and scratch folder, so requests counted in one case
// can't come from another.
class SongLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before reopenStore, which is what makes the store move to this case's file.
        setenv("TALMO_REGISTRY", (scratch() + "-registry.db").c_str(), 1);
        registry::reopenStore();
        CoInitialize(nullptr);
    }
    void TearDown() override { CoUninitialize(); }
    // The default key holds characters that mean something in a form body, so a key sent unescaped
    // would show. Gaps are 0 to keep the cases quick, and the 2-second limits let the stalling
    // replies end soon.
    SongSettings settings(const std::string& key = "K3y+&=") {
        SongSettings s;
        s.waveHost = s.textHost = server.host();
        s.waveKey = key;
        s.waveGapMs = s.textGapMs = 0;
        s.userAgent = "SONGTEST";
        s.connectSeconds = 2;
        s.stallSeconds = 2;
        return s;
    }
    // Built together with the fixture and therefore already there when SetUp and settings() run.
    httptest::LoopbackServer server{scratch()};
};

TEST_F(SongLookup, WaveFormModes) {
    const std::string one = waveRecording("r1", "Song", "Singer", "rel-1", 5);
    const std::string other = waveRecording("r2", "Other Song", "Someone", "rel-2", 2);
    // Only the title can narrow the list: the album fits both recordings, the artist neither, and
    // "OTHER song" equals "Other Song" once case is ignored.
    const SongHints hints{u"Album", u"nobody", u"OTHER song"};
    struct Row {
        const char* name;
        // Mode 1 takes the fingerprint's matches as they come, even though the hints are passed
        // there too. Mode 3 narrows them by the hints, but keeps the whole list when no title
        // fits.
        LONG mode;
        std::string reply;
        LONG status;
        // The ids in the order expected, best score first: 0.6 for r1 and 0.9 for r2 give r2, r1.
        // The scores 0.49 and 0.1 are both dropped, while 0.6 is kept.
        std::vector<std::u16string> recordings;
    } rows[] = {
        {"one", 1, waveReply(waveResult("0.93", one)), kSongOne, {u"r1"}},
        {"two, best first",
         1,
         waveReply(waveResult("0.6", one) + waveResult("0.9", other)),
         kSongSeveral,
         {u"r2", u"r1"}},
        {"none", 1, waveReply(""), kSongNone, {}},
        {"low scores",
         1,
         waveReply(waveResult("0.49", one) + waveResult("0.1", other)),
         kSongNone,
         {}},
        {"narrowed by title",
         3,
         waveReply(waveResult("0.9", one) + waveResult("0.8", other)),
         kSongOne,
         {u"r2"}},
        {"no hint matches",
         3,
         waveReply(waveResult("0.9", one) + waveResult("0.8", other)),
         kSongSeveral,
         {u"r1", u"r2"}},
    };
    SongService service(settings());
    for (const Row& row : rows) {
        server.setRoutes({{"/v2/lookup", row.reply}});
        std::vector<SongCandidate> found;
        LONG status = 0;
        SongHints h = hints;
        // The row is picked out by its name, so the two texts have to stay equal. With the title
        // replaced nothing fits, and both recordings must remain.
        if (std::string(row.name) == "no hint matches") h.title = u"elsewhere";
        ASSERT_EQ(findSong(service, row.mode, "AQADtEmUaEkS", 125, &h, found, status), S_OK)
            << row.name;
        EXPECT_EQ(status, row.status) << row.name;
        std::vector<std::u16string> ids;
        for (const SongCandidate& c : found)
            ids.push_back(c.recordingId);
        EXPECT_EQ(ids, row.recordings) << row.name;
    }
    // Every request is a form post of the key, the duration and the fingerprint.
    const auto bodies = server.bodies();
    // One request per row, so mode 3 doesn't go on to a text search when the fingerprint already
    // gave matches.
    ASSERT_EQ(bodies.size(), std::size(rows));
    // In the key + & = become %2B %26 %3D. The pluses in meta stay bare, as there they stand for
    // spaces between the words.
    EXPECT_EQ(bodies[0],
              "client=K3y%2B%26%3D&format=xml&meta=recordings+releases+tracks&duration=125&"
              "fingerprint=AQADtEmUaEkS");
    for (const std::string& r : server.requests())
        EXPECT_EQ(r, "/v2/lookup");
}

// The numbers differ from one another (medium 1, track 5, 10 tracks), so a mix-up between the
// fields would show.
TEST_F(SongLookup, TheCandidateCarriesItsPlace) {
    server.setRoutes(
        {{"/v2/lookup",
          waveReply(waveResult("0.93", waveRecording("r1", "Song", "Singer", "rel-1", 5)))}});
    SongService service(settings());
    std::vector<SongCandidate> found;
    LONG status = 0;
    ASSERT_EQ(findSong(service, 1, "AQAD", 60, nullptr, found, status), S_OK);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, u"Song");
    EXPECT_EQ(found[0].artist, u"Singer");
    EXPECT_EQ(found[0].releaseId, u"rel-1");
    EXPECT_EQ(found[0].medium, 1);
    EXPECT_EQ(found[0].track, 5);
    EXPECT_EQ(found[0].trackCount, 10);
}

// The route holds a good match, so a request sent in spite of the empty key would be seen in the
// server's list.
TEST_F(SongLookup, WithoutAKeyNothingIsSent) {
    server.setRoutes(
        {{"/v2/lookup", waveReply(waveResult("0.9", waveRecording("r1", "S", "A", "x", 1)))}});
    SongService service(settings(""));
    std::vector<SongCandidate> found;
    LONG status = 0;
    // S_FALSE: nothing was asked, which is not "no match".
    EXPECT_EQ(findSong(service, 1, "AQAD", 60, nullptr, found, status), S_FALSE);
    EXPECT_EQ(status, kSongNone);
    EXPECT_TRUE(server.requests().empty());
}

// The second recording scores 79 and is dropped, the first scores 100 and is kept.
TEST_F(SongLookup, TextSearchKeepsGoodScoresAndQuotesEveryTerm) {
    server.setRoutes(
        {{"/ws/2/recording", searchReply(searchRecording("r1", 100, "Song", "rel-1", 5) +
                                         searchRecording("r2", 79, "Song", "rel-2", 3))}});
    SongService service(settings());
    // The hints are full of search syntax: a backslash, a star, quotes, AND and a field name with
    // its colon. They have to reach the service as plain words to look for, not as operators.
    const SongHints hints{u"Al\\bum*", u"A \"B\" AND C", u"title: x"};
    std::vector<SongCandidate> found;
    LONG status = 0;
    ASSERT_EQ(findSong(service, 2, "", 0, &hints, found, status), S_OK);
    EXPECT_EQ(status, kSongOne);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].recordingId, u"r1");
    EXPECT_EQ(found[0].track, 5);
    EXPECT_EQ(found[0].artist, u"Singer");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    const std::string prefix = "/ws/2/recording?query=";
    ASSERT_EQ(request.rfind(prefix, 0), 0u) << request;
    // The query ends at the first bare '&'. That holds because an '&' within a term would have
    // been sent as %26.
    const std::string query = request.substr(prefix.size(), request.find('&') - prefix.size());
    // Decoded by python's own URL parser: one quoted phrase per field.
    std::string decoded;
    // Each %XX is turned back into its byte, so %22 gives a quote, and i then skips the two
    // digits. Other characters must be ones that a URL allows unescaped; a bare '+' for a space
    // fails here, and so does an escape cut short at the end.
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (query[i] == '%' && i + 2 < query.size()) {
            decoded += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(query[i])) ||
                        std::string("-_.~").find(query[i]) != std::string::npos)
                << query;
            decoded += query[i];
        }
    }
    // Within a phrase the quote and the backslash each get a backslash in front, while the star
    // and the colon lose their meaning through the quotes alone.
    EXPECT_EQ(decoded,
              "recording:\"title: x\" AND artist:\"A \\\"B\\\" AND C\" AND release:\"Al\\\\bum*\"");
}

// The second round must be answered from what the service kept of the first, with the same content
// and no new request.
TEST_F(SongLookup, AReleaseIsAskedOnce) {
    server.setRoutes({{"/ws/2/release/", kRelease}});
    SongService service(settings());
    const std::u16string id = u"0f0e0d0c-0000-4000-8000-000000000001";
    for (int round = 0; round < 2; ++round) {
        // A fresh record per round, so that values left over from the first can't pass for an
        // answer in the second.
        ReleaseRecord r;
        ASSERT_EQ(service.release(id, 2, r), S_OK);
        EXPECT_EQ(r.title, u"Second Album");
        // The reply's date is 1999-04-01, of which the year alone is kept. The genre is rock
        // because its count of 4 beats pop's 1.
        EXPECT_EQ(r.year, u"1999");
        EXPECT_EQ(r.disambiguation, u"blue");
        EXPECT_EQ(r.genre, u"rock");
        ASSERT_EQ(r.tracks.size(), 2u);
        EXPECT_EQ(r.tracks[1].recordingId, u"r-three");
    }
    EXPECT_EQ(server.requests().size(), 1u);
    ReleaseRecord r;
    // Such an id would change the path and query of the request, so it is refused before anything
    // is sent, as the unchanged count below shows.
    EXPECT_EQ(service.release(u"../x?y", 1, r), E_INVALIDARG);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SongLookup, RequestsToOneHostKeepTheirGap) {
    server.setRoutes({{"/ws/2/recording", searchReply("")}});
    const SongHints hints{u"", u"", u"x"};
    // Three requests make two gaps: the spaced run takes at least that long. The run without a
    // gap is done before it could have waited those two seconds; three loopback requests take
    // a small part of that even on a machine three times oversubscribed.
    const long spaced = 1000;
    for (long gap : {spaced, 0L}) {
        SongSettings s = settings();
        s.textGapMs = gap;
        // A new service per run, as the gap comes in with its settings.
        SongService service(s);
        const auto start = Clock::now();
        for (int i = 0; i < 3; ++i) {
            std::vector<SongCandidate> found;
            LONG status = 0;
            ASSERT_EQ(findSong(service, 2, "", 0, &hints, found, status), S_OK);
        }
        const auto took = Clock::now() - start;
        // With a gap of 1000 ms the third request can't leave before 2000 ms. The lower bound is
        // exact, while the upper one for the run without a gap is generous.
        if (gap)
            EXPECT_GE(took, std::chrono::milliseconds(2 * spaced));
        else
            EXPECT_LT(took, std::chrono::seconds(2));
        // The next host's turn must not inherit this gap.
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    }
}

// Whatever comes back, a look-up has to end within its time limits with a failure or a
// well-defined status, and must leave the service fit for the next one.
TEST_F(SongLookup, HostileRepliesGiveAnAnswerInTime) {
    // 100000 opened elements that are not closed: a parser that calls itself for each level could
    // run out of stack.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";
    // 20 << 20 is 20971520 spaces inside an otherwise well-formed reply, so its size is the reason
    // to refuse it.
    const std::string huge = waveReply(std::string(20u << 20, ' '));
    struct Row {
        const char* name;
        // The drip route holds a reply that would match if it were waited for, so its failure
        // shows that the whole transfer is limited and not just the silence between two pieces.
        httptest::Route route;
        // Broken XML, an error status and a transfer that doesn't finish are failures. Bad bytes
        // or values inside well-formed XML are not: invalid UTF-8 still gives its one recording,
        // and a score of "high" or a position of "one" or -3 just yields no candidate.
        bool fails;
        LONG status = kSongNone;
    } rows[] = {
        {"truncated", {"/v2/lookup", waveReply(waveResult("0.9", "<recording><id>r"))}, true},
        {"20 MB", {"/v2/lookup", huge}, true},
        {"deeply nested", {"/v2/lookup", "<response>" + nested}, true},
        {"invalid UTF-8",
         {"/v2/lookup",
          waveReply(waveResult("0.9", waveRecording("r\xff\xfe", "\xc3(", "A", "x", 1)))},
         false,
         kSongOne},
        {"wrong types",
         {"/v2/lookup",
          waveReply(waveResult("high", waveRecording("r1", "S", "A", "x", 1)) +
                    waveResult("0.9",
                               "<recording><id>r2</id><releases><release><id>x</id>"
                               "<mediums><medium><position>one</position><tracks><track>"
                               "<position>-3</position></track></tracks></medium>"
                               "</mediums></release></releases></recording>"))},
         false},
        {"error status", {"/v2/lookup", "<response><status>error</status></response>"}, true},
        {"stall", {"/v2/lookup", std::string(1000, 's'), "stall"}, true},
        {"drip",
         {"/v2/lookup", waveReply(waveResult("0.93", waveRecording("r1", "S", "A", "x", 1))),
          "drip"},
         true},
        {"busy", {"/v2/lookup", "busy", "normal", 503, {{"Retry-After", "1"}}}, true},
        {"not found", {"/v2/lookup", "<x/>", "normal", 404}, true},
    };
    // One service serves all the rows, so state left behind by a bad reply would show in the rows
    // after it.
    SongService service(settings());
    for (const Row& row : rows) {
        server.setRoutes({row.route});
        // The server's list keeps growing over the rows, hence the count taken before each
        // look-up.
        const std::size_t before = server.requests().size();
        std::vector<SongCandidate> found;
        LONG status = 0;
        const auto start = Clock::now();
        const HRESULT hr = findSong(service, 1, "AQAD", 60, nullptr, found, status);
        // Far above the 2-second limits in the settings, to leave room for the retry and a slow
        // machine, but low enough to catch a look-up that hangs.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << row.name;
        EXPECT_EQ(FAILED(hr), row.fails) << row.name << " " << std::hex << hr;
        // The status has a meaning only when the call succeeded.
        if (!row.fails) {
            EXPECT_EQ(status, row.status) << row.name;
        }
        const std::size_t sent = server.requests().size() - before;
        // The 503 with its Retry-After is tried once more, giving 2 requests. The 404 and the
        // failures in transfer or content are not repeated.
        EXPECT_EQ(sent, row.route.status == 503 ? 2u : 1u) << row.name;
    }
    // A release that drips in is not reachable, within the time-outs.
    server.setRoutes({{"/ws/2/release/", kRelease, "drip"}});
    ReleaseRecord release;
    const auto start = Clock::now();
    EXPECT_EQ(service.release(u"0f0e0d0c-0000-4000-8000-000000000001", 1, release),
              HRESULT_FROM_WIN32(ERROR_NOT_READY));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    // With the server gone the connection itself has to fail, and that must come out as a failure,
    // not as "no match".
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<SongCandidate> found;
    LONG status = 0;
    EXPECT_TRUE(FAILED(findSong(service, 1, "AQAD", 60, nullptr, found, status)));
}

// Fills in just what the grouping cases vary: release, date, medium and track. The track count is
// 10 for all, so it can't decide between two media.
SongCandidate onMedium(const char* release, const char* date, int track, int medium = 1) {
    SongCandidate c;
    c.releaseId = toUtf16(release);
    c.date = toUtf16(date);
    c.medium = medium;
    c.track = track;
    c.trackCount = 10;
    return c;
}

// groupAlbums is called on hand-made candidates, so these cases need neither the server nor the
// fixture.
TEST(AlbumGrouping, TheMediumHoldingMostFilesWinsAndTiesGoToTheEarlierDate) {
    using Files = std::vector<std::vector<SongCandidate>>;
    struct Row {
        const char* name;
        // One inner list per file, holding its candidates with the best first. A file listed on
        // tracks 7 and 4 of one medium joins with 7, as order counts here and not the lower
        // number. An empty list is a file without candidates.
        Files files;
        // The fewest files that make an album. With 2, release c holding one file gives no group,
        // and neither do two files on different media of one release; with 1, a single file is
        // enough.
        std::size_t least;
        // Per group: release id, then (file index, track) pairs.
        std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, int>>>> groups;
    } rows[] = {
        {"most files",
         {{onMedium("b", "2001", 5), onMedium("a", "1990", 1)},
          {onMedium("b", "2001", 2)},
          {onMedium("c", "1990", 3)}},
         2,
         {{"b", {{0, 5}, {1, 2}}}}},
        {"equal counts: the earlier date",
         {{onMedium("late", "2005-01", 1), onMedium("early", "2005", 4)},
          {onMedium("late", "2005-01", 2), onMedium("early", "2005", 6)}},
         2,
         {{"early", {{0, 4}, {1, 6}}}}},
        {"a dated medium before an undated one",
         {{onMedium("a", "", 1), onMedium("z", "2010", 1)},
          {onMedium("a", "", 2), onMedium("z", "2010", 2)}},
         2,
         {{"z", {{0, 1}, {1, 2}}}}},
        {"same date: the lower id",
         {{onMedium("m2", "1999", 1), onMedium("m1", "1999", 9)},
          {onMedium("m2", "1999", 2), onMedium("m1", "1999", 8)}},
         2,
         {{"m1", {{0, 9}, {1, 8}}}}},
        {"another medium of one release is another album",
         {{onMedium("r", "1999", 1, 1)}, {onMedium("r", "1999", 1, 2)}},
         2,
         {}},
        {"one file is an album only when one is enough",
         {{onMedium("solo", "1999", 3)}, {}},
         1,
         {{"solo", {{0, 3}}}}},
        {"two albums in turn",
         {{onMedium("a", "1", 1)},
          {onMedium("a", "1", 2)},
          {onMedium("b", "1", 1)},
          {onMedium("b", "1", 2)},
          {onMedium("a", "1", 3)}},
         2,
         {{"a", {{0, 1}, {1, 2}, {4, 3}}}, {"b", {{2, 1}, {3, 2}}}}},
        {"a file on two tracks of one medium joins with its best",
         {{onMedium("a", "1", 7), onMedium("a", "1", 4)}, {onMedium("a", "1", 2)}},
         2,
         {{"a", {{0, 7}, {1, 2}}}}},
    };
    for (const Row& row : rows) {
        const std::vector<AlbumGrouping> got = groupAlbums(row.files, row.least);
        // Has to stop the case on a difference, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(got.size(), row.groups.size()) << row.name;
        for (std::size_t g = 0; g < got.size(); ++g) {
            EXPECT_EQ(toUtf8(got[g].album.releaseId), row.groups[g].first) << row.name;
            // The files are compared in order, so a group must list them by rising index, each
            // with its track on the winning medium.
            std::vector<std::pair<std::size_t, int>> files;
            for (const AlbumGrouping::File& f : got[g].files)
                files.emplace_back(f.index, f.track);
            EXPECT_EQ(files, row.groups[g].second) << row.name;
        }
    }
}

}  // namespace
}  // namespace talmo::identify
