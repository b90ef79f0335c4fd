// The two song services over HTTP: wave-form look-ups (form posts to the fingerprint service)
// and text searches and release look-ups (the metadata service). Requests to one host keep the
// least gap the host asks for, across every client of the process.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "release_reply.h"
#include "song_reply.h"
#include "win/objbase.h"

namespace talmo::identify {

struct SongSettings {
    std::string waveHost = "https://api.acoustid.org";
    std::string waveKey;  // none is built in: without one, nothing goes to the wave-form host
    std::string textHost = "https://musicbrainz.org";
    long waveGapMs = 334;
    long textGapMs = 1000;
    std::string userAgent = "TalmoHub ( identification )";
    long connectSeconds = 10;
    long stallSeconds = 30;

    // "AcoustIdClientKey", "AcoustIdHost", "IdentifyServer", "AcoustIdGapMs" and
    // "MusicBrainzGapMs" under the program's key of the current user.
    static SongSettings fromRegistry(std::string userAgent);
};

class SongService {
  public:
    explicit SongService(SongSettings settings) : settings_(std::move(settings)) {}

    // S_FALSE (and no request) without a key; S_OK with the reply's candidates, unranked.
    HRESULT lookupWave(const std::string& fingerprint, long seconds,
                       std::vector<SongCandidate>& out);
    // Recordings matching the texts (empty ones left out); unranked.
    HRESULT searchText(std::u16string_view title, std::u16string_view artist,
                       std::u16string_view release, std::vector<SongCandidate>& out);
    // One release with every medium's tracks; asked once per id for the service's life.
    HRESULT release(const std::u16string& id, int medium, ReleaseRecord& out);

    // The duration a wave-form look-up sends for a fingerprint: the container's duration of
    // `path` when one is given (and remembered under the fingerprint's text, for a later
    // look-up of the same fingerprint without a path), else the remembered one, else `covered`.
    long durationFor(const std::string& fingerprint, long covered, const std::u16string* path);

  private:
    HRESULT exchange(const std::string& host, long gapMs, const std::string& path,
                     const std::string* form, std::string& body);

    const SongSettings settings_;
    std::mutex mutex_;
    std::map<std::u16string, std::string> releases_;  // id -> reply
    std::map<std::string, long> durations_;           // fingerprint -> seconds
};

// Look-up answers: nothing, several candidates, one.
inline constexpr LONG kSongNone = 1;
inline constexpr LONG kSongSeveral = 2;
inline constexpr LONG kSongOne = 3;

// The texts a tag object lends a look-up.
struct SongHints {
    std::u16string firstTerm;  // the album, or the first search term
    std::u16string artist;
    std::u16string title;
};

// Modes 1 (wave form), 2 (text) and 3 (wave form, narrowed by the hints' title or artist when
// any candidate carries one of them). `status` is kSongNone, kSongOne or kSongSeveral; S_FALSE
// (status kSongNone) when a wave-form look-up was not made for want of a key.
HRESULT findSong(SongService& service, LONG mode, const std::string& fingerprint, long seconds,
                 const SongHints* hints, std::vector<SongCandidate>& out, LONG& status);

}  // namespace talmo::identify
