// The contract between the device trackers, the two device managers (mass-storage and MTP) and
// the content manager: the dual interface IPortableDeviceMgr6, its event dispinterface, the
// records exchanged through it and the managers' own result codes.
//
// Lists cross the contract as a VARIANT of type VT_BYREF|VT_I1 whose pointer is a block of the
// task allocator (or null). A block of pointers (records, texts) counts GetSize / sizeof(void*)
// entries; the out list of updateDeviceDB holds 32-bit record indexes and counts GetSize / 4:
// listEntryCount<T> below serves both.
#pragma once

#include <cstdint>
#include <string_view>

#include "win/com.h"
#include "win/comserver.h"

// The record getDeviceParameters fills (the caller supplies it). Natural layout.
struct _DeviceParameters {
    BSTR friendlyName;
    UINT* pformatsSupported;
    UINT syncRelationshipID;
    BSTR deviceModelName;
    BSTR deviceFirmwareVersion;
    BSTR deviceVendorExtension;
    GUID deviceProtocol;
    GUID deviceServiceProviderVendor;
    UINT totalDiskSpace;      // KB
    UINT totalDiskFreeSpace;  // KB available to the caller
    UINT MaxDBRecordCount;
    UINT usedDBRecordCount;  // deleted rows included
    UINT deletedDBRecordCount;
};

// What operationProgressStatus points at (its address travels as a 64-bit integer). It lives
// for the event call only; receivers read it and free nothing. Natural layout for both managers;
// the MTP manager writes -1 as the record index.
struct OperationStatusRecord {
    UINT kind;     // kOperationBegin, kOperationEnd or kOperationProgress
    UINT current;  // begin: 0; progress: amount done; end: the total
    UINT total;
    BSTR source;       // source path or the operation's caption
    BSTR destination;  // destination path or a number in decimal text
    UINT status;       // end: 0 or a 0xCFF900nn code
    INT recordIndex;   // the device-database row written by a transfer, else -1
};

inline constexpr UINT kOperationBegin = 1;
inline constexpr UINT kOperationEnd = 2;
inline constexpr UINT kOperationProgress = 3;

// wParam of operationProgressStatus.
inline constexpr LONG kOperationTransferToDevice = 0;
inline constexpr LONG kOperationCopyFromDevice = 1;
inline constexpr LONG kOperationDeleteBatch = 4;

// The managers' own results (severity error, customer bit, facility 0xFF9).
inline constexpr HRESULT PDM_E_SOURCE_MISSING = static_cast<HRESULT>(0xCFF9000Au);
inline constexpr HRESULT PDM_E_SHORT_WRITE = static_cast<HRESULT>(0xCFF9000Du);
inline constexpr HRESULT PDM_E_CANCELLED = static_cast<HRESULT>(0xCFF9000Eu);
inline constexpr HRESULT PDM_E_NORIGHTS = static_cast<HRESULT>(0xCFF90018u);
inline constexpr HRESULT PDM_E_NOTSUPPORTED = static_cast<HRESULT>(0xCFF90019u);
inline constexpr HRESULT PDM_E_SDMI_NOMORECOPIES = static_cast<HRESULT>(0xCFF9001Au);
inline constexpr HRESULT PDM_E_SDMI_TRIGGER = static_cast<HRESULT>(0xCFF9001Bu);
inline constexpr HRESULT PDM_E_INCORRECT_RIGHTS = static_cast<HRESULT>(0xCFF9001Cu);
inline constexpr HRESULT PDM_E_LICENSE_EXPIRED = static_cast<HRESULT>(0xCFF9001Du);
inline constexpr HRESULT PDM_E_LICENSE_NOTEXIST = static_cast<HRESULT>(0xCFF9001Eu);
inline constexpr HRESULT PDM_E_NO_DB_ROW = static_cast<HRESULT>(0xCFF90022u);
inline constexpr HRESULT PDM_E_NOTCERTIFIED = static_cast<HRESULT>(0xCFF90023u);
inline constexpr HRESULT PDM_E_INVALIDTYPE = static_cast<HRESULT>(0xCFF90024u);
inline constexpr HRESULT PDM_E_INTERFACEDEAD = static_cast<HRESULT>(0xCFF90025u);
inline constexpr HRESULT PDM_E_SERVICE_PIPE = static_cast<HRESULT>(0xCFF90026u);
inline constexpr HRESULT PDM_E_INCORRECT_APPSEC = static_cast<HRESULT>(0xCFF90027u);
inline constexpr HRESULT PDM_E_DESTINATION = static_cast<HRESULT>(0xCFF90028u);
// The player has no room for what was asked (the system's own disk-full error, 0x80070070):
// a copy that ran out of space, or a queue refused before it began.
inline constexpr HRESULT PDM_E_PLAYER_FULL = static_cast<HRESULT>(0x80070070u);
// The player's database took no more rows (its record limit): the copies whose rows it refused
// are on the player but not in its song list. Their entries in updateDeviceDB's answer hold
// kRowRefused.
inline constexpr HRESULT PDM_E_DATABASE_FULL = static_cast<HRESULT>(0xCFF90030u);
inline constexpr std::int32_t kRowRefused = -2;
// A removal whose records were dropped while not every file of its songs went (an unlink
// refused), or while their going could not be made sure on the disk (the disk's flush failed):
// a song whose file is still on the player stays there, and its record is given back at the
// next read of the player; a song whose file is gone is gone.
inline constexpr HRESULT PDM_E_REMOVED_IN_PART = static_cast<HRESULT>(0xCFF90031u);
// getDeviceParameters succeeded with the database's counts from before a listing that is still
// rebuilding it: they say nothing of what the player will hold once it ends.
inline constexpr HRESULT PDM_S_COUNTS_BEFORE_LISTING = static_cast<HRESULT>(0x0FF90001u);
// The player's volume holds a second name on one of its database files' clusters (an unplug
// inside a save) and must be checked and repaired: its database is only read. Sends, removals
// and listings fail with PDM_E_VOLUME_NEEDS_CHECK; getDeviceContentListFromDB answers the rows
// the database holds with PDM_S_VOLUME_NEEDS_CHECK.
inline constexpr HRESULT PDM_E_VOLUME_NEEDS_CHECK = static_cast<HRESULT>(0x80070571u);
inline constexpr HRESULT PDM_S_VOLUME_NEEDS_CHECK = static_cast<HRESULT>(0x0FF90002u);
// addContentToDevice found a listing of the player running and started no copy (the platform's
// own busy code): the copy is handed over again once the listing has ended.
inline constexpr HRESULT PDM_E_BUSY = static_cast<HRESULT>(0x80045000u);

// The status of an end record for a platform insert's failure; 0 for a code the table does not
// list.
constexpr HRESULT platformInsertStatus(HRESULT hr) {
    switch (static_cast<std::uint32_t>(hr)) {
        case 0x80004005u:
        case 0x80045003u:
            return PDM_E_SHORT_WRITE;
        case 0x80045006u:
            return PDM_E_NORIGHTS;
        case 0x80045004u:
            return PDM_E_NOTSUPPORTED;
        case 0x8004500Du:
            return PDM_E_SDMI_NOMORECOPIES;
        case 0x8004500Cu:
            return PDM_E_SDMI_TRIGGER;
        case 0x80045011u:
            return PDM_E_INCORRECT_RIGHTS;
        case 0x80045012u:
            return PDM_E_LICENSE_EXPIRED;
        case 0x8004500Fu:
            return PDM_E_LICENSE_NOTEXIST;
        case 0x80045005u:
            return PDM_E_NOTCERTIFIED;
        case 0x80045002u:
            return PDM_E_INVALIDTYPE;
        case 0x80045001u:
            return PDM_E_INTERFACEDEAD;
        case 0x80045013u:
            return PDM_E_SERVICE_PIPE;
        case 0x80045010u:
            return PDM_E_INCORRECT_APPSEC;
        default:
            return 0;
    }
}

// The device manager. Slots 7 to 52 follow IDispatch in this order.
struct IPortableDeviceMgr6 : IDispatch {
    virtual HRESULT setActiveDevice(BSTR activeDevice) = 0;                        // 0x1
    virtual HRESULT getDeviceContentList(BSTR startingPath, BSTR supportedFormat,  // 0x2
                                         VARIANT* musicItems) = 0;
    virtual HRESULT getDeviceContentListFromDB(VARIANT* musicItems) = 0;               // 0x3
    virtual HRESULT getFirstContentOnDevice(BSTR startingPath, BSTR supportedFormats,  // 0x4
                                            VARIANT* musicItem) = 0;
    virtual HRESULT getNextContentOnDevice(VARIANT* musicItem) = 0;              // 0x5
    virtual HRESULT getFirstContentOnDeviceFromDB(VARIANT* musicItem) = 0;       // 0x6
    virtual HRESULT getNextContentOnDeviceFromDB(VARIANT* musicItem) = 0;        // 0x7
    virtual HRESULT stopDeviceContentEnumeration() = 0;                          // 0x8
    virtual HRESULT getMetadataForContent(BSTR fileId, VARIANT* musicItem) = 0;  // 0x9
    virtual HRESULT addContentToDevice(VARIANT* musicItem, BSTR sourceFile, BSTR destFile,
                                       LONG updateDeviceDB) = 0;                              // 0xa
    virtual HRESULT deleteContentFromDevice(BSTR file, LONG updateDB) = 0;                    // 0xb
    virtual HRESULT sendCustomMTPCommand(VARIANT* commandData) = 0;                           // 0xc
    virtual HRESULT updateFirmwareImage(BSTR imageFile, LONG validityCheck, LONG async) = 0;  // 0xd
    virtual HRESULT recoverMBX() = 0;                                                         // 0xe
    virtual HRESULT syncDeviceWithPC(VARIANT* arrayMusicItems) = 0;                           // 0xf
    virtual HRESULT syncPCWithDevice() = 0;                                             // 0x10
    virtual HRESULT createPlaylist(BSTR playlistName, VARIANT* mediaList) = 0;          // 0x11
    virtual HRESULT getDevicePlaylists(VARIANT* playlists) = 0;                         // 0x12
    virtual HRESULT readDevicePlaylist(BSTR playlistName, VARIANT* playlistItems) = 0;  // 0x13
    virtual HRESULT deletePlaylist(BSTR playlistName) = 0;                              // 0x14
    virtual HRESULT getDeviceParameters(_DeviceParameters* deviceParams) = 0;           // 0x15
    virtual HRESULT createDeviceDB() = 0;                                               // 0x16
    virtual HRESULT updateDeviceDB(VARIANT* musicItems, LONG createFreshIfMissing,
                                   VARIANT* songIDList) = 0;                    // 0x17
    virtual HRESULT refreshDeviceDB(LONG refreshOpCode) = 0;                    // 0x18
    virtual HRESULT isDeviceConnected(LONG* deviceStatus) = 0;                  // 0x19
    virtual HRESULT getDeviceName(BSTR* deviceName) = 0;                        // 0x1a
    virtual HRESULT getConnectedDeviceCount(LONG* deviceCount) = 0;             // 0x1b
    virtual HRESULT reserved1() = 0;                                            // 0x1c
    virtual HRESULT reserved2() = 0;                                            // 0x1d
    virtual HRESULT reserved3() = 0;                                            // 0x1e
    virtual HRESULT queryDeviceStatus(LONG* plStatus) = 0;                      // 0x1f
    virtual HRESULT reserved4() = 0;                                            // 0x20
    virtual HRESULT reserved5() = 0;                                            // 0x21
    virtual HRESULT cancelCurrentOperation() = 0;                               // 0x22
    virtual HRESULT copyContentFromDevice(BSTR sourceFile, BSTR destFile) = 0;  // 0x23
    virtual HRESULT deleteContentsFromDevice(VARIANT* FilePathsToDelete,
                                             LONG updateDBForEach) = 0;              // 0x24
    virtual HRESULT addPlaylistItems(BSTR playlistName, VARIANT* mediaList) = 0;     // 0x25
    virtual HRESULT removePlaylistItems(BSTR playlistName, VARIANT* mediaList) = 0;  // 0x26
    virtual HRESULT setWMDMDeviceManager(IUnknown* pWMDMDevMgr) = 0;                 // 0x27
    virtual HRESULT setMetadataForContent(BSTR filePath, VARIANT* mediaItem) = 0;    // 0x28
    virtual HRESULT cleanUp(LONG lcleanup) = 0;                                      // 0x29
    virtual HRESULT setDeviceNodeID(BSTR deviceNodeID) = 0;                          // 0x2a
    virtual HRESULT getFormatSupport(VARIANT* ppFormatExArray, LONG* formatCount,
                                     VARIANT* pwszMimeTypeArray, LONG* mimeCount) = 0;     // 0x2b
    virtual HRESULT renameDevicePlaylist(BSTR oldPlaylistName, BSTR newPlaylistName) = 0;  // 0x2c
    virtual HRESULT getPortableVoicePlaylistRoot(BSTR* voicePlaylistRoot) = 0;             // 0x2d
    virtual HRESULT getPortablePlaylistRoot(BSTR* playlistFolder) = 0;                     // 0x2e

  protected:
    ~IPortableDeviceMgr6() = default;
};
TALMO_DECLARE_IID(IPortableDeviceMgr6, "{50832036-53C0-49CE-B876-7BABFFCDE351}")

namespace talmo::devices::detail {
// getDeviceParameters by dispatch: the caller's record comes by address as VT_BYREF|VT_I1.
inline HRESULT invokeGetDeviceParameters(IDispatch* self, talmo::com::InvokeContext& c) {
    if (c.count != 1) return DISP_E_BADPARAMCOUNT;
    const VARIANT* arg = c.args[0];
    if (arg->vt != (VT_BYREF | VT_I1) || !arg->byref) {
        if (c.argErr) *c.argErr = c.index[0];
        return DISP_E_TYPEMISMATCH;
    }
    c.called = true;
    return static_cast<IPortableDeviceMgr6*>(self)->getDeviceParameters(
        static_cast<_DeviceParameters*>(arg->byref));
}
}  // namespace talmo::devices::detail

TALMO_DISPATCH_TABLE(
    IPortableDeviceMgr6,
    talmo::com::method<&IPortableDeviceMgr6::setActiveDevice>(0x1, u"setActiveDevice"),
    talmo::com::method<&IPortableDeviceMgr6::getDeviceContentList>(0x2, u"getDeviceContentList"),
    talmo::com::method<&IPortableDeviceMgr6::getDeviceContentListFromDB>(
        0x3, u"getDeviceContentListFromDB"),
    talmo::com::method<&IPortableDeviceMgr6::getFirstContentOnDevice>(0x4,
                                                                      u"getFirstContentOnDevice"),
    talmo::com::method<&IPortableDeviceMgr6::getNextContentOnDevice>(0x5,
                                                                     u"getNextContentOnDevice"),
    talmo::com::method<&IPortableDeviceMgr6::getFirstContentOnDeviceFromDB>(
        0x6, u"getFirstContentOnDeviceFromDB"),
    talmo::com::method<&IPortableDeviceMgr6::getNextContentOnDeviceFromDB>(
        0x7, u"getNextContentOnDeviceFromDB"),
    talmo::com::method<&IPortableDeviceMgr6::stopDeviceContentEnumeration>(
        0x8, u"stopDeviceContentEnumeration"),
    talmo::com::method<&IPortableDeviceMgr6::getMetadataForContent>(0x9, u"getMetadataForContent"),
    talmo::com::method<&IPortableDeviceMgr6::addContentToDevice>(0xa, u"addContentToDevice"),
    talmo::com::method<&IPortableDeviceMgr6::deleteContentFromDevice>(0xb,
                                                                      u"deleteContentFromDevice"),
    talmo::com::method<&IPortableDeviceMgr6::sendCustomMTPCommand>(0xc, u"sendCustomMTPCommand"),
    talmo::com::method<&IPortableDeviceMgr6::updateFirmwareImage>(0xd, u"updateFirmwareImage"),
    talmo::com::method<&IPortableDeviceMgr6::recoverMBX>(0xe, u"recoverMBX"),
    talmo::com::method<&IPortableDeviceMgr6::syncDeviceWithPC>(0xf, u"syncDeviceWithPC"),
    talmo::com::method<&IPortableDeviceMgr6::syncPCWithDevice>(0x10, u"syncPCWithDevice"),
    talmo::com::method<&IPortableDeviceMgr6::createPlaylist>(0x11, u"createPlaylist"),
    talmo::com::method<&IPortableDeviceMgr6::getDevicePlaylists>(0x12, u"getDevicePlaylists"),
    talmo::com::method<&IPortableDeviceMgr6::readDevicePlaylist>(0x13, u"readDevicePlaylist"),
    talmo::com::method<&IPortableDeviceMgr6::deletePlaylist>(0x14, u"deletePlaylist"),
    talmo::com::customEntry(0x15, DISPATCH_METHOD, u"getDeviceParameters",
                            &talmo::devices::detail::invokeGetDeviceParameters),
    talmo::com::method<&IPortableDeviceMgr6::createDeviceDB>(0x16, u"createDeviceDB"),
    talmo::com::method<&IPortableDeviceMgr6::updateDeviceDB>(0x17, u"updateDeviceDB"),
    talmo::com::method<&IPortableDeviceMgr6::refreshDeviceDB>(0x18, u"refreshDeviceDB"),
    talmo::com::method<&IPortableDeviceMgr6::isDeviceConnected>(0x19, u"isDeviceConnected"),
    talmo::com::method<&IPortableDeviceMgr6::getDeviceName>(0x1a, u"getDeviceName"),
    talmo::com::method<&IPortableDeviceMgr6::getConnectedDeviceCount>(0x1b,
                                                                      u"getConnectedDeviceCount"),
    talmo::com::method<&IPortableDeviceMgr6::reserved1>(0x1c, u"reserved1"),
    talmo::com::method<&IPortableDeviceMgr6::reserved2>(0x1d, u"reserved2"),
    talmo::com::method<&IPortableDeviceMgr6::reserved3>(0x1e, u"reserved3"),
    talmo::com::method<&IPortableDeviceMgr6::queryDeviceStatus>(0x1f, u"queryDeviceStatus"),
    talmo::com::method<&IPortableDeviceMgr6::reserved4>(0x20, u"reserved4"),
    talmo::com::method<&IPortableDeviceMgr6::reserved5>(0x21, u"reserved5"),
    talmo::com::method<&IPortableDeviceMgr6::cancelCurrentOperation>(0x22,
                                                                     u"cancelCurrentOperation"),
    talmo::com::method<&IPortableDeviceMgr6::copyContentFromDevice>(0x23, u"copyContentFromDevice"),
    talmo::com::method<&IPortableDeviceMgr6::deleteContentsFromDevice>(0x24,
                                                                       u"deleteContentsFromDevice"),
    talmo::com::method<&IPortableDeviceMgr6::addPlaylistItems>(0x25, u"addPlaylistItems"),
    talmo::com::method<&IPortableDeviceMgr6::removePlaylistItems>(0x26, u"removePlaylistItems"),
    talmo::com::method<&IPortableDeviceMgr6::setWMDMDeviceManager>(0x27, u"setWMDMDeviceManager"),
    talmo::com::method<&IPortableDeviceMgr6::setMetadataForContent>(0x28, u"setMetadataForContent"),
    talmo::com::method<&IPortableDeviceMgr6::cleanUp>(0x29, u"cleanUp"),
    talmo::com::method<&IPortableDeviceMgr6::setDeviceNodeID>(0x2a, u"setDeviceNodeID"),
    talmo::com::method<&IPortableDeviceMgr6::getFormatSupport>(0x2b, u"getFormatSupport"),
    talmo::com::method<&IPortableDeviceMgr6::renameDevicePlaylist>(0x2c, u"renameDevicePlaylist"),
    talmo::com::method<&IPortableDeviceMgr6::getPortableVoicePlaylistRoot>(
        0x2d, u"getPortableVoicePlaylistRoot"),
    talmo::com::method<&IPortableDeviceMgr6::getPortablePlaylistRoot>(0x2e,
                                                                      u"getPortablePlaylistRoot"))

// The events, fired by Invoke on each sink with these DISPIDs.
TALMO_DEFINE_GUID(DIID__IPortableDeviceMgr6Events, "{90488051-523A-43AE-BCA8-F0DF69832887}");
inline constexpr DISPID DISPID_deviceConnected = 1;
inline constexpr DISPID DISPID_deviceDisconnected = 2;
inline constexpr DISPID DISPID_transferFileDone = 3;
inline constexpr DISPID DISPID_operationProgressStatus = 4;  // (long wParam, VT_I8 lParam)
inline constexpr DISPID DISPID_mtpCommandStatus = 5;         // (long errorCode)
inline constexpr DISPID DISPID_portableCrawlStatus = 6;  // (long phase, BSTR text, long percent)
inline constexpr DISPID DISPID_portableCrawlDone = 7;
inline constexpr DISPID DISPID_portableDeleteStatus = 8;  // (BSTR filename, long percent)

namespace talmo::devices {

// The count of entries of a list block handed across the contract: GetSize / sizeof(Entry)
// (void* for records and texts, std::int32_t for record indexes). 0 for a null block.
template <class Entry>
ULONG listEntryCount(const void* block) {
    if (!block) return 0;
    com::ComPtr<IMalloc> malloc;
    if (FAILED(CoGetMalloc(1, malloc.put())) || !malloc) return 0;
    const SIZE_T size = malloc->GetSize(const_cast<void*>(block));
    if (size == static_cast<SIZE_T>(-1)) return 0;
    return static_cast<ULONG>(size / sizeof(Entry));
}

// The block of a list VARIANT (VT_BYREF|VT_I1), or null for anything else.
inline void* listBlock(const VARIANT* list) {
    if (!list || list->vt != (VT_BYREF | VT_I1)) return nullptr;
    return list->byref;
}

// Fires an event to every sink of `point` in subscription order (positional arguments in
// declaration order; the sinks' answers are ignored).
template <class... A>
void fireEvent(const com::ConnectionPoint& point, DISPID id, A&&... args) {
    point.fire(id, std::forward<A>(args)...);
}

// Allocates a status record and its two texts with the task allocator, fires
// operationProgressStatus (operation, the record's address as a 64-bit number) and frees it all
// once the sinks have returned.
inline void fireOperationStatus(const com::ConnectionPoint& point, LONG operation, UINT kind,
                                UINT current, UINT total, std::u16string_view source,
                                std::u16string_view destination, UINT status, INT recordIndex) {
    auto* record =
        static_cast<OperationStatusRecord*>(CoTaskMemAlloc(sizeof(OperationStatusRecord)));
    if (!record) return;
    record->kind = kind;
    record->current = current;
    record->total = total;
    record->source = SysAllocStringLen(source.data(), static_cast<UINT>(source.size()));
    record->destination =
        SysAllocStringLen(destination.data(), static_cast<UINT>(destination.size()));
    record->status = status;
    record->recordIndex = recordIndex;
    point.fire(DISPID_operationProgressStatus, operation,
               static_cast<LONGLONG>(reinterpret_cast<std::intptr_t>(record)));
    SysFreeString(record->source);
    SysFreeString(record->destination);
    CoTaskMemFree(record);
}

// The record behind the lParam argument of operationProgressStatus (VT_I8), or null.
inline const OperationStatusRecord* operationStatusOf(const VARIANT& lParam) {
    if (lParam.vt == VT_I8) return reinterpret_cast<const OperationStatusRecord*>(lParam.llVal);
    return nullptr;
}

}  // namespace talmo::devices
