// The device database object handed out by CreateMirrorBookObj.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_utils.h"
#include "cursor.h"
#include "devicedb/mirrorbook.h"
#include "files.h"
#include "table.h"

namespace talmo::devicedb {

class PCMirrorBookImpl final : public IPCMirrorBook {
  public:
    explicit PCMirrorBookImpl(std::u16string deviceKey);
    ~PCMirrorBookImpl() override;

    int release() override;
    bool openDatabase(const std::u16string& name, const std::u16string& pcFolder,
                      const std::u16string& deviceFolder, std::int32_t value) override;
    bool createDatabase(const std::u16string& name, const std::u16string& pcFolder,
                        const std::u16string& deviceFolder, std::int32_t value) override;
    int initDatabase(const std::u16string& name, const std::u16string& pcFolder,
                     const std::u16string& deviceFolder, std::int32_t value) override;
    bool closeDatabase() override;
    IPCDeviceTable* getTable() override;
    PCMirrorBookRecord* getCurrentRecord() override;
    bool isOpen() override;
    bool getCurrentIndex(std::int32_t* record) override;
    bool moveTo(std::int32_t record) override;
    bool moveFirst() override;
    bool moveNext() override;
    bool addRecord() override;
    bool saveIndexes() override;
    bool findRecordByPath(const std::u16string& path, std::int32_t* record,
                          std::int32_t start) override;
    bool findRecordByPathIndexed(const std::u16string& path, std::int32_t* record) override;
    bool findRecordByFileName(const std::u16string& name, std::int32_t* record,
                              std::int32_t start) override;
    bool findAllRecordsByPath(const std::u16string& folder,
                              std::vector<std::u16string>* paths) override;
    bool copyDatabase(const std::u16string& name, const std::u16string& sourceFolder,
                      const std::u16string& destinationFolder) override;
    bool needsCompaction() override;
    bool setRecordCounts(std::int32_t used, std::int32_t deleted) override;
    bool saveHeader() override;
    bool lock(std::int32_t timeoutMs) override;
    bool unlock() override;
    std::int32_t getUsedRecordCount() override;
    std::int32_t getDeletedRecordCount() override;
    std::int32_t getMaxRecordCount() override;
    std::u16string getDatabasePath() override;
    std::u16string getStoredDataPath() override;
    std::u16string getColumnFileList() override;
    bool readDatabaseInfo(const std::u16string& name, const std::u16string& deviceFolder,
                          const std::u16string& pcFolder, std::int32_t value, std::int32_t* used,
                          std::int32_t* deleted) override;
    bool storedText(const std::u16string& tag, const std::u16string& value,
                    std::u16string* stored) override;

  private:
    // Closes, then keeps the table that `make` opened or created, with a fresh cursor; closed
    // when `make` gives none.
    // Walks the records from `start` + 1 (from the first with -1) to the first live one whose
    // FPTH + FNAM (FNAM alone without `withFolder`) equals `wanted`, folded.
    bool scanForPath(const std::u16string& wanted, bool withFolder, std::int32_t* record,
                     std::int32_t start);
    bool adoptTable(const std::function<std::unique_ptr<PCDeviceTable>()>& make);
    std::unique_ptr<PCDeviceTable> createTable(const std::u16string& name,
                                               const std::u16string& pcFolder,
                                               const std::u16string& deviceFolder,
                                               std::int32_t value);
    // The current record's FPTH and FNAM when it is live and both can be read.
    bool livePath(std::u16string* folder, std::u16string* name, bool needFolder);

    std::unique_ptr<PCDeviceTable> table_;
    std::unique_ptr<PCRecordCursor> cursor_;
    std::int32_t scan_ = 0;
    std::unique_ptr<NamedMutex> mutex_;
    std::int32_t capacity_ = 0;
    std::int32_t sizeCap_ = 0;
    std::u16string deviceKey_;
    PCRegistryUtils settings_;
};

}  // namespace talmo::devicedb
