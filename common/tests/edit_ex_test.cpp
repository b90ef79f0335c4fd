// The shared text edit: placeholder, character filter, Ctrl shortcuts, context menus from the
// bundle and colours, driven offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QTest>
#include <fstream>
#include <sstream>

#include "common/edit_ex.h"
#include "common/resources.h"

#ifndef TALMO_SOURCE_DIR
#error "TALMO_SOURCE_DIR must name the source tree"
#endif

namespace {

// The application is made on the first call and never deleted, so it outlives every test.
// QApplication keeps a reference to argc and uses argv for its whole life, which is why all three
// are static and not locals of the call.
QApplication& app() {
    static int argc = 1;
    static char name[] = "edit_ex_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Counts refused characters instead of sounding them.
class CountingEdit : public CEditEx {
  public:
    // Never reset, so the tests compare running totals. Each fixture brings a new edit, and with
    // it a count that starts at 0.
    int beeps = 0;

  protected:
    void Beep() override { ++beeps; }
};

// Judges one UTF-16 unit at a time and accepts only ASCII '0' to '9'; digits of other scripts are
// refused.
class DigitsOnly : public CEditExFilter {
  public:
    bool Accept(char16_t ch) const override { return ch >= u'0' && ch <= u'9'; }
};

// Sends the event straight to the widget, so its handler has run by the time this returns and no
// shown or active window is needed. The application's focus widget does not change.
void focusIn(QWidget& w) {
    QFocusEvent e(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(&w, &e);
}
void focusOut(QWidget& w) {
    QFocusEvent e(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&w, &e);
}

// Made before any widget of the fixture.
struct AppFirst {
    AppFirst() { app(); }
};

class EditEx : public ::testing::Test {
  protected:
    // The clipboard is shared by the whole process. Without this, text copied by one test would
    // enable "paste" in the next, and the empty-clipboard check of the menu test would depend on
    // test order.
    void SetUp() override { QApplication::clipboard()->setText(QString()); }
    // The installed bundle is global too; taking it out keeps one test's menu from reaching the
    // next.
    void TearDown() override { talmo::resources::install(nullptr); }
    // Must stay declared before `edit`: members are constructed in order of declaration, and Qt
    // aborts when a widget is made before the QApplication.
    AppFirst first;
    CountingEdit edit;
};

}  // namespace

TEST_F(EditEx, PlaceholderComesAndGoesWithTheFocus) {
    struct Case {
        const char* name;
        const char16_t* placeholder;
        const char16_t* before;
        const char16_t* afterFocus;
        const char16_t* typed;  // text set while focused
        const char16_t* afterLeave;
    };
    const Case cases[] = {
        {"placeholder shown", u"Search", u"Search", u"", u"", u"Search"},
        {"user text equal to it", u"Search", u"Search", u"", u"Search", u""},
        {"other text kept", u"Search", u"abc", u"abc", u"abc", u"abc"},
        {"kept text typed", u"Search", u"Search", u"", u"xy", u"xy"},
        {"no placeholder", u"", u"", u"", u"", u""},
    };
    // Each row goes through one focus round on a new edit. In the first, "Search" equals the
    // placeholder, so focus empties the edit, and leaving it empty brings "Search" back. In the
    // third, "abc" differs from the placeholder and survives both steps.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingEdit e;
        e.SetPlaceholder(c.placeholder);
        e.setText(QString::fromUtf16(c.before));
        focusIn(e);
        EXPECT_EQ(e.text(), QString::fromUtf16(c.afterFocus));
        e.setText(QString::fromUtf16(c.typed));
        focusOut(e);
        if (std::string(c.name) == "user text equal to it") {
            // Leaving with the placeholder's own words shows them; the next focus clears them.
            EXPECT_EQ(e.text(), QString("Search"));
            focusIn(e);
            EXPECT_EQ(e.text(), QString());
        } else {
            EXPECT_EQ(e.text(), QString::fromUtf16(c.afterLeave));
        }
    }
}

TEST_F(EditEx, ARefusingFilterBeepsAndInsertsNothing) {
    edit.SetFilter(std::make_unique<DigitsOnly>());
    // The keys are judged one by one: '1' goes in, 'a' is refused with a beep, '2' still goes in.
    // One refusal does not stop the keys after it, hence "12" and one beep.
    QTest::keyClicks(&edit, "1a2");
    EXPECT_EQ(edit.text(), QString("12"));
    EXPECT_EQ(edit.beeps, 1);
    // Editing keys are not characters: the filter leaves them alone.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QString("1"));
    EXPECT_EQ(edit.beeps, 1);
    // Without a filter every character goes in.
    edit.SetFilter(nullptr);
    QTest::keyClicks(&edit, "b");
    EXPECT_EQ(edit.text(), QString("1b"));
    EXPECT_EQ(edit.beeps, 1);
}

// Text committed by an input method (a Hangul or kana composition) meets the filter as typed
// keys do; a composition in progress is not text yet.
TEST_F(EditEx, InputMethodTextMeetsTheFilter) {
    edit.SetFilter(std::make_unique<DigitsOnly>());
    // The rows run in order on one edit, so `text` and `beeps` are totals so far and not results
    // of a single row. A commit is taken or refused whole: "4x" adds neither its '4' nor its 'x'
    // to "42" and costs one beep, taking the count from 1 to 2.
    const struct {
        const char* name;
        QString preedit, commit;
        QString text;
        int beeps;
    } cases[] = {
        {"composing", QString::fromUtf8("\xe3\x85\x8e"), QString(), "", 0},
        {"refused commit", QString(), QString::fromUtf8("\xed\x95\x9c"), "", 1},
        {"accepted commit", QString(), QStringLiteral("42"), "42", 1},
        {"mixed commit", QString(), QStringLiteral("4x"), "42", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QInputMethodEvent event(c.preedit, {});
        // With no commit string the event only updates the composition, which text() does not
        // include, so the first row expects an empty edit and no beep.
        if (!c.commit.isEmpty()) event.setCommitString(c.commit);
        QCoreApplication::sendEvent(&edit, &event);
        EXPECT_EQ(edit.text(), c.text);
        EXPECT_EQ(edit.beeps, c.beeps);
    }
    // Without a filter the committed text goes in.
    edit.SetFilter(nullptr);
    QInputMethodEvent event(QString(), {});
    event.setCommitString(QStringLiteral("b"));
    QCoreApplication::sendEvent(&edit, &event);
    EXPECT_EQ(edit.text(), QString("42b"));
}

// The steps build on each other: each starts from the text, selection and clipboard the one before
// left, so moving one changes what the later ones expect.
TEST_F(EditEx, CtrlShortcuts) {
    QClipboard* clip = QApplication::clipboard();
    edit.setText("hello world");
    edit.setCursorPosition(0);

    QTest::keyClick(&edit, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(edit.selectedText(), QString("hello world"));

    QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clip->text(), QString("hello world"));

    // Selects the first five characters, "hello". Cutting them leaves the blank in front, which is
    // why the text is " world" from here on.
    edit.setSelection(0, 5);
    QTest::keyClick(&edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(clip->text(), QString("hello"));
    EXPECT_EQ(edit.text(), QString(" world"));

    // Position 6 is the end of " world" (one blank and five letters), so the paste appends.
    edit.setCursorPosition(6);
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QString(" worldhello"));

    // Undo takes back the paste alone. The earlier cut stays done, or the text would be "hello
    // world" again.
    QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QString(" world"));

    // Copy switched off: Ctrl+C and Ctrl+X leave the clipboard alone and the text stays.
    clip->setText("kept");
    edit.SetCopyAllowed(0);
    // The selection makes the check mean something: a cut that got through would empty the edit,
    // and a copy would replace "kept".
    edit.selectAll();
    QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(clip->text(), QString("kept"));
    EXPECT_EQ(edit.text(), QString(" world"));
    // The shortcut is taken even so: no letter typed.
    EXPECT_EQ(edit.beeps, 0);
}

TEST_F(EditEx, CtrlZDoesNothingWithoutUndo) {
    edit.setText("fresh");  // setting the text clears the undo history
    ASSERT_FALSE(edit.isUndoAvailable());
    QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QString("fresh"));
}

TEST_F(EditEx, TheShortcutsComeBeforeTheWindowsOwn) {
    // A window shortcut on Ctrl+A must not take the key from the focused edit.
    QWidget window;
    auto* e = new CountingEdit;
    // The window owns the edit from here and deletes it when it goes out of scope; the action has
    // the window as its parent as well.
    e->setParent(&window);
    int fired = 0;
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    QObject::connect(action, &QAction::triggered, [&] { ++fired; });
    window.addAction(action);
    window.show();
    // A window shortcut can only fire in the active window. Without this step `fired` would stay 0
    // whatever the edit did.
    QApplication::setActiveWindow(&window);
    e->setFocus();
    e->setText("abc");
    QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
    // Both checks are needed: a count of 0 would also hold if the key had been lost, and the
    // selection shows that the edit acted on it.
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(e->selectedText(), QString("abc"));
}

namespace {

// Reads the menu text from the source tree, under the language's "#4" directory. A file that can't
// be opened gives an empty string, not an error, so the caller has to check for it.
std::string bundleFile(const char* lang) {
    std::ifstream in(std::string(TALMO_SOURCE_DIR) + "/app/lang/" + lang + "/#4/#" +
                     std::to_string(IDR_EDIT_CONTEXT_MENU));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Installs a new bundle holding this single resource. Its name is "#" followed by the decimal id
// and its type is "#4", the same pair bundleFile() uses in its path.
void installMenu(const std::string& bytes) {
    auto b = std::make_shared<talmo::resources::Bundle>();
    b->raw.push_back(
        {u"#" + QString::number(IDR_EDIT_CONTEXT_MENU).toStdU16String(), u"#4", bytes});
    talmo::resources::install(b);
}

// Flattens a menu to its action names with "-" for a separator, so that order and grouping can be
// compared in one step, whatever the language of the labels.
QStringList names(QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions())
        out << (a->isSeparator() ? QString("-") : a->objectName());
    return out;
}

}  // namespace

TEST_F(EditEx, TheBundlesMenusHaveTheEditCommands) {
    const QStringList expected = {"undo", "-", "cut", "copy", "paste", "delete", "-", "selectall"};
    for (const char* lang : {"eng", "kor"}) {
        SCOPED_TRACE(lang);
        const std::string bytes = bundleFile(lang);
        ASSERT_FALSE(bytes.empty());
        installMenu(bytes);
        edit.SetContextMenuId(IDR_EDIT_CONTEXT_MENU);
        auto menu = edit.BuildContextMenu();
        EXPECT_EQ(names(*menu), expected);
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) {
                EXPECT_FALSE(a->text().isEmpty());
            }
        }
    }
}

TEST_F(EditEx, TheMenuFollowsTheEditsState) {
    installMenu(
        "POPUP\tEdit\nundo\tUndo\ncut\tCut\ncopy\tCopy\npaste\tPaste\ndelete\tDelete\n"
        "selectall\tAll\nbogus\tUnknown\nPOPUP\tSecond\nlater\tNever\n");
    edit.SetContextMenuId(IDR_EDIT_CONTEXT_MENU);
    // Builds a new menu on each call, so each list shows the edit's state at that moment. Neither
    // "bogus", an unknown command, nor "later", from the second sub-menu, turns up in any of them.
    auto enabled = [&] {
        QStringList on;
        auto menu = edit.BuildContextMenu();
        for (QAction* a : menu->actions())
            if (a->isEnabled()) on << a->objectName();
        return on;
    };
    EXPECT_EQ(enabled(), QStringList());  // empty edit, empty clipboard
    edit.setText("abc");
    edit.setSelection(0, 2);
    QApplication::clipboard()->setText("z");
    // The selected "ab" enables cut, copy and delete, and the "z" on the clipboard enables paste.
    // Undo is absent because setText() clears the history.
    EXPECT_EQ(enabled(), QStringList({"cut", "copy", "paste", "delete", "selectall"}));
    edit.SetCopyAllowed(0);
    // Switching copy off takes cut with it, since a cut also puts text on the clipboard. Delete
    // doesn't, so it stays.
    EXPECT_EQ(enabled(), QStringList({"paste", "delete", "selectall"}));
    edit.SetCopyAllowed(1);

    // The actions do what they say.
    auto menu = edit.BuildContextMenu();
    for (QAction* a : menu->actions())
        if (a->objectName() == "delete") a->trigger();
    EXPECT_EQ(edit.text(), QString("c"));
    // Has to be rebuilt: the previous menu was made before the deletion, when there was nothing to
    // undo.
    menu = edit.BuildContextMenu();
    for (QAction* a : menu->actions())
        if (a->objectName() == "undo") a->trigger();
    EXPECT_EQ(edit.text(), QString("abc"));
}

TEST_F(EditEx, WithoutAMenuTheDefaultOneShows) {
    struct Case {
        const char* name;
        UINT id;
        const char* resource;  // null: none installed
    };
    const Case cases[] = {
        {"no id", 0, "POPUP\tEdit\ncopy\tCopy\n"},
        {"missing resource", IDR_EDIT_CONTEXT_MENU, nullptr},
        {"resource without a sub-menu", IDR_EDIT_CONTEXT_MENU, "copy\tCopy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the menu of the previous row; otherwise the "missing resource" row would find the
        // one installed for "no id".
        talmo::resources::install(nullptr);
        if (c.resource) installMenu(c.resource);
        edit.SetContextMenuId(c.id);
        auto menu = edit.BuildContextMenu();
        // These are the names Qt gives the actions of its standard line edit menu. The bundle's
        // are "copy" and "selectall", so the names tell which menu was built.
        EXPECT_TRUE(names(*menu).contains("edit-copy"));
        EXPECT_TRUE(names(*menu).contains("select-all"));
    }
    // Copy switched off greys the default menu's copy and cut too.
    edit.setText("abc");
    edit.selectAll();
    edit.SetCopyAllowed(0);
    edit.SetContextMenuId(0);
    auto menu = edit.BuildContextMenu();
    for (QAction* a : menu->actions()) {
        if (a->objectName() == "edit-copy" || a->objectName() == "edit-cut") {
            EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        }
    }
}

TEST_F(EditEx, ColoursPaintTheEdit) {
    // Without a frame the pixel sampled near the right edge is background and not border.
    edit.setFrame(false);
    edit.resize(120, 24);
    const COLORREF oldBk = edit.GetBkColor();
    EXPECT_EQ(edit.SetBkColor(0x00E6E6E6), oldBk);
    const COLORREF oldText = edit.GetTextColor();
    EXPECT_EQ(edit.SetTextColor(0x003C3C3C), oldText);
    // The three colour bytes differ, so swapping red and blue would fail the pixel check below;
    // the text's equal bytes could not show that.
    EXPECT_EQ(edit.SetBkColor(0x00FF8000), 0x00E6E6E6u);  // previous answered
    edit.setText("WWWW");
    // Large bold strokes leave some pixels fully covered. Smoothed edges blend with the background
    // and would never equal the exact text colour.
    QFont f = edit.font();
    f.setPixelSize(18);
    f.setBold(true);
    edit.setFont(f);
    const QImage img = edit.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Background RGB(0, 128, 255) from 0x00FF8000; text RGB(60, 60, 60).
    EXPECT_EQ(img.pixel(img.width() - 3, img.height() / 2) & 0xFFFFFF, 0x0080FFu);
    bool textSeen = false;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width() / 2; ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == 0x3C3C3Cu) textSeen = true;
    EXPECT_TRUE(textSeen);
}

TEST(EditMenuParse, OnlyTheFirstSubMenu) {
    std::vector<EditMenuItem> items;
    // The comment line is skipped and the CRLF endings are dropped. "-" becomes an item with an
    // empty command, and the second POPUP ends the reading, so two items remain and "paste" is not
    // among them.
    EXPECT_TRUE(ParseFirstSubMenu("# c\r\nPOPUP\tA\r\ncopy\tC&opy\r\n-\r\nPOPUP\tB\r\npaste\tP\r\n",
                                  items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].command, "copy");
    EXPECT_EQ(items[0].text, QString("C&opy"));
    EXPECT_TRUE(items[1].command.empty());
    EXPECT_FALSE(ParseFirstSubMenu("", items));
    // An entry outside any POPUP does not count as a sub-menu, so this is refused just like the
    // empty text.
    EXPECT_FALSE(ParseFirstSubMenu("copy\tCopy\n", items));
}
