// The status dialogs of the busy phases: the host's life, and the crawl and simple dialogs fed
// with the device link's own 2,120-byte records.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstring>

#include "busy_progress_ctrl.h"
#include "common/skin_progress_ctrl.h"
#include "crawl_progress_dialog.h"
#include "device_link_ui_host.h"
#include "link_fixture.h"
#include "qt_message_pump.h"
#include "status_thread.h"
#include "ui_support.h"

using namespace devicelinktest;
using shelltest::u;

namespace {

class CountingHost : public CDeviceLinkUiHost {
  public:
    int disables = 0, enables = 0;
    std::vector<std::u16string> statusTexts;
    void SetStatusText(const std::u16string& t) override { statusTexts.push_back(t); }
    void EnableMainWindows(int flags, BOOL enable) override {
        EXPECT_EQ(flags, 3);
        ++(enable ? enables : disables);
    }
};

class StatusDialogs : public LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        pump = std::make_unique<talmo::thread::QtMessagePump>();
        LinkFixture::SetUp();
        client.SetHost(&uiHost);
        strings = std::make_unique<shelltest::Strings>(
            std::vector<std::pair<unsigned, std::u16string>>{{400, u"phase 0"},
                                                             {402, u"phase 2"},
                                                             {403, u"phase 3"},
                                                             {405, u"phase 5"},
                                                             {411, u"Removing"},
                                                             {416, u"playlists"},
                                                             {417, u"database"},
                                                             {436, u"queueing"},
                                                             {724, u"adding"},
                                                             {787, u"recording"},
                                                             {456, u"removed %d%%"}});
    }
    void TearDown() override {
        client.HideBusyStatus();
        LinkFixture::TearDown();
        pump.reset();
    }
    static DEVICE_PROGRESS_DATA record(std::uint32_t kind, std::uint32_t phase,
                                       const std::u16string& text, std::uint32_t value) {
        DEVICE_PROGRESS_DATA r;
        std::memset(&r, 0, sizeof r);
        r.m_nKind = kind;
        r.m_nPhase = phase;
        std::copy(text.begin(), text.end(), r.m_szText1);
        r.m_nValue = value;
        return r;
    }
    std::unique_ptr<talmo::thread::QtMessagePump> pump;
    std::unique_ptr<shelltest::Strings> strings;
    CountingHost uiHost;
};

TEST_F(StatusDialogs, CrawlRecordsOfEveryKind) {
    ASSERT_EQ(client.ShowBusyStatus(1, 0), 0);
    ASSERT_NE(client.m_hStatusDlg, nullptr);
    // The dialog behind the client's window.
    CCrawlProgressDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = dynamic_cast<CCrawlProgressDialog*>(w);
            d && d->GetSafeHwnd() == client.m_hStatusDlg)
            dialog = d;
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->Busy()->IsRunning());
    const struct {
        std::uint32_t kind, phase;
        std::u16string text;
        std::uint32_t value;
        QString text1, text2;
        bool progressShown;
        int position;
        std::u16string status;
    } cases[] = {
        // Each operation says what it does: songs the local crawl stores and files the library
        // adds are added to the library, not read from the player.
        {1, 3, u"C:\\Music\\A\\one.mp3", 10, "adding", "one.mp3", true, 10, u"adding"},
        // A report without a name shows none of another operation's files.
        {4, 5, u"", 20, "phase 5", "", true, 20, u"phase 5"},
        {2, 0, u"C:\\x\\two.mp3", 30, "adding", "two.mp3", true, 30, u"adding"},
        {6, 0, u"", 0, "playlists", "", false, 0, u"playlists"},
        {0, 3, u"C:\\ignored.mp3", 70, "playlists", "", false, 0, u"phase 3"},
        {11, 0, u"C:\\q\\three.mp3", 40, "queueing", "three.mp3", true, 40, u"queueing"},
        {7, 0, u"", 0, "database", "", false, 0, u"database"},
        {3, 0, u"", 90, "database", "", false, 0, u"phase 0"},
        {5, 0, u"", 90, "database", "", false, 0, u"phase 0"},
        {10, 0, u"", 90, "database", "", false, 0, u"phase 0"},
        {4, 3, u"E:\\four.mp3", 55, "phase 3", "four.mp3", true, 55, u"phase 3"},
        {4, 5, u"", 58, "phase 5", "four.mp3", true, 58, u"phase 5"},  // its own operation's
        {8, 0, u"", 0, "playlists", "", false, 0, u"playlists"},
        {1, 3, u"C:\\five.mp3", 60, "adding", "five.mp3", true, 60, u"adding"},
        {1, 2, u"C:\\six.mp3", 65, "phase 2", "six.mp3", true, 65, u"phase 2"},
        // The rows of the songs a send put on the player are recorded, not added.
        {12, 3, u"E:\\Media\\seven.mp3", 100, "recording", "seven.mp3", true, 100, u"recording"},
        // The player is read after a send: no file and no progress until the read names one.
        {4, 3, u"", 0, "phase 3", "", true, 0, u"phase 3"},
        {4, 3, u"E:\\Media\\eight.mp3", 12, "phase 3", "eight.mp3", true, 12, u"phase 3"},
        {9, 0, u"", 0, "playlists", "", false, 0, u"playlists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);
        const DEVICE_PROGRESS_DATA r = record(c.kind, c.phase, c.text, c.value);
        client.SendProgressToStatusDlg(&r);
        EXPECT_EQ(dialog->Text1(), c.text1);
        EXPECT_EQ(dialog->Text2(), c.text2);
        EXPECT_EQ(!dialog->Progress()->isHidden(), c.progressShown);
        EXPECT_EQ(!dialog->Busy()->isHidden(), !c.progressShown);
        EXPECT_EQ(dialog->Progress()->GetPos(), c.position);
        EXPECT_EQ(uiHost.statusTexts.back(), c.status);
    }
    // Another data code changes nothing.
    const std::size_t texts = uiHost.statusTexts.size();
    DEVICE_PROGRESS_DATA other = record(1, 3, u"E:\\other.mp3", 99);
    COPYDATASTRUCT cds{3025, sizeof other, &other};
    SendMessageW(client.m_hStatusDlg, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
    EXPECT_EQ(dialog->Text2(), "");
    EXPECT_EQ(dialog->Progress()->GetPos(), 0);
    EXPECT_EQ(uiHost.statusTexts.size(), texts);
    // Keys and closing do nothing to a status dialog.
    dialog->reject();
    SendMessageW(client.m_hStatusDlg, WM_CLOSE, 0, 0);
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(StatusDialogs, TheStoreOfThePlayersRowsIsToldAsThePlayersRead) {
    // The library stores the player's rows as it stores a crawl's: that store is the player's
    // read, or the record of the songs a send put on the player, unless a crawl of the computer
    // is running; nothing is added to the library then.
    const struct {
        bool readingPlayer, localCrawl, sending;
        const char16_t* status;
    } cases[] = {
        {true, false, false, u"phase 3"}, {true, true, false, u"adding"},
        {false, false, false, u"adding"}, {false, false, true, u"recording"},
        {false, true, true, u"adding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.readingPlayer << c.localCrawl << c.sending);
        ASSERT_EQ(client.ShowBusyStatus(1, 0), 0);
        if (c.readingPlayer) {
            talmo::com::Bstr none(u"");
            client.onPortableCrawlStatus(3, none.get(), 0);
        }
        if (c.localCrawl) ASSERT_EQ(client.CrawlLocalDrive(shelltest::win(dir.path())), 1);
        client.m_bTransferring = c.sending ? 1 : 0;
        talmo::com::Bstr stored(u"E:\\Media\\Music\\A\\one.mp3");
        client.onLocalCrawlStatus(3, stored.get(), 40);
        EXPECT_EQ(uiHost.statusTexts.back(), c.status);
        client.m_bTransferring = 0;
        // The read ends with the player's departure; the crawl with its own end.
        client.onDisconnect(0, 0);
        if (c.localCrawl) client.onLocalCrawlDone();
        client.HideBusyStatus();
    }
}

TEST_F(StatusDialogs, TheSimpleDialogFollowsRemovals) {
    ASSERT_EQ(client.ShowBusyStatus(1, 1), 0);
    CSimpleProgressDlg* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = dynamic_cast<CSimpleProgressDlg*>(w);
            d && d->GetSafeHwnd() == client.m_hStatusDlg)
            dialog = d;
    ASSERT_NE(dialog, nullptr);
    const DEVICE_PROGRESS_DATA other = record(4, 0, u"", 12);
    client.SendProgressToStatusDlg(&other);
    EXPECT_EQ(uiHost.statusTexts.back(), u"removed 12%");
    EXPECT_EQ(dialog->Progress()->GetPos(), 0);
    EXPECT_NE(dialog->windowTitle(), "Removing");
    const DEVICE_PROGRESS_DATA five = record(5, 0, u"", 37);
    client.SendProgressToStatusDlg(&five);
    EXPECT_EQ(uiHost.statusTexts.back(), u"removed 37%");
    EXPECT_EQ(dialog->windowTitle(), "Removing");
    EXPECT_EQ(dialog->Progress()->GetPos(), 37);
}

TEST_F(StatusDialogs, PhasesInARowKeepOneDialogAndLeaveTheWindowsEnabled) {
    ASSERT_EQ(client.ShowBusyStatus(1, 0), 0);
    const HWND first = client.m_hStatusDlg;
    QPointer<QWidget> firstDialog;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = dynamic_cast<CProgressDialogBase*>(w); d && d->GetSafeHwnd() == first)
            firstDialog = d;
    ASSERT_FALSE(firstDialog.isNull());
    EXPECT_EQ(client.ShowBusyStatus(1, 1), 1);  // still the first host and dialog
    EXPECT_EQ(client.m_hStatusDlg, first);
    EXPECT_EQ(uiHost.disables, 1);
    // Ended mid-progress: the dialog closes and the windows come back.
    const DEVICE_PROGRESS_DATA r = record(1, 0, u"E:\\a.mp3", 50);
    client.SendProgressToStatusDlg(&r);
    client.HideBusyStatus();
    EXPECT_TRUE(firstDialog.isNull());
    EXPECT_EQ(client.m_hStatusDlg, nullptr);
    EXPECT_EQ(uiHost.disables - uiHost.enables, 0);

    ASSERT_EQ(client.ShowBusyStatus(1, 1), 0);  // the second phase gets its own host
    EXPECT_NE(client.m_hStatusDlg, nullptr);
    EXPECT_EQ(uiHost.disables, 2);
    client.HideBusyStatus();
    EXPECT_EQ(uiHost.disables - uiHost.enables, 0);
    // A record without a dialog goes nowhere.
    client.SendProgressToStatusDlg(&r);
}

// A box being read when the player's reading begins (the no-sound box at start) is not covered:
// the progress box shows once the box is answered, and shows whole.
TEST_F(StatusDialogs, AProgressThatComesUnderABoxShowsOnceTheBoxIsAnswered) {
    QPointer<QWidget> dialog;
    bool visibleUnderTheBox = true, boxUp = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        boxUp = box && box->isVisible();
        // The reading begins from the box's own loop.
        EXPECT_EQ(client.ShowBusyStatus(1, 0), 0);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<CProgressDialogBase*>(w);
                d && d->GetSafeHwnd() == client.m_hStatusDlg)
                dialog = d;
        visibleUnderTheBox = dialog && dialog->isVisible();
        if (box) box->accept();
    });
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::Information, QStringLiteral("Talmo Hub"),
        QStringLiteral("Sound output could not start: no sound device was found."));
    box->exec();
    EXPECT_TRUE(boxUp);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_FALSE(visibleUnderTheBox);
    box.reset();  // answered and gone, as a box of the program goes
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(uiHost.disables, 1);
}

// A progress that starts under a box being read does not disable the windows until it shows: the
// box, their child, would go with them and could not be answered. A progress over before the box
// is answered never touches them.
TEST_F(StatusDialogs, AProgressUnderABoxDisablesTheWindowsOnlyOnceItShows) {
    for (bool endsUnderTheBox : {false, true}) {
        SCOPED_TRACE(endsUnderTheBox);
        uiHost.disables = uiHost.enables = 0;
        int disablesUnderTheBox = -1;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            EXPECT_EQ(client.ShowBusyStatus(1, 0), 0);
            disablesUnderTheBox = uiHost.disables;
            if (endsUnderTheBox) client.HideBusyStatus();
            if (box) box->accept();
        });
        auto box = std::make_unique<QMessageBox>(
            QMessageBox::Warning, QStringLiteral("Talmo Hub"),
            QStringLiteral("The player's disk must be checked before anything is written to it."));
        box->exec();
        box.reset();
        EXPECT_EQ(disablesUnderTheBox, 0);
        EXPECT_EQ(uiHost.disables, endsUnderTheBox ? 0 : 1);
        client.HideBusyStatus();
        EXPECT_EQ(uiHost.enables, uiHost.disables) << "the windows are left as they were";
    }
}

}  // namespace
