#include "thub_factory.h"

#include "app_services.h"
#include "device_client.h"
#include "device_link_ui_host.h"
#include "main_frame.h"
#include "thub_app.h"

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
        if (m_app.m_pMainWnd) m_app.m_pMainWnd->RefreshDevicePlaylists();
    }
    bool IsClosing() override { return m_app.m_option.m_bClosing != 0; }
    void ArmUpdateCheckTimer() override {
        if (m_app.m_pMainWnd) m_app.m_pMainWnd->ArmUpdateCheckTimer();
    }
    void OnPortableConnection(int connected, int needs) override {
        if (m_app.m_pMainWnd) m_app.m_pMainWnd->OnPortableConnection(connected, needs);
    }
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

  private:
    CTHubApp& m_app;
};

// The device client with its host, which lives exactly as long as the client.
class THubDeviceClient : public CDeviceClient {
  public:
    explicit THubDeviceClient(CTHubApp& app) : CDeviceClient(app.m_option), m_host(app) {
        SetHost(&m_host);
    }
    ~THubDeviceClient() override { SetHost(nullptr); }

  private:
    THubDeviceLinkHost m_host;
};

}  // namespace

std::unique_ptr<IDeviceLink> THubShellFactory::CreateDeviceLink() {
    auto client = std::make_unique<THubDeviceClient>(m_app);
    client->trace = [](std::u16string_view line) { ShellTrace(line); };
    return client;
}
