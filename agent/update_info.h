// The update descriptions the agent fetches (update.inf, links.inf, firmware.inf, bootloader.inf),
// their addresses, the plain file fetches beside them and the rules every name and digest in
// them must follow. No Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace agent {

// What one description says. Texts are as read; numbers 0 when missing.
struct UPDATE_INFO {
    unsigned nVersion = 0;   // update.inf: 1000 × major + 100 × minor + 10 × build; else major
    unsigned nRevision = 0;  // update.inf: the fourth part; else minor
    int nBeta = 0;
    std::u16string strSection;
    std::u16string strVersion;
    std::u16string strInfo;
    std::u16string strType;
    int nReserved = 0;
    LONG nImageSize = 0;
    LONG nFontSize = 0;
    std::u16string strLanguage;
    std::u16string strTarget;
    std::u16string strFont;
    std::u16string strUrl;
    std::u16string strFontUrl;
    std::u16string strHistory;
    // Our extension: lower-case hex SHA-256 of the download (update.inf and bootloader.inf
    // `sha256`, firmware.inf `sha256_name`) and of the font (`sha256_font`); empty when not given.
    std::string strSha256;
    std::string strFontSha256;
    // The version's parts in order (four for update.inf, two for the others).
    unsigned aParts[4] = {0, 0, 0, 0};
};

struct LINK_INFO {
    std::u16string strInfo;
    std::u16string strUrl;
    std::u16string strLocation;
};

// Limits of what is fetched: a description, a release-notes text, a download.
constexpr std::uint64_t kDescriptionLimit = 64 * 1024;
constexpr std::uint64_t kNotesLimit = 1024 * 1024;
constexpr std::uint64_t kDownloadLimit = 1024ull * 1024 * 1024;

// Connect and stall time-outs of every fetch, in seconds (30 and 60 unless a test shortens them);
// a fetch into the cache takes at most their sum.
void SetTransferTimeouts(long connectSeconds, long stallSeconds);
void GetTransferTimeouts(long& connectSeconds, long& stallSeconds);
// "tHubSentry/<version>".
std::string AgentUserAgent();

// The host of program updates (`firmware` false) or of firmware and boot-loader updates: the
// program key's `updatehost` / `firmwarehost` when present, else string 168 / 169; lower-cased,
// one trailing "/" removed. Empty when none is configured.
std::u16string UpdateHost(bool firmware);
// "<scheme>://host/model/folder/file", lower-cased; a host without a scheme gets "http://".
// Empty when the host is empty.
std::u16string UpdateAddress(const std::u16string& host, std::u16string_view folder,
                             std::u16string_view file);
// A mirror's `url` as a host for UpdateAddress: the configured host's scheme in front, after the
// url has been checked to be host[:port][/path] (no scheme, no credentials); empty when it is not.
std::u16string MirrorHost(const std::u16string& configuredHost, const std::u16string& mirrorUrl);

// A name that can only mean a file in the folder it is put in: 1 to 255 characters, no "\" or
// "/", no "..", no drive colon, no control character.
bool IsBareFileName(std::u16string_view name);

// The version text's parts: commas become dots, then split at "." (quotes group); parts missing
// or not numbers are 0.
void SplitVersionText(const std::u16string& text, unsigned* parts, int count);
// A published version: parts of digits apart by "." (each at most 65535; blanks around a part
// allowed), the first `count` kept and the missing ones 0. False, with `parts` unchanged, for
// anything else.
bool ParseVersionText(std::u16string_view text, unsigned* parts, int count);
// Published newer than installed, comparing the parts in order.
bool IsNewerVersion(const unsigned* published, const unsigned* installed, int count);

// The descriptions: fetched into the cache folder (a fetch that leaves no complete copy fails),
// then read. FALSE when not fetched, an INI_VERSION other than 1, a version that is none, or a
// refused name or digest. `keepGoing` as for DownloadToCache.
BOOL DownloadUpdateInf(const std::u16string& address, UPDATE_INFO& info,
                       const std::function<bool()>& keepGoing = {});
BOOL DownloadFirmwareInf(const std::u16string& address, const std::u16string& uiLanguage,
                         UPDATE_INFO& info, const std::function<bool()>& keepGoing = {});
BOOL DownloadBootloaderInf(const std::u16string& address, UPDATE_INFO& info,
                           const std::function<bool()>& keepGoing = {});
BOOL DownloadLinksInf(const std::u16string& address, std::vector<LINK_INFO>& links,
                      const std::function<bool()>& keepGoing = {});

// The readers alone, over a local copy.
BOOL ReadUpdateInf(const std::u16string& path, UPDATE_INFO& info);
BOOL ReadFirmwareInf(const std::u16string& path, const std::u16string& uiLanguage,
                     UPDATE_INFO& info);
BOOL ReadBootloaderInf(const std::u16string& path, UPDATE_INFO& info);
BOOL ReadLinksInf(const std::u16string& path, std::vector<LINK_INFO>& links);

// A file of at most `limit` bytes into "<cache>\<name>", replacing the old copy only when the new
// one is complete and not empty. `sha256` (when not null) receives the body's digest.
// With `lengthRequired` a reply without a length does not count as complete. `keepGoing` (when
// given) is asked while the transfer runs; false stops it and the fetch fails. A fetch someone
// waits for ends within the two time-outs together; one in the background (`waitedFor` false) runs
// as long as it keeps above the low-speed limit.
BOOL DownloadToCache(const std::u16string& address, const std::u16string& name, std::uint64_t limit,
                     std::string* sha256 = nullptr, bool lengthRequired = false,
                     const std::function<bool()>& keepGoing = {}, bool waitedFor = true);
// The boot-loader image named by `strTarget` into the cache folder: TRUE only for a complete file
// (the reply's length given and met, not empty) whose digest is the description's `sha256`. It is
// fetched in the background: bounded by its speed, not by a whole time.
BOOL DownloadBootloaderFile(const UPDATE_INFO& info, const std::function<bool()>& keepGoing = {});
// "<cache folder>\<name>".
std::u16string CachePath(const std::u16string& name);

}  // namespace agent
