/*
 * Looks up the control's message texts by id in a fixed table that holds an English and a Korean
 * text in each row. The one-argument form derives the language from the calling thread's locale
 * and passes it to the two-argument form, which does the search. The table is constant and each
 * call returns its own copy, so no state is shared.
 */
#include "desk_strings.h"

#include "win/text.h"

namespace talmo::desk {

namespace {

struct TableString {
    UINT id;
    const char16_t* english;
    const char16_t* korean;
};

// The search is linear and takes the first match, so ids must stay unique; their order does not
// matter. Placeholders such as %s are returned unfilled, and both languages must keep the same
// ones.
constexpr TableString kStrings[] = {
    {101, u"Error message not found.", u"오류 메시지를 찾을 수 없습니다."},
    {407, u"There is not enough space on the player.\n%s more is needed.",
     u"플레이어의 공간이 부족합니다.\n%s가 더 필요합니다."},
    {2071, u"Error communicating with the portable device",
     u"플레이어와 통신하는 중 오류가 발생했습니다."},
    {2088, u"Update", u"업데이트"},
    {2089, u"Browse", u"찾아보기"},
    {2090, u"Restore Default Screen", u"기본 화면 복원"},
    {2091, u"Close", u"닫기"},
    {2092, u"Bitmap Title:", u"비트맵 제목:"},
    {2093, u"Width x Height:", u"너비 x 높이:"},
    {2094, u"Color Depth:", u"색 농도:"},
    {2095, u"This Bitmap format is not supported.", u"지원하지 않는 비트맵 형식입니다."},
    {2096, u"The display only supports ", u"화면에서 지원하는 형식: "},
    {2097, u"The display only supports color bitmaps.", u"화면은 컬러 비트맵만 지원합니다."},
    {2098, u"The display only supports gray scale bitmaps.", u"화면은 회색조 비트맵만 지원합니다."},
    {2099, u"The display only supports black and white bitmaps.",
     u"화면은 흑백 비트맵만 지원합니다."},
    {2100, u"bits / pixel", u"비트 / 픽셀"},
    {2104, u"Update Portable Splash Screen", u"플레이어 시작 화면 업데이트"},
};

// The primary language part of a LANGID, without the sublanguage: locale 0x0412 reduces to 0x12.
constexpr LANGID kKorean = 0x12;

}  // namespace

std::optional<std::u16string> deskString(UINT id, bool korean) {
    for (const TableString& s : kStrings)
        if (s.id == id) {
            std::u16string text = korean ? s.korean : s.english;
            // Callers can count on 511 characters plus a terminating zero fitting a buffer of 512.
            if (text.size() > 511) text.resize(511);
            return text;
        }
    return std::nullopt;
}

std::optional<std::u16string> deskString(UINT id) {
    return deskString(id, PRIMARYLANGID(LANGIDFROMLCID(GetThreadLocale())) == kKorean);
}

}  // namespace talmo::desk
