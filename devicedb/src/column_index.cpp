#include "column_index.h"

#include <algorithm>

#include "cursor.h"

namespace talmo::devicedb {

PCColumnIndex::PCColumnIndex(PCDeviceTable* table, std::u16string tag, std::u16string fileName,
                             bool caseSensitive, char16_t type, std::int32_t sizeCap)
    : table_(table),
      tag_(std::move(tag)),
      fileName_(std::move(fileName)),
      caseSensitive_(caseSensitive),
      type_(type),
      sizeCap_(sizeCap) {}

PCColumnIndex::~PCColumnIndex() = default;

int PCColumnIndex::release() {
    delete this;
    return 0;
}

IPCDeviceTable* PCColumnIndex::getTable() {
    return table_;
}

bool PCColumnIndex::getIndexFilePath(std::u16string* path) {
    if (!table_ || fileName_.empty()) {
        return false;
    }
    *path = table_->getFolder() + fileName_;
    return true;
}

bool PCColumnIndex::getColumnTag(std::u16string* tag) {
    *tag = tag_;
    return true;
}

// ---- Keys and order
// ------------------------------------------------------------------------------

bool PCColumnIndex::Less::operator()(const ColumnIndexKey& a, const ColumnIndexKey& b) const {
    if (a.type == u'C') {
        const bool aEmpty = a.sortText.empty();
        const bool bEmpty = b.sortText.empty();
        if (aEmpty != bEmpty) {
            return bEmpty;  // every non-empty text before every empty one
        }
        // char16_t compares as an unsigned 16-bit unit.
        const int c = a.sortText.compare(b.sortText);
        if (c != 0) {
            return c < 0;
        }
    } else if (a.type == u'N' || a.type == u'D') {
        if (a.number != b.number) {
            return a.number < b.number;
        }
    }
    return a.record < b.record;  // equal keys stay in record order
}

bool PCColumnIndex::buildKey(PCMirrorBookRecord* record, ColumnIndexKey* key) {
    *key = ColumnIndexKey{};
    if (!record->getIndex(&key->record)) {
        return false;
    }
    key->type = type_;
    if (type_ == u'C') {
        std::u16string text;
        if (!record->getString(tag_, &text)) {
            return false;
        }
        text.resize(std::min<std::size_t>(text.size(), kIndexTextUnits));
        const std::u16string keyed = caseSensitive_ ? text : foldLower(text);
        key->key = deviceCrc32Text(keyed);
        // Folded once here, so that comparisons never touch the stored text.
        key->sortText = caseSensitive_ ? text : foldUpper(text);
    } else if (type_ == u'N' || type_ == u'D') {
        std::int32_t value = 0;
        if (!record->getInt(tag_, &value)) {
            return false;
        }
        key->key = static_cast<std::uint32_t>(value);
        key->number = value;
    } else {
        return false;
    }
    bool deleted = false;
    key->deleted = 0;
    if (record->isDeleted(&deleted)) {
        key->deleted = deleted ? 1 : 0;
    }
    return true;
}

void PCColumnIndex::insert(ColumnIndexKey key) {
    const std::int32_t record = key.record;
    const std::uint32_t k = key.key;
    const auto [it, inserted] = entries_.insert(std::move(key));
    if (!inserted) {
        return;
    }
    byRecord_[record] = it;
    byKey_[k].push_back(record);
}

void PCColumnIndex::erase(std::int32_t record) {
    const auto found = byRecord_.find(record);
    if (found == byRecord_.end()) {
        return;
    }
    const auto it = found->second;
    auto& list = byKey_[it->key];
    list.erase(std::remove(list.begin(), list.end(), record), list.end());
    if (list.empty()) {
        byKey_.erase(it->key);
    }
    entries_.erase(it);
    byRecord_.erase(found);
}

void PCColumnIndex::clear() {
    entries_.clear();
    byRecord_.clear();
    byKey_.clear();
    scanning_ = false;
}

std::vector<ColumnIndexKey> PCColumnIndex::entries() const {
    return std::vector<ColumnIndexKey>(entries_.begin(), entries_.end());
}

// ---- Rebuild, save, load
// -------------------------------------------------------------------------

bool PCColumnIndex::rebuild(const DataImage* image) {
    if (!table_ || !table_->getDataFile()) {
        return false;
    }
    StreamFile* file = table_->getDataFile();
    const std::int64_t position = file->tell();
    if (position < 0 || !file->seek(0)) {
        return false;
    }
    clear();
    PCRecordCursor cursor(sizeCap_, table_);
    const int used = table_->getUsedRecordCount();
    for (int r = 0; r < used; ++r) {
        cursor.setIndex(r);
        if (!(image ? cursor.readFrom(*image) : cursor.read())) {
            break;
        }
        ColumnIndexKey key;
        if (buildKey(&cursor, &key)) {
            insert(std::move(key));
        }
    }
    file->seek(position);
    return true;
}

bool PCColumnIndex::save(bool trustFile) {
    std::u16string path;
    if (!getIndexFilePath(&path)) {
        return false;
    }
    std::vector<std::uint8_t> bytes(entries_.size() * kIndexEntryBytes);
    std::uint8_t* p = bytes.data();
    for (const auto& e : entries_) {
        storeI32(p, e.deleted);
        storeI32(p + 4, e.record);
        storeI32(p + 8, static_cast<std::int32_t>(e.key));
        p += kIndexEntryBytes;
    }
    // A file that already holds exactly these entries stays as it is; any other is rewritten,
    // whatever its size: an interrupted update can leave stale entries in a file of the right
    // size.
    if (auto f = StreamFile::open(path, "rb")) {
        std::vector<std::uint8_t> stored(bytes.size());
        if (f->size() == static_cast<std::int64_t>(bytes.size()) &&
            (stored.empty() || f->read(stored.data(), stored.size())) && stored == bytes) {
            return true;
        }
    }
    if (trustFile) {
        debugLog(fileName_ + u": rewritten from the data, it no longer matched");
    }
    if (!replaceFileContent(path, bytes.data(), bytes.size())) {
        // A stale index is worse than none: the next open rebuilds a missing one.
        deleteFile(path);
        return false;
    }
    return true;
}

bool PCColumnIndex::load(bool trustFile, const DataImage* image) {
    const bool ok = rebuild(image) && save(trustFile) && table_ != nullptr;
    loaded_ = ok;
    return ok;
}

// ---- Updates
// -------------------------------------------------------------------------------------

bool PCColumnIndex::addRecordKey(PCMirrorBookRecord* record) {
    if (!record || !table_) {
        return false;
    }
    bool justLoaded = false;
    if (!loaded_) {
        if (!load(false)) {
            return false;
        }
        justLoaded = true;
    }
    std::int32_t number = 0;
    if (!record->getIndex(&number)) {
        return false;
    }
    if (byRecord_.count(number) != 0) {
        // A load that ran just now already took the record from the data file.
        return justLoaded;
    }
    ColumnIndexKey key;
    if (buildKey(record, &key)) {
        insert(std::move(key));
    }
    return true;
}

bool PCColumnIndex::updateRecordKey(PCMirrorBookRecord* record, bool save) {
    if (!record || !table_) {
        return false;
    }
    if (!loaded_ && !load(false)) {
        return false;
    }
    std::int32_t number = 0;
    if (!record->getIndex(&number) || byRecord_.count(number) == 0) {
        return false;
    }
    ColumnIndexKey key;
    if (!buildKey(record, &key)) {
        return false;
    }
    erase(number);
    insert(std::move(key));
    if (save) {
        this->save(false);
    }
    return true;
}

bool PCColumnIndex::onRecordDeleted(PCMirrorBookRecord* record, bool save) {
    return updateRecordKey(record, save);
}

bool PCColumnIndex::onRecordRestored(PCMirrorBookRecord* record, bool save) {
    return updateRecordKey(record, save);
}

// ---- Search
// --------------------------------------------------------------------------------------

std::int32_t PCColumnIndex::scanFrom(const ColumnIndexKey* after) {
    const Less less;
    const ColumnIndexKey* best = nullptr;
    const auto list = byKey_.find(scanKey_);
    if (list != byKey_.end()) {
        for (std::int32_t record : list->second) {
            const auto& entry = *byRecord_.at(record);
            if (entry.deleted != 0 || (after && !less(*after, entry))) {
                continue;
            }
            if (!best || less(entry, *best)) {
                best = &entry;
            }
        }
    }
    if (!best) {
        scanning_ = false;
        return -1;
    }
    scanAt_ = *best;
    scanning_ = true;
    return best->record;
}

std::int32_t PCColumnIndex::findFirstByKey(std::uint32_t key) {
    scanKey_ = key;
    return scanFrom(nullptr);
}

std::int32_t PCColumnIndex::findNext() {
    return scanning_ ? scanFrom(&scanAt_) : -1;
}

}  // namespace talmo::devicedb
