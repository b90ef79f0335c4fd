/*
 * Keeps a settings file in memory as a plain list of text lines and reads or changes values by
 * searching that list. Load fills the list and Save writes it back, so a change reaches the disk
 * only through Save. A lookup finds the section's header line, then scans from the line after it
 * for "key = value" until the next header. The typed getters parse the text found there, while the
 * setters format a whole line and hand it to setLine.
 */
#include "ini_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "win/file.h"
#include "win/text.h"

namespace {

// Lets Load return early at any point with the file closed. Save closes its file by hand instead,
// because it needs the result of fclose.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

// "PREFIX(%d,%d,...)" as sscanf reads it: the literal prefix, then up to `count` numbers apart
// by commas; the fields after the first one that does not read are 0.
void scanFields(std::u16string_view text, std::u16string_view prefix, LONG* out, int count) {
    // Clearing first means an early return leaves zeros: "RECT(10,20,x" gives 10, 20, 0, 0. The
    // closing bracket is not checked.
    std::fill(out, out + count, 0);
    if (text.substr(0, prefix.size()) != prefix) return;
    text.remove_prefix(prefix.size());
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != u',') return;
            text.remove_prefix(1);
        }
        std::size_t end = 0;
        LONG n = ParseCNumber(text, &end);
        if (end == 0) return;
        out[i] = n;
        text.remove_prefix(end);
    }
}

}  // namespace

LONG ParseCNumber(std::u16string_view s, std::size_t* end) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    const std::size_t digits = i;
    long long n = 0;
    // Capping at 2^32 keeps a long run of digits from overflowing, yet stays beyond both LONG
    // limits so the final clamp still works: "5000000000" is capped to 4294967296 and returns
    // 2147483647.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        n = std::min<long long>(n * 10 + (s[i] - u'0'), 1LL << 32);
    // No digits, even after a sign, reports an end of 0, which is how scanFields tells a missing
    // number from a real 0.
    if (i == digits) {
        if (end) *end = 0;
        return 0;
    }
    if (end) *end = i;
    n = negative ? -n : n;
    return static_cast<LONG>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}

CIniFile::~CIniFile() {
    RemoveAll();
}

BOOL CIniFile::Load(const std::u16string& path) {
    // The old lines go before the file is opened, so a failed load leaves the list empty.
    RemoveAll();
    std::unique_ptr<FILE, FileCloser> f(_wfopen(path.c_str(), u"rb"));
    if (!f) return FALSE;
    std::string bytes;
    char buf[65536];
    for (std::size_t got; (got = fread(buf, 1, sizeof buf, f.get())) > 0;)
        bytes.append(buf, got);
    if (ferror(f.get())) return FALSE;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        // The file is read in binary, so the CR of a CRLF pair is dropped here. A last line
        // without LF keeps its CR.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A NUL ends the text, as converting a terminated buffer did.
        line = line.substr(0, std::min(line.find('\0'), line.size()));
        m_arLines.push_back(talmo::text::toWide(line, CP_ACP));
    }
    return TRUE;
}

BOOL CIniFile::Save(const std::u16string& path) const {
    // Must be asked before _wfopen, which creates the file. After a failed write, only a file that
    // was not there before is removed.
    const bool existed = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    FILE* f = _wfopen(path.c_str(), u"wb");
    if (!f) return FALSE;
    bool ok = true;
    for (const auto& line : m_arLines) {
        std::string bytes = talmo::text::toNarrow(line, CP_ACP) + "\r\n";
        if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            ok = false;
            break;
        }
    }
    // fflush and fclose stand before "&& ok" so that both run even after a failed write.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok && !existed) _wremove(path.c_str());
    return ok ? TRUE : FALSE;
}

namespace {

std::u16string sectionLine(const char16_t* name) {
    std::u16string line = u"[";
    line += name;
    line += u']';
    return line;
}

}  // namespace

int CIniFile::FindSection(const char16_t* name) const {
    if (!name) return -1;
    const std::u16string header = sectionLine(name);
    for (std::size_t i = 0; i < m_arLines.size(); ++i)
        if (m_arLines[i] == header) return static_cast<int>(i);
    return -1;
}

int CIniFile::AddSection(const char16_t* name) {
    if (!name) return -1;
    int i = FindSection(name);
    if (i >= 0) return i;
    m_arLines.push_back(sectionLine(name));
    return static_cast<int>(m_arLines.size()) - 1;
}

BOOL CIniFile::IsSectionLine(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_arLines.size()) return FALSE;
    const std::u16string& l = m_arLines[static_cast<std::size_t>(index)];
    return l.size() > 2 && l.front() == u'[' && l.back() == u']';
}

// The match is case-sensitive and needs exactly " = " after the key: "Width = 640" is found,
// "Width=640" is not. The first match wins, and `value` is untouched when nothing is found.
int CIniFile::FindKey(int startIndex, const std::u16string& key, std::u16string& value) const {
    const std::u16string prefix = key + u" = ";
    for (int i = std::max(startIndex, 0); static_cast<std::size_t>(i) < m_arLines.size(); ++i) {
        if (IsSectionLine(i)) return -1;
        const std::u16string& l = m_arLines[static_cast<std::size_t>(i)];
        if (l.compare(0, prefix.size(), prefix) == 0) {
            value = l.substr(prefix.size());
            return i;
        }
    }
    return -1;
}

BOOL CIniFile::GetString(const char16_t* section, const std::u16string& key,
                         std::u16string& text) const {
    int s = FindSection(section);
    std::u16string v;
    if (s < 0 || FindKey(s + 1, key, v) < 0) return FALSE;
    text = v;
    return TRUE;
}

BOOL CIniFile::GetInt(const char16_t* section, const std::u16string& key, int& n) const {
    std::u16string v;
    if (!GetString(section, key, v)) return FALSE;
    // Text that does not start with a number still answers TRUE and gives 0; "12px" gives 12.
    n = ParseCNumber(v);
    return TRUE;
}

BOOL CIniFile::GetLong(const char16_t* section, const std::u16string& key, LONG& n) const {
    std::u16string v;
    if (!GetString(section, key, v)) return FALSE;
    n = ParseCNumber(v);
    return TRUE;
}

BOOL CIniFile::GetRect(const char16_t* section, const std::u16string& key, RECT& rect) {
    // AddSection appends a missing header, so this read can change the list and cannot be const,
    // unlike GetInt.
    int s = AddSection(section);
    std::u16string v;
    if (s < 0 || FindKey(s + 1, key, v) < 0) return FALSE;
    LONG f[4];
    scanFields(v, u"RECT(", f, 4);
    rect = {f[0], f[1], f[2], f[3]};
    return TRUE;
}

BOOL CIniFile::GetPoint(const char16_t* section, const std::u16string& key, POINT& point) {
    int s = AddSection(section);
    std::u16string v;
    if (s < 0 || FindKey(s + 1, key, v) < 0) return FALSE;
    LONG f[2];
    scanFields(v, u"POINT(", f, 2);
    point = {f[0], f[1]};
    return TRUE;
}

// `line` must begin with "key = ", or FindKey will not find it again. A new key goes directly
// under the header, ahead of the older ones: with the header at index 3 it lands at 4 and later
// lines shift down by one.
BOOL CIniFile::setLine(const char16_t* section, const std::u16string& key,
                       const std::u16string& line) {
    int s = AddSection(section);
    if (s < 0) return FALSE;
    std::u16string old;
    int k = FindKey(s + 1, key, old);
    if (k >= 0)
        m_arLines[static_cast<std::size_t>(k)] = line;
    else
        m_arLines.insert(m_arLines.begin() + s + 1, line);
    return TRUE;
}

BOOL CIniFile::SetString(const char16_t* section, const std::u16string& key,
                         const std::u16string& text) {
    return setLine(section, key, talmo::text::format(u"%s = %s", key.c_str(), text.c_str()));
}

BOOL CIniFile::SetInt(const char16_t* section, const std::u16string& key, int n) {
    return setLine(section, key, talmo::text::format(u"%s = %d", key.c_str(), n));
}
