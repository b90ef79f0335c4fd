// The library window's frame on the fixture skin: the layout at several sizes, the splitter, the
// minimum size, the window's shape against a composition of our own, the zones' mouse handling
// and drawing, the zones' states, the menus' enabling, the keys, the column layouts, the drops,
// closing and placement; then on a library made with sqlite3: the search and the column menus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QStandardItem>
#include <QTextBrowser>
#include <QThread>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "app_state.h"
#include "common/registry_value.h"
#include "common/resource_module.h"
#include "control_wrappers.h"
#include "controls_support.h"
#include "disc_grabber.h"
#include "library_messages.h"
#include "link_fixture.h"
#include "media_library_wnd.h"
#include "music_db.h"
#include "option_manager.h"
#include "skin_draw.h"
#include "song_model.h"
#include "stub_link.h"
#include "support.h"
#include "ui_support.h"
#include "utils.h"
#include "win/path.h"
#include "win/window.h"
#include "window_utils.h"

namespace {

using ctltest::FakeTimers;
using skindraw::Height;
using skindraw::Width;

// The window with the members the tests look at.
class FrameWnd : public CMediaLibraryWnd {
  public:
    using CMediaLibraryWnd::CMediaLibraryWnd;
    using CMediaLibraryWnd::m_bButtonEnabled;
    using CMediaLibraryWnd::m_bSearchResultShown;
    using CMediaLibraryWnd::m_hIntroNode;
    using CMediaLibraryWnd::m_hLibraryNode;
    using CMediaLibraryWnd::m_nPressedZone;
    using CMediaLibraryWnd::m_nViewType;
    using CMediaLibraryWnd::m_rcResizeFrame;
    using CMediaLibraryWnd::m_rcSplitterFrame;
    using CMediaLibraryWnd::SetupColumns;
};

// A device link that answers the frame's questions (connection, transfer) and holds a song
// model; it has no database.
class FrameLink : public devicelinktest::StubLink {
  public:
    int connected = 0, transferring = 0;
    CSongManager songs;

    int IsAnyConnected() override { return connected; }
    int IsTransferRunning() override { return transferring; }
    ISongManager* GetSongManager() override { return &songs; }
    // A library that is never opened: the frame's commands may reach it (a sync saves the
    // playlists' order), but with no tree built they find nothing to write.
    CMusicDB& GetMusicDB() override {
        if (!unopened) unopened = std::make_unique<CMusicDB>(songs);
        return *unopened;
    }
    std::unique_ptr<CMusicDB> unopened;
};

// One menu as tracked: per command, enabled, checked and text.
struct MenuItemState {
    bool enabled = false, checked = false;
    QString text;
};
using MenuState = std::map<UINT, MenuItemState>;

void collect(const QMenu& menu, MenuState& into, bool parentEnabled = true) {
    for (QAction* a : menu.actions()) {
        if (a->menu()) {
            collect(*a->menu(), into, parentEnabled && a->isEnabled());
        } else if (!a->isSeparator()) {
            into[a->data().toUInt()] = {a->isEnabled() && parentEnabled, a->isChecked(), a->text()};
        }
    }
}

std::string parentOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

long long regionArea(const QRegion& r) {
    long long n = 0;
    for (const QRect& rect : r)
        n += static_cast<long long>(rect.width()) * rect.height();
    return n;
}

QRect q(const RECT& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctltest::LoadFixtureSkin(app);
        skinRoot = parentOf(ctltest::FixtureSkinFolder());
        // Drive E is the fixture skin's; other tests of the process may have moved it.
        shelltest::useDrives("E=" + skinRoot + ":fixed");
        const std::string bundlePath =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(bundlePath))) << bundlePath;
        auto l = std::make_unique<FrameLink>();
        link = l.get();
        app.m_deviceClient = std::move(l);
        app.m_option.m_rcMediaLibrary = {20, 20, 20 + 760, 20 + 520};
        app.m_option.m_nMediaLibrarySplitter = 220;
        auto t = std::make_unique<FakeTimers>();
        timers = t.get();
        wnd = std::make_unique<FrameWnd>(app, std::move(t));
        wnd->SetSkinsFolder(u"E:");
        wnd->trackMenu = [this](QMenu& menu, const QPoint&) -> UINT {
            MenuState state;
            collect(menu, state);
            menus.push_back(state);
            return menuAnswer;
        };
        wnd->onCommand = [this](UINT id) { commands.push_back(id); };
        wnd->playerWidget = [] { return nullptr; };
        // The commands the frame's keys and zones reach may open dialogs: cancelled at once here.
        wnd->runCommandDialog = [](QWidget&) -> INT_PTR { return IDCANCEL; };
        wnd->chooseCommandFiles = [](bool, const QString&, std::vector<std::u16string>&) {
            return false;
        };
        wnd->chooseFolder = [](std::u16string&) { return false; };
        ASSERT_TRUE(wnd->Create(nullptr));
        ASSERT_TRUE(wnd->LoadLibrarySkin(u"skin"));
        wnd->show();
    }
    void TearDown() override {
        if (wnd) wnd->Destroy();
        wnd.reset();
        app.m_deviceClient.reset();
        bundle.Free();
        g_bResetRequested = FALSE;
    }
    void resizeTo(int w, int h) {
        wnd->resize(w, h);
        wnd->RecalcLayout();
    }
    // A node record of the type made the tree's caret item without the views' selection.
    void showNode(int type, int id = 0) {
        auto record = std::make_unique<CNodeRecord>();
        record->m_nType = type;
        record->m_nID = id;
        const int key = link->songs.AddNodeRecord(std::move(record));
        CSkinTreeCtrl* tree = wnd->Tree();
        const QModelIndex item = tree->InsertItem(QStringLiteral("node"), 2, 2, key);
        tree->selectionModel()->blockSignals(true);
        tree->setCurrentIndex(item);
        tree->selectionModel()->blockSignals(false);
        wnd->m_nViewType = type;
    }
    void addRows(int n) {
        if (wnd->List()->Model().columnCount() == 0)
            wnd->List()->InsertColumn(0, QStringLiteral("c"), HDF_LEFT, 40);
        for (int i = 0; i < n; ++i)
            wnd->List()->InsertRow(-1, 1000 + i);
    }
    QImage grab() {
        QApplication::processEvents();
        return ctltest::Grab(*wnd);
    }
    QPoint centre(int zone) { return wnd->ZoneRect(zone).center(); }

    CAppState app;
    std::string skinRoot;
    CResourceModule bundle;
    FrameLink* link = nullptr;
    FakeTimers* timers = nullptr;
    std::unique_ptr<FrameWnd> wnd;
    std::vector<MenuState> menus;
    std::vector<UINT> commands;
    UINT menuAnswer = 0;
};

// ---- Layout -------------------------------------------------------------------------------------

TEST_F(FrameTest, LayoutAnchorsTheZonesAtThreeSizesWithTheLanguagesSpacing) {
    const auto& ml = app.m_skinMediaLibrary;
    const auto& sk = ml.ML_SKIN_RECT;
    const auto& c = ml.ML_CTRL_RECT;
    const int designW = Width(ml.ML_BODY.rect_ml), designH = Height(ml.ML_BODY.rect_ml);
    const int tile = Width(app.m_skinElements.SCROLLBAR_CTRL_RECT.spliter_v_tile);
    for (QSize size : {QSize(760, 520), QSize(1000, 700), QSize(1920, 1080)}) {
        for (int gap : {7, 10, 20}) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                         " gap " + std::to_string(gap));
            app.m_skinElements.menu_title_margin = gap;
            app.m_option.m_nMediaLibrarySplitter = 300;
            resizeTo(size.width(), size.height());
            const int W = wnd->width(), H = wnd->height();
            ASSERT_EQ(W, size.width());
            const int dW = W - designW, dH = H - designH;
            // Right-anchored, bottom-anchored, both, stretched, fixed.
            EXPECT_EQ(wnd->ZoneRect(5), q(c.close).translated(dW, 0));
            EXPECT_EQ(wnd->ZoneRect(6), q(c.size).translated(dW, dH));
            EXPECT_EQ(wnd->ZoneRect(10), q(c.search).translated(dW, 0));
            for (int zone : {11, 12, 13, 14})
                EXPECT_EQ(wnd->ZoneRect(zone), q(zone == 11   ? c.play
                                                 : zone == 12 ? c.add
                                                 : zone == 13 ? c.new_playlist
                                                              : c.clear)
                                                   .translated(0, dH))
                    << zone;
            EXPECT_EQ(wnd->ZoneRect(15), q(c.encoding).translated(dW, dH));
            EXPECT_EQ(wnd->ZoneRect(16), q(c.transfer).translated(dW, dH));
            EXPECT_EQ(wnd->ZoneRect(17), q(c.musicid).translated(dW, dH));
            EXPECT_EQ(wnd->ZoneRect(18), q(c.information).translated(0, dH).adjusted(0, 0, dW, 0));
            // The search-range box keeps its 70-pixel middle; the edit fills up to the button.
            const QRect range(c.searchrange.left, c.searchrange.top,
                              Width(sk.mlSTL) + 70 + Width(sk.mlSTR), Height(c.searchrange));
            EXPECT_EQ(wnd->ZoneRect(8), range);
            const int editLeft = range.left() + range.width() + 5 + Width(sk.mlETL);
            const int editRight = c.search.left + dW - 5 - Width(sk.mlETR);
            EXPECT_EQ(wnd->ZoneRect(9), QRect(editLeft, c.editpoint.x, editRight - editLeft,
                                              c.editpoint.y - c.editpoint.x));
            EXPECT_EQ(wnd->SearchEdit().geometry(), wnd->ZoneRect(9).adjusted(2, 2, -2, -2));
            // The body, the splitter and the panes.
            const QRect body(Width(sk.mlLT), Height(sk.mlUT), W - Width(sk.mlLT) - Width(sk.mlRT),
                             H - Height(sk.mlUT) - Height(sk.mlBT));
            EXPECT_EQ(wnd->BodyRect(), body);
            EXPECT_EQ(wnd->ZoneRect(7), QRect(300, body.top(), tile, body.height()));
            EXPECT_EQ(wnd->TreePaneRect(),
                      QRect(body.left(), body.top(), 300 - body.left(), body.height()));
            EXPECT_EQ(wnd->TreeHeaderRect(),
                      QRect(body.left(), body.top(), 300 - body.left(), Height(sk.mlHTT)));
            EXPECT_EQ(wnd->ListPaneRect(),
                      QRect(300 + tile, body.top(), body.right() + 1 - 300 - tile, body.height()));
            // The top buttons: measured captions, the spacing between them.
            int previousRight = 0;
            for (int i = 0; i < 5; ++i) {
                const int w =
                    GetTextExtentSize(wnd.get(), app.m_fonts[0], LoadResString(107 + i)).cx;
                ASSERT_GT(w, 0);
                const int left = i == 0 ? c.menu_file.x - Width(sk.mlMFL)
                                        : previousRight + gap - Width(sk.mlMFL);
                const int right = i == 0 ? c.menu_file.x + Width(sk.mlMFR) + w
                                         : previousRight + gap + Width(sk.mlMFR) + w;
                EXPECT_EQ(wnd->ZoneRect(i),
                          QRect(left, c.menu_file.y, right - left, Height(sk.mlMFT)))
                    << i;
                previousRight = right;
            }
            // The 5-pixel resize edges.
            EXPECT_EQ(wnd->EdgeRect(0), QRect(0, 0, 5, H));
            EXPECT_EQ(wnd->EdgeRect(1), QRect(0, 0, W, 5));
            EXPECT_EQ(wnd->EdgeRect(2), QRect(W - 5, 0, 5, H));
            EXPECT_EQ(wnd->EdgeRect(3), QRect(0, H - 5, W, 5));
            // The list and the tree sit in their panes beside their bars.
            const int vbar = Width(app.m_skinElements.SCROLLBAR_CTRL_RECT.tile_vert);
            EXPECT_EQ(wnd->Tree()->geometry().topLeft(),
                      QPoint(body.left(), body.top() + Height(sk.mlHTT)));
            EXPECT_EQ(wnd->List()->geometry().topLeft(), wnd->ListPaneRect().topLeft());
            EXPECT_EQ(wnd->List()->geometry().width(), wnd->ListPaneRect().width() - vbar);
            EXPECT_EQ(wnd->TransferBar()->geometry().bottom(), wnd->ListPaneRect().bottom());
            EXPECT_EQ(wnd->TransferBar()->height(), Height(sk.msTTT));
        }
    }
}

// Switching views shows or hides the transfer strip: the list keeps the room of its own scroll
// bars either way (it used to grow over the bars and the strip's text on a switch).
TEST_F(FrameTest, AViewSwitchLeavesTheListBesideItsBarsAndAboveTheStrip) {
    const auto& sk = app.m_skinMediaLibrary.ML_SKIN_RECT;
    const auto& bars = app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const int vbar = Width(bars.tile_vert), hbar = Height(bars.tile_horz);
    ASSERT_GT(vbar, 0);
    ASSERT_GT(hbar, 0);
    link->connected = 1;
    resizeTo(900, 600);
    const QRect pane = wnd->ListPaneRect();
    // Library songs, player songs, the player node, the library node (no strip when hidden).
    for (int view : {1, 8, 7, 0, 10}) {
        SCOPED_TRACE(view);
        if (view == 0) link->connected = 0;
        wnd->m_nViewType = view;
        wnd->ArrangeForView(view);
        const bool strip = view != 0;
        const int stripHeight = strip ? Height(sk.msTTT) : 0;
        EXPECT_EQ(wnd->List()->geometry(), QRect(pane.left(), pane.top(), pane.width() - vbar,
                                                 pane.height() - stripHeight - hbar));
        if (strip) {
            EXPECT_TRUE(wnd->TransferBar()->isVisible());
            EXPECT_EQ(
                wnd->TransferBar()->geometry(),
                QRect(pane.left(), pane.bottom() + 1 - stripHeight, pane.width(), stripHeight));
        } else {
            EXPECT_FALSE(wnd->TransferBar()->isVisible());
        }
    }
}

// The player going away hides the strip of the player's views only: a library view keeps its
// summary line (it lost it until the next view switch).
TEST_F(FrameTest, ThePlayerGoingAwayLeavesALibraryViewItsStrip) {
    const auto& sk = app.m_skinMediaLibrary.ML_SKIN_RECT;
    resizeTo(900, 600);
    link->connected = 1;
    for (const auto& [view, keeps] : {std::pair{1, true}, {3, true}, {7, false}, {0, false}}) {
        SCOPED_TRACE(view);
        link->connected = 1;
        wnd->m_nViewType = view;
        wnd->ArrangeForView(view);
        link->connected = 0;
        wnd->HideTransferBar();
        EXPECT_EQ(wnd->TransferBar()->isVisible(), keeps);
        const int strip = keeps ? Height(sk.msTTT) : 0;
        const int hbar = Height(app.m_skinElements.SCROLLBAR_CTRL_RECT.tile_horz);
        EXPECT_EQ(wnd->List()->geometry().bottom(), wnd->ListPaneRect().bottom() - strip - hbar);
    }
}

TEST_F(FrameTest, SplitterPlaceIsMendedAndItsDragKeepsBothPanesWide) {
    const auto& sk = app.m_skinMediaLibrary.ML_SKIN_RECT;
    const int tile = Width(app.m_skinElements.SCROLLBAR_CTRL_RECT.spliter_v_tile);
    resizeTo(900, 600);
    // Left of the left edge piece: a third of the width.
    app.m_option.m_nMediaLibrarySplitter = Width(sk.mlLT) - 1;
    wnd->RecalcLayout();
    EXPECT_EQ(wnd->ZoneRect(7).left(), 300);
    EXPECT_EQ(app.m_option.m_nMediaLibrarySplitter, 300);
    // Too far right: the list keeps 180 pixels.
    app.m_option.m_nMediaLibrarySplitter = 5000;
    wnd->RecalcLayout();
    EXPECT_EQ(wnd->ZoneRect(7).left(), 900 - Width(sk.mlRT) - tile - 180);

    app.m_option.m_nMediaLibrarySplitter = 400;
    wnd->RecalcLayout();
    // A drag far left stops with 120 pixels of tree, far right with 180 of list.
    for (int towards : {-2000, 2000}) {
        SCOPED_TRACE(towards);
        const QPoint start = centre(7);
        wnd->OnLButtonDown(start);
        wnd->OnMouseMove(start + QPoint(towards, 0));
        const QRect frame = wnd->m_rcSplitterFrame;
        wnd->OnLButtonUp(start + QPoint(towards, 0));
        EXPECT_EQ(frame.left(), wnd->mapToGlobal(wnd->ZoneRect(7).topLeft()).x());
        if (towards < 0)
            EXPECT_EQ(wnd->TreePaneRect().width(), 120);
        else
            EXPECT_EQ(wnd->ListPaneRect().width(), 180);
        EXPECT_EQ(app.m_option.m_nMediaLibrarySplitter, wnd->ZoneRect(7).left());
    }
}

TEST_F(FrameTest, TheMinimumSizeHoldsWhileResizingAtItsEndAndInTheMinMaxRequest) {
    EXPECT_EQ(wnd->MinTrackSize(), QSize(760, 520));
    resizeTo(900, 640);
    // The size grip dragged far up and left.
    QPoint start = centre(6);
    wnd->OnLButtonDown(start);
    wnd->OnMouseMove(start - QPoint(600, 600));
    EXPECT_GE(wnd->m_rcResizeFrame.width(), 760);
    EXPECT_GE(wnd->m_rcResizeFrame.height(), 520);
    wnd->OnLButtonUp(start - QPoint(600, 600));
    EXPECT_EQ(wnd->size(), QSize(760, 520));
    EXPECT_EQ(app.m_option.m_rcMediaLibrary.right - app.m_option.m_rcMediaLibrary.left, 760);
    // The left edge dragged right: the left side stops where the minimum width begins.
    resizeTo(900, 640);
    const QPoint edge(2, 300);
    wnd->OnLButtonDown(edge);
    wnd->OnMouseMove(edge + QPoint(500, 0));
    EXPECT_EQ(wnd->m_rcResizeFrame.width(), 760);
    wnd->OnLButtonUp(edge + QPoint(500, 0));
    EXPECT_EQ(wnd->width(), 760);
    // The size grip dragged out: the window grows.
    start = centre(6);
    wnd->OnLButtonDown(start);
    wnd->OnMouseMove(start + QPoint(40, 30));
    wnd->OnLButtonUp(start + QPoint(40, 30));
    EXPECT_EQ(wnd->size(), QSize(800, 670));
}

TEST_F(FrameTest, TheShapeCountsThePixelsAPythonCompositionOfTheDefaultSkinKeeps) {
    // The Default skin's pictures, with its transparent corners, drawn by its own generator.
    shelltest::TempDir dir;
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    const std::string root = source ? source : ".";
    const auto made = shelltest::run("/usr/bin/python3 " +
                                     shelltest::quote(root + "/app/skins/make_default_skin.py") +
                                     " " + shelltest::quote(root + "/app/skins/Default/skin.ini") +
                                     " " + shelltest::quote(dir.path("Default")));
    ASSERT_EQ(made.status, 0) << made.out;
    shelltest::useDrives("E=" + skinRoot + ":fixed;G=" + dir.path() + ":fixed");
    ASSERT_TRUE(
        COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
            .LoadSkinInfo(u"G:\\Default", FALSE));
    wnd->SetSkinsFolder(u"G:");
    ASSERT_TRUE(wnd->LoadLibrarySkin(u"Default"));
    const int tile = Width(app.m_skinElements.SCROLLBAR_CTRL_RECT.spliter_v_tile);
    for (QSize size : {QSize(760, 520), QSize(1111, 777)}) {
        SCOPED_TRACE(size.width());
        app.m_option.m_nMediaLibrarySplitter = 0;
        resizeTo(size.width(), size.height());
        const auto counted = shelltest::run(
            "/usr/bin/python3 " + shelltest::quote(root + "/app/library/tests/library_mask.py") +
            " " + shelltest::quote(dir.path("Default")) + " " + std::to_string(size.width()) + " " +
            std::to_string(size.height()) + " 0 " + std::to_string(tile));
        ASSERT_EQ(counted.status, 0) << counted.out;
        const long long area = regionArea(wnd->WindowRegion());
        EXPECT_EQ(area, std::stoll(counted.out));
        // The corners are cut: the shape is smaller than the window.
        EXPECT_LT(area, static_cast<long long>(size.width()) * size.height());
    }
    // No medialibrary.bmp: the load fails and the layout is left alone.
    std::filesystem::remove(dir.path("Default/medialibrary.bmp"));
    EXPECT_FALSE(wnd->LoadLibrarySkin(u"Default"));
    const QRect before = wnd->ZoneRect(5);
    resizeTo(1200, 800);
    EXPECT_EQ(wnd->ZoneRect(5), before);
}

// Every button of the window on the Default skin: a picture of what it does, no two alike and none
// a bare rectangle, and a tooltip (the three tool buttons on the right were once framed boxes).
TEST_F(FrameTest, EveryButtonOfTheDefaultSkinShowsAPictureOfWhatItDoesAndATooltip) {
    shelltest::TempDir dir;
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    const std::string root = source ? source : ".";
    const auto made = shelltest::run("/usr/bin/python3 " +
                                     shelltest::quote(root + "/app/skins/make_default_skin.py") +
                                     " " + shelltest::quote(root + "/app/skins/Default/skin.ini") +
                                     " " + shelltest::quote(dir.path("Default")));
    ASSERT_EQ(made.status, 0) << made.out;
    shelltest::useDrives("E=" + skinRoot + ":fixed;G=" + dir.path() + ":fixed");
    ASSERT_TRUE(
        COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
            .LoadSkinInfo(u"G:\\Default", FALSE));
    wnd->SetSkinsFolder(u"G:");
    ASSERT_TRUE(wnd->LoadLibrarySkin(u"Default"));
    const QImage shot = ctltest::Grab(*wnd);
    // TALMO_SKIN_SHOTS names a folder that keeps the shot for a look by hand.
    if (const char* keep = std::getenv("TALMO_SKIN_SHOTS"))
        shot.save(QString::fromUtf8(keep) + "/library-default.png");
    std::map<ctltest::Shape, int> seen;
    for (int zone : {ML_ZONE_CLOSE, ML_ZONE_SEARCH, ML_ZONE_PLAY, ML_ZONE_ADD, ML_ZONE_NEW_PLAYLIST,
                     ML_ZONE_CLEAR, ML_ZONE_ENCODING, ML_ZONE_TRANSFER, ML_ZONE_MUSICID}) {
        SCOPED_TRACE(zone);
        const QRect r = wnd->ZoneRect(zone);
        ASSERT_FALSE(r.isEmpty());
        const ctltest::Shape shape = ctltest::PictureShape(shot, r, 1);
        EXPECT_FALSE(shape.empty());
        EXPECT_FALSE(ctltest::IsBareRectangle(shape)) << ctltest::ShapeText(shape);
        const auto [other, fresh] = seen.emplace(shape, zone);
        EXPECT_TRUE(fresh) << "the same picture as zone " << other->second;
        std::u16string tip;
        EXPECT_GE(wnd->OnToolHitTest(r.center(), tip), 0);
        EXPECT_FALSE(tip.empty());
    }
}

// ---- Zones --------------------------------------------------------------------------------------

TEST_F(FrameTest, APressActsOnReleaseAnywhereAndTheInformationZoneMovesTheWindow) {
    // Released far outside: the new-playlist zone still posts its command.
    wnd->OnLButtonDown(centre(13));
    EXPECT_EQ(wnd->PressedZone(), 13);
    wnd->OnLButtonUp(QPoint(-50, -50));
    EXPECT_EQ(wnd->PressedZone(), -1);
    QApplication::processEvents();
    EXPECT_EQ(commands, std::vector<UINT>{32812});
    // The search range opens its menu from the bundle.
    wnd->OnLButtonDown(centre(8));
    wnd->OnLButtonUp(QPoint(0, 0));
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].count(500) + menus[0].count(503), 2u);
    // Zone 18 is no button: a press there starts a window move.
    wnd->OnLButtonDown(centre(18));
    EXPECT_EQ(wnd->PressedZone(), ML_ZONE_OUTSIDE);
    EXPECT_TRUE(wnd->Snapper().IsDragging());
    wnd->OnLButtonUp(centre(18));
    EXPECT_FALSE(wnd->Snapper().IsDragging());
    EXPECT_EQ(wnd->PressedZone(), -1);
}

TEST_F(FrameTest, ADoubleClickAboveTheBodyMaximisesAndRestoresBelowItNothing) {
    const QRect before = wnd->geometry();
    wnd->OnLButtonDblClk(QPoint(300, wnd->BodyRect().top() + 20));
    EXPECT_FALSE(wnd->IsMaximized());
    EXPECT_EQ(wnd->geometry(), before);
    wnd->OnLButtonDblClk(QPoint(300, 2));
    EXPECT_TRUE(wnd->IsMaximized());
    EXPECT_EQ(wnd->geometry(), wnd->screen()->availableGeometry());
    wnd->OnLButtonDblClk(QPoint(300, 2));
    EXPECT_FALSE(wnd->IsMaximized());
    EXPECT_EQ(wnd->geometry(), before);
}

TEST_F(FrameTest, ZonesDrawTheirStatesAndTheDisabledImage) {
    struct Strip {
        int zone;
        const char* file;
        int width;
    };
    const Strip strips[] = {{5, "btn_ml_close.bmp", 16},     {10, "btn_ml_search.bmp", 54},
                            {11, "btn_ml_play.bmp", 44},     {12, "btn_ml_add.bmp", 44},
                            {13, "btn_ml_playlist.bmp", 44}, {14, "btn_ml_clear.bmp", 44},
                            {15, "btn_ml_encoding.bmp", 44}, {16, "btn_ml_transfer.bmp", 44},
                            {17, "btn_ml_musicid.bmp", 44}};
    for (const Strip& s : strips) {
        SCOPED_TRACE(s.file);
        wnd->m_bButtonEnabled.fill(1);
        const QPoint at = centre(s.zone);
        for (int state = 0; state <= 2; ++state) {
            if (state == 1) wnd->SetHoverZone(s.zone);
            if (state == 2) wnd->SetPressedZone(s.zone);
            EXPECT_EQ(grab().pixel(at) | 0xFF000000, ctltest::StripColour(s.file, s.width, state))
                << state;
        }
        wnd->ClearPressedZone();
        // Disabled: image 3 whatever the state, except on the close button.
        wnd->m_bButtonEnabled[s.zone] = 0;
        const int expected = s.zone == 5 ? 1 : 3;
        EXPECT_EQ(grab().pixel(at) | 0xFF000000, ctltest::StripColour(s.file, s.width, expected));
        wnd->SetHoverZone(-1);
    }

    // The top buttons: text only, then the hot and pressed pieces with their text colours; the
    // pressed text one pixel lower and further right.
    const auto& sk = app.m_skinMediaLibrary.ML_SKIN_RECT;
    const auto& menu = app.m_skinElements.MENU_ELEMENT;
    const QImage& pic = app.m_bmpMediaLibrary;
    auto textBox = [](const QImage& image, const QRect& zone, QRgb colour) {
        QRect box;
        for (int y = zone.top(); y <= zone.bottom(); ++y)
            for (int x = zone.left(); x <= zone.right(); ++x)
                if ((image.pixel(x, y) | 0xFF000000) == colour) box |= QRect(x, y, 1, 1);
        return box;
    };
    const QRect zone = wnd->ZoneRect(2);
    const QPoint beside(zone.right() - Width(sk.mlMFR) - 1, zone.top() + 1);
    wnd->SetHoverZone(-1);
    QImage image = grab();
    const QRect normal = textBox(image, zone, ctltest::Rgb(menu.text_color));
    EXPECT_FALSE(normal.isEmpty());
    EXPECT_NE(image.pixel(beside) | 0xFF000000, ctltest::PieceColour(pic, sk.mlMFT));
    wnd->SetHoverZone(2);
    image = grab();
    EXPECT_EQ(image.pixel(beside) | 0xFF000000, ctltest::PieceColour(pic, sk.mlMFT));
    EXPECT_EQ(image.pixel(zone.topLeft()) | 0xFF000000, ctltest::PieceColour(pic, sk.mlMFL));
    const QRect hot = textBox(image, zone, ctltest::Rgb(menu.sel_text_color));
    EXPECT_EQ(hot, normal);
    wnd->SetPressedZone(2);
    image = grab();
    EXPECT_EQ(image.pixel(beside) | 0xFF000000, ctltest::PieceColour(pic, sk.mlMDT));
    EXPECT_EQ(textBox(image, zone, ctltest::Rgb(menu.down_text_color)), normal.translated(1, 1));
    wnd->ClearPressedZone();
    wnd->SetHoverZone(-1);
}

TEST_F(FrameTest, ZoneStatesFollowTheViewTheSyncModeTheSearchTextAndTheSelection) {
    // view -> zones 11..15 enabled in manual (1) and automatic (0) sync mode.
    struct Row {
        int view;
        int manual[5];
        int automatic[5];
    };
    const Row rows[] = {
        {1, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}},  {2, {1, 1, 0, 1, 0}, {1, 1, 0, 1, 0}},
        {3, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},  {5, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {7, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},  {8, {1, 0, 1, 1, 0}, {1, 0, 0, 0, 0}},
        {9, {1, 0, 0, 1, 0}, {1, 0, 0, 0, 0}},  {10, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {12, {1, 0, 0, 0, 1}, {1, 0, 0, 0, 1}},
    };
    // No node shown: nothing is computed.
    wnd->m_nViewType = 5;
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(11), 1);
    for (const Row& r : rows) {
        showNode(r.view);
        for (int manual : {1, 0}) {
            SCOPED_TRACE(std::to_string(r.view) + (manual ? " manual" : " automatic"));
            app.m_option.m_nSyncMode = manual;
            wnd->UpdateZoneStates();
            for (int z = 0; z < 5; ++z)
                EXPECT_EQ(wnd->ZoneEnabled(11 + z), (manual ? r.manual : r.automatic)[z]) << 11 + z;
            for (int always : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 18})
                EXPECT_EQ(wnd->ZoneEnabled(always), 1);
        }
    }
    // Zone 10 by the search text.
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(10), 0);
    wnd->SearchEdit().setText(QStringLiteral("abc"));
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(10), 1);
    // Zone 16 as its command or menu is offered. Automatic mode (synchronise): by connection
    // and transfer. Manual mode (the send menu): a shown playlist or a selected row of the
    // library's views, with a player and no transfer.
    showNode(1);
    for (int manual : {0, 1})
        for (int connected : {0, 1})
            for (int transferring : {0, 1}) {
                app.m_option.m_nSyncMode = manual;
                link->connected = connected;
                link->transferring = transferring;
                wnd->UpdateZoneStates();
                EXPECT_EQ(wnd->ZoneEnabled(16), connected && !transferring && !manual ? 1 : 0)
                    << manual << connected << transferring;
            }
    app.m_option.m_nSyncMode = 1;
    link->connected = 1;
    link->transferring = 0;
    showNode(2);
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(16), 1);
    link->transferring = 1;
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(16), 0);
    link->transferring = 0;
    showNode(3);
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(16), 0);
    // Zones 16 and 17 by the selection, in views 1 to 6.
    addRows(3);
    wnd->m_nViewType = 4;
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(17), 0);
    EXPECT_EQ(wnd->ZoneEnabled(16), 0);
    wnd->List()->selectRow(1);
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(17), 1);
    EXPECT_EQ(wnd->ZoneEnabled(16), 1);
    wnd->m_nViewType = 7;
    wnd->UpdateZoneStates();
    EXPECT_EQ(wnd->ZoneEnabled(17), 0);
    EXPECT_EQ(wnd->ZoneEnabled(16), 0);
    // The 800 ms timer recomputes them, but not while the program closes.
    wnd->m_nViewType = 2;
    app.m_option.m_bClosing = 1;
    timers->Advance(1600);
    EXPECT_EQ(wnd->ZoneEnabled(17), 0);
    app.m_option.m_bClosing = 0;
    timers->Advance(800);
    EXPECT_EQ(wnd->ZoneEnabled(17), 1);
    // The timer goes with the window.
    wnd->Destroy();
    EXPECT_FALSE(timers->IsRunning(ML_TIMER_ZONE_STATE));
}

// ---- Menus --------------------------------------------------------------------------------------

TEST_F(FrameTest, TopMenusFollowTheirEnablingTables) {
    // Menu 0 with no node shown, no player, an empty list and the windows disabled.
    app.m_option.m_bWindowsEnabled = 0;
    wnd->ShowTopMenu(0);
    ASSERT_EQ(menus.size(), 1u);
    MenuState m = menus.back();
    for (UINT id : {32773u, 32774u, 32881u, 32778u, 32882u, 32776u, 32779u})
        EXPECT_FALSE(m[id].enabled) << id;
    // A library node, a player without a transfer in manual sync mode, rows.
    app.m_option.m_bWindowsEnabled = 1;
    showNode(1);
    addRows(2);
    link->connected = 1;
    app.m_option.m_nSyncMode = 1;
    wnd->ShowTopMenu(0);
    m = menus.back();
    for (UINT id : {32773u, 32774u, 32778u, 32776u, 32779u})
        EXPECT_TRUE(m[id].enabled) << id;
    EXPECT_FALSE(m[32882].enabled);  // manual sync mode
    EXPECT_FALSE(m[32881].enabled);  // not a CD drive
    app.m_option.m_nSyncMode = 0;
    wnd->ShowTopMenu(0);
    EXPECT_TRUE(menus.back()[32882].enabled);
    link->transferring = 1;
    wnd->ShowTopMenu(0);
    EXPECT_FALSE(menus.back()[32882].enabled);
    EXPECT_FALSE(menus.back()[32778].enabled);
    link->transferring = 0;

    // Menu 1: the checks.
    app.m_option.m_bRandom = 1;
    app.m_option.m_nRepeat = 0;
    app.m_option.m_bMute = 0;
    wnd->ShowTopMenu(1);
    m = menus.back();
    EXPECT_TRUE(m[32786].checked);
    EXPECT_TRUE(m[32787].checked);
    EXPECT_FALSE(m[32790].checked);
    // Menu 2: the checks and the mini-mode text; the Equaliser's tick is the equaliser's own
    // state, whatever the layout.
    for (int mini : {0, 1}) {
        app.m_option.m_bPlaylistShow = 1;
        app.m_option.m_bEQShow = mini;
        app.m_option.m_bMediaLibraryShow = 0;
        app.m_option.m_nVisualizationShow = 1;
        app.m_option.m_bMiniShow = mini;
        wnd->ShowTopMenu(2);
        m = menus.back();
        EXPECT_EQ(m[32771].checked, mini == 1);
        EXPECT_FALSE(m[32772].checked);
        EXPECT_TRUE(m[32780].checked);
        EXPECT_EQ(m[32781].text.toStdU16String(), LoadResString(mini ? 507 : 508));
    }
    // Menu 3 with no player: the player's items disabled.
    link->connected = 0;
    wnd->ShowTopMenu(3);
    m = menus.back();
    for (UINT id : {32792u, 1108u, 1110u, 32800u})
        EXPECT_FALSE(m[id].enabled) << id;
    EXPECT_TRUE(m[32869].enabled);
    // A player with a tuner; a transfer also greys the sync settings.
    link->connected = 1;
    app.m_option.m_bDeviceModelFlag = 1;
    app.m_option.m_bStayTop = 1;
    wnd->ShowTopMenu(3);
    m = menus.back();
    for (UINT id : {32792u, 1108u, 1110u, 32800u, 32869u})
        EXPECT_TRUE(m[id].enabled) << id;
    EXPECT_TRUE(m[32794].checked);
    link->transferring = 1;
    wnd->ShowTopMenu(3);
    EXPECT_FALSE(menus.back()[32869].enabled);
    EXPECT_FALSE(menus.back()[1108].enabled);
}

TEST_F(FrameTest, TheSkinListHidesDefaultHoldsAThousandTitlesAndChecksTheCurrentOne) {
    shelltest::TempDir dir;
    shelltest::useDrives("E=" + skinRoot + ":fixed;G=" + dir.path() + ":fixed");
    wnd->SetSkinsFolder(u"G:");
    dir.write("Default.skin", "x");
    dir.write("Blue.skin", "x");
    dir.write("notes.txt", "x");
    std::filesystem::create_directories(dir.path("Folder.skin"));
    app.m_option.m_strSkinName = u"blue";
    wnd->ShowTopMenu(3);
    MenuState m = menus.back();
    EXPECT_TRUE(m.count(5001));
    EXPECT_EQ(m[5001].text, QStringLiteral("Blue"));
    EXPECT_TRUE(m[5001].checked);
    EXPECT_FALSE(m[5000].checked);
    EXPECT_EQ(m.count(5002), 0u);  // neither the folder nor the placeholder
    ASSERT_EQ(wnd->SkinNames(), std::vector<std::u16string>{u"Blue"});
    // The default skin is the item 5000, checked whatever the case.
    app.m_option.m_strSkinName = u"DEFAULT";
    wnd->ShowTopMenu(3);
    EXPECT_TRUE(menus.back()[5000].checked);
    EXPECT_FALSE(menus.back()[5001].checked);
    // At most a thousand titles.
    for (int i = 0; i < 1005; ++i)
        dir.write("s" + std::to_string(i) + ".skin", "");
    ASSERT_TRUE(wnd->CollectSkinNames());
    EXPECT_EQ(wnd->SkinNames().size(), 1000u);
}

TEST_F(FrameTest, ToolMenusFollowTheirEnablingTablesAndTheTransferZoneInAutomaticMode) {
    // No node shown: no menu at all.
    wnd->ShowToolMenu(11);
    EXPECT_TRUE(menus.empty());
    showNode(1);
    app.m_option.m_nSyncMode = 1;
    // 11: play all needs rows and not the transfer view; play selected a selection.
    wnd->ShowToolMenu(11);
    EXPECT_FALSE(menus.back()[32863].enabled);
    EXPECT_FALSE(menus.back()[32868].enabled);
    addRows(2);
    wnd->List()->selectRow(0);
    wnd->ShowToolMenu(11);
    EXPECT_TRUE(menus.back()[32863].enabled);
    EXPECT_TRUE(menus.back()[32868].enabled);
    wnd->m_nViewType = 10;
    wnd->ShowToolMenu(11);
    EXPECT_FALSE(menus.back()[32863].enabled);
    // 12: adding only in views 1 and 2.
    for (int view : {1, 2, 3, 8}) {
        wnd->m_nViewType = view;
        wnd->ShowToolMenu(12);
        EXPECT_EQ(menus.back()[32860].enabled, view <= 2) << view;
        EXPECT_EQ(menus.back()[32861].enabled, view <= 2) << view;
    }
    // 14: delete a playlist node (a player's only in manual mode), remove with a selection.
    struct Clear {
        int type, manual, deletable, removable;
    };
    for (Clear c : {Clear{1, 1, 0, 1}, Clear{2, 1, 1, 1}, Clear{9, 1, 1, 1}, Clear{9, 0, 0, 0},
                    Clear{8, 0, 0, 0}, Clear{8, 1, 0, 1}, Clear{3, 1, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.manual));
        app.m_option.m_nSyncMode = c.manual;
        showNode(c.type);
        wnd->List()->selectRow(0);
        wnd->ShowToolMenu(14);
        EXPECT_EQ(menus.back()[32864].enabled, c.deletable != 0);
        EXPECT_EQ(menus.back()[32865].enabled, c.removable != 0);
        wnd->List()->clearSelection();
        wnd->ShowToolMenu(14);
        EXPECT_FALSE(menus.back()[32865].enabled);
    }
    // 16 in manual mode: a connected player without a transfer.
    app.m_option.m_nSyncMode = 1;
    showNode(1);
    wnd->List()->selectRow(0);
    wnd->ShowToolMenu(16);
    EXPECT_FALSE(menus.back()[32866].enabled);
    EXPECT_FALSE(menus.back()[32867].enabled);
    link->connected = 1;
    wnd->ShowToolMenu(16);
    EXPECT_FALSE(menus.back()[32866].enabled);  // no playlist shown
    EXPECT_TRUE(menus.back()[32867].enabled);
    showNode(2);
    wnd->List()->selectRow(0);
    wnd->ShowToolMenu(16);
    EXPECT_TRUE(menus.back()[32866].enabled);
    EXPECT_TRUE(menus.back()[32867].enabled);
    showNode(7);
    wnd->List()->selectRow(0);
    wnd->ShowToolMenu(16);
    EXPECT_FALSE(menus.back()[32866].enabled);
    EXPECT_FALSE(menus.back()[32867].enabled);
    // 17: identification in views up to 6 with a selection.
    for (int view : {1, 6, 7}) {
        wnd->m_nViewType = view;
        wnd->ShowToolMenu(17);
        EXPECT_EQ(menus.back()[11006].enabled, view <= 6) << view;
        EXPECT_EQ(menus.back()[11007].enabled, view <= 6) << view;
    }
    // 13: a new playlist under the library, or under the player's playlists in manual mode;
    // one from the selection where the view makes one. 15: ripping and the look-up only in a
    // CD drive's view (no CD drive here).
    struct NewList {
        int type, manual, fresh, fromSelection;
    };
    for (NewList c :
         {NewList{1, 0, 1, 1}, NewList{2, 1, 0, 1}, NewList{8, 1, 1, 1}, NewList{8, 0, 0, 0},
          NewList{7, 1, 0, 0}, NewList{3, 0, 0, 1}, NewList{12, 1, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.manual));
        app.m_option.m_nSyncMode = c.manual;
        showNode(c.type);
        wnd->List()->selectRow(0);
        wnd->ShowToolMenu(13);
        EXPECT_EQ(menus.back()[32812].enabled, c.fresh != 0);
        EXPECT_EQ(menus.back()[32828].enabled, c.fromSelection != 0);
    }
    wnd->List()->clearSelection();
    wnd->ShowToolMenu(13);
    EXPECT_FALSE(menus.back()[32828].enabled);
    showNode(1);
    wnd->ShowToolMenu(15);
    EXPECT_FALSE(menus.back()[32881].enabled);
    EXPECT_FALSE(menus.back()[32822].enabled);
    // Automatic sync mode: zone 16 opens nothing; a click synchronises when it can; its tooltip
    // says so.
    app.m_option.m_nSyncMode = 0;
    const std::size_t shown = menus.size();
    wnd->ShowToolMenu(16);
    EXPECT_EQ(menus.size(), shown);
    std::u16string tip;
    EXPECT_EQ(wnd->OnToolHitTest(centre(16), tip), 3016);
    EXPECT_EQ(tip, LoadResString(538));
    app.m_option.m_nSyncMode = 1;
    EXPECT_EQ(wnd->OnToolHitTest(centre(16), tip), 3016);
    EXPECT_EQ(tip, LoadResString(502));
    EXPECT_EQ(wnd->OnToolHitTest(centre(7), tip), 3007);
    EXPECT_TRUE(tip.empty());
    EXPECT_EQ(wnd->OnToolHitTest(QPoint(-5, -5), tip), -1);
    app.m_option.m_nSyncMode = 0;
    commands.clear();
    wnd->OnLButtonDown(centre(16));
    wnd->OnLButtonUp(centre(16));
    QApplication::processEvents();
    EXPECT_EQ(commands, std::vector<UINT>{32882});
    link->transferring = 1;
    commands.clear();
    wnd->OnLButtonDown(centre(16));
    wnd->OnLButtonUp(centre(16));
    QApplication::processEvents();
    EXPECT_TRUE(commands.empty());
}

TEST_F(FrameTest, HoveringToAnotherTopButtonWhileAMenuIsOpenOpensItsMenu) {
    wnd->HandleMessage(WM_COMMAND, 32874, 0);  // the player's key for the play menu
    ASSERT_EQ(menus.size(), 1u);
    // The hook reports moves while the menu is tracked.
    ASSERT_TRUE(wnd->IsTrackingHoverButtons());
    wnd->TrackHoverButtons(wnd->mapToGlobal(centre(1)).x(), wnd->mapToGlobal(centre(1)).y());
    EXPECT_FALSE(timers->IsRunning(ML_TIMER_TOP_MENU));  // the same button: nothing
    wnd->TrackHoverButtons(wnd->mapToGlobal(centre(3)).x(), wnd->mapToGlobal(centre(3)).y());
    EXPECT_FALSE(wnd->IsTrackingHoverButtons());
    EXPECT_TRUE(timers->IsRunning(ML_TIMER_TOP_MENU));
    timers->Advance(1);
    EXPECT_FALSE(timers->IsRunning(ML_TIMER_TOP_MENU));
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_TRUE(menus.back().count(32794));  // menu 3
    // The same between tool zones.
    showNode(1);
    wnd->ShowToolMenu(11);
    ASSERT_TRUE(wnd->IsTrackingHoverTools());
    wnd->TrackHoverTools(wnd->mapToGlobal(centre(12)).x(), wnd->mapToGlobal(centre(12)).y());
    timers->Advance(1);
    EXPECT_TRUE(menus.back().count(32860));
    // A mouse move over the window itself ends the tracking.
    wnd->OnMouseMove(QPoint(300, 300));
    EXPECT_FALSE(wnd->IsTrackingHoverTools());
    // A chosen item runs as a command.
    menuAnswer = 32871;
    wnd->ShowTopMenu(4);
    EXPECT_EQ(commands.back(), 32871u);
}

// ---- Keys ---------------------------------------------------------------------------------------

TEST_F(FrameTest, KeysGoThroughTheTableOfTheFocusedPart) {
    auto press = [&](QWidget* focus, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        focus->setFocus();
        commands.clear();
        QKeyEvent event(QEvent::KeyPress, key, mods,
                        key == Qt::Key_A ? QStringLiteral("a") : QString());
        return wnd->PreTranslateKey(&event);
    };
    // Elsewhere in the window: table 168.
    EXPECT_TRUE(press(wnd.get(), Qt::Key_O, Qt::ControlModifier));
    EXPECT_EQ(commands, std::vector<UINT>{32773});
    EXPECT_TRUE(press(wnd.get(), Qt::Key_N, Qt::ControlModifier));
    EXPECT_EQ(commands, std::vector<UINT>{32812});
    // The tree: table 169; the arrows go straight to it.
    EXPECT_TRUE(press(wnd->Tree(), Qt::Key_F2));
    EXPECT_EQ(commands, std::vector<UINT>{32814});
    EXPECT_TRUE(press(wnd->Tree(), Qt::Key_Down));
    EXPECT_TRUE(commands.empty());
    // The search edit keeps its own keys (no other table takes them), the window's hold there
    // too; Return searches.
    EXPECT_TRUE(press(&wnd->SearchEdit(), Qt::Key_O, Qt::ControlModifier));
    EXPECT_EQ(commands, std::vector<UINT>{32773});
    EXPECT_TRUE(press(&wnd->SearchEdit(), Qt::Key_A));
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(wnd->SearchEdit().text(), QStringLiteral("a"));
    // A key no table has is left to the window.
    EXPECT_FALSE(press(wnd.get(), Qt::Key_F11));
}

// The window's own keys were swallowed or left unread while its list, tree or search box had the
// focus.
TEST_F(FrameTest, WindowKeysHoldWhileTheListOrTreeHasTheFocus) {
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        UINT command;
    } keys[] = {{Qt::Key_N, Qt::ControlModifier, 32812},
                {Qt::Key_O, Qt::ControlModifier, 32773},
                {Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, 32774}};
    const struct {
        const char* name;
        QWidget* part;
    } parts[] = {{"list", wnd->List()}, {"tree", wnd->Tree()}, {"search box", &wnd->SearchEdit()}};
    for (const auto& p : parts) {
        for (const auto& k : keys) {
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(k.command));
            p.part->setFocus();
            QWidget* focus = wnd->focusWidget();
            ASSERT_TRUE(focus == p.part || p.part->isAncestorOf(focus));
            commands.clear();
            QKeyEvent event(QEvent::KeyPress, k.key, k.mods);
            EXPECT_TRUE(wnd->PreTranslateKey(&event));
            EXPECT_EQ(commands, std::vector<UINT>{k.command});
        }
    }
    // The parts' own tables still hold: the tree's F2 renames, the list's Ctrl+A selects all.
    wnd->Tree()->setFocus();
    commands.clear();
    QKeyEvent rename(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
    EXPECT_TRUE(wnd->PreTranslateKey(&rename));
    EXPECT_EQ(commands, std::vector<UINT>{32814});
    addRows(3);
    wnd->List()->setFocus();
    commands.clear();
    QKeyEvent all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(wnd->PreTranslateKey(&all));
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(wnd->List()->selectionModel()->selectedRows().size(), 3);
}

// ---- Column layouts -----------------------------------------------------------------------------

TEST_F(FrameTest, ColumnLayoutsRoundTripThroughTheRegistry) {
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    CSkinListCtrl* list = wnd->List();
    EXPECT_FALSE(wnd->LoadColumnLayout(1, nullptr, nullptr));  // no columns yet
    for (auto [view, count] : {std::pair{1, 10}, std::pair{10, 6}, std::pair{12, 7}}) {
        SCOPED_TRACE(view);
        list->Model().RemoveAllColumns();
        for (int i = 0; i < count; ++i)
            list->InsertColumn(i, QString::number(i), HDF_LEFT, 30 + i);
        // Column 1 moved to the end, widths of our own.
        list->horizontalHeader()->moveSection(1, count - 1);
        for (int i = 0; i < count; ++i)
            list->setColumnWidth(i, 40 + 3 * i);
        wnd->m_nViewType = view;
        wnd->SaveColumnLayout(view);
        const std::u16string saved =
            reg.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\MediaLibrary");
        for (int i = 0; i < count; ++i) {
            const int column = list->horizontalHeader()->logicalIndex(i);
            const auto has = [&](const std::string& name, int value) {
                char text[64];
                std::snprintf(text, sizeof text, "\"%s\"=dword:%08x", name.c_str(), value);
                return saved.find(shelltest::u(text)) != std::u16string::npos;
            };
            EXPECT_TRUE(has(std::to_string(view) + "_" + std::to_string(i) + "_order", column))
                << shelltest::n(saved);
            EXPECT_TRUE(
                has(std::to_string(view) + "_" + std::to_string(i) + "_width", 40 + 3 * column));
        }
        int orders[10] = {}, widths[10] = {};
        ASSERT_TRUE(wnd->LoadColumnLayout(view, orders, widths));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(orders[i], list->horizontalHeader()->logicalIndex(i));
            EXPECT_EQ(widths[i], 40 + 3 * orders[i]);
        }
        // One value missing: the caller's defaults.
        CRegistryKey(HKEY_CURRENT_USER)
            .DeleteValue(
                u"Software\\Talmo\\Talmo Hub\\MediaLibrary",
                shelltest::u(std::to_string(view) + "_" + std::to_string(count - 1) + "_width")
                    .c_str());
        EXPECT_FALSE(wnd->LoadColumnLayout(view, orders, widths));
    }
    // Views without a stored layout read nothing and write nothing.
    int none[1] = {};
    EXPECT_TRUE(wnd->LoadColumnLayout(13, none, none));
    wnd->SaveColumnLayout(13);
    EXPECT_EQ(reg.exportKey(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub\\MediaLibrary")
                  .find(u"\"13_"),
              std::u16string::npos);
}

// A view shown again gives each column the width it had, also after a column was moved.
TEST_F(FrameTest, StoredWidthsGoToTheirColumnsAfterAMove) {
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    CSkinListCtrl* list = wnd->List();
    QHeaderView* header = list->horizontalHeader();
    for (int view : {1, 10}) {
        SCOPED_TRACE(view);
        wnd->m_nViewType = -1;
        wnd->SetupColumns(view);
        const int count = header->count();
        ASSERT_GT(count, 3);
        header->moveSection(2, count - 1);
        std::vector<int> order;
        for (int i = 0; i < count; ++i) {
            list->setColumnWidth(i, 40 + 3 * i);
            order.push_back(header->logicalIndex(i));
        }
        wnd->SaveColumnLayout(view);
        wnd->m_nViewType = -1;
        wnd->SetupColumns(view);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(header->logicalIndex(i), order[i]) << i;
            EXPECT_EQ(list->columnWidth(i), 40 + 3 * i) << "column " << i;
        }
    }
}

// ---- Drops, closing, placement ------------------------------------------------------------------

TEST_F(FrameTest, DropsAreTakenOnlyInTheLibraryAndItsPlaylistsOutsideSearchesAndDisabledTimes) {
    std::vector<int> dropped;
    wnd->onDroppedFiles = [&](const QStringList&, int playlist) { dropped.push_back(playlist); };
    const QStringList files{QStringLiteral("/tmp/a.mp3")};
    showNode(1);
    wnd->OnDropFiles(files);
    showNode(2, 77);
    wnd->OnDropFiles(files);
    EXPECT_EQ(dropped, (std::vector<int>{0, 77}));
    for (int type : {3, 6, 8, 9, 10, 12}) {
        showNode(type, 5);
        wnd->OnDropFiles(files);
    }
    EXPECT_EQ(dropped.size(), 2u);
    showNode(1);
    wnd->m_bSearchResultShown = 1;
    wnd->OnDropFiles(files);
    wnd->m_bSearchResultShown = 0;
    app.m_option.m_bWindowsEnabled = 0;
    wnd->OnDropFiles(files);
    EXPECT_EQ(dropped.size(), 2u);
    app.m_option.m_bWindowsEnabled = 1;
    wnd->OnDropFiles(files);
    EXPECT_EQ(dropped.size(), 3u);
}

TEST_F(FrameTest, ClosingAsksTheFrameAndTheWindowStays) {
    // The frame: a thread-layer window that records what it is posted.
    static std::vector<std::pair<WPARAM, LPARAM>> posted;
    posted.clear();
    WNDCLASSW wc{};
    wc.lpszClassName = u"LibraryTestFrame";
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == UWM_MAIN_CHILD_CLOSE) posted.push_back({w, l});
        return DefWindowProcW(h, msg, w, l);
    };
    RegisterClassW(&wc);
    HWND frame = CreateWindowW(u"LibraryTestFrame", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(frame, nullptr);
    FrameWnd closing(app, std::make_unique<FakeTimers>());
    closing.SetSkinsFolder(u"E:");
    ASSERT_TRUE(closing.Create(frame));
    closing.show();
    closing.close();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_EQ(posted, (std::vector<std::pair<WPARAM, LPARAM>>{{2, 3}}));
    EXPECT_TRUE(closing.isVisible());
    // The close button does the same.
    ASSERT_TRUE(closing.LoadLibrarySkin(u"skin"));
    closing.OnLButtonDown(closing.ZoneRect(5).center());
    closing.OnLButtonUp(closing.ZoneRect(5).center());
    QApplication::processEvents();
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_EQ(posted.size(), 2u);
    closing.Destroy();
    DestroyWindow(frame);
}

TEST_F(FrameTest, AfterAResetTheWindowSitsRightOfThePlayersDefaultPlaceThePairCentred) {
    g_bResetRequested = TRUE;
    app.m_option.m_rcMediaLibrary = {0, 0, 0, 0};
    app.m_option.m_bMediaLibraryShow = 0;
    ASSERT_TRUE(wnd->LoadLibrarySkin(u"skin"));
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const RECT& P = app.m_skinMain.MAIN_BODY.rect_default;
    const RECT& L = app.m_skinMediaLibrary.ML_BODY.rect_default;
    const int x0 = (screen.width() - Width(P) - Width(L)) / 2;
    const int y0 = (screen.height() - Height(P)) / 2;
    const RECT placed{x0 + Width(P), y0, x0 + Width(P) + Width(L),
                      y0 + std::max(Height(P), Height(app.m_skinMediaLibrary.ML_BODY.rect_ml))};
    const RECT expected = FitRectToScreen(placed);
    EXPECT_EQ(app.m_option.m_bMediaLibraryShow, 1);
    EXPECT_EQ(app.m_option.m_rcMediaLibrary.left, expected.left);
    EXPECT_EQ(app.m_option.m_rcMediaLibrary.top, expected.top);
    EXPECT_EQ(wnd->geometry(), q(expected));
}

// ---- The ripping control ------------------------------------------------------------------------

TEST_F(FrameTest, WithoutARegisteredControlTheWindowOpensAndSaysNothing) {
    EXPECT_FALSE(wnd->RipControl().GetSafeHwnd());
    EXPECT_TRUE(wnd->isVisible());
    EXPECT_TRUE(app.GetStatusText().empty());
}

// ---- The Korean user interface ------------------------------------------------------------------

TEST_F(FrameTest, KoreanTheIntroductionTakesView13sPaneAndKeysGoToTheFocusedWindow) {
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    reg.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"kor\"\r\n");
    shelltest::useDrives("E=" + skinRoot + ":fixed;G=" + dir.path() + ":fixed");
    dir.write("introduce.html", "<html><body><p>Welcome to the library</p></body></html>");
    FrameWnd korean(app, std::make_unique<FakeTimers>());
    korean.SetSkinsFolder(u"E:");
    korean.SetIntroFolder(u"G:");
    korean.onCommand = [this](UINT id) { commands.push_back(id); };
    ASSERT_TRUE(korean.Create(nullptr));
    ASSERT_NE(korean.IntroBrowser(), nullptr);
    ASSERT_TRUE(korean.LoadLibrarySkin(u"skin"));
    korean.show();
    EXPECT_NE(korean.IntroBrowser()->view()->toPlainText().indexOf(
                  QStringLiteral("Welcome to the library")),
              -1);
    korean.m_nViewType = 13;
    korean.RecalcLayout();
    EXPECT_EQ(korean.IntroBrowser()->geometry(), korean.ListPaneRect());
    // The introduction chosen in the tree shows over the list pane, and another view takes the
    // pane back.
    korean.InitViews();
    ASSERT_NE(korean.m_hLibraryNode, nullptr);
    ASSERT_NE(korean.m_hIntroNode, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        korean.OnTreeSelChanged(korean.m_hLibraryNode->index());
        EXPECT_TRUE(korean.List()->isVisible());
        EXPECT_TRUE(korean.IntroBrowser()->geometry().isEmpty());
        korean.OnTreeSelChanged(korean.m_hIntroNode->index());
        EXPECT_EQ(korean.m_nViewType, 13);
        EXPECT_FALSE(korean.List()->isVisible());
        EXPECT_TRUE(korean.IntroBrowser()->isVisible());
        EXPECT_EQ(korean.IntroBrowser()->geometry(), korean.ListPaneRect());
    }
    // A key outside the tree, the list and the edit goes to the focused window: no table.
    korean.setFocus();
    commands.clear();
    QKeyEvent event(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(korean.PreTranslateKey(&event));
    EXPECT_TRUE(commands.empty());
    // The tree's table still applies in the tree.
    korean.Tree()->setFocus();
    QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
    EXPECT_TRUE(korean.PreTranslateKey(&f2));
    EXPECT_EQ(commands, std::vector<UINT>{32814});
    korean.Destroy();
    // The English window has no browser.
    EXPECT_EQ(wnd->IntroBrowser(), nullptr);
}

// ---- Search and column menus on a library -------------------------------------------------------

class LibrarySearch : public devicelinktest::LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        LinkFixture::SetUp();
        const std::string bundlePath =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(bundle.Load(*talmo::fs::toWindows(bundlePath))) << bundlePath;
        app.m_deviceClient.reset(&client);
        const std::string made = sql(
            "INSERT INTO Titles (TitleID, Title) VALUES (11, 'Don''t Stop'), (12, 'Go'),"
            " (13, 'Stay');"
            "INSERT INTO Artists (ArtistID, Artist) VALUES (21, 'O''Brien'), (22, 'Abba'),"
            " (23, 'Zed');"
            "INSERT INTO Albums (AlbumID, Album) VALUES (31, 'Gold'), (32, 'Don''t Care');"
            "INSERT INTO Genres (GenreID, Genre) VALUES (1041, 'Pop Test'), (1042, 'Rock Test');"
            "INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, FilePath,"
            " SourceTypeEnum, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) VALUES"
            " (1, 11, 21, 31, 1041, 'F:\\music\\1.mp3', 1, 0, 0, 0, 0),"
            " (2, 12, 21, 32, 1042, 'F:\\music\\2.mp3', 1, 0, 0, 0, 0),"
            " (3, 13, 22, 31, 1041, 'F:\\music\\3.mp3', 1, 0, 0, 0, 0),"
            " (4, 12, 23, 31, 1042, 'F:\\music\\4.mp3', 1, 0, 0, 0, 0),"
            " (5, 11, 21, 31, 1041, 'E:\\Media\\Music\\5.mp3', 4, 0, 0, 0, 0);");
        ASSERT_EQ(made, "");
        load();
        wnd = std::make_unique<FrameWnd>(app, std::make_unique<FakeTimers>());
        wnd->trackMenu = [this](QMenu& menu, const QPoint&) -> UINT {
            names.clear();
            for (QAction* a : menu.actions())
                names.push_back({a->data().toUInt(), a->text().toStdU16String()});
            return chosen;
        };
        ASSERT_TRUE(wnd->Create(nullptr));
        wnd->resize(900, 600);
        wnd->List()->resize(600, 400);
    }
    void TearDown() override {
        if (wnd) wnd->Destroy();
        wnd.reset();
        app.m_deviceClient.release();
        bundle.Free();
        LinkFixture::TearDown();
    }
    // The SongIDs the list shows, sorted.
    std::vector<std::uint32_t> shown() {
        std::vector<std::uint32_t> ids;
        CSongManager* songs = dynamic_cast<CSongManager*>(client.GetSongManager());
        for (int row = 0; row < wnd->List()->GetItemCount(); ++row)
            if (CSongListEntry* e = songs->GetListEntry(wnd->List()->GetItemData(row)))
                if (e->m_pSong) ids.push_back(e->m_pSong->m_nSongID);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::uint32_t> sqlIds(const std::string& where) {
        std::vector<std::uint32_t> ids;
        std::istringstream in(sql("SELECT SongID FROM Songs WHERE " + where + " ORDER BY SongID;"));
        for (std::string line; std::getline(in, line);)
            ids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
        return ids;
    }

    CAppState app;
    CResourceModule bundle;
    std::unique_ptr<FrameWnd> wnd;
    std::vector<std::pair<UINT, std::u16string>> names;
    UINT chosen = 0;
};

TEST_F(LibrarySearch, AQuoteInTheTextIsSearchedAsTypedInTheChosenFields) {
    struct Case {
        int type;
        const char16_t* text;
        std::vector<std::uint32_t> ids;
    };
    const Case cases[] = {
        {1, u"Don't", {1}},       // title
        {0, u"Don't", {1, 2}},    // every field: the title of 1, the album of 2
        {2, u"o'brien", {1, 2}},  // artist, any case
        {3, u"Don't", {2}},       // album
        {2, u"Don't", {}},        // no artist
        {1, u"'; DROP", {}},      // nothing special
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shelltest::n(c.text) + " " + std::to_string(c.type));
        app.m_option.m_nSearchType = c.type;
        wnd->SearchEdit().setText(QString::fromStdU16String(c.text));
        wnd->RunSearch();
        EXPECT_EQ(shown(), c.ids);
        EXPECT_EQ(wnd->IsSearchResultShown(), 1);
        EXPECT_EQ(wnd->ViewType(), 1);
        EXPECT_EQ(wnd->List()->Model().columnCount(), 10);  // the library view's columns
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs;"), "5\n");
}

// A genre named with an '&' shows in the genre column's menu as written, not with its next
// letter taken as the access key, and choosing it shows that genre's songs.
TEST_F(LibrarySearch, AGenreWithAnAmpersandShowsAsWrittenInItsMenu) {
    ASSERT_EQ(sql("INSERT INTO Genres (GenreID, Genre) VALUES (1043, 'R&B');"
                  "UPDATE Songs SET GenreID = 1043 WHERE SongID = 3;"),
              "");
    CSongManager* songs = dynamic_cast<CSongManager*>(client.GetSongManager());
    ASSERT_TRUE(songs);
    songs->GetGenreNameSet().insert(u"R&B");
    std::map<std::u16string, UINT> drawn;
    std::vector<std::string> keyed;
    wnd->trackMenu = [&](QMenu& menu, const QPoint&) -> UINT {
        for (QAction* a : menu.actions()) {
            drawn[a->iconText().toStdU16String()] = a->data().toUInt();
            if (!QKeySequence::mnemonic(a->text()).isEmpty())
                keyed.push_back(a->text().toStdString());
        }
        const auto it = drawn.find(u"R&B");
        return it == drawn.end() ? 0 : it->second;
    };
    wnd->ShowColumnMenu(6, 10, 10);
    EXPECT_EQ(drawn.count(u"R&B"), 1u);
    EXPECT_TRUE(keyed.empty()) << keyed.front();
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{3}));
}

TEST_F(LibrarySearch, ColumnMenusListTheNamesSortedAndShowExactlyThatValuesLocalSongs) {
    struct Column {
        int column;
        UINT base;
        const char* field;
    };
    for (Column c :
         {Column{4, 10000, "ArtistID"}, Column{5, 20000, "AlbumID"}, Column{6, 25000, "GenreID"}}) {
        SCOPED_TRACE(c.column);
        chosen = 0;
        wnd->ShowColumnMenu(c.column, 10, 10);
        ASSERT_FALSE(names.empty());
        std::vector<std::u16string> texts;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i].first, c.base + i + 1);
            texts.push_back(names[i].second);
        }
        EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
        EXPECT_EQ(std::set<std::u16string>(texts.begin(), texts.end()).size(), texts.size());
        // Each name shows the library songs of exactly that value (not the player's).
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(shelltest::n(names[i].second));
            chosen = names[i].first;
            wnd->ShowColumnMenu(c.column, 10, 10);
            std::string quoted;
            for (char ch : shelltest::n(names[i].second))
                quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
            const std::string table = c.column == 4   ? "Artists WHERE Artist"
                                      : c.column == 5 ? "Albums WHERE Album"
                                                      : "Genres WHERE Genre";
            const std::string key = c.column == 4   ? "ArtistID"
                                    : c.column == 5 ? "AlbumID"
                                                    : "GenreID";
            EXPECT_EQ(shown(),
                      sqlIds("SourceTypeEnum = 1 AND " + std::string(c.field) + " IN (SELECT " +
                             key + " FROM " + table + " = '" + quoted + "')"));
            EXPECT_EQ(wnd->IsSearchResultShown(), 1);
        }
    }
    // "O'Brien" is among the artists and finds its two songs.
    chosen = 0;
    wnd->ShowColumnMenu(4, 10, 10);
    auto it = std::find_if(names.begin(), names.end(),
                           [](const auto& n) { return n.second == u"O'Brien"; });
    ASSERT_NE(it, names.end());
    chosen = it->first;
    wnd->ShowColumnMenu(4, 10, 10);
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{1, 2}));
    // Other columns show nothing.
    names.clear();
    wnd->ShowColumnMenu(3, 10, 10);
    EXPECT_TRUE(names.empty());
}

// ---- On an X server -----------------------------------------------------------------------------

TEST_F(FrameTest, XChildShowsTheWindowShapedBySkin) {
    const char* out = std::getenv("TALMO_LIBRARY_X_OUT");
    if (!out) GTEST_SKIP() << "run by XDisplay.TheLibraryOnScreenIsItsCompositionInItsShape";
    const std::string folder = out;
    // The Default skin, whose frame has transparent corners.
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    const std::string root = source ? source : ".";
    ASSERT_EQ(shelltest::run("/usr/bin/python3 " +
                             shelltest::quote(root + "/app/skins/make_default_skin.py") + " " +
                             shelltest::quote(root + "/app/skins/Default/skin.ini") + " " +
                             shelltest::quote(folder + "/Default"))
                  .status,
              0);
    shelltest::useDrives("E=" + skinRoot + ":fixed;G=" + folder + ":fixed");
    ASSERT_TRUE(
        COptionManager(app.m_option, app.m_skinMain, app.m_skinMediaLibrary, app.m_skinElements)
            .LoadSkinInfo(u"G:\\Default", FALSE));
    wnd->hide();
    ctltest::ShootEmptyScreen(folder);
    ASSERT_FALSE(HasFatalFailure());
    app.m_option.m_rcMediaLibrary = {30, 20, 30 + 760, 20 + 520};
    wnd->SetSkinsFolder(u"G:");
    ASSERT_TRUE(wnd->LoadLibrarySkin(u"Default"));
    wnd->show();
    ctltest::ShootShownWindow(folder, *wnd, wnd->WindowRegion());
}

TEST(XDisplay, TheLibraryOnScreenIsItsCompositionInItsShape) {
    if (std::getenv("TALMO_LIBRARY_X_OUT")) GTEST_SKIP() << "the child itself";
    if (!ctltest::HaveXDisplayTools()) GTEST_SKIP() << "xvfb-run or ImageMagick missing";
    shelltest::qtApp();
    shelltest::TempDir dir;
    ctltest::RunOnXDisplay("TALMO_LIBRARY_X_OUT=" + shelltest::quote(dir.path()), "1024x768x24",
                           "FrameTest.XChildShowsTheWindowShapedBySkin");
    ASSERT_FALSE(HasFatalFailure());
    ctltest::ExpectShotIsTheComposition(dir, "TALMO_LIBRARY_SHOTS", "library-default.png");
}

}  // namespace
