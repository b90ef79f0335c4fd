// Stand-ins for the library window and the dialogs until their own subsystems replace them (the
// device link, the playback engine and the player window are the program's own).
#pragma once

#include "../seams.h"

class CTHubApp;

class InterimShellFactory : public IShellFactory {
  public:
    explicit InterimShellFactory(CTHubApp&) {}
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override;
    // The program's own factory makes the engine.
    std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() override { return nullptr; }
    // The program's own factory makes the player window.
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override { return nullptr; }
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override;
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT startPage) override;
    // The program's own factory makes the credits dialog.
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND) override { return nullptr; }
};
