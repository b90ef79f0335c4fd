// Sending songs to the player and making playlists, on the device link's client over the fake
// application control with a folder-player; messages judged by the trace, the database by
// sqlite3.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/time_size_format.h"
#include "link_fixture.h"
#include "media_library_edit_send.h"

using namespace devicelinktest;
using namespace libraryedit;

namespace {

class Sending : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        setenv("TALMO_TRACE", dir.path("trace.txt").c_str(), 1);
        song(1, "music/a/song.mp3", "Abba", 1);
        song(2, "music/b/Song.mp3", "Bee", 1);  // same file name in another folder
        song(3, "music/c.mp3", "Cee", 1);
        song(4, "music/d.mp3", "Dee", 1);
        load();
        g_desk.freeKB = 100000000;
        context.client = &client;
        context.options = &options;
        context.playlistCreated = [this](std::uint32_t id, const std::u16string& name) {
            created.emplace_back(id, name);
        };
        context.transfersQueued = [this] { ++queued; };
    }
    void TearDown() override {
        client.m_bTransferring = 0;
        unsetenv("TALMO_TRACE");
        LinkFixture::TearDown();
    }
    std::vector<CSongItem*> songs(std::initializer_list<int> ids) {
        std::vector<CSongItem*> out;
        for (int id : ids)
            out.push_back(client.Songs().GetSongItemByID(static_cast<std::uint32_t>(id)));
        return out;
    }
    // The message boxes shown so far.
    std::vector<std::string> messages() {
        std::ifstream in(dir.path("trace.txt"));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find("AppMessageBox: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 15));
        }
        return out;
    }
    std::vector<std::string> addedFiles() {
        std::vector<std::string> names;
        for (const std::string& call : calls("transferAddFile ")) {
            const auto end = call.find(" 1 E:");
            const auto slash = call.rfind('\\', end);
            names.push_back(call.substr(slash + 1, end - slash - 1));
        }
        return names;
    }
    std::vector<std::uint32_t> playlistsOf(int id) {
        CSongListEntry* entry = client.Songs().GetTransferItem(static_cast<std::uint32_t>(id));
        return entry ? entry->m_arPlaylistIDs : std::vector<std::uint32_t>{99999};
    }

    shelltest::Strings strings{{{880, u"%d not sent (%s)"},
                                {881, u"%d song not sent (%s)"},
                                {882, u"%s for the songs, %s kept, %s free: %s to free"},
                                {884, u"%d not sent for room"},
                                {885, u"%d song not sent for room"},
                                {902, u"%d not sent, room unknown"},
                                {903, u"%d song not sent, room unknown"},
                                {904, u"%d not sent, space unread"},
                                {905, u"%d song not sent, space unread"},
                                {548, u"busy"},
                                {622, u"failed"},
                                {624, u"limit %s %d"},
                                {147, u"bad name"},
                                {149, u"name taken"}}};
    SendContext context;
    std::vector<std::pair<std::uint32_t, std::u16string>> created;
    int queued = 0;
};

TEST_F(Sending, RefusedWhileATransferRuns) {
    EXPECT_FALSE(RefuseWhileTransferring(client, nullptr));
    client.m_bTransferring = 1;
    EXPECT_TRUE(RefuseWhileTransferring(client, nullptr));
    EXPECT_EQ(messages(), std::vector<std::string>{"busy"});
}

// A send the player's disk has no room for sends nothing: each song is listed as not sent with
// the reason, the status line counts them, and the message says how many and why, with the sizes
// that make the shortfall (the songs, the room the player keeps free for its song list, the free
// space).
TEST_F(Sending, NoRoomTellsHowManySongsWereNotSentAndTheSizesOfTheShortfall) {
    options.m_nMaxDBRecords = 20000;
    const DWORD reserveKB = CDeviceClient::FreeSpaceReserveKB(20000);
    client.Songs().GetSongItemByID(3)->m_nFileSizeBytes = 3 * 1024 * 1024;
    client.Songs().GetSongItemByID(4)->m_nFileSizeBytes = 1024 * 1024;
    g_desk.freeKB = 1000;
    EXPECT_EQ(SendSongsToPlayer(context, songs({3, 4}), nullptr, 0), SendResult::NoRoom);
    const DWORD shortKB = 4096 + reserveKB - 1000;
    ASSERT_EQ(linkHost.messages.size(), 1u);
    EXPECT_EQ(shelltest::n(linkHost.messages[0]),
              "2 not sent (" + shelltest::n(FormatSizeKB(4096)) + " for the songs, " +
                  shelltest::n(FormatSizeKB(reserveKB)) + " kept, " +
                  shelltest::n(FormatSizeKB(1000)) +
                  " free: " + shelltest::n(FormatSizeKB(shortKB)) + " to free)");
    ASSERT_FALSE(linkHost.statusTexts.empty());
    EXPECT_EQ(linkHost.statusTexts.back(), u"2 not sent for room");
    EXPECT_TRUE(messages().empty()) << "a second box";
    EXPECT_TRUE(calls("transferAddFile").empty());
    // Nothing goes, and the Transfers list names the songs with the reason.
    ASSERT_EQ(client.Songs().GetTransferCount(), 2u);
    for (std::uint32_t id : {3u, 4u}) {
        const CSongListEntry* entry = client.Songs().GetTransferItem(id);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_nState, 3);
        EXPECT_EQ(entry->m_nFailReason,
                  CDeviceClient::TransferFailReason(
                      static_cast<std::uint32_t>(CDeviceClient::kNoRoomOnPlayer)));
    }
}

// What a send tells of the room is what is known of it: with room it goes; with too little the
// sizes of the shortfall are told; a free space that could not be read is told as that alone, in
// the message, the status line and the Transfers list, never as a lack of room.
TEST_F(Sending, ASendTellsOnlyWhatIsKnownOfThePlayersRoom) {
    options.m_nMaxDBRecords = 20000;
    const DWORD reserveKB = CDeviceClient::FreeSpaceReserveKB(20000);
    client.Songs().GetSongItemByID(3)->m_nFileSizeBytes = 3 * 1024 * 1024;
    const std::string sizes =
        shelltest::n(FormatSizeKB(3072)) + " for the songs, " +
        shelltest::n(FormatSizeKB(reserveKB)) + " kept, " + shelltest::n(FormatSizeKB(1000)) +
        " free: " + shelltest::n(FormatSizeKB(3072 + reserveKB - 1000)) + " to free";
    const struct {
        const char* what;
        LONG freeKB;
        HRESULT read;
        SendResult result;
        std::string told, status;  // none when empty
        HRESULT reason;            // the Transfers list's, S_OK for a song that goes
    } cases[] = {
        {"too little room", 1000, S_OK, SendResult::NoRoom, "1 song not sent (" + sizes + ")",
         "1 song not sent for room", CDeviceClient::kNoRoomOnPlayer},
        {"the free space unread", 100000000, E_FAIL, SendResult::NoRoom,
         "1 song not sent, room unknown", "1 song not sent, space unread",
         CDeviceClient::kFreeSpaceUnread},
        {"the free space unread, none free", 0, E_FAIL, SendResult::NoRoom,
         "1 song not sent, room unknown", "1 song not sent, space unread",
         CDeviceClient::kFreeSpaceUnread},
        {"room enough", 100000000, S_OK, SendResult::Started, "", "", S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        linkHost.messages.clear();
        linkHost.statusTexts.clear();
        client.Songs().ReleaseAllTransferlistItems();
        client.m_bTransferring = 0;
        g_desk.freeKB = c.freeKB;
        g_desk.freeResult = c.read;
        EXPECT_EQ(SendSongsToPlayer(context, songs({3}), nullptr, 0), c.result);
        std::vector<std::string> told;
        for (const std::u16string& m : linkHost.messages)
            told.push_back(shelltest::n(m));
        EXPECT_EQ(told,
                  c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told});
        if (!c.status.empty()) {
            ASSERT_FALSE(linkHost.statusTexts.empty());
            EXPECT_EQ(shelltest::n(linkHost.statusTexts.back()), c.status);
        }
        const CSongListEntry* entry = client.Songs().GetTransferItem(3);
        ASSERT_NE(entry, nullptr);
        if (c.reason == S_OK) {
            EXPECT_NE(entry->m_nState, 3);
            EXPECT_EQ(entry->m_nFailReason, 0);
        } else {
            EXPECT_EQ(entry->m_nState, 3);
            EXPECT_EQ(entry->m_nFailReason,
                      CDeviceClient::TransferFailReason(static_cast<std::uint32_t>(c.reason)));
        }
    }
    g_desk.freeResult = S_OK;
}

TEST_F(Sending, RecordLimitCountsNewSongsAndThePlayersRecords) {
    options.m_nMaxDBRecords = 3;
    g_desk.deviceRecords = 2;
    EXPECT_EQ(SendSongsToPlayer(context, songs({3, 4}), nullptr, 0), SendResult::TooManyRecords);
    EXPECT_EQ(messages(), std::vector<std::string>{"limit TALMO Q5 3"});
    EXPECT_TRUE(calls("transferAddFile").empty());
    // Exactly at the limit is allowed.
    g_desk.deviceRecords = 1;
    EXPECT_EQ(SendSongsToPlayer(context, songs({3, 4}), nullptr, 0), SendResult::Started);
    EXPECT_EQ(addedFiles(), (std::vector<std::string>{"c.mp3", "d.mp3"}));
    // Counts from before a listing of the player that still runs say nothing of what it will
    // hold: the send goes, and the writing of its rows decides.
    g_desk.deviceRecords = 2;
    g_desk.deviceRecordsResult = kRecordCountBeforeListing;
    EXPECT_EQ(SendSongsToPlayer(context, songs({3, 4}), nullptr, 0), SendResult::Started);
    g_desk.deviceRecordsResult = S_OK;
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Sending, AMissingPlayerPlaylistIsMadeAndAnExistingOneReused) {
    const std::u16string name = u"Trip";
    EXPECT_EQ(SendSongsToPlayer(context, songs({3}), &name, 0), SendResult::Started);
    EXPECT_EQ(calls("addPlaylist"), std::vector<std::string>{"addPlaylist Trip 4 Trip.plp 2   1"});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].first, 500u);
    EXPECT_EQ(created[0].second, u"Trip");
    EXPECT_EQ(playlistsOf(3), std::vector<std::uint32_t>{500});
    EXPECT_EQ(client.m_nTransferKind, 2);
}

TEST_F(Sending, ExistingPlayerPlaylistIsReused) {
    playlist(7, "Trip", 4, 1, 0, {});
    const std::u16string name = u"Trip";
    EXPECT_EQ(SendSongsToPlayer(context, songs({4}), &name, 0), SendResult::Started);
    EXPECT_TRUE(calls("addPlaylist").empty());
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(playlistsOf(4), std::vector<std::uint32_t>{7});
}

TEST_F(Sending, AFailingPlaylistStillSendsWithoutOne) {
    g_desk.addPlaylistResult = E_FAIL;
    const std::u16string name = u"Trip";
    EXPECT_EQ(SendSongsToPlayer(context, songs({3}), &name, 0), SendResult::Started);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(playlistsOf(3), std::vector<std::uint32_t>{});
    EXPECT_EQ(addedFiles(), std::vector<std::string>{"c.mp3"});
    EXPECT_TRUE(messages().empty());
}

TEST_F(Sending, SecondSongOfTheSameFileNameIsNotSent) {
    EXPECT_EQ(SendSongsToPlayer(context, songs({1, 2, 3}), nullptr, 9), SendResult::Started);
    EXPECT_EQ(client.Songs().GetTransferCount(), 2u);
    EXPECT_EQ(playlistsOf(2), std::vector<std::uint32_t>{99999});  // not queued
    EXPECT_EQ(playlistsOf(1), std::vector<std::uint32_t>{9});
    EXPECT_EQ(addedFiles(), (std::vector<std::string>{"song.mp3", "c.mp3"}));
    EXPECT_EQ(queued, 1);
}

TEST_F(Sending, PendingEntriesOfAnEarlierRunAreKeptAndSentAgain) {
    client.Songs().AddTransferItem(4, 0);  // waiting since an earlier run
    client.Songs().AddTransferItem(1, 0);
    client.Songs().GetTransferItem(1)->m_nState = 2;  // done: stays out of the new run
    EXPECT_EQ(SendSongsToPlayer(context, songs({3}), nullptr, 0), SendResult::Started);
    EXPECT_EQ(client.Songs().GetTransferCount(), 3u);
    EXPECT_EQ(addedFiles(), (std::vector<std::string>{"c.mp3", "d.mp3"}));

    // Once nothing is pending, the old list is emptied first.
    client.m_bTransferring = 0;
    for (int id : {3, 4})
        client.Songs().GetTransferItem(static_cast<std::uint32_t>(id))->m_nState = 2;
    g_desk.calls.clear();
    EXPECT_EQ(SendSongsToPlayer(context, songs({2}), nullptr, 0), SendResult::Started);
    EXPECT_EQ(client.Songs().GetTransferCount(), 1u);
    EXPECT_EQ(addedFiles(), std::vector<std::string>{"Song.mp3"});
}

TEST_F(Sending, MakePlaylistTable) {
    std::uint32_t id = 77;
    EXPECT_EQ(MakePlaylist(client, u"", 1, false, nullptr, id), NewPlaylist::Empty);
    EXPECT_EQ(id, 0u);
    for (char16_t c : std::u16string(u"\\/:*?'\"<>|")) {
        id = 77;
        EXPECT_EQ(MakePlaylist(client, std::u16string(u"a") + c, 1, false, nullptr, id),
                  NewPlaylist::Refused);
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(messages(), std::vector<std::string>(10, "bad name"));

    playlist(12, "Old", 1, 1, 0, {});
    EXPECT_EQ(MakePlaylist(client, u"Old", 1, false, nullptr, id), NewPlaylist::Refused);
    EXPECT_EQ(messages().back(), "name taken");
    EXPECT_EQ(MakePlaylist(client, u"Old", 1, true, nullptr, id), NewPlaylist::Existing);
    EXPECT_EQ(id, 12u);
    // The same name for the player is another playlist.
    EXPECT_EQ(MakePlaylist(client, u"Old", 4, false, nullptr, id), NewPlaylist::Created);

    EXPECT_EQ(MakePlaylist(client, u"New", 1, false, nullptr, id), NewPlaylist::Created);
    EXPECT_EQ(calls("addPlaylist"), (std::vector<std::string>{"addPlaylist Old 4 Old.plp 2   1",
                                                              "addPlaylist New 1  5   0"}));
    EXPECT_EQ(id, 501u);

    g_desk.addPlaylistResult = E_FAIL;
    EXPECT_EQ(MakePlaylist(client, u"Fails", 4, false, nullptr, id), NewPlaylist::Refused);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(messages().back(), "failed");
}

}  // namespace
