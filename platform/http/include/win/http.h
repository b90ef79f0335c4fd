// HTTP GET and form POST requests to one host over one kept connection. Replies land in a bounded
// buffer: a reply that does not fit is a failure, never a longer buffer. Proxy settings come from
// the environment (http_proxy, https_proxy, no_proxy), as the system's own settings would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talmo::http {

enum class Status {
    ok,
    noClient,  // the client could not be made
    noHost,    // no usable host (empty, malformed, or a scheme other than http/https)
    badPath,   // the request path is empty or holds bytes a request line cannot carry
    failed,    // name look-up, refused, reset, time-out, a broken reply
    tooLarge,  // the reply passed the caller's limit; the bytes up to the limit are kept
};

// "host", "host:port", "http://host[:port]" or "https://host[:port]"; false when unusable.
struct Endpoint {
    bool https = false;
    std::string host;  // name, IPv4 address or bracketed IPv6 address
    int port = 0;      // 0: the scheme's default
};
bool parseEndpoint(std::string_view text, Endpoint& out);

struct Timeouts {
    long connectSeconds = 10;
    // Fewer than lowSpeedBytes a second, on average over this long, ends the transfer: a reply
    // that drips a byte at a time is as good as none.
    long stallSeconds = 30;
    // The whole request, from its start to its last byte (by default the two time-outs above
    // together); 0: no bound (a download the user watches and can cancel).
    long totalSeconds = 40;
    long lowSpeedBytes = 64;
};

class Client {
  public:
    explicit Client(std::string userAgent);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Whether the client could be made.
    bool valid() const noexcept;
    void setTimeouts(const Timeouts& timeouts);

    // GET of `path` (an absolute path with its query, already escaped; a leading "/" is added
    // when missing) from `host`. The body goes into `body`, at most `limit` bytes. A second
    // request to the same host reuses the connection while the server keeps it open.
    Status get(std::string_view host, std::string_view path, std::size_t limit, std::string& body);

    // POST of `form` (an "application/x-www-form-urlencoded" body, already escaped) to `path`
    // of `host`; the reply as for get().
    Status postForm(std::string_view host, std::string_view path, std::string_view form,
                    std::size_t limit, std::string& body);

    // Connections opened so far (for the callers' statistics).
    long connectionsOpened() const noexcept;

    // The HTTP status code of the last reply (404, 200, ...); 0 when the last request got none.
    // A reply of any code is Status::ok: a caller that tells "not found" from a body asks here.
    long lastResponseCode() const noexcept;

    // The last reply's Retry-After in seconds (either of its forms); 0 when it had none.
    long lastRetryAfterSeconds() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
    Status perform(std::string_view host, std::string_view path, const std::string_view* form,
                   std::size_t limit, std::string& body);
};

}  // namespace talmo::http

namespace talmo::http {

// ---- Whole-address transfers (downloads) ------------------------------------------------------
//
// GET of a full "http://" or "https://" address: certificates are checked, the proxy comes from
// the environment, redirects are followed (at most `maxRedirects`, never from https to http).
// Only a 2xx reply counts as opened; the body of any other reply is not kept. The body goes into
// a bounded buffer or into a new file beside a target, which the caller then commits (renames
// over the target) or discards; nothing touches the target before the commit.

enum class TransferStatus {
    ok,               // a 2xx reply, read to its end (its length met when it gave one)
    notOpened,        // no 2xx reply: no connection, a refused name, an error status, a bad address
    failed,           // the reply broke off, stalled, fell short of its length, or a write failed
    tooLarge,         // the reply passed the limit (by its length or by its bytes)
    cancelled,        // the progress callback asked to stop
    redirectRefused,  // a redirect to plain http from https, or too many redirects
};

struct TransferRequest {
    std::string url;  // "http://..." or "https://..."
    std::string userAgent;
    Timeouts timeouts;
    std::uint64_t limit = 1u << 20;  // bytes of body at most
    int maxRedirects = 5;
    // Called after every piece of body and at least every 50 ms while waiting, on the calling
    // thread: bytes so far and the expected total (-1 when the reply gave no length). False
    // aborts the transfer (within 50 ms).
    std::function<bool(std::uint64_t done, std::int64_t total)> progress;
};

struct TransferReply {
    TransferStatus status = TransferStatus::notOpened;
    long responseCode = 0;       // of the last reply (after redirects); 0 without one
    std::int64_t expected = -1;  // the reply's length, -1 when it gave none
    std::uint64_t received = 0;  // bytes of body kept
    std::string sha256;          // lower-case hex digest of the kept body (complete or not)
    std::string error;           // a short text for a failure, for the status line
    std::string effectiveUrl;    // the address that answered
};

// Into `body` (at most request.limit bytes).
TransferReply fetch(const TransferRequest& request, std::string& body);

// Streams the body into a new file (exclusive, 0600) in the folder of `target`, a Windows-form
// path. The target is replaced only by commit(); the file goes away with discard() or the
// object's end when not committed.
class FileDownload {
  public:
    FileDownload();
    ~FileDownload();
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    TransferReply run(const TransferRequest& request, const std::u16string& target);
    // Renames the finished file over the target; false (nothing changed) when there is none or
    // the rename fails.
    bool commit();
    void discard();
    // The file being written (native path), empty when none.
    const std::string& partPath() const { return part_; }

  private:
    std::string part_;
    std::string target_;
};

// Whether a redirect from `from` to `to` may be followed: both http(s), and never from https to
// plain http.
bool redirectAllowed(std::string_view from, std::string_view to);

// Lower-case hex SHA-256 of a file (native or Windows-form path); empty when it cannot be read.
std::string fileSha256(const std::u16string& windowsPath);
// Whether `text` is 64 hex digits.
bool isSha256Text(std::string_view text);

}  // namespace talmo::http
