// Stand-ins for the playback engine, the two skinned windows and the dialogs until their own
// subsystems replace them (the device link is the program's own). The engine is silent; the
// player window lists what it is given.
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
