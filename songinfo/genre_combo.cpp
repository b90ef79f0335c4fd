/*
 * Adapts a Qt combo box to the interface that fills a genre list; entries are appended, so a new
 * one's index is the count less one.
 */
#include "genre_combo.h"

namespace talmo::songinfo {

int ComboGenreList::AddString(std::u16string_view text) {
    box_.addItem(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
    return box_.count() - 1;
}

int ComboGenreList::SetCurSel(int index) {
    if (index < 0 || index >= box_.count()) {
        box_.setCurrentIndex(-1);
        return -1;
    }
    box_.setCurrentIndex(index);
    return index;
}

}  // namespace talmo::songinfo
