// The packaged Default skin: its pictures, its rectangles and the player on it.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "app_state.h"
#include "common/resource_module.h"
#include "controls_support.h"
#include "option_manager.h"
#include "player_layout.h"
#include "player_wnd.h"
#include "support.h"
#include "win/path.h"
#include "window_region.h"

namespace {

// The bare file names the skin must hold, in no order that matters. The package test looks each
// one up in the zip listing and then loads it from the unpacked copy. The listing search is
// case-sensitive, so a name here has to match the archive's spelling exactly. A picture added to
// the skin goes unchecked until its name is entered here.
const char* const kPictures[] = {
    "main.bmp",           "scrollbar.bmp",       "main_imagelist.bmp",    "filetype_imagelist.bmp",
    "number_main.bmp",    "number_mini.bmp",     "btn_main_pl.bmp",       "btn_main_eq.bmp",
    "btn_main_viz.bmp",   "btn_main_ml.bmp",     "btn_main_mini.bmp",     "btn_main_hide.bmp",
    "btn_main_close.bmp", "btn_main_play.bmp",   "btn_main_pause.bmp",    "btn_main_prev.bmp",
    "btn_main_next.bmp",  "btn_main_repeat.bmp", "btn_main_random.bmp",   "btn_main_add.bmp",
    "btn_main_save.bmp",  "btn_main_clear.bmp",  "btn_main_musicid.bmp",  "btn_main_volume.bmp",
    "btn_main_mute.bmp",  "btn_main_remain.bmp", "btn_main_position.bmp", "btn_mini_ml.bmp",
    "btn_mini_mini.bmp",  "btn_mini_hide.bmp",   "btn_mini_close.bmp",    "btn_mini_play.bmp",
    "btn_mini_pause.bmp", "btn_mini_prev.bmp",   "btn_mini_next.bmp",     "btn_mini_volume.bmp",
    "btn_mini_mute.bmp",  "btn_mini_remain.bmp", "btn_eq_close.bmp",      "btn_eq_save.bmp",
    "btn_eq_delete.bmp",  "btn_eq_reset.bmp",    "btn_eq_slider.bmp",     "btn_eq_tick.bmp",
};

// Unpacks the packaged skin once for the whole suite and keeps the folder in statics that the
// tests share. Before each test SetUp maps drive F: to that folder, so code under test reads the
// skin as F:\Skins\Default. A test that changed files under F: would change them for the tests
// after it.
class DefaultSkin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Asked for before anything else here, because the suite's tests build widgets and Qt
        // needs its application object before the first widget.
        ctltest::qtApp();
        // With TALMO_BUILD_DIR unset the package is looked for in bin/Skins under the current
        // directory.
        const char* build = std::getenv("TALMO_BUILD_DIR");
        package = std::string(build ? build : ".") + "/bin/Skins/Default.skin";
        dir = new shelltest::TempDir();
        // The .skin file is a zip archive. The && keeps unzip from running after a failed mkdir,
        // so r.status reports whichever step failed, and -o makes unzip overwrite without stopping
        // to ask.
        const auto r = shelltest::run("mkdir -p " + shelltest::quote(dir->path("Skins")) +
                                      " && unzip -q -o " + shelltest::quote(package) + " -d " +
                                      shelltest::quote(dir->path("Skins/Default")));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite() {
        // Set to null after the delete because the suite's set-up can run again in the same
        // process, for instance with --gtest_repeat, and then makes a new folder.
        delete dir;
        dir = nullptr;
    }
    // The mapping is made anew for each test, so a test does not depend on the drives that an
    // earlier one left set.
    void SetUp() override { shelltest::useDrives("F=" + dir->path() + ":fixed"); }
    static std::string package;
    static shelltest::TempDir* dir;
};
std::string DefaultSkin::package;
shelltest::TempDir* DefaultSkin::dir = nullptr;

TEST_F(DefaultSkin, ThePackageListsEveryPictureAndEachLoads) {
    const auto listing = shelltest::run("unzip -l " + shelltest::quote(package));
    ASSERT_EQ(listing.status, 0);
    for (const char* picture : kPictures) {
        SCOPED_TRACE(picture);
        // The name must stand between a space and the line's end. That tells " main.bmp" from
        // "number_main.bmp", which ends in the same letters, and it also requires the picture to
        // lie at the archive's root, since a folder prefix would put a slash before the name.
        EXPECT_NE(listing.out.find(std::string(" ") + picture + "\n"), std::string::npos);
        auto image = LoadBitmapFile(u"F:\\Skins\\Default\\" + shelltest::u(picture));
        // Fatal, because the next line reads through the result. A picture that does not load
        // therefore also ends the check of the names after it.
        ASSERT_TRUE(image);
        EXPECT_GT(image->width(), 0);
    }
    // skin.ini is no picture and so is not in kPictures; its place in the archive is checked by
    // the same space and line-end rule.
    EXPECT_NE(listing.out.find(" skin.ini\n"), std::string::npos);
}

TEST_F(DefaultSkin, EveryRectangleLiesInsideItsPicture) {
    CAppState app;
    // LoadSkinInfo is given the layout as a flag, so the rectangles are read and checked once for
    // the full layouts and once for the mini one.
    for (BOOL mini : {FALSE, TRUE}) {
        SCOPED_TRACE(mini);
        // The manager is a temporary that works on references to the app's own structures; what it
        // loads is read back from app.m_skinMain and app.m_skinElements below.
        ASSERT_TRUE(
            COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
                .LoadSkinInfo(u"F:\\Skins\\Default", mini));
        const SKIN_MAIN_INFO& s = app.m_skinMain;
        const QImage main = *LoadBitmapFile(u"F:\\Skins\\Default\\main.bmp");
        const QImage scroll = *LoadBitmapFile(u"F:\\Skins\\Default\\scrollbar.bmp");
        const auto& p = s.MAIN_SKIN_RECT;
        // The rectangles cut from main.bmp, gathered in one list so that a single loop can check
        // them. The ten left and ten right visual frames are added after it, which makes 33
        // pieces.
        std::vector<RECT> pieces = {p.body, p.bodyex, p.miniL, p.miniT, p.miniR, p.plB, p.plLU,
                                    p.plLT, p.plLB,   p.plRU,  p.plRT,  p.plRB,  p.eq};
        for (int k = 0; k < 10; ++k)
            pieces.push_back(p.visualL[k]), pieces.push_back(p.visualR[k]);
        for (const RECT& r : pieces) {
            // RECT's right and bottom lie one past the last pixel, so right minus left is the
            // width. Zero or less means that the rectangle has nothing to draw.
            EXPECT_GT(r.right - r.left, 0);
            EXPECT_TRUE(main.rect().contains(ToQRect(r))) << r.left << "," << r.top;
        }
        // The zones lie inside the layout's outline, the equaliser's inside its window.
        const RECT outline = mini ? s.MAIN_BODY.rect_mini : s.MAIN_BODY.rect_mainex;
        // A zone without width is passed over: it has no place in the layout being checked, so
        // there is nothing to compare with the outline.
        for (const QRect& zone : ZonesFromSkin(s, mini))
            if (zone.width() > 0) {
                EXPECT_TRUE(ToQRect(outline).contains(zone)) << zone.x() << "," << zone.y();
            }
        // The equaliser's buttons and sliders are held against the rectangle of its own window,
        // not against the player's outline, so both must be given in the same coordinates.
        const QRect eq = ToQRect(s.MAIN_CTRL_RECT.eqwnd);
        const auto& e = s.EQ_CTRL_RECT;
        for (const RECT& r : {e.close, e.save, e.delete_, e.reset, e.preset})
            EXPECT_TRUE(eq.contains(ToQRect(r)));
        for (const RECT& r : e.eq)
            EXPECT_TRUE(eq.contains(ToQRect(r)));
        // The background piece cut from main.bmp must have exactly the equaliser window's size.
        // The containment check above would still pass for a piece that is too small for the
        // window.
        EXPECT_EQ(QSize(s.MAIN_SKIN_RECT.eq.right - s.MAIN_SKIN_RECT.eq.left,
                        s.MAIN_SKIN_RECT.eq.bottom - s.MAIN_SKIN_RECT.eq.top),
                  eq.size());
        const auto& b = app.m_skinElements.SCROLLBAR_CTRL_RECT;
        // These come from scrollbar.bmp, a picture of their own, so they are compared with its
        // size and not with main.bmp's.
        for (const RECT& r : {b.left, b.right, b.tick_horz, b.tile_horz, b.top, b.bottom,
                              b.tick_vert, b.tile_vert, b.corner_bottom, b.header_tile})
            EXPECT_TRUE(scroll.rect().contains(ToQRect(r)));
    }
}

TEST_F(DefaultSkin, ThePlayerLoadsItInEveryLayout) {
    CAppState app;
    auto player = std::make_unique<CPlayerWnd>(app, nullptr);
    ASSERT_TRUE(player->Create(nullptr));
    player->SetSkinsFolder(u"F:\\Skins");
    player->SetListFolder(u"F:");
    struct Case {
        const char* name;
        int mini, playlist;
    };
    // The layout is told twice, in the options and in LoadSkin's argument, and the two must agree.
    // The playlist flag separates normal from extended, which both load with mini 0.
    for (const Case& c : {Case{"normal", 0, 0}, Case{"extended", 0, 1}, Case{"mini", 1, 0}}) {
        SCOPED_TRACE(c.name);
        app.m_option.m_bMiniShow = c.mini;
        app.m_option.m_bPlaylistShow = c.playlist;
        EXPECT_TRUE(player->LoadSkin(u"Default", c.mini));
        EXPECT_FALSE(player->WindowRegion().isEmpty());
        // The region has to reach all four sides of the window. Cut corners do not disturb this,
        // because a bounding rectangle needs just one pixel on each side.
        EXPECT_EQ(player->WindowRegion().boundingRect(), player->rect());
        for (int z : {ZONE_PLAY, ZONE_CLOSE, ZONE_TIME})
            EXPECT_FALSE(player->Strip(z).IsEmpty()) << z;
    }
    player->Destroy();
}

// The toggles show the state they name: the lit look (the accent colour) while on, none while
// off. Each state is set through the option the menus tick.
TEST_F(DefaultSkin, TheTogglesAreLitWhileOnAndDarkWhileOff) {
    CAppState app;
    auto player = std::make_unique<CPlayerWnd>(app, nullptr);
    ASSERT_TRUE(player->Create(nullptr));
    player->SetSkinsFolder(u"F:\\Skins");
    player->SetListFolder(u"F:");
    player->show();
    OPTION_INFO& o = app.m_option;
    o.m_bMiniShow = 0;
    o.m_bPlaylistShow = 1;
    ASSERT_TRUE(player->LoadSkin(u"Default", 0));
    // Compared exactly, so a pixel blended from the accent and another colour does not count as
    // lit. A skin with another accent needs this value changed with it.
    const QColor accent(90, 170, 240);
    // Grabs the window afresh on each call and searches one zone for a single pixel of the accent
    // colour. The loops run up to and including right() and bottom(), because QRect counts those
    // as its last pixels.
    auto lit = [&](int zone) {
        const QImage shot = ctltest::Grab(*player);
        const QRect r = player->Zones()[zone];
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (shot.pixelColor(x, y) == accent) return true;
        return false;
    };
    struct Case {
        const char* what;
        int zone;
        std::function<void(bool)> set;
    };
    // The setters write straight to the options instead of clicking, so the test is about drawing
    // alone. Repeat runs the other way round from the rest: m_nRepeat is 0 while it is lit and 1
    // while it is dark.
    const Case cases[] = {
        {"Equaliser", ZONE_EQ, [&](bool on) { o.m_bEQShow = on; }},
        {"Shuffle", ZONE_RANDOM, [&](bool on) { o.m_bRandom = on; }},
        {"Repeat", ZONE_REPEAT, [&](bool on) { o.m_nRepeat = on ? 0 : 1; }},
        {"Visualisation", ZONE_VIZ, [&](bool on) { o.m_nVisualizationShow = on; }},
    };
    for (const Case& c : cases) {
        // On comes before off, so the dark check shows that the light goes out again, and each
        // toggle is left off before the next one is tried.
        for (bool on : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (on ? " on" : " off"));
            c.set(on);
            player->update();
            EXPECT_EQ(lit(c.zone), on);
        }
    }
    player->Destroy();
}

// Each layout's window is whole but for its rounded corners: no key colour inside the outline
// (the mini layout's middle and the extended layout's sides once had notches cut into them).
TEST_F(DefaultSkin, EachLayoutsWindowIsWholeButItsRoundedCorners) {
    CAppState app;
    auto player = std::make_unique<CPlayerWnd>(app, nullptr);
    ASSERT_TRUE(player->Create(nullptr));
    player->SetSkinsFolder(u"F:\\Skins");
    player->SetListFolder(u"F:");
    struct Case {
        const char* name;
        int mini, playlist;
    };
    // The size in pixels of the square at each corner where the window may be cut away. Rounder
    // corners than this would show up as holes.
    constexpr int kCorner = 4;
    for (const Case& c : {Case{"normal", 0, 0}, Case{"extended", 0, 1}, Case{"mini", 1, 0}}) {
        SCOPED_TRACE(c.name);
        app.m_option.m_bMiniShow = c.mini;
        app.m_option.m_bPlaylistShow = c.playlist;
        ASSERT_TRUE(player->LoadSkin(u"Default", c.mini));
        const QRect r = player->rect();
        // Two overlapping bands cover everything but the corner squares. In a window of 100 by 50
        // the first spans x 4 to 95 over the full height and the second y 4 to 45 over the full
        // width, which leaves four squares of 4 by 4 unchecked.
        for (const QRect& band :
             {r.adjusted(kCorner, 0, -kCorner, 0), r.adjusted(0, kCorner, 0, -kCorner)}) {
            // What is left after the subtraction is the part of the band that the window lacks.
            // The bounding rectangle joins separate holes, so the size in a failure message can be
            // larger than any single hole.
            const QRect hole = QRegion(band).subtracted(player->WindowRegion()).boundingRect();
            EXPECT_TRUE(hole.isEmpty()) << "holes within " << hole.x() << "," << hole.y() << " "
                                        << hole.width() << "x" << hole.height();
        }
    }
    player->Destroy();
}

// Every button the player shows, in each layout: a picture of its own, more than a bare
// rectangle, and a tooltip that says what it does (the mode buttons were once framed boxes that
// told nothing apart).
TEST_F(DefaultSkin, EveryPlayerButtonShowsAPictureOfWhatItDoesAndATooltip) {
    const char* build = std::getenv("TALMO_BUILD_DIR");
    CResourceModule bundle;
    const std::string bundlePath = std::string(build ? build : ".") + "/bin/tHubEng.lang";
    // The language bundle is loaded before a tooltip is asked for, since the tooltips' texts are
    // resource strings. It lives in this test's scope and so lasts until the player is gone.
    ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(bundlePath))) << bundlePath;
    CAppState app;
    auto player = std::make_unique<CPlayerWnd>(app, nullptr);
    ASSERT_TRUE(player->Create(nullptr));
    player->SetSkinsFolder(u"F:\\Skins");
    player->SetListFolder(u"F:");
    player->show();
    const std::vector<int> shared = {ZONE_ML,   ZONE_MINI, ZONE_HIDE, ZONE_CLOSE, ZONE_PLAY,
                                     ZONE_PREV, ZONE_NEXT, ZONE_MUTE, ZONE_REMAIN};
    // The extended layout is checked for the shared buttons and nine more. The cases below hold
    // references to these two vectors, so both must be complete and must outlive the loop.
    std::vector<int> extended = shared;
    for (int z : {ZONE_PL, ZONE_EQ, ZONE_VIZ, ZONE_REPEAT, ZONE_RANDOM, ZONE_ADD, ZONE_SAVE,
                  ZONE_CLEAR, ZONE_MUSICID})
        extended.push_back(z);
    struct Case {
        const char* name;
        int mini;
        const std::vector<int>& zones;
    };
    for (const Case& c : {Case{"extended", 0, extended}, Case{"mini", 1, shared}}) {
        SCOPED_TRACE(c.name);
        app.m_option.m_bMiniShow = c.mini;
        app.m_option.m_bPlaylistShow = c.mini ? 0 : 1;
        ASSERT_TRUE(player->LoadSkin(u"Default", c.mini));
        const QImage shot = ctltest::Grab(*player);
        // TALMO_SKIN_SHOTS names a folder that keeps the shots for a look by hand.
        if (const char* keep = std::getenv("TALMO_SKIN_SHOTS"))
            shot.save(QString::fromUtf8(keep) + "/player-" + c.name + ".png");
        // Made anew for each layout: two buttons of one layout may not look alike, but a button
        // may keep the same picture in the extended and the mini layout.
        std::map<ctltest::Shape, int> seen;
        for (int zone : c.zones) {
            SCOPED_TRACE(zone);
            const QRect r = player->Zones()[zone];
            ASSERT_FALSE(r.isEmpty());
            // The button's rim is left out: the picture lies inside it.
            const ctltest::Shape shape = ctltest::PictureShape(shot, r, 1);
            EXPECT_FALSE(shape.empty());
            EXPECT_FALSE(ctltest::IsBareRectangle(shape)) << ctltest::ShapeText(shape);
            // emplace leaves an existing entry alone and returns it, so when the shape is already
            // known, other->second is the earlier zone with that same picture, and the message can
            // name it.
            const auto [other, fresh] = seen.emplace(shape, zone);
            EXPECT_TRUE(fresh) << "the same picture as zone " << other->second;
            EXPECT_FALSE(player->ZoneToolTip(zone).empty());
        }
    }
    player->Destroy();
}

// The equaliser's buttons, as their strips hold them.
TEST_F(DefaultSkin, EveryEqualiserButtonShowsAPictureOfItsOwn) {
    std::map<ctltest::Shape, std::string> seen;
    for (const char* file :
         {"btn_eq_close.bmp", "btn_eq_save.bmp", "btn_eq_delete.bmp", "btn_eq_reset.bmp"}) {
        SCOPED_TRACE(file);
        const auto strip = LoadBitmapFile(u"F:\\Skins\\Default\\" + shelltest::u(file));
        ASSERT_TRUE(strip);
        // A strip holds four frames of equal width side by side. The first one is examined, from x
        // 0 to a quarter of the strip's width.
        const int w = strip->width() / 4;
        const ctltest::Shape shape = ctltest::PictureShape(
            strip->convertToFormat(QImage::Format_RGB32), QRect(0, 0, w, strip->height()), 1);
        EXPECT_FALSE(shape.empty());
        EXPECT_FALSE(ctltest::IsBareRectangle(shape)) << ctltest::ShapeText(shape);
        EXPECT_TRUE(seen.emplace(shape, file).second);
    }
}

// The scroll bars' arrow buttons point the way they scroll (they were plain squares).
TEST_F(DefaultSkin, ScrollArrowsPointTheWayTheyScroll) {
    CAppState app;
    ASSERT_TRUE(
        COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
            .LoadSkinInfo(u"F:\\Skins\\Default", FALSE));
    const QImage scroll =
        LoadBitmapFile(u"F:\\Skins\\Default\\scrollbar.bmp")->convertToFormat(QImage::Format_RGB32);
    const auto& b = app.m_skinElements.SCROLLBAR_CTRL_RECT;
    struct Arrow {
        const char* name;
        RECT rect;
        bool vertical, towardsStart;  // pointing up or left
    };
    for (const Arrow& a :
         {Arrow{"left", b.left, false, true}, Arrow{"right", b.right, false, false},
          Arrow{"top", b.top, true, true}, Arrow{"bottom", b.bottom, true, false}}) {
        SCOPED_TRACE(a.name);
        const ctltest::Shape shape = ctltest::PictureShape(scroll, ToQRect(a.rect), 1);
        // Fatal, and at least two rows: with a single row front() and back() would be the same row
        // and the comparison of tip and base would mean nothing.
        ASSERT_GE(shape.size(), 2u);
        EXPECT_FALSE(ctltest::IsBareRectangle(shape)) << ctltest::ShapeText(shape);
        // The tip is narrower than the base.
        auto marks = [&](bool first) {
            int n = 0;
            if (a.vertical) {
                const std::string& row = first ? shape.front() : shape.back();
                n = static_cast<int>(std::count(row.begin(), row.end(), '#'));
            } else {
                // For a horizontal arrow the marks are counted down the first or the last column.
                // The rows "#.", "##", "#." give 3 in the first column and 1 in the last, which is
                // an arrow pointing right.
                for (const std::string& row : shape)
                    n += row[first ? 0 : row.size() - 1] == '#';
            }
            return n;
        };
        if (a.towardsStart)
            EXPECT_LT(marks(true), marks(false)) << ctltest::ShapeText(shape);
        else
            EXPECT_GT(marks(true), marks(false)) << ctltest::ShapeText(shape);
    }
}

// The marks the tree and the lists draw from main_imagelist.bmp: an expander closed and open, a
// check box clear and ticked. They differ in shape, not only in colour (the rip list's ticked
// and clear tracks could once be told apart by colour alone).
TEST_F(DefaultSkin, ExpandersAndCheckBoxesDifferInShape) {
    CSkinImageList images;
    ASSERT_TRUE(images.Load(u"F:\\Skins\\Default\\main_imagelist.bmp", 16));
    const int w = images.GetImageWidth(), h = images.GetImageHeight();
    // Each image drawn alone on the list's white, as the controls draw it.
    auto drawn = [&](int index) {
        // The canvas is 4 pixels larger each way and the image is drawn at (2, 2), so a white
        // margin of 2 pixels surrounds it and its outline can be told from the canvas's edge.
        QImage image(w + 4, h + 4, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        images.Draw(p, index, QPoint(2, 2));
        // The painter has to finish before the image is returned; otherwise it would still be
        // active on an image that is being handed over.
        p.end();
        return image;
    };
    const ctltest::Shape closed = ctltest::PictureShape(drawn(17), QRect(0, 0, w + 4, h + 4), 0);
    const ctltest::Shape open = ctltest::PictureShape(drawn(18), QRect(0, 0, w + 4, h + 4), 0);
    for (const ctltest::Shape& shape : {closed, open}) {
        EXPECT_FALSE(shape.empty());
        EXPECT_FALSE(ctltest::IsBareRectangle(shape)) << ctltest::ShapeText(shape);
    }
    EXPECT_NE(closed, open) << ctltest::ShapeText(closed);

    // Inside a box's rim: nothing in the clear box, a mark in the ticked one that is neither a
    // dot nor a straight bar.
    auto inside = [&](int index) {
        const QImage image = drawn(index);
        // Grows to enclose the pixels that are not white, which finds the box's outer edge
        // wherever it sits in the image. The masks drop the alpha byte, so just the colour is
        // compared.
        QRect box;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if ((image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) box |= QRect(x, y, 1, 1);
        // A box this wide still has an inside after one pixel of rim is taken off each side: 6
        // pixels leave 4. A smaller find would make the emptiness check on the clear box
        // worthless.
        EXPECT_GE(box.width(), 6) << index;
        return ctltest::PictureShape(image, box.adjusted(1, 1, -1, -1), 0);
    };
    const ctltest::Shape clear = inside(19);
    const ctltest::Shape ticked = inside(20);
    EXPECT_TRUE(clear.empty()) << ctltest::ShapeText(clear);
    // Fatal, because the next line reads the first row. At least three rows and three columns rule
    // out a dot and a thin straight bar, and the rectangle check rules out a filled block.
    ASSERT_GE(ticked.size(), 3u) << ctltest::ShapeText(ticked);
    EXPECT_GE(ticked[0].size(), 3u) << ctltest::ShapeText(ticked);
    EXPECT_FALSE(ctltest::IsBareRectangle(ticked)) << ctltest::ShapeText(ticked);
}

}  // namespace

namespace {

// The rating strip of each shipped bundle: five frames, each showing more than the one before,
// so that a rating node or a rating cell tells 1 star from 5 (every frame once held the same
// single mark).
TEST(RatingStrip, EachBundlesFiveFramesShowMoreForAHigherRating) {
    ctltest::qtApp();
    const char* build = std::getenv("TALMO_BUILD_DIR");
    for (const char* bundle : {"tHubEng.lang", "tHubKor.lang"}) {
        SCOPED_TRACE(bundle);
        const std::string path = std::string(build ? build : ".") + "/bin/" + bundle;
        // With -p unzip writes the member's bytes to its output, which becomes r.out. The quotes
        // around the member's name are needed: in the shell an unquoted # at the start of a word
        // begins a comment.
        const auto r = shelltest::run("unzip -p " + shelltest::quote(path) + " '#2/#181'");
        ASSERT_EQ(r.status, 0) << r.out;
        QImage strip;
        ASSERT_TRUE(strip.loadFromData(reinterpret_cast<const uchar*>(r.out.data()),
                                       static_cast<int>(r.out.size())));
        // Five equal frames must fill the strip exactly; a remainder would shift the frame borders
        // and count one frame's pixels in the next.
        ASSERT_EQ(strip.width() % 5, 0);
        const int w = strip.width() / 5;
        // Starting from 0 makes the first frame show at least one marked pixel. After that each
        // frame must beat the one before it, and an equal count fails.
        int previous = 0;
        for (int frame = 0; frame < 5; ++frame) {
            int marked = 0;
            // A pixel counts as marked when its colour differs from FF00FF, which is taken as the
            // strip's background. Alpha is masked off first.
            for (int y = 0; y < strip.height(); ++y)
                for (int x = frame * w; x < (frame + 1) * w; ++x)
                    if ((strip.pixel(x, y) & 0xFFFFFF) != 0xFF00FF) ++marked;
            EXPECT_GT(marked, previous) << "frame " << frame;
            previous = marked;
        }
    }
}

}  // namespace
