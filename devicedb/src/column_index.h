// The in-memory order of every record of the table by one column's value, written out as the
// column's index file and searched by key for the look-up by file name.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "devicedb/mirrorbook.h"
#include "table.h"

namespace talmo::devicedb {

struct ColumnIndexKey {
    std::int32_t deleted = 0;
    std::int32_t record = 0;
    std::uint32_t key = 0;
    // Order: text keys by their first 256 units (upper-cased once, here, unless the column is
    // case-sensitive), empty texts last; number keys by value; then by record number.
    std::u16string sortText;
    // The first four units of sortText, the first in the high bits: most comparisons end here.
    std::uint64_t prefix = 0;
    std::int32_t number = 0;
    char16_t type = u'U';
};

class PCColumnIndex {
  public:
    PCColumnIndex(PCDeviceTable* table, std::u16string tag, std::u16string fileName,
                  bool caseSensitive, char16_t type, std::int32_t sizeCap);
    virtual ~PCColumnIndex();

    virtual int release();
    virtual IPCDeviceTable* getTable();
    virtual bool getIndexFilePath(std::u16string* path);
    virtual bool getColumnTag(std::u16string* tag);
    virtual bool addRecordKey(PCMirrorBookRecord* record);
    virtual bool updateRecordKey(PCMirrorBookRecord* record, bool save);
    virtual bool onRecordDeleted(PCMirrorBookRecord* record, bool save);
    virtual bool onRecordRestored(PCMirrorBookRecord* record, bool save);

    // Rebuilds (from `image` when given, else from one read of the data file). The index file is
    // written by the table's next commit, in its place after the records and the header.
    bool load(bool trustFile, const DataImage* image = nullptr);
    // The check of an open: an index file that holds exactly the entries the data gives stays as
    // it is and the index is built only when first used; any other is rebuilt, to be rewritten
    // by the table's next commit.
    bool loadChecked(const DataImage& image);
    // The index file is known to hold what the data gives (checked, or vouched for by the clean
    // mark): look-ups read it until the index is first changed, and nothing is rebuilt before.
    void trustFile();
    // Whether the entries may differ from the index file: the next commit compares and writes.
    bool needsSave() const { return loaded_ && dirty_; }
    void markDirty() { dirty_ = loaded_; }
    // The first step of a commit: the index file's path and, when the file does not already hold
    // them (`changed`), the bytes of the entries to write.
    bool prepareSave(std::u16string* path, std::vector<std::uint8_t>* bytes, bool* changed);
    // The commit renamed the prepared file into place.
    void markSaved();
    // True when the index file holds exactly what save would write for the data in `image`:
    // every record once, each with its deleted flag and key, in index order.
    bool fileMatches(const DataImage& image);
    bool save(bool trustFile);
    bool rebuild(const DataImage* image = nullptr);
    void clear();
    std::int32_t findFirstByKey(std::uint32_t key);
    std::int32_t findNext();

    bool loaded() const { return loaded_; }
    // The in-memory index holds every record of the table as the data gives it: saving it needs
    // no rebuild.
    bool current() const;
    std::size_t size() const { return count_; }
    // The entries in index order, as they would be written.
    std::vector<ColumnIndexKey> entries();
    // How many keys this index has built from records since it was made: what a change cost.
    std::size_t keysBuilt() const { return keysBuilt_; }

  private:
    struct Less {
        bool operator()(const ColumnIndexKey& a, const ColumnIndexKey& b) const;
    };

    bool buildKey(PCMirrorBookRecord* record, ColumnIndexKey* key);
    // `adding`: the record whose addition asks (the last of the table, which an index file
    // written before it does not name yet), or -1.
    bool ensureLoaded(std::int32_t adding = -1);
    // The index taken from a trusted file: its order and each entry's flag and key, the keys'
    // texts and numbers (what the order compares) read from the data only where a comparison
    // needs them, so that a few changes to a large table cost a few records, not a rebuild.
    // False, nothing taken, when the file is not a whole order of the table's records (but
    // `adding`, when it is the last).
    bool loadFromFile(std::int32_t adding);
    // The key of `record` built from the data where it was taken from the file alone; false
    // when it cannot be built or differs from the file's entry (then the file was not what it
    // was vouched for: the caller rebuilds).
    bool keyReady(std::int32_t record);
    // Every key built (a whole sort, the entries listed): where most are unread, by a rebuild
    // from the data, which takes the file's place.
    void allKeysReady();
    // A change's place in an order taken from the file, found now: the records can be read
    // while the table is open, not inside the commit that writes the index (the table is
    // closed to reads there).
    void placeWhileReadable();
    void insert(ColumnIndexKey key);
    void erase(std::int32_t record);
    bool has(std::int32_t record) const;
    // Brings `order_` up to date: records added since the last time are sorted and merged in.
    void ensureOrder();
    void sortAll();
    void indexKeys();
    std::int32_t scanFrom(const ColumnIndexKey* after);
    std::vector<std::uint8_t> fileBytes();
    // Look-ups straight from a trusted index file, in its order: its entries, when it holds
    // `records` of them (-1: the table's count).
    bool readFileEntries(std::int64_t records = -1);
    std::int32_t scanFile(std::size_t from);

    // The key of each record, by record number; `present_` tells which records have one.
    std::vector<ColumnIndexKey> keys_;
    std::vector<char> present_;
    // Records whose key is the file's entry alone, its text or number not read yet.
    std::vector<char> pending_;
    std::size_t pendingCount_ = 0;
    std::size_t keysBuilt_ = 0;
    std::size_t count_ = 0;
    // The records in index order, and those added since it was last brought up to date.
    std::vector<std::int32_t> order_;
    std::vector<std::int32_t> added_;
    bool resort_ = false;  // a key changed its place: the order is made afresh
    // The records of each key, for the look-up by file name; made on its first use.
    std::unordered_map<std::uint32_t, std::vector<std::int32_t>> byKey_;
    bool keysIndexed_ = false;
    PCDeviceTable* table_;
    std::u16string tag_;
    std::u16string fileName_;
    bool caseSensitive_;
    char16_t type_;
    bool loaded_ = false;
    bool dirty_ = false;
    bool fileTrusted_ = false;
    // The open found the file other than the data give: told as rewritten once a save wrote it.
    bool staleFile_ = false;
    struct FileEntry {
        std::int32_t deleted;
        std::int32_t record;
        std::uint32_t key;
    };
    std::vector<FileEntry> fileEntries_;
    bool fileRead_ = false;
    bool fileScanning_ = false;
    std::size_t fileScanAt_ = 0;
    std::uint32_t scanKey_ = 0;
    bool scanning_ = false;
    ColumnIndexKey scanAt_;
    std::int32_t sizeCap_;
};

}  // namespace talmo::devicedb
