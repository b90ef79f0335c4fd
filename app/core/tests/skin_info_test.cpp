/*
 * Checks how COptionManager::LoadSkinInfo turns the skin.ini of a folder into the three skin
 * records. Each test has its own temporary folder, mapped as drive E:, and a registry in that
 * folder; it writes a skin file, calls load() and looks at single fields or at a sorted dump. The
 * records belong to the fixture and carry over from one load to the next, which some tests rely on
 * and others avoid by resetting them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "option_manager.h"
#include "support.h"
#include "win/text.h"

using shelltest::quote;
using shelltest::run;
using shelltest::u;

namespace {

class Skins : public ::testing::Test {
  protected:
    // The drive and the code page have to be in place before the first load: load() names its
    // folders on E:, and 0x3b5 is 949, the encoding skin() writes. The refresh follows the import
    // so that the new value is seen.
    void SetUp() override {
        shelltest::useDrives("E=" + dir.path() + ":fixed");
        reg.import(
            u"[HKEY_CURRENT_USER\\Software\\Talmo\\Platform]\r\n"
            u"\"AnsiCodePage\"=dword:000003b5\r\n");
        talmo::text::refreshSettings();
    }
    void TearDown() override { talmo::text::refreshSettings(); }

    // Writes skin.ini of a folder from UTF-8 text (CP949 on disk).
    void skin(const std::string& folder, const std::string& text) {
        // printf '%s' leaves percent signs and backslashes in the text alone. The pipeline's
        // status is iconv's, so text without a CP949 form fails here. A failed ASSERT leaves only
        // this helper; the calling test runs on.
        ASSERT_EQ(run("mkdir -p " + quote(dir.path(folder)) + " && printf '%s' " + quote(text) +
                      " | iconv -f UTF-8 -t CP949 > " + quote(dir.path(folder + "/skin.ini")))
                      .status,
                  0);
    }
    BOOL load(const std::string& folder, BOOL mini = FALSE) {
        return COptionManager(option, main, ml, el).LoadSkinInfo(u"E:\\" + u(folder), mini);
    }
    // Sorting makes two dumps comparable as text whatever order DumpSkinInfo lists the fields in.
    std::string dump() {
        std::istringstream in(shelltest::n(DumpSkinInfo(main, ml, el)));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
    void setLanguage(const std::u16string& lang) {
        reg.import(u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub]\r\n\"language\"=\"" + lang +
                   u"\"\r\n");
    }

  public:
    // dir must stay ahead of reg, whose constructor takes a path from it. The members are public
    // because the check functions in the last test reach them through a Skins&, which protected
    // access would refuse to a derived test class.
    shelltest::TempDir dir;
    shelltest::OwnRegistry reg{dir};
    OPTION_INFO option;
    SKIN_MAIN_INFO main;
    SKIN_ML_INFO ml;
    SKIN_ELEMENT_INFO el;
};

}  // namespace

TEST_F(Skins, InitialValues) {
    EXPECT_EQ(main.MAIN_BODY.type, 1);
    EXPECT_EQ(ml.ML_BODY.type, 1);
    // 16711935 is 0xFF00FF: red 255, green 0, blue 255.
    EXPECT_EQ(main.MAIN_BODY.trans_color, 16711935u);
    EXPECT_EQ(ml.ML_BODY.trans_color, 16711935u);
    EXPECT_EQ(el.SCROLLBAR_ELEMENT.trans_color, 16711935u);
    EXPECT_EQ(el.LIST_ELEMENT.height, 16);
    EXPECT_EQ(el.TREE_ELEMENT.height, 20);
    EXPECT_EQ(el.BUTTON_ELEMENT.align, 2);
    EXPECT_EQ(el.menu_title_margin, 10);
    EXPECT_EQ(main.MAIN_CTRL_RECT.pl.right, 0);
    EXPECT_EQ(el.BUTTON_ELEMENT.font, u"");
}

TEST_F(Skins, GoldenSkinInBothModes) {
    const std::string script =
        std::string(std::getenv("TALMO_SOURCE_DIR")) + "/app/core/tests/skin_golden.py";
    for (int seed : {1, 2}) {
        SCOPED_TRACE(seed);
        const std::string folder = "golden" + std::to_string(seed);
        ASSERT_EQ(run("mkdir -p " + quote(dir.path(folder)) + " && /usr/bin/python3 " +
                      quote(script) + " " + quote(dir.path(folder)) + " " + std::to_string(seed))
                      .status,
                  0);
        for (BOOL mini : {FALSE, TRUE}) {
            // Without the reset the mini load would start from the values of the normal one, and a
            // field it failed to set could go unnoticed.
            main = {};
            ml = {};
            el = {};
            ASSERT_TRUE(load(folder, mini));
            const std::string mode = mini ? "mini" : "normal";
            dir.write(folder + "/ours-" + mode + ".txt", dump());
            // Comparing the output of diff instead of its status puts the differing lines into the
            // failure message.
            EXPECT_EQ(run("diff " + quote(dir.path(folder + "/" + mode + ".txt")) + " " +
                          quote(dir.path(folder + "/ours-" + mode + ".txt")))
                          .out,
                      "");
        }
    }
}

TEST_F(Skins, EdgeCases) {
    // These two strings supply the default font name and size. They must stay installed during the
    // loads below, where "default" becomes 굴림 and size 0 becomes 9.
    shelltest::Strings strings({{105, u"굴림"}, {106, u"9"}});
    skin("full",
         "[MAIN]\r\nversion = 3\r\nname = Full\r\n"
         "[MAIN_BODY]\r\nrect_main = RECT(0,0,275,116)\r\ntrans_color = 255\r\n"
         "[MAIN_SKIN_RECT]\r\nvisualL3 = RECT(3,3,3,3)\r\nvisualLM3 = RECT(30,30,30,30)\r\n"
         "[MAIN_CTRL_RECT]\r\npl = RECT(1,1,1,1)\r\nplay = RECT(2,2,2,2)\r\n"
         "[MINI_CTRL_RECT]\r\npreset = RECT(4,4,4,4)\r\nplay = RECT(5,5,5,5)\r\n"
         "[LIST_ELEMENT]\r\nfont = default\r\nsize = 0\r\n"
         "[TREE_ELEMENT]\r\nfont = Default\r\nsize = 11\r\n"
         "[HEADER_ELEMENT]\r\nfont = 돋움\r\n");
    ASSERT_TRUE(load("full"));
    EXPECT_EQ(main.MAIN.version, 3);
    EXPECT_EQ(main.MAIN_BODY.rect_main.right, 275);
    // The number is read with red in the low byte, so 255 is pure red.
    EXPECT_EQ(GetRValue(main.MAIN_BODY.trans_color), 255);
    EXPECT_EQ(GetGValue(main.MAIN_BODY.trans_color), 0);
    // Keys count from 1 and the array from 0, so visualL3 lands in visualL[2].
    EXPECT_EQ(main.MAIN_SKIN_RECT.visualL[2].left, 3);
    EXPECT_EQ(el.LIST_ELEMENT.font, u"굴림");
    EXPECT_EQ(el.LIST_ELEMENT.size, 9);
    // Only the lower-case word stands for the default; "Default" is taken as a font name.
    EXPECT_EQ(el.TREE_ELEMENT.font, u"Default");
    EXPECT_EQ(el.TREE_ELEMENT.size, 11);
    EXPECT_EQ(el.HEADER_ELEMENT.font, u"돋움");
    EXPECT_EQ(el.HEADER_ELEMENT.size, 9);    // missing and 0: the default size
    EXPECT_EQ(el.BUTTON_ELEMENT.font, u"");  // missing: the empty name stays
    EXPECT_EQ(main.MAIN_CTRL_RECT.pl.left, 1);

    // Mini mode: visualLM3 fills visualL3's slot, preset has its own, pl keeps its value.
    ASSERT_TRUE(load("full", TRUE));
    EXPECT_EQ(main.MAIN_SKIN_RECT.visualL[2].left, 30);
    EXPECT_EQ(main.MINI_CTRL_RECT.preset.left, 4);
    // play from [MINI_CTRL_RECT] replaces the 2 that the normal load had put into the same slot.
    EXPECT_EQ(main.MAIN_CTRL_RECT.play.left, 5);
    EXPECT_EQ(main.MAIN_CTRL_RECT.pl.left, 1);

    // A file holding only MAIN changes only name and version.
    ASSERT_TRUE(load("full"));
    const std::string before = dump();
    skin("blue", "[MAIN]\r\nname = Blue\r\n");
    ASSERT_TRUE(load("blue"));
    EXPECT_EQ(main.MAIN.name, u"Blue");
    // A missing version gives 0 and does not keep the 3 loaded before.
    EXPECT_EQ(main.MAIN.version, 0);
    // Putting the two changed fields back lets one comparison of dumps cover all the others.
    main.MAIN.name = u"Full";
    main.MAIN.version = 3;
    EXPECT_EQ(dump(), before);

    // Not found: a key without blanks, a section in another case; a missing file changes nothing.
    skin("odd",
         "[MAIN_BODY]\r\nrect_main=RECT(1,1,1,1)\r\n[main_body]\r\nrect_mini = RECT(2,2,2,2)\r\n");
    ASSERT_TRUE(load("odd"));
    // 275 is still the value from "full"; the 1 of the key without blanks was not taken.
    EXPECT_EQ(main.MAIN_BODY.rect_main.right, 275);
    EXPECT_EQ(main.MAIN_BODY.rect_mini.right, 0);
    main.MAIN.name = u"kept";
    const std::string kept = dump();
    EXPECT_FALSE(load("missing"));
    EXPECT_EQ(dump(), kept);
    // Without records nothing is read.
    EXPECT_FALSE(COptionManager(option).LoadSkinInfo(u"E:\\full", FALSE));
}

TEST_F(Skins, MenuTitleMarginByLanguage) {
    skin("s", "[MAIN]\r\nname = s\r\n");
    const std::pair<std::u16string, int> cases[] = {
        {u"ger", 7},  {u"eng", 14}, {u"jpn", 9},  {u"fre", 18}, {u"kor", 20},
        {u"KOR", 20}, {u"chs", 23}, {u"cht", 23}, {u"ita", 10}, {u"", 10}};
    for (const auto& [lang, margin] : cases) {
        setLanguage(lang);
        // -1 is none of the expected margins, so a load that left the field alone would fail. The
        // language is written before each load, which has to pick it up without a refresh; "KOR"
        // gives the same 20 as "kor".
        el.menu_title_margin = -1;
        ASSERT_TRUE(load("s"));
        EXPECT_EQ(el.menu_title_margin, margin) << shelltest::n(lang);
    }
}

TEST_F(Skins, DamagedFilesLoadWithTheRulesValues) {
    struct Case {
        const char* name;
        std::string bytes;  // written as they stand
        std::function<void(Skins&)> check;
    };
    const std::string mb(1 << 20, 'x');
    // The first entry needs its explicit length, since a plain literal would end at the NUL; its
    // 31 bytes stop right after the 4, so the last line has no line end. In "badlead", 0x81 opens
    // a two-byte character that 0xff cannot complete, yet the z at the end must survive.
    const Case cases[] = {
        {"nul", std::string("[MAIN]\r\nname = A\0B\r\nversion = 4\r\n", 31),
         [](Skins& t) {
             // The value ends at the NUL, but the lines after it are still read.
             EXPECT_EQ(t.main.MAIN.name, u"A");
             EXPECT_EQ(t.main.MAIN.version, 4);
         }},
        {"long", "[MAIN]\r\nname = " + mb + "\r\nversion = 5\r\n",
         [&](Skins& t) {
             EXPECT_EQ(t.main.MAIN.name.size(), mb.size());
             EXPECT_EQ(t.main.MAIN.version, 5);
         }},
        {"badlead", "[MAIN]\r\nname = \x81\xff\xfe z\r\n",
         [](Skins& t) { EXPECT_EQ(t.main.MAIN.name.back(), u'z'); }},
        {"rects",
         "[MAIN_BODY]\r\nrect_main = RECT(1,2,3,4\r\nrect_mini = RECT(\r\n"
         "rect_default = RECT(99999999999,-99999999999,+7,x)\r\n",
         [](Skins& t) {
             // A missing closing bracket does not cost the four numbers before it.
             const RECT& a = t.main.MAIN_BODY.rect_main;
             EXPECT_EQ(std::vector<LONG>({a.left, a.top, a.right, a.bottom}),
                       std::vector<LONG>({1, 2, 3, 4}));
             EXPECT_EQ(t.main.MAIN_BODY.rect_mini.left, 0);
             // Numbers beyond 32 bits stop at the nearest limit, so 99999999999 becomes
             // 2147483647; a plus sign is accepted and x counts as 0.
             const RECT& d = t.main.MAIN_BODY.rect_default;
             EXPECT_EQ(std::vector<LONG>({d.left, d.top, d.right, d.bottom}),
                       std::vector<LONG>({2147483647, -2147483647 - 1, 7, 0}));
         }},
        {"numbers",
         "[LIST_ELEMENT]\r\nsize = 99999999999\r\nheight = -99999999999\r\n"
         "bk_color = 99999999999\r\ntext_color = -1\r\n",
         [](Skins& t) {
             EXPECT_EQ(t.el.LIST_ELEMENT.size, 2147483647);
             EXPECT_EQ(t.el.LIST_ELEMENT.height, -2147483647 - 1);
             // Colours go through a signed number first: too large a value stops at 2147483647,
             // not at 0xFFFFFFFF, while -1 turns into 0xFFFFFFFF.
             EXPECT_EQ(t.el.LIST_ELEMENT.bk_color, 2147483647u);
             EXPECT_EQ(t.el.LIST_ELEMENT.text_color, 0xFFFFFFFFu);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written directly and not through skin(), because iconv would reject or change the
        // damaged bytes.
        dir.write(std::string(c.name) + "/skin.ini", c.bytes);
        main = {};
        el = {};
        ASSERT_TRUE(load(c.name));
        c.check(*this);
    }
}
