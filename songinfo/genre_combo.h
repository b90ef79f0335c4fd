// A Qt combo box as the genre box that CMp3TagReader::FillGenreList fills.
#pragma once

#include <QComboBox>

#include "songinfo/mp3_tag_reader.h"

namespace talmo::songinfo {

class ComboGenreList : public GenreListTarget {
  public:
    explicit ComboGenreList(QComboBox& box) : box_(box) {}
    // The new entry's index.
    int AddString(std::u16string_view text) override;
    // The index, or -1 (nothing selected) for one outside the list.
    int SetCurSel(int index) override;

  private:
    QComboBox& box_;
};

}  // namespace talmo::songinfo
