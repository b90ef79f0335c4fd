// tHub's own factory of the shell's seams: the device link is the real device client, the engine
// the real playback engine, the player and the library the skinned windows, and the preferences
// sheet and the credits dialog the library's.
#pragma once

#include "seams.h"

class CTHubApp;

class THubShellFactory : public IShellFactory {
  public:
    explicit THubShellFactory(CTHubApp& app);
    ~THubShellFactory() override;
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override;
    std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() override;
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override;
    // The skinned library window.
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override;
    // The preferences sheet of the library's dialogs, over the application's options and the
    // engine's CD database client.
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT startPage) override;
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND owner) override;

  private:
    CTHubApp& m_app;
    std::unique_ptr<class IEngineHost> m_engineHost;
};
