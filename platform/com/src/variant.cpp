// VARIANT: init, clear, copy, and the type conversions of VariantChangeType.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/oleauto.h"
#include "win/utf.h"

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

bool validBaseType(VARTYPE t) {
    switch (t) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_VARIANT:
        case VT_UNKNOWN:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_RECORD:
            return true;
        default:
            return false;
    }
}

// Whether vt is a type a VARIANT may hold.
bool validVariantType(VARTYPE vt) {
    if (vt & (VT_VECTOR | VT_RESERVED)) return false;
    VARTYPE base = vt & VT_TYPEMASK;
    if (!validBaseType(base)) return false;
    if (vt & (VT_ARRAY | VT_BYREF)) return base != VT_EMPTY && base != VT_NULL;
    return base != VT_VARIANT;
}

// ---- Numbers --------------------------------------------------------------------------------

// A numeric value on its way from one VARIANT type to another.
struct Num {
    enum Kind { Int, Dbl, Dec } kind = Int;
    i128 i = 0;    // Int
    double d = 0;  // Dbl
    i128 m = 0;    // Dec: value = m / 10^scale
    int scale = 0;
};

i128 pow10i(int n) {
    i128 r = 1;
    while (n-- > 0)
        r *= 10;
    return r;
}

const i128 kDecMax = (i128(1) << 96) - 1;

// Divides by 10^n rounding half to even.
i128 divRound(i128 v, int n) {
    if (n <= 0) return v;
    i128 p = pow10i(n);
    i128 q = v / p, r = v % p;
    i128 twice = (r < 0 ? -r : r) * 2;
    if (twice > p || (twice == p && (q % 2 != 0))) q += (v < 0 ? -1 : 1);
    return q;
}

std::string formatDouble(double d, int digits) {
    if (d == 0) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*G", digits, d);
    return buf;
}

// Parses decimal text ("-12.5E3") exactly into m / 10^scale, reducing precision (rounding half
// to even) when it does not fit 96 bits or 28 decimals. False when it is not a number or its
// integer part is too large.
bool parseDecimal(std::string_view s, i128* mOut, int* scaleOut) {
    std::size_t p = 0;
    bool neg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
    std::string digits;
    int pointAt = -1;
    bool any = false;
    for (; p < s.size(); ++p) {
        char c = s[p];
        if (c >= '0' && c <= '9') {
            digits += c;
            any = true;
        } else if (c == '.' && pointAt < 0) {
            pointAt = static_cast<int>(digits.size());
        } else {
            break;
        }
    }
    if (!any) return false;
    long exp = 0;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        bool eneg = false;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) eneg = s[p++] == '-';
        if (p >= s.size()) return false;
        for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
            exp = exp * 10 + (s[p] - '0');
            if (exp > 100000) return false;
        }
        if (eneg) exp = -exp;
    }
    if (p != s.size()) return false;
    // value = digits * 10^(exp - fractionDigits)
    long fracDigits = pointAt < 0 ? 0 : static_cast<long>(digits.size()) - pointAt;
    long shift = exp - fracDigits;  // power of ten applied to the integer `digits`
    // Strip leading zeros.
    std::size_t z = digits.find_first_not_of('0');
    if (z == std::string::npos)
        digits.assign(1, '0');
    else
        digits.erase(0, z);
    if (shift > 0) {
        if (digits != "0") digits.append(static_cast<std::size_t>(shift), '0');
        shift = 0;
    }
    int scale = static_cast<int>(-shift);
    // Too many digits: drop the low ones at once, rounding half to even.
    while (digits.size() > 36 || scale > 28) {
        std::size_t drop =
            std::max<std::size_t>(digits.size() > 36 ? digits.size() - 36 : 0,
                                  scale > 28 ? static_cast<std::size_t>(scale - 28) : 0);
        if (static_cast<long>(drop) > scale) return false;  // the integer part does not fit
        std::string head(digits, 0, digits.size() >= drop ? digits.size() - drop : 0);
        std::string tail(digits, head.size());
        bool up = false;
        if (!tail.empty() && tail[0] > '5') up = true;
        if (!tail.empty() && tail[0] == '5') {
            bool rest = tail.find_first_not_of('0', 1) != std::string::npos;
            bool odd = !head.empty() && ((head.back() - '0') % 2 != 0);
            up = rest || odd;
        }
        if (head.empty()) head.assign(1, '0');
        if (up) {
            std::size_t k = head.size();
            while (k > 0 && head[k - 1] == '9')
                head[--k] = '0';
            if (k == 0) {
                std::string carried(1, '1');
                carried += head;
                head.swap(carried);
            } else {
                ++head[k - 1];
            }
        }
        digits.swap(head);
        scale -= static_cast<int>(drop);
    }
    i128 m = 0;
    for (char c : digits)
        m = m * 10 + (c - '0');
    while (m > kDecMax) {
        if (scale <= 0) return false;
        m = divRound(m, 1);
        --scale;
    }
    *mOut = neg ? -m : m;
    *scaleOut = scale;
    return true;
}

std::string decimalText(i128 m, int scale) {
    bool neg = m < 0;
    u128 u = neg ? static_cast<u128>(-m) : static_cast<u128>(m);
    std::string rev;  // digits, lowest first
    do {
        rev += static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u > 0);
    while (static_cast<int>(rev.size()) <= scale)
        rev += '0';
    std::string forward(rev.rbegin(), rev.rend());
    std::size_t split = forward.size() - static_cast<std::size_t>(scale);
    std::string intPart = forward.substr(0, split);
    std::string frac = forward.substr(split);
    while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    std::string out;
    if (neg && (intPart != "0" || !frac.empty())) out += '-';
    out += intPart;
    if (!frac.empty()) out += '.' + frac;
    return out;
}

HRESULT toInteger(const Num& n, i128* out) {
    switch (n.kind) {
        case Num::Int:
            *out = n.i;
            return S_OK;
        case Num::Dbl: {
            if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
            double r = std::nearbyint(n.d);  // round half to even
            if (std::fabs(r) > 1.7e38) return DISP_E_OVERFLOW;
            *out = static_cast<i128>(r);
            return S_OK;
        }
        case Num::Dec:
            *out = divRound(n.m, n.scale);
            return S_OK;
    }
    return E_UNEXPECTED;
}

long double toLongDouble(const Num& n) {
    switch (n.kind) {
        case Num::Int:
            return static_cast<long double>(n.i);
        case Num::Dbl:
            return n.d;
        case Num::Dec:
            return static_cast<long double>(n.m) / static_cast<long double>(pow10i(n.scale));
    }
    return 0;
}

HRESULT toDecimal(const Num& n, i128* m, int* scale) {
    switch (n.kind) {
        case Num::Int:
            if (n.i > kDecMax || n.i < -kDecMax) return DISP_E_OVERFLOW;
            *m = n.i;
            *scale = 0;
            return S_OK;
        case Num::Dbl:
            if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
            return parseDecimal(formatDouble(n.d, 15), m, scale) ? S_OK : DISP_E_OVERFLOW;
        case Num::Dec:
            *m = n.m;
            *scale = n.scale;
            return S_OK;
    }
    return E_UNEXPECTED;
}

bool isNonZero(const Num& n) {
    switch (n.kind) {
        case Num::Int:
            return n.i != 0;
        case Num::Dbl:
            return n.d != 0;
        case Num::Dec:
            return n.m != 0;
    }
    return false;
}

// Parses text as a number: "&H1F" and "&O17" give integers, decimal text gives an integer when it
// has no fraction, else a decimal (or a double when it does not fit).
bool parseNumber(std::u16string_view text, Num* out) {
    std::string s = talmo::toUtf8(text);
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    auto e = s.find_last_not_of(" \t\r\n");
    s = s.substr(b, e - b + 1);
    if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
        int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
        u128 v = 0;
        for (std::size_t i = 2; i < s.size(); ++i) {
            int d;
            char c = s[i];
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            if (d >= base) return false;
            v = v * base + d;
            if (v > 0xFFFFFFFFFFFFFFFFull) return false;
        }
        out->kind = Num::Int;
        // As on Windows, 32-bit hexadecimal literals are signed (&HFFFFFFFF is -1).
        out->i = v <= 0xFFFFFFFFull
                     ? static_cast<i128>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))
                     : static_cast<i128>(static_cast<std::int64_t>(static_cast<std::uint64_t>(v)));
        return true;
    }
    i128 m;
    int scale;
    if (parseDecimal(s, &m, &scale)) {
        if (scale == 0) {
            out->kind = Num::Int;
            out->i = m;
        } else {
            out->kind = Num::Dec;
            out->m = m;
            out->scale = scale;
        }
        return true;
    }
    // Too large for a decimal: a double, when it is one.
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!end || *end || !std::isfinite(d)) return false;
    out->kind = Num::Dbl;
    out->d = d;
    return true;
}

bool equalsNoCase(std::u16string_view a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = a[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        char d = b[i];
        if (d >= 'A' && d <= 'Z') d = static_cast<char>(d + 32);
        if (c != static_cast<char16_t>(d)) return false;
    }
    return true;
}

std::u16string_view trimmed(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t'))
        s.remove_suffix(1);
    return s;
}

// Reads a non-BYREF numeric VARIANT.
bool readNumber(const VARIANT& v, Num* n) {
    n->kind = Num::Int;
    switch (v.vt) {
        case VT_EMPTY:
            n->i = 0;
            return true;
        case VT_I1:
            n->i = v.cVal;
            return true;
        case VT_UI1:
            n->i = v.bVal;
            return true;
        case VT_I2:
            n->i = v.iVal;
            return true;
        case VT_UI2:
            n->i = v.uiVal;
            return true;
        case VT_I4:
            n->i = v.lVal;
            return true;
        case VT_UI4:
            n->i = v.ulVal;
            return true;
        case VT_INT:
            n->i = v.intVal;
            return true;
        case VT_UINT:
            n->i = v.uintVal;
            return true;
        case VT_I8:
            n->i = v.llVal;
            return true;
        case VT_UI8:
            n->i = v.ullVal;
            return true;
        case VT_BOOL:
            n->i = v.boolVal ? -1 : 0;
            return true;
        case VT_R4:
            n->kind = Num::Dbl;
            n->d = v.fltVal;
            return true;
        case VT_R8:
        case VT_DATE:
            n->kind = Num::Dbl;
            n->d = v.dblVal;
            return true;
        case VT_CY:
            n->kind = Num::Dec;
            n->m = v.cyVal.int64;
            n->scale = 4;
            return true;
        case VT_DECIMAL: {
            if (v.decVal.scale > 28) return false;
            i128 m = (static_cast<i128>(v.decVal.Hi32) << 64) | static_cast<i128>(v.decVal.Lo64);
            n->kind = Num::Dec;
            n->m = (v.decVal.sign & DECIMAL_NEG) ? -m : m;
            n->scale = v.decVal.scale;
            return true;
        }
        default:
            return false;
    }
}

bool isNumericType(VARTYPE t) {
    switch (t) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_BOOL:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_CY:
        case VT_DECIMAL:
            return true;
        default:
            return false;
    }
}

constexpr double kMinDate = -657434.0;         // 100-01-01
constexpr double kMaxDate = 2958465.99999999;  // 9999-12-31 23:59:59

template <class T>
HRESULT fitInteger(i128 v, T* out) {
    if (v < static_cast<i128>(std::numeric_limits<T>::min()) ||
        v > static_cast<i128>(std::numeric_limits<T>::max()))
        return DISP_E_OVERFLOW;
    *out = static_cast<T>(v);
    return S_OK;
}

// Writes number n as type vt into `out` (which is VT_EMPTY).
HRESULT numberTo(const Num& n, VARTYPE vt, USHORT flags, VARIANT* out) {
    HRESULT hr = S_OK;
    i128 iv = 0;
    switch (vt) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
            hr = toInteger(n, &iv);
            if (FAILED(hr)) return hr;
            switch (vt) {
                case VT_I1:
                    hr = fitInteger(iv, &out->cVal);
                    break;
                case VT_UI1:
                    hr = fitInteger(iv, &out->bVal);
                    break;
                case VT_I2:
                    hr = fitInteger(iv, &out->iVal);
                    break;
                case VT_UI2:
                    hr = fitInteger(iv, &out->uiVal);
                    break;
                case VT_I4:
                    hr = fitInteger(iv, &out->lVal);
                    break;
                case VT_UI4:
                    hr = fitInteger(iv, &out->ulVal);
                    break;
                case VT_INT:
                    hr = fitInteger(iv, &out->intVal);
                    break;
                case VT_UINT:
                    hr = fitInteger(iv, &out->uintVal);
                    break;
                case VT_I8:
                    hr = fitInteger(iv, &out->llVal);
                    break;
                case VT_UI8:
                    hr = fitInteger(iv, &out->ullVal);
                    break;
            }
            break;
        case VT_BOOL:
            out->boolVal = isNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_R4: {
            long double d = toLongDouble(n);
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
            out->fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            out->dblVal = static_cast<double>(toLongDouble(n));
            break;
        case VT_DATE: {
            long double d = toLongDouble(n);
            if (!(d >= kMinDate && d < kMaxDate + 1e-9)) return DISP_E_OVERFLOW;
            out->date = static_cast<double>(d);
            break;
        }
        case VT_CY: {
            i128 v;
            if (n.kind == Num::Dbl) {
                if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
                long double s = std::nearbyint(static_cast<long double>(n.d) * 10000.0L);
                if (std::fabs(s) > 9.3e18L) return DISP_E_OVERFLOW;
                v = static_cast<i128>(s);
            } else if (n.kind == Num::Int) {
                if (n.i > (i128(1) << 100) || n.i < -(i128(1) << 100)) return DISP_E_OVERFLOW;
                v = n.i * 10000;
            } else {
                v = n.scale <= 4 ? n.m * pow10i(4 - n.scale) : divRound(n.m, n.scale - 4);
            }
            hr = fitInteger(v, &out->cyVal.int64);
            break;
        }
        case VT_DECIMAL: {
            i128 m;
            int scale;
            hr = toDecimal(n, &m, &scale);
            if (FAILED(hr)) return hr;
            DECIMAL d{};
            d.scale = static_cast<BYTE>(scale);
            d.sign = m < 0 ? DECIMAL_NEG : 0;
            u128 u = m < 0 ? static_cast<u128>(-m) : static_cast<u128>(m);
            d.Hi32 = static_cast<ULONG>(u >> 64);
            d.Lo64 = static_cast<ULONGLONG>(u);
            out->decVal = d;  // overwrites vt: set below
            break;
        }
        case VT_BSTR: {
            std::string text;
            if (n.kind == Num::Int) {
                text = decimalText(n.i, 0);
            } else if (n.kind == Num::Dec) {
                text = decimalText(n.m, n.scale);
            } else {
                text = formatDouble(n.d, (flags & 0x8000) ? 7 : 15);
            }
            out->bstrVal = SysAllocString(talmo::toUtf16(text).c_str());
            if (!out->bstrVal) return E_OUTOFMEMORY;
            break;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    out->vt = vt;
    return S_OK;
}

HRESULT textTo(std::u16string_view text, VARTYPE vt, VARIANT* out) {
    if (vt == VT_BOOL) {
        std::u16string_view t = trimmed(text);
        if (equalsNoCase(t, "true") || equalsNoCase(t, "#true#")) {
            out->vt = VT_BOOL;
            out->boolVal = VARIANT_TRUE;
            return S_OK;
        }
        if (equalsNoCase(t, "false") || equalsNoCase(t, "#false#")) {
            out->vt = VT_BOOL;
            out->boolVal = VARIANT_FALSE;
            return S_OK;
        }
    }
    if (vt == VT_DATE) {
        DATE d;
        if (!talmo::com::dateFromText(text, &d)) return DISP_E_TYPEMISMATCH;
        out->vt = VT_DATE;
        out->date = d;
        return S_OK;
    }
    Num n;
    if (!parseNumber(text, &n)) return DISP_E_TYPEMISMATCH;
    if ((vt == VT_DECIMAL || vt == VT_CY) && n.kind == Num::Dbl)
        return DISP_E_OVERFLOW;  // exact decimal text that does not fit
    return numberTo(n, vt, 0, out);
}

// Converts a non-BYREF source into `out` (VT_EMPTY on entry).
HRESULT coerce(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT* out, int depth);

HRESULT coerceDispatch(IDispatch* disp, VARTYPE vt, USHORT flags, VARIANT* out, int depth) {
    if (!disp || (flags & VARIANT_NOVALUEPROP) || depth > 0) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                              &none, &value, nullptr, nullptr);
    if (FAILED(hr)) {
        VariantClear(&value);
        return DISP_E_TYPEMISMATCH;
    }
    hr = coerce(value, vt, flags, out, depth + 1);
    VariantClear(&value);
    return hr;
}

HRESULT coerce(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT* out, int depth) {
    if (src.vt == vt) return VariantCopy(out, &src);
    if (vt == VT_EMPTY) return S_OK;
    if (vt == VT_NULL) {
        if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        out->vt = VT_NULL;
        return S_OK;
    }
    if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if ((src.vt & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (src.vt == VT_EMPTY) {
            out->vt = vt;
            out->punkVal = nullptr;
            return S_OK;
        }
        if (src.vt != VT_DISPATCH && src.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
        IUnknown* u = src.punkVal;
        void* p = nullptr;
        if (u && FAILED(u->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)))
            return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        out->byref = p;
        return S_OK;
    }
    if (src.vt == VT_DISPATCH) return coerceDispatch(src.pdispVal, vt, flags, out, depth);
    if (src.vt == VT_UNKNOWN) {
        if (!src.punkVal) return DISP_E_TYPEMISMATCH;
        IDispatch* d = nullptr;
        if (FAILED(src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
            return DISP_E_TYPEMISMATCH;
        HRESULT hr = coerceDispatch(d, vt, flags, out, depth);
        d->Release();
        return hr;
    }
    if (src.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    if (src.vt == VT_BSTR) return textTo(talmo::com::inText(src.bstrVal), vt, out);
    if (vt == VT_BSTR) {
        if (src.vt == VT_EMPTY) {
            out->bstrVal = SysAllocStringLen(nullptr, 0);
            if (!out->bstrVal) return E_OUTOFMEMORY;
            out->vt = VT_BSTR;
            return S_OK;
        }
        if (src.vt == VT_BOOL && (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))) {
            out->bstrVal = SysAllocString(src.boolVal ? u"True" : u"False");
            out->vt = VT_BSTR;
            return out->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
        if (src.vt == VT_DATE) {
            out->bstrVal = SysAllocString(talmo::com::dateToText(src.date).c_str());
            out->vt = VT_BSTR;
            return out->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
    }
    if (!isNumericType(vt) && vt != VT_BSTR) return DISP_E_BADVARTYPE;
    Num n;
    if (!readNumber(src, &n)) return DISP_E_TYPEMISMATCH;
    return numberTo(n, vt, src.vt == VT_R4 ? USHORT(flags | 0x8000) : flags, out);
}

// A non-BYREF copy of what a BYREF VARIANT points at.
HRESULT dereference(const VARIANT* src, VARIANT* out) {
    VARTYPE base = src->vt & ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
    if (base & VT_ARRAY) {
        VARIANT tmp;
        tmp.vt = base;
        tmp.parray = *src->pparray;
        return VariantCopy(out, &tmp);
    }
    switch (base) {
        case VT_VARIANT:
            if (src->pvarVal->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
            if (src->pvarVal->vt & VT_BYREF) return dereference(src->pvarVal, out);
            return VariantCopy(out, src->pvarVal);
        case VT_BSTR: {
            VARIANT tmp;
            tmp.vt = VT_BSTR;
            tmp.bstrVal = *src->pbstrVal;
            return VariantCopy(out, &tmp);
        }
        case VT_UNKNOWN:
        case VT_DISPATCH:
            out->vt = base;
            out->punkVal = *src->ppunkVal;
            if (out->punkVal) out->punkVal->AddRef();
            return S_OK;
        case VT_DECIMAL:
            out->decVal = *src->pdecVal;
            out->vt = VT_DECIMAL;
            return S_OK;
        case VT_RECORD:
            return DISP_E_BADVARTYPE;
        default: {
            std::size_t size;
            switch (base) {
                case VT_I1:
                case VT_UI1:
                    size = 1;
                    break;
                case VT_I2:
                case VT_UI2:
                case VT_BOOL:
                    size = 2;
                    break;
                case VT_I4:
                case VT_UI4:
                case VT_INT:
                case VT_UINT:
                case VT_R4:
                case VT_ERROR:
                    size = 4;
                    break;
                default:
                    size = 8;
                    break;
            }
            out->llVal = 0;
            std::memcpy(&out->llVal, src->byref, size);
            out->vt = base;
            return S_OK;
        }
    }
}

}  // namespace

extern "C" {

void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->llVal = 0;
    pvarg->pRecInfo = nullptr;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    if (!validVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
    HRESULT hr = S_OK;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY)
            hr = SafeArrayDestroy(pvarg->parray);  // by the array's own feature flags
        else if (pvarg->vt == VT_BSTR)
            SysFreeString(pvarg->bstrVal);
        else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal)
            pvarg->punkVal->Release();
    }
    VariantInit(pvarg);
    return hr;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    if (!validVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy = *pvargSrc;
    VARTYPE vt = pvargSrc->vt;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            if (pvargSrc->bstrVal) {
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                     SysStringByteLen(pvargSrc->bstrVal));
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
        } else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && copy.punkVal) {
            copy.punkVal->AddRef();
        } else if (vt == VT_RECORD) {
            return DISP_E_BADVARTYPE;
        }
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr) && hr != DISP_E_ARRAYISLOCKED) {
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    if (!validVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = dereference(pvargSrc, &tmp);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    VariantClear(pvarDest);
    *pvarDest = tmp;
    return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags,
                            VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
    if (vt != VT_EMPTY && vt != VT_NULL && !validVariantType(vt)) return DISP_E_BADVARTYPE;
    if (!validVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT src;
    VariantInit(&src);
    HRESULT hr = VariantCopyInd(&src, pvarSrc);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    hr = coerce(src, vt, wFlags, &out, 0);
    VariantClear(&src);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    VariantClear(pvargDest);
    *pvargDest = out;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

}  // extern "C"
