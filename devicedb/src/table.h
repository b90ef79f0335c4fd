// The owner of one file set of the player's database: header in memory, data file, column map
// and column indexes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "devicedb/mirrorbook.h"
#include "files.h"
#include "format.h"

namespace talmo::devicedb {
class PCColumnIndex;
class PCRecordCursor;
struct DataImage;

// The capacities of a device's database, from its settings.
struct DeviceLimits {
    std::int32_t maxRecords = 0;   // N, MAX_DATABASE_RECORDS
    std::int32_t cacheLimit = 0;   // MAX_CACHE_MEMORY, the data file's size cap
    std::int32_t columnSlots = 0;  // C, the number of column keys
};

// One column record of the header (544 bytes on disk).
struct DeviceColumnRecord {
    std::int32_t tagId = 0;
    std::int32_t typeCode = 0;
    std::int32_t width = 0;
    std::int32_t param1 = 0;
    std::int32_t param2 = 0;
    std::int32_t indexed = 0;
    std::int32_t caseSensitive = 0;
    std::int32_t reserved = 0;
    PathField indexPath;
};

// One entry of the column map.
struct DeviceColumnInfo {
    std::int32_t position = 0;
    std::int32_t tagId = 0;
    std::int32_t typeCode = 0;
    char16_t letter = u'U';
    std::int32_t width = 0;
    std::int32_t offset = 0;  // in a record of the largest size
    std::int32_t param1 = 0;
    std::int32_t param2 = 0;
    bool caseSensitive = false;
    PCColumnIndex* index = nullptr;  // owned by the table; null when not indexed
};

}  // namespace talmo::devicedb

// What the record cursor and the database object ask of a table.
class IPCDeviceTable {
  public:
    using PCColumnIndex = talmo::devicedb::PCColumnIndex;
    using DeviceColumnInfo = talmo::devicedb::DeviceColumnInfo;
    using StreamFile = talmo::devicedb::StreamFile;
    using Tags = std::vector<std::u16string>;

    virtual std::u16string getDataFileName() = 0;
    virtual int getUsedRecordCount() = 0;
    virtual int getDeletedRecordCount() = 0;
    virtual int getColumnCount() = 0;
    virtual bool getColumnTags(Tags* tags) = 0;
    virtual bool getIndexedColumnTags(Tags* tags) = 0;
    virtual std::u16string getFolder() = 0;
    virtual std::u16string getDeviceFolder() = 0;
    virtual bool getColumnType(const std::u16string& tag, char16_t* letter) = 0;
    virtual bool getColumnWidth(const std::u16string& tag, int* width) = 0;
    virtual bool getColumnParam1(const std::u16string& tag, int* value) = 0;
    virtual bool getColumnParam2(const std::u16string& tag, int* value) = 0;
    virtual bool isColumnIndexed(const std::u16string& tag, bool* indexed) = 0;
    virtual bool isIndexCaseSensitive(const std::u16string& tag, bool* caseSensitive) = 0;
    virtual bool addColumn(const std::u16string& tag, char16_t letter, bool indexed, int width,
                           int param1, int param2, bool caseSensitive) = 0;
    virtual bool setRecordCounts(int used, int deleted) = 0;
    virtual bool saveHeader() = 0;
    virtual std::u16string getHeaderPath() = 0;
    virtual std::u16string getDataPath() = 0;
    virtual std::u16string getIndexFileList() = 0;
    virtual bool readHeaderCounts(const std::u16string& name, const std::u16string& deviceFolder,
                                  const std::u16string& pcFolder, int number, int* used,
                                  int* deleted) = 0;
    virtual ~IPCDeviceTable() = default;
    virtual int release() = 0;
    virtual bool open(const std::u16string& name, const std::u16string& pcFolder,
                      const std::u16string& deviceFolder, int number) = 0;
    virtual bool create(const std::u16string& name, const std::u16string& pcFolder,
                        const std::u16string& deviceFolder, int number) = 0;
    virtual bool findColumn(const std::u16string& tag, const DeviceColumnInfo** info) = 0;
    virtual bool getValueLength(const std::u16string& tag, int record, int* length) = 0;
    virtual bool getColumnIndex(const std::u16string& tag, PCColumnIndex** index) = 0;
    virtual StreamFile* getDataFile() = 0;
    virtual bool onRecordAdded(PCMirrorBookRecord* cursor) = 0;
    virtual bool onRecordWritten(PCMirrorBookRecord* cursor, int apply) = 0;
    virtual bool onRecordDeleted(PCMirrorBookRecord* cursor, bool save) = 0;
    virtual bool onRecordRestored(PCMirrorBookRecord* cursor, bool flag) = 0;
    virtual bool getRecordSize(int record, int* size) = 0;
    virtual bool getRecordLength(int* length) = 0;
    virtual bool getValueOffset(const std::u16string& tag, int record, int* offset) = 0;
    virtual bool setValueOffsetAt(int position, int record, int offset) = 0;
    virtual bool setValueOffset(const std::u16string& tag, int record, int offset) = 0;
    virtual bool getRecordStart(int record, int* start) = 0;
    virtual bool setRecordEnd(int record, int end) = 0;
    virtual int addDataSize(int bytes) = 0;
    virtual bool copyTo(const std::u16string& name, const std::u16string& sourceFolder,
                        const std::u16string& destinationFolder) = 0;
    virtual bool getDataSize(int* size) = 0;
    virtual int findFirstByFileName(const std::u16string& path) = 0;
    virtual int findNextByFileName() = 0;
};

namespace talmo::devicedb {

// The whole data file in memory, for a pass over every record.
struct DataImage {
    talmo::fs::ByteBuffer bytes;  // made to the file's size uncleared: the read fills it
};

class PCDeviceTable final : public IPCDeviceTable {
  public:
    // Reads the limits of the device key from the settings.
    explicit PCDeviceTable(std::u16string deviceKey);
    PCDeviceTable(std::u16string deviceKey, const DeviceLimits& limits);
    ~PCDeviceTable() override;

    std::u16string getDataFileName() override;
    int getUsedRecordCount() override;
    int getDeletedRecordCount() override;
    int getColumnCount() override;
    bool getColumnTags(Tags* tags) override;
    bool getIndexedColumnTags(Tags* tags) override;
    std::u16string getFolder() override;
    std::u16string getDeviceFolder() override;
    bool getColumnType(const std::u16string& tag, char16_t* letter) override;
    bool getColumnWidth(const std::u16string& tag, int* width) override;
    bool getColumnParam1(const std::u16string& tag, int* value) override;
    bool getColumnParam2(const std::u16string& tag, int* value) override;
    bool isColumnIndexed(const std::u16string& tag, bool* indexed) override;
    bool isIndexCaseSensitive(const std::u16string& tag, bool* caseSensitive) override;
    bool addColumn(const std::u16string& tag, char16_t letter, bool indexed, int width, int param1,
                   int param2, bool caseSensitive) override;
    bool setRecordCounts(int used, int deleted) override;
    bool saveHeader() override;
    std::u16string getHeaderPath() override;
    std::u16string getDataPath() override;
    std::u16string getIndexFileList() override;
    bool readHeaderCounts(const std::u16string& name, const std::u16string& deviceFolder,
                          const std::u16string& pcFolder, int number, int* used,
                          int* deleted) override;
    int release() override;
    bool open(const std::u16string& name, const std::u16string& pcFolder,
              const std::u16string& deviceFolder, int number) override;
    bool create(const std::u16string& name, const std::u16string& pcFolder,
                const std::u16string& deviceFolder, int number) override;
    // Creates the set after checking that the index file of every tag in `indexedTags` will fit
    // its stored path too, so that no column added afterwards is left without its index.
    bool create(const std::u16string& name, const std::u16string& pcFolder,
                const std::u16string& deviceFolder, int number, const Tags& indexedTags);
    bool findColumn(const std::u16string& tag, const DeviceColumnInfo** info) override;
    bool getValueLength(const std::u16string& tag, int record, int* length) override;
    bool getColumnIndex(const std::u16string& tag, PCColumnIndex** index) override;
    StreamFile* getDataFile() override;
    bool onRecordAdded(PCMirrorBookRecord* cursor) override;
    bool onRecordWritten(PCMirrorBookRecord* cursor, int apply) override;
    bool onRecordDeleted(PCMirrorBookRecord* cursor, bool save) override;
    bool onRecordRestored(PCMirrorBookRecord* cursor, bool flag) override;
    bool getRecordSize(int record, int* size) override;
    bool getRecordLength(int* length) override;
    bool getValueOffset(const std::u16string& tag, int record, int* offset) override;
    bool setValueOffsetAt(int position, int record, int offset) override;
    bool setValueOffset(const std::u16string& tag, int record, int offset) override;
    bool getRecordStart(int record, int* start) override;
    bool setRecordEnd(int record, int end) override;
    int addDataSize(int bytes) override;
    bool copyTo(const std::u16string& name, const std::u16string& sourceFolder,
                const std::u16string& destinationFolder) override;
    bool getDataSize(int* size) override;
    int findFirstByFileName(const std::u16string& path) override;
    int findNextByFileName() override;

    // Columns added between these two are written to the header once, by endColumns (its
    // result), instead of once per column: the files come out the same.
    void beginColumns();
    bool endColumns();

    // For measuring what the open-time checks and repairs cost: an open without them refuses a
    // data file of another size and leaves the indexes to be built when first used.
    void setOpenChecks(bool on) { openChecks_ = on; }
    // Called by an open right after it undid a commit stopped before its header, before any
    // repair: the files are then as a kill at that moment would leave them (for tests).
    void setUndoneHook(std::function<void()> hook) { undoneHook_ = std::move(hook); }
    // Called by a commit once the records and marks it writes are on the disk, before its index
    // files and header take their places: the files are as a kill at that moment leaves them.
    void setMarksWrittenHook(std::function<void()> hook) { marksWrittenHook_ = std::move(hook); }
    // Whether the last open trusted the clean mark instead of checking the data and indexes.
    bool openedClean() const { return openedClean_; }
    // Whether a second name stands on one of the set's files' clusters (an unplug inside a
    // rename): until the player's volume is checked and repaired the set is only read.
    bool holdsSecondName() const { return secondNames_; }
    // Whether the set has a clean mark, and its text.
    bool hasCleanMark(std::string* text = nullptr);

    // The tags of getColumnTags in UTF-16 order, each once, with the place of each column
    // position's tag in that order; shared until the columns change, null when getColumnTags
    // fails.
    struct SortedTags {
        std::vector<std::u16string> tags;
        std::vector<std::size_t> rankOf;  // by column position
    };
    std::shared_ptr<const SortedTags> sortedColumnTags();

    // Engine-internal helpers.
    const DeviceLimits& limits() const { return limits_; }
    const std::u16string& deviceKey() const { return deviceKey_; }
    bool isOpenFlag() const { return open_; }
    // Reads the data file whole (dataSize bytes) without moving its position.
    bool readDataImage(DataImage* image);
    // Appends a new record's bytes at the end of the data. They are held in memory until the
    // next commit writes them just before the header that counts them, so that the player never
    // finds a data file longer than its header says while the engine works. False when the data
    // file does not end where the header's data size says.
    bool appendData(const std::uint8_t* bytes, std::size_t n);
    // Sets the DELETED word of the record starting at `start`; held like an append until the next
    // commit, which writes it with the header that counts it.
    bool stageDeletedWord(std::int64_t start, std::int32_t value);
    // Reads `n` bytes of the data at `offset` as the engine sees it: the file with the held
    // appends and words on top.
    bool readData(std::int64_t offset, std::size_t n, std::uint8_t* out);
    // Writes the held appends and words to the data file without a header (a commit does this as
    // its first live step); on failure the file is cut back to where the appends begin and they
    // stay held, so that no header ever counts bytes that are not on disk.
    bool flushAppends();
    // Rewrites every index file whose entries differ from the data, with the header first when
    // records or counts are not yet saved.
    bool saveIndexes();
    // Value offset and length of column `position` in record `record`, checked against the
    // record's bounds: false when the record is not written or the offsets are damaged.
    bool valueSpan(int position, int record, int* offset, int* length);
    // Rebuilds and saves every column index from one image of the data file (read here when
    // none is given).
    bool loadIndexes(bool trustFile, const DataImage* image = nullptr);
    // The whole content of a file of the set (the header, an index file) as this open last read
    // or wrote it: each is read from the disk once an open, and what a commit puts in place is
    // known without reading it back. The set's lock keeps every other writer out while it is
    // open. Null when the file cannot be read.
    talmo::fs::WholeBytes setFileContent(const std::u16string& path);
    // A file of the set changed or removed by another way than a commit's placing.
    void forgetFile(const std::u16string& path);

  private:
    void zeroHeader();
    // The column map's entry of a tag, null when it is not mapped.
    const DeviceColumnInfo* mappedColumn(const std::u16string& tag) const;
    std::u16string indexFileName(const std::u16string& tag) const;
    // The other name a former engine gave a column's index file on every second commit
    // ("<base>-<tag>.idx"); a set that still uses it is brought back to the created names.
    std::u16string dashedIndexFileName(const std::u16string& tag) const;
    bool storedPathFits(const std::u16string& fileName) const;
    void setNames(const std::u16string& name, const std::u16string& pcFolder,
                  const std::u16string& deviceFolder);
    std::vector<std::uint8_t> serializeHeader() const;
    bool parseHeader(const std::vector<std::uint8_t>& block);
    bool validateLoadedHeader() const;
    bool validateRecords() const;
    // The one way the engine changes a live file of the set. The new header and index files are
    // written aside and forced together first, and the undo record kept on the computer; then
    // (when marks of counted records change) the index files it replaces are cut to nothing, the
    // held records and marks are written and forced, each index file renamed whole over its own
    // name, the folder forced, and the header renamed into place last and the folder forced. A
    // kill or an unplug leaves the old header with index files that are its own, cut, of this
    // commit with more records than it counts (a wrong size: rebuilt), or of this commit's marks,
    // already in the data file; or the whole new commit.
    bool writeHeader();
    // The same, with the header left as it is on disk when `withHeader` is clear (only index
    // files change).
    bool commit(bool withHeader);
    bool loadHeader(std::vector<std::uint8_t>* block);
    // Verifies or rebuilds the column indexes against the data without writing anything.
    bool refreshIndexes(bool trustFile, const DataImage* image);
    bool hasHeldData() const { return !pendingAppends_.empty() || !pendingWords_.empty(); }
    // Before the first change of a session: the clean mark is removed and the removal forced, so
    // that it never vouches for files a kill or an unplug left half changed.
    bool beginChange();
    // The undo record of a commit that changes the data file, and its use at the next open.
    bool undoText(const std::vector<std::uint8_t>& header, std::string* text);
    // Where a commit writes its new files before they take their places: a private folder on the
    // computer when it shares the player's volume, else empty (beside the live files).
    std::u16string asideFolder();
    void dropAsideFolder();
    bool undoInterruptedCommit(const std::vector<std::uint8_t>& header);
    // Cuts every index file of the set to nothing (forced), where the header counts records.
    bool cutIndexFiles();
    bool emptyNonEmpty(const std::vector<std::u16string>& paths);
    // What the clean mark holds for the set's files as they are on disk now.
    bool describeFiles(std::span<const std::uint8_t> header, std::string* text);
    bool cleanMarkMatches(const std::vector<std::uint8_t>& header);
    void writeCleanMark();
    void keepHeldMarks();

    // With `load` clear the column indexes are made but built only when first used.
    void buildColumnMap(bool loadFlag, const DataImage* image = nullptr, bool load = true);
    bool checkAndRepair();
    // The number of records the header's record starts chain up to its data size; -1 when they
    // do not reach it.
    int chainedRecordCount() const;
    int markedRecordCount(const DataImage& image) const;
    // Whether every record the header counts reads as one: its DELETED word 0 or 1, its numbers
    // four bytes, its texts ended by their only zero unit (or never set) within their widths.
    bool recordsAreWhole(const DataImage& image) const;
    // With `headerOnly` only the header's (before it is read).
    void removeLeftoverFiles(bool headerOnly);
    // Brings a set whose header names index files "<base>-<tag>.idx" back to the created names
    // "<base>_<tag>.idx": the files first, then the header that names them, then the old files.
    bool restoreCreatedIndexNames();
    void closeDataFile();
    void releaseColumnMap();
    void knowFile(const std::u16string& path, talmo::fs::ByteBuffer bytes);
    // Everything setFileContent and readData know of the files: an undo or a repair changed
    // them by another way than a commit's placing.
    void forgetKnownFiles();
    int computedRecordLength() const;
    bool recordInRange(int record) const { return record >= 0 && record < limits_.maxRecords; }

    // Header, as in the file.
    std::int32_t reserved0_ = 0;
    std::int32_t reserved4_ = 0;
    PathField dataPath_;
    std::int32_t reserved520_ = 0;
    PathField headerPath_;
    std::int32_t recordLength_ = 0;
    std::int32_t usedRecordCount_ = 0;
    std::int32_t deletedRecordCount_ = 0;
    std::int32_t columnCount_ = 0;
    std::vector<DeviceColumnRecord> columns_;
    std::array<std::uint8_t, kReservedBlockBytes> reservedBlock_{};
    std::vector<std::int32_t> columnOffsets_;
    std::int32_t dataSize_ = 0;
    std::vector<std::uint16_t> valueOffsets_;
    std::vector<std::int32_t> recordStarts_;

    std::u16string pcFolder_;
    std::u16string deviceFolder_;
    std::u16string baseName_;
    std::u16string headerFileName_;
    bool open_ = false;
    std::unique_ptr<StreamFile> dataFile_;
    std::u16string deviceKey_;
    std::map<std::u16string, DeviceColumnInfo> columnMap_;
    // The same entries by hash, for the look-ups of every value read or staged.
    std::unordered_map<std::u16string, DeviceColumnInfo*> columnLookup_;
    std::vector<std::unique_ptr<PCColumnIndex>> indexes_;
    int number_ = 0;
    PCColumnIndex* fileNameIndex_ = nullptr;
    DeviceLimits limits_;
    bool openChecks_ = true;
    std::function<void()> undoneHook_;
    std::function<void()> marksWrittenHook_;
    bool openedClean_ = false;
    bool columnsPending_ = false;
    std::shared_ptr<const SortedTags> sortedTags_;
    std::vector<std::uint8_t> pendingAppends_;
    std::int64_t pendingStart_ = 0;                      // where the held bytes go in the data file
    std::map<std::int64_t, std::int32_t> pendingWords_;  // DELETED words by file offset
    // The files on disk are as the last commit or the open's checks left them: whole and in
    // agreement (what the clean mark may vouch for when the table closes).
    bool sound_ = false;
    bool markRemoved_ = false;  // the clean mark is gone for this session
    // A second name stands on one of the set's files' clusters: the set is only read.
    bool secondNames_ = false;
    bool markCurrent_ = false;      // the clean mark on disk describes the files as they are
    bool headerChanged_ = false;    // the header in memory differs from the one on disk
    std::string diskHeaderDigest_;  // of the header on disk, as read or last written
    std::u16string asideFolder_;
    bool asideChecked_ = false;
    // The files' contents known to this open, by path folded to upper case (see setFileContent).
    std::map<std::u16string, talmo::fs::WholeBytes> knownFiles_;
    // The data file's bytes up to its size, once read whole, kept as the commits write it.
    talmo::fs::ByteBuffer knownData_;
    bool dataKnown_ = false;
};

}  // namespace talmo::devicedb
