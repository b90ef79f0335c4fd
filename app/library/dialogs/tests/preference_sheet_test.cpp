// The preferences sheet offscreen with the English bundle: the banner against bitmap 148, the
// pages' values in and out, the folder chooser (a stand-in picker), the file types against a
// registry of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>

#include "app_services.h"
#include "cddb_client.h"
#include "common/edit_ex.h"
#include "common/resource_module.h"
#include "folder_dialog.h"
#include "option_info.h"
#include "preference_sheet.h"
#include "stub_engine.h"
#include "support.h"
#include "ui_support.h"
#include "utils.h"
#include "win/path.h"

namespace {

// Gives each test its own temporary folder, registry and options, plus the loaded bundle. Tests
// either call open(), which shows the sheet at once, or build the sheet themselves when values
// have to be set before the pages read them.
class PrefSheet : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        // Drive F is mapped to the temporary folder, so the internal path F:\Rips and the native
        // path dir.path("Rips") name the same place.
        shelltest::useDrives("F=" + dir.path() + ":fixed");
    }
    void TearDown() override {
        // The sheet goes first, while the picker and the strings are still in place; the picker is
        // then reset so that one set by a test does not reach the next one.
        sheet.reset();
        SetFolderPicker(nullptr);
        strings.Free();
    }
    // Replaces any sheet opened before, so pointers and references into the old one, such as its
    // pages and value structures, are no longer valid after this call. The provider returns no
    // client, which leaves the service buttons without a service.
    CPreferenceSheet& open(UINT page) {
        sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, page, options,
                                                   [] { return nullptr; });
        sheet->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        return *sheet;
    }
    // Presses OK (or Cancel) and answers IDOK or IDCANCEL as DoModal would.
    void press(int id) {
        // The click is delivered before mouseClick returns; the events it posted are handled next,
        // so the result and the stored values can be checked right after press().
        QTest::mouseClick(sheet->Button(id), Qt::LeftButton);
        QApplication::processEvents();
    }

    // The order of these members matters: the registry is built from dir, and the sheet is
    // declared last so that it is destroyed before the options it was given and the strings.
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    CResourceModule strings;
    OPTION_INFO options;
    std::unique_ptr<CPreferenceSheet> sheet;
};

// Reads the expected text from the loaded bundle instead of repeating it in the tests, so it works
// only between SetUp and TearDown.
QString text(UINT id) {
    return QString::fromStdU16String(LoadResString(id));
}

TEST_F(PrefSheet, OpensOnTheStartPage) {
    open(1);
    EXPECT_EQ(sheet->GetActiveIndex(), 1);
    EXPECT_EQ(sheet->Tabs()->currentWidget(), &sheet->CDOptionPage());
    // A page gets its window only when it is first activated. Opening on page 1 therefore leaves
    // pages 0 and 2 without one, and tests that look at a page's controls must activate that page
    // first.
    EXPECT_TRUE(sheet->CDOptionPage().HasWindow());
    EXPECT_FALSE(sheet->GeneralPage().HasWindow());
    EXPECT_FALSE(sheet->FileTypePage().HasWindow());
}

TEST_F(PrefSheet, TheBannerIsBitmap148WithThePagesTexts) {
    open(0);
    const QImage& bitmap = sheet->Bitmap();
    ASSERT_FALSE(bitmap.isNull());
    // Handles pending paints before taking the picture, and converts it to RGB32 so that pixels
    // can be compared as plain values.
    auto grabBanner = [&] {
        QApplication::processEvents();
        return sheet->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage first = grabBanner();
    const int right = sheet->rect().right();
    // A QRect built from two points includes both of them, so the title covers rows 10 to 24 and
    // the description rows 30 to 44, each from column 100 to the right edge.
    const QRect title(QPoint(100, 10), QPoint(right, 24));
    const QRect description(QPoint(100, 30), QPoint(right, 44));
    int white = 0, differ = 0;
    // Outside the two text areas each pixel must equal the bitmap's. In the title area only the
    // white pixels are counted, and the description area is left out of this pass.
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x) {
            const QPoint p(x, y);
            const QRgb got = first.pixel(p);
            if (title.contains(p)) {
                if (got == qRgb(255, 255, 255)) ++white;
            } else if (!description.contains(p)) {
                // Each difference is counted, but only the first four are reported by position,
                // which keeps a wholly wrong banner from flooding the output.
                if (got != bitmap.pixel(p) && ++differ < 5)
                    ADD_FAILURE() << "banner differs at " << x << "," << y;
            }
        }
    // More than 20 white pixels in the title area are taken as proof that a text was drawn there
    // in white, without depending on exact glyph shapes.
    EXPECT_GT(white, 20);
    EXPECT_EQ(differ, 0);

    // Another page: the banner paints again with its texts.
    const int paints = sheet->m_nBannerPaints;
    sheet->SetActivePage(2);
    const QImage second = grabBanner();
    EXPECT_GT(sheet->m_nBannerPaints, paints);
    EXPECT_NE(first.copy(title), second.copy(title));
    EXPECT_NE(first.copy(description), second.copy(description));
    // What page 2 shows is what a banner drawn with its texts shows.
    sheet->SetActivePage(0);
    // Returning to page 0 must give the same title pixels as at the start, so nothing of page 2's
    // text is left behind.
    EXPECT_EQ(grabBanner().copy(title), first.copy(title));
}

TEST_F(PrefSheet, ValuesComeBackUnchangedOnOK) {
    open(0);
    sheet.reset();
    // The new sheet is built but not yet shown, so that the values can be set before the pages
    // load them into their controls.
    sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, 0, options,
                                               [] { return nullptr; });
    // g and cd refer to the sheet's own structures. OK writes back into them, so they can be
    // checked after the sheet closes, as long as the sheet object exists.
    PREF_GENERAL_VALUES& g = sheet->General();
    g = {1, 0, 1, 0, 1, 1};
    PREF_CDOPTION_VALUES& cd = sheet->CDOption();
    cd.autocdplay = 1;
    cd.encodingpath = u"F:\\Rips";
    cd.enablecddb = 1;
    cd.autoeject = 0;
    cd.addlibrary = 1;
    cd.encodebitrate = 5;
    cd.encodeformat = 1;
    sheet->show();
    // Visiting each page creates its window and controls, which the checks below read and from
    // which OK collects the values.
    for (int page : {0, 1, 2})
        sheet->SetActivePage(page);
    EXPECT_TRUE(sheet->GeneralPage().Check(1032)->isChecked());
    EXPECT_FALSE(sheet->GeneralPage().Check(1000)->isChecked());
    EXPECT_FALSE(sheet->GeneralPage().Check(1034)->isChecked());  // the tuner presets
    EXPECT_TRUE(sheet->GeneralPage().Check(1035)->isChecked());   // program updates
    // The stored numbers are list indexes: 5 selects the entry "192 Kbps" and 1 selects the format
    // named by string 547.
    EXPECT_EQ(sheet->CDOptionPage().m_cbEncodeBitrate->currentText(), "192 Kbps");
    EXPECT_EQ(sheet->CDOptionPage().m_cbEncodeFormat->currentText(), text(547));
    press(IDOK);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_EQ(g.autoexecute, 1);
    EXPECT_EQ(g.autodevice, 0);
    EXPECT_EQ(g.staytop, 1);
    EXPECT_EQ(g.autopreset, 0);
    EXPECT_EQ(g.autoupdate, 1);
    EXPECT_EQ(g.autofirmware, 1);
    EXPECT_EQ(cd.autocdplay, 1);
    EXPECT_EQ(cd.encodingpath, u"F:\\Rips");
    EXPECT_EQ(cd.enablecddb, 1);
    EXPECT_EQ(cd.autoeject, 0);
    EXPECT_EQ(cd.addlibrary, 1);
    EXPECT_EQ(cd.encodebitrate, 5);
    EXPECT_EQ(cd.encodeformat, 1);
}

// The folder for ripped files is shown and typed in its native form and kept in the internal
// one; what the internal form cannot carry leaves it as it was. The page is drawn to a picture
// when TALMO_SCREENSHOT_DIR names a folder, to be looked at.
TEST_F(PrefSheet, TheRipFolderIsShownAndTypedNatively) {
    std::filesystem::create_directories(dir.path("Rips Ü"));
    // The remembered folder and the encoding path start out the same; the non-ASCII letter checks
    // that the conversion to the native form keeps such names intact.
    options.m_strDirectory = u"F:\\Rips Ü";
    sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, 1, options,
                                               [] { return nullptr; });
    sheet->CDOption().encodingpath = u"F:\\Rips Ü";
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    EXPECT_EQ(sheet->CDOptionPage().m_editEncodingPath->text().toStdString(), dir.path("Rips Ü"));
    // Matches a drive letter, a colon and a backslash, where the letter is not the end of a longer
    // word. "F:\Rips" matches, while in "Disc:\" the c follows another letter and does not.
    const QRegularExpression driveForm(QStringLiteral("(^|[^A-Za-z])[A-Za-z]:\\\\"));
    const char* shots = std::getenv("TALMO_SCREENSHOT_DIR");
    for (int page : {0, 1, 2}) {
        sheet->SetActivePage(page);
        QApplication::processEvents();
        // Goes through all widgets at any depth on the visited pages, but takes text only from
        // labels and line edits; for other kinds the string stays empty and the check passes.
        for (QWidget* w : sheet->findChildren<QWidget*>()) {
            QString shown;
            if (auto* l = qobject_cast<QLabel*>(w))
                shown = l->text();
            else if (auto* e = qobject_cast<QLineEdit*>(w))
                shown = e->text();
            EXPECT_FALSE(shown.contains(driveForm)) << shown.toStdString();
        }
        if (shots)
            sheet->grab().save(QString::fromUtf8(shots) + "/preferences-" + QString::number(page) +
                               ".png");
    }
    // The loop ended on page 2, so the page with the folder edit is brought back before typing
    // into it.
    sheet->SetActivePage(1);
    struct Case {
        std::string typed;
        std::u16string kept;
    };
    // A plain native path is turned into its drive F form, and surrounding spaces are trimmed. A
    // name with a colon cannot be expressed in that form, so the previous folder stays.
    const Case cases[] = {
        {dir.path("Neu"), u"F:\\Neu"},
        {"  " + dir.path("Rips Ü") + " ", u"F:\\Rips Ü"},
        {dir.path("a:b"), u"F:\\Rips Ü"},  // not a name the internal form carries
        {"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The value is set again before each case, so a result does not depend on the case before
        // it and a kept value can be told from a stored one.
        sheet->CDOption().encodingpath = u"F:\\Rips Ü";
        sheet->CDOptionPage().m_editEncodingPath->setText(QString::fromStdString(c.typed));
        // Only the page's own OK handling is called; the sheet stays open for the next case.
        sheet->CDOptionPage().OnOK();
        EXPECT_EQ(sheet->CDOption().encodingpath, c.kept);
    }
}

TEST_F(PrefSheet, AnIndexOutsideItsListKeepsThePreviousValue) {
    struct Case {
        int format, bitrate;
    };
    // Format 2 lies just past the list's last index 1, and bitrate 7 is likewise outside its list.
    // Negative and far too large numbers are treated the same way.
    for (const Case& c : {Case{2, 7}, Case{-1, -1}, Case{9, 99}}) {
        sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, 1, options,
                                                   [] { return nullptr; });
        sheet->CDOption().encodeformat = c.format;
        sheet->CDOption().encodebitrate = c.bitrate;
        sheet->show();
        // An index without an entry leaves the combo with nothing selected. OK then sees -1 and
        // keeps the stored number, so a value this page does not know survives being shown.
        EXPECT_EQ(sheet->CDOptionPage().m_cbEncodeFormat->currentIndex(), -1);
        EXPECT_EQ(sheet->CDOptionPage().m_cbEncodeBitrate->currentIndex(), -1);
        press(IDOK);
        EXPECT_EQ(sheet->CDOption().encodeformat, c.format);
        EXPECT_EQ(sheet->CDOption().encodebitrate, c.bitrate);
    }
    // A chosen entry is stored.
    sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, 1, options,
                                               [] { return nullptr; });
    sheet->CDOption().encodebitrate = 99;
    sheet->show();
    // A real selection replaces the stored 99 by the chosen index 3.
    sheet->CDOptionPage().m_cbEncodeBitrate->setCurrentIndex(3);
    press(IDOK);
    EXPECT_EQ(sheet->CDOption().encodebitrate, 3);
}

TEST_F(PrefSheet, TheChosenFolderIsRememberedAtOnce) {
    std::vector<FolderPickRequest> asked;
    std::string answer = dir.path();  // drive F's root
    // Both locals are captured by reference: asked collects each request, and a later change to
    // answer decides what the next click returns.
    SetFolderPicker([&](const FolderPickRequest& r) -> std::optional<QString> {
        asked.push_back(r);
        return QString::fromStdString(answer);
    });
    options.m_strDirectory = u"F:\\Before";
    open(1);
    sheet->CDOption();
    // The picker runs within the click, so the request, the edit's text and the remembered folder
    // can be checked immediately.
    QTest::mouseClick(sheet->CDOptionPage().Button(1043), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, text(523));
    // A drive root loses its backslash in the remembered folder; the edit shows the folder as
    // the user knows it.
    EXPECT_EQ(sheet->CDOptionPage().m_editEncodingPath->text().toStdString(), dir.path());
    EXPECT_EQ(options.m_strDirectory, u"F:");

    // Cancel keeps the remembered folder but not the new folder for ripped files.
    sheet.reset();
    sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, 1, options,
                                               [] { return nullptr; });
    sheet->CDOption().encodingpath = u"F:\\Old";
    std::filesystem::create_directories(dir.path("New"));
    answer = dir.path("New");
    sheet->show();
    QTest::mouseClick(sheet->CDOptionPage().Button(1043), Qt::LeftButton);
    EXPECT_EQ(sheet->CDOptionPage().m_editEncodingPath->text().toStdString(), dir.path("New"));
    // The choice had already stored F:\New as the remembered folder when the picker returned, so
    // Cancel does not take it back. The encoding path is written only on OK and therefore still
    // holds F:\Old.
    press(IDCANCEL);
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_EQ(options.m_strDirectory, u"F:\\New");
    EXPECT_EQ(sheet->CDOption().encodingpath, u"F:\\Old");

    // A cancelled chooser changes nothing.
    SetFolderPicker([](const FolderPickRequest&) { return std::optional<QString>(); });
    QTest::mouseClick(sheet->CDOptionPage().Button(1043), Qt::LeftButton);
    EXPECT_EQ(options.m_strDirectory, u"F:\\New");
}

// A row is ticked when the desktop gives every MIME type of it to the program, whatever the class
// value says, and partly ticked when it gives some; .cda, which the desktop has no type for,
// shows the choice kept. OK tells the rows whose tick the user changed from the one shown.
TEST_F(PrefSheet, FileTypes) {
    // The class values say the opposite of the desktop's list below: .mp3 is the program's here
    // but not there, and .wma the other way round. The ticks expected later show that the
    // desktop's list decides.
    reg.import(
        u"[HKEY_CLASSES_ROOT\\.mp3]\r\n@=\"talmohub.File\"\r\n"
        u"[HKEY_CLASSES_ROOT\\.wma]\r\n@=\"other.File\"\r\n");
    // Must stay in scope to the end of the test, because each new sheet reads the associations
    // again from this folder.
    shelltest::EnvOverride config("XDG_CONFIG_HOME", dir.path("config"));
    // .wav is the program's for one of its two types only; the lines end in CRLF.
    dir.write("config/mimeapps.list",
              "[Default Applications]\r\naudio/mpeg=other.desktop;talmo-hub.desktop;\r\n"
              "audio/x-ms-wma=talmo-hub.desktop\r\naudio/x-wav=talmo-hub.desktop;\r\n"
              "audio/x-scpls=talmo-hub.desktop;\r\n"
              "[Added Associations]\r\naudio/x-mpegurl=talmo-hub.desktop;\r\n");
    // The bits are row numbers: 3 is .cda and 4 is .m3u. Bit 3 ticks .cda, which has no MIME type
    // to ask about; bit 4 has no effect, as the desktop's answer for .m3u comes first.
    options.m_nExtension = 1 << 3 | 1 << 4;
    // Never shown: no association changes.
    open(0);
    press(IDOK);
    // Each vector starts with a 99 so that the empty results below prove that the calls clear what
    // was in them.
    std::vector<int> chosen{99}, notChosen{99}, changed{99};
    sheet->GetFileTypes(chosen, notChosen);
    sheet->GetChangedFileTypes(changed);
    EXPECT_EQ(chosen, std::vector<int>{});
    EXPECT_EQ(notChosen, std::vector<int>{});
    EXPECT_EQ(changed, std::vector<int>{});

    open(2);
    QTreeWidget* list = sheet->FileTypePage().m_listFileTypes;
    ASSERT_EQ(list->topLevelItemCount(), 6);
    const char* exts[] = {".mp3", ".wma", ".wav", ".cda", ".m3u", ".pls"};
    // Rows and string ids do not run in the same order: .cda in row 3 uses 528 and .m3u in row 4
    // uses 527.
    const UINT texts[] = {524, 525, 526, 528, 527, 529};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(list->topLevelItem(i)->text(0), exts[i]);
        EXPECT_EQ(list->topLevelItem(i)->text(1), text(texts[i]));
        // Rows 1, 3 and 5 are fully the program's, row 2 has one of its two types, and rows 0 and
        // 4 have none.
        EXPECT_EQ(list->topLevelItem(i)->checkState(0), i == 1 || i == 3 || i == 5 ? Qt::Checked
                                                        : i == 2 ? Qt::PartiallyChecked
                                                                 : Qt::Unchecked)
            << exts[i];
    }
    press(IDOK);
    sheet->GetFileTypes(chosen, notChosen);
    sheet->GetChangedFileTypes(changed);
    EXPECT_EQ(chosen, (std::vector<int>{1, 3, 5}));
    // The partly ticked row 2 counts as not chosen. It is also absent from the changed rows, so
    // leaving it alone does not give up the type the program already has.
    EXPECT_EQ(notChosen, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(changed, std::vector<int>{}) << "nothing was changed";

    // Select All changes the rows it ticks, the partly ticked one too; Clear All likewise.
    open(2);
    QTest::mouseClick(sheet->FileTypePage().Button(1035), Qt::LeftButton);
    press(IDOK);
    sheet->GetFileTypes(chosen, notChosen);
    sheet->GetChangedFileTypes(changed);
    EXPECT_EQ(chosen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(notChosen, std::vector<int>{});
    // Rows 1, 3 and 5 were ticked before, so Select All changes only 0, 2 and 4.
    EXPECT_EQ(changed, (std::vector<int>{0, 2, 4}));

    // Nothing here writes to the desktop's list, so the reopened page starts with the same ticks
    // as before, not with the result of Select All.
    open(2);
    QTest::mouseClick(sheet->FileTypePage().Button(1036), Qt::LeftButton);
    press(IDOK);
    sheet->GetFileTypes(chosen, notChosen);
    sheet->GetChangedFileTypes(changed);
    EXPECT_EQ(notChosen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Rows 0 and 4 were already clear. The partly ticked row 2 counts as changed in both
    // directions, since neither full tick nor no tick is what was shown.
    EXPECT_EQ(changed, (std::vector<int>{1, 2, 3, 5}));

    // A row ticked and cleared again before OK is unchanged.
    open(2);
    // The earlier pointer belonged to a sheet that open() has since replaced, so the list is
    // fetched again.
    list = sheet->FileTypePage().m_listFileTypes;
    list->topLevelItem(0)->setCheckState(0, Qt::Checked);
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    press(IDOK);
    sheet->GetChangedFileTypes(changed);
    // The final tick is compared with the one first shown; the number of clicks in between does
    // not matter.
    EXPECT_EQ(changed, std::vector<int>{});
}

// ---- the CD database service -------------------------------------------------------------------

// A service control that records the calls the page makes; `ready` answers the ready state and
// `failOwner` fails the owner-window call.
class RecordingControl : public IIdentifyControl {
  public:
    // The calls in the order they arrive, with their distinguishing argument where there is one.
    // The test reads and clears them through its raw pointer while the client holds the reference.
    std::vector<std::string> calls;
    LONG ready = 0;
    bool failOwner = false;

    // Answers for the three interfaces this object implements. The caller receives a counted
    // reference, hence the AddRef; for any other id the out pointer is set to null.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch ||
            iid == talmo::com::uuidof<IIdentifyControl>()) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // The new count is kept in a local because refs is gone once the object has deleted itself.
    ULONG Release() override {
        const ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetReadyState(LONG retry, LONG* answer) override {
        // The retry argument is recorded as well, so the test can tell a first question, "ready
        // 0", from a repeated one, "ready 1".
        calls.push_back("ready " + std::to_string(retry));
        *answer = ready;
        // The call itself succeeds in either case; not being ready is told only through the
        // answer.
        return S_OK;
    }
    HRESULT Initialize(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT GetOptions(IIdentifyOptions**) override { return E_NOTIMPL; }
    HRESULT SetOptions(IIdentifyOptions*) override { return E_NOTIMPL; }
    HRESULT GetMciToc(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT LookupToc(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT GetMatch(IDispatch**) override { return E_NOTIMPL; }
    HRESULT SetOwnerWindow(HWND, LONG) override {
        // Recorded before the result is chosen, so a failing call still shows up in the list.
        calls.push_back("owner");
        return failOwner ? E_FAIL : S_OK;
    }
    HRESULT Close() override { return S_OK; }
    HRESULT GetFullDisc(IIdentifyDisc*, LONG, IIdentifyDisc**) override { return E_NOTIMPL; }
    HRESULT ShowDiscDialog(IIdentifyDisc*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT GetDiscFromToc(BSTR, BSTR, LONG, IIdentifyDisc**) override { return E_NOTIMPL; }
    HRESULT SubmitDisc(IIdentifyDisc*, LONG) override { return E_NOTIMPL; }
    HRESULT GetGenreList(LONG, IIdentifyGenreList**) override { return E_NOTIMPL; }
    HRESULT GetSecondList(LONG, IIdentifySecondList**) override { return E_NOTIMPL; }
    // Sent by button 1053, while Command52 belongs to button 1052.
    HRESULT Command51() override {
        calls.push_back("51");
        return S_OK;
    }
    HRESULT Command52() override {
        calls.push_back("52");
        return S_OK;
    }
    HRESULT GetTrackRecordingId(IIdentifyDisc*, LONG, BSTR*) override { return E_NOTIMPL; }

  private:
    // Private, so that the object can be destroyed only through Release and cannot be placed on
    // the stack.
    virtual ~RecordingControl() = default;
    // Starts at one for the creator's reference, which the client's pointer takes over by attach.
    ULONG refs = 1;
};

// The engine the client is made for; the page never reaches it.
class NoEngine : public shelltest::StubEngine {
  public:
    BOOL Init(IPlayerWindow*) override { return FALSE; }
};

TEST_F(PrefSheet, ServiceButtonsReachTheServiceOnlyWhenReady) {
    NoEngine engine;
    CCddbClient client(engine);
    auto* control = new RecordingControl;
    // attach takes the reference without counting it again. The raw pointer kept here remains
    // usable as long as the client holds the control.
    client.m_pControl.attach(control);
    sheet = std::make_unique<CPreferenceSheet>(u"Preferences", nullptr, 1, options,
                                               [&client] { return &client; });
    sheet->show();
    struct Case {
        int button;
        LONG ready;
        bool failOwner;
        std::vector<std::string> calls;
    };
    // For 1052 the owner window is set first, then the client asks for the ready state. With
    // answer 0 it asks again with retry 1, the page asks once more, and 52 is not sent. With
    // answer 1 there is no retry, the page's question follows, and 52 goes out. 1053 sends 51
    // without asking.
    const Case cases[] = {
        // Not ready: asked again by the client, then once more by the page; nothing sent.
        {1052, 0, false, {"owner", "ready 0", "ready 1", "ready 0"}},
        {1052, 1, false, {"owner", "ready 0", "ready 0", "52"}},
        {1053, 1, false, {"owner", "51"}},
        // A failing service ends the request without a message.
        {1052, 1, true, {"owner"}},
        {1053, 1, true, {"owner"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.button) + " ready " + std::to_string(c.ready));
        // All three are set before the click, so the recorded list holds only what this case
        // caused.
        control->calls.clear();
        control->ready = c.ready;
        control->failOwner = c.failOwner;
        QTest::mouseClick(sheet->CDOptionPage().Button(c.button), Qt::LeftButton);
        EXPECT_EQ(control->calls, c.calls);
    }
    // The provider refers to the local client, so the sheet has to go before the client does;
    // TearDown would come too late, after this function's locals are destroyed.
    sheet.reset();
}

TEST_F(PrefSheet, ServiceButtonsWithoutAClientDoNothing) {
    // open() supplies a provider that returns null, so both clicks must pass without a client and
    // leave the sheet on screen.
    open(1);
    QTest::mouseClick(sheet->CDOptionPage().Button(1052), Qt::LeftButton);
    QTest::mouseClick(sheet->CDOptionPage().Button(1053), Qt::LeftButton);
    EXPECT_TRUE(sheet->isVisible());
    // Pictures of the three pages are saved only when the variable names a folder; otherwise the
    // test ends with the check above.
    if (const char* shots = std::getenv("TALMO_PREF_SHOTS"))
        for (int page : {0, 1, 2}) {
            sheet->SetActivePage(page);
            QApplication::processEvents();
            sheet->grab().save(QString::fromUtf8(shots) + "/preferences-" + QString::number(page) +
                               ".png");
        }
}

}  // namespace
