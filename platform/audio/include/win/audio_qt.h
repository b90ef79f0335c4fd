// The sound server's output through Qt Multimedia (libtalmo_audio_qt): the device list and an
// output on a thread of its own with its own event loop. Needs a Qt application object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/audio_output.h"

namespace talmo::audio {

// The descriptions of the output devices, the default one first.
TALMO_API std::vector<std::u16string> outputDevices();
// The first device (the default one first) that opens 44,100 Hz stereo s16; null with
// kOutputErrorNoDevice when there is none, kOutputErrorDriver when none opens.
TALMO_API std::unique_ptr<Output> openServerOutput(int& error);

}  // namespace talmo::audio
