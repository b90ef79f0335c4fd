// A device link that answers only what the song model asks of it: whether a transfer runs and
// the player's root. Everything else answers "none".
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "seams.h"

namespace devicelinktest {

// Implements IDeviceLink on two public fields that a test sets directly: running is handed back by
// IsTransferRunning, and root drives both GetDeviceRoot and IsAnyConnected. No call changes either
// field, so the answers stay as the test left them. The remaining methods do nothing or return a
// fixed value, except GetMusicDB, which ends the process.
class StubLink : public IDeviceLink {
  public:
    int running = 0;
    // Empty means no player: setting u"E:\\" makes IsAnyConnected return 1, and clearing it brings
    // back 0.
    std::u16string root;

    HRESULT CreateControl() override { return E_NOTIMPL; }
    void DestroyControl() override {}
    BOOL OpenMusicDB() override { return FALSE; }
    void CloseMusicDB() override {}
    void NotifyUILoaded() override {}
    void SetLibraryWnd(ILibraryWindow*) override {}
    int IsAnyConnected() override { return root.empty() ? 0 : 1; }
    int IsTransferRunning() override { return running; }
    std::u16string GetDeviceRoot() override { return root; }
    void TransferCancel() override {}
    void StopCrawlsAndTransfer() override {}
    void AnnounceCDsOnce() override {}
    DWORD GetDiskFreeSpace() override { return 0; }
    DWORD GetDiskTotalSpace() override { return 0; }
    IUnknown* GetControlObject() override { return nullptr; }
    ISongManager* GetSongManager() override { return nullptr; }
    // The output strings are left as the caller passed them.
    int GetFirmwareVersion(std::u16string&, std::u16string&, std::u16string&,
                           std::u16string&) override {
        return 0;
    }
    // A reference has no null to return, so an unexpected call aborts at once.
    CMusicDB& GetMusicDB() override { std::abort(); }  // the model never asks for it
    int GetDeviceGUID(std::u16string&) override { return 0; }
    int SaveDeviceGUID(const std::u16string&) override { return 0; }
    // Returns 0 without writing the DWORD reference, so callers must initialise it.
    int GetMusicFreeSpace(DWORD, DWORD, DWORD&) override { return 0; }
    std::u16string GetPlaylistsSongIDs(const std::vector<std::uint32_t>&) override { return {}; }
    int SyncDevicePlaylists(int) override { return 0; }
    void RunCleanupAll() override {}
    void RunCleanupPlaylists(const std::vector<std::uint32_t>&) override {}
    HRESULT transPortableFromPC(const std::u16string&, int, int, int, int) override {
        return E_NOTIMPL;
    }
};

}  // namespace devicelinktest
