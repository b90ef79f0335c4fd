/*
 * Asks two web services about a song and turns their XML replies into ranked candidates or one
 * release record. findSong picks the wave-form or the text look-up by mode, ranks what comes back
 * and reduces it to a status. Both look-ups and the release request go through exchange, which
 * takes a turn for the host, sends, and retries once on a busy answer. Release replies and
 * remembered durations sit in maps under one mutex, which is not held while a request or a file
 * open runs; the turns are shared by the whole process instead.
 */
#include "song_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "win/audio.h"
#include "win/http.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::identify {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char16_t* kProgramKey = u"Software\\Talmo\\Talmo Hub";
// A reply past this is no answer the services give; it is refused, not read.
constexpr std::size_t kReplyLimit = 4u << 20;
constexpr long kMostRetryWaitSeconds = 5;
constexpr double kLeastWaveScore = 0.5;
constexpr double kLeastTextScore = 80;
constexpr std::size_t kMostCandidates = 25;
constexpr const char* kReleaseIncludes =
    "inc=recordings+artist-credits+labels+release-groups+genres";

// A value that is absent, not a string, or too long for 512 units with its terminator gives the
// fallback. A value that is present but empty is returned as it is and replaces the fallback.
std::string readText(const char16_t* name, std::string fallback) {
    char16_t buffer[512] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, kProgramKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return fallback;
    return toUtf8(buffer);
}

long readNumber(const char16_t* name, long fallback) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kProgramKey, name, RRF_RT_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return fallback;
    // The cap is applied while the value is still unsigned, so 0xFFFFFFFF becomes 60000 and cannot
    // turn into a negative gap. Zero passes and means no gap.
    return static_cast<long>(std::min<DWORD>(value, 60000));
}

// The next moment each host may be asked, shared by every service object of the process: the
// services count requests per client, not per object.
void waitTurn(const std::string& host, long gapMs) {
    static std::mutex mutex;
    static std::map<std::string, Clock::time_point> next;
    Clock::time_point at;
    {
        std::lock_guard lock(mutex);
        const Clock::time_point now = Clock::now();
        Clock::time_point& slot = next[host];
        // Each caller books its moment under the lock and sleeps after letting it go, so others
        // can book behind it. With a gap of 1000 ms, three calls at time 0 get 0, 1000 and 2000,
        // and the slot is left at 3000. A host not asked before starts from a zero time point, so
        // max gives now.
        at = std::max(slot, now);
        slot = at + std::chrono::milliseconds(gapMs);
    }
    std::this_thread::sleep_until(at);
}

// Identifiers from a reply go into a request path: only their own characters may.
bool plainId(std::u16string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char16_t c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
              c == u'-'))
            return false;
    return true;
}

}  // namespace

SongSettings SongSettings::fromRegistry(std::string userAgent) {
    SongSettings s;
    s.waveKey = readText(u"AcoustIdClientKey", "");
    s.waveHost = readText(u"AcoustIdHost", s.waveHost);
    s.textHost = readText(u"IdentifyServer", s.textHost);
    s.waveGapMs = readNumber(u"AcoustIdGapMs", s.waveGapMs);
    s.textGapMs = readNumber(u"MusicBrainzGapMs", s.textGapMs);
    s.userAgent = std::move(userAgent);
    return s;
}

HRESULT SongService::exchange(const std::string& host, long gapMs, const std::string& path,
                              const std::string* form, std::string& body) {
    http::Client client(settings_.userAgent);
    // Each request, answered or not, ends within the two time-outs together.
    client.setTimeouts({settings_.connectSeconds, settings_.stallSeconds,
                        settings_.connectSeconds + settings_.stallSeconds});
    for (int attempt = 0;; ++attempt) {
        waitTurn(host, gapMs);
        const http::Status status = form ? client.postForm(host, path, *form, kReplyLimit, body)
                                         : client.get(host, path, kReplyLimit, body);
        if (status != http::Status::ok) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        const long code = client.lastResponseCode();
        if (code == 200) return S_OK;
        // A busy service says when to come back; one more try, never a long wait.
        if (code == 503 && attempt == 0) {
            // Clamped to 1..5 seconds: a reply naming 0 waits 1, one naming 120 waits 5. The
            // second attempt books a new turn as well, and a second 503 ends in E_FAIL.
            const long wait =
                std::min(std::max(client.lastRetryAfterSeconds(), 1L), kMostRetryWaitSeconds);
            std::this_thread::sleep_for(std::chrono::seconds(wait));
            continue;
        }
        return E_FAIL;
    }
}

long SongService::durationFor(const std::string& fingerprint, long covered,
                              const std::u16string* path) {
    if (path && !path->empty()) {
        audio::OpenResult opened;
        const auto decoder = audio::Decoder::openPath(*path, opened);
        // Fractions are dropped, so a file shorter than one second counts as 0 and, like one that
        // cannot be opened (-1), falls through to the remembered duration.
        const long seconds = decoder ? static_cast<long>(decoder->durationSeconds()) : -1;
        if (seconds > 0) {
            std::lock_guard lock(mutex_);
            // Fingerprints of a whole album at most: the memo never grows past a few hundred.
            if (durations_.size() >= 1000) durations_.clear();
            durations_[fingerprint] = seconds;
            return seconds;
        }
    }
    std::lock_guard lock(mutex_);
    const auto it = durations_.find(fingerprint);
    return it != durations_.end() ? it->second : covered;
}

HRESULT SongService::lookupWave(const std::string& fingerprint, long seconds,
                                std::vector<SongCandidate>& out) {
    out.clear();
    // The key is checked before the arguments, so without one even an empty fingerprint gives
    // S_FALSE. That is a success code: FAILED does not catch it, and findSong tests for it by
    // name.
    if (settings_.waveKey.empty()) return S_FALSE;
    if (fingerprint.empty() || seconds <= 0) return E_INVALIDARG;
    const std::string form =
        "client=" + percentEncode(settings_.waveKey) +
        "&format=xml&meta=recordings+releases+tracks&duration=" + std::to_string(seconds) +
        "&fingerprint=" + percentEncode(fingerprint);
    std::string body;
    HRESULT hr = exchange(settings_.waveHost, settings_.waveGapMs, "/v2/lookup", &form, body);
    if (FAILED(hr)) return hr;
    return parseWaveReply(toUtf16(body), out) ? S_OK : E_FAIL;
}

HRESULT SongService::searchText(std::u16string_view title, std::u16string_view artist,
                                std::u16string_view release, std::vector<SongCandidate>& out) {
    out.clear();
    const std::string query = searchQuery(title, artist, release);
    if (query.empty()) return E_INVALIDARG;
    std::string body;
    HRESULT hr = exchange(settings_.textHost, settings_.textGapMs,
                          "/ws/2/recording?query=" + query + "&limit=25&fmt=xml", nullptr, body);
    if (FAILED(hr)) return hr;
    return parseSearchReply(toUtf16(body), out) ? S_OK : E_FAIL;
}

HRESULT SongService::release(const std::u16string& id, int medium, ReleaseRecord& out) {
    if (!plainId(id)) return E_INVALIDARG;
    std::string body;
    bool cached = false;
    {
        std::lock_guard lock(mutex_);
        auto it = releases_.find(id);
        if (it != releases_.end()) {
            // Copied out under the lock, since the parse runs after its release. The reply's text
            // is kept rather than the parsed record because the record depends on `medium`:
            // another medium of the same release is parsed anew without a request.
            body = it->second;
            cached = true;
        }
    }
    if (!cached) {
        HRESULT hr =
            exchange(settings_.textHost, settings_.textGapMs,
                     "/ws/2/release/" + toUtf8(id) + "?" + kReleaseIncludes, nullptr, body);
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        // Two threads may have fetched the same id at once; emplace keeps the reply stored first,
        // and each thread goes on with its own copy.
        releases_.emplace(id, body);
    }
    std::vector<ReleaseRecord> releases;
    if (!parseReleases(toUtf16(body), {}, releases, medium) || releases.size() != 1) return E_FAIL;
    out = std::move(releases.front());
    return S_OK;
}

HRESULT findSong(SongService& service, LONG mode, const std::string& fingerprint, long seconds,
                 const SongHints* hints, std::vector<SongCandidate>& out, LONG& status) {
    out.clear();
    status = kSongNone;
    std::vector<SongCandidate> found;
    HRESULT hr = S_OK;
    if (mode == 1 || mode == 3) {
        if (fingerprint.empty()) return E_INVALIDARG;
        hr = service.lookupWave(fingerprint, seconds, found);
        if (FAILED(hr)) return hr;
        // No key: nothing was asked, which the caller must not take for "no match".
        if (hr == S_FALSE) return S_FALSE;
        out = rankCandidates(std::move(found), kLeastWaveScore, kMostCandidates);
        if (mode == 3 && hints) {
            std::vector<SongCandidate> narrowed;
            // Either field is enough, and an empty hint is skipped so that it cannot match a
            // candidate lacking that text. Of four candidates, one with the hinted title leaves
            // kSongOne; if none matches, the four stay and give kSongSeveral.
            for (const SongCandidate& c : out)
                if ((!hints->title.empty() && equalNoCase(c.title, hints->title)) ||
                    (!hints->artist.empty() && equalNoCase(c.artist, hints->artist)))
                    narrowed.push_back(c);
            if (!narrowed.empty()) out = std::move(narrowed);
        }
    } else if (mode == 2) {
        if (!hints) return E_INVALIDARG;
        hr = service.searchText(hints->title, hints->artist, hints->firstTerm, found);
        if (FAILED(hr)) return hr;
        out = rankCandidates(std::move(found), kLeastTextScore, kMostCandidates);
    } else {
        return E_INVALIDARG;
    }
    status = out.empty() ? kSongNone : out.size() == 1 ? kSongOne : kSongSeveral;
    return S_OK;
}

}  // namespace talmo::identify
