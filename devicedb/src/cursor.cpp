/*
 * Holds one record of a device table in memory, answers column values from its bytes, and builds
 * the bytes of a new record to append to the data file. Callers attach a table, choose a record
 * with setIndex and load it with read or readFrom; until then the getters give zero or empty text.
 * The setters leave the loaded bytes alone: they fill staging arrays indexed by column position,
 * which writeRecord turns into a record image. Reading and writing share buffer_, the loaded_ flag
 * and the changed flags kept by ChangedColumns. A deletion mark goes another way, as a single word
 * staged in the table.
 */
#include "cursor.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace talmo::devicedb {

namespace {
constexpr char16_t kDeletedTag[] = u"DELETED";
constexpr char16_t kCrcTag[] = u"CRC";
}  // namespace

PCRecordCursor::PCRecordCursor(std::int32_t sizeCap, IPCDeviceTable* table) : sizeCap_(sizeCap) {
    attach(table);
}

PCRecordCursor::~PCRecordCursor() = default;

// The cursor frees itself, so it must have been made with new, and no pointer to it may be used
// after this call.
int PCRecordCursor::release() {
    delete this;
    return 0;
}

// The table is borrowed, never freed here, and has to outlive its use by the cursor. Null is
// accepted and leaves a cursor whose reads and writes fail.
void PCRecordCursor::attach(IPCDeviceTable* table) {
    table_ = table;
    buffer_.clear();
    loaded_ = false;
    // The old table's tags go before the early return below, so that flags of one table are never
    // listed under another's columns.
    changed_.reset(nullptr);
    int dataSize = 0;
    // At the cap the setters refuse every value, so there is no change to record and the tag list
    // is not fetched.
    if (!table_ || !table_->getDataSize(&dataSize) || capReached()) {
        return;
    }
    changed_.reset(static_cast<PCDeviceTable*>(table_)->sortedColumnTags());
}

IPCDeviceTable* PCRecordCursor::getTable() {
    return table_;
}

// Once the data file has reached the size cap, nothing more is added: no value is staged and no
// record appended (a deletion mark, written in place, still is).
bool PCRecordCursor::capReached() {
    int dataSize = 0;
    if (!table_ || !table_->getDataSize(&dataSize)) {
        // An unknown size counts as full, so a missing table or a failed size query blocks
        // appending.
        return true;
    }
    const auto size = static_cast<std::uint32_t>(std::max(dataSize, 0));
    // The comparison is unsigned: a cap of -1 becomes 4294967295, which no 32-bit data size
    // reaches, while a cap of 0 is reached even by an empty file.
    return size >= static_cast<std::uint32_t>(sizeCap_);
}

bool PCRecordCursor::hasTable() {
    int length = 0;
    return table_ && table_->getDataFile() && table_->getRecordLength(&length) && length > 0;
}

bool PCRecordCursor::getIndex(std::int32_t* record) {
    *record = record_;
    return true;
}

// The index is not range-checked here, since the new record's index equals the used count and is
// not readable yet; read and readFrom check it. Clearing loaded_ keeps the previous record's bytes
// from answering for this one.
bool PCRecordCursor::setIndex(std::int32_t record) {
    record_ = record;
    loaded_ = false;
    return true;
}

void PCRecordCursor::setAllChanged(bool changed) {
    changed_.setAll(changed);
}

void PCRecordCursor::getChangedColumns(std::vector<std::u16string>* out) const {
    changed_.list(out);
}

// flags_ runs parallel to the sorted tags: flags_[i] belongs to tags[i]. With a null list there
// are no flags and each later set goes to extra_.
void ChangedColumns::reset(std::shared_ptr<const PCDeviceTable::SortedTags> tags) {
    tags_ = std::move(tags);
    flags_.assign(tags_ ? tags_->tags.size() : 0, 0);
    extra_.clear();
}

void ChangedColumns::setAll(bool changed) {
    std::fill(flags_.begin(), flags_.end(), changed ? 1 : 0);
    for (auto& [tag, flag] : extra_) {
        flag = changed;
    }
}

// Tries the position hint first, then a binary search, then extra_. With columns TITLE, ALBUM at
// positions 0 and 1 the sorted list is ALBUM, TITLE, so rankOf[0] is 1 and setting TITLE marks
// flags_[1].
void ChangedColumns::set(const std::u16string& tag, int position) {
    if (tags_) {
        const auto& tags = tags_->tags;
        if (position >= 0 && static_cast<std::size_t>(position) < tags_->rankOf.size()) {
            const std::size_t rank = tags_->rankOf[static_cast<std::size_t>(position)];
            // The shared list may not match the hint, so the tag itself decides; a mismatch falls
            // through to the search.
            if (tags[rank] == tag) {
                flags_[rank] = 1;
                return;
            }
        }
        const auto it = std::lower_bound(tags.begin(), tags.end(), tag);
        if (it != tags.end() && *it == tag) {
            flags_[static_cast<std::size_t>(it - tags.begin())] = 1;
            return;
        }
    }
    extra_[tag] = true;
}

// Appends to out without clearing it; what the caller already had there stays in front.
void ChangedColumns::list(std::vector<std::u16string>* out) const {
    std::vector<std::u16string> changed;
    for (std::size_t i = 0; i < flags_.size(); ++i) {
        if (flags_[i]) {
            changed.push_back(tags_->tags[i]);
        }
    }
    for (const auto& [tag, flag] : extra_) {
        if (flag) {
            changed.push_back(tag);
        }
    }
    // flags_ yields its tags already in order; only tags from extra_, added behind them, can break
    // it.
    if (!extra_.empty()) {
        std::sort(changed.begin(), changed.end());
    }
    out->insert(out->end(), changed.begin(), changed.end());
}

// ---- Reading
// -------------------------------------------------------------------------------------

bool PCRecordCursor::loadBytes(const std::uint8_t* bytes, std::size_t n) {
    buffer_.assign(bytes, bytes + n);
    loaded_ = true;
    // The buffer now equals the stored record, so no column differs from it.
    changed_.setAll(false);
    return true;
}

// Finds the record's length from the gap between its start and the next one's. On failure loaded_
// stays false and the old buffer is not presented as this record.
bool PCRecordCursor::read() {
    loaded_ = false;
    if (!hasTable() || record_ < 0 || record_ >= table_->getUsedRecordCount()) {
        return false;
    }
    int start = 0;
    int next = 0;
    if (!table_->getRecordStart(record_, &start)) {
        start = 0;
    }
    if (!table_->getRecordStart(record_ + 1, &next)) {
        // A next start of 0 makes the length zero or negative, which the minimum length below
        // rejects.
        next = 0;
    }
    // Subtracted in 64 bits: next 2147483647 with start -1 gives 2147483648, which would overflow
    // an int before the range check could see it.
    const std::int64_t length = std::int64_t{next} - start;
    if (start < 0 || length < kRecordPrefixBytes || length > kMaxRecordBytes) {
        return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!static_cast<PCDeviceTable*>(table_)->readData(start, bytes.size(), bytes.data())) {
        return false;
    }
    return loadBytes(bytes.data(), bytes.size());
}

// Same checks as read, but the end must also lie within the image: a record from 100 to 160 is
// refused when the image holds 150 bytes, as the copy would run past it.
bool PCRecordCursor::readFrom(const DataImage& image) {
    loaded_ = false;
    if (!hasTable() || record_ < 0 || record_ >= table_->getUsedRecordCount()) {
        return false;
    }
    int start = 0;
    int next = 0;
    if (!table_->getRecordStart(record_, &start) || !table_->getRecordStart(record_ + 1, &next)) {
        return false;
    }
    const std::int64_t length = std::int64_t{next} - start;
    if (start < 0 || length < kRecordPrefixBytes || length > kMaxRecordBytes ||
        std::int64_t{next} > static_cast<std::int64_t>(image.bytes.size())) {
        return false;
    }
    return loadBytes(image.bytes.data() + start, static_cast<std::size_t>(length));
}

bool PCRecordCursor::isDeleted(bool* deleted) {
    *deleted = true;
    const DeviceColumnInfo* info = nullptr;
    if (!hasTable() || !table_->findColumn(kDeletedTag, &info)) {
        // The result was preset to true, so a caller that ignores the failure sees the record as
        // deleted.
        return false;
    }
    if (!loaded_) {
        *deleted = false;  // a record not yet written: its DELETED word is 0
        return true;
    }
    if (buffer_.size() < static_cast<std::size_t>(info->offset) + 4) {
        return false;
    }
    *deleted = loadI32(buffer_.data() + info->offset) != 0;
    return true;
}

// Success with null bytes means the column exists but has no stored value to show; failure means
// no such column or a span outside the record. The pointer goes into buffer_ and lasts only until
// the buffer is next replaced.
bool PCRecordCursor::valueBytes(const std::u16string& tag, const DeviceColumnInfo** info,
                                const std::uint8_t** bytes, int* length) {
    *bytes = nullptr;
    *length = 0;
    if (!hasTable() || !table_->findColumn(tag, info)) {
        return false;
    }
    if (!loaded_ || (*info)->position < 0) {
        return true;  // nothing written yet: no bytes
    }
    int offset = 0;
    auto* table = static_cast<PCDeviceTable*>(table_);
    if (!table->valueSpan((*info)->position, record_, &offset, length)) {
        return false;
    }
    // The offset counts from the record's start, as buffer_ does, and comes from the table's
    // index, so it is checked against the bytes really loaded.
    if (static_cast<std::size_t>(offset) + static_cast<std::size_t>(*length) > buffer_.size()) {
        return false;
    }
    *bytes = buffer_.data() + offset;
    return true;
}

bool PCRecordCursor::getInt(const std::u16string& tag, std::int32_t* value) {
    const DeviceColumnInfo* info = nullptr;
    return readNumber(tag, info, value);
}

bool PCRecordCursor::readNumber(const std::u16string& tag, const DeviceColumnInfo*& info,
                                std::int32_t* value) {
    *value = 0;
    const std::uint8_t* bytes = nullptr;
    int length = 0;
    if (!valueBytes(tag, &info, &bytes, &length)) {
        return false;
    }
    // Checked after valueBytes, which is what fills info. Dates share the 32-bit form of numbers.
    if (info->typeCode != kTypeNumber && info->typeCode != kTypeDate) {
        return false;
    }
    // A value shorter than four bytes leaves the rest of the word zero; with no bytes at all the
    // result is 0.
    std::uint8_t word[4] = {};
    if (bytes) {
        std::memcpy(word, bytes, static_cast<std::size_t>(std::min(length, 4)));
    }
    *value = loadI32(word);
    return true;
}

bool PCRecordCursor::getString(const std::u16string& tag, std::u16string* value) {
    const DeviceColumnInfo* info = nullptr;
    return readText(tag, info, value);
}

bool PCRecordCursor::readText(const std::u16string& tag, const DeviceColumnInfo*& info,
                              std::u16string* value) {
    value->clear();
    const std::uint8_t* bytes = nullptr;
    int length = 0;
    if (!valueBytes(tag, &info, &bytes, &length)) {
        return false;
    }
    if (info->typeCode != kTypeText) {
        return false;
    }
    if (!bytes || length <= 0) {
        return true;
    }
    // Limits the scan to the longest text plus its terminator, and drops an odd last byte: a
    // length of 7 gives 3 units.
    const int units = std::min(length, 2 * (kMaxTextUnits + 1)) / 2;
    for (int i = 0; i < units; ++i) {
        const auto u = static_cast<char16_t>(loadU16(bytes + 2 * i));
        if (u == 0) {
            break;
        }
        value->push_back(u);
    }
    return true;
}

// ---- Staging
// -------------------------------------------------------------------------------------

bool PCRecordCursor::ensureStaging() {
    const int count = table_ ? table_->getColumnCount() : 0;
    if (count < 0) {
        return false;
    }
    if (stagedKind_.size() != static_cast<std::size_t>(count)) {
        stagedText_.resize(count);
        stagedNumber_.resize(count, 0);
        stagedKind_.resize(count, Staged::Nothing);
    }
    return true;
}

bool PCRecordCursor::setString(const std::u16string& tag, const std::u16string& value) {
    if (capReached() || !ensureStaging() || !hasTable()) {
        return false;
    }
    std::u16string current;
    const DeviceColumnInfo* info = nullptr;
    // One lookup gives both the column and its present text, and turns away columns that are not
    // text.
    if (!readText(tag, info, &current)) {
        return false;
    }
    const int p = info->position;
    if (p < 0 || static_cast<std::size_t>(p) >= stagedKind_.size()) {
        return false;
    }
    const std::u16string staged = storedText(value, info->width);
    stagedKind_[p] = Staged::Text;
    stagedText_[p] = staged;
    // Compared in stored form, so a value that comes out of storedText equal to the loaded text is
    // no change. On an unloaded record the present text is empty, so staging empty text sets no
    // flag.
    if (staged != current) {
        changed_.set(tag, p);
    }
    return true;
}

bool PCRecordCursor::setInt(const std::u16string& tag, std::int32_t value) {
    if (capReached() || !ensureStaging() || !hasTable()) {
        return false;
    }
    std::int32_t current = 0;
    const DeviceColumnInfo* info = nullptr;
    if (!readNumber(tag, info, &current)) {
        return false;
    }
    const int p = info->position;
    if (p < 0 || static_cast<std::size_t>(p) >= stagedKind_.size()) {
        return false;
    }
    stagedKind_[p] = Staged::Number;
    stagedNumber_[p] = value;
    // The value is staged even when equal, because writeRecord builds from the staging arrays;
    // only the flag depends on a difference.
    if (value != current) {
        changed_.set(tag, p);
    }
    return true;
}

// ---- Writing
// -------------------------------------------------------------------------------------

bool PCRecordCursor::writeTo(StreamFile* file) {
    if (!file) {
        return false;
    }
    return file->write(buffer_.data(), buffer_.size()) && file->flush();
}

// Builds the whole record in memory, appends it in one call, and only then updates the table's
// offsets, end and size. Any refusal before the append leaves the table as it was.
bool PCRecordCursor::writeRecord(int apply) {
    if (capReached() || !hasTable()) {
        return false;
    }
    auto* table = static_cast<PCDeviceTable*>(table_);
    // Only the newest record is appended: its start is the end of the data file, and it is
    // counted (and indexed) only once it is on disk.
    if (record_ != table->getUsedRecordCount() || record_ >= table->limits().maxRecords) {
        return false;
    }
    const DeviceColumnInfo* deleted = nullptr;
    const DeviceColumnInfo* crc = nullptr;
    if (!table_->findColumn(kDeletedTag, &deleted) || !table_->findColumn(kCrcTag, &crc)) {
        return false;
    }
    int start = 0;
    int dataSize = 0;
    if (!table_->getRecordStart(record_, &start) || !table_->getDataSize(&dataSize)) {
        return false;
    }
    dataSize = std::max(dataSize, 0);
    if (start != dataSize) {
        return false;  // the record starts would no longer describe the data file
    }

    // The prefix is carried over from a loaded record, or else is all zero; the column values
    // follow it in position order.
    std::vector<std::uint8_t> image(kRecordPrefixBytes, 0);
    if (loaded_ && buffer_.size() >= kRecordPrefixBytes) {
        std::memcpy(image.data(), buffer_.data(), kRecordPrefixBytes);
    }
    const int columns = table_->getColumnCount();
    std::vector<int> offsets(static_cast<std::size_t>(columns));
    for (int p = 0; p < columns; ++p) {
        // The offset is the image size before the value is added. Text "AB" takes 4 bytes plus a
        // 2-byte terminator, so a value at offset 40 puts the next one at 46.
        offsets[p] = static_cast<int>(image.size());
        const bool staged = static_cast<std::size_t>(p) < stagedKind_.size();
        if (staged && stagedKind_[p] == Staged::Text) {
            for (char16_t u : stagedText_[p]) {
                image.push_back(static_cast<std::uint8_t>(u));
                image.push_back(static_cast<std::uint8_t>(u >> 8));
            }
            image.push_back(0);
            image.push_back(0);
        } else {
            // A column with nothing staged still takes four zero bytes, read back as 0 or as empty
            // text.
            std::uint8_t word[4] = {};
            if (staged && stagedKind_[p] == Staged::Number) {
                storeI32(word, stagedNumber_[p]);
            }
            image.insert(image.end(), word, word + 4);
        }
        if (image.size() > static_cast<std::size_t>(kMaxRecordBytes)) {
            return false;  // value offsets are 16-bit
        }
    }
    const auto length = static_cast<std::int64_t>(image.size());
    // Starts and sizes are 32-bit ints, so the file may not grow past 2147483647 bytes.
    if (std::int64_t{dataSize} + length > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    if (!table->appendData(image.data(), image.size())) {
        return false;
    }
    for (int p = 0; p < columns; ++p) {
        table_->setValueOffsetAt(p, record_, offsets[p]);
    }
    table_->setRecordEnd(record_, start + static_cast<int>(length));
    table_->addDataSize(static_cast<int>(length));
    // Set before the callbacks, which receive this cursor and can read the written values from it.
    // The changed flags are cleared after them, so they can still list what changed.
    buffer_ = std::move(image);
    loaded_ = true;
    table_->onRecordAdded(this);
    table_->onRecordWritten(this, apply);
    changed_.setAll(false);
    return true;
}

bool PCRecordCursor::setDeleted(bool deleted, bool save) {
    // The mark rewrites a word of a record already on disk and grows nothing: it goes through at
    // the size cap too, or songs deleted from a full player would keep their live rows.
    if (!table_ || !table_->getDataFile()) {
        return false;
    }
    bool current = false;
    if (!isDeleted(&current)) {
        return false;
    }
    if (current == deleted) {
        // No change means no staging and no callback, so the table is not told twice of one
        // deletion. An unloaded record reports as live, so clearing its mark also ends here.
        return true;
    }
    // Only a record that is on disk can be marked.
    if (!loaded_ || record_ < 0 || record_ >= table_->getUsedRecordCount()) {
        return false;
    }
    int start = 0;
    if (!table_->getRecordStart(record_, &start)) {
        return false;
    }
    // The new DELETED word reaches the file with the next commit, together with the header
    // that counts it.
    if (!static_cast<PCDeviceTable*>(table_)->stageDeletedWord(start, deleted ? 1 : 0)) {
        return false;
    }
    // Touched only once the table has accepted the word, so a refusal leaves the buffer as it was
    // and sends no callback.
    storeI32(buffer_.data(), deleted ? 1 : 0);
    if (deleted) {
        table_->onRecordDeleted(this, save);
    } else {
        table_->onRecordRestored(this, save);
    }
    return true;
}

}  // namespace talmo::devicedb
