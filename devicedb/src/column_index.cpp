#include "column_index.h"

#include <algorithm>
#include <cstring>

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
        if (a.prefix != b.prefix) {
            return a.prefix < b.prefix;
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
        // A text holds no zero unit, so padding a short one with zeros keeps the order.
        for (std::size_t u = 0; u < 4; ++u) {
            key->prefix = (key->prefix << 16) | (u < key->sortText.size() ? key->sortText[u] : 0);
        }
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
    if (record < 0 || has(record)) {
        return;
    }
    const auto r = static_cast<std::size_t>(record);
    if (r >= keys_.size()) {
        keys_.resize(r + 1);
        present_.resize(r + 1, 0);
    }
    if (keysIndexed_) {
        byKey_[key.key].push_back(record);
    }
    keys_[r] = std::move(key);
    present_[r] = 1;
    ++count_;
    added_.push_back(record);
}

bool PCColumnIndex::has(std::int32_t record) const {
    return record >= 0 && static_cast<std::size_t>(record) < present_.size() &&
           present_[static_cast<std::size_t>(record)] != 0;
}

void PCColumnIndex::erase(std::int32_t record) {
    if (!has(record)) {
        return;
    }
    const auto r = static_cast<std::size_t>(record);
    if (keysIndexed_) {
        auto& list = byKey_[keys_[r].key];
        list.erase(std::remove(list.begin(), list.end(), record), list.end());
        if (list.empty()) {
            byKey_.erase(keys_[r].key);
        }
    }
    present_[r] = 0;
    keys_[r] = ColumnIndexKey{};
    --count_;
    resort_ = true;
}

void PCColumnIndex::ensureOrder() {
    const auto less = [this](std::int32_t a, std::int32_t b) {
        return Less()(keys_[static_cast<std::size_t>(a)], keys_[static_cast<std::size_t>(b)]);
    };
    if (resort_) {
        order_.clear();
        for (std::size_t r = 0; r < present_.size(); ++r) {
            if (present_[r]) {
                order_.push_back(static_cast<std::int32_t>(r));
            }
        }
        std::sort(order_.begin(), order_.end(), less);
        added_.clear();
        resort_ = false;
        return;
    }
    if (added_.empty()) {
        return;
    }
    std::sort(added_.begin(), added_.end(), less);
    const auto middle = static_cast<std::ptrdiff_t>(order_.size());
    order_.insert(order_.end(), added_.begin(), added_.end());
    std::inplace_merge(order_.begin(), order_.begin() + middle, order_.end(), less);
    added_.clear();
}

void PCColumnIndex::indexKeys() {
    if (keysIndexed_) {
        return;
    }
    byKey_.clear();
    for (std::size_t r = 0; r < present_.size(); ++r) {
        if (present_[r]) {
            byKey_[keys_[r].key].push_back(static_cast<std::int32_t>(r));
        }
    }
    keysIndexed_ = true;
}

void PCColumnIndex::clear() {
    keys_.clear();
    present_.clear();
    count_ = 0;
    order_.clear();
    added_.clear();
    resort_ = false;
    byKey_.clear();
    keysIndexed_ = false;
    scanning_ = false;
}

bool PCColumnIndex::current() const {
    return loaded_ && table_ && count_ == static_cast<std::size_t>(table_->getUsedRecordCount());
}

std::vector<ColumnIndexKey> PCColumnIndex::entries() {
    ensureOrder();
    std::vector<ColumnIndexKey> out;
    out.reserve(order_.size());
    for (std::int32_t r : order_) {
        out.push_back(keys_[static_cast<std::size_t>(r)]);
    }
    return out;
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
    // One read of the data file serves the whole pass.
    DataImage own;
    if (!image && table_->readDataImage(&own)) {
        image = &own;
    }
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
    ensureOrder();
    std::vector<std::uint8_t> bytes(order_.size() * kIndexEntryBytes);
    std::uint8_t* p = bytes.data();
    for (std::int32_t r : order_) {
        const auto& e = keys_[static_cast<std::size_t>(r)];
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
    // An index kept up to date with every record since it was last built is what a rebuild
    // would give.
    const bool built = (!trustFile && current()) || rebuild(image);
    const bool ok = built && save(trustFile) && table_ != nullptr;
    loaded_ = ok;
    return ok;
}

bool PCColumnIndex::loadChecked(const DataImage& image) {
    if (fileMatches(image)) {
        clear();
        loaded_ = false;  // built from the data when first used
        return true;
    }
    return load(true, &image);
}

bool PCColumnIndex::ensureLoaded() {
    return loaded_ || load(false);
}

namespace {

// One record's value as the index sees it, straight from the image of the data file.
struct ImageValue {
    const std::uint8_t* text = nullptr;  // UTF-16LE units
    std::size_t units = 0;
    std::int32_t number = 0;
    std::int32_t deleted = 0;
    std::int32_t record = 0;
};

char16_t unitAt(const ImageValue& v, std::size_t i) {
    return static_cast<char16_t>(loadU16(v.text + 2 * i));
}

}  // namespace

bool PCColumnIndex::fileMatches(const DataImage& image) {
    std::u16string path;
    const DeviceColumnInfo* info = nullptr;
    if (!getIndexFilePath(&path) || !table_->findColumn(tag_, &info) || info->position < 0 ||
        (type_ != u'C' && type_ != u'N' && type_ != u'D')) {
        return false;
    }
    const int used = table_->getUsedRecordCount();
    auto f = StreamFile::open(path, "rb");
    if (!f || f->size() != std::int64_t{used} * kIndexEntryBytes) {
        return false;
    }
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(used) * kIndexEntryBytes);
    if (!stored.empty() && !f->read(stored.data(), stored.size())) {
        return false;
    }
    f.reset();
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(used), 0);
    std::uint8_t folded[2 * kIndexTextUnits];
    ImageValue previous;
    for (int i = 0; i < used; ++i) {
        const std::uint8_t* e = stored.data() + static_cast<std::size_t>(i) * kIndexEntryBytes;
        ImageValue v;
        v.record = loadI32(e + 4);
        if (v.record < 0 || v.record >= used || seen[static_cast<std::size_t>(v.record)]) {
            return false;
        }
        seen[static_cast<std::size_t>(v.record)] = 1;
        int start = 0;
        int offset = 0;
        int length = 0;
        if (!table_->getRecordStart(v.record, &start) ||
            !table_->valueSpan(info->position, v.record, &offset, &length) ||
            static_cast<std::size_t>(start) + static_cast<std::size_t>(offset + length) >
                image.bytes.size()) {
            return false;
        }
        const std::uint8_t* record = image.bytes.data() + start;
        v.deleted = loadI32(record) != 0 ? 1 : 0;
        std::uint32_t key = 0;
        if (type_ == u'C') {
            // As the cursor reads it: up to its first zero unit, at most 256 units.
            v.text = record + offset;
            const std::size_t most =
                std::min<std::size_t>(static_cast<std::size_t>(length) / 2, kIndexTextUnits);
            while (v.units < most && unitAt(v, v.units) != 0) {
                ++v.units;
            }
            for (std::size_t u = 0; u < v.units; ++u) {
                const char16_t c = caseSensitive_ ? unitAt(v, u) : lowerUnit(unitAt(v, u));
                folded[2 * u] = static_cast<std::uint8_t>(c);
                folded[2 * u + 1] = static_cast<std::uint8_t>(c >> 8);
            }
            key = deviceCrc32(folded, 2 * v.units);
        } else {
            std::uint8_t word[4] = {};
            std::memcpy(word, record + offset, static_cast<std::size_t>(std::min(length, 4)));
            v.number = loadI32(word);
            key = static_cast<std::uint32_t>(v.number);
        }
        if (loadI32(e) != v.deleted || static_cast<std::uint32_t>(loadI32(e + 8)) != key) {
            return false;
        }
        // Each entry must come after the one before it in index order.
        if (i > 0) {
            int order = 0;
            if (type_ == u'C') {
                if ((previous.units == 0) != (v.units == 0)) {
                    order = previous.units == 0 ? 1 : -1;
                } else {
                    const std::size_t n = std::min(previous.units, v.units);
                    for (std::size_t u = 0; u < n && order == 0; ++u) {
                        const char16_t a =
                            caseSensitive_ ? unitAt(previous, u) : upperUnit(unitAt(previous, u));
                        const char16_t b = caseSensitive_ ? unitAt(v, u) : upperUnit(unitAt(v, u));
                        order = a < b ? -1 : (a > b ? 1 : 0);
                    }
                    if (order == 0 && previous.units != v.units) {
                        order = previous.units < v.units ? -1 : 1;
                    }
                }
            } else if (previous.number != v.number) {
                order = previous.number < v.number ? -1 : 1;
            }
            if (order > 0 || (order == 0 && previous.record >= v.record)) {
                return false;
            }
        }
        previous = v;
    }
    return true;
}

// ---- Updates
// -------------------------------------------------------------------------------------

bool PCColumnIndex::addRecordKey(PCMirrorBookRecord* record) {
    if (!record || !table_) {
        return false;
    }
    const bool justLoaded = !loaded_;
    if (!ensureLoaded()) {
        return false;
    }
    std::int32_t number = 0;
    if (!record->getIndex(&number)) {
        return false;
    }
    if (has(number)) {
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
    if (!ensureLoaded()) {
        return false;
    }
    std::int32_t number = 0;
    if (!record->getIndex(&number) || !has(number)) {
        return false;
    }
    ColumnIndexKey key;
    if (!buildKey(record, &key)) {
        loaded_ = false;  // the entry may no longer match the data: rebuilt when next needed
        return false;
    }
    auto& old = keys_[static_cast<std::size_t>(number)];
    if (old.type == key.type && old.number == key.number && old.sortText == key.sortText) {
        old.deleted = key.deleted;  // same place in the order, same key: only the flag moves
    } else {
        erase(number);
        insert(std::move(key));
    }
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
            const auto& entry = keys_[static_cast<std::size_t>(record)];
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
    if (!ensureLoaded()) {
        scanning_ = false;
        return -1;
    }
    indexKeys();
    return scanFrom(nullptr);
}

std::int32_t PCColumnIndex::findNext() {
    return scanning_ ? scanFrom(&scanAt_) : -1;
}

}  // namespace talmo::devicedb
