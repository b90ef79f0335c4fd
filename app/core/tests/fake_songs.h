// A song model for the library database tests: records what it was asked, and notices calls
// that overlap.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "song_manager.h"

namespace shelltest {

// Stands in for the song model with plain maps in memory, which tests can fill and inspect
// directly. Adders fill the text maps and getters read them, while clears, song map access and
// several other calls also append a word to the log, so a test can check their order. Each
// overridden method except the three name set getters holds a Guard, which counts calls that run
// at the same time. Nothing here locks: the caller must keep the calls apart, and overlaps stays 0
// only if it does.
class FakeSongs : public ISongManager {
  public:
    struct Guard {
        FakeSongs& f;
        explicit Guard(FakeSongs& fs) : f(fs) {
            // fetch_add returns the count before this call, so anything but 0 means another call
            // is still inside. If two threads meet, the first sees 0 and the second sees 1 and
            // adds one overlap. A guarded method calling another on the same thread would count
            // too, so the methods here search the maps directly.
            if (f.inside.fetch_add(1) != 0) f.overlaps++;
        }
        ~Guard() { f.inside--; }
    };
    void AddTitle(std::uint32_t id, const std::u16string& t, int mode) override {
        Guard g(*this);
        if (mode == 1) {
            // Mode 1 changes only an identifier already present. If 7 holds "A", adding "B" in
            // mode 0 leaves "A", and mode 1 makes it "B".
            if (titles.count(id)) titles[id] = t;
            return;
        }
        titles.emplace(id, t);
    }
    void AddArtist(std::uint32_t id, const std::u16string& t) override {
        // emplace keeps the first text of an identifier, so a changed text gets in only after the
        // cache is cleared. The other adders without a mode work the same way.
        Guard g(*this);
        artists.emplace(id, t);
    }
    void AddAlbum(std::uint32_t id, const std::u16string& t) override {
        Guard g(*this);
        albums.emplace(id, t);
    }
    void AddGenre(std::uint32_t id, const std::u16string& t) override {
        Guard g(*this);
        genres.emplace(id, t);
    }
    void AddFileMediaType(std::uint32_t id, const std::u16string& t) override {
        Guard g(*this);
        media.emplace(id, t);
    }
    void AddSourceType(std::uint32_t id, const std::u16string& t) override {
        Guard g(*this);
        sources.emplace(id, t);
    }
    void ClearTitleCache() override {
        Guard g(*this);
        log.push_back("titles");
        titles.clear();
    }
    void ClearArtistCache() override {
        Guard g(*this);
        log.push_back("artists");
        artists.clear();
    }
    void ClearAlbumCache() override {
        Guard g(*this);
        log.push_back("albums");
        albums.clear();
    }
    void ClearGenreCache() override {
        Guard g(*this);
        log.push_back("genres");
        genres.clear();
    }
    void ClearFileMediaTypeCache() override {
        Guard g(*this);
        log.push_back("media");
        media.clear();
    }
    void ClearSourceTypeCache() override {
        Guard g(*this);
        log.push_back("sources");
        sources.clear();
    }
    // Uses find rather than the index operator, so asking for an unknown identifier gives an empty
    // text and adds no entry. It takes no Guard because its callers already hold one.
    static std::u16string get(std::map<std::uint32_t, std::u16string>& m, std::uint32_t id) {
        auto it = m.find(id);
        return it == m.end() ? u"" : it->second;
    }
    std::u16string GetTitle(std::uint32_t id) override {
        Guard g(*this);
        return get(titles, id);
    }
    std::u16string GetArtist(std::uint32_t id) override {
        Guard g(*this);
        return get(artists, id);
    }
    std::u16string GetAlbum(std::uint32_t id) override {
        Guard g(*this);
        return get(albums, id);
    }
    std::u16string GetGenre(std::uint32_t id) override {
        Guard g(*this);
        return get(genres, id);
    }
    std::u16string GetFileMediaType(std::uint32_t id) override {
        Guard g(*this);
        return get(media, id);
    }
    std::u16string GetSourceType(std::uint32_t id) override {
        Guard g(*this);
        return get(sources, id);
    }
    // Hands out the set itself, so the caller's changes stay, but they are neither logged nor
    // counted for overlaps.
    std::set<std::u16string>& GetArtistNameSet() override { return artistNames; }
    std::set<std::u16string>& GetAlbumNameSet() override { return albumNames; }
    std::set<std::u16string>& GetGenreNameSet() override { return genreNames; }
    // The Guard ends when the reference is returned; what the caller then does with the map is not
    // watched. The inherited RemoveSongs comes through here once per identifier and logs "songs"
    // each time.
    SongMap& GetSongMap() override {
        Guard g(*this);
        log.push_back("songs");
        return songs;
    }
    // The map keeps ownership, so the pointer is valid only until the song is erased.
    CSongItem* GetSongItemByID(std::uint32_t id) override {
        Guard g(*this);
        auto it = songs.find(id);
        return it == songs.end() ? nullptr : it->second.get();
    }
    void MatchLocalAndDeviceSongs() override {
        Guard g(*this);
        log.push_back("match");
    }
    std::int32_t GetPlayCount(std::uint32_t id) override {
        Guard g(*this);
        auto it = songs.find(id);
        return it == songs.end() ? -1 : it->second->m_nPlayCount;
    }
    void SetPlayStats(std::uint32_t id, std::int32_t count, std::uint32_t last) override {
        Guard g(*this);
        // Logged before the lookup, so the call shows even when the song is not held and nothing
        // is stored.
        log.push_back("playstats");
        if (auto it = songs.find(id); it != songs.end()) {
            it->second->m_nPlayCount = count;
            it->second->m_nLastPlayed = static_cast<std::int32_t>(last);
        }
    }
    void UpdateGenreRecord(std::uint32_t songID, std::uint32_t titleID, const std::u16string& title,
                           std::uint32_t artistID, const std::u16string& artist,
                           std::uint32_t albumID, const std::u16string& album,
                           std::uint32_t genreID, const std::u16string& genre,
                           std::int32_t year) override {
        // Runs before the Guard is taken, so a test's callback can call this model itself, or let
        // another thread do so, without counting as an overlap.
        if (onGenreRecord) onGenreRecord();
        Guard g(*this);
        log.push_back("genre-record");
        auto it = songs.find(songID);
        if (it == songs.end()) return;
        CSongItem& s = *it->second;
        // Only the song record changes; the cached texts of these identifiers stay as they were.
        s.m_nTitleID = static_cast<std::int32_t>(titleID);
        s.m_strTitle = title;
        s.m_nArtistID = static_cast<std::int32_t>(artistID);
        s.m_strArtist = artist;
        s.m_nAlbumID = static_cast<std::int32_t>(albumID);
        s.m_strAlbum = album;
        s.m_nGenreID = static_cast<std::int32_t>(genreID);
        s.m_strGenre = genre;
        s.m_nYear = year;
    }
    void ReleaseCDTrackItems() override {
        Guard g(*this);
        log.push_back("release-cd-tracks");
    }
    void RemoveDriveSongs(char16_t letter) override {
        Guard g(*this);
        // Records the request with its letter, as in "remove-drive-songs E", and leaves the song
        // map alone.
        log.push_back("remove-drive-songs " + std::string(1, static_cast<char>(letter)));
    }

    std::map<std::uint32_t, std::u16string> titles, artists, albums, genres, media, sources;
    std::set<std::u16string> artistNames, albumNames, genreNames;
    SongMap songs;
    std::vector<std::string> log;
    // Atomic because overlapping calls from several threads are just what they must count
    // correctly.
    std::atomic<int> inside{0}, overlaps{0};
    std::function<void()> onGenreRecord;
};

}  // namespace shelltest
