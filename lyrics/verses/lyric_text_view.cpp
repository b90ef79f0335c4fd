/*
 * Shows text in colours its owner picks and, when copying is barred, hands out empty clipboard and
 * drag data.
 */
#include "lyric_text_view.h"

#include <QMimeData>

namespace {

QColor toQColor(COLORREF c) {
    // Red sits in the low byte, so 0x0000FF becomes QColor(255, 0, 0).
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

}  // namespace

CLyricTextView::CLyricTextView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ApplyColors();
}

COLORREF CLyricTextView::SetBkColor(COLORREF color) {
    const COLORREF old = m_crBkColor;
    m_crBkColor = color;
    ApplyColors();
    return old;
}

COLORREF CLyricTextView::SetTextColor(COLORREF color) {
    const COLORREF old = m_crTextColor;
    m_crTextColor = color;
    ApplyColors();
    return old;
}

void CLyricTextView::ApplyColors() {
    QPalette p = palette();
    // All three groups are set, so the colours stay the same when the window loses focus or the
    // view is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, toQColor(m_crBkColor));
        p.setColor(group, QPalette::Text, toQColor(m_crTextColor));
    }
    setPalette(p);
    viewport()->update();
}

QMimeData* CLyricTextView::createMimeDataFromSelection() const {
    // An empty object rather than null: the caller takes ownership of it either way.
    if (!m_bCopyAllowed) return new QMimeData;
    return QPlainTextEdit::createMimeDataFromSelection();
}
