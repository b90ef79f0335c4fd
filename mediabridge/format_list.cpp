// The audio formats the player plays, as GetFormatSupport reports them.
#include "bridge.h"

namespace talmo::mediabridge {

namespace {

constexpr WORD kMp3 = 0x55, kWma = 0x161, kPcm = 1;

constexpr _WAVEFORMATEX f(WORD tag, WORD channels, DWORD rate, DWORD average, WORD bits) {
    return _WAVEFORMATEX{tag, channels, rate, average, 0, bits, 0};
}

// Rows 1-4: the stereo and mono entries with and without 48000 Hz, average 40000.
#define TALMO_FIRST_FOUR(tag)                                                       \
    f(tag, 2, 48000, 40000, 0), f(tag, 2, 0, 40000, 0), f(tag, 1, 48000, 40000, 0), \
        f(tag, 1, 0, 40000, 0)
// Rows 5-32: rate, channels and bits.
#define TALMO_RATE_ROWS(tag)                                                                      \
    f(tag, 2, 8000, 0, 8), f(tag, 2, 8000, 0, 16), f(tag, 2, 8000, 0, 24), f(tag, 1, 8000, 0, 8), \
        f(tag, 1, 8000, 0, 16), f(tag, 1, 8000, 0, 24), f(tag, 1, 11025, 0, 8),                   \
        f(tag, 2, 11025, 0, 8), f(tag, 2, 11025, 0, 24), f(tag, 1, 12000, 0, 8),                  \
        f(tag, 2, 12000, 0, 8), f(tag, 2, 12000, 0, 24), f(tag, 1, 16000, 0, 8),                  \
        f(tag, 1, 16000, 0, 16), f(tag, 2, 16000, 0, 16), f(tag, 2, 16000, 0, 24),                \
        f(tag, 1, 22050, 0, 8), f(tag, 1, 22050, 0, 16), f(tag, 1, 22050, 0, 24),                 \
        f(tag, 2, 22050, 0, 8), f(tag, 2, 22050, 0, 16), f(tag, 2, 22050, 0, 24),                 \
        f(tag, 1, 24000, 0, 8), f(tag, 1, 24000, 0, 16), f(tag, 1, 24000, 0, 24),                 \
        f(tag, 2, 24000, 0, 8), f(tag, 2, 24000, 0, 16), f(tag, 2, 24000, 0, 24)
// Rows 87-91: stereo bit counts without a rate, then 48000 Hz at 192.
#define TALMO_BIT_ROWS(tag)                                                                 \
    f(tag, 2, 0, 0, 320), f(tag, 2, 0, 0, 256), f(tag, 2, 0, 0, 224), f(tag, 2, 0, 0, 192), \
        f(tag, 2, 48000, 0, 192)

}  // namespace

// 44000 Hz and the second 11025 Hz row are the player's own list as it always stood.
const _WAVEFORMATEX kFormatList[100] = {
    TALMO_FIRST_FOUR(kMp3),   TALMO_RATE_ROWS(kMp3),    TALMO_FIRST_FOUR(kPcm),
    f(kPcm, 1, 32000, 0, 8),  f(kPcm, 1, 32000, 0, 16), f(kPcm, 1, 44100, 0, 8),
    f(kPcm, 1, 44100, 0, 16), f(kPcm, 1, 48000, 0, 8),  f(kPcm, 1, 48000, 0, 16),
    f(kPcm, 2, 32000, 0, 8),  f(kPcm, 2, 44000, 0, 8),  f(kPcm, 1, 48000, 0, 16),
    f(kPcm, 2, 11025, 0, 0),  f(kPcm, 2, 12000, 0, 0),  f(kPcm, 2, 16000, 0, 0),
    f(kPcm, 2, 22050, 0, 0),  f(kPcm, 2, 24000, 0, 0),  f(kPcm, 2, 32000, 0, 0),
    f(kPcm, 2, 11025, 0, 0),  f(kPcm, 2, 44100, 0, 0),  f(kPcm, 2, 48000, 0, 0),
    TALMO_FIRST_FOUR(kWma),   TALMO_RATE_ROWS(kWma),    TALMO_BIT_ROWS(kMp3),
    TALMO_BIT_ROWS(kWma),     f(kMp3, 2, 0, 0, 16),     f(kMp3, 2, 0, 0, 24),
    f(kMp3, 2, 0, 0, 8),      f(kMp3, 0, 0, 0, 0),
};

}  // namespace talmo::mediabridge
