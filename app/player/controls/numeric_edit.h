// A numeric edit: the number is kept as a list of characters (digits, empty places, the decimal
// point) and shown with the locale's decimal symbol, digit grouping, decimal places, a prefix, a
// suffix and a negative format. Every key, mouse, clipboard and text request is handled here.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <vector>

// One character of the number or of its display.
struct CXrNumericData {
    enum Kind : int {
        DecimalPoint = 0,
        GroupSeparator = 1,
        EmptyPlace = 2,
        Digit = 3,
        Prefix = 4,
        Suffix = 5,
        Space = 6,
        Sign = 7,
    };
    int kind = Digit;
    char16_t ch = u'0';
    bool IsData() const { return kind == DecimalPoint || kind == EmptyPlace || kind == Digit; }
};

class CXrNumericEdit : public QLineEdit {
  public:
    explicit CXrNumericEdit(QWidget* parent = nullptr);

    // 0: no grouping.
    void SetGroupingSize(int n);
    void SetDecimalSymbol(char16_t symbol);
    void SetGroupSeparator(const QString& separator);
    // Keeps the sign and the digits that still fit.
    void SetDecimalPlaces(int n);
    // 0 to 7 (see the layouts in the source).
    void SetNegativeFormat(int format);
    void SetNegativeSign(char16_t sign);
    void SetPrefix(const QString& prefix);
    void SetSuffix(const QString& suffix);
    // 21: one zero before the decimal symbol; 20: none.
    void SetLeadingZero(int mode);
    void SetNegativeColour(const QColor& colour) { m_negativeColour = colour; }

    // The number's text: "-" when negative, empty places as "0", a leading "0" before a bare
    // decimal symbol.
    QString GetWindowText() const;
    int GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }
    // Parses `text` (a leading "-" makes the number negative); an invalid text leaves the number.
    void SetWindowText(const QString& text);

    bool IsNegative() const { return m_bNegative; }
    bool IsInsertMode() const { return m_bInsert; }
    int GetDecimalPlaces() const { return m_nDecimalPlaces; }
    // The caret and the selection in data positions.
    int CaretDataPos() const;
    void DataSelection(int& start, int& end) const;
    // Selects data positions [start, end) with the caret at `caretAt`.
    void SetDataSelection(int start, int end, int caretAt);
    int DataLength() const { return static_cast<int>(m_data.size()); }

    void Copy();
    void Cut();
    void Paste();
    void Clear();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

  private:
    using Chars = std::vector<CXrNumericData>;
    void emptyNumber();
    // The number's characters as text (empty places as `empty`, the point as the symbol).
    QString dataText(int from, int to, char16_t empty) const;
    // Parses into the number; false (nothing changed) for an invalid text.
    bool parse(const QString& text, bool takeSign);
    void buildDisplay();
    void show(int caretData);
    int dataToDisplay(int data) const;
    int displayToData(int display) const;
    void typeDigit(char16_t digit);
    void deleteRange(int start, int end);
    void caretKey(int key, bool shift);
    void updateColour();

    int m_nUpdating = 0;
    int m_nAnchor = -1;
    Chars m_display, m_data;
    QString m_strPrefix, m_strSuffix, m_strGroupSeparator;
    bool m_bAutoTab = false, m_bInsert = true, m_bNegative = false;
    int m_nSpaces = 1, m_nMaxIntDigits = -1;
    int m_nGroupingSize = 3, m_nDecimalPlaces = 0;
    QColor m_negativeColour = QColor(255, 0, 0), m_textColour;
    char16_t m_chNegativeSign = u'-', m_chDecimalSymbol = u'.';
    int m_nLeadingZero = 21, m_nBracket = 10, m_nNegativeFormat = 4, m_nFillMode = 33;
};
