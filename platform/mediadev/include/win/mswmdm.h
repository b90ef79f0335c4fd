// The media device manager: portable players seen as devices, whatever their transport.
//
// talmo::mediadev::getDeviceManager hands out the process's one IWMDeviceManager2. Its devices
// come from three backends:
//  - Real MTP players found over USB (libmtp), looked for at most every two seconds. A player
//    that another program holds (a desktop MTP mounter) is not listed; that is logged once.
//    TALMO_MTP_USB=0 turns the USB search off (tests).
//  - Simulated MTP players: tests add and remove them (addSimulatedDevice below), or list them
//    in TALMO_MTPSIM ("folder,vid,pid,serial" entries apart by ';', vid and pid in hex), read
//    when the manager is first made. Their canonical names read
//    "\\?\mtp#vid_XXXX&pid_YYYY#<serial>#{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}"; the serial keeps
//    letters, digits, '-', '_' and '.', at most 16 of them, so that the name less its brace group
//    stays within 44 characters with a backslash added.
//  - Mass-storage players: every removable drive of the drive table with media whose device
//    answers INQUIRY, named by its trimmed vendor and product fields joined by one blank.
// The manager is a connection-point container for IWMDMNotification: device arrival (0) and
// removal (1) of simulated players are delivered on the layer's own thread, never the caller's.
//
// The storage level. A mass-storage player's drive is one root storage (EnumStorage), whose
// folders and files are storages too (IWMDMStorage2::GetStorage by name, EnumStorage); a folder's
// IWMDMStorageControl2::Insert2 copies a file into it in block mode (no licence travels on Linux)
// or makes a subfolder, reporting to an IWMDMProgress2.
// An MTP player has one first storage whose objects are IWMDMStorage4 / IWMDMStorageControl3:
// metadata, references, persistent unique IDs ("{...}", IWMDMDevice3::FindStorage), Insert2
// (files, folders and, without a source, abstract objects), Delete (recursive), Rename and Read.
// Each open MTP player has one thread that makes all its calls; threaded-mode (WMDM_MODE_THREAD)
// Insert2 and Read are queued to it and report to the progress object from there, which can stop
// them with WMDM_E_USER_CANCELLED. A simulated player's objects are the files and folders of its
// folder; their metadata, object ids and references are kept in the side file ".mtp-metadata" at
// the top of the folder (never listed), one tab-separated line each, texts UTF-8 with "\t",
// "\n" and "\\" escaped, paths relative to the folder with "/":
//     id <TAB> number <TAB> path
//     meta <TAB> path <TAB> item name <TAB> tag type number <TAB> value
//     refs <TAB> path <TAB> referenced path <TAB> referenced path ...
// Values: DWORD, WORD, QWORD and BOOL in decimal, strings as text, dates "YYYY-MM-DD hh:mm:ss",
// anything else in hexadecimal bytes. A file's format code is its "WMDM/FormatCode" item, or else
// follows its extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/com.h"

struct WAVEFORMATEX;
struct IWMDMEnumStorage;
struct IWMDMStorage;
struct ISpecifyPropertyPages;
struct OPAQUECOMMAND;
struct _VIDEOINFOHEADER;
struct _WMFILECAPABILITIES;
struct _WMDM_FORMAT_CAPABILITY;

// Device properties travel as VARIANTs here (texts as VT_BSTR).
using PROPVARIANT = VARIANT;

// Notification message types.
#define WMDM_MSG_DEVICE_ARRIVAL 0u
#define WMDM_MSG_DEVICE_REMOVAL 1u
#define WMDM_MSG_MEDIA_ARRIVAL 2u
#define WMDM_MSG_MEDIA_REMOVAL 3u

// Device status bits (GetStatus).
#define WMDM_STATUS_READY 0x00000001u
#define WMDM_STATUS_BUSY 0x00000002u
#define WMDM_STATUS_DEVICE_NOTPRESENT 0x00000004u

// Device type bits (GetType).
#define WMDM_DEVICE_TYPE_PLAYBACK 0x00000001u
#define WMDM_DEVICE_TYPE_RECORD 0x00000002u
#define WMDM_DEVICE_TYPE_DECODE 0x00000004u
#define WMDM_DEVICE_TYPE_ENCODE 0x00000008u
#define WMDM_DEVICE_TYPE_STORAGE 0x00000010u
#define WMDM_DEVICE_TYPE_NONSDMI 0x00000040u
#define WMDM_DEVICE_TYPE_SDMI 0x00000080u

// Power source bits (GetPowerSource).
#define WMDM_POWER_CAP_BATTERY 0x00000001u
#define WMDM_POWER_CAP_EXTERNAL 0x00000002u
#define WMDM_POWER_IS_BATTERY 0x00000004u
#define WMDM_POWER_IS_EXTERNAL 0x00000008u

// Results of the media device manager.
#define WMDM_E_BUSY static_cast<HRESULT>(0x80045000u)
#define WMDM_E_INTERFACEDEAD static_cast<HRESULT>(0x80045001u)
#define WMDM_E_INVALIDTYPE static_cast<HRESULT>(0x80045002u)
#define WMDM_E_PROCESSFAILED static_cast<HRESULT>(0x80045003u)
#define WMDM_E_NOTSUPPORTED static_cast<HRESULT>(0x80045004u)
#define WMDM_E_NOTCERTIFIED static_cast<HRESULT>(0x80045005u)
#define WMDM_E_NORIGHTS static_cast<HRESULT>(0x80045006u)
#define WMDM_E_CALL_OUT_OF_SEQUENCE static_cast<HRESULT>(0x80045007u)
#define WMDM_E_BUFFERTOOSMALL static_cast<HRESULT>(0x80045008u)
#define WMDM_E_MOREDATA static_cast<HRESULT>(0x80045009u)
#define WMDM_E_MAC_CHECK_FAILED static_cast<HRESULT>(0x8004500Au)
#define WMDM_E_USER_CANCELLED static_cast<HRESULT>(0x8004500Bu)
#define WMDM_E_SDMI_TRIGGER static_cast<HRESULT>(0x8004500Cu)
#define WMDM_E_SDMI_NOMORECOPIES static_cast<HRESULT>(0x8004500Du)
#define WMDM_E_REVOKED static_cast<HRESULT>(0x8004500Eu)
#define WMDM_E_LICENSE_NOTEXIST static_cast<HRESULT>(0x8004500Fu)
#define WMDM_E_INCORRECT_APPSEC static_cast<HRESULT>(0x80045010u)
#define WMDM_E_INCORRECT_RIGHTS static_cast<HRESULT>(0x80045011u)
#define WMDM_E_LICENSE_EXPIRED static_cast<HRESULT>(0x80045012u)
#define WMDM_E_CANTOPEN_PMSP_SERVICE_PIPE static_cast<HRESULT>(0x80045013u)

// Device property names (GetProperty). WMDM/FormatsSupported is a VT_ARRAY|VT_UI4 of format
// codes; the protocol and service provider vendor are GUID texts (VT_BSTR).
inline constexpr const char16_t* g_wszWMDMDeviceFriendlyName = u"WMDM/DeviceFriendlyName";
inline constexpr const char16_t* g_wszWMDMFormatsSupported = u"WMDM/FormatsSupported";
inline constexpr const char16_t* g_wszWMDMSyncRelationshipID = u"WMDM/SyncRelationshipID";
inline constexpr const char16_t* g_wszWMDMDeviceModelName = u"WMDM/DeviceModelName";
inline constexpr const char16_t* g_wszWMDMDeviceFirmwareVersion = u"WMDM/DeviceFirmwareVersion";
inline constexpr const char16_t* g_wszWMDMDeviceVendorExtension = u"WMDM/DeviceVendorExtension";
inline constexpr const char16_t* g_wszWMDMDeviceProtocol = u"WMDM/DeviceProtocol";
inline constexpr const char16_t* g_wszWMDMDeviceServiceProviderVendor =
    u"WMDM/DeviceServiceProviderVendor";

// Metadata item names (IWMDMMetaData).
inline constexpr const char16_t* g_wszWMDMFormatCode = u"WMDM/FormatCode";
inline constexpr const char16_t* g_wszWMDMPersistentUniqueID = u"WMDM/PersistentUniqueID";
inline constexpr const char16_t* g_wszWMDMAuthor = u"WMDM/Author";
inline constexpr const char16_t* g_wszWMDMAlbumTitle = u"WMDM/AlbumTitle";
inline constexpr const char16_t* g_wszWMDMGenre = u"WMDM/Genre";
inline constexpr const char16_t* g_wszWMDMTitle = u"WMDM/Title";
inline constexpr const char16_t* g_wszWMDMMediaCredits = u"WMDM/MediaCredits";
inline constexpr const char16_t* g_wszWMDMDescription = u"WMDM/Description";
inline constexpr const char16_t* g_wszWMDMCodec = u"WMDM/Codec";
inline constexpr const char16_t* g_wszWMDMYear = u"WMDM/Year";
inline constexpr const char16_t* g_wszWMDMBitrate = u"WMDM/Bitrate";
inline constexpr const char16_t* g_wszWMDMSampleRate = u"WMDM/SampleRate";
inline constexpr const char16_t* g_wszWMDMNumChannels = u"WMDM/NumChannels";
inline constexpr const char16_t* g_wszWMDMTrack = u"WMDM/Track";
inline constexpr const char16_t* g_wszWMDMPlayCount = u"WMDM/PlayCount";
inline constexpr const char16_t* g_wszWMDMUserRating = u"WMDM/UserRating";
inline constexpr const char16_t* g_wszWMDMDuration = u"WMDM/Duration";
inline constexpr const char16_t* g_wszWMDMFileCreationDate = u"WMDM/FileCreationDate";
inline constexpr const char16_t* g_wszWMDMLastModifiedDate = u"WMDM/LastModifiedDate";
inline constexpr const char16_t* g_wszWMDMIsProtected = u"WMDM/IsProtected";

// Tag types of metadata items. A string is UTF-16 with its terminator; a date is a WMDMDATETIME.
enum WMDM_TAG_DATATYPE {
    WMDM_TYPE_DWORD = 0,
    WMDM_TYPE_STRING = 1,
    WMDM_TYPE_BINARY = 2,
    WMDM_TYPE_BOOL = 3,
    WMDM_TYPE_QWORD = 4,
    WMDM_TYPE_WORD = 5,
    WMDM_TYPE_GUID = 6,
    WMDM_TYPE_DATE = 7,
};

struct _WMDMDATETIME {
    WORD wYear;
    WORD wMonth;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
};
using WMDMDATETIME = _WMDMDATETIME;

// Object format codes.
#define WMDM_FORMATCODE_UNDEFINED 0x3000u
#define WMDM_FORMATCODE_ASSOCIATION 0x3001u
#define WMDM_FORMATCODE_WAVE 0x3008u
#define WMDM_FORMATCODE_MP3 0x3009u
#define WMDM_FORMATCODE_IMAGE_EXIF 0x3801u
#define WMDM_FORMATCODE_WMA 0xB901u
#define WMDM_FORMATCODE_ABSTRACTIMAGEALBUM 0xBA02u
#define WMDM_FORMATCODE_ABSTRACTAUDIOALBUM 0xBA03u
#define WMDM_FORMATCODE_ABSTRACTAUDIOVIDEOPLAYLIST 0xBA05u

// The platform's "empty" answer (a list without entries, such as no references).
#define WMDM_E_EMPTY static_cast<HRESULT>(0x800710D2u)

enum WMDM_FIND_SCOPE { WMDM_FIND_SCOPE_GLOBAL = 0, WMDM_FIND_SCOPE_IMMEDIATE_CHILDREN = 1 };
using WMDM_FORMATCODE = DWORD;

// Storage attributes (IWMDMStorage::GetAttributes).
#define WMDM_STORAGE_ATTR_FILESYSTEM 0x00000001u
#define WMDM_FILE_ATTR_FOLDER 0x00000008u
#define WMDM_FILE_ATTR_FILE 0x00000020u
#define WMDM_FILE_ATTR_CANREAD 0x00004000u
#define WMDM_FILE_ATTR_CANDELETE 0x00001000u

// Modes of the storage control calls (Insert2).
#define WMDM_MODE_BLOCK 0x00000001u
#define WMDM_MODE_THREAD 0x00000002u
#define WMDM_CONTENT_FILE 0x00000004u
#define WMDM_CONTENT_FOLDER 0x00000008u
#define WMDM_MODE_RECURSIVE 0x00001000u
#define WMDM_STORAGECONTROL_INSERTBEFORE 0x00000200u
#define WMDM_STORAGECONTROL_INSERTAFTER 0x00000400u
#define WMDM_STORAGECONTROL_INSERTINTO 0x00000800u
#define WMDM_FILE_CREATE_OVERWRITE 0x00100000u

// A device serial number (GetSerialNumber).
struct WMDMID {
    UINT cbSize;
    DWORD dwVendorID;
    BYTE pID[128];
    UINT SerialNumberLength;
};

struct IWMDMDevice;
struct IWMDMEnumDevice;

struct IWMDeviceManager : IUnknown {
    virtual HRESULT GetRevision(DWORD* pdwRevision) = 0;
    virtual HRESULT GetDeviceCount(DWORD* pdwCount) = 0;
    virtual HRESULT EnumDevices(IWMDMEnumDevice** ppEnumDevice) = 0;

  protected:
    ~IWMDeviceManager() = default;
};
TALMO_DECLARE_IID(IWMDeviceManager, "{1DCB3A00-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDeviceManager2 : IWMDeviceManager {
    virtual HRESULT GetDeviceFromCanonicalName(LPCWSTR pwszCanonicalName,
                                               IWMDMDevice** ppDevice) = 0;
    virtual HRESULT EnumDevices2(IWMDMEnumDevice** ppEnumDevice) = 0;
    virtual HRESULT Reinitialize() = 0;

  protected:
    ~IWMDeviceManager2() = default;
};
TALMO_DECLARE_IID(IWMDeviceManager2, "{923E5249-8731-4C5B-9B1C-B8B60B6E46AF}")

struct IWMDMEnumDevice : IUnknown {
    // S_OK when celt devices came, S_FALSE when fewer did (the end of the list).
    virtual HRESULT Next(ULONG celt, IWMDMDevice** ppDevice, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt, ULONG* pceltFetched) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IWMDMEnumDevice** ppEnumDevice) = 0;

  protected:
    ~IWMDMEnumDevice() = default;
};
TALMO_DECLARE_IID(IWMDMEnumDevice, "{1DCB3A01-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMDevice : IUnknown {
    // Texts are copied with their terminator into nMaxChars characters; a longer text answers
    // WMDM_E_BUFFERTOOSMALL. A device that has gone answers WMDM_E_INTERFACEDEAD.
    virtual HRESULT GetName(LPWSTR pwszName, UINT nMaxChars) = 0;
    virtual HRESULT GetManufacturer(LPWSTR pwszName, UINT nMaxChars) = 0;
    virtual HRESULT GetVersion(DWORD* pdwVersion) = 0;
    virtual HRESULT GetType(DWORD* pdwType) = 0;
    virtual HRESULT GetSerialNumber(WMDMID* pSerialNumber, BYTE abMac[8]) = 0;
    virtual HRESULT GetPowerSource(DWORD* pdwPowerSource, DWORD* pdwPercentRemaining) = 0;
    virtual HRESULT GetStatus(DWORD* pdwStatus) = 0;
    virtual HRESULT GetDeviceIcon(ULONG* hIcon) = 0;
    virtual HRESULT EnumStorage(IWMDMEnumStorage** ppEnumStorage) = 0;
    // Both arrays come from the task allocator (and each MIME text); the caller frees them.
    virtual HRESULT GetFormatSupport(WAVEFORMATEX** ppFormatEx, UINT* pnFormatCount,
                                     LPWSTR** pppwszMimeType, UINT* pnMimeTypeCount) = 0;
    virtual HRESULT SendOpaqueCommand(OPAQUECOMMAND* pCommand) = 0;

  protected:
    ~IWMDMDevice() = default;
};
TALMO_DECLARE_IID(IWMDMDevice, "{1DCB3A02-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMDevice2 : IWMDMDevice {
    virtual HRESULT GetStorage(LPCWSTR pszStorageName, IWMDMStorage** ppStorage) = 0;
    virtual HRESULT GetFormatSupport2(DWORD dwFlags, WAVEFORMATEX** ppAudioFormatEx,
                                      UINT* pnAudioFormatCount, _VIDEOINFOHEADER** ppVideoFormatEx,
                                      UINT* pnVideoFormatCount, _WMFILECAPABILITIES** ppFileType,
                                      UINT* pnFileTypeCount) = 0;
    virtual HRESULT GetSpecifyPropertyPages(ISpecifyPropertyPages** ppSpecifyPropPages,
                                            IUnknown*** pppUnknowns, ULONG* pcUnks) = 0;
    virtual HRESULT GetCanonicalName(LPWSTR pwszPnPName, UINT nMaxChars) = 0;

  protected:
    ~IWMDMDevice2() = default;
};
TALMO_DECLARE_IID(IWMDMDevice2, "{E34F3D37-9D67-4FC1-9252-62D28B2F8B55}")

struct IWMDMDevice3 : IWMDMDevice2 {
    virtual HRESULT GetProperty(LPCWSTR pwszPropName, PROPVARIANT* pValue) = 0;
    virtual HRESULT SetProperty(LPCWSTR pwszPropName, const PROPVARIANT* pValue) = 0;
    virtual HRESULT GetFormatCapability(WMDM_FORMATCODE format,
                                        _WMDM_FORMAT_CAPABILITY* pFormatSupport) = 0;
    virtual HRESULT DeviceIoControl(DWORD dwIoControlCode, BYTE* lpInBuffer, DWORD nInBufferSize,
                                    BYTE* lpOutBuffer, LPDWORD pnOutBufferSize) = 0;
    virtual HRESULT FindStorage(WMDM_FIND_SCOPE findScope, LPCWSTR pwszUniqueID,
                                IWMDMStorage** ppStorage) = 0;

  protected:
    ~IWMDMDevice3() = default;
};
TALMO_DECLARE_IID(IWMDMDevice3, "{6C03E4FE-05DB-4DDA-9E3C-06233A6D5D65}")

struct IWMDMOperation;
struct IWMDMStorageGlobals;
struct IWMDMProgress3;
struct _WMDMRIGHTS;
struct IWMDMMetaData;

// Progress of a long storage call, implemented by the caller.
struct IWMDMProgress : IUnknown {
    virtual HRESULT Begin(DWORD dwEstimatedTicks) = 0;
    // WMDM_E_USER_CANCELLED asks the call to stop.
    virtual HRESULT Progress(DWORD dwTranspiredTicks) = 0;
    virtual HRESULT End() = 0;

  protected:
    ~IWMDMProgress() = default;
};
TALMO_DECLARE_IID(IWMDMProgress, "{1DCB3A0C-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMProgress2 : IWMDMProgress {
    virtual HRESULT End2(HRESULT hrCompletionCode) = 0;

  protected:
    ~IWMDMProgress2() = default;
};
TALMO_DECLARE_IID(IWMDMProgress2, "{3A43F550-B383-4E92-B04A-E6BBC660FEFC}")

struct IWMDMStorage : IUnknown {
    virtual HRESULT SetAttributes(DWORD dwAttributes, WAVEFORMATEX* pFormat) = 0;
    virtual HRESULT GetStorageGlobals(IWMDMStorageGlobals** ppStorageGlobals) = 0;
    virtual HRESULT GetAttributes(DWORD* pdwAttributes, WAVEFORMATEX* pFormat) = 0;
    virtual HRESULT GetName(LPWSTR pwszName, UINT nMaxChars) = 0;
    virtual HRESULT GetDate(_WMDMDATETIME* pDateTimeUTC) = 0;
    virtual HRESULT GetSize(DWORD* pdwSizeLow, DWORD* pdwSizeHigh) = 0;
    virtual HRESULT GetRights(_WMDMRIGHTS** ppRights, UINT* pnRightsCount, BYTE abMac[8]) = 0;
    virtual HRESULT EnumStorage(IWMDMEnumStorage** pEnumStorage) = 0;
    virtual HRESULT SendOpaqueCommand(OPAQUECOMMAND* pCommand) = 0;

  protected:
    ~IWMDMStorage() = default;
};
TALMO_DECLARE_IID(IWMDMStorage, "{1DCB3A06-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMStorage2 : IWMDMStorage {
    // The child storage of that name (a folder's file or subfolder).
    virtual HRESULT GetStorage(LPCWSTR pszStorageName, IWMDMStorage** ppStorage) = 0;
    virtual HRESULT SetAttributes2(DWORD dwAttributes, DWORD dwAttributesEx, WAVEFORMATEX* pFormat,
                                   _VIDEOINFOHEADER* pVideoFormat) = 0;
    virtual HRESULT GetAttributes2(DWORD* pdwAttributes, DWORD* pdwAttributesEx,
                                   WAVEFORMATEX* pAudioFormat, _VIDEOINFOHEADER* pVideoFormat) = 0;

  protected:
    ~IWMDMStorage2() = default;
};
TALMO_DECLARE_IID(IWMDMStorage2, "{1ED5A144-5CD5-4683-9EFF-72CBDB2D9533}")

struct IWMDMStorage3 : IWMDMStorage2 {
    virtual HRESULT GetMetadata(IWMDMMetaData** ppMetadata) = 0;
    // Adds the items to the object's metadata (an item of the same name is replaced).
    virtual HRESULT SetMetadata(IWMDMMetaData* pMetadata) = 0;
    virtual HRESULT CreateEmptyMetadataObject(IWMDMMetaData** ppMetadata) = 0;
    virtual HRESULT SetEnumPreference(void* pMode, DWORD nViews, void* pViews) = 0;

  protected:
    ~IWMDMStorage3() = default;
};
TALMO_DECLARE_IID(IWMDMStorage3, "{97717EEA-926A-464E-96A4-247B0216026E}")

struct IWMDMStorage4 : IWMDMStorage3 {
    virtual HRESULT SetReferences(DWORD dwRefs, IWMDMStorage** ppIWMDMStorage) = 0;
    // The array and each storage (one reference) are the caller's; WMDM_E_EMPTY without any.
    virtual HRESULT GetReferences(DWORD* pdwRefs, IWMDMStorage*** pppIWMDMStorage) = 0;
    virtual HRESULT GetRightsWithProgress(IWMDMProgress3* pIProgressCallback,
                                          _WMDMRIGHTS** ppRights, UINT* pnRightsCount) = 0;
    virtual HRESULT GetSpecifiedMetadata(DWORD cProperties, LPCWSTR* ppwszPropNames,
                                         IWMDMMetaData** ppMetadata) = 0;
    virtual HRESULT FindStorage(WMDM_FIND_SCOPE findScope, LPCWSTR pwszUniqueID,
                                IWMDMStorage** ppStorage) = 0;
    // S_FALSE and null for the first storage of the device.
    virtual HRESULT GetParent(IWMDMStorage** ppStorage) = 0;

  protected:
    ~IWMDMStorage4() = default;
};
TALMO_DECLARE_IID(IWMDMStorage4, "{C225BAC5-A03A-40B8-9A23-91CF478C64A6}")

struct IWMDMStorageGlobals : IUnknown {
    virtual HRESULT GetCapabilities(DWORD* pdwCapabilities) = 0;
    virtual HRESULT GetSerialNumber(WMDMID* pSerialNum, BYTE abMac[8]) = 0;
    virtual HRESULT GetTotalSize(DWORD* pdwTotalSizeLow, DWORD* pdwTotalSizeHigh) = 0;
    virtual HRESULT GetTotalFree(DWORD* pdwFreeLow, DWORD* pdwFreeHigh) = 0;
    virtual HRESULT GetTotalBad(DWORD* pdwBadLow, DWORD* pdwBadHigh) = 0;
    virtual HRESULT GetStatus(DWORD* pdwStatus) = 0;
    virtual HRESULT Initialize(UINT fuMode, IWMDMProgress* pProgress) = 0;

  protected:
    ~IWMDMStorageGlobals() = default;
};
TALMO_DECLARE_IID(IWMDMStorageGlobals, "{1DCB3A07-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMMetaData : IUnknown {
    virtual HRESULT AddItem(WMDM_TAG_DATATYPE Type, LPCWSTR pwszTagName, BYTE* pValue,
                            UINT iLength) = 0;
    // The value is a task-allocator block of the caller's; E_INVALIDARG for a missing name.
    virtual HRESULT QueryByName(LPCWSTR pwszTagName, WMDM_TAG_DATATYPE* pType, BYTE** pValue,
                                UINT* pcbLength) = 0;
    virtual HRESULT QueryByIndex(UINT iIndex, WCHAR** ppwszName, WMDM_TAG_DATATYPE* pType,
                                 BYTE** ppValue, UINT* pcbLength) = 0;
    virtual HRESULT GetItemCount(UINT* iCount) = 0;

  protected:
    ~IWMDMMetaData() = default;
};
TALMO_DECLARE_IID(IWMDMMetaData, "{EC3B0663-0951-460A-9A80-0DCEED3C043C}")

struct IWMDMEnumStorage : IUnknown {
    virtual HRESULT Next(ULONG celt, IWMDMStorage** ppStorage, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt, ULONG* pceltFetched) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IWMDMEnumStorage** ppEnumStorage) = 0;

  protected:
    ~IWMDMEnumStorage() = default;
};
TALMO_DECLARE_IID(IWMDMEnumStorage, "{1DCB3A05-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMStorageControl : IUnknown {
    virtual HRESULT Insert(UINT fuMode, LPWSTR pwszFile, IWMDMOperation* pOperation,
                           IWMDMProgress* pProgress, IWMDMStorage** ppNewObject) = 0;
    virtual HRESULT Delete(UINT fuMode, IWMDMProgress* pProgress) = 0;
    virtual HRESULT Rename(UINT fuMode, LPWSTR pwszNewName, IWMDMProgress* pProgress) = 0;
    virtual HRESULT Read(UINT fuMode, LPWSTR pwszFile, IWMDMProgress* pProgress,
                         IWMDMOperation* pOperation) = 0;
    virtual HRESULT Move(UINT fuMode, IWMDMStorage* pTargetObject, IWMDMProgress* pProgress) = 0;

  protected:
    ~IWMDMStorageControl() = default;
};
TALMO_DECLARE_IID(IWMDMStorageControl, "{1DCB3A08-33ED-11D3-8470-00C04F79DBC0}")

struct IWMDMStorageControl2 : IWMDMStorageControl {
    // Into a folder (WMDM_STORAGECONTROL_INSERTINTO): a copy of the file pwszFileSource named
    // pwszFileDest (WMDM_CONTENT_FILE), or a new subfolder pwszFileDest (WMDM_CONTENT_FOLDER).
    virtual HRESULT Insert2(UINT fuMode, LPWSTR pwszFileSource, LPWSTR pwszFileDest,
                            IWMDMOperation* pOperation, IWMDMProgress* pProgress,
                            IUnknown* pUnknown, IWMDMStorage** ppNewObject) = 0;

  protected:
    ~IWMDMStorageControl2() = default;
};
TALMO_DECLARE_IID(IWMDMStorageControl2, "{972C2E88-BD6C-4125-8E09-84F837E637B6}")

struct IWMDMStorageControl3 : IWMDMStorageControl2 {
    virtual HRESULT Insert3(UINT fuMode, UINT fuType, LPWSTR pwszFileSource, LPWSTR pwszFileDest,
                            IWMDMOperation* pOperation, IWMDMProgress* pProgress,
                            IWMDMMetaData* pMetaData, IUnknown* pUnknown,
                            IWMDMStorage** ppNewObject) = 0;

  protected:
    ~IWMDMStorageControl3() = default;
};
TALMO_DECLARE_IID(IWMDMStorageControl3, "{B3266365-D4F3-4696-8D53-BD27EC60993A}")

struct IWMDMNotification : IUnknown {
    virtual HRESULT WMDMMessage(DWORD dwMessageType, LPCWSTR pwszCanonicalName) = 0;

  protected:
    ~IWMDMNotification() = default;
};
TALMO_DECLARE_IID(IWMDMNotification, "{3F5E95C0-0F43-4ED4-93D2-C89A45D59B81}")

namespace talmo::mediadev {

// The process's media device manager (one reference added). E_OUTOFMEMORY when it cannot be made.
TALMO_API HRESULT getDeviceManager(IWMDeviceManager2** manager);

// A simulated MTP player.
struct SimulatedDevice {
    std::string folder;     // its storage (a Linux folder)
    std::uint16_t vid = 0;  // USB vendor and product identifiers
    std::uint16_t pid = 0;
    std::u16string serial;  // cut and cleaned as the header says
    std::u16string name;    // friendly name; empty: "MTP Player"
};

// Adds a device and announces its arrival to the notification sinks (on the layer's thread).
// Answers its canonical name; a device whose name is already present is not added twice.
TALMO_API std::u16string addSimulatedDevice(const SimulatedDevice& device);
// Removes a device and announces its removal. False when no such device is present.
TALMO_API bool removeSimulatedDevice(std::u16string_view canonicalName);
// Waits until every notification queued so far has been delivered (tests).
TALMO_API void drainNotifications();
// Makes the next storage-level call named `call` (a method name such as u"Insert2" or
// u"GetStorage"; empty: any call) on the MTP player of that canonical name answer `result`
// without doing anything. Scripts queue up, first in first out.
TALMO_API void scriptMtpFailure(std::u16string_view canonicalName, std::u16string_view call,
                                HRESULT result);

}  // namespace talmo::mediadev
