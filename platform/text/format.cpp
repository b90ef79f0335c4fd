// printf-style formatting into wide text, with the conversions and size prefixes of the wide
// Windows functions: %s is a wide string, %hs a narrow one, l is 32 bits, I64 is 64 bits.
#include <cstdio>
#include <cstring>
#include <string>

#include "text_internal.h"
#include "win/text.h"

namespace talmo::text {

namespace {

enum class Size { Default, Char, Short, Long32, Long64, LongDouble, Wide, Pointer };

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = -1;
    int precision = -1;
    Size size = Size::Default;
};

void appendAscii(std::u16string& out, const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(s[i]));
}

void pad(std::u16string& out, const Spec& spec, std::u16string_view body) {
    std::size_t w = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    if (body.size() >= w) {
        out += body;
        return;
    }
    if (spec.left) {
        out += body;
        out.append(w - body.size(), u' ');
    } else {
        out.append(w - body.size(), u' ');
        out += body;
    }
}

// Numbers go through the C library's narrow formatter with the same flags.
std::string cSpec(const Spec& spec, const char* length, char conv) {
    std::string f = "%";
    if (spec.left) f += '-';
    if (spec.plus) f += '+';
    if (spec.space) f += ' ';
    if (spec.alt) f += '#';
    if (spec.zero) f += '0';
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) {
        f += '.';
        f += std::to_string(spec.precision);
    }
    f += length;
    f += conv;
    return f;
}

template <typename T>
void appendNumber(std::u16string& out, const std::string& f, T value) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        appendAscii(out, buf, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    appendAscii(out, big.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::u16string vformat(const char16_t* fmt, va_list args) {
    std::u16string out;
    if (!fmt) return out;
    va_list ap;
    va_copy(ap, args);
    const char16_t* p = fmt;
    while (*p) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        Spec spec;
        for (;; ++p) {
            if (*p == u'-')
                spec.left = true;
            else if (*p == u'+')
                spec.plus = true;
            else if (*p == u' ')
                spec.space = true;
            else if (*p == u'#')
                spec.alt = true;
            else if (*p == u'0')
                spec.zero = true;
            else
                break;
        }
        if (*p == u'*') {
            spec.width = va_arg(ap, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (*p - u'0');
                ++p;
            }
        }
        if (*p == u'.') {
            ++p;
            spec.precision = 0;
            if (*p == u'*') {
                spec.precision = va_arg(ap, int);
                if (spec.precision < 0) spec.precision = -1;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    spec.precision = spec.precision * 10 + (*p - u'0');
                    ++p;
                }
            }
        }
        // Size prefixes.
        if (p[0] == u'h' && p[1] == u'h') {
            spec.size = Size::Char;
            p += 2;
        } else if (*p == u'h') {
            spec.size = Size::Short;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            spec.size = Size::Long64;
            p += 2;
        } else if (*p == u'l') {
            spec.size = Size::Long32;
            ++p;
        } else if (*p == u'w') {
            spec.size = Size::Wide;
            ++p;
        } else if (*p == u'L') {
            spec.size = Size::LongDouble;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.size = Size::Long64;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            spec.size = Size::Long32;
            p += 3;
        } else if (*p == u'I' || *p == u'z' || *p == u'j' || *p == u't') {
            spec.size = Size::Pointer;
            ++p;
        }
        char16_t conv = *p;
        if (!conv) {
            out.append(start, p);
            break;
        }
        ++p;
        switch (conv) {
            case u'd':
            case u'i': {
                long long v;
                switch (spec.size) {
                    case Size::Char:
                        v = static_cast<signed char>(va_arg(ap, int));
                        break;
                    case Size::Short:
                        v = static_cast<short>(va_arg(ap, int));
                        break;
                    case Size::Long64:
                    case Size::Pointer:
                        v = va_arg(ap, long long);
                        break;
                    default:
                        v = va_arg(ap, int);
                        break;
                }
                appendNumber(out, cSpec(spec, "ll", 'd'), v);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                unsigned long long v;
                switch (spec.size) {
                    case Size::Char:
                        v = static_cast<unsigned char>(va_arg(ap, unsigned));
                        break;
                    case Size::Short:
                        v = static_cast<unsigned short>(va_arg(ap, unsigned));
                        break;
                    case Size::Long64:
                    case Size::Pointer:
                        v = va_arg(ap, unsigned long long);
                        break;
                    default:
                        v = va_arg(ap, unsigned);
                        break;
                }
                appendNumber(out, cSpec(spec, "ll", static_cast<char>(conv)), v);
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A': {
                if (spec.size == Size::LongDouble) {
                    appendNumber(out, cSpec(spec, "L", static_cast<char>(conv)),
                                 va_arg(ap, long double));
                } else {
                    appendNumber(out, cSpec(spec, "", static_cast<char>(conv)), va_arg(ap, double));
                }
                break;
            }
            case u'p': {
                // Pointers print as all their hexadecimal digits, without a prefix.
                char buf[32];
                int n = std::snprintf(buf, sizeof buf, "%016llX",
                                      static_cast<unsigned long long>(
                                          reinterpret_cast<std::uintptr_t>(va_arg(ap, void*))));
                std::u16string body;
                appendAscii(body, buf, static_cast<std::size_t>(n));
                pad(out, spec, body);
                break;
            }
            case u'c':
            case u'C': {
                bool narrow =
                    spec.size == Size::Short ||
                    (conv == u'C' && spec.size != Size::Long32 && spec.size != Size::Wide);
                int v = va_arg(ap, int);
                std::u16string body;
                if (narrow) {
                    char c = static_cast<char>(v);
                    body = toWide({&c, 1}, CP_ACP);
                } else {
                    body.push_back(static_cast<char16_t>(v));
                }
                pad(out, spec, body);
                break;
            }
            case u's':
            case u'S': {
                bool narrow =
                    spec.size == Size::Short ||
                    (conv == u'S' && spec.size != Size::Long32 && spec.size != Size::Wide);
                std::u16string body;
                if (narrow) {
                    const char* s = va_arg(ap, const char*);
                    if (!s) {
                        body = u"(null)";
                    } else {
                        std::size_t n = std::strlen(s);
                        if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < n)
                            n = static_cast<std::size_t>(spec.precision);
                        body = toWide({s, n}, CP_ACP);
                    }
                } else {
                    const char16_t* s = va_arg(ap, const char16_t*);
                    body = s ? std::u16string(u16view(s)) : std::u16string(u"(null)");
                    if (spec.precision >= 0 &&
                        static_cast<std::size_t>(spec.precision) < body.size())
                        body.resize(static_cast<std::size_t>(spec.precision));
                }
                pad(out, spec, body);
                break;
            }
            case u'n':
                // Writing through the argument list is never done.
                (void)va_arg(ap, void*);
                break;
            default:
                // Not a conversion: the text stays as written.
                out.append(start, p);
                break;
        }
    }
    va_end(ap);
    return out;
}

std::u16string format(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::u16string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

int formatInto(char16_t* buffer, std::size_t count, const char16_t* fmt, ...) {
    if (!buffer || count == 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    std::u16string s = vformat(fmt, ap);
    va_end(ap);
    if (s.size() < count) {
        std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(char16_t));
        return static_cast<int>(s.size());
    }
    std::memcpy(buffer, s.data(), (count - 1) * sizeof(char16_t));
    buffer[count - 1] = 0;
    return -1;
}

}  // namespace talmo::text

extern "C" {

int wvsprintfW(LPWSTR buffer, LPCWSTR fmt, va_list args) {
    // The Windows call writes at most 1024 characters, terminator included.
    if (!buffer) return 0;
    std::u16string s = talmo::text::vformat(fmt, args);
    if (s.size() > 1023) s.resize(1023);
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return static_cast<int>(s.size());
}

int wsprintfW(LPWSTR buffer, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = wvsprintfW(buffer, fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
