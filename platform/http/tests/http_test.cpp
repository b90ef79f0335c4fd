// GET over libcurl against the scripted loopback server: the bytes that arrive, one kept
// connection, bounded replies and every transfer failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "loopback_server.h"
#include "win/http.h"

namespace talmo::http {
namespace {

std::string scratch() {
    return std::string(std::getenv("TALMO_BUILD_DIR")) + "/scratch/http-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(HttpEndpoint, ParsesHostsPortsAndSchemes) {
    struct Row {
        const char* text;
        bool ok;
        bool https = false;
        const char* host = "";
        int port = 0;
    } rows[] = {
        {"lyrics.example", true, false, "lyrics.example", 0},
        {"127.0.0.1:8080", true, false, "127.0.0.1", 8080},
        {"http://a.b:81/", true, false, "a.b", 81},
        {"HTTPS://a.b", true, true, "a.b", 0},
        {"[::1]:9000", true, false, "[::1]", 9000},
        {"", false},
        {"ftp://a.b", false},
        {"a.b:0", false},
        {"a.b:70000", false},
        {"a.b:", false},
        {"a b", false},
        {"a.b/path", false},
        {"user@a.b", false},
        {"[::1", false},
    };
    for (const Row& row : rows) {
        Endpoint e;
        ASSERT_EQ(parseEndpoint(row.text, e), row.ok) << row.text;
        if (!row.ok) continue;
        EXPECT_EQ(e.https, row.https) << row.text;
        EXPECT_EQ(e.host, row.host) << row.text;
        EXPECT_EQ(e.port, row.port) << row.text;
    }
}

class HttpGet : public ::testing::Test {
  protected:
    httptest::LoopbackServer server{scratch()};
    Client client{"HTTPTEST"};
};

TEST_F(HttpGet, RepliesArriveWholeOverOneConnection) {
    std::string big(200000, 'x');
    server.setRoutes({{"/a", "<p>>1 hello"}, {"/big", big}});
    std::string body;
    ASSERT_EQ(client.get(server.host(), "a?x=%61", 1000, body), Status::ok);
    EXPECT_EQ(body, "<p>>1 hello");
    ASSERT_EQ(client.get(server.host(), "/big", big.size(), body), Status::ok);
    EXPECT_EQ(body, big);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/a?x=%61", "/big"}));
    EXPECT_EQ(server.agents(), (std::vector<std::string>{"HTTPTEST", "HTTPTEST"}));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST_F(HttpGet, TheStatusCodeOfTheLastReplyIsKept) {
    server.setRoutes({{"/gone", "<error/>", "normal", 404}, {"/here", "yes"}});
    std::string body;
    EXPECT_EQ(client.lastResponseCode(), 0);
    ASSERT_EQ(client.get(server.host(), "/gone", 100, body), Status::ok);
    EXPECT_EQ(client.lastResponseCode(), 404);
    EXPECT_EQ(body, "<error/>");
    ASSERT_EQ(client.get(server.host(), "/here", 100, body), Status::ok);
    EXPECT_EQ(client.lastResponseCode(), 200);
    server.stop();
    EXPECT_EQ(client.get(server.host(), "/here", 100, body), Status::failed);
    EXPECT_EQ(client.lastResponseCode(), 0);
}

TEST_F(HttpGet, AFormPostArrivesByteForByte) {
    server.setRoutes({{"/v2/lookup", "<ok/>"}});
    // Every byte value, a NUL among them, and the form's own separators.
    std::string form = "client=k%20y&meta=a+b&x=";
    for (int b = 0; b < 256; ++b)
        form += static_cast<char>(b);
    std::string body;
    ASSERT_EQ(client.postForm(server.host(), "/v2/lookup", form, 100, body), Status::ok);
    EXPECT_EQ(body, "<ok/>");
    ASSERT_EQ(client.get(server.host(), "/v2/lookup?q=1", 100, body), Status::ok);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/v2/lookup", "/v2/lookup?q=1"}));
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{form, ""}));
    EXPECT_EQ(client.postForm(server.host(), "/a b", "x=1", 100, body), Status::badPath);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpGet, BusyAndMissingRepliesReachTheCaller) {
    server.setRoutes(
        {{"/busy", "later", "normal", 503, {{"Retry-After", "3"}}},
         {"/dated", "later", "normal", 503, {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
         {"/missing", "<error/>", "normal", 404}});
    struct Row {
        const char* path;
        long code;
        long retryAfterAtLeast;
    } rows[] = {{"/busy", 503, 3}, {"/missing", 404, 0}, {"/dated", 503, 1000000}};
    for (const Row& row : rows) {
        std::string body;
        ASSERT_EQ(client.postForm(server.host(), row.path, "a=1", 100, body), Status::ok);
        EXPECT_EQ(client.lastResponseCode(), row.code) << row.path;
        if (row.retryAfterAtLeast <= 3) {
            EXPECT_EQ(client.lastRetryAfterSeconds(), row.retryAfterAtLeast) << row.path;
        } else {
            EXPECT_GE(client.lastRetryAfterSeconds(), row.retryAfterAtLeast) << row.path;
        }
    }
}

TEST_F(HttpGet, AReplyPastTheLimitStopsThere) {
    server.setRoutes({{"/big", std::string(2 << 20, 'y')}});
    std::string body;
    EXPECT_EQ(client.get(server.host(), "/big", 65536, body), Status::tooLarge);
    EXPECT_EQ(body.size(), 65536u);
}

TEST_F(HttpGet, BadHostsAndPathsSendNothing) {
    std::string body;
    EXPECT_EQ(client.get("", "/a", 10, body), Status::noHost);
    EXPECT_EQ(client.get("ftp://x", "/a", 10, body), Status::noHost);
    EXPECT_EQ(client.get(server.host(), "", 10, body), Status::badPath);
    EXPECT_EQ(client.get(server.host(), "/a b", 10, body), Status::badPath);
    EXPECT_EQ(client.get(server.host(), "/a\r\nX: y", 10, body), Status::badPath);
    EXPECT_EQ(client.get(server.host(), "/a#frag", 10, body), Status::badPath);
    EXPECT_EQ(client.get(server.host(), "/\xc3\xa9", 10, body), Status::badPath);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpGet, TransferFailures) {
    server.setRoutes({{"/reset", "x", "reset"},
                      {"/partial", std::string(1000, 'p'), "partial"},
                      {"/stall", std::string(1000, 's'), "stall"}});
    std::string body;
    EXPECT_EQ(client.get(server.host(), "/reset", 100, body), Status::failed);
    EXPECT_EQ(client.get(server.host(), "/partial", 10000, body), Status::failed);
    client.setTimeouts({2, 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get(server.host(), "/stall", 10000, body), Status::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const int port = server.port();
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client.get("127.0.0.1:" + std::to_string(port), "/a", 100, body), Status::failed);
}

}  // namespace
}  // namespace talmo::http
