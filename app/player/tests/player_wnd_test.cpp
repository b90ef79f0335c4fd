// The player window on the fixture skin: zones per layout, the composed background and its region,
// button frames, time, texts, thumbs, meters, timers, placement and failing skin loads.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <QHeaderView>
#include <QMenu>
#include <QTest>
#include <map>
#include <set>

#include "app_state.h"
#include "common/resource_module.h"
#include "common/resources.h"
#include "controls_support.h"
#include "library_messages.h"
#include "player_fixture.h"
#include "player_layout.h"
#include "player_wnd.h"
#include "playlist_file.h"
#include "support.h"
#include "utils.h"
#include "win/path.h"
#include "win/text.h"
#include "window_region.h"

namespace {

using ctltest::FakeTimers;

// Every override only reads or writes a public field, so a test sets a value and the player picks
// it up at its next paint or timer tick, with no playback behind it. The player owns the object;
// the test reaches it through a plain pointer.
class FakeDisplay : public IPlayerDisplay {
  public:
    std::u16string title, artist, info;
    long long length = 0, elapsed = 0;
    // The active field is what ChannelIsActive returns: the tests use 1 for a playing song and 3
    // for a paused one, which shows the play button again.
    int position = 0, left = 0, right = 0, active = 0, volume = 50;
    // One offset per text line: 0 is the title, 1 the artist, 2 the information line.
    int scroll[3] = {0, 0, 0};
    std::u16string Title() override { return title; }
    std::u16string Artist() override { return artist; }
    std::u16string Info() override { return info; }
    long long LengthSeconds() override { return length; }
    long long Elapsed() override { return elapsed; }
    int Position() override { return position; }
    void SetPosition(int s) override { position = s; }
    int LevelLeft() override { return left; }
    int LevelRight() override { return right; }
    int ChannelIsActive() override { return active; }
    int Volume() override { return volume; }
    // Returns a reference, so the player moves and resets the offset in place and a test can both
    // read it and preset it. The index is not checked: it has to be 0 to 2.
    int& ScrollPos(int line) override { return scroll[line]; }
};

// Adds up the rectangles a QRegion is made of. They never overlap, so no pixel counts twice and
// the sum is the exact number of pixels covered.
long long regionArea(const QRegion& r) {
    long long n = 0;
    // One factor is widened before the multiplication, so the product is formed in 64 bits.
    for (const QRect& rect : r)
        n += static_cast<long long>(rect.width()) * rect.height();
    return n;
}

// Builds one player per test on the fixture skin, with a fake display and fake timers. Time passes
// only when a test calls Advance on the timers, so results do not depend on the machine's speed.
// Options are changed directly in app, and the player sees them when it next paints, ticks or
// loads.
class PlayerTest : public ::testing::Test {
  protected:
    // The skin goes into app before the player is made, and the hooks are set after Create but
    // before the player is shown.
    void SetUp() override {
        ctltest::LoadFixtureSkin(app);
        auto d = std::make_unique<FakeDisplay>();
        // The plain pointer is taken before the unique_ptr is moved into the player; afterwards d
        // is empty.
        display = d.get();
        auto t = std::make_unique<FakeTimers>();
        timers = t.get();
        player = playertest::MakePlayer(app, std::move(d), std::move(t), FALSE);
        // A fatal failure here makes the test framework skip the test body but still run TearDown,
        // which therefore checks player before using it.
        ASSERT_TRUE(player->Create(nullptr));
        player->SetSkinsFolder(u"E:");
        // Unpacks nothing: it counts the call and reports unpackResult, so a test can make the
        // step before the skin load fail at will.
        player->unpackSkin = [this](const std::u16string&, const std::u16string&) -> BOOL {
            ++unpacked;
            return unpackResult;
        };
        // Only counts, so the fixture skin's folder is left alone however often the player asks
        // for a removal.
        player->deleteSkinFolder = [this](const std::u16string&) { ++deleted; };
        // By default there is no library window; the docking test replaces this hook with one that
        // returns a widget.
        player->libraryWidget = [] { return nullptr; };
        // Shown, so that sizes and paints take effect at once.
        player->show();
    }
    // Destroy runs while the object is still alive, then reset frees it together with the display
    // and the timers. The reset flag is a global, so leaving it set would make the next test's
    // skin load place the windows as after a reset.
    void TearDown() override {
        if (player) player->Destroy();
        player.reset();
        g_bResetRequested = FALSE;
    }
    void load(PlayerLayout layout) { playertest::LoadLayout(app, *player, layout); }
    QImage grab() { return ctltest::Grab(*player); }
    // Takes the colour at the centre of one frame of a strip whose frames lie side by side. With 6
    // frames in 120 pixels a frame is 20 wide, and frame 2 is read at x = 2 * 20 + 10 = 50. A
    // comparison tells two frames apart only where their centre colours differ.
    QRgb stripColour(const char* file, int frames, int frame) {
        auto strip = LoadBitmapFile(u"E:\\skin\\" + shelltest::u(file));
        EXPECT_TRUE(strip);
        const int w = strip->width() / frames;
        // Forces the alpha byte to opaque, as the other probes do, so that a picture and a grab
        // compare by colour alone.
        return strip->pixel(frame * w + w / 2, strip->height() / 2) | 0xFF000000;
    }
    // The colour drawn at the centre of a zone.
    QRgb at(const QImage& image, int zone) {
        // Zones are in the player's own coordinates and are read at the time of the call, so the
        // image has to be grabbed in the layout and size the player still has.
        const QRect& r = player->Zones()[zone];
        return image.pixel(r.center()) | 0xFF000000;
    }
    QImage mainBmp() { return *LoadBitmapFile(u"E:\\skin\\main.bmp"); }

    // Declared before the player and so destroyed after it, since the player keeps reading this
    // state while it lives.
    CAppState app;
    // Not owned, like the timers pointer below: both dangle once TearDown has reset the player.
    FakeDisplay* display = nullptr;
    FakeTimers* timers = nullptr;
    std::unique_ptr<CPlayerWnd> player;
    int unpacked = 0, deleted = 0;
    // Set to FALSE to make ToggleMiniMode stop before it reads a skin.
    BOOL unpackResult = TRUE;
};

// ---- Zones and layouts ----------------------------------------------------------------------

TEST_F(PlayerTest, ZoneTablePerLayoutFollowsTheControlSections) {
    app.m_option.m_bMiniShow = 0;
    ASSERT_TRUE(player->LoadSkin(u"skin", FALSE));
    // A reference, not a copy. Loading the mini layout overwrites this same structure with the
    // mini section's rectangles, so the pointers in the table below serve for both loads.
    const auto& c = app.m_skinMain.MAIN_CTRL_RECT;
    struct Row {
        int zone;
        const RECT* rect;
        // True for a zone that also has a rectangle in the mini layout; the others have to come
        // out with width 0 there.
        bool mini;
    };
    const Row rows[] = {
        {ZONE_LOGO, &c.logo, true},
        {ZONE_PL, &c.pl, false},
        {ZONE_EQ, &c.eq, false},
        {ZONE_VIZ, &c.viz, false},
        {ZONE_ML, &c.ml, true},
        {ZONE_MINI, &c.mini, true},
        {ZONE_HIDE, &c.hide, true},
        {ZONE_CLOSE, &c.close, true},
        {ZONE_PLAY, &c.play, true},
        {ZONE_PREV, &c.prev, true},
        {ZONE_NEXT, &c.next, true},
        {ZONE_REPEAT, &c.repeat, false},
        {ZONE_RANDOM, &c.random, false},
        {ZONE_ADD, &c.add, false},
        {ZONE_SAVE, &c.save, false},
        {ZONE_CLEAR, &c.clear, false},
        {ZONE_MUSICID, &c.musicid, false},
        {ZONE_VOLUME, &c.volume, true},
        {ZONE_MUTE, &c.mute, true},
        {ZONE_REMAIN, &c.remain, true},
        {ZONE_TIME, &c.time, true},
        {ZONE_POSITION, &c.position, false},
        {ZONE_VISUAL_LEFT, &c.visual_left, true},
        {ZONE_VISUAL_RIGHT, &c.visual_right, true},
        {ZONE_TITLE, &c.title, true},
        {ZONE_ARTIST, &c.artist, false},
        {ZONE_TYPE, &c.type, false},
        {ZONE_SIZE, &c.size, true},
    };
    // A table of its own, so it still holds the normal rectangles after the second load and can be
    // compared with the mini ones at the end.
    const ZoneTable normal = ZonesFromSkin(app.m_skinMain, false);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.zone);
        EXPECT_EQ(normal[r.zone], ToQRect(*r.rect));
        // Without this, a rectangle missing from the skin would pass the comparison as empty
        // against empty.
        EXPECT_GT(normal[r.zone].width(), 0);
    }
    // These zones have no rectangle in the normal layout. Pause is drawn in the play button's
    // place, and the preset zone gets its rectangle from the mini section alone.
    for (int z : {ZONE_PAUSE, ZONE_24, ZONE_25, ZONE_PRESET, ZONE_29})
        EXPECT_EQ(normal[z].width(), 0) << z;

    ASSERT_TRUE(player->LoadSkin(u"skin", TRUE));
    const ZoneTable mini = ZonesFromSkin(app.m_skinMain, true);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.zone);
        if (r.mini) {
            EXPECT_EQ(mini[r.zone], ToQRect(*r.rect));
        } else {
            EXPECT_EQ(mini[r.zone].width(), 0) << "emptied before the mini section is read";
        }
    }
    EXPECT_EQ(mini[ZONE_PRESET], ToQRect(app.m_skinMain.MINI_CTRL_RECT.preset));
    EXPECT_GT(mini[ZONE_PRESET].width(), 0);
    // The mini section's own rectangles, not the normal ones.
    EXPECT_NE(mini[ZONE_PLAY], normal[ZONE_PLAY]);
}

TEST_F(PlayerTest, WideningTheMiniPlayerMovesTheRightHandZones) {
    load(PlayerLayout::Mini);
    const RECT m = app.m_skinMain.MAIN_BODY.rect_mini;
    // A copy, because Zones() hands out the live table and the resize changes it.
    const ZoneTable before = player->Zones();
    // Only the width grows, by 80 pixels, so each difference below is either 0 or exactly 80.
    player->resize(m.right - m.left + 80, m.bottom - m.top);
    const ZoneTable& after = player->Zones();
    // These zones keep their distance from the right edge: they shift by the full 80 pixels and
    // keep their size.
    for (int z : {ZONE_SIZE, ZONE_MINI, ZONE_HIDE, ZONE_CLOSE, ZONE_PRESET, ZONE_VISUAL_LEFT,
                  ZONE_VISUAL_RIGHT})
        EXPECT_EQ(after[z], before[z].translated(80, 0)) << z;
    EXPECT_EQ(after[ZONE_TITLE].left(), before[ZONE_TITLE].left());
    // The title takes up the extra width. Its left edge stays and its right edge moves along with
    // the zones beside it, so no gap opens.
    EXPECT_EQ(after[ZONE_TITLE].width(), before[ZONE_TITLE].width() + 80);
    for (int z : {ZONE_LOGO, ZONE_PLAY, ZONE_PREV, ZONE_NEXT, ZONE_VOLUME, ZONE_TIME, ZONE_ML})
        EXPECT_EQ(after[z], before[z]) << z;
}

TEST_F(PlayerTest, GrowingTheExtendedPlayerMovesThePlaylistButtonsAndGrip) {
    load(PlayerLayout::Extended);
    const RECT m = app.m_skinMain.MAIN_BODY.rect_mainex;
    const ZoneTable before = player->Zones();
    // Also copied before the resize, to measure the list's growth against it.
    const QRect listBefore = player->PlaylistRect();
    player->resize(m.right - m.left, m.bottom - m.top + 50);
    const ZoneTable& after = player->Zones();
    // The playlist buttons hang on the bottom edge, so 50 pixels more height move them down by 50
    // with x and size unchanged.
    for (int z : {ZONE_ADD, ZONE_SAVE, ZONE_CLEAR, ZONE_MUSICID})
        EXPECT_EQ(after[z], before[z].translated(0, 50)) << z;
    EXPECT_EQ(after[ZONE_SIZE].top(), before[ZONE_SIZE].top() + 50);
    // Left plus width is used because a RECT's right is one past the last pixel, while
    // QRect::right() is the last pixel itself; comparing the two directly would be off by one.
    EXPECT_EQ(after[ZONE_SIZE].left() + after[ZONE_SIZE].width(),
              app.m_skinMain.MAIN_SKIN_RECT.bodyex.right);
    EXPECT_EQ(after[ZONE_PLAY], before[ZONE_PLAY]);
    // The list area takes the whole 50 pixels, as the buttons above it stay put and those below it
    // move down.
    EXPECT_EQ(player->PlaylistRect().height(), listBefore.height() + 50);
    // The control leaves room for the skinned bars.
    const auto& bars = app.m_skinElements.SCROLLBAR_CTRL_RECT;
    EXPECT_EQ(player->PlaylistControl()->geometry().width(),
              player->PlaylistRect().width() - (bars.tile_vert.right - bars.tile_vert.left));
}

TEST_F(PlayerTest, AListFramePieceWithoutWidthGivesNoRegionAndNoListPlacement) {
    // A copy, so the broken rectangle below stays out of the skin the player is using.
    SKIN_MAIN_INFO skin = app.m_skinMain;
    const ZoneTable zones = ZonesFromSkin(skin, false);
    // The same call with the untouched skin comes first. It shows that region and placement are
    // normally given, so the changed rectangle alone accounts for their absence in the second
    // result.
    ComposedLayout good = ComposeLayout(PlayerLayout::Extended, mainBmp(), skin, zones, 300, 400);
    EXPECT_TRUE(good.region);
    EXPECT_TRUE(good.placeList);
    // Moves the right edge onto the left one, which gives the piece a width of 0.
    skin.MAIN_SKIN_RECT.plLT.right = skin.MAIN_SKIN_RECT.plLT.left;
    ComposedLayout bad = ComposeLayout(PlayerLayout::Extended, mainBmp(), skin, zones, 300, 400);
    EXPECT_FALSE(bad.region);
    EXPECT_FALSE(bad.placeList);
}

TEST_F(PlayerTest, PiecesOutsideThePictureAreClippedNotRead) {
    SKIN_MAIN_INFO skin = app.m_skinMain;
    // The source rectangle starts 50 pixels left of and above the picture and ends far beyond it,
    // so clipping is needed on all four sides.
    skin.MAIN_SKIN_RECT.body = {-50, -50, 5000, 5000};
    const ZoneTable zones = ZonesFromSkin(skin, false);
    const QImage main = mainBmp();
    // The piece's corner (-50, -50) goes to (0, 0) of the composition. Picture pixel (0, 0)
    // therefore lands at (50, 50), while (10, 10) would come from (-40, -40), where there is no
    // picture.
    ComposedLayout c = ComposeLayout(PlayerLayout::Normal, main, skin, zones, 300, 120);
    // The picture lands at (50, 50); what lies outside it stays white.
    EXPECT_EQ(c.back.pixel(50, 50) | 0xFF000000, main.pixel(0, 0) | 0xFF000000);
    EXPECT_EQ(c.back.pixel(10, 10) | 0xFF000000, 0xFFFFFFFFu);
}

// The region's area against an independent composition of the same pieces.
TEST_F(PlayerTest, RegionCoversExactlyTheOpaquePixelsOfTheComposition) {
    struct Case {
        PlayerLayout layout;
        const char* name;
        int dw, dh;  // beyond the layout's size
    };
    // The mini player is also widened by 80, so that its stretched middle takes part in the
    // comparison. The extended one is 300 x 360 in the skin and reaches 600 x 500.
    const Case cases[] = {
        {PlayerLayout::Normal, "normal", 0, 0},
        {PlayerLayout::Extended, "extended", 300, 140},  // 600 x 500
        {PlayerLayout::Mini, "mini", 80, 0},
    };
    const std::string source =
        std::getenv("TALMO_SOURCE_DIR") ? std::getenv("TALMO_SOURCE_DIR") : ".";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.layout);
        // Worked out after the load, which is what gives the player the layout's own size.
        const QSize size = player->size() + QSize(c.dw, c.dh);
        player->resize(size);
        if (c.layout == PlayerLayout::Extended) {
            ASSERT_EQ(player->size(), QSize(600, 500));
        }
        // The script composes the same layout from the skin's files without using the player's
        // code and prints the number of opaque pixels. Its output is parsed as a single number, so
        // it must print nothing else.
        const auto out = shelltest::run(
            "/usr/bin/python3 " + shelltest::quote(source + "/app/player/tests/player_mask.py") +
            " " + shelltest::quote(ctltest::FixtureSkinFolder()) + " " + c.name + " " +
            std::to_string(size.width()) + " " + std::to_string(size.height()));
        ASSERT_EQ(out.status, 0) << out.out;
        EXPECT_EQ(regionArea(player->WindowRegion()), std::stoll(out.out));
        // Shows that the skin has see-through pixels in this layout. Otherwise a region that is
        // simply the whole window could pass the comparison above.
        EXPECT_LT(regionArea(player->WindowRegion()),
                  static_cast<long long>(size.width()) * size.height());
    }
}

// ---- Buttons --------------------------------------------------------------------------------

TEST(ButtonFrames, ToggleRules) {
    // One row gives the frames of one zone for one toggle value, in the three mouse states: 0 at
    // rest, 1 hovered, 2 pressed.
    struct Case {
        int zone;
        int on;  // the toggle's value
        int resting, hover, pressed;
    };
    // Six-frame strips hold their on look first (0 on, 1 on hovered, 2 off, 3 off hovered); the
    // repeat strip's "on" is the option's 1 (playback stops at the list's ends), so it runs the
    // other way round; four-frame toggles hold their off look first.
    const Case cases[] = {
        {ZONE_PL, 1, 0, 1, 4},     {ZONE_PL, 0, 2, 3, 4},     {ZONE_EQ, 1, 0, 1, 4},
        {ZONE_EQ, 0, 2, 3, 4},     {ZONE_VIZ, 0, 2, 3, 4},    {ZONE_ML, 1, 0, 1, 4},
        {ZONE_RANDOM, 1, 0, 1, 4}, {ZONE_RANDOM, 0, 2, 3, 5}, {ZONE_REPEAT, 1, 2, 3, 5},
        {ZONE_REPEAT, 0, 0, 1, 4}, {ZONE_MUTE, 0, 0, 1, 0},   {ZONE_MUTE, 1, 2, 3, 2},
        {ZONE_REMAIN, 1, 2, 3, 2}, {ZONE_REMAIN, 0, 0, 1, 0}, {ZONE_PLAY, 0, 0, 1, 2},
        {ZONE_CLOSE, 1, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "zone " << c.zone << " on " << c.on);
        ButtonFlags f;
        // All toggles get the same value, so a row needs only the zone and one number. The repeat
        // row with value 1 gives frames 2, 3 and 5, the random row with value 1 gives 0, 1 and 4:
        // the same flag value, opposite looks.
        f.playlistShow = f.eqShow = f.visualizationShow = f.mediaLibraryShow = c.on;
        f.random = f.repeat = f.mute = f.remain = c.on;
        EXPECT_EQ(ButtonFrame(c.zone, 0, f), c.resting);
        EXPECT_EQ(ButtonFrame(c.zone, 1, f), c.hover);
        EXPECT_EQ(ButtonFrame(c.zone, 2, f), c.pressed);
    }
    // A fresh set of flags, so the toggles of the last case have no part in the disabled frames.
    ButtonFlags f;
    f.windowsEnabled = 0;
    // Being disabled wins over the mouse: frame 3 is drawn whether the zone is at rest, hovered or
    // pressed.
    for (int state : {0, 1, 2})
        EXPECT_EQ(ButtonFrame(ZONE_CLOSE, state, f), 3);
    // Disables a single zone. Clear, which is not marked, still gets its hover frame below, even
    // with the windows flag at 0.
    f.enabled[ZONE_SAVE] = 0;
    for (int state : {0, 1, 2})
        EXPECT_EQ(ButtonFrame(ZONE_SAVE, state, f), 3);
    EXPECT_EQ(ButtonFrame(ZONE_CLEAR, 1, f), 1);
    // While a song plays, the play zone borrows the pause strip. Only the picture changes: the
    // zone and its rectangle remain those of play.
    f.playing = 1;
    EXPECT_EQ(DrawnStripZone(ZONE_PLAY, f), ZONE_PAUSE);
    f.playing = 0;
    EXPECT_EQ(DrawnStripZone(ZONE_PLAY, f), ZONE_PLAY);
}

TEST_F(PlayerTest, ButtonsAreDrawnInTheirFramesByProbe) {
    load(PlayerLayout::Extended);
    // For repeat the value 1 means the off look, so this button and the switched-off random button
    // both rest in frame 2.
    app.m_option.m_nRepeat = 1;
    app.m_option.m_bRandom = 0;
    QImage image = grab();
    EXPECT_EQ(at(image, ZONE_REPEAT), stripColour("btn_main_repeat.bmp", 6, 2));
    EXPECT_EQ(at(image, ZONE_RANDOM), stripColour("btn_main_random.bmp", 6, 2));
    EXPECT_EQ(at(image, ZONE_PLAY), stripColour("btn_main_play.bmp", 4, 0));
    // State 2 with repeat at 1 gives frame 5, the pressed look of a button that is off.
    player->SetPressed(ZONE_REPEAT);
    image = grab();
    EXPECT_EQ(at(image, ZONE_REPEAT), stripColour("btn_main_repeat.bmp", 6, 5));
    // -1 stands for no zone; without it the pressed look would stay for the grabs that follow.
    player->SetPressed(-1);
    // Random is off, so hovering moves it from frame 2 to frame 3.
    player->SetHover(ZONE_RANDOM);
    image = grab();
    EXPECT_EQ(at(image, ZONE_RANDOM), stripColour("btn_main_random.bmp", 6, 3));
    player->SetHover(-1);

    // Pause while playing, close disabled with the windows.
    display->active = 1;
    // No call tells the player about the change: the option is read when the next grab paints the
    // window.
    app.m_option.m_bWindowsEnabled = 0;
    image = grab();
    EXPECT_EQ(at(image, ZONE_PLAY), stripColour("btn_main_pause.bmp", 4, 0));
    EXPECT_EQ(at(image, ZONE_CLOSE), stripColour("btn_main_close.bmp", 4, 3));
    display->active = 3;  // paused
    image = grab();
    EXPECT_EQ(at(image, ZONE_PLAY), stripColour("btn_main_play.bmp", 4, 0));

    // The playlist buttons disabled by the state timer: an empty list, nothing selected.
    int rows = 0, selected = 0;
    // The hooks capture the local counts by reference, so changing a variable is enough for the
    // next timer tick to see it.
    player->playlistRowCount = [&] { return rows; };
    player->playlistSelectedCount = [&] { return selected; };
    // Lets the button state timer fire. The enabled marks change on that tick, not when the counts
    // do, so a grab before it would still show the old look.
    timers->Advance(800);
    image = grab();
    for (auto [zone, file] : {std::pair{ZONE_SAVE, "btn_main_save.bmp"},
                              {ZONE_CLEAR, "btn_main_clear.bmp"},
                              {ZONE_MUSICID, "btn_main_musicid.bmp"}})
        EXPECT_EQ(at(image, zone), stripColour(file, 4, 3)) << file;
    // Adding needs neither rows nor a selection, so this button keeps frame 0 beside the three
    // disabled ones.
    EXPECT_EQ(at(image, ZONE_ADD), stripColour("btn_main_add.bmp", 4, 0));
}

// Equaliser, Shuffle and Repeat show the state they name, the one the menus tick (the
// equaliser shown, shuffle on, the list starting again after its end): after each click the
// button rests in its strip's on look (frame 0) while on and its off look (frame 2) while off.
TEST_F(PlayerTest, ToggleButtonsShowTheStateTheMenusTickAfterEachClick) {
    load(PlayerLayout::Extended);
    OPTION_INFO& o = app.m_option;
    // All three buttons start in their off look, so the first click turns each one on and the
    // second turns it off again.
    o.m_bEQShow = 0;
    o.m_bRandom = 0;
    o.m_nRepeat = 1;  // the list ends after its last song
    struct Case {
        const char* what;
        int zone;
        const char* strip;
        // Reads the option each time it is called, so one function gives the state before and
        // after a click. Repeat counts as on at 0, the two others at 1.
        std::function<bool()> ticked;
    };
    const Case cases[] = {
        {"Equaliser", ZONE_EQ, "btn_main_eq.bmp", [&] { return o.m_bEQShow == 1; }},
        {"Shuffle", ZONE_RANDOM, "btn_main_random.bmp", [&] { return o.m_bRandom == 1; }},
        {"Repeat", ZONE_REPEAT, "btn_main_repeat.bmp", [&] { return o.m_nRepeat == 0; }},
    };
    for (const Case& c : cases) {
        for (int click = 1; click <= 2; ++click) {
            SCOPED_TRACE(testing::Message() << c.what << " click " << click);
            const bool before = c.ticked();
            // A real mouse click at the zone's centre, so the way from the mouse position to the
            // command is tested along with the drawing.
            QTest::mouseClick(player.get(), Qt::LeftButton, Qt::NoModifier,
                              player->Zones()[c.zone].center());
            // Fatal, because after a click that changed nothing the colour check would only
            // confirm the look of the old state.
            ASSERT_NE(c.ticked(), before);
            // Clears a hover the click may have left. A hovered button shows frame 1 or 3, not the
            // resting frames 0 and 2 expected below.
            player->SetHover(-1);
            EXPECT_EQ(at(grab(), c.zone), stripColour(c.strip, 6, c.ticked() ? 0 : 2));
        }
    }
}

// Save and Clear follow the number of rows, the musicid button follows the number of selected
// rows, and Add is enabled in each case. The values change on the 800 ms timer and are frozen
// while the application is closing.
TEST_F(PlayerTest, ButtonStateTimerTable) {
    load(PlayerLayout::Extended);
    int rows = 0, selected = 0;
    player->playlistRowCount = [&] { return rows; };
    player->playlistSelectedCount = [&] { return selected; };
    // The first three fields are the input, the last three the expected enabled marks.
    struct Case {
        int rows, selected, closing;
        int save, clear, musicid;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0}, {3, 0, 0, 1, 1, 0},
        {3, 2, 0, 1, 1, 1}, {0, 0, 1, 1, 1, 1},  // closing: nothing changes
        {1, 0, 0, 1, 1, 0},
    };
    // The order of the cases matters: the closing case has no rows and yet expects 1, 1, 1, the
    // marks left by the case with three rows and two selected.
    for (const Case& c : cases) {
        rows = c.rows, selected = c.selected;
        app.m_option.m_bClosing = c.closing;
        timers->Advance(800);
        SCOPED_TRACE(testing::Message() << c.rows << " rows " << c.selected << " selected");
        EXPECT_EQ(player->ZoneEnabled(ZONE_SAVE), c.save);
        EXPECT_EQ(player->ZoneEnabled(ZONE_CLEAR), c.clear);
        EXPECT_EQ(player->ZoneEnabled(ZONE_MUSICID), c.musicid);
        EXPECT_EQ(player->ZoneEnabled(ZONE_ADD), 1);
    }
}

// ---- Time, texts, thumbs, meters ------------------------------------------------------------

TEST(TimeDisplay, DigitsAndOffsets) {
    using G = std::vector<std::pair<int, int>>;
    // Flattens the glyphs to pairs of frame and x so that a whole row compares at once. Frames 0
    // to 9 are the digits, 10 is the minus sign, 11 fills the sign's place when elapsed time is
    // shown, and 12 is the colon. Digits after the colon sit w/2 left of their regular place: with
    // w = 7 the first is at 3 * 7 - 3 = 18.
    auto glyphs = [](int remain, long long length, long long elapsed, bool mini, int w) {
        G out;
        for (const TimeGlyph& g : TimeGlyphs(remain, length, elapsed, mini, w))
            out.emplace_back(g.frame, g.x);
        return out;
    };
    // Elapsed 1:05 of 3:00, w = 10.
    EXPECT_EQ(glyphs(0, 180, 65, false, 10),
              (G{{11, 0}, {0, 10}, {1, 20}, {12, 30}, {0, 35}, {5, 45}}));
    // Remaining 1:55 with the sign.
    EXPECT_EQ(glyphs(1, 180, 65, false, 10),
              (G{{10, 0}, {0, 10}, {1, 20}, {12, 30}, {5, 35}, {5, 45}}));
    // Length 0 with remain on: the remainder is negative, so the elapsed time shows.
    EXPECT_EQ(glyphs(1, 0, 7, false, 10),
              (G{{11, 0}, {0, 10}, {0, 20}, {12, 30}, {0, 35}, {7, 45}}));
    // A negative remainder.
    EXPECT_EQ(glyphs(1, 60, 61, false, 10),
              (G{{11, 0}, {0, 10}, {1, 20}, {12, 30}, {0, 35}, {1, 45}}));
    // Mini: no sign, odd width (w/2 truncated).
    EXPECT_EQ(glyphs(0, 0, 754, true, 7), (G{{1, 0}, {2, 7}, {12, 14}, {3, 18}, {4, 25}}));
    // 100 minutes or more remaining shows 99:59; elapsed wraps at 100 minutes.
    EXPECT_EQ(glyphs(1, 7000, 0, false, 10),
              (G{{10, 0}, {9, 10}, {9, 20}, {12, 30}, {5, 35}, {9, 45}}));
    // 6001 seconds are 100 minutes and 1 second; the minutes are shown modulo 100, which gives
    // 00:01. The remaining time above is 7000 seconds, or 116:40, and is held at 99:59 instead.
    EXPECT_EQ(glyphs(0, 0, 6001, false, 10),
              (G{{11, 0}, {0, 10}, {0, 20}, {12, 30}, {0, 35}, {1, 45}}));
}

TEST_F(PlayerTest, TimeZoneShowsTheDigitsByProbeAndHidesDuringTheBlink) {
    load(PlayerLayout::Normal);
    // 65 seconds give 01:05, so the six glyphs are frames 11, 0, 1, 12, 0, 5.
    display->elapsed = 65;
    const QRect zone = player->Zones()[ZONE_TIME];
    // The width of one glyph in the number strip, from which the positions below are counted.
    const int w = player->Strip(ZONE_TIME).GetImageWidth();
    QImage image = grab();
    // Samples the middle of the glyph that starts at x. It captures image by reference, so after a
    // new grab the same function probes the new picture.
    auto probe = [&](int x) {
        return image.pixel(zone.left() + x + w / 2, zone.top() + zone.height() / 2) | 0xFF000000;
    };
    EXPECT_EQ(probe(0), stripColour("number_main.bmp", 13, 11));
    EXPECT_EQ(probe(2 * w), stripColour("number_main.bmp", 13, 1));
    // The colon is probed one pixel from its left edge. The next digit starts about half a glyph
    // later, so the middle of the colon's frame is already covered by that digit.
    EXPECT_EQ(image.pixel(zone.left() + 3 * w + 1, zone.top() + zone.height() / 2) | 0xFF000000,
              stripColour("number_main.bmp", 13, 12));
    // The last digit starts at 5 * w - w / 2, because both digits after the colon are moved left
    // by half a glyph.
    EXPECT_EQ(probe(5 * w - w / 2), stripColour("number_main.bmp", 13, 5));
    // The blink alternates every 400 ms: the first period ends with the time hidden, the second
    // with it shown again.
    player->StartPauseBlink();
    timers->Advance(400);
    EXPECT_EQ(player->IsBlinkHidden(), 1);
    image = grab();
    // Digit 1 no longer has its colour in its place, so the hidden state reaches the painting and
    // is not just a flag.
    EXPECT_NE(probe(2 * w), stripColour("number_main.bmp", 13, 1));
    timers->Advance(400);
    EXPECT_EQ(player->IsBlinkHidden(), 0);
    player->StartPauseBlink();
    timers->Advance(400);
    // Called in the hidden phase on purpose. It has to bring the time back and stop both blink
    // timers, or a timer still running would hide the digits of the newly shown song.
    player->RefreshSongDisplay();
    EXPECT_EQ(player->IsBlinkHidden(), 0);
    EXPECT_FALSE(timers->IsRunning(TIMER_BLINK_SHOW));
    EXPECT_FALSE(timers->IsRunning(TIMER_BLINK_HIDE));
}

TEST_F(PlayerTest, TextLinesScrollWhenWiderThanTheirZones) {
    load(PlayerLayout::Normal);
    player->ShowAndStart();
    display->title = u"Hi";
    // A leftover offset, as from a longer title shown before.
    display->scroll[0] = 7;
    // The grab is needed for its painting: that is where the text is measured and the offset of a
    // fitting line is put back to 0.
    grab();
    EXPECT_EQ(display->scroll[0], 0) << "a fitting title is drawn from the zone's left edge";
    // Three scroll steps go by, and a title that fits is not moved by any of them.
    timers->Advance(300);
    EXPECT_EQ(display->scroll[0], 0);

    // 80 wide letters are more than the zone holds; the assertion below makes sure of that for
    // whatever font is in use.
    display->title = std::u16string(80, u'W');
    grab();
    // Read after the grab, because the width is that of the text last painted.
    const int width = player->TextWidth(0);
    ASSERT_GT(width, player->Zones()[ZONE_TITLE].width());
    timers->Advance(500);
    EXPECT_EQ(display->scroll[0], 5) << "one pixel per 100 ms";
    // Past the text's end it wraps with the 20-pixel gap.
    display->scroll[0] = width + 1;
    timers->Advance(100);
    // One step takes off the text's width and the gap of 20, then adds the usual pixel. For a text
    // 400 wide, 401 becomes 401 - 400 - 20 + 1 = -18, so the text comes in again from the right of
    // the zone's edge.
    EXPECT_EQ(display->scroll[0], width + 1 - width - 20 + 1);

    // With the equaliser shown the artist and information lines stand still.
    display->artist = std::u16string(80, u'M');
    display->info = std::u16string(80, u'N');
    grab();
    // No grab follows this change: the scroll timer itself looks at the option on each tick.
    app.m_option.m_bEQShow = 1;
    timers->Advance(300);
    EXPECT_EQ(display->scroll[1], 0);
    EXPECT_EQ(display->scroll[2], 0);
    EXPECT_EQ(display->scroll[0], width + 1 - width - 20 + 1) << "so does the title";
    app.m_option.m_bEQShow = 0;
    timers->Advance(300);
    // Three ticks of 100 ms, one pixel each. The offsets were still 0, so the time spent standing
    // still is not made up for.
    EXPECT_EQ(display->scroll[1], 3);
    EXPECT_EQ(display->scroll[2], 3);
}

TEST_F(PlayerTest, TheMiniTitleCarriesTheInformationLineAndLength) {
    load(PlayerLayout::Mini);
    display->title = u"A";
    display->info = u"B";
    // A length of 0 means none is known, and the brackets are left out altogether instead of
    // showing 0:00.
    display->length = 0;
    grab();
    // The width is compared with the expected string measured in the same font, which checks the
    // text put together, including the two spaces between its parts, without reading pixels.
    const QFontMetrics fm(app.m_fonts[8]);
    EXPECT_EQ(player->TextWidth(0), fm.horizontalAdvance(QStringLiteral("A  B")));
    display->length = 125;
    grab();
    // 125 seconds are 2:05; the minutes have no leading zero, unlike those in the time zone.
    EXPECT_EQ(player->TextWidth(0), fm.horizontalAdvance(QStringLiteral("A  B  (2:05)")));
}

TEST(Thumbs, VolumeAndPosition) {
    // Horizontal slider 100 x 8, thumb 9 x 8 (length rounded down to 8).
    const QRect h(10, 20, 100, 8);
    // The thumb's left edge runs over 100 - 8 = 92 pixels: volume 0 is at 10, volume 100 at 10 +
    // 92 = 102, and volume 50 at 10 + 46 = 56.
    EXPECT_EQ(VolumeThumbRect(h, QSize(9, 8), 0), QRect(10, 20, 8, 8));
    EXPECT_EQ(VolumeThumbRect(h, QSize(9, 8), 100), QRect(102, 20, 8, 8));
    EXPECT_EQ(VolumeThumbRect(h, QSize(9, 8), 50), QRect(56, 20, 8, 8));
    // Vertical slider 8 x 100, thumb 8 x 7 (6).
    const QRect v(10, 20, 8, 100);
    // A vertical volume slider has its loudest point at the top. The thumb of 7 is cut to 6,
    // leaving 94 pixels to travel, so volume 0 is at 20 + 94 = 114.
    EXPECT_EQ(VolumeThumbRect(v, QSize(8, 7), 100), QRect(10, 20, 8, 6));
    EXPECT_EQ(VolumeThumbRect(v, QSize(8, 7), 0), QRect(10, 114, 8, 6));
    // Position: length 0 puts the thumb at the right end or at the top.
    EXPECT_EQ(PositionThumbRect(h, QSize(12, 8), 0, 0), QRect(98, 20, 12, 8));
    EXPECT_EQ(PositionThumbRect(v, QSize(8, 12), 0, 0), QRect(10, 20, 8, 12));
    // The travel is 100 - 12 = 88 pixels, and half of the song puts the thumb at 10 + 44 = 54.
    EXPECT_EQ(PositionThumbRect(h, QSize(12, 8), 30, 60), QRect(54, 20, 12, 8));
    // A vertical position slider runs downwards, against the volume slider: the end of the song is
    // at 20 + 88 = 108, its start at 20.
    EXPECT_EQ(PositionThumbRect(v, QSize(8, 12), 60, 60), QRect(10, 108, 8, 12));
    EXPECT_EQ(PositionThumbRect(v, QSize(8, 12), 0, 60), QRect(10, 20, 8, 12));
    EXPECT_EQ(PositionThumbRect(v, QSize(8, 12), -10, 60), QRect(10, 20, 8, 12)) << "at least 0";
}

TEST_F(PlayerTest, MetersByPictureColours) {
    load(PlayerLayout::Normal);
    const QImage main = mainBmp();
    const QRect zone = player->Zones()[ZONE_VISUAL_LEFT];  // vertical: 6 x 24
    ASSERT_GT(zone.height(), zone.width());
    // Ten pictures make up a meter: 0 is used at the top of the bar and 9 at its foot, with the
    // others taken in turn between them.
    const auto& pics = app.m_skinMain.MAIN_SKIN_RECT.visualL;
    // Samples one pixel inside the picture's corner, as a colour to recognise the picture by.
    auto pictureColour = [&](int k) {
        return main.pixel(pics[k].left + 1, pics[k].top + 1) | 0xFF000000;
    };
    // Taken while the level is still 0, so no bar covers the zone's centre.
    const QRgb background = grab().pixel(zone.center()) | 0xFF000000;
    for (int level : {0, 64, 128}) {
        SCOPED_TRACE(level);
        display->left = level;
        const QImage image = grab();
        // Level 128 fills the zone. With a height of 24, the levels 0, 64 and 128 give bars of 0,
        // 12 and 24 rows.
        const int h = level * zone.height() / 128;
        int bar = 0;
        // Counts the rows of one column that differ from the empty meter. It relies on the meter's
        // pictures not having the background's colour.
        for (int y = zone.top(); y < zone.top() + zone.height(); ++y)
            if ((image.pixel(zone.left() + 2, y) | 0xFF000000) != background) ++bar;
        EXPECT_EQ(bar, h);
        if (h > 0) {
            // QRect::bottom() is the last row inside the zone, so a bar of h rows starts at bottom
            // - h + 1; picture 0 is expected there.
            EXPECT_EQ(image.pixel(zone.left() + 2, zone.bottom() - h + 1) | 0xFF000000,
                      pictureColour(0));
            EXPECT_EQ(image.pixel(zone.left() + 2, zone.bottom()) | 0xFF000000, pictureColour(9))
                << "the bar's foot";
            // Rows of 6 from the pictures in turn, as long as a row ends above the foot.
            if (h > 12) {
                // Six rows below the bar's top the second picture begins: bottom - 24 + 1 + 6 is
                // bottom - 17. At level 64 the bar of 12 rows has no room for it above the foot.
                EXPECT_EQ(image.pixel(zone.left() + 2, zone.bottom() - h + 7) | 0xFF000000,
                          pictureColour(1));
            }
        }
    }
    // Horizontal meters cover h + 2 columns.
    load(PlayerLayout::Mini);
    const QRect hz = player->Zones()[ZONE_VISUAL_RIGHT];
    // The direction of a meter follows from its shape, so the zone has to be wider than high for
    // the checks below to mean anything.
    ASSERT_GT(hz.width(), hz.height());
    // Sampled at the left edge, where a horizontal bar begins, while the right level is still 0.
    const QRgb hzBackground = grab().pixel(hz.left(), hz.center().y()) | 0xFF000000;
    for (int level : {64, 128}) {
        SCOPED_TRACE(level);
        display->right = level;
        const QImage image = grab();
        const int h = level * hz.width() / 128;
        int bar = 0;
        // Looks two columns past the zone, because at level 128 the bar covers the zone's width
        // plus 2. The image's width bounds the loop so that no pixel outside it is read.
        for (int x = hz.left(); x < hz.left() + hz.width() + 2 && x < image.width(); ++x)
            if ((image.pixel(x, hz.center().y()) | 0xFF000000) != hzBackground) ++bar;
        EXPECT_EQ(bar, h + 2);
    }
    // Silence is a case of its own: the rule of h + 2 columns would still leave a bar 2 wide, but
    // no picture is copied at all.
    std::vector<MeterCopy> none = MeterCopies(hz, 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(PlayerTest, SilenceRepaintsTheMetersOnce) {
    load(PlayerLayout::Normal);
    display->left = 30;
    // Three meter ticks of 80 ms with sound, and each one repaints.
    timers->Advance(80 * 3);
    EXPECT_EQ(player->MeterRepaints(), 3);
    display->left = 0;
    // Of these five ticks only the first repaints, to wipe the bars off. After that nothing
    // changes on screen, and the count goes from 3 to 4.
    timers->Advance(80 * 5);
    EXPECT_EQ(player->MeterRepaints(), 4);
    // With the equaliser shown the meters stand still while there is sound.
    app.m_option.m_bEQShow = 1;
    display->right = 10;
    // There is sound on the right channel, but with the equaliser shown the ticks leave the meters
    // as they are.
    timers->Advance(80 * 3);
    EXPECT_EQ(player->MeterRepaints(), 4);
    display->right = 0;
    // The sound before made the meters due for one more clearing, so the first silent tick
    // repaints even with the equaliser shown, and the next two do not.
    timers->Advance(80 * 3);
    EXPECT_EQ(player->MeterRepaints(), 5);
}

// ---- Placement, stay on top, failures -------------------------------------------------------

TEST_F(PlayerTest, AfterAResetThePairIsCentredWithTheLibrarysDefaultWidth) {
    // Stands for a reset asked for by the user, which makes the load ignore stored positions.
    // TearDown clears it.
    g_bResetRequested = TRUE;
    app.m_option.m_rcMainEx = {0, 0, 0, 0};
    // Switched off beforehand, so that the check below proves the load turned it on.
    app.m_option.m_bPlaylistShow = 0;
    ASSERT_TRUE(player->LoadSkin(u"skin", FALSE));
    EXPECT_EQ(app.m_option.m_bPlaylistShow, 1);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const RECT d = app.m_skinMain.MAIN_BODY.rect_default;
    const RECT ml = app.m_skinMediaLibrary.ML_BODY.rect_default;
    // Player and library are centred as one block, so the player's left edge depends on the
    // library's default width too.
    const int total = (d.right - d.left) + (ml.right - ml.left);
    // A pair wider than the screen keeps its left edge (the caption) on it.
    EXPECT_EQ(app.m_option.m_rcMainEx.left, std::max(0, (screen.width() - total) / 2));
    // Only the player's default height counts here, since the library stands beside it and not
    // below. With a screen 768 high and a player 360 high the top would be (768 - 360) / 2 = 204.
    EXPECT_EQ(app.m_option.m_rcMainEx.top, (screen.height() - (d.bottom - d.top)) / 2);
}

TEST_F(PlayerTest, StoredSizesAreRaisedToTheLayoutSize) {
    // A stored rectangle of 5 x 1, smaller than any usable player; both sides have to be raised.
    app.m_option.m_rcMini = {20, 30, 25, 31};
    load(PlayerLayout::Mini);
    const RECT m = app.m_skinMain.MAIN_BODY.rect_mini;
    EXPECT_EQ(player->size(), QSize(m.right - m.left, m.bottom - m.top));
    // Now only the height is too small. The stored width of 600 must survive, because the mini
    // player can be widened by the user.
    app.m_option.m_rcMini = {20, 30, 20 + 600, 31};
    load(PlayerLayout::Mini);
    EXPECT_EQ(player->width(), 600) << "a wider mini player keeps its width";
    // A stored size of 1 x 1 for the extended player, which is raised in both directions.
    app.m_option.m_rcMainEx = {20, 30, 21, 31};
    load(PlayerLayout::Extended);
    const RECT e = app.m_skinMain.MAIN_BODY.rect_mainex;
    EXPECT_EQ(player->size(), QSize(e.right - e.left, e.bottom - e.top));
}

TEST_F(PlayerTest, StayOnTopKeepsThePlayerAboveOthersWithoutMovingIt) {
    load(PlayerLayout::Normal);
    player->show();
    const QRect before = player->geometry();
    // In Qt, changing the flags of a shown window hides it and may recreate it, so the player has
    // to put back both its place and its visibility. That is why the checks cover more than the
    // flag.
    player->SetStayOnTop(true);
    EXPECT_TRUE(player->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(player->geometry(), before);
    EXPECT_TRUE(player->isVisible());
    player->SetStayOnTop(false);
    EXPECT_FALSE(player->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(player->geometry(), before);
}

TEST_F(PlayerTest, AFailingSkinLoadKeepsTheOldSkinShown) {
    load(PlayerLayout::Normal);
    const QImage before = grab();
    // Copied, since a reference to the live table would always equal itself below.
    const ZoneTable zones = player->Zones();
    // First failure: a folder that does not exist, so nothing of the skin can be read.
    EXPECT_FALSE(player->LoadSkin(u"missing", FALSE));
    // A skin whose main picture is damaged, beside the fixture skin on drive E.
    const std::string bad = ctltest::FixtureSkinFolder() + "/../bad";
    // The folder gets a good skin.ini and scroll bar picture, but a main.bmp that has only the two
    // signature letters of a bitmap, so the file is there and cannot be decoded.
    ASSERT_EQ(shelltest::run("mkdir -p " + shelltest::quote(bad) + " && cp " +
                             shelltest::quote(ctltest::FixtureSkinFolder() + "/skin.ini") + " " +
                             shelltest::quote(ctltest::FixtureSkinFolder() + "/scrollbar.bmp") +
                             " " + shelltest::quote(bad) + " && printf 'BM-not-a-picture' > " +
                             shelltest::quote(bad + "/main.bmp"))
                  .status,
              0);
    EXPECT_FALSE(player->LoadSkin(u"bad", FALSE));
    EXPECT_EQ(player->Zones(), zones);
    // Compares every pixel, which catches a load that replaced some of the strips before it
    // failed.
    EXPECT_EQ(grab(), before);
    EXPECT_TRUE(player->IsDisplayTimerRunning()) << "the timers run on with the old skin";
}

TEST_F(PlayerTest, DockingBesideTheLibraryMatchesItsHeight) {
    // Never shown: only its height is used by the docking code under test.
    QWidget library;
    // Returns the address of a local widget, so the hook has to be replaced before the test ends,
    // as is done after the loop.
    player->libraryWidget = [&library]() -> QWidget* { return &library; };
    // The kind is the side on which the two windows are docked: 0 and 2 put them side by side, 1
    // and 3 one above the other. The last two fields are the layout and height expected
    // afterwards.
    struct Case {
        const char* name;
        PlayerLayout layout;
        int kind, libraryHeight;
        PlayerLayout after;
        int height;
    };
    // rect_main is 120 high, rect_mainex 360.
    const Case cases[] = {
        {"extended, library taller", PlayerLayout::Extended, 2, 400, PlayerLayout::Extended, 400},
        {"extended, library lower than normal", PlayerLayout::Extended, 0, 100,
         PlayerLayout::Normal, 120},
        {"extended, library in between", PlayerLayout::Extended, 2, 200, PlayerLayout::Extended,
         360},
        {"extended, same height", PlayerLayout::Extended, 2, 360, PlayerLayout::Extended, 360},
        {"normal, library taller than extended", PlayerLayout::Normal, 0, 500,
         PlayerLayout::Extended, 500},
        {"normal, library not taller", PlayerLayout::Normal, 2, 300, PlayerLayout::Normal, 120},
        {"docked below: nothing", PlayerLayout::Extended, 3, 500, PlayerLayout::Extended, 360},
        {"docked above: nothing", PlayerLayout::Normal, 1, 500, PlayerLayout::Normal, 120},
        {"mini: nothing", PlayerLayout::Mini, 2, 500, PlayerLayout::Mini, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty stored rectangle makes the extended player start at its skin size in every
        // case. Otherwise a height of 400 or 500 reached in an earlier case could be restored by
        // the next load.
        app.m_option.m_rcMainEx = {10, 10, 10, 10};
        load(c.layout);
        const QPoint corner = player->pos();
        library.resize(200, c.libraryHeight);
        // Side by side, an extended player grows to a taller library and falls back to normal when
        // the library is lower than 120. At 200 it stays at 360. A normal player changes only for
        // a library higher than the extended layout: 500 does it, 300 does not.
        player->OnDockChanged(c.kind);
        EXPECT_EQ(player->CurrentLayout(), c.after);
        EXPECT_EQ(player->height(), c.height);
        EXPECT_EQ(player->pos(), corner) << "the top-left corner stays";
    }
    // Tests the case without a library and also drops the reference to the local widget.
    player->libraryWidget = [] { return nullptr; };
    load(PlayerLayout::Normal);
    player->OnDockChanged(0);
    EXPECT_EQ(player->height(), 120) << "no library window: nothing";
}

// Hostile skins beside the fixture skin: extreme, reversed and out-of-range rectangles and
// points in every kind of section, font sizes and row heights past their bounds, layouts of no
// size or past any screen, missing files. Each is refused with its reason for the user, and the
// skin shown before stays as it was; numbers at the bounds load.
TEST_F(PlayerTest, HostileSkinsAreRefusedWithTheirReason) {
    load(PlayerLayout::Normal);
    const ZoneTable zones = player->Zones();
    const QSize size = player->size();
    const std::string skin = ctltest::FixtureSkinFolder();
    // The text is read once, and every case starts from this untouched copy, so changes do not add
    // up.
    const std::string ini = shelltest::run("cat " + shelltest::quote(skin + "/skin.ini")).out;
    // The reasons are string resources, so a language file has to be loaded before they can be
    // compared.
    CResourceModule bundle;
    const std::string lang = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
    ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(lang))) << lang;
    // The smallest and largest 32-bit integers, where a subtraction such as right minus left would
    // overflow if it were done before the range check.
    const char* kMin = "-2147483648";
    const char* kMax = "2147483647";
    const auto rect = [](const std::string& l, const std::string& t, const std::string& r,
                         const std::string& b) {
        return "RECT(" + l + "," + t + "," + r + "," + b + ")";
    };
    // Each case changes one value, or removes one file, in a fresh copy of the fixture skin. The
    // reason is the number of the expected message, with 0 for a skin that has to load.
    struct Case {
        const char* name;
        const char* section;  // null: `key` names a file to remove
        const char* key;
        std::string value;
        BOOL mini;
        UINT reason;
        const char16_t* file = u"";
    };
    // Reason 743 is for a value out of range, 744 for a missing picture and takes its file name,
    // 742 for a missing skin.ini. Row heights are accepted up to 256, where 0 means the font's
    // height, and font sizes up to 128. The cases that load come last, because a skin that loads
    // replaces the one the refusals are compared with.
    const Case cases[] = {
        {"huge", "MAIN_BODY", "rect_mainex", "RECT(0,0,100000,100000)", FALSE, 743},
        {"negative", "MAIN_BODY", "rect_main", "RECT(0,0,-300,120)", FALSE, 743},
        {"empty", "MAIN_BODY", "rect_mini", "RECT(5,5,5,5)", FALSE, 743},
        {"extreme layout", "MAIN_BODY", "rect_main", rect(kMin, kMin, kMax, kMax), FALSE, 743},
        {"extreme default", "MAIN_BODY", "rect_default", rect(kMax, kMax, kMin, kMin), FALSE, 743},
        {"extreme piece", "MAIN_SKIN_RECT", "body", rect(kMin, "0", kMax, "10"), FALSE, 743},
        {"extreme button", "MAIN_CTRL_RECT", "play", rect(kMax, kMax, kMin, kMin), FALSE, 743},
        {"extreme mini zone", "MINI_CTRL_RECT", "time", rect(kMin, "6", kMax, "26"), TRUE, 743},
        {"extreme equaliser", "EQ_CTRL_RECT", "eq1", rect("0", kMin, "10", kMax), FALSE, 743},
        {"extreme library", "ML_BODY", "rect_ml", rect("0", "0", kMax, kMax), FALSE, 743},
        {"extreme menu point", "ML_CTRL_RECT", "menu_file", "POINT(2147483647,-2147483648)", FALSE,
         743},
        {"extreme scroll bar", "SCROLLBAR_CTRL_RECT", "left", rect(kMin, kMin, "0", "0"), FALSE,
         743},
        {"just past the range", "MAIN_CTRL_RECT", "play", "RECT(0,0,32769,20)", FALSE, 743},
        // Font sizes and row heights: every such field at the extreme, and one past each bound.
        {"tall list rows", "LIST_ELEMENT", "height", kMax, FALSE, 743},
        {"tall tree rows", "TREE_ELEMENT", "height", kMax, FALSE, 743},
        {"tree rows just past the bound", "TREE_ELEMENT", "height", "257", FALSE, 743},
        {"negative list rows", "LIST_ELEMENT", "height", "-1", FALSE, 743},
        {"list font", "LIST_ELEMENT", "size", kMax, FALSE, 743},
        {"tree font", "TREE_ELEMENT", "size", kMax, FALSE, 743},
        {"title font", "MAIN_ELEMENT", "main_title_size", kMax, FALSE, 743},
        {"mini title font", "MAIN_ELEMENT", "mini_title_size", kMax, TRUE, 743},
        {"artist font", "MAIN_ELEMENT", "artist_size", kMax, FALSE, 743},
        {"type font", "MAIN_ELEMENT", "type_size", kMax, FALSE, 743},
        {"equaliser font", "EQ_ELEMENT", "main_size", kMax, FALSE, 743},
        {"mini equaliser font", "EQ_ELEMENT", "mini_size", kMax, TRUE, 743},
        {"transfer font", "TRANSFER_ELEMENT", "size", kMax, FALSE, 743},
        {"search font", "SEARCH_ELEMENT", "size", kMax, FALSE, 743},
        {"menu font", "MENU_ELEMENT", "size", kMax, FALSE, 743},
        {"information font", "INFORMATION_ELEMENT", "size", kMax, FALSE, 743},
        {"header font", "HEADER_ELEMENT", "size", kMax, FALSE, 743},
        {"button font", "BUTTON_ELEMENT", "size", kMax, FALSE, 743},
        {"font just past the bound", "HEADER_ELEMENT", "size", "129", FALSE, 743},
        {"no main picture", nullptr, "main.bmp", "", FALSE, 744, u"main.bmp"},
        {"no scroll bar picture", nullptr, "scrollbar.bmp", "", FALSE, 744, u"scrollbar.bmp"},
        {"no skin.ini", nullptr, "skin.ini", "", FALSE, 742},
        // At the bounds, and the sizes that stand for the defaults: the skin loads.
        {"tallest rows", "TREE_ELEMENT", "height", "256", FALSE, 0},
        {"rows of the font's height", "TREE_ELEMENT", "height", "0", FALSE, 0},
        {"largest font", "LIST_ELEMENT", "size", "128", FALSE, 0},
        {"default font", "LIST_ELEMENT", "size", kMin, FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance of c from the start of the array is its index, which gives each case a
        // folder of its own. The loop has to bind by reference for this to work.
        const std::string folder = skin + "/../hostile-" + std::to_string(&c - cases);
        // The folder is removed first, since a run that stopped halfway may have left one, and cp
        // -r would then copy into it instead of replacing it.
        ASSERT_EQ(shelltest::run("rm -rf " + shelltest::quote(folder) + " && cp -r " +
                                 shelltest::quote(skin) + " " + shelltest::quote(folder))
                      .status,
                  0);
        if (c.section) {
            std::string text = ini;
            // The section is found first, as keys such as size and height occur in several
            // sections.
            const std::size_t section = text.find(std::string("[") + c.section + "]");
            ASSERT_NE(section, std::string::npos);
            // The line feed before and the equals sign after make this match the whole key at the
            // start of a line, not the tail of a longer key such as main_title_size.
            const std::size_t at = text.find(std::string("\n") + c.key + " = ", section);
            ASSERT_NE(at, std::string::npos);
            const std::size_t end = text.find('\r', at + 1);
            // Replaces the line from just after its line feed up to its carriage return, so the
            // line ending stays as it was.
            text.replace(at + 1, end - at - 1, std::string(c.key) + " = " + c.value);
            // Written in binary so that the bytes, line endings included, reach the disk
            // unchanged.
            std::FILE* f = std::fopen((folder + "/skin.ini").c_str(), "wb");
            ASSERT_TRUE(f);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        } else {
            // In these cases the key field holds a file name, and the case consists of that file
            // being absent.
            std::remove((folder + "/" + c.key).c_str());
        }
        const std::u16string name = u"hostile-" + shelltest::u(std::to_string(&c - cases));
        // The name of the skin is put in the failure message through SkinLoadError, which tells
        // why a skin within the bounds was refused.
        if (!c.reason) {
            EXPECT_TRUE(player->LoadSkin(name, c.mini)) << shelltest::n(player->SkinLoadError());
            shelltest::run("rm -rf " + shelltest::quote(folder));
            continue;
        }
        EXPECT_FALSE(player->LoadSkin(name, c.mini));
        // Only the message about a missing picture has a place to fill in; the others are compared
        // as they are in the bundle.
        const std::u16string reason =
            *c.file ? talmo::text::format(LoadResString(c.reason).c_str(), c.file)
                    : LoadResString(c.reason);
        // Without this, a missing string resource would make both sides empty and the comparison
        // would pass.
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(player->SkinLoadError(), reason);
        // Zones and size are checked after every refusal, so a load that changes the player before
        // all values are checked shows up at the case that caused it.
        EXPECT_EQ(player->Zones(), zones);
        EXPECT_EQ(player->size(), size);
        shelltest::run("rm -rf " + shelltest::quote(folder));
    }
    // Follows a refusal or a trial skin, and leaves the good fixture skin in place with the reason
    // cleared.
    EXPECT_TRUE(player->LoadSkin(u"skin", FALSE));
    EXPECT_TRUE(player->SkinLoadError().empty()) << "a success leaves no reason behind";
}

// The missing picture's reason as a translation may word it, with other places than the English
// text: only its %s are filled, in order, and nothing is read that was not given.
TEST_F(PlayerTest, AMissingPictureIsToldWhateverPlacesTheTranslationHas) {
    load(PlayerLayout::Normal);
    const std::string skin = ctltest::FixtureSkinFolder();
    const std::string folder = skin + "/../nopicture";
    // A full copy of the skin without its main picture, so the load fails for that reason and no
    // other.
    ASSERT_EQ(shelltest::run("rm -rf " + shelltest::quote(folder) + " && cp -r " +
                             shelltest::quote(skin) + " " + shelltest::quote(folder) + " && rm " +
                             shelltest::quote(folder + "/main.bmp"))
                  .status,
              0);
    struct Case {
        const char16_t* text;
        const char16_t* shown;
    };
    // The file name goes into the first %s only. Further %s and other printf places have no value
    // to go with them and must appear as plain text; a text without places is shown unchanged.
    const Case cases[] = {
        {u"Its picture %s is missing.", u"Its picture main.bmp is missing."},
        {u"%s: %s %d %n %p %ls", u"main.bmp: %s %d %n %p %ls"},
        {u"No picture.", u"No picture."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shelltest::n(c.text));
        // Holds just message 744, in the wording of the case, and takes the place of the one
        // installed in the round before.
        auto bundle = std::make_shared<talmo::resources::Bundle>();
        bundle->strings = {{744, c.text}};
        talmo::resources::install(bundle);
        EXPECT_FALSE(player->LoadSkin(u"nopicture", FALSE));
        EXPECT_EQ(player->SkinLoadError(), c.shown);
    }
    // The installed bundle is global; without this the last wording would still answer in later
    // tests.
    talmo::resources::install(nullptr);
    shelltest::run("rm -rf " + shelltest::quote(folder));
}

TEST_F(PlayerTest, AFailingMiniToggleKeepsTheLayoutFlag) {
    load(PlayerLayout::Normal);
    app.m_option.m_strSkinName = u"skin";
    // First failure: the unpacking itself. The skin load is never reached and there is no unpacked
    // folder to remove, so deleted stays 0.
    unpackResult = FALSE;
    EXPECT_FALSE(player->ToggleMiniMode());
    // The flag must match the layout still on screen, or the next toggle would go the wrong way.
    EXPECT_EQ(app.m_option.m_bMiniShow, 0);
    EXPECT_EQ(deleted, 0);
    unpackResult = TRUE;
    // Second failure: unpacking succeeds, but the skin to load is not there. The removal now has
    // to happen although the toggle fails.
    app.m_option.m_strSkinName = u"missing";
    EXPECT_FALSE(player->ToggleMiniMode());
    EXPECT_EQ(app.m_option.m_bMiniShow, 0);
    EXPECT_EQ(deleted, 1) << "the unpacked folder is removed either way";
    app.m_option.m_strSkinName = u"skin";
    EXPECT_TRUE(player->ToggleMiniMode());
    EXPECT_EQ(app.m_option.m_bMiniShow, 1);
    EXPECT_EQ(player->CurrentLayout(), PlayerLayout::Mini);
    // One removal from the failed load and one from this successful toggle.
    EXPECT_EQ(deleted, 2);
}

TEST_F(PlayerTest, TheSeamHandsOutThePlaylistControlAndAddsToIt) {
    load(PlayerLayout::Extended);
    ASSERT_NE(player->GetPlaylistCtrl(), nullptr);
    EXPECT_EQ(player->GetPlaylistCtrl(), player->PlaylistControl());
    // The return value is the index of the new row: 0 for the first file, 1 for the second.
    EXPECT_EQ(player->AddFileToPlaylist(u"C:\\a.mp3"), 0);
    EXPECT_EQ(player->AddFileToPlaylist(u"C:\\b.mp3"), 1);
    EXPECT_EQ(player->GetPlaylistCount(), 2);
    // The playlist buttons follow the control's rows.
    timers->Advance(800);
    EXPECT_EQ(player->ZoneEnabled(ZONE_SAVE), 1);
    // Adding files selects none of them, and the musicid button needs a selection.
    EXPECT_EQ(player->ZoneEnabled(ZONE_MUSICID), 0);
}
}  // namespace

namespace {
// Every command item of a menu and its sub-menus, with the sub-menus by title.
void collectActions(QMenu& menu, std::map<UINT, QAction*>& commands,
                    std::map<QString, QMenu*>& subs) {
    // Goes down into sub-menus and files each command under the number kept in the action's data.
    // Separators and the entries that open sub-menus are left out of the commands. The maps are
    // added to, not emptied, so a caller that reuses them for another menu has to clear them
    // first.
    for (QAction* a : menu.actions()) {
        if (QMenu* sub = a->menu()) {
            subs[sub->title()] = sub;
            collectActions(*sub, commands, subs);
        } else if (!a->isSeparator()) {
            commands[a->data().toUInt()] = a;
        }
    }
}
}  // namespace

TEST_F(PlayerTest, ContextMenuFromTheBundlesMenuWithPlaylistsAndLyricsEntries) {
    load(PlayerLayout::Extended);
    CPlaylistCtrl* list = player->PlaylistControl();
    std::map<UINT, PLUGIN_INFO> plugins;
    // Put in out of order on purpose. The map sorts by command number, so entry 36000 comes before
    // 36001 in the menu.
    plugins[36001].m_strMenu = u"Lyrics B";
    plugins[36000].m_strMenu = u"Lyrics A";  // entry 0 shares the placeholder's command
    for (const char* lang : {"Eng", "Kor"}) {
        SCOPED_TRACE(lang);
        CResourceModule bundle;
        const std::string path =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHub" + lang + ".lang";
        // The menu comes from the language file. Both languages go through the same checks, so
        // their menus need the same commands and the same order.
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(path))) << path;
        list->RemoveAll();
        for (const char16_t* file : {u"C:\\a.mp3", u"C:\\b.mp3"})
            player->AddFileToPlaylist(file);
        list->clearSelection();
        for (bool selected : {false, true}) {
            SCOPED_TRACE(selected ? "selection" : "none");
            // The first round runs with nothing selected, the second with row 1, and the enabled
            // state of the commands is compared with this flag.
            if (selected) list->selectRow(1);
            // The playlist names become commands from 40000 on, in the order given: Morning is
            // 40000 and Drive is 40001.
            std::unique_ptr<QMenu> menu = list->BuildContextMenu({u"Morning", u"Drive"}, plugins);
            ASSERT_TRUE(menu);
            std::map<UINT, QAction*> commands;
            std::map<QString, QMenu*> subs;
            collectActions(*menu, commands, subs);
            ASSERT_TRUE(commands.count(40000) && commands.count(40001));
            EXPECT_EQ(commands[40000]->text(), "Morning");
            EXPECT_EQ(commands[40001]->text(), "Drive");
            EXPECT_EQ(commands[40000]->isEnabled(), selected);
            // The placeholder left; the plug-in's entries end the menu after a separator, in
            // command order.
            const QList<QAction*> top = menu->actions();
            // Fatal, because the checks below index back from the end of the list.
            ASSERT_GE(top.size(), 3);
            EXPECT_TRUE(top[top.size() - 3]->isSeparator());
            EXPECT_EQ(top[top.size() - 2]->text(), "Lyrics A");
            EXPECT_EQ(top[top.size() - 2]->data().toUInt(), 36000u);
            EXPECT_EQ(top[top.size() - 1]->text(), "Lyrics B");
            EXPECT_EQ(top[top.size() - 1]->isEnabled(), selected);
            // These commands act on selected rows, so they are grey without a selection.
            for (UINT c : {32825u, 32828u, 32836u, 32838u})
                EXPECT_EQ(commands.at(c)->isEnabled(), selected) << c;
            // Save Playlist As writes every row: it needs rows, not a selection.
            for (UINT c : {32830u, 32841u, 32842u, 32870u})
                EXPECT_TRUE(commands.at(c)->isEnabled()) << c;
            ASSERT_GE(top.size(), 9);
            // The entries at positions 2 and 8 open sub-menus, which are disabled as a whole when
            // nothing is selected.
            ASSERT_TRUE(top[2]->menu() && top[8]->menu());
            EXPECT_EQ(top[2]->menu()->isEnabled(), selected);
            EXPECT_EQ(top[8]->menu()->isEnabled(), selected);
            EXPECT_EQ(menu->defaultAction(), commands.at(32825));
        }
        // Without plug-in entries no separator closes the menu.
        std::unique_ptr<QMenu> plain = list->BuildContextMenu({}, {});
        ASSERT_TRUE(plain);
        EXPECT_FALSE(plain->actions().back()->isSeparator());
        std::map<UINT, QAction*> commands;
        std::map<QString, QMenu*> subs;
        collectActions(*plain, commands, subs);
        // With no plug-ins and no playlists given, the placeholder is gone as well, so no dead
        // entry is left to click.
        EXPECT_EQ(commands.count(36000), 0u);
        EXPECT_EQ(commands.count(40000), 0u);
        // The menu's commands reach the control.
        list->OnCommand(32870);
        // Both rows are selected by the command before, which is what lets the next command,
        // removing the selected rows, empty the list.
        EXPECT_EQ(list->GetSelectedCount(), 2);
        list->OnCommand(32838);
        EXPECT_EQ(list->GetItemCount(), 0);
        // An empty list has nothing to save.
        std::unique_ptr<QMenu> empty = list->BuildContextMenu({}, {});
        ASSERT_TRUE(empty);
        // Drops the actions collected from the previous menu, so that the lookup below can only
        // find one from the menu of the empty list.
        commands.clear();
        collectActions(*empty, commands, subs);
        EXPECT_FALSE(commands.at(32830)->isEnabled());
        // Ends the use of this language before the next one is loaded, and after the last round
        // leaves no bundle for the final check.
        bundle.Free();
    }
    // No bundle: no menu.
    EXPECT_EQ(list->BuildContextMenu({}, plugins), nullptr);
}

TEST_F(PlayerTest, AddFolderWalksSubFoldersAndRemembersTheFolder) {
    load(PlayerLayout::Extended);
    CPlaylistCtrl* list = player->PlaylistControl();
    shelltest::TempDir dir;
    // Drive E (the fixture skin's) stays for the tests that follow.
    const std::string drives = std::getenv("TALMO_DRIVES") ? std::getenv("TALMO_DRIVES") : "";
    // Adds a drive T that maps to the temporary folder, after the drives already set up.
    shelltest::useDrives(drives + ";T=" + dir.path() + ":fixed");
    // The files cover each rule: a song, a text file to be passed over, a song in a sub-folder
    // with its extension in capitals, and a playlist whose two entries are added in its place.
    // That makes four paths.
    dir.write("music/a.mp3", "");
    dir.write("music/notes.txt", "");
    dir.write("music/deep/b.WAV", "");
    dir.write("music/list.m3u", "T:\\x.mp3\r\nT:\\y.mp3\r\n");
    list->AddFolder(u"T:\\music");
    EXPECT_EQ(app.m_option.m_strDirectory, u"T:\\music\\");
    // A set, so the check does not depend on the order in which the folders are walked.
    std::set<std::u16string> paths;
    for (int r = 0; r < list->GetItemCount(); ++r)
        paths.insert(list->FindSongItem(r)->m_strPath);
    EXPECT_EQ(paths, (std::set<std::u16string>{u"T:\\music\\a.mp3", u"T:\\music\\deep\\b.WAV",
                                               u"T:\\x.mp3", u"T:\\y.mp3"}));
    // A drive root keeps its one backslash.
    list->RemoveAll();
    // Starting at the root finds the same four songs through the music folder, and the remembered
    // folder must not become T: with two backslashes.
    list->AddFolder(u"T:\\");
    EXPECT_EQ(app.m_option.m_strDirectory, u"T:\\");
    EXPECT_EQ(list->GetItemCount(), 4);
    // Saving remembers the saved file's folder.
    EXPECT_TRUE(list->SavePlaylistTo(u"T:\\music\\deep\\saved.m3u"));
    EXPECT_EQ(app.m_option.m_strDirectory, u"T:\\music\\deep\\");
    SongList saved;
    // Reads the file back with the playlist reader, so the rows are compared as another load would
    // see them.
    CPlaylistFile().ReadM3U(u"T:\\music\\deep\\saved.m3u", saved);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[0]->m_strPath, list->FindSongItem(0)->m_strPath);
    // The drive table outlives the test while the temporary folder does not, so the earlier table
    // is put back.
    shelltest::useDrives(drives);
}

TEST_F(PlayerTest, PlaylistKeysGoToTheArrowsThenTheListTableThenThePlayers) {
    load(PlayerLayout::Extended);
    CPlaylistCtrl* list = player->PlaylistControl();
    auto bundle = std::make_shared<talmo::resources::Bundle>();
    // The list's table is plain text: a key, a tab and a command number on each line, with #
    // starting a comment. The F9 line has no valid number and must not spoil the lines around it.
    bundle->raw.push_back({u"#166", u"#9", "# list\nDel\t32838\nCtrl+A\t32870\nF9\tbad\n"});
    // The player's own table. It also holds Down, to show that the list gets the arrow keys before
    // this table is asked.
    bundle->raw.push_back({u"#167", u"#9", "Space\t32771\nDown\t32772\n"});
    talmo::resources::install(bundle);
    // The tables are read from the installed bundle at this call, so it has to come after install,
    // and again after the bundle is taken away.
    list->LoadAccelerators();
    std::vector<UINT> playerCommands;
    list->m_playerCommand = [&](UINT c) { playerCommands.push_back(c); };
    for (const char16_t* file : {u"C:\\a.mp3", u"C:\\b.mp3", u"C:\\c.mp3"})
        player->AddFileToPlaylist(file);
    list->setFocus();
    list->selectRow(0);
    QTest::keyClick(list, Qt::Key_Down);  // the list moves, the player's table is not asked
    EXPECT_EQ(list->currentIndex().row(), 1);
    EXPECT_TRUE(playerCommands.empty());
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(list->GetSelectedCount(), 3);
    // Space is not in the list's table, so it is looked up in the player's and handed over as
    // command 32771.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(playerCommands, std::vector<UINT>{32771});
    // Brings the selection from three rows down to one, so that Delete removes just that row and
    // two remain.
    list->selectRow(2);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(list->GetItemCount(), 2);
    EXPECT_FALSE(list->TranslateKey(Qt::Key_F9)) << "a bad command number is left out";
    talmo::resources::install(nullptr);
    // With no bundle installed the reload empties the table, so Ctrl+A, which worked before, is no
    // longer translated.
    list->LoadAccelerators();
    EXPECT_FALSE(list->TranslateKey(QKeyCombination(Qt::ControlModifier, Qt::Key_A).toCombined()));
}

TEST_F(PlayerTest, PlaylistStripesContinueBelowTheLastRowAndRowsShowTheirColours) {
    load(PlayerLayout::Extended);
    const auto& e = app.m_skinElements.LIST_ELEMENT;
    CPlaylistCtrl* list = player->PlaylistControl();
    player->ApplyPlaylistFont();
    list->Initialize(u"E:");
    QFont font = app.m_fonts[4];
    // Smoothed text would mix its colour with the background, and the exact colour counts below
    // might find nothing.
    font.setStyleStrategy(QFont::NoAntialias);  // text pixels have the text's colour
    list->setFont(font);
    const QRect frame = list->geometry();
    // The first row begins under the header, in the coordinates of the grabbed player and not of
    // the list.
    const int top = frame.top() + list->horizontalHeader()->height();
    const int h = e.height;
    // Samples a row at half its height. It works for rows that do not exist as well, since only
    // the position is calculated.
    auto colourAt = [&](const QImage& image, int row) {
        return image.pixel(frame.left() + 60, top + row * h + h / 2) | 0xFF000000;
    };
    QImage image = grab();
    EXPECT_EQ(colourAt(image, 0), ctltest::Rgb(e.bk_color))
        << "an empty list starts under the header";
    EXPECT_EQ(colourAt(image, 1), ctltest::Rgb(e.bk_color2));
    player->AddFileToPlaylist(u"C:\\one.mp3");
    player->AddFileToPlaylist(u"C:\\two.mp3");
    player->AddFileToPlaylist(u"C:\\three.mp3");
    // Gives the second row the playing colour that is looked for at the end.
    list->SetPlayingIndex(1);
    image = grab();
    // The stripes go on by row number: even rows have the first colour, odd rows the second. Row 3
    // is the first one below the three songs and so gets the second colour.
    EXPECT_EQ(colourAt(image, 3), ctltest::Rgb(e.bk_color2)) << "row 3 would be odd";
    EXPECT_EQ(colourAt(image, 4), ctltest::Rgb(e.bk_color));
    // The playing row's text in its colour.
    const QRect row1(frame.left() + 22, top + h, frame.width() - 22, h);
    EXPECT_GT(ctltest::CountColour(image, row1, ctltest::Rgb(e.text_play_color)), 0);
    // The playing row must have no text in the ordinary colour, so all of its columns are drawn in
    // the playing colour.
    EXPECT_EQ(ctltest::CountColour(image, row1, ctltest::Rgb(e.text_color)), 0);
}

TEST_F(PlayerTest, DraggingTwoRowsBelowTheLastRowMovesThemToTheEnd) {
    load(PlayerLayout::Extended);
    player->ApplyPlaylistFont();
    CPlaylistCtrl* list = player->PlaylistControl();
    for (const char16_t* path : {u"C:\\a.mp3", u"C:\\b.mp3", u"C:\\c.mp3", u"C:\\d.mp3"})
        player->AddFileToPlaylist(path);
    // The playing song is row 2 and not among the dragged rows, so its index changes only because
    // the others move away from above it.
    list->SetPlayingIndex(2);  // c
    // Rows are selected through the model instead of by clicks, so the mouse press below is the
    // first one the list sees.
    auto* selection = list->selectionModel();
    for (int row : {0, 1})
        selection->select(list->model()->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QWidget* viewport = list->viewport();
    // The press is on a row that is already selected; it must keep both rows selected so that they
    // move together.
    const QPoint from = list->visualRect(list->model()->index(0, 1)).center();
    const QRect last = list->visualRect(list->model()->index(3, 1));
    // Four pixels under the last row, in the empty part of the list.
    const QPoint below(from.x(), last.bottom() + 4);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(viewport, from + QPoint(0, 10));
    QTest::mouseMove(viewport, below);
    EXPECT_TRUE(list->IsDragging());
    // The index is the gap the rows go into: with four rows, 4 means after the last one.
    EXPECT_EQ(list->GetDropIndex(), 4);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, below);
    std::u16string order;
    for (int row = 0; row < list->GetItemCount(); ++row)
        order += list->FindSongItem(row)->m_strPath.substr(3, 1);
    // Rows a and b are taken out and put behind d in their old order. Song c moves from row 2 to
    // row 0, and the playing index has to follow it.
    EXPECT_EQ(order, u"cdab");
    EXPECT_EQ(list->GetPlayingIndex(), 0) << "the playing song keeps its mark";
    EXPECT_FALSE(list->IsDragging());
}

TEST_F(PlayerTest, TooltipLinesFollowColumnIndexOrderAfterReordering) {
    load(PlayerLayout::Extended);
    CPlaylistCtrl* list = player->PlaylistControl();
    player->AddFileToPlaylist(u"C:\\a.mp3");
    // The headings come from the model, so the expected text holds in any language.
    auto heading = [&](int column) {
        return list->model()->headerData(column, Qt::Horizontal).toString().toStdU16String();
    };
    // One line for each of columns 1 and 2: heading, separator, then the row's text.
    const std::u16string expected = heading(1) + u" : Song\n" + heading(2) + u" : 1:01";
    EXPECT_EQ(list->ToolTipText(0), expected);
    // Moves the section on screen only. The model's column numbers stay, and the tip goes by those
    // numbers, so its text must not change.
    list->horizontalHeader()->moveSection(2, 0);  // time shown first
    EXPECT_EQ(list->horizontalHeader()->logicalIndex(0), 2);
    EXPECT_EQ(list->ToolTipText(0), expected);
    EXPECT_EQ(list->ToolTipText(1), u"") << "no row, no tip";
}

// ---- On an X display ------------------------------------------------------------------------

namespace {

// Run in a child under Xvfb (see below): shows the player at (40, 30) in one layout, grabs the
// screen with ImageMagick and writes what the window should look like there.
TEST_F(PlayerTest, XChildShowsThePlayerShapedBySkin) {
    // These variables are set only by the XDisplay test when it starts the child. In an ordinary
    // run they are absent, and the test skips itself.
    const char* layout = std::getenv("TALMO_PLAYER_X_LAYOUT");
    const char* out = std::getenv("TALMO_PLAYER_X_OUT");
    if (!layout || !out)
        GTEST_SKIP() << "run by XDisplay.ThePlayerOnScreenIsItsCompositionInItsShape";
    const std::string folder = out;
    // SetUp has already shown the player, so it is hidden before the picture of the empty screen
    // is taken.
    player->hide();
    ctltest::ShootEmptyScreen(folder);
    // A fatal failure inside a helper returns from the helper only, so it has to be checked for
    // here to stop the test.
    ASSERT_FALSE(HasFatalFailure());
    const bool mini = std::string(layout) == "mini";
    // Position (40, 30) with no size: the load raises the size to that of the layout and keeps the
    // corner.
    app.m_option.m_rcMain = {40, 30, 40, 30};
    app.m_option.m_rcMini = {40, 30, 40, 30};
    load(mini ? PlayerLayout::Mini : PlayerLayout::Normal);
    player->show();
    ctltest::ShootShownWindow(folder, *player, player->WindowRegion());
}

TEST(XDisplay, ThePlayerOnScreenIsItsCompositionInItsShape) {
    // Keeps a child process from starting children of its own.
    if (std::getenv("TALMO_PLAYER_X_LAYOUT")) GTEST_SKIP() << "the child itself";
    // These tools are optional on a machine, so the test skips without them instead of failing.
    if (!ctltest::HaveXDisplayTools()) GTEST_SKIP() << "xvfb-run or ImageMagick missing";
    ctltest::qtApp();
    for (const char* layout : {"normal", "mini"}) {
        SCOPED_TRACE(layout);
        shelltest::TempDir dir;
        // The child runs just the named test on a 640 x 480 screen of its own and leaves its
        // pictures in the temporary folder, where the parent compares them.
        ctltest::RunOnXDisplay("TALMO_PLAYER_X_LAYOUT=" + std::string(layout) +
                                   " TALMO_PLAYER_X_OUT=" + shelltest::quote(dir.path()),
                               "640x480x24", "PlayerTest.XChildShowsThePlayerShapedBySkin");
        // Without the child's output the comparison below would fail for a second, misleading
        // reason.
        if (HasFatalFailure()) return;
        ctltest::ExpectShotIsTheComposition(dir, "TALMO_PLAYER_SHOTS",
                                            std::string("fixture-") + layout + ".png");
    }
}

}  // namespace
