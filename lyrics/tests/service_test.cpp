// The service client's pure parts and the candidate rules: request escaping, the payload after
// ">", the unscrambling of "lyrics_sdk.asp" and the choice among candidates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "flows.h"
#include "service_client.h"
#include "service_encoder.h"

namespace talmo::lyrics {
namespace {

// Checks the parts of the service client that need no connection: escaping a request, cutting the
// payload out of a reply, unscrambling it, and reading and ordering candidates. The scrambled
// replies come from scrambleForService() in the test encoder, which inverts the client's decoding
// with the same constants, so what is checked there is the round trip.
TEST(ServiceRequest, EveryValueByteIsEscapedAndTheRestKept) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"p/a.asp?name=a b&title=x", "p/a.asp?name=%61%20%62&title=%78"},
        {"p/a.asp?name=*****", "p/a.asp?name=%2a%2a%2a%2a%2a"},
        {"p/a.asp?name=%26", "p/a.asp?name=%25%32%36"},
        {"p/a.asp?name=\xea\xb0\x80", "p/a.asp?name=%ea%b0%80"},
        {"p/a.asp?name=a=b", "p/a.asp?name=%61%3d%62"},
        {"p/a.asp", "p/a.asp"},
        {"p/a.asp?name=", "p/a.asp?name="},
    };
    for (const Row& row : rows)
        EXPECT_EQ(escapeRequest(row.in, 1000), row.out) << row.in;
    // The part before the value has 4 characters and each value byte takes 3: 4 + 3 * 332 = 1000
    // just fits, while 333 bytes need 1003 and give an empty string, not a cut request.
    EXPECT_EQ(escapeRequest("p?n=" + std::string(332, 'a'), 1000).size(), 1000u);
    EXPECT_EQ(escapeRequest("p?n=" + std::string(333, 'a'), 1000), "");
    EXPECT_EQ(escapeRequest("p?n=" + std::string(333, 'a'), 2048).size(), 4 + 3 * 333u);
}

TEST(ServiceReply, PayloadFollowsTheFirstBracket) {
    EXPECT_EQ(replyPayload(u"<html>>\r\n1abc"), u">\r\n1abc");
    EXPECT_EQ(replyPayload(u">\r\n1abc>x"), u"1abc>x");
    EXPECT_EQ(replyPayload(u">\n1"), u"1");
    // Only one CR and one LF directly after the bracket go. Here the second CR stands in the LF's
    // place, so it and the LF stay.
    EXPECT_EQ(replyPayload(u">\r\r\n1"), u"\r\n1");
    EXPECT_EQ(replyPayload(u">text"), u"text");
    EXPECT_EQ(replyPayload(u"no bracket"), u"");
}

TEST(ServiceReply, UnscramblesWhatTheServiceScrambled) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += static_cast<char>(1 + (i * 37) % 255);
    for (auto [low, high] : {std::pair{0, 0}, {0xFF, 0xFF}, {0x12, 0x34}, {0x80, 0x01}}) {
        std::string out;
        ASSERT_EQ(decodeServiceReply(test::scrambleForService(text, low, high), out), 0);
        EXPECT_EQ(out, text);
    }
    std::string out = "stale";
    // The 13 characters spelled out here replace the encoder's own marker, and the old content of
    // out must go.
    EXPECT_EQ(decodeServiceReply("[lyravaleAMP]" + test::scrambleForService("x").substr(13), out),
              0);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(decodeServiceReply("[Lyravaleam", out), -1);
    EXPECT_EQ(decodeServiceReply("[Other]" + test::scrambleForService("x"), out), -1);
    EXPECT_EQ(decodeServiceReply(test::scrambleForService("x", 1, 2, 99), out), -2);
    EXPECT_EQ(decodeServiceReply(std::string(service_scramble::kMarker) + "GE", out), -2);
    // An odd last character is no byte; a zero character ends the pairs.
    EXPECT_EQ(decodeServiceReply(test::scrambleForService("abc") + "Q", out), 0);
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(decodeServiceReply(test::scrambleForService("abc") + std::string("\0AB", 3), out), 0);
    EXPECT_EQ(out, "abc");
}

TEST(Candidates, LengthsFromTitles) {
    struct Row {
        const char* title;
        int seconds;
    } rows[] = {{"Song 3:20", 200}, {"Song (12:05)", 725}, {"a 1:2", 62},
                {"a:b 3:199", 199}, {"No time", 0},        {"x:", 0},
                {":30", 0},         {"ab:30", 0}};
    // Minutes times 60 plus seconds, with two digits at most after the colon: 3:199 reads as 3:19,
    // which is 3 * 60 + 19 = 199.
    for (const Row& row : rows)
        EXPECT_EQ(candidateSeconds(row.title), row.seconds) << row.title;
}

TEST(Candidates, ClosestLengthThenScore) {
    std::string count;
    auto list = parseCandidates("3@#A@#T 3:19@#5@#B@#T 3:25@#9@#C@#T 3:20@#1", count);
    EXPECT_EQ(count, "3");
    ASSERT_EQ(list.size(), 3u);
    // The titles give 199, 205 and 200 seconds, so the differences from 200 are 1, 5 and 0. With 0
    // as the wanted length the score decides, and B leads with 9.
    orderCandidates(list, 200);
    EXPECT_EQ(list[0].artist, "C");
    EXPECT_EQ(list[1].artist, "A");
    EXPECT_EQ(list[2].artist, "B");
    orderCandidates(list, 0);
    EXPECT_EQ(list[0].artist, "B");
    // Equal difference and score keep the service's order.
    list = parseCandidates("2@#X@#a 3:10@#4@#Y@#b 3:30@#4", count);
    orderCandidates(list, 200);
    EXPECT_EQ(list[0].artist, "X");

    std::string many = "300";
    for (int i = 0; i < 300; ++i)
        many += "@#A" + std::to_string(i) + "@#T " + std::to_string(i / 60) + ":" +
                (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "@#1";
    list = parseCandidates(many, count);
    ASSERT_EQ(list.size(), 300u);
    orderCandidates(list, 1);  // differences 0..298, with 0 and 2 twice: 299 different ones
    std::set<int> differences;
    for (const Candidate& c : list)
        differences.insert(std::abs(1 - c.seconds));
    // The ordered list keeps differences 0 to 255 and drops the candidates further off.
    EXPECT_EQ(differences.size(), 256u);
    EXPECT_EQ(*differences.rbegin(), 255);
}

TEST(Candidates, QueryValues) {
    EXPECT_EQ(queryValue(std::string()), "*****");
    // An ampersand would start the next value in the request, so it is escaped here already;
    // escapeRequest() then escapes the percent sign and digits of that escape too.
    EXPECT_EQ(queryValue(std::string("R&B")), "R%26B");
    EXPECT_EQ(queryValue(std::u16string(u"&&")), u"%26%26");
}

}  // namespace
}  // namespace talmo::lyrics
