// The real preferences sheet opened by the program's frame: OK pressed with QTest after checking
// "start when I log in" and the .mp3 row, judged by the registry export and desktop-file-validate
// of the autostart entry; the file-type page's rows against the desktop's defaults, judged by the
// bytes of the user's list and by the desktop's own tool.
#include <sys/stat.h>
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

#include "frame_fixture.h"
#include "preference_sheet.h"

using namespace frametest;

namespace {

// The test's factory with the library's sheet over the application's options.
class SheetFactory : public FakeFactory {
  public:
    SheetFactory(Log& log, Script& s, std::unique_ptr<CTHubApp>& app)
        : FakeFactory(log, s), app_(app) {}
    std::unique_ptr<IPreferenceSheet> CreatePreferenceSheet(const std::u16string& caption,
                                                            HWND owner, UINT page) override {
        return std::make_unique<CPreferenceSheet>(caption, owner, page, app_->m_option,
                                                  [] { return nullptr; });
    }

  private:
    std::unique_ptr<CTHubApp>& app_;
};

class RealSheet : public Frame {
  protected:
    void SetUp() override {
        Frame::SetUp();
        InstallShellFactory(&sheetFactory_);
        ASSERT_TRUE(start());
    }
    shelltest::EnvOverride config_{"XDG_CONFIG_HOME", dir_.path("config")};
    SheetFactory sheetFactory_{log_, script_, app_};
};

TEST_F(RealSheet, OkStoresAutostartAndTheChosenFileType) {
    reg_.import(u"[HKEY_CURRENT_USER\\Software\\Classes\\.mp3]\r\n@=\"Other.mp3\"\r\n");
    ASSERT_FALSE(IsAutoStartSet());
    const std::u16string wavBefore = talmo::registry::exportText(HKEY_CLASSES_ROOT, u".wav");
    bool pressed = false;
    QTimer::singleShot(100, [&pressed] {
        auto* sheet = dynamic_cast<CPreferenceSheet*>(QApplication::activeModalWidget());
        if (!sheet) return;
        EXPECT_EQ(sheet->GetActiveIndex(), 0);
        QApplication::processEvents();  // the page's layout places the boxes
        QCheckBox* autostart = sheet->GeneralPage().Check(1032);
        QTest::mouseClick(autostart, Qt::LeftButton, {}, QPoint(8, autostart->height() / 2));
        EXPECT_TRUE(autostart->isChecked());
        sheet->SetActivePage(2);
        QTreeWidget* list = sheet->FileTypePage().m_listFileTypes;
        EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);  // another program's
        list->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QTest::mouseClick(sheet->Button(IDOK), Qt::LeftButton);
        pressed = true;
    });
    frame().ShowPreferences(0);
    ASSERT_TRUE(pressed);

    EXPECT_EQ(app_->m_option.m_bAutoExecute, 1);
    EXPECT_TRUE(IsAutoStartSet());
    const std::string entry = dir_.path("config/autostart/talmohub.desktop");
    ASSERT_TRUE(fs::exists(entry));
    const auto valid = shelltest::run("desktop-file-validate " + shelltest::quote(entry));
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_EQ(app_->m_option.m_nExtension & 1, 1);
    const std::u16string mp3 = talmo::registry::exportText(HKEY_CLASSES_ROOT, u".mp3");
    EXPECT_NE(mp3.find(u"@=\"talmohub.File\""), std::u16string::npos) << talmo::toUtf8(mp3);
    // A row left as the sheet found it keeps its association.
    EXPECT_EQ(talmo::registry::exportText(HKEY_CLASSES_ROOT, u".wav"), wavBefore);
}

// The real sheet's file-type page against the desktop's defaults in folders of the test's own:
// the user's list judged by its bytes and by the desktop's own tool.
class SheetAndDesktop : public RealSheet {
  protected:
    void SetUp() override {
        RealSheet::SetUp();
        if (shelltest::run("command -v xdg-mime").status != 0) GTEST_SKIP() << "xdg-utils missing";
        for (const char* entry : {"talmo-hub.desktop", "otherplayer.desktop", "vim.desktop"})
            dir_.write(std::string("data/applications/") + entry,
                       "[Desktop Entry]\nType=Application\nName=X\nExec=true\n");
    }
    // Opens Preferences on the file-type page, lets `act` work on it, presses OK and waits until
    // the desktop has been given the choice. Answers the rows' ticks as the page showed them.
    std::vector<bool> okOnFileTypes(const std::function<void(CPref_FileType&)>& act = {}) {
        std::vector<bool> shown;
        bool pressed = false;
        std::function<void()> press = [&] {
            auto* sheet = dynamic_cast<CPreferenceSheet*>(QApplication::activeModalWidget());
            if (!sheet) {
                QTimer::singleShot(10, press);  // the sheet is not up yet
                return;
            }
            CPref_FileType& page = sheet->FileTypePage();
            states_.clear();
            for (int i = 0; i < page.m_listFileTypes->topLevelItemCount(); ++i) {
                states_.push_back(page.m_listFileTypes->topLevelItem(i)->checkState(0));
                shown.push_back(states_.back() == Qt::Checked);
            }
            if (act) act(page);
            QTest::mouseClick(sheet->Button(IDOK), Qt::LeftButton);
            pressed = true;
        };
        QTimer::singleShot(0, press);
        frame().ShowPreferences(2);
        EXPECT_TRUE(pressed);
        EXPECT_TRUE(frame().WaitForDesktopFileTypes(std::chrono::seconds(60)));
        return shown;
    }
    static void click(CPref_FileType& page, int button) {
        QTest::mouseClick(page.Button(button), Qt::LeftButton);
    }
    // Clicks a row's check box as the user does, where the view's style draws it.
    static void clickTick(CPref_FileType& page, int row) {
        QTreeWidget* view = page.m_listFileTypes;
        QApplication::processEvents();  // the page's layout gives the list its size
        QStyleOptionViewItem option;
        option.initFrom(view);
        option.rect = view->visualRect(view->model()->index(row, 0));
        option.features = QStyleOptionViewItem::HasCheckIndicator;
        const QRect box =
            view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
    }
    // The desktop's default of a type as its own tool answers it.
    static std::string desktopDefault(const std::string& type) {
        std::string out = shelltest::run("xdg-mime query default " + type + " 2>/dev/null").out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The user's list: its bytes and the file that holds them (a rewrite makes a new one).
    std::pair<std::string, ino_t> list(const std::string& name = "mimeapps.list") const {
        struct stat st {};
        EXPECT_EQ(::stat(dir_.path("config/" + name).c_str(), &st), 0);
        return {dir_.read("config/" + name), st.st_ino};
    }
    mode_t modeOf(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::stat(dir_.path("config/" + name).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // The rows' ticks as the page showed them when it last opened.
    std::vector<Qt::CheckState> states_;

    shelltest::EnvOverride data_{"XDG_DATA_HOME", dir_.path("data")};
    // No lists or entries of the machine's own.
    shelltest::EnvOverride dataDirs_{"XDG_DATA_DIRS", dir_.path("none")};
    shelltest::EnvOverride configDirs_{"XDG_CONFIG_DIRS", dir_.path("none")};
    const std::vector<std::string> types_{"audio/mpeg",   "audio/x-ms-wma",  "audio/x-wav",
                                          "audio/wav",    "audio/x-mpegurl", "audio/mpegurl",
                                          "audio/x-scpls"};
};

const std::vector<bool> kAll(6, true), kNone(6, false);

// Select All then Clear All: the page shows what the desktop uses each time it opens, and OK on a
// page left as it showed rewrites nothing.
TEST_F(SheetAndDesktop, ClearAllLeavesEveryTypeUntickedAndAnUnchangedOkWritesNothing) {
    const std::string before = "[Default Applications]\ntext/plain=vim.desktop\n";
    dir_.write("config/mimeapps.list", before);
    okOnFileTypes([](CPref_FileType& page) { click(page, 1035); });
    for (const std::string& type : types_)
        EXPECT_EQ(desktopDefault(type), "talmo-hub.desktop") << type;
    const auto taken = list();
    EXPECT_EQ(okOnFileTypes(), kAll);
    EXPECT_EQ(list(), taken) << "an unchanged OK rewrote the list";

    okOnFileTypes([](CPref_FileType& page) { click(page, 1036); });
    for (const std::string& type : types_)
        EXPECT_EQ(desktopDefault(type), "") << type;
    EXPECT_EQ(dir_.read("config/mimeapps.list"), before);
    const auto cleared = list();
    EXPECT_EQ(okOnFileTypes(), kNone) << "reopened after Clear All";
    EXPECT_EQ(list(), cleared) << "an unchanged OK gave the types to the program again";
    for (const std::string& type : types_)
        EXPECT_EQ(desktopDefault(type), "") << type;
}

// The class value the program keeps does not decide the tick: a type another program holds on
// the desktop shows unticked, ticking it takes it, and unticking it gives it back.
TEST_F(SheetAndDesktop, ATypeAnotherProgramHoldsShowsUntickedAndTickingItTakesIt) {
    reg_.import(u"[HKEY_CURRENT_USER\\Software\\Classes\\.mp3]\r\n@=\"talmohub.File\"\r\n");
    app_->m_option.m_nExtension = 0x3F;
    const std::string before = "[Default Applications]\naudio/mpeg=otherplayer.desktop;\n";
    dir_.write("config/mimeapps.list", before);
    ASSERT_EQ(desktopDefault("audio/mpeg"), "otherplayer.desktop");
    // .cda has no MIME type: it shows the choice kept.
    const std::vector<bool> shown = okOnFileTypes([](CPref_FileType& page) {
        page.m_listFileTypes->topLevelItem(0)->setCheckState(0, Qt::Checked);
    });
    EXPECT_EQ(shown, (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(desktopDefault("audio/mpeg"), "talmo-hub.desktop");
    EXPECT_EQ(dir_.read("config/mimeapps.list"),
              "[Default Applications]\naudio/mpeg=talmo-hub.desktop;\n")
        << "only the ticked type is written";

    const std::vector<bool> again = okOnFileTypes([](CPref_FileType& page) {
        page.m_listFileTypes->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    });
    EXPECT_EQ(again, (std::vector<bool>{true, false, false, true, false, false}));
    EXPECT_EQ(desktopDefault("audio/mpeg"), "otherplayer.desktop");
    EXPECT_EQ(dir_.read("config/mimeapps.list"), before);
}

// A list whose lines end in CRLF: Select All then Clear All gives every type back the entries the
// list named before (one of them written without the closing semicolon, which the desktop's tool
// misreads before a CR), in the list's own line ends and its one section of defaults.
TEST_F(SheetAndDesktop, ACrlfListGetsTheOtherProgramsDefaultsBack) {
    const std::string head =
        "[Added Associations]\r\naudio/x-wav=vim.desktop;\r\n\r\n"
        "[Default Applications]\r\ntext/plain=vim.desktop\r\n";
    dir_.write("config/mimeapps.list", head +
                                           "audio/x-wav=otherplayer.desktop\r\n"
                                           "audio/mpeg=otherplayer.desktop;vim.desktop;\r\n");
    okOnFileTypes([](CPref_FileType& page) { click(page, 1035); });
    for (const std::string& type : types_)
        EXPECT_EQ(desktopDefault(type), "talmo-hub.desktop") << type;
    okOnFileTypes([](CPref_FileType& page) { click(page, 1036); });
    EXPECT_EQ(desktopDefault("audio/x-wav"), "otherplayer.desktop");
    EXPECT_EQ(desktopDefault("audio/mpeg"), "otherplayer.desktop");
    for (const char* type : {"audio/wav", "audio/x-ms-wma", "audio/x-scpls"})
        EXPECT_EQ(desktopDefault(type), "") << type;
    EXPECT_EQ(dir_.read("config/mimeapps.list"),
              head +
                  "audio/x-wav=otherplayer.desktop;\r\n"
                  "audio/mpeg=otherplayer.desktop;vim.desktop;\r\n");
}

// A type the desktop was told to open with the program by itself ("open with ... always" sets
// only the file's own type, audio/x-wav of the two of .wav): the row shows partly ticked, and an
// OK with nothing changed leaves the list as it was, its bytes, its file and its private mode.
// The user's click ticks the row, which takes the other type and leaves the first as it stood;
// clicked again, the row gives both back.
TEST_F(SheetAndDesktop, APartlyOursRowShowsSoAndAnUnchangedOkLeavesTheList) {
    const std::string other = "[Default Applications]\naudio/mpeg=otherplayer.desktop;\n";
    dir_.write("config/mimeapps.list", other + "audio/x-wav=talmo-hub.desktop;\n");
    ASSERT_EQ(::chmod(dir_.path("config/mimeapps.list").c_str(), 0600), 0);
    ASSERT_EQ(desktopDefault("audio/x-wav"), "talmo-hub.desktop");
    const auto kept = list();
    okOnFileTypes();
    ASSERT_EQ(states_.size(), 6u);
    EXPECT_EQ(states_[2], Qt::PartiallyChecked) << ".wav";
    EXPECT_EQ(states_[0], Qt::Unchecked) << ".mp3";
    EXPECT_EQ(list(), kept) << "an unchanged OK rewrote the list";
    EXPECT_EQ(desktopDefault("audio/x-wav"), "talmo-hub.desktop");

    Qt::CheckState clicked = Qt::Unchecked;
    const auto clickWav = [&clicked](CPref_FileType& page) {
        clickTick(page, 2);
        clicked = page.m_listFileTypes->topLevelItem(2)->checkState(0);
    };
    okOnFileTypes(clickWav);
    EXPECT_EQ(clicked, Qt::Checked) << "a click on a partly ticked row ticks it";
    for (const char* type : {"audio/x-wav", "audio/wav"})
        EXPECT_EQ(desktopDefault(type), "talmo-hub.desktop") << type;
    EXPECT_EQ(desktopDefault("audio/mpeg"), "otherplayer.desktop");
    EXPECT_EQ(dir_.read("config/mimeapps.list"),
              other + "audio/x-wav=talmo-hub.desktop;\naudio/wav=talmo-hub.desktop;\n");
    EXPECT_EQ(modeOf("mimeapps.list"), mode_t{0600});

    okOnFileTypes(clickWav);
    EXPECT_EQ(states_[2], Qt::Checked);
    EXPECT_EQ(clicked, Qt::Unchecked);
    for (const char* type : {"audio/x-wav", "audio/wav"})
        EXPECT_EQ(desktopDefault(type), "") << type;
    EXPECT_EQ(dir_.read("config/mimeapps.list"), other);
    EXPECT_EQ(modeOf("mimeapps.list"), mode_t{0600});
}

// Where the session names its desktop, the desktop reads its own list first, and the page agrees
// with the desktop's tool there: a type that list gives to the program shows ticked though the
// user's own list names another. A type it gives another program is taken there too when its row
// is ticked, and given back when the row is cleared, both lists as they were.
TEST_F(SheetAndDesktop, TheDesktopsOwnListIsReadFirstAndTakenWhereItNamesAnother) {
    shelltest::EnvOverride desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const std::string own = "[Default Applications]\naudio/mpeg=otherplayer.desktop;\n";
    const std::string gnome =
        "[Default Applications]\naudio/mpeg=talmo-hub.desktop;\naudio/x-scpls=otherplayer.desktop;"
        "vim.desktop;\n";
    dir_.write("config/mimeapps.list", own);
    dir_.write("config/gnome-mimeapps.list", gnome);
    ASSERT_EQ(desktopDefault("audio/mpeg"), "talmo-hub.desktop");
    ASSERT_EQ(desktopDefault("audio/x-scpls"), "otherplayer.desktop");
    const auto ownKept = list(), gnomeKept = list("gnome-mimeapps.list");
    okOnFileTypes();
    ASSERT_EQ(states_.size(), 6u);
    EXPECT_EQ(states_[0], Qt::Checked) << ".mp3";
    EXPECT_EQ(states_[5], Qt::Unchecked) << ".pls";
    EXPECT_EQ(list(), ownKept);
    EXPECT_EQ(list("gnome-mimeapps.list"), gnomeKept);

    okOnFileTypes([](CPref_FileType& page) { clickTick(page, 5); });
    EXPECT_EQ(states_[5], Qt::Unchecked);
    EXPECT_EQ(desktopDefault("audio/x-scpls"), "talmo-hub.desktop");
    EXPECT_EQ(desktopDefault("audio/mpeg"), "talmo-hub.desktop");
    okOnFileTypes([](CPref_FileType& page) { clickTick(page, 5); });
    EXPECT_EQ(states_[5], Qt::Checked);
    EXPECT_EQ(desktopDefault("audio/x-scpls"), "otherplayer.desktop");
    EXPECT_EQ(dir_.read("config/gnome-mimeapps.list"), gnome);
    EXPECT_EQ(dir_.read("config/mimeapps.list"), own);
}

}  // namespace
