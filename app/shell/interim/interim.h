// Stand-ins for the two skinned windows and the dialogs until their own subsystems replace them
// (the device link and the playback engine are the program's own). The player window lists what
// it is given.
#pragma once

#include "../seams.h"

class CTHubApp;

class InterimShellFactory : public IShellFactory {
  public:
    explicit InterimShellFactory(CTHubApp& app) : m_app(app) {}
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override;
    // The program's own factory makes the engine.
    std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() override { return nullptr; }
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override;
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override;
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT startPage) override;
    // The program's own factory makes the credits dialog.
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND) override { return nullptr; }

  private:
    CTHubApp& m_app;
};
