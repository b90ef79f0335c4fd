/*
 * Runs the player's frameless window: it puts skins in force, shapes and paints the window, and
 * reacts to timers, docking and layout switches. LoadSkin commits a whole skin, then
 * MoveToLayoutRect sizes the window and RebuildLayout makes the background, mask and zone table
 * that painting reads. Options and skin records are shared through CAppState, and playback data
 * comes through an IPlayerDisplay. Create makes the equaliser and playlist, and Destroy stops the
 * timers before deleting them and nulling their pointers. A change of state normally ends in
 * invalidating a zone, and the next paint event reads the current values afresh.
 */
#include "player_wnd.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "common/resources.h"
#include "equalizer_wnd.h"
#include "id_texts.h"
#include "library_messages.h"
#include "option_manager.h"
#include "registry_access.h"
#include "utils.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"
#include "window_region.h"
#include "window_utils.h"

namespace {

// The longest side in pixels that LoadSkin accepts for a layout rectangle: 8192 passes, 8193
// refuses the skin.
constexpr int kMaxLayoutSide = 8192;
// Why a skin was refused, for the user.
constexpr UINT kStrSkinFileUnreadable = 742;
constexpr UINT kStrSkinFileDamaged = 743;
constexpr UINT kStrSkinPictureDamaged = 744;

// COLORREF keeps red in its lowest byte and QRgb keeps blue there, so the channels are taken apart
// and put together again.
QRgb toRgb(COLORREF c) {
    return qRgb(GetRValue(c), GetGValue(c), GetBValue(c));
}
int rw(const RECT& r) {
    return r.right - r.left;
}
int rh(const RECT& r) {
    return r.bottom - r.top;
}
// Built from left plus width because QRect::right() is one less than the exclusive edge a RECT
// needs: left 10 and width 100 give right 110.
RECT toRECT(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// Looks the engine up again on each call, so the adapter works before an engine exists and after
// it is gone. Without one, queries return 0 or empty text, commands do nothing, and PlayIndex
// returns -1.
class EngineDisplay final : public IPlayerDisplay {
  public:
    explicit EngineDisplay(CAppState& app) : m_app(app) {}
    std::u16string Title() override { return e() ? e()->GetTitle() : std::u16string(); }
    std::u16string Artist() override { return e() ? e()->GetArtist() : std::u16string(); }
    std::u16string Info() override { return e() ? e()->GetInfo() : std::u16string(); }
    long long LengthSeconds() override { return e() ? e()->GetLengthSeconds() : 0; }
    long long Elapsed() override { return e() ? e()->GetElapsed() : 0; }
    int Position() override { return e() ? e()->GetPosition() : 0; }
    void SetPosition(int seconds) override {
        if (e()) e()->SetPosition(seconds);
    }
    int LevelLeft() override { return e() ? e()->GetLevelLeft() : 0; }
    int LevelRight() override { return e() ? e()->GetLevelRight() : 0; }
    int ChannelIsActive() override { return e() ? e()->ChannelIsActive() : 0; }
    int Volume() override { return e() ? e()->GetVolume() : 0; }
    int& ScrollPos(int line) override {
        static int none[3];
        return e() ? e()->m_nScrollPos[line] : none[line];
    }
    int Play() override { return e() ? e()->Play() : 0; }
    int Pause(int fade) override { return e() ? e()->Pause(fade) : 0; }
    int Stop(int fade) override { return e() ? e()->Stop(fade) : 0; }
    void PlayNext() override {
        if (e()) e()->PlayNext();
    }
    void PlayPrev() override {
        if (e()) e()->PlayPrev();
    }
    void Seek(unsigned seconds) override {
        if (e()) e()->Seek(seconds);
    }
    void SetVolume(int volume) override {
        if (e()) e()->SetVolume(volume);
    }
    int PlayIndex(int row) override { return e() ? e()->PlayIndex(row) : -1; }
    void SetEQBand(int band) override {
        if (e()) e()->SetEQBand(band);
    }

  private:
    // Null both when there is no engine and when the object held is not a CAudioEngine; either
    // counts as no engine.
    CAudioEngine* e() { return dynamic_cast<CAudioEngine*>(m_app.m_audioEngine.get()); }
    // Held by reference, so the application state has to outlive the adapter.
    CAppState& m_app;
};

// The library window as the snapper sees it.
class WidgetSnap final : public ISnapWindow {
  public:
    explicit WidgetSnap(QWidget* w) : m_w(w) {}
    RECT SnapRect() override { return toRECT(m_w->frameGeometry()); }
    bool SnapVisible() override { return m_w->isVisible(); }
    // Uses only the top-left corner; a different size in the rectangle is ignored.
    void SnapMove(const RECT& r) override { m_w->move(r.left, r.top); }

  private:
    // Not owned. PrepareSnapping builds a new adapter for whatever library widget exists at that
    // moment.
    QWidget* m_w;
};

}  // namespace

std::unique_ptr<IPlayerDisplay> MakeEngineDisplay(CAppState& app) {
    return std::make_unique<EngineDisplay>(app);
}

// Prepares folders, snapping and replaceable callbacks, but no child windows; those come with
// Create. Null timers are replaced by Qt ones, whereas a null display is kept, which is why the
// drawing methods test for it.
CPlayerWnd::CPlayerWnd(CAppState& app, std::unique_ptr<IPlayerDisplay> display,
                       std::unique_ptr<CControlTimers> timers)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      m_app(app),
      m_display(std::move(display)),
      m_timers(timers ? std::move(timers) : std::make_unique<CQtControlTimers>()) {
    // Zones count as enabled until RefreshButtonStates finds otherwise.
    m_zoneEnabled.fill(1);
    // The handler captures this, so the destructor has to take it back.
    m_timers->SetHandler([this](int id) { OnTimer(id); });
    m_strListFolder = GetUserDataFolder();
    m_strSkinsFolder = GetProgramFolder() + u"\\Skins";
    m_strSkinUnpackFolder = GetSkinUnpackFolder();
    m_strPresetsFolder = m_strListFolder + u"\\Presets";
    m_strShippedPresetsFolder = GetProgramFolder() + u"\\Presets";
    peers = MakeProgramPlayerPeers(app);
    // Qt will not clear the background before painting, so paintEvent has to cover the exposed
    // area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, move events arrive only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setAcceptDrops(true);
    m_snapper.workAreaOf = [this](ISnapWindow*) {
        // Falls back to the primary screen, and to an empty rectangle when there is no screen at
        // all.
        QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
        return s ? toRECT(s->availableGeometry()) : RECT{};
    };
    m_snapper.grabMouse = [this](ISnapWindow*) { grabMouse(); };
    m_snapper.releaseMouse = [this] { releaseMouse(); };
    m_snapper.onDocked = [this](ISnapWindow*, int side) {
        // Handled once the drag step is over, as a posted message would be.
        QMetaObject::invokeMethod(
            this, [this, side] { OnDockChanged(side); }, Qt::QueuedConnection);
    };
    unpackSkin = [this](const std::u16string& package, const std::u16string& folder) -> BOOL {
        return m_app.m_pMainWnd ? m_app.m_pMainWnd->LoadSkinPackage(package, folder, u"") : FALSE;
    };
    deleteSkinFolder = [this](const std::u16string& folder) {
        if (m_app.m_pMainWnd) m_app.m_pMainWnd->DeleteSkinFolder(folder);
    };
    // The library is known by its interface, so this casts across to the widget; the result is
    // null when the object is not a QWidget.
    libraryWidget = [this]() -> QWidget* {
        ILibraryWindow* library = m_app.GetMediaLibraryWnd();
        return library ? dynamic_cast<QWidget*>(library) : nullptr;
    };
}

CPlayerWnd::~CPlayerWnd() {
    // Taken away first, so that a late tick cannot reach a partly destroyed window.
    m_timers->SetHandler(nullptr);
    if (m_hMsgWnd) {
        // DestroyWindow itself sends messages to the window procedure, so the user data is cleared
        // before it. After a call to Destroy the handle is already null and this block is skipped.
        SetWindowLongPtrW(m_hMsgWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hMsgWnd);
    }
}

BOOL CPlayerWnd::Create(HWND owner) {
    m_owner = owner;
    setWindowTitle(QString::fromStdU16String(LoadResString(104)));
    // The equaliser (id 35001) covers its rectangle while shown; the playlist control (id 35000)
    // lies in the extended layout's list frame.
    m_pEq = new CEqualizerWnd(m_app, *this, *m_timers);
    m_pEq->hide();
    m_pEq->applyBand = [this](int band) {
        if (m_display) m_display->SetEQBand(band);
    };
    // These callbacks stay set after Destroy has deleted the children, so they test the pointer
    // when called, not when created.
    genrePreset = [this](int presetClass) {
        if (m_pEq) m_pEq->SelectGenrePreset(presetClass);
    };
    loadPreset = [this](const std::u16string& path) {
        if (m_pEq) m_pEq->LoadPreset(path, 0);
    };
    // Moves playlistHost into the control, so its callbacks have to be filled in before Create
    // runs.
    m_pPlaylist = new CPlaylistCtrl(m_app, this, std::move(playlistHost));
    m_pPlaylist->CreateScrollBars(this);
    m_pPlaylist->m_playerCommand = [this](UINT id) { OnCommand(id); };
    playlistCommand = [this](UINT id) {
        if (m_pPlaylist) m_pPlaylist->OnCommand(id);
    };
    m_accelPlayer = LoadPlayerKeys(167);
    CreateMessageWindow();
    // Set only once the playlist exists, because RefreshButtonStates takes an empty
    // playlistRowCount as a sign that it has nothing to do.
    playlistRowCount = [this] { return m_pPlaylist ? m_pPlaylist->GetItemCount() : 0; };
    playlistSelectedCount = [this] { return m_pPlaylist ? m_pPlaylist->GetSelectedCount() : 0; };
    m_bCreated = true;
    return TRUE;
}

// Takes the window down in order: timers, snapping, message window, saving, then children. The
// order matters because ticks reach into the equaliser and saving needs a live playlist.
void CPlayerWnd::Destroy() {
    StopButtonStateTimer();
    StopDisplayTimer();
    for (int id : {TIMER_SCROLL_TITLE, TIMER_SCROLL_ARTIST, TIMER_SCROLL_INFO, TIMER_BLINK_SHOW,
                   TIMER_BLINK_HIDE})
        m_timers->Kill(id);
    m_timers->Kill(IDT_PLAYER_HOVER);
    // The bands use consecutive timer ids, starting at IDT_EQ_BAND_FIRST.
    for (int id = IDT_EQ_BAND_FIRST; id < IDT_EQ_BAND_FIRST + EQ_BANDS; ++id)
        m_timers->Kill(id);
    m_snapper.FreeArrays();
    // From here on closeEvent accepts a close instead of handing it to the owner.
    m_bDestroying = true;
    if (m_hMsgWnd) {
        SetWindowLongPtrW(m_hMsgWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hMsgWnd);
        m_hMsgWnd = nullptr;
    }
    hide();
    // The list and its column layout are saved from the control, so this has to come before the
    // delete.
    if (m_pPlaylist) {
        m_pPlaylist->SaveDefaultList();
        m_pPlaylist->SaveColumnLayout();
    }
    // Emptied before the playlist goes, so the button refresh stops asking for its counts.
    playlistRowCount = nullptr;
    playlistSelectedCount = nullptr;
    delete m_pPlaylist;
    m_pPlaylist = nullptr;
    delete m_pEq;
    m_pEq = nullptr;
}

void CPlayerWnd::closeEvent(QCloseEvent* event) {
    if (m_bDestroying) return event->accept();
    // Closing by hand asks the frame to close the program in order.
    event->ignore();
    // Posted and not sent, so this handler has returned before the frame acts on the message.
    if (m_owner) PostMessageW(m_owner, WM_CLOSE, 0, 0);
}

QWidget* CPlayerWnd::EqPlaceholder() const {
    return m_pEq;
}

void CPlayerWnd::GetWindowRect(RECT& rect) {
    rect = toRECT(frameGeometry());
}

void CPlayerWnd::Raise() {
    raise();
    activateWindow();
}

void CPlayerWnd::SetStayOnTop(bool onTop) {
    SetWindowStayOnTop(*this, onTop, m_region);
}

// Mini wins over the playlist flag, which keeps its value and decides the layout again when mini
// mode ends.
PlayerLayout CPlayerWnd::CurrentLayout() const {
    const OPTION_INFO& o = m_app.m_option;
    if (o.m_bMiniShow == 1) return PlayerLayout::Mini;
    return o.m_bPlaylistShow == 1 ? PlayerLayout::Extended : PlayerLayout::Normal;
}

// The kind is also the index into m_app.m_fonts: 0 to 10 have their own cases, and 11 reaches the
// default, the information font.
QFont CPlayerWnd::CreateSkinFont(int kind) const {
    const SKIN_ELEMENT_INFO& e = m_app.m_skinElements;
    std::u16string face;
    // Bold stays 0 for kinds that do not set it; only the menu and button elements do.
    int size = 0, bold = 0;
    switch (kind) {
        case 0:
            face = e.MENU_ELEMENT.font, size = e.MENU_ELEMENT.size, bold = e.MENU_ELEMENT.bold;
            break;
        case 1:
            face = e.EQ_ELEMENT.main_font, size = e.EQ_ELEMENT.main_size;
            break;
        case 2:
            face = e.HEADER_ELEMENT.font, size = e.HEADER_ELEMENT.size;
            break;
        case 3:
            face = e.BUTTON_ELEMENT.font, size = e.BUTTON_ELEMENT.size,
            bold = e.BUTTON_ELEMENT.bold;
            break;
        case 4:
            face = e.LIST_ELEMENT.font, size = e.LIST_ELEMENT.size;
            break;
        case 5:
            face = e.TREE_ELEMENT.font, size = e.TREE_ELEMENT.size;
            break;
        case 6:
            face = e.TRANSFER_ELEMENT.font, size = e.TRANSFER_ELEMENT.size;
            break;
        case 7:
            face = e.SEARCH_ELEMENT.font, size = e.SEARCH_ELEMENT.size;
            break;
        case 8:
            face = e.MAIN_ELEMENT.main_title_font, size = e.MAIN_ELEMENT.main_title_size;
            break;
        case 9:
            face = e.MAIN_ELEMENT.artist_font, size = e.MAIN_ELEMENT.artist_size;
            break;
        case 10:
            face = e.MAIN_ELEMENT.type_font, size = e.MAIN_ELEMENT.type_size;
            break;
        default:
            face = e.INFORMATION_ELEMENT.font, size = e.INFORMATION_ELEMENT.size;
            break;
    }
    QString family = QString::fromStdU16String(face);
    // A face the system lacks falls back to the bundle's default font.
    if (family.isEmpty() || !QFontDatabase::hasFamily(family))
        family = QString::fromStdU16String(LoadResString(105));
    // A missing size is read from a resource string. atoi gives 0 for text that is no number, and
    // setPixelSize needs more than 0, so the result is raised to at least 1.
    if (size <= 0)
        size = std::max(1, std::atoi(QString::fromStdU16String(LoadResString(106)).toLatin1()));
    QFont font(family);
    font.setPixelSize(size);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// Puts a skin in force or leaves the current one untouched, returning FALSE with the reason in
// m_strSkinError. The folder has to be unpacked already, and the mini flag in the options has to
// match miniMode, because CurrentLayout reads the option and not this argument.
BOOL CPlayerWnd::LoadSkin(const std::u16string& name, BOOL miniMode) {
    // Remembered so that a failure restarts just the timers that were running; success starts
    // both.
    const bool displayWasRunning = m_timers->IsRunning(TIMER_DISPLAY);
    const bool buttonsWereRunning = m_timers->IsRunning(TIMER_BUTTON_STATE);
    StopDisplayTimer();
    StopButtonStateTimer();
    m_strSkinError.clear();
    // Returns FALSE itself, so that a failing step can log, restore the timers and leave in one
    // statement.
    auto fail = [&](std::u16string why) {
        m_strSkinError = std::move(why);
        ShellTrace(u"LoadSkin " + name + u" failed " + m_app.m_skinMain.MAIN.name + u": " +
                   m_strSkinError);
        // The old skin stays in force and on screen.
        if (displayWasRunning) StartDisplayTimer();
        if (buttonsWereRunning) StartButtonStateTimer();
        return FALSE;
    };
    const std::u16string folder = m_strSkinUnpackFolder + u"\\" + name;

    // Everything is loaded aside and put in force only when the whole skin loaded.
    SKIN_MAIN_INFO main = m_app.m_skinMain;
    SKIN_ML_INFO ml = m_app.m_skinMediaLibrary;
    SKIN_ELEMENT_INFO el = m_app.m_skinElements;
    // The copies start out with the current skin's values; clearing the rectangles keeps its
    // places from carrying over into the new skin.
    main.MAIN_CTRL_RECT = {};
    main.MINI_CTRL_RECT = {};
    if (!COptionManager(m_app.m_option, main, ml, el).LoadSkinInfo(folder, miniMode))
        return fail(LoadResString(kStrSkinFileUnreadable));
    // Sizes and places come from a downloaded file: one past any screen or picture would
    // overflow the layout's sums, and a layout larger than any screen, or of no size, is a
    // damaged skin (its back buffer could not be made).
    if (!SkinPositionsInRange(main, ml, el) || !SkinSizesInRange(main, ml, el))
        return fail(LoadResString(kStrSkinFileDamaged));
    {
        const RECT layouts[] = {main.MAIN_BODY.rect_main, main.MAIN_BODY.rect_mainex,
                                main.MAIN_BODY.rect_mini, main.MAIN_BODY.rect_default};
        for (const RECT& r : layouts)
            if (rw(r) <= 0 || rh(r) <= 0 || rw(r) > kMaxLayoutSide || rh(r) > kMaxLayoutSide)
                return fail(LoadResString(kStrSkinFileDamaged));
    }
    // A translation may hold other places than the English text: only its %s are filled.
    auto missingPicture = [](const char16_t* file) {
        return devicelink::FillPlaces(LoadResString(kStrSkinPictureDamaged), {file});
    };
    // main.bmp and scrollbar.bmp are required. The strips and image lists below are not checked,
    // and DrawZone leaves a zone out when its strip is empty.
    std::optional<QImage> bmpMain = LoadBitmapFile(folder + u"\\main.bmp");
    if (!bmpMain) return fail(missingPicture(u"main.bmp"));
    std::optional<QImage> bmpScroll = LoadBitmapFile(folder + u"\\scrollbar.bmp");
    if (!bmpScroll) return fail(missingPicture(u"scrollbar.bmp"));
    // Taken from the new record, which is not in force yet; m_app still holds the old skin's
    // colour.
    const QRgb mask = toRgb(main.MAIN_BODY.trans_color);
    std::array<CSkinImageList, PLAYER_ZONE_COUNT> strips;
    for (int zone : StripLoadOrder()) {
        const ZoneStrip s = StripOfZone(zone, miniMode != 0);
        // In mini mode the main-only zones have no file, and their strips stay empty.
        if (s.file) strips[zone].LoadCount(folder + u"\\" + talmo::toUtf16(s.file), s.frames, mask);
    }
    CSkinImageList imgMain, imgFileType;
    imgMain.Load(folder + u"\\main_imagelist.bmp", 16, mask);
    imgFileType.LoadCount(folder + u"\\filetype_imagelist.bmp", 15, mask);

    // No failure path follows this point. The moves happen together, so a paint event cannot meet
    // the records of one skin with the bitmaps of another.
    m_app.m_skinMain = std::move(main);
    m_app.m_skinMediaLibrary = std::move(ml);
    m_app.m_skinElements = std::move(el);
    m_bmpMain = std::move(*bmpMain);
    m_app.m_bmpScrollbar = std::move(*bmpScroll);
    m_strips = std::move(strips);
    m_app.m_imgMain = std::move(imgMain);
    m_app.m_imgFileType = std::move(imgFileType);
    m_bMini = miniMode != 0;
    ShellTrace(u"LoadSkin " + name + u" " + m_app.m_skinMain.MAIN.name);
    // Has to follow the move of the element record, because CreateSkinFont reads it from m_app.
    for (int kind : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
        m_app.m_fonts[kind] = CreateSkinFont(kind);
    std::string rating;
    // Cleared first, so a missing or unreadable resource leaves no strip. The picture comes from
    // the program's resources, holds five frames side by side, and needs five pixels or more for a
    // frame width above 0.
    m_app.m_imgRating.Clear();
    if (talmo::resources::findRaw(u"#181", u"#2", rating)) {
        QImage strip;
        if (strip.loadFromData(reinterpret_cast<const uchar*>(rating.data()),
                               static_cast<int>(rating.size())) &&
            strip.width() >= 5)
            m_app.m_imgRating.SetStrip(strip, strip.width() / 5, qRgb(255, 0, 255));
    }

    // First placement after a reset: the player and the library's default width centred.
    OPTION_INFO& o = m_app.m_option;
    const SKIN_MAIN_INFO& s = m_app.m_skinMain;
    const RECT mlDefault = m_app.m_skinMediaLibrary.ML_BODY.rect_default;
    QRect screenRect(0, 0, 1024, 768);
    if (QScreen* scr = QGuiApplication::primaryScreen()) screenRect = scr->geometry();
    const int sw = screenRect.width(), sh = screenRect.height();
    // After a reset, a placement is computed only for a rectangle without a size, so one already
    // filled in survives a later LoadSkin.
    if (g_bResetRequested == 1) {
        SetPlaylistOrderFlag(1);
        if (m_bMini) {
            RECT& r = o.m_rcMini;
            if (rw(r) == 0 || rh(r) == 0) {
                const RECT& m = s.MAIN_BODY.rect_mini;
                // This is the screen width less both windows' widths, halved: 1920 with a 300 wide
                // player and a 620 wide library gives 500, which centres the pair.
                r.left = (sw + m.left + mlDefault.left - m.right - mlDefault.right) / 2;
                r.top = (sh + m.top - m.bottom) / 2;
                r.right = r.left + rw(m);
                r.bottom = r.top + rh(m);
            }
        } else if (rw(o.m_rcMainEx) == 0 || rh(o.m_rcMainEx) == 0) {
            // The first full-size placement also selects the extended layout, since the rectangle
            // filled in below is that layout's.
            o.m_bPlaylistShow = 1;
            o.m_bMiniShow = 0;
            const RECT& d = s.MAIN_BODY.rect_default;
            RECT& r = o.m_rcMainEx;
            r.left = (sw + mlDefault.left + d.left - d.right - mlDefault.right) / 2;
            r.top = (sh + d.top - d.bottom) / 2;
            r.right = r.left + rw(d);
            r.bottom = r.top + rh(d);
        }
    }
    // Comes before RebuildLayout, which composes for the window's present width and height.
    MoveToLayoutRect();

    // The owned windows follow the owner's stay-on-top state.
    SetStayOnTop(o.m_bStayTop == 1);
    if (m_pPlaylist) m_pPlaylist->update();
    if (m_pEq) {
        m_pEq->LoadSkin(folder);
        m_pEq->setGeometry(ToQRect(s.MAIN_CTRL_RECT.eqwnd));
    }
    // Called directly although resizeEvent does the same, because a new skin of equal size causes
    // no resize event.
    RebuildLayout();
    StartDisplayTimer();
    StartButtonStateTimer();
    return TRUE;
}

// Every layout has its own stored rectangle. The skin dictates its size, except that mini may be
// wider and extended taller than the skin's minimum, and the corrected rectangle goes back into
// the options.
void CPlayerWnd::MoveToLayoutRect() {
    OPTION_INFO& o = m_app.m_option;
    const SKIN_MAIN_INFO& s = m_app.m_skinMain;
    RECT* r = nullptr;
    switch (CurrentLayout()) {
        case PlayerLayout::Mini: {
            r = &o.m_rcMini;
            const RECT& m = s.MAIN_BODY.rect_mini;
            r->bottom = r->top + rh(m);
            // With a rect_mini 300 wide, a stored width of 250 becomes 300 while 400 is kept.
            if (rw(*r) < rw(m)) r->right = r->left + rw(m);
            break;
        }
        case PlayerLayout::Extended: {
            r = &o.m_rcMainEx;
            const RECT& m = s.MAIN_BODY.rect_mainex;
            r->right = r->left + rw(m);
            if (rh(*r) < rh(m)) r->bottom = r->top + rh(m);
            break;
        }
        case PlayerLayout::Normal: {
            r = &o.m_rcMain;
            const RECT& m = s.MAIN_BODY.rect_main;
            r->right = r->left + rw(m);
            r->bottom = r->top + rh(m);
            break;
        }
    }
    *r = FitRectToScreen(*r);
    // Uses the rectangle already fitted to the screen and stored, so options and window agree.
    setGeometry(r->left, r->top, rw(*r), rh(*r));
}

void CPlayerWnd::RebuildLayout() {
    // Nothing can be composed before a first skin has loaded, yet resize events may already
    // arrive.
    if (m_bmpMain.isNull()) return;
    const PlayerLayout layout = CurrentLayout();
    // Starts from the skin's own rectangles and not from m_zones: ComposeLayout shifts by the
    // whole difference from the design size, and shifting already moved zones would add up with
    // each resize.
    const ZoneTable skinZones = ZonesFromSkin(m_app.m_skinMain, layout == PlayerLayout::Mini);
    ComposedLayout c =
        ComposeLayout(layout, m_bmpMain, m_app.m_skinMain, skinZones, width(), height());
    m_backImage = std::move(c.back);
    m_back = QPixmap::fromImage(m_backImage);
    m_zones = c.zones;
    // The new background and zones are in use by now, but the mask and the playlist's place stay
    // as they were.
    if (!c.region) {
        update();
        return;
    }
    std::optional<QRegion> region =
        BitmapToRegion(m_backImage, width(), height(), m_app.m_skinMain.MAIN_BODY.trans_color, 0);
    m_region = region ? *region : QRegion();
    long long area = 0;
    for (const QRect& r : m_region)
        area += static_cast<long long>(r.width()) * r.height();
    // The shape on screen, for users reporting a drawing problem and for tests.
    ShellTrace("Player region " + std::to_string(width()) + "x" + std::to_string(height()) + " " +
               std::to_string(area));
    // An empty region, which also stands for a failed conversion, would make a useless mask, so
    // the window becomes a plain rectangle instead.
    if (!m_region.isEmpty())
        setMask(m_region);
    else
        clearMask();
    // Other layouts set no list rectangle, and the last extended one is kept.
    if (c.placeList) m_rcPlaylist = c.list;
    if (m_pPlaylist) {
        QRect list = m_rcPlaylist;
        const SKIN_ELEMENT_INFO& e = m_app.m_skinElements;
        // An inclusive right edge one below the left means width 0. Only a list with a width gives
        // up room for the vertical scroll bar; the height is treated likewise for the horizontal
        // one.
        if (list.left() != list.right() + 1)
            list.setRight(list.right() - rw(e.SCROLLBAR_CTRL_RECT.tile_vert));
        if (list.top() != list.bottom() + 1)
            list.setBottom(list.bottom() - rh(e.SCROLLBAR_CTRL_RECT.tile_horz));
        m_pPlaylist->setGeometry(list);
        // Judged after the scroll bars took their share, so a list with no room left is hidden.
        m_pPlaylist->setVisible(layout == PlayerLayout::Extended && !list.isEmpty());
        m_pPlaylist->PositionScrollBars();
    }
    update();
}

QRegion CPlayerWnd::ChildAreas() const {
    QRegion areas;
    const PlayerLayout layout = CurrentLayout();
    if (layout == PlayerLayout::Extended && m_pPlaylist && m_pPlaylist->isVisible())
        areas += m_pPlaylist->geometry();
    if (layout != PlayerLayout::Mini && m_app.m_option.m_bEQShow && m_pEq)
        areas += ToQRect(m_app.m_skinMain.MAIN_CTRL_RECT.eqwnd);
    return areas;
}

// Gathered again for each zone drawn, so after changing an option a caller only has to invalidate
// the zone.
ButtonFlags CPlayerWnd::CurrentButtonFlags() const {
    const OPTION_INFO& o = m_app.m_option;
    ButtonFlags f;
    f.playlistShow = o.m_bPlaylistShow;
    f.eqShow = o.m_bEQShow;
    f.visualizationShow = o.m_nVisualizationShow;
    f.mediaLibraryShow = o.m_bMediaLibraryShow;
    f.random = o.m_bRandom;
    f.repeat = o.m_nRepeat;
    f.mute = o.m_bMute;
    f.remain = o.m_bRemain;
    f.windowsEnabled = o.m_bWindowsEnabled;
    const int active = m_display ? m_display->ChannelIsActive() : 0;
    f.playing = active == 1 || active == 2;
    f.enabled = m_zoneEnabled;
    return f;
}

void CPlayerWnd::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The playlist and the equaliser paint themselves, so their areas are cut out before the
    // parent draws.
    p.setClipRegion(event->region() - ChildAreas());
    p.fillRect(rect(), palette().window());
    if (!m_back.isNull()) p.drawPixmap(0, 0, m_back);
    for (int z = 0; z < PLAYER_ZONE_COUNT; ++z)
        if (z != m_nPressed) DrawZone(p, z, 0);
    // A pressed zone takes precedence, and no hover frame is drawn meanwhile. The range tests also
    // keep values meaning no zone from indexing the table.
    if (m_nPressed >= 0 && m_nPressed < PLAYER_ZONE_COUNT) {
        DrawZone(p, m_nPressed, 2);
    } else if (m_nHover >= 0 && m_nHover < PLAYER_ZONE_COUNT) {
        if (m_nPrevHover >= 0 && m_nPrevHover < PLAYER_ZONE_COUNT) DrawZone(p, m_nPrevHover, 0);
        DrawZone(p, m_nHover, 1);
    }
    DrawTexts(p);
    DrawVolumeThumb(p);
    DrawPositionThumb(p);
    DrawMeters(p);
    DrawTime(p);
    if (CurrentLayout() == PlayerLayout::Mini) DrawPreset(p);
}

void CPlayerWnd::DrawZone(QPainter& p, int zone, int state) {
    const QRect& r = m_zones[zone];
    if (r.width() <= 0) return;
    // Volume, position and time have drawing methods of their own, and pause appears through
    // ZONE_PLAY.
    if (zone == ZONE_VOLUME || zone == ZONE_POSITION || zone == ZONE_TIME || zone == ZONE_PAUSE)
        return;
    const ButtonFlags f = CurrentButtonFlags();
    // Only the strip is swapped while playing; the place and the frame still come from the zone
    // asked for.
    const CSkinImageList& strip = m_strips[DrawnStripZone(zone, f)];
    if (strip.IsEmpty()) return;
    strip.Draw(p, ButtonFrame(zone, state, f), r.topLeft());
}

void CPlayerWnd::DrawTexts(QPainter& p) {
    if (!m_display) return;
    const SKIN_ELEMENT_INFO& e = m_app.m_skinElements;
    std::u16string title = m_display->Title();
    // The mini layout has no artist or type zone, so the info text joins the title there.
    if (CurrentLayout() == PlayerLayout::Mini) title += u"  " + m_display->Info();
    const long long length = m_display->LengthSeconds();
    // Seconds are padded to two digits, so 245 becomes (4:05); a length of 0 adds nothing.
    if (length != 0)
        title += QStringLiteral("  (%1:%2)")
                     .arg(length / 60)
                     .arg(length % 60, 2, 10, QLatin1Char('0'))
                     .toStdU16String();
    // The second argument is the scroll slot, the same line number ScrollTextStep uses, and 8, 9
    // and 10 are font kinds of CreateSkinFont.
    DrawTextLine(p, 0, ZONE_TITLE, title, 8, e.MAIN_ELEMENT.main_title_text_color);
    DrawTextLine(p, 1, ZONE_ARTIST, m_display->Artist(), 9, e.MAIN_ELEMENT.artist_text_color);
    DrawTextLine(p, 2, ZONE_TYPE, m_display->Info(), 10, e.MAIN_ELEMENT.type_text_color);
}

void CPlayerWnd::DrawTextLine(QPainter& p, int line, int zone, const std::u16string& text, int font,
                              COLORREF colour) {
    const QRect& r = m_zones[zone];
    if (r.width() <= 0 || text.empty()) return;
    const QString s = QString::fromStdU16String(text);
    const QFont& f = m_app.m_fonts[font];
    const int width = QFontMetrics(f).horizontalAdvance(s);
    // Kept for ScrollTextStep, which does not measure text itself and so depends on the line
    // having been drawn.
    m_nTextWidth[line] = width;
    int& offset = m_display->ScrollPos(line);
    // A title that now fits, after a change of text or layout, goes back to its start, because
    // ScrollTextStep no longer moves it.
    if (line == 0 && width <= r.width()) offset = 0;
    p.save();
    // Intersecting keeps the clip set by paintEvent, so the text cannot run into the child
    // windows.
    p.setClipRect(r, Qt::IntersectClip);
    p.setFont(f);
    p.setPen(QColor(toRgb(colour)));
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    p.drawText(QRect(r.left() - offset, r.top(), width + 1, r.height()), flags, s);
    // A second copy follows 20 pixels behind the first once its start comes into view: width 300,
    // offset 150 and a 200 wide zone put it at 170. ScrollStep relies on this same gap.
    if (width > r.width() && width - offset + 20 < r.width())
        p.drawText(QRect(r.left() + width - offset + 20, r.top(), width + 1, r.height()), flags, s);
    p.restore();
}

void CPlayerWnd::DrawVolumeThumb(QPainter& p) {
    const QRect& zone = m_zones[ZONE_VOLUME];
    const CSkinImageList& strip = m_strips[ZONE_VOLUME];
    if (zone.width() <= 0 || strip.IsEmpty() || !m_display) return;
    const QSize thumb(strip.GetImageWidth(), strip.GetImageHeight());
    const QRect r = VolumeThumbRect(zone, thumb, m_display->Volume());
    strip.Draw(p, m_nVolumeState, r.topLeft());
    m_rcVolumeThumb = r;
}

void CPlayerWnd::DrawPositionThumb(QPainter& p) {
    const QRect& zone = m_zones[ZONE_POSITION];
    const CSkinImageList& strip = m_strips[ZONE_POSITION];
    if (zone.width() <= 0 || strip.IsEmpty() || !m_display) return;
    // The slider's own background under the thumb, from main.bmp at the zone's coordinates.
    Blit(p, zone.topLeft(), m_bmpMain, zone);
    const QSize thumb(strip.GetImageWidth(), strip.GetImageHeight());
    const QRect r =
        PositionThumbRect(zone, thumb, m_display->Position(), m_display->LengthSeconds());
    p.save();
    // PositionThumbRect does not limit a position beyond the length, so the clip keeps the thumb
    // within its zone.
    p.setClipRect(zone, Qt::IntersectClip);
    strip.Draw(p, m_nPositionState, r.topLeft());
    p.restore();
    m_rcPositionThumb = r;
}

void CPlayerWnd::DrawMeters(QPainter& p) {
    // With the meters off or a resize under way, the composed background simply stays visible in
    // their zones.
    if (m_app.m_option.m_nVisualizationShow != 1 || m_bResizing || !m_display) return;
    const auto& s = m_app.m_skinMain.MAIN_SKIN_RECT;
    DrawMeter(p, m_bmpMain, m_zones[ZONE_VISUAL_LEFT], s.visualL, m_display->LevelLeft());
    DrawMeter(p, m_bmpMain, m_zones[ZONE_VISUAL_RIGHT], s.visualR, m_display->LevelRight());
}

void CPlayerWnd::DrawTime(QPainter& p) {
    const QRect& zone = m_zones[ZONE_TIME];
    const CSkinImageList& strip = m_strips[ZONE_TIME];
    // In the hidden half of a blink nothing is drawn, which leaves the bare background.
    if (m_bBlinkHidden || zone.width() <= 0 || strip.IsEmpty() || !m_display) return;
    for (const TimeGlyph& g :
         TimeGlyphs(m_app.m_option.m_bRemain, m_display->LengthSeconds(), m_display->Elapsed(),
                    CurrentLayout() == PlayerLayout::Mini, strip.GetImageWidth()))
        strip.Draw(p, g.frame, QPoint(zone.left() + g.x, zone.top()));
}

void CPlayerWnd::DrawPreset(QPainter& p) {
    const QRect& zone = m_zones[ZONE_PRESET];
    if (zone.width() <= 0) return;
    const QFont& f = m_app.m_fonts[1];
    // Shortened with an ellipsis, since the preset name does not scroll like the title.
    const QString text = QFontMetrics(f).elidedText(
        QString::fromStdU16String(m_app.m_option.m_strPreset), Qt::ElideRight, zone.width());
    p.save();
    p.setFont(f);
    p.setPen(QColor(toRgb(m_app.m_skinElements.EQ_ELEMENT.main_text_color)));
    p.drawText(zone, Qt::AlignCenter | Qt::TextSingleLine, text);
    p.restore();
}

void CPlayerWnd::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    RebuildLayout();
}

void CPlayerWnd::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Snapping applies only to a drag; moves made by the program through setGeometry pass without
    // it.
    if (m_snapper.IsDragging()) m_snapper.OnWindowMoved(x(), y());
}

RECT CPlayerWnd::SnapRect() {
    return toRECT(frameGeometry());
}

void CPlayerWnd::PrepareSnapping() {
    std::vector<ISnapWindow*> others;
    m_librarySnap.reset();
    if (QWidget* library = libraryWidget ? libraryWidget() : nullptr) {
        // Kept in a member because the snapper is given a plain pointer to it, which has to stay
        // valid after this method returns.
        m_librarySnap = std::make_unique<WidgetSnap>(library);
        others.push_back(m_librarySnap.get());
    }
    m_snapper.SetWindows(this, others);
    // Has to follow SetWindows, so that the group is worked out from the new set of windows.
    m_snapper.PrepareGroup(this);
}

int CPlayerWnd::AddFileToPlaylist(const std::u16string& path) {
    return m_pPlaylist ? m_pPlaylist->AddFile(path) : -1;
}

void CPlayerWnd::AddTrackToPlaylist(int driveIndex, int track, int, BOOL play) {
    if (!m_pPlaylist) return;
    const int row = m_pPlaylist->InsertCDTrack(driveIndex, track);
    // Plays only when the track really got a row; a negative row means it was not inserted.
    if (play == 1 && row >= 0 && m_app.m_audioEngine) m_app.m_audioEngine->PlayIndex(row);
}

void CPlayerWnd::ShowAndStart() {
    if (m_pPlaylist) {
        // Comes before SetPlayingIndex, which refers to a row of the list set up here.
        m_pPlaylist->Initialize(m_strListFolder);
        if (m_app.m_option.m_nSongIndex != -1)
            m_pPlaylist->SetPlayingIndex(m_app.m_option.m_nSongIndex);
    }
    if (m_pEq) {
        m_pEq->SelectStoredPreset();
        m_pEq->setVisible(m_app.m_option.m_bEQShow != 0);
    }
    ApplyPlaylistFont();
    StartDisplayTimer();
    // Scroll ticks are armed here once, and OnTimer arms them again after each tick.
    for (int id : {TIMER_SCROLL_TITLE, TIMER_SCROLL_ARTIST, TIMER_SCROLL_INFO})
        m_timers->Start(id, 100);
}

void CPlayerWnd::ApplyPlaylistFont() {
    if (!m_pPlaylist) return;
    const SKIN_ELEMENT_INFO& e = m_app.m_skinElements;
    QFont font(QString::fromStdU16String(e.LIST_ELEMENT.font));
    if (e.LIST_ELEMENT.size > 0) font.setPixelSize(e.LIST_ELEMENT.size);
    m_pPlaylist->setFont(font);
    // Lowered first, so that the header's own minimum does not stand in the way of a small row
    // height from the skin.
    m_pPlaylist->verticalHeader()->setMinimumSectionSize(1);
    m_pPlaylist->verticalHeader()->setDefaultSectionSize(std::max(1, e.LIST_ELEMENT.height));
    QPalette palette = m_pPlaylist->palette();
    palette.setColor(QPalette::Window, QColor(toRgb(e.LIST_ELEMENT.bk_color)));
    palette.setColor(QPalette::Base, QColor(toRgb(e.LIST_ELEMENT.bk_color)));
    palette.setColor(QPalette::Text, QColor(toRgb(e.LIST_ELEMENT.text_color)));
    m_pPlaylist->setPalette(palette);
    m_pPlaylist->update();
}

void CPlayerWnd::RefreshSongDisplay() {
    // Both halves of the blink are stopped and the digits switched on again; killing the timers
    // alone could leave the time hidden.
    m_timers->Kill(TIMER_BLINK_SHOW);
    m_timers->Kill(TIMER_BLINK_HIDE);
    m_bBlinkHidden = 0;
    for (int z : {ZONE_TITLE, ZONE_ARTIST, ZONE_TYPE, ZONE_PLAY, ZONE_TIME})
        InvalidateZone(z);
    std::u16string caption;
    if (m_display) {
        const std::u16string artist = m_display->Artist(), title = m_display->Title();
        // Artist and title are joined by a dash, and without an artist the title stands alone. If
        // both are empty, the caption falls back to the string Create used.
        caption = !artist.empty() ? artist + u" - " + title : title;
    }
    if (caption.empty()) caption = LoadResString(104);
    if (m_owner) SetWindowTextW(m_owner, caption.c_str());
    setWindowTitle(QString::fromStdU16String(caption));
}

void CPlayerWnd::SetDisplayPosition(int seconds) {
    // While the user drags the thumb, updates from playback are ignored so that they do not pull
    // it away.
    if (m_bPositionDragging || !m_display) return;
    m_display->SetPosition(seconds);
    InvalidateZone(ZONE_POSITION);
    InvalidateZone(ZONE_TIME);
}

void CPlayerWnd::InvalidateStateArea() {
    for (int z :
         {ZONE_TITLE, ZONE_ARTIST, ZONE_TYPE, ZONE_PLAY, ZONE_TIME, ZONE_POSITION, ZONE_VOLUME})
        InvalidateZone(z);
}

void CPlayerWnd::ResetTitleScroll() {
    if (!m_display) return;
    for (int i = 0; i < 3; ++i)
        m_display->ScrollPos(i) = 0;
}

void CPlayerWnd::StartDisplayTimer() {
    m_timers->Start(TIMER_DISPLAY, 80);
}
void CPlayerWnd::StopDisplayTimer() {
    m_timers->Kill(TIMER_DISPLAY);
}
void CPlayerWnd::StartButtonStateTimer() {
    // The toolbar's enabled state is polled, so a change in the list may take up to 800 ms to
    // show.
    m_timers->Start(TIMER_BUTTON_STATE, 800);
}
void CPlayerWnd::StopButtonStateTimer() {
    m_timers->Kill(TIMER_BUTTON_STATE);
}

void CPlayerWnd::OnTimer(int id) {
    const bool mini = CurrentLayout() == PlayerLayout::Mini;
    const bool eq = m_app.m_option.m_bEQShow != 0;
    switch (id) {
        case TIMER_DISPLAY:
            OnDisplayTick();
            break;
        case TIMER_BUTTON_STATE:
            RefreshButtonStates();
            break;
        case TIMER_SCROLL_TITLE:
            // The title scrolls in mini mode or with the equaliser closed. The timer is armed
            // again even when nothing moved, so scrolling resumes as soon as the condition holds.
            if (mini || !eq) ScrollTextStep(0, ZONE_TITLE);
            m_timers->Start(id, 100);
            break;
        // The line number is the id's distance from TIMER_SCROLL_TITLE, so the three ids have to
        // stay consecutive: artist gives 1 and info 2, as in DrawTexts.
        case TIMER_SCROLL_ARTIST:
        case TIMER_SCROLL_INFO:
            if (!mini && !eq)
                ScrollTextStep(id - TIMER_SCROLL_TITLE,
                               id == TIMER_SCROLL_ARTIST ? ZONE_ARTIST : ZONE_TYPE);
            m_timers->Start(id, 100);
            break;
        // Hide and show start each other and stop themselves, so one of the two is pending at a
        // time: 400 ms hidden, then 400 ms visible.
        case TIMER_BLINK_HIDE:
            m_timers->Kill(id);
            m_bBlinkHidden = 1;
            InvalidateZone(ZONE_TIME);
            m_timers->Start(TIMER_BLINK_SHOW, 400);
            break;
        case TIMER_BLINK_SHOW:
            m_timers->Kill(id);
            m_bBlinkHidden = 0;
            InvalidateZone(ZONE_TIME);
            m_timers->Start(TIMER_BLINK_HIDE, 400);
            break;
        // The ids are written out one by one, so a further band would need its own case besides a
        // larger EQ_BANDS.
        case IDT_EQ_BAND_FIRST + 0:
        case IDT_EQ_BAND_FIRST + 1:
        case IDT_EQ_BAND_FIRST + 2:
        case IDT_EQ_BAND_FIRST + 3:
        case IDT_EQ_BAND_FIRST + 4:
        case IDT_EQ_BAND_FIRST + 5:
        case IDT_EQ_BAND_FIRST + 6:
        case IDT_EQ_BAND_FIRST + 7:
        case IDT_EQ_BAND_FIRST + 8:
        case IDT_EQ_BAND_FIRST + 9:
            if (m_pEq) m_pEq->OnTimer(id);
            break;
        case IDT_PLAYER_HOVER:
            // Killed before the menu opens, so that one hover opens it once.
            m_timers->Kill(id);
            ShowPlaylistButtonMenu(m_nMenuZone);
            break;
        default:
            break;
    }
}

void CPlayerWnd::StartPauseBlink() {
    // Begins with the hide timer, so the time stays visible for the first 400 ms.
    // RefreshSongDisplay ends the blinking.
    m_timers->Start(TIMER_BLINK_HIDE, 400);
}

void CPlayerWnd::ScrollTextStep(int line, int zone) {
    if (!m_display) return;
    const std::u16string text = line == 0   ? m_display->Title()
                                : line == 1 ? m_display->Artist()
                                            : m_display->Info();
    // Text that fits stays still. The width is the one measured at the last drawing, so a line not
    // drawn yet does not scroll either.
    if (text.empty() || m_nTextWidth[line] <= m_zones[zone].width()) return;
    int& offset = m_display->ScrollPos(line);
    // The reference leads to the display's own slot, so this moves the text for the next paint.
    offset = ScrollStep(offset, m_nTextWidth[line]);
    InvalidateZone(zone);
}

void CPlayerWnd::OnDisplayTick() {
    if (!m_display) return;
    if (m_display->LevelLeft() != 0 || m_display->LevelRight() != 0) {
        // Sound re-arms the single repaint that silence is allowed below.
        m_bSilenceDrawn = 0;
        // With the equaliser open the meters are not repainted.
        if (m_app.m_option.m_bEQShow || !m_timers->IsRunning(TIMER_DISPLAY)) return;
    } else {
        // The first silent tick still repaints, to clear the bars, and later ones do nothing:
        // levels 40, 0, 0 give repaint, repaint, skip.
        if (m_bSilenceDrawn) return;
        m_bSilenceDrawn = 1;
    }
    ++m_nMeterRepaints;
    InvalidateZone(ZONE_VISUAL_LEFT);
    InvalidateZone(ZONE_VISUAL_RIGHT);
}

void CPlayerWnd::RefreshButtonStates() {
    if (m_app.m_option.m_bClosing || !playlistRowCount || !m_timers->IsRunning(TIMER_BUTTON_STATE))
        return;
    const int rows = playlistRowCount();
    const int selected = playlistSelectedCount ? playlistSelectedCount() : 0;
    // Starts at ZONE_ADD, so the zones before it are left alone. Save and clear need at least one
    // row, ZONE_MUSICID needs a selection, and the remaining zones count as enabled.
    for (int z = ZONE_ADD; z < PLAYER_ZONE_COUNT; ++z) {
        int enabled = 1;
        if (z == ZONE_SAVE || z == ZONE_CLEAR) enabled = rows >= 1 ? 1 : 0;
        if (z == ZONE_MUSICID) enabled = selected >= 1 ? 1 : 0;
        // Only a real change is repainted, so a tick that finds nothing new costs no drawing.
        if (enabled != m_zoneEnabled[z]) {
            m_zoneEnabled[z] = enabled;
            InvalidateZone(z);
        }
    }
}

void CPlayerWnd::ToggleExtendedMode() {
    OPTION_INFO& o = m_app.m_option;
    const SKIN_MAIN_INFO& s = m_app.m_skinMain;
    o.m_bPlaylistShow = o.m_bPlaylistShow ? 0 : 1;
    if (!o.m_bPlaylistShow) {
        const RECT& m = s.MAIN_BODY.rect_main;
        // Both layouts are anchored at m_ptMainPos, so the top-left corner stays the same when the
        // list opens or closes.
        o.m_rcMain = {o.m_ptMainPos.x, o.m_ptMainPos.y, o.m_ptMainPos.x + rw(m),
                      o.m_ptMainPos.y + rh(m)};
        if (m_pPlaylist) m_pPlaylist->hide();
        setGeometry(o.m_ptMainPos.x, o.m_ptMainPos.y, rw(m), rh(m));
    } else {
        const RECT& m = s.MAIN_BODY.rect_mainex;
        RECT& r = o.m_rcMainEx;
        // Keeps a height the user stretched to, but never below the skin's: a stored 0 gives the
        // height of rect_mainex.
        const int h = std::max(rh(r), rh(m));
        r = {o.m_ptMainPos.x, o.m_ptMainPos.y, o.m_ptMainPos.x + rw(m), o.m_ptMainPos.y + h};
        setGeometry(r.left, r.top, rw(r), rh(r));
        if (m_pPlaylist) m_pPlaylist->show();
    }
    // Covers the case where the geometry did not change and no resize event came; the option flag
    // is already the new one.
    RebuildLayout();
}

// Flips the mini flag, unpacks the skin again, loads it for the new layout, places the window and
// removes the unpacked folder. A failed unpack or load restores the flag.
BOOL CPlayerWnd::ToggleMiniMode() {
    OPTION_INFO& o = m_app.m_option;
    const int before = o.m_bMiniShow;
    // Set before LoadSkin, because CurrentLayout reads this flag while the window is being sized
    // and composed.
    o.m_bMiniShow = before ? 0 : 1;
    const std::u16string folder = m_strSkinUnpackFolder + u"\\" + o.m_strSkinName;
    if (!unpackSkin || !unpackSkin(m_strSkinsFolder + u"\\" + o.m_strSkinName + u".skin", folder)) {
        // The flag follows the layout actually shown.
        o.m_bMiniShow = before;
        return FALSE;
    }
    const BOOL loaded = LoadSkin(o.m_strSkinName, o.m_bMiniShow);
    if (loaded) {
        const SKIN_MAIN_INFO& s = m_app.m_skinMain;
        // LoadSkin has just used the layout's stored rectangle; the branches below move the
        // top-left corner to m_ptMainPos, which all layouts share here.
        if (o.m_bMiniShow) {
            RECT& r = o.m_rcMini;
            const RECT& m = s.MAIN_BODY.rect_mini;
            const int w = std::max(rw(r), rw(m));
            r = {o.m_ptMainPos.x, o.m_ptMainPos.y, o.m_ptMainPos.x + w, o.m_ptMainPos.y + rh(m)};
            setGeometry(r.left, r.top, rw(r), rh(r));
        } else if (o.m_bPlaylistShow == 1) {
            setGeometry(o.m_ptMainPos.x, o.m_ptMainPos.y, rw(o.m_rcMainEx), rh(o.m_rcMainEx));
        } else {
            const RECT& m = s.MAIN_BODY.rect_main;
            setGeometry(o.m_ptMainPos.x, o.m_ptMainPos.y, rw(m), rh(m));
        }
        // The title text differs between the layouts, since mini adds the info, so an old offset
        // would no longer fit.
        ResetTitleScroll();
        setFocus();
    } else {
        o.m_bMiniShow = before;
    }
    // The files are needed only while LoadSkin runs, so the folder goes after a failed load too.
    if (deleteSkinFolder) deleteSkinFolder(folder);
    return loaded;
}

void CPlayerWnd::ToggleEQWindow() {
    OPTION_INFO& o = m_app.m_option;
    o.m_bEQShow = o.m_bEQShow ? 0 : 1;
    if (m_pEq) m_pEq->setVisible(o.m_bEQShow != 0);
    InvalidateZone(ZONE_EQ);
    // The whole window is repainted, not just the button, because the equaliser covered or
    // uncovers part of it.
    update();
}

void CPlayerWnd::ToggleVisualization() {
    OPTION_INFO& o = m_app.m_option;
    // With the equaliser open the button does not toggle: it closes the equaliser and turns the
    // meters on, even if they were on already. Only with it closed does the flag flip.
    if (o.m_bEQShow) {
        o.m_bEQShow = 0;
        if (m_pEq) m_pEq->hide();
        InvalidateZone(ZONE_EQ);
        o.m_nVisualizationShow = 1;
        update();
    } else {
        o.m_nVisualizationShow = o.m_nVisualizationShow ? 0 : 1;
    }
    InvalidateZone(ZONE_VIZ);
}

void CPlayerWnd::ToggleMediaLibrary() {
    ShowMediaLibrary(m_app.m_option.m_bMediaLibraryShow ? 0 : 1);
}

void CPlayerWnd::ShowMediaLibrary(int show) {
    OPTION_INFO& o = m_app.m_option;
    // Compared as yes or no, so any nonzero value counts as shown. Without a change nothing is
    // repainted and the focus is not taken.
    if ((o.m_bMediaLibraryShow != 0) == (show != 0)) return;
    o.m_bMediaLibraryShow = show ? 1 : 0;
    // The option is updated even when no library window exists.
    if (ILibraryWindow* library = m_app.GetMediaLibraryWnd()) library->Show(show != 0);
    InvalidateZone(ZONE_ML);
    setFocus();
}

// Matches the player's height to the library it docked to, switching between normal and extended
// as needed. Mini mode, kinds 1 and 3, and an absent library leave everything as it is.
void CPlayerWnd::OnDockChanged(int kind) {
    const PlayerLayout layout = CurrentLayout();
    QWidget* library = libraryWidget ? libraryWidget() : nullptr;
    if (layout == PlayerLayout::Mini || kind == 1 || kind == 3 || !library) return;
    OPTION_INFO& o = m_app.m_option;
    const SKIN_MAIN_INFO& s = m_app.m_skinMain;
    const int hl = library->height(), hp = frameGeometry().height();
    if (hp == hl) return;
    int h = height();
    if (layout == PlayerLayout::Extended) {
        // With rect_main 200 high and rect_mainex 400, a library of 500 stretches the player to
        // 500, one of 300 gives the extended minimum of 400, and one of 150 closes the list and
        // gives 200.
        if (hl >= rh(s.MAIN_BODY.rect_mainex)) {
            h = hl;
        } else if (rh(s.MAIN_BODY.rect_main) >= hl) {
            o.m_bPlaylistShow = 0;
            h = rh(s.MAIN_BODY.rect_main);
        } else {
            h = rh(s.MAIN_BODY.rect_mainex);
        }
    } else {
        // The normal layout has a fixed height, so only a library taller than rect_mainex changes
        // it: with 400 there, 350 is ignored and 500 opens the list at 500.
        if (hl <= rh(s.MAIN_BODY.rect_mainex)) return;
        o.m_bPlaylistShow = 1;
        h = hl;
    }
    // Follows the change of the playlist flag, because resizeEvent composes for whatever layout
    // the flag selects.
    resize(width(), h);
    RebuildLayout();
    update();
    // The size changed in the middle of the drag, so the drag is ended here and does not go on
    // with the old measurements.
    if (m_snapper.IsDragging()) m_snapper.EndDrag(this);
}
