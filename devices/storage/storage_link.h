// PCQsStorageLink7: the object, its session state and the operations its parts share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_utils.h"
#include "common/worker_thread.h"
#include "devicedb/mirrorbook.h"
#include "qs_storage_link.h"
#include "records.h"
#include "volume_soundness.h"
#include "win/comserver.h"
#include "win/file.h"
#include "win/mswmdm.h"

struct IMetaDataRW6_CE001;

namespace talmo::devices {

struct CopyJob;

// The player's path split into its database columns: FPTH (folder below the root, with a
// trailing backslash; "\" for the root) and FNAM.
struct PlayerPath {
    std::u16string folder;
    std::u16string name;
};
PlayerPath splitPlayerPath(std::u16string_view path);
// Root + FPTH (left out when it is "\") + FNAM.
std::u16string joinPlayerPath(std::u16string_view root, std::u16string_view folder,
                              std::u16string_view name);
// "*" becomes "#", blanks (U+0020) around are removed.
std::u16string cleanTagText(std::u16string_view text);
// The file name without its extension (the whole name when it has no ".").
std::u16string titleFromFileName(std::u16string_view name);
// Whether the extension of `path` (from its last ".") is one of the ";"-separated entries of
// `list`, compared whole and without regard to ASCII case.
bool extensionListed(std::u16string_view path, std::u16string_view list);

// The last error as a result; a failure that set none is still one.
inline HRESULT lastErrorResult() {
    const DWORD e = GetLastError();
    return HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE);
}

// The columns a compaction carries over, in the kinds settled for this system (TOTALTIME and
// TYER are numbers).
struct CompactionEntry {
    std::u16string texts[10];
    std::int32_t numbers[12] = {};
    std::int32_t du5 = 0;
};
// Those columns of a record, and a new record filled with them.
CompactionEntry compactionEntryOf(PCMirrorBookRecord* record);
void fillRecordFromCompactionEntry(const CompactionEntry& entry, PCMirrorBookRecord* record);

// For the programs of test builds alone: a point of a removal ("unrecorded": the records'
// removal on the disk, the files not removed yet) where a test may end the process as a kill
// there would, or time a power cut.
using DeletionStop = void (*)(const char* point);
void setDeletionStop(DeletionStop stop);

class CPCQsStorageLink7 : public com::ObjectRoot<CPCQsStorageLink7>,
                          public com::CoClass<CPCQsStorageLink7, CLSID_PCQsStorageLink7>,
                          public com::DispatchImpl<IPortableDeviceMgr6>,
                          public com::ConnectionPointContainerImpl {
  public:
    using Interfaces = com::Interfaces<IPortableDeviceMgr6, com::As<IDispatch, IPortableDeviceMgr6>,
                                       IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"QsStorageLink.PCQsStorageLink.1";
    static const std::u16string_view registryScript;

    CPCQsStorageLink7();
    void FinalRelease();

    // ---- session (storage_link.cpp) ----
    HRESULT setActiveDevice(BSTR activeDevice) override;
    HRESULT setWMDMDeviceManager(IUnknown* manager) override;
    HRESULT getDeviceName(BSTR* deviceName) override;
    HRESULT getConnectedDeviceCount(LONG* count) override;
    HRESULT queryDeviceStatus(LONG* status) override;
    HRESULT getDeviceParameters(_DeviceParameters* params) override;
    HRESULT getFormatSupport(VARIANT* formats, LONG* formatCount, VARIANT* mimes,
                             LONG* mimeCount) override;
    HRESULT cancelCurrentOperation() override;
    HRESULT cleanUp(LONG lcleanup) override;
    HRESULT isDeviceConnected(LONG*) override { return E_NOTIMPL; }
    HRESULT sendCustomMTPCommand(VARIANT*) override { return E_NOTIMPL; }
    HRESULT syncPCWithDevice() override { return E_NOTIMPL; }
    HRESULT reserved1() override { return E_NOTIMPL; }
    HRESULT reserved2() override { return E_NOTIMPL; }
    HRESULT reserved3() override { return E_NOTIMPL; }
    HRESULT reserved4() override { return E_NOTIMPL; }
    HRESULT reserved5() override { return E_NOTIMPL; }
    HRESULT copyContentFromDevice(BSTR, BSTR) override { return S_OK; }

    // ---- the player's database (device_database.cpp) ----
    HRESULT setDeviceNodeID(BSTR deviceNodeID) override;
    HRESULT createDeviceDB() override;
    HRESULT updateDeviceDB(VARIANT* musicItems, LONG createFreshIfMissing,
                           VARIANT* songIDList) override;
    HRESULT refreshDeviceDB(LONG refreshOpCode) override;
    HRESULT getDeviceContentListFromDB(VARIANT* musicItems) override;
    HRESULT getFirstContentOnDeviceFromDB(VARIANT* musicItem) override;
    HRESULT getNextContentOnDeviceFromDB(VARIANT* musicItem) override;

    // ---- transfer and deletion (transfer.cpp, deletion.cpp) ----
    HRESULT addContentToDevice(VARIANT* musicItem, BSTR sourceFile, BSTR destFile,
                               LONG updateDeviceDB) override;
    HRESULT deleteContentFromDevice(BSTR file, LONG updateDB) override;
    HRESULT deleteContentsFromDevice(VARIANT* FilePathsToDelete, LONG updateDBForEach) override;
    HRESULT syncDeviceWithPC(VARIANT* arrayMusicItems) override;

    // ---- playlists (playlists.cpp) ----
    HRESULT createPlaylist(BSTR playlistName, VARIANT* mediaList) override;
    HRESULT getDevicePlaylists(VARIANT* playlists) override;
    HRESULT readDevicePlaylist(BSTR playlistName, VARIANT* playlistItems) override;
    HRESULT deletePlaylist(BSTR playlistName) override;
    HRESULT addPlaylistItems(BSTR playlistName, VARIANT* mediaList) override;
    HRESULT removePlaylistItems(BSTR playlistName, VARIANT* mediaList) override;
    HRESULT renameDevicePlaylist(BSTR oldPlaylistName, BSTR newPlaylistName) override;
    HRESULT getPortableVoicePlaylistRoot(BSTR* voicePlaylistRoot) override;
    HRESULT getPortablePlaylistRoot(BSTR* playlistFolder) override;
    // A playlist's file: a bare name in the playlist folder, or a full path inside the playlist
    // or voice playlist folder. E_INVALIDARG for anything else, E_FAIL without the folder.
    HRESULT buildPlaylistPath(std::u16string_view name, std::u16string& path);

    // ---- firmware (firmware.cpp) ----
    HRESULT updateFirmwareImage(BSTR imageFile, LONG validityCheck, LONG async) override;
    HRESULT recoverMBX() override;
    // The version text of an image (at the node's FirmwareOffset); empty when unreadable.
    std::u16string firmwareVersionOf(const std::u16string& path);
    // Whether an image's header and version text are whole (checked before every write).
    bool firmwareImageIsWhole(const std::u16string& path);

    // ---- tags (tag_mapping.cpp) ----
    HRESULT setMetadataForContent(BSTR filePath, VARIANT* mediaItem) override;

    // ---- listing (listing.cpp) ----
    HRESULT getDeviceContentList(BSTR startingPath, BSTR supportedFormat,
                                 VARIANT* musicItems) override;
    HRESULT getFirstContentOnDevice(BSTR startingPath, BSTR supportedFormats,
                                    VARIANT* musicItem) override;
    HRESULT getNextContentOnDevice(VARIANT* musicItem) override;
    HRESULT stopDeviceContentEnumeration() override;
    HRESULT getMetadataForContent(BSTR fileId, VARIANT* musicItem) override;
    // The extensions a listing takes: the ";"-separated text (the configured formats when it
    // is empty) and ".aa".
    void setSupportedExtensions(std::u16string_view text);
    bool isSupportedFile(std::u16string_view name) const;

    com::ConnectionPoint events{*this, DIID__IPortableDeviceMgr6Events};

    // ---- shared operations ----
    // The error report of a failed content listing (string 101, the ProgID as source).
    void reportContentListError();

    // Mapping 1: a music item read from a file on the player.
    bool fillRecordFromMusicItem(const VARIANT& item, PCMirrorBookRecord* record,
                                 std::u16string_view path);
    // Mapping 2: a library song; `path` is the file on the player (its extension decides whether
    // the file is a song or a picture).
    bool fillRecordFromSongRecord(const PCSongRecord& song, PCMirrorBookRecord* record,
                                  std::u16string_view path);
    // Mapping 3: a new song record of the task allocator, or null.
    PCSongRecord* songRecordFromDeviceRecord(PCMirrorBookRecord* record);

    bool getDatabaseLocation(std::u16string& name, std::u16string& folder,
                             std::u16string& fullFolder);
    // Closes the engine's database and notes the counts its header now holds.
    void closeDatabase();
    bool openDeviceDatabase(bool createIfMissing);
    bool needsCompaction();
    bool hasRoomForCompaction();
    bool compactDeviceDatabase();
    // A new, empty set built beside the live one (left open), to be swapped in whole or thrown
    // away: a rebuild that stops midway never leaves a partial set in the live one's place.
    // The engine's lock is held by the caller throughout.
    bool beginFreshSet();
    bool swapInFreshSet();
    // Whether the set's folder holds a second name of one of its files' clusters: until the
    // player's volume is checked the set is only read, and nothing is sent or removed.
    bool volumeNeedsCheck();
    // The locks every writer of the player's set takes, in this order in every process: the
    // engine's (kMirrorBookLockName), then the provider's mutex (kSetWritersMutexName). Waits up
    // to `waitMs` for each (-1: the engine's without end, the mutex's as long as the file layer
    // bounds an endless wait); false (last error set, nothing held) when one was not taken.
    // Each lockSet that answered true is undone by unlockSet on the same thread.
    bool lockSet(std::int32_t waitMs);
    void unlockSet();
    void discardFreshSet();
    // False (last error set) when the removals could not be forced to the player's disk.
    bool deleteDeviceDatabaseFiles();

    // The tag server for a file's extension (cached by extension), or null.
    IMetaDataRW6_CE001* tagServerFor(std::u16string_view path);

    // Removes the folders of `path` that are left empty, up to the music folder (never it, never
    // the drive root).
    void removeEmptyFolders(const std::u16string& path);
    // A path relative to the music folder made full; false when it cannot be.
    bool makeMusicPath(std::u16string& path);

    // Whether a file name is that of a copy's temporary file (left behind when a copy was cut
    // short); the listing skips and removes these.
    static bool isCopyTemporary(std::u16string_view name);
    // Removes a temporary file left by a copy that ended without finishing, never that of a copy
    // still running.
    void removeStaleTemporary(const std::u16string& path);

    // A transfer's status record for the platform's progress callbacks.
    HRESULT transferRecord(UINT kind, UINT current, UINT total, UINT status, const CopyJob& job);

  private:
    friend struct CopyJob;
    // A transfer's status record; a begin or progress record answers kCancelAnswer (and clears
    // the stop flag) when a stop was asked for.
    static constexpr HRESULT kCancelAnswer = static_cast<HRESULT>(0x8004500Bu);
    HRESULT statusRecord(std::uint64_t sequence, UINT kind, UINT current, UINT total, UINT status,
                         INT recordIndex, const std::u16string& source,
                         const std::u16string& destination, bool answersStop = true);
    static void copyFileJob(void* job);
    void runCopy(std::unique_ptr<CopyJob> job);
    // The second half of a plain copy, on the finisher: the data forced to the disk, the
    // temporary name replaced, the row, the end record.
    // releaseOperation: the copy ran on the worker and frees the manager before its end record.
    void finishCopy(CopyJob& job, bool releaseOperation = false);
    static void finisherJob(void* manager);
    void finisherLoop();
    // Waits until every copy handed to the finisher has had its end record and its events.
    void waitCopiesFinished();
    void stopFinisher();
    std::uint64_t nextSequence();
    // Fires an event of the transfer numbered `sequence` in order: while a transfer before it
    // has not had its last event (`end`), its events wait, and go out after that one.
    void emitInOrder(std::uint64_t sequence, bool end, std::function<void()> fire);
    // Makes the temporary file of a copy to `destination` in its folder (empty on failure) and
    // remembers it as in use until endCopyTemporary.
    std::u16string beginCopyTemporary(const std::u16string& destination);
    void endCopyTemporary(const std::u16string& temporary);
    HRESULT startJob(std::unique_ptr<CopyJob> job, void (*routine)(void*));
    void writeCopyRow(CopyJob& job, UINT& status, bool created);
    // The deferred rows kept on the player beside its database, so that an unplug before the
    // queue's end loses none: one line per copy on the disk, read back at the next connection.
    std::u16string pendingListPath();
    // The list of songs awaiting their records that every program reading the player settles
    // ("<DB folder>.added"); empty without a database location.
    std::u16string awaitingRecordsListPath();
    // The list's line for a copy (under the object's lock), then its write, forced to the disk
    // under pendingListMutex_ alone; false when it did not reach the disk.
    std::string pendingLine(const std::u16string& path, std::uint64_t size, const std::string& row);
    // The row a library record gives a copy, as the list keeps it (empty when none), and a
    // record filled from such a row.
    std::string pendingRowOf(const PCSongRecord& song, const std::u16string& destination);
    bool fillRecordFromPendingRow(const std::string& row, PCMirrorBookRecord* record);
    bool keepPendingCopy(const std::u16string& list, const std::string& line);
    // The list opened for reading and writing, or the handle held since an earlier entry while
    // it is still the file under that name (positioned at its start); INVALID_HANDLE_VALUE with
    // the open's error. Under pendingListMutex_.
    HANDLE heldPendingList(const std::u16string& list);
    // Closes the list held between the copies' entries: at the queue's end, before the list is
    // read, rewritten or removed (a handle of this process that writes it would make the read's
    // open a sharing violation) and with the object. Under pendingListMutex_.
    void closePendingList();
    // Removes a line keepPendingCopy wrote (its copy failed after all), under pendingListMutex_.
    void unlistPendingCopy(const std::u16string& list, const std::string& line);
    // A copy's entry written and forced (under pendingListMutex_, held by the caller).
    bool listPendingCopy(CopyJob& job);
    void dropPendingList();
    // Takes the entries of copies whose rows are written (full paths) off the list on the
    // player, and the list itself once none is left, under pendingListMutex_.
    void unlistSettledCopies(const std::vector<std::u16string>& settled);
    // Whether the live record of `path` already holds every value of a kept row (`index`: that
    // record): its row was written before and is not written again.
    bool rowAlreadyWritten(std::u16string_view path, const std::string& row, std::int32_t& index);
    // The rows of copies an unplug cut off, read back from the list and committed. Called with
    // pendingListMutex_ and then the object's lock held, in that order, for the whole run.
    void addRowsLeftPending();
    // Starts addRowsLeftPending on a thread of its own and returns once that thread holds both
    // locks: the caller (the tracker's connect, on the window thread) never waits for the
    // commit's flushes, and nothing reaches the database before the rows.
    void startRowsLeftPending();
    // updateDeviceDB's work, with pendingListMutex_ and the object's lock held by the caller
    // and no copy left with the finisher.
    HRESULT writeRows(VARIANT* musicItems, LONG createFreshIfMissing, VARIANT* songIDList);
    // The platform path of protected files: the player among the platform's devices (by the
    // node's vendor and product), the storage control of a destination folder on it, and the
    // insert on the worker.
    void findPlayerInPlatform();
    bool platformFolder(const std::u16string& destination,
                        com::ComPtr<IWMDMStorageControl2>& control);
    static void insertProtectedFileJob(void* job);
    void runProtectedInsert(CopyJob& job);
    HRESULT deletionRecord(UINT kind, UINT current, UINT total, const std::u16string& first,
                           const std::u16string& second);
    // Removes the songs `paths` (full paths) record first: each is noted on the list of copies
    // awaiting their rows with the row its record holds (forced), the records' removal is
    // committed, and only once that is on the disk do the files go (one forced write), then
    // their notes. A commit that fails or meets damage leaves every file where it was, noted:
    // the next connection gives back the record of any song still on the player, so no song
    // stands without its record. `gone` is told each song whose file (or, without one, whose
    // record) went, with its place in `paths`; `failures` counts the songs that stay. Called
    // with pendingListMutex_, the object's lock and the set's lock held; closes the database.
    HRESULT removeRecordsThenFiles(
        const std::vector<std::u16string>& paths, UINT& failures,
        const std::function<void(std::size_t, const std::u16string&)>& gone = {});
    // The row a live record holds, as the list of waiting copies keeps it.
    std::string pendingRowOfRecord(PCMirrorBookRecord* record);
    // Takes the lines `lines` (whole, each once) off the list of waiting copies, in place and not
    // forced: a note a cut leaves names a file that is gone, which no connection records. Under
    // pendingListMutex_.
    void unlistPendingLines(const std::u16string& list, const std::vector<std::string>& lines);
    void releaseEngine();
    HRESULT changePlaylist(BSTR playlistName, VARIANT* mediaList, bool add);
    HRESULT playlistRoot(BSTR* out, bool voice);
    HRESULT readDeviceDatabase(VARIANT* out);
    HRESULT nextFromDatabase(VARIANT* out);
    // Finishes or undoes a compaction that was interrupted between its renames.
    // False (last error set) when a removal of the swap, or its forced write, failed.
    bool recoverInterruptedCompaction();
    // Appends the record of one file on the player (a live record of the same path is marked
    // deleted first, never changed in place), filled by `fill`. False when the walk must stop;
    // `index` is the new record's index, or -1 when its commit failed, or 0 when `fill`
    // declined. `refused` (when given) tells a false that the database is full.
    bool appendRecordFor(std::u16string_view path,
                         const std::function<bool(PCMirrorBookRecord*)>& fill, std::int32_t& index,
                         bool& changed, bool* refused = nullptr);

    // The database's counts as its header said when this object last held the database (a
    // connect, a read, a commit): what the device's parameters answer at once while a listing
    // or a transfer holds the object. Read under the object's lock, kept under countsMutex_.
    struct DatabaseCounts {
        bool known = false;  // read at least once
        std::int32_t capacity = 0, used = 0, deleted = 0;
        // A listing is rebuilding the database: the counts are from before it.
        bool listing = false;
    };
    void noteDatabaseCounts();
    void noteListing(bool running);
    DatabaseCounts knownCounts();
    // Whether the song list can record one more song: its capacity less its live records, the
    // copies waiting for their rows and those on their way (records of removed songs leave at
    // the queue's end, which compacts the set for a batch that needs their room). Under the
    // object's lock.
    bool songListHasRoom();
    std::atomic<int> rowsOnTheirWay_{0};
    std::mutex countsMutex_;
    DatabaseCounts counts_;

    // The player's root and node: written under both the object's lock and identityMutex_, so
    // that what needs only them (the recovery, the device's name) reads them under the latter
    // and never waits for a listing, which holds the object's lock for its whole walk.
    std::u16string root_;
    std::u16string nodeId_;
    // Whether this connection found the player's volume damaged (volumeNeedsCheck).
    talmo::devices::VolumeSoundness soundness_;
    std::mutex identityMutex_;
    IUnknown* wmdm_ = nullptr;  // kept without a reference: the tracker holds it
    IPCMirrorBook* engine_ = nullptr;
    HMODULE engineModule_ = nullptr;
    HANDLE setWritersMutex_ = nullptr;  // kSetWritersMutexName, for the object's life
    bool workingRunLocked_ = false;     // a working run holds the engine's lock until refresh 0
    // The songs a working run (deleteContentFromDevice with updateDB 0) removes at its end
    // (refreshDeviceDB 0), records first, with one commit and one forced write of the files.
    std::vector<std::u16string> runRemovals_;

    std::atomic<bool> stop_{false};
    std::atomic<LONG> operation_{0};
    // A whole listing of the player holds the object's lock: set under it for the listing's
    // run, so that a hand-over of a copy answers busy instead of waiting for the walk.
    std::atomic<bool> listingHoldsObject_{false};
    // The rows of copies an unplug cut off are written at the connect on a thread of their own,
    // which holds the list's lock and then the object's from before the connect returns until
    // they are committed: a hand-over of a copy meanwhile answers busy, as during a listing.
    std::thread pendingRowsWorker_;
    std::atomic<bool> pendingRowsHoldObject_{false};
    std::unique_ptr<PCWorkerThread> worker_;  // the transfer worker, once transfers exist
    // Workers whose copy has ended but whose thread was still returning when the next began.
    std::vector<std::unique_ptr<PCWorkerThread>> finishing_;

    // The listing: walk, rows written to a set built aside, the block of song records.
    void walkFolder(std::u16string path);
    bool buildContentList(void**& block, bool& completed);
    HRESULT runListing(void**& block);
    HRESULT walkEntry(const WIN32_FIND_DATAW& found, bool createFresh, void**& out,
                      HRESULT& result);
    void closeWalkSearch();
    HRESULT finishWalk(HRESULT result);

    std::vector<std::u16string> extensions_;
    std::u16string startingPath_;
    std::vector<std::u16string> found_;
    std::deque<std::u16string> pending_;  // folders the item-by-item walk has still to read
    std::u16string walkFolder_;           // the folder the item-by-item walk is reading
    HANDLE search_ = INVALID_HANDLE_VALUE;
    bool walkDatabaseMark_ = false;

    struct PlatformPlayer {
        com::ComPtr<IWMDMDevice> device;
        com::ComPtr<IWMDMStorage> root;  // its first storage
    };
    std::vector<PlatformPlayer> platformDevices_;
    bool platformListed_ = false;

    std::mutex temporaryMutex_;
    std::vector<std::u16string> copyTemporaries_;  // those of copies running or finishing

    // The finisher: copies whose data are written wait here for their flush and end record,
    // one after the other, while the next copy runs.
    std::mutex finishMutex_;
    std::condition_variable finishChanged_;
    std::deque<CopyJob*> toFinish_;  // owned: freed by the finisher
    int beingFinished_ = 0;          // copies the finisher has taken and not yet finished
    bool draining_ = false;          // a thread is firing transfer events
    bool finisherStop_ = false;
    struct HeldEvent {
        std::uint64_t sequence;
        bool end;
        std::function<void()> fire;
    };
    std::deque<HeldEvent> heldEvents_;
    std::uint64_t ended_ = 0;      // the last transfer whose end record went out
    std::uint64_t sequences_ = 0;  // transfers numbered so far
    std::unique_ptr<PCWorkerThread> finisher_;

    std::vector<std::u16string> pendingCopies_;
    // The rows the list kept for copies read back from it, by path: written as they are
    // instead of from the files' own tags.
    std::map<std::u16string, std::string> pendingRows_;
    // Held while the list of waiting copies is written and forced, and by whatever reads or
    // drops it; taken before the object's lock, never after it.
    std::mutex pendingListMutex_;
    // The list of waiting copies, held open from one copy's entry to the next: a FAT volume
    // mounted with "flush" waits a tenth of a second at every close of a file opened for
    // writing, and a queue writes an entry per copy. Under pendingListMutex_.
    HANDLE pendingListHandle_ = nullptr;
    std::u16string pendingListHeldPath_;
    std::atomic<std::int32_t> lastRecordIndex_{-1};
    std::map<std::u16string, com::ComPtr<IMetaDataRW6_CE001>> tagServers_;
};

}  // namespace talmo::devices
