/*
 * Works out where the player's zones, slider thumbs, digits and meter bars lie, which frame of
 * which strip a button shows, and how a background is put together from pieces of one bitmap.
 * ZonesFromSkin reads the unshifted rectangles, and ComposeLayout then moves the ones that follow
 * the window's right or bottom edge, so drawing needs the table ComposeLayout returns. For a
 * button, DrawnStripZone picks the strip and ButtonFrame the frame inside it, which ties the frame
 * numbers to the counts in StripOfZone. A zone of zero width stands for one the layout does not
 * have.
 */
#include "player_layout.h"

#include <QPainter>
#include <algorithm>

namespace {

// The control rectangle of a zone in the skin record, and whether the mini layout reads it.
const RECT* zoneRect(const SKIN_MAIN_INFO& s, int zone, bool& inMini) {
    const auto& c = s.MAIN_CTRL_RECT;
    // Preset to false, so only the cases the mini layout shares have to set it.
    inMini = false;
    switch (zone) {
        case ZONE_LOGO:
            inMini = true;
            return &c.logo;
        case ZONE_PL:
            return &c.pl;
        case ZONE_EQ:
            return &c.eq;
        case ZONE_VIZ:
            return &c.viz;
        case ZONE_ML:
            inMini = true;
            return &c.ml;
        case ZONE_SIZE:
            inMini = true;
            return &c.size;
        case ZONE_MINI:
            inMini = true;
            return &c.mini;
        case ZONE_HIDE:
            inMini = true;
            return &c.hide;
        case ZONE_CLOSE:
            inMini = true;
            return &c.close;
        case ZONE_PLAY:
            inMini = true;
            return &c.play;
        case ZONE_PREV:
            inMini = true;
            return &c.prev;
        case ZONE_NEXT:
            inMini = true;
            return &c.next;
        case ZONE_REPEAT:
            return &c.repeat;
        case ZONE_RANDOM:
            return &c.random;
        case ZONE_ADD:
            return &c.add;
        case ZONE_SAVE:
            return &c.save;
        case ZONE_CLEAR:
            return &c.clear;
        case ZONE_MUSICID:
            return &c.musicid;
        case ZONE_VOLUME:
            inMini = true;
            return &c.volume;
        case ZONE_MUTE:
            inMini = true;
            return &c.mute;
        case ZONE_REMAIN:
            inMini = true;
            return &c.remain;
        case ZONE_TIME:
            inMini = true;
            return &c.time;
        case ZONE_POSITION:
            return &c.position;
        case ZONE_VISUAL_LEFT:
            inMini = true;
            return &c.visual_left;
        case ZONE_VISUAL_RIGHT:
            inMini = true;
            return &c.visual_right;
        case ZONE_TITLE:
            inMini = true;
            return &c.title;
        case ZONE_ARTIST:
            return &c.artist;
        case ZONE_TYPE:
            return &c.type;
        // ZONE_PAUSE, ZONE_PRESET, ZONE_24, ZONE_25 and ZONE_29 end up here. Pause needs no
        // rectangle because its strip is drawn in the play zone.
        default:
            return nullptr;
    }
}

}  // namespace

ZoneTable ZonesFromSkin(const SKIN_MAIN_INFO& skin, bool mini) {
    // Value-initialised rectangles have width 0, and a zone skipped below keeps that, which the
    // drawing code takes as absent.
    ZoneTable zones{};
    for (int z = 0; z < PLAYER_ZONE_COUNT; ++z) {
        bool inMini = false;
        const RECT* r = zoneRect(skin, z, inMini);
        // A mini table drops rectangles the skin does have: ZONE_PL stays empty there, while
        // ZONE_PLAY is filled.
        if (r && (!mini || inMini)) zones[z] = ToQRect(*r);
    }
    // The other mini zones are read from MAIN_CTRL_RECT as well; only the preset name has its
    // place in MINI_CTRL_RECT.
    if (mini) zones[ZONE_PRESET] = ToQRect(skin.MINI_CTRL_RECT.preset);
    return zones;
}

// A zone without a row yields nullptr and 0 frames, but a main-only zone in mini mode yields
// nullptr with its normal frame count, so callers have to test the file and not the count.
ZoneStrip StripOfZone(int zone, bool mini) {
    // Main-only strips are drawn in the normal and extended layouts; main/mini ones switch.
    struct Row {
        int zone;
        const char* main;
        const char* mini;
        int frames;
    };
    // The counts must cover the frames handed out elsewhere: ButtonFrame goes up to 5 for random
    // and repeat, and TimeGlyphs uses 0 to 12 of the number strips.
    static const Row rows[] = {
        {ZONE_PL, "btn_main_pl.bmp", nullptr, 6},
        {ZONE_EQ, "btn_main_eq.bmp", nullptr, 6},
        {ZONE_VIZ, "btn_main_viz.bmp", nullptr, 6},
        {ZONE_ML, "btn_main_ml.bmp", "btn_mini_ml.bmp", 6},
        {ZONE_MINI, "btn_main_mini.bmp", "btn_mini_mini.bmp", 4},
        {ZONE_HIDE, "btn_main_hide.bmp", "btn_mini_hide.bmp", 4},
        {ZONE_CLOSE, "btn_main_close.bmp", "btn_mini_close.bmp", 4},
        {ZONE_PLAY, "btn_main_play.bmp", "btn_mini_play.bmp", 4},
        {ZONE_PAUSE, "btn_main_pause.bmp", "btn_mini_pause.bmp", 4},
        {ZONE_PREV, "btn_main_prev.bmp", "btn_mini_prev.bmp", 4},
        {ZONE_NEXT, "btn_main_next.bmp", "btn_mini_next.bmp", 4},
        {ZONE_REPEAT, "btn_main_repeat.bmp", nullptr, 6},
        {ZONE_RANDOM, "btn_main_random.bmp", nullptr, 6},
        {ZONE_ADD, "btn_main_add.bmp", nullptr, 4},
        {ZONE_SAVE, "btn_main_save.bmp", nullptr, 4},
        {ZONE_CLEAR, "btn_main_clear.bmp", nullptr, 4},
        {ZONE_MUSICID, "btn_main_musicid.bmp", nullptr, 4},
        {ZONE_VOLUME, "btn_main_volume.bmp", "btn_mini_volume.bmp", 4},
        {ZONE_MUTE, "btn_main_mute.bmp", "btn_mini_mute.bmp", 4},
        {ZONE_REMAIN, "btn_main_remain.bmp", "btn_mini_remain.bmp", 4},
        {ZONE_TIME, "number_main.bmp", "number_mini.bmp", 13},
        {ZONE_POSITION, "btn_main_position.bmp", nullptr, 4},
    };
    for (const Row& r : rows)
        if (r.zone == zone) return {mini ? r.mini : r.main, r.frames};
    return {nullptr, 0};
}

// The entries are PlayerZone values written as plain numbers, 6 being ZONE_MINI and 23
// ZONE_POSITION, so a zone inserted into the enum means renumbering them. They cover the same
// zones as the rows of StripOfZone; LoadSkin loads no strip for a zone left out here.
const std::vector<int>& StripLoadOrder() {
    static const std::vector<int> order = {6, 7, 8,  9,  10, 11, 12, 13, 14, 1,  2,
                                           3, 4, 15, 16, 17, 18, 23, 19, 20, 21, 22};
    return order;
}

int DrawnStripZone(int zone, const ButtonFlags& flags) {
    return zone == ZONE_PLAY && flags.playing ? ZONE_PAUSE : zone;
}

int ButtonFrame(int zone, int state, const ButtonFlags& f) {
    // On-frames come first: 0 and 1 are resting and hover while on, 2 and 3 the same while off,
    // and 4 is pressed either way. A shown playlist under the mouse gives 1, a hidden one at rest
    // 2.
    auto six = [state](int on) {
        switch (state) {
            case 0:
                return on ? 0 : 2;
            case 1:
                return on ? 1 : 3;
            default:
                return 4;
        }
    };
    // Here the off-frames come first: 0 and 1 while off, 2 and 3 while on, with hover on the odd
    // numbers.
    auto four = [state](int on) {
        switch (state) {
            case 1:
                return on ? 3 : 1;
            default:
                return on ? 2 : 0;  // resting and pressed
        }
    };
    switch (zone) {
        case ZONE_CLOSE:
            // The disabled frame overrides hover and pressed as well.
            return f.windowsEnabled != 1 ? 3 : state;
        case ZONE_ADD:
        case ZONE_SAVE:
        case ZONE_CLEAR:
        case ZONE_MUSICID:
            return f.enabled[zone] == 0 ? 3 : state;
        case ZONE_MUTE:
            return four(f.mute);
        case ZONE_REMAIN:
            return four(f.remain);
        case ZONE_PL:
            return six(f.playlistShow);
        case ZONE_EQ:
            return six(f.eqShow);
        case ZONE_VIZ:
            return six(f.visualizationShow);
        case ZONE_ML:
            return six(f.mediaLibraryShow);
        case ZONE_RANDOM:
            // Random has a pressed frame for each setting, so this state is caught before six,
            // which would give 4 for both.
            if (state == 2) return f.random ? 4 : 5;
            return six(f.random);
        case ZONE_REPEAT:
            // Repeat runs the other way round from random: off uses 0, 1 and pressed 4, on uses 2,
            // 3 and pressed 5. Any nonzero repeat value counts as on.
            switch (state) {
                case 0:
                    return f.repeat ? 2 : 0;
                case 1:
                    return f.repeat ? 3 : 1;
                default:
                    return f.repeat ? 5 : 4;
            }
        default:
            return state;
    }
}

std::vector<TimeGlyph> TimeGlyphs(int remain, long long length, long long elapsed, bool mini,
                                  int w) {
    // Falls back to elapsed time once elapsed passes the length: a length of 0 with 5 seconds
    // played gives -5, so elapsed is shown even with remain set.
    const bool remaining = remain == 1 && length - elapsed >= 0;
    // Elapsed time wraps after 100 minutes, so 6005 shows as 00:05, while remaining time is capped
    // instead, so 7200 left shows as 99:59.
    long long s = remaining ? length - elapsed : elapsed % 6000;
    // Four digits hold at most 99:59.
    if (s > 5999) s = 5999;
    // The remainder of a negative number is negative in C++, and a negative digit would be no
    // valid frame.
    if (s < 0) s = 0;
    // With s = 754 the digits are 1, 2, 3 and 4, for 12:34. The last one can skip the step through
    // 60 because 60 is a multiple of 10.
    const int tensMin = static_cast<int>(s / 600), min = static_cast<int>(s / 60 % 10),
              tensSec = static_cast<int>(s % 60 / 10), sec = static_cast<int>(s % 10);
    // The separator, frame 12, takes up half a cell, so the glyphs after it move left by half a
    // width. With w = 10 the mini offsets are 0, 10, 20, 25 and 35.
    const int half = w / 2;
    if (mini)
        return {{tensMin, 0}, {min, w}, {12, 2 * w}, {tensSec, 3 * w - half}, {sec, 4 * w - half}};
    // The full layouts put a leading glyph in front, 10 for remaining and 11 for elapsed, which
    // pushes the digits one cell to the right.
    return {{remaining ? 10 : 11, 0}, {tensMin, w},       {min, 2 * w}, {12, 3 * w},
            {tensSec, 4 * w - half},  {sec, 5 * w - half}};
}

QRect VolumeThumbRect(const QRect& zone, QSize thumb, int volume) {
    if (zone.width() > zone.height()) {
        // Rounded down to an even length, so a 15 pixel thumb counts as 14.
        const int tw = thumb.width() / 2 * 2;
        // The thumb travels over the zone less its own length: left 10, width 110, thumb 10 and
        // volume 50 give x = 60. The volume is not clamped here, so it has to be 0 to 100 for the
        // thumb to stay inside.
        const int x = zone.left() + (zone.width() - tw) * volume / 100;
        return QRect(x, zone.top(), tw, zone.height());
    }
    const int th = thumb.height() / 2 * 2;
    // Upright sliders have full volume at the top, hence 100 - volume. A square zone takes this
    // path too.
    const int y = zone.top() + (100 - volume) * (zone.height() - th) / 100;
    return QRect(zone.left(), y, zone.width(), th);
}

QRect PositionThumbRect(const QRect& zone, QSize thumb, long long position, long long length) {
    if (zone.width() > zone.height()) {
        const int tw = thumb.width() / 2 * 2;
        const long long room = zone.width() - tw;
        // Multiplying before dividing keeps the precision: room 200 at second 45 of 180 gives 50.
        // A length of 0 would divide by zero, so it puts the thumb at the right end.
        const long long x = length == 0 ? room : room * position / length;
        return QRect(zone.left() + static_cast<int>(x), zone.top(), tw, zone.height());
    }
    const int th = thumb.height() / 2 * 2;
    const long long e = zone.height() - th;
    // Measured back from the bottom: e = 100 at second 50 of 200 gives 100 - 75 = 25. With length
    // 0 the thumb sits at the top, unlike the horizontal slider.
    long long y = length == 0 ? 0 : e - (length - position) * e / length;
    if (y < 0) y = 0;
    return QRect(zone.left(), zone.top() + static_cast<int>(y), zone.width(), th);
}

std::vector<MeterCopy> MeterCopies(const QRect& zone, int level) {
    std::vector<MeterCopy> out;
    if (zone.width() <= 0 || level <= 0) return out;
    const int left = zone.left(), top = zone.top();
    // One past the last row; QRect::bottom() would return the last row itself.
    const int bottom = top + zone.height();
    if (zone.height() > zone.width()) {
        // A level of 128 fills the zone, so level 64 in a zone 128 high gives a bar of 64 rows.
        const int h = level * zone.height() / 128;
        if (h == 0) return out;
        int y = bottom - h;
        // Slices of six rows run from the bar's tip downwards with pictures 0 to 8, and picture 9
        // takes the remainder. A 64-row bar ending at 128 has slices at 64 to 112 and leaves rows
        // 118 to 127 for picture 9; a bar of six rows or fewer is picture 9 alone.
        for (int k = 0; k < 9 && y + 6 < bottom; ++k, y += 6)
            out.push_back({k, QRect(left, y, zone.width(), 6)});
        if (y < bottom) out.push_back({9, QRect(left, y, zone.width(), bottom - y)});
        return out;
    }
    const int h = level * zone.width() / 128;
    if (h == 0) return out;
    int x = left + h;
    // Columns two pixels wide run leftwards from the tip. With left = 0 and h = 64 they start at
    // 64 and end at 48, leaving x = 46, so the remainder is 46 + 2 = 48 wide and meets the last
    // column.
    for (int k = 0; k < 9 && x > left + 2; ++k, x -= 2)
        out.push_back({k, QRect(x, top, 2, zone.height())});
    // The rest, from the left edge up to the last column copied.
    out.push_back({9, QRect(left, top, x + 2 - left, zone.height())});
    return out;
}

void Blit(QPainter& painter, const QPoint& at, const QImage& picture, const QRect& source) {
    const QRect clipped = source.intersected(picture.rect());
    if (clipped.isEmpty()) return;
    // The target moves by as much as was cut off: a source starting at x = -3 is read from 0 and
    // drawn three pixels further right, so the rest keeps its place.
    painter.drawImage(at + (clipped.topLeft() - source.topLeft()), picture, clipped);
}

void DrawMeter(QPainter& painter, const QImage& main, const QRect& zone, const RECT pictures[10],
               int level) {
    for (const MeterCopy& c : MeterCopies(zone, level)) {
        const QRect& t = c.target;
        const RECT& pic = pictures[c.picture];
        // The offset within the picture equals the offset within the zone, so slices from
        // different pictures line up as one bar.
        const QRect source(pic.left + (t.left() - zone.left()), pic.top + (t.top() - zone.top()),
                           t.width(), t.height());
        Blit(painter, t.topLeft(), main, source);
    }
}

int ScrollStep(int offset, int textWidth) {
    // Jumps back once the text and the 20 pixel gap have passed. For a width of 100, offset 101
    // becomes -18: DrawTextLine had the second copy at 19, and the first now appears at 18, so the
    // movement looks unbroken.
    return (offset > textWidth ? offset - textWidth - 20 : offset) + 1;
}

ComposedLayout ComposeLayout(PlayerLayout layout, const QImage& main, const SKIN_MAIN_INFO& skin,
                             const ZoneTable& zones, int w, int h) {
    ComposedLayout out;
    out.zones = zones;
    // Clamping and the spare 10 pixels keep a zero or negative size from giving a null image,
    // which QPainter could not paint on.
    out.back = QImage(std::max(0, w) + 10, std::max(0, h) + 10, QImage::Format_RGB32);
    out.back.fill(Qt::white);
    const auto& p = skin.MAIN_SKIN_RECT;
    QPainter painter(&out.back);
    auto width = [](const RECT& r) { return r.right - r.left; };
    auto height = [](const RECT& r) { return r.bottom - r.top; };
    auto blit = [&](int x, int y, const RECT& r) { Blit(painter, QPoint(x, y), main, ToQRect(r)); };
    switch (layout) {
        case PlayerLayout::Mini: {
            blit(0, 0, p.miniL);
            const int rw = width(p.miniR), tw = width(p.miniT);
            // A tile of no width would never advance the loop.
            if (tw > 0)
                for (int x = width(p.miniL); x <= w - rw; x += tw)
                    blit(x, 0, p.miniT);
            // Drawn after the tiles, so that it covers the last one where it runs past w - rw.
            blit(w - rw, 0, p.miniR);
            // How far the edges lie from those the skin was laid out for: w = 350 against a right
            // edge of 300 gives dx = 50. The zones in the list below follow the edges; others,
            // such as play, stay put.
            const int dx = w - skin.MAIN_BODY.rect_mini.right;
            const int dy = h - skin.MAIN_BODY.rect_mini.bottom;
            for (int z : {ZONE_SIZE, ZONE_MINI, ZONE_HIDE, ZONE_CLOSE, ZONE_PRESET,
                          ZONE_VISUAL_LEFT, ZONE_VISUAL_RIGHT})
                out.zones[z].translate(dx, dy);
            QRect& title = out.zones[ZONE_TITLE];
            // The title stretches instead of moving, keeping its left edge. An absent title is
            // skipped, since adding dx would give it a width and make it appear.
            if (title.width() > 0) {
                title.setRight(title.right() + dx);
                title.translate(0, dy);
            }
            break;
        }
        case PlayerLayout::Extended: {
            blit(0, 0, p.bodyex);
            const int T = height(p.bodyex), B = h - height(p.plB);
            const int L = width(p.plLT), R = w - width(p.plRT);
            // Without a left frame piece the layout ends here: zones stay unshifted, placeList
            // stays false, and RebuildLayout keeps the previous window mask.
            if (L == 0) {
                out.region = false;
                break;
            }
            const int lt = height(p.plLT), rt = height(p.plRT);
            // The side tiles may run below B; the bottom piece and the corners are drawn later to
            // cover that.
            if (lt > 0)
                for (int y = T; y <= B; y += lt)
                    blit(0, y, p.plLT);
            if (rt > 0)
                for (int y = T; y <= B; y += rt)
                    blit(R, y, p.plRT);
            blit(0, h - height(p.plB), p.plB);
            blit(0, T, p.plLU);
            blit(0, B - height(p.plLB), p.plLB);
            blit(R, T, p.plRU);
            blit(R, B - height(p.plRB), p.plRB);
            // Only the height is adjusted, because MoveToLayoutRect holds the extended layout to
            // the skin's width.
            const int dy = h - height(skin.MAIN_BODY.rect_mainex);
            for (int z : {ZONE_ADD, ZONE_SAVE, ZONE_CLEAR, ZONE_MUSICID})
                out.zones[z].translate(0, dy);
            QRect& size = out.zones[ZONE_SIZE];
            if (size.width() > 0) {
                size.translate(0, dy);
                // A RECT's right edge is exclusive and a QRect's inclusive, hence the - 1.
                size.setRight(p.bodyex.right - 1);
            }
            out.placeList = true;
            // A QRect built from two points includes both, so L = 10 and R = 290 give a width of
            // 280.
            out.list = QRect(QPoint(L, T), QPoint(R - 1, B - 1));
            break;
        }
        case PlayerLayout::Normal:
            blit(0, 0, p.body);
            break;
    }
    return out;
}
