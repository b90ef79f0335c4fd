// Lyric records in MP3 files, judged by mutagen and a frame walker of the test's own: where the
// USLT frames land, every other frame unchanged, the audio untouched, and damaged files left
// byte-identical.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "byte_source.h"
#include "lyrics_file.h"
#include "lyrics_fixture.h"
#include "lyrics_wma.h"
#include "record.h"
#include "song_info.h"
#include "win/drives.h"
#include "win/file.h"
#include "win/utf.h"
#include "win/volume_guard.h"

namespace talmo::lyrics {
namespace {

// Gives each test a table with one player, Q5MARK, and helpers that inspect files through a Python
// script in a separate process, so the writers are not checked by their own parsing code. The
// helpers take native paths; the code under test takes the Windows form from win().
class Mp3Lyrics : public test::KoreanTest {
  protected:
    void SetUp() override {
        KoreanTest::SetUp();
        ziptest::writeText(folder + "/PlayerInfos.ini",
                           "[Q5]\r\nName=Q5 player\r\nLDBMarkType=Q5MARK\r\n");
        // A fatal failure here keeps the test body from running, so the tests can count on exactly
        // one loaded player.
        ASSERT_EQ(
            players.build(text::toNarrow(ziptest::windows(folder) + u"\\PlayerInfos.ini", CP_ACP)),
            1);
    }
    // Returns what the script prints. A non-zero exit marks the test as failed, with the arguments
    // shown, but lets it go on. TALMO_SOURCE_DIR must be set, as it locates the script.
    std::string peer(const std::string& args) {
        int status = 0;
        std::string out =
            ziptest::run("/usr/bin/python3 " +
                             ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                            "/lyrics/tests/mp3_peer.py") +
                             " " + args,
                         &status);
        EXPECT_EQ(status, 0) << args;
        return out;
    }
    // A fixture of the given tag version (0: untagged) in the test's folder.
    std::string make(const std::string& name, int version, const std::string& extra = "") {
        const std::string path = folder + "/" + name;
        peer("make " + ziptest::quote(path) + " " + std::to_string(version) + " " + extra);
        return path;
    }
    std::u16string win(const std::string& native) { return ziptest::windows(native); }
    // The generator is seeded afresh on every call, so equal texts give equal bytes. The tests
    // depend on this when they compare a file's content with a second call to record().
    std::vector<std::uint8_t> record(const std::u16string& text = u"hello lyrics") {
        std::mt19937 rng(5);
        return buildLyricRecord(players.current(), {{kFirstPiece, 100, text}}, 128, rng);
    }
    // The frame walker's lines.
    std::vector<std::string> frames(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(peer("frames " + ziptest::quote(path)));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // One line per USLT frame, its record in hex, ready to compare with hex(record()).
    std::vector<std::string> uslt(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(peer("uslt " + ziptest::quote(path)));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Two lowercase digits per byte, high nibble first, as the script prints them: 0x5B becomes
    // "5b".
    static std::string hex(const std::vector<std::uint8_t>& bytes) {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (std::uint8_t b : bytes) {
            out += d[b >> 4];
            out += d[b & 15];
        }
        return out;
    }
    std::string audio(const std::string& path) { return peer("audio " + ziptest::quote(path)); }
    // cmp -s prints nothing and exits with 0 only when both files have the same bytes.
    bool identical(const std::string& a, const std::string& b) {
        int status = 0;
        ziptest::run("cmp -s " + ziptest::quote(a) + " " + ziptest::quote(b), &status);
        return status == 0;
    }
    // Lists whatever the folder holds beyond the expected names, so an empty result means no
    // temporary file was left. The final "|| true" is needed because grep exits with 1 when it
    // filters out every line.
    std::string leftovers() {
        return ziptest::run("cd " + ziptest::quote(folder) +
                            " && ls -a | grep -v -e '^\\.\\.\\?$' -e '\\.mp3$' -e '\\.ini$' -e "
                            "'registry' -e '\\.orig$' || true");
    }

    tags::FileSystem& files = tags::platformFileSystem();
    PlayerTable players;
};

// One path for each finder result, from a name without an extension to a file carrying the current
// player's record.
TEST_F(Mp3Lyrics, FinderCodes) {
    const std::string untagged = make("plain.mp3", 0);
    const std::string tagged = make("tagged.mp3", 3);
    const std::string unknown = make("unknown.mp3", 3, "uslt-middle");
    const std::string known = make("known.mp3", 3);
    // Puts a record with the loaded player's mark into the file, which sets it apart from the
    // fixture whose mark is unknown.
    ASSERT_EQ(writeMp3Narrow(files, win(known), record()), kWriteOk);
    std::vector<std::uint8_t> r;
    EXPECT_EQ(findLyricRecord(files, u"C:\\music\\noextension", players, r), kFoundNoExtension);
    EXPECT_EQ(findLyricRecord(files, u"C:\\music\\a.ogg", players, r), kFoundNotMusic);
    EXPECT_EQ(findLyricRecord(files, win(folder) + u"\\absent.mp3", players, r), kFoundUnreadable);
    EXPECT_EQ(findLyricRecord(files, win(untagged), players, r), kFoundNoTag);
    EXPECT_EQ(findLyricRecord(files, win(tagged), players, r), kFoundNoLyrics);
    EXPECT_EQ(findLyricRecord(files, win(unknown), players, r), kFoundUnknownMark);
    EXPECT_EQ(findLyricRecord(files, win(known), players, r), kFoundKnownMark);
    // The finder must also hand back the record whole, not just its code.
    EXPECT_EQ(r, record());
}

TEST_F(Mp3Lyrics, WritersKeepEveryOtherFrameAndTheAudio) {
    // Four combinations: tag versions 3 and 4, each with the narrow and the wide writer, and a
    // fresh file for every one.
    for (int version : {3, 4}) {
        for (bool wide : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (wide ? " wide" : " narrow"));
            const std::string path =
                make("v" + std::to_string(version) + (wide ? "w" : "n") + ".mp3", version);
            // Both snapshots must be taken before the write, since the file is changed in place of
            // the original.
            const std::vector<std::string> before = frames(path);
            const std::string sound = audio(path);
            const auto rec = record();
            ASSERT_EQ(wide ? writeMp3Wide(files, win(path), rec, players)
                           : writeMp3Narrow(files, win(path), rec),
                      kWriteOk);
            const std::vector<std::string> after = frames(path);
            // Exactly one USLT frame, holding the record byte for byte.
            EXPECT_EQ(uslt(path), std::vector<std::string>{hex(rec)});
            EXPECT_EQ(audio(path), sound);
            // The other frames, byte for byte, in their order.
            std::vector<std::string> kept;
            // Drops the lines a write may change: the new frame, the version line and the padding
            // line.
            for (const std::string& line : after)
                if (line.rfind("USLT", 0) != 0 && line.rfind("version", 0) != 0 &&
                    line.rfind("padding", 0) != 0)
                    kept.push_back(line);
            // The walker's output starts with the version line and ends with the padding line, so
            // the range leaves out the first and last entries to match the filter above.
            EXPECT_EQ(kept, std::vector<std::string>(before.begin() + 1, before.end() - 1));
            // Narrow puts the frame first; wide adds it after the others.
            EXPECT_EQ(wide ? after[after.size() - 2].substr(0, 4) : after[1].substr(0, 4), "USLT");
            EXPECT_EQ(leftovers(), "");
        }
    }
}

TEST_F(Mp3Lyrics, Id3v2ListsOurFramesAndTheNarrowWriterCanWriteElsewhere) {
    const std::string path = make("listed.mp3", 3);
    const std::string copy = folder + "/listed.orig";
    // The copy is the reference for the check that writing to another path leaves the source
    // alone.
    ziptest::run("cp " + ziptest::quote(path) + " " + ziptest::quote(copy));
    // An output path: a new file, the music file untouched.
    const std::string out = folder + "/out.mp3";
    ASSERT_EQ(writeMp3Narrow(files, win(path), record(), win(out)), kWriteOk);
    EXPECT_TRUE(identical(path, copy));
    EXPECT_EQ(uslt(out), std::vector<std::string>{hex(record())});
    EXPECT_EQ(audio(out), audio(path));
    // The output now exists, and the writer must refuse to overwrite it.
    EXPECT_EQ(writeMp3Narrow(files, win(path), record(), win(out)), kWriteFailed);  // exists
    // id3v2 reads the frames of a tag we rewrote.
    ASSERT_EQ(writeMp3Wide(files, win(path), record(), players), kWriteOk);
    int status = 0;
    // A second reader, the id3v2 tool, must accept the tag as well as the test's own walker.
    const std::string listing = ziptest::run("id3v2 -l " + ziptest::quote(path), &status);
    EXPECT_EQ(status, 0);
    // The first four frames come from the fixture and USLT from the writer; the listing is printed
    // if one is missing.
    for (const char* id : {"TIT2", "TPE1", "COMM", "APIC", "USLT"})
        EXPECT_NE(listing.find(id), std::string::npos) << id << "\n" << listing;
}

// A second write must replace the player's own record instead of adding another. The first pass
// has to create the tag, the second finds one already there.
TEST_F(Mp3Lyrics, TwiceIntoAnUntaggedFile) {
    const std::string narrow = make("n.mp3", 0), wide = make("w.mp3", 0);
    // Taken from one file but used for both, as the two fixtures are made with the same arguments.
    const std::string sound = audio(narrow);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(writeMp3Narrow(files, win(narrow), record(i ? u"second" : u"first")), kWriteOk);
        ASSERT_EQ(writeMp3Wide(files, win(wide), record(i ? u"second" : u"first"), players),
                  kWriteOk);
    }
    auto n = frames(narrow), w = frames(wide);
    // Three lines mean version, one USLT frame and padding, so a duplicate frame would show up as
    // a fourth.
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[1].substr(0, 4), "USLT");
    // The narrow writer leaves no padding, while the wide one leaves some, which must be all zero.
    EXPECT_EQ(n[2], "padding 0");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].substr(0, 4), "USLT");
    EXPECT_NE(w[2], "padding 0");
    EXPECT_EQ(w[2].find("nonzero"), std::string::npos);
    // The text of the second pass must be the one that survives.
    EXPECT_EQ(uslt(narrow), std::vector<std::string>{hex(record(u"second"))});
    EXPECT_EQ(uslt(wide), std::vector<std::string>{hex(record(u"second"))});
    EXPECT_EQ(audio(narrow), sound);
    EXPECT_EQ(audio(wide), sound);
}

TEST_F(Mp3Lyrics, UnknownMarkTypesAreReplacedInPlaceByTheWideWriter) {
    // The fixture starts with two USLT frames whose mark belongs to no loaded player.
    const std::string two = make("two.mp3", 3, "uslt-two");
    ASSERT_EQ(writeMp3Wide(files, win(two), record(), players), kWriteOk);
    // Each of the two unknown frames is overwritten with the record, so the count stays at two.
    EXPECT_EQ(uslt(two), (std::vector<std::string>{hex(record()), hex(record())}));
    auto f = frames(two);
    // Index 0 is the version line and 1 to 3 are the frames named here, which makes 4 the first
    // USLT position.
    EXPECT_EQ(f[4].substr(0, 4), "USLT");  // where the first one stood (after TIT2, TPE1, COMM)
    // The narrow writer puts its frame first and keeps the old one behind.
    const std::string middle = make("middle.mp3", 3, "uslt-middle");
    ASSERT_EQ(writeMp3Narrow(files, win(middle), record()), kWriteOk);
    auto m = frames(middle);
    EXPECT_EQ(m[1].substr(0, 4), "USLT");
    // Two frames: the new one in front and the unknown one that was already there.
    EXPECT_EQ(uslt(middle).size(), 2u);
}

TEST_F(Mp3Lyrics, Deletions) {
    // Narrow: the only frame goes with its tag.
    const std::string only = make("only.mp3", 0);
    const std::string sound = audio(only);
    ASSERT_EQ(writeMp3Narrow(files, win(only), record()), kWriteOk);
    EXPECT_TRUE(deleteMp3Narrow(files, win(only)));
    // The walker prints "none" for a file without a tag, so removing the last frame must remove
    // the tag too.
    EXPECT_EQ(frames(only), std::vector<std::string>{"none"});
    EXPECT_EQ(audio(only), sound);
    // With nothing left to delete, the second call reports false.
    EXPECT_FALSE(deleteMp3Narrow(files, win(only)));
    // Wide: the tag keeps its size, zero-filled behind the remaining frames.
    const std::string kept = make("kept.mp3", 3);
    ASSERT_EQ(writeMp3Wide(files, win(kept), record(), players), kWriteOk);
    // The walker's first line is compared as a whole before and after the deletion, so a changed
    // tag size would show.
    const std::string sizeBefore = frames(kept)[0];
    EXPECT_TRUE(deleteMp3Wide(files, win(kept)));
    auto after = frames(kept);
    EXPECT_EQ(after[0], sizeBefore);
    EXPECT_EQ(uslt(kept).size(), 0u);
    // The room of the deleted frame joins the padding and must hold no remains of the lyrics.
    EXPECT_EQ(after.back().find("nonzero"), std::string::npos);
    // The picture holds "USLT": never taken for a frame.
    const std::string picture = make("picture.mp3", 4);
    // A search for the bare letters would hit the picture data; false from both deleters shows
    // that they go by frame boundaries.
    EXPECT_FALSE(deleteMp3Narrow(files, win(picture)));
    EXPECT_FALSE(deleteMp3Wide(files, win(picture)));
}

// A read-only file is still written, and its mode must be 444 again afterwards. Both ways of
// writing are covered: the first write has to make room in the tag, the second finds it.
TEST_F(Mp3Lyrics, ReadOnlyStaysReadOnly) {
    for (bool wide : {false, true}) {
        const std::string path = make(wide ? "row.mp3" : "ron.mp3", 3);
        // The mode is set from outside, so the writer meets a file that is already read-only.
        ziptest::run("chmod 444 " + ziptest::quote(path));
        EXPECT_EQ(wide ? writeMp3Wide(files, win(path), record(), players)
                       : writeMp3Narrow(files, win(path), record()),
                  kWriteOk);
        EXPECT_EQ(ziptest::run("stat -c %a " + ziptest::quote(path)), "444\n");
        // In place this time (the tag has room now).
        EXPECT_EQ(wide ? writeMp3Wide(files, win(path), record(u"x"), players)
                       : writeMp3Narrow(files, win(path), record(u"x")),
                  kWriteOk);
        EXPECT_EQ(ziptest::run("stat -c %a " + ziptest::quote(path)), "444\n");
        // Proves that the second write really reached the file and did not merely report success.
        EXPECT_EQ(uslt(path).front(), hex(record(u"x")));
    }
}

// Each case spoils one property of a good tag. The writers must refuse it and leave the bytes
// alone, since a rewrite based on wrong sizes could destroy frames or audio.
TEST_F(Mp3Lyrics, DamagedTagsLeaveTheFileAsItWas) {
    const std::string base = make("base.mp3", 3);
    const std::string bytes = ziptest::readText(base);
    struct Case {
        const char* name;
        std::string content;
    };
    std::string longer = bytes;
    // Byte 6 is the top byte of the tag size, seven bits per byte, so 0x7F there claims at least
    // 127 * 2^21 = 266,338,304 bytes.
    longer[6] = 0x7F;  // a tag far longer than the file
    std::string past = bytes;
    // The tag header takes 10 bytes and the frame's identifier 4, so this is the top byte of the
    // first frame's size.
    past[10 + 4] = 0x7F;  // the first frame passes the body
    std::string truncated = bytes.substr(0, 300);
    std::string v22 = bytes;
    // Byte 3 is the tag's major version; 2 has a different frame layout from versions 3 and 4.
    v22[3] = 2;
    std::string unsync = bytes;
    // Byte 5 holds the tag flags, and its top bit announces unsynchronisation.
    unsync[5] = static_cast<char>(0x80);
    const Case cases[] = {{"longer.mp3", longer},
                          {"past.mp3", past},
                          {"truncated.mp3", truncated},
                          {"v22.mp3", v22},
                          {"unsync.mp3", unsync}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        ziptest::writeText(path, c.content);
        // The twin is the reference for the comparison below, and its suffix keeps it out of
        // leftovers().
        ziptest::writeText(path + ".orig", c.content);
        // The three operations run on the same file one after another, so the comparison
        // afterwards covers them together.
        const int narrow = writeMp3Narrow(files, win(path), record());
        const int wide = writeMp3Wide(files, win(path), record(), players);
        EXPECT_FALSE(deleteMp3Narrow(files, win(path)));
        // For the truncated file neither the write results nor the bytes are checked, just the
        // refused deletion and the absence of leftovers.
        if (std::string(c.name) != "truncated.mp3") {
            EXPECT_EQ(narrow, kWriteFailed);
            EXPECT_EQ(wide, kWriteFailed);
            EXPECT_TRUE(identical(path, path + ".orig"));
        }
        EXPECT_EQ(leftovers(), "");
    }
    // A missing file has its own code, distinct from the failure for a damaged one.
    EXPECT_EQ(writeMp3Narrow(files, win(folder) + u"\\absent.mp3", record()), kWriteUnreadable);
}

TEST_F(Mp3Lyrics, AFullDiskLeavesTheFileAsItWas) {
    const std::string mount = folder + "/small";
    int status = 0;
    // The small file system makes running out of space real without touching the machine's own
    // disk. Mounting needs rights the test may lack, in which case it is skipped.
    ziptest::run("mkdir -p " + ziptest::quote(mount) + " && mount -t tmpfs -o size=200k tmpfs " +
                     ziptest::quote(mount) + " 2>/dev/null",
                 &status);
    if (status != 0) GTEST_SKIP() << "no tmpfs mount here";
    const std::string path = mount + "/song.mp3";
    // The song is copied first and the filler takes 150,000 of the 204,800 bytes, so what remains
    // is too little for a second copy of the song.
    ziptest::run("cp " + ziptest::quote(make("song.mp3", 3)) + " " + ziptest::quote(path) +
                 " && head -c 150000 /dev/zero > " + ziptest::quote(mount + "/filler"));
    const std::string before = ziptest::readText(path);
    std::vector<std::uint8_t> big = record(std::u16string(100, u'x'));
    EXPECT_EQ(writeMp3Wide(files, win(path), big, players), kWriteFailed);
    EXPECT_EQ(ziptest::readText(path), before);
    // The listing must show just the two known files, so a partly written temporary file has to be
    // gone as well.
    EXPECT_EQ(ziptest::run("ls " + ziptest::quote(mount)), "filler\nsong.mp3\n");
    ziptest::run("umount " + ziptest::quote(mount));
}

TEST_F(Mp3Lyrics, WmaLyricsAttribute) {
    const std::string asfPeer =
        "/usr/bin/python3 " + ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                             "/platform/asf/tests/asf_peer.py");
    const std::string path = folder + "/song.wma";
    int status = 0;
    ziptest::run(asfPeer + " make " + ziptest::quote(path) + " 2 2 44100 64k", &status);
    ASSERT_EQ(status, 0);
    // Takes the text after the last tab of the attribute's line. "absent" keeps a missing
    // attribute apart from one with an empty value.
    auto lyricsOf = [&] {
        std::istringstream in(ziptest::run(asfPeer + " dump " + ziptest::quote(path)));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("WM/Lyrics\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
        return std::string("absent");
    };
    std::vector<std::uint8_t> r;
    // Before any write the WMA has no lyrics, which gives the later results a starting point.
    EXPECT_EQ(findLyricRecord(files, win(path), players, r), kFoundNoLyrics);
    ASSERT_EQ(writeWmaRecord(win(path), record()), kWriteOk);
    EXPECT_EQ(lyricsOf(), hex(record()));
    EXPECT_EQ(findLyricRecord(files, win(path), players, r), kFoundKnownMark);
    EXPECT_EQ(r, record());
    EXPECT_TRUE(deleteWmaRecord(win(path)));
    // Deleting leaves the attribute in place with an empty value, and the finder must treat that
    // as no lyrics.
    EXPECT_EQ(lyricsOf(), "");
    EXPECT_EQ(findLyricRecord(files, win(path), players, r), kFoundNoLyrics);
    EXPECT_EQ(writeWmaRecord(win(folder) + u"\\absent.wma", record()), kWriteUnreadable);

    // Longer than 7:10: the whole 64-bit duration.
    const std::string longer = folder + "/long.wma";
    // 431 seconds are 4,310,000,000 units of 100 nanoseconds, more than 32 bits can hold. A value
    // cut to 32 bits would come out at about 1.5 seconds.
    ziptest::run(asfPeer + " make " + ziptest::quote(longer) + " 431 1 22050 32k", &status);
    ASSERT_EQ(status, 0);
    const double seconds =
        std::atof(ziptest::run(asfPeer + " info " + ziptest::quote(longer)).c_str());
    EXPECT_NEAR(wmaDurationCs(win(longer)) / 100.0, seconds, 0.5);
    // Above 430 seconds, so a wrapped duration can't pass.
    EXPECT_GT(wmaDurationCs(win(longer)), 43000);
}

// On a player's volume that must be checked, a WMA's lyrics are neither saved nor removed: the
// file layer's guard refuses the metadata editor's save, and the song keeps its bytes.
TEST_F(Mp3Lyrics, WmaLyricsAreNotSavedOnAPlayerVolumeThatMustBeChecked) {
    const std::string player = folder + "/player";
    ziptest::run("mkdir -p " + ziptest::quote(player));
    const std::string path = player + "/song.wma";
    int status = 0;
    ziptest::run("/usr/bin/python3 " +
                     ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                    "/platform/asf/tests/asf_peer.py") +
                     " make " + ziptest::quote(path) + " 2 2 44100 64k",
                 &status);
    // This fatal check stands before the drive is set up, so an early exit leaves no mapping or
    // guard for later tests.
    ASSERT_EQ(status, 0);
    // Presents the folder as removable drive P:. The drive table is refreshed after each change of
    // the variable so that it takes effect.
    setenv("TALMO_DRIVES", ("P=" + player + ":removable").c_str(), 1);
    talmo::fs::refreshDrives();
    // The callback reports false on every call, so the volume stays one that must be checked
    // throughout the test.
    talmo::fs::guardVolume(
        u"P:\\", [] { return talmo::fs::VolumeRead(false); }, true);
    const std::string before = ziptest::readText(path);
    EXPECT_EQ(writeWmaRecord(win(path), record()), kWriteFailed);
    EXPECT_FALSE(deleteWmaRecord(win(path)));
    EXPECT_EQ(ziptest::readText(path), before);
    // Hidden names are listed too, so a temporary file beside the song would be noticed.
    EXPECT_EQ(ziptest::run("ls -A " + ziptest::quote(player)), "song.wma\n");
    // The guard and the environment variable outlast the test body, so both are undone here and
    // the drive table is refreshed for the tests that follow.
    talmo::fs::unguardVolume(u"P:\\");
    unsetenv("TALMO_DRIVES");
    talmo::fs::refreshDrives();
}

// Nor an MP3's: a song whose tag has no room for the lyrics gets no new file beside it (not even
// an empty temporary name), keeps its bytes, and the save fails with the volume to be checked.
TEST_F(Mp3Lyrics, Mp3LyricsAreNotSavedOnAPlayerVolumeThatMustBeChecked) {
    const std::string player = folder + "/player";
    ziptest::run("mkdir -p " + ziptest::quote(player));
    // Version 0 means no tag, so the lyrics can't fit in place and the writer would need a new
    // file.
    const std::string path = make("player/song.mp3", 0);
    setenv("TALMO_DRIVES", ("P=" + player + ":removable").c_str(), 1);
    talmo::fs::refreshDrives();
    talmo::fs::guardVolume(
        u"P:\\", [] { return talmo::fs::VolumeRead(false); }, true);
    const std::string before = ziptest::readText(path);
    EXPECT_EQ(writeMp3Wide(files, win(path), record(), players), kWriteFailed);
    // Read right after the write, before another call can replace the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_CORRUPT));
    EXPECT_EQ(ziptest::readText(path), before);
    EXPECT_EQ(ziptest::run("ls -A " + ziptest::quote(player)), "song.mp3\n");
    // Undone in the same order as in the WMA test: first the guard, then the drive it refers to.
    talmo::fs::unguardVolume(u"P:\\");
    unsetenv("TALMO_DRIVES");
    talmo::fs::refreshDrives();
}

TEST_F(Mp3Lyrics, SongFacts) {
    // "v1" adds the tag at the end of the file, from which readSongInfo takes the title and
    // artist.
    const std::string mp3 = make("facts.mp3", 3, "v1");
    SongInfoRecord info = readSongInfo(files, win(mp3), players);
    EXPECT_STREQ(info.songTitle, "Title");
    EXPECT_STREQ(info.songArtist, "Artist");
    EXPECT_EQ(info.bitRate, 128000);
    // Centiseconds with a wide margin: between one and three seconds pass.
    EXPECT_NEAR(info.durationCs, 200, 100);
    EXPECT_EQ(info.lyricsState, kFoundNoLyrics);
    // The single query must agree with the full reading above.
    EXPECT_EQ(songBitRate(files, win(mp3)), 128000);
    ASSERT_EQ(writeMp3Wide(files, win(mp3), record(), players), kWriteOk);
    info = readSongInfo(files, win(mp3), players);
    EXPECT_EQ(info.lyricsState, 100);
    // Byte 24 of the record, which carries the 128 that record() passes to the builder.
    EXPECT_EQ(info.recordBytes[1], 128);
    EXPECT_STREQ(info.markType, "Q5MARK");
    // The same mark type for another record version.
    ziptest::writeText(folder + "/other.ini",
                       "[Q5]\r\nName=Q5 player\r\nLDBMarkType=Q5MARK\r\nHiVersion=2\r\n");
    // This table knows the same mark but expects another high version, so the mark matches, the
    // version doesn't, and the state is 7.
    PlayerTable other;
    ASSERT_EQ(other.build(text::toNarrow(ziptest::windows(folder) + u"\\other.ini", CP_ACP)), 1);
    EXPECT_EQ(readSongInfo(files, win(mp3), other).lyricsState, 7);
    EXPECT_EQ(readSongInfo(files, win(make("plain.mp3", 0)), players).lyricsState, kFoundNoTag);
    EXPECT_EQ(readSongInfo(files, win(make("unknown.mp3", 3, "uslt-two")), players).lyricsState,
              kFoundUnknownMark);
    EXPECT_EQ(readSongInfo(files, win(folder) + u"\\absent.mp3", players).lyricsState,
              kFoundUnreadable);

    const std::string asfPeer =
        "/usr/bin/python3 " + ziptest::quote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                                             "/platform/asf/tests/asf_peer.py");
    const std::string wma = folder + "/facts.wma";
    int status = 0;
    // The two commands are joined with &&, so the one status checked below covers both making and
    // tagging the file.
    ziptest::run(asfPeer + " make " + ziptest::quote(wma) + " 3 2 44100 64k && " + asfPeer +
                     " tag " + ziptest::quote(wma) + " 'Title=s:Wma Title' 'Author=s:Wma Artist'",
                 &status);
    ASSERT_EQ(status, 0);
    info = readSongInfo(files, win(wma), players);
    EXPECT_STREQ(info.songTitle, "Wma Title");
    EXPECT_STREQ(info.songArtist, "Wma Artist");
    // The file lasts 3 seconds, so 300 centiseconds are expected, here within a tenth of a second.
    EXPECT_NEAR(info.durationCs, 300, 10);
    EXPECT_GT(info.bitRate, 0);
    EXPECT_EQ(info.lyricsState, kFoundNoLyrics);
    ASSERT_EQ(writeWmaRecord(win(wma), record()), kWriteOk);
    // The WMA path must reach the same verdict as the MP3 one for the player's own record.
    EXPECT_EQ(readSongInfo(files, win(wma), players).lyricsState, 100);
}

}  // namespace
}  // namespace talmo::lyrics
