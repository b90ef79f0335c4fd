// GUIDs in the registry text form.
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "win/objbase.h"
#include "win/utf.h"

namespace talmo::com {

std::string guidToUtf8(REFGUID g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string guidToString(REFGUID g) {
    return toUtf16(guidToUtf8(g));
}

bool parseGuid(std::u16string_view t, GUID* out) {
    if (t.size() != 38 || t[0] != u'{' || t[37] != u'}') return false;
    auto hex = [&](std::size_t from, std::size_t digits, unsigned long long* v) {
        *v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            char16_t c = t[from + i];
            unsigned d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else
                return false;
            *v = *v * 16 + d;
        }
        return true;
    };
    if (t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-') return false;
    GUID g{};
    unsigned long long v;
    if (!hex(1, 8, &v)) return false;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!hex(10, 4, &v)) return false;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!hex(15, 4, &v)) return false;
    g.Data3 = static_cast<std::uint16_t>(v);
    if (!hex(20, 2, &v)) return false;
    g.Data4[0] = static_cast<std::uint8_t>(v);
    if (!hex(22, 2, &v)) return false;
    g.Data4[1] = static_cast<std::uint8_t>(v);
    for (int i = 0; i < 6; ++i) {
        if (!hex(25 + 2 * i, 2, &v)) return false;
        g.Data4[2 + i] = static_cast<std::uint8_t>(v);
    }
    *out = g;
    return true;
}

}  // namespace talmo::com

extern "C" {

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) return E_FAIL;
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(&pguid->Data1, b, 4);
    std::memcpy(&pguid->Data2, b + 4, 2);
    std::memcpy(&pguid->Data3, b + 6, 2);
    std::memcpy(pguid->Data4, b + 8, 8);
    pguid->Data3 = static_cast<std::uint16_t>((pguid->Data3 & 0x0FFF) | 0x4000);   // version 4
    pguid->Data4[0] = static_cast<std::uint8_t>((pguid->Data4[0] & 0x3F) | 0x80);  // variant 10
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid) return E_INVALIDARG;
    if (!lpsz) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return talmo::com::parseGuid(talmo::u16view(lpsz), lpiid) ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < 39) return 0;
    std::u16string s = talmo::com::guidToString(rguid);
    std::memcpy(lpsz, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return static_cast<int>(s.size() + 1);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    *lplpsz = p;
    if (!p) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, p, 39);
    return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return StringFromCLSID(rclsid, lplpsz);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    std::u16string_view t = talmo::u16view(lpsz);
    if (talmo::com::parseGuid(t, pclsid)) return S_OK;
    *pclsid = GUID_NULL;
    if (!t.empty() && t[0] != u'{' && SUCCEEDED(CLSIDFromProgID(lpsz, pclsid))) return S_OK;
    return CO_E_CLASSSTRING;
}

}  // extern "C"
