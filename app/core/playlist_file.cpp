#include "playlist_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "shell_host.h"
#include "tokenizer.h"
#include "win/file.h"
#include "win/path.h"
#include "win/text.h"
#include "win/utf.h"
#include "xml_document.h"

namespace {

struct FileCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using FileHandle = std::unique_ptr<void, FileCloser>;

// A decimal number as the C library reads one (blanks, one sign, digits), wrapping modulo 2^32.
std::int32_t readNumber(std::u16string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    std::uint32_t n = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        n = n * 10u + (s[i] - u'0');
    return static_cast<std::int32_t>(negative ? 0u - n : n);
}

std::u16string trimBlanks(std::u16string_view s) {
    const std::size_t b = s.find_first_not_of(u' ');
    if (b == std::u16string_view::npos) return {};
    return std::u16string(s.substr(b, s.find_last_not_of(u' ') - b + 1));
}

// Decimal text of a number, without the formatter's cost (10,000 songs write 90,000 numbers).
std::u16string decimal(std::int64_t v) {
    char16_t buf[24];
    char16_t* end = buf + 24;
    char16_t* p = end;
    const bool negative = v < 0;
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
        *--p = static_cast<char16_t>(u'0' + u % 10);
        u /= 10;
    } while (u);
    if (negative) *--p = u'-';
    return std::u16string(p, end);
}

// A signed field written as the unsigned number of its 32 bits (-1 is 4294967295).
std::u16string unsignedText(std::int32_t v) {
    return decimal(static_cast<std::uint32_t>(v));
}

const char16_t* orBlank(const std::u16string& s) {
    return s.empty() ? u" " : s.c_str();
}

// The text after the first "=", blanks trimmed.
std::u16string valueAfterEquals(const std::u16string& line) {
    const std::size_t eq = line.find(u'=');
    return eq == std::u16string::npos ? std::u16string()
                                      : trimBlanks(std::u16string_view(line).substr(eq + 1));
}

// Calls `f` with each line of the text, its CR LF or LF taken off; a last line without a line
// break counts too.
template <typename F>
void forEachLine(std::u16string_view rest, F&& f) {
    while (!rest.empty()) {
        const std::size_t lf = rest.find(u'\n');
        std::u16string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::u16string_view::npos ? rest.size() : lf + 1);
        if (lf != std::u16string_view::npos && !line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        f(line);
    }
}

std::u16string lower(const std::u16string& s) {
    return talmo::foldAscii(s);
}

bool isValidUtf8(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                               static_cast<int>(bytes.size()), nullptr, 0) > 0;
}

// "%41" and the like decoded, as file addresses carry unusual characters; a broken escape stays.
std::string percentDecoded(std::string_view s) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// A Linux path ("/home/u/a.mp3") or a local file address ("file:///home/u/a%20b.mp3") as
// another program writes it: its internal form, converted here once. Nothing for other text;
// empty text when the path cannot be carried in the internal form.
std::optional<std::u16string> fromLinuxPath(std::u16string_view entry) {
    if (entry.starts_with(u'/')) return talmo::fs::internalPath(entry);
    if (entry.size() < 7 || talmo::foldAscii(entry.substr(0, 7)) != u"file://") return std::nullopt;
    std::u16string_view rest = entry.substr(7);
    if (talmo::foldAscii(rest.substr(0, std::min<std::size_t>(rest.size(), 10))) == u"localhost/")
        rest.remove_prefix(9);
    if (!rest.starts_with(u'/')) return std::u16string();  // another host's file
    return talmo::fs::internalPath(talmo::toUtf16(percentDecoded(talmo::toUtf8(rest))));
}

// The playlist's folder: drive and directory (ending with a backslash), as the caller gave it.
std::u16string folderOf(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

// A relative entry joined to the list's folder; Linux separators become backslashes and "." and
// ".." are folded, so that the song compares equal to the same song reached another way.
std::u16string inFolder(const std::u16string& folder, std::u16string_view entry) {
    std::u16string out = folder;
    out.append(entry);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(folder.size()), out.end(), u'/', u'\\');
    if (folder.size() < 2 || folder[1] != u':') return out;  // no drive to fold against
    return talmo::fs::fullWindowsPath(out);
}

}  // namespace

// ---- Files
// ----------------------------------------------------------------------------------------

namespace {

// Appends the rest of an open file, as bytes, to `out` (a string of any character width) and
// gives the number of bytes read; an odd last byte is dropped from a wider string. The buffer
// is sized once from the file's size, so that a large file is not copied while the buffer
// grows; a file that grows while it is read is still read whole. -1 when a read fails.
template <typename Text>
long long appendRest(HANDLE f, Text& out, std::size_t alreadyRead) {
    using Char = typename Text::value_type;
    LARGE_INTEGER size{};
    std::size_t expected = 0;
    if (GetFileSizeEx(f, &size) && static_cast<std::size_t>(size.QuadPart) > alreadyRead)
        expected = static_cast<std::size_t>(size.QuadPart) - alreadyRead;
    const std::size_t start = out.size() * sizeof(Char);
    // Room for two characters more than expected: the read that finds the end, and the two zero
    // bytes a caller may add.
    out.resize(out.size() + expected / sizeof(Char) + 2);
    std::size_t bytes = 0;
    for (;;) {
        std::size_t room = out.size() * sizeof(Char) - start - bytes;
        if (room == 0) {
            out.resize(out.size() + out.size() / 2 + 32768);
            room = out.size() * sizeof(Char) - start - bytes;
        }
        DWORD got = 0;
        char* at = reinterpret_cast<char*>(out.data()) + start + bytes;
        if (!ReadFile(f, at, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), &got,
                      nullptr))
            return -1;
        if (got == 0) break;
        bytes += got;
    }
    out.resize((start + bytes) / sizeof(Char));
    return static_cast<long long>(bytes);
}

}  // namespace

std::unique_ptr<std::string> CPlaylistFile::ReadFileBuffer(const std::u16string& path) {
    FileHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) return nullptr;
    auto bytes = std::make_unique<std::string>();
    if (appendRest(f.get(), *bytes, 0) < 0) return nullptr;
    bytes->append(2, '\0');
    return bytes;
}

bool CPlaylistFile::readText(const std::u16string& path, std::u16string& text) {
    FileHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) return false;
    // The byte order mark first: UTF-16 text is then read straight into the text, with no byte
    // buffer to copy it from.
    char head[2] = {};
    DWORD got = 0;
    if (!ReadFile(f.get(), head, 2, &got, nullptr)) return false;
    if (got == 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
        static_cast<unsigned char>(head[1]) == 0xFE) {
        // Little-endian in memory already. An odd last byte is dropped; the text ends at its
        // first NUL.
        static_assert(std::endian::native == std::endian::little);
        text.clear();
        if (appendRest(f.get(), text, 2) < 0) return false;
        text.resize(std::min(text.find(u'\0'), text.size()));
        return true;
    }
    std::string bytes(head, got);
    if (appendRest(f.get(), bytes, got) < 0) return false;
    std::string_view narrow(bytes);
    narrow = narrow.substr(0, std::min(narrow.find('\0'), narrow.size()));
    const bool bom = narrow.starts_with("\xEF\xBB\xBF");
    if (bom) narrow.remove_prefix(3);
    // Lists written on Linux are UTF-8 (marked, named ".m3u8" or just valid); the code page is
    // only for lists that cannot be UTF-8.
    const bool utf8 = bom || lower(path).ends_with(u".m3u8") || isValidUtf8(narrow);
    text = talmo::text::toWide(narrow, utf8 ? CP_UTF8 : CP_ACP);
    return true;
}

BOOL CPlaylistFile::writeBytes(const std::u16string& path, std::string_view head,
                               std::string_view bytes) {
    FileHandle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) return FALSE;
    auto put = [&f](const void* data, std::size_t size) {
        DWORD written = 0;
        return WriteFile(f.get(), data, static_cast<DWORD>(size), &written, nullptr) &&
               written == size;
    };
    bool ok = put(head.data(), head.size());
    for (std::size_t done = 0, total = bytes.size(); ok && done < total;) {
        const std::size_t n = std::min<std::size_t>(total - done, 1 << 20);
        ok = put(bytes.data() + done, n);
        done += n;
    }
    ok = ok && FlushFileBuffers(f.get());
    if (!ok) talmo::fs::discardNewContent(f.get());
    return ok ? TRUE : FALSE;
}

BOOL CPlaylistFile::writeUtf16(const std::u16string& path, const std::u16string& text) {
    // Little-endian in memory already: the text goes out as it stands.
    static_assert(std::endian::native == std::endian::little);
    return writeBytes(
        path, "\xFF\xFE",
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * 2));
}

BOOL CPlaylistFile::WriteFileBuffer(const std::u16string& path, const std::u16string& text) {
    return writeUtf16(path, text);
}

// ---- XML
// ------------------------------------------------------------------------------------------

int CPlaylistFile::ReadXML(const std::u16string& path, SongList& list) {
    shellhost::WaitCursor wait;
    std::u16string text;
    if (!readText(path, text)) return -1;
    CXmlDocument doc;
    if (!doc.Parse(std::move(text))) return -1;
    doc.FindElement();
    doc.IntoElement();
    while (doc.FindElement(u"mediaItem")) {
        auto item = std::make_unique<CSongItem>();
        auto number = [&](const char16_t* name, auto& field) {
            if (doc.FindChildElement(name))
                field = static_cast<std::remove_reference_t<decltype(field)>>(
                    readNumber(doc.GetChildData()));
        };
        auto textOf = [&](const char16_t* name, std::u16string& field) {
            if (doc.FindChildElement(name)) field = doc.GetChildData();
        };
        number(u"mType", item->m_nMediaType);
        textOf(u"mTitle", item->m_strTitle);
        number(u"mTime", item->m_nDurationSeconds);
        number(u"mTrack", item->m_nTrackNumber);
        textOf(u"mArtist", item->m_strArtist);
        textOf(u"mAlbum", item->m_strAlbum);
        textOf(u"mGenre", item->m_strGenre);
        number(u"mYear", item->m_nYear);
        number(u"mBitrate", item->m_nBitRate);
        number(u"mSampling", item->m_nSamplingRate);
        number(u"mSourceType", item->m_nSourceType);
        if (doc.FindChildElement(u"mLyric"))
            item->m_nContentSourceFlag = lower(doc.GetChildData()) == u"true" ? 1 : 0;
        if (doc.FindChildElement(u"mPath")) item->m_strPath = trimBlanks(doc.GetChildData());
        list.push_back(std::move(item));
    }
    return 0;
}

int CPlaylistFile::WriteXML(const std::u16string& path, const SongList& list) {
    shellhost::WaitCursor wait;
    if (list.empty()) {
        DeleteFileW(path.c_str());
        return -1;
    }
    CXmlDocument doc;
    doc.Parse(nullptr);
    // Room for the whole document at once: 13 elements of about 20 characters a song, and the
    // song's texts.
    std::size_t characters = 64;
    for (const auto& item : list)
        if (item)
            characters += 420 + item->m_strTitle.size() + item->m_strArtist.size() +
                          item->m_strAlbum.size() + item->m_strGenre.size() +
                          item->m_strPath.size();
    doc.Reserve(characters, list.size() * 14 + 2);
    doc.AddElement(u"playlist");
    doc.SetAttribute(u"version", u"1.0");
    doc.IntoElement();
    for (const auto& item : list) {
        if (!item) continue;
        const CSongItem& s = *item;
        doc.AddElement(u"mediaItem");
        doc.IntoElement();
        doc.AddElement(u"mType", decimal(s.m_nMediaType).c_str());
        doc.AddElement(u"mTitle", orBlank(s.m_strTitle));
        doc.AddElement(u"mTime", decimal(s.m_nDurationSeconds).c_str());
        doc.AddElement(u"mTrack", unsignedText(s.m_nTrackNumber).c_str());
        doc.AddElement(u"mArtist", orBlank(s.m_strArtist));
        doc.AddElement(u"mAlbum", orBlank(s.m_strAlbum));
        doc.AddElement(u"mGenre", orBlank(s.m_strGenre));
        doc.AddElement(u"mYear", unsignedText(s.m_nYear).c_str());
        doc.AddElement(u"mBitrate", unsignedText(s.m_nBitRate).c_str());
        doc.AddElement(u"mSampling", unsignedText(s.m_nSamplingRate).c_str());
        doc.AddElement(u"mSourceType", decimal(s.m_nSourceType).c_str());
        doc.AddElement(u"mLyric", s.m_nContentSourceFlag == 1 ? u"true" : u"false");
        doc.AddElement(u"mPath", orBlank(s.m_strPath));
        doc.OutOfElement();
    }
    return WriteFileBuffer(path, doc.GetDoc()) ? 0 : -1;
}

// ---- M3U and PLS writers
// --------------------------------------------------------------------------

namespace {

// A title on one line: line breaks would end the entry early.
std::string oneLine(std::u16string_view title) {
    std::string out = talmo::toUtf8(title);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

// Where the song lies, as other programs on this computer name it.
std::string nativeEntry(const std::u16string& path) {
    return oneLine(talmo::fs::displayPath(path));
}

}  // namespace

// M3U and PLS are for other players too: UTF-8 without a byte order mark, line feeds, and each
// song's native absolute path, which every Linux player reads and which stays right when the list
// is moved.
int CPlaylistFile::WriteM3U(const std::u16string& path, const SongList& list) {
    shellhost::WaitCursor wait;
    if (list.empty()) {
        DeleteFileW(path.c_str());
        return 1;
    }
    std::string text = "#EXTM3U\n";
    for (const auto& item : list) {
        if (!item) continue;
        text += "#EXTINF:";
        text += std::to_string(static_cast<std::int32_t>(item->m_nDurationSeconds));
        text += ',';
        // Other players show this text as it stands: "Artist - Title" when both are known. Read
        // back, the text is cut at its first " - ", so a title alone that holds one gets the cut
        // in front of it (no artist). An artist holding " - " is still written whole: other
        // players show it, though this reader then cuts it too soon.
        const std::string title = oneLine(item->m_strTitle);
        const std::string artist = oneLine(item->m_strArtist);
        if (!artist.empty() && !title.empty())
            text += artist + " - " + title;
        else if (title.find(" - ") != std::string::npos)
            text += " - " + title;
        else
            text += title;
        text += '\n';
        text += nativeEntry(item->m_strPath);
        text += '\n';
    }
    return writeBytes(path, {}, text) ? 1 : -1;
}

int CPlaylistFile::WritePLS(const std::u16string& path, const SongList& list) {
    shellhost::WaitCursor wait;
    if (list.empty()) {
        DeleteFileW(path.c_str());
        return 1;
    }
    std::string entries;
    int number = 0;
    for (const auto& item : list) {
        if (!item) continue;
        const std::string k = std::to_string(++number);
        entries += "File" + k + "=" + nativeEntry(item->m_strPath) + "\n";
        entries += "Title" + k + "=" + oneLine(item->m_strTitle) + "\n";
        entries += "Length" + k + "=" +
                   std::to_string(static_cast<std::int32_t>(item->m_nDurationSeconds)) + "\n";
    }
    const std::string text =
        "[playlist]\n" + entries + "NumberOfEntries=" + std::to_string(number) + "\nVersion=2\n";
    return writeBytes(path, {}, text) ? 1 : -1;
}

// ---- M3U reader
// -----------------------------------------------------------------------------------

int CPlaylistFile::GetM3ULineKind(const std::u16string& line) {
    if (line.find(u"EXTM3U", 1) != std::u16string::npos) return 1;
    if (line.find(u"EXTINF", 1) != std::u16string::npos) return 2;
    return 0;
}

std::u16string CPlaylistFile::GetExtInfSeconds(const std::u16string& line) {
    const std::size_t colon = line.find(u':');
    if (colon == std::u16string::npos) return {};
    const std::size_t comma = line.find(u',', colon + 1);
    return line.substr(colon + 1,
                       comma == std::u16string::npos ? std::u16string::npos : comma - colon - 1);
}

int CPlaylistFile::ReadM3U(const std::u16string& path, SongList& list) {
    std::u16string text;
    if (!readText(path, text)) return 0;
    const std::u16string folder = folderOf(path);
    bool extended = false;
    std::u16string pendingArtist, pendingTitle;
    std::uint32_t pendingSeconds = 0;
    std::u16string line;  // one buffer for every line
    forEachLine(text, [&](std::u16string_view view) {
        if (view.empty()) return;
        line.assign(view);
        const int kind = GetM3ULineKind(line);
        if (kind == 1) {
            extended = true;
            return;
        }
        if (kind == 2) {
            const std::size_t comma = line.find(u',');
            pendingTitle =
                comma == std::u16string::npos ? std::u16string() : line.substr(comma + 1);
            // "Artist - Title", as the writer here and other players join them; nothing before
            // the first " - " is no artist.
            pendingArtist.clear();
            if (const std::size_t cut = pendingTitle.find(u" - "); cut != std::u16string::npos) {
                pendingArtist = pendingTitle.substr(0, cut);
                pendingTitle.erase(0, cut + 3);
            }
            const std::int32_t seconds = readNumber(GetExtInfSeconds(line));
            pendingSeconds = seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
            return;
        }
        // Other "#" lines are comments and directives of other players, never songs.
        if (line.starts_with(u'#')) return;
        std::u16string entry;
        const bool absolute = line.find(u':', 1) != std::u16string::npos;
        if (auto linux = fromLinuxPath(line)) {
            if (linux->empty()) return;  // a name the internal form cannot carry
            entry = std::move(*linux);
        } else if (absolute || line.starts_with(u"\\\\")) {
            entry = line;
        } else if (extended && line.starts_with(u'\\') && line.rfind(u'\\') == 0) {
            return;  // "\name": no entry; the pending title and time wait
        } else {
            entry = inFolder(folder, line);  // relative to the playlist's folder
        }
        auto item = std::make_unique<CSongItem>();
        item->m_strPath = std::move(entry);
        item->m_strArtist = std::move(pendingArtist);
        item->m_strTitle = std::move(pendingTitle);
        item->m_nDurationSeconds = pendingSeconds;
        list.push_back(std::move(item));
        pendingArtist.clear();
        pendingTitle.clear();
        pendingSeconds = 0;
    });
    return 0;
}

// ---- PLS reader
// -----------------------------------------------------------------------------------

namespace {

// Whether the text, blanks trimmed at its start when asked, begins with `key` (lower case) in any
// case.
bool startsWithNoCase(std::u16string_view text, std::u16string_view key, bool trimStart) {
    if (trimStart) text.remove_prefix(std::min(text.find_first_not_of(u' '), text.size()));
    if (text.size() < key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (talmo::foldAscii(text[i]) != key[i]) return false;
    return true;
}

int firstNumberValue(const std::vector<std::u16string>& lines, std::u16string_view key) {
    for (const auto& line : lines)
        if (startsWithNoCase(line, key, false)) return readNumber(valueAfterEquals(line));
    return 0;
}

void values(const std::vector<std::u16string>& lines, std::u16string_view key,
            std::vector<std::u16string>& out) {
    out.clear();
    for (const auto& line : lines)
        if (startsWithNoCase(line, key, true)) out.push_back(valueAfterEquals(line));
}

}  // namespace

int CPlaylistFile::GetPLSEntryCount(const std::vector<std::u16string>& lines) {
    return firstNumberValue(lines, u"numberofentries");
}

int CPlaylistFile::GetPLSVersion(const std::vector<std::u16string>& lines) {
    return firstNumberValue(lines, u"version");
}

void CPlaylistFile::GetPLSFiles(const std::vector<std::u16string>& lines,
                                std::vector<std::u16string>& out) {
    values(lines, u"file", out);
}

void CPlaylistFile::GetPLSTitles(const std::vector<std::u16string>& lines,
                                 std::vector<std::u16string>& out) {
    values(lines, u"title", out);
}

void CPlaylistFile::GetPLSLengths(const std::vector<std::u16string>& lines,
                                  std::vector<std::u16string>& out) {
    values(lines, u"length", out);
}

int CPlaylistFile::ReadPLS(const std::u16string& path, SongList& list) {
    std::u16string text;
    if (!readText(path, text)) return 0;
    CTokenizer tok(text, '\n', 0);
    text = std::u16string();  // the tokenizer holds its own copy
    std::vector<std::u16string> lines;
    lines.reserve(static_cast<std::size_t>(tok.GetCount()));
    for (int i = 1; i <= tok.GetCount(); ++i) {
        std::u16string line = tok.GetToken(i);
        std::erase(line, u'\r');
        lines.push_back(std::move(line));
    }
    // A count beyond the file's lines is cut to them; a negative one gives nothing.
    const std::u16string& whole = tok.GetText();
    const std::size_t lineCount = lines.size() - (!whole.empty() && whole.back() == u'\n' ? 1 : 0);
    const int count = std::clamp(GetPLSEntryCount(lines), 0, static_cast<int>(lineCount));
    // Entries pair by the numbers in their keys, as other players write them (a Title line may be
    // left out); a key without a number takes the next number of its kind.
    std::map<int, std::u16string> files, titles, lengths;
    int unnumbered[3] = {};
    for (const auto& line : lines) {
        static constexpr std::u16string_view keys[3] = {u"file", u"title", u"length"};
        for (int k = 0; k < 3; ++k) {
            if (!startsWithNoCase(line, keys[k], true)) continue;
            std::u16string_view rest(line);
            rest.remove_prefix(rest.find_first_not_of(u' ') + keys[k].size());
            const std::size_t digits = std::min(rest.find_first_not_of(u"0123456789"), rest.size());
            const int number = digits ? readNumber(rest.substr(0, digits)) : ++unnumbered[k];
            auto& values = k == 0 ? files : k == 1 ? titles : lengths;
            values.try_emplace(number, valueAfterEquals(line));
            break;
        }
    }
    auto valueOf = [](const std::map<int, std::u16string>& values, int number) {
        auto it = values.find(number);
        return it == values.end() ? std::u16string() : it->second;
    };
    const std::u16string folder = folderOf(path);
    for (int number = 1; number <= count; ++number) {
        auto item = std::make_unique<CSongItem>();
        const std::u16string file = valueOf(files, number);
        if (auto linux = fromLinuxPath(file))
            item->m_strPath = std::move(*linux);
        else if (file.empty() || file.find(u':', 1) != std::u16string::npos ||
                 file.starts_with(u"\\\\"))
            item->m_strPath = file;
        else
            item->m_strPath = inFolder(folder, file);  // relative to the playlist's folder
        item->m_strTitle = valueOf(titles, number);
        if (auto length = lengths.find(number); length != lengths.end()) {
            const std::int32_t seconds = readNumber(length->second);
            item->m_nDurationSeconds = seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
        }
        list.push_back(std::move(item));
    }
    return 0;
}
