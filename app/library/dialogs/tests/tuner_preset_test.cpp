// The tuner preset editor over a device client on the fake application control with a
// folder-player (drive E). Files are judged by tuner_file.py, a struct reader and writer of the
// 525-byte layout; messages by the trace of the message boxes (answered without showing them).
#include <gtest/gtest.h>

#include <chrono>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/menu_resource.h"
#include "common/resource_module.h"
#include "link_fixture.h"
#include "registry_access.h"
#include "tuner_preset_dlg.h"
#include "ui_support.h"
#include "utils.h"
#include "win/path.h"
#include "win/text.h"
#include "window_utils.h"

using namespace devicelinktest;
using shelltest::quote;
using shelltest::run;

namespace {

std::string peer(const std::string& args) {
    const char* source = std::getenv("TALMO_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/app/library/dialogs/tests/tuner_file.py";
    return run("/usr/bin/python3 " + quote(script) + " " + args).out;
}

class Tuner : public LinkFixture {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        LinkFixture::SetUp();
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        setenv("TALMO_TRACE", dir.path("trace.txt").c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
        SetDeviceLetter(u"E:\\");
        options.m_nTunerLocation = 0;
    }
    void TearDown() override {
        dlg.reset();
        QApplication::processEvents();
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        strings.Free();
        LinkFixture::TearDown();
    }

    // The dialog shown and active (editors need the focus).
    CTunerPresetDlg& open() {
        dlg = std::make_unique<CTunerPresetDlg>(client, options);
        dlg->show();
        dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        return *dlg;
    }
    CTunerPresetList& list() { return *dlg->List(); }

    // The message boxes since the last call.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::ifstream in(dir.path("trace.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find("AppMessageBox: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 15));
        }
        in.close();
        std::ofstream(dir.path("trace.txt"), std::ios::trunc);
        return out;
    }
    // A message as the trace holds it: its first line.
    static std::string str(UINT id) {
        const std::string text = shelltest::n(LoadResString(id));
        return text.substr(0, text.find('\n'));
    }

    // Opens the cell's editor, puts the text in and ends the edit with Enter.
    void edit(int row, int column, const QString& text) {
        list().setCurrentCell(row, column);
        QWidget* editor = column == 1 ? list().EditName(row, column, list().CellText(row, 1))
                                      : list().EditFrequency(row, column, list().CellText(row, 2));
        ASSERT_NE(editor, nullptr);
        if (auto* f = dynamic_cast<CTunerFreqEdit*>(editor)) {
            f->SetSel(0, -1);
            QTest::keyClick(f, Qt::Key_Delete);
            if (!text.isEmpty()) f->SetWindowText(text);
        } else {
            static_cast<QLineEdit*>(editor)->setText(text);
        }
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
    }
    void region(int r) {
        dlg->RegionCombo()->setCurrentIndex(r);
        QApplication::processEvents();
    }
    std::string exportTo(const std::string& name) {
        const std::string path = dir.path(name);
        EXPECT_EQ(dlg->WritePresetFile(shelltest::win(path)), 1);
        return peer("read " + quote(path));
    }
    std::string countText() { return dlg->CountStatic()->text().toStdString(); }
    static std::string countOf(int n) {
        char buf[64];
        std::snprintf(buf, sizeof buf, str(647).c_str(), n, 20);
        return buf;
    }

    CResourceModule strings;
    std::unique_ptr<CTunerPresetDlg> dlg;
};

// Runs `act` on the file dialog once it is shown.
// Types a file's name into the dialog the way the user does: its folder chosen, its name in the
// name field. (Selecting a path does not fill the field while the field has the focus.)
void chooseFileIn(QFileDialog* d, const std::string& path) {
    const QFileInfo file(QString::fromStdString(path));
    d->setDirectory(file.absolutePath());
    auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(file.fileName());
    // The dialog holds the name (with its default suffix when it is a name to save under).
    ASSERT_FALSE(d->selectedFiles().isEmpty());
    EXPECT_EQ(d->selectedFiles().first().toStdString().rfind(path, 0), 0u);
}

// The dialog is looked for until it shows, for as long as a busy machine may take to show it
// (a count of tries gave up after 4 s and left the dialog waiting for the test's time-out).
void whenFileDialog(std::function<void(QFileDialog*)> act) {
    QTimer::singleShot(50, [act] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto step = std::make_shared<std::function<void()>>();
        *step = [act, until, step] {
            if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                act(d);
                return;
            }
            if (std::chrono::steady_clock::now() < until) QTimer::singleShot(20, *step);
        };
        (*step)();
    });
}

// ---- the file ---------------------------------------------------------------------------------

TEST_F(Tuner, OpensEmptyWithoutAPlayerFileAndWritesTheLayout) {
    open();
    ASSERT_EQ(list().rowCount(), 20);
    EXPECT_EQ(list().CellText(0, 0), "CH01");
    EXPECT_EQ(list().CellText(19, 0), "CH20");
    EXPECT_EQ(countText(), countOf(0));
    EXPECT_EQ(
        dlg->RangeStatic()->text().toStdString(),
        shelltest::n(talmo::text::format(LoadResString(650).c_str(), u"87.5MHz", u"108.0MHz")));

    // An export of no presets: count 0, every field 00000.
    std::string out = exportTo("empty.dat");
    std::string expected = "header 1 0 0 0 1\n";
    for (int i = 0; i < 20; ++i)
        expected += std::to_string(i) + "||00000\nraw|" + std::string(40, '0') + "\n";
    EXPECT_EQ(out, expected);
}

// The menu command that opens the dialog names it as the dialog's caption does, in every
// language (its access key and the dots that say a dialog follows aside).
TEST_F(Tuner, TheMenuCommandNamesTheDialogAsItsCaptionDoes) {
    for (const char* bundle : {"tHubEng.lang", "tHubKor.lang"}) {
        SCOPED_TRACE(bundle);
        strings.Free();
        const std::string path = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/" + bundle;
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(path))) << path;
        talmo::resources::Menu menu;
        ASSERT_TRUE(talmo::resources::loadMenu(128, menu));
        std::vector<talmo::resources::MenuEntry>* items = nullptr;
        std::size_t at = 0;
        ASSERT_TRUE(talmo::resources::findCommand(menu.items, 32800, items, at));
        QString command = QString::fromStdU16String((*items)[at].text);
        command.remove(QRegularExpression(QStringLiteral("\\(&.\\)|&|\\.\\.\\.$")));
        open();
        EXPECT_EQ(command.toStdString(), dlg->windowTitle().toStdString());
        dlg.reset();
    }
}

// The dialog opened partly off a short screen, its buttons out of reach.
TEST_F(Tuner, OpensWhollyOnItsScreenWithItsButtonsInReach) {
    const struct {
        const char* name;
        QRect screen;
        bool everyRowAtOnce;
    } cases[] = {{"tall", QRect(0, 0, 1280, 1000), true},
                 {"laptop", QRect(0, 0, 1366, 768), true},
                 {"short under a panel", QRect(0, 24, 1024, 336), false},
                 {"short beside another", QRect(1024, 0, 800, 360), false},
                 {"shorter", QRect(0, 0, 800, 300), false}};
    struct RealScreensAfter {
        ~RealScreensAfter() { SetScreensForTesting({}); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetScreensForTesting({c.screen});
        open();
        QApplication::processEvents();
        const QRect window = dlg->frameGeometry();
        EXPECT_TRUE(c.screen.contains(window)) << "window at " << window.x() << "," << window.y()
                                               << " " << window.width() << "x" << window.height();
        for (int id : {1091, 1092, 1093, IDCANCEL}) {
            QPushButton* button = dlg->Button(id);
            ASSERT_NE(button, nullptr) << id;
            EXPECT_TRUE(button->isVisible()) << id;
            EXPECT_TRUE(
                dlg->rect().contains(QRect(button->mapTo(dlg.get(), QPoint()), button->size())))
                << id;
        }
        // Every row is in view at once or by the scroll bar; the columns never need one.
        QScrollBar* bar = list().verticalScrollBar();
        EXPECT_EQ(bar->maximum() == 0, c.everyRowAtOnce);
        EXPECT_EQ(list().horizontalScrollBar()->maximum(), 0);
        bar->setValue(bar->maximum());
        QApplication::processEvents();
        const QRect last = list().visualRect(list().model()->index(19, 0));
        EXPECT_TRUE(last.isValid());
        EXPECT_LE(last.bottom(), list().viewport()->height());
        dlg.reset();
    }
}

TEST_F(Tuner, FrequenciesAndNamesInTheFileAndBack) {
    open();
    struct Case {
        int region;
        QString typed;
        const char* digits;
        const char* readBack;
    };
    const Case cases[] = {
        {0, "98.5", "09850", "98.5"},     {2, "98.05", "09805", "98.05"},
        {2, "87.55", "08755", "87.55"},   {1, "76.0", "07600", "76.0"},
        {2, "108.00", "10800", "108.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        region(c.region);
        edit(0, 2, c.typed);
        edit(0, 1, "  Station  ");
        EXPECT_EQ(messages(), std::vector<std::string>{});
        EXPECT_EQ(list().CellText(0, 1), "Station");
        const std::string out = exportTo("one.dat");
        EXPECT_NE(out.find("header 1 0 " + std::to_string(c.region) + " 1 1\n0|Station|" +
                           c.digits + "\n"),
                  std::string::npos)
            << out;
        list().ResetRows();
        ASSERT_EQ(dlg->ReadPresetFile(shelltest::win(dir.path("one.dat"))), 1);
        EXPECT_EQ(list().CellText(0, 2).toStdString(), c.readBack);
        EXPECT_EQ(list().CellText(0, 1), "Station");
    }
}

TEST_F(Tuner, AFileOfThePeerOpensWithItsTextsAndRegion) {
    fs::create_directories(player("System"));
    peer("write " + quote(player("System/Tuner.dat")) +
         " 1 'Morning=07650' 'Évening 한=10210' 'ten chars!=08000'");
    open();
    EXPECT_EQ(list().CellText(0, 1), "Morning");
    EXPECT_EQ(list().CellText(0, 2), "76.5");
    EXPECT_EQ(list().CellText(1, 1), QString::fromUtf8("Évening 한"));
    EXPECT_EQ(list().CellText(1, 2), "102.1");
    EXPECT_EQ(list().CellText(2, 1), "ten chars!");
    EXPECT_EQ(list().CellText(2, 2), "80.0");
    EXPECT_EQ(list().CellText(3, 2), "");
    EXPECT_EQ(dlg->RegionCombo()->currentIndex(), 1);
    EXPECT_EQ(options.m_nTunerLocation, 1);
    EXPECT_EQ(countText(), countOf(3));
    // A name of ten units is written without a terminator.
    const std::string out = exportTo("back.dat");
    EXPECT_NE(out.find("2|ten chars!|08000\nraw|" + std::string("74006500") +
                       "6e00200063006800"
                       "610072007300210"
                       "0\n"),
              std::string::npos)
        << out;
    dlg->reject();
    EXPECT_EQ(options.m_nTunerLocation, 1);
}

TEST_F(Tuner, DamagedFilesOpenWithDefaults) {
    fs::create_directories(player("System"));
    // A full file of region 2 to cut from.
    peer("write " + quote(dir.path("full.dat")) + " 2 A=09000 B=09100 C=09200 D=09300");
    const std::string full = dir.read("full.dat");
    struct Case {
        const char* name;
        std::string bytes;
        int presets;
        int region;
    };
    std::string badRegion = full;
    badRegion[2] = 7;
    std::string badDigits = full;
    badDigits[5 + 26 + 21] = 'x';  // record 1's frequency
    const Case cases[] = {
        {"short", full.substr(0, 100), 3, 2},  // records 0 to 2 whole, 3 cut
        {"long", full + std::string(475, '\x7f'), 4, 2},
        {"region 7", badRegion, 4, 0},
        {"digits", badDigits, 3, 2},
        {"empty", std::string(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.m_nTunerLocation = 0;
        dir.write("player/System/Tuner.dat", c.bytes);
        open();
        EXPECT_EQ(countText(), countOf(c.presets));
        EXPECT_EQ(dlg->RegionCombo()->currentIndex(), c.region);
        EXPECT_EQ(options.m_nTunerLocation, c.region);
        for (int r = 4; r < 20; ++r)
            EXPECT_EQ(list().CellText(r, 1), "");
        dlg.reset();
    }
    // The long file is replaced by one of 525 bytes.
    dir.write("player/System/Tuner.dat", full + std::string(475, '\x7f'));
    open();
    dlg->OnSaveToPlayer();
    EXPECT_EQ(fs::file_size(player("System/Tuner.dat")), 525u);
}

// A preset the player holds outside its region's range, or off its step, opens as an empty
// preset: the same frequency typed in would have been refused.
TEST_F(Tuner, FrequenciesOutsideTheRegionOpenAsEmptyPresets) {
    fs::create_directories(player("System"));
    struct Case {
        int region;
        const char* entry;  // name=digits
        const char* shown;  // the frequency shown, "" for an empty preset
    };
    const Case cases[] = {
        {0, "Low=07600", ""},   {0, "Edge=08750", "87.5"},  {0, "Top=10800", "108.0"},
        {0, "High=10810", ""},  {0, "Far=99999", ""},       {1, "Japan=07600", "76.0"},
        {1, "Under=07590", ""}, {2, "Step=09855", "98.55"}, {2, "Off=09857", ""},
        {2, "Below=08700", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " in region " + std::to_string(c.region));
        peer("write " + quote(player("System/Tuner.dat")) + " " + std::to_string(c.region) +
             " Kept=09850 " + quote(c.entry));
        open();
        EXPECT_EQ(list().CellText(0, 2), c.region == 2 ? "98.50" : "98.5");
        EXPECT_EQ(list().CellText(1, 2).toStdString(), c.shown);
        EXPECT_EQ(list().CellText(1, 1).isEmpty(), !*c.shown) << "an empty preset has no name";
        EXPECT_EQ(countText(), countOf(*c.shown ? 2 : 1));
        dlg.reset();
    }
}

// The presets opened empty are named in one message when the file opens (from the player or by
// an import), before a save drops them: their channel, name and frequency.
TEST_F(Tuner, PresetsOpenedEmptyAreNamedOnceWhenTheFileOpens) {
    fs::create_directories(player("System"));
    peer("write " + quote(player("System/Tuner.dat")) +
         " 0 Kept=09850 High=10810 =07600 Low=07600");
    const std::string told =
        "These presets do not fit " + shelltest::n(LoadResString(651)) + " and were opened empty:";
    open();
    EXPECT_EQ(messages(), std::vector<std::string>{told});
    // The whole text, as the trace holds it (the lines after the first stand alone).
    const auto wholeText = [&] {
        std::ifstream in(dir.path("trace.txt"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    dlg.reset();
    std::ofstream(dir.path("trace.txt"), std::ios::trunc).close();
    open();
    const std::string text = wholeText();
    EXPECT_NE(
        text.find(told + "\nCH02 High (108.10 MHz)\nCH03 (76.00 MHz)\nCH04 Low (76.00 MHz)\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("Kept"), std::string::npos) << text;
    EXPECT_EQ(messages().size(), 1u);
    // A file whose presets all fit says nothing.
    peer("write " + quote(dir.path("fine.dat")) + " 1 Low=07600");
    list().ResetRows();
    EXPECT_EQ(dlg->ReadPresetFile(shelltest::win(dir.path("fine.dat"))), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{});
    // The same file imported in another band's file tells again, once.
    peer("write " + quote(dir.path("import.dat")) + " 2 Off=09857");
    EXPECT_EQ(dlg->ReadPresetFile(shelltest::win(dir.path("import.dat"))), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"These presets do not fit " +
                                                   shelltest::n(LoadResString(653)) +
                                                   " and were opened empty:"});
}

// ---- validation -------------------------------------------------------------------------------

TEST_F(Tuner, FrequenciesAreCheckedByTheRegion) {
    open();
    const std::string range0 =
        shelltest::n(talmo::text::format(LoadResString(648).c_str(), u"87.5MHz ~ 108.0MHz"));
    struct Case {
        int region;
        QString typed;
        bool stored;
        std::string message;
    };
    const Case cases[] = {
        {2, "98.55", true, ""}, {2, "98.57", false, str(655)}, {0, "108.0", true, ""},
        {0, "87.5", true, ""},  {0, "108.1", false, range0},   {0, "87.4", false, range0},
        {1, "76.0", true, ""},  {0, "87.6", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString() + " in region " + std::to_string(c.region));
        list().SetCellText(5, 2, "99.0");
        region(c.region);
        edit(5, 2, c.typed);
        EXPECT_EQ(list().CellText(5, 2), c.stored ? c.typed : QString("99.0"));
        EXPECT_EQ(messages(), c.message.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.message});
    }
    // 76.0 stays after switching to region 0, until it is edited again.
    region(1);
    edit(3, 2, "76.0");
    region(0);
    EXPECT_EQ(list().CellText(3, 2), "76.0");
    EXPECT_EQ(countText(), countOf(2));
    // An empty frequency clears the preset and lowers the count.
    edit(3, 2, "");
    EXPECT_EQ(list().CellText(3, 2), "");
    EXPECT_EQ(countText(), countOf(1));
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(Tuner, NamesOfTenCharactersAtMost) {
    open();
    edit(0, 1, "0123456789");
    EXPECT_EQ(list().CellText(0, 1), "0123456789");
    edit(0, 1, "   abcdefghij   ");
    EXPECT_EQ(list().CellText(0, 1), "abcdefghij");
    EXPECT_EQ(messages(), std::vector<std::string>{});
    edit(0, 1, "abcdefghijk");
    EXPECT_EQ(list().CellText(0, 1), "abcdefghij");
    EXPECT_EQ(messages(), std::vector<std::string>{str(658)});
    edit(0, 1, "");
    EXPECT_EQ(list().CellText(0, 1), "");
}

TEST_F(Tuner, FrequencyDigitsOfTexts) {
    struct Case {
        const char* text;
        const char* digits;
    };
    for (const Case& c : {Case{"98.5", "09850"}, Case{"98.05", "09805"}, Case{"98", "09800"},
                          Case{"", "00000"}, Case{"108.00", "10800"}, Case{"7.5", "00750"},
                          Case{"98.555", "09855"}, Case{"12345.6", "99960"}}) {
        char field[5];
        CTunerPresetDlg::FrequencyDigits(c.text, field);
        EXPECT_EQ(std::string(field, 5), c.digits) << c.text;
    }
}

// ---- editors ----------------------------------------------------------------------------------

TEST_F(Tuner, ClicksOpenEditorsOnlyOnTheFocusedRowsNameAndFrequency) {
    open();
    auto centre = [&](int r, int c) {
        return list().visualRect(list().model()->index(r, c)).center();
    };
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, centre(2, 0));
    EXPECT_EQ(list().Editor(), nullptr);
    EXPECT_EQ(list().currentRow(), 2);
    // A click reported for a row other than the focused one opens nothing.
    list().OnClick(4, 1);
    EXPECT_EQ(list().Editor(), nullptr);
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, centre(4, 1));
    ASSERT_NE(list().Editor(), nullptr);
    EXPECT_NE(dynamic_cast<CTunerNameEdit*>(list().Editor()), nullptr);
    EXPECT_EQ(list().m_nEditRow, 4);
    EXPECT_EQ(list().m_nEditColumn, 1);
    EXPECT_EQ(list().Editor()->objectName(), "38");
    QTest::keyClicks(list().Editor(), "Jazz");
    QTest::keyClick(list().Editor(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(list().CellText(4, 1), "Jazz");
    EXPECT_EQ(list().m_bEditing, 0);
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, centre(4, 2));
    ASSERT_NE(dynamic_cast<CTunerFreqEdit*>(list().Editor()), nullptr);
    QTest::keyClicks(list().Editor(), "101.3");
    QTest::keyClick(list().Editor(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(list().CellText(4, 2), "101.3");
}

TEST_F(Tuner, TabWalksTheEditorsAndStopsAtTheLastRow) {
    open();
    list().setCurrentCell(17, 1);
    QPointer<QWidget> first = list().EditName(17, 1, "");
    ASSERT_TRUE(first);
    QTest::keyClicks(first, "One");
    struct Step {
        int row, column;
    };
    for (const Step& s : {Step{17, 2}, Step{18, 1}, Step{18, 2}, Step{19, 1}, Step{19, 2}}) {
        QTest::keyClick(list().Editor(), Qt::Key_Tab);
        QApplication::processEvents();
        ASSERT_NE(list().Editor(), nullptr);
        EXPECT_EQ(list().m_nEditRow, s.row);
        EXPECT_EQ(list().m_nEditColumn, s.column);
        EXPECT_EQ(list().m_bEditing, 1);
        EXPECT_TRUE(list().Editor()->hasFocus());
    }
    EXPECT_FALSE(first);  // the old editors deleted themselves
    EXPECT_EQ(list().CellText(17, 1), "One");
    QPointer<QWidget> last = list().Editor();
    QTest::keyClick(last, Qt::Key_Tab);
    QApplication::processEvents();
    EXPECT_FALSE(last);
    EXPECT_EQ(list().m_bEditing, 0);
}

TEST_F(Tuner, EscapeKeepsTheOldText) {
    open();
    list().SetCellText(1, 1, "Old");
    list().SetCellText(1, 2, "90.0");
    for (int column : {1, 2}) {
        list().setCurrentCell(1, column);
        QWidget* e =
            column == 1 ? list().EditName(1, 1, "Old") : list().EditFrequency(1, 2, "90.0");
        QTest::keyClicks(e, column == 1 ? "New" : "95");
        QTest::keyClick(e, Qt::Key_Escape);
        QApplication::processEvents();
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(list().m_bEditing, 0);
    }
    EXPECT_EQ(list().CellText(1, 1), "Old");
    EXPECT_EQ(list().CellText(1, 2), "90.0");
}

TEST_F(Tuner, ScrollingOrTheWheelEndsTheEdit) {
    open();
    // A shorter list so that it scrolls.
    list().setFixedHeight(120);
    QApplication::processEvents();
    list().setCurrentCell(0, 1);
    QPointer<QWidget> e = list().EditName(0, 1, "");
    QTest::keyClicks(e, "Wheel");
    QWheelEvent wheel(QPointF(20, 20), list().viewport()->mapToGlobal(QPointF(20, 20)), {},
                      QPoint(0, -120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list().viewport(), &wheel);
    EXPECT_TRUE(list().m_wheelTimer.isActive());
    QApplication::processEvents();
    EXPECT_FALSE(e);
    EXPECT_EQ(list().CellText(0, 1), "Wheel");
    QTest::qWait(80);
    EXPECT_FALSE(list().m_wheelTimer.isActive());

    list().setCurrentCell(3, 1);
    e = list().EditName(3, 1, "");
    QTest::keyClicks(e, "Bar");
    list().verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QApplication::processEvents();
    EXPECT_FALSE(e);
    EXPECT_EQ(list().CellText(3, 1), "Bar");
}

// ---- the player -------------------------------------------------------------------------------

TEST_F(Tuner, SavingToThePlayer) {
    open();
    // With no set preset nothing happens.
    dlg->OnSaveToPlayer();
    EXPECT_FALSE(fs::exists(player("System/Tuner.dat")));
    EXPECT_EQ(messages(), std::vector<std::string>{});

    edit(0, 1, "News");
    edit(0, 2, "95.9");
    edit(7, 2, "104.2");
    dlg->OnSaveToPlayer();
    EXPECT_EQ(messages(), std::vector<std::string>{str(645)});
    exportTo("same.dat");
    EXPECT_TRUE(shelltest::same(player("System/Tuner.dat"), dir.path("same.dat")));

    // A player whose file cannot be replaced: the failure only.
    const std::string before = dir.read("player/System/Tuner.dat");
    chmod(player("System/Tuner.dat").c_str(), 0444);
    chmod(player("System").c_str(), 0555);
    edit(1, 2, "99.9");
    dlg->OnSaveToPlayer();
    chmod(player("System").c_str(), 0755);
    EXPECT_EQ(messages(), std::vector<std::string>{str(657)});
    EXPECT_EQ(dir.read("player/System/Tuner.dat"), before);

    // Without a player.
    g_desk.connected = 0;
    dlg->OnSaveToPlayer();
    EXPECT_EQ(messages(), std::vector<std::string>{str(157)});
}

TEST_F(Tuner, ImportAndExportThroughTheFileDialog) {
    // The first dialog opens in the home folder, the next in the folder chosen last: never in
    // the installation.
    fs::create_directories(dir.path("home"));
    shelltest::EnvOverride home("HOME", dir.path("home"));
    open();
    edit(2, 1, "Talk");
    edit(2, 2, "88.1");
    // Typed without an extension, the export gets ".dat".
    const std::string base = dir.path("exported");
    const std::string homeFolder = dir.path("home");
    whenFileDialog([base, homeFolder](QFileDialog* d) {
        EXPECT_EQ(d->directory().absolutePath().toStdString(), homeFolder);
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        chooseFileIn(d, base);
        static_cast<QDialog*>(d)->accept();
    });
    dlg->OnExport();
    ASSERT_TRUE(fs::exists(base + ".dat"));
    EXPECT_FALSE(fs::exists(base));
    EXPECT_NE(peer("read " + quote(base + ".dat")).find("2|Talk|08810"), std::string::npos);

    peer("write " + quote(dir.path("in.dat")) + " 2 'Fine=09805'");
    const std::string in = dir.path("in.dat");
    const std::string last = dir.path();
    whenFileDialog([in, last](QFileDialog* d) {
        EXPECT_EQ(d->directory().absolutePath().toStdString(), last);
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
        chooseFileIn(d, in);
        static_cast<QDialog*>(d)->accept();
    });
    dlg->OnImport();
    EXPECT_EQ(list().CellText(0, 1), "Fine");
    EXPECT_EQ(list().CellText(0, 2), "98.05");
    EXPECT_EQ(list().CellText(2, 1), "");  // the rows were emptied first
    EXPECT_EQ(dlg->RegionCombo()->currentIndex(), 2);
    EXPECT_EQ(countText(), countOf(1));

    // A cancelled dialog changes nothing.
    whenFileDialog([](QFileDialog* d) { d->reject(); });
    dlg->OnImport();
    EXPECT_EQ(list().CellText(0, 1), "Fine");
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

// ---- the look ---------------------------------------------------------------------------------

TEST_F(Tuner, GrabbedAfterOpeningThreePresets) {
    fs::create_directories(player("System"));
    peer("write " + quote(player("System/Tuner.dat")) +
         " 0 'Alpha=08800' 'Beta=09500' 'Gamma=10700'");
    open();
    list().selectionModel()->clear();  // no row drawn as selected
    QApplication::processEvents();
    for (int r = 0; r < 20; ++r) {
        EXPECT_EQ(list().rowHeight(r), 16) << r;
        EXPECT_EQ(list().rowViewportPosition(r), 16 * r) << r;
        const QRect row = list().visualRect(list().model()->index(r, 0));
        EXPECT_TRUE(list().viewport()->rect().contains(row)) << r;
    }
    const QImage image = list().viewport()->grab().toImage();
    const QColor base = image.pixelColor(list().visualRect(list().model()->index(10, 1)).center());
    // Pixels other than the cell's background inside the cell (the grid lines excluded).
    auto inked = [&](int r, int c) {
        const QRect cell = list().visualRect(list().model()->index(r, c)).adjusted(2, 2, -2, -2);
        int n = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                if (image.pixelColor(x, y) != base) ++n;
        return n;
    };
    for (int r = 0; r < 20; ++r)
        for (int c = 1; c <= 2; ++c) {
            if (r < 3)
                EXPECT_GT(inked(r, c), 5) << r << "," << c;
            else
                EXPECT_EQ(inked(r, c), 0) << r << "," << c;
        }
    // An editor lies over its cell as placed: 4 pixels in, 3 narrower, the row's band.
    list().setCurrentCell(1, 2);
    QWidget* e = list().EditFrequency(1, 2, list().CellText(1, 2));
    ASSERT_NE(e, nullptr);
    const QRect cell = list().visualRect(list().model()->index(1, 2));
    EXPECT_EQ(e->geometry(), QRect(cell.left() + 4, cell.top(), 110 - 3, cell.height()));
    const char* shots = std::getenv("TALMO_TUNER_SHOTS");
    if (shots) dlg->grab().save(QString::fromUtf8(shots) + "/tuner-dialog.png");
}

}  // namespace
