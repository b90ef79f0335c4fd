// Text measuring, screen fitting, opening web pages and the two hosted controls, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFont>
#include <QFontMetrics>
#include <QScreen>
#include <QTextBrowser>
#include <QThread>
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "common/resources.h"
#include "control_wrappers.h"
#include "fake_opener.h"
#include "support.h"
#include "ui_support.h"
#include "utils.h"
#include "win/window.h"
#include "window_utils.h"

using shelltest::TempDir;
using shelltest::win;

// Stands for the desktop's browser: what QDesktopServices hands to http and https handlers.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    // In arrival order. TearDown expects this list to be empty, so one entry is enough to fail the
    // test.
    QList<QUrl> opened;
  public slots:
    // Has to be a slot: setUrlHandler is given the name "open" as text and calls it through Qt's
    // meta-object system.
    void open(const QUrl& url) { opened.push_back(url); }
};

namespace {

// Watches two ways out. The opener records the addresses it is given, and the tests count those
// through opened(); the catcher records what goes through QDesktopServices, which has to stay
// nothing.
class DesktopBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        // Should anything reach the desktop's own services, the test sees it instead of a real
        // program.
        for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
    }
    void TearDown() override {
        // The handlers are registered for the whole process while the catcher belongs to one test,
        // so they are taken off before it is destroyed.
        for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        EXPECT_TRUE(catcher.opened.isEmpty());
    }
    // The addresses the desktop's opener was given.
    QList<QUrl> opened() {
        // A fresh list on each call, so a size checked earlier is not changed by later openings.
        // Going through QUrl also puts scheme and host in lower case, which the comparisons rely
        // on.
        QList<QUrl> out;
        for (const QString& a : opener.addresses())
            out << QUrl(a);
        return out;
    }
    UrlCatcher catcher;
    shelltest::FakeOpener opener;
};

// The expected values come from QFontMetrics for the same font and window, not from fixed numbers,
// so the test holds even where Qt has to substitute another font.
TEST(TextExtent, EqualsQtsFontMetrics) {
    shelltest::qtApp();
    QWidget window;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    // The empty text must still give a full line height with a width of 0, and the double space
    // must keep its width.
    for (const char16_t* text : {u"", u"Library", u"라이브러리 목록", u"W i d e  gaps"}) {
        const QString s = QString::fromStdU16String(text);
        const QFontMetrics metrics(font, &window);
        const SIZE size = GetTextExtentSize(&window, font, text);
        EXPECT_EQ(size.cx, metrics.horizontalAdvance(s));
        EXPECT_EQ(size.cy, metrics.height());
    }
    // Without a window the metrics are not tied to that widget's screen, so only a positive width
    // is asked for.
    EXPECT_GT(GetTextExtentSize(nullptr, font, u"Library").cx, 0);
}

TEST(FitRect, OnAFixedScreenGeometry) {
    const QRect primary(0, 0, 1920, 1080);
    const QRect right(1920, 0, 1920, 1080);  // a second screen on the right
    const QRect small(1920, 0, 1280, 720);   // a smaller one there instead
    struct Case {
        const char* name;
        RECT in;
        // Order matters: the first screen is the one used when the rectangle meets none of them.
        std::vector<QRect> screens;
        RECT out;
    };
    // RECT holds edges, not sizes. {1800, 1000, 2200, 1300} is 400 by 300, so it moves to left
    // 1920 - 400 = 1520 and top 1080 - 300 = 780. Across both screens, 120 columns lie on the
    // first and 280 on the second, so the second wins and left becomes 1920. With no overlap it is
    // centred: (1920 - 400) / 2 = 760 and (1080 - 300) / 2 = 390. The odd size gives 1819 / 2 =
    // 909 and 1029 / 2 = 514.
    const Case cases[] = {
        {"inside", {100, 100, 500, 400}, {primary}, {100, 100, 500, 400}},
        {"partly off: moved on", {1800, 1000, 2200, 1300}, {primary}, {1520, 780, 1920, 1080}},
        {"meets by 20 pixels", {1900, 50, 2300, 350}, {primary}, {1520, 50, 1920, 350}},
        {"touches the edge only", {1920, 50, 2320, 350}, {primary}, {760, 390, 1160, 690}},
        {"on the second screen", {2000, 100, 2400, 400}, {primary, right}, {2000, 100, 2400, 400}},
        {"across both: the one with more",
         {1800, 100, 2200, 400},
         {primary, right},
         {1920, 100, 2320, 400}},
        {"saved on a larger screen, opened on a smaller one",
         {2500, 400, 3100, 810},
         {primary, small},
         {2500, 310, 3100, 720}},
        {"beyond both: primary", {4000, 100, 4400, 400}, {primary, right}, {760, 390, 1160, 690}},
        {"above and left", {-500, -400, -100, -100}, {primary}, {760, 390, 1160, 690}},
        {"odd sizes truncate", {0, 2000, 101, 2051}, {primary}, {909, 514, 1010, 565}},
        {"larger than the screen: its corner on it",
         {-3000, 0, -999, 1201},
         {primary},
         {0, 0, 2001, 1201}},
        {"panels kept clear", {0, 0, 400, 300}, {QRect(0, 32, 1920, 1048)}, {0, 32, 400, 332}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RECT r = FitRectToScreen(c.in, c.screens);
        EXPECT_EQ(r.left, c.out.left);
        EXPECT_EQ(r.top, c.out.top);
        EXPECT_EQ(r.right, c.out.right);
        EXPECT_EQ(r.bottom, c.out.bottom);
    }
    // The real screens: the offscreen platform's one.
    shelltest::qtApp();
    // The overload without a screen list asks AvailableScreens, which puts the primary screen
    // first. This expects that no list set by SetScreensForTesting is in force.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const RECT far = FitRectToScreen(RECT{100000, 100000, 100200, 100100});
    // The 200 by 100 rectangle lies far off the screen, so it is centred rather than pushed to the
    // nearest edge.
    EXPECT_EQ(far.left, screen.x() + (screen.width() - 200) / 2);
    EXPECT_EQ(far.top, screen.y() + (screen.height() - 100) / 2);
}

TEST_F(DesktopBrowser, OnlyHttpAndHttpsReachTheBrowser) {
    EXPECT_TRUE(OpenURLInBrowser(u"http://example.com/help/index.htm"));
    opener.settle();  // the two in this order
    // The scheme is compared in lower case, so capitals are accepted; the host comes back as
    // example.com because QUrl lowers it.
    EXPECT_TRUE(OpenURLInBrowser(u"HTTPS://Example.COM/q5?lang=kor"));
    ASSERT_EQ(opened().size(), 2);
    EXPECT_EQ(opened()[0], QUrl(QStringLiteral("http://example.com/help/index.htm")));
    EXPECT_EQ(opened()[1].host(), QStringLiteral("example.com"));

    for (const char16_t* refused :
         {u"file:///etc/passwd", u"javascript:alert(1)", u"ftp://example.com/a",
          u"http://example.com/a b", u"http://example.com/\n", u" http://example.com/",
          u"http://example.com/a\tb", u"http:///nohost", u"example.com", u"", u"C:\\tHub\\a.htm",
          u"http://exa mple.com"}) {
        SCOPED_TRACE(shelltest::n(refused));
        EXPECT_FALSE(OpenURLInBrowser(refused));
    }
    // Still the two from above: a refused address returns before an opener is started.
    EXPECT_EQ(opened().size(), 2);
}

// Whether the address was opened is known when the opener ends: a failure is reported then, on
// the window thread, once; a success is not; nothing is reported to a window that has gone.
TEST_F(DesktopBrowser, AnOpenerThatEndsInFailureIsReportedWhenItEnds) {
    // Each row gives the opener's exit status, whether the window outlives the call, and how often
    // the callback must run. Status 4 is a failure too, but its window is gone, so 0 reports are
    // expected.
    const struct {
        int status;
        bool keepWindow;
        int reports;
    } cases[] = {{0, true, 0}, {3, true, 1}, {4, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        opener.setStatus(c.status);
        auto window = std::make_unique<QWidget>();
        int reports = 0;
        const Qt::HANDLE thread = QThread::currentThreadId();
        bool onThread = true;
        // TRUE even for the statuses that fail, because it only says that the opener was started.
        ASSERT_TRUE(OpenURLInBrowser(
            u"https://example.com/support/",
            [&] {
                ++reports;
                onThread = onThread && QThread::currentThreadId() == thread;
            },
            window.get()));
        EXPECT_EQ(reports, 0);  // not before the call has returned
        // The notifier is a child of the window, so destroying the window destroys it as well, and
        // the callback can no longer run.
        if (!c.keepWindow) window.reset();
        opener.settle();
        EXPECT_EQ(reports, c.reports);
        EXPECT_TRUE(onThread);
    }
    // One address for each row: the failing openers were given theirs too.
    EXPECT_EQ(opener.addresses(3).size(), 3);
    // Both ways of finishing must lower the count once: the notifier firing in the first two rows,
    // its destruction with the window in the third.
    EXPECT_EQ(PendingAddressOpeners(), 0);
}

TEST_F(DesktopBrowser, TheBrowserControlShowsABundlePage) {
    // The introduction page as the program writes it from the language bundle.
    const std::string page =
        "<html><body><h1>Welcome to the Q5</h1><p>Intro text.</p>"
        "<a href=\"http://example.com/more\">more</a></body></html>";
    // The page is stored under a name and a type, and SaveResourceToFile below has to ask for the
    // same pair.
    shelltest::Strings bundle({}, {{u"#104", u"#23", page}});
    TempDir dir;
    const std::u16string folder = win(dir.path());
    ASSERT_TRUE(SaveResourceToFile(u"#104", u"#23", folder + u"\\introduce.html"));

    QWidget library;
    library.resize(800, 600);
    CWebBrowser2 browser;
    // The RECT gives edges, so {10, 20, 410, 320} becomes a 400 by 300 control at (10, 20) in the
    // parent.
    ASSERT_TRUE(browser.Create(u"TalmoHubWnd", u"Introduction", WS_CHILD | WS_VISIBLE,
                               RECT{10, 20, 410, 320}, &library, 35007));
    // Qt reports a child as visible only once its parents are shown, so this has to come before
    // the isVisible check.
    library.show();
    EXPECT_EQ(browser.parentWidget(), &library);
    EXPECT_EQ(browser.geometry(), QRect(10, 20, 400, 300));
    EXPECT_EQ(browser.property("controlId").toUInt(), 35007u);
    EXPECT_TRUE(browser.isVisible());

    // The folder is in Windows form here; the check of source() below expects it to arrive as the
    // native path.
    const std::u16string address = u"file://" + folder + u"/introduce.html";
    browser.Navigate(address.c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(browser.view()->toPlainText().contains(QStringLiteral("Welcome to the Q5")));
    EXPECT_EQ(browser.view()->source().toLocalFile(),
              QString::fromStdString(dir.path("introduce.html")));
    EXPECT_TRUE(opened().isEmpty());

    // A web address goes to the desktop's browser and leaves the page as it is.
    browser.Navigate(u"https://example.com/news", nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(opened().size(), 1);
    EXPECT_TRUE(browser.view()->toPlainText().contains(QStringLiteral("Welcome")));
    // So does a link clicked in the page.
    emit browser.view()->anchorClicked(QUrl(QStringLiteral("http://example.com/more")));
    // Emitting anchorClicked takes the place of a mouse click, so the link's position in the
    // layout does not matter.
    ASSERT_EQ(opened().size(), 2);
    EXPECT_EQ(opened()[1], QUrl(QStringLiteral("http://example.com/more")));

    // A relative link of the page opens its neighbour in place.
    dir.write("second.html", "<html><body><p>Second page</p></body></html>");
    // The name has no folder of its own and resolves against the page now shown, which is why
    // second.html was written beside introduce.html first.
    emit browser.view()->anchorClicked(QUrl(QStringLiteral("second.html")));
    EXPECT_TRUE(browser.view()->toPlainText().contains(QStringLiteral("Second page")));
    EXPECT_EQ(opened().size(), 2);

    // Other addresses, missing pages and folders show nothing; nothing reaches the desktop.
    for (const std::u16string& other :
         {std::u16string(u"javascript:alert(1)"), u"file://" + folder + u"/missing.html", folder,
          std::u16string(u"ftp://example.com/")}) {
        SCOPED_TRACE(shelltest::n(other));
        // Loads the good page again before each case, so an empty view shows that the second
        // Navigate cleared it.
        browser.Navigate(address.c_str(), nullptr, nullptr, nullptr, nullptr);
        browser.Navigate(other.c_str(), nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(browser.view()->toPlainText().isEmpty());
    }
    EXPECT_EQ(opened().size(), 2);
}

TEST_F(DesktopBrowser, TheBundlePageFormShowsThePageStraightFromTheBundleAndWritesNothing) {
    const std::string page =
        "<html><body><h1>Credits</h1><p>Made by the team.</p>"
        "<a href=\"https://example.com/team\">team</a></body></html>";
    shelltest::Strings bundle({}, {{u"#174", u"#23", page}});
    TempDir dir;
    // Points temporary files at an empty folder, so one written there while the page is shown
    // would be found by the last check.
    setenv("TMPDIR", dir.path().c_str(), 1);

    QWidget dialog;
    CWebBrowser2 browser;
    ASSERT_TRUE(
        browser.Create(nullptr, u"", WS_CHILD | WS_VISIBLE, RECT{0, 0, 554, 280}, &dialog, 1054));
    EXPECT_TRUE(browser.ShowBundlePage(u"#174", u"#23"));
    EXPECT_TRUE(browser.view()->toPlainText().contains(QStringLiteral("Made by the team.")));
    EXPECT_TRUE(browser.view()->isReadOnly());
    // Its link still goes to the desktop's browser, and only there.
    emit browser.view()->anchorClicked(QUrl(QStringLiteral("https://example.com/team")));
    ASSERT_EQ(opened().size(), 1);
    EXPECT_TRUE(browser.view()->toPlainText().contains(QStringLiteral("Made by the team.")));

    // A page the bundle lacks (or of another type) empties the view.
    EXPECT_FALSE(browser.ShowBundlePage(u"#175", u"#23"));
    EXPECT_TRUE(browser.view()->toPlainText().isEmpty());
    // The name exists but under type #23, so both parts of the pair have to match.
    EXPECT_FALSE(browser.ShowBundlePage(u"#174", u"CREDIT"));
    EXPECT_TRUE(browser.view()->toPlainText().isEmpty());
    // The environment belongs to the whole process, so it is put back before other tests run.
    unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The control keeps the movie path as plain text and hands it back unchanged. It has no child
// objects, so no inner player or view was made.
TEST(FlashControl, KeepsItsMovieAndShowsNothing) {
    shelltest::qtApp();
    QWidget dialog;
    CShockwaveFlash flash;
    ASSERT_TRUE(
        flash.Create(nullptr, u"", WS_CHILD | WS_VISIBLE, RECT{0, 0, 554, 280}, &dialog, 1054));
    EXPECT_EQ(flash.size(), QSize(554, 280));
    flash.SetMovie(u"C:\\cache\\credit.swf");
    EXPECT_EQ(flash.GetMovie(), u"C:\\cache\\credit.swf");
    EXPECT_TRUE(flash.children().isEmpty());
}

}  // namespace

#include "window_utils_test.moc"
