/*
 * Fetches text from a configured HTTP host and decodes one scrambled reply format. getNarrow and
 * getWide turn the request into UTF-8, escape it and pass it to send, which uses the kept client
 * under the lock; once the lock is released they cut out the payload and convert it to the
 * caller's encoding. decodeServiceReply is a separate step that they do not call, and it touches
 * no client state. Host and time-outs are read from the registry for each request, so a changed
 * setting applies to the next one.
 */
#include "service_client.h"

#include <algorithm>
#include <cctype>

#include "service_scramble.h"
#include "win/http.h"
#include "win/registry.h"
#include "win/text.h"

namespace talmo::lyrics {

namespace {

constexpr char16_t kSettingsKey[] = u"Software\\Talmo\\Talmo Hub";
constexpr std::size_t kNarrowUnits = 260;
constexpr std::size_t kNarrowUtf8 = 520;

std::string serviceHost() {
    char16_t buffer[512] = {};
    DWORD size = sizeof buffer;
    // A missing value, another type or a text too long for the buffer gives an empty host, which
    // send reports as kServiceNotSet. On success RegGetValueW ends the text with a null.
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, u"LyricsServiceHost", RRF_RT_REG_SZ, nullptr,
                     buffer, &size) != ERROR_SUCCESS)
        return {};
    return text::toNarrow(buffer, CP_UTF8);
}

http::Timeouts serviceTimeouts() {
    http::Timeouts t;
    DWORD value = 0, size = sizeof value;
    // A missing or zero value keeps the default of http::Timeouts, and larger ones are capped at
    // an hour. The total is summed afterwards so that it includes the configured value.
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, u"LyricsServiceStallTimeout", RRF_RT_DWORD,
                     nullptr, &value, &size) == ERROR_SUCCESS &&
        value > 0)
        t.stallSeconds = static_cast<long>(std::min<DWORD>(value, 3600));
    // A search or fetch ends, answered or not, within the two time-outs together.
    t.totalSeconds = t.connectSeconds + t.stallSeconds;
    return t;
}

}  // namespace

std::string escapeRequest(std::string_view utf8, std::size_t limit) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const std::size_t query = utf8.find('?');
    if (query == std::string_view::npos) {
        out.assign(utf8);
    } else {
        out.assign(utf8.substr(0, query + 1));
        bool inValue = false;
        for (char c : utf8.substr(query + 1)) {
            // A raw "&" ends the value, so a value cannot carry one. A later "=" is escaped like
            // other value bytes: "k=a=b" becomes "k=%61%3d%62", and a "%" already in a value
            // becomes "%25".
            if (c == '&') {
                inValue = false;
                out += c;
            } else if (inValue) {
                const auto b = static_cast<unsigned char>(c);
                out += '%';
                out += digits[b >> 4];
                out += digits[b & 15];
            } else {
                if (c == '=') inValue = true;
                out += c;
            }
            if (out.size() > limit) return {};
        }
    }
    if (out.size() > limit) return {};
    return out;
}

std::u16string replyPayload(std::u16string_view reply) {
    const std::size_t gt = reply.find(u'>');
    if (gt == std::u16string_view::npos) return {};
    std::u16string_view rest = reply.substr(gt + 1);
    if (!rest.empty() && rest.front() == u'\r') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == u'\n') rest.remove_prefix(1);
    return std::u16string(rest);
}

int decodeServiceReply(std::string_view text, std::string& out) {
    namespace s = service_scramble;
    out.clear();
    if (text.size() < s::kMarkerLength) return -1;
    for (std::size_t i = 0; i < s::kMarkerLength; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(s::kMarker[i])))
            return -1;
    std::string_view pairs = text.substr(s::kMarkerLength);
    if (const std::size_t zero = pairs.find('\0'); zero != std::string_view::npos)
        pairs = pairs.substr(0, zero);
    // Two characters make a byte: 16 times the first plus the second, less one constant, kept to
    // eight bits. The index must stay below `count` so that both characters exist.
    auto byteAt = [&](std::size_t i) {
        const int hi = static_cast<unsigned char>(pairs[2 * i]);
        const int lo = static_cast<unsigned char>(pairs[2 * i + 1]);
        return static_cast<std::uint8_t>((16 * hi + lo - s::kPairOffset) & 0xFF);
    };
    const std::size_t count = pairs.size() / 2;  // an odd last character is no byte
    // Byte 0 is the version and bytes 1 and 2 give the key, so fewer than three bytes also end in
    // -2. The count is tested first because byteAt reads the pair.
    if (count < 3 || byteAt(0) != s::kVersion) return -2;
    const auto key = s::keys(byteAt(1), byteAt(2));
    std::string bytes;
    bytes.reserve(count - 3);
    // The text bytes are gathered before unscrambling because walk is given their final number.
    for (std::size_t i = 3; i < count; ++i) {
        const std::uint8_t b = byteAt(i);
        if (b == 0) break;  // the terminator
        bytes += static_cast<char>(b);
    }
    s::walk(key, bytes.size(), [&](std::size_t i, unsigned amount) {
        bytes[i] = static_cast<char>(s::rotateLeft(static_cast<std::uint8_t>(bytes[i]), amount));
    });
    // A byte that unscrambles to 0 ends the text, as the terminator would.
    if (const std::size_t zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
    out = std::move(bytes);
    return 0;
}

// Both are defined here, where http::Client is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete the client.
ServiceClient::ServiceClient() = default;
ServiceClient::~ServiceClient() = default;

int ServiceClient::send(const std::string& escaped, std::size_t replyLimit, std::string& reply) {
    // Called with the lock held.
    if (!client_) {
        client_ = std::make_unique<http::Client>("HTTPTEST");
        // An unusable client is dropped so that the next request tries to create one again.
        if (!client_->valid()) {
            client_.reset();
            return kServiceNoClient;
        }
    }
    const std::string host = serviceHost();
    if (host.empty()) return kServiceNotSet;
    http::Endpoint endpoint;
    if (!http::parseEndpoint(host, endpoint)) return kServiceNoHost;
    client_->setTimeouts(serviceTimeouts());
    switch (client_->get(host, escaped, replyLimit, reply)) {
        case http::Status::ok: {
            // An error page is no answer, whatever its text.
            const long code = client_->lastResponseCode();
            if (code < 200 || code >= 300) {
                reply.clear();
                return kServiceFailed;
            }
            return kServiceOk;
        }
        case http::Status::noClient:
            return kServiceNoClient;
        case http::Status::noHost:
            return kServiceNoHost;
        case http::Status::badPath:
            return kServiceBadRequest;
        case http::Status::failed:
        case http::Status::tooLarge:
            break;
    }
    return kServiceFailed;
}

int ServiceClient::getNarrow(std::string_view pathQuery, std::size_t replyLimit,
                             std::string& payload) {
    payload.clear();
    const std::u16string wide = text::toWide(pathQuery, CP_ACP);
    if (wide.size() > kNarrowUnits) return kServiceBadRequest;
    const std::string utf8 = text::toNarrow(wide, CP_UTF8);
    if (utf8.size() > kNarrowUtf8) return kServiceBadRequest;
    // Each value byte grows to three, so the two checks above do not bound the result: 340 value
    // bytes already need 1020.
    const std::string escaped = escapeRequest(utf8, kNarrowPathLimit);
    if (escaped.empty()) return kServiceBadRequest;
    std::string reply;
    {
        // Only the exchange is locked, but it can last as long as the time-outs allow, and
        // connectionsOpened and reset wait for it too.
        std::lock_guard<std::mutex> hold(lock_);
        if (const int rc = send(escaped, replyLimit, reply); rc != kServiceOk) return rc;
    }
    payload = text::toNarrow(replyPayload(text::toWide(reply, CP_UTF8)), CP_ACP);
    return kServiceOk;
}

int ServiceClient::getWide(std::u16string_view pathQuery, std::size_t replyLimit,
                           std::u16string& payload) {
    payload.clear();
    const std::string escaped = escapeRequest(text::toNarrow(pathQuery, CP_UTF8), kWidePathLimit);
    if (escaped.empty()) return kServiceBadRequest;
    std::string reply;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (const int rc = send(escaped, replyLimit, reply); rc != kServiceOk) return rc;
    }
    payload = replyPayload(text::toWide(reply, CP_UTF8));
    return kServiceOk;
}

long ServiceClient::connectionsOpened() {
    std::lock_guard<std::mutex> hold(lock_);
    return closedConnections_ + (client_ ? client_->connectionsOpened() : 0);
}

void ServiceClient::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    // The count is saved before the client goes, so connectionsOpened keeps its total across a
    // reset; the next request creates a new client.
    if (client_) closedConnections_ += client_->connectionsOpened();
    client_.reset();
}

ServiceClient& serviceClient() {
    static ServiceClient client;
    return client;
}

}  // namespace talmo::lyrics
