/*
 * Derives an artist and a title from a music file's path and strips numbers and brackets from
 * either one. pairFromFileName takes the name through a fixed chain: brackets and extension off,
 * odd characters to spaces, the leading number off, then one split point chosen. Both halves pass
 * removeSpaces before cleanArtist and cleanTitle, which look for numbers at the very edge of the
 * text. No state is kept, but the lead-byte tests and the Korean words depend on the system's ANSI
 * code page, so the same bytes can give another result elsewhere.
 */
#include "prepare.h"

#include <algorithm>
#include <vector>

#include "win/text.h"

namespace talmo::lyrics {

namespace {

bool isLead(char c) {
    return IsDBCSLeadByte(static_cast<BYTE>(c)) != FALSE;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where each character starts (a lead byte takes its trail byte along).
std::vector<std::size_t> starts(std::string_view s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(i);
        // A lead byte in last place counts as a character of one byte, so the step never passes
        // the end.
        i += (isLead(s[i]) && i + 1 < s.size()) ? 2 : 1;
    }
    return out;
}

// The first occurrence of `word` at a character start, at or after `from`.
std::size_t findWord(std::string_view s, std::string_view word, std::size_t from = 0) {
    // word() gives an empty string on a page that cannot write it; an empty pattern would compare
    // equal at the first character start, so it must find nothing.
    if (word.empty()) return std::string_view::npos;
    for (std::size_t i : starts(s))
        if (i >= from && s.compare(i, word.size(), word) == 0) return i;
    return std::string_view::npos;
}

// A Korean word as bytes of the ANSI code page; empty when the page cannot write it.
std::string word(std::u16string_view w) {
    if (!text::representable(w, CP_ACP)) return {};
    return text::toNarrow(w, CP_ACP);
}

// "집" right after a digit: its position, or npos.
std::size_t albumMark(std::string_view s) {
    const std::string jip = word(u"\uC9D1");
    // The digit must stand directly before the word: "Band3집" is found at 5, while a word without
    // a digit is passed over and the search goes on behind it.
    for (std::size_t at = findWord(s, jip); at != std::string_view::npos;
         at = findWord(s, jip, at + 1))
        if (at > 0 && isDigit(s[at - 1])) return at;
    return std::string_view::npos;
}

std::string trimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return std::string(s);
}

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool beginsWithNoCase(std::string_view s, std::string_view prefix) {
    if (prefix.empty() || s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (fold(s[i]) != fold(prefix[i])) return false;
    return true;
}

std::size_t countOf(std::string_view s, char c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

void replaceAll(std::string& s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
}

// Removes a bracketed group when `removable` says so; a lone opening bracket, or without one the
// first closing bracket, goes.
template <class Removable>
void bracketGroup(std::string& s, char open, char close, Removable removable) {
    const std::size_t o = s.find(open);
    const std::size_t c = o != std::string::npos ? s.find(close, o + 1) : s.find(close);
    if (o != std::string::npos && c != std::string::npos) {
        // A group that makes up the whole text stays, since removing it would leave nothing:
        // cleanTitle keeps "[01]" but turns "[01]Song" into "Song".
        if (c - o + 1 < s.size() && removable(std::string_view(s).substr(o + 1, c - o - 1)))
            s.erase(o, c - o + 1);
    } else if (o != std::string::npos) {
        s.erase(o, 1);
    } else if (c != std::string::npos) {
        s.erase(c, 1);
    }
}

bool only(std::string_view s, std::string_view allowed) {
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return isDigit(c) || allowed.find(c) != std::string_view::npos;
    });
}

}  // namespace

std::string cleanArtist(std::string_view artist) {
    std::string s = trimSpaces(artist);
    const std::size_t mark = albumMark(s);
    if (mark != std::string::npos) s.resize(mark);
    const std::size_t n = s.size();
    if (n > 0 && isDigit(s[n - 1])) {
        if (n >= 2 && isDigit(s[n - 2])) {
            // Three digits go only from texts longer than six bytes: "Band123" becomes "Band", but
            // "Abc123" loses two and becomes "Abc1". Digits further left stay, as this runs once.
            s.resize(n > 6 && n >= 3 && isDigit(s[n - 3]) ? n - 3 : n - 2);
        } else if (n >= 3 && s[n - 2] == '.' && isDigit(s[n - 3])) {
            s.resize(n - 3);
        } else {
            s.resize(n - 1);
        }
    }
    return s;
}

std::string cleanTitle(std::string_view title) {
    std::string s(title);
    bracketGroup(s, '[', ']', [](std::string_view inner) { return only(inner, " .-_"); });
    s = trimSpaces(s);
    if (s.size() >= 2 && isDigit(s[0]) && isDigit(s[1])) {
        // At most two digits and one point go, so "01.Song" becomes "Song" and "1004" becomes
        // "04".
        s.erase(0, s.size() > 2 && s[2] == '.' ? 3 : 2);
    } else if (!s.empty() && isDigit(s[0])) {
        s.erase(0, s.size() > 1 && s[1] == '.' ? 2 : 1);
    }
    return s;
}

void cutTo30(std::string& text) {
    if (text.size() < 30) return;
    std::size_t n = 0;
    for (std::size_t i : starts(text)) {
        const std::size_t len = (isLead(text[i]) && i + 1 < text.size()) ? 2 : 1;
        // One single byte and fourteen pairs make 29 bytes; the next pair would end at 31, so the
        // text stops at 29.
        if (i + len > 30) break;
        n = i + len;
    }
    text.resize(n);
}

std::string removeSpaces(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, std::min<std::size_t>(text.size(), 512)))
        if (c != ' ') out += c;
    return out;
}

bool pairFromFileName(std::string_view path, std::string& artist, std::string& title) {
    artist.clear();
    title.clear();
    const std::size_t slash = path.rfind('\\');
    if (slash == std::string_view::npos) return false;
    std::string name(path.substr(slash + 1));
    if (name.find('.') == std::string::npos) return false;
    const std::string copyPrefix = word(u"\uC0AC\uBCF8") + " -";
    // The prefix is six bytes only when both syllables take two each; on a page that cannot write
    // them word() is empty, the size is 2 and the step is skipped.
    if (copyPrefix.size() == 6 && name.compare(0, 6, copyPrefix) == 0) name.erase(0, 6);

    for (const char* pair : {"[[", "]]", "((", "))"}) {
        const std::size_t at = findWord(name, pair);
        if (at != std::string::npos) name.erase(at, 1);
    }
    // Words the page cannot write are empty here and match nothing, because beginsWithNoCase
    // refuses an empty prefix.
    const std::string genres[] = {word(u"\uD31D"),
                                  "OST",
                                  word(u"\uB304\uC2A4"),
                                  word(u"\uB098\uC774\uD2B8"),
                                  word(u"\uB9AC\uBBF9\uC2A4"),
                                  word(u"\uB9AC\uBA54\uC774\uD06C")};
    bracketGroup(name, '[', ']', [&](std::string_view inner) {
        for (const std::string& g : genres)
            if (beginsWithNoCase(inner, g)) return true;
        return only(inner, " ");
    });
    bracketGroup(name, '(', ')', [](std::string_view) { return true; });
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);

    std::string cleaned;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (isLead(name[i]) && i + 1 < name.size()) {
            if (c >= 0xA1 && c <= 0xA6)
                cleaned += "  ";  // symbols of the Korean code page
            else
                cleaned.append(name, i, 2);
            i += 2;
            continue;
        }
        // Only single bytes get here, so a trail byte with one of these values is never altered. A
        // "~" becomes "_" and can then serve as a separator below.
        if (c <= 0x25 || c == '+' || c == ';' || c == '=' || c == '@' || c == '^')
            cleaned += ' ';
        else if (c == '~')
            cleaned += '_';
        else
            cleaned += static_cast<char>(c);
        ++i;
    }
    name = trimSpaces(cleaned);

    std::size_t digits = 0;
    while (digits < name.size() && isDigit(name[digits]))
        ++digits;
    // The number goes only when more than one character follows it, so a name like "1004" stays
    // whole. The separator behind it must go too: "01-Band-Song" would otherwise hold two dashes
    // and be refused further down.
    if (digits > 0 && starts(std::string_view(name).substr(digits)).size() > 1) {
        name.erase(0, digits);
        if (!name.empty() && (name[0] == '-' || name[0] == '.' || name[0] == '_'))
            name.erase(0, 1);
        else if (name.size() >= 2 && name[0] == ' ' && (name[1] == '-' || name[1] == '_'))
            name.erase(0, 2);
        name = trimSpaces(name);  // leading spaces; the end is already trimmed
    }

    std::size_t split = std::string::npos;
    bool separatorGoes = false;  // the character at the split turns into a space
    // A bracket still leading the name holds the artist: "[Band]My-Song" gives "Band" and
    // "MySong", the dash having become a space that removeSpaces drops.
    if (!name.empty() && name[0] == '[' && name.find(']') != std::string::npos) {
        replaceAll(name, '_', ' ');
        replaceAll(name, '-', ' ');
        const std::size_t close = name.find(']');
        artist = name.substr(1, close - 1);
        title = name.substr(close + 1);
    } else {
        auto loosen = [&](const char* pattern, std::initializer_list<std::size_t> which) {
            const std::size_t at = name.find(pattern);
            if (at == std::string::npos) return;
            for (std::size_t k : which)
                name[at + k] = ' ';
        };
        // This must come before the counts: "Band_-_Song" becomes "Band - Song", so they see one
        // dash and no underscore. Each pattern is loosened at its first place only.
        loosen("_-_", {0, 2});
        loosen("--", {1});
        loosen("__", {1});
        loosen("---", {1});
        loosen("___", {1, 2});
        const std::size_t dashes = countOf(name, '-');
        const std::size_t unders = countOf(name, '_');
        const std::size_t mark = albumMark(name);
        if (dashes == 1) {
            replaceAll(name, '_', ' ');
            split = name.find('-');
            separatorGoes = true;
        } else if (unders > 0) {
            if (dashes > 0) return false;
            if (unders == 1) {
                split = name.find('_');
            } else if (mark != std::string::npos) {
                // Several underscores are settled by the album mark: "Band_2집_Song" splits behind
                // the mark, and cleanArtist later reduces "Band2집" to "Band". The first underscore
                // would put the album into the title.
                split = mark + word(u"\uC9D1").size();
            } else {
                split = name.find('_');
            }
            replaceAll(name, '_', ' ');
        } else if (dashes >= 2) {
            return false;
        } else if (mark != std::string::npos) {
            split = mark + word(u"\uC9D1").size();
        } else {
            const std::size_t space = name.find(' ');
            if (space == std::string::npos) return false;
            const std::vector<std::size_t> at = starts(name);
            // Without a separator one shape is accepted: three double-byte characters, up to two
            // digits, then the first space, which thus stands at byte 6, 7 or 8.
            const bool threeWide = at.size() >= 3 && at[0] == 0 && at[1] == 2 && at[2] == 4 &&
                                   isLead(name[0]) && isLead(name[2]) && isLead(name[4]);
            const bool fits = threeWide && (space == 6 || (space == 7 && isDigit(name[6])) ||
                                            (space == 8 && isDigit(name[6]) && isDigit(name[7])));
            if (!fits) return false;
            split = space;
        }
        if (split == std::string::npos) return false;
        // The title begins at the split itself, so the dash is blanked here and removeSpaces takes
        // it away; the other splits land on a space or directly behind the album mark.
        if (separatorGoes) name[split] = ' ';
        artist = name.substr(0, split);
        title = name.substr(split);
    }
    // Spaces go first so that the numbers stand at the edges where the cleaners look. Either half
    // may come out empty with a true result, as the artist does for "-Song".
    artist = cleanArtist(removeSpaces(artist));
    title = cleanTitle(removeSpaces(title));
    return true;
}

}  // namespace talmo::lyrics
