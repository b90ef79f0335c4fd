// The real credits dialog opened by the program's frame: F1 of the frame's accelerator table
// reaches it through the factory; size, caption and page judged while it runs modally. And the
// library window's commands that the frame carries out, on the started frame's fakes.
#include <QApplication>
#include <QKeyEvent>
#include <QTextBrowser>
#include <QTimer>

#include "control_wrappers.h"
#include "credit_dlg.h"
#include "frame_fixture.h"
#include "media_library_wnd.h"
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

class LibraryFrameCommands : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        ASSERT_TRUE(start());
        library = std::make_unique<CMediaLibraryWnd>(*app_);
    }
    void TearDown() override {
        library.reset();
        Frame::TearDown();
    }
    // The fakes' calls made by the library's command.
    Log run(UINT id) {
        log_.clear();
        library->HandleMessage(WM_COMMAND, id, 0);
        return log_;
    }
    static bool has(const Log& log, const std::string& entry) {
        return std::find(log.begin(), log.end(), entry) != log.end();
    }
    std::unique_ptr<CMediaLibraryWnd> library;
};

TEST_F(LibraryFrameCommands, TheFramesCommandsReachTheFrame) {
    Log log = run(32799);
    EXPECT_TRUE(has(log, "factory.CreateCreditDialog owned")) << ::testing::PrintToString(log);
    EXPECT_TRUE(has(log, "credits.DoModal"));
    for (auto [id, page] : {std::pair{32795u, 0}, std::pair{32823u, 1}}) {
        log = run(id);
        ASSERT_FALSE(log.empty()) << id;
        EXPECT_EQ(log.front().rfind("factory.CreatePreferenceSheet ", 0), 0u) << log.front();
        EXPECT_NE(log.front().find(" " + std::to_string(page) + " "), std::string::npos)
            << log.front();
        EXPECT_TRUE(has(log, "sheet.DoModal"));
    }
    const int stayTop = app_->m_option.m_bStayTop;
    run(32794);
    EXPECT_EQ(app_->m_option.m_bStayTop, stayTop ? 0 : 1);
    EXPECT_TRUE(has(run(32792), "link.GetFirmwareVersion"));
    // Synchronising without a player: the frame asks the link and refuses.
    script_.connected = 0;
    for (UINT id : {32819u, 32844u, 32882u})
        EXPECT_TRUE(has(run(id), "link.IsAnyConnected")) << id;
}

}  // namespace
