// tHub's own factory of the shell's seams: the device link is the real device client; every
// other seam still comes from the interim stand-ins until its subsystem arrives.
#pragma once

#include "interim/interim.h"
#include "seams.h"

class CTHubApp;

class THubShellFactory : public IShellFactory {
  public:
    explicit THubShellFactory(CTHubApp& app) : m_app(app), m_interim(app) {}
    std::unique_ptr<IDeviceLink> CreateDeviceLink() override;
    std::unique_ptr<IPlaybackEngine> CreatePlaybackEngine() override {
        return m_interim.CreatePlaybackEngine();
    }
    std::unique_ptr<IPlayerWindow> CreatePlayerWindow() override {
        return m_interim.CreatePlayerWindow();
    }
    std::unique_ptr<ILibraryWindow> CreateLibraryWindow() override {
        return m_interim.CreateLibraryWindow();
    }
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT startPage) override {
        return m_interim.CreatePreferenceSheet(caption, owner, startPage);
    }
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND owner) override {
        return m_interim.CreateCreditDialog(owner);
    }

  private:
    CTHubApp& m_app;
    InterimShellFactory m_interim;
};
