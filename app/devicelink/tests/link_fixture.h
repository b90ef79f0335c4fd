// A device client on the fake application control with a folder-player: a folder mapped as the
// removable drive E:, the library database made by the catalogue (F:\library.mdb) and filled
// with sqlite3, and a host that records what the link asked of the program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_library.h"
#include "device_client.h"
#include "fake_desk_view.h"
#include "support.h"

namespace devicelinktest {

namespace fs = std::filesystem;

// Records the host calls (and the thread each RunOnUiThread call ran on).
class RecordingLinkHost : public IDeviceLinkHost {
  public:
    // Kept in call order, so a test can compare a whole vector with what it expects.
    std::vector<std::u16string> statusTexts, messages, openedFolders;
    std::vector<std::pair<int, BOOL>> enables;
    int refreshes = 0, transferBars = 0;
    // The mode and the song ids of each cleanup dialog asked for; no dialog is shown.
    std::vector<std::pair<int, std::vector<std::uint32_t>>> cleanups;
    void SetStatusText(const std::u16string& t) override { statusTexts.push_back(t); }
    void EnableMainWindows(int flags, BOOL enable) override { enables.emplace_back(flags, enable); }
    // Answers OK at once, so a message never stops a test to wait for someone.
    int MessageBox(const std::u16string& t, UINT) override {
        messages.push_back(t);
        return IDOK;
    }
    void RefreshDevicePlaylists() override { ++refreshes; }
    void ShowTransferBar() override { ++transferBars; }
    void OpenFolder(const std::u16string& f) override { openedFolders.push_back(f); }
    void RunCleanupDialog(CDeviceClient&, int mode,
                          const std::vector<std::uint32_t>& ids) override {
        cleanups.emplace_back(mode, ids);
    }
};

// Sets up in a fixed order: script, folders, drive letters, library, then the control and the
// database. A derived fixture that scripts g_desk in its own SetUp has to do so after this one,
// which starts from a fresh script.
class LinkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        g_desk = DeskScript{};
        g_desk.connected = 1;
        g_desk.musicDBPath = u"F:\\library.mdb";
        for (const char* folder :
             {"System/Data", "System/Font", "Media/Music", "Media/Photo", "Media/Text",
              "Media/Playlist", "Service/Audible", "Service/Parms"})
            fs::create_directories(dir.path(std::string("player/") + folder));
        fs::create_directories(dir.path("music"));
        fs::create_directories(dir.path("program/Support"));
        shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + dir.path("player") + ":removable");
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"F:\\library.mdb"));
        client.SetHost(&linkHost);
        // The waits meant for a real player and a real load are set to zero so the tests run
        // quickly.
        client.m_nFirmwareReadDelayMs = 0;
        client.m_nRebuildWaitMs = 0;
        client.GetMusicDB().m_nLoadWaitMs = 0;
        // Registered before CreateControl, which would otherwise not find the fake under the
        // control's class.
        registration = std::make_unique<FakeDeskViewRegistration>();
        ASSERT_EQ(client.CreateControl(), S_OK);
        ASSERT_NE(client.OpenMusicDB(), 0);
    }
    void TearDown() override {
        // The control goes while its class is still registered, the reverse of the order in SetUp.
        client.DestroyControl();
        registration.reset();
    }
    // Runs the statement in a separate sqlite3 process and returns what it printed. A failing
    // statement is not reported here; it shows only as missing output or rows.
    std::string sql(const std::string& statement) {
        return shelltest::run("sqlite3 " + shelltest::quote(dir.path("library.mdb")) + " " +
                              shelltest::quote(statement))
            .out;
    }
    // A song row (its artist made when new) and, for a file under the folder-player or the
    // music folder, the file itself.
    void song(int id, const std::string& native, const std::string& artist, int type,
              bool writeFile = true) {
        const std::string path = dir.path(native);
        if (writeFile) {
            fs::create_directories(fs::path(path).parent_path());
            dir.write(native, "song " + std::to_string(id));
        }
        const std::string windows = shelltest::n(shelltest::win(path));
        std::string escaped;
        // Doubles each apostrophe as SQL requires, so a path with "it's" is stored correctly. Only
        // the path is treated this way; the artist is put in as it is and must not contain one.
        for (char c : windows)
            escaped += c == '\'' ? std::string("''") : std::string(1, c);
        // OR IGNORE lets many songs share the one title, the one album and an artist already
        // present. The song id has no such allowance and must be new.
        sql("INSERT OR IGNORE INTO Artists (ArtistID, Artist) VALUES (" +
            std::to_string(artistId(artist)) + ", '" + artist +
            "');"
            "INSERT OR IGNORE INTO Titles (TitleID, Title) VALUES (1, 'T');"
            "INSERT OR IGNORE INTO Albums (AlbumID, Album) VALUES (1, 'Al');"
            "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath, "
            "SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) VALUES (" +
            std::to_string(id) + ", 1, " + std::to_string(artistId(artist)) +
            ", 1, (SELECT MIN(GenreID) FROM Genres), '" + escaped + "', " + std::to_string(type) +
            ", 0, 0, 0, 0);");
    }
    // Numbers artists by first appearance: the first name gets 1, the second 2, and a repeated
    // name its earlier number, because emplace leaves an existing entry alone.
    int artistId(const std::string& artist) {
        auto [at, added] = artists.emplace(artist, static_cast<int>(artists.size()) + 1);
        return at->second;
    }
    void playlist(int id, const std::string& name, int type, int availability, int order,
                  const std::vector<int>& songs) {
        sql("INSERT INTO Playlists (PlaylistID, PlaylistName, PlaylistSourceTypeEnum, "
            "AvailabilityFlag, PlaylistOrder) VALUES (" +
            std::to_string(id) + ", '" + name + "', " + std::to_string(type) + ", " +
            std::to_string(availability) + ", " + std::to_string(order) + ");");
        // The position within the playlist, counted from 0 in the order the songs are given.
        int order2 = 0;
        for (int s : songs)
            sql("INSERT INTO PlaylistItems (PlaylistID, SongID, SongOrder) VALUES (" +
                std::to_string(id) + ", " + std::to_string(s) + ", " + std::to_string(order2++) +
                ");");
    }
    // Loads the rows into the song model.
    void load() {
        client.NotifyUILoaded();
        settle();
    }
    // Waits until the reloads of the song model the link asked for have landed.
    void settle() {
        // Keeps handling messages while it waits, as the reload finishes through them. It fails
        // the test when the load stays pending.
        ASSERT_TRUE(shelltest::pumpUntil([&] { return !client.GetMusicDB().IsLoadPending(); }))
            << "a reload of the song model never landed";
    }
    // Matches the start of the recorded text only. "removePlaylist" therefore also finds
    // "removePlaylistItem 900"; a blank after the name narrows it to the one method.
    static std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : g_desk.calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // The native path of the folder that plays drive E:, or of something in it; an empty argument
    // gives the folder itself, without a trailing slash.
    std::string player(const std::string& rel = "") const {
        return dir.path("player") + (rel.empty() ? "" : "/" + rel);
    }

    // Declared first and so destroyed last: the registry, the client and the library file all
    // depend on this folder.
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::RecordingHost host;
    OPTION_INFO options;
    RecordingLinkHost linkHost;
    CDeviceClient client{options};
    std::unique_ptr<FakeDeskViewRegistration> registration;
    std::map<std::string, int> artists;
};

}  // namespace devicelinktest
