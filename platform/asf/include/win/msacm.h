// The audio compression manager's conversion streams, as far as asking whether a compressed
// format can be decoded to a given PCM format (libtalmo_asf, over FFmpeg's decoders).
//
// acmStreamOpen succeeds when FFmpeg has a decoder for the source's format tag that accepts the
// source format (channels, rate, block alignment and the format's extra bytes), and the
// destination is PCM of 8 or 16 bits with the source's sampling rate and channel count, which is
// what a decoder delivers. A PCM source converts to PCM of the same rate and channels. Anything
// else answers ACMERR_NOTPOSSIBLE. The stream converts nothing (there is no acmStreamConvert);
// it only holds the opened decoder until acmStreamClose.
#pragma once

#include "win/mmreg.h"

using MMRESULT = UINT;

#ifndef MMSYSERR_NOERROR
#define MMSYSERR_NOERROR 0u
#endif
#ifndef MMSYSERR_INVALHANDLE
#define MMSYSERR_INVALHANDLE 5u
#endif
#ifndef MMSYSERR_NOMEM
#define MMSYSERR_NOMEM 7u
#endif
#ifndef MMSYSERR_INVALFLAG
#define MMSYSERR_INVALFLAG 10u
#endif
#ifndef MMSYSERR_INVALPARAM
#define MMSYSERR_INVALPARAM 11u
#endif
#define ACMERR_BASE 512u
#define ACMERR_NOTPOSSIBLE (ACMERR_BASE + 0)

// Opening flags: QUERY only asks (phas may be null and no stream is made).
#define ACM_STREAMOPENF_QUERY 0x00000001u
#define ACM_STREAMOPENF_ASYNC 0x00000002u
#define ACM_STREAMOPENF_NONREALTIME 0x00000004u

struct HACMSTREAM__;
struct HACMDRIVER__;
using HACMSTREAM = HACMSTREAM__*;
using LPHACMSTREAM = HACMSTREAM*;
using HACMDRIVER = HACMDRIVER__*;
struct WAVEFILTER;
using LPWAVEFILTER = WAVEFILTER*;

extern "C" {
// had, pwfltr, dwCallback and dwInstance must be null/0 (MMSYSERR_INVALPARAM otherwise; filters
// and callbacks are not offered); ACM_STREAMOPENF_ASYNC answers MMSYSERR_INVALFLAG.
TALMO_API MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPWAVEFORMATEX pwfxSrc,
                                 LPWAVEFORMATEX pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                                 DWORD_PTR dwInstance, DWORD fdwOpen);
TALMO_API MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);
}
