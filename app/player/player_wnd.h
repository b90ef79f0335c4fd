// The skinned player window: a frameless top-level window drawn from the current skin's pictures,
// in three layouts (normal, extended with the playlist below, mini), with the playing song's
// texts, the time, the sliders and the level meters.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control_timers.h"
#include "player_commands.h"
#include "player_layout.h"
#include "playlist_ctrl.h"
#include "seams.h"
#include "skin_image_list.h"
#include "wnd_snapper.h"

class CAppState;
class CAudioEngine;
class QMenu;
class CEqualizerWnd;

// The playback engine as the window sees it: what it shows, and the commands it gives.
class IPlayerDisplay {
  public:
    virtual ~IPlayerDisplay() = default;
    virtual std::u16string Title() = 0;
    virtual std::u16string Artist() = 0;
    virtual std::u16string Info() = 0;
    virtual long long LengthSeconds() = 0;
    virtual long long Elapsed() = 0;
    virtual int Position() = 0;
    virtual void SetPosition(int seconds) = 0;
    virtual int LevelLeft() = 0;
    virtual int LevelRight() = 0;
    // 0 stopped, 1 playing, 2 stalled, 3 paused.
    virtual int ChannelIsActive() = 0;
    virtual int Volume() = 0;
    // The three text lines' scroll offsets, kept with the engine's display state.
    virtual int& ScrollPos(int line) = 0;
    // ---- Commands.
    virtual int Play() { return 0; }
    virtual int Pause(int /*fade*/) { return 0; }
    virtual int Stop(int /*fade*/) { return 0; }
    virtual void PlayNext() {}
    virtual void PlayPrev() {}
    virtual void Seek(unsigned /*seconds*/) {}
    virtual void SetVolume(int /*volume*/) {}
    // The row played, -1 when it cannot be played.
    virtual int PlayIndex(int /*row*/) { return -1; }
    // Applies the band's option value to the playing channel.
    virtual void SetEQBand(int /*band*/) {}
};

// The display state of the application's engine (none while the engine does not exist).
std::unique_ptr<IPlayerDisplay> MakeEngineDisplay(CAppState& app);

// Timer numbers of the window.
enum PlayerTimer {
    TIMER_DISPLAY = 1,       // 80 ms: level meters
    TIMER_BUTTON_STATE = 2,  // 800 ms: playlist button states
    TIMER_SCROLL_TITLE = 100,
    TIMER_SCROLL_ARTIST = 101,
    TIMER_SCROLL_INFO = 102,
    TIMER_BLINK_SHOW = 600,
    TIMER_BLINK_HIDE = 601,
};

#define UWM_PLAYER_DOCK_CHANGED (WM_USER + 9100)

class CPlayerWnd : public QWidget, public IPlayerWindow, private ISnapWindow {
    friend class CEqualizerWnd;

  public:
    CPlayerWnd(CAppState& app, std::unique_ptr<IPlayerDisplay> display,
               std::unique_ptr<CControlTimers> timers = nullptr);
    ~CPlayerWnd() override;

    // ---- The seam.
    BOOL Create(HWND owner) override;
    void Destroy() override;
    void Show(bool show) override { setVisible(show); }
    bool IsVisible() override { return isVisible(); }
    void Enable(bool enable) override { setEnabled(enable); }
    bool IsEnabled() override { return isEnabled(); }
    void Repaint() override {
        update();
        if (m_pPlaylist) m_pPlaylist->update();
    }
    void GetWindowRect(RECT& rect) override;
    void Raise() override;
    void SetStayOnTop(bool onTop) override;
    void FinishStartup() override { ShowAndStart(); }
    BOOL LoadSkin(const std::u16string& name, BOOL miniMode) override;
    std::u16string SkinLoadError() override { return m_strSkinError; }
    void StopButtonStateTimer() override;
    void StopDisplayTimer() override;
    int AddFileToPlaylist(const std::u16string& path) override;
    void AddTrackToPlaylist(int driveIndex, int track, int length, BOOL play) override;
    int GetPlaylistCount() override { return m_pPlaylist ? m_pPlaylist->GetItemCount() : 0; }
    CPlaylistCtrl* GetPlaylistCtrl() override { return m_pPlaylist; }
    void InvalidateStateArea() override;
    void ResetTitleScroll() override;
    void ApplyPlaylistFont() override;
    void ShowMediaLibrary(int show) override;
    bool IsHoverTracking() override { return m_bPlaylistMenuOpen != 0; }
    void OnHookMouseMove(int x, int y) override;
    HWND GetSafeHwnd() override { return m_hMsgWnd; }
    void OnOpenCommand() override;
    BOOL TranslateKey(int keyCombination) override;
    bool IsActive() override { return isActiveWindow(); }
    void ShowElapsed(std::int64_t seconds) override {
        SetDisplayPosition(static_cast<int>(seconds));
    }

    // ---- The window.
    void ShowAndStart();
    void RefreshSongDisplay();
    void SetDisplayPosition(int seconds);
    void StartDisplayTimer();
    void StartButtonStateTimer();
    void RebuildLayout();
    void ToggleExtendedMode();
    BOOL ToggleMiniMode();
    void ToggleEQWindow();
    void ToggleVisualization();
    void ToggleMediaLibrary();
    void OnDockChanged(int kind);
    // Timer handlers (the Qt timers or a test's clock call them).
    void OnTimer(int id);
    void OnDisplayTick();
    void RefreshButtonStates();
    // Starts the pause blink (the pause command's part).
    void StartPauseBlink();

    // ---- Commands and messages.
    void OnCommand(UINT id);
    // The player's private messages (its message window hands them here).
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnPlayPause();
    void PlayPrevSong();
    void PlayNextSong();
    void StopPlayback();
    void OnPlayIndex(int row);
    void ToggleRepeat();
    void ToggleShuffle();
    void ToggleRemain();
    void VolumeUp();
    void VolumeDown();
    void ToggleMute();
    void SetVolume(int volume);
    void SeekTo(int seconds);
    void SetVolumeFromPoint(QPoint at);
    void SeekFromPoint(QPoint at);
    void OnAddFiles();
    void OnAddFolder();
    void OnSavePlaylist();
    void OnClearPlaylist();
    // Every dropped path (Windows form): folders walked, supported files taken.
    void OnDropFiles(const std::vector<std::u16string>& paths);
    void OnCddbResult(WPARAM code, char16_t letter);
    void OnGenrePreset(int presetClass);
    // The tooltip text of a zone (empty for none).
    std::u16string ZoneToolTip(int zone) const;

    // ---- Menus: built from the bundle, then tracked (`trackMenu`).
    std::vector<std::u16string> ListSkins() const;
    std::unique_ptr<QMenu> BuildContextMenu();
    std::unique_ptr<QMenu> BuildPlaylistButtonMenu(int zone);
    std::unique_ptr<QMenu> BuildPresetMenu();
    void ShowContextMenu(QPoint screen);
    void ShowPlaylistButtonMenu(int zone);
    void ShowPresetMenu();
    void OnPresetCommand(UINT id);
    // Preset menu items to their files, filled while a preset menu is built.
    std::map<int, std::u16string>& PresetMenuMap() { return m_mapPresetMenu; }
    // Shows a menu at a screen point and answers the chosen command (0 for none); tests answer
    // in place of the user.
    std::function<UINT(QMenu& menu, QPoint screen)> trackMenu;
    // The program around the player (the running program's by default).
    std::unique_ptr<IPlayerPeers> peers;
    // Where the player's playlist commands go (the playlist control's OnCommand once it exists).
    std::function<void(UINT)> playlistCommand;
    // The equaliser window's genre preset and preset file loading.
    std::function<void(int presetClass)> genrePreset;
    std::function<void(const std::u16string& path)> loadPreset;
    // The skin list of the last context menu.
    const std::vector<std::u16string>& SkinList() const { return m_arSkins; }
    int PressedZone() const { return m_nPressed; }
    int HoverZone() const { return m_nHover; }
    int MenuZone() const { return m_nMenuZone; }
    int IsResizing() const { return m_bResizing; }
    int IsPositionDragging() const { return m_bPositionDragging; }
    int VolumeState() const { return m_nVolumeState; }
    int PositionState() const { return m_nPositionState; }
    // The user's preset files ("Presets" in the user's data folder, where saving goes) and the
    // presets shipped with the program ("<program folder>\Presets"). A test that sets the user's
    // folder sees no shipped presets unless it sets their folder too.
    void SetPresetsFolder(const std::u16string& folder) {
        m_strPresetsFolder = folder;
        m_strShippedPresetsFolder.clear();
    }
    void SetShippedPresetsFolder(const std::u16string& folder) {
        m_strShippedPresetsFolder = folder;
    }
    const std::u16string& PresetsFolder() const { return m_strPresetsFolder; }
    // Both folders, shipped first: listed together, a user's file of a shipped name wins.
    std::vector<std::u16string> PresetFolders() const {
        return {m_strShippedPresetsFolder, m_strPresetsFolder};
    }

    // ---- State for the commands and tests.
    PlayerLayout CurrentLayout() const;
    const ZoneTable& Zones() const { return m_zones; }
    int ZoneEnabled(int zone) const { return m_zoneEnabled[zone]; }
    const QRegion& WindowRegion() const { return m_region; }
    const QImage& BackBuffer() const { return m_backImage; }
    QRect PlaylistRect() const { return m_rcPlaylist; }
    CPlaylistCtrl* PlaylistControl() const { return m_pPlaylist; }
    QWidget* EqPlaceholder() const;
    CEqualizerWnd* EqualizerWnd() const { return m_pEq; }
    // The skin's main.bmp (the equaliser draws its background from it).
    const QImage& MainBitmap() const { return m_bmpMain; }
    int TextWidth(int line) const { return m_nTextWidth[line]; }
    int IsBlinkHidden() const { return m_bBlinkHidden; }
    // How often the display timer asked the meters to repaint.
    int MeterRepaints() const { return m_nMeterRepaints; }
    int IsDisplayTimerRunning() const { return m_timers->IsRunning(TIMER_DISPLAY); }
    int IsButtonTimerRunning() const { return m_timers->IsRunning(TIMER_BUTTON_STATE); }
    ButtonFlags CurrentButtonFlags() const;
    // The button strip loaded for a zone (empty when none).
    const CSkinImageList& Strip(int zone) const { return m_strips[zone]; }
    void SetHover(int zone) { m_nPrevHover = m_nHover, m_nHover = zone; }
    void SetPressed(int zone) { m_nPressed = zone; }
    void SetSliderStates(int volume, int position) {
        m_nVolumeState = volume, m_nPositionState = position;
    }
    CWndSnapper& Snapper() { return m_snapper; }
    // Where skin packages lie and are unpacked (the program's Skins folder for the packages and
    // the user's cache for unpacking, unless a test sets one folder for both).
    void SetSkinsFolder(const std::u16string& folder) {
        m_strSkinsFolder = m_strSkinUnpackFolder = folder;
    }
    // Where default.xml lives (the user's data folder unless a test sets another).
    void SetListFolder(const std::u16string& folder) { m_strListFolder = folder; }
    // The playlist's questions go here instead of the program (tests; set before Create).
    std::unique_ptr<IPlaylistHost> playlistHost;
    // The row and selection counts of the playlist (the control answers them once it exists).
    std::function<int()> playlistRowCount, playlistSelectedCount;
    // Skin packages: unpack into a folder and remove the folder (the frame's by default).
    std::function<BOOL(const std::u16string& package, const std::u16string& folder)> unpackSkin;
    std::function<void(const std::u16string& folder)> deleteSkinFolder;
    // The library window for snapping and docking (the application's by default).
    std::function<QWidget*()> libraryWidget;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // ISnapWindow.
    RECT SnapRect() override;
    bool SnapVisible() override { return isVisible(); }
    void SnapMove(const RECT& rect) override { move(rect.left, rect.top); }

    void DrawZone(QPainter& painter, int zone, int state);
    void DrawTexts(QPainter& painter);
    void DrawTextLine(QPainter& painter, int line, int zone, const std::u16string& text, int font,
                      COLORREF colour);
    void DrawVolumeThumb(QPainter& painter);
    void DrawPositionThumb(QPainter& painter);
    void DrawMeters(QPainter& painter);
    void DrawTime(QPainter& painter);
    void DrawPreset(QPainter& painter);
    QRegion ChildAreas() const;
    void InvalidateZone(int zone) { update(m_zones[zone]); }
    void ScrollTextStep(int line, int zone);
    QFont CreateSkinFont(int kind) const;
    void MoveToLayoutRect();
    void PrepareSnapping();
    static LRESULT CALLBACK MessageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void CreateMessageWindow();
    int ZoneAt(QPoint at) const;
    void PressZone(int zone, QPoint at);
    void ReleaseZone();
    void SetHoverZone(int zone);
    void RunZoneAction(int zone);
    void StoreWindowRect();
    void SetCursorKind(int kind);
    UINT TrackMenu(QMenu& menu, QPoint screen);

    CAppState& m_app;
    std::unique_ptr<IPlayerDisplay> m_display;
    std::unique_ptr<CControlTimers> m_timers;
    HWND m_owner = nullptr;
    CEqualizerWnd* m_pEq = nullptr;
    CPlaylistCtrl* m_pPlaylist = nullptr;
    bool m_bCreated = false;

    // The loaded skin.
    QImage m_bmpMain;
    std::array<CSkinImageList, PLAYER_ZONE_COUNT> m_strips;
    bool m_bMini = false;
    std::u16string m_strSkinsFolder, m_strSkinUnpackFolder, m_strListFolder;
    std::u16string m_strSkinError;

    // The composed layout.
    QImage m_backImage;
    QPixmap m_back;
    QRegion m_region;
    ZoneTable m_zones{};
    QRect m_rcPlaylist;
    std::array<int, PLAYER_ZONE_COUNT> m_zoneEnabled{};

    int m_nHover = -1, m_nPrevHover = -1, m_nPressed = -1;
    int m_nVolumeState = 0, m_nPositionState = 0;
    QRect m_rcVolumeThumb, m_rcPositionThumb;
    int m_bPositionDragging = 0;
    int m_bResizing = 0;
    QPoint m_ptResizeStart;
    QRect m_rcResizeStart;
    int m_bPlaylistMenuOpen = 0;
    int m_nMenuZone = -1;
    QMenu* m_pOpenMenu = nullptr;
    // The volume before the last mute of this run (0 until then).
    int m_nMuteVolume = 0;
    std::vector<std::u16string> m_arSkins;
    std::map<int, std::u16string> m_mapPresetMenu;
    std::u16string m_strPresetsFolder, m_strShippedPresetsFolder;
    std::vector<std::pair<int, UINT>> m_accelPlayer;
    HWND m_hMsgWnd = nullptr;
    int m_bBlinkHidden = 0;
    int m_nTextWidth[3] = {0, 0, 0};
    int m_bSilenceDrawn = 0;
    int m_nMeterRepaints = 0;
    bool m_bDestroying = false;
    CWndSnapper m_snapper;
    ISnapWindow* m_pLibrarySnap = nullptr;
    std::unique_ptr<ISnapWindow> m_librarySnap;
};
