/*
 * Joins the application object to the parts it uses only through interfaces. Two private adapters
 * answer callbacks, one for the playback engine and one for the device client, by looking up the
 * application's windows, options and device client at the moment of each call, so a part that does
 * not exist yet or is already gone gives a dropped request or a null, -1 or E_POINTER answer. The
 * factory owns the engine's adapter, while the device client carries its own. Both keep a plain
 * reference to the application, which must therefore outlive them.
 */
#include "thub_factory.h"

#include "app_services.h"
#include "audio_engine.h"
#include "credit_dlg.h"
#include "desk/desk_api.h"
#include "device_client.h"
#include "device_link_ui_host.h"
#include "main_frame.h"
#include "media_library_wnd.h"
#include "player_wnd.h"
#include "preference_sheet.h"
#include "registry_access.h"
#include "shell_host.h"
#include "song_manager.h"
#include "thub_app.h"
#include "utils.h"
#include "win/audio_qt.h"
#include "win/comutil.h"
#include "win/window.h"

namespace {

// What the engine asks of the running program.
class THubEngineHost final : public IEngineHost {
  public:
    explicit THubEngineHost(CTHubApp& app) : m_app(app) {}
    OPTION_INFO& Options() override { return m_app.m_option; }
    // The player window's playlist control holds the rows the engine plays.
    IEnginePlaylist* Playlist() override { return m_app.GetPlaylistCtrl(); }
    int MessageBox(UINT id, UINT style) override { return AppMessageBox(id, style); }
    int MessageText(const std::u16string& text, UINT style) override {
        return AppMessageBox(text, style);
    }
    std::u16string String(UINT id) override { return LoadResString(id); }
    // Begin and end go to whichever shell host is installed at that moment; with none installed
    // the request is dropped.
    void SetWaitCursor(bool wait) override {
        if (IShellHost* host = GetShellHost())
            wait ? host->BeginWaitCursor() : host->EndWaitCursor();
    }
    // Posts instead of sending, so the caller goes on without waiting for the player window to
    // handle the message. Without a player, or before its window has a handle, the message is
    // dropped.
    void PostToPlayer(UINT msg, WPARAM wParam, LPARAM lParam) override {
        IPlayerWindow* player = m_app.GetPlayerWnd();
        if (HWND window = player ? player->GetSafeHwnd() : nullptr)
            PostMessageW(window, msg, wParam, lParam);
    }
    void ShowPosition(std::int64_t seconds) override {
        if (IPlayerWindow* player = m_app.GetPlayerWnd()) player->ShowElapsed(seconds);
    }
    void RefreshPlayer() override {
        if (IPlayerWindow* player = m_app.GetPlayerWnd()) player->InvalidateStateArea();
    }
    void RedrawSongRows(CSongItem* song) override {
        if (ILibraryWindow* library = m_app.GetMediaLibraryWnd()) library->RedrawSongRows(song);
    }
    // Looks up with find, not operator[], so asking about an unknown drive adds no entry to the
    // map. Such a drive gives -1.
    int DriveSourceType(char16_t letter) override {
        auto it = m_app.m_mapDriveSourceType.find(letter);
        return it == m_app.m_mapDriveSourceType.end() ? -1 : it->second;
    }
    // The database belongs to the device client, so the pointer must not be kept beyond the
    // client's life; it is null while there is no client.
    CMusicDB* MusicDB() override {
        return m_app.m_deviceClient ? &m_app.m_deviceClient->GetMusicDB() : nullptr;
    }
    // Gives 1 only for a result of exactly 100; 99 would give 0. The loaded test comes first, so
    // no lookup is made in a database that is not loaded.
    int LyricsFlag(const std::u16string& path) override {
        return shellhost::LyricsDBLoaded() && shellhost::IsLyrics(path) == 100 ? 1 : 0;
    }
    int GenrePresetIndex(const std::u16string& genre) override {
        return CTHubApp::GetGenrePresetIndex(genre);
    }
    std::u16string TagValue(const char16_t* list, const std::u16string& key) override {
        return CTHubApp::GetTagValue(list, key);
    }
    HRESULT CDArrived(char16_t letter) override {
        return callControl(letter, [](IPCAppCtrl6_CE001& c, VARIANT v) { return c.cdArrived(v); });
    }
    HRESULT CDRemoved(char16_t letter) override {
        return callControl(letter, [](IPCAppCtrl6_CE001& c, VARIANT v) { return c.cdRemoved(v); });
    }
    void RemoveDriveSongs(char16_t letter) override {
        if (!m_app.m_deviceClient) return;
        if (ISongManager* songs = m_app.m_deviceClient->GetSongManager())
            songs->RemoveDriveSongs(letter);
    }
    void Trace(const std::string& line) override { ShellTrace(line); }
    HWND OwnerWindow() override {
        return m_app.m_pMainWnd ? m_app.m_pMainWnd->GetOwnerWnd() : nullptr;
    }
    std::u16string SettingText(const std::u16string& name) override {
        return GetProductRegString(name);
    }
    // The lambda is handed over as the way to open the server output; openOutputFromEnvironment is
    // what decides on the output, and error is passed through to it.
    std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) override {
        return talmo::audio::openOutputFromEnvironment(
            [](int& e) { return talmo::audio::openServerOutput(e); }, error);
    }

  private:
    // Shared path of CDArrived and CDRemoved. E_POINTER means there is no device client or no
    // control. A ComError, from GetAppCtrl as well as from the call itself, is turned into its
    // HRESULT, so it does not unwind into the engine; exceptions of other types still pass
    // through.
    template <class Call>
    HRESULT callControl(char16_t letter, Call call) {
        if (!m_app.m_deviceClient) return E_POINTER;
        try {
            talmo::com::ComPtr<IPCAppCtrl6_CE001> ctrl = m_app.m_deviceClient->GetAppCtrl();
            if (!ctrl) return E_POINTER;
            // The count comes first in this constructor: letter u'D' becomes the one-character
            // string "D", which the control receives as a variant.
            talmo::com::Variant text(std::u16string(1, letter));
            return call(*ctrl, text);
        } catch (const talmo::com::ComError& e) {
            return e.error();
        }
    }
    CTHubApp& m_app;
};

}  // namespace

THubShellFactory::THubShellFactory(CTHubApp& app)
    : m_app(app), m_engineHost(std::make_unique<THubEngineHost>(app)) {}
// Defined here, where IEngineHost is a complete type, because destroying the unique_ptr needs that
// and the header's member only names the class.
THubShellFactory::~THubShellFactory() = default;

namespace {

// The device link's view of tHub: the application's status text, the frame's main windows and
// owner window, and the library window's player nodes and transfer bar.
class THubDeviceLinkHost : public CDeviceLinkUiHost {
  public:
    explicit THubDeviceLinkHost(CTHubApp& app) : m_app(app) {}
    void SetStatusText(const std::u16string& text) override { m_app.SetStatusText(text); }
    void EnableMainWindows(int flags, BOOL enable) override {
        if (m_app.m_pMainWnd) m_app.m_pMainWnd->EnableMainWindows(flags, enable);
    }
    HWND GetOwnerWnd() override {
        return m_app.m_pMainWnd ? m_app.m_pMainWnd->GetOwnerWnd() : nullptr;
    }
    void RefreshDevicePlaylists() override {
        if (CMainFrame* frame = m_app.Frame()) frame->RefreshDevicePlaylists();
    }
    bool IsClosing() override { return m_app.m_option.m_bClosing != 0; }
    void ArmUpdateCheckTimer() override {
        if (CMainFrame* frame = m_app.Frame()) frame->ArmUpdateCheckTimer();
    }
    void OnPortableConnection(int connected, int needs) override {
        if (CMainFrame* frame = m_app.Frame()) frame->OnPortableConnection(connected, needs);
    }
    // Posted to the main window, so the sync starts from the message loop after the device link's
    // callback has returned, not inside it.
    void StartSync() override {
        if (m_app.m_pMainWnd)
            PostMessageW(m_app.m_pMainWnd->GetSafeHwnd(), UWM_MAIN_START_SYNC, 0, 0);
    }
    void RefreshCurrentView() override {
        if (ILibraryWindow* library = m_app.GetMediaLibraryWnd()) library->RefreshCurrentView();
    }
    void ShowTransferBar() override {
        if (ILibraryWindow* library = m_app.GetMediaLibraryWnd()) library->RedrawTransferBar();
    }
    // A borrowed pointer: the application keeps ownership, and it is null while no engine exists.
    IPlaybackEngine* PlaybackEngine() override { return m_app.m_audioEngine.get(); }

  private:
    CTHubApp& m_app;
};

// The device client with its host, which lives exactly as long as the client.
class THubDeviceClient : public CDeviceClient {
  public:
    // The base class is constructed before m_host, so the host cannot be passed to its constructor
    // and is set in the body, once both exist.
    explicit THubDeviceClient(CTHubApp& app) : CDeviceClient(app.m_option), m_host(app) {
        SetHost(&m_host);
    }
    // Members are destroyed before the base class destructor runs. Clearing the host here keeps
    // that destructor from reaching an m_host that is already gone.
    ~THubDeviceClient() override { SetHost(nullptr); }

  private:
    THubDeviceLinkHost m_host;
};

}  // namespace

std::unique_ptr<IDeviceLink> THubShellFactory::CreateDeviceLink() {
    auto client = std::make_unique<THubDeviceClient>(m_app);
    // Set after construction, so the trace callback is not yet in place while the constructors
    // run.
    client->trace = [](std::u16string_view line) { ShellTrace(line); };
    return client;
}

std::unique_ptr<IPlaybackEngine> THubShellFactory::CreatePlaybackEngine() {
    // The engine borrows the factory's single host; a second engine made here would share it.
    return std::make_unique<CAudioEngine>(*m_engineHost);
}

std::unique_ptr<IPlayerWindow> THubShellFactory::CreatePlayerWindow() {
    return std::make_unique<CPlayerWnd>(m_app, MakeEngineDisplay(m_app));
}

std::unique_ptr<ILibraryWindow> THubShellFactory::CreateLibraryWindow() {
    return std::make_unique<CMediaLibraryWnd>(m_app);
}

std::unique_ptr<IPreferenceSheet> THubShellFactory::CreatePreferenceSheet(
    const std::u16string& caption, HWND owner, UINT startPage) {
    // The lambda captures the application through this local reference instead of this, so the
    // sheet does not depend on the factory staying alive. The CD database client is looked up on
    // each call, and is null while there is no engine.
    CTHubApp& app = m_app;
    return std::make_unique<CPreferenceSheet>(
        caption, owner, startPage, app.m_option, [&app]() -> CCddbClient* {
            return app.m_audioEngine ? app.m_audioEngine->GetCddbClient() : nullptr;
        });
}

std::unique_ptr<ICreditDialog> THubShellFactory::CreateCreditDialog(HWND owner) {
    return std::make_unique<CCreditDlg>(owner);
}
