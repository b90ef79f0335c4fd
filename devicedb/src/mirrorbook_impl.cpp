#include "mirrorbook_impl.h"

#include <new>
#include <vector>

#include "column_index.h"
#include "settings.h"

namespace talmo::devicedb {

namespace {

// Nothing crosses the object's interface as an exception: an allocation that fails is a failure.
template <typename F, typename R>
R guarded(F&& f, R failure) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

}  // namespace

PCMirrorBookImpl::PCMirrorBookImpl(std::u16string deviceKey) : deviceKey_(std::move(deviceKey)) {
    mutex_ = NamedMutex::open(kMirrorBookLockName);
    if (!getMaxDatabaseRecords(settings_, deviceKey_, &capacity_)) {
        capacity_ = 0;
    }
    getMaxCacheMemory(settings_, deviceKey_, &sizeCap_);
}

PCMirrorBookImpl::~PCMirrorBookImpl() {
    cursor_.reset();
    table_.reset();
}

int PCMirrorBookImpl::release() {
    delete this;
    return 0;
}

// ---- Open, create, close
// -------------------------------------------------------------------------

bool PCMirrorBookImpl::adoptTable(const std::function<std::unique_ptr<PCDeviceTable>()>& make) {
    const bool ok = guarded(
        [&] {
            closeDatabase();
            auto table = make();
            if (!table) {
                return false;
            }
            table_ = std::move(table);
            cursor_ = std::make_unique<PCRecordCursor>(sizeCap_, table_.get());
            return true;
        },
        false);
    if (!ok) {
        closeDatabase();  // a failure leaves the object closed, whatever was open before
    }
    return ok;
}

bool PCMirrorBookImpl::openDatabase(const std::u16string& name, const std::u16string& pcFolder,
                                    const std::u16string& deviceFolder, std::int32_t value) {
    return adoptTable([&]() -> std::unique_ptr<PCDeviceTable> {
        auto table = std::make_unique<PCDeviceTable>(deviceKey_);
        if (!table->open(name, pcFolder, deviceFolder, value)) {
            return nullptr;
        }
        return table;
    });
}

std::unique_ptr<PCDeviceTable> PCMirrorBookImpl::createTable(const std::u16string& name,
                                                             const std::u16string& pcFolder,
                                                             const std::u16string& deviceFolder,
                                                             std::int32_t value) {
    // The columns are read first, so that a set that cannot be made whole leaves no file behind.
    std::u16string list;
    if (!getColumnList(settings_, deviceKey_, &list) || list.empty()) {
        return nullptr;
    }
    struct Planned {
        std::u16string tag;
        char16_t letter;
        bool indexed;
        std::int32_t width;
    };
    std::vector<Planned> columns;
    std::vector<std::u16string> indexedTags;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(u';', start);
        if (end == std::u16string::npos) {
            end = list.size();
        }
        const std::u16string tag = list.substr(start, end - start);
        start = end + 1;
        if (tag.empty()) {
            continue;
        }
        // A column whose settings are incomplete is left out rather than made from whatever the
        // previous column left behind.
        std::u16string type;
        bool indexed = false;
        std::int32_t width = 0;
        if (!getColumnSettings(settings_, deviceKey_, tag, &type, &indexed, &width)) {
            continue;
        }
        int id = -1;
        if (indexed && getTagId(tag, &id)) {
            indexedTags.push_back(tag);
        }
        columns.push_back({tag, type.empty() ? u'\0' : type[0], indexed, width});
    }
    auto table = std::make_unique<PCDeviceTable>(deviceKey_);
    if (!table->create(name, pcFolder, deviceFolder, value, indexedTags)) {
        return nullptr;
    }
    // The header is written once, with every column.
    table->beginColumns();
    for (const auto& c : columns) {
        table->addColumn(c.tag, c.letter, c.indexed, c.width, 0, 0, false);
    }
    if (!table->endColumns()) {
        return nullptr;
    }
    return table;
}

bool PCMirrorBookImpl::createDatabase(const std::u16string& name, const std::u16string& pcFolder,
                                      const std::u16string& deviceFolder, std::int32_t value) {
    return adoptTable([&] { return createTable(name, pcFolder, deviceFolder, value); });
}

int PCMirrorBookImpl::initDatabase(const std::u16string& name, const std::u16string& pcFolder,
                                   const std::u16string& deviceFolder, std::int32_t value) {
    IPCMirrorBook* self = this;
    return self->createDatabase(name, pcFolder, deviceFolder, value) ? 1 : 0;
}

bool PCMirrorBookImpl::closeDatabase() {
    cursor_.reset();
    table_.reset();
    return true;
}

IPCDeviceTable* PCMirrorBookImpl::getTable() {
    return table_.get();
}

PCMirrorBookRecord* PCMirrorBookImpl::getCurrentRecord() {
    return isOpen() ? cursor_.get() : nullptr;
}

bool PCMirrorBookImpl::isOpen() {
    return table_ && table_->getDataFile() && cursor_;
}

// ---- Moving
// --------------------------------------------------------------------------------------

bool PCMirrorBookImpl::getCurrentIndex(std::int32_t* record) {
    *record = -1;
    int length = 0;
    if (!isOpen() || !table_->getRecordLength(&length)) {
        return false;
    }
    if (length > 0) {
        const std::int64_t position = table_->getDataFile()->tell();
        *record = static_cast<std::int32_t>(position / length);
    }
    return true;
}

bool PCMirrorBookImpl::moveTo(std::int32_t record) {
    int length = 0;
    if (!isOpen() || !table_->getRecordLength(&length) || length < 1) {
        return false;
    }
    scan_ = record;
    cursor_->setIndex(record);
    return guarded([&] { return cursor_->read(); }, false);
}

bool PCMirrorBookImpl::moveFirst() {
    return moveTo(0);
}

bool PCMirrorBookImpl::moveNext() {
    return moveTo(scan_ + 1);
}

// ---- Records
// -------------------------------------------------------------------------------------

bool PCMirrorBookImpl::addRecord() {
    if (!isOpen()) {
        return false;
    }
    return guarded(
        [&] {
            cursor_ = std::make_unique<PCRecordCursor>(sizeCap_, table_.get());
            const int used = table_->getUsedRecordCount();
            int dataSize = 0;
            if (!table_->getDataSize(&dataSize)) {
                return false;
            }
            if (static_cast<std::uint32_t>(std::max(dataSize, 0)) >=
                    static_cast<std::uint32_t>(sizeCap_) ||
                static_cast<std::uint32_t>(used) >= static_cast<std::uint32_t>(capacity_) ||
                used >= table_->limits().maxRecords) {
                return false;
            }
            // The record is counted and indexed when the cursor has written it.
            cursor_->setIndex(used);
            cursor_->setAllChanged(true);
            return true;
        },
        false);
}

bool PCMirrorBookImpl::saveIndexes() {
    if (!isOpen()) {
        return false;
    }
    return guarded(
        [&] {
            std::vector<std::u16string> tags;
            if (!table_->getIndexedColumnTags(&tags)) {
                return false;
            }
            StreamFile* file = table_->getDataFile();
            const std::int64_t position = file->tell();
            // Every index rewritten from the data; one read of the data file serves all that
            // need a rebuild. A failing index does not stop the others.
            table_->saveIndexes();
            file->seek(position);
            return true;
        },
        false);
}

// ---- Searches
// ------------------------------------------------------------------------------------

bool PCMirrorBookImpl::livePath(std::u16string* folder, std::u16string* name, bool needFolder) {
    bool deleted = true;
    if (!cursor_->isDeleted(&deleted) || deleted) {
        return false;
    }
    if (needFolder && !cursor_->getString(u"FPTH", folder)) {
        return false;
    }
    return cursor_->getString(u"FNAM", name);
}

bool PCMirrorBookImpl::scanForPath(const std::u16string& wanted, bool withFolder,
                                   std::int32_t* record, std::int32_t start) {
    *record = -1;
    if (!isOpen()) {
        return false;
    }
    return guarded(
        [&] {
            bool moved = start == -1 ? moveFirst() : moveTo(start + 1);
            const std::u16string folded = foldUpper(wanted);
            while (moved) {
                std::u16string folder;
                std::u16string name;
                if (livePath(&folder, &name, withFolder) && foldUpper(folder + name) == folded) {
                    cursor_->getIndex(record);
                    return true;
                }
                moved = moveNext();
            }
            return false;
        },
        false);
}

bool PCMirrorBookImpl::findRecordByPath(const std::u16string& path, std::int32_t* record,
                                        std::int32_t start) {
    return scanForPath(path, true, record, start);
}

bool PCMirrorBookImpl::findRecordByFileName(const std::u16string& name, std::int32_t* record,
                                            std::int32_t start) {
    return scanForPath(name, false, record, start);
}

bool PCMirrorBookImpl::findRecordByPathIndexed(const std::u16string& path, std::int32_t* record) {
    *record = -1;
    if (!isOpen()) {
        return false;
    }
    return guarded(
        [&] {
            std::int32_t candidate = table_->findFirstByFileName(path);
            *record = candidate;
            if (candidate == -1 || !moveTo(candidate)) {
                return false;
            }
            const std::u16string wanted = foldUpper(path);
            for (;;) {
                const bool moved = moveTo(candidate);
                std::u16string folder;
                std::u16string name;
                if (moved && livePath(&folder, &name, true) && foldUpper(folder + name) == wanted) {
                    *record = candidate;
                    return true;
                }
                const std::int32_t next = table_->findNextByFileName();
                *record = next;
                if (next == -1 || !moved) {
                    return false;
                }
                candidate = next;
            }
        },
        false);
}

bool PCMirrorBookImpl::findAllRecordsByPath(const std::u16string& folder,
                                            std::vector<std::u16string>* paths) {
    if (!isOpen()) {
        return false;
    }
    return guarded(
        [&] {
            if (!moveFirst()) {
                return false;
            }
            const std::u16string wanted = foldUpper(folder);
            bool moved = true;
            while (moved) {
                std::u16string stored;
                std::u16string name;
                if (livePath(&stored, &name, true) && foldUpper(stored) == wanted) {
                    paths->push_back(foldUpper(stored) + name);
                }
                moved = moveNext();
            }
            return !paths->empty();
        },
        false);
}

// ---- Whole database
// ------------------------------------------------------------------------------

bool PCMirrorBookImpl::copyDatabase(const std::u16string& name, const std::u16string& sourceFolder,
                                    const std::u16string& destinationFolder) {
    if (!table_) {
        return false;
    }
    return guarded([&] { return table_->copyTo(name, sourceFolder, destinationFolder); }, false);
}

bool PCMirrorBookImpl::needsCompaction() {
    if (!isOpen()) {
        return false;
    }
    const int used = table_->getUsedRecordCount();
    if (used == 0) {
        return false;
    }
    // The capacity times 0.25, rounded toward zero.
    const std::int64_t quarter = capacity_ >= 0 ? capacity_ / 4 : -((-std::int64_t{capacity_}) / 4);
    return table_->getDeletedRecordCount() >= quarter;
}

bool PCMirrorBookImpl::setRecordCounts(std::int32_t used, std::int32_t deleted) {
    if (!table_) {
        return false;
    }
    return guarded([&] { return table_->setRecordCounts(used, deleted); }, false);
}

bool PCMirrorBookImpl::saveHeader() {
    if (!table_) {
        return false;
    }
    return guarded([&] { return table_->saveHeader(); }, false);
}

bool PCMirrorBookImpl::lock(std::int32_t timeoutMs) {
    return mutex_ && mutex_->acquire(timeoutMs);
}

bool PCMirrorBookImpl::unlock() {
    return mutex_ && mutex_->release();
}

std::int32_t PCMirrorBookImpl::getUsedRecordCount() {
    return table_ ? table_->getUsedRecordCount() : 0;
}

std::int32_t PCMirrorBookImpl::getDeletedRecordCount() {
    return table_ ? table_->getDeletedRecordCount() : 0;
}

std::int32_t PCMirrorBookImpl::getMaxRecordCount() {
    return capacity_;
}

std::u16string PCMirrorBookImpl::getDatabasePath() {
    return table_ ? table_->getHeaderPath() : std::u16string();
}

std::u16string PCMirrorBookImpl::getStoredDataPath() {
    return table_ ? table_->getDataPath() : std::u16string();
}

std::u16string PCMirrorBookImpl::getColumnFileList() {
    return table_ ? table_->getIndexFileList() : std::u16string();
}

bool PCMirrorBookImpl::readDatabaseInfo(const std::u16string& name,
                                        const std::u16string& deviceFolder,
                                        const std::u16string& pcFolder, std::int32_t value,
                                        std::int32_t* used, std::int32_t* deleted) {
    *used = 0;
    *deleted = 0;
    return guarded(
        [&] {
            PCDeviceTable table(deviceKey_);
            return table.readHeaderCounts(name, deviceFolder, pcFolder, value, used, deleted);
        },
        false);
}

bool PCMirrorBookImpl::storedText(const std::u16string& tag, const std::u16string& value,
                                  std::u16string* stored) {
    stored->clear();
    const DeviceColumnInfo* info = nullptr;
    if (!isOpen() || !table_->findColumn(tag, &info) || !info || info->typeCode != kTypeText) {
        return false;
    }
    *stored = talmo::devicedb::storedText(value, info->width);
    return true;
}

}  // namespace talmo::devicedb
