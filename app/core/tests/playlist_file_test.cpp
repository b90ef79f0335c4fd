/*
 * Checks CPlaylistFile, which writes and reads song lists as XML, M3U and PLS, and the CSongItem
 * records those lists hold. The fixture maps drive E: to a temporary folder, so the tests hand the
 * class Windows paths and inspect the same files through native ones. Written files are judged by
 * outside tools such as xmllint and Python as well as by the class's own readers. The reader tests
 * go through tables of hand-made files in several encodings and dialects, and the last test checks
 * that a write that fails leaves the old file untouched. The return values differ by format, so
 * they are checked one by one.
 */
#include <gtest/gtest.h>

#include "playlist_file.h"
#include "support.h"
#include "win/text.h"

using shelltest::quote;
using shelltest::run;
using shelltest::u;

TEST(SongItem, DefaultsAndCopies) {
    CSongItem s;
    // These are the values a reader leaves in place for whatever a file does not mention; the XML
    // and M3U tests below meet several of them again.
    EXPECT_EQ(s.m_nMediaType, 14);
    EXPECT_EQ(s.m_nTrackNumber, -1);
    EXPECT_EQ(s.m_bFileExists, 1u);
    EXPECT_EQ(s.m_nCDTrack, -1);
    EXPECT_EQ(s.m_nSongID, 0);
    EXPECT_EQ(s.m_nDurationSeconds, 0u);
    EXPECT_EQ(s.m_strPath, u"");
    CSongItem filled;
    filled.m_nSongID = 7;
    filled.m_strPath = u"C:\\a.mp3";
    filled.m_strReserved3 = u"r3";
    filled.m_nAvailabilityFlag = 1;
    // Four thousand million is above the signed 32-bit limit of 2147483647 but below 4294967296,
    // so the size must be held and copied unsigned.
    filled.m_nFileSizeBytes = 4000000000u;
    s.CopyFrom(filled);
    EXPECT_EQ(s.m_nSongID, 7);
    EXPECT_EQ(s.m_strPath, u"C:\\a.mp3");
    EXPECT_EQ(s.m_strReserved3, u"r3");
    EXPECT_EQ(s.m_nAvailabilityFlag, 1);
    EXPECT_EQ(s.m_nFileSizeBytes, 4000000000u);
    // Copying an item onto itself must not empty its strings.
    s.CopyFrom(s);
    EXPECT_EQ(s.m_strPath, u"C:\\a.mp3");
}

namespace {

// Gives each test an empty folder seen as drive E: and a host that counts what it is asked. Since
// e() builds the Windows path and dir.path() the native path of the same file, a test can write
// through one and check through the other.
class Playlists : public ::testing::Test {
  protected:
    void SetUp() override { shelltest::useDrives("E=" + dir.path() + ":fixed"); }
    std::u16string e(const std::string& name) { return u"E:\\" + u(name); }
    // The UTF-16 file as UTF-8, judged by iconv.
    std::string utf8(const std::string& name) {
        return run("tail -c +3 " + quote(dir.path(name)) + " | iconv -f UTF-16LE -t UTF-8").out;
    }
    // Sets title, path and length only; the remaining fields keep the CSongItem defaults, such as
    // type 14 and track -1, which then show up in the expected output.
    static std::unique_ptr<CSongItem> song(const std::u16string& title, const std::u16string& path,
                                           std::uint32_t seconds = 215) {
        auto s = std::make_unique<CSongItem>();
        s->m_strTitle = title;
        s->m_strPath = path;
        s->m_nDurationSeconds = seconds;
        return s;
    }
    shelltest::TempDir dir;
    shelltest::RecordingHost host;
};

}  // namespace

TEST_F(Playlists, XmlFilesArePeerReadable) {
    SongList list;
    list.push_back(song(u"Rock & <Roll>", u"C:\\Music\\a.mp3"));
    list.push_back(song(u"", u"D:\\음악\\b.wma", 3));
    // This flag is what the file calls mLyric: 1 is written as true, and the second song, left at
    // its default, as false.
    list[0]->m_nContentSourceFlag = 1;
    list[0]->m_nMediaType = 0;
    list[0]->m_nYear = 1999;
    list[0]->m_nTrackNumber = 4;
    list[0]->m_strArtist = u"Artist";
    list.push_back(nullptr);  // skipped
    CPlaylistFile f;
    ASSERT_EQ(f.WriteXML(e("list.xml"), list), 0);
    // Writing shows one wait state on the host and must end it again; a depth other than 0 would
    // mean the two calls do not pair up.
    EXPECT_EQ(host.waits, 1);
    EXPECT_EQ(host.waitDepth, 0);
    // FF FE is the UTF-16LE byte order mark, which ReadXML needs to recognise the encoding: the
    // table below has a file without it that fails.
    EXPECT_EQ(dir.read("list.xml").substr(0, 2), "\xFF\xFE");
    auto lint = run("xmllint --noout " + quote(dir.path("list.xml")));
    EXPECT_EQ(lint.status, 0) << lint.out;
    // Prints the root and then each item's children in file order, so the expected text fixes the
    // order of the elements as well as their values.
    const std::string script =
        "import xml.etree.ElementTree as ET, sys\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "print(root.tag, root.get('version'))\n"
        "for item in root:\n"
        "    print(item.tag, '|'.join('%s=%s' % (c.tag, c.text) for c in item))\n";
    auto peer = run("/usr/bin/python3 -c " + quote(script) + " " + quote(dir.path("list.xml")));
    // Two conversions show here. Empty texts are written as a single blank, and the default track
    // -1 is written unsigned, as 4294967295, which is 2^32 - 1.
    EXPECT_EQ(peer.out,
              "playlist 1.0\n"
              "mediaItem mType=0|mTitle=Rock & <Roll>|mTime=215|mTrack=4|mArtist=Artist|mAlbum= |"
              "mGenre= |mYear=1999|mBitrate=0|mSampling=0|mSourceType=0|mLyric=true|"
              "mPath=C:\\Music\\a.mp3\n"
              "mediaItem mType=14|mTitle= |mTime=3|mTrack=4294967295|mArtist= |mAlbum= |mGenre= |"
              "mYear=0|mBitrate=0|mSampling=0|mSourceType=0|mLyric=false|mPath=D:\\음악\\b.wma\n");

    SongList back;
    ASSERT_EQ(f.ReadXML(e("list.xml"), back), 0);
    // Three entries went in and two come out, since the null one leaves no element behind.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->m_strTitle, u"Rock & <Roll>");
    EXPECT_EQ(back[0]->m_nContentSourceFlag, 1);
    EXPECT_EQ(back[0]->m_nTrackNumber, 4);
    EXPECT_EQ(back[0]->m_nMediaType, 0);
    // The blank written for an empty title is not removed on reading, so an empty title comes back
    // as one space and not as an empty string.
    EXPECT_EQ(back[1]->m_strTitle, u" ");
    EXPECT_EQ(back[1]->m_nTrackNumber, -1);
    EXPECT_EQ(back[1]->m_strPath, u"D:\\음악\\b.wma");
    EXPECT_EQ(back[1]->m_nDurationSeconds, 3u);
}

TEST_F(Playlists, XmlReadTable) {
    shelltest::OwnRegistry reg(dir);
    // 0x3b5 is 949, the code page the narrow Korean file below is written in. The settings are
    // refreshed after the import so that the new value is the one in use.
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Platform]\r\n"
        u"\"AnsiCodePage\"=dword:000003b5\r\n");
    talmo::text::refreshSettings();
    // The doubled backslash is for printf, which turns it into one, so the file holds E:\p.mp3.
    // Placing mPath before mType is deliberate input: the expected entry has the type but no path.
    const std::string item =
        "<mediaItem><mPath> E:\\\\p.mp3 </mPath><mType>5</mType><mTitle>t</mTitle></mediaItem>";
    // Each row is turned into a file named after it. The count is what ReadXML must add to the
    // list, and a result of -1 goes with adding nothing, even where a mediaItem was already
    // opened.
    struct Case {
        const char* name;
        std::string printfBytes;  // through printf, then iconv to the named encoding
        const char* encoding;     // "UTF-16LE" (with FF FE), "UTF-16LE-nobom", "CP949"
        int result;
        std::size_t count;
    } cases[] = {
        {"other-root", "<songs version='9'>" + item + "</songs>", "UTF-16LE", 0, 1},
        {"no-bom", "<playlist>" + item + "</playlist>", "UTF-16LE-nobom", -1, 0},
        {"narrow", "<playlist><mediaItem><mTitle>노래</mTitle></mediaItem></playlist>", "CP949", 0,
         1},
        {"malformed", "<playlist><mediaItem>", "UTF-16LE", -1, 0},
        {"no-items", "<playlist/>", "UTF-16LE", 0, 0},
    };
    CPlaylistFile f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string enc = c.encoding;
        std::string cmd = "printf " + quote(c.printfBytes) + " | iconv -f UTF-8 -t " +
                          (enc == "CP949" ? "CP949" : "UTF-16LE");
        // iconv writes no byte order mark for UTF-16LE, so FF FE, octal 377 376, is put in front
        // by hand. The row named no-bom carries another encoding name and so skips this step.
        if (enc == "UTF-16LE") cmd = "{ printf '\\377\\376'; " + cmd + "; }";
        ASSERT_EQ(run(cmd + " > " + quote(dir.path(c.name))).status, 0);
        SongList list;
        // With this entry in place the songs read start at index 1, and an unchanged list has size
        // 1.
        list.push_back(nullptr);  // the caller's entries stay
        EXPECT_EQ(f.ReadXML(e(c.name), list), c.result);
        EXPECT_EQ(list.size(), 1 + c.count);
        if (std::string(c.name) == "other-root") {
            // mPath stood before mType: the type is read, the path is not.
            EXPECT_EQ(list[1]->m_nMediaType, 5);
            EXPECT_EQ(list[1]->m_strPath, u"");
            EXPECT_EQ(list[1]->m_strTitle, u"t");
        }
        if (std::string(c.name) == "narrow") {
            EXPECT_EQ(list[1]->m_strTitle, u"노래");
        }
    }
    SongList none;
    EXPECT_EQ(f.ReadXML(e("missing.xml"), none), -1);
    // Trimmed path; numbers wrap modulo 2^32.
    ASSERT_EQ(run("{ printf '\\377\\376'; printf '%s' '<p><mediaItem><mTrack> +4294967295x</mTrack>"
                  "<mLyric>TRUE</mLyric><mPath>  C:\\x.mp3  </mPath></mediaItem></p>' | iconv -t "
                  "UTF-16LE; } > " +
                  quote(dir.path("numbers")))
                  .status,
              0);
    // The failed read above left the list empty, so this one starts from nothing. The track text
    // has a leading blank, a plus sign and a trailing x: the digits give 4294967295, which wraps
    // to -1. TRUE in capitals still sets the flag.
    ASSERT_EQ(f.ReadXML(e("numbers"), none), 0);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0]->m_nTrackNumber, -1);
    EXPECT_EQ(none[0]->m_nContentSourceFlag, 1);
    EXPECT_EQ(none[0]->m_strPath, u"C:\\x.mp3");
    // An empty list deletes the file.
    SongList empty;
    // Here an empty list answers -1, while the M3U and PLS writers answer 1 for it. The exit
    // status 2 of ls confirms that the file from the step before is gone.
    EXPECT_EQ(f.WriteXML(e("numbers"), empty), -1);
    EXPECT_EQ(run("ls " + quote(dir.path("numbers"))).status, 2);
    talmo::text::refreshSettings();
}

// What other players on Linux read: UTF-8 without a mark, native absolute paths, #EXTM3U and
// #EXTINF, and a PLS whose keys carry no blanks. Python stands in for such a player.
TEST_F(Playlists, M3uAndPlsWritersWriteWhatLinuxPlayersRead) {
    // The songs must exist as real files because the Python script below asks the system whether
    // each written path leads to one.
    dir.write("music/Über.mp3", "ID3");
    dir.write("music/夜明け.mp3", "ID3");
    SongList list;
    list.push_back(song(u"Über alles", e("music\\Über.mp3")));
    list.back()->m_strArtist = u"Die Band";
    list.push_back(nullptr);
    // A line break inside a title would split the entry in both formats. Carriage return and line
    // feed each become a blank, which is why the expected text has two blanks before zwei.
    list.push_back(song(u"夜明け\r\nzwei", e("music\\夜明け.mp3"), 7));
    CPlaylistFile f;
    // Success is 1 for M3U and PLS, but 0 for XML.
    ASSERT_EQ(f.WriteM3U(e("a.m3u"), list), 1);
    const std::string music = dir.path("music/");
    // The entry's text names the artist before the title, as players show it; a song without
    // an artist shows its title alone.
    EXPECT_EQ(dir.read("a.m3u"), "#EXTM3U\n#EXTINF:215,Die Band - Über alles\n" + music +
                                     "Über.mp3\n#EXTINF:7,夜明け  zwei\n" + music + "夜明け.mp3\n");
    ASSERT_EQ(f.WritePLS(e("a.pls"), list), 1);
    // configparser lowers the case of keys, hence file1 and title1, and with interpolation off a
    // percent sign in a path stays as it is. The count in the file decides how many entries are
    // asked for, so a count above the real number would raise an error and fail the status check.
    const std::string judge =
        "import configparser, os, sys\n"
        "m3u = open(sys.argv[1], encoding='utf-8', errors='strict').read().splitlines()\n"
        "for line in m3u:\n"
        "    if not line.startswith('#'): print('m3u', os.path.isfile(line), "
        "os.path.basename(line))\n"
        "pls = configparser.ConfigParser(interpolation=None)\n"
        "pls.read(sys.argv[2], encoding='utf-8')\n"
        "p = pls['playlist']\n"
        "for i in range(1, int(p['numberofentries']) + 1):\n"
        "    print('pls', os.path.isfile(p['file%d' % i]), p['title%d' % i], p['length%d' % i])\n"
        "print(p['version'])\n";
    auto r = run("/usr/bin/python3 -c " + quote(judge) + " " + quote(dir.path("a.m3u")) + " " +
                 quote(dir.path("a.pls")));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "m3u True Über.mp3\nm3u True 夜明け.mp3\n"
              "pls True Über alles 215\npls True 夜明け  zwei 7\n2\n");
    // The eleven characters are the section name with its brackets and the line feed, so anything
    // in front of them would show.
    EXPECT_EQ(dir.read("a.pls").substr(0, 11), "[playlist]\n") << "no byte order mark";
    // Our reader takes both back to the same songs.
    for (const char* name : {"a.m3u", "a.pls"}) {
        // The first title is not compared because the two formats store it differently: M3U has
        // the artist in front, PLS has the title alone.
        SongList back;
        if (std::string(name) == "a.m3u")
            f.ReadM3U(e(name), back);
        else
            f.ReadPLS(e(name), back);
        ASSERT_EQ(back.size(), 2u) << name;
        EXPECT_EQ(back[0]->m_strPath, e("music\\Über.mp3")) << name;
        EXPECT_EQ(back[1]->m_strPath, e("music\\夜明け.mp3")) << name;
        EXPECT_EQ(back[1]->m_strTitle, u"夜明け  zwei") << name;
        EXPECT_EQ(back[1]->m_nDurationSeconds, 7u) << name;
    }
    // A path too long for any buffer is written whole.
    SongList longList;
    // The path has 3 + 1000 + 4 = 1007 characters. Drive Q: is not mapped, so only the end of the
    // written line is checked.
    const std::u16string longPath = u"Q:\\" + std::u16string(1000, u'p') + u".mp3";
    longList.push_back(song(u"T", longPath));
    ASSERT_EQ(f.WriteM3U(e("long.m3u"), longList), 1);
    EXPECT_NE(dir.read("long.m3u").find(std::string(1000, 'p') + ".mp3\n"), std::string::npos);
    // An empty list leaves no file and still answers 1.
    SongList empty;
    // a.m3u exists from the first write and must disappear, while b.pls never existed and must not
    // be created. The folder listing checks both at once.
    EXPECT_EQ(f.WriteM3U(e("a.m3u"), empty), 1);
    EXPECT_EQ(f.WritePLS(e("b.pls"), empty), 1);
    EXPECT_EQ(run("ls -A " + quote(dir.path())).out, "a.pls\nlong.m3u\nmusic\n");
    // A folder that does not exist is a failure and gives -1, unlike an empty list.
    EXPECT_EQ(f.WriteM3U(u"E:\\missing\\x.m3u", list), -1);
}

TEST_F(Playlists, M3uReaderTable) {
    // The code page of lists that are not UTF-8 is set here, whatever another test left.
    shelltest::OwnRegistry reg(dir);
    // 0x4e4 is 1252, in which the single byte DC is Ü; the row named cp1252 depends on it.
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Platform]\r\n"
        u"\"AnsiCodePage\"=dword:000004e4\r\n");
    talmo::text::refreshSettings();
    // The name becomes the file name, and each tuple holds the path, title and seconds expected
    // for one entry, in order.
    struct Case {
        const char* name;
        // Literals are cut after \xDC because a hexadecimal escape takes every hex digit that
        // follows, and the b and e of ber would be read as part of it.
        std::string text;  // UTF-8, written narrow (or UTF-16 when the name says so)
        std::vector<std::tuple<std::u16string, std::u16string, std::uint32_t>> entries;
    };
    // Names without a drive or share are expected below the list's own folder, not the current
    // one.
    const std::u16string folder = u"E:\\lists\\";
    // In rooted-waits the line \c.mp3 gives no song, and the info line before it waits for the
    // next usable path, so ab\c.mp3 gets title W and 9 seconds. Blank lines do not use up the info
    // either. A length of -1 becomes 0. In the linux row %25 turns into a percent sign and
    // localhost is accepted as a host, but the path with a colon in its name and the address on
    // another host yield no entry.
    const Case cases[] = {
        {"ext",
         "#EXTM3U\r\n#EXTINF:215,My Title\r\nD:\\x.mp3\r\n",
         {{u"D:\\x.mp3", u"My Title", 215}}},
        {"negative", "#EXTM3U\n#EXTINF:-1,T\nbare.mp3\n", {{folder + u"bare.mp3", u"T", 0}}},
        {"unc", "#EXTM3U\n#EXTINF:5,U\n\\\\srv\\x.mp3\n", {{u"\\\\srv\\x.mp3", u"U", 5}}},
        {"rooted-waits",
         "#EXTM3U\n#EXTINF:9,W\n\\c.mp3\nab\\c.mp3\n",
         {{folder + u"ab\\c.mp3", u"W", 9}}},
        {"blank-between", "#EXTM3U\n#EXTINF:3,B\n\n\nb.mp3", {{folder + u"b.mp3", u"B", 3}}},
        {"plain",
         "#EXTINF:3,B\nC:\\a.mp3\r\nrel\\b.mp3\n\n\\\\s\\c.mp3\n",
         {{u"C:\\a.mp3", u"B", 3},  // an info line is never a song
          {folder + u"rel\\b.mp3", u"", 0},
          {u"\\\\s\\c.mp3", u"", 0}}},
        // Lists written on Linux: absolute paths, file addresses, relative paths with slashes,
        // UTF-8 names, directives of other players.
        {"linux",
         "#EXTM3U\n#PLAYLIST:Mix\n#EXTINF:5,Über\n" + dir.path("Über.mp3") +
             "\n#EXTALB:Album\nfile://" + dir.path("lists/%E5%A4%9C%E6%98%8E%E3%81%91%20x.mp3") +
             "\nfile://localhost" + dir.path("a%25b.mp3") +
             "\nsub/夜明け.mp3\n/never/a:b.mp3\nfile://otherhost/x.mp3\n",
         {{e("Über.mp3"), u"Über", 5},
          {folder + u"夜明け x.mp3", u"", 0},
          {e("a%b.mp3"), u"", 0},
          {folder + u"sub\\夜明け.mp3", u"", 0}}},
        {"bom",
         "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\xDC\n\xDC.mp3\n",
         {{folder + u"\uFFFD.mp3", u"\uFFFD", 1}}},  // marked UTF-8 stays UTF-8
        {"cp1252",
         "#EXTM3U\n#EXTINF:1,\xDC\n\xDC"
         "ber.mp3\n",
         {{folder + u"Über.mp3", u"Ü", 1}}},
        {"utf16",
         "#EXTM3U\r\n#EXTINF:1,음악\r\n노래.mp3\r\n",
         {{folder + u"노래.mp3", u"음악", 1}}},
    };
    CPlaylistFile f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("lists/") + c.name + ".m3u";
        dir.write("lists/.keep", "");
        // iconv is given no source encoding here and takes it from the locale, so the row needs a
        // UTF-8 locale. The text passes through %s, which keeps its backslashes as they are.
        if (std::string(c.name) == "utf16")
            ASSERT_EQ(run("mkdir -p " + quote(dir.path("lists")) +
                          " && { printf '\\377\\376'; printf '%s' " + quote(c.text) +
                          " | iconv -t UTF-16LE; } > " + quote(dir.path(name)))
                          .status,
                      0);
        else
            dir.write(name, c.text);
        SongList list;
        EXPECT_EQ(f.ReadM3U(e("lists\\" + std::string(c.name) + ".m3u"), list), 0);
        ASSERT_EQ(list.size(), c.entries.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->m_strPath, std::get<0>(c.entries[i])) << i;
            EXPECT_EQ(list[i]->m_strTitle, std::get<1>(c.entries[i])) << i;
            EXPECT_EQ(list[i]->m_nDurationSeconds, std::get<2>(c.entries[i])) << i;
        }
    }
    // A ".m3u8" list is UTF-8 whatever its bytes.
    dir.write("lists/bad.m3u8",
              "#EXTM3U\n\xDC"
              "ber.mp3\n");
    // The same byte DC that code page 1252 reads as Ü becomes U+FFFD here, because the extension
    // settles the encoding before the bytes are looked at.
    SongList eight;
    f.ReadM3U(e("lists\\bad.m3u8"), eight);
    ASSERT_EQ(eight.size(), 1u);
    EXPECT_EQ(eight[0]->m_strPath, folder + u"\uFFFDber.mp3");
    SongList none;
    // A missing file is reported as 0 with an empty list, whereas ReadXML answers -1; a caller
    // cannot tell a missing M3U from an empty one.
    EXPECT_EQ(f.ReadM3U(e("missing.m3u"), none), 0);
    EXPECT_TRUE(none.empty());
    // Kind 1 is the header, 2 an info line and 0 neither. The seconds are the text between the
    // colon and the first comma, so further commas belong to the title.
    EXPECT_EQ(f.GetM3ULineKind(u"#EXTM3U"), 1);
    EXPECT_EQ(f.GetM3ULineKind(u"EXTM3U"), 0);  // only after the first character
    EXPECT_EQ(f.GetM3ULineKind(u"#EXTINF:1,a"), 2);
    EXPECT_EQ(f.GetExtInfSeconds(u"#EXTINF:215,a,b"), u"215");
    talmo::text::refreshSettings();
}

TEST_F(Playlists, FilesAreReadWhole) {
    // Sizes around the reader's sizing and its read blocks.
    CPlaylistFile f;
    // 65536 and its two neighbours show an error of one byte at that size, and 200001 needs more
    // than three times as much.
    for (int size : {0, 1, 2, 3, 65535, 65536, 65537, 200001}) {
        SCOPED_TRACE(size);
        const std::string name = "bytes" + std::to_string(size);
        std::string want;
        // Multiplying by 7, an odd number, makes the pattern run through all 256 byte values. The
        // first zero byte stands at index 219, since 219 * 7 + 3 is 1536, so a reader that stopped
        // at a NUL would come up short.
        for (int i = 0; i < size; ++i)
            want += static_cast<char>((i * 7 + 3) % 256);
        dir.write(name, want);
        auto bytes = f.ReadFileBuffer(e(name));
        ASSERT_TRUE(bytes);
        // The buffer ends with two zero bytes beyond the content, enough to end narrow text as
        // well as UTF-16. An empty file thus gives two bytes, while a missing one gives no buffer
        // at all.
        ASSERT_EQ(bytes->size(), static_cast<std::size_t>(size) + 2);
        EXPECT_EQ(bytes->substr(0, static_cast<std::size_t>(size)), want);
        EXPECT_EQ(bytes->substr(static_cast<std::size_t>(size)), std::string(2, '\0'));
    }
    EXPECT_FALSE(f.ReadFileBuffer(e("missing")));
    // A long UTF-16 list with a stray last byte: every entry, the last one whole.
    ASSERT_EQ(run("{ printf '\377\376'; python3 -c 'print(\"#EXTM3U\", end=\"\\r\\n\"); "
                  "[print(\"#EXTINF:%d,Título %d\\r\\nD:\\\\m\\\\%05d.mp3\" % (i, i, i), "
                  "end=\"\\r\\n\") for i in range(6000)]' | iconv -t UTF-16LE; printf x; } > " +
                  quote(dir.path("long.m3u")))
                  .status,
              0);
    // The extra x makes the byte count odd. It is half a UTF-16 unit and must neither become a
    // song nor damage entry 5999, whose path and length are checked for that.
    SongList list;
    EXPECT_EQ(f.ReadM3U(e("long.m3u"), list), 0);
    ASSERT_EQ(list.size(), 6000u);
    EXPECT_EQ(list[0]->m_strTitle, u"Título 0");
    EXPECT_EQ(list[5999]->m_strPath, u"D:\\m\\05999.mp3");
    EXPECT_EQ(list[5999]->m_nDurationSeconds, 5999u);
    // One narrow byte: a plain list of one name in the list's folder; no bytes: no entries.
    dir.write("one.m3u", "x");
    SongList one;
    EXPECT_EQ(f.ReadM3U(e("one.m3u"), one), 0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->m_strPath, u"E:\\x");
    dir.write("none.m3u", "");
    SongList none;
    EXPECT_EQ(f.ReadM3U(e("none.m3u"), none), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(Playlists, PlsReaderTable) {
    // The files get no extension, so ReadPLS has to go by the content alone.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::tuple<std::u16string, std::u16string, std::uint32_t>> entries;
    };
    // NumberOfEntries decides how many songs come back: the first row claims three but describes
    // two, and the third is blank. Two thousand million claimed entries give three, as many as the
    // text has lines. A negative or absent count gives none. Only the first equals sign splits a
    // line, blanks around key and value are dropped, keys match in either case, and a length of -4
    // becomes 0.
    const Case cases[] = {
        {"three-of-two",
         "[playlist]\r\nNumberOfEntries=3\r\nFile1=C:\\a.mp3\r\nTitle1=A\r\nLength1=5\r\n"
         "File2 = C:\\a=b.mp3 \r\nLength2=-4\r\nVersion=2\r\n",
         {{u"C:\\a.mp3", u"A", 5}, {u"C:\\a=b.mp3", u"", 0}, {u"", u"", 0}}},
        {"huge-count",
         "[playlist]\nnumberofentries=2000000000\nfile1=x.mp3\n",
         {{e("x.mp3"), u"", 0}, {u"", u"", 0}, {u"", u"", 0}}},
        // Written on Linux: UTF-8 titles, a Title line left out, keys out of order.
        {"linux",
         "[playlist]\nFile2=sub/夜明け.mp3\nTitle2=夜明け\nFile1=" + dir.path("Über.mp3") +
             "\nLength2=61\nFile3=file://" + dir.path("a%20b.mp3") +
             "\nNumberOfEntries=3\nVersion=2\n",
         {{e("Über.mp3"), u"", 0}, {e("sub\\夜明け.mp3"), u"夜明け", 61}, {e("a b.mp3"), u"", 0}}},
        {"negative", "[playlist]\nNumberOfEntries=-2\nFile1=x.mp3\n", {}},
        {"no-count", "[playlist]\nFile1=x.mp3\n", {}},
    };
    CPlaylistFile f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.name, c.text);
        SongList list;
        EXPECT_EQ(f.ReadPLS(e(c.name), list), 0);
        ASSERT_EQ(list.size(), c.entries.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->m_strPath, std::get<0>(c.entries[i])) << i;
            EXPECT_EQ(list[i]->m_strTitle, std::get<1>(c.entries[i])) << i;
            EXPECT_EQ(list[i]->m_nDurationSeconds, std::get<2>(c.entries[i])) << i;
        }
    }
    // What our writer writes comes back.
    SongList list;
    // Both texts contain an equals sign, so the round trip fails if the reader splits at any but
    // the first.
    list.push_back(song(u"노래 = 1", u"C:\\a=b.mp3", 9));
    ASSERT_EQ(f.WritePLS(e("round.pls"), list), 1);
    SongList back;
    f.ReadPLS(e("round.pls"), back);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->m_strPath, u"C:\\a=b.mp3");
    EXPECT_EQ(back[0]->m_strTitle, u"노래 = 1");
    EXPECT_EQ(back[0]->m_nDurationSeconds, 9u);
    // The section line is passed over whatever its name, and the order of the two keys does not
    // matter.
    std::vector<std::u16string> lines{u"[x]", u"Version=2", u"NumberOfEntries=4"};
    EXPECT_EQ(f.GetPLSVersion(lines), 2);
    EXPECT_EQ(f.GetPLSEntryCount(lines), 4);
}

TEST_F(Playlists, AFailedWriteKeepsTheOldPlaylist) {
    SongList list;
    // The list has to exceed the 524288 bytes allowed below. The M3U info lines alone take 468890
    // bytes, and the song.mp3 line ends add at least 180000 more.
    for (int i = 0; i < 20000; ++i)
        list.push_back(song(u"Title " + u(std::to_string(i)), u"C:\\Music\\song.mp3"));
    dir.write("old.xml", "old playlist");
    dir.write("old.m3u", "old playlist");
    dir.write("old.pls", "old playlist");
    dir.write("ref", "old playlist");
    CPlaylistFile f;
    // Adding 10 turns the writer's -1 into 9, while success would give 10 for XML and 11 for the
    // others, so each outcome is a distinct positive number.
    EXPECT_EQ(
        shelltest::inLimitedChild(1 << 19, [&] { return f.WriteXML(e("old.xml"), list) + 10; }), 9);
    EXPECT_EQ(
        shelltest::inLimitedChild(1 << 19, [&] { return f.WriteM3U(e("old.m3u"), list) + 10; }), 9);
    EXPECT_EQ(
        shelltest::inLimitedChild(1 << 19, [&] { return f.WritePLS(e("old.pls"), list) + 10; }), 9);
    for (const char* name : {"old.xml", "old.m3u", "old.pls"})
        EXPECT_TRUE(shelltest::same(dir.path(name), dir.path("ref"))) << name;
    // Apart from the old files and the reference nothing may remain, so a partly written temporary
    // file would show up here.
    EXPECT_EQ(run("ls -A " + quote(dir.path())).out, "old.m3u\nold.pls\nold.xml\nref\n");
}
