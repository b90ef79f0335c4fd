// The song model the library database fills until the device link brings its own: hash maps for
// the lookup texts, the three name sets and the songs. Its members are open so that a loader
// outside the library database (the benchmark's plain peer) can fill the same model.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "../song_manager.h"

// Holds the model in memory. The text maps, the name sets and the songs are independent of each
// other: adding or clearing in one leaves the others as they are, so a loader must fill each of
// them itself.
class InterimSongs : public ISongManager {
  public:
    using Map = std::unordered_map<std::uint32_t, std::u16string>;
    // Answers a copy, and an empty text for an unknown id, which a caller cannot tell from an id
    // stored with an empty text. It uses find because operator[] would add an entry.
    static std::u16string get(const Map& m, std::uint32_t id) {
        auto it = m.find(id);
        return it == m.end() ? std::u16string() : it->second;
    }

    // Mode 1 replaces a title already there and ignores an unknown id; other modes add a title and
    // leave an existing one alone. With 7 stored as "A", adding "B" for 7 in mode 0 keeps "A", and
    // in mode 1 makes it "B".
    void AddTitle(std::uint32_t id, const std::u16string& t, int mode) override {
        if (mode == 1) {
            if (auto it = titles.find(id); it != titles.end()) it->second = t;
            return;
        }
        titles.emplace(id, t);
    }
    // The first text for an id wins, because emplace does not overwrite; the same holds for the
    // four adders below. To change a text, clear its cache and load again.
    void AddArtist(std::uint32_t id, const std::u16string& t) override { artists.emplace(id, t); }
    void AddAlbum(std::uint32_t id, const std::u16string& t) override { albums.emplace(id, t); }
    void AddGenre(std::uint32_t id, const std::u16string& t) override { genres.emplace(id, t); }
    void AddFileMediaType(std::uint32_t id, const std::u16string& t) override {
        media.emplace(id, t);
    }
    void AddSourceType(std::uint32_t id, const std::u16string& t) override {
        sources.emplace(id, t);
    }
    void ClearTitleCache() override { titles.clear(); }
    void ClearArtistCache() override { artists.clear(); }
    void ClearAlbumCache() override { albums.clear(); }
    void ClearGenreCache() override { genres.clear(); }
    void ClearFileMediaTypeCache() override { media.clear(); }
    void ClearSourceTypeCache() override { sources.clear(); }
    std::u16string GetTitle(std::uint32_t id) override { return get(titles, id); }
    std::u16string GetArtist(std::uint32_t id) override { return get(artists, id); }
    std::u16string GetAlbum(std::uint32_t id) override { return get(albums, id); }
    std::u16string GetGenre(std::uint32_t id) override { return get(genres, id); }
    std::u16string GetFileMediaType(std::uint32_t id) override { return get(media, id); }
    std::u16string GetSourceType(std::uint32_t id) override { return get(sources, id); }
    // Handed out by reference for the caller to fill: AddArtist does not put its text here.
    std::set<std::u16string>& GetArtistNameSet() override { return artistNames; }
    std::set<std::u16string>& GetAlbumNameSet() override { return albumNames; }
    std::set<std::u16string>& GetGenreNameSet() override { return genreNames; }
    SongMap& GetSongMap() override { return songs; }
    // The map keeps the song, so the pointer must not be deleted by the caller or used after the
    // entry has gone.
    CSongItem* GetSongItemByID(std::uint32_t id) override {
        auto it = songs.find(id);
        return it == songs.end() ? nullptr : it->second.get();
    }
    void MatchLocalAndDeviceSongs() override {}
    std::int32_t GetPlayCount(std::uint32_t id) override {
        CSongItem* s = GetSongItemByID(id);
        // -1 marks an unknown song and sets it apart from a known song with a count of 0.
        return s ? s->m_nPlayCount : -1;
    }
    void SetPlayStats(std::uint32_t id, std::int32_t count, std::uint32_t last) override {
        // An unknown id is passed over without a sign to the caller; no song is created for it.
        if (CSongItem* s = GetSongItemByID(id)) {
            s->m_nPlayCount = count;
            s->m_nLastPlayed = static_cast<std::int32_t>(last);
        }
    }
    void UpdateGenreRecord(std::uint32_t, std::uint32_t, const std::u16string&, std::uint32_t,
                           const std::u16string&, std::uint32_t, const std::u16string&,
                           std::uint32_t, const std::u16string&, std::int32_t) override {}
    void ReleaseCDTrackItems() override {}
    void RemoveDriveSongs(char16_t) override {}

    Map titles, artists, albums, genres, media, sources;
    std::set<std::u16string> artistNames, albumNames, genreNames;
    SongMap songs;
};
