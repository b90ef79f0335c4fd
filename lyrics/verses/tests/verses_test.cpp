// The lyrics plug-in as its host reaches it: loaded by path, exports bound by name; and its song
// table. Message boxes are answered through TALMO_MESSAGE_ANSWER and read back from TALMO_TRACE.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/plugins_api.h"
#include "common/skin_progress_ctrl.h"
#include "plugin_driver.h"
#include "song_table.h"
#include "win/module.h"
#include "win/utf.h"
#include "win/window.h"
#include "zip_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace versestest;

// Fixture for the tests that load the plug-in. It gives each test a trace file named after the
// test, points TALMO_TRACE at it, and clears both variables afterwards. A test sets
// TALMO_MESSAGE_ANSWER before it runs a command, then checks the command's return value together
// with what the trace holds.
class Verses : public ::testing::Test {
  protected:
    void SetUp() override {
        // One file per test: the tests run side by side.
        trace = talmo::ziptest::scratch(
            std::string("verses_trace_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
        // A trace left by an earlier run would be read as this run's output. A missing file reads
        // back as "", which is what the tests for silence compare with.
        fs::remove(trace);
        setenv("TALMO_TRACE", trace.c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the process, so an answer left set would also answer the next
        // test's message boxes.
        unsetenv("TALMO_TRACE");
        unsetenv("TALMO_MESSAGE_ANSWER");
    }
    std::string shipped() const { return shippedPlugin(); }
    std::string trace;
};

}  // namespace

TEST_F(Verses, ExportsDescribeTheThreeCommands) {
    Plugin p(shipped());
    ASSERT_TRUE(p);
    using namespace lyricplugin;
    // The function type here serves only the null check; nothing is called through it.
    for (const char* name : {"GetPluginCount", "GetPluginVersion", "GetID", "GetMenuStr",
                             "GetDescription", "Init", "Quit", "ReleaseSongInfos", "AddSongInfo",
                             "LoadLyricDialog", "GetAutoLyric", "DeleteLyric"})
        EXPECT_NE(p.get<void (*)()>(name), nullptr) << name;
    EXPECT_EQ(p.get<GetPluginCountFn>("GetPluginCount")(), 3);
    EXPECT_EQ(p.get<GetPluginVersionFn>("GetPluginVersion")(), 2);
    const struct {
        int id;
        std::u16string menu;
    } expected[] = {{1, u"가사 찾기... "}, {2, u"자동 가사 입력..."}, {3, u"가사 지우기"}};
    auto getMenu = p.get<GetMenuStrFn>("GetMenuStr");
    auto getDescription = p.get<GetDescriptionFn>("GetDescription");
    // Kept to compare addresses: GetDescription copies its text into one static buffer, so each
    // valid entry yields the same pointer.
    const char16_t* first = getDescription(0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.get<GetIDFn>("GetID")(i), expected[i].id);
        EXPECT_EQ(std::u16string(getMenu(i)), expected[i].menu);
        const char16_t* d = getDescription(i);
        EXPECT_EQ(d, first);  // one buffer for every entry
        EXPECT_EQ(std::u16string(d), u"Talmo Hub 가사 플러그인 모듈");
    }
    EXPECT_EQ(p.get<AddSongInfoFn>("AddSongInfo")(u"C:\\a.mp3", u"t", u"a", 10), 0);
    p.get<ReleaseSongInfosFn>("ReleaseSongInfos")();
}

TEST_F(Verses, CommandsOnAHandleThatIsNoWindowAnswerZero) {
    Plugin p(shipped());
    ASSERT_TRUE(p);
    using namespace lyricplugin;
    // With "yes" scripted, DeleteLyric would go on to its work if it ever got as far as asking.
    // The zero result and the empty trace together show that the window check comes before the
    // question.
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    HWND bogus = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x7FFF1234));
    ASSERT_FALSE(IsWindow(bogus));
    EXPECT_EQ(p.get<LoadLyricDialogFn>("LoadLyricDialog")(bogus, 1), 0);
    EXPECT_EQ(p.get<GetAutoLyricFn>("GetAutoLyric")(bogus), 0);
    EXPECT_EQ(p.get<DeleteLyricFn>("DeleteLyric")(bogus), 0);
    EXPECT_EQ(p.get<DeleteLyricFn>("DeleteLyric")(nullptr), 0);
    EXPECT_EQ(readAll(trace), "");  // no question asked
}

TEST_F(Verses, DeleteAnsweredNoOpensNothing) {
    Plugin p(shipped());
    ASSERT_TRUE(p);
    using namespace lyricplugin;
    HWND owner =
        CreateWindowExW(0, u"STATIC", u"owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(IsWindow(owner));
    setenv("TALMO_MESSAGE_ANSWER", "no", 1);
    EXPECT_EQ(p.get<DeleteLyricFn>("DeleteLyric")(owner), 0);
    // The message is traced before the scripted answer is taken, so the question is on file
    // although no box appears. It also tells this 0 from the 0 given for a handle that is no
    // window.
    EXPECT_NE(readAll(trace).find("선택하신 파일(들)의 가사를 삭제하시겠습니까?"),
              std::string::npos);
    DestroyWindow(owner);
}

// Init goes on after LyricStore fails to load, and only the missing player information makes it
// return 0. That is why one call leaves two messages. Each block has its own Plugin, so the lone
// copy is released before the shipped one is loaded.
TEST_F(Verses, InitNeedsLyricStoreBesideThePlugin) {
    setenv("TALMO_MESSAGE_ANSWER", "ok", 1);
    {
        // Alone in a folder: both failure messages, in order, and 0.
        const std::string folder =
            talmo::ziptest::scratch("verses_alone_" + std::to_string(getpid()));
        fs::create_directories(folder);
        fs::copy_file(shipped(), folder + "/tHubVerses.so", fs::copy_options::overwrite_existing);
        Plugin p(folder + "/tHubVerses.so");
        ASSERT_TRUE(p);
        EXPECT_EQ(p.get<lyricplugin::InitFn>("Init")(nullptr, nullptr), 0);
        p.get<lyricplugin::QuitFn>("Quit")();
        const std::string log = readAll(trace);
        const auto a = log.find("LyricStore.dll 파일을 로드 하는데 실패하였습니다.");
        const auto b = log.find("휴대용 장치의 정보를 로드 하는데 실패하였습니다.");
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        EXPECT_LT(a, b);
    }
    // Drops the first block's two messages, so the last check sees only what the second Init
    // reports.
    fs::remove(trace);
    {
        // Shipped beside LyricStore and its player file: 1, nothing shown.
        Plugin p(shipped());
        ASSERT_TRUE(p);
        EXPECT_EQ(p.get<lyricplugin::InitFn>("Init")(nullptr, nullptr), 1);
        p.get<lyricplugin::QuitFn>("Quit")();
        EXPECT_EQ(readAll(trace), "");
    }
}

TEST(SongTable, KeysAndTheCurrentSong) {
    SongInfoTable t;
    t.Add(u"C:\\a.mp3", u"A", u"x", 61);
    // Null title and artist are accepted; the title is stored as an empty string.
    t.Add(u"C:\\b.mp3", nullptr, nullptr, 0);
    ASSERT_EQ(t.Count(), 2);
    EXPECT_EQ(t.At(0)->path, u"C:\\a.mp3");
    EXPECT_EQ(t.At(0)->seconds, 61);
    EXPECT_EQ(t.At(1)->title, u"");
    t.Next();
    EXPECT_EQ(t.GetIndex(), 1);
    t.Release();
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.GetIndex(), 0);
    EXPECT_EQ(t.Current(), nullptr);
    t.Add(u"C:\\c.mp3", u"C", u"z", 1);
    // Release starts the keys again: the new song gets key 0, not 2, and is at once the current
    // one.
    EXPECT_EQ(t.Songs().begin()->first, 0);
    EXPECT_EQ(t.Current()->path, u"C:\\c.mp3");
}

TEST(SongTable, PreviousAndNextWrap) {
    struct Case {
        int songs;
        bool previous;
        int steps;
        int index;
    };
    // From index 0 of three songs, one step back gives 2 and two give 1, while three steps on come
    // round to 0. With no songs the index stays 0.
    const Case cases[] = {
        {1, true, 1, 0},  {1, false, 1, 0}, {3, true, 1, 2}, {3, true, 2, 1},
        {3, false, 1, 1}, {3, false, 3, 0}, {0, true, 1, 0}, {0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.songs << (c.previous ? " back " : " on ") << c.steps);
        SongInfoTable t;
        // The songs are identical on purpose or not, each Add still makes its own entry, since the
        // wrap cases need all three.
        for (int i = 0; i < c.songs; ++i)
            t.Add(u"p", u"t", u"a", 0);
        for (int i = 0; i < c.steps; ++i)
            c.previous ? t.Previous() : t.Next();
        EXPECT_EQ(t.GetIndex(), c.index);
    }
}

namespace {

// What the modal dialog showed when its button turned to "확인(&O)", which is then pressed.
struct Seen {
    QStringList labels;
    // Stays -1 if no progress bar was found, which keeps that apart from a real position of 0.
    int progress = -1;
};

// Must be called before the command, which does not return until its dialog ends; the timer then
// fires inside the dialog's event loop. Each 20 ms tick looks for the finished button and tries
// again if it is not there yet. `seen` is held by reference and must outlive the timer.
void closeWhenDone(Seen& seen) {
    auto* timer = new QTimer(&app());
    QObject::connect(timer, &QTimer::timeout, [timer, &seen] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        for (QPushButton* b : modal->findChildren<QPushButton*>()) {
            if (b->text() != QString::fromUtf8("확인(&O)")) continue;
            for (QLabel* l : modal->findChildren<QLabel*>())
                seen.labels << l->text();
            for (QWidget* w : modal->findChildren<QWidget*>())
                if (auto* bar = dynamic_cast<CSkinProgressCtrl*>(w)) seen.progress = bar->GetPos();
            // Stopped before the click so that no further tick can press again. deleteLater is
            // needed because this lambda belongs to the timer's own connection.
            timer->stop();
            timer->deleteLater();
            // Pressed last, since it ends the dialog whose labels and progress were just read.
            b->click();
            return;
        }
    });
    timer->start(20);
}

}  // namespace

TEST_F(Verses, DeleteDialogCountsEverySong) {
    app();
    Plugin p(shipped());
    ASSERT_TRUE(p);
    using namespace lyricplugin;
    ASSERT_EQ(p.get<InitFn>("Init")(nullptr, nullptr), 1);
    HWND owner =
        CreateWindowExW(0, u"STATIC", u"owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // Files that do not exist hold no lyrics: each one counts as not deleted.
    p.get<ReleaseSongInfosFn>("ReleaseSongInfos")();
    for (const char16_t* path : {u"C:\\none\\a.mp3", u"C:\\none\\b.mp3", u"C:\\none\\c.mp3"})
        p.get<AddSongInfoFn>("AddSongInfo")(path, u"t", u"a", 0);
    // Answers the question DeleteLyric asks before it opens the dialog.
    setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
    Seen seen;
    closeWhenDone(seen);
    EXPECT_EQ(p.get<DeleteLyricFn>("DeleteLyric")(owner), 2);  // ended by its button
    // One step for each of the three songs, though none was deleted.
    EXPECT_EQ(seen.progress, 3);
    EXPECT_TRUE(seen.labels.contains(QString::fromUtf8("c.mp3")));
    EXPECT_TRUE(seen.labels.contains(QString::fromUtf8("0 파일의 가사를 삭제하였습니다.")));
    // Empties the song table and frees LyricStore while the plug-in is still loaded; `p` unloads
    // it at the end of the test.
    p.get<QuitFn>("Quit")();
    DestroyWindow(owner);
}

// GetAutoLyric asks nothing before it starts, so no answer is scripted. With an empty table the
// dialog still opens, shows both counts as 0 and waits for its button, hence the result 2.
TEST_F(Verses, AutoDialogOverNoSongsEndsAtOnce) {
    app();
    Plugin p(shipped());
    ASSERT_TRUE(p);
    using namespace lyricplugin;
    HWND owner =
        CreateWindowExW(0, u"STATIC", u"owner", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    p.get<ReleaseSongInfosFn>("ReleaseSongInfos")();
    Seen seen;
    closeWhenDone(seen);
    EXPECT_EQ(p.get<GetAutoLyricFn>("GetAutoLyric")(owner), 2);
    EXPECT_EQ(seen.progress, 0);
    EXPECT_TRUE(
        seen.labels.contains(QString::fromUtf8("0 파일이 자동 가사 입력에 성공하였습니다.")));
    EXPECT_TRUE(
        seen.labels.contains(QString::fromUtf8("0 파일이 자동 가사 입력에 실패하였습니다.")));
    DestroyWindow(owner);
}
