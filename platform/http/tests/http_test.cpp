// GET over libcurl against the scripted loopback server: the bytes that arrive, one kept
// connection, bounded replies and every transfer failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "loopback_server.h"
#include "talmo/testkit/command.h"
#include "win/http.h"
#include "win/path.h"

namespace talmo::http {
namespace {

// A folder of the running case's own: cases of one name in two suites run side by side.
std::string scratch() {
    // current_test_info() is null unless a test is running, so scratch() belongs in test bodies,
    // SetUp and fixture member initializers, which GoogleTest all runs with the test already
    // current. TALMO_BUILD_DIR has to be set. Calls within one test give the same path, which is
    // how a test can reach into its own server's folder.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(std::getenv("TALMO_BUILD_DIR")) + "/scratch/http-" +
           info->test_suite_name() + "." + info->name();
}

// The scripted server itself: a request it cannot answer by its routes names the cause instead
// of passing for a request with no route, and no two servers share a folder.
TEST(LoopbackServerKit, AnUnreadableRoutesFileIsAnsweredAndToldAsSuch) {
    httptest::LoopbackServer server{scratch()};
    Client client{"HTTPTEST"};
    std::string body;
    ASSERT_EQ(client.get(server.host(), "/none", 1000, body), Status::ok);
    EXPECT_EQ(body, "<html>>0") << "no routes set: the default answer";
    server.setRoutes({{"/a", "routed"}});
    ASSERT_EQ(client.get(server.host(), "/a", 1000, body), Status::ok);
    EXPECT_EQ(body, "routed");
    EXPECT_TRUE(server.errors().empty());
    // Both gets before this succeeded, so the 500 that follows can only come from the lost file.
    // It also shows that the server goes back to routes.json after setRoutes instead of answering
    // from memory.
    std::filesystem::remove(scratch() + "/routes.json");
    client.get(server.host(), "/a", 1000, body);
    EXPECT_EQ(client.lastResponseCode(), 500);
    EXPECT_NE(body.find("routes.json could not be read"), std::string::npos) << body;
    // One failed request leaves one entry, and the entry carries the path that was asked for.
    ASSERT_EQ(server.errors().size(), 1u);
    EXPECT_NE(server.errors()[0].find("(request /a)"), std::string::npos) << server.errors()[0];
}

// The constructor of the second server has to throw. scratch() returns the same folder for both,
// since both calls come from one test.
TEST(LoopbackServerKit, ASecondServerOnAFolderInUseIsRefused) {
    httptest::LoopbackServer first{scratch()};
    first.setRoutes({{"/a", "first"}});
    try {
        httptest::LoopbackServer second{scratch()};
        // Reached only when the second constructor returned without throwing.
        ADD_FAILURE() << "a second server took the folder of a living one";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in use by another server"), std::string::npos)
            << e.what();
    }
    // A refusal alone is not enough: this request would also expose a second server that overwrote
    // the routes in the folder before it gave up.
    Client client{"HTTPTEST"};
    std::string body;
    ASSERT_EQ(client.get(first.host(), "/a", 1000, body), Status::ok);
    EXPECT_EQ(body, "first") << "the first server keeps its routes";
}

TEST(HttpEndpoint, ParsesHostsPortsAndSchemes) {
    // The default values let a refused row stop after its text and false; the loop skips the other
    // fields for such rows.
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
    // The accepted rows fix the result's form: the scheme is matched in either case, one trailing
    // slash is dropped, an IPv6 host keeps its brackets, and a missing port gives 0. A written
    // port 0 is refused, so it cannot be mistaken for a missing one.
    for (const Row& row : rows) {
        Endpoint e;
        ASSERT_EQ(parseEndpoint(row.text, e), row.ok) << row.text;
        if (!row.ok) continue;
        EXPECT_EQ(e.https, row.https) << row.text;
        EXPECT_EQ(e.host, row.host) << row.text;
        EXPECT_EQ(e.port, row.port) << row.text;
    }
}

// GoogleTest builds a new fixture for each test, so request lists and connection counts start
// empty. Members are destroyed in reverse order: the client goes first, while its server still
// exists.
class HttpGet : public ::testing::Test {
  protected:
    httptest::LoopbackServer server{scratch()};
    Client client{"HTTPTEST"};
};

TEST_F(HttpGet, RepliesArriveWholeOverOneConnection) {
    std::string big(200000, 'x');
    server.setRoutes({{"/a", "<p>>1 hello"}, {"/big", big}});
    std::string body;
    // The path lacks its leading slash and holds an escaped letter. The server must log
    // "/a?x=%61": the slash is added, the escape is sent undecoded, and the query does not keep
    // route "/a" from matching.
    ASSERT_EQ(client.get(server.host(), "a?x=%61", 1000, body), Status::ok);
    EXPECT_EQ(body, "<p>>1 hello");
    // The limit equals the body's size, 200000 bytes, so a reply that exactly fills the limit
    // still counts as ok.
    ASSERT_EQ(client.get(server.host(), "/big", big.size(), body), Status::ok);
    EXPECT_EQ(body, big);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/a?x=%61", "/big"}));
    EXPECT_EQ(server.agents(), (std::vector<std::string>{"HTTPTEST", "HTTPTEST"}));
    // Both ends count. A client that reconnected for the second get would show 2 here.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST_F(HttpGet, TheStatusCodeOfTheLastReplyIsKept) {
    server.setRoutes({{"/gone", "<error/>", "normal", 404}, {"/here", "yes"}});
    std::string body;
    EXPECT_EQ(client.lastResponseCode(), 0);
    // Status speaks of the transfer only: a 404 that arrives whole is ok, and the caller has to
    // look at lastResponseCode() to tell it from a 200.
    ASSERT_EQ(client.get(server.host(), "/gone", 100, body), Status::ok);
    EXPECT_EQ(client.lastResponseCode(), 404);
    EXPECT_EQ(body, "<error/>");
    ASSERT_EQ(client.get(server.host(), "/here", 100, body), Status::ok);
    EXPECT_EQ(client.lastResponseCode(), 200);
    server.stop();
    EXPECT_EQ(client.get(server.host(), "/here", 100, body), Status::failed);
    // The code falls back to 0 when no reply came; a leftover 200 would look like an answer to the
    // failed request.
    EXPECT_EQ(client.lastResponseCode(), 0);
}

TEST_F(HttpGet, AFormPostArrivesByteForByte) {
    server.setRoutes({{"/v2/lookup", "<ok/>"}});
    // Every byte value, a NUL among them, and the form's own separators.
    std::string form = "client=k%20y&meta=a+b&x=";
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end. The form grows from 24 to 280 bytes, and the first byte added is the NUL, so code that
    // treats the form as a C string would send only the first 24.
    for (int b = 0; b < 256; ++b)
        form += static_cast<char>(b);
    std::string body;
    ASSERT_EQ(client.postForm(server.host(), "/v2/lookup", form, 100, body), Status::ok);
    EXPECT_EQ(body, "<ok/>");
    // A get right after a post on the same client must go out with an empty body, so nothing of
    // the form may linger in the client's settings.
    ASSERT_EQ(client.get(server.host(), "/v2/lookup?q=1", 100, body), Status::ok);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/v2/lookup", "/v2/lookup?q=1"}));
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{form, ""}));
    EXPECT_EQ(client.postForm(server.host(), "/a b", "x=1", 100, body), Status::badPath);
    // Still two: the post with a space in its path was refused before anything was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpGet, BusyAndMissingRepliesReachTheCaller) {
    server.setRoutes(
        {{"/busy", "later", "normal", 503, {{"Retry-After", "3"}}},
         {"/dated", "later", "normal", 503, {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
         {"/missing", "<error/>", "normal", 404}});
    // retryAfterAtLeast is an exact value up to 3 and a lower bound above that. The date in /dated
    // turns into seconds from now, which change with the clock, so that row asks only for a
    // million seconds, about eleven and a half days.
    struct Row {
        const char* path;
        long code;
        long retryAfterAtLeast;
    } rows[] = {{"/busy", 503, 3}, {"/missing", 404, 0}, {"/dated", 503, 1000000}};
    // The order of the rows matters: /missing follows /busy on the same client and sends no
    // Retry-After, so a 3 kept from the earlier reply would show up where 0 is expected.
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
    // The reply is 2 MiB, and the body keeps exactly the first 65536 bytes of it. Callers of get
    // must go by the status, since a body that was cut off is not emptied.
    EXPECT_EQ(body.size(), 65536u);
}

TEST_F(HttpGet, BadHostsAndPathsSendNothing) {
    std::string body;
    EXPECT_EQ(client.get("", "/a", 10, body), Status::noHost);
    EXPECT_EQ(client.get("ftp://x", "/a", 10, body), Status::noHost);
    EXPECT_EQ(client.get(server.host(), "", 10, body), Status::badPath);
    EXPECT_EQ(client.get(server.host(), "/a b", 10, body), Status::badPath);
    // A line break in the path would end the request line early and turn the rest into a header of
    // its own.
    EXPECT_EQ(client.get(server.host(), "/a\r\nX: y", 10, body), Status::badPath);
    EXPECT_EQ(client.get(server.host(), "/a#frag", 10, body), Status::badPath);
    // Bytes outside ASCII are refused, not escaped on the caller's behalf; "/%C3%A9" would be the
    // escaped form of this path.
    EXPECT_EQ(client.get(server.host(), "/\xc3\xa9", 10, body), Status::badPath);
    EXPECT_TRUE(server.requests().empty());
}

// The test server's held reply waits for the test, however long the client is kept waiting.
TEST_F(HttpGet, AHeldReplyGoesOnOnlyOnceReleased) {
    server.setRoutes({{"/hold", "abcdef", "hold"}});
    // Both limits lie far beyond the short hold below, so the client does not give up before the
    // release.
    client.setTimeouts({30, 60});
    std::string body;
    // done is read while the getter still runs, so it is atomic. status and body are plain
    // variables and may be read only after join().
    std::atomic<bool> done{false};
    // Starts as something other than ok, so an ok at the end can only come from get.
    Status status = Status::noClient;
    std::thread getter([&] {
        status = client.get(server.host(), "/hold", 100, body);
        done = true;
    });
    // Waits up to 3000 times 10 ms, 30 seconds, for the request to reach the server, and goes on
    // as soon as it is there.
    for (int i = 0; i < 3000 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined,
    // which ends the whole program.
    EXPECT_EQ(server.requests().size(), 1u);
    // Gives a reply that is not really held the time to finish. Without the pause, done could be
    // false merely because the answer was still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the reply ended before its release";
    // Has to come before join(), which would otherwise wait on a reply that nobody lets go.
    server.release();
    getter.join();
    EXPECT_EQ(status, Status::ok);
    EXPECT_EQ(body, "abcdef");
}

TEST_F(HttpGet, TransferFailures) {
    server.setRoutes({{"/reset", "x", "reset"},
                      {"/partial", std::string(1000, 'p'), "partial"},
                      {"/stall", std::string(1000, 's'), "stall"}});
    std::string body;
    EXPECT_EQ(client.get(server.host(), "/reset", 100, body), Status::failed);
    // The limit is ten times the body, so the failure comes from the cut and not from the size.
    EXPECT_EQ(client.get(server.host(), "/partial", 10000, body), Status::failed);
    // Short limits keep the stalled get to a few seconds; the 20 seconds allowed below leave room
    // for a slow machine.
    client.setTimeouts({2, 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get(server.host(), "/stall", 10000, body), Status::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const int port = server.port();
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client.get("127.0.0.1:" + std::to_string(port), "/a", 100, body), Status::failed);
}

// Hostile answers on loopback: one that drips a byte or two a second, and one fast enough to
// pass the low-speed limit but endless. Each ends as a failure within its time bound.
struct DripRow {
    const char* name;
    const char* path;
    // Given to Client::setTimeouts in one test and to TransferRequest::timeouts in another, so
    // both ways of fetching answer to the same rows.
    Timeouts timeouts;
    bool ok;
    // A ceiling on the time the test measures itself; the client is never told of it.
    long mostSeconds;
};
// Each failing row can end in time by one limit only. At 2 bytes a second the 100 bytes of /slow
// take about 50 seconds, less than its 60, so a client without the low-speed limit would report
// ok. /endless is quick enough for that limit and never pauses long, which leaves the 2 in third
// place to stop it.
const DripRow kDripRows[] = {
    // A byte every half second never stalls for 3 s, but is far below 64 bytes a second.
    {"2 bytes a second", "/slow", {2, 3, 60, 64}, false, 10},
    {"steady but endless", "/endless", {2, 1, 2, 64}, false, 10},
    // Far above the low-speed limit; the stall limit leaves room for a server a busy machine
    // holds up a while between two pieces.
    {"steady and short", "/short", {2, 5, 10, 64}, true, 10},
};
// /slow keeps the default rate. /endless and /short share one rate, but /endless has 200 times the
// bytes, so the same pace finishes one and runs the other into its time limit.
std::vector<httptest::Route> dripRoutes() {
    httptest::Route slow{"/slow", std::string(100, 's'), "drip"};
    httptest::Route endless{"/endless", std::string(200000, 'e'), "drip"};
    endless.rate = 4000;
    httptest::Route steady{"/short", std::string(1000, 'k'), "drip"};
    steady.rate = 4000;
    return {slow, endless, steady};
}

TEST_F(HttpGet, ADrippingAnswerFailsWithinItsBounds) {
    server.setRoutes(dripRoutes());
    for (const DripRow& row : kDripRows) {
        SCOPED_TRACE(row.name);
        // A new client for each row, so neither the limits nor the broken connection of one row
        // reach the next.
        Client fresh("HTTPTEST");
        fresh.setTimeouts(row.timeouts);
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        // The limit of 2 MiB is above the largest body, 200000 bytes, so tooLarge cannot stand in
        // for the expected failure.
        const Status status = fresh.get(server.host(), row.path, 2 << 20, body);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(row.mostSeconds));
        EXPECT_EQ(status, row.ok ? Status::ok : Status::failed);
        if (row.ok) {
            EXPECT_EQ(body, std::string(1000, 'k'));
        }
    }
}

}  // namespace
}  // namespace talmo::http

// ---- Whole-address transfers ---------------------------------------------------------------

namespace talmo::http {
namespace {

// A file that cannot be opened gives "<missing>", which keeps it apart from an empty file and
// makes a failed comparison readable.
std::string slurpFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buffer[65536];
    // Appends only the n bytes just read, as the last piece is usually short: 3145745 bytes come
    // as 48 full buffers and one piece of 17.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        out.append(buffer, n);
    std::fclose(f);
    return out;
}

// Names in a folder (the part files beside a target show here).
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // directory_iterator gives names in no set order; sorting lets a test compare the result with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Downloads go to a folder apart from the server's own, so listing(folder) shows only what a
// transfer left behind, part files included.
class HttpTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = scratch() + "-files";
        // The folder has the same name in every run, so files from an earlier run would upset the
        // tests that expect it empty.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    // The path is joined straight to the host and so must begin with a slash. The limit of 16 MiB
    // lies above every body served here; tests of the limit set a smaller one.
    TransferRequest request(const std::string& path) {
        TransferRequest r;
        r.url = "http://" + server.host() + path;
        r.userAgent = "HTTPTEST";
        r.timeouts = {5, 5};
        r.limit = 1 << 24;
        return r;
    }
    // FileDownload takes its target as a UTF-16 Windows path, while the checks look at the same
    // file through its native path in folder.
    std::u16string target(const std::string& name) { return *fs::toWindows(folder + "/" + name); }
    httptest::LoopbackServer server{scratch()};
    std::string folder;
};

// 131 is odd, so i * 131 passes through all 256 byte values before it repeats, and i / 977 shifts
// that cycle by one every 977 bytes. Without the shift, blocks 65536 bytes apart would be equal
// and a swapped or doubled block would go unseen; with it, byte 65536 is 67 where byte 0 is 0.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

TEST_F(HttpTransfer, OnlyASuccessfulReplyCountsAsOpened) {
    server.setRoutes({{"/gone", "<html>not here</html>", "normal", 404},
                      {"/boom", "<html>error</html>", "normal", 500},
                      {"/fine", "hello"}});
    struct Row {
        const char* path;
        TransferStatus status;
        long code;
        const char* body;
    } rows[] = {{"/gone", TransferStatus::notOpened, 404, ""},
                {"/boom", TransferStatus::notOpened, 500, ""},
                {"/fine", TransferStatus::ok, 200, "hello"}};
    for (const Row& row : rows) {
        // Filled beforehand to show that fetch empties the body even when it reports notOpened.
        // Unlike Client::get, which calls a complete 404 ok, fetch hands over no error page.
        std::string body = "stale";
        const TransferReply reply = fetch(request(row.path), body);
        EXPECT_EQ(reply.status, row.status) << row.path;
        EXPECT_EQ(reply.responseCode, row.code) << row.path;
        EXPECT_EQ(body, row.body) << row.path;
    }
    // Nothing listens: not opened either.
    TransferRequest closed = request("/x");
    closed.url = "http://127.0.0.1:1/x";
    std::string body;
    EXPECT_EQ(fetch(closed, body).status, TransferStatus::notOpened);
    closed.url = "ftp://127.0.0.1/x";
    EXPECT_EQ(fetch(closed, body).status, TransferStatus::notOpened);
    // The error page never becomes a file.
    FileDownload download;
    EXPECT_EQ(download.run(request("/gone"), target("page.bin")).status, TransferStatus::notOpened);
    // commit() after a run that did not succeed returns false and creates nothing, not even an
    // empty target.
    EXPECT_FALSE(download.commit());
    EXPECT_TRUE(listing(folder).empty());
}

TEST_F(HttpTransfer, StreamedFilesMatchTheSourceAndItsDigest) {
    // 17 bytes past 3 MiB, so the data does not end on a round buffer boundary and a lost last
    // piece would show.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    server.setRoutes(
        {{"/plain", data}, {"/chunked", data, "chunked"}, {"/open", data, "nolength"}});
    // Three ways to mark the end of a reply: a length sent ahead, chunks, and neither of the two.
    // Only the first lets the client know the size in advance, so the others report expected as
    // -1.
    for (const char* path : {"/plain", "/chunked", "/open"}) {
        FileDownload download;
        const TransferReply reply = download.run(request(path), target("image.bin"));
        ASSERT_EQ(reply.status, TransferStatus::ok) << path << " " << reply.error;
        EXPECT_EQ(reply.received, data.size());
        EXPECT_EQ(reply.expected, std::string(path) == "/plain"
                                      ? static_cast<std::int64_t>(data.size())
                                      : std::int64_t{-1})
            << path;
        // The target appears only with the commit.
        EXPECT_FALSE(std::filesystem::exists(folder + "/image.bin"));
        ASSERT_TRUE(download.commit());
        EXPECT_EQ(slurpFile(folder + "/image.bin"), data) << path;
        const std::string peer =
            talmo::testkit::run("sha256sum " + talmo::testkit::shellQuote(folder + "/image.bin"));
        // sha256sum prints 64 hex digits and then the file name, hence the cut. The tool is an
        // independent witness for the digest reported by run(), and fileSha256 below reads the
        // file once more from disk. The comparison is exact, so the digest has to be in lower case
        // as the tool prints it.
        EXPECT_EQ(reply.sha256, peer.substr(0, 64)) << path;
        EXPECT_EQ(fileSha256(target("image.bin")), reply.sha256);
        // The target is alone in the folder: no part file outlives the commit.
        EXPECT_EQ(listing(folder), std::vector<std::string>{"image.bin"});
        // Without this, the next pass would find the target there before its commit and fail the
        // check above.
        std::filesystem::remove(folder + "/image.bin");
    }
}

TEST_F(HttpTransfer, CutShortOrOverTheLimitKeepsNothingAndLeavesTheOldFile) {
    const std::string data = pattern(400000);
    server.setRoutes({{"/cut", data, "partial"}, {"/big", data}, {"/bigopen", data, "nolength"}});
    // An older file stands at the target, so the test can tell that a failed download neither
    // replaces nor deletes it.
    std::FILE* old = std::fopen((folder + "/image.bin").c_str(), "wb");
    std::fputs("old image", old);
    std::fclose(old);
    // /cut has ample room, so only the missing half can fail it. /big states its length, while
    // /bigopen does not and can be caught only by counting the bytes as they arrive.
    struct Row {
        const char* path;
        std::uint64_t limit;
        TransferStatus status;
    } rows[] = {{"/cut", 1 << 24, TransferStatus::failed},
                {"/big", 1000, TransferStatus::tooLarge},
                {"/bigopen", 1000, TransferStatus::tooLarge}};
    for (const Row& row : rows) {
        FileDownload download;
        TransferRequest r = request(row.path);
        r.limit = row.limit;
        const TransferReply reply = download.run(r, target("image.bin"));
        EXPECT_EQ(reply.status, row.status) << row.path;
        EXPECT_LE(reply.received, row.limit) << row.path;
        EXPECT_FALSE(download.commit()) << row.path;
        EXPECT_EQ(slurpFile(folder + "/image.bin"), "old image") << row.path;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"image.bin"}) << row.path;
    }
    std::string body;
    TransferRequest r = request("/big");
    r.limit = 1000;
    EXPECT_EQ(fetch(r, body).status, TransferStatus::tooLarge);
    // fetch drops what it had when the limit is passed, whereas Client::get keeps the bytes up to
    // the limit.
    EXPECT_TRUE(body.empty());
}

// The transfer calls its callback on every turn of its own wait, not only when the server sends:
// a cancel during a stall is said by the next call, that call is the last, and the transfer ends
// with it, not by the stall limit.
TEST_F(HttpTransfer, ACancelFromTheCallbackEndsAStallQuicklyWithNoFile) {
    using Clock = std::chrono::steady_clock;
    server.setRoutes({{"/stall", pattern(200000), "stall"}});
    FileDownload download;
    TransferRequest r = request("/stall");
    // A stall limit of 60 seconds sets the two endings well apart: a transfer that ignored the
    // cancel would run into it and miss the time check below.
    r.timeouts = {5, 60};
    int calls = 0;  // during the stall
    std::uint64_t stalledAt = 0;
    bool stalledBytesMoved = false, calledAfterTheCancel = false;
    Clock::time_point cancelled{};
    r.progress = [&](std::uint64_t done, std::int64_t total) {
        if (cancelled != Clock::time_point{}) calledAfterTheCancel = true;
        // The stall begins at half the body, 100000 of 200000 bytes. Calls before that, or before
        // the total is known, only let the transfer go on and are not counted.
        if (done < 100000 || total != 200000) return true;
        if (calls++ == 0) stalledAt = done;
        stalledBytesMoved = stalledBytesMoved || done != stalledAt;
        // Counted calls one to three return true; the fourth notes the time and returns false,
        // which is the cancel.
        if (calls < 4) return true;  // some calls into the stall, then the cancel
        cancelled = Clock::now();
        return false;
    };
    const TransferReply reply = download.run(r, target("image.bin"));
    const auto ended = Clock::now();
    EXPECT_EQ(reply.status, TransferStatus::cancelled);
    // ASSERT, because with fewer calls cancelled would never have been set and the time check
    // below would mean nothing.
    ASSERT_EQ(calls, 4);
    EXPECT_FALSE(stalledBytesMoved) << "the calls came with no byte arriving";
    EXPECT_FALSE(calledAfterTheCancel);
    EXPECT_LT(ended - cancelled, std::chrono::seconds(r.timeouts.stallSeconds));
    EXPECT_TRUE(listing(folder).empty());
}

TEST_F(HttpTransfer, AStallEndsAfterTheStallTime) {
    server.setRoutes({{"/stall", pattern(200000), "stall"}});
    TransferRequest r = request("/stall");
    r.timeouts = {5, 3};
    // Timed from the last byte that came: the stall time after it ends the transfer, before a
    // second one could pass (whatever the connection and the first half took). Three seconds,
    // so that the second leaves a busy machine whole seconds of room.
    std::uint64_t seen = 0;
    // Starts at now so that the difference below has a sensible base even if no byte arrives.
    auto lastByte = std::chrono::steady_clock::now();
    r.progress = [&](std::uint64_t done, std::int64_t) {
        // Calls go on during the stall with an unchanged count, so only a new count may move the
        // time; otherwise the stall would always look brand new.
        if (done != seen) lastByte = std::chrono::steady_clock::now();
        seen = done;
        return true;
    };
    FileDownload download;
    EXPECT_EQ(download.run(r, target("image.bin")).status, TransferStatus::failed);
    const auto stalled = std::chrono::steady_clock::now() - lastByte;
    const auto stall = std::chrono::seconds(r.timeouts.stallSeconds);
    // Exactly half of the 200000 bytes came, so the transfer ended at the stall and not earlier
    // for some other reason.
    EXPECT_EQ(seen, 100000u);
    // With a stall limit of 3 seconds the end has to come within 6 seconds of the last byte.
    EXPECT_LT(stalled, 2 * stall);
    EXPECT_TRUE(listing(folder).empty());
}

TEST_F(HttpTransfer, ADrippingAnswerFailsWithinItsBounds) {
    server.setRoutes(dripRoutes());
    for (const DripRow& row : kDripRows) {
        SCOPED_TRACE(row.name);
        TransferRequest r = request(row.path);
        r.timeouts = row.timeouts;
        const auto start = std::chrono::steady_clock::now();
        FileDownload download;
        const TransferReply reply = download.run(r, target("drip.bin"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(row.mostSeconds));
        if (row.ok) {
            EXPECT_EQ(reply.status, TransferStatus::ok) << reply.error;
            EXPECT_TRUE(download.commit());
            EXPECT_EQ(slurpFile(folder + "/drip.bin"), std::string(1000, 'k'));
        } else {
            // Only success is ruled out here; which failure status a row ends with is left open.
            EXPECT_NE(reply.status, TransferStatus::ok);
            EXPECT_FALSE(download.commit());
        }
    }
}

TEST_F(HttpTransfer, RedirectsAreFollowedWithinLimitsAndNeverDownToPlainHttp) {
    const std::string base = "http://" + server.host();
    // /hop1 points to a full address and /hop2 to a bare path, so both forms of Location are
    // followed. effectiveUrl must come back as the full address of the last stop, even though the
    // final hop named only "/final".
    server.setRoutes({{"/hop1", "", "normal", 302, {{"Location", base + "/hop2"}}},
                      {"/hop2", "", "normal", 301, {{"Location", "/final"}}},
                      {"/final", "arrived"},
                      {"/loop", "", "normal", 302, {{"Location", base + "/loop"}}},
                      {"/ftp", "", "normal", 302, {{"Location", "ftp://127.0.0.1/x"}}}});
    std::string body;
    TransferReply reply = fetch(request("/hop1"), body);
    EXPECT_EQ(reply.status, TransferStatus::ok);
    EXPECT_EQ(body, "arrived");
    EXPECT_EQ(reply.effectiveUrl, base + "/final");
    EXPECT_EQ(fetch(request("/loop"), body).status, TransferStatus::redirectRefused);
    // The scheme is checked on each hop, not just on the first address: the request itself is
    // plain http, and only its target is ftp.
    EXPECT_EQ(fetch(request("/ftp"), body).status, TransferStatus::redirectRefused);
    // Five hops of the loop and the first request: six requests, then it stops.
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/loop"), 6);

    // The server is used over plain http here, so the rules for https are put to redirectAllowed
    // directly. The host may change and http may move up to https, but https never goes down to
    // http, even on the same host and whatever the case of the scheme. Schemes other than these
    // two are refused.
    struct Row {
        const char* from;
        const char* to;
        bool allowed;
    } rows[] = {{"https://a.example/x", "http://a.example/y", false},
                {"HTTPS://a.example/x", "HTTP://b.example/y", false},
                {"https://a.example/x", "https://b.example/y", true},
                {"http://a.example/x", "https://b.example/y", true},
                {"http://a.example/x", "http://b.example/y", true},
                {"http://a.example/x", "file:///etc/passwd", false}};
    for (const Row& row : rows)
        EXPECT_EQ(redirectAllowed(row.from, row.to), row.allowed) << row.from << " " << row.to;
}

// A SHA-256 digest has 256 bits, four to a hex digit, which makes 64 digits. Either case is
// accepted; one digit too few or too many, or a single letter past f, is not.
TEST(HttpDigest, TextForm) {
    EXPECT_TRUE(isSha256Text(std::string(64, 'a')));
    EXPECT_TRUE(isSha256Text("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"));
    EXPECT_FALSE(isSha256Text(std::string(63, 'a')));
    EXPECT_FALSE(isSha256Text(std::string(65, 'a')));
    EXPECT_FALSE(isSha256Text(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace talmo::http
