// "PlayerInfos.ini" and the width tables are outside input: candidates, widths and names are
// bounded, and a short or missing width table falls back to the player's own width.
#include "player_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "win/file.h"
#include "win/text.h"

namespace talmo::lyrics {

namespace {

constexpr std::size_t kWidthTableSize = 16 + 65536;
// The display width sits in bytes 6 and 7, so a shorter table is of no use.
constexpr std::size_t kMinWidthTable = 8;
constexpr DWORD kValueSize = 512;

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `text` begins with `prefix`, compared without regard to case.
bool beginsWith(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (fold(text[i]) != fold(prefix[i])) return false;
    return true;
}

// Reads at most limit bytes, trimming the last block; no value means the file could not be opened.
std::optional<std::string> readWhole(const std::string& ansiPath, std::size_t limit) {
    FILE* f = _wfopen(text::toWide(ansiPath, CP_ACP).c_str(), u"rb");
    if (!f) return std::nullopt;
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while (bytes.size() < limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, std::min(n, limit - bytes.size()));
    std::fclose(f);
    return bytes;
}

std::string profileText(const std::string& section, const char* key, const char* def,
                        const std::string& path) {
    char buf[kValueSize];
    // The returned count excludes the terminator, so a value is cut at 511 bytes.
    DWORD n = GetPrivateProfileStringA(section.c_str(), key, def, buf, kValueSize, path.c_str());
    return std::string(buf, n);
}

int profileInt(const std::string& section, const char* key, int def, const std::string& path) {
    return static_cast<int>(GetPrivateProfileIntA(section.c_str(), key, def, path.c_str()));
}

}  // namespace

// Collects the section names by scanning for brackets, then reads each section through the profile
// functions. The new list replaces players_ only at the end, so -1 and -2 leave the old table in
// use.
int PlayerTable::build(const std::string& iniPath) {
    const std::size_t slash = iniPath.rfind('\\');
    if (slash == std::string::npos) return -1;
    const std::string folder = iniPath.substr(0, slash + 1);
    std::optional<std::string> text = readWhole(iniPath, SIZE_MAX);
    if (!text) return -2;

    std::vector<std::string> candidates;
    // The scan takes bracketed text anywhere, also inside values or comments; the tests on Name
    // and LDBMarkType sort out what is no player.
    for (std::size_t pos = 0; candidates.size() < kMaxCandidateSections;) {
        const std::size_t open = text->find('[', pos);
        if (open == std::string::npos) break;
        const std::size_t close = text->find(']', open + 1);
        if (close == std::string::npos) break;
        candidates.push_back(text->substr(open + 1, close - open - 1));
        pos = close + 1;
    }

    std::vector<PlayerInfo> players;
    for (const std::string& section : candidates) {
        PlayerInfo p;
        p.playerName = profileText(section, "Name", "Nothing", iniPath);
        p.markType = profileText(section, "LDBMarkType", "Nothing", iniPath);
        // "Nothing" is the default passed above, so a missing key and a value that starts with
        // that word are both dropped. Name must also begin with its section's name, in any case.
        if (beginsWith(p.playerName, "Nothing") || !beginsWith(p.playerName, section) ||
            beginsWith(p.markType, "Nothing"))
            continue;
        const std::string table = profileText(section, "UnicodeInfoFile", "", iniPath);
        if (!table.empty() && !(table.size() == 4 && beginsWith(table, "NULL")))
            p.widthTablePath = folder + table;
        // Integers keep only the widths of their fields, before any check.
        p.widthDots = static_cast<std::int16_t>(profileInt(section, "WidthsDot", 128, iniPath));
        p.displayLines = static_cast<std::uint8_t>(profileInt(section, "DisplayLines", 2, iniPath));
        p.twoByteDot = static_cast<std::uint8_t>(profileInt(section, "TwoByteDot", 16, iniPath));
        p.oneByteDot = static_cast<std::uint8_t>(profileInt(section, "OneByteDot", 8, iniPath));
        // A missing version key gives -1, which is stored as 255.
        p.hiVersion = static_cast<std::uint8_t>(profileInt(section, "HiVersion", -1, iniPath));
        p.loVersion = static_cast<std::uint8_t>(profileInt(section, "LoVersion", -1, iniPath));
        p.vbrSupport = static_cast<std::uint8_t>(profileInt(section, "VBRSupport", 0, iniPath));
        players.push_back(std::move(p));
    }
    players_ = std::move(players);
    select(0);
    return static_cast<int>(players_.size());
}

// Builds the current player in a local and moves it in complete. An empty table gives 0 and leaves
// current_ unchanged; an index out of range means player 0.
int PlayerTable::select(int index) {
    if (players_.empty()) return 0;
    if (index < 1 || index >= static_cast<int>(players_.size())) index = 0;
    const PlayerInfo& p = players_[static_cast<std::size_t>(index)];
    CurrentPlayer c;
    c.index = index;
    c.displayWidth = p.widthDots;
    if (!p.widthTablePath.empty()) {
        std::optional<std::string> bytes = readWhole(p.widthTablePath, kWidthTableSize);
        if (bytes && bytes->size() >= kMinWidthTable) {
            c.widthTable.assign(bytes->begin(), bytes->end());
            c.hasWidthTable = true;
            // The width is stored high byte first: 00 80 is 128. It replaces the ini value but
            // still passes the limits below.
            c.displayWidth = static_cast<std::int16_t>(c.widthTable[6] << 8 | c.widthTable[7]);
        }
    }
    c.displayLines = p.displayLines;
    c.twoByteDot = p.twoByteDot;
    c.oneByteDot = p.oneByteDot;
    if (c.displayLines == 0 || c.displayLines > 20) c.displayLines = 2;
    if (c.twoByteDot < 6 || c.twoByteDot > 50) c.twoByteDot = 16;
    if (c.oneByteDot < 3 || c.oneByteDot > 40) c.oneByteDot = 8;
    // Too small falls back to 128, not to 64, while too large is cut to 1600. WidthsDot=40000 has
    // become -25536 in 16 bits and so ends up as 128.
    if (c.displayWidth < 64) c.displayWidth = 128;
    if (c.displayWidth > 1600) c.displayWidth = 1600;
    c.markType = p.markType;
    c.hiVersion = p.hiVersion;
    c.loVersion = p.loVersion;
    c.vbrSupport = p.vbrSupport == 1 ? 1 : 0;
    current_ = std::move(c);
    return 1;
}

// The caller's buffers must hold 50 char16_t units or 100 bytes each, as isWide says, terminator
// included.
int PlayerTable::appendNames(PlayerNameTable& table) const {
    if (table.count < 0) table.count = 0;
    for (const PlayerInfo& p : players_) {
        if (table.count >= 50) break;
        // An entry without a buffer is still counted, so entries keep step with the order of the
        // players.
        void* buffer = table.entries[table.count].name;
        if (buffer && table.isWide) {
            std::u16string name = text::toWide(p.playerName, CP_ACP).substr(0, 49);
            auto* out = static_cast<char16_t*>(buffer);
            std::copy(name.begin(), name.end(), out);
            out[name.size()] = 0;
        } else if (buffer) {
            // 99 bytes at most, never half of a double-byte character.
            std::size_t n = 0;
            while (n < p.playerName.size()) {
                const std::size_t len = IsDBCSLeadByte(static_cast<BYTE>(p.playerName[n])) ? 2 : 1;
                // After 98 single bytes a double-byte character would reach 100, so the name ends
                // at 98. A lead byte without its partner at the end is dropped.
                if (n + len > 99 || n + len > p.playerName.size()) break;
                n += len;
            }
            auto* out = static_cast<char*>(buffer);
            std::copy_n(p.playerName.data(), n, out);
            out[n] = 0;
        }
        ++table.count;
    }
    return table.count;
}

// The caller has already skipped the opening bracket. The first match in table order wins, so a
// short mark type hides a longer one behind it that starts the same way. The pointer is valid only
// until the next build.
const PlayerInfo* PlayerTable::matchMarkType(std::string_view afterBracket) const {
    for (const PlayerInfo& p : players_)
        if (beginsWith(afterBracket, p.markType)) return &p;
    return nullptr;
}

// One table for the whole process. It has no lock of its own, so callers sharing it between
// threads must guard it.
PlayerTable& playerTable() {
    static PlayerTable table;
    return table;
}

}  // namespace talmo::lyrics
