// The real preferences sheet opened by the program's frame: OK pressed with QTest after checking
// "start when I log in" and the .mp3 row; judged by the registry export and desktop-file-validate
// of the autostart entry.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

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

}  // namespace
