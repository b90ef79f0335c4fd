// Menus of a language bundle: the text form read into entries, and malformed texts refused whole.
#include "common/menu_resource.h"

#include <gtest/gtest.h>

#include "common/resources.h"

namespace {

using namespace talmo::resources;

TEST(MenuResource, ReadsNestedSubmenusWithTheirFlags) {
    // A real tab separates fields, while a backslash followed by 't' inside a text stands for a
    // tab in the label, as in "&Open". The lines deliberately mix endings: one has CRLF and the
    // last has none.
    const std::string text =
        "# the tray menu\n"
        "popup\tTray\n"
        "\titem\t32772\t&Open\\tCtrl+O\n"
        "\tseparator\n"
        "\tpopup\tMore\n"
        "\t\titem\t32797\tCheck\tgrayed\tchecked\n"
        "\tend\n"
        "\titem\t32779\tClose\r\n"
        "end\n"
        "item\t5\tTop";
    Menu menu;
    std::string why;
    ASSERT_TRUE(parseMenu(text, menu, why)) << why;
    ASSERT_EQ(menu.items.size(), 2u);
    const MenuEntry* tray = menu.subMenu(0);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->text, u"Tray");
    ASSERT_EQ(tray->items.size(), 4u);
    EXPECT_EQ(tray->items[0].command, 32772u);
    EXPECT_EQ(tray->items[0].text, u"&Open\tCtrl+O");
    EXPECT_TRUE(tray->items[1].separator);
    ASSERT_TRUE(tray->items[2].popup);
    ASSERT_EQ(tray->items[2].items.size(), 1u);
    EXPECT_TRUE(tray->items[2].items[0].grayed);
    EXPECT_TRUE(tray->items[2].items[0].checked);
    // The line ended in CRLF; the carriage return must not end up in the label.
    EXPECT_EQ(tray->items[3].text, u"Close");
    EXPECT_FALSE(tray->items[3].grayed);
    EXPECT_EQ(menu.subMenu(1), nullptr);  // a command, not a submenu
    EXPECT_EQ(menu.subMenu(2), nullptr);
}

TEST(MenuResource, FindsACommandInItsSubmenuButNeverASubmenuOrSeparator) {
    Menu menu;
    std::string why;
    ASSERT_TRUE(
        parseMenu("popup\tA\n\tseparator\n\tpopup\tB\n\t\titem\t7\tSeven\n\tend\nend\n"
                  "item\t9\tNine\n",
                  menu, why))
        << why;
    std::vector<MenuEntry>* list = nullptr;
    // Starts at a value no entry here can have, so a search that failed to set it would show.
    std::size_t position = 99;
    ASSERT_TRUE(findCommand(menu.items, 7, list, position));
    EXPECT_EQ((*list)[position].text, u"Seven");
    // The result points into the menu itself, at the very list that holds the command, and
    // `position` is an index into that list, not into the top level.
    EXPECT_EQ(list, &menu.items[0].items[1].items);
    ASSERT_TRUE(findCommand(menu.items, 9, list, position));
    // Command 9 is the second top-level entry, after submenu A, hence index 1.
    EXPECT_EQ(position, 1u);
    EXPECT_FALSE(findCommand(menu.items, 0, list, position));  // separators and submenus carry 0
    EXPECT_FALSE(findCommand(menu.items, 8, list, position));
}

TEST(MenuResource, MalformedTextsAreRefusedWhole) {
    // Numbers must be whole and in range: 0 is refused, so is 65536, one past the largest 16-bit
    // value, and "12a" is not read as 12. An item without a text counts as an unknown entry, not
    // as a bad number.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"popup\tA\nitem\t1\tx\n", "a submenu is not closed"},
        {"end\n", "\"end\" without a submenu"},
        {"item\t0\tzero\n", "bad command number"},
        {"item\t65536\ttoo big\n", "bad command number"},
        {"item\t12a\tx\n", "bad command number"},
        {"item\t12\n", "unknown entry"},
        {"item\t12\tx\tbold\n", "unknown item flag"},
        {"menuitem\t12\tx\n", "unknown entry"},
    };
    for (const auto& c : cases) {
        Menu menu;
        // The menu starts with one entry, so finding it empty afterwards proves that a refused
        // text clears what was there and leaves no half-read menu.
        menu.items.resize(1);
        std::string why;
        EXPECT_FALSE(parseMenu(c.text, menu, why)) << c.text;
        // Looks for the reason anywhere in the message, which may say more than that.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
        EXPECT_TRUE(menu.items.empty()) << c.text;
    }
}

TEST(MenuResource, LoadsTheInstalledBundlesMenuByNumber) {
    auto bundle = std::make_shared<Bundle>();
    bundle->raw.push_back({u"#200", u"#4", "popup\tP\nitem\t7\tSeven\nend\n"});
    bundle->raw.push_back({u"#201", u"#4", "popup\tP\n"});
    install(bundle);
    Menu menu;
    ASSERT_TRUE(loadMenu(200, menu));
    ASSERT_NE(menu.subMenu(0), nullptr);
    EXPECT_EQ(menu.subMenu(0)->items.at(0).command, 7u);
    EXPECT_FALSE(loadMenu(201, menu));  // malformed
    EXPECT_FALSE(loadMenu(202, menu));  // missing
    // The menu still held resource 200 before the two failed loads, so being empty now shows that
    // a failure clears it.
    EXPECT_TRUE(menu.items.empty());
    install(nullptr);
}

}  // namespace
