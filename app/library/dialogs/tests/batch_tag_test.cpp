// The batch tag dialogs: the choice dialog, the opener's flow and the worker that rewrites the
// selected songs' files, judged by python3-mutagen and cmp; and the credits dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "batch_tag_dlg.h"
#include "batch_tag_progress_dlg.h"
#include "bundle_texts.h"
#include "common/resource_module.h"
#include "control_wrappers.h"
#include "credit_dlg.h"
#include "qt_message_pump.h"
#include "song_manager.h"
#include "support.h"
#include "utils.h"
#include "win/module.h"
#include "win/objbase.h"
#include "win/path.h"
#include "win/registry.h"

namespace {

// Returns the process's QApplication, of which Qt allows only one. The static lambda runs on the
// first call: it adopts an instance that is already running, or makes one. argc and argv are
// static because QApplication keeps referring to them for as long as it lives.
QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "library_dialogs_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance()))
            return running;
        // Qt picks its platform plugin while QApplication is constructed, so this must come first;
        // offscreen lets the dialogs show without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

std::string script() {
    return std::string(TALMO_TEST_SOURCE_DIR) + "/batch_tags.py";
}

// What mutagen reads: "artist|album|genre".
std::string tagsOf(const std::string& path) {
    shelltest::Result r = shelltest::run("/usr/bin/python3 " + shelltest::quote(script()) +
                                         " show " + shelltest::quote(path));
    // A failing script is reported with its output, yet the text is still returned, so the
    // caller's comparison fails as well and shows what was read.
    EXPECT_EQ(r.status, 0) << r.out;
    // The script's closing line break is cut off so that callers can compare with an exact
    // "artist|album|genre".
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
        r.out.pop_back();
    return r.out;
}

// The library's song list as the dialogs see it: rows showing list entries of a small model.
class FakeList : public IBatchTagList {
  public:
    // Adds a row and selects it at once, so a test's selection is its rows in the order added.
    // Keys count up from 1. A null song gives a row whose entry exists but points at no song. The
    // list owns the entries, not the songs, which the test must keep alive.
    std::int32_t addRow(CSongItem* song) {
        auto entry = std::make_unique<CSongListEntry>();
        entry->m_pSong = song;
        const std::int32_t key = next_++;
        entries_[key] = std::move(entry);
        selected.push_back(key);
        rowTexts[key] = song ? song->m_strArtist + u"|" + song->m_strAlbum : u"";
        return key;
    }
    std::vector<std::int32_t> GetSelectedItemData() override {
        // The list may only be touched on the thread that built it; a worker calling it directly,
        // instead of going through the dialog's thread, fails here and in the other overrides.
        EXPECT_EQ(std::this_thread::get_id(), uiThread);
        return selected;
    }
    CSongListEntry* GetListEntry(std::int32_t key) override {
        EXPECT_EQ(std::this_thread::get_id(), uiThread);
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : it->second.get();
    }
    void StoreSongTags(const CSongItem& song) override {
        EXPECT_EQ(std::this_thread::get_id(), uiThread);
        // Keyed by path, so storing the same file twice leaves one entry, and the size of the map
        // counts distinct files. The texts are those the song holds at the moment of the call.
        stored[song.m_strPath] = song.m_strArtist + u"|" + song.m_strAlbum + u"|" + song.m_strGenre;
    }
    void UpdateRowsForPath(const std::u16string& path) override {
        EXPECT_EQ(std::this_thread::get_id(), uiThread);
        // Refreshes each row that shows this path, reading the texts from the song itself, so the
        // song has to be changed before this is called.
        for (auto& [key, entry] : entries_)
            if (entry->m_pSong && entry->m_pSong->m_strPath == path)
                rowTexts[key] = entry->m_pSong->m_strArtist + u"|" + entry->m_pSong->m_strAlbum;
        // Recorded once per call even if no row matched, which lets a test check the order of the
        // updates and spot a repeated one.
        updated.push_back(path);
    }

    std::thread::id uiThread = std::this_thread::get_id();
    std::vector<std::int32_t> selected;
    std::map<std::u16string, std::u16string> stored;
    std::map<std::int32_t, std::u16string> rowTexts;
    std::vector<std::u16string> updated;

  private:
    std::int32_t next_ = 1;
    std::map<std::int32_t, std::unique_ptr<CSongListEntry>> entries_;
};

// Builds a song record in memory; no file needs to exist at the path. Title, year and track number
// are fixed, as the tests only vary the other texts and the media type: 0 for the MP3 files, 5 for
// the WMA file, 4 for the WAV file.
std::unique_ptr<CSongItem> song(const std::u16string& path, int type, const std::u16string& artist,
                                const std::u16string& album, const std::u16string& genre) {
    auto s = std::make_unique<CSongItem>();
    s->m_strPath = path;
    s->m_nMediaType = type;
    s->m_strTitle = u"Song";
    s->m_strArtist = artist;
    s->m_strAlbum = album;
    s->m_strGenre = genre;
    s->m_nYear = 2001;
    s->m_nTrackNumber = 3;
    return s;
}

class BatchTag : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        // A registry of the test's own with the identification service registered: the MP3
        // writer works through its tag object.
        registry = std::make_unique<shelltest::OwnRegistry>(dir);
        // TALMO_BUILD_DIR must be set in the environment of the test run: this value and the
        // bundle's path below are both built from it.
        setenv("TALMO_HOME", std::getenv("TALMO_BUILD_DIR"), 1);
        CoInitialize(nullptr);
        HMODULE module = LoadLibraryW(u"CDIdentify");
        ASSERT_NE(module, nullptr);
        // Registration has to follow the creation of the test's own registry above, so that the
        // entries land there.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        // The worker reaches the dialog through its hidden window, as in the program.
        pump = std::make_unique<talmo::thread::QtMessagePump>();
    }
    // Undoes SetUp in reverse. It also runs when an ASSERT in SetUp stopped early, in which case
    // the pump may still be null, and resetting it does nothing.
    void TearDown() override {
        pump.reset();
        strings.Free();
        CoUninitialize();
    }

    // Runs the progress dialog to its end (bounded), as the modal run would.
    static void runToEnd(CBatchTagProgressDlg& dialog) {
        // After 20 seconds the dialog is ended with -1, a result that neither Accepted (1) nor
        // Rejected (0) can be mistaken for. The dialog is the timer's context object, so a dialog
        // destroyed earlier takes the pending call with it.
        QTimer::singleShot(20000, &dialog, [&dialog] { dialog.done(-1); });
        EXPECT_NE(dialog.exec(), -1) << "the pass did not end";
    }

    // Declared before the registry, which is built on this folder: members are destroyed in
    // reverse order, so the folder goes last.
    shelltest::TempDir dir;
    std::unique_ptr<shelltest::OwnRegistry> registry;
    CResourceModule strings;
    std::unique_ptr<talmo::thread::QtMessagePump> pump;
};

TEST_F(BatchTag, TheDialogListsDistinctSortedTextsAndStartsWithEveryCheckCleared) {
    auto a = song(u"C:\\a.mp3", 0, u"Zed", u"Blue", u"");
    auto b = song(u"C:\\b.mp3", 0, u"Abba", u"Blue", u"Pop");
    auto c = song(u"C:\\c.mp3", 0, u"Zed", u"", u"Jazz");
    CBatchTagDlg dialog(3);
    // The null stands for a song that is gone and must be passed over. The 3 in the label comes
    // from the constructor, not from counting this list.
    dialog.AddSongs({a.get(), b.get(), c.get(), nullptr});
    dialog.show();
    auto items = [&](const char* id) {
        // The controls carry their numeric ids as object names, which is how the tests find them.
        auto* combo = dialog.findChild<QComboBox*>(QString::fromLatin1(id));
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    };
    // Empty texts are not offered; each list is sorted and holds every text once.
    EXPECT_EQ(items("1064"), (QStringList{"Abba", "Zed"}));
    EXPECT_EQ(items("1065"), (QStringList{"Blue"}));
    EXPECT_EQ(items("1100"), (QStringList{"Jazz", "Pop"}));
    EXPECT_EQ(dialog.findChild<QLabel*>("1001")->text(),
              QStringLiteral("The tags of 3 selected songs will be changed."));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Edit Tags"));
    EXPECT_EQ(dialog.findChild<QCheckBox*>("1060")->text(), QStringLiteral("Album"));

    // Each pair is a check box and the combo box it switches on and off. The first text is
    // preselected even while the combo is disabled.
    for (const char* pair : {"1058:1064", "1060:1065", "1062:1100"}) {
        const QStringList ids = QString::fromLatin1(pair).split(':');
        auto* check = dialog.findChild<QCheckBox*>(ids[0]);
        auto* combo = dialog.findChild<QComboBox*>(ids[1]);
        SCOPED_TRACE(pair);
        EXPECT_FALSE(check->isChecked());
        EXPECT_FALSE(combo->isEnabled());
        EXPECT_EQ(combo->currentIndex(), 0);
        check->setChecked(true);
        EXPECT_TRUE(combo->isEnabled());
        check->setChecked(false);
        EXPECT_FALSE(combo->isEnabled());
    }
    // OK reads the checks and the texts, typed ones included.
    dialog.findChild<QCheckBox*>("1058")->setChecked(true);
    dialog.findChild<QComboBox*>("1064")->setEditText(QStringLiteral("New One"));
    // Button 1 is OK; clicking it takes the same path as a user would.
    dialog.findChild<QPushButton*>("1")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.m_bArtist, 1);
    EXPECT_EQ(dialog.m_bAlbum, 0);
    EXPECT_EQ(dialog.m_strArtist, u"New One");
    // The text is read even though its check is cleared: "Blue" is merely the preselected first
    // entry. Whether a text is to be applied is told by the flag alone, here m_bAlbum with 0.
    EXPECT_EQ(dialog.m_strAlbum, u"Blue");
}

// The dialog counts the songs in each language's words, one song in the words for one; a
// translation that has no words for one song says it with the count.
TEST_F(BatchTag, TheTextCountsTheSelectedSongsInTheWordsForTheirNumber) {
    // A null bundle stands for a string table made in the test that holds nothing but the counted
    // text.
    const struct {
        const char* bundle;
        int count;
        const char* text;
    } cases[] = {
        {"tHubEng.lang", 1, "The tags of the selected song will be changed."},
        {"tHubEng.lang", 2, "The tags of 2 selected songs will be changed."},
        {"tHubKor.lang", 1, "선택한 곡의 태그를 바꿉니다."},
        {"tHubKor.lang", 12, "선택한 곡 12개의 태그를 바꿉니다."},
        {nullptr, 1, "1 songs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bundle ? c.bundle : "no words for one") + " " +
                     std::to_string(c.count));
        // Drops the bundle loaded by SetUp or by the previous case, so its words cannot answer for
        // the case at hand.
        strings.Free();
        // Declared outside the branch and before the dialog, so the strings are still there while
        // the dialog is built, shown and destroyed.
        std::unique_ptr<shelltest::Strings> own;
        if (c.bundle) {
            const std::string bundle =
                std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/" + c.bundle;
            ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
        } else {
            // Only string 683 exists here, so one song cannot get words of its own and the count
            // is put into the general text: "1 songs".
            own = std::make_unique<shelltest::Strings>(
                std::vector<std::pair<unsigned, std::u16string>>{{683, u"%d songs"}});
        }
        CBatchTagDlg dialog(c.count);
        dialog.show();
        EXPECT_EQ(dialog.findChild<QLabel*>("1001")->text().toStdString(), c.text);
    }
}

TEST_F(BatchTag, OkWithEveryCheckClearedOrCancelOpensNoProgressDialog) {
    auto a = song(u"C:\\a.mp3", 0, u"Zed", u"Blue", u"Pop");
    FakeList list;
    list.addRow(a.get());
    for (INT_PTR answer : {IDOK, IDCANCEL}) {
        std::vector<std::string> shown;
        // The callback takes the place of the modal run. It notes the class of each dialog it is
        // handed, then answers the choice dialog with OK or Cancel. Any further dialog would be
        // answered with OK and leave a second name in the list.
        const INT_PTR result = RunBatchTagEdit(list, nullptr, [&](QDialog& dialog) -> INT_PTR {
            shown.push_back(dialog.metaObject()->className());
            if (dynamic_cast<CBatchTagDlg*>(&dialog)) {
                dialog.show();
                if (answer == IDOK) {
                    dynamic_cast<CBatchTagDlg&>(dialog).accept();
                    return IDOK;
                }
                return IDCANCEL;
            }
            return IDOK;
        });
        // OK with nothing checked must come back as IDCANCEL too, since there is nothing to
        // change.
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(shown.size(), 1u) << "a progress dialog was opened";
    }
    EXPECT_EQ(a->m_strArtist, u"Zed");
}

TEST_F(BatchTag, TheWorkerRewritesOnlyChangedSongsAndKeepsFailedOnesAsTheyWere) {
    // The script makes the sample files in the test's folder; base.mp3 and c.wma, used below, come
    // from it.
    ASSERT_EQ(shelltest::run("/usr/bin/python3 " + shelltest::quote(script()) + " make " +
                             shelltest::quote(dir.path()))
                  .status,
              0);
    for (const char* name : {"a.mp3", "same.mp3", "locked.mp3"})
        std::filesystem::copy_file(dir.path("base.mp3"), dir.path(name));
    // At this point a.mp3 is still an untouched copy of base.mp3, so same.orig has the same bytes
    // as same.mp3 and can serve as its reference later.
    ASSERT_EQ(shelltest::run("cp " + shelltest::quote(dir.path("a.mp3")) + " " +
                             shelltest::quote(dir.path("same.orig")))
                  .status,
              0);
    std::filesystem::copy_file(dir.path("locked.mp3"), dir.path("locked.orig"));
    std::filesystem::copy_file(dir.path("base.mp3"), dir.path("wave.wav"));
    // Only read permission is left, which is what makes the write fail for an ordinary user.
    std::filesystem::permissions(dir.path("locked.mp3"), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read);

    auto changed = song(shelltest::win(dir.path("a.mp3")), 0, u"Old", u"Old Album", u"Rock");
    // The record already holds the new texts while the file is a plain copy of base.mp3. Unchanged
    // bytes afterwards therefore show that the worker decides by the record and does not open the
    // file to compare.
    auto same = song(shelltest::win(dir.path("same.mp3")), 0, u"New", u"New Album", u"Rock");
    auto wma = song(shelltest::win(dir.path("c.wma")), 5, u"Old", u"Old Album", u"Rock");
    auto locked = song(shelltest::win(dir.path("locked.mp3")), 0, u"Old", u"Old Album", u"Rock");
    // Holds MP3 bytes under a media type that is not written, so the type has to be what rules it
    // out.
    auto wave = song(shelltest::win(dir.path("wave.wav")), 4, u"Old", u"Old Album", u"Rock");
    FakeList list;
    const std::int32_t changedKey = list.addRow(changed.get());
    list.addRow(nullptr);  // a row whose song is gone
    list.addRow(same.get());
    list.addRow(wma.get());
    const std::int32_t lockedKey = list.addRow(locked.get());
    list.addRow(wave.get());
    // Six rows, the one without a song included, because the progress range covers the selection
    // and not the songs that will be written.
    const int rows = static_cast<int>(list.selected.size());

    CBatchTagProgressDlg dialog(list, rows);
    // The arguments are pairs of flag and text for artist, album and genre. The genre's flag is 0,
    // so its text must turn up nowhere.
    dialog.SetChanges(1, u"New", 1, u"New Album", 0, u"Ignored Genre");
    EXPECT_EQ(dialog.Range(), rows);
    runToEnd(dialog);

    // Progress counts every selected row, skipped or not.
    std::vector<int> expected;
    for (int i = 1; i <= rows; ++i)
        expected.push_back(i);
    EXPECT_EQ(dialog.ProgressSeen(), expected);

    // The new texts are in the files; the genre was not asked for and stays.
    EXPECT_EQ(tagsOf(dir.path("a.mp3")), "New|New Album|Rock");
    EXPECT_EQ(tagsOf(dir.path("c.wma")), "New|New Album|Rock");
    EXPECT_EQ(changed->m_strArtist, u"New");
    EXPECT_EQ(wma->m_strAlbum, u"New Album");
    // Two of the six rows are stored, a.mp3 and c.wma; the row without a song, the unchanged, the
    // failed and the unhandled one are not.
    EXPECT_EQ(list.stored.size(), 2u);
    EXPECT_EQ(list.stored[changed->m_strPath], u"New|New Album|Rock");
    EXPECT_EQ(list.rowTexts[changedKey], u"New|New Album");
    // One update per written song, in the order of the rows.
    EXPECT_EQ(list.updated, (std::vector<std::u16string>{changed->m_strPath, wma->m_strPath}));

    // A song that already has the texts, and a kind the writers do not handle, keep their bytes.
    EXPECT_TRUE(shelltest::same(dir.path("same.mp3"), dir.path("same.orig")));
    EXPECT_TRUE(shelltest::same(dir.path("wave.wav"), dir.path("base.mp3")));
    // A file that cannot be written keeps its old texts everywhere.
    EXPECT_TRUE(shelltest::same(dir.path("locked.mp3"), dir.path("locked.orig")));
    EXPECT_EQ(locked->m_strArtist, u"Old");
    EXPECT_EQ(list.stored.count(locked->m_strPath), 0u);
    EXPECT_EQ(list.rowTexts[lockedKey], u"Old|Old Album");
}

TEST_F(BatchTag, CloseIsRefusedUntilThePassIsOver) {
    auto a = song(u"C:\\a.mp3", 0, u"Old", u"Old Album", u"Rock");
    FakeList list;
    list.addRow(a.get());
    CBatchTagProgressDlg dialog(list, 1);
    dialog.SetChanges(1, u"New", 0, u"", 0, u"");
    // Both flags are atomic because they pass between the worker, which runs the writer below, and
    // the dialog's thread.
    std::atomic<bool> release{false}, writing{false};
    // Stands in for the MP3 writer, so no file is needed. It holds the worker inside the write
    // until the checks are done; returning 0 counts as success, which is why the song ends up with
    // the new artist.
    dialog.m_writeMp3 = [&](auto&&...) {
        writing = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
    // Queued with no delay so that it runs inside the dialog's own event loop, once runToEnd has
    // started it.
    QTimer::singleShot(0, &dialog, [&] {
        // While the worker writes, Escape, a close and WM_CLOSE leave the dialog open.
        while (!writing)
            QApplication::processEvents();
        dialog.reject();
        dialog.close();
        // A posted message only arrives when events are processed, hence the rounds after it;
        // reject and close act at once.
        PostMessageW(dialog.GetSafeHwnd(), WM_CLOSE, 0, 0);
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.IsDone());
        // One refusal for each of the three attempts is the least; the count may be higher if one
        // attempt passes through another.
        EXPECT_GE(dialog.RefusedCloses(), 3);
        // Set only after the checks. Without it the worker would stay in the writer for good.
        release = true;
    });
    runToEnd(dialog);
    EXPECT_TRUE(dialog.IsDone());
    EXPECT_EQ(a->m_strArtist, u"New");
    EXPECT_EQ(dialog.ProgressSeen(), (std::vector<int>{1}));
    // The worker runs once per dialog.
    dialog.StartWorker();
    EXPECT_EQ(dialog.ProgressSeen(), (std::vector<int>{1}));
}

// Gives the credits tests a suite name of their own with the same set-up, since they need the
// English bundle loaded too.
class Credits : public BatchTag {};

TEST_F(Credits, ShowsTheBundlePageAtItsSizeUnderTheVersionAndWritesNothing) {
    // Home and cache are pointed into the test's folder before the cache folder is asked for
    // below, so whatever the dialog might write would land where the end of the test looks.
    shelltest::EnvOverride home("HOME", dir.path());
    shelltest::EnvOverride cache("XDG_CACHE_HOME", dir.path(".cache"));
    const std::string cacheFolder = *talmo::fs::toNative(GetInternetCacheFolder());

    CCreditDlg dialog;
    // Checked when compiling: the dialog has to be usable through the interface by which the
    // program opens it.
    ICreditDialog& seam = dialog;
    (void)seam;
    dialog.show();
    QApplication::processEvents();
    EXPECT_EQ(dialog.Browser()->size(), QSize(554, 280));
    EXPECT_EQ(dialog.size(), QSize(554 + 3 * CCreditDlg::kFrame, 280 + 3 * CCreditDlg::kFrame));
    const std::u16string version = GetAppVersionString();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(dialog.windowTitle(),
              QStringLiteral("Credits - ") + QString::fromStdU16String(version));
    EXPECT_TRUE(dialog.Browser()->view()->toPlainText().contains(QStringLiteral("Talmo Hub team")));
    EXPECT_TRUE(dialog.Browser()->view()->isReadOnly());

    // Grabbed offscreen, the page's text is drawn: the area holds pixels of two colours at least.
    const QImage image = dialog.Browser()->grab().toImage();
    // The colour near the bottom edge, in the middle, is taken as the background, as the text does
    // not reach there.
    const QRgb background = image.pixel(image.width() / 2, image.height() - 5);
    // Every second pixel in both directions is compared, a quarter of the image. More than 50 that
    // differ mean drawn text and not a few stray dots.
    int differing = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (image.pixel(x, y) != background) ++differing;
    EXPECT_GT(differing, 50);
    dialog.close();

    // Nothing was written into the cache folder (nor anywhere under the home folder).
    if (std::filesystem::exists(cacheFolder)) {
        EXPECT_TRUE(std::filesystem::is_empty(cacheFolder)) << cacheFolder;
    }
    std::vector<std::string> files;
    // The walk skips .db files and paths with "registry" in them, which belong to the test's
    // set-up and not to the dialog.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file() && e.path().extension() != ".db" &&
            e.path().string().find("registry") == std::string::npos)
            files.push_back(e.path().string());
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(files.empty()) << files.front();
}

// In Korean the caption is the Korean bundle's and no label keeps an English text of the bundles.
TEST_F(Credits, InKoreanNoLabelStaysEnglish) {
    // The English bundle from SetUp has to go first, or its texts could still be found.
    strings.Free();
    const std::string bundle = std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubKor.lang";
    ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;
    CCreditDlg dialog;
    // Collects the leftovers instead of failing at the first, so one run names them all.
    std::string left;
    for (const QString& t : bundletexts::EnglishLeftovers(bundletexts::ShownTexts(dialog),
                                                          bundletexts::BundleTexts("tHubEng.lang"),
                                                          bundletexts::BundleTexts("tHubKor.lang")))
        left += "\"" + t.toStdString() + "\" ";
    EXPECT_EQ(left, "");
    EXPECT_TRUE(dialog.windowTitle().startsWith(QString::fromUtf8("크레디트 - ")))
        << dialog.windowTitle().toStdString();
}

TEST_F(Credits, ABundleWithoutThePageLeavesTheControlEmpty) {
    strings.Free();
    // A table with the version format alone: neither the page nor the caption's own words can be
    // found.
    shelltest::Strings bundle({{148, u"Version %d.%d.%d.%d"}});
    CCreditDlg dialog;
    EXPECT_TRUE(dialog.Browser()->view()->toPlainText().isEmpty());
    // With the caption's words empty, what remains is the separator and the version, so the title
    // begins with " - Version" where the full bundle gives "Credits - " and the version.
    EXPECT_TRUE(dialog.windowTitle().startsWith(QStringLiteral(" - Version")));
}

}  // namespace
