// The application object and the hidden frame in process, with fakes of the device link, the
// engine and the two windows that record every call in one log. English bundle, a registry and
// runtime folder per test, the skin package server registered for the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_services.h"
#include "common/resources.h"
#include "fake_app_ctrl.h"
#include "fake_songs.h"
#include "main_frame.h"
#include "music_db.h"
#include "registry_access.h"
#include "support.h"
#include "thub_app.h"
#include "ui_support.h"
#include "utils.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace frametest {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;

// Carries the answers the fakes give and some of what they observe. The fixture owns one Script
// and one Log, and its factory hands references to both to the fakes it makes, so a field changed
// after the start takes effect at the next call that reads it. The windows' creation results are
// the exception, being copied when a window is made. A test sets fields, calls start(), acts on
// the frame and then compares the log.
struct Script {
    HRESULT createControl = S_OK;
    std::u16string controlFailure;  // the system's reason for createControl's failure
    // Whether the windows were to be placed as at a first start, at each load of the player's
    // skin.
    std::vector<BOOL> resetAtSkinLoad;
    // TRUE with an empty database name reports success without opening a file; FALSE refuses even
    // when a name is set.
    BOOL openDB = TRUE;
    // Copied into the windows by their constructors, so they have to be set before the factory
    // makes the windows.
    BOOL playerCreate = TRUE, libraryCreate = TRUE;
    BOOL engineInit = TRUE;
    // Independent of engineInit: GetErrorCode returns it whether or not Init succeeded.
    int engineError = 0;
    // Set back to 0 by the link's TransferCancel, so a cancelled transfer reads as ended.
    int transfer = 0;
    int ripDrive = -1;
    int connected = 0;
    // When set: the skins folder, and the names whose expanded folder the player found at
    // LoadSkin (a skin must be unpacked while the windows load it).
    std::string skinsDir;
    // Grows by one entry per matching load, so a skin loaded twice stands here twice. It stays
    // empty while skinsDir is empty.
    std::vector<std::string> unpackedAtLoad;
    // Skins the player refuses, with the reason it gives.
    std::vector<std::string> refusedSkins;
    std::u16string refusalReason = u"The skin is hostile.";
    // Plain answers in the units the link reports; the space check of a synchronisation uses room
    // and shortKB instead.
    DWORD freeSpace = 0, totalSpace = 0;
    // The application control the link hands out (none when null).
    talmo::com::ComPtr<talmo::com::Object<shelltest::FakeAppCtrl>> ctrl;
    // Replaced by the link's own SyncSongs when a FakeLink is constructed. Songs put in before
    // that go to the object that is dropped, so a test fills it after the link exists.
    std::shared_ptr<shelltest::FakeSongs> songs = std::make_shared<shelltest::FakeSongs>();
    // The player's version values, and whether they can be read.
    int versionRead = 0;
    // Copied out only when versionRead is nonzero; otherwise the caller's strings stay as they
    // were.
    std::u16string firmware, language, mode, productId;
    // The engine's CD drives by letter (index = place in the text); an audio disc is a CUE
    // image of the drive table with audio tracks.
    std::u16string cdDrives;
    // A map, because GetCDDrive hands out pointers to its records: adding a drive does not move
    // the others.
    std::map<int, CCDDriveInfo> driveRecords;
    // What the preferences sheet does: its answer, the values it puts in and the file types.
    INT_PTR sheetAnswer = IDCANCEL;
    // Runs inside DoModal before the answer is returned, so the values change even when
    // sheetAnswer is IDCANCEL. That lets a test check that cancelled edits are not taken over.
    std::function<void(PREF_GENERAL_VALUES&, PREF_CDOPTION_VALUES&)> sheetEdits;
    std::vector<int> chosenTypes, notChosenTypes;
    // Unset and empty differ: unset means every row listed above changed, an empty list means none
    // did.
    std::optional<std::vector<int>> changedTypes;
    // Hover tracking of the windows.
    bool playerHover = false, buttonsHover = false, toolsHover = false;
    // Synchronisation: the player's folder (its "System/Data/guid.dat"), what the comparison
    // finds, the space and record checks, the transfer start. A hook runs when the player's
    // playlists are written.
    std::string playerRoot;
    // Given out as they are; they are not derived from the names passed to SetSyncPlaylists.
    std::vector<std::uint32_t> syncPlaylistIDs;
    std::u16string playlistSongIDs, copyList;
    DWORD copyKB = 0, deleteKB = 0, copyCount = 0;
    // Nonzero means the songs fit, and then the shortage is reported as 0 whatever shortKB holds.
    int room = 1;
    DWORD shortKB = 0;
    int playlistsWritten = 0;
    // Called after the log entry and before playlistsWritten is read, so the hook can still set
    // the answer of the call it runs in.
    std::function<void()> onSyncDevicePlaylists;
    HRESULT transferStart = S_OK;
    // The library database the link opens (Windows form); none when empty.
    std::u16string database;
};

// The song model's synchronisation lists, recorded in the frame's log.
class SyncSongs : public shelltest::FakeSongs {
  public:
    SyncSongs(Log& log, Script& s) : log_(log), s_(s) {}
    // Logs the request without resolving the names. With 0 and "Mix" the entry is
    // "songs.SetSyncPlaylists 0 Mix".
    void SetSyncPlaylists(int all, const std::u16string& names) override {
        log_.push_back("songs.SetSyncPlaylists " + std::to_string(all) + " " +
                       talmo::toUtf8(names));
    }
    // Replaces what the caller's list held and leaves no log entry.
    void GetSyncPlaylistIDs(std::vector<std::uint32_t>& ids) override { ids = s_.syncPlaylistIDs; }
    void ReleaseSyncPlaylists() override { log_.push_back("songs.ReleaseSyncPlaylists"); }
    // A null songIds means no restriction and is logged as "all", while a given text is logged as
    // it stands. The four outputs come from the script, so they need not match the ids.
    void BuildSyncLists(std::u16string& copyList, const std::u16string* songIds, DWORD& copyKB,
                        DWORD& deleteKB, DWORD& copyCount) override {
        log_.push_back("songs.BuildSyncLists " +
                       (songIds ? talmo::toUtf8(*songIds) : std::string("all")));
        copyList = s_.copyList;
        copyKB = s_.copyKB;
        deleteKB = s_.deleteKB;
        copyCount = s_.copyCount;
    }
    void SetTransferList(const std::u16string& ids) override {
        log_.push_back("songs.SetTransferList " + talmo::toUtf8(ids));
    }
    void ReleaseAllTransferlistItems() override {
        log_.push_back("songs.ReleaseAllTransferlistItems");
    }
    void ReleaseNodeRecords() override { log_.push_back("songs.ReleaseNodeRecords"); }
    void ReleaseAll() override { log_.push_back("songs.ReleaseAll"); }

  private:
    Log& log_;
    Script& s_;
};

// Plays the device link: most calls become log entries with scripted answers, but the music
// database is a real CMusicDB and the identity file is really read and written under playerRoot.
class FakeLink : public IDeviceLink {
  public:
    // The database object takes a reference to the song model, so songs_ has to be initialised
    // first. Members are initialised in the order of their declaration, which is why songs_ stands
    // before db_ below.
    FakeLink(Log& log, Script& s)
        : log_(log), s_(s), songs_(std::make_shared<SyncSongs>(log, s)), db_(*songs_) {
        // Shares the model with the test, which reaches through the script the same object that
        // the database uses.
        s.songs = songs_;
    }
    // The comma expression logs first and then yields the scripted value; note itself returns
    // nothing. The same form is used in other fakes.
    HRESULT CreateControl() override { return note("link.CreateControl"), s_.createControl; }
    std::u16string ControlFailure() override { return s_.controlFailure; }
    void DestroyControl() override { note("link.DestroyControl"); }
    BOOL OpenMusicDB() override {
        note("link.OpenMusicDB");
        // Only with both a permitted opening and a name is a real database opened, and then its
        // own result is the answer.
        if (s_.openDB && !s_.database.empty()) return db_.Open(s_.database);
        return s_.openDB;
    }
    void CloseMusicDB() override { note("link.CloseMusicDB"); }
    void NotifyUILoaded() override { note("link.NotifyUILoaded"); }
    void SetLibraryWnd(ILibraryWindow*) override { note("link.SetLibraryWnd"); }
    int IsAnyConnected() override { return note("link.IsAnyConnected"), s_.connected; }
    int IsTransferRunning() override { return s_.transfer; }
    std::u16string GetDeviceRoot() override { return {}; }
    // Clearing the flag lets a caller that asks IsTransferRunning afterwards see the transfer as
    // finished.
    void TransferCancel() override {
        note("link.TransferCancel");
        s_.transfer = 0;
    }
    void StopCrawlsAndTransfer() override { note("link.StopCrawlsAndTransfer"); }
    void AnnounceCDsOnce() override { note("link.AnnounceCDsOnce"); }
    DWORD GetDiskFreeSpace() override { return s_.freeSpace; }
    DWORD GetDiskTotalSpace() override { return s_.totalSpace; }
    // The cast names the interface through which IUnknown is reached. No reference is added here;
    // the script's pointer keeps the object alive.
    IUnknown* GetControlObject() override {
        return s_.ctrl ? static_cast<IPCAppCtrl6_CE001*>(s_.ctrl.get()) : nullptr;
    }
    ISongManager* GetSongManager() override { return s_.songs.get(); }
    // The request is logged even when the values cannot be read, so a test can tell a refused
    // question from one never asked.
    int GetFirmwareVersion(std::u16string& firmware, std::u16string& language, std::u16string& mode,
                           std::u16string& productId) override {
        note("link.GetFirmwareVersion");
        if (!s_.versionRead) return 0;
        firmware = s_.firmware;
        language = s_.language;
        mode = s_.mode;
        productId = s_.productId;
        return 1;
    }

    CMusicDB& GetMusicDB() override { return db_; }
    // The player's identity file as the device link keeps it: 520 bytes, a UTF-16LE text and
    // zeros; a reader keeps its first 43 characters.
    int GetDeviceGUID(std::u16string& text) override {
        // Cleared before the checks, so a failure leaves the caller with an empty text and not an
        // old one.
        text.clear();
        std::ifstream in(guidFile(), std::ios::binary);
        // Without a player folder the path would start at the root of the file system, hence the
        // check on playerRoot besides the one on the stream.
        if (s_.playerRoot.empty() || !in) return 0;
        // Zeroed so that a file shorter than the buffer ends the text at the first missing
        // character.
        char bytes[520] = {};
        in.read(bytes, sizeof bytes);
        // An existing but empty file counts as no identity.
        if (in.gcount() == 0) return 0;
        // Stops after 43 characters, which is 86 bytes, even if the file holds more text.
        for (int i = 0; i + 1 < 520 && text.size() < 43; i += 2) {
            // Low byte first. The casts to unsigned char keep a byte of 0x80 or above from being
            // sign-extended into the other half. Bytes 0x41 0x01 give 0x0141.
            char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                               static_cast<unsigned char>(bytes[i + 1]) << 8);
            if (!c) break;
            text += c;
        }
        return 1;
    }
    // Logged before the folder check, so the attempt is visible even when there is no player and
    // the answer is 0.
    int SaveDeviceGUID(const std::u16string& text) override {
        log_.push_back("link.SaveDeviceGUID");
        if (s_.playerRoot.empty()) return 0;
        fs::create_directories(s_.playerRoot + "/System/Data");
        // The file has its full size whatever the text's length. The zeros after a shorter text
        // are what ends it for GetDeviceGUID.
        std::string bytes(520, '\0');
        // Each character takes two bytes, so the bound on 2 * i + 1 admits at most 260 characters
        // and cuts a longer text.
        for (std::size_t i = 0; i < text.size() && 2 * i + 1 < bytes.size(); ++i) {
            bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
        // The temporary stream is closed at the end of this statement, so the bytes are handed to
        // the file before the call returns.
        std::ofstream(guidFile(), std::ios::binary | std::ios::trunc) << bytes;
        return 1;
    }
    // With room 0 and a scripted shortage of 300, the caller gets 0 and 300; with room 1 it gets 1
    // and 0.
    int GetMusicFreeSpace(DWORD copyKB, DWORD deleteKB, DWORD& shortKB) override {
        log_.push_back("link.GetMusicFreeSpace " + std::to_string(copyKB) + " " +
                       std::to_string(deleteKB));
        shortKB = s_.room ? 0 : s_.shortKB;
        return s_.room;
    }
    void TellNoRoomForSongs(const std::u16string& ids, DWORD copyKB, DWORD deleteKB,
                            DWORD shortKB) override {
        log_.push_back("link.TellNoRoomForSongs " + talmo::toUtf8(ids) + " " +
                       std::to_string(copyKB) + " " + std::to_string(deleteKB) + " " +
                       std::to_string(shortKB));
    }
    // The ids are joined with commas for the log, so 3 and 7 read "3,7". The song ids returned are
    // the script's and do not depend on them.
    std::u16string GetPlaylistsSongIDs(const std::vector<std::uint32_t>& ids) override {
        std::string text;
        for (std::uint32_t id : ids) {
            if (!text.empty()) text += ',';
            text += std::to_string(id);
        }
        log_.push_back("link.GetPlaylistsSongIDs " + text);
        return s_.playlistSongIDs;
    }
    int SyncDevicePlaylists(int showStatus) override {
        log_.push_back("link.SyncDevicePlaylists " + std::to_string(showStatus));
        if (s_.onSyncDevicePlaylists) s_.onSyncDevicePlaylists();
        return s_.playlistsWritten;
    }
    void RunCleanupAll() override { note("link.RunCleanupAll"); }
    // Joined as in GetPlaylistsSongIDs; an empty list leaves the entry ending in a space.
    void RunCleanupPlaylists(const std::vector<std::uint32_t>& ids) override {
        std::string text;
        for (std::uint32_t id : ids) {
            if (!text.empty()) text += ',';
            text += std::to_string(id);
        }
        log_.push_back("link.RunCleanupPlaylists " + text);
    }
    // The four numbers are written without separators: source 0, destination 1, overwrite 0 and
    // kind 2 read "0102".
    HRESULT transPortableFromPC(const std::u16string& ids, int source, int destination,
                                int overwrite, int kind) override {
        log_.push_back("link.transPortableFromPC " + talmo::toUtf8(ids) + " " +
                       std::to_string(source) + std::to_string(destination) +
                       std::to_string(overwrite) + std::to_string(kind));
        return s_.transferStart;
    }

  private:
    void note(const char* what) { log_.push_back(what); }
    // Meaningful only with a playerRoot; both users of the path check that before they touch the
    // file's contents.
    std::string guidFile() const { return s_.playerRoot + "/System/Data/guid.dat"; }
    Log& log_;
    Script& s_;
    std::shared_ptr<SyncSongs> songs_;
    CMusicDB db_;
};

// Plays the engine without sound. Its CD side is derived from the script's drive letters and the
// drive table's images, so the index, track list and presence of a disc agree with each other.
class FakeEngine : public IPlaybackEngine {
  public:
    FakeEngine(Log& log, Script& s) : log_(log), s_(s) {}
    BOOL Init(IPlayerWindow*) override { return log_.push_back("engine.Init"), s_.engineInit; }
    int GetErrorCode() override { return s_.engineError; }
    void Release() override { log_.push_back("engine.Release"); }
    // Echoes the index as the one now playing, without checking that such an entry exists.
    int PlayIndex(int i) override {
        log_.push_back("engine.PlayIndex " + std::to_string(i));
        return i;
    }
    int GetRipDrive() override { return s_.ripDrive; }
    int GetVolume() override { return 50; }
    void SetVolume(int) override {}
    int GetCDDriveIndex(char16_t letter) override {
        // Subtracting 32 turns a lower-case ASCII letter into upper case, so cdDrives has to hold
        // capitals. With "DE", the letter e becomes E and gives index 1.
        if (letter >= u'a' && letter <= u'z') letter -= 32;
        const auto at = s_.cdDrives.find(letter);
        return at == std::u16string::npos ? -1 : static_cast<int>(at);
    }
    // Appends to the caller's lists without clearing them; an index out of range adds nothing. A
    // disc with three audio tracks gives tracks 1, 2, 3 with lengths 60, 120, 180, so each track
    // can be told by its length.
    void GetCDTrackList(int index, std::vector<int>& tracks, std::vector<int>& lengths) override {
        if (index < 0 || index >= static_cast<int>(s_.cdDrives.size())) return;
        const int count = audioTracks(s_.cdDrives[index]);
        for (int t = 1; t <= count; ++t) {
            tracks.push_back(t);
            lengths.push_back(60 * t);
        }
    }
    CCDDriveInfo* GetCDDrive(int index) override {
        if (index < 0 || index >= static_cast<int>(s_.cdDrives.size())) return nullptr;
        // The record is made at the first request and kept, so other fields set on it survive
        // later calls. Index and letter are written anew each time and follow a changed cdDrives.
        CCDDriveInfo& d = s_.driveRecords[index];
        d.m_nDrive = index;
        d.m_chLetter = s_.cdDrives[index];
        return &d;
    }
    BOOL IsAudioCDPresent(char16_t letter) override { return audioTracks(letter) > 0; }
    void StartCDDBSearch(const std::u16string& letter) override {
        log_.push_back("engine.StartCDDBSearch " + talmo::toUtf8(letter));
    }
    void AnnounceInsertedCDs() override {}

  private:
    // The audio tracks of the CUE image in the drive (0 without a disc or for a data disc).
    static int audioTracks(char16_t letter) {
        // The disc is looked up at each call, so a test can change the drive table while the
        // application runs.
        auto drive = talmo::fs::driveInfo(letter);
        if (!drive || !drive->media || drive->image.empty()) return 0;
        std::ifstream cue(drive->image);
        int count = 0;
        // A line counts when it names both words: "TRACK 01 AUDIO" does, "TRACK 02 MODE1/2352"
        // does not. A file that cannot be opened gives no lines and so 0.
        for (std::string line; std::getline(cue, line);)
            if (line.find("TRACK") != std::string::npos && line.find("AUDIO") != std::string::npos)
                ++count;
        return count;
    }
    Log& log_;
    Script& s_;
};

// Common part of both window fakes: keeps the visible and enabled state and prefixes entries with
// the window's name, so the player's and the library's calls can be told apart in one log, as in
// "player.Show".
template <class Base>
class FakeWindow : public Base {
  public:
    FakeWindow(const char* name, Log& log, BOOL create) : name_(name), log_(log), create_(create) {}
    // Puts the deletion in the log, so a test can check its place among the other shutdown steps.
    // The log therefore has to outlive the windows.
    ~FakeWindow() override { note("deleted"); }
    BOOL Create(HWND) override { return note("Create"), create_; }
    void Destroy() override { note("Destroy"); }
    // Calls are logged even when the state does not change, so showing a visible window again
    // gives a second entry.
    void Show(bool show) override {
        visible = show;
        note(show ? "Show" : "Hide");
    }
    bool IsVisible() override { return visible; }
    void Enable(bool e) override { enabled = e; }
    bool IsEnabled() override { return enabled; }
    // Counted and not logged, so the number of repaints does not affect a comparison of the log.
    void Repaint() override { ++repaints; }
    // A fixed place, 100 wide and 200 high, that Show and Create do not change.
    void GetWindowRect(RECT& r) override { r = {10, 20, 110, 220}; }
    void Raise() override {}
    void SetStayOnTop(bool onTop) override { note(onTop ? "StayOnTop 1" : "StayOnTop 0"); }
    // Coordinates 5 and 7 read "player.OnHookMouseMove 5,7". The temporary text lives until note
    // has copied it into the log.
    void noteXY(const char* what, int x, int y) {
        note((std::string(what) + " " + std::to_string(x) + "," + std::to_string(y)).c_str());
    }
    bool visible = false, enabled = true;
    int repaints = 0;

  protected:
    void note(const char* what) { log_.push_back(std::string(name_) + "." + what); }
    // Only the pointer is kept, so the name must outlive the window; the derived fakes pass string
    // literals.
    const char* name_;
    Log& log_;
    BOOL create_;
};

// Adds the player's part: skins that can be refused, a playlist that is no more than a count, and
// keys the test assigns to commands.
class FakePlayer : public FakeWindow<IPlayerWindow> {
  public:
    FakePlayer(Log& log, Script& s) : FakeWindow("player", log, s.playerCreate), s_(s) {}
    void FinishStartup() override { note("FinishStartup"); }
    BOOL LoadSkin(const std::u16string& name, BOOL) override {
        log_.push_back("player.LoadSkin " + talmo::toUtf8(name));
        // Taken at the moment of loading, because the flag is a global that may have another value
        // by the time the test looks.
        s_.resetAtSkinLoad.push_back(g_bResetRequested);
        // The folder must exist and hold something; an empty folder does not count as unpacked.
        // This is recorded for refused skins too.
        if (!s_.skinsDir.empty() && fs::is_directory(s_.skinsDir + "/" + talmo::toUtf8(name)) &&
            !fs::is_empty(s_.skinsDir + "/" + talmo::toUtf8(name)))
            s_.unpackedAtLoad.push_back(talmo::toUtf8(name));
        const bool refused = std::find(s_.refusedSkins.begin(), s_.refusedSkins.end(),
                                       talmo::toUtf8(name)) != s_.refusedSkins.end();
        // Set on every load, so a skin that loads after a refused one clears the earlier reason.
        error_ = refused ? s_.refusalReason : std::u16string();
        return refused ? FALSE : TRUE;
    }
    std::u16string SkinLoadError() override { return error_; }
    void StopButtonStateTimer() override { note("StopButtonStateTimer"); }
    void StopDisplayTimer() override { note("StopDisplayTimer"); }
    // Returns the count before the addition, which is the new entry's index: the first file gets
    // 0. The name is not kept.
    int AddFileToPlaylist(const std::u16string&) override { return count++; }
    void AddTrackToPlaylist(int drive, int track, int length, BOOL) override {
        log_.push_back("player.AddTrackToPlaylist " + std::to_string(drive) + " " +
                       std::to_string(track) + " " + std::to_string(length));
        ++count;
    }
    int GetPlaylistCount() override { return count; }
    CPlaylistCtrl* GetPlaylistCtrl() override { return playlist; }
    void InvalidateStateArea() override {}
    void ResetTitleScroll() override { note("ResetTitleScroll"); }
    void ApplyPlaylistFont() override { note("ApplyPlaylistFont"); }
    void ShowMediaLibrary(int show) override {
        note(show ? "ShowMediaLibrary 1" : "ShowMediaLibrary 0");
    }
    bool IsHoverTracking() override { return s_.playerHover; }
    void OnHookMouseMove(int x, int y) override { noteXY("OnHookMouseMove", x, y); }
    void OnOpenCommand() override { note("OnOpenCommand"); }
    // A key the test did not assign is declined without a log entry; an assigned one is logged by
    // its command, not by its key code.
    BOOL TranslateKey(int key) override {
        if (keys.count(key) == 0) return FALSE;
        log_.push_back("player.TranslateKey " + std::to_string(keys.at(key)));
        return TRUE;
    }
    bool IsActive() override { return active; }
    // The player's own keys (Qt's combined key to its command) and whether it is active.
    std::map<int, UINT> keys;
    bool active = false;
    int count = 0;
    // Not owned: a test that sets it keeps the control alive for as long as the frame may ask for
    // it.
    CPlaylistCtrl* playlist = nullptr;

  private:
    Script& s_;
    std::u16string error_;
};

// Adds the library's part. Its calls are mostly just logged, and messages passed on by the frame
// are recorded with their parameters instead of being carried out.
class FakeLibrary : public FakeWindow<ILibraryWindow> {
  public:
    FakeLibrary(Log& log, Script& s) : FakeWindow("library", log, s.libraryCreate), s_(s) {}
    void InitViews() override { note("InitViews"); }
    void RefreshCurrentView() override { note("RefreshCurrentView"); }
    void LoadSkin(const std::u16string& name) override {
        log_.push_back("library.LoadSkin " + talmo::toUtf8(name));
    }
    void StopMMTimer() override { note("StopMMTimer"); }
    void StopRipping() override { note("StopRipping"); }
    // Runs of adding files under way: each cancel ends one, as its caller then returns.
    int addingRuns = 0;
    // With addingRuns at 2, two calls answer true and leave an entry each; the third answers false
    // and logs nothing, so a caller that repeats until false comes to an end.
    bool CancelAddingFiles() override {
        if (addingRuns == 0) return false;
        note("CancelAddingFiles");
        --addingRuns;
        return true;
    }
    void ApplyFontsAndColors() override { note("ApplyFontsAndColors"); }
    void RedrawStatusText() override { note("RedrawStatusText"); }
    void RedrawTransferBar() override { note("RedrawTransferBar"); }
    // Answers 0 to any message. The three numbers are in decimal, the message first.
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        log_.push_back("library.HandleMessage " + std::to_string(msg) + " " + std::to_string(w) +
                       " " + std::to_string(l));
        return 0;
    }
    void UpdateCDDriveNode(int index, int album) override {
        log_.push_back("library.UpdateCDDriveNode " + std::to_string(index) + " " +
                       std::to_string(album));
    }
    void RefreshIfCDShown(int index) override {
        log_.push_back("library.RefreshIfCDShown " + std::to_string(index));
    }
    void UpdateDeviceCaption(int c) override {
        note(c ? "UpdateDeviceCaption 1" : "UpdateDeviceCaption 0");
    }
    void InsertDeviceNodes() override { note("InsertDeviceNodes"); }
    void SelectDeviceNode() override { note("SelectDeviceNode"); }
    void RemoveDeviceNodes() override { note("RemoveDeviceNodes"); }
    void HideTransferBar() override { note("HideTransferBar"); }
    void RefreshDevicePlaylists() override { note("RefreshDevicePlaylists"); }
    bool IsTrackingHoverButtons() override { return s_.buttonsHover; }
    bool IsTrackingHoverTools() override { return s_.toolsHover; }
    void TrackHoverButtons(int x, int y) override { noteXY("TrackHoverButtons", x, y); }
    void TrackHoverTools(int x, int y) override { noteXY("TrackHoverTools", x, y); }
    void OnDeviceSyncDone(int flag) override {
        log_.push_back("library.OnDeviceSyncDone " + std::to_string(flag));
    }
    void UpdatePlaylistSyncMarks() override { note("UpdatePlaylistSyncMarks"); }
    // A null song is logged as -1.
    void RedrawSongRows(CSongItem* song) override {
        log_.push_back("library.RedrawSongRows " + std::to_string(song ? song->m_nSongID : -1));
    }

  private:
    Script& s_;
};

// Plays the preferences sheet as a user would: the caller fills the values through the references,
// DoModal lets the script edit them, and the caller reads them back according to the answer.
class FakeSheet : public IPreferenceSheet {
  public:
    FakeSheet(Log& log, Script& s) : log_(log), s_(s) {}
    // A reference to the sheet's own values, so what the caller writes before DoModal is what
    // sheetEdits gets to see.
    PREF_GENERAL_VALUES& General() override { return general; }
    PREF_CDOPTION_VALUES& CDOption() override { return cd; }
    INT_PTR DoModal() override {
        log_.push_back("sheet.DoModal");
        shown = true;
        // An unset std::function throws when called, hence the test before the call.
        if (s_.sheetEdits) s_.sheetEdits(general, cd);
        return s_.sheetAnswer;
    }
    // Replaces both lists and leaves no entry in the log.
    void GetFileTypes(std::vector<int>& chosen, std::vector<int>& notChosen) override {
        chosen = s_.chosenTypes;
        notChosen = s_.notChosenTypes;
    }
    // Unless the script says otherwise, the user changed every row the sheet answers.
    void GetChangedFileTypes(std::vector<int>& changed) override {
        // With 1 chosen and 2 and 3 not chosen, an unset changedTypes gives 1, 2, 3.
        if (s_.changedTypes) {
            changed = *s_.changedTypes;
            return;
        }
        changed = s_.chosenTypes;
        changed.insert(changed.end(), s_.notChosenTypes.begin(), s_.notChosenTypes.end());
    }
    PREF_GENERAL_VALUES general;
    PREF_CDOPTION_VALUES cd;
    bool shown = false;

  private:
    Log& log_;
    Script& s_;
};

// Makes the fakes in place of the real parts. It is the one point where the application gets its
// link, engine, windows and dialogs, so a derived factory can swap a single one for the real
// thing, as the credits test does.
class FakeFactory : public IShellFactory {
  public:
    FakeFactory(Log& log, Script& s) : log_(log), s_(s) {}
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override {
        return std::make_unique<FakeLink>(log_, s_);
    }
    std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() override {
        return std::make_unique<FakeEngine>(log_, s_);
    }
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override {
        return std::make_unique<FakePlayer>(log_, s_);
    }
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override {
        return std::make_unique<FakeLibrary>(log_, s_);
    }
    // Caption, page and ownership go into one entry, for example "factory.CreatePreferenceSheet
    // Options 1 owned", so a test can check which page a command opens.
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT page) override {
        log_.push_back("factory.CreatePreferenceSheet " + talmo::toUtf8(caption) + " " +
                       std::to_string(page) + (owner ? " owned" : " unowned"));
        return std::make_unique<FakeSheet>(log_, s_);
    }
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND owner) override {
        // The dialog logs its own run, which separates a dialog that was made from one that was
        // also shown.
        struct Credits : ICreditDialog {
            explicit Credits(Log& log) : log_(log) {}
            INT_PTR DoModal() override { return log_.push_back("credits.DoModal"), IDOK; }
            Log& log_;
        };
        // An entry without an owner has no suffix here, unlike the preferences sheet's " unowned".
        log_.push_back(std::string("factory.CreateCreditDialog") + (owner ? " owned" : ""));
        return std::make_unique<Credits>(log_);
    }

  private:
    Log& log_;
    Script& s_;
};

// Base of the frame's tests. SetUp prepares folders, registry, skin and factory but does not start
// the application, so a test can still adjust the script before it calls start().
class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment is set before the Qt application and the program's object are made, so
        // that they find this test's folders from the beginning.
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        // Skins are unpacked in the user's cache and the user's files kept in the data folder:
        // this test's own, as other tests unpack and delete the same skins at the same time.
        setenv("XDG_CACHE_HOME", dir_.path("cache").c_str(), 1);
        setenv("XDG_DATA_HOME", dir_.path("data").c_str(), 1);
        setenv("TALMO_TRACE", dir_.path("trace.txt").c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        shelltest::qtApp();
        reg_.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"eng\"\r\n");
        HMODULE kit = LoadLibraryW(u"ThemeKit");
        ASSERT_NE(kit, nullptr);
        // The server is registered by calling its exported function directly. The pointer is valid
        // only while the library stays loaded, so the call comes before FreeLibrary.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(kit, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(kit);
        // A skin package of this test's own: tests share the program folder.
        skin_ = u"FrameTest" + talmo::toUtf16(std::to_string(getpid()));
        const std::string skins = talmo::toUtf8(GetProgramFolder());
        skinsNative_ = *talmo::fs::toNative(GetProgramFolder() + u"\\Skins");
        // Overwriting is allowed because a file of the same name may remain from an earlier test
        // of this process or from a run that ended early; without it the copy would throw.
        fs::copy_file(skinsNative_ + "/Default.skin",
                      skinsNative_ + "/" + talmo::toUtf8(skin_) + ".skin",
                      fs::copy_options::overwrite_existing);
        // Names the copied package as the chosen skin, before start() lets the application look
        // for it.
        reg_.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"skin_name\"=\"" + skin_ +
                    u"\"\r\n");
        InstallProgramStrings();
        // A derived fixture may install its own factory after this and before start(), as the
        // credits test does.
        InstallShellFactory(&factory_);
    }
    void TearDown() override {
        // The application goes first, while the factory, the strings and the skin file it may use
        // are still there.
        app_.reset();
        // The installed pointer refers to a member of this fixture, which is about to be
        // destroyed.
        InstallShellFactory(nullptr);
        fs::remove(skinsNative_ + "/" + talmo::toUtf8(skin_) + ".skin");
        talmo::resources::install(nullptr);
    }
    // Returns InitInstance's answer. The object is kept even after a failed start, so a test can
    // examine what was left behind.
    BOOL start() {
        app_ = std::make_unique<CTHubApp>();
        return app_->InitInstance(u"");
    }
    // Valid only after start() has made the application and its frame.
    CMainFrame& frame() { return *app_->Frame(); }
    // What was logged from `first` on.
    Log from(const std::string& first) const {
        // Begins at the first match and includes it. An entry that was never logged gives an empty
        // log, so a comparison fails instead of reading past the end.
        auto it = std::find(log_.begin(), log_.end(), first);
        return Log(it, log_.end());
    }
    // Gives the whole trace as one text, empty when no trace file was written.
    std::string traced() const {
        std::ifstream in(dir_.path("trace.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void pump() {
        // Several rounds, so that messages posted while others are handled get their turn as well.
        for (int i = 0; i < 5; ++i)
            talmo::thread::pumpPendingMessages();
    }

    // The order of these members matters: the registry uses the folder, and the factory refers to
    // the log and the script, so each stands after what it needs.
    shelltest::TempDir dir_;
    shelltest::OwnRegistry reg_{dir_};
    Log log_;
    Script script_;
    FakeFactory factory_{log_, script_};
    // Declared after the log, the script and the factory, so it would be destroyed before them
    // even without the reset in TearDown.
    std::unique_ptr<CTHubApp> app_;
    std::u16string skin_;
    std::string skinsNative_;
};

}  // namespace frametest
