// Shows the plug-in's search dialog (a search and a preview done, Korean texts throughout) and
// its automatic-lyric dialog (work done) on the display, and for each one writes what the widget
// draws itself (<name>_grab.png), a shot of the whole screen taken while it shows
// (<name>_root.png) and its place on the screen (<name>.geometry: "x y width height").
// Usage: verses_screen_driver <output folder>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "common/plugins_api.h"
#include "loopback_server.h"
#include "plugin_driver.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

std::string g_out;
int g_failures = 0;

void shoot(QDialog& d, const std::string& name) {
    // Activation reaches a window without a window manager a while after it shows, and it moves
    // the focus frame: shoot once the window is active and its picture stays the same across the
    // screen shot.
    if (!QTest::qWaitFor([&] { return d.isActiveWindow(); }, 3000))
        std::fprintf(stderr, "%s: the window did not become active\n", name.c_str());
    const std::string shot = "import -window root '" + g_out + "/" + name + "_root.png'";
    for (int attempt = 0; attempt < 5; ++attempt) {
        QTest::qWait(600);  // every paint has reached the display
        const QImage before = d.grab().toImage();
        if (std::system(shot.c_str()) != 0) {
            ++g_failures;
            return;
        }
        QTest::qWait(50);
        const QImage after = d.grab().toImage();
        after.save(QString::fromStdString(g_out + "/" + name + "_grab.png"));
        if (before == after) break;
    }
    const QPoint at = d.mapToGlobal(QPoint(0, 0));
    std::ofstream(g_out + "/" + name + ".geometry")
        << at.x() << " " << at.y() << " " << d.width() << " " << d.height() << "\n";
}

// Calls `act` once on the first modal dialog for which `ready` holds.
void whenShown(const std::function<bool(QDialog&)>& ready,
               const std::function<void(QDialog&)>& act) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, ready, act] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || !ready(*d)) return;
        timer->stop();
        timer->deleteLater();
        act(*d);
    });
    timer->start(20);
}

QPushButton* buttonWithText(QDialog& d, const char* utf8) {
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(utf8)) return b;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: verses_screen_driver <output folder>\n");
        return 2;
    }
    g_out = argv[1];
    QApplication app(argc, argv);
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);

    talmo::httptest::LoopbackServer server(g_out + "/server");
    server.setRoutes(
        {{"find_sdk_search", "<x>\r\n2@#가수@#첫 노래@#가수@#두번째 노래"},
         {"lyrics_sdk_unicode", "<x>\r\n1\r\n[00:01:00]하늘은 파랗고\n[00:02:00]바람이 분다"}});
    const std::u16string host = talmo::toUtf16(server.host());
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"LyricsServiceHost", REG_SZ,
                    host.c_str(), static_cast<DWORD>((host.size() + 1) * 2));

    versestest::Plugin plugin(versestest::shippedPlugin());
    if (!plugin) return 3;
    using namespace lyricplugin;
    if (plugin.get<InitFn>("Init")(nullptr, nullptr) != 1) return 4;
    HWND owner =
        CreateWindowExW(0, u"STATIC", u"owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    plugin.get<ReleaseSongInfosFn>("ReleaseSongInfos")();
    plugin.get<AddSongInfoFn>("AddSongInfo")(u"C:\\음악\\첫 노래.mp3", u"첫 노래", u"가수", 233);
    plugin.get<AddSongInfoFn>("AddSongInfo")(u"C:\\음악\\두번째 노래.mp3", u"두번째 노래", u"가수",
                                             253);

    whenShown([](QDialog& d) { return d.findChild<QPushButton*>("1107") != nullptr; },
              [](QDialog& d) {
                  d.findChild<QPushButton*>("1107")->click();
                  auto* list = d.findChild<QTableWidget*>("1110");
                  if (list->rowCount() > 0) {
                      const QRect cell = list->visualRect(list->model()->index(0, 2));
                      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
                  } else {
                      ++g_failures;
                  }
                  shoot(d, "search");
                  d.findChild<QPushButton*>("2")->click();
              });
    plugin.get<LoadLyricDialogFn>("LoadLyricDialog")(owner, 1);

    whenShown([](QDialog& d) { return buttonWithText(d, "확인(&O)") != nullptr; },
              [](QDialog& d) {
                  shoot(d, "auto");
                  buttonWithText(d, "확인(&O)")->click();
              });
    plugin.get<GetAutoLyricFn>("GetAutoLyric")(owner);

    plugin.get<QuitFn>("Quit")();
    DestroyWindow(owner);
    return g_failures == 0 ? 0 : 1;
}
