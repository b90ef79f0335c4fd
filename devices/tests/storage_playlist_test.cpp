// The player's playlist files: the bytes written (against iconv's), the reader's tolerance of
// damaged files, and the nine playlist methods.
#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace {

using talmo::com::Bstr;

// Drives the manager's playlist calls against a player that is a host directory (`player_`), seen
// by the manager as drive E:. Each test packs names with `items`, makes the call, then judges the
// outcome through `read`, the directory itself, or `same` against a file made by separate tools.
// `raw` skips the writer, so the reader can be given text the manager would not produce. SetUp
// must come first: it stores the two folder settings and makes the folders that later calls
// resolve names against. The last test repeats a write in a second process that is killed partway.
class Playlists : public devtest::StorageLink {
  protected:
    void SetUp() override {
        devtest::StorageLink::SetUp();
        const std::u16string node = u"Software\\Talmo\\Talmo Hub\\PortableDevice\\Devices\\Dev0";
        // The size is in bytes and counts the terminator: ten characters plus one, at two bytes
        // each, is 22. The voice value works out the same way: (6 + 1) * 2 = 14.
        RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"PlaylistFolder", REG_SZ, u"Playlists\\",
                        22);
        RegSetKeyValueW(HKEY_CURRENT_USER, node.c_str(), u"PlaylistVoiceFolder", REG_SZ, u"Voice\\",
                        14);
        std::filesystem::create_directories(player_ + "/Playlists");
        std::filesystem::create_directories(player_ + "/Voice");
    }
    // A list handed in: task-allocator strings in a task-allocator block.
    static VARIANT items(const std::vector<std::u16string>& texts) {
        // The block has no end marker and no stored count, only one pointer per text. An empty
        // list still passes a block, which the manager accepts, unlike the null pointer tried in
        // EditsKeepTheStoredEntriesAndTheirWords.
        auto** block = static_cast<char16_t**>(CoTaskMemAlloc(texts.size() * sizeof(void*)));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            block[i] = static_cast<char16_t*>(CoTaskMemAlloc((texts[i].size() + 1) * 2));
            std::copy(texts[i].begin(), texts[i].end(), block[i]);
            block[i][texts[i].size()] = 0;
        }
        VARIANT v;
        v.vt = VT_BYREF | VT_I1;
        v.byref = block;
        return v;
    }
    // A list handed out: the BSTRs and the block are freed.
    static std::vector<std::u16string> taken(VARIANT& v) {
        std::vector<std::u16string> out;
        // The number of entries is worked out from the block alone, so this must run before the
        // block is freed.
        const ULONG n = talmo::devices::listEntryCount<void*>(v.byref);
        auto** b = static_cast<BSTR*>(v.byref);
        for (ULONG i = 0; i < n; ++i) {
            out.emplace_back(b[i], SysStringLen(b[i]));
            SysFreeString(b[i]);
        }
        CoTaskMemFree(v.byref);
        return out;
    }
    // The variant is unpacked even when a failure is expected, so a refused file must also leave
    // `byref` in a state `taken` can count. The refused cases expect an empty list.
    std::vector<std::u16string> read(const std::u16string& name, HRESULT expected = S_OK) {
        VARIANT v;
        EXPECT_EQ(mgr_->readDevicePlaylist(Bstr(name), &v), expected);
        return taken(v);
    }
    // A playlist file from UTF-8 text, as UTF-16LE bytes (`extra` appended raw).
    void raw(const std::string& name, const std::string& text, const std::string& extra = "") {
        std::string bytes;
        // Each byte becomes one UTF-16 unit with a zero high byte, which is right for ASCII only.
        // A multi-byte UTF-8 character would turn into several wrong units.
        for (char c : text) {
            bytes += c;
            bytes += '\0';
        }
        // `extra` goes in after the widening, so a single "x" gives the file an odd number of
        // bytes.
        std::ofstream(player_ + "/Playlists/" + name, std::ios::binary) << bytes + extra;
    }
    std::string iconvFile(const std::string& printfText) {
        const std::string path = dir_ + "/expected.plp";
        // The shell's printf expands the escapes, so callers write `\\r\\n` for a line end and
        // four backslashes for one in the file. A quote or a percent sign in the text would break
        // the command. UTF-16LE output carries no byte order mark, so the playlist must have none
        // either.
        devtest::run("printf '" + printfText + "' | iconv -t UTF-16LE > '" + path + "'");
        return path;
    }
    bool same(const std::string& a, const std::string& b) {
        // Starts as a failure, so only an exit status of 0 from cmp counts as equal. A missing
        // file makes cmp exit with 2 and so compares as different.
        int status = -1;
        devtest::run("cmp -s '" + a + "' '" + b + "'", &status);
        return status == 0;
    }
};

TEST_F(Playlists, FilesAreTheBytesOfTheFormat) {
    VARIANT one = items({u"E:\\Media\\Music\\a.mp3"});
    ASSERT_EQ(mgr_->createPlaylist(Bstr(u"one.plp"), &one), S_OK);
    EXPECT_TRUE(same(player_ + "/Playlists/one.plp",
                     iconvFile("PLP PLAYLIST\\r\\nVERSION 1.20\\r\\n\\r\\n"
                               "HDD, Media\\\\Music\\\\a.mp3\\r\\n\\r\\n")));
    VARIANT none = items({});
    ASSERT_EQ(mgr_->createPlaylist(Bstr(u"none.plp"), &none), S_OK);
    // An empty playlist is the header, its blank line and the closing blank line, hence three line
    // ends in a row after the version.
    EXPECT_TRUE(same(player_ + "/Playlists/none.plp",
                     iconvFile("PLP PLAYLIST\\r\\nVERSION 1.20\\r\\n\\r\\n\\r\\n")));
    EXPECT_FALSE(std::filesystem::exists(player_ + "/Playlists/one.plp.new"));
}

// A fresh player has no playlist folder yet: the first playlist makes it.
TEST_F(Playlists, TheFirstPlaylistOfAFreshPlayerMakesItsFolder) {
    std::filesystem::remove_all(player_ + "/Playlists");
    VARIANT one = items({u"E:\\Music\\a.mp3"});
    ASSERT_EQ(mgr_->createPlaylist(Bstr(u"first.plp"), &one), S_OK);
    EXPECT_EQ(read(u"first.plp"), std::vector<std::u16string>{u"Music\\a.mp3"});
    // A folder that cannot be made (a file stands in its place) is still a failure.
    std::filesystem::remove_all(player_ + "/Playlists");
    // With a plain file under the folder's name, the folder can neither be found nor created.
    std::ofstream(player_ + "/Playlists") << "a file";
    VARIANT two = items({});
    EXPECT_EQ(mgr_->createPlaylist(Bstr(u"second.plp"), &two), E_FAIL);
}

TEST_F(Playlists, TheReaderTakesWhatTheFormatAllowsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string text, extra;
        HRESULT result;
        std::vector<std::u16string> entries;
    };
    const std::string head = "PLP PLAYLIST\r\nVERSION 1.20\r\n\r\n";
    // Only the two header lines are strict: a wrong version or one trailing blank fails the whole
    // file. Damaged entry lines are skipped or cut instead, and the call still succeeds. An entry
    // starts after the first comma and any further commas and blanks, so "FLASH, , Music\a.mp3"
    // gives "Music\a.mp3". In the long case 255 of the 10000 letters survive, which with the five
    // characters of "HDD, " makes 260.
    const Case cases[] = {
        {"LF alone runs on",
         head + "HDD, a.mp3\nHDD, b.mp3\r\n\r\n",
         "",
         S_OK,
         {u"a.mp3\nHDD, b.mp3"}},
        {"CR in mid-line cuts", head + "HDD, a.mp3\rjunk\r\n\r\n", "", S_OK, {u"a.mp3"}},
        {"another version", "PLP PLAYLIST\r\nVERSION 1.21\r\n\r\nHDD, a.mp3\r\n", "", E_FAIL, {}},
        {"a trailing blank", "PLP PLAYLIST\r\nVERSION 1.20 \r\n\r\nHDD, a.mp3\r\n", "", E_FAIL, {}},
        {"another storage word",
         head + "FLASH, , Music\\a.mp3\r\n\r\n",
         "",
         S_OK,
         {u"Music\\a.mp3"}},
        {"an odd byte count", head + "HDD, a.mp3\r\n\r\n", "x", S_OK, {u"a.mp3"}},
        {"no comma or a leading comma",
         head + "HDD a.mp3\r\n, b.mp3\r\nHDD, c.mp3\r\n",
         "",
         S_OK,
         {u"c.mp3"}},
        {"a long line is cut",
         head + "HDD, " + std::string(10000, 'x') + "\r\n",
         "",
         S_OK,
         {std::u16string(255, u'x')}},
        {"only a header", "PLP PLAYLIST", "", E_FAIL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw("t.plp", c.text, c.extra);
        EXPECT_EQ(read(u"t.plp", c.result), c.entries);
    }
}

TEST_F(Playlists, EditsKeepTheStoredEntriesAndTheirWords) {
    raw("mix.plp",
        "PLP PLAYLIST\r\nVERSION 1.20\r\n\r\nFLASH, Music\\a.mp3\r\nHDD, Music\\b.mp3\r\n"
        "HDD, Music\\c.mp3\r\n\r\n");
    VARIANT add = items({u"E:\\Music\\d.mp3"});
    ASSERT_EQ(mgr_->addPlaylistItems(Bstr(u"mix.plp"), &add), S_OK);
    EXPECT_EQ(read(u"mix.plp"), (std::vector<std::u16string>{u"Music\\a.mp3", u"Music\\b.mp3",
                                                             u"Music\\c.mp3", u"Music\\d.mp3"}));
    // The word read from the file stays; new entries get HDD.
    EXPECT_TRUE(same(player_ + "/Playlists/mix.plp",
                     iconvFile("PLP PLAYLIST\\r\\nVERSION 1.20\\r\\n\\r\\n"
                               "FLASH, Music\\\\a.mp3\\r\\nHDD, Music\\\\b.mp3\\r\\n"
                               "HDD, Music\\\\c.mp3\\r\\nHDD, Music\\\\d.mp3\\r\\n\\r\\n")));
    // Two consecutive entries go; an item without drive matches only the stored form.
    VARIANT remove = items({u"E:\\Music\\b.mp3", u"Music\\c.mp3", u"music\\a.mp3"});
    // "E:\Music\b.mp3" loses its drive and matches; "music\a.mp3" differs in case and matches
    // nothing, yet the call still returns S_OK. Entries b and c are neighbours, so a loop that
    // steps on after erasing b would miss c.
    ASSERT_EQ(mgr_->removePlaylistItems(Bstr(u"mix.plp"), &remove), S_OK);
    EXPECT_EQ(read(u"mix.plp"), (std::vector<std::u16string>{u"Music\\a.mp3", u"Music\\d.mp3"}));
    VARIANT missing = items({u"x"});
    // Adding does not create a playlist that is absent.
    EXPECT_EQ(mgr_->addPlaylistItems(Bstr(u"nothere.plp"), &missing), E_FAIL);
    VARIANT noBlock;
    noBlock.vt = VT_BYREF | VT_I1;
    noBlock.byref = nullptr;
    EXPECT_EQ(mgr_->addPlaylistItems(Bstr(u"mix.plp"), &noBlock), E_INVALIDARG);
}

TEST_F(Playlists, ListingRenamingAndDeleting) {
    // "A.PLP" and "a.plp" are two files here, which needs a case-sensitive host file system. The
    // .pl and .aa files are there to be left out of the listing.
    for (const char* name : {"A.PLP", "a.plp", "b.qsl", "c.pl", "book.aa"})
        raw(name, "PLP PLAYLIST\r\nVERSION 1.20\r\n\r\n\r\n");
    std::filesystem::create_directories(player_ + "/Playlists/Sub");
    raw("Sub/d.plp", "PLP PLAYLIST\r\nVERSION 1.20\r\n\r\n\r\n");
    VARIANT list;
    ASSERT_EQ(mgr_->getDevicePlaylists(&list), S_OK);
    std::vector<std::u16string> found = taken(list);
    // Sorted because the listing's order is not part of what is checked. Capitals sort before
    // small letters, so "A.PLP" and "Sub" come ahead of "a.plp".
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::u16string>{u"E:\\Playlists\\A.PLP", u"E:\\Playlists\\Sub\\d.plp",
                                           u"E:\\Playlists\\a.plp", u"E:\\Playlists\\b.qsl"}));

    // A rename onto an existing name changes nothing and answers S_FALSE, not an error. A missing
    // source, tried below, gets the same answer.
    EXPECT_EQ(mgr_->renameDevicePlaylist(Bstr(u"a.plp"), Bstr(u"b.qsl")), S_FALSE);
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Playlists/a.plp"));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Playlists/b.qsl"));
    EXPECT_EQ(mgr_->renameDevicePlaylist(Bstr(u"a.plp"), Bstr(u"e.plp")), S_OK);
    EXPECT_EQ(mgr_->renameDevicePlaylist(Bstr(u"zz.plp"), Bstr(u"y.plp")), S_FALSE);

    EXPECT_EQ(mgr_->deletePlaylist(Bstr(u"e.plp")), S_OK);
    EXPECT_EQ(mgr_->deletePlaylist(Bstr(u"e.plp")), S_FALSE);
    EXPECT_EQ(mgr_->deletePlaylist(Bstr(u"E:\\Playlists\\b.qsl")), S_OK);  // inside: accepted
    BSTR root = nullptr;
    ASSERT_EQ(mgr_->getPortablePlaylistRoot(&root), S_OK);
    EXPECT_EQ(std::u16string(root), u"E:\\Playlists\\");
    SysFreeString(root);
    ASSERT_EQ(mgr_->getPortableVoicePlaylistRoot(&root), S_OK);
    EXPECT_EQ(std::u16string(root), u"E:\\Voice\\");
    SysFreeString(root);
}

// Names that would reach outside the playlist folders are refused and nothing is touched.
TEST_F(Playlists, NamesOutsideThePlaylistFoldersAreRefused) {
    touch("Music/keep.mp3");
    raw("a.plp", "PLP PLAYLIST\r\nVERSION 1.20\r\n\r\n\r\n");
    // A name must be bare or lie directly in the playlist folder. "Sub\x.plp" is refused although
    // the listing descends into Sub, and the fifth name shows that starting with the right folder
    // is not enough.
    const char16_t* bad[] = {u"..\\Music\\keep.mp3",
                             u"..",
                             u"Sub\\x.plp",
                             u"E:\\Music\\keep.mp3",
                             u"E:\\Playlists\\..\\Music\\keep.mp3",
                             u"F:\\Playlists\\a.plp"};
    for (const char16_t* name : bad) {
        SCOPED_TRACE(talmo::toUtf8(name));
        EXPECT_EQ(mgr_->deletePlaylist(Bstr(name)), E_INVALIDARG);
        VARIANT list = items({u"E:\\Music\\keep.mp3"});
        EXPECT_EQ(mgr_->createPlaylist(Bstr(name), &list), E_INVALIDARG);
        // The source exists and is valid, so the refusal can only come from the new name.
        EXPECT_EQ(mgr_->renameDevicePlaylist(Bstr(u"a.plp"), Bstr(name)), E_INVALIDARG);
    }
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Music/keep.mp3"));
    EXPECT_TRUE(std::filesystem::exists(player_ + "/Playlists/a.plp"));
    // Besides keep.mp3 surviving, this shows that no refused create left a new file in the music
    // folder.
    EXPECT_EQ(devtest::run("ls '" + player_ + "/Music'"), "keep.mp3\n");
}

}  // namespace

namespace {

// A second process writes a long playlist over an existing one and is killed at random moments:
// the file is always the old one or the new one, byte for byte.
TEST_F(Playlists, AKilledWriteLeavesTheOldFileOrTheNewOne) {
    VARIANT old = items({u"E:\\Music\\a.mp3", u"E:\\Music\\b.mp3"});
    ASSERT_EQ(mgr_->createPlaylist(Bstr(u"kill.plp"), &old), S_OK);
    const std::string file = player_ + "/Playlists/kill.plp";
    std::filesystem::copy_file(file, dir_ + "/old.plp");
    const std::vector<std::string> args{"playlist", "20000"};
    // An undisturbed run first: it gives the duration that scales the kill delays, and the
    // finished file to compare with.
    const long long whole = devtest::ProbeProcess::run(args);
    std::filesystem::copy_file(file, dir_ + "/new.plp");
    // If both files were equal, the check in the loop would pass whatever a killed write left.
    ASSERT_FALSE(same(dir_ + "/old.plp", dir_ + "/new.plp"));

    // A fixed seed repeats the same sequence of random numbers, though the delays still scale with
    // the measured duration.
    std::srand(99);
    int olds = 0, news = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Only the playlist itself is put back. Whatever a killed run left beside it stays, so the
        // next write has to cope with that too.
        std::filesystem::copy_file(dir_ + "/old.plp", file,
                                   std::filesystem::copy_options::overwrite_existing);
        // The range reaches a fifth past the full duration, so some kills can come after the write
        // has ended: a duration of 1000 gives delays from 0 to 1199. The lower bound of 1 avoids a
        // remainder by zero.
        devtest::ProbeProcess::killAfter(args, std::rand() % std::max<long long>(whole * 6 / 5, 1));
        const bool isOld = same(file, dir_ + "/old.plp"), isNew = same(file, dir_ + "/new.plp");
        EXPECT_TRUE(isOld || isNew);
        (isOld ? olds : news)++;
    }
    // The split is printed and not asserted, because it depends on the machine's timing.
    std::printf("old files %d, new files %d\n", olds, news);
}

}  // namespace
