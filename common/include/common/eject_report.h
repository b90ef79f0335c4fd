// The text that tells the user how a stop of the player ended: that it may be unplugged now, or
// why it was not stopped and what to do. Shared by the programs that offer "Eject Player".
#pragma once

#include <string>

#include "win/base.h"

// `stopped` as the volume layer's EjectVolume answered; `error` its last error otherwise.
std::u16string EjectResultText(bool stopped, DWORD error);
