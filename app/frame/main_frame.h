// The hidden owner frame "TalmoHubHideWnd": owns the player and library windows, receives the
// messages of other programs and of the device layer, and runs the rest of the start-up when it
// is created and the shut-down when it is closed. It is a window of the thread layer on the GUI
// thread (exported so other programs find it), pumped by the Qt event loop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library_messages.h"
#include "seams.h"
#include "splash.h"
#include "win/base.h"
#include "win/comutil.h"
#include "win/window.h"

struct IThemeKitObject;
class CTHubApp;
class CDesktopFileTypes;
class QObject;
struct CSongItem;

// Messages other programs post to the frame, and the frame's own.
constexpr UINT UWM_MAIN_SHOW = 0x0400 + 20000;
constexpr UINT UWM_MAIN_CLOSE = 0x0400 + 20001;
constexpr UINT UWM_MAIN_EXIT = 0x0400 + 20002;
constexpr UINT UWM_MAIN_SET_CLOSE_ALLOWED = 0x0400 + 10009;
// Requests posted to the tray agent's "TalmoAgentWnd".
constexpr UINT UWM_AGENT_CHECK_PROGRAM_UPDATE = 0x0400 + 4000;
constexpr UINT UWM_AGENT_CHECK_FIRMWARE_UPDATE = 0x0400 + 4002;
constexpr UINT UWM_AGENT_CHECK_BOOTLOADER_UPDATE = 0x0400 + 4004;
constexpr UINT UWM_AGENT_RESTORE_DEVICE_FILES = 0x0400 + 4005;
// The hand-off record's data code.
constexpr ULONG_PTR COPYDATA_OPEN_COMMAND_LINE = 0x5220;
// lParam of an update check the user asked for (the timer's automatic one is 1).
constexpr LPARAM AGENT_CHECK_BY_USER = 0x10001;

constexpr UINT_PTR TIMER_PLAY_PENDING = 103;
constexpr UINT_PTR TIMER_AGENT_PROGRAM_UPDATE = 1050;
constexpr UINT_PTR TIMER_AGENT_FIRMWARE_UPDATE = 1051;
// A disc arrival or removal is handled this long after it was reported (the drive needs the
// time to settle), in the order of the reports, without holding up the user interface.
constexpr UINT_PTR TIMER_MEDIA_EVENT = 1060;
constexpr UINT kMediaEventDelayMs = 1000;
// Frame commands (WM_COMMAND) the accelerator table can name.
constexpr UINT ID_APP_ABOUT = 0xE140;
constexpr UINT ID_APP_PREFERENCES = 0xE141;
// "open": the player's add-files command.
constexpr UINT ID_APP_OPEN = 0xE142;
// lParam of the firmware check after the player's version was read.
constexpr LPARAM AGENT_CHECK_AFTER_VERSION = 0x10000;

class CMainFrame : public IMainFrame {
  public:
    explicit CMainFrame(CTHubApp& app);
    ~CMainFrame() override;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // TRUE when the frame exists and start-up completed.
    BOOL Create();
    HWND GetSafeHwnd() const override { return m_hWnd; }
    IPlayerWindow* PlayerWindow() override { return m_pPlayerWnd.get(); }
    ILibraryWindow* LibraryWindow() override { return m_pMediaLibraryWnd.get(); }

    void EnableMainWindows(int flags, BOOL enable) override;
    // The window that owns message boxes and dialogs; null for the frame itself.
    ISkinnedWindow* GetOwnerWindow();
    // The handle handed to the agent as the owner of its dialogs (the frame's).
    HWND GetOwnerWnd() override { return m_hWnd; }

    // Frame operations other windows call.
    void ArmUpdateCheckTimer();
    void BuildDriveSourceTypeMap();
    void OpenFile(const std::u16string& path);
    void InsertCDSongs(const std::u16string& driveText, BOOL play);
    // The agent's window, starting the agent when it is not running; `wait` waits (bounded) for
    // a started agent's window, else only the start is made.
    HWND FindOrStartAgent(bool wait = true);
    void BringToFront();
    // `loadedFolder` (when given) receives the folder actually expanded: the "Default" skin's
    // when the package asked for is missing. A refused package is told in a message, or put in
    // `failure` when that is given.
    BOOL LoadSkinPackage(const std::u16string& package, const std::u16string& folder,
                         const std::u16string& selectName, std::u16string* loadedFolder = nullptr,
                         std::u16string* failure = nullptr) override;
    // FALSE when the player refused the skin: neither window changed its skin then.
    BOOL ApplySkin(const std::u16string& name, BOOL miniMode);
    // The skin of the settings was refused at start (`why`): the Default skin takes its place,
    // and the user is told which skin and why. FALSE when not even the Default skin unpacks.
    BOOL FallBackToDefaultSkin(const std::u16string& why);
    void DeleteSkinFolder(const std::u16string& folder) override;
    // Switches both windows to another skin (the windows' skin menus). A name that could reach
    // outside the Skins folder is refused with nothing unpacked or deleted.
    void ChangeSkin(const std::u16string& name) override;
    // Menu commands of the windows.
    void RequestAgentUpdateCheck() override;
    // Flips `staytop` and keeps `window` above other windows accordingly.
    // Flips "stay on top" for the player and the library window together.
    void ToggleStayOnTop() override;
    // The device link's report of the player's connect (1) and disconnect (0); bit 0 of
    // `deviceFileNeeds`: the firmware image is missing, bit 1: the font is missing.
    void OnPortableConnection(int connected, int deviceFileNeeds);
    void RefreshDevicePlaylists();
    // Reads the player's version values into the registry and asks the agent for a firmware check.
    void UpdateDeviceVersionInfo() override;
    // The preferences sheet opened at `startPage`; OK stores the values and the file associations.
    void ShowPreferences(UINT startPage) override;
    void ShowCreditDialog() override;
    // A key pressed in any window of the program: TRUE when the active skinned window's own
    // tables or accelerator table 128 name it (a table 128 command is then posted to the frame).
    // `keyCombination` is Qt's combined key and modifiers.
    BOOL PreTranslateKey(int keyCombination);
    void OnCommand(UINT id);

    // ---- Automatic synchronisation with the player (handler of UWM_MAIN_START_SYNC), and the
    // lyrics plug-in's menu entries and commands.
    LRESULT OnStartSync(WPARAM wParam, LPARAM lParam);
    // 1 when a transfer was started.
    int SyncWithDevice() override;
    // The windows' synchronise command: 1 when the progress dialog ran, 0 without a player.
    int StartSync() override;
    // Rebuilds m_mapPlugins (36000 + entry identifier to the entry).
    void LoadPlugins() override;
    // Runs command 1, 2 or 3 of the entry's plug-in for the songs (the owner's dialogs).
    void RunLyricPlugin(const PLUGIN_INFO& entry, int command, HWND ownerWindow,
                        const std::vector<CSongItem*>& songs) override;
    std::map<UINT, PLUGIN_INFO>& Plugins() override { return m_mapPlugins; }
    std::map<UINT, PLUGIN_INFO> m_mapPlugins;
    // The lyrics plug-in's file (the program folder's "Plugins\tHubVerses.dll").
    std::u16string m_strLyricPluginPath;
    bool m_bSyncRunning = false;

    // Arms (or re-arms) a frame timer; when `m_timerHook` is set it gets the request instead
    // (tests run the frame's timers on a clock of their own).
    void ArmTimer(UINT_PTR id, UINT milliseconds) override;
    std::function<void(UINT_PTR id, UINT milliseconds)> m_timerHook;

    // Message handlers.
    int OnCreate();
    void OnClose();
    void OnDestroy();
    void OnTimer(UINT_PTR id);
    BOOL OnCopyData(const COPYDATASTRUCT* record);
    LRESULT OnShowMain();
    LRESULT OnAgentClose();
    [[noreturn]] LRESULT OnAgentExit();
    LRESULT OnSetCloseAllowed(WPARAM enabled);
    LRESULT OnChildClose(WPARAM wParam, LPARAM lParam);
    LRESULT OnHookMouseMove();
    // Volumes and discs coming and going; always 0.
    LRESULT OnDeviceChange(WPARAM event, LPARAM header);

    // State the tests and the windows read.
    bool AcceptsFiles() const { return m_bAcceptFiles; }
    bool CloseItemEnabled() const { return m_bCloseItemEnabled; }
    int DisableCount() const { return m_nDisableCount; }
    // Waits, at most `limit`, until the desktop has every file type chosen so far; whether it
    // has.
    bool WaitForDesktopFileTypes(std::chrono::milliseconds limit);

    std::unique_ptr<IPlayerWindow> m_pPlayerWnd;
    std::unique_ptr<ILibraryWindow> m_pMediaLibraryWnd;
    std::unique_ptr<CSplashWndThread> m_pSplashThread;
    talmo::com::ComPtr<IThemeKitObject> m_pSkinObject;
    std::string m_accelerators;  // accelerator table 128 of the bundle
    bool m_hAccel = false;
    // The table as keys and the commands they give.
    struct Accelerator {
        int key;
        UINT command;
    };
    std::vector<Accelerator> m_accelTable;
    int m_nDisableCount = 0;
    int m_nPendingPlayIndex = -1;
    BOOL m_bLyricsDBLoaded = FALSE;

  private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // This installation (the folder that holds bin/tHub) as one word of a shell command, for the
    // set-up commands the messages name.
    static std::u16string InstallationWord();
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
    void CloseSplash();
    // Traces a start-up or shut-down step and lets the splash paint.
    void Step(const char* phase, int n, const char* what);
    // False (and, for a request the user made, a message) when the agent is not there.
    bool PostToAgent(UINT msg, LPARAM lParam);
    // While a started agent's window is waited for.
    bool m_bAgentStarting = false;
    // The disc events waiting for their delay, oldest first.
    struct MediaEvent {
        WPARAM event;
        char16_t letter;
        std::chrono::steady_clock::time_point due;
    };
    void OnMediaEventTimer();
    void ArmMediaEventTimer();
    void DiscArrived(char16_t letter);
    void DiscRemoved(char16_t letter);
    void LoadAccelerators();
    std::unique_ptr<QObject> m_acceleratorFilter;
    std::deque<MediaEvent> m_mediaEvents;
    // The thread that gives the desktop the file types chosen in Preferences (made at the first
    // choice; it ends with the frame).
    std::shared_ptr<CDesktopFileTypes> m_desktopFileTypes;

    CTHubApp& m_app;
    HWND m_hWnd = nullptr;
    bool m_bAcceptFiles = true;
    bool m_bCloseItemEnabled = true;
    bool m_bCreated = false;
    // The engine's start-up failure (its message's string), told once the windows are made.
    UINT m_nNoSoundMessage = 0;
};
