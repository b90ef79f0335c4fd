// The WMA encoder plug-in's C exports ("WMAConnect.dll", lib/WMAConnect.so), bound by name.
// Statuses: 0 success, 1 the file or the encoder cannot be opened, 2 a write or encode failure,
// 3 a bad handle or argument. Paths are UTF-8 (they never go through a code page); flags are -1
// for true and 0 for false.
#pragma once

#include <cstdint>

#include "win/mmreg.h"

extern "C" {
using WmaCreateNewCompressionObject = std::int32_t (*)(const char* path, std::int32_t* status,
                                                       const WAVEFORMATEX* format);
using WmaSetSettings = void (*)(std::int32_t kbps, std::int32_t stereo, std::int32_t sampleRate,
                                std::int32_t drm);
using WmaNewDataBlockArrived = void (*)(std::int32_t handle, const std::int16_t* samples,
                                        std::int32_t bytes, std::int32_t final,
                                        std::int32_t* status);
using WmaDeleteCompressionObject = void (*)(std::int32_t handle);
using WmaGetExtensionYouCreate = const char* (*)();
using WmaSetIDTagElement = std::int32_t (*)(std::int32_t handle, const char* name,
                                            const char* value);
using WmaShowConfigBit = std::int32_t (*)();
using WmaRemoveConfigBit = std::int32_t (*)();
}
