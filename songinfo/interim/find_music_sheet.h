// Stand-in for the music-information sheet until it is built: it traces what it was opened
// with and ends with 2.
#pragma once

#include <string>

#include "find_music.h"

namespace talmo::songinfo {

class CSongLookupSheet {
  public:
    CSongLookupSheet(CFindMusic& app, std::u16string caption, HWND owner, int row, CSongItem* song);
    int DoModal();

  private:
    std::u16string caption_;
    int row_;
    CSongItem* song_;
};

}  // namespace talmo::songinfo
