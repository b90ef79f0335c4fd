// The client of the outside lyrics service: one kept HTTP connection to the configured host,
// request paths escaped value by value, the payload after the reply's first ">", and the
// unscrambling of the "lyrics_sdk.asp" lyrics.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lyricstore.h"

namespace talmo::http {
class Client;
}

namespace talmo::lyrics {

inline constexpr char kServicePrefix[] = "tinkerpath_unicode/sdkv2/";
inline constexpr std::size_t kNarrowPathLimit = 1000;
inline constexpr std::size_t kWidePathLimit = 2048;

// Result codes of a request.
inline constexpr int kServiceOk = 0;
inline constexpr int kServiceNoClient = 4;
inline constexpr int kServiceNoHost = 5;
inline constexpr int kServiceBadRequest = 6;
inline constexpr int kServiceNotSet = kLDBServiceNotSet;
inline constexpr int kServiceFailed = 15;

// Everything up to and including the first "?" unchanged; after it keys, "=" and "&" unchanged
// and every byte of a value as "%" and two lower-case hex digits. Empty when the result would
// pass `limit` bytes.
std::string escapeRequest(std::string_view utf8, std::size_t limit);

// The text after the first ">" of a reply, one CR and then one LF skipped; empty without ">".
std::u16string replyPayload(std::u16string_view reply);

// Unscrambles a "lyrics_sdk.asp" payload from its fourth character (ANSI code page text) into
// `out`: 0, -1 without the marker, -2 with a wrong version byte.
int decodeServiceReply(std::string_view text, std::string& out);

class ServiceClient {
  public:
    ServiceClient();
    ~ServiceClient();

    // Narrow: the request path with its query in the ANSI code page; the payload in the ANSI
    // code page. `replyLimit` bounds the reply in bytes.
    int getNarrow(std::string_view pathQuery, std::size_t replyLimit, std::string& payload);
    // Wide: the request path in UTF-16; the payload in UTF-16.
    int getWide(std::u16string_view pathQuery, std::size_t replyLimit, std::u16string& payload);

    long connectionsOpened();
    // Closes the connection (the library's unloading).
    void reset();

  private:
    int send(const std::string& escaped, std::size_t replyLimit, std::string& reply);
    std::mutex lock_;
    std::unique_ptr<http::Client> client_;
    long closedConnections_ = 0;
};

ServiceClient& serviceClient();

}  // namespace talmo::lyrics
