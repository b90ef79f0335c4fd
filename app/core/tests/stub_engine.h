// A playback engine for the tests that need one to be there: it starts, has no CD drive, plays
// nothing and rips nothing. Tests override what they look at.
#pragma once

#include <string>
#include <vector>

#include "seams.h"

namespace shelltest {

class StubEngine : public IPlaybackEngine {
  public:
    BOOL Init(IPlayerWindow*) override { return TRUE; }
    int GetErrorCode() override { return 0; }
    void Release() override {}
    int PlayIndex(int) override { return -1; }
    int GetRipDrive() override { return -1; }
    int GetVolume() override { return 0; }
    void SetVolume(int) override {}
    int GetCDDriveIndex(char16_t) override { return -1; }
    void GetCDTrackList(int, std::vector<int>&, std::vector<int>&) override {}
    CCDDriveInfo* GetCDDrive(int) override { return nullptr; }
    BOOL IsAudioCDPresent(char16_t) override { return FALSE; }
    void StartCDDBSearch(const std::u16string&) override {}
    void AnnounceInsertedCDs() override {}
};

}  // namespace shelltest
