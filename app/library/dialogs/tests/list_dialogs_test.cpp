// The small list dialogs: the text input, the synchronisation settings and the player playlist
// choice, over a table of playlists and the English bundle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "common/resource_module.h"
#include "input_text_dlg.h"
#include "playlist_dialogs.h"
#include "win/path.h"

namespace {

// Creates the single QApplication that widgets need before they can be built. Later calls return
// at once because the instance already exists, so each fixture may call it freely. The object is
// not deleted here and lives until the process ends.
void qtApp() {
    if (QApplication::instance()) return;
    // These are static because QApplication takes argc by reference and keeps using both argc and
    // argv, so they must live as long as the application does.
    static int argc = 1;
    static char name[] = "list_dialogs_tests";
    static char* argv[] = {name, nullptr};
    // The platform has to be set before the constructor runs, as Qt picks its platform plugin
    // there. Offscreen lets the tests run without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);
}

// Playlists of the library (source 1) and of the player (source 4).
PlaylistSource playlists(std::vector<int>* asked = nullptr) {
    // The pointer is captured by value, so a vector passed in must outlive the dialog that holds
    // this source. Each call notes the source type it was asked for, which lets a test see when
    // and how often a dialog loads its rows.
    return [asked](PlaylistList& list, int sourceType) {
        if (asked) asked->push_back(sourceType);
        // Any source type other than 1 gets the two player rows; the ids of the two sets do not
        // overlap, so an id tells which source a row came from.
        const std::vector<std::pair<std::uint32_t, std::u16string>> rows =
            sourceType == 1 ? std::vector<std::pair<std::uint32_t, std::u16string>>{{3, u"Three"},
                                                                                    {5, u"Five"},
                                                                                    {7, u"Seven"}}
                            : std::vector<std::pair<std::uint32_t, std::u16string>>{{40, u"Run"},
                                                                                    {41, u"Walk"}};
        for (const auto& [id, name] : rows) {
            auto info = std::make_unique<PLAYLIST_INFO>();
            info->m_nPlaylistID = id;
            info->m_strPlaylistName = name;
            // Rows are appended in table order, and the list takes over ownership of each one.
            list.push_back(std::move(info));
        }
    };
}

class ListDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        // The run needs TALMO_BUILD_DIR to name the build folder, since the bundle is looked for
        // in its bin folder.
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
    }
    void TearDown() override { strings.Free(); }
    CResourceModule strings;
};

// Finds a control by its object name, which is the decimal control id. A missing control records a
// failure and answers false, so a check that expects "disabled" cannot pass unnoticed on a control
// that is not there.
bool enabled(QWidget& dialog, int id) {
    QWidget* w = dialog.findChild<QWidget*>(QString::number(id));
    EXPECT_NE(w, nullptr) << id;
    return w && w->isEnabled();
}

TEST_F(ListDialogs, InputTextShowsTheCallersTextsAndReturnsTheEditedText) {
    CInputTextDlg dialog(u"New Playlist", u"Name of the playlist:", u"Untitled");
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New Playlist"));
    EXPECT_EQ(dialog.findChild<QLabel*>("1001")->text(), QStringLiteral("Name of the playlist:"));
    auto* edit = dialog.findChild<QLineEdit*>("1027");
    EXPECT_EQ(edit->text(), QStringLiteral("Untitled"));
    edit->setText(QStringLiteral("Road trip"));
    // The buttons carry their ids as names too: "1" accepts the dialog and "2" rejects it. Only
    // accepting copies the edit's text into m_strText.
    dialog.findChild<QPushButton*>("1")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.m_strText, u"Road trip");

    // Cancel leaves the initial text.
    CInputTextDlg cancelled(u"c", u"p", u"Keep");
    cancelled.findChild<QLineEdit*>("1027")->setText(QStringLiteral("Lost"));
    cancelled.findChild<QPushButton*>("2")->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_EQ(cancelled.m_strText, u"Keep");
}

TEST_F(ListDialogs, SyncListChecksKnownPlaylistsAndDropsMissingOnesOnOk) {
    std::vector<int> asked;
    CSyncPlaylistsDlg dialog(playlists(&asked));
    // Both modes hold -1 until the caller sets them, so the caller assigns its values between
    // construction and show().
    EXPECT_EQ(dialog.m_nSyncMode, -1);
    EXPECT_EQ(dialog.m_nAutoMode, -1);
    dialog.m_nSyncMode = 0;
    dialog.m_nAutoMode = 1;
    // 99 matches none of the rows 3, 5 and 7. It cannot be shown as a tick and therefore is not in
    // the list that OK writes.
    dialog.m_strSyncList = u"3,7,99";
    dialog.show();
    // By the time show() returns the rows have been asked for exactly once, and only for the
    // library's source.
    EXPECT_EQ(asked, (std::vector<int>{1}));
    QTreeWidget* list = dialog.List();
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Playlist"));
    // In row order the ids are 3, 5 and 7; the list names 3 and 7, which leaves the middle row
    // unticked.
    const Qt::CheckState expected[] = {Qt::Checked, Qt::Unchecked, Qt::Checked};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list->topLevelItem(i)->checkState(0), expected[i]) << i;
    dialog.findChild<QPushButton*>("1")->click();
    EXPECT_EQ(dialog.m_strSyncList, u"3,7");
    EXPECT_EQ(dialog.m_nSyncMode, 0);
    EXPECT_EQ(dialog.m_nAutoMode, 1);
}

TEST_F(ListDialogs, SyncCheckButtonsAndNothingCheckedGivesAnEmptyList) {
    CSyncPlaylistsDlg dialog(playlists());
    dialog.m_nSyncMode = 0;
    dialog.m_nAutoMode = 1;
    dialog.m_strSyncList = u"5";
    dialog.show();
    dialog.findChild<QPushButton*>("1013")->click();
    CSyncPlaylistsDlg* d = &dialog;
    // Accepting directly stores the ticks as the OK button does. It is done twice on the same
    // dialog to show that the second result replaces the first instead of adding to it.
    d->accept();
    // 1013 ticks every row, so 3 and 7 join the 5 set by the caller, and the ids come out in row
    // order.
    EXPECT_EQ(dialog.m_strSyncList, u"3,5,7");
    dialog.findChild<QPushButton*>("1014")->click();
    d->accept();
    EXPECT_EQ(dialog.m_strSyncList, u"");
}

TEST_F(ListDialogs, SyncModesEnableTheirControls) {
    CSyncPlaylistsDlg dialog(playlists());
    dialog.m_nSyncMode = 0;
    dialog.m_nAutoMode = 0;
    dialog.show();
    // One step of the sequence: the radio to click, or null to look at the state as first shown,
    // then the control ids that must be enabled and disabled afterwards.
    struct Case {
        const char* click;
        std::vector<int> on, off;
    };
    // The steps share one dialog, so their order matters. 1012 swaps 1015 and 1017 for the list
    // 1006 and its companions; 1008 leaves only 1010 enabled; going back with 1007 restores the
    // set that 1012 gave, which shows that the inner choice survived the switch.
    const Case cases[] = {
        {nullptr, {1011, 1012, 1015, 1017}, {1010, 1016, 1018, 1006, 1013, 1014}},
        {"1012", {1011, 1012, 1016, 1018, 1006, 1013, 1014}, {1010, 1015, 1017}},
        {"1008", {1010}, {1011, 1012, 1013, 1014, 1015, 1016, 1006, 1017, 1018}},
        {"1007", {1011, 1012, 1016, 1018, 1006, 1013, 1014}, {1010, 1015, 1017}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.click ? c.click : "initial");
        if (c.click) dialog.findChild<QRadioButton*>(c.click)->click();
        for (int id : c.on)
            EXPECT_TRUE(enabled(dialog, id)) << id;
        for (int id : c.off)
            EXPECT_FALSE(enabled(dialog, id)) << id;
    }
    dialog.findChild<QPushButton*>("1")->click();
    // The last step left 1007 and 1012 chosen, which OK stores as sync mode 0 and automatic mode
    // 1, although the automatic mode started at 0.
    EXPECT_EQ(dialog.m_nSyncMode, 0);
    EXPECT_EQ(dialog.m_nAutoMode, 1);
}

// The automatic mode's choices and the playlist list stand between its radio and the manual
// radio; the manual mode's text stands under the manual radio (it stood between the two radios,
// and the automatic choices read as the manual mode's).
TEST_F(ListDialogs, SyncModesChoicesStandUnderTheirOwnRadio) {
    CSyncPlaylistsDlg dialog(playlists());
    dialog.m_nSyncMode = 0;
    dialog.m_nAutoMode = 0;
    dialog.show();
    // Pending layout events must be handled first, or the positions read below would not be final.
    QApplication::processEvents();
    // Positions are mapped to the dialog, because controls with different parents could not be
    // compared by their own coordinates. A missing control fails the test here and yields -1.
    const auto top = [&](const char* id) {
        QWidget* w = dialog.findChild<QWidget*>(id);
        EXPECT_NE(w, nullptr) << id;
        return w ? w->mapTo(&dialog, QPoint(0, 0)).y() : -1;
    };
    // Does not report a missing control itself; the ids passed to it have all gone through top()
    // before.
    const auto left = [&](const char* id) {
        QWidget* w = dialog.findChild<QWidget*>(id);
        return w ? w->mapTo(&dialog, QPoint(0, 0)).x() : -1;
    };
    const int listTop = dialog.List()->mapTo(&dialog, QPoint(0, 0)).y();
    EXPECT_LT(top("1007"), top("1011"));
    EXPECT_LT(top("1011"), top("1012"));
    EXPECT_LT(top("1012"), listTop);
    EXPECT_LT(listTop, top("1013"));
    EXPECT_LT(top("1013"), top("1008"));
    EXPECT_LT(top("1008"), top("1010"));
    // The choices are indented under their radios.
    EXPECT_GT(left("1011"), left("1007"));
    EXPECT_GT(left("1010"), left("1008"));
}

TEST_F(ListDialogs, PlayerPlaylistChoice) {
    std::vector<int> asked;
    {
        // Starts with "no playlist" and the list disabled; OK without a selection gives 0.
        CDevicePlaylistDlg dialog(playlists(&asked));
        // This dialog loads its rows in the constructor, before any show(), and asks for source 4.
        EXPECT_EQ(asked, (std::vector<int>{4}));
        EXPECT_FALSE(enabled(dialog, 1006));
        EXPECT_FALSE(enabled(dialog, 1018));
        dialog.findChild<QRadioButton*>("1012")->click();
        EXPECT_TRUE(enabled(dialog, 1006));
        EXPECT_TRUE(enabled(dialog, 1018));
        dialog.findChild<QPushButton*>("1")->click();
        // Into-playlist is 1 because 1012 was chosen, while the id stays 0 because no row was
        // selected.
        EXPECT_EQ(dialog.m_nIntoPlaylist, 1);
        EXPECT_EQ(dialog.m_nPlaylistID, 0u);
    }
    {
        // OK takes the selected row.
        CDevicePlaylistDlg dialog(playlists());
        dialog.findChild<QRadioButton*>("1012")->click();
        // Row 1 is the second player playlist, whose id is 41.
        dialog.List()->setCurrentItem(dialog.List()->topLevelItem(1));
        dialog.findChild<QPushButton*>("1")->click();
        EXPECT_EQ(dialog.m_nPlaylistID, 41u);
    }
    {
        // A double click on a row ends the dialog with that row; below the rows it does not.
        CDevicePlaylistDlg dialog(playlists());
        dialog.show();
        dialog.findChild<QRadioButton*>("1012")->click();
        // The signal is emitted by hand with a null item to act as a double click below the rows.
        // The dialog must stay open and keep id 0.
        emit dialog.List()->itemDoubleClicked(nullptr, 0);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.m_nPlaylistID, 0u);
        // Row 0 has id 40; the double click both stores it and accepts, with no need for the OK
        // button.
        emit dialog.List()->itemDoubleClicked(dialog.List()->topLevelItem(0), 0);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.m_nPlaylistID, 40u);
    }
}

}  // namespace
