// HTTP GET and form POST requests to one host over one kept connection. Replies land in a bounded
// buffer: a reply that does not fit is a failure, never a longer buffer. Proxy settings come from
// the environment (http_proxy, https_proxy, no_proxy), as the system's own settings would.
#pragma once

#include <cstddef>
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
    long stallSeconds = 30;  // no byte received for this long ends the transfer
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
