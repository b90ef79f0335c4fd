// The music-information sheet over a host list of three rows, its general page and its edit
// page with the look-ups, offscreen, on real MP3, WMA and WAV files (mutagen judges writes).
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "common/resources.h"
#include "sheet_test_support.h"
#include "ui/controls.h"
#include "ui/dialog_util.h"
#include "ui/find_music_sheet.h"
#include "ui/lookup_dialogs.h"
#include "ui/song_lookup_sheet.h"
#include "win/file.h"

using namespace talmo;
using namespace talmo::songinfo;
using namespace sheettest;
using talmo::com::Bstr;

namespace {

// Bytes go out low byte first whatever the machine's own order: 281 (0x119) is appended as 19 01
// 00 00.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A trailer block of picture records appended to a file.
void appendPictures(const std::string& path, const std::vector<std::string>& pictures) {
    // Nothing goes into the file until the block is complete, because the trailer's length and
    // count fields come after the records they describe.
    std::string block = "<VELKAN TAG>";
    for (const std::string& data : pictures) {
        // Each record is a fixed head of 284 bytes (four 32-bit values, 256 bytes and 12 bytes)
        // followed by the picture's data. Only the third value varies; it must equal the data's
        // size so that a reader can find the next record.
        put32(block, 0);
        put32(block, 0);
        put32(block, static_cast<std::uint32_t>(data.size()));
        put32(block, 0);
        block += std::string(256, 'n');
        block += std::string(12, '\0');
        block += data;
    }
    // The 281 bytes are what is still to come: 4 for this length, 4 for the count, 256 of padding,
    // 4 for the last number and 13 for the end marker. The length thus covers the whole block,
    // both markers included; with no pictures it is 12 + 281 = 293. Change it together with the
    // lines below.
    const std::uint32_t length = static_cast<std::uint32_t>(block.size() + 281);
    put32(block, length);
    put32(block, static_cast<std::uint32_t>(pictures.size()));
    block += std::string(256, '\0');
    put32(block, 1);
    block += "</VELKAN TAG>";
    // Append mode keeps the song's own bytes in front of the block. The unnamed stream closes at
    // the end of the statement, so the file is complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::app) << block;
}

// The picture is 40 by 20 so that its size alone tells it from the default picture, which is 120
// by 120. PNG loses nothing, so tests can compare a pixel with the exact colour.
std::string pngOf(QColor color) {
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

// Plays the host for one sheet at a time. A test fills `rows`, opens the sheet on one of them and
// sets `row` to the same index; the replaced sendMessage then answers the sheet's Next and Prev
// from these two fields.
class MusicSheet : public SheetTest {
  protected:
    void SetUp() override {
        SheetTest::SetUp();
        // The host's list answers NEXT and PREV with SHOW_ITEM to the sheet's window.
        auto inner = engine->sendMessage;
        // The earlier handler runs first and its result is returned unchanged, so the base fixture
        // still sees these messages. `rows` and `row` are read through `this` at each call, which
        // lets a test fill them after SetUp.
        engine->sendMessage = [this, inner](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            const LRESULT r = inner(h, m, w, l);
            if ((m == UWM_SONGINFO_NEXT_ITEM || m == UWM_SONGINFO_PREV_ITEM) && row >= 0 &&
                rows.size() > 1) {
                const int n = static_cast<int>(rows.size());
                // Both directions wrap. With three rows, Next from 2 gives 3 % 3 = 0 and Prev from
                // 0 gives (0 - 1 + 3) % 3 = 2; without the added n the remainder would be -1, an
                // invalid index.
                row = m == UWM_SONGINFO_NEXT_ITEM ? (row + 1) % n : (row - 1 + n) % n;
                // The sheet passes its own window in the WPARAM, and the reply goes there with the
                // host as sender and the record's pointer in the LPARAM. The tests look at the
                // sheet right after the click, so the reply has to be handled before the click
                // returns.
                SendMessageW(reinterpret_cast<HWND>(w), UWM_SONGINFO_SHOW_ITEM,
                             reinterpret_cast<WPARAM>(host), reinterpret_cast<LPARAM>(rows[row]));
            }
            return r;
        };
        // Only the two resources the tests measure are installed: 149, the banner, and 3007, the
        // default picture. TALMO_SOURCE_DIR must be set in the environment, since the path is
        // built from it.
        auto bundle = std::make_shared<talmo::resources::Bundle>();
        const std::string lang = std::string(std::getenv("TALMO_SOURCE_DIR")) + "/app/lang/eng/";
        bundle->raw.push_back({u"#149", u"#2", talmo::ziptest::readText(lang + "#2/#149")});
        bundle->raw.push_back({u"#3007", u"IMAGE", talmo::ziptest::readText(lang + "IMAGE/#3007")});
        talmo::resources::install(bundle);
    }
    void TearDown() override {
        // The sheet was built on the engine and the installed resources, so it goes first, before
        // either is taken down.
        sheet.reset();
        talmo::resources::install(nullptr);
        SheetTest::TearDown();
    }
    // Opens the sheet without a modal loop, so a test can call its handlers directly. The control
    // and the song must be set before OnInitDialog. A second call replaces the previous sheet,
    // which leaves references to the old one's pages dangling.
    CSongLookupSheet& open(CSongItem* song, int multi = 1) {
        engine->m_bMultiSelect = multi;
        sheet = std::make_unique<CSongLookupSheet>(*engine, u"Cap", host, 0);
        sheet->m_pControl = engine->m_pControl;
        sheet->SetSongItem(song);
        sheet->OnInitDialog();
        return *sheet;
    }
    // Brings the edit page to the front before handing it out, so the call changes the sheet as
    // well as reading from it.
    CMI_Modify_Dialog& modify() {
        sheet->m_tabs->setCurrentIndex(1);
        return *sheet->m_pageModify;
    }
    // Reads the general page whichever tab is in front, while field() goes through modify() and so
    // switches to the edit page.
    std::string general(int id) { return u8(sheet->m_pageGeneral->text(id)); }
    std::string field(int id) { return modify().edit(id)->text().toStdString(); }
    static std::string u8(const std::u16string& s) {
        return QString::fromStdU16String(s).toStdString();
    }
    std::unique_ptr<CSongLookupSheet> sheet;
    std::vector<CSongItem*> rows;
    // Index in `rows` of the song the host believes is shown. open() does not set it, so a test
    // that opens another row than the first must do so itself.
    int row = 0;
};

// ---- the sheet ---------------------------------------------------------------------------------

TEST_F(MusicSheet, TitleNavigationAndTheFileMark) {
    rows = {song(mp3("a.mp3"), 0), song(wav("b.wav"), 4), song(mp3("c.mp3"), 0)};
    engine->m_strText = u"1.0";
    open(rows[2]);
    // Must agree with the row just opened: left at 0, the Next click below would lead to row 1 and
    // not wrap round to row 0.
    row = 2;
    EXPECT_EQ(sheet->windowTitle().toStdString(), "Cap (UNICODE) - 1.0");
    EXPECT_EQ(sheet->m_pCurItem, rows[2]);
    sheet->m_btnNext->click();  // from the last row to the first
    EXPECT_EQ(sheet->m_pCurItem, rows[0]);
    sheet->m_btnPrev->click();
    EXPECT_EQ(sheet->m_pCurItem, rows[2]);
    EXPECT_EQ(general(1020), "Old Title");
    // Deleted meanwhile: the mark drops once; restored: back to 1.
    const std::string b = folder + "/b.wav";
    std::filesystem::rename(b, b + ".away");
    // Starts the count of messages afresh, so that the totals below cover only the vanished and
    // the restored file.
    sent.clear();
    sheet->m_btnPrev->click();  // row 1
    EXPECT_EQ(sheet->m_pCurItem, rows[1]);
    EXPECT_EQ(rows[1]->m_bFileExists, 0u);
    EXPECT_EQ(count(UWM_SONGINFO_ITEM_CHANGED), 1);
    std::filesystem::rename(b + ".away", b);
    // Going on to c.mp3 and back makes the sheet show b.wav again, which is when it looks for the
    // file. The total of 2 is one message for the drop and one for the return; the visit to c.mp3
    // adds none, as its mark did not change.
    sheet->m_btnNext->click();
    sheet->m_btnPrev->click();
    EXPECT_EQ(rows[1]->m_bFileExists, 1u);
    EXPECT_EQ(count(UWM_SONGINFO_ITEM_CHANGED), 2);

    // Layout: previous and next bottom left, OK bottom right, the banner on top.
    EXPECT_EQ(sheet->m_btnPrev->x(), 5);
    // The sum is the left margin of 5, one button's width and a gap of 5. It takes the previous
    // button to be as wide as OK.
    EXPECT_EQ(sheet->m_btnNext->x(), sheet->m_btnOk->width() + 10);
    EXPECT_EQ(sheet->m_btnPrev->y(), sheet->m_btnOk->y());
    EXPECT_GT(sheet->m_btnOk->x(), sheet->width() / 2);
    EXPECT_TRUE(sheet->m_btnCancel->isHidden());
    EXPECT_EQ(sheet->m_stcLine->y(), LoadBundleBitmap(149).height() + 1);
}

TEST_F(MusicSheet, OneRowAndAnEmptyCaption) {
    CSongItem* s = song(mp3("a.mp3"), 0);
    engine->m_bMultiSelect = 0;
    // Built by hand because open() passes a fixed caption. An empty caption is replaced by string
    // 608, which the test's string table gives as "s608"; nothing follows the dash because the
    // engine's text was not set here.
    sheet = std::make_unique<CSongLookupSheet>(*engine, u"", host, 0);
    sheet->SetSongItem(s);
    sheet->OnInitDialog();
    EXPECT_EQ(sheet->windowTitle().toStdString(), "s608 (UNICODE) - ");
    // With multiple selection off there is no list to walk through, so both buttons are disabled.
    EXPECT_FALSE(sheet->m_btnPrev->isEnabled());
    EXPECT_FALSE(sheet->m_btnNext->isEnabled());
}

TEST_F(MusicSheet, KeysNeverCloseAndOkWritesNothing) {
    const std::string a = mp3("a.mp3");
    CSongItem* s = song(a, 0);
    const std::string before = talmo::ziptest::readText(a);
    open(s);
    // Queued before DoModal, which blocks until the sheet closes; the click on OK at the end of
    // these steps is what lets it return.
    soon([&] {
        QTest::keyClick(sheet->m_pageGeneral->control(1020), Qt::Key_Return);
        QTest::keyClick(sheet->m_pageGeneral->control(1020), Qt::Key_Escape);
        modify().edit(1020)->setText(QStringLiteral("Edited"));
        QTest::keyClick(modify().edit(1020), Qt::Key_Return);
        // Lets a close that a key press may have queued take effect first, otherwise the
        // visibility check could pass too early.
        QApplication::processEvents();
        EXPECT_TRUE(sheet->isVisible());
        sheet->m_btnOk->click();
    });
    EXPECT_EQ(sheet->DoModal(), IDOK);
    // The title was edited, yet the bytes are the same: OK drops the edit page's changes, and only
    // its own Save writes them.
    EXPECT_EQ(talmo::ziptest::readText(a), before);
}

// ---- the general page --------------------------------------------------------------------------

TEST_F(MusicSheet, GeneralPageTexts) {
    const std::string big = folder + "/big.wav";
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(5000000, '\0');
    }
    CSongItem* s = song(big, 4);
    s->m_nDurationSeconds = 3725;
    s->m_nBitRate = 0;
    s->m_nSamplingRate = 0;
    s->m_nChannels = 0;
    open(s);
    // 5000000 / 1048576 is 4.768, shown with two decimals.
    EXPECT_EQ(general(11001), "4.77 MB");
    // 3725 seconds are 62 * 60 + 5. Minutes are not carried over into hours, and s25 and s26 are
    // the strings for the two units.
    EXPECT_EQ(general(11002), "62s25 5s26");
    // A bit rate or sampling rate of 0 counts as unknown and leaves its text blank.
    EXPECT_EQ(general(1072), "");
    EXPECT_EQ(general(1073), "");
    EXPECT_EQ(general(11005), "s29");
    // The string's number follows the media type: type 4 gives 428 here and type 14 gives 438
    // below, which is 424 plus the type in both cases.
    EXPECT_EQ(general(1079), "s428");

    const std::string small = folder + "/small.wav";
    // 1023 * 1024 bytes is one kilobyte short of a megabyte, so this is the largest whole number
    // still shown in KB.
    std::ofstream(small, std::ios::binary) << std::string(1023 * 1024, '\0');
    CSongItem* cd = song(small, 8);
    cd->m_strTitle = u"CD title";
    cd->m_nTrackNumber = 0;
    cd->m_nYear = 0;
    cd->m_nBitRate = 128000;
    cd->m_nSamplingRate = 44100;
    cd->m_nChannels = 1;
    // Puts another song into the open sheet, the same call by which the tests below move from file
    // to file.
    sheet->OnShowItem(cd);
    EXPECT_EQ(general(11001), "1023 KB");
    EXPECT_EQ(general(1020), "CD title");
    // A track number of 0 and a year of 0 mean that none is known, so the fields stay empty and do
    // not show "0".
    EXPECT_EQ(general(1024), "");
    EXPECT_EQ(general(1022), "");
    EXPECT_EQ(general(1072), "s30");  // the test's strings have no fields
    EXPECT_EQ(general(11005), "s28");
    cd->m_nMediaType = 14;
    // The page does not watch the record; a changed field shows only after a refresh.
    sheet->RefreshGeneralPage();
    EXPECT_EQ(general(1079), "s438");
    cd->m_nMediaType = 20;  // outside the table: no text
    sheet->RefreshGeneralPage();
    EXPECT_EQ(general(1079), "");
}

// Every path the sheet shows is the file's own; the drive form stays inside. The sheet's pages
// are drawn to pictures when TALMO_SCREENSHOT_DIR names a folder, to be looked at.
TEST_F(MusicSheet, PathsShowInTheirNativeForm) {
    // The name has a space and a letter outside ASCII, so the path must also survive the
    // conversion between the drive form and the native one.
    const std::string file = folder + "/Über alles.wav";
    std::ofstream(file, std::ios::binary) << std::string(4096, '\0');
    CSongItem* s = song(file, 4);
    open(s);
    EXPECT_EQ(u8(sheet->m_pageGeneral->m_lblPath->m_strText), file);
    modify();
    EXPECT_EQ(u8(sheet->m_pageModify->m_lblPath->m_strText), file);
    // Matches one letter, a colon and a backslash when no other letter stands before them: "C:\x"
    // is found, "Title:\x" is not.
    const QRegularExpression driveForm(QStringLiteral("(^|[^A-Za-z])[A-Za-z]:\\\\"));
    const char* shots = std::getenv("TALMO_SCREENSHOT_DIR");
    for (int page : {0, 1}) {
        sheet->m_tabs->setCurrentIndex(page);
        sheet->show();
        QApplication::processEvents();
        // The search goes through all levels, so it reaches the widgets of both pages. A path
        // label is asked for its full text in m_strText; widgets of other kinds leave `shown`
        // empty and pass.
        for (QWidget* w : sheet->findChildren<QWidget*>()) {
            QString shown;
            if (auto* label = dynamic_cast<CPathLabel*>(w))
                shown = QString::fromStdU16String(label->m_strText);
            else if (auto* l = qobject_cast<QLabel*>(w))
                shown = l->text();
            else if (auto* e = qobject_cast<QLineEdit*>(w))
                shown = e->text();
            EXPECT_FALSE(shown.contains(driveForm)) << shown.toStdString();
        }
        if (shots)
            sheet->grab().save(QString::fromUtf8(shots) + "/song-information-" +
                               QString::number(page) + ".png");
    }
    // A file that went missing is named natively too.
    const std::string gone = folder + "/gone.wav";
    CSongItem* missing = song(gone, 4);
    sheet->OnShowItem(missing);
    modify();
    EXPECT_EQ(u8(sheet->m_pageModify->m_lblPath->m_strText), gone);
}

TEST_F(MusicSheet, TrailerPictures) {
    const std::string w3 = wma("three.wma");
    appendPictures(w3, {pngOf(Qt::red), pngOf(Qt::green), pngOf(Qt::blue)});
    const std::string w1 = wma("one.wma");
    appendPictures(w1, {pngOf(Qt::red)});
    const std::string m = mp3("m.mp3");
    // The same trailer on an MP3 file, which must be ignored: the checks at the end expect no
    // picture files for this row.
    appendPictures(m, {pngOf(Qt::red)});
    CSongItem* s3 = song(w3, 5);
    CSongItem* s1 = song(w1, 5);
    CSongItem* sm = song(m, 0);
    open(s3);
    // Valid only while this sheet lives; it must not be used after the reset at the end.
    CMI_General_Dialog& g = *sheet->m_pageGeneral;
    // Kept as a copy, since the folder is looked for again when the sheet that could name it is
    // gone.
    const std::u16string privateFolder = sheet->existingPictureFolder();
    ASSERT_FALSE(privateFolder.empty());
    ASSERT_EQ(g.m_arrPictureFiles.size(), 3u);
    EXPECT_TRUE(g.m_btnPrevPicture->isEnabled());
    EXPECT_TRUE(g.m_btnNextPicture->isEnabled());
    EXPECT_EQ(g.m_picture->m_picture.image().pixelColor(1, 1), QColor(Qt::red));
    g.OnNextPicture();
    EXPECT_EQ(g.m_picture->m_picture.image().pixelColor(1, 1), QColor(Qt::green));
    // The first step led to index 1; these two go to 2 and round to 0.
    g.OnNextPicture();
    g.OnNextPicture();
    EXPECT_EQ(g.m_nCurPicture, 0);
    EXPECT_EQ(g.m_picture->m_picture.image().pixelColor(1, 1), QColor(Qt::red));
    // A picture file removed meanwhile: the default picture, previous disabled.
    DeleteFileW(g.m_arrPictureFiles[1].c_str());
    // The step from 0 leads to index 1, whose file is gone, so the page falls back to index 0 and
    // shows the default picture, not the first one of the song.
    g.OnNextPicture();
    EXPECT_EQ(g.m_nCurPicture, 0);
    EXPECT_FALSE(g.m_btnPrevPicture->isEnabled());
    EXPECT_EQ(g.m_picture->m_picture.GetSize(), QSize(120, 120));  // picture 3007

    sheet->OnShowItem(s1);
    EXPECT_EQ(g.m_arrPictureFiles.size(), 1u);
    EXPECT_FALSE(g.m_btnPrevPicture->isEnabled());
    EXPECT_FALSE(g.m_btnNextPicture->isEnabled());
    EXPECT_EQ(g.m_picture->m_picture.image().pixelColor(1, 1), QColor(Qt::red));
    sheet->OnShowItem(sm);
    EXPECT_TRUE(g.m_arrPictureFiles.empty());
    EXPECT_EQ(g.m_picture->m_picture.GetSize(), QSize(120, 120));
    sheet.reset();
    // The sheet writes the trailer's pictures into a folder of its own and must remove it when
    // destroyed.
    EXPECT_EQ(GetFileAttributesW(privateFolder.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The picture an MP3 file's tag carries is shown: the front cover, else the first picture; the
// default picture when there is none or it is no image.
TEST_F(MusicSheet, TheCoverOfAnMp3TagIsShown) {
    const std::string red = folder + "/red.png", green = folder + "/green.png";
    std::ofstream(red, std::ios::binary) << pngOf(Qt::red);
    std::ofstream(green, std::ios::binary) << pngOf(Qt::green);
    // In the list for the peer the first number is the tag version, 2.3 or 2.4; after it come the
    // picture types, 3 for a front cover and 4 for a back cover. A version alone leaves a tag
    // without pictures.
    const struct {
        const char* name;
        std::string pictures;  // the peer's type:file list; "-" leaves mp3()'s non-image
        QColor shown;          // invalid: the default picture
    } cases[] = {
        {"front cover, version 2.4", "4 3:" + green, Qt::green},
        {"front cover after a back cover", "3 4:" + red + " 3:" + green, Qt::green},
        {"only a back cover", "3 4:" + red, Qt::red},
        {"no picture", "3", QColor()},
        {"a picture that is no image", "-", QColor()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mp3("cover" + std::to_string(n++) + ".mp3");
        if (c.pictures != "-") {
            int status = 0;
            talmo::ziptest::run(
                songPeer() + " covers " + talmo::ziptest::quote(path) + " " + c.pictures, &status);
            // Stops the test here, because a tag the peer failed to write would make the checks
            // below judge the wrong picture.
            ASSERT_EQ(status, 0);
        }
        open(song(path, 0));
        CMI_General_Dialog& g = *sheet->m_pageGeneral;
        EXPECT_EQ(general(1020), "Old Title") << "the texts are read as before";
        if (c.shown.isValid()) {
            // 40 by 20 is the size pngOf() draws, so a picture of this size came from the tag.
            EXPECT_EQ(g.m_picture->m_picture.GetSize(), QSize(40, 20));
            EXPECT_EQ(g.m_picture->m_picture.image().pixelColor(1, 1), c.shown);
            EXPECT_TRUE(g.m_picture->isEnabled()) << "a double click shows it whole";
        } else {
            EXPECT_EQ(g.m_picture->m_picture.GetSize(), QSize(120, 120));  // picture 3007
            EXPECT_FALSE(g.m_picture->isEnabled());
        }
        sheet.reset();
    }
}

// ---- the edit page -----------------------------------------------------------------------------

TEST_F(MusicSheet, WhatTheEditPageLetsTheUserChange) {
    const std::string a = mp3("a.mp3");
    const std::string ro = mp3("ro.mp3");
    chmod(ro.c_str(), 0444);
    struct Case {
        CSongItem* s;
        bool editable;
    };
    CSongItem* mp = song(a, 1);
    CSongItem* wm = song(wma("w.wma"), 5);
    CSongItem* prot = song(wma("p.wma"), 6);
    CSongItem* wv = song(wav("v.wav"), 4);
    CSongItem* cd = song(wav("cd.wav"), 8);
    CSongItem* readOnly = song(ro, 0);
    CSongItem* remote = song(mp3("r.mp3"), 0);
    // An ordinary, writable MP3 file; the source type alone makes it uneditable.
    remote->m_nSourceType = 4;
    const Case cases[] = {{mp, true},  {wm, true},        {prot, false},  {wv, false},
                          {cd, false}, {readOnly, false}, {remote, false}};
    open(mp);
    CMI_Modify_Dialog& page = modify();
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.s->m_strPath));
        sheet->OnShowItem(c.s);
        EXPECT_EQ(page.edit(1020)->isEnabled(), c.editable);
        EXPECT_EQ(page.m_btnAutoSearch->isEnabled(), c.editable);
        EXPECT_EQ(page.m_cmbGenre->isEnabled(), c.editable);
        // A search by text is offered even where nothing may be edited. Save is off for each row,
        // as showing a song is not a change.
        EXPECT_TRUE(page.m_btnSearchText->isEnabled());
        EXPECT_FALSE(page.m_btnSave->isEnabled());
        EXPECT_EQ(page.m_cmbGenre->count(), 148);  // genres never added twice
    }
    // A missing file: everything but 1002 disabled, the path still shown, the mark cleared once.
    CSongItem* gone = song(folder + "/gone.mp3", 0);
    sent.clear();
    sheet->OnShowItem(gone);
    EXPECT_FALSE(page.edit(1020)->isEnabled());
    EXPECT_TRUE(page.m_btnSearchText->isEnabled());
    EXPECT_EQ(u8(page.m_lblPath->m_strText), folder + "/gone.mp3") << "as the user knows it";
    EXPECT_EQ(count(UWM_SONGINFO_ITEM_CHANGED), 1);
    chmod(ro.c_str(), 0644);
}

TEST_F(MusicSheet, SavingTheFields) {
    const std::string a = mp3("a.mp3");
    CSongItem* s = song(a, 0);
    open(s);
    CMI_Modify_Dialog& page = modify();
    // Message boxes take their answer from this variable, so no user is needed. It stays in force
    // until it is set again.
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    // 255 characters are one too many: the save is refused as a whole, with a message and the
    // focus back on the field. The 254 characters below are accepted.
    page.edit(1020)->setText(QString(255, QLatin1Char('t')));
    const std::string before = talmo::ziptest::readText(a);
    page.OnSave();
    EXPECT_EQ(talmo::ziptest::readText(a), before);
    EXPECT_NE(traceText().find("AppMessageBox: s611 s114"), std::string::npos);
    EXPECT_EQ(sheet->focusWidget(), page.edit(1020));

    page.edit(1020)->setText(QString(254, QLatin1Char('t')));
    page.edit(1024)->setText(QStringLiteral("07"));
    // A known genre is written in the list's spelling, so "rock" becomes "Rock"; a name outside
    // the list, such as "Rock music" below, is kept as typed.
    page.m_cmbGenre->setEditText(QStringLiteral("rock"));
    page.OnSave();
    auto f = mp3Frames(a);
    EXPECT_EQ(f["TIT2"], std::string(254, 't'));
    EXPECT_EQ(f["TCON"], "Rock");
    EXPECT_EQ(f["UFID:http://musicbrainz.org"], "old-id");
    EXPECT_EQ(s->m_nTrackNumber, 7);
    EXPECT_EQ(count(UWM_SONGINFO_FILE_UPDATED), 1);
    EXPECT_EQ(count(UWM_SONGINFO_IS_PLAYING), 0);  // MP3: never asked
    page.m_cmbGenre->setEditText(QStringLiteral("Rock music"));
    // Text that does not begin with a digit gives track number 0 in the record, and the save still
    // goes through.
    page.edit(1024)->setText(QStringLiteral("x7"));
    page.OnSave();
    EXPECT_EQ(mp3Frames(a)["TCON"], "Rock music");
    EXPECT_EQ(s->m_nTrackNumber, 0);

    // Delete tag: fields empty, the record's title is the file name.
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    page.OnDeleteTag();
    f = mp3Frames(a);
    // count() and not the index operator, which would itself add an empty entry for the missing
    // frame.
    EXPECT_EQ(f.count("TIT2"), 0u);
    EXPECT_EQ(s->m_strTitle, u"a");
    EXPECT_EQ(field(1020), "");
}

// A save writes back what the user did not touch as the file held it.
TEST_F(MusicSheet, UntouchedFieldsAreWrittenBackAsTheyWere) {
    const std::string a = mp3("a.mp3");
    int status = 0;
    // A track with a total is the telling case: a save that rebuilt the frame from the number
    // alone would lose the "/5".
    talmo::ziptest::run(songPeer() + " retrack " + talmo::ziptest::quote(a) + " 1/5", &status);
    ASSERT_EQ(status, 0);
    const auto before = mp3Frames(a);
    ASSERT_EQ(before.at("TRCK"), "1/5");
    CSongItem* s = song(a, 0);
    open(s);
    CMI_Modify_Dialog& page = modify();
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    page.edit(1020)->setText(QStringLiteral("New Title"));
    page.OnSave();
    auto after = mp3Frames(a);
    EXPECT_EQ(after["TIT2"], "New Title");
    for (const char* frame : {"TRCK", "TCON", "TPE1", "TALB", "TDRC"})
        EXPECT_EQ(after[frame], before.at(frame)) << frame;
    // A track the user changes is written as the number typed.
    page.edit(1024)->setText(QStringLiteral("2"));
    page.OnSave();
    // The number is padded to two digits, and the old total is not carried over to a track the
    // user typed.
    EXPECT_EQ(mp3Frames(a)["TRCK"], "02");
}

TEST_F(MusicSheet, WmaSavesKeepTheIdentifierAndWaitForThePlayer) {
    const std::string w = wma("w.wma");
    CSongItem* s = song(w, 5);
    open(s);
    CMI_Modify_Dialog& page = modify();
    EXPECT_EQ(page.m_strUniqueFileID, u"wma-old-id");
    // Answers the question whether the file is playing with yes. An MP3 file is saved without
    // asking, a WMA file is not, and the refusal leaves its bytes as they were.
    playing = [](LPARAM) -> LRESULT { return 1; };
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    const std::string before = talmo::ziptest::readText(w);
    page.edit(1021)->setText(QStringLiteral("New Artist"));
    page.OnSave();
    EXPECT_EQ(talmo::ziptest::readText(w), before);
    EXPECT_NE(traceText().find("AppMessageBox: s562"), std::string::npos);
    playing = nullptr;
    // The refused save kept the typed artist on the page, so the second attempt writes it without
    // typing it again.
    page.OnSave();
    auto attrs = wmaAttributes(w);
    EXPECT_EQ(attrs["Author"], "New Artist");
    EXPECT_EQ(attrs["GN/UniqueFileIdentifier"], "wma-old-id");
}

// ---- look-ups ----------------------------------------------------------------------------------

TEST_F(MusicSheet, AutomaticIdentification) {
    const std::string a = mp3("a.mp3");
    CSongItem* s = song(a, 0);
    open(s);
    CMI_Modify_Dialog& page = modify();
    std::vector<std::string> chooser;
    int chooserAnswer = 0;
    // Stands in for the modal chooser but still runs its OnInitDialog, so the list is really
    // filled. The answer is 0 for cancel, -1 for the search button, or the chosen match counted
    // from 1.
    page.runChooser = [&](CMatchList_Dlg& d) {
        chooser.push_back(d.m_bSingleDisc ? "single" : "list");
        return d.OnInitDialog() ? chooserAnswer : 0;
    };
    int searches = 0;
    std::vector<std::u16string> shownTerms;
    page.runSearch = [&](CSearchInput_Dlg& d) {
        ++searches;
        shownTerms.push_back(d.m_strThird);
        return IDCANCEL;
    };
    // Three failures, then No: nothing changes and Save stays off.
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    page.OnAutoSearch();
    // Each attempt uses other evidence: first the print together with path and tag, then the print
    // alone, then path and tag alone. The count is asserted because the entries are indexed next.
    ASSERT_EQ(manager->log.size(), 3u);
    EXPECT_EQ(manager->log[0], u"mode 3 print path " + s->m_strPath + u" tag");
    EXPECT_EQ(manager->log[1], u"mode 1 print path ");
    EXPECT_EQ(manager->log[2], u"mode 2 path " + s->m_strPath + u" tag");
    EXPECT_FALSE(page.m_btnSave->isEnabled());
    EXPECT_EQ(field(1020), "Old Title");
    EXPECT_TRUE(chooser.empty());

    // A single match still opens the chooser; cancelling it stops the attempts.
    manager->log.clear();
    control->match = disc(release(u"Single", 10, 3));
    manager->answer = [] { return kIdentifyOneMatch; };
    chooserAnswer = 0;
    page.OnAutoSearch();
    EXPECT_EQ(chooser, std::vector<std::string>{"single"});
    // One entry means that the two remaining modes were not tried after the cancel.
    EXPECT_EQ(manager->log.size(), 1u);
    EXPECT_FALSE(page.m_btnSave->isEnabled());

    // Chosen: the fields come from the disc.
    chooserAnswer = 1;
    page.OnAutoSearch();
    EXPECT_EQ(field(1020), "Song 3");
    EXPECT_EQ(field(1023), "Single");
    EXPECT_EQ(field(1024), "3");
    EXPECT_EQ(page.m_cmbGenre->currentText().toStdString(), "G:rock");
    EXPECT_EQ(page.m_strUniqueFileID, u"rec-3");
    EXPECT_TRUE(page.m_btnSave->isEnabled());

    // The chooser's search button: a new, empty search dialog.
    chooserAnswer = -1;
    page.OnAutoSearch();
    EXPECT_EQ(searches, 1);
    EXPECT_EQ(shownTerms.back(), u"");
}

// A look-up that found nothing says why when the service was out of reach or no key is set.
TEST_F(MusicSheet, LookupsThatFoundNothingSayWhy) {
    const HRESULT notReady = HRESULT_FROM_WIN32(ERROR_NOT_READY);
    CSongItem* s = song(mp3("a.mp3"), 0);
    open(s);
    CMI_Modify_Dialog& page = modify();
    int searches = 0;
    // Accepts the first dialog and cancels the next, so a text search that finds nothing ends
    // after one look-up and does not ask for ever.
    page.runSearch = [&](CSearchInput_Dlg& d) {
        d.m_strThird = u"needle";
        return searches++ == 0 ? IDOK : IDCANCEL;
    };
    struct Case {
        const char* name;
        bool automatic;
        // The result each look-up mode reports. notReady is a failure code, while S_FALSE counts
        // as success and here marks a missing key; a mode that is not listed simply finds nothing.
        std::map<LONG, HRESULT> results;
        const char* box;
    } cases[] = {
        {"automatic, no match", true, {}, "AppMessageBox: s680\n"},
        {"automatic, out of reach",
         true,
         {{kLookupBoth, notReady}, {kLookupWaveForm, notReady}, {kLookupText, notReady}},
         "AppMessageBox: s700\n"},
        {"automatic, no key",
         true,
         {{kLookupBoth, S_FALSE}, {kLookupWaveForm, S_FALSE}},
         "AppMessageBox: s701\n\ns680\n"},
        {"by text, no match", false, {}, "AppMessageBox: s680\n"},
        {"by text, out of reach", false, {{kLookupText, notReady}}, "AppMessageBox: s700\n"},
    };
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace grows from case to case, so it is removed to leave only this case's message
        // boxes in the text.
        std::filesystem::remove(trace);
        manager->results = c.results;
        searches = 0;
        if (c.automatic)
            page.OnAutoSearch();
        else
            page.OnSearchText();
        const std::string text = traceText();
        EXPECT_NE(text.find(c.box), std::string::npos) << text;
        // The inner search finds the first box and the outer one starts a character after it, so
        // finding nothing proves that there was a single box however many modes failed.
        EXPECT_EQ(text.find("AppMessageBox", text.find("AppMessageBox") + 1), std::string::npos)
            << text;
        EXPECT_FALSE(page.m_btnSave->isEnabled());
    }
}

TEST_F(MusicSheet, TextSearchAndTheChoosersSearchButton) {
    CSongItem* s = song(mp3("a.mp3"), 0);
    open(s);
    CMI_Modify_Dialog& page = modify();
    control->list = discList({release(u"One", 10, 2), release(u"Two", 10, 4)});
    manager->answer = [] { return kIdentifySeveralMatches; };
    // The first chooser is left by its search button, the second picks match 2, which is "Two". A
    // third call would find this list empty, so the flow must open the chooser exactly twice.
    std::vector<int> answers = {-1, 2};
    page.runChooser = [&](CMatchList_Dlg& d) {
        EXPECT_TRUE(d.OnInitDialog());
        const int a = answers.front();
        answers.erase(answers.begin());
        return a;
    };
    std::vector<std::u16string> shown;
    page.runSearch = [&](CSearchInput_Dlg& d) {
        // Noted before the terms are overwritten, so the list holds what each dialog showed on
        // opening and not what was typed into it.
        shown.push_back(d.m_strThird);
        d.m_strThird = u"needle";
        return IDOK;
    };
    page.OnSearchText();
    // The second dialog shows the terms typed before.
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"", u"needle"}));
    EXPECT_EQ(field(1023), "Two");
    EXPECT_EQ(field(1020), "Song 4");
    EXPECT_EQ(manager->log.size(), 2u);
}

TEST_F(MusicSheet, FillFromDisc) {
    CSongItem* s = song(mp3("a.mp3"), 0);
    open(s);
    CMI_Modify_Dialog& page = modify();
    auto r = release(u"Disc", 10, 5, u"");
    // Matched tracks count from 1 and the array from 0, so track 5 is entry 4. Its empty artist
    // and year are filled from the release, "Band" and "1999", and the empty genre becomes string
    // 445.
    r->tracks[4].artist = u"";
    r->tracks[4].year = u"";
    page.m_pDisc = disc(r);
    page.FillFromDisc();
    EXPECT_EQ(page.m_cmbGenre->currentText().toStdString(), "s445");
    EXPECT_EQ(field(1021), "Band");
    EXPECT_EQ(field(1022), "1999");
    EXPECT_TRUE(page.m_btnSave->isEnabled());
    // Matched track 0: the fill stops after the album; the fields are shown, Save on.
    page.LoadTagInfo();
    page.m_pDisc = disc(release(u"Zero", 10, 0));
    page.FillFromDisc();
    EXPECT_EQ(field(1023), "Zero");
    EXPECT_EQ(field(1020), "Old Title");
    EXPECT_TRUE(page.m_btnSave->isEnabled());
}
