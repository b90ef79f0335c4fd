// The device database engine (module MirrorBook6): the player's own database of the songs on its
// disk, as its callers (the mass-storage device manager and the media device service provider)
// see it.
//
// Loading: read `Module` under ComponentRegistryRoot + "\Plugins\MirrorBook\", LoadLibraryW it,
// GetProcAddress(module, "CreateMirrorBookObj") and call it as a CreateMirrorBookObjFn with the
// device key name (empty means "Dev0"). Caller and engine share one C++ runtime: strings and
// vectors cross this interface as std::u16string and std::vector<std::u16string>.
//
// The object takes no lock by itself. A caller that shares the player's database with another
// process brackets its work with lock() and unlock() on one thread (kMirrorBookLockName).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IPCDeviceTable;

namespace talmo::devicedb {
class StreamFile;
}

// The name of the lock shared by every user of a player's database.
inline constexpr char16_t kMirrorBookLockName[] = u"QS_PCMirrorBookImpl";

// The record under the database's cursor: values are read from the record as last read or
// written, and new values are staged until writeRecord() appends the record.
class PCMirrorBookRecord {
  public:
    virtual IPCDeviceTable* getTable() = 0;
    // Sets *deleted to true first; false when the record cannot be read.
    virtual bool isDeleted(bool* deleted) = 0;
    // Marks the current record deleted or live, rewriting it in place; true when the record was
    // written. With save set the header and the index files are rewritten at once; without it,
    // saveHeader() and saveIndexes() of the database must follow.
    virtual bool setDeleted(bool deleted, bool save) = 0;
    // Value of a number (N) or date (D) column; *value is 0 first.
    virtual bool getInt(const std::u16string& tag, std::int32_t* value) = 0;
    // Value of a text (C) column; *value is empty first.
    virtual bool getString(const std::u16string& tag, std::u16string* value) = 0;
    // Stages a value for an N or D column.
    virtual bool setInt(const std::u16string& tag, std::int32_t value) = 0;
    // Stages a value for a C column, cut to the column's width minus one unit (255 at most).
    virtual bool setString(const std::u16string& tag, const std::u16string& value) = 0;
    // Writes the whole record buffer to an open file.
    virtual bool writeTo(talmo::devicedb::StreamFile* file) = 0;
    // Appends the record begun by addRecord() to the data file. apply 1 also brings the index
    // files and the header up to date at once; 0 leaves that to saveHeader() and saveIndexes().
    virtual bool writeRecord(int apply) = 0;
    // The record number under the cursor.
    virtual bool getIndex(std::int32_t* record) = 0;

  protected:
    ~PCMirrorBookRecord() = default;
};

// The database object made by CreateMirrorBookObj; destroyed by release() (or delete).
class IPCMirrorBook {
  public:
    virtual int release() = 0;
    // Opens an existing database: name (DBName), PC-side folder (player root + DBFolder),
    // device-side folder (DBFolder), a number the callers set to 0.
    virtual bool openDatabase(const std::u16string& name, const std::u16string& pcFolder,
                              const std::u16string& deviceFolder, std::int32_t value) = 0;
    // Creates a new, empty database with the columns configured for the device key.
    virtual bool createDatabase(const std::u16string& name, const std::u16string& pcFolder,
                                const std::u16string& deviceFolder, std::int32_t value) = 0;
    // createDatabase; 1 on success, else 0.
    virtual int initDatabase(const std::u16string& name, const std::u16string& pcFolder,
                             const std::u16string& deviceFolder, std::int32_t value) = 0;
    // Closes without saving anything.
    virtual bool closeDatabase() = 0;
    virtual IPCDeviceTable* getTable() = 0;
    virtual PCMirrorBookRecord* getCurrentRecord() = 0;
    virtual bool isOpen() = 0;
    virtual bool getCurrentIndex(std::int32_t* record) = 0;
    virtual bool moveTo(std::int32_t record) = 0;
    virtual bool moveFirst() = 0;
    virtual bool moveNext() = 0;
    // Begins a new record after the last one; getCurrentRecord() is then a fresh cursor on it.
    // Nothing is counted until the cursor's writeRecord() has written it.
    virtual bool addRecord() = 0;
    virtual bool saveIndexes() = 0;
    // The first live record after `start` (-1: from the first) whose FPTH + FNAM equals path,
    // ASCII letters compared without regard to case.
    virtual bool findRecordByPath(const std::u16string& path, std::int32_t* record,
                                  std::int32_t start) = 0;
    // The same through the FNAM index, over the whole table.
    virtual bool findRecordByPathIndexed(const std::u16string& path, std::int32_t* record) = 0;
    virtual bool findRecordByFileName(const std::u16string& name, std::int32_t* record,
                                      std::int32_t start) = 0;
    // Appends upper-cased FPTH + stored FNAM of every live record whose FPTH equals folder.
    virtual bool findAllRecordsByPath(const std::u16string& folder,
                                      std::vector<std::u16string>* paths) = 0;
    virtual bool copyDatabase(const std::u16string& name, const std::u16string& sourceFolder,
                              const std::u16string& destinationFolder) = 0;
    // True when records are used and the deleted ones reach a quarter of the capacity.
    virtual bool needsCompaction() = 0;
    virtual bool setRecordCounts(std::int32_t used, std::int32_t deleted) = 0;
    // Rewrites the header; false when it could not be written.
    virtual bool saveHeader() = 0;
    // Waits for the shared lock (milliseconds; negative: without limit). Recursive per thread.
    virtual bool lock(std::int32_t timeoutMs) = 0;
    virtual bool unlock() = 0;
    virtual std::int32_t getUsedRecordCount() = 0;
    virtual std::int32_t getDeletedRecordCount() = 0;
    virtual std::int32_t getMaxRecordCount() = 0;
    // PC-side paths of the header and the data file; the stored index paths, each followed by ";".
    virtual std::u16string getDatabasePath() = 0;
    virtual std::u16string getStoredDataPath() = 0;
    virtual std::u16string getColumnFileList() = 0;
    // The record counts of a database's header without opening it (note the folder order).
    virtual bool readDatabaseInfo(const std::u16string& name, const std::u16string& deviceFolder,
                                  const std::u16string& pcFolder, std::int32_t value,
                                  std::int32_t* used, std::int32_t* deleted) = 0;
    virtual ~IPCMirrorBook() = default;
    // The text the open set's C column `tag` holds once `value` is written to it (setString's
    // cut); false when the set is not open or `tag` is no text column of it.
    virtual bool storedText(const std::u16string& tag, const std::u16string& value,
                            std::u16string* stored) = 0;
};

// The factory export: true when the object was made (missing settings or lock still give one).
using CreateMirrorBookObjFn = bool (*)(std::u16string deviceKey, IPCMirrorBook** object);
