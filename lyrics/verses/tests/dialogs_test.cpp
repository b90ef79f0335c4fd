// The plug-in's dialogs as the host runs them, against LyricStore and a scripted lyrics service
// on 127.0.0.1, over real MP3 files judged by mutagen and cmp; message boxes are answered
// through TALMO_MESSAGE_ANSWER and read back from TALMO_TRACE.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/plugins_api.h"
#include "common/skin_progress_ctrl.h"
#include "loopback_server.h"
#include "plugin_driver.h"
#include "win/registry.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;
using namespace versestest;
using namespace lyricplugin;

// Two timed lines. The dialog's views show them as "first line\nsecond line\n": the time marks go
// and each line ends in a newline.
constexpr char kLyrics[] = "[00:01:00]first line\n[00:02:00]second line";

// The status character stands alone on the reply's second line, with the lyrics after it. The
// tests use '1' for lyrics found and '0' for none; the lyrics text follows in both cases, so a
// caller has to go by the status.
std::string lyricsReply(char status) {
    return "<html>\r\n" + std::string(1, status) + "\r\n" + kLyrics;
}

// How the service's queries carry a text: every byte as "%xx".
std::string encoded(const std::string& text) {
    // "Art" becomes "%41%72%74". The loop takes bytes as unsigned char because a signed byte of a
    // UTF-8 sequence would shift to a negative index into this table.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text)
        out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
}

QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Gives each test its own folder, registry file, trace, lyrics service and freshly initialised
// plug-in. The settings reach the plug-in through process-wide environment variables, which is why
// TearDown has to undo them before the next test.
class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id keeps two runs of the same test at the same time out of each other's
        // files.
        folder = talmo::ziptest::scratch("verses-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        trace = folder + "/trace.txt";
        setenv("TALMO_TRACE", trace.c_str(), 1);
        // Kept for TearDown, since the next line overwrites the variable. The store is reopened
        // only after that change, so that the values written below land in this test's own
        // registry file.
        if (const char* shared = std::getenv("TALMO_REGISTRY")) sharedRegistry = shared;
        setenv("TALMO_REGISTRY", (folder + "/registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        server = std::make_unique<talmo::httptest::LoopbackServer>(folder + "/server");
        const std::u16string host = talmo::toUtf16(server->host());
        // The size is in bytes and counts the terminating null: a host of 9 characters gives (9 +
        // 1) * 2 = 20.
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"LyricsServiceHost",
                        REG_SZ, host.c_str(), static_cast<DWORD>((host.size() + 1) * 2));
        // A bound only: a reply that does not move for this long is a fault of the test.
        DWORD stall = 30;
        RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub",
                        u"LyricsServiceStallTimeout", REG_DWORD, &stall, 4);
        plugin = std::make_unique<Plugin>(shippedPlugin());
        ASSERT_TRUE(*plugin);
        ASSERT_EQ(plugin->get<InitFn>("Init")(nullptr, nullptr), 1);
        // The song list has to start empty, as the tests count songs and rely on the first one
        // added being the current one.
        plugin->get<ReleaseSongInfosFn>("ReleaseSongInfos")();
        owner = CreateWindowExW(0, u"STATIC", u"owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at one of its assertions, so the plug-in may be
        // null or not loaded here. Quit is called while the module is still there to be called.
        if (plugin && *plugin) plugin->get<QuitFn>("Quit")();
        plugin.reset();
        DestroyWindow(owner);
        server.reset();
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
        setenv("TALMO_REGISTRY", sharedRegistry.c_str(), 1);
        talmo::registry::reopenStore();
    }

    // Needs TALMO_SOURCE_DIR in the environment. The path is quoted because the callers paste it
    // into shell commands.
    static std::string peer() {
        return talmo::ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                     "/lyrics/tests/mp3_peer.py");
    }
    // A tagged 2 s MP3 with room in its tag; with `lyrics` a record for the "TALMO Q5" too.
    std::string mp3(const std::string& name, bool lyrics = false) {
        const std::string path = folder + "/" + name;
        int status = 0;
        talmo::ziptest::run(
            "/usr/bin/python3 " + peer() + " make " + talmo::ziptest::quote(path) + " 3", &status);
        EXPECT_EQ(status, 0);
        if (lyrics) {
            // The doubled backslashes reach Python as \0, so the frame's language is three NUL
            // characters. mutagen saves ID3v2.4 unless told otherwise; v2_version=3 keeps the tag
            // at ID3v2.3.
            const std::string py =
                "import sys\nfrom mutagen.id3 import ID3, USLT\nt = ID3(sys.argv[1])\n"
                "t.add(USLT(encoding=0, lang='\\0\\0\\0', desc=')', text='[TALMOQ5 ' + 'x' * 40))\n"
                "t.save(sys.argv[1], v2_version=3)\n";
            talmo::ziptest::run("/usr/bin/python3 -c " + talmo::ziptest::quote(py) + " " +
                                    talmo::ziptest::quote(path),
                                &status);
            EXPECT_EQ(status, 0);
        }
        return path;
    }
    // The number of lyrics frames in the file's tag, taken as the number of lines the helper
    // script prints.
    std::size_t uslt(const std::string& path) {
        const std::string out = talmo::ziptest::run("/usr/bin/python3 " + peer() + " uslt " +
                                                    talmo::ziptest::quote(path));
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    // cmp exits with 0 only for equal bytes; a difference (1) and an unreadable file (2) both
    // answer false.
    bool identical(const std::string& a, const std::string& b) {
        int status = 0;
        talmo::ziptest::run("cmp -s " + talmo::ziptest::quote(a) + " " + talmo::ziptest::quote(b),
                            &status);
        return status == 0;
    }
    // The converted path, like the titles some callers pass, lives only until this call returns,
    // so the tests count on the plug-in keeping its own copies.
    void add(const std::string& path, const char16_t* title, const char16_t* artist,
             int seconds = 0) {
        const std::u16string win = talmo::ziptest::windows(path);
        plugin->get<AddSongInfoFn>("AddSongInfo")(win.c_str(), title, artist, seconds);
    }
    std::string traced() { return readAll(trace); }
    // The lines of message boxes with that string's text, "icon: text".
    bool shown(int icon, const char* text) {
        // A substring search, so `text` may be just the beginning of a longer message. In these
        // tests icon 16 goes with failures, 32 with questions and 64 with notices.
        return traced().find("ShowPluginMessage " + std::to_string(icon) + ": " + text) !=
               std::string::npos;
    }
    // LyricStore as the plug-in loaded it (the same module, not a second copy).
    int currentPlayer() {
        // RTLD_NOLOAD answers a handle only for a module that is already loaded, so this cannot
        // bring in a second store with its own state. The dlclose below gives back the reference
        // taken here. -100 stands for "no module or no such function" and cannot be mistaken for
        // the indexes the tests expect.
        void* h =
            dlopen((buildDir() + "/lib/Plugins/LyricStore.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return -100;
        auto f = reinterpret_cast<int (*)()>(dlsym(h, "GetCurrPlayerIndex"));
        const int index = f ? f() : -100;
        dlclose(h);
        return index;
    }

    // The player names of LyricStore's table, one a line.
    std::string playerNames() {
        void* h =
            dlopen((buildDir() + "/lib/Plugins/LyricStore.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return {};
        auto f = reinterpret_cast<int (*)(char*, int, int)>(dlsym(h, "LDBGetPlayerNames"));
        // Zeroed, so that the result is an empty string when the function is not found.
        char buffer[1024] = {};
        if (f) f(buffer, sizeof buffer, -1);
        dlclose(h);
        return buffer;
    }

    // Runs the search dialog; `script` acts on it once it shows, then the dialog is closed by
    // its button 2. Answers the export's result.
    int search(const std::function<void(QDialog&)>& script) {
        // LoadLyricDialog does not return until the dialog has ended, so the script cannot simply
        // follow it. A timer started beforehand fires inside the dialog's own event loop and runs
        // the script there. `ran` catches a dialog that ended without the script having had its
        // turn.
        bool ran = false;
        auto* timer = new QTimer(&app());
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // Another modal window, such as a message box, has no button 1107; the timer then
            // keeps polling.
            if (!dialog || !dialog->findChild<QPushButton*>("1107")) return;
            // Stopped before the script runs: the script processes events itself, and another
            // timeout would start it a second time. deleteLater is used because the timer is still
            // in the middle of emitting its signal.
            timer->stop();
            timer->deleteLater();
            ran = true;
            script(*dialog);
            // An ASSERT that fails inside the script returns from the script only, so this click
            // still ends the dialog and the test does not hang.
            dialog->findChild<QPushButton*>("2")->click();
        });
        timer->start(20);
        const int rc = plugin->get<LoadLyricDialogFn>("LoadLyricDialog")(owner, 1);
        EXPECT_TRUE(ran);
        return rc;
    }
    // Each row becomes "number|artist|title", for example "1|A|B". The tests copy this out while
    // the dialog is open, since its widgets are out of reach once the export has returned.
    static QStringList rows(QDialog& d) {
        QStringList out;
        auto* list = d.findChild<QTableWidget*>("1110");
        for (int r = 0; r < list->rowCount(); ++r)
            out << list->item(r, 0)->text() + "|" + list->item(r, 1)->text() + "|" +
                       list->item(r, 2)->text();
        return out;
    }
    static void type(QDialog& d, const char* id, const QString& text) {
        d.findChild<QLineEdit*>(id)->setText(text);
    }
    // QPushButton::click() does nothing on a disabled button, so a press that shows its effect
    // also shows that the button was enabled.
    static void click(QDialog& d, const char* id) { d.findChild<QPushButton*>(id)->click(); }
    static void clickRow(QDialog& d, int row) {
        auto* list = d.findChild<QTableWidget*>("1110");
        // visualRect answers in viewport coordinates, so the mouse event goes to the viewport and
        // not to the table widget itself.
        const QRect cell = list->visualRect(list->model()->index(row, 2));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
        QApplication::processEvents();  // the click is handled after the view's own
    }

    std::string folder;
    std::string trace;
    // TALMO_REGISTRY as it was before this test, put back by TearDown.
    std::string sharedRegistry;
    std::unique_ptr<talmo::httptest::LoopbackServer> server;
    std::unique_ptr<Plugin> plugin;
    HWND owner = nullptr;
};

TEST_F(Dialogs, SearchFillsTheResultListFromTheServiceText) {
    const std::string song = mp3("song.mp3");
    add(song, u"Title", u"Artist", 125);
    // The replies try the count against the rows that follow. A count of 3 with one complete pair
    // lists that one row, and zero or a negative count reads as no result. Markup in a name is
    // shown as plain text. Two empty fields ask for a search word, while blanks alone count as a
    // failed search. The stopped service has to be the last case, because nothing starts it again.
    const struct {
        const char* reply;  // null: the service is stopped
        const char* artist;
        const char* title;
        QStringList rows;
        int icon;  // the message shown, 0 for none
        const char* message;
    } cases[] = {
        {"<x>\r\n2@#A@#B@#C@#D", " Art ", "T", {"1|A|B", "2|C|D"}, 0, nullptr},
        {"<x>\r\n3@#A@#B", "Art", "", {"1|A|B"}, 0, nullptr},
        {"<x>\r\n0@#", "Art", "T", {}, 64, "검색 결과를 찾을 수 없습니다."},
        {"<x>\r\n-4@#A@#B", "Art", "T", {}, 64, "검색 결과를 찾을 수 없습니다."},
        {"<x>\r\n2@#<b>A</b>@#B", "Art", "T", {"1|<b>A</b>|B"}, 0, nullptr},
        {"<x>\r\n1@#A@#B", "  ", " ", {}, 16, "가사 검색에 실패했습니다."},
        {"<x>\r\n1@#A@#B", "", "", {}, 64, "제목 혹은 아티스트란에 검색어를 입력해 주십시오."},
        {nullptr, "Art", "T", {}, 16, "가사 검색에 실패했습니다."},
    };
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply ? c.reply : "(stopped)") + " / '" + c.artist + "'");
        // A message left from the case before would satisfy shown() or upset the check that no
        // message came.
        fs::remove(trace);
        if (c.reply)
            server->setRoutes({{"find_sdk_search", c.reply}});
        else
            server->stop();
        // The request log grows over all the cases, so each case compares with the count before
        // its own search. The log is not asked for once the service is stopped.
        const std::size_t before = c.reply ? server->requests().size() : 0;
        QStringList seen;
        search([&](QDialog& d) {
            EXPECT_EQ(d.findChild<QLineEdit*>("1043")->text(), q("song.mp3"));
            // 125 seconds are 2 minutes and 5 seconds; the seconds are not padded to two digits.
            EXPECT_EQ(d.findChild<QLineEdit*>("1052")->text(), q("재생시간 [2 : 5]"));
            type(d, "1067", QString::fromUtf8(c.artist));
            type(d, "1066", QString::fromUtf8(c.title));
            click(d, "1107");
            seen = rows(d);
            // A search alone does not enable marking, as no result row has been chosen yet.
            EXPECT_FALSE(d.findChild<QPushButton*>("1114")->isEnabled());
        });
        EXPECT_EQ(seen, c.rows);
        if (c.icon)
            EXPECT_TRUE(shown(c.icon, c.message)) << traced();
        else
            EXPECT_EQ(traced().find("ShowPluginMessage"), std::string::npos) << traced();
        if (!c.reply) continue;
        const auto sent = server->requests();
        // Turns " Art " into the "Art" that the query should carry. The all-blank artist has a
        // second blank at [1] and stays as it is; the next branch deals with it.
        const std::string trimmedArtist =
            c.artist[0] == ' ' && c.artist[1] != ' ' ? "Art" : c.artist;
        // True for the empty artist as well as the blank one; in the table both come with a title
        // that is empty or blank too.
        if (std::string(c.artist).find_first_not_of(' ') == std::string::npos) {
            EXPECT_EQ(sent.size(), before) << "blanks alone send nothing";
        } else {
            ASSERT_EQ(sent.size(), before + 1);
            // For the first case this looks for "name=%41%72%74&title=%54": the artist is trimmed
            // before it is encoded.
            EXPECT_NE(sent.back().find("find_sdk_search.asp?name=" + encoded(trimmedArtist) +
                                       "&title=" + encoded(c.title)),
                      std::string::npos)
                << sent.back();
        }
    }
}

TEST_F(Dialogs, SearchWithoutAServiceAddressSaysWhatToSet) {
    add(mp3("song.mp3"), u"Title", u"Artist", 125);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", 0, KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    // Removed after Init has run, so the test passes only if the address is looked up at the time
    // of the search and not kept from the start.
    RegDeleteValueW(key, u"LyricsServiceHost");
    RegCloseKey(key);
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    search([&](QDialog& d) {
        type(d, "1067", q("Art"));
        click(d, "1107");
        EXPECT_TRUE(rows(d).isEmpty());
    });
    // Only the beginning of the message is compared here; the next check wants the name of the
    // registry value in it as well, so that the user learns what to set.
    EXPECT_TRUE(shown(16, "가사 서비스의 주소가 설정되어 있지 않아 가사를 찾을 수 없습니다."))
        << traced();
    EXPECT_NE(traced().find("\"LyricsServiceHost\""), std::string::npos) << traced();
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Dialogs, EnterSearchesAndEscapeNeverCloses) {
    add(mp3("song.mp3"), u"Title", u"Artist");
    server->setRoutes({{"find_sdk_search", "<x>\r\n1@#A@#B"}});
    QStringList seen;
    bool open = false;
    search([&](QDialog& d) {
        QWidget* title = d.findChild<QLineEdit*>("1066");
        title->setFocus();
        // Escape goes first: if it closed the dialog, `open` would be false below. sendEvent
        // delivers the key to the title field directly and returns when it has been handled,
        // whatever window has the real keyboard focus.
        for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(title, &press);
        }
        QApplication::processEvents();
        open = d.isVisible();
        seen = rows(d);
    });
    EXPECT_TRUE(open);
    EXPECT_EQ(seen, QStringList{"1|A|B"});
    // Exactly one request: Return must not search twice, once through the field and once through a
    // default button.
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Dialogs, PreviewMarkAndDeleteOneSong) {
    const std::string song = mp3("song.mp3");
    add(song, u"Title", u"Artist");
    server->setRoutes(
        {{"find_sdk_search", "<x>\r\n1@#Some@#Song"}, {"lyrics_sdk_unicode", lyricsReply('1')}});
    // The answers are used up in order: "ok" for the notice after marking, "yes" for the question
    // before deleting.
    setenv("TALMO_MESSAGE_ANSWER", "ok,yes", 1);
    QString preview, marked;
    bool deleteBefore = true, deleteAfterMark = false, deleteAfterDelete = true;
    search([&](QDialog& d) {
        // The button follows the file's tag: disabled for the fresh file, enabled once marking has
        // stored lyrics, disabled again after the deletion.
        deleteBefore = d.findChild<QPushButton*>("1056")->isEnabled();
        click(d, "1107");
        clickRow(d, 0);
        auto* view = d.findChild<QPlainTextEdit*>("1032");
        preview = view->toPlainText();
        // Nothing leaves the lyric view.
        QApplication::clipboard()->setText(q("before"));
        EXPECT_EQ(QApplication::clipboard()->text(), q("before"));  // a working clipboard
        // Selecting everything first means that a copy which did work would put "first line" on
        // the clipboard.
        view->selectAll();
        view->copy();
        EXPECT_FALSE(QApplication::clipboard()->text().contains(q("first line")));
        EXPECT_TRUE(d.findChild<QPushButton*>("1114")->isEnabled());
        click(d, "1114");
        marked = d.findChild<QPlainTextEdit*>("1032")->toPlainText();
        deleteAfterMark = d.findChild<QPushButton*>("1056")->isEnabled();
        // Checked while the dialog is still open, because marking writes to the file at once and
        // the deletion below removes the frame again.
        EXPECT_EQ(uslt(song), 1u);
        click(d, "1056");
        deleteAfterDelete = d.findChild<QPushButton*>("1056")->isEnabled();
    });
    EXPECT_EQ(preview, q("first line\nsecond line\n"));
    EXPECT_EQ(marked, q("first line\nsecond line\n"));
    EXPECT_FALSE(deleteBefore);
    EXPECT_TRUE(deleteAfterMark);
    EXPECT_FALSE(deleteAfterDelete);
    EXPECT_TRUE(shown(64, "가사 마킹에 성공하였습니다.")) << traced();
    EXPECT_TRUE(shown(32, "태그에 삽입되어 있는 가사를 지우시겠습니까?")) << traced();
    EXPECT_EQ(uslt(song), 0u);
    const auto sent = server->requests();
    std::string all;
    for (const std::string& r : sent)
        all += r + "\n";
    // Search, preview and mark send one request each: marking asks the service again and does not
    // reuse the previewed text. The name and title come from the clicked row, "Some" and "Song",
    // not from the song's own "Artist" and "Title".
    ASSERT_EQ(sent.size(), 3u) << all;
    EXPECT_NE(sent[1].find("lyrics_sdk_unicode.asp?name=" + encoded("Some")), std::string::npos);
    EXPECT_NE(sent[2].find("title=" + encoded("Song")), std::string::npos);
}

TEST_F(Dialogs, AFailedMarkKeepsTheViewAndAMissingFileIsReported) {
    const std::string song = mp3("song.mp3");
    add(song, u"Title", u"Artist");
    // This path is only handed over and no file is created for it; marking has to report that.
    add(folder + "/gone.mp3", u"Gone", u"Artist");
    server->setRoutes(
        {{"find_sdk_search", "<x>\r\n1@#Some@#Song"}, {"lyrics_sdk_unicode", lyricsReply('0')}});
    // A single answer serves all the boxes of this test, of which there are at least three.
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    // The whole file is kept for comparison, so that a failed mark which merely rewrote the tag
    // would show up too.
    const std::string before = readAll(song);
    QString view;
    search([&](QDialog& d) {
        click(d, "1107");
        clickRow(d, 0);  // status 0: the preview fails
        click(d, "1114");
        view = d.findChild<QPlainTextEdit*>("1032")->toPlainText();
        // Goes from song 0 to song 1, the one without a file. The search and the row click are
        // repeated there for the new song.
        click(d, "1058");
        click(d, "1107");
        clickRow(d, 0);
        click(d, "1114");
    });
    EXPECT_EQ(view, q(""));
    EXPECT_TRUE(shown(16, "가사를 출력하는데 실패했습니다.")) << traced();
    EXPECT_TRUE(shown(16, "가사 마킹에 실패했습니다.")) << traced();
    EXPECT_TRUE(shown(16, "해당 음악 파일이 존재하지 않습니다.")) << traced();
    EXPECT_EQ(readAll(song), before);
}

TEST_F(Dialogs, SongsFamilyModelAndTheSavedChoice) {
    // The paths need no files behind them, as this test neither marks nor deletes.
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        add(folder + "/" + name, u"T", u"A");
    // The shipped players, each named by its family and model.
    EXPECT_EQ(playerNames(), "Q5-Q5 6X lite\r\nQ5-Q5 20XB\r\nQ5-Q5 20XA\r\nQ5-TALMO Q5\r\n");
    QStringList models;
    // Both start at -1, so that a script that did not get this far cannot pass for a chosen index
    // 2.
    int chosen = -1, afterUnknown = -1;
    QString afterPrevious;
    search([&](QDialog& d) {
        EXPECT_TRUE(d.findChild<QPushButton*>("1057")->isEnabled());
        auto* family = d.findChild<QComboBox*>("1108");
        auto* model = d.findChild<QComboBox*>("1109");
        ASSERT_EQ(family->count(), 1);
        EXPECT_EQ(family->itemText(0), q("Q5"));
        for (int i = 0; i < model->count(); ++i)
            models << model->itemText(i);
        // setCurrentIndex does not emit `activated`, which Qt keeps for a choice made by the user,
        // so the test emits it by hand.
        model->setCurrentIndex(2);
        emit model->activated(2);
        chosen = currentPlayer();
        // Makes a family and model pair that the store's table does not contain. Choosing it must
        // leave the store's player as it was, at 2.
        model->addItem(q("Q5 99X"));
        model->setCurrentIndex(model->count() - 1);
        emit model->activated(model->count() - 1);
        afterUnknown = currentPlayer();
        // Goes back to a real model, since the index chosen last is expected in the registry
        // afterwards.
        model->setCurrentIndex(2);
        emit model->activated(2);
        click(d, "1057");  // previous from the first is the last
        afterPrevious = d.findChild<QLineEdit*>("1043")->text();
    });
    EXPECT_EQ(models, (QStringList{q("Q5 6X lite"), q("Q5 20XB"), q("Q5 20XA"), q("TALMO Q5")}));
    // "Q5-Q5 20XA" is the third line of the store's table, hence index 2. Here the model list has
    // the same order as the table.
    EXPECT_EQ(chosen, 2);
    EXPECT_EQ(afterUnknown, 2) << "an unknown pair selects nothing";
    EXPECT_EQ(afterPrevious, q("c.mp3"));
    const std::u16string saved =
        talmo::registry::exportText(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub");
    // Both values are four bytes with the lowest first, so 02,00,00,00 is model 2. The family is
    // 0, the only one there is.
    EXPECT_NE(saved.find(u"\"lyricdevice\"=hex:00,00,00,00"), std::u16string::npos)
        << talmo::toUtf8(saved);
    EXPECT_NE(saved.find(u"\"lyricmodel\"=hex:02,00,00,00"), std::u16string::npos)
        << talmo::toUtf8(saved);

    // The next run starts from the saved model; an index beyond the list starts from the first.
    int shownModel = -1;
    search([&](QDialog& d) { shownModel = d.findChild<QComboBox*>("1109")->currentIndex(); });
    EXPECT_EQ(shownModel, 2);
    // The list has four models, 0 to 3, so 9 lies beyond it and the dialog has to fall back to 0.
    DWORD far = 9;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Talmo Hub", u"lyricmodel", REG_BINARY,
                    &far, 4);
    search([&](QDialog& d) { shownModel = d.findChild<QComboBox*>("1109")->currentIndex(); });
    EXPECT_EQ(shownModel, 0);
}

TEST_F(Dialogs, OneSongLeavesPreviousAndNextDisabled) {
    // With one song, stepping either way would lead back to index 0, so both buttons are expected
    // to be off. The test with three songs expects Previous to be on.
    add(folder + "/a.mp3", u"T", u"A");
    bool previous = true, next = true;
    search([&](QDialog& d) {
        previous = d.findChild<QPushButton*>("1057")->isEnabled();
        next = d.findChild<QPushButton*>("1058")->isEnabled();
    });
    EXPECT_FALSE(previous);
    EXPECT_FALSE(next);
}

// What a progress dialog showed when its button turned to "확인(&O)", which is then pressed;
// `onShow` acts once when the dialog first shows.
struct Seen {
    QStringList labels;
    // Stays -1 if the finished dialog was never met, which no test expects.
    int progress = -1;
};

// Has to be called before the export that opens the dialog: it only starts a timer and returns,
// and the timer then works inside the dialog's event loop. `seen` must outlive that export, since
// it is held by reference. `onShow` and the `acted` flag are held by the handler itself, because
// this function has long returned when they are used.
void runProgress(Seen& seen, const std::function<void(QDialog&)>& onShow = {}) {
    auto* timer = new QTimer(&app());
    auto acted = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, [timer, &seen, onShow, acted] {
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!modal) return;
        // The flag is set before the call because `onShow` may process events itself; a timeout
        // arriving meanwhile must not run it again.
        if (onShow && !*acted) {
            *acted = true;
            onShow(*modal);
        }
        for (QPushButton* b : modal->findChildren<QPushButton*>()) {
            // The button's text changes when the work is done, so until then every timeout finds
            // no match and polling goes on.
            if (b->text() != QString::fromUtf8("확인(&O)")) continue;
            for (QLabel* l : modal->findChildren<QLabel*>())
                seen.labels << l->text();
            // The bar is picked out by its C++ type with dynamic_cast from all the child widgets,
            // not by an object name.
            for (QWidget* w : modal->findChildren<QWidget*>())
                if (auto* bar = dynamic_cast<CSkinProgressCtrl*>(w)) seen.progress = bar->GetPos();
            // Stopped before the click, so that the labels are collected once. After the click the
            // dialog may be going away, so the handler returns without touching the remaining
            // buttons.
            timer->stop();
            timer->deleteLater();
            b->click();
            return;
        }
    });
    timer->start(10);
}

TEST_F(Dialogs, DeleteDialogRemovesOnlyStoredLyrics) {
    std::vector<std::string> with, without;
    for (int i = 0; i < 5; ++i) {
        // Songs 0, 2 and 4 carry lyrics, 1 and 3 do not, so the two kinds alternate in the list.
        const bool lyrics = i != 1 && i != 3;
        const std::string path = mp3("song" + std::to_string(i) + ".mp3", lyrics);
        (lyrics ? with : without).push_back(path);
        add(path, u"T", u"A");
    }
    // Copies taken before the run: a file without lyrics must come out byte for byte the same, not
    // just without a lyrics frame.
    for (const std::string& p : without)
        fs::copy_file(p, p + ".orig");
    for (const std::string& p : with)
        ASSERT_EQ(uslt(p), 1u);
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    Seen seen;
    runProgress(seen);
    EXPECT_EQ(plugin->get<DeleteLyricFn>("DeleteLyric")(owner), 2);
    // The bar counts all five songs handled, while the label counts the three from which lyrics
    // were removed.
    EXPECT_EQ(seen.progress, 5);
    EXPECT_TRUE(seen.labels.contains(q("3 파일의 가사를 삭제하였습니다.")))
        << seen.labels.join("/").toStdString();
    for (const std::string& p : with)
        EXPECT_EQ(uslt(p), 0u) << p;
    for (const std::string& p : without)
        EXPECT_TRUE(identical(p, p + ".orig")) << p;
}

// The plug-in's questions and notices are Korean to their buttons.
TEST_F(Dialogs, TheQuestionsButtonsAreKorean) {
    add(mp3("song.mp3", true), u"T", u"A");
    // Without a prepared answer the real message box opens, and its buttons can be read.
    unsetenv("TALMO_MESSAGE_ANSWER");
    QStringList buttons;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The box can already be the active modal widget before it is on the screen; the next
        // timeout tries again.
        if (!box || !box->isVisible()) return;
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        // Found by its standard role, so it works whatever text the button carries. Answering No
        // makes the export return 0, where a completed run returns 2.
        box->button(QMessageBox::No)->click();
    });
    reader.start(10);
    EXPECT_EQ(plugin->get<DeleteLyricFn>("DeleteLyric")(owner), 0);
    reader.stop();
    // The order of the buttons depends on the platform's style, so the texts are compared sorted.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{q("아니요(&N)"), q("예(&Y)")}))
        << buttons.join("/").toStdString();
}

TEST_F(Dialogs, AutoDialogCountsFoundAndNotFoundAndGoesOnAfterNo) {
    const char* titles[] = {"Found1", "Lost1", "Found2", "Lost2"};
    std::vector<talmo::httptest::Route> routes;
    for (const char* t : titles) {
        add(mp3(std::string(t) + ".mp3"), talmo::toUtf16(t).c_str(), u"Artist", 2);
        // The closing "&" ties the route to the whole title. Titles that begin with "Found" get
        // status 1, the others 0.
        routes.push_back({"title=" + encoded(t) + "&",
                          lyricsReply(std::string(t).rfind("Found", 0) == 0 ? '1' : '0')});
    }
    server->setRoutes(routes);
    // Cancel pressed before the first song, answered No: the work goes on.
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    Seen seen;
    // Presses every button once when the dialog first shows, Cancel among them. The question it
    // raises is answered No, so all four songs must still be worked through.
    runProgress(seen, [](QDialog& d) {
        for (QPushButton* b : d.findChildren<QPushButton*>())
            b->click();
    });
    EXPECT_EQ(plugin->get<GetAutoLyricFn>("GetAutoLyric")(owner), 2);
    EXPECT_EQ(seen.progress, 4);
    EXPECT_TRUE(seen.labels.contains(q("2 파일이 자동 가사 입력에 성공하였습니다.")));
    EXPECT_TRUE(seen.labels.contains(q("2 파일이 자동 가사 입력에 실패하였습니다.")));
    EXPECT_TRUE(shown(32, "자동 가사 입력을 취소 하시겠습니까?")) << traced();
    // One request for each song: the cancelled cancel neither skips a song nor asks for one twice.
    EXPECT_EQ(server->requests().size(), 4u);
    EXPECT_EQ(uslt(folder + "/Found1.mp3"), 1u);
    EXPECT_EQ(uslt(folder + "/Lost1.mp3"), 0u);
}

// Three songs, with the close arriving while the first is in progress. The held route is listed
// before the general one, which would match the first song's request as well and let it finish
// early.
TEST_F(Dialogs, AutoDialogClosedWhileBusyAsksAndYesStops) {
    for (const char* t : {"Slow", "Next1", "Next2"})
        add(mp3(std::string(t) + ".mp3"), talmo::toUtf16(t).c_str(), u"Artist", 2);
    // The first song's reply is held (its first byte out, then nothing) until the close has come,
    // however slowly the machine gets there; then it ends as no lyrics. (An empty reply would be
    // whole at once, and the worker would be songs ahead of the close.)
    server->setRoutes({{"title=" + encoded("Slow") + "&", "ss", "hold"},
                       {"lyrics_sdk_unicode", lyricsReply('1')}});
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    Seen seen;
    bool stayedOpen = false;
    runProgress(seen, [&](QDialog& d) {
        // The file name shows before the song's request goes out.
        const auto busyWithSlow = [&d] {
            // The label with the file name is the sign that the worker has reached the first song.
            for (QLabel* l : d.findChildren<QLabel*>())
                if (l->text() == QString::fromUtf8("Slow.mp3")) return true;
            return false;
        };
        // qWait keeps the event loop going, without which the label could not change. The 30
        // seconds only bound the wait; the loop ends as soon as the name shows.
        QElapsedTimer waited;
        waited.start();
        while (!busyWithSlow() && waited.elapsed() < 30000)
            QTest::qWait(10);
        EXPECT_TRUE(busyWithSlow()) << "the first song's name never showed";
        d.close();
        QApplication::processEvents();
        // Read before the reply is released: the worker is still waiting for the service, so the
        // dialog has to be there even though the question was answered Yes.
        stayedOpen = d.isVisible();
        // Lets the held reply end. Without this the worker would stay in its request until the
        // stall timeout.
        server->release();
    });
    EXPECT_EQ(plugin->get<GetAutoLyricFn>("GetAutoLyric")(owner), 2);
    EXPECT_TRUE(stayedOpen) << "a dialog never ends before its worker";
    EXPECT_TRUE(shown(32, "자동 가사 입력을 취소 하시겠습니까?")) << traced();
    EXPECT_EQ(server->requests().size(), 1u) << "no further song asked for";
    // The interrupted song still counts as handled, as one failure; the two after it are not
    // counted at all.
    EXPECT_EQ(seen.progress, 1);
    EXPECT_TRUE(seen.labels.contains(q("1 파일이 자동 가사 입력에 실패하였습니다.")));
}

// The host goes on after it has freed the plug-in, and loads it again for the next command:
// nothing the dialogs handed to the toolkit's shared tables (the font cache, the type registry)
// may point into the freed module.
TEST_F(Dialogs, TheHostGoesOnAfterThePluginIsFreedAndLoadedAgain) {
    add(mp3("song.mp3"), u"Title", u"Artist");
    server->setRoutes({{"find_sdk_search", "<x>\r\n1@#A@#B"}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            plugin->get<QuitFn>("Quit")();
            plugin = std::make_unique<Plugin>(shippedPlugin());
            ASSERT_TRUE(*plugin);
            ASSERT_EQ(plugin->get<InitFn>("Init")(nullptr, nullptr), 1);
            // The songs were released at the end of the first round, so the song is handed over
            // again. Its file is still on disk.
            add(folder + "/song.mp3", u"Title", u"Artist");
        }
        QStringList seen;
        search([&](QDialog& d) {
            click(d, "1107");
            seen = rows(d);
        });
        EXPECT_EQ(seen, QStringList{"1|A|B"});
        Seen progress;
        runProgress(progress);
        // The automatic run starts with no songs and still has to come to its end by itself:
        // progress 0 and result 2.
        plugin->get<ReleaseSongInfosFn>("ReleaseSongInfos")();
        EXPECT_EQ(plugin->get<GetAutoLyricFn>("GetAutoLyric")(owner), 2);
        EXPECT_EQ(progress.progress, 0);
    }
    plugin->get<QuitFn>("Quit")();
    // Leaves the pointer null, so that TearDown does not call Quit a second time.
    plugin.reset();
    // The dialogs' face list and size, so that the look-up meets what they left in the cache.
    QFont font;
    font.setFamilies({q("굴림"), q("Gulim"), q("NanumGothic"), q("NanumBarunGothic")});
    font.setPointSize(9);
    QLabel label(q("자동 가사 입력"));
    label.setFont(font);
    // Asking for the size makes Qt look the font up and measure the text, which goes through the
    // shared font cache.
    EXPECT_GT(label.sizeHint().width(), 0);
    QTableWidgetItem item;
    // The alignment is stored as a QVariant of type Qt::Alignment, so storing it and reading it
    // back both use Qt's type registry.
    item.setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(item.data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::AlignLeft | Qt::AlignVCenter);
}

}  // namespace

namespace {

// On a real (virtual) X display the two dialogs are drawn as they draw themselves: the screen
// under each window equals the window's own picture within 0.5 % of its pixels.
TEST(VersesScreen, DialogsOnAnXDisplayMatchTheirOwnPictures) {
    // The shell prints "y" only when all four tools are found; otherwise the test is skipped, not
    // failed.
    if (talmo::ziptest::run(
            "command -v xvfb-run import compare convert >/dev/null 2>&1 && echo y") != "y\n")
        GTEST_SKIP() << "xvfb-run or ImageMagick missing";
    const std::string out = talmo::ziptest::scratch("verses-screen-" + std::to_string(getpid()));
    fs::remove_all(out);
    fs::create_directories(out);
    int status = 0;
    // The driver runs in a process of its own on a virtual screen. QT_QPA_PLATFORM is removed so
    // that a platform forced for the other tests does not keep Qt off that display, and -a picks a
    // free display number. The driver gets the output folder, where the pictures and geometry
    // files are read below.
    const std::string log = talmo::ziptest::run(
        // The X keyboard library reads past the end of a reply string (a strict string check
        // stops there before the window shows); the check stays on for everything else.
        "cd " + talmo::ziptest::quote(out) +
            " && ASAN_OPTIONS=\"$ASAN_OPTIONS:strict_string_checks=0\" TALMO_REGISTRY=" +
            talmo::ziptest::quote(out + "/registry.db") +
            " timeout 120 xvfb-run -a -s '-screen 0 1024x768x24' env -u QT_QPA_PLATFORM " +
            talmo::ziptest::quote(buildDir() + "/bin/verses_screen_driver") + " " +
            talmo::ziptest::quote(out) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    for (const char* name : {"search", "auto"}) {
        SCOPED_TRACE(name);
        std::ifstream geometry(out + "/" + name + ".geometry");
        // The size starts at 0, so a geometry file that cannot be opened fails the assertion
        // below.
        int x = -1, y = -1, w = 0, h = 0;
        geometry >> x >> y >> w >> h;
        ASSERT_GT(w * h, 0);
        // ImageMagick's form is WxH+X+Y: a 400 by 300 window at (10, 20) gives "400x300+10+20".
        // With +repage the cut-out forgets its place on the screen, so it lines up with the
        // window's own picture.
        const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" +
                                 std::to_string(x) + "+" + std::to_string(y);
        talmo::ziptest::run("convert " + talmo::ziptest::quote(out + "/" + name + "_root.png") +
                                " -crop " + crop + " +repage " +
                                talmo::ziptest::quote(out + "/" + name + "_window.png"),
                            &status);
        ASSERT_EQ(status, 0);
        // compare writes the number of differing pixels to stderr, hence the redirection; "null:"
        // throws the difference picture away.
        const std::string differing = talmo::ziptest::run(
            "compare -metric AE " + talmo::ziptest::quote(out + "/" + name + "_window.png") + " " +
            talmo::ziptest::quote(out + "/" + name + "_grab.png") + " null: 2>&1");
        // A window of 400 by 300 has 120000 pixels, so up to 600 may differ. atof also reads a
        // count printed with an exponent.
        EXPECT_LE(std::atof(differing.c_str()), 0.005 * w * h) << differing << " of " << w * h;
        // Not an empty window: the Korean texts give it many colours.
        const std::string colours = talmo::ziptest::run(
            "identify -format %k " + talmo::ziptest::quote(out + "/" + name + "_grab.png"));
        // Two blank pictures would match each other perfectly, so the number of distinct colours
        // is checked as well.
        EXPECT_GT(std::atoi(colours.c_str()), 20) << colours;
    }
}

}  // namespace
