/*
 * Finds, fetches and reads the small INI descriptions that tell the agent which program, firmware
 * and boot-loader versions are published. An address is put together from a host, a folder and a
 * file name; the Download functions bring the description into the cache folder through
 * DownloadToCache and hand that copy to the matching Read function. The readers share helpers that
 * check version, names and digests and fill a caller-owned UPDATE_INFO step by step, so a FALSE
 * result can leave it partly filled. For firmware and boot loader the caller sets strSection
 * before the call. The two transfer time-outs are the only state kept between calls.
 */
#include "update_info.h"

#include <algorithm>
#include <atomic>

#include "agent_settings.h"
#include "common/message_script.h"
#include "common/registry_value.h"
#include "ini_file.h"
#include "tokenizer.h"
#include "utils.h"
#include "win/file.h"
#include "win/http.h"
#include "win/text.h"
#include "win/utf.h"

#ifndef TALMO_AGENT_VERSION
// Stands in when the build passes no version, so the user agent then reads "tHubSentry/0".
#define TALMO_AGENT_VERSION "0"
#endif

namespace agent {

namespace {

constexpr const char16_t* kAppKey = u"Software\\Talmo\\Talmo Hub";

// Each number is atomic on its own, but the two are stored and loaded one after the other, so a
// fetch that starts during a change may see one new and one old value.
std::atomic<long> g_connectSeconds{30};
std::atomic<long> g_stallSeconds{60};

// The text is copied while the registry value object is still alive, and it is left alone when
// nothing could be read, so callers can fall back.
bool readAppText(const char16_t* name, std::u16string& text) {
    CRegistryValue value;
    const char16_t* stored = nullptr;
    if (!CRegistryKey().ReadValue(kAppKey, name, value) || !value.GetString(stored) || !stored)
        return false;
    text = stored;
    return true;
}

// substr stops at the end of the text, so a text shorter than the prefix just compares unequal.
bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::u16string lower(std::u16string_view text) {
    return talmo::toLowerCase(text);
}

// Our digest keys: absent is fine, present must be 64 hex digits.
bool readDigest(const CIniFile& ini, const char16_t* section, const char16_t* key,
                std::string& out) {
    std::u16string text;
    // A missing key succeeds and leaves `out` as it was; whoever needs a digest has to test for an
    // empty one, as DownloadBootloaderFile does.
    if (!ini.GetString(section, key, text)) return true;
    const std::string narrow = talmo::toUtf8(text);
    if (!talmo::http::isSha256Text(narrow)) return false;
    std::string digest;
    // Digests are later compared as plain strings, so upper-case hex digits in the description
    // must be folded first.
    for (char c : narrow)
        digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out = digest;
    return true;
}

// A name key: when present it must be a bare file name; `required` refuses it missing.
bool readName(const CIniFile& ini, const char16_t* section, const char16_t* key,
              std::u16string& out, bool required) {
    std::u16string text;
    if (!ini.GetString(section, key, text)) return !required;
    // The name is later joined to the cache folder, so it is checked before it reaches
    // UPDATE_INFO. A text read as empty is refused as well, even when `required` is false.
    if (!IsBareFileName(text)) {
        talmo::TraceLine(u"Update description: refused name " + std::u16string(key));
        return false;
    }
    out = text;
    return true;
}

bool loadDescription(const std::u16string& path, CIniFile& ini) {
    // The size is tested before parsing, so an oversized file is never loaded; exactly 65536 bytes
    // still pass.
    if (GetFileLength(path) > kDescriptionLimit) return false;
    if (!ini.Load(path)) return false;
    // The start value of 1 is what counts when GetInt stores nothing.
    int version = 1;
    ini.GetInt(u"INI_VERSION", u"version", version);
    return version == 1;
}

// False when the description's version is present but no version: such a description offers
// nothing.
bool readVersion(const CIniFile& ini, const char16_t* section, UPDATE_INFO& info, int parts) {
    std::u16string text;
    // Without a version the description is still accepted, and the numbers keep what the caller
    // had in them, 0 in a fresh UPDATE_INFO.
    if (!ini.GetString(section, u"version", text)) return true;
    for (char16_t& c : text)
        if (c == u',') c = u'.';
    if (!ParseVersionText(text, info.aParts, parts)) {
        talmo::TraceLine(u"Update description: refused version " + text);
        return false;
    }
    info.strVersion = text;
    if (parts == 4) {
        // "1,2,3,45" gives nVersion 1000 + 200 + 30 = 1230 and nRevision 45, while aParts keeps 1,
        // 2, 3 and 45 apart.
        info.nVersion = 1000u * info.aParts[0] + 100u * info.aParts[1] + 10u * info.aParts[2];
        info.nRevision = info.aParts[3];
    } else {
        // With two parts, "2.7" gives nVersion 2 and nRevision 7; aParts[2] and aParts[3] are not
        // touched.
        info.nVersion = info.aParts[0];
        info.nRevision = info.aParts[1];
    }
    return true;
}

// `out` changes only when the key is found, so a value set earlier serves as the default.
void readText(const CIniFile& ini, const char16_t* section, const std::u16string& key,
              std::u16string& out) {
    std::u16string text;
    if (ini.GetString(section, key, text)) out = text;
}

// Fetches a description into its cache copy; a fetch without a complete copy fails.
bool fetchDescription(const std::u16string& address, const std::u16string& name,
                      const std::function<bool()>& keepGoing) {
    // The defaulted last argument makes this a fetch someone waits for, so it is bounded in whole
    // time. No digest is asked for and a reply without a length is accepted.
    return DownloadToCache(address, name, kDescriptionLimit, nullptr, false, keepGoing) != FALSE;
}

}  // namespace

// DownloadToCache loads both values when it builds its request, so a change affects fetches
// started afterwards.
void SetTransferTimeouts(long connectSeconds, long stallSeconds) {
    g_connectSeconds = connectSeconds;
    g_stallSeconds = stallSeconds;
}

void GetTransferTimeouts(long& connectSeconds, long& stallSeconds) {
    connectSeconds = g_connectSeconds;
    stallSeconds = g_stallSeconds;
}

std::string AgentUserAgent() {
    return std::string("tHubSentry/") + TALMO_AGENT_VERSION;
}

// The resource string is used only when the registry text cannot be read. The trailing slash is
// dropped because UpdateAddress adds its own.
std::u16string UpdateHost(bool firmware) {
    std::u16string host;
    if (!readAppText(firmware ? u"firmwarehost" : u"updatehost", host))
        host = LoadResString(firmware ? 169 : 168);
    host = lower(host);
    if (!host.empty() && host.back() == u'/') host.pop_back();
    return host;
}

std::u16string UpdateAddress(const std::u16string& host, std::u16string_view folder,
                             std::u16string_view file) {
    if (host.empty()) return u"";
    std::u16string address = host;
    if (!startsWith(lower(host), u"http://") && !startsWith(lower(host), u"https://"))
        address = u"http://" + address;
    address += u'/';
    address += kModelWord;
    address += u'/';
    address += folder;
    address += u'/';
    address += file;
    // The path is folded along with the host, so the server must offer folders and files under
    // lower-case names.
    return lower(address);
}

std::u16string MirrorHost(const std::u16string& configuredHost, const std::u16string& mirrorUrl) {
    std::u16string url = lower(mirrorUrl);
    if (!url.empty() && url.back() == u'/') url.pop_back();
    if (url.empty() || url.find(u"://") != std::u16string::npos) return u"";
    const std::size_t slash = url.find(u'/');
    // Without a slash substr takes the whole text, so a mirror may be a host alone.
    const std::u16string hostPart = url.substr(0, slash);
    talmo::http::Endpoint endpoint;
    if (!talmo::http::parseEndpoint(talmo::toUtf8(hostPart), endpoint)) return u"";
    // parseEndpoint saw only the part before the first slash; this loop covers the path too. A "?"
    // or "#" would swallow the path UpdateAddress appends, and "@" would introduce credentials.
    for (char16_t c : url)
        if (c <= 0x20 || c >= 0x7F || c == u'@' || c == u'\\' || c == u'?' || c == u'#') return u"";
    // The scheme follows the configured host, so a mirror cannot move an https set-up to http.
    const bool https = startsWith(lower(configuredHost), u"https://");
    return (https ? u"https://" : u"http://") + url;
}

bool IsBareFileName(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return false;
    // Two dots in a row are refused anywhere in the name, so "a..b" fails too.
    if (name.find(u"..") != std::u16string_view::npos) return false;
    for (char16_t c : name)
        if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':') return false;
    return true;
}

// The lenient counterpart of ParseVersionText: it cannot fail, and "3,x,5" with a count of 4 gives
// 3, 0, 5, 0.
void SplitVersionText(const std::u16string& text, unsigned* parts, int count) {
    std::u16string dotted = text;
    for (char16_t& c : dotted)
        if (c == u',') c = u'.';
    CTokenizer tokens(dotted, '.', '"');
    for (int i = 0; i < count; ++i) {
        // Tokens are numbered from 1, parts from 0.
        const std::u16string token = tokens.GetToken(i + 1);
        std::size_t end = 0;
        const LONG n = ParseCNumber(token, &end);
        parts[i] = end == 0 || n < 0 ? 0u : static_cast<unsigned>(n);
    }
}

bool ParseVersionText(std::u16string_view text, unsigned* parts, int count) {
    // Parts are gathered here and copied out only at the end, which keeps the caller's array
    // unchanged on failure and leaves missing parts 0: "1.2" with a count of 4 gives 1, 2, 0, 0.
    unsigned read[8] = {};
    if (count < 1 || count > 8) return false;
    int n = 0;
    std::size_t at = 0;
    while (true) {
        // When no dot is left, find returns npos and min turns it into the text's end, which marks
        // the last part. After a trailing dot, as in "1.2.", one more empty part is read and
        // refused.
        const std::size_t dot = std::min(text.find(u'.', at), text.size());
        std::u16string_view token = text.substr(at, dot - at);
        while (!token.empty() && token.front() == u' ')
            token.remove_prefix(1);
        while (!token.empty() && token.back() == u' ')
            token.remove_suffix(1);
        // A part is a 16-bit number, as the program's own version parts are; parts past
        // `count` must be numbers too but are not kept.
        if (token.empty() || token.size() > 5) return false;
        // At most five digits reach this sum, so it stays within 99999 and cannot overflow before
        // the range test.
        unsigned value = 0;
        for (char16_t c : token) {
            if (c < u'0' || c > u'9') return false;
            value = value * 10 + static_cast<unsigned>(c - u'0');
        }
        if (value > 0xFFFF) return false;
        // With a count of 4, "1.2.3.4.5" passes and its fifth part is checked, then dropped.
        if (n < count) read[n] = value;
        ++n;
        if (dot == text.size()) break;
        at = dot + 1;
    }
    std::copy(read, read + count, parts);
    return true;
}

bool IsNewerVersion(const unsigned* published, const unsigned* installed, int count) {
    for (int i = 0; i < count; ++i)
        if (published[i] != installed[i]) return published[i] > installed[i];
    return false;
}

BOOL ReadUpdateInf(const std::u16string& path, UPDATE_INFO& info) {
    CIniFile ini;
    if (!loadDescription(path, ini)) return FALSE;
    const char16_t* s = u"TALMO_HUB";
    if (!readVersion(ini, s, info, 4)) return FALSE;
    readText(ini, s, u"info", info.strInfo);
    int beta = info.nBeta;
    if (ini.GetInt(s, u"beta", beta)) info.nBeta = beta;
    readText(ini, s, u"language", info.strLanguage);
    readText(ini, s, u"url", info.strUrl);
    readText(ini, s, u"history", info.strHistory);
    // A program update without a target name is refused, unlike firmware, where both names are
    // optional.
    if (!readName(ini, s, u"target", info.strTarget, true)) return FALSE;
    if (!readDigest(ini, s, u"sha256", info.strSha256)) return FALSE;
    return TRUE;
}

BOOL ReadFirmwareInf(const std::u16string& path, const std::u16string& uiLanguage,
                     UPDATE_INFO& info) {
    CIniFile ini;
    if (!loadDescription(path, ini)) return FALSE;
    // Section names come from the caller through info. The copy keeps `s` valid however info is
    // written below.
    const std::u16string section = info.strSection;
    const char16_t* s = section.c_str();
    if (!readVersion(ini, s, info, 2)) return FALSE;
    readText(ini, s, u"info", info.strInfo);
    readText(ini, s, u"type", info.strType);
    readText(ini, s, u"language", info.strLanguage);
    LONG n = 0;
    if (ini.GetLong(s, u"firmware_size", n)) info.nImageSize = n;
    if (ini.GetLong(s, u"font_size", n)) info.nFontSize = n;
    readText(ini, s, u"url_name", info.strUrl);
    readText(ini, s, u"url_font", info.strFontUrl);
    // The history in the user's language, under a key such as "de_history", comes first; the
    // general one fills in only if strHistory is still empty, so it should be empty on entry.
    if (!uiLanguage.empty()) readText(ini, s, uiLanguage + u"_history", info.strHistory);
    if (info.strHistory.empty()) readText(ini, s, u"history", info.strHistory);
    if (!readName(ini, s, u"name", info.strTarget, false)) return FALSE;
    if (!readName(ini, s, u"font", info.strFont, false)) return FALSE;
    if (!readDigest(ini, s, u"sha256_name", info.strSha256)) return FALSE;
    if (!readDigest(ini, s, u"sha256_font", info.strFontSha256)) return FALSE;
    return TRUE;
}

BOOL ReadBootloaderInf(const std::u16string& path, UPDATE_INFO& info) {
    CIniFile ini;
    if (!loadDescription(path, ini)) return FALSE;
    const std::u16string section = info.strSection;
    const char16_t* s = section.c_str();
    if (!readVersion(ini, s, info, 2)) return FALSE;
    readText(ini, s, u"info", info.strInfo);
    readText(ini, s, u"language", info.strLanguage);
    readText(ini, s, u"url", info.strUrl);
    // The image name is required here, but a missing digest still reads as TRUE;
    // DownloadBootloaderFile is where it becomes a refusal.
    if (!readName(ini, s, u"target", info.strTarget, true)) return FALSE;
    if (!readDigest(ini, s, u"sha256", info.strSha256)) return FALSE;
    return TRUE;
}

BOOL ReadLinksInf(const std::u16string& path, std::vector<LINK_INFO>& links) {
    CIniFile ini;
    if (!loadDescription(path, ini)) return FALSE;
    // Sections are read as LINK_1, LINK_2 and so on until one has no `info`, so a gap hides those
    // after it. Links are appended to the caller's list, and finding none is still TRUE.
    for (int n = 1;; ++n) {
        const std::u16string section = talmo::text::format(u"LINK_%d", n);
        LINK_INFO link;
        if (!ini.GetString(section.c_str(), u"info", link.strInfo)) break;
        ini.GetString(section.c_str(), u"url", link.strUrl);
        ini.GetString(section.c_str(), u"location", link.strLocation);
        links.push_back(std::move(link));
    }
    return TRUE;
}

BOOL DownloadUpdateInf(const std::u16string& address, UPDATE_INFO& info,
                       const std::function<bool()>& keepGoing) {
    // A failed fetch returns before reading, so an older cache copy is not taken for a fresh
    // description.
    if (!fetchDescription(address, u"update.inf", keepGoing)) return FALSE;
    return ReadUpdateInf(CachePath(u"update.inf"), info);
}

BOOL DownloadFirmwareInf(const std::u16string& address, const std::u16string& uiLanguage,
                         UPDATE_INFO& info, const std::function<bool()>& keepGoing) {
    if (!fetchDescription(address, u"firmware.inf", keepGoing)) return FALSE;
    return ReadFirmwareInf(CachePath(u"firmware.inf"), uiLanguage, info);
}

BOOL DownloadBootloaderInf(const std::u16string& address, UPDATE_INFO& info,
                           const std::function<bool()>& keepGoing) {
    if (!fetchDescription(address, u"bootloader.inf", keepGoing)) return FALSE;
    return ReadBootloaderInf(CachePath(u"bootloader.inf"), info);
}

BOOL DownloadLinksInf(const std::u16string& address, std::vector<LINK_INFO>& links,
                      const std::function<bool()>& keepGoing) {
    if (!fetchDescription(address, u"links.inf", keepGoing)) return FALSE;
    return ReadLinksInf(CachePath(u"links.inf"), links);
}

// Joins without checking the name; names taken from a description must have passed IsBareFileName
// first.
std::u16string CachePath(const std::u16string& name) {
    std::u16string folder = GetInternetCacheFolder();
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder + name;
}

BOOL DownloadToCache(const std::u16string& address, const std::u16string& name, std::uint64_t limit,
                     std::string* sha256, bool lengthRequired,
                     const std::function<bool()>& keepGoing, bool waitedFor) {
    if (address.empty() || !IsBareFileName(name)) return FALSE;
    talmo::http::TransferRequest request;
    request.url = talmo::toUtf8(address);
    request.userAgent = AgentUserAgent();
    // Descriptions and notes are fetched while a flow or the user waits: the whole fetch is
    // bounded by the two time-outs together. A background download has only the stall bound, so
    // that a large file on a slow but steady link still arrives.
    const long connect = g_connectSeconds.load(), stall = g_stallSeconds.load();
    // With the default 30 and 60 seconds a waited-for fetch gets 90 in all; 0 sets no whole-time
    // bound.
    request.timeouts = {connect, stall, waitedFor ? connect + stall : 0};
    request.limit = limit;
    if (keepGoing)
        request.progress = [&keepGoing](std::uint64_t, std::int64_t) { return keepGoing(); };
    talmo::http::FileDownload download;
    const talmo::http::TransferReply reply = download.run(request, CachePath(name));
    talmo::TraceLine(talmo::text::format(u"Fetch %s: %d (%ld)", address.c_str(),
                                         static_cast<int>(reply.status), reply.responseCode));
    // These tests come before commit, because commit is what replaces the old copy; an early
    // return leaves that copy in place.
    if (reply.status != talmo::http::TransferStatus::ok || reply.received == 0) return FALSE;
    // A negative expected size means the reply gave no length.
    if (lengthRequired && reply.expected < 0) return FALSE;
    if (!download.commit()) return FALSE;
    if (sha256) *sha256 = reply.sha256;
    return TRUE;
}

BOOL DownloadBootloaderFile(const UPDATE_INFO& info, const std::function<bool()>& keepGoing) {
    // Without a digest the image could not be checked, so nothing is fetched.
    if (info.strSha256.empty() || info.strTarget.empty()) return FALSE;
    std::string digest;
    if (!DownloadToCache(info.strUrl, info.strTarget, kDownloadLimit, &digest, true, keepGoing,
                         false))
        return FALSE;
    if (digest != info.strSha256) {
        // DownloadToCache has already committed the file by now, so a mismatching image must be
        // removed from the cache.
        DeleteFileW(CachePath(info.strTarget).c_str());
        talmo::TraceLine(std::string_view("Boot loader: the image's digest does not match"));
        return FALSE;
    }
    return TRUE;
}

}  // namespace agent
