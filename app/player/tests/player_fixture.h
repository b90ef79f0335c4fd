// What the player window's tests share: a playlist host whose files all read as one song, and the
// player made over the fixture skin.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "controls_support.h"
#include "player_layout.h"
#include "player_wnd.h"
#include "app_state.h"

namespace playertest {

// Every file reads as a song of 1:01; whether the files are there is the test's choice.
class SongFiles : public IPlaylistHost {
  public:
    explicit SongFiles(BOOL filesExist) : m_filesExist(filesExist) {}
    BOOL GetFileTypeTimeTag(const std::u16string&, SONG_FILE_INFO& info) override {
        info.title = u"Song";
        info.length = 61;
        return TRUE;
    }
    char16_t GetCDDriveLetter(int) override { return 0; }
    BOOL GetCDTrackInfo(int, int, SONG_FILE_INFO&) override { return FALSE; }
    int DriveSourceType(char16_t) override { return -1; }
    BOOL PathExists(const std::u16string&) override { return m_filesExist; }
    void PlayIndex(int) override {}
    void StopPlayback() override {}

  private:
    BOOL m_filesExist;
};

// A player at (10, 10) in every layout, its playlist's files from SongFiles and its lists in E:
// (the fixture skin's drive); not created yet.
inline std::unique_ptr<CPlayerWnd> MakePlayer(CAppState& app,
                                              std::unique_ptr<IPlayerDisplay> display,
                                              std::unique_ptr<ctltest::FakeTimers> timers,
                                              BOOL filesExist) {
    app.m_option.m_rcMain = {10, 10, 10, 10};
    app.m_option.m_rcMainEx = {10, 10, 10, 10};
    app.m_option.m_rcMini = {10, 10, 10, 10};
    auto player = std::make_unique<CPlayerWnd>(app, std::move(display), std::move(timers));
    player->playlistHost = std::make_unique<SongFiles>(filesExist);
    player->SetListFolder(u"E:");
    return player;
}

// Loads the fixture skin in `layout`, with the options saying that layout.
inline void LoadLayout(CAppState& app, CPlayerWnd& player, PlayerLayout layout) {
    app.m_option.m_bMiniShow = layout == PlayerLayout::Mini;
    app.m_option.m_bPlaylistShow = layout == PlayerLayout::Extended;
    ASSERT_TRUE(player.LoadSkin(u"skin", layout == PlayerLayout::Mini));
}

}  // namespace playertest
