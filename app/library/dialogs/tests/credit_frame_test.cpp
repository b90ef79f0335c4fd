// The real credits dialog opened by the program's frame: F1 of the frame's accelerator table
// reaches it through the factory; size, caption and page judged while it runs modally.
#include <QApplication>
#include <QKeyEvent>
#include <QTextBrowser>
#include <QTimer>

#include "control_wrappers.h"
#include "credit_dlg.h"
#include "frame_fixture.h"
#include "win/window.h"

using namespace frametest;

namespace {

// The test's factory makes the library's credits dialog.
class CreditFactory : public FakeFactory {
  public:
    CreditFactory(Log& log, Script& s) : FakeFactory(log, s) {}
    std::unique_ptr<ICreditDialog> CreateCreditDialog(HWND owner) override {
        made.push_back(owner ? "credits owned" : "credits unowned");
        return std::make_unique<CCreditDlg>(owner);
    }
    Log made;
};

class RealCredits : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        InstallShellFactory(&creditFactory_);
        ASSERT_TRUE(start());
    }
    CreditFactory creditFactory_{log_, script_};
};

TEST_F(RealCredits, F1OpensTheDialogAtItsSizeWithTheVersion) {
    bool seen = false;
    QSize pageSize, dialogSize;
    QString caption, text;
    QTimer::singleShot(100, [&] {
        auto* dialog = dynamic_cast<CCreditDlg*>(QApplication::activeModalWidget());
        if (!dialog) return;
        QApplication::processEvents();
        seen = true;
        pageSize = dialog->Browser()->size();
        dialogSize = dialog->size();
        caption = dialog->windowTitle();
        text = dialog->Browser()->view()->toPlainText();
        dialog->reject();
    });
    // A safety net: a dialog that never showed must not hold the test.
    QTimer::singleShot(5000, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    QWidget window;  // a window of the program with the focus
    QKeyEvent event(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
    for (int i = 0; i < 5 && !seen; ++i)
        talmo::thread::pumpPendingMessages();

    ASSERT_TRUE(seen);
    EXPECT_EQ(creditFactory_.made, (Log{"credits owned"}));
    EXPECT_EQ(pageSize, QSize(CCreditDlg::kPageWidth, CCreditDlg::kPageHeight));
    EXPECT_EQ(dialogSize, QSize(CCreditDlg::kPageWidth + 3 * CCreditDlg::kFrame,
                                CCreditDlg::kPageHeight + 3 * CCreditDlg::kFrame));
    const std::u16string version = GetAppVersionString();
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(caption.endsWith(QStringLiteral(" - ") + QString::fromStdU16String(version)))
        << caption.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Talmo Hub team"))) << text.toStdString();
}

}  // namespace
