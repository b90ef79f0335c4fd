// A content manager that records every call with its arguments and answers what the test sets:
// the judge of the content utilities object's forwarders.
#pragma once

#include <string>
#include <vector>

#include "content_manager_api.h"
#include "win/utf.h"

namespace desktest {

// Turns each interface call into one line of text. Every override hands its own method name and
// its arguments, in declaration order, to record, which renders the arguments through the text
// overloads, appends the line to calls and returns answer. Nothing is crawled, stored or looked
// up, so one call never changes what a later one yields. The text overloads for pointers to
// results also write a fixed value through the pointer, so rendering the line is what fills in the
// results. A test sets answer before the call under test and reads calls after it.
class RecordingManager : public talmo::com::ObjectRoot<RecordingManager>,
                         public talmo::com::DispatchImpl<IPCContentMgr6_CE001> {
  public:
    using Interfaces = talmo::com::Interfaces<IPCContentMgr6_CE001,
                                              talmo::com::As<IDispatch, IPCContentMgr6_CE001>>;

    // One entry per call, oldest first. Nothing in the class empties it, so a test that checks
    // several steps in turn either clears it between them or compares the whole sequence.
    std::vector<std::string> calls;
    // Shared by all the methods, and it stays in force until the test changes it. It governs only
    // the returned HRESULT: out parameters are filled in and the call is recorded even when this
    // holds a failure code.
    HRESULT answer = S_OK;

    // With the target C:\Music, the formats mp3 and a freshupdate of 1, the entry is
    // "crawlLocalDrive C:\Music mp3 1". A null format string would give "crawlLocalDrive C:\Music
    // null 1".
    HRESULT crawlLocalDrive(BSTR crawlTarget, BSTR supportedMediaFormats,
                            LONG freshupdate) override {
        return record("crawlLocalDrive", crawlTarget, supportedMediaFormats, freshupdate);
    }
    // With no arguments the entry is the bare method name, with no trailing space.
    HRESULT stopCrawlLocalDrive() override { return record("stopCrawlLocalDrive"); }
    // The entry reads "get_MusicDBFullPath out", and the caller receives a newly allocated BSTR
    // holding "answer", which it must free.
    HRESULT get_MusicDBFullPath(BSTR* pVal) override { return record("get_MusicDBFullPath", pVal); }
    // Hands back a null pointer together with answer, which is S_OK by default, so a caller has to
    // test the pointer as well as the HRESULT.
    HRESULT get_CommMgrCtrl(IDispatch** pVal) override { return record("get_CommMgrCtrl", pVal); }
    // The pointer is neither kept nor given an extra reference, so get_CommMgrCtrl still yields
    // null afterwards.
    HRESULT put_CommMgrCtrl(IDispatch* value) override { return record("put_CommMgrCtrl", value); }
    HRESULT updateSongMetaData(VARIANT metadataRecordset) override {
        return record("updateSongMetaData", metadataRecordset);
    }
    HRESULT get_CommMgrSessionID(LONG* pVal) override {
        return record("get_CommMgrSessionID", pVal);
    }
    // The value lives on only in the entry. After a put of 7, get_CommMgrSessionID still yields
    // 42.
    HRESULT put_CommMgrSessionID(LONG value) override {
        return record("put_CommMgrSessionID", value);
    }
    HRESULT crawlPortable(BSTR crawlTarget, BSTR supportedMediaFormats) override {
        return record("crawlPortable", crawlTarget, supportedMediaFormats);
    }
    HRESULT stopCrawlPortable() override { return record("stopCrawlPortable"); }
    // Yields 42, which a caller that treats the result as a flag takes as true.
    HRESULT get_needLocalDiskCrawl(LONG* pVal) override {
        return record("get_needLocalDiskCrawl", pVal);
    }
    HRESULT put_needLocalDiskCrawl(LONG value) override {
        return record("put_needLocalDiskCrawl", value);
    }
    // For the path a.mp3 with source type 1 and media type 2, the entry is "addMusicItem a.mp3 1 2
    // out", and songID receives 42.
    HRESULT addMusicItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                         LONG* songID) override {
        return record("addMusicItem", filePath, sourceType, fileMediaType, songID);
    }
    HRESULT removeMusicItem(LONG songID, LONG delCompl) override {
        return record("removeMusicItem", songID, delCompl);
    }
    HRESULT cdArrived(VARIANT driveLetter) override { return record("cdArrived", driveLetter); }
    HRESULT cdRemoved(VARIANT driveLetter) override { return record("cdRemoved", driveLetter); }
    HRESULT interProcessData(VARIANT commandParams) override {
        return record("interProcessData", commandParams);
    }
    // The longest argument list here, and a good check on argument order. With the name Mix, empty
    // variants for the location, external id and songs, and zeros for the numbers, the entry is
    // "addPlaylist Mix 0 vt0 0 vt0 vt0 0 out".
    HRESULT addPlaylist(VARIANT playlistName, LONG sourceType, VARIANT externalLocation,
                        LONG externalPlaylistFormat, VARIANT externalPlaylistID, VARIANT songIDs,
                        LONG playlistType, LONG* playlistID) override {
        return record("addPlaylist", playlistName, sourceType, externalLocation,
                      externalPlaylistFormat, externalPlaylistID, songIDs, playlistType,
                      playlistID);
    }
    HRESULT removePlaylist(LONG playlistID) override {
        return record("removePlaylist", playlistID);
    }
    HRESULT removePlaylistItem(LONG playlistItemID) override {
        return record("removePlaylistItem", playlistItemID);
    }
    HRESULT addPlaylistItem(LONG playlistID, LONG songID, LONG* playlistItemID) override {
        return record("addPlaylistItem", playlistID, songID, playlistItemID);
    }
    HRESULT portableRemoved() override { return record("portableRemoved"); }
    HRESULT renamePlaylist(LONG playlistID, VARIANT playlistName) override {
        return record("renamePlaylist", playlistID, playlistName);
    }
    HRESULT reorderPlaylist(LONG playlistID, VARIANT songIDs) override {
        return record("reorderPlaylist", playlistID, songIDs);
    }
    HRESULT lockboxComInit() override { return record("lockboxComInit"); }
    HRESULT cleanLockboxCom() override { return record("cleanLockboxCom"); }
    HRESULT onExit() override { return record("onExit"); }
    // The caller must pass an initialised VARIANT, because its old contents are cleared before the
    // answer is stored.
    HRESULT getLockboxSongPathFromSongID(LONG songID, VARIANT* path) override {
        return record("getLockboxSongPathFromSongID", songID, path);
    }
    HRESULT registerCDDB() override { return record("registerCDDB"); }
    HRESULT checkCD() override { return record("checkCD"); }
    HRESULT getCDDrives(VARIANT* cdDrives) override { return record("getCDDrives", cdDrives); }
    HRESULT submitDiscInfo(VARIANT driveLetter) override {
        return record("submitDiscInfo", driveLetter);
    }
    HRESULT get_doStatusCallback(LONG* pVal) override {
        return record("get_doStatusCallback", pVal);
    }
    HRESULT put_doStatusCallback(LONG value) override {
        return record("put_doStatusCallback", value);
    }
    HRESULT addToPLDone() override { return record("addToPLDone"); }
    HRESULT checkSongEditable(LONG songID, LONG* pVal) override {
        return record("checkSongEditable", songID, pVal);
    }
    HRESULT removeMusicItems(VARIANT songIDs, LONG delCompl) override {
        return record("removeMusicItems", songIDs, delCompl);
    }
    HRESULT crawlDataCD(BSTR crawlTarget, BSTR supportedMediaFormats, LONG freshupdate) override {
        return record("crawlDataCD", crawlTarget, supportedMediaFormats, freshupdate);
    }
    HRESULT updateCDDBInfo(BSTR driveLetter) override {
        return record("updateCDDBInfo", driveLetter);
    }
    // The ids come back as the text "answer" rather than as a list of numbers, so this result
    // suits a check that the string is passed on unchanged, not code that parses it.
    HRESULT addPlaylistItems(LONG playlistID, VARIANT songIDs, BSTR* playlistItemIDs) override {
        return record("addPlaylistItems", playlistID, songIDs, playlistItemIDs);
    }
    HRESULT removePlaylistItems(VARIANT playlistItemIDs) override {
        return record("removePlaylistItems", playlistItemIDs);
    }
    // The two paths have the same type, as do the two numbers, so the compiler cannot notice a
    // swap. It shows in the entry only if the test passes different values for each pair.
    HRESULT contentFileCopied(BSTR srcPath, BSTR destPath, LONG sourceType,
                              LONG destType) override {
        return record("contentFileCopied", srcPath, destPath, sourceType, destType);
    }
    HRESULT getAllEQPresets(BSTR* pVal) override { return record("getAllEQPresets", pVal); }
    HRESULT getEQPresetValues(LONG primaryKey, BSTR* pValues) override {
        return record("getEQPresetValues", primaryKey, pValues);
    }
    HRESULT saveEQPresetValues(LONG primaryKey, BSTR pValues) override {
        return record("saveEQPresetValues", primaryKey, pValues);
    }
    // Reports through two independent channels: bSuccess receives 42 whatever the HRESULT in
    // answer is.
    HRESULT renameEQPreset(LONG primaryKey, BSTR newPresetName, LONG* bSuccess) override {
        return record("renameEQPreset", primaryKey, newPresetName, bSuccess);
    }
    HRESULT deleteEQPreset(LONG primaryKey, LONG* bSuccess) override {
        return record("deleteEQPreset", primaryKey, bSuccess);
    }
    HRESULT addCustomEQPreset(BSTR presetName, BSTR presetValues, LONG* primaryKey) override {
        return record("addCustomEQPreset", presetName, presetValues, primaryKey);
    }
    HRESULT getEQPresetPrimaryKeyByName(BSTR presetName, LONG* pPrimaryKey) override {
        return record("getEQPresetPrimaryKeyByName", presetName, pPrimaryKey);
    }
    HRESULT getEQPresetNameByPrimaryKey(LONG primaryKey, BSTR* pPresetName) override {
        return record("getEQPresetNameByPrimaryKey", primaryKey, pPresetName);
    }
    HRESULT getAssociatedEQPresetForGenre(LONG genrePrimaryKey, LONG* eqPresetPrimaryKey) override {
        return record("getAssociatedEQPresetForGenre", genrePrimaryKey, eqPresetPrimaryKey);
    }
    // Differs from the getter in taking the preset by value: genre 3 with preset 5 records
    // "setAssociatedEQPresetForGenre 3 5", whereas the getter records
    // "getAssociatedEQPresetForGenre 3 out".
    HRESULT setAssociatedEQPresetForGenre(LONG genrePrimaryKey, LONG eqPresetPrimaryKey) override {
        return record("setAssociatedEQPresetForGenre", genrePrimaryKey, eqPresetPrimaryKey);
    }
    HRESULT getGenresForEQPreset(LONG eqPresetID, BSTR* pGenreIDs) override {
        return record("getGenresForEQPreset", eqPresetID, pGenreIDs);
    }
    HRESULT getPKFromStrField(BSTR tableName, BSTR fieldName, BSTR value, BSTR primaryKeyField,
                              LONG* primaryKey) override {
        return record("getPKFromStrField", tableName, fieldName, value, primaryKeyField,
                      primaryKey);
    }
    // A LONG 7 and a BSTR "7" render alike, so only the method name in the entry tells this call
    // from getPKFromStrField.
    HRESULT getPKFromLongField(BSTR tableName, BSTR fieldName, LONG value, BSTR primaryKeyField,
                               LONG* primaryKey) override {
        return record("getPKFromLongField", tableName, fieldName, value, primaryKeyField,
                      primaryKey);
    }
    // Here the key field and the key come before the field to be read, unlike the lookups by value
    // above, where the key field follows the value. The entry keeps this order.
    HRESULT getStrFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey, BSTR fieldName,
                              BSTR* value) override {
        return record("getStrFieldFromPK", tableName, primaryKeyField, primaryKey, fieldName,
                      value);
    }
    HRESULT getLongFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                               BSTR fieldName, LONG* value) override {
        return record("getLongFieldFromPK", tableName, primaryKeyField, primaryKey, fieldName,
                      value);
    }
    // The statement is recorded word for word, spaces included, and is not run. The value is 42
    // for any statement.
    HRESULT getLongQueryVal(BSTR SQLStatement, LONG* value) override {
        return record("getLongQueryVal", SQLStatement, value);
    }
    HRESULT getStringQueryVal(BSTR SQLStatement, BSTR* strVal) override {
        return record("getStringQueryVal", SQLStatement, strVal);
    }
    HRESULT getSongIDsFromSongsTable(BSTR whereClause, BSTR* songIDs) override {
        return record("getSongIDsFromSongsTable", whereClause, songIDs);
    }
    HRESULT getFilePathForSong(LONG songID, BSTR* filePath) override {
        return record("getFilePathForSong", songID, filePath);
    }
    HRESULT getSourceForSong(LONG songID, LONG* source) override {
        return record("getSourceForSong", songID, source);
    }
    HRESULT getContentSourceFlagForSong(LONG songID, LONG* sourceFlag) override {
        return record("getContentSourceFlagForSong", songID, sourceFlag);
    }
    HRESULT getPlaylistPath(LONG playlistID, BSTR* playlistPortablePath) override {
        return record("getPlaylistPath", playlistID, playlistPortablePath);
    }
    HRESULT saveEQGenreLinks(BSTR userName) override {
        return record("saveEQGenreLinks", userName);
    }
    HRESULT changeMoniterFolder() override { return record("changeMoniterFolder"); }
    HRESULT addMusicItemForDeletion(LONG songID, LONG delCompl) override {
        return record("addMusicItemForDeletion", songID, delCompl);
    }
    HRESULT removeMusicItemsFromQ() override { return record("removeMusicItemsFromQ"); }
    HRESULT getSongIDFromPath(BSTR filePath, LONG* songID) override {
        return record("getSongIDFromPath", filePath, songID);
    }
    HRESULT removeImageItem(LONG imageID, LONG delCompl) override {
        return record("removeImageItem", imageID, delCompl);
    }
    HRESULT addSlideShow(VARIANT slideshowName, LONG sourceType, VARIANT path,
                         LONG* slideshowID) override {
        return record("addSlideShow", slideshowName, sourceType, path, slideshowID);
    }
    HRESULT removeSlideShow(LONG slideshowID) override {
        return record("removeSlideShow", slideshowID);
    }
    HRESULT renameSlideShow(LONG slideshowID, VARIANT slideshowName) override {
        return record("renameSlideShow", slideshowID, slideshowName);
    }
    HRESULT updateMediaMetaData(VARIANT metadataRecordset, LONG metadataType) override {
        return record("updateMediaMetaData", metadataRecordset, metadataType);
    }
    HRESULT addMediaItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                         LONG* mediaID) override {
        return record("addMediaItem", filePath, sourceType, fileMediaType, mediaID);
    }
    HRESULT removeMediaItem(VARIANT filePath, LONG delCompl) override {
        return record("removeMediaItem", filePath, delCompl);
    }
    HRESULT getMediaIDsFromTable(BSTR whereClause, LONG metadataType, BSTR* mediaIDs) override {
        return record("getMediaIDsFromTable", whereClause, metadataType, mediaIDs);
    }
    HRESULT getFilePathForImage(LONG imageID, BSTR* filePath) override {
        return record("getFilePathForImage", imageID, filePath);
    }
    HRESULT getMediaIDFromPath(BSTR filePath, LONG* mediaID) override {
        return record("getMediaIDFromPath", filePath, mediaID);
    }
    HRESULT getSourceForImage(LONG imageID, LONG* sourceType) override {
        return record("getSourceForImage", imageID, sourceType);
    }
    HRESULT removeImageItems(VARIANT imageIDs, LONG delCompl) override {
        return record("removeImageItems", imageIDs, delCompl);
    }
    HRESULT checkImageEditable(LONG imageID, LONG* pVal) override {
        return record("checkImageEditable", imageID, pVal);
    }
    HRESULT createSlideshowFromRecordset(VARIANT slideShowRecordSet, BSTR slideShowFilePath,
                                         LONG sourceType) override {
        return record("createSlideshowFromRecordset", slideShowRecordSet, slideShowFilePath,
                      sourceType);
    }
    // The file is not opened. parsedValues receives a string variant holding "answer".
    HRESULT parseXML(BSTR filePath, LONG sourceType, VARIANT* parsedValues) override {
        return record("parseXML", filePath, sourceType, parsedValues);
    }
    HRESULT getMp3PicPath(BSTR filePath, BSTR* picPath) override {
        return record("getMp3PicPath", filePath, picPath);
    }
    HRESULT getLyrics(BSTR filePath, BSTR* lyricsText) override {
        return record("getLyrics", filePath, lyricsText);
    }
    HRESULT attachMediaAsset(BSTR filePath, LONG mediaType, VARIANT mediaIDs) override {
        return record("attachMediaAsset", filePath, mediaType, mediaIDs);
    }
    HRESULT deleteMediaAssets(VARIANT mediaIDs) override {
        return record("deleteMediaAssets", mediaIDs);
    }
    HRESULT appendMediaAssets(VARIANT mediaFilePaths, LONG mediaType, BSTR slideShowFilePath,
                              LONG sourceType) override {
        return record("appendMediaAssets", mediaFilePaths, mediaType, slideShowFilePath,
                      sourceType);
    }
    HRESULT updateAssetAttributes(VARIANT mediaIDs, LONG attributeType, BSTR value) override {
        return record("updateAssetAttributes", mediaIDs, attributeType, value);
    }
    // The result is a VT_BSTR variant, not a dispatch object, so a caller can pass it along but
    // cannot use it as a recordset.
    HRESULT getSlideshowRecordset(VARIANT* slideShowRecordSet) override {
        return record("getSlideshowRecordset", slideShowRecordSet);
    }
    HRESULT appendMediaAssetsFromSlideshow(VARIANT selectedRecordset, BSTR slideShowFilePath,
                                           LONG sourceType) override {
        return record("appendMediaAssetsFromSlideshow", selectedRecordset, slideShowFilePath,
                      sourceType);
    }
    HRESULT getPCCrawlStatus(LONG* status) override { return record("getPCCrawlStatus", status); }
    HRESULT getPDCrawlStatus(LONG* status) override { return record("getPDCrawlStatus", status); }
    HRESULT stopLocalCrawlThread() override { return record("stopLocalCrawlThread"); }
    HRESULT createEmptySlideshow(BSTR filePath, LONG sourceType) override {
        return record("createEmptySlideshow", filePath, sourceType);
    }
    HRESULT getSlideShowIDFromPath(BSTR path, LONG sourceType, LONG* slideshowID) override {
        return record("getSlideShowIDFromPath", path, sourceType, slideshowID);
    }
    HRESULT addMediaItemForDeletion(LONG songID, LONG delCompl, LONG mediaType) override {
        return record("addMediaItemForDeletion", songID, delCompl, mediaType);
    }
    HRESULT removeMediaItemsFromQ() override { return record("removeMediaItemsFromQ"); }
    HRESULT contentFilesCopied() override { return record("contentFilesCopied"); }
    // bAsync is only written to the entry. The call is recorded before the method returns,
    // whichever value is passed.
    HRESULT firmwareUpdate(BSTR strFileName, LONG userPickedFile, LONG bAsync) override {
        return record("firmwareUpdate", strFileName, userPickedFile, bAsync);
    }
    HRESULT sendFileToDevice(BSTR sourceFilePath, BSTR destFilePath, LONG updateDB) override {
        return record("sendFileToDevice", sourceFilePath, destFilePath, updateDB);
    }
    HRESULT cancelTransfer() override { return record("cancelTransfer"); }
    HRESULT receiveFileFromDevice(BSTR bstrSourceFilePath, BSTR bstrDestFilePath) override {
        return record("receiveFileFromDevice", bstrSourceFilePath, bstrDestFilePath);
    }
    HRESULT pluginCleanUp(LONG cleanUpCode) override {
        return record("pluginCleanUp", cleanUpCode);
    }
    HRESULT getDeviceDBRecordCount(LONG* recCount) override {
        return record("getDeviceDBRecordCount", recCount);
    }
    HRESULT getFirmwareVersion(BSTR* firmwareVersion) override {
        return record("getFirmwareVersion", firmwareVersion);
    }
    HRESULT recoverMBX() override { return record("recoverMBX"); }
    HRESULT refreshMBX(LONG opCode) override { return record("refreshMBX", opCode); }

  private:
    // Written as a signed decimal, so -1 appears as "-1".
    static std::string text(LONG v) { return std::to_string(v); }
    static std::string text(LONGLONG v) { return std::to_string(v); }
    // Keeps a null BSTR apart from an empty one, although COM code usually treats them alike: null
    // gives the word "null", while an empty string adds nothing after the separating space. The
    // string is only read and stays the caller's.
    static std::string text(BSTR v) {
        return v ? talmo::toUtf8(std::u16string(talmo::com::bstrText(v))) : "null";
    }
    // The type tag is compared exactly, so only a plain BSTR or I4 shows its value. Anything else
    // shows the tag in decimal: an empty variant gives "vt0", and an array of variants, 0x2000
    // plus 12, gives "vt8204". Array contents and by-reference values are therefore not visible in
    // the entry.
    static std::string text(const VARIANT& v) {
        if (v.vt == VT_DISPATCH) return "dispatch";
        if (v.vt == VT_BSTR) return text(v.bstrVal);
        if (v.vt == VT_I4) return text(v.lVal);
        return "vt" + std::to_string(v.vt);
    }
    // The pointer is not looked at, so a null one gives "dispatch" too. The word matches the one
    // used for a VT_DISPATCH variant.
    static std::string text(IDispatch*) { return "dispatch"; }
    // Out parameters get answers the test can recognise.
    static std::string text(LONG* v) {
        // A null pointer is tolerated and still recorded as "out", so the entry does not show
        // whether the caller supplied storage.
        if (v) *v = 42;
        return "out";
    }
    static std::string text(BSTR* v) {
        // The old value is overwritten without being freed, so the caller should pass in a pointer
        // that owns nothing. It owns the new string and releases it with SysFreeString.
        if (v) *v = SysAllocString(u"answer");
        return "out";
    }
    static std::string text(VARIANT* v) {
        if (v) {
            // Releases whatever the variant held before its tag and value are replaced. On an
            // uninitialised variant this would act on garbage. Afterwards the caller owns the
            // string and frees it with VariantClear.
            VariantClear(v);
            v->vt = VT_BSTR;
            v->bstrVal = SysAllocString(u"answer");
        }
        return "out";
    }
    static std::string text(IDispatch** v) {
        // Null means there is no reference for the caller to release.
        if (v) *v = nullptr;
        return "out";
    }
    // Arguments are taken by value, so pointers are copied but not the strings or objects behind
    // them, and writes through out pointers reach the caller's variables. The type of each
    // argument selects its text overload at compile time.
    template <typename... A>
    HRESULT record(const char* name, A... args) {
        // The fold below runs over the arguments from left to right, putting one space before
        // each. Arguments are not quoted, so a path such as C:\My Music looks like two words in
        // the entry.
        std::string entry = name;
        ((entry += " " + text(args)), ...);
        // Comes after the fold, so the entry is complete and the out parameters are already filled
        // in.
        calls.push_back(entry);
        return answer;
    }
};

}  // namespace desktest
