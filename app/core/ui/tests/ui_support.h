// What the tests of the Qt part share: one application object (offscreen) for the process.
#pragma once

#include <chrono>

#include "talmo/testkit/gaps.h"

class QApplication;

namespace shelltest {

// The process's QApplication, made on first use.
QApplication& qtApp();

// The longest gap of `gaps`, ticked by a timer of this thread, over a spell of the thread's own
// loop as long as `spell` with nothing else to do: what the machine's load alone holds the
// thread for, the reference a measure of the same length is compared with.
long long QuietGapMs(talmo::testkit::TickGaps& gaps, std::chrono::steady_clock::duration spell);

}  // namespace shelltest
