// Every dialog of SongLookup shown in Korean: no label keeps an English text of the bundles
// (the sheets' buttons and tabs once did).
#include <QApplication>

#include "bundle_texts.h"
#include "common/resource_module.h"
#include "common/resources.h"
#include "progress_dialog.h"
#include "sheet_test_support.h"
#include "ui/find_music_sheet.h"
#include "ui/lookup_dialogs.h"
#include "ui/picture_view.h"
#include "ui/song_lookup_sheet.h"
#include "win/path.h"

using namespace talmo::songinfo;
using namespace sheettest;

namespace {

// Swaps the base fixture's made-up strings for the Korean bundle and holds the texts of both
// language bundles as sets. The test builds each dialog, gathers the texts it shows and passes
// them with the two sets to EnglishLeftovers; an empty result means the dialog is clean.
class KoreanDialogs : public SheetTest {
  protected:
    void SetUp() override {
        SheetTest::SetUp();
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubKor.lang";
        ASSERT_TRUE(korean.Load(*talmo::fs::toWindows(bundle))) << bundle;
        // Replaces the loader from SheetTest::SetUp, whose "s<id>" texts belong to neither
        // language. It has to come after the base SetUp, which creates the engine.
        engine->loadString = [](UINT id) { return talmo::resources::loadString(id); };
        english = bundletexts::BundleTexts("tHubEng.lang");
        // With no English texts to look for, the later comparisons could pass without proving
        // anything.
        ASSERT_FALSE(english.empty());
        other = bundletexts::BundleTexts("tHubKor.lang");
    }
    void TearDown() override {
        korean.Free();
        SheetTest::TearDown();
    }
    // The window's English leftovers, for a failure message (empty when there are none).
    std::string leftovers(const QWidget& window) {
        std::string text;
        for (const QString& t :
             bundletexts::EnglishLeftovers(bundletexts::ShownTexts(window), english, other))
            text += "\"" + t.toStdString() + "\" ";
        return text;
    }
    CResourceModule korean;
    std::set<QString> english, other;
};

TEST_F(KoreanDialogs, NoDialogKeepsAnEnglishLabel) {
    CSongItem* item = song(mp3("a.mp3"), 0);
    // The same path is the key under which song() put the item into the engine's map.
    engine->m_arrNoMatch = {item->m_strPath};
    {
        SCOPED_TRACE("music information sheet");
        CSongLookupSheet sheet(*engine, u"", host, 0);
        // The control and the song are in place before OnInitDialog, which is called directly
        // because no modal loop runs here.
        sheet.m_pControl = engine->m_pControl;
        sheet.SetSongItem(item);
        sheet.OnInitDialog();
        sheet.m_tabs->setCurrentIndex(1);
        EXPECT_EQ(leftovers(sheet), "");
    }
    for (int page : {0, 1}) {
        SCOPED_TRACE(page ? "recognition sheet, no-match page" : "recognition sheet, match page");
        CFindMusicSheet sheet(*engine, u"", host, page);
        sheet.OnInitDialog();
        EXPECT_EQ(leftovers(sheet), "");
    }
    {
        SCOPED_TRACE("match chooser");
        CMatchList_Dlg chooser(*engine);
        chooser.m_pControl = engine->m_pControl;
        chooser.m_bSingleDisc = 1;
        // Ten tracks, "Song 1" to "Song 10", with track 1 as the matched one.
        chooser.m_pDisc = disc(release(u"Album", 10, 1));
        chooser.OnInitDialog();
        EXPECT_EQ(leftovers(chooser), "");
    }
    {
        SCOPED_TRACE("search text");
        CSearchInput_Dlg search;
        EXPECT_EQ(leftovers(search), "");
    }
    {
        SCOPED_TRACE("progress");
        CFindMusicProgressDlg progress(*engine);
        EXPECT_EQ(leftovers(progress), "");
    }
    {
        SCOPED_TRACE("picture viewer");
        CPictureView_Dlg viewer;
        EXPECT_EQ(leftovers(viewer), "");
    }
    {
        SCOPED_TRACE("questions and notices");
        std::string left;
        // These texts have no window to walk, so leftovers() cannot serve; the same comparison
        // runs on the plain list.
        for (const QString& t :
             bundletexts::EnglishLeftovers(bundletexts::MessageBoxTexts(), english, other))
            left += "\"" + t.toStdString() + "\" ";
        EXPECT_EQ(left, "");
    }
}

}  // namespace
