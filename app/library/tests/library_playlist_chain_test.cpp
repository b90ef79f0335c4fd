// The playlists' items through the library window on the real chain: the application control with
// the real content manager and the mass-storage manager, a folder mapped as the removable drive
// E: standing for the player, the library database made by the catalogue. The window is driven
// through its menus, its keys and the drag of rows; the playlists are judged by sqlite3 on the
// library and, for the player's, by the playlist files read back from the player's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_state.h"
#include "common/resource_module.h"
#include "device_client.h"
#include "fixtures.h"
#include "input_text_dlg.h"
#include "link_fixture.h"
#include "media_library_wnd.h"
#include "player_fixture.h"
#include "song_model.h"
#include "support.h"
#include "talmo/testkit/immutable_file.h"
#include "talmo/testkit/read_only.h"
#include "ui_support.h"
#include "win/drives.h"
#include "win/module.h"
#include "win/mswmdm.h"
#include "win/path.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

namespace fs = std::filesystem;
using shelltest::quote;
using shelltest::run;
using talmo::com::Variant;

// The window as the program makes it (its key tables), its tree and list placed here.
class PlaylistWnd : public CMediaLibraryWnd {
  public:
    using CMediaLibraryWnd::CMediaLibraryWnd;
    using CMediaLibraryWnd::m_hDevicePlaylistsNode;
    using CMediaLibraryWnd::m_hLibraryNode;
    void Place() {
        m_pTree->setGeometry(0, 0, 200, 600);
        m_rcListPane = QRect(200, 0, 700, 600);
        m_pList->setGeometry(m_rcListPane);
    }
};

using talmo::testkit::ImmutableFile;

// The device client without the pauses meant for a real player.
class QuickClient : public CDeviceClient {
  public:
    QuickClient(OPTION_INFO& options, IDeviceLinkHost& host) : CDeviceClient(options) {
        SetHost(&host);
        m_nFirmwareReadDelayMs = 0;
        m_nRebuildWaitMs = 0;
        m_nCompletionWaitMs = 0;
        m_nDisconnectWaitMs = 0;
        m_nRetryWaitMs = 1;
        GetMusicDB().m_nLoadWaitMs = 0;
    }
    ~QuickClient() override { SetHost(nullptr); }
};

// The frame's host as the program has it where a test asks: the shown view is refreshed in the
// window.
class WindowLinkHost : public devicelinktest::RecordingLinkHost {
  public:
    CMediaLibraryWnd* window = nullptr;
    void RefreshCurrentView() override {
        if (window) window->RefreshCurrentView();
    }
};

class PlaylistChain : public ::testing::Test {
  protected:
    void SetUp() override {
        shelltest::qtApp();
        const std::string runtime = dir.path("runtime");
        ::mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
        setenv("TALMO_MTP_USB", "0", 1);
        setenv("TALMO_TRACE", dir.path("trace.txt").c_str(), 1);
        setenv("TALMO_MESSAGE_ANSWER", "yes", 1);
        for (const char* folder : {"System/Data", "Media/Music", "Media/Playlist"})
            fs::create_directories(player(folder));
        fs::create_directories(dir.path("music"));
        shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + player() + ":removable");
        desktest::answerAsTestPlayerOnE();

        // The installation's settings: the player nodes and their databases' columns.
        std::ifstream installation(std::string(getenv("TALMO_SOURCE_DIR")) + "/data/talmo-hub.reg");
        std::stringstream text;
        text << installation.rdbuf();
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text.str())), ERROR_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"F:\\library.mdb"));
        // A small player database keeps its reader quick.
        for (char16_t node : {u'0', u'1', u'2', u'3'})
            reg.import(
                u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\"
                u"Dev" +
                std::u16string(1, node) + u"\\DB]\r\n\"MAX_DATABASE_RECORDS\"=dword:00000028\r\n");
        for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher",
                                       u"QsStorageLink", u"Id3Tagger", u"QsDeskView"})
            ASSERT_NO_FATAL_FAILURE(call(module));
        ASSERT_NO_FATAL_FAILURE(install(u"Id3Tagger"));
        ASSERT_NO_FATAL_FAILURE(install(u"MirrorBook6"));
        const std::string bundle =
            std::string(std::getenv("TALMO_BUILD_DIR")) + "/bin/tHubEng.lang";
        ASSERT_TRUE(strings.Load(*talmo::fs::toWindows(bundle))) << bundle;

        // The player is there when the windows are up; the manual mode edits its playlists.
        app.m_option.m_nSyncMode = 1;
        client = new QuickClient(app.m_option, linkHost);
        app.m_deviceClient.reset(client);
        ASSERT_EQ(client->CreateControl(), S_OK);
        ASSERT_NE(client->OpenMusicDB(), 0);
        client->NotifyUILoaded();
        // A player without its database is listed after its connection read; the songs are sent
        // and the playlists made once that reading has landed (the client refreshed the player's
        // playlists from it), or the listing would renew the player's rows under the cases.
        ASSERT_TRUE(shelltest::pumpUntil(
            [&] {
                return client->m_bConnected == 1 && linkHost.refreshes > 0 &&
                       !client->IsPortableCrawlTimerSet() && !client->m_bReadingPlayer;
            },
            std::chrono::seconds(90)));

        // Three library songs, each sent to the player.
        for (const char* name : {"a", "b", "c"}) {
            const std::string file = dir.path(std::string("music/") + name + ".mp3");
            fs::copy_file(talmo::tags::test::fixture("plain.mp3"), file);
            LONG id = 0;
            ASSERT_EQ(
                client->GetContentUtils()->addMusicItem(Variant(shelltest::win(file)), 1, 1, &id),
                S_OK);
            ASSERT_GT(id, 0);
            library[name] = id;
        }
        client->GetMusicDB().LoadAll(0);
        CSongManager& songs = client->Songs();
        songs.ReleaseAllTransferlistItems();
        std::vector<std::uint32_t> queued;
        for (const auto& [name, id] : library) {
            songs.AddTransferItem(static_cast<std::uint32_t>(id), 0);
            queued.push_back(static_cast<std::uint32_t>(id));
        }
        songs.IndexTransferItemsByPath();
        const std::u16string sent = talmo::resources::loadString(453);
        ASSERT_EQ(client->transPortableFromPC(CDeviceClient::JoinSongIDs(queued), 1, 4, 1, 2),
                  S_OK);
        ASSERT_TRUE(shelltest::pumpUntil(
            [&] {
                return std::count(linkHost.statusTexts.begin(), linkHost.statusTexts.end(), sent) >
                           0 &&
                       client->IsTransferRunning() == 0;
            },
            std::chrono::seconds(90)));
        for (const auto& [name, id] : library) {
            const CSongItem* song = songs.GetSongItemByID(static_cast<std::uint32_t>(id));
            ASSERT_NE(song, nullptr);
            ASSERT_GT(song->m_nMatchedSongID, 0) << name;
            copies[name] = song->m_nMatchedSongID;
        }

        wnd = std::make_unique<PlaylistWnd>(app);
        wnd->runCommandDialog = [this](QWidget& w) -> INT_PTR {
            auto* input = dynamic_cast<CInputTextDlg*>(&w);
            if (!input || typed.empty()) return IDCANCEL;
            input->m_strText = typed;
            return IDOK;
        };
        ASSERT_TRUE(wnd->Create(nullptr));
        wnd->resize(900, 600);
        wnd->show();
        wnd->Place();
        wnd->BuildLibraryNodes();
        QApplication::processEvents();
    }
    void TearDown() override {
        linkHost.window = nullptr;
        if (wnd) wnd->Destroy();
        wnd.reset();
        if (client) client->DestroyControl();
        app.m_deviceClient.reset();
        client = nullptr;
        talmo::mediadev::drainNotifications();
        shelltest::pumpUntil([] { return true; });
        strings.Free();
        talmo::fs::setScsiTransport(nullptr);
        unsetenv("TALMO_MESSAGE_ANSWER");
        unsetenv("TALMO_TRACE");
    }
    static void call(const char16_t* module) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), S_OK);
        FreeLibrary(m);
    }
    static void install(const char16_t* module) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(
                      TRUE, u"Talmo;Talmo Hub"),
                  S_OK);
        FreeLibrary(m);
    }
    std::string player(const std::string& rel = "") const {
        return dir.path("player") + (rel.empty() ? "" : "/" + rel);
    }
    std::string sql(const std::string& statement) {
        return run("sqlite3 " + quote(dir.path("library.mdb")) + " " + quote(statement)).out;
    }
    // A playlist made through the control: the library's songs or, for the player, their copies
    // (its file written on the player).
    LONG makePlaylist(const std::string& name, bool onPlayer, const std::vector<std::string>& of) {
        std::string ids;
        for (const std::string& song : of)
            ids +=
                (ids.empty() ? "" : ",") + std::to_string(onPlayer ? copies[song] : library[song]);
        LONG id = 0;
        const std::u16string wide = talmo::toUtf16(name);
        EXPECT_EQ(client->GetContentUtils()->addPlaylist(
                      Variant(wide), onPlayer ? 4 : 1, Variant(onPlayer ? wide + u".plp" : u""),
                      onPlayer ? 2 : 5, Variant(u""), Variant(talmo::toUtf16(ids)),
                      onPlayer ? 1 : 0, &id),
                  S_OK);
        return id;
    }
    // The songs of a playlist in the library, by their file's stem, in the playlist's order.
    std::vector<std::string> items(const std::string& name) {
        std::istringstream in(
            sql("SELECT s.FilePath FROM PlaylistItems i JOIN Songs s ON s.SongID = i.SongID JOIN "
                "Playlists p ON p.PlaylistID = i.PlaylistID WHERE p.PlaylistName = '" +
                name + "' ORDER BY i.SongOrder, i.PlaylistItemID"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(stem(line));
        return out;
    }
    // A playlist's item rows as stored: item, song and order.
    std::string rows(const std::string& name) {
        return sql(
            "SELECT i.PlaylistItemID, i.SongID, i.SongOrder FROM PlaylistItems i JOIN Playlists p "
            "ON p.PlaylistID = i.PlaylistID WHERE p.PlaylistName = '" +
            name + "' ORDER BY i.PlaylistItemID");
    }
    // The songs a playlist file on the player names, by their file's stem, in its order.
    std::vector<std::string> plp(const std::string& name) {
        const std::string out =
            run("iconv -f UTF-16LE -t UTF-8 " + quote(player("Media/Playlist/" + name + ".plp")))
                .out;
        std::istringstream in(out);
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);)
            if (line.find(".mp3") != std::string::npos) names.push_back(stem(line));
        return names;
    }
    static std::string stem(const std::string& path) {
        std::string name = path.substr(path.find_last_of("\\/") + 1);
        name = name.substr(0, name.find(".mp3"));
        return name;
    }
    std::vector<std::string> shownRows() {
        std::vector<std::string> out;
        CSkinListCtrl* list = wnd->List();
        for (int r = 0; r < list->GetItemCount(); ++r) {
            const CSongListEntry* e = client->Songs().GetListEntry(list->GetItemData(r));
            out.push_back(e && e->m_pSong ? stem(talmo::toUtf8(e->m_pSong->m_strPath)) : "?");
        }
        return out;
    }
    // The tree's node of a playlist, by its name, under the library or the player.
    HTREEITEM node(const std::string& name, bool onPlayer) {
        HTREEITEM parent = onPlayer ? wnd->m_hDevicePlaylistsNode : wnd->m_hLibraryNode;
        if (!parent) return nullptr;
        for (int i = 0; i < parent->rowCount(); ++i)
            if (parent->child(i)->text().toStdString() == name) return parent->child(i);
        return nullptr;
    }
    void show(HTREEITEM item) {
        ASSERT_NE(item, nullptr);
        wnd->Tree()->setCurrentIndex(item->index());
        wnd->OnTreeSelChanged(item->index());
    }
    void select(int row) {
        CSkinListCtrl* list = wnd->List();
        list->clearSelection();
        list->selectionModel()->select(list->Model().index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The list's context menu, choosing the entry of that text (or of that command); answers
    // whether it was offered.
    bool listMenu(const QString& text, UINT command = 0) {
        return pick(
            [this] {
                wnd->OnContextMenu(false, wnd->List()->viewport()->mapToGlobal(QPoint(5, 5)));
            },
            text, command);
    }
    // The menu that `open` shows, choosing the entry of that text (or of that command); answers
    // whether it was offered.
    bool pick(const std::function<void()>& open, const QString& text, UINT command) {
        bool offered = false;
        wnd->trackMenu = [&](QMenu& menu, const QPoint&) -> UINT {
            UINT chosen = 0;
            std::function<void(QMenu&, bool)> walk = [&](QMenu& m, bool enabled) {
                for (QAction* a : m.actions()) {
                    if (QMenu* sub = a->menu()) {
                        walk(*sub, enabled && a->isEnabled());
                    } else if (!a->isSeparator() && !chosen &&
                               (command ? a->data().toUInt() == command
                                        : a->text() == text && a->data().toUInt() >= 40000)) {
                        offered = enabled && a->isEnabled();
                        if (offered) chosen = a->data().toUInt();
                    }
                }
            };
            walk(menu, true);
            return chosen;
        };
        open();
        wnd->trackMenu = nullptr;
        return offered;
    }
    // A drag of the selected row from the list to a point given in the list's coordinates.
    void dragTo(int row, QPoint to) {
        select(row);
        wnd->OnListBeginDrag(row);
        wnd->OnListDragMove(to.x(), to.y());
        wnd->OnListDragEnd(to.x(), to.y());
    }
    QPoint belowLastRow() {
        CSkinListCtrl* list = wnd->List();
        const int last = list->GetItemCount() - 1;
        QRect cell = list->visualRect(list->Model().index(last, 1));
        cell.translate(0, cell.height() * 2);
        return list->viewport()->mapTo(list, cell.center());
    }
    QPoint nodeInList(HTREEITEM item) {
        wnd->Tree()->scrollTo(item->index());
        const QRect r = wnd->Tree()->visualRect(item->index());
        return wnd->List()->mapFromGlobal(wnd->Tree()->viewport()->mapToGlobal(r.center()));
    }
    void pressDelete() { press(Qt::Key_Delete); }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
               QWidget* focus = nullptr) {
        (focus ? focus : wnd->List())->setFocus();
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        wnd->PreTranslateKey(&event);
    }
    // The player leaves (its drive gone) and comes back; the window shows its playlists as read
    // anew at the connection.
    void replug() {
        const int refreshes = linkHost.refreshes;
        shelltest::useDrives("F=" + dir.path() + ":fixed");
        ASSERT_TRUE(shelltest::pumpUntil([&] { return client->m_bConnected == 0; },
                                         std::chrono::seconds(90)));
        wnd->RemoveDeviceNodes();
        shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + player() + ":removable");
        ASSERT_TRUE(shelltest::pumpUntil(
            [&] {
                return client->m_bConnected == 1 && linkHost.refreshes > refreshes &&
                       !client->IsPortableCrawlTimerSet() && !client->m_bReadingPlayer;
            },
            std::chrono::seconds(90)));
        wnd->InsertDeviceNodes();
        wnd->RefreshDevicePlaylists();
        QApplication::processEvents();
    }

    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    shelltest::RecordingHost host;
    WindowLinkHost linkHost;
    CResourceModule strings;
    CAppState app;
    QuickClient* client = nullptr;  // held by the application state
    std::unique_ptr<PlaylistWnd> wnd;
    std::map<std::string, LONG> library, copies;  // song a, b, c: its id, its player copy's
    std::u16string typed;                         // the name typed into the name dialog
};

// A song of a shown playlist is added to another playlist (by the list menu's Add to Playlist,
// New Playlist from the selection, or a drop of its row on the other playlist's node); then the
// shown playlist's row is deleted with the Del key, or the rows are dragged into a new order. The
// other playlist keeps what it was given, in the library and in its file on the player; only the
// shown playlist changes.
TEST_F(PlaylistChain, AddingRowsToAnotherPlaylistLeavesThatPlaylistOutOfTheShownOnesEdits) {
    enum class Add { Menu, NewPlaylist, Drop };
    enum class Then { Delete, Reorder };
    struct Case {
        const char* what;
        bool onPlayer;
        Add add;
        Then then;
    };
    const Case cases[] = {
        {"library, Add to Playlist, Del", false, Add::Menu, Then::Delete},
        {"library, New Playlist, Del", false, Add::NewPlaylist, Then::Delete},
        {"library, drop on a node, Del", false, Add::Drop, Then::Delete},
        {"library, Add to Playlist, reorder", false, Add::Menu, Then::Reorder},
        {"library, New Playlist, reorder", false, Add::NewPlaylist, Then::Reorder},
        {"library, drop on a node, reorder", false, Add::Drop, Then::Reorder},
        {"player, Add to Playlist, Del", true, Add::Menu, Then::Delete},
        {"player, New Playlist, Del", true, Add::NewPlaylist, Then::Delete},
        {"player, drop on a node, Del", true, Add::Drop, Then::Delete},
        {"player, Add to Playlist, reorder", true, Add::Menu, Then::Reorder},
        {"player, New Playlist, reorder", true, Add::NewPlaylist, Then::Reorder},
        {"player, drop on a node, reorder", true, Add::Drop, Then::Reorder},
    };
    // Each case has its own two playlists, "Rock<n>" shown and "Jazz<n>".
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        makePlaylist("Rock" + std::to_string(n), c.onPlayer, {"a", "b", "c"});
        makePlaylist("Jazz" + std::to_string(n), c.onPlayer, {"c"});
    }
    wnd->RefreshLocalPlaylists();
    wnd->InsertDeviceNodes();
    wnd->RefreshDevicePlaylists();
    QApplication::processEvents();
    n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string shown = "Rock" + std::to_string(n), jazz = "Jazz" + std::to_string(n);
        const std::string other = c.add == Add::NewPlaylist ? "Blues" + std::to_string(n) : jazz;
        ASSERT_NO_FATAL_FAILURE(show(node(shown, c.onPlayer)));
        ASSERT_EQ(shownRows(), (std::vector<std::string>{"a", "b", "c"}));

        // Song a goes to the other playlist.
        select(0);
        switch (c.add) {
            case Add::Menu:
                ASSERT_TRUE(listMenu(QString::fromStdString(jazz)));
                break;
            case Add::NewPlaylist:
                typed = talmo::toUtf16(other);
                ASSERT_TRUE(listMenu({}, 32828));
                typed.clear();
                break;
            case Add::Drop: {
                HTREEITEM target = node(jazz, c.onPlayer);
                ASSERT_NE(target, nullptr);
                dragTo(0, nodeInList(target));
                break;
            }
        }
        const std::vector<std::string> given = c.add == Add::NewPlaylist
                                                   ? std::vector<std::string>{"a"}
                                                   : std::vector<std::string>{"c", "a"};
        ASSERT_EQ(items(other), given);
        const std::string otherRows = rows(other);

        std::vector<std::string> left;
        if (c.then == Then::Delete) {
            ASSERT_EQ(shownRows(), (std::vector<std::string>{"a", "b", "c"}));
            select(0);
            pressDelete();
            left = {"b", "c"};
            EXPECT_EQ(shownRows(), left);
        } else {
            dragTo(0, belowLastRow());
            left = {"b", "c", "a"};
            EXPECT_EQ(shownRows(), left);
            // Leaving the view saves its order.
            ASSERT_NO_FATAL_FAILURE(show(wnd->m_hLibraryNode));
        }
        // Shown again, each playlist is what the user made of it.
        EXPECT_EQ(items(shown), left);
        EXPECT_EQ(items(other), given);
        EXPECT_EQ(rows(other), otherRows);
        if (c.onPlayer) {
            // The shown playlist's file follows its items and their order; the other's keeps
            // what it was given.
            EXPECT_EQ(plp(other), given);
            EXPECT_EQ(plp(shown), left);
        }
        ASSERT_NO_FATAL_FAILURE(show(node(shown, c.onPlayer)));
        EXPECT_EQ(shownRows(), left);
    }
}

// A player playlist's rows dragged into a new order (manual mode): the drop writes the order to
// the playlist's file on the player at once, as a removal does, so that the player may leave
// while the playlist is still shown; after a re-plug the player's playlist is read back from its
// file in that order. A library playlist's new order stays in the library only.
TEST_F(PlaylistChain, APlayerPlaylistsNewOrderIsWrittenToItsFileAndHoldsAcrossAReplug) {
    makePlaylist("Road", true, {"a", "b", "c"});
    makePlaylist("Home", false, {"a", "b", "c"});
    wnd->RefreshLocalPlaylists();
    wnd->InsertDeviceNodes();
    wnd->RefreshDevicePlaylists();
    QApplication::processEvents();
    const std::string homeFile = player("Media/Playlist/Home.plp");
    ASSERT_FALSE(fs::exists(homeFile));

    ASSERT_NO_FATAL_FAILURE(show(node("Road", true)));
    ASSERT_EQ(shownRows(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(plp("Road"), (std::vector<std::string>{"a", "b", "c"}));
    // Two drags, the view still shown: a below the last row, then b.
    dragTo(0, belowLastRow());
    const std::vector<std::string> once{"b", "c", "a"};
    EXPECT_EQ(shownRows(), once);
    EXPECT_EQ(plp("Road"), once);
    EXPECT_EQ(items("Road"), once);
    dragTo(0, belowLastRow());
    const std::vector<std::string> twice{"c", "a", "b"};
    EXPECT_EQ(shownRows(), twice);
    EXPECT_EQ(plp("Road"), twice);
    EXPECT_EQ(items("Road"), twice);

    // A library playlist reordered makes no file on the player.
    ASSERT_NO_FATAL_FAILURE(show(node("Home", false)));
    dragTo(0, belowLastRow());
    ASSERT_NO_FATAL_FAILURE(show(wnd->m_hLibraryNode));
    EXPECT_EQ(items("Home"), once);
    EXPECT_FALSE(fs::exists(homeFile));

    // The player leaves with the playlist shown and comes back: read from the player again, the
    // playlist keeps its new order in its file, in the library and in the window.
    ASSERT_NO_FATAL_FAILURE(show(node("Road", true)));
    const std::string road = "SELECT PlaylistID FROM Playlists WHERE PlaylistName = 'Road'";
    const std::string before = sql(road);
    ASSERT_NO_FATAL_FAILURE(replug());
    ASSERT_NE(sql(road), before) << "the playlist was read anew from the player";
    EXPECT_EQ(plp("Road"), twice);
    EXPECT_EQ(items("Road"), twice);
    ASSERT_NO_FATAL_FAILURE(show(node("Road", true)));
    EXPECT_EQ(shownRows(), twice);
}

// Add Folder takes the folder's songs into the playlist the list shows, as Add Files does: with
// a search result shown (the tree still highlighting a playlist) they join the library only, the
// highlighted playlist unchanged; with the playlist shown they join it too. Each of its entries:
// the File menu's, the list menu's Add, the Add button's and its key (pressed in the list, in the
// search box, in the tree).
TEST_F(PlaylistChain, AddFolderGoesByWhatTheListShows) {
    makePlaylist("Rock", false, {"a"});
    wnd->RefreshLocalPlaylists();
    QApplication::processEvents();
    std::string chosen;
    wnd->chooseFolder = [&chosen](std::u16string& folder) {
        folder = shelltest::win(chosen);
        return true;
    };
    const auto fileMenu = [this] { wnd->ShowTopMenu(0); };
    const auto listMenu = [this] {
        wnd->OnContextMenu(false, wnd->List()->viewport()->mapToGlobal(QPoint(5, 5)));
    };
    const auto addButton = [this] { wnd->ShowToolMenu(ML_ZONE_ADD); };
    struct Case {
        const char* what;
        bool search;                 // a search result shown, Rock highlighted
        std::function<void()> open;  // the menu; none: the key
        UINT command;
        QWidget* focus = nullptr;  // where the key is pressed: the list when none
    };
    QWidget* searchBox = &wnd->SearchEdit();
    QWidget* tree = wnd->Tree();
    const Case cases[] = {
        {"File menu, a search result", true, fileMenu, 32774},
        {"list menu, a search result", true, listMenu, 32842},
        {"Add button, a search result", true, addButton, 32861},
        {"Ctrl+Shift+O, a search result", true, nullptr, 0},
        {"Ctrl+Shift+O in the search box, a search result", true, nullptr, 0, searchBox},
        {"File menu, the playlist shown", false, fileMenu, 32774},
        {"list menu, the playlist shown", false, listMenu, 32842},
        {"Add button, the playlist shown", false, addButton, 32861},
        {"Ctrl+Shift+O, the playlist shown", false, nullptr, 0},
        {"Ctrl+Shift+O in the search box, the playlist shown", false, nullptr, 0, searchBox},
        {"Ctrl+Shift+O in the tree, the playlist shown", false, nullptr, 0, tree},
    };
    std::vector<std::string> rock{"a"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string song = "new" + std::to_string(n);
        chosen = dir.path("add" + std::to_string(n));
        fs::create_directories(chosen);
        fs::copy_file(talmo::tags::test::fixture("plain.mp3"), chosen + "/" + song + ".mp3");
        ASSERT_NO_FATAL_FAILURE(show(node("Rock", false)));
        if (c.search) {
            wnd->SearchEdit().setText(QStringLiteral("zzz"));
            wnd->RunSearch();
            ASSERT_EQ(wnd->IsSearchResultShown(), 1);
            ASSERT_EQ(wnd->Tree()->currentIndex(), node("Rock", false)->index());
        }
        const std::string before = rows("Rock");
        if (c.open)
            ASSERT_TRUE(pick(c.open, {}, c.command));
        else
            press(Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, c.focus);
        const std::string count =
            "SELECT COUNT(*) FROM Songs WHERE FilePath LIKE '%\\" + song + ".mp3'";
        ASSERT_TRUE(shelltest::pumpUntil(
            [&] { return client->m_nLocalCrawlsRunning == 0 && sql(count) == "1\n"; },
            std::chrono::seconds(90)));
        if (c.search) {
            EXPECT_EQ(rows("Rock"), before);
        } else {
            rock.push_back(song);
        }
        EXPECT_EQ(items("Rock"), rock);
    }
}

// The player's songs deleted as a run of rows (the list's Del on the player's songs) while the
// player's database refuses writes (its folder a read-only mount; its data file's open for
// writing refused with EPERM, as a read-only attribute makes it for a user): nothing is removed,
// the user is told why and what stays, and the rows are shown again once the run has ended, and
// at a click on the node.
TEST_F(PlaylistChain, ARunOfThePlayersSongsItsDatabaseRefusesIsToldAndItsRowsStayShown) {
    wnd->InsertDeviceNodes();
    QApplication::processEvents();
    ASSERT_NO_FATAL_FAILURE(show(wnd->m_hDevicePlaylistsNode));
    const std::vector<std::string> shown = shownRows();
    ASSERT_EQ(shown.size(), 3u);
    const std::string songsOnPlayer = run("cd " + quote(player("Media/Music")) + " && ls").out;
    linkHost.window = wnd.get();
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "the folder read-only" : "the data file immutable");
        std::optional<talmo::testkit::ReadOnlyFolder> readOnly;
        std::optional<ImmutableFile> immutable;
        if (folder) {
            readOnly.emplace(player("System/Data"));
            if (!readOnly->holds()) GTEST_SKIP() << readOnly->why();
        } else {
            immutable.emplace(player("System/Data/DB.dat"));
            if (!immutable->holds()) GTEST_SKIP() << "no immutable flag here";
        }
        linkHost.messages.clear();
        ASSERT_NO_FATAL_FAILURE(show(wnd->m_hDevicePlaylistsNode));
        wnd->List()->selectAll();
        pressDelete();
        ASSERT_TRUE(shelltest::pumpUntil(
            [&] { return !linkHost.messages.empty() && !client->GetMusicDB().IsLoadPending(); },
            std::chrono::seconds(90)))
            << "the refused removal was never told";
        QApplication::processEvents();
        ASSERT_EQ(linkHost.messages.size(), 1u);
        const std::u16string told = linkHost.messages[0];
        EXPECT_NE(told.find(talmo::resources::loadString(849)), std::u16string::npos)
            << talmo::toUtf8(told);
        EXPECT_NE(told.find(u"3 of the items"), std::u16string::npos) << talmo::toUtf8(told);
        EXPECT_EQ(run("cd " + quote(player("Media/Music")) + " && ls").out, songsOnPlayer);
        EXPECT_EQ(shownRows(), shown) << "the rows left the window after the run";
        ASSERT_NO_FATAL_FAILURE(show(wnd->m_hDevicePlaylistsNode));
        EXPECT_EQ(shownRows(), shown) << "the rows are not shown at a click on the node";
    }
}

}  // namespace
