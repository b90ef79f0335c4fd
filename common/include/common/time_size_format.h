// Size and duration texts shown by the programs.
#pragma once

#include <string>

#include "win/base.h"

// "1023 KB", "1.50 MB", "1.00 GB" from a size in kilobytes.
std::u16string FormatSizeKB(DWORD sizeKB);
// "60 <seconds>", "1.5 <minutes>", "1.0 <hours>", the words being strings 606, 605 and 604 of
// the resource source.
std::u16string FormatPlayTime(DWORD seconds);
