// The service-provider level of the media device manager: what a provider module implements so
// that the manager can offer its devices (the manager's "SP" plug-ins).
//
// A provider is an in-process COM server registered below HKEY_LOCAL_MACHINE
// "Software\Microsoft\Windows Media Device Manager\Plugins\SP\<name>" with the value `ProgID`.
// The manager creates each registered provider whose module lies inside the installation (the
// COM layer's rule), asks it for its devices (GetDeviceCount, EnumDevices) and offers each as an
// IWMDMDevice2 whose canonical name is the provider device's GetPnPName. It asks again after each
// change of the drive table and announces the devices that came or went to its
// IWMDMNotification sinks (0 arrival, 1 removal). A provider device supersedes a mass-storage
// device of the same name. Storages, storage globals and objects are offered the same way as the
// layer's storage interfaces. A storage's Insert2 of a file is CreateStorage2 (with
// WMDM_FILE_CREATE_OVERWRITE among its attributes when the caller asked to overwrite), Open,
// Write in 1 MiB pieces (WriteFromFile where the object has it, below) and Close; a copy that
// fails or is stopped is deleted without Close. Its Read is Open, Read and Close, into a file
// beside the one asked for that is renamed over it once whole. In threaded mode (WMDM_MODE_THREAD)
// both answer at once and run on one transfer thread of the layer, one after another, reporting to
// the progress object from there (Insert2 then hands out no new storage).
//
// Interfaces below are in their documented vtable order.
#pragma once

#include "win/mswmdm.h"

#define WMDM_MAC_LENGTH 8

// A command a client sends to a device or storage of a provider; the data block comes from the
// task allocator, and a provider that answers may replace it with a block of its own.
struct OPAQUECOMMAND {
    GUID guidCommand;
    DWORD dwDataLen;
    BYTE* pData;
    BYTE abMAC[WMDM_MAC_LENGTH];
};

// The wave format as the manager's interfaces pass it: natural alignment, 20 bytes.
struct _WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
static_assert(sizeof(_WAVEFORMATEX) == 20);

// Storage open modes (IMDSPObject::Open) and seek origins.
#define MDSP_READ 0x00000001u
#define MDSP_WRITE 0x00000002u
#define MDSP_SEEK_BOF 0x00000001u
#define MDSP_SEEK_CUR 0x00000002u
#define MDSP_SEEK_EOF 0x00000004u

// Device status: deleting (set with busy while an object is deleted).
#define WMDM_STATUS_STORAGECONTROL_DELETING 0x00004000u

struct IMDSPEnumDevice;
struct IMDSPDevice;
struct IMDSPEnumStorage;
struct IMDSPStorage;
struct IMDSPStorageGlobals;

struct IMDServiceProvider : IUnknown {
    virtual HRESULT GetDeviceCount(DWORD* pdwCount) = 0;
    virtual HRESULT EnumDevices(IMDSPEnumDevice** ppEnumDevice) = 0;

  protected:
    ~IMDServiceProvider() = default;
};
TALMO_DECLARE_IID(IMDServiceProvider, "{1DCB3A10-33ED-11D3-8470-00C04F79DBC0}")

struct IMDServiceProvider2 : IMDServiceProvider {
    // The devices at a PnP device path: a task-allocated array of *pdwCount device pointers.
    virtual HRESULT CreateDevice(LPCWSTR pwszDevicePath, DWORD* pdwCount,
                                 IMDSPDevice*** pppDeviceArray) = 0;

  protected:
    ~IMDServiceProvider2() = default;
};
TALMO_DECLARE_IID(IMDServiceProvider2, "{B2FA24B7-CDA3-4694-9862-413AE1A34819}")

struct IMDSPEnumDevice : IUnknown {
    virtual HRESULT Next(ULONG celt, IMDSPDevice** ppDevice, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt, ULONG* pceltFetched) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IMDSPEnumDevice** ppEnumDevice) = 0;

  protected:
    ~IMDSPEnumDevice() = default;
};
TALMO_DECLARE_IID(IMDSPEnumDevice, "{1DCB3A11-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPDevice : IUnknown {
    virtual HRESULT GetName(LPWSTR pwszName, UINT nMaxChars) = 0;
    virtual HRESULT GetManufacturer(LPWSTR pwszName, UINT nMaxChars) = 0;
    virtual HRESULT GetVersion(DWORD* pdwVersion) = 0;
    virtual HRESULT GetType(DWORD* pdwType) = 0;
    virtual HRESULT GetSerialNumber(WMDMID* pSerialNumber, BYTE abMac[WMDM_MAC_LENGTH]) = 0;
    virtual HRESULT GetPowerSource(DWORD* pdwPowerSource, DWORD* pdwPercentRemaining) = 0;
    virtual HRESULT GetStatus(DWORD* pdwStatus) = 0;
    virtual HRESULT GetDeviceIcon(ULONG* hIcon) = 0;
    virtual HRESULT EnumStorage(IMDSPEnumStorage** ppEnumStorage) = 0;
    virtual HRESULT GetFormatSupport(_WAVEFORMATEX** pFormatEx, UINT* pnFormatCount,
                                     LPWSTR** pppwszMimeType, UINT* pnMimeTypeCount) = 0;
    virtual HRESULT SendOpaqueCommand(OPAQUECOMMAND* pCommand) = 0;

  protected:
    ~IMDSPDevice() = default;
};
TALMO_DECLARE_IID(IMDSPDevice, "{1DCB3A12-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPDevice2 : IMDSPDevice {
    virtual HRESULT GetStorage(LPCWSTR pszStorageName, IMDSPStorage** ppStorage) = 0;
    virtual HRESULT GetFormatSupport2(DWORD dwFlags, _WAVEFORMATEX** ppAudioFormatEx,
                                      UINT* pnAudioFormatCount, _VIDEOINFOHEADER** ppVideoFormatEx,
                                      UINT* pnVideoFormatCount, _WMFILECAPABILITIES** ppFileType,
                                      UINT* pnFileTypeCount) = 0;
    virtual HRESULT GetSpecifyPropertyPages(ISpecifyPropertyPages** ppSpecifyPropPages,
                                            IUnknown*** pppUnknowns, ULONG* pcUnks) = 0;
    virtual HRESULT GetPnPName(LPWSTR pwszPnPName, UINT nMaxChars) = 0;

  protected:
    ~IMDSPDevice2() = default;
};
TALMO_DECLARE_IID(IMDSPDevice2, "{420D16AD-C97D-4E00-82AA-00E9F4335DDD}")

struct IMDSPDeviceControl : IUnknown {
    virtual HRESULT GetDCStatus(DWORD* pdwStatus) = 0;
    virtual HRESULT GetCapabilities(DWORD* pdwCapabilitiesMask) = 0;
    virtual HRESULT Play() = 0;
    virtual HRESULT Record(_WAVEFORMATEX* pFormat) = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Seek(UINT fuMode, int nOffset) = 0;

  protected:
    ~IMDSPDeviceControl() = default;
};
TALMO_DECLARE_IID(IMDSPDeviceControl, "{1DCB3A14-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPEnumStorage : IUnknown {
    virtual HRESULT Next(ULONG celt, IMDSPStorage** ppStorage, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt, ULONG* pceltFetched) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IMDSPEnumStorage** ppEnumStorage) = 0;

  protected:
    ~IMDSPEnumStorage() = default;
};
TALMO_DECLARE_IID(IMDSPEnumStorage, "{1DCB3A15-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPStorage : IUnknown {
    virtual HRESULT SetAttributes(DWORD dwAttributes, _WAVEFORMATEX* pFormat) = 0;
    virtual HRESULT GetStorageGlobals(IMDSPStorageGlobals** ppStorageGlobals) = 0;
    virtual HRESULT GetAttributes(DWORD* pdwAttributes, _WAVEFORMATEX* pFormat) = 0;
    virtual HRESULT GetName(LPWSTR pwszName, UINT nMaxChars) = 0;
    virtual HRESULT GetDate(_WMDMDATETIME* pDateTimeUTC) = 0;
    virtual HRESULT GetSize(DWORD* pdwSizeLow, DWORD* pdwSizeHigh) = 0;
    virtual HRESULT GetRights(_WMDMRIGHTS** ppRights, UINT* pnRightsCount,
                              BYTE abMac[WMDM_MAC_LENGTH]) = 0;
    virtual HRESULT CreateStorage(DWORD dwAttributes, _WAVEFORMATEX* pFormat, LPWSTR pwszName,
                                  IMDSPStorage** ppNewStorage) = 0;
    virtual HRESULT EnumStorage(IMDSPEnumStorage** ppEnumStorage) = 0;
    virtual HRESULT SendOpaqueCommand(OPAQUECOMMAND* pCommand) = 0;

  protected:
    ~IMDSPStorage() = default;
};
TALMO_DECLARE_IID(IMDSPStorage, "{1DCB3A16-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPStorage2 : IMDSPStorage {
    virtual HRESULT GetStorage(LPCWSTR pszStorageName, IMDSPStorage** ppStorage) = 0;
    virtual HRESULT CreateStorage2(DWORD dwAttributes, DWORD dwAttributesEx,
                                   _WAVEFORMATEX* pAudioFormat, _VIDEOINFOHEADER* pVideoFormat,
                                   LPWSTR pwszName, ULONGLONG qwFileSize,
                                   IMDSPStorage** ppNewStorage) = 0;
    virtual HRESULT SetAttributes2(DWORD dwAttributes, DWORD dwAttributesEx,
                                   _WAVEFORMATEX* pAudioFormat, _VIDEOINFOHEADER* pVideoFormat) = 0;
    virtual HRESULT GetAttributes2(DWORD* pdwAttributes, DWORD* pdwAttributesEx,
                                   _WAVEFORMATEX* pAudioFormat, _VIDEOINFOHEADER* pVideoFormat) = 0;

  protected:
    ~IMDSPStorage2() = default;
};
TALMO_DECLARE_IID(IMDSPStorage2, "{0A5E07A5-6454-4451-9C36-1C6AE7E2B1D6}")

struct IMDSPStorage3 : IMDSPStorage2 {
    // Adds the object's items to the caller's metadata object.
    virtual HRESULT GetMetadata(IWMDMMetaData* pMetadata) = 0;
    virtual HRESULT SetMetadata(IWMDMMetaData* pMetadata) = 0;

  protected:
    ~IMDSPStorage3() = default;
};
TALMO_DECLARE_IID(IMDSPStorage3, "{6C669867-97ED-4A67-9706-1C5529D2A414}")

struct IMDSPStorageGlobals : IUnknown {
    virtual HRESULT GetCapabilities(DWORD* pdwCapabilities) = 0;
    virtual HRESULT GetSerialNumber(WMDMID* pSerialNum, BYTE abMac[WMDM_MAC_LENGTH]) = 0;
    virtual HRESULT GetTotalSize(DWORD* pdwTotalSizeLow, DWORD* pdwTotalSizeHigh) = 0;
    virtual HRESULT GetTotalFree(DWORD* pdwFreeLow, DWORD* pdwFreeHigh) = 0;
    virtual HRESULT GetTotalBad(DWORD* pdwBadLow, DWORD* pdwBadHigh) = 0;
    virtual HRESULT GetStatus(DWORD* pdwStatus) = 0;
    virtual HRESULT Initialize(UINT fuMode, IWMDMProgress* pProgress) = 0;
    virtual HRESULT GetDevice(IMDSPDevice** ppDevice) = 0;
    virtual HRESULT GetRootStorage(IMDSPStorage** ppRoot) = 0;

  protected:
    ~IMDSPStorageGlobals() = default;
};
TALMO_DECLARE_IID(IMDSPStorageGlobals, "{1DCB3A17-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPObject : IUnknown {
    virtual HRESULT Open(UINT fuMode) = 0;
    virtual HRESULT Read(BYTE* pData, DWORD* pdwSize, BYTE abMac[WMDM_MAC_LENGTH]) = 0;
    virtual HRESULT Write(BYTE* pData, DWORD* pdwSize, BYTE abMac[WMDM_MAC_LENGTH]) = 0;
    virtual HRESULT Delete(UINT fuMode, IWMDMProgress* pProgress) = 0;
    virtual HRESULT Seek(UINT fuFlags, DWORD dwOffset) = 0;
    virtual HRESULT Rename(LPWSTR pwszNewName, IWMDMProgress* pProgress) = 0;
    virtual HRESULT Move(UINT fuMode, IWMDMProgress* pProgress, IMDSPStorage* pTarget) = 0;
    virtual HRESULT Close() = 0;

  protected:
    ~IMDSPObject() = default;
};
TALMO_DECLARE_IID(IMDSPObject, "{1DCB3A18-33ED-11D3-8470-00C04F79DBC0}")

struct IMDSPObjectInfo : IUnknown {
    virtual HRESULT GetPlayLength(DWORD* pdwLength) = 0;
    virtual HRESULT SetPlayLength(DWORD dwLength) = 0;
    virtual HRESULT GetPlayOffset(DWORD* pdwOffset) = 0;
    virtual HRESULT SetPlayOffset(DWORD dwOffset) = 0;
    virtual HRESULT GetTotalLength(DWORD* pdwLength) = 0;
    virtual HRESULT GetLastPlayPosition(DWORD* pdwLastPos) = 0;
    virtual HRESULT GetLongestPlayPosition(DWORD* pdwLongestPos) = 0;

  protected:
    ~IMDSPObjectInfo() = default;
};
TALMO_DECLARE_IID(IMDSPObjectInfo, "{1DCB3A19-33ED-11D3-8470-00C04F79DBC0}")

// This layer's own addition to a provider's object (not one of the manager's interfaces): a write
// whose data come straight from a file of the computer, so that they never pass through the
// caller's memory. WriteFromFile writes up to *pdwSize bytes from the source's file position at
// the object's position (both advance) and sets *pdwSize to the bytes written, fewer only at the
// source's end (0 there); it fails as Write fails, never with part of the data counted as done.
// The layer's Insert2 moves each piece this way where the object offers it, else through Write.
struct IMDSPObjectFileCopy : IUnknown {
    virtual HRESULT WriteFromFile(HANDLE hSource, DWORD* pdwSize) = 0;

  protected:
    ~IMDSPObjectFileCopy() = default;
};
TALMO_DECLARE_IID(IMDSPObjectFileCopy, "{447F9639-D27A-4D84-A4EF-3CDC0FBB89A4}")

// The key below HKEY_LOCAL_MACHINE that lists the providers.
inline constexpr const char16_t* kServiceProviderKey =
    u"Software\\Microsoft\\Windows Media Device Manager\\Plugins\\SP";
