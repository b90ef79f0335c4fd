// The content manager's interface IPCContentMgr6_CE001 (slots 7 to 115 after IDispatch, in this
// order), its dispatch table, its event dispinterface and the class identifiers of CatalogKeeper.
#pragma once

#include "win/com.h"
#include "win/comserver.h"

// Binds one set of C++ virtual functions to two ways of calling: directly by vtable slot, or
// late-bound through IDispatch by number or name. The dispatch table ties each member function to
// its DISPID and a UTF-16 name, so a function must agree in three places: its position here, its
// table entry and its signature. Each function returns an HRESULT, and those that also yield a
// value write it through their last parameter. Calls come in through this interface, while events
// go out to sinks under separate numbers that start again at 1. Declaration order is part of the
// binary contract, so inserting or moving a function shifts those after it.
struct IPCContentMgr6_CE001 : IDispatch {
    // The first function after the IDispatch ones, so DISPID 0x1 sits in slot 7. Slot and DISPID
    // are not a fixed distance apart: a property with both accessors uses two slots for one
    // DISPID, and a skipped DISPID uses no slot. By the last function the gap is 9, as 0x6a (106)
    // is in slot 115.
    virtual HRESULT crawlLocalDrive(BSTR crawlTarget, BSTR supportedMediaFormats,
                                    LONG freshupdate) = 0;                            // 0x1
    virtual HRESULT stopCrawlLocalDrive() = 0;                                        // 0x2
    // Read-only through this interface: the table has a propGet entry for 0x3 and no propPut. By
    // COM rules the BSTR handed back belongs to the caller, who frees it with SysFreeString. The
    // same holds for the other BSTR* results below.
    virtual HRESULT get_MusicDBFullPath(BSTR* pVal) = 0;                              // 0x3
    // COM rules require the implementation to AddRef the pointer it hands out, and the caller to
    // Release it. Dropping either half leads to a leak or an early destruction.
    virtual HRESULT get_CommMgrCtrl(IDispatch** pVal) = 0;                            // 0x4
    // Shares DISPID 0x4 with the getter, so a late-bound call is told apart only by the flags
    // given to Invoke (property get or property put). Direct callers see two separate slots, 10
    // and 11. The pointer is borrowed for the call, so an implementation that keeps it must AddRef
    // it.
    virtual HRESULT put_CommMgrCtrl(IDispatch* value) = 0;                            // 0x4
    // By COM rules a VARIANT passed in stays the caller's to clear, here and in the other
    // functions that take one by value. An implementation that wants the contents after returning
    // must take its own copy or reference.
    virtual HRESULT updateSongMetaData(VARIANT metadataRecordset) = 0;                // 0x5
    virtual HRESULT get_CommMgrSessionID(LONG* pVal) = 0;                             // 0x6
    virtual HRESULT put_CommMgrSessionID(LONG value) = 0;                             // 0x6
    // Takes no freshupdate argument, unlike crawlLocalDrive and crawlDataCD, which have identical
    // parameter lists. A change to the shared shape of those two therefore does not carry over to
    // this one.
    virtual HRESULT crawlPortable(BSTR crawlTarget, BSTR supportedMediaFormats) = 0;  // 0x7
    virtual HRESULT stopCrawlPortable() = 0;                                          // 0x8
    virtual HRESULT get_needLocalDiskCrawl(LONG* pVal) = 0;                           // 0x9
    virtual HRESULT put_needLocalDiskCrawl(LONG value) = 0;                           // 0x9
    // sourceType and fileMediaType are neighbouring LONGs, so swapping them compiles without a
    // warning. LONG is 32 bits on Windows even in a 64-bit build, which caps the returned songID,
    // like the other ids here, at 2147483647.
    virtual HRESULT addMusicItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                                 LONG* songID) = 0;                   // 0xa
    virtual HRESULT removeMusicItem(LONG songID, LONG delCompl) = 0;  // 0xb
    virtual HRESULT cdArrived(VARIANT driveLetter) = 0;               // 0xc
    virtual HRESULT cdRemoved(VARIANT driveLetter) = 0;               // 0xd
    virtual HRESULT interProcessData(VARIANT commandParams) = 0;      // 0xe
    // The first seven parameters are inputs and playlistID is the result. Invoke receives
    // arguments in reverse, so for a late-bound call playlistType arrives as rgvarg[0] and
    // playlistName as rgvarg[6]. The order of the list matters even to callers that never touch
    // the vtable.
    virtual HRESULT addPlaylist(VARIANT playlistName, LONG sourceType, VARIANT externalLocation,
                                LONG externalPlaylistFormat, VARIANT externalPlaylistID,
                                VARIANT songIDs, LONG playlistType, LONG* playlistID) = 0;  // 0xf
    virtual HRESULT removePlaylist(LONG playlistID) = 0;                                    // 0x10
    virtual HRESULT removePlaylistItem(LONG playlistItemID) = 0;                            // 0x11
    // Yields the id of the new entry, which is a different number from songID. removePlaylistItem
    // takes this entry id and no playlist or song id, so a caller that means to remove the entry
    // later has to keep it.
    virtual HRESULT addPlaylistItem(LONG playlistID, LONG songID,
                                    LONG* playlistItemID) = 0;                     // 0x12
    virtual HRESULT portableRemoved() = 0;                                         // 0x13
    virtual HRESULT renamePlaylist(LONG playlistID, VARIANT playlistName) = 0;     // 0x14
    virtual HRESULT reorderPlaylist(LONG playlistID, VARIANT songIDs) = 0;         // 0x15
    virtual HRESULT lockboxComInit() = 0;                                          // 0x16
    virtual HRESULT cleanLockboxCom() = 0;                                         // 0x17
    virtual HRESULT onExit() = 0;                                                  // 0x18
    // The result is a VARIANT here but a BSTR in getFilePathForSong, so the two are released
    // differently: VariantClear for this one, SysFreeString for the other.
    virtual HRESULT getLockboxSongPathFromSongID(LONG songID, VARIANT* path) = 0;  // 0x19
    virtual HRESULT registerCDDB() = 0;                                            // 0x1a
    virtual HRESULT checkCD() = 0;                                                 // 0x1b
    virtual HRESULT getCDDrives(VARIANT* cdDrives) = 0;                            // 0x1c
    virtual HRESULT submitDiscInfo(VARIANT driveLetter) = 0;                       // 0x1d
    // The last of the four properties that have both accessors, after 0x4, 0x6 and 0x9. Each pair
    // adds one slot without a new DISPID, which is why this getter is in slot 39 and its setter in
    // slot 40, both under 0x1e.
    virtual HRESULT get_doStatusCallback(LONG* pVal) = 0;                          // 0x1e
    virtual HRESULT put_doStatusCallback(LONG value) = 0;                          // 0x1e
    virtual HRESULT addToPLDone() = 0;                                             // 0x1f
    virtual HRESULT checkSongEditable(LONG songID, LONG* pVal) = 0;                // 0x20
    // The list form of removeMusicItem: songIDs is a VARIANT so that one argument can carry
    // several ids, while the single delCompl applies to the whole call. Items that need different
    // delCompl values need separate calls.
    virtual HRESULT removeMusicItems(VARIANT songIDs, LONG delCompl) = 0;          // 0x21
    virtual HRESULT crawlDataCD(BSTR crawlTarget, BSTR supportedMediaFormats,
                                LONG freshupdate) = 0;     // 0x22
    // Takes the drive as a BSTR, whereas cdArrived, cdRemoved and submitDiscInfo take it as a
    // VARIANT. A direct caller cannot pass the same argument to both kinds without wrapping or
    // unwrapping it.
    virtual HRESULT updateCDDBInfo(BSTR driveLetter) = 0;  // 0x23
    // The new ids come back together in one string, while addPlaylistItem returns a single LONG.
    // removePlaylistItems expects a VARIANT, so a direct caller that passes this text on must
    // first put it in one, as VT_BSTR.
    virtual HRESULT addPlaylistItems(LONG playlistID, VARIANT songIDs,
                                     BSTR* playlistItemIDs) = 0;       // 0x24
    virtual HRESULT removePlaylistItems(VARIANT playlistItemIDs) = 0;  // 0x25
    // Both paths are BSTRs and both types are LONGs, in the order source then destination, so a
    // swapped pair goes unnoticed by the compiler. The name differs by one letter from
    // contentFilesCopied (0x61), which takes no arguments; late-bound callers rely on the exact
    // spelling to reach the right one.
    virtual HRESULT contentFileCopied(BSTR srcPath, BSTR destPath, LONG sourceType,
                                      LONG destType) = 0;                   // 0x26
    virtual HRESULT getAllEQPresets(BSTR* pVal) = 0;                        // 0x27
    virtual HRESULT getEQPresetValues(LONG primaryKey, BSTR* pValues) = 0;  // 0x28
    // pValues is an input here in spite of its prefix: a plain BSTR that stays the caller's. In
    // getEQPresetValues the same name is a BSTR* that receives a string the caller then owns.
    virtual HRESULT saveEQPresetValues(LONG primaryKey, BSTR pValues) = 0;  // 0x29
    // There are two results to read: the HRESULT for the call itself and bSuccess for the outcome.
    // bSuccess is a LONG and not a VARIANT_BOOL, so its width is 4 bytes, and a caller that passes
    // the address of a 2-byte VARIANT_BOOL would have its neighbouring memory overwritten.
    // deleteEQPreset follows the same pattern.
    virtual HRESULT renameEQPreset(LONG primaryKey, BSTR newPresetName,
                                   LONG* bSuccess) = 0;                   // 0x2a
    virtual HRESULT deleteEQPreset(LONG primaryKey, LONG* bSuccess) = 0;  // 0x2b
    virtual HRESULT addCustomEQPreset(BSTR presetName, BSTR presetValues,
                                      LONG* primaryKey) = 0;                              // 0x2c
    // Turns a name into the key that the other preset functions take; getEQPresetNameByPrimaryKey
    // goes the opposite way. Keys are the stable handle to pass around, since renameEQPreset
    // changes the name of a preset while addressing it by key.
    virtual HRESULT getEQPresetPrimaryKeyByName(BSTR presetName, LONG* pPrimaryKey) = 0;  // 0x2d
    virtual HRESULT getEQPresetNameByPrimaryKey(LONG primaryKey, BSTR* pPresetName) = 0;  // 0x2e
    virtual HRESULT getAssociatedEQPresetForGenre(LONG genrePrimaryKey,
                                                  LONG* eqPresetPrimaryKey) = 0;  // 0x2f
    // DISPID 0x30 is skipped just before this function, but the vtable has no hole: the getter at
    // 0x2f is in slot 57 and this one in slot 58. Closing the numeric gap would renumber
    // everything after it and break clients that have stored the old DISPIDs.
    virtual HRESULT setAssociatedEQPresetForGenre(LONG genrePrimaryKey,
                                                  LONG eqPresetPrimaryKey) = 0;  // 0x31
    virtual HRESULT getGenresForEQPreset(LONG eqPresetID, BSTR* pGenreIDs) = 0;  // 0x32
    // Looks from a field value to a key, with the key column named fourth. The reverse lookups,
    // getStrFieldFromPK and getLongFieldFromPK, name the key column second. The names are all
    // BSTRs, so arguments copied from one family to the other may compile while naming the wrong
    // columns.
    virtual HRESULT getPKFromStrField(BSTR tableName, BSTR fieldName, BSTR value,
                                      BSTR primaryKeyField, LONG* primaryKey) = 0;  // 0x33
    virtual HRESULT getPKFromLongField(BSTR tableName, BSTR fieldName, LONG value,
                                       BSTR primaryKeyField, LONG* primaryKey) = 0;  // 0x34
    // The Str and Long variants exist because the result type is fixed by the signature: the
    // caller must know the column's type beforehand and choose the function that matches it. This
    // one returns a string the caller frees; the Long one needs no clean-up.
    virtual HRESULT getStrFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                                      BSTR fieldName, BSTR* value) = 0;  // 0x35
    virtual HRESULT getLongFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                                       BSTR fieldName, LONG* value) = 0;               // 0x36
    // The statement text is the only input, with no separate parameter for values, so whatever the
    // query depends on must already be in the text. The result is a single LONG, so this suits
    // queries that yield one number.
    virtual HRESULT getLongQueryVal(BSTR SQLStatement, LONG* value) = 0;               // 0x37
    virtual HRESULT getStringQueryVal(BSTR SQLStatement, BSTR* strVal) = 0;            // 0x38
    // Returns its ids as one string, so the caller must split it before using an id with functions
    // that take a LONG songID. getMediaIDsFromTable has the same form with an added metadataType.
    virtual HRESULT getSongIDsFromSongsTable(BSTR whereClause, BSTR* songIDs) = 0;     // 0x39
    virtual HRESULT getFilePathForSong(LONG songID, BSTR* filePath) = 0;               // 0x3a
    virtual HRESULT getSourceForSong(LONG songID, LONG* source) = 0;                   // 0x3b
    virtual HRESULT getContentSourceFlagForSong(LONG songID, LONG* sourceFlag) = 0;    // 0x3c
    virtual HRESULT getPlaylistPath(LONG playlistID, BSTR* playlistPortablePath) = 0;  // 0x3d
    virtual HRESULT saveEQGenreLinks(BSTR userName) = 0;                               // 0x3e
    // The spelling is part of the contract, because the table publishes the same string for
    // late-bound lookup. Correcting it in the table would make scripts that use the present name
    // fail at GetIDsOfNames.
    virtual HRESULT changeMoniterFolder() = 0;                                         // 0x3f
    virtual HRESULT addMusicItemForDeletion(LONG songID, LONG delCompl) = 0;           // 0x40
    // Has no parameters, so the items it works on can come only from state the object already
    // holds. The per-item arguments, songID and delCompl, are taken by addMusicItemForDeletion.
    // removeMediaItemsFromQ and addMediaItemForDeletion divide their arguments in the same way.
    virtual HRESULT removeMusicItemsFromQ() = 0;                                       // 0x41
    virtual HRESULT getSongIDFromPath(BSTR filePath, LONG* songID) = 0;                // 0x42
    virtual HRESULT removeImageItem(LONG imageID, LONG delCompl) = 0;                  // 0x43
    virtual HRESULT addSlideShow(VARIANT slideshowName, LONG sourceType, VARIANT path,
                                 LONG* slideshowID) = 0;                                    // 0x44
    virtual HRESULT removeSlideShow(LONG slideshowID) = 0;                                  // 0x45
    virtual HRESULT renameSlideShow(LONG slideshowID, VARIANT slideshowName) = 0;           // 0x46
    // Has the recordset parameter of updateSongMetaData plus a metadataType. Both remain in the
    // interface because each has its own slot and DISPID that existing clients may be bound to.
    virtual HRESULT updateMediaMetaData(VARIANT metadataRecordset, LONG metadataType) = 0;  // 0x47
    virtual HRESULT addMediaItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                                 LONG* mediaID) = 0;                       // 0x48
    // Identifies the item by file path, unlike removeMusicItem and removeImageItem, which take a
    // LONG id. A caller holding only an id has to obtain the path first.
    virtual HRESULT removeMediaItem(VARIANT filePath, LONG delCompl) = 0;  // 0x49
    virtual HRESULT getMediaIDsFromTable(BSTR whereClause, LONG metadataType,
                                         BSTR* mediaIDs) = 0;               // 0x4a
    virtual HRESULT getFilePathForImage(LONG imageID, BSTR* filePath) = 0;  // 0x4b
    virtual HRESULT getMediaIDFromPath(BSTR filePath, LONG* mediaID) = 0;   // 0x4c
    virtual HRESULT getSourceForImage(LONG imageID, LONG* sourceType) = 0;  // 0x4d
    virtual HRESULT removeImageItems(VARIANT imageIDs, LONG delCompl) = 0;  // 0x4e
    virtual HRESULT checkImageEditable(LONG imageID, LONG* pVal) = 0;       // 0x4f
    virtual HRESULT createSlideshowFromRecordset(VARIANT slideShowRecordSet, BSTR slideShowFilePath,
                                                 LONG sourceType) = 0;                      // 0x50
    virtual HRESULT parseXML(BSTR filePath, LONG sourceType, VARIANT* parsedValues) = 0;    // 0x51
    virtual HRESULT getMp3PicPath(BSTR filePath, BSTR* picPath) = 0;                        // 0x52
    virtual HRESULT getLyrics(BSTR filePath, BSTR* lyricsText) = 0;                         // 0x53
    virtual HRESULT attachMediaAsset(BSTR filePath, LONG mediaType, VARIANT mediaIDs) = 0;  // 0x54
    virtual HRESULT deleteMediaAssets(VARIANT mediaIDs) = 0;                                // 0x55
    // mediaType comes second and sourceType last, with the slideshow path between them. Both are
    // LONGs, so a mix-up is not caught by the compiler. appendMediaAssetsFromSlideshow leaves out
    // mediaType, which moves the path from third place to second.
    virtual HRESULT appendMediaAssets(VARIANT mediaFilePaths, LONG mediaType,
                                      BSTR slideShowFilePath, LONG sourceType) = 0;  // 0x56
    virtual HRESULT updateAssetAttributes(VARIANT mediaIDs, LONG attributeType,
                                          BSTR value) = 0;                   // 0x57
    // The VARIANT belongs to the caller once the call succeeds and is released with VariantClear.
    // It should be initialised before the call, as an out parameter may be overwritten without its
    // old contents being freed.
    virtual HRESULT getSlideshowRecordset(VARIANT* slideShowRecordSet) = 0;  // 0x58
    virtual HRESULT appendMediaAssetsFromSlideshow(VARIANT selectedRecordset,
                                                   BSTR slideShowFilePath,
                                                   LONG sourceType) = 0;       // 0x59
    // A caller reads the status when it chooses, whereas the crawl events with DISPIDs 1 to 4 are
    // pushed to sinks. This suits a client that has no sink connected.
    virtual HRESULT getPCCrawlStatus(LONG* status) = 0;                        // 0x5a
    virtual HRESULT getPDCrawlStatus(LONG* status) = 0;                        // 0x5b
    // A separate entry point from stopCrawlLocalDrive (0x2, slot 8): this one is 0x5c in slot 101.
    // Neither takes an argument, so a call to the wrong one compiles and returns an HRESULT like
    // the right one.
    virtual HRESULT stopLocalCrawlThread() = 0;                                // 0x5c
    virtual HRESULT createEmptySlideshow(BSTR filePath, LONG sourceType) = 0;  // 0x5d
    // Needs sourceType as well as the path, while getMediaIDFromPath and getSongIDFromPath work
    // from the path alone. Callers must therefore keep the source alongside a slideshow path.
    virtual HRESULT getSlideShowIDFromPath(BSTR path, LONG sourceType,
                                           LONG* slideshowID) = 0;  // 0x5e
    virtual HRESULT addMediaItemForDeletion(LONG songID, LONG delCompl,
                                            LONG mediaType) = 0;                             // 0x5f
    virtual HRESULT removeMediaItemsFromQ() = 0;                                             // 0x60
    virtual HRESULT contentFilesCopied() = 0;                                                // 0x61
    // The two flags are LONGs. A script's True becomes -1 when a VT_BOOL is converted to VT_I4,
    // while C++ callers tend to pass 1, so an implementation has to test for non-zero and not
    // compare with 1.
    virtual HRESULT firmwareUpdate(BSTR strFileName, LONG userPickedFile, LONG bAsync) = 0;  // 0x62
    // The order is source, then destination, as in receiveFileFromDevice and contentFileCopied.
    // With both typed as BSTR, only the position tells them apart, and a late-bound caller has
    // them reversed in rgvarg.
    virtual HRESULT sendFileToDevice(BSTR sourceFilePath, BSTR destFilePath,
                                     LONG updateDB) = 0;  // 0x63
    virtual HRESULT cancelTransfer() = 0;                 // 0x64
    virtual HRESULT receiveFileFromDevice(BSTR bstrSourceFilePath,
                                          BSTR bstrDestFilePath) = 0;  // 0x65
    virtual HRESULT pluginCleanUp(LONG cleanUpCode) = 0;               // 0x66
    virtual HRESULT getDeviceDBRecordCount(LONG* recCount) = 0;        // 0x67
    virtual HRESULT getFirmwareVersion(BSTR* firmwareVersion) = 0;     // 0x68
    virtual HRESULT recoverMBX() = 0;                                  // 0x69
    // Holds the last slot, 115, and the highest DISPID, 0x6a. A new function placed anywhere above
    // would move this one and break callers compiled against the present layout.
    virtual HRESULT refreshMBX(LONG opCode) = 0;                       // 0x6a

  protected:
    // Protected and non-virtual, so deleting through an interface pointer does not compile and
    // lifetime stays with Release. Making it virtual would add vtable entries that COM clients
    // know nothing about. Implementing classes can still be destroyed normally, since a derived
    // destructor may call it.
    ~IPCContentMgr6_CE001() = default;
};
// The IID stands for this exact list of slots and signatures, so an incompatible change needs a
// new one. The table below has 109 entries for 105 distinct DISPIDs, as four properties have both
// a getter and a setter. Property names there drop the get_ and put_ prefixes: get_CommMgrCtrl and
// put_CommMgrCtrl both appear as CommMgrCtrl. The numbers in the comments beside the declarations
// are not checked by the compiler and must be kept equal to the table by hand.
TALMO_DECLARE_IID(IPCContentMgr6_CE001, "{AECEA7B6-C252-42C8-B928-BDF1EEF823BE}")
TALMO_DISPATCH_TABLE(
    IPCContentMgr6_CE001,
    talmo::com::method<&IPCContentMgr6_CE001::crawlLocalDrive>(0x1, u"crawlLocalDrive"),
    talmo::com::method<&IPCContentMgr6_CE001::stopCrawlLocalDrive>(0x2, u"stopCrawlLocalDrive"),
    talmo::com::propGet<&IPCContentMgr6_CE001::get_MusicDBFullPath>(0x3, u"MusicDBFullPath"),
    talmo::com::propGet<&IPCContentMgr6_CE001::get_CommMgrCtrl>(0x4, u"CommMgrCtrl"),
    talmo::com::propPut<&IPCContentMgr6_CE001::put_CommMgrCtrl>(0x4, u"CommMgrCtrl"),
    talmo::com::method<&IPCContentMgr6_CE001::updateSongMetaData>(0x5, u"updateSongMetaData"),
    talmo::com::propGet<&IPCContentMgr6_CE001::get_CommMgrSessionID>(0x6, u"CommMgrSessionID"),
    talmo::com::propPut<&IPCContentMgr6_CE001::put_CommMgrSessionID>(0x6, u"CommMgrSessionID"),
    talmo::com::method<&IPCContentMgr6_CE001::crawlPortable>(0x7, u"crawlPortable"),
    talmo::com::method<&IPCContentMgr6_CE001::stopCrawlPortable>(0x8, u"stopCrawlPortable"),
    talmo::com::propGet<&IPCContentMgr6_CE001::get_needLocalDiskCrawl>(0x9, u"needLocalDiskCrawl"),
    talmo::com::propPut<&IPCContentMgr6_CE001::put_needLocalDiskCrawl>(0x9, u"needLocalDiskCrawl"),
    talmo::com::method<&IPCContentMgr6_CE001::addMusicItem>(0xa, u"addMusicItem"),
    talmo::com::method<&IPCContentMgr6_CE001::removeMusicItem>(0xb, u"removeMusicItem"),
    talmo::com::method<&IPCContentMgr6_CE001::cdArrived>(0xc, u"cdArrived"),
    talmo::com::method<&IPCContentMgr6_CE001::cdRemoved>(0xd, u"cdRemoved"),
    talmo::com::method<&IPCContentMgr6_CE001::interProcessData>(0xe, u"interProcessData"),
    talmo::com::method<&IPCContentMgr6_CE001::addPlaylist>(0xf, u"addPlaylist"),
    talmo::com::method<&IPCContentMgr6_CE001::removePlaylist>(0x10, u"removePlaylist"),
    talmo::com::method<&IPCContentMgr6_CE001::removePlaylistItem>(0x11, u"removePlaylistItem"),
    talmo::com::method<&IPCContentMgr6_CE001::addPlaylistItem>(0x12, u"addPlaylistItem"),
    talmo::com::method<&IPCContentMgr6_CE001::portableRemoved>(0x13, u"portableRemoved"),
    talmo::com::method<&IPCContentMgr6_CE001::renamePlaylist>(0x14, u"renamePlaylist"),
    talmo::com::method<&IPCContentMgr6_CE001::reorderPlaylist>(0x15, u"reorderPlaylist"),
    talmo::com::method<&IPCContentMgr6_CE001::lockboxComInit>(0x16, u"lockboxComInit"),
    talmo::com::method<&IPCContentMgr6_CE001::cleanLockboxCom>(0x17, u"cleanLockboxCom"),
    talmo::com::method<&IPCContentMgr6_CE001::onExit>(0x18, u"onExit"),
    talmo::com::method<&IPCContentMgr6_CE001::getLockboxSongPathFromSongID>(
        0x19, u"getLockboxSongPathFromSongID"),
    talmo::com::method<&IPCContentMgr6_CE001::registerCDDB>(0x1a, u"registerCDDB"),
    talmo::com::method<&IPCContentMgr6_CE001::checkCD>(0x1b, u"checkCD"),
    talmo::com::method<&IPCContentMgr6_CE001::getCDDrives>(0x1c, u"getCDDrives"),
    talmo::com::method<&IPCContentMgr6_CE001::submitDiscInfo>(0x1d, u"submitDiscInfo"),
    talmo::com::propGet<&IPCContentMgr6_CE001::get_doStatusCallback>(0x1e, u"doStatusCallback"),
    talmo::com::propPut<&IPCContentMgr6_CE001::put_doStatusCallback>(0x1e, u"doStatusCallback"),
    talmo::com::method<&IPCContentMgr6_CE001::addToPLDone>(0x1f, u"addToPLDone"),
    talmo::com::method<&IPCContentMgr6_CE001::checkSongEditable>(0x20, u"checkSongEditable"),
    talmo::com::method<&IPCContentMgr6_CE001::removeMusicItems>(0x21, u"removeMusicItems"),
    talmo::com::method<&IPCContentMgr6_CE001::crawlDataCD>(0x22, u"crawlDataCD"),
    talmo::com::method<&IPCContentMgr6_CE001::updateCDDBInfo>(0x23, u"updateCDDBInfo"),
    talmo::com::method<&IPCContentMgr6_CE001::addPlaylistItems>(0x24, u"addPlaylistItems"),
    talmo::com::method<&IPCContentMgr6_CE001::removePlaylistItems>(0x25, u"removePlaylistItems"),
    talmo::com::method<&IPCContentMgr6_CE001::contentFileCopied>(0x26, u"contentFileCopied"),
    talmo::com::method<&IPCContentMgr6_CE001::getAllEQPresets>(0x27, u"getAllEQPresets"),
    talmo::com::method<&IPCContentMgr6_CE001::getEQPresetValues>(0x28, u"getEQPresetValues"),
    talmo::com::method<&IPCContentMgr6_CE001::saveEQPresetValues>(0x29, u"saveEQPresetValues"),
    talmo::com::method<&IPCContentMgr6_CE001::renameEQPreset>(0x2a, u"renameEQPreset"),
    talmo::com::method<&IPCContentMgr6_CE001::deleteEQPreset>(0x2b, u"deleteEQPreset"),
    talmo::com::method<&IPCContentMgr6_CE001::addCustomEQPreset>(0x2c, u"addCustomEQPreset"),
    talmo::com::method<&IPCContentMgr6_CE001::getEQPresetPrimaryKeyByName>(
        0x2d, u"getEQPresetPrimaryKeyByName"),
    talmo::com::method<&IPCContentMgr6_CE001::getEQPresetNameByPrimaryKey>(
        0x2e, u"getEQPresetNameByPrimaryKey"),
    talmo::com::method<&IPCContentMgr6_CE001::getAssociatedEQPresetForGenre>(
        0x2f, u"getAssociatedEQPresetForGenre"),
    talmo::com::method<&IPCContentMgr6_CE001::setAssociatedEQPresetForGenre>(
        0x31, u"setAssociatedEQPresetForGenre"),
    talmo::com::method<&IPCContentMgr6_CE001::getGenresForEQPreset>(0x32, u"getGenresForEQPreset"),
    talmo::com::method<&IPCContentMgr6_CE001::getPKFromStrField>(0x33, u"getPKFromStrField"),
    talmo::com::method<&IPCContentMgr6_CE001::getPKFromLongField>(0x34, u"getPKFromLongField"),
    talmo::com::method<&IPCContentMgr6_CE001::getStrFieldFromPK>(0x35, u"getStrFieldFromPK"),
    talmo::com::method<&IPCContentMgr6_CE001::getLongFieldFromPK>(0x36, u"getLongFieldFromPK"),
    talmo::com::method<&IPCContentMgr6_CE001::getLongQueryVal>(0x37, u"getLongQueryVal"),
    talmo::com::method<&IPCContentMgr6_CE001::getStringQueryVal>(0x38, u"getStringQueryVal"),
    talmo::com::method<&IPCContentMgr6_CE001::getSongIDsFromSongsTable>(
        0x39, u"getSongIDsFromSongsTable"),
    talmo::com::method<&IPCContentMgr6_CE001::getFilePathForSong>(0x3a, u"getFilePathForSong"),
    talmo::com::method<&IPCContentMgr6_CE001::getSourceForSong>(0x3b, u"getSourceForSong"),
    talmo::com::method<&IPCContentMgr6_CE001::getContentSourceFlagForSong>(
        0x3c, u"getContentSourceFlagForSong"),
    talmo::com::method<&IPCContentMgr6_CE001::getPlaylistPath>(0x3d, u"getPlaylistPath"),
    talmo::com::method<&IPCContentMgr6_CE001::saveEQGenreLinks>(0x3e, u"saveEQGenreLinks"),
    talmo::com::method<&IPCContentMgr6_CE001::changeMoniterFolder>(0x3f, u"changeMoniterFolder"),
    talmo::com::method<&IPCContentMgr6_CE001::addMusicItemForDeletion>(0x40,
                                                                       u"addMusicItemForDeletion"),
    talmo::com::method<&IPCContentMgr6_CE001::removeMusicItemsFromQ>(0x41,
                                                                     u"removeMusicItemsFromQ"),
    talmo::com::method<&IPCContentMgr6_CE001::getSongIDFromPath>(0x42, u"getSongIDFromPath"),
    talmo::com::method<&IPCContentMgr6_CE001::removeImageItem>(0x43, u"removeImageItem"),
    talmo::com::method<&IPCContentMgr6_CE001::addSlideShow>(0x44, u"addSlideShow"),
    talmo::com::method<&IPCContentMgr6_CE001::removeSlideShow>(0x45, u"removeSlideShow"),
    talmo::com::method<&IPCContentMgr6_CE001::renameSlideShow>(0x46, u"renameSlideShow"),
    talmo::com::method<&IPCContentMgr6_CE001::updateMediaMetaData>(0x47, u"updateMediaMetaData"),
    talmo::com::method<&IPCContentMgr6_CE001::addMediaItem>(0x48, u"addMediaItem"),
    talmo::com::method<&IPCContentMgr6_CE001::removeMediaItem>(0x49, u"removeMediaItem"),
    talmo::com::method<&IPCContentMgr6_CE001::getMediaIDsFromTable>(0x4a, u"getMediaIDsFromTable"),
    talmo::com::method<&IPCContentMgr6_CE001::getFilePathForImage>(0x4b, u"getFilePathForImage"),
    talmo::com::method<&IPCContentMgr6_CE001::getMediaIDFromPath>(0x4c, u"getMediaIDFromPath"),
    talmo::com::method<&IPCContentMgr6_CE001::getSourceForImage>(0x4d, u"getSourceForImage"),
    talmo::com::method<&IPCContentMgr6_CE001::removeImageItems>(0x4e, u"removeImageItems"),
    talmo::com::method<&IPCContentMgr6_CE001::checkImageEditable>(0x4f, u"checkImageEditable"),
    talmo::com::method<&IPCContentMgr6_CE001::createSlideshowFromRecordset>(
        0x50, u"createSlideshowFromRecordset"),
    talmo::com::method<&IPCContentMgr6_CE001::parseXML>(0x51, u"parseXML"),
    talmo::com::method<&IPCContentMgr6_CE001::getMp3PicPath>(0x52, u"getMp3PicPath"),
    talmo::com::method<&IPCContentMgr6_CE001::getLyrics>(0x53, u"getLyrics"),
    talmo::com::method<&IPCContentMgr6_CE001::attachMediaAsset>(0x54, u"attachMediaAsset"),
    talmo::com::method<&IPCContentMgr6_CE001::deleteMediaAssets>(0x55, u"deleteMediaAssets"),
    talmo::com::method<&IPCContentMgr6_CE001::appendMediaAssets>(0x56, u"appendMediaAssets"),
    talmo::com::method<&IPCContentMgr6_CE001::updateAssetAttributes>(0x57,
                                                                     u"updateAssetAttributes"),
    talmo::com::method<&IPCContentMgr6_CE001::getSlideshowRecordset>(0x58,
                                                                     u"getSlideshowRecordset"),
    talmo::com::method<&IPCContentMgr6_CE001::appendMediaAssetsFromSlideshow>(
        0x59, u"appendMediaAssetsFromSlideshow"),
    talmo::com::method<&IPCContentMgr6_CE001::getPCCrawlStatus>(0x5a, u"getPCCrawlStatus"),
    talmo::com::method<&IPCContentMgr6_CE001::getPDCrawlStatus>(0x5b, u"getPDCrawlStatus"),
    talmo::com::method<&IPCContentMgr6_CE001::stopLocalCrawlThread>(0x5c, u"stopLocalCrawlThread"),
    talmo::com::method<&IPCContentMgr6_CE001::createEmptySlideshow>(0x5d, u"createEmptySlideshow"),
    talmo::com::method<&IPCContentMgr6_CE001::getSlideShowIDFromPath>(0x5e,
                                                                      u"getSlideShowIDFromPath"),
    talmo::com::method<&IPCContentMgr6_CE001::addMediaItemForDeletion>(0x5f,
                                                                       u"addMediaItemForDeletion"),
    talmo::com::method<&IPCContentMgr6_CE001::removeMediaItemsFromQ>(0x60,
                                                                     u"removeMediaItemsFromQ"),
    talmo::com::method<&IPCContentMgr6_CE001::contentFilesCopied>(0x61, u"contentFilesCopied"),
    talmo::com::method<&IPCContentMgr6_CE001::firmwareUpdate>(0x62, u"firmwareUpdate"),
    talmo::com::method<&IPCContentMgr6_CE001::sendFileToDevice>(0x63, u"sendFileToDevice"),
    talmo::com::method<&IPCContentMgr6_CE001::cancelTransfer>(0x64, u"cancelTransfer"),
    talmo::com::method<&IPCContentMgr6_CE001::receiveFileFromDevice>(0x65,
                                                                     u"receiveFileFromDevice"),
    talmo::com::method<&IPCContentMgr6_CE001::pluginCleanUp>(0x66, u"pluginCleanUp"),
    talmo::com::method<&IPCContentMgr6_CE001::getDeviceDBRecordCount>(0x67,
                                                                      u"getDeviceDBRecordCount"),
    talmo::com::method<&IPCContentMgr6_CE001::getFirmwareVersion>(0x68, u"getFirmwareVersion"),
    talmo::com::method<&IPCContentMgr6_CE001::recoverMBX>(0x69, u"recoverMBX"),
    talmo::com::method<&IPCContentMgr6_CE001::refreshMBX>(0x6a, u"refreshMBX"))

TALMO_DEFINE_GUID(CLSID_PCContentMgr6_CE001, "{FF28F593-8EC2-40CB-962A-C82269608884}");
// Identifies the type library, not something that can be created: a client gives the CLSID to
// CoCreateInstance, while this value is for type library calls such as LoadRegTypeLib. Mixing them
// up compiles, as both are plain GUIDs.
TALMO_DEFINE_GUID(LIBID_CatalogKeeper, "{57701C10-CD2E-4FE4-A481-C7B4D7ADE9E4}");

// The events, fired by Invoke on each sink with these DISPIDs.
TALMO_DEFINE_GUID(DIID__IPCContentMgrEvents6_CE001, "{95DC6FD9-8B3C-44BE-BDE3-B6AC21C611F1}");
// Event numbers are independent of the interface's own: 1 is crawlLocalDrive there and this event
// here. The argument lists are in reading order, but Invoke passes them reversed, so for this
// event rgvarg[0] is percent, rgvarg[1] is path and rgvarg[2] is phase.
inline constexpr DISPID DISPID_localDiskCrawlStatus = 1;  // (long phase, BSTR path, long percent)
inline constexpr DISPID DISPID_localDiskCrawlDone = 2;
// Carries the same three arguments as localDiskCrawlStatus, so a sink can share its unpacking
// code, but only the DISPID tells it which crawl the report is about.
inline constexpr DISPID DISPID_portableDiskCrawlStatus =
    3;  // (long phase, BSTR path, long percent)
inline constexpr DISPID DISPID_portableDiskCrawlDone = 4;
inline constexpr DISPID DISPID_contentChanged = 5;       // (long hint, long subhint, BSTR data)
// Has the same argument types as contentChanged, with the string as the last argument and so in
// rgvarg[0]. A sink must check the DISPID before it interprets that string as ids.
inline constexpr DISPID DISPID_interProcessSongIDs = 6;  // (long hint, long subhint, BSTR ids)
// lParam is a 64-bit VT_I8, unlike the 32-bit longs of the other events, and must be read from
// llVal. Reading lVal would keep just the low half: 4294967301 would come out as 5.
inline constexpr DISPID DISPID_cmOperationProgressStatus = 7;  // (long wParam, VT_I8 lParam)
inline constexpr DISPID DISPID_cmMtpCommandStatus = 8;         // (long errorCode)
// The string comes first and the percentage second, so rgvarg[0] is percent and rgvarg[1] is
// filename. In the crawl status events the string is in rgvarg[1] too, but a phase follows it in
// rgvarg[2], which does not exist here.
inline constexpr DISPID DISPID_cmPortableDeleteStatus = 9;     // (BSTR filename, long percent)
// The constant keeps the number 10 taken. Giving 10 to a different event would reach sinks that
// already treat it as this one, so a further event needs a fresh number.
inline constexpr DISPID DISPID_cmTransferFileDone = 10;        // never fired
