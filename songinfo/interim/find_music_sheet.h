// Stand-ins for the recognition sheet and the music-information sheet until they are built:
// each traces what it was opened with and ends with 2.
#pragma once

#include <string>

#include "find_music.h"

namespace talmo::songinfo {

class CFindMusicSheet {
  public:
    CFindMusicSheet(CFindMusic& app, std::u16string caption, HWND owner, int startPage);
    int DoModal();

  private:
    CFindMusic& app_;
    std::u16string caption_;
    int startPage_;
};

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
