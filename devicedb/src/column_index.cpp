#include "column_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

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

namespace {

// Texts compared unit by unit from `from` on as unsigned 16-bit values, the shorter first on a
// tie; equal runs are skipped four units at a time, since texts of one column often share long
// beginnings.
int compareUnits(const std::u16string& a, const std::u16string& b, std::size_t from) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = std::min(from, n);
    for (; i + 4 <= n; i += 4) {
        if (std::memcmp(a.data() + i, b.data() + i, 8) != 0) {
            break;
        }
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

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
        const int c = compareUnits(a.sortText, b.sortText, 4);  // the prefix holds units 0 to 3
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
    ++keysBuilt_;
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
        std::uint8_t keyed[2 * kIndexTextUnits];
        for (std::size_t u = 0; u < text.size(); ++u) {
            const char16_t c = caseSensitive_ ? text[u] : lowerUnit(text[u]);
            keyed[2 * u] = static_cast<std::uint8_t>(c);
            keyed[2 * u + 1] = static_cast<std::uint8_t>(c >> 8);
        }
        key->key = deviceCrc32(keyed, 2 * text.size());
        // Folded once here, so that comparisons never touch the stored text.
        if (!caseSensitive_) {
            for (auto& c : text) {
                c = upperUnit(c);
            }
        }
        key->sortText = std::move(text);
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
    if (r < pending_.size() && pending_[r]) {
        pending_[r] = 0;
        --pendingCount_;
    }
    if (keysIndexed_) {
        byKey_[key.key].push_back(record);
    }
    keys_[r] = std::move(key);
    present_[r] = 1;
    ++count_;
    added_.push_back(record);
    dirty_ = true;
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
    if (r < pending_.size() && pending_[r]) {
        pending_[r] = 0;
        --pendingCount_;
    }
    --count_;
    resort_ = true;
    dirty_ = true;
}

namespace {

// One key as a whole sort sees it: what most comparisons need lies together, so that sorting
// reads one compact array instead of following every key to its text.
struct SortItem {
    std::uint64_t prefix;
    std::array<std::uint8_t, 24> head;  // units 4 to 15, high byte first
    const char16_t* text;
    std::uint32_t units;
    std::int32_t record;
};

}  // namespace

void PCColumnIndex::sortAll() {
    order_.clear();
    if (type_ == u'N' || type_ == u'D') {
        // By value, then record: one signed 64-bit number each.
        std::vector<std::int64_t> packed;
        packed.reserve(count_);
        for (std::size_t r = 0; r < present_.size(); ++r) {
            if (present_[r]) {
                packed.push_back(std::int64_t{keys_[r].number} * (std::int64_t{1} << 32) +
                                 static_cast<std::int64_t>(r));
            }
        }
        std::sort(packed.begin(), packed.end());
        for (std::int64_t v : packed) {
            order_.push_back(static_cast<std::int32_t>(v & 0xFFFFFFFF));
        }
        return;
    }
    if (type_ != u'C') {
        for (std::size_t r = 0; r < present_.size(); ++r) {
            if (present_[r]) {
                order_.push_back(static_cast<std::int32_t>(r));
            }
        }
        return;  // no key is less than another: record order
    }
    std::vector<SortItem> items;
    items.reserve(count_);
    for (std::size_t r = 0; r < present_.size(); ++r) {
        if (!present_[r]) {
            continue;
        }
        const std::u16string& t = keys_[r].sortText;
        SortItem item{keys_[r].prefix,
                      {},
                      t.data(),
                      static_cast<std::uint32_t>(t.size()),
                      static_cast<std::int32_t>(r)};
        for (std::size_t u = 4; u < std::min<std::size_t>(t.size(), 16); ++u) {
            item.head[2 * (u - 4)] = static_cast<std::uint8_t>(t[u] >> 8);
            item.head[2 * (u - 4) + 1] = static_cast<std::uint8_t>(t[u]);
        }
        items.push_back(item);
    }
    std::sort(items.begin(), items.end(), [](const SortItem& a, const SortItem& b) {
        if ((a.units == 0) != (b.units == 0)) {
            return b.units == 0;  // every non-empty text before every empty one
        }
        if (a.prefix != b.prefix) {
            return a.prefix < b.prefix;
        }
        const int h = std::memcmp(a.head.data(), b.head.data(), a.head.size());
        if (h != 0) {
            return h < 0;
        }
        const std::uint32_t n = std::min(a.units, b.units);
        for (std::uint32_t u = 16; u < n; ++u) {
            if (a.text[u] != b.text[u]) {
                return a.text[u] < b.text[u];
            }
        }
        if (a.units != b.units) {
            return a.units < b.units;
        }
        return a.record < b.record;
    });
    for (const auto& item : items) {
        order_.push_back(item.record);
    }
}

namespace {

// Additions put in their places one by one in an order taken from the index file, while they
// are few beside the table: each costs a binary search (the keys of about 15 records read at
// 20,000) and a move of the order's tail; past that, building every key costs less.
bool fewBeside(std::size_t additions, std::size_t entries) {
    return additions * 16 <= entries;
}

}  // namespace

void PCColumnIndex::ensureOrder() {
    if (!resort_ && added_.empty()) {
        return;
    }
    if (pendingCount_ > 0 && !resort_ && !added_.empty() &&
        fewBeside(added_.size(), order_.size())) {
        bool ready = true;
        const auto less = [&](std::int32_t a, std::int32_t b) {
            if (!ready || !keyReady(a) || !keyReady(b)) {
                ready = false;
                return false;
            }
            return Less()(keys_[static_cast<std::size_t>(a)], keys_[static_cast<std::size_t>(b)]);
        };
        std::size_t placed = 0;
        for (; placed < added_.size() && ready; ++placed) {
            const std::int32_t a = added_[placed];
            const auto at = std::upper_bound(order_.begin(), order_.end(), a, less);
            if (ready) {
                order_.insert(at, a);
            }
        }
        if (ready) {
            added_.clear();
            return;
        }
        // A key the data does not give as the file has it: the whole order from the data.
    }
    // A whole sort needs every key: read from the data where the file alone gave them (the
    // records then are all among the additions, sorted below).
    allKeysReady();
    // Many additions (a whole batch, a rebuild) are sorted with everything at once; a few are
    // sorted alone and merged into the order.
    if (resort_ || added_.size() * 8 > order_.size()) {
        sortAll();
        added_.clear();
        resort_ = false;
        return;
    }
    if (added_.empty()) {
        return;
    }
    const auto less = [this](std::int32_t a, std::int32_t b) {
        return Less()(keys_[static_cast<std::size_t>(a)], keys_[static_cast<std::size_t>(b)]);
    };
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
    pending_.clear();
    pendingCount_ = 0;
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
    allKeysReady();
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

std::vector<std::uint8_t> PCColumnIndex::fileBytes() {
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
    return bytes;
}

namespace {

bool fileHolds(PCDeviceTable* table, const std::u16string& path,
               const std::vector<std::uint8_t>& bytes) {
    const auto stored = table->setFileContent(path);
    return stored && std::equal(stored->begin(), stored->end(), bytes.begin(), bytes.end());
}

}  // namespace

bool PCColumnIndex::save(bool) {
    std::u16string path;
    if (!getIndexFilePath(&path)) {
        return false;
    }
    const auto bytes = fileBytes();
    // A file that already holds exactly these entries stays as it is; any other is rewritten,
    // whatever its size: an interrupted update can leave stale entries in a file of the right
    // size.
    if (fileHolds(table_, path, bytes)) {
        dirty_ = false;
        return true;
    }
    table_->forgetFile(path);
    if (!replaceFileContent(path, bytes.data(), bytes.size())) {
        // A stale index is worse than none: the next open rebuilds a missing one.
        deleteFile(path);
        return false;
    }
    markSaved();
    return true;
}

bool PCColumnIndex::prepareSave(std::u16string* path, std::vector<std::uint8_t>* bytes,
                                bool* changed) {
    *changed = false;
    if (!getIndexFilePath(path)) {
        return false;
    }
    *bytes = fileBytes();
    if (fileHolds(table_, *path, *bytes)) {
        dirty_ = false;
        bytes->clear();
        return true;
    }
    *changed = true;
    return true;
}

bool PCColumnIndex::load(bool trustFile, const DataImage* image) {
    // An index kept up to date with every record since it was last built is what a rebuild
    // would give.
    const bool built = (!trustFile && current()) || rebuild(image);
    const bool ok = built && table_ != nullptr;
    loaded_ = ok;
    dirty_ = ok;
    return ok;
}

bool PCColumnIndex::loadChecked(const DataImage& image) {
    if (fileMatches(image)) {
        clear();
        loaded_ = false;  // built from the data when first used
        trustFile();
        return true;
    }
    // Told as rewritten only once a save wrote it: a volume that takes no write keeps the file.
    debugLog(fileName_ +
             u": no longer matches the data; its entries are taken from the data until the next "
             u"save writes the file again");
    staleFile_ = true;
    return load(true, &image);
}

void PCColumnIndex::markSaved() {
    dirty_ = false;
    if (std::exchange(staleFile_, false)) debugLog(fileName_ + u": rewritten from the data");
}

void PCColumnIndex::trustFile() {
    fileTrusted_ = true;
    fileRead_ = false;
    fileEntries_.clear();
    fileScanning_ = false;
}

bool PCColumnIndex::ensureLoaded(std::int32_t adding) {
    if (loaded_) {
        return true;
    }
    // From here on the entries in memory are the index; the file is written by the next commit.
    const bool fromFile = fileTrusted_ && loadFromFile(adding);
    fileTrusted_ = false;
    fileEntries_.clear();
    fileRead_ = false;
    fileScanning_ = false;
    return fromFile || load(false);
}

bool PCColumnIndex::loadFromFile(std::int32_t adding) {
    if ((type_ != u'C' && type_ != u'N' && type_ != u'D') || !table_) {
        return false;
    }
    // The file names the records the header it was vouched with counts: all of the table's, or
    // all but the one being added now.
    const std::int64_t tableRecords = table_->getUsedRecordCount();
    const std::int64_t filed = adding >= 0 && adding + 1 == tableRecords ? adding : tableRecords;
    if (!readFileEntries(filed)) {
        return false;
    }
    const auto used = static_cast<std::size_t>(filed);
    // Every record once: the file is an order of the whole table.
    std::vector<char> seen(used, 0);
    for (const FileEntry& e : fileEntries_) {
        if (seen[static_cast<std::size_t>(e.record)]) {
            return false;
        }
        seen[static_cast<std::size_t>(e.record)] = 1;
    }
    const std::vector<FileEntry> entries = std::move(fileEntries_);
    clear();
    keys_.resize(used);
    present_.assign(used, 1);
    pending_.assign(used, 1);
    pendingCount_ = used;
    count_ = used;
    order_.reserve(used + used / 16);
    for (const FileEntry& e : entries) {
        ColumnIndexKey& k = keys_[static_cast<std::size_t>(e.record)];
        k.deleted = e.deleted;
        k.record = e.record;
        k.key = e.key;
        k.type = type_;
        order_.push_back(e.record);
    }
    loaded_ = true;
    dirty_ = false;  // the file holds these entries
    return true;
}

bool PCColumnIndex::keyReady(std::int32_t record) {
    const auto r = static_cast<std::size_t>(record);
    if (record < 0 || r >= pending_.size() || !pending_[r]) {
        return true;
    }
    if (!table_) {
        return false;
    }
    // Every read and write of the data file seeks first: its position need not be kept.
    PCRecordCursor cursor(sizeCap_, table_);
    cursor.setIndex(record);
    ColumnIndexKey key;
    const bool built = cursor.read() && buildKey(&cursor, &key);
    if (!built || key.key != keys_[r].key || key.deleted != keys_[r].deleted) {
        return false;
    }
    keys_[r] = std::move(key);
    pending_[r] = 0;
    --pendingCount_;
    return true;
}

void PCColumnIndex::placeWhileReadable() {
    if (pendingCount_ > 0) {
        ensureOrder();
    }
}

void PCColumnIndex::allKeysReady() {
    if (pendingCount_ == 0) {
        return;
    }
    // Most keys unread: one pass over the data builds them all, as a first use always did.
    rebuild();
}

bool PCColumnIndex::readFileEntries(std::int64_t records) {
    if (records < 0) {
        records = table_->getUsedRecordCount();
    }
    if (fileRead_) {
        return static_cast<std::int64_t>(fileEntries_.size()) == records;
    }
    std::u16string path;
    if (!getIndexFilePath(&path)) {
        return false;
    }
    const auto content = table_->setFileContent(path);
    if (!content || static_cast<std::int64_t>(content->size()) != records * kIndexEntryBytes) {
        return false;
    }
    const talmo::fs::ByteBuffer& raw = *content;
    fileEntries_.resize(static_cast<std::size_t>(records));
    for (std::size_t i = 0; i < fileEntries_.size(); ++i) {
        const std::uint8_t* e = raw.data() + i * kIndexEntryBytes;
        fileEntries_[i] = {loadI32(e), loadI32(e + 4), static_cast<std::uint32_t>(loadI32(e + 8))};
        if (fileEntries_[i].record < 0 || fileEntries_[i].record >= records) {
            fileEntries_.clear();
            return false;  // not what it was vouched for: the index is built from the data
        }
    }
    fileRead_ = true;
    return true;
}

std::int32_t PCColumnIndex::scanFile(std::size_t from) {
    for (std::size_t i = from; i < fileEntries_.size(); ++i) {
        if (fileEntries_[i].key == scanKey_ && fileEntries_[i].deleted == 0) {
            fileScanAt_ = i;
            fileScanning_ = true;
            return fileEntries_[i].record;
        }
    }
    fileScanning_ = false;
    return -1;
}

namespace {

// What the check of an index file needs of one record, gathered in one pass in record order (the
// data file is read front to back once; the index order then only touches this table).
struct RecordKey {
    const std::uint8_t* text = nullptr;  // UTF-16LE units of a text value
    std::uint64_t hash = 0;              // of the whole text in the units the order compares
    std::uint32_t key = 0;
    std::int32_t number = 0;
    std::uint16_t units = 0;
    std::uint8_t deleted = 0;
    std::uint8_t prefix[32] = {};  // the first 16 compared units, high byte first
};

constexpr std::size_t kPrefixUnits = 16;

char16_t sortUnit(char16_t c, bool caseSensitive) {
    return caseSensitive ? c : upperUnit(c);
}

// The order of two text values as the index sorts them: -1, 0 or 1.
int compareTexts(const RecordKey& a, const RecordKey& b, bool caseSensitive) {
    if ((a.units == 0) != (b.units == 0)) {
        return a.units == 0 ? 1 : -1;  // empty texts come last
    }
    const int c = std::memcmp(a.prefix, b.prefix, sizeof a.prefix);
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    if (a.units <= kPrefixUnits || b.units <= kPrefixUnits) {
        return a.units == b.units ? 0 : (a.units < b.units ? -1 : 1);
    }
    if (a.units == b.units && a.hash == b.hash) {
        return 0;
    }
    const std::size_t common = std::min(a.units, b.units);
    for (std::size_t u = kPrefixUnits; u < common; ++u) {
        const char16_t x = sortUnit(static_cast<char16_t>(loadU16(a.text + 2 * u)), caseSensitive);
        const char16_t y = sortUnit(static_cast<char16_t>(loadU16(b.text + 2 * u)), caseSensitive);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.units == b.units ? 0 : (a.units < b.units ? -1 : 1);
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
    const auto content = table_->setFileContent(path);
    if (!content ||
        static_cast<std::int64_t>(content->size()) != std::int64_t{used} * kIndexEntryBytes) {
        return false;
    }
    const talmo::fs::ByteBuffer& stored = *content;
    // Every record's key, deleted flag and place in the order, in record order.
    std::vector<RecordKey> keys(static_cast<std::size_t>(used));
    std::uint8_t keyed[2 * kIndexTextUnits];
    for (int r = 0; r < used; ++r) {
        int start = 0;
        int offset = 0;
        int length = 0;
        if (!table_->getRecordStart(r, &start) ||
            !table_->valueSpan(info->position, r, &offset, &length) ||
            static_cast<std::size_t>(start) + static_cast<std::size_t>(offset + length) >
                image.bytes.size()) {
            return false;
        }
        const std::uint8_t* record = image.bytes.data() + start;
        RecordKey& k = keys[static_cast<std::size_t>(r)];
        k.deleted = loadI32(record) != 0 ? 1 : 0;
        if (type_ == u'C') {
            // As the cursor reads it: up to its first zero unit, at most 256 units.
            k.text = record + offset;
            const std::size_t most =
                std::min<std::size_t>(static_cast<std::size_t>(length) / 2, kIndexTextUnits);
            std::size_t n = 0;
            std::uint64_t hash = 14695981039346656037ull;
            for (; n < most; ++n) {
                const auto c = static_cast<char16_t>(loadU16(k.text + 2 * n));
                if (c == 0) {
                    break;
                }
                const char16_t lower = caseSensitive_ ? c : lowerUnit(c);
                keyed[2 * n] = static_cast<std::uint8_t>(lower);
                keyed[2 * n + 1] = static_cast<std::uint8_t>(lower >> 8);
                const char16_t sorted = sortUnit(c, caseSensitive_);
                hash = (hash ^ sorted) * 1099511628211ull;
                if (n < kPrefixUnits) {
                    k.prefix[2 * n] = static_cast<std::uint8_t>(sorted >> 8);
                    k.prefix[2 * n + 1] = static_cast<std::uint8_t>(sorted);
                }
            }
            k.units = static_cast<std::uint16_t>(n);
            k.hash = hash;
            k.key = deviceCrc32(keyed, 2 * n);
        } else {
            std::uint8_t word[4] = {};
            std::memcpy(word, record + offset, static_cast<std::size_t>(std::min(length, 4)));
            k.number = loadI32(word);
            k.key = static_cast<std::uint32_t>(k.number);
        }
    }
    // The file: every record once, with its flag and key, each entry after the one before it.
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(used), 0);
    const RecordKey* previous = nullptr;
    std::int32_t previousRecord = -1;
    for (int i = 0; i < used; ++i) {
        const std::uint8_t* e = stored.data() + static_cast<std::size_t>(i) * kIndexEntryBytes;
        const std::int32_t r = loadI32(e + 4);
        if (r < 0 || r >= used || seen[static_cast<std::size_t>(r)]) {
            return false;
        }
        seen[static_cast<std::size_t>(r)] = 1;
        const RecordKey& k = keys[static_cast<std::size_t>(r)];
        if (loadI32(e) != k.deleted || static_cast<std::uint32_t>(loadI32(e + 8)) != k.key) {
            return false;
        }
        if (previous) {
            const int order =
                type_ == u'C'
                    ? compareTexts(*previous, k, caseSensitive_)
                    : (previous->number == k.number ? 0 : (previous->number < k.number ? -1 : 1));
            if (order > 0 || (order == 0 && previousRecord >= r)) {
                return false;
            }
        }
        previous = &k;
        previousRecord = r;
    }
    return true;
}

// ---- Updates
// -------------------------------------------------------------------------------------

bool PCColumnIndex::addRecordKey(PCMirrorBookRecord* record) {
    if (!record || !table_) {
        return false;
    }
    std::int32_t number = 0;
    if (!record->getIndex(&number)) {
        return false;
    }
    const bool justLoaded = !loaded_;
    if (!ensureLoaded(number)) {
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
    placeWhileReadable();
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
    const auto r = static_cast<std::size_t>(number);
    if (r < pending_.size() && pending_[r]) {
        // Its entry taken from the file, its text never read (the data already holds the new
        // one): the entry leaves the order where it stands and the new key is placed by a
        // search, as an addition is.
        if (const auto at = std::find(order_.begin(), order_.end(), number); at != order_.end()) {
            order_.erase(at);
        }
        pending_[r] = 0;
        --pendingCount_;
        if (keysIndexed_) {
            auto& list = byKey_[keys_[r].key];
            list.erase(std::remove(list.begin(), list.end(), number), list.end());
            if (list.empty()) {
                byKey_.erase(keys_[r].key);
            }
            byKey_[key.key].push_back(number);
        }
        keys_[r] = std::move(key);
        added_.push_back(number);
        dirty_ = true;
        placeWhileReadable();
        return true;
    }
    auto& old = keys_[r];
    if (old.type == key.type && old.number == key.number && old.sortText == key.sortText) {
        old.deleted = key.deleted;  // same place in the order, same key: only the flag moves
        dirty_ = true;
    } else {
        erase(number);
        insert(std::move(key));
    }
    // With `save` set the table commits after this call: the file is written in its place there.
    (void)save;
    placeWhileReadable();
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
    auto list = byKey_.find(scanKey_);
    if (pendingCount_ > 0 && list != byKey_.end()) {
        for (std::int32_t record : list->second) {
            if (!keyReady(record)) {
                allKeysReady();  // rebuilt from the data
                indexKeys();
                list = byKey_.find(scanKey_);
                break;
            }
        }
    }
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
    scanning_ = false;
    fileScanning_ = false;
    // A trusted file answers in its own order without building anything.
    if (!loaded_ && fileTrusted_ && table_ && readFileEntries()) {
        return scanFile(0);
    }
    if (!ensureLoaded()) {
        return -1;
    }
    indexKeys();
    return scanFrom(nullptr);
}

std::int32_t PCColumnIndex::findNext() {
    if (fileScanning_) {
        return scanFile(fileScanAt_ + 1);
    }
    return scanning_ ? scanFrom(&scanAt_) : -1;
}

}  // namespace talmo::devicedb
