#include "Errors.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include "win/utf.h"

namespace talmo::iso {

// ---- cstring --------------------------------------------------------------------------------

cstring::cstring() {
    assign("", 0);
}
cstring::cstring(const char* text) {
    assign(text ? text : "", text ? std::strlen(text) : 0);
}
cstring::cstring(const cstring& other) {
    if (other.buf_) assign(other.buf_, other.len_);
}
cstring::cstring(const std::string& text) {
    assign(text.data(), text.size());
}
cstring::cstring(const char16_t* wide) {
    std::string low;
    for (const char16_t* p = wide; p && *p; ++p)
        low.push_back(static_cast<char>(*p & 0xFF));
    assign(low.data(), low.size());
}
cstring::cstring(int value) {
    char tmp[16];
    int n = std::snprintf(tmp, sizeof tmp, "%d", value);
    assign(tmp, static_cast<std::size_t>(n));
}
cstring::cstring(unsigned value) {
    char tmp[16];
    int n = std::snprintf(tmp, sizeof tmp, "%u", value);
    assign(tmp, static_cast<std::size_t>(n));
}
cstring::~cstring() {
    delete[] buf_;
}

void cstring::assign(const char* text, std::size_t len) {
    char* fresh = new char[len + 1];
    std::memcpy(fresh, text, len);
    fresh[len] = '\0';
    delete[] buf_;
    buf_ = fresh;
    len_ = len;
}

cstring& cstring::operator=(const cstring& other) {
    if (this == &other) return *this;
    if (other.buf_) {
        assign(other.buf_, other.len_);
    } else {
        delete[] buf_;
        buf_ = nullptr;
        len_ = 0;
    }
    return *this;
}
cstring& cstring::operator=(const char* text) {
    assign(text ? text : "", text ? std::strlen(text) : 0);
    return *this;
}
cstring cstring::operator+(const cstring& other) const {
    return cstring(std::string(c_str(), len_) + std::string(other.c_str(), other.len_));
}
cstring cstring::operator+(const char* text) const {
    return *this + cstring(text);
}
cstring cstring::operator+(int value) const {
    return *this + cstring(value);
}
cstring cstring::operator+(unsigned value) const {
    return *this + cstring(value);
}
cstring cstring::operator+(const char16_t* wide) const {
    return *this + cstring(wide);
}

std::ostream& operator<<(std::ostream& os, const cstring& s) {
    if (s.buf_) os.write(s.buf_, static_cast<std::streamsize>(s.len_));
    return os;
}

// ---- Errors -----------------------------------------------------------------------------------

KVRT_Exception::KVRT_Exception(const cstring& name, const cstring& location, const cstring& comment)
    : name_(name), location_(location), comment_(comment) {}
KVRT_Exception::KVRT_Exception(const KVRT_Exception& other)
    : name_(other.name_), location_(other.location_), comment_(other.comment_) {}
KVRT_Exception::~KVRT_Exception() = default;

std::string KVRT_Exception::Text() const {
    std::ostringstream os;
    os << "Exception: " << name_ << ", in: " << location_ << ".\n"
       << "Comment: " << comment_ << ".\n";
    return os.str();
}
void KVRT_Exception::Print() const {
    std::fputs(Text().c_str(), stderr);
}
const char* KVRT_Exception::GetName() const {
    return name_.c_str();
}
const char* KVRT_Exception::GetRaisedAt() const {
    return location_.c_str();
}
const char* KVRT_Exception::GetComment() const {
    return comment_.c_str();
}
void KVRT_Exception::SetName(const cstring& name) {
    name_ = name;
}
void KVRT_Exception::SetRaisedAt(const cstring& location) {
    location_ = location;
}
void KVRT_Exception::SetComment(const cstring& comment) {
    comment_ = comment;
}

std::string FormatLocation(const char* method, const char* unit, int line) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, ":%d]", line);
    return std::string(method) + ":[" + unit + tmp;
}

// ---- UTF-8 / UTF-16 -------------------------------------------------------------------------

// The platform's conversions: malformed input becomes U+FFFD per maximal subpart.
std::u16string WideFromNarrow(std::string_view text) {
    return talmo::toUtf16(text);
}

std::string NarrowFromWide(std::u16string_view wide) {
    return talmo::toUtf8(wide);
}

std::size_t NarrowFromWide(char* dest, std::size_t capacity, const char16_t* wide) {
    if (!dest || capacity == 0) return 0;
    std::string s = NarrowFromWide(std::u16string_view(wide ? wide : u""));
    if (s.size() + 1 > capacity) s.clear();
    std::memcpy(dest, s.data(), s.size());
    dest[s.size()] = '\0';
    return s.size();
}

std::size_t WideFromNarrow(char16_t* dest, std::size_t capacity, const char* text) {
    if (!dest || capacity == 0) return 0;
    std::u16string s = WideFromNarrow(std::string_view(text ? text : ""));
    if (s.size() + 1 > capacity) s.clear();
    std::copy(s.begin(), s.end(), dest);
    dest[s.size()] = u'\0';
    return s.size();
}

std::size_t TextLength(const char* text) {
    return text ? std::strlen(text) : 0;
}
std::size_t TextLength(const char16_t* text) {
    std::size_t n = 0;
    while (text && text[n])
        ++n;
    return n;
}
void TextClear(char* text) {
    text[0] = '\0';
}
void TextClear(char16_t* text) {
    text[0] = u'\0';
}
void TextCopy(char* dest, const char* src, std::size_t count) {
    std::size_t i = 0;
    for (; i < count && src[i]; ++i)
        dest[i] = src[i];
    if (i < count) dest[i] = '\0';
}
void TextCopy(char16_t* dest, const char16_t* src, std::size_t count) {
    std::size_t i = 0;
    for (; i < count && src[i]; ++i)
        dest[i] = src[i];
    if (i < count) dest[i] = u'\0';
}

std::size_t ToUcs2BigEndian(u8* dest, std::size_t byteCapacity, std::u16string_view wide) {
    std::size_t n = std::min(wide.size(), byteCapacity / 2);
    for (std::size_t i = 0; i < n; ++i) {
        dest[2 * i] = static_cast<u8>(wide[i] >> 8);
        dest[2 * i + 1] = static_cast<u8>(wide[i] & 0xFF);
    }
    return n;
}

void FromUcs2BigEndian(char16_t* dest, const char16_t* bigEndian) {
    std::size_t n = TextLength(bigEndian);
    for (std::size_t i = 0; i <= n; ++i)
        dest[i] = bigEndian[i];
    for (std::size_t i = 0; i < n; ++i)
        dest[i] = ISO_Swap16(dest[i]);
}

bool IsPathSeparator(char c) {
    return c == '/' || c == '\\';
}
bool IsPathSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

u16 ISO_Swap16(u16 value) {
    return static_cast<u16>((value >> 8) | (value << 8));
}

char JolietChar(char c) {
    switch (c) {
        case '*':
        case '/':
        case ':':
        case ';':
        case '?':
        case '\\':
            return '_';
        default:
            return c;
    }
}

void FillUcs2(u8* field, std::size_t byteLength, char c) {
    for (std::size_t i = 0; i + 1 < byteLength; i += 2) {
        field[i] = 0;
        field[i + 1] = static_cast<u8>(c);
    }
}

void ToJolietText(u8* field, std::size_t byteLength, const char* text) {
    if (!text) {
        FillUcs2(field, byteLength, '$');
        return;
    }
    std::size_t n = std::min(std::strlen(text), byteLength / 2);
    for (std::size_t i = 0; i < n; ++i) {
        field[2 * i] = 0;
        field[2 * i + 1] = static_cast<u8>(JolietChar(text[i]));
    }
}

void FromJolietIdentifier(const u8* record, char16_t* buffer, std::size_t byteCapacity) {
    std::size_t len = record[32];
    if (byteCapacity < 2) return;
    std::size_t bytes = std::min(len, byteCapacity - 2);
    std::size_t units = bytes / 2;
    for (std::size_t i = 0; i < units; ++i)
        buffer[i] = static_cast<char16_t>((record[33 + 2 * i] << 8) | record[34 + 2 * i]);
    buffer[units] = u'\0';
    if (units >= 2 && buffer[units - 2] == u';' && buffer[units - 1] == u'1') buffer[units - 2] = 0;
}

// ---- SystemLog --------------------------------------------------------------------------------

SystemLog::SystemLog() : target_(stdout) {
    line_[0] = '\0';
}

SystemLog& SystemLog::Instance() {
    static SystemLog log;
    return log;
}

void SystemLog::put(const char* text, std::size_t len) {
    if (!enabled_) return;
    for (std::size_t i = 0; i < len; ++i) {
        if (count_ + 1 >= sizeof line_) Flush();
        line_[count_++] = text[i];
        if (text[i] == '\n') Flush();
    }
}

void SystemLog::Flush() {
    if (!enabled_) return;
    line_[count_] = '\0';
    std::fputs(line_, target_);
    std::fflush(target_);
    count_ = 0;
}

SystemLog& SystemLog::operator<<(long value) {
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, hex_ ? "%lx" : "%ld", value);
    put(tmp, static_cast<std::size_t>(n));
    return *this;
}
SystemLog& SystemLog::operator<<(const void* p) {
    char tmp[40];
    int n = std::snprintf(tmp, sizeof tmp, hex_ ? "0x%llx" : "0x%llu",
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    put(tmp, static_cast<std::size_t>(n));
    return *this;
}
SystemLog& SystemLog::operator<<(char c) {
    put(&c, 1);
    return *this;
}
SystemLog& SystemLog::operator<<(const char* text) {
    if (text) put(text, std::strlen(text));
    return *this;
}
SystemLog& SystemLog::operator<<(const char16_t* wide) {
    for (const char16_t* p = wide; p && *p; ++p)
        *this << static_cast<char>(*p & 0xFF);
    return *this;
}
SystemLog& hex(SystemLog& log) {
    log.SetHex(true);
    return log;
}
SystemLog& dec(SystemLog& log) {
    log.SetHex(false);
    return log;
}
SystemLog& flush(SystemLog& log) {
    log.Flush();
    return log;
}

}  // namespace talmo::iso
