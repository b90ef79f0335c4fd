/*
 * Drives a numeric edit through key clicks, the clipboard and its setters, then checks the number
 * from several sides: the formatted text on display, the plain text of GetWindowText, the sign and
 * the caret. Selections are given as start, end and caret in data positions, which count the
 * digits and the decimal point of the plain number. The fixture pins symbols, places and negative
 * format before each test, so expected strings don't hang on the edit's defaults. Tests that need
 * other settings change them first and build on the number left by each step.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "controls_support.h"
#include "numeric_edit.h"

using namespace ctltest;

namespace {

// Decimal symbol ".", no grouping and 2 places unless a case says otherwise.
class NumericEditTest : public ::testing::Test {
  protected:
    void SetUp() override {
        edit.SetDecimalSymbol(u'.');
        edit.SetGroupSeparator(QStringLiteral(","));
        edit.SetGroupingSize(0);
        edit.SetNegativeSign(u'-');
        edit.SetDecimalPlaces(2);
        edit.SetNegativeFormat(4);
    }
    // Sends one click per character, so the edit sees the same key events as from a user. The keys
    // must be Latin-1, since toLatin1 turns any other character into 0.
    void type(const QString& keys) {
        for (QChar c : keys)
            QTest::keyClick(&edit, c.toLatin1());
    }
    void key(Qt::Key k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(&edit, k, m); }

    // Declared before the edit because members are built in this order and a widget needs a living
    // QApplication.
    QApplication& qt = qtApp();
    CXrNumericEdit edit;
};

// Group separators belong to the displayed text alone: 1234567 shows as 1,234,567 while the plain
// text keeps its 7 characters. Extra decimals are cut, not rounded, so 1.239 gives 1.23, and an
// edit without input still reads 0.00.
TEST_F(NumericEditTest, TypingTable) {
    struct Case {
        const char* name;
        int grouping, places;
        const char* keys;
        const char* shown;
        const char* text;
    } cases[] = {
        {"empty edit", 0, 2, "", "0.00", "0.00"},
        {"8 7 . 5", 0, 2, "87.5", "87.50", "87.50"},
        {"grouped in threes", 3, 0, "1234567", "1,234,567", "1234567"},
        {"grouped with decimals", 3, 2, "12345.67", "12,345.67", "12345.67"},
        {"leading zero typed", 0, 2, "0", "0.00", "0.00"},
        {"letters typed do nothing", 0, 2, "4x2", "42.00", "42.00"},
        {"the fraction is cut to its places", 0, 2, "1.239", "1.23", "1.23"},
    };
    for (const auto& c : cases) {
        // A new edit for each row keeps the digits of one case out of the next.
        CXrNumericEdit e;
        e.SetDecimalSymbol(u'.');
        e.SetGroupSeparator(QStringLiteral(","));
        e.SetGroupingSize(c.grouping);
        e.SetDecimalPlaces(c.places);
        for (const char* k = c.keys; *k; ++k)
            QTest::keyClick(&e, *k);
        EXPECT_EQ(e.text(), c.shown) << c.name;
        EXPECT_EQ(e.GetWindowText(), c.text) << c.name;
        EXPECT_EQ(e.GetWindowTextLength(), QString(c.text).size()) << c.name;
    }
}

// Sign and value are held apart: a zero can be negative, with the red text as its visible mark,
// until a plus takes the sign back.
TEST_F(NumericEditTest, MinusOnZeroShowsNoSignButTurnsTheColour) {
    const QColor normal = edit.palette().color(QPalette::Text);
    type("-");
    EXPECT_EQ(edit.text(), "0.00");
    EXPECT_TRUE(edit.IsNegative());
    EXPECT_EQ(edit.palette().color(QPalette::Text), QColor(255, 0, 0));
    type("+");
    EXPECT_FALSE(edit.IsNegative());
    EXPECT_EQ(edit.palette().color(QPalette::Text), normal);
}

TEST_F(NumericEditTest, NegativeFormats) {
    edit.SetDecimalPlaces(0);
    edit.SetPrefix(QStringLiteral("$"));
    edit.SetSuffix(QStringLiteral("kg"));
    edit.SetWindowText(QStringLiteral("-12"));
    // Indexed by format number. Formats 0 to 3 vary what the brackets enclose, 4 to 7 where the
    // minus stands relative to prefix, number and suffix.
    const char* expected[] = {"$ (12) kg", "($ 12) kg", "($ 12 kg)", "$ (12 kg)",
                              "$ -12 kg",  "-$ 12 kg",  "$ 12- kg",  "$ 12 kg-"};
    // The number is not set again inside the loop, so changing the format has to rebuild the
    // displayed text by itself.
    for (int format = 0; format < 8; ++format) {
        edit.SetNegativeFormat(format);
        EXPECT_EQ(edit.text(), expected[format]) << format;
    }
    // Format 7 is still set from the loop, yet a positive number shows neither sign nor brackets.
    edit.SetWindowText(QStringLiteral("12"));
    EXPECT_EQ(edit.text(), "$ 12 kg");
}

TEST_F(NumericEditTest, FormatZeroShowsBracketsInRed) {
    edit.SetDecimalPlaces(0);
    edit.SetNegativeFormat(0);
    // The minus works after the digits too, as it turns the sign of the whole number. The plain
    // text then leads with "-" whatever the display format.
    type("12-");
    EXPECT_EQ(edit.text(), "(12)");
    EXPECT_EQ(edit.palette().color(QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(edit.GetWindowText(), "-12");
}

TEST_F(NumericEditTest, PastingLettersLeavesTheNumber) {
    type("42");
    const QString before = edit.GetWindowText();
    QApplication::clipboard()->setText(QStringLiteral("abc"));
    // Selects the "4" of 42.00. A refused paste must leave even the selected digit in place, or
    // the comparison with the earlier text would fail.
    edit.SetDataSelection(0, 1, 1);
    edit.Paste();
    EXPECT_EQ(edit.GetWindowText(), before);
    QApplication::clipboard()->setText(QString(5000, QChar('x')) + QStringLiteral("1"));
    edit.Paste();
    EXPECT_EQ(edit.GetWindowText(), before) << "any length is refused cleanly";
    QApplication::clipboard()->setText(QStringLiteral("1.2.3"));
    edit.Paste();
    EXPECT_EQ(edit.GetWindowText(), before) << "two decimal symbols";
    QApplication::clipboard()->setText(QStringLiteral("7"));
    // With the same digit selected, a valid paste replaces it: the 7 takes the place of the 4 and
    // 42.00 becomes 72.00.
    edit.SetDataSelection(0, 1, 1);
    edit.Paste();
    EXPECT_EQ(edit.GetWindowText(), "72.00");
}

TEST_F(NumericEditTest, DeleteOnTheDecimalPointRemovesNothing) {
    type("5.25");
    edit.SetDataSelection(1, 1, 1);  // before the point
    key(Qt::Key_Delete);
    EXPECT_EQ(edit.GetWindowText(), "5.25");
    // Positions 0 to 4 span all of 5.25. The digits go, the point stays and the empty places are
    // filled with zeros.
    edit.SetDataSelection(0, 4, 4);
    key(Qt::Key_Delete);
    EXPECT_EQ(edit.GetWindowText(), "0.00") << "a range loses its digits, never the point";
}

// One number is carried through the steps: 123 becomes 1923 by insertion at 1, then 1973 as
// overwriting replaces the 2 under the caret. Selecting the 97 and typing 5 gives 153, and
// Backspace takes that 5 away again.
TEST_F(NumericEditTest, InsertAndOverwrite) {
    edit.SetDecimalPlaces(0);
    type("123");
    edit.SetDataSelection(1, 1, 1);
    type("9");
    EXPECT_EQ(edit.GetWindowText(), "1923");
    EXPECT_EQ(edit.CaretDataPos(), 2);
    key(Qt::Key_Insert);
    EXPECT_FALSE(edit.IsInsertMode());
    type("7");
    EXPECT_EQ(edit.GetWindowText(), "1973");
    EXPECT_EQ(edit.CaretDataPos(), 3);
    key(Qt::Key_Insert);
    EXPECT_TRUE(edit.IsInsertMode());
    edit.SetDataSelection(1, 3, 3);
    type("5");
    EXPECT_EQ(edit.GetWindowText(), "153") << "the digit replaces the selection";
    key(Qt::Key_Backspace);
    EXPECT_EQ(edit.GetWindowText(), "13");
}

TEST_F(NumericEditTest, CaretKeys) {
    edit.SetDecimalPlaces(0);
    type("123456");  // data positions 0 to 6
    struct Case {
        const char* name;
        // Start, end and caret before the key; the three fields with a 2 are the same after it.
        // The caret sits at one end of the selection and the other end is the anchor for Shift.
        int s, e, caret;
        Qt::Key key;
        bool shift;
        int s2, e2, caret2;
    } cases[] = {
        {"left", 3, 3, 3, Qt::Key_Left, false, 2, 2, 2},
        {"up", 3, 3, 3, Qt::Key_Up, false, 2, 2, 2},
        {"right", 3, 3, 3, Qt::Key_Right, false, 4, 4, 4},
        {"home", 3, 3, 3, Qt::Key_Home, false, 0, 0, 0},
        {"end", 3, 3, 3, Qt::Key_End, false, 6, 6, 6},
        {"left at 0 stays", 0, 0, 0, Qt::Key_Left, false, 0, 0, 0},
        {"left collapses a selection before it", 2, 4, 4, Qt::Key_Left, false, 1, 1, 1},
        {"shift left, caret at s", 2, 4, 2, Qt::Key_Left, true, 1, 4, 1},
        {"shift left, caret at e", 2, 4, 4, Qt::Key_Left, true, 2, 3, 3},
        {"shift right, caret at s", 2, 4, 2, Qt::Key_Right, true, 3, 4, 3},
        {"shift right, caret at e", 2, 4, 4, Qt::Key_Right, true, 2, 5, 5},
        {"shift home, caret at s", 2, 4, 2, Qt::Key_Home, true, 0, 4, 0},
        {"shift home, caret at e", 2, 4, 4, Qt::Key_Home, true, 0, 2, 0},
        {"shift end, caret at s", 2, 4, 2, Qt::Key_End, true, 4, 6, 6},
        {"shift end, caret at e", 2, 4, 4, Qt::Key_End, true, 2, 6, 6},
        {"shift right at the end stays", 6, 6, 6, Qt::Key_Right, true, 6, 6, 6},
    };
    // The rows share one edit, which works because these keys move the caret without touching
    // digits and each row sets its own selection first.
    for (const auto& c : cases) {
        edit.SetDataSelection(c.s, c.e, c.caret);
        key(c.key, c.shift ? Qt::ShiftModifier : Qt::NoModifier);
        int s, e;
        edit.DataSelection(s, e);
        EXPECT_EQ(s, c.s2) << c.name;
        EXPECT_EQ(e, c.e2) << c.name;
        EXPECT_EQ(edit.CaretDataPos(), c.caret2) << c.name;
    }
}

// Places are padded with zeros or cut: 3.75 becomes 3.750, then 3.7 where rounding would give 3.8,
// then 3. The sign outlasts each change.
TEST_F(NumericEditTest, DecimalPlacesKeepTheSignAndTheNumber) {
    edit.SetWindowText(QStringLiteral("-3.75"));
    EXPECT_EQ(edit.text(), "-3.75");
    edit.SetDecimalPlaces(3);
    EXPECT_EQ(edit.GetWindowText(), "-3.750");
    edit.SetDecimalPlaces(1);
    EXPECT_EQ(edit.GetWindowText(), "-3.7");
    EXPECT_TRUE(edit.IsNegative());
    edit.SetDecimalPlaces(0);
    EXPECT_EQ(edit.GetWindowText(), "-3");
}

// Setting text normalizes it: leading zeros are dropped, a missing whole part becomes 0 and the
// places are filled. The length of 6 for -12.50 counts sign and point, and a text without a minus
// clears the earlier sign.
TEST_F(NumericEditTest, TextAnswersAndSettingText) {
    edit.SetWindowText(QStringLiteral("-0012.5"));
    EXPECT_EQ(edit.GetWindowText(), "-12.50");
    EXPECT_EQ(edit.GetWindowTextLength(), 6);
    EXPECT_EQ(edit.text(), "-12.50");
    edit.SetWindowText(QStringLiteral("7"));
    EXPECT_FALSE(edit.IsNegative());
    EXPECT_EQ(edit.GetWindowText(), "7.00");
    edit.SetWindowText(QStringLiteral("1e5"));
    EXPECT_EQ(edit.GetWindowText(), "7.00") << "an invalid text leaves the number";
    edit.SetWindowText(QStringLiteral(".5"));
    EXPECT_EQ(edit.GetWindowText(), "0.50");
    EXPECT_EQ(edit.text(), "0.50");
}

TEST_F(NumericEditTest, CopyAndCutTheSelectedNumber) {
    type("123.45");
    edit.SetDataSelection(1, 5, 5);
    edit.Copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "23.4");
    // Cutting 23.4 out of 123.45 leaves the 1 and the 5 on either side of the point, which
    // survives, so the result is 1.5 padded to 1.50.
    edit.Cut();
    EXPECT_EQ(edit.GetWindowText(), "1.50");
    EXPECT_EQ(edit.CaretDataPos(), 1);
}

}  // namespace
