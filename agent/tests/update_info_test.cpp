// The update descriptions: addresses, the readers over local copies (versions, INI_VERSION, the
// release-notes key, mirrors, long lines, refused names and digests) and the fetches from the
// loopback server (request lines, failed fetches never read a stale copy).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_settings.h"
#include "loopback_server.h"
#include "support.h"
#include "update_info.h"
#include "win/utf.h"

namespace {

using namespace agent;
using shelltest::OwnRegistry;
using shelltest::TempDir;

// GoogleTest builds a new fixture object for each test, so the temporary directory and registry
// start afresh each time. SetUp then points the shell's "cache" folder into that directory, which
// is where the download tests plant stale files and look for fetched ones.
class UpdateInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path("cache"));
        std::u16string cache = shelltest::win(dir.path("cache"));
        std::u16string escaped;
        // Backslash is the escape character inside a quoted value of registry import text, so the
        // path's own backslashes are doubled. A single one would be taken as the start of an
        // escape and the folder path would come out wrong.
        for (char16_t c : cache) {
            if (c == u'\\') escaped += u'\\';
            escaped += c;
        }
        registry.import(
            u"[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell "
            u"Folders]\n\"cache\"=\"" +
            escaped + u"\"\n");
    }
    // A description as a local file; its path in the Windows form.
    std::u16string file(const std::string& text, const std::string& name = "desc.inf") {
        // The default name is shared, so a second call writes over the description of the first. A
        // path returned earlier then leads to the new text; read it before calling again, or pass
        // another name.
        dir.write(name, text);
        return shelltest::win(dir.path(name));
    }
    // The order of these members matters: the registry is initialised from the directory, and C++
    // constructs members in declaration order and destroys them in reverse.
    TempDir dir;
    OwnRegistry registry{dir};
    // String 545 is the language name that AddressPart(545) turns into "eng" in the address tests.
    shelltest::Strings strings{{{545, u"ENG"}, {168, u""}, {169, u""}}};
};

TEST_F(UpdateInfo, ProgramVersionsAndKeys) {
    UPDATE_INFO info;
    ASSERT_TRUE(ReadUpdateInf(file("[TALMO_HUB]\r\nversion = 1,3,0,2\r\ninfo = Talmo Hub\r\n"
                                   "beta = 1\r\ntarget = setup.run\r\nurl = http://h/setup.run\r\n"
                                   "history = http://h/notes.txt\r\n"),
                              info));
    EXPECT_EQ(info.strVersion, u"1.3.0.2");
    EXPECT_EQ(info.nVersion, 1300u);
    EXPECT_EQ(info.nRevision, 2u);
    EXPECT_EQ(info.nBeta, 1);
    EXPECT_EQ(info.strInfo, u"Talmo Hub");
    EXPECT_EQ(info.strTarget, u"setup.run");
    EXPECT_EQ(info.strUrl, u"http://h/setup.run");
    EXPECT_EQ(info.strHistory, u"http://h/notes.txt");
    // The digest is optional: its absence leaves the field empty and does not refuse the
    // description.
    EXPECT_TRUE(info.strSha256.empty());

    // Without the blanks around "=" the key is not found.
    UPDATE_INFO bare;
    // The read still succeeds, because a version that is not found counts as absent rather than
    // malformed. It leaves 0 and an empty text, whereas a key found with an empty value is
    // refused, as the table of versions further down shows.
    ASSERT_TRUE(ReadUpdateInf(file("[TALMO_HUB]\nversion=1\ntarget = a.run\n"), bare));
    EXPECT_EQ(bare.nVersion, 0u);
    EXPECT_EQ(bare.strVersion, u"");

    // A long line stays one line: the key after it is still found.
    UPDATE_INFO longLine;
    ASSERT_TRUE(ReadUpdateInf(
        file("[TALMO_HUB]\ninfo = " + std::string(1500, 'x') + "\ntarget = a.run\n"), longLine));
    EXPECT_EQ(longLine.strInfo.size(), 1500u);
    EXPECT_EQ(longLine.strTarget, u"a.run");
}

TEST_F(UpdateInfo, VersionComparisonTakesThePartsInOrder) {
    const struct {
        unsigned published[4], installed[4];
        bool newer;
    } rows[] = {{{1, 2, 0, 1}, {1, 2, 0, 1}, false},  {{1, 2, 0, 2}, {1, 2, 0, 1}, true},
                {{1, 1, 9, 9}, {1, 2, 0, 1}, false},  {{2, 0, 0, 0}, {1, 10, 0, 0}, true},
                {{1, 10, 0, 0}, {2, 0, 0, 0}, false}, {{0, 0, 0, 1}, {0, 0, 0, 0}, true}};
    for (const auto& row : rows)
        EXPECT_EQ(IsNewerVersion(row.published, row.installed, 4), row.newer)
            << row.published[0] << "." << row.published[1] << " vs " << row.installed[0] << "."
            << row.installed[1];
    // The nines make it visible that text without a number writes zeros into the parts instead of
    // leaving the caller's old values in place.
    unsigned parts[2] = {9, 9};
    SplitVersionText(u"1,11", parts, 2);
    EXPECT_EQ(parts[0], 1u);
    EXPECT_EQ(parts[1], 11u);
    SplitVersionText(u"x", parts, 2);
    EXPECT_EQ(parts[0], 0u);
    EXPECT_EQ(parts[1], 0u);
}

// A version that is not one refuses its description, so that junk is never an update.
TEST_F(UpdateInfo, AVersionThatIsNoVersionRefusesTheDescription) {
    // The table fixes the grammar: blanks around a part are allowed, missing parts are zero, a
    // fifth part is ignored, and a part may be at most 65535. An empty part, a sign, a hexadecimal
    // prefix or trailing text refuses the whole description. The zero parts of refused rows are
    // not compared.
    const struct {
        const char* version;
        bool ok;
        unsigned parts[4];
    } rows[] = {
        {"1.3.0.2", true, {1, 3, 0, 2}},
        {"1,3,0,2", true, {1, 3, 0, 2}},
        {" 2 . 0 ", true, {2, 0, 0, 0}},
        {"7", true, {7, 0, 0, 0}},
        {"65535.0.0.0", true, {65535, 0, 0, 0}},
        {"junk", false, {}},
        {"9junk", false, {}},
        {"2.0.0.0 beta", false, {}},
        {"1.2.x.3", false, {}},
        {"1..2", false, {}},
        {"1.2.0.1.5", true, {1, 2, 0, 1}},
        {"99999999999.0.0.0", false, {}},
        {"65536", false, {}},
        {"-1.0.0.0", false, {}},
        {"0x10", false, {}},
        {"", false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        UPDATE_INFO info;
        // The target is valid in each row, so a refusal can come from the version alone.
        const std::string text =
            std::string("[TALMO_HUB]\nversion = ") + row.version + "\ntarget = a.run\n";
        ASSERT_EQ(ReadUpdateInf(file(text), info) != FALSE, row.ok);
        if (row.ok)
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(info.aParts[i], row.parts[i]) << i;
        // The two-part versions of the player's descriptions follow the same rule.
        UPDATE_INFO boot;
        // The section name is an input of this reader and has to be set before the call, unlike
        // the fixed [TALMO_HUB] section of ReadUpdateInf.
        boot.strSection = u"P";
        ASSERT_EQ(ReadBootloaderInf(
                      file("[P]\nversion = " + std::string(row.version) + "\ntarget = b.bin\n"),
                      boot) != FALSE,
                  row.ok);
        if (row.ok)
            EXPECT_EQ(boot.nVersion * 100 + boot.nRevision, row.parts[0] * 100 + row.parts[1]);
    }
}

TEST_F(UpdateInfo, IniVersionOtherThanOneRefusesTheDescription) {
    // A missing section and a section without a version key both pass; the refusal needs a version
    // that is present and differs from 1.
    const struct {
        const char* head;
        bool ok;
    } rows[] = {{"", true},
                {"[INI_VERSION]\nversion = 1\n", true},
                {"[INI_VERSION]\nversion = 2\n", false},
                {"[INI_VERSION]\nother = 2\n", true}};
    for (const auto& row : rows) {
        UPDATE_INFO info;
        EXPECT_EQ(ReadUpdateInf(file(std::string(row.head) + "[TALMO_HUB]\ntarget = a.run\n"),
                                info) != FALSE,
                  row.ok)
            << row.head;
    }
}

TEST_F(UpdateInfo, NamesAndDigestsThatCouldMisleadAreRefused) {
    const std::string good(64, 'a');
    // The target becomes a local file name, so separators, a drive colon, "..", control
    // characters, an empty name and one of 256 characters are refused. A digest, when given, must
    // be 64 hexadecimal digits of either case: 63 digits, or 63 and a "g", refuse the description.
    const struct {
        std::string lines;
        bool ok;
    } rows[] = {
        {"target = setup.run\n", true},
        {"target = setup.run\nsha256 = " + std::string(64, 'A') + "\n", true},
        {"target = ..\\x\n", false},
        {"target = a/b\n", false},
        {"target = C:x\n", false},
        {"target = \n", false},
        {"target = ..\n", false},
        {"target = a\tb\n", false},
        {"target = " + std::string(256, 'n') + "\n", false},
        {"url = http://h/a\n", false},  // no target at all
        {"target = a.run\nsha256 = " + std::string(63, 'a') + "\n", false},
        {"target = a.run\nsha256 = " + std::string(63, 'a') + "g\n", false},
    };
    for (const auto& row : rows) {
        UPDATE_INFO info;
        EXPECT_EQ(ReadUpdateInf(file("[TALMO_HUB]\n" + row.lines), info) != FALSE, row.ok)
            << row.lines;
    }
    // The digest is stored in lower case, so the case used by the publisher does not matter when
    // it is compared with lower-case hexadecimal output.
    UPDATE_INFO info;
    ASSERT_TRUE(ReadUpdateInf(
        file("[TALMO_HUB]\ntarget = a.run\nsha256 = " + std::string(64, 'A') + "\n"), info));
    EXPECT_EQ(info.strSha256, std::string(64, 'a'));

    // A description past the size limit is refused whatever it holds.
    std::string big = "[TALMO_HUB]\ntarget = a.run\n";
    // The valid target stands before the 71,680 filler characters, so the size is what refuses
    // this text, not a missing key.
    big += "; " + std::string(70 * 1024, 'x') + "\n";
    EXPECT_FALSE(ReadUpdateInf(file(big), info));

    // The same name rule, tested directly. Two dots are refused even in the middle of a name, as
    // in "a..b", and so is the control character 0x7f.
    const struct {
        const char16_t* name;
        bool ok;
    } names[] = {{u"Q5FW.img", true},   {u"a..b", false}, {u"/etc/x", false},
                 {u"..\\..\\x", false}, {u"x:", false},   {u"a\x7f", false}};
    for (const auto& n : names)
        EXPECT_EQ(IsBareFileName(n.name), n.ok) << talmo::toUtf8(n.name);
}

// The key made of the language and "_history" is tried first and the plain "history" is the
// fallback. The fallback applies when the language key is missing (eng), when it is empty (kor in
// P2), and when no language is given.
TEST_F(UpdateInfo, FirmwareNotesFollowTheInterfaceLanguage) {
    const std::string text =
        "[P1]\nversion = 1,11\nname = Q5FW.img\nfont = font.fnt\nfirmware_size = 4096\n"
        "font_size = 100\nurl_name = http://h/i\nurl_font = http://h/f\n"
        "kor_history = http://h/kor.txt\nhistory = http://h/all.txt\n"
        "[P2]\nversion = 2.0\nkor_history = \nhistory = http://h/all.txt\n";
    // This path is read up to the last check on P1; the refusal checks at the end write over the
    // same file, so they have to stay after it.
    const std::u16string path = file(text);
    const struct {
        const char16_t* section;
        const char16_t* language;
        const char16_t* notes;
    } rows[] = {{u"P1", u"kor", u"http://h/kor.txt"},
                {u"P1", u"eng", u"http://h/all.txt"},
                {u"P1", u"", u"http://h/all.txt"},
                {u"P2", u"kor", u"http://h/all.txt"}};
    for (const auto& row : rows) {
        UPDATE_INFO info;
        info.strSection = row.section;
        ASSERT_TRUE(ReadFirmwareInf(path, row.language, info));
        EXPECT_EQ(info.strHistory, row.notes) << talmo::toUtf8(row.language);
    }
    UPDATE_INFO info;
    info.strSection = u"P1";
    ASSERT_TRUE(ReadFirmwareInf(path, u"eng", info));
    // Firmware versions have two parts that stay separate: 1,11 gives version 1 and revision 11,
    // with no folding into one number as for the program.
    EXPECT_EQ(info.nVersion, 1u);
    EXPECT_EQ(info.nRevision, 11u);
    EXPECT_EQ(info.nImageSize, 4096);
    EXPECT_EQ(info.nFontSize, 100);
    EXPECT_EQ(info.strTarget, u"Q5FW.img");
    EXPECT_EQ(info.strFont, u"font.fnt");
    // The font's name and digest are held to the same rules as the image's, and one bad value
    // refuses the section.
    UPDATE_INFO bad;
    bad.strSection = u"P";
    EXPECT_FALSE(ReadFirmwareInf(file("[P]\nname = ..\\..\\x\n"), u"", bad));
    EXPECT_FALSE(ReadFirmwareInf(file("[P]\nfont = /etc/x\n"), u"", bad));
    EXPECT_FALSE(ReadFirmwareInf(file("[P]\nsha256_font = 12\n"), u"", bad));
}

// Sections are read by number from LINK_1 on. LINK_3 is missing, so reading stops there and LINK_4
// is not returned although it is complete.
TEST_F(UpdateInfo, MirrorsEndAtTheFirstGap) {
    std::vector<LINK_INFO> links;
    ASSERT_TRUE(ReadLinksInf(file("[LINK_1]\ninfo = a\nurl = one.example\nlocation = One\n"
                                  "[LINK_2]\ninfo = b\nurl = two.example/p\nlocation = Two\n"
                                  "[LINK_4]\ninfo = d\nurl = four.example\nlocation = Four\n"),
                             links));
    // An ASSERT, because the next lines index links[1] and would read out of bounds if the list
    // were shorter.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].strUrl, u"two.example/p");
    EXPECT_EQ(links[1].strLocation, u"Two");

    // The scheme comes from the configured host, http when it has none, so a mirror list cannot
    // change it. A mirror's port and path are kept, its host is lowered and a trailing slash
    // dropped. A mirror that brings its own scheme, user information or a blank, or that is empty,
    // yields an empty host.
    const struct {
        const char16_t* configured;
        const char16_t* url;
        const char16_t* host;
    } rows[] = {
        {u"update.example", u"Mirror.example/", u"http://mirror.example"},
        {u"https://update.example", u"mirror.example:8443/p", u"https://mirror.example:8443/p"},
        {u"update.example", u"http://mirror.example", u""},
        {u"update.example", u"user:pw@mirror.example", u""},
        {u"update.example", u"mirror example", u""},
        {u"update.example", u"", u""}};
    for (const auto& row : rows)
        EXPECT_EQ(MirrorHost(row.configured, row.url), row.host) << talmo::toUtf8(row.url);
}

TEST_F(UpdateInfo, AddressesAndHosts) {
    EXPECT_EQ(UpdateAddress(u"Update.Example", u"eng", u"update.inf"),
              u"http://update.example/q5/eng/update.inf");
    EXPECT_EQ(UpdateAddress(u"HTTPS://U.example", u"ENG", u"links.inf"),
              u"https://u.example/q5/eng/links.inf");
    EXPECT_EQ(UpdateAddress(u"", u"eng", u"update.inf"), u"");
    // No host configured anywhere: nothing to ask.
    EXPECT_EQ(UpdateHost(false), u"");
    // This import has to follow the check for an empty host, since the values stay in the test's
    // registry from here on.
    registry.import(
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n\"updatehost\"=\"HTTP://A.example/\"\n"
        u"\"firmwarehost\"=\"b.example\"\n");
    EXPECT_EQ(UpdateHost(false), u"http://a.example");
    EXPECT_EQ(UpdateHost(true), u"b.example");
    EXPECT_EQ(AddressPart(545), u"eng");
}

TEST_F(UpdateInfo, FetchesAskTheExpectedAddressesAndNeverReadAStaleCopy) {
    talmo::httptest::LoopbackServer server(dir.path("server"));
    server.setRoutes({{"/q5/eng/update.inf", "[TALMO_HUB]\nversion = 1.2.0.3\ntarget = a.run\n"},
                      {"/q5/eng/links.inf", "[LINK_1]\ninfo = a\nurl = m\nlocation = M\n"},
                      {"/q5/kor/firmware.inf", "gone", "normal", 404}});
    registry.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\n\"updatehost\"=\"" +
                    talmo::toUtf16("HTTP://" + server.host() + "/") + u"\"\n");
    const std::u16string host = UpdateHost(false);
    UPDATE_INFO info;
    // The upper-case file name, like the scheme in the registry, must be lowered on the way: the
    // route exists as /q5/eng/update.inf.
    ASSERT_TRUE(DownloadUpdateInf(UpdateAddress(host, AddressPart(545), u"UPDATE.INF"), info));
    EXPECT_EQ(info.strVersion, u"1.2.0.3");
    std::vector<LINK_INFO> links;
    ASSERT_TRUE(DownloadLinksInf(UpdateAddress(host, u"eng", u"links.inf"), links));
    EXPECT_EQ(links.size(), 1u);

    // A stale copy of a description stays unread when its fetch fails.
    dir.write("cache/firmware.inf", "[P]\nversion = 9.9\nname = old.img\n");
    UPDATE_INFO firmware;
    firmware.strSection = u"P";
    EXPECT_FALSE(DownloadFirmwareInf(UpdateAddress(host, u"kor", u"firmware.inf"), u"", firmware));
    // Reading the planted copy would have set 9 here; 0 shows that the caller's structure was left
    // without its version.
    EXPECT_EQ(firmware.nVersion, 0u);

    // A description past the limit is not kept.
    server.setRoutes({{"/q5/eng/update.inf",
                       "[TALMO_HUB]\ntarget = a.run\n;" + std::string(70 * 1024, 'x') + "\n"}});
    UPDATE_INFO big;
    EXPECT_FALSE(DownloadUpdateInf(UpdateAddress(host, u"eng", u"update.inf"), big));

    // The whole list is compared in order, so a retry after the 404 or after the oversized answer
    // would show up as an extra request.
    const std::vector<std::string> expected = {"/q5/eng/update.inf", "/q5/eng/links.inf",
                                               "/q5/kor/firmware.inf", "/q5/eng/update.inf"};
    EXPECT_EQ(server.requests(), expected);
    // rfind with start position 0 can match just at the beginning, which makes this a test for the
    // prefix.
    for (const std::string& agentName : server.agents())
        EXPECT_EQ(agentName.rfind("tHubSentry/", 0), 0u) << agentName;
}

// The boot loader is fetched in the background, where no one waits for it: a slow but steady
// download runs past the whole-time bound of the descriptions (the two time-outs together) and
// completes, and only one slower than the low-speed limit is given up.
TEST_F(UpdateInfo, ABootLoaderDownloadIsBoundedByItsSpeedNotByAWholeTime) {
    talmo::httptest::LoopbackServer server(dir.path("server"));
    long connect = 0, stall = 0;
    // The current values must be read before they are changed below, as they are what the guard
    // puts back.
    GetTransferTimeouts(connect, stall);
    // The destructor restores the process-wide time-outs on each way out of the test, including an
    // early return from a failed ASSERT, so that later tests do not inherit the short ones.
    struct Restore {
        long connect, stall;
        ~Restore() { SetTransferTimeouts(connect, stall); }
    } restore{connect, stall};
    // A whole-time bound of 3 s; the low-speed limit 64 bytes a second over 2 s.
    SetTransferTimeouts(1, 2);
    // At 400 bytes a second the 2000 bytes take 5 s, past the 3 s bound yet above the 64-byte
    // limit. At 20 bytes a second they would take 100 s, and the transfer is dropped once it has
    // stayed below the limit for 2 s.
    const std::string loader(2000, 'L');  // 5 s at 400 bytes a second
    dir.write("loader.bin", loader);
    // sha256sum prints the 64 digits first and the file name after them; the cut keeps the digest
    // alone.
    const std::string digest =
        shelltest::run("sha256sum " + shelltest::quote(dir.path("loader.bin"))).out.substr(0, 64);
    server.setRoutes({{"/steady", loader, "drip", 200, {}, {}, 400},
                      {"/crawl", loader, "drip", 200, {}, {}, 20}});
    const struct {
        const char* path;
        BOOL fetched;
    } rows[] = {{"/steady", TRUE}, {"/crawl", FALSE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        UPDATE_INFO info;
        info.strTarget = u"boot.bin";
        info.strUrl = talmo::toUtf16("http://" + server.host() + row.path);
        info.strSha256 = digest;
        EXPECT_EQ(DownloadBootloaderFile(info), row.fetched);
        // A transfer that was given up must leave no partial content under the target name.
        // Comparing inside EXPECT_TRUE also keeps the 2000 bytes out of a failure message.
        EXPECT_TRUE(dir.read("cache/boot.bin") == (row.fetched ? loader : ""));
        // Without this the complete file of the first row would still be there when the second row
        // checks for an empty one. Removing a file that does not exist is no error.
        std::filesystem::remove(dir.path("cache/boot.bin"));
    }
}

}  // namespace
