// The player's playlists and the files the program keeps on the folder-player: sending, rebuilding
// and ordering playlists, the identity file, the system folders, the font and firmware copies,
// the firmware text and ejection.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/resources.h"
#include "common/time_size_format.h"
#include "fake_udisks.h"
#include "firmware_image.h"
#include "link_fixture.h"
#include "registry_access.h"
#include "song_model.h"
#include "utils.h"
#include "win/path.h"
#include "win/window.h"

using namespace devicelinktest;
using shelltest::n;
using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

// Songs with source type 1 are the library's and those with type 4 are the player's. SetUp only
// prepares the songs; a test adds its playlists, calls load() to fill the model and then, if it
// needs library songs translated to player ids, calls partners(). The three tests that have no use
// for that translation leave partners() out.
class PlayerPlaylists : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // Library songs 1-3 with their player partners 11 and 12; song 3 has none.
        song(1, "music/a.mp3", "Abba", 1);
        song(2, "music/b.mp3", "Abba", 1);
        song(3, "music/c.mp3", "Cher", 1);
        song(11, "player/Media/Music/Abba/a.mp3", "Abba", 4);
        song(12, "player/Media/Music/Abba/b.mp3", "Abba", 4);
    }
    // Writes the partner ids straight into the loaded model, so it must follow load(): it
    // dereferences the items for songs 1 and 2. Song 3 is left alone, which gives the tests a
    // library song with no counterpart on the player.
    void partners() {
        client.Songs().GetSongItemByID(1)->m_nMatchedSongID = 11;
        client.Songs().GetSongItemByID(2)->m_nMatchedSongID = 12;
    }
};

// Four library playlists cover the choices of the sync: "Changed" carries flag 1 and has a copy on
// the player, "Same" carries flag 2 and has a copy with as many items, "Lonely" and "New" carry
// flag 1 and have no copy. Three are sent, so the answer is 3, and "Same" causes no call. "New"
// holds songs 2,1 and goes out as 12,11, which shows that the playlist's own order survives the
// translation to partner ids.
TEST_F(PlayerPlaylists, SendsWhatChangedWithPartnerIdsAndMarksItSent) {
    options.m_nSyncMode = 1;  // manual: the files are not reordered
    playlist(21, "Changed", 1, 1, 0, {1, 2});
    playlist(22, "Same", 1, 2, 1, {2});
    playlist(23, "Lonely", 1, 1, 2, {3});
    playlist(24, "New", 1, 1, 3, {2, 1});
    // The player's copies: "Changed" and "Same" with as many items.
    playlist(31, "Changed", 4, 0, 0, {11, 12});
    playlist(32, "Same", 4, 0, 0, {12});
    load();
    partners();
    // This node refers to playlist 31, the player's copy that the sync removes. Its key must stay
    // valid while its m_nID moves to the copy that takes its place; otherwise the node would point
    // at a playlist that no longer exists.
    auto node = std::make_unique<CNodeRecord>();
    node->m_nType = 9;
    node->m_nID = 31;
    const std::int32_t nodeKey = client.Songs().AddNodeRecord(std::move(node));
    // Mode 1 takes all library playlists and pays no attention to the text, so an empty text still
    // selects 21 to 24.
    client.Songs().SetSyncPlaylists(1, u"");
    // Lowered first, so that the 1 found after the sync can only have been set by the sync itself.
    SetPlaylistOrderFlag(0);
    g_desk.calls.clear();

    EXPECT_EQ(client.SyncDevicePlaylists(0), 3);
    const std::vector<std::string> expected = {
        "removePlaylist 31",
        "addPlaylist Changed 4 Changed.plp 2  11,12 1",
        "addPlaylist Lonely 4 Lonely.plp 2   1",  // no partner: an empty id text, still sent
        "addPlaylist New 4 New.plp 2  12,11 1",
    };
    // Other calls may be recorded in between. Keeping just the adds and removes, in their order,
    // checks that the old copy goes before its successor is added and that nothing is removed for
    // playlists without a copy.
    std::vector<std::string> seen;
    for (const auto& c : g_desk.calls)
        if (c.rfind("addPlaylist", 0) == 0 || c.rfind("removePlaylist", 0) == 0) seen.push_back(c);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sql("SELECT PlaylistID, AvailabilityFlag FROM Playlists WHERE "
                  "PlaylistSourceTypeEnum = 1 ORDER BY PlaylistID"),
              "21|2\n22|2\n23|2\n24|2\n");
    // Sending raises the order flag, and as manual mode does not reorder the files, nothing lowers
    // it again before this check.
    EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
    EXPECT_EQ(client.Songs().GetNodeRecord(nodeKey)->m_nID, 500);  // the new copy's id
    ASSERT_FALSE(linkHost.statusTexts.empty());
}

// The program's close may run inside the passes of waiting messages that writing the player's
// playlists makes (the windows go, the frame ends the program's loop with a quit): the quit must
// still be waiting for the program's loop afterwards, or the program runs on without windows.
TEST_F(PlayerPlaylists, AQuitFromACloseWhileThePlaylistsAreWrittenIsLeftForTheProgramsLoop) {
    // Playlist 21 gives the sending case something to write and playlist 41, which belongs to the
    // player, does the same for the rebuilding case.
    playlist(21, "Changed", 1, 1, 0, {1, 2});
    playlist(41, "Mix", 4, 0, 0, {12, 11});
    load();
    partners();
    struct Case {
        const char* what;
        std::function<void()> write;
    } const cases[] = {
        {"sent", [&] { client.SyncDevicePlaylists(0); }},
        {"rebuilt", [&] { client.RebuildDevicePlaylists(0); }},
    };
    // Both selections are made afresh in each round, because a rebuild empties the list of pending
    // playlists. The quit is posted before the write, so it is already waiting when the write lets
    // messages through.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.Songs().SetSyncPlaylists(1, u"");
        client.SetPendingPlaylist(1, {41});
        g_desk.calls.clear();
        // The exit code 7 has no meaning beyond being recognisable: finding it in wParam
        // afterwards shows that the same quit is waiting, not one posted again with another code.
        PostQuitMessage(7);
        c.write();
        // Without this check the test could pass for the wrong reason: if nothing was written, no
        // messages were handled and the quit was never at risk.
        EXPECT_FALSE(calls("addPlaylist").empty()) << "a playlist was written";
        MSG quit{};
        // The filter asks for WM_QUIT alone, and PM_REMOVE takes it out of the queue so that the
        // next case starts without a quit left from this one.
        ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
        EXPECT_EQ(quit.wParam, 7u);
    }
}

// Two ways for a send to come to nothing. In both the answer is 0 and AvailabilityFlag stays 1, so
// the playlist still counts as changed and a later sync can pick it up again.
TEST_F(PlayerPlaylists, AFailedAddLeavesThePlaylistMarkedAndANameThatIsNoFileIsNotSent) {
    playlist(21, "Kept", 1, 1, 0, {1});
    playlist(22, "..", 1, 1, 1, {1});
    load();
    g_desk.addPlaylistResult = E_FAIL;
    EXPECT_EQ(client.SendPlaylistToDevice(21, u"Kept"), 0);
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 21"), "1\n");
    // Adding works again from here, so the second refusal can only come from the name. Playlist
    // names become file names ("Kept" would be Kept.plp), and ".." is turned down before the
    // player is called at all.
    g_desk.addPlaylistResult = S_OK;
    g_desk.calls.clear();
    EXPECT_EQ(client.SendPlaylistToDevice(22, u".."), 0);
    EXPECT_TRUE(calls("addPlaylist").empty());
    EXPECT_EQ(sql("SELECT AvailabilityFlag FROM Playlists WHERE PlaylistID = 22"), "1\n");
}

// A rebuild writes one of the player's own playlists anew. It removes the old copy before adding
// the new one, and the node that referred to id 41 must afterwards carry the new id, 500.
TEST_F(PlayerPlaylists, RebuildRemovesThenAddsEverySongInOrderAndTheNodeTakesTheNewId) {
    // The playlist has source type 4, so its songs 12 and 11 are player ids already and no
    // partners are needed. They are listed against their numeric order, so sorting them by id
    // would show up in the expected call.
    playlist(41, "Mix", 4, 0, 0, {12, 11});
    load();
    auto node = std::make_unique<CNodeRecord>();
    node->m_nType = 9;
    node->m_nID = 41;
    const std::int32_t key = client.Songs().AddNodeRecord(std::move(node));
    // The rebuild works from this list and must leave it empty, which the check on
    // m_arRebuildPlaylists confirms; an id that stayed behind would be rebuilt again by the next
    // call.
    client.SetPendingPlaylist(1, {41});
    g_desk.calls.clear();
    client.RebuildDevicePlaylists(1);
    std::vector<std::string> seen;
    for (const auto& c : g_desk.calls)
        if (c.rfind("addPlaylist", 0) == 0 || c.rfind("removePlaylist", 0) == 0) seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<std::string>{"removePlaylist 41",
                                              "addPlaylist Mix 4 Mix.plp 2  12,11 1"}));
    EXPECT_EQ(client.Songs().GetNodeRecord(key)->m_nID, 500);
    EXPECT_TRUE(client.m_arRebuildPlaylists.empty());
    EXPECT_EQ(host.waitsMs, std::vector<DWORD>{0});  // the shortened wait, through the host
}

// A file layer that records the moves and can fail the n-th.
class RecordingOps : public IPlaylistFileOps {
  public:
    int failAt = 0;  // 1-based move to fail; 0 none
    int moves = 0;
    std::vector<std::string> log;
    // The move is counted and logged before the failure is decided, so a failed move appears in
    // the log as well. A failure returns FALSE without touching the disk, which leaves the file
    // where it was. Paths are logged from "Media" on to keep the expected texts free of the drive;
    // a path without that folder would make substr throw.
    BOOL Move(const std::u16string& from, const std::u16string& to) override {
        ++moves;
        log.push_back("move " + n(from.substr(from.find(u"Media"))) + " " +
                      n(to.substr(to.find(u"Media"))));
        if (moves == failAt) return FALSE;
        return IPlaylistFileOps::Move(from, to);
    }
};

// Adds playlist files on the player and the recording file layer to the playlist fixture. The
// files come in three kinds: two named like library playlists, two .plp files the library does not
// know, and one file that is no playlist.
class Reorder : public PlayerPlaylists {
  protected:
    void SetUp() override {
        PlayerPlaylists::SetUp();
        // "Zed" has order 0 and "Alpha" order 1, the reverse of the alphabet, so the library's
        // order cannot be mistaken for an order by name. The playlists have no songs because the
        // reordering depends on names and positions.
        playlist(21, "Zed", 1, 2, 0, {});
        playlist(22, "Alpha", 1, 2, 1, {});
        load();
        // Each file contains its own name. A test can therefore tell by the content which of two
        // files with the same name has survived.
        for (const char* name : {"Alpha.plp", "Zed.plp", "other.plp", "Beta.plp", "notes.txt"})
            dir.write(std::string("player/Media/Playlist/") + name, name);
        client.SetPlaylistFileOps(&ops);
        SetPlaylistOrderFlag(1);
    }
    // A folder that does not exist gives an empty text, since the error output is thrown away. ls
    // sorts the names itself, so a listing shows which files are there but not the order they were
    // put back in; that order is read from the move log. The expected texts have capitals before
    // small letters, as a bytewise sort gives them.
    std::string listing(const std::string& folder) {
        return run("ls " + quote(player("Media/" + folder)) + " 2>/dev/null").out;
    }
    RecordingOps ops;
};

// The lists go out to Playlist.tmp and come back one at a time in the wanted order: Zed and Alpha
// as in the library, then Beta and other by name. notes.txt takes no part in the moves. A complete
// run removes the temporary folder and lowers the order flag.
TEST_F(Reorder, LibraryOrderFirstThenTheRestByNameAndOtherFilesStay) {
    ASSERT_EQ(client.ReorderPlaylistFiles(), 1);
    // Only the moves out of the temporary folder matter here, because the sequence in which the
    // files return is the result of the reordering.
    std::vector<std::string> back;
    for (const auto& l : ops.log)
        if (l.rfind("move Media\\Playlist.tmp\\", 0) == 0) back.push_back(l);
    EXPECT_EQ(back, (std::vector<std::string>{
                        "move Media\\Playlist.tmp\\Zed.plp Media\\Playlist\\Zed.plp",
                        "move Media\\Playlist.tmp\\Alpha.plp Media\\Playlist\\Alpha.plp",
                        "move Media\\Playlist.tmp\\Beta.plp Media\\Playlist\\Beta.plp",
                        "move Media\\Playlist.tmp\\other.plp Media\\Playlist\\other.plp"}));
    EXPECT_EQ(listing("Playlist"), "Alpha.plp\nBeta.plp\nZed.plp\nnotes.txt\nother.plp\n");
    EXPECT_FALSE(fs::exists(player("Media/Playlist.tmp")));
    EXPECT_EQ(GetPlaylistOrderFlag(), 0u);
}

// Four lists out and four back make eight moves, and each of them is made to fail once. Wherever
// the run breaks off, it answers 0, loses no file and leaves the flag at 1, so that the work is
// known to be unfinished.
TEST_F(Reorder, AFailureAtAnyMoveLeavesEveryFileInOneFolderAndTheFlagSet) {
    for (int failAt = 1; failAt <= 8; ++failAt) {
        SCOPED_TRACE(failAt);
        ops.failAt = failAt;
        // The counter runs on across calls and is compared with failAt, so without this reset the
        // intended move would be missed from the second round on. The repeat run needs no reset:
        // with failAt at 0 the counter, which is at least 1, never matches.
        ops.moves = 0;
        SetPlaylistOrderFlag(1);
        EXPECT_EQ(client.ReorderPlaylistFiles(), 0);
        EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
        // After a broken run a file may be in either folder. Joining the two listings accepts both
        // places and still catches a file that is in neither.
        const std::string both = listing("Playlist") + listing("Playlist.tmp");
        for (const char* name : {"Alpha.plp", "Zed.plp", "other.plp", "Beta.plp", "notes.txt"})
            EXPECT_NE(both.find(name), std::string::npos) << name << "\n" << both;
        // The next run merges a left-over temporary folder back and finishes.
        ops.failAt = 0;
        // The repeat run also restores the starting state for the next round, which is why it is
        // asserted and not merely expected.
        ASSERT_EQ(client.ReorderPlaylistFiles(), 1);
        EXPECT_EQ(listing("Playlist"), "Alpha.plp\nBeta.plp\nZed.plp\nnotes.txt\nother.plp\n");
        EXPECT_FALSE(fs::exists(player("Media/Playlist.tmp")));
    }
}

// A temporary folder from a broken run holds one list that exists nowhere else and an older double
// of Zed.plp. The first must return to the playlist folder and the second must not replace the
// copy already there.
TEST_F(Reorder, ALeftOverTemporaryFolderIsMergedAndManualModeDoesNotReorder) {
    fs::create_directories(player("Media/Playlist.tmp"));
    dir.write("player/Media/Playlist.tmp/Stranded.plp", "s");
    dir.write("player/Media/Playlist.tmp/Zed.plp", "stale");  // the folder's own copy is newer
    ASSERT_EQ(client.ReorderPlaylistFiles(), 1);
    EXPECT_EQ(listing("Playlist"),
              "Alpha.plp\nBeta.plp\nStranded.plp\nZed.plp\nnotes.txt\nother.plp\n");
    // The fixture wrote the file's own name into it, so any other content, here "stale", would
    // mean that the left-over copy had won.
    EXPECT_EQ(dir.read("player/Media/Playlist/Zed.plp"), "Zed.plp");

    // In manual mode the sync makes no moves and leaves the flag at 1, so the reordering remains
    // due.
    options.m_nSyncMode = 1;
    SetPlaylistOrderFlag(1);
    ops.log.clear();
    client.Songs().SetSyncPlaylists(1, u"");
    client.SyncDevicePlaylists(0);
    EXPECT_TRUE(ops.log.empty());
    EXPECT_EQ(GetPlaylistOrderFlag(), 1u);
}

// ---- Identity file

TEST_F(LinkFixture, GuidFileIs520BytesOfUtf16AndReadsBackCutAt43) {
    // The row with 60 characters separates writing from reading: the file holds all 60, but
    // reading returns the first 43. The row with 0 shows that an empty text is stored and read
    // back successfully, as a file of zeros.
    const struct {
        std::size_t length;
        std::size_t readBack;
    } cases[] = {{38, 38}, {60, 43}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Even positions get letters and odd ones characters from U+AC00 up, so the text starts
        // 'a', U+AC01, 'c'. With high bytes that are not zero, swapped byte order or a narrowing
        // to one byte would change the text.
        std::u16string text;
        for (std::size_t i = 0; i < c.length; ++i)
            text += static_cast<char16_t>(i % 2 ? u'\uAC00' + i : u'a' + i % 26);
        ASSERT_EQ(client.SaveDeviceGUID(text), 1);
        EXPECT_EQ(fs::file_size(player("System/Data/guid.dat")), 520u);
        // An independent reader: UTF-16LE up to the first zero, the rest zeros.
        const auto r = run("/usr/bin/python3 -c " +
                           quote("import sys;b=open(sys.argv[1],'rb').read();"
                                 "t=b.decode('utf-16-le').split('\\0')[0];"
                                 "sys.stdout.buffer.write(('%d %d %s %s\\n'%(len(b),len(t),"
                                 "all(x==0 for x in b[2*len(t):]),t)).encode())") +
                           " " + quote(player("System/Data/guid.dat")));
        // The reader prints the file size, the text length, whether all bytes behind the text are
        // zero, and the text. For 60 characters that covers bytes 120 to 519, so no remains of
        // earlier content may follow a shorter text.
        EXPECT_EQ(r.out, "520 " + std::to_string(c.length) + " True " + n(text) + "\n");
        std::u16string back;
        EXPECT_EQ(client.GetDeviceGUID(back), 1);
        EXPECT_EQ(back, text.substr(0, c.readBack));
    }
}

// A file of any length must give a bounded text. Reading stops at a zero, at the end of the data
// or after 43 characters, whichever comes first, and a single byte left at the end is dropped.
TEST_F(LinkFixture, DamagedGuidFilesReadCleanly) {
    // Two bytes make one character, so a run of 'A' (0x41) reads as U+4141. The five bytes
    // a,0,b,0,c give "ab" and lose the c. One byte is not a whole character but still counts as a
    // file that was read, with answer 1, while an empty file answers 0. The byte strings give
    // their lengths because they contain zeros.
    const struct {
        const char* what;
        std::string bytes;
        std::u16string text;
        int answer;
    } cases[] = {
        {"520 bytes without a zero", std::string(520, 'A'), std::u16string(43, u'\u4141'), 1},
        {"odd length", std::string("a\0b\0c", 5), u"ab", 1},
        {"one byte", std::string("a", 1), u"", 1},
        {"longer than 520", std::string(2000, 'B'), std::u16string(43, u'\u4242'), 1},
        {"empty", std::string(), u"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("player/System/Data/guid.dat", c.bytes);
        // Starting from "old" shows that the result is replaced even when the answer is 0; a
        // caller never sees its previous text.
        std::u16string back = u"old";
        EXPECT_EQ(client.GetDeviceGUID(back), c.answer);
        EXPECT_EQ(back, c.text);
    }
    fs::remove(player("System/Data/guid.dat"));
    std::u16string back;
    EXPECT_EQ(client.GetDeviceGUID(back), 0);
    // The file was removed above, so the last check proves that saving without a connected player
    // creates nothing.
    g_desk.connected = 0;
    EXPECT_EQ(client.SaveDeviceGUID(u"x"), 0);
    EXPECT_FALSE(fs::exists(player("System/Data/guid.dat")));
}

// ---- System folders

TEST_F(LinkFixture, OneMissingFolderStartsOneRecovery) {
    // With all folders in place the check must stay quiet; this is the baseline for the recoveries
    // that follow.
    client.VerifyDeviceDB();
    EXPECT_TRUE(calls("RecoverMBX").empty());
    fs::remove_all(player("Service/Parms"));
    client.VerifyDeviceDB();
    EXPECT_EQ(calls("RecoverMBX"), std::vector<std::string>{"RecoverMBX E:\\"});
    // The test does not put Service/Parms back, and now Media goes as well. Still one recovery is
    // expected from one check, not one for each missing folder, and the calls are cleared so that
    // the count starts at zero.
    fs::remove_all(player("Media"));
    g_desk.calls.clear();
    client.VerifyDeviceDB();
    EXPECT_EQ(calls("RecoverMBX").size(), 1u);
    g_desk.connected = 0;
    EXPECT_EQ(client.RecoverMBX(), 0);
}

// ---- Font and firmware

// A firmware image whose header and CRC check out (or, with `damage`, whose CRC does not).
std::string firmwareImage(bool damage) {
    // The layout used here has the magic at byte 0, the CRC at 12, the end of the checked area at
    // 20 and the checked bytes from 32 on. With an end of 256 the CRC covers 224 bytes.
    std::string image(256, '\0');
    std::memcpy(image.data(), "QSOS", 4);
    const std::uint32_t end = 256;
    std::memcpy(image.data() + 20, &end, 4);
    for (std::size_t i = 32; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7);
    // The CRC starts behind the header, so writing it into the header at byte 12 afterwards does
    // not change the bytes it covers.
    std::uint32_t crc = talmo::devices::firmwareCrc(
        reinterpret_cast<const std::uint8_t*>(image.data()) + 32, end - 32);
    // Flipping one bit of the stored value guarantees a mismatch while the rest of the image stays
    // well formed.
    if (damage) crc ^= 1;
    std::memcpy(image.data() + 12, &crc, 4);
    return image;
}

// A stub: the magic and a checked area that ends at the header itself (CRC 0), 20 bytes after.
std::string firmwareStub() {
    std::string image(52, '\x5a');
    std::memcpy(image.data(), "QSOS", 4);
    // With the end at 32 there are no bytes to check, so the CRC of 0 is consistent and a test of
    // the CRC alone would accept the image. The copy must refuse it all the same.
    const std::uint32_t end = 32, crc = 0;
    std::memcpy(image.data() + 12, &crc, 4);
    std::memcpy(image.data() + 20, &end, 4);
    return image;
}

// Prepares the support folder on the PC, with file names supplied through the string table. The
// tag is the name of the test's temporary folder and is part of both PC file names, while the
// names on the player are fixed.
class SystemFiles : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // The support files get names of this test's own, so runs never share them.
        tag = fs::path(dir.path()).filename().string();
        support = talmo::fs::toNative(GetProgramFolder()).value_or("") + "/Support";
        fs::create_directories(support);
        // The table is held by pointer because its texts contain the tag, which is known only once
        // SetUp runs. Text 625 is the name under which the firmware's file name is stored, 629 the
        // file on the player and 636 the default file on the PC.
        strings = std::make_unique<shelltest::Strings>(
            std::vector<std::pair<unsigned, std::u16string>>{{407, u"No room: %s"},
                                                             {157, u"No player"},
                                                             {625, u"FwName"},
                                                             {629, u"player.img"},
                                                             {632, u(tag + ".fnt")},
                                                             {636, u(tag + "-default.img")}});
        fontPC = support + "/" + tag + ".fnt";
        firmwarePC = support + "/" + tag + "-default.img";
    }
    // These files lie in the program's support folder, so they are removed by hand. Removing a
    // file that was never made is no error.
    void TearDown() override {
        fs::remove(fontPC);
        fs::remove(firmwarePC);
        LinkFixture::TearDown();
    }
    std::string tag, support, fontPC, firmwarePC;
    std::unique_ptr<shelltest::Strings> strings;
};

// The answers are 1 for success, 0 when there is no room and 2 when there is nothing fit to copy,
// be it missing on both sides or an image that fails its check. One row departs from this:
// firmware copied back to the PC answers 0, although both files exist afterwards, whereas the font
// answers 1.
TEST_F(SystemFiles, FontAndFirmwareCopiesInOneTable) {
    enum Kind { font, firmware };
    // The room is given in KB: 5000 bytes do not fit into 4 KB (4096 bytes), and the 256-byte
    // image does not fit into 0. Both rows expect one message, no file on the player and the PC's
    // file untouched in its place.
    const struct {
        const char* what;
        Kind kind;
        bool onPC, onPlayer;
        std::string pcBytes;
        LONG freeKB;
        int result;
        bool playerHasAfter, pcHasAfter;
        int messages;
    } cases[] = {
        {"font to the player", font, true, false, std::string(5000, 'f'), 100, 1, true, true, 0},
        {"font: no room", font, true, false, std::string(5000, 'f'), 4, 0, false, true, 1},
        {"font missing on both", font, false, false, "", 100, 2, false, false, 0},
        {"font back to the PC", font, false, true, "", 100, 1, true, true, 0},
        {"font on both", font, true, true, "pc", 100, 1, true, true, 0},
        {"firmware to the player", firmware, true, false, firmwareImage(false), 100, 1, true, true,
         0},
        {"firmware: no room", firmware, true, false, firmwareImage(false), 0, 0, false, true, 1},
        {"firmware: bad CRC not copied", firmware, true, false, firmwareImage(true), 100, 2, false,
         true, 0},
        {"firmware: a stub not copied", firmware, true, false, firmwareStub(), 100, 2, false, true,
         0},
        {"firmware missing on both", firmware, false, false, "", 100, 2, false, false, 0},
        {"firmware back to the PC", firmware, false, true, "", 100, 0, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pc = c.kind == font ? fontPC : firmwarePC;
        const std::string onPlayer =
            player(c.kind == font ? "System/Font/CJK12.fnt" : "System/player.img");
        // Both sides are cleared first, so a row never finds the files of the row before it.
        fs::remove(pc);
        fs::remove(onPlayer);
        if (c.onPC) {
            std::ofstream(pc, std::ios::binary) << c.pcBytes;
        }
        if (c.onPlayer) {
            std::ofstream(onPlayer, std::ios::binary)
                << (c.kind == font ? std::string("player font") : firmwareImage(false));
        }
        g_desk.freeKB = c.freeKB;
        linkHost.messages.clear();
        const int result = c.kind == font ? client.CopySupportFiles() : client.CopySystemFiles();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fs::exists(onPlayer), c.playerHasAfter);
        EXPECT_EQ(fs::exists(pc), c.pcHasAfter);
        EXPECT_EQ(linkHost.messages.size(), static_cast<std::size_t>(c.messages));
        if (c.messages) {
            EXPECT_EQ(linkHost.messages[0].rfind(u"No room: ", 0), 0u);
        }
        // After a copy in either direction the two files must be equal. The row where both exist
        // from the start is left out, because its files begin with different contents, "pc" and
        // "player font".
        if (c.playerHasAfter && c.pcHasAfter && !(c.onPC && c.onPlayer)) {
            EXPECT_TRUE(shelltest::same(pc, onPlayer));
        }
        // No partial file is ever left beside the target.
        for (const char* folder : {"System", "System/Font"})
            for (const auto& e : fs::directory_iterator(player(folder))) {
                // The names that may exist are listed in full, so a temporary file under whatever
                // name fails the check, including after the rows that ran out of room.
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == "Data" || name == "Font" || name == "player.img" ||
                            name == "CJK12.fnt")
                    << name;
            }
    }
    // The default name was stored under the table's name, and is read back from there.
    EXPECT_EQ(GetProductRegString(u"FwName"), u(tag + "-default.img"));
}

// The name of the firmware file is looked up in two places, first under the name from the string
// table and then under the product text. This test fills the second while the first is still
// empty.
TEST_F(SystemFiles, TheStoredNameIsReadUnderTheTablesNameThenTheProductText) {
    const std::string named = support + "/" + tag + "-named.img";
    // The default image does not exist yet, so an image that reaches the player must have come
    // from this file. TearDown does not know it, hence the removal at the end of the test.
    std::ofstream(named, std::ios::binary) << firmwareImage(false);
    SetProductRegString(u"TALMO Q5", u(tag + "-named.img"));  // an older installation's place
    g_desk.freeKB = 100;
    EXPECT_EQ(client.CopySystemFiles(), 1);
    EXPECT_TRUE(shelltest::same(named, player("System/player.img")));
    // A name that would lead out of the support folder is not taken: the default is.
    fs::remove(player("System/player.img"));
    SetProductRegString(u"FwName", u"..\\..\\x.img");
    std::ofstream(firmwarePC, std::ios::binary) << firmwareImage(false);
    EXPECT_EQ(client.CopySystemFiles(), 1);
    EXPECT_TRUE(shelltest::same(firmwarePC, player("System/player.img")));
    fs::remove(named);
}

// The text is split at hyphens into firmware, language and mode, and the last two come back in
// small letters.
TEST_F(LinkFixture, FirmwareVersionTexts) {
    // In the third row the hyphen inside the quotes does not split, so "1-2" stays whole with its
    // quotes, and the fourth part, x, is dropped. Parts that are absent come back empty, as the
    // row with 2.0 shows.
    const struct {
        std::u16string text;
        HRESULT hr;
        int result;
        std::u16string firmware, language, mode;
    } cases[] = {
        {u"1.20-KOR-MT", S_OK, 1, u"1.20", u"kor", u"mt"},
        {u"2.0", S_OK, 1, u"2.0", u"", u""},
        {u"\"1-2\"-ENG-UMS-x", S_OK, 1, u"\"1-2\"", u"eng", u"ums"},
        {u"1.20-KOR-MT", E_FAIL, 0, u"", u"", u""},
    };
    for (const auto& c : cases) {
        g_desk.firmware = c.text;
        g_desk.firmwareResult = c.hr;
        // The "x" in the outputs must be gone in every row: a failed query empties them as well
        // and does not leave what the caller had there.
        std::u16string f = u"x", l = u"x", m = u"x", p;
        EXPECT_EQ(client.GetFirmwareVersion(f, l, m, p), c.result);
        EXPECT_EQ(f, c.firmware);
        EXPECT_EQ(l, c.language);
        EXPECT_EQ(m, c.mode);
        if (c.result) {
            EXPECT_EQ(p, u"TALMO Q5");
        }
    }
}

TEST_F(LinkFixture, EjectWithoutAPlayerSaysSoAndPropertiesDescribeThePlayersDrive) {
    // The letters in text 705 label the fields, so the checks can find each one in the message.
    // Text 707 is what appears when the drive has no label, hence L=none below.
    shelltest::Strings strings({{705, u"L=%s|F=%s|C=%s|U=%s|R=%s"}, {707, u"none"}});
    g_desk.connected = 0;
    client.EjectDevice();
    ASSERT_EQ(linkHost.messages.size(), 1u);
    client.ShowDeviceProperties();
    EXPECT_EQ(linkHost.messages.size(), 1u) << "no player, no properties";
    g_desk.connected = 1;
    client.ShowDeviceProperties();
    EXPECT_TRUE(linkHost.openedFolders.empty()) << "no file manager instead";
    ASSERT_EQ(linkHost.messages.size(), 2u);
    // The capacity as the operating system tells it (the free space moves with other tests).
    const auto space = std::filesystem::space(player());
    const std::string text = talmo::toUtf8(linkHost.messages[1]);
    const std::string capacity =
        talmo::toUtf8(FormatSizeKB(static_cast<DWORD>(space.capacity / 1024)));
    EXPECT_EQ(text.rfind("L=none|F=", 0), 0u) << text;
    EXPECT_NE(text.find("|C=" + capacity + "|U="), std::string::npos) << text;
    EXPECT_NE(text.find("|R="), std::string::npos) << text;
    EXPECT_EQ(text.find("|F=|"), std::string::npos) << "a file system is named: " << text;
    // Each clean-up reaches the host as a pair: 1 with the given playlist ids for chosen
    // playlists, and 0 for the clean-up of everything.
    client.RunCleanupPlaylists({4, 6});
    client.RunCleanupAll();
    ASSERT_EQ(linkHost.cleanups.size(), 2u);
    EXPECT_EQ(linkHost.cleanups[0].first, 1);
    EXPECT_EQ(linkHost.cleanups[0].second, (std::vector<std::uint32_t>{4, 6}));
    EXPECT_EQ(linkHost.cleanups[1].first, 0);
}

// "Eject Player" with the stand-in UDisks2 daemon: a drive that answers the connected player's
// identity has every file system unmounted and is powered off, and the user is told so; another
// drive, or a stop the daemon refuses, ends with a message that says why.
TEST_F(LinkFixture, EjectStopsThePlayersDriveAndSaysHowItEnded) {
    // The private bus must be running before the first eject, so that the calls go to its daemon
    // and not to the one of the machine running the test.
    talmo::testkit::PrivateUDisksBus bus;
    ASSERT_TRUE(bus.start());
    // Every text contains its own number, so a message shows which texts it was made from: "S197
    // S198" is text 197 with text 198 as the reason filled in.
    auto bundle = std::make_shared<talmo::resources::Bundle>();
    bundle->strings = {{157, u"S157"}, {196, u"S196"}, {197, u"S197 %s"}, {198, u"S198"},
                       {199, u"S199"}, {200, u"S200"}, {201, u"S201"},    {202, u"S202"}};
    talmo::resources::install(bundle);
    // Registers one known device. The drives set up below repeat its vendor and product, except in
    // the last case, where the mismatch must keep the drive from being touched.
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n\"company\"=\"Talmo\"\r\n"
        u"\"product\"=\"Talmo Hub\"\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices]\r\n"
        u"\"MaxDeviceCount\"=dword:00000001\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0]"
        u"\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n\"VendorID\"=\"TALMO\"\r\n"
        u"\"ProductID\"=\"Q5 Player\"\r\n");
    const QString blocks = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
    const QString drives = QStringLiteral("/org/freedesktop/UDisks2/drives/");
    // Leaves out the calls that merely look up devices, so the expected lists contain the actions
    // on the drive and their order.
    const auto actions = [&] {
        QStringList out;
        for (const QString& call : bus.fake.taken())
            if (!call.contains("ResolveDevice") && !call.contains("GetManagedObjects")) out << call;
        return out;
    };
    // This string hides the fixture's player() for the rest of the test, which is why the folder
    // is written as dir.path("player") from here on.
    const std::string player =
        "E=" + dir.path("player") + ":removable:vendor=TALMO:product=Q5 Player:dev=/dev/sdz1";
    // The drive string names sdz1 alone, yet sdz2 is unmounted too, so the eject covers the file
    // systems of the whole drive. The power-off comes last. If the first unmount fails, neither
    // the second nor the power-off is tried; if the power-off is refused, both unmounts have
    // already been made.
    const struct {
        const char* what;
        std::string drive;
        QMap<QString, QString> failOn;
        QStringList calls;
        std::u16string told;
    } cases[] = {
        {"the player",
         player,
         {},
         {blocks + "sdz1 Filesystem.Unmount {}", blocks + "sdz2 Filesystem.Unmount {}",
          drives + "Q5 Drive.PowerOff {}"},
         u"S196"},
        {"a file system in use",
         player,
         {{"Unmount", "org.freedesktop.UDisks2.Error.DeviceBusy"}},
         {blocks + "sdz1 Filesystem.Unmount {}"},
         u"S197 S198"},
        {"the power-off not allowed",
         player,
         {{"PowerOff", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"}},
         {blocks + "sdz1 Filesystem.Unmount {}", blocks + "sdz2 Filesystem.Unmount {}",
          drives + "Q5 Drive.PowerOff {}"},
         u"S197 S199"},
        {"another vendor's drive",
         "E=" + dir.path("player") + ":removable:vendor=Generic:product=Stick:dev=/dev/sdz1",
         {},
         {},
         u"S202"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shelltest::useDrives("F=" + dir.path() + ":fixed;" + c.drive);
        bus.fake.failOn = c.failOn;
        // Both file systems are mounted again for each case, because an earlier case may have
        // unmounted them. The calls recorded so far are then discarded.
        bus.fake.blocks[1].mountPoints = {"/media/user/Q5"};
        bus.fake.blocks[2].mountPoints = {"/media/user/Q5b"};
        bus.fake.taken();
        linkHost.messages.clear();
        client.EjectDevice();
        EXPECT_EQ(actions(), c.calls);
        EXPECT_EQ(linkHost.messages, std::vector<std::u16string>{c.told});
    }
    // The texts and the drives are shared by the whole test program, so both are put back for the
    // tests that follow.
    talmo::resources::install(nullptr);
    shelltest::useDrives("F=" + dir.path() + ":fixed;E=" + dir.path("player") + ":removable");
}

}  // namespace
