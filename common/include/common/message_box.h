// The message box of every module that shows one (the main program, SongLookup): the Qt box
// for a platform style (buttons in the low nibble, icon in the next, MB_SETFOREGROUND) and its
// answer as the platform's IDOK/IDCANCEL/IDYES/IDNO. Each module keeps its own caption rule,
// trace and scripted answers in front of it.
#pragma once

#include <string_view>

#include "win/base.h"

namespace talmo {

// Shows the box over the active window at once; without a Qt application nothing is shown and
// the answer is IDOK (IDNO for a Yes/No or Yes/No/Cancel question).
int ShowMessageBox(std::u16string_view text, std::u16string_view caption, UINT style);

}  // namespace talmo
