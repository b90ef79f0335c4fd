// What the tests of the skinned controls share: the offscreen application, the fixture skin
// loaded into an application object, a clock for the controls' timers and pixel probes.
#pragma once

#include <QImage>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "control_timers.h"
#include "app_state.h"

class QApplication;
namespace shelltest {
class TempDir;
}

namespace ctltest {

QApplication& qtApp();

// The fixture skin (made once per process by app/player/tests/make_skin.py) loaded into `app`
// as the player's and library's skin loads will: skin.ini, the pictures and the fonts (unsmoothed
// so that text pixels have the text's colour).
void LoadFixtureSkin(CAppState& app);

// The fixture skin's folder (native path); it is drive E's "skin" folder.
std::string FixtureSkinFolder();

// The colour of a skin piece (its centre pixel in its picture).
QRgb PieceColour(const QImage& picture, const RECT& piece);
// The colour of image `index` of a strip the fixture wrote (its centre pixel).
QRgb StripColour(const char* file, int imageWidth, int index);
QRgb Rgb(COLORREF colour);

// The widget as drawn.
QImage Grab(QWidget& widget);
// How many pixels of `rect` have the colour.
int CountColour(const QImage& image, const QRect& rect, QRgb colour);

// The picture drawn in `rect` (less `inset` pixels on each side): '#' for a pixel that differs
// from the colour most of them have, '.' for the others, one text per row, cut to the '#'s'
// bounding box (empty when there is none).
using Shape = std::vector<std::string>;
Shape PictureShape(const QImage& image, const QRect& rect, int inset);
// Whether a shape is only a rectangle: filled, or its outline holding at most one straight bar.
bool IsBareRectangle(const Shape& shape);
// The shape as lines, for a failure message.
std::string ShapeText(const Shape& shape);

// ---- A skinned window on an X display: the test runs itself again as a child under xvfb-run,
// the child shows the window and shoots the screen with ImageMagick, the parent judges the shots.

// Whether xvfb-run and ImageMagick's import and compare are there.
bool HaveXDisplayTools();
// The child, before the window shows: the empty screen into `folder`/empty.png.
void ShootEmptyScreen(const std::string& folder);
// The child, with the window shown: lets it settle, shoots `folder`/shot.png and writes
// `folder`/expected.png (the empty screen with the window's own drawing inside `region`) and
// `folder`/area.txt (the window's size).
void ShootShownWindow(const std::string& folder, QWidget& window, const QRegion& region);
// The parent: runs this program's test `filter` under xvfb-run on a `screen` ("WxHxD") with the
// environment words `env` ("NAME=value ..."), and expects it passed.
void RunOnXDisplay(const std::string& env, const char* screen, const std::string& filter);
// The parent: the child's shot in `dir` is the expected screen but for 0.5% of the window's area,
// and the window is really there (the shot differs from the empty screen in half its area). When
// the environment variable `keepVariable` names a folder, the shot is copied there as `keepName`
// for a look by hand.
void ExpectShotIsTheComposition(const shelltest::TempDir& dir, const char* keepVariable,
                                const std::string& keepName);

// Timers on a clock the test moves.
class FakeTimers : public CControlTimers {
  public:
    void Start(int id, int milliseconds) override {
        m_timers[id] = {milliseconds, m_now + milliseconds};
    }
    void Kill(int id) override { m_timers.erase(id); }
    bool IsRunning(int id) const override { return m_timers.count(id) != 0; }
    // Moves the clock, firing every timer due on the way in order.
    void Advance(int milliseconds);

  private:
    struct Timer {
        int period;
        long long due;
    };
    std::map<int, Timer> m_timers;
    long long m_now = 0;
};

}  // namespace ctltest
