// The control's user-interface needs: quiet without a Qt application, Qt Widgets with one on the
// calling thread, and a recording one installed by a test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <string>
#include <thread>
#include <vector>

#include "desk_ui.h"

namespace {

using talmo::desk::deskUi;

struct RecordingUi : talmo::desk::DeskUi {
    std::vector<std::string> calls;
    void showWaitCursor() override { calls.push_back("wait"); }
    void restoreCursor() override { calls.push_back("restore"); }
};

TEST(DeskUi, QuietWithoutQtRecordedWhenInstalledQtOnItsThread) {
    EXPECT_FALSE(deskUi().headingHeight(nullptr).has_value());
    auto recording = std::make_shared<RecordingUi>();
    talmo::desk::installDeskUi(recording);
    deskUi().showWaitCursor();
    deskUi().restoreCursor();
    EXPECT_EQ(recording->calls, (std::vector<std::string>{"wait", "restore"}));
    talmo::desk::installDeskUi(nullptr);

    int argc = 1;
    char name[] = "desk_ui_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    deskUi().showWaitCursor();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    deskUi().restoreCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    QFont font("Sans", 17);
    const QFontMetrics metrics(font);
    EXPECT_EQ(deskUi().headingHeight(&font), metrics.height() + metrics.leading());
    // Another thread gets the quiet answers.
    bool quiet = false;
    std::thread([&] { quiet = !deskUi().headingHeight(&font).has_value(); }).join();
    EXPECT_TRUE(quiet);
}

}  // namespace
