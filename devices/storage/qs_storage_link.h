// The mass-storage device manager (QsStorageLink): IPortableDeviceMgr6 for a player that the
// system sees as a removable drive, with the player's own database kept through the device
// database engine (MirrorBook6).
#pragma once

#include "contract/portable_device_mgr.h"

TALMO_DEFINE_GUID(CLSID_PCQsStorageLink7, "{3B674187-BF98-4193-92CD-A4F85E25B551}");
TALMO_DEFINE_GUID(LIBID_QsStorageLink, "{D6130774-C9EB-4639-92B5-437B0DC06A2D}");
