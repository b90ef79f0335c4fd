// The disk recovery server (DiskMender): restores a mass-storage player's folder tree, firmware
// image, font, regional files and database folder from the copies kept on the computer, and
// reports by events what it could not restore.
//
//   mender.CoCreateInstance(CLSID_PCDiskMender6_CE001);
//   sink.advise(mender);                         // onFMImageNotFound, onRegionalFileNotFound, ...
//   mender->setDeviceNodeID(L"Dev1");           // empty: Dev0
//   mender->recoverMBX(L"E:\\", 0);             // 0: runs to its end; 1: on a thread of its own
//
// Events come on the thread that created the object, when it pumps its messages (in both modes).
#pragma once

#include "win/com.h"
#include "win/comserver.h"

struct IPCDiskMender6_CE001 : IDispatch {
    virtual HRESULT recoverMBX(BSTR bstrDriveLetter, LONG Async) = 0;
    virtual HRESULT setDeviceNodeID(BSTR deviceNode) = 0;

  protected:
    ~IPCDiskMender6_CE001() = default;
};
TALMO_DECLARE_IID(IPCDiskMender6_CE001, "{08BCDC67-46C8-451C-B8F2-E6CC51F20850}")
TALMO_DISPATCH_TABLE(IPCDiskMender6_CE001,
                     talmo::com::method<&IPCDiskMender6_CE001::recoverMBX>(1, u"recoverMBX"),
                     talmo::com::method<&IPCDiskMender6_CE001::setDeviceNodeID>(2,
                                                                                u"setDeviceNodeID"))

TALMO_DEFINE_GUID(DIID__IPCDiskMenderEvents6_CE001, "{B55707CD-A23F-4AA6-B959-2D7C861BD12A}");
inline constexpr DISPID DISPID_onRecoveryDone = 1;
inline constexpr DISPID DISPID_onFMImageNotFound = 2;
inline constexpr DISPID DISPID_onRegionalFileNotFound = 3;
inline constexpr DISPID DISPID_onPBDatabaseFileNotFound = 7;

TALMO_DEFINE_GUID(CLSID_PCDiskMender6_CE001, "{1C3B538B-4446-4682-8F04-6E88D6EF80DE}");
TALMO_DEFINE_GUID(LIBID_DiskMender, "{9DBE6D9C-B5B1-4D02-A836-480498EDDDFE}");

// The messages the recovery posts to the object's hidden window "PCDiskMender6" (WM_APP + 0x15
// to WM_APP + 0x18).
inline constexpr UINT UWM_RECOVERY_DONE = 0x8015;
inline constexpr UINT UWM_RECOVERY_FIRMWARE_IMAGE_NOT_FOUND = 0x8016;
inline constexpr UINT UWM_RECOVERY_REGIONAL_FILE_NOT_FOUND = 0x8017;
inline constexpr UINT UWM_RECOVERY_DATABASE_FILE_NOT_FOUND = 0x8018;
