// Music item text clean-up.
#include "text_cleanup.h"

#include <algorithm>

namespace talmo::catalog {

// Rewrites an item's lookup texts in place: cleanMusicItemTexts finds them in the array and passes
// each through the other two functions.
void replaceStars(std::u16string& text) {
    std::replace(text.begin(), text.end(), u'*', u'#');
}

void trimBlanks(std::u16string& text) {
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string::npos) {
        text.clear();
        return;
    }
    // For two blanks, "ab" and a blank, first is 2 and the last non-blank is at 3, so 3 - 2 + 1 =
    // 2 characters stay.
    text = text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

void cleanMusicItemTexts(VARIANT* item) {
    if (!item || item->vt == VT_EMPTY || !(item->vt & VT_ARRAY)) return;
    SAFEARRAY* array =
        (item->vt & VT_BYREF) ? (item->pparray ? *item->pparray : nullptr) : item->parray;
    if (!array) return;
    LONG low = 0, high = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high)))
        return;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return;
    auto* elements = static_cast<VARIANT*>(data);
    // Positions count from the start of the data, not from the lower bound: bounds 1 to 8 give
    // high - low = 7, so 6 and 7 are visited.
    for (LONG position = 6; position <= 9 && position <= high - low; ++position) {
        VARIANT& v = elements[position];
        if (v.vt != VT_BSTR || !v.bstrVal) continue;
        std::u16string text(v.bstrVal, SysStringLen(v.bstrVal));
        if (text.empty()) continue;
        replaceStars(text);
        trimBlanks(text);
        BSTR cleaned = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        // The old text is freed only once its copy exists; a failed allocation leaves it.
        if (!cleaned) continue;
        SysFreeString(v.bstrVal);
        v.bstrVal = cleaned;
    }
    SafeArrayUnaccessData(array);
}

}  // namespace talmo::catalog
