/*
 * Keeps the caption, row and song it is given; running it shows no window and ignores the engine
 * and owner.
 */
#include "interim/find_music_sheet.h"

#include <string>
#include <utility>

#include "songlookup_util.h"

namespace talmo::songinfo {

namespace {
std::u16string number(int n) {
    const std::string s = std::to_string(n);
    // Digits and the minus sign are ASCII, so widening each char gives valid UTF-16.
    return std::u16string(s.begin(), s.end());
}
}  // namespace

CSongLookupSheet::CSongLookupSheet(CFindMusic&, std::u16string caption, HWND, int row,
                                   CSongItem* song)
    : caption_(std::move(caption)), row_(row), song_(song) {}

int CSongLookupSheet::DoModal() {
    TraceLine(u"CSongLookupSheet: start page 0, row " + number(row_) + u", " +
              (song_ ? song_->m_strPath : std::u16string()));
    return 2;
}

}  // namespace talmo::songinfo
