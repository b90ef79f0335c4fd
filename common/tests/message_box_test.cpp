// The shared message box: buttons and icon by style, the caption, plain text, and the answer of
// the button pressed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <vector>

#include "common/message_box.h"

#ifdef TALMO_WITH_XCB
#include "window_manager_close.h"
#endif

namespace {

// The binary's other tests may have made the application already.
void app() {
    static int argc = 1;
    static char name[] = "message_box_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

struct Seen {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool onTop = false;
};

// Shows the box and presses `press` as soon as it is up; what the box showed comes back in `seen`.
int showAndPress(std::u16string_view text, std::u16string_view caption, UINT style,
                 QMessageBox::StandardButton press, Seen& seen) {
    app();
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer.stop();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.format = box->textFormat();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        box->button(press)->click();
    });
    timer.start();
    return talmo::ShowMessageBox(text, caption, style);
}

TEST(MessageBox, ButtonsIconsAndAnswersByStyle) {
    struct Case {
        UINT style;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        QMessageBox::StandardButton press;
        int answer;
    };
    const Case cases[] = {
        {0x00, QMessageBox::Ok, QMessageBox::NoIcon, QMessageBox::Ok, 1},
        {0x01 | 0x30, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Warning,
         QMessageBox::Cancel, 2},
        {0x03 | 0x20, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
         QMessageBox::Question, QMessageBox::Cancel, 2},
        {0x04 | 0x40, QMessageBox::Yes | QMessageBox::No, QMessageBox::Information,
         QMessageBox::Yes, 6},
        {0x04 | 0x10, QMessageBox::Yes | QMessageBox::No, QMessageBox::Critical, QMessageBox::No,
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        Seen seen;
        EXPECT_EQ(showAndPress(u"Text", u"Caption - 1.0", c.style, c.press, seen), c.answer);
        EXPECT_EQ(seen.buttons, c.buttons);
        EXPECT_EQ(seen.icon, c.icon);
        EXPECT_EQ(seen.title, QString("Caption - 1.0"));
        EXPECT_FALSE(seen.onTop);
    }
}

TEST(MessageBox, TextsAreShownAsPlainTextAndForegroundStaysOnTop) {
    Seen seen;
    // A tag or service text that looks like markup is shown as it is.
    EXPECT_EQ(showAndPress(u"<b>Title</b> & co", u"", 0x10000, QMessageBox::Ok, seen), 1);
    EXPECT_EQ(seen.text, QString("<b>Title</b> & co"));
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_TRUE(seen.onTop);
}

// A box asked for while another is being read (a device's question during the no-sound box at
// start) waits until that one is answered and then shows whole: never two boxes at once.
TEST(MessageBox, ABoxAskedForWhileAnotherIsReadShowsOnceThatOneIsAnswered) {
    app();
    bool secondAsked = false;
    int secondAnswer = 0;
    std::vector<QString> read;  // the texts the user read, in order
    int mostShown = 0;
    QTimer user;  // reads and answers the box in front, once the second box has been asked for
    user.setInterval(10);
    QObject::connect(&user, &QTimer::timeout, [&] {
        int shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++shown;
        mostShown = std::max(mostShown, shown);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || !secondAsked) return;
        read.push_back(box->text());
        box->button(box->standardButtons().testFlag(QMessageBox::Yes) ? QMessageBox::Yes
                                                                      : QMessageBox::Ok)
            ->click();
    });
    user.start();
    QTimer::singleShot(0, [&] {
        secondAsked = true;
        secondAnswer = talmo::ShowMessageBox(u"Second", u"", 0x04 | 0x20);
    });
    EXPECT_EQ(talmo::ShowMessageBox(u"First", u"", 0x40), 1);
    EXPECT_EQ(secondAnswer, 6);
    EXPECT_EQ(read, (std::vector<QString>{"First", "Second"}));
    EXPECT_EQ(mostShown, 1);
}

// Work started from a box's own loop (a progress, a listing) may disable the window the box was
// opened over, and a disabled window disables its child windows: the box stays answerable all
// the same, by a click, Return (its first button) and Escape. So does a box opened over a window
// disabled already.
TEST(MessageBox, ABoxStaysAnswerableWhenItsWindowIsDisabledUnderIt) {
    app();
    enum class Press { button, enter, escape };
    struct Case {
        const char* what;
        UINT style;
        bool disabledBefore;
        Press press;
        QMessageBox::StandardButton button;
        int answer;
    };
    const Case cases[] = {
        {"OK, clicked", 0x30, false, Press::button, QMessageBox::Ok, 1},
        {"OK, Return", 0x30, false, Press::enter, QMessageBox::Ok, 1},
        {"OK, Escape", 0x30, false, Press::escape, QMessageBox::Ok, 1},
        {"Yes/No, No clicked", 0x04 | 0x20, false, Press::button, QMessageBox::No, 7},
        {"Yes/No, Return", 0x04 | 0x20, false, Press::enter, QMessageBox::Yes, 6},
        {"Yes/No, Escape", 0x04 | 0x20, false, Press::escape, QMessageBox::No, 7},
        {"OK over a disabled window, Return", 0x30, true, Press::enter, QMessageBox::Ok, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_EQ(QApplication::activeWindow(), &window);
        window.setEnabled(!c.disabledBefore);
        bool seen = false, owned = false, enabled = false, answered = false;
        QTimer user;
        user.setInterval(10);
        QObject::connect(&user, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            user.stop();
            seen = true;
            owned = box->parentWidget() == &window;
            window.setEnabled(false);  // what started under the box
            enabled = box->isEnabled();
            switch (c.press) {
                case Press::button:
                    QTest::mouseClick(box->button(c.button), Qt::LeftButton);
                    break;
                case Press::enter:
                    QTest::keyClick(box, Qt::Key_Return);
                    break;
                case Press::escape:
                    QTest::keyClick(box, Qt::Key_Escape);
                    break;
            }
            answered = !box->isVisible();
            if (!answered) box->done(0);  // reported, not waited for
        });
        user.start();
        const int answer = talmo::ShowMessageBox(u"Text", u"", c.style);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(owned) << "the box belongs to the active window";
        EXPECT_TRUE(enabled);
        EXPECT_TRUE(answered);
        if (answered) EXPECT_EQ(answer, c.answer);
        EXPECT_FALSE(window.isEnabled()) << "the window stays as the work left it";
    }
}

#ifdef TALMO_WITH_XCB
// A window that only counts the closes it is given, as the program's windows pass theirs on.
class CountedWindow : public QWidget {
  public:
    int closes = 0;

  protected:
    void closeEvent(QCloseEvent* event) override {
        ++closes;
        event->ignore();
    }
};

// The user closes the program's window from the window manager while a box waits over it (the
// question after a player was read): the system drops a close to a window a box blocks, and the
// program ran on after the box. The close takes the box away with the answer its Escape gives,
// and the window gets the close.
TEST(MessageBox, TheWindowManagersCloseOfAWindowUnderTheBoxTakesTheBoxAndReachesTheWindow) {
    app();
    if (!xclose::OnXDisplay())
        return xclose::RunOnXDisplay(
            "MessageBox.TheWindowManagersCloseOfAWindowUnderTheBoxTakesTheBoxAndReachesTheWindow");
    struct Case {
        const char* what;
        UINT style;
        int answer;
    } const cases[] = {
        {"Yes/No", 0x04 | 0x20, 7},
        {"Yes/No/Cancel", 0x03 | 0x20, 2},
        {"OK/Cancel", 0x01 | 0x30, 2},
        {"OK", 0x40, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountedWindow window;
        window.resize(200, 100);
        window.show();
        xclose::WindowManager manager;
        bool boxLeftUp = false;
        manager.onMark = [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            // The close was dropped: the box is ended here, and the failure told below.
            boxLeftUp = true;
            box->done(0);
        };
        QTimer user;
        user.setInterval(10);
        QObject::connect(&user, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            user.stop();
            manager.Close(window);
        });
        user.start();
        const int answer = talmo::ShowMessageBox(u"Synchronise?", u"", c.style);
        if (!manager.markSeen) {
            QEventLoop untilMark;
            manager.onMark = [&] { untilMark.quit(); };
            untilMark.exec();
        }
        EXPECT_FALSE(boxLeftUp) << "the box stayed up over the closed window";
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(window.closes, 1);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}
#endif

}  // namespace
