// The main program's playback engine: music files and audio-CD tracks played through the audio
// layer with fades, volume and a ten-band equaliser, the 50 ms ticker of the player display, the
// next and previous rows under repeat and shuffle, the CD drives and their discs, and the type,
// length and tag questions of the playlist.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "option_info.h"
#include "seams.h"
#include "song_file_info.h"
#include "win/audio_output.h"
#include "win/window.h"

class CCddbClient;
class CMusicDB;
struct IIdentifyControl;
class QObject;
class QTimer;

#ifndef MB_ICONSTOP
#define MB_ICONSTOP 0x00000010u
#endif
#ifndef MB_ICONINFORMATION
#define MB_ICONINFORMATION 0x00000040u
#endif
#ifndef MB_ICONWARNING
#define MB_ICONWARNING 0x00000030u
#endif

#define UWM_PLAYER_PLAY_INDEX (WM_USER + 5000)
#define UWM_PLAYER_SKIP_NEXT (WM_USER + 5003)
#define UWM_PLAYER_SKIP_PREV (WM_USER + 5004)
#define UWM_PLAYER_GENRE_PRESET (WM_USER + 10007)

// The rows the engine plays (the player window's playlist control).
class IEnginePlaylist {
  public:
    virtual ~IEnginePlaylist() = default;
    virtual int GetItemCount() = 0;
    // The song of a row, null for none.
    virtual CSongItem* FindSongItem(int row) = 0;
    // The playing row, -1 for none.
    virtual int GetPlayingIndex() = 0;
    // Marks the row as playing and redraws.
    virtual void SetPlayingIndex(int row) = 0;
};

// What the engine asks of the program around it.
class IEngineHost {
  public:
    virtual ~IEngineHost() = default;
    virtual OPTION_INFO& Options() = 0;
    // Null without a playlist control.
    virtual IEnginePlaylist* Playlist() = 0;
    virtual int MessageBox(UINT stringId, UINT style) = 0;
    // A message of its own text (a song's file named in it).
    virtual int MessageText(const std::u16string& text, UINT style) = 0;
    virtual std::u16string String(UINT stringId) = 0;
    virtual void SetWaitCursor(bool wait) = 0;
    // Posts a message to the player window.
    virtual void PostToPlayer(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
    // The player window takes the elapsed seconds (unless the user drags its slider) and
    // repaints.
    virtual void ShowPosition(std::int64_t seconds) = 0;
    virtual void RefreshPlayer() = 0;
    virtual void RedrawSongRows(CSongItem* song) = 0;
    // The source type of a drive (lower-case letter), -1 when unknown.
    virtual int DriveSourceType(char16_t letter) = 0;
    // The library database, null when it is not open.
    virtual CMusicDB* MusicDB() = 0;
    // 1 when the lyrics library holds lyrics for the file.
    virtual int LyricsFlag(const std::u16string& path) = 0;
    virtual int GenrePresetIndex(const std::u16string& genre) = 0;
    // The value after `key` in a list of zero-ended texts (the application's tag lookup).
    virtual std::u16string TagValue(const char16_t* list, const std::u16string& key) = 0;
    // The application control's audio-CD announcements.
    virtual HRESULT CDArrived(char16_t letter) = 0;
    virtual HRESULT CDRemoved(char16_t letter) = 0;
    virtual void RemoveDriveSongs(char16_t letter) = 0;
    // One line of the program's trace (for users reporting a problem and for tests).
    virtual void Trace(const std::string&) {}
    // The program's current owner window (the hidden frame's), null for none.
    virtual HWND OwnerWindow() { return nullptr; }
    // A text value of the program's settings key, empty when unset.
    virtual std::u16string SettingText(const std::u16string&) { return {}; }
    // The sound output; null with the error (23 no device, 3 none opens).
    virtual std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) = 0;
};

// Media type codes of songs, by stream type.
int MediaTypeOfChannel(std::uint32_t channelType);

class CAudioEngine : public IPlaybackEngine {
  public:
    explicit CAudioEngine(IEngineHost& host);
    ~CAudioEngine() override;

    // ---- The seam.
    BOOL Init(IPlayerWindow* playerWindow) override;
    int GetErrorCode() override { return m_nInitError; }
    void Release() override;
    int PlayIndex(int row) override;
    int GetRipDrive() override { return m_nRipDrive; }
    int GetVolume() override { return m_nVolume; }
    void SetVolume(int volume) override;
    int GetCDDriveIndex(char16_t letter) override;
    void GetCDTrackList(int drive, std::vector<int>& tracks, std::vector<int>& seconds) override;
    CCDDriveInfo* GetCDDrive(int drive) override;
    BOOL IsAudioCDPresent(char16_t letter) override;
    void StartCDDBSearch(const std::u16string& letter) override;
    CCddbClient* GetCddbClient() override { return m_pCddbClient.get(); }

    // ---- Playback.
    int OpenAndPlayFile(const std::u16string& path, CSongItem* song);
    int OpenAndPlayCDTrack(int drive, int track, CSongItem* song);
    int Play();
    int Pause(int fade);
    int Stop(int fade);
    void PlayNext();
    void PlayPrev();
    int GetNextIndex(int step);
    int GetPrevIndex(int step);
    void FreeStream();
    // 0 stopped, 1 playing, 2 stalled, 3 paused; 0 without a stream.
    int ChannelIsActive();
    // A pause was asked and its fade is still heard: the channel is not paused yet.
    bool IsPausing() const;
    void Seek(unsigned seconds);
    void SetPosition(int seconds) { m_nPosition = seconds; }
    int GetPosition() const { return m_nPosition; }
    void SetEQBand(int band);
    void ApplyEQ(unsigned topFrequency);
    int StartTicker(int periodMs);
    int StopTicker();
    // One ticker step (the timer's, callable by tests).
    void OnTicker();

    // ---- File and CD queries.
    int GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO* info);
    int GetCDTrackInfo(int drive, int track, SONG_FILE_INFO* info);

    // ---- CD drives.
    std::u16string GetCDDriveText(char16_t letter);
    CCDDriveInfo* GetCDDriveByLetter(char16_t letter);
    int IsCDReady(char16_t letter) override;
    int IsCDDoorLocked(char16_t letter);
    void OpenCDDoor(int drive);
    void ReleaseCD(int drive);
    void AnnounceInsertedCDs() override;
    void ShowDiscInfo(const std::u16string& letter, int track);
    // Deletes the CD database client (its look-ups end first).
    void ReleaseCddbClient();
    void SetRipDrive(int drive, int ripping) { m_nRipDrive = ripping == 1 ? drive : -1; }
    void EnumerateCDDrives();
    void FreeCDDrives();
    void ReleaseCDs();

    // ---- What the player window shows.
    const std::u16string& GetTitle() const { return m_strTitle; }
    const std::u16string& GetArtist() const { return m_strArtist; }
    const std::u16string& GetAlbum() const { return m_strAlbum; }
    const std::u16string& GetGenre() const { return m_strGenre; }
    const std::u16string& GetInfo() const { return m_strInfo; }
    std::int64_t GetElapsed() const { return m_nElapsed; }
    std::int64_t GetLengthSeconds() const { return m_nLengthSeconds; }
    int GetLevelLeft() const { return m_nLevelLeft; }
    int GetLevelRight() const { return m_nLevelRight; }
    int GetBitrate() const { return m_nBitrate; }
    int GetFrequency() const { return m_nFrequency; }
    int GetChannels() const { return m_nChannels; }
    // Output frames the sink has played of the current stream (-1 without one).
    std::int64_t GetPlayedFrames();
    bool IsInitialized() const { return m_bInitialized != 0; }
    talmo::audio::EqBand GetEQBand(int band) const {
        return band >= 0 && band < talmo::audio::kEqBands ? m_eqBands[band]
                                                          : talmo::audio::EqBand{};
    }
    int m_nScrollPos[3] = {0, 0, 0};
    // Made at the first successful Init, deleted at Release; null without one.
    std::unique_ptr<CCddbClient> m_pCddbClient;
    // Makes the client's control in place of the service's class (tests); empty: the class.
    std::function<HRESULT(IIdentifyControl**)> m_makeCddbControl;

  private:
    class Mix;
    class Fades;
    class Pauses;
    // The stream and its facts, filled by the two open functions.
    bool StartStream(std::unique_ptr<talmo::audio::Source> source, std::uint32_t channelType,
                     std::int64_t fileBytes);
    void FinishOpen(CSongItem* song, const std::u16string& path, bool cd);
    void Resume();
    // The channel's state as the user sees it: paused from a pause on, while its fade is heard.
    talmo::audio::Channel::State State() const;
    // Calls off a pause whose fade is still heard (its channel is not paused).
    void CancelPause();
    void OnStreamEnd();
    int FreeInitError() const;
    // A file row that does not play (its file gone or not readable as sound): the sound stops,
    // a missing file's row is marked, the user is told which file and why, and the row counts
    // as the place the next step goes on from. Answers -1.
    int RefuseRow(int row, CSongItem& song, const std::u16string& path, bool exists);
    // Shows the refusals not told yet, one message at a time, after the caller has gone on;
    // `alive` turns false when the engine is destroyed while a message is open.
    void TellRefusals(const std::atomic<bool>& alive);

    IEngineHost& m_host;
    IPlayerWindow* m_pOwnerWnd = nullptr;
    std::map<int, std::unique_ptr<CCDDriveInfo>> m_mapCDDrives;
    std::unique_ptr<talmo::audio::Output> m_output;
    // What the channels play into: the output, shared by the playing channel and those still
    // fading out.
    std::unique_ptr<Mix> m_mix;
    // The channels left fading out, freed when silent; made with the output.
    std::unique_ptr<Fades> m_fades;
    // The pauses waiting for their fade; made with the output.
    std::unique_ptr<Pauses> m_pauses;
    // Shared with the fades' and the pauses' threads while they wait for its fade.
    std::shared_ptr<talmo::audio::Channel> m_channel;
    // A pause was asked and not called off: the channel fades out, then is paused.
    bool m_bPausing = false;
    std::uint32_t m_channelType = 0;
    std::unique_ptr<QObject>
        m_gui;  // lives on the thread of Init: the ticker and the end of stream
    QTimer* m_ticker = nullptr;
    unsigned m_uTickerID = 0;
    int m_bInitialized = 0;
    int m_nInitError = 0;
    int m_nSkipCount = 0;
    // The last PlayIndex refused its row for the row's file.
    bool m_bRowRefused = false;
    // How the last OpenAndPlayFile failed.
    talmo::audio::OpenStatus m_lastOpenStatus = talmo::audio::OpenStatus::ok;
    // Refusals waiting to be told, and whether a message about them is open.
    std::vector<std::u16string> m_refusalTexts;
    bool m_bTelling = false;
    // The files whose refusal was told (as shown), and whether PlayIndex runs for a step of
    // Next or Previous rather than for the user's choice of a row.
    std::set<std::u16string> m_toldRefusals;
    bool m_bStepping = false;
    // The row the end of the last song posted to the window, until it is played.
    int m_nStreamEndRow = -1;
    int m_nPosition = 0;
    int m_nVolume = 50;
    std::u16string m_strTitle, m_strArtist, m_strAlbum, m_strGenre, m_strInfo;
    int m_nBitrate = 0, m_nFrequency = 0, m_nChannels = 0;
    std::int64_t m_nLengthSeconds = 0, m_nLengthBytes = 0, m_nFileBytes = 0;
    std::int64_t m_nElapsed = 0, m_nLastShown = -1;
    int m_nLevelLeft = 0, m_nLevelRight = 0;
    talmo::audio::EqBand m_eqBands[talmo::audio::kEqBands];
    int m_nRipDrive = -1;
    std::shared_ptr<std::atomic<bool>> m_alive;
};
