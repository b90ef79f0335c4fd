// Stand-ins for the device link, the playback engine and the two skinned windows until their own
// subsystems replace them. The device link starts the application control and the library
// database for real; the engine is silent; the player window lists what it is given.
#pragma once

#include "../seams.h"

class CTHubApp;

class InterimShellFactory : public IShellFactory {
  public:
    explicit InterimShellFactory(CTHubApp& app) : m_app(app) {}
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override;
    std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() override;
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override;
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override;
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT startPage) override;
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND owner) override;

  private:
    CTHubApp& m_app;
};
