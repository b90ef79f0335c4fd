// The player window towards the user and the program: presses, hover, sliders, resizing, the
// wheel, keys, drops, its menus, its command table and its private messages.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QToolTip>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <sstream>

#include "app_services.h"
#include "app_state.h"
#include "cddb_client.h"
#include "common/menu_resource.h"
#include "common/menu_widget.h"
#include "common/message_window.h"
#include "common/resources.h"
#include "equalizer_wnd.h"
#include "ini_file.h"
#include "library_messages.h"
#include "music_db.h"
#include "player_wnd.h"
#include "song_manager.h"
#include "utils.h"
#include "win/file.h"
#include "win/path.h"
#include "win/window.h"

namespace {

// Caps the names ListSkins gathers. A name's index is added to ID_PLAYER_FIRST_SKIN to make its
// menu command, and OnCommand stops at ID_PLAYER_LAST_SKIN, so a larger cap has to fit that range
// too.
constexpr int kMaxSkins = 1000;
constexpr char16_t kMessageClass[] = u"TalmoHubPlayerMsg";

// A RECT's right and bottom edges lie just outside it, so the plain difference is the size, with
// no 1 to add.
int rw(const RECT& r) {
    return r.right - r.left;
}
int rh(const RECT& r) {
    return r.bottom - r.top;
}
// QRect::right() is left + width - 1, one short of what a RECT holds, so the edges are worked out
// from the size: left 10 and width 100 give right 110, where right() would say 109.
RECT toRect(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// Lowers A to Z and leaves other characters as they are. It serves to compare skin names without
// regard to case; the argument is a copy, so the caller's text stays as it was.
std::u16string lowerCase(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// Zones that do not act as buttons: a press on one starts a drag of the whole window in
// mousePressEvent, and mouseMoveEvent gives them cursor kind 0 in place of 4.
bool isPassive(int zone) {
    return zone == ZONE_LOGO || zone == ZONE_VISUAL_RIGHT || zone == ZONE_TITLE ||
           zone == ZONE_ARTIST || zone == ZONE_TYPE;
}

}  // namespace

// Stands between the two unnamed namespaces, not in them, so that other source files can link to
// it.
std::vector<std::pair<int, UINT>> LoadPlayerKeys(UINT id) {
    return talmo::resources::LoadAcceleratorTable(id);
}

namespace {

using talmo::resources::MenuEntry;

// Searches depth first and returns the first command entry that matches; separators and the popups
// themselves are never returned. The pointer goes into the vector, so insert or erase entries
// before the look-up, not after: BuildContextMenu puts its skins in first for that reason.
MenuEntry* findEntry(std::vector<MenuEntry>& items, UINT command) {
    for (MenuEntry& e : items) {
        if (!e.popup && !e.separator && e.command == command) return &e;
        if (e.popup)
            if (MenuEntry* found = findEntry(e.items, command)) return found;
    }
    return nullptr;
}

// The position of the entry with that command among `items` (top level only).
std::ptrdiff_t findTop(const std::vector<MenuEntry>& items, UINT command) {
    // An index and not a pointer, because callers erase and insert at this place. Sub-menus are
    // left to the caller, as BuildContextMenu does by trying each popup in turn.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].popup && !items[i].separator && items[i].command == command)
            return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// The check mark, greying and popup fields keep their defaults; callers set what they need on the
// returned entry.
MenuEntry textItem(UINT command, const std::u16string& text) {
    MenuEntry e;
    e.command = command;
    e.text = text;
    return e;
}

// Sub-menu `position` of a bundle menu as entries; false without it.
bool subMenu(UINT id, std::size_t position, std::vector<MenuEntry>& items) {
    talmo::resources::Menu menu;
    if (!talmo::resources::loadMenu(id, menu)) return false;
    const MenuEntry* sub = menu.subMenu(position);
    if (!sub) return false;
    // A copy, because `menu` dies with this call and callers tick, grey and replace entries in
    // their own list. On the failing paths above, `items` is left untouched.
    items = sub->items;
    return true;
}

// The menu has a Qt parent and a unique_ptr. That works as long as the pointer is let go before
// the parent dies: a deleted QObject takes itself off its parent's list, so it is not deleted
// twice.
std::unique_ptr<QMenu> makeMenu(QWidget* parent, const std::vector<MenuEntry>& items) {
    auto menu = std::make_unique<QMenu>(parent);
    talmo::resources::FillMenu(*menu, items);
    return menu;
}

// The program around the player.
class ProgramPeers final : public IPlayerPeers {
  public:
    // Keeps just the reference, so the app state has to outlive this object. The calls look their
    // target up anew, so a missing frame, library, engine or device client is tolerated: actions
    // do nothing and queries give 0, -1, null or, for IsFrameEnabled, true.
    explicit ProgramPeers(CAppState& app) : m_app(app) {}
    void CloseProgram() override {
        // Posted, not sent: the call returns at once, and the click or command handler that asked
        // for the close can finish before the frame acts on it.
        if (IMainFrame* f = m_app.m_pMainWnd) PostMessageW(f->GetSafeHwnd(), WM_CLOSE, 0, 0);
    }
    // The dynamic_cast reaches the QWidget side of the object behind each interface; a null
    // window, or one that is no widget, is passed over.
    void MinimizeFrame() override {
        // The frame has no window of its own on screen: its windows go instead.
        for (ISkinnedWindow* w : {static_cast<ISkinnedWindow*>(m_app.GetPlayerWnd()),
                                  static_cast<ISkinnedWindow*>(m_app.GetMediaLibraryWnd())})
            if (auto* widget = dynamic_cast<QWidget*>(w)) widget->showMinimized();
    }
    void ToggleStayOnTop() override {
        if (IMainFrame* f = m_app.m_pMainWnd) f->ToggleStayOnTop();
    }
    void ShowPreferences() override {
        if (IMainFrame* f = m_app.m_pMainWnd) f->ShowPreferences(0);
    }
    void UpdateDeviceVersionInfo() override {
        if (IMainFrame* f = m_app.m_pMainWnd) f->UpdateDeviceVersionInfo();
    }
    void ShowStatus(const std::u16string& text) override { m_app.SetStatusText(text); }
    void ChangeSkin(const std::u16string& name) override {
        if (IMainFrame* f = m_app.m_pMainWnd) f->ChangeSkin(name);
    }
    // Without a frame or a frame handle the answer is true, so that dropEvent still takes files
    // then.
    bool IsFrameEnabled() override {
        IMainFrame* f = m_app.m_pMainWnd;
        return !f || !f->GetSafeHwnd() || IsWindowEnabled(f->GetSafeHwnd());
    }
    HWND OwnerWnd() override {
        return m_app.m_pMainWnd ? m_app.m_pMainWnd->GetOwnerWnd() : nullptr;
    }
    void EjectDevice() override {
        if (m_app.m_deviceClient) m_app.m_deviceClient->EjectDevice();
    }
    int IsAnyConnected() override {
        return m_app.m_deviceClient ? m_app.m_deviceClient->IsAnyConnected() : 0;
    }
    int IsTransferRunning() override {
        return m_app.m_deviceClient ? m_app.m_deviceClient->IsTransferRunning() : 0;
    }
    // A direct call in the shape of a WM_COMMAND, not a posted message: the library has handled
    // the command by the time this returns.
    void LibraryCommand(UINT id) override {
        if (ILibraryWindow* l = m_app.GetMediaLibraryWnd()) l->HandleMessage(WM_COMMAND, id, 0);
    }
    void RefreshIfCDShown(int drive) override {
        if (ILibraryWindow* l = m_app.GetMediaLibraryWnd()) l->RefreshIfCDShown(drive);
    }
    void UpdateCDDriveNode(int drive, int album) override {
        if (ILibraryWindow* l = m_app.GetMediaLibraryWnd()) l->UpdateCDDriveNode(drive, album);
    }
    void RefreshCurrentView() override {
        if (ILibraryWindow* l = m_app.GetMediaLibraryWnd()) l->RefreshCurrentView();
    }
    void RefreshCDTrackView(int drive) override {
        if (ILibraryWindow* l = m_app.GetMediaLibraryWnd()) l->RefreshCDTrackView(drive);
    }
    // OnCddbResult feeds this answer straight into GetCDDrive. Without an engine the two give -1
    // and then null, which its callers test for.
    int GetCDDriveIndex(char16_t letter) override {
        return m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDriveIndex(letter) : -1;
    }
    CCDDriveInfo* GetCDDrive(int drive) override {
        return m_app.m_audioEngine ? m_app.m_audioEngine->GetCDDrive(drive) : nullptr;
    }
    int IsCDReady(char16_t letter) override {
        return m_app.m_audioEngine ? m_app.m_audioEngine->IsCDReady(letter) : 0;
    }
    void ChooseMatch(CCDDriveInfo* record) override {
        if (CCddbClient* c = cddb()) c->ChooseMatch(record);
    }
    talmo::com::ComPtr<IIdentifyControl> CddbControl() override {
        CCddbClient* c = cddb();
        return c ? c->m_pControl : talmo::com::ComPtr<IIdentifyControl>();
    }
    ISongManager* Songs() override {
        return m_app.m_deviceClient ? m_app.m_deviceClient->GetSongManager() : nullptr;
    }
    // The database lives in the device client, so there is none without a client. OnCddbResult
    // gives up on a null database but goes on with a null song manager.
    CMusicDB* MusicDB() override {
        return m_app.m_deviceClient ? &m_app.m_deviceClient->GetMusicDB() : nullptr;
    }

  private:
    // Asked of the engine each time and not kept, so no pointer is left over if the engine goes.
    CCddbClient* cddb() {
        return m_app.m_audioEngine ? m_app.m_audioEngine->GetCddbClient() : nullptr;
    }
    CAppState& m_app;
};

// The text of a BSTR answer, empty on failure.
template <class F>
std::u16string bstrText(F&& call) {
    // `call` fills in a BSTR that this side then owns under the COM rules, hence the
    // SysFreeString. A null BSTR with a success code counts as an empty text. The copy ends at the
    // first zero character.
    BSTR text = nullptr;
    if (FAILED(call(&text)) || !text) return {};
    std::u16string s(reinterpret_cast<const char16_t*>(text));
    SysFreeString(text);
    return s;
}

}  // namespace

// ProgramPeers is hidden in the unnamed namespace, so this is how other files get one. `app` is
// held by reference and must outlive the result.
std::unique_ptr<IPlayerPeers> MakeProgramPlayerPeers(CAppState& app) {
    return std::make_unique<ProgramPeers>(app);
}

// ---- The message window --------------------------------------------------------------------

LRESULT CALLBACK CPlayerWnd::MessageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Finds the player that CreateMessageWindow passed as `this`. While there is none for the
    // handle, the message goes to DefWindowProcW.
    auto* self = talmo::common::WindowOwner<CPlayerWnd>(hwnd, msg, lParam);
    // Commands sent to this window (the library window's player commands) are the window's own.
    if (!self || (msg < WM_USER && msg != WM_COMMAND))
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    // From here DefWindowProcW is no longer asked: HandleMessage answers 0 for a message it does
    // not know.
    return self->HandleMessage(msg, wParam, lParam);
}

// The window is given a bare `this`, so it must not receive messages after the player is gone.
void CPlayerWnd::CreateMessageWindow() {
    // A second player finds the class registered.
    m_hMsgWnd = talmo::common::CreateMessageWindow(kMessageClass, &CPlayerWnd::MessageProc, this);
}

// Spreads the private messages over the player's own methods. Every branch answers 0, so a sender
// cannot tell from the result whether a message was known.
LRESULT CPlayerWnd::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case UWM_PLAYER_PLAY_INDEX:
            OnPlayIndex(static_cast<int>(wParam));
            return 0;
        case UWM_PLAYER_SKIP_NEXT:
            PlayNextSong();
            return 0;
        case UWM_PLAYER_SKIP_PREV:
            PlayPrevSong();
            return 0;
        case UWM_PLAYER_SET_SHUFFLE:
            // The sender gives the value itself and it is stored as it comes, while ToggleShuffle
            // flips the present one. The repeat message below works the same way.
            m_app.m_option.m_bRandom = static_cast<int>(wParam);
            InvalidateZone(ZONE_RANDOM);
            return 0;
        case UWM_PLAYER_SET_REPEAT:
            m_app.m_option.m_nRepeat = static_cast<int>(wParam);
            InvalidateZone(ZONE_REPEAT);
            return 0;
        case UWM_PLAYER_DOCK_CHANGED:
            OnDockChanged(static_cast<int>(wParam));
            return 0;
        case UWM_PLAYER_GENRE_PRESET:
            OnGenrePreset(static_cast<int>(wParam));
            return 0;
        case UWM_CDDB_RESULT:
            // wParam stays at full width as the result code; of lParam the low 16 bits are taken
            // as the drive letter.
            OnCddbResult(wParam, static_cast<char16_t>(lParam));
            return 0;
        case UWM_PLAYER_QUERY_3001:
            return 0;
        case WM_COMMAND:
            // The low word of a WM_COMMAND's wParam is the command; the high word tells a menu
            // from an accelerator and is cut off, so both arrive as the same id.
            OnCommand(static_cast<UINT>(wParam & 0xFFFF));
            return 0;
        default:
            return 0;
    }
}

// ---- Commands --------------------------------------------------------------------------------

void CPlayerWnd::OnCommand(UINT id) {
    OPTION_INFO& o = m_app.m_option;
    // Tests `playlistCommand` when it is called, not when it is made, so the copy that is posted
    // further down uses the handler that is set at that later moment.
    auto toPlaylist = [this](UINT command) {
        if (playlistCommand) playlistCommand(command);
    };
    // Menu choices, accelerator keys, several zone buttons and WM_COMMAND messages meet here. Ids
    // with a case of their own return from the switch; the rest are tried against the library,
    // skin and preset ranges after it, and an id in none of them is ignored.
    switch (id) {
        case ID_PLAYER_EQ:
            return ToggleEQWindow();
        case ID_PLAYER_LIBRARY:
            return ToggleMediaLibrary();
        case ID_PLAYER_VISUALIZATION:
            return ToggleVisualization();
        case ID_PLAYER_MINI:
            ToggleMiniMode();
            return;
        case ID_PLAYER_PREV:
            return PlayPrevSong();
        case ID_PLAYER_PLAY_PAUSE:
            return OnPlayPause();
        case ID_PLAYER_NEXT:
            return PlayNextSong();
        case ID_PLAYER_SHUFFLE:
            return ToggleShuffle();
        case ID_PLAYER_REPEAT:
            return ToggleRepeat();
        case ID_PLAYER_VOLUME_UP:
            return VolumeUp();
        case ID_PLAYER_VOLUME_DOWN:
            return VolumeDown();
        case ID_PLAYER_MUTE:
            return ToggleMute();
        case ID_PLAYER_SEEK_FORWARD:
            // The end needs no check here, as SeekTo cuts the target to the length: at 235 of 240
            // seconds this asks for 245 and gets 240.
            if (m_display) SeekTo(m_display->Position() + 10);
            return;
        case ID_PLAYER_SEEK_BACK:
            // Near the start the step stops at the beginning: at 4 seconds, 4 - 10 = -6 becomes 0.
            if (m_display) SeekTo(std::max(0, m_display->Position() - 10));
            return;
        case ID_PLAYER_STAY_ON_TOP:
            // With the flag cleared, OnHookMouseMove no longer switches between the playlist
            // button menus while the call below runs. The next two commands do the same.
            m_bPlaylistMenuOpen = 0;
            if (peers) peers->ToggleStayOnTop();
            return;
        case ID_PLAYER_PREFERENCES:
            m_bPlaylistMenuOpen = 0;
            if (peers) peers->ShowPreferences();
            return;
        case ID_PLAYER_VERSION_CHECK:
            m_bPlaylistMenuOpen = 0;
            if (peers) peers->UpdateDeviceVersionInfo();
            return;
        case ID_PLAYER_EJECT:
            if (peers) peers->EjectDevice();
            return;
        case ID_PLAYER_EXIT:
            // The context menu greys this entry when the flag is not 1, but the command can also
            // come from a key or a message, so it is tested again here.
            if (o.m_bWindowsEnabled == 1 && peers) peers->CloseProgram();
            return;
        case ID_PLAYER_DEFAULT_SKIN:
            // The packaged default skin's file is "Default.skin".
            if (lowerCase(o.m_strSkinName) != u"default" && peers) peers->ChangeSkin(u"Default");
            return;
        case ID_PLAYER_ADD_FILES:
            return OnAddFiles();
        case ID_PLAYER_ADD_FOLDER:
            return OnAddFolder();
        case ID_PLAYER_SAVE_DEFAULT:
            if (m_pPlaylist) m_pPlaylist->SaveDefaultList();
            return;
        case ID_PLAYER_SAVE_PLAYLIST:
            return OnSavePlaylist();
        case ID_PLAYER_REMOVE_SELECTED:
            return toPlaylist(ID_PLAYLIST_REMOVE);
        case ID_PLAYER_CLEAR_PLAYLIST:
            return OnClearPlaylist();
        case ID_PLAYER_IDENTIFY_SELECTION:
            return toPlaylist(ID_PLAYLIST_IDENTIFY);
        // `this` is the context object, so Qt drops the queued call if the window is destroyed
        // first. The lambda holds copies of `toPlaylist` and `id`, since the locals are gone by
        // the time it runs.
        case ID_PLAYLIST_IDENTIFY_ALBUM:
        case ID_PLAYLIST_IDENTIFY_TRACKS:
            // Posted: the look-up starts after the menu that gave it has gone.
            QMetaObject::invokeMethod(
                this, [toPlaylist, id] { toPlaylist(id); }, Qt::QueuedConnection);
            return;
        case ID_PLAYLIST_ADD_FILES:
            return toPlaylist(id);
        case ID_PLAYER_LIBRARY_32796:
            if (peers) peers->LibraryCommand(id);
            return;
        default:
            break;
    }
    if (id >= ID_PLAYER_LIBRARY_FIRST && id <= ID_PLAYER_LIBRARY_LAST) {
        if (peers) peers->LibraryCommand(id);
    } else if (id >= ID_PLAYER_FIRST_SKIN && id <= ID_PLAYER_LAST_SKIN) {
        // Cannot wrap below zero, as the range test has already put `id` at or above the first
        // skin.
        const std::size_t index = id - ID_PLAYER_FIRST_SKIN;
        // m_arSkins is the list from the last BuildContextMenu. With three skins in it, first + 2
        // picks the third and first + 3 is ignored; before any context menu was built, every skin
        // id is ignored.
        if (index < m_arSkins.size() && !m_arSkins[index].empty() && peers)
            peers->ChangeSkin(m_arSkins[index]);
    } else if (id >= ID_PLAYER_FIRST_PRESET && id <= ID_PLAYER_LAST_PRESET) {
        OnPresetCommand(id);
    }
}

// This way in bypasses the menus, so it makes its own test that both the program's windows and
// this widget are enabled. The command then goes on to `playlistCommand`.
void CPlayerWnd::OnOpenCommand() {
    if (m_app.m_option.m_bWindowsEnabled != 1 || !isEnabled()) return;
    OnCommand(ID_PLAYLIST_ADD_FILES);
}

void CPlayerWnd::OnPlayPause() {
    if (!m_display) return;
    const int active = m_display->ChannelIsActive();
    // Channel states 1 and 2 lead to a pause and any other state to Play. ZoneToolTip makes the
    // same test to choose its text, so the two have to change together.
    if (active == 1 || active == 2) {
        m_display->Pause(1);
        // Starts the blinking of a paused player; the first hide comes after 400 ms.
        m_timers->Start(TIMER_BLINK_HIDE, 400);
    } else {
        m_display->Play();
        // Both blink timers and the flag are reset together. If playing resumed during a hidden
        // phase, stopping the timers alone would leave m_bBlinkHidden set.
        m_timers->Kill(TIMER_BLINK_SHOW);
        m_timers->Kill(TIMER_BLINK_HIDE);
        m_bBlinkHidden = 0;
    }
    InvalidateZone(ZONE_PLAY);
    InvalidateZone(ZONE_TIME);
}

void CPlayerWnd::PlayPrevSong() {
    if (m_display) m_display->PlayPrev();
}

void CPlayerWnd::PlayNextSong() {
    if (m_display) m_display->PlayNext();
}

// The display texts are refreshed even without a player object, so OnClearPlaylist can rely on
// that.
void CPlayerWnd::StopPlayback() {
    if (m_display) m_display->Stop(1);
    RefreshSongDisplay();
}

void CPlayerWnd::OnPlayIndex(int row) {
    // A negative row is a request to stop, not an error.
    if (row < 0) return StopPlayback();
    // Only -1 from PlayIndex counts as a row that cannot play; any other result ends the work
    // here.
    if (!m_display || m_display->PlayIndex(row) != -1) return;
    // The row that cannot play is passed at once: the engine tells why from the loop, and a
    // message shown by the paint pump below would otherwise hold the music until it is answered.
    PlayNextSong();
    PumpWaitingMessages(PM_QS_PAINT);
}

void CPlayerWnd::ToggleRepeat() {
    // Moves between 0 and 1, and brings any other stored value back to that pair: a 2 set by
    // UWM_PLAYER_SET_REPEAT gives 3 % 2 = 1.
    m_app.m_option.m_nRepeat = (m_app.m_option.m_nRepeat + 1) % 2;
    InvalidateZone(ZONE_REPEAT);
}

void CPlayerWnd::ToggleShuffle() {
    m_app.m_option.m_bRandom = (m_app.m_option.m_bRandom + 1) % 2;
    InvalidateZone(ZONE_RANDOM);
}

void CPlayerWnd::ToggleRemain() {
    // The time zone is repainted along with the button, as a click on either one runs this.
    m_app.m_option.m_bRemain = m_app.m_option.m_bRemain ? 0 : 1;
    InvalidateZone(ZONE_REMAIN);
    InvalidateZone(ZONE_TIME);
}

void CPlayerWnd::VolumeUp() {
    // SetVolume does the limiting: 98 + 5 = 103 ends as 100, and in VolumeDown 3 - 5 = -2 ends as
    // 0.
    if (m_display) SetVolume(m_display->Volume() + 5);
}

void CPlayerWnd::VolumeDown() {
    if (m_display) SetVolume(m_display->Volume() - 5);
}

void CPlayerWnd::ToggleMute() {
    OPTION_INFO& o = m_app.m_option;
    o.m_bMute = o.m_bMute ? 0 : 1;
    InvalidateZone(ZONE_MUTE);
    if (o.m_bMute == 1) {
        // Read before SetVolume(0) wipes it out. From volume 60, the first toggle stores 60 and
        // sets 0, and the second brings 60 back. The mute flag survives the SetVolume(0), since
        // that clears it for a volume above 0 only.
        m_nMuteVolume = m_display ? m_display->Volume() : 0;
        SetVolume(0);
    } else {
        // Nothing remembered yet in this run: the volume stays at 0.
        SetVolume(m_nMuteVolume);
    }
}

// Buttons, wheel, slider and mute all set the volume through here, so the 0 to 100 range is kept
// in one place.
void CPlayerWnd::SetVolume(int volume) {
    volume = std::clamp(volume, 0, 100);
    if (m_display) m_display->SetVolume(volume);
    InvalidateZone(ZONE_VOLUME);
    // Any audible volume lifts the mute. Moving the slider up while muted therefore clears the
    // flag, and the next ToggleMute mutes again and remembers the new volume.
    if (volume != 0) {
        m_app.m_option.m_bMute = 0;
        InvalidateZone(ZONE_MUTE);
    }
}

void CPlayerWnd::SeekTo(int seconds) {
    if (!m_display) return;
    const long long length = m_display->LengthSeconds();
    // A length of 0 gives nothing to seek in, so the request is dropped.
    if (length == 0) return;
    seconds = static_cast<int>(std::clamp<long long>(seconds, 0, length));
    m_display->SetPosition(seconds);
    // During a drag of the position slider only the shown position follows the pointer.
    // mouseReleaseEvent clears the flag before its last SeekFromPoint, and that call makes the
    // real seek.
    if (!m_bPositionDragging) {
        m_display->Seek(static_cast<unsigned>(seconds));
        InvalidateZone(ZONE_PLAY);
        m_timers->Kill(TIMER_BLINK_SHOW);
        m_timers->Kill(TIMER_BLINK_HIDE);
        m_bBlinkHidden = 0;
    }
    InvalidateZone(ZONE_POSITION);
}

void CPlayerWnd::SetVolumeFromPoint(QPoint at) {
    const QRect& z = m_zones[ZONE_VOLUME];
    // A zone without size is not in the present layout, and would bring a division by zero below.
    if (z.width() <= 0 || z.height() <= 0) return;
    // The longer side tells which way the slider runs. Lying: 40 pixels into a width of 80 is 40 *
    // 100 / 80 = 50. Upright it counts from the bottom: 10 pixels below the top of a height of 50
    // is 100 - 1000 / 50 = 80.
    int v = z.width() > z.height() ? std::max(0, at.x() - z.left()) * 100 / z.width()
                                   : 100 - std::max(0, at.y() - z.top()) * 100 / z.height();
    // The mouse is grabbed during a drag, so the pointer can be far outside the zone and the
    // result beyond either end.
    SetVolume(std::clamp(v, 0, 100));
}

void CPlayerWnd::SeekFromPoint(QPoint at) {
    const QRect& z = m_zones[ZONE_POSITION];
    if (!m_display || z.width() <= 0 || z.height() <= 0) return;
    const long long length = m_display->LengthSeconds();
    // Multiplied in long long, so that a long song times a pixel count does not overflow. With 240
    // seconds, 75 pixels into a width of 300 is 240 * 75 / 300 = 60. An upright position slider
    // counts from the top, unlike the volume.
    long long s = z.width() > z.height() ? length * std::max(0, at.x() - z.left()) / z.width()
                                         : length * std::max(0, at.y() - z.top()) / z.height();
    // Cut to the length before the value is narrowed to int; a pointer past the end of the slider
    // would give more.
    SeekTo(static_cast<int>(std::min(s, length)));
}

void CPlayerWnd::OnAddFiles() {
    if (m_pPlaylist) m_pPlaylist->OnAddFiles();
}

void CPlayerWnd::OnAddFolder() {
    if (m_pPlaylist) m_pPlaylist->OnAddFolder();
}

void CPlayerWnd::OnSavePlaylist() {
    if (m_pPlaylist) m_pPlaylist->SavePlaylistAs();
}

void CPlayerWnd::OnClearPlaylist() {
    if (!m_pPlaylist) return;
    // Updates are off until rows, playback and song index agree again, so no half-cleared list is
    // drawn. The song items are deleted while the rows are still there, and the rows go after
    // them.
    m_pPlaylist->setUpdatesEnabled(false);
    m_pPlaylist->Rows().DeleteAllSongItems();
    m_pPlaylist->RemoveAll();
    StopPlayback();
    m_app.m_option.m_nSongIndex = -1;
    m_pPlaylist->setUpdatesEnabled(true);
    m_pPlaylist->UpdateScrollBarsAndRedraw();
}

void CPlayerWnd::OnDropFiles(const std::vector<std::u16string>& paths) {
    // The paths are gathered in full before the first one is added: folders are opened up by
    // CollectMediaFiles, single files must pass IsSupportedFile, and what fails is skipped without
    // a message.
    std::vector<std::u16string> files;
    for (const std::u16string& path : paths) {
        if (path.empty()) continue;
        if (IsDirectory(path))
            CollectMediaFiles(path, files);
        else if (IsSupportedFile(path, TRUE))
            files.push_back(path);
    }
    for (const std::u16string& file : files) {
        AddFileToPlaylist(file);
        // Lets waiting paint messages through after each file, so that the window keeps drawing
        // during a long drop.
        PumpWaitingMessages(PM_QS_PAINT);
    }
}

void CPlayerWnd::OnGenrePreset(int presetClass) {
    if (genrePreset) genrePreset(presetClass);
}

void CPlayerWnd::OnPresetCommand(UINT id) {
    // The map's keys are the file positions BuildPresetMenu gave out: the command
    // ID_PLAYER_FIRST_PRESET + 3 looks up key 3.
    auto it = m_mapPresetMenu.find(static_cast<int>(id) - ID_PLAYER_FIRST_PRESET);
    const std::u16string path = it != m_mapPresetMenu.end() ? it->second : std::u16string();
    // The path was copied out first, because clearing the map ends the iterator. With the map
    // empty, a repeated preset command does nothing until a new menu has been built.
    m_mapPresetMenu.clear();
    if (!path.empty() && loadPreset) loadPreset(path);
}

// ---- The CD database result ------------------------------------------------------------------

void CPlayerWnd::OnCddbResult(WPARAM code, char16_t letter) {
    // Handles three result codes and ignores others. No match asks the user whether to choose one,
    // an error is marked on the drive, and a finished look-up runs on through the database, the
    // song items and the views.
    if (!peers) return;
    try {
        if (code == kCddbResultNoMatch) {
            if (CCDDriveInfo* record = peers->GetCDDrive(peers->GetCDDriveIndex(letter)))
                record->m_bLookupFailed = 0;
            if (AppMessageBox(610u, MB_YESNO | MB_ICONQUESTION, peers->OwnerWnd()) != IDYES) return;
            // Fetched again and not kept from above: the message box runs its own message loop,
            // and the drive's record could have changed or gone in that time.
            if (CCDDriveInfo* record = peers->GetCDDrive(peers->GetCDDriveIndex(letter)))
                peers->ChooseMatch(record);
            return;
        }
        if (code == kCddbResultError) {
            // The look-up's own trace is not where a user looks: one line says it failed, and
            // the disc's track view keeps saying so.
            peers->ShowStatus(LoadResString(703));
            const int drive = peers->GetCDDriveIndex(letter);
            if (CCDDriveInfo* record = peers->GetCDDrive(drive)) {
                record->m_bLookupFailed = 1;
                peers->RefreshCDTrackView(drive);
            }
            return;
        }
        if (code != kCddbResultDone) return;
        const int drive = peers->GetCDDriveIndex(letter);
        CCDDriveInfo* record = peers->GetCDDrive(drive);
        if (!record) return;
        record->m_bLookupFailed = 0;
        // The choice comes before anything is removed or written. If it ends without a match, or
        // the drive is no longer ready, the handler leaves the database and the song items as they
        // were.
        peers->ChooseMatch(record);
        if (record->m_nLookupState == kLookupNoMatch) return;
        if (!peers->IsCDReady(letter)) return;

        peers->RefreshIfCDShown(drive);
        peers->UpdateCDDriveNode(drive, 0);
        // The song manager is given the drive in upper case: 'd' (100) becomes 'D' (68).
        const char16_t upper =
            letter >= u'a' && letter <= u'z' ? static_cast<char16_t>(letter - 32) : letter;
        ISongManager* songs = peers->Songs();
        if (songs) songs->RemoveDriveSongs(upper);
        CMusicDB* db = peers->MusicDB();
        if (!db) return;
        // References into the record, not copies, so the record must stay in place and unchanged
        // until the loop below is done.
        const std::u16string& artist = record->m_strArtist;
        const std::u16string& album = record->m_strAlbum;
        const std::u16string& genre = record->m_strGenre;
        // The name is looked up first, and the ID found goes into the Add call with it. The ID
        // that Add returns is the one written to the songs.
        const std::uint32_t artistID = db->AddArtist(db->GetArtistID(artist), artist);
        const std::uint32_t albumID = db->AddAlbum(db->GetAlbumID(album), album);
        const std::uint32_t genreID = db->AddGenre(db->GetGenreID(genre), genre);
        // Filled with the disc's songs: track number as the key, song ID as the value.
        std::map<int, int> tracks;
        db->GetCDTrackSongs(std::u16string(1, letter) + u":", tracks);
        // atoi reads the leading digits, so a text that does not begin with a number gives year 0.
        const int year = std::atoi(QString::fromStdU16String(record->m_strDiscText2).toLatin1());
        // The disc object may be missing. The loop then still writes titles and tags and skips
        // just the details that come from the disc itself.
        talmo::com::ComPtr<IIdentifyDisc> disc = record->m_pDisc.as<IIdentifyDisc>();
        talmo::com::ComPtr<IIdentifyControl> control = disc ? peers->CddbControl() : nullptr;
        for (std::size_t i = 0; i < record->m_arTrackTitles.size(); ++i) {
            // Titles are counted from 0, tracks from 1.
            const int n = static_cast<int>(i) + 1;
            const std::u16string& title = record->m_arTrackTitles[i];
            // Added before the song is looked up, so the title enters the database even when the
            // track has no song there.
            const std::uint32_t titleID = db->AddTitle(db->GetTitleID(title), title);
            auto song = tracks.find(n);
            if (song == tracks.end()) continue;
            const auto songID = static_cast<std::uint32_t>(song->second);
            db->SetSongTitleID(songID, titleID);
            // The database gets the artist of the disc; a track's own artist is set further down
            // on the item in memory.
            db->UpdateSongTags(songID, titleID, title, artistID, artist, albumID, album, genreID,
                               genre, n, year);
            // A song without an item in memory is finished at this point, with its database entry
            // updated.
            CSongItem* item = songs ? songs->GetSongItemByID(songID) : nullptr;
            if (!item) continue;
            item->m_strTitle = title;
            item->m_strArtist = artist;
            item->m_strAlbum = album;
            item->m_strGenre = genre;
            item->m_nYear = year;
            item->m_nTrackNumber = n;
            if (!disc) continue;
            if (control) {
                // The recording's identifier goes with the song to the rip queue, which writes
                // it as the tag file identifier.
                std::u16string id = bstrText(
                    [&](BSTR* out) { return control->GetTrackRecordingId(disc.get(), n, out); });
                // An empty answer leaves the field as it is, so a failed call does not wipe an
                // identifier that is already there.
                if (!id.empty()) item->m_strReserved3 = std::move(id);
            }
            talmo::com::ComPtr<IIdentifyTrack> track;
            // If the disc gives no track object, the item keeps the disc-wide values set above.
            if (FAILED(disc->GetTrack(n, track.put())) || !track) continue;
            std::u16string trackArtist =
                bstrText([&](BSTR* out) { return track->get_Artist(out); });
            // Has to follow the assignment of the disc's artist, which it replaces when the track
            // names its own, as on a compilation.
            if (!trackArtist.empty()) item->m_strArtist = std::move(trackArtist);
            std::u16string credits = bstrText([&](BSTR* out) { return track->get_Credit(out); });
            if (!credits.empty()) item->m_strTrackCredits = std::move(credits);
        }
        // The second update of this node: the first passed 0 before the database work, this one
        // passes 1 now that the names are written.
        peers->UpdateCDDriveNode(drive, 1);
        if (record->m_nDiscKind == 1) {
            peers->RefreshCurrentView();
        } else {
            PumpWaitingMessages(PM_QS_PAINT);
            if (m_pPlaylist) m_pPlaylist->UpdateCDTrackRows(drive);
            peers->RefreshCDTrackView(drive);
        }
    } catch (...) {
        // A failing outside object or database call ends the handler without a word.
    }
}

// ---- Mouse -----------------------------------------------------------------------------------

int CPlayerWnd::ZoneAt(QPoint at) const {
    // Where zones overlap, the lowest number wins. A zone without width cannot be hit, and -1
    // means the point is in no zone.
    for (int z = 0; z < PLAYER_ZONE_COUNT; ++z)
        if (m_zones[z].width() > 0 && m_zones[z].contains(at)) return z;
    return -1;
}

void CPlayerWnd::SetCursorKind(int kind) {
    m_app.SetAppCursor(kind);
}

void CPlayerWnd::PressZone(int zone, QPoint at) {
    // With the mouse grabbed, a slider or resize drag goes on outside the window, and the release
    // still arrives here. Qt can grab for a visible widget only.
    if (isVisible()) grabMouse();
    if (zone == ZONE_VOLUME) {
        // State 2 means the slider is being dragged, and mouseMoveEvent asks for it; state 1 is
        // the pointer resting on the thumb.
        m_nVolumeState = 2;
        SetVolumeFromPoint(at);
    } else if (zone == ZONE_POSITION) {
        // Set before SeekFromPoint, so that SeekTo already sees a drag and just shows the
        // position.
        m_bPositionDragging = 1;
        m_nPositionState = 2;
        SeekFromPoint(at);
    }
    m_nPressed = zone;
    InvalidateZone(zone);
}

void CPlayerWnd::ReleaseZone() {
    // Kept aside because the fields are reset before the repaint is asked for. The mouse grab and
    // the dragging flag are not touched here; mouseReleaseEvent ends those itself beforehand.
    const int zone = m_nPressed;
    m_nPressed = -1;
    m_nVolumeState = 0;
    m_nPositionState = 0;
    if (zone >= 0 && zone < PLAYER_ZONE_COUNT) InvalidateZone(zone);
}

void CPlayerWnd::SetHoverZone(int zone) {
    // The old zone is kept too, so that it can be repainted without its highlight here and again
    // when the hover is cleared.
    m_nPrevHover = m_nHover;
    m_nHover = zone;
    if (m_nPrevHover >= 0 && m_nPrevHover < PLAYER_ZONE_COUNT) InvalidateZone(m_nPrevHover);
    if (zone >= 0 && zone < PLAYER_ZONE_COUNT) InvalidateZone(zone);
}

void CPlayerWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    setFocus();
    // Done ahead of either way on, as both the resize and the window drag below go through
    // m_snapper.
    PrepareSnapping();
    const QPoint at = event->position().toPoint();
    if (m_nPressed == -1) {
        const int zone = ZoneAt(at);
        if (zone == ZONE_SIZE) {
            m_bResizing = 1;
            m_ptResizeStart = event->globalPosition().toPoint();
            m_rcResizeStart = frameGeometry();
            m_snapper.SetResizeRect(toRect(m_rcResizeStart));
            // The cursor follows the direction of the resize: the mini layout changes its width
            // only, the extended one its height only. The hover code uses the same two kinds.
            SetCursorKind(CurrentLayout() == PlayerLayout::Mini ? 3 : 2);
            PressZone(zone, at);
            return;
        }
        if (zone >= 0 && !isPassive(zone)) {
            PressZone(zone, at);
            return;
        }
    }
    // Marks a drag of the whole window. The value is not -1, so mouseMoveEvent leaves out the
    // hover part, and mouseReleaseEvent sets it back after EndDrag.
    m_nPressed = 33;
    m_snapper.BeginDrag(this, at.x(), at.y(), event->globalPosition().toPoint());
}

void CPlayerWnd::mouseMoveEvent(QMouseEvent* event) {
    m_bPlaylistMenuOpen = 0;
    const QPoint at = event->position().toPoint();
    const PlayerLayout layout = CurrentLayout();
    if (m_bResizing) {
        const SKIN_MAIN_INFO& s = m_app.m_skinMain;
        // Measured from the press in screen coordinates and added to the starting size, not to the
        // present one, so rounding and snapping do not add up from move to move.
        const QPoint travel = event->globalPosition().toPoint() - m_ptResizeStart;
        const RECT work = m_snapper.workAreaOf ? m_snapper.workAreaOf(this) : RECT{};
        int w = m_rcResizeStart.width(), h = m_rcResizeStart.height();
        if (layout == PlayerLayout::Mini) {
            w = std::max(w + travel.x(), rw(s.MAIN_BODY.rect_mini));
            // The skin's smallest width wins over the screen. If no work area is known, its width
            // is 0 and the limit becomes that smallest width: max(0, 300) = 300 holds the window
            // at 300.
            w = std::min(w, std::max(rw(work), rw(s.MAIN_BODY.rect_mini)));
        } else if (layout == PlayerLayout::Extended) {
            h = std::max(h + travel.y(), rh(s.MAIN_BODY.rect_mainex));
            h = std::min(h, std::max(rh(work), rh(s.MAIN_BODY.rect_mainex)));
        } else {
            return;
        }
        // The top left corner stays where it is; a resize moves the right or the bottom edge, and
        // SnapResizeRect may then adjust the rectangle.
        RECT r{x(), y(), x() + w, y() + h};
        m_snapper.SnapResizeRect(r);
        setGeometry(r.left, r.top, rw(r), rh(r));
        update();
        return;
    }
    if (m_nPressed == -1) {
        // Tested ahead of the other zones so that the resize cursor wins. The normal layout has no
        // resizing and is left out.
        if (layout != PlayerLayout::Normal && m_zones[ZONE_SIZE].width() > 0 &&
            m_zones[ZONE_SIZE].contains(at)) {
            SetCursorKind(layout == PlayerLayout::Mini ? 3 : 2);
            return;
        }
        const int zone = ZoneAt(at);
        if (zone >= 0) {
            if (zone == ZONE_VOLUME) {
                // On a slider only the thumb lights up; elsewhere on the bar the state goes back
                // to 0, and hover zone and cursor stay as they were.
                if (!m_rcVolumeThumb.contains(at)) {
                    m_nVolumeState = 0;
                    InvalidateZone(ZONE_VOLUME);
                    return;
                }
                m_nVolumeState = 1;
            } else if (zone == ZONE_POSITION) {
                if (!m_rcPositionThumb.contains(at)) {
                    m_nPositionState = 0;
                    InvalidateZone(ZONE_POSITION);
                    return;
                }
                m_nPositionState = 1;
            }
            if (zone != m_nHover) SetHoverZone(zone);
            SetCursorKind(isPassive(zone) ? 0 : 4);
            return;
        }
    }
    if (m_nPressed == ZONE_VOLUME && m_nVolumeState == 2) {
        SetVolumeFromPoint(at);
    } else if (m_bPositionDragging) {
        SeekFromPoint(at);
    } else {
        const int hover = m_nHover, prev = m_nPrevHover;
        // Cleared before the repaints are asked for, so that they find no zone hovered.
        m_nHover = m_nPrevHover = -1;
        for (int z : {hover, prev})
            if (z >= 0 && z < PLAYER_ZONE_COUNT) InvalidateZone(z);
        if (m_nPressed == -1) SetCursorKind(0);
        // This branch is also reached while the window itself is dragged, and here the drag moves
        // on.
        if (m_snapper.IsDragging()) m_snapper.OnDragMove(this, event->globalPosition().toPoint());
    }
    QWidget::mouseMoveEvent(event);
}

// During a press or a resize the hover fields are left alone, as the mouse is still held then.
void CPlayerWnd::leaveEvent(QEvent* event) {
    // The pointer left the window: no zone is hovered any more.
    if (m_nPressed == -1 && !m_bResizing) {
        const int hover = m_nHover, prev = m_nPrevHover;
        m_nHover = m_nPrevHover = -1;
        for (int z : {hover, prev})
            if (z >= 0 && z < PLAYER_ZONE_COUNT) InvalidateZone(z);
    }
    QWidget::leaveEvent(event);
}

// Each layout has a rectangle of its own, so a size given in one does not overwrite another's.
// CurrentLayout must still be the one that was moved or resized, which is why this runs before any
// zone action changes it.
void CPlayerWnd::StoreWindowRect() {
    OPTION_INFO& o = m_app.m_option;
    const RECT r = toRect(frameGeometry());
    switch (CurrentLayout()) {
        case PlayerLayout::Mini:
            o.m_rcMini = r;
            break;
        case PlayerLayout::Extended:
            o.m_rcMainEx = r;
            break;
        case PlayerLayout::Normal:
            o.m_rcMain = r;
            break;
    }
}

void CPlayerWnd::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const QPoint at = event->position().toPoint();
    m_app.m_option.m_ptMainPos = {frameGeometry().left(), frameGeometry().top()};
    SetCursorKind(0);
    releaseMouse();
    setFocus();
    StoreWindowRect();
    // Has to come before SeekFromPoint below: with the flag still set, SeekTo would show the new
    // position but not seek.
    m_bPositionDragging = 0;
    if (m_bResizing) {
        // A resize ends here. It returns early, so the size zone does not go on to RunZoneAction.
        m_bResizing = 0;
        m_nPressed = -1;
        m_ptResizeStart = {};
        m_rcResizeStart = {};
        m_snapper.SetResizeRect(RECT{});
        return;
    }
    if (m_nPressed >= 0 && m_nPressed < PLAYER_ZONE_COUNT) {
        // Kept because ReleaseZone resets m_nPressed. The release comes before the action, since
        // an action may open a menu or a dialog, and the button would stay drawn as pressed behind
        // it.
        const int zone = m_nPressed;
        if (zone == ZONE_VOLUME) SetVolumeFromPoint(at);
        if (zone == ZONE_POSITION) SeekFromPoint(at);
        ReleaseZone();
        if (zone >= 1 && zone <= 26) RunZoneAction(zone);
    }
    if (m_snapper.IsDragging()) m_snapper.EndDrag(this);
    if (m_nPressed == 33) m_nPressed = -1;
    QWidget::mouseReleaseEvent(event);
}

void CPlayerWnd::RunZoneAction(int zone) {
    // Several zones go through OnCommand, so that a click does the same as the key or menu entry.
    // Zones without an action, such as the two sliders, end in the default.
    switch (zone) {
        case ZONE_PL:
            return ToggleExtendedMode();
        case ZONE_EQ:
            return OnCommand(ID_PLAYER_EQ);
        case ZONE_VIZ:
            return OnCommand(ID_PLAYER_VISUALIZATION);
        case ZONE_ML:
            return OnCommand(ID_PLAYER_LIBRARY);
        case ZONE_MINI:
            ToggleMiniMode();
            return;
        case ZONE_HIDE:
            if (peers) peers->MinimizeFrame();
            return;
        case ZONE_CLOSE:
            if (m_app.m_option.m_bWindowsEnabled == 1 && peers) peers->CloseProgram();
            return;
        case ZONE_PLAY:
            return OnPlayPause();
        case ZONE_PREV:
            return PlayPrevSong();
        case ZONE_NEXT:
            return PlayNextSong();
        case ZONE_REPEAT:
            return ToggleRepeat();
        case ZONE_RANDOM:
            return ToggleShuffle();
        case ZONE_ADD:
        case ZONE_SAVE:
        case ZONE_CLEAR:
        case ZONE_MUSICID:
            // Remembered so that OnHookMouseMove can tell the button of the open menu from its
            // neighbours.
            m_nMenuZone = zone;
            return ShowPlaylistButtonMenu(zone);
        case ZONE_MUTE:
            return ToggleMute();
        case ZONE_REMAIN:
        case ZONE_TIME:
            return ToggleRemain();
        case ZONE_PRESET:
            return ShowPresetMenu();
        default:
            return;
    }
}

void CPlayerWnd::wheelEvent(QWheelEvent* event) {
    int delta = event->angleDelta().y();
    // A wheel that reports sideways travel alone is used as well.
    if (delta == 0) delta = event->angleDelta().x();
    // Other modifier bits, such as the keypad's, are masked out, as they would spoil the exact
    // comparisons below.
    const Qt::KeyboardModifiers mods =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const Qt::MouseButtons buttons = event->buttons();
    const bool oneButton = buttons == Qt::NoButton || buttons == Qt::LeftButton ||
                           buttons == Qt::RightButton || buttons == Qt::MiddleButton;
    if (delta != 0 && m_display) {
        if ((mods == Qt::NoModifier && oneButton) ||
            (mods == Qt::ShiftModifier && buttons == Qt::NoButton)) {
            // One step of 5 for each event, whatever its size: a delta of 120 and one of 240 both
            // add 5.
            SetVolume(m_display->Volume() + (delta < 0 ? -5 : 5));
        } else if (mods == Qt::ControlModifier && buttons == Qt::NoButton) {
            OnCommand(delta < 0 ? ID_PLAYER_SEEK_BACK : ID_PLAYER_SEEK_FORWARD);
        }
    }
    // Accepted even when nothing was done, so the wheel does not go on to a parent widget.
    event->accept();
}

// ---- Tooltips, keys, drops -------------------------------------------------------------------

std::u16string CPlayerWnd::ZoneToolTip(int zone) const {
    // 0 stands for no tip and becomes an empty text, also for the -1 that ZoneAt gives outside the
    // zones.
    UINT id = 0;
    switch (zone) {
        case ZONE_PL:
            id = 465;
            break;
        case ZONE_EQ:
            id = 469;
            break;
        case ZONE_VIZ:
            id = 470;
            break;
        case ZONE_ML:
            id = 471;
            break;
        case ZONE_SIZE:
            id = 472;
            break;
        case ZONE_MINI:
            id = 466;
            break;
        case ZONE_HIDE:
            id = 467;
            break;
        case ZONE_CLOSE:
            id = 468;
            break;
        case ZONE_PLAY:
        case ZONE_PAUSE: {
            // The same test as in OnPlayPause, so the tip tells what a click would do now.
            const int active = m_display ? m_display->ChannelIsActive() : 0;
            id = active == 1 || active == 2 ? 474 : 473;
            break;
        }
        case ZONE_PREV:
            id = 475;
            break;
        case ZONE_NEXT:
            id = 476;
            break;
        case ZONE_REPEAT:
            id = 477;
            break;
        case ZONE_RANDOM:
            id = 478;
            break;
        case ZONE_ADD:
            id = 479;
            break;
        case ZONE_SAVE:
            id = 480;
            break;
        case ZONE_CLEAR:
            id = 481;
            break;
        case ZONE_MUSICID:
            id = 483;
            break;
        case ZONE_VOLUME:
            id = 484;
            break;
        case ZONE_MUTE:
            id = 485;
            break;
        case ZONE_REMAIN:
            id = m_app.m_option.m_bRemain == 1 ? 486 : 487;
            break;
        case ZONE_PRESET:
            id = CurrentLayout() == PlayerLayout::Mini ? 488 : 0;
            break;
        default:
            break;
    }
    return id ? LoadResString(id) : std::u16string();
}

bool CPlayerWnd::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const std::u16string text = ZoneToolTip(ZoneAt(help->pos()));
        if (text.empty()) {
            // Takes away a tip still showing from another zone when the pointer has come to a
            // place without one.
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), QString::fromStdU16String(text), this, rect());
        }
        return true;
    }
    return QWidget::event(event);
}

BOOL CPlayerWnd::TranslateKey(int keyCombination) {
    // The list has the focus within the window (whether or not the window is active).
    if (m_pPlaylist && focusWidget() == m_pPlaylist) {
        // The arrows move in the list before any table sees them; with Ctrl they are Next and
        // Previous, which the list's own translation hands to the player.
        if (CPlaylistCtrl::MovesInList(keyCombination)) return FALSE;
        // The list's answer is final: while it has the focus, the player's own key table below is
        // not tried.
        return m_pPlaylist->TranslateKey(keyCombination);
    }
    // The first entry with the key wins. The number holds key and modifiers together, so Ctrl with
    // a key is another entry than the key alone.
    for (const auto& [key, command] : m_accelPlayer)
        if (key == keyCombination) {
            OnCommand(command);
            return TRUE;
        }
    return FALSE;
}

void CPlayerWnd::keyPressEvent(QKeyEvent* event) {
    // An untranslated key goes to QWidget, which by default ignores it and so lets it pass on.
    if (TranslateKey(event->keyCombination().toCombined())) return event->accept();
    QWidget::keyPressEvent(event);
}

void CPlayerWnd::dragEnterEvent(QDragEnterEvent* event) {
    // Any URL is enough here; dropEvent later sorts out those that are not local files.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CPlayerWnd::dropEvent(QDropEvent* event) {
    // A busy frame (a transfer, another library's dialog) takes no files.
    if (peers && !peers->IsFrameEnabled()) return event->ignore();
    std::vector<std::u16string> paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        // Kept whole: a long path is not cut.
        std::u16string path = talmo::fs::internalPath(url.toLocalFile().toStdU16String());
        if (!path.empty()) paths.push_back(std::move(path));
    }
    // Accepted before the files are added, which may take long and lets paint messages through.
    event->acceptProposedAction();
    OnDropFiles(paths);
}

// ---- Menus -----------------------------------------------------------------------------------

UINT CPlayerWnd::TrackMenu(QMenu& menu, QPoint screen) {
    // When the hook is set it takes the place of the real menu and supplies the command itself.
    if (trackMenu) return trackMenu(menu, screen);
    QAction* chosen = menu.exec(screen);
    // The command travels as the action's data. 0 means the menu was dismissed, so 0 cannot serve
    // as a command.
    return chosen ? chosen->data().toUInt() : 0;
}

std::vector<std::u16string> CPlayerWnd::ListSkins() const {
    std::vector<std::u16string> names;
    const std::u16string base = RemoveTrailingBackslash(m_strSkinsFolder);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((base + u"\\*.skin").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        // `continue` in a do-while jumps to the condition, so the next file is still fetched.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::u16string title(fd.cFileName);
        const std::size_t dot = title.rfind(u'.');
        // Cuts the last extension only: "Blue.v2.skin" becomes "Blue.v2".
        if (dot != std::u16string::npos) title.resize(dot);
        // The default skin is left out because it has a menu entry of its own,
        // ID_PLAYER_DEFAULT_SKIN.
        if (title.empty() || title == u"." || lowerCase(title) == u"default") continue;
        names.push_back(std::move(title));
    } while (names.size() < kMaxSkins && FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

std::unique_ptr<QMenu> CPlayerWnd::BuildContextMenu() {
    std::vector<MenuEntry> items;
    if (!subMenu(IDR_PLAYER_CONTEXT, 0, items)) return nullptr;
    const OPTION_INFO& o = m_app.m_option;
    // Refilled for each menu. OnCommand turns a skin command back into a name through this list,
    // so its order has to match the entries built below.
    m_arSkins = ListSkins();
    const std::u16string current = lowerCase(o.m_strSkinName);
    // The skins take the place of the menu's item 5001, which stands for them: left in, it
    // would carry the first skin's command under another text.
    std::vector<MenuEntry>* list = &items;
    std::ptrdiff_t at = findTop(items, ID_PLAYER_FIRST_SKIN);
    // Not at the top level, so each popup is searched one level down, and `list` then points to
    // the entries that hold it.
    if (at < 0) {
        for (MenuEntry& e : items)
            if (e.popup && (at = findTop(e.items, ID_PLAYER_FIRST_SKIN)) >= 0) {
                list = &e.items;
                break;
            }
    }
    if (at >= 0) {
        std::vector<MenuEntry> skins;
        for (std::size_t i = 0; i < m_arSkins.size(); ++i) {
            MenuEntry e = textItem(ID_PLAYER_FIRST_SKIN + static_cast<UINT>(i), m_arSkins[i]);
            e.checked = lowerCase(m_arSkins[i]) == current;
            skins.push_back(std::move(e));
        }
        // The placeholder goes even when no skins were found; nothing then takes its place.
        list->erase(list->begin() + at);
        list->insert(list->begin() + at, skins.begin(), skins.end());
    }
    if (MenuEntry* e = findEntry(items, ID_PLAYER_DEFAULT_SKIN)) e->checked = current == u"default";
    if (MenuEntry* e = findEntry(items, ID_PLAYER_STAY_ON_TOP)) e->checked = o.m_bStayTop == 1;
    // Greys the device commands when no device is connected, and also while a transfer is running.
    const bool noPlayer = !peers || peers->IsAnyConnected() == 0 || peers->IsTransferRunning() != 0;
    for (UINT c : {ID_PLAYER_VERSION_CHECK, ID_PLAYER_EJECT})
        if (MenuEntry* e = findEntry(items, c); e && noPlayer) e->grayed = true;
    if (MenuEntry* e = findEntry(items, ID_PLAYER_EXIT); e && o.m_bWindowsEnabled != 1)
        e->grayed = true;
    return makeMenu(this, items);
}

void CPlayerWnd::ShowContextMenu(QPoint screen) {
    std::unique_ptr<QMenu> menu = BuildContextMenu();
    if (!menu) return;
    if (const UINT id = TrackMenu(*menu, screen)) OnCommand(id);
}

void CPlayerWnd::contextMenuEvent(QContextMenuEvent* event) {
    ShowContextMenu(event->globalPos());
}

std::unique_ptr<QMenu> CPlayerWnd::BuildPlaylistButtonMenu(int zone) {
    std::vector<MenuEntry> items;
    // The zone's distance from ZONE_ADD is the position of its sub-menu, so the zones up to
    // ZONE_MUSICID must stay in the order of the resource's sub-menus.
    if (zone < ZONE_ADD || zone > ZONE_MUSICID ||
        !subMenu(IDR_PLAYLIST_BUTTONS, static_cast<std::size_t>(zone - ZONE_ADD), items))
        return nullptr;
    // A count whose hook is not set is taken as 0, which greys the commands that need rows or a
    // selection.
    const int rows = playlistRowCount ? playlistRowCount() : 0;
    const int selected = playlistSelectedCount ? playlistSelectedCount() : 0;
    auto grey = [&](std::initializer_list<UINT> commands) {
        // Commands that this sub-menu does not have are passed over, so the same lists serve all
        // the button menus.
        for (UINT c : commands)
            if (MenuEntry* e = findEntry(items, c)) e->grayed = true;
    };
    if (rows == 0)
        grey({ID_PLAYER_SAVE_DEFAULT, ID_PLAYER_SAVE_PLAYLIST, ID_PLAYER_REMOVE_SELECTED,
              ID_PLAYER_CLEAR_PLAYLIST, ID_PLAYLIST_IDENTIFY_ALBUM, ID_PLAYLIST_IDENTIFY_TRACKS});
    if (selected == 0)
        grey({ID_PLAYER_REMOVE_SELECTED, ID_PLAYLIST_IDENTIFY_ALBUM, ID_PLAYLIST_IDENTIFY_TRACKS});
    return makeMenu(this, items);
}

void CPlayerWnd::ShowPlaylistButtonMenu(int zone) {
    std::unique_ptr<QMenu> menu = BuildPlaylistButtonMenu(zone);
    if (!menu) return;
    const QRect& r = m_zones[zone];
    const QPoint screen = mapToGlobal(QPoint(r.left(), r.top() + r.height() + 1));
    SetCursorKind(0);
    m_nMenuZone = zone;
    m_bPlaylistMenuOpen = 1;
    // Lent to OnHookMouseMove while TrackMenu runs. The menu belongs to the local pointer, so the
    // member is reset as soon as TrackMenu returns, and before the chosen command runs.
    m_pOpenMenu = menu.get();
    const UINT id = TrackMenu(*menu, screen);
    m_pOpenMenu = nullptr;
    if (id) OnCommand(id);
}

void CPlayerWnd::OnHookMouseMove(int x, int y) {
    if (!m_bPlaylistMenuOpen) return;
    const QPoint at = mapFromGlobal(QPoint(x, y));
    for (int zone = ZONE_ADD; zone <= ZONE_MUSICID; ++zone) {
        if (zone == m_nMenuZone || m_zones[zone].width() <= 0 || !m_zones[zone].contains(at))
            continue;
        // Cleared first, so that further mouse moves do not ask for the switch again before the
        // next menu is up.
        m_bPlaylistMenuOpen = 0;
        // The open menu closes (as Escape would); the neighbour's opens once it is gone.
        if (m_pOpenMenu) m_pOpenMenu->close();
        m_nMenuZone = zone;
        // Left to a timer because m_pOpenMenu is set while the old menu's TrackMenu is still
        // running; that call has to return before another menu opens.
        m_timers->Start(IDT_PLAYER_HOVER, 1);
        return;
    }
}

std::unique_ptr<QMenu> CPlayerWnd::BuildPresetMenu() {
    const std::vector<std::u16string> files = ListEqPresetFiles(PresetFolders());
    if (files.empty()) return nullptr;
    std::vector<MenuEntry> items;
    if (!subMenu(IDR_PRESET_MENU, 0, items)) return nullptr;
    // Drops the files of an earlier menu, whose numbers would otherwise answer for entries of this
    // one.
    m_mapPresetMenu.clear();
    const std::ptrdiff_t at = findTop(items, ID_PLAYER_FIRST_PRESET);
    std::vector<MenuEntry> names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int count = static_cast<int>(i);
        CIniFile ini;
        std::u16string name;
        if (ini.Load(files[i])) {
            ini.GetString(u"PRESET_NAME", u"name", name);
            // The command carries the file's place in `files`, not in the menu. If the second of
            // three files cannot be loaded, the menu shows two entries, numbered 0 and 2, and each
            // still finds its own file.
            names.push_back(textItem(ID_PLAYER_FIRST_PRESET + static_cast<UINT>(count),
                                     talmo::resources::MenuText(name)));
        }
        m_mapPresetMenu[count] = files[i];
    }
    // The names take the place of the resource's placeholder if it has one, and otherwise go at
    // the end.
    if (at >= 0) {
        items.erase(items.begin() + at);
        items.insert(items.begin() + at, names.begin(), names.end());
    } else {
        items.insert(items.end(), names.begin(), names.end());
    }
    return makeMenu(this, items);
}

// Without preset files there is no menu and a click does nothing. A chosen entry goes through
// OnCommand's preset range to OnPresetCommand, which hands the file to `loadPreset`.
void CPlayerWnd::ShowPresetMenu() {
    std::unique_ptr<QMenu> menu = BuildPresetMenu();
    if (!menu) return;
    const QRect& r = m_zones[ZONE_PRESET];
    SetCursorKind(0);
    if (const UINT id = TrackMenu(*menu, mapToGlobal(QPoint(r.left(), r.top() + r.height() + 1))))
        OnCommand(id);
}
