// The 50,000-song library of the library database benchmarks, built by the catalogue's bulk add:
// about 5,000 artists, 4,000 albums, a title per song, the 148 built-in genres; 45,000 local songs
// and 5,000 of the player, each an empty file on test drive T:, and one 10,000-item playlist. With
// it, the folder a library benchmark keeps its registry and settings in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database_utils.h"
#include "win/registry.h"
#include "win/utf.h"

namespace benchlibrary {

namespace fs = std::filesystem;

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
}

inline std::u16string u16(const std::string& s) {
    return talmo::toUtf16(s);
}

inline const char* kWords[] = {"Blue",  "Santana", "Orange", "Night",  "Dance",
                               "River", "Ocean",   "Grand",  "Silver", "Moon"};

// Points the registry store and the desktop's configuration and data folders at `dir`, maps the
// test drives `drives` (in TALMO_DRIVES's form; left as they are when empty) and names the
// program's maker and product in the registry, as an installation does.
inline void useFolder(const std::string& dir, const std::string& drives = {}) {
    ::setenv("TALMO_REGISTRY", (dir + "/registry.db").c_str(), 1);
    if (!drives.empty()) ::setenv("TALMO_DRIVES", drives.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    talmo::registry::reopenStore();
    for (auto [name, value] :
         {std::pair{u"company", u"Talmo"}, std::pair{u"product", u"Talmo Hub"}}) {
        std::u16string v = value;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\QS_CASCADE_001", name, REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
    }
}

// Builds the library into "<dir>/library.mdb" (drive T: must name `dir`) and answers the
// 10,000-item playlist's id.
inline std::int32_t build(const std::string& gDir, int kLocal, int kPlayer) {
    std::u16string key = u"Software\\Talmo\\Talmo Hub\\MusicDB";
    std::u16string win = u"T:\\library.mdb";
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), u"DatabasePath", REG_SZ, win.c_str(),
                    static_cast<DWORD>((win.size() + 1) * 2));
    PCDatabaseUtils db(nullptr);
    bool built = false;
    require(SUCCEEDED(db.openDatabase(&built)), "open the catalogue");
    std::vector<std::int32_t> genreIDs;
    db.getAllGenreIDs(genreIDs);
    std::vector<std::u16string> genres;
    for (std::int32_t id : genreIDs) {
        std::u16string g;
        db.getGenreFromGenreID(id, g);
        genres.push_back(g);
    }
    fs::create_directories(gDir + "/music");
    fs::create_directories(gDir + "/player");
    std::vector<std::unique_ptr<PCSongRecord>> records;
    for (int i = 0; i < kLocal + kPlayer; ++i) {
        const bool player = i >= kLocal;
        auto r = std::make_unique<PCSongRecord>();
        const int artist = (i * 7919) % 5000, album = (i * 31) % 4000;
        const std::string a =
            std::string(kWords[artist % 10]) + " Artist " + std::to_string(artist);
        const std::string file = std::to_string(i) + ".mp3";
        const std::string folder = player ? "player" : "music";
        std::ofstream(gDir + "/" + folder + "/" + file).flush();
        r->setArtist(u16(a).c_str());
        r->setAlbum(u16("Album Vol. " + std::to_string(album)).c_str());
        r->setTitle(u16("A Song Called " + std::to_string(i)).c_str());
        r->setGenre(genres[static_cast<std::size_t>(i) % genres.size()].c_str());
        r->setFilePath(u16("T:\\" + folder + "\\" + file).c_str());
        r->setFileVolume(u"T:");
        r->setYear(1960 + i % 60);
        r->setTrackNumber(i % 20 + 1);
        r->setFileSizeBytes(3000000 + i);
        r->setSourceTypeEnum(player ? 4 : 1);
        r->setFileMediaTypeEnum(1);
        r->setBitRate(192000);
        r->setSamplingRate(44100);
        r->setDurationSeconds(150 + i % 200);
        r->setNumberOfChannels(2);
        r->setCodecType(u"mp3");
        records.push_back(std::move(r));
    }
    std::vector<PCSongRecord*> pointers;
    for (auto& r : records)
        pointers.push_back(r.get());
    std::vector<std::int32_t> keys;
    if (!pointers.empty()) require(db.addSongRecords(pointers, keys) == S_OK, "bulk add");
    PCPlaylistRecord list;
    list.setPlaylistName(u"Ten thousand");
    list.setPlaylistSourceTypeEnum(1);
    // A smaller library gives every song it has.
    list.setSongIDs(std::vector<std::int32_t>(
        keys.begin(),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(keys.size(), 10000))));
    std::int32_t listID = 0;
    require(db.addPlaylist(&list, &listID, true) == S_OK, "playlist");
    db.closeDatabase();
    return listID;
}

}  // namespace benchlibrary
