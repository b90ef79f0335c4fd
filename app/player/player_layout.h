// The player window's geometry and drawing rules, apart from the window: the zone table of a
// layout, the composition of a layout's background, the button frames, the time digits, the
// slider thumbs and the level meters. Everything here is a pure function of its arguments.
#pragma once

#include <QImage>
#include <QRect>
#include <array>
#include <vector>

#include "skin_info.h"

class QPainter;

enum PlayerZone {
    ZONE_LOGO = 0,
    ZONE_PL,
    ZONE_EQ,
    ZONE_VIZ,
    ZONE_ML,
    ZONE_SIZE,
    ZONE_MINI,
    ZONE_HIDE,
    ZONE_CLOSE,
    ZONE_PLAY,
    ZONE_PAUSE,
    ZONE_PREV,
    ZONE_NEXT,
    ZONE_REPEAT,
    ZONE_RANDOM,
    ZONE_ADD,
    ZONE_SAVE,
    ZONE_CLEAR,
    ZONE_MUSICID,
    ZONE_VOLUME,
    ZONE_MUTE,
    ZONE_REMAIN,
    ZONE_TIME,
    ZONE_POSITION,
    ZONE_24,
    ZONE_25,
    ZONE_PRESET,
    ZONE_VISUAL_LEFT,
    ZONE_VISUAL_RIGHT,
    ZONE_29,
    ZONE_TITLE,
    ZONE_ARTIST,
    ZONE_TYPE,
    PLAYER_ZONE_COUNT
};

enum class PlayerLayout { Normal, Extended, Mini };

using ZoneTable = std::array<QRect, PLAYER_ZONE_COUNT>;

inline QRect ToQRect(const RECT& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// The zones of the skin as read for a layout: the mini layout has only the zones the mini
// section names (and the preset name); the others have every zone but the preset name.
ZoneTable ZonesFromSkin(const SKIN_MAIN_INFO& skin, bool mini);

// The strip file of a zone ("btn_main_play.bmp", ...) and its frame count; nullptr for a zone
// that has none in that layout.
struct ZoneStrip {
    const char* file;
    int frames;
};
ZoneStrip StripOfZone(int zone, bool mini);
// The zones whose strips are loaded, in loading order.
const std::vector<int>& StripLoadOrder();

// The states the toggles show.
struct ButtonFlags {
    int playlistShow = 0, eqShow = 0, visualizationShow = 0, mediaLibraryShow = 0;
    int random = 0, repeat = 0, mute = 0, remain = 0;
    int windowsEnabled = 1;
    int playing = 0;  // the engine plays (channel 1 or 2)
    std::array<int, PLAYER_ZONE_COUNT> enabled{};
    ButtonFlags() { enabled.fill(1); }
};
// The frame a zone's strip shows in `state` (0 resting, 1 hover, 2 pressed, 3 disabled).
int ButtonFrame(int zone, int state, const ButtonFlags& flags);
// The zone whose strip is drawn for `zone`: the pause strip stands in for play while playing.
int DrawnStripZone(int zone, const ButtonFlags& flags);

// One glyph of the time display: the digit strip's frame and its x offset from the zone's left.
struct TimeGlyph {
    int frame;
    int x;
};
// The glyphs of the time display; `w` is the digit strip's frame width.
std::vector<TimeGlyph> TimeGlyphs(int remain, long long length, long long elapsed, bool mini,
                                  int w);

// The volume thumb's rectangle (thumb length by the zone's breadth) for a thumb frame size.
QRect VolumeThumbRect(const QRect& zone, QSize thumb, int volume);
// The position thumb's rectangle.
QRect PositionThumbRect(const QRect& zone, QSize thumb, long long position, long long length);

// The bar of a level meter: what is copied from which picture.
struct MeterCopy {
    int picture;  // 0..9
    QRect target;
};
std::vector<MeterCopy> MeterCopies(const QRect& zone, int level);
// Draws the copies from `main` (the pictures are source rectangles of the zone's size).
void DrawMeter(QPainter& painter, const QImage& main, const QRect& zone, const RECT pictures[10],
               int level);

// One scroll step of a text line: the offset after 100 ms.
int ScrollStep(int offset, int textWidth);

// Copies `source` of `picture` to `at`; the part of `source` outside the picture is not read.
void Blit(QPainter& painter, const QPoint& at, const QImage& picture, const QRect& source);

// A layout's background composed from main.bmp at client size w x h.
struct ComposedLayout {
    QImage back;             // (w + 10) x (h + 10), the client area composed
    ZoneTable zones;         // moved for the size
    bool region = true;      // false: no window region (a frame piece of no width)
    bool placeList = false;  // the list rectangle was set by this build
    QRect list;              // (L, T, R, B) of the extended layout's list frame
};
ComposedLayout ComposeLayout(PlayerLayout layout, const QImage& main, const SKIN_MAIN_INFO& skin,
                             const ZoneTable& zones, int w, int h);
