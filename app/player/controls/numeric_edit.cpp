/*
 * Edits a number held in m_data and writes the visible text from it. Most edits take the list out
 * as text with dataText, change that text and hand it to parse, which checks all of it before
 * replacing the list. Whenever the list, the sign or a setting changes, buildDisplay has to run
 * before show, since show writes whatever m_display holds. Carets and selections are kept as data
 * positions, counted over digits, empty places and the decimal point; dataToDisplay and
 * displayToData convert them.
 */
#include "numeric_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLocale>

namespace {

CXrNumericData Ch(int kind, char16_t ch) {
    return CXrNumericData{kind, ch};
}

char16_t First(const QString& text, char16_t fallback) {
    return text.isEmpty() ? fallback : text.at(0).unicode();
}

}  // namespace

CXrNumericEdit::CXrNumericEdit(QWidget* parent) : QLineEdit(parent) {
    // The user's locale: decimal symbol, group separator and negative sign; grouping in threes,
    // no decimal places, a zero before the decimal symbol, the sign in front of the number.
    const QLocale locale = QLocale::system();
    m_chDecimalSymbol = First(locale.decimalPoint(), u'.');
    m_strGroupSeparator =
        locale.groupSeparator().isEmpty() ? QStringLiteral("'") : locale.groupSeparator();
    m_chNegativeSign = First(locale.negativeSign(), u'-');
    m_textColour = palette().color(QPalette::Text);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Dropped text would bypass the number model.
    setAcceptDrops(false);
    emptyNumber();
    buildDisplay();
    show(0);
}

// ---- Settings

void CXrNumericEdit::SetGroupingSize(int n) {
    m_nGroupingSize = n < 0 ? 0 : n;
    buildDisplay();
    show(0);
}

// Rebuilding the display is enough: the character stored with the list's decimal point is not read
// back, as dataText, deleteRange and buildDisplay put in the current symbol.
void CXrNumericEdit::SetDecimalSymbol(char16_t symbol) {
    m_chDecimalSymbol = symbol;
    buildDisplay();
    show(0);
}

void CXrNumericEdit::SetGroupSeparator(const QString& separator) {
    m_strGroupSeparator = separator;
    buildDisplay();
    show(0);
}

// The old characters are taken out before the count changes, then parsed under the new one, which
// cuts extra decimals without rounding and pads missing ones: 12.34 becomes 12.3 with one place
// and 12.340 with three.
void CXrNumericEdit::SetDecimalPlaces(int n) {
    const QString old = dataText(0, DataLength(), u'#');
    m_nDecimalPlaces = n < 0 ? 0 : n;
    emptyNumber();
    if (!parse(old, false)) {
        buildDisplay();
        show(0);
    }
}

void CXrNumericEdit::SetNegativeFormat(int format) {
    m_nNegativeFormat = format < 0 || format > 7 ? 0 : format;
    buildDisplay();
    show(0);
}

void CXrNumericEdit::SetNegativeSign(char16_t sign) {
    m_chNegativeSign = sign;
    buildDisplay();
    show(0);
}

void CXrNumericEdit::SetPrefix(const QString& prefix) {
    m_strPrefix = prefix;
    buildDisplay();
    show(0);
}

void CXrNumericEdit::SetSuffix(const QString& suffix) {
    m_strSuffix = suffix;
    buildDisplay();
    show(0);
}

// The mode shapes the list itself, so the number is parsed again: 0.5 is held as #.5 under 21 and
// as .5 under 20. Any other mode counts as 21.
void CXrNumericEdit::SetLeadingZero(int mode) {
    m_nLeadingZero = mode == 20 ? 20 : 21;
    const QString old = dataText(0, DataLength(), u'#');
    emptyNumber();
    if (!parse(old, false)) {
        buildDisplay();
        show(0);
    }
}

// ---- The number

void CXrNumericEdit::emptyNumber() {
    // With two decimals, mode 21 gives #.## (shown as 0.00) and mode 20 gives .##. Mode 20 without
    // decimals would give nothing, so the last line keeps one place in the list. The sign is not
    // touched.
    m_data.clear();
    if (m_nLeadingZero == 21) m_data.push_back(Ch(CXrNumericData::EmptyPlace, u'#'));
    if (m_nDecimalPlaces > 0) {
        m_data.push_back(Ch(CXrNumericData::DecimalPoint, m_chDecimalSymbol));
        for (int i = 0; i < m_nDecimalPlaces; ++i)
            m_data.push_back(Ch(CXrNumericData::EmptyPlace, u'#'));
    }
    if (m_data.empty()) m_data.push_back(Ch(CXrNumericData::EmptyPlace, u'#'));
}

// The range [from, to) is cut to the list's ends. Callers pass '#' for text that goes back through
// parse, which keeps empty places apart from typed zeros, and '0' for text that leaves the
// control.
QString CXrNumericEdit::dataText(int from, int to, char16_t empty) const {
    QString text;
    for (int i = std::max(0, from); i < std::min(to, DataLength()); ++i) {
        const CXrNumericData& c = m_data[i];
        text += c.kind == CXrNumericData::EmptyPlace     ? QChar(empty)
                : c.kind == CXrNumericData::DecimalPoint ? QChar(m_chDecimalSymbol)
                                                         : QChar(c.ch);
    }
    return text;
}

// Works on local copies until the end, so a refused text leaves number, sign and display alone.
// Without takeSign the current sign stays; with it the text decides, by an ASCII '-' whatever sign
// is displayed. Success puts the caret at 0, so editing callers call show again.
bool CXrNumericEdit::parse(const QString& input, bool takeSign) {
    QString text = input;
    bool negative = m_bNegative;
    if (takeSign) {
        negative = text.startsWith(QLatin1Char('-'));
        if (negative) text.remove(0, 1);
    }
    // Only digits, empty places and one decimal symbol; anything else refuses the whole text.
    int symbols = 0;
    for (QChar c : text) {
        if (c.unicode() == m_chDecimalSymbol)
            ++symbols;
        else if (!(c >= u'0' && c <= u'9') && c != u'#')
            return false;
    }
    if (symbols > 1) return false;
    // Leading zeros go, and an empty place stands in for the one shown: 007 becomes 7, while 0.5
    // becomes .5 and then #.5 in mode 21.
    int start = 0;
    while (start < text.size() && text.at(start) == u'0')
        ++start;
    text = text.mid(start);
    const int point = text.indexOf(QChar(m_chDecimalSymbol));
    const QString integer = point < 0 ? text : text.left(point);
    const QString fraction = point < 0 ? QString() : text.mid(point + 1);

    Chars data;
    auto place = [](QChar c) {
        return c == u'#' ? Ch(CXrNumericData::EmptyPlace, u'#')
                         : Ch(CXrNumericData::Digit, c.unicode());
    };
    for (QChar c : integer) {
        if (m_nMaxIntDigits >= 0 && static_cast<int>(data.size()) >= m_nMaxIntDigits) break;
        data.push_back(place(c));
    }
    if (m_nFillMode == 34 && m_nMaxIntDigits > 0) {
        while (static_cast<int>(data.size()) < m_nMaxIntDigits)
            data.insert(data.begin(), Ch(CXrNumericData::EmptyPlace, u'#'));
    } else if (m_nLeadingZero == 21 && data.empty()) {
        data.push_back(Ch(CXrNumericData::EmptyPlace, u'#'));
    }
    if (m_nDecimalPlaces > 0) {
        data.push_back(Ch(CXrNumericData::DecimalPoint, m_chDecimalSymbol));
        // Decimals past the limit are cut; missing ones become empty places, so a fraction of 5
        // with three places ends as 5##.
        int taken = 0;
        for (QChar c : fraction) {
            if (taken++ >= m_nDecimalPlaces) break;
            data.push_back(place(c));
        }
        for (; taken < m_nDecimalPlaces; ++taken)
            data.push_back(Ch(CXrNumericData::EmptyPlace, u'#'));
    }
    if (m_nFillMode == 33) {
        // Leading empty places before other integer characters go.
        while (
            data.size() > 1 && data[0].kind == CXrNumericData::EmptyPlace &&
            (data[1].kind == CXrNumericData::EmptyPlace || data[1].kind == CXrNumericData::Digit))
            data.erase(data.begin());
        if (m_nLeadingZero == 20 && data.size() > 1 && data[0].kind == CXrNumericData::EmptyPlace &&
            data[1].kind == CXrNumericData::DecimalPoint)
            data.erase(data.begin());
    }
    if (!data.empty() && data[0].kind == CXrNumericData::Digit && data[0].ch == u'0')
        data[0] = Ch(CXrNumericData::EmptyPlace, u'#');
    m_data = std::move(data);
    m_bNegative = negative;
    if (m_data.empty()) emptyNumber();
    buildDisplay();
    show(0);
    return true;
}

// Each display character carries its kind, by which IsData later tells the number from its
// decoration when positions are converted. The widget's text does not change until show.
void CXrNumericEdit::buildDisplay() {
    // The sign is hidden while all digits are zero, but m_bNegative stays set: after '-' on 0.00
    // the sign appears with the first non-zero digit.
    bool nonZero = false;
    for (const auto& c : m_data)
        if (c.kind == CXrNumericData::Digit && c.ch != u'0') nonZero = true;
    const bool negative = m_bNegative && nonZero;

    Chars digits;
    int integerCount = 0;
    for (const auto& c : m_data) {
        if (c.kind == CXrNumericData::DecimalPoint) break;
        ++integerCount;
    }
    for (int i = 0; i < DataLength(); ++i) {
        const CXrNumericData& c = m_data[i];
        if (c.kind == CXrNumericData::DecimalPoint)
            digits.push_back(Ch(CXrNumericData::DecimalPoint, m_chDecimalSymbol));
        else
            digits.push_back(Ch(c.kind, c.kind == CXrNumericData::EmptyPlace ? u'0' : c.ch));
        // A separator after this integer character when a whole group follows it.
        const int left = integerCount - 1 - i;
        // left is the number of integer characters still to come. For 1234567 in threes it is 6
        // after the 1 and 3 after the 4, which gives 1,234,567.
        if (i < integerCount && m_nGroupingSize > 0 && left > 0 && left % m_nGroupingSize == 0)
            for (QChar s : m_strGroupSeparator)
                digits.push_back(Ch(CXrNumericData::GroupSeparator, s.unicode()));
    }
    Chars prefix, suffix;
    if (!m_strPrefix.isEmpty()) {
        for (QChar c : m_strPrefix)
            prefix.push_back(Ch(CXrNumericData::Prefix, c.unicode()));
        for (int i = 0; i < m_nSpaces; ++i)
            prefix.push_back(Ch(CXrNumericData::Space, u' '));
    }
    if (!m_strSuffix.isEmpty()) {
        for (int i = 0; i < m_nSpaces; ++i)
            suffix.push_back(Ch(CXrNumericData::Space, u' '));
        for (QChar c : m_strSuffix)
            suffix.push_back(Ch(CXrNumericData::Suffix, c.unicode()));
    }
    m_display.clear();
    auto add = [this](const Chars& part) {
        m_display.insert(m_display.end(), part.begin(), part.end());
    };
    if (!negative) {
        add(prefix);
        add(digits);
        add(suffix);
        return;
    }
    char16_t open = m_chNegativeSign, close = m_chNegativeSign;
    if (m_nNegativeFormat <= 3) {
        open = m_nBracket == 11 ? u'{' : m_nBracket == 12 ? u'[' : u'(';
        close = m_nBracket == 11 ? u'}' : m_nBracket == 12 ? u']' : u')';
    }
    const Chars S{Ch(CXrNumericData::Sign, open)}, E{Ch(CXrNumericData::Sign, close)};
    // Brackets serve formats 0 to 3, the negative sign 4 to 7. For -5 with prefix $, suffix kg and
    // one space, 0 to 7 give: $ (5) kg; ($ 5) kg; ($ 5 kg); $ (5 kg); $ -5 kg; -$ 5 kg; $ 5- kg; $
    // 5 kg-.
    switch (m_nNegativeFormat) {
        case 0:
            add(prefix), add(S), add(digits), add(E), add(suffix);
            break;
        case 1:
            add(S), add(prefix), add(digits), add(E), add(suffix);
            break;
        case 2:
            add(S), add(prefix), add(digits), add(suffix), add(E);
            break;
        case 3:
            add(prefix), add(S), add(digits), add(suffix), add(E);
            break;
        case 4:
            add(prefix), add(S), add(digits), add(suffix);
            break;
        case 5:
            add(S), add(prefix), add(digits), add(suffix);
            break;
        case 6:
            add(prefix), add(digits), add(S), add(suffix);
            break;
        default:
            add(prefix), add(digits), add(suffix), add(S);
            break;
    }
}

void CXrNumericEdit::updateColour() {
    QPalette p = palette();
    p.setColor(QPalette::Text, m_bNegative ? m_negativeColour : m_textColour);
    setPalette(p);
}

// setText drops the selection, so a new one must be set after show, not before. The caret position
// is clamped, because callers such as typeDigit may pass one beyond a list that parse has just
// shortened.
void CXrNumericEdit::show(int caretData) {
    QString text;
    for (const auto& c : m_display)
        text += QChar(c.ch);
    ++m_nUpdating;
    QLineEdit::setText(text);
    --m_nUpdating;
    updateColour();
    const int end = DataLength();
    if (caretData < 0) caretData = 0;
    if (m_bAutoTab && caretData >= end && parentWidget()) {
        focusNextChild();
        return;
    }
    setCursorPosition(dataToDisplay(std::min(caretData, end)));
}

// The end position has no character of its own and lands right behind the last data character,
// before a suffix. In "$ 1,234" data position 1 gives 4, in front of the 2, and the end position 4
// gives 7.
int CXrNumericEdit::dataToDisplay(int data) const {
    int seen = 0, lastAfter = 0;
    for (int i = 0; i < static_cast<int>(m_display.size()); ++i) {
        if (!m_display[i].IsData()) continue;
        if (seen == data) return i;
        ++seen;
        lastAfter = i + 1;
    }
    return lastAfter;
}

// Counts data characters to the left, so both sides of a separator are one position: in "$ 1,234"
// display positions 3 and 4 both give 1, and any position inside the prefix gives 0.
int CXrNumericEdit::displayToData(int display) const {
    int n = 0;
    for (int i = 0; i < std::min(display, static_cast<int>(m_display.size())); ++i)
        if (m_display[i].IsData()) ++n;
    return n;
}

int CXrNumericEdit::CaretDataPos() const {
    return displayToData(cursorPosition());
}

void CXrNumericEdit::DataSelection(int& start, int& end) const {
    if (!hasSelectedText()) {
        start = end = CaretDataPos();
        return;
    }
    start = displayToData(selectionStart());
    end = displayToData(selectionStart() + static_cast<int>(selectedText().size()));
}

void CXrNumericEdit::SetDataSelection(int start, int end, int caretAt) {
    const int last = DataLength();
    start = std::clamp(start, 0, last);
    end = std::clamp(end, 0, last);
    if (start > end) std::swap(start, end);
    const int a = dataToDisplay(start), b = dataToDisplay(end);
    // Qt puts the caret at start plus length, so the negative length selects the same text with
    // the caret at its left end. caretKey reads that side to decide which end Shift moves.
    if (caretAt == start)
        setSelection(b, a - b);
    else
        setSelection(a, b - a);
}

// Read from the list, so grouping, prefix, suffix and brackets are left out: ($ 1,234.50) gives
// -1234.50. The minus follows m_bNegative, even for a zero displayed without a sign.
QString CXrNumericEdit::GetWindowText() const {
    QString text = dataText(0, DataLength(), u'0');
    if (text.startsWith(QChar(m_chDecimalSymbol))) text.prepend(QLatin1Char('0'));
    if (m_bNegative) text.prepend(QLatin1Char('-'));
    return text;
}

void CXrNumericEdit::SetWindowText(const QString& text) {
    if (text == QLineEdit::text()) return;
    parse(text, true);
}

// ---- Editing

void CXrNumericEdit::typeDigit(char16_t digit) {
    int s, e;
    DataSelection(s, e);
    if (s != e) {
        // The digit goes before the selection, which then goes.
        const QString text = dataText(0, s, u'#') + QChar(digit) + dataText(s, DataLength(), u'#');
        if (!parse(text, false)) return;
        // The inserted digit has moved the selection by one. With 23 selected in 1234, typing 9
        // makes 19234; deleting positions 2 to 4 leaves 194 with the caret at 2.
        deleteRange(s + 1, e + 1);
        show(s + 1);
        return;
    }
    const int c = s;
    const bool onPlace = c < DataLength() && m_data[c].kind == CXrNumericData::EmptyPlace;
    const bool onDigit = c < DataLength() && m_data[c].kind == CXrNumericData::Digit;
    // An empty place is filled even in insert mode, so 5 typed at the start of 0.00 gives 5.00,
    // not 50.00. The list keeps its length, so no parse is needed.
    if (onPlace || (!m_bInsert && onDigit)) {
        m_data[c] = Ch(CXrNumericData::Digit, digit);
        buildDisplay();
        show(c + 1);
        return;
    }
    // A digit inserted into a full fraction pushes the last one out: 9 typed behind the point of
    // 1.23 gives 1.92. In overwrite mode, at the point or the end, no digit is stored and the
    // caret just moves on.
    if (m_bInsert) {
        const QString text = dataText(0, c, u'#') + QChar(digit) + dataText(c, DataLength(), u'#');
        const QString old = dataText(0, DataLength(), u'#');
        if (!parse(text, false)) parse(old, false);
    }
    show(c + 1);
}

// The decimal point survives any deletion, so integer and fraction do not run together: with two
// decimal places, deleting positions 1 to 4 of 12.34 leaves 1.4, which parse pads to 1.40.
void CXrNumericEdit::deleteRange(int start, int end) {
    Chars kept;
    for (int i = 0; i < DataLength(); ++i)
        if (i < start || i >= end || m_data[i].kind == CXrNumericData::DecimalPoint)
            kept.push_back(m_data[i]);
    QString text;
    for (const auto& c : kept)
        text += c.kind == CXrNumericData::EmptyPlace     ? QChar(u'#')
                : c.kind == CXrNumericData::DecimalPoint ? QChar(m_chDecimalSymbol)
                                                         : QChar(c.ch);
    const QString old = dataText(0, DataLength(), u'#');
    if (!parse(text, false)) parse(old, false);
    show(start);
}

void CXrNumericEdit::caretKey(int key, bool shift) {
    int s, e;
    DataSelection(s, e);
    const int end = DataLength();
    // With Shift, the end of the selection that has the caret moves and the other one is the
    // anchor.
    const bool atStart = hasSelectedText() && cursorPosition() == selectionStart();
    if (!shift) {
        int to = s;
        switch (key) {
            case Qt::Key_Left:
            case Qt::Key_Up:
                to = s - 1;
                break;
            case Qt::Key_Right:
            case Qt::Key_Down:
                to = s + 1;
                break;
            case Qt::Key_Home:
                to = 0;
                break;
            default:
                to = end;
                break;
        }
        show(std::clamp(to, 0, end));
        return;
    }
    int a = s, b = e, caret;
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            if (atStart || s == e)
                a = s - 1, caret = a;
            else
                b = e - 1, caret = b;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            if (atStart)
                a = s + 1, caret = a;
            else
                b = e + 1, caret = b;
            break;
        // Home and End may jump across the anchor: with 1 to 3 selected, Home selects 0 to 1 when
        // the caret was at 3, and 0 to 3 when it was at 1.
        case Qt::Key_Home:
            if (atStart)
                a = 0, b = e;
            else
                a = 0, b = s;
            caret = 0;
            break;
        default:  // End
            if (atStart)
                a = e, b = end;
            else
                a = s, b = end;
            caret = end;
            break;
    }
    a = std::clamp(a, 0, end);
    b = std::clamp(b, 0, end);
    caret = std::clamp(caret, 0, end);
    SetDataSelection(std::min(a, b), std::max(a, b), caret);
}

void CXrNumericEdit::keyPressEvent(QKeyEvent* event) {
    // Only a read-only control passes keys on to QLineEdit; in an editable one the base class
    // would type into the text without the list knowing.
    if (isReadOnly()) return QLineEdit::keyPressEvent(event);
    if (event->matches(QKeySequence::Copy)) return Copy();
    if (event->matches(QKeySequence::Cut)) return Cut();
    if (event->matches(QKeySequence::Paste)) return Paste();
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
        case Qt::Key_End:
        case Qt::Key_Home:
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
            caretKey(event->key(), shift);
            return;
        case Qt::Key_Insert:
            m_bInsert = !m_bInsert;
            return;
        case Qt::Key_Delete: {
            int s, e;
            DataSelection(s, e);
            deleteRange(s, s == e ? s + 1 : e);
            return;
        }
        case Qt::Key_Backspace: {
            int s, e;
            DataSelection(s, e);
            if (s != e) {
                deleteRange(s, e);
            } else if (s > 0) {
                deleteRange(s - 1, s);
                show(s - 1);
            }
            return;
        }
        default:
            break;
    }
    const QString text = event->text();
    if (text.size() != 1) return;
    const char16_t c = text.at(0).unicode();
    int s, e;
    DataSelection(s, e);
    // The sign is no data character, so these keys work from any caret position. A second '-'
    // makes the number positive again.
    if (c == u'+') {
        m_bNegative = false;
        buildDisplay();
        show(s);
    } else if (c == u'-') {
        m_bNegative = !m_bNegative;
        buildDisplay();
        show(s);
    } else if (c == m_chDecimalSymbol || c == u'.') {
        // The setting for decimal places fixes the point, so it cannot be typed: the key moves the
        // caret behind the existing one, and does nothing when there are no decimals.
        for (int i = 0; i < DataLength(); ++i)
            if (m_data[i].kind == CXrNumericData::DecimalPoint) return show(i + 1);
    } else if (c >= u'0' && c <= u'9') {
        typeDigit(c);
    }
}

// ---- Mouse, focus and menus

void CXrNumericEdit::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // The base class has set the caret by display character; this moves it to a data position, so
    // a click into the prefix ends in front of the first digit.
    m_nAnchor = displayToData(cursorPositionAt(event->position().toPoint()));
    show(m_nAnchor);
}

void CXrNumericEdit::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && m_nAnchor >= 0 &&
        rect().contains(event->position().toPoint())) {
        const int at = displayToData(cursorPositionAt(event->position().toPoint()));
        SetDataSelection(std::min(m_nAnchor, at), std::max(m_nAnchor, at), at);
    }
}

void CXrNumericEdit::mouseReleaseEvent(QMouseEvent* event) {
    QLineEdit::mouseReleaseEvent(event);
    m_nAnchor = -1;
}

void CXrNumericEdit::mouseDoubleClickEvent(QMouseEvent*) {
    SetDataSelection(0, DataLength(), DataLength());
}

void CXrNumericEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    int s, e;
    DataSelection(s, e);
    // Qt selects the whole text when focus arrives by Tab, and the first digit typed would then
    // replace the number. A partial selection is left as it is.
    if (s == 0 && hasSelectedText() && selectionStart() + selectedText().size() >= text().size())
        show(0);
}

void CXrNumericEdit::contextMenuEvent(QContextMenuEvent* event) {
    event->ignore();
}

// Text from an input method would enter the line edit without passing through parse.
void CXrNumericEdit::inputMethodEvent(QInputMethodEvent* event) {
    event->ignore();
}

// ---- Clipboard

void CXrNumericEdit::Copy() {
    int s, e;
    DataSelection(s, e);
    if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(dataText(s, e, u'0'));
}

void CXrNumericEdit::Cut() {
    int s, e;
    DataSelection(s, e);
    Copy();
    deleteRange(s, e);
    show(s);
}

void CXrNumericEdit::Paste() {
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) return;
    const QString pasted = clipboard->text();
    if (pasted.isNull()) return;
    int s, e;
    DataSelection(s, e);
    const QString left = dataText(0, s, u'#'), right = dataText(e, DataLength(), u'#');
    // The old text carries its sign because parse takes the sign from the text here, and restoring
    // without it would turn the number positive.
    const QString old =
        (m_bNegative ? QStringLiteral("-") : QString()) + dataText(0, DataLength(), u'#');
    // Parsed, never evaluated; an invalid result brings the old number back.
    const QString text =
        (m_bNegative && (!left.isEmpty() || !right.isEmpty()) ? QStringLiteral("-") : QString()) +
        left + pasted + right;
    // While part of a negative number remains, its minus leads the text and a pasted '-' is
    // refused; when all of it is replaced, the pasted text brings its own sign. Pasting 1.5 in
    // front of 2.30 makes two points and is refused too.
    if (!parse(text, true)) parse(old, true);
    show(s);
}

void CXrNumericEdit::Clear() {
    int s, e;
    DataSelection(s, e);
    deleteRange(s, e);
    show(s);
}
