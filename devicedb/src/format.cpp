/*
 * Pure helpers that fix how a device database is laid out and named: header sizes, column widths
 * and type letters, the tag table, checksums, case folding, path fields and file names. Nothing
 * here opens a file; each function works only on its arguments and on constant tables. Tag lookups
 * go through two maps built from one row table on first use, while the checksum tables are
 * computed at compile time. Lookups that miss still write their output, so callers must test the
 * returned flag or the -1 rather than the value alone.
 */
#include "format.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace talmo::devicedb {

// Counts in two-byte units and doubles at the end: each record costs 4 bytes plus 2 per column,
// each column a fixed 548, and 2092 bytes are always there. With 1000 records and 10 columns that
// is (1274 * 10 + 2000 + 1046) * 2 = 31572 bytes. Negative counts give -1, which must not be taken
// for a size.
std::int64_t headerSize(std::int64_t records, std::int64_t columns) {
    if (records < 0 || columns < 0) {
        return -1;
    }
    return ((records + 274) * columns + 2 * records + 1046) * 2;
}

// Both counts are bounded before headerSize multiplies them, so a wild count read from a file is
// refused before it enters the product. The test against negatives also matters for the last line,
// since headerSize's -1 would pass as small enough.
bool capacityUsable(std::int64_t records, std::int64_t columns) {
    if (records < 0 || columns < 0 || columns > kMaxColumns || records > kMaxHeaderBytes) {
        return false;
    }
    return headerSize(records, columns) <= kMaxHeaderBytes;
}

// ---- Type letters
// --------------------------------------------------------------------------------

namespace {
struct TypeLetter {
    int code;
    char16_t letter;
};
constexpr std::array<TypeLetter, 5> kTypeLetters = {{{kTypeText, u'C'},
                                                     {kTypeNumber, u'N'},
                                                     {kTypeDate, u'D'},
                                                     {kTypeBinary, u'B'},
                                                     {kTypeAny, u'U'}}};
}  // namespace

// An unknown code becomes 'U', so a code turned into a letter and back through getTagTypeCode can
// come back as kTypeAny instead of itself.
char16_t getTagTypeLetter(int code) {
    for (const auto& t : kTypeLetters) {
        if (t.code == code) {
            return t.letter;
        }
    }
    return u'U';
}

// The letter must match in upper case; anything outside the table gives -1 and is not treated as
// 'U'.
int getTagTypeCode(char16_t letter) {
    for (const auto& t : kTypeLetters) {
        if (t.letter == letter) {
            return t.code;
        }
    }
    return -1;
}

// A text column's width counts UTF-16 units, other widths count bytes: a width of 64 takes 128
// bytes as text and 64 otherwise. The cast comes before the doubling so that a large width cannot
// overflow int.
std::int64_t columnByteWidth(int typeCode, int width) {
    return typeCode == kTypeText ? 2 * static_cast<std::int64_t>(width) : width;
}

std::u16string storedText(std::u16string_view value, int width) {
    // One unit of the width is kept back for the terminating zero, so width 5 stores "ABCDEFG" as
    // "ABCD". The clamp turns a width of 0 into a limit of 0, which yields empty text instead of a
    // huge unsigned length.
    const int limit = std::clamp(width - 1, 0, kMaxTextUnits);
    value = value.substr(0, static_cast<std::size_t>(limit));
    // Text ends at its first zero unit; when there is none, find gives npos and substr keeps
    // everything.
    return std::u16string(value.substr(0, value.find(u'\0')));
}

// ---- Tag table
// -----------------------------------------------------------------------------------

namespace {

// One row of the tag table. The array's length is kTagCount, so a row added or removed must change
// that constant too: with too large a count the spare rows would hold a null tag, from which
// TagMaps cannot build a key.
struct TagRow {
    int id;
    const char16_t* tag;
    int typeCode;
};

// Short names that keep the table rows below narrow.
constexpr int C = kTypeText;
constexpr int N = kTypeNumber;
constexpr int U = kTypeAny;

// clang-format off
constexpr TagRow kTagRows[kTagCount] = {
    {0, u"AENC", C}, {1, u"APIC", C}, {2, u"ASPI", C}, {3, u"COMM", C}, {4, u"COMR", C},
    {5, u"ENCR", C}, {6, u"EQU2", C}, {7, u"EQUA", C}, {8, u"ETCO", C}, {9, u"GEOB", C},
    {10, u"GRID", C}, {11, u"IPLS", C}, {12, u"LINK", C}, {13, u"MCDI", C}, {14, u"MLLT", C},
    {15, u"OWNE", C}, {16, u"PRIV", C}, {17, u"PCNT", C}, {18, u"POPM", C}, {19, u"POSS", C},
    {20, u"RBUF", C}, {21, u"RVA2", C}, {22, u"RVAD", C}, {23, u"RVRB", C}, {24, u"SEEK", C},
    {25, u"SIGN", C}, {26, u"SYLT", C}, {27, u"SYTC", C}, {28, u"TALB", C}, {29, u"TBPM", C},
    {30, u"TCOM", C}, {31, u"TCON", C}, {32, u"TCOP", C}, {33, u"TDAT", C}, {34, u"TDEN", C},
    {35, u"TDLY", C}, {36, u"TDOR", C}, {37, u"TDRC", C}, {38, u"TDRL", C}, {39, u"TDTG", C},
    {40, u"TENC", C}, {41, u"TEXT", C}, {42, u"TFLT", C}, {43, u"TIME", C}, {44, u"TIPL", C},
    {45, u"TIT1", C}, {46, u"TIT2", C}, {47, u"TIT3", C}, {48, u"TKEY", C}, {49, u"TLAN", C},
    {50, u"TLEN", C}, {51, u"TMCL", C}, {52, u"TMED", C}, {53, u"TMOO", C}, {54, u"TOAL", C},
    {55, u"TOFN", C}, {56, u"TOLY", C}, {57, u"TOPE", C}, {58, u"TORY", C}, {59, u"TOWN", C},
    {60, u"TPE1", C}, {61, u"TPE2", C}, {62, u"TPE3", C}, {63, u"TPE4", C}, {64, u"TPOS", C},
    {65, u"TPRO", C}, {66, u"TPUB", C}, {67, u"TRCK", N}, {68, u"TRDA", C}, {69, u"TRSN", C},
    {70, u"TRSO", C}, {71, u"TSIZ", N}, {72, u"TSOA", N}, {73, u"TSOP", N}, {74, u"TSOT", N},
    {75, u"TSRC", C}, {76, u"TSSE", C}, {77, u"TSST", C}, {78, u"TYER", N}, {79, u"TXXX", C},
    {80, u"UFID", C}, {81, u"USER", C}, {82, u"USLT", C}, {83, u"WCOM", C}, {84, u"WCOP", C},
    {85, u"WOAF", C}, {86, u"WOAR", C}, {87, u"WOAS", C}, {88, u"WORS", C}, {89, u"WPAY", C},
    {90, u"WPUB", C}, {91, u"WXXX", C},
    {92, u"", N}, {93, u"", N}, {94, u"", N}, {95, u"", N}, {96, u"", N},
    {97, u"XSRC", N}, {98, u"IWID", N}, {99, u"MAKE", C}, {100, u"MODL", C}, {101, u"DATT", C},
    {102, u"EXPT", C}, {103, u"SHUT", C}, {104, u"APRV", C}, {105, u"MAPR", C}, {106, u"BRIT", C},
    {107, u"EXPB", C}, {108, u"SUBD", C}, {109, u"METM", C}, {110, u"LITS", C}, {111, u"FLSH", C},
    {112, u"FOCL", C}, {113, u"PIXX", C}, {114, u"PIXY", C}, {115, u"DIGZ", C}, {116, u"TNSZ", N},
    {117, u"GETN", C}, {118, u"BIPS", C}, {119, u"COMS", C}, {120, u"COLS", C}, {121, u"ORII", C},
    {122, u"SAMP", C}, {123, u"PLNC", C}, {124, u"COSP", C}, {125, u"COLP", C}, {126, u"XRES", C},
    {127, u"YRES", C}, {128, u"RESU", C}, {129, u"THPT", C}, {130, u"SMSZ", N}, {131, u"COID", N},
    {132, u"PRID", C}, {133, u"COTI", C}, {134, u"PAID", C}, {135, u"PUDT", C}, {136, u"SHTI", C},
    {137, u"NARR", C}, {138, u"CHPR", C}, {139, u"NMCH", C},
    {0xE000, u"@DU1", N}, {0xE001, u"@DU2", C}, {0xE002, u"@DU3", N}, {0xE003, u"@DU4", N},
    {0xE004, u"@DU5", N}, {0xE005, u"@DU6", N}, {0xE006, u"@DU7", U}, {0xE007, u"@DU8", U},
    {0xE008, u"@DU9", U},
    {0xF000, u"DBTIMESTAMP", N}, {0xF001, u"@DEV", N}, {0xF002, u"FPTH", C},
    {0xF003, u"FNAM", C}, {0xF004, u"VARIOUSARTISTS", C}, {0xF005, u"BITRATE", N},
    {0xF006, u"SAMPLERATE", N}, {0xF007, u"TOTALTIME", N}, {0xF008, u"CONTENTTYPE", C},
    {0xF009, u"FILESIZE", N}, {0xF00A, u"FRMT", N}, {0xF00B, u"SMARTTAG", N},
    {0xFFFF, u"ENDMARKER", C},
};
// clang-format on

struct TagMaps {
    // Both maps point into kTagRows, which lives as long as the program, so the pointers never
    // dangle.
    std::unordered_map<std::u16string, const TagRow*> byTag;
    std::unordered_map<int, const TagRow*> byId;
    TagMaps() {
        for (const auto& row : kTagRows) {
            byTag[row.tag] = &row;  // the last empty-tag row (id 96) wins
            byId[row.id] = &row;
        }
    }
};

// Building on the first call, not as a namespace-scope object, lets code that runs during another
// file's static initialisation find the maps already filled.
const TagMaps& tagMaps() {
    static const TagMaps maps;  // built once, thread-safe
    return maps;
}

}  // namespace

bool getTagName(int id, std::u16string* tag) {
    const auto& m = tagMaps().byId;
    const auto it = m.find(id);
    if (it == m.end()) {
        tag->clear();
        return false;
    }
    *tag = it->second->tag;
    return true;
}

// The tag is matched exactly, case included: "TRCK" gives 67, "trck" gives false and -1.
bool getTagId(std::u16string_view tag, int* id) {
    const auto& m = tagMaps().byTag;
    const auto it = m.find(std::u16string(tag));
    if (it == m.end()) {
        *id = -1;
        return false;
    }
    *id = it->second->id;
    return true;
}

bool getTagTypeCodeById(int id, int* code) {
    const auto& m = tagMaps().byId;
    const auto it = m.find(id);
    if (it == m.end()) {
        *code = -1;
        return false;
    }
    *code = it->second->typeCode;
    return true;
}

// ---- Checksum
// ------------------------------------------------------------------------------------

namespace {
// Eight tables of the same CRC, so that eight bytes are taken in one step; table 0 is the usual
// one-byte table.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeCrcTables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            // One bit per turn, lowest bit first, with the reflected CRC-32 polynomial.
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < 8; ++k) {
            // Table k holds the CRC of byte n followed by k zero bytes, obtained by pushing one
            // more zero byte through table k - 1. This is why table k must be filled after table k
            // - 1.
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
        }
    }
    return t;
}
constexpr auto kCrcTables = makeCrcTables();
constexpr const auto& kCrcTable = kCrcTables[0];
}  // namespace

// Unlike the common CRC-32, nothing is inverted before or after, so results differ from those of
// zlib's crc32. It also means a long buffer can be checked in pieces by passing each result as the
// next call's `crc`.
std::uint32_t deviceCrc32(const void* bytes, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    const auto& t = kCrcTables;
    while (length >= 8) {
        // The bytes are joined low byte first by hand, so neither the alignment of the buffer nor
        // the byte order of the machine matters. The running crc is absorbed entirely by these
        // four bytes.
        const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                        std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
        // Each byte uses the table numbered by how many bytes follow it in the block: the first
        // has seven after it and takes table 7, the last takes table 0.
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        length -= 8;
    }
    // Takes the 0 to 7 bytes left over; 20 bytes make two steps of eight above and four turns
    // here.
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFF];
    }
    return crc;
}

// Gives what deviceCrc32 gives for the same text as little-endian UTF-16 starting from 0, without
// a terminating zero. For "A" the bytes are 0x41, then 0x00. Empty text gives 0.
std::uint32_t deviceCrc32Text(std::u16string_view text) {
    std::uint32_t crc = 0;
    for (char16_t u : text) {
        crc = (crc >> 8) ^ kCrcTable[(crc ^ static_cast<std::uint8_t>(u)) & 0xFF];
        crc = (crc >> 8) ^ kCrcTable[(crc ^ static_cast<std::uint8_t>(u >> 8)) & 0xFF];
    }
    return crc;
}

// ---- Folding
// -------------------------------------------------------------------------------------

std::u16string foldLower(std::u16string_view text) {
    std::u16string s(text);
    // Folding goes unit by unit, so the result has the same length as the text and positions in
    // one fit the other.
    for (auto& c : s) {
        c = lowerUnit(c);
    }
    return s;
}

std::u16string foldUpper(std::u16string_view text) {
    std::u16string s(text);
    for (auto& c : s) {
        c = upperUnit(c);
    }
    return s;
}

// ---- Path fields
// ---------------------------------------------------------------------------------

void PathField::assign(std::u16string_view text) {
    // Clearing the whole field first leaves no tail of a longer earlier text behind. `text` must
    // not be a view of this same field, as it would be wiped before the copy.
    std::fill(std::begin(units), std::end(units), u'\0');
    // Text beyond kPathUnits is dropped without notice.
    const std::size_t n = std::min<std::size_t>(text.size(), kPathUnits);
    std::copy_n(text.begin(), n, units);
}

std::u16string PathField::text() const {
    // A field filled to its last unit has no zero; find then answers the end of the array and the
    // whole field is the text.
    const auto* end = std::find(std::begin(units), std::end(units), u'\0');
    return std::u16string(std::begin(units), end);
}

// ---- Paths
// ---------------------------------------------------------------------------------------

void splitPath(std::u16string_view path, std::u16string* folder, std::u16string* name) {
    // Splits at the last backslash, which goes to neither part: "E:\System\DB\DB.hdr" gives
    // "E:\System\DB" and "DB.hdr". `path` must not view the string behind `folder`, because that
    // is overwritten before the name is taken.
    const auto pos = path.rfind(u'\\');
    if (pos == std::u16string_view::npos) {
        folder->clear();
        *name = std::u16string(path);
        return;
    }
    *folder = std::u16string(path.substr(0, pos));
    *name = std::u16string(path.substr(pos + 1));
}

std::u16string leafName(std::u16string_view path) {
    // Cuts where splitPath does; a path that ends in a backslash has an empty leaf.
    const auto pos = path.rfind(u'\\');
    return std::u16string(pos == std::u16string_view::npos ? path : path.substr(pos + 1));
}

std::u16string withBackslash(std::u16string folder) {
    // An empty folder becomes a lone backslash.
    if (folder.empty() || folder.back() != u'\\') {
        folder.push_back(u'\\');
    }
    return folder;
}

namespace {
bool hasUnsafeUnit(std::u16string_view s) {
    // Refusing the colon keeps out drive prefixes such as "E:", and refusing the forward slash
    // leaves the backslash as the only separator the callers have to look for.
    return std::any_of(s.begin(), s.end(),
                       [](char16_t c) { return c < 0x20 || c == 0x7f || c == u':' || c == u'/'; });
}
}  // namespace

bool isPlainFileName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u".." || hasUnsafeUnit(name)) {
        return false;
    }
    return name.find(u'\\') == std::u16string_view::npos;
}

bool isPlainRelativePath(std::u16string_view path) {
    if (hasUnsafeUnit(path)) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes path.size() so that the part after the last backslash is examined too,
    // even when empty; start then becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        auto end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        // Whole parts are compared, not substrings: "a\..\b" is refused at its second part, while
        // "a\..b" passes.
        if (path.substr(start, end - start) == u"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The last dot decides: "DB" gives base "DB" and header "DB.hdr", while "DB.hdr" gives the same
// pair. Any other extension is kept as given, so "DB.v2" has the header "DB.v2". `name` must not
// view the string behind `baseName`, which is written first.
void databaseFileNames(std::u16string_view name, std::u16string* headerFile,
                       std::u16string* baseName) {
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        *baseName = std::u16string(name);
        *headerFile = std::u16string(name) + u".hdr";
    } else {
        *baseName = std::u16string(name.substr(0, dot));
        *headerFile = std::u16string(name);
    }
}

}  // namespace talmo::devicedb
