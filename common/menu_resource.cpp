/*
 * Turns a line-based text into a tree of menu entries. Each line holds tab-separated fields and is
 * an item, a separator, the start of a popup or its end. loadMenu fetches the text from a resource
 * and parseMenu builds the tree aside, handing it over only when the whole text is valid.
 * findCommand then searches such a tree, and MenuText prepares plain names for display in a menu.
 */
#include "common/menu_resource.h"

#include "common/resources.h"
#include "win/utf.h"

namespace talmo::resources {

namespace {

// Gives at least one field, and keeps empty ones: "a", tab, tab, "b" yields "a", "" and "b". The
// views point into the line, so they must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return out;
}

// Lets a field contain a tab, which would otherwise end it: backslash and t become a tab, a
// backslash before another character yields that character, and a lone one at the end stays.
std::u16string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 't' ? '\t' : next;
        } else {
            out += text[i];
        }
    }
    return talmo::toUtf16(out);
}

bool parseCommand(std::string_view text, UINT& command) {
    // Five digits at most keep n from overflowing before the range check: "65535" passes, "65536"
    // and "0" do not.
    if (text.empty() || text.size() > 5) return false;
    UINT n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<UINT>(c - '0');
    }
    if (n == 0 || n > 0xFFFF) return false;
    command = n;
    return true;
}

}  // namespace

const MenuEntry* Menu::subMenu(std::size_t position) const {
    if (position >= items.size() || !items[position].popup) return nullptr;
    return &items[position];
}

bool parseMenu(std::string_view text, Menu& menu, std::string& why) {
    // Cleared at once, so a failed parse leaves an empty menu, not the old one.
    menu.items.clear();
    Menu built;
    // The lists being filled: the top one, then each open submenu's.
    std::vector<std::vector<MenuEntry>*> open{&built.items};
    std::size_t number = 0;
    const auto fail = [&](const char* what) {
        why = "menu line " + std::to_string(number) + ": " + what;
        return false;
    };
    // The <= also lets the piece after the last line break through; start then becomes size + 1
    // and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so messages give the position in the real text.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::vector<std::string_view> f = fields(line);
        MenuEntry entry;
        if (f[0] == "end" && f.size() == 1) {
            // The first list is the menu itself and has to stay open.
            if (open.size() == 1) return fail("\"end\" without a submenu");
            open.pop_back();
            continue;
        }
        if (f[0] == "separator" && f.size() == 1) {
            entry.separator = true;
            open.back()->push_back(std::move(entry));
        } else if (f[0] == "popup" && f.size() == 2) {
            entry.popup = true;
            entry.text = unescape(f[1]);
            open.back()->push_back(std::move(entry));
            // This pointer stays valid because entries go only into the innermost list: the parent
            // vector cannot grow, and so cannot move this entry, until "end" pops the submenu.
            open.push_back(&open.back()->back().items);
        } else if (f[0] == "item" && f.size() >= 3) {
            if (!parseCommand(f[1], entry.command)) return fail("bad command number");
            entry.text = unescape(f[2]);
            for (std::size_t i = 3; i < f.size(); ++i) {
                if (f[i] == "grayed")
                    entry.grayed = true;
                else if (f[i] == "checked")
                    entry.checked = true;
                else
                    return fail("unknown item flag");
            }
            open.back()->push_back(std::move(entry));
        } else {
            return fail("unknown entry");
        }
    }
    if (open.size() != 1) return fail("a submenu is not closed");
    menu = std::move(built);
    return true;
}

bool loadMenu(UINT id, Menu& menu) {
    menu.items.clear();
    std::string bytes;
    // A "#" with a decimal number is the Windows notation for a numeric resource name: 101 becomes
    // "#101".
    if (!findRaw(u"#" + talmo::toUtf16(std::to_string(id)), u"#4", bytes)) return false;
    std::string why;
    return parseMenu(bytes, menu, why);
}

// Searches depth first, so the first match in display order wins among duplicates. list and
// position are set only on a hit, and position counts within that list, which may be a submenu's.
bool findCommand(std::vector<MenuEntry>& items, UINT command, std::vector<MenuEntry>*& list,
                 std::size_t& position) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].popup && !items[i].separator && items[i].command == command) {
            list = &items;
            position = i;
            return true;
        }
        if (items[i].popup && findCommand(items[i].items, command, list, position)) return true;
    }
    return false;
}

std::u16string MenuText(std::u16string_view name) {
    std::u16string out;
    out.reserve(name.size());
    for (const char16_t c : name) {
        // A single "&" marks a shortcut letter in Windows menus, so it is doubled: "Rock & Roll"
        // becomes "Rock && Roll".
        if (c == u'&') out += u'&';
        out += c;
    }
    return out;
}

}  // namespace talmo::resources
