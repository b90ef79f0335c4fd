// The .reg text form: export of a tree, import as one transaction.
#include <cstdio>
#include <optional>

#include "store.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::registry {

using namespace detail;

namespace {

// Export writes this as the first line. On import, parse() takes it only as the first non-blank
// line and compares it exactly, case included, so any other header makes the import fail.
constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";

struct RootName {
    HKEY key;
    std::u16string_view name, abbreviation;
};
// Import accepts either spelling in any letter case, while export writes only the long name.
const RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER", u"HKCU"},
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {HKEY_USERS, u"HKEY_USERS", u"HKU"},
    {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG", u"HKCC"},
};

// Gives an empty view for a handle that is not in the table.
std::u16string_view rootName(HKEY root) {
    for (const auto& r : kRoots)
        if (r.key == root) return r.name;
    return {};
}

std::optional<HKEY> rootByName(std::u16string_view name) {
    for (const auto& r : kRoots)
        if (equalNoCase(name, r.name) || equalNoCase(name, r.abbreviation)) return r.key;
    return std::nullopt;
}

// Only backslash and quote are escaped, so C:\a becomes "C:\\a". Line breaks would pass through as
// they are, which is why string data goes through plainString() first.
void appendQuoted(std::u16string& out, std::u16string_view s) {
    out.push_back(u'"');
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
}

// A REG_SZ that reads back from its quoted form unchanged: one terminator, no other NUL and no
// line break.
bool plainString(const std::string& data, std::u16string& text) {
    if (data.size() < 2 || data.size() % 2) return false;
    // Sizes are in bytes and the terminator is left out: "ab" is stored as 6 bytes and gives 6 / 2
    // - 1 = 2 characters. The size check above keeps this from going below zero.
    text.assign(data.size() / 2 - 1, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    if (data[data.size() - 1] || data[data.size() - 2]) return false;
    for (char16_t c : text)
        if (c == 0 || c == u'\r' || c == u'\n') return false;
    return true;
}

// Picks the most readable form that loses nothing. A REG_SZ that fails plainString() falls through
// to hex(1): and a REG_DWORD that is not 4 bytes long to hex(4):, so odd data keeps both its type
// and its exact bytes.
void appendValue(std::u16string& out, const ValueEntry& v) {
    // Remembered so that the wrap column below also counts the value name and the type prefix.
    std::size_t lineStart = out.size();
    if (v.name.empty()) {
        out += u"@";
    } else {
        appendQuoted(out, v.name);
    }
    out += u"=";
    std::u16string text;
    if (v.type == REG_SZ && plainString(v.data, text)) {
        appendQuoted(out, text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += toUtf16(buf);
    } else {
        char buf[24];
        if (v.type == REG_BINARY) {
            std::snprintf(buf, sizeof buf, "hex:");
        } else {
            std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        }
        out += toUtf16(buf);
        std::size_t col = out.size() - lineStart;
        for (std::size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(v.data[i]));
            out += toUtf16(buf);
            col += 2;
            if (i + 1 < v.data.size()) {
                out.push_back(u',');
                ++col;
                // Wraps only after a comma, so a byte is never split and another byte always
                // follows the backslash. A continuation line starts at column 2 and grows by 3 per
                // byte, so it breaks after 25 bytes, at column 77.
                if (col >= 76) {
                    out += u"\\\r\n  ";
                    col = 2;
                }
            }
        }
    }
    out += u"\r\n";
}

// Walks depth first, writing a key's section before those of its children, with name growing by
// one component per level. On failure out keeps the partial text, which exportText() throws away.
LSTATUS exportKey(const View& v, const std::u16string& name, std::u16string& out) {
    out += u"\r\n[" + name + u"]\r\n";
    // A view without a target key still gets its section line, and its children are still visited.
    if (KeyId t = v.target(); t) {
        std::vector<ValueEntry> values;
        if (LSTATUS st = v.store->values(t, values); st != ERROR_SUCCESS) return st;
        for (const auto& e : values)
            appendValue(out, e);
    }
    std::vector<ChildKey> children;
    if (LSTATUS st = viewChildren(v, children); st != ERROR_SUCCESS) return st;
    for (const auto& c : children) {
        View sub;
        if (LSTATUS st = openSubView(v, c.name, sub); st != ERROR_SUCCESS) return st;
        if (LSTATUS st = exportKey(sub, name + u"\\" + c.name, out); st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
}

// ---- Import ----------------------------------------------------------------------------------

struct Op {
    enum Kind { Key, DeleteKey, SetValue, DeleteValue } kind = Key;
    HKEY root = nullptr;
    std::u16string path;
    std::u16string name;
    DWORD type = REG_NONE;
    std::string data;
};

// Carriage returns are stripped only at the end, because parse() splits on line feeds and leaves
// the CR of a CRLF there. The result points into the caller's text.
std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted text at the start of s (after the opening quote), unescaping \\ and \".
bool readQuoted(std::u16string_view& s, std::u16string& out) {
    if (s.empty() || s.front() != u'"') return false;
    s.remove_prefix(1);
    out.clear();
    while (!s.empty()) {
        char16_t c = s.front();
        s.remove_prefix(1);
        if (c == u'"') return true;
        if (c == u'\\') {
            if (s.empty()) return false;
            c = s.front();
            s.remove_prefix(1);
        }
        out.push_back(c);
    }
    return false;
}

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads bytes of one or two hex digits separated by commas, with blanks allowed around them. Empty
// input is valid and means zero bytes, which is what export writes for empty data.
bool parseHexBytes(std::u16string_view s, std::string& out) {
    out.clear();
    s = trim(s);
    if (s.empty()) return true;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
            ++i;
        int value = 0, digits = 0;
        while (i < s.size() && hexDigit(s[i]) >= 0 && digits < 2) {
            value = value * 16 + hexDigit(s[i++]);
            ++digits;
        }
        // "01,02," ends here with success, while "01,,02" and a lone "," fail.
        if (digits == 0) return i == s.size() && !out.empty();  // a trailing comma
        out.push_back(static_cast<char>(value));
        while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
            ++i;
        if (i == s.size()) return true;
        if (s[i] != u',') return false;
        ++i;
    }
}

// Decides the step's kind from the text after the equals sign: a bare - deletes the value,
// anything else sets it. A quoted "-" starts with a quote and so stays an ordinary string. The
// dword and hex prefixes must be lower case.
bool parseData(std::u16string_view data, Op& op) {
    data = trim(data);
    if (data == u"-") {
        op.kind = Op::DeleteValue;
        return true;
    }
    op.kind = Op::SetValue;
    if (!data.empty() && data.front() == u'"') {
        std::u16string text;
        if (!readQuoted(data, text) || !trim(data).empty()) return false;
        op.type = REG_SZ;
        // The quoted form has no terminator, so it is put back here; plainString() expects it on
        // the next export.
        text.push_back(u'\0');
        op.data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        return true;
    }
    if (data.substr(0, 6) == u"dword:") {
        auto digits = data.substr(6);
        // Eight digits at most, so the value cannot overflow 32 bits. Fewer are fine: dword:10
        // gives 16.
        if (digits.empty() || digits.size() > 8) return false;
        DWORD d = 0;
        for (char16_t c : digits) {
            int h = hexDigit(c);
            if (h < 0) return false;
            d = d * 16 + static_cast<DWORD>(h);
        }
        op.type = REG_DWORD;
        op.data.assign(reinterpret_cast<const char*>(&d), 4);
        return true;
    }
    if (data.substr(0, 4) == u"hex:") {
        op.type = REG_BINARY;
        return parseHexBytes(data.substr(4), op.data);
    }
    if (data.substr(0, 4) == u"hex(") {
        auto close = data.find(u"):");
        // The type digits start at offset 4, so close == 4 means there are none and close > 12
        // means more than eight. In "hex(2):" close is 5, and the bytes start at 7.
        if (close == std::u16string_view::npos || close == 4 || close > 12) return false;
        DWORD type = 0;
        for (char16_t c : data.substr(4, close - 4)) {
            int h = hexDigit(c);
            if (h < 0) return false;
            type = type * 16 + static_cast<DWORD>(h);
        }
        op.type = type;
        return parseHexBytes(data.substr(close + 2), op.data);
    }
    return false;
}

// A spec without a backslash names the root itself and leaves path empty. The split components are
// not kept; splitPath() is called only to reject a bad path before anything is applied.
bool parseKeyPath(std::u16string_view spec, Op& op) {
    auto slash = spec.find(u'\\');
    auto root = rootByName(spec.substr(0, slash));
    if (!root) return false;
    op.root = *root;
    if (slash != std::u16string_view::npos) op.path = spec.substr(slash + 1);
    std::vector<std::u16string> comps;
    bool hasEmpty = false;
    if (splitPath(op.path, comps, hasEmpty) != ERROR_SUCCESS || hasEmpty) return false;
    return true;
}

// Turns the whole text into steps without touching the store. On false, ops may hold the steps
// read so far and must not be applied.
bool parse(std::u16string_view text, std::vector<Op>& ops) {
    std::vector<std::u16string_view> lines;
    if (!text.empty() && text.front() == u'\xFEFF') text.remove_prefix(1);
    // The <= lets the text after the last line feed count as a line, even when it is empty; start
    // then becomes size + 1 and the loop ends.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t nl = text.find(u'\n', start);
        if (nl == std::u16string_view::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    std::size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty())
        ++i;
    if (i == lines.size() || trim(lines[i]) != kHeader) return false;
    bool inKey = false;
    for (++i; i < lines.size(); ++i) {
        auto line = trim(lines[i]);
        if (line.empty() || line.front() == u';') continue;
        if (line.front() == u'[') {
            // This also rejects a lone "[", so the line has at least two characters when size() -
            // 2 is computed.
            if (line.back() != u']') return false;
            auto spec = line.substr(1, line.size() - 2);
            Op op;
            if (!spec.empty() && spec.front() == u'-') {
                op.kind = Op::DeleteKey;
                spec.remove_prefix(1);
            }
            if (!parseKeyPath(spec, op)) return false;
            if (op.kind == Op::DeleteKey && op.path.empty()) return false;  // a whole hive
            // A deleted key opens no section: a value line below it fails the whole import, as
            // does one before the first key.
            inKey = op.kind == Op::Key;
            ops.push_back(std::move(op));
            continue;
        }
        if (!inKey) return false;
        Op op;
        op.kind = Op::SetValue;
        std::u16string_view rest = line;
        // An unquoted @ stands for the default value, whose name stays empty.
        if (rest.front() == u'@') {
            rest.remove_prefix(1);
        } else if (!readQuoted(rest, op.name)) {
            return false;
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != u'=') return false;
        rest.remove_prefix(1);
        // Declared outside the branch because data becomes a view into it and is still read by
        // parseData().
        std::u16string joined;
        auto data = trim(rest);
        // Only hex data can continue, so a backslash at the end of other data is not taken as a
        // line join.
        if (data.substr(0, 3) == u"hex" && !data.empty() && data.back() == u'\\') {
            // A long hex value continues on the following lines.
            joined.assign(data.substr(0, data.size() - 1));
            // Advances the outer loop's index, so the joined lines are not parsed again as values.
            // The first line without a trailing backslash ends the value.
            while (++i < lines.size()) {
                auto next = trim(lines[i]);
                if (!next.empty() && next.back() == u'\\') {
                    joined += next.substr(0, next.size() - 1);
                } else {
                    joined += next;
                    break;
                }
            }
            data = joined;
        }
        if (!parseData(data, op)) return false;
        ops.push_back(std::move(op));
    }
    return true;
}

}  // namespace

// Any failure, exceptions included, gives an empty string, so a caller never gets half an export.
// Success always yields at least the header.
std::u16string exportText(HKEY root, std::u16string_view path) {
    try {
        View base, v;
        if (rootView(root, base) != ERROR_SUCCESS) return {};
        // Held until the walk ends, since exportKey() reads the store through the views without
        // locking.
        std::lock_guard lock(base.store->mu);
        if (openSubView(base, path, v) != ERROR_SUCCESS) return {};
        std::u16string name(rootName(root));
        while (!path.empty() && path.back() == u'\\')
            path.remove_suffix(1);
        if (!path.empty()) name += u"\\" + std::u16string(path);
        std::u16string out(kHeader);
        out += u"\r\n";
        if (exportKey(v, name, out) != ERROR_SUCCESS) return {};
        return out;
    } catch (...) {
        return {};
    }
}

LSTATUS importText(std::u16string_view text) {
    return importText(text, ImportMode::Replace);
}

// Parses everything first, so a syntax error on the last line returns ERROR_INVALID_DATA before
// any change is made. KeepExisting only adds what is absent: it skips both kinds of deletion and
// leaves present values alone.
LSTATUS importText(std::u16string_view text, ImportMode mode) {
    const bool keep = mode == ImportMode::KeepExisting;
    try {
        std::vector<Op> ops;
        if (!parse(text, ops)) return ERROR_INVALID_DATA;
        View anyRoot;
        // This root serves only to reach the store. Steps for every root run inside this one
        // write, so the code relies on all roots sharing that store.
        if (LSTATUS st = rootView(HKEY_CURRENT_USER, anyRoot); st != ERROR_SUCCESS) return st;
        Store* s = anyRoot.store;
        return s->write([&]() -> LSTATUS {
            // Outlives each step: a Key step sets it and the value steps after it use it. parse()
            // guarantees that a value step always follows a Key step.
            View current;
            for (const auto& op : ops) {
                View root;
                // Value steps have a null root, so only key steps look one up.
                if (op.kind == Op::Key || op.kind == Op::DeleteKey) {
                    if (LSTATUS st = rootView(op.root, root); st != ERROR_SUCCESS) return st;
                }
                switch (op.kind) {
                    case Op::Key: {
                        bool created = false;
                        LSTATUS st = createSubView(root, op.path, {}, false, current, created);
                        if (st != ERROR_SUCCESS) return st;
                        break;
                    }
                    case Op::DeleteKey: {
                        if (keep) break;
                        View doomed;
                        LSTATUS st = openSubView(root, op.path, doomed);
                        // A key that is already gone counts as deleted, so the same text can be
                        // imported twice.
                        if (st == ERROR_FILE_NOT_FOUND) break;
                        if (st == ERROR_SUCCESS) st = viewDeleteTree(doomed);
                        if (st != ERROR_SUCCESS) return st;
                        break;
                    }
                    case Op::SetValue: {
                        if (keep) {
                            DWORD type = 0;
                            std::string data;
                            KeyId t = current.target();
                            // The value's presence alone decides; its type and data are read but
                            // not compared. Without a target key there is nothing to keep, and the
                            // value is set.
                            if (t && s->value(t, op.name, type, data) == ERROR_SUCCESS) break;
                        }
                        LSTATUS st = viewSetValue(current, op.name, op.type, op.data);
                        if (st != ERROR_SUCCESS) return st;
                        break;
                    }
                    case Op::DeleteValue: {
                        if (keep) break;
                        KeyId t = current.target();
                        if (!t) break;
                        LSTATUS st = s->deleteValue(t, op.name);
                        // As with keys, deleting an absent value is not an error.
                        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
                        break;
                    }
                }
            }
            return ERROR_SUCCESS;
        });
    } catch (...) {
        // Every exception ends up here, whatever its cause, and is reported with this one code.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace talmo::registry
