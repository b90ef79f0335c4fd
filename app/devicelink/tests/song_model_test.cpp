/*
 * Pins down how CSongManager stores, finds and removes songs, and how id texts are parsed and
 * written. Apart from the id-text test, each test builds its own manager, so no state passes from
 * one to the next. Songs made by song() go into the song map, and list and transfer entries then
 * point at those records, so many checks concern what an entry shows after its song is updated or
 * removed. The source type (1 to 4) decides which songs a search, collection or removal takes.
 * Most tests walk a table of cases, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "id_texts.h"
#include "song_model.h"
#include "stub_link.h"

namespace {

using devicelink::JoinIdText;
using devicelink::ParseIdText;

// Builds a record whose file name is derived from its path: "C:\\m\\A.mp3" gives "a.mp3". The
// tests that look songs up by file name depend on this lower-case form.
std::unique_ptr<CSongItem> song(std::int32_t id, int type, std::u16string path,
                                std::u16string title = u"", std::u16string artist = u"",
                                std::u16string album = u"") {
    auto s = std::make_unique<CSongItem>();
    s->m_nSongID = id;
    s->m_nSourceType = type;
    // Without a backslash rfind returns npos, and npos + 1 wraps to 0, so the whole path becomes
    // the file name: "E" gives "e". This has to run before path is moved from below.
    s->m_strFileName = path.substr(path.rfind(u'\\') + 1);
    // Lowers ASCII letters only, by adding 32; any other character stays as it is.
    for (auto& c : s->m_strFileName)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    s->m_strPath = std::move(path);
    s->m_strTitle = std::move(title);
    s->m_strArtist = std::move(artist);
    s->m_strAlbum = std::move(album);
    return s;
}

// Lists SongIDs in entry order, with 0 for an entry that has no song. The entries themselves must
// not be null, as each one is dereferenced.
std::vector<std::uint32_t> songIDs(const SongEntryList& list) {
    std::vector<std::uint32_t> out;
    for (const auto& e : list)
        out.push_back(e->m_pSong ? static_cast<std::uint32_t>(e->m_pSong->m_nSongID) : 0);
    return out;
}

// A piece between commas counts only if all of it is a number, with optional double quotes around
// it. In the long case " 2" fails on its space, "3;4" on the semicolon, and 4294967296 is one more
// than 32 bits hold, while "08" reads as 8. Order and repeats are kept: "5,3,5" gives 5, 3, 5.
TEST(IdTexts, ParseSkipsWhatIsNotANumberAndJoinWritesDecimal) {
    const struct {
        std::u16string text;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {u"", {}},
        {u"5,3,5", {5, 3, 5}},
        {u"\"7\",\"2\"", {7, 2}},
        {u"1, 2,x,3;4,,4294967295,4294967296,-1,08", {1, 4294967295u, 8}},
        {u"1 OR 1=1", {}},
    };
    for (const auto& c : cases) {
        // Narrows the text character by character, which is enough for the trace because these
        // texts are plain ASCII.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(ParseIdText(c.text), c.ids);
    }
    EXPECT_EQ(JoinIdText({}), u"");
    EXPECT_EQ(JoinIdText({0, 12, 4294967295u}), u"0,12,4294967295");
}

// Every map keeps what it holds first: a second insertion of a key changes nothing.
TEST(SongModel, EveryMapIsFirstWins) {
    CSongManager m;
    m.AddOrUpdateSong(song(1, 1, u"C:\\a.mp3", u"first"));
    // Goes to the map itself, past AddOrUpdateSong, which would have overwritten the title.
    // try_emplace leaves the stored record alone when the key exists, and the second song is freed
    // with its temporary.
    m.GetSongMap().try_emplace(1, song(1, 1, u"C:\\b.mp3", u"second"));
    EXPECT_EQ(m.GetSongItemByID(1)->m_strTitle, u"first");

    using Add = void (CSongManager::*)(std::uint32_t, const std::u16string&);
    using Get = std::u16string (CSongManager::*)(std::uint32_t);
    // Member pointers let one loop put the five id-to-text caches through the same steps.
    const struct {
        const char* name;
        Add add;
        Get get;
    } caches[] = {
        {"artist", &CSongManager::AddArtist, &CSongManager::GetArtist},
        {"album", &CSongManager::AddAlbum, &CSongManager::GetAlbum},
        {"genre", &CSongManager::AddGenre, &CSongManager::GetGenre},
        {"media type", &CSongManager::AddFileMediaType, &CSongManager::GetFileMediaType},
        {"source type", &CSongManager::AddSourceType, &CSongManager::GetSourceType},
    };
    for (const auto& c : caches) {
        SCOPED_TRACE(c.name);
        (m.*c.add)(4, u"old");
        (m.*c.add)(4, u"new");
        EXPECT_EQ((m.*c.get)(4), u"old");
        // An id that was never added answers with an empty text, so a caller can't tell it from a
        // cached empty one.
        EXPECT_EQ((m.*c.get)(5), u"");
    }
    // Clearing one cache must leave the others: album 4 is still there afterwards.
    m.ClearArtistCache();
    EXPECT_EQ(m.GetArtist(4), u"");
    EXPECT_EQ(m.GetAlbum(4), u"old");

    // Node song map, CD rip queue: the first value stays.
    m.AddPlaylistEntry(9, 1);
    m.AddPlaylistEntry(9, 2);
    EXPECT_EQ(m.GetPlaylistEntryCount(), 1u);
    auto track = std::make_unique<CCDTrackItem>();
    track->m_strTitle = u"kept";
    m.AddCDTrackItem(3, std::move(track));
    auto other = std::make_unique<CCDTrackItem>();
    other->m_strTitle = u"dropped";
    // The manager takes ownership of the second track too, but the one already stored under key 3
    // stays.
    m.AddCDTrackItem(3, std::move(other));
    EXPECT_EQ(m.GetCDTrackItem(3)->m_strTitle, u"kept");
}

// With replace 1 a title is written only over a cached one, so on an empty cache nothing is
// stored. With 0 it is written only where none is cached. The value 7 leaves a cached title alone,
// so not every nonzero value means replace.
TEST(SongModel, AddTitleReplacesOnlyACachedTitleAndAddsOnlyAnAbsentOne) {
    const struct {
        bool cached;
        int replace;
        std::u16string expected;
    } cases[] = {
        {false, 1, u""},   {true, 1, u"new"}, {false, 0, u"new"},
        {true, 0, u"old"}, {true, 7, u"old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cached) + " " + std::to_string(c.replace));
        CSongManager m;
        // The old title is seeded with replace 0, since replace 1 would add nothing to an empty
        // cache.
        if (c.cached) m.AddTitle(1, u"old", 0);
        m.AddTitle(1, u"new", c.replace);
        EXPECT_EQ(m.GetTitle(1), c.expected);
    }
}

// An update writes the new fields into the record already stored instead of swapping the record.
// Entries hold plain pointers to it, so a swap would leave them pointing at freed memory.
TEST(SongModel, AddOrUpdateSongKeepsTheStoredRecord) {
    CSongManager m;
    m.AddOrUpdateSong(song(7, 1, u"C:\\a.mp3", u"Old"));
    CSongItem* stored = m.GetSongItemByID(7);
    // The entry is made before the update, so it can show that both its song pointer and its own
    // value 3 come through unchanged.
    const std::int32_t key = m.AddListEntry(m.NewListEntry(7, 3));
    m.AddOrUpdateSong(song(7, 4, u"E:\\Media\\Music\\b.mp3", u"New"));
    EXPECT_EQ(m.GetSongItemByID(7), stored);
    EXPECT_EQ(stored->m_strTitle, u"New");
    EXPECT_EQ(stored->m_nSourceType, 4);
    EXPECT_EQ(m.GetListEntry(key)->m_pSong, stored);
    EXPECT_EQ(m.GetListEntry(key)->m_nValue, 3);
    EXPECT_EQ(m.GetSongMap().size(), 1u);
    // An unknown SongID gives an entry without a song.
    EXPECT_EQ(m.NewListEntry(99, 0)->m_pSong, nullptr);
}

TEST(SongModel, SongFieldsAndPlayStats) {
    CSongManager m;
    m.AddOrUpdateSong(song(1, 1, u"C:\\a.mp3"));
    m.UpdateSongTags(1, 11, u"T", 12, u"A", 13, u"L", 14, u"G", 1999);
    m.UpdateSongTags(2, 11, u"T", 12, u"A", 13, u"L", 14, u"G", 1999);  // absent: nothing
    const CSongItem& s = *m.GetSongItemByID(1);
    EXPECT_EQ(s.m_nTitleID, 11);
    EXPECT_EQ(s.m_strGenre, u"G");
    EXPECT_EQ(s.m_nYear, 1999);
    EXPECT_EQ(m.GetSongMap().size(), 1u);
    m.SetPlayStats(1, 5, 1234);
    // Stats for an absent song are dropped without creating a record, and its play count then
    // reads as -1, which keeps it apart from a song played 0 times.
    m.SetPlayStats(2, 5, 1234);
    EXPECT_EQ(m.GetPlayCount(1), 5);
    EXPECT_EQ(s.m_nLastPlayed, 1234);
    EXPECT_EQ(m.GetPlayCount(2), -1);
}

// The letter plays no part for type 1: 'Z' still finds songs on C and D. For type 3 it is compared
// with case, so 'E' finds song 3 and 'e' song 4, unlike RemoveDriveSongs, which takes both.
TEST(SongModel, CollectSongsBySourceAndLocalFileNames) {
    CSongManager m;
    m.AddOrUpdateSong(song(1, 1, u"C:\\m\\A.mp3"));
    m.AddOrUpdateSong(song(2, 1, u"D:\\n\\a.mp3"));
    m.AddOrUpdateSong(song(3, 3, u"E"));
    m.AddOrUpdateSong(song(4, 3, u"e"));
    m.AddOrUpdateSong(song(5, 2, u"F:\\x.mp3"));
    m.AddOrUpdateSong(song(6, 4, u"E:\\Media\\Music\\a.mp3"));
    const struct {
        int type;
        char16_t letter;
        std::vector<std::uint32_t> ids;
    } cases[] = {{1, u'Z', {1, 2}}, {3, u'E', {3}}, {3, u'e', {4}}, {2, u'F', {5}}, {4, 0, {6}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CSongManager::SongPointers found;
        m.CollectSongsBySource(found, c.type, c.letter);
        std::vector<std::uint32_t> ids;
        for (auto& [id, s] : found)
            ids.push_back(id);
        EXPECT_EQ(ids, c.ids);
    }
    std::map<std::u16string, std::u16string> names;
    // Only type 1 songs are gathered, keyed by lower-case file name. Songs 1, 2 and 6 are all
    // named a.mp3; song 6 is type 4 and left out, and of the other two the first, song 1, keeps
    // the name.
    m.CollectLocalFileNames(names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[u"a.mp3"], u"C:\\m\\A.mp3");
}

// Removing drive E takes songs 1 and 2 (type 3, either case) and 3 (type 2), but leaves 4 and 5,
// whose paths also start with E, because their types are 1 and 4. Song 7 has an empty path, so the
// drive check must cope with a path that has no first letter.
TEST(SongModel, RemovalsTakeOnlyTheirSongs) {
    auto fill = [](CSongManager& m) {
        m.AddOrUpdateSong(song(1, 3, u"E"));
        m.AddOrUpdateSong(song(2, 3, u"e"));
        m.AddOrUpdateSong(song(3, 2, u"E:\\x.mp3"));
        m.AddOrUpdateSong(song(4, 1, u"E:\\y.mp3"));
        m.AddOrUpdateSong(song(5, 4, u"E:\\Media\\Music\\z.mp3"));
        m.AddOrUpdateSong(song(6, 3, u"F"));
        m.AddOrUpdateSong(song(7, 2, u""));
    };
    const struct {
        const char* what;
        std::function<void(CSongManager&)> remove;
        std::vector<std::uint32_t> left;
    } cases[] = {
        {"drive E", [](CSongManager& m) { m.RemoveDriveSongs(u'E'); }, {4, 5, 6, 7}},
        {"player", [](CSongManager& m) { m.RemoveDeviceSongs(); }, {1, 2, 3, 4, 6, 7}},
        {"ids",
         [](CSongManager& m) {
             // An unknown id (9) and a repeated one (2) must do no harm: the second 2 no longer
             // finds a song.
             m.RemoveSongs({2, 9, 4, 2});
         },
         {1, 3, 5, 6, 7}},
        {"text", [](CSongManager& m) { m.RemoveSongsByText(u"1,x,7,\"6\""); }, {2, 3, 4, 5}},
        {"all", [](CSongManager& m) { m.ReleaseSongs(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSongManager m;
        fill(m);
        c.remove(m);
        std::vector<std::uint32_t> left;
        // The expected lists are in ascending order, so this comparison also relies on the song
        // map being walked by SongID.
        for (auto& [id, s] : m.GetSongMap())
            left.push_back(id);
        EXPECT_EQ(left, c.left);
    }
}

// Entries outlive the songs they show: a removed song leaves its entries without a song (ASan
// reports any use of the freed record).
TEST(SongModel, RemovingASongLeavesItsEntriesWithoutOne) {
    const struct {
        const char* what;
        std::function<void(CSongManager&)> remove;
    } cases[] = {
        {"RemoveSongs", [](CSongManager& m) { m.RemoveSongs({1}); }},
        {"RemoveSongsByText", [](CSongManager& m) { m.RemoveSongsByText(u"1"); }},
        {"RemoveDriveSongs", [](CSongManager& m) { m.RemoveDriveSongs(u'D'); }},
        {"RemoveDeviceSongs", [](CSongManager& m) { m.RemoveDeviceSongs(); }},
        {"ReleaseSongs", [](CSongManager& m) { m.ReleaseSongs(); }},
    };
    // Runs every removal against every type, although not each pair removes song 1.
    // RemoveDriveSongs keeps it as type 1, for instance, and RemoveDeviceSongs takes it only as
    // type 4.
    for (int type : {1, 3, 4}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
            CSongManager m;
            m.AddOrUpdateSong(song(1, type, u"D:\\a.mp3", u"doomed"));
            m.AddOrUpdateSong(song(2, 1, u"C:\\b.mp3", u"kept"));
            const std::int32_t a = m.AddListEntry(m.NewListEntry(1, 0));
            const std::int32_t b = m.AddListEntry(m.NewListEntry(2, 0));
            // A second entry for the same song shows that a removal clears all entries pointing at
            // it, not just the first one found.
            const std::int32_t again = m.AddListEntry(m.NewListEntry(1, 5));
            m.AddTransferItem(1, 0);
            c.remove(m);
            if (m.GetSongItemByID(1)) continue;  // this removal keeps songs of this type
            EXPECT_EQ(m.GetListEntry(a)->m_pSong, nullptr);
            EXPECT_EQ(m.GetListEntry(again)->m_pSong, nullptr);
            CSongListEntry* transfer = m.GetTransferItem(1);
            // Both outcomes are accepted here: the transfer entry may be gone, or still be there
            // without a song.
            if (transfer) {
                EXPECT_EQ(transfer->m_pSong, nullptr);
            }
            CSongItem* kept = m.GetSongItemByID(2);
            // kept is null once ReleaseSongs has run, and then entry b must be null as well, so
            // one comparison covers both results.
            EXPECT_EQ(m.GetListEntry(b)->m_pSong, kept);
            // Every later reader copes with the empty entry.
            m.CollectMissingPlaylistEntries();
            SongEntryList list;
            list.push_back(m.NewListEntry(1, 0));
            EXPECT_EQ(m.JoinEntrySongIDs(list, 1), u"");
            EXPECT_EQ(m.GetTransferSongIDs(), u"");
            m.IndexTransferItemsByPath();
            m.IndexTransferItemsByDestPath();
        }
    }
}

// List entry keys are handed out by counting up from 0, and a removed key isn't reused, so an old
// key can't come to mean another entry.
TEST(SongModel, ListEntriesAndTheirKeys) {
    CSongManager m;
    m.AddOrUpdateSong(song(1, 1, u"C:\\a.mp3"));
    m.AddOrUpdateSong(song(2, 1, u"C:\\b.mp3"));
    EXPECT_EQ(m.AddListEntry(m.NewListEntry(1, 0)), 0);
    EXPECT_EQ(m.AddListEntry(m.NewListEntry(2, 0)), 1);
    m.RemoveListEntry(0);
    EXPECT_EQ(m.GetListEntry(0), nullptr);
    EXPECT_EQ(m.AddListEntry(m.NewListEntry(2, 0)), 2);  // keys only grow...
    m.ReleaseListEntries();
    EXPECT_TRUE(m.GetListEntryMap().empty());
    EXPECT_EQ(m.AddListEntry(m.NewListEntry(2, 0)), 0);  // ...until the map is released

    // Missing songs: those of the node song map that no list entry shows.
    m.AddPlaylistEntry(1, 10);
    m.AddPlaylistEntry(2, 20);
    m.AddPlaylistEntry(3, 30);
    m.CollectMissingPlaylistEntries();
    // Only song 2 has a list entry at this point, so ids 1 and 3 are missing; song 3 counts even
    // though the song map doesn't hold it. The extra parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(m.GetMissingPlaylistEntries(), (CSongManager::PlaylistEntryMap{{1, 10}, {3, 30}}));
    m.ClearPlaylistEntries();
    EXPECT_EQ(m.GetPlaylistEntryCount(), 0u);

    // The list holds songs 2, 1, 2, an entry without a song (99) and a null pointer. The joined
    // text is sorted, names each song once and skips the last two: "1,2". A last argument of 0
    // leaves the list as it was, 1 empties it.
    SongEntryList list;
    for (std::uint32_t id : {2u, 1u, 2u, 99u})
        list.push_back(m.NewListEntry(id, 0));
    list.push_back(nullptr);
    EXPECT_EQ(m.JoinEntrySongIDs(list, 0), u"1,2");
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(m.JoinEntrySongIDs(list, 1), u"1,2");
    EXPECT_TRUE(list.empty());
}

// Songs 3 and 4 have matching titles but types 4 and 3, so no search may return them. Mode 1 looks
// for the text inside a field, modes 0 and 2 want the whole field equal, and case is ignored
// throughout.
TEST(SongModel, SearchesTakeLibrarySongsOnly) {
    CSongManager m;
    m.AddOrUpdateSong(song(1, 1, u"C:\\1.mp3", u"Beat", u"X", u"Y"));
    m.AddOrUpdateSong(song(2, 1, u"C:\\2.mp3", u"Song", u"Abbey", u"Beatles Album"));
    m.AddOrUpdateSong(song(3, 4, u"E:\\3.mp3", u"Beat", u"X", u"Y"));
    m.AddOrUpdateSong(song(4, 3, u"F", u"Beat"));
    m.AddOrUpdateSong(song(5, 1, u"C:\\5.mp3", u"Other", u"BEAT", u""));
    using Search = int (CSongManager::*)(const std::u16string&, SongEntryList&, int);
    const struct {
        const char* what;
        Search search;
        std::u16string text;
        int mode;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {"all contains BE", &CSongManager::SearchAll, u"BE", 1, {1, 2, 5}},
        {"all equals beat", &CSongManager::SearchAll, u"beat", 0, {1, 5}},
        {"all equals be", &CSongManager::SearchAll, u"be", 0, {}},
        {"title contains eat", &CSongManager::SearchTitle, u"eat", 1, {1}},
        {"artist contains bb", &CSongManager::SearchArtist, u"bb", 1, {2}},
        {"artist equals beat", &CSongManager::SearchArtist, u"Beat", 2, {5}},
        {"album contains beat", &CSongManager::SearchAlbum, u"beat", 1, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SongEntryList list;
        // The return value is 1 even when nothing matches, so callers must look at the list to
        // learn whether something was found.
        EXPECT_EQ((m.*c.search)(c.text, list, c.mode), 1);
        EXPECT_EQ(songIDs(list), c.ids);
    }
}

TEST(SongModel, TransferListEntriesAndIndexes) {
    CSongManager m;
    m.AddOrUpdateSong(song(3, 1, u"C:\\Music\\Three.mp3"));
    m.AddOrUpdateSong(song(5, 1, u"C:\\Music\\Five.mp3"));
    m.AddOrUpdateSong(song(8, 4, u"E:\\Media\\Music\\A\\five.mp3"));
    m.AddOrUpdateSong(song(9, 4, u"E:\\Media\\Music\\B\\Five.mp3"));

    // (s, 0) then (s, 7): one entry whose playlist ids are {7}.
    EXPECT_EQ(m.AddTransferItem(5, 0), 5u);
    m.AddTransferItem(5, 7);
    ASSERT_EQ(m.GetTransferCount(), 1u);
    EXPECT_EQ(m.GetTransferItem(5)->m_arPlaylistIDs, std::vector<std::uint32_t>{7});
    EXPECT_EQ(m.GetTransferItem(5)->m_nState, 0);

    // Setting the list replaces the old one: entry 5 is new and has lost the playlist id 7 it was
    // given above.
    m.SetTransferList(u"3,5,42");
    EXPECT_EQ(m.GetTransferCount(), 3u);  // 42 gets an entry without a song
    EXPECT_EQ(m.GetTransferItem(42)->m_pSong, nullptr);
    EXPECT_TRUE(m.GetTransferItem(5)->m_arPlaylistIDs.empty());
    EXPECT_EQ(m.GetTransferSongIDs(), u"3,5");

    // The player's songs of a name, in SongID order, whatever case is asked.
    std::vector<std::uint32_t> ids{1, 2};
    m.GetDeviceSongIDsByFileName(u"FIVE.mp3", ids);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{8, 9}));
    m.GetDeviceSongIDsByFileName(u"three.mp3", ids);
    EXPECT_TRUE(ids.empty());

    // Paths answer their keys without regard to case.
    EXPECT_EQ(m.FindTransferKeyByPath(u"c:\\music\\five.MP3"), 5);
    EXPECT_EQ(m.GetCurrentTransferIndex(), 5);

    // Destination paths.
    m.GetSongItemByID(3)->m_strReserved1 = u"E:\\Media\\Music\\X\\Three.mp3";
    m.IndexTransferItemsByDestPath();
    EXPECT_EQ(m.GetTransferSongItemByDestPath(u"e:\\media\\music\\x\\three.mp3"),
              m.GetSongItemByID(3));
    EXPECT_EQ(m.GetTransferSongItemByDestPath(u"E:\\other.mp3"), nullptr);

    CSongManager::EntryPointers shown;
    // The copy holds pointers to the manager's own entries, not new ones, so it is of use only
    // while those entries exist.
    m.CopyTransferItemsTo(shown);
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[5], m.GetTransferItem(5));

    m.CountFinishedTransfer();
    m.CountFinishedTransfer();
    EXPECT_EQ(m.GetFinishedTransferCount(), 2);
    m.AddReplacedSong(9, u"E:\\Media\\Music\\B\\Five.mp3");
    m.AddReplacedSong(8, u"E:\\Media\\Music\\A\\five.mp3");
    // Replaced songs are listed in the order they were added, 9 before 8, not sorted by id.
    EXPECT_EQ(m.GetReplacedSongIDs(), u"9,8");
    EXPECT_EQ(m.GetReplacedSongPaths().size(), 2u);
    m.IndexTransferItemsByPath();  // clears the replaced songs
    EXPECT_EQ(m.GetReplacedSongIDs(), u"");

    m.RemoveTransferItem(42);
    m.RemoveSongs({3});
    EXPECT_EQ(m.GetTransferItem(3), nullptr);  // a removed song takes its transfer entry along
    // Releasing the list also resets the finished count to 0 and the current index to -1, and the
    // path index no longer answers.
    m.ReleaseAllTransferlistItems();
    EXPECT_EQ(m.GetTransferCount(), 0u);
    EXPECT_EQ(m.GetFinishedTransferCount(), 0);
    EXPECT_EQ(m.GetCurrentTransferIndex(), -1);
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\Music\\Five.mp3"), -1);
}

// A path that was found is remembered with its key, and the remembered answer comes before the
// index. Rebuilding the index therefore doesn't drop it; a miss or a release of the list does.
TEST(SongModel, FindTransferKeyByPathAnswersFromItsCache) {
    CSongManager m;
    for (auto [id, path] : {std::pair{3, u"C:\\a.mp3"}, {5, u"C:\\b.mp3"}, {7, u"C:\\c.mp3"}})
        m.AddOrUpdateSong(song(id, 1, path));
    m.SetTransferList(u"3,5");
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\a.mp3"), 3);
    // The list rebuilt without that song: the same path still answers its key.
    m.RemoveTransferItem(3);
    m.AddTransferItem(7, 0);
    m.IndexTransferItemsByPath();
    // Key 3 is no longer in the transfer list here, so a caller can get a key for which
    // GetTransferItem has no entry.
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\a.mp3"), 3);
    EXPECT_EQ(m.GetCurrentTransferIndex(), 3);
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\c.mp3"), 7);
    EXPECT_EQ(m.GetCurrentTransferIndex(), 7);
    // A miss leaves nothing cached: the path before it is looked up again, not answered -1.
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\none.mp3"), -1);
    EXPECT_EQ(m.GetCurrentTransferIndex(), -1);
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\c.mp3"), 7);
    m.ReleaseAllTransferlistItems();
    EXPECT_EQ(m.GetCurrentTransferIndex(), -1);
    EXPECT_EQ(m.FindTransferKeyByPath(u"C:\\c.mp3"), -1);
}

// Transfers are pending if the link reports one running, even with an empty list, or if an entry
// is in state 0 or 4. States 1, 2 and 3 alone don't count. The id text leaves out only entries in
// state 2, so states {2, 1, 3} give "2,3" with nothing pending.
TEST(SongModel, PendingTransfersByFlagAndStates) {
    const struct {
        int running;
        std::vector<std::uint8_t> states;
        int pending;
        std::u16string notDone;
    } cases[] = {
        {0, {}, 0, u""},      {1, {}, 1, u""},      {0, {2, 1, 3}, 0, u"2,3"},
        {0, {2, 0}, 1, u"2"}, {0, {4, 2}, 1, u"1"}, {1, {2, 2}, 1, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        CSongManager m;
        devicelinktest::StubLink link;
        link.running = c.running;
        m.SetDeviceLink(&link);
        // SongIDs start at 1 and states at index 0, hence id - 1: in {4, 2} song 1 has state 4,
        // which makes the result pending and the text "1".
        for (std::uint32_t id = 1; id <= c.states.size(); ++id) {
            m.AddOrUpdateSong(song(static_cast<std::int32_t>(id), 1, u"C:\\x.mp3"));
            m.AddTransferItem(id, 0);
            m.GetTransferItem(id)->m_nState = c.states[id - 1];
        }
        EXPECT_EQ(m.HasPendingTransfers(), c.pending);
        EXPECT_EQ(m.GetTransferSongIDs(), c.notDone);
    }
    CSongManager alone;
    alone.AddOrUpdateSong(song(1, 1, u"C:\\x.mp3"));
    alone.AddTransferItem(1, 0);
    alone.GetTransferItem(1)->m_nState = 1;
    EXPECT_EQ(alone.HasPendingTransfers(), 0);  // no link: no transfer runs
}

// Title, artist and album are compared over their first 38 characters and genre over its first 18;
// what lies beyond is ignored. A change at index 37 is the last one noticed in a title, one at 38
// goes unseen.
TEST(SongModel, CompareSongTagsLooksAtTheFixedWidths) {
    CSongItem a, b;
    // The fields are filled to exactly their compared width, so index 38, or 18 for genre, is the
    // first position outside it.
    a.m_strTitle = b.m_strTitle = std::u16string(38, u't');
    a.m_strArtist = b.m_strArtist = std::u16string(38, u'a');
    a.m_strAlbum = b.m_strAlbum = std::u16string(38, u'l');
    a.m_strGenre = b.m_strGenre = std::u16string(18, u'g');
    CSongManager m;
    const struct {
        std::u16string CSongItem::*field;
        std::size_t at;
        int same;
    } cases[] = {
        {&CSongItem::m_strTitle, 38, 1}, {&CSongItem::m_strTitle, 37, 0},
        {&CSongItem::m_strArtist, 0, 0}, {&CSongItem::m_strAlbum, 38, 1},
        {&CSongItem::m_strAlbum, 37, 0}, {&CSongItem::m_strGenre, 18, 1},
        {&CSongItem::m_strGenre, 17, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        CSongItem x = a;
        std::u16string& text = x.*c.field;
        // An index just past the end needs a longer string before it can be written: for title and
        // 38 the text grows from 38 to 39 characters.
        if (text.size() <= c.at) text.resize(c.at + 1, u'-');
        text[c.at] = u'Z';  // case-sensitive: 'Z' differs from any lower-case letter
        EXPECT_EQ(m.CompareSongTags(x, b), c.same);
    }
    EXPECT_EQ(m.CompareSongTags(a, b), 1);
}

// Track 3 is passed over because its state is 2, and track 5 in state 4 is the first one to rip.
// Moving on to it also makes it the current track, which is -1 until then.
TEST(SongModel, CDRipQueue) {
    CSongManager m;
    for (auto [track, state] : {std::pair{3, 2}, std::pair{5, 4}, std::pair{7, 0}}) {
        auto item = std::make_unique<CCDTrackItem>();
        item->m_nTrack = track;
        item->m_nState = static_cast<std::uint8_t>(state);
        m.AddCDTrackItem(track, std::move(item));
    }
    EXPECT_EQ(m.GetCurrentRipTrack(), -1);
    EXPECT_EQ(m.FindNextCDTrackToRip(), 5);
    CCDTrackItem* next = m.NextCDTrackToRip();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->m_nTrack, 5);
    EXPECT_EQ(m.GetCurrentRipTrack(), 5);
    next->m_nState = 2;
    // With track 7 gone and tracks 3 and 5 both in state 2, nothing is left to pick.
    m.RemoveCDTrackItem(7);
    EXPECT_EQ(m.NextCDTrackToRip(), nullptr);
    EXPECT_EQ(m.GetCurrentRipTrack(), 5);  // none left: the current track stays
    m.ReleaseCDTrackItems();
    EXPECT_EQ(m.GetCDTrackItem(3), nullptr);
}

// Node keys count up from 0 and are separate from m_nID: three nodes share the id 4 here.
// FindPlaylistNode passes over the type 1 node and returns the first match in key order, type 9 at
// key 1, then type 2 at key 2 once key 1 is removed.
TEST(SongModel, NodeRecords) {
    CSongManager m;
    auto node = [](int type, int id) {
        auto n = std::make_unique<CNodeRecord>();
        n->m_nType = type;
        n->m_nID = id;
        return n;
    };
    EXPECT_EQ(m.AddNodeRecord(node(1, 4)), 0);  // library node with the same number
    EXPECT_EQ(m.AddNodeRecord(node(9, 4)), 1);
    EXPECT_EQ(m.AddNodeRecord(node(2, 4)), 2);
    EXPECT_EQ(m.FindPlaylistNode(4), m.GetNodeRecord(1));
    EXPECT_EQ(m.FindPlaylistNode(5), nullptr);
    m.RemoveNodeRecord(1);
    EXPECT_EQ(m.FindPlaylistNode(4), m.GetNodeRecord(2));
    m.ReleaseNodeRecords();
    EXPECT_EQ(m.GetNodeRecord(2), nullptr);
    // After a release the keys start from 0 again, so keys kept from before it must not be used.
    EXPECT_EQ(m.AddNodeRecord(node(2, 4)), 0);
}

// Each container gets something first, so that finding it empty later proves ReleaseAll cleared
// it. Nodes and the title cache must survive the call.
TEST(SongModel, ReleaseAllEmptiesAllButTheNodes) {
    CSongManager m;
    m.AddOrUpdateSong(song(1, 1, u"C:\\a.mp3"));
    m.AddListEntry(m.NewListEntry(1, 0));
    m.AddTransferItem(1, 0);
    m.AddPlaylistEntry(1, 0);
    m.AddCDTrackItem(1, std::make_unique<CCDTrackItem>());
    m.SetSyncPlaylists(0, u"4");
    m.AddNodeRecord(std::make_unique<CNodeRecord>());
    m.AddTitle(1, u"t", 0);
    m.ReleaseAll();
    EXPECT_TRUE(m.GetSongMap().empty());
    EXPECT_TRUE(m.GetListEntryMap().empty());
    EXPECT_EQ(m.GetTransferCount(), 0u);
    EXPECT_EQ(m.GetPlaylistEntryCount(), 0u);
    EXPECT_EQ(m.GetCDTrackItem(1), nullptr);
    EXPECT_TRUE(m.GetSyncPlaylists().empty());
    EXPECT_NE(m.GetNodeRecord(0), nullptr);
    EXPECT_EQ(m.GetTitle(1), u"t");  // the caches are the loaders' to refill
}

}  // namespace
