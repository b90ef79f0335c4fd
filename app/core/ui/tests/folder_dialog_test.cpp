// The folder choosers: their answers through an injected dialog, and Qt's own dialog offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <filesystem>
#include <string>

#include "folder_dialog.h"
#include "support.h"
#include "ui_support.h"

using shelltest::TempDir;
using shelltest::win;

namespace {

// A dialog that records what it was asked and answers as told.
class FakePicker {
  public:
    // The handler captures this object's address, so the picker must stay in place for as long as
    // it is registered.
    FakePicker() {
        SetFolderPicker([this](const FolderPickRequest& r) {
            ++shown;
            title = r.title;
            initial = r.initialFolder;
            return answer;
        });
    }
    // Unregisters the handler before the object it points to is gone.
    ~FakePicker() { SetFolderPicker({}); }

    std::optional<QString> answer;
    int shown = 0;
    QString title, initial;
};

class FolderChoosers : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        std::filesystem::create_directories(dir.path("Music/Rock"));
    }
    TempDir dir;
};

TEST_F(FolderChoosers, AnswersOfTheFolderDialog) {
    FakePicker picker;
    CFolderDialog dlg;
    picker.answer = std::nullopt;  // cancelled
    EXPECT_EQ(dlg.DoModal(), 0);
    EXPECT_TRUE(dlg.m_strChosenFolder.empty());

    picker.answer = QString::fromStdString(dir.path("Music/Rock"));
    // The picker answers with a Linux path; DoModal returns 1 and stores the folder in its Windows
    // form.
    EXPECT_EQ(dlg.DoModal(), 1);
    EXPECT_EQ(dlg.m_strChosenFolder, win(dir.path("Music/Rock")));

    // A folder that cannot travel in the Windows form has no path for the callers.
    std::filesystem::create_directories(dir.path("a:b"));
    picker.answer = QString::fromStdString(dir.path("a:b"));
    // A fresh dialog, so that the empty folder checked below cannot be confused with the one
    // chosen earlier.
    CFolderDialog other;
    EXPECT_EQ(other.DoModal(), 0);
    EXPECT_TRUE(other.m_strChosenFolder.empty());
}

// Browse answers 0 when cancelled, 1 when there is no buffer or no path that can be put in it, and
// 2 when the path was written.
TEST_F(FolderChoosers, AnswersOfTheFolderBrowser) {
    FakePicker picker;
    CFolderBrowser browser;
    char16_t buffer[260] = u"untouched";
    EXPECT_EQ(browser.Browse(nullptr, nullptr), 1);  // no buffer: at once
    EXPECT_EQ(picker.shown, 0);

    picker.answer = std::nullopt;
    EXPECT_EQ(browser.Browse(nullptr, buffer), 0);
    EXPECT_EQ(std::u16string(buffer), u"untouched");

    picker.answer = QString::fromStdString(dir.path("Music/Rock"));
    EXPECT_EQ(browser.Browse(nullptr, buffer), 2);
    EXPECT_EQ(std::u16string(buffer), win(dir.path("Music/Rock")));
    EXPECT_EQ(std::u16string(browser.m_szDisplayName), u"Rock");

    // No Windows form, or one that does not fit the caller's 260 characters: 1, buffer as it was.
    std::filesystem::create_directories(dir.path("a:b"));
    std::string deep = dir.path("");
    // Each round adds 41 characters until the path has at least 300, too many for the
    // 260-character buffer, while each name stays short enough for the file system.
    while (deep.size() < 300)
        deep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(deep);
    for (const std::string& folder : {dir.path("a:b"), deep}) {
        // Ten characters are the nine letters and the terminator. The refill is needed because the
        // buffer still holds the path of the successful call above.
        std::copy_n(u"untouched", 10, buffer);
        picker.answer = QString::fromStdString(folder);
        EXPECT_EQ(browser.Browse(nullptr, buffer), 1);
        EXPECT_EQ(std::u16string(buffer), u"untouched");
    }
}

TEST_F(FolderChoosers, TitlesAndInitialFolders) {
    FakePicker picker;
    // Cancelling ends each call at once; what counts here is the request the picker recorded.
    picker.answer = std::nullopt;
    CFolderDialog dlg;
    dlg.DoModal();
    EXPECT_EQ(picker.title, QStringLiteral("Select Directory."));
    dlg.m_strDialogTitle = u"Add songs from a folder";
    dlg.m_strInitialFolder = win(dir.path("Music"));
    dlg.DoModal();
    EXPECT_EQ(picker.title, QStringLiteral("Add songs from a folder"));
    EXPECT_EQ(picker.initial, QString::fromStdString(dir.path("Music")));
    // A folder that does not exist: the dialog still opens, at its own default.
    dlg.m_strInitialFolder = win(dir.path("Music")) + u"\\Gone";
    const int before = picker.shown;
    dlg.DoModal();
    EXPECT_EQ(picker.shown, before + 1);
    EXPECT_TRUE(picker.initial.isEmpty());

    CFolderBrowser browser;
    char16_t buffer[260];
    browser.SetTitle(u"Ripping folder");
    browser.SetTitle(nullptr);  // changes nothing
    browser.SetInitialFolder(win(dir.path("Music/Rock")));
    browser.Browse(nullptr, buffer);
    EXPECT_EQ(picker.title, QStringLiteral("Ripping folder"));
    EXPECT_EQ(picker.initial, QString::fromStdString(dir.path("Music/Rock")));
    // 259 characters and the terminator make 260; the rest of the 300 is cut off.
    browser.SetTitle(std::u16string(300, u'x').c_str());
    EXPECT_EQ(std::u16string(browser.m_szTitle).size(), 259u);

    // The first argument holds the bits to set, the second those to clear: 0x41 with 0x2 added is
    // 0x43, and without 0x1 it is 0x42.
    browser.ModifyFlags(0x41, 0);
    browser.ModifyFlags(0x2, 0x1);
    EXPECT_EQ(browser.m_nFlags, 0x42u);
}

// Qt's own dialog, offscreen: found once it is shown, then accepted or rejected.
class QtDialog : public FolderChoosers {
  protected:
    // Runs `act` on the folder dialog once it shows (at most 20 s), from the event loop.
    void whenShown(std::function<void(QFileDialog*)> act) {
        // DoModal and Browse block in the dialog's own event loop, so this must be called before
        // them. The timer outlives this function and has no parent, so both endings of the handler
        // delete it.
        auto* timer = new QTimer;
        auto started = std::chrono::steady_clock::now();
        QObject::connect(timer, &QTimer::timeout, [timer, act, started, this] {
            if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                // Stopped before `act` runs, so that events handled while the dialog closes cannot
                // start the handler again.
                timer->stop();
                timer->deleteLater();
                // Read here because the dialog may be gone once `act` has closed it.
                seenTitle = d->windowTitle();
                act(d);
            } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
                timer->stop();
                timer->deleteLater();
            }
        });
        timer->start(20);
    }
    QString seenTitle;
};

TEST_F(QtDialog, AcceptingAFolderReturnsItsWindowsForm) {
    const std::string folder = dir.path("Music/Rock");
    whenShown([folder](QFileDialog* d) {
        d->setDirectory(QString::fromStdString(folder));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(d, "accept");
    });
    CFolderDialog dlg;
    // The starting folder differs from the accepted one, so the result below must come from the
    // dialog's choice.
    dlg.m_strInitialFolder = win(dir.path("Music"));
    ASSERT_EQ(dlg.DoModal(), 1);
    EXPECT_EQ(dlg.m_strChosenFolder, win(folder));
    EXPECT_EQ(seenTitle, QStringLiteral("Select Directory."));
}

TEST_F(QtDialog, AMissingInitialFolderStillOpens) {
    bool shown = false;
    whenShown([&shown](QFileDialog* d) {
        shown = true;
        d->reject();
    });
    CFolderBrowser browser;
    browser.SetInitialFolder(win(dir.path("Gone")));
    char16_t buffer[260];
    EXPECT_EQ(browser.Browse(nullptr, buffer), 0);
    // The 0 above would also fit a dialog that never opened; this shows that the user's rejection
    // caused it.
    EXPECT_TRUE(shown);
}

}  // namespace
