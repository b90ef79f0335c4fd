// The text of BSTR and VARIANT arguments as owned strings, and BSTR answers made from them, as the
// content manager's methods take and give them.
#pragma once

#include <string>

#include "win/oleauto.h"

namespace talmo::catalog {

// A BSTR's full text by its length prefix; null is empty.
inline std::u16string textOf(BSTR s) {
    return std::u16string(com::bstrText(s));
}

// A VARIANT's text when it holds a BSTR; anything else is empty.
inline std::u16string textOf(const VARIANT& v) {
    return v.vt == VT_BSTR ? textOf(v.bstrVal) : std::u16string();
}

inline BSTR allocText(std::u16string_view text) {
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace talmo::catalog
