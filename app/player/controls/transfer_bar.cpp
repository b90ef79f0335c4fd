/*
 * Draws the strip from skin pieces and turns clicks on its button into calls on the owner. The
 * zones are computed when the skin loads, on a refresh and on a resize, and painting and hit tests
 * then read them. Painting also decides whether the current view shows the button, and the mouse
 * handlers go by that stored flag. Changing the view or the node clears the flag and requests no
 * repaint, so the button stays dead until the next paint.
 */
#include "transfer_bar.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>

#include "app_state.h"
#include "common/mem_dc.h"
#include "common/resources.h"
#include "common/time_size_format.h"
#include "skin_draw.h"
#include "utils.h"

using skindraw::Height;
using skindraw::Width;

// With W = 600, w = 20 and g = 8 the button starts at 570, the free text at 470 and the gauge runs
// from 120 to 465, five pixels short of that text. The gauge width is not clamped: it turns
// negative once W is below w + 235, and drawCapacity has to check for that.
void LayoutTransferZones(int W, int H, int w, int h, int g, QRect zones[TB_ZONES]) {
    zones[TB_ZONE_BUTTON] = QRect(W - w - 10, (H - h) / 2, w, h);
    zones[TB_ZONE_USED] = QRect(5, 0, 110, H);
    zones[TB_ZONE_FREE] = QRect(W - w - 110, 0, 110, H);
    zones[TB_ZONE_GAUGE] = QRect(120, (H - g) / 2, W - w - 115 - 120, g);
}

CTransferBar::CTransferBar(CAppState& app, ITransferBarOwner& owner, QWidget* parent)
    : QWidget(parent), m_app(app), m_owner(owner) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, moves arrive only while a button is held and no zone would become hot.
    setMouseTracking(true);
}

int CTransferBar::LoadSkin(const std::u16string& name) {
    return LoadSkinFolder(GetSkinUnpackFolder() + u"\\" + name);
}

int CTransferBar::LoadSkinFolder(const std::u16string& folder) {
    // A COLORREF keeps red in its lowest byte, while qRgb takes red first: 0x00204060 becomes red
    // 0x60, green 0x40, blue 0x20.
    const COLORREF mask = m_app.m_skinMediaLibrary.ML_BODY.trans_color;
    m_app.m_imgTransferBar.Clear();
    m_app.m_imgTransferBar.LoadCount(folder + u"\\btn_ml_start_stop.bmp", 6,
                                     qRgb(mask & 0xFF, (mask >> 8) & 0xFF, (mask >> 16) & 0xFF));
    // Has to follow the load, since the button zone takes its size from the images.
    layoutZones();
    update();
    return 1;
}

void CTransferBar::layoutZones() {
    const CSkinImageList& images = m_app.m_imgTransferBar;
    const int g = Height(m_app.m_skinMediaLibrary.ML_SKIN_RECT.msPNT);
    if (images.IsEmpty()) {
        // No button: the texts and the gauge keep their places as for a button of no size.
        LayoutTransferZones(width(), height(), 0, 0, g, m_zones);
        m_zones[TB_ZONE_BUTTON] = QRect();
        return;
    }
    LayoutTransferZones(width(), height(), images.GetImageWidth(), images.GetImageHeight(), g,
                        m_zones);
}

void CTransferBar::Refresh() {
    layoutZones();
    update();
}

void CTransferBar::UpdateCapacity() {
    // The figures are read anew before the repaint, because drawCapacity only shows what the
    // application state already holds.
    m_app.UpdateDeviceSpace();
    update();
}

void CTransferBar::SetViewType(int view) {
    m_nView = view;
    m_bButtonsShown = false;
}

void CTransferBar::SetNodeID(int id) {
    m_nNodeID = id;
    m_bButtonsShown = false;
}

void CTransferBar::Redraw() {
    update();
}

void CTransferBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutZones();
}

void CTransferBar::paintEvent(QPaintEvent* event) {
    const auto& r = m_app.m_skinMediaLibrary.ML_SKIN_RECT;
    const QImage& pic = m_app.m_bmpMediaLibrary;
    QPainter screen(this);
    // Declared after screen, so it is destroyed first, while the painter it was given still
    // exists.
    CMemDC buffer(screen, event->rect());
    QPainter& p = buffer.painter();
    const int W = width();
    const int tile = Width(r.msTTT);
    // A piece of zero width would make the loop endless. Only whole tiles are drawn: with W = 620
    // and tile = 50 the last starts at 550, and the pixels from 600 on are left to the right end
    // piece.
    if (tile > 0)
        for (int x = 0; x <= W - tile; x += tile)
            skindraw::DrawPiece(p, pic, r.msTTT, x, 0);
    skindraw::DrawPiece(p, pic, r.msTTL, 0, 0);
    skindraw::DrawPiece(p, pic, r.msTTR, W - Width(r.msTTR), 0);

    if (m_nView == 10) {
        m_bButtonsShown = m_app.m_option.m_nSyncMode == 1 && m_owner.HasPendingTransfers() == 1;
        if (m_bButtonsShown) drawButton(p);
        drawCapacity(p);
    } else if (m_nView == 7) {
        drawCapacity(p);
    } else if (m_nView == 11) {
    } else if (m_nView == 12) {
        const int drive = m_owner.GetRipDrive();
        // The test against -1 matters because m_nNodeID also starts at -1; without it, no rip and
        // no node would count as a match.
        m_bButtonsShown = drive != -1 && drive == m_nNodeID;
        if (m_bButtonsShown) drawButton(p);
        // Runs after the flag is set, as SummaryArea reads it to keep the text away from the
        // button.
        drawSummary(p);
    } else if (m_nView >= 1 && m_nView <= 12) {
        drawSummary(p);
    }
}

QStringList SummaryLines(const QString& text, const QFontMetrics& metrics, int width, int height) {
    if (metrics.horizontalAdvance(text) <= width) return {text};
    // Both limits guard small values: no division by zero, and at least one line even in a space
    // lower than the font. A height of 30 with a spacing of 14 gives 2.
    const int most = std::max(1, height / std::max(1, metrics.lineSpacing()));
    QStringList lines;
    QString line;
    for (const QString& word : text.split(QLatin1Char(' '))) {
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        // The first word of a line is taken even when it is too wide, so no empty line arises; the
        // eliding at the end shortens it.
        if (line.isEmpty() || metrics.horizontalAdvance(longer) <= width) {
            line = longer;
            continue;
        }
        lines << line;
        line = word;
    }
    lines << line;
    // What the last line that shows cannot hold goes on it, cut with an ellipsis.
    while (lines.size() > most) {
        // Folds surplus lines from the end backwards: of four lines with room for two, the fourth
        // joins the third, then both join the second.
        const QString last = lines.takeLast();
        lines.last() += QLatin1Char(' ') + last;
    }
    for (QString& l : lines)
        l = metrics.elidedText(l, Qt::ElideRight, width);
    return lines;
}

QRect CTransferBar::SummaryArea() const {
    const QRect button = m_zones[TB_ZONE_BUTTON];
    // The same margin is taken on both sides to keep the text centred. In a strip 600 wide with
    // the button at 570 it is 30, which leaves 540 for the text.
    const int side = m_bButtonsShown && !button.isEmpty() ? width() - button.left() : 4;
    return rect().adjusted(side, 0, -side, 0);
}

void CTransferBar::drawSummary(QPainter& p) {
    p.setFont(m_app.m_fonts[6]);
    p.setPen(skindraw::Colour(m_app.m_skinElements.TRANSFER_ELEMENT.text_color));
    const QString text = QString::fromStdU16String(m_app.GetInfoText());
    // A long summary (a disc whose look-up went unanswered says so in it) wraps rather than
    // running past the strip's end.
    const QRect area = SummaryArea();
    const QFontMetrics metrics = p.fontMetrics();
    const QStringList lines = SummaryLines(text, metrics, area.width(), area.height());
    const int step = metrics.lineSpacing();
    // Centres the block of lines as a whole: two lines of 14 in a height of 30 start one pixel
    // down.
    int y = area.top() + (area.height() - step * static_cast<int>(lines.size())) / 2;
    for (const QString& line : lines) {
        p.drawText(QRect(area.left(), y, area.width(), step), Qt::AlignCenter | Qt::TextSingleLine,
                   line);
        y += step;
    }
}

void CTransferBar::drawCapacity(QPainter& p) {
    p.setFont(m_app.m_fonts[6]);
    p.setPen(skindraw::Colour(m_app.m_skinElements.TRANSFER_ELEMENT.text_color));
    // The bundle's formats take one text; only their %s is filled, never any other directive.
    auto format = [](unsigned id, DWORD kb) {
        const QString size = QString::fromStdU16String(FormatSizeKB(kb));
        QString text = QString::fromStdU16String(talmo::resources::loadString(id));
        const int at = text.indexOf(QStringLiteral("%s"));
        // A text without the placeholder is shown as it is, without the size.
        return at < 0 ? text : text.replace(at, 2, size);
    };
    const QRect used = m_zones[TB_ZONE_USED], free = m_zones[TB_ZONE_FREE];
    // Right-aligned here and left-aligned below, so both texts stand next to the gauge between
    // them.
    p.drawText(used, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(format(443, m_app.m_lDeviceUsedSpace), Qt::ElideRight,
                                          used.width()));
    p.drawText(free, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(format(442, m_app.m_lDeviceFreeSpace), Qt::ElideRight,
                                          free.width()));

    const auto& r = m_app.m_skinMediaLibrary.ML_SKIN_RECT;
    const QImage& pic = m_app.m_bmpMediaLibrary;
    const QRect gauge = m_zones[TB_ZONE_GAUGE];
    const int x0 = gauge.x(), x1 = gauge.x() + gauge.width(), y = gauge.y();
    if (x1 <= x0) return;
    const int empty = Width(r.msPNT);
    if (empty > 0)
        for (int x = x0; x <= x1 - empty; x += empty)
            skindraw::DrawPiece(p, pic, r.msPNT, x, y);
    skindraw::DrawPiece(p, pic, r.msPNL, x0, y);
    skindraw::DrawPiece(p, pic, r.msPNR, x1 - Width(r.msPNR), y);
    const DWORD total = m_app.m_lDeviceTotalSpace;
    // Dividing as double keeps the product from overflowing 32 bits. With 250 of 1000 used and a
    // gauge 345 wide the result is 86; a total of zero gives 0 rather than a division by zero.
    const int filled =
        total == 0 ? 0 : static_cast<int>(double(m_app.m_lDeviceUsedSpace) / total * (x1 - x0));
    if (filled <= 0) return;  // nothing used (or no player): the empty gauge only
    // The filled tiles reach the used length exactly, the last one cut there.
    skindraw::TilePieceH(p, pic, r.msPFT, x0, x0 + std::min(filled, x1 - x0), y, true);
    skindraw::DrawPiece(p, pic, r.msPFL, x0, y);
    skindraw::DrawPiece(p, pic, r.msPFR, x1 - Width(r.msPFR), y);
}

void CTransferBar::drawButton(QPainter& p) {
    const QRect zone = m_zones[TB_ZONE_BUTTON];
    const CSkinImageList& images = m_app.m_imgTransferBar;
    if (zone.isEmpty() || images.IsEmpty()) return;
    // Outside view 10 the button can only stop something, so it takes the stop images 3 and 4. In
    // view 10 they are used while a transfer runs, and images 0 and 1 otherwise.
    const bool stopImages = m_nView != 10 || m_owner.IsTransferRunning() == 1;
    const int normal = stopImages ? 3 : 0, hot = stopImages ? 4 : 1;
    images.Draw(p, normal, zone.topLeft());
    if (m_nPressed == TB_ZONE_BUTTON)
        images.Draw(p, normal, zone.topLeft());
    else if (m_nHot == TB_ZONE_BUTTON)
        images.Draw(p, hot, zone.topLeft());
}

int CTransferBar::zoneAt(const QPoint& p) const {
    // The lowest number wins where zones overlap. The free text reaches 10 pixels into a button of
    // normal size, and those pixels count as the button.
    for (int z = 0; z < TB_ZONES; ++z)
        if (!m_zones[z].isEmpty() && m_zones[z].contains(p)) return z;
    return -1;
}

void CTransferBar::invalidateZone(int zone) {
    // The range test lets callers pass -1 for no zone, or TB_PRESS_OUTSIDE, without checking
    // first.
    if (zone >= 0 && zone < TB_ZONES) update(m_zones[zone]);
}

void CTransferBar::mouseMoveEvent(QMouseEvent* event) {
    // The hot zone is frozen while a press is in progress.
    if (m_nPressed == -1) {
        const int zone = zoneAt(event->position().toPoint());
        if (zone >= 0) {
            m_nPrevHot = m_nHot;
            m_nHot = zone;
            invalidateZone(m_nPrevHot);
            invalidateZone(m_nHot);
            m_app.SetAppCursor(zone == TB_ZONE_BUTTON && buttonLive() ? 4 : 0);
        } else {
            invalidateZone(m_nHot);
            invalidateZone(m_nPrevHot);
            m_nHot = m_nPrevHot = -1;
            m_app.SetAppCursor(0);
        }
    }
    QWidget::mouseMoveEvent(event);
}

void CTransferBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_nPressed == -1) {
        // The grab brings the release here even when the pointer has left the strip, so m_nPressed
        // does not stay set.
        if (isVisible()) grabMouse();
        if (buttonLive() && m_zones[TB_ZONE_BUTTON].contains(event->position().toPoint())) {
            m_nPressed = TB_ZONE_BUTTON;
            invalidateZone(TB_ZONE_BUTTON);
            return;
        }
        // Marks the press as taken: until the release no zone becomes hot, and the release
        // triggers nothing.
        m_nPressed = TB_PRESS_OUTSIDE;
    }
    QWidget::mousePressEvent(event);
}

void CTransferBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_app.SetAppCursor(0);
        releaseMouse();
        if (m_nPressed != -1) {
            const int ended = m_nPressed;
            // Cleared before the owner is called, so the strip is already at rest if that call
            // leads back to it.
            m_nPressed = -1;
            invalidateZone(TB_ZONE_BUTTON);
            if (ended == TB_ZONE_BUTTON) {
                // The state is asked again, as a rip may have ended or the sync mode changed since
                // the button was pressed.
                if (m_nView == 10 && m_app.m_option.m_nSyncMode == 1)
                    m_owner.ToggleTransfer();
                else if (m_nView == 12 && m_owner.GetRipDrive() != -1)
                    m_owner.StopRipping();
            }
        }
    }
    QWidget::mouseReleaseEvent(event);
}

void CTransferBar::enterEvent(QEnterEvent* event) {
    m_app.SetAppCursor(0);
    QWidget::enterEvent(event);
}
