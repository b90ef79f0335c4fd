// What tests and users get in place of a window: the trace file (TALMO_TRACE) and the scripted
// answers of message boxes (TALMO_MESSAGE_ANSWER), shared by every module that shows messages.
#pragma once

#include <string_view>

namespace talmo {

// One line to the file that TALMO_TRACE names (nothing when it is not set): the wall-clock
// milliseconds, a blank and the text.
void TraceLine(std::string_view line);
void TraceLine(std::u16string_view line);

// The next answer of TALMO_MESSAGE_ANSWER ("yes", "no", "ok", "cancel" or a number; a
// comma-separated list is answered in turn, its last answer repeating); 0 when it is not set.
int ScriptedMessageAnswer();

}  // namespace talmo
