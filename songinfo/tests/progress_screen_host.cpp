// A program that shows the look-up progress dialog mid-run on whatever display Qt is given: a
// per-file run over four files stops at the second one, writes the dialog's own grab() and its
// place on the screen into a folder, and goes on when the folder holds "release".
//
//   songlookup_screen_host FOLDER BUNDLE
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <string>

#include "common/resource_module.h"
#include "common/resources.h"
#include "find_music.h"
#include "progress_dialog.h"
#include "win/path.h"
#include "win/thread.h"
#include "win/window.h"

using namespace talmo::songinfo;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    QApplication qapp(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    CResourceModule bundle;
    const auto bundlePath = talmo::fs::toWindows(argv[2]);
    if (!bundlePath || !bundle.Load(*bundlePath)) return 3;

    WNDCLASSW wc{};
    wc.lpszClassName = u"SongLookupScreenOwner";
    wc.lpfnWndProc = DefWindowProcW;
    RegisterClassW(&wc);
    HWND owner = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);

    CFindMusic engine;
    engine.loadString = [](UINT id) { return talmo::resources::loadString(id); };
    engine.m_hWndOwner = owner;
    engine.pauseMs = 0;
    engine.m_arrNoMatch = {u"C:\\Music\\one.mp3", u"C:\\Music\\two.mp3", u"C:\\Music\\three.mp3",
                           u"C:\\Music\\four.mp3"};
    CFindMusicProgressDlg* shown = nullptr;
    bool stopped = false;
    // The recognition asks whether each file is there: the second one holds the run.
    engine.fileExists = [&](const std::u16string& path) {
        if (path != u"C:\\Music\\two.mp3" || stopped || !shown) return true;
        stopped = true;
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 700) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        shown->grab().save(folder + "/grab.png");
        const QPoint at = shown->mapToGlobal(QPoint(0, 0));
        if (FILE* f = std::fopen((folder + "/geometry.txt").toLocal8Bit().constData(), "w")) {
            std::fprintf(f, "%dx%d+%d+%d\n", shown->width(), shown->height(), at.x(), at.y());
            std::fclose(f);
        }
        QElapsedTimer wait;
        wait.start();
        while (!QFile::exists(folder + "/release") && wait.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
        return true;
    };
    CFindMusicProgressDlg dialog(engine);
    shown = &dialog;
    dialog.m_nMode = 3;
    dialog.m_nTotal = static_cast<int>(engine.m_arrNoMatch.size());
    dialog.okWaitMs = 0;
    dialog.DoModal();
    DestroyWindow(owner);
    return stopped ? 0 : 1;
}
