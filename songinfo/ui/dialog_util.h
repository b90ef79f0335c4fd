// Small helpers of SongLookup's dialogs: string ids, formats with text fields, the leading
// number of a text, the title a song record gets from its file name.
#pragma once

#include <QEvent>
#include <QLineEdit>
#include <QString>
#include <initializer_list>
#include <string>
#include <string_view>

#include "find_music.h"

namespace talmo::songinfo {

// Host messages of the dialogs.
inline constexpr UINT UWM_SONGINFO_FILE_UPDATED = WM_USER + 30000;
inline constexpr UINT UWM_SONGINFO_NEXT_ITEM = WM_USER + 30001;
inline constexpr UINT UWM_SONGINFO_PREV_ITEM = WM_USER + 30002;
inline constexpr UINT UWM_SONGINFO_SHOW_ITEM = WM_USER + 30003;
inline constexpr UINT UWM_SONGINFO_IS_PLAYING = WM_USER + 30004;

// Strings of the language bundle.
inline constexpr UINT IDS_PREVIOUS = 1;
inline constexpr UINT IDS_NEXT = 2;
inline constexpr UINT IDS_VIEWER_TIP = 6;
inline constexpr UINT IDS_PICTURE_TIP = 7;
inline constexpr UINT IDS_DELETE_TAG_ASK = 37;
inline constexpr UINT IDS_TITLE = 114;
inline constexpr UINT IDS_ARTIST = 116;
inline constexpr UINT IDS_ALBUM = 117;
inline constexpr UINT IDS_GENRE = 118;
inline constexpr UINT IDS_YEAR = 142;
inline constexpr UINT IDS_TYPE = 143;
inline constexpr UINT IDS_CHECK_COLUMN = 438;
inline constexpr UINT IDS_CANNOT_WRITE = 562;
inline constexpr UINT IDS_WRITE_ERROR = 607;
inline constexpr UINT IDS_TOO_LONG = 611;
inline constexpr UINT IDS_FILE_NAME = 665;
inline constexpr UINT IDS_NO_MATCH_COUNT_ALBUM = 668;
inline constexpr UINT IDS_NONE_TICKED = 671;
inline constexpr UINT IDS_FIND_TRACK_ASK = 672;
inline constexpr UINT IDS_OK_ASK = 673;
inline constexpr UINT IDS_FILE_MISSING = 674;
inline constexpr UINT IDS_ALBUM_SHEET_TITLE = 676;
inline constexpr UINT IDS_TRACK_SHEET_TITLE = 677;
inline constexpr UINT IDS_NO_MATCH_COUNT = 678;
inline constexpr UINT IDS_RESULT_COUNT = 679;
inline constexpr UINT IDS_SEARCH_AGAIN = 680;
inline constexpr UINT IDS_TRACK = 681;
inline constexpr UINT IDS_MISSING_PREFIX = 682;
inline constexpr UINT IDS_RETRY_ASK = 686;
inline constexpr UINT IDS_COMMENT = 691;
// The property sheets' own buttons, shared with the main program's sheets.
inline constexpr UINT IDS_OK = 13090;
inline constexpr UINT IDS_CANCEL = 13091;
// Dialog templates of the language bundle (their captions and control texts).
inline constexpr UINT IDD_GENERAL_PAGE = 254;
inline constexpr UINT IDD_MODIFY_PAGE = 261;
inline constexpr UINT IDD_MATCH_PAGE = 3020;
inline constexpr UINT IDD_NO_MATCH_PAGE = 3021;
inline constexpr UINT IDD_MATCH_LIST = 103;
inline constexpr UINT IDD_SEARCH_INPUT = 3022;
inline constexpr UINT IDD_PICTURE_VIEW = 271;
inline constexpr UINT IDS_SAVE = 3004;

// printf-style fields filled in order: "%d" and "%02d" take numbers, "%s" texts ("%%" is "%").
struct FormatArg {
    FormatArg(int n) : number(n), isText(false) {}
    FormatArg(std::u16string s) : text(std::move(s)), isText(true) {}
    FormatArg(const char16_t* s) : text(s), isText(true) {}
    int number = 0;
    std::u16string text;
    bool isText;
};
std::u16string Format(const std::u16string& format, std::initializer_list<FormatArg> args);

// The leading decimal number of a text (after leading blanks and a sign); 0 when none.
int LeadingNumber(std::u16string_view text);

// The title a record gets when its title is empty: the file name up to its last '.', or the
// whole file name when it has no '.'.
std::u16string TitleFromFileName(std::u16string_view path);

// The sheets' key rule: Escape never closes a sheet, and Enter reaches only `enterField` (null
// when its page is not shown); every other key passes. Answers whether the key is swallowed.
bool FilterSheetKeys(QWidget* sheet, QObject* watched, QEvent* event, QLineEdit* enterField);

inline QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

}  // namespace talmo::songinfo
