// The identification service module against a scripted server on 127.0.0.1 whose replies follow
// the public web service's XML: disc ids judged by an independent script over cd-info, look-ups,
// the objects' fields at their places, and replies that are cut short or garbage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../../../../platform/cdrip/tests/disc_peer.h"
#include "../../../../platform/http/tests/loopback_server.h"
#include "cd_identify.h"
#include "disc_toc.h"
#include "release_reply.h"
#include "talmo/testkit/command.h"
#include "win/comutil.h"
#include "win/drives.h"
#include "win/mci.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::identify {
namespace {

using com::Bstr;
using com::ComPtr;
using testkit::run;
using testkit::shellQuote;

// ---- replies -----------------------------------------------------------------------------------

std::string trackXml(int i) {
    // The number runs through every text of the track, so an expectation such as "Song 2" or
    // "rec-3" shows which track was read. The two credits are joined by " feat. ", which lets a
    // test tell the first artist from the full credit.
    const std::string n = std::to_string(i);
    return "<track id=\"t" + n + "\"><position>" + n + "</position><number>" + n +
           "</number><recording id=\"rec-" + n + "\"><title>Song " + n +
           "</title><disambiguation>live " + n +
           "</disambiguation><artist-credit><name-credit joinphrase=\" feat. \"><artist "
           "id=\"a1\"><name>Alpha</name></artist></name-credit><name-credit><artist "
           "id=\"a3\"><name>Gamma</name></artist></name-credit></artist-credit></recording>"
           "</track>";
}

// A release whose second medium holds the disc `discId`, with `tracks` tracks.
std::string releaseXml(const std::string& id, const std::string& title, const std::string& discId,
                       int tracks) {
    std::string list;
    for (int i = 1; i <= tracks; ++i)
        list += trackXml(i);
    // Texts go in unescaped, so a caller passes "&amp;" for an ampersand. The first medium carries
    // another disc's id and a single track: picking the wrong medium shows as a track count of 1.
    // The second artist is credited under a name of its own, "Beta Credited", beside the artist's
    // name "Beta".
    return "<release id=\"" + id + "\"><title>" + title +
           "</title><status>Official</status><artist-credit><name-credit joinphrase=\" &amp; "
           "\"><artist id=\"a1\"><name>Alpha</name></artist></name-credit><name-credit><name>Beta "
           "Credited</name><artist id=\"a2\"><name>Beta</name></artist></name-credit>"
           "</artist-credit><date>1999-05-01</date><label-info-list count=\"1\"><label-info>"
           "<catalog-number>CAT-1</catalog-number><label id=\"l1\"><name>Label One</name></label>"
           "</label-info></label-info-list><release-group id=\"g1\" type=\"Album\"><title>" +
           title +
           "</title><primary-type>Album</primary-type></release-group><disambiguation>first "
           "press</disambiguation><genre-list><genre id=\"g\" count=\"3\"><name>rock</name></genre>"
           "<genre id=\"h\" count=\"1\"><name>pop</name></genre></genre-list><medium-list "
           "count=\"2\"><medium><position>1</position><disc-list count=\"1\"><disc "
           "id=\"OTHER-DISC\"/></disc-list><track-list count=\"1\"><track id=\"x\"><position>1"
           "</position><recording id=\"rx\"><title>Other medium</title></recording></track>"
           "</track-list></medium><medium><position>2</position><disc-list count=\"1\"><disc "
           "id=\"" +
           discId + "\"/></disc-list><track-list count=\"" + std::to_string(tracks) + "\">" + list +
           "</track-list></medium></medium-list></release>";
}

// The count attribute follows the vector, so an empty one gives a well-formed reply with a release
// list of count 0, which a look-up has to take as no match rather than as damage.
std::string discReply(const std::string& discId, const std::vector<std::string>& releases) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata "
        "xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\"><disc id=\"" +
        discId + "\"><sectors>95462</sectors><release-list count=\"" +
        std::to_string(releases.size()) + "\">";
    for (const std::string& r : releases)
        body += r;
    return body + "</release-list></disc></metadata>";
}

// ---- fixture -----------------------------------------------------------------------------------

// The module registered in a registry of the test's own, a server on 127.0.0.1 as the service
// and two disc images: D: three audio tracks, F: two audio tracks and a data track.
class Identify : public ::testing::Test {
  protected:
    // The order matters: the registry's path is set before the store is reopened, so that
    // registering the module and writing the address below both land in this test's own file.
    // TALMO_BUILD_DIR must be set, since its value goes into a std::string without a null check.
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = std::string(std::getenv("TALMO_BUILD_DIR")) + "/scratch/identify-" + name;
        run("rm -rf " + shellQuote(folder) + " && mkdir -p " + shellQuote(folder));
        server = std::make_unique<httptest::LoopbackServer>(folder + "/server");
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        registry::reopenStore();
        CoInitialize(nullptr);
        module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        setAddress("http://" + server->host());
    }
    // The control is let go while COM is still up; left to the fixture's destructor, its release
    // would come after CoUninitialize.
    void TearDown() override {
        control.reset();
        CoUninitialize();
    }
    void setAddress(const std::string& address) {
        const std::u16string value = toUtf16(address);
        // The size is in bytes and includes the terminator: an empty address is written as 2
        // bytes, a present but empty value, not a missing one.
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"IdentifyServer",
                            REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
    }
    ComPtr<IIdentifyControl> makeControl() {
        ComPtr<IIdentifyControl> c;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns one. After a failure the caller gets whatever pointer
        // the call left.
        EXPECT_EQ(CoCreateInstance(CLSID_IdentifyControl, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IIdentifyControl, c.putVoid()),
                  S_OK);
        return c;
    }
    // A look-up of the toc against a server answering every disc request with `body`.
    HRESULT lookUp(const std::string& body, LONG& result, int status = 200,
                   const std::string& mode = "normal") {
        // The routes are replaced on each call while the control is kept, so a test that looks up
        // twice also sees whether the second answer displaces the first. The control is made on
        // first use, after SetUp has written the address.
        server->setRoutes({{"/ws/2/discid/", body, mode, status}});
        if (!control) control = makeControl();
        return control->LookupToc(Bstr(kToc), 0, &result);
    }
    static std::u16string text(IIdentifyDisc* d, HRESULT (IIdentifyDisc::*get)(BSTR*)) {
        Bstr b;
        EXPECT_EQ((d->*get)(&b), S_OK);
        return b.str();
    }

    // First track, last track, lead-out, then one start per track: tracks 1 to 3 start at 150,
    // 15363 and 32314, and the disc ends at 95462.
    static constexpr const char16_t* kToc = u"1 3 95462 150 15363 32314";
    // The id comes from the module's own discId, so the look-up tests show that requests and
    // replies agree with it, not that the algorithm is right; that is left to the comparison with
    // the peer script.
    std::string tocId() const {
        DiscToc t;
        EXPECT_TRUE(parseTocText(kToc, t));
        return discId(t);
    }

    std::string folder;
    std::unique_ptr<httptest::LoopbackServer> server;
    HMODULE module = nullptr;
    ComPtr<IIdentifyControl> control;
};

// ---- disc ids ----------------------------------------------------------------------------------

TEST_F(Identify, TheDiscIdOfAnImageEqualsThePublishedAlgorithmsOverCdInfo) {
    const std::string audio = folder + "/audio.cue", mixed = folder + "/mixed.cue";
    ASSERT_TRUE(cdtest::makeDisc(shellQuote(audio) + " 235 415 599"));
    // The last audio track is longer than a second session's gap, as on a real disc.
    ASSERT_TRUE(cdtest::makeDisc("--data-last " + shellQuote(mixed) + " 300 12000 900"));
    // The drive table is taken from the environment, so it has to be refreshed after the variable
    // changes and before the first open.
    setenv("TALMO_DRIVES", ("D=" + audio + ":cdrom;F=" + mixed + ":cdrom").c_str(), 1);
    fs::refreshDrives();
    control = makeControl();
    for (const char* drive : {"D", "F"}) {
        char16_t reply[64] = {};
        const std::u16string open =
            u"open " + toUtf16(drive) + u": type cdaudio alias id" + toUtf16(drive);
        ASSERT_EQ(mciSendStringW(open.c_str(), reply, 64, nullptr), 0u) << drive;
        // MCI answers an open with the device's id as decimal text, which is the number GetMciToc
        // takes. The table is read while the device is open, and the device is closed before the
        // result is judged.
        const LONG id = std::stol(toUtf8(reply));
        Bstr toc;
        ASSERT_EQ(control->GetMciToc(id, &toc), S_OK) << drive;
        EXPECT_EQ(mciSendCommandW(static_cast<MCIDEVICEID>(id), MCI_CLOSE, MCI_WAIT, 0), 0u);
        DiscToc parsed;
        ASSERT_TRUE(parseTocText(toc.str(), parsed)) << toUtf8(toc.str());
        const std::string peer = run("/usr/bin/python3 " +
                                     shellQuote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                                "/app/player/identify/tests/discid_peer.py") +
                                     " " + shellQuote(std::string(drive) == "D" ? audio : mixed));
        // The script prints the disc id, a blank, the table of contents and a newline, so one
        // comparison checks both the id and the numbers it was computed from.
        EXPECT_EQ(discId(parsed) + " " + toUtf8(toc.str()) + "\n", peer) << drive;
    }
    Bstr none;
    EXPECT_TRUE(FAILED(control->GetMciToc(999, &none))) << "a device that is not open";
}

// Each text breaks one rule of the format. "1 2 500 150" has one start for two tracks, "1 2 500
// 300 200" has starts that go down, "1 1 150 150" ends where its track begins, "2 1 500 150 200"
// has its last track before its first, and the twenty nines exceed 64 bits.
TEST_F(Identify, TablesOfContentsThatCannotBeRead) {
    for (const char16_t* bad :
         {u"", u"1", u"1 1 100", u"0 1 500 150", u"1 2 500 150", u"1 2 500 300 200", u"1 1 150 150",
          u"1 1 x 150", u"1 1 99999999999999999999 150", u"2 1 500 150 200"}) {
        DiscToc t;
        EXPECT_FALSE(parseTocText(bad, t)) << toUtf8(bad);
    }
    control = makeControl();
    LONG result = 0;
    EXPECT_EQ(control->LookupToc(Bstr(u"1 2 500"), 0, &result), E_INVALIDARG);
    // The refusal comes before anything is sent, so a table that cannot be read costs the service
    // no request.
    EXPECT_TRUE(server->requests().empty());
}

// ---- look-ups ----------------------------------------------------------------------------------

TEST_F(Identify, OneReleaseGivesOneMatchWithEveryField) {
    const std::string id = tocId();
    LONG result = 0;
    ASSERT_EQ(lookUp(discReply(id, {releaseXml("rel-1", "First &amp; Last", id, 3)}), result),
              S_OK);
    EXPECT_EQ(result, kIdentifyOneMatch);
    const std::vector<std::string> requests = server->requests();
    // Reading the match afterwards must not depend on a second request, so the whole answer has to
    // come from this one reply.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "/ws/2/discid/" + id +
                               "?inc=recordings+artist-credits+labels+release-groups+genres"
                               "&cdstubs=no");
    // rfind with position 0 can match at the start and nowhere else, which makes this a prefix
    // test; whatever follows "6.0" in the agent is left open.
    EXPECT_EQ(server->agents()[0].rfind("TalmoHub/6.0", 0), 0u) << server->agents()[0];

    ComPtr<IDispatch> match;
    ASSERT_EQ(control->GetMatch(match.put()), S_OK);
    ComPtr<IIdentifyDisc> disc;
    // GetMatch hands out a plain IDispatch. With one match it answers the disc interface, with
    // several the list interface, so a caller asks for the one the result code names.
    ASSERT_EQ(match.queryInterface(disc), S_OK);
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_Title), u"First & Last");
    // The name given in the credit wins over the artist's own name, and the join phrase is
    // unescaped: "Alpha", " & " and "Beta Credited", not "Beta".
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_Artist), u"Alpha & Beta Credited");
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_Label), u"Label One");
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_Year), u"1999");
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_Disambiguation), u"first press");
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_ReleaseId), u"rel-1");
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_DiscId), toUtf16(id));
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_GenreId), u"rock");
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_SecondCategoryId), u"Album");
    LONG count = 0;
    ASSERT_EQ(disc->get_TrackCount(&count), S_OK);
    EXPECT_EQ(count, 3) << "the tracks of the medium holding the disc";

    ComPtr<IIdentifyTrack> track;
    // Track numbers are 1-based, so 2 gives "Song 2". The calls with 4 and 0 further down check
    // both ends of the range for a disc of three tracks.
    ASSERT_EQ(disc->GetTrack(2, track.put()), S_OK);
    Bstr title, artist, disambiguation, credit, recording;
    track->get_Title(&title);
    track->get_Artist(&artist);
    track->get_Disambiguation(&disambiguation);
    track->get_Credit(&credit);
    EXPECT_EQ(title.str(), u"Song 2");
    // Artist holds the first credited name alone, while Credit holds the names with their join
    // phrase.
    EXPECT_EQ(artist.str(), u"Alpha");
    EXPECT_EQ(disambiguation.str(), u"live 2");
    EXPECT_EQ(credit.str(), u"Alpha feat. Gamma");
    EXPECT_TRUE(FAILED(disc->GetTrack(4, track.put())));
    EXPECT_TRUE(FAILED(disc->GetTrack(0, track.put())));
    ASSERT_EQ(control->GetTrackRecordingId(disc, 3, &recording), S_OK);
    EXPECT_EQ(recording.str(), u"rec-3");

    ComPtr<IIdentifyTrackList> tracks;
    ComPtr<IIdentifyLabel> label;
    ASSERT_EQ(disc->get_Tracks(tracks.put()), S_OK);
    ASSERT_EQ(tracks->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(disc->get_Labels(label.put()), S_OK);
    Bstr catalog;
    label->get_CatalogNumber(&catalog);
    EXPECT_EQ(catalog.str(), u"CAT-1");

    // The lists name an id by the id; the control also answers the lists interface.
    ComPtr<IIdentifyGenreList> genres;
    ASSERT_EQ(control->GetGenreList(0, genres.put()), S_OK);
    Bstr genre;
    ASSERT_EQ(genres->GetName(Bstr(u"rock"), &genre), S_OK);
    EXPECT_EQ(genre.str(), u"rock");
    ComPtr<IIdentifyLists> lists;
    EXPECT_EQ(control.queryInterface(lists), S_OK);
}

TEST_F(Identify, TwoReleasesGiveSeveralMatchesAndNotFoundGivesNone) {
    const std::string id = tocId();
    LONG result = 0;
    ASSERT_EQ(lookUp(discReply(id, {releaseXml("rel-1", "One", id, 3),
                                    releaseXml("rel-2", "Two", id, 3)}),
                     result),
              S_OK);
    EXPECT_EQ(result, kIdentifySeveralMatches);
    ComPtr<IDispatch> match;
    ASSERT_EQ(control->GetMatch(match.put()), S_OK);
    ComPtr<IIdentifyDiscList> list;
    ASSERT_EQ(match.queryInterface(list), S_OK);
    LONG count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    ComPtr<IIdentifyDisc> second;
    // Items are 1-based and keep the reply's order, so 2 is "Two" and 3 is past the end.
    ASSERT_EQ(list->get_Item(2, second.put()), S_OK);
    EXPECT_EQ(text(second, &IIdentifyDisc::get_Title), u"Two");
    EXPECT_TRUE(FAILED(list->get_Item(3, second.put())));

    // The service answers 404 for a disc it does not know; an empty release list is no match too.
    ASSERT_EQ(lookUp("<?xml version=\"1.0\"?><error><text>Not Found</text></error>", result, 404),
              S_OK);
    EXPECT_EQ(result, kIdentifyNoMatch);
    // S_FALSE shows that the list from the look-up before is gone: a new answer without matches
    // clears the old match instead of leaving it to be read again.
    EXPECT_EQ(control->GetMatch(match.put()), S_FALSE);
    ASSERT_EQ(lookUp(discReply(id, {}), result), S_OK);
    EXPECT_EQ(result, kIdentifyNoMatch);
}

TEST_F(Identify, ServerFailuresAndDamagedRepliesAreFailedResults) {
    const std::string id = tocId();
    // Twelve tracks make the reply long enough that its half ends well inside the document. The
    // same text also serves the cases where the transfer or the status is at fault, so there the
    // failure cannot come from the XML.
    const std::string good = discReply(id, {releaseXml("rel-1", "One", id, 12)});
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string mode;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), 200, "normal"},
        {"cut by the server", good, 200, "partial"},
        {"garbage", "\x01\xff<<<&&&\x80garbage", 200, "normal"},
        {"another document", "<html><body>busy</body></html>", 200, "normal"},
        {"rate limited", good, 503, "normal"},
    };
    for (const Case& c : cases) {
        LONG result = 0;
        // The 503 case carries a body that would parse, so the status has to decide before the
        // body is looked at. In contrast to 404, which means no match and S_OK, these cases must
        // give a failing code.
        EXPECT_TRUE(FAILED(lookUp(c.body, result, c.status, c.mode))) << c.what;
        EXPECT_EQ(result, kIdentifyNoMatch) << c.what;
    }
    // Deep nesting is read without a deep walk.
    std::string deep = "<metadata><release-list><release id=\"x\"><title>";
    // A walk that called itself per element would need 20000 nested calls here. The release has
    // neither a disc list nor tracks and still counts as one match.
    for (int i = 0; i < 20000; ++i)
        deep += "<a>";
    for (int i = 0; i < 20000; ++i)
        deep += "</a>";
    deep += "</title></release></release-list></metadata>";
    LONG nested = 0;
    EXPECT_EQ(lookUp(deep, nested), S_OK);
    EXPECT_EQ(nested, kIdentifyOneMatch);

    // Oversized texts are cut, never refused.
    std::string huge = discReply(id, {releaseXml("rel-1", std::string(100000, 'T'), id, 1)});
    LONG result = 0;
    ASSERT_EQ(lookUp(huge, result), S_OK);
    ComPtr<IDispatch> match;
    ASSERT_EQ(control->GetMatch(match.put()), S_OK);
    ComPtr<IIdentifyDisc> disc;
    ASSERT_EQ(match.queryInterface(disc), S_OK);
    // A title of 100000 characters comes back as its first 1024, and the look-up itself still
    // succeeds.
    EXPECT_EQ(text(disc, &IIdentifyDisc::get_Title).size(), 1024u);

    // With the server gone the same control must report a failure, although its last look-up
    // succeeded.
    server->stop();
    EXPECT_TRUE(FAILED(control->LookupToc(Bstr(kToc), 0, &result)));
}

TEST_F(Identify, EveryCutOfAReplyIsReadOrRefusedCleanly) {
    const std::string id = tocId();
    const std::u16string reply = toUtf16(
        discReply(id, {releaseXml("rel-1", "One", id, 5), releaseXml("rel-2", "Two", id, 5)}));
    std::vector<ReleaseRecord> releases;
    // The whole reply is read first, so a refusal in the loop can be put down to the cut and not
    // to the sample.
    ASSERT_TRUE(parseReleases(reply, toUtf16(id), releases));
    ASSERT_EQ(releases.size(), 2u);
    // Steps of 23 let the cuts fall in tags, attributes and texts alike without trying every
    // position. A cut reply may be read or refused; if it is read, it must not yield more releases
    // than the whole one has.
    for (std::size_t cut = 0; cut < reply.size(); cut += 23) {
        if (parseReleases(reply.substr(0, cut), toUtf16(id), releases)) {
            EXPECT_LE(releases.size(), 2u) << cut;
        }
        // Bytes changed at the cut: still no crash.
        std::u16string garbled = reply;
        // The added 0 to 4 gives one of '<', '=', '>', '?' and '@'. Since 23 and 5 share no
        // factor, five cuts in a row use all five: 0, 23, 46, 69 and 92 leave 0, 3, 1, 4 and 2.
        garbled[cut] = static_cast<char16_t>(u'<' + cut % 5);
        // The result is ignored on purpose, since a changed character may or may not spoil the
        // reply; what counts is that the call returns.
        parseReleases(garbled, toUtf16(id), releases);
    }
}

// Look-ups of two drives on one control at once: each thread gets its own match.
TEST_F(Identify, ThreadsLookingUpAtOnceKeepTheirOwnMatches) {
    const std::u16string tocB = u"1 2 40000 150 20000";
    DiscToc a, b;
    ASSERT_TRUE(parseTocText(kToc, a));
    ASSERT_TRUE(parseTocText(tocB, b));
    // Each route names one disc id, so a reply is tied to the table that asked for it and a wrong
    // title can only come from the control mixing up the matches.
    server->setRoutes({{"/ws/2/discid/" + discId(a),
                        discReply(discId(a), {releaseXml("ra", "Disc A", discId(a), 3)})},
                       {"/ws/2/discid/" + discId(b),
                        discReply(discId(b), {releaseXml("rb", "Disc B", discId(b), 2)})}});
    control = makeControl();
    // Each thread writes its own element, and the test reads them after both joins, so no lock is
    // needed.
    std::u16string titles[2];
    auto lookUpOne = [&](int i, const std::u16string& toc) {
        for (int round = 0; round < 5; ++round) {
            LONG result = 0;
            // Look-up and match are two separate calls on a shared control, and the other thread
            // can look up between them. The title is right only if the control keeps the match per
            // thread.
            if (control->LookupToc(Bstr(toc), 0, &result) != S_OK) return;
            ComPtr<IDispatch> match;
            if (control->GetMatch(match.put()) != S_OK) return;
            ComPtr<IIdentifyDisc> disc;
            if (FAILED(match.queryInterface(disc))) return;
            Bstr title;
            disc->get_Title(&title);
            // Once the titles differ, the mark stays: after "mixed" in round 1, round 2 compares
            // "Disc A" with "mixed" and writes "mixed" again. A single slip in five rounds is
            // therefore still visible at the end.
            if (round > 0 && title.str() != titles[i])
                titles[i] = u"mixed";
            else
                titles[i] = title.str();
        }
    };
    std::thread first(lookUpOne, 0, std::u16string(kToc)), second(lookUpOne, 1, tocB);
    first.join();
    second.join();
    EXPECT_EQ(titles[0], u"Disc A");
    EXPECT_EQ(titles[1], u"Disc B");
}

TEST_F(Identify, FullReleaseAndTocMatchAskTheirOwnRequests) {
    const std::string id = tocId();
    server->setRoutes(
        {{"/ws/2/release/rel-9", "<metadata>" + releaseXml("rel-9", "Full", id, 4) + "</metadata>"},
         {"/ws/2/discid/-?toc=", discReply("-", {releaseXml("rel-9", "Near", id, 4)})}});
    control = makeControl();
    ComPtr<IIdentifyDisc> near, full;
    // No disc id goes into this request: the path has "-" in its place and the table of contents
    // travels in the query. The two routes give the same release different titles, so "Near" and
    // "Full" show which reply a disc was built from.
    ASSERT_EQ(control->GetDiscFromToc(Bstr(kToc), Bstr(u""), 0, near.put()), S_OK);
    EXPECT_EQ(text(near, &IIdentifyDisc::get_Title), u"Near");
    // The release id is taken from the disc found before, which is why the second request asks for
    // rel-9 without the test naming it.
    ASSERT_EQ(control->GetFullDisc(near, 0, full.put()), S_OK);
    EXPECT_EQ(text(full, &IIdentifyDisc::get_Title), u"Full");
    LONG count = 0;
    full->get_TrackCount(&count);
    EXPECT_EQ(count, 4);
    const std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The blanks of the table become '+' in the query, so "1 3 95462" is sent as "1+3+95462".
    EXPECT_EQ(requests[0],
              "/ws/2/discid/-?toc=1+3+95462+150+15363+32314&inc=recordings+"
              "artist-credits+labels+release-groups+genres&cdstubs=no");
    EXPECT_EQ(requests[1],
              "/ws/2/release/rel-9?inc=recordings+artist-credits+labels+"
              "release-groups+genres+discids");

    // A release id from a reply that could change the request is never sent.
    server->setRoutes(
        {{"/ws/2/discid/-?toc=", discReply("-", {releaseXml("../x?y=1", "Bad", id, 1)})}});
    ASSERT_EQ(control->GetDiscFromToc(Bstr(kToc), Bstr(u""), 0, near.put()), S_OK);
    // The id "../x?y=1" would alter both the path and the query, so it is refused with
    // E_INVALIDARG.
    EXPECT_EQ(control->GetFullDisc(near, 0, full.put()), E_INVALIDARG);
    // The log runs on across setRoutes: two requests from before plus the new table look-up make
    // three, so the refused release request was not sent.
    EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(Identify, ControlOperationsAnswerAtTheirPlaces) {
    control = makeControl();
    // Calls by vtable place, as the service's callers make them.
    auto at = [](void* object, int place) { return (*static_cast<void***>(object))[place]; };
    LONG ready = -1;
    ASSERT_EQ(reinterpret_cast<HRESULT (*)(void*, LONG, LONG*)>(at(control.get(), 8))(control.get(),
                                                                                      0, &ready),
              S_OK);
    EXPECT_EQ(ready, 1) << "an address is set";
    // Starting at -1 proves that the 0 expected below was written by the call and not just left
    // over.
    LONG flags = -1;
    EXPECT_EQ(control->ShowDiscDialog(nullptr, 2, &flags), S_OK);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(control->SubmitDisc(nullptr, 0), S_OK);
    EXPECT_EQ(control->Command51(), S_OK);
    EXPECT_EQ(control->Command52(), S_OK);
    EXPECT_EQ(control->Initialize(Bstr(u"2718305"), Bstr(u"TAG"), Bstr(u"2"), Bstr(u"")), S_OK);

    ComPtr<IIdentifyOptions> options;
    ASSERT_EQ(control->GetOptions(options.put()), S_OK);
    EXPECT_EQ(options->put_ValueA(0x7000), S_OK);
    EXPECT_EQ(options->put_Folder(Bstr(u"C:\\Program\\")), S_OK);
    ASSERT_EQ(control->SetOptions(options), S_OK);
    // A second options object is fetched after SetOptions, so the values read from it have passed
    // through the control and not just through the object they were put into.
    ComPtr<IIdentifyOptions> back;
    ASSERT_EQ(control->GetOptions(back.put()), S_OK);
    LONG value = 0;
    ASSERT_EQ(reinterpret_cast<HRESULT (*)(void*, LONG*)>(at(back.get(), 41))(back.get(), &value),
              S_OK);
    EXPECT_EQ(value, 0x7000);
    Bstr folderText;
    ASSERT_EQ(
        reinterpret_cast<HRESULT (*)(void*, BSTR*)>(at(back.get(), 9))(back.get(), &folderText),
        S_OK);
    EXPECT_EQ(folderText.str(), u"C:\\Program\\");

    // The disc's texts at their places.
    const std::string id = tocId();
    LONG result = 0;
    ASSERT_EQ(lookUp(discReply(id, {releaseXml("rel-1", "Placed", id, 2)}), result), S_OK);
    ComPtr<IDispatch> match;
    ASSERT_EQ(control->GetMatch(match.put()), S_OK);
    ComPtr<IIdentifyDisc> disc;
    ASSERT_EQ(match.queryInterface(disc), S_OK);
    // These are the fields the one-match test reads by name, here read by number: 9 must give the
    // title, 20 the release id and 52 the second category. A wrong number would call a function of
    // another shape, so the table has to follow the interface exactly.
    struct Place {
        int place;
        const char16_t* text;
    } places[] = {
        {9, u"Placed"}, {11, u"Alpha & Beta Credited"}, {13, u"Label One"}, {15, u"1999"},
        {20, u"rel-1"}, {22, u"first press"},           {24, u"rock"},      {52, u"Album"}};
    for (const Place& p : places) {
        Bstr b;
        ASSERT_EQ(
            reinterpret_cast<HRESULT (*)(void*, BSTR*)>(at(disc.get(), p.place))(disc.get(), &b),
            S_OK)
            << p.place;
        EXPECT_EQ(b.str(), p.text) << p.place;
    }

    // Without an address the service is not ready.
    setAddress("");
    // A new control is made after the address is cleared. `ready` still holds the 1 from the start
    // of the test, so the 0 below must come from this call.
    ComPtr<IIdentifyControl> idle = makeControl();
    ASSERT_EQ(idle->GetReadyState(0, &ready), S_OK);
    EXPECT_EQ(ready, 0);
}

}  // namespace
}  // namespace talmo::identify
