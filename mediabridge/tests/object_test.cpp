// Songs sent to the player, read back and deleted through the provider's objects, their metadata
// from the player's database, and the bookmark commands that rewrite a record.
#include "object_fixture.h"

#include "talmo/testkit/fat_image.h"
#include "talmo/testkit/force_faults.h"
#include "talmo/testkit/uml_fat.h"
#include "win/path.h"
#include "win/volume_guard.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using namespace bridgetest;

// The lines of the list of sends' notes: its header first, then one line per note (the NULs
// that keep the list's room on the disk are no text).
std::vector<std::string> notesList(const std::string& player) {
    std::ifstream in(player + "/System/DB.sends", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    std::istringstream lines(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    return fields;
}

// Whether a line's fields are of the fourth version, which tells where the mark stands first.
bool tellsWhere(const std::vector<std::string>& f) {
    return f.size() > 1 && (f[1] == "head" || f[1] == "end");
}

// The notes as the list gives them: each note's path line, then " = device inode birth-seconds"
// once a later line of that path gives the identity of the file made (" = none" before). Lines
// of the third version carry the send's mark and size before the identity, of the fourth and
// later ones where the mark stands before those; the close line (of the fifth version on)
// repeats the identity.
std::vector<std::string> notesOf(const std::string& player) {
    std::vector<std::string> notes;
    const std::vector<std::string> lines = notesList(player);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = tabFields(lines[i]);
        const std::string& path = f[0];
        std::string identity = "none";
        // A close repeats the identity of a note already there.
        const bool closeLine = (f.size() == 10 || f.size() == 11) && tellsWhere(f);
        if (closeLine && std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
                return n.rfind(path + " = ", 0) == 0;
            }))
            continue;
        const std::size_t first = f.size() == 7 || closeLine        ? 4
                                  : f.size() == 6                   ? 3
                                  : f.size() == 4 && !tellsWhere(f) ? 1
                                                                    : 0;
        if (first) {
            auto field = [&](std::size_t k) { return std::stoull(f[first + k], nullptr, 16); };
            identity = std::to_string(field(0)) + " " + std::to_string(field(1)) + " " +
                       std::to_string(field(2) / 1000000000ull);
        }
        auto open = std::find(notes.rbegin(), notes.rend(), path + " = none");
        if (identity != "none" && open != notes.rend())
            *open = path + " = " + identity;
        else
            notes.push_back(path + " = " + identity);
    }
    return notes;
}

// A note's mark and size as the list gives them (the send's own line of the path); empty when
// the list holds none for it.
struct MarkNote {
    std::string mark;  // 32 hexadecimal digits
    std::uint64_t size = 0;
};
std::optional<MarkNote> markOf(const std::string& player, const std::string& escapedPath) {
    for (const std::string& line : notesList(player)) {
        const std::vector<std::string> f = tabFields(line);
        const std::size_t at = tellsWhere(f) ? 2 : 1;
        if (f[0] == escapedPath && f.size() >= at + 2 && f[at].size() == 32)
            return MarkNote{f[at], std::stoull(f[at + 1], nullptr, 16)};
    }
    return std::nullopt;
}

// The identity of a file as stat sees it: "device inode birth-seconds".
std::string statIdentity(const std::string& path) {
    return talmo::testkit::run("stat -c '%d %i %W' " + shellQuote(path) + " | tr -d '\\n'");
}

// The test build's mediatool, which ends itself at a point of a send named by
// TALMO_SEND_HALT_AT (the programs users run have no such point).
std::string mediatoolStops() {
    return shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool_stops");
}

// mediatool with the player's faults injected by strace into the calls on `path` alone (EIO
// where a failing player gives it), its output and errors together.
std::string mediatoolFaulted(const std::string& inject, const std::string& path,
                             const std::string& args, int* status) {
    // The leak check cannot run under a tracer; what the tool answers stays its own.
    return talmo::testkit::run(
        "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -o /dev/null " + inject +
            " -P " + shellQuote(path) + " " +
            shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") + " " + args +
            " 2>&1",
        status);
}

// Bytes as the list writes a mark: two lower-case hexadecimal digits each.
std::string hexOf(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string hex16(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Another holder of the sends lock, as another process's send or listing that stalls: a thread
// takes the lock at once and keeps it until release(). The bound of named waits, which tests
// shorten around it, goes back to none at the end.
class SendsLockHolder {
  public:
    SendsLockHolder()
        : thread_([this, open = gate_.get_future().share()] {
              HANDLE m = CreateMutexW(nullptr, FALSE, u"QsMediaBridge6_CE001.Sends");
              WaitForSingleObject(m, INFINITE);
              held_.set_value();
              open.wait();
              ReleaseMutex(m);
              CloseHandle(m);
          }) {
        held_.get_future().wait();
    }
    ~SendsLockHolder() {
        release();
        talmo::fs::setNamedWaitLimit(INFINITE);
    }
    void release() {
        if (!thread_.joinable()) return;
        gate_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> held_, gate_;
    std::thread thread_;
};

// A player unplugged in the middle of a run (its volume unmounted lazily under the run's feet):
// what the run goes on to write fails as on an unplugged player, and nothing of the player's
// (no song, no database, no list of sends) is made in the bare folder, which is the computer's
// own disk. The songs sent before stay on the player's volume.
TEST_F(MediaBridgeObjects, APlayerUnmountedInTheMiddleOfARunGetsNothingWrittenOnTheComputersDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    // The computer's folder beneath the player's mount, as it stands.
    auto bare = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(player_))
            names.push_back(entry.path().string().substr(player_.size()));
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> beneath = bare();
    if (::mount("tmpfs", player_.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{player_};
    std::filesystem::create_directories(player_ + "/Music");
    mapDrives();
    auto root = rootStorage();
    ASSERT_TRUE(root);
    ComPtr<IWMDMStorage> made;
    ASSERT_EQ(
        insert(root.get(), source("one.mp3", "First", "Artist"), u"one.mp3", nullptr, made.put()),
        S_OK);
    ASSERT_EQ(listRoot().size(), 1u);
    // Kept open across the unmount, as a tool's run does: the volume stays alive for it alone.
    const int held = ::open((player_ + "/Music/one.mp3").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::umount2(player_.c_str(), MNT_DETACH), 0);

    ComPtr<IWMDMStorage> second;
    const HRESULT sent = insert(root.get(), source("two.mp3", "Second", "Artist"), u"two.mp3",
                                nullptr, second.put());
    EXPECT_TRUE(FAILED(sent)) << std::hex << sent;
    ComPtr<IWMDMEnumStorage> e;
    if (SUCCEEDED(root->EnumStorage(e.put())) && e) {
        ComPtr<IWMDMStorage> s;
        ULONG n = 0;
        EXPECT_TRUE(FAILED(e->Next(1, s.put(), &n))) << "a gone player listed as empty";
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(bare(), beneath) << "written onto the computer's disk";
    ::close(held);
}

TEST_F(MediaBridgeObjects, SongsSentByAnOutsideClientArriveWholeAndGetRecordsAtTheNextEnumeration) {
    auto root = rootStorage();
    ASSERT_TRUE(root);
    const struct {
        const char* name;
        const char* title;
        const char* track;
    } songs[] = {
        {"one.mp3", "First", "7"}, {"two.mp3", "Second", "2"}, {"three.mp3", "Third", "3"}};
    std::vector<ComPtr<IWMDMStorage>> made;
    for (const auto& s : songs) {
        const std::u16string from = source(s.name, s.title, "Artist", s.track);
        ComPtr<IWMDMStorage> m;
        auto progress = ComPtr<Watcher>();
        progress.attach(new Watcher);
        ASSERT_EQ(insert(root.get(), from, talmo::toUtf16(s.name), progress.get(), m.put()), S_OK);
        EXPECT_EQ(progress->calls.front(), "Begin");
        EXPECT_EQ(progress->calls.back(), "End");
        EXPECT_EQ(progress->ended, S_OK);
        // An outside client's songs go to the music folder, byte for byte.
        EXPECT_EQ(cmp(dir_ + "/src/" + s.name, player_ + "/Music/" + s.name), 0) << s.name;
        made.push_back(m);
    }
    // Until the next enumeration the songs wait for their records.
    HRESULT hr = S_OK;
    EXPECT_TRUE(metadata(made[0].get(), &hr).empty());
    EXPECT_EQ(hr, WMDM_E_NOTSUPPORTED);
    EXPECT_EQ(listRoot().size(), 3u);
    int status = -1;
    const std::vector<std::string> expected = {"Music\\|one.mp3|First|Artist",
                                               "Music\\|three.mp3|Third|Artist",
                                               "Music\\|two.mp3|Second|Artist"};
    EXPECT_EQ(peerLive(&status), expected);
    EXPECT_EQ(status, 0);

    // The record's fields as the layer's metadata, in their order, numbers as decimal text.
    const std::string size = std::to_string(std::filesystem::file_size(player_ + "/Music/one.mp3"));
    const auto first = metadata(made[0].get(), &hr);
    EXPECT_EQ(hr, S_OK);
    const auto again = metadata(made[0].get(), &hr);
    EXPECT_EQ(hr, S_OK);
    const std::vector<std::string> names = {
        "WMDM/Title",    "WMDM/Author",   "WMDM/AlbumTitle", "WMDM/Genre",
        "WMDM/FileName", "WMDM/Duration", "WMDM/Track",      "WMDM/PlaybackPosition",
        "WMDM/Bookmark", "WMDM/Codec",    "WMDM/ProductID",  "WMDM/FileSizeID"};
    ASSERT_EQ(again.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(again[i].substr(0, again[i].find('=')), names[i]);
    EXPECT_EQ(again[0], "WMDM/Title=First");
    EXPECT_EQ(again[1], "WMDM/Author=Artist");
    EXPECT_EQ(again[2], "WMDM/AlbumTitle=Album");
    EXPECT_EQ(again[4], "WMDM/FileName=E:\\Music\\one.mp3");
    EXPECT_EQ(again[6], "WMDM/Track=7");
    EXPECT_EQ(again[11], "WMDM/FileSizeID=" + size);
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(first), sorted(again));

    // Read back to a PC file: the same bytes.
    auto control = ComPtr<IWMDMStorageControl2>::from(made[1].get());
    ASSERT_TRUE(control);
    std::u16string back = u"S:\\back.mp3";
    EXPECT_EQ(control->Read(WMDM_MODE_BLOCK, back.data(), nullptr, nullptr), S_OK);
    EXPECT_EQ(cmp(dir_ + "/src/back.mp3", dir_ + "/src/two.mp3"), 0);

    // Deleted through the layer: gone, and its record marked at the next enumeration.
    EXPECT_EQ(control->Delete(WMDM_MODE_BLOCK, nullptr), S_OK);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/two.mp3"));
    EXPECT_EQ(listRoot().size(), 2u);
    int deleted = -1;
    EXPECT_EQ(peerLive(&status, &deleted).size(), 2u);
    EXPECT_EQ(deleted, 1);
}

// What a put asks of the mount table: the guard over the player's volume looks at it once, at
// the connection's start, never at each song's create and removal (the volume's flags tell
// whether the driver may have turned it read-only; only then is the table read).
TEST_F(MediaBridgeObjects, APutReadsTheMountTableOnceAConnection) {
    auto root = rootStorage();
    ASSERT_TRUE(root);
    const std::uint64_t before = talmo::fs::volumeStateMountTableReads();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "s" + std::to_string(i) + ".mp3";
        const std::u16string from = source(name, name, "Artist");
        ComPtr<IWMDMStorage> m;
        ASSERT_EQ(insert(root.get(), from, talmo::toUtf16(name), nullptr, m.put()), S_OK);
    }
    EXPECT_EQ(listRoot().size(), 20u);
    EXPECT_LE(talmo::fs::volumeStateMountTableReads() - before, 1u);
}

// The songs a listing records are flushed to the player's disk first; while that flush fails,
// no record names them and they wait, recorded at the first listing whose flush goes through.
TEST_F(MediaBridgeObjects, ASongWaitsForItsRecordWhileThePlayersVolumeCannotBeFlushed) {
    EXPECT_TRUE(listRoot().empty());  // the set exists from here on
    auto root = rootStorage();
    ASSERT_TRUE(root);
    ASSERT_EQ(insert(root.get(), source("a.mp3", "A", "Band"), u"a.mp3"), S_OK);
    {
        talmo::testkit::FailingForces failing(player_, EIO, talmo::testkit::kSyncfs, true);
        EXPECT_TRUE(listRoot().empty());
        EXPECT_GT(failing.failed(), 0);
        EXPECT_TRUE(peerLive().empty());
    }
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Music\\|a.mp3|A|Band"});
}

// A song written again over a path with a live record gets one new record, the old one marked.
TEST_F(MediaBridgeObjects, ASongWrittenAgainReplacesItsRecord) {
    song("Music/a.mp3", "Old", "Band");
    EXPECT_EQ(listRoot().size(), 1u);
    auto root = rootStorage();
    auto root2 = ComPtr<IWMDMStorage2>::from(root.get());
    ComPtr<IWMDMStorage> music;
    ASSERT_EQ(root2->GetStorage(u"Music", music.put()), S_OK);
    ASSERT_EQ(insert(music.get(), source("a.mp3", "New", "Band"), u"a.mp3"), S_OK);
    EXPECT_EQ(cmp(dir_ + "/src/a.mp3", player_ + "/Music/a.mp3"), 0);
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    int deleted = -1;
    EXPECT_EQ(peerLive(nullptr, &deleted), std::vector<std::string>{"Music\\|a.mp3|New|Band"});
    EXPECT_EQ(deleted, 1);
}

// The drive's root storage holds the player's system folders and database: a client can neither
// delete it (recursively or not), nor rename or move it, and nothing on the player changes.
TEST_F(MediaBridgeObjects, TheRootStorageIsNeitherDeletedNorRenamedNorMoved) {
    song("Music/a.mp3", "A", "B");
    std::filesystem::create_directories(player_ + "/System/Firmware");
    std::ofstream(player_ + "/System/Firmware/image.bin") << "firmware";
    EXPECT_EQ(listRoot().size(), 1u);
    const std::string saved = dir_ + "/saved";
    std::filesystem::copy(player_, saved, std::filesystem::copy_options::recursive);
    auto root = rootStorage();
    ASSERT_TRUE(root);
    auto control = ComPtr<IWMDMStorageControl>::from(root.get());
    ASSERT_TRUE(control);
    ComPtr<IWMDMStorage> music;
    ASSERT_EQ(ComPtr<IWMDMStorage2>::from(root.get())->GetStorage(u"Music", music.put()), S_OK);
    std::u16string renamed = u"Renamed";
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"recursive delete", [&] { return control->Delete(WMDM_MODE_RECURSIVE, nullptr); }},
        {"delete", [&] { return control->Delete(WMDM_MODE_BLOCK, nullptr); }},
        {"rename", [&] { return control->Rename(WMDM_MODE_BLOCK, renamed.data(), nullptr); }},
        {"move", [&] { return control->Move(WMDM_MODE_BLOCK, music.get(), nullptr); }},
        {"the provider's own delete",
         [&] {
             auto object = ComPtr<IMDSPObject>::from(providerRoot().get());
             return object ? object->Delete(WMDM_MODE_RECURSIVE, nullptr) : E_NOINTERFACE;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(FAILED(c.call()));
        EXPECT_EQ(run("diff -r " + shellQuote(player_) + " " + shellQuote(saved) + " 2>&1"), "");
    }
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
}

// A deletion waiting for the next listing is not applied to a file that came back meanwhile: its
// record stays.
TEST_F(MediaBridgeObjects, AQueuedDeletionOfAFileThatCameBackKeepsItsRecord) {
    song("Music/a.mp3", "A", "B");
    song("Music/b.mp3", "C", "D");
    EXPECT_EQ(listRoot().size(), 2u);
    auto a = listed(u"a.mp3");  // a listed storage: its deletion waits for the next listing
    ASSERT_TRUE(a);
    ASSERT_EQ(ComPtr<IWMDMStorageControl>::from(a.get())->Delete(WMDM_MODE_BLOCK, nullptr), S_OK);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/a.mp3"));
    song("Music/a.mp3", "A", "B");  // copied back by another program
    auto names = listRoot();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a.mp3", u"b.mp3"}));
    int deleted = -1;
    EXPECT_EQ(peerLive(nullptr, &deleted),
              (std::vector<std::string>{"Music\\|a.mp3|A|B", "Music\\|b.mp3|C|D"}));
    EXPECT_EQ(deleted, 0);
}

// A song sent again with put --replace takes its file's place: one file, one live record with
// the new tags. Without it a taken name still gets the next free one.
TEST_F(MediaBridgeObjects, ASongSentAgainWithReplaceKeepsOneFileAndOneRecord) {
    const std::string put = "put --replace 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3");
    for (const char* title : {"First", "Second"}) {
        SCOPED_TRACE(title);
        source("a.mp3", title, "Band");
        int status = -1;
        const std::string out = mediatool(put, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("a.mp3\t0x00000000\ta.mp3\n"), std::string::npos) << out;
        EXPECT_NE(out.find("listed 1"), std::string::npos) << out;
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(player_ + "/Music"))
            files.push_back(e.path().filename());
        EXPECT_EQ(files, std::vector<std::string>{"a.mp3"});
        EXPECT_EQ(cmp(dir_ + "/src/a.mp3", player_ + "/Music/a.mp3"), 0);
        EXPECT_EQ(peerLive(),
                  std::vector<std::string>{"Music\\|a.mp3|" + std::string(title) + "|Band"});
    }
    int status = -1;
    const std::string out =
        mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("a.mp3\t0x00000000\ta_1.mp3\n"), std::string::npos) << out;
    EXPECT_EQ(peerLive().size(), 2u);
}

// A send whose song took its name but whose forced write after the rename failed (the player
// answering EIO) fails with that error, and the song stays under its name, whole, and has its one
// record after the next listing: a send to a new name (its name's volume flush failing), then
// one that replaces it (the moved file's own forced write failing).
TEST_F(MediaBridgeObjects, ASendWhoseNameIsNotForcedFailsButKeepsItsSong) {
    EXPECT_TRUE(listRoot().empty());  // the set exists before the sends
    const struct {
        const char* what;
        const char* title;
        UINT mode;
        unsigned failing;
    } cases[] = {
        {"a new name", "First", 0, talmo::testkit::kSyncfs},
        {"a replaced song", "Second", WMDM_FILE_CREATE_OVERWRITE, talmo::testkit::kFsync},
    };
    const std::string placed = player_ + "/Music/a.mp3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string from = source("a.mp3", c.title, "Band");
        {
            talmo::testkit::FailingForces failing(
                std::filesystem::canonical(player_ + "/Music").string() + "/a.mp3", EIO, c.failing,
                true);
            EXPECT_EQ(insert(rootStorage().get(), from, u"a.mp3", nullptr, nullptr, c.mode),
                      HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
            EXPECT_GT(failing.failed(), 0);
        }
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(player_ + "/Music"))
            files.push_back(e.path().filename());
        EXPECT_EQ(files, std::vector<std::string>{"a.mp3"});
        EXPECT_EQ(cmp(dir_ + "/src/a.mp3", placed), 0);
        EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
        EXPECT_EQ(peerLive(),
                  std::vector<std::string>{"Music\\|a.mp3|" + std::string(c.title) + "|Band"});
    }
}

// A client that keeps no send's object and never lists: each send is a run of its own, which
// ends as the object goes at the insert's end, where no failure can be told. The run's end flush
// of the player's volume is then the close's: when it fails (EIO from the volume's own flush, the
// send's other forced writes going through) the insert answers the failure, not success, and the
// song stays whole under its name and has its one record after the next listing.
TEST_F(MediaBridgeObjects, ASendEndingItsRunWhoseVolumeFlushFailsFailsItsInsert) {
    EXPECT_TRUE(listRoot().empty());  // the set exists before the send
    auto root = rootStorage();
    ASSERT_TRUE(root);
    const std::u16string from = source("a.mp3", "A", "Band");
    {
        talmo::testkit::FailingForces failing(std::filesystem::canonical(player_).string(), EIO,
                                              talmo::testkit::kSyncfs, true);
        EXPECT_EQ(insert(root.get(), from, u"a.mp3"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
        EXPECT_GT(failing.failed(), 0) << "the run's end flushed nothing";
    }
    EXPECT_EQ(cmp(dir_ + "/src/a.mp3", player_ + "/Music/a.mp3"), 0);
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"a.mp3"});
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Music\\|a.mp3|A|Band"});
}

// mediatool killed at random points while it sends (over the songs' files), deletes, lists and
// reads back songs: no part of a song ever stands under a song's name, on the player or the
// computer, and after the next listing every song on the player is listed and has its one live
// record, and every live record names a song on the player.
TEST_F(MediaBridgeObjects, KillsDuringPutRmLsAndGetLeaveWholeSongsEachListedWithItsRecord) {
    setCapacity(200);  // room for the names plain sends add and the records replaced
    EXPECT_TRUE(listRoot().empty());
    const std::vector<std::string> names = {"k1.mp3", "k2.mp3", "k3.mp3"};
    std::map<std::string, std::string> bytes;  // each song as sent
    for (const auto& n : names) {
        source(n, n, "Artist");
        const std::string path = dir_ + "/src/" + n;
        std::ofstream(path, std::ios::app) << std::string(256 * 1024, '\0');
        std::ifstream in(path, std::ios::binary);
        bytes[n].assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::create_directories(dir_ + "/back");
    const std::string tool = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool";
    const std::string device = "TALMO Q5 Player", back = dir_ + "/back/k1.mp3";
    std::vector<std::vector<std::string>> commands = {
        {"put", "--replace", device},
        {"rm", device, "k2.mp3"},
        {"get", device, "k1.mp3", back},
        {"put", device},
        {"ls", device},
    };
    for (const auto& n : names) {
        commands[0].push_back(dir_ + "/src/" + n);
        commands[3].push_back(dir_ + "/src/" + n);
    }
    auto start = [&](const std::vector<std::string>& args) { return startQuietly(tool, args); };
    // The length of each command's uninterrupted run sets the range its kills fall in.
    std::vector<long> spans;
    for (const auto& c : commands) {
        const auto t0 = std::chrono::steady_clock::now();
        int status = -1;
        waitpid(start(c), &status, 0);
        spans.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c[0];
    }
    auto whole = [&](const std::string& path, const std::string& name) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {}) == bytes[name];
    };
    std::mt19937 random(20261214);
    std::vector<std::string> copies;
    std::vector<std::vector<std::string>> onPlayer;  // "Music\\|name" of each run's songs
    // A fixed number of kills whatever the machine's load (about a minute on an idle one).
    int runs = 0;
    for (; runs < 30; ++runs) {
        const std::size_t which = static_cast<std::size_t>(runs) % commands.size();
        SCOPED_TRACE(commands[which][0] + ", run " + std::to_string(runs));
        const pid_t pid = start(commands[which]);
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, spans[which])(random)));
        kill(pid, SIGKILL);
        int status = -1;
        waitpid(pid, &status, 0);
        auto listed = listRoot();  // the next listing (this process's)
        std::vector<std::string> songs;
        for (const auto& e : std::filesystem::directory_iterator(player_ + "/Music")) {
            const std::string name = e.path().filename();
            // A file under a send's own names ("<song>.new", "<song>.new1"...) is no song.
            const std::size_t dotNew = name.rfind(".new");
            if (dotNew != std::string::npos &&
                name.find_first_not_of("0123456789", dotNew + 4) == std::string::npos)
                continue;
            // A name taken already carries "_n": the song sent is the one before it.
            std::string sent = name;
            const std::size_t cut = name.rfind('_');
            if (cut != std::string::npos &&
                name.find_first_not_of("0123456789", cut + 1) == name.size() - 4)
                sent = name.substr(0, cut) + ".mp3";
            EXPECT_TRUE(bytes.count(sent) && whole(e.path(), sent)) << name;
            EXPECT_NE(std::find(listed.begin(), listed.end(), talmo::toUtf16(name)), listed.end())
                << name;
            songs.push_back("Music\\|" + name);
        }
        std::sort(songs.begin(), songs.end());
        onPlayer.push_back(songs);
        EXPECT_EQ(listed.size(), songs.size());
        if (std::filesystem::exists(back)) {
            EXPECT_TRUE(whole(back, "k1.mp3"));
        }
        copies.push_back(dir_ + "/copy" + std::to_string(runs));
        std::filesystem::copy(player_ + "/System/DB", copies.back());
    }
    // The independent reader: each set opens cleanly and holds one live record per song.
    const auto judged = judgeCopies(copies);
    ASSERT_EQ(judged.size(), copies.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        EXPECT_TRUE(judged[i].clean) << i;
        auto live = judged[i].live;
        std::sort(live.begin(), live.end());
        EXPECT_EQ(live, onPlayer[i]) << i;
    }
}

// A stopped copy leaves nothing behind, and nothing waits for a record.
TEST_F(MediaBridgeObjects, ACancelledCopyLeavesNoFile) {
    auto root = rootStorage();
    auto progress = ComPtr<Watcher>();
    progress.attach(new Watcher);
    progress->cancel = true;
    EXPECT_EQ(insert(root.get(), source("c.mp3", "C", "D"), u"c.mp3", progress.get()),
              WMDM_E_USER_CANCELLED);
    EXPECT_EQ(progress->ended, WMDM_E_USER_CANCELLED);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/c.mp3"));
    EXPECT_TRUE(listRoot().empty());
    EXPECT_TRUE(peerLive().empty());
}

// A read back stopped by its progress leaves the computer's file of that name as it was, and
// nothing beside it; one that runs to its end replaces it whole.
TEST_F(MediaBridgeObjects, AStoppedReadBackLeavesTheComputersFileAsItWas) {
    auto root = rootStorage();
    ComPtr<IWMDMStorage> made;
    ASSERT_EQ(insert(root.get(), source("r.mp3", "R", "S"), u"r.mp3", nullptr, made.put()), S_OK);
    std::ofstream(dir_ + "/src/back.mp3") << "the computer's own file";
    auto control = ComPtr<IWMDMStorageControl2>::from(made.get());
    ASSERT_TRUE(control);
    std::u16string back = u"S:\\back.mp3";
    auto progress = ComPtr<Watcher>();
    progress.attach(new Watcher);
    progress->cancel = true;
    EXPECT_EQ(control->Read(WMDM_MODE_BLOCK, back.data(), progress.get(), nullptr),
              WMDM_E_USER_CANCELLED);
    std::ifstream in(dir_ + "/src/back.mp3");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the computer's own file");
    EXPECT_EQ(run("ls " + shellQuote(dir_ + "/src")), "back.mp3\nr.mp3\n");
    EXPECT_EQ(control->Read(WMDM_MODE_BLOCK, back.data(), nullptr, nullptr), S_OK);
    EXPECT_EQ(cmp(dir_ + "/src/back.mp3", dir_ + "/src/r.mp3"), 0);
}

TEST_F(MediaBridgeObjects, TheObjectCallsAnswerAsTheirEdgesSay) {
    auto root = providerRoot();
    ASSERT_TRUE(root);
    auto create = [&](const std::u16string& name) {
        ComPtr<IMDSPStorage> made;
        std::u16string n = name;
        EXPECT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, n.data(), 0, made.put()), S_OK);
        return made ? ComPtr<IMDSPObject>::from(made.get()) : nullptr;
    };
    BYTE mac[WMDM_MAC_LENGTH] = {};
    BYTE data[4] = {1, 2, 3, 4};
    DWORD size = 4;
    {
        auto o = create(u"edge.mp3");
        ASSERT_TRUE(o);
        // Write before Open is out of sequence; a refused Open keeps the new file pending.
        EXPECT_EQ(o->Write(data, &size, mac), WMDM_E_CALL_OUT_OF_SEQUENCE);
        EXPECT_EQ(o->Open(0), E_INVALIDARG);
        EXPECT_EQ(o->Open(MDSP_WRITE), S_OK);
        EXPECT_EQ(o->Open(MDSP_WRITE), WMDM_E_BUSY);
        EXPECT_EQ(o->Write(nullptr, &size, mac), E_INVALIDARG);
        EXPECT_EQ(o->Write(data, &size, mac), S_OK);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(o->Seek(3, 0), E_INVALIDARG);
        EXPECT_EQ(o->Seek(MDSP_SEEK_BOF, 1), S_OK);
        EXPECT_EQ(o->Close(), S_OK);
        EXPECT_EQ(o->Seek(MDSP_SEEK_BOF, 0), E_FAIL);  // closed
        EXPECT_EQ(o->Open(MDSP_READ), S_OK);
        BYTE back[8] = {};
        DWORD got = sizeof back;
        EXPECT_EQ(o->Read(back, &got, mac), S_OK);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(std::memcmp(back, data, 4), 0);
        EXPECT_EQ(o->Close(), S_OK);

        // From the current position and from the end the distance is signed: back is negative.
        const struct {
            UINT from;
            LONG by;
            BYTE at;  // the byte read there
        } seeks[] = {{MDSP_SEEK_EOF, -1, 4},
                     {MDSP_SEEK_EOF, -4, 1},
                     {MDSP_SEEK_BOF, 2, 3},
                     {MDSP_SEEK_CUR, -2, 2},
                     {MDSP_SEEK_CUR, 1, 4}};
        EXPECT_EQ(o->Open(MDSP_READ), S_OK);
        for (const auto& s : seeks) {
            SCOPED_TRACE(std::to_string(s.from) + " " + std::to_string(s.by));
            EXPECT_EQ(o->Seek(s.from, static_cast<DWORD>(s.by)), S_OK);
            BYTE one = 0;
            DWORD n = 1;
            EXPECT_EQ(o->Read(&one, &n, mac), S_OK);
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(one, s.at);
        }
        EXPECT_EQ(o->Close(), S_OK);

        // A new file lands as the data alone, however far the client wrote against the size it
        // declared (its send's mark past that size never does): the end a Seek sees is the
        // data's, and zeros fill what was declared and not written.
        const struct {
            const char* name;
            ULONGLONG declared;
            DWORD written;
            bool opened;
            std::uint64_t landed;
        } sizes[] = {
            {"short.mp3", 100, 40, true, 100},  {"past.mp3", 10, 20, true, 20},
            {"intomark.mp3", 10, 14, true, 14}, {"nosize.mp3", 0, 4, true, 4},
            {"unopened.mp3", 10, 0, false, 10},
        };
        for (const auto& c : sizes) {
            SCOPED_TRACE(c.name);
            std::u16string n = talmo::toUtf16(c.name);
            ComPtr<IMDSPStorage> made;
            ASSERT_EQ(
                root->CreateStorage2(0, 0, nullptr, nullptr, n.data(), c.declared, made.put()),
                S_OK);
            std::string bytes(c.written, '\0');
            for (DWORD k = 0; k < c.written; ++k)
                bytes[k] = static_cast<char>('a' + k % 26);
            if (c.opened) {
                auto w = ComPtr<IMDSPObject>::from(made.get());
                ASSERT_EQ(w->Open(MDSP_WRITE | MDSP_READ), S_OK);
                DWORD put = c.written;
                EXPECT_EQ(w->Write(reinterpret_cast<BYTE*>(bytes.data()), &put, mac), S_OK);
                EXPECT_EQ(w->Seek(MDSP_SEEK_EOF, static_cast<DWORD>(-1)), S_OK);
                BYTE last = 0xFF, more[4] = {};
                DWORD one = 1, four = 4;
                EXPECT_EQ(w->Read(&last, &one, mac), S_OK);
                EXPECT_EQ(one, 1u);
                EXPECT_EQ(last, c.written >= c.landed ? static_cast<BYTE>(bytes.back()) : 0);
                EXPECT_EQ(w->Read(more, &four, mac), S_OK);
                EXPECT_EQ(four, 0u);  // nothing past the data's end
                EXPECT_EQ(w->Close(), S_OK);
            }
            made = nullptr;
            bytes.resize(c.landed, '\0');
            std::ifstream in(player_ + "/Music/" + c.name, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
        }

        // Play positions are not kept.
        auto info = ComPtr<IMDSPObjectInfo>::from(o.get());
        ASSERT_TRUE(info);
        DWORD v = 0;
        using Get = HRESULT (IMDSPObjectInfo::*)(DWORD*);
        for (Get get : {&IMDSPObjectInfo::GetPlayLength, &IMDSPObjectInfo::GetPlayOffset,
                        &IMDSPObjectInfo::GetTotalLength, &IMDSPObjectInfo::GetLastPlayPosition,
                        &IMDSPObjectInfo::GetLongestPlayPosition}) {
            EXPECT_EQ((info.get()->*get)(nullptr), E_INVALIDARG);
            EXPECT_EQ((info.get()->*get)(&v), WMDM_E_NOTSUPPORTED);
        }
        EXPECT_EQ(info->SetPlayLength(1), WMDM_E_NOTSUPPORTED);
        EXPECT_EQ(info->SetPlayOffset(1), WMDM_E_NOTSUPPORTED);

        // While a deletion runs, the device shows it and a second one on the drive waits.
        ComPtr<IMDSPStorageGlobals> globals;
        ASSERT_EQ(ComPtr<IMDSPStorage>::from(o.get())->GetStorageGlobals(globals.put()), S_OK);
        ComPtr<IMDSPDevice> device;
        ASSERT_EQ(globals->GetDevice(device.put()), S_OK);
        auto other = create(u"other.mp3");
        auto progress = ComPtr<Watcher>();
        progress.attach(new Watcher);
        DWORD during = 0;
        HRESULT second = S_OK;
        progress->onProgress = [&] {
            device->GetStatus(&during);
            second = other->Delete(0, nullptr);
        };
        EXPECT_EQ(o->Delete(0, progress.get()), S_OK);
        EXPECT_EQ(during & 0x4002u, 0x4002u);
        EXPECT_EQ(second, WMDM_E_BUSY);
        const std::vector<std::string> calls = {"Begin", "Progress", "End"};
        EXPECT_EQ(progress->calls, calls);
        DWORD after = 0;
        EXPECT_EQ(device->GetStatus(&after), S_OK);
        EXPECT_EQ(after & 0x4002u, 0u);
        // A deleted object is dead to every call.
        char16_t name[32] = {};
        EXPECT_EQ(ComPtr<IMDSPStorage>::from(o.get())->GetName(name, 32), WMDM_E_INTERFACEDEAD);
        EXPECT_EQ(o->Open(MDSP_READ), WMDM_E_INTERFACEDEAD);
        EXPECT_EQ(o->Close(), WMDM_E_INTERFACEDEAD);
        EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/edge.mp3"));
        EXPECT_EQ(other->Delete(0, nullptr), S_OK);
    }

    // A folder with entries goes only with the recursive bit.
    std::filesystem::create_directories(player_ + "/Full/Deeper");
    std::ofstream(player_ + "/Full/Deeper/x.mp3") << "x";
    std::ofstream(player_ + "/Full/y.txt") << "y";
    for (UINT mode : {0u, static_cast<UINT>(WMDM_MODE_RECURSIVE)}) {
        ComPtr<IMDSPStorage> full;
        ASSERT_EQ(root->GetStorage(u"Full", full.put()), S_OK);
        const HRESULT hr = ComPtr<IMDSPObject>::from(full.get())->Delete(mode, nullptr);
        if (mode == 0) {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
            EXPECT_TRUE(std::filesystem::exists(player_ + "/Full/Deeper/x.mp3"));
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_FALSE(std::filesystem::exists(player_ + "/Full"));
        }
    }

    // A write past the file-size limit is never taken for done.
    {
        auto o = create(u"big.mp3");
        ASSERT_EQ(o->Open(MDSP_WRITE), S_OK);
        std::vector<BYTE> block(64 * 1024, 7);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 100 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        std::vector<HRESULT> results;
        for (int i = 0; i < 3; ++i) {
            DWORD n = static_cast<DWORD>(block.size());
            results.push_back(o->Write(block.data(), &n, mac));
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(results[0], S_OK);
        EXPECT_TRUE(FAILED(results[1]));
        EXPECT_TRUE(FAILED(results[2]));
        o->Close();
    }
    // The same write with its data taken from a file: the part past the limit fails too.
    {
        auto o = create(u"bigger.mp3");
        ASSERT_EQ(o->Open(MDSP_WRITE), S_OK);
        auto direct = ComPtr<IMDSPObjectFileCopy>::from(o.get());
        ASSERT_TRUE(direct);
        std::ofstream(dir_ + "/src/block.bin", std::ios::binary) << std::string(192 * 1024, 'b');
        HANDLE in = CreateFileW(u"S:\\block.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 100 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        std::vector<HRESULT> results;
        std::vector<DWORD> sizes;
        for (int i = 0; i < 3; ++i) {
            DWORD n = 64 * 1024;
            results.push_back(direct->WriteFromFile(in, &n));
            sizes.push_back(n);
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        CloseHandle(in);
        EXPECT_EQ(results[0], S_OK);
        EXPECT_EQ(sizes[0], 64u * 1024);
        EXPECT_TRUE(FAILED(results[1]));
        EXPECT_TRUE(FAILED(results[2]));
        DWORD none = 16;
        EXPECT_EQ(direct->WriteFromFile(nullptr, &none), E_INVALIDARG);
        o->Close();
        EXPECT_EQ(direct->WriteFromFile(in, &none), WMDM_E_CALL_OUT_OF_SEQUENCE);
    }
}

// A client that writes past the size it declared, with a gap (declares 10, writes 10, seeks to
// 40, writes 4): zeros fill the gap, read back before the close and on the player after it.
TEST_F(MediaBridgeObjects, AWritePastTheDeclaredSizeLeavesZerosInItsGap) {
    auto root = providerRoot();
    ASSERT_TRUE(root);
    ComPtr<IMDSPStorage> made;
    std::u16string name = u"gap.mp3";
    ASSERT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 10, made.put()), S_OK);
    auto o = ComPtr<IMDSPObject>::from(made.get());
    ASSERT_TRUE(o);
    ASSERT_EQ(o->Open(MDSP_WRITE | MDSP_READ), S_OK);
    BYTE mac[WMDM_MAC_LENGTH] = {};
    std::string first = "abcdefghij", last = "WXYZ";
    DWORD n = 10;
    EXPECT_EQ(o->Write(reinterpret_cast<BYTE*>(first.data()), &n, mac), S_OK);
    EXPECT_EQ(o->Seek(MDSP_SEEK_BOF, 40), S_OK);
    n = 4;
    EXPECT_EQ(o->Write(reinterpret_cast<BYTE*>(last.data()), &n, mac), S_OK);
    const std::string expected = first + std::string(30, '\0') + last;
    EXPECT_EQ(o->Seek(MDSP_SEEK_BOF, 0), S_OK);
    std::string back(64, '\x7f');
    DWORD got = static_cast<DWORD>(back.size());
    EXPECT_EQ(o->Read(reinterpret_cast<BYTE*>(back.data()), &got, mac), S_OK);
    back.resize(got);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(o->Close(), S_OK);
    std::ifstream in(player_ + "/Music/gap.mp3", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
}

// Position and bookmark: the record is written anew with the change, the old one marked; bad
// data is refused, a full database keeps the old record.
TEST_F(MediaBridgeObjects, APositionOrBookmarkRewritesTheSongsRecord) {
    song("Music/a.mp3", "A", "B");
    song("Music/b.mp3", "C", "D");
    EXPECT_EQ(listRoot().size(), 2u);
    const std::string columns = "FNAM TIT2 TPE1 BITRATE SAMPLERATE FILESIZE TOTALTIME @DU1 @DU2";
    const auto before = peerLive(nullptr, nullptr, columns);
    auto a = listed(u"a.mp3");
    ASSERT_TRUE(a);
    auto bytes = [](std::int32_t v) {
        std::vector<BYTE> d(4);
        std::memcpy(d.data(), &v, 4);
        return d;
    };
    EXPECT_EQ(command(a.get(), talmo::mediabridge::kCommandPlaybackPosition, bytes(1234)), S_OK);
    int status = -1, deleted = -1;
    auto after = peerLive(&status, &deleted, columns);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(deleted, 1);
    std::vector<std::string> expected = before;
    for (auto& row : expected)
        if (row.rfind("a.mp3|", 0) == 0) row.replace(row.rfind("|0|"), 3, "|1234|");
    EXPECT_EQ(after, expected);
    // The new record is the last one.
    const std::string last =
        run("/usr/bin/python3 " +
            shellQuote(std::string(getenv("TALMO_SOURCE_DIR")) + "/devices/tests/peer_rows.py") +
            " " + shellQuote(player_ + "/System/DB") + " DB " + std::to_string(kCapacity) + " " +
            std::to_string(kColumns) + " FNAM @DU1 | tail -1");
    EXPECT_EQ(last, "2 0 a.mp3\t1234\n");

    // A bookmark: read within its data, never past it, up to its first zero.
    const std::u16string mark = u"Chapter 3";
    std::vector<BYTE> text(mark.size() * 2);
    std::memcpy(text.data(), mark.data(), text.size());  // no terminator
    EXPECT_EQ(command(a.get(), talmo::mediabridge::kCommandBookmark, text), S_OK);
    text.resize(text.size() + 1);  // odd length: the half unit is not read
    EXPECT_EQ(command(a.get(), talmo::mediabridge::kCommandBookmark, text), S_OK);
    after = peerLive(nullptr, &deleted, "FNAM @DU1 @DU2");
    EXPECT_EQ(after, (std::vector<std::string>{"a.mp3|1234|Chapter 3", "b.mp3|0|"}));
    EXPECT_EQ(deleted, 3);

    // Data too short for a position, or none: refused, nothing changed.
    for (const auto& d : {std::vector<BYTE>{}, std::vector<BYTE>{1, 2}}) {
        EXPECT_EQ(command(a.get(), talmo::mediabridge::kCommandPlaybackPosition, d), E_INVALIDARG);
    }
    EXPECT_EQ(command(a.get(), talmo::mediabridge::kCommandBookmark, {}), E_INVALIDARG);
    EXPECT_EQ(command(a.get(), GUID{}, bytes(1)), WMDM_E_NOTSUPPORTED);
    EXPECT_EQ(peerLive(nullptr, &deleted, "FNAM @DU1 @DU2"), after);
    EXPECT_EQ(deleted, 3);
}

TEST_F(MediaBridgeObjects, AFullDatabaseKeepsTheOldRecordOfAPositionUpdate) {
    for (int i = 0; i < kCapacity; ++i)
        song("Music/s" + std::to_string(100 + i) + ".mp3");
    EXPECT_EQ(listRoot().size(), static_cast<std::size_t>(kCapacity));
    auto s = listed(u"s100.mp3");
    ASSERT_TRUE(s);
    std::vector<BYTE> d(4);
    const std::int32_t v = 99;
    std::memcpy(d.data(), &v, 4);
    EXPECT_EQ(command(s.get(), talmo::mediabridge::kCommandPlaybackPosition, d), E_FAIL);
    int deleted = -1;
    const auto rows = peerLive(nullptr, &deleted, "FNAM @DU1");
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kCapacity));
    EXPECT_EQ(rows.front(), "s100.mp3|0");
    EXPECT_EQ(deleted, 0);
}

// Audiobooks change the database at once; without room their paths wait.
TEST_F(MediaBridgeObjects, AnAudiobooksRecordChangesAtOnceOrWaitsForRoom) {
    const DWORD cookie = useFakeTagger({u".aa"});
    std::filesystem::create_directories(player_ + "/Audible");
    std::ofstream(dir_ + "/src/book.aa") << "an audiobook";
    EXPECT_TRUE(listRoot().empty());  // the set exists from here on
    auto root = rootStorage();
    ComPtr<IWMDMStorage> book;
    ASSERT_EQ(insert(root.get(), u"S:\\book.aa", u"book.aa", nullptr, book.put()), S_OK);
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Audible/book.aa"));
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Audible\\|book.aa|Book|Reader"});
    EXPECT_EQ(listRoot(), std::vector<std::u16string>{u"book.aa"});  // not recorded a second time
    int deleted = -1;
    EXPECT_EQ(peerLive(nullptr, &deleted).size(), 1u);
    EXPECT_EQ(deleted, 0);
    auto control = ComPtr<IWMDMStorageControl2>::from(book.get());
    ASSERT_EQ(control->Delete(WMDM_MODE_BLOCK, nullptr), S_OK);
    EXPECT_TRUE(peerLive(nullptr, &deleted).empty());
    EXPECT_EQ(deleted, 1);

    // Nearly full: the file goes, its path waits, and it is marked once space returns.
    ASSERT_EQ(insert(root.get(), u"S:\\book.aa", u"book.aa", nullptr, book.put()), S_OK);
    EXPECT_EQ(peerLive(nullptr, &deleted).size(), 1u);
    mapDrives(":free=1000");
    control = ComPtr<IWMDMStorageControl2>::from(book.get());
    ASSERT_EQ(control->Delete(WMDM_MODE_BLOCK, nullptr), S_OK);
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Audible/book.aa"));
    EXPECT_EQ(peerLive(nullptr, &deleted).size(), 1u);
    mapDrives();
    listRoot();
    EXPECT_TRUE(peerLive(nullptr, &deleted).empty());
    EXPECT_EQ(deleted, 2);
    CoRevokeClassObject(cookie);
}

// A compaction whose move of the live set aside is made but cannot be forced (the player
// answering EIO) finishes its swap all the same: the compacted set is live, with what only its
// records held (a play position) and the player's own file beside it, and nothing stays aside,
// after the compaction as after the next listing.
TEST_F(MediaBridgeObjects, ACompactionWhoseMoveAsideIsNotForcedStillSwapsItsSetIn) {
    int deleted = songsListedThenFifteenGone();
    ASSERT_EQ(deleted, 15);
    const std::string db = player_ + "/System/DB", own = "the player's own\n";
    std::ofstream(db + "/guid.dat", std::ios::binary) << own;
    auto s = listed(u"s100.mp3");
    ASSERT_TRUE(s);
    {
        talmo::testkit::FailingForces failing(
            std::filesystem::canonical(player_ + "/System").string() + "/DB.old", EIO,
            talmo::testkit::kFsync, true);
        // One more record replaced: the set is compacted at once.
        std::vector<BYTE> position(4);
        const std::int32_t at = 1234;
        std::memcpy(position.data(), &at, 4);
        EXPECT_EQ(command(s.get(), talmo::mediabridge::kCommandPlaybackPosition, position), S_OK);
        EXPECT_GT(failing.failed(), 0);
    }
    for (const char* when : {"after the compaction", "after the next listing"}) {
        SCOPED_TRACE(when);
        for (const char* suffix : {".new", ".old", ".swap"})
            EXPECT_FALSE(std::filesystem::exists(db + suffix)) << suffix;
        std::ifstream in(db + "/guid.dat", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), own);
        EXPECT_EQ(peerLive(nullptr, &deleted, "FNAM @DU1"),
                  (std::vector<std::string>{"s100.mp3|1234", "s101.mp3|0", "s102.mp3|0"}));
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(listRoot().size(), 3u);
    }
}

// The rebuild command builds the set anew, aside: the records of a first-time rebuild.
TEST_F(MediaBridgeObjects, TheRebuildCommandGivesTheRecordsOfAFirstTimeRebuild) {
    song("Music/a.mp3", "A", "B");
    song("Music/Sub/b.mp3", "C", "D");
    song("Recordings/r.mp3", "R", "S");
    const std::string columns = "FPTH FNAM TIT2 TPE1 BITRATE SAMPLERATE FILESIZE TOTALTIME";
    EXPECT_EQ(listRoot().size(), 3u);
    const auto first = peerLive(nullptr, nullptr, columns);
    std::filesystem::remove(player_ + "/Music/Sub/b.mp3");
    EXPECT_EQ(listRoot().size(), 2u);  // queues b's deletion
    listRoot();
    song("Music/Sub/b.mp3", "C", "D");
    auto a = listed(u"a.mp3");
    ASSERT_TRUE(a);
    EXPECT_EQ(command(a.get(), talmo::mediabridge::kCommandRebuild, {0}), S_OK);
    int deleted = -1, status = -1;
    EXPECT_EQ(peerLive(&status, &deleted, columns), first);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(deleted, 0);
    for (const char* suffix : {".new", ".old", ".swap"})
        EXPECT_FALSE(std::filesystem::exists(player_ + "/System/DB" + suffix));
}

// Each file sent by put is written beside its name, forced to the disk there, noted on the player
// for its record, and only then renamed into place; no byte is ever written under its name, and
// every one is in place before the first write to the database's files.
TEST_F(MediaBridgeObjects, SentFilesAreForcedAsideAndInPlaceBeforeTheirRecordsAreWritten) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());  // the set exists before the transfer
    const std::vector<std::string> names = {"a.mp3", "b.mp3", "c.mp3"};
    std::string files;
    for (const auto& n : names) {
        source(n, n, "Artist");
        files += " " + shellQuote(dir_ + "/src/" + n);
    }
    const std::string log = dir_ + "/strace.log";
    // The leak check cannot run under a tracer.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") +
                                (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0 ";
    const std::string out =
        run(options +
                "strace -f -qq -y -s 200 -e signal=none -e trace=write,pwrite64,writev,pwritev,"
                "copy_file_range,fsync,fdatasync,rename,renameat,renameat2 -o " +
                shellQuote(log) + " " +
                shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                " put 'TALMO Q5 Player'" + files + " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("listed 3"), std::string::npos) << out;
    const std::string music = player_ + "/Music/", set = player_ + "/System/DB/";
    const std::string noted = player_ + "/System/DB.added";
    struct Seen {
        int written = -1, forced = -1, noted = -1, renamed = -1, inPlace = -1;
    };
    std::map<std::string, Seen> seen;
    int line = 0, firstDb = -1;
    std::string trace;  // the lines that decide, for the failure message
    std::ifstream in(log);
    for (std::string l; std::getline(in, l); ++line) {
        const bool write =
            l.find("write") != std::string::npos || l.find("copy_file_range(") != std::string::npos;
        const bool sync =
            l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos;
        if (l.find("<" + set) != std::string::npos && write && firstDb < 0) firstDb = line;
        for (const auto& n : names) {
            Seen& s = seen[n];
            const std::string aside = music + n + ".new";
            bool decides = true;
            if (l.find("<" + aside + ">") != std::string::npos)
                (sync ? s.forced : s.written) = line;
            else if (l.find("<" + music + n + ">") != std::string::npos && write)
                s.inPlace = line;
            else if (l.find("rename") != std::string::npos &&
                     l.find("\"" + aside + "\"") != std::string::npos &&
                     l.find("\"" + music + n + "\"") != std::string::npos)
                s.renamed = line;
            else if (l.find("<" + noted) != std::string::npos && write &&
                     l.find("Music\\\\" + n) != std::string::npos)
                s.noted = line;
            else
                decides = false;
            if (decides) trace += std::to_string(line) + ": " + l.substr(0, 200) + "\n";
        }
    }
    for (const auto& n : names) {
        SCOPED_TRACE(n + "\n" + trace);
        const Seen& s = seen[n];
        EXPECT_GE(s.written, 0);
        EXPECT_GT(s.forced, s.written);
        EXPECT_GT(s.noted, 0);
        EXPECT_GT(s.renamed, s.forced);
        EXPECT_GT(s.renamed, s.noted);
        EXPECT_EQ(s.inPlace, -1);
        EXPECT_GT(firstDb, s.renamed);
    }
    EXPECT_EQ(peerLive().size(), 3u);
}

// What a put reads of the music folder for each song it sends must not grow with the songs
// already on the player (5,000-20,000 on a real one): the names a send looks up in another case,
// settles and records are found without reading the whole folder again for each song. Judged by
// strace: the bytes of the folder's entries a put reads (getdents64 on it), a 20-song put less a
// one-song put, per song, on a player of 50 songs and then of 500.
TEST_F(MediaBridgeObjects, APutsReadingOfTheMusicFolderPerSongDoesNotGrowWithThePlayer) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    std::vector<std::string> files;
    for (int i = 0; i < 42; ++i) {
        const std::string n = "sent" + std::to_string(i) + ".mp3";
        source(n, "Song " + std::to_string(i), "Artist");
        files.push_back(shellQuote(dir_ + "/src/" + n));
    }
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") +
                                (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0 ";
    const std::string music = "<" + player_ + "/Music>";
    int puts = 0;
    // The bytes of the music folder's entries a put of `count` songs from `first` reads.
    auto entriesRead = [&](std::size_t first, std::size_t count) {
        const std::string log = dir_ + "/getdents-" + std::to_string(puts++) + ".log";
        std::string songs;
        for (std::size_t i = first; i < first + count; ++i)
            songs += " " + files[i];
        const std::string out = run(
            options + "strace -f -qq -y -e signal=none -e trace=getdents64 -o " + shellQuote(log) +
                " " + shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                " put 'TALMO Q5 Player'" + songs + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        std::uint64_t bytes = 0;
        std::set<std::string> waiting;  // threads whose call on the folder was interrupted
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) {
            const std::string pid = l.substr(0, l.find(' '));
            if (l.find("getdents64(") != std::string::npos && l.find(music) != std::string::npos &&
                l.find("<unfinished") != std::string::npos) {
                waiting.insert(pid);
                continue;
            }
            const bool resumed = l.find("resumed>") != std::string::npos && waiting.erase(pid);
            if (!resumed && l.find(music) == std::string::npos) continue;
            const std::size_t eq = l.rfind(") = ");
            if (eq != std::string::npos) bytes += std::strtoull(l.c_str() + eq + 4, nullptr, 10);
        }
        return bytes;
    };
    std::map<int, double> perSong;
    std::size_t next = 0;
    for (int size : {50, 500}) {
        // Songs another program copied: the folder's size is what counts here.
        for (int i = 0; i < size; ++i)
            std::ofstream(player_ + "/Music/kept" + std::to_string(i) + ".mp3") << "song";
        const std::uint64_t one = entriesRead(next, 1);
        const std::uint64_t twenty = entriesRead(next + 1, 20);
        next += 21;
        perSong[size] = (static_cast<double>(twenty) - static_cast<double>(one)) / 19;
        std::cout << size << " songs: a one-song put read " << one << " bytes of entries, a "
                  << "20-song put " << twenty << "\n";
    }
    EXPECT_LE(perSong[500], 2 * std::max(perSong[50], 0.0) + 4096)
        << "a put onto 500 songs reads " << perSong[500]
        << " bytes of the folder's entries a song, "
        << "onto 50 " << perSong[50];
    EXPECT_EQ(peerLive().size(), 42u);
}

// What a put reads of the player, counted in this process: the readings of the whole music
// folder, the look-ups of its songs one by one and the bytes of the database's files. A player
// holds 5,000-20,000 songs: none may grow with the songs already there beyond reading the set's
// files once (not again at each step of the put: its opening, its room, its records, the listing
// that ends it, which finds the songs of the records by reading the folder, not song by song).
TEST_F(MediaBridgeObjects, WhatAPutReadsOfThePlayerDoesNotGrowWithItsSongs) {
    std::vector<std::u16string> sources;
    for (int i = 0; i < 44; ++i)
        sources.push_back(
            source("sent" + std::to_string(i) + ".mp3", "Song " + std::to_string(i), "Artist"));
    const std::string music = player_ + "/Music", set = player_ + "/System/DB/";
    // The program's lists beside the set: the notes of sends, the songs awaiting their records.
    const std::string sends = player_ + "/System/DB.sends", added = player_ + "/System/DB.added";
    std::size_t next = 0;
    struct Counted {
        int readings = 0, lookups = 0;
        long long bytes = 0;
        long long sendsBytes = 0, addedBytes = 0;
    };
    // A put as mediatool's: the songs inserted, their names asked, the player listed. `fresh`:
    // the first command of a connection, whose read of the player's files comes first.
    auto put = [&](std::size_t count, bool fresh) {
        // The header as another program's commit leaves it (a file of its own under the name):
        // what this process kept of the set is not the set any more, and the put reads it.
        std::filesystem::copy_file(set + "DB.hdr", set + "DB.hdr.copy");
        std::filesystem::rename(set + "DB.hdr.copy", set + "DB.hdr");
        if (fresh) talmo::fs::forgetVolumeState(u"E:\\");
        talmo::testkit::FolderReadings readings(music);
        talmo::testkit::FileBytes bytes({set, sends, added});
        {
            auto root = rootStorage();
            EXPECT_TRUE(root);
            if (!root) return Counted{};
            std::vector<ComPtr<IWMDMStorage>> made;
            for (std::size_t i = 0; i < count; ++i, ++next) {
                ComPtr<IWMDMStorage> m;
                EXPECT_EQ(insert(root.get(), sources[next],
                                 u"sent" + talmo::toUtf16(std::to_string(next)) + u".mp3", nullptr,
                                 m.put()),
                          S_OK);
                made.push_back(m);
            }
            for (const auto& m : made)
                if (m) nameOf(m.get());
            listRoot();
        }
        return Counted{readings.count(), readings.lookups(), bytes.readOf(set), bytes.readOf(sends),
                       bytes.readOf(added)};
    };
    auto setSize = [&] {
        std::uintmax_t size = 0;
        for (const auto& e : std::filesystem::directory_iterator(set))
            size += e.file_size();
        return static_cast<long long>(size);
    };
    // The puts of each size: 1 song and 20, then 1 song in a new connection.
    const std::vector<std::pair<std::size_t, bool>> puts = {{1, false}, {20, false}, {1, true}};
    std::map<int, std::map<std::pair<std::size_t, bool>, Counted>> counted;
    std::map<int, long long> sizes;
    setCapacity(2000);
    // A song of the set's own whose storage takes the rebuild command.
    {
        auto root = rootStorage();
        ASSERT_TRUE(root);
        ASSERT_EQ(insert(root.get(), source("first.mp3", "First", "Artist"), u"first.mp3"), S_OK);
    }
    EXPECT_EQ(listRoot().size(), 1u);
    for (int size : {300, 600}) {
        // Songs another program copied, recorded by the set's rebuild.
        for (int i = 0; i < size; ++i)
            if (!std::filesystem::exists(music + "/kept" + std::to_string(i) + ".mp3"))
                song("Music/kept" + std::to_string(i) + ".mp3");
        auto kept = listed(u"first.mp3");
        ASSERT_TRUE(kept);
        ASSERT_EQ(command(kept.get(), talmo::mediabridge::kCommandRebuild, {0}), S_OK);
        sizes[size] = setSize();
        for (const auto& p : puts) {
            const Counted c = counted[size][p] = put(p.first, p.second);
            std::cout << "onto " << size << " songs (a set of " << sizes[size] << " bytes), a "
                      << p.first << "-song put" << (p.second ? " in a new connection" : "")
                      << " read the music folder whole " << c.readings << " times, looked up "
                      << c.lookups << " of its names and read " << c.bytes << " bytes of the set, "
                      << c.sendsBytes << " of the sends' notes ("
                      << std::filesystem::file_size(sends) << " bytes), " << c.addedBytes
                      << " of the songs awaiting records (" << std::filesystem::file_size(added)
                      << " bytes)\n";
            // Each list read once a send at most, the waiting list once a run: the program's own
            // appends and rewrites keep the copy it read. (A new connection's read of the
            // player's files reads them whole first.)
            if (p.second) continue;
            EXPECT_LE(c.sendsBytes,
                      static_cast<long long>(p.first * std::filesystem::file_size(sends)));
            EXPECT_LE(c.addedBytes, static_cast<long long>(std::filesystem::file_size(added)));
        }
    }
    const long long grown = sizes[600] - sizes[300];
    for (const auto& p : puts) {
        SCOPED_TRACE(std::to_string(p.first) + "-song put" + (p.second ? ", new connection" : ""));
        EXPECT_LE(counted[600][p].readings, counted[300][p].readings);
        EXPECT_LE(counted[600][p].lookups, counted[300][p].lookups);
        if (p.second) continue;
        EXPECT_LE(counted[600][p].bytes - counted[300][p].bytes, 3 * grown / 2)
            << "the set grew by " << grown << " bytes";
        EXPECT_LE(counted[600][p].bytes, 3 * sizes[600] / 2)
            << "the set is " << sizes[600] << " bytes";
    }
    // A new connection's read of the set's files whole serves the database's open: they are
    // not read from the player a second time for it.
    const std::pair<std::size_t, bool> fresh{1, true}, same{1, false};
    for (int size : {300, 600})
        EXPECT_LE(counted[size][fresh].bytes - counted[size][same].bytes, sizes[size] / 2)
            << "onto " << size << " songs, the set is " << sizes[size] << " bytes";
    EXPECT_EQ(peerLive().size(), 1u + 600u + 44u);
}

// What a listing reads besides its songs does not grow with them: the device's settings (the
// registry's store), the lock files of the provider's mutex and the engine's lock, and the list
// of songs awaiting their records are read once a listing, not again at each name the client
// asks (a player holds 5,000-20,000 songs). Counted by strace on mediatool's listing of a player
// of 30 songs and then of 300: the calls on each of those files.
TEST_F(MediaBridgeObjects, AListingReadsTheSettingsTheLocksAndTheWaitingListOnceNotPerSong) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    setCapacity(2000);
    // A song sent: the waiting list stands, and its storage takes the rebuild command.
    {
        auto root = rootStorage();
        ASSERT_TRUE(root);
        ASSERT_EQ(insert(root.get(), source("first.mp3", "First", "Artist"), u"first.mp3"), S_OK);
    }
    EXPECT_EQ(listRoot().size(), 1u);
    const std::string added = player_ + "/System/DB.added";
    ASSERT_TRUE(std::filesystem::exists(added));
    const struct {
        const char* what;
        std::string path;
    } files[] = {
        {"the registry's store", talmo::registry::storePath()},
        {"the lock files", std::string(getenv("XDG_RUNTIME_DIR")) + "/"},
        {"the waiting list", added},
    };
    std::map<int, std::vector<int>> calls;  // by songs, the calls on each of `files`
    for (int size : {30, 300}) {
        for (int i = 0; i < size; ++i)
            if (!std::filesystem::exists(player_ + "/Music/kept" + std::to_string(i) + ".mp3"))
                song("Music/kept" + std::to_string(i) + ".mp3");
        {
            auto kept = listed(u"first.mp3");
            ASSERT_TRUE(kept);
            ASSERT_EQ(command(kept.get(), talmo::mediabridge::kCommandRebuild, {0}), S_OK);
        }
        const std::string log = dir_ + "/ls-" + std::to_string(size) + ".log";
        int status = -1;
        const std::string out =
            run("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -y -s 4096 "
                "-e signal=none -o " +
                    shellQuote(log) + " " +
                    shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                    " ls 'TALMO Q5 Player' 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), size + 1) << out;
        std::vector<int>& counted = calls[size];
        counted.assign(std::size(files), 0);
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            for (std::size_t f = 0; f < std::size(files); ++f)
                if (l.find(files[f].path) != std::string::npos) ++counted[f];
        for (std::size_t f = 0; f < std::size(files); ++f)
            std::cout << "a listing of " << size + 1 << " songs: " << counted[f] << " calls on "
                      << files[f].what << "\n";
    }
    // Once a listing, whatever its songs: at most one call more for every ten songs more.
    for (std::size_t f = 0; f < std::size(files); ++f)
        EXPECT_LE(calls[300][f], calls[30][f] + 27)
            << files[f].what << ": " << calls[30][f] << " calls onto 31 songs, " << calls[300][f]
            << " onto 301";
}

// A listing looks at each song's file once, in the read of its folder that also gives the song's
// size, and not again when the client asks that size: a song's own look-up and open cost a dozen
// calls (on the player's FAT also an open for its attributes), 200,000 onto a full player.
// Counted by strace on mediatool's listing of 301 songs: the calls naming a song's file. Each
// size listed is the file's, as the file system tells it.
TEST_F(MediaBridgeObjects, AListingLooksAtEachSongsFileOnceAndListsItsSize) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    setCapacity(2000);
    constexpr int kSongs = 300;
    for (int i = 0; i < kSongs; ++i) {
        const std::string rel = "Music/kept" + std::to_string(i) + ".mp3";
        song(rel);
        // Sizes of their own: a size answered from another song's entry shows.
        std::ofstream(player_ + "/" + rel, std::ios::app) << std::string(i, '\0');
    }
    {
        auto root = rootStorage();
        ASSERT_TRUE(root);
        ASSERT_EQ(insert(root.get(), source("first.mp3", "First", "Artist"), u"first.mp3"), S_OK);
    }
    {
        auto kept = listed(u"first.mp3");
        ASSERT_TRUE(kept);
        ASSERT_EQ(command(kept.get(), talmo::mediabridge::kCommandRebuild, {0}), S_OK);
    }
    const std::string log = dir_ + "/ls-songs.log";
    int status = -1;
    const std::string out =
        run("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -y -s 4096 "
            "-e signal=none -o " +
                shellQuote(log) + " " +
                shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                " ls 'TALMO Q5 Player' 2>/dev/null",
            &status);
    ASSERT_EQ(status, 0) << out;
    std::map<std::string, std::uintmax_t> onDisk;
    for (const auto& e : std::filesystem::recursive_directory_iterator(player_))
        if (e.is_regular_file()) onDisk[e.path().filename().string()] = e.file_size();
    int lines = 0;
    std::istringstream listing(out);
    for (std::string line; std::getline(listing, line); ++lines) {
        std::istringstream fields(line);
        std::string name, size;
        std::getline(fields, name, '\t');
        std::getline(fields, size, '\t');
        ASSERT_TRUE(onDisk.count(name)) << line;
        EXPECT_EQ(size, std::to_string(onDisk[name])) << name;
    }
    EXPECT_EQ(lines, kSongs + 1) << out;
    int onSongs = 0;
    std::string seen;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);)
        if (l.find(player_ + "/Music/kept") != std::string::npos) {
            ++onSongs;
            if (seen.size() < 4000) seen += l.substr(0, 200) + "\n";
        }
    EXPECT_LE(onSongs, 2 * kSongs) << "calls naming a song's file, the first:\n" << seen;
}

// A listing's answers stand only while nothing else writes the player: a song another process
// replaces with a longer copy, and one it removes, after this listing read their folder, are
// answered as the player holds them now, not from the listing's read; a song nobody touched is
// answered as before.
TEST_F(MediaBridgeObjects, AListingAnswersWhatAnotherProcessChangedSinceItsRead) {
    auto root = rootStorage();
    ASSERT_TRUE(root);
    for (const char* name : {"kept.mp3", "gone.mp3", "swapped.mp3"})
        ASSERT_EQ(insert(root.get(), source(name, name, "Artist"), talmo::toUtf16(name)), S_OK);
    // Where each song lies on the player, and its size there now (-1: not there).
    const auto sizeOnPlayer = [&](const std::string& name) -> long long {
        for (const auto& e : std::filesystem::recursive_directory_iterator(player_))
            if (e.is_regular_file() && e.path().filename() == name)
                return static_cast<long long>(e.file_size());
        return -1;
    };
    const auto sizeOf = [](IWMDMStorage* s) -> long long {
        DWORD low = 0, high = 0;
        if (s->GetSize(&low, &high) != S_OK) return -2;
        return static_cast<long long>((std::uint64_t(high) << 32) | low);
    };
    ComPtr<IWMDMEnumStorage> e;
    ASSERT_EQ(root->EnumStorage(e.put()), S_OK);
    std::map<std::u16string, ComPtr<IWMDMStorage>> songs;
    for (int i = 0; i < 100; ++i) {
        ComPtr<IWMDMStorage> s;
        ULONG n = 0;
        if (e->Next(1, s.put(), &n) != S_OK || n == 0) break;
        songs[nameOf(s.get())] = s;
    }
    ASSERT_EQ(songs.size(), 3u);
    const long long swappedBefore = sizeOnPlayer("swapped.mp3");
    // The listing's read of their folder, taken by the first size asked.
    EXPECT_EQ(sizeOf(songs[u"kept.mp3"].get()), sizeOnPlayer("kept.mp3"));

    // Another process: a longer copy put in the place of one song, another song removed.
    source("swapped.mp3", "swapped.mp3", "Artist");
    std::ofstream(dir_ + "/src/swapped.mp3", std::ios::app) << std::string(9000, 'x');
    int status = -1;
    std::string out = mediatool(
        "put --replace 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/swapped.mp3"), &status);
    ASSERT_EQ(status, 0) << out;
    out = mediatool("rm 'TALMO Q5 Player' gone.mp3", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(sizeOnPlayer("gone.mp3"), -1);
    ASSERT_GT(sizeOnPlayer("swapped.mp3"), swappedBefore);

    EXPECT_EQ(sizeOf(songs[u"swapped.mp3"].get()), sizeOnPlayer("swapped.mp3"));
    EXPECT_EQ(sizeOf(songs[u"gone.mp3"].get()), 0);  // nothing there, as for any gone file
    EXPECT_EQ(sizeOf(songs[u"kept.mp3"].get()), sizeOnPlayer("kept.mp3"));
}

// What a put reads besides its songs does not grow with them: the device's settings (the
// registry's store) and the look for a second name of the player's database set (a read of the
// set's folder) are read once a command, not again for each song sent or named; the soundness
// of the volume is the connection's, read once. Counted by strace on mediatool's put of 3 songs
// and then of 30 onto the same player: the calls on the registry's store and the readings of
// the set's folder.
TEST_F(MediaBridgeObjects, APutReadsTheSettingsAndLooksForASecondNameOfTheSetOnceNotPerSong) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    setCapacity(2000);
    EXPECT_TRUE(listRoot().empty());
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") +
                                (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0 ";
    const std::string store = talmo::registry::storePath();
    const std::string setFolder = "<" + player_ + "/System/DB>";
    struct Counted {
        int store = 0, setFolderReads = 0;
    };
    std::map<int, Counted> calls;  // by songs put
    int first = 0;
    for (int count : {3, 30}) {
        std::string songs;
        for (int i = first; i < first + count; ++i) {
            const std::string n = "sent" + std::to_string(i) + ".mp3";
            source(n, "Song " + std::to_string(i), "Artist " + std::to_string(i % 7));
            songs += " " + shellQuote(dir_ + "/src/" + n);
        }
        first += count;
        const std::string log = dir_ + "/put-" + std::to_string(count) + ".log";
        int status = -1;
        const std::string out =
            run(options + "strace -f -qq -y -e signal=none -o " + shellQuote(log) + " " +
                    shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                    " put 'TALMO Q5 Player'" + songs + " 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(out.find("listed " + std::to_string(first)), std::string::npos) << out;
        Counted& c = calls[count];
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) {
            if (l.find(store) != std::string::npos) ++c.store;
            if (l.find("getdents64(") != std::string::npos &&
                l.find(setFolder) != std::string::npos)
                ++c.setFolderReads;
        }
        std::cout << "a put of " << count << " songs: " << c.store
                  << " calls on the registry's store, " << c.setFolderReads
                  << " reads of the set's folder\n";
    }
    // Once a command, whatever its songs (a read of the settings costs the store dozens of
    // calls): at most two calls more a song, and one more read of the folder for every ten.
    EXPECT_LE(calls[30].store, calls[3].store + 2 * 27)
        << "the registry's store: " << calls[3].store << " calls in a put of 3 songs, "
        << calls[30].store << " in a put of 30";
    EXPECT_LE(calls[30].setFolderReads, calls[3].setFolderReads + 27 / 10 + 3)
        << "the set's folder: " << calls[3].setFolderReads << " reads in a put of 3 songs, "
        << calls[30].setFolderReads << " in a put of 30";
    EXPECT_EQ(peerLive().size(), 33u);
}

// A put of one song forces what its orders and its end need and no more: onto a listed empty
// player (the waiting list and the database made) and onto one that has both. Counted as the
// program asks them (fsync, fdatasync, syncfs, each call), whichever file or volume. Where the
// records need clusters the data file does not have yet, those are taken and forced in a step of
// their own before the commit writes anything (one force more).
TEST_F(MediaBridgeObjects, APutOfOneSongForcesOnlyWhatItsOrdersAndItsEndNeed) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    const std::string listed = mediatool("ls 'TALMO Q5 Player'", &status);
    ASSERT_EQ(status, 0) << listed;
    const struct {
        const char* song;
        int most;
    } cases[] = {{"fresh.mp3", 22}, {"second.mp3", 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        source(c.song, c.song, "Artist");
        const std::string log = dir_ + "/forces-" + c.song + ".log";
        const std::string out =
            run("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -y -e signal=none "
                "-e trace=fsync,fdatasync,syncfs -o " +
                    shellQuote(log) + " " +
                    shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                    " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + c.song) + " 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
        int forces = 0, settingsForces = 0;
        std::string trace;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            if (l.find("resumed>") == std::string::npos &&
                (l.find("sync(") != std::string::npos || l.find("syncfs(") != std::string::npos)) {
                // The registry's store, on this computer's own disk, folds its log as a command
                // ends and restarts it: a few forces of its own (its folder's too), apart.
                if (isSettingsForce(l))
                    ++settingsForces;
                else
                    ++forces;
                trace += l.substr(0, 160) + "\n";
            }
        EXPECT_LE(forces, c.most) << trace;
        EXPECT_LE(settingsForces, 4) << trace;
    }
    EXPECT_EQ(peerLive().size(), 2u);
}

// Each send notes its new file (forced) before the file is made, and the made file's identity
// (forced) before anything is written into it: a power cut that keeps the file's entry and none
// of its data leaves an empty or zeroed file that only the noted identity proves the send's.
TEST_F(MediaBridgeObjects, ASendForcesItsNoteBeforeItsFileAndTheFilesIdentityBeforeItsData) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    const std::vector<std::string> names = {"a.mp3", "b.mp3"};
    std::string files;
    for (const auto& n : names) {
        source(n, n, "Artist");
        files += " " + shellQuote(dir_ + "/src/" + n);
    }
    const std::string log = dir_ + "/strace-forced.log";
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") +
                                (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0 ";
    const std::string out =
        run(options +
                "strace -f -qq -y -s 200 -e signal=none -e trace=open,openat,write,pwrite64,"
                "writev,pwritev,copy_file_range,fsync,fdatasync -o " +
                shellQuote(log) + " " +
                shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                " put 'TALMO Q5 Player'" + files + " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << out;
    // The list, or the new list a first note makes beside it and renames in.
    const std::string music = player_ + "/Music/", notes = "<" + player_ + "/System/DB.sends";
    struct Seen {
        int noteForced = -1, made = -1, identityWritten = -1, identityForced = -1, data = -1;
    };
    std::map<std::string, Seen> seen;
    int line = 0, notesWritten = -1, notesForced = -1;
    std::string trace;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l); ++line) {
        const bool write =
            l.find("write") != std::string::npos || l.find("copy_file_range(") != std::string::npos;
        const bool sync =
            l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos;
        if (l.find(notes) != std::string::npos && (write || sync)) {
            (write ? notesWritten : notesForced) = line;
            trace += std::to_string(line) + ": " + l.substr(0, 160) + "\n";
        }
        for (const auto& n : names) {
            Seen& s = seen[n];
            const std::string aside = music + n + ".new";
            if (s.made < 0 && l.find("open") != std::string::npos &&
                l.find("\"" + aside + "\"") != std::string::npos &&
                l.find("O_CREAT") != std::string::npos) {
                s.made = line;
                s.noteForced = notesWritten >= 0 && notesForced > notesWritten ? notesForced : -1;
                trace += std::to_string(line) + ": " + l.substr(0, 160) + "\n";
            } else if (s.made >= 0 && s.data < 0 && write &&
                       l.find("<" + aside + ">") != std::string::npos) {
                s.data = line;
                trace += std::to_string(line) + ": " + l.substr(0, 160) + "\n";
            }
            if (s.made >= 0 && s.data < 0 && l.find(notes) != std::string::npos) {
                if (write) s.identityWritten = line;
                if (sync && s.identityWritten >= 0) s.identityForced = line;
            }
        }
    }
    for (const auto& n : names) {
        SCOPED_TRACE(n + "\n" + trace);
        const Seen& s = seen[n];
        ASSERT_GE(s.made, 0);
        EXPECT_GE(s.noteForced, 0) << "the note is not forced before the file is made";
        EXPECT_GT(s.identityWritten, s.made) << "no identity noted before the file's data";
        EXPECT_GT(s.identityForced, s.identityWritten)
            << "the identity is not forced before the file's data";
        EXPECT_GT(s.data, s.identityForced);
    }
}

// A FAT volume mounted with "flush" (as desktops mount a player) waits a tenth of a second at
// every close of a file opened for writing. A batch of sends, its names asked and the player
// listed after it as a client does, closes each song's file once and each list every send writes
// at its steps (the notes of sends, the songs awaiting their records) once for the whole batch.
TEST_F(MediaBridgeObjects, ABatchOfSendsClosesEachSongOnceAndTheListsItsStepsWriteOnceABatch) {
    EXPECT_TRUE(listRoot().empty());  // the set exists before the batch
    const std::vector<std::string> names = {"a.mp3", "b.mp3", "c.mp3", "d.mp3"};
    std::vector<std::u16string> sources;
    for (const auto& n : names)
        sources.push_back(source(n, n, "Artist"));
    const std::string player = std::filesystem::canonical(player_).string();
    std::vector<std::string> closed;
    {
        talmo::testkit::WrittenCloses watch(player + "/");
        {
            auto root = rootStorage();
            ASSERT_TRUE(root);
            std::vector<ComPtr<IWMDMStorage>> made;
            for (std::size_t i = 0; i < names.size(); ++i) {
                ComPtr<IWMDMStorage> m;
                EXPECT_EQ(
                    insert(root.get(), sources[i], talmo::toUtf16(names[i]), nullptr, m.put()),
                    S_OK);
                made.push_back(m);
            }
            for (const auto& m : made)
                if (m) nameOf(m.get());
            EXPECT_EQ(listRoot().size(), names.size());
        }
        closed = watch.paths();
    }
    std::map<std::string, int> byName;
    std::string all;
    for (const std::string& path : closed) {
        ++byName[path.substr(player.size() + 1)];
        all += path.substr(player.size() + 1) + "\n";
    }
    SCOPED_TRACE("written files closed:\n" + all);
    for (const auto& n : names)
        EXPECT_EQ(byName["Music/" + n + ".new"] + byName["Music/" + n], 1) << n;
    EXPECT_EQ(byName["System/DB.sends"], 1);
    // Made in place by the first song (never aside), then appended to by the others.
    EXPECT_EQ(byName["System/DB.added.new"], 0);
    EXPECT_LE(byName["System/DB.added"], 2);
    EXPECT_EQ(peerLive().size(), names.size());
}

// put killed at random points of its copies and of the enumeration that records them: the next
// enumeration leaves a set both readers open, whose every live record names an existing file.
TEST_F(MediaBridgeObjects, AKillDuringPutLeavesOnlyRecordsOfExistingFiles) {
    EXPECT_TRUE(listRoot().empty());
    std::vector<std::string> files;
    for (const char* n : {"k1.mp3", "k2.mp3", "k3.mp3"}) {
        source(n, n, "Artist");
        const std::string path = dir_ + "/src/" + n;
        std::ofstream(path, std::ios::app) << std::string(256 * 1024, '\0');
        files.push_back(path);
    }
    const std::string tool = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool";
    auto start = [&]() {
        return startQuietly(tool, {"put", "TALMO Q5 Player", files[0], files[1], files[2]});
    };
    int status = -1;
    const auto t0 = std::chrono::steady_clock::now();
    waitpid(start(), &status, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::mt19937 random(871213);
    std::vector<std::string> copies;
    std::vector<std::size_t> listings;
    // A fixed number of kills whatever the machine's load (about half a minute on an idle one).
    int runs = 0;
    for (; runs < 30; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        const pid_t pid = start();
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, span.count())(random)));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // The next enumeration (this process's) finds a set the engine opens; the peer judges
        // a copy of it at the end (no file is ever removed here, so the names hold till then).
        listings.push_back(listRoot().size());
        copies.push_back(dir_ + "/copy" + std::to_string(runs));
        std::filesystem::copy(player_ + "/System/DB", copies.back());
    }
    const auto judged = judgeCopies(copies);
    ASSERT_EQ(judged.size(), copies.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        EXPECT_TRUE(judged[i].clean) << i;
        EXPECT_EQ(judged[i].live.size(), listings[i]) << i;
        for (std::string rel : judged[i].live) {
            std::replace(rel.begin(), rel.end(), '|', '/');
            std::replace(rel.begin(), rel.end(), '\\', '/');
            EXPECT_TRUE(std::filesystem::exists(player_ + "/" + rel)) << i << " " << rel;
        }
    }
}

// The set a metadata read keeps open is used again only while it is the one on the disk: a song
// another program recorded meanwhile is found.
TEST_F(MediaBridgeObjects, MetadataSeesWhatAnotherProgramRecordedMeanwhile) {
    song("Music/a.mp3", "A", "B");
    EXPECT_EQ(listRoot().size(), 1u);
    auto a = listed(u"a.mp3");
    ASSERT_TRUE(a);
    HRESULT hr = S_FALSE;
    EXPECT_EQ(metadata(a.get(), &hr).size(), 12u);
    EXPECT_EQ(hr, S_OK);
    source("c.mp3", "Sent Later", "Other");
    int status = -1;
    const std::string out =
        mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/c.mp3"), &status);
    ASSERT_EQ(status, 0) << out;
    auto root2 = ComPtr<IWMDMStorage2>::from(rootStorage().get());
    ComPtr<IWMDMStorage> c;
    ASSERT_EQ(root2->GetStorage(u"c.mp3", c.put()), S_OK);
    const auto items = metadata(c.get(), &hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(items.size(), 12u);
    EXPECT_NE(std::find(items.begin(), items.end(), "WMDM/Title=Sent Later"), items.end());
}

// An outside program reads a song back, lists its metadata and deletes it, each from its own
// process; a name the player does not hold is a clear failure that changes nothing.
TEST_F(MediaBridgeObjects, AnOutsideProgramReadsBackListsMetadataAndDeletes) {
    source("t.mp3", "Outside Title", "Outside Band", "4");
    int status = -1;
    std::string out =
        mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/t.mp3"), &status);
    ASSERT_EQ(status, 0) << out;

    out = mediatool("meta 'TALMO Q5 Player' t.mp3", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("WMDM/Title\tOutside Title\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WMDM/Author\tOutside Band\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WMDM/Track\t4\n"), std::string::npos) << out;

    out = mediatool("get 'TALMO Q5 Player' t.mp3 " + shellQuote(dir_ + "/src/back.mp3"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(cmp(dir_ + "/src/back.mp3", dir_ + "/src/t.mp3"), 0);

    for (const char* command : {"meta 'TALMO Q5 Player' none.mp3", "rm 'TALMO Q5 Player' none.mp3",
                                "get 'TALMO Q5 Player' none.mp3 /tmp/none.mp3"}) {
        out = mediatool(command, &status);
        EXPECT_EQ(status, 1) << command << ": " << out;
        EXPECT_NE(out.find("no storage \"none.mp3\""), std::string::npos) << out;
    }
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/t.mp3"));

    out = mediatool("rm 'TALMO Q5 Player' t.mp3", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/t.mp3"));
    EXPECT_TRUE(listRoot().empty());
    int deleted = -1;
    EXPECT_TRUE(peerLive(nullptr, &deleted).empty());
    EXPECT_EQ(deleted, 1);
}

// The list of songs noted on the player, replaced by a link to a file of the computer: put never
// writes through it; the link is set aside as a damaged list and the song still gets its record.
TEST_F(MediaBridgeObjects, APendingListThatIsALinkIsSetAsideAndNothingIsWrittenThroughIt) {
    EXPECT_TRUE(listRoot().empty());  // the set exists
    std::ofstream(dir_ + "/victim.txt") << "victim";
    std::filesystem::create_symlink(dir_ + "/victim.txt", player_ + "/System/DB.added");
    source("a.mp3", "A", "B");
    int status = -1;
    const std::string out =
        mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("listed 1"), std::string::npos) << out;
    EXPECT_EQ(run("cat " + shellQuote(dir_ + "/victim.txt")), "victim");
    EXPECT_TRUE(std::filesystem::is_symlink(player_ + "/System/DB.added.damaged"));
    EXPECT_FALSE(std::filesystem::is_symlink(player_ + "/System/DB.added"));
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Music\\|a.mp3|A|B"});
}

// A damaged list of noted songs, in every form it can take on the player: a listing sets it aside
// as it was, reconciles the music folder instead, and the song it named is listed with its record.
TEST_F(MediaBridgeObjects, AListingSetsADamagedPendingListAsideAndListsItsSong) {
    EXPECT_TRUE(listRoot().empty());
    const std::string list = player_ + "/System/DB.added";
    struct Case {
        const char* name;
        std::function<void(const std::string& song)> make;
    } cases[] = {
        {"header",
         [&](const std::string& s) { std::ofstream(list) << "no list\nMusic\\" + s + "\n"; }},
        {"a way up",
         [&](const std::string& s) {
             std::ofstream(list) << "talmo added files 1\nMusic\\" + s + "\n..\\..\\etc\\x.mp3\n";
         }},
        {"a folder", [&](const std::string&) { std::filesystem::create_directory(list); }},
        {"a fifo", [&](const std::string&) { ASSERT_EQ(mkfifo(list.c_str(), 0600), 0); }},
    };
    std::vector<std::string> expected;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "d" + std::to_string(++n) + ".mp3";
        song("Music/" + name, name, "Band");  // in place, without its record
        c.make(name);
        std::error_code ec;
        std::filesystem::remove_all(list + ".damaged", ec);
        const auto listed = listRoot();
        EXPECT_NE(std::find(listed.begin(), listed.end(), talmo::toUtf16(name)), listed.end());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(list)));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(list + ".damaged")));
        expected.push_back("Music\\|" + name + "|" + name + "|Band");
        EXPECT_EQ(peerLive(), expected);
    }
}

// The list of noted songs comes from the player: a line naming a file outside the folders songs
// are sent to (the player's system folder) gets no record and is not listed; the song beside it
// does.
TEST_F(MediaBridgeObjects, ANotedLineOutsideTheSongFoldersGetsNoRecord) {
    EXPECT_TRUE(listRoot().empty());
    song("Music/real.mp3", "Real", "Band");
    song("System/fake.mp3", "Fake", "Band");
    song("Audible/book.mp3", "Book", "Band");
    std::ofstream(player_ + "/System/DB.added")
        << "talmo added files 1\nSystem\\fake.mp3\nMusic\\real.mp3\nAudible\\book.mp3\n";
    std::vector<std::u16string> listed = listRoot();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"book.mp3", u"real.mp3"}));
    EXPECT_EQ(peerLive(), (std::vector<std::string>{"Audible\\|book.mp3|Book|Band",
                                                    "Music\\|real.mp3|Real|Band"}));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/System/fake.mp3"));
    EXPECT_TRUE(namesNoSong(player_ + "/System/DB.added"));
}

// A list longer than any read bound is read whole: its last entry, far past 16 MB, still gets its
// record, and the entries whose files never took their names are dropped from it.
TEST_F(MediaBridgeObjects, APendingListIsReadWholeWhateverItsSize) {
    EXPECT_TRUE(listRoot().empty());
    song("Music/late.mp3", "Late", "Band");
    {
        std::ofstream out(player_ + "/System/DB.added", std::ios::binary);
        out << "talmo added files 1\n";
        std::string lines;
        for (int i = 0; lines.size() < (17u << 20); ++i)
            lines += "Music\\never taken " + std::to_string(i) + ".mp3\n";
        out << lines << "Music\\late.mp3\n";
    }
    const auto listed = listRoot();
    EXPECT_EQ(listed, std::vector<std::u16string>{u"late.mp3"});
    EXPECT_EQ(peerLive(), std::vector<std::string>{"Music\\|late.mp3|Late|Band"});
    EXPECT_TRUE(namesNoSong(player_ + "/System/DB.added"));
}

// put killed while its copy is written beside the song's name: the next listing (of another
// process) removes the new file no living send owns; a send that is still under way keeps its own.
TEST_F(MediaBridgeObjects, TheNextListingRemovesTheNewFileOfAKilledPutButNotOfALiveSend) {
    EXPECT_TRUE(listRoot().empty());
    source("big.mp3", "Big", "Band");
    std::ofstream(dir_ + "/src/big.mp3", std::ios::app) << std::string(64u << 20, '\0');
    std::ofstream(player_ + "/Music/notes.new") << "the user's";  // not a send's name
    const std::string tool = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool";
    const std::string aside = player_ + "/Music/big.mp3.new";
    bool caught = false;
    // The kill must land while the copy is under way: a run that ended first is tried again.
    for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
        const pid_t pid =
            startQuietly(tool, {"put", "--replace", "TALMO Q5 Player", dir_ + "/src/big.mp3"});
        int status = 0;
        bool ended = false;
        // Its file is made and sized: the send is past its note and into its copy.
        auto sized = [&] {
            std::error_code none;
            const auto bytes = std::filesystem::file_size(aside, none);
            return !none && bytes > 0;
        };
        while (!sized() && !ended) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        caught = std::filesystem::exists(aside);
    }
    ASSERT_TRUE(caught) << "every put ended before it could be killed";

    // A send under way in this process: its new file is its own while it holds it.
    auto root = providerRoot();
    ASSERT_TRUE(root);
    ComPtr<IMDSPStorage> live;
    std::u16string name = u"live.mp3";
    ASSERT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 0, live.put()), S_OK);
    ASSERT_TRUE(std::filesystem::exists(player_ + "/Music/live.mp3.new"));

    int status = -1;
    const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/live.mp3.new"));
    EXPECT_EQ(run("cat " + shellQuote(player_ + "/Music/notes.new")), "the user's");
    // The live send ends: its file takes its name.
    live = nullptr;
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/live.mp3.new"));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/live.mp3"));
}

// A send of the program's own device layer writes into the album's folder: killed there, its new
// file goes at the next listing too. Only what sends noted before making it is ever removed: the
// user's own "<name>.<ext>.new" files stay, and a noted name that is now a link (to a file out of
// the player, or through a folder out of it) is not followed. Notes of sends that ended go.
TEST_F(MediaBridgeObjects, AListingRemovesTheNewFilesOfKilledSendsWhereverTheyAreAndNothingElse) {
    EXPECT_TRUE(listRoot().empty());
    source("big.mp3", "Big", "Band");
    std::ofstream(dir_ + "/src/big.mp3", std::ios::app) << std::string(64u << 20, '\0');
    std::filesystem::create_directories(player_ + "/Music/Art/Album");
    const std::vector<std::string> users = {"Music/notes.txt.new", "Music/zz_user.mp3.new",
                                            "Music/Art/Album/user.mp3.new"};
    for (const std::string& rel : users)
        std::ofstream(player_ + "/" + rel) << std::string(300000, 'u');
    const std::string tool = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool";
    const std::string aside = player_ + "/Music/Art/Album/big.mp3.new";
    bool caught = false;
    // The kill must land while the copy is under way: a run that ended first is tried again.
    for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
        std::filesystem::remove(player_ + "/Music/Art/Album/big.mp3");
        const pid_t pid = startQuietly(
            tool, {"put", "--into", "Music/Art/Album", "TALMO Q5 Player", dir_ + "/src/big.mp3"});
        int status = 0;
        bool ended = false;
        // Its file is made and sized: the send is past its note and into its copy.
        auto sized = [&] {
            std::error_code none;
            const auto bytes = std::filesystem::file_size(aside, none);
            return !none && bytes > 0;
        };
        while (!sized() && !ended) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        caught = std::filesystem::exists(aside);
    }
    ASSERT_TRUE(caught) << "every put ended before it could be killed";

    // Noted names that are links now: one to a file out of the player, one through a folder
    // that leads out of it.
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    // The files out there even begin with a mark their notes give.
    const std::string body = "not the player's", mark(16, '\x5a');
    std::ofstream(outside + "/victim.mp3.new") << mark << body;
    std::ofstream(outside + "/away.mp3.new") << mark << body;
    std::filesystem::create_symlink(outside + "/victim.mp3.new",
                                    player_ + "/Music/Art/Album/link.mp3.new");
    std::filesystem::create_directory_symlink(outside, player_ + "/Music/Away");
    const std::string notes = player_ + "/System/DB.sends";
    EXPECT_TRUE(std::filesystem::exists(notes));
    // Their notes even carry the identities of the files the links lead to.
    for (const char16_t* rel : {u"Music\\Art\\Album\\link.mp3.new", u"Music\\Away\\away.mp3.new"}) {
        talmo::fs::FileIdentity led;
        ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\" + std::u16string(rel), led));
        std::string line = talmo::toUtf8(rel);
        for (std::size_t at = 0; (at = line.find('\\', at)) != std::string::npos; at += 2)
            line.insert(at, "\\");
        std::ofstream(notes, std::ios::app)
            << line << "\thead\t" << hexOf(mark) << "\t" << hex16(body.size()) << "\t"
            << hex16(led.device) << "\t" << hex16(led.inode) << "\t" << hex16(led.bornNanos)
            << "\n";
    }

    // A send under way in this process: its new file is its own while it holds it.
    auto root = providerRoot();
    ASSERT_TRUE(root);
    ComPtr<IMDSPStorage> live;
    std::u16string name = u"live.mp3";
    ASSERT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 0, live.put()), S_OK);
    ASSERT_TRUE(std::filesystem::exists(player_ + "/Music/live.mp3.new"));

    int status = -1;
    const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/live.mp3.new"));
    std::error_code gone;
    for (const std::string& rel : users)
        EXPECT_EQ(std::filesystem::file_size(player_ + "/" + rel, gone), 300000u) << rel;
    EXPECT_EQ(run("cat " + shellQuote(outside + "/victim.mp3.new")), mark + body);
    EXPECT_EQ(run("cat " + shellQuote(outside + "/away.mp3.new")), mark + body);
    EXPECT_TRUE(std::filesystem::is_symlink(player_ + "/Music/Art/Album/link.mp3.new"));
    // Only the living send is still noted, with the identity of the file it made.
    EXPECT_EQ(notesOf(player_),
              std::vector<std::string>{"Music\\\\live.mp3.new = " +
                                       statIdentity(player_ + "/Music/live.mp3.new")});
    // The live send ends: its file takes its name, and no note is left.
    live = nullptr;
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/live.mp3.new"));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/live.mp3"));
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    // A send asked to take over a name whose ".new" is the user's own leaves that file alone,
    // and lands under the name all the same (its own new file is another).
    ComPtr<IMDSPStorage> over;
    name = u"zz_user.mp3";
    EXPECT_EQ(root->CreateStorage2(WMDM_FILE_CREATE_OVERWRITE, 0, nullptr, nullptr, name.data(), 0,
                                   over.put()),
              S_OK);
    over = nullptr;
    EXPECT_EQ(std::filesystem::file_size(player_ + "/Music/zz_user.mp3.new", gone), 300000u);
    EXPECT_EQ(std::filesystem::file_size(player_ + "/Music/zz_user.mp3", gone), 0u);
}

// The lock over the sends' notes held by a stalled holder (another thread here, at a gate):
// listings go on without their clean-up, which a later listing does; a send fails with a clear
// error instead of waiting for ever, and nothing of it is left on the player.
TEST_F(MediaBridgeObjects, AStalledHolderOfTheSendsLockHoldsNoListingAndFailsSendsClearly) {
    EXPECT_TRUE(listRoot().empty());
    // The state a killed send leaves: its new file, which nothing owns, and its note with the
    // file's identity.
    std::filesystem::create_directories(player_ + "/System");
    std::ofstream(player_ + "/Music/dead.mp3.new") << "cut short";
    talmo::fs::FileIdentity dead;
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\Music\\dead.mp3.new", dead));
    std::ofstream(player_ + "/System/DB.sends")
        << "talmo sends 2\nMusic\\\\dead.mp3.new\t" << hex16(dead.device) << "\t"
        << hex16(dead.inode) << "\t" << hex16(dead.bornNanos) << "\n";
    SendsLockHolder holder;
    // Endless waits on named mutexes as good as unbounded: a listing that waited for the lock
    // would not come back within the test's bound.
    talmo::fs::setNamedWaitLimit(600000);
    auto listing = std::async(std::launch::async, [this] {
        CoInitialize(nullptr);
        const std::size_t n = listRoot().size();
        CoUninitialize();
        return n;
    });
    // The listing's own bound is 2 s: a generous room for a loaded machine.
    const bool answered = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the listing waited for the stalled holder";
    // Sends wait no longer than the bound of named waits, here short.
    talmo::fs::setNamedWaitLimit(1000);
    auto root = providerRoot();
    EXPECT_TRUE(root);
    ComPtr<IMDSPStorage> refused;
    std::u16string name = u"refused.mp3";
    if (answered && root) {
        EXPECT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 0, refused.put()),
                  HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        EXPECT_FALSE(refused);
        EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/refused.mp3.new"));
        // The clean-up waited: the killed send's file is still there.
        EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/dead.mp3.new"));
    }
    holder.release();
    listing.wait();
    talmo::fs::setNamedWaitLimit(INFINITE);
    // The holder gone, the next listing removes it, and sends go again.
    EXPECT_TRUE(listRoot().empty());
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/dead.mp3.new"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 0, refused.put()), S_OK);
}

// A note that outlives its send (the send killed right after its rename, or between its note
// and its file; or noted by the list's first version, whose notes carry no identity) never
// removes the user's file made at its path later: the next listing drops it, and removes nothing.
TEST_F(MediaBridgeObjects, ANoteLeftByAKilledSendNeverRemovesAFileTheUserMadeAtItsPath) {
    EXPECT_TRUE(listRoot().empty());
    struct Way {
        const char* name;
        const char* haltAt;  // the point of the send the process ends at; "" for the old list
        bool sent;           // the song took its name before the end
        bool standIns;       // the notes of the send's stand-ins are still there
    };
    const Way ways[] = {
        {"renamed", "renamed", true, true},
        {"noted", "noted", false, true},
        {"oldlist", "", false, false},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string song = std::string(way.name) + ".mp3";
        const std::string aside = player_ + "/Music/" + song + ".new";
        source(song, way.name, "Band");
        if (*way.haltAt) {
            int status = -1;
            const std::string out =
                run(std::string("TALMO_SEND_HALT_AT=") + way.haltAt + " " + mediatoolStops() +
                        " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + song) + " 2>&1",
                    &status);
            EXPECT_EQ(status, 137) << out;  // ended where it was told, as a kill there
        } else {
            // The note a send killed before making its file left in the first version's list.
            std::filesystem::create_directories(player_ + "/System");
            std::ofstream(player_ + "/System/DB.sends")
                << "talmo sends 1\nMusic\\\\" + song + ".new\n";
        }
        EXPECT_EQ(std::filesystem::exists(player_ + "/Music/" + song), way.sent);
        EXPECT_FALSE(std::filesystem::exists(aside));
        // Once the file is made its note carries its identity: the song's, renamed. The notes of
        // the stand-ins the send made and removed stand beside its own until it is settled.
        const std::string note = "Music\\\\" + song + ".new = ";
        std::vector<std::string> notes;
        if (way.standIns)
            notes = {"Music\\\\" + song + ".ne~ = none", "Music\\\\" + song + ".ne# = none"};
        notes.push_back(note + (way.sent ? statIdentity(player_ + "/Music/" + song) : "none"));
        EXPECT_EQ(notesOf(player_), notes);

        std::ofstream(aside) << "the user's own";
        int status = -1;
        const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(run("cat " + shellQuote(aside)), "the user's own");
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
        std::filesystem::remove(aside);
    }
}

// A send that ends while another holder keeps the sends lock past the send's wait leaves its
// note: this process's next send settles it before anything else, and no listing removes the
// user's file made at its path meanwhile.
TEST_F(MediaBridgeObjects, ASendEndingWhileTheSendsLockIsHeldElsewhereRemovesNoUsersFile) {
    EXPECT_TRUE(listRoot().empty());
    auto root = providerRoot();
    ASSERT_TRUE(root);
    ComPtr<IMDSPStorage> sent;
    std::u16string name = u"held.mp3";
    ASSERT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 0, sent.put()), S_OK);
    auto object = ComPtr<IMDSPObject>::from(sent.get());
    ASSERT_TRUE(object);
    ASSERT_EQ(object->Open(MDSP_WRITE), S_OK);
    BYTE data[4] = {1, 2, 3, 4};
    DWORD size = sizeof data;
    ASSERT_EQ(object->Write(data, &size, nullptr), S_OK);

    SendsLockHolder holder;
    talmo::fs::setNamedWaitLimit(1000);  // the send's end waits no longer for the lock
    EXPECT_EQ(object->Close(), S_OK);
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/held.mp3"));
    // Its stand-ins' notes stand with its own until it is settled.
    EXPECT_EQ(notesOf(player_),
              (std::vector<std::string>{
                  "Music\\\\held.mp3.ne~ = none", "Music\\\\held.mp3.ne# = none",
                  "Music\\\\held.mp3.new = " + statIdentity(player_ + "/Music/held.mp3")}));
    const std::string aside = player_ + "/Music/held.mp3.new";
    std::ofstream(aside) << "the user's own";
    holder.release();
    talmo::fs::setNamedWaitLimit(INFINITE);

    // The next send of this process settles the notes first: its own are the only ones left.
    ComPtr<IMDSPStorage> next;
    name = u"next.mp3";
    ASSERT_EQ(root->CreateStorage2(0, 0, nullptr, nullptr, name.data(), 0, next.put()), S_OK);
    EXPECT_EQ(notesOf(player_),
              (std::vector<std::string>{
                  "Music\\\\next.mp3.ne~ = none", "Music\\\\next.mp3.ne# = none",
                  "Music\\\\next.mp3.new = " + statIdentity(player_ + "/Music/next.mp3.new")}));
    next = nullptr;
    int status = -1;
    const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(run("cat " + shellQuote(aside)), "the user's own");
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
}

// Power lost while a note was appended leaves its line cut short. The next note starts on a line
// of its own, in either version of the list, and never joins the cut one into a path that names
// the user's file.
TEST_F(MediaBridgeObjects, ATornLastNoteNeverJoinsTheNextOneIntoAUsersPath) {
    EXPECT_TRUE(listRoot().empty());
    std::filesystem::create_directories(player_ + "/OldMusic");
    source("torn.mp3", "Torn", "Band");
    const std::string tool = shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool");
    const std::string stops = mediatoolStops();
    for (const char* header : {"talmo sends 1", "talmo sends 2", "talmo sends 3", "talmo sends 4",
                               "talmo sends 5", "talmo sends 6"}) {
        SCOPED_TRACE(header);
        std::filesystem::remove(player_ + "/Music/torn.mp3");
        std::filesystem::create_directories(player_ + "/System");
        std::ofstream(player_ + "/System/DB.sends") << header << "\nOld";
        const std::string users = player_ + "/OldMusic/torn.mp3.new";
        std::ofstream(users) << "the user's own";
        // Stopped between its note and its file, the send leaves its note as it wrote it.
        int status = -1;
        std::string out = run("TALMO_SEND_HALT_AT=noted " + stops + " put 'TALMO Q5 Player' " +
                                  shellQuote(dir_ + "/src/torn.mp3") + " 2>&1",
                              &status);
        EXPECT_EQ(status, 137) << out;
        // The note is a line of its own, which the cut one never joins.
        EXPECT_TRUE(markOf(player_, "Music\\\\torn.mp3.new")) << out;
        // A whole send, then its listing.
        out = run(tool + " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/torn.mp3") + " 2>&1",
                  &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/torn.mp3"));
        EXPECT_EQ(run("cat " + shellQuote(users)), "the user's own");
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    }
}

// A put whose songs were copied but whose records could not be made (the database's files
// failing with EIO after the copies, as a player pulled out then leaves them; the read of the
// player's files before its first write passes) says so and exits non-zero: the songs stand
// whole on the player, and the next listing records them.
TEST_F(MediaBridgeObjects, APutWhoseRecordsFailAfterItsCopiesSaysSoAndFails) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());  // the set exists before the put
    source("a.mp3", "A", "Band");
    source("b.mp3", "B", "Band");
    const std::string data = player_ + "/System/DB/DB.dat";
    ASSERT_TRUE(std::filesystem::exists(data));
    const std::string out =
        mediatoolFaulted("-e trace=openat -e inject=openat:error=EIO:when=2+", data,
                         "put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3") + " " +
                             shellQuote(dir_ + "/src/b.mp3"),
                         &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("a.mp3\t0x00000000\ta.mp3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("the songs sent are on the player but not yet in its database"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("listed "), std::string::npos) << out;
    for (const char* song : {"a.mp3", "b.mp3"})
        EXPECT_EQ(cmp(dir_ + "/src/" + song, player_ + "/Music/" + song), 0) << song;
    const std::string listed = mediatool("ls 'TALMO Q5 Player'", &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_EQ(peerLive(),
              (std::vector<std::string>{"Music\\|a.mp3|A|Band", "Music\\|b.mp3|B|Band"}));
}

// A put whose read of the player's files before its first write fails (the player's EIO on the
// database's file): nothing is sent, and the put says the player could not be read, never that
// its volume must be checked. The next put sends the song.
TEST_F(MediaBridgeObjects, APutWhoseFirstReadFailsSendsNothingAndSaysSo) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    source("a.mp3", "A", "Band");
    const std::string data = player_ + "/System/DB/DB.dat";
    ASSERT_TRUE(std::filesystem::exists(data));
    const std::string put = "put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3");
    std::string out =
        mediatoolFaulted("-e trace=openat -e inject=openat:error=EIO:when=1", data, put, &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("a.mp3\t0x8007001E\t"), std::string::npos) << out;
    EXPECT_NE(out.find("the player could not be read"), std::string::npos) << out;
    EXPECT_EQ(out.find("must be checked"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/a.mp3"));
    out = mediatool(put, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(cmp(dir_ + "/src/a.mp3", player_ + "/Music/a.mp3"), 0);
}

// put --into reaches whichever device it names, by its canonical name or its name: the player
// through the provider (which takes the suite's command) and a plain removable drive listed
// after it (whose device does not know the command and takes the files all the same).
TEST_F(MediaBridgeObjects, PutIntoAFolderReachesEveryListedDeviceByEitherName) {
    std::filesystem::create_directories(dir_ + "/stick");
    mapDrives(";F=" + dir_ + "/stick:removable:vendor=OTHER:product=Stick:serial=SN0002");
    source("song.mp3", "Song", "Band");
    int status = -1;
    const std::string devices = mediatool("devices", &status);
    EXPECT_EQ(status, 0) << devices;
    // Each device's canonical name and name, in the order listed.
    std::vector<std::pair<std::string, std::string>> listed;
    std::istringstream lines(devices);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        listed.emplace_back(line.substr(0, tab),
                            line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    }
    ASSERT_EQ(listed.size(), 2u) << devices;
    EXPECT_EQ(listed[0].second, "TALMO Q5 Player");
    EXPECT_EQ(listed[1].second, "OTHER Stick");
    EXPECT_EQ(listed[1].first.substr(0, 21), "\\\\?\\storage#volume#f:") << devices;
    struct Case {
        std::string device, into, landed;
    };
    const Case cases[] = {
        {listed[0].first, "Album/One", player_ + "/Album/One/song.mp3"},
        {listed[0].second, "Album/Two", player_ + "/Album/Two/song.mp3"},
        {listed[1].first, "Album/One", dir_ + "/stick/Album/One/song.mp3"},
        {listed[1].second, "Album/Two", dir_ + "/stick/Album/Two/song.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.into);
        const std::string out = mediatool("put --into " + c.into + " " + shellQuote(c.device) +
                                              " " + shellQuote(dir_ + "/src/song.mp3"),
                                          &status);
        EXPECT_NE(out.find("song.mp3\t0x00000000\tsong.mp3\n"), std::string::npos) << out;
        // The listing after the send is the device's own, which a folder put into does not
        // stop: the song is sent and the put succeeds.
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("listed "), std::string::npos) << out;
        EXPECT_EQ(cmp(dir_ + "/src/song.mp3", c.landed), 0) << out;
    }
}

// A read back cut short leaves FILE.part beside FILE; the next read back of FILE replaces it.
TEST_F(MediaBridgeObjects, TheNextReadBackReplacesThePartAKilledOneLeft) {
    source("r.mp3", "R", "S");
    int status = -1;
    std::string out =
        mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/r.mp3"), &status);
    ASSERT_EQ(status, 0) << out;
    std::filesystem::create_directories(dir_ + "/back");
    std::ofstream(dir_ + "/back/r.mp3.part") << std::string(300000, 'x');
    out = mediatool("get 'TALMO Q5 Player' r.mp3 " + shellQuote(dir_ + "/back/r.mp3"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(cmp(dir_ + "/src/r.mp3", dir_ + "/back/r.mp3"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/back/r.mp3.part"));
    // The help says where such files are.
    out = mediatool("", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("FILE.part"), std::string::npos) << out;
}

// A folder a client deletes with everything in it: a link inside goes, what it leads to stays;
// and a folder storage that is itself a link loses only the link.
TEST_F(MediaBridgeObjects, ARecursiveDeleteRemovesALinkButNothingItLeadsTo) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside + "/inner");
    std::ofstream(outside + "/keep.mp3") << "keep";
    std::ofstream(outside + "/inner/keep.mp3") << "keep";
    std::filesystem::create_directories(player_ + "/Album/Disc");
    std::ofstream(player_ + "/Album/Disc/one.mp3") << "one";
    std::filesystem::create_directory_symlink(outside, player_ + "/Album/away");
    std::filesystem::create_directory_symlink(outside, player_ + "/Linked");
    EXPECT_TRUE(listRoot().empty());
    auto root2 = ComPtr<IWMDMStorage2>::from(rootStorage().get());
    ASSERT_TRUE(root2);
    for (const char16_t* name : {u"Album", u"Linked"}) {
        SCOPED_TRACE(talmo::toUtf8(name));
        ComPtr<IWMDMStorage> folder;
        ASSERT_EQ(root2->GetStorage(name, folder.put()), S_OK);
        auto control = ComPtr<IWMDMStorageControl>::from(folder.get());
        ASSERT_TRUE(control);
        EXPECT_EQ(control->Delete(WMDM_MODE_BLOCK | WMDM_MODE_RECURSIVE, nullptr), S_OK);
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::symlink_status(player_ + "/" + talmo::toUtf8(name))));
        EXPECT_EQ(run("cat " + shellQuote(outside + "/keep.mp3") + " " +
                      shellQuote(outside + "/inner/keep.mp3")),
                  "keepkeep");
    }
}

// ---- The new files of killed sends: proved by their marks, wherever the volume comes back ----

// The whole of a file, as bytes.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A put whose open of the list of songs awaiting their records fails (the player's EIO, at each
// of its first opens in turn; the list sound, made by an earlier put) never takes the list for
// damaged: it stays where it is, with its bytes, and a put that fails says the player answered
// an error. The next put sends the song and its listing records it.
TEST_F(MediaBridgeObjects, AnOpenOfTheListOfSongsAwaitingRecordsThatFailsKeepsTheList) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    source("a.mp3", "A", "Band");
    std::string out =
        mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3"), &status);
    ASSERT_EQ(status, 0) << out;
    const std::string list = player_ + "/System/DB.added";
    ASSERT_TRUE(std::filesystem::exists(list));
    std::size_t songs = 1;
    for (int open = 1; open <= 4; ++open) {
        SCOPED_TRACE("EIO on open " + std::to_string(open));
        const std::string song = "s" + std::to_string(open) + ".mp3";
        source(song, song, "Band");
        const std::string before = contentOf(list);
        const std::string put = "put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + song);
        out = mediatoolFaulted(
            "-e trace=openat -e inject=openat:error=EIO:when=" + std::to_string(open), list, put,
            &status);
        EXPECT_EQ(out.find("kept as"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(list + ".damaged")) << out;
        ASSERT_TRUE(std::filesystem::exists(list)) << out;
        if (status != 0) {
            EXPECT_TRUE(out.find("input/output error") != std::string::npos ||
                        out.find("could not be read") != std::string::npos)
                << out;
            EXPECT_TRUE(contentOf(list) == before) << "the list was changed";
            out = mediatool(put, &status);
        }
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(song + "\t0x00000000\t" + song + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("listed " + std::to_string(++songs) + "\n"), std::string::npos) << out;
    }
}

// Rewrites the list's lines that carry an identity through `change`, as a re-plug or the user's
// doing leaves them; `change` sees the third version's six fields (path, mark, size, device,
// inode, birth) of a line of either version.
void editIdentities(const std::string& player,
                    const std::function<void(std::vector<std::string>&)>& change) {
    const std::vector<std::string> lines = notesList(player);
    std::ofstream out(player + "/System/DB.sends", std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) {
        std::vector<std::string> f = tabFields(line);
        if (f.size() == 7 && tellsWhere(f)) {
            const std::string where = f[1];
            f.erase(f.begin() + 1);
            change(f);
            f.insert(f.begin() + 1, where);
        } else if (f.size() == 6) {
            change(f);
        }
        std::string joined = f[0];
        for (std::size_t i = 1; i < f.size(); ++i)
            joined += "\t" + f[i];
        out << joined << "\n";
    }
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class KilledSends : public MediaBridgeObjects {
  protected:
    // mediatool rm of a song just put, traced for the calls `calls` (strace's -e trace), once to
    // count them (the first process's alone, or every process's), then for a new song with EIO
    // injected into each of them in turn: every removal fails and says so as the player's
    // input/output error, never 0x00000000; `judge` gets each output and song.
    void eachRemovalFailingAt(
        const std::string& calls, bool firstProcessOnly,
        const std::function<void(const std::string& out, const std::string& song)>& judge) {
        if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
        int status = -1;
        EXPECT_TRUE(listRoot().empty());
        const std::string tool =
            shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool");
        const std::string traced =
            "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -y -e trace=" + calls;
        const std::string log = dir_ + "/calls.log";
        source("r0.mp3", "R0", "Band");
        put("r0.mp3", false, &status);
        ASSERT_EQ(status, 0);
        std::string out = run(
            traced + " -o " + shellQuote(log) + " " + tool + " rm 'TALMO Q5 Player' r0.mp3 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        // The command's own calls (its first process's, the first line's), each as strace counts
        // it for an injection: the nth call of its own name. The registry's store folds its log
        // on this computer's own disk (its restart and its fold as the command ends): those
        // forces are the settings', not the removal's, and are passed over.
        std::vector<std::pair<std::string, int>> forced;
        {
            std::ifstream in(log);
            std::map<std::string, int> seen;
            std::string first;
            for (std::string l; std::getline(in, l);) {
                std::istringstream words(l);
                std::string pid, call;
                words >> pid >> call;
                if (first.empty()) first = pid;
                const std::size_t open = call.find('(');
                if ((firstProcessOnly && pid != first) || open == std::string::npos) continue;
                call.resize(open);
                // Across processes, the nth of each (as the calls were counted before).
                const int nth = ++seen[firstProcessOnly ? call : std::string()];
                if (!isSettingsForce(l)) forced.emplace_back(call, nth);
            }
        }
        ASSERT_FALSE(forced.empty());
        const int total = static_cast<int>(forced.size());
        for (int n = 1; n <= total; ++n) {
            const auto& [call, nth] = forced[static_cast<std::size_t>(n - 1)];
            SCOPED_TRACE("EIO on call " + std::to_string(n) + " of " + std::to_string(total) +
                         " (" + call + " " + std::to_string(nth) + ")");
            const std::string song = "r" + std::to_string(n) + ".mp3";
            source(song, "R", "Band");
            put(song, false, &status);
            ASSERT_EQ(status, 0);
            out = run(traced + " -o /dev/null -e inject=" + call +
                          ":error=EIO:when=" + std::to_string(nth) + " " + tool +
                          " rm 'TALMO Q5 Player' " + song + " 2>&1",
                      &status);
            EXPECT_EQ(status, 1) << out;
            EXPECT_EQ(out.find("0x00000000"), std::string::npos) << out;
            EXPECT_NE(out.find(": the removal failed: "), std::string::npos) << out;
            EXPECT_NE(out.find("input/output error"), std::string::npos) << out;
            judge(out, song);
            ls();
        }
    }
    // put stopped as a kill would stop it once its new file is made, marked and noted, before
    // any of the song is written: what a send cut short leaves. Checks the file is the mark its
    // note gives, at its head.
    void killAfterMade(const std::string& song, bool replace = true) {
        int status = -1;
        const std::string out = run("TALMO_SEND_HALT_AT=made " + mediatoolStops() + " put " +
                                        (replace ? "--replace " : "") + "'TALMO Q5 Player' " +
                                        shellQuote(dir_ + "/src/" + song) + " 2>&1",
                                    &status);
        ASSERT_EQ(status, 137) << out;
        const std::string aside = player_ + "/Music/" + song + ".new";
        const auto noted = markOf(player_, "Music\\\\" + song + ".new");
        ASSERT_TRUE(noted);
        EXPECT_EQ(noted->size, std::filesystem::file_size(dir_ + "/src/" + song));
        EXPECT_EQ(hexOf(contentOf(aside)), noted->mark);
    }
    std::string ls() {
        int status = -1;
        const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    std::string put(const std::string& song, bool replace, int* status) {
        return mediatool(std::string("put ") + (replace ? "--replace " : "") +
                             "'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + song),
                         status);
    }
    // put stopped at a point of its send, as a kill there would stop it.
    void killAt(const char* point, const std::string& song, bool replace) {
        int status = -1;
        const std::string out =
            run(std::string("TALMO_SEND_HALT_AT=") + point + " " + mediatoolStops() + " put " +
                    (replace ? "--replace " : "") + "'TALMO Q5 Player' " +
                    shellQuote(dir_ + "/src/" + song) + " 2>&1",
                &status);
        ASSERT_EQ(status, 137) << point << "\n" << out;
    }
    // A song sent whole: it lands under its own name, and put's listing counts `listed` songs.
    void sendWhole(const std::string& song, bool replace, std::size_t listed) {
        int status = -1;
        const std::string out = put(song, replace, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(song + "\t0x00000000\t" + song + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("listed " + std::to_string(listed) + "\n"), std::string::npos) << out;
        EXPECT_EQ(cmp(dir_ + "/src/" + song, player_ + "/Music/" + song), 0);
    }
    // The names in the music folder that begin with `prefix`.
    std::vector<std::string> namesFrom(const std::string& prefix) {
        std::vector<std::string> names;
        for (const std::string& name : namesIn(player_ + "/Music"))
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        return names;
    }
};

// A send makes two empty stand-ins beside its new file's name and removes them at once, so that
// the folder grows, if it must, before the file's entry and the song's name. Sends killed between
// that making and that removal (strace ending the process at the first removal): the next listing
// removes what they left, since each send noted its stand-ins before making them. A user's file
// under such a name that no note names stays: one beside no send, one that stood before the
// killed send (which neither notes nor makes it), and one the user wrote into after the kill.
TEST_F(KilledSends, StandInsLeftByASendKilledBeforeTheirRemovalGoAtTheNextListing) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    const std::string music = player_ + "/Music/";
    std::filesystem::create_directories(music);
    std::ofstream(music + "other.mp3.ne~").flush();
    std::ofstream(music + "b.mp3.ne#").flush();
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3"}) {
        SCOPED_TRACE(song);
        source(song, song, "Band");
        const std::string out = mediatoolFaulted(
            "-e trace=unlinkat -e inject=unlinkat:signal=KILL", std::string(song) + ".ne~",
            "put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + song), &status);
        ASSERT_EQ(status, 137) << out;
        EXPECT_TRUE(std::filesystem::exists(music + song + ".ne~")) << out;
    }
    std::ofstream(music + "c.mp3.ne~", std::ios::app) << "mine";
    ls();
    EXPECT_EQ(namesIn(player_ + "/Music"),
              (std::vector<std::string>{"b.mp3.ne#", "c.mp3.ne~", "other.mp3.ne~"}));
    EXPECT_EQ(contentOf(music + "c.mp3.ne~"), "mine");
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    sendWhole("a.mp3", false, 1);
    EXPECT_EQ(namesFrom("a.mp3"), std::vector<std::string>{"a.mp3"});
}

// A send's stand-ins removed, the volume flush that takes their removal to the disk (at the
// send's close) writes the list and the folder in any order: a cut inside it may keep the
// stand-ins the folder's growth forced. Their notes stand until the send's own note is settled,
// so the next listing removes them, as it removes the killed send's file; no empty file is left.
TEST_F(KilledSends, StandInsWhoseRemovalACutLostGoAtTheNextListing) {
    EXPECT_TRUE(listRoot().empty());
    source("d.mp3", "D", "Band");
    killAfterMade("d.mp3", false);
    const std::string music = player_ + "/Music/";
    // The folder as such a cut leaves it: the stand-ins there again, empty.
    for (const char* standIn : {"d.mp3.ne~", "d.mp3.ne#"})
        std::ofstream(music + standIn).flush();
    ls();
    EXPECT_EQ(namesIn(player_ + "/Music"), std::vector<std::string>{});
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
}

// A list of sends a listing cannot read (the player's EIO on its opens, on its first open alone
// or on its first read: the read of the player's files before any write) fails the listing, which
// says the player could not be read, never that its volume must be checked (a read that failed
// is no damage), and stays as it is: the next listing reads it and removes what the killed send
// left. A damaged list whose move aside fails is never told as kept: the listing fails, and the
// next one sets it aside.
TEST_F(KilledSends, AListOfSendsThatCannotBeReadOrSetAsideFailsTheListingAndStays) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    source("b.mp3", "B", "Band");
    const std::string list = player_ + "/System/DB.sends", aside = player_ + "/Music/b.mp3.new";
    const struct {
        const char* what;
        const char* inject;
        bool damaged;
    } cases[] = {
        {"EIO on its open", "-e trace=openat -e inject=openat:error=EIO", false},
        {"EIO on its first open", "-e trace=openat -e inject=openat:error=EIO:when=1", false},
        {"EIO on its first read", "-e trace=read -e inject=read:error=EIO:when=1", false},
        {"damaged, its move aside failing",
         "-e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:error=EIO", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.damaged)
            std::ofstream(list, std::ios::binary | std::ios::trunc) << "no list of sends\n";
        else
            killAfterMade("b.mp3");
        const std::string before = contentOf(list);
        std::string out = mediatoolFaulted(c.inject, list, "ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("the listing failed: "), std::string::npos) << out;
        EXPECT_EQ(out.find("kept as"), std::string::npos) << out;
        if (!c.damaged) {
            EXPECT_NE(out.find("the player could not be read"), std::string::npos) << out;
            EXPECT_EQ(out.find("must be checked"), std::string::npos) << out;
            // Nor its line of the file that failed: the volume's driver found no broken chain.
            EXPECT_EQ(out.find("chain of clusters"), std::string::npos) << out;
        }
        EXPECT_TRUE(contentOf(list) == before) << "the list was changed";
        EXPECT_FALSE(std::filesystem::exists(list + ".damaged"));
        EXPECT_EQ(std::filesystem::exists(aside), !c.damaged);
        // The next listing reads the list whole.
        out = mediatool("ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(std::filesystem::exists(aside));
        EXPECT_EQ(std::filesystem::exists(list + ".damaged"), c.damaged);
        EXPECT_EQ(out.find("kept as") != std::string::npos, c.damaged) << out;
        std::filesystem::remove(list + ".damaged");
    }
}

// A list of sends whose read at a listing fails once (the player's EIO on one of its opens: the
// notes' read, their rewrite once a killed send's file is gone) fails
// the listing, which says so: never success. The next listing
// settles the killed send's file.
TEST_F(KilledSends, AListOfSendsWhoseOpenFailsOnceAtAListingFailsIt) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    EXPECT_TRUE(listRoot().empty());
    source("b.mp3", "B", "Band");
    const std::string list = player_ + "/System/DB.sends", aside = player_ + "/Music/b.mp3.new";
    for (const int open : {2, 3}) {
        SCOPED_TRACE("EIO on open " + std::to_string(open));
        killAfterMade("b.mp3");
        const std::string out = mediatoolFaulted(
            "-e trace=openat -e inject=openat:error=EIO:when=" + std::to_string(open), list,
            "ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("the listing failed: "), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(list + ".damaged"));
        ls();
        EXPECT_FALSE(std::filesystem::exists(aside));
    }
}

// A note of the list of sends written over in its middle by a later line (its mark unreadable),
// or a list's header where a note should be: the listing never drops it without a word. It tells
// the line and what to do with the file it named.
TEST_F(KilledSends, ANoteWrittenOverIsToldByTheListing) {
    EXPECT_TRUE(listRoot().empty());
    source("b.mp3", "B", "Band");
    const std::string list = player_ + "/System/DB.sends";
    const struct {
        const char* what;
        std::string over;  // written over the note's mark
    } cases[] = {{"a later line", "Music\\t.mp3.new\thead\t"}, {"a header", "talmo sends 6\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        killAfterMade("b.mp3");
        std::string bytes = contentOf(list);
        const std::size_t note = bytes.find("b.mp3.new\thead\t");
        ASSERT_NE(note, std::string::npos) << bytes;
        bytes.replace(note + 20, c.over.size(), c.over);
        std::ofstream(list, std::ios::binary | std::ios::trunc) << bytes;
        const std::string out = ls();
        EXPECT_NE(out.find("holds a note that is not whole"), std::string::npos) << out;
        std::filesystem::remove(player_ + "/Music/b.mp3.new");
    }
}

// A removal whose commit's flush of the volume fails (EIO, as the player goes) fails and says
// so: never 0x00000000. Each of the removal's volume flushes in turn.
TEST_F(KilledSends, ARemovalWhoseVolumeFlushFailsFailsAndSaysSo) {
    eachRemovalFailingAt("syncfs", false, [](const std::string& out, auto&) {
        // Told as the failed write it is, never as a file not found.
        EXPECT_EQ(out.find("0x80070002"), std::string::npos) << out;
    });
}

// A removal one of whose forced writes of a file fails (EIO, as the player goes: the note of the
// song, the commit's own files, the file's removal) fails and says what it is: a write the player
// failed, with what stays on the player and what to do, never a database that could not be read
// or saved, to be plugged in again. Each of the removal's forced writes of a file in turn.
TEST_F(KilledSends, ARemovalWhoseForcedWriteFailsIsToldAsTheFailedWriteWithWhatStays) {
    // The command's own forced writes (those of its first process): the keeper it hands the
    // files it removes or replaces forces their folders in a process of its own.
    eachRemovalFailingAt(
        "fsync,fdatasync", true, [&](const std::string& out, const std::string& song) {
            EXPECT_EQ(out.find("plug it in again"), std::string::npos) << out;
            // What stays is said: the song's file, or (gone) that its removal may not be on the
            // disk.
            const bool gone = !std::filesystem::exists(player_ + "/Music/" + song);
            EXPECT_NE(out.find(gone ? "were removed from the player" : "stays on the player"),
                      std::string::npos)
                << out;
        });
}

// A send killed on a player that is then unplugged and plugged back: the volume answers under
// another device number, the note and the file are as they were. The next listing removes the
// file; put --replace of the song then lands under its own name, and so does a plain put.
TEST_F(KilledSends, AKilledSendsNewFileGoesAfterARePlugAndItsSongTakesItsOwnName) {
    EXPECT_TRUE(listRoot().empty());
    source("b.mp3", "B", "Band");
    source("c.mp3", "C", "Band");
    killAfterMade("b.mp3");
    killAfterMade("c.mp3", false);
    editIdentities(player_, [](std::vector<std::string>& f) {
        f[3] = hex16(std::stoull(f[3], nullptr, 16) + 0x100001);  // another device
    });
    ls();
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/b.mp3.new"));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Music/c.mp3.new"));
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    int status = -1;
    std::string out = put("b.mp3", true, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("b.mp3\t0x00000000\tb.mp3\n"), std::string::npos) << out;
    out = put("c.mp3", false, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("c.mp3\t0x00000000\tc.mp3\n"), std::string::npos) << out;
    EXPECT_EQ(namesIn(player_ + "/Music"), (std::vector<std::string>{"b.mp3", "c.mp3"}));
    EXPECT_EQ(cmp(dir_ + "/src/b.mp3", player_ + "/Music/b.mp3"), 0);
    EXPECT_EQ(cmp(dir_ + "/src/c.mp3", player_ + "/Music/c.mp3"), 0);
}

// Files under the names sends write their new files under, which no send can prove its own
// (the user's, or named by a note whose mark they do not end in): a send lands under the song's
// own name all the same, through another new file, and leaves them as they were.
TEST_F(KilledSends, AUsersFileUnderTheNewFilesNameChangesNeitherWhereNorWhetherASongLands) {
    EXPECT_TRUE(listRoot().empty());
    struct Case {
        const char* name;
        bool replace;
        std::vector<std::string> users;  // suffixes after "<song>"
        bool noted;                      // a note of the first one, with a mark it lacks
    } cases[] = {
        {"plain put", false, {".new"}, false},
        {"put --replace", true, {".new"}, false},
        {"two taken", true, {".new", ".new1"}, false},
        {"noted, not proved", false, {".new"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string song = "u" + std::to_string(++n) + ".mp3";
        source(song, song, "Band");
        const std::string mine = std::string(4096, 'u') + song;
        for (const std::string& suffix : c.users)
            std::ofstream(player_ + "/Music/" + song + suffix, std::ios::binary) << mine;
        if (c.noted) {
            std::filesystem::create_directories(player_ + "/System");
            std::ofstream(player_ + "/System/DB.sends", std::ios::binary)
                << "talmo sends 3\nMusic\\\\" << song << ".new\t" << std::string(32, '7') << "\t"
                << hex16(mine.size() - 16) << "\n";
        }
        int status = -1;
        const std::string out = put(song, c.replace, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(song + "\t0x00000000\t" + song + "\n"), std::string::npos) << out;
        EXPECT_EQ(cmp(dir_ + "/src/" + song, player_ + "/Music/" + song), 0);
        std::vector<std::string> expected{song};
        for (const std::string& suffix : c.users) {
            EXPECT_EQ(contentOf(player_ + "/Music/" + song + suffix), mine) << suffix;
            expected.push_back(song + suffix);
        }
        std::vector<std::string> names;
        for (const std::string& name : namesIn(player_ + "/Music"))
            if (name.rfind(song, 0) == 0) names.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    }
}

// The user's data copied onto a killed send's file (cp writes into the file, which keeps its
// number and birth): the file is the user's now, whatever its length, and stays.
TEST_F(KilledSends, AUsersFileCopiedOntoAKilledSendsFileStays) {
    EXPECT_TRUE(listRoot().empty());
    struct Case {
        const char* name;
        std::function<std::string(std::size_t leftLength)> mine;
    } cases[] = {
        {"shorter", [](std::size_t) { return std::string("the user's own notes\n"); }},
        {"as long as the send's file", [](std::size_t length) { return std::string(length, 'm'); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string song = "cp" + std::to_string(++n) + ".mp3";
        source(song, song, "Band");
        killAfterMade(song);
        const std::string aside = player_ + "/Music/" + song + ".new";
        const std::string mine = c.mine(std::filesystem::file_size(aside));
        std::ofstream(dir_ + "/mine.txt", std::ios::binary) << mine;
        int status = -1;
        run("cp " + shellQuote(dir_ + "/mine.txt") + " " + shellQuote(aside), &status);
        ASSERT_EQ(status, 0);
        ls();
        EXPECT_EQ(contentOf(aside), mine);
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    }
}

// A user's copy of a killed send's file (copied away, the file removed, copied back): the same
// bytes, mark and all, in a file born later that took the freed file number. Its birth tells it
// from the send's, and it stays.
TEST_F(KilledSends, AFileBornAfterTheSendsUnderItsFreedNumberStays) {
    EXPECT_TRUE(listRoot().empty());
    source("again.mp3", "Again", "Band");
    killAfterMade("again.mp3");
    const std::string aside = player_ + "/Music/again.mp3.new";
    if (statIdentity(aside).substr(statIdentity(aside).rfind(' ') + 1) == "0")
        GTEST_SKIP() << "the test folder's file system keeps no birth times";
    int status = -1;
    run("cp " + shellQuote(aside) + " " + shellQuote(dir_ + "/kept") + " && rm " +
            shellQuote(aside) + " && cp " + shellQuote(dir_ + "/kept") + " " + shellQuote(aside),
        &status);
    ASSERT_EQ(status, 0);
    // The number is the freed one (as the file system may give it), the birth is the copy's.
    talmo::fs::FileIdentity copy;
    ASSERT_TRUE(talmo::fs::fileIdentity(u"E:\\Music\\again.mp3.new", copy));
    std::string sendsBirth;
    editIdentities(player_, [&](std::vector<std::string>& f) {
        f[4] = hex16(copy.inode);
        sendsBirth = f[5];
    });
    ASSERT_NE(sendsBirth, hex16(copy.bornNanos));
    ls();
    EXPECT_EQ(contentOf(aside), contentOf(dir_ + "/kept"));
}

// A file renamed over a killed send's file between the listing's proof and its removal: it is
// not the one removed. The proved file is moved aside under a private name and proved there
// again; what came under the name is put back.
TEST_F(KilledSends, AFileRenamedOverTheProvedNameBeforeItsRemovalStays) {
    EXPECT_TRUE(listRoot().empty());
    source("race.mp3", "Race", "Band");
    killAfterMade("race.mp3");
    const std::string aside = player_ + "/Music/race.mp3.new";
    HMODULE module = LoadLibraryW(u"QsMediaBridge");
    ASSERT_NE(module, nullptr);
    using Set = void (*)(void (*)(const char*));
    const auto set = reinterpret_cast<Set>(GetProcAddress(module, "QsMediaBridgeSetSendStop"));
    ASSERT_NE(set, nullptr);
    static std::string s_aside, s_mine;
    s_aside = aside;
    s_mine = dir_ + "/mine.mp3";
    std::ofstream(s_mine, std::ios::binary) << "the user's own, renamed over";
    set([](const char* point) {
        if (std::string(point) == "proved") std::rename(s_mine.c_str(), s_aside.c_str());
    });
    listRoot();
    set(nullptr);
    FreeLibrary(module);
    EXPECT_FALSE(std::filesystem::exists(s_mine));  // it was renamed over, at the point
    EXPECT_EQ(contentOf(aside), "the user's own, renamed over");
    EXPECT_EQ(namesIn(player_ + "/Music"), std::vector<std::string>{"race.mp3.new"});
}

// The stop points of sends are the test build's alone: mediatool as users run it goes on past
// every one, whatever its environment says.
TEST_F(KilledSends, TheProgramUsersRunNeverEndsAtAStopPoint) {
    for (const char* point : {"noted", "made", "renamed"}) {
        SCOPED_TRACE(point);
        const std::string song = std::string(point) + ".mp3";
        source(song, point, "Band");
        int status = -1;
        const std::string out =
            run(std::string("TALMO_SEND_HALT_AT=") + point + " " +
                    shellQuote(std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool") +
                    " put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/" + song) + " 2>&1",
                &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(cmp(dir_ + "/src/" + song, player_ + "/Music/" + song), 0);
    }
}

// A send killed before its mark (its file made, empty), in its forced write (the whole song
// written, with its mark) or between the mark's cut and the rename (the song's first bytes in the
// mark's place, forced): the next listing removes what it left, an older copy of the song stays
// whole under its name, and the song sent again lands under its own name and is listed.
TEST_F(KilledSends, ASendKilledBeforeItsMarkOrInItsForcedWriteLeavesNothingOnceListed) {
    EXPECT_TRUE(listRoot().empty());
    struct Case {
        const char* point;
        bool replace;
        bool sentBefore;  // an older copy of the song stands under its name
    } cases[] = {
        {"created", false, false},  {"forcing", false, false}, {"forcing", true, true},
        {"unmarked", false, false}, {"unmarked", true, true},
    };
    std::size_t songs = 0;
    for (const Case& c : cases) {
        const std::string song = "f" + std::to_string(songs + 1) + ".mp3";
        SCOPED_TRACE(song + " " + c.point);
        source(song, song, "Band");
        std::ofstream(dir_ + "/src/" + song, std::ios::app) << std::string(1u << 20, 'z');
        if (c.sentBefore) sendWhole(song, false, ++songs);
        killAt(c.point, song, c.replace);
        const std::string aside = player_ + "/Music/" + song + ".new";
        ASSERT_TRUE(std::filesystem::exists(aside));
        EXPECT_EQ(std::filesystem::file_size(aside) == 0, std::string(c.point) == "created");
        ls();
        EXPECT_EQ(namesFrom(song),
                  c.sentBefore ? std::vector<std::string>{song} : std::vector<std::string>{});
        if (c.sentBefore) {
            EXPECT_EQ(cmp(dir_ + "/src/" + song, player_ + "/Music/" + song), 0);
        }
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
        if (!c.sentBefore) ++songs;
        sendWhole(song, c.replace, songs);
        EXPECT_EQ(namesFrom(song), std::vector<std::string>{song});
    }
}

// This process keeps what it read and wrote of the lists beside the database (the notes of sends,
// the songs awaiting records) from one step to the next; what another process wrote meanwhile is
// seen all the same: its killed send's file goes, and its song that took its name is recorded.
TEST_F(KilledSends, WhatAnotherProcessNotedMeanwhileIsSeenByThisOnesListing) {
    {
        auto root = rootStorage();
        ASSERT_TRUE(root);
        ASSERT_EQ(insert(root.get(), source("a.mp3", "A", "Band"), u"a.mp3"), S_OK);
    }
    EXPECT_EQ(listRoot().size(), 1u);
    source("b.mp3", "B", "Band");
    source("c.mp3", "C", "Band");
    // Each a put of its own, killed: one once its new file is made, the other once its song took
    // its name, before its record.
    killAfterMade("b.mp3", false);
    killAt("renamed", "c.mp3", false);
    EXPECT_EQ(namesIn(player_ + "/Music"),
              (std::vector<std::string>{"a.mp3", "b.mp3.new", "c.mp3"}));
    EXPECT_EQ(listRoot().size(), 2u);
    EXPECT_EQ(namesIn(player_ + "/Music"), (std::vector<std::string>{"a.mp3", "c.mp3"}));
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    EXPECT_EQ(peerLive(),
              (std::vector<std::string>{"Music\\|a.mp3|A|Band", "Music\\|c.mp3|C|Band"}));
}

// Ten sends of one song killed in their forced writes, one after the other with no listing
// between: each removes the file the one before left and writes under the same name; the
// listing after them leaves nothing, and the song then lands and is listed.
TEST_F(KilledSends, TenSendsOfOneSongKilledInTheirForcedWritesLeaveNothing) {
    EXPECT_TRUE(listRoot().empty());
    source("ten.mp3", "Ten", "Band");
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        killAt("forcing", "ten.mp3", k % 2 != 0);
        EXPECT_EQ(namesIn(player_ + "/Music"), std::vector<std::string>{"ten.mp3.new"});
    }
    ls();
    EXPECT_EQ(namesIn(player_ + "/Music"), std::vector<std::string>{});
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    sendWhole("ten.mp3", false, 1);
    EXPECT_EQ(namesIn(player_ + "/Music"), std::vector<std::string>{"ten.mp3"});
}

// A user's empty or zero-filled file put under the noted name of a send killed before its file
// was made: the note knows no file by its identity, so nothing proves the file the send's, and
// it stays (as does its length).
TEST_F(KilledSends, AUsersEmptyOrZeroFileUnderTheNameOfASendKilledBeforeItsFileStays) {
    EXPECT_TRUE(listRoot().empty());
    const std::pair<const char*, std::size_t> cases[] = {{"empty", 0}, {"zeros", 4096}};
    for (const auto& [name, length] : cases) {
        SCOPED_TRACE(name);
        const std::string song = std::string(name) + ".mp3";
        source(song, song, "Band");
        // Longer than the user's file: the size the send declared bounds nothing here.
        std::ofstream(dir_ + "/src/" + song, std::ios::app) << std::string(8192, 'z');
        killAt("noted", song, false);
        const std::string aside = player_ + "/Music/" + song + ".new";
        ASSERT_FALSE(std::filesystem::exists(aside));
        std::ofstream(aside, std::ios::binary) << std::string(length, '\0');
        ls();
        ASSERT_TRUE(std::filesystem::exists(aside));
        EXPECT_EQ(contentOf(aside), std::string(length, '\0'));
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
        std::filesystem::remove(aside);
    }
}

// A send killed once its new file took the song's name, then the power cut before that name
// was forced to the disk: on FAT the song's new entry may reach the disk before the moved file's
// own, and the name then stands on an empty file, the song's data lost. That file is the send's
// (the identity and creation time it noted): the next listing removes it, leaves no note, and the
// song sent again lands and is listed. An empty file of the user's put under the name in its
// place (born later) stays, and so does the empty song a send of an empty file puts in place.
TEST_F(KilledSends, AnEmptyFileASendLeftUnderTheSongsNameGoesAtTheListingAndNoUsersFile) {
    EXPECT_TRUE(listRoot().empty());
    struct Case {
        const char* name;
        bool replace;
        bool users;  // the user's empty file in the send's place
        bool empty;  // the song itself is empty
    } cases[] = {
        {"the send's file, emptied", false, false, false},
        {"a replacing send's file, emptied", true, false, false},
        {"the user's empty file", false, true, false},
        {"an empty song", false, false, true},
    };
    std::size_t songs = 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string song = "e" + std::to_string(++n) + ".mp3";
        const std::string placed = player_ + "/Music/" + song;
        if (c.empty) {
            std::ofstream(dir_ + "/src/" + song, std::ios::binary);
        } else {
            source(song, song, "Band");
        }
        if (c.replace) sendWhole(song, false, ++songs);
        killAt("renamed", song, c.replace);
        ASSERT_TRUE(std::filesystem::exists(placed));
        ASSERT_FALSE(std::filesystem::exists(placed + ".new"));
        if (c.users) {
            std::filesystem::remove(placed);
            // Born a tick of the file system's coarse clock later, maybe under the freed number.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ofstream(placed, std::ios::binary);
        } else {
            std::filesystem::resize_file(placed, 0);
        }
        const std::string listing = ls();
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
        if (c.users || c.empty) {
            EXPECT_TRUE(std::filesystem::exists(placed));
            EXPECT_EQ(contentOf(placed), "");
            std::filesystem::remove(placed);
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(placed));
        EXPECT_EQ(listing.find(song + "\t"), std::string::npos) << listing;
        if (!c.replace) ++songs;
        sendWhole(song, c.replace, songs);
    }
}

// Bytes appended to a killed send's file (the whole song after its mark, or the mark alone)
// that take it past the size the send declared: the file is not the send's alone, and it stays
// whole.
TEST_F(KilledSends, DataAppendedToAKilledSendsFileStays) {
    EXPECT_TRUE(listRoot().empty());
    for (const char* point : {"made", "forcing"}) {
        SCOPED_TRACE(point);
        const std::string song = std::string("app-") + point + ".mp3";
        source(song, song, "Band");
        killAt(point, song, false);
        const std::string aside = player_ + "/Music/" + song + ".new";
        ASSERT_TRUE(std::filesystem::exists(aside));
        const std::size_t declared = std::filesystem::file_size(dir_ + "/src/" + song);
        const std::size_t length = std::filesystem::file_size(aside);
        std::ofstream(aside, std::ios::app | std::ios::binary)
            << std::string(declared + 1 - std::min(declared, length), 'u');
        const std::string before = contentOf(aside);
        ls();
        EXPECT_EQ(contentOf(aside), before);
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    }
}

// A file of the user's under a song's new-file name, empty or not: it stays, and the song sent
// beside it is listed all the same (only a living send of the name holds its record back).
TEST_F(KilledSends, ASongLandedBesideTheUsersNewFileIsListedAndTheFileStays) {
    EXPECT_TRUE(listRoot().empty());
    struct Case {
        const char* name;
        std::string users;
        bool replace;
    } cases[] = {
        {"the user's notes", "the user's own notes", false},
        {"an empty file", "", false},
        {"put --replace", std::string(5000, 'u'), true},
    };
    std::size_t songs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string song = "s" + std::to_string(songs + 1) + ".mp3";
        source(song, song, "Band");
        std::ofstream(player_ + "/Music/" + song + ".new", std::ios::binary) << c.users;
        sendWhole(song, c.replace, ++songs);
        EXPECT_EQ(contentOf(player_ + "/Music/" + song + ".new"), c.users);
        EXPECT_EQ(namesFrom(song), (std::vector<std::string>{song, song + ".new"}));
        const std::string listing = ls();
        EXPECT_NE(listing.find(song + "\t"), std::string::npos) << listing;
    }
}

// A listing killed once it moved a killed send's file aside: the next listing finds the file by
// its note and removes it. When the user's file was renamed over the noted name just before the
// move, it is that file which was moved aside: the next listing puts it back under its name.
TEST_F(KilledSends, AListingKilledAfterItsMoveAsideIsEndedByTheNext) {
    EXPECT_TRUE(listRoot().empty());
    struct Case {
        const char* name;
        bool usersRenamedOver;
    } cases[] = {{"the send's file", false}, {"the user's file renamed over it", true}};
    std::size_t songs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string song = "m" + std::to_string(songs + 1) + ".mp3";
        source(song, song, "Band");
        killAt("forcing", song, false);
        const std::string aside = player_ + "/Music/" + song + ".new";
        ASSERT_TRUE(std::filesystem::exists(aside));
        const std::string mine = dir_ + "/mine.mp3", minesBytes = "the user's own, renamed over";
        std::ofstream(mine, std::ios::binary) << minesBytes;
        std::string env = "TALMO_SEND_HALT_AT=moved ";
        if (c.usersRenamedOver)
            env += "TALMO_SEND_RENAME_AT=proved TALMO_SEND_RENAME_FROM=" + shellQuote(mine) +
                   " TALMO_SEND_RENAME_TO=" + shellQuote(aside) + " ";
        int status = -1;
        const std::string out = run(env + mediatoolStops() + " ls 'TALMO Q5 Player' 2>&1", &status);
        ASSERT_EQ(status, 137) << out;
        EXPECT_FALSE(std::filesystem::exists(aside));
        const std::vector<std::string> moved = namesFrom("~talmo-");
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].substr(moved[0].size() - 5), ".gone");
        ls();
        EXPECT_EQ(namesFrom("~talmo-"), std::vector<std::string>{});
        if (c.usersRenamedOver)
            EXPECT_EQ(contentOf(aside), minesBytes);
        else
            EXPECT_FALSE(std::filesystem::exists(aside));
        EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
        sendWhole(song, false, ++songs);
        std::filesystem::remove(aside);
    }
}

// ---- The same on a FAT image through FUSE, unplugged and plugged back after the kill ----

class KilledSendsOnFat : public KilledSends {
  protected:
    void SetUp() override {
        KilledSends::SetUp();
        fat_ = std::make_unique<talmo::testkit::FatImage>(dir_ + "/fat");
        if (!fat_->mounted()) GTEST_SKIP() << fat_->why();
        player_ = dir_ + "/fat";
        std::filesystem::create_directories(player_ + "/Music");
        mapDrives();
    }
    void TearDown() override {
        fat_.reset();
        KilledSends::TearDown();
    }
    // The player unplugged and plugged back: every file's number is made anew.
    void replug() { ASSERT_TRUE(fat_->remount()) << fat_->why(); }
    std::unique_ptr<talmo::testkit::FatImage> fat_;
};

// Sends killed once their files are made: after the re-plug the first listing removes them, and
// nothing of the user's (a file under a send's name, data copied onto a killed send's file);
// the songs then land under their own names.
TEST_F(KilledSendsOnFat, AKilledSendsNewFileGoesAtTheFirstListingAfterARePlugAndNoUsersFile) {
    source("a.mp3", "A", "Band");
    source("p.mp3", "P", "Band");
    source("u.mp3", "U", "Band");
    source("cp.mp3", "Cp", "Band");
    ls();  // the player's database is made
    const std::string music = player_ + "/Music/";
    std::ofstream(music + "u.mp3.new", std::ios::binary) << "the user's own";
    killAfterMade("a.mp3");
    killAfterMade("p.mp3", false);
    killAfterMade("cp.mp3");
    std::ofstream(dir_ + "/mine.txt") << "copied over";
    int status = -1;
    run("cp " + shellQuote(dir_ + "/mine.txt") + " " + shellQuote(music + "cp.mp3.new"), &status);
    ASSERT_EQ(status, 0);
    // As cp left it (fusefat may keep the old length, the old bytes past the copy zeroed).
    const std::string copied = contentOf(music + "cp.mp3.new");
    ASSERT_EQ(copied.rfind("copied over", 0), 0u);
    replug();
    ls();
    EXPECT_FALSE(std::filesystem::exists(music + "a.mp3.new"));
    EXPECT_FALSE(std::filesystem::exists(music + "p.mp3.new"));
    EXPECT_EQ(contentOf(music + "cp.mp3.new"), copied);
    EXPECT_EQ(contentOf(music + "u.mp3.new"), "the user's own");
    EXPECT_EQ(notesList(player_), std::vector<std::string>{"talmo sends 6"});
    for (const auto& [song, replace] : std::vector<std::pair<std::string, bool>>{
             {"a.mp3", true}, {"p.mp3", false}, {"u.mp3", false}, {"cp.mp3", true}}) {
        SCOPED_TRACE(song);
        const std::string out = put(song, replace, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(song + "\t0x00000000\t" + song + "\n"), std::string::npos) << out;
        EXPECT_EQ(cmp(dir_ + "/src/" + song, music + song), 0);
    }
    EXPECT_EQ(
        namesIn(player_ + "/Music"),
        (std::vector<std::string>{"a.mp3", "cp.mp3", "cp.mp3.new", "p.mp3", "u.mp3", "u.mp3.new"}));
}

// A volume that takes no rename flags and moves no folder whole (FUSE's FAT): a listing, a put of
// two songs and a second listing succeed, the database is made and lists the songs, and no
// command sets a folder aside or leaves a new one behind.
TEST_F(KilledSendsOnFat, ListingsAndPutsSucceedAndLeaveNoFolderBehind) {
    source("one.mp3", "One", "Band");
    source("two.mp3", "Two", "Band");
    ls();
    auto systemFolder = [&] { return namesIn(player_ + "/System"); };
    int status = -1;
    const std::string out = mediatool("put 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/one.mp3") +
                                          " " + shellQuote(dir_ + "/src/two.mp3"),
                                      &status);
    EXPECT_EQ(status, 0) << out;
    const std::vector<std::string> made = systemFolder();
    for (int round = 0; round < 2; ++round) {
        const std::string listing = ls();
        EXPECT_NE(listing.find("one.mp3\t"), std::string::npos) << listing;
        EXPECT_NE(listing.find("two.mp3\t"), std::string::npos) << listing;
    }
    EXPECT_TRUE(std::filesystem::exists(player_ + "/System/DB/DB.hdr"));
    EXPECT_EQ(systemFolder(), made);
    for (const std::string& name : systemFolder())
        EXPECT_EQ(name.find("damaged"), std::string::npos) << name;
}

// A set built aside (the database folder's "<folder>.new") that a kill left in the middle of its
// commit: its new index files, several of one content (a few records in one order), were never
// renamed over each other, so they are no second name of one chain, and the next listing removes
// the set. A new file of the same bytes as the file it replaces may be one (this volume tells no
// file's birth): that set stays, and the player's volume must be checked.
TEST_F(KilledSendsOnFat, ASetLeftAsideWithNewIndexFilesOfOneContentIsRemovedByTheNextListing) {
    ls();
    const std::string fresh = player_ + "/System/DB.new";
    const std::string same(24, '\x01');
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        bool mustBeChecked;
    } cases[] = {
        {"two new index files of one content",
         {{"DB.hdr", std::string(512, 'h')},
          {"DB_FNAM.idx", ""},
          {"DB_FNAM.idx.new", same},
          {"DB_TIT2.idx.new", same},
          {"DB_TPE1.idx.new", same}},
         false},
        {"a new index file of its live file's bytes",
         {{"DB.hdr", std::string(512, 'h')}, {"DB_FNAM.idx", same}, {"DB_FNAM.idx.new", same}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(fresh);
        for (const auto& [name, bytes] : c.files)
            std::ofstream(fresh + "/" + name, std::ios::binary) << bytes;
        replug();
        int status = -1;
        const std::string out = mediatool("ls 'TALMO Q5 Player'", &status);
        EXPECT_EQ(status, c.mustBeChecked ? 1 : 0) << out;
        EXPECT_EQ(out.find("volume must be checked") != std::string::npos, c.mustBeChecked) << out;
        EXPECT_EQ(std::filesystem::exists(fresh), c.mustBeChecked) << out;
        std::filesystem::remove_all(fresh);
    }
}

// A new file of the live set beside the file it replaces, of its bytes: on FAT it may be that
// file's old entry, which a cut inside the rename left on the new chain (this volume tells no
// file's birth). A put, a removal or a listing as the connection's first command is refused with
// the volume-check message before anything of the player is written: the new file keeps its
// name and bytes (it is neither removed nor moved aside), no song is sent or removed. Once the
// repair has cut one of the two to nothing, the next command works: the new file cut to nothing
// goes; the header's new file beside the header cut to nothing takes its place, records kept.
TEST_F(KilledSendsOnFat, ANewFileOfTheSetThatMayShareItsLiveFilesChainIsMetBeforeAnyWrite) {
    source("a.mp3", "A", "Band");
    source("b.mp3", "B", "Band");
    int status = -1;
    std::string out = put("a.mp3", false, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string db = player_ + "/System/DB/";
    std::string index;
    for (const std::string& name : namesIn(db))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0) index = name;
    ASSERT_FALSE(index.empty());
    // Each file of the set's folder: its name, length and a digest of its bytes.
    const auto snapshot = [&] {
        std::vector<std::string> files;
        for (const std::string& name : namesIn(db)) {
            const std::string bytes = contentOf(db + name);
            files.push_back(name + " " + std::to_string(bytes.size()) + " " +
                            std::to_string(std::hash<std::string>{}(bytes)));
        }
        return files;
    };
    std::ofstream(db + index + ".new", std::ios::binary) << contentOf(db + index);
    replug();
    const auto before = snapshot();
    const auto music = namesIn(player_ + "/Music");
    for (const std::string& first :
         {std::string("put 'TALMO Q5 Player' ") + shellQuote(dir_ + "/src/b.mp3"),
          std::string("rm 'TALMO Q5 Player' a.mp3"), std::string("ls 'TALMO Q5 Player'")}) {
        SCOPED_TRACE(first);
        out = mediatool(first, &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("volume must be checked"), std::string::npos) << out;
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(namesIn(player_ + "/Music"), music);
        replug();
    }

    // The repair cut the new file to nothing.
    ASSERT_TRUE(std::filesystem::exists(db + index + ".new"));
    std::filesystem::resize_file(db + index + ".new", 0);
    replug();
    sendWhole("b.mp3", false, 2);
    EXPECT_FALSE(std::filesystem::exists(db + index + ".new"));
    // The repair cut the header to nothing, its bytes under the new file's name.
    const std::string header = contentOf(db + "DB.hdr");
    std::ofstream(db + "DB.hdr.new", std::ios::binary) << header;
    std::filesystem::resize_file(db + "DB.hdr", 0);
    replug();
    const std::string listed = ls();
    EXPECT_NE(listed.find("a.mp3\t"), std::string::npos) << listed;
    EXPECT_NE(listed.find("b.mp3\t"), std::string::npos) << listed;
    EXPECT_EQ(contentOf(db + "DB.hdr"), header);
    EXPECT_FALSE(std::filesystem::exists(db + "DB.hdr.new"));
}

// put --replace killed at random points of its copies, the player unplugged and plugged back
// after each kill: the first listing leaves no new file a send can prove its own, every song
// under its name is whole, and a last whole put lands every song under its own name.
TEST_F(KilledSendsOnFat, KillsDuringPutThenARePlugLeaveNoProvableNewFileAndWholeSongs) {
    std::vector<std::string> files;
    std::map<std::string, std::string> bytes;
    for (const char* n : {"k1.mp3", "k2.mp3"}) {
        source(n, n, "Artist");
        std::ofstream(dir_ + "/src/" + n, std::ios::app) << std::string(2u << 20, '\0');
        files.push_back(dir_ + "/src/" + n);
        bytes[n] = contentOf(files.back());
    }
    ls();
    const std::string tool = std::string(getenv("TALMO_BUILD_DIR")) + "/bin/mediatool";
    auto start = [&] {
        return startQuietly(tool, {"put", "--replace", "TALMO Q5 Player", files[0], files[1]});
    };
    int status = -1;
    const auto t0 = std::chrono::steady_clock::now();
    waitpid(start(), &status, 0);
    const long span =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The new files a send has marked (the mark noted for it, at its head), with their bytes
    // when `whole` (the polling reads the heads alone).
    auto markedFiles = [&](bool whole) {
        std::map<std::string, std::string> marked;
        for (const std::string& name : namesIn(player_ + "/Music")) {
            const auto noted = markOf(player_, "Music\\\\" + name);
            if (!noted) continue;
            std::string head(16, '\0');
            std::ifstream in(player_ + "/Music/" + name, std::ios::binary);
            if (!in.read(head.data(), 16) || hexOf(head) != noted->mark) continue;
            marked[name] = whole ? contentOf(player_ + "/Music/" + name) : head;
        }
        return marked;
    };
    std::mt19937 random(20261215);
    int killedWithAFile = 0;
    for (int runs = 0; runs < 6; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        const pid_t pid = start();
        // Half the kills fall anywhere in a run, half once a send has marked its new file (into
        // its copy): waited for, not guessed by the clock, the first of them at once.
        bool ended = false;
        if (runs % 2) {
            while (markedFiles(false).empty() && !(ended = waitpid(pid, &status, WNOHANG) == pid))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const long most = runs == 1 ? 0 : runs % 2 ? 20000 : span;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, most)(random)));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // What the kill left that its send had marked.
        std::map<std::string, std::string> marked = markedFiles(true);
        killedWithAFile += static_cast<int>(marked.size());
        replug();
        // The notes as the listing finds them (their padding left out), for a failure's message.
        std::string sends = contentOf(player_ + "/System/DB.sends");
        std::erase(sends, '\0');
        const std::string listed = ls();
        for (const std::string& name : namesIn(player_ + "/Music")) {
            const std::string left = contentOf(player_ + "/Music/" + name);
            if (name.rfind(".new") == std::string::npos)
                EXPECT_EQ(left, bytes[name]) << name;
            else
                EXPECT_FALSE(marked.count(name) && marked[name] == left)
                    << name << " stayed; the notes before the listing:\n"
                    << sends << "\nthe listing:\n"
                    << listed;
        }
    }
    EXPECT_GT(killedWithAFile, 0) << "no kill fell after a send had made its file";
    RecordProperty("killed with a new file", killedWithAFile);
    const std::string last = run(shellQuote(tool) + " put --replace 'TALMO Q5 Player' " +
                                     shellQuote(files[0]) + " " + shellQuote(files[1]) + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << last;
    for (const char* n : {"k1.mp3", "k2.mp3"}) {
        EXPECT_NE(last.find(std::string(n) + "\t0x00000000\t" + n + "\n"), std::string::npos)
            << last;
        EXPECT_EQ(contentOf(player_ + "/Music/" + n), bytes[n]) << n;
    }
}

// ---- On the kernel's own FAT driver, in a user-mode kernel, with power cuts ----

// Every text value of the registry below `key` that names `from` names `to` instead.
void renameInRegistry(HKEY key, const std::u16string& from, const std::u16string& to) {
    for (DWORD i = 0;; ++i) {
        char16_t name[512];
        DWORD nameChars = 512, type = 0, bytes = 0;
        if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS)
            break;
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        std::u16string value(bytes / 2 + 1, u'\0');
        DWORD got = static_cast<DWORD>(value.size() * 2);
        nameChars = 512;
        if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type,
                          reinterpret_cast<BYTE*>(value.data()), &got) != ERROR_SUCCESS)
            continue;
        value.resize(std::char_traits<char16_t>::length(value.c_str()));
        const std::size_t at = value.find(from);
        if (at == std::u16string::npos) continue;
        value.replace(at, from.size(), to);
        RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
    }
    for (DWORD i = 0;; ++i) {
        char16_t name[512];
        DWORD nameChars = 512;
        if (RegEnumKeyExW(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) continue;
        renameInRegistry(sub, from, to);
        RegCloseKey(sub);
    }
}

class SendsOnTheKernelsFat : public KilledSends {
  protected:
    void SetUp() override {
        KilledSends::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        fat_ = std::make_unique<talmo::testkit::UmlFat>(dir_ + "/fat");
        if (!fat_->usable()) GTEST_SKIP() << fat_->why();
        player_ = fat_->mountPoint();
        mapDrives();
        // The programs in the user-mode kernel load the modules built for it, beside them.
        const std::string build = getenv("TALMO_BUILD_DIR");
        const std::string uml = std::filesystem::path(talmo::testkit::umlProgram("mediatool"))
                                    .parent_path()
                                    .parent_path();
        if (uml != build) {
            const auto from = talmo::fs::toWindows(build + "/lib/");
            const auto to = talmo::fs::toWindows(uml + "/lib/");
            ASSERT_TRUE(from && to);
            for (HKEY top : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
                renameInRegistry(top, *from, *to);
        }
    }
    void TearDown() override {
        fat_.reset();
        KilledSends::TearDown();
    }
    // A step running a program of the build as the user-mode kernel runs it.
    static std::string tool(const std::string& name, const std::string& args,
                            const std::string& env = "") {
        return env + shellQuote(talmo::testkit::umlProgram(name)) + " " + args + " 2>&1";
    }
    std::string putStep(const std::string& song, bool replace = false,
                        const std::string& env = "") {
        return tool(env.empty() ? "mediatool" : "mediatool_stops",
                    std::string("put ") + (replace ? "--replace " : "") + "'TALMO Q5 Player' " +
                        shellQuote(dir_ + "/src/" + song),
                    env);
    }
    static std::string lsStep(const std::string& env = "") {
        return tool(env.empty() ? "mediatool" : "mediatool_stops", "ls 'TALMO Q5 Player'", env);
    }
    // A step running put of the files `paths` (full paths of this machine) in one process.
    static std::string putFiles(const std::vector<std::string>& paths, bool replace = false,
                                const std::string& env = "") {
        std::string args =
            std::string("put ") + (replace ? "--replace " : "") + "'TALMO Q5 Player'";
        for (const std::string& path : paths)
            args += " " + shellQuote(path);
        return tool(env.empty() ? "mediatool" : "mediatool_stops", args, env);
    }
    // A step starting a put of `paths` and printing "cut now" (the power cut's cue) once
    // `standing` songs whose names match `pattern` (grep) stand in `music`, then `pause` (seconds,
    // "" for none) later.
    static std::string putCutOnceStanding(const std::vector<std::string>& paths,
                                          const std::string& music, const std::string& pattern,
                                          int standing, const std::string& pause = "") {
        return "(" + putFiles(paths) + " >/dev/null &); n=0; while [ $(ls -1 " + music +
               " | grep -c '" + pattern + "') -lt " + std::to_string(standing) +
               " ]; do sleep 0.01; n=$((n+1)); [ $n -lt 6000 ] || exit 1; done; " +
               (pause.empty() ? "" : "sleep " + pause + "; ") + "echo cut now; sleep 60";
    }
    // Small songs in the source folder, each titled with its name, tagged in one go.
    void smallSources(const std::vector<std::string>& songs) {
        std::string paths;
        for (const std::string& song : songs) {
            std::filesystem::copy_file(talmo::tags::test::fixture("plain.mp3"),
                                       dir_ + "/src/" + song,
                                       std::filesystem::copy_options::overwrite_existing);
            paths += " " + shellQuote(dir_ + "/src/" + song);
        }
        int status = -1;
        const std::string out = run(
            "/usr/bin/python3 -c \"import os, sys; from mutagen.id3 import ID3, TPE1, TIT2, TALB, "
            "TRCK\nfor p in sys.argv[1:]:\n t = ID3(); t.add(TPE1(encoding=3, text='Band')); "
            "t.add(TIT2(encoding=3, text=os.path.basename(p))); "
            "t.add(TALB(encoding=3, text='Album')); t.add(TRCK(encoding=3, text='0')); "
            "t.save(p)\"" +
                paths + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
    }
    // The songs (names ending in ".mp3") in the volume's music folder as the image holds it.
    std::vector<std::string> songsOnTheImage() {
        std::vector<std::string> songs;
        for (const std::string& name : fat_->list("Music"))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3") songs.push_back(name);
        std::sort(songs.begin(), songs.end());
        return songs;
    }
    // A song of `megabytes` more than its tags, made on this machine.
    void bigSource(const std::string& song, int megabytes) {
        source(song, song, "Band");
        std::ofstream(dir_ + "/src/" + song, std::ios::app | std::ios::binary)
            << std::string(static_cast<std::size_t>(megabytes) << 20, 's');
    }
    // The volume as the image holds it after its boots: no file on a freed cluster or past its
    // chain; the music folder holds `names` and nothing else; each of `songs` is whole; the
    // player's database, read by the independent reader, has exactly their records; no note of
    // a send is left.
    void judge(const std::vector<std::string>& songs, std::vector<std::string> names) {
        const auto fsck = fat_->fsck();
        EXPECT_EQ(fsck.brokenFiles(), std::vector<std::string>{}) << fsck.out;
        std::vector<std::string> music = fat_->list("Music");
        std::sort(music.begin(), music.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(music, names);
        if (music != names) {
            // What differs, as the full lists are long.
            std::vector<std::string> onlyOnImage, onlyExpected;
            std::set_difference(music.begin(), music.end(), names.begin(), names.end(),
                                std::back_inserter(onlyOnImage));
            std::set_difference(names.begin(), names.end(), music.begin(), music.end(),
                                std::back_inserter(onlyExpected));
            ADD_FAILURE() << "in the music folder, not expected: "
                          << ::testing::PrintToString(onlyOnImage)
                          << "\nexpected, not there: " << ::testing::PrintToString(onlyExpected);
        }
        const std::string out = dir_ + "/out";
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        std::vector<std::string> rows;
        for (const std::string& song : songs) {
            EXPECT_TRUE(fat_->copyOut("Music/" + song, out + "/" + song)) << song;
            EXPECT_EQ(cmp(dir_ + "/src/" + song, out + "/" + song), 0) << song;
            rows.push_back("Music\\|" + song + "|" + song + "|Band");
        }
        std::sort(rows.begin(), rows.end());
        ASSERT_TRUE(fat_->copyOut("System", out + "/System"));
        const std::string player = std::exchange(player_, out);
        int status = -1;
        const std::vector<std::string> live = peerLive(&status);
        EXPECT_EQ(live, rows);
        if (live != rows) {
            // What differs, as the full lists are long.
            std::vector<std::string> onlyLive, onlyFiles;
            std::set_difference(live.begin(), live.end(), rows.begin(), rows.end(),
                                std::back_inserter(onlyLive));
            std::set_difference(rows.begin(), rows.end(), live.begin(), live.end(),
                                std::back_inserter(onlyFiles));
            ADD_FAILURE() << "records without their songs: " << ::testing::PrintToString(onlyLive)
                          << "\nsongs without their records: "
                          << ::testing::PrintToString(onlyFiles);
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(notesList(out), std::vector<std::string>{"talmo sends 6"});
        player_ = player;
    }
    std::unique_ptr<talmo::testkit::UmlFat> fat_;
};

// One boot, the power going only at its end: a send killed in its forced write, ten sends of one
// song killed there, a song sent beside the user's new file, and listings killed after their
// moves aside (of a killed send's file, and of the user's file renamed over it). Each leaves
// nothing a listing does not remove, every song sent whole is listed, and the user's files stay.
TEST_F(SendsOnTheKernelsFat, KilledSendsAndListingsLeaveNothingAndEverySongIsListed) {
    for (const char* song : {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"})
        bigSource(song, 2);
    const std::string v = shellQuote(player_);
    const std::string halt = "TALMO_SEND_HALT_AT=forcing ";
    const std::string killed = "; test $? -eq 137";
    const std::vector<std::string> steps = {
        "mkdir -p " + v + "/Music && " + lsStep(),
        // 1: a send killed in its forced write; the listing removes its file; sent again.
        putStep("a.mp3", false, halt) + killed,
        "test -e " + v + "/Music/a.mp3.new && " + lsStep() + " && ls -1N " + v + "/Music",
        putStep("a.mp3"),
        // 4: ten of them, each removing the one before's file.
        "for i in 0 1 2 3 4 5 6 7 8 9; do " + putStep("b.mp3", false, halt) +
            " >/dev/null; test $? -eq 137 || exit 1; done; ls -1N " + v + "/Music",
        lsStep() + " && ls -1N " + v + "/Music",
        putStep("b.mp3"),
        // 7: the user's new file beside a song.
        "printf %s \"the user's own\" > " + v + "/Music/c.mp3.new && " + putStep("c.mp3"),
        // 8: a listing killed once it moved a killed send's file aside; the next ends its job.
        putStep("d.mp3", false, halt) + killed,
        lsStep("TALMO_SEND_HALT_AT=moved ") + killed + " && ls -1N " + v + "/Music",
        lsStep() + " && ls -1N " + v + "/Music",
        putStep("d.mp3"),
        // 12: the same with the user's file renamed over the name just before the move.
        putStep("e.mp3", false, halt) + killed + " && printf %s mine > " + v + "/mine",
        lsStep("TALMO_SEND_HALT_AT=moved TALMO_SEND_RENAME_AT=proved TALMO_SEND_RENAME_FROM=" + v +
               "/mine TALMO_SEND_RENAME_TO=" + v + "/Music/e.mp3.new ") +
            killed + " && ls -1N " + v + "/Music",
        lsStep() + " && ls -1N " + v + "/Music && cat " + v + "/Music/e.mp3.new",
        putStep("e.mp3"),
    };
    const auto boot = fat_->boot(steps);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    ASSERT_EQ(boot.steps.size(), steps.size()) << boot.console;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(boot.steps[i].exitCode, 0) << i << ": " << steps[i] << "\n" << boot.steps[i].out;
    // Whether a line of a step's output is `line`, or begins so.
    auto has = [&](std::size_t step, const std::string& line, bool begins = false) {
        std::istringstream out(boot.steps[step].out);
        for (std::string l; std::getline(out, l);)
            if (l == line || (begins && l.rfind(line, 0) == 0)) return true;
        return false;
    };
    auto says = [&](std::size_t step, const std::string& line, bool begins = false) {
        EXPECT_TRUE(has(step, line, begins)) << step << ": " << boot.steps[step].out;
    };
    auto never = [&](std::size_t step, const std::string& line, bool begins = false) {
        EXPECT_FALSE(has(step, line, begins)) << step << ": " << boot.steps[step].out;
    };
    never(2, "a.mp3.new");
    says(3, "listed 1");
    says(4, "b.mp3.new");
    never(4, "b.mp3.new1");
    never(5, "b.mp3.new");
    says(6, "listed 2");
    says(7, "listed 3");
    says(9, "~talmo-", true);
    never(9, "d.mp3.new");
    never(10, "~talmo-", true);
    never(10, "d.mp3.new");
    says(11, "listed 4");
    says(13, "~talmo-", true);
    never(14, "~talmo-", true);
    says(14, "mine", true);
    says(15, "listed 5");
    judge({"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"},
          {"a.mp3", "b.mp3", "c.mp3", "c.mp3.new", "d.mp3", "e.mp3", "e.mp3.new"});
}

// The power cut during a send's forced write, then during a listing's removal of a killed send's
// file (the player's database made and unmounted before): no file is left on a freed cluster,
// the next listing removes what the sends left, and the songs sent again land whole, each with
// its record.
TEST_F(SendsOnTheKernelsFat, PowerCutsInASendsForcedWriteAndInAListingsRemovalLeaveNothing) {
    bigSource("y.mp3", 12);
    bigSource("z.mp3", 2);
    const std::string v = shellQuote(player_);
    // The player's database made first, the volume then unmounted: the cuts find it whole.
    auto boot = fat_->boot({"mkdir -p " + v + "/Music && " + lsStep()});
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    talmo::testkit::UmlBootOptions cut;
    cut.cutAtLine = "at forcing";
    boot = fat_->boot({putStep("y.mp3", false, "TALMO_SEND_SAY_AT=forcing ")}, cut);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    EXPECT_TRUE(boot.cut && !boot.timedOut) << boot.console;
    auto fsck = fat_->fsck();
    EXPECT_EQ(fsck.brokenFiles(), std::vector<std::string>{}) << fsck.out;

    cut.cutAtLine = "at moved";
    boot = fat_->boot({putStep("z.mp3", false, "TALMO_SEND_HALT_AT=forcing ") + "; test $? -eq 137",
                       lsStep("TALMO_SEND_SAY_AT=moved ")},
                      cut);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    EXPECT_TRUE(boot.cut && !boot.timedOut) << boot.console;
    ASSERT_FALSE(boot.steps.empty());
    EXPECT_EQ(boot.steps[0].exitCode, 0) << boot.steps[0].out;
    fsck = fat_->fsck();
    EXPECT_EQ(fsck.brokenFiles(), std::vector<std::string>{}) << fsck.out;

    boot =
        fat_->boot({lsStep() + " && ls -1a " + v + "/Music", putStep("y.mp3"), putStep("z.mp3")});
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    ASSERT_EQ(boot.steps.size(), 3u) << boot.console;
    for (const auto& step : boot.steps)
        EXPECT_EQ(step.exitCode, 0) << step.out;
    EXPECT_NE(boot.steps[2].out.find("listed 2"), std::string::npos) << boot.steps[2].out;
    judge({"y.mp3", "z.mp3"}, {"y.mp3", "z.mp3"});
}

// Sends stopped by a kill just after their renames, or between the mark's cut and the rename,
// plain and replacing an older copy, then the power cut: the next listing finds each song that
// took its name whole under it and lists it, and leaves no file of a send that had not (the older
// copy whole under its name).
TEST_F(SendsOnTheKernelsFat, SendsStoppedAroundTheirRenamesThenAPowerCutLeaveSongsWholeAndListed) {
    smallSources({"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
    // Older copies: b's differs from the one sent over it, d's is the source's own.
    const std::string other = dir_ + "/other";
    std::filesystem::create_directories(other);
    for (const char* song : {"b.mp3", "d.mp3"}) {
        std::filesystem::copy_file(dir_ + "/src/" + song, other + "/" + song);
        std::ofstream(other + "/" + song, std::ios::app | std::ios::binary) << "another copy";
    }
    const std::string v = shellQuote(player_);
    auto boot = fat_->boot({"mkdir -p " + v + "/Music && " + lsStep(),
                            putFiles({other + "/b.mp3", dir_ + "/src/d.mp3"})});
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    const std::string killed = "; test $? -eq 137";
    const std::vector<std::string> steps = {
        putStep("a.mp3", false, "TALMO_SEND_HALT_AT=renamed ") + killed,
        putStep("b.mp3", true, "TALMO_SEND_HALT_AT=renamed ") + killed,
        putStep("c.mp3", false, "TALMO_SEND_HALT_AT=unmarked ") + killed,
        putFiles({other + "/d.mp3"}, true, "TALMO_SEND_HALT_AT=unmarked ") + killed,
    };
    talmo::testkit::UmlBootOptions cut;
    cut.cutAfterStep = static_cast<int>(steps.size()) - 1;
    boot = fat_->boot(steps, cut);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    EXPECT_TRUE(boot.cut && !boot.timedOut) << boot.console;
    ASSERT_EQ(boot.steps.size(), steps.size()) << boot.console;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(boot.steps[i].exitCode, 0) << i << ": " << boot.steps[i].out;
    auto fsck = fat_->fsck();
    EXPECT_EQ(fsck.brokenFiles(), std::vector<std::string>{}) << fsck.out;
    boot = fat_->boot({lsStep()});
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    judge({"a.mp3", "b.mp3", "d.mp3"}, {"a.mp3", "b.mp3", "d.mp3"});
}

// A send to a new name killed just after its rename, then a power cut: the song's new entry may
// reach the disk without the moved file's own, and the name then stands on an empty file born at
// the rename (on FAT a renamed entry is born anew), not with the file the send made. That state
// is set up here as the kernel leaves it: the song's name on an empty file made after the
// send's close. The next listing proves it the send's (empty, no living owner, born after the
// moment its close was noted and not long after) and removes it, and the song is sent again under
// its own name, not beside it.
TEST_F(SendsOnTheKernelsFat, AnEmptySongLeftByASendKilledAfterItsRenameIsSentAgainUnderItsName) {
    smallSources({"a.mp3"});
    const std::string v = shellQuote(player_);
    const std::string song = shellQuote(player_ + "/Music/a.mp3");
    const std::vector<std::string> steps = {
        "mkdir -p " + v + "/Music && " + lsStep(),
        putStep("a.mp3", false, "TALMO_SEND_HALT_AT=renamed ") + "; test $? -eq 137",
        "rm " + song + " && touch " + song,
        lsStep(),
        putStep("a.mp3"),
    };
    const auto boot = fat_->boot(steps);
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    ASSERT_EQ(boot.steps.size(), steps.size()) << boot.console;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(boot.steps[i].exitCode, 0) << i << ": " << boot.steps[i].out;
    judge({"a.mp3"}, {"a.mp3"});
}

// A put --replace whose song took its name but whose forced write failed (EIO injected into the
// moved file's fsync in the user-mode kernel) prints the error, and the song stands whole under
// its name: the next listing lists it with its one record, and no file is on a freed cluster.
TEST_F(SendsOnTheKernelsFat, AReplacingSendWhoseSongIsNotForcedFailsButKeepsItsSong) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    smallSources({"a.mp3"});
    // The older copy differs from the one sent over it.
    const std::string other = dir_ + "/other";
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(dir_ + "/src/a.mp3", other + "/a.mp3");
    std::ofstream(other + "/a.mp3", std::ios::app | std::ios::binary) << "another copy";
    const std::string v = shellQuote(player_);
    const std::vector<std::string> steps = {
        "mkdir -p " + v + "/Music && " + putFiles({other + "/a.mp3"}),
        tool("mediatool", "put --replace 'TALMO Q5 Player' " + shellQuote(dir_ + "/src/a.mp3"),
             "strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1 -P " +
                 shellQuote(player_ + "/Music/a.mp3") + " ") +
            "; test $? -eq 1",
        lsStep(),
    };
    const auto boot = fat_->boot(steps);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    ASSERT_EQ(boot.steps.size(), steps.size()) << boot.console;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(boot.steps[i].exitCode, 0) << i << ": " << boot.steps[i].out;
    EXPECT_NE(boot.steps[1].out.find("a.mp3\t0x8007001F\t\n"), std::string::npos)
        << boot.steps[1].out;
    // The listing lists the song, and it alone.
    const std::string& listed = boot.steps[2].out;
    EXPECT_TRUE(listed.rfind("a.mp3\t", 0) == 0 &&
                listed.find('\n') >= listed.find_last_not_of("\r\n"))
        << listed;
    judge({"a.mp3"}, {"a.mp3"});
}

// A compaction whose swap was left with the old set beside the new one: the next listing removes
// the old set and the journal in one forced write. When that write fails (EIO injected into the
// folder's volume flush in the user-mode kernel) the listing fails with the error, and the next
// one finishes the swap: the song stays listed with its one record, and no file is on a freed
// cluster.
TEST_F(SendsOnTheKernelsFat, ASwapWhoseRemovalsAreNotForcedFailsTheListing) {
    if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here";
    int status = -1;
    smallSources({"a.mp3"});
    const std::string v = shellQuote(player_);
    const std::vector<std::string> steps = {
        "mkdir -p " + v + "/Music && " + putFiles({dir_ + "/src/a.mp3"}),
        "cp -r " + v + "/System/DB " + v +
            "/System/DB.old && printf 'compaction: live -> .old, "
            ".new -> live\\n' > " +
            v + "/System/DB.swap && sync",
        tool("mediatool", "ls 'TALMO Q5 Player'",
             "strace -f -qq -o /dev/null -e trace=syncfs -e inject=syncfs:error=EIO -P " +
                 shellQuote(player_ + "/System") + " ") +
            "; test $? -eq 1",
        lsStep() + " && test ! -e " + v + "/System/DB.old && test ! -e " + v + "/System/DB.swap",
    };
    const auto boot = fat_->boot(steps);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    ASSERT_EQ(boot.steps.size(), steps.size()) << boot.console;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(boot.steps[i].exitCode, 0) << i << ": " << boot.steps[i].out;
    EXPECT_NE(boot.steps[2].out.find("the listing failed: "), std::string::npos)
        << boot.steps[2].out;
    judge({"a.mp3"}, {"a.mp3"});
}

// A put of 40 songs, the power cut once 32 stand under their names: after the next listing every
// song on the player is whole and listed, none is empty, and no new file is left.
TEST_F(SendsOnTheKernelsFat, APutOfFortySongsCutOnceThirtyTwoStandLeavesEverySongWholeAndListed) {
    std::vector<std::string> songs, paths;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%02d.mp3", i);
        songs.push_back(name);
        paths.push_back(dir_ + "/src/" + name);
    }
    smallSources(songs);
    const std::string music = shellQuote(player_ + "/Music");
    talmo::testkit::UmlBootOptions cut;
    cut.cutAtLine = "cut now";
    const auto boot = fat_->boot(
        {"mkdir -p " + music + " && " + lsStep(), putCutOnceStanding(paths, music, "\\.mp3$", 32)},
        cut);
    ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
    EXPECT_TRUE(boot.cut && !boot.timedOut) << boot.console;
    const auto listed = fat_->boot({lsStep()});
    ASSERT_TRUE(listed.ok()) << listed.why << listed.console;
    const std::vector<std::string> landed = songsOnTheImage();
    EXPECT_GE(landed.size(), 32u);
    judge(landed, landed);
}

// Puts of 100 small songs, each cut at a random moment (once a random number of them stand under
// their names, a random moment later: during the sends, their renames or the listing after):
// after the next listing no song is empty, no new file is left, and every song on the player is
// whole and listed. TALMO_FAT_CUT_ROUNDS sets the number of rounds (3), TALMO_FAT_CUT_SEED the
// moments' seed (a fresh one, given in the failure, when unset).
TEST_F(SendsOnTheKernelsFat, PutsOfAHundredSongsCutAtRandomMomentsLeaveEverySongWholeAndListed) {
    const char* roundsText = std::getenv("TALMO_FAT_CUT_ROUNDS");
    const char* seedText = std::getenv("TALMO_FAT_CUT_SEED");
    const int rounds = roundsText && *roundsText ? std::atoi(roundsText) : 3;
    const unsigned seed = seedText && *seedText ? static_cast<unsigned>(std::stoul(seedText))
                                                : std::random_device{}();
    SCOPED_TRACE("TALMO_FAT_CUT_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    setCapacity(100 * rounds + 10);  // a record for every song of every round
    const std::string music = shellQuote(player_ + "/Music");
    auto boot = fat_->boot({"mkdir -p " + music + " && " + lsStep()});
    ASSERT_TRUE(boot.ok()) << boot.why << boot.console;
    for (int round = 0; round < rounds; ++round) {
        const int standing = std::uniform_int_distribution<int>(0, 100)(random);
        const int laterMs = std::uniform_int_distribution<int>(0, 400)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": cut " + std::to_string(laterMs) +
                     " ms after " + std::to_string(standing) + " songs stand");
        std::vector<std::string> songs, paths;
        for (int i = 0; i < 100; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "r%d-%03d.mp3", round, i);
            songs.push_back(name);
            paths.push_back(dir_ + "/src/" + name);
        }
        smallSources(songs);
        char later[16];
        std::snprintf(later, sizeof later, "%d.%03d", laterMs / 1000, laterMs % 1000);
        talmo::testkit::UmlBootOptions cut;
        cut.cutAtLine = "cut now";
        boot = fat_->boot(
            {putCutOnceStanding(paths, music, "^r" + std::to_string(round) + "-.*\\.mp3$", standing,
                                later)},
            cut);
        ASSERT_TRUE(boot.booted && boot.mounted) << boot.why << boot.console;
        EXPECT_TRUE(boot.cut && !boot.timedOut) << boot.console;
        const auto listed = fat_->boot({lsStep()});
        ASSERT_TRUE(listed.ok()) << listed.why << listed.console;
        const std::vector<std::string> landed = songsOnTheImage();
        judge(landed, landed);
        if (HasFailure()) {
            // What the listing after the cut said of what it kept or removed.
            ADD_FAILURE() << "the listing after the cut printed:\n" << listed.steps[0].out;
            break;
        }
    }
}

// A song the player's database has no room to record is not sent: a put of more songs than fit
// copies those that fit, which get their records, and nothing of the others; it names the songs
// not sent, the songs the player holds and what to do, and exits 1. A put onto the full database
// copies nothing. A song removed makes room again (its record compacted away).
TEST_F(MediaBridgeObjects, APutOntoAFullDatabaseSendsWhatFitsAndTellsTheRest) {
    setCapacity(5);
    auto put = [&](const std::vector<std::string>& songs, int* status) {
        std::string files;
        for (const auto& s : songs) {
            source(s, s.substr(0, s.size() - 4), "Band");
            files += " " + shellQuote(dir_ + "/src/" + s);
        }
        return mediatool("put 'TALMO Q5 Player'" + files, status);
    };
    auto onPlayer = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(player_ + "/Music"))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto recorded = [&] {
        std::vector<std::string> names;
        for (const std::string& row : peerLive(nullptr, nullptr, "FNAM"))
            names.push_back(row);
        return names;
    };
    const std::vector<std::string> first{"s0.mp3", "s1.mp3", "s2.mp3"};
    int status = -1;
    std::string out = put(first, &status);
    ASSERT_EQ(status, 0) << out;

    const struct {
        const char* what;
        std::vector<std::string> sent, refused;
        std::vector<std::string> held;  // the songs on the player and in its database after
        const char* told;
    } cases[] = {
        {"room for two of four",
         {"s3.mp3", "s4.mp3"},
         {"s5.mp3", "s6.mp3"},
         {"s0.mp3", "s1.mp3", "s2.mp3", "s3.mp3", "s4.mp3"},
         "mediatool: 0x800710DA: the player's database is full: it holds 5 songs and can record "
         "no more, so 2 songs were not sent (s5.mp3, s6.mp3). Remove songs from the player first "
         "(mediatool rm), then put these again\n"},
        {"the database full",
         {},
         {"s7.mp3"},
         {"s0.mp3", "s1.mp3", "s2.mp3", "s3.mp3", "s4.mp3"},
         "mediatool: 0x800710DA: the player's database is full: it holds 5 songs and can record "
         "no more, so 1 song was not sent (s7.mp3). Remove songs from the player first "
         "(mediatool rm), then put these again\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> songs = c.sent;
        songs.insert(songs.end(), c.refused.begin(), c.refused.end());
        out = put(songs, &status);
        EXPECT_EQ(status, 1) << out;
        for (const auto& s : c.sent)
            EXPECT_NE(out.find(s + "\t0x00000000\t" + s + "\n"), std::string::npos) << out;
        for (const auto& s : c.refused)
            EXPECT_NE(out.find(s + "\t0x800710DA\t\n"), std::string::npos) << out;
        EXPECT_NE(out.find("listed 5\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.told), std::string::npos) << out;
        // Nothing of a song not sent on the player, not even a file beside its name.
        EXPECT_EQ(onPlayer(), c.held);
        EXPECT_EQ(recorded(), c.held);
    }

    // One song removed: its room is the next put's.
    out = mediatool("rm 'TALMO Q5 Player' s0.mp3", &status);
    ASSERT_EQ(status, 0) << out;
    out = put({"s7.mp3"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("not sent"), std::string::npos) << out;
    const std::vector<std::string> held{"s1.mp3", "s2.mp3", "s3.mp3", "s4.mp3", "s7.mp3"};
    EXPECT_EQ(onPlayer(), held);
    EXPECT_EQ(recorded(), held);
}

}  // namespace
