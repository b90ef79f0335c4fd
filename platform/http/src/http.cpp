/*
 * Runs blocking GET and form POST requests on one curl handle that lives as long as its Client,
 * which is what lets curl reuse a connection. The host text is split and checked, a URL is built
 * from its parts, the options are set, and a write callback gathers the reply into the caller's
 * string up to the limit. The response code and Retry-After value stay in the state until the next
 * request clears them, while the connection count adds up. Nothing here locks, so one Client must
 * not serve two threads at once.
 */
#include "win/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace talmo::http {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

struct Sink {
    std::string* body;
    std::size_t limit;
    bool overflow = false;
};

// The subtraction cannot wrap: the body starts empty and grows by at most the room left. With a
// limit of 10, 8 bytes held and a piece of 5, two bytes are appended and the overflow is flagged.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::size_t room = sink->limit - sink->body->size();
    if (n > room) {
        sink->body->append(data, room);
        sink->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

}  // namespace

bool parseEndpoint(std::string_view text, Endpoint& out) {
    Endpoint e;
    auto startsWith = [&](std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
        return true;
    };
    if (startsWith("https://")) {
        e.https = true;
        text.remove_prefix(8);
    } else if (startsWith("http://")) {
        text.remove_prefix(7);
    } else if (text.find("://") != std::string_view::npos) {
        return false;
    }
    // One trailing slash is forgiven; a longer path fails later, since '/' is neither a host
    // character nor part of a port number.
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    std::string_view host = text, port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The `close < 2` test refuses "[]", where the bracket closes at index 1.
        if (close == std::string_view::npos || close < 2) return false;
        for (char c : text.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        // Splitting at the first colon also turns away an IPv6 address without brackets: "fe80::1"
        // leaves ":1" as the port, which is no number.
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char c : host)
            if (!hostChar(c)) return false;
    }
    if (!port.empty()) {
        int value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end check refuses "80x", and the range check refuses 0, which therefore stays free
        // to mean that no port was given.
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
            return false;
        e.port = value;
    }
    e.host.assign(host);
    out = std::move(e);
    return true;
}

struct Client::State {
    CURL* curl = nullptr;
    std::string userAgent;
    Timeouts timeouts;
    long connections = 0;
    long responseCode = 0;
    long retryAfter = 0;
};

Client::Client(std::string userAgent) : state_(std::make_unique<State>()) {
    globalInit();
    state_->userAgent = std::move(userAgent);
    state_->curl = curl_easy_init();
}

Client::~Client() {
    if (state_->curl) curl_easy_cleanup(state_->curl);
}

bool Client::valid() const noexcept {
    return state_->curl != nullptr;
}

void Client::setTimeouts(const Timeouts& timeouts) {
    state_->timeouts = timeouts;
}

long Client::connectionsOpened() const noexcept {
    return state_->connections;
}

long Client::lastResponseCode() const noexcept {
    return state_->responseCode;
}

long Client::lastRetryAfterSeconds() const noexcept {
    return state_->retryAfter;
}

Status Client::get(std::string_view host, std::string_view path, std::size_t limit,
                   std::string& body) {
    return perform(host, path, nullptr, limit, body);
}

Status Client::postForm(std::string_view host, std::string_view path, std::string_view form,
                        std::size_t limit, std::string& body) {
    return perform(host, path, &form, limit, body);
}

Status Client::perform(std::string_view host, std::string_view path, const std::string_view* form,
                       std::size_t limit, std::string& body) {
    // Cleared before the first early return, so a refused request cannot show the body or codes of
    // the one before.
    body.clear();
    state_->responseCode = 0;
    state_->retryAfter = 0;
    if (!state_->curl) return Status::noClient;
    Endpoint endpoint;
    if (!parseEndpoint(host, endpoint)) return Status::noHost;
    if (path.empty()) return Status::badPath;
    // A space or line break would cut the request line short, and '#' would begin a fragment,
    // which is not sent to the server.
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '#') return Status::badPath;
    }
    std::string url = endpoint.https ? "https://" : "http://";
    url += endpoint.host;
    if (endpoint.port) {
        url += ':';
        url += std::to_string(endpoint.port);
    }
    if (path.front() != '/') url += '/';
    url += path;

    CURL* c = state_->curl;
    Sink sink{&body, limit};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_slist* headers = nullptr;
    // The handle keeps its options between requests, so the method is set on both branches;
    // otherwise a GET after a POST would still be a POST.
    if (form) {
        headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        if (!headers) return Status::noClient;
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying, so the form must outlive the call below. The
        // size is given because a string_view need not end in a zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, state_->userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, state_->timeouts.connectSeconds);
    // At least 1, because 0 would switch curl's low-speed check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(state_->timeouts.lowSpeedBytes, 1L));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, state_->timeouts.stallSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, std::max(state_->timeouts.totalSeconds, 0L));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    long opened = 0;
    // Counts the connections this request had to open, so a reused one adds 0.
    if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK)
        state_->connections += opened;
    long code = 0;
    // A transfer that broke off or passed the limit leaves the code at 0, even if a status line
    // had arrived.
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && rc == CURLE_OK)
        state_->responseCode = code;
    curl_off_t retry = 0;
    if (rc == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retry) == CURLE_OK &&
        retry > 0)
        state_->retryAfter = static_cast<long>(retry);
    // The handle outlives this call, while the sink, header list and form may not, so it must not
    // keep pointers to them.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(headers);
    // Tested before `rc`, since the callback's refusal reaches curl as a write error and would
    // otherwise be reported as `failed`.
    if (sink.overflow) return Status::tooLarge;
    if (rc == CURLE_OUT_OF_MEMORY) return Status::noClient;
    if (rc == CURLE_URL_MALFORMAT) return Status::noHost;
    if (rc != CURLE_OK) return Status::failed;
    return Status::ok;
}

}  // namespace talmo::http
