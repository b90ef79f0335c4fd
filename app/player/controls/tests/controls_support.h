// What the tests of the skinned controls share: the offscreen application, the fixture skin
// loaded into an application object, a clock for the controls' timers and pixel probes.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>
#include <map>
#include <string>

#include "control_timers.h"
#include "thub_app.h"

class QApplication;

namespace ctltest {

QApplication& qtApp();

// The fixture skin (made once per process by app/player/tests/make_skin.py) loaded into `app`
// as the player's and library's skin loads will: skin.ini, the pictures and the fonts (unsmoothed
// so that text pixels have the text's colour).
void LoadFixtureSkin(CTHubApp& app);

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
