// The media control interface for audio CDs, as far as opening and closing a CD audio device
// (libtalmo_cdrip): opening a drive opens its medium through libcdio, closing closes it.
//
//   mciSendStringW(u"open E:\\ type cdaudio shareable wait alias CD1234", ret, 64, nullptr)
//     -> 0, ret = the device identifier in decimal ("1")
//   MCI_OPEN_PARMSW open{0, 0, MCI_DEVTYPE_CD_AUDIO as a pointer, u"E", nullptr};
//   mciSendCommandW(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT |
//                   MCI_OPEN_SHAREABLE | MCI_WAIT, &open)   -> 0, open.wDeviceID
//   mciSendCommandW(id, MCI_CLOSE, MCI_WAIT, 0)   or   mciSendStringW(u"close CD1234", ...)
//
// The element of an open is a drive root ("E:\", "E:") of a CD-ROM drive of the drive table, or
// "cdaudio" for the first one; the message form also takes the bare letter ("E"). Keywords
// taken: type cdaudio, shareable, wait, alias <name>. Other commands and devices answer
// MCIERR_UNRECOGNIZED_COMMAND or MCIERR_INVALID_DEVICE_NAME.
#pragma once

#include "win/base.h"

using MCIERROR = DWORD;
using MCIDEVICEID = UINT;

#define MCI_OPEN 0x0803u
#define MCI_CLOSE 0x0804u
#define MCI_NOTIFY 0x00000001u
#define MCI_WAIT 0x00000002u
#define MCI_OPEN_SHAREABLE 0x00000100u
#define MCI_OPEN_ELEMENT 0x00000200u
#define MCI_OPEN_ALIAS 0x00000400u
#define MCI_OPEN_TYPE_ID 0x00001000u
#define MCI_OPEN_TYPE 0x00002000u
#define MCI_DEVTYPE_CD_AUDIO 516u
#define MCI_ALL_DEVICE_ID (static_cast<MCIDEVICEID>(-1))

#define MCIERR_BASE 256u
#define MCIERR_INVALID_DEVICE_ID (MCIERR_BASE + 1)
#define MCIERR_UNRECOGNIZED_KEYWORD (MCIERR_BASE + 3)
#define MCIERR_UNRECOGNIZED_COMMAND (MCIERR_BASE + 5)
#define MCIERR_HARDWARE (MCIERR_BASE + 6)
#define MCIERR_INVALID_DEVICE_NAME (MCIERR_BASE + 7)
#define MCIERR_OUT_OF_MEMORY (MCIERR_BASE + 8)
#define MCIERR_DEVICE_NOT_READY (MCIERR_BASE + 20)
#define MCIERR_DUPLICATE_ALIAS (MCIERR_BASE + 33)
#define MCIERR_NULL_PARAMETER_BLOCK (MCIERR_BASE + 41)

// The parameters of MCI_OPEN. With MCI_OPEN_TYPE_ID the low word of lpstrDeviceType is the
// device type's number; wDeviceID receives the new device.
struct MCI_OPEN_PARMSW {
    DWORD_PTR dwCallback;
    MCIDEVICEID wDeviceID;
    LPCWSTR lpstrDeviceType;
    LPCWSTR lpstrElementName;
    LPCWSTR lpstrAlias;
};

namespace talmo::cdrip {
// The drive letter of an open CD audio device ('D'), 0 for an identifier that is not open: how
// a caller holding only a device identifier reaches the drive's table of contents.
TALMO_API char16_t mciDeviceLetter(MCIDEVICEID id);
}  // namespace talmo::cdrip

extern "C" {
TALMO_API MCIERROR mciSendStringW(LPCWSTR lpstrCommand, LPWSTR lpstrReturnString,
                                  UINT uReturnLength, HWND hwndCallback);
TALMO_API MCIERROR mciSendCommandW(MCIDEVICEID mciId, UINT uMsg, DWORD_PTR dwParam1,
                                   DWORD_PTR dwParam2);
}
