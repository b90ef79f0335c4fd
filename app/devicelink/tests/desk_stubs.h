// Every member of the application control's five interfaces answering E_NOTIMPL: the fakes of
// the device link's tests derive from these and override what they play. Made from
// desk/include/desk/desk_api.h by listing its members.
#pragma once

#include "desk/desk_api.h"
#include "win/comserver.h"

namespace devicelinktest {

// The struct closes out every pure member of the interface, so a fake that derives from it can be
// created after overriding just the calls its test cares about. The bodies touch neither arguments
// nor state, which leaves a call nobody planned for visible as a failed HRESULT instead of a quiet
// success. Each override must match the interface exactly: a changed parameter type there stops
// this header from compiling, and a newly added pure member makes the struct and the fakes built
// on it abstract until it is listed here.
struct AppCtrlStubs : talmo::com::DispatchImpl<IPCAppCtrl6_CE001> {
    // No pointer is written on failure, so a caller must start from a null IDispatch* and test the
    // HRESULT before using it. A fake that does hand out an object through such a getter follows
    // the COM rule: it calls AddRef for the caller, who releases it later.
    HRESULT get_Player(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Recorder(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Portable(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Preferences(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_ContentUtils(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_Equalizer(IDispatch**) override { return E_NOTIMPL; }
    // ContentUtilsStubs declares cdArrived, cdRemoved and interProcessData with the same
    // signatures. The two structs share no code, so a fake that plays one of these events here
    // still answers E_NOTIMPL to the same call on the other interface.
    HRESULT cdArrived(VARIANT) override { return E_NOTIMPL; }
    HRESULT cdRemoved(VARIANT) override { return E_NOTIMPL; }
    HRESULT interProcessData(VARIANT) override { return E_NOTIMPL; }
    // Properties come as a get_ and a put_ half, and each half fails by itself. A fake that
    // overrides put_ alone accepts a value that nobody can read back, so a test of a round trip
    // needs both halves and a field in the fake to hold the value.
    HRESULT get_cacheRecordSet(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_cacheRecordSet(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_CDWriter(IDispatch**) override { return E_NOTIMPL; }
    HRESULT uiLoaded() override { return E_NOTIMPL; }
    HRESULT get_bkgPicture(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_bkgPicture(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_AppDir(VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_CommMgrCtrl(IDispatch**) override { return E_NOTIMPL; }
    HRESULT get_CommMgrSessionID(LONG*) override { return E_NOTIMPL; }
    // The LONG* would carry the cookie that the matching unadvise call takes. As nothing is stored
    // here, the caller's variable keeps its old value and must not be passed on as a cookie. A
    // fake that plays the event needs the pair, and has to keep its own reference to the sink for
    // as long as it means to call it.
    HRESULT adviseOnDlgDestJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnDlgDestJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT onDlgDestDone(LONG, LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT getDisplayString(LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT onWindowClosed(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnWindowClosedJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    // The advise half above carries the JavaScript suffix and this one does not. The names have to
    // stay as the interface spells them, since override rejects a tidied name.
    HRESULT unadviseOnWindowClosed(LONG) override { return E_NOTIMPL; }
    HRESULT get_dlgDestParams(LONG*) override { return E_NOTIMPL; }
    HRESULT put_dlgDestParams(LONG) override { return E_NOTIMPL; }
    HRESULT editBusySongIDList(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT getBusySongIDList(VARIANT*) override { return E_NOTIMPL; }
    HRESULT onDelete(LONG) override { return E_NOTIMPL; }
    HRESULT adviseOnDeleteJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnDeleteJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT initBusyCursor() override { return E_NOTIMPL; }
    HRESULT endBusyCursor() override { return E_NOTIMPL; }
    HRESULT get_shuffleSongIDs(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_shuffleSongIDs(VARIANT) override { return E_NOTIMPL; }
    HRESULT invokeVersionDlg() override { return E_NOTIMPL; }
    HRESULT invokePortableSplashScreenDlg() override { return E_NOTIMPL; }
    HRESULT getHeadingHeight(IDispatch*, LONG*) override { return E_NOTIMPL; }
    HRESULT isLocalDirReadOnly(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT get_playingSongID(LONG*) override { return E_NOTIMPL; }
    HRESULT put_playingSongID(LONG) override { return E_NOTIMPL; }
    HRESULT getDragSourceObj(BSTR, IDispatch**) override { return E_NOTIMPL; }
    // The object arrives as a borrowed pointer. A fake that remembers it for getDragSourceObj has
    // to AddRef it when storing, AddRef again for each caller it hands it to, and release its own
    // reference when the slot is replaced or the fake goes away.
    HRESULT setDragSourceObj(BSTR, IDispatch*) override { return E_NOTIMPL; }
    HRESULT get_playStatus(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_playStatus(BSTR) override { return E_NOTIMPL; }
    // The result is a ULONG here, while most numeric results of this interface are LONG. The two
    // are distinct types in C++, so an overriding fake that writes LONG* does not match and
    // override reports it.
    HRESULT checkDiscType(VARIANT, ULONG*) override { return E_NOTIMPL; }
    HRESULT getActiveCDDriveLetter(BSTR*) override { return E_NOTIMPL; }
    HRESULT processPortableSplashScreen(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getBitmapInfo(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_ContentSync(IDispatch**) override { return E_NOTIMPL; }
    // The answer travels in the LONG, apart from the HRESULT. E_NOTIMPL therefore means that the
    // question was not answered, not that the folder is read-only; a test of the refusing case
    // needs a fake that returns S_OK and stores 0.
    HRESULT canWriteToFolder(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT get_imagePath(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_imagePath(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnImageChangeJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnImageChangeJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT adviseOnSlideShowOverJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnSlideShowOverJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT slideShowOver() override { return E_NOTIMPL; }
    HRESULT adviseOnPlayFJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPlayFJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT playForegroundSong(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnPlaySSSongsJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPlaySSSongsJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT playSlideShowSongs() override { return E_NOTIMPL; }
    HRESULT setSlideShowRepeatState(ULONG) override { return E_NOTIMPL; }
    HRESULT getSlideShowRepeatState(ULONG*) override { return E_NOTIMPL; }
    HRESULT playBackgroundSong(BSTR) override { return E_NOTIMPL; }
    HRESULT adviseOnPlayBJavaScript(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPlayBJavaScript(LONG) override { return E_NOTIMPL; }
    HRESULT getDeviceDBRecordCount(LONG*) override { return E_NOTIMPL; }
};

// This is the widest of the stub sets, and it mixes single-item calls with list calls of nearly
// the same name. A fake has to override the exact one the code under test uses: playing
// removeMusicItem, for example, does nothing for a caller of removeMusicItems, which still gets
// E_NOTIMPL.
struct ContentUtilsStubs : talmo::com::DispatchImpl<IPCContentUtils6_CE001> {
    // A crawl refused here never starts, and no status or done event follows from the stub. Code
    // that waits for the done event after ignoring this HRESULT would wait for nothing, so a fake
    // that accepts the call must also raise the event itself.
    HRESULT crawlLocalDrive(VARIANT, VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT stopCrawlLocalDrive() override { return E_NOTIMPL; }
    HRESULT adviseOnLocalCrawlStatus(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT adviseOnLocalCrawlDone(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnLocalCrawlDone(LONG) override { return E_NOTIMPL; }
    HRESULT unadviseOnLocalCrawlStatus(LONG) override { return E_NOTIMPL; }
    HRESULT get_MusicDBFullPath(VARIANT*) override { return E_NOTIMPL; }
    // A VARIANT passed by value still belongs to the caller, including a string or array inside
    // it. An overriding fake may read it during the call, but it must not clear it, and it has to
    // copy whatever it wants to look at after returning.
    HRESULT updateSongMetaData(VARIANT) override { return E_NOTIMPL; }
    HRESULT crawlPortable(VARIANT, VARIANT) override { return E_NOTIMPL; }
    HRESULT stopCrawlPortable() override { return E_NOTIMPL; }
    HRESULT adviseOnPortableCrawlStatus(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT adviseOnPortableCrawlDone(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnPortableCrawlDone(LONG) override { return E_NOTIMPL; }
    HRESULT unadviseOnPortableCrawlStatus(LONG) override { return E_NOTIMPL; }
    HRESULT cdArrived(VARIANT) override { return E_NOTIMPL; }
    HRESULT cdRemoved(VARIANT) override { return E_NOTIMPL; }
    HRESULT interProcessData(VARIANT) override { return E_NOTIMPL; }
    HRESULT adviseOnContentChanged(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnContentChanged(LONG) override { return E_NOTIMPL; }
    HRESULT get_needLocalDiskCrawl(LONG*) override { return E_NOTIMPL; }
    HRESULT put_needLocalDiskCrawl(LONG) override { return E_NOTIMPL; }
    HRESULT addMusicItem(VARIANT, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT removeMusicItem(LONG, LONG) override { return E_NOTIMPL; }
    // Of the eight arguments the last is the sole pointer, so it is the one place where an answer
    // can come back. When the call fails it is left as it was, and a caller that reads it without
    // checking the HRESULT would work with its own starting value.
    HRESULT addPlaylist(VARIANT, LONG, VARIANT, LONG, VARIANT, VARIANT, LONG, LONG*) override {
        return E_NOTIMPL;
    }
    // One call removes one playlist, unlike the batched song removal. The clean-up test relies on
    // that: in playlist mode it expects two records in order, "removePlaylist 32" and then
    // "removePlaylist 33".
    HRESULT removePlaylist(LONG) override { return E_NOTIMPL; }
    HRESULT removePlaylistItem(LONG) override { return E_NOTIMPL; }
    HRESULT addPlaylistItem(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT renamePlaylist(LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT reorderPlaylist(LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT adviseOnInterProcessSongIDs(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT unadviseOnInterProcessSongIDs(LONG) override { return E_NOTIMPL; }
    HRESULT lockboxComInit() override { return E_NOTIMPL; }
    HRESULT cleanLockboxCom() override { return E_NOTIMPL; }
    HRESULT getMediaFilesFromDir(VARIANT, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_addSongIDsToPL(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_addSongIDsToPL(VARIANT) override { return E_NOTIMPL; }
    HRESULT getLockboxSongPathFromSongID(LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT registerCDDB() override { return E_NOTIMPL; }
    HRESULT checkCD() override { return E_NOTIMPL; }
    HRESULT getCDDrives(VARIANT*) override { return E_NOTIMPL; }
    HRESULT submitDiscInfo(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_doStatusCallback(LONG*) override { return E_NOTIMPL; }
    HRESULT put_doStatusCallback(LONG) override { return E_NOTIMPL; }
    HRESULT addToPLDone() override { return E_NOTIMPL; }
    HRESULT removePortableFromDB() override { return E_NOTIMPL; }
    HRESULT checkSongEditable(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT checkFile(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT fileGetExt(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    HRESULT fileTruncateExt(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    // The clean-up tests expect the songs of a run in a single call, with the ids as
    // comma-separated text in the VARIANT and 1 in the LONG, as in "removeMusicItems 12,13 1". A
    // fake that records calls has to keep that form, because the tests compare the whole string.
    HRESULT removeMusicItems(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT crawlDataCD(VARIANT, VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT getCDDBInfo(BSTR) override { return E_NOTIMPL; }
    HRESULT addPlaylistItems(LONG, VARIANT, BSTR*) override { return E_NOTIMPL; }
    HRESULT removePlaylistItems(VARIANT) override { return E_NOTIMPL; }
    // A returned key of 0 and a failed call are different outcomes, and the stub gives the second.
    // The four getters that map between fields and keys differ in whether the third argument is a
    // BSTR or a LONG, so an override copied from a neighbour needs that type checked.
    HRESULT getPKFromStrField(BSTR, BSTR, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getPKFromLongField(BSTR, BSTR, LONG, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getStrFieldFromPK(BSTR, BSTR, LONG, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getLongFieldFromPK(BSTR, BSTR, LONG, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getLongQueryVal(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getStringQueryVal(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getSongIDsFromSongsTable(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getFilePathForSong(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getSourceForSong(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT getContentSourceFlagForSong(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT getPlaylistPath(LONG, BSTR*) override { return E_NOTIMPL; }
    // The spelling belongs to the interface. Correcting it here alone would leave a function that
    // overrides nothing, which the override keyword turns into a compile error.
    HRESULT notifyMoniterFolderChange() override { return E_NOTIMPL; }
    HRESULT addMusicItemForDeletion(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT removeMusicItemsFromQ() override { return E_NOTIMPL; }
    HRESULT getSongIDFromPath(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT updateMediaMetaData(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT addMediaItem(VARIANT, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT removeMediaItem(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT addSlideShow(VARIANT, LONG, VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT removeSlideShow(LONG) override { return E_NOTIMPL; }
    HRESULT removeImageItems(VARIANT, LONG) override { return E_NOTIMPL; }
    HRESULT getMediaIDsFromTable(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getFilePathForImage(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT getSourceForImage(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT getMediaIDFromPath(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT createSlideshowFromRecordset(VARIANT, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT renameSlideShow(LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT parseXML(BSTR, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getMp3PicPath(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT getLyrics(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT attachMediaAsset(BSTR, LONG, VARIANT) override { return E_NOTIMPL; }
    HRESULT deleteMediaAssets(VARIANT) override { return E_NOTIMPL; }
    HRESULT appendMediaAssets(VARIANT, LONG, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT updateAssetAttributes(VARIANT, LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT getSlideshowRecordset(VARIANT*) override { return E_NOTIMPL; }
    HRESULT appendMediaAssetsFromSlideshow(VARIANT, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT getPCCrawlStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT getPDCrawlStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT stopLocalCrawlThread() override { return E_NOTIMPL; }
    HRESULT createEmptySlideshow(BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT getSlideShowIDFromPath(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT addMediaItemForDeletion(LONG, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT removeMediaItemsFromQ() override { return E_NOTIMPL; }
};

// Playback, transfer, recording, recovery and event members sit together in this set, and their
// naming varies: onAdvise and adviseOn, onUnadvise and onUnAdvise. Since the interface settles the
// names, a new fake does best to copy a signature from here instead of typing it from memory. The
// order of the members has no effect, because the vtable slots come from the interface.
struct PortableStubs : talmo::com::DispatchImpl<IPCPortable6_CE001> {
    HRESULT transPlay(BSTR) override { return E_NOTIMPL; }
    HRESULT transStop() override { return E_NOTIMPL; }
    HRESULT transPlayPrevious() override { return E_NOTIMPL; }
    HRESULT transPlayNext() override { return E_NOTIMPL; }
    HRESULT transTogglePause() override { return E_NOTIMPL; }
    HRESULT transToggleMute() override { return E_NOTIMPL; }
    HRESULT transToggleRecord(BSTR) override { return E_NOTIMPL; }
    HRESULT transToggleFastForward() override { return E_NOTIMPL; }
    HRESULT transToggleRewind() override { return E_NOTIMPL; }
    HRESULT onAdviseConnect(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnadviseConnect(LONG) override { return E_NOTIMPL; }
    HRESULT onAdviseDisconnect(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnadviseDisconnect(LONG) override { return E_NOTIMPL; }
    // Four of the arguments are plain LONGs, so the compiler cannot notice two of them being
    // swapped, either in a caller or in a fake. A fake that records the call makes such a mix-up
    // visible by writing the values down in order of position.
    HRESULT transferAddFile(VARIANT, LONG, VARIANT, LONG, LONG, LONG, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT transferCancel() override { return E_NOTIMPL; }
    // This pair puts On after the verb, whereas the connection events above use onAdviseConnect
    // and onUnadviseConnect. The unadvise half also stands first here, which makes no difference
    // to callers.
    HRESULT unadviseOnContentTransferProgress(LONG) override { return E_NOTIMPL; }
    HRESULT adviseOnContentTransferProgress(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT transferStart() override { return E_NOTIMPL; }
    // The result is a signed 32-bit number, so a fake can report at most 2,147,483,647 in whatever
    // unit the caller expects. A larger value must be scaled or capped before it is stored, or it
    // turns negative.
    HRESULT transferGetDiskFreeSpace(VARIANT, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT transferGetDiskTotalSpace(VARIANT, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT sessionGetSessionID(LONG*) override { return E_NOTIMPL; }
    // With the stub the caller's LONG keeps its old content, so a test of an absent player cannot
    // rely on it. The fake has to return S_OK and store 0 to say plainly that nothing is
    // connected.
    HRESULT get_sessionIsAnyConnected(LONG*) override { return E_NOTIMPL; }
    HRESULT transChangeVolumeLevel(LONG) override { return E_NOTIMPL; }
    HRESULT transferFilesInQueue(LONG*) override { return E_NOTIMPL; }
    HRESULT getErrorString(ULONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT onAdviseOnTransChange_MuteState(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseOnTransChange_PlayRecord(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseOnTransChange_PlaylistIndex(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseOnTransChange_RepeatState(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseOnTransChange_TrackTime(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseOnTransChange_VolumeLevel(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnadviseOnTransChange_MuteState(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseOnTransChange_PlayRecord(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseOnTransChange_PlaylistIndex(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseOnTransChange_RepeatState(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseOnTransChange_TrackTime(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseOnTransChange_VolumeLevel(LONG) override { return E_NOTIMPL; }
    HRESULT get_versionID(LONG*) override { return E_NOTIMPL; }
    HRESULT playlistGetSize(LONG*) override { return E_NOTIMPL; }
    HRESULT playlistClearAllSongs() override { return E_NOTIMPL; }
    HRESULT playlistClearSingleSong(LONG) override { return E_NOTIMPL; }
    HRESULT playlistLoadPlayList(BSTR) override { return E_NOTIMPL; }
    HRESULT playlistInsertSingleSong(LONG, BSTR) override { return E_NOTIMPL; }
    // A BSTR result is allocated by the callee and freed by the caller. The stub allocates
    // nothing, so there is nothing to free; an overriding fake must return a fresh string from
    // SysAllocString on each call, never a pointer to its own buffer.
    HRESULT playlistGetDML(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT playlistGetIndex(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT prefsGetRecordingTypes(VARIANT*) override { return E_NOTIMPL; }
    HRESULT prefsGetRecordingFormats(VARIANT*) override { return E_NOTIMPL; }
    HRESULT prefsGetRecordingBitRates(LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getCommMgrState(ULONG, ULONG*) override { return E_NOTIMPL; }
    // Five ULONGs in a row precede the text, and a call with two of them exchanged still compiles.
    // As nothing comes back but the HRESULT, a fake has to store the values if a test is to check
    // them.
    HRESULT prefsSetActiveRecording(ULONG, ULONG, ULONG, ULONG, ULONG, BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT firmwareUpdate(BSTR, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetRecordingSourceFile(BSTR) override { return E_NOTIMPL; }
    HRESULT get_currentSong(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_currentSong(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_currentSongIndex(LONG*) override { return E_NOTIMPL; }
    HRESULT put_currentSongIndex(LONG) override { return E_NOTIMPL; }
    HRESULT get_totalNoOfSongs(LONG*) override { return E_NOTIMPL; }
    HRESULT put_totalNoOfSongs(LONG) override { return E_NOTIMPL; }
    HRESULT onAdviseOnRecordDone(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnAdviseOnRecordDone(LONG) override { return E_NOTIMPL; }
    HRESULT onAdviseOnRecordStatus(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnAdviseOnRecordStatus(LONG) override { return E_NOTIMPL; }
    HRESULT stopRecord() override { return E_NOTIMPL; }
    HRESULT onAdviseOnDlgProgWndClose(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnAdviseOnDlgProgWndClose(LONG) override { return E_NOTIMPL; }
    HRESULT getPortableID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_recordingType(LONG*) override { return E_NOTIMPL; }
    HRESULT put_recordingType(LONG) override { return E_NOTIMPL; }
    HRESULT getFirmwareVersion(BSTR*) override { return E_NOTIMPL; }
    HRESULT prefsGetActiveRecording(VARIANT*) override { return E_NOTIMPL; }
    // This property uses VARIANT_BOOL, where true is VARIANT_TRUE, which is -1. A fake that stores
    // 1 passes a plain test for non-zero but fails a comparison with VARIANT_TRUE.
    HRESULT get_firstPortableConnectionMade(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_firstPortableConnectionMade(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT getFileSize(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT verifyDirectory(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT get_hasBootBlock(LONG*) override { return E_NOTIMPL; }
    HRESULT transGetVolumeLevel(LONG*) override { return E_NOTIMPL; }
    HRESULT getVolumeCount(LONG*) override { return E_NOTIMPL; }
    HRESULT getVolumeDML(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT paramReceiveParameterFile(ULONG, BSTR) override { return E_NOTIMPL; }
    HRESULT paramSendParameterFile(ULONG, BSTR) override { return E_NOTIMPL; }
    HRESULT paramDeleteParameter(ULONG) override { return E_NOTIMPL; }
    HRESULT get_musicFolder(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_alternateFolder(BSTR*) override { return E_NOTIMPL; }
    HRESULT onAdviseRecoveryDone(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseFMImageNotFound(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdviseRegionalFileNotFound(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onAdvisePBDatabaseFileNotFound(VARIANT, LONG*) override { return E_NOTIMPL; }
    HRESULT onUnadviseRecoveryDone(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseFMImageNotFound(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadviseRegionalFileNotFound(LONG) override { return E_NOTIMPL; }
    HRESULT onUnadvisePBDatabaseFileNotFound(LONG) override { return E_NOTIMPL; }
    // The full clean-up test expects exactly one RecoverMBX record per run, so a fake must record
    // this call even though it returns no data. refreshMBX below is a separate member with a LONG
    // argument, and overriding one leaves the other failing.
    HRESULT RecoverMBX(BSTR) override { return E_NOTIMPL; }
    HRESULT invokeFrmImageDownloadDlg() override { return E_NOTIMPL; }
    HRESULT get_portableReady(LONG*) override { return E_NOTIMPL; }
    HRESULT restoreFrmImage(LONG*) override { return E_NOTIMPL; }
    HRESULT get_photoFolder(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_playlistFolder(BSTR*) override { return E_NOTIMPL; }
    HRESULT transferClear() override { return E_NOTIMPL; }
    HRESULT sourceNotFoundCount(LONG*) override { return E_NOTIMPL; }
    HRESULT getMissingFiles(VARIANT*) override { return E_NOTIMPL; }
    HRESULT getDeviceNodeID(BSTR*) override { return E_NOTIMPL; }
    HRESULT refreshMBX(LONG) override { return E_NOTIMPL; }
};

// Nearly all of these settings cross as BSTR, numbers included, so a fake that answers a bit rate
// or a write speed allocates text instead of filling in a LONG. Several properties have a get_
// half alone and cannot be set through this interface. None of the stubs remembers anything, so a
// value that was put is gone.
struct PreferencesStubs : talmo::com::DispatchImpl<IPCPreferences6_CE001> {
    HRESULT get_autoCDPlay(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_autoCDPlay(BSTR) override { return E_NOTIMPL; }
    HRESULT get_availableReclaimFileTypes(BSTR*) override { return E_NOTIMPL; }
    HRESULT reclaimFileTypes(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT get_reclaimedFileTypes(BSTR*) override { return E_NOTIMPL; }
    HRESULT revertFileTypes(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT get_currentCDWDriveLetter(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_currentCDWDriveLetter(BSTR) override { return E_NOTIMPL; }
    HRESULT get_availableCDRWDriveLetters(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_availableCDRWDriveNames(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_currentCDRWDriveName(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_currentAvailableCDRWWriteSpeeds(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_currentCDRWWriteSpeed(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_currentCDRWWriteSpeed(BSTR) override { return E_NOTIMPL; }
    HRESULT get_CDRWWriteSpeedUnits(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_currentCDDriveAvailableWriteModes(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_currentCDDriveWriteMode(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_currentCDDriveWriteMode(BSTR) override { return E_NOTIMPL; }
    HRESULT get_recordingLocation(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_recordingLocation(BSTR) override { return E_NOTIMPL; }
    HRESULT get_currentEncoderBitrate(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_currentEncoderBitrate(BSTR) override { return E_NOTIMPL; }
    HRESULT get_currentEncoderAvailableBitrates(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_currentEncoder(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_currentEncoder(BSTR) override { return E_NOTIMPL; }
    HRESULT get_availableEncoders(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_LockboxProxyAuth(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_LockboxProxyAuth(BSTR) override { return E_NOTIMPL; }
    HRESULT get_LockboxProxyPort(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_LockboxProxyPort(BSTR) override { return E_NOTIMPL; }
    HRESULT get_LockboxProxyServer(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_LockboxProxyServer(BSTR) override { return E_NOTIMPL; }
    HRESULT get_LockboxQuality(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_LockboxQuality(BSTR) override { return E_NOTIMPL; }
    HRESULT get_LockboxEmailPasswd(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_LockboxEmailPasswd(BSTR) override { return E_NOTIMPL; }
    HRESULT get_LockboxEmailID(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_LockboxEmailID(BSTR) override { return E_NOTIMPL; }
    // The stub reads and writes no registry at all, so a test that reaches it leaves the machine's
    // settings as they were. A fake with registry behaviour needs a store of its own, keyed by the
    // text arguments, and shared by the set, get, is and del members if they are to agree.
    HRESULT setRegStringValue(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT getRegStringValue(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT setRegLongValue(BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT getRegLongValue(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT getSubKeyNames(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_PCContentSyncDefaultDir(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_PCContentSyncDefaultDir(BSTR) override { return E_NOTIMPL; }
    HRESULT get_PortableContentSyncDefaultDir(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_PortableContentSyncDefaultDir(BSTR) override { return E_NOTIMPL; }
    HRESULT get_EnableAutoContentSync(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_EnableAutoContentSync(BSTR) override { return E_NOTIMPL; }
    HRESULT get_DownloadDefaultDir(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_DownloadDefaultDir(BSTR) override { return E_NOTIMPL; }
    HRESULT browseForFolder(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT get_PCContentSlideShowDefaultDir(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_PCContentSlideShowDefaultDir(BSTR) override { return E_NOTIMPL; }
    // Whether the value exists is told through the LONG, not through the HRESULT. A caller that
    // takes a failed call for "no such value" would behave the same with this stub as with a fake
    // that stores 0, so a test that has to tell the two apart must override it.
    HRESULT isRegStringValue(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT delRegStringValue(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
};

// The smallest set, with four queries that answer through a VARIANT and four commands that return
// nothing but the HRESULT. For the queries a failed call is not an empty list: the VARIANT is not
// even initialised here, so the caller must have run VariantInit on it before it reads or clears
// it.
struct ContentSyncStubs : talmo::com::DispatchImpl<IPCContentSync6_CE001> {
    HRESULT getAllMediaInPCSyncDir(LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getAllMediaInPortableSyncDir(LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getMediaOnlyInPCSyncDir(LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT getMediaOnlyInPortableSyncDir(LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    // The two copy directions have identical parameter lists, so a call to the wrong one compiles
    // without complaint. A fake that records the member's name along with its arguments lets a
    // test tell which direction was asked for.
    HRESULT syncPCFromPortable(LONG, LONG, BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT syncPortableFromPC(LONG, LONG, BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    HRESULT cancelAllSyncOperations() override { return E_NOTIMPL; }
    HRESULT enableEQSync(LONG, BSTR) override { return E_NOTIMPL; }
};

}  // namespace devicelinktest
