// The player clean-up that runs on a worker thread behind the device-operation progress dialog:
// music files and player records of songs the library (or the chosen playlists) no longer holds,
// copies in the wrong artist folder, records without a file, stray files, emptied folders and
// player playlists without a library counterpart. The worker walks and classifies the files
// itself; every call to the control, the song model, the database and the windows goes through
// the host's RunOnUiThread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/base.h"

class CDeviceClient;

class CPlayerCleanup {
  public:
    // mode 0: everything the library lacks; mode 1: everything the chosen playlists lack.
    CPlayerCleanup(CDeviceClient& client, int mode, std::vector<std::uint32_t> playlistIds);

    // Runs the five steps; `announce` (step 0 to 4) is called on the worker before each.
    void Run(const std::function<void(int step)>& announce);

    // The pause after each announcement, and the wait for the control's removal to be reported.
    DWORD m_nStepPauseMs = 300;
    DWORD m_nRemoveWaitMs = 4500;

  private:
    struct LibrarySong {
        std::uint32_t id;
        std::u16string artist;
    };
    struct PlayerSong {
        std::uint32_t id;
        std::u16string path, name;
    };
    void ui(const std::function<void()>& fn);
    void step(int k, const std::function<void(int)>& announce);
    // Whether `path` is where the library's song of that (lower-case) file name belongs: the
    // music folder, the artist's device folder name, the file name; case is not compared.
    bool inExpectedPlace(const std::u16string& path, const LibrarySong& song,
                         const std::u16string& name);
    // Removes the file's folder and its parents while they are empty, never the music folder or
    // anything above it.
    void removeEmptyParents(const std::u16string& path) const;
    bool insideMusic(const std::u16string& path) const;

    CDeviceClient& m_client;
    int m_mode;
    std::vector<std::uint32_t> m_playlistIds;
    std::u16string m_root, m_music;
    // The player is seen through the control's listing (its songs in the library), not walked.
    bool m_bListed = false;
    // artist -> the music folder, the artist's folder name and a separator
    std::unordered_map<std::u16string, std::u16string> m_artistFolders;
};
